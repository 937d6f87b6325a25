// The dynamic core against the normal core: generated instruction streams, one opcode family
// each, seeded and reproducible, run from one start state to HLT on both cores (in real mode, in
// protected mode with 32-bit and with 16-bit code, and in V86 mode); registers,
// FLAGS (materialised), segments, the FPU and the memory image must agree. The harness itself
// is shown to find a difference of one register, flag, segment, FPU register or memory byte.
//
// Where the dynamic core gives another result by design, the generators keep out of it:
// - TF set by POPF takes effect on the dynamic core only at the next IRET (the generators never
//   set TF);
// - a string store or a push into the block that runs changes memory, but the block runs on to
//   its exit with the old code (the generators never write their own code);
// - interrupts are taken at block ends, not between instructions (no interrupt is pending).
// No other difference is expected: every case below must agree.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <random>

#include "processor/recompiler/dynrec_diff_support.h"

namespace {

using namespace dyntest;

// ---- the harness finds every kind of difference ----

TEST(DynrecHarness, ComparisonFindsOneDifferingFieldOfEachKind) {
    DiffMachine m;
    Start base;
    base.mode = Mode::Protected32;
    base.gen[1] = 0x1234;
    base.fpu_loaded = true;
    for (int i = 0; i < 8; ++i) {
        base.fpu_values[i] = 1.5 * i;
        base.fpu_tags[i] = TAG_Valid;
    }
    // push 10h; pop fs; mov eax,[8000h]; hlt: the program runs, so each state is a real end state.
    base.code = {0x6A, 0x10, 0x0F, 0xA1, 0xA1, 0x00, 0x80, 0x00, 0x00};
    PutEnd(base.code, base.mode);
    base.data = {0x11, 0x22, 0x33, 0x44};
    struct Case {
        const char* what;
        std::function<void(Start&)> change;
        const char* line;   // the start of the line that must report it
    };
    const Case cases[] = {
        {"one register", [](Start& s) { s.gen[1] ^= 0x100; }, "ecx 1234 / 1334"},
        {"one flag", [](Start& s) { s.flags |= FLAG_CF; }, "flags 2 / 3"},
        {"one segment selector", [](Start& s) { s.code[1] = 0x20; }, "fs selector 10 / 20"},
        {"one segment base", [](Start& s) { s.code[1] = 0x28; }, "fs base 0 / 12000"},
        {"one FPU register", [](Start& s) { s.fpu_values[5] = 7.0; }, "fpu register 5"},
        {"one memory byte", [](Start& s) { s.data[2] = 0x34; }, "memory [8002] 33 / 34"},
        {"one port access", [](Start& s) { s.code.insert(s.code.begin(), {0x66, 0xBA, 0x00, 0x03, 0xEC}); }, "port accesses differ"},
    };
    const State same_a = m.Run(base, CORE_NORMAL);
    const State same_b = m.Run(base, CORE_NORMAL);
    ASSERT_TRUE(same_a.halted);
    EXPECT_EQ(same_a.gen[0], 0x44332211u);
    EXPECT_EQ(Diff(same_a, same_b), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start changed = base;
        c.change(changed);
        const State other = m.Run(changed, CORE_NORMAL);
        const std::string d = Diff(same_a, other);
        EXPECT_NE(d.find(c.line), std::string::npos) << d;
    }
}

// ---- generators ----

class Gen {
public:
    Gen(uint32_t seed, Mode mode) : rng_(seed), mode_(mode), big_(mode == Mode::Protected32 || mode == Mode::Ring3) {}

    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    bool OneIn(uint32_t n) { return Below(n) == 0; }
    uint32_t Dword() { return static_cast<uint32_t>(rng_()); }
    uint32_t Edge() {
        static const uint32_t kEdges[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF,
                                          0x10000, 0x7FFFFFFF, 0x80000000, 0x80000001, 0xFFFFFFFF, 0xFFFFFFFE};
        return OneIn(3) ? Dword() : kEdges[Below(sizeof kEdges / sizeof *kEdges)];
    }
    Mode mode() const { return mode_; }
    bool big() const { return big_; }

    std::vector<uint8_t> code;

    void B(uint8_t v) { code.push_back(v); }
    void B(std::initializer_list<uint8_t> v) { code.insert(code.end(), v); }
    void W(uint32_t v) { B({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
    void D(uint32_t v) {
        W(v);
        W(v >> 16);
    }
    void Imm(bool op32, uint32_t v) {
        if (op32) D(v);
        else W(v);
    }

    // Prefixes of one instruction: operand size (true: 32-bit operands) and, for memory
    // operands, address size.
    bool Begin(bool allow_addr = true) {
        addr32_ = big_;
        if (allow_addr && OneIn(5)) {
            B(0x67);
            addr32_ = !big_;
        }
        if (OneIn(3)) {
            B(0x66);
            return !big_;
        }
        return big_;
    }
    void BeginAddrDefault() { addr32_ = big_; }

    // Registers the streams may write: never BX and SI (they address the data), SP or BH/BL.
    uint32_t DestReg() {
        static const uint8_t k[] = {0, 1, 2, 5, 7};
        return k[Below(5)];
    }
    uint32_t DestByteReg() {
        static const uint8_t k[] = {0, 1, 2, 4, 5, 6};
        return k[Below(6)];
    }
    // [BX+SI+d8], or [EBX+ESI*s+d8] with 32-bit addressing.
    void Mem(uint32_t reg) {
        if (!addr32_) {
            B(static_cast<uint8_t>(0x40 | reg << 3));
        } else {
            B(static_cast<uint8_t>(0x44 | reg << 3));
            B(static_cast<uint8_t>(Below(4) << 6 | 6 << 3 | 3));
        }
        B(static_cast<uint8_t>(edge_disp_ && (edge_only_ || OneIn(2)) ? edge_disp_ + Below(8) : Below(0x80)));
    }
    // Displacements from d to d+7, half of them or all (with EBX + d + 4 at a page end: accesses
    // that end just before it, cross it or start just after it).
    void NearEdge(uint32_t d, bool only) {
        edge_disp_ = d;
        edge_only_ = only;
    }
    // A register (any when it is read, a writable one when it is the destination) or memory.
    void ModRM(uint32_t reg, bool dest, bool byte, bool allow_mem = true) {
        if (allow_mem && OneIn(3)) {
            Mem(reg);
            return;
        }
        const uint32_t rm = dest ? (byte ? DestByteReg() : DestReg()) : Below(8);
        B(static_cast<uint8_t>(0xC0 | reg << 3 | rm));
    }
    // mov reg,imm with 32 bits whatever the segment's size.
    void Mov32(uint32_t reg, uint32_t v) {
        if (!big_) B(0x66);
        B(static_cast<uint8_t>(0xB8 + reg));
        D(v);
    }
    // The skip length the fault handlers read, set just before an instruction that may fault.
    void SkipLength(uint32_t n) {
        if (big_) B({0x36, 0xC6, 0x05, 0x02, 0x06, 0x00, 0x00});
        else B({0x36, 0xC6, 0x06, 0x02, 0x06});
        B(static_cast<uint8_t>(n));
    }
    // Generates one item with gen and places it, then the skip length, before the bytes it made.
    template <class F>
    void Faulting(F gen) {
        const size_t mark = code.size();
        gen();
        std::vector<uint8_t> insn(code.begin() + static_cast<long>(mark), code.end());
        code.resize(mark);
        SkipLength(static_cast<uint32_t>(insn.size()));
        code.insert(code.end(), insn.begin(), insn.end());
    }
    // Generates one item and puts a conditional jump or loop over it before it.
    template <class F>
    void JumpOver(F gen) {
        const size_t mark = code.size();
        gen();
        const uint32_t len = static_cast<uint32_t>(code.size() - mark);
        std::vector<uint8_t> jump;
        const uint32_t kind = Below(6);
        if (kind < 3) jump = {static_cast<uint8_t>(0x70 | Below(16)), static_cast<uint8_t>(len)};
        else if (kind == 3) jump = {static_cast<uint8_t>(0xE0 + Below(4)), static_cast<uint8_t>(len)};   // LOOPcc, JCXZ
        else if (big_) jump = {0x0F, static_cast<uint8_t>(0x80 | Below(16)), static_cast<uint8_t>(len), 0, 0, 0};
        else jump = {0x0F, static_cast<uint8_t>(0x80 | Below(16)), static_cast<uint8_t>(len), 0};
        code.insert(code.begin() + static_cast<long>(mark), jump.begin(), jump.end());
    }
    // Something that reads the flags the last instructions left.
    void FlagReader() {
        // PUSHF faults in V86 mode below IOPL 3: SETcc there instead.
        const uint32_t kind = Below(6);
        switch (kind == 0 && mode_ == Mode::V86 ? 1 : kind) {
        case 0: {   // PUSHF; POP reg
            const bool op32 = OneIn(2);
            const uint32_t r = DestReg();
            if (op32 != big_) B({0x66, 0x9C, 0x66});
            else B(0x9C);
            B(static_cast<uint8_t>(0x58 + r));
            break;
        }
        case 1: B({0x0F, static_cast<uint8_t>(0x90 | Below(16)), static_cast<uint8_t>(0xC0 | DestByteReg())}); break;   // SETcc
        case 2: B({0x9F, 0x9E}); break;   // LAHF; SAHF
        case 3: B(static_cast<uint8_t>(0x12 | Below(2) << 3)); B(static_cast<uint8_t>(0xC0 | DestByteReg() << 3 | Below(8))); break;   // ADC/SBB r8,r8
        case 4: B(static_cast<uint8_t>(0xF5 + (Below(3) == 0 ? 0 : 3 + Below(2)))); break;   // CMC, CLC, STC
        default: JumpOver([&] { B(static_cast<uint8_t>(0x40 + DestReg())); }); break;        // Jcc over INC
        }
    }

private:
    std::mt19937 rng_;
    Mode mode_;
    bool big_;
    bool addr32_ = false;
    uint32_t edge_disp_ = 0;
    bool edge_only_ = false;
};

// ALU in every form and width, INC/DEC, NOT/NEG, TEST, with the flag readers between.
void AluItem(Gen& g) {
    const uint32_t op = g.Below(8);
    const bool cmp = op == 7;
    switch (g.Below(11)) {
    case 0: g.Begin(); g.B(static_cast<uint8_t>(op << 3)); g.ModRM(g.Below(8), !cmp, true); break;        // Eb,Gb
    case 1: { const bool o = g.Begin(); (void)o; g.B(static_cast<uint8_t>(op << 3 | 1)); g.ModRM(g.Below(8), !cmp, false); break; }
    case 2: g.Begin(); g.B(static_cast<uint8_t>(op << 3 | 2)); g.ModRM(cmp ? g.Below(8) : g.DestByteReg(), false, true); break;
    case 3: g.Begin(); g.B(static_cast<uint8_t>(op << 3 | 3)); g.ModRM(cmp ? g.Below(8) : g.DestReg(), false, false); break;
    case 4: g.B(static_cast<uint8_t>(op << 3 | 4)); g.B(static_cast<uint8_t>(g.Edge())); break;           // AL,Ib
    case 5: { const bool o = g.Begin(false); g.B(static_cast<uint8_t>(op << 3 | 5)); g.Imm(o, g.Edge()); break; }
    case 6: {   // group 1: 80, 81, 82, 83
        const uint8_t opc = static_cast<uint8_t>(0x80 + g.Below(4));
        const bool o = g.Begin();
        g.B(opc);
        g.ModRM(op, !cmp, opc != 0x81 && opc != 0x83);
        if (opc == 0x81) g.Imm(o, g.Edge());
        else g.B(static_cast<uint8_t>(g.Edge()));
        break;
    }
    case 7: {   // TEST forms
        const bool o = g.Begin();
        switch (g.Below(4)) {
        case 0: g.B(0x84); g.ModRM(g.Below(8), false, true); break;
        case 1: g.B(0x85); g.ModRM(g.Below(8), false, false); break;
        case 2: g.B(0xF6); g.ModRM(0, false, true); g.B(static_cast<uint8_t>(g.Edge())); break;
        default: g.B(0xF7); g.ModRM(0, false, false); g.Imm(o, g.Edge()); break;
        }
        break;
    }
    case 8:   // INC/DEC register
        g.Begin(false);
        g.B(static_cast<uint8_t>(0x40 + 8 * g.Below(2) + g.DestReg()));
        break;
    case 9: {   // NOT, NEG; FE/FF INC, DEC
        const bool byte = g.OneIn(2);
        g.Begin();
        if (g.OneIn(2)) {
            g.B(byte ? 0xF6 : 0xF7);
            g.ModRM(2 + g.Below(2), true, byte);
        } else {
            g.B(byte ? 0xFE : 0xFF);
            g.ModRM(g.Below(2), true, byte);
        }
        break;
    }
    default: g.FlagReader(); break;
    }
}

// MOV in its forms, MOVZX/MOVSX, LEA, XCHG, CBW/CWD, with ALU between.
void MoveItem(Gen& g) {
    switch (g.Below(9)) {
    case 0: { const bool byte = g.OneIn(2); g.Begin(); g.B(byte ? 0x88 : 0x89); g.ModRM(g.Below(8), true, byte); break; }
    case 1: { const bool byte = g.OneIn(2); g.Begin(); g.B(byte ? 0x8A : 0x8B); g.ModRM(byte ? g.DestByteReg() : g.DestReg(), false, byte); break; }
    case 2: {   // C6/C7, B0-BF
        const bool o = g.Begin();
        if (g.OneIn(2)) {
            g.B(0xC7);
            g.ModRM(0, true, false);
            g.Imm(o, g.Edge());
        } else if (g.OneIn(2)) {
            g.B(static_cast<uint8_t>(0xB0 + g.DestByteReg()));
            g.B(static_cast<uint8_t>(g.Edge()));
        } else {
            g.B(static_cast<uint8_t>(0xB8 + g.DestReg()));
            g.Imm(o, g.Edge());
        }
        break;
    }
    case 3: {   // A0-A3 with an offset into the data
        const bool o = g.Begin(false);
        (void)o;
        g.BeginAddrDefault();
        g.B(static_cast<uint8_t>(0xA0 + g.Below(4)));
        g.Imm(g.big(), kData + g.Below(0x100));
        break;
    }
    case 4:   // MOVZX/MOVSX
        g.Begin();
        g.B({0x0F, static_cast<uint8_t>(g.OneIn(2) ? 0xB6 + g.Below(2) : 0xBE + g.Below(2))});
        g.ModRM(g.DestReg(), false, false);
        break;
    case 5:   // LEA
        g.Begin();
        g.B(0x8D);
        g.Mem(g.DestReg());
        break;
    case 6: { const bool byte = g.OneIn(2); g.Begin(); g.B(byte ? 0x86 : 0x87); g.ModRM(byte ? g.DestByteReg() : g.DestReg(), true, byte); break; }
    case 7: g.Begin(false); g.B(g.OneIn(2) ? 0x98 : 0x99); break;
    default: AluItem(g); break;
    }
}

// Shifts and rotates, every group-2 form, counts 0, 1, the width and above.
void ShiftItem(Gen& g) {
    static const uint8_t kCounts[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33, 0x3F, 0xFF};
    const uint8_t count = g.OneIn(5) ? static_cast<uint8_t>(g.Below(256)) : kCounts[g.Below(sizeof kCounts)];
    const uint32_t form = g.Below(4);
    if (form == 3) g.B({0xB1, count});   // mov cl,count
    g.Begin();
    const bool byte = g.OneIn(2);
    const uint32_t sub = g.Below(8);
    switch (form) {
    case 0: g.B(byte ? 0xC0 : 0xC1); g.ModRM(sub, true, byte); g.B(count); break;
    case 1: g.B(byte ? 0xD0 : 0xD1); g.ModRM(sub, true, byte); break;
    default: g.B(byte ? 0xD2 : 0xD3); g.ModRM(sub, true, byte); break;
    }
    if (g.OneIn(2)) g.FlagReader();
}

// SHLD, SHRD with imm8 and CL, word and dword.
void DoubleShiftItem(Gen& g) {
    static const uint8_t kCounts[] = {0, 1, 4, 8, 15, 16, 17, 24, 31, 32, 33, 0xFF};
    const uint8_t count = kCounts[g.Below(sizeof kCounts)];
    const bool cl = g.OneIn(2);
    if (cl) g.B({0xB1, count});
    g.Begin();
    const uint8_t opc = static_cast<uint8_t>((g.OneIn(2) ? 0xA4 : 0xAC) + (cl ? 1 : 0));
    g.B({0x0F, opc});
    g.ModRM(g.Below(8), true, false);
    if (!cl) g.B(count);
    if (g.OneIn(2)) g.FlagReader();
}

// MUL, IMUL in one, two and three operand forms on edge values, flags read after.
void MultiplyItem(Gen& g) {
    g.Mov32(0, g.Edge());
    g.Mov32(2, g.Edge());
    g.Mov32(1, g.Edge());
    g.Mov32(5, g.Edge());
    const bool o = g.Begin();
    switch (g.Below(4)) {
    case 0: { const bool byte = g.OneIn(2); g.B(byte ? 0xF6 : 0xF7); g.ModRM(4 + g.Below(2), false, byte); break; }
    case 1: g.B({0x0F, 0xAF}); g.ModRM(g.DestReg(), false, false); break;
    case 2: g.B(0x69); g.ModRM(g.DestReg(), false, false); g.Imm(o, g.Edge()); break;
    default: g.B(0x6B); g.ModRM(g.DestReg(), false, false); g.B(static_cast<uint8_t>(g.Edge())); break;
    }
    g.FlagReader();
}

// DIV and IDIV of every width: zero divisors, quotients that overflow, INT_MIN / -1. The #DE
// handler counts and skips the instruction.
void DivideItem(Gen& g) {
    struct Pair { uint32_t a, d, divisor; };
    static const Pair kPairs[] = {
        {0x80000000, 0xFFFFFFFF, 0xFFFFFFFF},   // INT_MIN / -1, dword
        {0xFFFF8000, 0xFFFFFFFF, 0xFFFFFFFF},   // word: DX:AX = -32768 / -1
        {0x00008000, 0, 0xFFFFFFFF},           // byte: AX = -32768 / -1 and others
        {0xFFFFFF80, 0, 0xFFFFFFFF},
        {0x12345678, 0x9ABC, 0},               // by zero
        {0x12345678, 0x00001234, 0x1000},      // quotient too large for every width
        {0xFFFFFFFF, 0x7FFFFFFF, 0x80000000},
        {100, 0, 7}, {0xFFFFFF9C, 0xFFFFFFFF, 7}, {0xFFFFFFFF, 0, 0xFFFFFFFF},
    };
    const Pair& p = kPairs[g.Below(sizeof kPairs / sizeof *kPairs)];
    g.Mov32(0, g.OneIn(4) ? g.Dword() : p.a);
    g.Mov32(2, g.OneIn(4) ? g.Edge() : p.d);
    const uint32_t reg = g.OneIn(2) ? 1u : 5u;   // ECX or EBP (CL/CH/DH also as bytes)
    g.Mov32(reg, g.OneIn(5) ? g.Edge() : p.divisor);
    g.Faulting([&] {
        g.Begin();
        const bool byte = g.OneIn(2);
        g.B(byte ? 0xF6 : 0xF7);
        if (g.OneIn(4)) g.Mem(6 + g.Below(2));
        else g.B(static_cast<uint8_t>(0xC0 | (6 + g.Below(2)) << 3 | (byte ? (reg == 1 ? 1u + 4 * g.Below(2) : 6u) : reg)));
    });
    if (g.OneIn(2)) g.FlagReader();
}

// MOVS, STOS, LODS with and without REP, both directions and address sizes, counts beyond the
// slice; CMPS and SCAS between (left to the interpreter).
void StringItem(Gen& g) {
    static const uint32_t kCounts[] = {0, 1, 2, 3, 7, 8, 9, 31, 32, 33, 100, 0x1FF};
    const bool down = g.OneIn(2);
    const bool a67 = g.OneIn(4), addr32 = g.big() != a67;
    g.B(down ? 0xFD : 0xFC);
    // With 16-bit addressing the count is CX alone: the upper half must not count.
    g.Mov32(1, kCounts[g.Below(sizeof kCounts / sizeof *kCounts)] | (!addr32 && g.OneIn(3) ? 0xABCD0000u : 0));
    g.Mov32(6, (down ? 0xA000 : 0x8000) + g.Below(0x1000));
    g.Mov32(7, (down ? 0xB000 : 0x9000) + g.Below(0x1000));
    if (a67) g.B(0x67);
    if (g.OneIn(3)) g.B(0x66);
    if (g.OneIn(4)) g.B(static_cast<uint8_t>(0x26 + 8 * g.Below(4)));   // a source override
    const bool rep = !g.OneIn(4);
    static const uint8_t kOps[] = {0xA4, 0xA5, 0xAA, 0xAB, 0xAC, 0xAD, 0xA4, 0xA5, 0xAA, 0xAB, 0xA6, 0xAF};
    const uint8_t op = kOps[g.Below(sizeof kOps)];
    if (rep) g.B(0xF3);
    g.B(op);
    // The indexes it left, logged where nothing else writes: the reload below would hide them.
    for (const uint8_t xchg : {0x96, 0x97}) {   // xchg eax, esi / edi; mov [at], eax; xchg back
        const uint32_t at = kData + 0xF00 + 4 * g.Below(32);
        for (int k = 0; k < 3; ++k) {
            if (!g.big()) g.B(0x66);
            g.B(k == 1 ? 0xA3 : xchg);
            if (k != 1) continue;
            if (g.big()) g.D(at);
            else g.B({static_cast<uint8_t>(at), static_cast<uint8_t>(at >> 8)});
        }
    }
    g.Mov32(6, g.Below(0x40));   // ESI addresses the data again
    if (g.OneIn(3)) AluItem(g);
}

// PUSH and POP of every kind, PUSHA/POPA, POP [ESP+4], ENTER/LEAVE, PUSHF/POPF.
class StackGen {
public:
    explicit StackGen(Gen& g) : g_(g) {}
    void Item() {
        switch (g_.Below(10)) {
        case 0: case 1: {   // PUSH reg / imm / mem
            const bool o = g_.Begin();
            const uint32_t k = g_.Below(4);
            if (k == 0) g_.B(static_cast<uint8_t>(0x50 + g_.Below(8)));
            else if (k == 1) { g_.B(0x68); g_.Imm(o, g_.Edge()); }
            else if (k == 2) { g_.B({0x6A, static_cast<uint8_t>(g_.Edge())}); }
            else { g_.B(0xFF); g_.Mem(6); }
            depth_ += o ? 4 : 2;
            break;
        }
        case 2: case 3: Pop(); break;
        case 4: {   // PUSHA ... POPA
            const bool o = g_.OneIn(2);
            if (o != g_.big()) g_.B(0x66);
            g_.B(0x60);
            Balanced();
            if (o != g_.big()) g_.B(0x66);
            g_.B(0x61);
            break;
        }
        case 5: {   // POP [ESP+4]
            if (depth_ < 12) break;
            const bool o = g_.OneIn(2);
            if (!g_.big()) g_.B(0x67);
            if (o != g_.big()) g_.B(0x66);
            g_.B({0x8F, 0x44, 0x24, 0x04});
            depth_ -= o ? 4 : 2;
            break;
        }
        case 6: {   // ENTER size,level ... LEAVE (o16 on a 32-bit stack would leave EBP's upper half)
            const bool o = g_.big() || g_.OneIn(2);
            const uint32_t level = g_.Below(4);
            // The levels copy frame pointers from below EBP: let it point into the stack.
            if (level > 0) {
                if (!g_.big()) g_.B(0x66);
                g_.B({0x89, 0xE5});   // mov ebp,esp
            }
            if (o != g_.big()) g_.B(0x66);
            g_.B(0xC8);
            g_.W(g_.Below(3) * 6);
            g_.B(static_cast<uint8_t>(level));
            Balanced();
            if (o != g_.big()) g_.B(0x66);
            g_.B(0xC9);
            break;
        }
        case 7: {   // PUSH flags-like value; POPF (never TF or IF); or PUSHF; POPF
            const bool o = g_.OneIn(2);
            if (g_.OneIn(2)) {
                if (o != g_.big()) g_.B(0x66);
                g_.B(0x68);
                g_.Imm(o, g_.Dword() & 0x0CD5);
            } else {
                if (o != g_.big()) g_.B(0x66);
                g_.B(0x9C);
            }
            if (o != g_.big()) g_.B(0x66);
            g_.B(0x9D);
            break;
        }
        case 8: {   // POP mem
            if (depth_ < 4) break;
            const bool o = g_.OneIn(2);
            g_.BeginAddrDefault();
            if (o != g_.big()) g_.B(0x66);
            g_.B(0x8F);
            g_.Mem(0);
            depth_ -= o ? 4 : 2;
            break;
        }
        default: AluItem(g_); break;
        }
    }

private:
    void Pop() {
        if (depth_ < 4) return;
        const bool o = g_.OneIn(2);
        if (o != g_.big()) g_.B(0x66);
        g_.B(static_cast<uint8_t>(0x58 + g_.DestReg()));
        depth_ -= o ? 4 : 2;
    }
    // Pushes, INC or DEC, then as many pops; EBP stays as ENTER left it for LEAVE.
    void Balanced() {
        static const uint8_t kRegs[] = {0, 1, 2, 7};
        const uint32_t n = g_.Below(3);
        for (uint32_t i = 0; i < n; ++i) g_.B(static_cast<uint8_t>(0x50 + g_.Below(8)));
        g_.B(static_cast<uint8_t>(0x40 + 8 * g_.Below(2) + kRegs[g_.Below(4)]));
        for (uint32_t i = 0; i < n; ++i) g_.B(static_cast<uint8_t>(0x58 + kRegs[g_.Below(4)]));
    }
    Gen& g_;
    uint32_t depth_ = 0;
};

// Segment loads: LDS/LES/LFS/LGS from far pointers with valid and faulting selectors, MOV Sreg,
// POP Sreg, MOV r/m,Sreg and PUSH Sreg. The pointer table is at kData + 100h.
constexpr uint32_t kPointers = kData + 0x100;
const uint16_t kSelectors[] = {0x10, 0x20, 0x28, 0x08, 0x00, 0x30, 0x38, 0x50, 0x13, 0x1B, 0x2B, 0x48};
constexpr uint32_t kPointerCount = sizeof kSelectors / sizeof *kSelectors;

void SegmentItem(Gen& g) {
    const bool pm = g.big();
    static const uint8_t kSeg[] = {0, 3, 4, 5};   // ES, DS, FS, GS
    const uint32_t seg = kSeg[g.Below(4)];
    switch (g.Below(5)) {
    case 0: case 1:   // LxS reg, [ss:pointer]
        g.Faulting([&] {
            const bool o = g.OneIn(2) != g.big();
            if (o) g.B(0x66);
            g.B(0x36);
            switch (seg) {
            case 0: g.B(0xC4); break;
            case 3: g.B(0xC5); break;
            default: g.B({0x0F, static_cast<uint8_t>(seg == 4 ? 0xB4 : 0xB5)}); break;
            }
            const uint32_t at = kPointers + 8 * g.Below(kPointerCount) + (o == g.big() ? 0 : 0);
            const uint32_t reg = g.DestReg();
            if (pm) {
                g.B(static_cast<uint8_t>(0x05 | reg << 3));
                g.D(at);
            } else {
                g.B(static_cast<uint8_t>(0x06 | reg << 3));
                g.W(at);
            }
        });
        break;
    case 2: {   // mov ax,sel; mov sreg,ax
        g.B(0xB8);
        g.W(kSelectors[g.Below(kPointerCount)]);
        if (g.big()) g.code.insert(g.code.end() - 3, 0x66);
        g.Faulting([&] { g.B({0x8E, static_cast<uint8_t>(0xC0 | seg << 3)}); });
        break;
    }
    case 3: {   // push sel; pop sreg
        g.B({0x6A, static_cast<uint8_t>(kSelectors[g.Below(kPointerCount)])});
        g.Faulting([&] {
            if (seg < 4) g.B(static_cast<uint8_t>(0x07 + 8 * seg));
            else g.B({0x0F, static_cast<uint8_t>(seg == 4 ? 0xA1 : 0xA9)});
        });
        break;
    }
    default:   // mov r/m,sreg; push sreg; pop reg
        g.Begin(false);
        g.B(0x8C);
        g.B(static_cast<uint8_t>(0xC0 | seg << 3 | g.DestReg()));
        if (seg < 4) g.B(static_cast<uint8_t>(0x06 + 8 * seg));
        else g.B({0x0F, static_cast<uint8_t>(seg == 4 ? 0xA0 : 0xA8)});
        g.B(static_cast<uint8_t>(0x58 + g.DestReg()));
        break;
    }
}

// IN and OUT in V86 mode and at CPL 3 through the I/O permission map; CLI and STI under the IOPL.
void PortItem(Gen& g) {
    switch (g.Below(5)) {
    case 0: case 1: case 2: {
        // 310h-31Fh: past the permission map, and no device answers there.
        const uint32_t port = g.OneIn(6) ? 0x310u + g.Below(0x10) : 0x300u + g.Below(0x10);
        if (g.big()) g.B(0x66);
        g.B(0xBA);   // mov dx,port
        g.W(port);
        if (g.big()) g.B(0x66);
        g.B(0xB8);   // mov ax,value
        g.W(g.Dword());
        static const std::vector<uint8_t> kForms[] = {{0xEC}, {0xED}, {0x66, 0xED}, {0xEE}, {0xEF}, {0x66, 0xEF},
                                                      {0xE4}, {0xE5}, {0xE6}, {0xE7}, {0x66, 0xE5}, {0x66, 0xE7}};
        const std::vector<uint8_t>& f = kForms[g.Below(sizeof kForms / sizeof *kForms)];
        g.Faulting([&] {
            g.code.insert(g.code.end(), f.begin(), f.end());
            if (f.back() >= 0xE4 && f.back() <= 0xE7) g.B(static_cast<uint8_t>(0xE0 | (port & 0xF)));
        });
        break;
    }
    case 3: g.Faulting([&] { g.B(g.OneIn(2) ? 0xFA : 0xFB); }); break;
    default: AluItem(g); break;
    }
}

// The x87: loads and stores of every format, arithmetic in memory and register forms, compares
// with empty registers and NaNs, the environment in 16 and 32 bits, FRNDINT and integer stores
// in every rounding mode.
constexpr uint32_t kControlWords = kData + 0x1F0;   // 037F, 077F, 0B7F, 0F7F: the four roundings

void FpuItem(Gen& g) {
    const bool pm = g.big();
    auto mem = [&](uint8_t opc, uint32_t reg) {
        g.Begin();
        g.B(opc);
        g.Mem(reg);
    };
    switch (g.Below(12)) {
    case 0: {   // loads: m32 real, m64 real, m80, m16 int, m32 int, m64 int, BCD
        static const uint8_t kLoad[][2] = {{0xD9, 0}, {0xDD, 0}, {0xDB, 5}, {0xDF, 0}, {0xDB, 0}, {0xDF, 5}, {0xDF, 4}};
        const auto& l = kLoad[g.Below(7)];
        mem(l[0], l[1]);
        break;
    }
    case 1: {   // stores and store-and-pops of every format, BCD included
        static const uint8_t kStore[][2] = {{0xD9, 2}, {0xD9, 3}, {0xDD, 2}, {0xDD, 3}, {0xDB, 7}, {0xDF, 2},
                                            {0xDF, 3}, {0xDB, 2}, {0xDB, 3}, {0xDF, 7}, {0xDF, 6}};
        const auto& s = kStore[g.Below(11)];
        mem(s[0], s[1]);
        break;
    }
    case 2: mem(static_cast<uint8_t>(0xD8 + 2 * g.Below(4)), g.Below(8)); break;   // D8/DA/DC/DE memory arithmetic
    case 3: {   // register arithmetic D8, DC, DE
        static const uint8_t kEsc[] = {0xD8, 0xDC, 0xDE};
        g.B({kEsc[g.Below(3)], static_cast<uint8_t>(0xC0 + g.Below(0x40))});
        break;
    }
    case 4: {   // compares, FTST, FXAM
        static const uint8_t kCmp[][2] = {{0xD8, 0xD0}, {0xD8, 0xD8}, {0xDD, 0xE0}, {0xDD, 0xE8}, {0xDC, 0xD0}};
        const auto& c = kCmp[g.Below(5)];
        switch (g.Below(4)) {
        case 0: g.B({0xDE, 0xD9}); break;   // FCOMPP
        case 1: g.B({0xDA, 0xE9}); break;   // FUCOMPP
        case 2: g.B({0xD9, static_cast<uint8_t>(0xE4 + g.Below(2))}); break;
        default: g.B({c[0], static_cast<uint8_t>(c[1] + g.Below(8))}); break;
        }
        g.B({0xDF, 0xE0});   // FNSTSW AX
        break;
    }
    case 5: {   // stack: FLD st(i), FSTP st(i), FXCH, FFREE, FDECSTP, FINCSTP, FNOP
        static const uint8_t kStack[][2] = {{0xD9, 0xC0}, {0xDD, 0xD8}, {0xD9, 0xC8}, {0xDD, 0xC0}, {0xDD, 0xD0}};
        if (g.OneIn(4)) {
            g.B({0xD9, static_cast<uint8_t>(0xF6 + g.Below(2))});
        } else {
            const auto& s = kStack[g.Below(5)];
            g.B({s[0], static_cast<uint8_t>(s[1] + g.Below(8))});
        }
        break;
    }
    case 6: g.B({0xD9, static_cast<uint8_t>(0xE8 + g.Below(7))}); break;   // constants
    case 7: {   // one-register operations, transcendental ones too
        static const uint8_t kOps[] = {0xE0, 0xE1, 0xFA, 0xFC, 0xFD, 0xF4, 0xF8, 0xF5, 0xF0, 0xF1,
                                       0xF9, 0xF2, 0xF3, 0xFE, 0xFF, 0xFB, 0xFC, 0xFC};
        g.B({0xD9, kOps[g.Below(sizeof kOps)]});
        break;
    }
    case 8: {   // a rounding mode, then FRNDINT or an integer store
        if (pm) {
            g.B({0xD9, 0x2D});
            g.D(kControlWords + 2 * g.Below(4));
        } else {
            g.B({0xD9, 0x2E});
            g.W(kControlWords + 2 * g.Below(4));
        }
        if (g.OneIn(2)) g.B({0xD9, 0xFC});
        else mem(g.OneIn(2) ? 0xDB : 0xDF, 2 + g.Below(2));
        break;
    }
    case 9: {   // environment: FNSTENV, FLDENV, FNSAVE, FRSTOR (o16 and o32)
        static const uint8_t kEnv[][2] = {{0xD9, 6}, {0xD9, 6}, {0xD9, 4}, {0xDD, 6}, {0xDD, 4}};
        const auto& e = kEnv[g.Below(5)];
        mem(e[0], e[1]);
        break;
    }
    case 10: {   // control and status words, FNCLEX
        switch (g.Below(4)) {
        case 0: mem(0xD9, 7); break;
        case 1: mem(0xDD, 7); break;
        case 2: g.B({0xDB, 0xE2}); break;
        default: g.B({0xDF, 0xE0}); break;
        }
        break;
    }
    default: AluItem(g); break;
    }
}

// The data the streams address: random bytes, doubles worth computing with (NaN, infinities,
// halves for the roundings), control words and far pointers.
std::vector<uint8_t> Data(uint32_t seed) {
    std::mt19937 rng(seed ^ 0x5A5A5A5A);
    std::vector<uint8_t> d(0x400);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    static const double kValues[] = {2.5, -3.5, 0.5, 1e10, -0.0, 1.0 / 3, 12345678.5, -1e300,
                                     __builtin_nan(""), __builtin_inf(), 4.5, -2.5, 0.0, 1e-310};
    for (uint32_t i = 0; i < 14; ++i) std::memcpy(&d[8 * ((rng() % 0x30))], &kValues[i], 8);
    const uint16_t cws[] = {0x037F, 0x077F, 0x0B7F, 0x0F7F};
    std::memcpy(&d[kControlWords - kData], cws, sizeof cws);
    for (uint32_t i = 0; i < kPointerCount; ++i) {
        const uint32_t off = rng();
        std::memcpy(&d[kPointers - kData + 8 * i], &off, 4);
        std::memcpy(&d[kPointers - kData + 8 * i + 4], &kSelectors[i], 2);
        // The o16 form reads its selector at +2: the same selector there.
        std::memcpy(&d[kPointers - kData + 8 * i + 2], &kSelectors[i], 2);
    }
    return d;
}

// The integer families mixed in one program, so that flags and results cross between them.
void MixedItem(Gen& g) {
    static void (*const kItems[])(Gen&) = {AluItem, MoveItem, ShiftItem, DoubleShiftItem, MultiplyItem, StringItem, DivideItem};
    kItems[g.Below(sizeof kItems / sizeof *kItems)](g);
}

// Moves and ALU operations on memory at page ends: of the data page (the host pointer path, the
// routine for a crossing), at the end of the code's own page (its stores through the code page's
// checked path, its loads straight from the host) and at its start, reached from the plain page
// below: there the accesses stay within the program's first eight bytes, NOPs that have run by
// then but lie in the block that runs, so a crossing store into them is redone by the
// interpreter.
void PageEndItem(Gen& g) {
    if (g.OneIn(2)) MoveItem(g);
    else AluItem(g);
}
constexpr uint32_t kEdgeDisp = 0x38;

struct Family {
    const char* name;
    void (*item)(Gen&);
    std::vector<Mode> modes;
    bool fpu;
    bool faults;                   // its programs raise exceptions the handlers skip
    std::vector<int32_t> slices;   // cycles per slice, one per seed in turn
};

void StackItem(Gen& g) {
    // One generator keeps the depth of one program; items of it come through Program below.
    StackGen s(g);
    s.Item();
}

Start MakeStart(const Family& f, Mode mode, uint32_t seed) {
    Gen g(seed, mode);
    Start s;
    s.mode = mode;
    for (int i = 0; i < 8; ++i) s.gen[i] = g.Edge();
    s.gen[3] = kData;            // EBX
    s.gen[6] = g.Below(0x40);    // ESI
    s.flags = g.Dword() & 0xCD5;
    s.slice = f.slices[seed % f.slices.size()];
    if (EndsInHandler(mode)) s.iopl = g.OneIn(2) ? 3 : 0;
    if (f.fpu) {
        s.fpu_loaded = true;
        s.fpu_top = g.Below(8);
        for (int i = 0; i < 8; ++i) {
            s.fpu_values[i] = static_cast<double>(static_cast<int32_t>(g.Dword())) / 8.0;
            s.fpu_tags[i] = g.OneIn(4) ? TAG_Empty : TAG_Valid;
        }
        s.fpu_cw = static_cast<uint16_t>(0x037F | g.Below(4) << 10);
    }
    if (f.item == PageEndItem) {
        // The data page's end; the code page's end; the code page's start, reached from the
        // plain page below it.
        static const uint32_t kPageEnds[] = {kData + 0x1000, kCode + 0x1000, kCode};
        const uint32_t page_end = kPageEnds[seed % 3];
        s.gen[3] = page_end - kEdgeDisp - 4;
        s.gen[6] = 0;
        g.NearEdge(kEdgeDisp, page_end == kCode);
        if (page_end == kCode) g.B({0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90});
    }
    const uint32_t items = 20 + g.Below(40);
    if (f.item == StackItem) {
        StackGen sg(g);
        for (uint32_t i = 0; i < items; ++i) sg.Item();
    } else {
        for (uint32_t i = 0; i < items; ++i) f.item(g);
    }
    PutEnd(g.code, mode);
    s.code = g.code;
    s.data = Data(seed);
    if (f.item == PageEndItem) {   // random bytes on both sides of the data page's end
        std::mt19937 rng(seed);
        s.data.resize(0x1100);
        for (size_t i = 0x400; i < s.data.size(); ++i) s.data[i] = static_cast<uint8_t>(rng());
    }
    return s;
}

constexpr unsigned kSeeds = 60;

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

class DynrecDiff : public testing::TestWithParam<Family> {};

TEST_P(DynrecDiff, DynamicCoreEndsInTheNormalCoresState) {
    const Family& f = GetParam();
    DiffMachine m;
    unsigned failures = 0, halted = 0, runs = 0, faults = 0, ports = 0;
    for (const Mode mode : f.modes) {
        for (uint32_t n = 0; n < kSeeds; ++n) {
            const uint32_t seed = 0x2600 + n * 7919;
            const Start s = MakeStart(f, mode, seed);
            State normal, dynamic;
            // A fatal exit is the program's end: it fails the case, with the message.
            const std::string fatal = FatalMessage([&] {
                normal = m.Run(s, CORE_NORMAL);
                dynamic = m.Run(s, CORE_DYNAMIC);
            });
            if (!fatal.empty()) {
                ADD_FAILURE() << f.name << ", " << ModeName(mode) << ", seed " << seed << ": " << fatal
                              << "program: " << HexBytes(s.code);
                ++failures;
                continue;
            }
            ++runs;
            // The program's own end: its last HLT, or in V86 mode the handler's on the marker.
            const bool at_end = EndsInHandler(s.mode) ? normal.memory[kSkipLength] == 0xFF && normal.cpl == 0
                                                    : normal.eip == kCode + s.code.size();
            if (normal.halted && at_end) ++halted;
            faults += normal.memory[kFaultCount];
            ports += static_cast<unsigned>(normal.ports.size());
            const std::string d = Diff(normal, dynamic);
            if (!d.empty() && ++failures <= 3) {
                ADD_FAILURE() << f.name << ", " << ModeName(mode) << ", seed " << seed << ", " << s.slice
                              << " cycles per slice: normal / dynamic\n" << d << "program: " << HexBytes(s.code);
            }
        }
    }
    EXPECT_EQ(failures, 0u) << "programs that differ";
    // The programs are real: nearly all run to their end on the normal core.
    EXPECT_GE(halted * 10, runs * 9) << f.name;
    // The families meant to fault do, through the handlers that skip; the port family reaches
    // the ports.
    if (f.faults) {
        EXPECT_GT(faults * 2, runs) << f.name;
    }
    if (f.item == PortItem) {
        EXPECT_GT(ports, runs) << f.name;
    }
}

// Directed programs of the tests below: code for real mode or 32-bit protected mode, run from
// a plain start (EBX at the data) on both cores; the differences of their end states.
struct Directed {
    explicit Directed(Mode m) : mode(m), big(m == Mode::Protected32) {}
    Mode mode;
    bool big;
    std::vector<uint8_t> c;
    void DwordPrefix() {
        if (!big) c.push_back(0x66);
    }
    void Mov32(uint8_t reg, uint32_t value) {
        DwordPrefix();
        c.push_back(static_cast<uint8_t>(0xB8 + reg));
        for (int i = 0; i < 4; ++i) c.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    std::string Run(DiffMachine& m) const {
        Start s;
        s.mode = mode;
        s.gen[3] = kData;
        s.code = c;
        PutEnd(s.code, mode);
        const State normal = m.Run(s, CORE_NORMAL);
        const State dynamic = m.Run(s, CORE_DYNAMIC);
        if (!normal.halted) return "the program did not halt on the normal core";
        return Diff(normal, dynamic);
    }
};

// Every condition (and LOOPE/LOOPNE) right after each arithmetic kind and width, where the
// translation reads the record of the instruction before it, and the same with the record left
// for a later block or with the setter's own site patched by the operation after it, and with the
// setter on memory (its result stored there, not to a register). Each case: CMP ECX,EAX (the
// carry an INC or DEC keeps), the setter on AL/AX/EAX (or the same stored at [BX+7Ch]) with
// CL/CX/ECX, the branch over INC EDX; EDX collects the outcomes of one operand pair and is stored
// per pair.
TEST(DynrecDiffConditions, EveryConditionAfterEachKindAndWidth) {
    struct Setter {
        const char* name;
        uint8_t byte_op, full_op, modrm;   // full_op 0: INC/DEC (40h/48h)
    };
    const Setter setters[] = {
        {"ADD", 0x00, 0x01, 0xC8}, {"OR", 0x08, 0x09, 0xC8},  {"AND", 0x20, 0x21, 0xC8},
        {"SUB", 0x28, 0x29, 0xC8}, {"XOR", 0x30, 0x31, 0xC8}, {"CMP", 0x38, 0x39, 0xC8},
        {"TEST", 0x84, 0x85, 0xC8}, {"INC", 0xFE, 0x40, 0xC0}, {"DEC", 0xFE, 0x48, 0xC8},
    };
    const uint32_t pairs[][2] = {
        {0, 0},           {1, 1},          {5, 7},          {0x7F, 1},          {0x80, 0x80},
        {0xFF, 1},        {0x7FFF, 1},     {0x8000, 1},     {0xFFFF, 0xFFFF},   {0x7FFFFFFF, 1},
        {0x80000000, 1},  {0x80000000, 0x80000000},         {0xFFFFFFFF, 1},    {0x12345678, 0x9ABCDEF0},
        {0xF, 0xFFFFFFF1}, {0x80, 0x7F},
    };
    const char* variants[] = {"next instruction", "next block", "setter patched", "setter on memory"};
    DiffMachine m;
    unsigned runs = 0;
    for (const Mode mode : {Mode::Real16, Mode::Protected32}) {
        const bool big = mode == Mode::Protected32;
        for (const Setter& st : setters) {
            for (unsigned size = 0; size < 3; ++size) {
                for (unsigned v = 0; v < 4; ++v) {
                    Directed p(mode);
                    std::vector<uint8_t>& c = p.c;
                    unsigned slot = 0;
                    for (const auto& pair : pairs) {
                        p.Mov32(2, 0);   // EDX
                        for (unsigned cc = 0; cc < 18; ++cc) {
                            p.DwordPrefix(), c.insert(c.end(), {0x01, 0xD2});   // add edx, edx
                            p.Mov32(0, pair[0]);
                            p.Mov32(1, pair[1]);
                            p.DwordPrefix(), c.insert(c.end(), {0x39, 0xC1});   // cmp ecx, eax
                            const uint8_t at_bx = big ? 0x43 : 0x47;   // [bx/ebx + disp8]
                            if (v == 3) p.DwordPrefix(), c.insert(c.end(), {0x89, at_bx, 0x7C});   // mov [bx+7Ch], eax
                            if (size == 1 && big) c.push_back(0x66);
                            if (size == 2 && !big) c.push_back(0x66);
                            const bool incdec = st.full_op == 0x40 || st.full_op == 0x48;
                            if (v == 3) {
                                const uint8_t mem = static_cast<uint8_t>((st.modrm & 0x38) | at_bx);
                                c.insert(c.end(), {size == 0 ? st.byte_op : incdec ? uint8_t{0xFF} : st.full_op, mem, 0x7C});
                            } else if (size == 0) {
                                c.insert(c.end(), {st.byte_op, st.modrm});
                            } else if (incdec) {
                                c.push_back(st.full_op);
                            } else {
                                c.insert(c.end(), {st.full_op, st.modrm});
                            }
                            if (v == 1) c.insert(c.end(), {0xEB, 0x00});   // jmp to the next byte
                            if (v == 2) p.DwordPrefix(), c.insert(c.end(), {0x31, 0xC7});   // xor edi, eax
                            const uint8_t skip = big ? 1 : 2;
                            if (cc < 16) c.insert(c.end(), {static_cast<uint8_t>(0x70 + cc), skip});
                            else c.insert(c.end(), {static_cast<uint8_t>(cc == 16 ? 0xE0 : 0xE1), skip});
                            p.DwordPrefix(), c.push_back(0x42);   // inc edx
                        }
                        p.DwordPrefix();
                        c.insert(c.end(), {0x89, static_cast<uint8_t>(big ? 0x53 : 0x57), static_cast<uint8_t>(4 * slot++)});
                    }
                    ++runs;
                    EXPECT_EQ(p.Run(m), "")
                        << st.name << " width " << (8 << size) << ", " << variants[v] << ", " << ModeName(mode);
                }
            }
        }
    }
    EXPECT_EQ(runs, 2u * 9 * 3 * 4);
}

// INC and DEC keep the carry of whatever came before them: a kind that leaves it in FLAGS, one
// that clears it, one whose carry is computed, in the instruction just before or in an earlier
// block. A JBE reads the carry with ZF and ADC EDX,EDX the carry; DL is stored per case.
TEST(DynrecDiffConditions, IncAndDecKeepTheCarryOfEachKindBefore) {
    struct Before {
        const char* what;
        std::vector<uint8_t> code;   // with EAX and ECX loaded; 66h is added for 32 bits in real mode
        bool dword_prefix;
    };
    const std::vector<Before> befores = {
        {"CMP", {0x39, 0xC1}, true},            {"TEST", {0x85, 0xC1}, true},
        {"INC", {0x41}, true},                  {"DEC", {0x49}, true},
        {"SUB", {0x29, 0xC1}, true},            {"ADD", {0x01, 0xC1}, true},
        {"STC", {0xF9}, false},                 {"CLC", {0xF8}, false},
        {"SHL", {0xD1, 0xE1}, true},            {"NEG", {0xF7, 0xD9}, true},
        {"CMP, block end", {0x39, 0xC1, 0xEB, 0x00}, true},  {"OR, block end", {0x09, 0xC1, 0xEB, 0x00}, true},
        {"DEC, block end", {0x49, 0xEB, 0x00}, true},
    };
    const uint32_t values[][2] = {{0, 1}, {1, 0}, {0xFF, 0x80}, {0xFFFF, 0xFFFF}, {0x7FFFFFFF, 0x80000000}, {0xFFFFFFFF, 0}};
    DiffMachine m;
    for (const Mode mode : {Mode::Real16, Mode::Protected32}) {
        const bool big = mode == Mode::Protected32;
        for (const Before& b : befores) {
            Directed p(mode);
            std::vector<uint8_t>& c = p.c;
            unsigned slot = 0;
            for (const auto& v : values) {
                for (unsigned insn = 0; insn < 6; ++insn) {   // INC, DEC in each width
                    c.push_back(0xF9);   // STC: a set carry in FLAGS, for the kinds before that clear it
                    p.Mov32(2, 0);
                    p.Mov32(0, v[0]);
                    p.Mov32(1, v[1]);
                    if (b.dword_prefix) p.DwordPrefix();
                    c.insert(c.end(), b.code.begin(), b.code.end());
                    const bool dec = insn >= 3;
                    const unsigned size = insn % 3;
                    if (size == 0) {
                        c.insert(c.end(), {0xFE, static_cast<uint8_t>(dec ? 0xC8 : 0xC0)});
                    } else {
                        if ((size == 1) == big) c.push_back(0x66);
                        c.push_back(static_cast<uint8_t>(dec ? 0x48 : 0x40));
                    }
                    c.insert(c.end(), {0x76, 0x01, 0x42});     // jbe over inc dx
                    p.DwordPrefix(), c.insert(c.end(), {0x11, 0xD2});   // adc edx, edx
                    c.insert(c.end(), {0x88, static_cast<uint8_t>(big ? 0x53 : 0x57), static_cast<uint8_t>(slot++)});   // mov [ebx+slot], dl
                }
            }
            EXPECT_EQ(p.Run(m), "") << b.what << ", " << ModeName(mode);
        }
    }
}

// ADC and SBB in each width and form (register, memory source, memory destination, immediate)
// after each kind of record, in the setter's block or the next one, and with their own site
// patched by a flag writer after them: the carry they read is each kind's, set and clear. Per
// case the memory operand, the result and the flags (or, patched, the XOR's) are stored.
TEST(DynrecDiffConditions, AdcAndSbbReadTheCarryOfEachKindBefore) {
    struct Setter {
        const char* name;
        std::vector<uint8_t> code;   // on EAX with ECX, the full-width form; empty width: none
        bool sized;
    };
    const std::vector<Setter> setters = {
        {"ADD", {0x01, 0xC8}, true},        {"OR", {0x09, 0xC8}, true},         {"AND", {0x21, 0xC8}, true},
        {"SUB", {0x29, 0xC8}, true},        {"XOR", {0x31, 0xC8}, true},        {"CMP", {0x39, 0xC8}, true},
        {"TEST", {0x85, 0xC8}, true},       {"INC", {0x40}, true},              {"DEC", {0x48}, true},
        {"NEG", {0xF7, 0xD8}, true},        {"ADC", {0x11, 0xC8}, true},        {"SBB", {0x19, 0xC8}, true},
        {"SHL 1", {0xD1, 0xE0}, true},      {"SHR 1", {0xD1, 0xE8}, true},      {"SAR 1", {0xD1, 0xF8}, true},
        {"SHL CL", {0xD3, 0xE0}, true},     {"SHR CL", {0xD3, 0xE8}, true},     {"SAR CL", {0xD3, 0xF8}, true},
        {"SHL 9", {0xC1, 0xE0, 9}, true},   {"SHR 17", {0xC1, 0xE8, 17}, true}, {"ROL 1", {0xD1, 0xC0}, true},
        {"STC", {0xF9}, false},             {"CLC", {0xF8}, false},             {"CMC", {0xF5}, false},
    };
    // EAX, ECX: each setter's carry both ways; shift counts 0, 1, in and past the width.
    const uint32_t values[][2] = {{0, 1},          {1, 0},          {0xFF, 0x81},        {0xFFFF, 0xFFFF},
                                  {0x7FFFFFFF, 0x80000000},         {0xFFFFFFFF, 0x10},  {0x80000000, 0x80000007}};
    const char* variants[] = {"same block", "next block", "reader patched"};
    DiffMachine m;
    for (const Mode mode : {Mode::Real16, Mode::Protected32}) {
        const bool big = mode == Mode::Protected32;
        const uint8_t at_bx = big ? 0x03 : 0x07;   // [ebx] / [bx]
        for (const Setter& st : setters) {
            for (unsigned size = 0; size < 3; ++size) {
                for (unsigned v = 0; v < 3; ++v) {
                    Directed p(mode);
                    std::vector<uint8_t>& c = p.c;
                    auto width = [&] {
                        if (size == 1 && big) c.push_back(0x66);
                        if (size == 2 && !big) c.push_back(0x66);
                    };
                    for (const auto& val : values) {
                        for (unsigned r = 0; r < 8; ++r) {   // ADC, SBB in four forms
                            const bool sbb = r >= 4;
                            p.Mov32(0, val[0]);
                            p.Mov32(1, val[1]);
                            p.DwordPrefix(), c.insert(c.end(), {0x89, static_cast<uint8_t>(0x08 | at_bx)});   // mov [bx], ecx
                            if (st.sized) width();
                            std::vector<uint8_t> s = st.code;
                            if (st.sized && size == 0) {
                                if (s[0] == 0x40 || s[0] == 0x48) s = {0xFE, static_cast<uint8_t>(s[0] == 0x40 ? 0xC0 : 0xC8)};
                                else --s[0];
                            }
                            c.insert(c.end(), s.begin(), s.end());
                            if (v == 1) c.insert(c.end(), {0xEB, 0x00});   // jmp to the next byte
                            width();
                            const uint8_t b = size == 0 ? 1 : 0;   // the byte forms are one below
                            const uint8_t base = sbb ? 0x19 : 0x11;
                            switch (r % 4) {
                                case 0: c.insert(c.end(), {static_cast<uint8_t>(base - b), 0xC8}); break;            // r, ecx
                                case 1: c.insert(c.end(), {static_cast<uint8_t>(base + 2 - b), at_bx}); break;       // r, [bx]
                                case 2: c.insert(c.end(), {static_cast<uint8_t>(base - b), static_cast<uint8_t>(0x08 | at_bx)}); break;   // [bx], ecx
                                default: c.insert(c.end(), {static_cast<uint8_t>(size == 0 ? 0x80 : 0x83),
                                                            static_cast<uint8_t>(sbb ? 0xD8 : 0xD0), 0xFF}); break;   // r, -1
                            }
                            if (v == 2) p.DwordPrefix(), c.insert(c.end(), {0x31, 0xC7});   // xor edi, eax
                            c.insert(c.end(), {0x9C, 0x8F, static_cast<uint8_t>(0x40 | at_bx), 8});   // pushf; pop [bx+8]
                            p.DwordPrefix(), c.insert(c.end(), {0x89, static_cast<uint8_t>(0x40 | at_bx), 4});   // mov [bx+4], eax
                            c.insert(c.end(), {0x8D, static_cast<uint8_t>(big ? 0x5B : 0x5F), 16});   // lea bx, [bx+16]
                        }
                    }
                    EXPECT_EQ(p.Run(m), "")
                        << st.name << " width " << (8 << size) << ", " << variants[v] << ", " << ModeName(mode);
                }
            }
        }
    }
}

// A flag setter (dword-prefixed), a multiply (put by multiply, or a call of the routine at routine
// when that is not 0), and PUSHF's flags stored at [EBX+slot] and [EBX+slot+1]; with set_before
// the multiply begins a block of its own, with read_after the flags are read in the next block.
template <class Multiply>
void PutMultiplyAfter(Directed& p, const std::vector<uint8_t>& before, bool set_before, uint32_t routine,
                      Multiply multiply, bool read_after, uint32_t& slot) {
    std::vector<uint8_t>& c = p.c;
    p.DwordPrefix();
    c.insert(c.end(), before.begin(), before.end());
    if (set_before) c.insert(c.end(), {0xEB, 0x00});   // jmp to the next byte
    if (routine != 0) {
        const uint32_t rel = routine - (kCode + static_cast<uint32_t>(c.size()) + (p.big ? 5 : 3));
        c.push_back(0xE8);
        for (int i = 0; i < (p.big ? 4 : 2); ++i) c.push_back(static_cast<uint8_t>(rel >> (8 * i)));
    } else {
        multiply();
    }
    if (read_after) c.insert(c.end(), {0xEB, 0x00});
    c.insert(c.end(), {0x9C, 0x58});   // pushf; pop ax
    for (const uint8_t reg : {0, 4}) {   // mov [ebx+slot], al / ah
        c.insert(c.end(), {0x88, static_cast<uint8_t>((p.big ? 0x83 : 0x87) | reg << 3)});
        const uint32_t at = 0x100 + slot++;
        c.insert(c.end(), {static_cast<uint8_t>(at), static_cast<uint8_t>(at >> 8)});
        if (p.big) c.insert(c.end(), {0, 0});
    }
}

// MUL in each width after each kind of pending record (its PF, SF and AF stay in FLAGS, ZF, CF
// and OF are MUL's own), and with none pending; PUSHF stores the flags of every case. The MUL
// comes in the setter's block, in the next block (translated with that kind pending), or in one
// routine per width called after every kind (translated with the first kind pending, then run
// after each other kind).
TEST(DynrecDiffConditions, MulKeepsTheFlagsOfEachKindBefore) {
    const std::vector<std::vector<uint8_t>> befores = {
        {0x01, 0xC8}, {0x29, 0xC8}, {0x21, 0xC8}, {0x31, 0xC0}, {0x39, 0xC8}, {0x85, 0xC8}, {0x40},
        {0x48},       {0xD1, 0xE0}, {0xD1, 0xE8}, {0xF7, 0xD8}, {0x11, 0xC8}, {0xF9},       {0xF8},
        {0x00, 0xC8}, {0xFE, 0xC0},
    };
    const uint32_t values[][2] = {{0, 0}, {1, 0xFF}, {0x80, 2}, {0xFFFF, 0xFFFF}, {0x10, 0x10}, {0xFFFFFFFF, 0xFFFFFFFF}, {3, 0x55555555}};
    const char* wheres[] = {"same block", "next block", "shared routine"};
    constexpr uint32_t kRoutines = 0x6000;
    DiffMachine m;
    for (const Mode mode : {Mode::Real16, Mode::Protected32}) {
        const bool big = mode == Mode::Protected32;
        for (unsigned where = 0; where < 3; ++where) {
            Directed p(mode);
            std::vector<uint8_t>& c = p.c;
            // The MUL of a size, of CL/CX/ECX or of [EBX+40h].
            auto mul = [big](std::vector<uint8_t>& to, unsigned size, bool memory) {
                if (size == 1 && big) to.push_back(0x66);
                if (size == 2 && !big) to.push_back(0x66);
                to.push_back(size == 0 ? 0xF6 : 0xF7);
                if (memory) to.insert(to.end(), {static_cast<uint8_t>(big ? 0x63 : 0x67), 0x40});   // mul [ebx+40h]
                else to.push_back(0xE1);                                                    // mul cl/cx/ecx
            };
            uint32_t slot = 0;
            for (const auto& before : befores) {
                for (const auto& v : values) {
                    for (unsigned size = 0; size < 3; ++size) {
                        for (const bool memory : {false, true}) {
                            if (memory && where != 0) continue;
                            p.Mov32(0, v[0]);
                            p.Mov32(1, v[1]);
                            if (memory) p.DwordPrefix(), c.insert(c.end(), {0x89, static_cast<uint8_t>(big ? 0x4B : 0x4F), 0x40});   // mov [ebx+40h], ecx
                            PutMultiplyAfter(p, before, where == 1, where == 2 ? kRoutines + 0x20 * size : 0,
                                             [&] { mul(c, size, memory); }, false, slot);
                        }
                    }
                }
            }
            if (where == 2) {
                ASSERT_LT(kCode + c.size(), kRoutines);
                p.Mov32(4, kStack);
                PutEnd(c, mode);
                c.resize(kRoutines - kCode, 0xF4);
                for (unsigned size = 0; size < 3; ++size) {
                    c.resize(kRoutines - kCode + 0x20 * size, 0xF4);
                    mul(c, size, false);
                    c.push_back(0xC3);
                }
            }
            EXPECT_EQ(p.Run(m), "") << ModeName(mode) << ", " << wheres[where];
        }
    }
}

// Every multiply form (MUL and IMUL of one operand, IMUL r, r/m and with a word or dword and a
// byte immediate) in each width after each kind of pending record: of CL/CX/ECX, of [EBX+40h] and
// of the data page's last byte (the word and dword across its end); the record set in the same
// block or in the one before; the flags read in the same block or in the next; and in one routine
// per width called after every kind. PUSHF stores the flags of every case; the operands give
// products that fit and do not fit the low half, signed and unsigned.
TEST(DynrecDiffConditions, EveryMultiplyFormSetsTheFlagsTheRoutineWouldAfterEachKind) {
    struct Form {
        const char* name;
        std::vector<uint8_t> op;   // the word/dword opcode; a byte form's is one less
        uint8_t reg;               // the ModRM reg field (the destination AX/EAX for IMUL r, ...)
        unsigned imm;              // 0 none, 1 a byte, 2 the operand size
        bool has_byte;
    };
    const Form forms[] = {
        {"MUL", {0xF7}, 4, 0, true},       {"IMUL", {0xF7}, 5, 0, true},
        {"IMUL r, r/m", {0x0F, 0xAF}, 0, 0, false}, {"IMUL r, r/m, imm", {0x69}, 0, 2, false},
        {"IMUL r, r/m, imm8", {0x6B}, 0, 1, false},
    };
    enum Where { REG, MEM, PAGE_END, SET_BEFORE, READ_AFTER, ROUTINE, WHERES };
    const char* where_names[] = {"register", "[EBX+40h]", "at the page end", "record of the block before",
                                 "flags read in the next block", "shared routine"};
    const std::vector<std::vector<uint8_t>> befores = {
        {0x01, 0xC8}, {0x29, 0xC8}, {0x21, 0xC8}, {0x31, 0xC0}, {0x39, 0xC8}, {0x85, 0xC8}, {0x40},
        {0x48},       {0xD1, 0xE0}, {0xD1, 0xE8}, {0xF7, 0xD8}, {0x11, 0xC8}, {0xF9},       {0xF8},
        {0x00, 0xC8}, {0xFE, 0xC0},
    };
    const uint32_t values[][2] = {{0, 0},         {1, 0xFF},          {0x40, 2},         {0x7F, 1},
                                  {0xFFFF, 0xFFFF}, {0xFFFFFF80, 0xFFFFFFFF}, {0x10, 0x10}, {3, 0x55555555},
                                  {0x7FFFFFFF, 0x7FFFFFFF}};
    constexpr uint32_t kRoutines = 0x6000;
    DiffMachine m;
    for (const Mode mode : {Mode::Real16, Mode::Protected32}) {
        const bool big = mode == Mode::Protected32;
        // [EBX + disp] with the reg field, disp 40h as a byte or FFFh in the address size.
        auto memory = [big](std::vector<uint8_t>& to, uint8_t reg, bool page_end) {
            if (!page_end) return to.insert(to.end(), {static_cast<uint8_t>((big ? 0x43 : 0x47) | reg << 3), 0x40}), void();
            to.insert(to.end(), {static_cast<uint8_t>((big ? 0x83 : 0x87) | reg << 3), 0xFF, 0x0F});
            if (big) to.insert(to.end(), {0, 0});
        };
        for (const Form& f : forms) {
            auto multiply = [&](std::vector<uint8_t>& to, unsigned size, int where) {
                if ((size == 1) == big) to.push_back(0x66);
                if (size == 0) to.push_back(static_cast<uint8_t>(f.op[0] - 1));
                else to.insert(to.end(), f.op.begin(), f.op.end());
                if (where == MEM || where == PAGE_END) memory(to, f.reg, where == PAGE_END);
                else to.push_back(static_cast<uint8_t>(0xC1 | f.reg << 3));   // CL/CX/ECX
                if (f.imm == 1) to.push_back(0x7F);
                if (f.imm == 2) to.insert(to.end(), {0xFD, 0xFF});            // -3
                if (f.imm == 2 && size == 2) to.insert(to.end(), {0xFF, 0xFF});
            };
            for (int where = 0; where < WHERES; ++where) {
                Directed p(mode);
                std::vector<uint8_t>& c = p.c;
                uint32_t slot = 0;
                for (const auto& before : befores) {
                    for (const auto& v : values) {
                        for (unsigned size = f.has_byte ? 0 : 1; size < 3; ++size) {
                            p.Mov32(0, v[0]);
                            p.Mov32(1, v[1]);
                            if (where == MEM || where == PAGE_END) {   // mov [ebx+disp], ecx
                                p.DwordPrefix(), c.push_back(0x89), memory(c, 1, where == PAGE_END);
                            }
                            PutMultiplyAfter(p, before, where == SET_BEFORE, where == ROUTINE ? kRoutines + 0x20 * size : 0,
                                             [&] { multiply(c, size, where); }, where == READ_AFTER, slot);
                        }
                    }
                }
                if (where == ROUTINE) {
                    ASSERT_LT(kCode + c.size(), kRoutines);
                    p.Mov32(4, kStack);
                    PutEnd(c, mode);
                    for (unsigned size = f.has_byte ? 0 : 1; size < 3; ++size) {
                        c.resize(kRoutines - kCode + 0x20 * size, 0xF4);
                        multiply(c, size, REG);
                        c.push_back(0xC3);
                    }
                }
                ASSERT_LT(kCode + c.size(), kCodeEnd);
                EXPECT_EQ(p.Run(m), "") << f.name << ", " << where_names[where] << ", " << ModeName(mode);
            }
        }
    }
}

// ModRM [EBX + disp] (or [BX + disp16]) with the reg field and its displacement to linear: EBX
// is kData, so a code address wraps round.
void EbxOperand(std::vector<uint8_t>& c, bool big, uint8_t reg, uint32_t linear) {
    const uint32_t disp = linear - kData;
    c.push_back(static_cast<uint8_t>((big ? 0x83 : 0x87) | reg << 3));
    for (int i = 0; i < (big ? 4 : 2); ++i) c.push_back(static_cast<uint8_t>(disp >> (8 * i)));
}

// A multiply's flag work is left out only where a later instruction of its block sets every flag
// before anything sees them. Each multiply form and width after CMP ECX,EAX (whose SF, AF and PF
// a MUL keeps), then: a setter of every flag; INC, DEC or SHR and then a setter; ADC, INC then
// ADC, a second multiply, a conditional jump (readers of its flags); a load then a setter; a
// store into the setter, which turns it into ADC (the store leaves the block, and the code after
// it reads the carry); an ADD to memory (a setter whose write does not keep the sites before it
// without paging) then ADC, and one into the setter, turning it into ADC (the ADD redone by the
// interpreter); the block ending right after it. PUSHF's flags, AX and DX are stored per case.
TEST(DynrecDiffConditions, AMultiplysFlagsAreLeftOutOnlyWhereALaterSetterHidesThem) {
    struct Form {
        const char* name;
        std::vector<uint8_t> op;   // the word/dword opcode and ModRM on CX/ECX; a byte form's opcode is one less
        bool has_byte;
    };
    const Form forms[] = {
        {"MUL", {0xF7, 0xE1}, true}, {"IMUL", {0xF7, 0xE9}, true},
        {"IMUL r, r/m", {0x0F, 0xAF, 0xC1}, false}, {"IMUL r, r/m, imm8", {0x6B, 0xC1, 0x7F}, false},
    };
    enum After { SETTER, INC_SETTER, DEC_SETTER, SHR_SETTER, ADC, INC_ADC, MULTIPLY, JUMP, LOAD_SETTER, STORE_SETTER,
                 ADD_TO_MEMORY, ADD_MAKING_AN_ADC, BLOCK_END, AFTERS };
    const char* after_names[] = {"SUB", "INC, SUB", "DEC, NEG", "SHR, OR", "ADC", "INC, ADC", "a second multiply",
                                 "JC", "a load, SUB", "a store making the SUB an ADC", "ADD to memory, ADC",
                                 "ADD to memory making the SUB an ADC", "the block's end"};
    const uint32_t values[][2] = {{3, 5}, {0x80, 0x7F}, {0xFFFF, 0xFFFF}, {0, 0x1234}, {0xFFFFFFFF, 2}, {0x40, 0x10}};
    DiffMachine m;
    for (const Mode mode : {Mode::Real16, Mode::Protected32}) {
        const bool big = mode == Mode::Protected32;
        for (const Form& f : forms) {
            for (int after = 0; after < AFTERS; ++after) {
                Directed p(mode);
                std::vector<uint8_t>& c = p.c;
                auto multiply = [&](unsigned size) {
                    if (size != 0 && (size == 1) == big) c.push_back(0x66);
                    c.insert(c.end(), f.op.begin(), f.op.end());
                    if (size == 0) --c[c.size() - f.op.size()];
                };
                auto at = [&c, big](uint8_t reg, uint32_t linear) { EbxOperand(c, big, reg, linear); };
                uint32_t slot = 0x100;
                for (const auto& v : values) {
                    for (unsigned size = f.has_byte ? 0 : 1; size < 3; ++size) {
                        p.Mov32(0, v[0]);
                        p.Mov32(1, v[1]);
                        p.Mov32(2, 0x8001);
                        p.DwordPrefix(), c.insert(c.end(), {0x39, 0xC1});   // cmp ecx, eax
                        multiply(size);
                        switch (after) {
                            case SETTER: c.insert(c.end(), {0x29, 0xCA}); break;                  // sub edx, ecx
                            case INC_SETTER: c.insert(c.end(), {0x42, 0x29, 0xCA}); break;        // inc edx
                            case DEC_SETTER: c.insert(c.end(), {0x4A, 0xF7, 0xDA}); break;        // dec edx; neg edx
                            case SHR_SETTER: c.insert(c.end(), {0xD1, 0xEA, 0x09, 0xCA}); break;  // shr edx, 1; or edx, ecx
                            case ADC: c.insert(c.end(), {0x11, 0xCA}); break;
                            case INC_ADC: c.insert(c.end(), {0x42, 0x11, 0xCA}); break;
                            case MULTIPLY: multiply(size); break;
                            case JUMP: c.insert(c.end(), {0x72, 0x01, 0x42}); break;              // jc over inc edx
                            case LOAD_SETTER: c.push_back(0x8B), at(6, kData + 0x40), c.insert(c.end(), {0x29, 0xCA}); break;
                            case STORE_SETTER: {   // mov byte [the SUB's opcode], 11h
                                const uint32_t target = kCode + static_cast<uint32_t>(c.size()) + 2 + (big ? 4 : 2) + 1;
                                c.push_back(0xC6), at(0, target), c.push_back(0x11);
                                c.insert(c.end(), {0x29, 0xCA});
                                break;
                            }
                            case ADD_TO_MEMORY:   // add [ebx+40h], edx; adc edx, ecx
                                p.DwordPrefix(), c.push_back(0x01), at(2, kData + 0x40), c.insert(c.end(), {0x11, 0xCA});
                                break;
                            case ADD_MAKING_AN_ADC: {   // add byte [the SUB's opcode], E8h: 29h + E8h = 11h, carry
                                const uint32_t target = kCode + static_cast<uint32_t>(c.size()) + 2 + (big ? 4 : 2) + 1;
                                c.push_back(0x80), at(0, target), c.push_back(0xE8);
                                c.insert(c.end(), {0x29, 0xCA});
                                break;
                            }
                            default: c.insert(c.end(), {0xEB, 0x00}); break;                     // jmp to the next byte
                        }
                        c.insert(c.end(), {0x9C, 0x5E});   // pushf; pop esi
                        for (const uint8_t reg : {6, 0, 2}) {   // mov [ebx+slot], esi / eax / edx
                            p.DwordPrefix(), c.push_back(0x89), at(reg, kData + slot);
                            slot += 4;
                        }
                    }
                }
                ASSERT_LT(kCode + c.size(), kCodeEnd);
                ASSERT_LT(slot, 0x1000u);
                EXPECT_EQ(p.Run(m), "") << f.name << ", " << after_names[after] << ", " << ModeName(mode);
            }
        }
    }
}

// ADD, OR, AND, SUB and XOR into memory (Ev,Gv and group 1 with a byte immediate) in each width,
// whose write takes the read's host pointer: in a plain page, across the data page's end (the
// checked read, then the whole write), in the code's own page past the program (a page without a
// host write pointer) and, for bytes, into the immediate of a later instruction of the same block
// (the store refused and redone by the interpreter, which then runs the new immediate). The memory
// after each case and the flags are stored per case.
TEST(DynrecDiffConditions, ReadModifyWritesReachEachKindOfPage) {
    enum Place { PLAIN, PAGE_END, CODE_PAGE, RUNNING_BLOCK, PLACES };
    const char* place_names[] = {"plain page", "across the page end", "code page", "the running block"};
    const uint32_t values[][2] = {{0x7FFFFFFF, 1}, {0xFFFFFFFF, 1}, {0x80008080, 0x80808080}, {0x12345678, 0x0F0F0F0F}};
    const uint8_t ops[] = {0, 1, 4, 5, 6};   // ADD OR AND SUB XOR by the opcode's bits 3-5
    DiffMachine m;
    for (const Mode mode : {Mode::Real16, Mode::Protected32}) {
        const bool big = mode == Mode::Protected32;
        for (int place = 0; place < PLACES; ++place) {
            for (const bool imm : {false, true}) {
                Directed p(mode);
                std::vector<uint8_t>& c = p.c;
                auto at = [&c, big](uint8_t reg, uint32_t linear) { EbxOperand(c, big, reg, linear); };
                uint32_t slot = 0x100;
                for (const auto& v : values) {
                    for (const uint8_t op : ops) {
                        for (unsigned size = 0; size < 3; ++size) {
                            if (place == RUNNING_BLOCK && size != 0) continue;
                            uint32_t target = place == PLAIN ? kData + 0x40 : place == PAGE_END ? kData + 0xFFF : kCode + 0xFF0;
                            p.Mov32(2, v[0]);
                            p.Mov32(1, v[1]);
                            if (place != RUNNING_BLOCK) p.DwordPrefix(), c.push_back(0x89), at(2, target);   // mov [target], edx
                            // The operation; in the running block its target is the immediate of the mov dl after it.
                            if (size == 1 && big) c.push_back(0x66);
                            if (size == 2 && !big) c.push_back(0x66);
                            if (place == RUNNING_BLOCK)   // opcode, ModRM, displacement, immediate; then B2h
                                target = kCode + static_cast<uint32_t>(c.size()) + 2 + (big ? 4 : 2) + (imm ? 1 : 0) + 1;
                            if (imm) c.push_back(size == 0 ? 0x80 : 0x83), at(op, target), c.push_back(static_cast<uint8_t>(0x81 + op));
                            else c.push_back(static_cast<uint8_t>(op * 8 + (size == 0 ? 0 : 1))), at(1, target);
                            if (place == RUNNING_BLOCK) {
                                EXPECT_EQ(kCode + c.size() + 1, target);
                                c.insert(c.end(), {0xB2, 0x5A});   // mov dl, 5Ah (rewritten first)
                            }
                            c.insert(c.end(), {0x9C, 0x58});   // pushf; pop ax
                            c.insert(c.end(), {0x88, static_cast<uint8_t>(big ? 0x83 : 0x87)});   // mov [ebx+slot], al
                            c.insert(c.end(), {static_cast<uint8_t>(slot), static_cast<uint8_t>(slot >> 8)});
                            if (big) c.insert(c.end(), {0, 0});
                            ++slot;
                            if (place == RUNNING_BLOCK) {
                                c.insert(c.end(), {0x88, static_cast<uint8_t>(big ? 0x93 : 0x97)});   // mov [ebx+slot], dl
                            } else {
                                p.DwordPrefix(), c.push_back(0x8B), at(0, target);    // mov eax, [target]
                                p.DwordPrefix(), c.push_back(0x89), c.push_back(static_cast<uint8_t>(big ? 0x83 : 0x87));   // mov [ebx+slot], eax
                            }
                            c.insert(c.end(), {static_cast<uint8_t>(slot), static_cast<uint8_t>(slot >> 8)});
                            if (big) c.insert(c.end(), {0, 0});
                            slot += 4;
                        }
                    }
                }
                ASSERT_LT(c.size(), 0xFF0u - 0x40) << "the program reaches the code page's operand";
                EXPECT_EQ(p.Run(m), "") << place_names[place] << (imm ? ", immediate" : ", register") << ", " << ModeName(mode);
            }
        }
    }
}

// 16-bit addresses from registers whose upper halves are set: every form of ModRM with each
// displacement width, through LEA with a 32-bit destination (the address whole, upper half
// included) and a load; each result is pushed, so a wrong one shows in the stack.
TEST(DynrecDiffSixteenBit, AddressesWrapWithUpperHalvesSet) {
    struct Regs {
        uint32_t bx, bp, si, di;
    };
    const Regs sets[] = {
        {0xFFFF8001, 0x0001FFFE, 0x80017FFF, 0xA5A5FFF0},
        {0x1234FFFE, 0xFFFF0080, 0x00010002, 0x7FFF8000},
        {0x0000F000, 0x00001000, 0xDEAD0FFE, 0xBEEF0000},
    };
    DiffMachine m;
    for (const Regs& r : sets) {
        Directed p(Mode::Real16);
        std::vector<uint8_t>& c = p.c;
        p.Mov32(3, r.bx), p.Mov32(5, r.bp), p.Mov32(6, r.si), p.Mov32(7, r.di);
        for (uint8_t mod = 0; mod < 3; ++mod) {
            for (uint8_t rm = 0; rm < 8; ++rm) {
                for (int load = 0; load < 2; ++load) {
                    // 66 8D: lea eax, [ea]; 66 0F B7: movzx eax, word [ea]
                    if (load) c.insert(c.end(), {0x66, 0x0F, 0xB7});
                    else c.insert(c.end(), {0x66, 0x8D});
                    c.push_back(static_cast<uint8_t>(mod << 6 | rm));
                    if (mod == 1) c.push_back(rm & 1 ? 0x80 : 0x7F);
                    if (mod == 2 || (mod == 0 && rm == 6)) c.insert(c.end(), {0xF0, static_cast<uint8_t>(rm & 1 ? 0xFF : 0x80)});
                    c.insert(c.end(), {0x66, 0x50});   // push eax
                }
            }
        }
        EXPECT_EQ(p.Run(m), "") << std::hex << "bx " << r.bx << " bp " << r.bp << " si " << r.si << " di " << r.di;
        // No access reaches the segment's limit: the program halts at its own end.
        Start s;
        s.code = c;
        s.gen[3] = kData;
        PutEnd(s.code, Mode::Real16);
        EXPECT_EQ(m.Run(s, CORE_NORMAL).eip, kCode + s.code.size());
    }
}

// Near jumps, calls, returns, conditional jumps and LOOP across the top of a 16-bit code
// segment, both ways, and the fall-through of a block just below it. The program copies three
// pieces of code to 1000:FFE0, 1000:2000 and 1000:0060 and jumps to the first; AX, BX and DX
// count the steps, the call leaves its return address on the stack, and the run halts at 1000:0062.
TEST(DynrecDiffSixteenBit, JumpsAcrossTheTopOfTheCodeSegment) {
    const std::vector<uint8_t> top = {
        0xE9, 0x1D, 0x20,         // FFE0: jmp 2000 (carries out of the low half)
        0xF4, 0xF4, 0xF4, 0xF4, 0xF4, 0xF4, 0xF4, 0xF4, 0xF4, 0xF4, 0xF4, 0xF4, 0xF4,
        0x43,                     // FFF0: inc bx
        0xF9,                     //       stc
        0x0F, 0x82, 0x1A, 0x20,   //       jc 2010
        0xF4, 0x90,               // FFF6
        0xE2, 0x76,               // FFF8: loop 0070
        0x42,                     // FFFA: inc dx
        0x72, 0x63,               //       jc 0060
        0xF4, 0x90, 0x90,         // FFFD
    };
    const std::vector<uint8_t> middle = {
        0x40,                     // 2000: inc ax
        0xE8, 0xEC, 0xDF,         //       call FFF0
        0xB9, 0x03, 0x00,         // 2004: mov cx, 3
        0xE9, 0xEE, 0xDF,         //       jmp FFF8
        0xF4, 0xF4, 0xF4, 0xF4, 0xF4, 0xF4,
        0xC3,                     // 2010: ret
    };
    std::vector<uint8_t> bottom(0x14, 0xF4);
    bottom[0] = 0x42;                                // 0060: inc dx; hlt
    bottom[0x10] = 0xE2, bottom[0x11] = 0x86;        // 0070: loop FFF8 (borrows)
    struct Piece {
        const std::vector<uint8_t>* bytes;
        uint16_t at;
    };
    const Piece pieces[] = {{&top, 0xFFE0}, {&middle, 0x2000}, {&bottom, 0x0060}};
    ASSERT_EQ(top.size(), 0x20u);
    Directed p(Mode::Real16);
    std::vector<uint8_t>& c = p.c;
    c.insert(c.end(), {0xB8, 0x00, 0x10, 0x8E, 0xC0, 0xFC, 0x31, 0xC0, 0x31, 0xDB, 0x31, 0xD2});   // es = 1000h; cld; ax, bx, dx = 0
    const size_t copy_bytes = 3 * 11 + 5;   // three copies, then the far jump
    size_t source = kCode + c.size() + copy_bytes;
    for (const Piece& piece : pieces) {
        const size_t n = piece.bytes->size();
        c.insert(c.end(), {0xBE, static_cast<uint8_t>(source), static_cast<uint8_t>(source >> 8)});    // mov si
        c.insert(c.end(), {0xBF, static_cast<uint8_t>(piece.at), static_cast<uint8_t>(piece.at >> 8)});  // mov di
        c.insert(c.end(), {0xB9, static_cast<uint8_t>(n), 0x00, 0xF3, 0xA4});                           // mov cx; rep movsb
        source += n;
    }
    c.insert(c.end(), {0xEA, 0xE0, 0xFF, 0x00, 0x10});   // jmp 1000:FFE0
    for (const Piece& piece : pieces) c.insert(c.end(), piece.bytes->begin(), piece.bytes->end());
    DiffMachine m;
    EXPECT_EQ(p.Run(m), "");
    // The path itself, on the normal core: its end and its counts.
    Start s;
    s.code = c;
    s.gen[3] = kData;
    const State normal = m.Run(s, CORE_NORMAL);
    EXPECT_TRUE(normal.halted);
    EXPECT_EQ(normal.selector[SEG_CS], 0x1000);
    EXPECT_EQ(normal.eip, 0x62u);
    EXPECT_EQ(normal.gen[0] & 0xFFFF, 1u);
    EXPECT_EQ(normal.gen[3] & 0xFFFF, 1u);
    EXPECT_EQ(normal.gen[2] & 0xFFFF, 2u);
}

// Code pieces placed at fixed guest offsets from kCode; the gaps hold HLT.
struct Layout {
    std::vector<uint8_t> c;
    void At(uint32_t linear, std::initializer_list<uint8_t> bytes) {
        const size_t at = linear - kCode;
        if (c.size() < at) c.resize(at, 0xF4);
        c.insert(c.end(), bytes);
    }
};

// Runs the layout in real mode on both cores, which must end alike, and returns the end state of
// a run on the normal core that starts with EBX at ebx.
State RunRealOnBothCores(const Layout& l, uint32_t ebx) {
    Directed p(Mode::Real16);
    p.c = l.c;
    DiffMachine m;
    EXPECT_EQ(p.Run(m), "");
    Start s;
    s.code = l.c;
    s.gen[3] = ebx;
    PutEnd(s.code, Mode::Real16);
    const State normal = m.Run(s, CORE_NORMAL);
    EXPECT_TRUE(normal.halted);
    return normal;
}

// Near RETs (each entered as push back; push target; ret) whose target is a translated block,
// one not yet translated, one freed by a store since, a block running on into the next page,
// and a page with no translation yet. AX counts the first form of the routine at 1100h, BX the
// form the store leaves, DX the two-page routine's steps, CX the last target's step.
TEST(DynrecDiffReturns, NearReturnsReachEachKindOfTarget) {
    Layout l;
    l.At(0x1000, {0xB9, 0x03, 0x00,             // mov cx, 3
                  0x68, 0x0A, 0x10,             // 1003: push 100Ah
                  0x68, 0x00, 0x11,             //       push 1100h
                  0xC3,                         //       ret
                  0xE2, 0xF7,                   // 100A: loop 1003
                  0xC6, 0x06, 0x00, 0x11, 0x43, //       mov byte [1100h], 43h (inc bx)
                  0x68, 0x18, 0x10, 0x68, 0x00, 0x11, 0xC3,   // 1011: the changed routine
                  0x68, 0x1F, 0x10, 0x68, 0xFE, 0x1F, 0xC3,   // 1018: the two-page routine
                  0x68, 0x26, 0x10, 0x68, 0xFE, 0x1F, 0xC3,   // 101F: again, translated now
                  0x68, 0x00, 0x30, 0xC3});                   // 1026: ret to 3000h
    l.At(0x1100, {0x40, 0xC3});                              // inc ax; ret
    l.At(0x1FFE, {0x42, 0x42, 0x42, 0x42, 0xC3});            // inc dx (x4) over the page end; ret
    l.At(0x3000, {0x41});                                    // inc cx, then the end
    const State normal = RunRealOnBothCores(l, 0);
    EXPECT_EQ(normal.eip, 0x3002u);
    EXPECT_EQ(normal.gen[0] & 0xFFFF, 3u);
    EXPECT_EQ(normal.gen[3] & 0xFFFF, 1u);
    EXPECT_EQ(normal.gen[2] & 0xFFFF, 8u);
    EXPECT_EQ(normal.gen[1] & 0xFFFF, 1u);
}

// Runs a 32-bit protected-mode program that reaches the routine at 1100h from 32-bit code and
// from a 16-bit code segment with the same base: mov eax, imm32; ret against mov ax, imm16; jmp;
// inc bx; ret, so running the other mode's block shows in BX and EIP. It ends at end_eip.
void RunWithTheRoutineOfBothCodeSizes(Layout& l, uint32_t end_eip) {
    l.At(0x1100, {0xB8, 0x34, 0x12, 0xEB, 0x02, 0xC3, 0xF4, 0x43, 0xC3});
    Directed p(Mode::Protected32);
    p.c = l.c;
    DiffMachine m;
    EXPECT_EQ(p.Run(m), "");
    Start s;
    s.mode = Mode::Protected32;
    s.code = l.c;
    PutEnd(s.code, Mode::Protected32);
    const State normal = m.Run(s, CORE_NORMAL);
    EXPECT_TRUE(normal.halted);
    EXPECT_EQ(normal.selector[SEG_CS], 0x08);
    EXPECT_EQ(normal.eip, end_eip);
    EXPECT_EQ(normal.gen[3], 1u);
    EXPECT_EQ(normal.gen[0], 0x02EB1234u);
}

// A RET to code translated for 32-bit code from a 16-bit code segment with the same base, and
// back: the routine at 1100h decodes differently in each (mov eax, imm32; ret against mov ax,
// imm16; jmp; inc bx; ret), so running the other mode's block shows in BX and EIP.
TEST(DynrecDiffReturns, NearReturnToABlockOfAnotherCodeSize) {
    Layout l;
    l.At(0x1000, {0x68, 0x0B, 0x10, 0x00, 0x00,              // push 100Bh
                  0x68, 0x00, 0x11, 0x00, 0x00,              // push 1100h
                  0xC3,                                      // ret (32-bit code)
                  0xEA, 0x12, 0x10, 0x00, 0x00, 0x40, 0x00,  // 100B: jmp 40h:1012h (16-bit code)
                  0x68, 0x19, 0x10,                          // 1012: push 1019h
                  0x68, 0x00, 0x11,                          //       push 1100h
                  0xC3,                                      //       ret (16-bit code)
                  0x66, 0xEA, 0x21, 0x10, 0x00, 0x00, 0x08, 0x00,   // 1019: jmp 08h:1021h
                  0x68, 0x2C, 0x10, 0x00, 0x00,              // 1021: push 102Ch
                  0x68, 0x00, 0x11, 0x00, 0x00,              //       push 1100h
                  0xC3});                                    //       ret, then the end at 102Ch
    RunWithTheRoutineOfBothCodeSizes(l, 0x102D);
}

// Near indirect CALLs and JMPs through a register and through memory whose target is a block
// not yet translated (first pass), translated (later passes), freed by a store since, a block
// running on into the next page, and a page with no translation yet. AX counts the routine at
// 1100h, BP the jumps to 1300h, BX the form the store leaves, DX the routine at 1200h and the
// two-page routine's steps, CX the last target's step.
TEST(DynrecDiffReturns, IndirectCallsAndJumpsReachEachKindOfTarget) {
    Layout l;
    l.At(0x1000, {0xB9, 0x03, 0x00,             // mov cx, 3
                  0xBE, 0x00, 0x11,             // 1003: mov si, 1100h
                  0xFF, 0xD6,                   //       call si
                  0xC7, 0x07, 0x00, 0x12,       //       mov word [bx], 1200h
                  0xFF, 0x17,                   //       call [bx]
                  0xBF, 0x00, 0x13,             //       mov di, 1300h
                  0xFF, 0xE7,                   //       jmp di (back at 1013h)
                  0xE2, 0xEE,                   // 1013: loop 1003
                  0xC6, 0x06, 0x00, 0x11, 0x43, //       mov byte [1100h], 43h (inc bx)
                  0xBE, 0x00, 0x11, 0xFF, 0xD6, //       mov si, 1100h; call si: the changed routine
                  0xBE, 0xFE, 0x1F, 0xFF, 0xD6, //       mov si, 1FFEh; call si: the two-page routine
                  0xFF, 0xD6,                   //       call si: again, translated now
                  0xC7, 0x07, 0x00, 0x30,       //       mov word [bx], 3000h
                  0xFF, 0x27});                 //       jmp [bx]
    l.At(0x1100, {0x40, 0xC3});                              // inc ax; ret
    l.At(0x1200, {0x42, 0xC3});                              // inc dx; ret
    l.At(0x1300, {0x45, 0xBE, 0x13, 0x10, 0xFF, 0xE6});      // inc bp; mov si, 1013h; jmp si
    l.At(0x1FFE, {0x42, 0x42, 0x42, 0x42, 0xC3});            // inc dx (x4) over the page end; ret
    l.At(0x3000, {0x41});                                    // inc cx, then the end
    const State normal = RunRealOnBothCores(l, kData);
    EXPECT_EQ(normal.eip, 0x3002u);
    EXPECT_EQ(normal.gen[0] & 0xFFFF, 3u);
    EXPECT_EQ(normal.gen[5] & 0xFFFF, 3u);
    EXPECT_EQ(normal.gen[3] & 0xFFFF, (kData + 1) & 0xFFFF);
    EXPECT_EQ(normal.gen[2] & 0xFFFF, 11u);
    EXPECT_EQ(normal.gen[1] & 0xFFFF, 1u);
}

// An indirect CALL and JMP to code translated for 32-bit code from a 16-bit code segment with
// the same base, and back (the routine of NearReturnToABlockOfAnotherCodeSize).
TEST(DynrecDiffReturns, IndirectCallToABlockOfAnotherCodeSize) {
    Layout l;
    l.At(0x1000, {0xBE, 0x00, 0x11, 0x00, 0x00,              // mov esi, 1100h
                  0xFF, 0xD6,                                // call esi (32-bit code)
                  0xEA, 0x0E, 0x10, 0x00, 0x00, 0x40, 0x00,  // 1007: jmp 40h:100Eh (16-bit code)
                  0xBE, 0x00, 0x11,                          // 100E: mov si, 1100h
                  0xFF, 0xD6,                                //       call si (16-bit code)
                  0x66, 0xEA, 0x1B, 0x10, 0x00, 0x00, 0x08, 0x00,   // 1013: jmp 08h:101Bh
                  0x68, 0x2A, 0x10, 0x00, 0x00,              // 101B: push 102Ah
                  0xBE, 0x00, 0x11, 0x00, 0x00,              //       mov esi, 1100h
                  0xFF, 0xE6});                              //       jmp esi, its ret to 102Ah
    l.At(0x102A, {0x90});                                    // nop, then the end
    RunWithTheRoutineOfBothCodeSizes(l, 0x102C);
}

// A routine called again and again, whose RET goes on to the block it went to the last time
// without a lookup: from one call site (the same target every time), from two sites in turn
// (the target changes at every RET), with the return site rewritten by the routine just before
// its RET (the block the RET went to last is freed in between; after the fourth rewrite the
// byte is interpreted in place), from a routine in another page and from one running on into the
// next page; each also with RET imm16 releasing a pushed argument. The return sites count in DX
// and BX (the rewrite turns inc dx into inc bx and back), the routine's runs in SI, the second
// site's in DI.
TEST(DynrecDiffReturns, RepeatedReturnsReachTheirTargetEveryTime) {
    struct Case {
        const char* name;
        uint32_t routine;
        bool two_sites, rewrite, release;
    };
    const Case cases[] = {
        {"one site", 0x1100, false, false, false},
        {"one site, RET imm16", 0x1100, false, false, true},
        {"two sites in turn", 0x1100, true, false, false},
        {"two sites in turn, RET imm16", 0x1100, true, false, true},
        {"return site rewritten before the RET", 0x1100, false, true, false},
        {"return site rewritten, RET imm16, two sites", 0x1100, true, true, true},
        {"routine in another page", 0x2F00, true, false, false},
        {"routine running into the next page", 0x1FFC, false, true, true},
    };
    constexpr uint32_t kRuns = 7;
    DiffMachine m;
    for (const Mode mode : {Mode::Real16, Mode::Protected32, Mode::Protected16}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(ModeName(mode)) + ", " + k.name);
            const bool big = mode == Mode::Protected32;
            const unsigned w = big ? 4 : 2;
            Directed p(mode);
            std::vector<uint8_t>& c = p.c;
            auto le = [&c](uint32_t v, unsigned n) {
                for (unsigned i = 0; i < n; ++i) c.push_back(static_cast<uint8_t>(v >> (8 * i)));
            };
            auto here = [&c] { return kCode + static_cast<uint32_t>(c.size()); };
            auto call = [&](uint32_t target) {
                if (k.release) c.insert(c.end(), {0x6A, 0x11});   // push 11h, released by the RET
                c.push_back(0xE8);
                le(target - (here() + w), w);
            };
            p.Mov32(1, kRuns);
            const uint32_t loop = here();
            call(k.routine);
            const uint32_t site = here();
            c.push_back(0x42);                                    // inc dx (the rewrite: inc bx)
            if (k.two_sites) call(k.routine), c.push_back(0x47);  // inc di
            c.push_back(0xE2);                                    // loop
            c.push_back(static_cast<uint8_t>(loop - (here() + 1)));
            c.push_back(0xF4);
            Layout l;
            l.c = c;
            std::vector<uint8_t> routine;
            if (k.rewrite) {   // xor byte [site], 1
                routine = {0x80, static_cast<uint8_t>(big ? 0x35 : 0x36)};
                for (unsigned i = 0; i < w; ++i) routine.push_back(static_cast<uint8_t>(site >> (8 * i)));
                routine.push_back(0x01);
            }
            routine.insert(routine.end(), {0x46, 0x46});   // inc si (x2)
            if (k.release) routine.insert(routine.end(), {0xC2, static_cast<uint8_t>(w), 0x00});
            else routine.push_back(0xC3);
            const size_t at = k.routine - kCode;
            if (l.c.size() < at) l.c.resize(at, 0xF4);
            l.c.insert(l.c.end(), routine.begin(), routine.end());
            p.c = l.c;
            EXPECT_EQ(p.Run(m), "");
            // The path itself, on the normal core.
            Start s;
            s.mode = mode;
            s.gen[3] = kData;
            s.code = p.c;
            PutEnd(s.code, mode);
            const State normal = m.Run(s, CORE_NORMAL);
            const uint32_t calls = kRuns * (k.two_sites ? 2 : 1);
            EXPECT_EQ(normal.gen[6] & 0xFFFF, 2 * calls);
            EXPECT_EQ(normal.gen[7] & 0xFFFF, k.two_sites ? kRuns : 0);
            EXPECT_EQ((normal.gen[2] & 0xFFFF) + ((normal.gen[3] - kData) & 0xFFFF), kRuns);
            // Rewritten at every call: from two sites the first always returns to inc bx.
            if (k.rewrite) {
                EXPECT_EQ((normal.gen[3] - kData) & 0xFFFF, k.two_sites ? kRuns : (kRuns + 1) / 2);
            }
        }
    }
}

// One routine at linear 1200h reached by near calls from code segment 0 and from code segment
// 10h, whose return addresses are the same offset (1006h): the RET must go to linear 1006h
// (inc ax) after the first call and to 1106h (inc bx) after the second, every time.
TEST(DynrecDiffReturns, TheSameReturnOffsetUnderAnotherCodeSegmentBase) {
    Layout l;
    l.At(0x1000, {0xB9, 0x05, 0x00,                // mov cx, 5
                  0xE8, 0xFA, 0x01,                // 1003: call 1200h
                  0x40,                            // 1006: inc ax
                  0xEA, 0x03, 0x10, 0x10, 0x00,    // 1007: jmp 0010:1003 (linear 1103h)
                  0xE2, 0xF5});                    // 100C: loop 1003, then the end
    l.At(0x1103, {0xE8, 0xFA, 0x00,                // 0010:1003: call 1100h (linear 1200h)
                  0x43,                            // 0010:1006: inc bx
                  0xEA, 0x0C, 0x10, 0x00, 0x00});  //            jmp 0000:100C
    l.At(0x1200, {0x46, 0xC3});                    // inc si; ret
    const State normal = RunRealOnBothCores(l, 0);
    EXPECT_EQ(normal.eip, 0x100Fu);
    EXPECT_EQ(normal.gen[0] & 0xFFFF, 5u);
    EXPECT_EQ(normal.gen[3] & 0xFFFF, 5u);
    EXPECT_EQ(normal.gen[6] & 0xFFFF, 10u);
}

// Pushes and pops of both sizes, CALL and RET with the stack at each kind of place: a plain
// page, across a page end for words and dwords, in code-free bytes of the code page, over the
// code of a translated routine (which then runs as the push left it), across a page end into
// the first bytes of one from a plain page (a push's page-end test keeps it off that page's host
// pointer), and in a 16-bit stack across its wrap at 0/FFFFh, with the upper half of ESP set.
// The registers popped and ESP are stored per case.
TEST(DynrecDiffStack, PushesAndPopsAtEachKindOfPlace) {
    constexpr uint32_t kReturn = 0x1D00, kRoutine = 0x1E00, kPageRoutine = 0x6000;   // the page below it holds no code
    struct Place {
        const char* what;
        uint32_t esp;   // or, over a routine, added to the address that puts the first push on it
        bool real_only;
        uint32_t routine = 0;
    };
    const Place places[] = {
        {"plain page", 0xF000, false},          {"word across a page end", 0x9001, false},
        {"dword across a page end", 0x9002, false}, {"dword across a page end, odd", 0x9003, false},
        {"code page, code-free bytes", 0x1F00, false}, {"over a translated routine", 0, false, kRoutine},
        {"across a page end into a translated routine", 0xFFFFFFFFu, false, kPageRoutine},
        {"16-bit wrap at 0", 0x0000, true},     {"16-bit wrap, word at FFFFh", 0x0001, true},
        {"16-bit wrap, dword", 0x0002, true},   {"upper half set", 0x12340000, true},
        {"upper half set, mid", 0xABCD7000, true},
    };
    DiffMachine m;
    for (const Mode mode : {Mode::Real16, Mode::Protected32}) {
        const bool big = mode == Mode::Protected32;
        Directed p(mode);
        std::vector<uint8_t>& c = p.c;
        auto call = [&c, big](uint32_t target) {
            const uint32_t end = kCode + static_cast<uint32_t>(c.size()) + (big ? 5 : 3);
            const uint32_t rel = target - end;
            c.push_back(0xE8);
            for (int i = 0; i < (big ? 4 : 2); ++i) c.push_back(static_cast<uint8_t>(rel >> (8 * i)));
        };
        uint32_t slot = 0;
        auto store = [&](uint8_t reg) {   // mov [ebx + slot], reg (dword)
            p.DwordPrefix();
            c.insert(c.end(), {0x89, static_cast<uint8_t>(0x80 | reg << 3 | (big ? 3 : 7))});
            const uint32_t at = 4 * slot++;
            c.insert(c.end(), {static_cast<uint8_t>(at), static_cast<uint8_t>(at >> 8)});
            if (big) c.insert(c.end(), {0, 0});
        };
        call(kRoutine);   // translated before the stack runs over them
        call(kPageRoutine);
        p.Mov32(4, kPageRoutine - 0x100);   // a push and a pop in the page below link its host pointer
        c.insert(c.end(), {0x50, 0x58});
        for (const Place& pl : places) {
            if (pl.real_only && big) continue;
            // The first push puts inc bx; ret over the routine (ret alone over the one at a page start).
            p.Mov32(4, pl.routine ? pl.routine + (big ? 4 : 2) + pl.esp : pl.esp);
            p.Mov32(0, 0x8899C343u);
            c.push_back(0x50);                // push eax
            c.insert(c.end(), {0x66, 0x50});  // push eax, the other size
            c.insert(c.end(), {0x6A, 0x80});  // push -80h
            call(kReturn);                    // call a ret
            call(kCode + static_cast<uint32_t>(c.size()) + (big ? 5 : 3));   // call the next instruction
            c.push_back(0x59);                // pop ecx: that return address
            c.push_back(0x5A);                // pop edx: -80h
            c.insert(c.end(), {0x66, 0x5E});  // pop esi, the other size
            c.push_back(0x5F);                // pop edi
            p.DwordPrefix(), c.insert(c.end(), {0x89, 0xE0});   // mov eax, esp
            for (const uint8_t reg : {0, 1, 2, 6, 7}) store(reg);
            if (pl.routine) p.Mov32(4, kStack), call(pl.routine);   // the routine as the push left it
        }
        p.Mov32(4, kStack);
        Layout l;
        l.c = c;
        l.At(kReturn, {0xC3});
        l.At(kRoutine, {0x45, 0xC3});   // inc bp; ret
        l.At(kPageRoutine, {0x45, 0xC3});
        p.c = l.c;
        EXPECT_EQ(p.Run(m), "") << ModeName(mode);
    }
}

std::string FamilyName(const testing::TestParamInfo<Family>& info) {
    std::string s;
    for (const char* p = info.param.name; *p; ++p)
        if (std::isalnum(static_cast<unsigned char>(*p))) s += *p;
    return s;
}

const std::vector<Mode> kBoth = {Mode::Real16, Mode::Protected32};
const std::vector<Mode> kThree = {Mode::Real16, Mode::Protected32, Mode::Protected16};
const std::vector<Mode> kFour = {Mode::Real16, Mode::Protected32, Mode::Protected16, Mode::Ring3};

INSTANTIATE_TEST_SUITE_P(
    Families, DynrecDiff,
    testing::Values(Family{"ALU", AluItem, kFour, false, false, {10000, 1, 5}},
                    Family{"Moves", MoveItem, kThree, false, false, {10000, 3}},
                    Family{"Shifts", ShiftItem, kThree, false, false, {10000, 2}},
                    Family{"SHLD SHRD", DoubleShiftItem, kThree, false, false, {10000, 7}},
                    Family{"MUL IMUL", MultiplyItem, kThree, false, false, {10000}},
                    Family{"DIV IDIV", DivideItem, kFour, false, true, {10000, 4}},
                    Family{"Strings", StringItem, kThree, false, false, {5, 7, 1, 33, 10000}},
                    Family{"Stack", StackItem, std::vector<Mode>{Mode::Real16, Mode::Protected32, Mode::Ring3}, false, false, {10000, 3}},
                    Family{"Segment loads", SegmentItem, kFour, false, true, {10000, 2}},
                    Family{"Ports", PortItem, {Mode::V86, Mode::Ring3}, false, true, {10000, 3}},
                    Family{"FPU", FpuItem, kFour, true, false, {10000, 4}},
                    Family{"Mixed", MixedItem, kFour, true, false, {10000, 1, 6}},
                    Family{"Page ends", PageEndItem, kFour, false, false, {10000, 2}}),
    FamilyName);

}  // namespace
