// The EGA/VGA adapter's one state record, shared by the video modules (register files, colour
// path, video memory, scan-out, line fetchers) and read by their tests. Nothing outside
// src/video/ writes it.
//
// Derived fields (regs) are kept current by the register writes, so the memory handlers and the
// fetchers never decode a register on their hot paths. Every offset into video memory is taken
// modulo memWrap; the blocks carry slack past it for the few bytes a word access or a line
// reads beyond the last wrapped address.
#pragma once
#include <cstdint>

enum VideoModeKind : uint32_t {
    VMK_CGA_2COLOR = 0,
    VMK_CGA_4COLOR = 1,
    VMK_EGA_PLANAR = 2,
    VMK_VGA_256 = 3,
    VMK_LINEAR_4BPP = 4,
    VMK_LINEAR_8BPP = 5,
    VMK_LINEAR_15BPP = 6,
    VMK_LINEAR_16BPP = 7,
    VMK_LINEAR_32BPP = 8,
    VMK_TEXT = 9,
    VMK_HERC_GRAPHICS = 10,
    VMK_HERC_TEXT = 11,
    VMK_CGA_COMPOSITE = 12,
    VMK_TANDY_2COLOR = 13,
    VMK_TANDY_4COLOR = 14,
    VMK_TANDY_16COLOR = 15,
    VMK_TANDY_TEXT = 16,
    VMK_NONE = 17,
};

enum DrawMethod : uint32_t {
    DRAW_BATCHES = 0,   // four events per frame
    DRAW_LINES = 1,     // one event per line, at the line's own time
};

// (scan address, scan line within the character row) -> the line's pixels.
using VGA_LineFetchProc = const uint8_t* (*)(uint64_t address, uint64_t line);

inline constexpr uint32_t VGA_LINE_BUFFER_BYTES = 5120;
inline constexpr uint32_t VGA_TEXT_WRAP_BYTES = 2560;
inline constexpr uint32_t VGA_FONT_BYTES = 64 * 1024;
inline constexpr uint32_t VGA_MEMORY_SLACK = 2048;

struct VGA_ScanState {
    uint64_t width, height, fetchUnits, address, pelShift, byteShift;
    uint8_t* memBase;
    uint64_t memMask, rowStride, lineBytes, rowLines, rowLine;
    uint64_t frameLines, topSkip, linesDrawn, lineRepeat, splitRow;
    uint64_t batchCount, batchLines, batchesLeft, byteShiftScale;
    double frameStartMs;
    double vRetraceStartMs, vRetraceEndMs, hRetraceStartMs, hRetraceEndMs;
    double hBlankStartMs, hBlankEndMs, displayEndMs, framePeriodMs, hDisplayEndMs;
    double linePeriodMs, batchPeriodMs;
    uint64_t lastBpp;
    double lastAspect;
    bool doubleScan, lastDoubleWidth, lastDoubleHeight;
    uint8_t font[VGA_FONT_BYTES];   // eight 8 KB glyph maps, 32 bytes per glyph
    uint8_t* fontMap[2];            // by attribute bit 3
    uint8_t blinkOn;
    uint64_t cursorAddress;
    uint8_t cursorFirst, cursorLast, frameCount, cursorOn;
    uint32_t blinkMask[2];          // by attribute bit 7: all ones, or 0 in the hidden blink half
    DrawMethod drawMethod;
    bool vRetraceFlag;
};

struct VGA_DerivedRegs {
    uint64_t displayStart, latchedStart, offset, cursorLocation, lineCompare;
    uint8_t chain4, compatChain4, pelPanning, presetRowScan, bytePanning;
    uint8_t readMode, writeMode, readMapSelect, colourDontCare, colourCompare, rotateCount, rasterOp;
    uint32_t bitMask32, mapMask32, mapMaskNot32, setReset32, enableSetResetNot32, enableSetReset32,
        setResetEnabled32;
};

struct VGA_SeqRegs { uint8_t index, reset, clockingMode, mapMask, charMapSelect, memoryMode; };

struct VGA_AttrRegs {
    uint8_t palette[16];
    uint8_t modeControl, hPelPanning, overscan, planeEnable, colourSelect, index, displayOff;
    bool flipFlop;
};

struct VGA_CrtcRegs {
    uint8_t reg[25];
    uint8_t index;
    bool writeProtect;
};

struct VGA_GctlRegs {
    uint8_t index, setReset, enableSetReset, colourCompare, dataRotate, readMapSelect, mode, misc,
        colourDontCare, bitMask;
};

struct VGA_DacRegs {
    uint8_t pelMask, phase, lastAccess, writeIndex, readIndex;
    uint8_t attrMap[16];
    uint8_t rgb[256][3];
    uint16_t colour16[256];
};

// One clock synthesiser record: post-scaler exponent, divider - 2, multiplier - 2.
struct VGA_S3Pll { uint8_t r, n, m; };

// Bits of the extended overflow bytes (S3 registers 5Dh and 5Eh; the Tseng chips translate
// theirs into this layout), which the scan-out reads on every card.
inline constexpr uint8_t OVF_H_TOTAL = 0x01, OVF_H_DISPLAY_END = 0x02, OVF_H_BLANK_START = 0x04,
                         OVF_H_RETRACE_START = 0x10;
inline constexpr uint8_t OVF_V_TOTAL = 0x01, OVF_V_DISPLAY_END = 0x02, OVF_V_BLANK_START = 0x04,
                         OVF_V_RETRACE_START = 0x10, OVF_V_LINE_COMPARE = 0x40;

struct VGA_S3Regs {
    uint8_t regLock1, regLock2;      // 38h (48h unlocks 35h), 39h
    uint8_t memConfig;               // 31h
    uint8_t bankHigh;                // 35h bits 4-7 (bits 0-3 are the bank number)
    uint8_t memSizeCode;             // 36h
    uint8_t misc1;                   // 3Ah
    uint8_t sysConfig, biosFlags;    // 40h, 41h
    uint8_t extMode;                 // 43h without bit 2 (offset bit 8)
    uint8_t extSysControl1;          // 50h: accelerator width and pixel format
    uint8_t extSysControl2;          // 51h bits 6-7
    uint8_t extBiosFlags1;           // 52h
    uint8_t extDacControl;           // 55h
    uint8_t linearControl;           // 58h: stored only
    uint8_t extBiosFlags3;           // 6Bh
    uint8_t hOverflow, vOverflow;    // 5Dh, 5Eh (OVF_* bits)
    uint16_t linearWindow;           // 59h (high), 5Ah (low): position in 64 KB units
    uint8_t extMiscControl2;         // 67h: bits 4-7 the pixel format
    uint8_t extMemControl;           // 53h: bit 4 maps the accelerator registers at A0000h
    uint32_t accelWidth;             // screen width in pixels, from 50h
    VideoModeKind accelFormat;       // 0 until 50h is written, then a linear kind
    VGA_S3Pll clock[4], memClock;
    uint8_t pllUnlock;               // sequencer 8: 06h opens the clock registers
    uint8_t clkSynControl2;          // sequencer 15h
    // The 32-bit cursor fetcher reads four bytes from the start of each stack, so the stacks and
    // the pattern start stay together in this order.
    struct {
        uint8_t mode;                // 45h: bit 0 shows the cursor
        uint16_t originX, originY;
        uint8_t foregroundIndex, backgroundIndex;
        uint8_t foreground[3], background[3];
        uint16_t patternStart;       // 1 KB units
        uint8_t offsetX, offsetY;
    } cursor;
};

struct VGA_Banks {
    uint32_t readOffset, writeOffset;
    uint8_t readNumber, writeNumber;
    uint32_t size;
};

struct VGA_HercRegs { uint8_t mode, config; };

struct VGA_TandyRegs {
    bool gateFlipFlop;
    uint8_t modeControl, colourSelect, gateIndex, modeControl2, gateReg5, borderColour;
    uint8_t lineMask, lineShift, drawPage, memPage;
    uint8_t* drawBase;
    uint8_t* memBase;
    uint64_t addressMask;
};

struct VGA_6845Regs {
    uint8_t index, hTotal, hDisplayed, hSyncPos, hSyncWidth, vTotal, vDisplayed, vTotalAdjust,
        vSyncPos, vSyncWidth, maxScanLine;
    uint16_t lightPen;
    bool lightPenLatched;
    uint8_t cursorStartReg, cursorEndReg;
};

struct VGA_MemoryBlocks {
    uint8_t* base;          // video memory, page-aligned
    uint8_t* expand;        // planar-expansion buffer, page-aligned
    uint64_t expandBytes;
    uint32_t blockBytes;    // usable bytes from base
    uint32_t chain4Mask;    // keeps chain-4 byte placement inside the block
};

struct VGA_Lfb { uint32_t firstPage, address; void* handler; };

struct VGA_AdapterState {
    VideoModeKind kind;
    uint8_t miscOutput;
    bool rebuildPending;
    VGA_ScanState scan;
    VGA_DerivedRegs regs;
    VGA_SeqRegs seq;
    VGA_AttrRegs attr;
    VGA_CrtcRegs crtc;
    VGA_GctlRegs gctl;
    VGA_DacRegs dac;
    uint32_t latch;
    VGA_S3Regs s3;
    VGA_Banks banks;
    VGA_HercRegs herc;
    VGA_TandyRegs tandy;
    VGA_6845Regs m6845;
    VGA_MemoryBlocks mem;
    uint32_t memWrap, memSize;
    VGA_Lfb lfb;
};
extern VGA_AdapterState VGA_Adapter;

// Optional operations of an SVGA chip; null slots fall back as each caller documents.
struct SVGA_DriverHooks {
    void (*writeCrtcExt)(uint32_t index, uint32_t value);
    uint32_t (*readCrtcExt)(uint32_t index);
    void (*writeSeqExt)(uint32_t index, uint32_t value);
    uint32_t (*readSeqExt)(uint32_t index);
    void (*writeAttrExt)(uint32_t index, uint32_t value);
    uint32_t (*readAttrExt)(uint32_t index);
    void (*writeGfxExt)(uint32_t index, uint32_t value);
    uint32_t (*readGfxExt)(uint32_t index);
    void (*finishModeSet)(uint32_t crtcBase, void* extras);
    void (*detectModeKind)();
    void (*programClock)(uint32_t index, uint32_t khz);
    uint32_t (*readClock)();
    bool (*hwCursorShown)();
    bool (*modeFits)(uint16_t mode);
};
extern SVGA_DriverHooks SVGA_Hooks;

// Lookup tables: 32-bit words of four bytes, byte 0 first in memory (the leftmost pixel or plane 0).
struct VGA_PixelTableSet {
    uint32_t planeMask[16];
    uint32_t planeExpand[4][16];
    uint32_t fill[256];
    uint32_t textBackground[16];
    uint32_t textForeground[16];
    uint32_t pixelMask[16];
    uint32_t twoColour[16];
    uint32_t fourColourPacked[256];
    uint32_t fourColourPlanes[256];
};
extern VGA_PixelTableSet VGA_PixelTables;

extern VGA_LineFetchProc VGA_LineFetch;
extern uint8_t VGA_LineBuffer[VGA_LINE_BUFFER_BYTES];
extern uint8_t VGA_TextWrapBuffer[VGA_TEXT_WRAP_BYTES];

// The machine is plain VGA: MK_VGA with no SVGA card.
bool VGA_IsPlainVga();
bool VGA_IsVga();   // MK_VGA, with or without a card
bool VGA_IsEga();
