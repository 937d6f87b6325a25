// The 6845 machines as a new user meets them: velmor started with -machine cga, hercules, tandy
// or pcjr in a real window (Xvfb, SDL's x11 driver) shows the DOS prompt, drawn with the
// machine's ROM font (8x8, or 8x14 on Hercules) in its grey.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "frontend/x11_support.h"
#include "machine/config_support.h"
#include "video/bios/fonts.h"

namespace {

constexpr int WAIT_MS = 15000;

struct Machine {
    const char* name;
    const uint8_t* font;
    int cellHeight, sourceHeight;   // the text mode's lines before any doubling
};

// Whether some text row shows text from column 0, grey (attribute 07h, DAC level 2Ah) on black,
// at the scale the window has over the source picture.
bool ShowsPrompt(const Screenshot& shot, const Machine& m, const std::string& text, std::string& why) {
    if (shot.width < 640 || shot.height < m.sourceHeight || shot.width % 640 || shot.height % m.sourceHeight) {
        why = "window " + std::to_string(shot.width) + "x" + std::to_string(shot.height);
        return false;
    }
    const int sx = shot.width / 640, sy = shot.height / m.sourceHeight;
    for (int row = 0; row < m.sourceHeight / m.cellHeight; ++row) {
        bool same = true;
        for (int column = 0; same && column < static_cast<int>(text.size()); ++column) {
            const uint8_t ch = static_cast<uint8_t>(text[column]);
            for (int line = 0; same && line < m.cellHeight * sy; ++line) {
                const uint8_t bits = m.font[ch * m.cellHeight + line / sy];
                for (int dot = 0; same && dot < 8 * sx; ++dot) {
                    const bool lit = (bits >> (7 - dot / sx)) & 1;
                    const uint8_t* p = shot.At(column * 8 * sx + dot, row * m.cellHeight * sy + line);
                    for (int k = 0; k < 3; ++k) same = same && std::abs(int(p[k]) - (lit ? 0xAA : 0x00)) <= 8;
                }
            }
        }
        if (same) return true;
    }
    why = "no row shows " + text;
    return false;
}

TEST(M6845Window, EachMachineShowsTheDosPromptInItsFontAndColours) {
    if (getuid() != 0) GTEST_SKIP() << "velmor runs only as root";
    const Machine machines[] = {
        {"cga", INT10_Font8x8, 8, 200},
        {"hercules", INT10_Font8x14, 14, 350},
        {"tandy", INT10_Font8x8, 8, 200},
        {"pcjr", INT10_Font8x8, 8, 200},
    };
    for (const Machine& m : machines) {
        SCOPED_TRACE(m.name);
        XServer x;
        if (x.display().empty()) GTEST_SKIP() << "no X server could start: " << x.why();
        ScratchDir home, dos;
        ASSERT_FALSE(home.path().empty());
        ASSERT_FALSE(dos.path().empty());
        Child velmor = Spawn({VELMOR_BINARY, "-machine", m.name, dos.path()},
                             {"HOME=" + home.path(), "DISPLAY=" + x.display(), "SDL_VIDEODRIVER=x11",
                              "SDL_AUDIODRIVER=dummy", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                              "VLM_TEST_STARTUP_PICTURE_MS=0",
                              "LSAN_OPTIONS=suppressions=" VELMOR_SOURCE_DIR "/tests/frontend/lsan-x11.supp"},
                             home.path(), home.path() + "/velmor.out");
        const unsigned long window = x.WaitForWindow("Velmor", WAIT_MS);
        ASSERT_NE(window, 0u) << velmor.Output();
        std::string why;
        bool shown = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (!shown && std::chrono::steady_clock::now() < deadline) {
            shown = ShowsPrompt(TakeScreenshot(x.display(), window), m, "C:\\>", why);
            if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(shown) << why << "\n" << velmor.Output();
        ASSERT_TRUE(x.RequestClose(window));
        int status = 0;
        EXPECT_TRUE(velmor.Wait(WAIT_MS, status)) << velmor.Output();
        if (velmor.Running()) velmor.Kill();
    }
}

}  // namespace
