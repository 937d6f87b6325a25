// A new user's first Ultrasound program: the built velmor, configured with "gus=true", runs a DOS
// program that finds the card through ULTRASND, reads sample memory back and plays a looping
// voice; its report file and the audio sent to the host (SDL's disk driver) are checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/config_support.h"
#include "sound/host_audio_support.h"
#include "sound/wave_support.h"

namespace {

TEST(GusRun, AProgramFindsTheCardAndPlaysALoopingVoice) {
    ScratchDir root;
    const std::string conf = root.Write("gus.conf", "[gus]\ngus=true\n");
    std::vector<int16_t> left;
    EXPECT_EQ(HOST_RunDosProgram(root, "sound/gusplay.bin", "GUSPLAY.COM", left, {"-conf", conf}), 0);
    EXPECT_EQ(ScratchDir::Read(root.File("dos/GUSPLAY.TXT")), "ULTRASND=240,3,3,5,5\r\nPEEK AA 55\r\n");

    const std::vector<std::vector<int16_t>> stretches = HOST_LoudStretches(left, 2000, 4410);
    ASSERT_EQ(stretches.size(), 1u) << left.size() << " frames of host audio";
    const std::vector<int16_t>& tone = stretches[0];
    EXPECT_NEAR(HOST_ToneFrequency(tone), 441.0, 4.4);
    EXPECT_NEAR(static_cast<double>(tone.size()), 43597.0, 436.0 + HOST_TIMED_SLACK_S * 44100);   // 18 ticks of 54.9 ms
}

}   // namespace
