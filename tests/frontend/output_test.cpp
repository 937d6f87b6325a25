// The host output: format negotiation, the surface, full screen and overlay paths, the frame's
// pixels and the rectangles pushed for the changed line runs.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "frontend/frontend_support.h"
#include "frontend/gfx.h"

namespace {

constexpr GFX_OutputFlags ALL_OUT = GFX_Out8 | GFX_Out15 | GFX_Out16 | GFX_Out32;
constexpr GFX_OutputFlags RGB_OUT = GFX_Out15 | GFX_Out16 | GFX_Out32 | GFX_ComputedRgb;

std::vector<unsigned> callback_codes;
void RecordCallback(unsigned code) { callback_codes.push_back(code); }

// A run list as the render stage keeps it: its entries, then zeros to its full length.
std::vector<uint16_t> Runs(std::vector<uint16_t> entries) {
    entries.resize(CHANGED_LINE_RUN_ENTRIES, 0);
    return entries;
}

class OutputTest : public FrontEndTest {
protected:
    void SetUp() override {
        callback_codes.clear();
        Build();
    }
    // Opens a surface of the given size and pushes one frame of runs; the rectangles sent.
    std::vector<SDL_Rect> PushedFor(const uint16_t* runs, unsigned width = 64, unsigned height = 400) {
        EXPECT_EQ(GFX_OpenOutput(width, height, GFX_Out8 | GFX_SoftSurface, RecordCallback, 1, 1) & GFX_Out8, GFX_Out8);
        uint8_t* pixels = nullptr;
        uint64_t pitch = 0;
        EXPECT_TRUE(GFX_BeginOutput(&pixels, &pitch));
        front_end_record.updates.clear();
        GFX_FinishOutput(runs);
        if (front_end_record.updates.empty()) return {};
        EXPECT_EQ(front_end_record.updates.size(), 1u) << "one SDL_UpdateRects per frame";
        return front_end_record.updates.back();
    }
};

bool SameRects(const std::vector<SDL_Rect>& got, const std::vector<SDL_Rect>& want) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i)
        if (got[i].x != want[i].x || got[i].y != want[i].y || got[i].w != want[i].w || got[i].h != want[i].h)
            return false;
    return true;
}

std::string Describe(const std::vector<SDL_Rect>& rects) {
    std::string s;
    for (const SDL_Rect& r : rects)
        s += '(' + std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.w) + "," +
             std::to_string(r.h) + ") ";
    return s;
}

TEST_F(OutputTest, ChangedRunsBecomeUpdateRectangles) {
    struct Case {
        const char* what;
        std::vector<uint16_t> runs;
        std::vector<SDL_Rect> rects;
    };
    const Case cases[] = {
        {"all lines changed", {0, 400}, {{0, 0, 64, 400}}},
        {"nothing changed", {400}, {}},
        {"two changed stretches", {10, 5, 20, 3, 362}, {{0, 10, 64, 5}, {0, 35, 64, 3}}},
        {"last line only", {399, 1}, {{0, 399, 64, 1}}},
        {"first line only", {0, 1, 399}, {{0, 0, 64, 1}}},
        {"a run past the picture is cut at its bottom", {390, 50}, {{0, 390, 64, 10}}},
        {"empty changed runs push nothing", {100, 0, 300}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint16_t> runs = Runs(c.runs);
        const std::vector<SDL_Rect> got = PushedFor(runs.data());
        EXPECT_TRUE(SameRects(got, c.rects)) << Describe(got);
    }
    // Entries past the picture's bottom are not walked; a list that never reaches it ends at
    // its last entry.
    const std::vector<uint16_t> stale = Runs({100, 20, 280, 5, 5});
    EXPECT_TRUE(SameRects(PushedFor(stale.data()), {{0, 100, 64, 20}}));
    const std::vector<uint16_t> zeros = Runs({});
    EXPECT_TRUE(PushedFor(zeros.data()).empty());
    // An aborted frame (no list) pushes nothing.
    EXPECT_TRUE(PushedFor(nullptr).empty());
    // 512 changed single lines, one rectangle each.
    std::vector<uint16_t> alternating;
    for (int i = 0; i < 512; ++i) alternating.insert(alternating.end(), {1, 1});
    const std::vector<uint16_t> many = Runs(alternating);
    const std::vector<SDL_Rect> got = PushedFor(many.data(), 64, 1024);
    ASSERT_EQ(got.size(), 512u);
    EXPECT_EQ(got[511].y, 1023);
}

TEST_F(OutputTest, FrameIsLentOnceAndHalted) {
    ASSERT_NE(GFX_OpenOutput(320, 200, GFX_Out8 | GFX_SoftSurface, RecordCallback, 1, 1), 0u);
    uint8_t* pixels = nullptr;
    uint64_t pitch = 0;
    ASSERT_TRUE(GFX_BeginOutput(&pixels, &pitch));
    EXPECT_EQ(pitch, static_cast<uint64_t>(host_screen.screen->pitch));
    EXPECT_EQ(pixels, static_cast<uint8_t*>(host_screen.screen->pixels));
    uint8_t* again = nullptr;
    EXPECT_FALSE(GFX_BeginOutput(&again, &pitch)) << "a second frame while one is open";
    GFX_FinishOutput(nullptr);
    EXPECT_TRUE(GFX_BeginOutput(&again, &pitch));
    GFX_HaltOutput();   // closes the frame without an update
    EXPECT_FALSE(host_screen.updating);
    EXPECT_FALSE(GFX_BeginOutput(&again, &pitch)) << "halted";
    GFX_RestartOutput();
    EXPECT_EQ(callback_codes, std::vector<unsigned>{GFX_CallBackReset});
    EXPECT_TRUE(GFX_BeginOutput(&again, &pitch));
    GFX_FinishOutput(nullptr);
}

TEST_F(OutputTest, FullScreenToggleCapturesAndRebuilds) {
    ASSERT_NE(GFX_OpenOutput(320, 200, GFX_Out8 | GFX_SoftSurface, RecordCallback, 1, 1), 0u);
    ASSERT_FALSE(host_screen.mouse.captured);
    GFX_FullscreenHotkey(false);   // a release does nothing
    EXPECT_FALSE(host_screen.fullscreen);
    GFX_FullscreenHotkey(true);
    EXPECT_TRUE(host_screen.fullscreen);
    EXPECT_TRUE(host_screen.mouse.captured);
    EXPECT_EQ(front_end_record.last_grab, SDL_GRAB_ON);
    EXPECT_EQ(callback_codes, std::vector<unsigned>{GFX_CallBackReset});
    GFX_FullscreenHotkey(true);
    EXPECT_FALSE(host_screen.fullscreen);
    EXPECT_FALSE(host_screen.mouse.captured);
    EXPECT_EQ(front_end_record.last_grab, SDL_GRAB_OFF);
    EXPECT_EQ(callback_codes, (std::vector<unsigned>{GFX_CallBackReset, GFX_CallBackReset}));
    // Leaving full screen with the mouse already free leaves it free.
    host_screen.fullscreen = true;
    GFX_ToggleFullscreen();
    EXPECT_FALSE(host_screen.mouse.captured);
}

TEST_F(OutputTest, PickOutputFlagsFollowsTheHostDepth) {
    struct Case {
        uint8_t desktop;
        GFX_OutputFlags in, out;
    };
    const Case cases[] = {
        {8, ALL_OUT | GFX_Want8, GFX_Out8 | GFX_SoftSurface},
        {15, ALL_OUT | GFX_Want8, GFX_Out15 | GFX_SoftSurface},
        {16, ALL_OUT | GFX_Want8, GFX_Out16 | GFX_SoftSurface},
        {24, ALL_OUT | GFX_Want8, GFX_Out32 | GFX_SoftSurface},
        {32, ALL_OUT | GFX_Want32, GFX_Out32 | GFX_Want32 | GFX_SoftSurface},
        // The matching depth not offered, or an odd host depth: every offered bit stays.
        {8, RGB_OUT | GFX_Want16, RGB_OUT | GFX_Want16 | GFX_SoftSurface},
        {12, ALL_OUT | GFX_Want8, ALL_OUT | GFX_SoftSurface},
        {16, GFX_Out8 | GFX_Out32, GFX_Out8 | GFX_Out32 | GFX_SoftSurface},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.desktop) << " bits, flags " << std::hex << c.in);
        host_screen.desktopBpp = c.desktop;
        EXPECT_EQ(GFX_PickOutputFlags(c.in), c.out);
    }
    // Full screen asks SDL for the best depth of a 640 x 480 mode.
    front_end_record.fake_video = true;
    front_end_record.fake_mode_ok = 16;
    host_screen.fullscreen = true;
    EXPECT_EQ(GFX_PickOutputFlags(ALL_OUT | GFX_Want32), GFX_Out16 | GFX_Want32 | GFX_SoftSurface);
    // A palette source prefers no depth, which SDL answers with 0: only an 8-bit desktop is then
    // asked for its own depth; every other desktop keeps all offered bits (and opens at 32).
    struct FullCase {
        int desktop, mode_ok;
        GFX_OutputFlags in, out;
        std::vector<int> probes;
    };
    const FullCase full_cases[] = {
        {8, 8, ALL_OUT | GFX_Want8, GFX_Out8 | GFX_SoftSurface, {0, 8}},
        {8, 0, ALL_OUT | GFX_Want8, ALL_OUT | GFX_SoftSurface, {0, 8}},
        {8, 8, RGB_OUT | GFX_Want16, RGB_OUT | GFX_Want16 | GFX_SoftSurface, {16}},
        {16, 16, ALL_OUT | GFX_Want8, ALL_OUT | GFX_SoftSurface, {0}},
        {32, 32, ALL_OUT | GFX_Want8, ALL_OUT | GFX_SoftSurface, {0}},
    };
    for (const FullCase& c : full_cases) {
        SCOPED_TRACE(testing::Message() << "full screen, " << c.desktop << "-bit desktop, flags " << std::hex << c.in);
        front_end_record.fake_desktop_bpp = c.desktop;
        front_end_record.fake_mode_ok = c.mode_ok;
        front_end_record.mode_probes.clear();
        EXPECT_EQ(GFX_PickOutputFlags(c.in), c.out);
        EXPECT_EQ(front_end_record.mode_probes, c.probes);
    }
    // The overlay takes 32-bit palette output and scales it itself; computed RGB cannot go there.
    host_screen.fullscreen = false;
    host_screen.outputWanted = GFX_OutputKind::Overlay;
    EXPECT_EQ(GFX_PickOutputFlags(ALL_OUT | GFX_Want8), GFX_Out32 | GFX_Want8 | GFX_OutputScales);
    host_screen.desktopBpp = 16;
    EXPECT_EQ(GFX_PickOutputFlags(RGB_OUT | GFX_Want32), GFX_Out16 | GFX_ComputedRgb | GFX_Want32 | GFX_SoftSurface);
}

TEST_F(OutputTest, SurfaceDepthsAndKinds) {
    front_end_record.fake_video = true;
    struct Case {
        GFX_OutputFlags flags;
        uint32_t fake_flags;
        int asked_bpp;
        uint32_t asked_flags;
        GFX_OutputFlags result;
    };
    const Case cases[] = {
        // 8 bits: a colour map of the window's own, so the guest's colours are shown exactly
        {GFX_Out8 | GFX_SoftSurface, 0, 8, SDL_HWPALETTE, GFX_Out8},
        {GFX_Out8, SDL_HWSURFACE, 8, SDL_HWSURFACE | SDL_HWPALETTE, GFX_Out8 | GFX_DirectSurface},
        {GFX_Out15 | GFX_SoftSurface, 0, 15, 0, GFX_Out15},
        {GFX_Out16 | GFX_SoftSurface, 0, 16, 0, GFX_Out16},
        {GFX_Out32 | GFX_SoftSurface, 0, 32, 0, GFX_Out32},
        {GFX_Out16 | GFX_Out32 | GFX_SoftSurface, 0, 32, 0, GFX_Out32},
        {GFX_Out32, SDL_HWSURFACE, 32, SDL_HWSURFACE, GFX_Out32 | GFX_DirectSurface},
        {0, 0, 0, SDL_HWSURFACE, GFX_Out32},   // no depth asked: the fake gives 32
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        front_end_record.fake_flags = c.fake_flags;
        front_end_record.modes.clear();
        EXPECT_EQ(GFX_OpenOutput(320, 200, c.flags, RecordCallback, 1, 1), c.result);
        ASSERT_EQ(front_end_record.modes.size(), 1u);
        EXPECT_EQ(front_end_record.modes[0].bpp, c.asked_bpp);
        EXPECT_EQ(front_end_record.modes[0].flags, c.asked_flags);
        EXPECT_EQ(front_end_record.modes[0].width, 320);
        EXPECT_EQ(front_end_record.modes[0].height, 200);
        EXPECT_TRUE(host_screen.active);
    }
    // A screen of a depth the render stage has no pixels for gives no output.
    front_end_record.fake_flags = 0;
    front_end_record.fake_bpp = 24;
    host_screen.active = false;
    EXPECT_EQ(GFX_OpenOutput(320, 200, GFX_Out32 | GFX_SoftSurface, RecordCallback, 1, 1), 0u);
    EXPECT_FALSE(host_screen.active);
}

TEST_F(OutputTest, DummyDriverNeverGetsA15BitScreen) {
    // The dummy driver allocates a 15-bit screen at one byte per pixel; drawing a whole frame
    // into it would run past its end.
    for (bool full : {false, true}) {
        host_screen.fullscreen = full;
        ASSERT_EQ(GFX_OpenOutput(320, 200, GFX_Out15 | GFX_SoftSurface, RecordCallback, 1, 1), GFX_Out16);
        EXPECT_EQ(front_end_record.modes.back().bpp, 16);
        uint8_t* pixels = nullptr;
        uint64_t pitch = 0;
        ASSERT_TRUE(GFX_BeginOutput(&pixels, &pitch));
        std::memset(pixels, 0x11, pitch * 200);
        GFX_FinishOutput(nullptr);
    }
    host_screen.fullscreen = false;
}

TEST_F(OutputTest, FullScreenCentresAndNeverStartsBeforeTheScreen) {
    front_end_record.fake_video = true;
    host_screen.fullscreen = true;
    host_screen.full.fixed = true;
    host_screen.full.width = 1024;
    host_screen.full.height = 768;
    ASSERT_EQ(GFX_OpenOutput(640, 400, GFX_Out32 | GFX_SoftSurface, RecordCallback, 1, 1), GFX_Out32);
    EXPECT_EQ(front_end_record.modes.back().width, 1024);
    EXPECT_EQ(front_end_record.modes.back().height, 768);
    EXPECT_EQ(front_end_record.modes.back().flags, uint32_t(SDL_FULLSCREEN | SDL_HWPALETTE));
    EXPECT_EQ(host_screen.clip.x, 192);
    EXPECT_EQ(host_screen.clip.y, 184);
    uint8_t* pixels = nullptr;
    uint64_t pitch = 0;
    ASSERT_TRUE(GFX_BeginOutput(&pixels, &pitch));
    SDL_Surface* s = host_screen.screen;
    EXPECT_EQ(pixels, static_cast<uint8_t*>(s->pixels) + 184 * s->pitch + 192 * 4);
    const std::vector<uint16_t> runs = Runs({0, 400});
    front_end_record.updates.clear();
    GFX_FinishOutput(runs.data());
    ASSERT_EQ(front_end_record.updates.size(), 1u);
    EXPECT_TRUE(SameRects(front_end_record.updates[0], {{192, 184, 640, 400}}));

    // A picture larger than the fixed size: a mode of the picture's size, drawn from its corner.
    host_screen.full.width = 640;
    host_screen.full.height = 480;
    ASSERT_EQ(GFX_OpenOutput(800, 600, GFX_Out32 | GFX_SoftSurface, RecordCallback, 1, 1), GFX_Out32);
    EXPECT_EQ(front_end_record.modes.back().width, 800);
    EXPECT_EQ(front_end_record.modes.back().height, 600);
    EXPECT_EQ(host_screen.clip.x, 0);
    EXPECT_EQ(host_screen.clip.y, 0);
    ASSERT_TRUE(GFX_BeginOutput(&pixels, &pitch));
    EXPECT_EQ(pixels, static_cast<uint8_t*>(host_screen.screen->pixels));
    // Every line of the picture lies inside the surface.
    std::memset(pixels + 599 * pitch, 0xab, 800 * 4);
    GFX_FinishOutput(nullptr);
    // Larger in one direction only counts too.
    ASSERT_EQ(GFX_OpenOutput(600, 500, GFX_Out32 | GFX_SoftSurface, RecordCallback, 1, 1), GFX_Out32);
    EXPECT_EQ(front_end_record.modes.back().width, 600);
    EXPECT_EQ(front_end_record.modes.back().height, 500);
    EXPECT_EQ(host_screen.clip.y, 0);
}

TEST_F(OutputTest, DoubleBufferedScreenShowsTheBlitSurface) {
    front_end_record.fake_video = true;
    host_screen.fullscreen = true;
    host_screen.fullDouble = true;
    // A double-buffered screen that needs no lock.
    front_end_record.fake_flags = SDL_DOUBLEBUF;
    ASSERT_EQ(GFX_OpenOutput(320, 200, GFX_Out32 | GFX_SoftSurface, RecordCallback, 1, 1), GFX_Out32);
    EXPECT_EQ(front_end_record.modes.back().flags,
              uint32_t(SDL_FULLSCREEN | SDL_HWPALETTE | SDL_DOUBLEBUF | SDL_ASYNCBLIT));
    ASSERT_NE(host_screen.blitSurface, nullptr);
    ASSERT_FALSE(SDL_MUSTLOCK(host_screen.screen));
    uint8_t* pixels = nullptr;
    uint64_t pitch = 0;
    ASSERT_TRUE(GFX_BeginOutput(&pixels, &pitch));
    EXPECT_EQ(pixels, static_cast<uint8_t*>(host_screen.blitSurface->pixels));
    for (unsigned y = 0; y < 200; ++y)
        for (unsigned x = 0; x < 320; ++x)
            reinterpret_cast<uint32_t*>(pixels + y * pitch)[x] = (x << 16) | (y << 8) | 0x5a;
    const std::vector<uint16_t> runs = Runs({0, 200});
    front_end_record.flips = 0;
    GFX_FinishOutput(runs.data());
    EXPECT_EQ(front_end_record.flips, 1);
    const SDL_Surface* screen = host_screen.screen;
    for (unsigned y : {0u, 77u, 199u})
        for (unsigned x : {0u, 123u, 319u})
            EXPECT_EQ(reinterpret_cast<const uint32_t*>(static_cast<const uint8_t*>(screen->pixels) + y * screen->pitch)[x],
                      (x << 16) | (y << 8) | 0x5a)
                << x << "," << y;
    // An aborted frame leaves the screen alone.
    ASSERT_TRUE(GFX_BeginOutput(&pixels, &pitch));
    std::memset(pixels, 0, pitch * 200);
    GFX_FinishOutput(nullptr);
    EXPECT_EQ(front_end_record.flips, 1);
    EXPECT_EQ(*static_cast<const uint32_t*>(screen->pixels), 0x5au);
}

TEST_F(OutputTest, OverlayGeometryAndFallbacks) {
    front_end_record.fake_video = true;   // the dummy driver's 8-bit screen takes no overlay
    host_screen.outputWanted = GFX_OutputKind::Overlay;
    host_screen.window.width = 800;
    host_screen.window.height = 600;
    // 640 x 400 at scales 1 and 1.2: a = b = 1.25, so the height fills and the width follows.
    ASSERT_EQ(GFX_OpenOutput(640, 400, GFX_Out32 | GFX_OutputScales, RecordCallback, 1, 1.2),
              GFX_Out32 | GFX_OutputScales | GFX_DirectSurface);
    EXPECT_EQ(host_screen.outputUsed, GFX_OutputKind::Overlay);
    EXPECT_EQ(host_screen.clip.w, 800);
    EXPECT_EQ(host_screen.clip.h, 600);
    EXPECT_EQ(front_end_record.modes.back().width, 800);
    EXPECT_EQ(front_end_record.modes.back().height, 600);
    ASSERT_NE(host_screen.overlay, nullptr);
    EXPECT_EQ(host_screen.overlay->w, 1280);
    EXPECT_EQ(host_screen.overlay->h, 400);
    uint8_t* pixels = nullptr;
    uint64_t pitch = 0;
    ASSERT_TRUE(GFX_BeginOutput(&pixels, &pitch));
    EXPECT_EQ(pixels, host_screen.overlay->pixels[0]);
    EXPECT_EQ(pitch, host_screen.overlay->pitches[0]);
    GFX_FinishOutput(nullptr);
    // White is Y 255 with neutral colour; red works the formula through negative differences.
    EXPECT_EQ(GFX_MapColour(255, 255, 255), 0xff80ff80u);
    EXPECT_EQ(GFX_MapColour(0, 0, 0), 0x00800080u);
    EXPECT_EQ(GFX_MapColour(255, 0, 0), 0x4cff4c55u);

    // A wider window: the height fills and the width keeps the picture's shape; a taller one
    // the other way round.
    host_screen.window.width = 1000;
    host_screen.window.height = 400;
    ASSERT_NE(GFX_OpenOutput(320, 200, GFX_Out32, RecordCallback, 2, 2), 0u);
    EXPECT_EQ(host_screen.clip.w, 640);
    EXPECT_EQ(host_screen.clip.h, 400);
    host_screen.window.width = 800;
    host_screen.window.height = 1000;
    ASSERT_NE(GFX_OpenOutput(320, 200, GFX_Out32, RecordCallback, 2, 2), 0u);
    EXPECT_EQ(host_screen.clip.w, 800);
    EXPECT_EQ(host_screen.clip.h, 500);
    EXPECT_EQ(front_end_record.modes.back().width, 800);
    EXPECT_EQ(front_end_record.modes.back().height, 500);
    // Full screen at a fixed size centres the fitted picture.
    host_screen.fullscreen = true;
    host_screen.full.fixed = true;
    host_screen.full.width = 1024;
    host_screen.full.height = 768;
    ASSERT_NE(GFX_OpenOutput(320, 200, GFX_Out32, RecordCallback, 2, 2), 0u);
    EXPECT_EQ(front_end_record.modes.back().width, 1024);
    EXPECT_EQ(front_end_record.modes.back().height, 768);
    EXPECT_EQ(host_screen.clip.w, 1024);
    EXPECT_EQ(host_screen.clip.h, 640);
    EXPECT_EQ(host_screen.clip.x, 0);
    EXPECT_EQ(host_screen.clip.y, 64);
    host_screen.fullscreen = false;
    // No window size: the picture at its scaled size.
    host_screen.window.width = host_screen.window.height = 0;
    ASSERT_NE(GFX_OpenOutput(320, 200, GFX_Out32, RecordCallback, 2, 1.5), 0u);
    EXPECT_EQ(host_screen.clip.w, 640);
    EXPECT_EQ(host_screen.clip.h, 300);
    EXPECT_EQ(host_screen.outputUsed, GFX_OutputKind::Overlay);

    // Computed RGB pixels cannot be shown by the overlay: a surface, without a word.
    const std::string log = [&] {
        testing::internal::CaptureStdout();
        const GFX_OutputFlags got = GFX_OpenOutput(320, 200, RGB_OUT | GFX_SoftSurface, RecordCallback, 2, 2);
        EXPECT_EQ(got & GFX_DirectSurface, 0u);
        return testing::internal::GetCapturedStdout();
    }();
    EXPECT_EQ(host_screen.outputUsed, GFX_OutputKind::Surface);
    EXPECT_EQ(host_screen.overlay, nullptr);
    EXPECT_EQ(log, "");
    EXPECT_EQ(GFX_MapColour(255, 255, 255), SDL_MapRGB(host_screen.screen->format, 255, 255, 255));
}

TEST_F(OutputTest, PaletteReachesTheScreen) {
    // The driver's screen, and one with a hardware palette: SDL maps colours (and reads pixels
    // back) through the logical palette, which must hold the colours in both.
    for (const bool hardware_palette : {false, true}) {
        SCOPED_TRACE(hardware_palette ? "hardware palette" : "driver's screen");
        front_end_record.fake_video = hardware_palette;
        front_end_record.fake_flags = hardware_palette ? SDL_HWPALETTE : 0;
        ASSERT_EQ(GFX_OpenOutput(320, 200, GFX_Out8 | GFX_SoftSurface, RecordCallback, 1, 1), GFX_Out8);
        ASSERT_TRUE(!hardware_palette || (host_screen.screen->flags & SDL_HWPALETTE));
        const uint8_t entries[] = {10, 20, 30, 0, 200, 100, 50, 0, 1, 2, 3, 0};
        GFX_LoadPalette(16, 3, entries);
        const SDL_Palette* pal = host_screen.screen->format->palette;
        ASSERT_NE(pal, nullptr);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(pal->colors[16 + i].r, entries[4 * i]);
            EXPECT_EQ(pal->colors[16 + i].g, entries[4 * i + 1]);
            EXPECT_EQ(pal->colors[16 + i].b, entries[4 * i + 2]);
        }
        EXPECT_EQ(GFX_MapColour(200, 100, 50), 17u);
        uint8_t* pixels = nullptr;
        uint64_t pitch = 0;
        ASSERT_TRUE(GFX_BeginOutput(&pixels, &pitch));
        pixels[5] = 18;
        GFX_FinishOutput(nullptr);
        EXPECT_EQ(GFX_ScreenPixel(5, 0), 0x010203u);
    }
}

TEST_F(OutputTest, DoubleBufferedEightBitScreenKeepsThePaletteIndices) {
    // The blit from the drawn surface to the screen maps colours by their palettes: the drawn
    // surface must carry the screen's, or every index lands on the nearest of SDL's own colours.
    front_end_record.fake_video = true;
    host_screen.fullscreen = true;
    host_screen.fullDouble = true;
    uint8_t entries[256 * 4];
    for (int i = 0; i < 256; ++i) {
        entries[4 * i] = static_cast<uint8_t>(i);
        entries[4 * i + 1] = static_cast<uint8_t>(i * 37);
        entries[4 * i + 2] = static_cast<uint8_t>(255 - i);
        entries[4 * i + 3] = 0;
    }
    for (const uint32_t palette : {0u, uint32_t(SDL_HWPALETTE)}) {
        SCOPED_TRACE(palette ? "hardware palette" : "no hardware palette");
        front_end_record.fake_flags = SDL_DOUBLEBUF | palette;
        ASSERT_EQ(GFX_OpenOutput(256, 4, GFX_Out8 | GFX_SoftSurface, RecordCallback, 1, 1), GFX_Out8);
        ASSERT_NE(host_screen.blitSurface, nullptr);
        GFX_LoadPalette(0, 256, entries);
        uint8_t* pixels = nullptr;
        uint64_t pitch = 0;
        ASSERT_TRUE(GFX_BeginOutput(&pixels, &pitch));
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 256; ++x) pixels[y * pitch + x] = static_cast<uint8_t>(x + 85 * y);
        const std::vector<uint16_t> runs = Runs({0, 4});
        GFX_FinishOutput(runs.data());
        const SDL_Surface* screen = host_screen.screen;
        int wrong = 0;
        for (unsigned y = 0; y < 4; ++y)
            for (unsigned x = 0; x < 256; ++x)
                wrong += static_cast<const uint8_t*>(screen->pixels)[y * screen->pitch + x] != static_cast<uint8_t>(x + 85 * y);
        EXPECT_EQ(wrong, 0) << "of 1024 screen pixels hold another index than was drawn";
    }
}

}  // namespace

namespace {

// A headless machine has no SDL: its output is a surface in memory and nothing opens.
TEST(HeadlessOutput, DrawsIntoMemoryAndOpensNothing) {
    front_end_record.Reset();
    auto machine = MACHINE_Build();
    const GFX_OutputFlags offered = GFX_PickOutputFlags(ALL_OUT | GFX_Want8);
    EXPECT_EQ(offered, ALL_OUT | GFX_SoftSurface);
    const struct {
        GFX_OutputFlags flags, result;
        int bytes;
    } cases[] = {{offered, GFX_Out32, 4}, {GFX_Out16, GFX_Out16, 2}, {GFX_Out15, GFX_Out15, 2}, {GFX_Out8, GFX_Out8, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.flags);
        ASSERT_EQ(GFX_OpenOutput(320, 200, c.flags, RecordCallback, 1, 1), c.result);
        uint8_t* pixels = nullptr;
        uint64_t pitch = 0;
        ASSERT_TRUE(GFX_BeginOutput(&pixels, &pitch));
        ASSERT_GE(pitch, 320u * c.bytes);
        std::memset(pixels, 0x5a, pitch * 200);
        const std::vector<uint16_t> runs = Runs({0, 200});
        GFX_FinishOutput(runs.data());
    }
    const uint8_t entries[] = {1, 2, 3, 0};
    GFX_LoadPalette(7, 1, entries);
    EXPECT_EQ(GFX_MapColour(1, 2, 3), 7u);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u);
    EXPECT_TRUE(front_end_record.modes.empty());
    EXPECT_TRUE(front_end_record.updates.empty());
    GFX_PumpEvents();   // nothing to pump, and no SDL started by it
    GFX_RefreshTitle(3000, 0, false);
    EXPECT_EQ(SDL_WasInit(SDL_INIT_EVERYTHING), 0u);
    machine.reset();
    machine = MACHINE_Build();
    EXPECT_EQ(host_screen.screen, nullptr) << "a new machine starts without the old output";
}

}  // namespace
