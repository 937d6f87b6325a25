// A guest program on the normal core sets modes 3, 13h and 12h through the adapter's ports and
// draws into video memory; the frames that reach the render stage match per-pixel references,
// and so does the picture on SDL's dummy screen after the real render stage and output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "frontend/gfx.h"
#include "frontend/x11_support.h"
#include "machine/builder.h"
#include "processor/cpu.h"
#include "video/video_support.h"

namespace {

using VM = VideoMachine;
using Rgb = std::array<uint8_t, 3>;

bool RunGuest(uint8_t mode) {
    MEMORY_WriteByte(0x500, mode);
    return LoadGuestProgram("video/set_modes.bin") && RunGuestUntilHalt(1000);
}

Rgb Dac565(int i) {
    return From565(Rgb565(static_cast<uint8_t>(i & 63), static_cast<uint8_t>((i * 7 + 5) & 63),
                          static_cast<uint8_t>((i * 13 + 1) & 63)));
}

struct GuestCase {
    const char* name;
    uint8_t mode;
    uint64_t width, height;
    Rgb (*pixel)(uint64_t x, uint64_t y);
};

// Palette registers of the text and 16-colour records: colour c shows DAC entry kPalette[c].
constexpr uint8_t kPalette[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07,
                                  0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};

Rgb Text(uint64_t x, uint64_t y) {
    const uint32_t r = static_cast<uint32_t>(y / 16), l = static_cast<uint32_t>(y % 16);
    const uint32_t c = static_cast<uint32_t>(x / 9), k = static_cast<uint32_t>(x % 9);
    const uint32_t n = r * 80 + c;
    const uint8_t ch = static_cast<uint8_t>(n), at = static_cast<uint8_t>((n * 3) & 0x7F);
    const uint8_t glyph = static_cast<uint8_t>(((ch * 37 + l * 11) & 0xFF) ^ (l << 4) ^ (ch >> 3));
    const bool ninthRepeats = ch >= 0xC0 && ch <= 0xDF;   // line graphics on
    const bool lit = k < 8 ? (glyph >> (7 - k)) & 1 : (ninthRepeats && (glyph & 1));
    return Dac565(kPalette[lit ? at & 0x0F : (at >> 4) & 0x07]);
}
Rgb Mode13(uint64_t x, uint64_t y) {
    return Dac565(static_cast<uint8_t>((x * 3) ^ ((y / 2) * 5) ^ (x >> 4)));
}
Rgb Mode12(uint64_t x, uint64_t y) { return Dac565(kPalette[((x >> 3) + y) & 0x0F]); }

constexpr GuestCase kCases[] = {
    {"guest_mode3", 0, 720, 400, Text},
    {"guest_mode13", 1, 320, 400, Mode13},
    {"guest_mode12", 2, 640, 480, Mode12},
};

TEST(VgaGuest, ProgramSetsModesThroughThePortsAndItsFramesMatch) {
    for (const GuestCase& c : kCases) {
        SCOPED_TRACE(c.name);
        VM m;
        ASSERT_TRUE(RunGuest(c.mode)) << "the guest did not halt";
        VM::Advance(120);
        const SinkFrame& f = VM::NextFrame();
        ASSERT_EQ(f.width, c.width);
        ASSERT_EQ(f.lines.size(), c.height);
        bool same = true;
        for (uint64_t y = 0; same && y < c.height; ++y) {
            for (uint64_t x = 0; same && x < c.width; ++x) {
                same = PixelRgb(f, x, y) == c.pixel(x, y);
                if (!same) ADD_FAILURE() << "pixel " << x << "," << y << " differs (frame in " << WriteFramePng(f, c.name) << ")";
            }
        }
    }
}

// With the host front end: the guest at a fixed speed, then 200 ms for its frames to be drawn.
bool RunGuestOnHostScreen(uint8_t mode) {
    cycles_per_ms = VM::CYCLES_PER_MS;
    cycles_banked = VM::CYCLES_PER_MS;
    cycles_left_slice = 0;
    cycles_autoadjust = false;
    guest_regs.flags = 0x2;
    if (!RunGuest(mode)) return false;
    VM::Advance(200);
    return true;
}

// The picture on the screen surface, through the render stage with no scaler: sources doubled
// in width only are widened by the stage, the others shown as they are. Outputs take the top
// bits of each channel, so colours are compared at 5, 6 and 5 bits.
TEST(VgaGuest, FramesReachTheDummyScreenThroughTheRenderStage) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    setenv("VLM_TEST_STARTUP_PICTURE_MS", "0", 0);
    for (const GuestCase& c : kCases) {
        SCOPED_TRACE(c.name);
        GFX_StartSdl();
        {
            auto machine = MACHINE_Build("[velmor]\nmachine=vgaonly\n[render]\nscaler=none\n", FrontEnd::Host);
            ASSERT_TRUE(RunGuestOnHostScreen(c.mode)) << "the guest did not halt";
            uint32_t screen_w = 0, screen_h = 0;
            ASSERT_TRUE(GFX_ScreenSize(screen_w, screen_h));
            const uint64_t xs = c.mode == 1 ? 2 : 1;   // mode 13h is doubled in width only
            ASSERT_EQ(screen_w, c.width * xs);
            ASSERT_EQ(screen_h, c.height);
            EXPECT_EQ(ScreenMismatch(static_cast<uint32_t>(c.width * xs), static_cast<uint32_t>(c.height),
                                     [&](uint32_t x, uint32_t y) { return c.pixel(x / xs, y); }),
                      "");
        }
        GFX_StopSdl();
    }
}

}  // namespace

// The same frames in a real window: the machine with the host front end on an X server, the
// screen read back with xwd. Channels are compared within the 5/6/5 rounding of the references.
TEST(VgaGuest, FramesAppearInARealWindow) {
    XServer x;
    if (x.display().empty()) GTEST_SKIP() << "no X server could start: " << x.why();
    UseXServerForMachineWindow(x);
    for (const GuestCase& c : kCases) {
        SCOPED_TRACE(c.name);
        GFX_StartSdl();
        {
            auto machine = MACHINE_Build("[velmor]\nmachine=vgaonly\n[render]\nscaler=none\n", FrontEnd::Host);
            ASSERT_TRUE(RunGuestOnHostScreen(c.mode)) << "the guest did not halt";
            GFX_PumpEvents();
            const unsigned long window = x.WaitForWindow("Velmor", 5000);
            ASSERT_NE(window, 0u);
            const uint64_t xs = c.mode == 1 ? 2 : 1;
            const int w = static_cast<int>(c.width * xs), h = static_cast<int>(c.height);
            std::vector<uint8_t> want(static_cast<size_t>(w) * h * 3);
            for (int y = 0; y < h; ++y)
                for (int px = 0; px < w; ++px) {
                    const Rgb p = c.pixel(static_cast<uint64_t>(px) / xs, static_cast<uint64_t>(y));
                    std::copy(p.begin(), p.end(), &want[(static_cast<size_t>(y) * w + px) * 3]);
                }
            size_t bad = 0;
            std::string first;
            for (int tries = 0; tries < 40; ++tries) {
                bad = ScreenshotMismatches(TakeScreenshot(x.display(), window), w, h, want, first, 8);
                if (!bad) break;
                VM::Advance(20);
                GFX_PumpEvents();
            }
            EXPECT_EQ(bad, 0u) << first;
        }
        GFX_StopSdl();
    }
}
