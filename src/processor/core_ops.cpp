// One-byte opcode bodies of the interpreter cores, written once for every operand width: moves,
// stack, segment registers, strings, prefixes, control transfer, interrupts, flag control,
// port I/O, the x87 escapes and groups 4 and 5. The arithmetic is in core_ops_alu.cpp.
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "chipset/pic.h"
#include "chipset/ports.h"
#include "machine/host.h"
#include "processor/core_arith.h"
#include "processor/core_support.h"
#include "processor/fpu.h"

namespace core {
namespace {

// ---- moves ----

// MOV [DI],AL in 16-bit protected-mode code is the one store tested against the segment's type:
// a readable code segment refuses it.
template <class P> inline bool StoreRefusedByCodeSegment(P& p) {
    // Bit 2 of a selector picks the LDT over the GDT, and dropping its low three bits leaves the
    // byte offset of an 8-byte descriptor. Selector 002Fh is therefore read from the LDT at offset
    // 28h.
    const uint32_t sel = static_cast<uint32_t>(guest_segs.selector[p.seg_ds_index] & 0xFFFF);
    const bool local = (sel & 4) != 0;
    const uint64_t limit = local ? cpu_state.ldt.limit : cpu_state.gdt.limit;
    // Starting from zero matters: a selector past the table limit skips the read, leaves type 0,
    // and the store goes ahead.
    DescriptorRecord d{0, 0};
    if ((sel & ~7u) < limit) CPU_ReadDescriptor(d, (local ? cpu_state.ldt.base : cpu_state.gdt.base) + (sel & ~7u));
    // Bits 8 to 12 of the high dword are the code/data bit and the four type bits. 1Ah and 1Bh are
    // readable, non-conforming code with the accessed bit clear and set.
    const uint32_t type = (d.hi >> 8) & 0x1F;
    return type == 0x1A || type == 0x1B;
}
struct MovEG {
    template <class P, typename T, class M> [[gnu::always_inline]] static int32_t Run(P& p, const M& m) {
        if constexpr (sizeof(T) == 1) {
            // Byte 05h is mod 0, reg 0 (AL), rm 5, which means [DI] in 16-bit addressing. The
            // check stands before the store, so a refused write leaves memory unchanged, and wider
            // stores compile without it. It looks at seg_ds_index, so a segment prefix moves it to
            // the overriding segment.
            if (m.byte == 0x05 && cpu_state.pmode && !cpu_state.code_big && StoreRefusedByCodeSegment(p)) {
                const uint32_t sel = static_cast<uint32_t>(guest_segs.selector[p.seg_ds_index]);
                // The error code is the selector without its two privilege bits but with the table
                // bit kept: 002Fh gives 002Ch.
                return Fault(p, EXC_GP, sel & 0xFFFC);
            }
        }
        StoreE<T>(p, m, GetReg<T>(m.Reg()));
        return END_NEXT;
    }
};
struct MovGE {
    template <class P, typename T, class M> [[gnu::always_inline]] static int32_t Run(P& p, const M& m) {
        SetReg<T>(m.Reg(), LoadE<T>(p, m));
        return END_NEXT;
    }
};
struct MovEI {   // C6, C7: the reg field is not examined
    template <class P, typename T, class M> [[gnu::always_inline]] static int32_t Run(P& p, const M& m) {
        // The immediate lies behind the ModRM byte and any displacement, so it can be fetched only
        // once m is complete.
        StoreE<T>(p, m, FetchImm<T>(p));
        return END_NEXT;
    }
};
template <class P, typename T, unsigned reg> int32_t Op_MovRI(P& p) {
    SetReg<T>(reg, FetchImm<T>(p));
    return END_NEXT;
}
template <class P> inline uint32_t MoffsAddress(P& p) {
    // The width of the offset follows the address size, not T: MOV AL,[moffs] takes a 4-byte
    // offset under 32-bit addressing. seg_base_ds already holds the base of an override, if there
    // was one.
    return p.seg_base_ds + (Addr32(p) ? Fetch32(p) : Fetch16(p));
}
template <class P, typename T> int32_t Op_MovAMoffs(P& p) { SetReg<T>(0, Read<T>(p, MoffsAddress(p))); return END_NEXT; }
template <class P, typename T> int32_t Op_MovMoffsA(P& p) { Write<T>(p, MoffsAddress(p), GetReg<T>(0)); return END_NEXT; }

template <class P, typename T> int32_t Op_MovEwSw(P& p) {
    const Modrm m = DecodeModrm(p);
    // Segment registers are numbered 0 to 5, ES, CS, SS, DS, FS, GS; 6 and 7 name nothing and
    // raise #UD.
    if (m.Reg() > 5) return Fault(p, EXC_UD);
    const uint32_t sel = static_cast<uint32_t>(guest_segs.selector[m.Reg()] & 0xFFFF);
    // A register destination is written at the full operand size, so the 32-bit form zero-extends
    // the selector. A memory destination gets 16 bits in both forms.
    if (m.IsReg()) SetReg<T>(m.Rm(), static_cast<T>(sel));
    else Write<uint16_t>(p, m.addr, static_cast<uint16_t>(sel));
    return END_NEXT;
}
template <class P> int32_t Op_MovSwEw(P& p) {
    const Modrm m = DecodeModrm(p);
    const uint16_t v = LoadE<uint16_t>(p, m);
    const unsigned reg = m.Reg();
    // CS cannot be loaded by MOV, so 1 is refused together with the numbers that name no segment
    // register. CS changes through the far transfers below.
    if (reg == 1 || reg > 5) return Fault(p, EXC_UD);
    // Interrupts are delivered between slices. Returning the unit this instruction took keeps one
    // from arriving between a load of SS and the load of SP that normally follows, when the stack
    // pointer is half changed.
    if (reg == SEG_SS) ++cycles_left_slice;   // the next instruction stays in this slice
    const SegIndex seg = static_cast<SegIndex>(reg);
    // A nonzero result from either loader means the load failed with its exception recorded, and
    // RaiseRecorded delivers that one.
    if (seg == SEG_SS ? CPU_SetSegGeneral(seg, v) : SetDataSegment(seg, v)) return RaiseRecorded(p);
    return SegmentLoaded(seg);
}

struct XchgEG {
    template <class P, typename T, class M> [[gnu::always_inline]] static int32_t Run(P& p, const M& m) {
        // Both values are held in locals before either side is written, and m.addr was formed
        // earlier. XCHG [BX],BX therefore stores to the address given by the old BX.
        const T e = LoadE<T>(p, m);
        const T g = GetReg<T>(m.Reg());
        SetReg<T>(m.Reg(), e);
        StoreE<T>(p, m, g);
        return END_NEXT;
    }
};
template <class P, typename T, unsigned reg> int32_t Op_XchgA(P&) {
    const T a = GetReg<T>(0);
    SetReg<T>(0, GetReg<T>(reg));
    SetReg<T>(reg, a);
    return END_NEXT;
}
template <class P, typename T> int32_t Op_Cbw(P&) {
    // The narrow write keeps the upper half of EAX: AL = 80h makes AX = FF80h. The 32-bit form
    // below widens AX over the whole register, so 8000h becomes FFFF8000h.
    if constexpr (sizeof(T) == 2) SetReg<uint16_t>(0, static_cast<uint16_t>(static_cast<int8_t>(guest_regs.eax)));
    else guest_regs.eax = static_cast<uint32_t>(static_cast<int16_t>(guest_regs.eax));
    return END_NEXT;
}
template <class P, typename T> int32_t Op_Cwd(P&) {
    // Register 2 is DX or EDX, filled with copies of the accumulator's sign bit: AX = 8000h gives
    // DX = FFFFh, AX = 7FFFh gives 0.
    SetReg<T>(2, (GetReg<T>(0) & TOP<T>) ? static_cast<T>(~T(0)) : T(0));
    return END_NEXT;
}
template <class P> int32_t Op_Xlat(P& p) {
    uint32_t a;
    // With 16-bit addressing the sum wraps inside 64K before the base is added: BX = FFF0h and AL
    // = 20h read offset 0010h. The mask also discards the upper half of EBX.
    if (Addr32(p)) a = p.seg_base_ds + guest_regs.ebx + AL();
    else a = p.seg_base_ds + ((guest_regs.ebx + AL()) & 0xFFFF);
    SetAL(Read<uint8_t>(p, a));
    return END_NEXT;
}
struct Lea {
    // Marks this body as wanting the bare offset, since LEA must not add a segment base to its
    // result.
    static constexpr bool kOffsetOnly = true;
    template <class P, typename T, class M> [[gnu::always_inline]] static int32_t Run(P& p, const M& m) {
        if (m.IsReg()) return Fault(p, EXC_UD);
        // Operand and address size are independent here: a 16-bit destination keeps the low half
        // of a 32-bit address, and a 32-bit destination zero-extends a 16-bit one.
        SetReg<T>(m.Reg(), static_cast<T>(m.addr));
        // An operand type that carries the same mark formed the offset without touching the bases.
        // For the others END_SEGMENTS reports that the bases were changed to get it.
        if constexpr (requires { M::kOffsetOnly; }) return END_NEXT;   // the bases were left alone
        return END_SEGMENTS;
    }
};
// ---- stack ----

template <class P, typename T, unsigned reg> int32_t Op_PushReg(P&) { Push<T>(GetReg<T>(reg)); return END_NEXT; }
// The pop completes before the register is written, so POP SP ends with the value read from the
// stack, not with the adjusted pointer.
template <class P, typename T, unsigned reg> int32_t Op_PopReg(P&) { SetReg<T>(reg, Pop<T>()); return END_NEXT; }
template <class P, typename T> int32_t Op_Pusha(P&) { DoPusha<T>(); return END_NEXT; }
template <class P, typename T> int32_t Op_Popa(P&) { DoPopa<T>(); return END_NEXT; }
template <class P, typename T> int32_t Op_PushImm(P& p) { Push<T>(FetchImm<T>(p)); return END_NEXT; }
// The byte is sign-extended to the operand size: FFh pushes FFFFh or FFFFFFFFh.
template <class P, typename T> int32_t Op_PushImm8(P& p) { Push<T>(static_cast<T>(static_cast<int8_t>(Fetch8(p)))); return END_NEXT; }
// A handler of its own rather than a Run body, because a Run body receives an operand whose
// address is already formed.
template <class P, typename T> int32_t Op_PopE(P& p) {   // 8F: pop first, so [SP]-based addresses see the new SP
    const T v = Pop<T>();
    const Modrm m = DecodeModrm(p);
    StoreE<T>(p, m, v);
    return END_NEXT;
}
template <class P, typename T> int32_t Op_Enter(P& p) {
    // Separate statements fix the order of the two fetches. Written as arguments of the call, they
    // could be evaluated in either order and swap size and level.
    const uint32_t bytes = Fetch16(p);
    const uint32_t level = Fetch8(p);
    CPU_InsnENTER(sizeof(T) == 4, bytes, level);
    return END_NEXT;
}
template <class P, typename T> int32_t Op_Leave(P&) { DoLeave<T>(); return END_NEXT; }

template <class P, typename T> int32_t Op_Bound(P& p) {
    const Modrm m = DecodeModrm(p);
    if (m.IsReg()) return Fault(p, EXC_UD);
    // The bounds are two adjacent signed values, lower first, and both are inclusive: with -2 and
    // 5 in memory, 5 passes and 6 raises #BR.
    const auto lo = static_cast<Signed<T>>(Read<T>(p, m.addr));
    const auto hi = static_cast<Signed<T>>(Read<T>(p, m.addr + sizeof(T)));
    const auto v = static_cast<Signed<T>>(GetReg<T>(m.Reg()));
    if (v < lo || v > hi) return Fault(p, EXC_BR);
    return END_NEXT;
}

template <class P, typename T> int32_t Op_Arpl(P& p) {
    // ARPL is not recognised in real or virtual-8086 mode, and the test comes before the ModRM
    // byte is consumed.
    if (!cpu_state.pmode || (guest_regs.flags & FLAG_VM)) return Fault(p, EXC_UD);
    const Modrm m = DecodeModrm(p);
    uint32_t dst = m.IsReg() ? GetReg<uint16_t>(m.Rm()) : Read<uint16_t>(p, m.addr);
    // dst is passed as a plain variable so that the call can adjust it in place. It is written
    // back whether or not it changed.
    CPU_InsnARPL(dst, GetReg<uint16_t>(m.Reg()));
    StoreE<T>(p, m, static_cast<T>(dst));
    return END_NEXT;
}

// ---- strings ----

// A MOVS, LODS, STOS, SCAS or CMPS without REP runs its one element here when every byte of it
// lies in one page with a host pointer: the executor's loop set-up and the call to it would cost
// more than the element. Anything else (REP, a handler's or the card's page, an element across a
// page end) goes to the executor whole, so that nothing here lives across a call.
template <class P, StringOpKind kind> [[gnu::noinline]] int32_t Op_StringExecutor(P& p) {
    StringOp(p, kind);
    return END_NEXT;
}
// Index register reg after the element, in the index space of the address size.
template <bool kAddr32, unsigned reg> [[gnu::always_inline]] inline void StepStringIndex(uint32_t index, uint32_t step) {
    // The 16-bit form wraps within SI or DI and leaves the upper half of the register alone: SI =
    // FFFFh with step 1 becomes 0000h.
    if constexpr (kAddr32) SetReg<uint32_t>(reg, index + step);
    else SetReg<uint16_t>(reg, static_cast<uint16_t>(index + step));
}
// The element type comes from kind % 3, so StringOpKind must keep its byte, word, dword order in
// groups of three: STR_MOVSB is 6 and gives a byte, STR_LODSW is 10 and gives a word, STR_CMPSD is
// 20 and gives a dword.
template <class P, StringOpKind kind, bool kAddr32> [[gnu::always_inline]] inline int32_t StringElement(P& p) {
    using T = std::conditional_t<kind % 3 == 0, uint8_t, std::conditional_t<kind % 3 == 1, uint16_t, uint32_t>>;
    constexpr bool kMovs = kind >= STR_MOVSB && kind <= STR_MOVSD, kLods = kind >= STR_LODSB && kind <= STR_LODSD,
                   kStos = kind >= STR_STOSB && kind <= STR_STOSD, kScas = kind >= STR_SCASB && kind <= STR_SCASD;
    // CMPS has no flag of its own: it is the kind left over, with a source and a destination but
    // no store. The last branch below serves it and SCAS.
    constexpr bool kSource = !kStos && !kScas, kDest = !kLods, kStores = kMovs || kStos;
    const uint32_t si = kAddr32 ? guest_regs.esi : static_cast<uint16_t>(guest_regs.esi);
    const uint32_t di = kAddr32 ? guest_regs.edi : static_cast<uint16_t>(guest_regs.edi);
    // A segment prefix changes the source base alone; the destination of a string instruction is
    // fixed to ES.
    const uint32_t src = p.seg_base_ds + si, dst = guest_segs.base[SEG_ES] + di;
    uintptr_t from = 0, to = 0;
    if constexpr (kSource) {
        // The table is indexed by 4K page, and its entries are biased so that adding the whole
        // linear address gives the host pointer. Zero means the page has none. A word at page
        // offset FFFh also fails, since its second byte lies in the next page.
        from = paging_state.read_host[src >> 12];
        if (!from || !InPage<T>(src)) [[unlikely]] return Op_StringExecutor<P, kind>(p);
    }
    if constexpr (kDest) {
        // Reads and writes have separate tables, so a page that can be read directly may still
        // need the executor for a store. Both operands are tested before anything is changed, so
        // the executor starts from the untouched state of the instruction.
        to = kStores ? paging_state.write_host[dst >> 12] : paging_state.read_host[dst >> 12];
        if (!to || !InPage<T>(dst)) [[unlikely]] return Op_StringExecutor<P, kind>(p);
    }
    // direction is 1 or -1. Going down by dwords gives FFFFFFFCh, and the unsigned addition wraps
    // to a subtraction of 4.
    const uint32_t step = static_cast<uint32_t>(cpu_state.direction * static_cast<int32_t>(sizeof(T)));
    T a, b;
    // Guest addresses may be unaligned, which memcpy allows and a dereferenced pointer of type T
    // would not.
    if constexpr (kSource) std::memcpy(&a, reinterpret_cast<const void*>(from + src), sizeof(T));
    else a = GetReg<T>(0);
    if constexpr (kStores) {
        std::memcpy(reinterpret_cast<void*>(to + dst), &a, sizeof(T));
    } else if constexpr (kLods) {
        SetReg<T>(0, a);
    } else {
        std::memcpy(&b, reinterpret_cast<const void*>(to + dst), sizeof(T));
        // The memory at ES:DI is the subtrahend in both cases: SCAS computes accumulator minus
        // memory, CMPS computes source minus destination. Only the flags record is kept; W<T>
        // selects its width.
        LazyFlags_Record(a, b, static_cast<T>(a - b), LF_CMP8 + W<T>);
    }
    // The indexes move after the memory access, from the values read at the start. LODS leaves DI
    // alone, and STOS and SCAS leave SI alone.
    if constexpr (kSource) StepStringIndex<kAddr32, SI_>(si, step);
    if constexpr (kDest) StepStringIndex<kAddr32, DI_>(di, step);
    return END_NEXT;
}
template <class P, StringOpKind kind> int32_t Op_String(P& p) {
    const uint64_t prefixes = p.prefixes;
    // REP is sorted out first because the executor reads the prefixes from p itself. For a single
    // element the address size becomes a template argument, so StringElement makes no run-time
    // test of it.
    if (prefixes & PREFIX_REP) return Op_StringExecutor<P, kind>(p);
    if (prefixes & PREFIX_ADDR32) return StringElement<P, kind, true>(p);
    return StringElement<P, kind, false>(p);
}
template <class P, StringOpKind kind, uint32_t size> int32_t Op_PortString(P& p) {
    // One check covers a whole REP run, since DX stays the same from element to element. It must
    // precede the transfer because port accesses have side effects. INS and OUTS have no
    // single-element shortcut.
    if (CPU_CheckIOPermission(guest_regs.edx & 0xFFFF, size)) return RaiseRecorded(p);
    StringOp(p, kind);
    return END_NEXT;
}

// ---- prefixes ----

template <class P, SegIndex seg> int32_t Op_SegPrefix(P& p) {
    // Both bases are replaced because an override also applies to BP- and SP-based addresses,
    // which otherwise use SS. With several segment prefixes the last one stands.
    p.seg_base_ds = p.seg_base_ss = guest_segs.base[seg];
    p.seg_ds_index = seg;
    return END_PREFIX;
}
template <class P> int32_t Op_Prefix66(P& p) {
    // The size is set from the code segment's default, not toggled, so a repeated 66h changes
    // nothing. In 16-bit code the base becomes 200h, the 32-bit half of the opcode table.
    p.op_index_base = (cpu_state.code_big ? 0 : 1) * 0x200;
    return END_PREFIX;
}
template <class P> int32_t Op_Prefix67(P& p) {
    const uint64_t a32 = cpu_state.code_big ? 0 : 1;
    // The table pointer moves back to its 16-bit half and then on to the wanted one, 256 entries
    // apart. A second 67h in 16-bit code subtracts 256 and adds 256, so it has no further effect.
    // This must run before the next line, which overwrites the bit that tells the current half.
    p.ea_table = p.ea_table - 256 * (p.prefixes & PREFIX_ADDR32) + 256 * a32;
    p.prefixes = (p.prefixes & ~PREFIX_ADDR32) | a32;
    if constexpr (kModrmTables<P>) p.modrm_half = a32 << 8;
    return END_PREFIX;
}
template <class P, bool zero> int32_t Op_Rep(P& p) {
    p.prefixes |= PREFIX_REP;
    // F3h passes true and F2h false, which is the ZF state a repeated CMPS or SCAS needs to go on.
    // A later REP prefix replaces an earlier one.
    p.rep_zero = zero;
    return END_PREFIX;
}
// The second byte goes straight to its body, so that the frame takes the instruction's end as it
// would from a one-byte opcode.
template <class P> int32_t Op_0F(P& p) {
    // The operand-size half survives the escape: 66h 0Fh AFh in 16-bit code has base 200h and
    // reaches index 3AFh.
    const uint64_t index = (p.op_index_base | 0x100) + Fetch8(p);
    p.Opcode(index);
    return p.table[index](p);
}
template <class P> int32_t Op_Nop(P&) { return END_NEXT; }

// ---- control transfer ----

// CALL/JMP: a 16-bit target clears the top.
template <typename T> inline uint32_t RelTarget(uint32_t next, int32_t rel) {
    // Unsigned addition lets a negative displacement wrap correctly. In the 16-bit form next =
    // FFFEh and rel = 5 give 0003h.
    const uint32_t target = next + static_cast<uint32_t>(rel);
    return sizeof(T) == 2 ? target & 0xFFFF : target;
}
template <typename T, class P> inline void JumpRel(P& p, int32_t rel) { guest_regs.eip = RelTarget<T>(NextEip(p), rel); }
// Jcc/LOOP: the 16-bit form replaces the low half of EIP alone; the upper half is the one EIP
// held, even when the instruction ran past offset FFFFh.
template <typename T, class P> inline void BranchRel(P& p, int32_t rel) {
    const uint32_t next = NextEip(p);
    // EIP still belongs to this instruction while it runs. If it is 0001FFFEh, next is 00020000h,
    // and rel = -2 gives 0001FFFEh again rather than a target in the following 64K.
    if constexpr (sizeof(T) == 2) guest_regs.eip = (guest_regs.eip & 0xFFFF0000u) | ((next + static_cast<uint32_t>(rel)) & 0xFFFF);
    else guest_regs.eip = next + static_cast<uint32_t>(rel);
}

template <class P, typename T, unsigned cc> int32_t Op_Jcc8(P& p) {
    if (Condition(cc)) {
        const int32_t rel = static_cast<int8_t>(Fetch8(p));
        BranchRel<T>(p, rel);
        return END_BRANCH;
    }
    // A branch not taken steps over its displacement without reading it.
    ++p.fetch_address;
    return END_NEXT;
}
// LOOP's count, or JCXZ's test: CX or ECX by the address size, tested rather than masked, so
// that CX alone is one 16-bit decrement. True when the count is not zero (JCXZ: when it is).
template <bool kAddr32, unsigned kind> [[gnu::always_inline]] inline bool CountTaken() {
    if constexpr (kAddr32) {
        if constexpr (kind == 3) return guest_regs.ecx == 0;
        // The decrement comes before the test, so a count of 0 wraps to FFFFFFFFh and the loop
        // goes on. JCXZ has returned above without changing the count.
        return --guest_regs.ecx != 0;
    } else {
        uint16_t cx = static_cast<uint16_t>(guest_regs.ecx);
        if constexpr (kind == 3) return cx == 0;
        // Writing back 16 bits keeps the upper half of ECX. CX = 0 becomes FFFFh and counts as
        // taken, as in the 32-bit form.
        SetReg<uint16_t>(CX_, --cx);
        return cx != 0;
    }
}
template <class P, typename T, unsigned kind> int32_t Op_Loop(P& p) {   // 0 LOOPNE, 1 LOOPE, 2 LOOP, 3 JCXZ
    // The count goes down even when ZF then stops LOOPE or LOOPNE, so this call must not be placed
    // behind the flag test. The decrement leaves the flags as they were.
    bool taken = Addr32(p) ? CountTaken<true, kind>() : CountTaken<false, kind>();
    if constexpr (kind == 0) taken = taken && !LazyFlags_ZeroSet();
    if constexpr (kind == 1) taken = taken && LazyFlags_ZeroSet();
    if (taken) {
        const int32_t rel = static_cast<int8_t>(Fetch8(p));
        BranchRel<T>(p, rel);
        return END_BRANCH;
    }
    ++p.fetch_address;
    return END_NEXT;
}
// The target is worked out before the push, whose store could alias what it is made from.
template <class P, typename T> int32_t Op_CallRel(P& p) {
    const int32_t rel = static_cast<Signed<T>>(FetchImm<T>(p));
    const uint32_t next = NextEip(p);
    const uint32_t target = RelTarget<T>(next, rel);
    // The 16-bit form pushes the low half of the return address, matching the 16-bit pop of a near
    // RET.
    Push<T>(static_cast<T>(next));
    guest_regs.eip = target;
    return END_BRANCH;
}
template <class P, typename T> int32_t Op_JmpRel(P& p) {
    JumpRel<T>(p, static_cast<Signed<T>>(FetchImm<T>(p)));
    return END_BRANCH;
}
template <class P, typename T> int32_t Op_JmpRel8(P& p) {
    JumpRel<T>(p, static_cast<int8_t>(Fetch8(p)));
    return END_BRANCH;
}
template <class P, typename T> int32_t Op_Ret(P&) {
    // A 16-bit pop is zero-extended, so the upper half of EIP is cleared.
    guest_regs.eip = Pop<T>();
    return END_BRANCH;
}
template <class P, typename T> int32_t Op_RetImm(P& p) {
    const uint32_t n = Fetch16(p);
    guest_regs.eip = Pop<T>();
    guest_regs.esp += n;
    return END_BRANCH;
}

// After a far CALL or JMP: TF set hands the next instruction to the single-step runner.
inline int32_t AfterFarTransfer() {
    // TF is read after the transfer, not before, because a far CALL or JMP through a task switch
    // loads new flags.
    if (guest_regs.flags & FLAG_TF) {
        CPU_EnterSingleStep();
        return END_LEAVE;
    }
    return END_JUMP;
}
template <class P, typename T, bool kCall> int32_t Op_FarDirect(P& p) {
    const T off = FetchImm<T>(p);
    const uint16_t sel = Fetch16(p);
    // A task switch saves the flags register, so the pending condition flags must be in it before
    // the transfer. Offset and selector were fetched first, in the order they stand in the
    // instruction.
    LazyFlags_Materialize();
    if constexpr (kCall) CPU_FarCall(sizeof(T) == 4, sel, off, NextEip(p));
    else CPU_FarJump(sizeof(T) == 4, sel, off, NextEip(p));
    return AfterFarTransfer();
}
template <class P, typename T> int32_t Op_RetFar(P&) {
    LazyFlags_Materialize();
    CPU_FarReturn(sizeof(T) == 4, 0);
    return END_JUMP;
}
template <class P, typename T> int32_t Op_RetFarImm(P& p) {
    const uint32_t n = Fetch16(p);
    LazyFlags_Materialize();
    CPU_FarReturn(sizeof(T) == 4, n);
    return END_JUMP;
}

// ---- interrupts ----

template <class P> inline int32_t SoftInt(P& p, uint32_t vector, uint32_t kind) {
    // The saved return address is that of the following instruction, so IRET from the handler does
    // not repeat the INT.
    CPU_EnterInterrupt(vector, kind, NextEip(p));
    cpu_state.trap_skip = true;
    return END_JUMP;
}
// INT3 and ICEBP carry a kind bit that INT n and INTO lack, so CCh and CDh 03h share a vector but
// are not entered alike.
template <class P> int32_t Op_Int3(P& p) { return SoftInt(p, 3, INTR_SOFTWARE | INTR_V86_PASS); }
template <class P> int32_t Op_IntN(P& p) { const uint32_t n = Fetch8(p); return SoftInt(p, n, INTR_SOFTWARE); }
// OF is worked out from the pending record, so an INTO that does not trap leaves that record as it
// is.
template <class P> int32_t Op_Into(P& p) { return LazyFlags_OF() ? SoftInt(p, 4, INTR_SOFTWARE) : END_NEXT; }
template <class P> int32_t Op_Icebp(P& p) { return SoftInt(p, 1, INTR_SOFTWARE | INTR_V86_PASS); }
template <class P, typename T> int32_t Op_Iret(P& p) {
    CPU_InterruptReturn(sizeof(T) == 4, NextEip(p));
    // Both tests look at the flags just restored. The return has already set EIP, so leaving the
    // core here needs no EIP update, unlike POPF and STI.
    if (guest_regs.flags & FLAG_TF) {
        CPU_EnterSingleStep();
        return END_LEAVE;
    }
    if ((guest_regs.flags & FLAG_IF) && PIC_PendingMask) return END_LEAVE;
    return END_JUMP;
}

// ---- flag control ----

template <class P> inline int32_t EndSliceAfterFlags(P& p) {
    // A body that returns END_LEAVE must itself put EIP past the instruction, or the next slice
    // would run it again. The flags are settled too, for whatever runs between slices.
    guest_regs.eip = NextEip(p);
    LazyFlags_Materialize();
    return END_LEAVE;
}
template <class P, typename T> int32_t Op_Pushf(P& p) {
    if (CPU_InsnPUSHF(sizeof(T) == 4)) return RaiseRecorded(p);
    return END_NEXT;
}
template <class P, typename T> int32_t Op_Popf(P& p) {
    if (CPU_InsnPOPF(sizeof(T) == 4)) return RaiseRecorded(p);
    // TF is tested first, so single-stepping takes over even when an interrupt is also waiting.
    if (guest_regs.flags & FLAG_TF) {
        CPU_EnterSingleStep();
        return EndSliceAfterFlags(p);
    }
    // The slice is cut only if interrupts are now enabled and one is pending; it is then delivered
    // before the next instruction instead of at the normal end of the slice.
    if ((guest_regs.flags & FLAG_IF) && PIC_PendingMask) return EndSliceAfterFlags(p);
    return END_NEXT;
}
template <class P> int32_t Op_Cli(P& p) { return CPU_InsnCLI() ? RaiseRecorded(p) : END_NEXT; }
template <class P> int32_t Op_Sti(P& p) {
    if (CPU_InsnSTI()) return RaiseRecorded(p);
    // As for POPF, enabling interrupts with none pending costs nothing and the slice runs on.
    if ((guest_regs.flags & FLAG_IF) && PIC_PendingMask) return EndSliceAfterFlags(p);
    return END_NEXT;
}
// direction mirrors DF for the string instructions, so the two must change together. DF is not
// among the pending condition flags, so nothing is materialized.
template <class P> int32_t Op_Cld(P&) { guest_regs.flags &= ~FLAG_DF; cpu_state.direction = 1; return END_NEXT; }
template <class P> int32_t Op_Std(P&) { guest_regs.flags |= FLAG_DF; cpu_state.direction = -1; return END_NEXT; }
// The pending flags must be settled first. Otherwise the old record would still determine CF and
// the change made here would be lost. CLC and STC follow the same order.
template <class P> int32_t Op_Cmc(P&) { LazyFlags_Materialize(); guest_regs.flags ^= FLAG_CF; return END_NEXT; }
template <class P> int32_t Op_Clc(P&) { LazyFlags_Materialize(); guest_regs.flags &= ~FLAG_CF; return END_NEXT; }
template <class P> int32_t Op_Stc(P&) { LazyFlags_Materialize(); guest_regs.flags |= FLAG_CF; return END_NEXT; }
template <class P> int32_t Op_Sahf(P&) {
    DoSahf(guest_regs.eax >> 8);
    return END_NEXT;
}
template <class P> int32_t Op_Lahf(P&) {
    const uint64_t f = LazyFlags_Materialize();
    // Byte register 4 is AH, not the low byte of ESP.
    SetReg<uint8_t>(4, static_cast<uint8_t>(f));
    return END_NEXT;
}
template <class P> int32_t Op_Hlt(P& p) {
    // HLT is privileged: outside ring 0 in protected mode it raises #GP before any state changes.
    if (cpu_state.pmode && cpu_state.cpl != 0) return Fault(p, EXC_GP);
    LazyFlags_Materialize();
    CPU_InsnHLT(NextEip(p));
    return END_LEAVE;
}

// ---- port I/O ----

template <class P, typename T, bool kDx> int32_t Op_In(P& p) {
    // The immediate form reaches ports 0 to 255, the DX form all 65536.
    const uint32_t port = kDx ? (guest_regs.edx & 0xFFFF) : Fetch8(p);
    // The access size is passed because a word or dword access covers 2 or 4 consecutive ports.
    // The check must come first: reading a port can change the device.
    if (CPU_CheckIOPermission(port, sizeof(T))) return RaiseRecorded(p);
    if constexpr (sizeof(T) == 1) SetReg<T>(0, IO_ReadByte(port));
    else if constexpr (sizeof(T) == 2) SetReg<T>(0, IO_ReadWord(port));
    else SetReg<T>(0, IO_ReadDword(port));
    return END_NEXT;
}
template <class P, typename T, bool kDx> int32_t Op_Out(P& p) {
    const uint32_t port = kDx ? (guest_regs.edx & 0xFFFF) : Fetch8(p);
    if (CPU_CheckIOPermission(port, sizeof(T))) return RaiseRecorded(p);
    if constexpr (sizeof(T) == 1) IO_WriteByte(port, GetReg<T>(0));
    else if constexpr (sizeof(T) == 2) IO_WriteWord(port, GetReg<T>(0));
    else IO_WriteDword(port, GetReg<T>(0));
    return END_NEXT;
}

// ---- x87 escapes ----

template <class P, unsigned n> int32_t Op_Esc(P& p) {
    const Modrm m = DecodeModrm(p);
    // The whole ModRM byte goes along because its reg field, and in the register form rm as well,
    // selects the operation or stack register. n is the low three bits of the opcode, D8h to DFh.
    if (m.IsReg()) FPU_EscReg[n](m.byte);
    else FPU_EscMem[n](m.byte, m.addr);
    return END_NEXT;
}

// ---- groups 4 and 5 ----

template <class P> int32_t Op_Group4(P& p) {
    // The byte is fetched raw first, because the callback form has no operand and a normal decode
    // could consume displacement bytes that are not there.
    const uint32_t b = Fetch8(p);
    const unsigned reg = (b >> 3) & 7;
    if (reg == 7) {   // callback escape: FE, ModRM with reg 7, 16-bit number; mod and rm ignored
        callback_number = Fetch16(p);
        LazyFlags_Materialize();
        // EIP is moved past the callback number before leaving, so the guest resumes after the
        // escape, and the host side finds settled flags.
        guest_regs.eip = NextEip(p);
        return END_CALLBACK;
    }
    if (reg > 1) FatalExit("Illegal GRP4 Call %d", reg);
    --p.fetch_address;   // the ModRM byte again, for its operand
    const Modrm m = DecodeModrm(p);
    const uint8_t v = LoadE<uint8_t>(p, m);
    StoreE<uint8_t>(p, m, reg == 0 ? DoInc<uint8_t>(v) : DoDec<uint8_t>(v));
    return END_NEXT;
}

struct Group5 {
    template <class P, typename T, class M> [[gnu::always_inline]] static int32_t Run(P& p, const M& m) {
        switch (m.Reg()) {
            case 0: StoreE<T>(p, m, DoInc<T>(LoadE<T>(p, m))); return END_NEXT;
            case 1: StoreE<T>(p, m, DoDec<T>(LoadE<T>(p, m))); return END_NEXT;
            case 2: {
                // Target and return address are both taken before EIP or the stack changes, so
                // CALL SP goes to the value SP had before the push.
                const T target = LoadE<T>(p, m);
                const uint32_t next = NextEip(p);
                guest_regs.eip = target;
                Push<T>(static_cast<T>(next));
                return END_BRANCH;
            }
            case 3: case 5: {
                // A far pointer exists only in memory, so a register operand has no meaning for
                // far CALL and JMP.
                if (m.IsReg()) return Fault(p, EXC_UD);
                const T off = Read<T>(p, m.addr);
                // The selector follows the offset, at addr + 2 for a 16-bit and addr + 4 for a
                // 32-bit far pointer.
                const uint16_t sel = MEMORY_ReadWord(m.addr + sizeof(T));
                LazyFlags_Materialize();
                if (m.Reg() == 3) CPU_FarCall(sizeof(T) == 4, sel, off, NextEip(p));
                else CPU_FarJump(sizeof(T) == 4, sel, off, NextEip(p));
                return AfterFarTransfer();
            }
            case 4: guest_regs.eip = LoadE<T>(p, m); return END_BRANCH;
            // The operand is loaded before the push moves the stack pointer, so PUSH SP in this
            // form stores the old value.
            case 6: Push<T>(LoadE<T>(p, m)); return END_NEXT;
            default: return Fault(p, EXC_UD);
        }
    }
};

// ---- the table ----

template <class P, typename T, unsigned... r>
void PutRegRows(Handler<P>* t, unsigned o, std::integer_sequence<unsigned, r...>) {
    ((t[o + 0x50 + r] = &Op_PushReg<P, T, r>), ...);
    ((t[o + 0x58 + r] = &Op_PopReg<P, T, r>), ...);
    ((t[o + 0x90 + r] = &Op_XchgA<P, T, r>), ...);
    ((t[o + 0xB8 + r] = &Op_MovRI<P, T, r>), ...);
    ((t[o + 0x70 + r] = &Op_Jcc8<P, T, r>), ...);
    ((t[o + 0x78 + r] = &Op_Jcc8<P, T, r + 8>), ...);
    ((t[o + 0xB0 + r] = &Op_MovRI<P, uint8_t, r>), ...);
}

}  // namespace

template <class P> void FillOpcodes(Handler<P>* t) {
    FillAluOpcodes(t);
    // The index is the opcode, plus 100h for the 0F page, plus 200h for 32-bit operands. A handler
    // that depends on operand size therefore gets two slots, such as 06h and 206h.
    t[0x06] = &Op_PushSeg<P, uint16_t, SEG_ES>; t[0x206] = &Op_PushSeg<P, uint32_t, SEG_ES>;
    t[0x07] = &Op_PopSeg<P, uint16_t, SEG_ES>;  t[0x207] = &Op_PopSeg<P, uint32_t, SEG_ES>;
    t[0x0E] = &Op_PushSeg<P, uint16_t, SEG_CS>; t[0x20E] = &Op_PushSeg<P, uint32_t, SEG_CS>;
    // op_index_base selects the half before the opcode is known, so even an opcode without an
    // operand size needs an entry in both. 0Fh is the two-byte escape here, which is why CS has a
    // push above but no pop.
    SHARED(0x0F, &Op_0F<P>);
    t[0x16] = &Op_PushSeg<P, uint16_t, SEG_SS>; t[0x216] = &Op_PushSeg<P, uint32_t, SEG_SS>;
    t[0x17] = &Op_PopSeg<P, uint16_t, SEG_SS>;  t[0x217] = &Op_PopSeg<P, uint32_t, SEG_SS>;
    t[0x1E] = &Op_PushSeg<P, uint16_t, SEG_DS>; t[0x21E] = &Op_PushSeg<P, uint32_t, SEG_DS>;
    t[0x1F] = &Op_PopSeg<P, uint16_t, SEG_DS>;  t[0x21F] = &Op_PopSeg<P, uint32_t, SEG_DS>;
    SHARED(0x26, &Op_SegPrefix<P, SEG_ES>);
    SHARED(0x2E, &Op_SegPrefix<P, SEG_CS>);
    SHARED(0x36, &Op_SegPrefix<P, SEG_SS>);
    SHARED(0x3E, &Op_SegPrefix<P, SEG_DS>);
    // Each row is eight consecutive opcodes whose low three bits are the register number, or for
    // Jcc the low part of the condition.
    PutRegRows<P, uint16_t>(t, 0, std::make_integer_sequence<unsigned, 8>{});
    PutRegRows<P, uint32_t>(t, 0x200, std::make_integer_sequence<unsigned, 8>{});
    SIZED(0x60, Op_Pusha);
    SIZED(0x61, Op_Popa);
    SIZED(0x62, Op_Bound);
    SIZED(0x63, Op_Arpl);
    SHARED(0x64, &Op_SegPrefix<P, SEG_FS>);
    SHARED(0x65, &Op_SegPrefix<P, SEG_GS>);
    SHARED(0x66, &Op_Prefix66<P>);
    SHARED(0x67, &Op_Prefix67<P>);
    SIZED(0x68, Op_PushImm);
    SIZED(0x6A, Op_PushImm8);
    SHARED(0x6C, (&Op_PortString<P, STR_INSB, 1>));
    t[0x6D] = &Op_PortString<P, STR_INSW, 2>; t[0x26D] = &Op_PortString<P, STR_INSD, 4>;
    SHARED(0x6E, (&Op_PortString<P, STR_OUTSB, 1>));
    t[0x6F] = &Op_PortString<P, STR_OUTSW, 2>; t[0x26F] = &Op_PortString<P, STR_OUTSD, 4>;
    SHARED_MODRM(0x86, XchgEG);
    SIZED_MODRM(0x87, XchgEG);
    SHARED_MODRM(0x88, MovEG);
    SIZED_MODRM(0x89, MovEG);
    SHARED_MODRM(0x8A, MovGE);
    SIZED_MODRM(0x8B, MovGE);
    SIZED(0x8C, Op_MovEwSw);
    SIZED_MODRM(0x8D, Lea);
    SHARED(0x8E, &Op_MovSwEw<P>);
    SIZED(0x8F, Op_PopE);
    // This must stay below the PutRegRows calls, which fill 90h with the exchange of the
    // accumulator with itself.
    SHARED(0x90, &Op_Nop<P>);
    SIZED(0x98, Op_Cbw);
    SIZED(0x99, Op_Cwd);
    t[0x9A] = &Op_FarDirect<P, uint16_t, true>; t[0x29A] = &Op_FarDirect<P, uint32_t, true>;
    SHARED(0x9B, &Op_Nop<P>);
    SIZED(0x9C, Op_Pushf);
    SIZED(0x9D, Op_Popf);
    SHARED(0x9E, &Op_Sahf<P>);
    SHARED(0x9F, &Op_Lahf<P>);
    SHARED(0xA0, &Op_MovAMoffs<P, uint8_t>);
    SIZED(0xA1, Op_MovAMoffs);
    SHARED(0xA2, &Op_MovMoffsA<P, uint8_t>);
    SIZED(0xA3, Op_MovMoffsA);
    SHARED(0xA4, &Op_String<P, STR_MOVSB>);
    t[0xA5] = &Op_String<P, STR_MOVSW>; t[0x2A5] = &Op_String<P, STR_MOVSD>;
    SHARED(0xA6, &Op_String<P, STR_CMPSB>);
    t[0xA7] = &Op_String<P, STR_CMPSW>; t[0x2A7] = &Op_String<P, STR_CMPSD>;
    SHARED(0xAA, &Op_String<P, STR_STOSB>);
    t[0xAB] = &Op_String<P, STR_STOSW>; t[0x2AB] = &Op_String<P, STR_STOSD>;
    SHARED(0xAC, &Op_String<P, STR_LODSB>);
    t[0xAD] = &Op_String<P, STR_LODSW>; t[0x2AD] = &Op_String<P, STR_LODSD>;
    SHARED(0xAE, &Op_String<P, STR_SCASB>);
    t[0xAF] = &Op_String<P, STR_SCASW>; t[0x2AF] = &Op_String<P, STR_SCASD>;
    SIZED(0xC2, Op_RetImm);
    SIZED(0xC3, Op_Ret);
    t[0xC4] = &Op_LoadFar<P, uint16_t, SEG_ES>; t[0x2C4] = &Op_LoadFar<P, uint32_t, SEG_ES>;
    t[0xC5] = &Op_LoadFar<P, uint16_t, SEG_DS>; t[0x2C5] = &Op_LoadFar<P, uint32_t, SEG_DS>;
    SHARED_MODRM(0xC6, MovEI);
    SIZED_MODRM(0xC7, MovEI);
    SIZED(0xC8, Op_Enter);
    SIZED(0xC9, Op_Leave);
    SIZED(0xCA, Op_RetFarImm);
    SIZED(0xCB, Op_RetFar);
    SHARED(0xCC, &Op_Int3<P>);
    SHARED(0xCD, &Op_IntN<P>);
    SHARED(0xCE, &Op_Into<P>);
    SIZED(0xCF, Op_Iret);
    SHARED(0xD7, &Op_Xlat<P>);
    SHARED(0xD8, &Op_Esc<P, 0>);
    SHARED(0xD9, &Op_Esc<P, 1>);
    SHARED(0xDA, &Op_Esc<P, 2>);
    SHARED(0xDB, &Op_Esc<P, 3>);
    SHARED(0xDC, &Op_Esc<P, 4>);
    SHARED(0xDD, &Op_Esc<P, 5>);
    SHARED(0xDE, &Op_Esc<P, 6>);
    SHARED(0xDF, &Op_Esc<P, 7>);
    // T sets how EIP is changed, not the counter: CX or ECX is chosen at run time by the address
    // size. The last argument tells the four instructions apart.
    t[0xE0] = &Op_Loop<P, uint16_t, 0>; t[0x2E0] = &Op_Loop<P, uint32_t, 0>;
    t[0xE1] = &Op_Loop<P, uint16_t, 1>; t[0x2E1] = &Op_Loop<P, uint32_t, 1>;
    t[0xE2] = &Op_Loop<P, uint16_t, 2>; t[0x2E2] = &Op_Loop<P, uint32_t, 2>;
    t[0xE3] = &Op_Loop<P, uint16_t, 3>; t[0x2E3] = &Op_Loop<P, uint32_t, 3>;
    SHARED(0xE4, (&Op_In<P, uint8_t, false>));
    t[0xE5] = &Op_In<P, uint16_t, false>; t[0x2E5] = &Op_In<P, uint32_t, false>;
    SHARED(0xE6, (&Op_Out<P, uint8_t, false>));
    t[0xE7] = &Op_Out<P, uint16_t, false>; t[0x2E7] = &Op_Out<P, uint32_t, false>;
    SIZED(0xE8, Op_CallRel);
    SIZED(0xE9, Op_JmpRel);
    t[0xEA] = &Op_FarDirect<P, uint16_t, false>; t[0x2EA] = &Op_FarDirect<P, uint32_t, false>;
    SIZED(0xEB, Op_JmpRel8);
    SHARED(0xEC, (&Op_In<P, uint8_t, true>));
    t[0xED] = &Op_In<P, uint16_t, true>; t[0x2ED] = &Op_In<P, uint32_t, true>;
    SHARED(0xEE, (&Op_Out<P, uint8_t, true>));
    t[0xEF] = &Op_Out<P, uint16_t, true>; t[0x2EF] = &Op_Out<P, uint32_t, true>;
    SHARED(0xF0, &Op_Nop<P>);   // LOCK: an empty instruction of its own
    SHARED(0xF1, &Op_Icebp<P>);
    SHARED(0xF2, &Op_Rep<P, false>);
    SHARED(0xF3, &Op_Rep<P, true>);
    SHARED(0xF4, &Op_Hlt<P>);
    SHARED(0xF5, &Op_Cmc<P>);
    SHARED(0xF8, &Op_Clc<P>);
    SHARED(0xF9, &Op_Stc<P>);
    SHARED(0xFA, &Op_Cli<P>);
    SHARED(0xFB, &Op_Sti<P>);
    SHARED(0xFC, &Op_Cld<P>);
    SHARED(0xFD, &Op_Std<P>);
    SHARED(0xFE, &Op_Group4<P>);
    SIZED_MODRM(0xFF, Group5);
}

// The template body lives in this source file, so each core type needs its instantiation here for
// other source files to link against.
FOR_EVERY_CORE(FillOpcodes);

}  // namespace core
