// The machine builder: whatever one machine leaves in the process, the next one built starts as
// in a fresh process.
#include "machine/builder.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/claims.h"
#include "bridge/zeldbg.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "machine/config_support.h"
#include "machine/host.h"
#include "machine/messages.h"
#include "processor/cpu.h"

namespace {

int ticks_seen = 0;
void CountTick() { ++ticks_seen; }
void Nothing(uint64_t) {}
void Fatal(uint64_t) { FatalExit("event handler failed"); }

// Fills the event queue past its end; returns what was logged.
std::string OverfillEventQueue() {
    return CapturedLog([] {
        for (unsigned i = 0; i <= PIC_EVENT_POOL; ++i) PIC_QueueEvent(Nothing, i, 10.0f);
    });
}

TEST(MachineBuilder, WhatOneMachineLeavesDoesNotReachTheNext) {
    ScratchDir dir;
    const std::string conf = dir.Write("a.conf", "[velmor]\nmemsize=8\n");
    const std::string primary = "CONFIG:Loading primary settings from config file " + conf + "\n";
    {
        const auto first = MACHINE_Build("[cpu]\ncputype=pentium_slow\n");
        EXPECT_EQ(CapturedLog([&] { first->config().ReadFile(conf); }), primary);
        MSG_Register("BUILDER_TEST_KEY", "first machine");
        PIC_RegisterTickHandler(CountTick);
        IO_WriteByte(0x92, 0xC2);   // the activity-light bits and A20
        EXPECT_EQ(IO_ReadByte(0x92), 0xC2);
        // A fatal error inside an event handler leaves the queue in the middle of its service.
        PIC_QueueEvent(Fatal, 0, 0.25f);
        cycles_banked = 2000;
        cycles_left_slice = 0;
        EXPECT_THROW(PIC_ServiceQueue(), const char*);
        EXPECT_NE(OverfillEventQueue().find("event queue full"), std::string::npos);
        io[0x300 >> 3] = ZEL_CLAIMED;   // as the bridge's scan leaves a card's block
        guest_regs.eax = 0x1234;
        zeldbg = 1;
        cycles_banked = 0;              // as a run leaves the millisecond
    }

    const auto next = MACHINE_Build();
    // The first file read is the primary one again, and a built-in text registers afresh.
    EXPECT_EQ(CapturedLog([&] { next->config().ReadFile(conf); }), primary);
    MSG_Register("BUILDER_TEST_KEY", "next machine");
    EXPECT_STREQ(MSG_Lookup("BUILDER_TEST_KEY"), "next machine");
    // No tick handler of the old machine is called.
    ticks_seen = 0;
    PIC_AdvanceTick();
    EXPECT_EQ(ticks_seen, 0);
    // An event is due its delay after now: the next slice ends half a millisecond in.
    cycles_per_ms = 3000;
    cycles_banked = 3000;
    cycles_left_slice = 0;
    PIC_QueueEvent(Nothing, 0, 0.5f);
    ASSERT_TRUE(PIC_ServiceQueue());
    EXPECT_EQ(cycles_left_slice, 1500);
    // Port 92h reads as after power-on: no bits kept, A20 off.
    EXPECT_EQ(IO_ReadByte(0x92), 0x00);
    // The queue's log-once line shows again for the new machine.
    EXPECT_NE(OverfillEventQueue().find("event queue full"), std::string::npos);
    // The card claims nothing until the bridge scans again, and its trace is off.
    EXPECT_EQ(io[0x300 >> 3], 0);
    EXPECT_EQ(zeldbg, 0);
    // The CPU is reset for the new machine's type: DR6 of a type below the Pentium.
    EXPECT_EQ(guest_regs.eax, 0u);
    EXPECT_EQ(cpu_arch_type, CPU_ARCH_AUTO);
    EXPECT_EQ(cpu_state.dr[6], 0xFFFF1FF0u);
}

}  // namespace
