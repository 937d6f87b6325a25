// Helpers for the mapper's tests: a machine whose "sdl" section runs, built with a chosen host
// keycode numbering and a fake host joystick, then set up; lookups of events and binds; a fake
// joystick behind the mapper's joystick seam; and the keyboard controller's bytes read back.
#pragma once
#include <SDL.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "frontend/frontend_support.h"
#include "frontend/sdl_mapper_editor.h"
#include "frontend/sdl_mapper_groups.h"

// Host keycodes of the Home key in the two numberings.
constexpr int EVDEV_HOME = 110, LEGACY_HOME = 97;
constexpr int ASK_THE_DISPLAY = -1;   // the probe asks the X display itself

struct FakeStick {
    bool opens = true;
    const char* name = "Fake Stick";
    int axes = 2, buttons = 2, hats = 0;
    int16_t axis[8] = {};
    uint8_t button[40] = {};
    uint8_t hat[4] = {};
    int open_count = 0, close_count = 0;
};

struct FakeJoysticks {
    std::vector<FakeStick> sticks;
    std::vector<bool> event_states;   // every eventState call
};
extern FakeJoysticks fake_joysticks;
// Puts the fake behind the seam (the builder puts SDL's back).
void UseFakeJoysticks(std::vector<FakeStick> sticks);

class MapperTest : public FrontEndTest {
protected:
    void TearDown() override;
    // Builds the machine (keycode probe answering home_keycode, the fake joysticks in place) and
    // runs the mapper's set-up; events the pump offers reach the mapper.
    void BuildMapper(const std::string& config_text, int home_keycode = EVDEV_HOME,
                     std::vector<FakeStick> sticks = {}, void (*before_setup)() = nullptr);
};

CEvent* FindEvent(const char* name);
// Every bind as (event, token with flags).
std::multiset<std::pair<std::string, std::string>> AllBinds();
// A key event as SDL gives it: symbol and host scan code.
SDL_Event HostKey(bool down, int sym, uint8_t scancode);
// A mouse button release at (x, y).
SDL_Event ClickAt(uint16_t x, uint16_t y);

// Runs emulated time and reads every byte the keyboard controller hands over through port 60h.
std::vector<uint8_t> DrainKeyboard(double max_ms = 50.0);
