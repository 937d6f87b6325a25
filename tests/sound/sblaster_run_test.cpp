// A new user's first Sound Blaster program: the built velmor runs a DOS program from a mounted host
// directory with SDL's disk audio driver paced like a sound card; the program's own report file
// and the audio velmor sent to the host are both checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "machine/config_support.h"
#include "sound/host_audio_support.h"
#include "sound/wave_support.h"

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SbRun, AProgramDetectsTheCardAndPlaysAToneThroughDmaWithItsInterrupt) {
    ScratchDir root;
    std::filesystem::create_directories(root.File("dos"));
    std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/sound/sbplay.bin", root.File("dos/SBPLAY.COM"));
    const std::vector<int16_t> left = HOST_PlayedLeft(root, root.File("dos/SBPLAY.COM"), {"-exit"});
    EXPECT_EQ(ReadFile(root.File("dos/SBPLAY.TXT")), "RESET AA\r\nDSP 4.05\r\nIRQ7 01\r\nTICKS 09\r\n");

    // The host got 16-bit stereo at 44100 Hz; the tone is the stretch above the silence around it.
    size_t first = left.size(), last = 0;
    for (size_t i = 0; i < left.size(); ++i) {
        if (std::abs(left[i]) > 2000) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, last) << left.size() << " frames of host audio";
    const std::vector<int16_t> tone(left.begin() + static_cast<long>(first), left.begin() + static_cast<long>(last) + 1);
    EXPECT_NEAR(WAVE_Frequency(tone, 44100), 1000.0, 10.0);
    EXPECT_NEAR(static_cast<double>(tone.size()), 22050.0, 220.0);   // 0.5 s
    // The triangle goes 64 steps of 256 either side of the middle.
    EXPECT_NEAR(WAVE_Peak(tone), 64 * 256, 400);
}

}   // namespace
