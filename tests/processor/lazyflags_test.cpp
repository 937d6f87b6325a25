// Condition flags of the ALU, INC/DEC/NEG, shifts and rotates, run on the normal core, against
// the host CPU's own flags for the same operation (the host is x86-64: its arithmetic defines
// the same flags). Both ways of reading them are checked: SETcc after the instruction goes
// through the single-flag evaluators, the FLAGS image after the run through the materialiser.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <vector>

#include "processor/cpu_support.h"

namespace {

constexpr uint32_t DEFINED_ALL = 0x8D5;     // OF SF ZF AF PF CF
constexpr uint32_t DEFINED_LOGIC = 0x8C5;   // AF is undefined after AND, OR, XOR
constexpr uint32_t ZSP = 0xC4;

enum class Op { Add, Adc, Sub, Sbb, And, Or, Xor, Inc, Dec, Neg, Rol, Ror, Rcl, Rcr, Shl, Shr, Sar };

// ---- the host oracle ----

#define HOST_ASM(SUFFIX, BODY, ...) \
    asm volatile("bt $0, %[c]\n\t" BODY "\n\tpushfq\n\tpopq %[f]" : __VA_ARGS__)

template <typename T>
uint64_t Host(Op op, T& a, T b, uint8_t count, bool carry) {
    uint64_t f = 0;
    const uint64_t c = carry;
#define BIN(MN)                                                                                        \
    if constexpr (sizeof(T) == 1) HOST_ASM(b, MN "b %[b], %[a]", [a] "+q"(a), [f] "=&r"(f) : [b] "q"(b), [c] "r"(c) : "cc"); \
    else if constexpr (sizeof(T) == 2) HOST_ASM(w, MN "w %[b], %[a]", [a] "+r"(a), [f] "=&r"(f) : [b] "r"(b), [c] "r"(c) : "cc"); \
    else HOST_ASM(l, MN "l %[b], %[a]", [a] "+r"(a), [f] "=&r"(f) : [b] "r"(b), [c] "r"(c) : "cc");
#define UN(MN)                                                                                         \
    if constexpr (sizeof(T) == 1) HOST_ASM(b, MN "b %[a]", [a] "+q"(a), [f] "=&r"(f) : [c] "r"(c) : "cc"); \
    else if constexpr (sizeof(T) == 2) HOST_ASM(w, MN "w %[a]", [a] "+r"(a), [f] "=&r"(f) : [c] "r"(c) : "cc"); \
    else HOST_ASM(l, MN "l %[a]", [a] "+r"(a), [f] "=&r"(f) : [c] "r"(c) : "cc");
#define SH(MN)                                                                                         \
    if constexpr (sizeof(T) == 1) HOST_ASM(b, MN "b %%cl, %[a]", [a] "+q"(a), [f] "=&r"(f) : "c"(count), [c] "r"(c) : "cc"); \
    else if constexpr (sizeof(T) == 2) HOST_ASM(w, MN "w %%cl, %[a]", [a] "+r"(a), [f] "=&r"(f) : "c"(count), [c] "r"(c) : "cc"); \
    else HOST_ASM(l, MN "l %%cl, %[a]", [a] "+r"(a), [f] "=&r"(f) : "c"(count), [c] "r"(c) : "cc");
    switch (op) {
        case Op::Add: BIN("add") break;
        case Op::Adc: BIN("adc") break;
        case Op::Sub: BIN("sub") break;
        case Op::Sbb: BIN("sbb") break;
        case Op::And: BIN("and") break;
        case Op::Or: BIN("or") break;
        case Op::Xor: BIN("xor") break;
        case Op::Inc: UN("inc") break;
        case Op::Dec: UN("dec") break;
        case Op::Neg: UN("neg") break;
        case Op::Rol: SH("rol") break;
        case Op::Ror: SH("ror") break;
        case Op::Rcl: SH("rcl") break;
        case Op::Rcr: SH("rcr") break;
        case Op::Shl: SH("shl") break;
        case Op::Shr: SH("shr") break;
        case Op::Sar: SH("sar") break;
    }
#undef BIN
#undef UN
#undef SH
    return f;
}

// ---- the same operation on the emulated CPU: AL/AX/EAX op BL/BX/EBX (or CL) ----

std::vector<uint8_t> Encode(Op op, unsigned size) {
    std::vector<uint8_t> b;
    const auto put = [&b](std::initializer_list<uint8_t> bytes) {
        for (uint8_t x : bytes) b.push_back(x);
    };
    if (size == 4) b.push_back(0x66);
    const uint8_t w = size == 1 ? 0 : 1;
    switch (op) {
        case Op::Add: put({uint8_t(0x00 | w), 0xD8}); break;
        case Op::Adc: put({uint8_t(0x10 | w), 0xD8}); break;
        case Op::Sub: put({uint8_t(0x28 | w), 0xD8}); break;
        case Op::Sbb: put({uint8_t(0x18 | w), 0xD8}); break;
        case Op::And: put({uint8_t(0x20 | w), 0xD8}); break;
        case Op::Or: put({uint8_t(0x08 | w), 0xD8}); break;
        case Op::Xor: put({uint8_t(0x30 | w), 0xD8}); break;
        case Op::Inc: put({uint8_t(0xFE | w), 0xC0}); break;
        case Op::Dec: put({uint8_t(0xFE | w), 0xC8}); break;
        case Op::Neg: put({uint8_t(0xF6 | w), 0xD8}); break;
        default: {
            static constexpr uint8_t kReg[] = {0, 1, 2, 3, 4, 5, 7};   // ROL ROR RCL RCR SHL SHR SAR
            const unsigned reg = kReg[static_cast<int>(op) - static_cast<int>(Op::Rol)];
            put({uint8_t(0xD2 | w), uint8_t(0xC0 | reg << 3)});
        }
    }
    // SETC CL, SETO CH, SETZ DL, SETS DH, SETP BL: the single-flag evaluators
    put({0x0F, 0x92, 0xC1, 0x0F, 0x90, 0xC5, 0x0F, 0x94, 0xC2, 0x0F, 0x98, 0xC6,
                       0x0F, 0x9A, 0xC3, 0xF4});
    return b;
}

// Flags the manuals define for an operation at this width and count.
uint32_t DefinedFlags(Op op, unsigned bits, unsigned count) {
    switch (op) {
        case Op::And: case Op::Or: case Op::Xor: return DEFINED_LOGIC;
        case Op::Rol: case Op::Ror: case Op::Rcl: case Op::Rcr: {
            const unsigned m = count & 31;
            if (m == 0) return DEFINED_ALL;
            if ((op == Op::Rcl || op == Op::Rcr) && bits < 32 && m % (bits + 1) == 0) return DEFINED_ALL;
            return m == 1 ? 0x801 : 0x001;   // only CF and OF change; OF for a count of 1
        }
        case Op::Shl: case Op::Shr: case Op::Sar: {
            const unsigned m = count & 31;
            if (m == 0) return DEFINED_ALL;   // nothing changes
            uint32_t d = ZSP;
            if (m < bits) d |= 0x001;
            if (m == 1) d |= 0x800;
            return d;
        }
        default: return DEFINED_ALL;
    }
}

template <typename T>
void Check(CpuMachine& m, Op op, T a, T b, uint8_t count, bool carry) {
    constexpr unsigned bits = sizeof(T) * 8;
    // Start with PF, ZF, SF and AF set, so "unchanged" is visible.
    const uint32_t start = 0x2 | 0xD4 | (carry ? 1 : 0);
    T host_a = a;
    const uint64_t host = Host<T>(op, host_a, b, count, carry);
    m.Code(Encode(op, sizeof(T)));
    guest_regs.eax = a;
    guest_regs.ebx = b;
    guest_regs.ecx = count;
    guest_regs.flags = start;
    lazy_flags.kind = LF_NONE;
    ASSERT_TRUE(CpuMachine::RunToHalt(1));
    uint32_t defined = DefinedFlags(op, bits, count);
    // Rotates leave PF, ZF, SF and AF alone; the host's are not the start value, so compare
    // them with the start instead.
    uint32_t host_flags = static_cast<uint32_t>(host);
    const bool shift = op >= Op::Rol;
    const unsigned masked = count & 31;
    const bool no_op = shift && (masked == 0 || ((op == Op::Rcl || op == Op::Rcr) && bits < 32 && masked % (bits + 1) == 0));
    if (no_op) {
        host_flags = start;   // nothing may change, not even a flag
    } else if (op >= Op::Rol && op <= Op::Rcr) {
        EXPECT_EQ(guest_regs.flags & 0xD4, start & 0xD4);
    }
    const T result = static_cast<T>(guest_regs.eax);
    EXPECT_EQ(result, host_a);
    EXPECT_EQ(static_cast<uint32_t>(guest_regs.flags) & defined, host_flags & defined)
        << std::hex << "flags " << guest_regs.flags << " host " << host_flags << " defined " << defined;
    if (!no_op) {
        const uint8_t cf = guest_regs.ecx & 0xFF, of = (guest_regs.ecx >> 8) & 0xFF;
        const uint8_t zf = guest_regs.edx & 0xFF, sf = (guest_regs.edx >> 8) & 0xFF, pf = guest_regs.ebx & 0xFF;
        if (defined & 0x001) { EXPECT_EQ(cf, host_flags & 1) << "CF evaluator"; }
        if (defined & 0x800) { EXPECT_EQ(of, (host_flags >> 11) & 1) << "OF evaluator"; }
        if (defined & 0x040) { EXPECT_EQ(zf, (host_flags >> 6) & 1) << "ZF evaluator"; }
        if (defined & 0x080) { EXPECT_EQ(sf, (host_flags >> 7) & 1) << "SF evaluator"; }
        if (defined & 0x004) { EXPECT_EQ(pf, (host_flags >> 2) & 1) << "PF evaluator"; }
    }
}

template <typename T>
std::vector<T> Values() {
    std::vector<T> v = {0, 1, 2, 0x0F, 0x10, 0x7F, 0x80, 0xFF};
    if constexpr (sizeof(T) >= 2) v.insert(v.end(), {T(0x7FFF), T(0x8000), T(0xFFFF), T(0x1234)});
    if constexpr (sizeof(T) == 4) v.insert(v.end(), {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x89ABCDEFu});
    std::mt19937 rng(7);
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<T>(rng()));
    return v;
}

template <typename T>
void CheckArithmetic(CpuMachine& m) {
    for (Op op : {Op::Add, Op::Adc, Op::Sub, Op::Sbb, Op::And, Op::Or, Op::Xor, Op::Inc, Op::Dec, Op::Neg}) {
        for (T a : Values<T>()) {
            for (T b : Values<T>()) {
                for (bool carry : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(op) << " width " << sizeof(T) * 8
                                                    << std::hex << " a " << +a << " b " << +b << " cf " << carry);
                    Check<T>(m, op, a, b, 0, carry);
                    if (testing::Test::HasFailure()) return;
                }
                if (op >= Op::Inc) break;   // one operand only
            }
        }
    }
}

template <typename T>
void CheckShifts(CpuMachine& m) {
    for (Op op : {Op::Rol, Op::Ror, Op::Rcl, Op::Rcr, Op::Shl, Op::Shr, Op::Sar}) {
        for (uint8_t count : {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33}) {
            for (T a : Values<T>()) {
                for (bool carry : {false, true}) {
                    SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(op) << " width " << sizeof(T) * 8
                                                    << std::hex << " a " << +a << std::dec << " count " << +count
                                                    << " cf " << carry);
                    Check<T>(m, op, a, T(0), count, carry);
                    if (testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

TEST(LazyFlags, ArithmeticMatchesTheHostCpu) {
    CpuMachine m;
    CheckArithmetic<uint8_t>(m);
    CheckArithmetic<uint16_t>(m);
    CheckArithmetic<uint32_t>(m);
}

// Counts 0, 1, 8, 9, 16, 17, 31 and 32 at every width, the 32-bit forms included.
TEST(LazyFlags, ShiftsAndRotatesMatchTheHostCpu) {
    CpuMachine m;
    CheckShifts<uint8_t>(m);
    CheckShifts<uint16_t>(m);
    CheckShifts<uint32_t>(m);
}

// A byte kind must ignore what an earlier dword operation left in the upper bits of the record.
TEST(LazyFlags, ByteKindsIgnoreStaleUpperBits) {
    guest_regs.flags = 2;
    lazy_flags = {0xABCD0080, 0x12340080, 0xFFFF0000, LF_ADD8, 0};   // 80h + 80h = 00h, carry
    const uint64_t f = LazyFlags_Materialize();
    EXPECT_EQ(f & DEFINED_ALL, FLAG_CF | FLAG_ZF | FLAG_OF | FLAG_PF);
}

// Records with stale upper bits and shift counts in and out of range, for every kind.
const LazyFlags kRecords[] = {
    {0xABCD0080, 0x12340080, 0xFFFF0000, 0, 0}, {0x0000FFFF, 0x00000001, 0x00010000, 0, 1},
    {0x00000000, 0x00000005, 0xFFFFFFFB, 0, 0}, {0x80000001, 0x0000001F, 0x00000000, 0, 1},
    {0x12345601, 0x00000009, 0x12345600, 0, 0}, {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 1},
    {0x12340000, 0x00000001, 0x1233FFFF, 0, 0},
};

template <class F> void ForEveryRecord(F&& check) {
    for (uint64_t kind = LF_NONE; kind <= LF_SHRD32; ++kind) {
        if (kind > LF_SAR32 && kind < LF_NEG8) continue;   // no such kinds
        for (const LazyFlags& r : kRecords) {
            for (const uint64_t cf : {uint64_t{0}, FLAG_CF}) {
                SCOPED_TRACE(testing::Message() << std::hex << "kind " << kind << " op1 " << r.op1 << " op2 " << r.op2
                                                << " result " << r.result << " cf " << cf);
                guest_regs.flags = 2 | cf | (FLAG_AF | FLAG_PF | FLAG_ZF | FLAG_SF);
                lazy_flags = r;
                lazy_flags.kind = kind;
                check();
            }
        }
    }
}

// The inline carry of the cores' branches, ADC/SBB and INC/DEC agrees with the evaluator.
TEST(LazyFlags, InlineCarryMatchesTheEvaluator) {
    ForEveryRecord([] { EXPECT_EQ(LazyFlags_CarrySet(), LazyFlags_CF() != 0); });
}

// INC and DEC at every width keep the carry of whatever record is pending.
TEST(LazyFlags, IncAndDecKeepTheCarryOfEveryKind) {
    CpuMachine m;
    const std::vector<std::vector<uint8_t>> codes = {
        {0xFE, 0xC0, 0xF4}, {0xFE, 0xC9, 0xF4}, {0x40, 0xF4}, {0x4B, 0xF4}, {0x66, 0x42, 0xF4}, {0x66, 0xFF, 0xCE, 0xF4},
    };
    for (const auto& code : codes) {
        ForEveryRecord([&] {
            const bool carry = LazyFlags_CF() != 0;
            const LazyFlags pending = lazy_flags;
            const uint64_t flags = guest_regs.flags;
            m.Code(code);
            lazy_flags = pending;
            guest_regs.flags = flags;
            ASSERT_TRUE(CpuMachine::RunToHalt(1));
            EXPECT_EQ((LazyFlags_Materialize() & FLAG_CF) != 0, carry) << "code " << std::hex << +code[0] << " " << +code[1];
        });
    }
}

// MUL and IMUL at every width leave PF, SF and AF as the pending record gives them (and IMUL
// its ZF too); MUL takes ZF from the low half of the product.
TEST(LazyFlags, MultipliesKeepTheLowFlagsOfEveryKind) {
    CpuMachine m;
    struct Case { std::vector<uint8_t> code; bool mul; uint32_t eax, ebx; uint32_t low_mask; };
    const Case cases[] = {
        {{0xF6, 0xE3, 0xF4}, true, 0x00, 0x05, 0xFF},            // MUL BL, AL 0
        {{0xF6, 0xE3, 0xF4}, true, 0x81, 0x03, 0xFF},            // MUL BL
        {{0xF7, 0xE3, 0xF4}, true, 0x8001, 0x0002, 0xFFFF},      // MUL BX, low half 2
        {{0x66, 0xF7, 0xE3, 0xF4}, true, 0x10000, 0x10000, 0xFFFFFFFF},   // MUL EBX, low half 0
        {{0xF6, 0xEB, 0xF4}, false, 0x7F, 0x7F, 0},              // IMUL BL
        {{0xF7, 0xEB, 0xF4}, false, 0x0003, 0xFFFB, 0},          // IMUL BX
        {{0x66, 0xF7, 0xEB, 0xF4}, false, 0x40000000, 4, 0},     // IMUL EBX
        {{0x0F, 0xAF, 0xC3, 0xF4}, false, 0x1234, 0x0100, 0},    // IMUL AX,BX
        {{0x66, 0x6B, 0xC3, 0x03, 0xF4}, false, 0x1, 0x55555555, 0},   // IMUL EAX,EBX,3
    };
    for (const Case& c : cases) {
        ForEveryRecord([&] {
            const LazyFlags pending = lazy_flags;
            const uint64_t flags = guest_regs.flags;
            LazyFlags_MaterializeNoCFOF();
            const uint64_t kept = c.mul ? (FLAG_PF | FLAG_SF | FLAG_AF) : (FLAG_PF | FLAG_ZF | FLAG_SF | FLAG_AF);
            const uint64_t expected = guest_regs.flags & kept;
            m.Code(c.code);
            lazy_flags = pending;
            guest_regs.flags = flags;
            guest_regs.eax = c.eax;
            guest_regs.ebx = c.ebx;
            ASSERT_TRUE(CpuMachine::RunToHalt(1));
            const uint64_t f = LazyFlags_Materialize();
            EXPECT_EQ(f & kept, expected) << "code " << std::hex << +c.code[0] << " " << +c.code[1];
            if (c.mul) { EXPECT_EQ((f & FLAG_ZF) != 0, (c.eax * c.ebx & c.low_mask) == 0); }
        });
    }
}

// After SHLD/SHRD the evaluator gives AF 0 while the materialisers keep FLAGS' own AF.
TEST(LazyFlags, DoubleShiftsLeaveTheStoredAuxiliaryCarry) {
    guest_regs.flags = 2 | FLAG_AF;
    lazy_flags = {0x8000, 4, 0x0001, LF_SHLD16, 0};
    EXPECT_EQ(LazyFlags_AF(), 0u);
    EXPECT_TRUE(LazyFlags_Materialize() & FLAG_AF);
}

}  // namespace
