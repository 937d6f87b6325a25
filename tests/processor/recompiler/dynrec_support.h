// The recompiler's cache tests: a CPU machine with the code cache set up, translations made by
// hand (guest bytes counted as a decoder counts them, host code written by the test), and a
// check of every invariant the cache, the code pages and the links keep.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../cpu_support.h"
#include "processor/recompiler/dynrec.h"
#include "processor/recompiler/dynrec_internal.h"

// A CPU machine whose core is the dynamic one; the cache lives for the process.
struct DynrecMachine : CpuMachine {
    DynrecMachine() {
        DYNREC_CacheInit(true);
        dynrec_running_block = nullptr;
        CPU_SetCore(CORE_DYNAMIC);
    }
    // Guest code written through the memory accessors, so that code pages see it.
    void Guest(std::initializer_list<uint8_t> bytes, uint32_t at = CODE) {
        uint32_t a = at;
        for (uint8_t b : bytes) MEMORY_WriteByte(a++, b);
        guest_regs.eip = at;
    }
};

// Writes host code at the cache's emit position (through the writable view).
struct HostCode {
    void Bytes(std::initializer_list<uint8_t> bytes) {
        for (uint8_t b : bytes) Byte(b);
    }
    void Byte(uint8_t v) { *DYNREC_Writable(dynrec_cache.emit_position++) = v; }
    void Dword(uint32_t v) {
        for (int i = 0; i < 4; ++i) Byte(static_cast<uint8_t>(v >> (8 * i)));
    }
    void Qword(uint64_t v) {
        Dword(static_cast<uint32_t>(v));
        Dword(static_cast<uint32_t>(v >> 32));
    }
    // disp32 of a RIP-relative operand followed by tail more bytes of the instruction.
    void Rip(const void* target, int tail) {
        const uint8_t* next = dynrec_cache.emit_position + 4 + tail;
        Dword(static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(target) - next));
    }
    // The block's own record into dynrec_running_block; BR_CYCLES when the slice is used up. Laid
    // out as a translated entry: the compare first (a linked exit enters after it).
    void Entry(CacheBlock* b) {
        Bytes({0x83, 0x3D}), Rip(&cycles_left_slice, 1), Byte(0x00);   // cmp dword [cycles], 0
        Bytes({0x48, 0xB8}), Qword(reinterpret_cast<uint64_t>(b));
        Bytes({0x48, 0x89, 0x05}), Rip(&dynrec_running_block, 0);
        Bytes({0x7F, 0x06});                                          // jg over the return
        Return(BR_CYCLES);
    }
    void SubCycles(uint8_t n) { Bytes({0x83, 0x2D}), Rip(&cycles_left_slice, 1), Byte(n); }
    void AddEip(uint8_t n) { Bytes({0x83, 0x05}), Rip(&guest_regs.eip, 1), Byte(n); }
    void Callback(uint32_t n) { Bytes({0xC7, 0x05}), Rip(&dynrec_callback_number, 4), Dword(n); }
    // fn(edi, esi) from translated code, on a stack aligned for the call; the result stays in eax.
    void Call(const void* fn, uint32_t edi, uint32_t esi) {
        Bytes({0x48, 0x83, 0xEC, 0x08});                 // sub rsp, 8
        Byte(0xBF), Dword(edi);                          // mov edi, imm32
        Byte(0xBE), Dword(esi);                          // mov esi, imm32
        Bytes({0x48, 0xB8}), Qword(reinterpret_cast<uint64_t>(fn));
        Bytes({0xFF, 0xD0});                             // call rax
        Bytes({0x48, 0x83, 0xC4, 0x08});                 // add rsp, 8
    }
    void GuestWrite(uint32_t address, uint8_t value) {
        Call(reinterpret_cast<const void*>(&MEMORY_WriteByte), address, value);
    }
    void Return(uint32_t code) { Byte(0xB8), Dword(code), Byte(0xC3); }
    // mov rax, [&b->link[i].to]; jmp [rax + 16]
    void Link(CacheBlock* b, int i) {
        Bytes({0x48, 0xA1}), Qword(reinterpret_cast<uint64_t>(&b->link[i].to));
        Bytes({0xFF, 0x60, 0x10});
    }
};

// A translation made as the decoder makes one: the record opened and joined to its bucket, the
// guest bytes linear .. linear+length-1 counted as code (continuing on the next page when they
// cross), host code written by body (a bare return of BR_NEXT when none). Null when the page
// cannot hold code.
inline CacheBlock* HandBlock(uint32_t linear, uint32_t length, const std::function<void(HostCode&, CacheBlock*)>& body = {},
                             bool* crossed = nullptr) {
    CodePageHandlerDynRec* page = nullptr;
    if (DYNREC_MakeCodePage(linear, page) || !page) return nullptr;
    DecodeState& d = dynrec_decode;
    d = DecodeState{};
    d.code_start = d.op_start = linear;
    d.page = page;
    d.page_offset = linear & 0xFFF;
    d.code_counts = page->code_counts;
    d.invalidation_map = page->invalidation_map;
    d.page_number = linear >> 12;
    d.page_linear = linear & ~0xFFFu;
    CacheBlock_OpenActive();
    CacheBlock* b = dynrec_cache.active;
    d.active_block = d.current_block = b;
    b->start = static_cast<uint16_t>(linear & 0xFFF);
    b->bucket = 1 + (b->start >> 4);
    b->bucket_next = page->buckets[b->bucket];
    page->buckets[b->bucket] = b;
    b->page = page;
    ++page->active_blocks;
    b->mode_tag = DYNREC_CurrentModeTag();
    HostCode code;
    if (body) body(code, b);
    else code.Return(BR_NEXT);
    bool went_on = true;
    for (uint32_t i = 0; i < length; ++i) {
        if (d.page_offset > 0xFFF && !(went_on = DYNREC_CrossPage())) break;
        ++d.page_offset;
    }
    if (went_on) d.current_block->end = static_cast<uint16_t>(d.page_offset - 1);
    DYNREC_CountDecoded(d.page_offset);   // as the decoder counts a record's bytes, at its end
    if (crossed) *crossed = went_on;
    CacheBlock_Close();
    return b;
}

inline CodePageHandlerDynRec* CodePageOf(uint32_t phys) {
    PageHandler* h = MEMORY_HandlerForPage(phys >> 12);
    return (h->flags & PH_CODE) ? static_cast<CodePageHandlerDynRec*>(h) : nullptr;
}

inline bool InBucket(const CacheBlock* b) {
    if (!b->page) return false;
    for (const CacheBlock* r = b->page->buckets[b->bucket]; r; r = r->bucket_next)
        if (r == b) return true;
    return false;
}

// Every invariant of the cache; "" when all hold, else what broke. The walk of the free records
// (all 131072 of them at first) can be left out of checks made after every step.
inline std::string CacheInvariants(bool walk_free_records = true) {
    std::ostringstream bad;
    std::set<const CacheBlock*> chain, live_main;
    uint64_t total = 0;
    const uint8_t* expect = dynrec_cache.area + DYNREC_AREA_STUBS;
    bool active_seen = false;
    for (const CacheBlock* r = dynrec_cache.first; r; r = r->next) {
        if (!chain.insert(r).second) {
            bad << "area chain loops; ";
            break;
        }
        if (r->code != expect) bad << "stretch at " << static_cast<const void*>(r->code) << " out of order; ";
        if (r->size == 0 || (r->size % 16 != 0 && r->next)) bad << "stretch size " << r->size << "; ";
        expect = r->code + r->size;
        total += r->size;
        active_seen |= r == dynrec_cache.active;
        if (r->page) live_main.insert(r);
    }
    if (total != DYNREC_BLOCK_SPACE) bad << "stretches add up to " << total << "; ";
    if (!active_seen) bad << "active record not in the area chain; ";
    for (const CacheBlock* f = walk_free_records ? dynrec_cache.free_records : nullptr; f; f = f->next) {
        if (chain.count(f)) {
            bad << "free record in the area chain; ";
            break;
        }
    }
    // Pages: bucket membership, counts, the used list.
    std::set<const CacheBlock*> bucketed;
    size_t used = 0;
    for (const CodePageHandlerDynRec* p = dynrec_code_pages.first; p; p = p->next, ++used) {
        if (used > DYNREC_CODE_PAGES) {
            bad << "used list loops; ";
            break;
        }
        if (p->next && p->next->previous != p) bad << "used list back link; ";
        uint64_t records = 0;
        std::vector<unsigned> cover(4096, 0);
        for (uint32_t b = 0; b < 257; ++b) {
            for (const CacheBlock* r = p->buckets[b]; r; r = r->bucket_next) {
                ++records;
                bucketed.insert(r);
                if (r->page != p || r->bucket != b) bad << "record in the wrong bucket; ";
                if (b && 1u + (r->start >> 4) != b) bad << "start " << r->start << " in bucket " << b << "; ";
                if (b && !chain.count(r)) bad << "live block outside the area chain; ";
                if (!b && (!r->cross || r->cross->cross != r || !r->cross->page)) bad << "continuation without its main; ";
                for (uint32_t o = r->start; o <= r->end && o < 4096; ++o) ++cover[o];
            }
        }
        if (records != p->active_blocks) bad << "active blocks " << p->active_blocks << " for " << records << " records; ";
        for (uint32_t o = 0; o < 4096; ++o) {
            const unsigned want = cover[o] < 255 ? cover[o] : 255;
            if (p->code_counts[o] != want && p->code_counts[o] != 255) {
                bad << "code count " << unsigned{p->code_counts[o]} << " at " << o << " for " << cover[o] << " blocks; ";
                break;
            }
        }
        if (MEMORY_HandlerForPage(static_cast<uint32_t>(p->physical_page)) != p) bad << "used page not installed; ";
    }
    for (const CacheBlock* r : live_main)
        if (!bucketed.count(r)) bad << "live block in no bucket; ";
    // Links: every target live or a link record, every incoming list exact; a prediction exactly
    // while its link is made, for a one-page target of the same mode, with its page's entry.
    for (const CacheBlock* r : live_main) {
        const CacheBlock* predicted = r->link[DYNREC_PREDICTED_LINK].to;
        if ((r->predicted == DYNREC_NO_PREDICTION) != (predicted == &dynrec_link_blocks[DYNREC_PREDICTED_LINK]))
            bad << "prediction without its link, or a link without its prediction; ";
        if (r->predicted != DYNREC_NO_PREDICTION) {
            if (r->predicted_entry != &paging_state.read_handler[r->predicted >> 12])
                bad << "prediction with another page's entry; ";
            if (live_main.count(predicted) &&
                (predicted->cross || predicted->mode_tag != r->mode_tag || (r->predicted & 0xFFF) != predicted->start))
                bad << "prediction into a two-page block, another mode or another start; ";
        }
        for (int i = 0; i < 3; ++i) {
            const CacheBlock* to = r->link[i].to;
            const bool record = to == &dynrec_link_blocks[i];
            if (r->link[i].code != to->code + (record ? 0 : DYNREC_LINKED_ENTRY))
                bad << "exit " << i << " jumps elsewhere than its target's linked entry; ";
            if (to != &dynrec_link_blocks[i]) {
                if (!live_main.count(to)) {
                    bad << "exit " << i << " into a dead block; ";
                    continue;
                }
                bool listed = false;
                for (const CacheBlock* c = to->link[i].from; c; c = c->link[i].next) listed |= c == r;
                if (!listed) bad << "linked block missing from its target's list; ";
            }
            for (const CacheBlock* c = r->link[i].from; c; c = c->link[i].next)
                if (c->link[i].to != r) bad << "incoming list names a block that does not jump here; ";
        }
    }
    return bad.str();
}
