// The x87 unit: register stack, memory formats and the eight escapes.
#include "processor/fpu.h"

#include <bit>
#include <cmath>
#include <utility>

#include "machine/host.h"
#include "processor/core_support.h"

// Values and tags are kept by physical slot, and top names the slot that is ST(0). Code goes from
// a stack number to a slot through St, so pushing and popping move top and not the data.
FpuState fpu_state;

namespace {

constexpr uint16_t C0 = 0x0100, C1 = 0x0200, C2 = 0x0400, C3 = 0x4000;
// Exactly representable as a double, unlike the largest 64-bit integer, which makes it usable as
// an exclusive upper bound.
constexpr double TWO_63 = 9223372036854775808.0;

FpuState& F() { return fpu_state; }

// ---- the stack ----

inline uint32_t St(uint32_t i) { return (fpu_state.top + i) & 7; }
// Takes a physical slot and not a stack number, so ST(i) is Val(St(i)). FPU_SCRATCH is accepted as
// well.
inline double& Val(uint32_t slot) { return fpu_state.st[slot]; }
// top counts down and wraps, so a push at 0 goes to slot 7. The slot is marked valid but keeps its
// old contents until the caller stores a value.
inline void Push() {
    F().top = (F().top - 1) & 7;
    F().tag[F().top] = TAG_Valid;
}
// The slot is marked empty before top moves off it. The value itself remains, so emptiness has to
// be judged by the tag.
inline void Pop() {
    F().tag[F().top] = TAG_Empty;
    F().top = (F().top + 1) & 7;
}
inline void PushValue(double v, FpuTag tag = TAG_Valid) {
    Push();
    F().st[F().top] = v;
    F().tag[F().top] = tag;
}
// i is a slot. The tags travel with the values, so an empty or zero mark stays with its register.
void Exchange(uint32_t i) {
    std::swap(F().st[St(0)], F().st[i]);
    std::swap(F().tag[St(0)], F().tag[i]);
}
// The copy precedes the pop, while St(0) still names the source. When i is the top slot itself,
// the copy changes nothing and only the pop takes effect.
void CopyTo(uint32_t i, bool pop) {
    Val(i) = Val(St(0));
    F().tag[i] = F().tag[St(0)];
    if (pop) Pop();
}
// mask lists the bits to replace. Condition bits outside it, such as C1 during a comparison, keep
// their value.
inline void SetCodes(uint16_t codes, uint16_t mask) {
    F().sw = static_cast<uint16_t>((F().sw & ~mask) | codes);
}
// TOP is kept apart in fpu_state.top, so bits 11 to 13 of sw may be out of date and are replaced
// here: top 7 gives 3800h. Reads of the status word by the guest go through this function.
inline uint16_t StatusWord() {
    return static_cast<uint16_t>((F().sw & ~0x3800u) | (F().top << 11));
}

// ---- memory, through the cores' accessors ----

inline uint16_t Read16(uint32_t a) { return core::ReadMem<uint16_t>(a); }
inline uint32_t Read32(uint32_t a) { return core::ReadMem<uint32_t>(a); }
inline uint64_t Read64(uint32_t a) {
    const uint64_t lo = Read32(a);
    return lo | static_cast<uint64_t>(Read32(a + 4)) << 32;
}
inline void Write16(uint32_t a, uint16_t v) { core::WriteMem<uint16_t>(a, v); }
inline void Write32(uint32_t a, uint32_t v) { core::WriteMem<uint32_t>(a, v); }
inline void Write64(uint32_t a, uint64_t v) {
    Write32(a, static_cast<uint32_t>(v));
    Write32(a + 4, static_cast<uint32_t>(v >> 32));
}

inline double ReadFloat32(uint32_t a) { return std::bit_cast<float>(Read32(a)); }
inline double ReadFloat64(uint32_t a) { return std::bit_cast<double>(Read64(a)); }
// An extended value takes ten bytes: eight of significand, then a word with the sign and exponent.
double ReadExtendedAt(uint32_t a) {
    const uint64_t significand = Read64(a);
    return FPU_ReadExtended(significand, Read16(a + 8));
}
void WriteExtendedAt(uint32_t a, double v) {
    uint64_t significand;
    uint16_t sign_exponent;
    FPU_WriteExtended(v, &significand, &sign_exponent);
    Write64(a, significand);
    Write16(a + 8, sign_exponent);
}

// ---- arithmetic and comparisons ----

// op as the reg field of the ST(0)-destination forms: 0 add, 1 mul, 4 sub, 5 subr, 6 div, 7 divr.
inline void Arith(unsigned op, uint32_t dst, uint32_t src) {
    // d is a reference but s is a copy, so one slot may be both source and destination. Codes 2
    // and 3 are comparisons, which the callers sort out before coming here.
    double& d = Val(dst);
    const double s = Val(src);
    switch (op) {
        case 0: d = d + s; break;
        case 1: d = d * s; break;
        case 4: d = d - s; break;
        case 5: d = s - d; break;
        case 6: d = d / s; break;
        case 7: d = s / d; break;
        default: break;
    }
}

// A NaN operand compares as neither equal, less nor greater: all three codes clear.
void Compare(uint32_t a, uint32_t b) {
    // Tags from TAG_Weird up give the unordered result, with all three codes set, without looking
    // at the value. For other operands 1.0 against 2.0 sets C0, equal values set C3, and a greater
    // first operand sets none.
    if (F().tag[a] >= TAG_Weird || F().tag[b] >= TAG_Weird) {
        SetCodes(C3 | C2 | C0, C3 | C2 | C0);
        return;
    }
    const double x = Val(a), y = Val(b);
    const uint16_t codes = x == y ? C3 : x < y ? C0 : 0;
    SetCodes(codes, C3 | C2 | C0);
}

// The memory forms of the arithmetic escapes, with the operand in the scratch slot.
void ArithMemory(unsigned reg, double operand) {
    // Going through the scratch slot lets memory operands share Arith and Compare with the
    // register forms. The stack is not moved, so ST(0) stays the destination.
    Val(FPU_SCRATCH) = operand;
    if (reg == 2 || reg == 3) {
        Compare(St(0), FPU_SCRATCH);
        if (reg == 3) Pop();
        return;
    }
    Arith(reg, St(0), FPU_SCRATCH);
}

// ---- integer stores ----

template <typename T> void StoreIntPop(uint32_t address, T v, bool pop) {
    // The width of the store follows from the type of the converted value, so the caller picks it
    // by its choice of conversion function.
    if constexpr (sizeof(T) == 2) Write16(address, static_cast<uint16_t>(v));
    else if constexpr (sizeof(T) == 4) Write32(address, static_cast<uint32_t>(v));
    else Write64(address, static_cast<uint64_t>(v));
    if (pop) Pop();
}

// ---- packed BCD ----

double ReadBcd(uint32_t a) {
    uint64_t v = 0;
    uint64_t weight = 1;
    // Nine bytes hold two digits each, lowest first: a first byte of 21h adds 1 + 2 * 10 = 21, and
    // the next byte counts in hundreds. The tenth byte has the 19th digit in its low nibble and
    // the sign in bit 7.
    for (uint32_t i = 0; i < 9; ++i) {
        const uint8_t b = core::ReadMem<uint8_t>(a + i);
        v += (b & 0xF) * weight + (b >> 4) * weight * 10;
        weight *= 100;
    }
    const uint8_t top = core::ReadMem<uint8_t>(a + 9);
    v += (top & 0xF) * weight;
    const double d = static_cast<double>(v);
    return (top & 0x80) ? -d : d;
}

void WriteBcd(uint32_t a, double value) {
    const double v = std::fabs(value);
    // Written as a negated comparison because a NaN fails every ordering test and has to end up
    // here too.
    if (!(v < 1e19)) {   // NaN, infinity and beyond 19 digits: the packed indefinite
        for (uint32_t i = 0; i < 7; ++i) core::WriteMem<uint8_t>(a + i, 0);
        core::WriteMem<uint8_t>(a + 7, 0xC0);
        core::WriteMem<uint8_t>(a + 8, 0xFF);
        core::WriteMem<uint8_t>(a + 9, 0xFF);
        return;
    }
    // Below 10^19 the value fits an unsigned 64-bit integer; the fraction is dropped, as the
    // digits take the value without rounding.
    uint64_t n = static_cast<uint64_t>(v);
    // Each round takes off two decimal digits: for 1234.7, n is 1234 and the bytes are 34h, 12h
    // and then zeros.
    for (uint32_t i = 0; i < 9; ++i) {
        const unsigned lo = static_cast<unsigned>(n % 10);
        const unsigned hi = static_cast<unsigned>(n / 10 % 10);
        core::WriteMem<uint8_t>(a + i, static_cast<uint8_t>(lo + 16 * hi));
        n /= 100;
    }
    // After nine rounds n is the single 19th digit, 0 to 9, so it cannot reach the sign bit. The
    // sign comes from the original value and also marks a negative zero.
    core::WriteMem<uint8_t>(a + 9, static_cast<uint8_t>(n + (std::signbit(value) ? 0x80 : 0)));
}

// ---- environment and state ----

bool Env32() { return cpu_state.code_big; }
uint32_t EnvSize() { return Env32() ? 28 : 14; }

// The one place that writes cw, so the fields derived from it stay in step. The rounding mode is
// bits 10 and 11: 037Fh gives 0 and 0F7Fh gives 3. cw_masked has the six exception mask bits
// forced on.
void SetControlWord(uint16_t cw) {
    F().cw = cw;
    F().cw_masked = cw | 0x3F;
    F().round = static_cast<FpuRounding>((cw >> 10) & 3);
}

void LoadEnv(uint32_t a) {
    uint16_t cw, sw, tw;
    if (Env32()) {
        cw = static_cast<uint16_t>(Read32(a));
        sw = static_cast<uint16_t>(Read32(a + 4));
        tw = static_cast<uint16_t>(Read32(a + 8));
    } else {
        cw = Read16(a);
        sw = Read16(a + 2);
        tw = Read16(a + 4);
    }
    SetControlWord(cw);
    F().sw = sw;
    // top is taken out of the status word here, so a caller that goes on to fill ST(0) to ST(7)
    // addresses the right slots. The tags are stored by physical slot, two bits each, and do not
    // depend on top.
    F().top = (sw >> 11) & 7;
    for (unsigned i = 0; i < 8; ++i) F().tag[i] = static_cast<FpuTag>((tw >> (2 * i)) & 3);
}

void StoreEnv(uint32_t a) {
    // Brings TOP into sw before it is written out; until then sw may hold an old value in those
    // bits.
    F().sw = StatusWord();
    if (Env32()) {
        Write32(a, F().cw);
        Write32(a + 4, F().sw);
        Write32(a + 8, FPU_PackTagWord());
    } else {
        Write16(a, F().cw);
        Write16(a + 2, F().sw);
        Write16(a + 4, FPU_PackTagWord());
    }
}

// ---- special operations ----

void Xam() {
    const uint32_t s = St(0);
    uint16_t codes = std::signbit(Val(s)) ? C1 : 0;
    // The tag is tested before the value, because an empty slot still holds its last number. C1
    // reports the sign in each case.
    if (F().tag[s] == TAG_Empty) codes |= C3 | C0;
    else if (Val(s) == 0.0) codes |= C3;
    else codes |= C2;
    SetCodes(codes, C3 | C2 | C1 | C0);
}

// Partial remainders are exact and always complete, however large the quotient; the codes take
// the low three bits of the quotient's magnitude.
void Remainder(bool nearest) {
    const double x = Val(St(0)), y = Val(St(1));
    int q = 0;
    // remquo rounds the quotient to nearest and gives its low bits. For 5 and 3 that is quotient 2
    // and remainder -1; the truncating form needs remainder 2 and quotient 1, so the differing
    // remainders tell that one must be taken off.
    const double r_nearest = std::remquo(x, y, &q);
    unsigned low = static_cast<unsigned>(q < 0 ? -q : q) & 7;
    double r = r_nearest;
    if (!nearest) {
        r = std::fmod(x, y);
        if (r != r_nearest) low = (low - 1) & 7;   // the truncated quotient is one less in magnitude
    }
    Val(St(0)) = r;
    // The quotient bits are scattered: bit 2 goes to C0, bit 1 to C3 and bit 0 to C1, so 5 sets C0
    // and C1. C2 is cleared, which tells the guest's reduction loop that the remainder is
    // complete.
    const uint16_t codes = ((low & 4) ? C0 : 0) | ((low & 2) ? C3 : 0) | ((low & 1) ? C1 : 0);
    SetCodes(codes, C3 | C2 | C1 | C0);
}

// Values of 2^63 and more (and NaN and infinity) are integral already.
double RoundToInteger(double v) {
    if (!(std::fabs(v) < TWO_63)) return v;
    return std::copysign(std::trunc(FPU_Round(v, F().round)), v);   // -0.3 rounds to -0
}

void Scale() {
    // The scale is cut towards zero: 2.9 multiplies by 4 and -2.9 divides by 4.
    const double n = std::trunc(Val(St(1)));
    double& d = Val(St(0));
    // Adding the NaN passes it on to the result and avoids converting it to an integer, which
    // would be undefined.
    if (std::isnan(n)) {
        d = d + n;
        return;
    }
    // Beyond these the result is infinite or zero anyway; the clamp keeps the conversion defined.
    const double clamped = std::fmax(-5000.0, std::fmin(5000.0, n));
    d = std::ldexp(d, static_cast<int>(clamped));
}

// Splits ST(0) into exponent and significand, with the significand on top. For 12.0 the biased
// exponent is 1026, so 3 replaces ST(0) and 1.5 is pushed above it. v is a copy because its slot
// is overwritten first.
void Extract() {
    const double v = Val(St(0));
    const int biased = static_cast<int>((std::bit_cast<uint64_t>(v) >> 52) & 0x7FF);
    const int e = biased - 1023;
    Val(St(0)) = e;
    PushValue(std::ldexp(v, -e));
}

}  // namespace

// ---- conversions ----

double FPU_ReadExtended(uint64_t significand, uint16_t sign_exponent) {
    const bool negative = (sign_exponent & 0x8000) != 0;
    const unsigned exponent = sign_exponent & 0x7FFF;
    double v;
    if (exponent == 0x7FFF) {
        // The explicit integer bit is masked off and the rest is shortened to 52 bits. If a NaN's
        // payload lies wholly in the 11 bits shifted out, a substitute bit is set, because a zero
        // fraction would read as infinity.
        const uint64_t fraction = (significand & 0x7FFFFFFFFFFFFFFFull) >> 11;
        if ((significand & 0x7FFFFFFFFFFFFFFFull) == 0) v = INFINITY;
        else v = std::bit_cast<double>(0x7FF0000000000000ull | (fraction ? fraction : 0x0008000000000000ull));
    } else {
        // The top 53 significand bits are exact in a double; ldexp then rounds only where the
        // result is a denormal, and gives infinity or zero beyond the double's range.
        const int e = (exponent ? static_cast<int>(exponent) : 1) - 16383;
        // After the shift the integer bit stands at bit 52, hence the 52 taken off the exponent.
        // For 1.0 the significand 8000000000000000h becomes 2^52 and e is 0, which gives 1.0.
        v = std::ldexp(static_cast<double>(significand >> 11), e - 52);
    }
    return negative ? -v : v;
}

void FPU_WriteExtended(double value, uint64_t* significand, uint16_t* sign_exponent) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    const uint16_t sign = (bits >> 63) ? 0x8000 : 0;
    // The extended format stores its leading 1 and has a bias of 16383 instead of 1023. Normal
    // numbers therefore get bit 63 set and 15360 added to the exponent: 1.0 goes from 1023 to
    // 16383.
    const unsigned exponent = static_cast<unsigned>((bits >> 52) & 0x7FF);
    const uint64_t fraction = bits & 0x000FFFFFFFFFFFFFull;
    if (exponent == 0 && fraction == 0) {
        *significand = 0;
        *sign_exponent = sign;
    } else if (exponent == 0x7FF) {
        *significand = 0x8000000000000000ull | fraction << 11;
        *sign_exponent = sign | 0x7FFF;
    } else if (exponent == 0) {   // a denormal double is a normal extended value
        // The shift moves the highest set bit up to bit 63, and the exponent falls to match. For a
        // fraction of 1 the shift is 63 and the exponent 16383 - 1022 - 52 = 15309, which stands
        // for 2^-1074.
        const int shift = std::countl_zero(fraction);
        *significand = fraction << shift;
        *sign_exponent = static_cast<uint16_t>(sign | (16383 - 1022 - (shift - 11)));
    } else {
        *significand = 0x8000000000000000ull | fraction << 11;
        *sign_exponent = static_cast<uint16_t>(sign | (exponent + 15360));
    }
}

// Returns a double, and in the default case the value comes back with its fraction. Callers apply
// trunc afterwards, and that is what carries out rounding towards zero.
double FPU_Round(double value, FpuRounding mode) {
    switch (mode) {
        case ROUND_Nearest: {
            const double f = std::floor(value);
            const double diff = value - f;
            if (diff > 0.5) return f + 1;
            if (diff < 0.5) return f;
            // An exact half goes to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -2.5 gives
            // -2. NaN and infinity also arrive here, since their difference is NaN, and come out
            // as they went in.
            return std::fmod(f, 2.0) == 0 ? f : f + 1;
        }
        case ROUND_Down: return std::floor(value);
        case ROUND_Up: return std::ceil(value);
        default: return value;
    }
}

// Values that do not fit (NaN and infinity included) give the integer indefinite.
int32_t FPU_ConvertInt32(double value, FpuRounding mode) {
    const double t = std::trunc(FPU_Round(value, mode));
    // The range is tested after rounding, so 2147483647.5 fits when rounded down but not when
    // rounded to nearest. NaN fails both comparisons, and the cast is made only for values it can
    // represent.
    if (t >= -2147483648.0 && t <= 2147483647.0) return static_cast<int32_t>(t);
    return INT32_MIN;
}
// The low 16 bits of the 32-bit conversion; 8000h where that does not fit.
int16_t FPU_ConvertInt16(double value, FpuRounding mode) {
    const double t = std::trunc(FPU_Round(value, mode));
    // The value need only fit 32 bits: 70000 is 11170h and is stored as 1170h, while 3000000000
    // gives 8000h.
    if (t >= -2147483648.0 && t <= 2147483647.0) return static_cast<int16_t>(static_cast<int32_t>(t));
    return INT16_MIN;
}
int64_t FPU_ConvertInt64(double value, FpuRounding mode) {
    const double t = std::trunc(FPU_Round(value, mode));
    // The lower bound is included and the upper one is not, because 2^63 is a double but does not
    // fit a signed 64-bit integer.
    if (t >= -TWO_63 && t < TWO_63) return static_cast<int64_t>(t);
    return INT64_MIN;
}

// ---- state ----

void FPU_Reset() {
    // 37Fh selects rounding to nearest with the exceptions masked. The register values are left as
    // they are; their tags make them count as empty.
    SetControlWord(0x37F);
    F().sw = 0;
    F().top = 0;
    for (unsigned i = 0; i < 8; ++i) F().tag[i] = TAG_Empty;
    // Comparisons with a memory operand test this tag, so it must be valid. The loops over eight
    // slots do not reach it, and it keeps this value.
    F().tag[FPU_SCRATCH] = TAG_Valid;
}

void FPU_Create(Section*) { FPU_Reset(); }

uint16_t FPU_PackTagWord() {
    uint16_t w = 0;
    // Slot i takes bits 2i and 2i + 1, by physical slot and not by distance from the top, which is
    // the order LoadEnv expects.
    for (unsigned i = 0; i < 8; ++i) w |= static_cast<uint16_t>((F().tag[i] & 3) << (2 * i));
    return w;
}

void FPU_InsnFLDCW(uint32_t address) { SetControlWord(Read16(address)); }

// ---- the escapes: register forms ----

void FPU_Esc0Reg(uint32_t modrm) {
    const unsigned reg = (modrm >> 3) & 7;
    const uint32_t i = St(modrm & 7);
    if (reg == 2 || reg == 3) {
        Compare(St(0), i);
        if (reg == 3) Pop();
        return;
    }
    Arith(reg, St(0), i);
}

void FPU_Esc1Reg(uint32_t modrm) {
    const unsigned reg = (modrm >> 3) & 7, rm = modrm & 7;
    switch (reg) {
        case 0: {
            const uint32_t i = St(rm);
            // Value and tag are read before the push. For ST(7) the slot being pushed to is the
            // source itself, and Push would overwrite its tag.
            const double v = Val(i);
            const FpuTag tag = F().tag[i];
            PushValue(v, tag);
            return;
        }
        case 1: Exchange(St(rm)); return;
        case 2: return;   // FNOP
        case 3: CopyTo(St(rm), true); return;
        case 4:
            switch (rm) {
                case 0: Val(St(0)) = -Val(St(0)); return;
                case 1: Val(St(0)) = std::fabs(Val(St(0))); return;
                case 4:
                    // FTST compares with zero, placed in the scratch slot so that Compare can
                    // handle it like a register.
                    Val(FPU_SCRATCH) = 0.0;
                    Compare(St(0), FPU_SCRATCH);
                    return;
                case 5: Xam(); return;
                default: return;
            }
        case 5: {
            // Indexed by the low three modrm bits: 1, log2(10), log2(e), pi, log10(2), ln(2) and
            // 0. Index 7 has no constant and is turned away first.
            static constexpr double kConstants[7] = {1.0,
                                                     3.321928094887362,
                                                     1.4426950408889634,
                                                     3.141592653589793,
                                                     0.3010299956639812,
                                                     0.6931471805599453,
                                                     0.0};
            if (rm == 7) return;
            PushValue(kConstants[rm], rm == 6 ? TAG_Zero : TAG_Valid);
            return;
        }
        case 6: {
            double& x = Val(St(0));
            switch (rm) {
                case 0: x = std::pow(2.0, x) - 1; return;
                // The result is written to ST(1) and the pop then makes it the new ST(0). With x =
                // 8 in ST(0) and y = 3 in ST(1) it is 3 * log2(8) = 9.
                case 1: Val(St(1)) = Val(St(1)) * std::log(x) / std::log(2.0); Pop(); return;
                case 2:
                    // The tangent replaces the operand and 1.0 is pushed above it, as FPTAN
                    // returns a ratio. C2 is cleared to report that the operand was accepted.
                    x = std::tan(x);
                    SetCodes(0, C2);
                    PushValue(1.0);
                    return;
                case 3: Val(St(1)) = std::atan2(Val(St(1)), x); Pop(); return;
                case 4: Extract(); return;
                case 5: Remainder(true); return;
                // These two move only top. Tags and values stay in their slots, so this neither
                // frees nor fills a register.
                case 6: F().top = (F().top - 1) & 7; return;
                default: F().top = (F().top + 1) & 7; return;
            }
        }
        default: {
            double& x = Val(St(0));
            switch (rm) {
                case 0: Remainder(false); return;
                case 1: Val(St(1)) = Val(St(1)) * std::log(1.0 + x) / std::log(2.0); Pop(); return;
                case 2: x = std::sqrt(x); return;
                case 3: {
                    // The operand is copied because the sine overwrites it before the cosine is
                    // computed. The cosine ends up in ST(0) and the sine in ST(1).
                    const double v = x;
                    x = std::sin(v);
                    SetCodes(0, C2);
                    PushValue(std::cos(v));
                    return;
                }
                case 4: x = RoundToInteger(x); return;
                case 5: Scale(); return;
                case 6: x = std::sin(x); SetCodes(0, C2); return;
                default: x = std::cos(x); SetCodes(0, C2); return;
            }
        }
    }
}

void FPU_Esc2Reg(uint32_t modrm) {
    if (modrm != 0xE9) return;   // FUCOMPP; the rest of the row does nothing
    Compare(St(0), St(1));
    Pop();
    Pop();
}

void FPU_Esc3Reg(uint32_t modrm) {
    const unsigned reg = (modrm >> 3) & 7, rm = modrm & 7;
    if (reg != 4) return;
    switch (rm) {
        // FNCLEX clears the low byte and bit 15 and keeps the condition codes and TOP in bits 8 to
        // 14.
        case 2: F().sw &= 0x7F00; return;
        case 3: FPU_Reset(); return;
        case 6:
        case 7: FatalExit("ESC 3:ILLEGAL OPCODE group %d subfunction %d", reg, rm);
        default: return;
    }
}

void FPU_Esc4Reg(uint32_t modrm) {
    // For the swap below, reg 5 becomes 4, so Arith computes ST(i) - ST(0) into ST(i), and reg 4
    // becomes 5 and computes ST(0) - ST(i).
    const unsigned reg = (modrm >> 3) & 7;
    const uint32_t i = St(modrm & 7);
    if (reg == 2 || reg == 3) {
        Compare(St(0), i);
        if (reg == 3) Pop();
        return;
    }
    // ST(i) is the destination: the reversed and plain subtractions and divisions swap.
    Arith(reg >= 4 ? reg ^ 1 : reg, i, St(0));
}

void FPU_Esc5Reg(uint32_t modrm) {
    const unsigned reg = (modrm >> 3) & 7;
    const uint32_t i = St(modrm & 7);
    switch (reg) {
        // Only the tag changes: the value and top stay, so the register counts as empty in place.
        case 0: F().tag[i] = TAG_Empty; return;
        case 1: Exchange(i); return;
        case 2:
        case 3: CopyTo(i, reg == 3); return;
        case 4:
        case 5:
            Compare(St(0), i);
            if (reg == 5) Pop();
            return;
        default: return;
    }
}

void FPU_Esc6Reg(uint32_t modrm) {
    const unsigned reg = (modrm >> 3) & 7;
    const uint32_t i = St(modrm & 7);
    if (reg == 2) {
        Compare(St(0), i);
    } else if (reg == 3) {
        // Of this row only D9h, FCOMPP, is carried out. It pops once here and once more at the end
        // of the function, while the other encodings return before either pop.
        if (modrm != 0xD9) return;
        Compare(St(0), St(1));
        Pop();
    } else {
        Arith(reg >= 4 ? reg ^ 1 : reg, i, St(0));
    }
    Pop();
}

void FPU_Esc7Reg(uint32_t modrm) {
    const unsigned reg = (modrm >> 3) & 7;
    const uint32_t i = St(modrm & 7);
    switch (reg) {
        case 0:
            F().tag[i] = TAG_Empty;
            Pop();
            return;
        case 1: Exchange(i); return;
        case 2:
        case 3: CopyTo(i, true); return;
        case 4:
            // FNSTSW AX changes the low half of EAX only, so the upper half is kept.
            if (modrm == 0xE0) guest_regs.eax = (guest_regs.eax & 0xFFFF0000u) | StatusWord();
            return;
        default: return;
    }
}

// ---- the escapes: memory forms ----

void FPU_Esc0Mem(uint32_t modrm, uint32_t address) { ArithMemory((modrm >> 3) & 7, ReadFloat32(address)); }
void FPU_Esc2Mem(uint32_t modrm, uint32_t address) {
    // The cast to a signed type has to come before the widening to double, or FFFFFFFFh would load
    // as 4294967295 instead of -1.
    ArithMemory((modrm >> 3) & 7, static_cast<int32_t>(Read32(address)));
}
void FPU_Esc4Mem(uint32_t modrm, uint32_t address) { ArithMemory((modrm >> 3) & 7, ReadFloat64(address)); }
void FPU_Esc6Mem(uint32_t modrm, uint32_t address) {
    ArithMemory((modrm >> 3) & 7, static_cast<int16_t>(Read16(address)));
}

void FPU_Esc1Mem(uint32_t modrm, uint32_t address) {
    switch ((modrm >> 3) & 7) {
        case 0: Push(); Val(St(0)) = ReadFloat32(address); return;
        case 2:
        case 3:
            Write32(address, std::bit_cast<uint32_t>(static_cast<float>(Val(St(0)))));
            // Bit 3 of modrm is the low bit of the reg field and separates the storing form (reg
            // 2) from the one that also pops (reg 3).
            if (modrm & 0x08) Pop();
            return;
        case 4: LoadEnv(address); return;
        case 5: FPU_InsnFLDCW(address); return;
        case 6: StoreEnv(address); return;
        case 7: Write16(address, F().cw); return;
        default: return;
    }
}

void FPU_Esc3Mem(uint32_t modrm, uint32_t address) {
    switch ((modrm >> 3) & 7) {
        case 0: Push(); Val(St(0)) = static_cast<int32_t>(Read32(address)); return;
        case 2:
        case 3: StoreIntPop(address, FPU_ConvertInt32(Val(St(0)), F().round), modrm & 0x08); return;
        case 5: Push(); Val(St(0)) = ReadExtendedAt(address); return;
        case 7: WriteExtendedAt(address, Val(St(0))); Pop(); return;
        default: return;
    }
}

void FPU_Esc5Mem(uint32_t modrm, uint32_t address) {
    switch ((modrm >> 3) & 7) {
        case 0: Push(); Val(St(0)) = ReadFloat64(address); return;
        case 2:
        case 3:
            Write64(address, std::bit_cast<uint64_t>(Val(St(0))));
            if (modrm & 0x08) Pop();
            return;
        case 4: {
            // The environment goes first because it sets top, which St uses to place the
            // registers. They lie in stack order, ten bytes each: with the 14-byte environment
            // ST(0) is at offset 14 and ST(1) at 24.
            LoadEnv(address);
            const uint32_t regs = address + EnvSize();
            for (uint32_t i = 0; i < 8; ++i) Val(St(i)) = ReadExtendedAt(regs + 10 * i);
            return;
        }
        case 6: {
            StoreEnv(address);
            const uint32_t regs = address + EnvSize();
            for (uint32_t i = 0; i < 8; ++i) WriteExtendedAt(regs + 10 * i, Val(St(i)));
            // The reset must wait until the last register is written, since it sets top to 0 and
            // St would then pick other slots.
            FPU_Reset();
            return;
        }
        case 7: Write16(address, StatusWord()); return;
        default: return;
    }
}

void FPU_Esc7Mem(uint32_t modrm, uint32_t address) {
    switch ((modrm >> 3) & 7) {
        case 0: Push(); Val(St(0)) = static_cast<int16_t>(Read16(address)); return;
        case 2:
        case 3: StoreIntPop(address, FPU_ConvertInt16(Val(St(0)), F().round), modrm & 0x08); return;
        case 4: Push(); Val(St(0)) = ReadBcd(address); return;
        // The conversion to double keeps 53 significant bits, so integers beyond 2^53 may be
        // rounded on loading.
        case 5: Push(); Val(St(0)) = static_cast<double>(static_cast<int64_t>(Read64(address))); return;
        case 6: WriteBcd(address, Val(St(0))); Pop(); return;
        // The 64-bit store has only a popping form here, so pop is fixed to true instead of being
        // taken from modrm.
        case 7: StoreIntPop(address, FPU_ConvertInt64(Val(St(0)), F().round), true); return;
        default: return;
    }
}
