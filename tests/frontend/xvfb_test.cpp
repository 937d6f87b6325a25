// End to end on a real X server (Xvfb at 24 bits, SDL's x11 driver): velmor's window with its
// start-up picture, closed by the window's close request or by Ctrl-C and SIGTERM; and output
// drawn in a window and through the overlay, and frames of the render stage through a simple
// scaler (the complex ones: scalers/window_test.cpp), read back with xwd pixel by pixel.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>

#include "frontend/frontend_support.h"
#include "frontend/gfx.h"
#include "frontend/render.h"
#include "frontend/x11_support.h"
#include "machine/config_support.h"

namespace {

constexpr int WAIT_MS = 10000;

// The picture as the format describes it, decoded independently of the front end.
std::vector<uint8_t> ExpectedPicture() {
    std::vector<uint8_t> out;
    const uint8_t* s = GFX_StartupPicture;
    size_t i = 0;
    while (i < GFX_StartupPictureSize && out.size() < GFX_PICTURE_BYTES) {
        const unsigned c = s[i];
        if (c > 0x80) {
            for (unsigned k = 0; k < c - 0x80; ++k) out.insert(out.end(), s + i + 1, s + i + 4);
            i += 4;
        } else {
            out.insert(out.end(), s + i + 1, s + i + 1 + 3 * c);
            i += 1 + 3 * c;
        }
    }
    out.resize(GFX_PICTURE_BYTES);
    return out;
}

// Screenshots until the window shows want (or the time is up); the mismatch count of the last.
size_t WaitForPicture(const XServer& x, unsigned long window, int width, int height, const std::vector<uint8_t>& want,
                      std::string& first) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    size_t bad;
    do {
        bad = ScreenshotMismatches(TakeScreenshot(x.display(), window), width, height, want, first);
        if (!bad) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return bad;
}

class XvfbTest : public testing::Test {
protected:
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "velmor runs only as root";
        x_ = std::make_unique<XServer>();
        if (x_->display().empty()) GTEST_SKIP() << "no X server could start: " << x_->why();
    }
    void TearDown() override {
        velmor_.Kill();
        x_.reset();
    }
    // Starts velmor in the X server with its own HOME; picture_ms is the start-up picture's length.
    void StartVelmor(const char* picture_ms) {
        velmor_ = Spawn({VELMOR_BINARY},
                        {"HOME=" + dir_.path(), "DISPLAY=" + x_->display(), "SDL_VIDEODRIVER=x11",
                         "SDL_AUDIODRIVER=dummy", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                         std::string("VLM_TEST_STARTUP_PICTURE_MS=") + picture_ms,
                         "LSAN_OPTIONS=suppressions=" VELMOR_SOURCE_DIR "/tests/frontend/lsan-x11.supp"},
                        dir_.path(), dir_.File("velmor.out"));
        window_ = x_->WaitForWindow("Velmor", WAIT_MS);
        ASSERT_NE(window_, 0u) << "no window appeared\n" << velmor_.Output();
    }
    // velmor has ended on its own, cleanly.
    void ExpectCleanEnd() {
        int status = 0;
        ASSERT_TRUE(velmor_.Wait(WAIT_MS, status)) << "still running\n" << velmor_.Output();
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        if (WIFEXITED(status)) {
            EXPECT_EQ(WEXITSTATUS(status), 0);
        }
        EXPECT_EQ(velmor_.Output().find("Exit to error"), std::string::npos) << velmor_.Output();
        EXPECT_EQ(x_->FindWindow("Velmor"), 0u) << "the window is still there";
    }

    ScratchDir dir_;
    std::unique_ptr<XServer> x_;
    Child velmor_;
    unsigned long window_ = 0;
};

TEST_F(XvfbTest, StartupPictureAndTheCloseRequest) {
    StartVelmor("60000");
    int w = 0, h = 0;
    ASSERT_TRUE(x_->WindowSize(window_, w, h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 400);
    std::string first;
    EXPECT_EQ(WaitForPicture(*x_, window_, 640, 400, ExpectedPicture(), first), 0u) << first;

    // A close request during the picture ends only the picture: the machine's own screen (the
    // shell's text mode) takes the window, and velmor goes on.
    ASSERT_TRUE(x_->RequestClose(window_));
    const std::vector<uint8_t> picture = ExpectedPicture();
    bool gone = false;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
         !gone && std::chrono::steady_clock::now() < deadline;) {
        const Screenshot shot = TakeScreenshot(x_->display(), window_);
        gone = shot.width > 0 && ScreenshotMismatches(shot, 640, 400, picture, first, 0, {0, 0, 0}) > 1000;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the start-up picture stays after the close request";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(velmor_.Running()) << velmor_.Output();
    // The next one ends velmor.
    ASSERT_TRUE(x_->RequestClose(window_));
    ExpectCleanEnd();
}

TEST_F(XvfbTest, CtrlCAndSigtermEndCleanly) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        StartVelmor("0");
        if (HasFatalFailure()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(velmor_.Running()) << velmor_.Output();
        kill(velmor_.pid, sig);
        ExpectCleanEnd();
    }
}

// The output in the test's own process, on the X server.
class XvfbOutputTest : public FrontEndTest {
protected:
    void SetUp() override {
        x_ = std::make_unique<XServer>();
        if (x_->display().empty()) GTEST_SKIP() << "no X server could start: " << x_->why();
        setenv("DISPLAY", x_->display().c_str(), 1);
    }
    void TearDown() override {
        FrontEndTest::TearDown();
        x_.reset();
    }
    unsigned long Window() {
        XFlushAll();
        return x_->WaitForWindow("Velmor", WAIT_MS);
    }
    static void XFlushAll() { SDL_PumpEvents(); }

    std::unique_ptr<XServer> x_;
};

void NoCallback(unsigned) {}

// Draws a frame that must reach the screen as exactly one update rectangle.
void DrawOneUpdate(const std::function<void()>& draw, SDL_Rect& rect) {
    front_end_record.updates.clear();
    draw();
    ASSERT_EQ(front_end_record.updates.size(), 1u);
    ASSERT_EQ(front_end_record.updates[0].size(), 1u);
    rect = front_end_record.updates[0][0];
}

TEST_F(XvfbOutputTest, WindowShowsTheFrameAndOnlyThePushedLines) {
    Build("", "x11");
    ASSERT_EQ(host_screen.desktopBpp, 32) << "a 24-bit X screen gives SDL a 32-bit window";
    const GFX_OutputFlags flags = GFX_PickOutputFlags(GFX_Out8 | GFX_Out15 | GFX_Out16 | GFX_Out32 | GFX_Want32);
    ASSERT_EQ(flags & (GFX_Out8 | GFX_Out15 | GFX_Out16 | GFX_Out32), GFX_Out32);
    ASSERT_EQ(GFX_OpenOutput(320, 200, flags, NoCallback, 1, 1) & GFX_Out32, GFX_Out32);
    const unsigned long window = Window();
    ASSERT_NE(window, 0u);

    std::vector<uint8_t> want(320 * 200 * 3);
    auto draw = [&](unsigned first_line, unsigned lines, auto colour) {
        uint8_t* pixels = nullptr;
        uint64_t pitch = 0;
        ASSERT_TRUE(GFX_BeginOutput(&pixels, &pitch));
        for (unsigned y = first_line; y < first_line + lines; ++y)
            for (unsigned x = 0; x < 320; ++x) {
                uint8_t rgb[3];
                colour(x, y, rgb);
                reinterpret_cast<uint32_t*>(pixels + y * pitch)[x] = GFX_MapColour(rgb[0], rgb[1], rgb[2]);
                std::copy(rgb, rgb + 3, &want[(y * 320 + x) * 3]);
            }
    };
    draw(0, 200, [](unsigned x, unsigned y, uint8_t* rgb) {
        rgb[0] = static_cast<uint8_t>(x * 255 / 319);
        rgb[1] = static_cast<uint8_t>(y * 255 / 199);
        rgb[2] = static_cast<uint8_t>((x ^ y) & 0xff);
    });
    std::vector<uint16_t> all(CHANGED_LINE_RUN_ENTRIES);
    all[1] = 200;
    GFX_FinishOutput(all.data());
    std::string first;
    EXPECT_EQ(WaitForPicture(*x_, window, 320, 200, want, first), 0u) << first;

    // Lines 50-59 pushed, lines 120-129 changed in memory but not pushed: only the first show.
    const std::vector<uint8_t> before = want;
    draw(50, 10, [](unsigned, unsigned, uint8_t* rgb) { rgb[0] = rgb[1] = rgb[2] = 255; });
    GFX_FinishOutput(nullptr);
    draw(120, 10, [](unsigned, unsigned, uint8_t* rgb) { rgb[0] = 255, rgb[1] = rgb[2] = 0; });
    std::vector<uint16_t> some(CHANGED_LINE_RUN_ENTRIES);
    some[0] = 50;
    some[1] = 10;
    some[2] = 140;
    GFX_FinishOutput(some.data());
    std::copy(before.begin() + 120 * 320 * 3, before.begin() + 130 * 320 * 3, want.begin() + 120 * 320 * 3);
    EXPECT_EQ(WaitForPicture(*x_, window, 320, 200, want, first), 0u) << first;
}

TEST_F(XvfbOutputTest, OverlayStretchesTheFrame) {
    Build("[sdl]\noutput=overlay\n", "x11");
    const GFX_OutputFlags flags = GFX_PickOutputFlags(GFX_Out8 | GFX_Out15 | GFX_Out16 | GFX_Out32 | GFX_Want8);
    ASSERT_EQ(flags & GFX_OutputScales, GFX_OutputScales);
    // A 160 x 100 picture shown twice as large.
    ASSERT_EQ(GFX_OpenOutput(160, 100, flags, NoCallback, 2, 2), GFX_Out32 | GFX_OutputScales | GFX_DirectSurface);
    EXPECT_EQ(host_screen.outputUsed, GFX_OutputKind::Overlay);
    const unsigned long window = Window();
    ASSERT_NE(window, 0u);
    int w = 0, h = 0;
    ASSERT_TRUE(x_->WindowSize(window, w, h));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 200);

    // Black and white squares of 20 source pixels, which every YUV conversion keeps exact.
    auto white = [](unsigned x, unsigned y) { return ((x / 20) + (y / 20)) % 2 == 1; };
    uint8_t* pixels = nullptr;
    uint64_t pitch = 0;
    ASSERT_TRUE(GFX_BeginOutput(&pixels, &pitch));
    for (unsigned y = 0; y < 100; ++y)
        for (unsigned x = 0; x < 160; ++x) {
            const uint8_t v = white(x, y) ? 255 : 0;
            reinterpret_cast<uint32_t*>(pixels + y * pitch)[x] = GFX_MapColour(v, v, v);
        }
    std::vector<uint16_t> all(CHANGED_LINE_RUN_ENTRIES);
    all[1] = 100;
    GFX_FinishOutput(all.data());

    // Each output pixel shows its source square; a pixel of the edges may be blended.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    size_t bad;
    std::string first;
    do {
        const Screenshot shot = TakeScreenshot(x_->display(), window);
        bad = shot.width == 320 && shot.height == 200 ? 0 : 1;
        first = shot.error;
        for (int y = 0; y < 200 && !bad; ++y)
            for (int x = 0; x < 320; ++x) {
                if (x % 40 < 2 || x % 40 > 37 || y % 40 < 2 || y % 40 > 37) continue;
                const int want = white(x / 2, y / 2) ? 255 : 0;
                const uint8_t* got = shot.At(x, y);
                if (std::abs(got[0] - want) > 2 || std::abs(got[1] - want) > 2 || std::abs(got[2] - want) > 2) {
                    if (!bad++)
                        first = "(" + std::to_string(x) + "," + std::to_string(y) + ") is " + std::to_string(got[0]) + "," +
                                std::to_string(got[1]) + "," + std::to_string(got[2]);
                }
            }
        if (!bad) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(bad, 0u) << first;
}

}  // namespace

namespace {

// The render stage drawing through the SDL output: a doubled 8-bit source with its palette, then
// a frame with a few changed lines, of which only the rows are pushed.
TEST_F(XvfbOutputTest, RenderStageFramesReachTheWindow) {
    Build("", "x11");
    uint8_t palette[16][3];
    for (unsigned i = 0; i < 16; ++i) {
        palette[i][0] = static_cast<uint8_t>(i * 17);
        palette[i][1] = static_cast<uint8_t>(255 - i * 13);
        palette[i][2] = static_cast<uint8_t>((i * 71) & 0xff);
        RENDER_SetPaletteEntry(static_cast<uint8_t>(i), palette[i][0], palette[i][1], palette[i][2]);
    }
    RENDER_SetSourceFormat(320, 200, 8, 70.0f, 1.0, true, true);
    std::vector<std::vector<uint8_t>> lines(200, std::vector<uint8_t>(320));
    for (unsigned y = 0; y < 200; ++y)
        for (unsigned x = 0; x < 320; ++x) lines[y][x] = static_cast<uint8_t>((x / 20 + y / 25) % 16);
    auto draw = [&] {
        ASSERT_TRUE(RENDER_BeginFrame());
        for (const auto& line : lines) RENDER_LineHook(line.data());
        RENDER_FinishFrame(false);
    };
    auto expected = [&] {
        std::vector<uint8_t> want(640 * 400 * 3);
        for (unsigned y = 0; y < 400; ++y)
            for (unsigned x = 0; x < 640; ++x) {
                const uint8_t* colour = palette[lines[y / 2][x / 2]];
                std::copy(colour, colour + 3, &want[(y * 640 + x) * 3]);
            }
        return want;
    };
    draw();
    const unsigned long window = Window();
    ASSERT_NE(window, 0u);
    int w = 0, h = 0;
    ASSERT_TRUE(x_->WindowSize(window, w, h));
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 400);
    std::string first;
    EXPECT_EQ(WaitForPicture(*x_, window, 640, 400, expected(), first), 0u) << first;

    for (unsigned y = 100; y < 105; ++y) std::fill(lines[y].begin(), lines[y].end(), 15);
    SDL_Rect r{};
    ASSERT_NO_FATAL_FAILURE(DrawOneUpdate(draw, r));
    EXPECT_EQ(r.x, 0);
    EXPECT_EQ(r.y, 200);
    EXPECT_EQ(r.w, 640);
    EXPECT_EQ(r.h, 10);
    EXPECT_EQ(WaitForPicture(*x_, window, 640, 400, expected(), first), 0u) << first;

    // An unchanged frame pushes nothing.
    front_end_record.updates.clear();
    draw();
    EXPECT_TRUE(front_end_record.updates.empty());
}

}  // namespace
