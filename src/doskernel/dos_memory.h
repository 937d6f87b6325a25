// DOS memory below 640 KB (and, with upper memory, the block at D000h) as a chain of memory
// control blocks in guest memory, in the DOS format, so programs that walk the chain themselves
// see what the kernel sees. New and resized blocks belong to the current PSP.
//
// The chain lives in guest memory, so a program can break it. Every walk stops at a block whose
// type is neither 'M' nor 'Z', at a size that wraps past the top of memory, and after a bounded
// number of steps; the call then fails with error 7 instead of looping. Emulation thread only.
#pragma once
#include <cstdint>

inline constexpr uint16_t DOS_FIRST_MCB = 0x16f;
inline constexpr uint16_t DOS_UMB_LINK_MCB = 0x9fff;   // the system block that links upper memory
inline constexpr uint16_t DOS_MCB_FREE = 0, DOS_MCB_SYSTEM = 8;
inline constexpr uint8_t DOS_MCB_LINK = 'M', DOS_MCB_LAST = 'Z';

// The initial chain, the list of lists' memory fields and vectors 1-4 (a handler that does nothing).
void DOS_MemoryInit();
// The callback of vectors 1-4, released when the kernel goes.
void DOS_MemoryShutdown();

// Paragraphs in: the request; out, on failure: the largest block that could be had.
bool DOS_AllocBlock(uint16_t* segment, uint16_t* paragraphs);
bool DOS_ResizeBlock(uint16_t segment, uint16_t* paragraphs);
bool DOS_FreeBlock(uint16_t segment);
void DOS_FreeOwnerBlocks(uint16_t psp_segment);
// Joins neighbouring free blocks; false (error 7) when the walk meets a broken chain.
bool DOS_MergeFreeBlocks();

// Bits 0-5: 0 first, 1 best, 2 last fit; 80h upper memory first, 40h upper memory only.
uint16_t DOS_GetAllocStrategy();
bool DOS_SetAllocStrategy(uint16_t strategy);

// Called once by the XMS driver: the block at D000h and the system block in front of it.
void DOS_BuildUpperChain(bool upper_memory, bool ems);
// 0 unlinks the upper chain from conventional memory, 1 links it.
bool DOS_LinkUpperChain(uint16_t state);
