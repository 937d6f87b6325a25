// The dynamic core: guest code translated into host x86-64 blocks that link into one another,
// with the normal core running whatever is not translated. Installed as cpu_core_run for the
// core "dynamic" (or by the auto switch); the cache must have been set up with
// DYNREC_CacheInit(true) first.
#pragma once
#include <cstdint>

// Sets up the code cache once for the life of the program when enable is true. When no
// executable area can be made, it logs once and the dynamic core runs the normal core instead.
void DYNREC_CacheInit(bool enable);
// Frees every translation and gives every code page its old handler back (CPU teardown).
void DYNREC_CacheClose();
void CoreDynrec_Init();
int32_t CoreDynrec_Run();
int32_t CoreDynrec_TrapRun();   // one instruction in the interpreter, then the single-step trap

// Host code that wrote count bytes of guest RAM at a physical address without going through the
// page handlers (DMA, disk BIOS, program loads) calls this: translations of those bytes are
// freed. Costs one handler test per page when no code page is hit.
void DYNREC_InvalidatePhysical(uint32_t physical, uint32_t count);
