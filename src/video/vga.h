// The EGA/VGA adapter: start-up, mode kinds, rebuild requests, the register files (ports
// 3C0h-3CFh and the CRTC and status ports), video memory with its window handlers, frame timing
// and scan-out, and the line fetchers that hand each scanned line to the render stage.
//
// One adapter exists per run, chosen by machine_kind and svga_card. The 6845 machines (Hercules,
// CGA, Tandy, PCjr) share the memory block, the scan-out and the fetchers; their own register
// file and mode ports choose the mode kind. The SVGA chips extend the register files through
// SVGA_Hooks.
//
// Everything runs on the emulation thread: port handlers, page handlers and timed events.
#pragma once
#include <cstdint>

#include "video/vga_state.h"

class Section;

// Init function of the "cpu" section; reads no key.
void VGA_StartAdapter(Section* sec);
// Back to the state of a fresh process (the record zeroed); only the machine builder calls it.
void VGA_ResetProcessState();

void SVGA_InstallChipHooks();
void VGA_RequestRedrawSetup(double delay_ms);
void VGA_ChangeModeKind(VideoModeKind kind);
void VGA_ChangeModeKindNow(VideoModeKind kind);
void VGA_DetectModeKind();
void VGA_ProgramClockPll(uint32_t index, uint32_t khz);
void VGA_Set2ColourTable(uint8_t a, uint8_t b);
void VGA_Set4ColourTable(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3);
// The chain-4 compatibility flag, which the video BIOS mode set and the SVGA chips set.
void VGA_SetCompatChain4(bool on);

// Register files (vga_regs.cpp).
void VGA_MiscInstall();
void VGA_SeqInstall();
void VGA_GctlInstall();
uint32_t VGA_ReadInputStatus1(uint32_t port, uint32_t width);

// Attribute controller and DAC (vga_colour.cpp).
void VGA_AttrInstall();
void VGA_DacInstall();
void VGA_AttrSetPaletteEntry(uint32_t index, uint8_t value);
void VGA_DacSetAttrMap(uint32_t index, uint8_t entry);
void VGA_DacSetEntry(uint32_t entry, uint8_t r, uint8_t g, uint8_t b);
void VGA_DacPublishColour(uint32_t index, uint32_t entry);
void VGA_DacPublishMasked(uint32_t index);
void VGA_SetBlink(bool on);

// Video memory and windows (vga_memory.cpp).
void VGA_AllocVideoMemory(Section* sec);
void VGA_FreeVideoMemory(Section* sec);
void VGA_MapVideoWindow();
void VGA_MapLinearWindow();
uint64_t VGA_WindowBasePage();
uint64_t VGA_WindowMask();

// Scan-out (vga_scanout.cpp).
void VGA_RebuildScanout(uint64_t value = 0);
void VGA_VerticalTimer(uint64_t value);
void VGA_StopScanout();
void VGA_EvRetraceStart(uint64_t value);
void VGA_EvRetraceEnd(uint64_t value);
void VGA_EvVerticalIrq(uint64_t value);
void VGA_EvTandyRetraceIrq(uint64_t value);
void VGA_EvDrawBatch(uint64_t lines);
void VGA_EvDrawLine(uint64_t value);
void VGA_ApplyLineCompare();
void VGA_UpdateRowStride();
void VGA_ResetScanoutLog();   // the frame-rate clamp logs again, as in a fresh process
// The highest frame rate the scan-out runs at; faster register timings are slowed to it.
inline constexpr double VGA_MAX_FPS = 200.0;

// Line fetchers (vga_fetch.cpp).
const uint8_t* VGA_FetchLine1bpp(uint64_t address, uint64_t line);
const uint8_t* VGA_FetchLine2bpp(uint64_t address, uint64_t line);
const uint8_t* VGA_FetchLineComposite(uint64_t address, uint64_t line);
const uint8_t* VGA_FetchLineTandy4(uint64_t address, uint64_t line);
const uint8_t* VGA_FetchLine4bpp(uint64_t address, uint64_t line);
const uint8_t* VGA_FetchLine4bppDoubled(uint64_t address, uint64_t line);
const uint8_t* VGA_FetchLinePalette16(uint64_t address, uint64_t line);
const uint8_t* VGA_FetchLineLinear(uint64_t address, uint64_t line);
const uint8_t* VGA_FetchLineText8(uint64_t address, uint64_t line);
const uint8_t* VGA_FetchLineText8Pal16(uint64_t address, uint64_t line);
const uint8_t* VGA_FetchLineText9Pal16(uint64_t address, uint64_t line);
const uint8_t* VGA_FetchLineHercText(uint64_t address, uint64_t line);
const uint8_t* S3_FetchCursorLine8(uint64_t address, uint64_t line);
const uint8_t* S3_FetchCursorLine16(uint64_t address, uint64_t line);
const uint8_t* S3_FetchCursorLine32(uint64_t address, uint64_t line);
void S3_ChooseCursorFetcher();

// The 6845 adapters (vga_6845.cpp). The set-up runs on every machine: the CGA-compatible
// addressing is shared; the fonts, ports and hot keys only on Hercules, CGA, Tandy and PCjr.
void VGA_SetupOtherAdapters();
void VGA_Reset6845Statics();
void M6845_WriteData(uint8_t v);   // the register m6845.index selects
uint8_t M6845_ReadData();
// Entries 80h-CFh of the render palette from CGA_CompositeSelect and CGA_HueOffset.
void CGA_BuildCompositePalette();
// DAC entries 7 and 15 in the monochrome colours HERC_PaletteIndex names (white, amber, green).
void HERC_ApplyPalette();
extern double CGA_HueOffset;          // degrees the hue keys turned the composite colours
extern uint8_t CGA_CompositeSelect;   // colour select the composite palette was built from
extern uint8_t HERC_PaletteIndex;     // 0 white, 1 amber, 2 green

// The render stage as the adapter calls it, per mode change, frame and palette entry (lines go
// through RENDER_LineHook). Tests point it at a recording sink; VGA_RenderDefault restores it.
struct VGA_RenderCalls {
    void (*setSourceFormat)(uint64_t width, uint64_t height, uint64_t bpp, float fps, double ratio,
                            bool doubleWidth, bool doubleHeight);
    bool (*beginFrame)();
    void (*finishFrame)(bool abort);
    void (*setPaletteEntry)(uint32_t index, uint8_t r, uint8_t g, uint8_t b);
};
extern VGA_RenderCalls VGA_Render;
void VGA_RenderDefault();
