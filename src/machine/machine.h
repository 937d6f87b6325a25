// The machine's own init function: the language, and the machine type and SVGA card that video,
// BIOS, DOS and sound read through machine_kind and svga_card.
#pragma once
#include "machine/runloop.h"   // MachineKind, SvgaCard, machine_kind, svga_card

class Section;

// First init function of "velmor". "-machine TYPE" on the command line overrides the setting;
// an unknown type is fatal. Creates no module and registers no destroy function.
void MACHINE_Create(Section* sec);
