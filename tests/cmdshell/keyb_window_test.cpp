// KEYB as a user meets it: typed at the prompt in velmor's window, then keys typed with xdotool
// on the US keyboard of the X server come out German, and the screenshot shows them in code
// page 858's glyphs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cmdshell/window_support.h"
#include "doskernel/keyboard_layout_data.h"

namespace {

using namespace window_support;

// The 8x16 glyph of a character in a code page of the first built-in CPI file.
std::vector<uint8_t> BuiltInGlyph16(uint16_t codepage, uint8_t ch) {
    const uint8_t* d = KEYBLAYOUT_CodePages1;
    auto w16 = [&](size_t at) { return static_cast<unsigned>(d[at] | d[at + 1] << 8); };
    auto d32 = [&](size_t at) { return w16(at) | w16(at + 2) << 16; };
    size_t entry = d32(19) + 2;
    for (unsigned i = w16(d32(19)); i > 0; --i, entry = d32(entry + 2)) {
        if (w16(entry + 16) != codepage) continue;
        for (size_t font = d32(entry + 24) + 6;; font += 6 + d[font] * 256u)
            if (d[font] == 16) return std::vector<uint8_t>(d + font + 6 + ch * 16, d + font + 6 + ch * 16 + 16);
    }
    return {};
}

// Whether the cell shows the glyph, light grey on black.
bool CellShows(const Screenshot& shot, int row, int column, const std::vector<uint8_t>& glyph) {
    if (shot.width != WIDTH || shot.height != HEIGHT || glyph.size() != CELL_H) return false;
    for (int line = 0; line < CELL_H; ++line)
        for (int dot = 0; dot < CELL_W; ++dot) {
            const bool lit = (glyph[line] >> (7 - dot)) & 1;
            if ((shot.At(column * CELL_W + dot, row * CELL_H + line)[0] > 0x55) != lit) return false;
        }
    return true;
}

class KeybWindow : public VelmorWindowTest {};

TEST_F(KeybWindow, AGermanLayoutTypesZForYAndTheEuroWithRightAlt) {
    Launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 'keyb gr'"));
    ASSERT_TRUE(Xdotool(x.display(), "key Return"));
    ASSERT_GE(WaitForRow(x, window, "Keyboard layout gr loaded for codepage 858"), 0) << velmor.Output();
    ASSERT_TRUE(Xdotool(x.display(), "key --delay 60 y Alt_R+e"));
    const int row = WaitForRow(x, window, "C:\\>z", false);
    ASSERT_GE(row, 0) << "y did not type z\n" << ScreenText(TakeScreenshot(x.display(), window));
    const std::vector<uint8_t> euro = BuiltInGlyph16(858, 0xD5);
    ASSERT_EQ(euro.size(), 16u);
    ASSERT_NE(euro, std::vector<uint8_t>(INT10_Font8x16 + 0xD5 * 16, INT10_Font8x16 + 0xD6 * 16));
    bool shown = false;
    for (int tries = 0; tries < 50 && !shown; ++tries) {
        shown = CellShows(TakeScreenshot(x.display(), window), row, 5, euro);
        if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(shown) << "no euro sign after the z\n" << ScreenText(TakeScreenshot(x.display(), window));
    Close();
}

}  // namespace
