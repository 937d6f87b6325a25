// Lazy condition flags: arithmetic records its operands, result and kind in lazy_flags, and a
// flag is computed only when read. The kind numbers are shared with the recompiler.
// Byte kinds read only the low 8 bits of op1/op2/result, word kinds the low 16.
#pragma once
#include <array>
#include <cstdint>

#include "processor/cpu.h"

enum LazyFlagKind : uint64_t {
    LF_NONE = 0,
    LF_ADD8 = 1, LF_ADD16, LF_ADD32,
    LF_OR8 = 4, LF_OR16, LF_OR32,
    LF_ADC8 = 7, LF_ADC16, LF_ADC32,
    LF_SBB8 = 10, LF_SBB16, LF_SBB32,
    LF_AND8 = 13, LF_AND16, LF_AND32,
    LF_SUB8 = 16, LF_SUB16, LF_SUB32,
    LF_XOR8 = 19, LF_XOR16, LF_XOR32,
    LF_CMP8 = 22, LF_CMP16, LF_CMP32,
    LF_INC8 = 25, LF_INC16, LF_INC32,
    LF_DEC8 = 28, LF_DEC16, LF_DEC32,
    LF_TEST8 = 31, LF_TEST16, LF_TEST32,
    LF_SHL8 = 34, LF_SHL16, LF_SHL32,
    LF_SHR8 = 37, LF_SHR16, LF_SHR32,
    LF_SAR8 = 40, LF_SAR16, LF_SAR32,
    LF_NEG8 = 55, LF_NEG16, LF_NEG32,
    LF_SHLD16 = 58, LF_SHLD32 = 59,
    LF_SHRD16 = 60, LF_SHRD32 = 61,
};

// Entry i is FLAG_PF when i has an even number of set bits.
inline constexpr std::array<uint16_t, 256> parity_table = [] {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned bits = 0;
        for (unsigned b = 0; b < 8; ++b) bits += (i >> b) & 1;
        t[i] = (bits & 1) ? 0 : static_cast<uint16_t>(FLAG_PF);
    }
    return t;
}();

// Operand width in bits of a kind other than LF_NONE.
constexpr unsigned LazyFlags_KindBits(uint64_t k) {
    if (k >= LF_SHLD16) return (k == LF_SHLD16 || k == LF_SHRD16) ? 16 : 32;
    switch ((k - 1) % 3) {
        case 0: return 8;
        case 1: return 16;
        default: return 32;
    }
}

uint32_t LazyFlags_CF();
uint32_t LazyFlags_AF();
uint32_t LazyFlags_ZF();
uint32_t LazyFlags_SF();
uint32_t LazyFlags_OF();
uint32_t LazyFlags_PF();
uint64_t LazyFlags_Materialize();
void LazyFlags_MaterializeNoCFOF();
inline void LazyFlags_Discard() { lazy_flags.kind = LF_NONE; }
// An operation's record: its operands and result (in its width) and its kind.
[[gnu::always_inline]] inline void LazyFlags_Record(uint32_t op1, uint32_t op2, uint32_t result, uint64_t kind) {
    lazy_flags.op1 = op1;
    lazy_flags.op2 = op2;
    lazy_flags.result = result;
    lazy_flags.kind = kind;
}

// ZF and CF inline, for the branches and carries of the interpreter cores.
inline constexpr std::array<uint32_t, 64> lazy_result_mask = [] {
    std::array<uint32_t, 64> t{};
    for (uint64_t k = 1; k <= LF_SHRD32; ++k) {
        const unsigned bits = LazyFlags_KindBits(k);
        t[k] = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    }
    return t;
}();
inline bool LazyFlags_ZeroSet() {
    const uint64_t k = lazy_flags.kind;
    if (k == LF_NONE || k >= lazy_result_mask.size()) [[unlikely]] return LazyFlags_ZF() != 0;
    return (lazy_flags.result & lazy_result_mask[k]) == 0;
}
// CF of the pending record in one jump on the kind, each case reading it off the record in its
// own width: 0 or 1, or 2 for the shifts, whose carry the evaluator gives.
inline constexpr unsigned LF_CARRY_EVALUATE = 2;
[[gnu::always_inline]] inline unsigned LazyFlags_CarryInline() {
    const LazyFlags& l = lazy_flags;
#define LF_CARRY_WIDTHS(K8, EXPR)                                                              \
    case K8: { using T = uint8_t; EXPR }                                                        \
    case K8 + 1: { using T = uint16_t; EXPR }                                                   \
    case K8 + 2: { using T = uint32_t; EXPR }
    switch (l.kind) {
        LF_CARRY_WIDTHS(LF_ADD8, return T(l.result) < T(l.op1);)
        LF_CARRY_WIDTHS(LF_SUB8, return T(l.op1) < T(l.op2);)
        LF_CARRY_WIDTHS(LF_CMP8, return T(l.op1) < T(l.op2);)
        LF_CARRY_WIDTHS(LF_NEG8, return T(l.op1) != 0;)
        LF_CARRY_WIDTHS(LF_ADC8, return T(l.result) < T(l.op1) || (l.carry_in && T(l.result) == T(l.op1));)
        LF_CARRY_WIDTHS(LF_SBB8, return T(l.op1) < T(l.result) || (l.carry_in && T(l.op2) == T(~T(0)));)
        case LF_NONE:
        case LF_INC8: case LF_INC16: case LF_INC32:
        case LF_DEC8: case LF_DEC16: case LF_DEC32:
            return (guest_regs.flags & FLAG_CF) != 0;
        case LF_OR8: case LF_OR16: case LF_OR32:
        case LF_AND8: case LF_AND16: case LF_AND32:
        case LF_XOR8: case LF_XOR16: case LF_XOR32:
        case LF_TEST8: case LF_TEST16: case LF_TEST32:
            return 0;
        default:
            return LF_CARRY_EVALUATE;
    }
#undef LF_CARRY_WIDTHS
}
[[gnu::always_inline]] inline bool LazyFlags_CarrySet() {
    const unsigned c = LazyFlags_CarryInline();
    return c == LF_CARRY_EVALUATE ? LazyFlags_CF() != 0 : c != 0;
}
// LazyFlags_MaterializeNoCFOF with the kinds MUL and IMUL mostly follow inline: it returns
// FLAGS with PF, ZF, SF and AF settled and the record discarded.
[[gnu::always_inline]] inline uint64_t LazyFlags_SettleNoCFOF() {
    const LazyFlags& l = lazy_flags;
    uint32_t top, af = 0;
#define LF_LOW_WIDTHS(K8) case K8: top = 0x80; break; case K8 + 1: top = 0x8000; break; case K8 + 2: top = 0x80000000u; break;
    switch (l.kind) {
        LF_LOW_WIDTHS(LF_OR8) LF_LOW_WIDTHS(LF_AND8) LF_LOW_WIDTHS(LF_XOR8) LF_LOW_WIDTHS(LF_TEST8)
        case LF_ADD8: case LF_ADC8: case LF_SBB8: case LF_SUB8: case LF_CMP8:
            top = 0x80; af = 1; break;
        case LF_ADD16: case LF_ADC16: case LF_SBB16: case LF_SUB16: case LF_CMP16:
            top = 0x8000; af = 1; break;
        case LF_ADD32: case LF_ADC32: case LF_SBB32: case LF_SUB32: case LF_CMP32:
            top = 0x80000000u; af = 1; break;
        default:
            LazyFlags_MaterializeNoCFOF();
            return guest_regs.flags;
    }
#undef LF_LOW_WIDTHS
    const uint32_t r = l.result & (top | (top - 1));
    uint64_t f = (guest_regs.flags & ~(FLAG_PF | FLAG_ZF | FLAG_SF | FLAG_AF)) | parity_table[r & 0xFF];
    if (r == 0) f |= FLAG_ZF;
    if (r & top) f |= FLAG_SF;
    if (af) f |= (l.op1 ^ l.op2 ^ l.result) & FLAG_AF;
    guest_regs.flags = f;
    lazy_flags.kind = LF_NONE;
    return f;
}

// FLAGS' CF set from the pending record, which stays pending (INC and DEC read it there);
// returns pass.
uint32_t LazyFlags_StoreCarry(uint32_t pass);
