// A new user's first FM music program: the built velmor runs a DOS program from a mounted host
// directory with SDL's disk audio driver paced like a sound card; the program's report file and
// the audio velmor sent to the host are both checked.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "machine/config_support.h"
#include "sound/host_audio_support.h"
#include "sound/wave_support.h"

namespace {

TEST(OplRun, AProgramDetectsTheChipByItsTimerAndHoldsA440HzNote) {
    ScratchDir root;
    std::vector<int16_t> left;
    EXPECT_EQ(HOST_RunDosProgram(root, "sound/oplplay.bin", "OPLPLAY.COM", left), 0);
    const std::string report = ScratchDir::Read(root.File("dos/OPLPLAY.TXT"));
    ASSERT_EQ(report.substr(0, 19), "ADLIB 00 C0\r\nREADS ") << report;
    const long reads = std::strtol(report.substr(19, 4).c_str(), nullptr, 16);
    EXPECT_GT(reads, 1) << "the flag waits for the timer";
    EXPECT_LT(reads, 0xFFFF);

    // The note is the stretch above the silence around it.
    const std::vector<int16_t> note = HOST_LoudStretch(left, 2000);
    ASSERT_FALSE(note.empty()) << left.size() << " frames of host audio";
    EXPECT_NEAR(WAVE_Frequency(note, 44100), 440.0, 4.4);
    EXPECT_NEAR(static_cast<double>(note.size()), 9 * 0.054925 * 44100, 0.06 * 44100);   // 9 BIOS ticks
}

}   // namespace
