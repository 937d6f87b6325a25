// Character services: cursor shape and position, pages, scrolling, cell read and write,
// repeated and teletype output, strings. Text kinds work on the character cells; graphics kinds
// draw glyphs through the pixel services and read them back the same way.
#include <initializer_list>

#include "video/bios/int10_local.h"

using namespace int10;

namespace {

// Maps character positions onto text cells or pixels and keeps the cursor in the BIOS data area in
// step with the CRTC. Teletype and string output run through INT10_TtyEmitOnPage, which draws a
// cell, moves the cursor, and scrolls through INT10_ScrollRegion when it passes the last row.
// Scrolling works in whole character rows, copied or filled by a helper that knows the memory
// layout of each mode kind. The cursor position stored per page is the shared state: output reads
// its place from there.
uint32_t PageBase(uint8_t page) {
    return static_cast<uint32_t>(Mode().memStart) + page * static_cast<uint32_t>(BDA_Word(bda::PAGE_LENGTH));
}

// The offset wraps at 64 KB before the start of video memory is added, so a large page number
// stays inside that range. With 80 columns and a page length of 1000h, page 1, row 2, column 5
// gives 1000h + 10 + 320 = 114Ah.
uint32_t TextCellAddress(uint8_t column, uint8_t row, uint8_t page) {
    const uint32_t offset = page * BDA_Word(bda::PAGE_LENGTH) + column * 2u + row * Columns() * 2u;
    return static_cast<uint32_t>(Mode().memStart) + (offset & 0xFFFF);
}

// Glyph table of a character in graphics kinds: the CGA-style kinds take the upper half from
// INT 1Fh, everything else comes from INT 43h.
uint32_t GlyphAddress(uint8_t character, uint8_t height) {
    const VideoModeKind k = Mode().kind;
    uint32_t table = Vector(0x43);
    uint32_t code = character;
    if ((k == VMK_CGA_2COLOR || k == VMK_CGA_4COLOR || k == VMK_TANDY_16COLOR) && character >= 0x80) {
        table = Vector(0x1F);
        code -= 0x80;
    }
    // The sum is cut to 16 bits so that a table near the end of its segment wraps within it, as an
    // x86 offset does. For 8-line glyphs 41h lies 208h past the table start; through INT 1Fh, 81h
    // lies 8 past it.
    const uint16_t offset = static_cast<uint16_t>((table & 0xFFFF) + code * height);
    return (table >> 16) * 16 + offset;
}

// Copies upwards one byte at a time, so the ranges must not overlap with dst above src. Row moves
// meet this, since source and destination are different rows.
void CopyBytes(uint32_t dst, uint32_t src, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) MEMORY_WriteByte(dst + i, MEMORY_ReadByte(src + i));
}
void FillBytes(uint32_t dst, uint8_t value, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) MEMORY_WriteByte(dst + i, value);
}

// Decides whether the planar row helpers may be used. For 4-bit linear modes that needs an ET4000
// on VGA and a width of at most 800; where this is false, CopyRow and FillRow leave the default
// kinds unchanged.
bool PlanarRowsScroll() {
    const VideoModeEntry& m = Mode();
    if (m.kind == VMK_EGA_PLANAR) return true;
    return m.kind == VMK_LINEAR_4BPP && machine_kind == MK_VGA && svga_card == CARD_ET4000 && m.width <= 800;
}

// One character row of the window, moved (from != to) or filled.
void CopyRow(uint8_t c0, uint8_t end, uint8_t from, uint8_t to, uint32_t base) {
    const VideoModeEntry& m = Mode();
    const uint32_t C = static_cast<uint32_t>(m.columns);
    // end is exclusive, one past the last column.
    const uint32_t n = end - c0;
    const uint8_t cell = CellHeight();
    switch (m.kind) {
    case VMK_TEXT: CopyBytes(base + (to * C + c0) * 2, base + (from * C + c0) * 2, n * 2); break;
    case VMK_CGA_2COLOR:
    case VMK_CGA_4COLOR: {
        // Even and odd scan lines live in two banks 2000h apart, so each bank holds half of a
        // cell's lines. With 40 columns at 2 bytes per cell a line takes 80 bytes, and row 1 of
        // 8-line cells starts (1 * 40 * 4) * 2 = 320 bytes into each bank.
        const uint32_t scale = m.kind == VMK_CGA_4COLOR ? 2 : 1, h = cell / 2u;
        for (uint32_t i = 0; i < h; ++i) {
            for (uint32_t bank : {0u, 0x2000u}) {
                const uint32_t s = base + bank + (from * C * h + c0 + i * C) * scale;
                const uint32_t d = base + bank + (to * C * h + c0 + i * C) * scale;
                CopyBytes(d, s, n * scale);
            }
        }
        break;
    }
    case VMK_TANDY_16COLOR: {
        // Here scan lines are spread over four banks, a quarter of the cell in each, and a cell is
        // 8 pixels of 4 bits, or 4 bytes wide.
        const uint32_t h = cell / 4u;
        for (uint32_t i = 0; i < h; ++i)
            for (uint32_t bank : {0u, 0x2000u, 0x4000u, 0x6000u})
                CopyBytes(base + bank + (to * C * h + c0) * 4 + i * C * 4, base + bank + (from * C * h + c0) * 4 + i * C * 4,
                          n * 4);
        break;
    }
    case VMK_VGA_256:
        for (uint32_t i = 0; i < cell; ++i)
            CopyBytes(base + (to * C * cell + c0) * 8 + i * C * 8, base + (from * C * cell + c0) * 8 + i * C * 8, n * 8);
        break;
    default:
        if (PlanarRowsScroll()) INT10_EgaCopyRow(c0, end, from, to, base);
        break;
    }
}

void FillRow(uint8_t c0, uint8_t end, uint8_t row, uint32_t base, uint8_t attribute) {
    const VideoModeEntry& m = Mode();
    const uint32_t C = static_cast<uint32_t>(m.columns);
    const uint32_t n = end - c0;
    const uint8_t cell = CellHeight();
    switch (m.kind) {
    case VMK_TEXT:
        for (uint32_t i = 0; i < n; ++i) MEMORY_WriteWord(base + (row * C + c0 + i) * 2, attribute << 8 | 0x20);
        break;
    case VMK_CGA_2COLOR:
    case VMK_CGA_4COLOR: {
        const uint32_t scale = m.kind == VMK_CGA_4COLOR ? 2 : 1, h = cell / 2u;
        // Repeats a 2-bit colour over the four pixels of a byte: colour 2 becomes AAh.
        const uint8_t fill = static_cast<uint8_t>((attribute & 3) * 0x55);
        for (uint32_t i = 0; i < h; ++i)
            for (uint32_t bank : {0u, 0x2000u}) FillBytes(base + bank + (row * C * h + c0 + i * C) * scale, fill, n * scale);
        break;
    }
    case VMK_TANDY_16COLOR: {
        const uint32_t h = cell / 4u;
        // Puts the 4-bit colour in both nibbles, one per pixel: 0Ch becomes CCh.
        const uint8_t fill = static_cast<uint8_t>((attribute & 0x0F) * 0x11);
        for (uint32_t i = 0; i < h; ++i)
            for (uint32_t bank : {0u, 0x2000u, 0x4000u, 0x6000u})
                FillBytes(base + bank + (row * C * h + c0) * 4 + i * C * 4, fill, n * 4);
        break;
    }
    case VMK_VGA_256:
        for (uint32_t i = 0; i < cell; ++i) FillBytes(base + (row * C * cell + c0) * 8 + i * C * 8, attribute, n * 8);
        break;
    default:
        if (PlanarRowsScroll()) INT10_EgaFillRow(c0, end, row, base, attribute);
        break;
    }
}

}  // namespace

uint8_t INT10_CursorColumn(uint8_t page) { return BDA_Byte(bda::CURSOR_POS + page * 2u); }
uint8_t INT10_CursorRow(uint8_t page) { return BDA_Byte(bda::CURSOR_POS + page * 2u + 1); }

// The BIOS data area receives the shape as the caller gave it, before any scaling; only the CRTC
// sees the adjusted lines. CGA, Tandy and PCjr, or bit 3 of the video control byte, bypass the
// adjustment.
void INT10_SetCursorShape(uint8_t start, uint8_t end) {
    BDA_SetWord(bda::CURSOR_TYPE, start << 8 | end);
    const bool raw = machine_kind == MK_CGA || TandyOrPcjr() || (BDA_Byte(bda::VIDEO_CONTROL) & 0x08);
    if (!raw) {
        if ((start & 0x60) == 0x20) {
            // The start line is placed after the end line and beyond the cell's last line, so no
            // line of the cell shows a cursor.
            start = 0x1E;   // cursor off
            end = 0x00;
        } else if (!(BDA_Byte(bda::VIDEO_CONTROL) & 0x01) && !((start | end) & 0xE0)) {
            // Shapes given for 8-line cells, scaled to the cell height.
            const uint8_t c = static_cast<uint8_t>(CellHeight() - 1);
            // An end above the start is kept if it is 0; otherwise the cursor runs from that end
            // line to the bottom of the cell, so 7 and 2 in a 16-line cell become 2 to 15.
            if (end < start) {
                if (end != 0) {
                    start = end;
                    end = c;
                }
            } else if (end > 3) {
                // A tall shape is stretched to the bottom: 0-7 becomes 0-15 in a 16-line cell, and
                // 4-7 becomes the lower half, 8-15.
                if (start + 2 < end) {
                    if (start > 2) start = static_cast<uint8_t>((c + 1) / 2);
                    end = c;
                } else {
                    // A thin shape keeps its thickness and moves to the bottom. In a 16-line cell
                    // 6-7 becomes 14-15, then 13-14 because cells taller than 13 lines leave the
                    // last line free; in an 8-line cell it stays 6-7.
                    start = static_cast<uint8_t>(start - end + c);
                    end = c;
                    if (c > 12) {
                        --start;
                        --end;
                    }
                }
            }
        }
    }
    const uint16_t port = CrtcPort();
    OutIndexed(port, 0x0A, start);
    OutIndexed(port, 0x0B, end);
}

void INT10_PlaceCursor(uint8_t row, uint8_t column, uint8_t page) {
    BDA_SetByte(bda::CURSOR_POS + page * 2u, column);
    BDA_SetByte(bda::CURSOR_POS + page * 2u + 1, row);
    // Each page remembers its own position, but the hardware cursor moves only for the page on
    // display.
    if (page != BDA_Byte(bda::ACTIVE_PAGE)) return;
    // The CRTC counts cells, not bytes, so the page start is halved. With 80 columns and a page
    // start of 1000h, row 2, column 5 gives 160 + 800h + 5 = 8A5h.
    const uint16_t address = static_cast<uint16_t>(row * Columns() + BDA_Word(bda::PAGE_START) / 2 + column);
    const uint16_t port = CrtcPort();
    OutIndexed(port, 0x0E, static_cast<uint8_t>(address >> 8));
    OutIndexed(port, 0x0F, static_cast<uint8_t>(address));
}

void INT10_SetActivePage(uint8_t page) {
    if (EgaVga() && svga_card == CARD_S3) page &= 7;
    const uint16_t start = static_cast<uint16_t>(page * BDA_Word(bda::PAGE_LENGTH));
    BDA_SetWord(bda::PAGE_START, start);
    // EGA and VGA modes above 7 take the start address in bytes, the others in two-byte cells: a
    // text page at 1000h is programmed as 800h.
    const bool byteAddressed = EgaVga() && Mode().mode > 7;
    const uint16_t crtcStart = byteAddressed ? start : static_cast<uint16_t>(start / 2);
    const uint16_t port = CrtcPort();
    OutIndexed(port, 0x0C, static_cast<uint8_t>(crtcStart >> 8));
    OutIndexed(port, 0x0D, static_cast<uint8_t>(crtcStart));
    BDA_SetByte(bda::ACTIVE_PAGE, page);
    // Comes last because INT10_PlaceCursor reads both the page start and the active page set
    // above; earlier, it would skip the CRTC or use the old start.
    INT10_PlaceCursor(INT10_CursorRow(page), INT10_CursorColumn(page), page);
}

// The count is bounded by the window: moving rows by its height or more would reach rows
// outside it, so such a count clears the window as 0 does.
void INT10_ScrollRegion(uint8_t r0, uint8_t c0, uint8_t r1, uint8_t c1, int lines, uint8_t attribute, uint8_t page) {
    // Graphics kinds ignore the requested page: FFh is turned into the active page below.
    if (Mode().kind != VMK_TEXT) page = 0xFF;
    if (r1 < r0 || c1 < c0) return;
    const uint8_t rows = Rows();
    const uint16_t columns = Columns();
    if (r1 >= rows) r1 = static_cast<uint8_t>(rows - 1);
    if (c1 >= columns) c1 = static_cast<uint8_t>(columns - 1);
    if (r1 < r0 || c1 < c0) return;   // a guest-set row or column count below the window
    const uint8_t end = static_cast<uint8_t>(c1 + 1);
    if (page == 0xFF) page = BDA_Byte(bda::ACTIVE_PAGE);
    const uint32_t base = PageBase(page);
    const int height = r1 - r0 + 1;
    if (lines >= height || -lines >= height) lines = 0;
    if (lines > 0) {
        // Moving down starts at the bottom so that no row is overwritten before it has been
        // copied. For rows 0 to 24 and one line, 23 goes to 24 first and 0 to 1 last, then row 0
        // is filled.
        for (int s = r1 - lines; s >= r0; --s) CopyRow(c0, end, static_cast<uint8_t>(s), static_cast<uint8_t>(s + lines), base);
        for (int r = r0; r < r0 + lines; ++r) FillRow(c0, end, static_cast<uint8_t>(r), base, attribute);
    } else if (lines < 0) {
        // Moving up runs in the opposite order for the same reason: with lines = -1, row 1 goes to
        // 0 first, and row 24 is filled at the end.
        for (int s = r0 - lines; s <= r1; ++s) CopyRow(c0, end, static_cast<uint8_t>(s), static_cast<uint8_t>(s + lines), base);
        for (int r = r1 + lines + 1; r <= r1; ++r) FillRow(c0, end, static_cast<uint8_t>(r), base, attribute);
    } else {
        for (int r = r0; r <= r1; ++r) FillRow(c0, end, static_cast<uint8_t>(r), base, attribute);
    }
}

void INT10_EgaCopyRow(uint8_t c0, uint8_t end, uint8_t from, uint8_t to, uint32_t base) {
    const uint32_t C = static_cast<uint32_t>(Mode().columns);
    const uint8_t cell = CellHeight();
    OutIndexed(0x3CE, 0x05, 0x01);   // write mode 1: each write stores the latches
    OutIndexed(0x3C4, 0x02, 0x0F);
    for (uint32_t line = 0; line < cell; ++line) {
        for (uint32_t i = 0; i < static_cast<uint32_t>(end - c0); ++i) {
            const uint32_t s = base + c0 + i + from * C * cell + line * C;
            const uint32_t d = base + c0 + i + to * C * cell + line * C;
            // The read loads all four planes into the latches and the write stores them, so one
            // access pair moves 8 pixels in 16 colours. The value passed along does not matter,
            // but the read must come directly before its write.
            MEMORY_WriteByte(d, MEMORY_ReadByte(s));
        }
    }
    // Back to write mode 0, which INT10_EgaFillRow needs when it blanks the freed rows.
    OutIndexed(0x3CE, 0x05, 0x00);
}

void INT10_EgaFillRow(uint8_t c0, uint8_t end, uint8_t row, uint32_t base, uint8_t attribute) {
    const uint32_t C = static_cast<uint32_t>(Mode().columns);
    const uint8_t cell = CellHeight();
    OutIndexed(0x3CE, 0x08, 0xFF);
    OutIndexed(0x3CE, 0x00, attribute);
    // With set/reset enabled on the four planes the colour comes from the low four bits of the
    // attribute, and the FFh written below has no influence on it.
    OutIndexed(0x3CE, 0x01, 0x0F);
    for (uint32_t line = 0; line < cell; ++line)
        FillBytes(base + c0 + row * C * cell + line * C, 0xFF, static_cast<uint32_t>(end - c0));
    // Left enabled, set/reset would replace the data of later processor writes with this colour.
    OutIndexed(0x3CE, 0x01, 0x00);
}

// Text kinds return the stored word, character low and attribute high. Graphics kinds compare the
// pixels with the glyphs in code order and return the first match, with 0 in the attribute byte;
// if glyphs are identical the lowest code wins, and 0 also means that nothing matched.
uint16_t INT10_FetchCellAt(uint8_t column, uint8_t row, uint8_t page) {
    if (Mode().kind == VMK_TEXT) return MEMORY_ReadWord(TextCellAddress(column, row, page));
    const uint8_t height = CellHeight();
    for (uint32_t code = 0; code < 256; ++code) {
        const uint32_t glyph = GlyphAddress(static_cast<uint8_t>(code), height);
        bool match = true;
        for (uint32_t j = 0; match && j < height; ++j) {
            uint8_t bits = 0;
            for (uint32_t k = 0; k < 8; ++k) {
                uint8_t colour = 0;
                INT10_SamplePixel(static_cast<uint16_t>(column * 8 + k), static_cast<uint16_t>(row * height + j), page, colour);
                // Any non-zero colour counts as a set dot, so the text is recognised whatever its
                // colour. The leftmost pixel is bit 7, as in the font.
                if (colour) bits |= static_cast<uint8_t>(0x80 >> k);
            }
            match = bits == MEMORY_ReadByte(glyph + j);
        }
        if (match) return static_cast<uint16_t>(code);
    }
    return 0;
}

uint16_t INT10_ReadCharAttr(uint8_t page) {
    if (page == 0xFF) page = BDA_Byte(bda::ACTIVE_PAGE);
    return INT10_FetchCellAt(INT10_CursorColumn(page), INT10_CursorRow(page), page);
}

void INT10_PutCellAt(uint8_t column, uint8_t row, uint8_t page, uint8_t character, uint8_t attribute,
                     bool use_attribute) {
    const VideoModeEntry& m = Mode();
    if (m.kind == VMK_TEXT) {
        const uint32_t a = TextCellAddress(column, row, page);
        MEMORY_WriteByte(a, character);
        if (use_attribute) MEMORY_WriteByte(a + 1, attribute);
        return;
    }
    const uint8_t height = CellHeight();
    const uint32_t glyph = GlyphAddress(character, height);
    uint8_t colour = attribute;
    if (!use_attribute) colour = m.kind == VMK_CGA_2COLOR ? 0x01 : m.kind == VMK_CGA_4COLOR ? 0x03 : 0x0F;
    // Mode 06h has one foreground colour, so only bit 7 of the request survives: 87h becomes 81h.
    if (BDA_Byte(bda::MODE) == 0x06) colour = static_cast<uint8_t>((colour & 0x80) | 0x01);
    // By BIOS convention bit 7 asks for XOR drawing, and XOR with colour 0 leaves the dots behind
    // the glyph unchanged. In 256-colour kinds the bit belongs to the colour, so the background is
    // plain 0.
    const uint8_t background = m.kind == VMK_VGA_256 ? 0 : colour & 0x80;
    if (m.kind == VMK_EGA_PLANAR) OutIndexed(0x3C4, 0x02, 0x0F);
    for (uint32_t j = 0; j < height; ++j) {
        const uint8_t bits = MEMORY_ReadByte(glyph + j);
        for (int k = 7; k >= 0; --k)
            INT10_PlotPixel(static_cast<uint16_t>(column * 8 + (7 - k)), static_cast<uint16_t>(row * height + j), page,
                            (bits >> k) & 1 ? colour : background);
    }
}

// Starts at the page's cursor and leaves the cursor where it is. Output wraps to the next row at
// the right edge but does not scroll; a count of 0 writes nothing.
void INT10_PutCellRepeated(uint8_t character, uint8_t attribute, uint8_t page, uint16_t count, bool use_attribute) {
    const VideoModeEntry& m = Mode();
    if (m.kind != VMK_TEXT) {
        use_attribute = true;
        // The page is settled before the cursor is read, so the position comes from the page that
        // is drawn on. The test of m.pages keeps a zero out of the modulo.
        if (machine_kind == MK_CGA || machine_kind == MK_PCJR) page = 0;
        else if (EgaVga() && m.pages) page = static_cast<uint8_t>(page % m.pages);
    }
    uint8_t column = INT10_CursorColumn(page), row = INT10_CursorRow(page);
    const uint16_t columns = Columns();
    for (uint32_t i = 0; i < count; ++i) {
        INT10_PutCellAt(column, row, page, character, attribute, use_attribute);
        if (++column == columns) {
            column = 0;
            ++row;
        }
    }
}

// Works on local copies of the cursor and stores the result once at the end. Backspace stops at
// column 0 and erases nothing; line feed keeps the column.
void INT10_TtyEmitOnPage(uint8_t character, uint8_t attribute, bool use_attribute, uint8_t page) {
    uint8_t row = INT10_CursorRow(page), column = INT10_CursorColumn(page);
    switch (character) {
    case 0x07: break;
    case 0x08:
        if (column) --column;
        break;
    case 0x09:
        // A tab writes at least one space and goes on to the next multiple of 8: from column 5 it
        // writes three, from column 8 eight. Each nested call moves the stored cursor, so the
        // column is read again and the function returns without placing it a second time.
        do {
            INT10_TtyEmitOnPage(0x20, attribute, use_attribute, page);
            column = INT10_CursorColumn(page);
        } while (column % 8 != 0);
        return;
    case 0x0A: ++row; break;
    case 0x0D: column = 0; break;
    default:
        INT10_PutCellAt(column, row, page, character, attribute, use_attribute);
        ++column;
        break;
    }
    if (column == Columns()) {
        column = 0;
        ++row;
    }
    const uint8_t rows = Rows();
    // Reaching the row after the last one scrolls the page up by one and puts the cursor back on
    // the last row.
    if (row == rows) {
        INT10_ScrollRegion(0, 0, static_cast<uint8_t>(rows - 1), static_cast<uint8_t>(Columns() - 1), -1,
                           Mode().kind == VMK_TEXT ? 0x07 : 0x00, page);
        row = static_cast<uint8_t>(rows - 1);
    }
    INT10_PlaceCursor(row, column, page);
}

void INT10_TtyEmitAttr(uint8_t character, uint8_t attribute, bool use_attribute) {
    INT10_TtyEmitOnPage(character, attribute, use_attribute, BDA_Byte(bda::ACTIVE_PAGE));
}

void INT10_TtyEmit(uint8_t character, uint8_t attribute) {
    // In text kinds the attribute already in the cell is kept; graphics kinds have none stored, so
    // the argument is used as the colour.
    INT10_TtyEmitAttr(character, attribute, Mode().kind != VMK_TEXT);
}

void INT10_WriteString(uint8_t row, uint8_t column, uint8_t flags, uint8_t attribute, uint32_t address,
                       uint16_t count, uint8_t page) {
    const uint8_t savedRow = INT10_CursorRow(page), savedColumn = INT10_CursorColumn(page);
    // Row FFh means the current position. The cursor must be placed before the loop because
    // INT10_TtyEmitOnPage takes its position from there.
    if (row == 0xFF) INT10_PlaceCursor(savedRow, savedColumn, page);
    else INT10_PlaceCursor(row, column, page);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t character = MEMORY_ReadByte(address++);
        // With bit 1 set each character is followed by its own attribute, so count characters take
        // 2 * count bytes.
        if (flags & 0x02) attribute = MEMORY_ReadByte(address++);
        INT10_TtyEmitOnPage(character, attribute, true, page);
    }
    // Without bit 0 the cursor returns to its old place, even if the string has scrolled the page.
    if (!(flags & 0x01)) INT10_PlaceCursor(savedRow, savedColumn, page);
}
