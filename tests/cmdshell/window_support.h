// A user at velmor's window on a real X server (Xvfb, SDL's x11 driver): velmor started as root
// on a host directory in a window of its own server, keys typed with xdotool, and text rows read
// back from xwd screenshots, drawn with the 8x16 ROM font in the text colours of mode 3.
// Header-only, so that each window test takes what it uses.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

inline int RowShowing(const Screenshot& shot, const std::string& text, bool blanks_after = true) {
    for (int row = 0; row < ROWS; ++row)
        if (RowShows(shot, row, text, blanks_after)) return row;
    return -1;
}

// The row that comes to show `text` within WAIT_MS; -1 when none did.
inline int WaitForRow(const XServer& x, unsigned long window, const std::string& text, bool blanks_after = true) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    for (;;) {
        const int row = RowShowing(TakeScreenshot(x.display(), window), text, blanks_after);
        if (row >= 0 || std::chrono::steady_clock::now() >= deadline) return row;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The text of a screen row, each cell read back by its 8x16 glyph in light grey on black; a cell
// that matches no printable character reads as '?'.
inline std::string RowText(const Screenshot& shot, int row) {
    std::string text;
    if (shot.width != WIDTH || shot.height != HEIGHT) return text;
    for (int column = 0; column < COLUMNS; ++column) {
        char found = '?';
        for (int ch = 0x20; ch < 0x7F && found == '?'; ++ch) {
            bool same = true;
            for (int line = 0; line < CELL_H && same; ++line) {
                const uint8_t bits = INT10_Font8x16[ch * CELL_H + line];
                for (int dot = 0; dot < CELL_W && same; ++dot)
                    same = ((bits >> (7 - dot)) & 1) == (shot.At(column * CELL_W + dot, row * CELL_H + line)[0] > 0x55);
            }
            if (same) found = static_cast<char>(ch);
        }
        text += found;
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// The whole screen as RowText reads it, a line per row: what a failing test prints.
inline std::string ScreenText(const Screenshot& shot) {
    std::string text;
    for (int row = 0; row < ROWS; ++row) text += RowText(shot, row) + "\n";
    return text;
}

// Screenshots until their ScreenText holds `part`; whether it did within WAIT_MS.
inline bool WaitForText(const XServer& x, unsigned long window, const std::string& part) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    for (;;) {
        if (ScreenText(TakeScreenshot(x.display(), window)).find(part) != std::string::npos) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// velmor run as root on the host directory `dos` (filled by the test first), in a window of its
// own X server (24 bits deep unless the fixture asks for another depth).
class VelmorWindowTest : public ::testing::Test {
protected:
    explicit VelmorWindowTest(int depth = 24) : x(depth) {}
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "velmor runs only as root";
        if (x.display().empty()) GTEST_SKIP() << "no X server could start: " << x.why();
        ASSERT_FALSE(home.path.empty());
        ASSERT_FALSE(dos.path.empty());
    }
    void TearDown() override {
        if (velmor.pid > 0 && velmor.Running()) velmor.Kill();
    }
    // Starts velmor (on the host directory, or on a file given) and waits for the prompt on C: (it
    // comes once the start-up lines have run; the cursor blinks after it).
    void Launch(const std::string& argument = "") {
        std::vector<std::string> env{"HOME=" + home.path, "DISPLAY=" + x.display(), "SDL_VIDEODRIVER=x11",
                                     "SDL_AUDIODRIVER=" + audio_driver, "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                     "VLM_TEST_STARTUP_PICTURE_MS=0",
                                     "LSAN_OPTIONS=suppressions=" VELMOR_SOURCE_DIR "/tests/frontend/lsan-x11.supp"};
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        velmor = Spawn({VELMOR_BINARY, argument.empty() ? dos.path : argument}, env, home.path, home.path + "/velmor.out");
        window = full_screen ? x.WaitForFullScreenPicture(WAIT_MS) : x.WaitForWindow("Velmor", WAIT_MS);
        ASSERT_NE(window, 0u) << velmor.Output();
        ASSERT_GE(WaitForRow(x, window, "C:\\>", false), 0) << "no C:\\> prompt in the window\n" << velmor.Output();
        // in full screen the keyboard is velmor's already
        ASSERT_TRUE(full_screen || Xdotool(x.display(), "windowfocus --sync " + std::to_string(window)));
    }
    // The window's close button ends velmor with status 0.
    void Close() {
        ASSERT_TRUE(x.RequestClose(window));
        int status = 0;
        ASSERT_TRUE(velmor.Wait(WAIT_MS, status)) << velmor.Output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << velmor.Output();
    }

    std::string audio_driver = "dummy";   // SDL's; set before Launch
    bool full_screen = false;              // velmor.conf says fullscreen=true; set before Launch
    std::vector<std::string> extra_env;
    XServer x;
    TempDir home, dos;
    Child velmor;
    unsigned long window = 0;
};

}  // namespace window_support
