// Directory benchmark: a host directory of long names that all need generated "~N" short names,
// mounted as C: and worked through the shell as a user would: the drive reads it, DIR lists it
// and a wildcard DEL empties it. Prints the time of each step per directory size.
//
//     build/bench/velmor-dir-bench [SCRATCH_PARENT] [COUNT...]
//
// The files are made in a fresh directory under SCRATCH_PARENT (default /tmp) and removed after.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmdshell/shell.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos_psp.h"
#include "doskernel/drive_local.h"
#include "machine/builder.h"

namespace {

constexpr uint16_t kPspSegment = 0x1000;
constexpr unsigned kDriveC = 2;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

size_t HostEntries(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

void RunLine(DOS_Shell& shell, const char* text) {
    char line[SHELL_LINE_SIZE] = {};
    std::strncpy(line, text, sizeof(line) - 1);
    shell.ProcessLine(line);
}

// One size: false when DEL left a file behind.
bool Measure(const std::string& parent, unsigned count) {
    std::string dir = parent + "/velmor-dir-bench-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return false;
    }
    dir += "/";
    for (unsigned i = 1; i <= count; ++i) std::ofstream(dir + "Quarterly report number " + std::to_string(i) + ".text") << i;

    const auto machine = MACHINE_Build();
    ProgramSegmentPrefix psp(kPspSegment);
    psp.MakeNew(0x1000);
    DOS_SetCurrentPsp(kPspSegment);
    DOS_SetCurrentDta((static_cast<uint32_t>(kPspSegment) << 16) | 0x80);
    SHELL_RegisterMessages();
    // DIR's lines go to NUL, so the console's cost stays out of the figures.
    uint16_t nul = 0;
    if (DOS_OpenPath("NUL", 1, &nul)) DOS_ForceDupHandle(nul, 1);

    auto start = std::chrono::steady_clock::now();
    DriveTable[kDriveC] = new localDrive(dir.c_str(), 512, 32, 32765, 16000, LOCALDRIVE_MEDIA_FIXED);
    const double read = Seconds(start);
    DOS_SwitchDrive(kDriveC);
    DOS_Shell shell;
    start = std::chrono::steady_clock::now();
    RunLine(shell, "DIR C:\\");
    const double list = Seconds(start);
    start = std::chrono::steady_clock::now();
    RunLine(shell, "DEL C:\\*.*");
    const double del = Seconds(start);
    const size_t left = HostEntries(dir);
    std::printf("%8u files   read %7.3f s   DIR %7.3f s   DEL %7.3f s   total %7.3f s   %zu left\n", count, read,
                list, del, read + list + del, left);
    std::fflush(stdout);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return left == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string parent = "/tmp";
    std::vector<unsigned> counts;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(argv[i], &end, 10);
        if (*end == '\0' && n > 0) counts.push_back(static_cast<unsigned>(n));
        else parent = argv[i];
    }
    if (counts.empty()) counts = {2500, 5000, 10000, 20000};
    bool all_gone = true;
    for (unsigned n : counts) all_gone = Measure(parent, n) && all_gone;
    return all_gone ? 0 : 1;
}
