// The complex scalers' shared input handlers, change map and line-cache reset.
#include <cstring>

#include "frontend/scalers/blocks.h"

using scaler_blocks::InputLine;

uint8_t ScalerChangeMap[SCALER_CHANGE_MAP_ROWS][SCALER_CHANGE_MAP_BYTES];

// Palette sources to every output; direct-colour sources to the 15-, 16- and 32-bit outputs.
// With 8-bit output a palette change reaches the host palette, so that cell compares indices.
const ScalerHandlerSet BlockScalerInputTable = {
    {&InputLine<SCALER_IN_8, SCALER_OUT_8>, &InputLine<SCALER_IN_8, SCALER_OUT_15>,
     &InputLine<SCALER_IN_8, SCALER_OUT_16>, &InputLine<SCALER_IN_8, SCALER_OUT_32>},
    {nullptr, &InputLine<SCALER_IN_15, SCALER_OUT_15>, &InputLine<SCALER_IN_15, SCALER_OUT_16>,
     &InputLine<SCALER_IN_15, SCALER_OUT_32>},
    {nullptr, &InputLine<SCALER_IN_16, SCALER_OUT_15>, &InputLine<SCALER_IN_16, SCALER_OUT_16>,
     &InputLine<SCALER_IN_16, SCALER_OUT_32>},
    {nullptr, &InputLine<SCALER_IN_32, SCALER_OUT_15>, &InputLine<SCALER_IN_32, SCALER_OUT_16>,
     &InputLine<SCALER_IN_32, SCALER_OUT_32>},
    {&InputLine<SCALER_IN_8, SCALER_OUT_8>, &InputLine<SCALER_IN_8_PAL, SCALER_OUT_15>,
     &InputLine<SCALER_IN_8_PAL, SCALER_OUT_16>, &InputLine<SCALER_IN_8_PAL, SCALER_OUT_32>},
};

// The widest view (32-bit) covers the narrower ones; rows 0 to height + 2 are all a kernel
// reaching two rows down can read.
void SCALER_ClearBlockState(uint64_t height) {
    memset(RENDER_FrameCache + SCALER_LINE_CACHE_OFFSET, 0, (height + 3) * SCALER_LINE_CACHE_PITCH * 4);
    memset(ScalerChangeMap, 0, sizeof ScalerChangeMap);
}
