// Lazy condition flags: arithmetic records its operands, result and kind in lazy_flags, and a
// flag is computed only when read. The kind numbers are shared with the recompiler.
// Byte kinds read only the low 8 bits of op1/op2/result, word kinds the low 16.
#pragma once
#include <array>
#include <cstdint>
#include <type_traits>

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
// own width as the evaluator does; no call, so the bodies it is inlined in keep no registers.
[[gnu::always_inline]] inline bool LazyFlags_CarrySet() {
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
        LF_CARRY_WIDTHS(LF_SHR8, return (T(l.op1) >> ((l.op2 - 1) & 31)) & 1;)
        LF_CARRY_WIDTHS(LF_SAR8, return (uint32_t(int32_t(std::make_signed_t<T>(l.op1)) >> ((l.op2 - 1) & 31))) & 1;)
        case LF_SHL8: return l.op2 <= 8 && ((uint8_t(l.op1) >> (8 - l.op2)) & 1);
        case LF_SHL16: return l.op2 <= 16 && ((uint16_t(l.op1) >> (16 - l.op2)) & 1);
        case LF_SHL32: case LF_SHLD16: case LF_SHLD32: return (l.op1 >> ((32 - l.op2) & 31)) & 1;
        case LF_SHRD16: case LF_SHRD32: return (l.op1 >> ((l.op2 - 1) & 31)) & 1;
        case LF_NONE:
        case LF_INC8: case LF_INC16: case LF_INC32:
        case LF_DEC8: case LF_DEC16: case LF_DEC32:
            return (guest_regs.flags & FLAG_CF) != 0;
        default:   // OR, AND, XOR, TEST
            return false;
    }
#undef LF_CARRY_WIDTHS
}
// LazyFlags_MaterializeNoCFOF with the kinds MUL and IMUL mostly follow inline: it returns
// FLAGS with PF, ZF, SF and AF settled and the record discarded (ZF only when kZero: MUL sets
// its own). A table gives each ALU kind
// its sign bit and whether AF is the carry out of bit 3 (ADD, ADC, SUB, SBB, CMP) or clear
// (the logic kinds); a sign bit of 0 sends the others to the materialiser.
struct LazyLowRule {
    uint32_t top, af;
};
inline constexpr std::array<LazyLowRule, 64> lazy_low_rule = [] {
    std::array<LazyLowRule, 64> t{};
    for (uint64_t k = LF_ADD8; k <= LF_TEST32; ++k) {
        if (k >= LF_INC8 && k <= LF_DEC32) continue;
        const bool logic = (k >= LF_OR8 && k <= LF_OR32) || (k >= LF_AND8 && k <= LF_AND32) ||
                           (k >= LF_XOR8 && k <= LF_XOR32) || k >= LF_TEST8;
        t[k] = {1u << (LazyFlags_KindBits(k) - 1), logic ? 0u : static_cast<uint32_t>(FLAG_AF)};
    }
    return t;
}();
template <bool kZero = true> [[gnu::always_inline]] inline uint64_t LazyFlags_SettleNoCFOF() {
    const LazyFlags& l = lazy_flags;
    const uint64_t k = l.kind;
    const LazyLowRule rule = lazy_low_rule[k & 63];
    if (k >= lazy_low_rule.size() || rule.top == 0) [[unlikely]] {
        LazyFlags_MaterializeNoCFOF();
        return guest_regs.flags;
    }
    const uint32_t r = l.result & (rule.top | (rule.top - 1));
    uint64_t f = (guest_regs.flags & ~(FLAG_PF | FLAG_ZF | FLAG_SF | FLAG_AF)) | parity_table[r & 0xFF];
    if (kZero && r == 0) f |= FLAG_ZF;
    if (r & rule.top) f |= FLAG_SF;
    f |= (l.op1 ^ l.op2 ^ l.result) & rule.af;
    guest_regs.flags = f;
    lazy_flags.kind = LF_NONE;
    return f;
}

