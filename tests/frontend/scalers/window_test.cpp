// Every complex scaler as a user meets it: velmor in a window on a real X server of each depth the
// scaler draws at (15, 16 and 24 bits; AdvMame also 8), a program that draws a figure in mode 13h,
// and the screenshot equal pixel for pixel to the model's picture of that frame; a key makes the
// program change one pixel, and the next screenshot differs from the last only around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cmdshell/window_support.h"
#include "frontend/scalers/blocks_support.h"

namespace {

using namespace window_support;

constexpr int kWidth = 320, kHeight = 200;
constexpr int kChangedX = 200, kChangedY = 100;

// The program's figure (see scaler_figure.asm) and its DAC entries.
uint8_t Figure(int x, int y, bool changed) {
    if (changed && x == kChangedX && y == kChangedY) return 4;
    if (x - y == 60 || x + y == 260) return 1;
    if (y == 20 && x >= 150 && x < 300) return 3;
    if (x >= 40 && x < 100 && y >= 120 && y < 160) return 2;
    return 0;
}
constexpr uint8_t kDac[5][3] = {{4, 6, 20}, {63, 63, 63}, {10, 40, 20}, {63, 50, 0}, {63, 0, 0}};

// A DAC level widened to 8 bits, as the host palette gets it.
uint8_t Widened(uint8_t level) { return static_cast<uint8_t>(level << 2 | level >> 4); }

// The frame through the scaler at the screen's depth, as red, green and blue bytes: a DAC level
// widened to 8 bits, the host pixel of that colour, the model's cells, outside the picture black
// (at 8 bits the model's cells are palette indices, outside index 0, coloured by the DAC).
std::vector<uint8_t> Expected(const BlockRule& rule, int screen_depth, bool changed) {
    const unsigned depth = screen_depth == 24 ? 32 : static_cast<unsigned>(screen_depth);
    auto host = [&](int x, int y) -> uint32_t {
        if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return 0;
        if (depth == 8) return Figure(x, y, changed);
        uint32_t c[3];
        const uint8_t* d = kDac[Figure(x, y, changed)];
        for (int k = 0; k < 3; ++k) c[k] = Widened(d[k]);
        if (depth == 15) return (c[0] >> 3) << 10 | (c[1] >> 3) << 5 | c[2] >> 3;
        if (depth == 16) return (c[0] >> 3) << 11 | (c[1] >> 2) << 5 | c[2] >> 3;
        return c[0] << 16 | c[1] << 8 | c[2];
    };
    const unsigned scale = rule.scale;
    const int w = kWidth * static_cast<int>(scale);
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * kHeight * scale * 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint32_t win[4][4];
            for (int dy = 0; dy < 4; ++dy)
                for (int dx = 0; dx < 4; ++dx) win[dy][dx] = host(x + dx - 1, y + dy - 1);
            const std::vector<uint32_t> cells = BlockModel(win, rule, depth);
            for (unsigned c = 0; c < scale * scale; ++c) {
                const uint32_t v = cells[c];
                uint8_t* p = &rgb[((static_cast<size_t>(y) * scale + c / scale) * w + x * scale + c % scale) * 3];
                if (depth == 8) {
                    for (int k = 0; k < 3; ++k) p[k] = Widened(kDac[v][k]);
                } else if (depth == 15) {
                    p[0] = static_cast<uint8_t>(((v >> 10) & 31) << 3);
                    p[1] = static_cast<uint8_t>(((v >> 5) & 31) << 3);
                    p[2] = static_cast<uint8_t>((v & 31) << 3);
                } else if (depth == 16) {
                    p[0] = static_cast<uint8_t>((v >> 11) << 3);
                    p[1] = static_cast<uint8_t>(((v >> 5) & 63) << 2);
                    p[2] = static_cast<uint8_t>((v & 31) << 3);
                } else {
                    p[0] = static_cast<uint8_t>(v >> 16);
                    p[1] = static_cast<uint8_t>(v >> 8);
                    p[2] = static_cast<uint8_t>(v);
                }
            }
        }
    return rgb;
}

struct Row {
    BlockRule rule;
    int depth;   // of the X screen
    bool full_screen = false;
};
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.rule.type << " on a " << row.depth << "-bit screen" << (row.full_screen ? ", full screen" : "");
}

// Every complex scaler at each depth of X screen; those that only copy pixels (AdvMame) also at
// 8 bits, in a window and in full screen, where a colour map of velmor's own shows the guest's
// palette.
std::vector<Row> Rows() {
    std::vector<Row> rows;
    for (const BlockRule& r : kBlockRules) {
        for (int depth : {15, 16, 24}) rows.push_back({r, depth});
        if (!r.blend) rows.insert(rows.end(), {{r, 8, false}, {r, 8, true}});
    }
    return rows;
}

// How many pixels of a text-screen screenshot are none of the sixteen text colours exactly (DAC
// levels 0, 15h, 2Ah and 3Fh widened); the first described.
size_t OffTextColours(const Screenshot& shot, std::string& first) {
    const auto ega = [](int c, int k) {
        const int bit = k == 0 ? 4 : k == 1 ? 2 : 1;
        if (c == 6 && k == 1) return Widened(0x15);   // brown: half green
        return Widened(static_cast<uint8_t>(((c & bit) ? 0x2A : 0) + ((c & 8) ? 0x15 : 0)));
    };
    size_t off = 0;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) {
            const uint8_t* p = shot.At(x, y);
            bool found = false;
            for (int c = 0; c < 16 && !found; ++c) found = p[0] == ega(c, 0) && p[1] == ega(c, 1) && p[2] == ega(c, 2);
            if (!found && !off++)
                first = '(' + std::to_string(x) + "," + std::to_string(y) + ") is " + std::to_string(p[0]) + "," +
                        std::to_string(p[1]) + "," + std::to_string(p[2]);
        }
    return off;
}

class ScalerWindow : public VelmorWindowTest, public testing::WithParamInterface<Row> {
protected:
    ScalerWindow() : VelmorWindowTest(GetParam().depth) {}

    // The screenshot once it shows want exactly.
    Screenshot WaitFor(int w, int h, const std::vector<uint8_t>& want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        std::string first;
        for (;;) {
            Screenshot shot = TakeScreenshot(x.display(), window);
            if (ScreenshotMismatches(shot, w, h, want, first) == 0) return shot;
            if (std::chrono::steady_clock::now() >= deadline) {
                ADD_FAILURE() << ScreenshotMismatches(shot, w, h, want, first) << " pixels differ, first " << first << "\n"
                              << velmor.Output();
                return shot;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
};

TEST_P(ScalerWindow, Mode13hFigureMatchesTheModelAndOnePixelChangesOnlyAroundIt) {
    const BlockRule& rule = GetParam().rule;
    const int depth = GetParam().depth;
    {
        std::ofstream conf(home.path + "/velmor.conf");
        if (GetParam().full_screen) conf << "[sdl]\nfullscreen=true\n";
        conf << "[render]\nscaler=" << rule.type << "\n";
    }
    full_screen = GetParam().full_screen;
    std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/cmdshell/scaler_figure.bin", dos.path + "/FIGURE.COM");
    Launch();
    if (HasFatalFailure()) return;
    if (depth == 8 || depth == 24) {
        // the text screen in the guest's exact colours, at the depths that keep all 8 bits
        std::string first;
        const Screenshot text = TakeScreenshot(x.display(), window);
        ASSERT_EQ(text.width, WIDTH) << text.error;
        EXPECT_EQ(OffTextColours(text, first), 0u) << "first " << first;
    }
    ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 figure"));
    ASSERT_TRUE(Xdotool(x.display(), "key Return"));
    const int scale = static_cast<int>(rule.scale), w = kWidth * scale, h = kHeight * scale;
    WaitFor(w, h, Expected(rule, depth, false));
    if (HasFatalFailure()) return;
    // The first match may come before the program's switch to mode 12h and back, and a key
    // pressed while the window is being remade can be lost: the picture must be back after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const Screenshot before = WaitFor(w, h, Expected(rule, depth, false));
    if (HasFatalFailure()) return;

    ASSERT_TRUE(Xdotool(x.display(), "key space"));
    const Screenshot after = WaitFor(w, h, Expected(rule, depth, true));
    if (HasFatalFailure()) return;
    // only the output of the changed pixel and of its neighbours: the SaI rules read two pixels
    // right and below, so reach two left and above
    const int reach = rule.family == BlockFamily::Mame || rule.family == BlockFamily::Hq ? 1 : 2;
    int differing = 0;
    for (int y = 0; y < h; ++y)
        for (int px = 0; px < w; ++px) {
            if (std::equal(before.At(px, y), before.At(px, y) + 3, after.At(px, y))) continue;
            ++differing;
            const int sx = px / scale, sy = y / scale;
            EXPECT_TRUE(sx - kChangedX >= -reach && sx - kChangedX <= 1 && sy - kChangedY >= -reach && sy - kChangedY <= 1)
                << "pixel " << px << "," << y;
        }
    EXPECT_GT(differing, 0);
    ASSERT_TRUE(Xdotool(x.display(), "key space"));
    ASSERT_GE(WaitForRow(x, window, "C:\\>", false), 0) << "the program did not end\n" << velmor.Output();
    Close();
}

INSTANTIATE_TEST_SUITE_P(EveryComplexScalerAndDepth, ScalerWindow, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.rule.type) + "_" + std::to_string(info.param.depth) +
                                    (info.param.full_screen ? "_fullscreen" : "");
                         });

}  // namespace
