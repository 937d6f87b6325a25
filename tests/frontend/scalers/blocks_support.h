// A literal per-pixel model of the complex scalers for the tests, written from the rules as stated
// and not from the block handlers: the AdvMame and AdvInterp corner rules, the SaI rules with
// their vote table, and the hq model (hqx_support.h), each channel a floor of its weighted sum.
#pragma once
#include <cstdint>
#include <vector>

enum class BlockFamily { Mame, Sai2x, SaiSuper, SaiEagle, Hq };
struct BlockRule {
    const char* type;
    unsigned scale;
    bool blend;   // computes colours: no 8-bit output
    BlockFamily family;
};
inline constexpr BlockRule kBlockRules[] = {
    {"advmame2x", 2, false, BlockFamily::Mame},    {"advmame3x", 3, false, BlockFamily::Mame},
    {"advinterp2x", 2, true, BlockFamily::Mame},   {"advinterp3x", 3, true, BlockFamily::Mame},
    {"2xsai", 2, true, BlockFamily::Sai2x},        {"super2xsai", 2, true, BlockFamily::SaiSuper},
    {"supereagle", 2, true, BlockFamily::SaiEagle}, {"hq2x", 2, true, BlockFamily::Hq},
    {"hq3x", 3, true, BlockFamily::Hq}};

// The output cells of one pixel (scale x scale, row by row) from its window w[row][column], the
// pixel at [1][1]; depth 8 (palette indices, AdvMame only), 15 (RGB555), 16 (RGB565) or 32.
std::vector<uint32_t> BlockModel(const uint32_t (&w)[4][4], const BlockRule& r, unsigned depth);
