// A program that looks for a coprocessor as DOS programs do (FNINIT with FNSTSW and FNSTCW,
// the equipment word, CPUID) finds one the same way every time, and its series come out as the
// same sums in host doubles give, on the normal core and on the full core.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <string>

#include "bios/bios_support.h"
#include "processor/core_full.h"
#include "processor/core_normal.h"

namespace {

double Qword(uint32_t a) {
    return std::bit_cast<double>(static_cast<uint64_t>(BiosMachine::Dword(a + 4)) << 32 | BiosMachine::Dword(a));
}

std::string BcdDigits(uint32_t a) {
    std::string s;
    for (int i = 8; i >= 0; --i) {
        const uint8_t b = BiosMachine::Byte(a + i);
        s += static_cast<char>('0' + (b >> 4));
        s += static_cast<char>('0' + (b & 0xF));
    }
    return s.substr(s.find_first_not_of('0'));
}

TEST(FpuDetection, TheProgramFindsTheCoprocessorAndComputesItsSeriesOnEveryCore) {
    // The same series in host doubles, in the program's order.
    double squares = 0;
    for (int k = 1; k <= 1000; ++k) squares += 1.0 / (static_cast<double>(k) * k);
    const double pi = std::sqrt(squares * 6.0);
    double e = 1, term = 1;
    for (int k = 1; k <= 17; ++k) {
        term /= k;
        e += term;
    }
    const std::string e_digits = std::to_string(static_cast<long long>(std::nearbyint(e * 1e15)));
    int harmonic_k = 0;
    for (double h = 0; h <= 5.0;) h += 1.0 / ++harmonic_k;

    struct Core {
        const char* name;
        CpuCoreKind kind;
    };
    for (const Core& core : {Core{"normal", CORE_NORMAL}, Core{"full", CORE_FULL}, Core{"dynamic", CORE_DYNAMIC}}) {
        SCOPED_TRACE(core.name);
        // The dynamic core's cache comes with its setting.
        BiosMachine m(std::string("[cpu]\ncputype=pentium_slow\n") + (core.kind == CORE_DYNAMIC ? "core=dynamic\n" : ""));
        BiosMachine::LoadProgram("fpu_series.bin", 0x7C00);
        CPU_SetCore(core.kind);
        ASSERT_TRUE(BiosMachine::RunUntilHalt(0, 0x7C00));
        EXPECT_EQ(CPU_CurrentCore(), core.kind);

        EXPECT_EQ(m.Word(0x500), 0x0000);
        EXPECT_EQ(m.Word(0x502), 0x037F);
        EXPECT_EQ(m.Word(0x504), 7 << 11);
        EXPECT_EQ(m.Word(0x506) & 0x0002, 0x0002);
        EXPECT_EQ(m.Word(0x410) & 0x0002, 0x0002);
        EXPECT_EQ(m.Dword(0x508) & 1, 1u);

        EXPECT_EQ(Qword(0x510), squares);
        EXPECT_EQ(Qword(0x518), pi);
        EXPECT_NEAR(Qword(0x518), M_PI, 1e-3);
        EXPECT_EQ(BcdDigits(0x520), e_digits);
        EXPECT_NEAR(std::stod(BcdDigits(0x520)), 2718281828459045.0, 1.0);   // e to the last bit of a double
        EXPECT_EQ(m.Byte(0x529), 0);
        EXPECT_EQ(m.Word(0x530), harmonic_k);
        EXPECT_EQ(m.Word(0x530), 83);
        EXPECT_EQ(m.Word(0x532), 2);
        EXPECT_EQ(m.Word(0x534), 4);
        EXPECT_EQ(m.Word(0x536), 0xFFFD);
        EXPECT_EQ(m.Word(0x538), 0xFFFE);
    }
}

}  // namespace
