// The ROM runner: starts a machine the way a PC starts after reset and runs a ROM image on it,
// so that CPU test ROMs written for real hardware run unchanged.
//
//   velmor-romrun IMAGE [--at ADDRESS] [--start SEG:OFF] [--memsize MB] [--cputype TYPE]
//                       [--core NAME] [--a20 on|off] [--limit N]
//
// The machine is built headless from the configuration defaults and the options (memory size,
// CPU type, core), then the first megabyte and the 64 KB above it are cleared, so no callback
// stub or interrupt vector of ours is in the way, and the image is copied to physical ADDRESS
// (default: so that it ends at 100000h), over the read-only ROM pages. The CPU starts in real
// mode at SEG:OFF (default F000:FFF0) with interrupts off and A20 as --a20 says (default off).
//
// Text the guest writes to port E9h goes to standard output as it comes; each byte written to
// the diagnostic ports 80h and 190h is printed on a line of its own. The run stops on HLT with
// interrupts off, on a fatal exit of the emulation (a triple fault among them), or after N
// budget units (one per instruction and per string element; a halted CPU spends its slices;
// default 100000000). The last CS:EIP and the last diagnostic byte are printed, and the exit
// status says which stop it was.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "machine/builder.h"
#include "machine/config.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "processor/paging.h"

namespace {

enum Status : int {
    STATUS_HALTED = 0,        // HLT with interrupts off
    STATUS_USAGE = 1,         // bad options or image
    STATUS_LIMIT = 2,         // the instruction limit ran out
    STATUS_FATAL = 3,         // a fatal exit of the emulation
    STATUS_TRIPLE_FAULT = 4,  // the fatal exit of a fault while delivering a double fault
};

constexpr uint32_t CLEARED_BYTES = 0x110000;
constexpr int32_t CYCLES_PER_MS = 100000;
constexpr uintptr_t RUN_HALTED = ~uintptr_t{0};
constexpr uintptr_t RUN_LIMIT = ~uintptr_t{0} - 1;

struct Options {
    std::string file;
    bool at_given = false;
    uint64_t at = 0;
    uint16_t cs = 0xF000;
    uint32_t ip = 0xFFF0;
    std::string memsize = "16";
    std::string cputype = "auto";
    std::string core = "normal";
    bool a20 = false;
    uint64_t limit = 100000000;
};

[[noreturn]] void Usage() {
    std::fprintf(stderr,
                 "usage: velmor-romrun IMAGE [--at ADDRESS] [--start SEG:OFF] [--memsize MB] [--cputype TYPE]\n"
                 "                     [--core NAME] [--a20 on|off] [--limit N]\n");
    std::exit(STATUS_USAGE);
}

bool ParseNumber(const std::string& text, int base, uint64_t max, uint64_t& out) {
    if (text.empty() || text.size() > 20) return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, base);
    if (*end || errno || text[0] == '-' || v > max) return false;
    out = v;
    return true;
}

Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--at" && has_value) {
            if (!ParseNumber(argv[++i], 0, 0xFFFFFFFFu, o.at)) Usage();
            o.at_given = true;
        } else if (arg == "--start" && has_value) {
            const std::string v = argv[++i];
            const size_t colon = v.find(':');
            uint64_t seg, off;
            if (colon == std::string::npos || !ParseNumber(v.substr(0, colon), 16, 0xFFFF, seg) ||
                !ParseNumber(v.substr(colon + 1), 16, 0xFFFF, off))
                Usage();
            o.cs = static_cast<uint16_t>(seg);
            o.ip = static_cast<uint32_t>(off);
        } else if (arg == "--memsize" && has_value) {
            uint64_t mb;
            if (!ParseNumber(argv[++i], 10, 63, mb) || mb == 0) Usage();
            o.memsize = std::to_string(mb);
        } else if (arg == "--cputype" && has_value) {
            o.cputype = argv[++i];
        } else if (arg == "--core" && has_value) {
            o.core = argv[++i];
        } else if (arg == "--a20" && has_value) {
            const std::string v = argv[++i];
            if (v != "on" && v != "off") Usage();
            o.a20 = v == "on";
        } else if (arg == "--limit" && has_value) {
            if (!ParseNumber(argv[++i], 10, UINT64_MAX / 2, o.limit) || o.limit == 0) Usage();
        } else if (o.file.empty() && !arg.empty() && arg[0] != '-') {
            o.file = arg;
        } else {
            Usage();
        }
    }
    if (o.file.empty()) Usage();
    // Setting values go into configuration text: keep them to one plain word.
    for (const std::string* v : {&o.cputype, &o.core})
        for (const char c : *v)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') Usage();
    return o;
}

// ---- the guest's output ----

bool line_open = false;    // text on port E9h not yet ended by a line feed
int last_diag_port = -1;
uint8_t last_diag_byte = 0;
// What the three ports had before, so a device there still sees the writes; the splitting default
// is not kept, since it would put its own byte handler in place of ours.
IO_WriteProc chained[3] = {};

void Chain(unsigned i, uint32_t port, uint32_t value, uint32_t width) {
    if (chained[i] && chained[i] != IO_SplitWrite) chained[i](port, value, width);
}

void EndTextLine() {
    if (line_open) std::fputc('\n', stdout);
    line_open = false;
}

void WriteText(uint32_t port, uint32_t value, uint32_t width) {
    const char c = static_cast<char>(value & 0xFF);
    std::fputc(c, stdout);
    std::fflush(stdout);
    line_open = c != '\n';
    Chain(0, port, value, width);
}

void WriteDiagnostic(uint32_t port, uint32_t value, uint32_t width) {
    EndTextLine();
    last_diag_port = static_cast<int>(port);
    last_diag_byte = static_cast<uint8_t>(value);
    std::printf("port %Xh: %02Xh\n", port, last_diag_byte);
    std::fflush(stdout);
    Chain(port == 0x80 ? 1 : 2, port, value, width);
}

void HookPorts() {
    chained[0] = IO_WriteProcAt(0xE9, 0);
    chained[1] = IO_WriteProcAt(0x80, 0);
    chained[2] = IO_WriteProcAt(0x190, 0);
    IO_SetWriteProcs(0xE9, WriteText, IO_WIDTH_BYTE);
    IO_SetWriteProcs(0x80, WriteDiagnostic, IO_WIDTH_BYTE);
    IO_SetWriteProcs(0x190, WriteDiagnostic, IO_WIDTH_BYTE);
}

// ---- the run ----

CpuCoreKind configured_core = CORE_NONE;
uint64_t budget_left = 0;

// Counts what each slice spent, whichever run function the CPU has at the moment.
uintptr_t RomLoop() {
    const int32_t before = cycles_left_slice + cycles_banked;
    const uintptr_t r = MACHINE_DefaultLoop();
    const int32_t after = cycles_left_slice + cycles_banked;
    if (after < before) {
        const uint64_t spent = static_cast<uint64_t>(before - after);
        budget_left = spent >= budget_left ? 0 : budget_left - spent;
    }
    if (r) return r;
    if (CPU_Halted() && !(guest_regs.flags & FLAG_IF)) return RUN_HALTED;
    return budget_left ? 0 : RUN_LIMIT;
}

std::vector<uint8_t> ReadImage(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        std::fprintf(stderr, "velmor-romrun: cannot open %s\n", path.c_str());
        std::exit(STATUS_USAGE);
    }
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(f)), {});
    if (image.empty()) {
        std::fprintf(stderr, "velmor-romrun: %s is empty\n", path.c_str());
        std::exit(STATUS_USAGE);
    }
    return image;
}

bool ContainsTripleFault(const char* text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("triple fault") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = ParseOptions(argc, argv);
    const std::vector<uint8_t> image = ReadImage(o.file);
    int status = STATUS_HALTED;
    const char* stop = "halt with interrupts off";
    std::string fatal_text;
    try {
        auto machine = MACHINE_Build("[velmor]\nmemsize=" + o.memsize + "\n[cpu]\ncore=" + o.core +
                                     "\ncputype=" + o.cputype + "\ncycles=fixed " + std::to_string(CYCLES_PER_MS) + "\n");
        // The configuration replaces a refused value by its default; here that would run another CPU.
        Section_prop* cpu = machine->Settings("cpu");
        if (!cpu || cpu->StringOf("cputype") != o.cputype || cpu->StringOf("core") != o.core) {
            std::fprintf(stderr, "velmor-romrun: unknown --cputype %s or --core %s\n", o.cputype.c_str(), o.core.c_str());
            return STATUS_USAGE;
        }
        const uint64_t ram = static_cast<uint64_t>(MEMORY_PageCount()) * PAGE_SIZE;
        if (!o.at_given) o.at = image.size() <= 0x100000 ? 0x100000 - image.size() : 0;
        if (o.at + image.size() > ram) {
            std::fprintf(stderr, "velmor-romrun: %zu bytes at %llXh do not fit in %llu KB of memory\n", image.size(),
                         static_cast<unsigned long long>(o.at), static_cast<unsigned long long>(ram / 1024));
            return STATUS_USAGE;
        }
        std::memset(MEMORY_HostBase(), 0, CLEARED_BYTES < ram ? CLEARED_BYTES : ram);
        std::memcpy(MEMORY_HostBase() + o.at, image.data(), image.size());
        PAGING_FlushLinked();
        MEMORY_SwitchA20(o.a20);
        HookPorts();

        configured_core = CPU_CurrentCore();
        CPU_Reset();
        CPU_WriteFlags(0, FMASK_ALL);
        CPU_FarJump(false, o.cs, o.ip, 0);
        CPU_SetCore(configured_core);
        cycles_autoadjust = false;
        cycles_per_ms = CYCLES_PER_MS;
        cycles_banked = CYCLES_PER_MS;
        cycles_left_slice = 0;
        fast_forward_on = true;   // unthrottled: no waiting for the host clock
        budget_left = o.limit;
        MACHINE_SetLoop(RomLoop);
        const uintptr_t end = MACHINE_Run();
        MACHINE_SetDefaultLoop();
        if (end == RUN_LIMIT) {
            status = STATUS_LIMIT;
            stop = "instruction limit";
        } else if (end != RUN_HALTED) {
            status = STATUS_FATAL;
            stop = "the machine ended the run";
        }
    } catch (const char* text) {
        MACHINE_SetDefaultLoop();
        fatal_text = text;
        while (!fatal_text.empty() && std::isspace(static_cast<unsigned char>(fatal_text.back()))) fatal_text.pop_back();
        status = ContainsTripleFault(text) ? STATUS_TRIPLE_FAULT : STATUS_FATAL;
        stop = status == STATUS_TRIPLE_FAULT ? "triple fault" : "fatal exit";
    }
    fast_forward_on = false;
    EndTextLine();
    if (!fatal_text.empty()) std::printf("stop: %s: %s\n", stop, fatal_text.c_str());
    else std::printf("stop: %s\n", stop);
    std::printf("last CS:EIP %04X:%08X\n", static_cast<unsigned>(guest_segs.selector[SEG_CS] & 0xFFFF), guest_regs.eip);
    if (last_diag_port < 0) std::printf("last diagnostic byte: none\n");
    else std::printf("last diagnostic byte: %02Xh (port %Xh)\n", last_diag_byte, static_cast<unsigned>(last_diag_port));
    return status;
}
