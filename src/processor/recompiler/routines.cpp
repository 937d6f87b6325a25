// The host routines translated code calls. The arithmetic is the interpreters' own (core_arith.h
// and the condition, INC and DEC helpers of the cores), so that every core computes the same
// results and flag records.
//
// Most routines are entered by a plain call from a block whose stack sits 8 bytes off the ABI's
// alignment. Those that reach code beyond themselves (lazy-flag evaluators, the CPU module, page
// handlers and, through a page fault, a nested run of guest code) realign the stack on entry.
#include "processor/recompiler/routines.h"

#include <cstring>

#include "processor/core_arith.h"
#include "processor/core_strings.h"
#include "processor/fpu.h"
#include "processor/recompiler/dynrec_internal.h"

uint32_t dynrec_load_result = 0;

namespace dynrec {
namespace {

using core::Alu;

#define REALIGNED [[gnu::force_align_arg_pointer]]

// ---- ALU ----

template <Alu op, typename T> REALIGNED uint32_t AluFlag(uint32_t a, uint32_t b) {
    return core::DoAlu<op, T>(static_cast<T>(a), static_cast<T>(b));
}
template <Alu op, typename T> uint32_t AluFree(uint32_t a, uint32_t b) {
    return core::DoAlu<op, T, false>(static_cast<T>(a), static_cast<T>(b));
}
// The carry ADC and SBB read, inline for every kind and calling nothing, so that these
// routines need not realign the stack.
[[gnu::always_inline]] inline uint32_t CarryIn() { return LazyFlags_CarrySet() ? 1 : 0; }
// ADC and SBB: the record keeps the carry read, for their own CF and OF later.
template <Alu op, typename T, bool kFlags> uint32_t AluCarry(uint32_t a, uint32_t b) {
    const uint32_t carry = CarryIn();
    const T x = static_cast<T>(a), y = static_cast<T>(b);
    const T r = op == Alu::Adc ? static_cast<T>(x + y + carry) : static_cast<T>(x - (y + carry));
    if constexpr (kFlags) {
        lazy_flags.carry_in = carry;
        LazyFlags_Record(x, y, r, (op == Alu::Adc ? LF_ADC8 : LF_SBB8) + core::W<T>);
    }
    return r;
}
template <typename T> uint32_t TestFlag(uint32_t a, uint32_t b) {
    core::SetTest<T>(static_cast<T>(a), static_cast<T>(b));
    return a & b;
}
uint32_t Nothing(uint32_t a, uint32_t) { return a; }   // CMP and TEST without flags

#define ALU_ROW(op) {&AluFlag<op, uint8_t>, &AluFlag<op, uint16_t>, &AluFlag<op, uint32_t>}
#define ALU_FREE_ROW(f, op) {&f<op, uint8_t>, &f<op, uint16_t>, &f<op, uint32_t>}
#define ALU_CARRY_ROW(op, flags) {&AluCarry<op, uint8_t, flags>, &AluCarry<op, uint16_t, flags>, &AluCarry<op, uint32_t, flags>}

// ---- single operand ----

template <typename T> REALIGNED uint32_t IncFlag(uint32_t a) { return core::DoInc<T>(static_cast<T>(a)); }
template <typename T> REALIGNED uint32_t DecFlag(uint32_t a) { return core::DoDec<T>(static_cast<T>(a)); }
template <typename T> uint32_t NegFlag(uint32_t a) { return core::DoNeg<T>(static_cast<T>(a)); }
template <typename T> uint32_t IncFree(uint32_t a) { return static_cast<T>(a + 1); }
template <typename T> uint32_t DecFree(uint32_t a) { return static_cast<T>(a - 1); }
template <typename T> uint32_t NegFree(uint32_t a) { return static_cast<T>(0 - a); }
template <typename T> uint32_t Not(uint32_t a) { return static_cast<T>(~a); }

#define SOP_ROW(f) {&f<uint8_t>, &f<uint16_t>, &f<uint32_t>}

// ---- shifts and rotates ----

template <typename T, unsigned reg, bool kFlags> REALIGNED uint32_t Shift(uint32_t a, uint32_t count) {
    T r = static_cast<T>(a);
    core::ShiftRotate<T, kFlags>(reg, count, [r] { return r; }, [&r](T v) { r = v; });
    return r;
}
#define SHIFT_ROW(reg, flags) {&Shift<uint8_t, reg, flags>, &Shift<uint16_t, reg, flags>, &Shift<uint32_t, reg, flags>}

template <typename T, bool kLeft, bool kFlags> uint32_t DShift(uint32_t a, uint32_t b, uint32_t count) {
    const uint32_t n = count & 31;
    if (!n) return a;
    return core::DoubleShift<T, kLeft, kFlags>(static_cast<T>(a), static_cast<T>(b), n);
}

// ---- conditions ----

template <unsigned cc> REALIGNED uint32_t Condition() { return core::Condition(cc) ? 1 : 0; }

// ---- multiply and divide ----

template <typename T> REALIGNED bool Mul(uint32_t v) {
    core::DoMul<T>([v] { return static_cast<T>(v); });
    return false;
}
template <typename T> REALIGNED bool Imul(uint32_t v) {
    core::DoImul<T>([v] { return static_cast<T>(v); });
    return false;
}
template <typename T> REALIGNED bool Div(uint32_t v) {
    if (!core::DoDiv<T>(static_cast<T>(v))) return false;
    return CPU_FlagException(EXC_DE, 0);
}
template <typename T> REALIGNED bool Idiv(uint32_t v) {
    if (!core::DoIdiv<T>(static_cast<T>(v))) return false;
    return CPU_FlagException(EXC_DE, 0);
}

// ---- strings ----

enum StringKind { STR_MOVS, STR_LODS, STR_STOS };

// REP: the budget left for the instruction's elements is cycles_left_slice (the translated code
// has taken the units of the instructions before it and refunds them after), charged one unit per
// element as the interpreters do; elements beyond it are left for the next slice, which runs the
// instruction again. Without REP: one element, charged as the one instruction it is.
template <StringKind kind, typename T, bool k32, bool kRep>
uint32_t String(uint32_t count, int32_t direction, uint32_t base_edx, uint32_t base_ecx) {
    constexpr uint32_t m = k32 ? 0xFFFFFFFFu : 0xFFFFu;
    uint32_t n = kRep ? count & m : 1, left = 0;
    if constexpr (kRep) {
        const int32_t c = cycles_left_slice;
        const uint32_t budget = c > 0 ? static_cast<uint32_t>(c) : 0;
        if (n > budget) {
            left = n - budget;
            n = budget;
            cycles_left_slice = c - static_cast<int32_t>(budget);   // 0, or what came before overdrew
        } else {
            cycles_left_slice -= static_cast<int32_t>(n);
        }
    }
    const uint32_t step = static_cast<uint32_t>(direction * static_cast<int32_t>(sizeof(T)));
    uint32_t si = guest_regs.esi & m, di = guest_regs.edi & m;
    if constexpr (kind == STR_LODS) {
        for (uint32_t i = 0; i < n; ++i, si = (si + step) & m) core::SetReg<T>(0, core::ReadMem<T>(base_edx + si));
    } else {
        // Between pages with host pointers (plain RAM, no translations) in blocks as the
        // interpreters do; every other element through the accessors.
        constexpr core::Str op = kind == STR_STOS ? core::Str::Stos : core::Str::Movs;
        const uint32_t dst_base = kind == STR_STOS ? base_edx : base_ecx;
        const T v = core::GetReg<T>(0);
        const bool down = static_cast<int32_t>(step) < 0;
        while (n) {
            const uint32_t src = base_edx + si, dst = dst_base + di;
            if (kRep && n > 1) {
                const uintptr_t to = paging_state.write_host[dst >> 12];
                const uintptr_t from = kind == STR_STOS ? 1 : paging_state.read_host[src >> 12];
                if (to && from) {
                    if (const uint32_t done = core::BulkRun<op, T>(n, from, to, src, dst, si, di, m, down, v)) {
                        n -= done;
                        if constexpr (kind == STR_MOVS) si = (si + done * step) & m;
                        di = (di + done * step) & m;
                        continue;
                    }
                }
            }
            if constexpr (kind == STR_STOS) {
                core::WriteMem<T>(dst, v);
            } else {
                core::WriteMem<T>(dst, core::ReadMem<T>(src));
                si = (si + step) & m;
            }
            di = (di + step) & m;
            --n;
        }
    }
    if constexpr (kind != STR_STOS) guest_regs.esi = (guest_regs.esi & ~m) | si;
    if constexpr (kind != STR_LODS) guest_regs.edi = (guest_regs.edi & ~m) | di;
    return left;
}
#define STRING_SIZE(kind, T, rep) {&String<kind, T, false, rep>, &String<kind, T, true, rep>}
#define STRING_ROW(kind, rep) \
    {STRING_SIZE(kind, uint8_t, rep), STRING_SIZE(kind, uint16_t, rep), STRING_SIZE(kind, uint32_t, rep)}

// ---- checked memory ----

// Inside one page: the lookup entry's host pointer, else the page's handler, which may fault.
// Across a page end: the memory module's checked accessors.
template <typename T> REALIGNED CheckedRead ReadChecked(uint32_t a) {
    if (sizeof(T) == 1 || core::InPage<T>(a)) [[likely]] {
        if (const uintptr_t h = paging_state.read_host[a >> 12]) [[likely]] {
            T v;
            std::memcpy(&v, reinterpret_cast<const void*>(h + a), sizeof(T));
            return {0, v};
        }
        PageHandler* handler = PAGING_ReadHandler(a >> 12);
        T v;
        bool fault;
        if constexpr (sizeof(T) == 1) fault = handler->TryLoadByte(a, v);
        else if constexpr (sizeof(T) == 2) fault = handler->TryLoadWord(a, v);
        else fault = handler->TryLoadDword(a, v);
        if (fault) return {1, 0};
        return {0, v};
    }
    if constexpr (sizeof(T) > 1) {
        T v;
        bool fault;
        if constexpr (sizeof(T) == 2) fault = MEMORY_TryReadWord(a, v);
        else fault = MEMORY_TryReadDword(a, v);
        if (fault) return {1, 0};
        return {0, v};
    }
    return {0, 0};   // a byte never crosses
}
// A store across a page end goes byte by byte: one that would rewrite the running block is
// refused before its first byte, so that the interpreter redoes it on memory as it was.
template <typename T> REALIGNED bool WriteChecked(uint32_t a, uint32_t value) {
    const T v = static_cast<T>(value);
    if (sizeof(T) == 1 || core::InPage<T>(a)) [[likely]] {
        if (!paging_state.write_host[a >> 12] && DYNREC_StoreCodeFree<T>(paging_state.write_handler[a >> 12], a, v))
            return false;
        return PAGING_TryStoreInPage<T>(a, v);
    }
    if (DYNREC_StoreHitsRunningBlock(a, v, sizeof(T))) return true;
    if constexpr (sizeof(T) == 2) return MEMORY_TryWriteWord(a, v);
    else if constexpr (sizeof(T) == 4) return MEMORY_TryWriteDword(a, v);
    return false;
}

}  // namespace

const BinaryFn alu_flag[9][3] = {
    ALU_ROW(Alu::Add), ALU_CARRY_ROW(Alu::Adc, true), ALU_ROW(Alu::Sub), ALU_CARRY_ROW(Alu::Sbb, true), ALU_ROW(Alu::Cmp),
    ALU_ROW(Alu::Xor), ALU_ROW(Alu::And), ALU_ROW(Alu::Or),
    {&TestFlag<uint8_t>, &TestFlag<uint16_t>, &TestFlag<uint32_t>},
};
const BinaryFn alu_free[9][3] = {
    ALU_FREE_ROW(AluFree, Alu::Add), ALU_CARRY_ROW(Alu::Adc, false), ALU_FREE_ROW(AluFree, Alu::Sub),
    ALU_CARRY_ROW(Alu::Sbb, false), {&Nothing, &Nothing, &Nothing}, ALU_FREE_ROW(AluFree, Alu::Xor),
    ALU_FREE_ROW(AluFree, Alu::And), ALU_FREE_ROW(AluFree, Alu::Or), {&Nothing, &Nothing, &Nothing},
};

const UnaryFn sop_flag[4][3] = {SOP_ROW(IncFlag), SOP_ROW(DecFlag), SOP_ROW(Not), SOP_ROW(NegFlag)};
const UnaryFn sop_free[4][3] = {SOP_ROW(IncFree), SOP_ROW(DecFree), SOP_ROW(Not), SOP_ROW(NegFree)};

const BinaryFn shift_flag[8][3] = {
    SHIFT_ROW(0, true), SHIFT_ROW(1, true), SHIFT_ROW(2, true), SHIFT_ROW(3, true),
    SHIFT_ROW(4, true), SHIFT_ROW(5, true), SHIFT_ROW(4, true), SHIFT_ROW(7, true),
};
const BinaryFn shift_free[8][3] = {
    SHIFT_ROW(0, false), SHIFT_ROW(1, false), SHIFT_ROW(2, true), SHIFT_ROW(3, true),
    SHIFT_ROW(4, false), SHIFT_ROW(5, false), SHIFT_ROW(4, false), SHIFT_ROW(7, false),
};

const DoubleShiftFn dshift_flag[2][2] = {
    {&DShift<uint16_t, true, true>, &DShift<uint32_t, true, true>},
    {&DShift<uint16_t, false, true>, &DShift<uint32_t, false, true>},
};
const DoubleShiftFn dshift_free[2][2] = {
    {&DShift<uint16_t, true, false>, &DShift<uint32_t, true, false>},
    {&DShift<uint16_t, false, false>, &DShift<uint32_t, false, false>},
};

const ConditionFn condition[16] = {
    &Condition<0>, &Condition<1>, &Condition<2>, &Condition<3>, &Condition<4>, &Condition<5>,
    &Condition<6>, &Condition<7>, &Condition<8>, &Condition<9>, &Condition<10>, &Condition<11>,
    &Condition<12>, &Condition<13>, &Condition<14>, &Condition<15>,
};

const MulDivFn muldiv[4][3] = {
    {&Mul<uint8_t>, &Mul<uint16_t>, &Mul<uint32_t>},
    {&Imul<uint8_t>, &Imul<uint16_t>, &Imul<uint32_t>},
    {&Div<uint8_t>, &Div<uint16_t>, &Div<uint32_t>},
    {&Idiv<uint8_t>, &Idiv<uint16_t>, &Idiv<uint32_t>},
};

REALIGNED void KeepCarry() { core::KeepCarry(); }

REALIGNED uint32_t Imul2Word(uint32_t a, uint32_t b) {
    return core::ImulFlags<uint16_t>(static_cast<uint16_t>(a), static_cast<uint16_t>(b));
}
REALIGNED uint32_t Imul2Dword(uint32_t a, uint32_t b) { return core::ImulFlags<uint32_t>(a, b); }

uint32_t Cbw(uint32_t al) { return static_cast<uint16_t>(static_cast<int8_t>(al)); }
uint32_t Cwde(uint32_t ax) { return static_cast<uint32_t>(static_cast<int16_t>(ax)); }
uint32_t Cwd(uint32_t ax) { return (ax & 0x8000) ? 0xFFFF : 0; }
uint32_t Cdq(uint32_t eax) { return (eax & 0x80000000u) ? 0xFFFFFFFFu : 0; }

REALIGNED void Clc() {
    LazyFlags_Materialize();
    guest_regs.flags &= ~FLAG_CF;
}
REALIGNED void Stc() {
    LazyFlags_Materialize();
    guest_regs.flags |= FLAG_CF;
}
REALIGNED void Cmc() {
    LazyFlags_Materialize();
    guest_regs.flags ^= FLAG_CF;
}
void Cld() {
    guest_regs.flags &= ~FLAG_DF;
    cpu_state.direction = 1;
}
void Std() {
    guest_regs.flags |= FLAG_DF;
    cpu_state.direction = -1;
}
REALIGNED void Sahf(uint32_t ax) { core::DoSahf(ax >> 8); }

// Push and pop: inline through the stack's lookup entry, or for a stack in a code page (as in
// most COM programs) straight into its code-free bytes. These fast paths call nothing, so they
// run on the block's stack as it is; the rest goes through the interpreters' own push and pop,
// realigned, since a page's handler or a page fault may be reached.
namespace {
template <typename T> [[gnu::noinline]] REALIGNED void PushSlow(uint32_t value) { core::Push<T>(static_cast<T>(value)); }
template <typename T> [[gnu::noinline]] REALIGNED uint32_t PopSlow() { return core::Pop<T>(); }

template <typename T> void Push(uint32_t value) {
    const uint32_t esp = guest_regs.esp, mask = cpu_state.stack.mask;
    const uint32_t p = (esp & cpu_state.stack.notmask) | ((esp - sizeof(T)) & mask);
    const uint32_t a = guest_segs.base[SEG_SS] + (p & mask);
    const T v = static_cast<T>(value);
    if (core::InPage<T>(a)) [[likely]] {
        if (const uintptr_t h = paging_state.write_host[a >> 12]) {
            std::memcpy(reinterpret_cast<void*>(h + a), &v, sizeof(T));
            guest_regs.esp = p;
            return;
        }
        if (core::PlainAccess<T>(a) && DYNREC_StoreCodeFree<T>(paging_state.write_handler[a >> 12], a, v)) {
            guest_regs.esp = p;
            DYNREC_NoteStorePage(a);
            return;
        }
    }
    PushSlow<T>(value);
}
template <typename T> uint32_t Pop() {
    const uint32_t esp = guest_regs.esp, mask = cpu_state.stack.mask;
    const uint32_t a = guest_segs.base[SEG_SS] + (esp & mask);
    const uintptr_t h = paging_state.read_host[a >> 12];
    if (h && core::InPage<T>(a)) [[likely]] {
        T v;
        std::memcpy(&v, reinterpret_cast<const void*>(h + a), sizeof(T));
        guest_regs.esp = (esp & cpu_state.stack.notmask) | ((esp + sizeof(T)) & mask);
        return v;
    }
    return PopSlow<T>();
}
}  // namespace
void PushWord(uint32_t value) { Push<uint16_t>(value); }
void PushDword(uint32_t value) { Push<uint32_t>(value); }
uint32_t PopWord() { return Pop<uint16_t>(); }
uint32_t PopDword() { return Pop<uint32_t>(); }
REALIGNED void Pusha() { core::DoPusha<uint16_t>(); }
REALIGNED void Pushad() { core::DoPusha<uint32_t>(); }
REALIGNED void Popa() { core::DoPopa<uint16_t>(); }
REALIGNED void Popad() { core::DoPopa<uint32_t>(); }
REALIGNED void LeaveWord() { core::DoLeave<uint16_t>(); }
REALIGNED void LeaveDword() { core::DoLeave<uint32_t>(); }

const StringFn string_ops[3][3][2] = {STRING_ROW(STR_MOVS, true), STRING_ROW(STR_LODS, true), STRING_ROW(STR_STOS, true)};
const StringFn string_once[3][3][2] = {STRING_ROW(STR_MOVS, false), STRING_ROW(STR_LODS, false),
                                       STRING_ROW(STR_STOS, false)};

const CheckedReadFn read_checked[3] = {&ReadChecked<uint8_t>, &ReadChecked<uint16_t>, &ReadChecked<uint32_t>};
const CheckedWriteFn write_checked[3] = {&WriteChecked<uint8_t>, &WriteChecked<uint16_t>, &WriteChecked<uint32_t>};

void FpuEscReg(uint32_t esc, uint32_t modrm) { FPU_EscReg[esc & 7](modrm & 0xFF); }
void FpuEscMem(uint32_t esc, uint32_t modrm, uint32_t linear) { FPU_EscMem[esc & 7](modrm & 0xFF, linear); }

}  // namespace dynrec
