// The 8254 programmable interval timer behind ports 40h-43h: counter 0 drives IRQ 0, counter 1
// (refresh) can only be read, counter 2 is gated by port 61h bit 0 and feeds the PC speaker.
// Nothing is stepped per clock: each counter keeps the emulated time its period began, and counts
// and output levels are derived from PIC_CurrentMs when the guest looks. Only counter 0 uses a
// timed event. Emulation thread only.
#pragma once
#include <cstdint>
class Section;

inline constexpr double TIMER_INPUT_HZ = 1193182.0;
inline constexpr double TIMER_COUNTS_PER_MS = 1193.182;

void TIMER_Create(Section* sec);     // installs the ports, queues the first IRQ 0 event
void TIMER_Teardown(Section* sec);

void TIMER_SetGate2(bool level);     // port 61h bit 0, from the keyboard controller
bool TIMER_OutputState(unsigned counter);   // output level of counter 0..2 now
void TIMER_Irq0Event(uint64_t value);       // event of counter 0 (value ignored)
