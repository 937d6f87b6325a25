// The video BIOS in a real window (Xvfb at 24 bits, SDL's x11 driver): a guest prints in the
// start-up mode 3 through INT 10h AH=0Eh and AH=13h, and a screenshot of the window shows its
// cells as the 8x16 ROM font draws them in the standard text colours.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "frontend/gfx.h"
#include "frontend/x11_support.h"
#include "machine/builder.h"
#include "machine/callback.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "video/bios/fonts.h"
#include "video/video_support.h"

namespace {

constexpr int WAIT_MS = 10000;
constexpr int32_t CYCLES_PER_MS = 100000;
constexpr int WIDTH = 720, HEIGHT = 400;

// Runs the machine for ms of emulated time, the guest's INT 10h calls included.
void RunFor(double ms) {
    const double until = PIC_CurrentMs() + ms;
    while (PIC_CurrentMs() < until) {
        if (cycles_left_slice <= 0) {
            if (!PIC_ServiceQueue()) PIC_AdvanceTick();
            continue;
        }
        const int32_t ret = cpu_core_run();
        if (ret > 0) CALLBACK_Dispatch(static_cast<uint32_t>(ret));
    }
}

bool LoadGuest() { return LoadGuestProgram("video/bios/int10_print.bin"); }

// The 16 text colours of mode 3 (palette registers into the 64-colour DAC table), 6 bits each.
std::array<uint8_t, 3> TextColour(uint8_t c) {
    static const uint8_t kPalette[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07,
                                         0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
    const uint8_t p = kPalette[c];
    auto level = [p](int low, int high) { return static_cast<uint8_t>((p >> low & 1) * 0x2A + (p >> high & 1) * 0x15); };
    return {level(2, 5), level(1, 4), level(0, 3)};
}

struct Text { int row, column; std::string chars; std::vector<uint8_t> attrs; };

std::vector<uint8_t> Expected() {
    const Text texts[] = {{0, 0, "Velmor INT 10h", std::vector<uint8_t>(14, 0x07)},
                          {2, 10, "string 13h", std::vector<uint8_t>(10, 0x1E)},
                          {4, 0, "AB", {0x4F, 0x2A}}};
    std::vector<uint8_t> cells(80 * 25 * 2);
    for (size_t i = 0; i < cells.size(); i += 2) {
        cells[i] = ' ';
        cells[i + 1] = 0x07;
    }
    for (const Text& t : texts)
        for (size_t i = 0; i < t.chars.size(); ++i) {
            cells[(t.row * 80 + t.column + i) * 2] = static_cast<uint8_t>(t.chars[i]);
            cells[(t.row * 80 + t.column + i) * 2 + 1] = t.attrs[i];
        }
    std::vector<uint8_t> want(WIDTH * HEIGHT * 3);
    for (int y = 0; y < HEIGHT; ++y)
        for (int x = 0; x < WIDTH; ++x) {
            const int cell = (y / 16) * 80 + x / 9, dot = x % 9;
            const uint8_t ch = cells[cell * 2], attr = cells[cell * 2 + 1];
            const bool lit = dot < 8 && (INT10_Font8x16[ch * 16 + y % 16] >> (7 - dot)) & 1;
            const std::array<uint8_t, 3> c = TextColour(lit ? attr & 0x0F : (attr >> 4) & 0x07);
            for (int k = 0; k < 3; ++k) want[(y * WIDTH + x) * 3 + k] = static_cast<uint8_t>(c[k] << 2 | c[k] >> 4);
        }
    return want;
}

// Pixels that differ at the depth the 16-bit source keeps (5, 6 and 5 bits).
size_t Mismatches(const Screenshot& shot, const std::vector<uint8_t>& want, std::string& first) {
    return ScreenshotMismatches(shot, WIDTH, HEIGHT, want, first, 0, {3, 2, 3});
}

TEST(Int10Window, TeletypeAndStringOutputShowInTheWindow) {
    XServer x;
    if (x.display().empty()) GTEST_SKIP() << "no X server could start: " << x.why();
    UseXServerForMachineWindow(x);
    GFX_StartSdl();
    {
        auto machine = MACHINE_Build("[velmor]\nmachine=vgaonly\n[render]\nscaler=none\n", FrontEnd::Host);
        cycles_per_ms = CYCLES_PER_MS;
        cycles_banked = CYCLES_PER_MS;
        cycles_left_slice = 0;
        cycles_autoadjust = false;
        ASSERT_TRUE(LoadGuest());
        const std::vector<uint8_t> want = Expected();
        std::string first;
        size_t bad = WIDTH * HEIGHT;
        unsigned long window = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        do {
            RunFor(100);
            GFX_PumpEvents();
            if (!window) window = x.FindWindow("Velmor");
            if (window) bad = Mismatches(TakeScreenshot(x.display(), window), want, first);
        } while (bad && std::chrono::steady_clock::now() < deadline);
        EXPECT_NE(window, 0u) << "no window";
        EXPECT_EQ(bad, 0u) << first;
        EXPECT_TRUE(CPU_Halted()) << "the guest did not reach its end";
    }
    GFX_StopSdl();
    setenv("SDL_VIDEODRIVER", "dummy", 1);
}

}  // namespace
