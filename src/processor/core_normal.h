// The normal interpreter core: one table dispatch per instruction over 0x3D0 opcode indexes
// (one-byte and 0F opcodes, 16- and 32-bit operand size), effective addresses from tables of
// small routines selected by the ModRM byte, condition flags left pending in lazy_flags, and
// string instructions that run as a tight loop cut at slice ends.
//
// Budget: each instruction takes one unit of cycles_left_slice before its opcode is fetched;
// REP transfers take one per element and are cut at the slice end with EIP left on the
// instruction, so the next slice (after any interrupt the run loop delivers) resumes them.
#pragma once
#include <cstdint>

#include "processor/cpu.h"

inline constexpr uint64_t PREFIX_ADDR32 = 1;
inline constexpr uint64_t PREFIX_REP = 2;

// CX/SI/DI or ECX/ESI/EDI by the PREFIX_ADDR32 bit.
inline constexpr uint32_t AddrSizeMask[2] = {0xFFFF, 0xFFFFFFFF};

enum StringOpKind : uint32_t {
    STR_OUTSB, STR_OUTSW, STR_OUTSD, STR_INSB, STR_INSW, STR_INSD, STR_MOVSB, STR_MOVSW, STR_MOVSD,
    STR_LODSB, STR_LODSW, STR_LODSD, STR_STOSB, STR_STOSW, STR_STOSD, STR_SCASB, STR_SCASW,
    STR_SCASD, STR_CMPSB, STR_CMPSW, STR_CMPSD,
};

int32_t CoreNormal_Run();
int32_t CoreNormal_TrapRun();   // one instruction, then the single-step trap
// The same step without choosing a core afterwards (the dynamic core's trap runner uses it).
int32_t CoreNormal_StepAndTrap();
void CoreNormal_Init();

// The simple core: the normal core with its instruction bytes read straight from the RAM block
// (no paging, page handler, card or A20 wrap for code). Paging switched on hands the run to the
// normal core for good; a single-step trap does the same.
int32_t CoreSimple_Run();
void CoreSimple_Init();

// The prefetch core: the normal core with its instruction bytes taken from a 16- or 32-byte
// prefetch queue (prefetch_queue_size). A single-step trap hands the run to the normal core.
int32_t CorePrefetch_Run();
