// hq3x: each source pixel becomes 3x3 output pixels: the centre a copy of it, the others copies
// or blends chosen as in hq2x. The corners' table is written for cell (0, 0), the edges' for cell
// (0, 1); the other cells take them through the symmetries of the square.
#pragma once
#include "frontend/scalers/hqx_common.h"

namespace hqx {

inline constexpr LegendEntry kHq3xCornerLegend[] = {
    {'A', "(2C + T + L) / 4"},
    {'D', "(3C + TL) / 4"},
    {'E', "(3C + L) / 4"},
    {'F', "(3C + T) / 4"},
    {'G', "if T and L differ: (3C + TL) / 4; else (2C + 7T + 7L) / 16"},
    {'H', "if T and L differ: copy of C; else (2C + 7T + 7L) / 16"},
    {'J', "if T and L differ: (3C + TL) / 4; else (T + L) / 2"},
    {'K', "if T and L differ: copy of C; else (T + L) / 2"},
    {'M', "if T and R differ: (3C + L) / 4; else (2C + T + L) / 4"},
    {'N', "if T and L differ: (3C + TL) / 4; else (2C + T + L) / 4"},
    {'P', "if T and L differ: copy of C; else (2C + T + L) / 4"},
    {'Q', "if L and B differ: (3C + T) / 4; else (2C + T + L) / 4"},
};
inline constexpr const char* kHq3xCornerGrid[16] = {
    "A A D E A A D E D F G H D F J K",  // 0x00
    "A A D M A A D M D F H H D F D H",  // 0x10
    "A A D E A A D E D F J K D F N P",  // 0x20
    "A A D M A A D M D F N H D F D P",  // 0x30
    "A A D E A A D E D Q H H D Q N H",  // 0x40
    "A A D E A A D E D F N H D F N H",  // 0x50
    "A A D E A A D E D Q D H D Q D P",  // 0x60
    "A A D E A A D M D F N H D Q D P",  // 0x70
    "A A D E A A D E D F G H D F J K",  // 0x80
    "A A D E A A D E D F N H D F N H",  // 0x90
    "A A D E A A D E D F J K D F N P",  // 0xA0
    "A A D E A A D E D F N K D F D P",  // 0xB0
    "A A D E A A D E D F N H D F N K",  // 0xC0
    "A A D E A A D E D F N H D F D H",  // 0xD0
    "A A D E A A D E D F N H D F D P",  // 0xE0
    "A A D E A A D E D F D H D F D P",  // 0xF0
};
inline constexpr RuleTable kHq3xCornerTable = {kHq3xCornerLegend, 12, kHq3xCornerGrid};

inline constexpr LegendEntry kHq3xEdgeLegend[] = {
    {'A', "(3C + T) / 4"},
    {'D', "copy of C"},
    {'E', "if T and L differ: copy of C; else (7C + T) / 8"},
    {'F', "if T and L differ: copy of C; else (3T + C) / 4"},
    {'G', "if T and R differ: copy of C; else (7C + T) / 8"},
    {'H', "if T and R differ: copy of C; else (3T + C) / 4"},
    {'J', "if T and L differ: copy of C; else (3C + T) / 4"},
    {'K', "if T and R differ: copy of C; else (3C + T) / 4"},
};
inline constexpr const char* kHq3xEdgeGrid[16] = {
    "A A D D A A D D A A E E A A F F",  // 0x00
    "A A G H A A G H A A D E A A G D",  // 0x10
    "A A D D A A D D A A J J A A D D",  // 0x20
    "A A G H A A G H A A D E A A G D",  // 0x30
    "A A D D A A D D A A E E A A D E",  // 0x40
    "A A G D A A G G A A D E A A G D",  // 0x50
    "A A D D A A D D A A D E A A D D",  // 0x60
    "A A D D A A G H A A D E A A G E",  // 0x70
    "A A D D A A D D A A E E A A F F",  // 0x80
    "A A K D A A K D A A D E A A G D",  // 0x90
    "A A D D A A D D A A J J A A D D",  // 0xA0
    "A A K D A A K D A A D J A A K D",  // 0xB0
    "A A D D A A D D A A D E A A D F",  // 0xC0
    "A A D D A A G D A A D E A A G G",  // 0xD0
    "A A D D A A D D A A D E A A D D",  // 0xE0
    "A A D D A A G D A A D E A A G D",  // 0xF0
};
inline constexpr RuleTable kHq3xEdgeTable = {kHq3xEdgeLegend, 8, kHq3xEdgeGrid};

// Cells row by row: corners from the corner table, edges from the edge table, the centre a copy.
inline constexpr std::array<CellSpec, 9> kHq3xCells = {{{&kHq3xCornerTable, kIdentity},
                                                        {&kHq3xEdgeTable, kIdentity},
                                                        {&kHq3xCornerTable, kMirrorLeftRight},
                                                        {&kHq3xEdgeTable, kDiagonal},
                                                        {&kHq3xEdgeTable, kIdentity, true},
                                                        {&kHq3xEdgeTable, kAntiDiagonal},
                                                        {&kHq3xCornerTable, kMirrorTopBottom},
                                                        {&kHq3xEdgeTable, kMirrorTopBottom},
                                                        {&kHq3xCornerTable, kHalfTurn}}};
inline constexpr CellRules<9> kHq3xRules = ExpandRules(kHq3xCells);

}  // namespace hqx

// The three output rows of C's block and C's cell in ScalerLineCache; the 15-bit kernel takes RGB555.
void HQ3X_Kernel15(SCALER_Pix16* row0, SCALER_Pix16* row1, SCALER_Pix16* row2, const uint16_t* centre);
void HQ3X_Kernel16(SCALER_Pix16* row0, SCALER_Pix16* row1, SCALER_Pix16* row2, const uint16_t* centre);
void HQ3X_Kernel32(SCALER_Pix32* row0, SCALER_Pix32* row1, SCALER_Pix32* row2, const uint32_t* centre);
