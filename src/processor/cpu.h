// Architectural state of the emulated processor and the cycle budget: global records that the
// cores, the chipset, the paging unit and the host services read and write directly.
// All of it is touched on the emulation thread only.
#pragma once
#include <cstdint>

struct RegisterFile {
    uint32_t eax, ecx, edx, ebx, esp, ebp, esi, edi;
    uint32_t eip;
    uint64_t flags;   // EFLAGS bits; the condition flags are exact only with no lazy operation pending
};

enum SegIndex : uint32_t { SEG_ES = 0, SEG_CS = 1, SEG_SS = 2, SEG_DS = 3, SEG_FS = 4, SEG_GS = 5 };

struct SegmentCache {
    uint64_t selector[6];   // visible selector, low 16 bits used
    uint32_t base[6];       // linear base address
};

struct CpuState {
    uint32_t cpl;
    uint32_t mpl;
    uint32_t cr0;
    bool     pmode;
    struct { uint32_t base; uint64_t limit; } gdt;
    struct { uint32_t base; uint64_t limit; uint32_t selector; } ldt;
    struct { uint32_t base; uint64_t limit; } idt;
    struct { uint32_t mask, notmask; bool big; } stack;
    bool     code_big;
    struct { uint32_t cs, eip; int32_t (*old_run)(); } halt;
    struct { uint32_t number, error_code; } exception;
    int32_t  direction;
    bool     trap_skip;
    uint32_t dr[8];
    uint32_t tr[8];
};

struct LazyFlags {
    uint32_t op1, op2, result;
    uint64_t kind;
    uint32_t carry_in;
};

inline constexpr uint64_t FLAG_CF = 0x1;
inline constexpr uint64_t FLAG_ZF = 0x40;
inline constexpr uint64_t FLAG_IF = 0x200;
inline constexpr uint64_t FLAG_VM = 0x20000;

// A core's run function: negative stops the run loop, 0 ends the slice, positive is the
// callback number of the escape the core met.
using CoreRunFn = int32_t (*)();

extern RegisterFile guest_regs;
extern SegmentCache guest_segs;
extern CpuState     cpu_state;
extern LazyFlags    lazy_flags;
extern CoreRunFn    cpu_core_run;

// The cycle budget, in instructions; see the run loop and the event queue for how it is spent.
extern int32_t cycles_per_ms;        // instructions per emulated millisecond
extern int32_t cycles_banked;        // part of this millisecond not yet handed to a core
extern int32_t cycles_left_slice;    // what the current core may still run; 0 ends the slice
extern int32_t cycles_saved_fixed;
extern int32_t cycle_percent;        // share of the host's speed targeted by automatic cycles
extern int32_t cycle_limit;          // upper bound of automatic cycles, -1 for none
extern bool    cycles_autoadjust;
extern bool    cycles_autoadjust_paused;
extern int64_t io_delay_removed;     // cycles taken by port delays in this adjustment period
