// Paging unit: linking, flushing and translation, and the first touch of an unlinked page.
#include "processor/paging.h"

#include <cstring>

#include "chipset/memory.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/module.h"
#include "machine/placeholders.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"

PagingState paging_state;

namespace {

constexpr uint32_t PTE_PRESENT = 0x01;
constexpr uint32_t PTE_ACCESSED = 0x20;
constexpr uint32_t PTE_DIRTY = 0x40;

inline void Unlink(uint32_t page);

// Page-directory and page-table entries live in guest RAM at addresses the guest chooses; an
// entry outside the RAM block reads as not present and is never written.
uint32_t ReadEntry(uint64_t phys) {
    if (phys + 4 > static_cast<uint64_t>(MEMORY_PageCount()) * PAGE_SIZE) return 0;
    uint32_t v;
    std::memcpy(&v, MEMORY_HostBase() + phys, 4);
    return v;
}

void WriteEntry(uint64_t phys, uint32_t v) {
    if (phys + 4 > static_cast<uint64_t>(MEMORY_PageCount()) * PAGE_SIZE) return;
    std::memcpy(MEMORY_HostBase() + phys, &v, 4);
}

uint64_t DirectoryEntryAddress(uint32_t linear) { return paging_state.dir_page * PAGE_SIZE + (linear >> 22) * 4; }
uint64_t TableEntryAddress(uint32_t pde, uint32_t linear) {
    return (pde & 0xFFFFF000u) + ((linear >> 12) & 0x3FF) * 4;
}

// The physical page a first touch links to. With paging on only present pages are linked here;
// delivering page faults into the guest comes with protected mode. Priming a page for the
// recompiler reads it only, so it must leave the dirty bit alone.
uint32_t FirstTouchFrame(uint32_t linear, bool set_dirty) {
    const uint32_t page = linear >> 12;
    if (!paging_state.enabled) return page < PAGING_LOW_PAGES ? paging_state.low_map[page] : page;
    const uint64_t pde_at = DirectoryEntryAddress(linear);
    const uint32_t pde = ReadEntry(pde_at);
    if (!(pde & PTE_PRESENT)) FatalExit("PAGING: page fault at %x cannot be delivered yet", linear);
    const uint64_t pte_at = TableEntryAddress(pde, linear);
    const uint32_t pte = ReadEntry(pte_at);
    if (!(pte & PTE_PRESENT)) FatalExit("PAGING: page fault at %x cannot be delivered yet", linear);
    if (!(pde & PTE_ACCESSED)) WriteEntry(pde_at, pde | PTE_ACCESSED);
    const uint32_t set = set_dirty ? PTE_ACCESSED | PTE_DIRTY : PTE_ACCESSED;
    if ((pte & set) != set) WriteEntry(pte_at, pte | set);
    return pte >> 12;
}

void FirstTouch(uint32_t linear) { PAGING_InstallPage(linear >> 12, FirstTouchFrame(linear, true)); }

// Completes an access through the entry just linked. This deliberately bypasses the card check
// of the byte and word accessors: the access that got here has already been sent to the card,
// and a second card write could trigger a device's side effects twice.
template <typename T>
T LinkedLoad(uint32_t a) {
    if (const uintptr_t h = paging_state.read_host[a >> 12]) {
        T v;
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(h + a), sizeof(T));
        return v;
    }
    PageHandler* handler = paging_state.read_handler[a >> 12];
    if constexpr (sizeof(T) == 1) return handler->LoadByte(a);
    else if constexpr (sizeof(T) == 2) return handler->LoadWord(a);
    else return handler->LoadDword(a);
}

template <typename T>
void LinkedStore(uint32_t a, T v) {
    if (const uintptr_t h = paging_state.write_host[a >> 12]) {
        std::memcpy(reinterpret_cast<uint8_t*>(h + a), &v, sizeof(T));
        return;
    }
    PageHandler* handler = paging_state.write_handler[a >> 12];
    if constexpr (sizeof(T) == 1) handler->StoreByte(a, v);
    else if constexpr (sizeof(T) == 2) handler->StoreWord(a, v);
    else handler->StoreDword(a, v);
}

class InitPageHandler final : public PageHandler {
public:
    InitPageHandler() : PageHandler(PH_NO_CODE | PH_INITIAL) {}
    uint8_t LoadByte(uint32_t a) override { FirstTouch(a); return LinkedLoad<uint8_t>(a); }
    uint16_t LoadWord(uint32_t a) override { FirstTouch(a); return LinkedLoad<uint16_t>(a); }
    uint32_t LoadDword(uint32_t a) override { FirstTouch(a); return LinkedLoad<uint32_t>(a); }
    void StoreByte(uint32_t a, uint8_t v) override { FirstTouch(a); LinkedStore(a, v); }
    void StoreWord(uint32_t a, uint16_t v) override { FirstTouch(a); LinkedStore(a, v); }
    void StoreDword(uint32_t a, uint32_t v) override { FirstTouch(a); LinkedStore(a, v); }
    bool TryLoadByte(uint32_t a, uint8_t& v) override { v = LoadByte(a); return false; }
    bool TryLoadWord(uint32_t a, uint16_t& v) override { v = LoadWord(a); return false; }
    bool TryLoadDword(uint32_t a, uint32_t& v) override { v = LoadDword(a); return false; }
    bool TryStoreByte(uint32_t a, uint8_t v) override { StoreByte(a, v); return false; }
    bool TryStoreWord(uint32_t a, uint16_t v) override { StoreWord(a, v); return false; }
    bool TryStoreDword(uint32_t a, uint32_t v) override { StoreDword(a, v); return false; }
};

// Stands as write handler of pages linked read-only; the user/supervisor rules that make such
// links come with protected mode, so a store here takes the page as fully linked.
class InitPageUserROHandler final : public PageHandler {
public:
    InitPageUserROHandler() : PageHandler(PH_NO_CODE | PH_INITIAL) {}
    void StoreByte(uint32_t a, uint8_t v) override { Relink(a); LinkedStore(a, v); }
    void StoreWord(uint32_t a, uint16_t v) override { Relink(a); LinkedStore(a, v); }
    void StoreDword(uint32_t a, uint32_t v) override { Relink(a); LinkedStore(a, v); }
private:
    static void Relink(uint32_t a) { PAGING_InstallPage(a >> 12, paging_state.phys_page[a >> 12]); }
};

InitPageHandler init_handler;
InitPageUserROHandler init_user_ro_handler;

inline void Unlink(uint32_t page) {
    paging_state.read_host[page] = 0;
    paging_state.write_host[page] = 0;
    paging_state.read_handler[page] = &init_handler;
    paging_state.write_handler[page] = &init_handler;
}

void Link(uint32_t linear_page, uint32_t phys_page, bool read_only) {
    PageHandler* handler = MEMORY_HandlerForPage(phys_page);
    if (linear_page >= PAGING_PAGES || phys_page >= PAGING_PAGES) FatalExit("Illegal page");
    if (paging_state.linked_count >= PAGING_LINK_LIMIT) PAGING_FlushLinked();
    const uintptr_t base = static_cast<uintptr_t>(linear_page) * PAGE_SIZE;
    paging_state.phys_page[linear_page] = phys_page;
    uint8_t* r = (handler->flags & PH_HOST_READ) ? handler->HostLoadPointer(phys_page) : nullptr;
    uint8_t* w = (!read_only && (handler->flags & PH_HOST_WRITE)) ? handler->HostStorePointer(phys_page) : nullptr;
    paging_state.read_host[linear_page] = r ? reinterpret_cast<uintptr_t>(r) - base : 0;
    paging_state.write_host[linear_page] = w ? reinterpret_cast<uintptr_t>(w) - base : 0;
    paging_state.linked_pages[paging_state.linked_count++] = linear_page;
    paging_state.read_handler[linear_page] = handler;
    paging_state.write_handler[linear_page] = read_only ? &init_user_ro_handler : handler;
}

class PAGING final : public Module_base {
public:
    explicit PAGING(Section* sec) : Module_base(sec) {}
};
PAGING* paging_module = nullptr;

// Entries start unlinked even before the section's init runs.
const bool tables_ready = (PAGING_ResetAllPages(), true);

}  // namespace

PageHandler& init_page_handler = init_handler;

void PAGING_ResetAllPages() {
    for (uint32_t p = 0; p < PAGING_PAGES; ++p) Unlink(p);
    paging_state.linked_count = 0;
}

void PAGING_FlushLinked() {
    for (uint64_t i = 0; i < paging_state.linked_count; ++i) Unlink(paging_state.linked_pages[i]);
    paging_state.linked_count = 0;
}

void PAGING_UnlinkRange(uint32_t first, uint32_t count) {
    for (uint32_t p = first; p < PAGING_PAGES && p - first < count; ++p) Unlink(p);
}

void PAGING_InstallPage(uint32_t linear_page, uint32_t phys_page) { Link(linear_page, phys_page, false); }

void PAGING_InstallPageReadOnly(uint32_t linear_page, uint32_t phys_page) { Link(linear_page, phys_page, true); }

void PAGING_SetLowMap(uint32_t linear_page, uint32_t phys_page) {
    if (linear_page < PAGING_LOW_PAGES) {
        paging_state.low_map[linear_page] = phys_page;
        Unlink(linear_page);
    } else {
        PAGING_InstallPage(linear_page, phys_page);
    }
}

void PAGING_SetDirectoryBase(uint64_t value) {
    paging_state.cr3 = value;
    paging_state.dir_page = value >> 12;
    if (paging_state.enabled) PAGING_FlushLinked();
}

uint64_t PAGING_ReadDirectoryBase() { return paging_state.cr3; }

void PAGING_SetEnabled(bool on) {
    if (on == paging_state.enabled) return;
    paging_state.enabled = on;
    if (on) {
        // The simple core fetches code straight from RAM and would bypass the lookup table.
        if (cpu_core_run == CoreSimple_Run) {
            cycles_banked += cycles_left_slice;
            cycles_left_slice = 0;
            cpu_core_run = CoreNormal_Run;
        }
        PAGING_SetDirectoryBase(paging_state.cr3);
    }
    PAGING_FlushLinked();
}

bool PAGING_IsEnabled() { return paging_state.enabled; }

bool PAGING_TranslatePage(uint32_t& page) {
    if (!paging_state.enabled) {
        if (page < PAGING_LOW_PAGES) page = paging_state.low_map[page];
        return true;
    }
    const uint32_t linear = page << 12;
    const uint32_t pde = ReadEntry(DirectoryEntryAddress(linear));
    if (!(pde & PTE_PRESENT)) return false;
    const uint32_t pte = ReadEntry(TableEntryAddress(pde, linear));
    if (!(pte & PTE_PRESENT)) return false;
    page = pte >> 12;
    return true;
}

bool PAGING_PrimePage(uint32_t linear_address) {
    const uint32_t page = linear_address >> 12;
    if (paging_state.read_handler[page] != &init_handler) return false;
    PAGING_InstallPage(page, FirstTouchFrame(linear_address, false));
    return true;
}

void PAGING_ResetProcessState() {
    delete paging_module;
    paging_module = nullptr;
    paging_state.enabled = false;
    paging_state.fault_count = 0;
    PAGING_ResetAllPages();
}

void PAGING_Create(Section* sec) {
    if (!paging_module) paging_module = new PAGING(sec);   // kept for the whole run
    paging_state.enabled = false;
    PAGING_ResetAllPages();
    for (uint32_t i = 0; i < PAGING_LOW_PAGES; ++i) paging_state.low_map[i] = i;
    paging_state.fault_count = 0;
    (void)tables_ready;
}
