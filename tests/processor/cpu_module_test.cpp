// The "cpu" section's settings, the cycle hot keys, and the switch at the first entry into
// protected mode.
#include <gtest/gtest.h>

#include <string>

#include "machine/config.h"
#include "machine/placeholders.h"
#include "processor/core_normal.h"
#include "processor/cpu_support.h"

namespace {

struct CpuSection {
    CpuSection(const char* cycles, const char* core = "normal", const char* type = "auto", int up = 10, int down = 20) {
        sec.NewString("core", core);
        sec.NewString("cputype", type);
        Prop_multival_remain* c = sec.NewMultivalRemain("cycles", " ");
        c->InnerSection()->NewString("type", "auto");
        c->InnerSection()->NewString("parameters", "");
        c->ParseText(cycles);
        sec.NewInt("cycleup", up);
        sec.NewInt("cycledown", down);
    }
    Section_prop sec{"cpu"};
};

struct CyclesCase {
    const char* text;
    int32_t cycles, percent, limit;
    bool autoadjust;
    int32_t mode_bits;
};
constexpr CyclesCase kCycles[] = {
    {"max 80% limit 50000", 3000, 80, 50000, true, 0},
    {"max 200%", 3000, 100, -1, true, 0},            // out of range: ignored
    {"auto 4000 90%", 4000, 90, -1, false, 2},
    {"fixed", 3000, 100, -1, false, 0},              // no number: the default
    {"fixed 12000", 12000, 100, -1, false, 0},
    {"25000", 25000, 100, -1, false, 0},
    {"fixed 99999999999", 2147483647, 100, -1, false, 0},   // too many digits: the largest int
    {"auto 12abc limit 7x", 12, 100, 7, false, 2},           // digits up to the first other character
};

TEST(CpuModule, CyclesSettings) {
    CpuMachine m;
    for (const CyclesCase& c : kCycles) {
        SCOPED_TRACE(c.text);
        cycle_percent = 100;
        cycle_limit = -1;
        CpuSection s(c.text);
        CPU_Create(&s.sec);
        EXPECT_EQ(cycles_per_ms, c.cycles);
        EXPECT_EQ(cycle_percent, c.percent);
        EXPECT_EQ(cycle_limit, c.limit);
        EXPECT_EQ(cycles_autoadjust, c.autoadjust);
        EXPECT_EQ(auto_mode_bits, c.mode_bits);
        EXPECT_EQ(cpu_core_run, CoreNormal_Run);
    }
}

TEST(CpuModule, CpuTypeGatesTheIdFlag) {
    CpuMachine m;
    struct Case { const char* type; uint64_t arch; uint32_t extra; };
    const Case cases[] = {
        {"386", CPU_ARCH_386, 0}, {"386_slow", CPU_ARCH_386_SLOW, 0}, {"486_slow", CPU_ARCH_486, 0x200000},
        {"pentium_slow", CPU_ARCH_PENTIUM, 0x200000}, {"auto", CPU_ARCH_AUTO, 0x200000}, {"bogus", CPU_ARCH_AUTO, 0x200000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CpuSection s("fixed 3000", "normal", c.type);
        CPU_Create(&s.sec);
        EXPECT_EQ(cpu_arch_type, c.arch);
        EXPECT_EQ(flags_extra_mask, c.extra);
        // POPFD of the ID bit: it sticks only where the type has it
        m.Code({0x66, 0x68, 0x02, 0x00, 0x20, 0x00, 0x66, 0x9D, 0xF4});   // push dword 200002h; popfd
        ASSERT_TRUE(CpuMachine::RunToHalt(1));
        EXPECT_EQ((guest_regs.flags & FLAG_ID) != 0, c.extra != 0);
    }
    CpuSection prefetch("fixed 3000", "auto", "386_prefetch");
    CPU_Create(&prefetch.sec);
    EXPECT_EQ(cpu_core_run, CorePrefetch_Run);
    EXPECT_EQ(prefetch_queue_size, 16);
    EXPECT_EQ(auto_mode_bits & 1, 0);   // no switch to the recompiler
}

TEST(CpuModule, StepsOfZeroFallBack) {
    CpuMachine m;
    CpuSection s("fixed 3000", "normal", "auto", 0, 0);
    CPU_Create(&s.sec);
    EXPECT_EQ(cycle_up_step, 500);
    EXPECT_EQ(cycle_down_step, 20);
}

TEST(CpuModule, CycleHotKeys) {
    CpuMachine m;
    CpuSection s("fixed 3000");
    CPU_Create(&s.sec);
    CPU_CycleUpKey(false);   // release: nothing
    EXPECT_EQ(cycles_per_ms, 3000);
    CPU_CycleUpKey(true);
    EXPECT_EQ(cycles_per_ms, 3300);
    CPU_CycleDownKey(true);
    EXPECT_EQ(cycles_per_ms, 2750);
    CpuSection max("max 5%");
    CPU_Create(&max.sec);
    CPU_CycleDownKey(true);
    EXPECT_EQ(cycle_percent, 1);
    CPU_CycleUpKey(true);
    EXPECT_EQ(cycle_percent, 6);
}

// Cycles "auto" switch to automatic adjustment at the first CR0 write that sets PE, once.
TEST(CpuModule, AutoCyclesSwitchAtTheFirstProtectedModeEntry) {
    CpuMachine m;
    CpuSection s("auto 4000");
    CPU_Create(&s.sec);
    EXPECT_FALSE(cycles_autoadjust);
    CPU_WriteControlRegister(0, 1);
    EXPECT_TRUE(cycles_autoadjust);
    EXPECT_EQ(cycles_saved_fixed, 4000);
    EXPECT_EQ(auto_mode_bits, 8);
    CPU_WriteControlRegister(0, 0);
    CPU_WriteControlRegister(0, 1);
    EXPECT_EQ(auto_mode_bits, 8);   // not again until undone
    CPU_WriteControlRegister(0, 0);
}

}  // namespace
