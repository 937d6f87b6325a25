#include "sound/host_audio_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmdshell/velmor_exec_support.h"
#include "machine/config_support.h"

bool HOST_RunVelmor(const ScratchDir& root, const std::vector<std::string>& args, const std::string& raw, int* code) {
    std::filesystem::create_directories(root.File("home"));
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(root.path().c_str()) != 0) _exit(126);
        ExecVelmor(args, {"HOME=" + root.File("home"), "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=disk",
                          "SDL_DISKAUDIOFILE=" + raw, "SDL_DISKAUDIODELAY=23", "VLM_TEST_STARTUP_PICTURE_MS=0",
                          "PATH=/usr/bin:/bin"});
    }
    return WaitVelmor(pid, 60, code);
}

std::string HOST_FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<int16_t> HOST_Tone(const std::string& bytes) {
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
    if (first > last) return {};
    return std::vector<int16_t>(left.begin() + static_cast<long>(first), left.begin() + static_cast<long>(last) + 1);
}
