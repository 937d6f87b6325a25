#include "chipset/timer.h"

#include <gtest/gtest.h>

#include "chipset/device_support.h"
#include "chipset/pic.h"
#include "chipset/ports.h"

namespace {

class TimerTest : public ::testing::Test {
protected:
    DeviceMachine machine;
};

uint16_t ReadPair(uint32_t port) {
    const uint8_t lo = IO_ReadByte(port);
    return static_cast<uint16_t>(lo | IO_ReadByte(port) << 8);
}

void LoadCounter(unsigned counter, uint8_t mode, uint16_t count, bool bcd = false) {
    IO_WriteByte(0x43, static_cast<uint8_t>(counter << 6 | 0x30 | mode << 1 | (bcd ? 1 : 0)));
    IO_WriteByte(0x40 + counter, count & 0xff);
    IO_WriteByte(0x40 + counter, count >> 8);
}

TEST_F(TimerTest, LatchFreezesOneReadPairAndUnlatchedPairsAreFresh) {
    LoadCounter(0, 2, 10000);   // rate generator: 1193.182 counts per millisecond
    DeviceMachine::Advance(1.0);
    IO_WriteByte(0x43, 0x00);   // latch counter 0
    const uint8_t lo = IO_ReadByte(0x40);
    DeviceMachine::Advance(2.0);
    const uint16_t latched = static_cast<uint16_t>(lo | IO_ReadByte(0x40) << 8);
    EXPECT_NEAR(latched, 10000 - 1193, 2);
    EXPECT_NEAR(ReadPair(0x40), 10000 - 3 * 1193, 2);   // no latch: the pair reads the count now
    DeviceMachine::Advance(1.0);
    EXPECT_NEAR(ReadPair(0x40), 10000 - 4 * 1193, 2);
}

TEST_F(TimerTest, ResetStateTicksTheBiosClock) {
    // 65536 counts in mode 3: IRQ 0 every 54.9254 ms from the start.
    const std::vector<double> times = DeviceMachine::IrqTimes(0, 170.0, 0.01);
    ASSERT_EQ(times.size(), 3u);
    for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], 54.9254 * (i + 1), 0.011);
    EXPECT_EQ(IO_ReadByte(0x43), 0xff);
    EXPECT_EQ(ReadPair(0x42), 1320);   // gate 2 is low: counter 2 holds its reset count
    IO_WriteByte(0x41, 0x55);          // counter 1 cannot be written
    for (int i = 0; i < 20; ++i) {
        DeviceMachine::Advance(0.0037);
        IO_WriteByte(0x43, 0x40);
        EXPECT_LE(IO_ReadByte(0x41), 18);   // low byte only, within its 18-count cycle
    }
}

struct PeriodCase {
    uint8_t mode;
    uint16_t count;
    size_t irqs;   // in a window of 3.5 periods
};

TEST_F(TimerTest, Irq0PeriodInEachMode) {
    const PeriodCase cases[] = {
        {0, 1193, 1},    // interrupt on terminal count: once, then never again
        {2, 11932, 3},   // rate generator
        {3, 2386, 3},    // square wave
        {3, 0, 3},       // a written 0 is 65536
        {6, 5966, 3},    // modes 6 and 7 are 2 and 3
        {7, 1000, 3},
        {1, 4000, 3},    // modes 1, 4 and 5 have no gate on counter 0: a loaded count repeats
        {4, 3000, 3},
        {5, 2000, 3},
    };
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << " count " << c.count);
        const double period = (c.count ? c.count : 65536) / 1193.182;
        LoadCounter(0, c.mode, c.count);
        const double loaded = PIC_CurrentMs();
        const std::vector<double> times = DeviceMachine::IrqTimes(0, period * 3.5, 0.002);
        ASSERT_EQ(times.size(), c.irqs);
        for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i] - loaded, period * (i + 1), 0.003);
    }
}

TEST_F(TimerTest, RateGeneratorTakesANewCountAtItsNextReload) {
    LoadCounter(0, 2, 11932);   // 10 ms
    DeviceMachine::Advance(4.0);
    IO_WriteByte(0x40, 5966 & 0xff);   // 5 ms, without a control word
    IO_WriteByte(0x40, 5966 >> 8);
    const std::vector<double> times = DeviceMachine::IrqTimes(0, 17.0, 0.002);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_NEAR(times[0], 10.0, 0.003);   // the running period is not disturbed
    EXPECT_NEAR(times[1], 15.0, 0.003);
    EXPECT_NEAR(times[2], 20.0, 0.003);
}

TEST_F(TimerTest, ReadBackStatusAndItsLock) {
    IO_WriteByte(0x43, 0x34);   // counter 0: low/high, mode 2, binary
    IO_WriteByte(0x43, 0xe6);   // read-back: status only, counters 0 and 1
    EXPECT_EQ(IO_ReadByte(0x40), 0xf4);   // output high, null count, access 3, mode 2
    IO_WriteByte(0x40, 0x00);
    IO_WriteByte(0x40, 0x10);
    DeviceMachine::Advance(0.01);
    IO_WriteByte(0x43, 0xe2);
    EXPECT_EQ(IO_ReadByte(0x40), 0xb4);   // the count is loaded: null count clear

    // One status byte serves all counters: a second latch before the first is read is ignored.
    IO_WriteByte(0x43, 0xe2);   // counter 0
    IO_WriteByte(0x43, 0xe4);   // counter 1: ignored
    IO_WriteByte(0x43, 0x40);   // latch counter 1's count instead
    EXPECT_LE(IO_ReadByte(0x41), 18);   // a count, not counter 1's status (14h)
    EXPECT_EQ(IO_ReadByte(0x40), 0xb4);
    IO_WriteByte(0x43, 0xe4);   // the lock is free again
    EXPECT_EQ(IO_ReadByte(0x41), 0x94);   // output high, low byte only, mode 2
}

TEST_F(TimerTest, BcdCounting) {
    LoadCounter(0, 2, 0x0000, true);   // 0 in BCD mode loads 9999
    const double period = 9999 / 1193.182;
    const std::vector<double> times = DeviceMachine::IrqTimes(0, period * 1.5, 0.002);
    ASSERT_EQ(times.size(), 1u);
    EXPECT_NEAR(times[0] - period, 0.0, 0.02);
    LoadCounter(0, 2, 0x2500, true);   // BCD 2500
    DeviceMachine::Advance(1.0);
    IO_WriteByte(0x43, 0x00);
    const uint16_t bcd = ReadPair(0x40);
    for (int shift = 0; shift < 16; shift += 4) EXPECT_LE(bcd >> shift & 0xf, 9) << std::hex << bcd;
    const int value = (bcd >> 12) * 1000 + (bcd >> 8 & 0xf) * 100 + (bcd >> 4 & 0xf) * 10 + (bcd & 0xf);
    EXPECT_NEAR(value, 2500 - 1193, 2);
}

TEST_F(TimerTest, SquareWaveCountsAreEvenAndGateTwoFreezesCounterTwo) {
    LoadCounter(2, 3, 1001);
    TIMER_SetGate2(true);
    for (int i = 0; i < 50; ++i) {
        DeviceMachine::Advance(0.0173);
        IO_WriteByte(0x43, 0x80);
        EXPECT_EQ(ReadPair(0x42) & 1, 0);
    }
    TIMER_SetGate2(false);
    const uint16_t frozen = ReadPair(0x42);
    for (int i = 0; i < 5; ++i) {
        DeviceMachine::Advance(0.21);
        EXPECT_EQ(ReadPair(0x42), frozen);
    }
}

}   // namespace
