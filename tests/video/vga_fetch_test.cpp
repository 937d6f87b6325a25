// Line fetchers called directly, with the scan state set by hand: lines that cross the end of
// video memory, and the S3 hardware cursor drawn over a linear line.
#include <gtest/gtest.h>

#include <cstring>

#include "video/vga.h"
#include "video/video_support.h"

namespace {

using VM = VideoMachine;

TEST(VgaFetch, LinearLineAcrossTheEndContinuesAtTheStartWithoutWritingPastTheMemory) {
    VM m("svga_s3");   // 2 MB: the block ends 2 KB after the wrap
    VGA_AdapterState& a = VGA_Adapter;
    const uint32_t wrap = a.memWrap;
    for (uint32_t i = 0; i < wrap; ++i) a.mem.base[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    std::memset(a.mem.base + wrap, 0xEE, VGA_MEMORY_SLACK);
    a.scan.memBase = a.mem.base;
    a.scan.memMask = wrap - 1;
    a.scan.lineBytes = 3392;   // a 32-bit line of 848 pixels
    const uint8_t* line = VGA_FetchLineLinear(3ull * wrap + wrap - 100, 0);
    for (uint32_t i = 0; i < 3392; ++i) ASSERT_EQ(line[i], a.mem.base[(wrap - 100 + i) % wrap]) << i;
    for (uint32_t i = 0; i < VGA_MEMORY_SLACK; ++i) ASSERT_EQ(a.mem.base[wrap + i], 0xEE) << "slack byte " << i;
    EXPECT_EQ(VGA_FetchLineLinear(wrap - 3392, 0), a.mem.base + wrap - 3392) << "a line ending at the end is read in place";
}

TEST(VgaFetch, TextLineAcrossTheEndIsAssembledFromTailAndHead) {
    VM m;
    VGA_AdapterState& a = VGA_Adapter;
    a.scan.memMask = 0x7FFF;
    a.scan.fetchUnits = 80;
    a.scan.cursorOn = 0;
    std::memset(a.scan.font, 0xFF, VGA_FONT_BYTES);   // every dot lit: each cell shows its foreground
    for (uint32_t i = 0; i < 0x8000; i += 2) a.mem.base[i + 1] = static_cast<uint8_t>((i / 2) & 0x0F);
    const uint8_t* line = VGA_FetchLineText8(0x7FF0, 0);
    for (uint32_t c = 0; c < 80; ++c) {
        const uint32_t cell = (0x7FF0 + 2 * c) & 0x7FFF;
        for (uint32_t k = 0; k < 8; ++k) ASSERT_EQ(line[8 * c + k], (cell / 2) & 0x0F) << "cell " << c;
    }
}

TEST(VgaFetch, HerculesTextAttributes) {
    VM m;
    VGA_AdapterState& a = VGA_Adapter;
    a.scan.memMask = 0xFFF;
    a.scan.cursorOn = 0;
    a.crtc.reg[0x14] = 13;   // the underline row
    a.scan.font['X' * 32 + 13] = 0x81;
    struct { uint8_t attr; uint8_t want[8]; } const kCells[] = {
        {0x01, {7, 7, 7, 7, 7, 7, 7, 7}},          // underline: every dot lit on row 13
        {0x00, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0x08, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0x80, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0x88, {0, 0, 0, 0, 0, 0, 0, 0}},
        {0x70, {0, 7, 7, 7, 7, 7, 7, 0}},          // reverse video
        {0x0F, {15, 0, 0, 0, 0, 0, 0, 15}},        // bright
    };
    a.scan.fetchUnits = std::size(kCells);
    for (size_t i = 0; i < std::size(kCells); ++i) {
        a.mem.base[2 * i] = 'X';
        a.mem.base[2 * i + 1] = kCells[i].attr;
    }
    const uint8_t* line = VGA_FetchLineHercText(0, 13);
    for (size_t i = 0; i < std::size(kCells); ++i)
        for (int k = 0; k < 8; ++k) EXPECT_EQ(line[8 * i + k], kCells[i].want[k]) << "attribute " << int(kCells[i].attr);
}

// Nine-dot text panned by one dot: each output cell takes its colours from the cell whose dots
// come in from the right, and the shift register carries the rest of the previous cell.
TEST(VgaFetch, NineDotTextPannedByOneDot) {
    VM m;
    VGA_AdapterState& a = VGA_Adapter;
    a.scan.memMask = 0x7FFF;
    a.scan.fetchUnits = 2;
    a.scan.cursorOn = 0;
    a.scan.pelShift = 1;
    a.attr.modeControl = 0x00;
    a.crtc.reg[0x14] = 0x1F;
    for (uint16_t i = 0; i < 256; ++i) a.dac.colour16[i] = static_cast<uint16_t>(0x100 + i);   // visible indices
    const uint8_t cells[] = {'a', 0x07, 'b', 0x1E, 'c', 0x07};
    std::memcpy(a.mem.base, cells, sizeof(cells));
    a.scan.font['a' * 32] = 0x80;
    a.scan.font['b' * 32] = 0x81;
    a.scan.font['c' * 32] = 0x00;
    const uint16_t* px = reinterpret_cast<const uint16_t*>(VGA_FetchLineText9Pal16(0, 0));
    const uint16_t want[18] = {1, 1, 1, 1, 1, 1, 1, 0xE, 0xE, 0, 0, 0, 0, 0, 0, 7, 0, 0};
    for (int i = 0; i < 18; ++i) EXPECT_EQ(px[i], 0x100 + want[i]) << "pixel " << i;
}

bool CursorShown() { return true; }

struct CursorCase {
    const char* what;
    uint16_t patternStart;
    uint64_t address;     // scan address of the line
    uint8_t andBits, xorBits;
    uint8_t drawn;        // the cursor's pixels, or 0 where the plain line is expected
};

TEST(VgaFetch, S3CursorOverAnEightBitLineStaysInsideVideoMemory) {
    constexpr uint32_t kWidth = 640;
    const CursorCase cases[] = {
        {"foreground over pixels 100-163 of row 50", 0x07F0, 50 * kWidth, 0x00, 0xFF, 0x5A},
        {"pattern start beyond the memory wraps into it", 0xFFFF, 50 * kWidth, 0x00, 0x00, 0xA5},
        {"transparent pattern", 0x07F0, 50 * kWidth, 0xFF, 0x00, 0},
        {"a scan address beyond the memory is masked", 0x07F0, 5ull * 2 * 1024 * 1024 + 10 * kWidth, 0x00, 0xFF, 0},
    };
    for (const CursorCase& c : cases) {
        SCOPED_TRACE(c.what);
        VM m("svga_s3");
        VGA_AdapterState& a = VGA_Adapter;
        for (uint32_t i = 0; i < a.memWrap; ++i) a.mem.base[i] = static_cast<uint8_t>(i % kWidth);
        a.kind = VMK_LINEAR_8BPP;
        a.scan.memBase = a.mem.base;
        a.scan.memMask = a.memWrap - 1;
        a.scan.width = kWidth;
        a.scan.lineBytes = kWidth;
        a.regs.latchedStart = 0;
        a.s3.cursor.originX = 100;
        a.s3.cursor.originY = 50;
        a.s3.cursor.patternStart = c.patternStart;
        a.s3.cursor.foreground[0] = 0x5A;
        a.s3.cursor.background[0] = 0xA5;
        const uint32_t pattern = (c.patternStart * 1024u) & (a.memWrap - 1);
        for (uint32_t i = 0; i < 16; ++i) a.mem.base[pattern + i] = (i & 2) ? c.xorBits : c.andBits;
        SVGA_Hooks.hwCursorShown = CursorShown;
        S3_ChooseCursorFetcher();
        EXPECT_EQ(VGA_LineFetch, S3_FetchCursorLine8);
        const uint8_t* line = VGA_LineFetch(c.address, 0);
        SVGA_Hooks.hwCursorShown = nullptr;
        const uint8_t* base = a.mem.base;
        ASSERT_TRUE(line == VGA_LineBuffer || (line >= base && line + kWidth <= base + a.mem.blockBytes))
            << "the line points outside video memory";
        for (uint32_t x = 0; x < kWidth; ++x) {
            const bool cursor = c.drawn && x >= 100 && x < 164;
            ASSERT_EQ(line[x], cursor ? c.drawn : static_cast<uint8_t>(x)) << "pixel " << x;
        }
    }
}

}  // namespace
