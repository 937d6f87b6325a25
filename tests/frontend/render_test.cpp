// The render stage against the per-pixel model: every simple scaler in every source format,
// host depth and handler set on random frames and small edits; only changed rows reach the
// output; palette, frame skip, aspect table, bounds and the output's callbacks.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <sstream>

#include "frontend/render.h"
#include "frontend/render_support.h"
#include "frontend/scalers/scalers.h"

namespace {

std::string Captured(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

void Randomize(Frame& f, std::mt19937& rng, uint32_t palette_span = 256) {
    for (uint64_t y = 0; y < f.height; ++y)
        for (uint64_t x = 0; x < f.width; ++x) f.Set(x, y, f.bpp == 8 ? rng() % palette_span : rng());
}

// The palette as the stage was given it, and the output values the model expects of it.
struct ModelPalette {
    uint8_t rgb[256][3] = {};
    uint32_t lut[256] = {};
    void Set(uint8_t i, uint8_t r, uint8_t g, uint8_t b) {
        rgb[i][0] = r;
        rgb[i][1] = g;
        rgb[i][2] = b;
        RENDER_SetPaletteEntry(i, r, g, b);
    }
    // The values the host gives the entries now; returns the entries whose value changed.
    std::set<uint32_t> Map(unsigned depth) {
        std::set<uint32_t> changed;
        for (int i = 0; i < 256; ++i) {
            uint32_t v = fake_output.MapColour(rgb[i][0], rgb[i][1], rgb[i][2]);
            if (depth != 32) v &= 0xFFFF;
            if (v != lut[i]) changed.insert(i);
            lut[i] = v;
        }
        return changed;
    }
};

// One scaler, source format, host depth and handler set, followed from frame to frame.
class Scenario {
public:
    Scenario(RenderHarness& h, const ModelScaler& s, uint64_t bpp, unsigned depth, bool direct, bool aspect,
             uint64_t width, uint64_t height, double ratio)
        : h_(h), s_(s), frame_(width, height, bpp), previous_(width, height, bpp) {
        fake_output.depth = depth;
        fake_output.direct = direct;
        fake_output.faults.clear();
        // The depth the output opens at: the host's when the scaler offers it, else the widest.
        // Only the pixel-repeating scalers offer 8 bits, and only to palette sources.
        bool repeats = true;
        for (const char* row : s.rows) repeats &= std::string(row).find_first_not_of('P') == std::string::npos;
        depth_ = depth == 8 && !(repeats && bpp == 8) ? 32 : depth;
        const double corrected = ratio > 1 ? (ratio * height + 0.1) / height : ratio;
        double per_line = s.ys;
        if (aspect && !direct && corrected > 1) per_line = std::min(s.ys * corrected, 3072.0 / height);
        rows_ = ModelRowsPerLine(height, s.ys, direct ? s.ys : per_line);
        for (unsigned r : rows_) out_height_ += r;
        std::mt19937 rng(static_cast<uint32_t>(width * 7 + bpp * 131 + depth * 17 + s.xs * 3 + s.ys));
        Randomize(frame_, rng, 24);
        if (bpp == 8)
            for (int i = 0; i < 256; ++i) pal_.Set(static_cast<uint8_t>(i), rng() & 0xFF, rng() & 0xFF, rng() & 0xFF);
        h.Format(frame_, ratio, s.double_width, s.double_height);
        if (bpp == 8) pal_.Map(depth_);
    }

    // Checks the open output's geometry against the model.
    void CheckGeometry() const {
        EXPECT_EQ(fake_output.width, frame_.width * s_.xs);
        EXPECT_EQ(fake_output.height, out_height_);
        EXPECT_EQ(fake_output.bytes, depth_ == 8 ? 1u : depth_ == 32 ? 4u : 2u);
        EXPECT_EQ((fake_output.result & GFX_Out15) != 0, depth_ == 15);
    }

    // Draws the current frame; expects the rows of the given lines (all when null) to be pushed
    // and nothing else, and the screen to match the model. No line at all: no output opened.
    void Draw(const std::set<uint64_t>* changed_lines, const char* what) {
        SCOPED_TRACE(what);
        const int begins = fake_output.begins, finishes = fake_output.finishes;
        ASSERT_TRUE(h_.Draw(frame_));
        ASSERT_EQ(FaultText(), "");
        std::vector<bool> expect_pushed;
        bool any = false;
        for (uint64_t y = 0; y < frame_.height; ++y) {
            const bool c = !changed_lines || changed_lines->count(y);
            any |= c;
            for (unsigned r = 0; r < rows_[y]; ++r) expect_pushed.push_back(c);
        }
        if (!any) {
            EXPECT_EQ(fake_output.begins, begins) << "an unchanged frame opened the output";
            EXPECT_EQ(fake_output.finishes, finishes);
        } else {
            ASSERT_EQ(fake_output.finishes, finishes + 1);
            EXPECT_EQ(fake_output.pushed, expect_pushed);
        }
        const auto pic = ModelPicture(frame_, s_, depth_, pal_.lut, rows_);
        for (uint64_t y = 0; y < pic.size(); ++y)
            for (uint64_t x = 0; x < pic[y].size(); ++x)
                ASSERT_EQ(fake_output.Shown(x, y), pic[y][x]) << "output pixel " << x << "," << y;
        // The plain set gives ys rows per line: a taller output keeps its first contents below.
        for (uint64_t y = pic.size(); y < fake_output.height; ++y)
            for (uint64_t i = 0; i < fake_output.width * fake_output.bytes; ++i)
                ASSERT_EQ(fake_output.surface[y * fake_output.pitch + i], kFill) << "row " << y;
        previous_ = frame_;
    }

    // Lines that differ from the last drawn frame.
    std::set<uint64_t> Differing() const { return DifferingLines(frame_, previous_); }

    void RandomEdits(std::mt19937& rng) {
        const uint64_t w = frame_.width, hgt = frame_.height;
        const uint32_t span = frame_.bpp == 8 ? 24 : 0xFFFFFFFF;
        auto value = [&] { return span == 0xFFFFFFFF ? rng() : rng() % span; };
        // a single pixel somewhere
        frame_.Set(rng() % w, rng() % hgt, value());
        diff_ = Differing();
        Draw(&diff_, "one pixel");
        // the last pixel of a line, which lies in the bytes after the line's last whole word
        frame_.Set(w - 1, rng() % hgt, frame_.Get(w - 1, 0) ^ 1);
        diff_ = Differing();
        Draw(&diff_, "last pixel");
        // a stretch over several runs, and scattered pixels
        const uint64_t y = rng() % hgt;
        for (uint64_t x = 0; x < w && x < 100; ++x) frame_.Set(x, y, value());
        for (int i = 0; i < 5; ++i) frame_.Set(rng() % w, rng() % hgt, value());
        diff_ = Differing();
        Draw(&diff_, "stretch and scattered pixels");
        Draw(&(diff_ = {}), "the same frame again");
    }

    void PaletteEdits() {
        if (frame_.bpp != 8) return;
        const uint8_t used = static_cast<uint8_t>(frame_.Get(0, 0));
        std::set<uint64_t> users;
        for (uint64_t y = 0; y < frame_.height; ++y)
            for (uint64_t x = 0; x < frame_.width; ++x)
                if (frame_.Get(x, y) == used) users.insert(y);
        pal_.Set(used, pal_.rgb[used][0], pal_.rgb[used][1], pal_.rgb[used][2]);
        pal_.Map(depth_);
        Draw(&(diff_ = {}), "palette entry set to its old colour");
        const auto loads = fake_output.palette_loads.size();
        pal_.Set(used, pal_.rgb[used][0] ^ 0x80, pal_.rgb[used][1], pal_.rgb[used][2] ^ 0x40);
        const auto changed = pal_.Map(depth_);
        ASSERT_EQ(changed.size(), depth_ == 8 ? 0u : 1u);
        if (depth_ == 8) {
            Draw(&(diff_ = {}), "palette change on 8-bit output");
            ASSERT_EQ(fake_output.palette_loads.size(), loads + 1);
            EXPECT_EQ(fake_output.palette_loads.back(), std::make_pair(uint64_t{used}, uint64_t{1}));
        } else {
            Draw(&users, "palette change");
        }
    }

    void Run(std::mt19937& rng) {
        CheckGeometry();
        Draw(nullptr, "first frame");
        Draw(&(diff_ = {}), "unchanged frame");
        RandomEdits(rng);
        PaletteEdits();
    }

private:
    RenderHarness& h_;
    const ModelScaler& s_;
    Frame frame_, previous_;
    ModelPalette pal_;
    std::vector<unsigned> rows_;
    uint64_t out_height_ = 0;
    unsigned depth_ = 32;
    std::set<uint64_t> diff_;
};

TEST(RenderStage, EveryScalerFormatDepthAndSetMatchesTheModel) {
    std::mt19937 rng(1234);
    for (bool aspect : {false, true}) {
        for (const ModelScaler& s : kModelScalers) {
            RenderHarness h(std::string("[render]\nscaler=") + s.type + (aspect ? "\naspect=true\n" : "\n"));
            for (uint64_t bpp : {8, 15, 16, 32}) {
                for (unsigned depth : {8u, 15u, 16u, 32u}) {
                    for (bool direct : {false, true}) {
                        for (uint64_t width : {uint64_t{101}, uint64_t{3}}) {
                            std::ostringstream what;
                            what << s.type << " " << s.xs << "x" << s.ys << " source " << bpp << " host " << depth
                                 << (direct ? " hardware" : " software") << (aspect ? " aspect" : "") << " width "
                                 << width;
                            SCOPED_TRACE(what.str());
                            Scenario sc(h, s, bpp, depth, direct, aspect, width, 9, 1.35);
                            sc.Run(rng);
                            if (HasFatalFailure()) return;
                        }
                    }
                }
            }
        }
    }
}

Frame RandomFrame(uint64_t w, uint64_t h, uint64_t bpp, uint32_t seed) {
    Frame f(w, h, bpp);
    std::mt19937 rng(seed);
    Randomize(f, rng);
    return f;
}

TEST(RenderStage, UnusableFormatsLeaveTheStageInactive) {
    RenderHarness h;
    EXPECT_FALSE(RENDER_BeginFrame()) << "no frame before the first source format";
    struct Case { uint64_t w, hgt; };
    for (const Case c : {Case{0, 200}, Case{320, 0}, Case{1281, 200}, Case{320, 1025}}) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.hgt);
        RENDER_SetSourceFormat(c.w, c.hgt, 8, 70.0f, 1.0, false, false);
        for (int i = 0; i < 3; ++i) EXPECT_FALSE(RENDER_BeginFrame());
    }
    EXPECT_EQ(fake_output.opens, 0);
    const Frame f = RandomFrame(1280, 1024, 32, 1);
    h.Format(f);
    ASSERT_TRUE(h.Draw(f)) << "the largest usable format";
    EXPECT_EQ(fake_output.finishes, 1);
    EXPECT_EQ(FaultText(), "");
}

TEST(RenderStage, FrameskipDrawsOneFrameInMaxPlusOne) {
    RenderHarness h("[render]\nframeskip=2\n");
    const Frame f = RandomFrame(16, 4, 8, 2);
    h.Format(f);
    std::vector<bool> drawn;
    for (int i = 0; i < 7; ++i) drawn.push_back(h.Draw(f));
    EXPECT_EQ(drawn, (std::vector<bool>{false, false, true, false, false, true, false}));

    // The hot keys act on press only and stop at 0 and 10, logging the value each time.
    std::string log = Captured([] {
        RENDER_FrameskipDownHotkey(false);
        RENDER_FrameskipDownHotkey(true);
        RENDER_FrameskipDownHotkey(true);
        RENDER_FrameskipDownHotkey(true);
    });
    EXPECT_EQ(log, "Frame Skip at 1\nFrame Skip at 0\nFrame Skip at 0\n");
    EXPECT_EQ(render_state.frameskip.max, 0u);
    log = Captured([] {
        for (int i = 0; i < 11; ++i) RENDER_FrameskipUpHotkey(true);
        RENDER_FrameskipUpHotkey(false);
    });
    EXPECT_EQ(render_state.frameskip.max, 10u);
    EXPECT_NE(log.find("Frame Skip at 9\nFrame Skip at 10\nFrame Skip at 10\n"), std::string::npos) << log;
}

TEST(RenderStage, AspectCorrectionTable) {
    // Normal2x, ratio 1.2, 200 lines: 2.401 output lines per source line on a software surface.
    {
        RenderHarness h("[render]\naspect=true\nscaler=normal2x\n");
        const Frame f = RandomFrame(320, 200, 8, 3);
        h.Format(f, 1.2, true, true);
        EXPECT_EQ(fake_output.height, 480u);
        EXPECT_EQ(fake_output.width, 640u);
        const std::vector<uint8_t> head(RENDER_AspectTable, RENDER_AspectTable + 8);
        EXPECT_EQ(head, (std::vector<uint8_t>{2, 2, 3, 2, 3, 2, 2, 3}));
        uint64_t total = 0;
        for (uint64_t i = 0; i < 200; ++i) total += RENDER_AspectTable[i];
        EXPECT_EQ(total, 480u);
        ASSERT_TRUE(h.Draw(f));
        EXPECT_EQ(FaultText(), "");
    }
    // An output that scales itself gets the plain picture and the ratio as its y scale.
    {
        RenderHarness h("[render]\naspect=true\nscaler=normal2x\n");
        fake_output.overlay = true;
        const Frame f = RandomFrame(320, 200, 8, 3);
        h.Format(f, 1.2, true, true);
        EXPECT_EQ(fake_output.height, 400u);
        EXPECT_NEAR(fake_output.yscale, 1.2005, 1e-9);
        EXPECT_TRUE(fake_output.asked & GFX_OutputScales);
        for (uint64_t i = 0; i < 200; ++i) ASSERT_EQ(RENDER_AspectTable[i], 2) << i;
    }
    // Without "aspect" a software surface gets plain rows, and a ratio below 1 widens instead.
    {
        RenderHarness h("[render]\nscaler=normal2x\n");
        h.Format(RandomFrame(320, 200, 8, 3), 1.2, true, true);
        EXPECT_EQ(fake_output.height, 400u);
        EXPECT_FALSE(fake_output.asked & GFX_SoftSurface);
    }
    {
        RenderHarness h("[render]\naspect=true\n");
        h.Format(RandomFrame(720, 400, 8, 3), 0.75);
        EXPECT_EQ(fake_output.height, 400u);
        EXPECT_NEAR(fake_output.xscale, 1 / 0.75, 1e-9);
    }
}

TEST(RenderStage, GuestRatioAndOutputHeightAreBounded) {
    RenderHarness h("[render]\naspect=true\nscaler=normal3x\n");
    const Frame f = RandomFrame(320, 200, 8, 4);
    std::string log = Captured([&] { h.Format(f, 700.0, true, true); });
    EXPECT_EQ(log, "RENDER:Aspect ratio 700 out of range, using 8\n"
                   "RENDER:Aspect correction limited to 3072 output lines\n");
    EXPECT_LE(fake_output.height, RENDER_MAX_OUTPUT_HEIGHT);
    EXPECT_GE(fake_output.height, RENDER_MAX_OUTPUT_HEIGHT - 1);
    ASSERT_TRUE(h.Draw(f));
    EXPECT_EQ(FaultText(), "");

    // Logged once: later degenerate ratios (too small, not a number) are bounded silently.
    const Frame tall = RandomFrame(64, 1024, 16, 5);
    log = Captured([&] {
        h.Format(f, 1e-9, true, true);
        EXPECT_LE(fake_output.xscale, 8.0);
        h.Format(f, std::nan(""), true, true);
        EXPECT_EQ(fake_output.xscale, 1.0);
        h.Format(tall, 3.0, true, true);
    });
    EXPECT_EQ(log, "");
    EXPECT_LE(fake_output.height, RENDER_MAX_OUTPUT_HEIGHT);
    ASSERT_TRUE(h.Draw(tall));
    EXPECT_EQ(FaultText(), "");
}

// The palette i -> (i, 255 - i, 3i) and its 32-bit output values.
std::vector<uint32_t> GreyRampPalette() {
    std::vector<uint32_t> lut(256);
    for (int i = 0; i < 256; ++i) {
        const auto r = static_cast<uint8_t>(i), g = static_cast<uint8_t>(255 - i), b = static_cast<uint8_t>(3 * i);
        RENDER_SetPaletteEntry(static_cast<uint8_t>(i), r, g, b);
        lut[i] = static_cast<uint32_t>(r) << 16 | g << 8 | b;
    }
    return lut;
}

// The shown picture of a 1x1 scaler on a 32-bit host against the model.
testing::AssertionResult ShownIsModelPicture(const Frame& f, const std::vector<uint32_t>& lut) {
    const auto pic = ModelPicture(f, kModelScalers[0], 32, lut.data(), ModelRowsPerLine(f.height, 1, 1));
    for (uint64_t y = 0; y < f.height; ++y)
        for (uint64_t x = 0; x < f.width; ++x)
            if (fake_output.Shown(x, y) != pic[y][x])
                return testing::AssertionFailure() << "pixel " << x << "," << y << " shows " << std::hex
                                                   << fake_output.Shown(x, y) << " instead of " << pic[y][x];
    return testing::AssertionSuccess();
}

// Widths whose line is not a whole number of 8-byte words: the last bytes are compared too.
TEST(RenderStage, ChangeInTheLastBytesOfALineIsFound) {
    struct Case { uint64_t width, bpp; };
    for (const Case c : {Case{37, 8}, Case{3, 16}, Case{5, 32}, Case{1, 8}, Case{6, 15}}) {
        SCOPED_TRACE(testing::Message() << c.width << " pixels of " << c.bpp << " bits");
        RenderHarness h("[render]\nscaler=none\n");
        const std::vector<uint32_t> lut = GreyRampPalette();
        Frame f = RandomFrame(c.width, 6, c.bpp, 6);
        h.Format(f);
        ASSERT_TRUE(h.Draw(f));
        f.Set(c.width - 1, 4, f.Get(c.width - 1, 4) ^ 0x1);
        ASSERT_TRUE(h.Draw(f));
        ASSERT_EQ(fake_output.finishes, 2) << "the change was missed";
        EXPECT_EQ(fake_output.pushed, (std::vector<bool>{false, false, false, false, true, false}));
        EXPECT_TRUE(ShownIsModelPicture(f, lut));

        // A reset opens a fresh surface; the full redraw must convert every byte of every line,
        // the last ones included, although the cache already holds this very frame.
        RENDER_OutputEvent(GFX_CallBackReset);
        ASSERT_TRUE(h.Draw(f));
        EXPECT_EQ(fake_output.pushed, std::vector<bool>(6, true));
        EXPECT_TRUE(ShownIsModelPicture(f, lut));
        EXPECT_EQ(FaultText(), "");
    }
}

TEST(RenderStage, PaletteChangesRedrawOnlyWhatChangedOnTheScreen) {
    RenderHarness h("[render]\nscaler=none\n");
    fake_output.depth = 16;
    Frame f(8, 4, 8);
    for (uint64_t y = 0; y < 4; ++y)
        for (uint64_t x = 0; x < 8; ++x) f.Set(x, y, y == 2 && x == 5 ? 7 : 1);
    for (int i = 0; i < 256; ++i) RENDER_SetPaletteEntry(static_cast<uint8_t>(i), 0x40, 0x40, 0x40);
    h.Format(f);
    ASSERT_TRUE(h.Draw(f));
    ASSERT_EQ(fake_output.finishes, 1);

    // The old colour, and a colour whose RGB565 value is the old one: nothing to redraw.
    RENDER_SetPaletteEntry(7, 0x40, 0x40, 0x40);
    ASSERT_TRUE(h.Draw(f));
    RENDER_SetPaletteEntry(7, 0x43, 0x41, 0x47);
    ASSERT_TRUE(h.Draw(f));
    EXPECT_EQ(fake_output.begins, 1) << "a palette entry that kept its output value redrew";

    // A new colour for entry 7 redraws the one line that uses it, with the new value.
    RENDER_SetPaletteEntry(7, 0xF8, 0x00, 0x00);
    ASSERT_TRUE(h.Draw(f));
    ASSERT_EQ(fake_output.finishes, 2);
    EXPECT_EQ(fake_output.pushed, (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(fake_output.Shown(5, 2), 0xF800u);
    EXPECT_EQ(fake_output.Shown(4, 2), fake_output.MapColour(0x40, 0x40, 0x40));
    // The next frame no longer counts entry 7 as changed.
    ASSERT_TRUE(h.Draw(f));
    EXPECT_EQ(fake_output.begins, 2);

    // A palette frame the output refuses is not lost: a later frame shows the new colour.
    RENDER_SetPaletteEntry(7, 0x00, 0xFC, 0x00);
    fake_output.refuse_begin = true;
    EXPECT_FALSE(h.Draw(f));
    fake_output.refuse_begin = false;
    ASSERT_TRUE(h.Draw(f));
    ASSERT_TRUE(h.Draw(f));
    EXPECT_EQ(fake_output.Shown(5, 2), 0x07E0u);
    EXPECT_EQ(FaultText(), "");
}

TEST(RenderStage, PaletteOnAnEightBitOutputGoesToTheHostPalette) {
    RenderHarness h("[render]\nscaler=none\n");
    fake_output.depth = 8;
    const Frame f = RandomFrame(16, 4, 8, 8);
    h.Format(f);
    ASSERT_TRUE(h.Draw(f));
    ASSERT_EQ(fake_output.palette_loads, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 256}}));
    RENDER_SetPaletteEntry(40, 1, 2, 3);
    RENDER_SetPaletteEntry(9, 1, 2, 3);
    ASSERT_TRUE(h.Draw(f));
    EXPECT_EQ(fake_output.palette_loads.back(), std::make_pair(uint64_t{9}, uint64_t{32}));
    EXPECT_EQ(fake_output.begins, 1) << "a palette change redrew lines of an 8-bit output";
    RENDER_SetPaletteEntry(256, 1, 2, 3);   // no such entry
    ASSERT_TRUE(h.Draw(f));
    EXPECT_EQ(fake_output.palette_loads.size(), 2u) << "an unchanged palette was loaded again";
}

TEST(RenderStage, FramesEndedEarlyOrRefusedByTheOutput) {
    RenderHarness h("[render]\nscaler=none\n");
    Frame f = RandomFrame(40, 5, 32, 9);
    h.Format(f);

    // A refused output keeps the full redraw pending.
    fake_output.refuse_begin = true;
    EXPECT_FALSE(RENDER_BeginFrame());
    fake_output.refuse_begin = false;
    ASSERT_TRUE(h.Draw(f));
    EXPECT_EQ(fake_output.pushed, std::vector<bool>(5, true));

    // Refused at the first changed line: the rest of the frame is dropped and found again later.
    f.Set(3, 1, f.Get(3, 1) + 1);
    fake_output.refuse_begin = true;
    ASSERT_TRUE(h.Draw(f));
    EXPECT_EQ(fake_output.finishes, 1);
    fake_output.refuse_begin = false;
    ASSERT_TRUE(h.Draw(f));
    ASSERT_EQ(fake_output.finishes, 2);
    EXPECT_EQ(fake_output.pushed, (std::vector<bool>{false, true, false, false, false}));

    // An aborted frame closes the output without a screen update.
    f.Set(0, 4, f.Get(0, 4) + 1);
    ASSERT_TRUE(h.Draw(f, true));
    EXPECT_EQ(fake_output.null_finishes, 1);
    EXPECT_EQ(fake_output.finishes, 2);

    // Repaint: the next drawn frame redraws every line. Shutdown: no more frames.
    RENDER_OutputEvent(GFX_CallBackRepaint);
    ASSERT_TRUE(h.Draw(f));
    EXPECT_EQ(fake_output.pushed, std::vector<bool>(5, true));
    RENDER_OutputEvent(GFX_CallBackShutdown);
    EXPECT_FALSE(RENDER_BeginFrame());
    EXPECT_EQ(FaultText(), "");
}

TEST(RenderStage, RebuildDuringAFrameOnlyKeepsTheCacheInStep) {
    RenderHarness h("[render]\nscaler=none\n");
    Frame f = RandomFrame(24, 6, 16, 10);
    h.Format(f);
    ASSERT_TRUE(h.Draw(f));
    for (uint64_t y = 0; y < 6; ++y) f.Set(2, y, f.Get(2, y) ^ 0x0101);
    ASSERT_TRUE(RENDER_BeginFrame());
    for (uint64_t y = 0; y < 3; ++y) RENDER_LineHook(f.lines[y].data());
    fake_output.depth = 15;
    RENDER_OutputEvent(GFX_CallBackReset);   // the host output changed under the frame
    EXPECT_FALSE(RENDER_BeginFrame()) << "the open frame is still being drawn";
    for (uint64_t y = 3; y < 6; ++y) RENDER_LineHook(f.lines[y].data());
    const int finishes = fake_output.finishes;
    RENDER_FinishFrame(false);
    EXPECT_EQ(fake_output.finishes, finishes) << "a frame without output pushed rows";
    ASSERT_TRUE(h.Draw(f));
    EXPECT_EQ(fake_output.pushed, std::vector<bool>(6, true));
    for (uint64_t x = 0; x < 24; ++x) ASSERT_EQ(fake_output.Shown(x, 5), ModelConvert(f.Get(x, 5), 16, 15, nullptr));
    EXPECT_EQ(FaultText(), "");
}

TEST(RenderStage, LinesPastTheFormatsHeightAreDropped) {
    RenderHarness h("[render]\nscaler=normal2x\naspect=true\n");
    const Frame small = RandomFrame(20, 4, 8, 11);
    const Frame big = RandomFrame(20, 9, 8, 12);
    h.Format(small, 1.3, true, true);
    ASSERT_TRUE(h.Draw(big));
    ASSERT_TRUE(h.Draw(RandomFrame(20, 9, 8, 13)));
    EXPECT_EQ(FaultText(), "");
}

TEST(RenderStage, ScalerChoice) {
    struct Case {
        const char* config;
        std::vector<const char*> args;
        bool dw, dh;
        uint64_t xs, ys;
        bool computed_rgb;
        const char* log;
    };
    const Case cases[] = {
        {"scaler=normal3x", {}, true, true, 3, 3, false, ""},
        {"scaler=normal3x", {}, false, false, 1, 1, false, ""},
        {"scaler=normal3x", {}, true, false, 2, 1, false, ""},
        {"scaler=normal3x", {}, false, true, 1, 2, false, ""},
        {"scaler=tv3x", {}, false, false, 1, 1, false, ""},
        {"scaler=tv3x forced", {}, false, false, 3, 3, true, ""},
        {"scaler=tv3x forced", {}, false, true, 1, 2, false, ""},
        {"scaler=scan2x", {}, true, true, 2, 2, true, ""},
        {"scaler=hq2x", {}, true, true, 2, 2, true, ""},
        {"scaler=hq3x forced", {}, false, false, 3, 3, true, ""},
        {"scaler=advmame3x forced", {}, false, false, 3, 3, false, ""},
        {"scaler=advmame3x", {}, false, false, 1, 1, false, ""},
        {"scaler=advinterp2x", {}, false, true, 1, 2, false, ""},
        {"scaler=advinterp2x", {}, true, true, 2, 2, true, ""},
        {"scaler=supereagle", {}, true, true, 2, 2, true, ""},
        {"scaler=none", {"-scaler", "rgb3x"}, true, true, 3, 3, true, ""},
        {"scaler=none", {"-forcescaler", "rgb2x"}, false, false, 2, 2, true, ""},
        {"scaler=none", {}, true, true, 1, 1, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.config << (c.args.empty() ? "" : " ") << (c.args.empty() ? "" : c.args[0])
                                        << " doubled " << c.dw << c.dh);
        std::unique_ptr<RenderHarness> h;
        const std::string log = Captured([&] { h = std::make_unique<RenderHarness>(std::string("[render]\n") + c.config + "\n", c.args); });
        EXPECT_EQ(log, c.log);
        const Frame f = RandomFrame(10, 5, 8, 14);
        h->Format(f, 1.0, c.dw, c.dh);
        EXPECT_EQ(fake_output.width, 10 * c.xs);
        EXPECT_EQ(fake_output.height, 5 * c.ys);
        EXPECT_EQ((fake_output.asked & GFX_ComputedRgb) != 0, c.computed_rgb);
        ASSERT_TRUE(h->Draw(f));
        EXPECT_EQ(FaultText(), "");
    }
}

// The "render" section changes at run time: its init function runs again with the new settings.
TEST(RenderStage, ChangedSettingsRebuildTheOutput) {
    RenderHarness h("[render]\nscaler=normal2x\n");
    Section_prop* sec = h.machine->Settings("render");
    ASSERT_NE(sec, nullptr);
    const Frame f = RandomFrame(32, 10, 8, 15);
    h.Format(f, 1.2, true, true);
    ASSERT_TRUE(h.Draw(f));
    ASSERT_EQ(fake_output.opens, 1);
    ASSERT_EQ(fake_output.height, 20u);

    RENDER_Create(sec);   // nothing changed: the output stays
    EXPECT_EQ(fake_output.opens, 1);
    sec->ParseLine("aspect=true");
    RENDER_Create(sec);
    EXPECT_EQ(fake_output.opens, 2);
    EXPECT_EQ(fake_output.height, 24u);
    sec->ParseLine("scaler=tv2x");
    RENDER_Create(sec);
    EXPECT_EQ(fake_output.opens, 3);
    EXPECT_TRUE(fake_output.asked & GFX_ComputedRgb);
    sec->ParseLine("frameskip=1");
    RENDER_Create(sec);
    EXPECT_EQ(fake_output.opens, 3) << "frame skip needs no new output";
    const int finishes = fake_output.finishes;
    std::vector<bool> drawn;
    for (int i = 0; i < 4; ++i) drawn.push_back(h.Draw(f));
    EXPECT_EQ(drawn, (std::vector<bool>{false, true, false, true}));
    EXPECT_EQ(fake_output.finishes, finishes + 1) << "the first drawn frame redraws, the next finds nothing changed";
    EXPECT_EQ(fake_output.pushed, std::vector<bool>(24, true));
    EXPECT_EQ(FaultText(), "");
}

}  // namespace
