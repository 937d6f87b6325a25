// CPU benchmark: loads a flat real-mode binary at 0000:7C00, runs it on a chosen core until the
// guest halts with interrupts off, and prints guest instructions per second (the cycle budget
// consumed: one per instruction, one per string element) and the peak resident memory.
//
//   velmor-bench <binary> [--core normal] [--slice N]
//
// HLT ends its slice at once, so the count is exact to within one slice (default 10000
// instructions, far below a run's total); --slice 1 counts exactly, at a cost in speed.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "machine/config.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "processor/paging.h"

namespace {

constexpr uint32_t kLoadAddress = 0x7C00;

CoreRunFn CoreByName(const std::string& name) {
    if (name == "normal") return CoreNormal_Run;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path, core_name = "normal";
    int32_t slice = 10000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--core" && i + 1 < argc) core_name = argv[++i];
        else if (a == "--slice" && i + 1 < argc) slice = std::max(1, std::atoi(argv[++i]));
        else path = a;
    }
    const CoreRunFn core = CoreByName(core_name);
    std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (!core || !f) {
        std::fprintf(stderr, "usage: velmor-bench <binary> [--core normal] [--slice N]\n");
        return 2;
    }
    std::vector<uint8_t> image(0x10000);
    const size_t size = std::fread(image.data(), 1, image.size(), f);
    std::fclose(f);

    Section_prop section("velmor");
    section.NewInt("memsize", 16);
    IO_Create(nullptr);
    PAGING_Create(nullptr);
    MEMORY_Create(&section);
    cpu_arch_type = CPU_ARCH_AUTO;
    flags_extra_mask = 0x200000;
    CPU_Reset();
    MEMORY_CopyFromHost(kLoadAddress, image.data(), size);
    CPU_FarJump(false, 0, kLoadAddress, 0);
    cpu_core_run = core;

    uint64_t executed = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (;;) {
        cycles_left_slice = slice;
        cpu_core_run();
        executed += static_cast<uint64_t>(slice - (cycles_left_slice > 0 ? cycles_left_slice : 0));
        if (cpu_core_run == CPU_HaltRun) {
            // Nothing here raises interrupts: a halt ends the run either way.
            if (guest_regs.flags & FLAG_IF) std::fprintf(stderr, "note: halted with interrupts on\n");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s on the %s core: %llu instructions in %.3f s, %.1f million instructions per second, "
                "peak memory %.1f MB\n",
                path.c_str(), core_name.c_str(), static_cast<unsigned long long>(executed), seconds,
                executed / seconds / 1e6, usage.ru_maxrss / 1024.0);
    MEMORY_Teardown(nullptr);
    return 0;
}
