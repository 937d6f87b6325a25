// Data and arithmetic translators: the ALU forms, INC/DEC, groups 1-3, TEST, XCHG, MOV, LEA,
// the sign extensions and IMUL with an immediate.
#include "processor/lazyflags.h"
#include "processor/recompiler/decoder.h"
#include "processor/recompiler/routines.h"

namespace {

DecodeState& D() { return dynrec_decode; }

constexpr const uint32_t (&kAluByIndex)[8] = kDynAluByIndex;

void CallPlain(const void* fn) { gen_call_plain(fn); }
template <typename F> const void* Fn(F f) { return reinterpret_cast<const void*>(f); }

// A read-modify-write of memory by an operation that reads the carry: its flag routine changes
// the carry before the write, which may be refused (a fault, or a store into the running block)
// and the instruction redone with the carry it changed. The interpreter does these.
bool CarryReaderOnMemory(bool reads_carry) { return reads_carry && D().mod != 3; }

bool RegForm() { return D().mod == 3; }

// A memory destination whose operation runs inline (no routine between the read and the write):
// the write takes the read's host pointer.
bool InlineReadModifyWrite(uint32_t alu) {
    return !RegForm() && (alu == dynrec::ALU_ADD || alu == dynrec::ALU_OR || alu == dynrec::ALU_AND ||
                          alu == dynrec::ALU_SUB || alu == dynrec::ALU_XOR);
}
unsigned Rm() { return static_cast<unsigned>(D().rm); }
unsigned Reg() { return static_cast<unsigned>(D().reg); }

// The translators below take their commonest case (a register form from its template) in a few
// straight-line steps; everything else is out of line, so that case saves no registers.

// Eb,Gb .. Gv,Ev with the ModRM byte fetched.
[[gnu::noinline]] TranslateResult AluFormModrm(uint8_t op) {
    const uint32_t alu = kAluByIndex[(op >> 3) & 7];
    const bool store = alu != dynrec::ALU_CMP;
    switch (op & 7) {
        case 0: case 1: {   // Eb,Gb / Ev,Gv
            const OpSize size = (op & 1) ? dyn_opsize() : SZ_BYTE;
            if (CarryReaderOnMemory(alu == dynrec::ALU_ADC || alu == dynrec::ALU_SBB)) return TranslateResult::Interpret;
            if (RegForm()) {
                dyn_cut_dead_flags(alu);
                dyn_load_rm(HR_EDI, size);
                dyn_load_reg(HR_ESI, size, static_cast<unsigned>(D().reg));
                dyn_dop_result(alu, size);
                if (store) dyn_store_rm(HR_EAX, size);
                dyn_flag_record();
                return TranslateResult::Continue;
            }
            const bool rmw = InlineReadModifyWrite(alu);
            if (rmw) DYNREC_GenEA(HR_EBX, true), dyn_read_mem_for_write(HR_EDI, size);
            else dyn_load_rm(HR_EDI, size);
            dyn_load_reg(HR_ESI, size, static_cast<unsigned>(D().reg));
            dyn_dop_gencall(alu, size);
            if (rmw) dyn_write_mem_after_read(size);
            else if (store) dyn_store_rm(HR_EAX, size);
            return TranslateResult::Continue;
        }
        default: {          // Gb,Eb / Gv,Ev
            const OpSize size = (op & 1) ? dyn_opsize() : SZ_BYTE;
            if (!RegForm() && dyn_form_alu_rm(alu, size, Reg())) return TranslateResult::Continue;
            if (RegForm()) dyn_cut_dead_flags(alu);
            dyn_load_rm(HR_ESI, size);
            dyn_load_reg(HR_EDI, size, static_cast<unsigned>(D().reg));
            dyn_dop_result(alu, size);
            if (store) dyn_store_reg(HR_EAX, size, static_cast<unsigned>(D().reg));
            dyn_flag_record();
            return TranslateResult::Continue;
        }
    }
}

// AL,Ib / eAX,Iv.
[[gnu::noinline]] TranslateResult AluFormImm(uint8_t op) {
    const uint32_t alu = kAluByIndex[(op >> 3) & 7];
    const bool store = alu != dynrec::ALU_CMP;
    switch (op & 7) {
        case 4: {           // AL,Ib
            const uint8_t imm = DYNREC_FetchByte();
            if (dyn_form_alu_ri(alu, SZ_BYTE, 0, imm)) return TranslateResult::Continue;
            dyn_cut_dead_flags(alu);
            dyn_load_reg(HR_EDI, SZ_BYTE, 0);
            gen_mov_reg_imm(HR_ESI, imm);
            dyn_dop_result(alu, SZ_BYTE);
            if (store) dyn_store_reg(HR_EAX, SZ_BYTE, 0);
            dyn_flag_record();
            return TranslateResult::Continue;
        }
        case 5: {           // eAX,Iv
            const OpSize size = dyn_opsize();
            // ADD and AND read a rewritten immediate at run time. One known when translating
            // is fetched first, so that nothing is fetched after a cut.
            const bool run_time = (alu == dynrec::ALU_ADD || alu == dynrec::ALU_AND) && dyn_imm_v_rewritten();
            const uint32_t imm = run_time ? 0 : dyn_fetch_imm_v();
            if (!run_time && dyn_form_alu_ri(alu, size, 0, imm)) return TranslateResult::Continue;
            if (!run_time) dyn_cut_dead_flags(alu);
            dyn_load_reg(HR_EDI, size, 0);
            if (run_time) DYNREC_LoadImmOperand();
            else gen_mov_reg_imm(HR_ESI, imm);
            dyn_dop_result(alu, size);
            if (store) dyn_store_reg(HR_EAX, size, 0);
            dyn_flag_record();
            return TranslateResult::Continue;
        }
        default:
            return TranslateResult::Interpret;
    }
}

// A translator with its ModRM byte: Fetched(op) with the byte fetched whichever way it could be,
// the slow fetch out of line.
template <TranslateResult (*Fetched)(uint8_t)>
[[gnu::noinline]] TranslateResult SlowModrm(uint8_t op) {
    dyn_fetch_modrm();
    return Fetched(op);
}
template <TranslateResult (*Fetched)(uint8_t)>
[[gnu::always_inline]] inline TranslateResult WithModrm(uint8_t op) {
    if (!dyn_fetch_modrm_fast()) [[unlikely]] return SlowModrm<Fetched>(op);
    return Fetched(op);
}

// Register forms from their template (which takes every ALU operation).
[[gnu::always_inline]] inline TranslateResult AluFormFetched(uint8_t op) {
    const DecodeState& d = D();
    if (d.mod == 3 && dyn_forms_on()) [[likely]] {
        dyn_alu_form_rr(op, d.modrm);
        return TranslateResult::Continue;
    }
    return AluFormModrm(op);
}

[[gnu::always_inline]] inline TranslateResult AluForm(uint8_t op) {
    if (op & 4) return AluFormImm(op);
    return WithModrm<AluFormFetched>(op);
}

// The operand size of a byte/full opcode pair; the ModRM byte, and its r/m operand into edi.
OpSize LoadGroupOperand(uint8_t op) {
    const OpSize size = (op & 1) ? dyn_opsize() : SZ_BYTE;
    dyn_fetch_modrm();
    dyn_load_rm(HR_EDI, size);
    return size;
}

uint32_t Group1Imm(uint8_t op, OpSize size) { return dyn_group1_imm(op, size, DYNREC_FetchByte()); }

// A translator's next step with a byte of code (an immediate) fetched whichever way it could be,
// the slow fetch out of line.
template <TranslateResult (*WithByte)(uint8_t, uint8_t)>
[[gnu::noinline]] TranslateResult SlowByte(uint8_t op) {
    return WithByte(op, DYNREC_FetchByteSlow());
}
template <TranslateResult (*WithByte)(uint8_t, uint8_t)>
[[gnu::always_inline]] inline TranslateResult FetchingByte(uint8_t op) {
    uint8_t v;
    if (!DYNREC_FetchByteFast(v)) [[unlikely]] return SlowByte<WithByte>(op);
    return WithByte(op, v);
}

// 80-83 with the ModRM byte fetched.
[[gnu::noinline]] TranslateResult Group1Modrm(uint8_t op) {
    const uint32_t alu = kAluByIndex[D().reg];
    if (CarryReaderOnMemory(alu == dynrec::ALU_ADC || alu == dynrec::ALU_SBB)) return TranslateResult::Interpret;
    const OpSize size = (op & 1) ? dyn_opsize() : SZ_BYTE;
    if (RegForm()) {
        // 81's immediate is read at run time where it was rewritten; one known is fetched first.
        const bool run_time = op == 0x81 && dyn_imm_v_rewritten();
        const uint32_t imm = run_time ? 0 : op == 0x81 ? dyn_fetch_imm_v() : Group1Imm(op, size);
        if (!run_time && dyn_form_alu_ri(alu, size, static_cast<unsigned>(D().rm), imm)) return TranslateResult::Continue;
        if (!run_time) dyn_cut_dead_flags(alu);
        dyn_load_rm(HR_EDI, size);
        if (run_time) DYNREC_LoadImmOperand();
        else gen_mov_reg_imm(HR_ESI, imm);
        dyn_dop_result(alu, size);
        if (alu != dynrec::ALU_CMP) dyn_store_rm(HR_EAX, size);
        dyn_flag_record();
        return TranslateResult::Continue;
    }
    // 81's immediate may be loaded at run time through rdx.
    const bool rmw = op != 0x81 && InlineReadModifyWrite(alu);
    if (rmw) DYNREC_GenEA(HR_EBX, true), dyn_read_mem_for_write(HR_EDI, size);
    else dyn_load_rm(HR_EDI, size);
    if (op == 0x81) DYNREC_LoadImmOperand();
    else gen_mov_reg_imm(HR_ESI, Group1Imm(op, size));
    dyn_dop_gencall(alu, size);
    if (rmw) dyn_write_mem_after_read(size);
    else if (alu != dynrec::ALU_CMP) dyn_store_rm(HR_EAX, size);
    return TranslateResult::Continue;
}

// A register form by a byte immediate from its template.
[[gnu::always_inline]] inline TranslateResult Group1Reg(uint8_t op, uint8_t imm) {
    dyn_group1_form_ri(op, D().modrm, imm);
    return TranslateResult::Continue;
}
[[gnu::always_inline]] inline TranslateResult Group1Fetched(uint8_t op) {
    if (D().mod == 3 && op != 0x81 && dyn_forms_on()) [[likely]] return FetchingByte<Group1Reg>(op);
    return Group1Modrm(op);
}
[[gnu::always_inline]] inline TranslateResult Group1(uint8_t op) { return WithModrm<Group1Fetched>(op); }

// C0, C1 by imm8; D0, D1 by 1; D2, D3 by CL.
[[gnu::noinline]] TranslateResult Group2Modrm(uint8_t op) {   // the ModRM byte fetched
    const uint32_t shift = static_cast<uint32_t>(D().reg);
    if (CarryReaderOnMemory(shift == 2 || shift == 3)) return TranslateResult::Interpret;   // RCL, RCR
    const OpSize size = (op & 1) ? dyn_opsize() : SZ_BYTE;
    dyn_load_rm(HR_EDI, size);
    if (op <= 0xD1) {
        const uint32_t count = op <= 0xC1 ? DYNREC_FetchByte() : 1;
        if (count == 0) return TranslateResult::Continue;   // nothing changes, not even flags
        if (dyn_shift_inlined(shift, count & 0x1Fu)) {
            gen_mov_reg_imm(HR_ECX, count & 0x1Fu);
            if (!RegForm()) {   // the record before the write
                dyn_shift_inline(shift, size);
                dyn_store_rm(HR_EAX, size);
                return TranslateResult::Continue;
            }
            dyn_shift_result(shift, size);
            dyn_store_rm(HR_EAX, size);
            dyn_flag_record();
            return TranslateResult::Continue;
        }
        gen_mov_reg_imm(HR_ESI, count & 0x1Fu);
    } else {
        gen_movzx_reg_var8(HR_ESI, dyn_reg8_addr(1));
        gen_and_reg_imm(HR_ESI, 0x1F);
    }
    dyn_shift_gencall(shift, size);
    dyn_store_rm(HR_EAX, size);
    return TranslateResult::Continue;
}

// A register form by a count (C0, C1's immediate; 1) from its template.
[[gnu::always_inline]] inline TranslateResult Group2Reg(uint8_t op, uint8_t count) {
    if (count != 0) dyn_group2_form_ri(op, D().modrm, count);
    else dyn_load_rm(HR_EDI, (op & 1) ? dyn_opsize() : SZ_BYTE);   // nothing changes, not even flags
    return TranslateResult::Continue;
}
[[gnu::always_inline]] inline TranslateResult Group2Fetched(uint8_t op) {
    if (D().mod == 3 && op <= 0xD1 && dyn_forms_on()) [[likely]] {
        if (op <= 0xC1) return FetchingByte<Group2Reg>(op);
        return Group2Reg(op, 1);
    }
    return Group2Modrm(op);
}
[[gnu::always_inline]] inline TranslateResult Group2(uint8_t op) { return WithModrm<Group2Fetched>(op); }

// The record MUL expects pending: the last inline setter of this block, else the one pending when
// the block is translated (the setter of the block before, as a rule). Only a guess: the
// translated code tests it.
uint64_t ExpectedKind() {
    const uint64_t k = dyn_known_kind();
    return k != LF_NONE ? k : lazy_flags.kind;
}

// How the host redoes a kind's PF, SF and AF: 0 not at all, 1 the operation on op1 and op2
// (ADD, SUB, CMP), 2 a test of the result (OR, AND, XOR, TEST: AF clear), 3 INC, DEC or NEG of op1.
unsigned Replay(uint64_t k) {
    if (k >= LF_ADD8 && k <= LF_ADD32) return 1;
    if ((k >= LF_SUB8 && k <= LF_SUB32) || (k >= LF_CMP8 && k <= LF_CMP32)) return 1;
    if ((k >= LF_OR8 && k <= LF_OR32) || (k >= LF_AND8 && k <= LF_AND32) || (k >= LF_XOR8 && k <= LF_XOR32) ||
        (k >= LF_TEST8 && k <= LF_TEST32))
        return 2;
    if ((k >= LF_INC8 && k <= LF_DEC32) || (k >= LF_NEG8 && k <= LF_NEG32)) return 3;
    return 0;
}

// esi = the PF, SF and AF (with keep_zf ZF too) the pending record gives, the record done with.
// The expected kind is redone on the host (lahf takes its flags); any other kind goes through
// the materialiser. ecx (the multiply's own flags) is kept.
void EmitLowFlagsOfRecord(uint64_t expected, bool keep_zf) {
    static HostBytes made[2][64];
    HostBytes& h = made[keep_zf][expected & 63];
    if (h.n != 0) {
        h.Emit();
        return;
    }
    const uint32_t low = static_cast<uint32_t>(FLAG_SF | FLAG_AF | FLAG_PF | (keep_zf ? FLAG_ZF : 0));
    const unsigned how = Replay(expected);
    unsigned other = 0, have = 0;
    if (how != 0) {
        h.B(0x83), h.Var(7, &lazy_flags.kind), h.B(static_cast<uint8_t>(expected));   // cmp dword [kind], expected
        other = h.Jump8(0x75);
        const unsigned w = static_cast<unsigned>((expected - 1) % 3);
        auto sized = [&h, w](uint8_t byte_op) {
            if (w == 1) h.B(0x66);
            h.B(static_cast<uint8_t>(w == 0 ? byte_op : byte_op + 1));
        };
        h.B(0x8B), h.Var(HR_EAX, how == 2 ? &lazy_flags.result : &lazy_flags.op1);
        if (how == 1) {
            sized(expected <= LF_ADD32 ? 0x02 : 0x3A), h.Var(HR_EAX, &lazy_flags.op2);   // add / cmp
        } else if (how == 2) {
            sized(0x84), h.B(0xC0);                              // test eax, eax
        } else {
            const bool neg = expected >= LF_NEG8;
            sized(neg ? 0xF6 : 0xFE), h.B(neg ? 0xD8 : expected >= LF_DEC8 ? 0xC8 : 0xC0);
        }
        h.B({0x9F, 0x0F, 0xB6, 0xF4, 0x81, 0xE6});               // lahf; movzx esi, ah; and esi, imm32
        h.D(how == 2 ? low & ~static_cast<uint32_t>(FLAG_AF) : low);
        h.B({0x48, 0xC7}), h.Var(0, &lazy_flags.kind), h.D(LF_NONE);
        have = h.Jump8(0xEB);
        h.Land(other);
    }
    h.B(0x83), h.Var(7, &lazy_flags.kind), h.B(LF_NONE);     // cmp dword [kind], 0
    const unsigned none = h.Jump8(0x74);
    h.B({0x51, 0x48, 0xB8});                                     // push rcx, which also aligns the call
    h.Q(reinterpret_cast<uint64_t>(&LazyFlags_MaterializeNoCFOF));
    h.B({0xFF, 0xD0, 0x59});                                     // call rax; pop rcx
    h.Land(none);
    h.B(0x8B), h.Var(HR_ESI, &guest_regs.flags);                 // mov esi, [flags]; and esi, imm32
    h.B({0x81, 0xE6}), h.D(low);
    if (how != 0) h.Land(have);
    h.Emit();
}

// The flag work of a multiply whose product is stored already (the stores leave the host's CF and
// OF of the multiply, and eax its low half), as one patch site: FLAGS = its bits outside the
// arithmetic six, the host's CF as CF and OF, with zf ZF from eax at the width zf_of, the rest
// from the pending record. It reads the earlier flags, so it takes the list as ADC does; a later
// setter of every flag jumps over it whole, leaving FLAGS and the record as they were.
void MulFlagSite(bool zf, OpSize zf_of) {
    uint8_t* const site = dynrec_cache.emit_position;
    static HostBytes heads[2][3];
    HostBytes& head = heads[zf][zf_of];
    if (head.n == 0) {
        head.B({0x19, 0xC9, 0x81, 0xE1});                   // sbb ecx, ecx; and ecx, CF | OF
        head.D(static_cast<uint32_t>(FLAG_CF | FLAG_OF));
        if (zf) {
            if (zf_of == SZ_BYTE) head.B({0x3C, 0x01});      // cmp al, 1: the carry when it is zero
            else if (zf_of == SZ_WORD) head.B({0x66, 0x83, 0xF8, 0x01});
            else head.B({0x83, 0xF8, 0x01});
            head.B({0x19, 0xD2, 0x83, 0xE2, static_cast<uint8_t>(FLAG_ZF), 0x09, 0xD1});   // sbb edx, edx; and edx, ZF; or ecx, edx
        }
    }
    head.Emit();
    EmitLowFlagsOfRecord(ExpectedKind(), !zf);
    static HostBytes tail;
    if (tail.n == 0) {
        tail.B({0x09, 0xF1});                                   // or ecx, esi
        tail.B({0x48, 0x81}), tail.Var(4, &guest_regs.flags);   // and qword [flags], ~(the flags set here)
        tail.D(static_cast<uint32_t>(~(FLAG_CF | FLAG_OF | FLAG_ZF | FLAG_SF | FLAG_AF | FLAG_PF)));
        tail.B({0x48, 0x09}), tail.Var(HR_ECX, &guest_regs.flags);   // or qword [flags], rcx
    }
    tail.Emit();
    const auto length = static_cast<uint8_t>(dynrec_cache.emit_position - site);
    dyn_stage_flag_site(FLAGS_READ_CARRY, site, DYNREC_DropPattern(length));
}

// MUL or IMUL of the accumulator by edi on the host, as the routines: the product into AX, DX:AX
// or EDX:EAX, CF and OF as the host's multiply sets them (the high half is not zero, or not the
// low half's sign), MUL's ZF from the low half, the pending record's PF, SF and AF (IMUL: and ZF).
void InlineMul(OpSize size, bool sign) {
    static HostBytes made[2][3];
    HostBytes& h = made[sign][size];
    if (h.n == 0) {
        // The accumulator at its width: a wider load than the store before it would stall.
        if (size == SZ_DWORD) h.B(0x8B);
        else h.B({0x0F, static_cast<uint8_t>(size == SZ_WORD ? 0xB7 : 0xB6)});   // movzx eax, al / ax
        h.Var(HR_EAX, dyn_reg_addr(0));
        if (size == SZ_BYTE) h.B({0x40, 0xF6});              // mul / imul dil
        else if (size == SZ_WORD) h.B({0x66, 0xF7});
        else h.B(0xF7);
        h.B(sign ? 0xEF : 0xE7);
        if (size != SZ_DWORD) h.B(0x66);
        h.B(0x89), h.Var(HR_EAX, dyn_reg_addr(0));
        if (size != SZ_BYTE) {
            if (size == SZ_WORD) h.B(0x66);
            h.B(0x89), h.Var(HR_EDX, dyn_reg_addr(2));
        }
    }
    h.Emit();
    MulFlagSite(!sign, size);
}

}  // namespace

// IMUL r, r/m (imm_kind 0), r, r/m, imm16/32 (1) or r, r/m, imm8 (2) with r/m in edi: the low half
// of the signed product into the register, the flags as the routine leaves them.
void dyn_imul2_inline(OpSize size, unsigned reg, unsigned imm_kind, uint32_t imm) {
    HostBytes h;
    if (imm_kind == 0) {
        if (size == SZ_WORD) h.B(0x66);
        h.B(0x8B), h.Var(HR_EAX, dyn_reg_addr(reg));
    }
    if (size == SZ_WORD) h.B(0x66);
    if (imm_kind == 0) {
        h.B({0x0F, 0xAF, 0xC7});                         // imul eax, edi
    } else if (imm_kind == 1) {
        h.B({0x69, 0xC7});                               // imul eax, edi, imm
        if (size == SZ_WORD) h.B({static_cast<uint8_t>(imm), static_cast<uint8_t>(imm >> 8)});
        else h.D(imm);
    } else {
        h.B({0x6B, 0xC7, static_cast<uint8_t>(imm)});   // imul eax, edi, imm8
    }
    h.Emit();
    dyn_store_reg(HR_EAX, size, reg);   // a mov: the multiply's CF and OF stay
    MulFlagSite(false, SZ_DWORD);
}

namespace {

TranslateResult Group3(uint8_t op) {
    const OpSize size = LoadGroupOperand(op);
    const unsigned reg = static_cast<unsigned>(D().reg);
    switch (reg) {
        case 0: case 1:   // TEST (1 is its undocumented alias)
            gen_mov_reg_imm(HR_ESI, size == SZ_BYTE ? DYNREC_FetchByte() : dyn_fetch_imm_v());
            dyn_dop_gencall(dynrec::ALU_TEST, size);
            return TranslateResult::Continue;
        case 2: case 3:
            dyn_sop_gencall(reg == 2 ? dynrec::SOP_NOT : dynrec::SOP_NEG, size);
            dyn_store_rm(HR_EAX, size);
            return TranslateResult::Continue;
        case 4: case 5:
            InlineMul(size, reg == 5);
            return TranslateResult::Continue;
        default:
            CallPlain(Fn(dynrec::muldiv[reg - 4][size]));
            if (reg >= 6) DYNREC_GenExceptionCheck();   // divide error
            return TranslateResult::Continue;
    }
}

// Both operands loaded; the memory operand is written first, then the register.
TranslateResult Xchg(OpSize size) {
    dyn_fetch_modrm();
    const unsigned reg = static_cast<unsigned>(D().reg);
    if (D().mod == 3) {
        dyn_load_reg(HR_EAX, size, static_cast<unsigned>(D().rm));
        dyn_load_reg(HR_ECX, size, reg);
        dyn_store_reg(HR_EAX, size, reg);
        dyn_store_reg(HR_ECX, size, static_cast<unsigned>(D().rm));
        return TranslateResult::Continue;
    }
    dyn_load_rm(HR_EAX, size);
    gen_mov_var_reg(&dynrec_saved_edi, HR_EAX, true);
    dyn_load_reg(HR_ESI, size, reg);
    dyn_write_mem(HR_ESI, size);
    gen_mov_reg_var(HR_EAX, &dynrec_saved_edi, true);
    dyn_store_reg(HR_EAX, size, reg);
    return TranslateResult::Continue;
}

TranslateResult MovDirect(uint8_t op) {
    DecodeState& d = D();
    uint32_t offset = 0;
    const uint8_t* ptr = nullptr;
    bool runtime = false;
    if (!d.big_addr) offset = DYNREC_FetchWord();
    else if (op == 0xA2) runtime = DYNREC_FetchImmDword(offset, ptr);
    else offset = DYNREC_FetchDword();
    if (runtime) {
        gen_mov_reg64_imm(HR_EDX, reinterpret_cast<uint64_t>(ptr));
        gen_load_reg_ptr(HR_EBX, HR_EDX, true);
    } else {
        gen_mov_reg_imm(HR_EBX, offset);
    }
    gen_add_reg_var(HR_EBX, &guest_segs.base[dyn_data_segment()]);
    const OpSize size = (op & 1) ? dyn_opsize() : SZ_BYTE;
    if (op <= 0xA1) {
        dyn_read_mem(HR_EAX, size);
        dyn_store_reg(HR_EAX, size, 0);
    } else {
        dyn_load_reg(HR_ESI, size, 0);
        dyn_write_mem(HR_ESI, size);
    }
    return TranslateResult::Continue;
}

// INC, DEC r (40-4F).
[[gnu::noinline]] TranslateResult IncDecCall(uint8_t op) {
    const OpSize size = dyn_opsize();
    dyn_load_reg(HR_EDI, size, op & 7);
    dyn_sop_result(op < 0x48 ? dynrec::SOP_INC : dynrec::SOP_DEC, size);
    dyn_store_reg(HR_EAX, size, op & 7);
    dyn_flag_record();
    return TranslateResult::Continue;
}

[[gnu::always_inline]] inline TranslateResult IncDec(uint8_t op) {
    if (dyn_form_incdec(op >= 0x48, dyn_opsize(), op & 7)) [[likely]] return TranslateResult::Continue;
    return IncDecCall(op);
}

// MOV Eb,Gb / Ev,Gv / Gb,Eb / Gv,Ev (88-8B).
[[gnu::noinline]] TranslateResult MovFormModrm(uint8_t op) {   // the ModRM byte fetched
    const DecodeState& d = D();
    const OpSize size = (op & 1) ? dyn_opsize() : SZ_BYTE;
    if (op <= 0x89) {
        // MOV [DI],AL in 16-bit protected-mode code is checked against the segment's type
        // by the interpreter.
        if (op == 0x88 && d.modrm == 0x05 && cpu_state.pmode && !cpu_state.code_big) return TranslateResult::Interpret;
        if (!RegForm() && dyn_form_mov_mr(size, Reg())) return TranslateResult::Continue;
        // A byte register is stored from cl; memory takes esi, the write routine's argument.
        const HostReg value = RegForm() ? HR_ECX : HR_ESI;
        dyn_ea_rm();
        dyn_load_reg(value, size, static_cast<unsigned>(d.reg));
        dyn_store_rm(value, size);
        return TranslateResult::Continue;
    }
    if (!RegForm() && dyn_form_mov_rm(size, Reg())) return TranslateResult::Continue;
    dyn_load_rm(HR_EAX, size);   // a read's two paths join before the store
    dyn_store_reg(HR_EAX, size, static_cast<unsigned>(d.reg));
    DYNREC_NoteHeldStore(HR_EAX, size, static_cast<unsigned>(d.reg));
    return TranslateResult::Continue;
}

[[gnu::always_inline]] inline TranslateResult MovFormFetched(uint8_t op) {
    const DecodeState& d = D();
    if (dyn_forms_on()) [[likely]] {
        const OpSize size = (op & 1) ? dyn_opsize() : SZ_BYTE;
        if (d.mod == 3) {
            dyn_form_mov_rr(size, op >= 0x8A, d.rm, d.reg);
            return TranslateResult::Continue;
        }
        if (op >= 0x8A && dyn_form_mov_rm(size, d.reg)) return TranslateResult::Continue;   // 16-bit addressing
    }
    return MovFormModrm(op);
}
[[gnu::always_inline]] inline TranslateResult MovForm(uint8_t op) { return WithModrm<MovFormFetched>(op); }

}  // namespace

TranslateResult dyn_translate_alu_form(uint8_t op) { return AluForm(op); }
TranslateResult dyn_translate_incdec(uint8_t op) { return IncDec(op); }
TranslateResult dyn_translate_group1(uint8_t op) { return Group1(op); }
TranslateResult dyn_translate_group2(uint8_t op) { return Group2(op); }
TranslateResult dyn_translate_mov(uint8_t op) { return MovForm(op); }

TranslateResult dyn_translate_alu(uint8_t op) {
    DecodeState& d = D();
    if (op < 0x40 && (op & 7) < 6) return AluForm(op);
    if (op >= 0x40 && op <= 0x4F) return IncDec(op);
    if (op >= 0x91 && op <= 0x97) {
        const OpSize size = dyn_opsize();
        dyn_load_reg(HR_EDI, size, 0);
        dyn_load_reg(HR_ESI, size, op & 7);
        dyn_store_reg(HR_EDI, size, op & 7);
        dyn_store_reg(HR_ESI, size, 0);
        return TranslateResult::Continue;
    }
    if (op >= 0xB0 && op <= 0xB7) {
        const uint8_t imm = DYNREC_FetchByte();
        if (dyn_form_mov_ri(SZ_BYTE, op & 7, imm)) return TranslateResult::Continue;
        gen_mov_reg8_imm(HR_ECX, imm);
        dyn_store_reg(HR_ECX, SZ_BYTE, op & 7);
        return TranslateResult::Continue;
    }
    if (op >= 0xB8 && op <= 0xBF) {
        uint32_t value = 0;
        const uint8_t* ptr = nullptr;
        const bool runtime = d.big_op ? DYNREC_FetchImmDword(value, ptr) : DYNREC_FetchImmWord(value, ptr);
        if (runtime) {
            gen_mov_reg64_imm(HR_EDX, reinterpret_cast<uint64_t>(ptr));
            gen_load_reg_ptr(HR_EDI, HR_EDX, d.big_op);
        } else {
            if (dyn_form_mov_ri(dyn_opsize(), op & 7, value)) return TranslateResult::Continue;
            gen_mov_reg_imm(HR_EDI, value);
        }
        dyn_store_reg(HR_EDI, dyn_opsize(), op & 7);
        return TranslateResult::Continue;
    }
    switch (op) {
        case 0x69: case 0x6B: {   // IMUL Gv, Ev, imm
            const OpSize size = dyn_opsize();
            dyn_fetch_modrm();
            dyn_load_rm(HR_EDI, size);
            const uint32_t imm = op == 0x69 ? dyn_fetch_imm_v() : DYNREC_FetchByte();
            dyn_imul2_inline(size, static_cast<unsigned>(d.reg), op == 0x69 ? 1 : 2, imm);
            return TranslateResult::Continue;
        }
        case 0x80: case 0x81: case 0x82: case 0x83:
            return Group1(op);
        case 0x84: case 0x85: {
            const OpSize size = (op & 1) ? dyn_opsize() : SZ_BYTE;
            dyn_fetch_modrm();
            if (RegForm() && dyn_form_alu_rr(dynrec::ALU_TEST, size, false, Rm(), Reg())) return TranslateResult::Continue;
            if (RegForm()) dyn_cut_dead_flags(dynrec::ALU_TEST);
            dyn_load_rm(HR_EDI, size);
            dyn_load_reg(HR_ESI, size, static_cast<unsigned>(d.reg));
            dyn_dop_gencall(dynrec::ALU_TEST, size);
            return TranslateResult::Continue;
        }
        case 0x86: return Xchg(SZ_BYTE);
        case 0x87: return Xchg(dyn_opsize());
        case 0x88: case 0x89: case 0x8A: case 0x8B:
            return MovForm(op);
        case 0x8D:
            dyn_fetch_modrm();
            if (d.mod == 3) return TranslateResult::Interpret;
            DYNREC_GenEA(HR_EBX, false);
            dyn_store_reg(HR_EBX, dyn_opsize(), static_cast<unsigned>(d.reg));
            return TranslateResult::Continue;
        case 0x98:
            dyn_load_reg(HR_EDI, d.big_op ? SZ_WORD : SZ_BYTE, 0);
            CallPlain(d.big_op ? Fn(&dynrec::Cwde) : Fn(&dynrec::Cbw));
            dyn_store_reg(HR_EAX, dyn_opsize(), 0);
            return TranslateResult::Continue;
        case 0x99:
            dyn_load_reg(HR_EDI, dyn_opsize(), 0);
            CallPlain(d.big_op ? Fn(&dynrec::Cdq) : Fn(&dynrec::Cwd));
            dyn_store_reg(HR_EAX, dyn_opsize(), 2);
            return TranslateResult::Continue;
        case 0xA0: case 0xA1: case 0xA2: case 0xA3:
            return MovDirect(op);
        case 0xA8: case 0xA9: {
            const OpSize size = op == 0xA9 ? dyn_opsize() : SZ_BYTE;
            dyn_load_reg(HR_EDI, size, 0);
            gen_mov_reg_imm(HR_ESI, size == SZ_BYTE ? DYNREC_FetchByte() : dyn_fetch_imm_v());
            dyn_dop_gencall(dynrec::ALU_TEST, size);
            return TranslateResult::Continue;
        }
        case 0xC0: case 0xC1: case 0xD0: case 0xD1: case 0xD2: case 0xD3:
            return Group2(op);
        case 0xC6: case 0xC7: {
            const OpSize size = op == 0xC7 ? dyn_opsize() : SZ_BYTE;
            dyn_fetch_modrm();
            if (d.reg != 0) return TranslateResult::Interpret;
            const HostReg value = RegForm() ? HR_ECX : HR_ESI;
            dyn_ea_rm();
            gen_mov_reg_imm(value, size == SZ_BYTE ? DYNREC_FetchByte() : dyn_fetch_imm_v());
            dyn_store_rm(value, size);
            return TranslateResult::Continue;
        }
        case 0xF6: case 0xF7:
            return Group3(op);
        default:
            return TranslateResult::Interpret;
    }
}
