// Palette services (AH=10h, AH=0Bh) seen through the attribute controller and the DAC, and on
// the 6845 machines through a port recorder.
#include <gtest/gtest.h>

#include <array>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "video/bios/int10.h"
#include "video/bios/int10_support.h"
#include "video/vga.h"

namespace {

using VM = VideoMachine;
using Rgb = std::array<uint8_t, 3>;

// Port 3C8h takes the entry once, then 3C9h takes red, green and blue in that order; the DAC
// counts the components itself. Components are 6 bits wide, 0 to 3Fh.
void DacWrite(uint8_t entry, Rgb c) {
    IO_WriteByte(0x3C8, entry);
    for (uint8_t v : c) IO_WriteByte(0x3C9, v);
}
// The display shows the palette again (index bit 5) after every service.
void ExpectDisplayOn() { EXPECT_FALSE(VGA_Adapter.attr.displayOff) << "palette left with the CPU"; }

TEST(Int10Palette, AttributeRegisters) {
    VM m("vgaonly");
    CallInt10(0x1000, 0x3F05);
    ExpectDisplayOn();
    EXPECT_EQ(AttrReadBack(0x05), 0x3F);
    const uint8_t before = AttrReadBack(0x12);
    // Reading 3DAh resets the flip-flop so that the next write to 3C0h is an index. Index 12h has
    // bit 5 clear, which blanks the display; the old value is written back so the later comparison
    // holds.
    IO_ReadByte(0x3DA);
    IO_WriteByte(0x3C0, 0x12);   // the palette to the CPU: the service must give it back
    IO_WriteByte(0x3C0, before);
    CallInt10(0x1000, 0x2A15);   // beyond the attribute registers: only the display-on index
    ExpectDisplayOn();
    EXPECT_EQ(AttrReadBack(0x12), before);
    CallInt10(0x1001, 0x0900);
    EXPECT_EQ(AttrReadBack(0x11), 0x09);
    EXPECT_EQ(CallInt10(0x1008).bx >> 8, 0x09);
    EXPECT_EQ(CallInt10(0x1007, 0x0005).bx >> 8, 0x3F);
    // Sixteen palette bytes, 20h to 2Fh, then the overscan byte 30h, which lands in register 11h.
    for (uint32_t i = 0; i < 17; ++i) MEMORY_WriteByte(0x20000 + i, static_cast<uint8_t>(0x20 + i));
    Int10Regs r;
    r.ax = 0x1002;
    r.es = 0x2000;
    CallInt10(r);
    ExpectDisplayOn();
    for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(AttrReadBack(i), 0x20 + i);
    EXPECT_EQ(AttrReadBack(0x11), 0x30);
    r.ax = 0x1009;
    r.dx = 0x0100;
    CallInt10(r);
    EXPECT_EQ(GuestBytes(0x20100, 17), GuestBytes(0x20000, 17));
}

TEST(Int10Palette, EgaMasksTheRegisterNumber) {
    VM m("ega");
    // EGA attribute registers cannot be read back, so the port writes are checked instead: index
    // 31h AND 1Fh = 11h, the data 12h, then 20h to turn the display on.
    PortRecorder rec({0x3C0});
    CallInt10(0x1000, 0x1231);
    ASSERT_EQ(rec.writes.size(), 3u);
    EXPECT_EQ(rec.writes[0].value, 0x11u);
    EXPECT_EQ(rec.writes[1].value, 0x12u);
    EXPECT_EQ(rec.writes[2].value, 0x20u);
    rec.writes.clear();
    CallInt10(0x1007, 0x0001);   // VGA only
    CallInt10(0x1010, 0x0001);
    EXPECT_TRUE(rec.writes.empty());
}

// BL=0 selects bright backgrounds and BL=1 blinking. Bit 3 of attribute register 10h and its copy
// in bit 5 of 0040:0065 must move together, in both directions.
TEST(Int10Palette, BlinkOrIntensity) {
    VM m("vgaonly");
    CallInt10(0x1003, 0x0000);
    EXPECT_EQ(AttrReadBack(0x10) & 0x08, 0);
    EXPECT_EQ(MEMORY_ReadByte(0x465) & 0x20, 0);
    CallInt10(0x1003, 0x0001);
    ExpectDisplayOn();
    EXPECT_EQ(AttrReadBack(0x10) & 0x08, 0x08);
    EXPECT_EQ(MEMORY_ReadByte(0x465) & 0x20, 0x20);
}

TEST(Int10Palette, DacRegistersBlocksAndMask) {
    VM m("vgaonly");
    CallInt10(0x1010, 0x0021, 0x2A15, 0x3F00);
    EXPECT_EQ(VM::DacRead(0x21), (Rgb{0x3F, 0x2A, 0x15}));
    const Int10Regs got = CallInt10(0x1015, 0x0021);
    EXPECT_EQ(got.dx >> 8, 0x3F);
    EXPECT_EQ(got.cx, 0x2A15);
    for (uint32_t i = 0; i < 9; ++i) MEMORY_WriteByte(0x20000 + i, static_cast<uint8_t>(i + 1));
    Int10Regs r;
    r.ax = 0x1012;
    r.bx = 0x0040;
    r.cx = 3;
    r.es = 0x2000;
    CallInt10(r);
    EXPECT_EQ(VM::DacRead(0x40), (Rgb{1, 2, 3}));
    EXPECT_EQ(VM::DacRead(0x42), (Rgb{7, 8, 9}));
    // Entry 43h lies just past the block of three and is the one named by the empty block below,
    // so a loop that wrote before testing the count would change it.
    const Rgb untouched = VM::DacRead(0x43);
    r.cx = 0;   // only the index
    r.bx = 0x0043;
    CallInt10(r);
    EXPECT_EQ(VM::DacRead(0x43), untouched);
    r.ax = 0x1017;
    r.bx = 0x0040;
    r.cx = 3;
    r.dx = 0x0100;
    CallInt10(r);
    EXPECT_EQ(GuestBytes(0x20100, 9), GuestBytes(0x20000, 9));
    CallInt10(0x1018, 0x0077);
    EXPECT_EQ(IO_ReadByte(0x3C6), 0x77);
    EXPECT_EQ(CallInt10(0x1019, 0xFFFF).bx, 0x0077);
}

TEST(Int10Palette, GreyScaleSumming) {
    VM m("vgaonly");
    DacWrite(10, {0x3F, 0x3F, 0x3F});
    DacWrite(11, {0x2A, 0x00, 0x00});
    DacWrite(12, {0x00, 0x3F, 0x00});
    DacWrite(13, {0x01, 0x02, 0x03});
    // BX is the first entry and CX the count. White keeps its 63, so the weights add up to the
    // full scale; red 2Ah becomes (77 x 42 + 128) / 256 = 13, or 0Dh.
    CallInt10(0x101B, 10, 3);
    EXPECT_EQ(VM::DacRead(10), (Rgb{0x3F, 0x3F, 0x3F}));
    EXPECT_EQ(VM::DacRead(11), (Rgb{0x0D, 0x0D, 0x0D}));
    EXPECT_EQ(VM::DacRead(12), (Rgb{0x25, 0x25, 0x25}));   // (151 x 63 + 128) / 256 = 37
    EXPECT_EQ(VM::DacRead(13), (Rgb{0x01, 0x02, 0x03})) << "outside the count";
    // With summing chosen (AH=12h BL=33h AL=0), the next mode set loads grey.
    CallInt10(0x1200, 0x0033);
    CallInt10(0x0003);
    EXPECT_EQ(VM::DacRead(0x04), (Rgb{0x0D, 0x0D, 0x0D}));
}

TEST(Int10Palette, ColourPagingState) {
    VM m("vgaonly");
    CallInt10(0x1013, 0x0100);   // paging mode: 16 pages of 16
    CallInt10(0x1013, 0x0501);   // page 5
    const Int10Regs r = CallInt10(0x101A);
    EXPECT_EQ(r.bx & 0xFF, 1);
    EXPECT_EQ(r.bx >> 8, 5);
    EXPECT_EQ(AttrReadBack(0x14) & 0x0F, 5);
    CallInt10(0x1013, 0x0000);   // 4 pages of 64
    CallInt10(0x1013, 0x0201);
    const Int10Regs q = CallInt10(0x101A);
    EXPECT_EQ(q.bx, 0x0200);
    // With 4 pages of 64 the page goes to bits 2 and 3 of register 14h, so page 2 becomes 2 x 4 =
    // 8; with 16 pages it went into the low four bits unshifted.
    EXPECT_EQ(AttrReadBack(0x14) & 0x0F, 0x08);
}

TEST(Int10Palette, BackgroundAndColourSelectInCgaModes) {
    VM m("vgaonly");
    CallInt10(0x0004);
    ASSERT_EQ(MEMORY_ReadByte(0x466), 0x30);
    CallInt10(0x0B00, 0x0009);
    ExpectDisplayOn();
    // Colour 9 has its intensity in bit 3, which the palette registers hold in bit 4 here: 1001b
    // becomes 10001b, or 11h.
    EXPECT_EQ(AttrReadBack(0x11), 0x11);
    EXPECT_EQ(AttrReadBack(0x00), 0x11);
    EXPECT_EQ(AttrReadBack(0x01), 0x03);
    EXPECT_EQ(AttrReadBack(0x02), 0x05);
    EXPECT_EQ(AttrReadBack(0x03), 0x07);
    // The low five bits are replaced and the palette bit 20h stays: 30h becomes 20h + 09h. The old
    // intensity bit 10h goes too, which leaves the foreground colours at 3, 5 and 7.
    EXPECT_EQ(MEMORY_ReadByte(0x466), 0x29);
    CallInt10(0x0B00, 0x0100);   // palette 0
    EXPECT_EQ(MEMORY_ReadByte(0x466), 0x09);
    EXPECT_EQ(AttrReadBack(0x01), 0x02);
}

TEST(Int10Palette, SixEightyFiveMachines) {
    {
        VM m("cga");
        PortRecorder rec({0x3D9, 0x3C0});
        CallInt10(0x0B00, 0x0101);
        EXPECT_EQ(MEMORY_ReadByte(0x466) & 0x20, 0x20);
        EXPECT_EQ(rec.LastByte(0x3D9), MEMORY_ReadByte(0x466));
        rec.writes.clear();
        const Int10Regs r = CallInt10(0x1000, 0x0101);
        EXPECT_TRUE(rec.writes.empty()) << "AH=10h is absent on CGA";
        EXPECT_EQ(r.ax, 0x1000);
    }
    {
        VM m("tandy");
        PortRecorder rec({0x3DA, 0x3DE});
        // Palette register 3 is addressed as 10h + 3 through 3DAh, and colour 9 follows on 3DEh.
        CallInt10(0x1000, 0x0903);
        ASSERT_GE(rec.writes.size(), 2u);
        EXPECT_EQ(rec.LastByte(0x3DA), 0x13);
        EXPECT_EQ(rec.LastByte(0x3DE), 0x09);
    }
    {
        VM m("hercules");
        PortRecorder rec({0x3C0, 0x3DA, 0x3DE, 0x3D9});
        CallInt10(0x1000, 0x0101);
        CallInt10(0x0B00, 0x0001);
        EXPECT_TRUE(rec.writes.empty());
    }
}

}  // namespace
