// One-byte arithmetic opcode bodies of the interpreter cores, written once for every operand
// width: the ALU block, TEST, INC/DEC, IMUL with an immediate and the decimal adjustments
// (groups 1-3 are in core_ops_groups.cpp). Flags are recorded in lazy_flags or, where an instruction
// defines them itself, written into FLAGS.
#include <cstdint>
#include <limits>

#include "processor/core_arith.h"

namespace core {
namespace {

// ---- ALU ----

template <Alu op> struct AluEG {   // Eb,Gb / Ev,Gv
    // The r/m operand is on the left, so Sub computes r/m minus register. CMP runs the same DoAlu
    // for its flags, and if constexpr removes the store, so it does not write to memory.
    template <class P, typename T, class M> [[gnu::always_inline]] static int32_t Run(P& p, const M& m) {
        const T r = DoAlu<op, T>(LoadE<T>(p, m), GetReg<T>(m.Reg()));
        if constexpr (op != Alu::Cmp) StoreE<T>(p, m, r);
        return END_NEXT;
    }
};
template <Alu op> struct AluGE {   // Gb,Eb / Gv,Ev
    // Operands are swapped against AluEG: the register is on the left and receives the result, and
    // memory is only read.
    template <class P, typename T, class M> [[gnu::always_inline]] static int32_t Run(P& p, const M& m) {
        const T r = DoAlu<op, T>(GetReg<T>(m.Reg()), LoadE<T>(p, m));
        if constexpr (op != Alu::Cmp) SetReg<T>(m.Reg(), r);
        return END_NEXT;
    }
};

// Register 0 is the implied operand, so there is no ModRM byte and the immediate directly follows
// the opcode.
template <class P, Alu op, typename T> int32_t Op_AluAI(P& p) {   // AL,Ib / eAX,Iv
    const T r = DoAlu<op, T>(GetReg<T>(0), FetchImm<T>(p));
    if constexpr (op != Alu::Cmp) SetReg<T>(0, r);
    return END_NEXT;
}

template <class P, typename T> int32_t Op_TestEG(P& p) {
    const Modrm m = DecodeModrm(p);
    // SetTest keeps just the flags; neither operand is written.
    SetTest<T>(LoadE<T>(p, m), GetReg<T>(m.Reg()));
    return END_NEXT;
}
template <class P, typename T> int32_t Op_TestAI(P& p) {
    SetTest<T>(GetReg<T>(0), FetchImm<T>(p));
    return END_NEXT;
}

// INC and DEC leave CF unchanged on x86, unlike ADD or SUB of 1, so they have their own helpers
// instead of going through DoAlu.
template <class P, typename T, unsigned reg> int32_t Op_IncReg(P&) { SetReg<T>(reg, DoInc<T>(GetReg<T>(reg))); return END_NEXT; }
template <class P, typename T, unsigned reg> int32_t Op_DecReg(P&) { SetReg<T>(reg, DoDec<T>(GetReg<T>(reg))); return END_NEXT; }

// ---- IMUL Gv,Ev,imm ----
template <class P, typename T, bool kByte> int32_t Op_ImulImm(P& p) {
    const Modrm m = DecodeModrm(p);
    // The immediate sits after the ModRM and displacement bytes, so decoding has to finish before
    // it is fetched.
    const T src = LoadE<T>(p, m);
    T imm;
    // The byte form is sign-extended to the operand width: 0xFF becomes 0xFFFF for 16 bits, so a
    // source of 5 yields 0xFFFB.
    if constexpr (kByte) imm = static_cast<T>(static_cast<int8_t>(Fetch8(p)));
    else imm = FetchImm<T>(p);
    SetReg<T>(m.Reg(), ImulFlags<T>(src, imm));
    return END_NEXT;
}

// ---- decimal adjust ----

inline uint64_t SzpOf(uint8_t v) {
    // The parity table entry is ORed in as it stands, so it must already be in FLAGS position.
    return parity_table[v] | (v == 0 ? FLAG_ZF : 0) | ((v & 0x80) ? FLAG_SF : 0);
}

template <class P> int32_t Op_DAA(P&) {
    uint8_t al = AL();
    // The incoming AF and CF may still be pending in lazy_flags, so they are read before
    // LazyFlags_Discard at the end. The other adjust instructions follow the same order.
    const bool af_in = (al & 0xF) > 9 ? true : LazyFlags_AF() != 0;
    const bool cf_in = LazyFlags_CF() != 0;
    uint64_t f = guest_regs.flags & ~(FLAG_CF | FLAG_AF | FLAG_SF | FLAG_ZF | FLAG_PF);
    if (lazy_flags.kind != LF_NONE) {   // OF keeps what FLAGS held
        f = (f & ~FLAG_OF) | (guest_regs.flags & FLAG_OF);
    }
    // Decided on the unadjusted AL, before 6 is added. AL 0x9A gets both 0x60 and 6 and wraps to
    // 0x00 with CF, AF and ZF set; 0x3C becomes 0x42 with AF alone, if CF was clear.
    const bool high = al > 0x99 || cf_in;
    if ((al & 0xF) > 9 || af_in) {
        if (high) { al += 0x60; f |= FLAG_CF; }
        al += 6;
        f |= FLAG_AF;
    } else if (high) {
        al += 0x60;
        f |= FLAG_CF;
    }
    SetAL(al);
    guest_regs.flags = f | SzpOf(al);
    LazyFlags_Discard();
    return END_NEXT;
}

template <class P> int32_t Op_DAS(P&) {
    const uint8_t al0 = AL();
    uint8_t al = al0;
    const bool af_in = (al & 0xF) > 9 ? true : LazyFlags_AF() != 0;
    const bool cf_in = LazyFlags_CF() != 0;
    uint64_t f = guest_regs.flags & ~(FLAG_CF | FLAG_AF | FLAG_SF | FLAG_ZF | FLAG_PF | FLAG_OF);
    if ((al & 0xF) > 9 || af_in) {
        // When 0x60 is not subtracted, CF can still come from the borrow of the 6: AL 0x03 with AF
        // set and CF clear becomes 0xFD with CF set.
        if (al > 0x99 || cf_in) { al -= 0x60; f |= FLAG_CF; }
        else if (al <= 5) f |= FLAG_CF;
        al -= 6;
        f |= FLAG_AF;
    } else if (al > 0x99 || cf_in) {
        al -= 0x60;
        f |= FLAG_CF;
    }
    // Compares the original AL with the result: OF is set when bit 7 goes from 1 to 0, as when
    // 0x80 with AF set and CF clear becomes 0x7A.
    if ((al0 & 0x80) && !(al & 0x80)) f |= FLAG_OF;
    SetAL(al);
    guest_regs.flags = f | SzpOf(al);
    LazyFlags_Discard();
    return END_NEXT;
}

template <class P> int32_t Op_AAA(P&) {
    const uint8_t al = AL();
    const bool af = LazyFlags_AF() != 0;
    uint64_t f = guest_regs.flags & ~(FLAG_CF | FLAG_AF | FLAG_SF | FLAG_ZF | FLAG_PF | FLAG_OF);
    // 0x7A to 0xF9 are the values for which AL + 6 has bit 7 set. Values in this range that need
    // no adjustment are 0x80 or above, so the one test covers them too.
    if (al >= 0x7A && al <= 0xF9) f |= FLAG_SF;
    if ((al & 0xF) > 9) {
        // Adding 0x106 to AX adds 6 to AL and 1 to AH, and a carry out of AL reaches AH as well.
        // AX 0x000B becomes 0x0111, then 0x0101 once AL is masked. The upper half of EAX is kept.
        guest_regs.eax = (guest_regs.eax & 0xFFFF0000u) | ((guest_regs.eax + 0x106) & 0xFFFF);
        f |= FLAG_CF | FLAG_AF;
        if (al >= 0x7A && al <= 0x7F) f |= FLAG_OF;
        if (al == 0xFA) f |= FLAG_ZF;
    } else if (af) {
        guest_regs.eax = (guest_regs.eax & 0xFFFF0000u) | ((guest_regs.eax + 0x106) & 0xFFFF);
        f |= FLAG_CF | FLAG_AF;
    } else if (al == 0) {
        f |= FLAG_ZF;
    }
    // Parity comes from the adjusted AL before its high nibble is cleared, so the order of these
    // two lines matters.
    f |= parity_table[AL()];
    SetAL(AL() & 0xF);
    guest_regs.flags = f;
    LazyFlags_Discard();
    return END_NEXT;
}

template <class P> int32_t Op_AAS(P&) {
    const uint8_t al = AL();
    const bool af = LazyFlags_AF() != 0;
    uint64_t f = guest_regs.flags & ~(FLAG_CF | FLAG_AF | FLAG_SF | FLAG_ZF | FLAG_PF | FLAG_OF);
    if ((al & 0xF) > 9) {
        // AL - 6 has bit 7 set from 0x86 upwards. A low nibble above 9 rules out a borrow and the
        // 0x80 to 0x85 range, so those cases are handled only in the AF branch.
        if (al >= 0x86) f |= FLAG_SF;
        // The subtraction spans AX so that a borrow from AL reaches AH: 0x020F becomes 0x0109.
        guest_regs.eax = (guest_regs.eax & 0xFFFF0000u) | ((guest_regs.eax - 0x106) & 0xFFFF);
        f |= FLAG_CF | FLAG_AF;
    } else if (af) {
        if (al >= 0x80 && al <= 0x85) f |= FLAG_OF;
        if (al < 0x06 || al >= 0x86) f |= FLAG_SF;
        guest_regs.eax = (guest_regs.eax & 0xFFFF0000u) | ((guest_regs.eax - 0x106) & 0xFFFF);
        f |= FLAG_CF | FLAG_AF;
    } else if (al & 0x80) {
        f |= FLAG_SF;
    }
    // ZF and PF describe AL after the adjustment but before masking; AL 0x06 with AF set gives
    // 0x00 and so ZF.
    if (AL() == 0) f |= FLAG_ZF;
    f |= parity_table[AL()];
    SetAL(AL() & 0xF);
    guest_regs.flags = f;
    LazyFlags_Discard();
    return END_NEXT;
}

// Shared by AAM and AAD. The pending operation is dropped so that it cannot override the flags
// written here.
inline void SetSzpClearOthers(uint8_t al) {
    LazyFlags_Discard();
    guest_regs.flags = (guest_regs.flags & ~FLAGS_CONDITION) | SzpOf(al);
}

template <class P> int32_t Op_AAM(P& p) {
    const uint8_t imm = Fetch8(p);
    // A zero divisor raises the divide error before the division and before EAX or the flags
    // change.
    if (imm == 0) return Fault(p, EXC_DE);
    const uint8_t al = AL();
    // The immediate is the number base. AL 0x4F (79) with base 10 gives q 7 and r 9, so AX becomes
    // 0x0709, and the flags follow r.
    const uint8_t q = al / imm, r = al % imm;
    guest_regs.eax = (guest_regs.eax & 0xFFFF0000u) | (uint32_t(q) << 8) | r;
    SetSzpClearOthers(r);
    return END_NEXT;
}

template <class P> int32_t Op_AAD(P& p) {
    const uint32_t imm = Fetch8(p);
    // The inverse of AAM: AX 0x0709 with base 10 gives 9 + 7 * 10 = 0x4F. The sum is cut to 8 bits
    // and AH ends up zero.
    const uint8_t al = static_cast<uint8_t>(AL() + ((guest_regs.eax >> 8) & 0xFF) * imm);
    guest_regs.eax = (guest_regs.eax & 0xFFFF0000u) | al;
    SetSzpClearOthers(al);
    return END_NEXT;
}

// Only reads CF, so a pending lazy operation stays in place and no flag changes.
template <class P> int32_t Op_Salc(P&) { SetAL(LazyFlags_CF() ? 0xFF : 0); return END_NEXT; }

// base is the operation's first opcode. Byte forms ignore the operand size, so the loop stores
// them in both halves; word forms need one instance per half. For Sub, 0x200 + 0x28 + 3 = 0x22B is
// the 32-bit register-from-r/m form.
template <class P, Alu op, unsigned base> void PutAlu(Handler<P>* t) {
    for (unsigned o = 0; o < 0x400; o += 0x200) {
        t[o + base + 0] = ModrmEntry<AluEG<op>, P, uint8_t>();
        t[o + base + 2] = ModrmEntry<AluGE<op>, P, uint8_t>();
        t[o + base + 4] = &Op_AluAI<P, op, uint8_t>;
    }
    t[base + 1] = ModrmEntry<AluEG<op>, P, uint16_t>();
    t[base + 3] = ModrmEntry<AluGE<op>, P, uint16_t>();
    t[base + 5] = &Op_AluAI<P, op, uint16_t>;
    t[0x200 + base + 1] = ModrmEntry<AluEG<op>, P, uint32_t>();
    t[0x200 + base + 3] = ModrmEntry<AluGE<op>, P, uint32_t>();
    t[0x200 + base + 5] = &Op_AluAI<P, op, uint32_t>;
}

// r is both the register number and the slot offset, as the register is encoded in the opcode's
// low three bits.
template <class P, unsigned... r>
void PutIncDec(Handler<P>* t, std::integer_sequence<unsigned, r...>) {
    ((t[0x40 + r] = &Op_IncReg<P, uint16_t, r>), ...);
    ((t[0x240 + r] = &Op_IncReg<P, uint32_t, r>), ...);
    ((t[0x48 + r] = &Op_DecReg<P, uint16_t, r>), ...);
    ((t[0x248 + r] = &Op_DecReg<P, uint32_t, r>), ...);
}

}  // namespace

template <class P> void FillAluOpcodes(Handler<P>* t) {
    PutAlu<P, Alu::Add, 0x00>(t);
    PutAlu<P, Alu::Or, 0x08>(t);
    PutAlu<P, Alu::Adc, 0x10>(t);
    PutAlu<P, Alu::Sbb, 0x18>(t);
    PutAlu<P, Alu::And, 0x20>(t);
    PutAlu<P, Alu::Sub, 0x28>(t);
    PutAlu<P, Alu::Xor, 0x30>(t);
    PutAlu<P, Alu::Cmp, 0x38>(t);
    SHARED(0x27, &Op_DAA<P>);
    SHARED(0x2F, &Op_DAS<P>);
    SHARED(0x37, &Op_AAA<P>);
    SHARED(0x3F, &Op_AAS<P>);
    // 0x69 carries an immediate of the operand's size, 0x6B a sign-extended byte.
    t[0x69] = &Op_ImulImm<P, uint16_t, false>; t[0x269] = &Op_ImulImm<P, uint32_t, false>;
    t[0x6B] = &Op_ImulImm<P, uint16_t, true>; t[0x26B] = &Op_ImulImm<P, uint32_t, true>;
    FillGroupOpcodes(t);
    SHARED(0x84, &Op_TestEG<P, uint8_t>);
    SIZED(0x85, Op_TestEG);
    SHARED(0xA8, &Op_TestAI<P, uint8_t>);
    SIZED(0xA9, Op_TestAI);
    SHARED(0xD4, &Op_AAM<P>);
    SHARED(0xD5, &Op_AAD<P>);
    SHARED(0xD6, &Op_Salc<P>);
    PutIncDec(t, std::make_integer_sequence<unsigned, 8>{});
}

// The body is visible only in this file, so a new core type needs its own line here or its table
// builder will not link.
template void FillAluOpcodes<NormalCore>(Handler<NormalCore>*);
template void FillAluOpcodes<SimpleCore>(Handler<SimpleCore>*);
template void FillAluOpcodes<PrefetchCore>(Handler<PrefetchCore>*);
template void FillAluOpcodes<FullCore>(Handler<FullCore>*);

}  // namespace core
