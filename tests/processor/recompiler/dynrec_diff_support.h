// Differential runs of the dynamic core against the normal core: one start state (registers,
// FLAGS, segments, FPU, a memory image), a program ending in HLT, run once on each core; the
// states they halt in are captured and compared field by field.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "processor/cpu.h"
#include "processor/cpu_support.h"
#include "processor/fpu.h"

namespace dyntest {

// Guest memory the programs use, all below kImage: the compared image.
inline constexpr uint32_t kImage = 0x20000;
inline constexpr uint32_t kCode = 0x1000;         // the program
inline constexpr uint32_t kCodeEnd = 0x7000;
inline constexpr uint32_t kData = 0x8000;         // memory operands (EBX points here)
inline constexpr uint32_t kStack = 0xF000;
inline constexpr uint32_t kFaultCount = 0x600;    // the skipping handlers count here
inline constexpr uint32_t kSkipLength = 0x602;    // bytes the handler skips; FFh: halt
inline constexpr uint32_t kFaultError = 0x608;    // last error code
inline constexpr uint32_t kGdt = 0x10000, kIdt = 0x10800, kTss = 0x11000;

// Protected16: a 16-bit code segment; Ring3: 32-bit code at CPL 3, which, like V86 mode, ends in
// the #GP handler's HLT.
enum class Mode { Real16, Protected32, Protected16, Ring3, V86 };
// Whether programs of the mode end in the #GP handler (their own HLT is refused).
inline bool EndsInHandler(Mode m) { return m == Mode::V86 || m == Mode::Ring3; }
const char* ModeName(Mode m);

// The state a run ends in, the lazy flags materialised.
struct State {
    uint32_t gen[8] = {};
    uint32_t eip = 0;
    uint32_t flags = 0;
    uint16_t selector[6] = {};
    uint32_t base[6] = {};
    uint32_t cpl = 0;
    bool pmode = false, halted = false;
    uint64_t st[8] = {};   // bit images
    uint8_t tag[8] = {};
    uint16_t cw = 0, sw = 0;
    uint32_t top = 0;
    std::vector<uint8_t> memory;     // the image, kImage bytes
    std::vector<uint32_t> ports;     // port accesses: (port << 8 | width << 4 | dir), value
};

// The differences, one per line ("ecx 1 / 2"); empty when the states agree.
std::string Diff(const State& a, const State& b);

// What a run starts from. The program is placed at kCode; the image holds the handlers, the
// descriptor tables and the data the generator wants.
struct Start {
    Mode mode = Mode::Real16;
    uint32_t gen[8] = {};       // ESP is set by the mode
    uint32_t flags = 2;         // condition flags and DF; V86 adds VM and its IOPL
    uint32_t iopl = 0;          // V86 and ring 3
    std::vector<uint8_t> code;
    std::vector<uint8_t> data;  // at kData
    bool fpu_loaded = false;    // some registers valid, random top
    double fpu_values[8] = {};
    uint8_t fpu_tags[8] = {};
    uint32_t fpu_top = 0;
    uint16_t fpu_cw = 0x37F;
    int32_t slice = 10000;      // cycles per slice
};

// A machine that can run both cores (the dynamic cache is set up) and the port recorder on
// ports E0h-EFh and 300h-30Fh, which no device of the machine answers: nothing a run does to a
// device can change the next run.
struct DiffMachine : CpuMachine {
    DiffMachine();
    ~DiffMachine();
    // Puts the start state in place and runs it on the core to HLT; returns the end state.
    State Run(const Start& s, CpuCoreKind core);
};

// Appends the end of a program: HLT, or in V86 mode the marker and HLT the #GP handler halts on.
void PutEnd(std::vector<uint8_t>& code, Mode mode);

// A hex dump of the bytes for failure messages.
std::string HexBytes(const std::vector<uint8_t>& bytes);

}  // namespace dyntest
