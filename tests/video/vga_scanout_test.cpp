// Frames as the render stage receives them: timing of the standard modes, and golden frames of
// text, 256-colour, 16-colour and split screens against per-pixel reference models, with the
// registers loaded from the video parameter table records.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "video/vga.h"
#include "video/video_support.h"

namespace {

using VM = VideoMachine;
using Rgb = std::array<uint8_t, 3>;
using Reference = std::function<Rgb(uint64_t x, uint64_t y)>;

// Lets the rebuild asked for by the register writes run, with time left for frames in the new
// format. At 70 Hz, 120 ms hold about eight frames.
void Settle() { VM::Advance(120); }

// Compares a frame with a reference; on a mismatch writes the frame as a PNG named after the test.
void ExpectFrame(const SinkFrame& f, uint64_t width, uint64_t height, const Reference& want, const std::string& name) {
    // The size is checked first because the loops below index by the wanted size. A failed ASSERT
    // leaves only this function, not the test that called it.
    ASSERT_EQ(f.width, width);
    ASSERT_EQ(f.lines.size(), height);
    for (uint64_t y = 0; y < height; ++y) {
        for (uint64_t x = 0; x < width; ++x) {
            const Rgb got = PixelRgb(f, x, y), exp = want(x, y);
            if (got != exp) {
                const std::string png = WriteFramePng(f, name);
                // FAIL returns, so only the first differing pixel in reading order is reported and
                // one PNG is written.
                FAIL() << "pixel " << x << "," << y << " is " << int(got[0]) << "/" << int(got[1]) << "/" << int(got[2])
                       << ", want " << int(exp[0]) << "/" << int(exp[1]) << "/" << int(exp[2]) << " (frame in " << png << ")";
            }
        }
    }
}

// Fills the DAC with values the reference models can look up in the returned copy. Entry 10 is 10,
// 75 and 63 = 11, 131 and 63 = 3. Green differs within each run of 64 entries, since 7 is odd, and
// keeps its six bits in 5-6-5 colour; after 64 entries the values repeat.
std::array<std::array<uint8_t, 3>, 256> LoadTestDac() {
    std::array<std::array<uint8_t, 3>, 256> dac{};
    for (int i = 0; i < 256; ++i) {
        dac[i] = {static_cast<uint8_t>(i & 63), static_cast<uint8_t>((i * 7 + 5) & 63), static_cast<uint8_t>((i * 13 + 1) & 63)};
        VM::Dac(static_cast<uint8_t>(i), dac[i][0], dac[i][1], dac[i][2]);
    }
    return dac;
}

// ---- timing ----

struct TimingCase {
    const char* machine;
    const char* record;
    double fps;
    uint64_t width, height, bpp;
    bool doubleWidth, doubleHeight;
    double aspect;
    double lineMs;          // 0: not drawn line by line
    double retraceStartMs, retraceEndMs;
};
// Worked by hand from the records: character clock = dot clock / 8 or 9, fps = clock / (H x V).
constexpr TimingCase kTimings[] = {
    // mode 13h: 3146875 / (100 x 449)
    {"vgaonly", nullptr, 70.08630, 320, 400, 16, true, false, 1.2, 100 / 3146.875, 412 * 100 / 3146.875, 414 * 100 / 3146.875},
    // mode 12h: 3146875 / (100 x 525); 640x480 gives the aspect 1.0
    {"vgaonly", nullptr, 59.94048, 640, 480, 16, false, false, 1.0, 100 / 3146.875, 490 * 100 / 3146.875, 492 * 100 / 3146.875},
    // mode 3: 28322000 / 9 = 3146888; 720 dots of 9-dot cells
    {"vgaonly", nullptr, 70.08659, 720, 400, 16, false, false, 1.0, 100 / 3146.888, 412 * 100 / 3146.888, 414 * 100 / 3146.888},
    // EGA 350-line text: 1789772 / (117 x 440), drawn in batches
    {"ega", nullptr, 34.76587, 640, 350, 8, false, false, 1.0, 0, 387 * 117 / 1789.772, 389 * 117 / 1789.772},
    // EGA 200-line mode 0Dh: a total of 262 lines is double-scanned, reported with its 200 lines
    {"ega", nullptr, 1789772.0 / (114 * 262), 320, 200, 8, true, true, 1.2, 0, 212 * 114 / 1789.772, 214 * 114 / 1789.772},
};
constexpr const char* kEgaRecord0D =
    "28 18 08 00 20 09 0F 00 06 63 37 27 28 9A 2B 8A 04 11 00 40 00 00 00 00 00 00 D4 86 C7 14 00 D0 FC D3 FF "
    "00 01 02 03 04 05 06 07 10 11 12 13 14 15 16 17 01 00 0F 00 00 00 00 00 00 00 05 0F FF";

const char* TimingRecord(size_t i) {
    const char* const records[] = {VGA_RECORD_MODE13, VGA_RECORD_MODE12, VGA_RECORD_MODE3, EGA_RECORD_MODE3, kEgaRecord0D};
    return records[i];
}

TEST(VgaTiming, StandardModesFrameRateLinePeriodAndRetraceWindow) {
    for (size_t i = 0; i < std::size(kTimings); ++i) {
        const TimingCase& c = kTimings[i];
        SCOPED_TRACE(i);
        VM m(c.machine);
        VM::LoadRecord(ParseRecord(TimingRecord(i)));
        Settle();
        ASSERT_FALSE(m.sink.formats.empty());
        const SinkFormat& f = m.sink.formats.back();
        EXPECT_NEAR(f.fps, c.fps, 0.001);
        EXPECT_EQ(f.width, c.width);
        EXPECT_EQ(f.height, c.height);
        EXPECT_EQ(f.bpp, c.bpp);
        EXPECT_EQ(f.doubleWidth, c.doubleWidth);
        EXPECT_EQ(f.doubleHeight, c.doubleHeight);
        EXPECT_NEAR(f.ratio, c.aspect, 0.0001);
        // Kept as a copy, because its start time is still needed after the second call to
        // NextFrame.
        const SinkFrame first = VM::NextFrame();
        const SinkFrame second = VM::NextFrame();
        EXPECT_NEAR(second.startMs - first.startMs, 1000.0 / c.fps, 0.001);
        EXPECT_EQ(second.lines.size(), c.height);
        if (c.lineMs > 0) {
            ASSERT_GE(second.lineMs.size(), 3u);
            // Only rows drawn line by line have a line period to compare; in the batched ones
            // several lines arrive at the same moment.
            EXPECT_NEAR(second.lineMs[2] - second.lineMs[1], c.lineMs, 0.0001);
        }
        // The retrace window, sampled every microsecond through input status 1.
        const double start = VGA_Adapter.scan.frameStartMs + 1000.0 / c.fps;
        // -1 means not seen yet. Sampling starts 0.05 ms before the expected edge: the first
        // sample with bit 3 set gives on, the first clear one after it gives off. Steps of 0.001
        // ms keep both within the 0.002 ms tolerance, and a retrace that never shows leaves -1 and
        // fails.
        double on = -1, off = -1;
        for (double t = c.retraceStartMs - 0.05; t < c.retraceEndMs + 0.05; t += 0.001) {
            VM::AdvanceTo(start + t);
            const bool retrace = VM::In(0x3DA) & 0x08;
            if (retrace && on < 0) on = t;
            if (!retrace && on >= 0 && off < 0) off = t;
        }
        EXPECT_NEAR(on, c.retraceStartMs, 0.002);
        EXPECT_NEAR(off, c.retraceEndMs, 0.002);
    }
}

TEST(VgaTiming, TotalsOfNothingAreSlowedToTheHighestRateAndSlowModesKeepTheirs) {
    VM m;
    VM::LoadRecord(ParseRecord(VGA_RECORD_MODE13));
    Settle();
    // Captures the output from before the first excessive setting, so that every message about the
    // limit is counted.
    testing::internal::CaptureStdout();
    VM::Crtc(0x11, 0x0E);
    VM::Crtc(0x00, 0x00);
    VM::Crtc(0x06, 0x00);
    // The horizontal total is 0 + 5 and the vertical 0 + 2, so a frame would last 10 character
    // clocks: 3146875 / 10 is about 314,687 frames a second.
    VM::Crtc(0x07, 0x10);   // H 5, V 2: over 300,000 frames a second
    VM::Advance(100);
    const double t0 = VM::Now();
    // Counting starts after the first rebuild has run. The two advances of 100 ms that follow make
    // up the 0.2 s in the check, with two frames of tolerance for the ends and the second rebuild.
    const unsigned begun = m.sink.begun;
    VM::Advance(100);
    VM::Crtc(0x06, 0x01);   // a second rebuild above the limit logs nothing more
    VM::Advance(100);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NEAR(m.sink.formats.back().fps, VGA_MAX_FPS, 0.001);
    EXPECT_NEAR(m.sink.begun - begun, VGA_MAX_FPS * 0.2, 2.0) << "frames since " << t0;
    // A bounded queue shows that frame events do not pile up when the registers ask for an extreme
    // rate.
    EXPECT_LT(PIC_QueuedEventCount(), 16u);
    size_t lines = 0;
    for (size_t p = log.find("VGA:"); p != std::string::npos; p = log.find("VGA:", p + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << log;

    // Selects the 28.322 MHz clock; with 9-dot characters that is 3146888 characters a second.
    VM::Out(0x3C2, 0x67);
    VM::Seq(1, 0x08);       // half dot clock: H doubled
    VM::Crtc(0x00, 0xFF);
    VM::Crtc(0x06, 0xFF);
    VM::Crtc(0x07, 0x31);   // V = 255 + 256 + 512 + 2
    VM::Advance(400);
    // H is (255 + 5) x 2 = 520 and V is 1025, so a frame takes about 169 ms, or 5.9 frames a
    // second. The limit works only at the fast end, and such a slow rate passes unchanged.
    EXPECT_NEAR(m.sink.formats.back().fps, 3146888.0 / (520.0 * 1025.0), 0.001);
}

TEST(VgaTiming, BlankEndingBelowTheDisplayGivesAnEmptyPictureNotAHugeOne) {
    VM m;
    VM::LoadRecord(ParseRecord(VGA_RECORD_MODE13));
    Settle();
    VM::Crtc(0x11, 0x0E);
    // Bit 1, the display end's bit 8, is clear here, so the 20h written next means 33 lines, while
    // bits 0 and 3 keep the total and the blank start above 256.
    VM::Crtc(0x07, 0x19);   // V 449, display end 33, blank start 440 ...
    VM::Crtc(0x12, 0x20);
    VM::Crtc(0x15, 0xB7);
    // Only the low byte of the blank end is held, so it is found by counting on from the start:
    // (37h - B7h) modulo 256 is 128, and 440 + 128 = 568.
    VM::Crtc(0x16, 0x37);   // ... blank end 568, past the total: 56 lines skipped
    VM::Advance(200);
    ASSERT_FALSE(m.sink.formats.empty());
    // 33 displayed lines less 56 skipped would be -23, which unsigned arithmetic turns into a huge
    // height. The result has to be 0.
    EXPECT_EQ(m.sink.formats.back().height, 0u);
    const SinkFrame& f = VM::NextFrame();
    // Frames keep coming even with nothing to show, so NextFrame still returns, with one line at
    // most.
    EXPECT_LE(f.lines.size(), 1u);
}

// ---- golden frames ----

uint8_t Pattern13(uint32_t x, uint32_t y) { return static_cast<uint8_t>((x * 3) ^ (y * 5) ^ (x >> 4)); }

// Writes one byte per pixel through the CPU's window, so mode 13h has to be loaded first. Pixel
// (5, 2) goes to A0000h + 645 = A0285h and gets 15 xor 10 xor 0 = 5.
void FillMode13() {
    for (uint32_t y = 0; y < 200; ++y)
        for (uint32_t x = 0; x < 320; ++x) MEMORY_WriteByte(0xA0000 + y * 320 + x, Pattern13(x, y));
}

TEST(VgaGolden, Mode13hThroughTheDacBothChainedViews) {
    for (const bool compat : {false, true}) {
        SCOPED_TRACE(compat ? "chain-4 with the linear copy" : "direct-mapped");
        VM m;
        VM::LoadRecord(ParseRecord(VGA_RECORD_MODE13));
        // Chosen before FillMode13, so that the picture is written through the same view it is
        // later shown from.
        if (compat) VGA_SetCompatChain4(true);
        const auto dac = LoadTestDac();
        FillMode13();
        Settle();
        const SinkFrame& f = VM::NextFrame();
        ExpectFrame(f, 320, 400, [&](uint64_t x, uint64_t y) {
            const auto& c = dac[Pattern13(static_cast<uint32_t>(x), static_cast<uint32_t>(y / 2))];
            // These frames have 16 bits per pixel, so the reference takes the same loss through
            // 5-6-5; the 8-bit frames further down are compared with Widen instead.
            return From565(Rgb565(c[0], c[1], c[2]));
        }, compat ? "vga_mode13_chain4" : "vga_mode13");
    }
}

TEST(VgaGolden, LineCompareSplitsTheScreenBackToAddressZero) {
    VM m;
    VM::LoadRecord(ParseRecord(VGA_RECORD_MODE13));
    const auto dac = LoadTestDac();
    FillMode13();
    VM::Crtc(0x07, 0x0F);   // protected, but bit 4 still reaches the line compare
    // Two scan lines per row. Bit 6, the line compare's bit 9, is clear, and with bit 8 cleared
    // above the split is at exactly 100.
    VM::Crtc(0x09, 0x01);
    VM::Crtc(0x18, 100);
    VM::Crtc(0x0C, 0x0F);
    // 0FA0h is 4000 doublewords, 16000 bytes, which is 50 rows of 320.
    VM::Crtc(0x0D, 0xA0);   // start at doubleword 0FA0h: row 50
    Settle();
    const SinkFrame& f = VM::NextFrame();
    ExpectFrame(f, 320, 400, [&](uint64_t x, uint64_t y) {
        const uint32_t row = y <= 100 ? 50 + static_cast<uint32_t>(y) / 2 : static_cast<uint32_t>(y - 101) / 2;
        const auto& c = dac[Pattern13(static_cast<uint32_t>(x), row)];
        return From565(Rgb565(c[0], c[1], c[2]));
    }, "vga_line_compare");
}

uint8_t Colour12(uint32_t x, uint32_t y) { return static_cast<uint8_t>((x / 3 + y * 7 + (x ^ y) / 64) & 15); }

TEST(VgaGolden, Mode12hPlanesThroughThePaletteAndDac) {
    VM m;
    const ModeRecord rec = ParseRecord(VGA_RECORD_MODE12);
    VM::LoadRecord(rec);
    const auto dac = LoadTestDac();
    for (int p = 0; p < 4; ++p) {
        // Opens one plane at a time, since all four planes share the same addresses at A0000h.
        VM::Seq(2, static_cast<uint8_t>(1 << p));
        for (uint32_t y = 0; y < 480; ++y) {
            for (uint32_t b = 0; b < 80; ++b) {
                uint8_t v = 0;
                // Plane p takes bit p of the colour, with the leftmost pixel in bit 7. Pixel (9,
                // 1) has colour 3 + 7 + 0 = 10, binary 1010, so bit 6 of byte 1 in that row is set
                // in planes 1 and 3 only.
                for (uint32_t k = 0; k < 8; ++k) v |= static_cast<uint8_t>(((Colour12(b * 8 + k, y) >> p) & 1) << (7 - k));
                MEMORY_WriteByte(0xA0000 + y * 80 + b, v);
            }
        }
    }
    VM::Seq(2, 0x0F);
    Settle();
    const SinkFrame& f = VM::NextFrame();
    ExpectFrame(f, 640, 480, [&](uint64_t x, uint64_t y) {
        // A colour goes through two tables: the attribute palette turns it into a DAC index of six
        // bits, and the DAC gives the components.
        const auto& c = dac[rec.attr[Colour12(static_cast<uint32_t>(x), static_cast<uint32_t>(y))] & 0x3F];
        return From565(Rgb565(c[0], c[1], c[2]));
    }, "vga_mode12");
}

// Modes 04h and 06h: CGA-compatible memory at B8000h, even lines in the first 8 KB bank and odd
// lines in the second, 2 or 1 bits per pixel with the leftmost pixel in the high bits.
constexpr const char* kRecord04 =
    "28 18 08 00 40 09 00 00 02 63 2D 27 28 90 2B 80 BF 1F 00 C1 00 00 00 00 00 00 9C 8E 8F 14 00 96 B9 A2 FF "
    "00 13 15 17 02 04 06 07 10 11 12 13 14 15 16 17 01 00 0F 00 00 00 00 00 00 20 0F 0F FF";
constexpr const char* kRecord06 =
    "50 18 08 00 40 09 0F 00 02 63 5F 4F 50 82 54 80 BF 1F 00 C1 00 00 00 00 00 00 9C 8E 8F 28 00 96 B9 C2 FF "
    "00 17 17 17 17 17 17 17 17 17 17 17 17 17 17 17 01 00 01 00 00 00 00 00 00 00 0F 0F FF";

// The line number enters the value, so a picture with the even and odd banks swapped would not
// match.
uint8_t CgaByte(uint32_t b, uint32_t y) { return static_cast<uint8_t>(b * 29 + y * 3 + (y >> 3)); }

TEST(VgaGolden, CgaCompatibleModesOnVga) {
    struct Case { const char* record; uint64_t width; uint32_t bits; const char* name; };
    for (const Case& c : {Case{kRecord04, 320, 2, "vga_mode04"}, Case{kRecord06, 640, 1, "vga_mode06"}}) {
        SCOPED_TRACE(c.name);
        VM m;
        const ModeRecord rec = ParseRecord(c.record);
        VM::LoadRecord(rec);
        EXPECT_EQ(VGA_Adapter.kind, c.bits == 2 ? VMK_CGA_4COLOR : VMK_CGA_2COLOR);
        const auto dac = LoadTestDac();
        for (uint32_t y = 0; y < 200; ++y)
            for (uint32_t b = 0; b < 80; ++b) MEMORY_WriteByte(0xB8000 + (y & 1) * 0x2000 + (y >> 1) * 80 + b, CgaByte(b, y));
        Settle();
        const SinkFrame& f = VM::NextFrame();
        EXPECT_EQ(f.bpp, 8u);
        ExpectFrame(f, c.width, 200, [&](uint64_t x, uint64_t y) {
            const uint32_t perByte = 8 / c.bits;
            const uint8_t byte = CgaByte(static_cast<uint32_t>(x / perByte), static_cast<uint32_t>(y));
            // Moves the wanted pixel down to bit 0. In mode 04h pixel 5 is the second of byte 1,
            // so the shift is 8 - 2 x 2 = 4 and bits 5-4 are taken.
            const uint32_t shift = 8 - c.bits * (static_cast<uint32_t>(x % perByte) + 1);
            const uint8_t v = static_cast<uint8_t>((byte >> shift) & ((1u << c.bits) - 1));
            const auto& e = dac[rec.attr[v] & 0x3F];
            return Widen(e[0], e[1], e[2]);
        }, c.name);
    }
}

// ---- text ----

uint8_t Glyph(uint32_t ch, uint32_t row) { return static_cast<uint8_t>((ch * 37 + row * 11) ^ (row << 4) ^ (ch >> 3)); }

struct TextScreen {
    uint8_t ch[25][80], at[25][80];
};

// Without blinking, bit 7 of each attribute is masked off, so the picture is the same in every
// frame and a single one can be compared.
TextScreen MakeScreen(bool blinking) {
    TextScreen s{};
    for (int r = 0; r < 25; ++r) {
        for (int c = 0; c < 80; ++c) {
            // Codes wrap after 256 cells, so the 2000 cells show every character several times.
            s.ch[r][c] = static_cast<uint8_t>(r * 80 + c);
            s.at[r][c] = static_cast<uint8_t>((r * 7 + c * 3) & (blinking ? 0xFF : 0x7F));
        }
    }
    s.ch[3][10] = 0xC4;   // a line-drawing character joins its neighbour in 9-dot text
    s.ch[3][11] = 0x41;
    return s;
}

void LoadTextMode(const char* record, const TextScreen& s, uint32_t glyph_bytes) {
    VM::LoadRecord(ParseRecord(record));
    // The font can only be written with the window moved to A0000h and plane 2 alone open, which
    // these three writes arrange. The record's own values are put back before any text is stored.
    VM::Gc(6, 0x04);   // the font plane at A0000h
    VM::Gc(5, 0x00);
    VM::Seq(2, 0x04);
    // Glyphs start every 32 bytes whatever their height, so a 14-line font leaves the last 18
    // bytes of each slot unwritten.
    for (uint32_t ch = 0; ch < 256; ++ch)
        for (uint32_t row = 0; row < glyph_bytes; ++row) MEMORY_WriteByte(0xA0000 + ch * 32 + row, Glyph(ch, row));
    const ModeRecord rec = ParseRecord(record);
    // The record's sequencer values begin with register 1, so seq[1] belongs to register 2; the
    // graphics controller values are indexed directly.
    VM::Seq(2, rec.seq[1]);
    VM::Gc(5, rec.gctl[5]);
    VM::Gc(6, rec.gctl[6]);
    for (int r = 0; r < 25; ++r) {
        for (int c = 0; c < 80; ++c) {
            // Character and attribute alternate: row 1, column 5 is cell 85, with its character at
            // B80AAh and its attribute at B80ABh.
            MEMORY_WriteByte(0xB8000 + (r * 80 + c) * 2, s.ch[r][c]);
            MEMORY_WriteByte(0xB8000 + (r * 80 + c) * 2 + 1, s.at[r][c]);
        }
    }
}

// The text picture as the hardware draws it: 8 or 9 dots per cell, attribute bit 7 the blink
// bit, the ninth dot of C0h-DFh repeating the eighth when line graphics are on, the cursor a
// block of its cell's foreground on its scan lines.
struct TextReference {
    // Only pointed to, so the screen has to outlive the reference.
    const TextScreen* s;
    uint32_t dots, rowLines;
    bool lineGraphics, blinkHidden, cursorShown;
    // -1 matches no cell and so means no cursor.
    int cursorCell;
    uint32_t cursorFirst, cursorLast;

    uint8_t Colour(uint64_t x, uint64_t y) const {
        const uint32_t r = static_cast<uint32_t>(y / rowLines), l = static_cast<uint32_t>(y % rowLines);
        const uint32_t c = static_cast<uint32_t>(x / dots), k = static_cast<uint32_t>(x % dots);
        const uint8_t ch = s->ch[r][c], at = s->at[r][c];
        const uint8_t fg = at & 0x0F, bg = (at >> 4) & 0x07;   // blink on: no bright backgrounds
        // Tested before blinking, so the cursor stays visible over a hidden character. It covers
        // eight dots; the ninth follows the character rules below.
        if (cursorShown && static_cast<int>(r * 80 + c) == cursorCell && l >= cursorFirst && l <= cursorLast && k < 8) {
            return fg;
        }
        uint8_t lit = Glyph(ch, l);
        if ((at & 0x80) && blinkHidden) lit = 0;
        if (k < 8) return (lit >> (7 - k) & 1) ? fg : bg;
        // Uses lit after the blink test, so the repeated ninth dot disappears together with a
        // hidden character.
        if (lineGraphics && ch >= 0xC0 && ch <= 0xDF) return (lit & 1) ? fg : bg;
        return bg;
    }
};

Rgb VgaTextRgb(const ModeRecord& rec, const std::array<std::array<uint8_t, 3>, 256>& dac, uint8_t colour) {
    const auto& c = dac[rec.attr[colour] & 0x3F];
    return From565(Rgb565(c[0], c[1], c[2]));
}

TEST(VgaGolden, Mode3TextBlinkAndCursorFrameCounts) {
    for (const bool eightDot : {false, true}) {
        SCOPED_TRACE(eightDot ? "8-dot" : "9-dot");
        VM m;
        // The sink has to hold every frame of the run, as the comparison comes only after the
        // clock has advanced. At least 64 are needed, two full cycles of 32.
        m.sink.keepFrames = 70;
        const TextScreen screen = MakeScreen(true);
        LoadTextMode(VGA_RECORD_MODE3, screen, 16);
        const ModeRecord rec = ParseRecord(VGA_RECORD_MODE3);
        const auto dac = LoadTestDac();
        if (eightDot) VM::Seq(1, 0x01);
        VM::Crtc(0x0E, 0x00);
        VM::Crtc(0x0F, 85);   // row 1, column 5
        Settle();
        const double since = VM::Now();
        VM::Advance(66 * 1000.0 / 70.0866);
        std::vector<int> states;
        for (const SinkFrame& f : m.sink.frames) {
            // Frames that began before the registers had settled may still show the old mode or a
            // half-written screen.
            if (f.startMs < since) continue;
            int match = -1;
            for (int state = 0; state < 4 && match < 0; ++state) {
                TextReference ref{&screen, eightDot ? 8u : 9u, 16, true, (state & 2) != 0, (state & 1) != 0, 85, 13, 14};
                // Checking the size first keeps the pixel reads inside the frame, and both loops
                // stop at the first difference.
                bool same = f.width == (eightDot ? 640u : 720u) && f.lines.size() == 400;
                for (uint64_t y = 0; same && y < 400; ++y)
                    for (uint64_t x = 0; same && x < f.width; ++x)
                        same = PixelRgb(f, x, y) == VgaTextRgb(rec, dac, ref.Colour(x, y));
                if (same) match = state;
            }
            if (match < 0) {
                const std::string png = WriteFramePng(f, eightDot ? "vga_mode3_8dot" : "vga_mode3_9dot");
                FAIL() << "frame at " << f.startMs << " matches no blink and cursor state (frame in " << png << ")";
            }
            states.push_back(match);
        }
        ASSERT_GE(states.size(), 64u);
        // Frame counter bits: the cursor shows in 8 frames of 16, blinking text hides in 16 of 32.
        int offset = -1;
        // The frame counter's value at the first frame is unknown, so all 32 starting points are
        // tried; one of them has to explain the whole sequence.
        for (int o = 0; o < 32 && offset < 0; ++o) {
            bool fits = true;
            for (size_t n = 0; n < states.size(); ++n) {
                const int k = static_cast<int>((n + o) % 32);
                // Over one cycle the states run 0 for eight frames, then 1, 2 and 3 for eight
                // each.
                fits = fits && states[n] == ((k & 8) ? 1 : 0) + ((k & 16) ? 2 : 0);
            }
            if (fits) offset = o;
        }
        EXPECT_GE(offset, 0) << "blink and cursor do not follow the frame counter";
    }
}

TEST(VgaGolden, EgaTextOf350LinesDrawnInBatches) {
    VM m("ega");
    const TextScreen screen = MakeScreen(false);
    LoadTextMode(EGA_RECORD_MODE3, screen, 14);
    const ModeRecord rec = ParseRecord(EGA_RECORD_MODE3);
    VM::Crtc(0x0E, 0x3F);
    // Cell 3FFFh is 16383, far past the 2000 cells on the screen.
    VM::Crtc(0x0F, 0xFF);   // the cursor off the screen
    Settle();
    const SinkFrame& f = VM::NextFrame();
    const TextReference ref{&screen, 8, 14, false, false, false, -1, 0, 0};
    ExpectFrame(f, 640, 350, [&](uint64_t x, uint64_t y) {
        // With 350 lines all six palette bits count: the low three add 42 to blue, green and red,
        // the high three add 21. For example, 14h is red 42 and green 21, which is brown.
        const uint8_t e = rec.attr[ref.Colour(x, y)] & 0x3F;   // the EGA's 64 fixed colours
        const uint8_t r = (e & 4 ? 42 : 0) + (e & 32 ? 21 : 0), g = (e & 2 ? 42 : 0) + (e & 16 ? 21 : 0),
                      b = (e & 1 ? 42 : 0) + (e & 8 ? 21 : 0);
        return Widen(r, g, b);
    }, "ega_mode3");
    // Batches: the lines of a frame arrive in four bursts.
    size_t bursts = 1;
    // Lines of one batch carry the same time, so each change between neighbours starts a new
    // burst; the count begins at 1 for the first.
    for (size_t i = 1; i < f.lineMs.size(); ++i) bursts += f.lineMs[i] != f.lineMs[i - 1];
    EXPECT_EQ(bursts, 4u);
}

TEST(VgaGolden, S3TextIsEightDotsAndMode13hLinearWithDoubledLines) {
    {
        VM m("svga_s3");
        const TextScreen screen = MakeScreen(false);
        LoadTextMode(VGA_RECORD_MODE3, screen, 16);
        const ModeRecord rec = ParseRecord(VGA_RECORD_MODE3);
        const auto dac = LoadTestDac();
        VM::Crtc(0x0E, 0x3F);
        VM::Crtc(0x0F, 0xFF);
        Settle();
        const SinkFrame& f = VM::NextFrame();
        EXPECT_EQ(f.bpp, 8u);
        // The record is the one that gives 9-dot cells on the plain VGA, but here the width is 80
        // x 8 = 640.
        const TextReference ref{&screen, 8, 16, true, false, false, -1, 0, 0};
        ExpectFrame(f, 640, 400, [&](uint64_t x, uint64_t y) {
            const auto& c = dac[rec.attr[ref.Colour(x, y)] & 0x3F];
            return Widen(c[0], c[1], c[2]);
        }, "s3_mode3");
        size_t bursts = 1;   // SVGA cards draw in four batches
        for (size_t i = 1; i < f.lineMs.size(); ++i) bursts += f.lineMs[i] != f.lineMs[i - 1];
        EXPECT_EQ(bursts, 4u);
    }
    {
        // A block of its own ends the first machine before this one is built, because both work on
        // the same global adapter state.
        VM m("svga_s3");
        VM::LoadRecord(ParseRecord(VGA_RECORD_MODE13));
        const auto dac = LoadTestDac();
        FillMode13();
        Settle();
        ASSERT_FALSE(m.sink.formats.empty());
        // The picture arrives as 200 lines with a request to double them, where the plain VGA
        // above delivers all 400 lines itself.
        EXPECT_TRUE(m.sink.formats.back().doubleHeight);
        const SinkFrame& f = VM::NextFrame();
        ExpectFrame(f, 320, 200, [&](uint64_t x, uint64_t y) {
            const auto& c = dac[Pattern13(static_cast<uint32_t>(x), static_cast<uint32_t>(y))];
            return Widen(c[0], c[1], c[2]);
        }, "s3_mode13");
    }
}

TEST(VgaGolden, SameRegistersAgainNeitherResendTheFormatNorRestartTheFrame) {
    VM m;
    const ModeRecord rec = ParseRecord(VGA_RECORD_MODE13);
    VM::LoadRecord(rec);
    Settle();
    const size_t formats = m.sink.formats.size();
    const unsigned aborted = m.sink.aborted;
    VM::LoadRecord(rec);
    // Bit 3 halves the dot clock, so the rebuild is really requested. By the time it runs the
    // registers describe the old mode again, and it must find nothing to change.
    VM::Seq(1, 0x09);   // a rebuild is asked for; the registers are back before it runs
    VM::Seq(1, 0x01);
    VM::Advance(200);
    EXPECT_EQ(m.sink.formats.size(), formats);
    // The count of aborted frames shows that the frame in progress was not cut short, which an
    // unchanged format list alone would not prove.
    EXPECT_EQ(m.sink.aborted, aborted);
}

}  // namespace
