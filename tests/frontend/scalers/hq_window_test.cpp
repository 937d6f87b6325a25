// hq2x and hq3x as a user meets them: velmor in a window on a real X server with scaler=hq2x (a
// 24-bit or a 15-bit screen) or hq3x (a 16-bit screen), a program that draws a figure in mode 13h, and the
// screenshot equal pixel for pixel to the literal model's picture of that frame; a key makes the
// program change one pixel, and the next screenshot differs from the last only around it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmdshell/window_support.h"
#include "frontend/scalers/hqx_support.h"

namespace {

using namespace window_support;

constexpr int kWidth = 320, kHeight = 200;
constexpr int kChangedX = 200, kChangedY = 100;

// The program's figure (see hq_figure.asm) and its DAC entries.
uint8_t Figure(int x, int y, bool changed) {
    if (changed && x == kChangedX && y == kChangedY) return 4;
    if (x - y == 60 || x + y == 260) return 1;
    if (y == 20 && x >= 150 && x < 300) return 3;
    if (x >= 40 && x < 100 && y >= 120 && y < 160) return 2;
    return 0;
}
constexpr uint8_t kDac[5][3] = {{4, 6, 20}, {63, 63, 63}, {10, 40, 20}, {63, 50, 0}, {63, 0, 0}};

// The frame through the scaler at the screen's depth, as red, green and blue bytes: a DAC level
// widened to 8 bits, the host pixel of that colour, the model's cells, outside the picture black.
std::vector<uint8_t> Expected(unsigned scale, unsigned depth, bool changed) {
    auto host = [&](int x, int y) -> uint32_t {
        if (x < 0 || y < 0 || x >= kWidth || y >= kHeight) return 0;
        const uint8_t* d = kDac[Figure(x, y, changed)];
        uint32_t c[3];
        for (int k = 0; k < 3; ++k) c[k] = static_cast<uint32_t>(d[k] << 2 | d[k] >> 4);
        if (depth == 15) return (c[0] >> 3) << 10 | (c[1] >> 3) << 5 | c[2] >> 3;
        if (depth == 16) return (c[0] >> 3) << 11 | (c[1] >> 2) << 5 | c[2] >> 3;
        return c[0] << 16 | c[1] << 8 | c[2];
    };
    const int w = kWidth * static_cast<int>(scale);
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * kHeight * scale * 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            uint32_t win[9];
            for (int i = 0; i < 9; ++i) win[i] = host(x + i % 3 - 1, y + i / 3 - 1);
            const HqxModelResult block = HqxModelBlock(scale, win, depth == 24 ? 32 : depth);
            for (unsigned c = 0; c < scale * scale; ++c) {
                const uint32_t v = block.cells[c];
                uint8_t* p = &rgb[((static_cast<size_t>(y) * scale + c / scale) * w + x * scale + c % scale) * 3];
                if (depth == 15) {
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

template <int kDepth>
class HqWindow : public VelmorWindowTest {
protected:
    HqWindow() : VelmorWindowTest(kDepth) {}

    void Run(const char* scaler, unsigned scale) {
        {
            std::ofstream conf(home.path + "/velmor.conf");
            conf << "[render]\nscaler=" << scaler << "\n";
        }
        std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/cmdshell/hq_figure.bin", dos.path + "/HQFIG.COM");
        Launch();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 hqfig"));
        ASSERT_TRUE(Xdotool(x.display(), "key Return"));
        const int w = kWidth * static_cast<int>(scale), h = kHeight * static_cast<int>(scale);
        const Screenshot before = WaitFor(w, h, Expected(scale, kDepth, false));
        if (HasFatalFailure()) return;

        ASSERT_TRUE(Xdotool(x.display(), "key space"));
        const Screenshot after = WaitFor(w, h, Expected(scale, kDepth, true));
        if (HasFatalFailure()) return;
        // only the output of the changed pixel and of its neighbours
        int differing = 0;
        for (int y = 0; y < h; ++y)
            for (int px = 0; px < w; ++px) {
                if (std::equal(before.At(px, y), before.At(px, y) + 3, after.At(px, y))) continue;
                ++differing;
                const int sx = px / static_cast<int>(scale), sy = y / static_cast<int>(scale);
                EXPECT_TRUE(std::abs(sx - kChangedX) <= 1 && std::abs(sy - kChangedY) <= 1) << "pixel " << px << "," << y;
            }
        EXPECT_GT(differing, 0);
        ASSERT_TRUE(Xdotool(x.display(), "key space"));
        ASSERT_GE(WaitForRow(x, window, "C:\\>", false), 0) << "the program did not end\n" << velmor.Output();
        Close();
    }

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

using HqWindow24 = HqWindow<24>;
using HqWindow16 = HqWindow<16>;
using HqWindow15 = HqWindow<15>;

TEST_F(HqWindow24, Hq2xFrameOfAMode13hProgramMatchesTheModel) { Run("hq2x", 2); }
TEST_F(HqWindow16, Hq3xOnASixteenBitScreenMatchesTheModel) { Run("hq3x", 3); }
// RGB555 blended on its own fields: an RGB565 reading would move red's low bit into green.
TEST_F(HqWindow15, Hq2xOnAFifteenBitScreenMatchesTheModel) { Run("hq2x", 2); }

}  // namespace
