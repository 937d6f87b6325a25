// The contract between the render stage and the scalers: the output flags negotiated with the
// host output, the line handler type, the simple scalers' descriptors and the buffers every
// handler shares.
//
// A handler is specialised for one scaler, one source format, one output format and one handler
// set, so its inner loop tests nothing. The render stage picks it from a descriptor's table when
// it rebuilds the output and swaps it into RENDER_LineHook; per line it costs one indirect call.
//
// Handler duties, per source line: take the frame-cache line at render_state.scale.cacheRead and
// advance that pointer by one cache pitch; store every converted source pixel into the cache
// line (the cache always holds what the screen shows); write output rows from
// render_state.scale.outWrite, render_state.scale.outPitch bytes apart; append the line's output rows to
// ChangedLineRuns as changed or unchanged; advance render_state.scale.outWrite past them.
#pragma once
#include <cstdint>

// Bit set that travels from a descriptor through the render stage to the host output and back.
using GFX_OutputFlags = uint64_t;
inline constexpr GFX_OutputFlags GFX_Out8 = 0x1;         // 8-bit palette output offered / chosen
inline constexpr GFX_OutputFlags GFX_Out15 = 0x2;        // RGB555
inline constexpr GFX_OutputFlags GFX_Out16 = 0x4;        // RGB565
inline constexpr GFX_OutputFlags GFX_Out32 = 0x8;        // 0x00RRGGBB
inline constexpr GFX_OutputFlags GFX_Want8 = 0x10;       // preferred depth
inline constexpr GFX_OutputFlags GFX_Want15 = 0x20;
inline constexpr GFX_OutputFlags GFX_Want16 = 0x40;
inline constexpr GFX_OutputFlags GFX_Want32 = 0x80;
inline constexpr GFX_OutputFlags GFX_ComputedRgb = 0x100;     // neither host palette nor overlay can show it
inline constexpr GFX_OutputFlags GFX_OutputScales = 0x1000;   // the output scales itself (overlay)
inline constexpr GFX_OutputFlags GFX_DirectSurface = 0x2000;  // hardware surface or overlay: plain set
inline constexpr GFX_OutputFlags GFX_SoftSurface = 0x4000;    // software surface: aspect-correcting set

// One source line, read only, in the source format. Everything else is global state.
using ScalerLineProc = void (*)(const void* line);
using ScalerBlockProc = void (*)();

// Source format rows of the handler tables; the last serves only frames with palette changes.
enum : unsigned { SCALER_IN_8 = 0, SCALER_IN_15 = 1, SCALER_IN_16 = 2, SCALER_IN_32 = 3, SCALER_IN_8_PAL = 4 };
inline constexpr unsigned SCALER_SOURCE_FORMATS = 5;
// Output format columns, the same numbers as render_state.scale.outMode.
enum : unsigned { SCALER_OUT_8 = 0, SCALER_OUT_15 = 1, SCALER_OUT_16 = 2, SCALER_OUT_32 = 3 };
inline constexpr unsigned SCALER_OUTPUT_FORMATS = 4;

using ScalerHandlerSet = ScalerLineProc[SCALER_SOURCE_FORMATS][SCALER_OUTPUT_FORMATS];

// A simple scaler. The plain set serves outputs that report GFX_DirectSurface, the
// aspect-correcting set every other output. A null cell is a combination not offered.
struct LineScalerDescriptor {
    const char* name;
    GFX_OutputFlags flags;
    uint64_t xscale, yscale;
    ScalerHandlerSet plain;
    ScalerHandlerSet aspect;
};

extern const LineScalerDescriptor SCALER_Normal1x1;
extern const LineScalerDescriptor SCALER_Normal2x1;   // sources doubled in width only
extern const LineScalerDescriptor SCALER_Normal1x2;   // sources doubled in height only
extern const LineScalerDescriptor SCALER_Normal2x;
extern const LineScalerDescriptor SCALER_Normal3x;
extern const LineScalerDescriptor SCALER_TV2x;
extern const LineScalerDescriptor SCALER_TV3x;
extern const LineScalerDescriptor SCALER_RGB2x;
extern const LineScalerDescriptor SCALER_RGB3x;
extern const LineScalerDescriptor SCALER_Scan2x;
extern const LineScalerDescriptor SCALER_Scan3x;

// A complex scaler: one block handler per output format in each set; its line handlers are the
// input handlers of BlockScalerInputTable, shared by all of them. A null cell is not offered.
struct BlockScalerDescriptor {
    const char* name;
    GFX_OutputFlags flags;
    uint64_t xscale, yscale;
    ScalerBlockProc plain[SCALER_OUTPUT_FORMATS];
    ScalerBlockProc aspect[SCALER_OUTPUT_FORMATS];
    // Source lines below a pixel that its rule reads: the walk draws that many lines behind the
    // input, and the aspect table starts with as many empty entries.
    uint64_t linesBelow = 1;
};

extern const BlockScalerDescriptor SCALER_AdvMame2x;
extern const BlockScalerDescriptor SCALER_AdvMame3x;
extern const BlockScalerDescriptor SCALER_AdvInterp2x;
extern const BlockScalerDescriptor SCALER_AdvInterp3x;
extern const BlockScalerDescriptor SCALER_HQ2x;
extern const BlockScalerDescriptor SCALER_HQ3x;
extern const BlockScalerDescriptor SCALER_2xSaI;
extern const BlockScalerDescriptor SCALER_Super2xSaI;
extern const BlockScalerDescriptor SCALER_SuperEagle;

extern const ScalerHandlerSet BlockScalerInputTable;

// The complex scalers see their neighbours in ScalerLineCache, which bounds their sources.
inline constexpr uint64_t SCALER_BLOCK_MAX_WIDTH = 783;
inline constexpr uint64_t SCALER_BLOCK_MAX_HEIGHT = 583;
// Edges meet black whatever earlier use of the storage left: zeroes the line cache rows a source
// of this height reads and the change map. Run at every rebuild for a complex scaler.
void SCALER_ClearBlockState(uint64_t height);

// ---- shared buffers (fixed for the whole run) -----------------------------------------------

inline constexpr uint64_t RENDER_MAX_WIDTH = 1280;    // source pixels per line
inline constexpr uint64_t RENDER_MAX_HEIGHT = 1024;   // source lines per frame
inline constexpr uint64_t RENDER_FRAME_CACHE_BYTES = RENDER_MAX_WIDTH * RENDER_MAX_HEIGHT * 4;

// The last drawn frame's source lines, render_state.scale.cachePitch bytes apart from the start.
alignas(64) extern uint8_t RENDER_FrameCache[RENDER_FRAME_CACHE_BYTES];

// Output rows per source line of the line walk (aspect-correcting set and the changed-line search).
inline constexpr uint64_t RENDER_ASPECT_ENTRIES = 1024;
extern uint8_t RENDER_AspectTable[RENDER_ASPECT_ENTRIES];

// Output rows of a frame in alternating runs from the top: even entries unchanged, odd entries
// changed. count is the index of the run being extended; entry 0 is 0 when the first line changed.
// 1,024 lines alternating after a leading unchanged run need 1,025 entries.
inline constexpr uint64_t CHANGED_LINE_RUN_ENTRIES = RENDER_MAX_HEIGHT + 1;
struct ChangedLineRunList {
    uint64_t count;
    uint16_t runs[CHANGED_LINE_RUN_ENTRIES];
};
extern ChangedLineRunList ChangedLineRuns;

// Staging rows for the plain set of the scalers with two or three output rows per source line:
// rows of 3,840 output pixels (1,280 source pixels, three each), row r at r row lengths.
inline constexpr uint64_t SCALER_WRITE_CACHE_PIXELS = RENDER_MAX_WIDTH * 3;
inline constexpr uint64_t SCALER_WRITE_CACHE_BYTES = 61440;
alignas(64) extern uint8_t ScalerWriteCache[SCALER_WRITE_CACHE_BYTES];

// The complex scalers' source pixels in the output's format, with a guard row above and a guard
// column left: rows of 800 pixels at any width, in the frame cache's tail, which a complex
// scaler's sources never reach.
inline constexpr uint64_t SCALER_LINE_CACHE_OFFSET = 2048000;
inline constexpr uint64_t SCALER_LINE_CACHE_PITCH = 800;   // pixels
// Per cache row: byte 0 the row flag, byte 1 + b the redraw code of block b (1 leftmost pixel,
// 2 rightmost pixel, 4 all). Block 48 is the partial block of a 783-pixel line; byte 50 takes
// the mark its right neighbour would get.
inline constexpr uint64_t SCALER_CHANGE_MAP_ROWS = 600;
inline constexpr uint64_t SCALER_CHANGE_MAP_BYTES = 51;
extern uint8_t ScalerChangeMap[SCALER_CHANGE_MAP_ROWS][SCALER_CHANGE_MAP_BYTES];
