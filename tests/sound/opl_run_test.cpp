// A new user's first FM music program: the built velmor runs a DOS program from a mounted host
// directory with SDL's disk audio driver paced like a sound card; the program's report file and
// the audio velmor sent to the host are both checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmdshell/velmor_exec_support.h"
#include "machine/config_support.h"
#include "sound/wave_support.h"

namespace {

TEST(OplRun, AProgramDetectsTheChipByItsTimerAndHoldsA440HzNote) {
    ScratchDir root;
    std::filesystem::create_directories(root.File("dos"));
    std::filesystem::create_directories(root.File("home"));
    std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/sound/oplplay.bin", root.File("dos/OPLPLAY.COM"));
    const std::string raw = root.File("host_audio.raw");
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(root.path().c_str()) != 0) _exit(126);
        ExecVelmor({root.File("dos/OPLPLAY.COM"), "-exit"},
                   {"HOME=" + root.File("home"), "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=disk",
                    "SDL_DISKAUDIOFILE=" + raw, "SDL_DISKAUDIODELAY=23", "VLM_TEST_STARTUP_PICTURE_MS=0",
                    "PATH=/usr/bin:/bin"});
    }
    int code = -1;
    ASSERT_TRUE(WaitVelmor(pid, 60, &code));
    EXPECT_EQ(code, 0);
    const std::string report = ScratchDir::Read(root.File("dos/OPLPLAY.TXT"));
    ASSERT_EQ(report.substr(0, 19), "ADLIB 00 C0\r\nREADS ") << report;
    const long reads = std::strtol(report.substr(19, 4).c_str(), nullptr, 16);
    EXPECT_GT(reads, 1) << "the flag waits for the timer";
    EXPECT_LT(reads, 0xFFFF);

    // 16-bit stereo at 44100 Hz; the note is the stretch above the silence around it.
    const std::string bytes = ScratchDir::Read(raw);
    std::vector<int16_t> left;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4)
        left.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8));
    size_t first = left.size(), last = 0;
    for (size_t i = 0; i < left.size(); ++i) {
        if (std::abs(left[i]) > 2000) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, last) << bytes.size() << " bytes of host audio";
    const std::vector<int16_t> note(left.begin() + static_cast<long>(first), left.begin() + static_cast<long>(last) + 1);
    EXPECT_NEAR(WAVE_Frequency(note, 44100), 440.0, 4.4);
    EXPECT_NEAR(static_cast<double>(note.size()), 9 * 0.054925 * 44100, 0.06 * 44100);   // 9 BIOS ticks
}

}   // namespace
