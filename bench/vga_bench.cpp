// The video-memory benchmark: a guest fills 64000 bytes with REP STOSW, over and over, in
// ordinary RAM, in mode 13h video memory through the chain-4 handler, and in the unchained
// planar layout of mode X, and the program prints the bytes per host second of each.
//
//   velmor-vga-bench [--passes N] [--only ram|chain4|planar]
//
// Every video access is one page-handler call (chain-4 and planar pages give no host pointers),
// so the figure is the cost of that call against a plain store. The machine is the program's
// own plain VGA from the configuration defaults, without BIOS or DOS; the mode is set through
// the adapter's ports from the mode 13h parameter-table registers, with the chain-4
// compatibility the video BIOS's mode set chooses. The run loop is not throttled to the host.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "machine/builder.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "video/vga.h"

namespace {

constexpr uint32_t LOAD_ADDRESS = 0x7C00;
constexpr uint32_t FILL_BYTES = 64000;
constexpr int32_t CYCLES_PER_MS = 200000;
constexpr uintptr_t RUN_HALTED = ~uintptr_t{0};

// mov ax,seg; mov es,ax; mov bp,passes; l: xor di,di; mov cx,32000; mov ax,1234h; rep stosw;
// dec bp; jnz l; cli; hlt
std::vector<uint8_t> FillProgram(uint16_t segment, uint16_t passes) {
    return {0xB8, static_cast<uint8_t>(segment), static_cast<uint8_t>(segment >> 8), 0x8E, 0xC0,
            0xBD, static_cast<uint8_t>(passes), static_cast<uint8_t>(passes >> 8),
            0x31, 0xFF, 0xB9, 0x00, 0x7D, 0xB8, 0x34, 0x12, 0xF3, 0xAB, 0x4D, 0x75, 0xF3, 0xFA, 0xF4};
}

void Mode13h(bool chained) {
    // Registers of the mode 13h parameter-table record.
    static const uint8_t kCrtc[25] = {0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0xBF, 0x1F, 0x00, 0x41, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x9C, 0x8E, 0x8F, 0x28, 0x40, 0x96, 0xB9, 0xA3, 0xFF};
    static const uint8_t kGctl[9] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x05, 0x0F, 0xFF};
    IO_WriteByte(0x3C2, 0x63);
    const uint8_t seq[4] = {0x01, 0x0F, 0x00, static_cast<uint8_t>(chained ? 0x0E : 0x06)};
    for (uint8_t i = 0; i < 4; ++i) IO_WriteWord(0x3C4, static_cast<uint32_t>(seq[i]) << 8 | (i + 1u));
    IO_WriteWord(0x3D4, 0x0E11);
    for (uint8_t i = 0; i < 25; ++i) IO_WriteWord(0x3D4, static_cast<uint32_t>(kCrtc[i]) << 8 | i);
    IO_ReadByte(0x3DA);
    for (uint8_t i = 0; i < 16; ++i) {
        IO_WriteByte(0x3C0, i);
        IO_WriteByte(0x3C0, i);
    }
    IO_WriteByte(0x3C0, 0x10);
    IO_WriteByte(0x3C0, 0x41);
    for (uint8_t i = 0; i < 9; ++i) IO_WriteWord(0x3CE, static_cast<uint32_t>(kGctl[i]) << 8 | i);
    IO_WriteByte(0x3C0, 0x20);
    VGA_SetCompatChain4(true);
}

uintptr_t UntilHalted() {
    if (const uintptr_t r = MACHINE_DefaultLoop()) return r;
    return cpu_core_run == CPU_HaltRun ? RUN_HALTED : 0;
}

enum class Target { Ram, Chain4, Planar };

double BytesPerSecond(Target target, uint16_t passes) {
    auto machine = MACHINE_Build("[velmor]\nmachine=vgaonly\n[cpu]\ncore=normal\ncycles=fixed " +
                                 std::to_string(CYCLES_PER_MS) + "\n");
    if (target != Target::Ram) Mode13h(target == Target::Chain4);
    CPU_Reset();
    CPU_WriteFlags(0, FMASK_ALL);
    const std::vector<uint8_t> code = FillProgram(target == Target::Ram ? 0x2000 : 0xA000, passes);
    MEMORY_CopyFromHost(LOAD_ADDRESS, code.data(), code.size());
    CPU_FarJump(false, 0, LOAD_ADDRESS, 0);
    cycles_per_ms = CYCLES_PER_MS;
    cycles_autoadjust = false;
    cycles_banked = CYCLES_PER_MS;
    cycles_left_slice = 0;
    fast_forward_on = true;
    MACHINE_SetLoop(UntilHalted);
    const auto start = std::chrono::steady_clock::now();
    const uintptr_t end = MACHINE_Run();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    MACHINE_SetDefaultLoop();
    fast_forward_on = false;
    if (end != RUN_HALTED) {
        std::printf("the guest did not halt\n");
        std::exit(EXIT_FAILURE);
    }
    return static_cast<double>(FILL_BYTES) * passes / elapsed.count();
}

}  // namespace

int main(int argc, char** argv) {
    long passes = 2000;
    std::string only;   // one target alone, for a profile of its path
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--passes" && i + 1 < argc) {
            passes = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--only" && i + 1 < argc && (std::string(argv[i + 1]) == "ram" ||
                   std::string(argv[i + 1]) == "chain4" || std::string(argv[i + 1]) == "planar")) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: velmor-vga-bench [--passes N] [--only ram|chain4|planar]\n");
            return EXIT_FAILURE;
        }
    }
    if (passes < 1 || passes > 65535) passes = 2000;
    try {
        const auto p = static_cast<uint16_t>(passes);
        if (!only.empty()) {
            const Target t = only == "ram" ? Target::Ram : only == "chain4" ? Target::Chain4 : Target::Planar;
            std::printf("%s: %8.1f MB/s\n", only.c_str(), BytesPerSecond(t, p) / 1e6);
            return EXIT_SUCCESS;
        }
        const double ram = BytesPerSecond(Target::Ram, p);
        const double chain4 = BytesPerSecond(Target::Chain4, p);
        const double planar = BytesPerSecond(Target::Planar, p);
        std::printf("REP STOSW over %u bytes, %ld passes\n", FILL_BYTES, passes);
        std::printf("RAM:                     %8.1f MB/s\n", ram / 1e6);
        std::printf("mode 13h video (chain-4): %8.1f MB/s (%.2f of the RAM rate)\n", chain4 / 1e6, chain4 / ram);
        std::printf("mode X video (planar):    %8.1f MB/s (%.2f of the RAM rate)\n", planar / 1e6, planar / ram);
    } catch (const char* text) {
        std::printf("Exit to error: %s\n", text);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
