#include "processor/recompiler/emit.h"

#include <cstring>

#include "machine/host.h"
#include "processor/cpu.h"
#include "processor/lazyflags.h"
#include "processor/recompiler/routines.h"

PendingExits dynrec_pending;
uint32_t dynrec_saved_edi;
FlagPatchList dynrec_flag_calls;

namespace {

inline uint8_t* Pos() { return dynrec_cache.emit_position; }

}  // namespace

extern "C" void __register_frame(void*);

namespace {

struct FrameWriter {
    uint8_t* bytes;
    size_t n = 0;
    void U8(uint8_t v) { bytes[n++] = v; }
    void U32(uint32_t v) { std::memcpy(bytes + n, &v, 4), n += 4; }
    void U64(uint64_t v) { std::memcpy(bytes + n, &v, 8), n += 8; }
    void Patch32(size_t at, uint32_t v) { std::memcpy(bytes + at, &v, 4); }
    // Pads the record begun at start (its length field) to 8 bytes and sets its length.
    void Close(size_t start) {
        while ((n - start) % 8 != 0) U8(0x00);   // DW_CFA_nop
        Patch32(start, static_cast<uint32_t>(n - start - 4));
    }
    void Fde(size_t cie, const uint8_t* begin, size_t range, std::initializer_list<uint8_t> cfa) {
        const size_t start = n;
        U32(0);
        U32(static_cast<uint32_t>(n - cie));   // distance back to the CIE
        U64(reinterpret_cast<uint64_t>(begin));
        U64(range);
        U8(0);                                 // no augmentation data
        for (uint8_t b : cfa) U8(b);
        Close(start);
    }
};

}  // namespace

void DYNREC_RegisterUnwindInfo(const uint8_t* runner, const uint8_t* blocks, size_t blocks_size) {
    static uint8_t frames[256];   // registered for the life of the process
    FrameWriter w{frames};
    const size_t cie = w.n;
    w.U32(0);
    w.U32(0);                                  // CIE id
    w.U8(1);                                   // version
    w.U8('z'), w.U8('R'), w.U8(0);
    w.U8(1);                                   // code alignment
    w.U8(0x78);                                // data alignment -8
    w.U8(16);                                  // return address: rip
    w.U8(1), w.U8(0x00);                       // FDE addresses are absolute 8-byte pointers
    w.Close(cie);
    // Runner, at its call: CFA = r13 + 24; return address, rbp, r13, rbx and r12 saved below it.
    w.Fde(cie, runner, sizeof(DYNREC_RUNNER_CODE), {0x0C, 13, 24, 0x90, 1, 0x86, 2, 0x8D, 3, 0x83, 4, 0x8C, 5});
    // Blocks: CFA = r13 - 24 (the runner's rsp at its call), return address just below.
    w.Fde(cie, blocks, blocks_size, {0x0F, 2, 0x7D, 0x68, 0x90, 1});
    w.U32(0);                                  // end of the records
    __register_frame(frames);
}

void gen_patch_rel32(uint8_t* field) {
    const int32_t rel = static_cast<int32_t>(Pos() - (field + 4));
    std::memcpy(DYNREC_Writable(field), &rel, 4);
}

void gen_patch_rel8(uint8_t* field) {
    const int8_t rel = static_cast<int8_t>(Pos() - (field + 1));
    *DYNREC_Writable(field) = static_cast<uint8_t>(rel);
}

void gen_unreachable_var() { FatalExit("DRC64:Unhandled memory reference"); }

namespace {
// The variables translated code names, weighed roughly by the bytes a one-byte displacement saves
// per translated instruction: the guest registers and segment bases first (the templates take
// them only within it), then the flag record, EIP and FLAGS, the block's own.
struct HotVar {
    const void* at;
    size_t size;
    unsigned weight;
};
uintptr_t ChooseStateBase() {
    const HotVar hot[] = {
        {&guest_regs.eax, 8 * sizeof(uint32_t), 64},
        {&guest_segs.base[0], sizeof guest_segs.base, 32},
        {&lazy_flags.op1, offsetof(LazyFlags, kind) + sizeof lazy_flags.kind, 32},
        {&guest_regs.eip, sizeof guest_regs.eip, 4},
        {&guest_regs.flags, sizeof guest_regs.flags, 4},
        {&cycles_left_slice, sizeof cycles_left_slice, 2},
        {&cpu_state.stack, sizeof cpu_state.stack.mask + sizeof cpu_state.stack.notmask, 2},
        {&dynrec_running_block, sizeof dynrec_running_block, 1},
    };
    const auto start = [](const HotVar& v) { return reinterpret_cast<intptr_t>(v.at); };
    // Some best window has a variable at its bottom or its top.
    intptr_t best = start(hot[0]);
    unsigned best_weight = 0;
    for (const HotVar& v : hot) {
        for (const intptr_t base : {start(v) + 128, start(v) + static_cast<intptr_t>(v.size) - 128}) {
            unsigned weight = 0;
            for (const HotVar& w : hot)
                if (start(w) >= base - 128 && start(w) + static_cast<intptr_t>(w.size) <= base + 128) weight += w.weight;
            if (weight > best_weight) best = base, best_weight = weight;
        }
    }
    return static_cast<uintptr_t>(best);
}
}  // namespace

extern const uintptr_t dynrec_state_base = ChooseStateBase();

void gen_and_reg_var(HostReg r, const void* var) { gen_op_var(0x23, 1, r, var); }
void gen_mov_var_rax(const void* var) { gen_op_var(0x8948, 2, HR_EAX, var); }
void gen_lea_reg_var(HostReg r, const void* var) { gen_op_var(0x8D48, 2, r, var); }

namespace {
constexpr uint8_t R11_FIELD = 3;   // r11 in a ModRM reg field with REX.R
void LoadR11(const void* var) { gen_op_var(0x8B44, 2, R11_FIELD, var); }    // mov r11d, [var]
void StoreR11(const void* var) { gen_op_var(0x8944, 2, R11_FIELD, var); }   // mov [var], r11d
}  // namespace

void gen_add_var_imm(const void* var, uint32_t imm, bool dword) {
    const int32_t s = dword ? static_cast<int32_t>(imm) : static_cast<int16_t>(imm);
    const bool short_imm = s >= -128 && s <= 127;
    if (dword) {
        if (short_imm) gen_op_var_imm(0x83, 1, 0, var, static_cast<uint8_t>(s), 1);
        else gen_op_var_imm(0x81, 1, 0, var, imm, 4);
        return;
    }
    // mov r11d, [var]; add r11w, ib or iw; mov [var], r11d.
    LoadR11(var);
    if (short_imm) gen_le(0xC3834166u | (uint64_t{static_cast<uint8_t>(s)} << 32), 5);
    else gen_le(0xC3814166u | (uint64_t{imm & 0xFFFF} << 32), 6);
    StoreR11(var);
}

void gen_add_var_imm_zx16(const void* var, uint32_t imm) {
    LoadR11(var);
    gen_le(0xC38141u | (uint64_t{imm} << 24), 7);           // add r11d, id
    gen_le(0xDBB70F45u, 4);                                 // movzx r11d, r11w
    StoreR11(var);
}

void gen_mov_var_imm(const void* var, uint32_t imm) { gen_op_var_imm(0xC7, 1, 0, var, imm, 4); }

void gen_sub_cycles(uint32_t count) {
    if (count <= 0x7F) gen_op_var_imm(0x83, 1, 5, &cycles_left_slice, count, 1);
    else gen_op_var_imm(0x81, 1, 5, &cycles_left_slice, count, 4);
}

void gen_mov_reg16_imm(HostReg r, uint16_t imm) { gen_le(0x66u | ((0xB8u + r) << 8) | (uint64_t{imm} << 16), 4); }
void gen_mov_reg8_imm(HostReg r, uint8_t imm) { gen_le((0xB0u + r) | (uint32_t{imm} << 8), 2); }
void gen_or_reg_reg(HostReg dst, HostReg src) { gen_le(0x09u | ((0xC0u | (src << 3) | dst) << 8), 2); }

void gen_add_reg_imm(HostReg r, uint32_t imm) { gen_le(0x81u | ((0xC0u + r) << 8) | (uint64_t{imm} << 16), 6); }

void gen_and_reg_imm(HostReg r, uint32_t imm) {
    const int32_t s = static_cast<int32_t>(imm);
    if (s >= -128 && s <= 127) gen_le(0x83u | ((0xE0u + r) << 8) | ((imm & 0xFFu) << 16), 3);
    else gen_le(0x81u | ((0xE0u + r) << 8) | (uint64_t{imm} << 16), 6);
}

void gen_load_reg_ptr(HostReg dst, HostReg ptr, bool dword) {
    const uint32_t modrm = (dst << 3) | ptr;   // ptr is never esp or ebp here
    if (dword) gen_le(0x8Bu | (modrm << 8), 2);
    else gen_le(0xB70Fu | (modrm << 16), 3);
}

void gen_add_reg_ptr(HostReg dst, HostReg ptr) { gen_le(0x03u | (((dst << 3) | ptr) << 8), 2); }

void gen_lea(HostReg dst, HostReg base, HostReg index, unsigned scale, int32_t disp) {
    const bool short_disp = disp >= -128 && disp <= 127;
    const uint64_t scale_bits = scale == 8 ? 3 : scale == 4 ? 2 : scale == 2 ? 1 : 0;
    const uint64_t d32 = static_cast<uint32_t>(disp);
    if (base == HR_ESP) {
        // No base: mod 0 with SIB base 5 means disp32 alone.
        const uint64_t modrm = 0x04u | (dst << 3), sib = (scale_bits << 6) | (index << 3) | 5;
        gen_le(0x8Du | (modrm << 8) | (sib << 16) | (d32 << 24), 7);
        return;
    }
    const uint64_t modrm = (short_disp ? 0x44u : 0x84u) | (dst << 3), sib = (scale_bits << 6) | (index << 3) | base;
    if (short_disp) gen_le(0x8Du | (modrm << 8) | (sib << 16) | ((d32 & 0xFF) << 24), 4);
    else gen_le(0x8Du | (modrm << 8) | (sib << 16) | (d32 << 24), 7);
}

uint8_t* gen_test_jnz_short(HostReg r, bool dword) {
    const uint64_t modrm = 0xC0u + 9u * r;
    if (dword) gen_le(0x0Bu | (modrm << 8) | (0x75u << 16), 4);
    else gen_le(0x0B66u | (modrm << 16) | (uint64_t{0x75} << 24), 5);
    uint8_t* field = Pos() - 1;
    return field;
}

uint8_t* gen_test_jnz_near(HostReg r, bool dword) {
    const uint64_t modrm = 0xC0u + 9u * r;
    gen_le((dword ? 0x0Bu : 0x0Au) | (modrm << 8) | (0x850Fu << 16), 8);   // rel32 0
    return Pos() - 4;
}

uint8_t* gen_jmp_near() {
    gen_le(0xE9, 5);
    return Pos() - 4;
}

void gen_return(uint32_t code) { gen_le(0xB8u | (uint64_t{code} << 8) | (uint64_t{0xC3} << 40), 6); }

void gen_ret() { gen_byte(0xC3); }

uint8_t* gen_call_aligned(const void* fn) {
    static const uint8_t align[] = {
        0x48, 0x8B, 0xC4,          // mov rax, rsp
        0x48, 0x83, 0xEC, 0x08,    // sub rsp, 8
        0x48, 0x83, 0xE4, 0xF0,    // and rsp, -16
        0x48, 0x83, 0xC4, 0x08,    // add rsp, 8
        0x50,                      // push rax (the saved rsp)
    };
    gen_bytes(align, sizeof(align));
    uint8_t* site = gen_call_plain(fn);
    gen_byte(0x5C);                // pop rsp
    return site;
}

void gen_link_exit(CacheBlock* block, unsigned i, bool after_cycles) {
    if (after_cycles && DYNREC_RecordIsLow(block)) {   // jmp [abs32 &link[i].code]
        const auto code = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&block->link[i].code));
        gen_le(0x2524FFu | (uint64_t{code} << 24), 7);
        return;
    }
    const uint64_t to = reinterpret_cast<uint64_t>(&block->link[i].to);
    gen_le2(0xA148u | (to << 16), (to >> 48) | (uint64_t{0x60FF} << 16) | (uint64_t{offsetof(CacheBlock, code)} << 32), 13);
}

void gen_call_condition(unsigned cc) {
    if (cc > 15) return;
    gen_call_plain(reinterpret_cast<const void*>(dynrec::condition[cc]));
}

void DYNREC_PendingFull() { FatalExit("DRC64:Pending exit table full"); }

uint8_t* dynrec_exception_tail = nullptr;

void DYNREC_EmitExceptionTail() {
    dynrec_exception_tail = Pos();
    gen_call_aligned(reinterpret_cast<const void*>(&DYNREC_ExceptionExit));
    gen_ret();
}

namespace {
void PatchRel32To(uint8_t* field, const uint8_t* target) {
    const int32_t rel = static_cast<int32_t>(target - (field + 4));
    std::memcpy(DYNREC_Writable(field), &rel, 4);
}
}  // namespace

namespace {
// mov esi, count; mov edi, delta; jmp the exception tail: 15 bytes put together in registers.
void ExceptionStub(uint32_t count, uint32_t delta) {
    const int32_t rel = static_cast<int32_t>(dynrec_exception_tail - (Pos() + 15));
    const uint64_t lo = 0xBEu | (uint64_t{count} << 8) | (uint64_t{0xBF} << 40) | (uint64_t{delta & 0xFFFF} << 48);
    const uint64_t hi = (delta >> 16) | (uint64_t{0xE9} << 16) | (uint64_t{static_cast<uint32_t>(rel)} << 24);
    gen_le2(lo, hi, 15);
}
}  // namespace

void DYNREC_EmitPendingExits() {
    // The exits of one instruction carry the same EIP delta and count: they share one stub.
    const uint8_t* shared = nullptr;
    uint32_t shared_delta = 0;
    uint64_t shared_count = 0;
    for (unsigned i = 0; i < dynrec_pending.count; ++i) {
        const PendingExit& e = dynrec_pending.entries[i];
        if (e.kind == PENDING_EXCEPTION && shared && e.eip_delta == shared_delta && e.instructions == shared_count) {
            PatchRel32To(e.branch, shared);
            continue;
        }
        gen_patch_rel32(e.branch);
        switch (e.kind) {
            case PENDING_EXCEPTION:
                shared = Pos();
                shared_delta = e.eip_delta;
                shared_count = e.instructions;
                ExceptionStub(static_cast<uint32_t>(e.instructions), e.eip_delta);
                break;
            case PENDING_CYCLES:
                gen_return(BR_CYCLES);
                break;
            case PENDING_STRING:
                if (e.eip_delta != 0) gen_add_var_imm(&guest_regs.eip, e.eip_delta, e.eip_dword);
                gen_return(BR_CYCLES);
                break;
        }
    }
    dynrec_pending.count = 0;
}

// Dead-flag patching. The inline forms keep the routine's result in eax; CMP and TEST lose the
// call altogether. A site longer than the call (an inline form of the routine) is jumped over to
// its end; a site that keeps a twin is always the 12-byte call. A rewritten site is a fixed
// pattern by kind and length, made when the site is noted (a template's with the template) and
// written with one 8-byte and one 4-byte store.
namespace {
enum FormShape : uint8_t { FORM_TWIN, FORM_INLINE, FORM_DROP };
struct FlagForm {
    FormShape shape;
    uint32_t head;   // FORM_INLINE: mov eax, edi; op eax, esi (or the one-operand op), low byte first
};
constexpr uint32_t Head(uint8_t op, uint8_t modrm) { return 0xF889u | (uint32_t{op} << 16) | (uint32_t{modrm} << 24); }
struct FlagForms {
    FlagForm by_kind[64] = {};
    constexpr FlagForms() {
        auto three = [this](uint64_t first, FormShape shape, uint32_t head) {
            for (uint64_t k = first; k < first + 3; ++k) by_kind[k] = {shape, head};
        };
        three(LF_ADD8, FORM_INLINE, Head(0x01, 0xF0));
        three(LF_OR8, FORM_INLINE, Head(0x09, 0xF0));
        three(LF_AND8, FORM_INLINE, Head(0x21, 0xF0));
        three(LF_SUB8, FORM_INLINE, Head(0x29, 0xF0));
        three(LF_XOR8, FORM_INLINE, Head(0x31, 0xF0));
        three(LF_INC8, FORM_INLINE, Head(0xFF, 0xC0));
        three(LF_DEC8, FORM_INLINE, Head(0xFF, 0xC8));
        three(LF_NEG8, FORM_INLINE, Head(0xF7, 0xD8));
        three(LF_CMP8, FORM_DROP, 0);
        three(LF_TEST8, FORM_DROP, 0);
    }
};
constexpr FlagForms kFlagForms;
constexpr uint64_t NOPS = 0x9090909090909090u;
// The head's bytes (head of them, 0 or 4), then the jump to the site's end and NOPs after it:
// EB rel8, or E9 rel32.
FlagPattern JumpPattern(uint32_t head_bytes, unsigned head, uint8_t length) {
    // The rewrite is 12 bytes whatever the site: a shorter one would lose the code after it.
    if (length < 12) [[unlikely]] FatalExit("DRC64:A flag site is shorter than its rewrite");
    const uint32_t rest = length - head - 2;
    const uint64_t jump = rest <= 0x7F ? (NOPS << 16) | (uint64_t{rest} << 8) | 0xEB
                                       : (NOPS << 40) | (uint64_t{rest - 3} << 8) | 0xE9;
    const uint64_t lo = head ? head_bytes | (jump << 32) : jump;
    const uint32_t hi = head ? static_cast<uint32_t>(jump >> 32) : static_cast<uint32_t>(NOPS);
    return {lo, hi, static_cast<uint8_t>(head ? 0 : length)};
}

}  // namespace

FlagPattern DYNREC_FlagPattern(const void* twin, uint64_t kind, uint8_t length) {
    const FlagForm f = kFlagForms.by_kind[kind & 63];
    if (f.shape == FORM_TWIN) {   // the same call with the twin's address
        const uint64_t to = reinterpret_cast<uint64_t>(twin);
        return {0xB848u | (to << 16), static_cast<uint32_t>(to >> 48) | (uint32_t{0xD0FF} << 16)};
    }
    return JumpPattern(f.head, f.shape == FORM_INLINE ? 4 : 0, length);
}

FlagPattern DYNREC_InlinePattern(uint8_t op, uint8_t modrm, uint8_t length) { return JumpPattern(Head(op, modrm), 4, length); }
FlagPattern DYNREC_DropPattern(uint8_t length) { return JumpPattern(0, 0, length); }

void DYNREC_PatchAllFlagCalls() {
    FlagPatchList& l = dynrec_flag_calls;
    for (unsigned i = 0; i < l.count; ++i) DYNREC_PatchFlagCall(l.entries[i]);
    l.count = 0;
    l.last_end = nullptr;
}

void DYNREC_FlagListFull() { FatalExit("DRC64:Flag patch list full"); }
