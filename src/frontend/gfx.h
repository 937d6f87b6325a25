// The SDL front end: SDL's start and stop, the "sdl" section, the host output (window, full
// screen or YUV overlay) that the render stage draws into, the host event pump with the mouse
// capture and the process priority, and the window title. Everything here runs on the emulation
// thread. SDL's own headers stay inside src/frontend; this header only names its types.
#pragma once
#include <cstddef>
#include <cstdint>

#include "frontend/scalers/scalers.h"

class Section;
struct SDL_Surface;
struct SDL_PixelFormat;
struct SDL_Overlay;

// ---- the contract with the render stage ---------------------------------------------------
// The output flags (GFX_OutputFlags) and the changed line runs are the scalers' contract.

// The render stage's call back from the output.
enum : unsigned { GFX_CallBackReset = 0, GFX_CallBackShutdown = 1, GFX_CallBackRepaint = 2 };
using GFX_OutputCallback = void (*)(unsigned code);

// ---- the state record ------------------------------------------------------------------------

enum class GFX_OutputKind : uint8_t { Surface, Overlay };

// Same layout as SDL's rectangle, so the update list goes to SDL as it is.
struct GFX_Rect {
    int16_t x, y;
    uint16_t w, h;
};

constexpr size_t GFX_UPDATE_RECTS = 1024;

struct HostScreenState {
    bool inited = false;        // SDL has been started
    struct {
        int32_t cycles = 0;     // last figures shown in the title
        uint64_t frameskip = 0;
    } title;
    bool active = false;        // an output is open and may be drawn into
    bool updating = false;      // a frame is open (GFX_BeginOutput .. GFX_FinishOutput)
    struct {
        uint32_t width = 0, height = 0;   // the picture the render stage draws
        double scaleX = 1.0, scaleY = 1.0;
        GFX_OutputCallback callback = nullptr;
    } draw;
    struct {
        bool fixed = false;               // "fullresolution" names a size
        uint16_t width = 0, height = 0;
    } full;
    struct {
        uint16_t width = 0, height = 0;   // "windowresolution"; 0 x 0 for "original"
    } window;
    uint8_t desktopBpp = 0;
    bool paletteRefusalLogged = false;    // a palette load was refused and said so
    bool fullscreen = false;
    bool fullDouble = false;
    GFX_OutputKind outputWanted = GFX_OutputKind::Surface;
    GFX_OutputKind outputUsed = GFX_OutputKind::Surface;
    SDL_Surface* screen = nullptr;
    SDL_Surface* blitSurface = nullptr;   // drawn into when the screen is double-buffered
    SDL_Overlay* overlay = nullptr;
    struct {
        // 0 pause, 1 lowest, 2 lower, 3 normal, 4 higher, 5 highest
        int32_t focus = 0;
        int32_t unfocus = 0;
    } priority;
    GFX_Rect clip = {0, 0, 0, 0};         // the picture on the screen
    struct {
        bool guestActive = false;         // the guest's mouse driver is in use
        bool autolock = false;
        bool lockRequested = false;       // the next click captures
        bool captured = false;            // host mouse grabbed, cursor hidden
        uint64_t sensitivity = 100;       // percent
    } mouse;
    GFX_Rect updateRects[GFX_UPDATE_RECTS] = {};
    int32_t joystickCount = 0;            // host joysticks SDL reports
    uint32_t lastJoystickPoll = 0;        // SDL tick of the last joystick poll
};

extern HostScreenState host_screen;

// ---- SDL, the section, the title ------------------------------------------------------------

// Starts SDL (video, audio, timer, CD-ROM, then joysticks) and sets both priority levels to
// "normal"; fatal when SDL refuses. GFX_StopSdl releases the mouse and stops SDL; it may be
// called when SDL never started. GFX_ReleaseHost only gives the mouse and cursor back.
void GFX_StartSdl();
void GFX_StopSdl();
void GFX_ReleaseHost();
// A quit request (window close, or a signal SDL turned into one) waits in SDL's queue.
bool GFX_QuitPending();
// Before a machine is built: without SDL, the state record and the memory screen of a headless
// machine's output start afresh (with SDL, GFX_StopSdl does that).
void GFX_ResetProcessState();

// Creates "sdl", the first section: init functions GFX_Create then MAPPER_Create (neither
// changeable) and its eleven keys. Must run before the settings schema.
void GFX_CreateSdlSection();
// Reads the settings, opens the first 640 x 400 window, shows the start-up picture and
// registers the front end's hot keys. GFX_Teardown stops the output.
void GFX_Create(Section* sec);
void GFX_Teardown(Section* sec);

// Window title: cycles (a percentage with automatic cycles) and frame skip, -1 keeping the
// figure last shown; paused adds " PAUSED".
void GFX_RefreshTitle(int32_t cycles, int64_t frameskip, bool paused);

// The start-up picture (640 x 400, run-length coded red, green, blue) and the window icon
// (32 x 32, red, green, blue and an ignored byte). Decoding stops at the end of the stream or
// of out, whichever comes first; what the stream leaves out stays as it was. Returns the bytes
// produced.
constexpr unsigned GFX_PICTURE_WIDTH = 640, GFX_PICTURE_HEIGHT = 400;
constexpr size_t GFX_PICTURE_BYTES = GFX_PICTURE_WIDTH * GFX_PICTURE_HEIGHT * 3;
extern const uint8_t GFX_StartupPicture[];
extern const size_t GFX_StartupPictureSize;
extern const uint8_t GFX_WindowIcon[32 * 32 * 4];
size_t GFX_DecodePicture(const uint8_t* stream, size_t stream_size, uint8_t* out, size_t out_size);

// ---- the output (render stage side) ---------------------------------------------------------

// The colour depth of a surface: SDL stores RGB555 in 16-bit pixels, which its green mask tells.
int GFX_SurfaceDepth(const SDL_PixelFormat* format);
GFX_OutputFlags GFX_PickOutputFlags(GFX_OutputFlags flags);
// Opens a window, full screen or overlay for a picture of width x height (a surface in memory
// while SDL is not started); answers the chosen output depth and kind, 0 when no usable output
// resulted.
GFX_OutputFlags GFX_OpenOutput(uint64_t width, uint64_t height, GFX_OutputFlags flags,
                               GFX_OutputCallback callback, double scale_x, double scale_y);
// Lends the pixels of the picture's top-left corner and the bytes per line for one frame.
bool GFX_BeginOutput(uint8_t** pixels, uint64_t* pitch);
// Ends the frame: pushes the changed runs (ChangedLineRuns' list) to the screen; null pushes
// nothing.
void GFX_FinishOutput(const uint16_t* changed_line_runs);
void GFX_LoadPalette(uint64_t first, uint64_t count, const uint8_t* entries);   // 4 bytes each
uint32_t GFX_MapColour(uint8_t red, uint8_t green, uint8_t blue);
void GFX_HaltOutput();
void GFX_RestartOutput();
void GFX_ToggleFullscreen();
// What the screen surface shows: its size (false while there is none) and one pixel as 0xRRGGBB;
// for screenshots of the emulated display and for tests that look at it.
bool GFX_ScreenSize(uint32_t& width, uint32_t& height);
uint32_t GFX_ScreenPixel(uint32_t x, uint32_t y);
void GFX_FullscreenHotkey(bool pressed);

// ---- host events, mouse capture, priority ---------------------------------------------------

// Drains SDL's queue (once per emulated millisecond); a quit request throws the integer 0.
void GFX_PumpEvents();
void GFX_GuestMouseActive(bool active);
void GFX_ToggleMouseCapture();
void GFX_FocusLost();
// Sets the nice value of every thread of this process for a level 0..5; others change nothing.
void GFX_ApplyPriority(int32_t level);
void GFX_ShutdownHotkey(bool pressed);   // throws the integer 1
void GFX_CaptureHotkey(bool pressed);
void GFX_PauseHotkey(bool pressed);
