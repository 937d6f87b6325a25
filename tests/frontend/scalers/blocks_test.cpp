// The complex scalers: the block pipeline with the AdvMame, AdvInterp, HQ and SaI rules, through the real
// render stage and the fake output, against a literal per-pixel model of the rules: full frames,
// incremental frames, the redraw marks, palette changes, edges, widths and the size limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <set>

#include "frontend/render.h"
#include "frontend/render_support.h"
#include "frontend/scalers/blocks_support.h"
#include "frontend/scalers/scalers.h"

namespace {

std::string Captured(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

// The whole picture: neighbours outside it are black (0).
std::vector<std::vector<uint32_t>> ModelPicture(const Frame& f, const BlockRule& r, unsigned depth, const uint32_t* lut,
                                                const std::vector<unsigned>& rows) {
    auto px = [&](int64_t x, int64_t y) -> uint32_t {
        if (x < 0 || y < 0 || x >= static_cast<int64_t>(f.width) || y >= static_cast<int64_t>(f.height)) return 0;
        return ModelConvert(f.Get(x, y), f.bpp, depth, lut);
    };
    std::vector<std::vector<uint32_t>> pic;
    for (int64_t y = 0; y < static_cast<int64_t>(f.height); ++y) {
        std::vector<std::vector<uint32_t>> own(r.scale, std::vector<uint32_t>(f.width * r.scale));
        for (int64_t x = 0; x < static_cast<int64_t>(f.width); ++x) {
            uint32_t w[4][4];
            for (int dy = 0; dy < 4; ++dy)
                for (int dx = 0; dx < 4; ++dx) w[dy][dx] = px(x + dx - 1, y + dy - 1);
            const auto block = BlockModel(w, r, depth);
            for (unsigned oy = 0; oy < r.scale; ++oy)
                for (unsigned ox = 0; ox < r.scale; ++ox) own[oy][x * r.scale + ox] = block[oy * r.scale + ox];
        }
        for (unsigned k = 0; k < rows[y]; ++k) pic.push_back(own[k < r.scale ? k : r.scale - 1]);
    }
    return pic;
}

void Randomize(Frame& f, std::mt19937& rng, uint32_t span) {
    // A small palette of values, so that equal neighbours (the rules' decisions) are common.
    std::vector<uint32_t> values;
    for (uint32_t i = 0; i < span; ++i) values.push_back(f.bpp == 8 ? i : f.bpp == 32 ? rng() & 0xFFFFFF : rng() & 0xFFFF);
    for (uint64_t y = 0; y < f.height; ++y)
        for (uint64_t x = 0; x < f.width; ++x) f.Set(x, y, values[rng() % span]);
}

// One scaler, source format, host depth and handler set, followed from frame to frame.
class BlockScenario {
public:
    BlockScenario(RenderHarness& h, const BlockRule& r, uint64_t bpp, unsigned depth, bool direct, bool aspect,
                  uint64_t width, uint64_t height, std::mt19937& rng, double ratio = 1.35)
        : h_(h), r_(r), frame_(width, height, bpp), previous_(width, height, bpp), rng_(rng) {
        fake_output.depth = depth;
        fake_output.direct = direct;
        fake_output.faults.clear();
        // 8-bit output only for AdvMame on palette sources; else the widest.
        depth_ = depth == 8 && !(bpp == 8 && !r.blend) ? 32 : depth;
        const double corrected = (ratio * height + 0.1) / height;
        const double per_line = aspect && !direct ? r.scale * corrected : r.scale;
        rows_ = ModelRowsPerLine(height, r.scale, per_line);
        Randomize(frame_, rng, 5);
        if (bpp == 8)
            for (int i = 0; i < 256; ++i) SetEntry(static_cast<uint8_t>(i), rng() & 0xFF, rng() & 0xFF, rng() & 0xFF);
        h.Format(frame_, ratio, true, true);
        MapPalette();
    }

    void SetEntry(uint8_t i, uint8_t red, uint8_t green, uint8_t blue) {
        rgb_[i][0] = red;
        rgb_[i][1] = green;
        rgb_[i][2] = blue;
        RENDER_SetPaletteEntry(i, red, green, blue);
    }
    void MapPalette() {
        for (int i = 0; i < 256; ++i) {
            uint32_t v = fake_output.MapColour(rgb_[i][0], rgb_[i][1], rgb_[i][2]);
            lut_[i] = depth_ == 32 ? v : v & 0xFFFF;
        }
    }

    // Draws the frame; the rows of lines next to a changed line (all when null) are pushed,
    // nothing else, and the screen matches the model.
    void Draw(const std::set<uint64_t>* changed, const char* what) {
        SCOPED_TRACE(what);
        const int begins = fake_output.begins;
        const std::vector<uint8_t> before = fake_output.shown;
        ASSERT_TRUE(h_.Draw(frame_));
        ASSERT_EQ(FaultText(), "");
        std::vector<bool> expect_pushed;
        bool any = false;
        for (uint64_t y = 0; y < frame_.height; ++y) {
            const bool c = !changed || changed->count(y) || changed->count(y + 1) || (y > 0 && changed->count(y - 1));
            any |= c;
            for (unsigned k = 0; k < rows_[y]; ++k) expect_pushed.push_back(c);
        }
        if (!any) EXPECT_EQ(fake_output.begins, begins) << "an unchanged frame opened the output";
        else EXPECT_EQ(fake_output.pushed, expect_pushed);
        CheckShown(changed ? &before : nullptr);
        previous_ = frame_;
    }

    // Lines that differ from the last drawn frame.
    std::set<uint64_t> Differing() const { return DifferingLines(frame_, previous_); }

    // The screen equals the model. The SaI rules reach two pixels left and two lines up, past what
    // the change map redraws: there (and where that was already so) the screen may keep what it
    // showed before, but nothing else.
    void CheckShown(const std::vector<uint8_t>* before) {
        const auto pic = ModelPicture(frame_, r_, depth_, lut_, rows_);
        ASSERT_EQ(fake_output.height, pic.size());
        ASSERT_EQ(fake_output.width, frame_.width * r_.scale);
        std::vector<std::vector<uint32_t>> conv(frame_.height, std::vector<uint32_t>(frame_.width));
        for (uint64_t y = 0; y < frame_.height; ++y)
            for (uint64_t x = 0; x < frame_.width; ++x) conv[y][x] = ModelConvert(frame_.Get(x, y), frame_.bpp, depth_, lut_);
        std::set<std::pair<uint64_t, uint64_t>> may_keep;
        if (before && r_.family != BlockFamily::Mame && r_.family != BlockFamily::Hq) {
            may_keep = stale_;
            for (uint64_t y = 0; y < frame_.height; ++y)
                for (uint64_t x = 0; x < frame_.width; ++x)
                    if (conv[y][x] != conv_[y][x])
                        for (uint64_t sy = y >= 2 ? y - 2 : 0; sy <= y + 1; ++sy)
                            for (uint64_t sx = x >= 2 ? x - 2 : 0; sx <= x + 1; ++sx) may_keep.insert({sx, sy});
        }
        stale_.clear();
        conv_ = conv;
        std::vector<uint64_t> line_of;
        for (uint64_t y = 0; y < frame_.height; ++y) line_of.insert(line_of.end(), rows_[y], y);
        for (uint64_t y = 0; y < pic.size(); ++y) {
            for (uint64_t x = 0; x < pic[y].size(); ++x) {
                const uint32_t shown = fake_output.Shown(x, y);
                if (shown == pic[y][x]) continue;
                const std::pair<uint64_t, uint64_t> source{x / r_.scale, line_of[y]};
                uint32_t kept = 0;
                for (uint64_t i = 0; before && i < fake_output.bytes; ++i)
                    kept |= static_cast<uint32_t>((*before)[y * fake_output.pitch + x * fake_output.bytes + i]) << (8 * i);
                ASSERT_TRUE(may_keep.count(source) && shown == kept)
                    << "output pixel " << x << "," << y << std::hex << " shows " << shown << ", model " << pic[y][x];
                stale_.insert(source);
            }
        }
    }

    std::set<uint64_t> EditPixels(int count) {
        for (int i = 0; i < count; ++i) {
            const uint64_t x = rng_() % frame_.width, y = rng_() % frame_.height;
            frame_.Set(x, y, frame_.Get(rng_() % frame_.width, rng_() % frame_.height));
        }
        return Differing();
    }

    void Run() {
        Draw(nullptr, "first frame");
        std::set<uint64_t> none;
        Draw(&none, "unchanged frame");
        for (int count : {1, 1, 4, 20}) {
            const auto lines = EditPixels(count);
            Draw(&lines, "random edits");
        }
        // the last pixel of the line, in the partial block when there is one
        frame_.Set(frame_.width - 1, frame_.height - 1, frame_.Get(0, 0) ^ 1);
        const auto last = Differing();
        Draw(&last, "last pixel");
        if (frame_.bpp == 8 && depth_ != 8) {
            // a new colour for one entry redraws the blocks around the pixels using it
            const uint8_t used = static_cast<uint8_t>(frame_.Get(0, 0));
            std::set<uint64_t> users;
            for (uint64_t y = 0; y < frame_.height; ++y)
                for (uint64_t x = 0; x < frame_.width; ++x)
                    if (frame_.Get(x, y) == used) users.insert(y);
            SetEntry(used, rgb_[used][0] ^ 0x80, rgb_[used][1] ^ 0x40, rgb_[used][2]);
            MapPalette();
            Draw(&users, "palette change");
        }
    }

    Frame& frame() { return frame_; }

private:
    RenderHarness& h_;
    const BlockRule& r_;
    Frame frame_, previous_;
    std::mt19937& rng_;
    uint8_t rgb_[256][3] = {};
    uint32_t lut_[256] = {};
    std::vector<unsigned> rows_;
    unsigned depth_ = 32;
    std::vector<std::vector<uint32_t>> conv_;          // the converted pixels last checked
    std::set<std::pair<uint64_t, uint64_t>> stale_;   // source pixels whose output was left as it was
};

TEST(BlockScalers, EveryScalerFormatDepthAndSetMatchesTheModel) {
    std::mt19937 rng(36);
    constexpr uint64_t kBpp[] = {8, 15, 16, 32};
    constexpr unsigned kDepth[] = {8, 15, 16, 32};
    constexpr uint64_t kWidths[] = {40, 8};   // 40: two blocks and a partial one; 8: a partial one only
    for (const BlockRule& r : kBlockRules) {
        for (bool aspect : {false, true}) {
            RenderHarness h(std::string("[render]\nscaler=") + r.type + (aspect ? "\naspect=true\n" : "\n"));
            // every source format x host depth x handler set x width
            // (the ratios give lines of scale and scale + 1 rows, and of scale + 1 and scale + 2)
            for (unsigned combo = 0; combo < 4 * 4 * 2 * 2 * 2; ++combo) {
                const uint64_t bpp = kBpp[combo % 4], width = kWidths[combo / 32 % 2];
                const unsigned depth = kDepth[combo / 4 % 4];
                const bool direct = combo / 16 % 2;
                const double ratio = combo / 64 ? 1.7 : 1.35;
                SCOPED_TRACE(testing::Message() << r.type << " source " << bpp << " host " << depth
                                                << (direct ? " hardware" : " software") << (aspect ? " aspect" : "")
                                                << " width " << width << " ratio " << ratio);
                BlockScenario sc(h, r, bpp, depth, direct, aspect, width, 7, rng, ratio);
                sc.Run();
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Widths that end in a partial block, a one-line source and the largest accepted source.
TEST(BlockScalers, OddGeometries) {
    std::mt19937 rng(7);
    struct Case {
        uint64_t width, height;
    };
    for (const Case c : {Case{360, 5}, Case{17, 3}, Case{33, 1}, Case{783, 583}}) {
        for (const BlockRule& r : kBlockRules) {
            SCOPED_TRACE(testing::Message() << r.type << " " << c.width << "x" << c.height);
            RenderHarness h(std::string("[render]\nscaler=") + r.type + "\n");
            BlockScenario sc(h, r, 8, 32, true, false, c.width, c.height, rng);
            sc.Run();
            if (HasFatalFailure()) return;
            if (c.width == 783) break;   // one rule is enough at the limit
        }
    }
}

TEST(BlockScalers, TooLargeSourcesTakeTheNormalScaler) {
    RenderHarness h("[render]\nscaler=advmame2x\n");
    struct Case {
        uint64_t width, height;
        bool refused;
    };
    for (const Case c : {Case{783, 583, false}, Case{784, 200, true}, Case{320, 584, true}}) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        Frame f(c.width, c.height, 8);
        const std::string log = Captured([&] { h.Format(f, 1.0, true, true); });
        EXPECT_EQ(log, c.refused ? "Scaler can't handle this resolution, going back to normal\n" : "");
        EXPECT_EQ(fake_output.width, c.refused ? c.width : c.width * 2);
        ASSERT_TRUE(h.Draw(f));
        EXPECT_EQ(FaultText(), "");
    }
}

// A single changed pixel redraws its block and the facing pixels of the blocks beside it, in its
// line and the lines above and below: nothing else is written, only those lines' rows are pushed.
TEST(BlockScalers, OnePixelRedrawsExactlyTheMarkedPixels) {
    std::mt19937 rng(3);
    for (const BlockRule& r : kBlockRules) {
        for (bool direct : {false, true}) {
            SCOPED_TRACE(testing::Message() << r.type << (direct ? " hardware" : " software"));
            RenderHarness h(std::string("[render]\nscaler=") + r.type + "\n");
            BlockScenario sc(h, r, 32, 32, direct, false, 64, 6, rng);
            sc.Draw(nullptr, "first frame");
            const uint64_t px = 21, py = 3;   // block 1
            sc.frame().Set(px, py, 0x00ABCDEF);
            for (uint64_t y = 0; y < fake_output.height; ++y)   // the picture only: the fake checks its padding
                std::fill_n(fake_output.surface.begin() + y * fake_output.pitch, fake_output.width * 4, 0x5A);
            ASSERT_TRUE(h.Draw(sc.frame()));
            ASSERT_EQ(FaultText(), "");
            for (uint64_t y = 0; y < fake_output.height; ++y) {
                const uint64_t sy = y / r.scale;
                for (uint64_t x = 0; x < fake_output.width; ++x) {
                    const uint64_t sx = x / r.scale;
                    const bool marked = sy + 1 >= py && sy <= py + 1 && sx >= 15 && sx <= 32;
                    EXPECT_EQ(fake_output.Surface(x, y) != 0x5A5A5A5Au, marked) << "output pixel " << x << "," << y;
                }
                EXPECT_EQ(fake_output.pushed[y], y / r.scale + 1 >= py && y / r.scale <= py + 1) << "row " << y;
            }
            if (HasFailure()) return;
        }
    }
}

// The rules' own cases on a 3x3 picture, read at the centre pixel's output block (32-bit).
TEST(BlockScalers, RuleCases) {
    constexpr uint32_t X = 0, R = 0xFF0000, Bl = 0x0000FF, G1 = 0x00FF00, G2 = 0x808080, G3 = 0x404040, G4 = 0x202020,
                       G5 = 0x101010, G6 = 0x111111;
    struct Case {
        const char* type;
        uint32_t w[3][3];
        std::vector<uint32_t> block;
    };
    const Case cases[] = {
        {"advmame2x", {{R, R, R}, {R, R, R}, {R, R, R}}, {R, R, R, R}},
        {"advmame2x", {{G1, G2, G3}, {G4, Bl, G4}, {G5, G6, X}}, {Bl, Bl, Bl, Bl}},   // D = F
        {"advmame2x", {{G1, G2, G3}, {G4, Bl, G5}, {G6, G2, X}}, {Bl, Bl, Bl, Bl}},   // B = H
        {"advmame2x", {{G1, R, G3}, {R, Bl, G5}, {G6, G2, X}}, {R, Bl, Bl, Bl}},
        {"advmame3x", {{G1, R, G3}, {R, Bl, G5}, {G4, G2, X}}, {R, R, Bl, R, Bl, Bl, Bl, Bl, Bl}},
        {"advmame3x", {{G1, R, Bl}, {R, Bl, G5}, {G4, G2, X}}, {R, Bl, Bl, R, Bl, Bl, Bl, Bl, Bl}},   // C = E
        {"advmame3x", {{G1, R, G3}, {G4, Bl, R}, {G5, G2, G6}}, {Bl, R, R, Bl, Bl, R, Bl, Bl, Bl}},
        {"advmame3x", {{G1, R, G3}, {G4, Bl, R}, {G5, G2, Bl}}, {Bl, R, R, Bl, Bl, Bl, Bl, Bl, Bl}},   // I = E
        {"advinterp2x", {{G1, R, G3}, {R, Bl, G5}, {G6, G2, X}}, {0x9F005F, Bl, Bl, Bl}},
        {"advinterp3x", {{G1, R, G3}, {R, Bl, G5}, {G4, G2, X}}, {0x9F005F, R, Bl, R, Bl, Bl, Bl, Bl, Bl}},
        {"advinterp2x", {{0x01000000 | G1, G2, G3}, {G4, 0x01000001, G4}, {G5, G6, X}},
         {0x01000001, 0x01000001, 0x01000001, 0x01000001}},   // copies keep the top byte
        {"advinterp2x", {{G1, 0x01000001, G3}, {0x01000001, 0x02000000, G5}, {G6, G2, X}},
         {0x00000000, 0x02000000, 0x02000000, 0x02000000}},   // blends clear it, channels round down
        // SaI: the 4x4 window's right column and bottom row lie outside the picture, so are black
        {"2xsai", {{R, R, R}, {R, R, R}, {R, R, R}}, {R, R, R, R}},
        {"super2xsai", {{0x01FF0000, 0x01FF0000, 0x01FF0000}, {0x01FF0000, 0x01FF0000, 0x01FF0000},
                        {0x01FF0000, 0x01FF0000, 0x01FF0000}},
         {0x01FF0000, 0x01FF0000, 0x01FF0000, 0x01FF0000}},   // copies keep the top byte
        {"supereagle", {{G3, G4, G5}, {G6, R, G1}, {0x303030, Bl, G2}},   // (6a + b + c) / 8 each
         {0xBF1F1F, 0x2FCF10, 0x2F10CF, 0x607F7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " block " << testing::PrintToString(c.block));
        RenderHarness h(std::string("[render]\nscaler=") + c.type + "\n");
        fake_output.depth = 32;
        Frame f(3, 3, 32);
        for (uint64_t y = 0; y < 3; ++y)
            for (uint64_t x = 0; x < 3; ++x) f.Set(x, y, c.w[y][x]);
        h.Format(f, 1.0, true, true);
        ASSERT_TRUE(h.Draw(f));
        const unsigned s = c.block.size() == 4 ? 2 : 3;
        std::vector<uint32_t> got;
        for (unsigned y = 0; y < s; ++y)
            for (unsigned x = 0; x < s; ++x) got.push_back(fake_output.Shown(s + x, s + y));
        EXPECT_EQ(got, c.block);
    }
}

// The cells around a picture are black whatever earlier frames left in the storage.
TEST(BlockScalers, EdgesMeetBlackAfterLargerFrames) {
    std::mt19937 rng(11);
    for (const BlockRule& r : {kBlockRules[0], kBlockRules[3], kBlockRules[7], kBlockRules[8]}) {
        SCOPED_TRACE(r.type);
        RenderHarness h(std::string("[render]\nscaler=") + r.type + "\n");
        fake_output.depth = 32;
        Frame big(640, 480, 32);
        Randomize(big, rng, 7);
        h.Format(big, 1.0, true, true);
        ASSERT_TRUE(h.Draw(big));
        Frame huge(1024, 768, 32);   // the Normal scaler's frame cache reaches into the line cache
        Randomize(huge, rng, 7);
        const std::string log = Captured([&] { h.Format(huge, 1.0, true, true); });
        ASSERT_TRUE(h.Draw(huge));
        for (const char* order : {"after 1024x768", "after 640x480"}) {
            SCOPED_TRACE(order);
            if (std::string(order) == "after 640x480") {
                h.Format(big, 1.0, true, true);
                ASSERT_TRUE(h.Draw(big));
            }
            BlockScenario sc(h, r, 32, 32, false, false, 320, 200, rng);
            sc.Draw(nullptr, "small frame");
            if (HasFatalFailure()) return;
        }
    }
}

// ---- golden pictures ------------------------------------------------------------------------

// 48x32, 8-bit: a diagonal, a one-pixel line, an isolated pixel, two glyphs, a block and a gradient.
constexpr uint64_t kGoldenWidth = 48, kGoldenHeight = 32;
uint8_t golden_rgb[48][3];

Frame GoldenFrame() {
    static const char* const glyphs[7] = {"X...X.XXXX.", "X...X.X...X", ".X.X..X...X", ".X.X..XXXX.",
                                          "..X...X.X..", "..X...X..X.", "..X...X...X"};
    Frame f(kGoldenWidth, kGoldenHeight, 8);
    for (uint64_t y = 0; y < kGoldenHeight; ++y)
        for (uint64_t x = 0; x < kGoldenWidth; ++x) {
            uint32_t c = 0;
            if (y >= 24) c = 16 + static_cast<uint32_t>(x * 31 / 47);   // gradient, entries 16..47
            else if (x == y) c = 1;                                      // diagonal
            else if (y == 3 && x >= 26 && x < 46) c = 2;                 // one-pixel line
            else if (x == 42 && y == 18) c = 3;                          // isolated pixel
            else if (y >= 8 && y < 15 && x >= 27 && x < 38 && glyphs[y - 8][x - 27] == 'X') c = 5;
            else if (x >= 6 && x < 13 && y >= 14 && y < 21) c = 4;       // block
            f.Set(x, y, c);
        }
    const uint8_t fixed[6][3] = {{16, 24, 72}, {250, 250, 250}, {240, 220, 0}, {230, 20, 40}, {20, 160, 60}, {255, 128, 0}};
    for (int i = 0; i < 48; ++i) {
        const bool ramp = i >= 16;
        for (int ch = 0; ch < 3; ++ch)
            golden_rgb[i][ch] = i < 6 ? fixed[i][ch] : ramp ? static_cast<uint8_t>((i - 16) * (ch == 0 ? 8 : ch == 1 ? 5 : 3) + 8 * ch) : 0;
    }
    return f;
}

// Red, green and blue bytes of an output pixel, every bit kept (16 bits: fields at the top).
std::vector<uint8_t> Ppm(const std::vector<std::vector<uint32_t>>& pic, unsigned depth) {
    const std::string head = "P6\n" + std::to_string(pic[0].size()) + " " + std::to_string(pic.size()) + "\n255\n";
    std::vector<uint8_t> out(head.begin(), head.end());
    for (const auto& row : pic)
        for (uint32_t v : row) {
            if (depth == 8) out.insert(out.end(), golden_rgb[v], golden_rgb[v] + 3);
            else if (depth == 16) out.insert(out.end(), {uint8_t((v >> 11) << 3), uint8_t(((v >> 5) & 63) << 2), uint8_t((v & 31) << 3)});
            else out.insert(out.end(), {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
        }
    return out;
}

// Every complex scaler's picture of the golden frame at 16 and 32 bits (AdvMame also 8) matches
// the committed picture bit for bit; the committed pictures are the model's (written again with
// VELMOR_WRITE_GOLDEN=1). On a mismatch the actual picture is written beside the test.
TEST(BlockScalers, GoldenPictures) {
    const Frame f = GoldenFrame();
    const std::filesystem::path dir = std::filesystem::path(VELMOR_SOURCE_DIR) / "tests/frontend/golden/scalers";
    for (const BlockRule& r : kBlockRules) {
        for (unsigned depth : {8u, 16u, 32u}) {
            if (depth == 8 && r.blend) continue;
            const std::string name = std::string(r.type) + "_" + std::to_string(depth) + ".ppm";
            SCOPED_TRACE(name);
            RenderHarness h(std::string("[render]\nscaler=") + r.type + "\n");
            fake_output.depth = depth;
            fake_output.direct = false;
            for (int i = 0; i < 48; ++i) RENDER_SetPaletteEntry(static_cast<uint8_t>(i), golden_rgb[i][0], golden_rgb[i][1], golden_rgb[i][2]);
            h.Format(f, 1.0, true, true);
            uint32_t lut[256] = {};
            for (int i = 0; i < 48; ++i) lut[i] = fake_output.MapColour(golden_rgb[i][0], golden_rgb[i][1], golden_rgb[i][2]);
            ASSERT_TRUE(h.Draw(f));
            ASSERT_EQ(FaultText(), "");
            std::vector<std::vector<uint32_t>> shown(kGoldenHeight * r.scale, std::vector<uint32_t>(kGoldenWidth * r.scale));
            for (uint64_t y = 0; y < shown.size(); ++y)
                for (uint64_t x = 0; x < shown[y].size(); ++x) shown[y][x] = fake_output.Shown(x, y);
            const auto model = Ppm(ModelPicture(f, r, depth, lut, std::vector<unsigned>(kGoldenHeight, r.scale)), depth);
            if (std::getenv("VELMOR_WRITE_GOLDEN")) {
                std::filesystem::create_directories(dir);
                std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(model.data()), model.size());
            }
            std::ifstream in(dir / name, std::ios::binary);
            const std::vector<uint8_t> golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ASSERT_FALSE(golden.empty()) << "no golden picture " << (dir / name);
            EXPECT_TRUE(model == golden) << "the model no longer draws the golden picture";
            const auto actual = Ppm(shown, depth);
            if (actual != golden) {
                const std::string file = "golden_actual_" + name;
                std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(actual.data()), actual.size());
                ADD_FAILURE() << "the picture differs from " << (dir / name) << "; it is in "
                              << (std::filesystem::current_path() / file);
            }
        }
    }
}

}  // namespace
