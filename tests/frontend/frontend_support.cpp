/*
 * Records what the front end sends to SDL and to the mouse, mapper and keyboard modules, and
 * starts and stops SDL and the machine around a test. The linker redirects a wrapped call to its
 * __wrap_ function, which notes it in front_end_record and then passes it to the __real_ one,
 * answers from the fake settings or stops there. Build resets that record, so a test sets
 * fake_video, the forwarding switches and the other settings after it.
 */
#include "frontend/frontend_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "chipset/keyboard.h"

FrontEndRecord front_end_record;

// Under the leak checker: libX11, which SDL's x11 driver uses, keeps its input-method and locale
// strings for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libX11.so\n"; }

void FrontEndRecord::Reset() {
    // The record owns the fake screen, so the surface is freed before its pointer is overwritten.
    // A screen from the real driver belongs to SDL and is not kept here.
    if (fake_screen) SDL_FreeSurface(fake_screen);
    *this = FrontEndRecord{};
}

extern "C" {
SDL_Surface* __real_SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags);
int __real_SDL_VideoModeOK(int width, int height, int bpp, Uint32 flags);
const SDL_VideoInfo* __real_SDL_GetVideoInfo();
int __real_SDL_SetPalette(SDL_Surface* surface, int flags, SDL_Color* colors, int first, int count);
void __real_SDL_UpdateRects(SDL_Surface* screen, int numrects, SDL_Rect* rects);
int __real_SDL_Flip(SDL_Surface* screen);
SDL_GrabMode __real_SDL_WM_GrabInput(SDL_GrabMode mode);
char* __real_SDL_VideoDriverName(char* namebuf, int maxlen);

// The fake screens stand for a driver of their own.
char* __wrap_SDL_VideoDriverName(char* namebuf, int maxlen) {
    if (!front_end_record.fake_video) return __real_SDL_VideoDriverName(namebuf, maxlen);
    std::snprintf(namebuf, static_cast<size_t>(maxlen), "fake");
    return namebuf;
}

SDL_Surface* __wrap_SDL_SetVideoMode(int width, int height, int bpp, Uint32 flags) {
    FrontEndRecord& r = front_end_record;
    // Noted as asked, before fake_bpp or the default depth changes bpp, and whether or not a
    // screen results.
    r.modes.push_back({width, height, bpp, flags});
    if (!r.fake_video) return __real_SDL_SetVideoMode(width, height, bpp, flags);
    // As with SDL itself, a new mode ends the old screen: a pointer from an earlier call is dead
    // from here on.
    if (r.fake_screen) SDL_FreeSurface(r.fake_screen);
    if (r.fake_bpp) bpp = r.fake_bpp;
    if (bpp == 0) bpp = 32;
    // The masks give 5-5-5 bits at depth 15, 5-6-5 at 16 and 8-8-8 from 24 up. At depth 8 they
    // stay 0 and the surface has a palette.
    uint32_t rm = 0, gm = 0, bm = 0;
    if (bpp == 15) rm = 0x7c00, gm = 0x03e0, bm = 0x001f;
    if (bpp == 16) rm = 0xf800, gm = 0x07e0, bm = 0x001f;
    if (bpp >= 24) rm = 0xff0000, gm = 0x00ff00, bm = 0x0000ff;
    r.fake_screen = SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, bpp, rm, gm, bm, 0);
    // Set after creation, so the front end can see the flags of, say, a hardware screen while the
    // pixels stay in ordinary memory.
    if (r.fake_screen) r.fake_screen->flags |= r.fake_flags | (flags & SDL_FULLSCREEN);
    return r.fake_screen;
}

int __wrap_SDL_VideoModeOK(int width, int height, int bpp, Uint32 flags) {
    front_end_record.mode_probes.push_back(bpp);
    if (front_end_record.fake_video) return bpp == 0 ? 0 : front_end_record.fake_mode_ok;
    return __real_SDL_VideoModeOK(width, height, bpp, flags);
}

const SDL_VideoInfo* __wrap_SDL_GetVideoInfo() {
    const FrontEndRecord& r = front_end_record;
    if (!r.fake_video || !r.fake_desktop_bpp) return __real_SDL_GetVideoInfo();
    // Static because the caller gets a pointer to them; the next call rewrites what this one
    // returned.
    static SDL_PixelFormat format;
    static SDL_VideoInfo info;
    format = SDL_PixelFormat{};
    format.BitsPerPixel = static_cast<Uint8>(r.fake_desktop_bpp);
    // Rounded up to whole bytes: 15 bits give 22 / 8 = 2, 24 bits give 31 / 8 = 3.
    format.BytesPerPixel = static_cast<Uint8>((r.fake_desktop_bpp + 7) / 8);
    info = SDL_VideoInfo{};
    info.vfmt = &format;
    return &info;
}

int __wrap_SDL_SetPalette(SDL_Surface* surface, int flags, SDL_Color* colors, int first, int count) {
    front_end_record.palette_loads.push_back(flags);
    // The colours are loaded even under refuse_palette; only the answer changes.
    const int got = __real_SDL_SetPalette(surface, flags, colors, first, count);
    return front_end_record.refuse_palette ? 0 : got;
}

void __wrap_SDL_UpdateRects(SDL_Surface* screen, int numrects, SDL_Rect* rects) {
    // Copied, so the entry outlives the caller's array. A fake screen is unknown to the driver, so
    // its updates end here.
    front_end_record.updates.emplace_back(rects, rects + numrects);
    if (!front_end_record.fake_video) __real_SDL_UpdateRects(screen, numrects, rects);
}

int __wrap_SDL_Flip(SDL_Surface* screen) {
    ++front_end_record.flips;
    if (front_end_record.fake_video) return 0;
    return __real_SDL_Flip(screen);
}

SDL_GrabMode __wrap_SDL_WM_GrabInput(SDL_GrabMode mode) {
    // A query sets no mode, so it leaves the last one recorded.
    if (mode != SDL_GRAB_QUERY) front_end_record.last_grab = mode;
    return __real_SDL_WM_GrabInput(mode);
}

// The modules the front end hands events to (mangled names of their C++ functions).
void __real__Z17MAPPER_OfferEventP9SDL_Event(SDL_Event* event);
void __real__Z17MAPPER_PollSticksv();
void __real__Z18MAPPER_ReleaseHeldv();
void __real__Z20KEYBOARD_FlushBufferv();
void __real__Z17KEYBOARD_KeyEvent11KeyboardKeyb(KeyboardKey key, bool pressed);
// Mouse calls are never passed on: the record is their only receiver.
void __wrap__Z15MOUSE_HostMovedbffff(bool captured, float dx, float dy, float x, float y) {
    front_end_record.moves.push_back({captured, dx, dy, x, y});
}
void __wrap__Z20MOUSE_HostButtonDowni(int button) { front_end_record.buttons_down.push_back(button); }
void __wrap__Z18MOUSE_HostButtonUpi(int button) { front_end_record.buttons_up.push_back(button); }
void __wrap__Z17MAPPER_OfferEventP9SDL_Event(SDL_Event* event) {
    front_end_record.offered.push_back(event->type);
    if (front_end_record.forward_to_mapper) __real__Z17MAPPER_OfferEventP9SDL_Event(event);
}
void __wrap__Z17MAPPER_PollSticksv() {
    ++front_end_record.stick_polls;
    if (front_end_record.forward_to_mapper) __real__Z17MAPPER_PollSticksv();
}
void __wrap__Z18MAPPER_ReleaseHeldv() {
    ++front_end_record.released_held;
    if (front_end_record.forward_to_mapper) __real__Z18MAPPER_ReleaseHeldv();
}
void __wrap__Z20KEYBOARD_FlushBufferv() {
    ++front_end_record.keyboard_flushes;
    if (front_end_record.forward_to_keyboard) __real__Z20KEYBOARD_FlushBufferv();
}
void __wrap__Z17KEYBOARD_KeyEvent11KeyboardKeyb(KeyboardKey key, bool pressed) {
    front_end_record.keys.emplace_back(key, pressed);
    if (front_end_record.forward_to_keyboard) __real__Z17KEYBOARD_KeyEvent11KeyboardKeyb(key, pressed);
}
}

void FrontEndTest::Build(const std::string& config_text, const char* video_driver) {
    setenv("SDL_VIDEODRIVER", video_driver, 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // Not overwritten when already set, so a test can choose the picture's time before it calls
    // Build.
    setenv("VLM_TEST_STARTUP_PICTURE_MS", "0", 0);
    // Reset comes before SDL starts, so the record holds the mode requests and flips of this
    // set-up and nothing older.
    front_end_record.Reset();
    GFX_StartSdl();
    machine_ = MACHINE_Build(config_text, FrontEnd::Host);
}

void FrontEndTest::TearDown() {
    // Set-up and focus changes apply priority levels to this process: back to normal.
    host_screen.priority.focus = host_screen.priority.unfocus = 3;
    // Lowering the nice value again takes root's rights, so other users skip this.
    if (getuid() == 0) GFX_ApplyPriority(3);
    // The machine goes while SDL still runs, because its end closes the render output and frees
    // the mouse. On a second TearDown it is already null, which reset accepts.
    machine_.reset();
    GFX_StopSdl();
    front_end_record.Reset();
    setenv("SDL_VIDEODRIVER", "dummy", 1);
}

// SDL copies the event into its queue. A failed assertion leaves only this function; the calling
// test runs on.
void PushEvent(SDL_Event event) { ASSERT_EQ(SDL_PushEvent(&event), 0) << SDL_GetError(); }

SDL_Event MotionEvent(uint16_t x, uint16_t y, int16_t xrel, int16_t yrel) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.xrel = xrel;
    e.motion.yrel = yrel;
    return e;
}

SDL_Event ButtonEvent(bool down, uint8_t button) {
    SDL_Event e{};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = button;
    e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
    return e;
}

SDL_Event ActiveEvent(uint8_t state, bool gain) {
    SDL_Event e{};
    e.type = SDL_ACTIVEEVENT;
    e.active.state = state;
    e.active.gain = gain ? 1 : 0;
    return e;
}

SDL_Event KeyEvent(bool down, SDLKey sym) {
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = sym;
    return e;
}

// Copies the title, since the string SDL hands out is its own and changes with the next caption.
std::string Caption() {
    char* title = nullptr;
    char* icon = nullptr;
    SDL_WM_GetCaption(&title, &icon);
    return title ? title : "";
}
