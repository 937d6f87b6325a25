// The run loop against a fake host clock and a scripted core, and the cycle adjustment.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "chipset/pic.h"
#include "machine/builder.h"
#include "machine/callback.h"
#include "machine/runloop.h"
#include "processor/cpu.h"

namespace {

uint32_t host_ms = 0;
uint32_t sleeps = 0;
uint32_t clock_reads = 0;   // only a synchronisation reads the host clock
uint32_t FakeTicks() {
    ++clock_reads;
    return host_ms;
}
void FakeSleep() {
    ++sleeps;
    host_ms += 1;
}

class RunLoopTest : public testing::Test {
protected:
    void SetUp() override {
        machine_ = MACHINE_Build();
        host_ms = 1000;
        sleeps = 0;
        MACHINE_SetHostClock({FakeTicks, FakeSleep});
        MACHINE_StartRunLoop();
        cycles_per_ms = 1000;
        cycles_banked = 1000;
        cycles_left_slice = 0;
        cycles_autoadjust = false;
        cycles_autoadjust_paused = false;
        cycle_percent = 100;
        cycle_limit = -1;
        io_delay_removed = 0;
        sync_scheduled_ms = 0;
        sync_done_ms = 0;
        ticks_added = 0;
        autoadjust_before_fast_forward = false;
    }
    void TearDown() override {
        cpu_core_run = nullptr;
        MACHINE_SetDefaultHostClock();
    }
    std::unique_ptr<MachineBuilder> machine_;
};

// A core that burns its whole slice.
int32_t BurnSlice() {
    cycles_left_slice = 0;
    return 0;
}

// Runs loop passes until the loop has synchronised with the host clock once.
void RunUntilSynchronised() {
    const uint32_t reads = clock_reads;
    for (int guard = 0; guard < 100000 && clock_reads == reads; ++guard) MACHINE_DefaultLoop();
    ASSERT_NE(clock_reads, reads) << "the loop never synchronised";
}

TEST_F(RunLoopTest, CatchUpIsLimitedAndAStandingClockSleeps) {
    cpu_core_run = BurnSlice;
    host_ms += 500;   // a host stall
    RunUntilSynchronised();
    EXPECT_EQ(ticks_added, 20u);
    EXPECT_EQ(ticks_remain, 20u);
    EXPECT_EQ(sync_done_ms, 500);
    const uint64_t ms_before = PIC_MsTicks;
    // The 20 granted milliseconds run before the next synchronisation; the host clock has not
    // moved meanwhile, so that one sleeps, grants nothing and does not count the sleep.
    RunUntilSynchronised();
    EXPECT_EQ(PIC_MsTicks, ms_before + 20);
    EXPECT_EQ(sleeps, 1u);
    EXPECT_EQ(ticks_added, 0u);
    EXPECT_EQ(ticks_remain, 0u);
    EXPECT_EQ(sync_done_ms, 499);
    EXPECT_EQ(sync_scheduled_ms, 20u);
    // The millisecond slept shows on the clock at the next synchronisation and is granted.
    RunUntilSynchronised();
    EXPECT_EQ(ticks_added, 1u);
    EXPECT_EQ(sync_done_ms, 500);
    EXPECT_EQ(PIC_MsTicks, ms_before + 20);
}

std::vector<int32_t> script;
size_t script_at = 0;
int32_t Scripted() {
    cycles_left_slice = 0;
    return script_at < script.size() ? script[script_at++] : -1;
}

uintptr_t ReturnsSeven() { return 7; }

TEST_F(RunLoopTest, CoreResultsDecideTheRun) {
    const uint32_t seven = CALLBACK_AllocateSlot();
    callback_handlers[seven] = ReturnsSeven;
    cpu_core_run = Scripted;
    script = {0, static_cast<int32_t>(callback_default_numbers[0]), 0, static_cast<int32_t>(seven), 0};
    script_at = 0;
    EXPECT_EQ(MACHINE_Run(), 7u);   // the default handler's 0 continued the run
    EXPECT_EQ(script_at, 4u);
    EXPECT_EQ(MACHINE_Run(), 1u);   // a negative result (end of script) stops with 1
    // Numbers the guest made up are skipped, not called.
    script = {0x7FFF, static_cast<int32_t>(callback_port_fault_number), static_cast<int32_t>(callback_stop_number)};
    script_at = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(MACHINE_Run(), 1u);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(script_at, 3u);
}

TEST_F(RunLoopTest, SpeedLockRunsFlatOut) {
    testing::internal::CaptureStdout();
    cycles_autoadjust = true;
    cycles_per_ms = 3000;
    MACHINE_SpeedLockKey(true);
    EXPECT_TRUE(fast_forward_on);
    EXPECT_FALSE(cycles_autoadjust);
    EXPECT_EQ(cycles_per_ms, 1000);
    cpu_core_run = BurnSlice;
    const uint32_t s = sleeps;
    RunUntilSynchronised();
    EXPECT_EQ(ticks_remain, 5u);   // granted without looking at the clock
    EXPECT_EQ(sleeps, s);
    MACHINE_SpeedLockKey(false);
    EXPECT_TRUE(cycles_autoadjust);
    EXPECT_EQ(cycles_per_ms, 1000);
    // With fixed cycles the key leaves them alone.
    cycles_autoadjust = false;
    cycles_per_ms = 3000;
    MACHINE_SpeedLockKey(true);
    MACHINE_SpeedLockKey(false);
    EXPECT_EQ(cycles_per_ms, 3000);
    EXPECT_FALSE(cycles_autoadjust);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Fast Forward ON"), std::string::npos);
    EXPECT_NE(log.find("Fast Forward OFF"), std::string::npos);
}

struct AdjustCase {
    uint32_t scheduled; int32_t done; uint32_t added; int32_t cycles; int32_t percent; int32_t limit;
    int64_t io_removed; int32_t want; bool restarts;
};
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr AdjustCase kAdjust[] = {
    {250, 250, 20, 3000, 100, -1, 0, 2698, true},        // on par: 921/1024 of the old value
    {250, 125, 20, 3000, 100, -1, 0, 4199, true},        // host twice as fast: damped growth
    {300, 5, 20, 3000, 100, -1, 0, 31501, true},         // huge ratio capped at 20480
    {300, 5, 20, 3000, 100, 20000, 0, 20000, true},      // and the limit applies
    {250, 250, 20, 105, 100, -1, 0, 100, true},          // never below 100
    {250, 25000, 20, 3000, 100, -1, 0, 3000, true},      // ratio 9: unchanged, period restarts
    {250, 2000, 20, 3000, 100, -1, 0, 3000, true},       // ratio 115 after 700+ ms: unchanged
    {60, 600, 20, 3000, 100, -1, 0, 269, true},          // ratio 92 within 700 ms: applied
    {100, 100, 15, 3000, 100, -1, 0, 3000, false},       // too little granted: keep counting
    {4, 100, 16, 3000, 100, -1, 0, 1000, false},         // far behind: a third at once
    {4, 100, 16, 200, 100, -1, 0, 100, false},
    {10, 0, 16, 3000, 100, -1, 0, 14992, true},          // no host time seen counts as 1 ms
    {250, 250, 20, 3000, 100, -1, 375000, 1347, true},   // half of it went to port delays
    {250, 250, 20, 3000, 50, -1, 0, 1347, true},         // half the host's speed targeted
    {250, 250, 20, 3000, 100, -1, 750000, 3000, true},   // all of it port delay: unchanged
    {250, 125, 20, 2000000000, 100, -1, 0, kMax, true},  // would overflow 32 bits
    {250, -5, 20, 3000, 100, -1, 0, 31501, true},        // negative host time counts as 1 ms
};

TEST_F(RunLoopTest, CycleAdjustmentTable) {
    for (const AdjustCase& c : kAdjust) {
        SCOPED_TRACE(testing::Message() << "S=" << c.scheduled << " D=" << c.done << " A=" << c.added
                                        << " C=" << c.cycles << " %=" << c.percent << " io=" << c.io_removed);
        sync_scheduled_ms = c.scheduled;
        sync_done_ms = c.done;
        ticks_added = c.added;
        cycles_per_ms = c.cycles;
        cycle_percent = c.percent;
        cycle_limit = c.limit;
        io_delay_removed = c.io_removed;
        MACHINE_AdjustCycles();
        EXPECT_EQ(cycles_per_ms, c.want);
        EXPECT_EQ(sync_scheduled_ms, c.restarts ? 0u : c.scheduled);
        EXPECT_EQ(sync_done_ms, c.restarts ? 0 : c.done);
        EXPECT_EQ(io_delay_removed, c.restarts ? 0 : c.io_removed);
    }
}

TEST_F(RunLoopTest, AutomaticCyclesAdjustOnlyWhenOnAndNotPaused) {
    cpu_core_run = BurnSlice;
    cycles_per_ms = 3000;
    sync_scheduled_ms = 300;
    host_ms += 10;
    cycles_autoadjust = true;
    cycles_autoadjust_paused = true;
    RunUntilSynchronised();
    EXPECT_EQ(cycles_per_ms, 3000);
    cycles_autoadjust_paused = false;
    while (ticks_remain) MACHINE_DefaultLoop();
    host_ms += 10;
    RunUntilSynchronised();
    EXPECT_NE(cycles_per_ms, 3000);
    EXPECT_EQ(sync_scheduled_ms, 0u);
}

}  // namespace
