// Groups 1-3 of the interpreter cores, written once for every operand width: the ALU with an
// immediate, the shifts and rotates, and TEST, NOT, NEG, MUL, IMUL, DIV, IDIV. Apart from the
// ALU block because their ModRM-specialised tables are the largest to compile.
#include <cstdint>

#include "processor/core_arith.h"

namespace core {
namespace {

// Each group body is a struct whose static Run handles one decoded ModRM operand: it reads it
// through LoadE, hands the value or a loader to a shared arithmetic helper, and writes a result
// back through StoreE where the operation has one. The ModRM reg field picks the operation.
// FillGroupOpcodes enters the bodies in a core's opcode table through ModrmEntry, which selects
// table-driven specialisations or one general decoder by core. The ModRM byte and any displacement
// are consumed before Run starts, so an immediate is the next thing to fetch.
template <typename T>
inline T GroupAlu(unsigned reg, T a, T b) {
    switch (reg) {
        case 0: return DoAlu<Alu::Add, T>(a, b);
        case 1: return DoAlu<Alu::Or, T>(a, b);
        case 2: return DoAlu<Alu::Adc, T>(a, b);
        case 3: return DoAlu<Alu::Sbb, T>(a, b);
        case 4: return DoAlu<Alu::And, T>(a, b);
        case 5: return DoAlu<Alu::Sub, T>(a, b);
        case 6: return DoAlu<Alu::Xor, T>(a, b);
        default: return DoAlu<Alu::Cmp, T>(a, b);
    }
}

// 80/82 (T = uint8_t, Ib), 81 (Iv), 83 (Ib sign-extended).
template <bool kSignByte> struct Group1 {
    template <class P, typename T, class M> [[gnu::always_inline]] static int32_t Run(P& p, const M& m) {
        T imm;
        // The int8_t step makes the widening signed: 0xFF becomes 0xFFFF or 0xFFFFFFFF, not
        // 0x00FF.
        if constexpr (kSignByte) imm = static_cast<T>(static_cast<int8_t>(Fetch8(p)));
        else imm = FetchImm<T>(p);
        const T r = GroupAlu<T>(m.Reg(), LoadE<T>(p, m), imm);
        // CMP only sets flags. Storing even an unchanged value would be a guest write, which can
        // fault or reach a page handler.
        if (m.Reg() != 7) StoreE<T>(p, m, r);
        return END_NEXT;
    }
};

// ---- shifts and rotates ----

template <typename T, class P>
[[gnu::noinline]] void ShiftRotateE(P& p, const Modrm& m, unsigned reg, uint32_t count) {
    // Load and store go in as callables, so ShiftRotate decides whether and when the operand is
    // touched.
    ShiftRotate<T, true>(
        reg, count, [&]() __attribute__((always_inline)) { return LoadE<T>(p, m); },
        [&](T v) __attribute__((always_inline)) { StoreE<T>(p, m, v); });
}

enum class Count { Imm, One, CL };
// A register form with its operation known is inlined; the rest share one out-of-line copy.
template <Count c> struct Group2 {
    template <class P, typename T, class M> [[gnu::always_inline]] static int32_t Run(P& p, const M& m) {
        uint32_t n;
        if constexpr (c == Count::Imm) n = Fetch8(p);
        else if constexpr (c == Count::One) n = 1;
        else n = guest_regs.ecx & 0xFF;
        if constexpr (kRegFixed<M>) {
            ShiftRotate<T, true>(
                m.Reg(), n, [&]() __attribute__((always_inline)) { return LoadE<T>(p, m); },
                [&](T v) __attribute__((always_inline)) { StoreE<T>(p, m, v); });
        } else {
            // Rebuilding a plain Modrm gives every operand type the same ShiftRotateE
            // instantiation per width and core. The address is already computed, so nothing is
            // decoded twice.
            ShiftRotateE<T>(p, Modrm{m.byte, m.addr}, m.Reg(), n);
        }
        return END_NEXT;
    }
};

// ---- group 3: TEST, NOT, NEG, MUL, IMUL, DIV, IDIV ----

struct Group3 {
    template <class P, typename T, class M> [[gnu::always_inline]] static int32_t Run(P& p, const M& m) {
        switch (m.Reg()) {
            // Both encodings run TEST, the one operation here with an immediate; nothing is
            // stored.
            case 0: case 1: {
                const T v = LoadE<T>(p, m);
                SetTest<T>(v, FetchImm<T>(p));
                return END_NEXT;
            }
            // ~ promotes narrow operands to int, so the cast drops the extra high bits: 0x0F gives
            // 0xF0 for a byte.
            case 2: StoreE<T>(p, m, static_cast<T>(~LoadE<T>(p, m))); return END_NEXT;
            case 3: StoreE<T>(p, m, DoNeg<T>(LoadE<T>(p, m))); return END_NEXT;
            case 4: DoMul<T>([&]() __attribute__((always_inline)) { return LoadE<T>(p, m); }); return END_NEXT;
            case 5: DoImul<T>([&]() __attribute__((always_inline)) { return LoadE<T>(p, m); }); return END_NEXT;
            // A true result means a divide error; Fault returns END_JUMP, so the frame does not
            // advance EIP past the instruction.
            case 6: return DoDiv<T>(LoadE<T>(p, m)) ? Fault(p, EXC_DE) : END_NEXT;
            default: return DoIdiv<T>(LoadE<T>(p, m)) ? Fault(p, EXC_DE) : END_NEXT;
        }
    }
};

}  // namespace

// Entries from 0x200 up serve the 32-bit operand size. Byte forms ignore that size, so SHARED puts
// them at both indices.
template <class P> void FillGroupOpcodes(Handler<P>* t) {
    SHARED(0x80, (ModrmEntry<Group1<false>, P, uint8_t>()));
    t[0x81] = ModrmEntry<Group1<false>, P, uint16_t>(); t[0x281] = ModrmEntry<Group1<false>, P, uint32_t>();
    SHARED(0x82, (ModrmEntry<Group1<false>, P, uint8_t>()));
    t[0x83] = ModrmEntry<Group1<true>, P, uint16_t>(); t[0x283] = ModrmEntry<Group1<true>, P, uint32_t>();
    SHARED(0xC0, (ModrmEntry<Group2<Count::Imm>, P, uint8_t>()));
    t[0xC1] = ModrmEntry<Group2<Count::Imm>, P, uint16_t>(); t[0x2C1] = ModrmEntry<Group2<Count::Imm>, P, uint32_t>();
    SHARED(0xD0, (ModrmEntry<Group2<Count::One>, P, uint8_t>()));
    t[0xD1] = ModrmEntry<Group2<Count::One>, P, uint16_t>(); t[0x2D1] = ModrmEntry<Group2<Count::One>, P, uint32_t>();
    SHARED(0xD2, (ModrmEntry<Group2<Count::CL>, P, uint8_t>()));
    t[0xD3] = ModrmEntry<Group2<Count::CL>, P, uint16_t>(); t[0x2D3] = ModrmEntry<Group2<Count::CL>, P, uint32_t>();
    SHARED(0xF6, (ModrmEntry<Group3, P, uint8_t>()));
    t[0xF7] = ModrmEntry<Group3, P, uint16_t>(); t[0x2F7] = ModrmEntry<Group3, P, uint32_t>();
}

// The template is defined in this source file, so each core policy needs its instantiation here to
// link.
template void FillGroupOpcodes<NormalCore>(Handler<NormalCore>*);
template void FillGroupOpcodes<SimpleCore>(Handler<SimpleCore>*);
template void FillGroupOpcodes<PrefetchCore>(Handler<PrefetchCore>*);
template void FillGroupOpcodes<FullCore>(Handler<FullCore>*);

}  // namespace core
