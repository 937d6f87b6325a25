// Code pages: the page handler a physical page gets once code was translated from it. Reads stay
// direct host reads; every write reaches the handler, which frees the translations covering the
// bytes it changes, and gives an idle page back to its old handler.
#include <cstdlib>
#include <cstring>

#include "chipset/memory.h"
#include "frontend/log.h"
#include "processor/cpu.h"
#include "processor/paging.h"
#include "processor/recompiler/dynrec.h"
#include "processor/recompiler/dynrec_internal.h"

CodePagePool dynrec_code_pages;
CodePageHandlerDynRec* dynrec_store_pages[PAGING_PAGES];

namespace {

constexpr uint64_t RELEASE_WRITES = 16;
constexpr uint32_t OFFSET_MASK = PAGE_SIZE - 1;

CodePageHandlerDynRec* pool = nullptr;
bool logged_no_code = false;     // guest code can meet these every slice: say them once
bool logged_no_physpage = false;
bool logged_links = false;

// The linear pages with a store-page entry. Few stacks live in code pages at once: a full list
// starts again empty.
constexpr uint32_t STORE_PAGE_NOTES = 16;
uint32_t store_page_notes[STORE_PAGE_NOTES];
uint32_t store_page_count = 0;

void LogOnce(bool& logged, const char* text) {
    if (logged) return;
    logged = true;
    GFX_PrintLog("%s", text);
}

bool CodeFree(const CodePageHandlerDynRec* h, uint32_t o, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (h->code_counts[o + i]) return false;
    return true;
}

void CountChanges(CodePageHandlerDynRec* h, uint32_t o, uint32_t n) {
    if (!h->invalidation_map) h->invalidation_map = static_cast<uint8_t*>(std::calloc(PAGE_SIZE, 1));
    if (!h->invalidation_map) return;   // then the bytes are simply not counted
    for (uint32_t i = 0; i < n; ++i) DYNREC_CountUp(h->invalidation_map[o + i]);
}

void Unuse(CodePageHandlerDynRec* h) {
    CodePagePool& p = dynrec_code_pages;
    if (h->previous) h->previous->next = h->next;
    else p.first = h->next;
    if (h->next) h->next->previous = h->previous;
    else p.last = h->previous;
    h->previous = nullptr;
    h->next = p.free;
    p.free = h;
}

// The page's old handler back (when the memory still has this one installed: a memory rebuilt
// since has its own handlers), every linked entry flushed, the handler onto the free list.
void Release(CodePageHandlerDynRec* h) {
    DYNREC_ForgetStorePages();
    if (MEMORY_HostBase() && MEMORY_HandlerForPage(static_cast<uint32_t>(h->physical_page)) == h) {
        MEMORY_InstallPageHandler(static_cast<uint32_t>(h->physical_page), 1, h->old_handler);
        PAGING_FlushLinked();
    }
    Unuse(h);
}

void FreeAllBlocks(CodePageHandlerDynRec* h) {
    for (CacheBlock*& bucket : h->buckets)
        while (bucket) CacheBlock_Free(bucket);
}

void Evict(CodePageHandlerDynRec* h) {
    FreeAllBlocks(h);
    Release(h);
}

void CountdownWrite(CodePageHandlerDynRec* h) {
    if (h->active_blocks) return;
    if (h->release_countdown) --h->release_countdown;
    if (h->release_countdown == 0) Release(h);
}

// Frees the records overlapping o .. o+n-1, from the bucket of the last byte down. With a running
// block given, true when it was among them.
bool Invalidate(CodePageHandlerDynRec* h, uint32_t o, uint32_t n, const CacheBlock* running) {
    bool hit = false;
    const uint32_t last = o + n - 1;
    for (uint32_t b = 1 + (last >> 4);; --b) {
        if (n <= 4 && CodeFree(h, o, n)) break;   // a long range is cheaper walked whole
        // Freeing one record can free its other half in this same page (two linear pages over
        // one physical page), so the chain is walked again from its head after every free.
        for (CacheBlock* r = h->buckets[b]; r;) {
            if (r->end >= o && r->start <= last) {
                const CacheBlock* main = r->bucket ? r : r->cross;
                if (running && (main == running || r == running)) hit = true;
                CacheBlock_Free(r);
                r = h->buckets[b];
                continue;
            }
            r = r->bucket_next;
        }
        if (b == 0) break;
    }
    return hit;
}

// Little-endian host: a T from memory compares with the value's low bytes.
template <typename T> T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
}
template <typename T> bool CodeFreeAt(const CodePageHandlerDynRec* h, uint32_t o) {
    return Load<T>(h->code_counts + o) == 0;
}

// A write that would reach past the page end (the memory module splits those; a handler called
// otherwise still must not run off its tables) goes byte by byte through the paging unit.
bool SplitAcross(uint32_t address, uint32_t value, uint32_t n) {
    if ((address & OFFSET_MASK) + n <= PAGE_SIZE) return false;
    for (uint32_t i = 0; i < n; ++i) MEMORY_WriteByte(address + i, (value >> (8 * i)) & 0xFF);
    return true;
}

}  // namespace

// ---- the handler's operations ----

namespace {

// A store to code-free bytes of a page that holds blocks needs no comparison: only an idle
// page counts its changing writes down.
template <typename T> bool StoredCodeFree(CodePageHandlerDynRec* h, uint8_t* mem, uint32_t o, T value) {
    if (h->active_blocks) return DYNREC_StoreCodeFree<T>(h, o, value);
    if (!CodeFreeAt<T>(h, o)) return false;
    if (Load<T>(mem) == value) return true;
    std::memcpy(mem, &value, sizeof(T));
    CountdownWrite(h);   // may release the page: the store already went to memory
    return true;
}

template <typename T> void UncheckedWrite(CodePageHandlerDynRec* h, uint32_t address, T value) {
    constexpr uint32_t n = sizeof(T);
    if (SplitAcross(address, value, n)) return;
    if (h->old_handler->flags & PH_ROM) return;   // ROM keeps its bytes
    const uint32_t o = address & OFFSET_MASK;
    uint8_t* mem = h->host_memory + o;
    if (StoredCodeFree<T>(h, mem, o, value)) return;
    if (Load<T>(mem) == value) return;
    std::memcpy(mem, &value, n);
    CountChanges(h, o, n);
    Invalidate(h, o, n, nullptr);
}

template <typename T> bool CheckedWrite(CodePageHandlerDynRec* h, uint32_t address, T value) {
    constexpr uint32_t n = sizeof(T);
    if (SplitAcross(address, value, n)) return false;
    if (h->old_handler->flags & PH_ROM) return false;
    const uint32_t o = address & OFFSET_MASK;
    uint8_t* mem = h->host_memory + o;
    if (StoredCodeFree<T>(h, mem, o, value)) return false;
    if (Load<T>(mem) == value) return false;
    CountChanges(h, o, n);
    // Only translated code runs with a running block; any other caller just invalidates.
    if (Invalidate(h, o, n, dynrec_running_block)) {
        cpu_state.exception.number = DYNREC_SMC_EXCEPTION;
        return true;
    }
    std::memcpy(mem, &value, n);
    return false;
}

}  // namespace

void CodePageHandlerDynRec::StoreByte(uint32_t address, uint8_t value) { UncheckedWrite(this, address, value); }
void CodePageHandlerDynRec::StoreWord(uint32_t address, uint16_t value) { UncheckedWrite(this, address, value); }
void CodePageHandlerDynRec::StoreDword(uint32_t address, uint32_t value) { UncheckedWrite(this, address, value); }
bool CodePageHandlerDynRec::TryStoreByte(uint32_t address, uint8_t value) { return CheckedWrite(this, address, value); }
bool CodePageHandlerDynRec::TryStoreWord(uint32_t address, uint16_t value) { return CheckedWrite(this, address, value); }
bool CodePageHandlerDynRec::TryStoreDword(uint32_t address, uint32_t value) { return CheckedWrite(this, address, value); }

uint8_t* CodePageHandlerDynRec::HostLoadPointer(uint32_t phys_page) {
    host_memory = old_handler->HostLoadPointer(phys_page);
    return host_memory;
}

uint8_t* CodePageHandlerDynRec::HostStorePointer(uint32_t phys_page) { return HostLoadPointer(phys_page); }

void CodePageHandlerDynRec::InvalidateRange(uint32_t offset, uint32_t count) {
    if (offset >= PAGE_SIZE || count == 0) return;
    if (count > PAGE_SIZE - offset) count = PAGE_SIZE - offset;
    if (CodeFree(this, offset, count)) return;
    Invalidate(this, offset, count, nullptr);
}

// ---- the pool ----

void DYNREC_CodePagesInit() {
    if (pool) return;
    pool = new CodePageHandlerDynRec[DYNREC_CODE_PAGES];
    for (uint32_t i = 0; i < DYNREC_CODE_PAGES; ++i) {
        pool[i].next = dynrec_code_pages.free;
        dynrec_code_pages.free = &pool[i];
    }
}

void DYNREC_ReleaseAllPages() {
    while (CodePageHandlerDynRec* h = dynrec_code_pages.first) Evict(h);
}

// Pages C0h-FFh may be the card's, which takes their narrow accesses itself: they get no entry.
void DYNREC_NoteStorePage(uint32_t linear) {
    const uint32_t lpage = linear >> 12;
    if ((lpage >= 0xC0 && lpage < 0x100) || dynrec_store_pages[lpage]) return;
    PageHandler* handler = paging_state.write_handler[lpage];
    if (!handler || (handler->flags & (PH_CODE | PH_ROM)) != PH_CODE) return;
    auto* h = static_cast<CodePageHandlerDynRec*>(handler);
    if (!h->active_blocks) return;
    if (store_page_count == STORE_PAGE_NOTES) DYNREC_ForgetStorePages();
    store_page_notes[store_page_count++] = lpage;
    dynrec_store_pages[lpage] = h;
}

void DYNREC_ForgetStorePages() {
    for (uint32_t i = 0; i < store_page_count; ++i) dynrec_store_pages[store_page_notes[i]] = nullptr;
    store_page_count = 0;
}

bool DYNREC_MakeCodePage(uint32_t linear, CodePageHandlerDynRec*& page) {
    page = nullptr;
    const uint32_t lpage = linear >> 12;
    if (!paging_state.read_host[lpage]) {
        uint8_t probe;
        if (PAGING_ReadHandler(lpage)->TryLoadByte(linear, probe)) return true;
    }
    PageHandler* h = PAGING_ReadHandler(lpage);
    if (h->flags & PH_CODE) {
        page = static_cast<CodePageHandlerDynRec*>(h);
        return false;
    }
    if (h->flags & PH_NO_CODE) {
        PAGING_PrimePage(linear);
        h = PAGING_ReadHandler(lpage);
        if (h->flags & PH_CODE) {
            page = static_cast<CodePageHandlerDynRec*>(h);
            return false;
        }
        if (h->flags & PH_NO_CODE) {
            LogOnce(logged_no_code, "DYNREC:Can't run code in this page");
            return false;
        }
    }
    uint32_t phys = lpage;
    if (!PAGING_TranslatePage(phys)) {
        LogOnce(logged_no_physpage, "DYNREC:Can't find physpage");
        return false;
    }
    // Only RAM and ROM hold code: video memory and other devices run in the interpreter.
    const bool ram = h == &MEMORY_RAMHandler(), rom = h == &MEMORY_ROMHandler();
    uint8_t* host = (ram || rom) && phys < MEMORY_PageCount() ? h->HostLoadPointer(phys) : nullptr;
    if (!host || MEMORY_HandlerForPage(phys) != h) {
        LogOnce(logged_no_code, "DYNREC:Can't run code in this page");
        return false;
    }

    CodePagePool& p = dynrec_code_pages;
    if (!p.free) {
        CodePageHandlerDynRec* victim = p.first;
        if (victim == dynrec_decode.page) {
            if (victim->next) victim = victim->next;
            else LogOnce(logged_links, "DYNREC:Invalid cache links");
        }
        Evict(victim);
    }
    CodePageHandlerDynRec* c = p.free;
    p.free = c->next;
    c->next = nullptr;
    c->previous = p.last;
    if (p.last) p.last->next = c;
    else p.first = c;
    p.last = c;

    c->old_handler = h;
    c->physical_page = phys;
    c->host_memory = host;
    c->active_blocks = 0;
    c->release_countdown = RELEASE_WRITES;
    c->flags = (h->flags | PH_CODE) & ~static_cast<uint64_t>(PH_HOST_WRITE);
    std::memset(c->buckets, 0, sizeof c->buckets);
    std::memset(c->code_counts, 0, sizeof c->code_counts);
    std::free(c->invalidation_map);
    c->invalidation_map = nullptr;

    MEMORY_InstallPageHandler(phys, 1, c);
    // Every linked entry, so that no other linear alias of the page keeps writing past it.
    PAGING_FlushLinked();
    page = c;
    return false;
}

// The block found moves to the front of its bucket: the blocks of a loop that returns to the run
// function (a near RET, an indirect jump) are found again at the first step.
CacheBlock* DYNREC_FindBlock(CodePageHandlerDynRec* page, uint32_t offset) {
    CacheBlock** head = &page->buckets[1 + (offset >> 4)];
    for (CacheBlock** at = head; *at; at = &(*at)->bucket_next) {
        CacheBlock* b = *at;
        if (b->start != offset) continue;
        if (b->mode_tag != DYNREC_CurrentModeTag()) return nullptr;
        if (at != head) {
            *at = b->bucket_next;
            b->bucket_next = *head;
            *head = b;
        }
        return b;
    }
    return nullptr;
}

bool DYNREC_StoreHitsRunningBlock(uint32_t linear, uint32_t value, uint32_t n) {
    const CacheBlock* running = dynrec_running_block;
    if (!running || !MEMORY_HostBase()) return false;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t a = linear + i;
        uint32_t phys = a >> 12;
        if (!PAGING_TranslatePage(phys) || phys >= MEMORY_PageCount()) continue;   // it faults or is no RAM
        PageHandler* handler = MEMORY_HandlerForPage(phys);
        if (!(handler->flags & PH_CODE)) continue;
        auto* h = static_cast<CodePageHandlerDynRec*>(handler);
        const uint32_t o = a & OFFSET_MASK;
        if (!h->code_counts[o] || h->host_memory[o] == static_cast<uint8_t>(value >> (8 * i))) continue;
        for (uint32_t b = 1 + (o >> 4);; --b) {
            for (const CacheBlock* r = h->buckets[b]; r; r = r->bucket_next) {
                const CacheBlock* main = r->bucket ? r : r->cross;
                if (r->start <= o && r->end >= o && (main == running || r == running)) {
                    // What the byte's own checked store does: counted, its translations freed.
                    CountChanges(h, o, 1);
                    Invalidate(h, o, 1, running);
                    cpu_state.exception.number = DYNREC_SMC_EXCEPTION;
                    return true;
                }
            }
            if (b == 0) break;
        }
    }
    return false;
}

void DYNREC_InvalidatePhysical(uint32_t physical, uint32_t count) {
    if (!dynrec_code_pages.first || count == 0 || !MEMORY_HostBase()) return;
    const uint64_t end = static_cast<uint64_t>(physical) + count;
    const uint64_t pages = MEMORY_PageCount();
    for (uint64_t a = physical; a < end;) {
        const uint64_t page = a >> 12;
        if (page >= pages) break;
        const uint64_t page_end = (page + 1) << 12;
        const uint64_t stop = end < page_end ? end : page_end;
        PageHandler* h = MEMORY_HandlerForPage(static_cast<uint32_t>(page));
        if (h->flags & PH_CODE)
            static_cast<CodePageHandlerDynRec*>(h)->InvalidateRange(static_cast<uint32_t>(a & OFFSET_MASK),
                                                                    static_cast<uint32_t>(stop - a));
        a = stop;
    }
}
