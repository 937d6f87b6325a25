// The x87 unit against the host's own: every case is a run of instruction bytes that the guest
// executes on the normal core and the host executes natively, both on the same 256-byte frame.
// The operands use [BX+disp8], whose ModRM bytes mean [RDI+disp8] to the host, so the bytes are
// the same on both sides. The host runs at 53-bit precision and rounds to nearest, as the unit
// computes; the guest runs under the control word the table names. Where the unit differs from
// the hardware on purpose, a separate table holds the unit's result.
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "processor/cpu_support.h"
#include "processor/fpu.h"

namespace {

// Frame fields by disp8 (the pointer is at frame + 80h, so 80h-FFh lie below it).
// Macros, since the host's bytes are assembler text.
#define F_A 0x00
#define F_B 0x10
#define F_R0 0x20
#define F_R1 0x30
#define F_SW 0x40
#define F_CW 0x42
#define F_BF 0x50     // F_B as a float
#define F_BI32 0x58   // F_B as a dword integer
#define F_BI16 0x5C   // F_B as a word integer
#define F_VALUES 0x80
constexpr uint32_t GUEST_FRAME = 0x2000;
using Frame = std::array<uint8_t, 256>;
inline size_t Off(uint8_t disp) { return static_cast<uint8_t>(disp + 0x80); }

#define X87_STR_(...) #__VA_ARGS__
#define X87_STR(...) X87_STR_(__VA_ARGS__)
using HostFn = void (*)(uint8_t*);
#define HOST87(...)                                                                                  \
    +[](uint8_t* f) {                                                                                \
        asm volatile("fninit\n\tfldcw 0x42(%0)\n\t.byte " X87_STR(__VA_ARGS__) "\n\tfnstsw 0x40(%0)\n\tfninit" \
                     :                                                                               \
                     : "D"(f)                                                                        \
                     : "memory", "cc", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)"); \
    }
struct X87Case {
    const char* what;
    std::vector<uint8_t> bytes;
    HostFn host;
};
#define CASE(what, ...) X87Case{what, {__VA_ARGS__}, HOST87(__VA_ARGS__)}

// Memory forms on [BX+disp8]: opcode, ModRM with mod 01 rm 111 and the reg field, disp8.
#define M(op, reg, d) op, (0x47 | ((reg) << 3)), d
#define FLD32(d) M(0xD9, 0, d)
#define FSTP32(d) M(0xD9, 3, d)
#define FLD64(d) M(0xDD, 0, d)
#define FSTP64(d) M(0xDD, 3, d)
#define FLD80(d) M(0xDB, 5, d)
#define FSTP80(d) M(0xDB, 7, d)
#define FILD16(d) M(0xDF, 0, d)
#define FISTP16(d) M(0xDF, 3, d)
#define FILD32(d) M(0xDB, 0, d)
#define FISTP32(d) M(0xDB, 3, d)
#define FILD64(d) M(0xDF, 5, d)
#define FISTP64(d) M(0xDF, 7, d)
#define FBLD(d) M(0xDF, 4, d)
#define FBSTP(d) M(0xDF, 6, d)
#define LOAD_AB FLD64(0x10), FLD64(0x00)
#define POP_ST0 0xDD, 0xD8

uint16_t ControlWord(unsigned precision, unsigned rounding) {
    return static_cast<uint16_t>(0x007F | precision << 8 | rounding << 10);
}

// The guest side: FNINIT, FLDCW from the frame, the bytes, FNSTSW into the frame, HLT.
struct X87Machine : CpuMachine {
    Frame Run(const std::vector<uint8_t>& bytes, Frame f) {
        std::vector<uint8_t> code = {0xDB, 0xE3, 0xD9, 0x6F, F_CW};
        code.insert(code.end(), bytes.begin(), bytes.end());
        code.insert(code.end(), {0xDD, 0x7F, F_SW, 0xF4});
        std::memcpy(MEMORY_HostBase() + GUEST_FRAME, f.data(), f.size());
        guest_regs.ebx = GUEST_FRAME + 0x80;
        Code(code);
        EXPECT_TRUE(RunToHalt());
        std::memcpy(f.data(), MEMORY_HostBase() + GUEST_FRAME, f.size());
        return f;
    }
};
Frame RunHost(HostFn host, Frame f) {
    host(f.data() + 0x80);
    return f;
}

template <typename T> void Put(Frame& f, uint8_t disp, T v) { std::memcpy(&f[Off(disp)], &v, sizeof(T)); }
template <typename T> T Get(const Frame& f, uint8_t disp) {
    T v;
    std::memcpy(&v, &f[Off(disp)], sizeof(T));
    return v;
}
uint16_t Status(const Frame& f) { return Get<uint16_t>(f, F_SW); }

Frame Blank(uint16_t cw) {
    Frame f;
    f.fill(0xCC);
    Put(f, F_CW, cw);
    return f;
}

// A and B for the nearest-rounding host, B also as a float and as integers where it fits.
Frame Operands(double a, double b) {
    Frame f = Blank(ControlWord(2, 0));
    Put(f, F_A, a);
    Put(f, F_B, b);
    Put(f, F_BF, static_cast<float>(b));
    Put(f, F_BI32, static_cast<int32_t>(std::isfinite(b) ? b : 7));
    Put(f, F_BI16, static_cast<int16_t>(std::isfinite(b) && std::fabs(b) < 30000 ? b : -9));
    return f;
}

// C0, C2, C3 and TOP; C1 only where the case asks (the hardware's round-up indicator is not kept).
constexpr uint16_t CODES = 0x7D00, CODES_C1 = 0x7F00;

void ExpectSame(const Frame& guest, const Frame& host, uint16_t codes = CODES) {
    EXPECT_EQ(std::vector<uint8_t>(guest.begin() + Off(F_R0), guest.begin() + Off(F_R1) + 16),
              std::vector<uint8_t>(host.begin() + Off(F_R0), host.begin() + Off(F_R1) + 16));
    EXPECT_EQ(Status(guest) & codes, Status(host) & codes) << std::hex << Status(guest) << " " << Status(host);
}

const double kDenormMin = std::numeric_limits<double>::denorm_min();
const double kQNaN = std::bit_cast<double>(0x7FF8000000000001ull);

TEST(Fpu, LoadsOfEveryFormatGiveTheHostsDouble) {
    X87Machine m;
    struct Load {
        const char* what;
        std::vector<uint8_t> bytes;
        HostFn host;
        std::vector<std::vector<uint8_t>> inputs;   // little-endian images at F_A
    };
    auto img = [](auto v) {
        std::vector<uint8_t> b(sizeof(v));
        std::memcpy(b.data(), &v, sizeof(v));
        return b;
    };
    auto ext = [](uint64_t significand, uint16_t se) {
        std::vector<uint8_t> b(10);
        std::memcpy(b.data(), &significand, 8);
        std::memcpy(b.data() + 8, &se, 2);
        return b;
    };
    const Load loads[] = {
        {"FLD m32", {FLD32(F_A), FSTP64(F_R0)}, HOST87(FLD32(F_A), FSTP64(F_R0)),
         {img(0.0f), img(-0.0f), img(1.0f), img(-1.5f), img(FLT_MIN), img(std::numeric_limits<float>::denorm_min()),
          img(FLT_MAX), img(INFINITY), img(-INFINITY), img(0x7FC12345u), img(3.14159f)}},
        {"FLD m64", {FLD64(F_A), FSTP64(F_R0)}, HOST87(FLD64(F_A), FSTP64(F_R0)),
         {img(0.0), img(-0.0), img(DBL_MAX), img(DBL_MIN), img(kDenormMin), img(-INFINITY), img(kQNaN), img(0.1)}},
        {"FLD m80", {FLD80(F_A), FSTP64(F_R0)}, HOST87(FLD80(F_A), FSTP64(F_R0)),
         {ext(0x8000000000000000ull, 0x3FFF), ext(0, 0x8000), ext(0, 0), ext(0x8000000000000000ull, 0x7FFF),
          ext(0x8000000000000000ull, 0xFFFF), ext(0xC000000000000000ull, 0x7FFF), ext(0xC0000000DEAD0800ull, 0xFFFF),
          ext(0x8000000000000000ull, 0x3FFF + 1100), ext(0x8000000000000000ull, 0x3FFF - 1100),
          ext(0x8000000000000000ull, 0x3FFF - 1070), ext(0x8000000000000000ull, 0x3FFF - 1074),
          ext(0xC000000000000000ull, 0x3FFF - 1074), ext(0xFFFFFFFFFFFFF800ull, 0x3FFF + 1023),
          ext(0xFFFFFFFFFFFFFFFFull, 0x7FFE), ext(1, 0), ext(0xA5A5A5A5A5A5A000ull, 0xC123)}},
        {"FILD m16", {FILD16(F_A), FSTP64(F_R0)}, HOST87(FILD16(F_A), FSTP64(F_R0)),
         {img(int16_t{0}), img(int16_t{-1}), img(int16_t{32767}), img(int16_t{-32768}), img(int16_t{12345})}},
        {"FILD m32", {FILD32(F_A), FSTP64(F_R0)}, HOST87(FILD32(F_A), FSTP64(F_R0)),
         {img(0), img(-1), img(INT32_MAX), img(INT32_MIN), img(123456789)}},
        {"FILD m64", {FILD64(F_A), FSTP64(F_R0)}, HOST87(FILD64(F_A), FSTP64(F_R0)),
         {img(int64_t{0}), img(int64_t{-1}), img(INT64_MAX), img(INT64_MIN), img((int64_t{1} << 53) + 1),
          img(int64_t{123456789012345678})}},
        {"FBLD", {FBLD(F_A), FSTP64(F_R0)}, HOST87(FBLD(F_A), FSTP64(F_R0)),
         {ext(0, 0), ext(0x1234, 0), ext(0x5, 0x8000), ext(0x9999999999999999ull, 0x0099), ext(0, 0x8000),
          ext(0x0102030405060708ull, 0x0009)}},
    };
    for (const Load& l : loads) {
        for (const auto& in : l.inputs) {
            SCOPED_TRACE(testing::Message() << l.what << " input " << testing::PrintToString(in));
            Frame f = Blank(ControlWord(2, 0));
            std::memcpy(&f[Off(F_A)], in.data(), in.size());
            const Frame host = RunHost(l.host, f);
            for (unsigned pc : {0u, 3u}) {
                f = Blank(ControlWord(pc, 3));
                std::memcpy(&f[Off(F_A)], in.data(), in.size());
                ExpectSame(m.Run(l.bytes, f), host);
            }
        }
    }
}

TEST(Fpu, StoresOfEveryFormatAndEveryRoundingGiveTheHostsBytes) {
    X87Machine m;
    struct Store {
        const char* what;
        std::vector<uint8_t> bytes;
        HostFn host;
        bool rounds;   // the host takes the guest's rounding field
        std::vector<double> values;
    };
    const std::vector<double> reals = {0.0, -0.0, 1.0, -1.5, 1e300, 1e-300, kDenormMin, -kDenormMin * 12345,
                                       DBL_MAX, DBL_MIN, INFINITY, -INFINITY, kQNaN, M_PI, 1.0 / 3};
    // 16-bit stores of values within 32 bits keep the low bits (below); beyond, 8000h as the host's.
    const std::vector<double> integers16 = {2.5, 3.5, -2.5, -2.7, 0.5, -0.5, 7.49, 1e10, 32767.4, -32768.0,
                                            9.3e18, kQNaN, INFINITY, -INFINITY, 0.0};
    std::vector<double> integers = integers16;
    integers.insert(integers.end(), {2147483647.4, -2147483648.6, -9223372036854775808.0, 0x1p62 * 1.5});
    const Store stores[] = {
        {"FSTP m32", {FLD64(F_A), FSTP32(F_R0)}, HOST87(FLD64(F_A), FSTP32(F_R0)), false, reals},
        {"FSTP m64", {FLD64(F_A), FSTP64(F_R0)}, HOST87(FLD64(F_A), FSTP64(F_R0)), false, reals},
        {"FSTP m80", {FLD64(F_A), FSTP80(F_R0)}, HOST87(FLD64(F_A), FSTP80(F_R0)), false, reals},
        {"FIST m16 and FISTP m16", {FLD64(F_A), M(0xDF, 2, F_R1), FISTP16(F_R0)},
         HOST87(FLD64(F_A), M(0xDF, 2, F_R1), FISTP16(F_R0)), true, integers16},
        {"FIST m32 and FISTP m32", {FLD64(F_A), M(0xDB, 2, F_R1), FISTP32(F_R0)},
         HOST87(FLD64(F_A), M(0xDB, 2, F_R1), FISTP32(F_R0)), true, integers},
        {"FISTP m64", {FLD64(F_A), FISTP64(F_R0)}, HOST87(FLD64(F_A), FISTP64(F_R0)), true, integers},
        {"FRNDINT", {FLD64(F_A), 0xD9, 0xFC, FSTP64(F_R0)}, HOST87(FLD64(F_A), 0xD9, 0xFC, FSTP64(F_R0)), true,
         {2.5, 3.5, -2.5, -2.7, -0.3, 0.7, 4503599627370495.5, 1e300, -INFINITY, kQNaN}},
        {"FBSTP", {FLD64(F_A), FBSTP(F_R0)}, HOST87(FLD64(F_A), FBSTP(F_R0)), false,
         {0.0, -0.0, 1234.0, -5.0, 123456789012345678.0, 4503599627370496.0, kQNaN, INFINITY, -INFINITY, 1e19}},
    };
    for (const Store& s : stores) {
        for (const double v : s.values) {
            for (unsigned rc = 0; rc < 4; ++rc) {
                SCOPED_TRACE(testing::Message() << s.what << " of " << v << " rounding " << rc);
                Frame f = Blank(ControlWord(2, s.rounds ? rc : 0));
                Put(f, F_A, v);
                const Frame host = RunHost(s.host, f);
                Put(f, F_CW, ControlWord(rc == 1 ? 0 : 3, rc));
                ExpectSame(m.Run(s.bytes, f), host);
            }
        }
    }
}

TEST(Fpu, ArithmeticGivesTheRoundToNearestDoubleUnderEveryControlWord) {
    X87Machine m;
    const X87Case cases[] = {
        CASE("FADD ST,ST1", LOAD_AB, 0xD8, 0xC1, FSTP64(F_R0)),
        CASE("FMUL ST,ST1", LOAD_AB, 0xD8, 0xC9, FSTP64(F_R0)),
        CASE("FSUB ST,ST1", LOAD_AB, 0xD8, 0xE1, FSTP64(F_R0)),
        CASE("FSUBR ST,ST1", LOAD_AB, 0xD8, 0xE9, FSTP64(F_R0)),
        CASE("FDIV ST,ST1", LOAD_AB, 0xD8, 0xF1, FSTP64(F_R0)),
        CASE("FDIVR ST,ST1", LOAD_AB, 0xD8, 0xF9, FSTP64(F_R0)),
        CASE("FADD ST1,ST", LOAD_AB, 0xDC, 0xC1, POP_ST0, FSTP64(F_R0)),
        CASE("FSUBR ST1,ST", LOAD_AB, 0xDC, 0xE1, POP_ST0, FSTP64(F_R0)),
        CASE("FSUB ST1,ST", LOAD_AB, 0xDC, 0xE9, POP_ST0, FSTP64(F_R0)),
        CASE("FDIVR ST1,ST", LOAD_AB, 0xDC, 0xF1, POP_ST0, FSTP64(F_R0)),
        CASE("FDIV ST1,ST", LOAD_AB, 0xDC, 0xF9, FSTP64(F_R1), FSTP64(F_R0)),
        CASE("FMULP", LOAD_AB, 0xDE, 0xC9, FSTP64(F_R0)),
        CASE("FSUBRP", LOAD_AB, 0xDE, 0xE1, FSTP64(F_R0)),
        CASE("FSUBP", LOAD_AB, 0xDE, 0xE9, FSTP64(F_R0)),
        CASE("FDIVRP", LOAD_AB, 0xDE, 0xF1, FSTP64(F_R0)),
        CASE("FDIVP", LOAD_AB, 0xDE, 0xF9, FSTP64(F_R0)),
        CASE("FSUB m64", FLD64(F_A), M(0xDC, 4, F_B), FSTP64(F_R0)),
        CASE("FDIVR m64", FLD64(F_A), M(0xDC, 7, F_B), FSTP64(F_R0)),
        CASE("FMUL m32", FLD64(F_A), M(0xD8, 1, F_BF), FSTP64(F_R0)),
        CASE("FSUBR m32", FLD64(F_A), M(0xD8, 5, F_BF), FSTP64(F_R0)),
        CASE("FIADD m32", FLD64(F_A), M(0xDA, 0, F_BI32), FSTP64(F_R0)),
        CASE("FIDIV m32", FLD64(F_A), M(0xDA, 6, F_BI32), FSTP64(F_R0)),
        CASE("FISUBR m16", FLD64(F_A), M(0xDE, 5, F_BI16), FSTP64(F_R0)),
        CASE("FIMUL m16", FLD64(F_A), M(0xDE, 1, F_BI16), FSTP64(F_R0)),
        CASE("FSQRT", FLD64(F_A), 0xD9, 0xFA, FSTP64(F_R0)),
        CASE("FCHS", FLD64(F_A), 0xD9, 0xE0, FSTP64(F_R0)),
        CASE("FABS", FLD64(F_A), 0xD9, 0xE1, FSTP64(F_R0)),
        CASE("FSCALE", LOAD_AB, 0xD9, 0xFD, FSTP64(F_R0), FSTP64(F_R1)),
        CASE("FLD ST1, FXCH, FST ST2", LOAD_AB, 0xD9, 0xC1, 0xD9, 0xCA, 0xDD, 0xD2, FSTP64(F_R0), FSTP64(F_R1)),
    };
    const std::pair<double, double> operands[] = {
        {1.5, 2.25}, {-3.0, 7.0}, {1e300, 1e10}, {1.0 / 3, 3.0}, {0.1, 0.2}, {-0.0, 0.0}, {INFINITY, 1.0},
        {INFINITY, INFINITY}, {5.0, 0.0}, {0.0, 0.0}, {0x1p-1000, 0x1p-60}, {12345.678, -17.0}, {2.0, 0.5},
        {kQNaN, 1.0}, {1e-3, 1100.0},
    };
    for (const X87Case& c : cases) {
        for (const auto& [a, b] : operands) {
            SCOPED_TRACE(testing::Message() << c.what << " with " << a << ", " << b);
            Frame f = Operands(a, b);
            const Frame host = RunHost(c.host, f);
            for (unsigned pc : {0u, 2u, 3u})
                for (unsigned rc = 0; rc < 4; ++rc) {
                    Put(f, F_CW, ControlWord(pc, rc));
                    ExpectSame(m.Run(c.bytes, f), host);
                }
        }
    }
}

// The host's partial remainders loop while C2 says they are incomplete; the unit's are complete
// at once, and both end with the same remainder and quotient bits (C0, C3, C1).
TEST(Fpu, PartialRemaindersReduceCompletelyForSmallAndHugeQuotients) {
    X87Machine m;
    // FPREM(1); FNSTSW AX; TEST AH,4; JNZ back to the remainder; FNSTSW before the stores,
    // which set C1 on the host.
    const X87Case cases[] = {
        CASE("FPREM", LOAD_AB, 0xD9, 0xF8, 0xDF, 0xE0, 0xF6, 0xC4, 0x04, 0x75, 0xF7, M(0xDD, 7, F_SW + 8), FSTP64(F_R0),
             FSTP64(F_R1)),
        CASE("FPREM1", LOAD_AB, 0xD9, 0xF5, 0xDF, 0xE0, 0xF6, 0xC4, 0x04, 0x75, 0xF7, M(0xDD, 7, F_SW + 8),
             FSTP64(F_R0), FSTP64(F_R1)),
    };
    const std::pair<double, double> operands[] = {
        {5.5, 2.0},   {-7.0, 2.0},  {7.0, -2.0}, {13.0, 2.0}, {15.0, 2.0},  {1e300, 3.0},    {1e300, 1.1},
        {-1e300, 7.0}, {123456.789, 0.001}, {0x1p100, 3.0}, {1.0, 1e-300}, {2.5, 5.0}, {0x1p63 + 0x1p20, 1.0},
        {0x1p70 * 3, 0.75},
    };
    for (const X87Case& c : cases) {
        for (const auto& [a, b] : operands) {
            SCOPED_TRACE(testing::Message() << c.what << " of " << a << " by " << b);
            Frame f = Blank(ControlWord(2, 0));
            Put(f, F_A, a);
            Put(f, F_B, b);
            const Frame host = RunHost(c.host, f);
            Put(f, F_CW, ControlWord(0, 3));
            const Frame g = m.Run(c.bytes, f);
            ExpectSame(g, host);
            EXPECT_EQ(Get<uint16_t>(g, F_SW + 8) & CODES_C1, Get<uint16_t>(host, F_SW + 8) & CODES_C1);
        }
    }
}

TEST(Fpu, ComparisonsAndFxamSetTheHostsCodes) {
    X87Machine m;
    const X87Case cases[] = {
        CASE("FCOM ST1", LOAD_AB, 0xD8, 0xD1),
        CASE("FCOMP ST1", LOAD_AB, 0xD8, 0xD9),
        CASE("FCOMPP", LOAD_AB, 0xDE, 0xD9),
        CASE("FUCOM ST1", LOAD_AB, 0xDD, 0xE1),
        CASE("FUCOMP ST1", LOAD_AB, 0xDD, 0xE9),
        CASE("FUCOMPP", LOAD_AB, 0xDA, 0xE9),
        CASE("FCOM ST2 (empty)", LOAD_AB, 0xD8, 0xD2),
        CASE("FCOM ST1 (empty) after one load", FLD64(F_A), 0xD8, 0xD1),
        CASE("FCOMP m64", FLD64(F_A), M(0xDC, 3, F_B)),
        CASE("FCOM m32", FLD64(F_A), M(0xD8, 2, F_BF)),
        CASE("FICOM m32", FLD64(F_A), M(0xDA, 2, F_BI32)),
        CASE("FICOMP m16", FLD64(F_A), M(0xDE, 3, F_BI16)),
        CASE("FTST", FLD64(F_A), 0xD9, 0xE4),
        CASE("FXAM", FLD64(F_A), 0xD9, 0xE5),
        CASE("FXAM of FLDZ", 0xD9, 0xEE, 0xD9, 0xE5),
        CASE("FXAM of FLD1", 0xD9, 0xE8, 0xD9, 0xE5),
    };
    const std::pair<double, double> operands[] = {{1.0, 2.0}, {2.0, 1.0}, {2.0, 2.0}, {-0.0, 0.0},
                                                  {-DBL_MAX, DBL_MAX}, {-3.0, -4.0}, {0.0, -1.0}};
    for (const X87Case& c : cases) {
        for (const auto& [a, b] : operands) {
            SCOPED_TRACE(testing::Message() << c.what << " with " << a << ", " << b);
            Frame f = Operands(a, b);
            const Frame host = RunHost(c.host, f);
            ExpectSame(m.Run(c.bytes, f), host, CODES_C1);
        }
    }
    // FXAM of an empty register: C3 and C0 (its sign bit is that of the stale value).
    const X87Case empty = CASE("FXAM of an empty ST0", FLD64(F_A), POP_ST0, 0xD9, 0xE5);
    Frame f = Blank(ControlWord(2, 0));
    Put(f, F_A, 1.0);
    ExpectSame(m.Run(empty.bytes, f), RunHost(empty.host, f));
}

// The unit's own results where it departs from the hardware on purpose.
TEST(Fpu, WhereTheUnitDepartsFromTheHardwareItGivesItsOwnResult) {
    X87Machine m;
    constexpr uint16_t C0 = 0x100, C2 = 0x400, C3 = 0x4000;
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        double a, b;
        uint16_t codes;   // C3 C2 C0 expected (the hardware's in the comment)
    };
    const Case cases[] = {
        {"FCOM with a NaN: all clear (hardware: unordered, all set)", {LOAD_AB, 0xD8, 0xD1}, kQNaN, 1.0, 0},
        {"FUCOM with a NaN: all clear", {LOAD_AB, 0xDD, 0xE1}, 1.0, kQNaN, 0},
        {"FTST of a NaN: all clear", {FLD64(F_A), 0xD9, 0xE4}, kQNaN, 0, 0},
        {"FXAM of infinity: C2 (hardware: C2 C0)", {FLD64(F_A), 0xD9, 0xE5}, INFINITY, 0, C2},
        {"FXAM of a NaN: C2 (hardware: C0)", {FLD64(F_A), 0xD9, 0xE5}, kQNaN, 0, C2},
        {"FXAM of a denormal: C2 (hardware: C3 C2)", {FLD64(F_A), 0xD9, 0xE5}, kDenormMin, 0, C2},
        {"FCOMI does nothing", {LOAD_AB, 0xDB, 0xF1}, 1.0, 2.0, 0},
        {"FUCOMIP does nothing", {LOAD_AB, 0xDF, 0xE9}, 2.0, 2.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Frame f = Blank(ControlWord(2, 0));
        Put(f, F_A, c.a);
        Put(f, F_B, c.b);
        const Frame g = m.Run(c.bytes, f);
        EXPECT_EQ(Status(g) & (C3 | C2 | C0), c.codes);
        if (c.bytes.size() > 6 && (c.bytes[6] == 0xDB || c.bytes[6] == 0xDF)) {
            EXPECT_EQ(Status(g) & 0x3800, 6 << 11);   // nothing popped
        }
    }

    // Integer and BCD stores: FIST m16 of a value within 32 bits keeps the low 16 bits (the
    // hardware gives 8000h); FBSTP takes the value without rounding and puts a nineteenth digit
    // in byte 9; an extended load drops the significand bits a double has no room for.
    Frame f = Blank(ControlWord(2, 0));
    Put(f, F_A, 40000.0);
    EXPECT_EQ(Get<uint16_t>(m.Run({FLD64(F_A), FISTP16(F_R0)}, f), F_R0), 40000);
    Put(f, F_A, -70000.0);
    EXPECT_EQ(Get<int16_t>(m.Run({FLD64(F_A), FISTP16(F_R0)}, f), F_R0), static_cast<int16_t>(-70000));
    Put(f, F_A, 2.7);
    Frame g = m.Run({FLD64(F_A), FBSTP(F_R0)}, f);
    EXPECT_EQ(g[Off(F_R0)], 0x02);
    Put(f, F_A, 1e18);
    g = m.Run({FLD64(F_A), FBSTP(F_R0)}, f);
    EXPECT_EQ(std::vector<uint8_t>(g.begin() + Off(F_R0), g.begin() + Off(F_R0) + 10),
              std::vector<uint8_t>({0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
    const uint64_t sig = 0x80000000000007FFull;
    Put(f, F_A, sig);
    Put(f, F_A + 8, uint16_t{0x3FFF});
    EXPECT_EQ(Get<double>(m.Run({FLD80(F_A), FSTP64(F_R0)}, f), F_R0), 1.0);
}

TEST(Fpu, EscapeThreeE6EndsTheProgramAndE8DoesNothing) {
    X87Machine m;
    Frame f = Blank(ControlWord(2, 0));
    EXPECT_EQ(FatalMessage([&] { m.Run({0xDB, 0xE6}, f); }), "ESC 3:ILLEGAL OPCODE group 4 subfunction 6\n");
    EXPECT_EQ(FatalMessage([&] { m.Run({0xDB, 0xE7}, f); }), "ESC 3:ILLEGAL OPCODE group 4 subfunction 7\n");
    Put(f, F_A, 3.0);
    const Frame g = m.Run({FLD64(F_A), 0xDB, 0xE8, FSTP64(F_R0)}, f);
    EXPECT_EQ(Get<double>(g, F_R0), 3.0);
    EXPECT_EQ(Status(g) & 0x7F00, 0);
}

// Eight values through FNSAVE and FRSTOR in both forms: the image the host writes for the same
// registers (control, status and tag words, and the register area), the bytes the unit leaves
// alone untouched, the unit reset after FNSAVE, and every value back after FRSTOR.
TEST(Fpu, SaveAndRestoreKeepEveryRegisterInBothForms) {
    X87Machine m;
    // The image below the pointer and up to 2Bh, clear of the control and status words' fields.
#define F_IMAGE 0xC0
    const double values[8] = {INFINITY, -kDenormMin, kQNaN, -0.0, DBL_MAX, DBL_MIN, 1.0 / 3, -INFINITY};
    Frame f = Blank(ControlWord(2, 1));
    for (unsigned i = 0; i < 8; ++i) Put(f, static_cast<uint8_t>(F_VALUES + 8 * i), values[i]);
#define LOAD8 FLD64(0x80), FLD64(0x88), FLD64(0x90), FLD64(0x98), FLD64(0xA0), FLD64(0xA8), FLD64(0xB0), FLD64(0xB8)
#define STORE8 \
    FSTP64(0x80), FSTP64(0x88), FSTP64(0x90), FSTP64(0x98), FSTP64(0xA0), FSTP64(0xA8), FSTP64(0xB0), FSTP64(0xB8)
    // The 16-bit form on the guest's 16-bit code; the host's operand-size prefix asks for it.
    const Frame host16 = RunHost(HOST87(LOAD8, 0x66, M(0xDD, 6, F_IMAGE)), f);
    const Frame host32 = RunHost(HOST87(LOAD8, M(0xDD, 6, F_IMAGE)), f);
    const Frame g16 = m.Run({LOAD8, M(0xDD, 6, F_IMAGE), M(0xD9, 7, 0x70), M(0xDD, 7, 0x72)}, f);
    auto bytes = [](const Frame& fr, size_t from, size_t n) {
        return std::vector<uint8_t>(fr.begin() + Off(F_IMAGE) + from, fr.begin() + Off(F_IMAGE) + from + n);
    };
    auto word = [](const Frame& fr, size_t at) {
        return static_cast<uint16_t>(fr[Off(F_IMAGE) + at] | fr[Off(F_IMAGE) + at + 1] << 8);
    };
    EXPECT_EQ(bytes(g16, 0, 2), bytes(host16, 0, 2));
    EXPECT_EQ(word(g16, 2) & CODES_C1, word(host16, 2) & CODES_C1);
    // The tag word comes from the tags (all valid after loads); the hardware's is worked out from
    // the values (zero, infinity, NaN and denormals tagged apart).
    EXPECT_EQ(word(g16, 4), 0);
    EXPECT_EQ(bytes(g16, 6, 8), std::vector<uint8_t>(8, 0xCC));
    EXPECT_EQ(bytes(g16, 14, 80), bytes(host16, 14, 80));
    EXPECT_EQ(bytes(g16, 94, 2), std::vector<uint8_t>(2, 0xCC));
    EXPECT_EQ(Get<uint16_t>(g16, 0x70), 0x037F);   // reset: FNSTCW, FNSTSW
    EXPECT_EQ(Get<uint16_t>(g16, 0x72), 0);

    // FRSTOR of the image, then every value out again.
    Frame back = m.Run({M(0xDD, 4, F_IMAGE), STORE8}, g16);
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(Get<uint64_t>(back, static_cast<uint8_t>(F_VALUES + 8 * (7 - i))), std::bit_cast<uint64_t>(values[i]))
            << i;

    // The 32-bit form follows a 32-bit code segment: the entry points straight from here.
    m.Run({LOAD8, 0xF4}, f);
    cpu_state.code_big = true;
    FPU_Esc5Mem(0x36, GUEST_FRAME + Off(F_IMAGE));
    Frame g32;
    std::memcpy(g32.data(), MEMORY_HostBase() + GUEST_FRAME, g32.size());
    EXPECT_EQ(bytes(g32, 0, 2), bytes(host32, 0, 2));
    EXPECT_EQ(word(g32, 4) & CODES_C1, word(host32, 4) & CODES_C1);
    EXPECT_EQ(word(g32, 8), 0);
    EXPECT_EQ(bytes(g32, 12, 16), std::vector<uint8_t>(16, 0xCC));
    EXPECT_EQ(bytes(g32, 28, 80), bytes(host32, 28, 80));
    FPU_Esc5Mem(0x26, GUEST_FRAME + Off(F_IMAGE));   // FRSTOR
    cpu_state.code_big = false;
    for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(std::bit_cast<uint64_t>(fpu_state.st[(fpu_state.top + i) & 7]),
                                               std::bit_cast<uint64_t>(values[7 - i]));
    EXPECT_EQ(FPU_PackTagWord(), 0);
}

// FNSTENV then FLDENV after FNINIT: the control word with its rounding, TOP and the tags return.
TEST(Fpu, EnvironmentStoreAndLoadRoundTrip) {
    X87Machine m;
    Frame f = Blank(ControlWord(2, 3));
    Put(f, F_B, 2.7);
    const std::vector<uint8_t> body = {0xD9, 0xE8, 0xD9, 0xEE, M(0xD9, 6, F_A),   // FLD1, FLDZ, FNSTENV
                                       0xDB, 0xE3, M(0xD9, 4, F_A),               // FNINIT, FLDENV
                                       FLD64(F_B), FISTP32(F_R0), M(0xD9, 6, F_R1)};
    const Frame host = RunHost(HOST87(0xD9, 0xE8, 0xD9, 0xEE, 0x66, M(0xD9, 6, F_A), 0xDB, 0xE3, 0x66, M(0xD9, 4, F_A),
                                      FLD64(F_B), FISTP32(F_R0), 0x66, M(0xD9, 6, F_R1)),
                               f);
    const Frame g = m.Run(body, f);
    EXPECT_EQ(Get<int32_t>(g, F_R0), 2);   // chop came back
    EXPECT_EQ(Get<int32_t>(g, F_R0), Get<int32_t>(host, F_R0));
    EXPECT_EQ(Get<uint16_t>(g, F_R1), Get<uint16_t>(host, F_R1));
    EXPECT_EQ(Get<uint16_t>(g, F_R1 + 2) & CODES, Get<uint16_t>(host, F_R1 + 2) & CODES);
    EXPECT_EQ(Get<uint16_t>(g, F_R1 + 4), 0x1FFF);   // ST0 zero, ST1 valid (registers 6 and 7)
    EXPECT_EQ(Get<uint16_t>(g, F_R1 + 4), Get<uint16_t>(host, F_R1 + 4));
    EXPECT_EQ(std::vector<uint8_t>(g.begin() + Off(F_A) + 6, g.begin() + Off(F_A) + 14), std::vector<uint8_t>(8, 0xCC));
}

}  // namespace
