// The arithmetic of the integer opcodes, one formula each, shared by the interpreter bodies and
// the routines that translated code calls: the ALU with its lazy-flag record, NEG, the shifts
// and rotates, SHLD/SHRD, multiply and divide, IMUL's two- and three-operand form and SAHF.
// kFlags false gives the same result without touching lazy_flags or FLAGS.
#pragma once
#include <cstdint>
#include <limits>
#include <type_traits>

#include "processor/core_support.h"

namespace core {

// ---- ALU ----

enum class Alu { Add, Or, Adc, Sbb, And, Sub, Xor, Cmp };

template <Alu op, typename T, bool kFlags = true>
inline T DoAlu(T a, T b) {
    constexpr uint64_t w = W<T>;
    T r;
    uint64_t kind;
    uint32_t carry = 0;
    if constexpr (op == Alu::Adc || op == Alu::Sbb) {
        carry = LazyFlags_CarrySet();
        if constexpr (kFlags) lazy_flags.carry_in = carry;
    }
    switch (op) {
        case Alu::Add: r = static_cast<T>(a + b); kind = LF_ADD8 + w; break;
        case Alu::Or:  r = static_cast<T>(a | b); kind = LF_OR8 + w; break;
        case Alu::Adc: r = static_cast<T>(a + b + carry); kind = LF_ADC8 + w; break;
        case Alu::Sbb: r = static_cast<T>(a - (b + carry)); kind = LF_SBB8 + w; break;
        case Alu::And: r = static_cast<T>(a & b); kind = LF_AND8 + w; break;
        case Alu::Sub: r = static_cast<T>(a - b); kind = LF_SUB8 + w; break;
        case Alu::Xor: r = static_cast<T>(a ^ b); kind = LF_XOR8 + w; break;
        default:       r = static_cast<T>(a - b); kind = LF_CMP8 + w; break;
    }
    if constexpr (kFlags) LazyFlags_Record(a, b, r, kind);
    return r;
}

template <typename T> inline void SetTest(T a, T b) { LazyFlags_Record(a, b, static_cast<T>(a & b), LF_TEST8 + W<T>); }

template <typename T> inline T DoNeg(T v) {
    const T r = static_cast<T>(0 - v);
    lazy_flags.op1 = v;
    lazy_flags.result = r;
    lazy_flags.kind = LF_NEG8 + W<T>;
    return r;
}

// ---- shifts and rotates ----

// Group 2 operation reg by count (the instruction's count, masked here) on the operand that load
// reads; store gets the result. Neither is called when the operation changes nothing.
template <typename T, bool kFlags, class Load, class Store>
[[gnu::always_inline]] inline void ShiftRotate(unsigned reg, uint32_t count, Load&& load, Store&& store) {
    constexpr unsigned w = BITS<T>;
    count &= 0x1F;
    if (!count) return;
    switch (reg) {
        case 0: case 1: {   // ROL, ROR
            const unsigned n = w == 32 ? count : count % w;
            T v = load();
            if constexpr (kFlags) LazyFlags_MaterializeNoCFOF();
            if (n) {
                v = reg == 0 ? static_cast<T>((v << n) | (v >> (w - n)))
                             : static_cast<T>((v >> n) | (v << (w - n)));
                store(v);
            }
            if constexpr (kFlags) {
                uint64_t f = guest_regs.flags & ~(FLAG_CF | FLAG_OF);
                if (reg == 0) {
                    if (v & 1) f |= FLAG_CF;
                    if ((v & 1) ^ ((v >> (w - 1)) & 1)) f |= FLAG_OF;
                } else {
                    if (v & TOP<T>) f |= FLAG_CF;
                    if (((v >> (w - 1)) ^ (v >> (w - 2))) & 1) f |= FLAG_OF;
                }
                guest_regs.flags = f;
            }
            return;
        }
        case 2: case 3: {   // RCL, RCR over W+1 bits; they read CF, so they always record flags
            const unsigned n = w == 32 ? count : count % (w + 1);
            if (!n) return;
            const T v = load();
            LazyFlags_Materialize();
            const uint64_t cf = guest_regs.flags & FLAG_CF;
            const uint64_t t = (cf << w) | v;
            const uint64_t all = (uint64_t(1) << (w + 1)) - 1;
            const uint64_t rot = reg == 2 ? (((t << n) | (t >> (w + 1 - n))) & all)
                                          : (((t >> n) | (t << (w + 1 - n))) & all);
            const T r = static_cast<T>(rot);
            store(r);
            uint64_t f = guest_regs.flags & ~(FLAG_CF | FLAG_OF);
            const uint64_t ncf = (rot >> w) & 1;
            if (ncf) f |= FLAG_CF;
            const uint64_t msb = (r >> (w - 1)) & 1;
            if (reg == 2 ? (ncf ^ msb) : (msb ^ ((r >> (w - 2)) & 1))) f |= FLAG_OF;
            guest_regs.flags = f;
            return;
        }
        case 4: case 6: {   // SHL
            const T v = load();
            const T r = static_cast<T>(static_cast<uint32_t>(v) << count);
            store(r);
            if constexpr (kFlags) LazyFlags_Record(v, count, r, LF_SHL8 + W<T>);
            return;
        }
        case 5: {   // SHR
            const T v = load();
            const T r = static_cast<T>(static_cast<uint32_t>(v) >> count);
            store(r);
            if constexpr (kFlags) LazyFlags_Record(v, count, r, LF_SHR8 + W<T>);
            return;
        }
        default: {   // SAR
            if (w < 32 && count > w) count = w;
            const T v = load();
            const int32_t sv = static_cast<Signed<T>>(v);
            const T r = static_cast<T>(sv >> (count > 31 ? 31 : count));
            store(r);
            if constexpr (kFlags) LazyFlags_Record(v, count, r, LF_SAR8 + W<T>);
            return;
        }
    }
}

// SHLD (kLeft) or SHRD of dst with bits of src by n (1-31, already masked). A word count above 16
// shifts bits of src in again.
template <typename T, bool kLeft, bool kFlags = true>
inline T DoubleShift(T dst, T src, uint32_t n) {
    T r;
    uint32_t v;
    if constexpr (sizeof(T) == 4) {
        r = kLeft ? (dst << n) | (src >> (32 - n)) : (dst >> n) | (src << (32 - n));
        v = dst;
    } else {
        if constexpr (kLeft) {
            v = (uint32_t(dst) << 16) | src;
            uint32_t x = v << n;
            if (n > 16) x |= uint32_t(src) << (n - 16);
            r = static_cast<T>(x >> 16);
        } else {
            v = (uint32_t(src) << 16) | dst;
            uint32_t x = v >> n;
            if (n > 16) x |= uint32_t(src) << (32 - n);
            r = static_cast<T>(x);
        }
    }
    if constexpr (kFlags) {
        // The materialisers keep FLAGS' AF after SHLD/SHRD: the pending record's AF goes there
        // first, so that it is the previous instruction's however often the flags were
        // materialised in between (which differs between cores and slicings).
        const uint64_t k = lazy_flags.kind;
        if (k != LF_NONE && k < LF_SHLD16) guest_regs.flags = (guest_regs.flags & ~FLAG_AF) | LazyFlags_AF();
        if constexpr (sizeof(T) == 4) LazyFlags_Record(v, n, r, kLeft ? LF_SHLD32 : LF_SHRD32);
        else LazyFlags_Record(v, n, r, kLeft ? LF_SHLD16 : LF_SHRD16);
    }
    return r;
}

// ---- multiply and divide ----

template <typename T> struct Wide;
template <> struct Wide<uint8_t> { using U = uint16_t; using S = int16_t; };
template <> struct Wide<uint16_t> { using U = uint32_t; using S = int32_t; };
template <> struct Wide<uint32_t> { using U = uint64_t; using S = int64_t; };

// The accumulator pair that holds a double-width value: AX for bytes, DX:AX, EDX:EAX.
template <typename T> inline typename Wide<T>::U GetPair() {
    if constexpr (sizeof(T) == 1) return static_cast<uint16_t>(guest_regs.eax);
    else return (static_cast<typename Wide<T>::U>(GetReg<T>(2)) << BITS<T>) | GetReg<T>(0);
}
template <typename T> inline void SetPair(T lo, T hi) {   // low half, high half
    if constexpr (sizeof(T) == 1) guest_regs.eax = (guest_regs.eax & 0xFFFF0000u) | (uint32_t(hi) << 8) | lo;
    else { SetReg<T>(0, lo); SetReg<T>(2, hi); }
}

// MUL and IMUL of the accumulator by the operand that load reads, into the pair.
template <typename T, class Load> [[gnu::always_inline]] inline void DoMul(Load&& load) {
    using U = typename Wide<T>::U;
    const U prod = static_cast<U>(static_cast<U>(GetReg<T>(0)) * load());
    const T lo = static_cast<T>(prod), hi = static_cast<T>(prod >> BITS<T>);
    SetPair<T>(lo, hi);
    const uint64_t f = LazyFlags_SettleNoCFOF<false>() & ~(FLAG_ZF | FLAG_CF | FLAG_OF);
    guest_regs.flags = f | (lo == 0 ? FLAG_ZF : 0) | (hi != 0 ? FLAG_CF | FLAG_OF : 0);
}
template <typename T, class Load> [[gnu::always_inline]] inline void DoImul(Load&& load) {
    using U = typename Wide<T>::U;
    using S = typename Wide<T>::S;
    const S prod = static_cast<S>(static_cast<S>(static_cast<Signed<T>>(GetReg<T>(0))) * static_cast<Signed<T>>(load()));
    const T lo = static_cast<T>(prod), hi = static_cast<T>(static_cast<U>(prod) >> BITS<T>);
    SetPair<T>(lo, hi);
    const uint64_t f = LazyFlags_SettleNoCFOF() & ~(FLAG_CF | FLAG_OF);
    guest_regs.flags = f | (prod != static_cast<Signed<T>>(lo) ? FLAG_CF | FLAG_OF : 0);
}

// DIV and IDIV of the pair by the divisor. True, with nothing changed, for a divide error: the
// quotient is formed in the double width, where no host division can trap, and range-checked.
template <typename T> inline bool DoDiv(T divisor) {
    using U = typename Wide<T>::U;
    if (divisor == 0) return true;
    const U dividend = GetPair<T>();
    const U q = dividend / divisor;
    if (q > static_cast<T>(~T(0))) return true;
    SetPair<T>(static_cast<T>(q), static_cast<T>(dividend % divisor));
    return false;
}
template <typename T> inline bool DoIdiv(T operand) {
    using S = typename Wide<T>::S;
    const Signed<T> divisor = static_cast<Signed<T>>(operand);
    if (divisor == 0) return true;
    const S dividend = static_cast<S>(GetPair<T>());
    // The one host overflow (most negative / -1) is caught before the host divides.
    if (divisor == -1) {
        if (dividend == std::numeric_limits<S>::min()) return true;
    }
    const S q = dividend / divisor;
    const S r = dividend % divisor;
    if (q < std::numeric_limits<Signed<T>>::min() || q > std::numeric_limits<Signed<T>>::max()) return true;
    SetPair<T>(static_cast<T>(q), static_cast<T>(r));
    return false;
}

// IMUL Gv,Ev and Gv,Ev,imm: the low half; CF and OF when the product does not fit it.
template <typename T> inline T ImulFlags(T a, T b) {
    using S = typename Wide<T>::S;
    const S p = static_cast<S>(static_cast<S>(static_cast<Signed<T>>(a)) * static_cast<Signed<T>>(b));
    const uint64_t f = LazyFlags_SettleNoCFOF() & ~(FLAG_CF | FLAG_OF);
    guest_regs.flags = f | (p != static_cast<Signed<T>>(static_cast<T>(p)) ? FLAG_CF | FLAG_OF : 0);
    return static_cast<T>(p);
}

// ---- stack ----

template <typename T> inline void DoPusha() {
    const T sp = GetReg<T>(4);
    for (unsigned r = 0; r < 8; ++r) Push<T>(r == 4 ? sp : GetReg<T>(r));
}
template <typename T> inline void DoPopa() {   // the slot of SP is skipped
    for (int r = 7; r >= 0; --r) {
        const T v = Pop<T>();
        if (r != 4) SetReg<T>(static_cast<unsigned>(r), v);
    }
}
template <typename T> inline void DoLeave() {
    guest_regs.esp = (guest_regs.ebp & cpu_state.stack.mask) | (guest_regs.esp & cpu_state.stack.notmask);
    SetReg<T>(5, Pop<T>());
}

// ---- flags ----

// SAHF: OF settled from the pending record, then SF ZF AF PF CF from AH.
inline void DoSahf(uint32_t ah) {
    guest_regs.flags = (guest_regs.flags & ~FLAG_OF) | (LazyFlags_OF() ? FLAG_OF : 0);
    LazyFlags_Discard();
    CPU_WriteFlags(ah & 0xFF, 0xD5);
}

}  // namespace core
