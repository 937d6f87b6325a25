// A new user's first Ultrasound program: the built velmor, configured with "gus=true", runs a DOS
// program that finds the card through ULTRASND, reads sample memory back and plays a looping
// voice; its report file and the audio sent to the host (SDL's disk driver) are checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "machine/config_support.h"
#include "sound/host_audio_support.h"
#include "sound/wave_support.h"

namespace {

TEST(GusRun, AProgramFindsTheCardAndPlaysALoopingVoice) {
    ScratchDir root;
    std::filesystem::create_directories(root.File("dos"));
    std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/sound/gusplay.bin", root.File("dos/GUSPLAY.COM"));
    std::ofstream(root.File("gus.conf")) << "[gus]\ngus=true\n";
    const std::string raw = root.File("host_audio.raw");
    int code = -1;
    ASSERT_TRUE(HOST_RunVelmor(root, {"-conf", root.File("gus.conf"), root.File("dos/GUSPLAY.COM"), "-exit"}, raw,
                               &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(HOST_FileText(root.File("dos/GUSPLAY.TXT")), "ULTRASND=240,3,3,5,5\r\nPEEK AA 55\r\n");

    const std::vector<int16_t> tone = HOST_Tone(HOST_FileText(raw));
    ASSERT_FALSE(tone.empty());
    EXPECT_NEAR(WAVE_Frequency(tone, 44100), 441.0, 4.4);
    EXPECT_NEAR(static_cast<double>(tone.size()), 43597.0, 436.0);   // 18 ticks of 54.9 ms
}

}   // namespace
