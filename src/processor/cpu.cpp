// The CPU module's operations on the state records: FLAGS under a mask, the guest stack, segment
// loads, interrupt entry and return, far transfers, control/debug/test registers, the I/O
// permission test, CPUID and HLT. Real and virtual-8086 mode loads are complete; protected-mode
// descriptor handling is not built yet and ends the program with a clear message.
#include "processor/cpu.h"

#include "chipset/memory.h"
#include "frontend/gfx.h"
#include "frontend/log.h"
#include "machine/host.h"
#include "machine/placeholders.h"
#include "processor/core_support.h"
#include "processor/lazyflags.h"
#include "processor/paging.h"

namespace {

[[noreturn]] void NotYet(const char* what) {
    FatalExit("CPU: %s in protected mode is not supported yet", what);
}

inline bool V86() { return (guest_regs.flags & FLAG_VM) != 0; }
inline uint32_t Iopl() { return static_cast<uint32_t>((guest_regs.flags & FLAG_IOPL) >> 12); }

inline void LoadRealSegment(SegIndex seg, uint32_t selector) {
    guest_segs.selector[seg] = selector & 0xFFFF;
    guest_segs.base[seg] = (selector & 0xFFFF) << 4;
}

inline void SetStack16() {
    cpu_state.stack.big = false;
    cpu_state.stack.mask = 0xFFFF;
    cpu_state.stack.notmask = 0xFFFF0000;
}

}  // namespace

// ---- flags ----

int32_t CPU_WriteFlags(uint32_t value, uint32_t mask) {
    const uint64_t m = mask | flags_extra_mask;
    guest_regs.flags = (value & m) | (guest_regs.flags & ~m) | 2;
    cpu_state.direction = (guest_regs.flags & FLAG_DF) ? -1 : 1;
    return cpu_state.direction;
}

bool CPU_FlagException(uint32_t number, uint32_t error_code) {
    cpu_state.exception.number = number;
    cpu_state.exception.error_code = error_code;
    return true;
}

namespace {
bool InterruptFlagAllowed() {
    if (!cpu_state.pmode) return true;
    if (V86()) return Iopl() == 3;
    return Iopl() >= cpu_state.cpl;
}
}  // namespace

bool CPU_InsnCLI() {
    if (!InterruptFlagAllowed()) return CPU_FlagException(EXC_GP, 0);
    guest_regs.flags &= ~FLAG_IF;
    return false;
}

bool CPU_InsnSTI() {
    if (!InterruptFlagAllowed()) return CPU_FlagException(EXC_GP, 0);
    guest_regs.flags |= FLAG_IF;
    return false;
}

bool CPU_InsnPOPF(bool op32) {
    if (V86() && Iopl() != 3) return CPU_FlagException(EXC_GP, 0);
    uint32_t mask = FMASK_ALL;
    if (cpu_state.pmode) {
        mask = FMASK_NO_IOPL;
        if (cpu_state.cpl == 0) mask |= FLAG_IOPL;
        if (!V86() && Iopl() < cpu_state.cpl) mask &= ~static_cast<uint32_t>(FLAG_IF);
    }
    if (op32) {
        CPU_WriteFlags(CPU_PopDword(), mask);
    } else {
        CPU_WriteFlags(CPU_PopWord(), mask & 0xFFFF);
    }
    LazyFlags_Discard();
    return false;
}

bool CPU_InsnPUSHF(bool op32) {
    if (V86() && Iopl() != 3) return CPU_FlagException(EXC_GP, 0);
    const uint64_t f = LazyFlags_Materialize();
    if (op32) CPU_PushDword(static_cast<uint32_t>(f & 0xFCFFFF));
    else CPU_PushWord(static_cast<uint32_t>(f & 0xFFFF));
    return false;
}

// ---- stack ----

// The write comes before ESP moves, so a page fault during it leaves ESP as it was.
template <typename T>
inline void Push(uint32_t value) {
    const uint32_t p = (guest_regs.esp & cpu_state.stack.notmask) | ((guest_regs.esp - sizeof(T)) & cpu_state.stack.mask);
    core::WriteMem<T>(guest_segs.base[SEG_SS] + (p & cpu_state.stack.mask), static_cast<T>(value));
    guest_regs.esp = p;
}

template <typename T>
inline T Pop() {
    const T v = core::ReadMem<T>(guest_segs.base[SEG_SS] + (guest_regs.esp & cpu_state.stack.mask));
    guest_regs.esp = (guest_regs.esp & cpu_state.stack.notmask) | ((guest_regs.esp + sizeof(T)) & cpu_state.stack.mask);
    return v;
}

void CPU_PushWord(uint32_t value) { Push<uint16_t>(value); }
void CPU_PushDword(uint32_t value) { Push<uint32_t>(value); }
uint16_t CPU_PopWord() { return Pop<uint16_t>(); }
uint32_t CPU_PopDword() { return Pop<uint32_t>(); }

void CPU_InsnENTER(bool op32, uint32_t frame_bytes, uint32_t level) {
    const uint32_t mask = cpu_state.stack.mask, notmask = cpu_state.stack.notmask;
    const uint32_t ss = guest_segs.base[SEG_SS];
    uint32_t sp = guest_regs.esp & mask;
    uint32_t bp = guest_regs.ebp & mask;
    level &= 31;
    if (op32) {
        sp -= 4;
        MEMORY_WriteDword(ss + (sp & mask), guest_regs.ebp);
        guest_regs.esp = (notmask & guest_regs.esp) | (sp & mask);
        const uint32_t frame = guest_regs.esp;
        if (level) {
            for (uint32_t i = 1; i < level; ++i) {
                sp -= 4;
                bp -= 4;
                MEMORY_WriteDword(ss + (sp & mask), MEMORY_ReadDword(ss + (bp & mask)));
            }
            sp -= 4;
            MEMORY_WriteDword(ss + (sp & mask), frame);
        }
        guest_regs.ebp = frame;
    } else {
        sp -= 2;
        MEMORY_WriteWord(ss + (sp & mask), guest_regs.ebp & 0xFFFF);
        const uint32_t frame = (guest_regs.esp - 2) & 0xFFFF;
        if (level) {
            for (uint32_t i = 1; i < level; ++i) {
                sp -= 2;
                bp -= 2;
                MEMORY_WriteWord(ss + (sp & mask), MEMORY_ReadWord(ss + (bp & mask)));
            }
            sp -= 2;
            MEMORY_WriteWord(ss + (sp & mask), frame);
        }
        guest_regs.ebp = (guest_regs.ebp & 0xFFFF0000) | frame;
    }
    sp -= frame_bytes;
    guest_regs.esp = (guest_regs.esp & notmask) | (sp & mask);
}

// ---- segments ----

bool CPU_SetSegGeneral(SegIndex seg, uint32_t selector) {
    if (!cpu_state.pmode || V86()) {
        LoadRealSegment(seg, selector);
        if (seg == SEG_SS) SetStack16();
        return false;
    }
    NotYet("segment register load");
}

bool CPU_PopSegment(SegIndex seg, bool op32) {
    const uint16_t v = MEMORY_ReadWord(guest_segs.base[SEG_SS] + (guest_regs.esp & cpu_state.stack.mask));
    if (CPU_SetSegGeneral(seg, v)) return true;
    guest_regs.esp = (guest_regs.esp & cpu_state.stack.notmask) |
                     ((guest_regs.esp + (op32 ? 4 : 2)) & cpu_state.stack.mask);
    return false;
}

void CPU_InsnARPL(uint32_t& dest, uint32_t src) {
    LazyFlags_Materialize();
    if ((dest & 3) < (src & 3)) {
        dest = (dest & 0xFFFC) | (src & 3);
        guest_regs.flags |= FLAG_ZF;
    } else {
        guest_regs.flags &= ~FLAG_ZF;
    }
}

void CPU_SetGDT(uint64_t limit, uint32_t base) {
    cpu_state.gdt.limit = limit;
    cpu_state.gdt.base = base;
}

void CPU_SetIDT(uint64_t limit, uint32_t base) {
    cpu_state.idt.limit = limit;
    cpu_state.idt.base = base;
}

uint32_t CPU_GetGDTBase() { return cpu_state.gdt.base; }
uint64_t CPU_GetGDTLimit() { return cpu_state.gdt.limit; }
uint32_t CPU_GetIDTBase() { return cpu_state.idt.base; }
uint64_t CPU_GetIDTLimit() { return cpu_state.idt.limit; }

// ---- interrupts and far transfers ----

void CPU_EnterInterrupt(uint32_t vector, uint32_t kind, uint32_t old_eip) {
    (void)kind;
    LazyFlags_Materialize();
    if (cpu_state.pmode) NotYet("interrupt entry");
    CPU_PushWord(static_cast<uint32_t>(guest_regs.flags & 0xFFFF));
    CPU_PushWord(static_cast<uint32_t>(guest_segs.selector[SEG_CS]));
    CPU_PushWord(old_eip & 0xFFFF);
    guest_regs.flags &= ~(FLAG_IF | FLAG_TF);
    const uint32_t entry = cpu_state.idt.base + (vector & 0xFF) * 4;
    guest_regs.eip = MEMORY_ReadWord(entry);
    LoadRealSegment(SEG_CS, MEMORY_ReadWord(entry + 2));
    cpu_state.code_big = false;
}

void CPU_RaiseException(uint32_t vector, uint32_t error_code) {
    cpu_state.exception.error_code = error_code;
    CPU_EnterInterrupt(vector, vector < 8 ? INTR_EXCEPTION : INTR_EXCEPTION | INTR_ERRORCODE, guest_regs.eip);
}

void CPU_FarCall(bool op32, uint32_t selector, uint32_t offset, uint32_t old_eip) {
    if (cpu_state.pmode && !V86()) NotYet("far call");
    if (op32) {
        CPU_PushDword(static_cast<uint32_t>(guest_segs.selector[SEG_CS]));
        CPU_PushDword(old_eip);
        guest_regs.eip = offset;
    } else {
        CPU_PushWord(static_cast<uint32_t>(guest_segs.selector[SEG_CS]));
        CPU_PushWord(old_eip);
        guest_regs.eip = offset & 0xFFFF;
    }
    LoadRealSegment(SEG_CS, selector);
    cpu_state.code_big = false;
}

void CPU_FarJump(bool op32, uint32_t selector, uint32_t offset, uint32_t old_eip) {
    (void)old_eip;
    if (cpu_state.pmode && !V86()) NotYet("far jump");
    guest_regs.eip = op32 ? offset : (offset & 0xFFFF);
    LoadRealSegment(SEG_CS, selector);
    cpu_state.code_big = false;
}

void CPU_FarReturn(bool op32, uint32_t release_bytes) {
    if (cpu_state.pmode && !V86()) NotYet("far return");
    uint32_t selector;
    if (op32) {
        guest_regs.eip = CPU_PopDword();
        selector = CPU_PopDword() & 0xFFFF;
    } else {
        guest_regs.eip = CPU_PopWord();
        selector = CPU_PopWord();
    }
    guest_regs.esp += release_bytes;
    LoadRealSegment(SEG_CS, selector);
    cpu_state.code_big = false;
}

void CPU_InterruptReturn(bool op32, uint32_t old_eip) {
    (void)old_eip;
    if (cpu_state.pmode && !V86()) NotYet("IRET");
    if (V86() && Iopl() != 3) {
        CPU_RaiseException(EXC_GP, 0);
        return;
    }
    const uint32_t mask = V86() ? FMASK_NO_IOPL : (op32 ? FMASK_ALL : FMASK_NORMAL);
    if (op32) {
        guest_regs.eip = CPU_PopDword();
        LoadRealSegment(SEG_CS, CPU_PopDword());
        CPU_WriteFlags(CPU_PopDword(), mask);
    } else {
        guest_regs.eip = CPU_PopWord();
        LoadRealSegment(SEG_CS, CPU_PopWord());
        CPU_WriteFlags(CPU_PopWord(), V86() ? mask : mask & 0xFFFF);
    }
    cpu_state.code_big = false;
    LazyFlags_Discard();
}

// ---- control, debug and test registers ----

namespace {

// The first entry into protected mode with cycles or core "auto": maximum speed and the
// recompiler, once, until DOS undoes it at a program's end in real mode.
bool cycles_auto_notice_shown = false;   // the notice is logged once per process

}  // namespace

void CPU_ResetAutoNotice() { cycles_auto_notice_shown = false; }

namespace {

void AutoSwitch() {
    if (auto_mode_bits & 2) {
        cycles_saved_fixed = cycles_per_ms;
        cycles_autoadjust = true;
        cycles_banked = cycles_left_slice = 0;
        GFX_RefreshTitle(cycle_percent, -1, false);
        if (!cycles_auto_notice_shown) {
            cycles_auto_notice_shown = true;
            GFX_PrintLog("Velmor switched to max cycles, because of the setting: cycles=auto. If the game runs too "
                         "fast try a fixed cycles amount in Velmor's options.");
        }
    } else {
        GFX_RefreshTitle(-1, -1, false);
    }
    if (auto_mode_bits & 1) {
        DYNREC_CacheInit(true);
        cpu_core_run = CoreDynrec_Run;
    }
    auto_mode_bits <<= 2;
}

inline bool PrivilegedRefused() { return cpu_state.pmode && cpu_state.cpl > 0; }
}  // namespace

bool CPU_InsnMovToCR(uint32_t index, uint32_t value) {
    if (PrivilegedRefused()) return CPU_FlagException(EXC_GP, 0);
    if (index == 1 || index > 4 || (index == 4 && cpu_arch_type < 0x40)) return CPU_FlagException(EXC_UD, 0);
    CPU_WriteControlRegister(index, value);
    return false;
}

bool CPU_InsnMovFromCR(uint32_t index, uint32_t& value) {
    if (PrivilegedRefused()) return CPU_FlagException(EXC_GP, 0);
    if (index == 1 || index > 4) return CPU_FlagException(EXC_UD, 0);
    value = CPU_ReadControlRegister(index);
    return false;
}

void CPU_WriteControlRegister(uint32_t index, uint32_t value) {
    switch (index) {
        case 0:
            if (value == cpu_state.cr0) return;
            cpu_state.cr0 = value;
            if (value & 1) {
                cpu_state.pmode = true;
                PAGING_SetEnabled((value & 0x80000000u) != 0);
                if (auto_mode_bits & 3) AutoSwitch();
            } else {
                cpu_state.pmode = false;
                if (value & 0x80000000u) GFX_PrintLog("Paging requested without PE=1");
                PAGING_SetEnabled(false);
            }
            break;
        case 2: paging_state.cr2 = value; break;
        case 3: PAGING_SetDirectoryBase(value); break;
        default: break;   // CR4 is accepted and not stored
    }
}

uint32_t CPU_ReadControlRegister(uint32_t index) {
    switch (index) {
        case 0:
            if (cpu_arch_type >= CPU_ARCH_PENTIUM) return cpu_state.cr0;
            if (cpu_arch_type < 0x40) return cpu_state.cr0 | 0x7FFFFFF0;
            return cpu_state.cr0 & 0xE005003F;
        case 2: return static_cast<uint32_t>(paging_state.cr2);
        case 3: return static_cast<uint32_t>(PAGING_ReadDirectoryBase() & 0xFFFFF000);
        default: return 0;
    }
}

uint32_t CPU_InsnSMSW() { return cpu_state.cr0; }

bool CPU_InsnLMSW(uint32_t value) {
    if (PrivilegedRefused()) return CPU_FlagException(EXC_GP, 0);
    const uint32_t cr0 = (cpu_state.cr0 & 0xFFFFFFF0) | (value & 0xF) | (cpu_state.cr0 & 1);
    CPU_WriteControlRegister(0, cr0);
    return false;
}

bool CPU_InsnMovToDR(uint32_t index, uint32_t value) {
    if (PrivilegedRefused()) return CPU_FlagException(EXC_GP, 0);
    switch (index) {
        case 0: case 1: case 2: case 3: cpu_state.dr[index] = value; break;
        case 4: case 6: cpu_state.dr[6] = (value & 0xE00F) | 0xFFFF0FF0; break;
        case 5: case 7:
            if (cpu_arch_type < CPU_ARCH_PENTIUM) value &= 0xFFFF2BFF;
            cpu_state.dr[7] = value | 0x400;
            break;
        default: break;
    }
    return false;
}

bool CPU_InsnMovFromDR(uint32_t index, uint32_t& value) {
    if (PrivilegedRefused()) return CPU_FlagException(EXC_GP, 0);
    switch (index) {
        case 0: case 1: case 2: case 3: case 6: case 7: value = cpu_state.dr[index]; break;
        case 4: value = cpu_state.dr[6]; break;
        case 5: value = cpu_state.dr[7]; break;
        default: value = 0; break;
    }
    return false;
}

bool CPU_InsnMovToTR(uint32_t index, uint32_t value) {
    if (PrivilegedRefused()) return CPU_FlagException(EXC_GP, 0);
    if (index != 6 && index != 7) return CPU_FlagException(EXC_UD, 0);
    cpu_state.tr[index] = value;
    return false;
}

bool CPU_InsnMovFromTR(uint32_t index, uint32_t& value) {
    if (PrivilegedRefused()) return CPU_FlagException(EXC_GP, 0);
    if (index != 6 && index != 7) return CPU_FlagException(EXC_UD, 0);
    value = cpu_state.tr[index];
    return false;
}

bool CPU_CheckIOPermission(uint32_t port, uint32_t size) {
    if (!cpu_state.pmode || (!V86() && Iopl() >= cpu_state.cpl)) return false;
    if (!cpu_task_reg.valid || !cpu_task_reg.is386) return CPU_FlagException(EXC_GP, 0);
    cpu_state.mpl = 0;
    const uint32_t map = MEMORY_ReadWord(cpu_task_reg.base + 0x66);
    bool refused = true;
    if (map <= cpu_task_reg.limit) {
        const uint32_t bits = MEMORY_ReadWord(cpu_task_reg.base + map + (port >> 3));
        const uint32_t want = ((1u << size) - 1) << (port & 7);
        refused = (bits & want) != 0;
    }
    cpu_state.mpl = 3;
    return refused ? CPU_FlagException(EXC_GP, 0) : false;
}

bool CPU_InsnCPUID() {
    if (cpu_arch_type < CPU_ARCH_486) return false;
    switch (guest_regs.eax) {
        case 0:
            guest_regs.eax = 1;
            guest_regs.ebx = 0x756E6547;
            guest_regs.edx = 0x49656E69;
            guest_regs.ecx = 0x6C65746E;
            break;
        case 1:
            if (cpu_arch_type == CPU_ARCH_PENTIUM) {
                guest_regs.eax = 0x513;
                guest_regs.edx = 0x11;
            } else {
                guest_regs.eax = 0x402;
                guest_regs.edx = 1;
            }
            guest_regs.ebx = guest_regs.ecx = 0;
            break;
        default:
            guest_regs.eax = guest_regs.ebx = guest_regs.ecx = guest_regs.edx = 0;
            break;
    }
    return true;
}

// ---- HLT ----

void CPU_InsnHLT(uint32_t next_eip) {
    guest_regs.eip = next_eip;
    cycles_left_slice = 0;
    cpu_state.halt.cs = static_cast<uint32_t>(guest_segs.selector[SEG_CS]);
    cpu_state.halt.eip = next_eip;
    cpu_state.halt.old_run = cpu_core_run;
    cpu_core_run = CPU_HaltRun;
}

int32_t CPU_HaltRun() {
    if (guest_regs.eip == cpu_state.halt.eip && guest_segs.selector[SEG_CS] == cpu_state.halt.cs) {
        cycles_left_slice = 0;
    } else {
        cpu_core_run = cpu_state.halt.old_run;
    }
    return 0;
}
