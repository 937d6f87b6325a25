// A literal model of the hq2x and hq3x rules for the tests, written from the rules as stated and
// not from the kernels: YUV from its formulas, the pattern by the colour test, each cell's
// reference pattern by exchanging bits, the code looked up in the grid, its legend text read,
// every label mapped through the cell's symmetry, the pair tested, and each channel the floor of
// the weighted sum. Only the tables' text (legend and grid) is shared with the kernels.
#pragma once
#include <cstdint>
#include <vector>

// Pixel formats of the kernels: 15 (RGB555), 16 (RGB565) or 32 (0x00RRGGBB).
struct HqxModelResult {
    unsigned pattern = 0;
    unsigned pairs_tested = 0;   // bit k: pair k (TL order: T-L, T-R, L-B, R-B) was needed
    std::vector<uint32_t> cells;   // scale x scale, row by row
};

// The YUV entry of a pixel of the depth, from the formulas on its 5/6/5 fields.
uint32_t HqxModelYuv(uint32_t pixel, unsigned depth);
bool HqxModelDiffers(uint32_t a, uint32_t b, unsigned depth);
// w: TL, T, TR, L, C, R, BL, B, BR.
HqxModelResult HqxModelBlock(unsigned scale, const uint32_t (&w)[9], unsigned depth);
// Outcome of pair k (T-L, T-R, L-B, R-B) in window w.
bool HqxModelPair(const uint32_t (&w)[9], unsigned k, unsigned depth);
