// The YUV table the hq kernels share.
#include "frontend/scalers/hqx_common.h"

namespace hqx {

uint32_t HQX_YuvTable[65536];
bool HQX_YuvTableBuilt = false;

void HQX_BuildYuvTable() {
    for (uint32_t i = 0; i < 65536; ++i) {
        const uint32_t r = i >> 11, g = (i >> 5) & 63, b = i & 31;
        const uint32_t y = 2 * r + g + 2 * b, u = 128 + 2 * r - 2 * b, v = 128 + g - r - b;
        HQX_YuvTable[i] = y << 16 | u << 8 | v;
    }
    HQX_YuvTableBuilt = true;
}

}  // namespace hqx
