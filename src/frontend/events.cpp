// The host event pump, the only reader of SDL's event queue: window focus (priority, mouse
// capture, pausing while inactive), mouse motion and buttons for the guest's mouse driver, the
// quit request and exposure; every other event goes to the key mapper. Also the mouse capture,
// the process priority levels and the shutdown, capture and pause hot keys.
#include <SDL.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "bios/mouse.h"
#include "chipset/keyboard.h"
#include "frontend/gfx.h"
#include "frontend/sdl_mapper.h"
#include "processor/cpu.h"

namespace {

constexpr uint32_t JOYSTICK_POLL_MS = 20;
constexpr uint32_t PAUSE_SETTLE_MS = 500;
static_assert(KBD_lalt == 54 && KBD_ralt == 55);

int NiceOfLevel(int32_t level) {
    static const int kNice[] = {20, 20, 7, 0, -4, -10};
    return kNice[level];
}

bool FocusOrActive(uint8_t state) { return state & (SDL_APPINPUTFOCUS | SDL_APPACTIVE); }

void Quit() { throw 0; }

// Waits while the window is inactive; ends on reactivation (both Alt keys released, as their
// release may have gone to another window) or a quit request.
void PauseWhileInactive() {
    GFX_RefreshTitle(-1, -1, true);
    KEYBOARD_FlushBuffer();
    SDL_Event event;
    for (;;) {
        if (!SDL_WaitEvent(&event)) {
            SDL_Delay(1);
            continue;
        }
        if (event.type == SDL_QUIT) Quit();
        if (event.type != SDL_ACTIVEEVENT || !FocusOrActive(event.active.state)) continue;
        KEYBOARD_KeyEvent(KBD_lalt, false);
        KEYBOARD_KeyEvent(KBD_ralt, false);
        if (event.active.gain) {
            GFX_RefreshTitle(-1, -1, false);
            return;
        }
    }
}

void HandleActive(const SDL_ActiveEvent& active) {
    HostScreenState& hs = host_screen;
    if (active.state & SDL_APPINPUTFOCUS) {
        if (active.gain) {
            if (hs.fullscreen && !hs.mouse.captured) GFX_ToggleMouseCapture();
            GFX_ApplyPriority(hs.priority.focus);
            CPU_ResumeAutoAdjust();
        } else {
            if (hs.mouse.captured) GFX_ToggleMouseCapture();
            GFX_ApplyPriority(hs.priority.unfocus);
            GFX_FocusLost();
            CPU_PauseAutoAdjust();
        }
    }
    if (hs.priority.unfocus == 0 && FocusOrActive(active.state) && !active.gain) PauseWhileInactive();
}

void HandleMotion(const SDL_MouseMotionEvent& motion) {
    const HostScreenState& hs = host_screen;
    if (!hs.mouse.captured && hs.mouse.autolock) return;
    const float s = static_cast<float>(hs.mouse.sensitivity);
    // A picture one pixel wide or high still gives a finite position.
    const float span_x = static_cast<float>(std::max(static_cast<int>(hs.clip.w) - 1, 1));
    const float span_y = static_cast<float>(std::max(static_cast<int>(hs.clip.h) - 1, 1));
    MOUSE_HostMoved(hs.mouse.captured, static_cast<float>(motion.xrel) * s / 100.0f,
                    static_cast<float>(motion.yrel) * s / 100.0f,
                    static_cast<float>(motion.x - hs.clip.x) / span_x * s / 100.0f,
                    static_cast<float>(motion.y - hs.clip.y) / span_y * s / 100.0f);
}

int GuestButton(uint8_t sdl_button) {
    switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;
    case SDL_BUTTON_MIDDLE: return 2;
    default: return -1;
    }
}

void HandleButtonDown(const SDL_MouseButtonEvent& button) {
    HostScreenState& hs = host_screen;
    if (hs.mouse.lockRequested && !hs.mouse.captured) {
        GFX_ToggleMouseCapture();   // this click only captures
        return;
    }
    if (!hs.mouse.autolock && hs.mouse.guestActive && button.button == SDL_BUTTON_MIDDLE) {
        GFX_ToggleMouseCapture();
        return;
    }
    const int b = GuestButton(button.button);
    if (b >= 0) MOUSE_HostButtonDown(b);
}

}  // namespace

void GFX_PumpEvents() {
    HostScreenState& hs = host_screen;
    if (!hs.inited) return;   // a headless machine has no host events
    const uint32_t now = SDL_GetTicks();
    if (static_cast<int32_t>(now - hs.lastJoystickPoll) > static_cast<int32_t>(JOYSTICK_POLL_MS)) {
        hs.lastJoystickPoll = now;
        if (hs.joystickCount) SDL_JoystickUpdate();
        MAPPER_PollSticks();
    }
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        switch (event.type) {
        case SDL_ACTIVEEVENT: HandleActive(event.active); break;
        case SDL_MOUSEMOTION: HandleMotion(event.motion); break;
        case SDL_MOUSEBUTTONUP: {
            const int b = GuestButton(event.button.button);
            if (b >= 0) MOUSE_HostButtonUp(b);
            break;
        }
        case SDL_MOUSEBUTTONDOWN: HandleButtonDown(event.button); break;
        case SDL_QUIT: Quit(); break;
        case SDL_VIDEORESIZE: break;
        case SDL_VIDEOEXPOSE:
            if (hs.draw.callback) hs.draw.callback(GFX_CallBackRepaint);
            break;
        default: MAPPER_OfferEvent(&event); break;
        }
    }
}

void GFX_FocusLost() { MAPPER_ReleaseHeld(); }

void GFX_GuestMouseActive(bool active) {
    HostScreenState& hs = host_screen;
    hs.mouse.guestActive = active;
    if (hs.mouse.autolock) {
        hs.mouse.lockRequested = active;
    } else {
        SDL_ShowCursor(active ? SDL_DISABLE : SDL_ENABLE);
        hs.mouse.lockRequested = false;
    }
}

void GFX_ToggleMouseCapture() {
    HostScreenState& hs = host_screen;
    hs.mouse.captured = !hs.mouse.captured;
    if (hs.mouse.captured) {
        SDL_WM_GrabInput(SDL_GRAB_ON);
        SDL_ShowCursor(SDL_DISABLE);
    } else {
        SDL_WM_GrabInput(SDL_GRAB_OFF);
        if (hs.mouse.autolock || !hs.mouse.guestActive) SDL_ShowCursor(SDL_ENABLE);
    }
}

// A nice value belongs to a thread on Linux: every thread of this process gets it (SDL's audio
// thread included), and nothing outside the process.
void GFX_ApplyPriority(int32_t level) {
    const HostScreenState& hs = host_screen;
    if (level < 0 || level > 5) return;
    if (hs.priority.focus != hs.priority.unfocus && getuid() != 0) return;
    const int nice = NiceOfLevel(level);
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) {
        setpriority(PRIO_PROCESS, 0, nice);   // the calling thread at least
        return;
    }
    while (const dirent* entry = readdir(tasks)) {
        char* end = nullptr;
        const long tid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end || tid <= 0) continue;
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);   // failures are ignored
    }
    closedir(tasks);
}

void GFX_ShutdownHotkey(bool pressed) {
    if (pressed) throw 1;
}

void GFX_CaptureHotkey(bool pressed) {
    if (pressed) GFX_ToggleMouseCapture();
}

void GFX_PauseHotkey(bool pressed) {
    if (!pressed) return;
    GFX_RefreshTitle(-1, -1, true);
    KEYBOARD_FlushBuffer();
    SDL_Delay(PAUSE_SETTLE_MS);
    SDL_Event event;
    // What piled up meanwhile is dropped, all but a quit request, which is never lost.
    while (SDL_PollEvent(&event))
        if (event.type == SDL_QUIT) Quit();
    for (;;) {
        if (!SDL_WaitEvent(&event)) {
            SDL_Delay(1);
            continue;
        }
        if (event.type == SDL_QUIT) Quit();
        if ((event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) && event.key.keysym.sym == SDLK_PAUSE) break;
    }
    GFX_RefreshTitle(-1, -1, false);
}
