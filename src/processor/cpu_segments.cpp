// Segment-register loads in real, virtual-8086 and protected mode, and the descriptor-table
// instructions. Only a base is cached per segment register: limits and rights are tested when a
// selector is loaded, never on an access.
#include "chipset/memory.h"
#include "machine/host.h"
#include "processor/cpu.h"
#include "processor/cpu_internal.h"
#include "processor/lazyflags.h"

using namespace cpu;

// Reads the low dword at the address and the high dword four bytes above it. The guard puts the
// previous privilege level back when the function returns.
void CPU_ReadDescriptor(DescriptorRecord& desc, uint32_t linear) {
    SupervisorAccess supervisor;
    desc.lo = MEMORY_ReadDword(linear);
    desc.hi = MEMORY_ReadDword(linear + 4);
}

void CPU_WriteDescriptor(const DescriptorRecord& desc, uint32_t linear) {
    SupervisorAccess supervisor;
    MEMORY_WriteDword(linear, desc.lo);
    MEMORY_WriteDword(linear + 4, desc.hi);
}

namespace cpu {

// Bits 3-15 of the selector are already the index times 8, so they serve as the byte offset, and
// bit 2 picks the table: 0x2B gives offset 0x28 in the GDT. The address is filled in even when the
// result is false, so callers must test the result before using it.
bool DescriptorAddress(uint32_t selector, uint32_t& linear) {
    const uint32_t offset = selector & 0xFFF8;
    const bool local = (selector & 4) != 0;
    const uint64_t limit = local ? cpu_state.ldt.limit : cpu_state.gdt.limit;
    linear = (local ? cpu_state.ldt.base : cpu_state.gdt.base) + offset;
    return offset < limit;
}

bool FetchDescriptor(uint32_t selector, Desc& d) {
    uint32_t linear;
    d.r = DescriptorRecord{0, 0};
    if (!DescriptorAddress(selector, linear)) return false;
    CPU_ReadDescriptor(d.r, linear);
    return true;
}

}  // namespace cpu

namespace {

// Drops the RPL bits from the error code but keeps the table bit, so selector 0x2B is reported as
// 0x28.
inline bool Fault(uint32_t vector, uint32_t selector) { return CPU_FlagException(vector, selector & 0xFFFC); }

// Readable data or code that a data-segment register may hold at this privilege.
inline bool DataLoadable(const Desc& d, uint32_t rpl) {
    const uint32_t t = d.Type();
    // A larger number means less privilege, so a segment with DPL 0 is refused at CPL 3 or through
    // a selector with RPL 3.
    const bool privileged_ok = d.Dpl() >= rpl && d.Dpl() >= cpu_state.cpl;
    if ((t >= 16 && t < 24) || t == 26 || t == 27) return privileged_ok;
    // Readable conforming code passes at any privilege; execute-only code (24, 25, 28, 29) and
    // system types are refused.
    return t == 30 || t == 31;
}

}  // namespace

// Returns true when an exception was raised. The register is written only after the last check, so
// a faulting load leaves the old selector and base in place.
bool CPU_SetSegGeneral(SegIndex seg, uint32_t selector) {
    selector &= 0xFFFF;
    if (!cpu_state.pmode || V86()) {
        LoadRealSegment(seg, selector);
        // No descriptor supplies a stack size here, so SS goes back to 16-bit stack masks.
        if (seg == SEG_SS) SetStackSize(false);
        return false;
    }
    Desc d;
    if (seg != SEG_SS) {
        // Selectors 0 to 3 load without a fault and without a table lookup; the RPL bits stay
        // visible in the register.
        if (IsNull(selector)) {
            guest_segs.selector[seg] = selector;
            guest_segs.base[seg] = 0;
            return false;
        }
        // Type and privilege are tested before presence, so an absent segment of an unsuitable
        // type reports EXC_GP, not EXC_NP.
        if (!FetchDescriptor(selector, d) || !DataLoadable(d, selector & 3)) return Fault(EXC_GP, selector);
        if (!d.Present()) return Fault(EXC_NP, selector);
        guest_segs.selector[seg] = selector;
        guest_segs.base[seg] = d.Base();
        return false;
    }
    if (IsNull(selector)) FatalExit("CPU_SetSegGeneral: Stack segment zero");
    if (!FetchDescriptor(selector, d)) FatalExit("CPU_SetSegGeneral: Stack segment beyond limits");
    if ((selector & 3) != cpu_state.cpl || d.Dpl() != cpu_state.cpl) {
        FatalExit("CPU_SetSegGeneral: Stack segment with invalid privileges");
    }
    if (!d.IsWritableData()) return Fault(EXC_GP, selector);
    // An absent stack segment has its own vector, unlike the EXC_NP of the data registers.
    if (!d.Present()) return Fault(EXC_SS, selector);
    LoadStackSegment(selector, d);
    return false;
}

// ESP advances under the size of the stack the value was read from, also when a POP SS loads
// a stack of the other size.
bool CPU_PopSegment(SegIndex seg, bool op32) {
    const uint32_t esp = guest_regs.esp;
    const uint16_t v = MEMORY_ReadWord(guest_segs.base[SEG_SS] + (esp & cpu_state.stack.mask));
    // With a 16-bit stack only SP wraps: ESP 0x0001FFFE plus 2 becomes 0x00010000. A 32-bit pop
    // steps by 4 although just a word is read.
    const uint32_t next = (esp & cpu_state.stack.notmask) | ((esp + (op32 ? 4 : 2)) & cpu_state.stack.mask);
    // ESP is still untouched here, so a faulting load can be restarted with the same stack
    // pointer.
    if (CPU_SetSegGeneral(seg, v)) return true;
    guest_regs.esp = next;
    return false;
}

// Segment bases already cached stay as they are; the new table matters from the next descriptor
// lookup.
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

// The error codes of LLDT and LTR keep the selector's RPL bits.
bool CPU_LoadLDT(uint32_t selector) {
    selector &= 0xFFFF;
    if (IsNull(selector)) {
        cpu_state.ldt.base = 0;
        // With a limit of 0 no offset is below it, so each later selector with the table bit set
        // fails its lookup.
        cpu_state.ldt.limit = 0;
        cpu_state.ldt.selector = 0;
        return false;
    }
    Desc d;
    if (!FetchDescriptor(selector, d) || d.Type() != DESC_LDT) return CPU_FlagException(EXC_GP, selector);
    if (!d.Present()) return CPU_FlagException(EXC_NP, selector);
    cpu_state.ldt.base = d.Base();
    cpu_state.ldt.limit = d.Limit();
    cpu_state.ldt.selector = selector;
    return false;
}

uint32_t CPU_GetLDTSelector() { return cpu_state.ldt.selector; }

bool CPU_LoadTaskRegister(uint32_t selector) {
    selector &= 0xFFFF;
    if (IsNull(selector)) {
        cpu_task_reg.desc = DescriptorRecord{0, 0};
        cpu_task_reg.selector = 0;
        cpu_task_reg.base = 0;
        cpu_task_reg.limit = 0;
        cpu_task_reg.is386 = true;
        cpu_task_reg.valid = false;
        return false;
    }
    Desc d;
    uint32_t linear = 0;
    // A task register selector must name the GDT. The address is kept because the descriptor is
    // written back below.
    if ((selector & 4) || !DescriptorAddress(selector, linear)) return CPU_FlagException(EXC_GP, selector);
    CPU_ReadDescriptor(d.r, linear);
    // Only the available types pass, so loading a task that is already marked busy raises EXC_GP.
    if (d.Type() != DESC_TSS16_AVAIL && d.Type() != DESC_TSS32_AVAIL) return CPU_FlagException(EXC_GP, selector);
    if (!d.Present()) return CPU_FlagException(EXC_NP, selector);
    // Turns type 1 into 3 or 9 into 11, in both the cached copy and the table. Bit 3, which tells
    // a 32-bit TSS, is unaffected.
    d.r.hi |= DESC_TSS_BUSY_BIT;
    cpu_task_reg.desc = d.r;
    cpu_task_reg.selector = selector;
    cpu_task_reg.base = d.Base();
    cpu_task_reg.limit = d.Limit();
    cpu_task_reg.is386 = (d.Type() & 8) != 0;
    cpu_task_reg.valid = true;
    CPU_WriteDescriptor(d.r, linear);
    return false;
}

uint32_t CPU_GetTaskRegister() { return cpu_task_reg.selector; }

namespace {

// The descriptor LAR, LSL, VERR and VERW inspect; false (ZF cleared) for a zero selector or a
// missing entry. A selector of RPL bits only is not null here and reads GDT entry 0.
bool InspectDescriptor(uint32_t selector, Desc& d) {
    // Comes before any change to ZF, both the clearing below and the callers' later SetZF.
    LazyFlags_Materialize();
    if ((selector & 0xFFFF) == 0 || !FetchDescriptor(selector, d)) {
        guest_regs.flags &= ~FLAG_ZF;
        return false;
    }
    return true;
}

inline bool PrivilegeAllows(const Desc& d, uint32_t selector) {
    return d.Dpl() >= cpu_state.cpl && d.Dpl() >= (selector & 3);
}

inline void SetZF(bool on) {
    if (on) guest_regs.flags |= FLAG_ZF;
    else guest_regs.flags &= ~FLAG_ZF;
}

}  // namespace

// The destination changes only on success; otherwise just ZF is cleared. No exception is raised
// here for an unsuitable type or privilege.
void CPU_InsnLAR(uint32_t selector, uint32_t& value) {
    Desc d;
    if (!InspectDescriptor(selector, d)) return;
    const uint32_t t = d.Type();
    bool ok;
    switch (t) {
        // Call and task gates are accepted, interrupt and trap gates are not. Conforming code, 28
        // and up, skips the privilege test.
        case 1: case 2: case 3: case 4: case 5: case 9: case 11: case 12: ok = PrivilegeAllows(d, selector); break;
        default:
            if (t >= 16 && t <= 27) ok = PrivilegeAllows(d, selector);
            else ok = t >= 28;
            break;
    }
    // Keeps the access byte and the flags with the upper limit bits, and drops the base bytes:
    // 0x12CF9A34 gives 0x00CF9A00.
    if (ok) value = d.r.hi & 0x00FFFF00;
    SetZF(ok);
}

void CPU_InsnLSL(uint32_t selector, uint32_t& limit) {
    Desc d;
    if (!InspectDescriptor(selector, d)) return;
    const uint32_t t = d.Type();
    bool ok;
    switch (t) {
        // Gates are left out, since those descriptors hold a target and no limit.
        case 1: case 2: case 3: case 9: case 11: ok = PrivilegeAllows(d, selector); break;
        default:
            if (t >= 16 && t <= 27) ok = PrivilegeAllows(d, selector);
            else ok = t >= 28;
            break;
    }
    // The result is in bytes: a raw limit of 0xF with the granularity bit set gives 0xFFFF.
    if (ok) limit = d.Limit();
    SetZF(ok);
}

void CPU_InsnVERR(uint32_t selector) {
    Desc d;
    if (!InspectDescriptor(selector, d)) return;
    const uint32_t t = d.Type();
    // Accepts the same types as DataLoadable, but the present bit plays no part in the answer.
    if ((t >= 16 && t <= 23) || t == 26 || t == 27) SetZF(PrivilegeAllows(d, selector));
    else SetZF(t == 30 || t == 31);
}

void CPU_InsnVERW(uint32_t selector) {
    Desc d;
    if (!InspectDescriptor(selector, d)) return;
    SetZF(d.IsWritableData() && PrivilegeAllows(d, selector));
}

// Raises the RPL of dest to that of src and never lowers it: dest 0x08 with src 0x1B becomes 0x0B
// and sets ZF. When dest's RPL is already as high, dest is left alone and ZF is cleared.
void CPU_InsnARPL(uint32_t& dest, uint32_t src) {
    LazyFlags_Materialize();
    if ((dest & 3) < (src & 3)) {
        dest = (dest & 0xFFFC) | (src & 3);
        guest_regs.flags |= FLAG_ZF;
    } else {
        guest_regs.flags &= ~FLAG_ZF;
    }
}
