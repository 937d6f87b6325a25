// The video ROM as the guest finds it, and the character generator services (AH=11h).
#include <gtest/gtest.h>

#include <cstring>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "machine/callback.h"
#include "video/bios/fonts.h"
#include "video/bios/int10.h"
#include "video/bios/int10_support.h"
#include "video/vga.h"

namespace {

using VM = VideoMachine;

// Real mode arithmetic on a far pointer packed into one dword: C0001700h gives C0000h + 1700h =
// C1700h.
uint32_t Phys(uint32_t far) { return (far >> 16) * 16 + (far & 0xFFFF); }
// Plane 2 in text modes: the adapter keeps the character generator apart.
uint8_t FontByte(uint32_t offset) { return VGA_Adapter.scan.font[offset]; }

TEST(Int10Rom, VgaLayoutSignatureChecksumAndVectors) {
    VM m("vgaonly");
    const INT10_BiosState& s = INT10_State;
    // The size byte counts 512-byte blocks: 40h x 512 = 32 KB, the same range that the checksum
    // loop below adds up.
    EXPECT_EQ(GuestBytes(0xC0000, 3), (std::vector<uint8_t>{0x55, 0xAA, 0x40}));
    EXPECT_EQ(GuestBytes(0xC001E, 4), (std::vector<uint8_t>{'I', 'B', 'M', 0}));
    EXPECT_EQ(MEMORY_ReadByte(0xC0030), 0);
    // The items are packed end to end, so a change in one size moves those after it: the 14-line
    // font takes 256 x 14 = E00h bytes, and 0900h + E00h = 1700h. Both alternate fonts share the
    // single byte at 2710h.
    const std::pair<uint32_t, uint32_t> items[] = {
        {s.font8Low, 0x0100}, {s.font8High, 0x0500}, {s.font14, 0x0900}, {s.font16, 0x1700},
        {s.staticFunctionality, 0x2700}, {s.alternate9x14, 0x2710}, {s.alternate9x16, 0x2710},
        {s.paramTable, 0x2711}, {s.dccTable, 0x2E51}, {s.secondarySaveTable, 0x2E75}, {s.savePointerTable, 0x2E8F}};
    for (const auto& [pointer, offset] : items) EXPECT_EQ(pointer, 0xC0000000u | offset);
    // The VESA tables follow on every machine: the mode list (every row above FFh here, where
    // no chip refuses one), the OEM string, the protected-mode interface.
    uint32_t listed = 0;
    for (const VideoModeEntry* row = INT10_ModesS3Vga; row->mode != INT10_MODE_END; ++row) listed += row->mode > 0xFF;
    EXPECT_EQ(s.vesaModeList, 0xC0002EABu);
    EXPECT_EQ(s.vesaOem, s.vesaModeList + 2 * (listed + 1));
    EXPECT_EQ(s.pmInterface, s.vesaOem + 24);
    EXPECT_EQ(s.romFill, (s.pmInterface & 0xFFFF) + s.pmSize);
    uint8_t sum = 0;
    for (uint32_t a = 0xC0000; a < 0xC8000; ++a) sum = static_cast<uint8_t>(sum + MEMORY_ReadByte(a));
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(std::memcmp(GuestMemoryBase + Phys(s.font16), INT10_Font8x16, sizeof(INT10_Font8x16)), 0);
    EXPECT_EQ(std::memcmp(GuestMemoryBase + Phys(s.font14), INT10_Font8x14, sizeof(INT10_Font8x14)), 0);
    // F000:FA6E holds the first 128 characters of the 8x8 font, 128 x 8 = 1024 bytes; vector 1Fh
    // leads to the other 128.
    EXPECT_EQ(std::memcmp(GuestMemoryBase + 0xFFA6E, INT10_Font8x8, 1024), 0);
    EXPECT_EQ(GuestBytes(Phys(s.font8Low) + 8, 8), (std::vector<uint8_t>{0x7E, 0x81, 0xA5, 0x81, 0xBD, 0x99, 0x81, 0x7E}));
    EXPECT_EQ(MEMORY_ReadByte(Phys(s.alternate9x14)), 0);
    EXPECT_EQ(MEMORY_ReadDword(0x1F * 4), 0xC0000500u);
    EXPECT_EQ(MEMORY_ReadDword(0x43 * 4), 0xC0001700u);   // mode 3's 16-line font
    EXPECT_EQ(MEMORY_ReadDword(0x1D * 4), 0xF000F0A4u);
    EXPECT_EQ(GuestBytes(0xFF0A4 + 0x30, 4), (std::vector<uint8_t>{0x61, 0x50, 0x52, 0x0F}));
    EXPECT_EQ(MEMORY_ReadDword(0x10 * 4), 0xF0000000u | CALLBACK_StubOffset(INT10_State.callback));
    // The save pointer table leads to the parameter table and, through the secondary table, to
    // the display combination table.
    EXPECT_EQ(MEMORY_ReadDword(0xC2E8F), s.paramTable);
    // This is the fifth pointer, at 4 x 4 = 10h. The table it leads to begins with its own length,
    // 1Ah, which is also the distance from 2E75h to 2E8Fh.
    EXPECT_EQ(MEMORY_ReadDword(0xC2E8F + 0x10), s.secondarySaveTable);
    EXPECT_EQ(MEMORY_ReadWord(0xC2E75), 0x001A);
    EXPECT_EQ(MEMORY_ReadDword(0xC2E75 + 2), s.dccTable);
    EXPECT_EQ(GuestBytes(0xC2E51, 4), (std::vector<uint8_t>{0x10, 0x01, 0x08, 0x00}));
    EXPECT_EQ(MEMORY_ReadWord(0xC2E51 + 4 + 0x0B * 2), 0x0800);
    // Record 18h of the parameter table is the standard 80x25 text record.
    const std::vector<uint8_t> record = GuestBytes(Phys(s.paramTable) + 0x18 * 64, 64);
    const ModeRecord r = ParseRecord(VGA_RECORD_MODE3);
    EXPECT_EQ(std::memcmp(&record[10], r.crtc, 25), 0);
    EXPECT_EQ(record[0], 0x50);
    EXPECT_EQ(GuestBytes(Phys(s.paramTable), 64), std::vector<uint8_t>(64, 0)) << "unlisted records are zero";
    // The guest cannot write the ROM.
    MEMORY_WriteByte(0xC0000, 0x00);
    EXPECT_EQ(MEMORY_ReadByte(0xC0000), 0x55);
}

TEST(Int10Rom, OtherMachinesLayTheirTablesOut) {
    {
        VM m("cga");
        EXPECT_EQ(INT10_State.font8Low, 0xC0000003u);
        EXPECT_EQ(MEMORY_ReadWord(0xC0000), MEMORY_ReadWord(0xC0003 - 3)) << "no signature";
        EXPECT_NE(MEMORY_ReadByte(0xC0000), 0x55);
        EXPECT_EQ(GuestBytes(0xFF0A4 + 0x30, 4), (std::vector<uint8_t>{0x61, 0x50, 0x52, 0x0F}));
    }
    {
        VM m("pcjr");
        EXPECT_EQ(GuestBytes(0xFF0A4 + 0x10, 4), (std::vector<uint8_t>{0x71, 0x50, 0x5A, 0x0C}));
        EXPECT_EQ(MEMORY_ReadDword(0x44 * 4), 0xC0000003u);
    }
    {
        VM m("tandy");
        EXPECT_EQ(GuestBytes(0xFC000, 5), (std::vector<uint8_t>{'!', 'B', 'I', 'O', 'S'}));
        EXPECT_EQ(GuestBytes(0xFC000 + 125, 5), (std::vector<uint8_t>{'T', 'a', 'n', 'd', 'y'}));
    }
    {
        VM m("ega");
        // The parameter table has 1472 / 64 = 23 records here, so record 11h below is in range.
        // The secondary table pointer at +10h is zero on this machine.
        EXPECT_EQ(INT10_State.savePointerTable, 0xC0000100u + 2048 + 3584 + 4096 + 16 + 1 + 1472);
        EXPECT_EQ(MEMORY_ReadDword(Phys(INT10_State.savePointerTable) + 0x10), 0u);
        EXPECT_EQ(MEMORY_ReadByte(Phys(INT10_State.paramTable) + 0x11 * 64 + 10), 0x73) << "EGA record 11h";
    }
}

TEST(Int10Rom, ChecksumIsMendedAfterTheFontsChange) {
    VM m("vgaonly");
    // The byte is changed through the memory base because guest writes to the ROM are ignored.
    // Inverting a byte b shifts the sum by 255 - 2b, an odd number, so the old checksum is certain
    // to be wrong.
    GuestMemoryBase[Phys(INT10_State.font16) + 65 * 16] ^= 0xFF;
    INT10_FixRomChecksum();
    uint8_t sum = 0;
    for (uint32_t a = 0xC0000; a < 0xC8000; ++a) sum = static_cast<uint8_t>(sum + MEMORY_ReadByte(a));
    EXPECT_EQ(sum, 0);
    INT10_RestoreRomFonts();
    EXPECT_EQ(std::memcmp(GuestMemoryBase + Phys(INT10_State.font16), INT10_Font8x16, sizeof(INT10_Font8x16)), 0);
}

TEST(Int10CharGen, LoadingRomFontsSetsTheCharacterHeight) {
    struct Case { uint16_t ax; const uint8_t* font; uint8_t height, rows, maxScanLow; bool reload; };
    // At 400 scan lines, height 14 gives 28 rows, stored as 27 because 0040:0084 holds the rows
    // less one; the CRTC field likewise holds the height less one.
    const Case cases[] = {
        {0x1112, INT10_Font8x8, 8, 49, 0x07, true},
        {0x1111, INT10_Font8x14, 14, 27, 0x0D, true},
        {0x1114, INT10_Font8x16, 16, 24, 0x0F, true},
        {0x1102, INT10_Font8x8, 16, 24, 0x0F, false},   // no reload: the CRTC and BIOS data stay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "AX=" << std::hex << c.ax);
        VM m("vgaonly");
        CallInt10(c.ax);
        EXPECT_EQ(CrtcReadAt(0x3D4, 0x09) & 0x1F, c.maxScanLow);
        // The three upper bits serve other CRTC functions, so the height must be merged into the
        // register; writing 0Dh whole would lose bit 6.
        EXPECT_EQ(CrtcReadAt(0x3D4, 0x09) & 0xE0, 0x40);
        EXPECT_EQ(MEMORY_ReadByte(0x484), c.rows);
        EXPECT_EQ(MEMORY_ReadByte(0x485), c.height);
        // The glyph height comes from the font and not from c.height: AX=1102h loads 8-line glyphs
        // while the screen stays at 16 lines.
        const uint8_t h = c.font == INT10_Font8x8 ? 8 : c.font == INT10_Font8x14 ? 14 : 16;
        for (uint32_t ch : {0x01u, 0x41u, 0xDBu})
            for (uint32_t j = 0; j < h; ++j) EXPECT_EQ(FontByte(ch * 32 + j), c.font[ch * h + j]) << ch << "/" << j;
        // Loading glyphs needs access to plane 2, so the map mask and the graphics mapping must be
        // back at their text values afterwards, or text writes would go astray.
        EXPECT_EQ(SeqRead(2), 0x03);
        EXPECT_EQ(GcRead(6), 0x0E);
    }
}

TEST(Int10CharGen, UserFontGoesToItsBlockAndCharacters) {
    VM m("vgaonly");
    // Two glyphs of 10 bytes lie back to back, A0h to A9h and AAh to B3h, whereas their slots in
    // the plane are 32 bytes apart.
    for (uint32_t i = 0; i < 2 * 10; ++i) MEMORY_WriteByte(0x30000 + i, static_cast<uint8_t>(0xA0 + i));
    Int10Regs r;
    r.ax = 0x1100;
    r.bx = 0x0A01;   // 10 lines, block 1 (4000h)
    r.cx = 2;
    r.dx = 0x41;
    r.es = 0x3000;
    CallInt10(r);
    for (uint32_t j = 0; j < 10; ++j) {
        EXPECT_EQ(FontByte(0x4000 + 0x41 * 32 + j), 0xA0 + j);
        EXPECT_EQ(FontByte(0x4000 + 0x42 * 32 + j), 0xAA + j);
    }
    EXPECT_EQ(MEMORY_ReadByte(0x485), 16) << "AL=00h does not reload";
}

// Every destination stays in the 64 KB of plane 2: the last of 65535 characters lands at its
// wrapped place, and nothing past the plane's window is written.
TEST(Int10CharGen, DestinationsWrapInsideThePlane) {
    VM m("vgaonly");
    // Without the wrap, 65535 slots of 32 bytes would run almost 2 MB up from A0000h, across the
    // addresses guarded here.
    const uint32_t guards[] = {0x100000, 0x100000 + 0x7FFF0, 0x1F0000};
    for (uint32_t g : guards) MEMORY_WriteByte(g, 0x5A);
    const uint32_t lastSource = 0x30000 + 0xFFFEu * 16;   // character 65534, the last in slot 7FEh
    MEMORY_WriteByte(lastSource, 0x77);
    Int10Regs r;
    r.ax = 0x1100;
    r.bx = 0x1000;   // 16 lines, block 0
    r.cx = 0xFFFF;
    r.dx = 0;
    r.es = 0x3000;
    CallInt10(r);
    for (uint32_t g : guards) EXPECT_EQ(MEMORY_ReadByte(g), 0x5A) << std::hex << g;
    // FFFEh AND 7FFh = 7FEh, and 7FEh x 32 = FFC0h. The 2048 slots are filled over and over, so
    // what remains comes from the last pass.
    EXPECT_EQ(FontByte(0xFFC0), 0x77);
}

TEST(Int10CharGen, ZeroHeightReloadDoesNotFault) {
    VM m("vgaonly");
    Int10Regs r;
    r.ax = 0x1110;
    // BH=0 is a height of zero, which cannot divide the scan lines into rows. The zero is still
    // stored at 0040:0085, while 0040:0084 keeps its 24.
    r.bx = 0x0000;
    r.cx = 1;
    CallInt10(r);
    EXPECT_EQ(MEMORY_ReadByte(0x484), 24) << "rows left alone";
    EXPECT_EQ(MEMORY_ReadByte(0x485), 0);
}

TEST(Int10CharGen, PointerAndRowServices) {
    VM m("vgaonly");
    // BL picks a row count: 2 means 25 rows, stored as 18h, and 1 means 14, stored as 0Dh. BL=0
    // below takes the count from DL, so 30 is stored as 29.
    CallInt10(0x1123, 0x0002);
    EXPECT_EQ(MEMORY_ReadByte(0x484), 0x18);
    EXPECT_EQ(MEMORY_ReadWord(0x485), 8);
    EXPECT_EQ(MEMORY_ReadDword(0x43 * 4), INT10_State.font8Low);
    CallInt10(0x1122, 0x0001);
    EXPECT_EQ(MEMORY_ReadByte(0x484), 0x0D);
    Int10Regs r;
    r.ax = 0x1121;
    r.bx = 0x0000;
    r.cx = 12;
    r.dx = 30;
    r.es = 0x2345;
    r.bp = 0x0010;
    CallInt10(r);
    EXPECT_EQ(MEMORY_ReadDword(0x43 * 4), 0x23450010u);
    EXPECT_EQ(MEMORY_ReadByte(0x484), 29);
    EXPECT_EQ(MEMORY_ReadWord(0x485), 12);
    r = Int10Regs{};
    r.ax = 0x1120;
    r.es = 0x1111;
    r.bp = 0x2222;
    CallInt10(r);
    EXPECT_EQ(MEMORY_ReadDword(0x1F * 4), 0x11112222u);
}

TEST(Int10CharGen, FontInformation) {
    // The flag pointer tells whether ES:BP changes, and sizes whether CX and DL do. BH chooses the
    // pointer alone; CX is the height of the font in use, so BH=02h returns the 14-line font
    // together with 16.
    struct Case { const char* machine; uint8_t bh; bool pointer; uint32_t expect; bool sizes; uint16_t cx; uint8_t dl; };
    const Case cases[] = {
        {"vgaonly", 0x06, true, 0xC0001700, true, 16, 24}, {"vgaonly", 0x02, true, 0xC0000900, true, 16, 24},
        {"vgaonly", 0x07, true, 0xC0002710, true, 16, 24}, {"ega", 0x06, false, 0, true, 14, 24},
        {"svga_s3", 0x08, false, 0, false, 0, 0},          {"svga_et4000", 0x08, false, 0, true, 16, 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.machine << " BH=" << int(c.bh));
        VM m(c.machine);
        Int10Regs r;
        r.ax = 0x1130;
        r.bx = static_cast<uint16_t>(c.bh << 8);
        // Recognisable values going in show which registers the call leaves alone. DH must survive
        // even when DL returns the rows, hence 7700h in the check.
        r.cx = 0x7777;
        r.dx = 0x7777;
        r.es = 0x1234;
        r.bp = 0x5678;
        const Int10Regs out = CallInt10(r);
        EXPECT_EQ(static_cast<uint32_t>(out.es) << 16 | out.bp, c.pointer ? c.expect : 0x12345678u);
        EXPECT_EQ(out.cx, c.sizes ? c.cx : 0x7777);
        EXPECT_EQ(out.dx, c.sizes ? (0x7700 | c.dl) : 0x7777);
    }
}

TEST(Int10CharGen, EgaOnlyServicesAreAbsentElsewhere) {
    {
        VM m("ega");
        const uint8_t before = MEMORY_ReadByte(0x485);
        // Both are VGA services for the 8x16 font, so on the EGA the character height must stay as
        // the mode set left it.
        CallInt10(0x1114);
        CallInt10(0x1124);
        EXPECT_EQ(MEMORY_ReadByte(0x485), before);
    }
    VM c("cga");
    // AX coming back unchanged and CX still zero show that the call went unanswered.
    const Int10Regs out = CallInt10(0x1130, 0x0200);
    EXPECT_EQ(out.ax, 0x1130);
    EXPECT_EQ(out.cx, 0);
}

}  // namespace
