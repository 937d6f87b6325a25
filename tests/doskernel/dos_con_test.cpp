// The console device: output with its escape sequences, checked on the text screen, and key
// input with extended keys and line editing.
#include <gtest/gtest.h>

#include <string>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_con.h"
#include "doskernel/dos_files.h"
#include "doskernel/kernel_support.h"
#include "video/bios/int10.h"

namespace {

class Console : public ::testing::Test {
protected:
    KernelFixture k_;
    static void Print(const std::string& text) {
        uint16_t n = static_cast<uint16_t>(text.size());
        ASSERT_TRUE(DOS_WriteHandle(1, reinterpret_cast<const uint8_t*>(text.data()), &n));
        EXPECT_EQ(n, text.size());
    }
    static unsigned Row() { return MEMORY_ReadByte(0x451); }
    static unsigned Col() { return MEMORY_ReadByte(0x450); }
    static device_CON* Con() {
        const uint8_t slot = DOS_LookupDevice("CON");
        auto* con = dynamic_cast<device_CON*>(DOS_DeviceAt(slot));
        EXPECT_NE(con, nullptr);
        return con;
    }
};

TEST_F(Console, LineFeedsGetTheirReturn) {
    Print("AB\nC");
    EXPECT_EQ(KernelFixture::Row(0), "AB");
    EXPECT_EQ(KernelFixture::Row(1), "C");
    EXPECT_EQ(Row(), 1u);
    EXPECT_EQ(Col(), 1u);
    Print("\r\nD");
    EXPECT_EQ(KernelFixture::Row(2), "D") << "CR LF moves one line";
}

TEST_F(Console, CursorSequences) {
    const struct { const char* what; std::string setup, seq; unsigned row, col; } cases[] = {
        {"position", "", "\033[5;10H", 4, 9},
        {"position f", "", "\033[3;7f", 2, 6},
        {"position by default", "\033[5;5H", "\033[H", 0, 0},
        {"position clamped", "", "\033[99;99H", 24, 79},
        {"up past the top", "\033[4;1H", "\033[100A", 0, 0},
        {"up one", "\033[4;3H", "\033[A", 2, 2},
        {"down clamped", "\033[20;1H", "\033[10B", 24, 0},
        {"right", "\033[1;1H", "\033[5C", 0, 5},
        {"right clamped", "\033[1;1H", "\033[200C", 0, 79},
        {"left clamped", "\033[1;4H", "\033[9D", 0, 0},
        {"save and restore", "\033[7;8H\033[s\033[1;1H", "\033[u", 6, 7},
        {"ignored final", "\033[3;3H", "\033[5h\033[2I\033[9z", 2, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Print("\033[1;1H" + c.setup + c.seq);
        EXPECT_EQ(Row(), c.row);
        EXPECT_EQ(Col(), c.col);
    }
    EXPECT_EQ(KernelFixture::Row(0), "") << "no sequence prints anything";
    EXPECT_EQ(KernelFixture::Row(2), "");
}

TEST_F(Console, ColoursClearingAndErasing) {
    Print("\033[1;31;44mX");
    EXPECT_EQ(Con()->Attribute(), 0x1c);
    EXPECT_TRUE(Con()->AttributeEnabled());
    EXPECT_EQ(KernelFixture::AttrAt(0, 0), 0x1c);
    Print("\033[0mY");
    EXPECT_EQ(Con()->Attribute(), 0x07);
    EXPECT_FALSE(Con()->AttributeEnabled());
    EXPECT_EQ(KernelFixture::Row(0), "XY");

    const struct { const char* seq; uint8_t attr; } sgr[] = {
        {"\033[7m", 0x70}, {"\033[0;5m", 0x87}, {"\033[32;47m", 0x72}, {"\033[36;40m", 0x03},
        {"\033[33;45;1m", 0x5e}, {"\033[99m", 0x07},
    };
    for (const auto& c : sgr) {
        SCOPED_TRACE(c.seq + 1);
        Print(std::string("\033[0m") + c.seq);
        EXPECT_EQ(Con()->Attribute(), c.attr);
    }

    // Erase to the end of the line with the attribute, cursor kept.
    Print("\033[0m\033[3;1Hhello world\033[3;6H\033[44m\033[K");
    EXPECT_EQ(KernelFixture::Row(2), "hello");
    EXPECT_EQ(KernelFixture::AttrAt(79, 2), 0x17);
    EXPECT_EQ(Row(), 2u);
    EXPECT_EQ(Col(), 5u);

    // Clear the screen: ESC[0J does what ESC[2J does.
    for (const char* seq : {"\033[2J", "\033[0J"}) {
        SCOPED_TRACE(seq + 1);
        Print("\033[0m\033[10;10Htext\033[42m");
        Print(seq);
        EXPECT_EQ(KernelFixture::Row(9), "");
        EXPECT_EQ(KernelFixture::AttrAt(40, 12), 0x27);
        EXPECT_EQ(Row(), 0u);
        EXPECT_EQ(Col(), 0u);
    }
}

TEST_F(Console, BrokenSequencesEndCleanly) {
    Print("\033XA");
    EXPECT_EQ(KernelFixture::Row(0), "A") << "ESC X ends the sequence and prints nothing";
    // More arguments than the sequence has room for: the surplus is dropped.
    Print("\033[" + std::string(12, ';') + "1mB");
    EXPECT_EQ(Con()->Attribute(), 0x0f);
    EXPECT_TRUE(Con()->AttributeEnabled());
    Print("\033[" + std::string(40, ';') + "999999999;45;31m\033[0mC\033[2;2HD");
    EXPECT_EQ(KernelFixture::Row(0), "ABC");
    EXPECT_EQ(KernelFixture::Row(1), " D") << "the device still follows sequences";
    EXPECT_EQ(Con()->Attribute(), 0x07);
}

TEST_F(Console, SequencesFollowTheCurrentMode) {
    ASSERT_TRUE(INT10_SetModeEgaVga(0x01));   // 40 x 25
    Print("\033[99;99H");
    EXPECT_EQ(Row(), 24u);
    EXPECT_EQ(Col(), 39u);
    Print("\033[5;31H\033[K");
    EXPECT_EQ(Row(), 4u);
    EXPECT_EQ(KernelFixture::Row(5, 40), "") << "erasing stays on its line";
    Print("\033[6;1Hnext");
    Print("\033[5;31H\033[K");
    EXPECT_EQ(KernelFixture::Row(5, 40), "next");
}

TEST_F(Console, ExtendedKeysAndLineEditing) {
    // F1: 00h now, the scan code on the next read without waiting.
    k_.keys = {0x3b00};
    uint8_t buf[128] = {};
    uint16_t n = 1;
    ASSERT_TRUE(DOS_ReadHandle(0, buf, &n));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(Con()->DeviceInfo(), 0x8093);
    n = 1;
    ASSERT_TRUE(DOS_ReadHandle(0, buf, &n));
    EXPECT_EQ(buf[0], 0x3b);
    EXPECT_EQ(k_.keys_asked, 1u);
    EXPECT_EQ(Con()->DeviceInfo(), 0x80d3);

    k_.keys = {0x1e61, 0x3062, 0x0e08, 0x2e63, 0x1c0d};
    n = 128;
    ASSERT_TRUE(DOS_ReadHandle(0, buf, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "ac\r\n");

    // Ctrl-J in a line read only starts a new screen line (echoed as 3Fh echoes); a one-byte
    // read takes it as it is.
    Print("\033[2J");
    k_.keys = {0x1e61, 0x240a, 0x3062, 0x1c0d, 0x240a};
    dos.echo = true;
    n = 128;
    ASSERT_TRUE(DOS_ReadHandle(0, buf, &n));
    dos.echo = false;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "ab\r\n");
    EXPECT_EQ(KernelFixture::Row(0), "a");
    EXPECT_EQ(KernelFixture::Row(1), "b");
    n = 1;
    ASSERT_TRUE(DOS_ReadHandle(0, buf, &n));
    EXPECT_EQ(n, 1);
    EXPECT_EQ(buf[0], 0x0a);

    // An extended key in a longer read comes as both bytes; a grey key (E0h with a scan code) as
    // the same 00h and scan code, so that programs and the line editor see one Up key; E0h with
    // no scan code is the character E0h.
    k_.keys = {0x4800, 0x48e0, 0x00e0, 0x1c0d};
    n = 128;
    ASSERT_TRUE(DOS_ReadHandle(0, buf, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), std::string("\0\x48\0\x48\xe0\r\n", 7));

    // A zero key word at the head of the BIOS buffer is dropped by the status check.
    const uint16_t head = MEMORY_ReadWord(0x41a);
    MEMORY_WriteWord(0x400 + head, 0);
    MEMORY_WriteWord(0x41c, static_cast<uint16_t>(head + 2));
    EXPECT_EQ(Con()->DeviceInfo(), 0x80d3);
    EXPECT_EQ(MEMORY_ReadWord(0x41a), MEMORY_ReadWord(0x41c));
}

}  // namespace
