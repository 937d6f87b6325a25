// The first prompt as a user meets it: velmor started with a host directory in a real window
// (Xvfb, SDL's x11 driver), a program's name typed with xdotool, and the program's line and the
// typed command then seen in a screenshot, drawn with the 8x16 ROM font in the text colours; then
// a typed COPY whose summary shows and whose file lands in the host directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cmdshell/window_support.h"

namespace {

using namespace window_support;

// velmor on a host directory with one guest program.
class ShellWindow : public VelmorWindowTest {
protected:
    // Copies `program` (a guest binary) into the directory as `name`, then starts velmor.
    void Start(const std::string& program, const std::string& name) {
        std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/cmdshell/" + program, dos.path + "/" + name);
        Launch();
    }
};

TEST_F(ShellWindow, TypedCommandsRunAProgramAndCopyFilesInTheHostDirectory) {
    Start("hello.bin", "HELLO.COM");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 hello"));
    ASSERT_TRUE(Xdotool(x.display(), "key Return"));

    const int output = WaitForRow(x, window, "Hello from a host directory!");
    ASSERT_GE(output, 1) << "the program's line is not in the window\n" << velmor.Output();
    const Screenshot shot = TakeScreenshot(x.display(), window);
    EXPECT_TRUE(RowShows(shot, output - 1, "C:\\>hello")) << "the typed command stands above its output";

    // A typed COPY joins two files into a new one on the host directory.
    ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 'copy hello.com+hello.com twice.com'"));
    ASSERT_TRUE(Xdotool(x.display(), "key Return"));
    std::string hello;
    {
        std::ifstream in(dos.path + "/HELLO.COM", std::ios::binary);
        hello.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(hello.empty());
    ASSERT_GE(WaitForRow(x, window, "   1 File(s) copied."), 0) << "no COPY summary in the window\n" << velmor.Output();
    std::ifstream twice(dos.path + "/TWICE.COM", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(twice), {}), hello + hello);

    Close();
}

// Keys typed in the window reach each console input function as DOS gives them: Ctrl-J and
// Ctrl-Enter (both LF) in a line read only start a new screen line; the character functions get
// the LF itself. The oracle is what the probe program recorded (see input_probe.asm).
TEST_F(ShellWindow, TypedKeysReachEachConsoleInputFunction) {
    Start("input_probe.bin", "PROBE.COM");
    if (HasFatalFailure()) return;

    const auto recorded = [&] {
        std::ifstream in(dos.path + "/GOT.TXT", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Each case records something the one before did not, so a stale file never passes.
    const struct {
        const char* command;
        const char* keys;
        std::string got;
    } cases[] = {
        {"probe A1", "a ctrl+j b ctrl+Return c Return", "\x03" "abc\r"},
        {"probe 13", "x ctrl+j y", "x\ny"},
        {"probe 73", "p ctrl+j q", "p\nq"},
        {"probe 83", "s ctrl+j t", "s\nt"},
        {"probe F1", "a ctrl+j b Return", "\x04" "ab\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(Xdotool(x.display(), std::string("type --delay 30 '") + c.command + "'"));
        ASSERT_TRUE(Xdotool(x.display(), "key Return"));
        ASSERT_TRUE(Xdotool(x.display(), std::string("key --delay 50 ") + c.keys));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (recorded() != c.got && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(recorded(), c.got) << velmor.Output();
        if (c.command[6] == 'A') {
            // The line's echo: each LF went down a row, and nothing of it stands in the line.
            const int row = WaitForRow(x, window, "C:\\>probe A1");
            ASSERT_GE(row, 0);
            const Screenshot shot = TakeScreenshot(x.display(), window);
            EXPECT_TRUE(RowShows(shot, row + 1, "a"));
            EXPECT_TRUE(RowShows(shot, row + 2, "b"));
            EXPECT_TRUE(RowShows(shot, row + 3, "c"));
        }
    }

    Close();
}

// Ctrl-C typed while a program reads a line, and Ctrl-Break (Ctrl with Scroll Lock) during a long
// TYPE: each shows "^C", stops what ran and gives the prompt back.
TEST_F(ShellWindow, CtrlCAndCtrlBreakStopAProgramAndALongType) {
    {
        std::ofstream big(dos.path + "/BIG.TXT", std::ios::binary);
        char line[32];
        for (int i = 0; i < 400000; ++i) {
            std::snprintf(line, sizeof(line), "line %06d\r\n", i);
            big << line;
        }
        big << "THE END\r\n";
    }
    Start("ask_name.bin", "ASK.COM");
    if (HasFatalFailure()) return;
    // The row showing text (whole, or as its start), or -1 once the time is up.
    const auto wait_for = [&](const std::string& text, bool whole) {
        for (auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
             std::chrono::steady_clock::now() < deadline;) {
            const Screenshot shot = TakeScreenshot(x.display(), window);
            for (int row = 0; row < ROWS; ++row) {
                const std::string shown = RowText(shot, row);
                if (whole ? shown == text : shown.rfind(text, 0) == 0) return row;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return -1;
    };

    ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 ask"));
    ASSERT_TRUE(Xdotool(x.display(), "key Return"));
    ASSERT_GE(wait_for("Name?", false), 0) << velmor.Output();
    ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 Bob"));
    ASSERT_TRUE(Xdotool(x.display(), "key ctrl+c"));
    const int broke = wait_for("Name? Bob^C", true);
    ASSERT_GE(broke, 0) << "no ^C after the typed name\n" << velmor.Output();
    // The shell's handler ended the program: no greeting, the prompt below.
    bool prompt_after = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
         !prompt_after && std::chrono::steady_clock::now() < deadline;) {
        prompt_after = RowText(TakeScreenshot(x.display(), window), broke + 2).rfind("C:\\>", 0) == 0;
        if (!prompt_after) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(prompt_after) << "no prompt after the ^C";
    ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 'type big.txt'"));
    ASSERT_TRUE(Xdotool(x.display(), "key Return"));
    ASSERT_GE(wait_for("line 0", false), 0) << "TYPE shows no line\n" << velmor.Output();
    ASSERT_TRUE(Xdotool(x.display(), "key ctrl+Scroll_Lock"));
    int stopped = -1;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
         stopped < 0 && std::chrono::steady_clock::now() < deadline;) {
        const Screenshot shot = TakeScreenshot(x.display(), window);
        for (int row = 0; row + 1 < ROWS && stopped < 0; ++row) {
            const std::string shown = RowText(shot, row);
            // "^C" stands where the cursor was: after a line's carriage return it overwrites
            // that line's start.
            if (shown.find("^C") != std::string::npos && RowText(shot, row + 2).rfind("C:\\>", 0) == 0)
                stopped = row;
            EXPECT_EQ(shown.find("THE END"), std::string::npos) << "TYPE ran to the end";
            EXPECT_EQ(shown.find("Hello"), std::string::npos) << "the program went on after Ctrl-C";
        }
        if (stopped < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_GE(stopped, 0) << "no ^C and prompt after Ctrl-Break\n" << velmor.Output();

    Close();
}

// Whether a cell shows some character black on grey (attribute 70h): grey exactly where the
// glyph is not lit.
bool ShowsInverted(const Screenshot& shot, int column, int row) {
    if (shot.width != WIDTH || shot.height != HEIGHT) return false;
    for (int ch = 0; ch < 256; ++ch) {
        bool same = true;
        for (int line = 0; line < CELL_H && same; ++line) {
            const uint8_t bits = INT10_Font8x16[ch * CELL_H + line];
            for (int dot = 0; dot < CELL_W && same; ++dot) {
                const int want = (bits >> (7 - dot)) & 1 ? 0x00 : 0xAA;
                const uint8_t* p = shot.At(column * CELL_W + dot, row * CELL_H + line);
                for (int k = 0; k < 3; ++k) same = same && std::abs(int(p[k]) - want) <= 8;
            }
        }
        if (same) return true;
    }
    return false;
}

// The pointer moved over the window without capture (autolock off) reaches a program through
// INT 33h: the position in the driver's 640 x 200 of mode 3, whose 720 dots run ahead of the
// 640-pixel picture, and the button; the cell under it shows inverted (attribute 70h).
TEST_F(ShellWindow, ThePointerOverTheWindowReachesAProgramThroughInt33) {
    {
        std::ofstream conf(home.path + "/velmor.conf");
        conf << "[sdl]\nautolock=false\n";
    }
    Start("mouse_probe.bin", "MPROBE.COM");
    if (HasFatalFailure()) return;
    const auto reported = [&] {
        std::ifstream in(dos.path + "/MOUSE.DAT", std::ios::binary);
        uint8_t b[6] = {};
        if (!in.read(reinterpret_cast<char*>(b), 6)) return std::array<int, 3>{-1, -1, -1};
        return std::array<int, 3>{b[0] | b[1] << 8, b[2] | b[3] << 8, b[4] | b[5] << 8};
    };
    const auto wait_for = [&](const std::array<int, 3>& want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (reported() != want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return reported();
    };
    ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 mprobe"));
    ASSERT_TRUE(Xdotool(x.display(), "key Return"));
    ASSERT_EQ(wait_for({320, 100, 0}), (std::array<int, 3>{320, 100, 0})) << "the centre after the reset";

    const struct { int px, py; } places[] = {{300, 250}, {500, 328}, {639, 399}, {3, 395}, {420, 300}};
    for (const auto& p : places) {
        SCOPED_TRACE(std::to_string(p.px) + "," + std::to_string(p.py));
        const int want_x = std::min(static_cast<int>(p.px / 639.0 * 720.0), 639);
        const int want_y = std::min(static_cast<int>(p.py / 399.0 * 200.0), 199);
        ASSERT_TRUE(Xdotool(x.display(), "mousemove --window " + std::to_string(window) + " " + std::to_string(p.px) +
                                             " " + std::to_string(p.py)));
        EXPECT_EQ(wait_for({want_x, want_y, 0}), (std::array<int, 3>{want_x, want_y, 0})) << velmor.Output();
        const int column = want_x >> 3, row = want_y >> 3;
        bool inverted = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        do inverted = ShowsInverted(TakeScreenshot(x.display(), window), column, row);
        while (!inverted && std::chrono::steady_clock::now() < deadline);
        EXPECT_TRUE(inverted) << "cell " << column << "," << row;
    }
    ASSERT_TRUE(Xdotool(x.display(), "mousedown 1"));
    EXPECT_EQ(wait_for({473, 150, 1}), (std::array<int, 3>{473, 150, 1}));
    ASSERT_TRUE(Xdotool(x.display(), "mouseup 1"));
    EXPECT_EQ(wait_for({473, 150, 0}), (std::array<int, 3>{473, 150, 0}));
    ASSERT_TRUE(Xdotool(x.display(), "key q"));
    Close();
}

}  // namespace
