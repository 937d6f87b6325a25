// AdvMame2x/3x and AdvInterp2x/3x: each source pixel becomes a 2x2 or 3x3 block of copies of
// itself or of a direct neighbour, chosen by which neighbours are equal (the Scale2x and Scale3x
// rules). AdvInterp takes the same decisions but blends the corner copies five parts neighbour
// to three parts centre. Equality is on the whole cached value, so AdvMame also works on palette
// indices and one 16-bit handler serves the 15- and 16-bit outputs.
#include "frontend/scalers/blocks.h"

namespace {

using scaler_blocks::BlockWalk;
using scaler_blocks::Lanes;
using scaler_blocks::kPitch;
using scaler_blocks::Pixels;

template <unsigned kScale, unsigned kOut, bool kBlend>
struct ScaleRule {
    using Cell = typename Pixels<kOut>::Cell;
    using Out = typename Pixels<kOut>::Out;

    // What a corner takes from neighbour n: a copy, or floor((5n + 3e) / 8) per channel.
    static inline Cell Corner(uint32_t n, uint32_t e) {
        if constexpr (!kBlend) {
            (void)e;
            return static_cast<Cell>(n);
        } else {
            constexpr uint32_t rb = Lanes<kOut>::kRedBlue, g = Lanes<kOut>::kGreen;
            return static_cast<Cell>((((5 * (n & rb) + 3 * (e & rb)) >> 3) & rb) |
                                     (((5 * (n & g) + 3 * (e & g)) >> 3) & g));
        }
    }

    static inline void Pixel(Out* r0, Out* r1, Out* r2, const Cell* c) {
        const Cell B = c[-kPitch], D = c[-1], E = c[0], F = c[1], H = c[kPitch];
        if (B == H || D == F) {
            for (unsigned i = 0; i < kScale; ++i) {
                r0[i] = E;
                r1[i] = E;
                if constexpr (kScale == 3) r2[i] = E;
            }
            return;
        }
        if constexpr (kScale == 2) {
            (void)r2;
            r0[0] = D == B ? Corner(D, E) : E;
            r0[1] = B == F ? Corner(F, E) : E;
            r1[0] = D == H ? Corner(D, E) : E;
            r1[1] = H == F ? Corner(F, E) : E;
        } else {
            const Cell A = c[-kPitch - 1], C = c[-kPitch + 1], G = c[kPitch - 1], I = c[kPitch + 1];
            const bool db = D == B, bf = B == F, dh = D == H, hf = H == F;
            r0[0] = db ? Corner(D, E) : E;
            r0[1] = (db && E != C) || (bf && E != A) ? B : E;
            r0[2] = bf ? Corner(F, E) : E;
            r1[0] = (db && E != G) || (dh && E != A) ? D : E;
            r1[1] = E;
            r1[2] = (bf && E != I) || (hf && E != C) ? F : E;
            r2[0] = dh ? Corner(D, E) : E;
            r2[1] = (dh && E != I) || (hf && E != G) ? H : E;
            r2[2] = hf ? Corner(F, E) : E;
        }
    }
};

template <unsigned kScale, unsigned kOut, bool kBlend, bool kAspect>
constexpr ScalerBlockProc kWalk = &BlockWalk<kScale, kOut, kAspect, ScaleRule<kScale, kOut, kBlend>>;

constexpr GFX_OutputFlags kAllDepths = GFX_Out8 | GFX_Out15 | GFX_Out16 | GFX_Out32;
constexpr GFX_OutputFlags kRgbDepths = GFX_Out15 | GFX_Out16 | GFX_Out32 | GFX_ComputedRgb;

// AdvMame compares and copies at the cell's width, so its 16-bit handler serves 15 bits too and
// it has an 8-bit one; AdvInterp blends on each format's own lanes.
template <unsigned kScale, bool kBlend, bool kAspect>
constexpr void FillSet(ScalerBlockProc (&set)[SCALER_OUTPUT_FORMATS]) {
    if constexpr (kBlend) {
        set[SCALER_OUT_15] = kWalk<kScale, SCALER_OUT_15, kBlend, kAspect>;
    } else {
        set[SCALER_OUT_8] = kWalk<kScale, SCALER_OUT_8, kBlend, kAspect>;
        set[SCALER_OUT_15] = kWalk<kScale, SCALER_OUT_16, kBlend, kAspect>;
    }
    set[SCALER_OUT_16] = kWalk<kScale, SCALER_OUT_16, kBlend, kAspect>;
    set[SCALER_OUT_32] = kWalk<kScale, SCALER_OUT_32, kBlend, kAspect>;
}

template <unsigned kScale, bool kBlend>
constexpr BlockScalerDescriptor MakeDescriptor(const char* name) {
    BlockScalerDescriptor d{name, kBlend ? kRgbDepths : kAllDepths, kScale, kScale, {}, {}};
    FillSet<kScale, kBlend, false>(d.plain);
    FillSet<kScale, kBlend, true>(d.aspect);
    return d;
}

}  // namespace

constinit const BlockScalerDescriptor SCALER_AdvMame2x = MakeDescriptor<2, false>("AdvMame2x");
constinit const BlockScalerDescriptor SCALER_AdvMame3x = MakeDescriptor<3, false>("AdvMame3x");
constinit const BlockScalerDescriptor SCALER_AdvInterp2x = MakeDescriptor<2, true>("AdvInterp2x");
constinit const BlockScalerDescriptor SCALER_AdvInterp3x = MakeDescriptor<3, true>("AdvInterp3x");
