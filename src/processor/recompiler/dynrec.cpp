// The dynamic core's run function: finds or translates the block at CS:EIP, runs it, links
// exits to the blocks they reach, and hands what translated code leaves out to the normal core
// one instruction at a time.
#include "processor/recompiler/dynrec.h"

#include <cstddef>

#include "chipset/pic.h"
#include "machine/host.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "processor/lazyflags.h"
#include "processor/paging.h"
#include "processor/recompiler/decoder.h"
#include "processor/recompiler/dynrec_internal.h"

CacheBlock* dynrec_running_block = nullptr;
uint32_t dynrec_callback_number = 0;

namespace {

constexpr uint32_t INTERPRET_REWRITES = 3;   // a start byte changed more often is interpreted

// A block at the offset translated under another mode would be found again and again in place
// of the translation made for this one: it goes first.
void FreeStale(CodePageHandlerDynRec* page, uint32_t offset) {
    for (CacheBlock* b = page->buckets[1 + (offset >> 4)]; b; b = b->bucket_next) {
        if (b->start == offset) {
            CacheBlock_Free(b);
            return;
        }
    }
}

// A block that runs on into the next page was translated from the frame that page had then; a
// remap since (EMS, a new page table) makes it stale.
bool CrossStillMapped(const CacheBlock* b, uint32_t linear) {
    if (!b->cross) return true;
    uint32_t next = (linear >> 12) + 1;
    return PAGING_TranslatePage(next) && b->cross->page && next == b->cross->page->physical_page;
}

// The code page of a linked, readable page straight from its lookup entry (what
// DYNREC_MakeCodePage finds first); null otherwise.
inline CodePageHandlerDynRec* LinkedCodePage(uint32_t linear) {
    const uint32_t lpage = linear >> 12;
    PageHandler* h = paging_state.read_handler[lpage];
    if (!paging_state.read_host[lpage] || !h || !(h->flags & PH_CODE)) return nullptr;
    return static_cast<CodePageHandlerDynRec*>(h);
}

// One instruction in the interpreter with a one-cycle slice, the rest of the slice banked.
int32_t InterpretOne() {
    cycles_banked += cycles_left_slice;
    cycles_left_slice = 1;
    return CoreNormal_Run();
}

}  // namespace

void CoreDynrec_Init() {}

int32_t CoreDynrec_Run() {
    if (!dynrec_cache.area) return CoreNormal_Run();
    for (;;) {
        const uint32_t linear = guest_segs.base[SEG_CS] + guest_regs.eip;
        CodePageHandlerDynRec* page = LinkedCodePage(linear);
        if (!page && DYNREC_MakeCodePage(linear, page)) {
            CPU_RaiseException(cpu_state.exception.number, cpu_state.exception.error_code);
            // A handler that faults on its own fetch again must still use up the slice.
            if (--cycles_left_slice <= 0) return 0;
            continue;
        }
        if (!page) return CoreNormal_Run();
        const uint32_t offset = linear & 0xFFF;
        CacheBlock* block = DYNREC_FindBlock(page, offset);
        if (block && !CrossStillMapped(block, linear)) {
            CacheBlock_Free(block);
            block = nullptr;
        }
        if (!block) {
            if (page->invalidation_map && page->invalidation_map[offset] > INTERPRET_REWRITES) {
                const int32_t saved = cycles_left_slice;
                cycles_left_slice = 1;
                const int32_t ret = CoreNormal_Run();
                if (ret != 0) {
                    cycles_banked += saved;
                    return ret;
                }
                cycles_left_slice = saved - 1;
                // HLT or a core switch in that instruction: the run loop takes over.
                if (cpu_core_run != CoreDynrec_Run || cycles_left_slice <= 0) return 0;
                continue;
            }
            FreeStale(page, offset);
            block = DYNREC_TranslateBlock(page, linear);
        }
        for (;;) {
            dynrec_running_block = nullptr;
            const uint32_t code = dynrec_block_runner(block->code, paging_state.read_host, dynrec_state_base);
            CacheBlock* linked = nullptr;
            if (code == BR_LINK0 || code == BR_LINK1) linked = DYNREC_LinkNext(code);
            dynrec_running_block = nullptr;   // no block runs: checked writes only invalidate now
            switch (code) {
                case BR_NEXT: break;
                case BR_CYCLES: return 0;
                case BR_LINK0:
                case BR_LINK1:
                    if (linked) {
                        block = linked;
                        continue;
                    }
                    break;
                case BR_INTERPRET: return InterpretOne();
                case BR_FLAGS:
                    if (guest_regs.flags & FLAG_TF) {
                        cpu_core_run = CoreDynrec_TrapRun;
                        return 0;
                    }
                    if ((guest_regs.flags & FLAG_IF) && PIC_PendingMask) return 0;
                    break;
                case BR_CALLBACK:
                    LazyFlags_Materialize();
                    return static_cast<int32_t>(dynrec_callback_number);
                case BR_SMC:
                    cpu_state.exception.number = 0;
                    return InterpretOne();
                default: FatalExit("Invalid return code %d", static_cast<int>(code));
            }
            break;
        }
    }
}

int32_t CoreDynrec_TrapRun() {
    const int32_t ret = CoreNormal_StepAndTrap();
    // A HLT in that instruction installed the halt runner: it resumes the dynamic core.
    if (cpu_core_run == CoreDynrec_TrapRun) cpu_core_run = CoreDynrec_Run;
    if (cpu_state.halt.old_run == CoreDynrec_TrapRun) cpu_state.halt.old_run = CoreDynrec_Run;
    return ret;
}

CacheBlock* DYNREC_LinkNext(uint32_t code) {
    const uint32_t linear = guest_segs.base[SEG_CS] + guest_regs.eip;
    PageHandler* h = PAGING_ReadHandler(linear >> 12);
    if (!(h->flags & PH_CODE)) return nullptr;
    CacheBlock* target = DYNREC_FindBlock(static_cast<CodePageHandlerDynRec*>(h), linear & 0xFFF);
    if (!target || !CrossStillMapped(target, linear)) return nullptr;
    CacheBlock* from = dynrec_running_block;
    // A block freed while it ran (its own unchecked write) keeps no links: its record may be
    // reused before the target goes. Links stay within one physical page and never touch a
    // two-page block: a jump through a link looks nothing up, so a remap of another page (EMS,
    // a new page table) must not be able to leave it pointing at the old frame's code.
    if (from && from->page && from->page == target->page && !from->cross && !target->cross) {
        const int i = code == BR_LINK1 ? 1 : 0;
        CacheBlock_Link(from, i, target);
    }
    return target;
}

const uint8_t* DYNREC_NextBlockCode() {
    const uint32_t linear = guest_segs.base[SEG_CS] + guest_regs.eip;
    CodePageHandlerDynRec* page = LinkedCodePage(linear);
    if (!page) return nullptr;
    CacheBlock* block = DYNREC_FindBlock(page, linear & 0xFFF);
    if (!block || !CrossStillMapped(block, linear)) return nullptr;
    CacheBlock_Predict(dynrec_running_block, block, linear);
    return block->code;
}

uint32_t DYNREC_ExceptionExit(uint32_t eip_delta, uint32_t instructions) {
    guest_regs.eip += eip_delta;
    cycles_left_slice -= static_cast<int32_t>(instructions);
    if (cpu_state.exception.number == DYNREC_SMC_EXCEPTION) return BR_SMC;
    CPU_RaiseException(cpu_state.exception.number, cpu_state.exception.error_code);
    return BR_NEXT;
}

// The exit whose target is known only at run time. First the predicted link: the linear address
// it was made for (zero-extended, so an unlinked one matches nothing), and the lookup entry of
// that page still naming the target's code page (a remap or a flush since leaves it another
// handler or none). The link was made under this block's mode tag, and nothing a block runs
// changes the tag without leaving it first; freeing the target unlinks it. With no prediction
// yet the routine is called at once, which makes one.
// Then the run function's checks, inline, where they are quickest to answer: a linked code page,
// the first block of the offset's bucket starting there under this block's mode tag, and no
// second page to check; that block is entered at once. Anything else falls through to the code
// after it (the routine's call). eip_in_eax: the exit has just stored EIP from eax.
void DYNREC_EmitBlockLookup(bool eip_in_eax) {
    const DecodeState& d = dynrec_decode;
    constexpr int P = DYNREC_PREDICTED_LINK;
    HostBytes p;
    // A field of this block's record: [abs32] for a record below 2 GiB, else [rdx + disp32] with
    // rdx loaded first.
    const CacheBlock* self = d.active_block;
    const bool low = DYNREC_RecordIsLow(self);
    const auto own = [&p, self, low](uint8_t reg_field, size_t offset) {
        if (low) {
            p.B({static_cast<uint8_t>(0x04 | reg_field << 3), 0x25});
            p.D(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(self) + offset));
        } else {
            p.B(static_cast<uint8_t>(0x82 | reg_field << 3)), p.D(static_cast<uint32_t>(offset));
        }
    };
    if (!eip_in_eax) p.B(0x8B), p.Var(HR_EAX, &guest_regs.eip);   // mov eax, [eip]
    p.B(0x03), p.Var(HR_EAX, &guest_segs.base[SEG_CS]);         // add eax, [cs base]
    if (!low) p.B({0x48, 0xBA}), p.Q(reinterpret_cast<uint64_t>(self));   // mov rdx, this block's record
    p.B({0x48, 0x3B}), own(HR_EAX, offsetof(CacheBlock, predicted));      // cmp rax, .predicted
    const unsigned mispredicted = p.Jump8(0x75);
    p.B({0x48, 0x8B}), own(HR_ECX, offsetof(CacheBlock, predicted_entry));   // mov rcx, .predicted_entry
    p.B({0x48, 0x8B, 0x09});                                                // mov rcx, [rcx]
    p.B({0x48, 0x8B}), own(HR_EDX, offsetof(CacheBlock, link[P].to));      // mov rdx, .link[P].to
    p.B({0x48, 0x3B, 0x4A, static_cast<uint8_t>(offsetof(CacheBlock, page))});   // cmp rcx, [rdx].page
    const unsigned remapped = p.Jump8(0x75);
    p.B({0xFF, 0x62, static_cast<uint8_t>(offsetof(CacheBlock, code))});   // jmp [rdx].code
    p.Land(mispredicted);
    p.B({0x48, 0x83}), own(7, offsetof(CacheBlock, predicted)), p.B(0xFF);   // cmp qword .predicted, -1
    p.B({0x0F, 0x84}), p.D(0);                                            // je the routine's call
    const unsigned to_call = p.n - 4;
    p.Land(remapped);
    uint8_t* const start = dynrec_cache.emit_position;
    p.Emit();

    const auto* page = reinterpret_cast<const uint8_t*>(d.page);
    const auto field = [page](const void* member) {
        return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(member) - page);
    };
    const uint32_t flags_at = field(&d.page->flags);
    const uint32_t bucket1_at = field(&d.page->buckets[1]);
    const uint32_t handlers_at = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(paging_state.read_handler) -
                                                       reinterpret_cast<const uint8_t*>(paging_state.read_host));
    HostBytes h;
    h.B({0x89, 0xC1, 0xC1, 0xE9, 12});                          // mov ecx, eax; shr ecx, 12
    h.B({0x48, 0x8D}), h.Var(HR_EDX, paging_state.read_host);   // lea rdx, [read_host]
    h.B({0x48, 0x83, 0x3C, 0xCA, 0x00});                        // cmp qword [rdx + rcx*8], 0
    const unsigned unlinked = h.Jump8(0x74);
    h.B({0x48, 0x8B, 0x94, 0xCA}), h.D(handlers_at);            // mov rdx, [rdx + rcx*8 + handlers]
    h.B({0x48, 0x85, 0xD2});                                    // test rdx, rdx
    const unsigned no_handler = h.Jump8(0x74);
    h.B({0xF7, 0x82}), h.D(flags_at), h.D(PH_CODE);             // test dword [rdx + flags], PH_CODE
    const unsigned no_code = h.Jump8(0x74);
    h.B({0x25}), h.D(PAGE_SIZE - 1);                            // and eax, FFFh
    h.B({0x89, 0xC1, 0xC1, 0xE9, 4});                           // mov ecx, eax; shr ecx, 4
    h.B({0x48, 0x8B, 0x94, 0xCA}), h.D(bucket1_at);             // mov rdx, [rdx + rcx*8 + bucket 1]
    h.B({0x48, 0x85, 0xD2});
    const unsigned empty = h.Jump8(0x74);
    static_assert(offsetof(CacheBlock, start) == 0);
    h.B({0x66, 0x39, 0x02});                                    // cmp [rdx].start, ax
    const unsigned elsewhere = h.Jump8(0x75);
    h.B({0x81, 0xBA}), h.D(offsetof(CacheBlock, mode_tag)), h.D(d.active_block->mode_tag);
    const unsigned other_mode = h.Jump8(0x75);
    h.B({0x48, 0x83, 0xBA}), h.D(offsetof(CacheBlock, cross)), h.B(0);   // cmp qword [rdx].cross, 0
    const unsigned two_pages = h.Jump8(0x75);
    h.B({0xFF, 0x62, static_cast<uint8_t>(offsetof(CacheBlock, code))});   // jmp [rdx].code
    for (const unsigned j : {unlinked, no_handler, no_code, empty, elsewhere, other_mode, two_pages}) h.Land(j);
    h.Emit();
    gen_patch_rel32(start + to_call);
}
