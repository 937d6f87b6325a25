// The video BIOS's built-in ROM fonts (code page 437), copied into the video ROM, into plane 2 of
// the adapter for text modes, and used by the Hercules text mode and the mapper's screen.
#pragma once
#include <cstdint>

extern const uint8_t INT10_Font8x8[256 * 8];
extern const uint8_t INT10_Font8x14[256 * 14];
extern const uint8_t INT10_Font8x16[256 * 16];
