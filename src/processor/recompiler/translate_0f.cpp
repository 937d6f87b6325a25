// Two-byte opcode translators: groups 6 and 7, control-register moves, Jcc near, FS/GS pushes and
// pops, SHLD/SHRD, IMUL Gv,Ev, LFS/LGS, MOVZX and MOVSX.
#include "processor/cpu_internal.h"
#include "processor/paging.h"
#include "processor/recompiler/decoder.h"
#include "processor/recompiler/routines.h"

namespace {

// Emits host code for opcodes that follow a 0F byte. dyn_translate_0f picks a helper by the second
// opcode byte; the helper takes the ModRM and any later instruction bytes through the shared
// dynrec_decode, then emits operand loads, a call or inline code, and the store. Continue means
// the block goes on, Ended that a block exit was emitted, Interpret that the interpreter takes the
// instruction. Tests of cpu_state here run while translating, not in the emitted code.
DecodeState& D() { return dynrec_decode; }
template <typename F> const void* Fn(F f) { return reinterpret_cast<const void*>(f); }

bool PmodeUser() { return cpu_state.pmode && cpu_state.cpl > 0; }

TranslateResult dyn_grp6() {
    DecodeState& d = D();
    if (!cpu_state.pmode || cpu::V86()) return TranslateResult::Interpret;
    dyn_fetch_modrm();
    switch (d.reg) {
        case 0: case 1:
            dyn_ea_rm();
            gen_call_plain(d.reg == 0 ? Fn(&CPU_GetLDTSelector) : Fn(&CPU_GetTaskRegister));
            dyn_store_rm(HR_EAX, SZ_WORD);
            return TranslateResult::Continue;
        case 2: case 3:
            // LLDT and LTR are translated only for CPL 0; at any other level the interpreter takes
            // them.
            if (cpu_state.cpl != 0) return TranslateResult::Interpret;
            dyn_load_rm(HR_EDI, SZ_WORD);
            gen_call_aligned(d.reg == 2 ? Fn(&CPU_LoadLDT) : Fn(&CPU_LoadTaskRegister));
            DYNREC_GenExceptionCheck();
            return TranslateResult::Continue;
        case 4: case 5:
            dyn_load_rm(HR_EDI, SZ_WORD);
            gen_call_aligned(d.reg == 4 ? Fn(&CPU_InsnVERR) : Fn(&CPU_InsnVERW));
            dyn_stage_flags(FLAGS_READ_ALL);   // ZF alone changes: the other flags are read
            return TranslateResult::Continue;
        default:
            return TranslateResult::Interpret;
    }
}

// LMSW leaves the block: the machine mode may have changed.
TranslateResult Lmsw() {
    // Both callers have already left the new status word in edi, the call's first argument.
    gen_call_aligned(Fn(&CPU_InsnLMSW));
    // The fault test comes before the exit, so a faulting LMSW does not go on to the next
    // instruction.
    DYNREC_GenExceptionCheck();
    dyn_return_exit(dyn_insn_end_delta(), BR_NEXT);
    return TranslateResult::Ended;
}

TranslateResult dyn_grp7() {
    DecodeState& d = D();
    dyn_fetch_modrm();
    if (d.mod == 3) {
        if (d.reg == 4) {
            gen_call_plain(Fn(&CPU_InsnSMSW));
            // The register form stores at the operand size, whereas SMSW to memory below writes a
            // word whatever that size is.
            dyn_store_reg(HR_EAX, dyn_opsize(), static_cast<unsigned>(d.rm));
            return TranslateResult::Continue;
        }
        if (d.reg == 6) {
            dyn_load_reg(HR_EDI, dyn_opsize(), static_cast<unsigned>(d.rm));
            return Lmsw();
        }
        return TranslateResult::Interpret;
    }
    switch (d.reg) {
        case 0: case 1: {
            // The stored image is six bytes: for an address of 0x1000 the limit goes to 0x1000 and
            // the base to 0x1002. The address stays in ebx because System V calls preserve rbx.
            DYNREC_GenEA(HR_EBX, true);
            gen_call_plain(d.reg == 0 ? Fn(&CPU_GetGDTLimit) : Fn(&CPU_GetIDTLimit));
            dyn_write_mem(HR_EAX, SZ_WORD);
            gen_call_plain(d.reg == 0 ? Fn(&CPU_GetGDTBase) : Fn(&CPU_GetIDTBase));
            gen_add_reg_imm(HR_EBX, 2);
            dyn_write_mem(HR_EAX, SZ_DWORD);
            return TranslateResult::Continue;
        }
        case 2: case 3:
            if (PmodeUser()) return TranslateResult::Interpret;
            DYNREC_GenEA(HR_EBX, true);
            dyn_read_mem(HR_EAX, SZ_WORD);
            // The limit waits in memory because the second read may overwrite eax and edi. Both
            // parts are read before the table register is set.
            gen_mov_var_reg(&dynrec_saved_edi, HR_EAX, true);
            gen_add_reg_imm(HR_EBX, 2);
            dyn_read_mem(HR_ESI, SZ_DWORD);
            // A 16-bit operand size loads only 24 bits of base: 0x12345678 becomes 0x00345678.
            if (!d.big_op) gen_and_reg_imm(HR_ESI, 0x00FFFFFF);
            gen_mov_reg_var(HR_EDI, &dynrec_saved_edi, true);
            gen_call_aligned(d.reg == 2 ? Fn(&CPU_SetGDT) : Fn(&CPU_SetIDT));
            return TranslateResult::Continue;
        case 4:
            DYNREC_GenEA(HR_EBX, true);
            gen_call_plain(Fn(&CPU_InsnSMSW));
            dyn_write_mem(HR_EAX, SZ_WORD);
            return TranslateResult::Continue;
        case 6:
            DYNREC_GenEA(HR_EBX, true);
            dyn_read_mem(HR_EDI, SZ_WORD);
            return Lmsw();
        case 7: {   // INVLPG drops every linked page, not only the named one
            if (PmodeUser()) return TranslateResult::Interpret;
            // DYNREC_GenEA has to run so that SIB and displacement bytes are consumed; otherwise
            // they would be translated as the next instruction. Putting emit_position back then
            // discards the address code it emitted.
            uint8_t* const mark = dynrec_cache.emit_position;
            DYNREC_GenEA(HR_EBX, true);   // only its bytes are needed
            dynrec_cache.emit_position = mark;
            gen_call_plain(Fn(&PAGING_FlushLinked));
            return TranslateResult::Continue;
        }
        default:
            return TranslateResult::Interpret;
    }
}

TranslateResult DoubleShift(uint8_t op) {
    DecodeState& d = D();
    const OpSize size = dyn_opsize();
    dyn_fetch_modrm();
    dyn_load_rm(HR_EDI, size);
    dyn_load_reg(HR_ESI, size, static_cast<unsigned>(d.reg));
    // Even opcodes (A4, AC) take an immediate count, odd ones (A5, AD) take CL at run time. The
    // immediate is last in the instruction, so it can be fetched only after dyn_load_rm has
    // consumed any displacement.
    if ((op & 1) == 0) {
        gen_mov_reg_imm(HR_EDX, DYNREC_FetchByte());
    } else {
        gen_movzx_reg_var8(HR_EDX, dyn_reg8_addr(1));
    }
    dyn_dshift_gencall(op >= 0xAC ? 1 : 0, size);
    dyn_store_rm(HR_EAX, size);
    return TranslateResult::Continue;
}

// Bit 0 of the opcode gives the source width, and BE and up sign-extend. MOVZX emits no extension
// of its own, so it relies on the load leaving zeros above the operand. A source byte of 0x80
// gives 0x00000080 with B6 and 0xFFFFFF80 with BE at dword size.
TranslateResult Extend(uint8_t op) {
    DecodeState& d = D();
    const bool sign = op >= 0xBE;
    dyn_fetch_modrm();
    if ((op & 1) == 0) {
        dyn_load_rm(HR_ECX, SZ_BYTE);
        if (sign) gen_extend(HR_ECX, false, true);
        dyn_store_reg(HR_ECX, dyn_opsize(), static_cast<unsigned>(d.reg));
    } else {
        dyn_load_rm(HR_EDI, SZ_WORD);
        if (sign) gen_extend(HR_EDI, true, true);
        dyn_store_reg(HR_EDI, dyn_opsize(), static_cast<unsigned>(d.reg));
    }
    return TranslateResult::Continue;
}

}  // namespace

TranslateResult dyn_translate_0f(uint8_t op) {
    DecodeState& d = D();
    if (op >= 0x80 && op <= 0x8F) {
        // A 16-bit displacement is sign-extended, so 0xFFFE jumps back by 2. The low four opcode
        // bits are the condition code.
        const int32_t disp = d.big_op ? static_cast<int32_t>(DYNREC_FetchDword())
                                      : static_cast<int16_t>(DYNREC_FetchWord());
        return dyn_jcc(op & 15, disp);
    }
    switch (op) {
        case 0x00: return dyn_grp6();
        case 0x01: return dyn_grp7();
        case 0x20: {   // MOV r32, CRn
            dyn_fetch_modrm();
            // The value comes back through dynrec_load_result, leaving the call's own result to
            // report a fault. The guest register is written only after that check, so a fault
            // leaves it unchanged.
            gen_lea_reg_var(HR_ESI, &dynrec_load_result);
            gen_mov_reg_imm(HR_EDI, static_cast<uint32_t>(d.reg));
            gen_call_aligned(Fn(&CPU_InsnMovFromCR));
            DYNREC_GenExceptionCheck();
            gen_mov_reg_var(HR_EAX, &dynrec_load_result, true);
            // The mod field is not consulted: rm names a register whatever mod holds, and the move
            // is a dword even under a 16-bit operand size.
            dyn_store_reg(HR_EAX, SZ_DWORD, static_cast<unsigned>(d.rm));
            return TranslateResult::Continue;
        }
        case 0x22: {   // MOV CRn, r32 leaves the block: paging or the mode may change
            dyn_fetch_modrm();
            gen_mov_reg_var(HR_ESI, dyn_reg_addr(static_cast<unsigned>(d.rm)), true);
            gen_mov_reg_imm(HR_EDI, static_cast<uint32_t>(d.reg));
            gen_call_aligned(Fn(&CPU_InsnMovToCR));
            DYNREC_GenExceptionCheck();
            dyn_return_exit(dyn_insn_end_delta(), BR_NEXT);
            return TranslateResult::Ended;
        }
        case 0xA0: return dyn_push_pop_segment(SEG_FS, false);
        case 0xA1: return dyn_push_pop_segment(SEG_FS, true);
        case 0xA8: return dyn_push_pop_segment(SEG_GS, false);
        case 0xA9: return dyn_push_pop_segment(SEG_GS, true);
        case 0xA4: case 0xA5: case 0xAC: case 0xAD: return DoubleShift(op);
        case 0xAF: {
            const OpSize size = dyn_opsize();
            dyn_fetch_modrm();
            dyn_load_rm(HR_EDI, size);
            // With immediate kind 0 the destination register is also the second factor. The helper
            // stores the product and does the flag work itself, so nothing is left to emit here.
            dyn_imul2_inline(size, static_cast<unsigned>(d.reg), 0, 0);
            return TranslateResult::Continue;
        }
        case 0xB4: return dyn_load_seg_off_ea(SEG_FS);
        case 0xB5: return dyn_load_seg_off_ea(SEG_GS);
        case 0xB6: case 0xB7: case 0xBE: case 0xBF: return Extend(op);
        // Opcodes with no case, such as BT (A3), get here with nothing fetched or emitted by this
        // function.
        default:
            return TranslateResult::Interpret;
    }
}
