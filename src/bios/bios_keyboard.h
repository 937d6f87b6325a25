// The keyboard BIOS: IRQ 1 turns set-1 scan codes from port 60h into key words in the ring of the
// BIOS data area (41Ah-43Dh by default) and keeps the shift and lock state at 417h, 418h, 496h
// and 497h; INT 16h serves the ring. The keyboard layout sees every scan code first.
//
// The ring's start and end come from the guest-writable words at 480h and 482h, as programs that
// move the buffer expect; a full ring refuses a key and never overwrites an unread one.
// Emulation thread only.
#pragma once
#include <cstdint>

#include "machine/callback.h"

// Scan code in the high byte, character in the low byte.
using BiosKeyCode = uint16_t;

// The callbacks the keyboard BIOS installs, owned by the system BIOS module.
struct BiosKeyboardHooks {
    CallbackHook int16;
    CallbackHook irq1;
    CallbackHook pcjr_irq;
};

// Called by the system BIOS while it is built: the ring and flags, INT 16h, IRQ 1 at F000:E987
// and, on the PCjr, the IRQ 6 stub that hands port 60h to INT 9.
void BIOS_KeyboardInit(BiosKeyboardHooks& hooks);

// Appends a key word; false when the ring is full. While a pause is active nothing is stored and
// the result is true.
bool BIOS_PushKeyWord(BiosKeyCode code);
bool BIOS_TakeKey(BiosKeyCode& code);   // the oldest key, removed; false when empty
bool BIOS_PeekKey(BiosKeyCode& code);   // the oldest key, kept; false when empty

uintptr_t BIOS_Irq1Handler();    // scan code in AL
uintptr_t BIOS_Int16Handler();
