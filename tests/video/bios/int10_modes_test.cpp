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

// Compares the registers as the ports read them back with a parameter record. The record leaves
// sequencer register 0 out, so seq[0] is register 1. The CRTC is read at 3D4h, which makes this
// fit colour modes only.
void ExpectRegistersOf(const ModeRecord& r) {
    for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(SeqRead(i + 1), r.seq[i]) << "sequencer " << int(i + 1);
    EXPECT_EQ(IO_ReadByte(0x3CC), r.misc) << "miscellaneous output";
    for (uint8_t i = 0; i < 25; ++i) EXPECT_EQ(CrtcReadAt(0x3D4, i), r.crtc[i]) << "CRTC " << std::hex << int(i);
    for (uint8_t i = 0; i < 20; ++i) EXPECT_EQ(AttrReadBack(i), r.attr[i]) << "attribute " << std::hex << int(i);
    for (uint8_t i = 0; i < 9; ++i) EXPECT_EQ(GcRead(i), r.gctl[i]) << "graphics " << int(i);
}

// A mode set and what it must leave: the record of its registers, and one DAC entry that tells
// which palette was loaded.
struct VgaModeCase {
    uint16_t ax;
    const char* record;
    uint8_t textMapMask;   // 0: the record's map mask
    uint8_t dacEntry;
    Rgb dac;
};
// In the 64-colour palette index bits 0-2 add 2Ah to blue, green and red and bits 3-5 add 15h, so
// entry 14h is red 2Ah with green 15h, and 3Fh is white. AX 93h is mode 13h with bit 7 set.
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
        EXPECT_EQ(VM::DacRead(c.dacEntry), c.dac);
        EXPECT_EQ(IO_ReadByte(0x3C6), 0xFF);
        EXPECT_TRUE(VGA_Adapter.regs.compatChain4);
        // CRTC registers 0-7 refuse writes once this bit is set, so the mode set has to raise it
        // after loading them.
        EXPECT_EQ(CrtcReadAt(0x3D4, 0x11) & 0x80, 0x80) << "CRTC left protected";
    }
}

// Every standard mode against its record of the ROM's parameter table (the registers a BIOS
// loads from it). Text modes enable planes 0 and 1 only; mode 07h keeps the monochrome palette.
TEST(Int10ModeSet, StandardModesMatchTheirParameterRecords) {
    // Each pair is a mode and the number of its 64-byte record: mode 10h uses record 12h, at
    // C2711h + 480h = C2B91h.
    const uint8_t pairs[][2] = {{0x00, 0x17}, {0x01, 0x17}, {0x02, 0x18}, {0x04, 0x04}, {0x05, 0x05}, {0x06, 0x06},
                                {0x07, 0x07}, {0x0D, 0x0D}, {0x0E, 0x0E}, {0x0F, 0x11}, {0x10, 0x12}, {0x11, 0x1A}};
    constexpr uint8_t kMonoPalette[16] = {0x00, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,
                                          0x10, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18, 0x18};
    for (const auto& [mode, index] : pairs) {
        SCOPED_TRACE(testing::Message() << "mode " << std::hex << int(mode));
        VM m("vgaonly");
        CallInt10(mode);
        // The record holds the sequencer from byte 5, the miscellaneous output at 9, the CRTC from
        // 10, the attribute controller from 35 and the graphics controller from 55 to its end.
        const std::vector<uint8_t> rec = GuestBytes(0xC2711 + index * 64u, 64);
        const bool text = mode <= 3 || mode == 7;
        const uint16_t crtc = MEMORY_ReadWord(0x463);
        for (uint8_t i = 0; i < 4; ++i) EXPECT_EQ(SeqRead(i + 1), i == 1 && text ? 0x03 : rec[5 + i]) << "sequencer " << i + 1;
        EXPECT_EQ(IO_ReadByte(0x3CC), rec[9]);
        for (uint8_t i = 0; i < 25; ++i) {
            if (i == 0x0A || i == 0x0B) continue;   // the cursor shape, converted for the cell
            EXPECT_EQ(CrtcReadAt(crtc, i), rec[10 + i]) << "CRTC " << std::hex << int(i);
        }
        for (uint8_t i = 0; i < 20; ++i) {
            // Reading the status port resets the attribute controller's flip-flop, so the next
            // write to 3C0h is taken as an index. Bit 5 in the index keeps the screen on while the
            // register is read at 3C1h.
            IO_ReadByte(crtc + 6u);
            IO_WriteByte(0x3C0, i | 0x20);
            const uint8_t want = mode == 7 && i < 16 ? kMonoPalette[i] : rec[35 + i];
            EXPECT_EQ(IO_ReadByte(0x3C1), want) << "attribute " << std::hex << int(i);
        }
        for (uint8_t i = 0; i < 9; ++i) EXPECT_EQ(GcRead(i), rec[55 + i]) << "graphics " << int(i);
    }
}

// What a mode set leaves in the BIOS data area. rows is one less than the number of text rows, and
// bit 7 of control repeats bit 7 of the requested mode: 93h gives E0h, 13h gives 60h.
struct BdaCase {
    uint16_t ax;
    uint8_t mode, rows, height, control;
    uint16_t columns, pageLength, crtc;
    uint32_t font43;   // offset in C000h of the INT 43h font
};
// The page length is not the bare size of the picture: mode 03h takes 80 * 25 * 2 = 4000 bytes and
// gets 1000h, mode 12h takes 80 * 480 = 38400 and gets A000h.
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
        // Page 1 is made active first, so that the zero page number and page start checked below
        // come from the mode set.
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
        // AH=0Fh returns the columns in AH and the mode in AL with the keep-memory bit put back,
        // so after AX=0093h it reads 2893h.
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
    // A cleared text cell is a space with attribute 7. The three addresses are the first cell, the
    // last of the visible 25 rows and the end of the 32 KB window, so clearing just the screen
    // would fail.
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
// The low five bits of maxScan are the cell height less one and bit 7 doubles the lines: C7h is an
// 8-line cell shown twice, so 25 rows give 400 lines, while 4Dh gives 25 * 14 = 350.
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
    const Case cases[] = {{"vgaonly", 0x0008}, {"svga_s3", 0x0056},
                          {"svga_s3", 0x0008}, {"svga_et4000", 0x001B}, {"svga_et3000", 0x002F}, {"ega", 0x0011},
                          {"svga_paradise", 0x0059}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.machine << " AX=" << std::hex << c.ax);
        VM m(c.machine);
        // Three traces would give a mode set away: the active entry, the mode number at 449h and
        // the marked cell, which clearing would turn into 0720h.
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
    // R1 is 40 characters a row; R6 and R9 give 100 rows of 2 lines, the 200 lines of mode 04h.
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
    // Bits 4-5 of the equipment word at 410h name the display: 20h is 80-column colour, 30h
    // monochrome. With 20h the mode set is refused, and the 55h planted at 449h must survive; with
    // 30h a request for mode 03h becomes mode 07h.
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

TEST(Int10ModeSet6845, TandyAndPcjrGateArrays) {
    {
        VM m("pcjr");
        PortRecorder rec({0x3DA, 0x3DF, 0x3D9});
        CallInt10(0x0004);
        std::vector<uint32_t> gate;
        // On the PCjr index and value go through 3DAh in turn, so the list reads as pairs:
        // 01h=0Fh, 02h=00h, 03h=02h, 00h=0Ah. The comparison fixes their order too; register 00h
        // comes last, with the value also kept at 465h.
        for (const auto& w : rec.writes)
            if (w.port == 0x3DA && w.width == 1) gate.push_back(w.value);
        EXPECT_EQ(gate, (std::vector<uint32_t>{0x01, 0x0F, 0x02, 0x00, 0x03, 0x02, 0x00, 0x0A}));
        EXPECT_EQ(rec.LastByte(0x3DF), 0x7F);
        EXPECT_EQ(rec.LastByte(0x3D9), 0x30);
        EXPECT_EQ(MEMORY_ReadByte(0x48A), 0x7F);
        EXPECT_EQ(MEMORY_ReadByte(0x465), 0x0A);
    }
    {
        VM m("tandy");
        PortRecorder rec({0x3DA, 0x3DE, 0x3DF, 0x3D8, 0x3D9});
        CallInt10(0x0009);
        // The Tandy takes the index at 3DAh and the value at 3DEh; collecting both ports in the
        // order of writing gives the same kind of pairs.
        std::vector<uint32_t> pairs;
        for (const auto& w : rec.writes)
            if ((w.port == 0x3DA || w.port == 0x3DE) && w.width == 1) pairs.push_back(w.value);
        EXPECT_EQ(pairs, (std::vector<uint32_t>{0x01, 0x0F, 0x02, 0x00, 0x03, 0x14, 0x05, 0x00, 0x08, 0x00}));
        EXPECT_EQ(rec.LastByte(0x3DF), 0xF6);
        EXPECT_EQ(rec.LastByte(0x3D8), 0x2B);
        EXPECT_EQ(rec.LastByte(0x3D9), 0x30);
    }
}

TEST(Int10ModeSet6845, AGuestParameterTableOverridesTextAndCgaModes) {
    VM m("tandy");
    PortRecorder rec({0x3D4, 0x3D5});
    // Each byte is its own offset plus 80h, so the values seen at the ports tell which row was
    // used: R0 = 90h means offset 16, the second 16-byte row, which serves 80-column text.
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

namespace {

TEST(Int10ModeTables, MemoryNeedAndTheOldVbeLimit) {
    struct Case { const char* machine; uint16_t mode; uint64_t bytes; };
    // The need is the picture's size in bytes: mode 101h 640 * 480 = 307200, mode 118h 1024 * 768
    // * 4 = 3145728, 16-colour mode 58h 800 * 600 / 2 = 240000. Text mode 03h on the S3 counts 80
    // * 25 * 2 = 4000.
    const Case cases[] = {{"svga_s3", 0x101, 307200},     {"svga_s3", 0x03, 4000},   {"svga_s3", 0x13, 0},
                          {"svga_s3", 0x12, 0},           {"svga_s3", 0x118, 3145728}, {"svga_paradise", 0x58, 240000},
                          {"svga_et4000", 0x3D, 655360},  {"svga_s3", 0x3D, 0},      {"ega", 0x03, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.machine << " " << std::hex << c.mode);
        VideoMachine m(c.machine);
        EXPECT_EQ(INT10_ModeMemoryNeed(c.mode), c.bytes);
    }
    VideoMachine m("vesa_oldvbe");
    // A successful lookup makes its entry the active mode; a failed one must leave the pointer
    // where it was.
    const VideoModeEntry* before = INT10_ActiveMode;
    EXPECT_FALSE(INT10_FindModeEntry(INT10_ModesS3Vga, 0x150));   // past the old revision's numbers
    EXPECT_EQ(INT10_ActiveMode, before);
    EXPECT_TRUE(INT10_FindModeEntry(INT10_ModesS3Vga, 0x111));
    EXPECT_EQ(INT10_ActiveMode->width, 640u);
    EXPECT_FALSE(INT10_FindModeEntry(INT10_Modes6845, 0x07));
}

TEST(Int10ModeTables, LinearFrameBufferRequestWithoutOne) {
    VideoMachine m("vesa_nolfb");
    // A marker, since the refusal has to come before this field or a register is written. Bit 14
    // in 4101h asks for mode 101h with a linear frame buffer, which this machine lacks.
    INT10_State.vesaMode = 0x1234;
    PortRecorder rec({0x3C2, 0x3C4, 0x3C5, 0x3D4, 0x3D5});
    EXPECT_FALSE(INT10_SetModeEgaVga(0x4101));
    EXPECT_TRUE(rec.writes.empty());
    EXPECT_EQ(INT10_State.vesaMode, 0x1234);
    EXPECT_EQ(MEMORY_ReadByte(0x449), 0x03);
    EXPECT_TRUE(INT10_SetModeEgaVga(0x0003));
    EXPECT_EQ(INT10_State.vesaMode, 0xFFFF);
}

}  // namespace

namespace {

// The value last written to an indexed register through index port and data port byte writes.
int LastIndexed(const PortRecorder& rec, uint32_t port, uint8_t index) {
    // Replays the byte writes in order. selected follows the index port, and a data write counts
    // while the wanted index is selected: index 13h, data 50h, index 51h, data 00h gives 50h for
    // 13h. Word writes are skipped, and -1 means that no byte write reached the register.
    int value = -1;
    bool selected = false;
    for (const auto& w : rec.writes) {
        if (w.width != 1) continue;
        if (w.port == port) selected = w.value == index;
        else if (w.port == port + 1 && selected) value = static_cast<int>(w.value);
    }
    return value;
}

// The S3 extras of a mode set, seen at the ports (the chip's extended registers come later; its
// placeholder refuses the extended modes, so the hook is lifted here).
TEST(Int10ModeSetS3, VesaModeProgramsTheExtendedRegisters) {
    VM m("svga_s3");
    SVGA_Hooks.modeFits = nullptr;
    PortRecorder rec({0x3C2, 0x3C4, 0x3C5, 0x3D4, 0x3D5});
    ASSERT_TRUE(INT10_SetModeEgaVga(0x101));
    EXPECT_EQ(rec.LastByte(0x3C2), 0xEF);
    // CRTC 13h holds the line offset in units of 8 bytes: 640 / 8 = 80 = 50h.
    const int want[][2] = {{0x50, 0x40}, {0x3A, 0x15}, {0x31, 0x09}, {0x13, 0x50}, {0x51, 0x00}, {0x53, 0x00},
                           {0x67, 0x00}, {0x58, 0x03}, {0x38, 0x48}, {0x39, 0xA5}, {0x5E, 0x00}, {0x5D, 0x00}};
    for (const auto& w : want) EXPECT_EQ(LastIndexed(rec, 0x3D4, static_cast<uint8_t>(w[0])), w[1]) << std::hex << w[0];
    EXPECT_EQ(LastIndexed(rec, 0x3C4, 0x15), 0x03);
    EXPECT_EQ(MEMORY_ReadByte(0x449), 0x69) << "VESA modes stored as mode + 68h";
    rec.writes.clear();
    ASSERT_TRUE(INT10_SetModeEgaVga(0x112));
    EXPECT_EQ(LastIndexed(rec, 0x3D4, 0x67), 0xD0);
    EXPECT_EQ(LastIndexed(rec, 0x3D4, 0x50), 0x70);
    EXPECT_EQ(LastIndexed(rec, 0x3D4, 0x13), 0x40) << "offset 640 x 4 / 8, low byte";
    // The offset 2560 / 8 = 320 = 140h is more than CRTC 13h can hold; its high part 1 goes into
    // bits 4-5 of CRTC 51h.
    EXPECT_EQ(LastIndexed(rec, 0x3D4, 0x51), 0x10);
}

}  // namespace

namespace {

// EGA registers cannot be read back: mode 0Dh's values as written, from its row (320x200,
// totals 60 and 262, half dot clock and line doubling).
TEST(Int10ModeSetEga, ModeDhIsDerivedFromItsRow) {
    VM m("ega");
    PortRecorder rec({0x3C2, 0x3C4, 0x3C5, 0x3CE, 0x3CF, 0x3D4, 0x3D5});
    CallInt10(0x000D);
    EXPECT_EQ(rec.LastByte(0x3C2), 0x63);
    const int seq[][2] = {{1, 0x0B}, {2, 0x0F}, {3, 0x00}, {4, 0x06}};
    for (const auto& w : seq) EXPECT_EQ(LastIndexed(rec, 0x3C4, static_cast<uint8_t>(w[0])), w[1]) << "sequencer " << w[0];
    // Values come from the row less fixed amounts: 60 - 5 = 37h in 00h, 40 - 1 = 27h in 01h, 200 -
    // 1 = C7h in 12h. The vertical total 262 - 2 = 104h is split, 04h in 06h and its ninth bit in
    // bit 0 of 07h.
    const int crtc[][2] = {{0x00, 0x37}, {0x01, 0x27}, {0x02, 0x28}, {0x03, 0x9A}, {0x04, 0x2B}, {0x05, 0x8A},
                           {0x06, 0x04}, {0x07, 0x11}, {0x09, 0x40}, {0x10, 0xE0}, {0x12, 0xC7},
                           {0x13, 0x14}, {0x14, 0x00}, {0x15, 0xDF}, {0x16, 0xED}, {0x17, 0xC3}, {0x18, 0xFF}};
    for (const auto& w : crtc) EXPECT_EQ(LastIndexed(rec, 0x3D4, static_cast<uint8_t>(w[0])), w[1]) << "CRTC " << std::hex << w[0];
    // CRTC 11h ends with the protection bit OR-ed into what the port reads back.
    EXPECT_EQ(LastIndexed(rec, 0x3D4, 0x11) & 0x80, 0x80);
    EXPECT_EQ(LastIndexed(rec, 0x3CE, 5), 0x00);
    EXPECT_EQ(LastIndexed(rec, 0x3CE, 6), 0x05);
    EXPECT_EQ(MEMORY_ReadByte(0x449), 0x0D);
    EXPECT_EQ(MEMORY_ReadByte(0x48A), 0x00) << "no display combination index on EGA";
}

}  // namespace
