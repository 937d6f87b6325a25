// Control-transfer translators. Each builds the block's exits. EIP still holds the block's start,
// so every target is an add of (this instruction's end - block start) plus the displacement.
#include "processor/lazyflags.h"
#include "processor/recompiler/decoder.h"
#include "processor/recompiler/routines.h"

namespace {

DecodeState& D() { return dynrec_decode; }
template <typename F> const void* Fn(F f) { return reinterpret_cast<const void*>(f); }

// Jcc and LOOP: a 16-bit operand size replaces the low half of EIP alone.
void BranchTarget(int32_t disp) {
    gen_add_var_imm(&guest_regs.eip, dyn_insn_end_delta() + static_cast<uint32_t>(disp), D().big_op);
}

// CALL and JMP: a 16-bit target clears the upper half.
void JumpTarget(int32_t disp) {
    const uint32_t delta = dyn_insn_end_delta() + static_cast<uint32_t>(disp);
    if (D().big_op) {
        if (delta != 0) gen_add_var_imm(&guest_regs.eip, delta, true);
    } else {
        gen_add_var_imm_zx16(&guest_regs.eip, delta);
    }
}

// Fall-through exit (link 1 unless stated) and taken exit. Each subtracts the block's count last,
// so that a linked target takes its flags for the compare of its entry.
void ExitNext(unsigned link) {
    dyn_add_eip(dyn_insn_end_delta());
    DYNREC_GenCycles();
    DYNREC_GenLinkExit(link);
}
void ExitTaken(int32_t disp, unsigned link) {
    BranchTarget(disp);
    DYNREC_GenCycles();
    DYNREC_GenLinkExit(link);
}

// (E)CX of the address size into eax.
void LoadCount() {
    gen_mov_reg_var(HR_EAX, dyn_reg_addr(1), D().big_addr);
}

void DecrementCount() {
    LoadCount();
    gen_add_reg_imm(HR_EAX, 0xFFFFFFFFu);
    gen_mov_var_reg(dyn_reg_addr(1), HR_EAX, D().big_addr);
    if (!D().big_addr) gen_extend(HR_EAX, true, false);
}

TranslateResult Loop(uint8_t op, int32_t disp) {
    const uint8_t* const code = dynrec_cache.emit_position;
    if (op == 0xE3) {   // JCXZ
        LoadCount();
        uint8_t* nonzero = gen_test_jnz_near(HR_EAX, true);
        ExitTaken(disp, 0);
        gen_patch_rel32(nonzero);
        ExitNext(1);
        return TranslateResult::Ended;
    }
    uint8_t* failed = nullptr;
    if (op != 0xE2) {   // LOOPNE leaves on Z, LOOPE on NZ
        failed = dyn_branch_if(op == 0xE0 ? 4 : 5, code);
    }
    DecrementCount();
    uint8_t* taken = gen_test_jnz_near(HR_EAX, true);
    ExitNext(1);
    gen_patch_rel32(taken);
    ExitTaken(disp, 0);
    if (failed != nullptr) {
        gen_patch_rel32(failed);
        DecrementCount();
        ExitNext(1);
    }
    return TranslateResult::Ended;
}

// EIP at the instruction, the EIP after it in r (for the far transfers and interrupts).
void MoveEipToInstruction(HostReg next_eip) {
    dyn_next_eip_into(next_eip);
    dyn_add_eip(dyn_insn_start_delta());
}

}  // namespace

TranslateResult dyn_jcc(unsigned cc, int32_t disp) {
    const uint8_t* const code = dynrec_cache.emit_position;
    uint8_t* taken = dyn_branch_if(cc, code);
    ExitNext(0);
    gen_patch_rel32(taken);
    ExitTaken(disp, 1);
    return TranslateResult::Ended;
}

TranslateResult dyn_translate_control(uint8_t op) {
    DecodeState& d = D();
    if (op >= 0x70 && op <= 0x7F) return dyn_jcc(op & 15, static_cast<int8_t>(DYNREC_FetchByte()));
    switch (op) {
        case 0xE0: case 0xE1: case 0xE2: case 0xE3:
            return Loop(op, static_cast<int8_t>(DYNREC_FetchByte()));
        case 0xEB: case 0xE9: {
            const int32_t disp = op == 0xEB ? static_cast<int8_t>(DYNREC_FetchByte())
                                 : d.big_op ? static_cast<int32_t>(DYNREC_FetchDword())
                                            : static_cast<int16_t>(DYNREC_FetchWord());
            JumpTarget(disp);
            DYNREC_GenCycles();
            DYNREC_GenLinkExit(0);
            return TranslateResult::Ended;
        }
        case 0xE8: {
            const int32_t disp = d.big_op ? static_cast<int32_t>(DYNREC_FetchDword())
                                          : static_cast<int16_t>(DYNREC_FetchWord());
            gen_mov_reg_var(HR_EDI, &guest_regs.eip, true);
            gen_add_reg_imm(HR_EDI, dyn_insn_end_delta());
            if (d.big_op) {
                dyn_push(SZ_DWORD);
                JumpTarget(disp);
            } else {
                // The target is the return address plus the displacement, cut to 16 bits: it
                // waits in ebx, which the push keeps, instead of a second read of EIP.
                gen_extend(HR_EDI, true, false);
                gen_lea(HR_EBX, HR_EDI, HR_ESP, 1, disp);
                dyn_push(SZ_WORD);
                gen_extend(HR_EBX, true, false);
                gen_mov_var_reg(&guest_regs.eip, HR_EBX, true);
            }
            DYNREC_GenCycles();
            DYNREC_GenLinkExit(0);
            return TranslateResult::Ended;
        }
        case 0xC2: case 0xC3: {
            const uint32_t release = op == 0xC2 ? DYNREC_FetchWord() : 0;
            DYNREC_GenCycles();
            dyn_pop(dyn_opsize());   // a word comes zero-extended
            gen_mov_var_reg(&guest_regs.eip, HR_EAX, true);
            if (release != 0) gen_add_var_imm(&guest_regs.esp, release, true);   // eax stays
            DYNREC_GenLookupExit(true);
            return TranslateResult::Ended;
        }
        case 0x9A: case 0xEA: {
            const uint32_t offset = dyn_fetch_imm_v();
            const uint32_t selector = DYNREC_FetchWord();
            DYNREC_GenCycles();
            gen_call_plain(Fn(&LazyFlags_Materialize));
            MoveEipToInstruction(HR_ECX);
            gen_mov_reg_imm(HR_EDI, d.big_op ? 1 : 0);
            gen_mov_reg_imm(HR_ESI, selector);
            gen_mov_reg_imm(HR_EDX, offset);
            gen_call_aligned(op == 0x9A ? Fn(&CPU_FarCall) : Fn(&CPU_FarJump));
            gen_return(BR_NEXT);
            return TranslateResult::Ended;
        }
        case 0xCA: case 0xCB: {
            const uint32_t release = op == 0xCA ? DYNREC_FetchWord() : 0;
            DYNREC_GenCycles();
            gen_call_plain(Fn(&LazyFlags_Materialize));
            dyn_add_eip(dyn_insn_start_delta());
            gen_mov_reg_imm(HR_EDI, d.big_op ? 1 : 0);
            gen_mov_reg_imm(HR_ESI, release);
            gen_call_aligned(Fn(&CPU_FarReturn));
            gen_return(BR_NEXT);
            return TranslateResult::Ended;
        }
        case 0xCD: {
            const uint32_t vector = DYNREC_FetchByte();
            DYNREC_GenCycles();
            MoveEipToInstruction(HR_EDX);
            gen_mov_reg_imm(HR_EDI, vector);
            gen_mov_reg_imm(HR_ESI, INTR_SOFTWARE);
            gen_call_aligned(Fn(&CPU_EnterInterrupt));
            gen_return(BR_NEXT);
            return TranslateResult::Ended;
        }
        case 0xCF:
            DYNREC_GenCycles();
            gen_call_plain(Fn(&LazyFlags_Materialize));
            MoveEipToInstruction(HR_ESI);
            gen_mov_reg_imm(HR_EDI, d.big_op ? 1 : 0);
            gen_call_aligned(Fn(&CPU_InterruptReturn));
            gen_return(BR_FLAGS);
            return TranslateResult::Ended;
        default:
            return TranslateResult::Interpret;
    }
}
