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

// ZF and CF inline, for the branches and carries of the interpreter cores; CF only for the
// kinds that leave it plainly or read it off their operands, the rest through LazyFlags_CF.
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
[[gnu::always_inline]] inline bool LazyFlags_CarrySet() {
    const uint64_t k = lazy_flags.kind;
    if (k >= LF_SUB8 && k <= LF_CMP32 && (k < LF_XOR8 || k > LF_XOR32)) {   // SUB and CMP
        const uint32_t m = lazy_result_mask[k];
        return (lazy_flags.op1 & m) < (lazy_flags.op2 & m);
    }
    if (k >= LF_INC8 && k <= LF_DEC32) return (guest_regs.flags & FLAG_CF) != 0;
    if (k >= LF_ADD8 && k <= LF_ADD32) {   // INC and DEC after an ADD, above all
        const uint32_t m = lazy_result_mask[k];
        return (lazy_flags.result & m) < (lazy_flags.op1 & m);
    }
    if (k >= LF_NEG8 && k <= LF_NEG32) return (lazy_flags.op1 & lazy_result_mask[k]) != 0;
    if ((k >= LF_OR8 && k <= LF_OR32) || (k >= LF_AND8 && k <= LF_AND32) || (k >= LF_XOR8 && k <= LF_XOR32) ||
        (k >= LF_TEST8 && k <= LF_TEST32))
        return false;
    return LazyFlags_CF() != 0;
}
