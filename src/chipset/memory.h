// Guest memory: one zero-filled host block of memsize MB (guest physical 0 at its start), the
// page handler of each physical page, the A20 gate with port 92h, the page-chain allocator
// that XMS and EMS build on, and the accessors by linear address through the paging unit.
//
// Byte and word accessors first test the card's page claims: a claimed page is read from the
// card alone, and written to the card and then to emulated memory. Dword, bytewise, try, block
// and string operations are never diverted (except the source reads of MEMORY_StringCopyGuest).
// Physical pages past the RAM block and outside a mapped frame buffer reach the illegal-page
// handler: reads give 0, writes are dropped.
#pragma once
#include <cstddef>
#include <cstdint>

#include "processor/pagehandler.h"
class Section;

extern uint8_t* GuestMemoryBase;

inline constexpr uint32_t MEMORY_CHAIN_FIRST_PAGE = 0x110;   // chains never use the first MB + 64 KB

void MEMORY_Create(Section* sec);
void MEMORY_Teardown(Section* sec);
// Port 92h back to its power-on value and the illegal-access log limits counted afresh, as in a
// fresh process; only the machine builder calls this.
void MEMORY_ResetProcessState();

PageHandler* MEMORY_HandlerForPage(uint32_t phys_page);
void MEMORY_InstallPageHandler(uint32_t first_page, uint32_t count, PageHandler* handler);
void MEMORY_RestoreRAMHandler(uint32_t first_page, uint32_t count);
void MEMORY_MarkROM_D000();
void MEMORY_MarkROM_E000();
void MEMORY_MapLinearFrameBuffer(uint32_t first_page, uint32_t page_count, PageHandler* lfb, PageHandler* mmio);
uint32_t MEMORY_PageCount();
uint8_t* MEMORY_HostBase();
bool MEMORY_IsA20On();
void MEMORY_SwitchA20(bool on);
// Port 92h's stored bits as after MEMORY_Create; the A20 state is left alone. The conformance
// runner calls it before every case.
void MEMORY_ResetPort92();
PageHandler& MEMORY_RAMHandler();
PageHandler& MEMORY_ROMHandler();
PageHandler& MEMORY_IllegalHandler();

uint8_t  MEMORY_ReadByte(uint32_t address);
uint16_t MEMORY_ReadWord(uint32_t address);
uint32_t MEMORY_ReadDword(uint32_t address);
void MEMORY_WriteByte(uint32_t address, uint32_t value);
void MEMORY_WriteWord(uint32_t address, uint32_t value);
void MEMORY_WriteDword(uint32_t address, uint32_t value);
uint16_t MEMORY_ReadWordBytewise(uint32_t address);
uint32_t MEMORY_ReadDwordBytewise(uint32_t address);
void MEMORY_WriteWordBytewise(uint32_t address, uint32_t value);
void MEMORY_WriteDwordBytewise(uint32_t address, uint32_t value);
bool MEMORY_TryReadWord(uint32_t address, uint16_t& value);    // true when a fault was raised
bool MEMORY_TryReadDword(uint32_t address, uint32_t& value);
bool MEMORY_TryWriteWord(uint32_t address, uint32_t value);
bool MEMORY_TryWriteDword(uint32_t address, uint32_t value);

size_t MEMORY_StringLength(uint32_t address);   // at most 1024 bytes read; 0 without a NUL
void MEMORY_CopyToHost(uint32_t address, void* buffer, size_t count);
void MEMORY_CopyFromHost(uint32_t address, const void* buffer, size_t count);
void MEMORY_CopyBytes(uint32_t dest, uint32_t src, size_t count);
void MEMORY_CopyGuest(uint32_t dest, uint32_t src, size_t count);
void MEMORY_StringToHost(uint32_t address, char* buffer, size_t maximum);   // buffer holds maximum + 1
void MEMORY_StringCopyGuest(uint32_t dest, uint32_t src);

// Page chains: a handle is the number of the chain's first page; 0 or -1 is no chain.
uint32_t MEMORY_FreePageCount();
uint32_t MEMORY_LargestFreeRun();
int32_t MEMORY_FindFreePage();
int32_t MEMORY_AllocChain(uint32_t pages, bool contiguous);
void MEMORY_FreeChain(int32_t handle);
bool MEMORY_ResizeChain(int32_t& handle, uint32_t pages, bool contiguous);
int32_t MEMORY_ChainNext(int32_t page);
int32_t MEMORY_ChainAt(int32_t handle, uint32_t n);
uint32_t MEMORY_ChainLength(int32_t handle);
