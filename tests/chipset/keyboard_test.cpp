#include "chipset/keyboard.h"

#include <gtest/gtest.h>
#include <vector>

#include "chipset/device_support.h"
#include "chipset/memory.h"
#include "chipset/ports.h"
#include "machine/runloop.h"

namespace {

class KeyboardTest : public ::testing::Test {
protected:
    void TearDown() override { machine_kind = MK_VGA; }
    DeviceMachine machine;
};

// Reads every byte the controller hands over, as an interrupt handler would: wait for the latch,
// read port 60h, until nothing more comes.
std::vector<uint8_t> Drain(double max_ms = 50.0) {
    std::vector<uint8_t> bytes;
    double idle = 0;
    while (idle < 1.0 && max_ms > 0) {
        DeviceMachine::Advance(0.05);
        max_ms -= 0.05;
        if (IO_ReadByte(0x64) & 1) {
            bytes.push_back(IO_ReadByte(0x60));
            idle = 0;
        } else {
            idle += 0.05;
        }
    }
    return bytes;
}

struct KeyCase {
    KeyboardKey key;
    std::vector<uint8_t> make;
};

// Scan-code set 1 for every key of the 102-key keyboard.
const KeyCase kKeys[] = {
    {KBD_1, {0x02}}, {KBD_2, {0x03}}, {KBD_3, {0x04}}, {KBD_4, {0x05}}, {KBD_5, {0x06}},
    {KBD_6, {0x07}}, {KBD_7, {0x08}}, {KBD_8, {0x09}}, {KBD_9, {0x0a}}, {KBD_0, {0x0b}},
    {KBD_q, {0x10}}, {KBD_w, {0x11}}, {KBD_e, {0x12}}, {KBD_r, {0x13}}, {KBD_t, {0x14}},
    {KBD_y, {0x15}}, {KBD_u, {0x16}}, {KBD_i, {0x17}}, {KBD_o, {0x18}}, {KBD_p, {0x19}},
    {KBD_a, {0x1e}}, {KBD_s, {0x1f}}, {KBD_d, {0x20}}, {KBD_f, {0x21}}, {KBD_g, {0x22}},
    {KBD_h, {0x23}}, {KBD_j, {0x24}}, {KBD_k, {0x25}}, {KBD_l, {0x26}}, {KBD_z, {0x2c}},
    {KBD_x, {0x2d}}, {KBD_c, {0x2e}}, {KBD_v, {0x2f}}, {KBD_b, {0x30}}, {KBD_n, {0x31}},
    {KBD_m, {0x32}}, {KBD_f1, {0x3b}}, {KBD_f2, {0x3c}}, {KBD_f3, {0x3d}}, {KBD_f4, {0x3e}},
    {KBD_f5, {0x3f}}, {KBD_f6, {0x40}}, {KBD_f7, {0x41}}, {KBD_f8, {0x42}}, {KBD_f9, {0x43}},
    {KBD_f10, {0x44}}, {KBD_f11, {0x57}}, {KBD_f12, {0x58}}, {KBD_esc, {0x01}},
    {KBD_tab, {0x0f}}, {KBD_bspace, {0x0e}}, {KBD_enter, {0x1c}}, {KBD_space, {0x39}},
    {KBD_lalt, {0x38}}, {KBD_ralt, {0xe0, 0x38}}, {KBD_lctrl, {0x1d}}, {KBD_rctrl, {0xe0, 0x1d}},
    {KBD_lshift, {0x2a}}, {KBD_rshift, {0x36}}, {KBD_capslock, {0x3a}}, {KBD_scrolllock, {0x46}},
    {KBD_numlock, {0x45}}, {KBD_grave, {0x29}}, {KBD_minus, {0x0c}}, {KBD_equals, {0x0d}},
    {KBD_backslash, {0x2b}}, {KBD_lbracket, {0x1a}}, {KBD_rbracket, {0x1b}},
    {KBD_semicolon, {0x27}}, {KBD_quote, {0x28}}, {KBD_period, {0x34}}, {KBD_comma, {0x33}},
    {KBD_slash, {0x35}}, {KBD_lessthan, {0x56}}, {KBD_insert, {0xe0, 0x52}},
    {KBD_home, {0xe0, 0x47}}, {KBD_pageup, {0xe0, 0x49}}, {KBD_delete, {0xe0, 0x53}},
    {KBD_end, {0xe0, 0x4f}}, {KBD_pagedown, {0xe0, 0x51}}, {KBD_left, {0xe0, 0x4b}},
    {KBD_up, {0xe0, 0x48}}, {KBD_down, {0xe0, 0x50}}, {KBD_right, {0xe0, 0x4d}},
    {KBD_kp_1, {0x4f}}, {KBD_kp_2, {0x50}}, {KBD_kp_3, {0x51}}, {KBD_kp_4, {0x4b}},
    {KBD_kp_5, {0x4c}}, {KBD_kp_6, {0x4d}}, {KBD_kp_7, {0x47}}, {KBD_kp_8, {0x48}},
    {KBD_kp_9, {0x49}}, {KBD_kp_0, {0x52}}, {KBD_kp_divide, {0xe0, 0x35}},
    {KBD_kp_multiply, {0x37}}, {KBD_kp_minus, {0x4a}}, {KBD_kp_plus, {0x4e}},
    {KBD_kp_enter, {0xe0, 0x1c}}, {KBD_kp_period, {0x53}},
};

TEST_F(KeyboardTest, ScanCodesOfEveryKey) {
    EXPECT_EQ(std::size(kKeys), 100u);   // all 102 but print screen and pause, checked below
    for (const KeyCase& c : kKeys) {
        SCOPED_TRACE(testing::Message() << "key " << int(c.key));
        KEYBOARD_KeyEvent(c.key, true);
        KEYBOARD_KeyEvent(c.key, false);
        std::vector<uint8_t> expected = c.make;
        for (uint8_t b : c.make) expected.push_back(b == 0xe0 ? 0xe0 : b | 0x80);
        EXPECT_EQ(Drain(), expected);
    }
    KEYBOARD_KeyEvent(KBD_pause, true);
    KEYBOARD_KeyEvent(KBD_pause, false);
    EXPECT_EQ(Drain(), (std::vector<uint8_t>{0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}));
    KEYBOARD_KeyEvent(KBD_printscreen, true);
    KEYBOARD_KeyEvent(KBD_printscreen, false);
    EXPECT_TRUE(Drain().empty());
    EXPECT_THROW(KEYBOARD_KeyEvent(static_cast<KeyboardKey>(103), true), const char*);
}

struct PacingCase {
    MachineKind machine;
    unsigned irq;
};

TEST_F(KeyboardTest, EachByteIsLatchedAfterItsPredecessorWasReadWithAnInterrupt) {
    const PacingCase cases[] = {{MK_VGA, 1}, {MK_PCJR, 6}};
    for (const PacingCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "irq " << c.irq);
        machine_kind = c.machine;
        KEYBOARD_KeyEvent(KBD_right, true);
        KEYBOARD_KeyEvent(KBD_right, false);
        for (uint8_t expected : {0xe0, 0x4d, 0xe0, 0xcd}) {
            DeviceMachine::AcknowledgeIrq(c.irq);
            DeviceMachine::Advance(0.29);
            EXPECT_EQ(IO_ReadByte(0x64), 0x1c);   // not yet
            EXPECT_FALSE(DeviceMachine::IrqRequested(c.irq));
            DeviceMachine::Advance(0.02);
            EXPECT_EQ(IO_ReadByte(0x64), 0x1d);
            EXPECT_TRUE(DeviceMachine::IrqRequested(c.irq));
            EXPECT_EQ(IO_ReadByte(0x60), expected);
            EXPECT_EQ(IO_ReadByte(0x60), expected);   // the latch keeps its byte
        }
        DeviceMachine::Advance(1.0);
        EXPECT_EQ(IO_ReadByte(0x64), 0x1c);
    }
}

// Times (in whole milliseconds after the press) at which make codes of the key arrive.
std::vector<int> MakeTimes(KeyboardKey key, uint8_t make, int ms) {
    std::vector<int> times;
    for (int t = 1; t <= ms; ++t) {
        DeviceMachine::Advance(1.0);
        while (IO_ReadByte(0x64) & 1) {
            if (IO_ReadByte(0x60) == make) times.push_back(t);
            DeviceMachine::Advance(0.31);
        }
    }
    (void)key;
    return times;
}

TEST_F(KeyboardTest, TypematicRepeat) {
    KEYBOARD_KeyEvent(KBD_a, true);
    std::vector<int> times = MakeTimes(KBD_a, 0x1e, 600);
    // The press itself, then one delay (500 ms) later and every 33 ms after that.
    ASSERT_EQ(times.size(), 5u);
    EXPECT_LE(times[0], 1);
    for (size_t i = 1; i < times.size(); ++i) EXPECT_NEAR(times[i], 500 + 33 * (i - 1), 2);

    KEYBOARD_KeyEvent(KBD_s, true);   // a second key restarts the delay, for the new key
    times = MakeTimes(KBD_s, 0x1f, 540);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_NEAR(times[1], 500, 2);
    KEYBOARD_KeyEvent(KBD_a, false);   // releasing either key stops the repeat
    EXPECT_TRUE(MakeTimes(KBD_s, 0x1f, 100).empty());
    KEYBOARD_KeyEvent(KBD_s, false);

    IO_WriteByte(0x60, 0xf3);   // typematic: delay 1000 ms, rate 500 ms
    EXPECT_EQ(Drain(), std::vector<uint8_t>{0xfa});
    IO_WriteByte(0x60, 0x7f);
    EXPECT_EQ(Drain(), std::vector<uint8_t>{0xfa});
    KEYBOARD_KeyEvent(KBD_d, true);
    times = MakeTimes(KBD_d, 0x20, 2100);
    ASSERT_EQ(times.size(), 4u);
    EXPECT_NEAR(times[1], 1000, 2);
    EXPECT_NEAR(times[2], 1500, 2);
    EXPECT_NEAR(times[3], 2000, 2);
    KEYBOARD_KeyEvent(KBD_d, false);
}

// Checks that a byte stream is well formed: E0 is always followed by a code, and every break
// code follows a make code of the same key.
void ExpectWellFormed(const std::vector<uint8_t>& bytes) {
    std::vector<bool> down(256, false);
    for (size_t i = 0; i < bytes.size(); ++i) {
        unsigned code = bytes[i];
        if (code == 0xe0) {
            ASSERT_LT(i + 1, bytes.size()) << "E0 at the end";
            code = 0x100u | bytes[++i];
            ASSERT_NE(bytes[i], 0xe0);
        }
        const unsigned key = code & ~0x80u;
        if (code & 0x80) {
            EXPECT_TRUE(down[key & 0xff]) << "break without make: " << std::hex << code;
            down[key & 0xff] = false;
        } else {
            down[key & 0xff] = true;
        }
    }
}

TEST_F(KeyboardTest, AFullQueueDropsWholeSequencesAndKeepsPairs) {
    // The guest reads nothing while keys arrive: 15 taps fill 30 bytes, one held key a 31st.
    const KeyboardKey taps[] = {KBD_q, KBD_w, KBD_e, KBD_r, KBD_t, KBD_y, KBD_u, KBD_i,
                                KBD_o, KBD_p, KBD_z, KBD_x, KBD_c, KBD_v, KBD_b};
    for (KeyboardKey k : taps) {
        KEYBOARD_KeyEvent(k, true);
        KEYBOARD_KeyEvent(k, false);
    }
    KEYBOARD_KeyEvent(KBD_a, true);      // 31 bytes, with room for its break
    KEYBOARD_KeyEvent(KBD_right, true);  // E0 4D and its break would not fit: dropped whole
    KEYBOARD_KeyEvent(KBD_pause, true);  // three bytes: dropped whole
    KEYBOARD_KeyEvent(KBD_right, false); // its make was dropped, so its break is too
    KEYBOARD_KeyEvent(KBD_a, false);     // fits in the room held for it: 32 bytes
    KEYBOARD_KeyEvent(KBD_m, true);      // a 33rd byte is lost
    KEYBOARD_KeyEvent(KBD_m, false);
    const std::vector<uint8_t> bytes = Drain(100.0);
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ(bytes[30], 0x1e);
    EXPECT_EQ(bytes[31], 0x9e);
    ExpectWellFormed(bytes);
    // Once read, the queue takes whole sequences again.
    KEYBOARD_KeyEvent(KBD_right, true);
    KEYBOARD_KeyEvent(KBD_right, false);
    EXPECT_EQ(Drain(), (std::vector<uint8_t>{0xe0, 0x4d, 0xe0, 0xcd}));
}

TEST_F(KeyboardTest, HeldKeysKeepRoomForTheirBreaksWhileTheQueueFills) {
    // 8 extended keys held: 16 bytes queued and 16 reserved, so nothing else fits, and every
    // one of them still comes up.
    const KeyboardKey held[] = {KBD_insert, KBD_home, KBD_pageup, KBD_delete,
                                KBD_end, KBD_pagedown, KBD_left, KBD_up};
    for (KeyboardKey k : held) KEYBOARD_KeyEvent(k, true);
    for (int i = 0; i < 40; ++i) {
        KEYBOARD_KeyEvent(KBD_space, true);
        KEYBOARD_KeyEvent(KBD_space, false);
    }
    for (KeyboardKey k : held) KEYBOARD_KeyEvent(k, false);
    const std::vector<uint8_t> bytes = Drain(100.0);
    EXPECT_EQ(bytes.size(), 32u);
    ExpectWellFormed(bytes);
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0x39), 0);
}

TEST_F(KeyboardTest, CommandsAndControllerPorts) {
    KEYBOARD_KeyEvent(KBD_a, true);
    KEYBOARD_KeyEvent(KBD_b, true);
    IO_WriteByte(0x60, 0xee);   // echo: pending scan codes go, the answer is FAh
    EXPECT_EQ(Drain(), std::vector<uint8_t>{0xfa});
    IO_WriteByte(0x60, 0xed);   // LEDs, then their byte: each answered by FAh alone
    EXPECT_EQ(Drain(), std::vector<uint8_t>{0xfa});
    IO_WriteByte(0x60, 0x07);
    EXPECT_EQ(Drain(), std::vector<uint8_t>{0xfa});

    MEMORY_SwitchA20(true);
    IO_WriteByte(0x64, 0xd0);
    EXPECT_EQ(Drain(), std::vector<uint8_t>{0x02});
    IO_WriteByte(0x64, 0xd1);   // output port: bit 1 is A20
    IO_WriteByte(0x60, 0xdd);
    EXPECT_FALSE(MEMORY_IsA20On());
    EXPECT_TRUE(Drain().empty());   // no answer
    IO_WriteByte(0x64, 0xd0);
    EXPECT_EQ(Drain(), std::vector<uint8_t>{0x00});
    IO_WriteByte(0x64, 0xd1);
    IO_WriteByte(0x60, 0xdf);
    EXPECT_TRUE(MEMORY_IsA20On());

    const uint8_t first = IO_ReadByte(0x61);
    const uint8_t second = IO_ReadByte(0x61);
    EXPECT_EQ(first ^ second, 0x30);   // refresh and timer-output bits toggle
    IO_WriteByte(0x61, 0x03);
    EXPECT_EQ(IO_ReadByte(0x61) & 0x0f, 0x03);
}

// Between conformance cases the controller returns to its state after creation: a D1h still
// waiting for its byte is forgotten, queued and latched bytes go, port 61h is 0.
TEST_F(KeyboardTest, ResetForgetsAPendingOutputPortWrite) {
    MEMORY_SwitchA20(true);
    KEYBOARD_KeyEvent(KBD_a, true);
    DeviceMachine::Advance(1.0);
    ASSERT_EQ(IO_ReadByte(0x64), 0x1d);
    KEYBOARD_KeyEvent(KBD_b, true);
    IO_WriteByte(0x61, 0x03);
    IO_WriteByte(0x64, 0xd1);

    KEYBOARD_Reset();
    EXPECT_EQ(IO_ReadByte(0x64), 0x1c);
    EXPECT_EQ(IO_ReadByte(0x61) & 0x0f, 0x00);
    IO_WriteByte(0x60, 0x00);   // a keyboard command now, answered by FAh; A20 stays on
    EXPECT_TRUE(MEMORY_IsA20On());
    EXPECT_EQ(Drain(), std::vector<uint8_t>{0xfa});
}

TEST_F(KeyboardTest, PortBDrivesTheTimerGate) {
    IO_WriteByte(0x43, 0xb6);   // counter 2, square wave
    IO_WriteByte(0x42, 0x00);
    IO_WriteByte(0x42, 0x10);
    auto read2 = [] {
        IO_WriteByte(0x43, 0x80);
        const uint8_t lo = IO_ReadByte(0x42);
        return lo | IO_ReadByte(0x42) << 8;
    };
    const int before = read2();
    DeviceMachine::Advance(0.5);
    EXPECT_EQ(read2(), before);   // gate low: counter 2 holds
    IO_WriteByte(0x61, 0x01);
    DeviceMachine::Advance(0.5);
    EXPECT_NE(read2(), before);
    IO_WriteByte(0x61, 0x00);
    const int frozen = read2();
    DeviceMachine::Advance(0.5);
    EXPECT_EQ(read2(), frozen);
}

}   // namespace
