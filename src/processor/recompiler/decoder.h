// What the instruction translators (translate_*.cpp) use of the block decoder: the code fetches,
// the effective-address generator, operand loads and stores, the exits, and the translator
// result. A translator is called with the opcode fetched (and 0F already consumed for two-byte
// opcodes); it fetches the rest of the instruction, emits its host code and says how the block
// goes on. It never closes the block itself: the decoder does, after an exit was emitted.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "processor/cpu.h"
#include "processor/recompiler/dynrec_internal.h"
#include "processor/recompiler/emit.h"
#include "processor/recompiler/routines.h"

enum class TranslateResult : uint8_t {
    Continue,    // emitted; the block goes on
    Shadow,      // emitted; the next instruction is always taken into the block (STI, SS loads)
    Ended,       // emitted the block's exits
    Interpret,   // nothing usable emitted: the decoder takes the interpreter exit at op start
};

// ---- fetches (the bytes are counted as code of the block when its record ends) ----
// Each fetch inside the page's host bytes is one compare with fetch_end; the slow fetches take
// the rest (a page end, a page the card answers for).
uint8_t DYNREC_FetchByteSlow();
uint16_t DYNREC_FetchWordSlow();
uint32_t DYNREC_FetchDwordSlow();
// The next byte inside the page from host memory; false (nothing fetched) where the slow fetch is needed.
inline bool DYNREC_FetchByteFast(uint8_t& v) {
    DecodeState& d = dynrec_decode;
    const uint64_t at = d.page_offset;
    if (at < d.fetch_end) [[likely]] {
        v = d.code_host[at];
        d.page_offset = at + 1;
        return true;
    }
    return false;
}
inline uint8_t DYNREC_FetchByte() {
    uint8_t v;
    if (DYNREC_FetchByteFast(v)) [[likely]] return v;
    return DYNREC_FetchByteSlow();
}
// A word or dword inside the page's host bytes; else the slow fetch.
template <typename T, T (*Slow)()>
inline T DYNREC_FetchSized() {
    DecodeState& d = dynrec_decode;
    const uint64_t at = d.page_offset;
    if (at + sizeof(T) <= d.fetch_end) [[likely]] {
        T v;
        std::memcpy(&v, d.code_host + at, sizeof v);
        d.page_offset = at + sizeof v;
        return v;
    }
    return Slow();
}
inline uint16_t DYNREC_FetchWord() { return DYNREC_FetchSized<uint16_t, DYNREC_FetchWordSlow>(); }
inline uint32_t DYNREC_FetchDword() { return DYNREC_FetchSized<uint32_t, DYNREC_FetchDwordSlow>(); }
// True when the immediate must be read at run time: then ptr is its host address, else value
// holds it.
bool DYNREC_FetchImmWord(uint32_t& value, const uint8_t*& ptr);
bool DYNREC_FetchImmDword(uint32_t& value, const uint8_t*& ptr);
// Whether the immediate of n bytes at the fetch position is one of those read at run time
// (nothing fetched).
bool DYNREC_ImmRewritten(uint32_t n);
// An operand-size immediate into esi, compiled in or loaded at run time.
void DYNREC_LoadImmOperand();
// Operand-size immediate fetched and compiled in.
inline uint32_t dyn_fetch_imm_v() { return dynrec_decode.big_op ? DYNREC_FetchDword() : DYNREC_FetchWord(); }
// Whether that immediate is read at run time instead.
inline bool dyn_imm_v_rewritten() { return DYNREC_ImmRewritten(dynrec_decode.big_op ? 4 : 2); }
// The ModRM byte and its fields, with one store from a table.
struct ModrmFields {
    uint32_t of[256];
    constexpr ModrmFields() : of{} {
        for (uint32_t v = 0; v < 256; ++v) of[v] = v | (v >> 6) << 8 | ((v >> 3) & 7) << 16 | (v & 7) << 24;
    }
};
inline constexpr ModrmFields kModrmFields;
inline void dyn_set_modrm(uint8_t v) {
    static_assert(offsetof(DecodeState, mod) == offsetof(DecodeState, modrm) + 1 &&
                  offsetof(DecodeState, reg) == offsetof(DecodeState, modrm) + 2 &&
                  offsetof(DecodeState, rm) == offsetof(DecodeState, modrm) + 3);
    std::memcpy(&dynrec_decode.modrm, &kModrmFields.of[v], 4);
}
inline void dyn_fetch_modrm() { dyn_set_modrm(DYNREC_FetchByte()); }
// The same where the fast fetch reaches it; false (nothing fetched) where the slow one is needed.
inline bool dyn_fetch_modrm_fast() {
    uint8_t v;
    if (!DYNREC_FetchByteFast(v)) [[unlikely]] return false;
    dyn_set_modrm(v);
    return true;
}

// Effective address of the current ModRM memory operand into r (clobbers edx); with add_base the
// segment base (override, else the default) is added.
void DYNREC_GenEA(HostReg r, bool add_base);
// The segment a memory operand without override uses: the override or DS.
SegIndex dyn_data_segment();

// ---- operands (size: SZ_BYTE, SZ_WORD, SZ_DWORD) ----
inline OpSize dyn_opsize() { return dynrec_decode.big_op ? SZ_DWORD : SZ_WORD; }
// Host address of guest register slot r (0 eax .. 7 edi); byte register r (AL..BH).
inline uint32_t* dyn_reg_addr(unsigned r) { return &guest_regs.eax + (r & 7); }
inline uint8_t* dyn_reg8_addr(unsigned r) {
    return reinterpret_cast<uint8_t*>(dyn_reg_addr(r & 3)) + ((r & 4) ? 1 : 0);
}
// The load of register r into h as the first code after a template's copy that stored r (or a
// store noted below): a move from the host register that still holds it, instead of a reload
// of the slot the store has only just written. False, with nothing emitted, anywhere else.
bool DYNREC_LoadHeld(HostReg h, OpSize size, unsigned r);
// Host register host holds register r from a store just emitted that every path through the
// instruction takes, and nothing follows it in the instruction.
void DYNREC_NoteHeldStore(HostReg host, OpSize size, unsigned r);
// Bytes and words zero-extended.
inline void dyn_load_reg(HostReg h, OpSize size, unsigned r) {
    if (DYNREC_LoadHeld(h, size, r)) return;
    if (size == SZ_BYTE) gen_movzx_reg_var8(h, dyn_reg8_addr(r));
    else gen_mov_reg_var(h, dyn_reg_addr(r), size == SZ_DWORD);
}
// Where the last inline setter's operands and result are still in edi, esi and eax: its end,
// moved on past the register stores right after it (they change no host register).
extern uint8_t* dyn_setter_regs_end;
// Byte: h must be eax or ecx.
inline void dyn_store_reg(HostReg h, OpSize size, unsigned r) {
    uint8_t* const before = dynrec_cache.emit_position;
    if (size == SZ_BYTE) gen_mov_var_reg8(dyn_reg8_addr(r), h);
    else gen_mov_var_reg(dyn_reg_addr(r), h, size == SZ_DWORD);
    if (before == dyn_setter_regs_end) dyn_setter_regs_end = dynrec_cache.emit_position;
}
void dyn_ea_rm();    // ebx = linear address of a memory r/m operand; nothing for a register
// Checked memory access at ebx: the value read lands in h, zero-extended.
void dyn_read_mem(HostReg h, OpSize size);
void dyn_write_mem(HostReg value, OpSize size);
void dyn_load_mem_rm(HostReg h, OpSize size);   // ebx = the memory operand's address; read into h
// A read-modify-write at ebx whose operation between leaves rdx (and ebx) alone and overwrites
// every flag without reading any: the read into h, then the write of eax, which takes the read's
// host pointer where it had one.
void dyn_read_mem_for_write(HostReg h, OpSize size);
void dyn_write_mem_after_read(OpSize size);
// The r/m operand: a register, or a checked read at the effective address left in ebx.
inline void dyn_load_rm(HostReg h, OpSize size) {
    const DecodeState& d = dynrec_decode;
    if (d.mod == 3) dyn_load_reg(h, size, static_cast<unsigned>(d.rm));
    else dyn_load_mem_rm(h, size);
}
// Store to the r/m operand: a register, or a checked write at ebx (set by dyn_load_rm or
// dyn_ea_rm first).
inline void dyn_store_rm(HostReg h, OpSize size) {
    const DecodeState& d = dynrec_decode;
    if (d.mod == 3) dyn_store_reg(h, size, static_cast<unsigned>(d.rm));
    else dyn_write_mem(h, size);
}

// ---- exits ----
void DYNREC_GenCycles();              // sub the instructions so far (at least 1)
void DYNREC_GenExceptionCheck();      // or al, al; jnz to an exception exit at op start
// The same after a checked read, which can fault only with paging on.
void DYNREC_GenReadCheck();
void DYNREC_GenLinkExit(unsigned i);
// Exit to a target known only at run time (EIP set): jumps straight to the block the run function
// would run there, else returns BR_NEXT.
void DYNREC_GenLookupExit(bool eip_in_eax = false);   // eip_in_eax: EIP was just stored from eax
// add [eip], delta with the code segment's size (nothing for 0).
void dyn_add_eip(uint32_t delta);
// EIP moved to the end of this instruction / to its start.
uint32_t dyn_insn_end_delta();
uint32_t dyn_insn_start_delta();
// Return exit: EIP += delta, cycles, return code.
void dyn_return_exit(uint32_t eip_delta, BlockReturn code);
// ecx = the EIP after this instruction (with the code segment's size), from EIP at block entry.
void dyn_next_eip_into(HostReg r);

// A call of a routine that uses the ordinary memory accessors (stack, string, FPU, ENTER): a
// page fault there is delivered at once and must see EIP at this instruction, so EIP is moved
// there around the call.
void dyn_call_at_insn(const void* fn, bool aligned);
// A routine whose memory accesses (ordinary accessors) may take a nested page fault: with paging
// on, called with EIP at the instruction and its flags kept, as dyn_call_at_insn; else plainly.
void dyn_call_memory(const void* fn, bool aligned);
void dyn_pop(OpSize size);    // POP's value into eax, ESP moved; ebx stays
void dyn_push(OpSize size);   // PUSH of edi; ebx stays

void DYNREC_GenPopSegment(SegIndex seg);
void DYNREC_GenIOCheck(bool port_in_ebx, uint32_t port, uint32_t size);

// ---- flag-computing calls ----
// A stretch of host code built whole and then emitted at once (the inline flag sites are long).
// Built once as a template, it is copied for each use as it is: its variables are reached
// through the state base, the same bytes wherever the copy lies.
// Its bounds are checked as it is built, never as it is copied.
[[noreturn, gnu::cold, gnu::noinline]] void DYNREC_HostBytesFull();
struct HostBytes {
    static constexpr unsigned kRoom = 160;   // a larger buffer slows every template copy
    uint8_t b[kRoom];
    unsigned n = 0;
    void Room(size_t bytes) const {
        if (n + bytes > kRoom) [[unlikely]] DYNREC_HostBytesFull();
    }
    void B(uint8_t v) { Room(1), b[n++] = v; }
    void B(std::initializer_list<uint8_t> v) {
        Room(v.size());
        for (uint8_t x : v) b[n++] = x;
    }
    void D(uint32_t v) { Room(4), std::memcpy(b + n, &v, 4), n += 4; }
    void Q(uint64_t v) { Room(8), std::memcpy(b + n, &v, 8), n += 8; }
    // The operand [var] with reg_field (rbp-based); returns its displacement's offset.
    unsigned Var(uint8_t reg_field, const void* var) {
        const BaseOperand m = DYNREC_BaseOperand(reg_field, var);
        Room(8), std::memcpy(b + n, &m.bytes, 8);
        n += m.n;
        return n - m.n + 1;
    }
    unsigned Jump8(uint8_t opcode) {   // a short jump; its field index, for Land
        B({opcode, 0});
        return n - 1;
    }
    void Land(unsigned field) { b[field] = static_cast<uint8_t>(n - field - 1); }
    uint8_t Emit() const;   // a copy at the emit position; its length
};
// Emit the plain call of the flag routine and stage its effect on the patch list; the decoder
// applies it once the instruction was translated whole.
void dyn_dop_gencall(uint32_t op, OpSize size);    // ALU (operation numbers of routines.h)
// Into a register: the result into eax (an inline operation; others through their call as
// dyn_dop_gencall and dyn_sop_gencall), the store, then dyn_flag_record writes its record.
void dyn_dop_result(uint32_t op, OpSize size);
void dyn_sop_result(uint32_t op, OpSize size);
void dyn_shift_result(uint32_t op, OpSize size);   // SHL, SHR by the count (1-31) in ecx
void dyn_flag_record();
// Before an ALU operation that cannot fault (its code fetched whole): cuts the flag site just
// before it off where the operation overwrites every flag.
void dyn_cut_dead_flags(uint32_t op);
void dyn_sop_gencall(uint32_t op, OpSize size);
void dyn_shift_gencall(uint32_t op, OpSize size);
void dyn_shift_inline(uint32_t op, OpSize size);   // SHL, SHR by the count (1-31) in ecx
bool dyn_shift_inlined(uint32_t op, uint32_t count);
void dyn_dshift_gencall(uint32_t op, OpSize size);  // aligned: 0 SHLD, 1 SHRD; word or dword
void dyn_stage_flags(FlagEffect effect);            // a flag effect without a call of its own
void dyn_stage_flag_site(FlagEffect effect, uint8_t* site, FlagPattern patched);   // a site of inline flag work
uint64_t dyn_known_kind();                          // the kind of this block's last inline setter, 0 none
// A jump (0F 8x rel32, field returned) taken when condition cc holds: the previous instruction's
// record replayed on the host where its kind is known, else the condition routine's answer.
// insn_code is where this instruction's code began: with only the cycle count between it and
// the setter's registers, the replay takes them instead of the record.
uint8_t* dyn_branch_if(unsigned cc, const uint8_t* insn_code);

// ---- whole register forms from one template each (the same bytes and list effects as the
// general path, but that a copy takes a register the copy before it has just stored from the
// host register that holds it); false when the templates are off (tests compare both ways) or op
// has none ----
extern bool dyn_whole_forms;
extern bool dyn_held_registers;   // whether copies take held registers (tests turn it off)
extern bool dyn_forms_in_reach;   // every register slot and segment base is in a template's reach
extern bool dyn_forms_taken;      // both, set as the block opens: one test per form
inline bool dyn_forms_on() { return dyn_forms_taken; }
// True when every register slot and segment base lies within a one-byte displacement of the
// state base, where a copy sets a register operand's displacement within its byte.
bool DYNREC_FormsReach();
bool dyn_form_alu_rr(uint32_t op, OpSize size, bool to_reg, unsigned rm, unsigned reg);   // ALU r, r
bool dyn_form_alu_ri(uint32_t op, OpSize size, unsigned rm, uint32_t imm);   // group 1, TEST r, imm
bool dyn_form_shift_ri(uint32_t op, OpSize size, unsigned rm, uint32_t count);   // count masked, not 0
bool dyn_form_incdec(bool dec, OpSize size, unsigned r);
bool dyn_form_mov_rr(OpSize size, bool to_reg, unsigned rm, unsigned reg);
bool dyn_form_mov_ri(OpSize size, unsigned r, uint32_t imm);   // compiled-in immediates only
// MOV r, m and ALU r, m with 16-bit addressing (ModRM fetched, the rest not): false with nothing
// fetched otherwise.
bool dyn_form_mov_rm(OpSize size, unsigned reg);
bool dyn_form_mov_mr(OpSize size, unsigned reg);   // MOV m, r
bool dyn_form_alu_rm(uint32_t op, OpSize size, unsigned reg);

// ---- translators (translate_*.cpp): opcode fetched, 0F consumed for the two-byte ones ----
TranslateResult dyn_translate_alu(uint8_t op);        // data and arithmetic one-byte opcodes
// IMUL r, r/m with the r/m operand in edi: imm_kind 0 (0F AF), 1 with imm (69h), 2 with a byte
// immediate (6Bh); the product stored into r.
void dyn_imul2_inline(OpSize size, unsigned reg, unsigned imm_kind, uint32_t imm);
// Parts of it the decoder's table goes to straight, for the commonest opcodes.
TranslateResult dyn_translate_alu_form(uint8_t op);   // ALU Eb,Gb .. eAX,Iv (00-3F, low bits 0-5)
// ALU operation of an opcode's bits 3-5 (ADD OR ADC SBB AND SUB XOR CMP).
inline constexpr uint32_t kDynAluByIndex[8] = {dynrec::ALU_ADD, dynrec::ALU_OR, dynrec::ALU_ADC, dynrec::ALU_SBB,
                                               dynrec::ALU_AND, dynrec::ALU_SUB, dynrec::ALU_XOR, dynrec::ALU_CMP};
// ALU Eb,Gb .. Gv,Ev (op bit 2 clear) between two registers from its template, the ModRM byte
// (mod 3) fetched and the templates on; the decoder's loop takes this inline, with Form its own
// inline copy of the form (here and below).
template <bool (*Form)(uint32_t, OpSize, bool, unsigned, unsigned) = dyn_form_alu_rr>
inline void dyn_alu_form_rr(uint8_t op, uint8_t modrm) {
    const OpSize size = (op & 1) ? dyn_opsize() : SZ_BYTE;
    Form(kDynAluByIndex[(op >> 3) & 7], size, (op & 2) != 0, modrm & 7u, (modrm >> 3) & 7u);
}
// The byte immediate of 80, 82 and 83 as esi takes it: 83's sign-extended to the width and no
// further (the ALU takes it zero-extended).
inline uint32_t dyn_group1_imm(uint8_t op, OpSize size, uint8_t imm) {
    if (op != 0x83) return imm;
    return static_cast<uint32_t>(static_cast<int8_t>(imm)) & (size == SZ_WORD ? 0xFFFFu : 0xFFFFFFFFu);
}
// Group 1 (80, 82, 83) on a register by its byte immediate, and group 2 (C0, C1 by a count not 0,
// D0, D1 by 1) on a register, from their templates; the ModRM byte (mod 3) and the byte fetched.
template <bool (*Form)(uint32_t, OpSize, unsigned, uint32_t) = dyn_form_alu_ri>
inline void dyn_group1_form_ri(uint8_t op, uint8_t modrm, uint8_t imm) {
    const OpSize size = (op & 1) ? dyn_opsize() : SZ_BYTE;
    Form(kDynAluByIndex[(modrm >> 3) & 7], size, modrm & 7u, dyn_group1_imm(op, size, imm));
}
template <bool (*Form)(uint32_t, OpSize, unsigned, uint32_t) = dyn_form_shift_ri>
inline void dyn_group2_form_ri(uint8_t op, uint8_t modrm, uint8_t count) {
    const OpSize size = (op & 1) ? dyn_opsize() : SZ_BYTE;
    Form((modrm >> 3) & 7u, size, modrm & 7u, count & 0x1Fu);
}
TranslateResult dyn_translate_incdec(uint8_t op);     // 40-4F
TranslateResult dyn_translate_group1(uint8_t op);     // 80-83
TranslateResult dyn_translate_group2(uint8_t op);     // C0, C1, D0-D3
TranslateResult dyn_translate_mov(uint8_t op);        // 88-8B
TranslateResult dyn_translate_stack(uint8_t op);      // stack and segment one-byte opcodes
TranslateResult dyn_translate_control(uint8_t op);    // one-byte control transfers
TranslateResult dyn_translate_system(uint8_t op);     // flags, I/O, strings, FPU, groups 4/5
TranslateResult dyn_translate_0f(uint8_t op);         // two-byte opcodes
// Shared between the one- and two-byte tables.
TranslateResult dyn_load_seg_off_ea(SegIndex seg);   // LES, LDS, LFS, LGS
TranslateResult dyn_push_pop_segment(SegIndex seg, bool pop);
TranslateResult dyn_jcc(unsigned cc, int32_t disp);  // after the displacement was fetched
