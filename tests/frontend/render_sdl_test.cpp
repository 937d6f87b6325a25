// The render stage drawing through the SDL output: the picture on the screen surface and the
// rectangles pushed for the changed rows.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "frontend/frontend_support.h"
#include "frontend/render.h"
#include "frontend/render_support.h"

namespace {

class RenderOnSdl : public FrontEndTest {};

// The pixel's bytes go into the low end of a zeroed value, which suits a little-endian host: an
// 8-bit screen gives the bare palette index, a 32-bit one the packed colour. Coordinates are not
// range-checked.
uint32_t ScreenPixel(uint64_t x, uint64_t y) {
    const SDL_Surface* s = host_screen.screen;
    const uint8_t* p = static_cast<const uint8_t*>(s->pixels) + y * s->pitch + x * s->format->BytesPerPixel;
    uint32_t v = 0;
    memcpy(&v, p, s->format->BytesPerPixel);
    return v;
}

TEST_F(RenderOnSdl, FramesReachTheScreenAndChangedRowsAreUpdated) {
    struct Case { uint64_t bpp; int screen_bpp; };   // screen_bpp 0: the dummy driver's own screen
    // Each pair exercises another conversion: palette indices kept, palette looked up, 16 bits
    // widened, 32 bits narrowed, 15 bits widened.
    for (const Case c : {Case{8, 0}, Case{8, 32}, Case{16, 32}, Case{32, 16}, Case{15, 32}}) {
        SCOPED_TRACE(testing::Message() << c.bpp << "-bit source, screen " << c.screen_bpp);
        Build("[render]\nscaler=normal2x\n");
        front_end_record.fake_video = c.screen_bpp != 0;
        front_end_record.fake_bpp = c.screen_bpp;
        std::vector<uint32_t> lut(256);
        Frame f(21, 5, c.bpp);
        std::mt19937 rng(77);
        for (uint64_t y = 0; y < f.height; ++y)
            for (uint64_t x = 0; x < f.width; ++x) f.Set(x, y, c.bpp == 8 ? rng() % 256 : rng());
        // C++ leaves the order of the three rng() arguments open, so compilers may build different
        // palettes. The table below therefore reads the colours back from render_state.
        for (int i = 0; i < 256; ++i) RENDER_SetPaletteEntry(static_cast<uint8_t>(i), rng() & 0xFF, rng() & 0xFF, rng() & 0xFF);
        RENDER_SetSourceFormat(f.width, f.height, f.bpp, 70.0f, 1.0, true, true);
        ASSERT_NE(host_screen.screen, nullptr);
        const unsigned depth = host_screen.screen->format->BitsPerPixel;
        ASSERT_EQ(depth, c.screen_bpp ? static_cast<unsigned>(c.screen_bpp) : 8u);
        // The table needs the screen's own pixel format, so it can only be filled once setting the
        // source format has opened the output.
        for (int i = 0; i < 256; ++i)
            lut[i] = SDL_MapRGB(host_screen.screen->format, render_state.pal.rgb[i][0], render_state.pal.rgb[i][1],
                                render_state.pal.rgb[i][2]);

        // On the first frame every row counts as changed: one rectangle, 5 lines doubled to 10
        // rows and 21 pixels doubled to 42.
        front_end_record.updates.clear();
        ASSERT_TRUE(RenderHarness::Draw(f));
        ASSERT_EQ(front_end_record.updates.size(), 1u);
        ASSERT_EQ(front_end_record.updates[0].size(), 1u);
        EXPECT_EQ(front_end_record.updates[0][0].h, 10);
        EXPECT_EQ(front_end_record.updates[0][0].w, 42);

        f.Set(20, 3, f.Get(20, 3) ^ 0x5);
        front_end_record.updates.clear();
        ASSERT_TRUE(RenderHarness::Draw(f));
        ASSERT_EQ(front_end_record.updates.size(), 1u);
        ASSERT_EQ(front_end_record.updates[0].size(), 1u);
        const SDL_Rect r = front_end_record.updates[0][0];
        EXPECT_EQ(r.x, 0);
        EXPECT_EQ(r.y, 6);
        EXPECT_EQ(r.w, 42);
        EXPECT_EQ(r.h, 2);

        const auto pic = ModelPicture(f, kModelScalers[3], depth == 24 ? 32 : depth, lut.data(),
                                      ModelRowsPerLine(f.height, 2, 2));
        for (uint64_t y = 0; y < pic.size(); ++y)
            for (uint64_t x = 0; x < pic[y].size(); ++x)
                ASSERT_EQ(ScreenPixel(x, y), pic[y][x]) << "pixel " << x << "," << y;
        // The machine goes before SDL is stopped, and the next case builds both anew.
        machine_.reset();
        GFX_StopSdl();
    }
}

TEST_F(RenderOnSdl, RefusedPaletteIsLoggedOnceAndDrawingGoesOn) {
    // A host that cannot give the guest's colours (a full shared colour map) refuses the load:
    // the log says so once, and the frames are still drawn.
    Build("[render]\nscaler=advmame2x\n");
    front_end_record.fake_video = true;
    front_end_record.fake_bpp = 8;
    front_end_record.refuse_palette = true;
    // Desktop and screen both have 8 bits, so the picture is drawn as palette indices and can be
    // checked without the refused colours.
    host_screen.desktopBpp = 8;
    Frame f(32, 8, 8);
    // one index per line: every pixel inside the border has equal left and right neighbours, so
    // AdvMame copies it
    for (uint64_t y = 0; y < f.height; ++y)
        for (uint64_t x = 0; x < f.width; ++x) f.Set(x, y, static_cast<uint32_t>(10 + y));
    // Blue equals the index, so no two entries share a colour; entry 100 is 44, 155, 100.
    for (int i = 0; i < 256; ++i) RENDER_SetPaletteEntry(static_cast<uint8_t>(i), 3 * i & 0xFF, 255 - i, i);
    testing::internal::CaptureStdout();
    RENDER_SetSourceFormat(f.width, f.height, f.bpp, 70.0f, 1.0, true, true);
    ASSERT_EQ(host_screen.screen->format->BitsPerPixel, 8u);
    const bool first = RenderHarness::Draw(f);
    RENDER_SetPaletteEntry(11, 1, 2, 3);
    for (uint64_t x = 0; x < f.width; ++x) f.Set(x, 7, 40);
    const bool second = RenderHarness::Draw(f);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(front_end_record.palette_loads.size(), 2u) << "each frame with new entries loads them";
    EXPECT_EQ(log, "SDL:Can't set palette\n");
    // Two output pixels on each side, one source pixel doubled, are left out because the scaler's
    // result there depends on what lies beyond the edge.
    for (uint64_t y = 2; y < 2 * f.height - 2; ++y)
        for (uint64_t x = 2; x < 2 * f.width - 2; ++x)
            ASSERT_EQ(ScreenPixel(x, y), f.Get(x / 2, y / 2)) << "pixel " << x << "," << y;
}

}  // namespace
