// Mode sets through INT 10h AH=00h: the registers each EGA/VGA mode leaves (against the video
// parameter table records, which hold the standard register values), the BIOS data fields,
// memory clearing, the text-line choice, refusals, and the 6845 machines at port level.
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

Rgb DacRead(uint8_t entry) {
    IO_WriteByte(0x3C7, entry);
    Rgb c;
    for (uint8_t& v : c) v = IO_ReadByte(0x3C9);
    return c;
}

void ExpectRegistersOf(const ModeRecord& r) {
    for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(SeqRead(i + 1), r.seq[i]) << "sequencer " << int(i + 1);
    EXPECT_EQ(IO_ReadByte(0x3CC), r.misc) << "miscellaneous output";
    for (uint8_t i = 0; i < 25; ++i) EXPECT_EQ(CrtcReadAt(0x3D4, i), r.crtc[i]) << "CRTC " << std::hex << int(i);
    for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(AttrReadBack(i), r.attr[i]) << "attribute " << std::hex << int(i);
    for (uint8_t i = 0; i < 9; ++i) EXPECT_EQ(GcRead(i), r.gctl[i]) << "graphics " << int(i);
}

struct VgaModeCase {
    uint16_t ax;
    const char* record;
    uint8_t textMapMask;   // 0: the record's map mask
    uint8_t dacEntry;
    Rgb dac;
};
const VgaModeCase kVgaModes[] = {
    {0x0003, VGA_RECORD_MODE3, 0x03, 0x14, {0x2A, 0x15, 0x00}},   // text: planes 0 and 1 only
    {0x0012, VGA_RECORD_MODE12, 0, 0x3F, {0x3F, 0x3F, 0x3F}},
    {0x0013, VGA_RECORD_MODE13, 0, 0x20, {0x00, 0x00, 0x3F}},     // first hue ring
    {0x0093, VGA_RECORD_MODE13, 0, 0x50, {0x2D, 0x2D, 0x3F}},     // third ring, same registers
};

TEST(Int10ModeSet, VgaModesLeaveTheStandardRegistersAndPalettes) {
    for (const VgaModeCase& c : kVgaModes) {
        SCOPED_TRACE(testing::Message() << "AX=" << std::hex << c.ax);
        VM m("vgaonly");
        CallInt10(0x0000);   // from another mode, so every register is written again
        CallInt10(c.ax);
        ModeRecord r = ParseRecord(c.record);
        if (c.textMapMask) r.seq[1] = c.textMapMask;
        ExpectRegistersOf(r);
        EXPECT_EQ(DacRead(c.dacEntry), c.dac);
        EXPECT_EQ(IO_ReadByte(0x3C6), 0xFF);
        EXPECT_TRUE(VGA_Adapter.regs.compatChain4);
        EXPECT_EQ(CrtcReadAt(0x3D4, 0x11) & 0x80, 0x80) << "CRTC left protected";
    }
}

struct BdaCase {
    uint16_t ax;
    uint8_t mode, rows, height, control;
    uint16_t columns, pageLength, crtc;
    uint32_t font43;   // offset in C000h of the INT 43h font
};
constexpr BdaCase kBda[] = {
    {0x0003, 0x03, 24, 16, 0x60, 80, 0x1000, 0x3D4, 0x1700},
    {0x0013, 0x13, 24, 8, 0x60, 40, 0x2000, 0x3D4, 0x0100},
    {0x0012, 0x12, 29, 16, 0x60, 80, 0xA000, 0x3D4, 0x1700},
    {0x0093, 0x13, 24, 8, 0xE0, 40, 0x2000, 0x3D4, 0x0100},
    {0x0007, 0x07, 24, 16, 0x60, 80, 0x1000, 0x3B4, 0x1700},
    {0x0010, 0x10, 24, 14, 0x60, 80, 0x8000, 0x3D4, 0x0900},
    {0x0006, 0x06, 24, 8, 0x60, 80, 0x4000, 0x3D4, 0x0100},
};

TEST(Int10ModeSet, BiosDataFieldsFollowTheMode) {
    for (const BdaCase& c : kBda) {
        SCOPED_TRACE(testing::Message() << "AX=" << std::hex << c.ax);
        VM m("vgaonly");
        MEMORY_WriteWord(0x450 + 2 * 3, 0x0505);   // a cursor of page 3
        CallInt10(0x0501);
        CallInt10(c.ax);
        EXPECT_EQ(MEMORY_ReadByte(0x449), c.mode);
        EXPECT_EQ(MEMORY_ReadWord(0x44A), c.columns);
        EXPECT_EQ(MEMORY_ReadWord(0x44C), c.pageLength);
        EXPECT_EQ(MEMORY_ReadWord(0x44E), 0);
        EXPECT_EQ(MEMORY_ReadWord(0x456), 0) << "cursors homed";
        EXPECT_EQ(MEMORY_ReadByte(0x462), 0);
        EXPECT_EQ(MEMORY_ReadWord(0x463), c.crtc);
        EXPECT_EQ(MEMORY_ReadByte(0x484), c.rows);
        EXPECT_EQ(MEMORY_ReadWord(0x485), c.height);
        EXPECT_EQ(MEMORY_ReadByte(0x487), c.control);
        EXPECT_EQ(MEMORY_ReadByte(0x488), 0x09);
        EXPECT_EQ(MEMORY_ReadByte(0x48A), 0x0B);
        EXPECT_EQ(MEMORY_ReadDword(0x4A8), 0xC0002E8Fu);
        EXPECT_EQ(MEMORY_ReadDword(0x43 * 4), 0xC0000000u | c.font43);
        const Int10Regs state = CallInt10(0x0F00);
        EXPECT_EQ(state.ax, (c.columns << 8) | c.mode | (c.control & 0x80));
        EXPECT_EQ(state.bx >> 8, 0);
    }
}

TEST(Int10ModeSet, MemoryIsClearedUnlessBitSevenKeepsIt) {
    VM m("vgaonly");
    CallInt10(0x0013);
    MEMORY_WriteByte(0xA0000 + 1234, 0x5A);
    CallInt10(0x0093);
    EXPECT_EQ(MEMORY_ReadByte(0xA0000 + 1234), 0x5A);
    CallInt10(0x0013);
    EXPECT_EQ(MEMORY_ReadByte(0xA0000 + 1234), 0x00);
    CallInt10(0x0003);
    for (uint32_t a : {0xB8000u, 0xB8000u + 3998, 0xBFFFEu}) EXPECT_EQ(MEMORY_ReadWord(a), 0x0720);
    MEMORY_WriteWord(0xB8000, 0x1F41);
    CallInt10(0x0083);
    EXPECT_EQ(MEMORY_ReadWord(0xB8000), 0x1F41);
}

struct TextLinesCase {
    uint8_t al;   // AH=12h BL=30h
    uint8_t misc, underline, height, maxScan;
    uint16_t vdisp;
};
constexpr TextLinesCase kTextLines[] = {
    {0, 0x63, 0x1F, 8, 0xC7, 400},    // 200 lines: 8x8 cells, line doubled, 8-dot
    {1, 0xA3, 0x0F, 14, 0x4D, 350},
    {2, 0x67, 0x1F, 16, 0x4F, 400},
};

TEST(Int10ModeSet, TextLineChoiceSelectsTheRowAtTheNextTextMode) {
    for (const TextLinesCase& c : kTextLines) {
        SCOPED_TRACE(int(c.al));
        VM m("vgaonly");
        EXPECT_EQ(CallInt10(0x1200 | c.al, 0x0030).ax & 0xFF, 0x12);
        CallInt10(0x0003);
        EXPECT_EQ(IO_ReadByte(0x3CC), c.misc);
        EXPECT_EQ(CrtcReadAt(0x3D4, 0x14), c.underline);
        EXPECT_EQ(CrtcReadAt(0x3D4, 0x09), c.maxScan);
        EXPECT_EQ(MEMORY_ReadByte(0x485), c.height);
        EXPECT_EQ(INT10_ActiveMode->vDispEnd, c.vdisp);
    }
}

TEST(Int10ModeSet, RefusedModesChangeNothing) {
    struct Case { const char* machine; uint16_t ax; };
    const Case cases[] = {{"vgaonly", 0x0008}, {"svga_s3", 0x0054},
                          {"svga_s3", 0x0069}, {"svga_et4000", 0x0018}, {"ega", 0x0011}, {"svga_paradise", 0x005E}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.machine << " AX=" << std::hex << c.ax);
        VM m(c.machine);
        const VideoModeEntry* before = INT10_ActiveMode;
        MEMORY_WriteWord(0xB8000, 0x1F41);
        CallInt10(c.ax);
        EXPECT_EQ(INT10_ActiveMode, before);
        EXPECT_EQ(MEMORY_ReadByte(0x449), 0x03);
        EXPECT_EQ(MEMORY_ReadWord(0xB8000), 0x1F41);
    }
}

TEST(Int10ModeSet, EgaUsesItsOwnRows) {
    VM m("ega");
    EXPECT_EQ(INT10_ActiveMode->vDispEnd, 350u);
    EXPECT_EQ(MEMORY_ReadByte(0x485), 14);
    CallInt10(0x0010);
    EXPECT_EQ(MEMORY_ReadByte(0x449), 0x10);
    EXPECT_EQ(MEMORY_ReadWord(0x44C), 0x8000);
}

// The 6845 machines are seen at their ports: each register is one word write to the index port.
TEST(Int10ModeSet6845, CgaModeFourProgramsThe6845AndModeRegisters) {
    VM m("cga");
    PortRecorder rec({0x3D4, 0x3D5, 0x3D8, 0x3D9});
    CallInt10(0x0004);
    const int want[][2] = {{0, 0x38}, {1, 0x28}, {2, 0x29}, {3, 0x0A}, {4, 0x7F}, {5, 0x06}, {6, 0x64}, {7, 0x70}, {9, 0x01}};
    for (const auto& w : want) EXPECT_EQ(rec.Last6845(0x3D4, static_cast<uint8_t>(w[0])), w[1]) << "R" << w[0];
    EXPECT_EQ(rec.LastByte(0x3D8), 0x2A);
    EXPECT_EQ(rec.LastByte(0x3D9), 0x30);
    EXPECT_EQ(MEMORY_ReadByte(0x449), 0x04);
    EXPECT_EQ(MEMORY_ReadByte(0x465), 0x2A);
    EXPECT_EQ(MEMORY_ReadByte(0x466), 0x30);
    for (uint16_t ax : {0x0007, 0x0008}) {
        rec.writes.clear();
        CallInt10(ax);
        EXPECT_TRUE(rec.writes.empty());
        EXPECT_EQ(MEMORY_ReadByte(0x449), 0x04);
    }
}

TEST(Int10ModeSet6845, HerculesNeedsTheMonochromeEquipmentBits) {
    VM m("hercules");
    PortRecorder rec({0x3B4, 0x3B5, 0x3B8});
    MEMORY_WriteWord(0x410, (MEMORY_ReadWord(0x410) & ~0x30) | 0x20);
    MEMORY_WriteByte(0x449, 0x55);
    CallInt10(0x0003);
    EXPECT_TRUE(rec.writes.empty());
    EXPECT_EQ(MEMORY_ReadByte(0x449), 0x55);
    MEMORY_WriteWord(0x410, MEMORY_ReadWord(0x410) | 0x30);
    CallInt10(0x0003);
    EXPECT_EQ(MEMORY_ReadByte(0x449), 0x07);
    EXPECT_EQ(rec.LastByte(0x3B8), 0x28);
    EXPECT_EQ(rec.Last6845(0x3B4, 9), 0x0D);
    EXPECT_EQ(rec.Last6845(0x3B4, 0), 0x61);
    EXPECT_EQ(rec.Last6845(0x3B4, 7), 0x18);
}

TEST(Int10ModeSet6845, TandyAndPcjrMapModeSevenToZero) {
    for (const char* machine : {"tandy", "pcjr"}) {
        SCOPED_TRACE(machine);
        VM m(machine);
        CallInt10(0x0007);
        EXPECT_EQ(MEMORY_ReadByte(0x449), 0x00);
        EXPECT_EQ(MEMORY_ReadDword(0x44 * 4), INT10_State.font8Low);
    }
}

TEST(Int10ModeSet6845, AGuestParameterTableOverridesTextAndCgaModes) {
    VM m("tandy");
    PortRecorder rec({0x3D4, 0x3D5});
    for (uint32_t i = 0; i < 64; ++i) MEMORY_WriteByte(0x20000 + i, static_cast<uint8_t>(0x80 + i));
    MEMORY_WriteDword(0x1D * 4, 0x20000000);   // 2000:0000
    CallInt10(0x0003);
    for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(rec.Last6845(0x3D4, i), 0x90 + i) << "R" << int(i);
    rec.writes.clear();
    CallInt10(0x0009);
    EXPECT_EQ(rec.Last6845(0x3D4, 0), 113);   // the row's own value: mode 09h ignores the table
    EXPECT_EQ(rec.Last6845(0x3D4, 9), 0x03);
}

}  // namespace
