// The code cache: one area of host code used as a ring of blocks, the table of block records,
// and their allocation, splitting and release.
//
// The area is a memory object mapped twice: an executable view (placed near the program's data)
// and a writable view anywhere. No
// mapping is ever both writable and executable.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "chipset/memory.h"
#include "frontend/log.h"
#include "machine/host.h"
#include "processor/cpu.h"
#include "processor/lazyflags.h"
#include "processor/paging.h"
#include "processor/recompiler/dynrec.h"
#include "processor/recompiler/dynrec_internal.h"
#include "processor/recompiler/emit.h"

CacheState dynrec_cache;
CacheBlock dynrec_link_blocks[3];
BlockRunnerFn dynrec_block_runner = nullptr;

namespace {

constexpr size_t LINK_STUB_0 = 0x00;
constexpr size_t LINK_STUB_1 = 0x20;
constexpr size_t RUNNER_STUB = 0x40;
constexpr size_t EXCEPTION_TAIL = 0x60;
constexpr size_t NO_PREDICTION_STUB = 0xC0;   // never reached: an unlinked prediction matches nothing
constexpr size_t SPLIT_LEFTOVER = 16;   // leftovers this small stay with the block
constexpr intptr_t REACH = 0x7FFFFFFF;
constexpr uintptr_t HINT_STEP = 0x1000000;   // 16 MiB between placement tries

CacheBlock* cache_blocks = nullptr;
// Records on the free list as far as this file's pushes and takes go: never more than are there,
// so a count above the margin needs no walk of the list.
uint32_t free_count = 0;
// Records from this index on were never taken: free, and still the zeroed pages they came in, so
// that only the records a run uses take memory.
uint32_t untouched = 0;

uint8_t* BlockSpaceEnd() { return dynrec_cache.area + DYNREC_AREA_STUBS + DYNREC_BLOCK_SPACE; }

// The lowest and highest byte of the guest variables translated code addresses.
void DataExtent(uintptr_t& lo, uintptr_t& hi) {
    struct Span {
        const void* at;
        size_t bytes;
    };
    const Span spans[] = {
        {&guest_regs, sizeof guest_regs},
        {&guest_segs, sizeof guest_segs},
        {&cpu_state, sizeof cpu_state},
        {&lazy_flags, sizeof lazy_flags},
        {&cycles_left_slice, sizeof cycles_left_slice},
        {&cycles_banked, sizeof cycles_banked},
        {&paging_state, sizeof paging_state},
        {&dynrec_running_block, sizeof dynrec_running_block},
        {&dynrec_callback_number, sizeof dynrec_callback_number},
        {&dynrec_link_blocks, sizeof dynrec_link_blocks},
        {&dynrec_cache, sizeof dynrec_cache},
        {&GuestMemoryBase, sizeof GuestMemoryBase},
    };
    lo = UINTPTR_MAX;
    hi = 0;
    for (const Span& s : spans) {
        const auto a = reinterpret_cast<uintptr_t>(s.at);
        if (a < lo) lo = a;
        if (a + s.bytes > hi) hi = a + s.bytes;
    }
}

bool InReach(uintptr_t view, uintptr_t lo, uintptr_t hi) {
    const intptr_t far_below = static_cast<intptr_t>(hi) - static_cast<intptr_t>(view);
    const intptr_t far_above = static_cast<intptr_t>(view + DYNREC_AREA_SIZE) - static_cast<intptr_t>(lo);
    return far_below < REACH && far_above < REACH;
}

// Maps the executable view of fd within reach of the data: tries hints below the data first,
// then above it. Null when nothing in reach is free.
uint8_t* MapExecutableNearData(int fd) {
    uintptr_t lo = 0, hi = 0;
    DataExtent(lo, hi);
    const uintptr_t page_mask = ~static_cast<uintptr_t>(PAGE_SIZE - 1);
    for (int side = 0; side < 2; ++side) {
        for (uintptr_t step = 1; step < 120; ++step) {
            uintptr_t hint;
            if (side == 0) {
                const uintptr_t back = step * HINT_STEP + DYNREC_AREA_SIZE;
                if (back > lo) break;
                hint = (lo - back) & page_mask;
            } else {
                hint = (hi + step * HINT_STEP) & page_mask;
            }
            if (!InReach(hint, lo, hi)) break;
            void* p = mmap(reinterpret_cast<void*>(hint), DYNREC_AREA_SIZE, PROT_READ | PROT_EXEC,
                           MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
            if (p == MAP_FAILED) continue;
            // Kernels that do not know the flag take the address as a hint only.
            if (reinterpret_cast<uintptr_t>(p) != hint || !InReach(hint, lo, hi)) {
                munmap(p, DYNREC_AREA_SIZE);
                continue;
            }
            return static_cast<uint8_t*>(p);
        }
    }
    return nullptr;
}

// The two views of one memory object. False (nothing mapped) when either cannot be made.
bool MakeArea(const char*& reason) {
    const int fd = memfd_create("velmor-dynrec", MFD_CLOEXEC);
    if (fd < 0) {
        reason = "no memory object for the code cache";
        return false;
    }
    if (ftruncate(fd, static_cast<off_t>(DYNREC_AREA_SIZE)) != 0) {
        close(fd);
        reason = "the code cache's memory object cannot be sized";
        return false;
    }
    void* w = mmap(nullptr, DYNREC_AREA_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (w == MAP_FAILED) {
        close(fd);
        reason = "the code cache cannot be mapped";
        return false;
    }
    uint8_t* x = MapExecutableNearData(fd);
    close(fd);
    if (!x) {
        munmap(w, DYNREC_AREA_SIZE);
        reason = "no executable mapping of the code cache within reach of the guest state";
        return false;
    }
    // Every page of the area now: a translation that first touched them would take a page fault
    // and a zeroed page from the kernel per page while the guest waits. The executable view maps
    // what is already there a stretch per fault, so it is left to fill as blocks run (and the
    // memory figure counts the area once). Kernels without the request fault pages in as the
    // ring reaches them.
    madvise(w, DYNREC_AREA_SIZE, MADV_POPULATE_WRITE);
    dynrec_cache.writable = static_cast<uint8_t*>(w);
    dynrec_cache.area = x;
    dynrec_cache.write_offset = dynrec_cache.writable - dynrec_cache.area;
    return true;
}

void WriteStub(size_t offset, std::initializer_list<uint8_t> bytes) {
    std::memcpy(dynrec_cache.writable + offset, bytes.begin(), bytes.size());
}

void PushFree(CacheBlock* b) {
    b->next = dynrec_cache.free_records;
    dynrec_cache.free_records = b;
    ++free_count;
}

// Exit i of b back to its link record.
void ClearLink(CacheBlock* b, int i) {
    b->link[i].to = &dynrec_link_blocks[i];
    b->link[i].code = dynrec_link_blocks[i].code;
    b->link[i].next = nullptr;
    if (i == DYNREC_PREDICTED_LINK) {
        b->predicted = DYNREC_NO_PREDICTION;
        b->predicted_entry = nullptr;
    }
}

// Takes b out of the incoming list of exit i of its target.
void UnlinkFromTarget(CacheBlock* b, int i) {
    CacheBlock* to = b->link[i].to;
    if (to && to != &dynrec_link_blocks[i]) {
        for (CacheBlock** at = &to->link[i].from; *at; at = &(*at)->link[i].next) {
            if (*at == b) {
                *at = b->link[i].next;
                break;
            }
        }
    }
    ClearLink(b, i);
}

void RemoveFromBucket(CacheBlock* b) {
    for (CacheBlock** at = &b->page->buckets[b->bucket]; *at; at = &(*at)->bucket_next) {
        if (*at == b) {
            *at = b->bucket_next;
            break;
        }
    }
    b->bucket_next = nullptr;
}

bool MaskMarks(const CacheBlock* b, uint32_t offset) {
    if (!b->wmask || offset < b->wmask_start) return false;
    const uint32_t i = offset - b->wmask_start;
    return i < b->wmask_length && b->wmask[i] != 0;
}

// The whole block space one free record, the others never taken: as the cache starts, and again
// once it holds nothing (a machine's end), so that the next machine's translations take their
// records in order from warm memory instead of the ones its predecessor left scattered.
void StartRing() {
    std::memset(static_cast<void*>(cache_blocks), 0, untouched * sizeof(CacheBlock));   // as they came
    dynrec_cache.free_records = nullptr;
    free_count = 0;
    untouched = 0;
    CacheBlock* all = CacheBlock_Take();
    all->code = dynrec_cache.area + DYNREC_AREA_STUBS;
    all->size = DYNREC_BLOCK_SPACE;
    dynrec_cache.first = dynrec_cache.active = all;
    dynrec_cache.emit_position = all->code;
}

}  // namespace

void DYNREC_CacheInit(bool enable) {
    if (!enable || dynrec_cache.initialised) return;
    dynrec_cache.initialised = true;
    const char* reason = nullptr;
    if (!MakeArea(reason)) {
        GFX_PrintLog("DYNREC:%s, running the normal core", reason);
        return;
    }
    // Before any record's links name them.
    dynrec_link_blocks[0].code = dynrec_cache.area + LINK_STUB_0;
    dynrec_link_blocks[1].code = dynrec_cache.area + LINK_STUB_1;
    dynrec_link_blocks[DYNREC_PREDICTED_LINK].code = dynrec_cache.area + NO_PREDICTION_STUB;
    // Below 2 GiB where the host gives room there: a block's entry then names its record with a
    // 32-bit immediate (emitters take the long form for a record above).
    void* low = mmap(nullptr, DYNREC_RECORDS * sizeof(CacheBlock), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    cache_blocks = low != MAP_FAILED ? static_cast<CacheBlock*>(low)
                                     : static_cast<CacheBlock*>(std::calloc(DYNREC_RECORDS, sizeof(CacheBlock)));
    if (!cache_blocks) FatalExit("Allocating cache_blocks has failed");
    StartRing();

    WriteStub(LINK_STUB_0, {0xB8, BR_LINK0, 0x00, 0x00, 0x00, 0xC3});   // mov eax, 2; ret
    WriteStub(LINK_STUB_1, {0xB8, BR_LINK1, 0x00, 0x00, 0x00, 0xC3});   // mov eax, 3; ret
    WriteStub(NO_PREDICTION_STUB, {0xB8, BR_NEXT, 0x00, 0x00, 0x00, 0xC3});   // mov eax, 0; ret
    std::memcpy(DYNREC_Writable(dynrec_cache.area + RUNNER_STUB), DYNREC_RUNNER_CODE, sizeof(DYNREC_RUNNER_CODE));
    dynrec_cache.emit_position = dynrec_cache.area + EXCEPTION_TAIL;
    DYNREC_EmitExceptionTail();
    dynrec_cache.emit_position = dynrec_cache.first->code;
    // The exception tail runs in a block's frame: one unwind rule covers it and the block space.
    DYNREC_RegisterUnwindInfo(dynrec_cache.area + RUNNER_STUB, dynrec_cache.area + EXCEPTION_TAIL,
                              DYNREC_AREA_SIZE - EXCEPTION_TAIL);
    dynrec_block_runner = reinterpret_cast<BlockRunnerFn>(dynrec_cache.area + RUNNER_STUB);

    DYNREC_CodePagesInit();
}

void DYNREC_CacheClose() {
    if (!dynrec_cache.area) return;
    DYNREC_ReleaseAllPages();
    StartRing();
}

CacheBlock* CacheBlock_Take() {
    CacheBlock* b = dynrec_cache.free_records;
    if (!b) {
        if (untouched == DYNREC_RECORDS) FatalExit("Ran out of CacheBlocks");
        // Zeroed: its links are set when it is closed, and a null target is no link to undo.
        return &cache_blocks[untouched++];
    }
    dynrec_cache.free_records = b->next;
    b->next = nullptr;
    if (free_count != 0) --free_count;
    return b;
}

namespace {

// A translation takes at most a few records (its split, a continuation). Small translations (a
// block of one interpreted instruction is about 64 bytes) can use up the records before the
// ring is full: with fewer than RECORD_MARGIN left the ring goes round early, and a translation
// made while fewer than RECORD_RESERVE are free takes the records of the oldest ones ahead of
// it, however large those are, so the ring moves on instead of making every new block at its
// start over the one before.
constexpr uint32_t RECORD_MARGIN = 16, RECORD_RESERVE = 64;

bool RecordsLeft(uint32_t want) {
    const uint32_t never_taken = DYNREC_RECORDS - untouched;
    if (never_taken > want || free_count > want - never_taken) return true;
    const CacheBlock* f = dynrec_cache.free_records;
    for (uint32_t i = never_taken; i < want && f; ++i) f = f->next;
    return f != nullptr;
}

}  // namespace

void CacheBlock_OpenActive() {
    CacheBlock* a = dynrec_cache.active;
    if (a->page) CacheBlock_Free(a);
    uint64_t size = a->size;
    CacheBlock* n = a->next;
    while ((size < DYNREC_BLOCK_ROOM || !RecordsLeft(RECORD_RESERVE)) && n) {
        size += n->size;
        CacheBlock* after = n->next;
        if (n->page) CacheBlock_Free(n);
        PushFree(n);
        n = after;
    }
    a->next = n;
    a->size = size;
    dynrec_cache.emit_position = a->code;
}

void CacheBlock_Close() {
    DYNREC_EmitPendingExits();
    CacheBlock* a = dynrec_cache.active;
    for (int i = 0; i < 3; ++i) {
        ClearLink(a, i);
        a->link[i].from = nullptr;
    }
    const uint64_t written = static_cast<uint64_t>(dynrec_cache.emit_position - a->code);
    if (written > a->size) {
        if (a->next)
            FatalExit("CacheBlock overrun 2 written %d size %d", static_cast<int>(written), static_cast<int>(a->size));
        if (written > a->size + DYNREC_SLACK) FatalExit("CacheBlock overrun 1 %d", static_cast<int>(written - a->size));
        dynrec_cache.active = dynrec_cache.first;
        return;
    }
    if (a->size - written > SPLIT_LEFTOVER) {
        CacheBlock* r = CacheBlock_Take();
        const uint64_t aligned = (written + 15) & ~uint64_t{15};
        r->code = a->code + aligned;
        r->size = a->size - aligned;
        r->next = a->next;
        a->size = aligned;
        a->next = r;
    }
    // The next translation needs a full room of block space ahead of it, else the ring wraps.
    CacheBlock* n = a->next;
    const bool room =
        n && static_cast<size_t>(BlockSpaceEnd() - n->code) >= DYNREC_BLOCK_ROOM && RecordsLeft(RECORD_MARGIN);
    dynrec_cache.active = room ? n : dynrec_cache.first;
}

void CacheBlock_Free(CacheBlock* b) {
    if (!b->page) return;   // no live translation: already freed
    const bool continuation = b->bucket == 0;
    if (!continuation) {
        for (int i = 0; i < 3; ++i) {
            for (CacheBlock* c = b->link[i].from; c;) {
                CacheBlock* next = c->link[i].next;
                ClearLink(c, i);
                c = next;
            }
            b->link[i].from = nullptr;
            UnlinkFromTarget(b, i);
        }
    }
    CodePageHandlerDynRec* page = b->page;
    if (--page->active_blocks == 0) DYNREC_ForgetStorePages();
    page->release_countdown = 16;
    RemoveFromBucket(b);
    for (uint32_t o = b->start; o <= b->end && o < PAGE_SIZE; ++o) {
        uint8_t& count = page->code_counts[o];
        if (count != 0 && count != 0xFF && !MaskMarks(b, o)) --count;
    }
    b->page = nullptr;
    std::free(b->wmask);
    b->wmask = nullptr;
    b->wmask_start = b->wmask_length = 0;
    if (CacheBlock* other = b->cross) {
        b->cross = nullptr;
        other->cross = nullptr;
        CacheBlock_Free(other);
    }
    if (continuation) PushFree(b);
}

void CacheBlock_Link(CacheBlock* from, int i, CacheBlock* target) {
    from->link[i].to = target;
    from->link[i].code = target->code + DYNREC_LINKED_ENTRY;
    from->link[i].next = target->link[i].from;
    target->link[i].from = from;
}

void CacheBlock_Predict(CacheBlock* from, CacheBlock* target, uint32_t linear) {
    constexpr int i = DYNREC_PREDICTED_LINK;
    // A block freed while it ran keeps no links (its record may be reused before the target
    // goes); a two-page target needs its second page checked at every entry.
    if (!from || !from->page || from->bucket == 0 || !target->page || target->bucket == 0 || target->cross ||
        target->mode_tag != from->mode_tag)
        return;
    if (from->link[i].to == target && from->predicted == linear) return;
    UnlinkFromTarget(from, i);
    CacheBlock_Link(from, i, target);
    from->predicted = linear;
    from->predicted_entry = &paging_state.read_handler[linear >> 12];
}

bool DYNREC_CrossPage() {
    DecodeState& d = dynrec_decode;
    d.current_block->end = PAGE_SIZE - 1;
    const uint32_t next_linear = static_cast<uint32_t>((d.page_number + 1) << 12);
    // A block spans at most two pages: one continuation record joins its main record. A longer
    // instruction (a run of prefixes) goes to the interpreter.
    if (d.current_block != d.active_block) return false;
    // A next page that is not present faults when the crossing instruction runs, after what the
    // block does before it: the interpreter takes that instruction, and its fault, in order.
    uint32_t next_page = next_linear >> 12;
    if (paging_state.enabled && !PAGING_TranslatePage(next_page)) return false;
    MEMORY_ReadByte(next_linear);
    CodePageHandlerDynRec* page = nullptr;
    if (DYNREC_MakeCodePage(next_linear, page) || !page) return false;
    DYNREC_CountDecoded(PAGE_SIZE);
    CacheBlock* x = CacheBlock_Take();
    x->start = 0;
    x->end = 0;
    x->bucket = 0;
    x->cross = d.current_block;
    d.current_block->cross = x;
    x->bucket_next = page->buckets[0];
    page->buckets[0] = x;
    x->page = page;
    ++page->active_blocks;
    d.current_block = x;
    d.page_offset = 0;
    DYNREC_FetchFrom(page, d.page_number + 1);
    return true;
}
