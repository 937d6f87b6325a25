// The SVGA chips: each install function fills the chip's slots of SVGA_Hooks and sets the
// memory size; the S3 also answers the scan-out's questions about its extended registers, and
// its accelerator is reached through the 8514-style ports and the memory-mapped window.
#pragma once
#include <cstdint>

void S3_InstallHooks();
void ET4000_InstallHooks();
void ET3000_InstallHooks();
void PARADISE_InstallHooks();
// The Tseng and Paradise mode-kind detection, by the registers and the last mode the BIOS set.
void SVGA_DetectModeKindFor(uint16_t mode);
// Whether a mode's pixels fit the card's memory.
bool SVGA_ModeFitsMemory(uint16_t mode);
// The S3-layout overflow bytes: stored, with the display rebuilt when their timing bits change;
// the vertical one also carries line compare bit 10.
void SVGA_SetOverflow(uint8_t& reg, uint8_t v);
void SVGA_WriteVerticalOverflow(uint8_t v);

// Questions the scan-out asks on every card; false unless the S3 registers say so.
bool S3_Linear8PixelsDoubled();      // 256-colour linear pixels twice as wide (3Ah bit 4 clear)
bool S3_DotClockHalved();            // 16-bit pixels twice as wide (sequencer 15h bit 4)
bool S3_SplitsAtLineCompareZero();   // a line compare of 0 splits at the first line
