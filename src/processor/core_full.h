// The full core's run function. It is also the stepper of the synchronous fault paths (page
// faults, trapped virtual-8086 port accesses): they call it with a budget of one, nested inside
// an instruction of any core, itself included, so each run decodes into a state of its own.
#pragma once
#include <cstdint>

// Runs until the slice is used up; 0, or the number of a callback escape. With a budget of one
// it runs exactly one instruction, or one element of a repeated OUTS, INS, MOVS, LODS or STOS
// (the rest follow in later steps); a repeated SCAS or CMPS completes. It has no single-step
// trap, and STI, MOV SS and POP SS neither end the slice nor keep the next instruction in it.
int32_t CoreFull_Run();
// Builds the core's tables for the current CPU type; a run under another type builds them anew.
void CoreFull_Init();
