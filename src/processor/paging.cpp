// Paging unit: linking, flushing and translation, and the first touch of an unlinked page.
#include "processor/paging.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstring>

#include "bridge/claims.h"
#include "chipset/memory.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/module.h"
#include "frontend/log.h"
#include "machine/runloop.h"
#include "processor/core_full.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "processor/lazyflags.h"

PagingState paging_state;
static_assert(offsetof(PagingState, write_handler) - offsetof(PagingState, read_host) == 3 * sizeof(paging_state.read_host),
              "the reset hands back the four tables as one range");

namespace {

constexpr uint32_t PTE_PRESENT = 0x01;
constexpr uint32_t PTE_WRITE = 0x02;
constexpr uint32_t PTE_USER = 0x04;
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

// ---- page faults ----

bool fault_overflow_logged = false;   // once per process
uint64_t faults_delivered = 0;        // handed to the guest, for the probes

// CPL and MPL together: a user access is one at level 3 outside the CPU's own accesses to
// system structures; the U bit of a not-present code is set for every level above 0.
inline bool UserAccess() { return (cpu_state.cpl & cpu_state.mpl) == 3; }
inline uint32_t UserBit() { return (cpu_state.cpl & cpu_state.mpl) ? 4 : 0; }

// The 386 settings protect a page only when both levels make it supervisor-only; the 486 and
// Pentium settings when either does. The slow and 486/Pentium settings also link pages that
// are protected for some accesses so that the protected accesses still walk.
inline bool UsesLinkModes() {
    return cpu_arch_type == CPU_ARCH_386_SLOW || cpu_arch_type == CPU_ARCH_486 || cpu_arch_type == CPU_ARCH_PENTIUM;
}

struct Entries {
    uint64_t pde_at, pte_at;
    uint32_t pde, pte;
};

inline bool SupervisorOnly(const Entries& e) {
    if (cpu_arch_type == CPU_ARCH_486 || cpu_arch_type == CPU_ARCH_PENTIUM) return !(e.pde & e.pte & PTE_USER);
    return !((e.pde | e.pte) & PTE_USER);
}
inline bool Writable(const Entries& e) { return (e.pde & e.pte & PTE_WRITE) != 0; }

enum LinkMode { LINK_FULL, LINK_ONCE, LINK_USER_READ_ONLY, LINK_REFUSED };

// How a present page is linked for this access, and whether the access is refused.
LinkMode ModeFor(const Entries& e, bool store, bool& refused) {
    const bool user = UserAccess();
    LinkMode mode = LINK_FULL;
    if (SupervisorOnly(e)) mode = user ? LINK_REFUSED : (UsesLinkModes() ? LINK_ONCE : LINK_FULL);
    if (!store) {
        if (mode == LINK_FULL && !Writable(e) && UsesLinkModes()) mode = LINK_USER_READ_ONLY;
        refused = mode == LINK_REFUSED;
    } else if (!Writable(e)) {
        if (mode == LINK_FULL && UsesLinkModes()) mode = LINK_USER_READ_ONLY;
        refused = user;   // supervisor stores never fault on write protection
    } else {
        refused = mode == LINK_REFUSED;
    }
    return mode;
}

// Hands one page fault to the guest now; false when it cannot (the queue is full), after one
// log line: the caller then serves the access without the guest's handler.
bool RaiseFault(uint32_t linear, uint64_t entry_at, uint32_t code) {
    if (PAGING_RaisePageFault(linear, static_cast<uint32_t>(entry_at), code)) return true;
    if (!fault_overflow_logged) {
        fault_overflow_logged = true;
        GFX_PrintLog("PAGING: more than %u nested page faults; access at %x served without the guest's handler",
                     PAGING_FAULT_QUEUE_SIZE, linear);
    }
    return false;
}

// Both entries of a linear address, present. A missing one is a not-present fault handed to the
// guest, whose handler must make the entry present before it returns. False when the fault could
// not be delivered.
bool FetchEntries(uint32_t a, uint32_t code, Entries& e) {
    e.pde_at = DirectoryEntryAddress(a);
    e.pde = ReadEntry(e.pde_at);
    if (!(e.pde & PTE_PRESENT)) {
        if (!RaiseFault(a, e.pde_at, code)) return false;
        e.pde = ReadEntry(e.pde_at);
        if (!(e.pde & PTE_PRESENT)) FatalExit("Pagefault didn't correct table");
    }
    e.pte_at = TableEntryAddress(e.pde, a);
    e.pte = ReadEntry(e.pte_at);
    if (!(e.pte & PTE_PRESENT)) {
        if (!RaiseFault(a, e.pte_at, code)) return false;
        e.pte = ReadEntry(e.pte_at);
        if (!(e.pte & PTE_PRESENT)) FatalExit("Pagefault didn't correct page");
    }
    return true;
}

// Accessed and dirty bits go back to guest RAM only when they change.
void MarkEntries(const Entries& e, bool dirty) {
    if (!(e.pde & PTE_ACCESSED)) WriteEntry(e.pde_at, e.pde | PTE_ACCESSED);
    const uint32_t set = dirty ? PTE_ACCESSED | PTE_DIRTY : PTE_ACCESSED;
    if ((e.pte & set) != set) WriteEntry(e.pte_at, e.pte | set);
}

// A read-only link needs one host block that serves both directions, so that a supervisor
// store can go through the read pointer.
bool ReadOnlyLinkable(uint32_t frame) {
    PageHandler* h = MEMORY_HandlerForPage(frame);
    return (h->flags & PH_HOST_READ) && (h->flags & PH_HOST_WRITE) && h->HostLoadPointer(frame) == h->HostStorePointer(frame);
}

void UnlinkIfLast(uint32_t page) {
    if (paging_state.linked_count && paging_state.linked_pages[paging_state.linked_count - 1] == page) {
        --paging_state.linked_count;
        Unlink(page);
    }
}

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
    PageHandler* handler = PAGING_ReadHandler(a >> 12);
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
    PageHandler* handler = PAGING_WriteHandler(a >> 12);
    if constexpr (sizeof(T) == 1) handler->StoreByte(a, v);
    else if constexpr (sizeof(T) == 2) handler->StoreWord(a, v);
    else handler->StoreDword(a, v);
}

// The first touch with paging on: walk, deliver the faults, set the accessed and dirty bits,
// link under the rules above and complete the access (a probe links only). A protection
// fault's handler may give the page a new frame or new rights: both entries are read again
// afterwards and the access completes under what they now say. When they still refuse it, the
// access completes once without a link, so the next one faults again. A checked store returns 1
// when the linked handler refused it.
template <typename T, bool kStore, bool kAccess = true, bool kChecked = false>
T PagedTouch(uint32_t a, T value) {
    const uint32_t page = a >> 12;
    const uint32_t missing_code = UserBit() | (kStore ? 2 : 0);
    Entries e;
    bool refused = false;
    if (!FetchEntries(a, missing_code, e)) return T{};
    LinkMode mode = ModeFor(e, kStore, refused);
    if (refused) {
        if (RaiseFault(a, e.pte_at, kStore ? 7 : 5)) {
            if (!FetchEntries(a, missing_code, e)) return T{};
            mode = ModeFor(e, kStore, refused);
        }
        if (refused) mode = LINK_ONCE;
    }
    MarkEntries(e, mode == LINK_FULL || kStore);
    const uint32_t frame = e.pte >> 12;
    T result{};
    if (mode == LINK_USER_READ_ONLY && !kStore && ReadOnlyLinkable(frame)) {
        PAGING_InstallPageReadOnly(page, frame);
        return LinkedLoad<T>(a);
    }
    PAGING_InstallPage(page, frame);
    if constexpr (kStore) {
        if constexpr (kChecked) result = static_cast<T>(PAGING_TryStoreInPage<T>(a, value));
        else if constexpr (kAccess) LinkedStore<T>(a, value);
    } else {
        result = LinkedLoad<T>(a);
    }
    if (mode == LINK_FULL) return result;
    UnlinkIfLast(page);
    if (kStore && mode == LINK_USER_READ_ONLY && ReadOnlyLinkable(frame)) PAGING_InstallPageReadOnly(page, frame);
    return result;
}

// Paging off: the low map (or the page itself) names the frame.
void LinkUnpaged(uint32_t linear) {
    const uint32_t page = linear >> 12;
    PAGING_InstallPage(page, page < PAGING_LOW_PAGES ? paging_state.low_map[page] : page);
}

template <typename T>
T TouchLoad(uint32_t a) {
    if (!paging_state.enabled) {
        LinkUnpaged(a);
        return LinkedLoad<T>(a);
    }
    return PagedTouch<T, false>(a, T{});
}

template <typename T>
void TouchStore(uint32_t a, T v) {
    if (!paging_state.enabled) {
        LinkUnpaged(a);
        LinkedStore<T>(a, v);
        return;
    }
    PagedTouch<T, true>(a, v);
}

// The checked forms record a fault (CR2 and exception 14 with its code) instead of delivering
// it, and touch nothing then.
bool RecordFault(uint32_t a, uint32_t code) {
    paging_state.cr2 = a;
    return CPU_FlagException(EXC_PF, code);
}

// True when the access at a would fault: recorded. Otherwise the plain first touch may run.
bool TryRefuses(uint32_t a, bool store) {
    if (!paging_state.enabled) return false;
    Entries e;
    e.pde = ReadEntry(DirectoryEntryAddress(a));
    e.pte = (e.pde & PTE_PRESENT) ? ReadEntry(TableEntryAddress(e.pde, a)) : 0;
    if (!(e.pte & PTE_PRESENT)) return RecordFault(a, UserBit() | (store ? 2 : 0));
    if (!UserAccess()) return false;
    if (SupervisorOnly(e)) return RecordFault(a, store ? 7 : 5);
    if (store && !Writable(e)) return RecordFault(a, 7);
    return false;
}

class InitPageHandler final : public PageHandler {
public:
    InitPageHandler() : PageHandler(PH_NO_CODE | PH_INITIAL) {}
    uint8_t LoadByte(uint32_t a) override { return TouchLoad<uint8_t>(a); }
    uint16_t LoadWord(uint32_t a) override { return TouchLoad<uint16_t>(a); }
    uint32_t LoadDword(uint32_t a) override { return TouchLoad<uint32_t>(a); }
    void StoreByte(uint32_t a, uint8_t v) override { TouchStore(a, v); }
    void StoreWord(uint32_t a, uint16_t v) override { TouchStore(a, v); }
    void StoreDword(uint32_t a, uint32_t v) override { TouchStore(a, v); }
    bool TryLoadByte(uint32_t a, uint8_t& v) override { return TryLoad(a, v); }
    bool TryLoadWord(uint32_t a, uint16_t& v) override { return TryLoad(a, v); }
    bool TryLoadDword(uint32_t a, uint32_t& v) override { return TryLoad(a, v); }
    bool TryStoreByte(uint32_t a, uint8_t v) override { return TryStore(a, v); }
    bool TryStoreWord(uint32_t a, uint16_t v) override { return TryStore(a, v); }
    bool TryStoreDword(uint32_t a, uint32_t v) override { return TryStore(a, v); }
private:
    template <typename T> static bool TryLoad(uint32_t a, T& v) {
        if (TryRefuses(a, false)) return true;
        v = TouchLoad<T>(a);
        return false;
    }
    template <typename T> static bool TryStore(uint32_t a, T v) {
        if (TryRefuses(a, true)) return true;
        if (!paging_state.enabled) {
            LinkUnpaged(a);
            return PAGING_TryStoreInPage<T>(a, v);
        }
        return PagedTouch<T, true, true, true>(a, v) != 0;
    }
};

// A user store to a page linked read-only for user mode: the walk, the protection fault, and
// the link to the frame the entries then name. False when a fault could not be delivered;
// refused when the entries still refuse the store, which then unlinks the page after it.
bool LinkUserStore(uint32_t a, bool& refused) {
    Entries e;
    if (!FetchEntries(a, 6, e)) return false;
    refused = true;
    if (RaiseFault(a, e.pte_at, 7)) {
        if (!FetchEntries(a, 6, e)) return false;
        ModeFor(e, true, refused);
    }
    MarkEntries(e, true);
    PAGING_InstallPage(a >> 12, e.pte >> 12);
    return true;
}

// A user store to a page linked read-only for user mode, checked against its entries: true when
// they refuse it (recorded).
bool UserStoreRefused(uint32_t a, Entries& e) {
    e.pde = ReadEntry(DirectoryEntryAddress(a));
    e.pte = (e.pde & PTE_PRESENT) ? ReadEntry(TableEntryAddress(e.pde, a)) : 0;
    if (!(e.pte & PTE_PRESENT)) return RecordFault(a, 6);
    if (SupervisorOnly(e) || !Writable(e)) return RecordFault(a, 7);
    return false;
}

// The write handler of a page linked read-only for user mode (paging on only). Supervisor
// stores go through the read pointer and keep the link; a user store is a protection fault,
// after which the page is linked to the frame and with the rights its entries then name.
class InitPageUserROHandler final : public PageHandler {
public:
    InitPageUserROHandler() : PageHandler(PH_NO_CODE | PH_INITIAL) {}
    void StoreByte(uint32_t a, uint8_t v) override { Store(a, v); }
    void StoreWord(uint32_t a, uint16_t v) override { Store(a, v); }
    void StoreDword(uint32_t a, uint32_t v) override { Store(a, v); }
    bool TryStoreByte(uint32_t a, uint8_t v) override { return TryStore(a, v); }
    bool TryStoreWord(uint32_t a, uint16_t v) override { return TryStore(a, v); }
    bool TryStoreDword(uint32_t a, uint32_t v) override { return TryStore(a, v); }
private:
    template <typename T> static void ThroughReadPointer(uint32_t a, T v) {
        if (const uintptr_t h = paging_state.read_host[a >> 12]) std::memcpy(reinterpret_cast<uint8_t*>(h + a), &v, sizeof(T));
    }
    template <typename T> static void Store(uint32_t a, T v) {
        if (!UserAccess()) {
            ThroughReadPointer(a, v);
            return;
        }
        bool refused = true;
        if (!LinkUserStore(a, refused)) return;
        LinkedStore<T>(a, v);
        if (refused) UnlinkIfLast(a >> 12);
    }
    template <typename T> static bool TryStore(uint32_t a, T v) {
        if (!UserAccess()) {
            ThroughReadPointer(a, v);
            return false;
        }
        Entries e;
        if (UserStoreRefused(a, e)) return true;
        PAGING_InstallPage(a >> 12, e.pte >> 12);
        return PAGING_TryStoreInPage<T>(a, v);
    }
};

InitPageHandler init_handler;
InitPageUserROHandler init_user_ro_handler;

}  // namespace

bool PAGING_TryRefuseStore(uint32_t a) {
    if (paging_state.write_host[a >> 12]) return false;
    const PageHandler* h = PAGING_WriteHandler(a >> 12);
    if (h == &init_handler) return TryRefuses(a, true);
    if (h != &init_user_ro_handler || !UserAccess()) return false;
    Entries e;
    return UserStoreRefused(a, e);
}

namespace {

// An entry that changes stops being the normal core's code page.
inline void ForgetIfCodePage(uint32_t page) {
    if (paging_state.code_page == static_cast<uint64_t>(page) * PAGE_SIZE) PAGING_ForgetCodePage();
}

inline void Unlink(uint32_t page) {
    ForgetIfCodePage(page);
    paging_state.read_host[page] = 0;
    paging_state.write_host[page] = 0;
    paging_state.read_handler[page] = nullptr;
    paging_state.write_handler[page] = nullptr;
}

void Link(uint32_t linear_page, uint32_t phys_page, bool read_only) {
    PageHandler* handler = MEMORY_HandlerForPage(phys_page);
    if (linear_page >= PAGING_PAGES || phys_page >= PAGING_PAGES) FatalExit("Illegal page");
    if (paging_state.linked_count >= PAGING_LINK_LIMIT) PAGING_FlushLinked();
    const uintptr_t base = static_cast<uintptr_t>(linear_page) * PAGE_SIZE;
    paging_state.phys_page[linear_page] = phys_page;
    ForgetIfCodePage(linear_page);
    // A page the card claims gets no host pointers: a host pointer then always means an access
    // the card never sees, and the cores' inline accesses test nothing else.
    const bool claimed = ZEL_PageClaimed(linear_page * PAGE_SIZE);
    uint8_t* r = (!claimed && (handler->flags & PH_HOST_READ)) ? handler->HostLoadPointer(phys_page) : nullptr;
    uint8_t* w = (!claimed && !read_only && (handler->flags & PH_HOST_WRITE)) ? handler->HostStorePointer(phys_page) : nullptr;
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

}  // namespace

PageHandler& init_page_handler = init_handler;

// The four tables go back to the host as zero pages, so a reset writes none of them; only
// where that is refused are the entries in use cleared one by one.
void PAGING_ResetAllPages() {
    PAGING_ForgetCodePage();
    paging_state.linked_count = 0;
    void* const first = paging_state.read_host;
    const size_t bytes = reinterpret_cast<const char*>(paging_state.write_handler + PAGING_PAGES) -
                         reinterpret_cast<const char*>(first);
    if (madvise(first, bytes, MADV_DONTNEED) == 0) return;
    for (uint32_t p = 0; p < PAGING_PAGES; ++p)
        if (paging_state.read_host[p] || paging_state.write_host[p] || paging_state.read_handler[p] ||
            paging_state.write_handler[p])
            Unlink(p);
}

void PAGING_FlushLinked() {
    PAGING_ForgetCodePage();
    for (uint64_t i = 0; i < paging_state.linked_count; ++i) Unlink(paging_state.linked_pages[i]);
    paging_state.linked_count = 0;
}

void PAGING_UnlinkRange(uint32_t first, uint32_t count) {
    PAGING_ForgetCodePage();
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
        if (CPU_CurrentCore() == CORE_SIMPLE) {
            cycles_banked += cycles_left_slice;
            cycles_left_slice = 0;
            CPU_SetCore(CORE_NORMAL);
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
    if (paging_state.read_handler[page]) return false;
    if (!paging_state.enabled) {
        LinkUnpaged(linear_address);
        return true;
    }
    // A read as far as faults go; it sets the accessed bits only and checks no protection.
    Entries e;
    if (!FetchEntries(linear_address, UserBit(), e)) return false;
    MarkEntries(e, false);
    PAGING_InstallPage(page, e.pte >> 12);
    return true;
}

bool PAGING_ProbeStore(uint32_t linear) {
    const uint32_t page = linear >> 12;
    if (!paging_state.enabled || paging_state.write_host[page]) return false;
    const PageHandler* handler = PAGING_WriteHandler(page);
    const uint64_t before = faults_delivered;
    if (handler == &init_handler) {
        PagedTouch<uint8_t, true, false>(linear, 0);
    } else if (handler == &init_user_ro_handler && UserAccess()) {
        bool refused = true;
        if (LinkUserStore(linear, refused) && refused) UnlinkIfLast(page);
    }
    return faults_delivered != before;
}

bool PAGING_RaisePageFault(uint32_t linear, uint32_t entry_address, uint32_t error_code) {
    if (paging_state.fault_count >= PAGING_FAULT_QUEUE_SIZE) return false;
    paging_state.cr2 = linear;
    const LazyFlags saved_flags = lazy_flags;
    const CoreRunFn saved_core = cpu_core_run;
    const CpuRunState saved_state = cpu_state.run_state;
    cpu_core_run = PAGING_FaultCoreRun;
    cpu_state.run_state = CPU_RUNNING;
    paging_state.faults[paging_state.fault_count++] = {guest_segs.selector[SEG_CS], guest_regs.eip, entry_address,
                                                       cpu_state.mpl, guest_regs.esp};
    cpu_state.mpl = 3;
    CPU_RaiseException(EXC_PF, error_code);
    MACHINE_Run();
    --paging_state.fault_count;
    ++faults_delivered;
    cpu_core_run = saved_core;
    cpu_state.run_state = saved_state;
    lazy_flags = saved_flags;
    return true;
}

int32_t PAGING_FaultCoreRun() {
    cycles_banked += cycles_left_slice;
    cycles_left_slice = 1;
    const int32_t r = CoreFull_Run();
    cycles_banked += cycles_left_slice;
    cycles_left_slice = 0;
    if (r < 0) FatalExit("Got a velmor close machine in pagefault core?");
    if (r > 0) return r;
    if (paging_state.fault_count == 0) FatalExit("PF Core without PF");
    const PageFaultEntry& top = paging_state.faults[paging_state.fault_count - 1];
    // The handler is done once the entry is present and it has returned to the faulting
    // instruction with the stack as it was then; a handler that is itself at that instruction
    // (its own access faulted there) runs on a deeper stack. The entry address came from the
    // guest and is read within RAM only.
    if ((ReadEntry(top.entry_address) & PTE_PRESENT) && guest_segs.selector[SEG_CS] == top.cs &&
        guest_regs.eip == top.eip && guest_regs.esp == top.esp) {
        cpu_state.mpl = static_cast<uint32_t>(top.saved_mpl);
        return -1;
    }
    return 0;
}

void PAGING_ResetProcessState() {
    delete paging_module;
    paging_module = nullptr;
    paging_state.enabled = false;
    paging_state.fault_count = 0;
    fault_overflow_logged = false;
    PAGING_ResetAllPages();
}

void PAGING_Create(Section* sec) {
    if (!paging_module) paging_module = new PAGING(sec);   // kept for the whole run
    paging_state.enabled = false;
    PAGING_ResetAllPages();
    for (uint32_t i = 0; i < PAGING_LOW_PAGES; ++i) paging_state.low_map[i] = i;
    paging_state.fault_count = 0;
}
