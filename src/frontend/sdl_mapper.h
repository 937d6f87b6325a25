// The key mapper: host keys, joysticks and hot keys become emulated key presses, game-port input
// and actions of other modules. Host input reaches it through the front end's event pump; other
// modules register their hot keys here. The mapper's screen edits the binds and saves them to
// the mapper file. Emulation thread only.
#pragma once
#include <cstdint>

class Section;
union SDL_Event;

// A hot key's action; called with true when its event engages, false when it disengages.
using MAPPER_HotkeyHandler = void (*)(bool pressed);
// Default key: 0..11 F1..F12, 12 Return, 13 keypad minus, 14 Scroll Lock, 15 Print Screen,
// 16 Pause; any other value binds no key.
using MAPPER_HotkeyKey = int;
// Default modifiers: 1 mod1 (either Ctrl), 2 mod2 (either Alt), 4 mod3 (no default key).
using MAPPER_HotkeyMods = int;

// Registers a hot key; a second registration with the same button text is dropped. The button
// text is kept by pointer: it must live as long as the program.
void MAPPER_RegisterHotkey(MAPPER_HotkeyHandler handler, MAPPER_HotkeyKey key, MAPPER_HotkeyMods mods,
                           const char* event_name, const char* button_text);

// The "sdl" section's second init function: scan-code tables, the mapper file's path, the
// mapper's own hot key.
void MAPPER_Create(Section* sec);
// Once all sections are up: events, editor layout, bind groups, binds (the mapper file or the
// defaults), then the Caps and Num Lock state of the host replayed.
void MAPPER_Setup();
// The mapper's screen; returns when the user leaves it.
void MAPPER_RunEditor();

// From the event pump: a host event it does not handle itself; the joystick poll (every 20 ms);
// focus lost (every held key and button is released, Caps and Num Lock excepted).
void MAPPER_OfferEvent(SDL_Event* event);
void MAPPER_PollSticks();
void MAPPER_ReleaseHeld();

// Everything the mapper made goes away, as in a fresh process; only the machine builder calls it.
void MAPPER_ResetProcessState();
