// Stand-in translator until the block decoder exists: every block is the entry code followed by
// the interpreter exit, so each instruction runs in the interpreter. Correct, not fast.
#include <cstring>

#include "processor/cpu.h"
#include "processor/recompiler/dynrec_internal.h"

DecodeState dynrec_decode;

namespace {

uint8_t* cycles_branch = nullptr;   // rel32 of the entry's jle, while its stub is pending

void Emit(const void* bytes, size_t n) {
    std::memcpy(DYNREC_Writable(dynrec_cache.emit_position), bytes, n);
    dynrec_cache.emit_position += n;
}
void Emit8(uint8_t v) { Emit(&v, 1); }
void Emit32(uint32_t v) { Emit(&v, 4); }
void Emit64(uint64_t v) { Emit(&v, 8); }
// disp32 of a RIP-relative operand; tail is the bytes of the instruction after the disp.
void EmitRipDisp(const void* target, size_t tail) {
    const uint8_t* next = dynrec_cache.emit_position + 4 + tail;
    Emit32(static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(target) - next));
}

}  // namespace

CacheBlock* DYNREC_TranslateBlock(CodePageHandlerDynRec* page, uint32_t linear) {
    const uint32_t offset = linear & 0xFFF;
    DecodeState& d = dynrec_decode;
    d = DecodeState{};
    d.code = d.code_start = d.op_start = linear;
    d.page = page;
    d.page_offset = offset;
    d.code_counts = page->code_counts;
    d.invalidation_map = page->invalidation_map;
    d.page_number = linear >> 12;

    CacheBlock_OpenActive();
    CacheBlock* b = dynrec_cache.active;
    d.active_block = d.current_block = b;
    b->start = static_cast<uint16_t>(offset);
    b->bucket = 1 + (offset >> 4);
    b->bucket_next = page->buckets[b->bucket];
    page->buckets[b->bucket] = b;
    b->page = page;
    ++page->active_blocks;
    b->mode_tag = DYNREC_CurrentModeTag();

    // mov rax, block; mov [dynrec_running_block], rax
    Emit8(0x48), Emit8(0xB8), Emit64(reinterpret_cast<uint64_t>(b));
    Emit8(0x48), Emit8(0x89), Emit8(0x05), EmitRipDisp(&dynrec_running_block, 0);
    // mov eax, [cycles_left_slice]; cmp eax, 0; jle cycles stub
    Emit8(0x8B), Emit8(0x05), EmitRipDisp(&cycles_left_slice, 0);
    Emit8(0x83), Emit8(0xF8), Emit8(0x00);
    Emit8(0x0F), Emit8(0x8E);
    cycles_branch = dynrec_cache.emit_position;
    Emit32(0);

    DYNREC_CountUp(page->code_counts[offset]);
    b->end = b->start;

    // sub dword [cycles_left_slice], 1; mov eax, BR_INTERPRET; ret
    Emit8(0x83), Emit8(0x2D), EmitRipDisp(&cycles_left_slice, 1), Emit8(0x01);
    Emit8(0xB8), Emit32(BR_INTERPRET), Emit8(0xC3);
    CacheBlock_Close();
    return b;
}

void DYNREC_EmitPendingExits() {
    if (!cycles_branch) return;
    uint8_t* stub = dynrec_cache.emit_position;
    const uint32_t rel = static_cast<uint32_t>(stub - (cycles_branch + 4));
    std::memcpy(DYNREC_Writable(cycles_branch), &rel, 4);
    Emit8(0xB8), Emit32(BR_CYCLES), Emit8(0xC3);   // mov eax, BR_CYCLES; ret
    cycles_branch = nullptr;
}
