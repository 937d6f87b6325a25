// Bodies of the entry points listed in placeholders.h: each does nothing until its module exists.
#include "machine/placeholders.h"

void GFX_Create(Section*) {}
void MAPPER_Create(Section*) {}
void GFX_ToggleFullscreen() {}
void MAPPER_Setup() {}
void MAPPER_RunEditor() {}
void MAPPER_RegisterHotkey(MAPPER_HotkeyHandler, int, int, const char*, const char*) {}
void PAGING_Create(Section*) {}
void MEMORY_Create(Section*) {}
void CAPTURE_Create(Section*) {}
void CALLBACK_Create(Section*) {}
void PIC_Create(Section*) {}
void PROGRAMS_Create(Section*) {}
void TIMER_Create(Section*) {}
void CMOS_Create(Section*) {}
void RENDER_Create(Section*) {}
void CPU_Create(Section*) {}
void FPU_Create(Section*) {}
void DMA_Create(Section*) {}
void VGA_StartAdapter(Section*) {}
void KEYBOARD_Create(Section*) {}
void MIXER_Create(Section*) {}
void MIDI_Create(Section*) {}
void MPU401_Create(Section*) {}
void SBLASTER_Create(Section*) {}
void GUS_Create(Section*) {}
void PCSPEAKER_Create(Section*) {}
void TANDYSOUND_Create(Section*) {}
void DISNEY_Create(Section*) {}
void BIOS_Create(Section*) {}
void INT10_StartVideoBios(Section*) {}
void MOUSE_Create(Section*) {}
void JOYSTICK_Create(Section*) {}
void SERIALPORTS_Create(Section*) {}
void DOS_Create(Section*) {}
void XMS_Create(Section*) {}
void EMS_Create(Section*) {}
void KEYBLAYOUT_Create(Section*) {}
void MSCDEX_Create(Section*) {}
void DRIVES_Create(Section*) {}
void CDIMAGE_Create(Section*) {}
void AUTOEXEC_Create(Section*) {}
void SHELL_Start() {}
void CALLBACK_RunRealInt(uint8_t) {}
