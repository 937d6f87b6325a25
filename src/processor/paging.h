// The paging unit: one lookup entry per 4 KB linear page of the 4 GB space. A linked entry holds
// host pointers biased by the page's linear base (the byte at linear a is read_host[a >> 12] + a)
// or, where the page's handler has no pointer, the handler itself. Unlinked entries point at the
// first-touch handler, which links the page and completes the access. An unlinked entry is all
// zero (no host pointers, no handler: PAGING_ReadHandler and PAGING_WriteHandler give the
// first-touch handler for it), so the tables are never written in full: only the pages of the
// entries in use take host memory.
//
// Without paging the physical page of a linear page comes from the low map (A20 wrap-around and
// the EMS page frame live there) for pages below 110h, and is the linear page otherwise; with
// paging it comes from the guest's page directory and tables in RAM.
//
// Invalidation: a flush resets exactly the entries linked since the last flush (linked_pages).
// Flush after CR3 writes with paging on, after turning paging on or off, after remapping the low
// map, after a page's handler changes and whenever host pointers handed out become stale.
//
// The normal core keeps the page it last fetched a word or dword of code from (code_page, its
// linear start, and code_host, its read_host entry) and reads such fetches inline while they stay
// inside it. Every write of a read_host entry goes through this unit, which forgets that page
// whenever the entry behind it may change, so the pointer is never used after its page's mapping
// changed; a nested run (a fault's handler) and the dynamic core's runs of the normal core share it.
#pragma once
#include <cstdint>
#include <cstring>

#include "processor/pagehandler.h"
class Section;

inline constexpr uint32_t PAGING_PAGES = 1u << 20;
inline constexpr uint32_t PAGING_LINK_LIMIT = 32768;
inline constexpr uint32_t PAGING_LOW_PAGES = 0x110;   // first MB and the 64 KB above it
inline constexpr uint32_t PAGE_SIZE = 4096;
inline constexpr uint32_t PAGING_FAULT_QUEUE_SIZE = 16;   // page faults being delivered at once
// A code_page no fetch address matches: past the 4 GB space, so that no 32-bit address is within a
// page of it.
inline constexpr uint64_t PAGING_NO_CODE_PAGE = 1ull << 40;

struct PageFaultEntry {
    uint64_t cs;
    uint32_t eip;
    uint32_t entry_address;
    uint64_t saved_mpl;
    uint32_t esp;   // ESP when the fault was raised: the handler's return restores it
};

struct PagingState {
    uint64_t cr3;
    uint64_t cr2;
    uint64_t dir_page;
    uint64_t code_page = PAGING_NO_CODE_PAGE;   // linear start of the normal core's code page
    uintptr_t code_host = 0;                    // read_host entry of code_page
    // Page-aligned, so that a reset can hand their pages back to the host (they read as zero).
    alignas(4096) uintptr_t read_host[PAGING_PAGES];    // biased host address, 0 when unlinked or handled
    uintptr_t write_host[PAGING_PAGES];
    PageHandler* read_handler[PAGING_PAGES];
    PageHandler* write_handler[PAGING_PAGES];
    uint32_t phys_page[PAGING_PAGES];
    uint64_t linked_count;
    uint32_t linked_pages[PAGING_LINK_LIMIT];
    uint32_t low_map[PAGING_LOW_PAGES];
    bool enabled;
    uint64_t fault_count;
    PageFaultEntry faults[PAGING_FAULT_QUEUE_SIZE];
};
extern PagingState paging_state;

// Forgets the normal core's code page, so its next fetch looks the page up again.
inline void PAGING_ForgetCodePage() { paging_state.code_page = PAGING_NO_CODE_PAGE; }

// The first-touch handler that every unlinked entry stands for.
extern PageHandler& init_page_handler;

// The handler of a linear page's reads and writes; the first-touch handler when it is unlinked.
inline PageHandler* PAGING_ReadHandler(uint32_t page) {
    PageHandler* h = paging_state.read_handler[page];
    return h ? h : &init_page_handler;
}
inline PageHandler* PAGING_WriteHandler(uint32_t page) {
    PageHandler* h = paging_state.write_handler[page];
    return h ? h : &init_page_handler;
}

void PAGING_Create(Section* sec);   // paging off, everything unlinked, identity low map
// Drops the paging module that lives for the whole run, as in a fresh process; only the machine
// builder calls this.
void PAGING_ResetProcessState();
void PAGING_ResetAllPages();
void PAGING_FlushLinked();
void PAGING_UnlinkRange(uint32_t first_linear_page, uint32_t count);
void PAGING_InstallPage(uint32_t linear_page, uint32_t phys_page);
void PAGING_InstallPageReadOnly(uint32_t linear_page, uint32_t phys_page);
void PAGING_SetLowMap(uint32_t linear_page, uint32_t phys_page);
void PAGING_SetDirectoryBase(uint64_t value);
uint64_t PAGING_ReadDirectoryBase();
void PAGING_SetEnabled(bool on);
bool PAGING_IsEnabled();
bool PAGING_TranslatePage(uint32_t& page);   // no side effects; false when not present
bool PAGING_PrimePage(uint32_t linear_address);
// Readies the page for a store at linear without storing: delivers the page faults the store
// would raise and links the page as the store would. True when a fault was delivered.
bool PAGING_ProbeStore(uint32_t linear);

// Page faults are delivered in the middle of the access that raises them: the guest's handler
// for exception 14 runs nested on the fault core, one instruction a step, until it has made the
// entry at entry_address present and returned to the faulting CS:EIP and ESP; then the access
// goes on.
// False, with nothing done, when 16 deliveries are already under way.
bool PAGING_RaisePageFault(uint32_t linear, uint32_t entry_address, uint32_t error_code);
int32_t PAGING_FaultCoreRun();   // the run function during a delivery

// True, with the fault recorded, when a checked store at linear would be refused; nothing is
// stored or linked. A store across a page end asks this of its second page first, so that a
// refusal there leaves the first page as it was.
bool PAGING_TryRefuseStore(uint32_t linear);

// A store inside one page, checked: through the lookup entry's host pointer, else the page's
// handler's checked store. True when that refused it (the fault recorded, nothing stored).
template <typename T> inline bool PAGING_TryStoreInPage(uint32_t linear, T value) {
    if (const uintptr_t h = paging_state.write_host[linear >> 12]) {
        std::memcpy(reinterpret_cast<uint8_t*>(h + linear), &value, sizeof(T));
        return false;
    }
    PageHandler* handler = PAGING_WriteHandler(linear >> 12);
    if constexpr (sizeof(T) == 1) return handler->TryStoreByte(linear, value);
    else if constexpr (sizeof(T) == 2) return handler->TryStoreWord(linear, value);
    else return handler->TryStoreDword(linear, value);
}

// Physical address behind a linked linear address, for handlers that need it.
inline uint32_t PAGING_PhysicalAddress(uint32_t linear) {
    return paging_state.phys_page[linear >> 12] * PAGE_SIZE + (linear & (PAGE_SIZE - 1));
}
