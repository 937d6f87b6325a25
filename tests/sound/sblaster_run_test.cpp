// A new user's first Sound Blaster program: the built velmor runs a DOS program from a mounted host
// directory with SDL's disk audio driver paced like a sound card; the program's own report file
// and the audio velmor sent to the host are both checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "machine/config_support.h"
#include "sound/host_audio_support.h"
#include "sound/wave_support.h"

namespace {

TEST(SbRun, AProgramDetectsTheCardAndPlaysAToneThroughDmaWithItsInterrupt) {
    ScratchDir root;
    std::filesystem::create_directories(root.File("dos"));
    std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/sound/sbplay.bin", root.File("dos/SBPLAY.COM"));
    const std::string raw = root.File("host_audio.raw");
    int code = -1;
    ASSERT_TRUE(HOST_RunVelmor(root, {root.File("dos/SBPLAY.COM"), "-exit"}, raw, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(HOST_FileText(root.File("dos/SBPLAY.TXT")), "RESET AA\r\nDSP 4.05\r\nIRQ7 01\r\nTICKS 09\r\n");

    // The host got 16-bit stereo at 44100 Hz; the tone is the stretch above the silence around it.
    const std::vector<int16_t> tone = HOST_Tone(HOST_FileText(raw));
    ASSERT_FALSE(tone.empty());
    EXPECT_NEAR(WAVE_Frequency(tone, 44100), 1000.0, 10.0);
    EXPECT_NEAR(static_cast<double>(tone.size()), 22050.0, 220.0);   // 0.5 s
    // The triangle goes 64 steps of 256 either side of the middle.
    EXPECT_NEAR(WAVE_Peak(tone), 64 * 256, 400);
}

}   // namespace
