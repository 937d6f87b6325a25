// Character services: cursor shape, position and pages, scrolling (with counts beyond the
// window), teletype and string output in text modes, and glyph cells in graphics modes checked
// against the ROM fonts pixel by pixel.
#include <gtest/gtest.h>

#include <string>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "video/bios/fonts.h"
#include "video/bios/int10.h"
#include "video/bios/int10_support.h"

namespace {

using VM = VideoMachine;

uint16_t Cell(uint8_t column, uint8_t row) { return MEMORY_ReadWord(0xB8000 + (row * 80 + column) * 2); }
uint8_t CursorColumn() { return MEMORY_ReadByte(0x450); }
uint8_t CursorRow() { return MEMORY_ReadByte(0x451); }
// BH is 0, so this moves the cursor of page 0 only.
void Cursor(uint8_t row, uint8_t column) { CallInt10(0x0200, 0, 0, static_cast<uint16_t>(row << 8 | column)); }
void Tty(const std::string& text, uint8_t colour = 0x07) {
    // The cast to uint8_t keeps a negative char from spreading its sign into AH.
    for (char ch : text) CallInt10(static_cast<uint16_t>(0x0E00 | static_cast<uint8_t>(ch)), colour);
}
// Every cell of the 80x25 screen holds the row number as character and 07h.
void FillRows() {
    for (uint8_t r = 0; r < 25; ++r)
        for (uint8_t c = 0; c < 80; ++c) MEMORY_WriteWord(0xB8000 + (r * 80 + c) * 2, 0x0700 | ('A' + r));
}

TEST(Int10Cursor, ShapesAreScaledToTheCellHeight) {
    struct Case { uint16_t cx; uint8_t start, end; bool noConversion; };
    // CH is the start line and CL the end line. 0607h, the last two lines of an 8-line cell,
    // becomes 0Dh and 0Eh in the 16-line cell, while small shapes such as 0103h stay as given.
    // With conversion switched off 0607h also reaches the CRTC unchanged.
    const Case cases[] = {
        {0x0607, 0x0D, 0x0E, false}, {0x2000, 0x1E, 0x00, false}, {0x0007, 0x00, 0x0F, false},
        {0x0302, 0x02, 0x0F, false}, {0x0103, 0x01, 0x03, false}, {0x0607, 0x06, 0x07, true},
        {0x4F0E, 0x4F, 0x0E, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "CX=" << std::hex << c.cx << (c.noConversion ? " raw" : ""));
        VM m("vgaonly");
        // Turns off cursor scaling, so it must come before the shape is set.
        if (c.noConversion) CallInt10(0x1201, 0x0034);
        CallInt10(0x0100, 0, c.cx);
        EXPECT_EQ(CrtcReadAt(0x3D4, 0x0A), c.start);
        EXPECT_EQ(CrtcReadAt(0x3D4, 0x0B), c.end);
        // The BIOS data area and AH=03h keep the shape as the caller gave it, not the scaled lines
        // in the CRTC.
        EXPECT_EQ(MEMORY_ReadWord(0x460), c.cx);
        EXPECT_EQ(CallInt10(0x0300).cx, c.cx);
    }
}

TEST(Int10Cursor, PositionAndPages) {
    VM m("vgaonly");
    CallInt10(0x0200, 0x0200, 0, 0x0A14);   // page 2, not shown: no CRTC change
    // Each page has its own position word from 0450h on, so page 2 is at 0450h + 2 * 2, with the
    // row in the high byte.
    EXPECT_EQ(MEMORY_ReadWord(0x454), 0x0A14);
    EXPECT_EQ(CrtcReadAt(0x3D4, 0x0F), 0);
    const Int10Regs r = CallInt10(0x0300, 0x0200);
    EXPECT_EQ(r.dx, 0x0A14);
    CallInt10(0x0502);
    EXPECT_EQ(MEMORY_ReadByte(0x462), 2);
    EXPECT_EQ(MEMORY_ReadWord(0x44E), 0x2000);
    // The BIOS data area counts the page start in bytes (2000h), the CRTC counts it in words
    // (1000h).
    EXPECT_EQ(CrtcReadAt(0x3D4, 0x0C) << 8 | CrtcReadAt(0x3D4, 0x0D), 0x1000) << "text start in words";
    const uint16_t cursor = CrtcReadAt(0x3D4, 0x0E) << 8 | CrtcReadAt(0x3D4, 0x0F);
    // The CRTC cursor counts cells from the start of video memory, so the page start is added to
    // row 10 * 80 and column 20.
    EXPECT_EQ(cursor, 10 * 80 + 0x1000 + 20);
    // BH is 0 here, yet the character lands on page 2: teletype output follows the active page.
    Tty("X");
    EXPECT_EQ(MEMORY_ReadWord(0xB8000 + 0x2000 + (10 * 80 + 20) * 2) & 0xFF, 'X');
    CallInt10(0x000D);   // planar, byte-addressed start
    CallInt10(0x0502);
    // Pages of 2000h bytes put page 2 at 4000h, with no halving as in text modes.
    EXPECT_EQ(CrtcReadAt(0x3D4, 0x0C) << 8 | CrtcReadAt(0x3D4, 0x0D), 0x4000);
}

TEST(Int10Cursor, S3PagesWrapAtEight) {
    VM m("svga_s3");
    // Nine wraps to 9 - 8 = 1.
    CallInt10(0x0509);
    EXPECT_EQ(MEMORY_ReadByte(0x462), 1);
}

// The registers are passed as they stand: AH is the direction, AL the count, BH the fill
// attribute, CX the top left and DX the bottom right corner, with the row in the high byte. The
// remaining members describe the expected result.
struct ScrollCase {
    const char* name;
    uint16_t ax, bx, cx, dx;
    int shift;          // rows move by this much inside the window (positive: down); 99 cleared
    uint8_t top, left, bottom, right;   // the window as it acts
};
// A count of 0, or one that reaches the window height, clears the window. Rows 10 to 14 show the
// limit: a count of 5 clears all five rows and 4 still keeps one. In the clamped case, bottom row
// 1Eh (30) acts as 24.
constexpr ScrollCase kScroll[] = {
    {"up 3", 0x0603, 0x1700, 0x0000, 0x184F, -3, 0, 0, 24, 79},
    {"down 2 in a window", 0x0702, 0x1E00, 0x0305, 0x0A20, 2, 3, 5, 10, 32},
    {"clear with 0", 0x0600, 0x1F00, 0x0000, 0x184F, 99, 0, 0, 24, 79},
    {"bottom clamped", 0x0601, 0x0700, 0x1400, 0x1E4F, -1, 20, 0, 24, 79},
    {"up 81h clears", 0x0681, 0x1F00, 0x0000, 0x184F, 99, 0, 0, 24, 79},
    {"up FFh clears", 0x06FF, 0x1F00, 0x0000, 0x184F, 99, 0, 0, 24, 79},
    {"down 80h clears", 0x0780, 0x1F00, 0x0000, 0x184F, 99, 0, 0, 24, 79},
    {"down 7Fh clears", 0x077F, 0x1F00, 0x0000, 0x184F, 99, 0, 0, 24, 79},
    {"up by the height clears", 0x0605, 0x2F00, 0x0A00, 0x0E4F, 99, 10, 0, 14, 79},
    {"up by height - 1", 0x0604, 0x2F00, 0x0A00, 0x0E4F, -4, 10, 0, 14, 79},
};

TEST(Int10Scroll, TextWindowsMoveAndFillOnlyInsideThemselves) {
    for (const ScrollCase& c : kScroll) {
        SCOPED_TRACE(c.name);
        VM m("vgaonly");
        FillRows();
        CallInt10(c.ax, c.bx, c.cx, c.dx);
        // Emptied cells hold a space with the attribute from BH.
        const uint16_t fill = static_cast<uint16_t>((c.bx & 0xFF00) | 0x20);
        const int height = c.bottom - c.top + 1;
        for (int r = 0; r < 25; ++r) {
            for (int col = 0; col < 80; ++col) {
                uint16_t want = static_cast<uint16_t>(0x0700 | ('A' + r));
                if (r >= c.top && r <= c.bottom && col >= c.left && col <= c.right) {
                    // Finds the row whose text should now be here. With "up 3" the shift is -3, so
                    // row 0 shows old row 3, and row 22 would need row 25, outside the window, so
                    // it is filled.
                    const int from = r - (c.shift == 99 ? 0 : c.shift);
                    if (c.shift == 99 || from < c.top || from > c.bottom || height <= std::abs(c.shift)) want = fill;
                    else want = static_cast<uint16_t>(0x0700 | ('A' + from));
                }
                if (Cell(static_cast<uint8_t>(col), static_cast<uint8_t>(r)) != want) {
                    ADD_FAILURE() << "cell " << col << "," << r << " is " << std::hex << Cell(col, r) << " not " << want;
                    // Leaves the whole test at the first wrong cell, since one bad scroll could
                    // otherwise report up to 2000.
                    return;
                }
            }
        }
    }
}

TEST(Int10Scroll, WindowLeftOfItselfDoesNothing) {
    VM m("vgaonly");
    FillRows();
    // Left column 10h is right of column 5. The next call has top row 10 below bottom row 5.
    CallInt10(0x0600, 0x1F00, 0x0010, 0x1805);
    CallInt10(0x0600, 0x1F00, 0x0A00, 0x054F);
    for (uint8_t r = 0; r < 25; ++r) EXPECT_EQ(Cell(40, r), 0x0700 | ('A' + r));
}

// A huge count in mode 13h once moved and filled rows far past the window (hundreds of KB
// beyond A0000h); bounded, it clears the screen and touches nothing else.
TEST(Int10Scroll, HugeCountsInGraphicsStayInTheWindow) {
    // C8h is 200 and 90h is 144, far more than the 25 character rows of the screen, in both
    // directions.
    for (uint16_t ax : {0x06C8, 0x07C8, 0x0790}) {
        SCOPED_TRACE(testing::Message() << std::hex << ax);
        VM m("vgaonly");
        CallInt10(0x0013);
        for (uint32_t a = 0; a < 64000; a += 7) MEMORY_WriteByte(0xA0000 + a, 0x33);
        // Guard bytes just past the 64000-byte picture, at the end of its 64 KB, in text memory
        // and above 1 MB.
        const uint32_t guards[] = {0xA0000 + 64000, 0xA0000 + 0xFFFF, 0xB8000, 0x110000, 0x140000};
        for (uint32_t g : guards) MEMORY_WriteByte(g, 0x5A);
        CallInt10(ax, 0x0900, 0x0000, 0x1827);
        for (uint32_t g : guards) EXPECT_EQ(MEMORY_ReadByte(g), 0x5A) << std::hex << g;
        // BH is a fill colour in graphics, so each sampled pixel must be 09h. The step of 7
        // matches the bytes prepared above.
        for (uint32_t a = 0; a < 64000; a += 7) ASSERT_EQ(MEMORY_ReadByte(0xA0000 + a), 0x09) << a;
    }
}

// In graphics modes the scroll acts on the active page whatever page it is given.
TEST(Int10Scroll, GraphicsScrollsTheActivePage) {
    VM m("vgaonly");
    CallInt10(0x000D);   // eight pages of 2000h bytes
    CallInt10(0x0C05, 0x0000, 8, 8);
    CallInt10(0x0C05, 0x0300, 8, 8);
    // Asks for page 3 while page 0 is shown. Pixel 8,8 lies in character row 1, column 1, inside
    // the window, and was set to 5 on both pages beforehand.
    INT10_ScrollRegion(0, 0, 24, 39, 0, 0x00, 3);
    EXPECT_EQ(CallInt10(0x0D00, 0x0000, 8, 8).ax & 0xFF, 0x00) << "the active page 0 cleared";
    EXPECT_EQ(CallInt10(0x0D00, 0x0300, 8, 8).ax & 0xFF, 0x05) << "page 3 untouched";
}

TEST(Int10Teletype, ControlCodesWrapAndScroll) {
    VM m("vgaonly");
    Tty("AB");
    EXPECT_EQ(Cell(0, 0), 0x0741);
    EXPECT_EQ(CursorColumn(), 2);
    Tty("\b\b\b");
    EXPECT_EQ(CursorColumn(), 0) << "backspace stops at column 0";
    Cursor(0, 8);
    Tty("\t");
    EXPECT_EQ(CursorColumn(), 16);
    for (uint8_t c = 8; c < 16; ++c) EXPECT_EQ(Cell(c, 0) & 0xFF, ' ');
    Tty("\a");
    EXPECT_EQ(CursorColumn(), 16);
    Cursor(3, 79);
    Tty("Z");
    EXPECT_EQ(Cell(79, 3), 0x075A);
    // Writing in column 79 moves the cursor to the next row at once, not with the next character.
    EXPECT_EQ(CursorRow(), 4);
    EXPECT_EQ(CursorColumn(), 0);
    FillRows();
    Cursor(24, 10);
    // The carriage return only resets the column; the line feed on row 24 scrolls and leaves the
    // cursor there.
    Tty("\r\n");
    EXPECT_EQ(CursorRow(), 24);
    EXPECT_EQ(CursorColumn(), 0);
    // Row 0 now holds the 'B' of old row 1, and row 23 the 'Y' of old row 24.
    EXPECT_EQ(Cell(5, 0), 0x0742) << "page scrolled up one line";
    EXPECT_EQ(Cell(5, 23), 0x0700 | 'Y');
    for (uint8_t c = 0; c < 80; ++c) EXPECT_EQ(Cell(c, 24), 0x0720);
    Cursor(24, 79);
    Tty("Q");
    // Q goes into the last cell first; the wrap past row 24 then scrolls it to row 23.
    EXPECT_EQ(Cell(79, 23), 0x0751) << "written, then scrolled";
    EXPECT_EQ(CursorRow(), 24);
    const uint16_t cursor = CrtcReadAt(0x3D4, 0x0E) << 8 | CrtcReadAt(0x3D4, 0x0F);
    EXPECT_EQ(cursor, 24 * 80);
}

TEST(Int10WriteString, CursorAndAttributesByFlags) {
    VM m("vgaonly");
    const char plain[] = "Hi!";
    const uint8_t withAttr[] = {'O', 0x1E, 'K', 0x4F};
    for (size_t i = 0; i < 3; ++i) MEMORY_WriteByte(0x20000 + i, plain[i]);
    for (size_t i = 0; i < 4; ++i) MEMORY_WriteByte(0x20100 + i, withAttr[i]);
    Cursor(1, 1);
    Int10Regs r;
    r.es = 0x2000;
    // Bit 0 of AL leaves the cursor after the text and the attribute comes from BL. Three
    // characters from column 4 end with the cursor in column 7.
    r.ax = 0x1301;
    r.bx = 0x002F;
    r.cx = 3;
    r.dx = 0x0504;
    CallInt10(r);
    EXPECT_EQ(Cell(4, 5), 0x2F48);
    EXPECT_EQ(Cell(6, 5), 0x2F21);
    EXPECT_EQ(CursorRow(), 5);
    EXPECT_EQ(CursorColumn(), 7);
    // Bit 1 says that the string holds character and attribute pairs; CX still counts characters,
    // so 2 covers all four bytes.
    r.ax = 0x1302;
    r.bp = 0x0100;
    r.cx = 2;
    r.dx = 0x0A00;
    CallInt10(r);
    EXPECT_EQ(Cell(0, 10), 0x1E4F);
    EXPECT_EQ(Cell(1, 10), 0x4F4B);
    EXPECT_EQ(CursorRow(), 5) << "AL bit 0 clear puts the cursor back";
    EXPECT_EQ(CursorColumn(), 7);
    r.ax = 0x1300;
    r.bp = 0;
    r.cx = 1;
    r.dx = 0xFF00;   // row FFh: at the cursor
    CallInt10(r);
    // The cursor is still at row 5, column 7, and BL still holds 2Fh from the first call.
    EXPECT_EQ(Cell(7, 5), 0x2F48);
}

TEST(Int10Cells, RepeatedWritesDoNotMoveTheCursor) {
    VM m("vgaonly");
    Cursor(2, 78);
    // Three copies from column 78 fill the last two cells of row 2 and run on into the first of
    // row 3.
    CallInt10(0x0958, 0x001C, 3);
    EXPECT_EQ(Cell(78, 2), 0x1C58);
    EXPECT_EQ(Cell(0, 3), 0x1C58);
    EXPECT_EQ(Cell(1, 3), 0x0720);
    CallInt10(0x0A59, 0x0000, 1);
    EXPECT_EQ(Cell(78, 2), 0x1C59) << "AH=0Ah keeps the attribute";
    EXPECT_EQ(CursorColumn(), 78);
    // AH=08h returns the attribute in AH and the character in AL.
    EXPECT_EQ(CallInt10(0x0800).ax, 0x1C59);
}

// The pixel of a glyph bit as AH=0Dh reads it.
uint8_t PixelAt(uint16_t x, uint16_t y) { return static_cast<uint8_t>(CallInt10(0x0D00, 0, x, y).ax); }

struct GraphicsCellCase {
    uint16_t mode;
    uint8_t colour, expectOn;
    const uint8_t* font;
    uint8_t height;
};
// The glyph height follows the mode's lines: 8 for the 200-line modes, 14 for 350 and 16 for 480.
// The colours fit the depth of each mode, so a set bit reads back as the colour drawn.
const GraphicsCellCase kGraphicsCells[] = {
    {0x04, 0x02, 0x02, INT10_Font8x8, 8},   {0x06, 0x01, 0x01, INT10_Font8x8, 8},
    {0x0D, 0x0C, 0x0C, INT10_Font8x8, 8},   {0x12, 0x0E, 0x0E, INT10_Font8x16, 16},
    {0x13, 0x2C, 0x2C, INT10_Font8x8, 8},   {0x10, 0x05, 0x05, INT10_Font8x14, 14},
};

// Cells drawn in graphics modes match the ROM glyphs, read back as the character, and an
// exclusive-or draw of the same cell erases it.
TEST(Int10Cells, GraphicsCellsRoundTrip) {
    for (const GraphicsCellCase& c : kGraphicsCells) {
        SCOPED_TRACE(testing::Message() << "mode " << std::hex << c.mode);
        VM m("vgaonly");
        CallInt10(c.mode);
        Cursor(2, 3);
        CallInt10(0x0941, c.colour, 1);
        for (uint32_t j = 0; j < c.height; ++j) {
            for (uint32_t k = 0; k < 8; ++k) {
                // A glyph takes height bytes, one per line, with bit 7 at the left. In the 8x16
                // font 'A' starts at 65 * 16 = 1040.
                const bool on = (c.font['A' * c.height + j] >> (7 - k)) & 1;
                ASSERT_EQ(PixelAt(static_cast<uint16_t>(3 * 8 + k), static_cast<uint16_t>(2 * c.height + j)), on ? c.expectOn : 0)
                    << "row " << j << " bit " << k;
            }
        }
        // Graphics memory stores no character codes, so the BIOS has to recognise the glyph from
        // its pixels; AH is 0 because there is no attribute.
        EXPECT_EQ(CallInt10(0x0800).ax, 0x0041);
        Cursor(2, 4);
        // Also covers a code above 7Fh.
        CallInt10(0x0900 | 0xDB, c.colour, 1);
        EXPECT_EQ(CallInt10(0x0800).ax, 0x00DB);
        // With 256 colours bit 7 belongs to the colour, so mode 13h has no exclusive-or draw.
        if (c.mode != 0x13) {
            Cursor(2, 3);
            CallInt10(0x0941, 0x80 | c.colour, 1);
            for (uint32_t j = 0; j < c.height; ++j)
                for (uint16_t k = 0; k < 8; ++k) ASSERT_EQ(PixelAt(3 * 8 + k, static_cast<uint16_t>(2 * c.height + j)), 0);
            // The blank cell reads back as code 0, not as a space.
            EXPECT_EQ(CallInt10(0x0800).ax, 0x0000);
        }
    }
}

// Teletype in graphics: text is drawn with the colour in BL, and the last row scrolls the
// picture up one character row.
TEST(Int10Teletype, GraphicsScreensScrollByCharacterRows) {
    for (uint16_t mode : {0x04, 0x12, 0x13}) {
        SCOPED_TRACE(testing::Message() << "mode " << std::hex << mode);
        VM m("vgaonly");
        CallInt10(mode);
        const uint8_t height = MEMORY_ReadByte(0x485);
        // 0484h holds the number of rows minus one.
        const uint8_t rows = static_cast<uint8_t>(MEMORY_ReadByte(0x484) + 1);
        Cursor(static_cast<uint8_t>(rows - 1), 0);
        Tty("M", 0x03);
        // The cursor moved on to column 1, whose cell is still blank, so code 0 is read; the next
        // lines go back to find the M.
        EXPECT_EQ(CallInt10(0x0800).ax, 0) << "cursor past the glyph";
        Cursor(static_cast<uint8_t>(rows - 1), 0);
        EXPECT_EQ(CallInt10(0x0800).ax, 'M');
        Cursor(static_cast<uint8_t>(rows - 1), 1);
        Tty("\n", 0x03);
        Cursor(static_cast<uint8_t>(rows - 2), 0);
        EXPECT_EQ(CallInt10(0x0800).ax, 'M') << "moved up one row";
        // Of the three modes only 12h has 16-line cells; the other two use the 8x8 font.
        const uint8_t* glyph = (height == 16 ? INT10_Font8x16 : INT10_Font8x8) + 'M' * height;
        for (uint32_t j = 0; j < height; ++j)
            for (uint16_t k = 0; k < 8; ++k) {
                const uint16_t y = static_cast<uint16_t>((rows - 2) * height + j);
                ASSERT_EQ(PixelAt(k, y), ((glyph[j] >> (7 - k)) & 1) ? 0x03 : 0) << j << "," << k;
                ASSERT_EQ(PixelAt(k, static_cast<uint16_t>((rows - 1) * height + j)), 0);
            }
    }
}

}  // namespace
