// The PC game port at 201h: two sticks of two axes and two buttons. Each axis bit falls after a
// time (timed mode) or a number of reads (untimed mode) growing with the axis position, like the
// one-shots of a real game card. The key mapper sets positions and buttons; the BIOS joystick
// service reads them back. Emulation thread only.
#pragma once
#include <cstdint>
class Section;

enum JOYSTICK_Type : uint8_t {
    JOY_NONE = 0, JOY_AUTO = 1, JOY_2AXIS = 2, JOY_4AXIS = 3, JOY_4AXIS_2 = 4, JOY_FCS = 5, JOY_CH = 6,
};

// Settings kept for the mapper, which resolves JOY_AUTO from the host's joysticks and writes the
// result back.
extern JOYSTICK_Type JOYSTICK_Kind;
extern bool JOYSTICK_Autofire;
extern bool JOYSTICK_ButtonWrap;
extern bool JOYSTICK_Swap34;

// Stick 0 = joystick A, 1 = joystick B; other stick or button numbers are ignored (getters give
// false or 0). Positions run from -1.0 (left, up) to 1.0.
void  JOYSTICK_SetPresent(unsigned stick, bool on);
void  JOYSTICK_SetButtonState(unsigned stick, unsigned button, bool pressed);
void  JOYSTICK_SetAxisX(unsigned stick, float position);
void  JOYSTICK_SetAxisY(unsigned stick, float position);
bool  JOYSTICK_Present(unsigned stick);
bool  JOYSTICK_ButtonState(unsigned stick, unsigned button);
float JOYSTICK_AxisX(unsigned stick);
float JOYSTICK_AxisY(unsigned stick);

void JOYSTICK_Create(Section* sec);
void JOYSTICK_Teardown(Section* sec);
// No stick present, centred and released, no untimed read pending, as in a fresh process; only
// the machine builder calls this.
void JOYSTICK_ResetProcessState();
