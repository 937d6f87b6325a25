// hq2x: each source pixel becomes 2x2 output pixels, each a copy of it or a blend with one or two
// neighbours, chosen by which neighbours differ from it in YUV. The table is written for cell
// (0, 0); the other cells take it through a mirror or the half turn.
#pragma once
#include "frontend/scalers/hqx_common.h"

namespace hqx {

inline constexpr LegendEntry kHq2xLegend[] = {
    {'A', "(2C + T + L) / 4"},
    {'D', "(2C + TL + L) / 4"},
    {'E', "(3C + L) / 4"},
    {'F', "(2C + TL + T) / 4"},
    {'G', "(3C + T) / 4"},
    {'H', "if T and L differ: (3C + TL) / 4; else (2C + T + L) / 4"},
    {'I', "if T and L differ: copy of C; else (2C + T + L) / 4"},
    {'J', "if T and L differ: (3C + TL) / 4; else (2C + 3T + 3L) / 8"},
    {'K', "if T and L differ: copy of C; else (2C + 3T + 3L) / 8"},
    {'M', "if T and R differ: (3C + L) / 4; else (5C + 2T + L) / 8"},
    {'N', "(3C + TL) / 4"},
    {'O', "if T and L differ: (3C + TL) / 4; else (6C + T + L) / 8"},
    {'P', "if T and L differ: copy of C; else (14C + T + L) / 16"},
    {'Q', "if L and B differ: (3C + T) / 4; else (5C + T + 2L) / 8"},
};
// Row: the pattern's high four bits; column: its low four bits.
inline constexpr const char* kHq2xGrid[16] = {
    "A A D E A A D E F G H I F G J K",  // 0x00
    "A A D M A A D M F G I I F G N I",  // 0x10
    "A A D E A A D E F G J K F G O P",  // 0x20
    "A A D M A A D M F G O I F G N P",  // 0x30
    "A A D E A A D E F Q I I F Q O I",  // 0x40
    "A A D E A A D E F G O I F G O I",  // 0x50
    "A A D E A A D E F Q N I F Q N P",  // 0x60
    "A A D E A A D M F G O I F Q N P",  // 0x70
    "A A D E A A D E F G H I F G J K",  // 0x80
    "A A D E A A D E F G O I F G O I",  // 0x90
    "A A D E A A D E F G J K F G O P",  // 0xA0
    "A A D E A A D E F G O K F G N P",  // 0xB0
    "A A D E A A D E F G O I F G O K",  // 0xC0
    "A A D E A A D E F G O I F G N I",  // 0xD0
    "A A D E A A D E F G O I F G N P",  // 0xE0
    "A A D E A A D E F G N I F G N P",  // 0xF0
};
inline constexpr RuleTable kHq2xTable = {kHq2xLegend, 14, kHq2xGrid};

// Cells (0, 0), (0, 1), (1, 0), (1, 1).
inline constexpr std::array<CellSpec, 4> kHq2xCells = {{{&kHq2xTable, kIdentity},
                                                        {&kHq2xTable, kMirrorLeftRight},
                                                        {&kHq2xTable, kMirrorTopBottom},
                                                        {&kHq2xTable, kHalfTurn}}};
inline constexpr CellRules<4> kHq2xRules = ExpandRules(kHq2xCells);

}  // namespace hqx

// The two output rows of C's block and C's cell in ScalerLineCache; the 15-bit kernel takes RGB555.
void HQ2X_Kernel15(SCALER_Pix16* row0, SCALER_Pix16* row1, const uint16_t* centre);
void HQ2X_Kernel16(SCALER_Pix16* row0, SCALER_Pix16* row1, const uint16_t* centre);
void HQ2X_Kernel32(SCALER_Pix32* row0, SCALER_Pix32* row1, const uint32_t* centre);
