// Evaluation of the pending condition-flag record. Each evaluator is one switch over the kind;
// the materialiser computes every flag of a kind inline.
#include "processor/lazyflags.h"

namespace {

// Width 32 is handled apart because shifting a 32-bit one by 32 is undefined in C++.
inline uint32_t WidthMask(unsigned bits) { return bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }
inline uint32_t TopBit(unsigned bits) { return 1u << (bits - 1); }

enum Op { O_NONE, O_ADD, O_OR, O_ADC, O_SBB, O_AND, O_SUB, O_XOR, O_CMP, O_INC, O_DEC, O_TEST,
          O_SHL, O_SHR, O_SAR, O_NEG, O_SHLD, O_SHRD };

// Maps a kind to its operation with the width stripped. The double shifts and NEG are numbered
// outside the run of byte, word and dword triples, so they must be picked off before the division.
inline Op KindOp(uint64_t k) {
    if (k == 0) return O_NONE;
    if (k == LF_SHLD16 || k == LF_SHLD32) return O_SHLD;
    if (k == LF_SHRD16 || k == LF_SHRD32) return O_SHRD;
    if (k >= LF_NEG8 && k <= LF_NEG32) return O_NEG;
    // The order must follow the triples of the kind numbers: LF_SUB16 is 17, and (17 - 1) / 3 = 5
    // selects O_SUB. Only kinds 1 to 42 may get here, as a larger one would index past the table.
    static constexpr Op kOps[] = {O_ADD, O_OR, O_ADC, O_SBB, O_AND, O_SUB, O_XOR, O_CMP,
                                  O_INC, O_DEC, O_TEST, O_SHL, O_SHR, O_SAR};
    return kOps[(k - 1) / 3];
}

uint32_t ComputeCF(Op op, unsigned w) {
    const LazyFlags& l = lazy_flags;
    const uint32_t m = WidthMask(w);
    const uint32_t a = l.op1 & m, b = l.op2 & m, r = l.result & m;
    switch (op) {
        // A wrapped sum is smaller than either operand: F0h + 20h gives 10h in a byte, below F0h.
        case O_ADD: return r < a;
        // With a carry in, a result equal to op1 means op2 plus the carry made a full wrap, which
        // the comparison alone would miss.
        case O_ADC: return (r < a) || (l.carry_in && r == a);
        case O_SUB: case O_CMP: return a < b;
        // Subtracting an all-ones op2 plus a borrow takes away the full range, so the result
        // equals op1 although a borrow occurred; the second test catches that.
        case O_SBB: return (a < r) || (l.carry_in && b == m);
        // INC and DEC do not change CF, so it is read from FLAGS. An earlier operation's carry
        // must therefore be settled there before an INC or DEC record replaces its own.
        case O_INC: case O_DEC: case O_NONE: return static_cast<uint32_t>(guest_regs.flags & FLAG_CF);
        case O_SHL:
            if (w == 32) return (l.op1 >> ((32 - l.op2) & 31)) & 1;
            // A byte or word can be shifted by more than its width; only zeros leave then, and the
            // subtraction below would go negative. Count 8 on a byte still reads bit 0.
            if (l.op2 > w) return 0;
            return (a >> (w - l.op2)) & 1;
        // Both widths read op1 as a full 32-bit value, counting down from bit 31, so it is used
        // unmasked.
        case O_SHLD: return (l.op1 >> ((32 - l.op2) & 31)) & 1;
        case O_SHR: return (a >> ((l.op2 - 1) & 31)) & 1;
        case O_SHRD: return (l.op1 >> ((l.op2 - 1) & 31)) & 1;
        case O_SAR: {
            // Sign extension to 32 bits lets counts beyond the width read copies of the sign: 80h
            // shifted by 12 yields a carry of 1.
            int32_t v = static_cast<int32_t>(a << (32 - w)) >> (32 - w);
            return (static_cast<uint32_t>(v >> ((l.op2 - 1) & 31))) & 1;
        }
        case O_NEG: return a != 0;
        default: return 0;
    }
}

uint32_t ComputeAF(Op op, unsigned w) {
    const LazyFlags& l = lazy_flags;
    switch (op) {
        case O_ADD: case O_ADC: case O_SUB: case O_SBB: case O_CMP:
            // Bit 4 of this XOR is the carry or borrow into bit 4: 0Fh + 01h = 10h gives 1Eh,
            // whose bit 4 is set.
            return (l.op1 ^ l.op2 ^ l.result) & 0x10;
        case O_INC: return (l.result & 0xF) == 0 ? 0x10 : 0;
        case O_DEC: return (l.result & 0xF) == 0xF ? 0x10 : 0;
        case O_SHL: case O_SHR: case O_SAR: return (l.op2 & 31) ? 0x10 : 0;
        case O_NEG: return (l.op1 & 0xF) ? 0x10 : 0;
        case O_NONE: return static_cast<uint32_t>(guest_regs.flags & FLAG_AF);
        default: (void)w; return 0;
    }
}

uint32_t ComputeOF(Op op, unsigned w) {
    const LazyFlags& l = lazy_flags;
    const uint32_t m = WidthMask(w), top = TopBit(w);
    const uint32_t r = l.result & m;
    switch (op) {
        // Overflow needs operands of equal sign and a result of the other sign, as in 7Fh + 01h =
        // 80h.
        case O_ADD: case O_ADC: return ((l.op2 ^ l.result) & ~(l.op1 ^ l.op2)) & top;
        // For subtraction the operands must differ in sign and the result must differ from op1, as
        // in 80h - 01h = 7Fh.
        case O_SUB: case O_SBB: case O_CMP: return ((l.op1 ^ l.op2) & (l.op1 ^ l.result)) & top;
        case O_INC: return r == top;
        case O_DEC: return r == top - 1;
        case O_NEG: return (l.op1 & m) == top;
        case O_SHL: return ((l.op1 ^ l.result) & top);
        case O_SHLD: case O_SHRD: return w == 16 ? ((l.op1 ^ l.result) & 0x8000) : ((l.op1 ^ l.result) & 0x80000000u);
        case O_SHR: return (l.op2 & 31) == 1 ? (l.op1 & top) : 0;
        case O_NONE: return static_cast<uint32_t>(guest_regs.flags & FLAG_OF);
        default: return 0;
    }
}

}  // namespace

// The readers leave the record pending and return zero or non-zero, not always 1, so test the
// result against zero. Width 32 stands in for LF_NONE, which has no width of its own.
uint32_t LazyFlags_CF() {
    const uint64_t k = lazy_flags.kind;
    return ComputeCF(KindOp(k), k ? LazyFlags_KindBits(k) : 32);
}

uint32_t LazyFlags_AF() {
    const uint64_t k = lazy_flags.kind;
    return ComputeAF(KindOp(k), k ? LazyFlags_KindBits(k) : 32);
}

uint32_t LazyFlags_ZF() {
    const uint64_t k = lazy_flags.kind;
    if (k == LF_NONE) return static_cast<uint32_t>(guest_regs.flags & FLAG_ZF);
    return (lazy_flags.result & WidthMask(LazyFlags_KindBits(k))) == 0;
}

uint32_t LazyFlags_SF() {
    const uint64_t k = lazy_flags.kind;
    if (k == LF_NONE) return static_cast<uint32_t>(guest_regs.flags & FLAG_SF);
    return lazy_flags.result & TopBit(LazyFlags_KindBits(k));
}

uint32_t LazyFlags_OF() {
    const uint64_t k = lazy_flags.kind;
    return ComputeOF(KindOp(k), k ? LazyFlags_KindBits(k) : 32);
}

uint32_t LazyFlags_PF() {
    if (lazy_flags.kind == LF_NONE) return static_cast<uint32_t>(guest_regs.flags & FLAG_PF);
    // Parity covers the low byte only, whatever the operand width.
    return parity_table[lazy_flags.result & 0xFF];
}

namespace {

// PF, ZF, SF and (except after SHLD/SHRD, which leave it as FLAGS holds it) AF.
uint64_t LowFlags(Op op, unsigned w, uint64_t flags) {
    const uint32_t r = lazy_flags.result & WidthMask(w);
    uint64_t f = flags & ~(FLAG_PF | FLAG_ZF | FLAG_SF);
    f |= parity_table[r & 0xFF];
    if (r == 0) f |= FLAG_ZF;
    if (r & TopBit(w)) f |= FLAG_SF;
    if (op != O_SHLD && op != O_SHRD) f = (f & ~FLAG_AF) | ComputeAF(op, w);
    return f;
}

}  // namespace

uint64_t LazyFlags_Materialize() {
    const uint64_t k = lazy_flags.kind;
    if (k == LF_NONE) return guest_regs.flags;
    const Op op = KindOp(k);
    const unsigned w = LazyFlags_KindBits(k);
    // CF and OF are cleared only in the local copy. For INC and DEC, ComputeCF still has to read
    // the old carry from guest_regs.flags, so that is written after both computations.
    uint64_t f = LowFlags(op, w, guest_regs.flags) & ~(FLAG_CF | FLAG_OF);
    if (ComputeCF(op, w)) f |= FLAG_CF;
    if (ComputeOF(op, w)) f |= FLAG_OF;
    guest_regs.flags = f;
    lazy_flags.kind = LF_NONE;
    return f;
}

// CF and OF stay as FLAGS already held them, and the pending ones are lost with the record. This
// suits a caller that sets both itself.
void LazyFlags_MaterializeNoCFOF() {
    const uint64_t k = lazy_flags.kind;
    if (k == LF_NONE) return;
    guest_regs.flags = LowFlags(KindOp(k), LazyFlags_KindBits(k), guest_regs.flags);
    lazy_flags.kind = LF_NONE;
}
