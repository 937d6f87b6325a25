// The video-memory benchmark: a guest fills 64000 bytes with REP STOSW, over and over, in
// ordinary RAM, in mode 13h video memory through the chain-4 handler, and in the unchained
// planar layout of mode X, and the program prints the bytes per host second of each. Then the
// 6845 machines: the same fill over 16000 bytes of their text pages (CGA and PCjr at B800h,
// Hercules at B000h), and the host time one emulated second of their scan-out takes.
//
//   velmor-vga-bench [--passes N] [--only ram|chain4|planar|cga|pcjr|hercules|scanout|svga]
//
// On the S3 machine ("svga"): a guest stores 320 KB per pass with REP STOSD, in flat protected
// mode into RAM and through the linear frame buffer, and in real mode through A000h with a call
// of the VESA window function per 64 KB; and the drawing engine fills 640x480 rectangles (mix
// 27h) and copies non-overlapping ones (mix 67h) at 8 and 32 bits, against a loop that takes
// each pixel through the scissors, the memory bound and a mix chosen per pixel.
//
// Every mode 13h and mode X access is one page-handler call (chain-4 and planar pages give no
// host pointers), so the figure is the cost of that call against a plain store; the 6845 pages
// give host pointers. The machine is the program's own from the configuration defaults; the
// mode 13h registers are set through the adapter's ports from the parameter-table record, with
// the chain-4 compatibility the video BIOS's mode set chooses. The run loop is not throttled to
// the host. The scan-out figure runs the frame events and line fetches with the render stage's
// calls stubbed out, the picture changing every frame.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "frontend/render.h"
#include "machine/builder.h"
#include "machine/callback.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "video/bios/int10.h"
#include "video/svga/s3_accel.h"
#include "video/vga.h"

namespace {

constexpr uint32_t LOAD_ADDRESS = 0x7C00;
constexpr uint32_t FILL_BYTES = 64000;
constexpr uint32_t TEXT_PAGE_FILL_BYTES = 16000;   // inside the 16 KB of every 6845 adapter
constexpr int32_t CYCLES_PER_MS = 200000;
constexpr uintptr_t RUN_HALTED = ~uintptr_t{0};

// mov ax,seg; mov es,ax; mov bp,passes; l: xor di,di; mov cx,words; mov ax,1234h; rep stosw;
// dec bp; jnz l; cli; hlt
std::vector<uint8_t> FillProgram(uint16_t segment, uint16_t passes, uint16_t words) {
    return {0xB8, static_cast<uint8_t>(segment), static_cast<uint8_t>(segment >> 8), 0x8E, 0xC0,
            0xBD, static_cast<uint8_t>(passes), static_cast<uint8_t>(passes >> 8),
            0x31, 0xFF, 0xB9, static_cast<uint8_t>(words), static_cast<uint8_t>(words >> 8),
            0xB8, 0x34, 0x12, 0xF3, 0xAB, 0x4D, 0x75, 0xF3, 0xFA, 0xF4};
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
    return CPU_Halted() ? RUN_HALTED : 0;
}

enum class Target { Ram, Chain4, Planar, Cga, Pcjr, Hercules };

struct TargetRow {
    Target target;
    const char* name;
    const char* machine;
    uint16_t segment;
    uint32_t bytes;
};
constexpr TargetRow kTargets[] = {
    {Target::Ram, "ram", "vgaonly", 0x2000, FILL_BYTES},
    {Target::Chain4, "chain4", "vgaonly", 0xA000, FILL_BYTES},
    {Target::Planar, "planar", "vgaonly", 0xA000, FILL_BYTES},
    {Target::Cga, "cga", "cga", 0xB800, TEXT_PAGE_FILL_BYTES},
    {Target::Pcjr, "pcjr", "pcjr", 0xB800, TEXT_PAGE_FILL_BYTES},
    {Target::Hercules, "hercules", "hercules", 0xB000, TEXT_PAGE_FILL_BYTES},
};

// Runs the program at LOAD_ADDRESS unthrottled from a reset CPU until it halts: the host seconds.
double SecondsToHalt() {
    CPU_Reset();
    CPU_WriteFlags(0, FMASK_ALL);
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
    return elapsed.count();
}

std::unique_ptr<MachineBuilder> BuildMachine(const char* type) {
    return MACHINE_Build(std::string("[velmor]\nmachine=") + type + "\n[cpu]\ncore=normal\ncycles=fixed " +
                         std::to_string(CYCLES_PER_MS) + "\n");
}

double BytesPerSecond(const TargetRow& row, uint16_t passes) {
    const Target target = row.target;
    auto machine = BuildMachine(row.machine);
    if (target == Target::Chain4 || target == Target::Planar) Mode13h(target == Target::Chain4);
    const std::vector<uint8_t> code = FillProgram(row.segment, passes, static_cast<uint16_t>(row.bytes / 2));
    MEMORY_CopyFromHost(LOAD_ADDRESS, code.data(), code.size());
    return static_cast<double>(row.bytes) * passes / SecondsToHalt();
}

// ---- scan-out ----

void NoFormat(uint64_t, uint64_t, uint64_t, float, double, bool, bool) {}
bool DrawEveryFrame() { return true; }
void NoFinish(bool) {}
void NoPalette(uint32_t, uint8_t, uint8_t, uint8_t) {}
uint64_t lines_drawn = 0;
void CountLine(const void*) { ++lines_drawn; }

// One byte of the picture changes every millisecond, so every frame differs from the last.
uint32_t changing_address = 0;
void ChangePicture() { MEMORY_WriteByte(changing_address, static_cast<uint8_t>(PIC_MsTicks)); }

void Crtc6845(uint32_t port, const uint8_t (&regs)[10]) {
    for (uint8_t i = 0; i < 10; ++i) {
        IO_WriteByte(port, i);
        IO_WriteByte(port + 1, regs[i]);
    }
}

struct ScanoutCase {
    const char* name;
    const char* machine;
    uint32_t changing;
    void (*setMode)();
};

void CgaText() {}   // the start-up mode 3
void CgaComposite() {
    static const uint8_t kMode6[10] = {0x38, 0x28, 0x2D, 0x0A, 0x7F, 0x06, 0x64, 0x70, 0x02, 0x01};
    Crtc6845(0x3D4, kMode6);
    IO_WriteByte(0x3D8, 0x1A);
    IO_WriteByte(0x3D9, 0x0F);
}
void Tandy16() {
    static const uint8_t kMode9[10] = {0x71, 0x50, 0x5A, 0x0A, 0x3F, 0x06, 0x32, 0x38, 0x02, 0x03};
    Crtc6845(0x3D4, kMode9);
    IO_WriteByte(0x3DA, 0x03);
    IO_WriteByte(0x3DE, 0x10);
    IO_WriteByte(0x3DF, 0xF6);
    IO_WriteByte(0x3D8, 0x1B);
}
void HerculesGraphics() {
    static const uint8_t kHerc[10] = {0x35, 0x2D, 0x2E, 0x07, 0x5B, 0x02, 0x57, 0x57, 0x02, 0x03};
    IO_WriteByte(0x3BF, 0x03);
    Crtc6845(0x3B4, kHerc);
    IO_WriteByte(0x3B8, 0x0A);
}

constexpr ScanoutCase kScanouts[] = {
    {"CGA 80x25 text", "cga", 0xB8000, CgaText},
    {"CGA composite 640x200", "cga", 0xB8000, CgaComposite},
    {"Tandy 320x200x16", "tandy", 0xB8000, Tandy16},
    {"Hercules 720x348", "hercules", 0xB0000, HerculesGraphics},
};

// Host milliseconds for one emulated second of the mode's frames; lines_drawn counts its lines.
double ScanoutMsPerSecond(const ScanoutCase& c) {
    auto machine = BuildMachine(c.machine);
    c.setMode();
    VGA_Render = {NoFormat, DrawEveryFrame, NoFinish, NoPalette};
    RENDER_LineHook = CountLine;
    changing_address = c.changing;
    PIC_RegisterTickHandler(ChangePicture);
    auto stepTo = [](double target) {
        while (PIC_CurrentMs() < target) {
            if (cycles_left_slice <= 0) {
                if (!PIC_ServiceQueue()) PIC_AdvanceTick();
                continue;
            }
            cycles_left_slice = 0;   // no core: the slice's cycles pass at once
        }
    };
    cycles_per_ms = CYCLES_PER_MS;
    cycles_autoadjust = false;
    stepTo(PIC_CurrentMs() + 200);   // the mode's rebuild and first frames
    lines_drawn = 0;
    const auto start = std::chrono::steady_clock::now();
    stepTo(PIC_CurrentMs() + 1000);
    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
    PIC_UnregisterTickHandler(ChangePicture);
    VGA_RenderDefault();
    return elapsed.count();
}

// ---- SVGA (S3) ----

constexpr uint32_t SVGA_BANKS = 5;   // 320 KB a pass
constexpr uint32_t SVGA_PARAMS = 0x600;

enum class SvgaFill { Ram, Lfb, Window };

// Bytes per host second of the guest's REP STOSD passes.
double SvgaFillRate(SvgaFill how, uint16_t passes) {
    auto machine = BuildMachine("svga_s3");
    INT10_SetModeEgaVga(0x4101);
    std::ifstream file(SVGA_FILL_BIN, std::ios::binary);
    const std::vector<uint8_t> code((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (code.empty()) {
        std::printf("%s is not built\n", SVGA_FILL_BIN);
        std::exit(EXIT_FAILURE);
    }
    MEMORY_CopyFromHost(LOAD_ADDRESS, code.data(), code.size());
    MEMORY_WriteWord(SVGA_PARAMS, how == SvgaFill::Window ? 1 : 0);
    MEMORY_WriteWord(SVGA_PARAMS + 2, passes);
    MEMORY_WriteDword(SVGA_PARAMS + 4, how == SvgaFill::Lfb ? 0xC0000000u : 0x200000u);
    MEMORY_WriteWord(SVGA_PARAMS + 8, SVGA_BANKS);
    MEMORY_WriteDword(SVGA_PARAMS + 10, CB_SEG << 16 | CALLBACK_StubOffset(INT10_State.vesaCallbacks[0]));
    return static_cast<double>(SVGA_BANKS) * 65536 * passes / SecondsToHalt();
}

void Accel(uint32_t port, uint32_t value) { XGA_PortWrite(port, value, 2); }

// Guest pixels per host second of repeated 640-wide engine commands.
double EngineRate(uint16_t mode, bool copy, uint32_t rows, uint32_t repeats) {
    auto machine = BuildMachine("svga_s3");
    INT10_SetModeEgaVga(mode);
    Accel(0xBEE8, 0xA000);
    Accel(0xBAE8, copy ? 0x67 : 0x27);
    XGA_PortWrite(0xA6E8, 0x5A, 2);
    Accel(0x96E8, 639);
    Accel(0xBEE8, rows - 1);
    Accel(0x8EE8, 0);
    Accel(0x8AE8, rows);
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < repeats; ++i) {
        Accel(0x86E8, 0);
        Accel(0x82E8, 0);
        Accel(0x9AE8, copy ? 0xC0B1 : 0x40B1);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return 640.0 * rows * repeats / elapsed.count();
}

// The same fill taken pixel by pixel: scissors, memory bound and a mix chosen per pixel.
// Each mix function as its truth table over (S, D) bit pairs: bit 0 for 0/0, 1 for 0/1, 2 for
// 1/0, 3 for 1/1.
constexpr uint8_t kMixTruth[16] = {0x5, 0x0, 0xF, 0xA, 0x3, 0x6, 0x9, 0xC, 0x7, 0xB, 0xD, 0xE, 0x8, 0x4, 0x2, 0x1};
uint32_t MixOf(uint32_t f, uint32_t s, uint32_t d) {
    const uint8_t t = kMixTruth[f & 15];
    auto all = [](bool on) { return on ? ~0u : 0u; };
    return (~s & ~d & all(t & 1)) | (~s & d & all(t & 2)) | (s & ~d & all(t & 4)) | (s & d & all(t & 8));
}
double PerPixelRate(uint32_t repeats) {
    auto machine = BuildMachine("svga_s3");
    uint8_t* mem = VGA_Adapter.mem.base;
    volatile uint32_t mix = 0x27;
    const int64_t limit = VGA_Adapter.memSize, right = 4095, bottom = 4095;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < repeats; ++i)
        for (int64_t y = 0; y < 480; ++y)
            for (int64_t x = 0; x < 640; ++x) {
                if (x > right || y > bottom) continue;
                const int64_t at = y * 640 + x;
                if (at >= limit) continue;
                mem[at] = static_cast<uint8_t>(MixOf(mix, 0x5A, mem[at]));
            }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return 640.0 * 480 * repeats / elapsed.count();
}

void SvgaFigures(long passes) {
    const auto p = static_cast<uint16_t>(std::max<long>(1, passes / 4));
    const double ram = SvgaFillRate(SvgaFill::Ram, p), lfb = SvgaFillRate(SvgaFill::Lfb, p),
                 window = SvgaFillRate(SvgaFill::Window, p);
    std::printf("S3, REP STOSD over %u KB, %u passes:\n", SVGA_BANKS * 64, p);
    std::printf("  %-34s %8.1f MB/s\n", "RAM (flat protected mode):", ram / 1e6);
    std::printf("  %-34s %8.1f MB/s (%.2f of the RAM rate)\n", "linear frame buffer (flat):", lfb / 1e6, lfb / ram);
    std::printf("  %-34s %8.1f MB/s (%.2f of the RAM rate)\n", "A000h, window function per 64 KB:", window / 1e6,
                window / ram);
    std::printf("S3 engine, million guest pixels per second:\n");
    std::printf("  fill 640x480 mix 27h:  8 bits %7.0f   32 bits %7.0f\n", EngineRate(0x101, false, 480, 400) / 1e6,
                EngineRate(0x112, false, 480, 200) / 1e6);
    std::printf("  copy mix 67h:          8 bits %7.0f (640x480)   32 bits %7.0f (640x400)\n",
                EngineRate(0x101, true, 480, 200) / 1e6, EngineRate(0x112, true, 400, 100) / 1e6);
    std::printf("  per-pixel loop over scissors, bound and mix, 8 bits: %7.0f\n", PerPixelRate(50) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    long passes = 2000;
    std::string only;   // one target alone, for a profile of its path
    auto known = [](const std::string& name) {
        if (name == "scanout" || name == "svga") return true;
        for (const TargetRow& r : kTargets)
            if (name == r.name) return true;
        return false;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--passes" && i + 1 < argc) {
            passes = std::strtol(argv[++i], nullptr, 10);
        } else if (arg == "--only" && i + 1 < argc && known(argv[i + 1])) {
            only = argv[++i];
        } else {
            std::fprintf(stderr, "usage: velmor-vga-bench [--passes N] [--only ram|chain4|planar|cga|pcjr|hercules|scanout|svga]\n");
            return EXIT_FAILURE;
        }
    }
    if (passes < 1 || passes > 65535) passes = 2000;
    try {
        const auto p = static_cast<uint16_t>(passes);
        // The text pages are a quarter of the mode 13h fill: four times the passes, as many bytes.
        const auto textPasses = static_cast<uint16_t>(std::min<long>(65535, passes * 4));
        auto rate = [&](const TargetRow& r) { return BytesPerSecond(r, r.bytes == FILL_BYTES ? p : textPasses); };
        if (only == "scanout") {
            for (const ScanoutCase& c : kScanouts) {
                const double ms = ScanoutMsPerSecond(c);
                std::printf("%-22s %6.2f ms (%llu lines)\n", c.name, ms, static_cast<unsigned long long>(lines_drawn));
            }
            return EXIT_SUCCESS;
        }
        if (only == "svga") {
            SvgaFigures(passes);
            return EXIT_SUCCESS;
        }
        if (!only.empty()) {
            for (const TargetRow& r : kTargets)
                if (only == r.name) std::printf("%s: %8.1f MB/s\n", r.name, rate(r) / 1e6);
            return EXIT_SUCCESS;
        }
        double ram = 0;
        std::printf("REP STOSW over %u bytes, %ld passes (6845 pages: %u bytes, %u passes)\n", FILL_BYTES, passes,
                    TEXT_PAGE_FILL_BYTES, textPasses);
        for (const TargetRow& r : kTargets) {
            const double v = rate(r);
            if (r.target == Target::Ram) {
                ram = v;
                std::printf("%-26s %8.1f MB/s\n", "RAM:", v / 1e6);
                continue;
            }
            static const char* const kLabels[] = {"", "mode 13h video (chain-4):", "mode X video (planar):",
                                                  "CGA video (B800h):", "PCjr video (B800h):", "Hercules video (B000h):"};
            std::printf("%-26s %8.1f MB/s (%.2f of the RAM rate)\n", kLabels[static_cast<int>(r.target)], v / 1e6, v / ram);
        }
        std::printf("Host time per emulated second of scan-out, render calls stubbed:\n");
        for (const ScanoutCase& c : kScanouts) {
            const double ms = ScanoutMsPerSecond(c);
            std::printf("  %-22s %6.2f ms (%llu lines)\n", c.name, ms, static_cast<unsigned long long>(lines_drawn));
        }
        SvgaFigures(passes);
    } catch (const char* text) {
        std::printf("Exit to error: %s\n", text);
        return EXIT_FAILURE;
    }
    return EXIT_SUCCESS;
}
