// The hq2x kernels at 15, 16 and 32 bits and the HQ2x scaler's block handlers.
#include "frontend/scalers/hq2x.h"

namespace {

template <unsigned kOut>
using Hq2x = hqx::Kernel<4, hqx::kHq2xRules, kOut>;

template <unsigned kOut>
struct Hq2xPixel {
    using Out = typename scaler_blocks::Pixels<kOut>::Out;
    using Cell = typename scaler_blocks::Pixels<kOut>::Cell;
    static inline void Pixel(Out* r0, Out* r1, Out*, const Cell* c) {
        if constexpr (kOut == SCALER_OUT_15) HQ2X_Kernel15(r0, r1, c);
        else if constexpr (kOut == SCALER_OUT_16) HQ2X_Kernel16(r0, r1, c);
        else HQ2X_Kernel32(r0, r1, c);
    }
};

template <bool kAspect>
constexpr void FillSet(ScalerBlockProc (&set)[SCALER_OUTPUT_FORMATS]) {
    set[SCALER_OUT_15] = &scaler_blocks::BlockWalk<2, SCALER_OUT_15, kAspect, Hq2xPixel<SCALER_OUT_15>>;
    set[SCALER_OUT_16] = &scaler_blocks::BlockWalk<2, SCALER_OUT_16, kAspect, Hq2xPixel<SCALER_OUT_16>>;
    set[SCALER_OUT_32] = &scaler_blocks::BlockWalk<2, SCALER_OUT_32, kAspect, Hq2xPixel<SCALER_OUT_32>>;
}

constexpr BlockScalerDescriptor MakeDescriptor() {
    BlockScalerDescriptor d{"HQ2x", GFX_Out15 | GFX_Out16 | GFX_Out32 | GFX_ComputedRgb, 2, 2, {}, {}};
    FillSet<false>(d.plain);
    FillSet<true>(d.aspect);
    return d;
}

}  // namespace

void HQ2X_Kernel15(SCALER_Pix16* row0, SCALER_Pix16* row1, const uint16_t* centre) {
    SCALER_Pix16* rows[2] = {row0, row1};
    Hq2x<SCALER_OUT_15>::Run(rows, centre);
}
void HQ2X_Kernel16(SCALER_Pix16* row0, SCALER_Pix16* row1, const uint16_t* centre) {
    SCALER_Pix16* rows[2] = {row0, row1};
    Hq2x<SCALER_OUT_16>::Run(rows, centre);
}
void HQ2X_Kernel32(SCALER_Pix32* row0, SCALER_Pix32* row1, const uint32_t* centre) {
    SCALER_Pix32* rows[2] = {row0, row1};
    Hq2x<SCALER_OUT_32>::Run(rows, centre);
}

constinit const BlockScalerDescriptor SCALER_HQ2x = MakeDescriptor();
