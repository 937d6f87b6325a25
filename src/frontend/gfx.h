// The SDL front end: its configuration section and its state record. The window, the output
// and the event loop grow on this record; start-up only touches the fields below.
#pragma once
#include <cstdint>

struct HostScreenState {
    bool inited = false;        // SDL has been started
    bool fullscreen = false;    // full screen instead of a window
    struct {
        // 0 pause, 1 lowest, 2 lower, 3 normal, 4 higher, 5 highest
        int32_t focus = 0;
        int32_t unfocus = 0;
    } priority;
    int32_t joystickCount = 0;  // host joysticks SDL reports
};

extern HostScreenState host_screen;

// Creates "sdl", the first section: init functions GFX_Create then MAPPER_Create (neither
// changeable) and its eleven keys. Must run before the settings schema.
void GFX_CreateSdlSection();
