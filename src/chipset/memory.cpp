// Guest RAM, the physical page map, A20 and port 92h, the accessors and the page chains.
#include "chipset/memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "bridge/claims.h"
#include "bridge/zellib.h"
#include "chipset/ports.h"
#include "frontend/log.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/module.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "processor/paging.h"

// Keeps guest RAM as one host block and decides who answers an access to each physical page. The
// byte and word accessors first ask whether the card claims the address; after that, accesses use
// the host pointer from the paging tables if there is one, or else the page's handler.
// MEMORY_Create builds the block, the handler table and the chain table together under one
// page_count, and teardown flushes the linked pointers before releasing them. The chain table is
// separate bookkeeping: it records which pages are allocated and links them into lists, without
// touching their contents.
uint8_t* GuestMemoryBase = nullptr;

namespace {

constexpr uint32_t PAGES_PER_MB = 256;
constexpr int32_t MAX_MEMSIZE_MB = 63;
constexpr int32_t RECOMMENDED_MEMSIZE_MB = 31;
constexpr uint32_t ILLEGAL_LOG_LIMIT = 1000;
constexpr uint32_t LFB_MMIO_OFFSET_PAGES = 4096;   // the registers sit 16 MB above the frame buffer
constexpr uint32_t LFB_MMIO_PAGES = 16;
constexpr uint32_t STRING_LENGTH_LIMIT = 1024;

// Bounds both tables and the RAM block. It is 0 while no memory is built, so the range checks then
// reject every page.
uint32_t page_count = 0;
// The table is owned here, but the handlers it points to are not and may be shared by many pages.
PageHandler** page_handlers = nullptr;
int32_t* chain = nullptr;   // 0 free, -1 last page of a chain, else the chain's next page
bool a20_on = false;
// Bit 1 is not kept here; reads take it from a20_on.
uint8_t port92_value = 0;
bool port92_reset_logged = false;   // a guest may write the bit in a loop: say it once

// Frame buffer pages outside RAM, with end exclusive. The handlers belong to the caller of
// MEMORY_MapLinearFrameBuffer.
struct {
    uint32_t first = 0, end = 0, pages = 0;
    PageHandler* handler = nullptr;
    PageHandler* mmio = nullptr;
} lfb;

class RAMPageHandler : public PageHandler {
public:
    RAMPageHandler() : PageHandler(PH_HOST_READ | PH_HOST_WRITE) {}
protected:
    explicit RAMPageHandler(uint64_t f) : PageHandler(f) {}
public:
    uint8_t* HostLoadPointer(uint32_t page) override {
        // Points at the start of the page. The widening to size_t comes before the multiplication,
        // so the offset is not computed in 32 bits.
        return page < page_count ? GuestMemoryBase + static_cast<size_t>(page) * PAGE_SIZE : nullptr;
    }
    uint8_t* HostStorePointer(uint32_t page) override { return HostLoadPointer(page); }
};

// Loads come from the same RAM block, but PH_HOST_WRITE is left out and stores are dropped, so a
// guest write through this handler changes nothing.
class ROMPageHandler final : public RAMPageHandler {
public:
    ROMPageHandler() : RAMPageHandler(PH_HOST_READ | PH_ROM) {}
    void StoreByte(uint32_t, uint8_t) override {}
    void StoreWord(uint32_t, uint16_t) override {}
    void StoreDword(uint32_t, uint32_t) override {}
};

// Answers for addresses that nothing else covers: byte reads give 0 and byte writes vanish. Reads
// and writes have separate log limits, so a flood of one does not silence the other.
class IllegalPageHandler final : public PageHandler {
public:
    IllegalPageHandler() : PageHandler(PH_NO_CODE | PH_INITIAL) {}
    uint8_t LoadByte(uint32_t address) override {
        if (reads_logged_ < ILLEGAL_LOG_LIMIT) {
            ++reads_logged_;
            GFX_PrintLog("Illegal read from %x, CS:IP %8x:%8x", address,
                         static_cast<uint32_t>(guest_segs.selector[SEG_CS]), guest_regs.eip);
        }
        return 0;
    }
    void StoreByte(uint32_t address, uint8_t) override {
        if (writes_logged_ < ILLEGAL_LOG_LIMIT) {
            ++writes_logged_;
            GFX_PrintLog("Illegal write to %x, CS:IP %8x:%8x", address,
                         static_cast<uint32_t>(guest_segs.selector[SEG_CS]), guest_regs.eip);
        }
    }
    void ForgetLogs() { reads_logged_ = writes_logged_ = 0; }
private:
    uint32_t reads_logged_ = 0, writes_logged_ = 0;
};

RAMPageHandler ram_handler;
ROMPageHandler rom_handler;
IllegalPageHandler illegal_handler;

// ---- accesses through the lookup table, never diverted to the card ----

inline uint8_t* ReadPointer(uint32_t a) {
    // A table entry is the host address of the page minus its guest address, so adding the whole
    // guest address lands on the byte: for 12345h the entry is host page - 12000h and the sum is
    // host page + 345h. An entry of 0 means there is no direct pointer.
    const uintptr_t h = paging_state.read_host[a >> 12];
    return h ? reinterpret_cast<uint8_t*>(h + a) : nullptr;
}

inline uint8_t* WritePointer(uint32_t a) {
    const uintptr_t h = paging_state.write_host[a >> 12];
    return h ? reinterpret_cast<uint8_t*>(h + a) : nullptr;
}

inline uint8_t PlainReadByte(uint32_t a) {
    if (const uint8_t* p = ReadPointer(a)) return *p;
    return PAGING_ReadHandler(a >> 12)->LoadByte(a);
}

inline void PlainWriteByte(uint32_t a, uint8_t v) {
    if (uint8_t* p = WritePointer(a)) *p = v;
    else PAGING_WriteHandler(a >> 12)->StoreByte(a, v);
}

template <typename T>
inline T PlainRead(uint32_t a) {
    // The value must lie within one page, because a single table entry is used for all its bytes;
    // callers split crossing accesses first. The memcpy allows unaligned guest addresses.
    if (const uint8_t* p = ReadPointer(a)) {
        T v;
        std::memcpy(&v, p, sizeof(T));
        return v;
    }
    PageHandler* h = PAGING_ReadHandler(a >> 12);
    // T must be 2 or 4 bytes wide, as any other size would end up in the dword call.
    if constexpr (sizeof(T) == 2) return h->LoadWord(a);
    else return h->LoadDword(a);
}

template <typename T>
inline void PlainWrite(uint32_t a, T v) {
    if (uint8_t* p = WritePointer(a)) {
        std::memcpy(p, &v, sizeof(T));
        return;
    }
    PageHandler* h = PAGING_WriteHandler(a >> 12);
    if constexpr (sizeof(T) == 2) h->StoreWord(a, v);
    else h->StoreDword(a, v);
}

// ---- port 92h ----

uint32_t ReadPort92(uint32_t, uint32_t) { return port92_value | (a20_on ? 0x02 : 0x00); }

void WritePort92(uint32_t, uint32_t value, uint32_t) {
    // The fast-reset bit cannot be honoured here; ending the emulator over it would lose the
    // user's session, so it is reported and the rest of the write still applies.
    if ((value & 0x01) && !port92_reset_logged) {
        port92_reset_logged = true;
        GFX_PrintLog("XMS: CPU reset via port 0x92 not supported.");
    }
    // Bit 1 goes to a20_on instead, so that A20 changes made through the keyboard controller also
    // show in port 92h. Writing 03h stores 01h, switches A20 on and reads back as 03h.
    port92_value = static_cast<uint8_t>(value & 0xFD);
    MEMORY_SwitchA20((value & 0x02) != 0);
}

class MEMORY final : public Module_base {
public:
    MEMORY(Section* sec, uint32_t megabytes) : Module_base(sec) {
        page_count = megabytes * PAGES_PER_MB;
        const size_t bytes = static_cast<size_t>(page_count) * PAGE_SIZE;
        // Mapped rather than allocated: only the pages the guest touches take host memory, for
        // every machine the process builds (the heap would hand a later machine recycled memory
        // that calloc must clear page by page).
        GuestMemoryBase = HOST_MapZeroed(bytes);
        if (!GuestMemoryBase) {
            // The base is null here, so the page count must return to 0 before anything checks a
            // page against it.
            page_count = 0;
            FatalExit("Can't allocate main memory of %u MB", megabytes);
        }
        block_bytes_ = bytes;
        page_handlers = new PageHandler*[page_count];
        // The parentheses zero the table, which marks all pages free.
        chain = new int32_t[page_count]();
        std::fill_n(page_handlers, page_count, &ram_handler);
        // ROM goes over the RAM default set just before: C0000h-C7FFFh, F0000h-FFFFFh and, on the
        // PCjr, also E0000h-EFFFFh.
        MEMORY_InstallPageHandler(0xC0, 8, &rom_handler);
        MEMORY_InstallPageHandler(0xF0, 16, &rom_handler);
        if (machine_kind == MK_PCJR) MEMORY_InstallPageHandler(0xE0, 16, &rom_handler);
        write92_.Install(0x92, WritePort92, IO_WIDTH_BYTE);
        read92_.Install(0x92, ReadPort92, IO_WIDTH_BYTE);
    }
    ~MEMORY() override {
        // Linked host pointers point into the block about to be freed.
        PAGING_FlushLinked();
        HOST_Unmap(GuestMemoryBase, block_bytes_);
        delete[] page_handlers;
        delete[] chain;
        GuestMemoryBase = nullptr;
        page_handlers = nullptr;
        chain = nullptr;
        page_count = 0;
        read92_.Uninstall();
        write92_.Uninstall();
    }
private:
    size_t block_bytes_ = 0;
    IO_readHandler read92_;
    IO_writeHandler write92_;
};
MEMORY* memory_module = nullptr;

// ---- page chains ----

// The run the allocator takes for n pages: the first run of exactly n, else the smallest longer
// one (first of equal length); the run reaching the end of memory is considered last. 0: none.
uint32_t FindRun(uint32_t n) {
    // best == 0 means that no run has been found yet; page 0 cannot be a candidate because the
    // search starts at MEMORY_CHAIN_FIRST_PAGE.
    uint32_t best = 0, best_len = 0;
    uint32_t p = MEMORY_CHAIN_FIRST_PAGE;
    while (p < page_count) {
        if (chain[p] != 0) {
            ++p;
            continue;
        }
        const uint32_t start = p;
        while (p < page_count && chain[p] == 0) ++p;
        const uint32_t len = p - start;
        if (p == page_count) {
            // The last run wins if it is long enough and shorter than the best so far. For n = 4
            // with runs of 10, 6 and a final 5, the 5 is taken; a final 6 would lose to the
            // earlier 6.
            if (len >= n && (best == 0 || len < best_len)) return start;
            break;
        }
        if (len == n) return start;
        if (len > n && (best == 0 || len < best_len)) {
            best = start;
            best_len = len;
        }
    }
    return best;
}

int32_t AllocScattered(uint32_t n) {
    // Checking the total first means a failed request has taken no page and needs no undoing.
    if (MEMORY_FreePageCount() < n) return 0;
    int32_t first = 0, prev = 0;
    uint32_t taken = 0;
    while (taken < n) {
        // Asking for one page fills single holes before breaking longer runs: five pages from free
        // runs of 1 and 8 take the hole and then four pages of the 8.
        uint32_t p = FindRun(1);
        if (p == 0) FatalExit("MEM:corruption during allocate");
        while (taken < n && p < page_count && chain[p] == 0) {
            if (prev) chain[prev] = static_cast<int32_t>(p);
            else first = static_cast<int32_t>(p);
            // Marking the page as the end keeps the chain well formed at each step and hides the
            // page from the next FindRun.
            chain[p] = -1;
            prev = static_cast<int32_t>(p);
            ++p;
            ++taken;
        }
    }
    return first;
}

int32_t AllocContiguous(uint32_t n) {
    const uint32_t start = FindRun(n);
    if (start == 0) return 0;
    // Three pages from 200h become 200h -> 201h -> 202h -> -1.
    for (uint32_t i = 0; i < n; ++i) chain[start + i] = i + 1 < n ? static_cast<int32_t>(start + i + 1) : -1;
    return static_cast<int32_t>(start);
}

// Rejects 0 (free), -1 (end of chain) and numbers past RAM, so a page that passes can index the
// chain table.
inline bool IsChainPage(int32_t page) { return page > 0 && static_cast<uint32_t>(page) < page_count; }

int32_t LastPage(int32_t handle) {
    int32_t p = handle;
    // The guard ends the walk after page_count steps if the links form a loop. The handle itself
    // must already be a valid page.
    for (uint32_t guard = 0; guard < page_count && IsChainPage(chain[p]); ++guard) p = chain[p];
    return p;
}

}  // namespace

// ---- set-up and the page map ----

PageHandler& MEMORY_RAMHandler() { return ram_handler; }
PageHandler& MEMORY_ROMHandler() { return rom_handler; }
PageHandler& MEMORY_IllegalHandler() { return illegal_handler; }

void MEMORY_ResetProcessState() {
    port92_value = 0;
    port92_reset_logged = false;
    illegal_handler.ForgetLogs();
}

PageHandler* MEMORY_HandlerForPage(uint32_t page) {
    // RAM wins over an overlapping frame buffer. For a buffer at page C0000h the registers answer
    // at pages C1000h to C100Fh.
    if (page < page_count) return page_handlers[page];
    if (page >= lfb.first && page < lfb.end && lfb.handler) return lfb.handler;
    if (lfb.mmio && page >= lfb.first + LFB_MMIO_OFFSET_PAGES && page < lfb.first + LFB_MMIO_OFFSET_PAGES + LFB_MMIO_PAGES)
        return lfb.mmio;
    return &illegal_handler;
}

void MEMORY_InstallPageHandler(uint32_t first_page, uint32_t count, PageHandler* handler) {
    // Comparing p - first_page with count avoids the overflow that first_page + count could have.
    // Pages past the end of RAM are skipped.
    for (uint32_t p = first_page; p < page_count && p - first_page < count; ++p) page_handlers[p] = handler;
}

void MEMORY_RestoreRAMHandler(uint32_t first_page, uint32_t count) {
    MEMORY_InstallPageHandler(first_page, count, &ram_handler);
}

void MEMORY_MarkROM_D000() { MEMORY_InstallPageHandler(0xD0, 16, &rom_handler); }
void MEMORY_MarkROM_E000() { MEMORY_InstallPageHandler(0xE0, 16, &rom_handler); }

void MEMORY_MapLinearFrameBuffer(uint32_t first_page, uint32_t pages, PageHandler* handler, PageHandler* mmio) {
    lfb.first = first_page;
    lfb.pages = pages;
    lfb.end = first_page + pages;
    lfb.handler = handler;
    lfb.mmio = mmio;
    // Pointers linked under the previous mapping must not outlive it.
    PAGING_FlushLinked();
}

uint32_t MEMORY_PageCount() { return page_count; }
uint8_t* MEMORY_HostBase() { return GuestMemoryBase; }
bool MEMORY_IsA20On() { return a20_on; }

void MEMORY_SwitchA20(bool on) {
    // With A20 off the 64 KB above 1 MB wrap to the bottom of memory, so page 105h maps to page 5;
    // with it on the pages map to themselves.
    for (uint32_t p = 0x100; p < 0x110; ++p) PAGING_SetLowMap(p, on ? p : p - 0x100);
    a20_on = on;
}

// Clears the stored bits and leaves A20 as it is.
void MEMORY_ResetPort92() { port92_value = 0; }

void MEMORY_Teardown(Section*) {
    delete memory_module;
    memory_module = nullptr;
}

void MEMORY_Create(Section* sec) {
    // Old and new modules share the same globals. Deleting the old one later would clear the base
    // and tables the new one had just set.
    MEMORY_Teardown(sec);
    int32_t memsize = sec ? static_cast<Section_prop*>(sec)->IntOf("memsize") : 16;
    if (memsize == 0) memsize = 1;
    // The unsigned comparison also catches negative settings: -1 becomes 4294967295 and is cut to
    // 63 MB. A setting of 0 has already become 1 MB.
    if (static_cast<uint32_t>(memsize) > static_cast<uint32_t>(MAX_MEMSIZE_MB)) {
        GFX_PrintLog("Maximum memory size is %d MB", MAX_MEMSIZE_MB);
        memsize = MAX_MEMSIZE_MB;
    }
    if (memsize > RECOMMENDED_MEMSIZE_MB) {
        GFX_PrintLog("Memory sizes above %d MB are NOT recommended.", RECOMMENDED_MEMSIZE_MB);
        GFX_PrintLog("Stick with the default values unless you are absolutely certain.");
    }
    PAGING_FlushLinked();
    memory_module = new MEMORY(sec, static_cast<uint32_t>(memsize));
    MEMORY_SwitchA20(false);
    if (sec) sec->AddDestroyFunction(MEMORY_Teardown);
}

// ---- accessors ----

uint8_t MEMORY_ReadByte(uint32_t a) {
    if (ZEL_PageClaimed(a)) return ZEL_ReadByte(a);
    return PlainReadByte(a);
}

uint16_t MEMORY_ReadWord(uint32_t a) {
    if (ZEL_PageClaimed(a)) return ZEL_ReadWord(a);
    // The two bytes lie in different guest pages, which need not be neighbours in host memory or
    // share a handler.
    if ((a & 0xFFF) == 0xFFF) return MEMORY_ReadWordBytewise(a);
    return PlainRead<uint16_t>(a);
}

uint32_t MEMORY_ReadDword(uint32_t a) {
    // Offsets FFDh to FFFh cross the page end, while a dword at FFCh still fits.
    if ((a & 0xFFF) > 0xFFC) return MEMORY_ReadDwordBytewise(a);
    return PlainRead<uint32_t>(a);
}

void MEMORY_WriteByte(uint32_t a, uint32_t v) {
    // A claimed write reaches the card and then guest memory as well, whereas a claimed read is
    // answered by the card alone.
    if (ZEL_PageClaimed(a)) ZEL_WriteByte(a, v & 0xFF);
    PlainWriteByte(a, static_cast<uint8_t>(v));
}

void MEMORY_WriteWord(uint32_t a, uint32_t v) {
    if (ZEL_PageClaimed(a)) ZEL_WriteWord(a, v & 0xFFFF);
    if ((a & 0xFFF) == 0xFFF) MEMORY_WriteWordBytewise(a, v);
    else PlainWrite<uint16_t>(a, static_cast<uint16_t>(v));
}

void MEMORY_WriteDword(uint32_t a, uint32_t v) {
    if ((a & 0xFFF) > 0xFFC) MEMORY_WriteDwordBytewise(a, v);
    else PlainWrite<uint32_t>(a, v);
}

uint16_t MEMORY_ReadWordBytewise(uint32_t a) {
    const uint16_t lo = PlainReadByte(a);
    return static_cast<uint16_t>(lo | PlainReadByte(a + 1) << 8);
}

uint32_t MEMORY_ReadDwordBytewise(uint32_t a) {
    uint32_t v = 0;
    // Lowest address first: the bytes 78h 56h 34h 12h give 12345678h.
    for (uint32_t i = 0; i < 4; ++i) v |= static_cast<uint32_t>(PlainReadByte(a + i)) << (8 * i);
    return v;
}

void MEMORY_WriteWordBytewise(uint32_t a, uint32_t v) {
    PlainWriteByte(a, static_cast<uint8_t>(v));
    PlainWriteByte(a + 1, static_cast<uint8_t>(v >> 8));
}

void MEMORY_WriteDwordBytewise(uint32_t a, uint32_t v) {
    for (uint32_t i = 0; i < 4; ++i) PlainWriteByte(a + i, static_cast<uint8_t>(v >> (8 * i)));
}

namespace {
template <typename T>
bool TryReadBytes(uint32_t a, T& value) {
    // True means refused, not done. The value then holds just the bytes read before the refusal.
    value = 0;
    for (uint32_t i = 0; i < sizeof(T); ++i) {
        uint8_t b;
        if (const uint8_t* p = ReadPointer(a + i)) b = *p;
        else if (PAGING_ReadHandler((a + i) >> 12)->TryLoadByte(a + i, b)) return true;
        value = static_cast<T>(value | static_cast<T>(b) << (8 * i));
    }
    return false;
}

template <typename T>
bool TryWriteBytes(uint32_t a, uint32_t value) {
    // Across a page end both pages are asked first, in order: a refusal of the second must leave
    // the first as it was, or the redone instruction would read its own half-written result.
    const uint32_t second = (a + sizeof(T) - 1) & ~0xFFFu;
    // A dword at 1FFEh ends at 2001h, so the pages at 1000h and 2000h are both asked before the
    // first byte is stored.
    if (second != (a & ~0xFFFu) && (PAGING_TryRefuseStore(a) || PAGING_TryRefuseStore(second))) return true;
    for (uint32_t i = 0; i < sizeof(T); ++i) {
        const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
        if (uint8_t* p = WritePointer(a + i)) *p = b;
        else if (PAGING_WriteHandler((a + i) >> 12)->TryStoreByte(a + i, b)) return true;
    }
    return false;
}
}  // namespace

bool MEMORY_TryReadWord(uint32_t a, uint16_t& v) { return TryReadBytes(a, v); }
bool MEMORY_TryReadDword(uint32_t a, uint32_t& v) { return TryReadBytes(a, v); }
bool MEMORY_TryWriteWord(uint32_t a, uint32_t v) { return TryWriteBytes<uint16_t>(a, v); }
bool MEMORY_TryWriteDword(uint32_t a, uint32_t v) { return TryWriteBytes<uint32_t>(a, v); }

// ---- blocks and strings ----

size_t MEMORY_StringLength(uint32_t a) {
    // Text with no zero byte within the limit gives 0, the same as an empty string.
    for (uint32_t i = 0; i < STRING_LENGTH_LIMIT; ++i)
        if (PlainReadByte(a + i) == 0) return i;
    return 0;
}

void MEMORY_CopyToHost(uint32_t a, void* buffer, size_t count) {
    uint8_t* out = static_cast<uint8_t*>(buffer);
    while (count) {
        // Stops at the page end, since the next page needs its own lookup: 30h bytes from 1FF0h go
        // as 10h and then 20h.
        const size_t chunk = std::min<size_t>(count, PAGE_SIZE - (a & 0xFFF));
        if (const uint8_t* p = ReadPointer(a)) {
            std::memcpy(out, p, chunk);
        } else {
            for (size_t i = 0; i < chunk; ++i) out[i] = PlainReadByte(a + static_cast<uint32_t>(i));
        }
        out += chunk;
        a += static_cast<uint32_t>(chunk);
        count -= chunk;
    }
}

void MEMORY_CopyFromHost(uint32_t a, const void* buffer, size_t count) {
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    while (count) {
        const size_t chunk = std::min<size_t>(count, PAGE_SIZE - (a & 0xFFF));
        if (uint8_t* p = WritePointer(a)) {
            std::memcpy(p, in, chunk);
        } else {
            // Without a host pointer the handler must see the bytes one by one, which also drops
            // writes to ROM pages.
            for (size_t i = 0; i < chunk; ++i) PlainWriteByte(a + static_cast<uint32_t>(i), in[i]);
        }
        in += chunk;
        a += static_cast<uint32_t>(chunk);
        count -= chunk;
    }
}

void MEMORY_CopyBytes(uint32_t dest, uint32_t src, size_t count) {
    // Ascending byte order matters when the ranges overlap: with dest = src + 1 the first byte is
    // repeated through the whole range.
    for (size_t i = 0; i < count; ++i)
        PlainWriteByte(dest + static_cast<uint32_t>(i), PlainReadByte(src + static_cast<uint32_t>(i)));
}

void MEMORY_CopyGuest(uint32_t dest, uint32_t src, size_t count) { MEMORY_CopyBytes(dest, src, count); }

void MEMORY_StringToHost(uint32_t a, char* buffer, size_t maximum) {
    size_t i = 0;
    for (; i < maximum; ++i) {
        const char c = static_cast<char>(PlainReadByte(a + static_cast<uint32_t>(i)));
        if (c == 0) break;
        buffer[i] = c;
    }
    // The terminator comes after up to maximum characters, so the buffer needs room for maximum +
    // 1 bytes.
    buffer[i] = 0;
}

void MEMORY_StringCopyGuest(uint32_t dest, uint32_t src) {
    for (;; ++dest, ++src) {
        // Source bytes may come from the card on a claimed page; the writes bypass it. The
        // terminating zero is copied too.
        const uint8_t c = MEMORY_ReadByte(src);
        PlainWriteByte(dest, c);
        if (c == 0) return;
    }
}

// ---- page chains ----

uint32_t MEMORY_FreePageCount() {
    uint32_t n = 0;
    for (uint32_t p = MEMORY_CHAIN_FIRST_PAGE; p < page_count; ++p) n += chain[p] == 0;
    return n;
}

uint32_t MEMORY_LargestFreeRun() {
    uint32_t best = 0, run = 0;
    for (uint32_t p = MEMORY_CHAIN_FIRST_PAGE; p < page_count; ++p) {
        run = chain[p] == 0 ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

// Reserves nothing, so the page stays free until a chain is allocated; 0 means that none is free.
int32_t MEMORY_FindFreePage() { return static_cast<int32_t>(FindRun(1)); }

int32_t MEMORY_AllocChain(uint32_t pages, bool contiguous) {
    // Zero pages give 0, the same value as a failed allocation.
    if (pages == 0) return 0;
    return contiguous ? AllocContiguous(pages) : AllocScattered(pages);
}

void MEMORY_FreeChain(int32_t handle) {
    int32_t p = handle;
    for (uint32_t guard = 0; IsChainPage(p) && guard < page_count; ++guard) {
        // The link must be read before the entry is cleared, or the rest of the chain would be
        // lost. A handle of 0 or -1 frees nothing.
        const int32_t next = chain[p];
        chain[p] = 0;
        p = next;
    }
}

int32_t MEMORY_ChainNext(int32_t page) { return IsChainPage(page) ? chain[page] : -1; }

int32_t MEMORY_ChainAt(int32_t handle, uint32_t n) {
    int32_t p = handle;
    // n = 0 gives the handle itself; stepping past the last page gives -1.
    for (uint32_t i = 0; i < n && IsChainPage(p); ++i) p = chain[p];
    return p;
}

uint32_t MEMORY_ChainLength(int32_t handle) {
    uint32_t n = 0;
    for (int32_t p = handle; IsChainPage(p) && n < page_count; p = chain[p]) ++n;
    return n;
}

// The handle is a reference because resizing may allocate, move or free the chain; freeing sets it
// to -1. When growing an existing chain fails, the chain and the handle stay unchanged.
bool MEMORY_ResizeChain(int32_t& handle, uint32_t pages, bool contiguous) {
    if (handle < 1) {
        if (pages == 0) return true;
        handle = MEMORY_AllocChain(pages, contiguous);
        return handle > 0;
    }
    if (pages == 0) {
        MEMORY_FreeChain(handle);
        handle = -1;
        return true;
    }
    // A handle past the end of RAM names no chain entry; growing it would write outside the table.
    if (static_cast<uint32_t>(handle) >= page_count) return false;
    const uint32_t length = MEMORY_ChainLength(handle);
    if (pages == length) return true;
    if (pages < length) {
        const int32_t last = MEMORY_ChainAt(handle, pages - 1);
        // The tail is freed while the link to it still exists. Cutting a chain of five to two
        // frees the last three pages and makes the second the end.
        MEMORY_FreeChain(chain[last]);
        chain[last] = -1;
        return true;
    }
    const int32_t last = LastPage(handle);
    const uint32_t extra = pages - length;
    if (contiguous) {
        uint32_t free_after = 0;
        // Growing in place needs free pages directly behind the last one: with last = 20Fh and
        // three more pages, 210h to 212h.
        for (uint32_t p = static_cast<uint32_t>(last) + 1; p < page_count && chain[p] == 0; ++p) ++free_after;
        if (free_after >= extra) {
            for (uint32_t i = 0; i < extra; ++i) {
                const uint32_t p = static_cast<uint32_t>(last) + 1 + i;
                chain[p - 1] = static_cast<int32_t>(p);
                chain[p] = -1;
            }
            return true;
        }
        // The old chain is still allocated here, so the new run cannot overlap it, but free memory
        // must hold the full new size beside the old one.
        const int32_t moved = AllocContiguous(pages);
        if (moved == 0) return false;
        // Follows the old links in order, so even a scattered chain arrives contiguous and in
        // sequence. The links must survive until the copy is done, hence the freeing afterwards.
        int32_t from = handle;
        for (uint32_t i = 0; i < length; ++i, from = chain[from])
            MEMORY_CopyBytes((static_cast<uint32_t>(moved) + i) * PAGE_SIZE, static_cast<uint32_t>(from) * PAGE_SIZE, PAGE_SIZE);
        MEMORY_FreeChain(handle);
        handle = moved;
        return true;
    }
    const int32_t tail = AllocScattered(extra);
    if (tail == 0) return false;
    // The new tail already ends in -1, so joining it to the old last page completes the chain.
    chain[last] = tail;
    return true;
}
