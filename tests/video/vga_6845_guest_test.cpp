// A guest program on the normal core sets the 6845 machines' modes through INT 10h and through
// the ports and draws into video memory; every frame that reaches the render stage matches a
// per-pixel reference of palette indices, through the blink and cursor phases of text.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "frontend/gfx.h"
#include "machine/builder.h"
#include "processor/cpu.h"
#include "video/bios/fonts.h"
#include "video/vga.h"
#include "video/video_support.h"

namespace {

using VM = VideoMachine;

// What the guest writes at video memory offset i.
uint8_t F(uint64_t i) { return static_cast<uint8_t>((i * 7) ^ (i >> 5)); }
// Complement of F, so a frame fetched from the wrong Hercules page differs in every pixel.
uint8_t G(uint64_t i) { return static_cast<uint8_t>(F(i) ^ 0xFF); }

// Bit 7 is the leftmost pixel. x may be a full screen coordinate, as only its remainder by 8
// counts.
bool Bit(uint8_t b, uint64_t x) { return (b >> (7 - x % 8)) & 1; }

// A frame's text phases: blinking characters hidden when bit 4 of the frame count is set, the
// cursor shown when bit 3 is.
struct Phase {
    bool blinkHidden, cursorShown;
};
using Reference = std::function<uint8_t(uint64_t x, uint64_t y, Phase p)>;

// Without blink, attribute bit 7 is the background's intensity. Both cursor lines are inclusive
// and count from the top of the cell.
struct TextShape {
    uint64_t columns;
    bool blink;
    uint8_t cursorFirst, cursorLast;
};

Reference ColourText(TextShape t) {
    return [t](uint64_t x, uint64_t y, Phase p) -> uint8_t {
        const uint64_t cell = (y / 8) * t.columns + x / 8, line = y % 8;
        // Both wrap at 256: cell 300 holds character 44 and attribute 84h, a blinking red on
        // black.
        const uint8_t ch = static_cast<uint8_t>(cell), attr = static_cast<uint8_t>(cell * 3);
        bool lit = Bit(INT10_Font8x8[ch * 8 + line], x);
        if (t.blink && (attr & 0x80) && p.blinkHidden) lit = false;
        // Row 2, column 5: cell 165 with 80 columns, 85 with 40. The attributes there are EFh and
        // FFh, so the cursor is colour 15 in both widths.
        const uint64_t cursor = 2 * t.columns + 5;
        // Comes before the glyph's own result, because the cursor covers the character and stays
        // visible while the character is blinked off.
        if (p.cursorShown && cell == cursor && line >= t.cursorFirst && line <= t.cursorLast)
            return static_cast<uint8_t>(cursor * 3) & 0x0F;
        // Attribute 84h has background 0 when bit 7 means blink, and 8 when it means intensity.
        return lit ? attr & 0x0F : (t.blink ? (attr >> 4) & 7 : attr >> 4);
    };
}

// Seven entries against 80 columns move the pattern by three cells from one row to the next, so an
// attribute doesn't stay in fixed columns.
constexpr uint8_t kMonoAttrs[7] = {0x00, 0x01, 0x07, 0x08, 0x70, 0x80, 0x88};

// The mask 77h drops the blink and intensity bits, so 00h, 08h, 80h and 88h are all black whether
// lit or not. 70h is reverse video; the rest are light on black.
uint8_t MonoColour(uint8_t attr, bool lit) {
    if ((attr & 0x77) == 0) return 0;
    if ((attr & 0x77) == 0x70) return lit ? ((attr & 0x08) ? 15 : 0) : 7;
    return lit ? ((attr & 0x08) ? 15 : 7) : 0;
}

uint8_t HerculesText(uint64_t x, uint64_t y, Phase p) {
    const uint64_t cell = (y / 14) * 80 + x / 8, line = y % 14;
    // The font holds 14 bytes per character, one for each line of the cell.
    const uint8_t ch = static_cast<uint8_t>(cell), attr = kMonoAttrs[cell % 7];
    bool lit = Bit(INT10_Font8x14[ch * 14 + line], x);
    if ((attr & 0x77) == 0x01 && line == 13) lit = true;   // underline row
    if ((attr & 0x80) && p.blinkHidden) lit = false;
    // Cell 165 is row 2, column 5. 165 % 7 = 4 picks attribute 70h, so the cursor is drawn in
    // colour 0 on a background of 7.
    if (p.cursorShown && cell == 165 && line >= 0x0B && line <= 0x0C) {
        const uint8_t a = kMonoAttrs[165 % 7];
        return (a & 0x08) ? 15 : ((a & 0x77) == 0x70 ? 0 : 7);
    }
    return MonoColour(attr, lit);
}

// Four colours from the colour select s: background, then the palette of bit 5 (or of mode 5's
// colour-burst bit) with bit 4's intensity.
std::array<uint8_t, 4> FourColours(uint8_t s, bool mode5) {
    // Intensity goes only to the three palette colours; the background keeps its own four bits.
    // 3Ah gives 10, 11, 13, 15 and 15h gives 5, 10, 12, 14.
    const uint8_t c0 = s & 0x0F, I = (s & 0x10) ? 8 : 0;
    if (mode5) return {c0, uint8_t(I + 3), uint8_t(I + 4), uint8_t(I + 7)};
    if (s & 0x20) return {c0, uint8_t(I + 3), uint8_t(I + 5), uint8_t(I + 7)};
    return {c0, uint8_t(I + 2), uint8_t(I + 4), uint8_t(I + 6)};
}

Reference FourColour(uint8_t select, bool mode5) {
    // Worked out once and captured by value, so the returned function doesn't depend on this
    // call's locals.
    const std::array<uint8_t, 4> c = FourColours(select, mode5);
    return [c](uint64_t x, uint64_t y, Phase) {
        // Odd lines lie 2000h above even ones, with 80 bytes a line and four pixels a byte. x = 5,
        // y = 3 reads offset 2051h and takes bits 5-4.
        const uint8_t b = F((y & 1) * 0x2000 + (y / 2) * 80 + x / 4);
        return c[(b >> (6 - 2 * (x % 4))) & 3];
    };
}

uint8_t TwoColour(uint64_t x, uint64_t y, Phase) {
    return Bit(F((y & 1) * 0x2000 + (y / 2) * 80 + x / 8), x) ? 15 : 0;
}

uint8_t LowRes16(uint64_t x, uint64_t y, Phase) {   // mode 8: pixels twice as wide
    // One byte covers four screen pixels, two for each nibble with the high one first, so 80 bytes
    // fill the 320-pixel line.
    const uint8_t b = F((y & 1) * 0x2000 + (y / 2) * 80 + x / 4);
    return (x % 4) < 2 ? b >> 4 : b & 0x0F;
}

uint8_t Mode9(uint64_t x, uint64_t y, Phase) {
    // Four banks of lines with 160 bytes each: x = 3, y = 5 reads offset 20A1h, low nibble.
    const uint8_t b = F((y & 3) * 0x2000 + (y / 4) * 160 + x / 2);
    return (x % 2) ? b & 0x0F : b >> 4;
}

uint8_t ModeA(uint64_t x, uint64_t y, Phase) {   // two planes: even byte low bit, odd byte high
    // Each pair of bytes covers eight pixels. x = 9 uses the pair at offset 2 of its line and bit
    // 6 of both bytes.
    const uint64_t at = (y & 3) * 0x2000 + (y / 4) * 160 + 2 * (x / 8);
    return static_cast<uint8_t>(Bit(F(at + 1), x) * 2 + Bit(F(at), x));
}

// Composite: luminance from the four dots around each pixel, colour from the byte's nibble.
uint8_t Composite(uint64_t x, uint64_t y, Phase) {
    const uint64_t base = (y & 1) * 0x2000 + (y / 2) * 80;
    // Dots beyond either edge count as dark. The position is signed because the first pixels look
    // up to two dots to the left of 0.
    auto dot = [base](int64_t p) { return p < 0 || p >= 640 ? 0 : int(Bit(F(base + p / 8), p)); };
    const int64_t p = static_cast<int64_t>(x);
    const int luma = dot(p - 2) + dot(p - 1) + dot(p) + dot(p + 1);
    const uint8_t b = F(base + x / 8);
    // Luminance runs from 0 to 4, so the indices lie between 80h and CFh; all four dots lit with
    // nibble Fh gives CFh.
    return static_cast<uint8_t>(0x80 + 16 * luma + ((x % 8) < 4 ? b >> 4 : b & 0x0F));
}

uint8_t Tweak160x100(uint64_t x, uint64_t y, Phase) {
    const uint64_t cell = (y / 2) * 80 + x / 8;
    // Must equal the attribute the guest stores for the cell: cell 100 gives F5h.
    const uint8_t attr = static_cast<uint8_t>((cell * 5) ^ (cell >> 6));
    // Cells are two lines high, so only the glyph's top two rows appear. DEh is the right half
    // block: the left four dots show the background and the right four the foreground. All four
    // upper bits count as background, with no blinking.
    return Bit(INT10_Font8x8[0xDE * 8 + y % 2], x) ? attr & 0x0F : attr >> 4;
}

Reference HerculesGraphics(bool page1) {
    return [page1](uint64_t x, uint64_t y, Phase) -> uint8_t {
        // 90 bytes make a 720-pixel line, in four banks: x = 17, y = 6 reads offset 405Ch.
        const uint64_t at = (y & 3) * 0x2000 + (y / 4) * 90 + x / 8;
        return Bit(page1 ? G(at) : F(at), x) ? 1 : 0;
    };
}

// The name also serves as the key by which the screen test finds a case and labels the picture of
// a failed frame, so it has to be unique.
struct GuestCase {
    const char* name;
    const char* machine;
    // Handed to the guest as they are. In the rows where which is 0, param1 is the BIOS mode and
    // param2 the colour select, with FFh where the reference expects the mode's default.
    uint8_t which, param1, param2;
    uint64_t width, height;
    Reference pixel;
    bool text;
};

const std::vector<GuestCase>& Cases() {
    // Built on the first call and kept, so pointers and references to its elements stay valid
    // between calls.
    static const std::vector<GuestCase> cases = {
        {"cga_mode3", "cga", 0, 3, 0xFF, 640, 200, ColourText({80, true, 6, 7}), true},
        {"cga_mode1", "cga", 0, 1, 0xFF, 320, 200, ColourText({40, true, 6, 7}), true},
        {"tandy_mode3", "tandy", 0, 3, 0xFF, 640, 200, ColourText({80, true, 6, 7}), true},
        {"tandy_mode1", "tandy", 0, 1, 0xFF, 320, 200, ColourText({40, true, 6, 7}), true},
        {"pcjr_mode3", "pcjr", 0, 3, 0xFF, 640, 200, ColourText({80, false, 6, 7}), true},
        {"pcjr_mode1", "pcjr", 0, 1, 0xFF, 320, 200, ColourText({40, false, 6, 7}), true},
        {"hercules_mode7", "hercules", 0, 7, 0xFF, 640, 350, HerculesText, true},
        {"cga_mode4", "cga", 0, 4, 0xFF, 320, 200, FourColour(0x30, false), false},
        {"cga_mode4_palette0", "cga", 0, 4, 0x00, 320, 200, FourColour(0x00, false), false},
        {"cga_mode4_palette0_bright", "cga", 0, 4, 0x15, 320, 200, FourColour(0x15, false), false},
        {"cga_mode4_palette1_bright", "cga", 0, 4, 0x3A, 320, 200, FourColour(0x3A, false), false},
        {"cga_mode5", "cga", 0, 5, 0xFF, 320, 200, FourColour(0x30, true), false},
        {"cga_mode6", "cga", 0, 6, 0xFF, 640, 200, TwoColour, false},
        {"tandy_mode4", "tandy", 0, 4, 0x21, 320, 200, FourColour(0x21, false), false},
        {"pcjr_mode4", "pcjr", 0, 4, 0x12, 320, 200, FourColour(0x12, false), false},
        {"tandy_mode6", "tandy", 0, 6, 0xFF, 640, 200, TwoColour, false},
        {"pcjr_mode6", "pcjr", 0, 6, 0xFF, 640, 200, TwoColour, false},
        {"tandy_mode8", "tandy", 0, 8, 0xFF, 320, 200, LowRes16, false},
        {"tandy_mode9", "tandy", 0, 9, 0xFF, 320, 200, Mode9, false},
        {"tandy_modeA", "tandy", 0, 10, 0xFF, 640, 200, ModeA, false},
        {"pcjr_mode8", "pcjr", 0, 8, 0xFF, 320, 200, LowRes16, false},
        {"pcjr_mode9", "pcjr", 0, 9, 0xFF, 320, 200, Mode9, false},
        {"pcjr_modeA", "pcjr", 0, 10, 0xFF, 640, 200, ModeA, false},
        {"cga_composite", "cga", 1, 0, 0, 640, 200, Composite, false},
        {"cga_160x100", "cga", 2, 0, 0, 640, 200, Tweak160x100, false},
        {"hercules_graphics_page0", "hercules", 3, 0x0A, 0, 720, 348, HerculesGraphics(false), false},
        {"hercules_graphics_page1", "hercules", 3, 0x8A, 0, 720, 348, HerculesGraphics(true), false},
        {"tandy_page_flip", "tandy", 4, 0, 0, 320, 200, Mode9, false},
    };
    return cases;
}

bool RunGuest(const GuestCase& c) {
    // The selectors have to be in guest memory before the program starts, so the machine must
    // already exist when this is called.
    MEMORY_WriteByte(0x500, c.which);
    MEMORY_WriteByte(0x501, c.param1);
    MEMORY_WriteByte(0x502, c.param2);
    return LoadGuestProgram("video/modes_6845.bin") && RunGuestUntilHalt(1000);
}

// The first differing pixel of the frame, or an empty string.
std::string Compare(const SinkFrame& f, const GuestCase& c, Phase p) {
    // Checked before any pixel, since the loops below index the lines by the expected size.
    if (f.width != c.width || f.lines.size() != c.height)
        return "frame " + std::to_string(f.width) + "x" + std::to_string(f.lines.size());
    for (uint64_t y = 0; y < c.height; ++y)
        for (uint64_t x = 0; x < c.width; ++x) {
            const uint8_t want = c.pixel(x, y, p);
            if (f.lines[y][x] != want)
                return "pixel " + std::to_string(x) + "," + std::to_string(y) + " is " + std::to_string(f.lines[y][x]) +
                       ", want " + std::to_string(want) + " (frame in " + WriteFramePng(f, c.name) + ")";
        }
    return "";
}

TEST(M6845Guest, ModesThroughTheBiosAndThePortsDrawAsTheirReferences) {
    for (const GuestCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        VM m(c.machine);
        ASSERT_TRUE(RunGuest(c)) << "the guest did not halt";
        VM::Advance(120);
        // Text: frames until each blink and cursor phase has been seen; graphics: one frame.
        bool seen[2][2] = {};
        // The two phase bits repeat every 32 frames, so 40 frames in a row pass through all four
        // combinations.
        for (int frames = 0; frames < (c.text ? 40 : 1); ++frames) {
            const SinkFrame& f = VM::NextFrame();
            const uint8_t count = VGA_Adapter.scan.frameCount;
            const Phase p{(count & 0x10) != 0, (count & 0x08) != 0};
            const std::string bad = Compare(f, c, p);
            EXPECT_EQ(bad, "") << "frame count " << int(count);
            // One bad frame is enough; going on would report and write a picture for each of the
            // others.
            if (!bad.empty()) break;
            seen[p.blinkHidden][p.cursorShown] = true;
        }
        // Skipped after a failure, because the loop may then have stopped before it saw every
        // phase.
        if (c.text && !HasFailure()) {
            EXPECT_TRUE(seen[0][0] && seen[0][1] && seen[1][0] && seen[1][1]);
        }
    }
}

// The sixteen colours the video BIOS loads on these machines, as 6-bit DAC levels.
constexpr std::array<std::array<uint8_t, 3>, 16> kColours = {{
    {0, 0, 0},    {0, 0, 42},   {0, 42, 0},   {0, 42, 42},   {42, 0, 0},   {42, 0, 42},   {42, 21, 0},   {42, 42, 42},
    {21, 21, 21}, {21, 21, 63}, {21, 63, 21}, {21, 63, 63}, {63, 21, 21}, {63, 21, 63}, {63, 63, 21}, {63, 63, 63},
}};

// Once per machine, the picture on SDL's dummy screen after the real render stage with no
// scaler; the screen is the frame at a whole scale. Outputs keep the top 5, 6 and 5 bits.
TEST(M6845Guest, FramesReachTheDummyScreenThroughTheRenderStage) {
    // SDL chooses its drivers when it starts, so these have to be set before GFX_StartSdl.
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // The last argument 0 keeps a value already in the environment, unlike the two calls above.
    setenv("VLM_TEST_STARTUP_PICTURE_MS", "0", 0);
    for (const char* name : {"cga_mode4_palette1_bright", "tandy_mode9", "pcjr_modeA", "hercules_graphics_page1"}) {
        SCOPED_TRACE(name);
        const GuestCase* found = nullptr;
        for (const GuestCase& c : Cases())
            if (std::string(c.name) == name) found = &c;
        ASSERT_NE(found, nullptr);
        const GuestCase& c = *found;
        const bool hercules = std::string(c.machine) == "hercules";
        GFX_StartSdl();
        {
            // The machine lives in this inner block so that it is destroyed before GFX_StopSdl
            // runs.
            auto machine = MACHINE_Build(std::string("[velmor]\nmachine=") + c.machine + "\n[render]\nscaler=none\n",
                                         FrontEnd::Host);
            // This machine is built without VideoMachine, so the test sets the cycle rate and
            // budget itself and turns automatic adjustment off, which keeps the guest's speed
            // fixed.
            cycles_per_ms = VM::CYCLES_PER_MS;
            cycles_banked = VM::CYCLES_PER_MS;
            cycles_left_slice = 0;
            cycles_autoadjust = false;
            // Only bit 1, which always reads as one on x86, is set; the guest starts with
            // interrupts disabled.
            guest_regs.flags = 0x2;
            ASSERT_TRUE(RunGuest(c)) << "the guest did not halt";
            VM::Advance(200);
            uint32_t w = 0, h = 0;
            ASSERT_TRUE(GFX_ScreenSize(w, h));
            // The divisions below need an exact whole scale, and a screen smaller than the frame
            // would make it zero.
            ASSERT_TRUE(w >= c.width && h >= c.height && w % c.width == 0 && h % c.height == 0) << w << "x" << h;
            const uint32_t xs = w / static_cast<uint32_t>(c.width), ys = h / static_cast<uint32_t>(c.height);
            EXPECT_EQ(ScreenMismatch(w, h,
                                     [&](uint32_t x, uint32_t y) {
                                         // Maps a screen pixel back to its frame pixel: at twice
                                         // the size, screen column 5 is frame column 2. The phase
                                         // is left empty because graphics references ignore it.
                                         const uint8_t index = c.pixel(x / xs, y / ys, Phase{});
                                         // Hercules graphics pixels show entry 7
                                         const auto& dac = kColours[hercules && index == 1 ? 7 : index];
                                         return Widen(dac[0], dac[1], dac[2]);
                                     }),
                      "");
        }
        GFX_StopSdl();
    }
}

}  // namespace
