/*
 * Runs velmor in a child process with its sound written to a raw file, then turns that file into
 * samples and measures them. HOST_RunDosProgram fills the left channel once the child has ended,
 * HOST_LoudStretches cuts such a recording into separate sounds, and HOST_ToneFrequency gives the
 * pitch of one of them. The functions share no state; the caller hands the sample vectors from one
 * to the next.
 */
#include "sound/host_audio_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "cmdshell/velmor_exec_support.h"
#include "sound/wave_support.h"

int HOST_RunDosProgram(const ScratchDir& root, const std::string& guest, const std::string& name,
                       std::vector<int16_t>& left, const std::vector<std::string>& options) {
    std::filesystem::create_directories(root.File("dos"));
    std::filesystem::create_directories(root.File("home"));
    std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/" + guest, root.File("dos/" + name));
    const std::string raw = root.File("host_audio.raw");
    std::vector<std::string> args = options;
    args.push_back(root.File("dos/" + name));
    args.push_back("-exit");
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // inherited from the test process.
        if (chdir(root.path().c_str()) != 0) _exit(126);
        // 1024-frame blocks at 44100 Hz: one block every 23 ms, as a sound card takes them.
        ExecVelmor(args,
                   {"HOME=" + root.File("home"), "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=disk",
                    "SDL_DISKAUDIOFILE=" + raw, "SDL_DISKAUDIODELAY=23", "VLM_TEST_STARTUP_PICTURE_MS=0",
                    "PATH=/usr/bin:/bin"});
    }
    int code = -1;
    if (!WaitVelmor(pid, 60, &code)) return -1;
    const std::string bytes = ScratchDir::Read(raw);
    left.clear();
    // A frame is four bytes with the left sample first, low byte first; the bound drops an
    // incomplete last frame. Bytes 00h 80h give -32768.
    for (size_t at = 0; at + 4 <= bytes.size(); at += 4)
        left.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8));
    return code;
}

std::vector<std::vector<int16_t>> HOST_LoudStretches(const std::vector<int16_t>& samples, int threshold, size_t gap) {
    std::vector<std::vector<int16_t>> stretches;
    size_t first = 0, last = 0;
    bool open = false;
    for (size_t i = 0; i <= samples.size(); ++i) {
        const bool loud = i < samples.size() && std::abs(samples[i]) > threshold;
        // With gap 2 and the last loud sample at 10, a quiet 13 closes the stretch, while a loud
        // 13 continues it. The extra pass at samples.size() closes one still open.
        if (open && (i == samples.size() || (!loud && i - last > gap))) {
            stretches.emplace_back(samples.begin() + static_cast<long>(first), samples.begin() + static_cast<long>(last) + 1);
            open = false;
        }
        if (!loud) continue;
        if (!open) first = i;
        open = true;
        last = i;
    }
    return stretches;
}

double HOST_ToneFrequency(const std::vector<int16_t>& tone) {
    constexpr size_t kBlock = 2205;
    std::vector<double> blocks;
    // Samples after the last full block are left out; a tone shorter than one block is measured
    // whole below.
    for (size_t at = 0; at + kBlock <= tone.size(); at += kBlock)
        blocks.push_back(WAVE_Frequency(std::vector<int16_t>(tone.begin() + static_cast<long>(at),
                                                             tone.begin() + static_cast<long>(at + kBlock)), 44100));
    if (blocks.empty()) return WAVE_Frequency(tone, 44100);
    std::sort(blocks.begin(), blocks.end());
    const size_t n = blocks.size();
    return n % 2 ? blocks[n / 2] : (blocks[n / 2 - 1] + blocks[n / 2]) / 2;
}
