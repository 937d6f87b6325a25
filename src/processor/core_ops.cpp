// One-byte opcode bodies of the interpreter cores, written once for every operand width: moves,
// stack, segment registers, strings, prefixes, control transfer, interrupts, flag control,
// port I/O, the x87 escapes and groups 4 and 5. The arithmetic is in core_ops_alu.cpp.
#include <cstdint>
#include <limits>

#include "chipset/pic.h"
#include "chipset/ports.h"
#include "machine/host.h"
#include "machine/placeholders.h"
#include "processor/core_support.h"
#include "processor/fpu.h"

namespace core {
namespace {

// ---- moves ----

// MOV [DI],AL in 16-bit protected-mode code is the one store tested against the segment's type:
// a readable code segment refuses it.
inline bool StoreRefusedByCodeSegment() {
    const uint32_t sel = static_cast<uint32_t>(guest_segs.selector[core_decode.seg_ds_index] & 0xFFFF);
    const bool local = (sel & 4) != 0;
    const uint64_t limit = local ? cpu_state.ldt.limit : cpu_state.gdt.limit;
    DescriptorRecord d{0, 0};
    if ((sel & ~7u) < limit) CPU_ReadDescriptor(d, (local ? cpu_state.ldt.base : cpu_state.gdt.base) + (sel & ~7u));
    const uint32_t type = (d.hi >> 8) & 0x1F;
    return type == 0x1A || type == 0x1B;
}
template <typename T> int32_t Op_MovEG() {
    const Modrm m = DecodeModrm();
    if constexpr (sizeof(T) == 1) {
        if (m.byte == 0x05 && cpu_state.pmode && !cpu_state.code_big && StoreRefusedByCodeSegment()) {
            const uint32_t sel = static_cast<uint32_t>(guest_segs.selector[core_decode.seg_ds_index]);
            return Fault(EXC_GP, sel & 0xFFFC);
        }
    }
    StoreE<T>(m, GetReg<T>(m.Reg()));
    return END_NEXT;
}
template <typename T> int32_t Op_MovGE() {
    const Modrm m = DecodeModrm();
    SetReg<T>(m.Reg(), LoadE<T>(m));
    return END_NEXT;
}
template <typename T> int32_t Op_MovEI() {   // C6, C7: the reg field is not examined
    const Modrm m = DecodeModrm();
    StoreE<T>(m, FetchImm<T>());
    return END_NEXT;
}
template <typename T, unsigned reg> int32_t Op_MovRI() {
    SetReg<T>(reg, FetchImm<T>());
    return END_NEXT;
}
inline uint32_t MoffsAddress() {
    return core_decode.seg_base_ds + (Addr32() ? Fetch32() : Fetch16());
}
template <typename T> int32_t Op_MovAMoffs() { SetReg<T>(0, ReadMem<T>(MoffsAddress())); return END_NEXT; }
template <typename T> int32_t Op_MovMoffsA() { WriteMem<T>(MoffsAddress(), GetReg<T>(0)); return END_NEXT; }

template <typename T> int32_t Op_MovEwSw() {
    const Modrm m = DecodeModrm();
    if (m.Reg() > 5) return Fault(EXC_UD);
    const uint32_t sel = static_cast<uint32_t>(guest_segs.selector[m.Reg()] & 0xFFFF);
    if (m.IsReg()) SetReg<T>(m.Rm(), static_cast<T>(sel));
    else WriteMem<uint16_t>(m.addr, static_cast<uint16_t>(sel));
    return END_NEXT;
}
int32_t Op_MovSwEw() {
    const Modrm m = DecodeModrm();
    const uint16_t v = LoadE<uint16_t>(m);
    const unsigned reg = m.Reg();
    if (reg == 1 || reg > 5) return Fault(EXC_UD);
    if (reg == SEG_SS) ++cycles_left_slice;   // the next instruction stays in this slice
    if (CPU_SetSegGeneral(static_cast<SegIndex>(reg), v)) return RaiseRecorded();
    return END_NEXT;
}

template <typename T> int32_t Op_XchgEG() {
    const Modrm m = DecodeModrm();
    const T e = LoadE<T>(m);
    const T g = GetReg<T>(m.Reg());
    SetReg<T>(m.Reg(), e);
    StoreE<T>(m, g);
    return END_NEXT;
}
template <typename T, unsigned reg> int32_t Op_XchgA() {
    const T a = GetReg<T>(0);
    SetReg<T>(0, GetReg<T>(reg));
    SetReg<T>(reg, a);
    return END_NEXT;
}
template <typename T> int32_t Op_Cbw() {
    if constexpr (sizeof(T) == 2) SetReg<uint16_t>(0, static_cast<uint16_t>(static_cast<int8_t>(guest_regs.eax)));
    else guest_regs.eax = static_cast<uint32_t>(static_cast<int16_t>(guest_regs.eax));
    return END_NEXT;
}
template <typename T> int32_t Op_Cwd() {
    SetReg<T>(2, (GetReg<T>(0) & TOP<T>) ? static_cast<T>(~T(0)) : T(0));
    return END_NEXT;
}
int32_t Op_Xlat() {
    uint32_t a;
    if (Addr32()) a = core_decode.seg_base_ds + guest_regs.ebx + AL();
    else a = core_decode.seg_base_ds + ((guest_regs.ebx + AL()) & 0xFFFF);
    SetAL(MEMORY_ReadByte(a));
    return END_NEXT;
}
template <typename T> int32_t Op_Lea() {
    core_decode.seg_base_ds = core_decode.seg_base_ss = 0;
    const uint32_t b = Fetch8();
    if (b >= 0xC0) return Fault(EXC_UD);
    SetReg<T>((b >> 3) & 7, static_cast<T>(core_decode.ea_table[b]()));
    return END_NEXT;
}
// ---- stack ----

template <typename T, unsigned reg> int32_t Op_PushReg() { Push<T>(GetReg<T>(reg)); return END_NEXT; }
template <typename T, unsigned reg> int32_t Op_PopReg() { SetReg<T>(reg, Pop<T>()); return END_NEXT; }
template <typename T> int32_t Op_Pusha() {
    const T sp = GetReg<T>(4);
    for (unsigned r = 0; r < 8; ++r) Push<T>(r == 4 ? sp : GetReg<T>(r));
    return END_NEXT;
}
template <typename T> int32_t Op_Popa() {
    for (int r = 7; r >= 0; --r) {
        const T v = Pop<T>();
        if (r != 4) SetReg<T>(static_cast<unsigned>(r), v);
    }
    return END_NEXT;
}
template <typename T> int32_t Op_PushImm() { Push<T>(FetchImm<T>()); return END_NEXT; }
template <typename T> int32_t Op_PushImm8() { Push<T>(static_cast<T>(static_cast<int8_t>(Fetch8()))); return END_NEXT; }
template <typename T> int32_t Op_PopE() {   // 8F: pop first, so [SP]-based addresses see the new SP
    const T v = Pop<T>();
    const Modrm m = DecodeModrm();
    StoreE<T>(m, v);
    return END_NEXT;
}
template <typename T> int32_t Op_Enter() {
    const uint32_t bytes = Fetch16();
    const uint32_t level = Fetch8();
    CPU_InsnENTER(sizeof(T) == 4, bytes, level);
    return END_NEXT;
}
template <typename T> int32_t Op_Leave() {
    guest_regs.esp = (guest_regs.ebp & cpu_state.stack.mask) | (guest_regs.esp & cpu_state.stack.notmask);
    SetReg<T>(5, Pop<T>());
    return END_NEXT;
}

template <typename T> int32_t Op_Bound() {
    const Modrm m = DecodeModrm();
    if (m.IsReg()) return Fault(EXC_UD);
    const auto lo = static_cast<Signed<T>>(ReadMem<T>(m.addr));
    const auto hi = static_cast<Signed<T>>(ReadMem<T>(m.addr + sizeof(T)));
    const auto v = static_cast<Signed<T>>(GetReg<T>(m.Reg()));
    if (v < lo || v > hi) return Fault(EXC_BR);
    return END_NEXT;
}

template <typename T> int32_t Op_Arpl() {
    if (!cpu_state.pmode || (guest_regs.flags & FLAG_VM)) return Fault(EXC_UD);
    const Modrm m = DecodeModrm();
    uint32_t dst = m.IsReg() ? GetReg<uint16_t>(m.Rm()) : ReadMem<uint16_t>(m.addr);
    CPU_InsnARPL(dst, GetReg<uint16_t>(m.Reg()));
    StoreE<T>(m, static_cast<T>(dst));
    return END_NEXT;
}

// ---- strings ----

template <StringOpKind kind> int32_t Op_String() {
    CoreNormal_StringOp(kind);
    return END_NEXT;
}
template <StringOpKind kind, uint32_t size> int32_t Op_PortString() {
    if (CPU_CheckIOPermission(guest_regs.edx & 0xFFFF, size)) return RaiseRecorded();
    CoreNormal_StringOp(kind);
    return END_NEXT;
}

// ---- prefixes ----

template <SegIndex seg> int32_t Op_SegPrefix() {
    core_decode.seg_base_ds = core_decode.seg_base_ss = guest_segs.base[seg];
    core_decode.seg_ds_index = seg;
    return END_PREFIX;
}
int32_t Op_Prefix66() {
    core_decode.op_index_base = (cpu_state.code_big ? 0 : 1) * 0x200;
    return END_PREFIX;
}
int32_t Op_Prefix67() {
    const uint64_t a32 = cpu_state.code_big ? 0 : 1;
    core_decode.prefixes = (core_decode.prefixes & ~PREFIX_ADDR32) | a32;
    core_decode.ea_table = EA_Table16 + 256 * a32;
    return END_PREFIX;
}
template <bool zero> int32_t Op_Rep() {
    core_decode.prefixes |= PREFIX_REP;
    core_decode.rep_zero = zero;
    return END_PREFIX;
}
int32_t Op_0F() {
    core_decode.op_index_base |= 0x100;
    return END_PREFIX;
}
int32_t Op_Nop() { return END_NEXT; }

// ---- control transfer ----

template <typename T> inline void JumpRel(int32_t rel) {   // CALL/JMP: 16-bit target clears the top
    if constexpr (sizeof(T) == 2) guest_regs.eip = (NextEip() + static_cast<uint32_t>(rel)) & 0xFFFF;
    else guest_regs.eip = NextEip() + static_cast<uint32_t>(rel);
}
// Jcc/LOOP: the 16-bit form replaces the low half of EIP alone; the upper half is the one EIP
// held, even when the instruction ran past offset FFFFh.
template <typename T> inline void BranchRel(int32_t rel) {
    const uint32_t next = NextEip();
    if constexpr (sizeof(T) == 2) guest_regs.eip = (guest_regs.eip & 0xFFFF0000u) | ((next + static_cast<uint32_t>(rel)) & 0xFFFF);
    else guest_regs.eip = next + static_cast<uint32_t>(rel);
}

template <typename T, unsigned cc> int32_t Op_Jcc8() {
    if (Condition(cc)) {
        const int32_t rel = static_cast<int8_t>(Fetch8());
        BranchRel<T>(rel);
        return END_JUMP;
    }
    ++core_decode.fetch_address;
    return END_NEXT;
}
template <typename T, unsigned kind> int32_t Op_Loop() {   // 0 LOOPNE, 1 LOOPE, 2 LOOP, 3 JCXZ
    const uint32_t m = AddrMask();
    bool taken;
    if constexpr (kind == 3) {
        taken = (guest_regs.ecx & m) == 0;
    } else {
        const uint32_t c = (guest_regs.ecx - 1) & m;
        guest_regs.ecx = (guest_regs.ecx & ~m) | c;
        taken = c != 0;
        if constexpr (kind == 0) taken = taken && !LazyFlags_ZF();
        if constexpr (kind == 1) taken = taken && LazyFlags_ZF();
    }
    if (taken) {
        const int32_t rel = static_cast<int8_t>(Fetch8());
        BranchRel<T>(rel);
        return END_JUMP;
    }
    ++core_decode.fetch_address;
    return END_NEXT;
}
template <typename T> int32_t Op_CallRel() {
    const int32_t rel = static_cast<Signed<T>>(FetchImm<T>());
    Push<T>(static_cast<T>(NextEip()));
    JumpRel<T>(rel);
    return END_JUMP;
}
template <typename T> int32_t Op_JmpRel() {
    JumpRel<T>(static_cast<Signed<T>>(FetchImm<T>()));
    return END_JUMP;
}
template <typename T> int32_t Op_JmpRel8() {
    JumpRel<T>(static_cast<int8_t>(Fetch8()));
    return END_JUMP;
}
template <typename T> int32_t Op_Ret() {
    guest_regs.eip = Pop<T>();
    return END_JUMP;
}
template <typename T> int32_t Op_RetImm() {
    const uint32_t n = Fetch16();
    guest_regs.eip = Pop<T>();
    guest_regs.esp += n;
    return END_JUMP;
}

// After a far CALL or JMP: TF set hands the next instruction to the single-step runner.
inline int32_t AfterFarTransfer() {
    if (guest_regs.flags & FLAG_TF) {
        cpu_core_run = CoreNormal_TrapRun;
        return END_LEAVE;
    }
    return END_JUMP;
}
template <typename T, bool kCall> int32_t Op_FarDirect() {
    const T off = FetchImm<T>();
    const uint16_t sel = Fetch16();
    LazyFlags_Materialize();
    if constexpr (kCall) CPU_FarCall(sizeof(T) == 4, sel, off, NextEip());
    else CPU_FarJump(sizeof(T) == 4, sel, off, NextEip());
    return AfterFarTransfer();
}
template <typename T> int32_t Op_RetFar() {
    LazyFlags_Materialize();
    CPU_FarReturn(sizeof(T) == 4, 0);
    return END_JUMP;
}
template <typename T> int32_t Op_RetFarImm() {
    const uint32_t n = Fetch16();
    LazyFlags_Materialize();
    CPU_FarReturn(sizeof(T) == 4, n);
    return END_JUMP;
}

// ---- interrupts ----

inline int32_t SoftInt(uint32_t vector, uint32_t kind) {
    CPU_EnterInterrupt(vector, kind, NextEip());
    cpu_state.trap_skip = true;
    return END_JUMP;
}
int32_t Op_Int3() { return SoftInt(3, INTR_SOFTWARE | INTR_V86_PASS); }
int32_t Op_IntN() { const uint32_t n = Fetch8(); return SoftInt(n, INTR_SOFTWARE); }
int32_t Op_Into() { return LazyFlags_OF() ? SoftInt(4, INTR_SOFTWARE) : END_NEXT; }
int32_t Op_Icebp() { return SoftInt(1, INTR_SOFTWARE | INTR_V86_PASS); }
template <typename T> int32_t Op_Iret() {
    CPU_InterruptReturn(sizeof(T) == 4, NextEip());
    if (guest_regs.flags & FLAG_TF) {
        cpu_core_run = CoreNormal_TrapRun;
        return END_LEAVE;
    }
    if ((guest_regs.flags & FLAG_IF) && PIC_PendingMask) return END_LEAVE;
    return END_JUMP;
}

// ---- flag control ----

inline int32_t EndSliceAfterFlags() {
    guest_regs.eip = NextEip();
    LazyFlags_Materialize();
    return END_LEAVE;
}
template <typename T> int32_t Op_Pushf() {
    if (CPU_InsnPUSHF(sizeof(T) == 4)) return RaiseRecorded();
    return END_NEXT;
}
template <typename T> int32_t Op_Popf() {
    if (CPU_InsnPOPF(sizeof(T) == 4)) return RaiseRecorded();
    if (guest_regs.flags & FLAG_TF) {
        cpu_core_run = CoreNormal_TrapRun;
        return EndSliceAfterFlags();
    }
    if ((guest_regs.flags & FLAG_IF) && PIC_PendingMask) return EndSliceAfterFlags();
    return END_NEXT;
}
int32_t Op_Cli() { return CPU_InsnCLI() ? RaiseRecorded() : END_NEXT; }
int32_t Op_Sti() {
    if (CPU_InsnSTI()) return RaiseRecorded();
    if ((guest_regs.flags & FLAG_IF) && PIC_PendingMask) return EndSliceAfterFlags();
    return END_NEXT;
}
int32_t Op_Cld() { guest_regs.flags &= ~FLAG_DF; cpu_state.direction = 1; return END_NEXT; }
int32_t Op_Std() { guest_regs.flags |= FLAG_DF; cpu_state.direction = -1; return END_NEXT; }
int32_t Op_Cmc() { LazyFlags_Materialize(); guest_regs.flags ^= FLAG_CF; return END_NEXT; }
int32_t Op_Clc() { LazyFlags_Materialize(); guest_regs.flags &= ~FLAG_CF; return END_NEXT; }
int32_t Op_Stc() { LazyFlags_Materialize(); guest_regs.flags |= FLAG_CF; return END_NEXT; }
int32_t Op_Sahf() {
    guest_regs.flags = (guest_regs.flags & ~FLAG_OF) | (LazyFlags_OF() ? FLAG_OF : 0);
    LazyFlags_Discard();
    CPU_WriteFlags((guest_regs.eax >> 8) & 0xFF, 0xD5);
    return END_NEXT;
}
int32_t Op_Lahf() {
    const uint64_t f = LazyFlags_Materialize();
    SetReg<uint8_t>(4, static_cast<uint8_t>(f));
    return END_NEXT;
}
int32_t Op_Hlt() {
    if (cpu_state.pmode && cpu_state.cpl != 0) return Fault(EXC_GP);
    LazyFlags_Materialize();
    CPU_InsnHLT(NextEip());
    return END_LEAVE;
}

// ---- port I/O ----

template <typename T, bool kDx> int32_t Op_In() {
    const uint32_t port = kDx ? (guest_regs.edx & 0xFFFF) : Fetch8();
    if (CPU_CheckIOPermission(port, sizeof(T))) return RaiseRecorded();
    if constexpr (sizeof(T) == 1) SetReg<T>(0, IO_ReadByte(port));
    else if constexpr (sizeof(T) == 2) SetReg<T>(0, IO_ReadWord(port));
    else SetReg<T>(0, IO_ReadDword(port));
    return END_NEXT;
}
template <typename T, bool kDx> int32_t Op_Out() {
    const uint32_t port = kDx ? (guest_regs.edx & 0xFFFF) : Fetch8();
    if (CPU_CheckIOPermission(port, sizeof(T))) return RaiseRecorded();
    if constexpr (sizeof(T) == 1) IO_WriteByte(port, GetReg<T>(0));
    else if constexpr (sizeof(T) == 2) IO_WriteWord(port, GetReg<T>(0));
    else IO_WriteDword(port, GetReg<T>(0));
    return END_NEXT;
}

// ---- x87 escapes ----

using EscReg = void (*)(uint32_t modrm);
using EscMem = void (*)(uint32_t modrm, uint32_t address);
constexpr EscReg kEscReg[8] = {FPU_Esc0Reg, FPU_Esc1Reg, FPU_Esc2Reg, FPU_Esc3Reg,
                               FPU_Esc4Reg, FPU_Esc5Reg, FPU_Esc6Reg, FPU_Esc7Reg};
constexpr EscMem kEscMem[8] = {FPU_Esc0Mem, FPU_Esc1Mem, FPU_Esc2Mem, FPU_Esc3Mem,
                               FPU_Esc4Mem, FPU_Esc5Mem, FPU_Esc6Mem, FPU_Esc7Mem};
template <unsigned n> int32_t Op_Esc() {
    const Modrm m = DecodeModrm();
    if (m.IsReg()) kEscReg[n](m.byte);
    else kEscMem[n](m.byte, m.addr);
    return END_NEXT;
}

// ---- groups 4 and 5 ----

int32_t Op_Group4() {
    const uint32_t b = MEMORY_ReadByte(core_decode.fetch_address);
    const unsigned reg = (b >> 3) & 7;
    if (reg == 7) {   // callback escape: FE, ModRM with reg 7, 16-bit number; mod and rm ignored
        ++core_decode.fetch_address;
        callback_number = Fetch16();
        LazyFlags_Materialize();
        guest_regs.eip = NextEip();
        return END_CALLBACK;
    }
    if (reg > 1) FatalExit("Illegal GRP4 Call %d", reg);
    const Modrm m = DecodeModrm();
    const uint8_t v = LoadE<uint8_t>(m);
    StoreE<uint8_t>(m, reg == 0 ? DoInc<uint8_t>(v) : DoDec<uint8_t>(v));
    return END_NEXT;
}

template <typename T> int32_t Op_Group5() {
    const Modrm m = DecodeModrm();
    switch (m.Reg()) {
        case 0: StoreE<T>(m, DoInc<T>(LoadE<T>(m))); return END_NEXT;
        case 1: StoreE<T>(m, DoDec<T>(LoadE<T>(m))); return END_NEXT;
        case 2: {
            const T target = LoadE<T>(m);
            const uint32_t next = NextEip();
            guest_regs.eip = target;
            Push<T>(static_cast<T>(next));
            return END_JUMP;
        }
        case 3: case 5: {
            if (m.IsReg()) return Fault(EXC_UD);
            const T off = ReadMem<T>(m.addr);
            const uint16_t sel = MEMORY_ReadWord(m.addr + sizeof(T));
            LazyFlags_Materialize();
            if (m.Reg() == 3) CPU_FarCall(sizeof(T) == 4, sel, off, NextEip());
            else CPU_FarJump(sizeof(T) == 4, sel, off, NextEip());
            return AfterFarTransfer();
        }
        case 4: guest_regs.eip = LoadE<T>(m); return END_JUMP;
        case 6: Push<T>(LoadE<T>(m)); return END_NEXT;
        default: return Fault(EXC_UD);
    }
}

// ---- the table ----


// Puts a body that exists per operand size at opcode op for 16 and 32 bits.
#define SIZED(op, ...) do { t[op] = &__VA_ARGS__<uint16_t>; t[0x200 + (op)] = &__VA_ARGS__<uint32_t>; } while (0)
#define SHARED(op, fn) do { t[op] = (fn); t[0x200 + (op)] = (fn); } while (0)

template <typename T, unsigned... r>
void PutRegRows(Handler* t, unsigned o, std::integer_sequence<unsigned, r...>) {
    ((t[o + 0x50 + r] = &Op_PushReg<T, r>), ...);
    ((t[o + 0x58 + r] = &Op_PopReg<T, r>), ...);
    ((t[o + 0x90 + r] = &Op_XchgA<T, r>), ...);
    ((t[o + 0xB8 + r] = &Op_MovRI<T, r>), ...);
    ((t[o + 0x70 + r] = &Op_Jcc8<T, r>), ...);
    ((t[o + 0x78 + r] = &Op_Jcc8<T, r + 8>), ...);
    ((t[o + 0xB0 + r] = &Op_MovRI<uint8_t, r>), ...);
}

}  // namespace

void FillOpcodes(Handler* t) {
    FillAluOpcodes(t);
    t[0x06] = &Op_PushSeg<uint16_t, SEG_ES>; t[0x206] = &Op_PushSeg<uint32_t, SEG_ES>;
    t[0x07] = &Op_PopSeg<uint16_t, SEG_ES>;  t[0x207] = &Op_PopSeg<uint32_t, SEG_ES>;
    t[0x0E] = &Op_PushSeg<uint16_t, SEG_CS>; t[0x20E] = &Op_PushSeg<uint32_t, SEG_CS>;
    SHARED(0x0F, &Op_0F);
    t[0x16] = &Op_PushSeg<uint16_t, SEG_SS>; t[0x216] = &Op_PushSeg<uint32_t, SEG_SS>;
    t[0x17] = &Op_PopSeg<uint16_t, SEG_SS>;  t[0x217] = &Op_PopSeg<uint32_t, SEG_SS>;
    t[0x1E] = &Op_PushSeg<uint16_t, SEG_DS>; t[0x21E] = &Op_PushSeg<uint32_t, SEG_DS>;
    t[0x1F] = &Op_PopSeg<uint16_t, SEG_DS>;  t[0x21F] = &Op_PopSeg<uint32_t, SEG_DS>;
    SHARED(0x26, &Op_SegPrefix<SEG_ES>);
    SHARED(0x2E, &Op_SegPrefix<SEG_CS>);
    SHARED(0x36, &Op_SegPrefix<SEG_SS>);
    SHARED(0x3E, &Op_SegPrefix<SEG_DS>);
    PutRegRows<uint16_t>(t, 0, std::make_integer_sequence<unsigned, 8>{});
    PutRegRows<uint32_t>(t, 0x200, std::make_integer_sequence<unsigned, 8>{});
    SIZED(0x60, Op_Pusha);
    SIZED(0x61, Op_Popa);
    SIZED(0x62, Op_Bound);
    SIZED(0x63, Op_Arpl);
    SHARED(0x64, &Op_SegPrefix<SEG_FS>);
    SHARED(0x65, &Op_SegPrefix<SEG_GS>);
    SHARED(0x66, &Op_Prefix66);
    SHARED(0x67, &Op_Prefix67);
    SIZED(0x68, Op_PushImm);
    SIZED(0x6A, Op_PushImm8);
    SHARED(0x6C, (&Op_PortString<STR_INSB, 1>));
    t[0x6D] = &Op_PortString<STR_INSW, 2>; t[0x26D] = &Op_PortString<STR_INSD, 4>;
    SHARED(0x6E, (&Op_PortString<STR_OUTSB, 1>));
    t[0x6F] = &Op_PortString<STR_OUTSW, 2>; t[0x26F] = &Op_PortString<STR_OUTSD, 4>;
    SHARED(0x86, &Op_XchgEG<uint8_t>);
    SIZED(0x87, Op_XchgEG);
    SHARED(0x88, &Op_MovEG<uint8_t>);
    SIZED(0x89, Op_MovEG);
    SHARED(0x8A, &Op_MovGE<uint8_t>);
    SIZED(0x8B, Op_MovGE);
    SIZED(0x8C, Op_MovEwSw);
    SIZED(0x8D, Op_Lea);
    SHARED(0x8E, &Op_MovSwEw);
    SIZED(0x8F, Op_PopE);
    SHARED(0x90, &Op_Nop);
    SIZED(0x98, Op_Cbw);
    SIZED(0x99, Op_Cwd);
    t[0x9A] = &Op_FarDirect<uint16_t, true>; t[0x29A] = &Op_FarDirect<uint32_t, true>;
    SHARED(0x9B, &Op_Nop);
    SIZED(0x9C, Op_Pushf);
    SIZED(0x9D, Op_Popf);
    SHARED(0x9E, &Op_Sahf);
    SHARED(0x9F, &Op_Lahf);
    SHARED(0xA0, &Op_MovAMoffs<uint8_t>);
    SIZED(0xA1, Op_MovAMoffs);
    SHARED(0xA2, &Op_MovMoffsA<uint8_t>);
    SIZED(0xA3, Op_MovMoffsA);
    SHARED(0xA4, &Op_String<STR_MOVSB>);
    t[0xA5] = &Op_String<STR_MOVSW>; t[0x2A5] = &Op_String<STR_MOVSD>;
    SHARED(0xA6, &Op_String<STR_CMPSB>);
    t[0xA7] = &Op_String<STR_CMPSW>; t[0x2A7] = &Op_String<STR_CMPSD>;
    SHARED(0xAA, &Op_String<STR_STOSB>);
    t[0xAB] = &Op_String<STR_STOSW>; t[0x2AB] = &Op_String<STR_STOSD>;
    SHARED(0xAC, &Op_String<STR_LODSB>);
    t[0xAD] = &Op_String<STR_LODSW>; t[0x2AD] = &Op_String<STR_LODSD>;
    SHARED(0xAE, &Op_String<STR_SCASB>);
    t[0xAF] = &Op_String<STR_SCASW>; t[0x2AF] = &Op_String<STR_SCASD>;
    SIZED(0xC2, Op_RetImm);
    SIZED(0xC3, Op_Ret);
    t[0xC4] = &Op_LoadFar<uint16_t, SEG_ES>; t[0x2C4] = &Op_LoadFar<uint32_t, SEG_ES>;
    t[0xC5] = &Op_LoadFar<uint16_t, SEG_DS>; t[0x2C5] = &Op_LoadFar<uint32_t, SEG_DS>;
    SHARED(0xC6, &Op_MovEI<uint8_t>);
    SIZED(0xC7, Op_MovEI);
    SIZED(0xC8, Op_Enter);
    SIZED(0xC9, Op_Leave);
    SIZED(0xCA, Op_RetFarImm);
    SIZED(0xCB, Op_RetFar);
    SHARED(0xCC, &Op_Int3);
    SHARED(0xCD, &Op_IntN);
    SHARED(0xCE, &Op_Into);
    SIZED(0xCF, Op_Iret);
    SHARED(0xD7, &Op_Xlat);
    SHARED(0xD8, &Op_Esc<0>);
    SHARED(0xD9, &Op_Esc<1>);
    SHARED(0xDA, &Op_Esc<2>);
    SHARED(0xDB, &Op_Esc<3>);
    SHARED(0xDC, &Op_Esc<4>);
    SHARED(0xDD, &Op_Esc<5>);
    SHARED(0xDE, &Op_Esc<6>);
    SHARED(0xDF, &Op_Esc<7>);
    t[0xE0] = &Op_Loop<uint16_t, 0>; t[0x2E0] = &Op_Loop<uint32_t, 0>;
    t[0xE1] = &Op_Loop<uint16_t, 1>; t[0x2E1] = &Op_Loop<uint32_t, 1>;
    t[0xE2] = &Op_Loop<uint16_t, 2>; t[0x2E2] = &Op_Loop<uint32_t, 2>;
    t[0xE3] = &Op_Loop<uint16_t, 3>; t[0x2E3] = &Op_Loop<uint32_t, 3>;
    SHARED(0xE4, (&Op_In<uint8_t, false>));
    t[0xE5] = &Op_In<uint16_t, false>; t[0x2E5] = &Op_In<uint32_t, false>;
    SHARED(0xE6, (&Op_Out<uint8_t, false>));
    t[0xE7] = &Op_Out<uint16_t, false>; t[0x2E7] = &Op_Out<uint32_t, false>;
    SIZED(0xE8, Op_CallRel);
    SIZED(0xE9, Op_JmpRel);
    t[0xEA] = &Op_FarDirect<uint16_t, false>; t[0x2EA] = &Op_FarDirect<uint32_t, false>;
    SIZED(0xEB, Op_JmpRel8);
    SHARED(0xEC, (&Op_In<uint8_t, true>));
    t[0xED] = &Op_In<uint16_t, true>; t[0x2ED] = &Op_In<uint32_t, true>;
    SHARED(0xEE, (&Op_Out<uint8_t, true>));
    t[0xEF] = &Op_Out<uint16_t, true>; t[0x2EF] = &Op_Out<uint32_t, true>;
    SHARED(0xF0, &Op_Nop);   // LOCK: an empty instruction of its own
    SHARED(0xF1, &Op_Icebp);
    SHARED(0xF2, &Op_Rep<false>);
    SHARED(0xF3, &Op_Rep<true>);
    SHARED(0xF4, &Op_Hlt);
    SHARED(0xF5, &Op_Cmc);
    SHARED(0xF8, &Op_Clc);
    SHARED(0xF9, &Op_Stc);
    SHARED(0xFA, &Op_Cli);
    SHARED(0xFB, &Op_Sti);
    SHARED(0xFC, &Op_Cld);
    SHARED(0xFD, &Op_Std);
    SHARED(0xFE, &Op_Group4);
    SIZED(0xFF, Op_Group5);
}

}  // namespace core
