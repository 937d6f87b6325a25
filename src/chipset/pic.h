// The two cascaded 8259A interrupt controllers of an AT (master 20h/21h, slave A0h/A1h), the
// emulated millisecond clock, the timed-event queue and the millisecond tick handlers.
//
// Modelled: edge-triggered lines, ICW1-4 as DOS software programs them, masks, specific and
// non-specific EOI, auto-EOI, special mask mode, reading IRR/ISR. Not modelled (fatal when a
// guest asks): 4-byte vector interval, level triggering, 8080/8085 mode, poll, rotation.
//
// Time: PIC_MsTicks counts emulated milliseconds; inside one the position follows the cycle
// counters, so an event's due time is exact to the instruction. Event handlers are called with
// the 64-bit value they were queued with; handlers may queue and cancel events.
#pragma once
#include <cstdint>
class Section;

using PIC_EventProc = void (*)(uint64_t value);
using PIC_TickProc  = void (*)();

inline constexpr unsigned PIC_EVENT_POOL = 512;

extern uint16_t PIC_PendingMask;   // requested, unmasked lines; the cores test it after STI/POPF/IRET
extern uint8_t  PIC_InServiceIRQ;  // highest-priority line in service, 0xFF for none
extern uint64_t PIC_MsTicks;       // emulated milliseconds since start

// Emulated time in milliseconds: PIC_MsTicks plus the fraction of this millisecond spent.
double PIC_CurrentMs();

void PIC_RaiseIRQ(uint32_t line);   // lines above 15 are ignored; does not end the slice
void PIC_LowerIRQ(uint32_t line);
void PIC_MaskIRQ(uint32_t line, bool masked);

void PIC_QueueEvent(PIC_EventProc handler, uint64_t value, float delay_ms);
void PIC_CancelEvents(PIC_EventProc handler, uint64_t value);
void PIC_CancelHandlerEvents(PIC_EventProc handler);
unsigned PIC_QueuedEventCount();

// Runs the due events, sizes the next slice and delivers an interrupt; false when the current
// millisecond has no cycles left.
bool PIC_ServiceQueue();
void PIC_AdvanceTick();   // starts the next millisecond and calls the tick handlers, newest first

void PIC_RegisterTickHandler(PIC_TickProc handler);
void PIC_UnregisterTickHandler(PIC_TickProc handler);

// The controllers and lines as PIC_Create leaves them, nothing pending or in service, and the
// event queue empty; the ports, the tick handlers and the millisecond count stay. The
// conformance runner calls it before every case.
void PIC_ResetState();

void PIC_Create(Section* sec);
void PIC_Teardown(Section* sec);
// Drops every tick handler, ends a service or tick that a fatal error left unfinished and forgets
// the log-once flag of the event pool, as in a fresh process; only the machine builder calls this.
void PIC_ResetProcessState();
