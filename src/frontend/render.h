// The render stage: between the emulated video adapter and the host output.
//
// The adapter describes its picture on every mode change (RENDER_SetSourceFormat), asks at the
// start of every frame whether to draw it (RENDER_BeginFrame), hands each source line of a drawn
// frame to RENDER_LineHook and closes the frame (RENDER_FinishFrame). The stage keeps the last
// drawn frame in RENDER_FrameCache, so an unchanged line costs one comparison and opens no
// output, and only the changed stretches of changed lines are scaled and written; only the
// output rows of changed lines are reported to the output. Palette entries are applied at the
// start of the next drawn frame; on 15-, 16- and 32-bit outputs only the pixels whose entry
// changed its output value are redrawn.
//
// Lifecycle: before the first source format the stage answers no frame. A usable format builds
// the output (scaler, depth, aspect table) and the next drawn frame redraws every line. An
// unusable format (zero, wider than 1,280 or taller than 1,024) leaves the stage inactive. A
// rebuild while a frame is open only keeps the cache in step for the rest of that frame.
//
// The guest controls the picture's shape through the adapter's timing: the ratio is kept within
// RENDER_MIN_RATIO..RENDER_MAX_RATIO and the output height within RENDER_MAX_OUTPUT_HEIGHT, each
// logged once.
//
// Emulation thread only; nothing is locked.
#pragma once
#include <cstdint>

#include "frontend/gfx.h"
#include "frontend/scalers/scalers.h"

class Section;

struct RenderState {
    struct {
        uint64_t width;       // source pixels per line
        uint64_t lineWords;   // whole 8-byte words per source line
        uint64_t height;      // source lines per frame
        uint64_t bpp;         // 8, 15, 16 or 32; 0 until the first source format
        bool doubleWidth, doubleHeight;
        double ratio;         // above 1: to be shown that many times taller; below 1: wider
        float fps;
    } src;
    struct {
        uint64_t count;   // frames skipped since the last drawn one
        uint64_t max;     // frames to skip between two drawn ones, 0..10
    } frameskip;
    struct {
        uint64_t size;    // 1, 2 or 3
        int32_t op;       // 0 normal, 1 AdvMame, 2 AdvInterp, 3 HQ, 4 2xSaI, 5 Super2xSaI,
                          // 6 SuperEagle, 7 TV, 8 RGB, 9 Scan
        bool forced;      // the scaler also serves sources doubled in neither direction
        int32_t inMode;   // SCALER_IN_8 .. SCALER_IN_32
        int32_t outMode;  // SCALER_OUT_8 .. SCALER_OUT_32
        bool fullRedraw;  // the next drawn frame redraws every line
        ScalerLineProc lineHandler;
        ScalerLineProc linePalHandler;   // 8-bit sources: frames with changed palette entries
        ScalerBlockProc blockHandler;    // complex scalers only: called by their input handlers
        uint64_t blocks;                 // whole 16-pixel blocks per line
        uint64_t outPitch;               // bytes between output lines
        uint8_t* outWrite;               // next output line; null while no output is open
        uint64_t cachePitch;             // bytes per source line in the frame cache
        uint8_t* cacheRead;              // frame-cache line of the next source line
        uint64_t inHeight;
        uint64_t inLine;                 // lines taken by the changed-line search
        uint64_t outLine;                // index into RENDER_AspectTable
    } scale;
    struct {
        uint8_t rgb[256][4];             // red, green, blue, unused: the host palette's layout
        union {
            uint16_t b16[256];           // 15- and 16-bit output
            uint32_t b32[256];           // 32-bit output
        } lut;
        bool changed;                    // some output value changed when last applied
        uint8_t modified[256];           // which ones
        uint64_t first, last;            // entries set since last applied; empty when first > last
    } pal;
    bool updating;      // a frame is being drawn (also before the first source format)
    bool active;        // an output exists for the current source format
    bool aspect;        // the "aspect" setting
    bool initialised;   // RENDER_Create has run before
};

extern RenderState render_state;

// The adapter calls this once per source line of a drawn frame.
extern ScalerLineProc RENDER_LineHook;

inline constexpr double RENDER_MIN_RATIO = 1.0 / 8;
inline constexpr double RENDER_MAX_RATIO = 8.0;
// The largest source with the largest scaler and no correction: 1,024 lines of three rows.
inline constexpr uint64_t RENDER_MAX_OUTPUT_HEIGHT = RENDER_MAX_HEIGHT * 3;

// ---- the adapter's side ---------------------------------------------------------------------
void RENDER_SetSourceFormat(uint64_t width, uint64_t height, uint64_t bpp, float fps, double ratio,
                            bool double_width, bool double_height);
// True: the frame is drawn; the adapter calls RENDER_LineHook for every line from the top, then
// RENDER_FinishFrame(false). abort is true for a frame cut short.
bool RENDER_BeginFrame();
void RENDER_FinishFrame(bool abort);
// index 0..255; any other index is ignored.
void RENDER_SetPaletteEntry(uint32_t index, uint8_t red, uint8_t green, uint8_t blue);

// ---- line hooks of the stage itself ---------------------------------------------------------
void RENDER_IdleLine(const void* line);
void RENDER_CopyLine(const void* line);
void RENDER_InvalidateLine(const void* line);
void RENDER_SeekChangedLine(const void* line);

// The output's callback: GFX_CallBackReset, GFX_CallBackShutdown or GFX_CallBackRepaint.
void RENDER_OutputEvent(unsigned code);

// Init function of the changeable "render" section; and the frame-skip hot keys.
void RENDER_Create(Section* sec);
void RENDER_FrameskipDownHotkey(bool pressed);
void RENDER_FrameskipUpHotkey(bool pressed);

// ---- the host output the stage draws into ----------------------------------------------------
// The SDL output by default. Tests put a fake output here; a machine build puts the SDL output
// back. Called per frame and per rebuild, never per line.
struct RENDER_OutputOps {
    GFX_OutputFlags (*pickFlags)(GFX_OutputFlags flags);
    GFX_OutputFlags (*open)(uint64_t width, uint64_t height, GFX_OutputFlags flags, GFX_OutputCallback callback,
                            double xscale, double yscale);
    bool (*begin)(uint8_t** pixels, uint64_t* pitch);
    void (*finish)(const uint16_t* runs);   // ChangedLineRuns.runs; null: no screen update
    void (*loadPalette)(uint64_t first, uint64_t count, const uint8_t* entries);
    uint32_t (*mapColour)(uint8_t red, uint8_t green, uint8_t blue);
};
void RENDER_SetOutput(const RENDER_OutputOps* ops);   // null: the SDL output

// Back to a fresh process: state record zeroed, SDL output, log-once flags cleared.
void RENDER_ResetProcessState();
