// Two-byte (0F) opcode bodies of the interpreter cores. The descriptor-table and task
// instructions of group 6 and LAR/LSL exist in protected mode only and raise #UD in real and
// virtual-8086 mode.
#include <cstdint>

#include "chipset/pic.h"
#include "machine/host.h"
#include "processor/core_support.h"
#include "processor/paging.h"

namespace core {
namespace {

inline bool Is486() {
    return cpu_arch_type == CPU_ARCH_486 || cpu_arch_type == CPU_ARCH_PENTIUM || cpu_arch_type == CPU_ARCH_AUTO;
}
inline bool PmodeUser() { return cpu_state.pmode && cpu_state.cpl > 0; }
inline bool RealOrV86() { return !cpu_state.pmode || (guest_regs.flags & FLAG_VM); }

// Group 6: SLDT, STR, LLDT, LTR, VERR, VERW; protected mode outside V86 mode only.
template <typename T> int32_t Op_Group6() {
    if (RealOrV86()) return Fault(EXC_UD);
    const Modrm m = DecodeModrm();
    const unsigned reg = m.Reg();
    if (reg < 2) {
        const uint32_t sel = reg == 0 ? CPU_GetLDTSelector() : CPU_GetTaskRegister();
        if (m.IsReg()) SetReg<uint16_t>(m.Rm(), static_cast<uint16_t>(sel));
        else WriteMem<uint16_t>(m.addr, static_cast<uint16_t>(sel));
        return END_NEXT;
    }
    if (reg > 5) return Fault(EXC_UD);
    const uint32_t sel = LoadE<uint16_t>(m);
    switch (reg) {
        case 2: case 3:
            if (cpu_state.cpl != 0) return Fault(EXC_GP);
            if (reg == 2 ? CPU_LoadLDT(sel) : CPU_LoadTaskRegister(sel)) return RaiseRecorded();
            return END_NEXT;
        case 4: CPU_InsnVERR(sel); return END_NEXT;
        default: CPU_InsnVERW(sel); return END_NEXT;
    }
}

// LAR and LSL: the destination changes only when the descriptor passes (ZF set).
template <typename T, bool kLimit> int32_t Op_LarLsl() {
    if (RealOrV86()) return Fault(EXC_UD);
    const Modrm m = DecodeModrm();
    const uint32_t sel = LoadE<uint16_t>(m);
    uint32_t v = GetReg<T>(m.Reg());
    if constexpr (kLimit) CPU_InsnLSL(sel, v);
    else CPU_InsnLAR(sel, v);
    SetReg<T>(m.Reg(), static_cast<T>(v));
    return END_NEXT;
}

template <typename T> int32_t Op_Group7() {
    const Modrm m = DecodeModrm();
    const unsigned reg = m.Reg();
    if (m.IsReg()) {
        switch (reg) {
            case 2: case 3: return Fault(PmodeUser() ? EXC_GP : EXC_UD);
            case 4:
                if constexpr (sizeof(T) == 4) SetReg<uint32_t>(m.Rm(), CPU_InsnSMSW());
                else SetReg<uint16_t>(m.Rm(), static_cast<uint16_t>(CPU_InsnSMSW()));
                return END_NEXT;
            case 6:
                if (CPU_InsnLMSW(GetReg<T>(m.Rm()))) return RaiseRecorded();
                return END_NEXT;
            default: return Fault(EXC_UD);
        }
    }
    switch (reg) {
        case 0:
            MEMORY_WriteWord(m.addr, static_cast<uint32_t>(CPU_GetGDTLimit()));
            MEMORY_WriteDword(m.addr + 2, CPU_GetGDTBase());
            return END_NEXT;
        case 1:
            MEMORY_WriteWord(m.addr, static_cast<uint32_t>(CPU_GetIDTLimit()));
            MEMORY_WriteDword(m.addr + 2, CPU_GetIDTBase());
            return END_NEXT;
        case 2: case 3: {
            if (PmodeUser()) return Fault(EXC_GP);
            uint32_t base = MEMORY_ReadDword(m.addr + 2);
            const uint32_t limit = MEMORY_ReadWord(m.addr);
            if constexpr (sizeof(T) == 2) base &= 0x00FFFFFF;
            if (reg == 2) CPU_SetGDT(limit, base);
            else CPU_SetIDT(limit, base);
            return END_NEXT;
        }
        case 4: MEMORY_WriteWord(m.addr, CPU_InsnSMSW() & 0xFFFF); return END_NEXT;
        case 5: return END_NEXT;
        case 6:
            if (CPU_InsnLMSW(MEMORY_ReadWord(m.addr))) return RaiseRecorded();
            return END_NEXT;
        default:
            if (PmodeUser()) return Fault(EXC_GP);
            PAGING_FlushLinked();
            return END_NEXT;
    }
}

int32_t Op_Clts() {
    if (PmodeUser()) return Fault(EXC_GP);
    cpu_state.cr0 &= ~8u;
    return END_NEXT;
}
int32_t Op_Invd() {
    if (!Is486()) return Fault(EXC_UD);
    if (PmodeUser()) return Fault(EXC_GP);
    return END_NEXT;
}

// MOV to and from CRn/DRn/TRn: any ModRM acts as a register form.
template <bool (*fn)(uint32_t, uint32_t&)> int32_t Op_MovFromSys() {
    const uint32_t b = Fetch8();
    uint32_t v = 0;
    if (fn((b >> 3) & 7, v)) return RaiseRecorded();
    Regs32()[b & 7] = v;
    return END_NEXT;
}
template <bool (*fn)(uint32_t, uint32_t)> int32_t Op_MovToSys() {
    const uint32_t b = Fetch8();
    if (fn((b >> 3) & 7, Regs32()[b & 7])) return RaiseRecorded();
    return END_NEXT;
}

int32_t Op_Rdtsc() {
    if (cpu_arch_type != CPU_ARCH_PENTIUM && cpu_arch_type != CPU_ARCH_AUTO) return Fault(EXC_UD);
    const int32_t done = cycles_per_ms - cycles_banked - cycles_left_slice;
    const float part = static_cast<float>(done) / static_cast<float>(cycles_per_ms);
    const double ms = static_cast<double>(PIC_MsTicks) + part;
    const uint64_t tsc = static_cast<uint64_t>(static_cast<int64_t>(ms * cycles_per_ms));
    guest_regs.eax = static_cast<uint32_t>(tsc);
    guest_regs.edx = static_cast<uint32_t>(tsc >> 32);
    return END_NEXT;
}

// Both ways go from the displacement's own offset; with 16-bit operands the sums stay within its
// 64 KB, taken or not.
template <typename T, unsigned cc> int32_t Op_Jcc() {
    const uint32_t at = NextEip();
    uint32_t target = at + sizeof(T);
    if (Condition(cc)) target += static_cast<uint32_t>(static_cast<int32_t>(static_cast<Signed<T>>(FetchImm<T>())));
    if constexpr (sizeof(T) == 2) guest_regs.eip = (at & 0xFFFF0000u) | (target & 0xFFFF);
    else guest_regs.eip = target;
    return END_JUMP;
}
template <unsigned cc> int32_t Op_Setcc() {
    const Modrm m = DecodeModrm();
    StoreE<uint8_t>(m, Condition(cc) ? 1 : 0);
    return END_NEXT;
}

int32_t Op_Cpuid() { return CPU_InsnCPUID() ? END_NEXT : Fault(EXC_UD); }

// ---- bit tests ----

enum class Bt { Test, Set, Reset, Complement };
template <Bt op, typename T> inline T BitApply(T v, T mask) {
    guest_regs.flags = (guest_regs.flags & ~FLAG_CF) | ((v & mask) ? FLAG_CF : 0);
    if constexpr (op == Bt::Set) return v | mask;
    else if constexpr (op == Bt::Reset) return static_cast<T>(v & ~mask);
    else if constexpr (op == Bt::Complement) return v ^ mask;
    else return v;
}
template <Bt op, typename T> int32_t Op_BtReg() {
    LazyFlags_Materialize();
    const Modrm m = DecodeModrm();
    const T bit = GetReg<T>(m.Reg());
    const T mask = static_cast<T>(T(1) << (bit & (BITS<T> - 1)));
    if (m.IsReg()) {
        const T v = BitApply<op, T>(GetReg<T>(m.Rm()), mask);
        if constexpr (op != Bt::Test) SetReg<T>(m.Rm(), v);
    } else {
        const int32_t step = static_cast<int32_t>(static_cast<Signed<T>>(bit)) >> (sizeof(T) == 2 ? 4 : 5);
        const uint32_t a = m.addr + static_cast<uint32_t>(step * static_cast<int32_t>(sizeof(T)));
        const T v = BitApply<op, T>(ReadMem<T>(a), mask);
        if constexpr (op != Bt::Test) WriteMem<T>(a, v);
    }
    return END_NEXT;
}
template <typename T> int32_t Op_Group8() {
    LazyFlags_Materialize();
    const Modrm m = DecodeModrm();
    const T v = LoadE<T>(m);
    const uint32_t imm = Fetch8();
    const T mask = static_cast<T>(T(1) << (imm & (BITS<T> - 1)));
    switch (m.Reg()) {
        case 4: BitApply<Bt::Test, T>(v, mask); return END_NEXT;
        case 5: StoreE<T>(m, BitApply<Bt::Set, T>(v, mask)); return END_NEXT;
        case 6: StoreE<T>(m, BitApply<Bt::Reset, T>(v, mask)); return END_NEXT;
        case 7: StoreE<T>(m, BitApply<Bt::Complement, T>(v, mask)); return END_NEXT;
        default:
            guest_regs.flags = (guest_regs.flags & ~FLAG_CF) | ((v & mask) ? FLAG_CF : 0);
            if constexpr (sizeof(T) == 2) FatalExit("CPU:0F:BA:Illegal subfunction %X", m.byte & 0x38);
            else FatalExit("CPU:66:0F:BA:Illegal subfunction %X", m.byte & 0x38);
    }
}

// ---- double shifts ----

template <typename T, bool kLeft, bool kImm> int32_t Op_DoubleShift() {
    const Modrm m = DecodeModrm();
    const uint32_t n = (kImm ? Fetch8() : guest_regs.ecx) & 31;
    if (!n) return END_NEXT;
    const T dst = LoadE<T>(m);
    const T src = GetReg<T>(m.Reg());
    T r;
    if constexpr (sizeof(T) == 4) {
        r = kLeft ? (dst << n) | (src >> (32 - n)) : (dst >> n) | (src << (32 - n));
        lazy_flags.op1 = dst;
        lazy_flags.kind = kLeft ? LF_SHLD32 : LF_SHRD32;
    } else {
        uint32_t v;
        if constexpr (kLeft) {
            v = (uint32_t(dst) << 16) | src;
            uint32_t x = v << n;
            if (n > 16) x |= uint32_t(src) << (n - 16);
            r = static_cast<T>(x >> 16);
        } else {
            v = (uint32_t(src) << 16) | dst;
            uint32_t x = v >> n;
            if (n > 16) x |= uint32_t(src) << (32 - n);
            r = static_cast<T>(x);
        }
        lazy_flags.op1 = v;
        lazy_flags.kind = kLeft ? LF_SHLD16 : LF_SHRD16;
    }
    lazy_flags.op2 = n;
    lazy_flags.result = r;
    StoreE<T>(m, r);
    return END_NEXT;
}

template <typename T> int32_t Op_Imul2() {
    const Modrm m = DecodeModrm();
    using S = std::conditional_t<sizeof(T) == 2, int32_t, int64_t>;
    const S p = static_cast<S>(static_cast<S>(static_cast<Signed<T>>(GetReg<T>(m.Reg()))) *
                               static_cast<Signed<T>>(LoadE<T>(m)));
    SetReg<T>(m.Reg(), static_cast<T>(p));
    LazyFlags_MaterializeNoCFOF();
    const bool wide = p != static_cast<Signed<T>>(static_cast<T>(p));
    guest_regs.flags = (guest_regs.flags & ~(FLAG_CF | FLAG_OF)) | (wide ? (FLAG_CF | FLAG_OF) : 0);
    return END_NEXT;
}

template <typename T> int32_t Op_Cmpxchg() {
    if (!Is486()) return Fault(EXC_UD);
    LazyFlags_Materialize();
    const Modrm m = DecodeModrm();
    const T acc = GetReg<T>(0);
    const T src = GetReg<T>(m.Reg());
    const T cur = LoadE<T>(m);
    if (cur == acc) {
        StoreE<T>(m, src);
        guest_regs.flags |= FLAG_ZF;
    } else {
        if (!m.IsReg()) WriteMem<T>(m.addr, cur);
        SetReg<T>(0, cur);
        guest_regs.flags &= ~FLAG_ZF;
    }
    return END_NEXT;
}

template <typename T, typename S, bool kSign> int32_t Op_MovX() {
    const Modrm m = DecodeModrm();
    const S v = LoadE<S>(m);
    if constexpr (kSign) SetReg<T>(m.Reg(), static_cast<T>(static_cast<Signed<S>>(v)));
    else SetReg<T>(m.Reg(), static_cast<T>(v));
    return END_NEXT;
}

template <typename T, bool kReverse> int32_t Op_BitScan() {
    const Modrm m = DecodeModrm();
    const T v = LoadE<T>(m);
    if (v == 0) {
        guest_regs.flags |= FLAG_ZF;
    } else {
        unsigned i = kReverse ? (31u - static_cast<unsigned>(__builtin_clz(v))) : static_cast<unsigned>(__builtin_ctz(v));
        SetReg<T>(m.Reg(), static_cast<T>(i));
        guest_regs.flags &= ~FLAG_ZF;
    }
    LazyFlags_Discard();
    return END_NEXT;
}

template <typename T> int32_t Op_Xadd() {
    if (!Is486()) return Fault(EXC_UD);
    const Modrm m = DecodeModrm();
    if (m.IsReg()) {
        const T t = GetReg<T>(m.Reg());
        const T e = GetReg<T>(m.Rm());
        SetReg<T>(m.Reg(), e);
        SetReg<T>(m.Rm(), static_cast<T>(GetReg<T>(m.Rm()) + t));
    } else {
        const T old = GetReg<T>(m.Reg());
        SetReg<T>(m.Reg(), ReadMem<T>(m.addr));
        WriteMem<T>(m.addr, static_cast<T>(ReadMem<T>(m.addr) + old));
    }
    return END_NEXT;
}

template <typename T, unsigned reg> int32_t Op_Bswap() {
    if (!Is486()) return Fault(EXC_UD);
    if constexpr (sizeof(T) == 4) Regs32()[reg] = __builtin_bswap32(Regs32()[reg]);
    else SetReg<uint16_t>(reg, 0);
    return END_NEXT;
}

template <unsigned... r>
void PutRows(Handler* t, std::integer_sequence<unsigned, r...>) {
    ((t[0x180 + r] = &Op_Jcc<uint16_t, r>), ...);
    ((t[0x380 + r] = &Op_Jcc<uint32_t, r>), ...);
    ((t[0x190 + r] = &Op_Setcc<r>), ...);
    ((t[0x390 + r] = &Op_Setcc<r>), ...);
}
template <unsigned... r>
void PutBswap(Handler* t, std::integer_sequence<unsigned, r...>) {
    ((t[0x1C8 + r] = &Op_Bswap<uint16_t, r>), ...);
    ((t[0x3C8 + r] = &Op_Bswap<uint32_t, r>), ...);
}

}  // namespace

#define SIZED(op, ...) do { t[0x100 + (op)] = &__VA_ARGS__<uint16_t>; t[0x300 + (op)] = &__VA_ARGS__<uint32_t>; } while (0)
#define SHARED(op, fn) do { t[0x100 + (op)] = (fn); t[0x300 + (op)] = (fn); } while (0)

void FillOpcodes0F(Handler* t) {
    SIZED(0x00, Op_Group6);
    SIZED(0x01, Op_Group7);
    t[0x102] = &Op_LarLsl<uint16_t, false>; t[0x302] = &Op_LarLsl<uint32_t, false>;
    t[0x103] = &Op_LarLsl<uint16_t, true>;  t[0x303] = &Op_LarLsl<uint32_t, true>;
    SHARED(0x06, &Op_Clts);
    SHARED(0x08, &Op_Invd);
    SHARED(0x09, &Op_Invd);
    SHARED(0x20, &Op_MovFromSys<CPU_InsnMovFromCR>);
    SHARED(0x21, &Op_MovFromSys<CPU_InsnMovFromDR>);
    SHARED(0x22, &Op_MovToSys<CPU_InsnMovToCR>);
    SHARED(0x23, &Op_MovToSys<CPU_InsnMovToDR>);
    SHARED(0x24, &Op_MovFromSys<CPU_InsnMovFromTR>);
    SHARED(0x26, &Op_MovToSys<CPU_InsnMovToTR>);
    SHARED(0x31, &Op_Rdtsc);
    PutRows(t, std::make_integer_sequence<unsigned, 16>{});
    t[0x1A0] = &Op_PushSeg<uint16_t, SEG_FS>; t[0x3A0] = &Op_PushSeg<uint32_t, SEG_FS>;
    t[0x1A1] = &Op_PopSeg<uint16_t, SEG_FS>;  t[0x3A1] = &Op_PopSeg<uint32_t, SEG_FS>;
    t[0x1A8] = &Op_PushSeg<uint16_t, SEG_GS>; t[0x3A8] = &Op_PushSeg<uint32_t, SEG_GS>;
    t[0x1A9] = &Op_PopSeg<uint16_t, SEG_GS>;  t[0x3A9] = &Op_PopSeg<uint32_t, SEG_GS>;
    SHARED(0xA2, &Op_Cpuid);
    t[0x1A3] = &Op_BtReg<Bt::Test, uint16_t>;       t[0x3A3] = &Op_BtReg<Bt::Test, uint32_t>;
    t[0x1AB] = &Op_BtReg<Bt::Set, uint16_t>;        t[0x3AB] = &Op_BtReg<Bt::Set, uint32_t>;
    t[0x1B3] = &Op_BtReg<Bt::Reset, uint16_t>;      t[0x3B3] = &Op_BtReg<Bt::Reset, uint32_t>;
    t[0x1BB] = &Op_BtReg<Bt::Complement, uint16_t>; t[0x3BB] = &Op_BtReg<Bt::Complement, uint32_t>;
    t[0x1A4] = &Op_DoubleShift<uint16_t, true, true>;   t[0x3A4] = &Op_DoubleShift<uint32_t, true, true>;
    t[0x1A5] = &Op_DoubleShift<uint16_t, true, false>;  t[0x3A5] = &Op_DoubleShift<uint32_t, true, false>;
    t[0x1AC] = &Op_DoubleShift<uint16_t, false, true>;  t[0x3AC] = &Op_DoubleShift<uint32_t, false, true>;
    t[0x1AD] = &Op_DoubleShift<uint16_t, false, false>; t[0x3AD] = &Op_DoubleShift<uint32_t, false, false>;
    SIZED(0xAF, Op_Imul2);
    SHARED(0xB0, &Op_Cmpxchg<uint8_t>);
    SIZED(0xB1, Op_Cmpxchg);
    t[0x1B2] = &Op_LoadFar<uint16_t, SEG_SS>; t[0x3B2] = &Op_LoadFar<uint32_t, SEG_SS>;
    t[0x1B4] = &Op_LoadFar<uint16_t, SEG_FS>; t[0x3B4] = &Op_LoadFar<uint32_t, SEG_FS>;
    t[0x1B5] = &Op_LoadFar<uint16_t, SEG_GS>; t[0x3B5] = &Op_LoadFar<uint32_t, SEG_GS>;
    t[0x1B6] = &Op_MovX<uint16_t, uint8_t, false>;  t[0x3B6] = &Op_MovX<uint32_t, uint8_t, false>;
    t[0x1B7] = &Op_MovX<uint16_t, uint16_t, false>; t[0x3B7] = &Op_MovX<uint32_t, uint16_t, false>;
    t[0x1BE] = &Op_MovX<uint16_t, uint8_t, true>;   t[0x3BE] = &Op_MovX<uint32_t, uint8_t, true>;
    t[0x1BF] = &Op_MovX<uint16_t, uint16_t, false>; t[0x3BF] = &Op_MovX<uint32_t, uint16_t, true>;
    SIZED(0xBA, Op_Group8);
    t[0x1BC] = &Op_BitScan<uint16_t, false>; t[0x3BC] = &Op_BitScan<uint32_t, false>;
    t[0x1BD] = &Op_BitScan<uint16_t, true>;  t[0x3BD] = &Op_BitScan<uint32_t, true>;
    SHARED(0xC0, &Op_Xadd<uint8_t>);
    SIZED(0xC1, Op_Xadd);
    PutBswap(t, std::make_integer_sequence<unsigned, 8>{});
}

}  // namespace core
