// Helpers for the front-end tests. The test program is linked with --wrap for a few SDL calls
// and for the front end's calls into modules that do not exist yet, so the tests see what the
// front end pushed to the screen and handed on, and can give it a fake video surface of any
// depth and kind (SDL's dummy driver has only a software screen and mishandles 15 bits).
#pragma once
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frontend/gfx.h"
#include "machine/builder.h"

struct MouseMove {
    bool captured;
    float dx, dy, x, y;
};

struct VideoModeRequest {
    int width, height, bpp;
    uint32_t flags;
};

// Everything recorded since the last Reset.
struct FrontEndRecord {
    std::vector<std::vector<SDL_Rect>> updates;   // one entry per SDL_UpdateRects
    int flips = 0;
    std::vector<VideoModeRequest> modes;
    int last_grab = -1;                           // last SDL_WM_GrabInput mode set
    std::vector<MouseMove> moves;
    std::vector<int> buttons_down, buttons_up;
    std::vector<uint8_t> offered;                 // event types given to the mapper
    int stick_polls = 0;
    int released_held = 0;
    int keyboard_flushes = 0;
    std::vector<std::pair<int, bool>> keys;       // KEYBOARD_KeyEvent calls
    // The mapper's tests: the calls above also reach the real mapper or keyboard controller.
    bool forward_to_mapper = false;
    bool forward_to_keyboard = false;

    // A fake screen instead of the driver's: a software surface of the asked size and depth,
    // with these flags added, and SDL_VideoModeOK answering fake_mode_ok (0 for depth 0, as
    // SDL does), SDL_GetVideoInfo a desktop of fake_desktop_bpp when that is set.
    bool fake_video = false;
    uint32_t fake_flags = 0;
    int fake_mode_ok = 0;
    int fake_bpp = 0;   // when set, the depth of every fake screen
    int fake_desktop_bpp = 0;
    SDL_Surface* fake_screen = nullptr;
    std::vector<int> mode_probes;                 // depths asked of SDL_VideoModeOK
    // SDL_SetPalette: the palettes named in each call; refuse_palette makes it answer 0.
    std::vector<int> palette_loads;
    bool refuse_palette = false;

    void Reset();
};

extern FrontEndRecord front_end_record;

// Runs SDL on the dummy drivers (or the driver named) with no start-up picture, and builds a
// machine whose "sdl" section's init functions run.
class FrontEndTest : public testing::Test {
protected:
    void TearDown() override;
    void Build(const std::string& config_text = "", const char* video_driver = "dummy");

    std::unique_ptr<MachineBuilder> machine_;
};

// Puts one event on SDL's queue.
void PushEvent(SDL_Event event);
SDL_Event MotionEvent(uint16_t x, uint16_t y, int16_t xrel, int16_t yrel);
SDL_Event ButtonEvent(bool down, uint8_t button);
SDL_Event ActiveEvent(uint8_t state, bool gain);
SDL_Event KeyEvent(bool down, SDLKey sym);
std::string Caption();
