// The AT real-time clock and its 64 bytes of CMOS RAM behind ports 70h (index) and 71h (data).
// The clock is not kept: each read of a clock register shows the host's local time. The periodic
// interrupt runs on IRQ 8; disk registers answer from the attached disk images. Emulation thread.
#pragma once
#include <cstdint>
#include <ctime>
class Section;

void CMOS_Create(Section* sec);
void CMOS_Teardown(Section* sec);

void CMOS_SetRegister(unsigned index, uint8_t value);   // all 8 bits, for the BIOS (equipment byte)
void CMOS_PeriodicEvent(uint64_t value);
void CMOS_SetPeriodicRate();

// Where the clock registers take the time from: the host's local time unless a test sets another.
using CMOS_LocalTimeProc = void (*)(std::tm& out);
void CMOS_SetLocalTimeSource(CMOS_LocalTimeProc source);   // null restores the host clock
// The host clock as the time source again, as in a fresh process; only the machine builder calls this.
void CMOS_ResetProcessState();
