// The video BIOS: INT 10h reached through one callback, the mode tables and the mode sets, the
// video option ROM at C000h with the fonts and parameter tables, and the text, palette, pixel,
// state and register services. It drives the adapter only through its ports and guest memory,
// so the adapter (and a passed-through card) sees what guest code would make it see.
//
// Runs on the emulation thread only: inside the INT 10h callback, or when the BIOS, DOS or the
// mouse driver call a service directly. No service ends the program; an unsupported function
// leaves the guest registers as they were.
#pragma once
#include <cstdint>

#include "video/vga_state.h"

class Section;

// One row of a mode table. A table ends with the row of mode FFFFh and kind VMK_NONE.
struct VideoModeEntry {
    uint16_t mode;
    VideoModeKind kind;
    uint64_t width, height;          // pixels (text: columns x cell width, rows x cell height)
    uint64_t columns, rows;
    uint64_t cellWidth, cellHeight;
    uint64_t pages;
    uint64_t memStart;               // physical address of page 0
    uint64_t pageLength;             // bytes
    uint64_t hTotal, vTotal, hDispEnd, vDispEnd;
    uint64_t special;                // bit 0 half dot clock, 1 line doubling, 2 pixel doubling
};

inline constexpr uint16_t INT10_MODE_END = 0xFFFF;
inline constexpr uint64_t MODE_HALF_CLOCK = 1, MODE_LINE_DOUBLE = 2, MODE_PIXEL_DOUBLE = 4;

// What a mode set hands an SVGA chip's finishModeSet hook (not on S3, whose extras it writes
// itself): the overflow bits and the CRTC offset before truncation, with the row's figures.
struct VGA_ModeSetExtras {
    uint8_t verticalOverflow, horizontalOverflow;
    uint16_t offset, mode, hTotal, vTotal;
};

// The standard VGA rows, and each card's own rows (plain VGA takes the S3 rows).
extern const VideoModeEntry INT10_ModesVgaStandard[];
extern const VideoModeEntry INT10_ModesS3Vga[];
extern const VideoModeEntry INT10_ModesTseng[];
extern const VideoModeEntry INT10_ModesParadise[];
extern const VideoModeEntry INT10_ModesEga[];
extern const VideoModeEntry INT10_Modes6845[];
extern const VideoModeEntry INT10_ModeHercules[];
extern const VideoModeEntry INT10_TextModes350[4];
extern const VideoModeEntry INT10_TextModes200[4];
// The current row; null until the first mode set (start-up always makes one).
extern const VideoModeEntry* INT10_ActiveMode;

// Far pointers are segment:offset as stored in guest memory (segment in the high 16 bits).
struct INT10_BiosState {
    uint32_t font8Low, font8High, font14, font16;
    uint32_t alternate9x14, alternate9x16;
    uint32_t staticFunctionality;
    uint32_t savePointerTable, paramTable, secondarySaveTable, dccTable;
    uint32_t vesaOem, vesaModeList, pmInterface;
    uint16_t pmSize, pmStartOffset, pmWindowOffset, pmPaletteOffset;
    uint16_t romFill;                // next free offset in segment C000h while the ROM is built
    uint16_t vesaMode;               // FFFFh after any mode set but a VESA one
    uint32_t callback;
    uint32_t vesaCallbacks[4];
};
extern INT10_BiosState INT10_State;

// Start-up (init function of the "joystick" section) and the INT 10h handler.
void INT10_StartVideoBios(Section* sec);
uintptr_t INT10_Dispatch();
// Back to the state of a fresh process; only the machine builder calls it.
void INT10_ResetProcessState();

// Mode tables and mode sets.
bool INT10_FindModeEntry(const VideoModeEntry* table, uint16_t mode);
// The standard rows, then the card's own.
bool INT10_FindVgaModeEntry(uint16_t mode);
uint64_t INT10_ModeMemoryNeed(uint16_t mode);
bool INT10_SetModeEgaVga(uint16_t mode);
bool INT10_SetMode6845(uint16_t mode, bool clear);
void INT10_CompleteModeSet(bool clear);
void INT10_GreyScaleSum(uint8_t first, uint16_t count);

// Text output; the DOS console and the mouse driver call some of these directly.
uint8_t INT10_CursorColumn(uint8_t page);
uint8_t INT10_CursorRow(uint8_t page);
void INT10_SetCursorShape(uint8_t start, uint8_t end);
void INT10_PlaceCursor(uint8_t row, uint8_t column, uint8_t page);
void INT10_SetActivePage(uint8_t page);
// lines: positive scrolls down, negative up; 0, or a count of at least the window's height,
// clears the window. Page FFh is the active page.
void INT10_ScrollRegion(uint8_t top, uint8_t left, uint8_t bottom, uint8_t right, int lines,
                        uint8_t attribute, uint8_t page);
// Planar row copy and fill for the scroll; end is exclusive.
void INT10_EgaCopyRow(uint8_t left, uint8_t end, uint8_t from, uint8_t to, uint32_t base);
void INT10_EgaFillRow(uint8_t left, uint8_t end, uint8_t row, uint32_t base, uint8_t attribute);
uint16_t INT10_FetchCellAt(uint8_t column, uint8_t row, uint8_t page);
uint16_t INT10_ReadCharAttr(uint8_t page);
void INT10_PutCellAt(uint8_t column, uint8_t row, uint8_t page, uint8_t character, uint8_t attribute,
                     bool use_attribute);
void INT10_PutCellRepeated(uint8_t character, uint8_t attribute, uint8_t page, uint16_t count,
                           bool use_attribute);
void INT10_TtyEmitOnPage(uint8_t character, uint8_t attribute, bool use_attribute, uint8_t page);
void INT10_TtyEmitAttr(uint8_t character, uint8_t attribute, bool use_attribute);
void INT10_TtyEmit(uint8_t character, uint8_t attribute);
void INT10_WriteString(uint8_t row, uint8_t column, uint8_t flags, uint8_t attribute, uint32_t address,
                       uint16_t count, uint8_t page);

// Fonts and the video ROM.
void INT10_BuildVideoRom();
uint32_t INT10_CopyParameterTable(uint32_t phys);
void INT10_Setup6845Table();
void INT10_LoadFont(uint32_t source_phys, bool reload, uint32_t count, uint32_t first, uint8_t block,
                    uint8_t height);
void INT10_ReloadModeFont();
void INT10_RestoreRomFonts();
void INT10_FixRomChecksum();
void INT10_CharGenerator();   // AH=11h with the guest's registers

// Palette (AH=10h with the guest's registers, and AH=0Bh).
void INT10_PaletteFunction();
void INT10_SetBackground(uint8_t colour);
void INT10_SetColorSelect(uint8_t colour);
void INT10_SetPaletteRegister(uint8_t reg, uint8_t value);

// Pixels and video state.
void INT10_PlotPixel(uint16_t x, uint16_t y, uint8_t page, uint8_t colour);
// false when the kind is not served: the output is then left as it was.
bool INT10_SamplePixel(uint16_t x, uint16_t y, uint8_t page, uint8_t& colour);
uint32_t INT10_VideoStateSize(uint16_t flags);
bool INT10_SaveVideoState(uint16_t flags, uint32_t buffer_phys);
bool INT10_RestoreVideoState(uint16_t flags, uint32_t buffer_phys);

// EGA register interface (AH=F0h-F5h, FAh) and the functionality record (AH=1Bh).
void INT10_EgaRegisterInterface(uint8_t function);
void INT10_FunctionalityInfo(uint32_t record_phys);

// The VESA functions (AH=4Fh with the guest's registers) and their ROM tables and entry points.
void INT10_VesaFunction();
void VESA_BuildRomTables();
