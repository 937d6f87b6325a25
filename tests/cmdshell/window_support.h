// A user at velmor's window on a real X server: keys typed with xdotool, and text rows read back
// from xwd screenshots, drawn with the 8x16 ROM font in the text colours of mode 3.
// Header-only, so that each window test takes what it uses.
#pragma once
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "frontend/x11_support.h"
#include "video/bios/fonts.h"

namespace window_support {

inline constexpr int WAIT_MS = 15000;
inline constexpr int COLUMNS = 80, ROWS = 25, CELL_W = 8, CELL_H = 16;   // the default SVGA machine's mode 3
inline constexpr int WIDTH = COLUMNS * CELL_W, HEIGHT = ROWS * CELL_H;

struct TempDir {
    std::string path;
    TempDir() {
        char pattern[] = "/tmp/velmor-window-XXXXXX";
        if (mkdtemp(pattern)) path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline bool Xdotool(const std::string& display, const std::string& args) {
    return std::system(("DISPLAY=" + display + " timeout 10 xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// Whether text row `row` of the screenshot shows `text` from column 0, light grey on black
// (attribute 07h), and (with blanks_after) nothing after it.
inline bool RowShows(const Screenshot& shot, int row, const std::string& text, bool blanks_after = true) {
    if (shot.width != WIDTH || shot.height != HEIGHT) return false;
    const int columns = blanks_after ? COLUMNS : static_cast<int>(text.size());
    for (int column = 0; column < columns; ++column) {
        const uint8_t ch = column < static_cast<int>(text.size()) ? static_cast<uint8_t>(text[column]) : ' ';
        for (int line = 0; line < CELL_H; ++line) {
            const uint8_t bits = INT10_Font8x16[ch * CELL_H + line];
            for (int dot = 0; dot < CELL_W; ++dot) {
                const bool lit = (bits >> (7 - dot)) & 1;
                const uint8_t* p = shot.At(column * CELL_W + dot, row * CELL_H + line);
                for (int k = 0; k < 3; ++k) {
                    // DAC level 2Ah of 3Fh for grey, shown at 8 bits; any depth the output keeps.
                    const int want = lit ? 0xAA : 0x00;
                    if (std::abs(int(p[k]) - want) > 8) return false;
                }
            }
        }
    }
    return true;
}

// The first row (from `from` on) showing the text, or -1.
inline int RowShowing(const Screenshot& shot, const std::string& text, bool blanks_after = true, int from = 0) {
    for (int row = from; row < ROWS; ++row)
        if (RowShows(shot, row, text, blanks_after)) return row;
    return -1;
}

// The screenshot read back as text, a line per row, '?' for a cell that shows no character in
// grey on black: what a failing test prints.
inline std::string ScreenText(const Screenshot& shot) {
    if (shot.width != WIDTH || shot.height != HEIGHT) return "(a screenshot of " + std::to_string(shot.width) + "x" +
                                                             std::to_string(shot.height) + ") " + shot.error;
    std::string text;
    for (int row = 0; row < ROWS; ++row) {
        for (int column = 0; column < COLUMNS; ++column) {
            char shown = '?';
            for (int ch = 32; ch < 127 && shown == '?'; ++ch) {
                bool same = true;
                for (int line = 0; line < CELL_H && same; ++line)
                    for (int dot = 0; dot < CELL_W && same; ++dot) {
                        const bool lit = (INT10_Font8x16[ch * CELL_H + line] >> (7 - dot)) & 1;
                        same = (shot.At(column * CELL_W + dot, row * CELL_H + line)[1] > 0x55) == lit;
                    }
                if (same) shown = static_cast<char>(ch);
            }
            text += shown;
        }
        while (!text.empty() && text.back() == ' ') text.pop_back();
        text += '\n';
    }
    return text;
}

// Screenshots until a row from `from` on shows the text; that row, or -1 after `ms`.
inline int WaitForRow(const std::string& display, unsigned long window, const std::string& text,
                      bool blanks_after = true, int from = 0, int ms = WAIT_MS) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        const int row = RowShowing(TakeScreenshot(display, window), text, blanks_after, from);
        if (row >= 0 || std::chrono::steady_clock::now() >= deadline) return row;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// Screenshots until their text holds `part` (rows as ScreenText gives them); whether it did
// within `ms`.
inline bool WaitForText(const std::string& display, unsigned long window, const std::string& part, int ms = WAIT_MS) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (ScreenText(TakeScreenshot(display, window)).find(part) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace window_support
