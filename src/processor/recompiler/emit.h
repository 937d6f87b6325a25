// The x86-64 back end of the recompiler: emitters that write host instructions at
// dynrec_cache.emit_position (an executable-view address; the bytes go through DYNREC_Writable),
// the block's entry code and exits, the pending exit stubs written when a block closes, and the
// flag-call patch list of the dead-flag optimisation.
//
// Guest variables (guest_regs, guest_segs, cpu_state, cycles_left_slice, the recompiler's
// scratch variables) are reached through rbp, which holds dynrec_state_base in every block: a
// variable is [rbp + disp8] within -128..127 of the base, [rbp + disp32] elsewhere, the same
// bytes wherever the code lies. Host addresses that are not variables (block records, routine
// addresses, run-time immediates) go through mov r64, imm64.
//
// Register roles within one guest instruction: edi first argument, esi second, edx third, ecx
// fourth (short-lived values too), eax result, ebx effective address (callee-saved, survives the
// calls of one instruction), r11 scratch within one emitter. Nothing is kept in host registers
// between guest instructions, but that a template's copy may read a register the copy right
// before it stored from the host register it was stored from.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "processor/recompiler/dynrec_internal.h"

enum HostReg : uint8_t { HR_EAX = 0, HR_ECX, HR_EDX, HR_EBX, HR_ESP, HR_EBP, HR_ESI, HR_EDI };

// Operand sizes as the routine tables index them.
enum OpSize : uint8_t { SZ_BYTE = 0, SZ_WORD = 1, SZ_DWORD = 2 };

// ---- the block runner and unwinding ----
// The runner keeps a frame pointer (r13) that translated code never touches, so that one unwind
// rule covers every block: a fatal exit thrown by a routine that translated code called unwinds
// through the block and the runner into the run function like through any host frame. Blocks are
// entered with the stack at 8 modulo 16, r12 holding the page lookup tables' address (the
// runner's second argument), so that a memory access reaches its page's entry in one load, and
// rbp the state base (its third). No block changes either; the routines it calls keep them
// (callee-saved).
inline constexpr uint8_t DYNREC_RUNNER_CODE[] = {
    0x55,                      // push rbp
    0x41, 0x55,                // push r13
    0x49, 0x89, 0xE5,          // mov r13, rsp
    0x53,                      // push rbx
    0x41, 0x54,                // push r12
    0x48, 0x83, 0xEC, 0x08,    // sub rsp, 8
    0x49, 0x89, 0xF4,          // mov r12, rsi
    0x48, 0x89, 0xD5,          // mov rbp, rdx
    0xFF, 0xD7,                // call rdi
    0x48, 0x83, 0xC4, 0x08,    // add rsp, 8
    0x41, 0x5C,                // pop r12
    0x5B,                      // pop rbx
    0x41, 0x5D,                // pop r13
    0x5D,                      // pop rbp
    0xC3,                      // ret
};
// Registers the unwind records of the runner (at runner, executable view) and the block space.
void DYNREC_RegisterUnwindInfo(const uint8_t* runner, const uint8_t* blocks, size_t blocks_size);

// ---- raw bytes ----
// Inline: a translation emits thousands of bytes. An instruction is put together in a register
// and written with one or two stores of it (never assembled in memory and read back, which
// would stall on store forwarding).
// The position is read once and written once: a store through the byte pointer could alias it.
inline void gen_bytes(const void* bytes, size_t n) {
    uint8_t* const at = dynrec_cache.emit_position;
    std::memcpy(DYNREC_Writable(at), bytes, n);
    dynrec_cache.emit_position = at + n;
}
// The low n bytes of v, n from 1 to 8, low byte first.
inline void gen_le(uint64_t v, unsigned n) {
    uint8_t* const at = dynrec_cache.emit_position;
    uint8_t* w = DYNREC_Writable(at);
    if (n == 8) {
        std::memcpy(w, &v, 8);
    } else if (n >= 4) {
        const uint32_t lo = static_cast<uint32_t>(v), hi = static_cast<uint32_t>(v >> (8 * (n - 4)));
        std::memcpy(w, &lo, 4);
        std::memcpy(w + n - 4, &hi, 4);
    } else if (n >= 2) {
        const uint16_t lo = static_cast<uint16_t>(v), hi = static_cast<uint16_t>(v >> (8 * (n - 2)));
        std::memcpy(w, &lo, 2);
        std::memcpy(w + n - 2, &hi, 2);
    } else {
        *w = static_cast<uint8_t>(v);
    }
    dynrec_cache.emit_position = at + n;
}
// n bytes, 9 to 16: the 8 of lo, then the low n - 8 of hi.
inline void gen_le2(uint64_t lo, uint64_t hi, unsigned n) {
    uint8_t* const at = dynrec_cache.emit_position;
    uint8_t* w = DYNREC_Writable(at);
    std::memcpy(w, &lo, 8);
    if (n == 16) {
        std::memcpy(w + 8, &hi, 8);
    } else if (n >= 12) {
        const uint32_t a = static_cast<uint32_t>(hi), b = static_cast<uint32_t>(hi >> (8 * (n - 12)));
        std::memcpy(w + 8, &a, 4);
        std::memcpy(w + n - 4, &b, 4);
    } else if (n >= 10) {
        const uint16_t a = static_cast<uint16_t>(hi), b = static_cast<uint16_t>(hi >> (8 * (n - 10)));
        std::memcpy(w + 8, &a, 2);
        std::memcpy(w + n - 2, &b, 2);
    } else {
        w[8] = static_cast<uint8_t>(hi);
    }
    dynrec_cache.emit_position = at + n;
}
inline void gen_byte(uint8_t v) { gen_le(v, 1); }
inline void gen_word(uint16_t v) { gen_le(v, 2); }
inline void gen_dword(uint32_t v) { gen_le(v, 4); }
inline void gen_qword(uint64_t v) { gen_le(v, 8); }
// Sets a rel32 (or rel8) field at an executable-view position to reach the emit position.
void gen_patch_rel32(uint8_t* field);
void gen_patch_rel8(uint8_t* field);

// ---- guest variables (through the state base) ----
// The base every block finds in rbp: fixed for the life of the process, chosen so that the
// hottest variables lie within a one-byte displacement of it (see emit.cpp).
extern const uintptr_t dynrec_state_base;
[[noreturn]] void gen_unreachable_var();   // fatal: a variable out of reach of the base
// ModRM with reg_field for [rbp + var - base] and its displacement, low byte first: the bytes
// (up to 5) and their count.
struct BaseOperand {
    uint64_t bytes;
    unsigned n;
};
inline BaseOperand DYNREC_BaseOperand(uint8_t reg_field, const void* var) {
    const intptr_t d = reinterpret_cast<intptr_t>(var) - static_cast<intptr_t>(dynrec_state_base);
    const uint64_t reg = uint64_t{reg_field} << 3;
    if (d >= -128 && d <= 127) return {0x45u | reg | (uint64_t{static_cast<uint8_t>(d)} << 8), 2};
    if (d < INT32_MIN || d > INT32_MAX) [[unlikely]] gen_unreachable_var();
    return {0x85u | reg | (uint64_t{static_cast<uint32_t>(d)} << 8), 5};
}
// var less the base, for an operand of another form (an index added); fatal out of reach.
inline int32_t DYNREC_BaseDisp32(const void* var) {
    const intptr_t d = reinterpret_cast<intptr_t>(var) - static_cast<intptr_t>(dynrec_state_base);
    if (d < INT32_MIN || d > INT32_MAX) [[unlikely]] gen_unreachable_var();
    return static_cast<int32_t>(d);
}
// True when var lies within a one-byte displacement of the base.
inline bool DYNREC_ShortReach(const void* var) {
    const intptr_t d = reinterpret_cast<intptr_t>(var) - static_cast<intptr_t>(dynrec_state_base);
    return d >= -128 && d <= 127;
}
// The op_bytes (0 to 3) opcode bytes of op, low byte first, then the operand [var] with reg_field.
inline void gen_op_var(uint32_t op, unsigned op_bytes, uint8_t reg_field, const void* var) {
    const BaseOperand m = DYNREC_BaseOperand(reg_field, var);
    gen_le(op | (m.bytes << (8 * op_bytes)), op_bytes + m.n);
}
// The same with its immediate of imm_bytes (1, 2 or 4) after the displacement, in one go.
inline void gen_op_var_imm(uint32_t op, unsigned op_bytes, uint8_t reg_field, const void* var, uint32_t imm,
                           unsigned imm_bytes) {
    const BaseOperand m = DYNREC_BaseOperand(reg_field, var);
    const unsigned at = op_bytes + m.n, n = at + imm_bytes;
    const uint64_t head = op | (m.bytes << (8 * op_bytes));   // at bytes, at most 8
    if (n <= 8) gen_le(head | (uint64_t{imm} << (8 * at)), n);
    else gen_le2(head | (at < 8 ? uint64_t{imm} << (8 * at) : 0), at < 8 ? uint64_t{imm} >> (64 - 8 * at) : imm, n);
}
// 8B: mov r32, [var]; 0F B7: movzx r32, word [var]. A word is loaded zero-extended: a 16-bit
// register write would merge with the register's old value, and a wider load of a word the
// code just stored would stall on store forwarding.
inline void gen_mov_reg_var(HostReg r, const void* var, bool dword) {
    if (dword) gen_op_var(0x8B, 1, r, var);
    else gen_op_var(0xB70F, 2, r, var);
}
// 0F B6: movzx r32, byte [var] (any of eax..edi, no REX).
inline void gen_movzx_reg_var8(HostReg r, const void* var) { gen_op_var(0xB60F, 2, r, var); }
// [66] 89: mov [var], r32/r16
inline void gen_mov_var_reg(const void* var, HostReg r, bool dword) {
    if (dword) gen_op_var(0x89, 1, r, var);
    else gen_op_var(0x8966, 2, r, var);
}
inline void gen_mov_reg8_var(HostReg r, const void* var) { gen_op_var(0x8A, 1, r, var); }   // 8A: mov r8, [var] (al..bl)
inline void gen_mov_var_reg8(const void* var, HostReg r) { gen_op_var(0x88, 1, r, var); }   // 88: mov [var], r8 (al..bl)
inline void gen_add_reg_var(HostReg r, const void* var) { gen_op_var(0x03, 1, r, var); }    // 03: add r32, [var]
void gen_and_reg_var(HostReg r, const void* var);                // 23: and r32, [var]
void gen_mov_var_rax(const void* var);                           // 48 89: mov [var], rax
void gen_lea_reg_var(HostReg r, const void* var);                // 48 8D: lea r64, [var]
// add [var], imm of 2 or 4 bytes (83 ib when it fits a signed byte). The word
// form replaces the low half alone, read and written whole through r11 (add r11w), so that
// the 32-bit reads that follow are forwarded from the store.
void gen_add_var_imm(const void* var, uint32_t imm, bool dword);
// dword [var] = (dword [var] + imm) & FFFFh, read and written whole through r11.
void gen_add_var_imm_zx16(const void* var, uint32_t imm);
void gen_mov_var_imm(const void* var, uint32_t imm);             // C7: mov dword [var], imm32
// sub [cycles_left_slice], count (83 /5 ib up to 7Fh, else 81 /5 id).
void gen_sub_cycles(uint32_t count);

// ---- registers ----
// B8+r id
inline void gen_mov_reg_imm(HostReg r, uint32_t imm) { gen_le((0xB8u + r) | (uint64_t{imm} << 8), 5); }
void gen_mov_reg16_imm(HostReg r, uint16_t imm);     // 66 B8+r iw
void gen_mov_reg8_imm(HostReg r, uint8_t imm);       // B0+r ib (al..bl)
// 48 B8+r iq
inline void gen_mov_reg64_imm(HostReg r, uint64_t imm) {
    gen_le2(0x48u | ((0xB8u + r) << 8) | (imm << 16), imm >> 48, 10);
}
// 89: mov dst32, src32
inline void gen_mov_reg_reg(HostReg dst, HostReg src) { gen_le(0x89u | ((0xC0u | (src << 3) | dst) << 8), 2); }
void gen_add_reg_imm(HostReg r, uint32_t imm);       // 81 C0+r id
// 66 83 C0+r ib when the word is a sign-extended byte, else 66 81 C0+r iw: the upper half stays.
inline void gen_add_reg16_imm(HostReg r, uint16_t imm) {
    if (static_cast<uint16_t>(static_cast<int8_t>(imm)) == imm)
        gen_le(0xC08366u | (uint64_t{r} << 16) | (uint64_t{imm & 0xFFu} << 24), 4);
    else gen_le(0xC08166u | (uint64_t{r} << 16) | (uint64_t{imm} << 24), 5);
}
void gen_and_reg_imm(HostReg r, uint32_t imm);       // 83 E0+r ib or 81 E0+r id
void gen_or_reg_reg(HostReg dst, HostReg src);       // 09: or dst32, src32
// movzx/movsx r32 in place from 8 or 16 bits (0F B6/BE/B7/BF C0+9r).
inline void gen_extend(HostReg r, bool from_word, bool sign) {
    const uint32_t op = (sign ? 0xBEu : 0xB6u) + (from_word ? 1u : 0u);
    gen_le(0x0Fu | (op << 8) | ((0xC0u + 9u * r) << 16), 3);
}
// mov r32, [r64] / movzx r32, word [r64] through a host pointer register.
void gen_load_reg_ptr(HostReg dst, HostReg ptr, bool dword);
void gen_add_reg_ptr(HostReg dst, HostReg ptr);      // 03: add r32, [r64]
// lea r32, [base + index*scale + disp]: base or index may be HR_ESP to mean "none" (the
// register roles never put a guest value in esp).
void gen_lea(HostReg dst, HostReg base, HostReg index, unsigned scale, int32_t disp);

// ---- branches ----
// or r, r; jnz short/near. Return the position of the rel8/rel32 field to patch. The near form
// with dword false tests the low byte (0A).
uint8_t* gen_test_jnz_short(HostReg r, bool dword);
uint8_t* gen_test_jnz_near(HostReg r, bool dword);
uint8_t* gen_jmp_near();                             // E9 rel32

// ---- calls and returns ----
void gen_return(uint32_t code);                      // mov eax, code; ret
void gen_ret();                                      // ret
// 48 B8 iq; FF D0 (12 bytes). Returns the position of the sequence, for the patch list.
inline uint8_t* gen_call_plain(const void* fn) {
    uint8_t* site = dynrec_cache.emit_position;
    const uint64_t target = reinterpret_cast<uint64_t>(fn);
    gen_le2(0xB848u | (target << 16), (target >> 48) | (uint64_t{0xD0FF} << 16), 12);
    return site;
}
// FF /2: call [slot], a variable that holds the routine's address (3 or 6 bytes). Returns the
// position of the call.
inline uint8_t* gen_call_slot(const void* slot) {
    uint8_t* site = dynrec_cache.emit_position;
    gen_op_var(0xFF, 1, 2, slot);
    return site;
}
// Saves rsp, aligns the stack to 16 for an ABI call, calls, restores rsp. Returns the position
// of its 12-byte mov rax/call rax part.
uint8_t* gen_call_aligned(const void* fn);
// mov rax, [&active->link[i].to]; jmp [rax + 16] (the target's code); right after the cycle
// subtraction, for a record below 2 GiB: jmp [&active->link[i].code] (past the target's compare).
void gen_link_exit(CacheBlock* block, unsigned i, bool after_cycles);
void gen_call_condition(unsigned cc);                // nothing for cc above 15

// ---- pending exits ----
enum PendingKind : uint8_t { PENDING_EXCEPTION = 0, PENDING_CYCLES = 1, PENDING_STRING = 2 };
// Most exits one translator records (LDS: two reads and a segment load; SGDT: two writes).
inline constexpr unsigned DYNREC_MAX_EXITS_PER_INSN = 4;
// Instructions in one block at most: 32, one more after STI or an SS load.
inline constexpr unsigned DYNREC_MAX_BLOCK_INSNS = 33;
inline constexpr unsigned DYNREC_PENDING_CAPACITY = DYNREC_MAX_BLOCK_INSNS * DYNREC_MAX_EXITS_PER_INSN + 1;
inline constexpr unsigned DYNREC_STUB_BYTES = 48;          // largest pending stub
inline constexpr unsigned DYNREC_MAX_INSN_BYTES = 640;     // largest translation of one instruction, its exits included

struct PendingExit {
    PendingKind kind;
    uint8_t* branch;        // rel32 field (executable view)
    uint32_t eip_delta;
    uint64_t instructions;
    bool eip_dword;         // string exit: 32-bit EIP add
};
struct PendingExits {
    PendingExit entries[DYNREC_PENDING_CAPACITY];
    unsigned count;
    // The furthest emit position an instruction may start at with room left for the stubs
    // recorded so far: set when a block opens, lowered by a stub's room with each exit recorded,
    // 0 once the table has no room for another instruction's exits.
    uintptr_t room;
};
extern PendingExits dynrec_pending;
// The end every exception stub jumps to: the aligned call of DYNREC_ExceptionExit, then ret
// with its result. Written once, in the code area's stub space, when the cache is made.
extern uint8_t* dynrec_exception_tail;
void DYNREC_EmitExceptionTail();
[[noreturn]] void DYNREC_PendingFull();
// Records a pending exit for the rel32 field; fatal on overflow (the decoder's room check keeps
// a block below the capacity).
inline void DYNREC_AddPendingExit(PendingKind kind, uint8_t* branch, uint32_t eip_delta, uint64_t instructions,
                                  bool eip_dword = false) {
    PendingExits& p = dynrec_pending;
    if (p.count >= DYNREC_PENDING_CAPACITY) [[unlikely]] DYNREC_PendingFull();
    p.entries[p.count++] = {kind, branch, eip_delta, instructions, eip_dword};
    const bool more = p.room > DYNREC_STUB_BYTES && p.count + 2 * DYNREC_MAX_EXITS_PER_INSN < DYNREC_PENDING_CAPACITY;
    p.room = more ? p.room - DYNREC_STUB_BYTES : 0;
}

// ---- flag-call patch list ----
// The flag-free form a site is rewritten into: its first 8 bytes and the 4 after them, known as
// soon as the site is (a template's is built with it), so patching is two stores.
struct FlagPattern {
    uint64_t lo;
    uint32_t hi;
    uint8_t cut = 0;   // the site's length where its patched form is a jump over all of it, else 0
};
// For a site of length bytes (12 or more: a 12-byte mov rax, imm64; call rax, or an inline form of
// its routine) of an operation of kind whose flag-free routine is twin: the patched form jumps to
// the site's end where it is longer than the call.
FlagPattern DYNREC_FlagPattern(const void* twin, uint64_t kind, uint8_t length = 12);
// An inline site of length bytes whose flag-free form is mov eax, edi; op eax, modrm (the
// operand already in place), then the jump to its end.
FlagPattern DYNREC_InlinePattern(uint8_t op, uint8_t modrm, uint8_t length);
// A site of length bytes whose flag-free form is nothing: a jump to its end (a multiply's flag
// work, after its product was stored).
FlagPattern DYNREC_DropPattern(uint8_t length);
struct FlagCall {
    uint8_t* site;
    FlagPattern patched;
};
struct FlagPatchList {
    FlagCall entries[DYNREC_MAX_BLOCK_INSNS + 1];
    unsigned count;
    // The end of the last entry's site where it may be cut off (its patched form a jump over
    // all of it), else its start (never the emit position: a site is at least 12 bytes), set by
    // the note that appended it; null after any other change of the list.
    uint8_t* last_end;
};
extern FlagPatchList dynrec_flag_calls;
// What a translated operation does to the list (see the table in emit.cpp).
enum FlagEffect : uint8_t {
    FLAGS_OVERWRITE,     // patch every record, then the list is this call
    FLAGS_READ_CARRY,    // the list becomes this call alone, earlier records stay unpatched
    FLAGS_APPEND,        // this call is appended
    FLAGS_READ_ALL,      // the list is emptied, this call not recorded
};
// Rewrites one call site into its flag-free form.
inline void DYNREC_PatchFlagCall(const FlagCall& call) {
    uint8_t* const w = DYNREC_Writable(call.site);
    std::memcpy(w, &call.patched.lo, 8);
    std::memcpy(w + 8, &call.patched.hi, 4);
}
void DYNREC_PatchAllFlagCalls();     // patch every record, then empty (POPF, and each overwrite)
inline void DYNREC_ClearFlagCalls() {
    dynrec_flag_calls.count = 0;
    dynrec_flag_calls.last_end = nullptr;
}
[[noreturn]] void DYNREC_FlagListFull();
// Applies effect for a call at site (null: none) with its patched form: once per instruction.
inline void DYNREC_NoteFlagCall(FlagEffect effect, uint8_t* site, FlagPattern patched) {
    FlagPatchList& l = dynrec_flag_calls;
    if (effect == FLAGS_OVERWRITE) {
        for (unsigned i = 0; i < l.count; ++i) DYNREC_PatchFlagCall(l.entries[i]);
        l.count = 0;
    } else if (effect != FLAGS_APPEND) {
        l.count = 0;
    }
    if (effect == FLAGS_READ_ALL || site == nullptr) {
        l.last_end = nullptr;
        return;
    }
    if (l.count >= sizeof(l.entries) / sizeof(l.entries[0])) [[unlikely]] DYNREC_FlagListFull();
    l.entries[l.count++] = {site, patched};
    // A site that may not be cut keeps its start: the emit position is past it already.
    l.last_end = site + patched.cut;
}
// Before an instruction that overwrites every flag and cannot fault: a site of the list's last
// entry that ends at the emit position is dead code with nothing after it, so the emit position
// goes back to its start and the entry leaves the list (nothing to patch).
inline void DYNREC_CutDeadFlagSite() {
    FlagPatchList& l = dynrec_flag_calls;
    if (l.last_end == dynrec_cache.emit_position) [[unlikely]] {
        dynrec_cache.emit_position = l.entries[--l.count].site;
        l.last_end = nullptr;
    }
}
