// Line fetchers: one scan line of video memory to the pixels the render stage scales, four
// pixels at a time through the 32-bit tables. Linear formats hand out video memory in place;
// a line that runs past the end of memory is assembled in VGA_LineBuffer instead, so no fetcher
// writes outside its buffers or reads outside video memory. A fetcher writes at most
// VGA_LINE_BUFFER_BYTES; pixels beyond that are not produced.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "video/vga.h"

// Turns one scan line into pixels through whichever fetcher VGA_LineFetch points at. The result is
// palette indices, RGB565 or raw video memory, depending on the fetcher. Most fetchers build the
// line in the shared VGA_LineBuffer, so a returned pointer holds its line only until the next
// fetch. Text fetchers get their cells from TextSource, draw the glyphs and lay the cursor on top
// last. Linear modes go through LinearSource, with CursorLine adding the hardware cursor on a
// copy.
VGA_LineFetchProc VGA_LineFetch = nullptr;
uint8_t VGA_LineBuffer[VGA_LINE_BUFFER_BYTES];
uint8_t VGA_TextWrapBuffer[VGA_TEXT_WRAP_BYTES];

namespace {

// Offsets wrap within one 8 KB bank, so a line never runs into the bank of another scan line.
constexpr uint64_t CGA_BANK_MASK = 0x1FFF;
// The composite monitor sees the first 640 dots of a line; dots past them count as dark.
constexpr uint64_t COMPOSITE_LINE_BYTES = 80;

// Luminance (0, 16, .. 64) of the eight pixels of one byte, by the 11 dots around it: the
// previous byte's last two (bits 10-9), the byte (bits 8-1), the next byte's first (bit 0).
// Pixel k sums the four dots from two before it to one after it; byte k of the word is pixel k.
constexpr std::array<uint64_t, 2048> BuildCompositeLuma() {
    std::array<uint64_t, 2048> t{};
    for (uint32_t w = 0; w < 2048; ++w) {
        uint64_t word = 0;
        for (uint32_t k = 0; k < 8; ++k) {
            // A lone lit dot at the start of the byte (w = 0x100) falls in the windows of pixels
            // 0, 1 and 2, each of which gets 16.
            const uint32_t dots = (w >> (7 - k)) & 0x0F;
            const uint64_t lit = ((dots >> 3) & 1) + ((dots >> 2) & 1) + ((dots >> 1) & 1) + (dots & 1);
            word |= (lit * 16) << (8 * k);
        }
        t[w] = word;
    }
    return t;
}
constexpr std::array<uint64_t, 2048> kCompositeLuma = BuildCompositeLuma();

VGA_AdapterState& A() { return VGA_Adapter; }

inline void Put32(uint8_t* out, uint32_t w) { std::memcpy(out, &w, 4); }

// Picks the interleaved bank of a scan line: with a mask of 1 and a shift of 13, odd lines start
// 0x2000 bytes further on.
inline uint64_t Bank(uint64_t line) {
    return (line & A().tandy.lineMask) << A().tandy.lineShift;
}

// Cuts the line to as many whole units as the line buffer holds, where bytesPerUnit counts output
// bytes, not bytes read from video memory.
inline uint64_t Units(uint64_t bytesPerUnit) {
    return std::min<uint64_t>(A().scan.fetchUnits, VGA_LINE_BUFFER_BYTES / bytesPerUnit);
}

// Copies bytes of a ring of mask + 1 bytes from pos on to out, round the end as often as needed.
void Unwrap(uint8_t* out, const uint8_t* ring, uint64_t mask, uint64_t pos, uint64_t bytes) {
    // pos must not exceed mask. With mask 7, pos 6 and 12 bytes, the copies are 2 bytes up to the
    // end, then 8, then 2 from the start.
    const uint64_t tail = std::min<uint64_t>(mask - pos + 1, bytes);
    std::memmove(out, ring + pos, tail);
    for (uint64_t done = tail; done < bytes;) {
        const uint64_t n = std::min<uint64_t>(bytes - done, mask + 1);
        std::memmove(out + done, ring, n);
        done += n;
    }
}

// The line's bytes in video memory, or assembled in the line buffer when they cross the end.
const uint8_t* LinearSource(uint64_t address, uint64_t bytes) {
    const VGA_ScanState& s = A().scan;
    const uint64_t a = address & s.memMask;
    if (s.memMask - a + 1 >= bytes) return s.memBase + a;   // the line fits before the end
    Unwrap(VGA_LineBuffer, s.memBase, s.memMask, a, std::min<uint64_t>(bytes, VGA_LINE_BUFFER_BYTES));
    return VGA_LineBuffer;
}

// Text cells (character, attribute) of the line, read in place or through the wrap buffer.
const uint8_t* TextSource(uint64_t address, uint64_t units) {
    const VGA_AdapterState& a = A();
    const uint64_t mask = a.scan.memMask;
    const uint64_t pos = address & mask;
    // One cell beyond the line is read by the panned 9-dot fetcher.
    const uint64_t bytes = std::min<uint64_t>(2 * (units + 1), VGA_TEXT_WRAP_BYTES);
    if (pos + 2 * units - 1 <= mask) return a.tandy.drawBase + pos;
    // Cells get a buffer of their own because the text fetchers write pixels to VGA_LineBuffer
    // while still reading cells.
    Unwrap(VGA_TextWrapBuffer, a.tandy.drawBase, mask, pos, bytes);
    return VGA_TextWrapBuffer;
}

inline uint8_t Glyph(uint8_t ch, uint8_t attr, uint64_t line) {
    return A().scan.fontMap[(attr >> 3) & 1][ch * 32u + (line & 31)];
}

// Mixes four pixels at once by masking. Nibble 0xA with attribute 0x1F gives 15, 1, 15, 1. The
// background comes from the table, so it follows VGA_SetBlink.
inline uint32_t CellWord(uint32_t lit_nibble, uint8_t attr) {
    const VGA_PixelTableSet& t = VGA_PixelTables;
    const uint32_t m = t.pixelMask[lit_nibble];
    return (t.textForeground[attr & 0x0F] & m) | (t.textBackground[attr >> 4] & ~m);
}

// Cell index of the cursor within this line, or -1.
int64_t CursorCell(uint64_t address, uint64_t line, uint64_t units) {
    const VGA_ScanState& s = A().scan;
    // Bit 3 of the frame count makes the cursor show for eight frames and hide for eight.
    if (!s.cursorOn || !(s.frameCount & 0x08)) return -1;
    if (line < s.cursorFirst || line > s.cursorLast) return -1;
    // The subtraction below is unsigned, so a cursor before this line has to be ruled out first.
    // Addresses count bytes at two per cell: 170 on a line starting at 160 is cell 5.
    if (s.cursorAddress < address) return -1;
    const uint64_t c = (s.cursorAddress - address) / 2;
    return c < units ? static_cast<int64_t>(c) : -1;
}

inline uint8_t CursorAttribute() {
    const VGA_AdapterState& a = A();
    // The attribute byte follows the character. The mask works as a wrap only if memWrap is a
    // power of two.
    return a.tandy.drawBase[(a.scan.cursorAddress + 1) & (a.memWrap - 1)];
}

// 8-dot text as palette indices into out (8 bytes per cell); returns the cell count.
uint64_t Text8Indices(uint64_t address, uint64_t line, uint8_t* out, uint64_t units) {
    const uint8_t* cells = TextSource(address, units);
    const uint32_t* blink = A().scan.blinkMask;
    for (uint64_t i = 0; i < units; ++i) {
        const uint8_t ch = cells[2 * i], attr = cells[2 * i + 1];
        // Bit 7 picks one of the two blink masks; a zero mask clears the glyph's dots and leaves
        // the plain background.
        const uint8_t lit = Glyph(ch, attr, line) & static_cast<uint8_t>(blink[attr >> 7]);
        Put32(out + 8 * i, CellWord(lit >> 4, attr));
        Put32(out + 8 * i + 4, CellWord(lit & 0x0F, attr));
    }
    const int64_t c = CursorCell(address, line, units);
    if (c >= 0) std::memset(out + 8 * c, CursorAttribute() & 0x0F, 8);
    return units;
}

using CursorFields = decltype(VGA_S3Regs::cursor);
// CursorLine copies four bytes from each colour for 32-bit pixels. Reordering or padding these
// fields would change the colours drawn, so the layout is fixed here.
static_assert(offsetof(CursorFields, background) == offsetof(CursorFields, foreground) + 3 &&
              offsetof(CursorFields, patternStart) == offsetof(CursorFields, background) + 3);

// Overlays the 64 x 64 hardware cursor on a linear line with the given bytes per pixel. Where the
// cursor does not touch the line, the plain line is returned uncopied.
template <uint32_t bytes>
const uint8_t* CursorLine(uint64_t address) {
    const VGA_AdapterState& a = A();
    const VGA_ScanState& s = a.scan;
    const auto& cur = a.s3.cursor;
    const uint64_t lineBytes = bytes * s.width;
    const uint8_t* plain = LinearSource(address, lineBytes);
    if (!SVGA_Hooks.hwCursorShown || !SVGA_Hooks.hwCursorShown() || s.width <= cur.offsetX) return plain;
    const uint64_t origin = a.regs.latchedStart * 4;
    if (address < origin) return plain;
    // The row follows from the distance to the latched start, which counts in units of four bytes,
    // and takes the line pitch to be exactly width pixels.
    const uint64_t row = (address - origin) / bytes / s.width;
    if (row < cur.originY || row > static_cast<uint64_t>(cur.originY) + 63 - cur.offsetY) return plain;
    const uint64_t copy = std::min<uint64_t>(lineBytes, VGA_LINE_BUFFER_BYTES);
    // The cursor is drawn on a copy so that video memory stays unchanged. A line that wrapped is
    // in the buffer already.
    if (plain != VGA_LineBuffer) std::memcpy(VGA_LineBuffer, plain, copy);
    const uint64_t pixels = copy / bytes;
    const uint64_t p = (row - cur.originY + cur.offsetY) * 64 + cur.offsetX;
    uint64_t src = cur.patternStart * 1024ull + ((p >> 2) & ~1ull);
    // The pattern alternates two AND bytes with two XOR bytes, 16 pixels per four bytes. Pixel 8
    // first gives offset 2, an XOR byte, and stepping back one reaches its AND byte at 1.
    if (src & 2) src -= 1;
    const uint64_t end = src + (64 - cur.offsetX) / 4;
    // A 32-bit colour runs on into the next field: the fourth foreground byte is background
    // stack byte 0, the fourth background byte the pattern start's low byte.
    const uint8_t* fields = reinterpret_cast<const uint8_t*>(&cur);
    const uint8_t* fg = fields + offsetof(CursorFields, foreground);
    const uint8_t* bg = fields + offsetof(CursorFields, background);
    const uint32_t wrap = a.memWrap - 1;   // the pattern is read only inside video memory
    uint64_t x = cur.originX;
    // Only the first byte may start in mid-byte, when offsetX is not a multiple of 8; later bytes
    // start again at 0x80.
    uint32_t bit = 0x80u >> (cur.offsetX & 7);
    while (src < end) {
        const uint8_t andBits = a.mem.base[src & wrap], xorBits = a.mem.base[(src + 2) & wrap];
        for (; bit; bit >>= 1, ++x) {
            if (x >= pixels) return VGA_LineBuffer;
            uint8_t* px = VGA_LineBuffer + x * bytes;
            // AND 0 draws a solid colour, foreground if XOR is 1 and background if 0. AND 1 leaves
            // the pixel alone, or inverts it if XOR is 1.
            if (!(andBits & bit)) {
                std::memcpy(px, (xorBits & bit) ? fg : bg, bytes);
            } else if (xorBits & bit) {
                for (uint32_t k = 0; k < bytes; ++k) px[k] = static_cast<uint8_t>(~px[k]);
            }
        }
        bit = 0x80;
        // Steps over the XOR pair: AND bytes lie at 0, 1, 4, 5, 8, 9 and so on, each with its XOR
        // byte two further on.
        src += (src & 1) ? 3 : 1;
    }
    return VGA_LineBuffer;
}

}  // namespace

const uint8_t* VGA_FetchLine1bpp(uint64_t address, uint64_t line) {
    const uint8_t* base = A().tandy.drawBase + Bank(line);
    const uint64_t units = Units(8);
    for (uint64_t i = 0; i < units; ++i) {
        const uint8_t b = base[(address + i) & CGA_BANK_MASK];
        Put32(VGA_LineBuffer + 8 * i, VGA_PixelTables.twoColour[b >> 4]);
        Put32(VGA_LineBuffer + 8 * i + 4, VGA_PixelTables.twoColour[b & 0x0F]);
    }
    return VGA_LineBuffer;
}

const uint8_t* VGA_FetchLineComposite(uint64_t address, uint64_t line) {
    const uint8_t* base = A().tandy.drawBase + Bank(line);
    const uint64_t units = Units(8);
    // The line is read inside its bank, as the other CGA fetchers read it.
    auto dots = [&](uint64_t n) -> uint32_t {
        return n < COMPOSITE_LINE_BYTES ? base[(address + n) & CGA_BANK_MASK] : 0;
    };
    uint32_t prev = 0, cur = dots(0);
    for (uint64_t n = 0; n < units; ++n) {
        const uint32_t next = dots(n + 1);
        const uint8_t b = base[(address + n) & CGA_BANK_MASK];
        const uint64_t hi = 0x80u + (b >> 4), lo = 0x80u + (b & 0x0F);
        const uint64_t colour = hi * 0x01010101ull | (lo * 0x01010101ull) << 32;
        // Each pixel is 0x80 plus its nibble plus its luminance. That is at most 0xCF, so no byte
        // carries into the next. Byte 0xF0 between dark neighbours gives 0xAF, 0xBF, 0xCF, 0xBF,
        // 0xA0, 0x90, 0x80, 0x80.
        const uint64_t word = kCompositeLuma[(prev & 3) << 9 | cur << 1 | next >> 7] + colour;
        std::memcpy(VGA_LineBuffer + 8 * n, &word, 8);
        prev = cur;
        cur = next;
    }
    return VGA_LineBuffer;
}

const uint8_t* VGA_FetchLine2bpp(uint64_t address, uint64_t line) {
    const VGA_TandyRegs& t = A().tandy;
    const uint8_t* base = t.drawBase + Bank(line);
    const uint64_t units = Units(4);
    for (uint64_t i = 0; i < units; ++i)
        Put32(VGA_LineBuffer + 4 * i, VGA_PixelTables.fourColourPacked[base[(address + i) & t.addressMask]]);
    return VGA_LineBuffer;
}

const uint8_t* VGA_FetchLineTandy4(uint64_t address, uint64_t line) {
    const VGA_TandyRegs& t = A().tandy;
    const uint8_t* base = t.drawBase + Bank(line);
    const uint64_t units = Units(8);
    for (uint64_t i = 0; i < units; ++i) {
        const uint8_t e = base[(address + 2 * i) & t.addressMask], o = base[(address + 2 * i + 1) & t.addressMask];
        // Matching nibbles of the two bytes form one table index: even 0x60 and odd 0xA0 give 0xA6
        // for the first four pixels.
        Put32(VGA_LineBuffer + 8 * i, VGA_PixelTables.fourColourPlanes[(o & 0xF0) | (e >> 4)]);
        Put32(VGA_LineBuffer + 8 * i + 4, VGA_PixelTables.fourColourPlanes[((o & 0x0F) << 4) | (e & 0x0F)]);
    }
    return VGA_LineBuffer;
}

const uint8_t* VGA_FetchLine4bpp(uint64_t address, uint64_t line) {
    const VGA_TandyRegs& t = A().tandy;
    const uint8_t* base = t.drawBase + Bank(line);
    const uint64_t units = Units(4);
    for (uint64_t i = 0; i < units; ++i) {
        const uint8_t e = base[(address + 2 * i) & t.addressMask], o = base[(address + 2 * i + 1) & t.addressMask];
        uint8_t* out = VGA_LineBuffer + 4 * i;
        out[0] = e >> 4;
        out[1] = e & 0x0F;
        out[2] = o >> 4;
        out[3] = o & 0x0F;
    }
    return VGA_LineBuffer;
}

// One byte fills four pixels, each nibble shown twice, where VGA_FetchLine4bpp takes two bytes for
// the same width.
const uint8_t* VGA_FetchLine4bppDoubled(uint64_t address, uint64_t line) {
    const VGA_TandyRegs& t = A().tandy;
    const uint8_t* base = t.drawBase + Bank(line);
    const uint64_t units = Units(4);
    for (uint64_t i = 0; i < units; ++i) {
        const uint8_t b = base[(address + i) & t.addressMask];
        uint8_t* out = VGA_LineBuffer + 4 * i;
        out[0] = out[1] = b >> 4;
        out[2] = out[3] = b & 0x0F;
    }
    return VGA_LineBuffer;
}

const uint8_t* VGA_FetchLinePalette16(uint64_t address, uint64_t) {
    const VGA_ScanState& s = A().scan;
    const uint8_t* src = s.memBase + (address & s.memMask);
    // Each 8-bit pixel becomes two bytes of output, so the line buffer holds half as many pixels
    // as bytes.
    const uint64_t pixels = std::min<uint64_t>(s.width, VGA_LINE_BUFFER_BYTES / 2);
    const uint16_t* pal = A().dac.colour16;
    uint16_t* out = reinterpret_cast<uint16_t*>(VGA_LineBuffer);
    for (uint64_t i = 0; i < pixels; ++i) out[i] = pal[src[i]];
    return VGA_LineBuffer;
}

const uint8_t* VGA_FetchLineLinear(uint64_t address, uint64_t) {
    return LinearSource(address, A().scan.lineBytes);
}

const uint8_t* VGA_FetchLineText8(uint64_t address, uint64_t line) {
    Text8Indices(address, line, VGA_LineBuffer, Units(8));
    return VGA_LineBuffer;
}

const uint8_t* VGA_FetchLineText8Pal16(uint64_t address, uint64_t line) {
    // Indices go to a separate half-size array, because writing 16-bit pixels over them in place
    // would destroy indices not yet read.
    uint8_t indices[VGA_LINE_BUFFER_BYTES / 2];
    const uint64_t units = Text8Indices(address, line, indices, Units(16));
    const uint16_t* pal = A().dac.colour16;
    uint16_t* out = reinterpret_cast<uint16_t*>(VGA_LineBuffer);
    for (uint64_t i = 0; i < 8 * units; ++i) out[i] = pal[indices[i]];
    return VGA_LineBuffer;
}

const uint8_t* VGA_FetchLineText9Pal16(uint64_t address, uint64_t line) {
    const VGA_AdapterState& a = A();
    const VGA_ScanState& s = a.scan;
    const uint64_t units = Units(18);
    const uint8_t* cells = TextSource(address, units);
    const bool underlineRow = (line & 0x1F) == (a.crtc.reg[0x14] & 0x1Fu);
    const bool lineGraphics = a.attr.modeControl & 0x04;
    uint32_t P = static_cast<uint32_t>(s.pelShift);
    // Once the split row is reached, mode control bit 5 turns panning off, so the lower part of a
    // split screen stands still.
    if ((a.attr.modeControl & 0x20) && s.linesDrawn >= s.splitRow) P = 0;
    P = std::min<uint32_t>(P, 8);
    auto underlined = [&](uint64_t i) { return underlineRow && (cells[2 * i + 1] & 0x07) == 0x01; };
    auto dots = [&](uint64_t i) -> uint32_t {
        return underlined(i) ? 0xFFu : Glyph(cells[2 * i], cells[2 * i + 1], line);
    };
    const uint16_t* pal = a.dac.colour16;
    uint16_t* out = reinterpret_cast<uint16_t*>(VGA_LineBuffer);
    // When panned, d carries what is left of one cell and is topped up from the next. With P = 3,
    // dots 0xF0 then 0xA0 combine to 0x80 | 0x05 = 0x85.
    uint32_t d = (dots(0) << P) & 0xFF;
    for (uint64_t i = 1; i <= units; ++i) {
        uint64_t cell;
        if (P == 0) {
            cell = i - 1;
            d = dots(cell);
        } else {
            cell = i;
            // An underlined cell is solid, so its top P dots are simply P ones.
            d |= underlined(i) ? (1u << P) - 1 : dots(i) >> (8 - P);
        }
        const uint8_t attr = cells[2 * cell + 1], ch = cells[2 * cell];
        if (s.blinkMask[attr >> 7] == 0) d = 0;
        const uint16_t fg = pal[attr & 0x0F], bg = pal[VGA_PixelTables.textBackground[attr >> 4] & 0xFF];
        uint16_t* px = out + 9 * (i - 1);
        for (uint32_t k = 0; k < 8; ++k) px[k] = (d & (0x80u >> k)) ? fg : bg;
        const bool repeat = !lineGraphics || (ch >= 0xC0 && ch <= 0xDF) || underlined(cell);
        px[8] = repeat ? px[7] : bg;
        if (P > 0) d = (dots(i) << P) & 0xFF;
    }
    const int64_t c = CursorCell(address, line, units);
    if (c >= 0) {
        const uint16_t colour = pal[CursorAttribute() & 0x0F];
        for (uint32_t k = 0; k < 8; ++k) out[9 * c + k] = colour;
    }
    return VGA_LineBuffer;
}

const uint8_t* VGA_FetchLineHercText(uint64_t address, uint64_t line) {
    const VGA_AdapterState& a = A();
    const uint64_t units = Units(8);
    const uint8_t* cells = TextSource(address, units);
    const bool underlineRow = (line & 0x1F) == (a.crtc.reg[0x14] & 0x1Fu);
    for (uint64_t i = 0; i < units; ++i) {
        const uint8_t ch = cells[2 * i], attr = cells[2 * i + 1];
        uint8_t* px = VGA_LineBuffer + 8 * i;
        uint8_t fg, bg, lit;
        // Attributes without any of these bits show nothing, so the glyph, the underline and bit 3
        // are ignored.
        if ((attr & 0x77) == 0) {
            std::memset(px, 0, 8);
            continue;
        }
        // Reverse video is recognised only by the exact pattern 0x70; other attributes draw on
        // black, and bit 3 brightens the foreground in both cases.
        if ((attr & 0x77) == 0x70) {
            bg = 7;
            fg = (attr & 0x08) ? 15 : 0;
        } else {
            bg = 0;
            fg = (attr & 0x08) ? 15 : 7;
        }
        lit = a.scan.fontMap[0][ch * 32u + (line & 31)];
        // The underline is applied before the blink mask, so it vanishes along with a blinking
        // character.
        if ((attr & 0x77) == 0x01 && underlineRow) lit = 0xFF;
        lit &= static_cast<uint8_t>(a.scan.blinkMask[attr >> 7]);
        for (uint32_t k = 0; k < 8; ++k) px[k] = (lit & (0x80u >> k)) ? fg : bg;
    }
    const int64_t c = CursorCell(address, line, units);
    if (c >= 0) {
        const uint8_t attr = CursorAttribute();
        // The cursor takes the cell's foreground colour by the same rule as above, which keeps it
        // visible on reverse video.
        const uint8_t colour = (attr & 0x08) ? 15 : ((attr & 0x77) == 0x70 ? 0 : 7);
        std::memset(VGA_LineBuffer + 8 * c, colour, 8);
    }
    return VGA_LineBuffer;
}

const uint8_t* S3_FetchCursorLine8(uint64_t address, uint64_t) { return CursorLine<1>(address); }
const uint8_t* S3_FetchCursorLine16(uint64_t address, uint64_t) { return CursorLine<2>(address); }
const uint8_t* S3_FetchCursorLine32(uint64_t address, uint64_t) { return CursorLine<4>(address); }

// Must run again when the cursor is shown or hidden or the mode kind changes, since the choice is
// stored in VGA_LineFetch. Kinds other than 15, 16 and 32 bits per pixel get the one-byte version.
void S3_ChooseCursorFetcher() {
    const VideoModeKind kind = VGA_Adapter.kind;
    if (SVGA_Hooks.hwCursorShown && SVGA_Hooks.hwCursorShown()) {
        if (kind == VMK_LINEAR_15BPP || kind == VMK_LINEAR_16BPP) VGA_LineFetch = S3_FetchCursorLine16;
        else if (kind == VMK_LINEAR_32BPP) VGA_LineFetch = S3_FetchCursorLine32;
        else VGA_LineFetch = S3_FetchCursorLine8;
    } else {
        VGA_LineFetch = VGA_FetchLineLinear;
    }
}
