// VCPI 1.0 on top of the expanded-memory manager: INT 67h AH=DEh, the far entry a DOS extender
// calls from its protected mode, and the virtual-8086 monitor under which DOS runs once a client
// has switched back. The monitor's GDT, LDT, IDT, stubs and TSS live in the first four pages of
// the EMS system handle.
//
// The monitor reflects every interrupt and exception without an error code to the real-mode
// vectors and emulates the port, HLT and control-register instructions that fault; any other
// fault ends the current DOS program with return code FFh, so V86 code never loops on a fault.
// Emulation thread only.
#pragma once
#include <cstdint>

// Sets VCPI up over the system handle's contiguous run starting at that 4 KB page.
void VCPI_Setup(uint32_t first_page);
// Disables VCPI; a CPU in virtual-8086 mode is put back into real mode.
void VCPI_Teardown();
// INT 67h AH=DEh; returns the status for AH (84h while VCPI is off).
uint8_t VCPI_Int67();
