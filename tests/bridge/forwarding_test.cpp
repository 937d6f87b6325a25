// The bridge inside the machine: the run loop's poll cadence, and a card interrupt running the
// guest's handler through the vector table in a nested run, on the scripted core.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "bridge/fakezel/fakezel.h"
#include "bridge/ldzelusb2.h"
#include "bridge/zeldbg.h"
#include "chipset/memory_support.h"
#include "machine/callback.h"
#include "machine/fake_core_support.h"
#include "machine/runloop.h"
#include "processor/cpu.h"

namespace {

uint32_t frozen_ms = 0;
uint32_t FrozenTicks() { return frozen_ms; }
void Sleep1ms() { ++frozen_ms; }

class Forwarding : public testing::Test {
protected:
    void SetUp() override {
        fz_reset();
        MACHINE_SetHostClock({FrozenTicks, Sleep1ms});
        MACHINE_StartRunLoop();
        cpu_core_run = fake_core::Run;
        cycles_per_ms = 1000;
        cycles_banked = 1000;
        cycles_left_slice = 0;
        cycles_autoadjust = false;
        guest_regs = RegisterFile{};
        guest_regs.flags = 0x002;   // interrupts disabled: the card's line bypasses IF
        guest_regs.esp = 0xFFFE;
        guest_segs = SegmentCache{};
        guest_segs.selector[SEG_SS] = 0x3000;
        guest_segs.base[SEG_SS] = 0x30000;
        ASSERT_EQ(ZEL_LoadStepForTests(VELMOR_FAKEZEL), 1);
    }
    void TearDown() override {
        cpu_core_run = nullptr;
        MACHINE_SetDefaultHostClock();
        ZEL_ResetForTests();
    }
    TestMemory mem_{2};   // built before SetUp: the bridge starts with nothing loaded
};

int32_t BurnSlice() {
    cycles_left_slice = 0;
    return 0;
}

TEST_F(Forwarding, RunLoopPollsEvery64thPassAndChecksTheAdapterEvery4096th) {
    cpu_core_run = BurnSlice;
    fz_plug(0, ZEL_TYPE_MORLIN);
    fz_claim_line(7);
    for (int pass = 1; pass < 4096; ++pass) MACHINE_DefaultLoop();
    EXPECT_EQ(fz_log_size(), 0u);   // 63 polls, none of them does device work
    MACHINE_DefaultLoop();          // pass 4096: the scan, then the first status read
    EXPECT_TRUE(zel_init);
    EXPECT_EQ(fz_calls(FZ_GETDEVSTS), 1u);
    EXPECT_EQ(fz_calls(FZ_GETIRQDMASTS), 1u);

    fz_clear_log();
    for (int pass = 0; pass < 4096; ++pass) {
        MACHINE_DefaultLoop();
        ASSERT_EQ(fz_calls(FZ_GETIRQDMASTS), uint32_t(pass + 1) / 64) << "pass " << pass;
    }
    EXPECT_EQ(fz_calls(FZ_GETDEVSTS), 1u);   // the presence check at pass 8192
}

// Guest layout: the main program at 1000:0000 is one escape to the "spin" callback, which loops
// back to it once per loop pass; the handler of INT 0Dh (line 5) at 2000:0000 is an escape to
// the "handler" callback followed by IRET.
constexpr uint16_t kMainSeg = 0x1000;
constexpr uint16_t kHandlerSeg = 0x2000;

constexpr uint32_t kFirstRise = 10, kFall = 200, kSecondRise = 400;   // spins
uint32_t spins = 0, handler_runs = 0, served_at[2] = {};
uint16_t handler_cs = 0;

uintptr_t Spin() {
    ++spins;
    if (spins == kFirstRise) fz_set_line(5, 1);
    if (spins == kFall) fz_set_line(5, 0);
    if (spins == kSecondRise) fz_set_line(5, 1);
    if (spins == kSecondRise + 1000) return 1;
    guest_regs.eip = 0;   // back to the escape: one pass per spin
    return 0;
}

uintptr_t Handler() {
    if (handler_runs < 2) served_at[handler_runs] = spins;
    ++handler_runs;
    handler_cs = static_cast<uint16_t>(guest_segs.selector[SEG_CS]);
    return 0;
}

void WriteEscape(uint32_t phys, uint32_t number) {
    const uint8_t escape[4] = {0xFE, 0x38, uint8_t(number), uint8_t(number >> 8)};
    std::memcpy(GuestMemoryBase + phys, escape, sizeof(escape));
}

TEST_F(Forwarding, ACardEdgeRunsTheGuestsVectorOnceInANestedRun) {
    spins = handler_runs = served_at[0] = served_at[1] = 0;
    handler_cs = 0;
    const uint32_t spin = CALLBACK_AllocateSlot();
    callback_handlers[spin] = Spin;
    const uint32_t handler = CALLBACK_AllocateSlot();
    callback_handlers[handler] = Handler;
    WriteEscape(kMainSeg * 16, spin);
    WriteEscape(kHandlerSeg * 16, handler);
    GuestMemoryBase[kHandlerSeg * 16 + 4] = 0xCF;   // IRET
    MEMORY_WriteDword(4 * 0x0D, uint32_t(kHandlerSeg) << 16);

    fz_plug(0, ZEL_TYPE_MORLIN);
    fz_claim_line(5);
    for (int i = 0; i < 64; ++i) ZelPoll();   // connect before the guest runs
    ASSERT_TRUE(zel_init);

    fake_core::Jump(kMainSeg, 0);
    EXPECT_EQ(MACHINE_Run(), 1u);
    // Two edges, each served once, by the first poll after it (one poll per 64 passes).
    EXPECT_EQ(handler_runs, 2u);
    EXPECT_GE(served_at[0], kFirstRise);
    EXPECT_LT(served_at[0], kFirstRise + 64);
    EXPECT_GE(served_at[1], kSecondRise);
    EXPECT_LT(served_at[1], kSecondRise + 64);
    EXPECT_EQ(handler_cs, kHandlerSeg);
    // The nested run gave the main program back its place and its stack.
    EXPECT_EQ(guest_segs.selector[SEG_CS], kMainSeg);
    EXPECT_EQ(guest_regs.eip, 4u);
    EXPECT_EQ(guest_regs.esp, 0xFFFEu);
}

}  // namespace
