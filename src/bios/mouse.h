// The built-in mouse driver: INT 33h (and its stack entry for callers that pass pointers), IRQ 12
// delivering button and motion events to a program's event handler at most every 5 ms, the
// PS/2 pointing-device path behind INT 15h C2h, and the cursor it draws through the video BIOS.
// Host motion and buttons come from the front end; the video BIOS reports every mode set.
//
// Emulation thread only. The driver's state is host data; the record of INT 33h 16h/17h is a
// serial form of it, and a record from guest memory is checked field by field before use.
#pragma once
#include <cstdint>
class Section;

// An init function of the "joystick" section, after the system and video BIOS.
void MOUSE_Create(Section* sec);

// From the front end's event poll: relative motion and the position as fractions (0 to 1) of
// the picture, both already scaled by the sensitivity; buttons 0 left, 1 right, 2 middle.
void MOUSE_HostMoved(bool captured, float dx, float dy, float x, float y);
void MOUSE_HostButtonDown(int button);
void MOUSE_HostButtonUp(int button);

// From the video BIOS at the end of every mode set: range, masks, queue and cursor follow the
// mode in BIOS bytes 449h and 484h.
void MOUSE_VideoModeChanged();
void MOUSE_ResetDriver();
void MOUSE_ApplySensitivity(uint16_t x, uint16_t y, uint16_t double_speed);

// The PS/2 pointing-device entry that INT 15h C2h uses: enabling fails while no callback is set.
bool MOUSE_Ps2Enable(bool enable);
void MOUSE_Ps2SetCallback(uint16_t segment, uint16_t offset);

// The callbacks, exposed for tests.
uintptr_t MOUSE_Int33Handler();
uintptr_t MOUSE_StackEntry();
uintptr_t MOUSE_Irq12Handler();

// Size of the record INT 33h 15h reports and 16h/17h write and read.
inline constexpr uint16_t MOUSE_RECORD_BYTES = 496;
