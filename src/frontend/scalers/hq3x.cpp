// The hq3x kernels at 15, 16 and 32 bits and the HQ3x descriptor.
#include "frontend/scalers/hq3x.h"

namespace {

template <unsigned kOut>
using Hq3x = hqx::Kernel<9, hqx::kHq3xRules, kOut>;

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
    // The colour test folds pixels to RGB565, so blues 0 and 7 compare equal, while blends work on
    // all eight bits per channel.
    Hq3x<SCALER_OUT_32>::Run(rows, centre);
}

// The block walks reach Run through WalkKernel, not through the HQ3X_Kernel functions above, so
// editing those alone leaves this descriptor's output unchanged.
constinit const BlockScalerDescriptor SCALER_HQ3x = hqx::MakeDescriptor<9, hqx::kHq3xRules>("HQ3x");
