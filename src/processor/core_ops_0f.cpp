// Two-byte (0F) opcode bodies of the interpreter cores. The descriptor-table and task
// instructions of group 6 and LAR/LSL exist in protected mode only and raise #UD in real and
// virtual-8086 mode.
#include <cstdint>

#include "chipset/pic.h"
#include "machine/host.h"
#include "processor/core_arith.h"
#include "processor/paging.h"

namespace core {
namespace {

// CPU_ARCH_AUTO counts as a 486 here, so INVD, CMPXCHG, XADD and BSWAP run on an automatic CPU
// type instead of raising #UD.
inline bool Is486() {
    return cpu_arch_type == CPU_ARCH_486 || cpu_arch_type == CPU_ARCH_PENTIUM || cpu_arch_type == CPU_ARCH_AUTO;
}
// The privilege gate for LGDT, LIDT, INVLPG, CLTS and INVD. Real mode passes whatever cpl holds,
// because pmode is tested first.
inline bool PmodeUser() { return cpu_state.pmode && cpu_state.cpl > 0; }
inline bool RealOrV86() { return !cpu_state.pmode || (guest_regs.flags & FLAG_VM); }

// Group 6: SLDT, STR, LLDT, LTR, VERR, VERW; protected mode outside V86 mode only.
template <class P, typename T> int32_t Op_Group6(P& p) {
    // The mode check comes before DecodeModrm, so in real and V86 mode the fault is raised before
    // any ModRM or displacement byte is consumed.
    if (RealOrV86()) return Fault(p, EXC_UD);
    const Modrm m = DecodeModrm(p);
    const unsigned reg = m.Reg();
    if (reg < 2) {
        const uint32_t sel = reg == 0 ? CPU_GetLDTSelector() : CPU_GetTaskRegister();
        // SLDT and STR store 16 bits whatever T is, to a register as well as to memory, and need
        // no privilege check.
        if (m.IsReg()) SetReg<uint16_t>(m.Rm(), static_cast<uint16_t>(sel));
        else Write<uint16_t>(p, m.addr, static_cast<uint16_t>(sel));
        return END_NEXT;
    }
    if (reg > 5) return Fault(p, EXC_UD);
    // The selector operand is read before the switch, so for LLDT and LTR the memory access comes
    // ahead of the privilege check.
    const uint32_t sel = LoadE<uint16_t>(p, m);
    switch (reg) {
        case 2: case 3:
            if (cpu_state.cpl != 0) return Fault(p, EXC_GP);
            // Both loaders return true on failure and leave the exception recorded; RaiseRecorded
            // then delivers it. The same convention holds for CPU_InsnLMSW and the system register
            // helpers below.
            if (reg == 2 ? CPU_LoadLDT(sel) : CPU_LoadTaskRegister(sel)) return RaiseRecorded(p);
            return END_NEXT;
        case 4: CPU_InsnVERR(sel); return END_NEXT;
        default: CPU_InsnVERW(sel); return END_NEXT;
    }
}

// LAR and LSL: the destination changes only when the descriptor passes (ZF set).
template <class P, typename T, bool kLimit> int32_t Op_LarLsl(P& p) {
    if (RealOrV86()) return Fault(p, EXC_UD);
    const Modrm m = DecodeModrm(p);
    const uint32_t sel = LoadE<uint16_t>(p, m);
    // v starts as the destination's old value because the write-back below is unconditional: when
    // the helper leaves v alone, the register gets its own value back.
    uint32_t v = GetReg<T>(m.Reg());
    if constexpr (kLimit) CPU_InsnLSL(sel, v);
    else CPU_InsnLAR(sel, v);
    SetReg<T>(m.Reg(), static_cast<T>(v));
    return END_NEXT;
}

// Register and memory forms differ in meaning and in faults, so they are switched separately. The
// memory forms handle a 6-byte table image, with the 16-bit limit at m.addr and the 32-bit base at
// m.addr + 2.
template <class P, typename T> int32_t Op_Group7(P& p) {
    const Modrm m = DecodeModrm(p);
    const unsigned reg = m.Reg();
    if (m.IsReg()) {
        switch (reg) {
            // LGDT and LIDT have no register form. User code in protected mode gets #GP, as it
            // would for the memory form, and other callers get #UD.
            case 2: case 3: return Fault(p, PmodeUser() ? EXC_GP : EXC_UD);
            case 4:
                // With 32-bit operands SMSW fills the whole register; the memory form further down
                // stores 16 bits for either operand size.
                if constexpr (sizeof(T) == 4) SetReg<uint32_t>(m.Rm(), CPU_InsnSMSW());
                else SetReg<uint16_t>(m.Rm(), static_cast<uint16_t>(CPU_InsnSMSW()));
                return END_NEXT;
            case 6:
                if (CPU_InsnLMSW(GetReg<T>(m.Rm()))) return RaiseRecorded(p);
                return END_NEXT;
            default: return Fault(p, EXC_UD);
        }
    }
    switch (reg) {
        case 0:
            Write<uint16_t>(p, m.addr, static_cast<uint16_t>(CPU_GetGDTLimit()));
            Write<uint32_t>(p, m.addr + 2, CPU_GetGDTBase());
            return END_NEXT;
        case 1:
            Write<uint16_t>(p, m.addr, static_cast<uint16_t>(CPU_GetIDTLimit()));
            Write<uint32_t>(p, m.addr + 2, CPU_GetIDTBase());
            return END_NEXT;
        case 2: case 3: {
            if (PmodeUser()) return Fault(p, EXC_GP);
            // Base and limit are both read before either setter runs, so the table register
            // changes in one step after the guest memory accesses.
            uint32_t base = Read<uint32_t>(p, m.addr + 2);
            const uint32_t limit = Read<uint16_t>(p, m.addr);
            // A 16-bit operand size loads a 24-bit base: a stored 0x12345678 becomes 0x00345678.
            // The limit is 16 bits in both sizes.
            if constexpr (sizeof(T) == 2) base &= 0x00FFFFFF;
            if (reg == 2) CPU_SetGDT(limit, base);
            else CPU_SetIDT(limit, base);
            return END_NEXT;
        }
        case 4: Write<uint16_t>(p, m.addr, static_cast<uint16_t>(CPU_InsnSMSW())); return END_NEXT;
        case 5: return END_NEXT;
        case 6:
            if (CPU_InsnLMSW(Read<uint16_t>(p, m.addr))) return RaiseRecorded(p);
            return END_NEXT;
        default:
            // INVLPG is privileged. The flush takes no address, so m.addr is decoded just to
            // consume the instruction's bytes.
            if (PmodeUser()) return Fault(p, EXC_GP);
            PAGING_FlushLinked();
            return END_NEXT;
    }
}

template <class P> int32_t Op_Clts(P& p) {
    if (PmodeUser()) return Fault(p, EXC_GP);
    // Bit 3 of CR0 is the task-switched flag; the other bits stay as they are.
    cpu_state.cr0 &= ~8u;
    return END_NEXT;
}
// Serves INVD and WBINVD alike. The CPU type is tested first, so an older CPU reports #UD even to
// user code; past both checks nothing is left to do.
template <class P> int32_t Op_Invd(P& p) {
    if (!Is486()) return Fault(p, EXC_UD);
    if (PmodeUser()) return Fault(p, EXC_GP);
    return END_NEXT;
}

// MOV to and from CRn/DRn/TRn: any ModRM acts as a register form.
template <class P, bool (*fn)(uint32_t, uint32_t&)> int32_t Op_MovFromSys(P& p) {
    // Bits 3 to 5 pick the system register and bits 0 to 2 the general one. For 0xD8 that gives 3
    // and 0, so with the CR helper CR3 goes to EAX. DecodeModrm is not used, since it could take
    // the byte for a memory form and consume a displacement.
    const uint32_t b = Fetch8(p);
    uint32_t v = 0;
    // On a fault the function returns before the assignment, so the general register keeps its
    // value.
    if (fn((b >> 3) & 7, v)) return RaiseRecorded(p);
    Regs32()[b & 7] = v;
    return END_NEXT;
}
// The mirror of Op_MovFromSys: fn receives the general register's value and returns true if the
// write must fault.
template <class P, bool (*fn)(uint32_t, uint32_t)> int32_t Op_MovToSys(P& p) {
    const uint32_t b = Fetch8(p);
    if (fn((b >> 3) & 7, Regs32()[b & 7])) return RaiseRecorded(p);
    return END_NEXT;
}

template <class P> int32_t Op_Rdtsc(P& p) {
    if (cpu_arch_type != CPU_ARCH_PENTIUM && cpu_arch_type != CPU_ARCH_AUTO) return Fault(p, EXC_UD);
    // No counter is stored; the time stamp is worked out from emulated time. done is the part of
    // the current millisecond already run. With cycles_per_ms 3000, cycles_banked 1000 and
    // cycles_left_slice 500, done is 1500 and part 0.5; at PIC_MsTicks 10 the result is 10.5 *
    // 3000 = 31500.
    const int32_t done = cycles_per_ms - cycles_banked - cycles_left_slice;
    const float part = static_cast<float>(done) / static_cast<float>(cycles_per_ms);
    const double ms = static_cast<double>(PIC_MsTicks) + part;
    const uint64_t tsc = static_cast<uint64_t>(static_cast<int64_t>(ms * cycles_per_ms));
    guest_regs.eax = static_cast<uint32_t>(tsc);
    guest_regs.edx = static_cast<uint32_t>(tsc >> 32);
    return END_NEXT;
}

// Both ways go from the displacement's own offset; with 16-bit operands the sums stay within its
// 64 KB, taken or not.
template <class P, typename T, unsigned cc> int32_t Op_Jcc(P& p) {
    // This must be taken before FetchImm moves the fetch position, because it is the base for both
    // outcomes.
    const uint32_t at = NextEip(p);
    uint32_t target = at + sizeof(T);
    // The displacement is fetched only for a taken jump. Skipping it is harmless, since eip is
    // assigned outright below. With at 0x0102 and a 16-bit displacement of 0xFFFE, the target is
    // 0x0104 - 2 = 0x0102.
    if (Condition(cc)) target += static_cast<uint32_t>(static_cast<int32_t>(static_cast<Signed<T>>(FetchImm<T>(p))));
    if constexpr (sizeof(T) == 2) guest_regs.eip = (at & 0xFFFF0000u) | (target & 0xFFFF);
    else guest_regs.eip = target;
    return END_BRANCH;
}
// Writes one byte, 1 or 0, for either operand size, which is why PutRows puts the same instance in
// both halves of the table.
template <class P, unsigned cc> int32_t Op_Setcc(P& p) {
    const Modrm m = DecodeModrm(p);
    StoreE<uint8_t>(p, m, Condition(cc) ? 1 : 0);
    return END_NEXT;
}

// A false return from the helper means that the instruction does not exist on the configured CPU,
// and becomes #UD.
template <class P> int32_t Op_Cpuid(P& p) { return CPU_InsnCPUID() ? END_NEXT : Fault(p, EXC_UD); }

// ---- bit tests ----

enum class Bt { Test, Set, Reset, Complement };
// CF receives the bit as it was before the change. It goes straight into guest_regs.flags, so the
// callers materialize the lazy flags first; otherwise a pending operation could still decide CF.
template <Bt op, typename T> inline T BitApply(T v, T mask) {
    guest_regs.flags = (guest_regs.flags & ~FLAG_CF) | ((v & mask) ? FLAG_CF : 0);
    if constexpr (op == Bt::Set) return v | mask;
    else if constexpr (op == Bt::Reset) return static_cast<T>(v & ~mask);
    else if constexpr (op == Bt::Complement) return v ^ mask;
    else return v;
}
template <class P, Bt op, typename T> int32_t Op_BtReg(P& p) {
    // Only CF is rewritten here, so the remaining flags must already be in FLAGS before BitApply
    // edits it.
    LazyFlags_Materialize();
    const Modrm m = DecodeModrm(p);
    const T bit = GetReg<T>(m.Reg());
    // The index is reduced modulo the operand width, so the shift count stays in range; for 16
    // bits, index 19 selects bit 3.
    const T mask = static_cast<T>(T(1) << (bit & (BITS<T> - 1)));
    if (m.IsReg()) {
        const T v = BitApply<op, T>(GetReg<T>(m.Rm()), mask);
        if constexpr (op != Bt::Test) SetReg<T>(m.Rm(), v);
    } else {
        // In the memory form the index is signed and may reach outside the addressed operand. The
        // arithmetic shift rounds down: 16-bit index 0xFFFF is -1, giving step -1, address m.addr
        // - 2 and bit 15. A 32-bit index of 35 gives m.addr + 4 and bit 3.
        const int32_t step = static_cast<int32_t>(static_cast<Signed<T>>(bit)) >> (sizeof(T) == 2 ? 4 : 5);
        const uint32_t a = m.addr + static_cast<uint32_t>(step * static_cast<int32_t>(sizeof(T)));
        const T v = BitApply<op, T>(Read<T>(p, a), mask);
        // BT does not write back, so a plain test causes no memory write.
        if constexpr (op != Bt::Test) Write<T>(p, a, v);
    }
    return END_NEXT;
}
template <class P, typename T> int32_t Op_Group8(P& p) {
    LazyFlags_Materialize();
    const Modrm m = DecodeModrm(p);
    const T v = LoadE<T>(p, m);
    // The immediate follows any displacement, so it can be fetched only after DecodeModrm. It is
    // just masked to the operand width and does not move the address, unlike the register index in
    // Op_BtReg.
    const uint32_t imm = Fetch8(p);
    const T mask = static_cast<T>(T(1) << (imm & (BITS<T> - 1)));
    switch (m.Reg()) {
        case 4: BitApply<Bt::Test, T>(v, mask); return END_NEXT;
        case 5: StoreE<T>(p, m, BitApply<Bt::Set, T>(v, mask)); return END_NEXT;
        case 6: StoreE<T>(p, m, BitApply<Bt::Reset, T>(v, mask)); return END_NEXT;
        case 7: StoreE<T>(p, m, BitApply<Bt::Complement, T>(v, mask)); return END_NEXT;
        // Reg fields 0 to 3 end in FatalExit instead of a guest exception. The message prints the
        // field in place, so reg 2 shows as 10.
        default:
            guest_regs.flags = (guest_regs.flags & ~FLAG_CF) | ((v & mask) ? FLAG_CF : 0);
            if constexpr (sizeof(T) == 2) FatalExit("CPU:0F:BA:Illegal subfunction %X", m.byte & 0x38);
            else FatalExit("CPU:66:0F:BA:Illegal subfunction %X", m.byte & 0x38);
    }
}

// ---- double shifts ----

template <class P, typename T, bool kLeft, bool kImm> int32_t Op_DoubleShift(P& p) {
    const Modrm m = DecodeModrm(p);
    const uint32_t n = (kImm ? Fetch8(p) : guest_regs.ecx) & 31;
    // A masked count of zero, such as CL = 0x20, returns before the operand is read: no store and
    // no flag change. The immediate has already been consumed by then.
    if (!n) return END_NEXT;
    StoreE<T>(p, m, DoubleShift<T, kLeft>(LoadE<T>(p, m), GetReg<T>(m.Reg()), n));
    return END_NEXT;
}

template <class P, typename T> int32_t Op_Imul2(P& p) {
    const Modrm m = DecodeModrm(p);
    // The destination register is also the first factor, whereas Op_ImulImm takes both factors
    // from elsewhere.
    SetReg<T>(m.Reg(), ImulFlags<T>(GetReg<T>(m.Reg()), LoadE<T>(p, m)));
    return END_NEXT;
}

template <class P, typename T> int32_t Op_Cmpxchg(P& p) {
    if (!Is486()) return Fault(p, EXC_UD);
    // ZF is edited directly in guest_regs.flags below, so a pending lazy result has to be settled
    // first.
    LazyFlags_Materialize();
    const Modrm m = DecodeModrm(p);
    const T acc = GetReg<T>(0);
    const T src = GetReg<T>(m.Reg());
    const T cur = LoadE<T>(p, m);
    if (cur == acc) {
        StoreE<T>(p, m, src);
        guest_regs.flags |= FLAG_ZF;
    } else {
        // On a mismatch memory is rewritten with its own value, so the memory form performs a
        // write in both outcomes. With AL 5 and memory 7, memory stays 7, AL becomes 7 and ZF is
        // cleared.
        if (!m.IsReg()) Write<T>(p, m.addr, cur);
        SetReg<T>(0, cur);
        guest_regs.flags &= ~FLAG_ZF;
    }
    return END_NEXT;
}

// MOVZX/MOVSX: the table's operand size is the destination's, S the source's.
template <typename S, bool kSign> struct MovX {
    // Run receives an already decoded ModRM, unlike the Op_ functions that call DecodeModrm
    // themselves. A source byte of 0x80 becomes 0xFF80 in a 16-bit register when kSign is set, and
    // 0x0080 otherwise.
    template <class P, typename T, class M> [[gnu::always_inline]] static int32_t Run(P& p, const M& m) {
        const S v = LoadE<S>(p, m);
        if constexpr (kSign) SetReg<T>(m.Reg(), static_cast<T>(static_cast<Signed<S>>(v)));
        else SetReg<T>(m.Reg(), static_cast<T>(v));
        return END_NEXT;
    }
};

template <class P, typename T, bool kReverse> int32_t Op_BitScan(P& p) {
    const Modrm m = DecodeModrm(p);
    const T v = LoadE<T>(p, m);
    // Zero has to be split off because __builtin_clz and __builtin_ctz are undefined for it. The
    // destination then keeps its value and ZF alone reports the result.
    if (v == 0) {
        guest_regs.flags |= FLAG_ZF;
    } else {
        // A 16-bit v is widened to 32 bits for the count, so 31 - clz is right for both sizes:
        // 0x0100 has 23 leading zeros, giving bit 8.
        unsigned i = kReverse ? (31u - static_cast<unsigned>(__builtin_clz(v))) : static_cast<unsigned>(__builtin_ctz(v));
        SetReg<T>(m.Reg(), static_cast<T>(i));
        guest_regs.flags &= ~FLAG_ZF;
    }
    // Dropping the pending operation makes the ZF written above the one that counts.
    LazyFlags_Discard();
    return END_NEXT;
}

template <class P, typename T> int32_t Op_Xadd(P& p) {
    if (!Is486()) return Fault(p, EXC_UD);
    const Modrm m = DecodeModrm(p);
    if (m.IsReg()) {
        // Both old values are read before either register is written, so naming one register twice
        // doubles it: 3 becomes 6.
        const T t = GetReg<T>(m.Reg());
        const T e = GetReg<T>(m.Rm());
        SetReg<T>(m.Reg(), e);
        SetReg<T>(m.Rm(), static_cast<T>(GetReg<T>(m.Rm()) + t));
    } else {
        const T old = GetReg<T>(m.Reg());
        SetReg<T>(m.Reg(), Read<T>(p, m.addr));
        Write<T>(p, m.addr, static_cast<T>(Read<T>(p, m.addr) + old));
    }
    return END_NEXT;
}

template <class P, typename T, unsigned reg> int32_t Op_Bswap(P& p) {
    if (!Is486()) return Fault(p, EXC_UD);
    // The 32-bit form turns 0x12345678 into 0x78563412; the 16-bit form sets the 16-bit register
    // to 0.
    if constexpr (sizeof(T) == 4) Regs32()[reg] = __builtin_bswap32(Regs32()[reg]);
    else SetReg<uint16_t>(reg, 0);
    return END_NEXT;
}

// r runs from 0 to 15 and serves as both the condition code argument and the slot offset, so the
// two cannot drift apart.
template <class P, unsigned... r>
void PutRows(Handler<P>* t, std::integer_sequence<unsigned, r...>) {
    ((t[0x80 + r] = &Op_Jcc<P, uint16_t, r>), ...);
    ((t[0x280 + r] = &Op_Jcc<P, uint32_t, r>), ...);
    ((t[0x90 + r] = &Op_Setcc<P, r>), ...);
    ((t[0x290 + r] = &Op_Setcc<P, r>), ...);
}
// The register number is the low three bits of the opcode, so each of the eight registers has its
// own instance.
template <class P, unsigned... r>
void PutBswap(Handler<P>* t, std::integer_sequence<unsigned, r...>) {
    ((t[0xC8 + r] = &Op_Bswap<P, uint16_t, r>), ...);
    ((t[0x2C8 + r] = &Op_Bswap<P, uint32_t, r>), ...);
}

}  // namespace

// t starts at the 0F opcodes with 16-bit operands, so its rows lie as in the one-byte table.
template <class P> void FillOpcodes0F(Handler<P>* table) {
    // Adding 0x200 to an index selects 32-bit operands: 0F A3 is t[0xA3] or t[0x2A3], which are
    // table[0x1A3] and table[0x3A3]. Slots not assigned here keep what the table already held.
    Handler<P>* const t = table + 0x100;
    SIZED(0x00, Op_Group6);
    SIZED(0x01, Op_Group7);
    t[0x02] = &Op_LarLsl<P, uint16_t, false>; t[0x202] = &Op_LarLsl<P, uint32_t, false>;
    t[0x03] = &Op_LarLsl<P, uint16_t, true>;  t[0x203] = &Op_LarLsl<P, uint32_t, true>;
    SHARED(0x06, &Op_Clts<P>);
    SHARED(0x08, &Op_Invd<P>);
    SHARED(0x09, &Op_Invd<P>);
    // The access helper is a template argument, so CR, DR and TR moves share two bodies while each
    // gets its own handler.
    SHARED(0x20, &Op_MovFromSys<P, CPU_InsnMovFromCR>);
    SHARED(0x21, &Op_MovFromSys<P, CPU_InsnMovFromDR>);
    SHARED(0x22, &Op_MovToSys<P, CPU_InsnMovToCR>);
    SHARED(0x23, &Op_MovToSys<P, CPU_InsnMovToDR>);
    SHARED(0x24, &Op_MovFromSys<P, CPU_InsnMovFromTR>);
    SHARED(0x26, &Op_MovToSys<P, CPU_InsnMovToTR>);
    SHARED(0x31, &Op_Rdtsc<P>);
    PutRows(t, std::make_integer_sequence<unsigned, 16>{});
    t[0xA0] = &Op_PushSeg<P, uint16_t, SEG_FS>; t[0x2A0] = &Op_PushSeg<P, uint32_t, SEG_FS>;
    t[0xA1] = &Op_PopSeg<P, uint16_t, SEG_FS>;  t[0x2A1] = &Op_PopSeg<P, uint32_t, SEG_FS>;
    t[0xA8] = &Op_PushSeg<P, uint16_t, SEG_GS>; t[0x2A8] = &Op_PushSeg<P, uint32_t, SEG_GS>;
    t[0xA9] = &Op_PopSeg<P, uint16_t, SEG_GS>;  t[0x2A9] = &Op_PopSeg<P, uint32_t, SEG_GS>;
    SHARED(0xA2, &Op_Cpuid<P>);
    t[0xA3] = &Op_BtReg<P, Bt::Test, uint16_t>;       t[0x2A3] = &Op_BtReg<P, Bt::Test, uint32_t>;
    t[0xAB] = &Op_BtReg<P, Bt::Set, uint16_t>;        t[0x2AB] = &Op_BtReg<P, Bt::Set, uint32_t>;
    t[0xB3] = &Op_BtReg<P, Bt::Reset, uint16_t>;      t[0x2B3] = &Op_BtReg<P, Bt::Reset, uint32_t>;
    t[0xBB] = &Op_BtReg<P, Bt::Complement, uint16_t>; t[0x2BB] = &Op_BtReg<P, Bt::Complement, uint32_t>;
    t[0xA4] = &Op_DoubleShift<P, uint16_t, true, true>;   t[0x2A4] = &Op_DoubleShift<P, uint32_t, true, true>;
    t[0xA5] = &Op_DoubleShift<P, uint16_t, true, false>;  t[0x2A5] = &Op_DoubleShift<P, uint32_t, true, false>;
    t[0xAC] = &Op_DoubleShift<P, uint16_t, false, true>;  t[0x2AC] = &Op_DoubleShift<P, uint32_t, false, true>;
    t[0xAD] = &Op_DoubleShift<P, uint16_t, false, false>; t[0x2AD] = &Op_DoubleShift<P, uint32_t, false, false>;
    SIZED(0xAF, Op_Imul2);
    SHARED(0xB0, &Op_Cmpxchg<P, uint8_t>);
    SIZED(0xB1, Op_Cmpxchg);
    t[0xB2] = &Op_LoadFar<P, uint16_t, SEG_SS>; t[0x2B2] = &Op_LoadFar<P, uint32_t, SEG_SS>;
    t[0xB4] = &Op_LoadFar<P, uint16_t, SEG_FS>; t[0x2B4] = &Op_LoadFar<P, uint32_t, SEG_FS>;
    t[0xB5] = &Op_LoadFar<P, uint16_t, SEG_GS>; t[0x2B5] = &Op_LoadFar<P, uint32_t, SEG_GS>;
    SIZED_MODRM(0xB6, MovX<uint8_t, false>);
    SIZED_MODRM(0xB7, MovX<uint16_t, false>);
    SIZED_MODRM(0xBE, MovX<uint8_t, true>);
    SIZED_MODRM(0xBF, MovX<uint16_t, true>);
    SIZED(0xBA, Op_Group8);
    t[0xBC] = &Op_BitScan<P, uint16_t, false>; t[0x2BC] = &Op_BitScan<P, uint32_t, false>;
    t[0xBD] = &Op_BitScan<P, uint16_t, true>;  t[0x2BD] = &Op_BitScan<P, uint32_t, true>;
    SHARED(0xC0, &Op_Xadd<P, uint8_t>);
    SIZED(0xC1, Op_Xadd);
    PutBswap(t, std::make_integer_sequence<unsigned, 8>{});
}

// The template body lives in this source file, so it has to be instantiated here for the cores
// that other files link against.
FOR_EVERY_CORE(FillOpcodes0F);

}  // namespace core
