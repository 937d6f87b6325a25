// The hq2x kernels at 15, 16 and 32 bits and the HQ2x descriptor.
#include "frontend/scalers/hq2x.h"

namespace {

// Four cells set kScale to 2, so cell 3 lands at rows[1][1] and two row pointers are enough.
template <unsigned kOut>
using Hq2x = hqx::Kernel<4, hqx::kHq2xRules, kOut>;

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

// constinit stops the build unless the descriptor is a compile-time constant, so it is ready
// before any dynamic initialiser runs.
constinit const BlockScalerDescriptor SCALER_HQ2x = hqx::MakeDescriptor<4, hqx::kHq2xRules>("HQ2x");
