/*
 * Checks the joystick port at 201h: a write starts the axes, and each axis bit then reads 1 until
 * its run ends, counted in reads or in emulated time depending on the timed setting. Each test
 * first calls Create to build a machine, then switches on the sticks it needs, since bits of an
 * absent stick stay 1.
 */
#include "chipset/joystick.h"

#include <cmath>
#include <gtest/gtest.h>
#include <memory>
#include <string>

#include "chipset/device_support.h"
#include "chipset/pic.h"
#include "chipset/ports.h"

namespace {

class JoystickTest : public ::testing::Test {
protected:
    // Puts both sticks in the centre with buttons released, through setters that take no machine,
    // so each test starts from known values. Presence is left alone.
    void Create(bool timed, bool swap34 = false) {
        machine = std::make_unique<DeviceMachine>(std::string("[joystick]\njoysticktype=2axis\n") +
                                                  "timed=" + (timed ? "true" : "false") + "\n" +
                                                  "swap34=" + (swap34 ? "true" : "false") + "\n");
        section = machine->Settings("joystick");
        for (unsigned s = 0; s < 2; ++s) {
            JOYSTICK_SetAxisX(s, 0);
            JOYSTICK_SetAxisY(s, 0);
            JOYSTICK_SetButtonState(s, 0, false);
            JOYSTICK_SetButtonState(s, 1, false);
        }
    }
    std::unique_ptr<DeviceMachine> machine;
    Section_prop* section = nullptr;
};

// Reads until the axis bit falls; the number of reads that still showed it set.
int ReadsUntilFall(uint8_t bit) {
    // The cap lies far above the longest expected count of 128, so a bit that never falls gives -1
    // and fails the comparison.
    for (int n = 0; n < 1000; ++n)
        if (!(IO_ReadByte(0x201) & bit)) return n;
    return -1;
}

TEST_F(JoystickTest, NoStickReadsAllOnes) {
    Create(true);
    // The value written makes no difference.
    for (uint8_t v : {0x00, 0xff, 0x5a}) {
        IO_WriteByte(0x201, v);
        EXPECT_EQ(IO_ReadByte(0x201), 0xff);
        DeviceMachine::Advance(2.0);
        EXPECT_EQ(IO_ReadByte(0x201), 0xff);
    }
    EXPECT_EQ(JOYSTICK_Kind, JOY_2AXIS);
}

TEST_F(JoystickTest, UntimedAxisFallsAfterReadsGrowingWithPosition) {
    Create(false);
    JOYSTICK_SetPresent(0, true);
    // The expected count is 64 * (position + 1), so 0.5 gives 96. NAN counts as the centre.
    const struct { float position; int reads; } cases[] = {
        {-1.0f, 0}, {0.0f, 64}, {0.5f, 96}, {1.0f, 128},
        {7.0f, 128}, {-3.0f, 0}, {NAN, 64},   // out of range: clamped first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "position " << c.position);
        JOYSTICK_SetAxisX(0, c.position);
        IO_WriteByte(0x201, 0);
        EXPECT_EQ(ReadsUntilFall(0x01), c.reads);
    }
    // A program that stops polling: more than 10 ms after the write every axis has ended.
    JOYSTICK_SetAxisX(0, 1.0f);
    JOYSTICK_SetAxisY(0, 1.0f);
    IO_WriteByte(0x201, 0);
    EXPECT_EQ(IO_ReadByte(0x201) & 0x03, 0x03);
    // Only one of the 128 reads has been made, so the fall can come only from elapsed time.
    DeviceMachine::Advance(11.5);
    EXPECT_EQ(IO_ReadByte(0x201) & 0x0f, 0x0c);   // stick 1 is absent: its bits read 1
}

TEST_F(JoystickTest, TimedAxisFallsAfterTheOneShot) {
    Create(true);
    JOYSTICK_SetPresent(0, true);
    // The length is 0.0242 + 0.66 * (position + 1) ms, with the position clamped to -1..1: 2.5
    // counts as 1 and gives 1.3442.
    const struct { float position; double ms; } cases[] = {
        {-1.0f, 0.0242}, {0.0f, 0.6842}, {1.0f, 1.3442}, {2.5f, 1.3442}, {-9.0f, 0.0242},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "position " << c.position);
        JOYSTICK_SetAxisX(0, c.position);
        JOYSTICK_SetAxisY(0, 0.0f);
        const double start = PIC_CurrentMs();
        IO_WriteByte(0x201, 0);
        DeviceMachine::AdvanceTo(start + c.ms - 0.002);
        EXPECT_EQ(IO_ReadByte(0x201) & 0x01, 0x01);
        DeviceMachine::AdvanceTo(start + c.ms + 0.002);
        EXPECT_EQ(IO_ReadByte(0x201) & 0x01, 0x00);
        // Longer than the longest one-shot, so both axes have ended before the next case writes
        // the port.
        DeviceMachine::Advance(2.0);
    }
}

TEST_F(JoystickTest, Swap34ExchangesStickOnesAxes) {
    Create(true, true);
    JOYSTICK_SetPresent(1, true);
    JOYSTICK_SetAxisX(1, -1.0f);
    JOYSTICK_SetAxisY(1, 1.0f);
    const double start = PIC_CurrentMs();
    IO_WriteByte(0x201, 0);
    DeviceMachine::AdvanceTo(start + 0.1);
    // Unswapped, x = -1 would end bit 2 after 0.0242 ms and y = 1 would keep bit 3 set, giving
    // 08h.
    EXPECT_EQ(IO_ReadByte(0x201) & 0x0c, 0x04);   // bit 2 (x, from y = 1) still runs
    DeviceMachine::AdvanceTo(start + 1.4);
    EXPECT_EQ(IO_ReadByte(0x201) & 0x0c, 0x00);
}

TEST_F(JoystickTest, ButtonsReadLowWhilePressedOnAnEnabledStick) {
    Create(true);
    JOYSTICK_SetButtonState(1, 1, true);
    EXPECT_EQ(IO_ReadByte(0x201), 0xff);   // stick 1 absent
    JOYSTICK_SetPresent(1, true);
    // The press made while the stick was absent now shows, as bit 7 low.
    EXPECT_EQ(IO_ReadByte(0x201) & 0xf0, 0x70);
    JOYSTICK_SetButtonState(0, 0, true);   // stick 0 absent: its button bit stays 1
    EXPECT_EQ(IO_ReadByte(0x201) & 0xf0, 0x70);
    JOYSTICK_SetButtonState(2, 0, true);   // no such stick: ignored
    JOYSTICK_SetButtonState(1, 2, true);
    EXPECT_TRUE(JOYSTICK_ButtonState(1, 1));
    EXPECT_FALSE(JOYSTICK_ButtonState(2, 0));
    EXPECT_FALSE(JOYSTICK_Present(5));
    EXPECT_EQ(JOYSTICK_AxisX(3), 0.0f);
}

TEST_F(JoystickTest, StaysWhenAJoystickSettingChangesAtRunTime) {
    Create(false);
    JOYSTICK_SetPresent(0, true);
    // Destroy and init run in turn on the live machine; the count of 64 afterwards shows that
    // presence, centre position and untimed mode all survived.
    section->RunDestroyFunctions(false);
    section->RunInitFunctions(false);
    IO_WriteByte(0x201, 0);
    EXPECT_EQ(ReadsUntilFall(0x01), 64);
}

}   // namespace
