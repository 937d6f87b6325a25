// SDL's start and stop, the "sdl" section, the front end's set-up and teardown with the start-up
// picture, and the window title.
#include "frontend/gfx.h"

#include <SDL.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "doskernel/dos_execute.h"
#include "frontend/log.h"
#include "machine/config.h"
#include "machine/host.h"
#include "frontend/sdl_mapper.h"
#include "machine/version.h"
#include "processor/cpu.h"

// Brings the SDL front end up and down around one shared record, which the event pump also reads
// and changes. Control runs from starting SDL, through declaring the settings, to a set-up
// function that turns those settings into fields of the record, opens the first window, shows the
// start-up picture and registers the hot keys. Teardown leaves capture and fullscreen while SDL
// still runs; stopping SDL then frees the surfaces and resets the record. The window title and the
// picture decoder serve these steps, and the title is also refreshed by the pause code.
HostScreenState host_screen;

namespace {

// Hot-key defaults: keys 8 F9, 9 F10, 12 Return, 16 Pause; mod1 1, mod2 2.
constexpr int KEY_F9 = 8, KEY_F10 = 9, KEY_RETURN = 12, KEY_PAUSE = 16;
constexpr int MOD1 = 1, MOD2 = 2;

constexpr uint32_t PICTURE_MS = 600;       // how long the start-up picture stays
// Must stay above 1, since the fade divides by this value less one. It is also the shortest
// picture time accepted, which keeps the start of the fade from falling below zero.
constexpr uint32_t PICTURE_FADE_MS = 100;  // its last part fades out

// Tests set this to shorten the start-up picture (0 leaves it out, larger values hold it).
const char kPictureMsVariable[] = "VLM_TEST_STARTUP_PICTURE_MS";

// An unset or empty variable, or one with trailing characters such as "50ms", gives the default of
// 600. Otherwise 0 means no picture, 50 is raised to 100, and anything above an hour is cut to an
// hour.
uint32_t PictureMs() {
    const char* text = std::getenv(kPictureMsVariable);
    if (!text || !*text) return PICTURE_MS;
    char* end = nullptr;
    const unsigned long ms = std::strtoul(text, &end, 10);
    if (*end) return PICTURE_MS;
    if (ms == 0) return 0;
    return static_cast<uint32_t>(std::clamp<unsigned long>(ms, PICTURE_FADE_MS, 3600000));
}

// "active" and "inactive" words of "priority"; -1 for a word the part does not take.
int32_t PriorityLevel(const char* word, bool inactive) {
    // The position of a word is its level, and NiceOfLevel uses the same numbers as an index, so
    // the order must not change. Level 0 for the inactive part is what makes HandleActive stop the
    // machine when focus is lost.
    static const char* const kWords[] = {"pause", "lowest", "lower", "normal", "higher", "highest"};
    for (int32_t level = 0; level < 6; ++level)
        if (std::strcmp(word, kWords[level]) == 0) return (level == 0 && !inactive) ? -1 : level;
    return -1;
}

// "WIDTHxHEIGHT" after the first "x"; missing digits give 0.
void ParseSize(const std::string& text, uint16_t& width, uint16_t& height) {
    const size_t x = text.find('x');
    // Without an "x" both sizes keep the values the caller set.
    if (x == std::string::npos) return;
    auto number = [](const std::string& digits) -> uint16_t {
        unsigned long v = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') break;
            // Capping at every digit keeps the sum from overflowing on long input: 70000 becomes
            // 65535 instead of wrapping to 4464 in 16 bits.
            v = std::min<unsigned long>(v * 10 + static_cast<unsigned long>(c - '0'), 0xffff);
        }
        return static_cast<uint16_t>(v);
    };
    width = number(text.substr(0, x));
    height = number(text.substr(x + 1));
}

std::string Lowered(const char* text, size_t max) {
    std::string s(text, strnlen(text, max));
    // The cast matters for bytes above 127, as tolower is undefined for negative values other than
    // EOF.
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Has to run before the first SDL_SetVideoMode, as SDL 1.2 requires for the icon. The surface
// borrows the constant pixel array, 32 rows of 128 bytes, so freeing it leaves the array alone.
void SetWindowIcon() {
    // The icon's bytes are red, green, blue, unused: little-endian masks.
    SDL_Surface* icon = SDL_CreateRGBSurfaceFrom(const_cast<uint8_t*>(GFX_WindowIcon), 32, 32, 32, 128,
                                                 0x000000ffu, 0x0000ff00u, 0x00ff0000u, 0);
    if (!icon) return;
    SDL_WM_SetIcon(icon, nullptr);
    SDL_FreeSurface(icon);
}

// Drops what is queued; true when a quit request was among it (consumed).
bool DropEventsUntilQuit() {
    SDL_Event event;
    while (SDL_PollEvent(&event))
        if (event.type == SDL_QUIT) return true;
    return false;
}

// Draws the picture opaque, holds it, then fades it to black. It needs host_screen.screen to be
// open already, and it blocks until the time is up or a quit request arrives.
void ShowStartupPicture() {
    const uint32_t length = PictureMs();
    if (length == 0) return;
    SDL_Surface* picture = SDL_CreateRGBSurface(SDL_SWSURFACE, GFX_PICTURE_WIDTH, GFX_PICTURE_HEIGHT, 32,
                                                0x000000ffu, 0x0000ff00u, 0x00ff0000u, 0);
    if (!picture) return;
    SDL_FillRect(picture, nullptr, 0);
    {
        // The buffer starts zeroed, so a stream that ends early leaves the remaining pixels black.
        // The inner block releases it before the wait begins.
        const std::unique_ptr<uint8_t[]> rgb(new uint8_t[GFX_PICTURE_BYTES]());
        GFX_DecodePicture(GFX_StartupPicture, GFX_StartupPictureSize, rgb.get(), GFX_PICTURE_BYTES);
        SDL_LockSurface(picture);
        for (unsigned y = 0; y < GFX_PICTURE_HEIGHT; ++y) {
            // Rows are found through the pitch, which may be larger than the width times four.
            auto* row = reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(picture->pixels) + y * picture->pitch);
            const uint8_t* in = rgb.get() + y * GFX_PICTURE_WIDTH * 3;
            for (unsigned x = 0; x < GFX_PICTURE_WIDTH; ++x, in += 3)
                row[x] = in[0] | static_cast<uint32_t>(in[1]) << 8 | static_cast<uint32_t>(in[2]) << 16;
        }
        SDL_UnlockSurface(picture);
    }
    SDL_Surface* screen = host_screen.screen;
    // Timed from here, after the decode, and drawn on the first pass whatever the clock says, so
    // a slow start does not skip the opaque picture.
    const uint32_t start = SDL_GetTicks();
    // With the default 600 ms the fade starts at 500. This can't go below zero because PictureMs
    // returns either 0, handled above, or at least the fade time.
    const uint32_t fade_from = length - PICTURE_FADE_MS;
    bool drawn = false;
    for (uint32_t t = 0; t < length; t = SDL_GetTicks() - start) {
        // Emptying the queue on each pass also discards keys pressed while the picture is up.
        if (DropEventsUntilQuit()) break;
        if (!drawn || t == 0) {
            SDL_FillRect(screen, nullptr, 0);
            SDL_SetAlpha(picture, 0, 255);
            SDL_BlitSurface(picture, nullptr, screen, nullptr);
            SDL_Flip(screen);
            drawn = true;
        } else if (t >= fade_from) {
            // Black comes first on each fade step; otherwise the fainter picture would be blended
            // over the brighter one before it and would hardly darken.
            SDL_FillRect(screen, nullptr, 0);
            // Alpha falls from 255 to 0 over the last 100 ms: for a length of 600, t = 500 gives
            // 255, t = 550 gives 255 * 49 / 99 = 126, and t = 599 gives 0.
            SDL_SetAlpha(picture, SDL_SRCALPHA, static_cast<uint8_t>(255 * (length - 1 - t) / (PICTURE_FADE_MS - 1)));
            SDL_BlitSurface(picture, nullptr, screen, nullptr);
            SDL_Flip(screen);
        } else {
            SDL_Delay(1);
        }
    }
    SDL_FillRect(screen, nullptr, 0);
    SDL_Flip(screen);
    SDL_FreeSurface(picture);
}

}  // namespace

// ---- SDL ------------------------------------------------------------------------------------

void GFX_StartSdl() {
    // SDL reads this at start: lock keys then report both press and release.
    static char lock_keys[] = "SDL_DISABLE_LOCK_KEYS=1";
    // putenv keeps the pointer itself instead of a copy, so the string has to be static and
    // writable.
    putenv(lock_keys);
    if (SDL_Init(SDL_INIT_TIMER | SDL_INIT_AUDIO | SDL_INIT_VIDEO | SDL_INIT_CDROM | SDL_INIT_NOPARACHUTE) < 0)
        FatalExit("Can't init SDL %s", SDL_GetError());
    // Marks SDL as running; the event pump, GFX_ReleaseHost, GFX_StopSdl and the title's caption
    // call all depend on it. Joysticks are started separately below so that a failure there is
    // logged and not fatal.
    host_screen.inited = true;
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) < 0) GFX_PrintLog("Failed to init joystick support");
    host_screen.priority.focus = 3;
    host_screen.priority.unfocus = 3;
    host_screen.joystickCount = SDL_NumJoysticks();
}

// Peeks without removing the request, so the event pump still receives it. SDL_PeepEvents doesn't
// collect new host events, so this sees only what is already queued.
bool GFX_QuitPending() {
    SDL_Event event;
    return host_screen.inited && SDL_PeepEvents(&event, 1, SDL_PEEKEVENT, SDL_QUITMASK) > 0;
}

// Clears the flag directly instead of toggling, so a repeated call has the same result.
void GFX_ReleaseHost() {
    if (!host_screen.inited) return;
    SDL_WM_GrabInput(SDL_GRAB_OFF);
    SDL_ShowCursor(SDL_ENABLE);
    host_screen.mouse.captured = false;
}

void GFX_StopSdl() {
    GFX_ReleaseHost();
    if (host_screen.inited) {
        // The overlay and the blit surface belong to the front end and must go before SDL_Quit.
        // The screen surface belongs to SDL, which frees it itself.
        if (host_screen.overlay) SDL_FreeYUVOverlay(host_screen.overlay);
        if (host_screen.blitSurface) SDL_FreeSurface(host_screen.blitSurface);
        SDL_Quit();
    }
    host_screen = HostScreenState{};
}

// ---- the section ----------------------------------------------------------------------------

void GFX_CreateSdlSection() {
    Section_prop* sec = the_config->NewPropSection("sdl", &GFX_Create);
    sec->AddInitFunction(&MAPPER_Create);

    sec->NewBool("fullscreen", false)->SetHelp("Start velmor directly in fullscreen. (Press ALT-Enter to go back)");
    sec->NewBool("fulldouble", false)
        ->SetHelp("Use double buffering in fullscreen. It can reduce screen flickering, but it can also result in a slow Velmor.");
    sec->NewString("fullresolution", "original")
        ->SetHelp("What resolution to use for fullscreen: original or fixed size (e.g. 1024x768).\n"
                  "  Using your monitor's native resolution with aspect=true might give the best results.\n"
                  "  If you end up with small window on a large screen, try an output different from surface.");
    sec->NewString("windowresolution", "original")
        ->SetHelp("Scale the window to this size IF the output device supports hardware scaling.\n"
                  "  (output=surface does not!)");
    static const char* const kOutputs[] = {"surface", "overlay", nullptr};
    Prop_string* output = sec->NewString("output", "surface");
    output->SetAllowedValues(kOutputs);
    output->SetHelp("What video system to use for output.");
    sec->NewBool("autolock", true)
        ->SetHelp("Mouse will automatically lock, if you click on the screen. (Press CTRL-F10 to unlock)");
    Prop_int* sensitivity = sec->NewInt("sensitivity", 100);
    // The value is a percentage: HandleMotion divides by 100, so at 200 a movement of 3 counts as
    // 6.
    sensitivity->SetMinMax(1, 1000);
    sensitivity->SetHelp("Mouse sensitivity.");
    sec->NewBool("waitonerror", true)->SetHelp("Wait before closing the console if velmor has an error.");

    Prop_multival* priority = sec->NewMultival("priority", ",");
    priority->SetHelp("Priority levels for velmor. Second entry behind the comma is for when velmor is not focused/minimized.\n"
                      "  pause is only valid for the second entry.");
    // "pause" is accepted in both parts; the focused level simply ignores it.
    static const char* const kLevels[] = {"lowest", "lower", "normal", "higher", "highest", "pause", nullptr};
    priority->InnerSection()->NewString("active", "higher")->SetAllowedValues(kLevels);
    priority->InnerSection()->NewString("inactive", "normal")->SetAllowedValues(kLevels);
    priority->ParseText("higher,normal");

    // The version macro is joined to its neighbours by the compiler, so it has to be a string
    // literal.
    sec->NewPath("mapperfile", "mapper-" VELMOR_VERSION ".map")
        ->SetHelp("File used to load/save the key/event mappings from. Resetmapper only works with the defaul value.");
    sec->NewBool("usescancodes", true)->SetHelp("Avoid usage of symkeys, might not work on all operating systems.");
}

// ---- set-up and teardown --------------------------------------------------------------------

void GFX_Create(Section* section) {
    auto* sec = static_cast<Section_prop*>(section);
    HostScreenState& hs = host_screen;
    sec->AddDestroyFunction(&GFX_Teardown);
    hs.active = false;
    hs.updating = false;

    SetWindowIcon();
    hs.fullscreen = sec->BoolOf("fullscreen");
    (void)sec->BoolOf("waitonerror");

    // An unknown word keeps the level it had, which is 0 ("lowest" when applied) at start.
    hs.priority.focus = 0;
    // Both levels are settled before the priority is applied, because GFX_ApplyPriority compares
    // the two.
    hs.priority.unfocus = 0;
    if (Prop_multival* priority = sec->MultivalOf("priority")) {
        const int32_t focus = PriorityLevel(priority->InnerSection()->StringOf("active"), false);
        const int32_t unfocus = PriorityLevel(priority->InnerSection()->StringOf("inactive"), true);
        if (focus >= 0) hs.priority.focus = focus;
        if (unfocus >= 0) hs.priority.unfocus = unfocus;
    }
    // With the default pair, higher and normal, this changes nothing unless the user is root: the
    // levels differ, and an ordinary user generally can't lower a nice value again after raising
    // it.
    GFX_ApplyPriority(hs.priority.focus);

    hs.mouse.captured = false;
    hs.mouse.lockRequested = false;
    hs.full.fixed = false;
    hs.full.width = hs.full.height = 0;
    const std::string full = Lowered(sec->StringOf("fullresolution"), 99);
    if (!full.empty() && full != "original") {
        // Any word other than "original" selects a fixed size, even one without digits; the zeros
        // it leaves are replaced below.
        hs.full.fixed = true;
        ParseSize(full, hs.full.width, hs.full.height);
    }
    hs.window.width = hs.window.height = 0;
    const std::string window = Lowered(sec->StringOf("windowresolution"), 99);
    if (!window.empty() && window != "original") ParseSize(window, hs.window.width, hs.window.height);
    hs.fullDouble = sec->BoolOf("fulldouble");
    // Each side is filled in on its own, so "1280x" ends up as 1280 by 768.
    if (hs.full.width == 0) hs.full.width = 1024;
    if (hs.full.height == 0) hs.full.height = 768;

    hs.mouse.autolock = sec->BoolOf("autolock");
    if (!hs.mouse.autolock) SDL_ShowCursor(SDL_DISABLE);
    hs.mouse.guestActive = false;
    // The lower bound keeps a negative number from turning into a huge unsigned one.
    hs.mouse.sensitivity = static_cast<uint64_t>(std::max(sec->IntOf("sensitivity"), 1));

    const std::string output = sec->StringOf("output");
    // The toggle flips the flag, so this captures the mouse only because captured was cleared
    // above.
    if (hs.fullscreen) GFX_ToggleMouseCapture();
    if (output == "overlay") {
        hs.outputWanted = GFX_OutputKind::Overlay;
    } else {
        if (output != "surface") GFX_PrintLog("SDL:Unsupported output device %s, switching back to surface", output.c_str());
        hs.outputWanted = GFX_OutputKind::Surface;
    }

    hs.overlay = nullptr;
    // On a colour-mapped desktop the window takes a colour map of its own from the start: SDL
    // keeps a window's colour map through later modes of the same depth, so the 8-bit output
    // would otherwise stay on the shared map, whatever it asks for.
    hs.screen = SDL_SetVideoMode(GFX_PICTURE_WIDTH, GFX_PICTURE_HEIGHT, 0, SDL_SWSURFACE | SDL_HWPALETTE);
    if (!hs.screen) FatalExit("Could not initialize video: %s", SDL_GetError());
    // A depth of 0 was requested, so the surface has the desktop's own depth, read here before any
    // other mode is set.
    hs.desktopBpp = static_cast<uint8_t>(GFX_SurfaceDepth(hs.screen->format));
    if (hs.desktopBpp == 24) GFX_PrintLog("SDL:You are running in 24 bpp mode, this will slow down things!");

    GFX_HaltOutput();
    SDL_WM_SetCaption("Velmor", VELMOR_VERSION);
    ShowStartupPicture();

    // These four defaults match the keys listed in PROGRAM_INTRO_SPECIAL (Ctrl-F9, Ctrl-F10,
    // Alt-Enter, Alt-Pause); a change here needs one there.
    MAPPER_RegisterHotkey(GFX_ShutdownHotkey, KEY_F9, MOD1, "shutdown", "ShutDown");
    MAPPER_RegisterHotkey(GFX_CaptureHotkey, KEY_F10, MOD1, "capmouse", "Cap Mouse");
    MAPPER_RegisterHotkey(GFX_FullscreenHotkey, KEY_RETURN, MOD2, "fullscr", "Fullscreen");
    MAPPER_RegisterHotkey(GFX_PauseHotkey, KEY_PAUSE, MOD2, "pause", "Pause");
}

// Output is halted before the drawing callback is told of the shutdown. The two toggles run only
// when their state is on, as they would otherwise switch it on.
void GFX_Teardown(Section*) {
    GFX_HaltOutput();
    if (host_screen.draw.callback) host_screen.draw.callback(GFX_CallBackShutdown);
    if (host_screen.mouse.captured) GFX_ToggleMouseCapture();
    if (host_screen.fullscreen) GFX_ToggleFullscreen();
}

// ---- title ----------------------------------------------------------------------------------

void GFX_RefreshTitle(int32_t cycles, int64_t frameskip, bool paused) {
    HostScreenState& hs = host_screen;
    // -1 means "keep the last value", which lets the pause code change the suffix without knowing
    // the speed or frameskip. The values are recorded even when there is no window.
    if (cycles != -1) hs.title.cycles = cycles;
    if (frameskip != -1) hs.title.frameskip = static_cast<uint64_t>(frameskip);
    char title[200] = {};
    const char* program = DOS_RunningProgramName ? DOS_RunningProgramName : "";
    // The program name comes from the guest: right-aligned in 8 places and never longer.
    if (cycles_autoadjust)
        std::snprintf(title, sizeof(title), "Velmor %s, Cpu speed: max %3d%% cycles, Frameskip %2d, Program: %8.8s",
                      VELMOR_VERSION, hs.title.cycles, static_cast<int>(hs.title.frameskip), program);
    else
        std::snprintf(title, sizeof(title), "Velmor %s, Cpu speed: %8d cycles, Frameskip %2d, Program: %8.8s",
                      VELMOR_VERSION, hs.title.cycles, static_cast<int>(hs.title.frameskip), program);
    if (paused) std::strncat(title, " PAUSED", sizeof(title) - std::strlen(title) - 1);
    if (hs.inited) SDL_WM_SetCaption(title, VELMOR_VERSION);
}

// ---- the start-up picture -------------------------------------------------------------------

size_t GFX_DecodePicture(const uint8_t* stream, size_t stream_size, uint8_t* out, size_t out_size) {
    size_t in = 0, produced = 0;
    while (in < stream_size && produced < out_size) {
        const uint8_t c = stream[in];
        if (c & 0x80) {   // a run of one colour
            if (stream_size - in < 4) break;
            for (unsigned n = c - 0x80u; n > 0 && produced + 3 <= out_size; --n, produced += 3)
                std::memcpy(out + produced, stream + in + 1, 3);
            in += 4;
        } else {          // c literal pixels
            const size_t bytes = 3 * static_cast<size_t>(c);
            // A literal block cut off by the end of the stream is dropped whole. The subtraction
            // can't wrap, as the loop guarantees at least one byte at this position.
            if (stream_size - in - 1 < bytes) break;
            // Rounds the free space down to whole pixels: with 10 bytes left, at most 9 are
            // copied.
            const size_t take = std::min(bytes, (out_size - produced) / 3 * 3);
            std::memcpy(out + produced, stream + in + 1, take);
            produced += take;
            in += 1 + bytes;
        }
        if (out_size - produced < 3) break;
    }
    return produced;
}
