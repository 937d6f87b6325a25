// The host end of the picture: the SDL video surface (window or full screen), the blit surface
// of a double-buffered screen, and the UYVY overlay that lets the host stretch the picture.
// The render stage negotiates the pixel format here, borrows the pixels for one frame and hands
// back the changed line runs, of which only the changed ones are pushed to the screen.
#include <SDL.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "frontend/gfx.h"
#include "frontend/log.h"
#include "machine/host.h"
#include "processor/cpu.h"

static_assert(sizeof(GFX_Rect) == sizeof(SDL_Rect) && offsetof(GFX_Rect, w) == offsetof(SDL_Rect, w) &&
              offsetof(GFX_Rect, h) == offsetof(SDL_Rect, h));

namespace {

constexpr GFX_OutputFlags OUT_ALL = GFX_Out8 | GFX_Out15 | GFX_Out16 | GFX_Out32;

bool OverlayAllowed(GFX_OutputFlags flags) { return (flags & GFX_Out32) && !(flags & GFX_ComputedRgb); }

// Only the matching output bit is kept when the scaler offers it.
GFX_OutputFlags KeepOnly(GFX_OutputFlags flags, GFX_OutputFlags bit) {
    return (flags & bit) ? (flags & ~OUT_ALL) | bit : flags;
}

uint16_t Truncated(double v) {
    if (!(v > 0)) return 0;
    return static_cast<uint16_t>(std::min(v, 65535.0));
}

// Without SDL (a headless machine) the picture goes to a surface in memory, so the render stage
// and the adapters work the same and nothing opens on the host.
SDL_Surface* memory_screen = nullptr;

SDL_Surface* MemoryScreen(int width, int height, int depth) {
    if (memory_screen) SDL_FreeSurface(memory_screen);
    uint32_t r = 0, g = 0, b = 0;
    if (depth == 0) depth = 32;
    if (depth == 15) r = 0x7c00, g = 0x03e0, b = 0x001f;
    if (depth == 16) r = 0xf800, g = 0x07e0, b = 0x001f;
    if (depth == 32) r = 0xff0000, g = 0x00ff00, b = 0x0000ff;
    memory_screen = SDL_CreateRGBSurface(SDL_SWSURFACE, width, height, depth, r, g, b, 0);
    return memory_screen;
}

void ApplyCursorRule() {
    if (!host_screen.inited) return;
    if (!host_screen.mouse.autolock) SDL_ShowCursor(host_screen.mouse.guestActive ? SDL_DISABLE : SDL_ENABLE);
}

// The overlay path; true when the overlay is up.
bool OpenOverlay(uint64_t width, uint64_t height) {
    HostScreenState& hs = host_screen;
    uint32_t target_w = 0, target_h = 0;
    uint32_t sdl_flags = SDL_HWSURFACE;
    if (hs.fullscreen) {
        sdl_flags |= SDL_FULLSCREEN;
        if (hs.full.fixed) target_w = hs.full.width, target_h = hs.full.height;
    } else if (hs.window.width && hs.window.height) {
        target_w = hs.window.width, target_h = hs.window.height;
    }
    const double picture_w = static_cast<double>(width) * hs.draw.scaleX;
    const double picture_h = static_cast<double>(height) * hs.draw.scaleY;
    SDL_Surface* screen = nullptr;
    if (target_w && target_h) {
        const double a = target_w / picture_w, b = target_h / picture_h;
        if (b > a) {
            hs.clip.w = static_cast<uint16_t>(target_w);
            hs.clip.h = Truncated(picture_h * a);
        } else {
            hs.clip.h = static_cast<uint16_t>(target_h);
            hs.clip.w = Truncated(picture_w * b);
        }
        if (hs.fullscreen) screen = SDL_SetVideoMode(static_cast<int>(target_w), static_cast<int>(target_h), 0, sdl_flags);
        else screen = SDL_SetVideoMode(hs.clip.w, hs.clip.h, 0, sdl_flags);
        if (screen && (screen->flags & SDL_FULLSCREEN)) {
            hs.clip.x = static_cast<int16_t>((screen->w - hs.clip.w) / 2);
            hs.clip.y = static_cast<int16_t>((screen->h - hs.clip.h) / 2);
        } else {
            hs.clip.x = hs.clip.y = 0;
        }
    } else {
        hs.clip = {0, 0, Truncated(picture_w), Truncated(picture_h)};
        screen = SDL_SetVideoMode(hs.clip.w, hs.clip.h, 0, sdl_flags);
    }
    if (!screen) return false;
    hs.screen = screen;
    hs.overlay = SDL_CreateYUVOverlay(static_cast<int>(2 * width), static_cast<int>(height), SDL_UYVY_OVERLAY, screen);
    if (!hs.overlay) {
        GFX_PrintLog("SDL:Failed to create overlay, switching back to surface");
        return false;
    }
    return true;
}

}  // namespace

int GFX_SurfaceDepth(const SDL_PixelFormat* format) {
    return format->BitsPerPixel == 16 && format->Gmask == 0x03E0 ? 15 : format->BitsPerPixel;
}

GFX_OutputFlags GFX_PickOutputFlags(GFX_OutputFlags flags) {
    const HostScreenState& hs = host_screen;
    if (hs.outputWanted == GFX_OutputKind::Overlay && OverlayAllowed(flags))
        return (flags & ~(GFX_Out8 | GFX_Out15 | GFX_Out16)) | GFX_OutputScales;
    flags &= ~GFX_Want8;
    int depth;
    if (hs.fullscreen) {
        constexpr uint32_t probe = SDL_FULLSCREEN | SDL_HWPALETTE | SDL_HWSURFACE;
        const int test = (flags & GFX_Want15) ? 15 : (flags & GFX_Want16) ? 16 : (flags & GFX_Want32) ? 32 : 0;
        depth = SDL_VideoModeOK(640, 480, test, probe);
        // SDL answers 0 for "any depth": an 8-bit desktop is asked for its own depth, so that it gets
        // 8-bit output with the guest's palette instead of SDL's fixed colours for a 32-bit mode.
        if (depth == 0 && test == 0) {
            const SDL_VideoInfo* info = SDL_GetVideoInfo();
            if (info && info->vfmt && info->vfmt->BitsPerPixel == 8) depth = SDL_VideoModeOK(640, 480, 8, probe);
        }
    } else {
        depth = hs.desktopBpp;
    }
    switch (depth) {
    case 8: flags = KeepOnly(flags, GFX_Out8); break;
    case 15: flags = KeepOnly(flags, GFX_Out15); break;
    case 16: flags = KeepOnly(flags, GFX_Out16); break;
    case 24:
    case 32: flags = KeepOnly(flags, GFX_Out32); break;
    default: break;
    }
    return flags | GFX_SoftSurface;
}

GFX_OutputFlags GFX_OpenOutput(uint64_t width, uint64_t height, GFX_OutputFlags flags, GFX_OutputCallback callback,
                               double scale_x, double scale_y) {
    HostScreenState& hs = host_screen;
    if (hs.updating) GFX_FinishOutput(nullptr);
    hs.draw.width = static_cast<uint32_t>(width);
    hs.draw.height = static_cast<uint32_t>(height);
    hs.draw.scaleX = scale_x;
    hs.draw.scaleY = scale_y;
    hs.draw.callback = callback;
    if (hs.blitSurface) {
        SDL_FreeSurface(hs.blitSurface);
        hs.blitSurface = nullptr;
    }
    if (hs.overlay) {
        SDL_FreeYUVOverlay(hs.overlay);
        hs.overlay = nullptr;
    }
    if (hs.inited && hs.outputWanted == GFX_OutputKind::Overlay && OverlayAllowed(flags) && OpenOverlay(width, height)) {
        hs.outputUsed = GFX_OutputKind::Overlay;
        hs.active = true;
        ApplyCursorRule();
        return GFX_Out32 | GFX_OutputScales | GFX_DirectSurface;
    }

    hs.outputUsed = GFX_OutputKind::Surface;
    const int w = static_cast<int>(std::min<uint64_t>(width, 0xffff));
    const int h = static_cast<int>(std::min<uint64_t>(height, 0xffff));
    hs.clip = {0, 0, static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
    int depth = (flags & GFX_Out32) ? 32 : (flags & GFX_Out16) ? 16 : (flags & GFX_Out15) ? 15 : (flags & GFX_Out8) ? 8 : 0;
    const uint32_t hw = (flags & GFX_SoftSurface) ? 0 : SDL_HWSURFACE;
    // An 8-bit window on a colour-mapped screen gets a colour map of its own; without it SDL puts
    // it on the shared map, where the pixels show that map's colours and a full palette is refused.
    const uint32_t palette = depth == 8 ? SDL_HWPALETTE : 0;
    // SDL's dummy driver gives a 15-bit screen half the memory it needs; 16 bits it sizes right.
    char driver[16] = "";
    if (depth == 15 && hs.inited && SDL_VideoDriverName(driver, sizeof(driver)) && std::strcmp(driver, "dummy") == 0)
        depth = 16;
    if (!hs.inited) {
        hs.screen = MemoryScreen(w, h, depth);
        if (!hs.screen) FatalExit("Could not set windowed video mode %ix%i-%i: %s", w, h, depth, SDL_GetError());
    } else if (hs.fullscreen) {
        uint32_t sdl_flags = SDL_FULLSCREEN | SDL_HWPALETTE | hw;
        if (hs.fullDouble) sdl_flags |= SDL_DOUBLEBUF | SDL_ASYNCBLIT;
        int mode_w = w, mode_h = h;
        // A picture larger than the fixed size gets a mode of its own size, so that the centring
        // never puts it partly outside the screen.
        if (hs.full.fixed && w <= hs.full.width && h <= hs.full.height) {
            mode_w = hs.full.width;
            mode_h = hs.full.height;
            hs.clip.x = static_cast<int16_t>((mode_w - w) / 2);
            hs.clip.y = static_cast<int16_t>((mode_h - h) / 2);
        }
        hs.screen = SDL_SetVideoMode(mode_w, mode_h, depth, sdl_flags);
        if (!hs.screen) FatalExit("Could not set fullscreen video mode %ix%i-%i: %s", mode_w, mode_h, depth, SDL_GetError());
    } else {
        hs.screen = SDL_SetVideoMode(w, h, depth, hw | palette);
        if (!hs.screen) FatalExit("Could not set windowed video mode %ix%i-%i: %s", w, h, depth, SDL_GetError());
    }

    GFX_OutputFlags result;
    switch (GFX_SurfaceDepth(hs.screen->format)) {
    case 8: result = GFX_Out8; break;
    case 15: result = GFX_Out15; break;
    case 16: result = GFX_Out16; break;
    case 32: result = GFX_Out32; break;
    default: return 0;
    }
    if (hs.screen->flags & SDL_HWSURFACE) result |= GFX_DirectSurface;
    if (hs.screen->flags & SDL_DOUBLEBUF) {
        const SDL_PixelFormat* f = hs.screen->format;
        hs.blitSurface = SDL_CreateRGBSurface(SDL_HWSURFACE, w, h, f->BitsPerPixel, f->Rmask, f->Gmask, f->Bmask, 0);
    }
    hs.active = true;
    ApplyCursorRule();
    return result;
}

bool GFX_BeginOutput(uint8_t** pixels, uint64_t* pitch) {
    HostScreenState& hs = host_screen;
    if (!hs.active || hs.updating) return false;
    if (hs.outputUsed == GFX_OutputKind::Overlay) {
        if (!hs.overlay || SDL_LockYUVOverlay(hs.overlay) < 0) return false;
        *pixels = hs.overlay->pixels[0];
        *pitch = hs.overlay->pitches[0];
    } else if (hs.blitSurface) {
        if (SDL_MUSTLOCK(hs.blitSurface) && SDL_LockSurface(hs.blitSurface) < 0) return false;
        *pixels = static_cast<uint8_t*>(hs.blitSurface->pixels);
        *pitch = hs.blitSurface->pitch;
    } else {
        SDL_Surface* s = hs.screen;
        if (!s || (SDL_MUSTLOCK(s) && SDL_LockSurface(s) < 0)) return false;
        *pixels = static_cast<uint8_t*>(s->pixels) + hs.clip.y * s->pitch + hs.clip.x * s->format->BytesPerPixel;
        *pitch = s->pitch;
    }
    hs.updating = true;
    return true;
}

// A null list closes the frame without touching the screen (an aborted frame, a halt).
void GFX_FinishOutput(const uint16_t* runs) {
    HostScreenState& hs = host_screen;
    if (!hs.updating) return;
    hs.updating = false;
    if (hs.outputUsed == GFX_OutputKind::Overlay) {
        SDL_UnlockYUVOverlay(hs.overlay);
        if (runs) {
            SDL_Rect dest = {hs.clip.x, hs.clip.y, hs.clip.w, hs.clip.h};
            SDL_DisplayYUVOverlay(hs.overlay, &dest);
        }
        return;
    }
    SDL_Surface* screen = hs.screen;
    // The blit surface is what was drawn into: it decides, whether the screen needs a lock or not.
    if (hs.blitSurface) {
        if (SDL_MUSTLOCK(hs.blitSurface)) SDL_UnlockSurface(hs.blitSurface);
        if (!runs) return;
        SDL_Rect dest = {hs.clip.x, hs.clip.y, hs.clip.w, hs.clip.h};
        SDL_BlitSurface(hs.blitSurface, nullptr, screen, &dest);
        SDL_Flip(screen);
        return;
    }
    if (SDL_MUSTLOCK(screen)) {
        SDL_UnlockSurface(screen);
        if (runs) SDL_Flip(screen);
        return;
    }
    if (!runs || hs.draw.height == 0 || !hs.inited) return;
    // The walk ends at the picture's bottom, and never past the list's last entry.
    size_t rects = 0;
    uint32_t position = 0;
    for (uint64_t i = 0; i < CHANGED_LINE_RUN_ENTRIES && position < hs.draw.height; ++i) {
        const uint32_t lines = std::min<uint32_t>(runs[i], hs.draw.height - position);
        if ((i & 1) && lines && rects < GFX_UPDATE_RECTS)
            hs.updateRects[rects++] = {hs.clip.x, static_cast<int16_t>(hs.clip.y + position),
                                       static_cast<uint16_t>(hs.draw.width), static_cast<uint16_t>(lines)};
        position += lines;
    }
    if (rects) SDL_UpdateRects(screen, static_cast<int>(rects), reinterpret_cast<SDL_Rect*>(hs.updateRects));
}

void GFX_LoadPalette(uint64_t first, uint64_t count, const uint8_t* entries) {
    SDL_Surface* screen = host_screen.screen;
    if (!screen || first >= 256) return;
    count = std::min<uint64_t>(count, 256 - first);
    // SDL's colour record is red, green, blue and an unused byte, as the entries are.
    auto* colours = reinterpret_cast<SDL_Color*>(const_cast<uint8_t*>(entries));
    // The physical palette colours the screen; the logical one is what SDL maps and blits with.
    // A double-buffered screen is drawn through the blit surface, which must carry the same
    // colours for the blit to copy indices unchanged.
    if (host_screen.blitSurface)
        SDL_SetPalette(host_screen.blitSurface, SDL_LOGPAL, colours, static_cast<int>(first), static_cast<int>(count));
    if (SDL_SetPalette(screen, SDL_LOGPAL | SDL_PHYSPAL, colours, static_cast<int>(first), static_cast<int>(count)))
        return;
    // A host that cannot give every colour still shows the picture in the colours it could: the
    // guest goes on, and the log says it once.
    if (!host_screen.paletteRefusalLogged) GFX_PrintLog("SDL:Can't set palette");
    host_screen.paletteRefusalLogged = true;
}

uint32_t GFX_MapColour(uint8_t red, uint8_t green, uint8_t blue) {
    const HostScreenState& hs = host_screen;
    if (hs.outputUsed == GFX_OutputKind::Overlay) {
        const int r = red, g = green, b = blue;
        const int y = (9797 * r + 19237 * g + 3734 * b) >> 15;
        const int u = (((b - y) * 18492) >> 15) + 128;
        const int v = (((r - y) * 23372) >> 15) + 128;
        const uint32_t Y = static_cast<uint32_t>(y) & 0xff, U = static_cast<uint32_t>(u) & 0xff,
                       V = static_cast<uint32_t>(v) & 0xff;
        return U | Y << 8 | V << 16 | Y << 24;
    }
    if (!hs.screen) return 0;
    return SDL_MapRGB(hs.screen->format, red, green, blue);
}

void GFX_ResetProcessState() {
    if (host_screen.inited) return;   // SDL's state goes with GFX_StopSdl
    if (memory_screen) SDL_FreeSurface(memory_screen);
    memory_screen = nullptr;
    host_screen = HostScreenState{};
}

void GFX_HaltOutput() {
    GFX_FinishOutput(nullptr);
    host_screen.active = false;
}

void GFX_RestartOutput() {
    GFX_HaltOutput();
    if (host_screen.draw.callback) host_screen.draw.callback(GFX_CallBackReset);
    host_screen.active = true;
    CPU_ResetAutoAdjust();
}

void GFX_ToggleFullscreen() {
    HostScreenState& hs = host_screen;
    hs.fullscreen = !hs.fullscreen;
    if (hs.fullscreen != hs.mouse.captured) GFX_ToggleMouseCapture();
    GFX_RestartOutput();
}

void GFX_FullscreenHotkey(bool pressed) {
    if (pressed) GFX_ToggleFullscreen();
}

bool GFX_ScreenSize(uint32_t& width, uint32_t& height) {
    const SDL_Surface* screen = host_screen.screen;
    if (!screen) return false;
    width = static_cast<uint32_t>(screen->w);
    height = static_cast<uint32_t>(screen->h);
    return true;
}

uint32_t GFX_ScreenPixel(uint32_t x, uint32_t y) {
    SDL_Surface* screen = host_screen.screen;
    if (!screen || x >= static_cast<uint32_t>(screen->w) || y >= static_cast<uint32_t>(screen->h)) return 0;
    const unsigned bytes = screen->format->BytesPerPixel;
    const uint8_t* p = static_cast<const uint8_t*>(screen->pixels) + static_cast<size_t>(y) * screen->pitch +
                       static_cast<size_t>(x) * bytes;
    uint32_t v = 0;
    std::memcpy(&v, p, bytes);
    uint8_t r, g, b;
    SDL_GetRGB(v, screen->format, &r, &g, &b);
    return uint32_t{r} << 16 | uint32_t{g} << 8 | b;
}
