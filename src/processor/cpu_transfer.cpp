// Transfers between code segments: interrupt and exception entry through the IDT's interrupt,
// trap and task gates, IRET (to the same level, an outer level, virtual-8086 mode or a back-
// linked task), far CALL, JMP and RET through code segments, call gates and TSS descriptors,
// and the hardware task switch between 32-bit TSSs.
//
// The checks are the ones listed for each transfer; segment limits, the present bits of most
// target code segments and the RPL of direct far transfers are not tested. Faults found here are
// raised at once, with EIP still at the start of the instruction.
#include "chipset/memory.h"
#include "machine/host.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "processor/cpu_internal.h"
#include "processor/lazyflags.h"
#include "processor/paging.h"

using namespace cpu;

namespace {

// How far the delivery is when a fault is found during it. As on the processor, a second fault
// while an exception is delivered becomes a double fault when both are contributory (#DE, #TS,
// #NP, #SS, #GP) or the first is a page fault and the second a page fault or contributory; any
// other second fault is delivered in its own right (a page fault during a #GP's delivery runs
// its handler and the delivery goes on). A fault while a double fault is delivered ends the
// program. Without the bound an IDT that lacks the #GP gate would fault for ever.
enum class Delivery { Interrupt, Exception, DoubleFault };

// The split lies at vector 8: #DE (0) is delivered without an error code, while #DF (8) and #GP
// (13) carry INTR_ERRORCODE, which makes Enter push cpu_state.exception.error_code on top of the
// frame.
inline uint32_t ExceptionKind(uint32_t vector) {
    return vector < 8 ? INTR_EXCEPTION : INTR_EXCEPTION | INTR_ERRORCODE;
}

enum class FaultClass { Benign, Contributory, PageFault };
inline FaultClass ClassOf(uint32_t vector) {
    switch (vector) {
        case EXC_DE: case EXC_TS: case EXC_NP: case EXC_SS: case EXC_GP: return FaultClass::Contributory;
        case EXC_PF: return FaultClass::PageFault;
        default: return FaultClass::Benign;
    }
}
// The order of the two faults matters: a #GP found while a #PF is delivered gives true, but a #PF
// found while a #GP is delivered gives false. A benign first fault gives false whatever follows.
inline bool IsDoubleFault(uint32_t first, uint32_t second) {
    const FaultClass a = ClassOf(first), b = ClassOf(second);
    if (a == FaultClass::Contributory) return b == FaultClass::Contributory;
    if (a == FaultClass::PageFault) return b != FaultClass::Benign;
    return false;
}

// The protected-mode delivery in progress at this run level. A fault on its own accesses (the
// IDT, the descriptors, the TSS, the new stack) is a fault while delivering too; guest code that
// a page fault's nested run executes meanwhile is not part of it.
struct ActiveDelivery {
    bool active = false;
    Delivery level = Delivery::Interrupt;
    uint32_t vector = 0;
    // Compared with machine_run_depth in CPU_RaiseException, so that a fault of guest code in a
    // nested run is delivered afresh instead of counting against the delivery that is waiting
    // outside.
    uint32_t run_depth = 0;
};
ActiveDelivery active_delivery;

// Records a delivery for the length of a block and puts the previous record back on the way out.
// Enter can nest through DeliveryFault, so the outer record must come back once the inner delivery
// is done. Copying is ruled out because a second destructor would restore an outdated record.
class DeliveryScope {
public:
    // saved_ is initialised before the body runs, so it holds the outer delivery and not the one
    // set here.
    DeliveryScope(Delivery level, uint32_t vector) : saved_(active_delivery) {
        active_delivery = {true, level, vector, machine_run_depth};
    }
    ~DeliveryScope() { active_delivery = saved_; }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;
private:
    ActiveDelivery saved_;
};

// Declared ahead because Enter and DeliveryFault call each other.
void Enter(uint32_t vector, uint32_t kind, uint32_t old_eip, Delivery level);

// A fault found while delivering the given vector at the given level.
void DeliveryFault(Delivery level, uint32_t delivering, uint32_t vector, uint32_t error_code) {
    // The order of the tests sets the bound: a fault during a double fault ends the program, and
    // one during an exception may become a double fault. A fault during a plain interrupt skips
    // both tests and is delivered as a first exception, so an INT 21h through a bad gate yields an
    // ordinary #GP.
    if (level == Delivery::DoubleFault) {
        FatalExit("CPU: triple fault: exception %u (error code %X) while delivering a double fault at %04X:%08X",
                  vector, error_code, static_cast<unsigned>(guest_segs.selector[SEG_CS]), guest_regs.eip);
    }
    if (level == Delivery::Exception && IsDoubleFault(delivering, vector)) {
        // A double fault has an error code of zero, and it has to be stored before the call
        // because Enter pushes whatever this field holds.
        cpu_state.exception.error_code = 0;
        Enter(EXC_DF, ExceptionKind(EXC_DF), guest_regs.eip, Delivery::DoubleFault);
        return;
    }
    cpu_state.exception.error_code = error_code;
    Enter(vector, ExceptionKind(vector), guest_regs.eip, Delivery::Exception);
}

inline void PushSized(bool big, uint32_t value) {
    if (big) CPU_PushDword(value);
    else CPU_PushWord(value & 0xFFFF);
}
inline uint32_t PopSized(bool big) { return big ? CPU_PopDword() : CPU_PopWord(); }

// The value size slots above the stack pointer, without popping.
inline uint32_t PeekSized(bool big, unsigned slot) {
    // The stack mask is applied to the offset before the segment base is added, so slots wrap
    // inside a 16-bit stack: with mask FFFFh, SP = FFFEh and 16-bit slots, slot 1 lies at offset
    // 0. ESP stays as it is, which lets a caller give up on a fault with the frame still in place.
    const uint32_t a = guest_segs.base[SEG_SS] + ((guest_regs.esp + slot * (big ? 4 : 2)) & cpu_state.stack.mask);
    return big ? MEMORY_ReadDword(a) : MEMORY_ReadWord(a);
}
inline void DropSlots(bool big, unsigned slots) {
    SetStackPointer(guest_regs.esp + slots * (big ? 4 : 2));
}

// SS:ESP for an inner level from the current TSS, in its 32-bit or 16-bit layout.
void InnerStack(uint32_t level, uint32_t& ss, uint32_t& esp) {
    // Each level has a pointer and a selector in the TSS. In the 32-bit layout level 0 has ESP at
    // offset 4 and SS at 8, level 1 at 12 and 16. In the 16-bit layout level 0 has SP at 2 and SS
    // at 4, level 1 at 6 and 8.
    SupervisorAccess supervisor;
    const uint32_t base = cpu_task_reg.base;
    if (cpu_task_reg.is386) {
        esp = MEMORY_ReadDword(base + 4 + 8 * level);
        ss = MEMORY_ReadWord(base + 8 + 8 * level);
    } else {
        esp = MEMORY_ReadWord(base + 2 + 4 * level);
        ss = MEMORY_ReadWord(base + 4 + 4 * level);
    }
}

// CS as real and virtual-8086 mode load it: a 16-bit segment at selector * 16.
inline void LoadRealCode(uint32_t selector) {
    LoadRealSegment(SEG_CS, selector);
    cpu_state.code_big = false;
}

// CS goes first so that EIP ends up on top, the order in which CPU_FarReturn takes them off again.
// A 16-bit push keeps only the low half of EIP.
inline void PushReturnAddress(bool op32, uint32_t old_eip) {
    PushSized(op32, static_cast<uint32_t>(guest_segs.selector[SEG_CS]));
    PushSized(op32, old_eip);
}

// The descriptor of a stack to switch to; one that is not writable data ends the program with
// the refusal given.
void FetchStack(uint32_t selector, Desc& desc, const char* refusal) {
    FetchDescriptor(selector, desc);
    if (!desc.IsWritableData()) FatalExit("%s", refusal);
}

inline void SwitchStack(uint32_t selector, const Desc& desc, uint32_t esp) {
    LoadStackSegment(selector, desc);
    SetStackPointer(esp);
}

// An entry of the real-mode table has four bytes, the offset word before the segment word: vector
// 21h is read from base + 84h and base + 86h. FLAGS are pushed before IF and TF are cleared, so
// the handler's IRET brings both back.
void EnterReal(uint32_t vector, uint32_t old_eip) {
    CPU_PushWord(static_cast<uint32_t>(guest_regs.flags & 0xFFFF));
    CPU_PushWord(static_cast<uint32_t>(guest_segs.selector[SEG_CS]));
    CPU_PushWord(old_eip & 0xFFFF);
    guest_regs.flags &= ~(FLAG_IF | FLAG_TF);
    const uint32_t entry = cpu_state.idt.base + vector * 4;
    guest_regs.eip = MEMORY_ReadWord(entry);
    LoadRealCode(MEMORY_ReadWord(entry + 2));
}

// Delivers one vector. Real mode goes to EnterReal; otherwise the gate is read and checked, a task
// gate hands over to CPU_TaskSwitch, and the other gates build a frame on the current stack or on
// the inner one from the TSS. level says what a fault on the way counts as.
void Enter(uint32_t vector, uint32_t kind, uint32_t old_eip, Delivery level) {
    // guest_regs.flags is pushed and edited below, so pending lazy results have to be folded into
    // it first.
    LazyFlags_Materialize();
    vector &= 0xFF;
    if (!cpu_state.pmode) {
        EnterReal(vector, old_eip);
        return;
    }
    // In virtual-8086 mode a software interrupt needs IOPL 3, or else it becomes #GP(0) for the
    // monitor to handle. INTR_V86_PASS lets the caller skip this test.
    if ((kind & INTR_SOFTWARE) && !(kind & INTR_V86_PASS) && V86() && Iopl() != 3) {
        DeliveryFault(level, vector, EXC_GP, 0);
        return;
    }
    // From here to the return, a CPU_RaiseException at this run depth goes to DeliveryFault. The
    // object has to outlive the gate read, the stack switch and the pushes, each of which touches
    // guest memory.
    DeliveryScope scope(level, vector);
    const uint32_t gate_offset = vector * 8;
    // The error code is the gate's offset with bit 1 set, which marks an index into the IDT:
    // vector 21h gives 108h + 2 = 10Ah.
    if (gate_offset >= cpu_state.idt.limit) {
        DeliveryFault(level, vector, EXC_GP, gate_offset + 2);
        return;
    }
    Desc gate;
    CPU_ReadDescriptor(gate.r, cpu_state.idt.base + gate_offset);
    // The gate's DPL limits software interrupts alone. Hardware interrupts and exceptions pass
    // whatever the DPL, so a DPL 0 gate serves a fault raised at CPL 3 but refuses an INT from
    // there.
    if ((kind & INTR_SOFTWARE) && gate.Dpl() < cpu_state.cpl) {
        DeliveryFault(level, vector, EXC_GP, gate_offset + 2);
        return;
    }
    switch (gate.Type()) {
        case DESC_INT_GATE16: case DESC_TRAP_GATE16: case DESC_INT_GATE32: case DESC_TRAP_GATE32:
            break;
        case DESC_TASK_GATE:
            // The switch comes first, so the error code lands on the incoming task's stack, and
            // is386 then describes the incoming task and gives the width of the push.
            CPU_TaskSwitch(gate.GateSelector(), TSWITCH_CALL, old_eip);
            if (kind & INTR_ERRORCODE) PushSized(cpu_task_reg.is386, cpu_state.exception.error_code);
            return;
        default:
            FatalExit("Illegal descriptor type %X for int %X", gate.Type(), vector);
    }
    Desc target;
    FetchDescriptor(gate.GateSelector(), target);
    if (!target.IsCode()) FatalExit("INT:Gate Selector points to illegal descriptor with type %x", target.Type());

    // Bit 3 of the type tells 32-bit gates from 16-bit ones. It sets the width of each frame slot,
    // whatever the size of the interrupted code.
    const bool gate32 = (gate.Type() & 8) != 0;
    const uint32_t dpl = target.Dpl();
    const uint32_t old_flags = static_cast<uint32_t>(guest_regs.flags);
    const uint32_t old_cs = static_cast<uint32_t>(guest_segs.selector[SEG_CS]);
    // A lower number is the more privileged level, so CPL 3 entering a DPL 0 segment takes this
    // branch and changes stacks. Conforming code stays at the caller's level and on the caller's
    // stack.
    if (!target.IsConformingCode() && dpl < cpu_state.cpl) {
        uint32_t new_ss, new_esp;
        InnerStack(dpl, new_ss, new_esp);
        Desc ss_desc;
        FetchStack(new_ss, ss_desc, "INT:Inner level:Stack segment not writable.");
        // The old SS and ESP must be taken before SwitchStack replaces them, as they go into the
        // new frame.
        const uint32_t old_ss = static_cast<uint32_t>(guest_segs.selector[SEG_SS]);
        const uint32_t old_esp = guest_regs.esp;
        SwitchStack(new_ss, ss_desc, new_esp);
        // CPL changes before the pushes, so the frame is written at the inner level's rights.
        // LoadCodeSegment further down also takes its RPL from this value.
        cpu_state.cpl = dpl;
        if (gate32) {
            if (V86()) {
                // Pushing GS first leaves ES lowest, so ReturnToV86 can pop ES, DS, FS and GS in
                // turn. The registers are then cleared, because a virtual-8086 selector is a
                // paragraph number and means nothing as a descriptor index. FLAG_VM is still set
                // at this point; it is cleared only at the end.
                for (SegIndex seg : {SEG_GS, SEG_FS, SEG_DS, SEG_ES}) {
                    CPU_PushDword(static_cast<uint32_t>(guest_segs.selector[seg]));
                    guest_segs.selector[seg] = 0;
                    guest_segs.base[seg] = 0;
                }
            }
            CPU_PushDword(old_ss);
            CPU_PushDword(old_esp);
        } else {
            if (V86()) FatalExit("V86 to 16-bit gate");
            CPU_PushWord(old_ss);
            CPU_PushWord(old_esp & 0xFFFF);
        }
    } else if (!target.IsConformingCode() && dpl > cpu_state.cpl) {
        FatalExit("Non-conforming intra privilege INT with DPL!=CPL");
    } else if (V86() && dpl < cpu_state.cpl) {
        FatalExit("V86 interrupt doesn't change to pl0");
    }
    PushSized(gate32, old_flags);
    PushSized(gate32, old_cs);
    PushSized(gate32, old_eip);
    // The error code is the last push and lies above EIP, so a handler has to take it off before
    // its IRET.
    if (kind & INTR_ERRORCODE) PushSized(gate32, cpu_state.exception.error_code);

    guest_regs.eip = gate.GateOffset();
    // The gate selector's own RPL is replaced by the level the handler runs at: selector 000Bh
    // entered at CPL 0 is loaded as 0008h.
    LoadCodeSegment((gate.GateSelector() & 0xFFFC) | cpu_state.cpl, target);
    // An interrupt gate masks further interrupts, a trap gate leaves IF alone. NT is cleared for
    // both, or the handler's IRET would follow the TSS back link instead of popping this frame;
    // the pushed image keeps the old bits.
    if (gate.Type() == DESC_INT_GATE16 || gate.Type() == DESC_INT_GATE32) guest_regs.flags &= ~FLAG_IF;
    guest_regs.flags &= ~(FLAG_TF | FLAG_NT | FLAG_VM);
}

}  // namespace

void CPU_EnterInterrupt(uint32_t vector, uint32_t kind, uint32_t old_eip) {
    Enter(vector, kind, old_eip, (kind & INTR_EXCEPTION) ? Delivery::Exception : Delivery::Interrupt);
}

// A fault at the run depth of a delivery in progress belongs to that delivery and may turn into a
// double fault. In the other case it starts a delivery of its own, with the current EIP as the
// return address, so the faulting instruction runs again after the handler.
void CPU_RaiseException(uint32_t vector, uint32_t error_code) {
    if (active_delivery.active && active_delivery.run_depth == machine_run_depth) {
        DeliveryFault(active_delivery.level, active_delivery.vector, vector, error_code);
        return;
    }
    cpu_state.exception.error_code = error_code;
    Enter(vector, ExceptionKind(vector), guest_regs.eip, Delivery::Exception);
}

// ---- IRET ----

namespace {

// The EFLAGS bits an IRET may change at the current privilege. Level 0 may change all of them;
// elsewhere IOPL is kept, and IF can change only where IOPL is at least CPL. At CPL 3, IOPL 3
// allows IF and IOPL 0 does not.
inline uint32_t ProtectedFlagsMask() {
    if (cpu_state.cpl == 0) return FMASK_ALL;
    return Iopl() >= cpu_state.cpl ? FMASK_NO_IOPL : FMASK_NO_IOPL_IF;
}

// The caller has only peeked at EIP, CS and EFLAGS, so those three slots are dropped before the
// other six are popped, nine dwords or 36 bytes in all. The pops must finish before SS, CPL or the
// flags change, since they read the level 0 stack.
void ReturnToV86(uint32_t eip, uint32_t cs, uint32_t flags) {
    if (cpu_state.cpl != 0) FatalExit("IRET from pmode to v86 with CPL!=0");
    DropSlots(true, 3);
    const uint32_t esp = CPU_PopDword();
    const uint32_t ss = CPU_PopDword();
    const uint32_t es = CPU_PopDword();
    const uint32_t ds = CPU_PopDword();
    const uint32_t fs = CPU_PopDword();
    const uint32_t gs = CPU_PopDword();
    // Flags and CPL are set before the segment registers, so the loads below run with VM on and
    // CPL 3.
    CPU_WriteFlags(flags, FMASK_WITH_VM);
    LazyFlags_Discard();
    cpu_state.cpl = 3;
    CPU_SetSegGeneral(SEG_SS, ss);
    CPU_SetSegGeneral(SEG_ES, es);
    CPU_SetSegGeneral(SEG_DS, ds);
    CPU_SetSegGeneral(SEG_FS, fs);
    CPU_SetSegGeneral(SEG_GS, gs);
    guest_regs.eip = eip & 0xFFFF;
    LoadRealSegment(SEG_CS, cs);
    // ESP is replaced only now that nothing more is read through the old stack.
    guest_regs.esp = esp;
    cpu_state.code_big = false;
}

}  // namespace

void CPU_InterruptReturn(bool op32, uint32_t old_eip) {
    if (!cpu_state.pmode || V86()) {
        // With IOPL below 3 the monitor has to emulate IRET, so the fault is raised before
        // anything is popped.
        if (V86() && Iopl() != 3) {
            CPU_RaiseException(EXC_GP, 0);
            return;
        }
        const uint32_t mask = V86() ? FMASK_NO_IOPL : (op32 ? FMASK_ALL : FMASK_NORMAL);
        guest_regs.eip = PopSized(op32);
        LoadRealSegment(SEG_CS, PopSized(op32));
        const uint32_t flags = PopSized(op32);
        CPU_WriteFlags(flags, op32 || V86() ? mask : mask & 0xFFFF);
        cpu_state.code_big = false;
        LazyFlags_Discard();
        return;
    }
    // NT means this task was entered by a nested switch, so the return goes to the task named in
    // the first word of the current TSS and the stack is not read. The inner block ends the
    // supervisor access before the switch starts.
    if (guest_regs.flags & FLAG_NT) {
        uint32_t back_link;
        {
            SupervisorAccess supervisor;
            back_link = MEMORY_ReadWord(cpu_task_reg.base);
        }
        CPU_TaskSwitch(back_link, TSWITCH_IRET, old_eip);
        return;
    }
    // The frame is peeked at and not popped, so a page fault on it leaves ESP unchanged and the
    // IRET can be restarted.
    const uint32_t new_eip = PeekSized(op32, 0);
    const uint32_t new_cs = PeekSized(op32, 1) & 0xFFFF;
    const uint32_t new_flags = PeekSized(op32, 2);
    // VM lies in the upper half of EFLAGS, so a 16-bit frame has no such bit to ask for
    // virtual-8086 mode.
    if (op32 && (new_flags & FLAG_VM)) {
        ReturnToV86(new_eip, new_cs, new_flags);
        return;
    }
    Desc code;
    FetchDescriptor(new_cs, code);
    if (!code.IsCode()) FatalExit("IRET:Illegal descriptor type %X", code.Type());
    const uint32_t rpl = new_cs & 3;
    // Computed before CPL changes: the right to alter IF and IOPL is that of the level executing
    // the IRET, not of the level returned to.
    const uint32_t mask = op32 ? ProtectedFlagsMask() : ProtectedFlagsMask() & 0xFFFF;
    if (rpl == cpu_state.cpl) {
        DropSlots(op32, 3);
        LoadCodeSegment(new_cs, code);
        guest_regs.eip = new_eip;
        CPU_WriteFlags(new_flags, mask);
        LazyFlags_Discard();
        return;
    }
    // A return to another level has two more slots, ESP and SS. The slots are not dropped here,
    // because SwitchStack replaces the whole stack pointer.
    const uint32_t new_esp = PeekSized(op32, 3);
    const uint32_t new_ss = PeekSized(op32, 4) & 0xFFFF;
    Desc stack;
    FetchStack(new_ss, stack, "IRET:Outer level:Stack segment not writable");
    LoadCodeSegment(new_cs, code);
    CPU_WriteFlags(new_flags, mask);
    LazyFlags_Discard();
    cpu_state.cpl = rpl;
    guest_regs.eip = new_eip;
    SwitchStack(new_ss, stack, new_esp);
    // Has to follow the change of CPL, which it compares with each segment's DPL.
    CPU_ScrubDataSegments();
}

// ---- far CALL, JMP and RET ----

namespace {

// The entry point comes from the gate, and the offset written in the CALL instruction is not used.
// A call to an inner level moves to the stack from the TSS and takes the parameters along; at the
// same level they stay where the caller pushed them.
void CallGate(bool op32, const Desc& gate, uint32_t old_eip) {
    Desc target;
    FetchDescriptor(gate.GateSelector(), target);
    if (!target.IsCode()) FatalExit("CALL:GATE:CS no executable segment");
    const bool gate32 = gate.Type() == DESC_CALL_GATE32;
    const uint32_t new_eip = op32 ? gate.GateOffset() : gate.GateOffset() & 0xFFFF;
    const uint32_t dpl = target.Dpl();
    const uint32_t old_cs = static_cast<uint32_t>(guest_segs.selector[SEG_CS]);
    if (!target.IsConformingCode() && dpl < cpu_state.cpl) {
        uint32_t new_ss, new_esp;
        InnerStack(dpl, new_ss, new_esp);
        Desc ss_desc;
        FetchStack(new_ss, ss_desc, "Call:Gate:SS no writable data segment");
        // The parameters are read before anything changes, so a page fault on them finds the
        // caller's state intact.
        const uint32_t count = gate.ParamCount();
        uint32_t params[32];
        for (uint32_t i = count; i-- > 0;) params[i] = PeekSized(gate32, i);
        const uint32_t old_ss = static_cast<uint32_t>(guest_segs.selector[SEG_SS]);
        const uint32_t old_esp = guest_regs.esp;
        SwitchStack(new_ss, ss_desc, new_esp);
        guest_regs.eip = new_eip;
        cpu_state.cpl = dpl;
        LoadCodeSegment((gate.GateSelector() & 0xFFFC) | dpl, target);
        // The frame from the top down is EIP, CS, parameters, ESP, SS, which is what CPU_FarReturn
        // unwinds on its way out.
        PushSized(gate32, old_ss);
        PushSized(gate32, old_esp);
        // Pushing from the highest slot down keeps the order: with two parameters params[1] goes
        // first and params[0] ends on top, as on the caller's stack.
        for (uint32_t i = count; i-- > 0;) PushSized(gate32, params[i]);
        PushSized(gate32, old_cs);
        PushSized(gate32, old_eip);
        return;
    }
    if (!target.IsConformingCode() && dpl > cpu_state.cpl) FatalExit("CALL:GATE:CS DPL>CPL");
    PushSized(gate32, old_cs);
    PushSized(gate32, old_eip);
    guest_regs.eip = new_eip;
    LoadCodeSegment((gate.GateSelector() & 0xFFFC) | cpu_state.cpl, target);
}

}  // namespace

void CPU_FarCall(bool op32, uint32_t selector, uint32_t offset, uint32_t old_eip) {
    selector &= 0xFFFF;
    if (!cpu_state.pmode || V86()) {
        PushReturnAddress(op32, old_eip);
        guest_regs.eip = op32 ? offset : offset & 0xFFFF;
        LoadRealCode(selector);
        return;
    }
    Desc d;
    FetchDescriptor(selector, d);
    const uint32_t type = d.Type();
    if (type == 0 || type == 18) {
        CPU_RaiseException(EXC_GP, selector & 0xFFFC);
        return;
    }
    if (d.IsCode()) {
        // Tested before the return address is pushed, so the stack is unchanged when the handler
        // runs. The error code is the selector without its RPL.
        if (!d.Present()) {
            CPU_RaiseException(EXC_NP, selector & 0xFFFC);
            return;
        }
        PushReturnAddress(op32, old_eip);
        guest_regs.eip = op32 ? offset : offset & 0xFFFF;
        // CS keeps the caller's level whatever RPL was given: selector 001Bh called at CPL 0 is
        // loaded as 0018h.
        LoadCodeSegment((selector & 0xFFFC) | cpu_state.cpl, d);
        return;
    }
    switch (type) {
        case DESC_CALL_GATE16: case DESC_CALL_GATE32: CallGate(op32, d, old_eip); return;
        case DESC_TSS32_AVAIL: CPU_TaskSwitch(selector, TSWITCH_CALL, old_eip); return;
        default: FatalExit("CALL:Descriptor type %x unsupported", type);
    }
}

void CPU_FarJump(bool op32, uint32_t selector, uint32_t offset, uint32_t old_eip) {
    selector &= 0xFFFF;
    if (!cpu_state.pmode || V86()) {
        guest_regs.eip = op32 ? offset : offset & 0xFFFF;
        LoadRealCode(selector);
        return;
    }
    Desc d;
    FetchDescriptor(selector, d);
    // Tested ahead of the code check because a TSS is not code. With TSWITCH_JMP the old task is
    // marked available again and no back link is written, so there is no way back by IRET.
    if (d.Type() == DESC_TSS32_AVAIL) {
        CPU_TaskSwitch(selector, TSWITCH_JMP, old_eip);
        return;
    }
    if (!d.IsCode()) FatalExit("JMP Illegal descriptor type %X", d.Type());
    if (!d.Present()) {
        CPU_RaiseException(EXC_NP, selector & 0xFFFC);
        return;
    }
    guest_regs.eip = offset;
    LoadCodeSegment((selector & 0xFFFC) | cpu_state.cpl, d);
}

void CPU_FarReturn(bool op32, uint32_t release_bytes) {
    if (!cpu_state.pmode || V86()) {
        guest_regs.eip = PopSized(op32);
        const uint32_t selector = PopSized(op32) & 0xFFFF;
        guest_regs.esp += release_bytes;
        LoadRealCode(selector);
        return;
    }
    // CS is read alone as a word before anything is popped. It lies at byte 4 of a 32-bit frame,
    // which is word slot 2, or at byte 2 of a 16-bit frame, which is word slot 1.
    const uint32_t selector = PeekSized(false, op32 ? 2 : 1);
    const uint32_t rpl = selector & 3;
    // A far return may stay at its level or go outward, but a lower RPL would gain privilege and
    // raises #GP.
    if (rpl < cpu_state.cpl) {
        CPU_RaiseException(EXC_GP, selector & 0xFFFC);
        return;
    }
    Desc code;
    FetchDescriptor(selector, code);
    if (!code.IsCode()) FatalExit("RET from illegal descriptor type %X", code.Type());
    if (rpl == cpu_state.cpl) {
        if (!code.Present()) {
            CPU_RaiseException(EXC_NP, selector & 0xFFFC);
            return;
        }
        guest_regs.eip = PopSized(op32);
        // The popped CS is thrown away, since the value peeked at above has already been checked
        // and is the one loaded.
        PopSized(op32);
        LoadCodeSegment(selector, code);
        SetStackPointer(guest_regs.esp + release_bytes);
        return;
    }
    const uint32_t new_eip = PopSized(op32);
    PopSized(op32);
    // The parameters exist on both stacks after a call through a gate, so they are released twice:
    // here, to reach the saved ESP and SS, and again on the outer stack at the end. For RET 8 the
    // saved ESP is read 8 bytes above CS, and the caller's ESP becomes that value plus 8.
    guest_regs.esp += release_bytes;
    const uint32_t new_esp = PopSized(op32);
    const uint32_t new_ss = PopSized(op32) & 0xFFFF;
    Desc stack;
    FetchStack(new_ss, stack, "RET:SS selector type no writable data segment");
    cpu_state.cpl = rpl;
    guest_regs.eip = new_eip;
    LoadCodeSegment((selector & 0xFFFC) | rpl, code);
    SwitchStack(new_ss, stack, new_esp + release_bytes);
    CPU_ScrubDataSegments();
}

// Clears the data segment registers that the new, less privileged level may not keep. After a
// return to CPL 3, a DS with a DPL 0 data segment becomes null and one with DPL 3 stays.
// Conforming code segments stay too, and a selector with no descriptor is cleared.
void CPU_ScrubDataSegments() {
    for (SegIndex seg : {SEG_ES, SEG_DS, SEG_FS, SEG_GS}) {
        Desc d;
        const bool exists = FetchDescriptor(static_cast<uint32_t>(guest_segs.selector[seg]), d);
        const uint32_t t = d.Type();
        if (!exists || (t >= 16 && t < DESC_CONFORMING && d.Dpl() < cpu_state.cpl)) CPU_SetSegGeneral(seg, 0);
    }
}

// ---- task switch ----

namespace {

// Offsets in a 32-bit TSS.
constexpr uint32_t TSS_BACK_LINK = 0x00;
constexpr uint32_t TSS_CR3 = 0x1C;
constexpr uint32_t TSS_EIP = 0x20;
constexpr uint32_t TSS_EFLAGS = 0x24;
// CPU_TaskSwitch copies these eight as an array starting at guest_regs.eax, so the register fields
// must lie in this same order.
constexpr uint32_t TSS_REGS = 0x28;   // EAX ECX EDX EBX ESP EBP ESI EDI
// Indexed by SegIndex when saved and loaded, so the enumeration has to follow this order.
constexpr uint32_t TSS_SEGS = 0x48;   // ES CS SS DS FS GS
constexpr uint32_t TSS_LDT = 0x60;

inline bool IsTss(uint32_t type) {
    return type == DESC_TSS16_AVAIL || type == DESC_TSS16_BUSY || type == DESC_TSS32_AVAIL || type == DESC_TSS32_BUSY;
}

// The task register after a switch, from the GDT entry of the new selector.
void ReloadTaskRegister(uint32_t selector) {
    // Cleared first, so that each early return below leaves the task register marked as not valid.
    cpu_task_reg.valid = false;
    if (IsNull(selector)) {
        cpu_task_reg.selector = 0;
        cpu_task_reg.base = 0;
        cpu_task_reg.limit = 0;
        cpu_task_reg.is386 = true;
        return;
    }
    uint32_t linear;
    // Bit 2 of a selector picks the LDT, and a TSS descriptor has to be in the GDT.
    if ((selector & 4) || !DescriptorAddress(selector, linear)) return;
    Desc d;
    CPU_ReadDescriptor(d.r, linear);
    // This copy is kept because the next switch clears the busy bit in it and writes it back to
    // the GDT.
    cpu_task_reg.desc = d.r;
    if (!d.Present() || !IsTss(d.Type())) return;
    cpu_task_reg.selector = selector;
    cpu_task_reg.base = d.Base();
    cpu_task_reg.limit = d.Limit();
    cpu_task_reg.is386 = (d.Type() & 8) != 0;
    cpu_task_reg.valid = true;
}

}  // namespace

// Checks the new TSS, reads all of its state, saves the old task, then loads the new one.
// cpu_task_reg has to describe the outgoing task until the save is complete, so it is reloaded at
// the very end.
bool CPU_TaskSwitch(uint32_t selector, TaskSwitchKind kind, uint32_t old_eip) {
    LazyFlags_Materialize();
    selector &= 0xFFFF;
    Desc next;
    uint32_t next_linear = 0, next_base = 0;
    bool next_busy = false, next_386 = true;
    if (!IsNull(selector)) {
        if ((selector & 4) || !DescriptorAddress(selector, next_linear)) {
            FatalExit("Illegal TSS for switch, selector=%x, switchtype=%x", selector, kind);
        }
        CPU_ReadDescriptor(next.r, next_linear);
        if (!next.Present() || !IsTss(next.Type())) {
            FatalExit("Illegal TSS for switch, selector=%x, switchtype=%x", selector, kind);
        }
        next_base = next.Base();
        // Bit 1 of the type is the busy mark: 9 is an available 32-bit TSS and 11 a busy one.
        next_busy = (next.Type() & 2) != 0;
        next_386 = (next.Type() & 8) != 0;
    }
    // A task left by CALL stays busy, so IRET must find its target busy. The other kinds must find
    // it available, which keeps a task from being entered again while it is still on the chain.
    if (kind == TSWITCH_IRET && !next_busy) FatalExit("TSS not busy for IRET");
    if (kind != TSWITCH_IRET && next_busy) FatalExit("TSS busy for JMP/CALL/INT");
    if (!next_386) FatalExit("286 task switch");

    SupervisorAccess supervisor;
    // The incoming state is read in full before anything is written, so a page fault on the new
    // TSS finds the old task unchanged.
    const uint32_t new_cr3 = MEMORY_ReadDword(next_base + TSS_CR3);
    const uint32_t new_eip = MEMORY_ReadDword(next_base + TSS_EIP);
    uint32_t new_flags = MEMORY_ReadDword(next_base + TSS_EFLAGS);
    uint32_t new_regs[8];
    for (uint32_t i = 0; i < 8; ++i) new_regs[i] = MEMORY_ReadDword(next_base + TSS_REGS + 4 * i);
    uint32_t new_segs[6];
    for (uint32_t i = 0; i < 6; ++i) new_segs[i] = MEMORY_ReadWord(next_base + TSS_SEGS + 4 * i);
    const uint32_t new_ldt = MEMORY_ReadWord(next_base + TSS_LDT);

    // JMP and IRET end the outgoing task, so its busy mark is cleared in the GDT. A CALL leaves it
    // set, because the new task is expected to return to it.
    if (kind != TSWITCH_CALL) {
        cpu_task_reg.desc.hi &= ~DESC_TSS_BUSY_BIT;
        uint32_t linear;
        if (DescriptorAddress(cpu_task_reg.selector, linear)) CPU_WriteDescriptor(cpu_task_reg.desc, linear);
    }
    uint32_t old_flags = static_cast<uint32_t>(guest_regs.flags);
    // NT is dropped from the saved image as the nested task finishes, so it does not resume later
    // with a claim to an outdated back link.
    if (kind == TSWITCH_IRET) old_flags &= ~static_cast<uint32_t>(FLAG_NT);
    if (!cpu_task_reg.is386) FatalExit("286 task switch");

    const uint32_t base = cpu_task_reg.base;
    MEMORY_WriteDword(base + TSS_EFLAGS, old_flags);
    // The caller supplies the address at which the old task resumes, which need not be the current
    // EIP.
    MEMORY_WriteDword(base + TSS_EIP, old_eip);
    const uint32_t* regs = &guest_regs.eax;
    for (uint32_t i = 0; i < 8; ++i) MEMORY_WriteDword(base + TSS_REGS + 4 * i, regs[i]);
    for (uint32_t i = 0; i < 6; ++i) {
        MEMORY_WriteDword(base + TSS_SEGS + 4 * i, static_cast<uint32_t>(guest_segs.selector[i] & 0xFFFF));
    }
    // The back link and NT belong together: CPU_InterruptReturn sees NT and then reads this word
    // to find its way back.
    if (kind == TSWITCH_CALL) {
        MEMORY_WriteDword(next_base + TSS_BACK_LINK, cpu_task_reg.selector);
        new_flags |= FLAG_NT;
    }
    if (kind != TSWITCH_IRET && !IsNull(selector)) {
        next.r.hi |= DESC_TSS_BUSY_BIT;
        CPU_WriteDescriptor(next.r, next_linear);
    }

    // When a task switches to itself, the values read above predate the save and are out of date.
    // EIP and the selectors are therefore taken from the live state, and the general registers and
    // flags are left alone.
    if (selector == cpu_task_reg.selector) {
        guest_regs.eip = old_eip;
        for (uint32_t i = 0; i < 6; ++i) new_segs[i] = static_cast<uint32_t>(guest_segs.selector[i] & 0xFFFF);
    } else {
        // The directory base changes first, so the descriptor reads below go through the new
        // task's address space.
        PAGING_SetDirectoryBase(new_cr3);
        guest_regs.eip = new_eip;
        CPU_WriteFlags(new_flags, FMASK_WITH_VM);
        uint32_t* dst = &guest_regs.eax;
        for (uint32_t i = 0; i < 8; ++i) dst[i] = new_regs[i];
    }

    if (V86()) {
        LoadRealCode(new_segs[SEG_CS]);
        cpu_state.cpl = 3;
    } else {
        // The LDT has to be loaded before CS is looked up, because CS and the data selectors may
        // refer to it.
        if (new_ldt != 0) CPU_LoadLDT(new_ldt);
        const uint32_t cs = new_segs[SEG_CS];
        // The new privilege level is the RPL of CS, so 001Bh gives CPL 3. Ordinary code must have
        // exactly that DPL, while conforming code may have a lower number.
        cpu_state.cpl = cs & 3;
        Desc code;
        if (!FetchDescriptor(cs, code)) FatalExit("Task switch with CS beyond limits");
        if (!code.Present()) FatalExit("Task switch with non present code-segment");
        if (!code.IsCode()) FatalExit("Task switch CS Type %d", code.Type());
        if (code.IsConformingCode() && code.Dpl() > cpu_state.cpl) FatalExit("Task CS RPL < DPL");
        if (!code.IsConformingCode() && code.Dpl() != cpu_state.cpl) FatalExit("Task CS RPL != DPL");
        LoadCodeSegment(cs, code);
    }
    // Done after the LDT, CPL and CS are in place, as these selectors belong to the new task's
    // tables and level.
    for (SegIndex seg : {SEG_ES, SEG_SS, SEG_DS, SEG_FS, SEG_GS}) CPU_SetSegGeneral(seg, new_segs[seg]);
    ReloadTaskRegister(selector);
    return true;
}
