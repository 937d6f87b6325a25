// The CPU module's operations on the state records: FLAGS under a mask, the guest stack,
// control/debug/test registers, the I/O permission test, CPUID and HLT. Segment loads and the
// descriptor-table instructions are in cpu_segments.cpp, interrupts, far transfers and task
// switches in cpu_transfer.cpp.
#include "processor/cpu.h"

#include "chipset/memory.h"
#include "frontend/gfx.h"
#include "frontend/log.h"
#include "machine/host.h"
#include "processor/core_full.h"
#include "processor/core_support.h"
#include "processor/cpu_internal.h"
#include "processor/lazyflags.h"
#include "processor/paging.h"
#include "processor/recompiler/dynrec.h"

using namespace cpu;

// ---- flags ----

int32_t CPU_WriteFlags(uint32_t value, uint32_t mask) {
    // The header's extra FLAGS bits join every mask here, so callers pass only their own set. The
    // mask is 64 bits wide, which makes its complement cover the whole flags field.
    const uint64_t m = mask | flags_extra_mask;
    // Bits outside the mask keep their old value, and bit 1 is forced on because it always reads
    // as 1 on the processor.
    guest_regs.flags = (value & m) | (guest_regs.flags & ~m) | 2;
    // String instructions step by this copy of DF, so a change to DF has to pass through here or
    // the two disagree.
    cpu_state.direction = (guest_regs.flags & FLAG_DF) ? -1 : 1;
    return cpu_state.direction;
}

bool CPU_FlagException(uint32_t number, uint32_t error_code) {
    // The exception is only recorded here. The constant true lets a caller record a fault and
    // report it in one return statement.
    cpu_state.exception.number = number;
    cpu_state.exception.error_code = error_code;
    return true;
}

namespace {
bool InterruptFlagAllowed() {
    // Real mode has no check. V86 mode needs IOPL 3 whatever the CPL, and protected mode needs a
    // CPL no greater than IOPL: with IOPL 1, level 1 passes and level 2 faults.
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
    // Bits missing from the mask are silently kept rather than faulted on. Real mode may change
    // IOPL and IF, protected mode may change IOPL only at CPL 0, and IF only when IOPL is at least
    // CPL.
    uint32_t mask = FMASK_ALL;
    if (cpu_state.pmode) {
        mask = FMASK_NO_IOPL;
        if (cpu_state.cpl == 0) mask |= FLAG_IOPL;
        if (!V86() && Iopl() < cpu_state.cpl) mask &= ~static_cast<uint32_t>(FLAG_IF);
    }
    if (op32) {
        CPU_WriteFlags(CPU_PopDword(), mask);
    } else {
        // The cut to 16 bits drops AC from the mask, since the popped word holds no value for it.
        CPU_WriteFlags(CPU_PopWord(), mask & 0xFFFF);
    }
    // The popped condition flags are now the exact ones. A pending lazy operation left in place
    // would later replace them with its own result.
    LazyFlags_Discard();
    return false;
}

bool CPU_InsnPUSHF(bool op32) {
    if (V86() && Iopl() != 3) return CPU_FlagException(EXC_GP, 0);
    // The condition flags may still exist only as a pending operation, so they are computed before
    // the image is pushed.
    const uint64_t f = LazyFlags_Materialize();
    // The mask clears RF and VM (bits 16 and 17) in the pushed image, as the processor does; the
    // live flags keep them.
    if (op32) CPU_PushDword(static_cast<uint32_t>(f & 0xFCFFFF));
    else CPU_PushWord(static_cast<uint32_t>(f & 0xFFFF));
    return false;
}

// ---- stack ----

void CPU_PushWord(uint32_t value) { core::Push<uint16_t>(static_cast<uint16_t>(value)); }
void CPU_PushDword(uint32_t value) { core::Push<uint32_t>(value); }
uint16_t CPU_PopWord() { return core::Pop<uint16_t>(); }
uint32_t CPU_PopDword() { return core::Pop<uint32_t>(); }

// The frame pointers are read and every page the frame is written to is readied before
// anything changes, so a page fault on any of them finds ESP, EBP and the stack as they were
// (a handler at the same level pushes its own frame right where this one goes). A handler can
// take away a page readied before its own: the pages are readied again until a round passes
// without a fault. The locals below the frame are not touched.
void CPU_InsnENTER(bool op32, uint32_t frame_bytes, uint32_t level) {
    const uint32_t mask = cpu_state.stack.mask, notmask = cpu_state.stack.notmask;
    const uint32_t ss = guest_segs.base[SEG_SS];
    const uint32_t size = op32 ? 4 : 2;
    const uint32_t sp = guest_regs.esp & mask;
    // The processor takes the nesting level modulo 32. This also bounds copies at 30, which fits
    // the array below.
    level &= 31;
    const uint32_t copies = level ? level - 1 : 0;
    uint32_t copied[31];
    uint32_t bp = guest_regs.ebp & mask;
    for (uint32_t i = 0; i < copies; ++i) {
        // The step down comes first because the word at EBP itself is the caller's saved EBP; the
        // outer frame pointers start just below it.
        bp -= size;
        copied[i] = op32 ? MEMORY_ReadDword(ss + (bp & mask)) : MEMORY_ReadWord(ss + (bp & mask));
    }
    // Counts the saved EBP, the copied pointers and, for a nonzero level, the new frame pointer.
    // Level 3 gives 1 + 2 + 1 = 4.
    const uint32_t pushes = 1 + copies + (level ? 1 : 0);
    // Slots count from 1 downwards, and the offset wraps within the stack mask before the segment
    // base is added.
    const auto slot_at = [&](uint32_t slot) { return ss + ((sp - size * slot) & mask); };
    // The count bounds the retries, so a handler that keeps taking pages away cannot hold the loop
    // forever.
    for (unsigned round = 0; round < 4; ++round) {
        bool faulted = false;
        for (uint32_t slot = 1; slot <= pushes; ++slot) {
            const uint32_t at = slot_at(slot);
            faulted |= PAGING_ProbeStore(at);
            // A slot may straddle two pages, and then its last byte needs a probe too. A dword at
            // 0xFFE ends at 0x1001; the XOR is 0x1FFF, which leaves a nonzero page part.
            if (((at + size - 1) ^ at) >> 12) faulted |= PAGING_ProbeStore(at + size - 1);
        }
        if (!faulted) break;
    }
    const auto store = [&](uint32_t slot, uint32_t value) {
        if (op32) MEMORY_WriteDword(slot_at(slot), value);
        else MEMORY_WriteWord(slot_at(slot), value & 0xFFFF);
    };
    // This is the address of slot 1, where the old EBP goes, and it becomes the new EBP. It is
    // computed before ESP changes.
    const uint32_t frame = op32 ? (notmask & guest_regs.esp) | ((sp - 4) & mask) : (guest_regs.esp - 2) & 0xFFFF;
    store(1, guest_regs.ebp);
    for (uint32_t i = 0; i < copies; ++i) store(2 + i, copied[i]);
    // With 32-bit operands, ESP 0x1000, level 3 and 16 local bytes, EBP goes to 0xFFC, the copies
    // to 0xFF8 and 0xFF4, and the value 0xFFC to 0xFF0. ESP ends at 0xFE0.
    if (level) store(2 + copies, frame);
    guest_regs.esp = (guest_regs.esp & notmask) | ((sp - size * pushes - frame_bytes) & mask);
    // The 16-bit form replaces only BP and keeps the upper half of EBP.
    guest_regs.ebp = op32 ? frame : (guest_regs.ebp & 0xFFFF0000) | frame;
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
        // The fixed count is saved before automatic adjustment takes over, so that it can be
        // restored later.
        cycles_saved_fixed = cycles_per_ms;
        cycles_autoadjust = true;
        // Emptying both budgets ends the current slice, so no cycles granted under the fixed
        // setting are still run.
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
        // The translation cache is set up first, because CPU_SetCore makes the recompiler's run
        // function current at once.
        DYNREC_CacheInit(true);
        CPU_SetCore(CORE_DYNAMIC);
    }
    // The armed bits move up to the switched positions, 3 becoming 12. The test on the low two
    // bits then fails, so later entries into protected mode do not switch again.
    auto_mode_bits <<= 2;
}

inline bool PrivilegedRefused() { return cpu_state.pmode && cpu_state.cpl > 0; }
}  // namespace

bool CPU_InsnMovToCR(uint32_t index, uint32_t value) {
    if (PrivilegedRefused()) return CPU_FlagException(EXC_GP, 0);
    // The limit 0x40 lies between the 386 types (up to 0x35) and the 486 (0x45), so writing CR4 is
    // an invalid opcode on a 386.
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
            // A write of the same value has no side effects: paging is not set up again and no
            // automatic switch is tried.
            if (value == cpu_state.cr0) return;
            cpu_state.cr0 = value;
            if (value & 1) {
                cpu_state.pmode = true;
                PAGING_SetEnabled((value & 0x80000000u) != 0);
                if (auto_mode_bits & 3) AutoSwitch();
            } else {
                cpu_state.pmode = false;
                if (value & 0x80000000u) GFX_PrintLog("Paging requested without PE=1");
                // Paging needs protected mode, so it goes off even when bit 31 is set; CR0 still
                // keeps the bit as written.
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
            // On a 386 only bits 0 to 3 and 31 show the stored value, and the rest read as 1. A
            // stored 0x80000001 reads as 0xFFFFFFF1.
            if (cpu_arch_type < 0x40) return cpu_state.cr0 | 0x7FFFFFF0;
            return cpu_state.cr0 & 0xE005003F;
        case 2: return static_cast<uint32_t>(paging_state.cr2);
        case 3: return static_cast<uint32_t>(PAGING_ReadDirectoryBase() & 0xFFFFF000);
        default: return 0;
    }
}

// SMSW has no privilege check and returns the stored CR0 without the per-type masks of
// CPU_ReadControlRegister.
uint32_t CPU_InsnSMSW() { return cpu_state.cr0; }

bool CPU_InsnLMSW(uint32_t value) {
    if (PrivilegedRefused()) return CPU_FlagException(EXC_GP, 0);
    // LMSW replaces the low four bits but ORs the old PE back in, so it can enter protected mode
    // and not leave it. With CR0 0x11 and value 0 the result is still 0x11.
    const uint32_t cr0 = (cpu_state.cr0 & 0xFFFFFFF0) | (value & 0xF) | (cpu_state.cr0 & 1);
    CPU_WriteControlRegister(0, cr0);
    return false;
}

bool CPU_InsnMovToDR(uint32_t index, uint32_t value) {
    if (PrivilegedRefused()) return CPU_FlagException(EXC_GP, 0);
    switch (index) {
        case 0: case 1: case 2: case 3: cpu_state.dr[index] = value; break;
        // DR4 is an alias of DR6. Only the bits in 0xE00F are writable; the OR sets the bits that
        // read as 1.
        case 4: case 6: cpu_state.dr[6] = (value & 0xE00F) | 0xFFFF0FF0; break;
        case 5: case 7:
            if (cpu_arch_type < CPU_ARCH_PENTIUM) value &= 0xFFFF2BFF;
            // Bit 10 always reads as 1. It is set after the mask above, which would clear it.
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
    // V86 mode always goes on to the bitmap, even at IOPL 3; protected mode does so only when CPL
    // is above IOPL.
    if (!cpu_state.pmode || (!V86() && Iopl() >= cpu_state.cpl)) return false;
    if (!cpu_task_reg.valid || !cpu_task_reg.is386) return CPU_FlagException(EXC_GP, 0);
    // The TSS is read as a supervisor access, since the running program may have no right to its
    // page. Both ways out below pass the line that puts 3 back.
    cpu_state.mpl = 0;
    const uint32_t map = MEMORY_ReadWord(cpu_task_reg.base + 0x66);
    bool refused = true;
    if (map <= cpu_task_reg.limit) {
        // A word is read because an access can cross a byte of the map. Port 0x3FF with size 2
        // uses the word at byte 0x7F and wants bits 7 and 8, mask 0x180.
        const uint32_t bits = MEMORY_ReadWord(cpu_task_reg.base + map + (port >> 3));
        const uint32_t want = ((1u << size) - 1) << (port & 7);
        refused = (bits & want) != 0;
    }
    cpu_state.mpl = 3;
    return refused ? CPU_FlagException(EXC_GP, 0) : false;
}

bool CPU_InsnCPUID() {
    // The result has the opposite sense to the fault-reporting functions above: false means CPUID
    // does not exist on this type and no register was changed, true means the registers were
    // filled.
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
    // CS:EIP just after the HLT is the mark for waiting. CPU_HaltRun compares against it to see
    // whether something, such as an interrupt entry, has moved execution elsewhere.
    cpu_state.halt.cs = static_cast<uint32_t>(guest_segs.selector[SEG_CS]);
    cpu_state.halt.eip = next_eip;
    // The run function must be saved before it is replaced, since CPU_HaltRun puts it back on
    // waking.
    cpu_state.halt.old_run = cpu_core_run;
    cpu_core_run = CPU_HaltRun;
    cpu_state.run_state = CPU_HALTED;
}

int32_t CPU_HaltRun() {
    if (guest_regs.eip == cpu_state.halt.eip && guest_segs.selector[SEG_CS] == cpu_state.halt.cs) {
        // Still at the mark, so the slice is given up unused and the run loop can get on to the
        // next events.
        cycles_left_slice = 0;
    } else {
        cpu_core_run = cpu_state.halt.old_run;
        cpu_state.run_state = CPU_RUNNING;
    }
    return 0;
}

CoreRunFn CPU_CoreRunFunction(CpuCoreKind kind) {
    switch (kind) {
        case CORE_NORMAL: return CoreNormal_Run;
        case CORE_SIMPLE: return CoreSimple_Run;
        case CORE_PREFETCH: return CorePrefetch_Run;
        case CORE_FULL: return CoreFull_Run;
        case CORE_DYNAMIC: return CoreDynrec_Run;
        case CORE_NONE: break;
    }
    // CORE_NONE and values outside the enumeration give a null pointer, which must not be called.
    return nullptr;
}

void CPU_SetCore(CpuCoreKind kind) {
    if (kind == CORE_PREFETCH) {
        core::prefetch_queue.valid = false;   // nothing queued from before
        // Only 16 and 32 are valid queue sizes, so any other setting falls back to 16.
        if (prefetch_queue_size != 32) prefetch_queue_size = 16;
    }
    cpu_state.core = kind;
    cpu_state.run_state = CPU_RUNNING;
    cpu_core_run = CPU_CoreRunFunction(kind);
}

void CPU_EnterSingleStep() {
    // cpu_state.core is left as it is, so the chosen core stays on record while the normal core's
    // trap function runs the single instruction.
    cpu_state.run_state = CPU_SINGLE_STEP;
    cpu_core_run = CoreNormal_TrapRun;
}
