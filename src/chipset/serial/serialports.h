// The "serial" section's module: builds the four ports from "serial1".."serial4" (types
// "dummy", "directserial", "disabled") and publishes their base ports to the BIOS data area.
#pragma once
class Section;

void SERIALPORTS_Create(Section* sec);     // changeable: rebuilds all four ports
void SERIALPORTS_Teardown(Section* sec);
