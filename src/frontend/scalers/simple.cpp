// The simple line scalers: Normal (1x1, 2x1, 1x2), Normal2x, Normal3x, TV2x, TV3x, RGB2x, RGB3x,
// Scan2x and Scan3x, each as one handler per source format, output format and handler set.
//
// A handler compares the source line with its frame-cache line a word at a time (8 bytes; 4 for
// the palette-change source, which also counts a word as changed when one of its indices has
// its palette entry's output value changed). Equal words are skipped. A differing word starts a
// run of at most 32 pixels, converted without further comparison and stored into the cache; the
// next comparison starts after the run. A line whose length is not a whole number of words ends
// with a comparison of exactly its remaining bytes, so nothing past the line is read.
//
// The plain set (hardware surfaces, overlay) writes output row 0 of a run directly and stages
// rows 1 and 2 in ScalerWriteCache, copied out row by row at the end of the run, so the surface
// is written in row order. The aspect-correcting set writes all rows straight to the output and
// gives a changed line the extra rows the aspect table asks for, as copies of its last row.
#include <cstring>

#include "frontend/render.h"
#include "frontend/scalers/pixels.h"
#include "frontend/scalers/scalers.h"

namespace {

enum class Rule { Normal, TV, RGB, Scan };

using Pix8 = uint8_t;
using Pix16 = SCALER_Pix16;
using Pix32 = SCALER_Pix32;

template <unsigned kIn> struct Source;
template <> struct Source<SCALER_IN_8> { using T = Pix8; static constexpr unsigned kWordBytes = 8; };
template <> struct Source<SCALER_IN_15> { using T = Pix16; static constexpr unsigned kWordBytes = 8; };
template <> struct Source<SCALER_IN_16> { using T = Pix16; static constexpr unsigned kWordBytes = 8; };
template <> struct Source<SCALER_IN_32> { using T = Pix32; static constexpr unsigned kWordBytes = 8; };
template <> struct Source<SCALER_IN_8_PAL> { using T = Pix8; static constexpr unsigned kWordBytes = 4; };

// Output pixel type and the colour-field masks the TV and RGB rules work with.
template <unsigned kOut> struct Output;
template <> struct Output<SCALER_OUT_8> { using T = Pix8; };
template <> struct Output<SCALER_OUT_15> {
    using T = Pix16;
    static constexpr uint32_t kRed = 0x7C00, kGreen = 0x03E0, kBlue = 0x001F, kRedBlue = 0x7C1F;
};
template <> struct Output<SCALER_OUT_16> {
    using T = Pix16;
    static constexpr uint32_t kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F, kRedBlue = 0xF81F;
};
template <> struct Output<SCALER_OUT_32> {
    using T = Pix32;
    static constexpr uint32_t kRed = 0xFF0000, kGreen = 0x00FF00, kBlue = 0x0000FF, kRedBlue = 0xFF00FF;
};

// Every colour field times 5/8 (shift 3) or 5/16 (shift 4), rounded down; the masks keep the
// fields apart and clear the bits outside them.
template <unsigned kOut, unsigned kShift>
inline uint32_t Darken(uint32_t p) {
    using O = Output<kOut>;
    return ((((p & O::kRedBlue) * 5) >> kShift) & O::kRedBlue) | ((((p & O::kGreen) * 5) >> kShift) & O::kGreen);
}

// The output pixels of one converted pixel P: px[row][column].
template <Rule kRule, unsigned kXs, unsigned kYs, unsigned kOut>
inline void WriteRule(uint32_t p, uint32_t (&px)[3][3]) {
    if constexpr (kRule == Rule::Normal) {
        for (unsigned r = 0; r < kYs; ++r)
            for (unsigned c = 0; c < kXs; ++c) px[r][c] = p;
    } else if constexpr (kRule == Rule::TV) {
        const uint32_t d = Darken<kOut, 3>(p);
        for (unsigned c = 0; c < kXs; ++c) {
            px[0][c] = p;
            px[1][c] = d;
            if constexpr (kYs == 3) px[2][c] = Darken<kOut, 4>(p);
        }
    } else if constexpr (kRule == Rule::Scan) {
        for (unsigned c = 0; c < kXs; ++c) {
            px[0][c] = p;
            for (unsigned r = 1; r < kYs; ++r) px[r][c] = 0;
        }
    } else {
        using O = Output<kOut>;
        const uint32_t red = p & O::kRed, green = p & O::kGreen, blue = p & O::kBlue;
        if constexpr (kXs == 2) {
            px[0][0] = red;  px[0][1] = green;
            px[1][0] = blue; px[1][1] = p;
        } else {
            px[0][0] = p;     px[0][1] = green; px[0][2] = blue;
            px[1][0] = green; px[1][1] = red;   px[1][2] = p;
            px[2][0] = p;     px[2][1] = blue;  px[2][2] = red;
        }
    }
}

template <unsigned kIn>
inline bool AnyModified(const uint8_t* indices, int64_t count) {
    if constexpr (kIn != SCALER_IN_8_PAL) {
        (void)indices;
        (void)count;
        return false;
    } else {
        for (int64_t i = 0; i < count; ++i)
            if (render_state.pal.modified[indices[i]]) return true;
        return false;
    }
}

template <unsigned kIn>
inline bool WordEqual(const uint8_t* a, const uint8_t* b) {
    if constexpr (Source<kIn>::kWordBytes == 8) {
        uint64_t x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        return x == y && !AnyModified<kIn>(a, 8);
    } else {
        uint32_t x, y;
        memcpy(&x, a, 4);
        memcpy(&y, b, 4);
        return x == y && !AnyModified<kIn>(a, 4);
    }
}

// Converts pixels first..first+n-1 of the line: into the cache, then into the output.
template <Rule kRule, unsigned kXs, unsigned kYs, unsigned kIn, unsigned kOut, bool kAspect>
inline void ConvertRun(const uint8_t* src, uint8_t* cache, uint8_t* out0, uint64_t pitch, int64_t first, int64_t n) {
    using S = typename Source<kIn>::T;
    using O = typename Output<kOut>::T;
    constexpr uint64_t kStageRowBytes = SCALER_WRITE_CACHE_PIXELS * sizeof(O);
    const S* in = reinterpret_cast<const S*>(src) + first;
    S* keep = reinterpret_cast<S*>(cache) + first;
    O* row0 = reinterpret_cast<O*>(out0) + first * kXs;
    for (int64_t i = 0; i < n; ++i) {
        const S s = in[i];
        keep[i] = s;
        uint32_t px[3][3];
        WriteRule<kRule, kXs, kYs, kOut>(SCALER_ConvertPixel<kIn, kOut>(s), px);
        for (unsigned c = 0; c < kXs; ++c) row0[i * kXs + c] = static_cast<O>(px[0][c]);
        for (unsigned r = 1; r < kYs; ++r) {
            O* row = kAspect ? reinterpret_cast<O*>(out0 + r * pitch) + first * kXs
                             : reinterpret_cast<O*>(ScalerWriteCache + (r - 1) * kStageRowBytes);
            for (unsigned c = 0; c < kXs; ++c) row[i * kXs + c] = static_cast<O>(px[r][c]);
        }
    }
    if constexpr (!kAspect && kYs > 1) {
        for (unsigned r = 1; r < kYs; ++r)
            memcpy(out0 + r * pitch + first * kXs * sizeof(O), ScalerWriteCache + (r - 1) * kStageRowBytes,
                   n * kXs * sizeof(O));
    }
}

template <Rule kRule, unsigned kXs, unsigned kYs, unsigned kIn, unsigned kOut, bool kAspect>
void ScaleLine(const void* line) {
    using S = typename Source<kIn>::T;
    using O = typename Output<kOut>::T;
    constexpr int64_t kWordBytes = Source<kIn>::kWordBytes;
    constexpr int64_t kWordPixels = kWordBytes / sizeof(S);
    constexpr int64_t kRunPixels = 32;

    RenderState& rs = render_state;
    uint8_t* const cache = SCALER_TakeCacheLine();
    if (!cache) return;
    uint8_t* const out0 = rs.scale.outWrite;
    const uint64_t pitch = rs.scale.outPitch;
    const int64_t width = static_cast<int64_t>(rs.src.width);
    bool changed = false;

    if (line) {
        const uint8_t* src = static_cast<const uint8_t*>(line);
        int64_t x = 0;
        while (x < width) {
            const int64_t left = width - x;
            const uint8_t* s = src + x * static_cast<int64_t>(sizeof(S));
            const uint8_t* c = cache + x * static_cast<int64_t>(sizeof(S));
            const bool equal = left >= kWordPixels
                                   ? WordEqual<kIn>(s, c)
                                   : memcmp(s, c, left * sizeof(S)) == 0 && !AnyModified<kIn>(s, left);
            if (equal) {
                x += kWordPixels;
                continue;
            }
            const int64_t n = left < kRunPixels ? left : kRunPixels;
            ConvertRun<kRule, kXs, kYs, kIn, kOut, kAspect>(src, cache, out0, pitch, x, n);
            changed = true;
            x += n;
        }
    }

    uint64_t rows = kYs;
    if constexpr (kAspect) {
        rows = RENDER_AspectTable[rs.scale.outLine++];
        if (changed && rows > kYs) {
            const uint8_t* last = out0 + (kYs - 1) * pitch;
            for (uint64_t r = kYs; r < rows; ++r) memcpy(out0 + r * pitch, last, width * kXs * sizeof(O));
        }
    }
    SCALER_AppendRun(changed, rows);
    rs.scale.outWrite = out0 + rows * pitch;
}

// Cells of one handler set: palette sources to every output the scaler offers; direct-colour
// sources to the 15-, 16- and 32-bit outputs. With 8-bit output a palette change reaches the
// host palette, so the palette-change row's 8-bit cell is the plain index handler.
template <Rule kRule, unsigned kXs, unsigned kYs, bool kAspect>
constexpr void FillSet(ScalerHandlerSet& set) {
    if constexpr (kRule == Rule::Normal) {
        set[SCALER_IN_8][SCALER_OUT_8] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_8, SCALER_OUT_8, kAspect>;
        set[SCALER_IN_8_PAL][SCALER_OUT_8] = set[SCALER_IN_8][SCALER_OUT_8];
    }
    set[SCALER_IN_8][SCALER_OUT_15] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_8, SCALER_OUT_15, kAspect>;
    set[SCALER_IN_8][SCALER_OUT_16] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_8, SCALER_OUT_16, kAspect>;
    set[SCALER_IN_8][SCALER_OUT_32] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_8, SCALER_OUT_32, kAspect>;
    set[SCALER_IN_15][SCALER_OUT_15] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_15, SCALER_OUT_15, kAspect>;
    set[SCALER_IN_15][SCALER_OUT_16] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_15, SCALER_OUT_16, kAspect>;
    set[SCALER_IN_15][SCALER_OUT_32] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_15, SCALER_OUT_32, kAspect>;
    set[SCALER_IN_16][SCALER_OUT_15] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_16, SCALER_OUT_15, kAspect>;
    set[SCALER_IN_16][SCALER_OUT_16] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_16, SCALER_OUT_16, kAspect>;
    set[SCALER_IN_16][SCALER_OUT_32] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_16, SCALER_OUT_32, kAspect>;
    set[SCALER_IN_32][SCALER_OUT_15] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_32, SCALER_OUT_15, kAspect>;
    set[SCALER_IN_32][SCALER_OUT_16] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_32, SCALER_OUT_16, kAspect>;
    set[SCALER_IN_32][SCALER_OUT_32] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_32, SCALER_OUT_32, kAspect>;
    set[SCALER_IN_8_PAL][SCALER_OUT_15] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_8_PAL, SCALER_OUT_15, kAspect>;
    set[SCALER_IN_8_PAL][SCALER_OUT_16] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_8_PAL, SCALER_OUT_16, kAspect>;
    set[SCALER_IN_8_PAL][SCALER_OUT_32] = &ScaleLine<kRule, kXs, kYs, SCALER_IN_8_PAL, SCALER_OUT_32, kAspect>;
}

constexpr GFX_OutputFlags kAllDepths = GFX_Out8 | GFX_Out15 | GFX_Out16 | GFX_Out32;
constexpr GFX_OutputFlags kRgbDepths = GFX_Out15 | GFX_Out16 | GFX_Out32 | GFX_ComputedRgb;

template <Rule kRule, unsigned kXs, unsigned kYs>
constexpr LineScalerDescriptor MakeDescriptor(const char* name) {
    const bool normal = kRule == Rule::Normal;
    LineScalerDescriptor d{name, normal ? kAllDepths : kRgbDepths, kXs, kYs, {}, {}};
    FillSet<kRule, kXs, kYs, false>(d.plain);
    FillSet<kRule, kXs, kYs, true>(d.aspect);
    return d;
}

}  // namespace

constinit const LineScalerDescriptor SCALER_Normal1x1 = MakeDescriptor<Rule::Normal, 1, 1>("Normal");
constinit const LineScalerDescriptor SCALER_Normal2x1 = MakeDescriptor<Rule::Normal, 2, 1>("Normal");
constinit const LineScalerDescriptor SCALER_Normal1x2 = MakeDescriptor<Rule::Normal, 1, 2>("Normal");
constinit const LineScalerDescriptor SCALER_Normal2x = MakeDescriptor<Rule::Normal, 2, 2>("Normal2x");
constinit const LineScalerDescriptor SCALER_Normal3x = MakeDescriptor<Rule::Normal, 3, 3>("Normal3x");
constinit const LineScalerDescriptor SCALER_TV2x = MakeDescriptor<Rule::TV, 2, 2>("TV2x");
constinit const LineScalerDescriptor SCALER_TV3x = MakeDescriptor<Rule::TV, 3, 3>("TV3x");
constinit const LineScalerDescriptor SCALER_RGB2x = MakeDescriptor<Rule::RGB, 2, 2>("RGB2x");
constinit const LineScalerDescriptor SCALER_RGB3x = MakeDescriptor<Rule::RGB, 3, 3>("RGB3x");
constinit const LineScalerDescriptor SCALER_Scan2x = MakeDescriptor<Rule::Scan, 2, 2>("Scan2x");
constinit const LineScalerDescriptor SCALER_Scan3x = MakeDescriptor<Rule::Scan, 3, 3>("Scan3x");

alignas(64) uint8_t RENDER_FrameCache[RENDER_FRAME_CACHE_BYTES];
uint8_t RENDER_AspectTable[RENDER_ASPECT_ENTRIES];
ChangedLineRunList ChangedLineRuns;
alignas(64) uint8_t ScalerWriteCache[SCALER_WRITE_CACHE_BYTES];
