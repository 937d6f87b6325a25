// The system BIOS: the BIOS data area (bios/bios_data.h), the identification bytes and the reset
// entry at the top of segment F000h, and the system-board services reached through callback
// stubs: IRQ 0 (the 18.2 Hz tick, wrapping at midnight with the midnight flag), IRQ 2, INT 11h
// equipment, INT 12h memory size, INT 14h serial, INT 15h system services, INT 17h printer,
// INT 1Ah time of day, INT 1Ch, INT 70h (the clock's periodic interrupt that times INT 15h
// 83h/86h), IRQ 9 and the reboot vectors 18h/19h. The keyboard BIOS (bios/bios_keyboard.h) is set
// up by the same module.
//
// Emulation thread only. Waits (serial, INT 15h 86h, reboot, pause) run the guest idle in a nested
// run, so interrupts and timed events go on meanwhile. Guest requests never end the program,
// except reboot, which ends it the way the window's quit event does.
#pragma once
#include <cstdint>
class Section;

// The first init function of the "joystick" section; not changeable.
void BIOS_Create(Section* sec);
void BIOS_Teardown(Section* sec);

// From the serial ports module: base ports of COM1..COM4 (0 for an absent port) into the data
// area and the number of present ports into bits 9-11 of the equipment word.
void BIOS_PublishComPorts(uint16_t com1, uint16_t com2, uint16_t com3, uint16_t com4);

// From the XMS and EMS modules: true when one is installed, false when it is removed. While any
// is installed, INT 15h 88h reports no extended memory.
void BIOS_NoteMemoryManager(bool installed);

// The services, exposed for tests; each is a callback handler answering in the guest registers
// and the stacked flags.
uintptr_t BIOS_Irq0Handler();
uintptr_t BIOS_Int15Handler();
uintptr_t BIOS_Int1aHandler();
uintptr_t BIOS_Int70Handler();
