// A new user's first Ultrasound program: the built velmor, configured with "gus=true", runs a DOS
// program that finds the card through ULTRASND, reads sample memory back and plays a looping
// voice; its report file and the audio sent to the host (SDL's disk driver) are checked.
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

std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(GusRun, AProgramFindsTheCardAndPlaysALoopingVoice) {
    ScratchDir root;
    std::filesystem::create_directories(root.File("dos"));
    std::filesystem::create_directories(root.File("home"));
    std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/sound/gusplay.bin", root.File("dos/GUSPLAY.COM"));
    std::ofstream(root.File("gus.conf")) << "[gus]\ngus=true\n";
    const std::string raw = root.File("host_audio.raw");
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(root.path().c_str()) != 0) _exit(126);
        ExecVelmor({"-conf", root.File("gus.conf"), root.File("dos/GUSPLAY.COM"), "-exit"},
                   {"HOME=" + root.File("home"), "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=disk",
                    "SDL_DISKAUDIOFILE=" + raw, "SDL_DISKAUDIODELAY=23", "VLM_TEST_STARTUP_PICTURE_MS=0",
                    "PATH=/usr/bin:/bin"});
    }
    int code = -1;
    ASSERT_TRUE(WaitVelmor(pid, 60, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Contents(root.File("dos/GUSPLAY.TXT")), "ULTRASND=240,3,3,5,5\r\nPEEK AA 55\r\n");

    const std::string bytes = Contents(raw);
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
    EXPECT_NEAR(WAVE_Frequency(tone, 44100), 441.0, 4.4);
    EXPECT_NEAR(static_cast<double>(tone.size()), 44100.0, 2500.0);   // 18 ticks: about 1 s
}

}   // namespace
