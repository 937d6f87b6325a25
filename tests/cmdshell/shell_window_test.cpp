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

#include "frontend/x11_support.h"
#include "video/bios/fonts.h"

namespace {

constexpr int WAIT_MS = 15000;
constexpr int COLUMNS = 80, ROWS = 25, CELL_W = 8, CELL_H = 16;   // the default SVGA machine's mode 3
constexpr int WIDTH = COLUMNS * CELL_W, HEIGHT = ROWS * CELL_H;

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

bool Xdotool(const std::string& display, const std::string& args) {
    return std::system(("DISPLAY=" + display + " timeout 10 xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

// Whether text row `row` of the screenshot shows `text` from column 0, light grey on black
// (attribute 07h), and (with blanks_after) nothing after it.
bool RowShows(const Screenshot& shot, int row, const std::string& text, bool blanks_after = true) {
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

int RowShowing(const Screenshot& shot, const std::string& text, bool blanks_after = true) {
    for (int row = 0; row < ROWS; ++row)
        if (RowShows(shot, row, text, blanks_after)) return row;
    return -1;
}

// The row that comes to show `text` within WAIT_MS; -1 when none did.
int WaitForRow(const XServer& x, unsigned long window, const std::string& text, bool blanks_after = true) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    for (;;) {
        const int row = RowShowing(TakeScreenshot(x.display(), window), text, blanks_after);
        if (row >= 0 || std::chrono::steady_clock::now() >= deadline) return row;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// velmor run as root on a host directory with one guest program, in a window of its own X server.
class ShellWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "velmor runs only as root";
        if (x.display().empty()) GTEST_SKIP() << "no X server could start: " << x.why();
        ASSERT_FALSE(home.path.empty());
        ASSERT_FALSE(dos.path.empty());
    }
    void TearDown() override {
        if (velmor.pid > 0 && velmor.Running()) velmor.Kill();
    }
    // Starts velmor with `program` (a guest binary) in its directory as `name`, and waits for the
    // prompt on C: (it comes once the start-up lines have run; the cursor blinks after it).
    void Start(const std::string& program, const std::string& name) {
        std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/cmdshell/" + program, dos.path + "/" + name);
        velmor = Spawn({VELMOR_BINARY, dos.path},
                       {"HOME=" + home.path, "DISPLAY=" + x.display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                        "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "VLM_TEST_STARTUP_PICTURE_MS=0",
                        "LSAN_OPTIONS=suppressions=" VELMOR_SOURCE_DIR "/tests/frontend/lsan-x11.supp"},
                       home.path, home.path + "/velmor.out");
        window = x.WaitForWindow("Velmor", WAIT_MS);
        ASSERT_NE(window, 0u) << velmor.Output();
        ASSERT_GE(WaitForRow(x, window, "C:\\>", false), 0) << "no C:\\> prompt in the window\n" << velmor.Output();
        ASSERT_TRUE(Xdotool(x.display(), "windowfocus --sync " + std::to_string(window)));
    }
    // The window's close button ends velmor with status 0.
    void Close() {
        ASSERT_TRUE(x.RequestClose(window));
        int status = 0;
        ASSERT_TRUE(velmor.Wait(WAIT_MS, status)) << velmor.Output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << velmor.Output();
    }

    XServer x;
    TempDir home, dos;
    Child velmor;
    unsigned long window = 0;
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

// The text of a screen row, each cell read back by its 8x16 glyph in light grey on black; a cell
// that matches no printable character reads as '?'.
std::string RowText(const Screenshot& shot, int row) {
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
            if (shown.size() >= 2 && shown.compare(shown.size() - 2, 2, "^C") == 0 &&
                RowText(shot, row + 2).rfind("C:\\>", 0) == 0)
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
