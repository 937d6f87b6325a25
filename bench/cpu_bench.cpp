// The CPU benchmark: boots a flat real-mode binary at 0000:7C00 on a chosen core and reports how
// many guest instructions per host second the core ran until the guest halted with interrupts
// off, and the process's peak memory.
//
//   velmor-bench FILE... [--core NAME[,NAME...]] [--cycles N] [--rounds N]
//
// Without --core it runs each binary once on every core built, each on a freshly built machine;
// with several files each one's figures follow a line with its name, so workloads are compared
// in one run. With --rounds the chosen cores take turns that many times (a busy host slows
// each alike), and the best figure of each core follows.
// The machine is the program's own, from the builder with the configuration defaults (16 MB of
// memory, ports, interrupt controllers, timer, CMOS, DMA, keyboard controller, game and serial
// ports), without a window, BIOS or DOS:
// the binary starts with interrupts off, since there is no BIOS to answer them. Ports it writes
// that nothing claims are ignored, as on a real PC.
//
// Speed: the run loop normally waits for the host clock; here it runs unthrottled (as with the
// speed-lock key held), with a fixed budget of N instructions per emulated millisecond
// (default 200000). N only sets how often the loop's per-millisecond work comes round; from 3000
// to 1000000 it moves the result by no more than run-to-run noise.
//
// Counting: the figure is the cycle budget the core consumed, one unit per instruction and one
// per string element. The core takes a unit before each instruction; what it hands back is read
// after each slice, with the unit taken by the check that found the slice empty, the budget
// moved back to the bank when an event cut the slice, and port delays taken out. HLT drops the
// rest of its slice, so the budget left at that moment is caught by a link-time wrapper around
// CPU_InsnHLT (see CMakeLists.txt).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "chipset/memory.h"
#include "machine/builder.h"
#include "machine/runloop.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"

namespace {

constexpr uint32_t LOAD_ADDRESS = 0x7C00;
constexpr size_t MAX_IMAGE_BYTES = 0xA0000 - LOAD_ADDRESS;   // up to the end of conventional memory
constexpr int32_t DEFAULT_CYCLES_PER_MS = 200000;
constexpr uintptr_t RUN_HALTED = ~uintptr_t{0};   // no callback handler or core returns this
constexpr int EXIT_CORE_NOT_BUILT = 77;           // CTest's usual skip code

struct CoreChoice {
    const char* name;
    const char* settings;   // the "cpu" section's lines that choose it
    CpuCoreKind kind;
};
// The cores built so far; each new core adds its line.
constexpr CoreChoice kCores[] = {
    {"normal", "core=normal", CORE_NORMAL},
    {"simple", "core=simple", CORE_SIMPLE},
    {"prefetch", "core=normal\ncputype=386_prefetch", CORE_PREFETCH},
    {"full", "core=full", CORE_FULL},
    {"dynamic", "core=dynamic", CORE_DYNAMIC},
};

// ---- counting ----

CoreRunFn measured_core = nullptr;
uint64_t instructions = 0;
bool halted_in_slice = false;
int32_t budget_at_halt = 0;
bool halted_with_interrupts_off = false;

int32_t CountingCore() {
    const int32_t slice = cycles_left_slice;
    const int32_t banked = cycles_banked;
    const int64_t delays = io_delay_removed;
    halted_in_slice = false;
    const int32_t result = measured_core();
    int32_t left = cycles_left_slice;
    if (halted_in_slice) left = budget_at_halt;
    else if (left < 0) left += 1;   // the budget check that ended the slice ran no instruction
    instructions += static_cast<int64_t>(slice) - left - (cycles_banked - banked) - (io_delay_removed - delays);
    return result;
}

uintptr_t BenchLoop() {
    // The single-step runner puts the bare normal core back when it is done, and paging hands
    // the simple core over to it: count whichever core runs now.
    if (CPU_CoreRunFunction(CPU_CurrentCore()) == cpu_core_run) {
        measured_core = cpu_core_run;
        cpu_core_run = CountingCore;
    }
    if (const uintptr_t r = MACHINE_DefaultLoop()) return r;
    return halted_with_interrupts_off ? RUN_HALTED : 0;
}

}  // namespace

// The linker routes the cores' calls of CPU_InsnHLT here (--wrap), so the budget left when HLT
// empties the slice is known.
extern "C" void __real__Z11CPU_InsnHLTj(uint32_t next_eip);
extern "C" void __wrap__Z11CPU_InsnHLTj(uint32_t next_eip) {
    halted_in_slice = true;
    budget_at_halt = cycles_left_slice;
    if (!(guest_regs.flags & FLAG_IF)) halted_with_interrupts_off = true;
    __real__Z11CPU_InsnHLTj(next_eip);
}

namespace {

struct Options {
    std::vector<const CoreChoice*> cores;   // empty: every core
    int32_t cycles_per_ms = DEFAULT_CYCLES_PER_MS;
    int rounds = 1;
    std::vector<std::string> files;
};

[[noreturn]] void Usage() {
    std::fprintf(stderr, "usage: velmor-bench FILE... [--core NAME[,NAME...]] [--cycles N] [--rounds N]\n");
    std::exit(EXIT_FAILURE);
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--core" && i + 1 < argc) {
            const std::string list = argv[++i];
            for (size_t from = 0; from <= list.size();) {
                const size_t comma = std::min(list.find(',', from), list.size());
                const std::string name = list.substr(from, comma - from);
                from = comma + 1;
                const CoreChoice* found = nullptr;
                for (const CoreChoice& c : kCores)
                    if (name == c.name) found = &c;
                if (!found) {
                    std::string built;
                    for (const CoreChoice& c : kCores) built += std::string(" ") + c.name;
                    std::printf("core %s is not built (built:%s)\n", name.c_str(), built.c_str());
                    std::exit(EXIT_CORE_NOT_BUILT);
                }
                o.cores.push_back(found);
            }
        } else if (arg == "--rounds" && i + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end || n < 1 || n > 1000) Usage();
            o.rounds = static_cast<int>(n);
        } else if (arg == "--cycles" && i + 1 < argc) {
            char* end = nullptr;
            const long n = std::strtol(argv[++i], &end, 10);
            if (*end || n < 1 || n > 100000000) Usage();
            o.cycles_per_ms = static_cast<int32_t>(n);
        } else if (arg[0] != '-') {
            o.files.push_back(arg);
        } else {
            Usage();
        }
    }
    if (o.files.empty()) Usage();
    if (o.cores.empty())
        for (const CoreChoice& c : kCores) o.cores.push_back(&c);
    return o;
}

std::vector<uint8_t> ReadImage(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "velmor-bench: cannot open %s\n", path.c_str());
        std::exit(EXIT_FAILURE);
    }
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(f)), {});
    if (image.empty() || image.size() > MAX_IMAGE_BYTES) {
        std::fprintf(stderr, "velmor-bench: %s must hold 1 to %zu bytes\n", path.c_str(), MAX_IMAGE_BYTES);
        std::exit(EXIT_FAILURE);
    }
    return image;
}

struct Result {
    bool halted;
    uint64_t instructions;
    double seconds;
};

// One run on a machine built for it and torn down after it.
Result RunOnce(const CoreChoice& core, int32_t budget_per_ms, const std::vector<uint8_t>& image) {
    const auto machine = MACHINE_Build(std::string("[cpu]\n") + core.settings + "\ncycles=fixed " +
                                       std::to_string(budget_per_ms) + "\n");

    // A boot sector's start: CS:IP 0000:7C00, boot drive 0 in DL, interrupts off. The core and
    // the budget are set directly as well, since the run goes through the counting wrapper.
    CPU_Reset();
    CPU_WriteFlags(0, FMASK_ALL);
    MEMORY_CopyFromHost(LOAD_ADDRESS, image.data(), image.size());
    CPU_FarJump(false, 0, LOAD_ADDRESS, 0);

    cycles_per_ms = budget_per_ms;
    cycles_autoadjust = false;
    cycles_banked = budget_per_ms;
    cycles_left_slice = 0;
    fast_forward_on = true;
    CPU_SetCore(core.kind);
    measured_core = cpu_core_run;
    cpu_core_run = CountingCore;
    instructions = 0;
    halted_with_interrupts_off = false;
    MACHINE_SetLoop(BenchLoop);

    const auto start = std::chrono::steady_clock::now();
    const uintptr_t end = MACHINE_Run();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;

    MACHINE_SetDefaultLoop();
    fast_forward_on = false;
    cpu_core_run = nullptr;
    return {end == RUN_HALTED, instructions, elapsed.count()};
}

// Seconds with three decimals, or six for runs shorter than a tenth of a second.
std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof text, s < 0.1 ? "%.6f s" : "%.3f s", s);
    return text;
}

// The chosen cores on one binary, in turns; false when a run did not end in a halt.
bool RunFile(const std::string& file, const Options& options) {
    const std::vector<uint8_t> image = ReadImage(file);
    if (options.files.size() > 1) std::printf("%s\n", file.c_str());
    bool ok = true;
    std::vector<double> best(options.cores.size(), 0);
    for (int round = 1; round <= options.rounds; ++round) {
        if (options.rounds > 1) std::printf("round %d\n", round);
        for (size_t i = 0; i < options.cores.size(); ++i) {
            const CoreChoice& core = *options.cores[i];
            const Result r = RunOnce(core, options.cycles_per_ms, image);
            if (!r.halted) {
                std::printf("%s: the run ended after %llu instructions without the guest halting\n", core.name,
                            static_cast<unsigned long long>(r.instructions));
                ok = false;
                continue;
            }
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            if (best[i] == 0 || r.seconds < best[i]) best[i] = r.seconds;
            std::printf("%s: %llu instructions in %s: %.1f million instructions per second, peak memory %.1f MB\n",
                        core.name, static_cast<unsigned long long>(r.instructions), Seconds(r.seconds).c_str(),
                        r.seconds > 0 ? r.instructions / r.seconds / 1e6 : 0.0, usage.ru_maxrss / 1024.0);
        }
    }
    if (options.rounds > 1) {
        for (size_t i = 0; i < options.cores.size(); ++i)
            if (best[i] > 0) std::printf("%s: best %s\n", options.cores[i]->name, Seconds(best[i]).c_str());
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = ParseOptions(argc, argv);
    int status = EXIT_SUCCESS;
    try {
        for (const std::string& file : options.files)
            if (!RunFile(file, options)) status = EXIT_FAILURE;
    } catch (const char* text) {
        std::printf("Exit to error: %s\n", text);
        return EXIT_FAILURE;
    }
    return status;
}
