// The hq3x kernels at 15, 16 and 32 bits and the HQ3x scaler's block handlers.
#include "frontend/scalers/hq3x.h"

namespace {

template <unsigned kOut>
using Hq3x = hqx::Kernel<9, hqx::kHq3xRules, kOut>;

template <unsigned kOut>
struct Hq3xPixel {
    using Out = typename scaler_blocks::Pixels<kOut>::Out;
    using Cell = typename scaler_blocks::Pixels<kOut>::Cell;
    static inline void Pixel(Out* r0, Out* r1, Out* r2, const Cell* c) {
        if constexpr (kOut == SCALER_OUT_15) HQ3X_Kernel15(r0, r1, r2, c);
        else if constexpr (kOut == SCALER_OUT_16) HQ3X_Kernel16(r0, r1, r2, c);
        else HQ3X_Kernel32(r0, r1, r2, c);
    }
};

template <bool kAspect>
constexpr void FillSet(ScalerBlockProc (&set)[SCALER_OUTPUT_FORMATS]) {
    set[SCALER_OUT_15] = &scaler_blocks::BlockWalk<3, SCALER_OUT_15, kAspect, Hq3xPixel<SCALER_OUT_15>>;
    set[SCALER_OUT_16] = &scaler_blocks::BlockWalk<3, SCALER_OUT_16, kAspect, Hq3xPixel<SCALER_OUT_16>>;
    set[SCALER_OUT_32] = &scaler_blocks::BlockWalk<3, SCALER_OUT_32, kAspect, Hq3xPixel<SCALER_OUT_32>>;
}

constexpr BlockScalerDescriptor MakeDescriptor() {
    BlockScalerDescriptor d{"HQ3x", GFX_Out15 | GFX_Out16 | GFX_Out32 | GFX_ComputedRgb, 3, 3, {}, {}};
    FillSet<false>(d.plain);
    FillSet<true>(d.aspect);
    return d;
}

}  // namespace

void HQ3X_Kernel15(SCALER_Pix16* row0, SCALER_Pix16* row1, SCALER_Pix16* row2, const uint16_t* centre) {
    SCALER_Pix16* rows[3] = {row0, row1, row2};
    Hq3x<SCALER_OUT_15>::Run(rows, centre);
}
void HQ3X_Kernel16(SCALER_Pix16* row0, SCALER_Pix16* row1, SCALER_Pix16* row2, const uint16_t* centre) {
    SCALER_Pix16* rows[3] = {row0, row1, row2};
    Hq3x<SCALER_OUT_16>::Run(rows, centre);
}
void HQ3X_Kernel32(SCALER_Pix32* row0, SCALER_Pix32* row1, SCALER_Pix32* row2, const uint32_t* centre) {
    SCALER_Pix32* rows[3] = {row0, row1, row2};
    Hq3x<SCALER_OUT_32>::Run(rows, centre);
}

constinit const BlockScalerDescriptor SCALER_HQ3x = MakeDescriptor();
