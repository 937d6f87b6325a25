#include "chipset/cmos.h"

#include <cmath>
#include <gtest/gtest.h>

#include "chipset/device_support.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "bios/diskimage.h"

namespace {

// Monday 21 December 2026, 23:45:07.
void FixedTime(std::tm& t) {
    t = std::tm{};
    t.tm_sec = 7;
    t.tm_min = 45;
    t.tm_hour = 23;
    t.tm_mday = 21;
    t.tm_mon = 11;
    t.tm_year = 126;
    t.tm_wday = 1;
}

class CmosTest : public ::testing::Test {
protected:
    void SetUp() override { CMOS_SetLocalTimeSource(FixedTime); }
    void TearDown() override {
        CMOS_SetLocalTimeSource(nullptr);
        for (auto& slot : DiskImageSlots) slot.reset();
    }
    DeviceMachine machine;
};

uint8_t Read(uint8_t reg) {
    IO_WriteByte(0x70, reg);
    return IO_ReadByte(0x71);
}

void Write(uint8_t reg, uint8_t value) {
    IO_WriteByte(0x70, reg);
    IO_WriteByte(0x71, value);
}

TEST_F(CmosTest, ClockInBcdAndBinary) {
    struct { uint8_t reg, bcd, binary; } cases[] = {
        {0x00, 0x07, 7},  {0x02, 0x45, 45}, {0x04, 0x23, 23}, {0x06, 0x02, 2},
        {0x07, 0x21, 21}, {0x08, 0x12, 12}, {0x09, 0x26, 26}, {0x32, 0x20, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "register " << std::hex << int(c.reg));
        Write(0x0b, 0x02);
        EXPECT_EQ(Read(c.reg), c.bcd);
        Write(0x0b, 0x06);   // bit 2: binary
        EXPECT_EQ(Read(c.reg), c.binary);
        Write(c.reg, 0x11);  // the clock cannot be set
        EXPECT_EQ(Read(c.reg), c.binary);
    }
    EXPECT_EQ(Read(0x0b), 0x06);
}

TEST_F(CmosTest, PeriodicInterruptNeedsRegisterCRead) {
    Write(0x0b, 0x42);   // periodic on, default rate 1024 Hz
    std::vector<double> times;
    DeviceMachine::AcknowledgeIrq(8);
    while (PIC_CurrentMs() < 10.0) {
        DeviceMachine::Advance(0.01);
        if (DeviceMachine::IrqRequested(8)) {
            times.push_back(PIC_CurrentMs());
            DeviceMachine::AcknowledgeIrq(8);
            EXPECT_EQ(Read(0x0c), 0xc0);   // the handler acknowledges
            EXPECT_EQ(Read(0x0c), 0x00);
        }
    }
    ASSERT_EQ(times.size(), 10u);   // 10 ms / 0.9765625 ms
    for (size_t i = 0; i < times.size(); ++i) EXPECT_NEAR(times[i], 0.9765625 * (i + 1), 0.011);
    // Without the read of register 0Ch no further interrupt is raised.
    DeviceMachine::Advance(1.0);
    ASSERT_TRUE(DeviceMachine::IrqRequested(8));
    DeviceMachine::AcknowledgeIrq(8);
    EXPECT_TRUE(DeviceMachine::IrqTimes(8, 5.0, 0.01).empty());
    Read(0x0c);
    EXPECT_EQ(DeviceMachine::IrqTimes(8, 1.0, 0.01).size(), 1u);
}

TEST_F(CmosTest, RateSelection) {
    struct { uint8_t reg_a; double period_ms; } cases[] = {
        {0x21, 1000.0 / 256},   // rate 1 is rate 8
        {0x2f, 500.0},          // rate 15: 2 Hz
        {0x23, 1000.0 / 8192},  // rate 3
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "register A " << std::hex << int(c.reg_a));
        Write(0x0a, c.reg_a);
        Write(0x0b, 0x42);
        std::vector<double> times;
        DeviceMachine::AcknowledgeIrq(8);
        const double end = PIC_CurrentMs() + c.period_ms * 3.5;
        const double step = c.period_ms / 50;
        while (PIC_CurrentMs() < end) {
            DeviceMachine::Advance(step);
            if (!DeviceMachine::IrqRequested(8)) continue;
            times.push_back(PIC_CurrentMs());
            DeviceMachine::AcknowledgeIrq(8);
            Read(0x0c);
        }
        ASSERT_EQ(times.size(), 3u);
        // Interrupts fall on multiples of the period counted from time 0.
        for (double t : times) {
            const double phase = std::fmod(t, c.period_ms);
            EXPECT_TRUE(phase < step * 1.01 || c.period_ms - phase < 1e-6) << t;
        }
        EXPECT_NEAR(times[1] - times[0], c.period_ms, step * 1.01);
        Write(0x0b, 0x02);
    }
}

TEST_F(CmosTest, PollingFlagsWithoutThePeriodicInterrupt) {
    DeviceMachine::Advance(1.5);
    EXPECT_EQ(Read(0x0c), 0x40);   // a period has passed since time 0, a second has not
    DeviceMachine::Advance(0.5);
    EXPECT_EQ(Read(0x0c), 0x00);   // not a whole period since the last report
    DeviceMachine::Advance(0.5);
    EXPECT_EQ(Read(0x0c), 0x40);
    int updates = 0;
    for (int i = 0; i < 100; ++i) {
        DeviceMachine::Advance(9.0);
        updates += (Read(0x0c) & 0x10) != 0;
    }
    EXPECT_EQ(updates, 0);   // 900 ms: no second update-ended flag yet
    DeviceMachine::Advance(100.0);
    EXPECT_EQ(Read(0x0c) & 0x10, 0x10);
    EXPECT_EQ(Read(0x0c) & 0x10, 0x00);   // once per emulated second
}

TEST_F(CmosTest, StoredRegisters) {
    struct { uint8_t reg, written, read; } cases[] = {
        {0x2e, 0xff, 0x7f},   // ordinary CMOS byte: bit 7 cleared
        {0x01, 0xff, 0xff},   // alarm: stored whole
        {0x0d, 0x7f, 0x00},   // only the valid-RAM bit is kept
        {0x0a, 0xa6, 0x26},   // update-in-progress cannot be written
        {0x39, 0x55, 0x00},
    };
    DeviceMachine::Advance(0.5);   // away from the update window at the start of a millisecond
    for (const auto& c : cases) {
        Write(c.reg, c.written);
        EXPECT_EQ(Read(c.reg), c.read) << std::hex << int(c.reg);
    }
    DeviceMachine::AdvanceTo(1.00001);   // the port accesses themselves take 0.0017 ms
    EXPECT_EQ(Read(0x0a), 0xa6);   // update in progress, briefly, as each millisecond starts
    DeviceMachine::Advance(0.002);
    EXPECT_EQ(Read(0x0a), 0x26);
    CMOS_SetRegister(0x14, 0xa1);   // the BIOS stores the equipment byte whole
    EXPECT_EQ(Read(0x14), 0xa1);
    EXPECT_EQ(IO_ReadByte(0x70), 0xff);   // the index port cannot be read
}

TEST_F(CmosTest, MemorySizeRegisters) {
    // 16 MB: 15 MB of extended memory, 15360 KB = 3C00h.
    const struct { uint8_t reg, value; } cases[] = {
        {0x15, 0x80}, {0x16, 0x02}, {0x17, 0x00}, {0x18, 0x3c}, {0x30, 0x00}, {0x31, 0x3c}};
    for (const auto& c : cases) EXPECT_EQ(Read(c.reg), c.value) << std::hex << int(c.reg);
}

TEST_F(CmosTest, HardDiskRegistersFollowTheAttachedImages) {
    EXPECT_EQ(Read(0x12), 0x00);
    EXPECT_EQ(Read(0x1d), 0x00);
    // Hard disks without a file: the registers need only the geometry.
    auto disk80 = std::make_shared<DiskImage>(-1, "hd80", 0, true, false);
    disk80->AssignGeometry(16, 0x3a7, 63, 512);
    DiskImageSlots[2] = disk80;
    const struct { uint8_t reg, value; } with80[] = {
        {0x12, 0xf0}, {0x19, 0x2f}, {0x1a, 0x00}, {0x1b, 0xa7}, {0x1c, 0x03}, {0x1d, 16},
        {0x1e, 0xff}, {0x1f, 0xff}, {0x20, 0xc8}, {0x21, 0xa7}, {0x22, 0x03}, {0x23, 63},
        {0x24, 0x00}, {0x26, 0x00},
    };
    for (const auto& c : with80) EXPECT_EQ(Read(c.reg), c.value) << std::hex << int(c.reg);
    auto disk81 = std::make_shared<DiskImage>(-1, "hd81", 0, true, false);
    disk81->AssignGeometry(4, 306, 17, 512);
    DiskImageSlots[3] = disk81;
    const struct { uint8_t reg, value; } with81[] = {
        {0x12, 0xff}, {0x1a, 0x2f}, {0x24, 0x32}, {0x25, 0x01}, {0x26, 4}, {0x27, 0xff},
        {0x28, 0xff}, {0x29, 0xc0}, {0x2a, 0x32}, {0x2b, 0x01}, {0x2c, 17},
    };
    for (const auto& c : with81) EXPECT_EQ(Read(c.reg), c.value) << std::hex << int(c.reg);
}

TEST_F(CmosTest, StaysWhenAVelmorSettingChangesAtRunTime) {
    // A run-time change runs the section's changeable destroy functions and then its changeable
    // init functions; "velmor" has none of the latter, so the clock must not be destroyed.
    machine.Settings("velmor")->RunDestroyFunctions(false);
    machine.Settings("velmor")->RunInitFunctions(false);
    EXPECT_EQ(Read(0x15), 0x80);
    EXPECT_EQ(Read(0x00), 0x07);
}

}   // namespace
