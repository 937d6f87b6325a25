// The simple scalers' pixel conversions and write rules on known values, and the shape of their
// handler tables.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "frontend/render_support.h"
#include "frontend/scalers/scalers.h"

namespace {

// One source pixel drawn through a named scaler, with the block it must become. The test takes the
// expected output size from rows, so rows must be non-empty and rectangular: two rows of two
// values mean a 2x2 picture.
struct PixelCase {
    const char* scaler;
    uint64_t bpp;
    uint32_t source;
    unsigned depth;
    std::vector<std::vector<uint32_t>> rows;   // output pixels of the one source pixel
};

// Widening to 32 bits shifts each channel up and leaves the low bits zero: a full 5-bit channel
// gives 31 << 3 = F8, a 6-bit green 63 << 2 = FC. Narrowing drops low bits, so 16-bit green 0x0020
// becomes 0 at 15 bits. The darker tv rows are 5/8 and 5/16 of each channel, rounded down: FF
// gives 9F and 4F, and a 5-bit 31 gives 19 and 9, which is why 0x7FFF turns into 0x4E73 and
// 0x2529.
const PixelCase kPixelCases[] = {
    // conversions (1x1)
    {"none", 16, 0xFFFF, 32, {{0x00F8FCF8}}},
    {"none", 15, 0x7FFF, 32, {{0x00F8F8F8}}},
    {"none", 32, 0x00FFFFFF, 16, {{0xFFFF}}},
    {"none", 32, 0x00FFFFFF, 15, {{0x7FFF}}},
    {"none", 32, 0xFF000000, 16, {{0}}},
    {"none", 32, 0xFF000000, 15, {{0}}},
    {"none", 16, 0x0020, 15, {{0x0000}}},
    {"none", 16, 0x07E0, 15, {{0x03E0}}},
    {"none", 32, 0x0000FC00, 16, {{0x07E0}}},
    {"none", 15, 0x8000, 16, {{0}}},
    {"none", 15, 0x8000, 32, {{0}}},
    {"none", 15, 0x8000, 15, {{0x8000}}},
    {"none", 15, 0x7C1F, 16, {{0xF81F}}},
    {"none", 16, 0xF81F, 15, {{0x7C1F}}},
    {"none", 32, 0x00123456, 32, {{0x00123456}}},
    // write rules
    {"tv2x", 32, 0x00FFFFFF, 32, {{0x00FFFFFF, 0x00FFFFFF}, {0x009F9F9F, 0x009F9F9F}}},
    {"tv3x", 32, 0x00FFFFFF, 32, {{0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF}, {0x009F9F9F, 0x009F9F9F, 0x009F9F9F},
                                  {0x004F4F4F, 0x004F4F4F, 0x004F4F4F}}},
    {"tv2x", 16, 0xFFFF, 16, {{0xFFFF, 0xFFFF}, {0x9CF3, 0x9CF3}}},
    {"tv3x", 16, 0xFFFF, 16, {{0xFFFF, 0xFFFF, 0xFFFF}, {0x9CF3, 0x9CF3, 0x9CF3}, {0x4A69, 0x4A69, 0x4A69}}},
    {"tv2x", 15, 0x7FFF, 15, {{0x7FFF, 0x7FFF}, {0x4E73, 0x4E73}}},
    {"tv3x", 15, 0x7FFF, 15, {{0x7FFF, 0x7FFF, 0x7FFF}, {0x4E73, 0x4E73, 0x4E73}, {0x2529, 0x2529, 0x2529}}},
    {"rgb2x", 32, 0x00123456, 32, {{0x00120000, 0x00003400}, {0x00000056, 0x00123456}}},
    {"rgb3x", 32, 0x00FF0000, 32, {{0xFF0000, 0, 0}, {0, 0xFF0000, 0xFF0000}, {0xFF0000, 0, 0xFF0000}}},
    {"scan2x", 32, 0x00000000, 32, {{0, 0}, {0, 0}}},
    {"scan3x", 16, 0x1234, 16, {{0x1234, 0x1234, 0x1234}, {0, 0, 0}, {0, 0, 0}}},
    // a copied top byte stays in P and goes from everything derived from it
    {"tv2x", 32, 0xFF123456, 32, {{0xFF123456, 0xFF123456}, {0x000B2035, 0x000B2035}}},
    {"rgb2x", 32, 0xFF123456, 32, {{0x00120000, 0x00003400}, {0x00000056, 0xFF123456}}},
    {"scan2x", 32, 0xFF123456, 32, {{0xFF123456, 0xFF123456}, {0, 0}}},
    {"normal3x", 32, 0xFF123456, 32, {{0xFF123456, 0xFF123456, 0xFF123456}, {0xFF123456, 0xFF123456, 0xFF123456},
                                      {0xFF123456, 0xFF123456, 0xFF123456}}},
};

TEST(ScalerPixels, KnownValuesInEveryHandlerSet) {
    // Both kinds of output must show the same pixels, so the table has no column for it and each
    // case runs twice.
    for (bool direct : {false, true}) {
        for (const PixelCase& c : kPixelCases) {
            SCOPED_TRACE(testing::Message() << c.scaler << " " << c.bpp << "-bit " << std::hex << c.source << " to "
                                            << std::dec << c.depth << (direct ? " hardware" : " software"));
            RenderHarness h(std::string("[render]\nscaler=") + c.scaler + "\n");
            fake_output.depth = c.depth;
            fake_output.direct = direct;
            Frame f(1, 1, c.bpp);
            f.Set(0, 0, c.source);
            h.Format(f, 1.0, true, true);
            // A failed ASSERT leaves the whole test, not just this case, so the cases after it in
            // the table go unchecked.
            ASSERT_TRUE(h.Draw(f));
            // The size is settled before pixels are read, which keeps the loops below within the
            // drawn picture.
            ASSERT_EQ(fake_output.height, c.rows.size());
            ASSERT_EQ(fake_output.width, c.rows[0].size());
            for (uint64_t y = 0; y < c.rows.size(); ++y)
                for (uint64_t x = 0; x < c.rows[y].size(); ++x)
                    EXPECT_EQ(fake_output.Shown(x, y), c.rows[y][x]) << std::hex << "pixel " << x << "," << y;
        }
    }
}

// Scan2x writes its black rows for every converted pixel, also over a black picture, and an
// unchanged line writes neither row.
TEST(ScalerPixels, ScanRowsAreWrittenOnlyForConvertedPixels) {
    RenderHarness h("[render]\nscaler=scan2x\n");
    Frame f(4, 2, 32);
    h.Format(f, 1.0, true, true);
    ASSERT_TRUE(h.Draw(f));
    for (uint64_t x = 0; x < 8; ++x) EXPECT_EQ(fake_output.Shown(x, 1), 0u);
    f.Set(1, 1, 0x00405060);
    ASSERT_TRUE(h.Draw(f));
    EXPECT_EQ(fake_output.pushed, (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(FaultText(), "");
}

TEST(ScalerDescriptors, OfferExactlyTheCellsTheRenderStageCanChoose) {
    // repeats marks the scalers that only copy the source pixel; it decides both the expected
    // flags and whether 8-bit output is offered.
    struct Entry { const LineScalerDescriptor* d; bool repeats; uint64_t xs, ys; };
    const Entry entries[] = {
        {&SCALER_Normal1x1, true, 1, 1}, {&SCALER_Normal2x1, true, 2, 1}, {&SCALER_Normal1x2, true, 1, 2},
        {&SCALER_Normal2x, true, 2, 2},  {&SCALER_Normal3x, true, 3, 3},  {&SCALER_TV2x, false, 2, 2},
        {&SCALER_TV3x, false, 3, 3},     {&SCALER_RGB2x, false, 2, 2},    {&SCALER_RGB3x, false, 3, 3},
        {&SCALER_Scan2x, false, 2, 2},   {&SCALER_Scan3x, false, 3, 3},
    };
    // Shared by all descriptors and both of their sets, so a handler reused by another scaler, or
    // by plain and aspect alike, is caught too. It compares addresses: a linker that folds
    // identical functions into one would make this fail.
    std::set<ScalerLineProc> all;
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.d->name);
        EXPECT_EQ(e.d->xscale, e.xs);
        EXPECT_EQ(e.d->yscale, e.ys);
        // The two values differ in bits 0 and 8: repeating scalers have bit 0 without bit 8, the
        // others the reverse. Bits 1 to 3 are set in both.
        EXPECT_EQ(e.d->flags, e.repeats ? 0x0Fu : 0x10Eu);
        for (const ScalerHandlerSet* set : {&e.d->plain, &e.d->aspect}) {
            for (unsigned in = 0; in < SCALER_SOURCE_FORMATS; ++in) {
                for (unsigned out = 0; out < SCALER_OUTPUT_FORMATS; ++out) {
                    const bool palette = in == SCALER_IN_8 || in == SCALER_IN_8_PAL;
                    // An 8-bit output pixel is a palette index, which can be repeated but not
                    // darkened or split into channels, so it needs both a repeating scaler and a
                    // palette source.
                    const bool offered = out != SCALER_OUT_8 || (e.repeats && palette);
                    EXPECT_EQ((*set)[in][out] != nullptr, offered) << "cell " << in << "," << out;
                    // This cell is left out because it holds the same handler as its SCALER_IN_8
                    // neighbour, and the insert would report it as a duplicate.
                    if (offered && !(in == SCALER_IN_8_PAL && out == SCALER_OUT_8)) {
                        EXPECT_TRUE(all.insert((*set)[in][out]).second) << "shared handler in cell " << in << "," << out;
                    }
                }
            }
            // For the other scalers both cells were already required to be null above, so there is
            // nothing to compare.
            if (e.repeats) {
                EXPECT_EQ((*set)[SCALER_IN_8_PAL][SCALER_OUT_8], (*set)[SCALER_IN_8][SCALER_OUT_8]);
            }
        }
    }
}

}  // namespace
