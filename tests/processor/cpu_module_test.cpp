// The "cpu" section's settings, the cycle hot keys, and the switch at the first entry into
// protected mode.
#include <gtest/gtest.h>

#include <string>

#include "machine/builder.h"
#include "machine/config.h"
#include "processor/core_normal.h"
#include "processor/core_full.h"
#include "processor/cpu_support.h"

namespace {

// Changes the "cpu" settings at run time, as the CONFIG program does: the section's changeable
// destroy functions, the new values, then its changeable init functions.
void ChangeCpu(CpuMachine& m, const std::string& cycles, const std::string& core = "normal",
               const std::string& type = "auto", int up = 10, int down = 20) {
    Section_prop* sec = m.machine->Settings("cpu");
    sec->RunDestroyFunctions(false);
    for (const std::string& line : {"cycles=" + cycles, "core=" + core, "cputype=" + type,
                                    "cycleup=" + std::to_string(up), "cycledown=" + std::to_string(down)})
        sec->ParseLine(line);
    sec->RunInitFunctions(false);
}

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
        ChangeCpu(m, c.text);
        EXPECT_EQ(cycles_per_ms, c.cycles);
        EXPECT_EQ(cycle_percent, c.percent);
        EXPECT_EQ(cycle_limit, c.limit);
        EXPECT_EQ(cycles_autoadjust, c.autoadjust);
        EXPECT_EQ(auto_mode_bits, c.mode_bits);
        EXPECT_FALSE(CPU_SingleStepping());
        EXPECT_EQ(CPU_CurrentCore(), CORE_NORMAL);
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
        ChangeCpu(m, "fixed 3000", "normal", c.type);
        EXPECT_EQ(cpu_arch_type, c.arch);
        EXPECT_EQ(flags_extra_mask, c.extra);
        // POPFD of the ID bit: it sticks only where the type has it
        m.Code({0x66, 0x68, 0x02, 0x00, 0x20, 0x00, 0x66, 0x9D, 0xF4});   // push dword 200002h; popfd
        ASSERT_TRUE(CpuMachine::RunToHalt(1));
        EXPECT_EQ((guest_regs.flags & FLAG_ID) != 0, c.extra != 0);
    }
    ChangeCpu(m, "fixed 3000", "auto", "386_prefetch");
    EXPECT_EQ(CPU_CurrentCore(), CORE_PREFETCH);
    EXPECT_EQ(prefetch_queue_size, 16);
    EXPECT_EQ(auto_mode_bits & 1, 0);   // no switch to the recompiler
    ChangeCpu(m, "fixed 3000", "normal", "486_prefetch");
    EXPECT_EQ(CPU_CurrentCore(), CORE_PREFETCH);
    EXPECT_EQ(prefetch_queue_size, 32);
    EXPECT_EQ(cpu_arch_type, CPU_ARCH_486);
}

// The "core" setting chooses the core that runs from the next slice on.
TEST(CpuModule, CoreSettingChoosesTheCore) {
    CpuMachine m;
    struct Case { const char* core; CpuCoreKind kind; CoreRunFn run; };
    const Case cases[] = {
        {"normal", CORE_NORMAL, CoreNormal_Run}, {"simple", CORE_SIMPLE, CoreSimple_Run},
        {"full", CORE_FULL, CoreFull_Run}, {"dynamic", CORE_DYNAMIC, CoreDynrec_Run},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.core);
        ChangeCpu(m, "fixed 3000", c.core);
        EXPECT_EQ(CPU_CurrentCore(), c.kind);
        EXPECT_FALSE(CPU_Halted());
        EXPECT_EQ(CPU_CoreRunFunction(CPU_CurrentCore()), c.run);
    }
}

TEST(CpuModule, StepsOfZeroFallBack) {
    CpuMachine m;
    ChangeCpu(m, "fixed 3000", "normal", "auto", 0, 0);
    EXPECT_EQ(cycle_up_step, 500);
    EXPECT_EQ(cycle_down_step, 20);
}

TEST(CpuModule, CycleHotKeys) {
    CpuMachine m;
    ChangeCpu(m, "fixed 3000");
    CPU_CycleUpKey(false);   // release: nothing
    EXPECT_EQ(cycles_per_ms, 3000);
    CPU_CycleUpKey(true);
    EXPECT_EQ(cycles_per_ms, 3300);
    CPU_CycleDownKey(true);
    EXPECT_EQ(cycles_per_ms, 2750);
    ChangeCpu(m, "max 5%");
    CPU_CycleDownKey(true);
    EXPECT_EQ(cycle_percent, 1);
    CPU_CycleUpKey(true);
    EXPECT_EQ(cycle_percent, 6);
}

// Cycles "auto" switch to automatic adjustment at the first CR0 write that sets PE, once.
TEST(CpuModule, AutoCyclesSwitchAtTheFirstProtectedModeEntry) {
    CpuMachine m;
    ChangeCpu(m, "auto 4000");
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

// A run-time change of a "cpu" setting creates the CPU again without the reset: registers, flags,
// control and debug registers keep their values while the new settings apply. The next machine
// the process builds starts from the reset again.
TEST(CpuModule, RunTimeChangeKeepsTheRegistersAndTheNextMachineResetsThem) {
    {
        CpuMachine m;
        m.Code({0x66, 0xB8, 0x55, 0x04, 0x00, 0x00,   // mov eax, 455h
                0x0F, 0x23, 0xF8,                     // mov dr7, eax
                0x66, 0xB8, 0x78, 0x56, 0x34, 0x12,   // mov eax, 12345678h
                0xBB, 0x00, 0x20,                     // mov bx, 2000h
                0x8E, 0xDB,                           // mov ds, bx
                0xFD,                                 // std
                0xF4});
        ASSERT_TRUE(CpuMachine::RunToHalt(1));
        const RegisterFile regs = guest_regs;
        const uint32_t dr7 = cpu_state.dr[7];
        ASSERT_NE(dr7, 0x400u);
        ASSERT_EQ(guest_segs.selector[SEG_DS], 0x2000u);

        ChangeCpu(m, "fixed 5000", "normal", "486_slow");
        EXPECT_EQ(cpu_arch_type, CPU_ARCH_486);
        EXPECT_EQ(cycles_per_ms, 5000);
        EXPECT_EQ(guest_regs.eax, regs.eax);
        EXPECT_EQ(guest_regs.ebx, regs.ebx);
        EXPECT_EQ(guest_regs.esp, regs.esp);
        EXPECT_EQ(guest_regs.eip, regs.eip);
        EXPECT_EQ(guest_regs.flags, regs.flags);
        EXPECT_EQ(guest_segs.selector[SEG_DS], 0x2000u);
        EXPECT_EQ(guest_segs.base[SEG_DS], 0x20000u);
        EXPECT_EQ(cpu_state.dr[7], dr7);
    }
    const auto next = MACHINE_Build();
    EXPECT_EQ(guest_regs.eax, 0u);
    EXPECT_EQ(guest_regs.ebx, 0u);
    EXPECT_EQ(guest_regs.eip, 0u);
    EXPECT_EQ(guest_regs.flags & 0xFFFF, 0x202u);
    EXPECT_EQ(guest_segs.selector[SEG_DS], 0u);
    EXPECT_EQ(guest_segs.base[SEG_DS], 0u);
    EXPECT_EQ(guest_segs.selector[SEG_CS], 0u);
    EXPECT_EQ(cpu_state.dr[7], 0x400u);
    EXPECT_EQ(cpu_state.dr[6], 0xFFFF1FF0u);
    EXPECT_EQ(cpu_arch_type, CPU_ARCH_AUTO);
}

}  // namespace
