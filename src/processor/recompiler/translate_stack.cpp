// Stack and segment translators: PUSH, POP, PUSHA, POPA, PUSHF, POPF, SAHF, ENTER, LEAVE,
// segment pushes, pops and moves, and the far-pointer loads.
#include "processor/recompiler/decoder.h"
#include "processor/recompiler/routines.h"

namespace {

DecodeState& D() { return dynrec_decode; }
template <typename F> const void* Fn(F f) { return reinterpret_cast<const void*>(f); }

// The value to push must already be in EDI, as each caller here arranges. The width follows the
// operand size of the instruction being translated.
void CallPush() { dyn_push(dyn_opsize()); }
// The popped value arrives in EAX, from where the callers store it.
void CallPop() { dyn_pop(dyn_opsize()); }

void PushSegment(SegIndex seg) {
    // A selector is 16 bits wide, so it is read as a word even when the push that follows is a
    // dword.
    gen_mov_reg_var(HR_EDI, &guest_segs.selector[seg], false);
    CallPush();
}

// A segment load: SS holds off interrupts for one instruction as STI does.
TranslateResult AfterSegmentLoad(SegIndex seg) {
    // The result has to reach the caller unchanged, since a plain Continue after an SS load would
    // lose the one-instruction hold.
    return seg == SEG_SS ? TranslateResult::Shadow : TranslateResult::Continue;
}

TranslateResult PopSegment(SegIndex seg) {
    DYNREC_GenPopSegment(seg);
    return AfterSegmentLoad(seg);
}

}  // namespace

// LES, LDS, LFS, LGS: the offset is stored only after the selector loaded.
TranslateResult dyn_load_seg_off_ea(SegIndex seg) {
    DecodeState& d = D();
    dyn_fetch_modrm();
    // The register form has no memory operand to read a pointer from, so it goes to the
    // interpreter before any code is emitted.
    if (d.mod == 3) return TranslateResult::Interpret;
    const OpSize size = dyn_opsize();
    DYNREC_GenEA(HR_EBX, true);
    dyn_read_mem(HR_EAX, size);
    // The offset waits in memory because the second read and the call below may overwrite EAX.
    gen_mov_var_reg(&dynrec_saved_edi, HR_EAX, true);
    // The selector lies right after the offset: 4 bytes on for a 32-bit offset, 2 for a 16-bit
    // one. EBX must still hold the address after the first read.
    gen_add_reg_imm(HR_EBX, size == SZ_DWORD ? 4 : 2);
    dyn_read_mem(HR_ESI, SZ_WORD);
    // The selector is already in ESI from the read, so the segment index in EDI completes the two
    // arguments.
    gen_mov_reg_imm(HR_EDI, seg);
    gen_call_aligned(Fn(&CPU_SetSegGeneral));
    // This check must come before the register store, so that a failed load leaves the destination
    // register as it was.
    DYNREC_GenExceptionCheck();
    gen_mov_reg_var(HR_EAX, &dynrec_saved_edi, true);
    dyn_store_reg(HR_EAX, size, static_cast<unsigned>(d.reg));
    return TranslateResult::Continue;
}

TranslateResult dyn_push_pop_segment(SegIndex seg, bool pop) {
    if (pop) return PopSegment(seg);
    PushSegment(seg);
    return TranslateResult::Continue;
}

TranslateResult dyn_translate_stack(uint8_t op) {
    DecodeState& d = D();
    const OpSize size = dyn_opsize();
    if (op >= 0x50 && op <= 0x57) {
        // The register is read before the push moves the stack pointer, so 0x54 pushes the old
        // ESP.
        dyn_load_reg(HR_EDI, size, op & 7);
        CallPush();
        return TranslateResult::Continue;
    }
    if (op >= 0x58 && op <= 0x5F) {
        CallPop();
        // Storing comes after the pop has moved the stack pointer, so for 0x5C the popped value is
        // what ESP ends up with.
        dyn_store_reg(HR_EAX, size, op & 7);
        return TranslateResult::Continue;
    }
    switch (op) {
        case 0x06: PushSegment(SEG_ES); return TranslateResult::Continue;
        case 0x0E: PushSegment(SEG_CS); return TranslateResult::Continue;
        case 0x16: PushSegment(SEG_SS); return TranslateResult::Continue;
        case 0x1E: PushSegment(SEG_DS); return TranslateResult::Continue;
        case 0x07: return PopSegment(SEG_ES);
        case 0x17: return PopSegment(SEG_SS);
        case 0x1F: return PopSegment(SEG_DS);
        case 0x60: dyn_call_memory(d.big_op ? Fn(&dynrec::Pushad) : Fn(&dynrec::Pusha), false); return TranslateResult::Continue;
        case 0x61: dyn_call_memory(d.big_op ? Fn(&dynrec::Popad) : Fn(&dynrec::Popa), false); return TranslateResult::Continue;
        case 0x68:
            gen_mov_reg_imm(HR_EDI, dyn_fetch_imm_v());
            CallPush();
            return TranslateResult::Continue;
        case 0x6A: {
            uint32_t v = static_cast<uint32_t>(static_cast<int8_t>(DYNREC_FetchByte()));
            // The byte is sign-extended to 32 bits first, then cut for a 16-bit push: 0xFF becomes
            // 0xFFFFFFFF, then 0xFFFF.
            if (!d.big_op) v &= 0xFFFF;
            gen_mov_reg_imm(HR_EDI, v);
            CallPush();
            return TranslateResult::Continue;
        }
        case 0x8C: {   // MOV Ev, Sreg
            dyn_fetch_modrm();
            // Segment registers are numbered 0 to 5; 6 and 7 would index past them.
            if (d.reg > 5) return TranslateResult::Interpret;
            dyn_ea_rm();
            gen_mov_reg_var(HR_EAX, &guest_segs.selector[d.reg], false);
            // A register destination is written at the operand size, while memory takes a word
            // even with a 32-bit operand size.
            if (d.mod == 3) dyn_store_reg(HR_EAX, d.big_op ? SZ_DWORD : SZ_WORD, static_cast<unsigned>(d.rm));
            else dyn_write_mem(HR_EAX, SZ_WORD);
            return TranslateResult::Continue;
        }
        case 0x8E: {   // MOV Sreg, Ev
            dyn_fetch_modrm();
            // CS cannot be loaded by MOV, so that encoding is left to the interpreter along with
            // the numbers 6 and 7.
            if (d.reg > 5 || d.reg == SEG_CS) return TranslateResult::Interpret;
            const SegIndex seg = static_cast<SegIndex>(d.reg);
            dyn_load_rm(HR_ESI, SZ_WORD);
            gen_mov_reg_imm(HR_EDI, seg);
            gen_call_aligned(Fn(&CPU_SetSegGeneral));
            DYNREC_GenExceptionCheck();
            return AfterSegmentLoad(seg);
        }
        case 0x8F:     // POP Ev: the address is computed after the pop
            dyn_fetch_modrm();
            if (d.reg != 0) return TranslateResult::Interpret;
            CallPop();
            if (d.mod == 3) {
                dyn_store_reg(HR_EAX, size, static_cast<unsigned>(d.rm));
            } else {
                // An address based on ESP therefore uses the value after the pop. EAX has to
                // survive the address calculation, as it holds the popped value.
                DYNREC_GenEA(HR_EBX, true);
                dyn_write_mem(HR_EAX, size);
            }
            return TranslateResult::Continue;
        case 0x9C:
            // PUSHF needs the flags as input, so they are staged ahead of the call, whereas POPF
            // stages its overwrite afterwards.
            dyn_stage_flags(FLAGS_READ_ALL);
            gen_mov_reg_imm(HR_EDI, d.big_op ? 1 : 0);
            dyn_call_memory(Fn(&CPU_InsnPUSHF), true);
            DYNREC_GenExceptionCheck();
            return TranslateResult::Continue;
        case 0x9D:
            gen_mov_reg_imm(HR_EDI, d.big_op ? 1 : 0);
            dyn_call_memory(Fn(&CPU_InsnPOPF), true);
            DYNREC_GenExceptionCheck();
            // This follows the exception check because the old flags are replaced only once the
            // pop has succeeded.
            dyn_stage_flags(FLAGS_OVERWRITE);
            return TranslateResult::Continue;
        case 0x9E:     // SAHF keeps OF from the previous operation
            // AH is the upper byte of AX, so the whole word of register 0 is passed.
            dyn_load_reg(HR_EDI, SZ_WORD, 0);
            gen_call_plain(Fn(&dynrec::Sahf));
            dyn_stage_flags(FLAGS_READ_ALL);
            return TranslateResult::Continue;
        case 0xC4: return dyn_load_seg_off_ea(SEG_ES);
        case 0xC5: return dyn_load_seg_off_ea(SEG_DS);
        case 0xC8: {
            // The fetch order must match the encoding, frame size before nesting level: the bytes
            // C8 10 00 01 give frame 16 and level 1.
            const uint32_t frame = DYNREC_FetchWord();
            const uint32_t level = DYNREC_FetchByte();
            gen_mov_reg_imm(HR_EDI, d.big_op ? 1 : 0);
            gen_mov_reg_imm(HR_ESI, frame);
            gen_mov_reg_imm(HR_EDX, level);
            dyn_call_at_insn(Fn(&CPU_InsnENTER), true);
            return TranslateResult::Continue;
        }
        case 0xC9:
            dyn_call_memory(d.big_op ? Fn(&dynrec::LeaveDword) : Fn(&dynrec::LeaveWord), false);
            return TranslateResult::Continue;
        default:
            return TranslateResult::Interpret;
    }
}
