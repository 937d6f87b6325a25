// Architectural state of the emulated processor and the cycle budget: global records that the
// cores, the chipset, the paging unit and the host services read and write directly, and the
// CPU module's operations on them (flags, stack, segment loads, interrupts, far transfers,
// control registers). All of it is touched on the emulation thread only.
//
// Operations that can fault record the exception in cpu_state.exception and return true; the
// core then raises it with CPU_RaiseException. Far transfers, interrupt entry and task switches
// raise their faults at once. What the emulation does not handle (a null stack segment, a
// 16-bit task switch, an illegal gate type) ends the program with a message naming the case.
//
// Delivery is bounded: a fault found while an exception is delivered (by its checks or on its
// own accesses, page faults included) becomes a double fault (vector 8, error code 0) when both
// are contributory or the first is a page fault, as on the processor, and is delivered in its
// own right otherwise; a fault while delivering a double fault ends the program as a triple
// fault.
#pragma once
#include <cstdint>

class Section;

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

// What the CPU does with its slices: runs its core, waits after HLT, or runs one instruction
// and takes the single-step trap.
enum CpuRunState : uint8_t { CPU_RUNNING = 0, CPU_HALTED, CPU_SINGLE_STEP };
// The core chosen by the settings (or the one that took over from it).
enum CpuCoreKind : uint8_t { CORE_NONE = 0, CORE_NORMAL, CORE_SIMPLE, CORE_PREFETCH, CORE_FULL, CORE_DYNAMIC };

struct CpuState {
    // First: translated code reaches the stack masks from the records defined before cpu_state.
    struct { uint32_t mask, notmask; bool big; } stack;
    CpuRunState run_state;
    CpuCoreKind core;
    uint32_t cpl;
    uint32_t mpl;           // 3 normally, 0 around accesses to system structures
    uint32_t cr0;
    bool     pmode;
    struct { uint32_t base; uint64_t limit; } gdt;
    struct { uint32_t base; uint64_t limit; uint32_t selector; } ldt;
    struct { uint32_t base; uint64_t limit; } idt;
    bool     code_big;
    struct { uint32_t cs, eip; int32_t (*old_run)(); } halt;
    struct { uint32_t number, error_code; } exception;
    int32_t  direction;     // +1 or -1, follows DF through CPU_WriteFlags
    bool     trap_skip;     // set by INT n, INT3, INTO and INT1: no single-step trap after them
    uint32_t dr[8];
    uint32_t tr[8];
};

// The 8-byte image of a descriptor table entry.
struct DescriptorRecord {
    uint32_t lo, hi;
};

struct TaskRegisterState {
    DescriptorRecord desc;
    uint32_t selector;
    uint32_t base;
    uint32_t limit;   // scaled by the granularity bit
    bool     is386;
    bool     valid;
};

// The pending condition-flag operation; see processor/lazyflags.h for the kinds.
struct LazyFlags {
    uint32_t op1, op2, result;
    uint64_t kind;
    uint32_t carry_in;
};

inline constexpr uint64_t FLAG_CF = 0x1;
inline constexpr uint64_t FLAG_PF = 0x4;
inline constexpr uint64_t FLAG_AF = 0x10;
inline constexpr uint64_t FLAG_ZF = 0x40;
inline constexpr uint64_t FLAG_SF = 0x80;
inline constexpr uint64_t FLAG_TF = 0x100;
inline constexpr uint64_t FLAG_IF = 0x200;
inline constexpr uint64_t FLAG_DF = 0x400;
inline constexpr uint64_t FLAG_OF = 0x800;
inline constexpr uint64_t FLAG_IOPL = 0x3000;
inline constexpr uint64_t FLAG_NT = 0x4000;
inline constexpr uint64_t FLAG_RF = 0x10000;
inline constexpr uint64_t FLAG_VM = 0x20000;
inline constexpr uint64_t FLAG_AC = 0x40000;
inline constexpr uint64_t FLAG_ID = 0x200000;
inline constexpr uint64_t FLAGS_CONDITION = FLAG_CF | FLAG_PF | FLAG_AF | FLAG_ZF | FLAG_SF | FLAG_OF;

// Masks for CPU_WriteFlags.
inline constexpr uint32_t FMASK_NORMAL = 0x7FD5;     // CF PF AF ZF SF TF IF DF OF IOPL NT
inline constexpr uint32_t FMASK_ALL = 0x47FD5;       // and AC
inline constexpr uint32_t FMASK_NO_IOPL = 0x44FD5;
inline constexpr uint32_t FMASK_NO_IOPL_IF = 0x44DD5;
inline constexpr uint32_t FMASK_WITH_VM = 0x67FD5;

// Kinds of CPU_EnterInterrupt.
inline constexpr uint32_t INTR_SOFTWARE = 1;    // gate DPL against CPL; IOPL 3 needed in V86 mode
inline constexpr uint32_t INTR_EXCEPTION = 2;
inline constexpr uint32_t INTR_ERRORCODE = 4;   // an error code is pushed
inline constexpr uint32_t INTR_V86_PASS = 8;    // no IOPL test in V86 mode

inline constexpr uint32_t EXC_DE = 0;
inline constexpr uint32_t EXC_DB = 1;
inline constexpr uint32_t EXC_BR = 5;
inline constexpr uint32_t EXC_UD = 6;
inline constexpr uint32_t EXC_DF = 8;
inline constexpr uint32_t EXC_TS = 10;
inline constexpr uint32_t EXC_NP = 11;
inline constexpr uint32_t EXC_SS = 12;
inline constexpr uint32_t EXC_GP = 13;
inline constexpr uint32_t EXC_PF = 14;

// Kinds of CPU_TaskSwitch.
enum TaskSwitchKind : uint32_t { TSWITCH_JMP = 0, TSWITCH_CALL = 1, TSWITCH_IRET = 2 };

// Emulated CPU types (cpu_arch_type).
inline constexpr uint64_t CPU_ARCH_386_SLOW = 0x30;
inline constexpr uint64_t CPU_ARCH_386 = 0x35;
inline constexpr uint64_t CPU_ARCH_486 = 0x45;
inline constexpr uint64_t CPU_ARCH_PENTIUM = 0x50;
inline constexpr uint64_t CPU_ARCH_AUTO = 0xFF;

// A core's run function: negative stops the run loop, 0 ends the slice, positive is the
// callback number of the escape the core met.
using CoreRunFn = int32_t (*)();

extern RegisterFile      guest_regs;
extern SegmentCache      guest_segs;
extern CpuState          cpu_state;
extern TaskRegisterState cpu_task_reg;
extern LazyFlags         lazy_flags;
extern CoreRunFn         cpu_core_run;

// The cycle budget, in instructions; see the run loop and the event queue for how it is spent.
extern int32_t cycles_per_ms;        // instructions per emulated millisecond
extern int32_t cycles_banked;        // part of this millisecond not yet handed to a core
extern int32_t cycles_left_slice;    // what the current core may still run; 0 ends the slice
extern int32_t cycles_saved_fixed;   // fixed cycles restored when automatic mode falls back
extern int32_t cycle_percent;        // share of the host's speed targeted by automatic cycles
extern int32_t cycle_limit;          // upper bound of automatic cycles, -1 for none
extern int32_t cycle_up_step;
extern int32_t cycle_down_step;
extern bool    cycles_autoadjust;
extern bool    cycles_autoadjust_paused;
extern int64_t io_delay_removed;     // cycles taken by port delays in this adjustment period
extern int32_t auto_mode_bits;       // bit 0 core auto armed, bit 1 cycles auto armed; 2, 3 switched
extern uint32_t flags_extra_mask;    // FLAGS bits writable beyond every mask: ID or 0
extern int32_t prefetch_queue_size;  // 16 or 32 bytes for the prefetch core
extern uint64_t cpu_arch_type;

// ---- flags, stack ----
int32_t CPU_WriteFlags(uint32_t value, uint32_t mask);   // returns the new direction
bool CPU_FlagException(uint32_t number, uint32_t error_code);
bool CPU_InsnCLI();
bool CPU_InsnSTI();
bool CPU_InsnPOPF(bool op32);
bool CPU_InsnPUSHF(bool op32);
void CPU_PushWord(uint32_t value);
void CPU_PushDword(uint32_t value);
uint16_t CPU_PopWord();
uint32_t CPU_PopDword();
void CPU_InsnENTER(bool op32, uint32_t frame_bytes, uint32_t level);

// ---- segments and descriptor tables ----
// The 8 bytes at a linear address as two dword accesses, as supervisor accesses (mpl 0).
void CPU_ReadDescriptor(DescriptorRecord& desc, uint32_t linear);
void CPU_WriteDescriptor(const DescriptorRecord& desc, uint32_t linear);
// ES, SS, DS, FS or GS: real and V86 mode take selector * 16; protected mode checks the
// descriptor. True when a fault (#GP, #NP, #SS with the selector as error code) was recorded.
bool CPU_SetSegGeneral(SegIndex seg, uint32_t selector);
bool CPU_PopSegment(SegIndex seg, bool op32);   // ESP moves only when the load succeeds
bool CPU_LoadLDT(uint32_t selector);
uint32_t CPU_GetLDTSelector();
bool CPU_LoadTaskRegister(uint32_t selector);   // marks the TSS busy in the GDT
uint32_t CPU_GetTaskRegister();
// LAR, LSL, VERR, VERW and ARPL report through ZF only and never fault.
void CPU_InsnLAR(uint32_t selector, uint32_t& value);
void CPU_InsnLSL(uint32_t selector, uint32_t& limit);
void CPU_InsnVERR(uint32_t selector);
void CPU_InsnVERW(uint32_t selector);
// Raises dest's RPL to src's and sets ZF when it did, clears ZF otherwise; never faults.
void CPU_InsnARPL(uint32_t& dest, uint32_t src);
void CPU_SetGDT(uint64_t limit, uint32_t base);
void CPU_SetIDT(uint64_t limit, uint32_t base);
uint32_t CPU_GetGDTBase();
uint64_t CPU_GetGDTLimit();
uint32_t CPU_GetIDTBase();
uint64_t CPU_GetIDTLimit();

// ---- interrupts and far transfers ----
void CPU_EnterInterrupt(uint32_t vector, uint32_t kind, uint32_t old_eip);
void CPU_RaiseException(uint32_t vector, uint32_t error_code);
void CPU_FarCall(bool op32, uint32_t selector, uint32_t offset, uint32_t old_eip);
void CPU_FarJump(bool op32, uint32_t selector, uint32_t offset, uint32_t old_eip);
void CPU_FarReturn(bool op32, uint32_t release_bytes);
void CPU_InterruptReturn(bool op32, uint32_t old_eip);
// After a return to an outer level: ES, DS, FS, GS that the new level may not use become null.
void CPU_ScrubDataSegments();
// Saves the running task into its TSS and loads the task of the selector; the outgoing task
// resumes at old_eip. Always true: the cases it cannot handle end the program.
bool CPU_TaskSwitch(uint32_t selector, TaskSwitchKind kind, uint32_t old_eip);

// ---- control, debug and test registers ----
bool CPU_InsnMovToCR(uint32_t index, uint32_t value);
bool CPU_InsnMovFromCR(uint32_t index, uint32_t& value);
void CPU_WriteControlRegister(uint32_t index, uint32_t value);
uint32_t CPU_ReadControlRegister(uint32_t index);
uint32_t CPU_InsnSMSW();
bool CPU_InsnLMSW(uint32_t value);
bool CPU_InsnMovToDR(uint32_t index, uint32_t value);
bool CPU_InsnMovFromDR(uint32_t index, uint32_t& value);
bool CPU_InsnMovToTR(uint32_t index, uint32_t value);
bool CPU_InsnMovFromTR(uint32_t index, uint32_t& value);
bool CPU_CheckIOPermission(uint32_t port, uint32_t size);
bool CPU_InsnCPUID();

// ---- HLT ----
void CPU_InsnHLT(uint32_t next_eip);
int32_t CPU_HaltRun();

// ---- run state and core ----
inline bool CPU_Halted() { return cpu_state.run_state == CPU_HALTED; }
inline bool CPU_SingleStepping() { return cpu_state.run_state == CPU_SINGLE_STEP; }
inline CpuCoreKind CPU_CurrentCore() { return cpu_state.core; }
// Makes kind the current core and runs it from the next slice on (a halt is left).
void CPU_SetCore(CpuCoreKind kind);
CoreRunFn CPU_CoreRunFunction(CpuCoreKind kind);
// The next instruction runs alone and is followed by the single-step trap.
void CPU_EnterSingleStep();

// ---- reset and the module ----
// Real-mode state at CS:IP 0000:0000 with FLAGS 0202h; what the first CPU_Create does.
void CPU_Reset();
void CPU_Create(Section* sec);     // init function of section "cpu"; resets on its first call only
void CPU_Teardown(Section* sec);
// Every processor record back to its start value, the next CPU_Create resets the CPU again and
// log-once notices show again, as in a fresh process; only the machine builder calls this.
void CPU_ResetProcessState();
void CPU_ResetAutoNotice();   // its part in cpu.cpp
void CPU_ResetRecords();      // its part in cpu_state.cpp: every record as defined there
void CPU_CycleUpKey(bool pressed);     // hot keys Ctrl-F12 and Ctrl-F11
void CPU_CycleDownKey(bool pressed);
void CPU_PauseAutoAdjust();    // the window lost input focus
void CPU_ResumeAutoAdjust();
void CPU_ResetAutoAdjust();    // the front end restarted its output
