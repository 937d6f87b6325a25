// A new user's first Sound Blaster program: the built velmor runs a DOS program from a mounted host
// directory with SDL's disk audio driver paced like a sound card; the program's own report file
// and the audio velmor sent to the host are both checked.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmdshell/velmor_exec_support.h"
#include "machine/config_support.h"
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
    std::filesystem::create_directories(root.File("home"));
    std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/sound/sbplay.bin", root.File("dos/SBPLAY.COM"));
    const std::string raw = root.File("host_audio.raw");
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(root.path().c_str()) != 0) _exit(126);
        // 1024-frame blocks at 44100 Hz: one block every 23 ms, as a sound card takes them.
        ExecVelmor({root.File("dos/SBPLAY.COM"), "-exit"},
                   {"HOME=" + root.File("home"), "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=disk",
                    "SDL_DISKAUDIOFILE=" + raw, "SDL_DISKAUDIODELAY=23", "VLM_TEST_STARTUP_PICTURE_MS=0",
                    "PATH=/usr/bin:/bin"});
    }
    int code = -1;
    ASSERT_TRUE(WaitVelmor(pid, 60, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(ReadFile(root.File("dos/SBPLAY.TXT")), "RESET AA\r\nDSP 4.05\r\nIRQ7 01\r\nTICKS 09\r\n");

    // The host got 16-bit stereo at 44100 Hz; the tone is the stretch above the silence around it.
    const std::string bytes = ReadFile(raw);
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
    const std::vector<int16_t> tone(left.begin() + static_cast<long>(first), left.begin() + static_cast<long>(last) + 1);
    EXPECT_NEAR(WAVE_Frequency(tone, 44100), 1000.0, 10.0);
    EXPECT_NEAR(static_cast<double>(tone.size()), 22050.0, 220.0);   // 0.5 s
    // The triangle goes 64 steps of 256 either side of the middle.
    EXPECT_NEAR(WAVE_Peak(tone), 64 * 256, 400);
}

}   // namespace
