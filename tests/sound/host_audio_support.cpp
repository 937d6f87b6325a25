#include "sound/host_audio_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmdshell/velmor_exec_support.h"

std::vector<int16_t> HOST_PlayedLeft(const ScratchDir& root, const std::string& program,
                                     const std::vector<std::string>& args) {
    std::filesystem::create_directories(root.File("home"));
    const std::string raw = root.File("host_audio.raw");
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(root.path().c_str()) != 0) _exit(126);
        std::vector<std::string> all = {program};
        all.insert(all.end(), args.begin(), args.end());
        // 1024-frame blocks at 44100 Hz: one block every 23 ms, as a sound card takes them.
        ExecVelmor(all, {"HOME=" + root.File("home"), "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=disk",
                         "SDL_DISKAUDIOFILE=" + raw, "SDL_DISKAUDIODELAY=23", "VLM_TEST_STARTUP_PICTURE_MS=0",
                         "PATH=/usr/bin:/bin"});
    }
    int code = -1;
    EXPECT_TRUE(WaitVelmor(pid, 60, &code));
    EXPECT_EQ(code, 0);
    std::ifstream in(raw, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string bytes = s.str();
    std::vector<int16_t> left;
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4)
        left.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8));
    return left;
}
