// A guest program on the normal core reaches the video BIOS through INT 10h: it sets mode 13h,
// draws with AH=0Ch and straight into memory, switches to mode 3 and prints with AH=0Eh. The
// frames handed to the render stage match references built from the palettes and the 8x16
// ROM font.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "processor/cpu.h"
#include "video/bios/fonts.h"
#include "video/video_support.h"

namespace {

using VM = VideoMachine;
using Rgb = std::array<uint8_t, 3>;

bool RunGuest(bool stop_after_drawing) {
    MEMORY_WriteByte(0x500, stop_after_drawing ? 1 : 0);
    return LoadGuestProgram("video/bios/int10_draw_print.bin") && RunGuestUntilHalt(1000);
}

// A 6-bit DAC colour as the 16-bit frame carries it, widened back to 8 bits.
Rgb Shown(uint8_t r6, uint8_t g6, uint8_t b6) { return From565(Rgb565(r6, g6, b6)); }

// The standard 256-colour palette: 0-15 the CGA colours, 16-31 greys, nine rings of 24 hues
// (three intensities at three saturations), 248-255 black.
Rgb Vga256(uint8_t i) {
    static const uint8_t cga[16][3] = {{0, 0, 0}, {0, 0, 42}, {0, 42, 0}, {0, 42, 42}, {42, 0, 0}, {42, 0, 42},
                                       {42, 21, 0}, {42, 42, 42}, {21, 21, 21}, {21, 21, 63}, {21, 63, 21},
                                       {21, 63, 63}, {63, 21, 21}, {63, 21, 63}, {63, 63, 21}, {63, 63, 63}};
    static const uint8_t grey[16] = {0, 5, 8, 11, 14, 17, 20, 24, 28, 32, 36, 40, 45, 50, 56, 63};
    static const uint8_t levels[9][5] = {{0, 16, 31, 47, 63}, {31, 39, 47, 55, 63}, {45, 49, 54, 58, 63},
                                         {0, 7, 14, 21, 28},  {14, 17, 21, 24, 28}, {20, 22, 24, 26, 28},
                                         {0, 4, 8, 12, 16},   {8, 10, 12, 14, 16},  {11, 12, 13, 15, 16}};
    if (i < 16) return Shown(cga[i][0], cga[i][1], cga[i][2]);
    if (i < 32) return Shown(grey[i - 16], grey[i - 16], grey[i - 16]);
    if (i >= 248) return Shown(0, 0, 0);
    const uint8_t* l = levels[(i - 32) / 24];
    const int j = (i - 32) % 24;
    // Around the ring: blue to magenta, red, yellow, green, cyan and back towards blue.
    int r, g, b;
    if (j < 4) { r = j; g = 0; b = 4; }
    else if (j < 8) { r = 4; g = 0; b = 8 - j; }
    else if (j < 12) { r = 4; g = j - 8; b = 0; }
    else if (j < 16) { r = 16 - j; g = 4; b = 0; }
    else if (j < 20) { r = 0; g = 4; b = j - 16; }
    else { r = 0; g = 24 - j; b = 4; }
    return Shown(l[r], l[g], l[b]);
}

bool Matches(const SinkFrame& f, uint64_t width, uint64_t height, Rgb (*pixel)(uint64_t, uint64_t), const char* name) {
    EXPECT_EQ(f.width, width);
    EXPECT_EQ(f.lines.size(), height);
    if (f.width != width || f.lines.size() != height) return false;
    for (uint64_t y = 0; y < height; ++y)
        for (uint64_t x = 0; x < width; ++x)
            if (PixelRgb(f, x, y) != pixel(x, y)) {
                ADD_FAILURE() << "pixel " << x << "," << y << " differs (frame in " << WriteFramePng(f, name) << ")";
                return false;
            }
    return true;
}

Rgb Mode13(uint64_t x, uint64_t y) {
    const uint64_t row = y / 2;   // 200 lines scanned twice
    if (row >= 10 && row < 20 && x < 256) return Vga256(static_cast<uint8_t>(x));
    if (row >= 50 && row < 66 && x >= 100 && x < 132) return Vga256(0x28);
    return Vga256(0);
}

Rgb Mode3(uint64_t x, uint64_t y) {
    static const std::string lines[2] = {"Velmor BIOS", "ok"};
    const uint64_t row = y / 16, line = y % 16, column = x / 9, dot = x % 9;
    bool lit = false;
    if (row < 2 && column < lines[row].size() && dot < 8) {
        const uint8_t glyph = INT10_Font8x16[static_cast<uint8_t>(lines[row][column]) * 16 + line];
        lit = (glyph >> (7 - dot)) & 1;
    }
    return lit ? Shown(0x2A, 0x2A, 0x2A) : Shown(0, 0, 0);
}

TEST(Int10Guest, ProgramDrawsInModeThirteenAndPrintsInModeThree) {
    {
        VM m("vgaonly");
        ASSERT_TRUE(RunGuest(true)) << "the guest did not halt";
        VM::Advance(120);
        Matches(VM::NextFrame(), 320, 400, Mode13, "int10_guest_mode13");
    }
    {
        VM m("vgaonly");
        ASSERT_TRUE(RunGuest(false)) << "the guest did not halt";
        VM::Advance(120);
        Matches(VM::NextFrame(), 720, 400, Mode3, "int10_guest_mode3");
        EXPECT_EQ(MEMORY_ReadWord(0x450), 0x0102) << "cursor after \"ok\" on the second line";
    }
}

}  // namespace
