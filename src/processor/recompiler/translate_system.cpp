// Flag, I/O, string, FPU and group 4/5 translators.
#include "chipset/ports.h"
#include "processor/lazyflags.h"
#include "processor/recompiler/decoder.h"
#include "processor/recompiler/routines.h"

namespace {

DecodeState& D() { return dynrec_decode; }
template <typename F> const void* Fn(F f) { return reinterpret_cast<const void*>(f); }

// MOVS, LODS, STOS (string kind 0, 1, 2 of the routine table).
TranslateResult String(unsigned kind, OpSize size) {
    DecodeState& d = D();
    if (d.rep != 0) {
        // big_addr decides whether CX or the whole of ECX is the count.
        gen_mov_reg_var(HR_EDI, dyn_reg_addr(1), d.big_addr);
    } else {
        gen_mov_reg_imm(HR_EDI, 1);
    }
    gen_mov_reg_var(HR_ESI, &cpu_state.direction, true);
    const SegIndex source = dyn_data_segment();
    if (kind == 0) {
        gen_mov_reg_var(HR_ECX, &guest_segs.base[SEG_ES], true);
        gen_mov_reg_var(HR_EDX, &guest_segs.base[source], true);
    } else {
        // LODS reads through the data segment, which a prefix can change. STOS writes through ES
        // whatever the prefix says.
        gen_mov_reg_var(HR_EDX, &guest_segs.base[kind == 1 ? source : SEG_ES], true);
    }
    if (d.rep == 0) {
        dyn_call_memory(Fn(dynrec::string_once[kind][size][d.big_addr ? 1 : 0]), true);
        return TranslateResult::Continue;
    }
    // The elements get the budget the interpreters would give them: the slice less the units of
    // the block's instructions before this one, which are charged at the block's exit and so are
    // taken here and given back after (with this instruction's own unit, which its elements
    // replace).
    const uint32_t before = static_cast<uint32_t>(d.instructions - 1);
    // For the third instruction of a block, before is 2, so FFFFFFFEh is added, which takes 2
    // units off. A first instruction has nothing to take and emits no code here.
    if (before) gen_add_var_imm(&cycles_left_slice, static_cast<uint32_t>(-static_cast<int32_t>(before)), true);
    dyn_call_memory(Fn(dynrec::string_ops[kind][size][d.big_addr ? 1 : 0]), true);
    gen_mov_var_reg(dyn_reg_addr(1), HR_EAX, d.big_addr);
    // The test below looks at all 32 bits, so with a 16-bit count the upper half must not take
    // part.
    if (!d.big_addr) gen_extend(HR_EAX, true, false);
    // Iterations left: the slice is spent (cycles_left_slice is 0); the instruction resumes in
    // the next one.
    uint8_t* field = gen_test_jnz_near(HR_EAX, true);
    DYNREC_AddPendingExit(PENDING_STRING, field, dyn_insn_start_delta(), d.instructions, cpu_state.code_big);
    // Reached only when the count ran out. Continuing the example, 2 units were taken and 3 come
    // back, so the charge at the block's exit leaves just what the elements used.
    gen_add_var_imm(&cycles_left_slice, before + 1, true);
    return TranslateResult::Continue;
}

TranslateResult Fpu(uint8_t op) {
    DecodeState& d = D();
    dyn_fetch_modrm();
    const uint32_t esc = op & 7;
    // Register forms need no address, so the escape number (the low three bits of the opcode) and
    // the raw modrm byte are enough for the helper to find the operation.
    if (d.mod == 3) {
        if (esc == 3 && (d.modrm == 0xE6 || d.modrm == 0xE7)) return TranslateResult::Interpret;
        gen_mov_reg_imm(HR_EDI, esc);
        gen_mov_reg_imm(HR_ESI, static_cast<uint32_t>(d.modrm));
        gen_call_aligned(Fn(&dynrec::FpuEscReg));
        return TranslateResult::Continue;
    }
    // The address is built in ebx and then copied to edx, the third argument. The two immediates
    // are loaded last, after the address code is done with its registers.
    DYNREC_GenEA(HR_EBX, true);
    gen_mov_reg_reg(HR_EDX, HR_EBX);
    gen_mov_reg_imm(HR_EDI, esc);
    gen_mov_reg_imm(HR_ESI, static_cast<uint32_t>(d.modrm));
    dyn_call_memory(Fn(&dynrec::FpuEscMem), true);
    return TranslateResult::Continue;
}

// IN and OUT: E4-E7 with an immediate port, EC-EF with DX.
TranslateResult InOut(uint8_t op) {
    DecodeState& d = D();
    // Bit 0 of the opcode picks byte or operand size, bit 1 picks OUT and EC upward means DX. E7h
    // is therefore OUT of AX or EAX to an immediate port.
    const OpSize size = (op & 1) ? dyn_opsize() : SZ_BYTE;
    const uint32_t bytes = size == SZ_BYTE ? 1 : size == SZ_WORD ? 2 : 4;
    const bool dx = op >= 0xEC;
    uint32_t port = 0;
    if (dx) {
        // The port is needed again after the permission check. ebx is preserved across calls in
        // the System V convention, while edi is not.
        gen_mov_reg_var(HR_EBX, dyn_reg_addr(2), false);
    } else {
        port = DYNREC_FetchByte();
    }
    // The check is emitted ahead of the port call, so it runs before the device sees any access.
    DYNREC_GenIOCheck(dx, port, bytes);
    const bool out = (op & 2) != 0;
    if (out) {
        if (size == SZ_BYTE) {
            gen_movzx_reg_var8(HR_ESI, dyn_reg8_addr(0));
        } else {
            gen_mov_reg_var(HR_ESI, dyn_reg_addr(0), size == SZ_DWORD);
        }
    }
    if (dx) gen_mov_reg_reg(HR_EDI, HR_EBX);
    else gen_mov_reg_imm(HR_EDI, port);
    // Both tables are indexed by OpSize, so their order has to follow SZ_BYTE, SZ_WORD, SZ_DWORD.
    static const void* const reads[3] = {Fn(&IO_ReadByte), Fn(&IO_ReadWord), Fn(&IO_ReadDword)};
    static const void* const writes[3] = {Fn(&IO_WriteByte), Fn(&IO_WriteWord), Fn(&IO_WriteDword)};
    gen_call_aligned(out ? writes[size] : reads[size]);
    if (!out) dyn_store_reg(HR_EAX, size, 0);
    (void)d;
    return TranslateResult::Continue;
}

TranslateResult Group4() {
    DecodeState& d = D();
    dyn_fetch_modrm();
    if (d.reg == 7) {   // callback escape: mod and rm are ignored
        // The 16-bit callback number follows the modrm byte. It must be fetched before
        // dyn_insn_end_delta() is asked for, so that the resume address lies behind it.
        const uint32_t number = DYNREC_FetchWord();
        gen_mov_var_imm(&dynrec_callback_number, number);
        dyn_return_exit(dyn_insn_end_delta(), BR_CALLBACK);
        return TranslateResult::Ended;
    }
    if (d.reg > 1) return TranslateResult::Interpret;
    dyn_load_rm(HR_EDI, SZ_BYTE);
    if (d.mod == 3) {   // into a register: the record after the store
        dyn_sop_result(d.reg == 0 ? dynrec::SOP_INC : dynrec::SOP_DEC, SZ_BYTE);
        dyn_store_rm(HR_EAX, SZ_BYTE);
        dyn_flag_record();
        return TranslateResult::Continue;
    }
    // For a memory operand this one call stands in for the pair used above, and no separate
    // dyn_flag_record follows the store.
    dyn_sop_gencall(d.reg == 0 ? dynrec::SOP_INC : dynrec::SOP_DEC, SZ_BYTE);
    dyn_store_rm(HR_EAX, SZ_BYTE);
    return TranslateResult::Continue;
}

TranslateResult Group5() {
    DecodeState& d = D();
    dyn_fetch_modrm();
    const OpSize size = dyn_opsize();
    switch (d.reg) {
        case 0: case 1:
            dyn_load_rm(HR_EDI, size);
            if (d.mod == 3) {
                dyn_sop_result(d.reg == 0 ? dynrec::SOP_INC : dynrec::SOP_DEC, size);
                dyn_store_rm(HR_EAX, size);
                dyn_flag_record();
                return TranslateResult::Continue;
            }
            dyn_sop_gencall(d.reg == 0 ? dynrec::SOP_INC : dynrec::SOP_DEC, size);
            dyn_store_rm(HR_EAX, size);
            return TranslateResult::Continue;
        case 2:   // CALL near indirect: the target waits in ebx while the return address is pushed
            // The target is loaded before the push, because the push moves the stack pointer and
            // an operand addressed through it would then be read from the wrong place.
            dyn_load_rm(HR_EDI, size);
            gen_mov_reg_reg(HR_EBX, HR_EDI);
            gen_mov_reg_var(HR_EDI, &guest_regs.eip, true);
            // guest_regs.eip still holds the block's base at run time, so the return address is
            // that value plus the distance to the end of this instruction. With a word operand it
            // is cut to 16 bits.
            gen_add_reg_imm(HR_EDI, dyn_insn_end_delta());
            if (size == SZ_WORD) gen_extend(HR_EDI, true, false);
            dyn_push(size);
            // eip may be replaced only now, since the return address was computed from it.
            gen_mov_var_reg(&guest_regs.eip, HR_EBX, true);
            DYNREC_GenCycles();
            DYNREC_GenLookupExit();
            return TranslateResult::Ended;
        case 4:
            dyn_load_rm(HR_EDI, size);
            gen_mov_var_reg(&guest_regs.eip, HR_EDI, true);
            DYNREC_GenCycles();
            // The target is known only at run time, so the block leaves through a lookup and
            // translation stops here.
            DYNREC_GenLookupExit();
            return TranslateResult::Ended;
        case 3: case 5:   // far through memory: offset at [EA], selector after it
            // A register cannot hold the offset and selector pair, so this form is left to the
            // interpreter.
            if (d.mod == 3) return TranslateResult::Interpret;
            DYNREC_GenEA(HR_EBX, true);
            dyn_read_mem(HR_EAX, size);
            // The offset is parked in memory because the second read may overwrite eax. The
            // selector follows at +2 for a word offset and at +4 for a dword one.
            gen_mov_var_reg(&dynrec_saved_edi, HR_EAX, true);
            gen_add_reg_imm(HR_EBX, size == SZ_DWORD ? 4 : 2);
            dyn_read_mem(HR_ESI, SZ_WORD);
            gen_mov_var_reg(&dynrec_load_result, HR_ESI, true);
            DYNREC_GenCycles();
            gen_call_plain(Fn(&LazyFlags_Materialize));
            // The next eip has to be taken first. The line after it moves guest eip up to this
            // instruction, and a later calculation would count that distance twice.
            dyn_next_eip_into(HR_ECX);
            dyn_add_eip(dyn_insn_start_delta());
            // Selector and offset are reloaded from memory because the call that materialized the
            // flags is free to change the argument registers.
            gen_mov_reg_var(HR_ESI, &dynrec_load_result, true);
            gen_mov_reg_var(HR_EDX, &dynrec_saved_edi, true);
            gen_mov_reg_imm(HR_EDI, size == SZ_DWORD ? 1 : 0);
            gen_call_aligned(d.reg == 3 ? Fn(&CPU_FarCall) : Fn(&CPU_FarJump));
            gen_return(BR_NEXT);
            return TranslateResult::Ended;
        case 6:
            dyn_load_rm(HR_EDI, size);
            dyn_push(size);
            return TranslateResult::Continue;
        default:
            return TranslateResult::Interpret;
    }
}

}  // namespace

// Emits host code for one opcode and tells the decoder how to go on: Continue with the next
// instruction, Ended when the block has its exit, Shadow after STI, or Interpret when this
// instruction is not translated.
TranslateResult dyn_translate_system(uint8_t op) {
    DecodeState& d = D();
    switch (op) {
        case 0xA4: return String(0, SZ_BYTE);
        case 0xA5: return String(0, dyn_opsize());
        case 0xAA: return String(2, SZ_BYTE);
        case 0xAB: return String(2, dyn_opsize());
        case 0xAC: return String(1, SZ_BYTE);
        case 0xAD: return String(1, dyn_opsize());
        case 0xD8: case 0xD9: case 0xDA: case 0xDB: case 0xDC: case 0xDD: case 0xDE: case 0xDF:
            return Fpu(op);
        case 0xE4: case 0xE5: case 0xE6: case 0xE7: case 0xEC: case 0xED: case 0xEE: case 0xEF:
            return InOut(op);
        case 0xF5: gen_call_plain(Fn(&dynrec::Cmc)); return TranslateResult::Continue;
        case 0xF8: gen_call_plain(Fn(&dynrec::Clc)); return TranslateResult::Continue;
        case 0xF9: gen_call_plain(Fn(&dynrec::Stc)); return TranslateResult::Continue;
        case 0xFC: gen_call_plain(Fn(&dynrec::Cld)); return TranslateResult::Continue;
        case 0xFD: gen_call_plain(Fn(&dynrec::Std)); return TranslateResult::Continue;
        case 0xFA:
            gen_call_plain(Fn(&CPU_InsnCLI));
            // CLI and STI can be refused in protected mode, so unlike the plain flag helpers above
            // they are followed by an exception check.
            DYNREC_GenExceptionCheck();
            return TranslateResult::Continue;
        case 0xFB:
            gen_call_plain(Fn(&CPU_InsnSTI));
            DYNREC_GenExceptionCheck();
            // On x86 an STI that enables interrupts holds them off until the following instruction
            // is done, which is why it gets a result of its own.
            return TranslateResult::Shadow;
        case 0xFE: return Group4();
        case 0xFF: return Group5();
        default:
            (void)d;
            return TranslateResult::Interpret;
    }
}
