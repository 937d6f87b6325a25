// A new user's first game-like sound program: the built velmor runs a DOS program from a mounted
// host directory with SDL's disk audio driver paced like a sound card; the program's own report
// file and the audio velmor sent to the host are both checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "machine/config_support.h"
#include "sound/host_audio_support.h"
#include "sound/wave_support.h"

namespace {

TEST(SbRun, AProgramDetectsTheCardAndTheChipThenPlaysADmaToneWithItsInterruptAndAnFmNote) {
    ScratchDir root;
    std::vector<int16_t> left;
    EXPECT_EQ(HOST_RunDosProgram(root, "sound/sbgame.bin", "SBGAME.COM", left), 0);
    const std::string report = ScratchDir::Read(root.File("dos/SBGAME.TXT"));
    // The one field that depends on host speed: the status reads the timer test waited.
    const size_t at = report.find("READS ");
    ASSERT_NE(at, std::string::npos) << report;
    const std::string reads = report.substr(at + 6, 4);
    EXPECT_EQ(report, "RESET AA\r\nDSP 4.05\r\nADLIB 00 C0\r\nREADS " + reads + "\r\nIRQ7 01\r\nTICKS 09\r\n");
    const long count = std::strtol(reads.c_str(), nullptr, 16);
    EXPECT_GT(count, 1) << "the flag waits for the timer";
    EXPECT_LT(count, 0xFFFF);

    // The host got 16-bit stereo at 44100 Hz: the tone, half a second of silence, the note.
    const std::vector<std::vector<int16_t>> loud = HOST_LoudStretches(left, 2000, 4410);
    ASSERT_EQ(loud.size(), 2u) << left.size() << " frames of host audio";
    const std::vector<int16_t>& tone = loud[0];
    EXPECT_NEAR(HOST_ToneFrequency(tone), 1000.0, 10.0);
    EXPECT_NEAR(static_cast<double>(tone.size()), 22050.0, 220.0 + HOST_TIMED_SLACK_S * 44100);   // 0.5 s
    // The triangle goes 64 steps of 256 either side of the middle.
    EXPECT_NEAR(WAVE_Peak(tone), 64 * 256, 400);
    const std::vector<int16_t>& note = loud[1];
    EXPECT_NEAR(HOST_ToneFrequency(note), 440.0, 4.4);
    EXPECT_NEAR(static_cast<double>(note.size()), 9 * 0.054925 * 44100, (0.06 + HOST_TIMED_SLACK_S) * 44100);   // 9 BIOS ticks
}

}   // namespace
