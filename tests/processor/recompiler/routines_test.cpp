// The routines translated code calls, each against the normal core running the instruction it
// stands for on the same operands from the same pending flags: flag routines give the
// interpreter's result and materialised flags, their flag-free twins the same result with
// lazy_flags and FLAGS untouched; each entered as a block's plain call enters it, off the ABI's
// stack alignment. Then what the interpreter cannot show: divide errors recorded
// rather than delivered, the string routines' slice cut, and the checked accesses at page ends
// and on pages that are not present.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "processor/cpu_support.h"
#include "processor/fpu.h"
#include "processor/recompiler/dynrec_internal.h"
#include "processor/recompiler/dynrec_support.h"
#include "processor/recompiler/routines.h"

namespace {

using namespace dynrec;

constexpr uint64_t COND = FLAGS_CONDITION;
constexpr uint32_t kMask[3] = {0xFF, 0xFFFF, 0xFFFFFFFF};
constexpr uint32_t kJunk[3] = {0x5A5A5A00, 0xA5A50000, 0};   // bits above the width, ignored
const char* const kSize[3] = {"byte", "word", "dword"};

// The edge operands of each width: 0, 1, the sign boundary, all ones and a mixed pattern.
const std::vector<uint32_t> kEdges[3] = {
    {0, 1, 0x7F, 0x80, 0xFF, 0x5A},
    {0, 1, 0x7FFF, 0x8000, 0xFFFF, 0x5AA5},
    {0, 1, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x5AA5C33C},
};

// What is pending when the instruction starts: FLAGS' condition bits and the lazy record.
struct Prior {
    const char* what;
    uint64_t flags;
    LazyFlags lazy;
};
const Prior kPriors[] = {
    {"every condition flag set in FLAGS", COND, {0, 0, 0, LF_NONE, 0}},
    {"no condition flag set", 0, {0, 0, 0, LF_NONE, 0}},
    {"a pending byte SUB that borrowed", 0, {0, 1, 0xFF, LF_SUB8, 0}},
    {"a pending INC over CF set in FLAGS", FLAG_CF, {0x7F, 0, 0x80, LF_INC8, 0}},
};

struct Regs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

std::string Trace(const char* name, unsigned size, const Prior& p, uint32_t a, uint32_t b, uint32_t c = 0) {
    char text[200];
    std::snprintf(text, sizeof(text), "%s %s a=%X b=%X count=%X after %s", name, kSize[size], a, b, c, p.what);
    return text;
}

void Start(const Prior& p, const Regs& r) {
    guest_regs.eax = r.eax;
    guest_regs.ebx = r.ebx;
    guest_regs.ecx = r.ecx;
    guest_regs.edx = r.edx;
    guest_regs.flags = (guest_regs.flags & ~(COND | FLAG_DF)) | p.flags;
    cpu_state.direction = 1;
    lazy_flags = p.lazy;
}

// The instruction, given for the byte, word and dword forms by its byte opcode: word = +1,
// dword = 66h and +1.
std::vector<uint8_t> Sized(unsigned size, uint8_t opcode, std::vector<uint8_t> rest) {
    std::vector<uint8_t> code;
    if (size == 2) code.push_back(0x66);
    code.push_back(static_cast<uint8_t>(opcode + (size ? 1 : 0)));
    code.insert(code.end(), rest.begin(), rest.end());
    return code;
}

struct Outcome {
    RegisterFile regs;
    uint64_t flags;   // materialised condition flags and DF
};
Outcome Now() {
    const uint64_t f = LazyFlags_Materialize();
    return {guest_regs, f & (COND | FLAG_DF)};
}

// Runs the one instruction (a HLT after it) on the normal core from the state set_up makes.
template <class SetUp> void RunOne(CpuMachine& m, const std::vector<uint8_t>& code, SetUp&& set_up) {
    std::vector<uint8_t> bytes = code;
    bytes.push_back(0xF4);
    m.Code(bytes);
    set_up();
    CpuMachine::Run(1);
}
Outcome Interpret(CpuMachine& m, const std::vector<uint8_t>& code, const Prior& p, const Regs& r) {
    RunOne(m, code, [&] { Start(p, r); });
    EXPECT_EQ(guest_regs.eip, CpuMachine::CODE + code.size()) << "the instruction did not run alone";
    return Now();
}

// Calls a routine as a block's plain call does: entered with the stack 8 bytes off the ABI's
// alignment (past the red zone of this frame). The result is rax and rdx; callers take their
// widths.
struct CallResult {
    uint64_t rax, rdx;
};
template <class R, class... A>
CallResult PlainCallRegs(R (*fn)(A...), uint64_t a = 0, uint64_t b = 0) {
    CallResult result;
    register uint64_t rdi asm("rdi") = a;
    register uint64_t rsi asm("rsi") = b;
    asm volatile(
        "mov %%rsp, %%rbx\n\t"
        "sub $128, %%rsp\n\t"
        "and $-16, %%rsp\n\t"
        "sub $8, %%rsp\n\t"
        "call *%[fn]\n\t"
        "mov %%rbx, %%rsp"
        : "=a"(result.rax), "=d"(result.rdx), "+r"(rdi), "+r"(rsi)
        : [fn] "r"(reinterpret_cast<const void*>(fn))
        : "rbx", "rcx", "r8", "r9", "r10", "r11", "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5",
          "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15");
    return result;
}
template <class R, class... A>
uint64_t PlainCall(R (*fn)(A...), uint64_t a = 0, uint64_t b = 0) {
    return PlainCallRegs(fn, a, b).rax;
}
uint32_t Call32(BinaryFn fn, uint32_t a, uint32_t b) { return static_cast<uint32_t>(PlainCall(fn, a, b)); }
uint32_t Call32(UnaryFn fn, uint32_t a) { return static_cast<uint32_t>(PlainCall(fn, a)); }
uint32_t Call32(DoubleShiftFn fn, uint32_t a, uint32_t b, uint32_t c) { return fn(a, b, c); }   // an aligned call
bool CallBool(bool (*fn)(uint32_t), uint32_t a) { return (PlainCall(fn, a) & 0xFF) != 0; }
bool CallBool(bool (*fn)(uint32_t, uint32_t), uint32_t a, uint32_t b) { return (PlainCall(fn, a, b) & 0xFF) != 0; }
// A checked read as translated code takes it: the fault from al, the value from rdx.
CheckedRead CallRead(CheckedReadFn fn, uint32_t a) {
    const CallResult r = PlainCallRegs(fn, a);
    return {r.rax & 0xFF, r.rdx};
}

struct LazySnapshot {
    LazyFlags lazy;
    uint64_t flags;
    static LazySnapshot Take() { return {lazy_flags, guest_regs.flags}; }
    bool Same() const {
        return lazy.op1 == lazy_flags.op1 && lazy.op2 == lazy_flags.op2 && lazy.result == lazy_flags.result &&
               lazy.kind == lazy_flags.kind && lazy.carry_in == lazy_flags.carry_in && flags == guest_regs.flags;
    }
};

// A flag routine against the interpreter's result register (AL/AX/EAX); its twin (when it has one)
// against the same result, leaving the pending flags alone.
template <class Fn, class... Args>
void CheckPair(Fn flag, Fn twin, bool has_result, const Outcome& want, unsigned size, const Prior& p, const Regs& r,
               Args... args) {
    Start(p, r);
    const uint32_t got = Call32(flag, args...);
    const Outcome after = Now();
    if (has_result) {
        EXPECT_EQ(got & kMask[size], want.regs.eax & kMask[size]) << "flag routine";
    }
    EXPECT_EQ(after.flags, want.flags) << "flag routine";
    if (twin == flag) return;
    Start(p, r);
    const LazySnapshot before = LazySnapshot::Take();
    const uint32_t free_result = Call32(twin, args...);
    if (has_result) {
        EXPECT_EQ(free_result & kMask[size], want.regs.eax & kMask[size]) << "twin";
    }
    EXPECT_TRUE(before.Same()) << "the twin touched the pending flags";
}

// ---- ALU, single operand, shifts, double shifts ----

TEST(DynrecRoutines, AluMatchesTheInterpreterForEveryOperationAndSize) {
    CpuMachine m;
    struct Op {
        AluOp op;
        uint8_t opcode;   // op Eb,Gb
        const char* name;
    };
    const Op ops[] = {{ALU_ADD, 0x00, "ADD"}, {ALU_ADC, 0x10, "ADC"}, {ALU_SUB, 0x28, "SUB"},
                      {ALU_SBB, 0x18, "SBB"}, {ALU_CMP, 0x38, "CMP"}, {ALU_XOR, 0x30, "XOR"},
                      {ALU_AND, 0x20, "AND"}, {ALU_OR, 0x08, "OR"},   {ALU_TEST, 0x84, "TEST"}};
    for (const Op& o : ops)
        for (unsigned s = 0; s < 3; ++s)
            for (const Prior& p : kPriors)
                for (uint32_t a : kEdges[s])
                    for (uint32_t b : kEdges[s]) {
                        SCOPED_TRACE(Trace(o.name, s, p, a, b));
                        const Regs r{a | kJunk[s], b | kJunk[s]};
                        const Outcome want = Interpret(m, Sized(s, o.opcode, {0xD8}), p, r);   // op AL,BL
                        const bool result = o.op != ALU_CMP && o.op != ALU_TEST;
                        CheckPair(alu_flag[o.op][s], alu_free[o.op][s], result, want, s, p, r, r.eax, r.ebx);
                    }
}

TEST(DynrecRoutines, SingleOperandRoutinesMatchTheInterpreter) {
    CpuMachine m;
    struct Op {
        SopOp op;
        uint8_t opcode, modrm;   // on AL/AX/EAX
        const char* name;
    };
    const Op ops[] = {{SOP_INC, 0xFE, 0xC0, "INC"}, {SOP_DEC, 0xFE, 0xC8, "DEC"},
                      {SOP_NOT, 0xF6, 0xD0, "NOT"}, {SOP_NEG, 0xF6, 0xD8, "NEG"}};
    for (const Op& o : ops)
        for (unsigned s = 0; s < 3; ++s) {
            if (o.op == SOP_NOT) {
                EXPECT_EQ(sop_flag[o.op][s], sop_free[o.op][s]) << "NOT has one routine";
            }
            for (const Prior& p : kPriors)
                for (uint32_t a : kEdges[s]) {
                    SCOPED_TRACE(Trace(o.name, s, p, a, 0));
                    const Regs r{a | kJunk[s]};
                    const Outcome want = Interpret(m, Sized(s, o.opcode, {o.modrm}), p, r);
                    CheckPair(sop_flag[o.op][s], sop_free[o.op][s], true, want, s, p, r, r.eax);
                }
        }
}

const uint32_t kCounts[] = {0, 1, 2, 7, 8, 9, 15, 16, 17, 31, 32, 33};

TEST(DynrecRoutines, ShiftsAndRotatesMatchTheInterpreterForEveryCount) {
    CpuMachine m;
    const char* const names[8] = {"ROL", "ROR", "RCL", "RCR", "SHL", "SHR", "SAL", "SAR"};
    for (unsigned reg = 0; reg < 8; ++reg)
        for (unsigned s = 0; s < 3; ++s) {
            // RCL and RCR read CF and have no flag-free form.
            if (reg == 2 || reg == 3) {
                EXPECT_EQ(shift_flag[reg][s], shift_free[reg][s]);
            }
            for (const Prior& p : kPriors)
                for (uint32_t a : kEdges[s])
                    for (uint32_t c : kCounts) {
                        SCOPED_TRACE(Trace(names[reg], s, p, a, 0, c));
                        const Regs r{a | kJunk[s], 0, c};
                        const Outcome want = Interpret(m, Sized(s, 0xD2, {static_cast<uint8_t>(0xC0 | reg << 3)}), p, r);
                        CheckPair(shift_flag[reg][s], shift_free[reg][s], true, want, s, p, r, r.eax, c);
                    }
        }
}

TEST(DynrecRoutines, DoubleShiftsMatchTheInterpreterForEveryCount) {
    CpuMachine m;
    for (unsigned left = 0; left < 2; ++left)
        for (unsigned s = 1; s < 3; ++s)
            for (const Prior& p : kPriors)
                for (uint32_t a : kEdges[s])
                    for (uint32_t b : {0u, kMask[s], kEdges[s][5]})
                        for (uint32_t c : kCounts) {
                            SCOPED_TRACE(Trace(left ? "SHRD" : "SHLD", s, p, a, b, c));
                            const Regs r{a, b, c};
                            std::vector<uint8_t> code = {0x0F, static_cast<uint8_t>(left ? 0xAD : 0xA5), 0xD8};
                            if (s == 2) code.insert(code.begin(), 0x66);
                            const Outcome want = Interpret(m, code, p, r);   // SHxD AX,BX,CL
                            CheckPair(dshift_flag[left][s - 1], dshift_free[left][s - 1], true, want, s, p, r, a, b, c);
                        }
}

// SHLD and SHRD keep AF: it is the previous instruction's whether or not that one's flags were
// materialised before, as a core that materialises at other points (block ends, slice ends)
// must see it too.
TEST(DynrecRoutines, DoubleShiftsKeepThePreviousInstructionsAuxiliaryCarry) {
    CpuMachine m;
    struct Case {
        const char* what;
        LazyFlags previous;
        uint64_t stale_flags;
        bool af;
    };
    const Case cases[] = {
        {"after an ADD that carried out of bit 3, FLAGS' AF clear", {0x0F, 0x01, 0x10, LF_ADD8, 0}, 0, true},
        {"after an ADD that did not, FLAGS' AF set", {0x10, 0x10, 0x20, LF_ADD8, 0}, FLAG_AF, false},
        {"after an INC to 10h", {0x0F, 0, 0x10, LF_INC8, 0}, 0, true},
    };
    for (const Case& c : cases)
        for (bool settled : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.what << (settled ? ", materialised first" : ""));
            const Prior p{c.what, c.stale_flags, c.previous};
            const auto start = [&] {
                Start(p, {0x1234, 0x8765, 4});
                if (settled) LazyFlags_Materialize();
            };
            RunOne(m, {0x0F, 0xA5, 0xD8}, start);   // SHLD AX,BX,CL
            EXPECT_EQ((LazyFlags_Materialize() & FLAG_AF) != 0, c.af) << "interpreter";
            start();
            Call32(dshift_flag[0][0], 0x1234, 0x8765, 4);
            EXPECT_EQ((LazyFlags_Materialize() & FLAG_AF) != 0, c.af) << "routine";
        }
}

// ---- conditions ----

TEST(DynrecRoutines, ConditionsMatchTheInterpretersSetcc) {
    CpuMachine m;
    // Pending records left by the interpreter's own ALU, INC, NEG and shift instructions, and
    // every combination of condition bits in FLAGS with nothing pending.
    struct Source {
        std::vector<uint8_t> code;
        Regs regs;
    };
    std::vector<Source> sources;
    for (unsigned s = 0; s < 3; ++s)
        for (uint8_t opcode : {0x00, 0x10, 0x28, 0x18, 0x20, 0x30})
            for (uint32_t a : kEdges[s])
                for (uint32_t b : kEdges[s]) sources.push_back({Sized(s, opcode, {0xD8}), {a, b}});
    for (unsigned s = 0; s < 3; ++s)
        for (uint32_t a : kEdges[s]) {
            sources.push_back({Sized(s, 0xFE, {0xC0}), {a}});                  // INC
            sources.push_back({Sized(s, 0xF6, {0xD8}), {a}});                  // NEG
            sources.push_back({Sized(s, 0xD2, {0xE0}), {a, 0, 1}});            // SHL by 1
            sources.push_back({Sized(s, 0xD2, {0xF8}), {a, 0, 31}});           // SAR by 31
        }
    for (uint64_t bits = 0; bits < 64; ++bits) {
        uint64_t f = 0;
        const uint64_t each[6] = {FLAG_CF, FLAG_PF, FLAG_AF, FLAG_ZF, FLAG_SF, FLAG_OF};
        for (unsigned i = 0; i < 6; ++i)
            if (bits >> i & 1) f |= each[i];
        sources.push_back({{0x90}, {}});   // NOP: nothing pending
        sources.back().regs.edx = static_cast<uint32_t>(f);
    }
    for (const Source& src : sources) {
        m.Code(src.code);
        Start(kPriors[1], src.regs);
        if (src.code[0] == 0x90) guest_regs.flags |= src.regs.edx;
        CpuMachine::Run(1);
        const LazyFlags lazy = lazy_flags;
        const uint64_t flags = guest_regs.flags;
        for (unsigned cc = 0; cc < 16; ++cc) {
            SCOPED_TRACE(testing::Message() << "cc " << cc << " after record kind " << lazy.kind << " op1 "
                                            << std::hex << lazy.op1 << " op2 " << lazy.op2 << " flags " << flags);
            m.Code({0x0F, static_cast<uint8_t>(0x90 + cc), 0xC0, 0xF4});   // SETcc AL
            guest_regs.eax = 0x55;
            lazy_flags = lazy;
            guest_regs.flags = flags;
            CpuMachine::Run(1);
            const uint32_t want = guest_regs.eax & 0xFF;
            lazy_flags = lazy;
            guest_regs.flags = flags;
            EXPECT_EQ(static_cast<uint32_t>(PlainCall(condition[cc])), want);
        }
    }
}

// ---- multiply and divide ----

constexpr uint32_t DE_HANDLER = 0x2000;

struct MulDivRun {
    bool faulted;
    Outcome out;
};
// MUL, IMUL, DIV or IDIV of the accumulator pair by BL/BX/EBX on the interpreter; a divide
// error is delivered there through vector 0.
MulDivRun InterpretMulDiv(CpuMachine& m, unsigned op, unsigned s, const Prior& p, const Regs& r) {
    MEMORY_WriteByte(DE_HANDLER, 0xF4);
    CpuMachine::Vector(EXC_DE, 0, DE_HANDLER);
    std::vector<uint8_t> code = Sized(s, 0xF6, {static_cast<uint8_t>(0xE3 | (4 + op) << 3)});
    code.push_back(0xF4);
    m.Code(code);
    Start(p, r);
    CpuMachine::Run(1);
    const bool faulted = guest_regs.eip == DE_HANDLER;
    if (!faulted) {
        EXPECT_EQ(guest_regs.eip, CpuMachine::CODE + code.size() - 1);
    }
    return {faulted, Now()};
}

// The routine from the same state: a divide error is recorded, not delivered, and changes nothing.
void CheckMulDiv(unsigned op, unsigned s, const Prior& p, const Regs& r, const MulDivRun& want) {
    Start(p, r);
    cpu_state.exception = {0xFF, 0xFF};
    const uint32_t eip = guest_regs.eip;
    const bool fault = CallBool(muldiv[op][s], r.ebx);
    EXPECT_EQ(fault, want.faulted);
    if (fault) {
        EXPECT_EQ(cpu_state.exception.number, EXC_DE);
        EXPECT_EQ(cpu_state.exception.error_code, 0u);
        EXPECT_EQ(guest_regs.eax, r.eax);
        EXPECT_EQ(guest_regs.edx, r.edx);
        EXPECT_EQ(guest_regs.eip, eip);
        return;
    }
    const Outcome got = Now();
    EXPECT_EQ(got.regs.eax, want.out.regs.eax);
    EXPECT_EQ(got.regs.edx, want.out.regs.edx);
    EXPECT_EQ(got.flags, want.out.flags);
    EXPECT_EQ(cpu_state.exception.number, 0xFFu) << "an exception was recorded";
}

TEST(DynrecRoutines, MultiplyAndDivideMatchTheInterpreter) {
    CpuMachine m;
    const char* const names[4] = {"MUL", "IMUL", "DIV", "IDIV"};
    unsigned faults = 0;
    for (unsigned op = 0; op < 4; ++op)
        for (unsigned s = 0; s < 3; ++s)
            for (uint32_t a : kEdges[s])
                for (uint32_t d : {0u, 1u, kEdges[s][2], kMask[s]})
                    for (uint32_t b : kEdges[s]) {
                        // Bytes take the dividend from AX: d goes into AH.
                        const uint32_t eax = s == 0 ? (a | (d & 0xFF) << 8) | 0xABCD0000 : a;
                        const uint32_t edx = s == 0 ? 0x12345678 : d | kJunk[s];
                        const Regs r{eax, b | kJunk[s], 0, edx};
                        SCOPED_TRACE(Trace(names[op], s, kPriors[2], eax, b, edx));
                        const MulDivRun want = InterpretMulDiv(m, op, s, kPriors[2], r);
                        faults += want.faulted;
                        CheckMulDiv(op, s, kPriors[2], r, want);
                    }
    EXPECT_GT(faults, 0u);
}

TEST(DynrecRoutines, DivideErrorsAreRecordedAtEverySizeWithoutAHostTrap) {
    CpuMachine m;
    struct Case {
        const char* what;
        unsigned op, size;
        uint32_t eax, edx, divisor;
    };
    const Case cases[] = {
        {"DIV byte by zero", 2, 0, 0x0100, 0, 0},
        {"DIV byte overflow", 2, 0, 0x0100, 0, 1},
        {"IDIV byte most negative by -1", 3, 0, 0x8000, 0, 0xFF},
        {"IDIV byte quotient 128", 3, 0, 0xFF80, 0, 0xFF},
        {"DIV word by zero", 2, 1, 0, 0, 0},
        {"DIV word overflow", 2, 1, 0, 1, 1},
        {"IDIV word most negative by -1", 3, 1, 0, 0x8000, 0xFFFF},
        {"IDIV word quotient 8000h", 3, 1, 0x8000, 0xFFFF, 0xFFFF},
        {"DIV dword by zero", 2, 2, 5, 0, 0},
        {"DIV dword overflow", 2, 2, 0, 1, 1},
        {"DIV dword largest dividend by 1", 2, 2, 0xFFFFFFFF, 0xFFFFFFFF, 1},
        {"IDIV dword most negative by -1", 3, 2, 0, 0x80000000, 0xFFFFFFFF},
        {"IDIV dword quotient 80000000h", 3, 2, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFF},
        {"IDIV dword by zero", 3, 2, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Regs r{c.eax, c.divisor, 0, c.edx};
        const MulDivRun want = InterpretMulDiv(m, c.op, c.size, kPriors[0], r);
        EXPECT_TRUE(want.faulted) << "the interpreter took no divide error";
        CheckMulDiv(c.op, c.size, kPriors[0], r, want);
    }
}

TEST(DynrecRoutines, TwoOperandImulAndSignExtensionsMatchTheInterpreter) {
    CpuMachine m;
    for (unsigned s = 1; s < 3; ++s)
        for (const Prior& p : kPriors)
            for (uint32_t a : kEdges[s])
                for (uint32_t b : kEdges[s]) {
                    SCOPED_TRACE(Trace("IMUL2", s, p, a, b));
                    const Regs r{a | kJunk[s], b | kJunk[s]};
                    std::vector<uint8_t> code = {0x0F, 0xAF, 0xC3};   // IMUL AX,BX
                    if (s == 2) code.insert(code.begin(), 0x66);
                    const Outcome want = Interpret(m, code, p, r);
                    Start(p, r);
                    const uint32_t got = Call32(s == 1 ? &Imul2Word : &Imul2Dword, r.eax, r.ebx);
                    EXPECT_EQ(got & kMask[s], want.regs.eax & kMask[s]);
                    EXPECT_EQ(Now().flags, want.flags);
                }
    for (unsigned s = 0; s < 3; ++s)
        for (uint32_t a : kEdges[s]) {
            SCOPED_TRACE(testing::Message() << "sign extension of " << std::hex << a);
            const uint32_t eax = a | (s == 2 ? 0 : 0x5A5A0000);
            const Regs r{eax, 0, 0, 0x12345678};
            if (s < 2) {   // CBW, CWDE: AX or EAX
                const uint32_t want = Interpret(m, s == 0 ? std::vector<uint8_t>{0x98} : std::vector<uint8_t>{0x66, 0x98},
                                                kPriors[0], r).regs.eax;
                const uint32_t got = Call32(s == 0 ? &Cbw : &Cwde, eax);
                EXPECT_EQ(got & kMask[s + 1], want & kMask[s + 1]);
            }
            if (s > 0) {   // CWD, CDQ: DX or EDX
                const uint32_t want = Interpret(m, s == 1 ? std::vector<uint8_t>{0x99} : std::vector<uint8_t>{0x66, 0x99},
                                                kPriors[0], r).regs.edx;
                const uint32_t got = Call32(s == 1 ? &Cwd : &Cdq, eax);
                EXPECT_EQ(got & kMask[s], want & kMask[s]);
            }
        }
}

TEST(DynrecRoutines, FlagInstructionsMatchTheInterpreter) {
    CpuMachine m;
    struct Op {
        const char* name;
        uint8_t opcode;
        void (*routine)();
    };
    const Op ops[] = {{"CLC", 0xF8, &Clc}, {"STC", 0xF9, &Stc}, {"CMC", 0xF5, &Cmc}, {"CLD", 0xFC, &Cld},
                      {"STD", 0xFD, &Std}, {"SAHF", 0x9E, nullptr}};
    for (const Op& o : ops)
        for (const Prior& p : kPriors)
            for (uint32_t ah : {0x00u, 0xFFu, 0xD5u, 0x2Au}) {
                SCOPED_TRACE(testing::Message() << o.name << " AH " << std::hex << ah << " after " << p.what);
                const Regs r{ah << 8 | 0x33};
                const Outcome want = Interpret(m, {o.opcode}, p, r);
                const int32_t direction = cpu_state.direction;
                Start(p, r);
                if (o.routine) PlainCall(o.routine);
                else PlainCall(&Sahf, r.eax);
                EXPECT_EQ(Now().flags, want.flags);
                EXPECT_EQ(cpu_state.direction, direction);
            }
}

// ---- stack ----

TEST(DynrecRoutines, StackRoutinesMatchTheInterpreter) {
    CpuMachine m;
    struct Op {
        const char* name;
        std::vector<uint8_t> code;
        void (*run)();
        void (*routine)() = nullptr;
    };
    const Op ops[] = {
        {"PUSH AX", {0x50}, [] { PlainCall(&PushWord, guest_regs.eax); }},
        {"PUSH EAX", {0x66, 0x50}, [] { PlainCall(&PushDword, guest_regs.eax); }},
        {"POP AX", {0x58}, [] { guest_regs.eax = (guest_regs.eax & 0xFFFF0000u) | (PlainCall(&PopWord) & 0xFFFF); }},
        {"POP EAX", {0x66, 0x58}, [] { guest_regs.eax = static_cast<uint32_t>(PlainCall(&PopDword)); }},
        {"PUSHA", {0x60}, nullptr, &Pusha},
        {"PUSHAD", {0x66, 0x60}, nullptr, &Pushad},
        {"POPA", {0x61}, nullptr, &Popa},
        {"POPAD", {0x66, 0x61}, nullptr, &Popad},
        {"LEAVE", {0xC9}, nullptr, &LeaveWord},
        {"LEAVE 32", {0x66, 0xC9}, nullptr, &LeaveDword},
    };
    // The 16-bit stack keeps ESP's upper half and wraps SP; at 9001h and 8FFFh pushes and pops
    // cross a page end.
    const uint32_t stacks[] = {0x9000, 0x0000, 0x0002, 0xFFFE, 0xABCD9010, 0x9001, 0x8FFF};
    std::vector<uint8_t> pattern(0x10000), after_interpreter(0x10000);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 7 + 3);
    uint8_t* ram = MEMORY_HostBase();
    const uint32_t base = 0x80000;   // SS = 8000h, away from the code
    for (const Op& o : ops)
        for (uint32_t esp : stacks) {
            SCOPED_TRACE(testing::Message() << o.name << " ESP " << std::hex << esp);
            const auto set_up = [&] {
                std::memcpy(ram + base, pattern.data(), pattern.size());
                CPU_SetSegGeneral(SEG_SS, base >> 4);
                guest_regs = {0x11112222, 0x33334444, 0x55556666, 0x77778888, esp, 0x9999AAAA ^ esp, 0xBBBBCCCC, 0xDDDDEEEE,
                              guest_regs.eip, guest_regs.flags};
                guest_regs.ebp = (esp & 0xFFFF0000u) | 0x9100;
            };
            RunOne(m, o.code, set_up);
            const RegisterFile want = guest_regs;
            std::memcpy(after_interpreter.data(), ram + base, after_interpreter.size());
            set_up();
            if (o.routine) PlainCall(o.routine);
            else o.run();
            EXPECT_EQ(std::memcmp(after_interpreter.data(), ram + base, after_interpreter.size()), 0) << "stack memory";
            const uint32_t* got_regs = &guest_regs.eax;
            const uint32_t* want_regs = &want.eax;
            for (unsigned i = 0; i < 8; ++i) EXPECT_EQ(got_regs[i], want_regs[i]) << "register " << i;
        }
}

// ---- strings ----

constexpr uint32_t DS_BASE = 0x20000, ES_BASE = 0x40000;

struct StringCase {
    const char* what;
    unsigned kind, size;   // 0 MOVS, 1 LODS, 2 STOS
    bool a32;
    int32_t direction;
    uint32_t count, esi, edi;
};
const StringCase kStrings[] = {
    {"MOVSB forwards", 0, 0, false, 1, 5, 0x10, 0x20},
    {"MOVSW with SI and DI wrapping at 64 KB", 0, 1, false, 1, 3, 0xFFFF, 0xFFFE},
    {"MOVSD backwards below 0 with 16-bit indexes", 0, 2, false, -1, 4, 0x0002, 0x0006},
    {"MOVSW with 32-bit indexes past 64 KB", 0, 1, true, 1, 4, 0xFFFC, 0xFFFE},
    {"MOVSB keeps the upper halves with 16-bit indexes", 0, 0, false, 1, 3, 0xABCDFFFE, 0x12340010},
    {"LODSB backwards", 1, 0, false, -1, 3, 0x0001, 0},
    {"LODSD", 1, 2, false, 1, 2, 0xFFFE, 0},
    {"STOSW backwards wrapping", 2, 1, false, -1, 4, 0, 0x0002},
    {"STOSD with 32-bit indexes", 2, 2, true, 1, 7, 0, 0xFFF0},
    {"STOSB with a count of 0", 2, 0, false, 1, 0, 0, 0x40},
    {"MOVSD with a count of 0", 0, 2, true, -1, 0, 0x30, 0x40},
    {"a 16-bit count reads CX only", 2, 0, false, 1, 0x10003, 0, 0x50},
};

void FillStringMemory() {
    uint8_t* ram = MEMORY_HostBase();
    for (uint32_t i = 0; i < 0x20000; ++i) ram[DS_BASE + i] = static_cast<uint8_t>(i * 13 + 1);
    std::memset(ram + ES_BASE, 0xEE, 0x20000);
}
void StringRegisters(const StringCase& c) {
    CPU_SetSegGeneral(SEG_DS, DS_BASE >> 4);
    CPU_SetSegGeneral(SEG_ES, ES_BASE >> 4);
    guest_regs.esi = c.esi;
    guest_regs.edi = c.edi;
    guest_regs.ecx = c.count;
    guest_regs.eax = 0x8899AABB;
    CPU_WriteFlags(c.direction < 0 ? FLAG_DF : 0, FLAG_DF);
}
uint32_t CallString(const StringCase& c) {
    const uint32_t edx = c.kind == 2 ? ES_BASE : DS_BASE;
    return string_ops[c.kind][c.size][c.a32 ? 1 : 0](guest_regs.ecx, c.direction, edx, ES_BASE);
}

TEST(DynrecRoutines, StringRoutinesMatchTheInterpretersRep) {
    CpuMachine m;
    const uint8_t opcodes[3] = {0xA4, 0xAC, 0xAA};
    std::vector<uint8_t> want_memory(0x40000);
    for (const StringCase& c : kStrings) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> code;
        if (c.a32) code.push_back(0x67);
        code.push_back(0xF3);
        for (uint8_t b : Sized(c.size, opcodes[c.kind], {})) code.push_back(b);
        code.push_back(0xF4);
        m.Code(code);
        FillStringMemory();
        StringRegisters(c);
        ASSERT_TRUE(CpuMachine::RunToHalt(1));
        const RegisterFile want = guest_regs;
        std::memcpy(want_memory.data(), MEMORY_HostBase() + DS_BASE, want_memory.size());

        FillStringMemory();
        StringRegisters(c);
        cycles_left_slice = 100000;
        const uint32_t left = CallString(c);
        EXPECT_EQ(left, 0u);
        EXPECT_EQ(cycles_left_slice, 100000 - static_cast<int32_t>(c.a32 ? c.count : c.count & 0xFFFF))
            << "one unit of the budget per element";
        EXPECT_EQ(guest_regs.esi, want.esi);
        EXPECT_EQ(guest_regs.edi, want.edi);
        EXPECT_EQ(guest_regs.eax, want.eax);
        EXPECT_EQ(std::memcmp(want_memory.data(), MEMORY_HostBase() + DS_BASE, want_memory.size()), 0) << "memory";
    }
}

TEST(DynrecRoutines, AStringLongerThanTheSliceRunsWhatTheSliceHoldsAndLeavesTheRest) {
    CpuMachine m;
    struct Case {
        const char* what;
        uint32_t count;
        int32_t cycles;
        uint32_t done, left;
        int32_t cycles_after;
    };
    const Case cases[] = {
        {"ten words in a slice of three", 10, 3, 3, 7, 0},
        {"as many as the slice holds", 4, 4, 4, 0, 0},
        {"one fewer than the slice", 4, 5, 4, 0, 1},
        {"a slice already used up", 6, 0, 0, 6, 0},
        {"a slice overdrawn", 6, -3, 0, 6, -3},
    };
    const StringCase stos{"STOSW", 2, 1, false, 1, 0, 0, 0x100};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FillStringMemory();
        StringCase s = stos;
        s.count = c.count;
        StringRegisters(s);
        cycles_left_slice = c.cycles;
        EXPECT_EQ(CallString(s), c.left);
        EXPECT_EQ(cycles_left_slice, c.cycles_after);
        EXPECT_EQ(guest_regs.edi, 0x100 + 2 * c.done);
        const uint8_t* es = MEMORY_HostBase() + ES_BASE;
        for (uint32_t i = 0; i < 12; ++i)
            EXPECT_EQ(es[0x100 + 2 * i], i < c.done ? 0xBB : 0xEE) << "element " << i;
    }
}

// ---- checked memory ----

constexpr uint32_t DIRECTORY = 0x70000, TABLE = 0x71000;

void SetPhys32(uint32_t a, uint32_t v) { std::memcpy(MEMORY_HostBase() + a, &v, 4); }

// Identity paging of the first 4 MB, user and writable, and paging on.
void IdentityPaging() {
    SetPhys32(DIRECTORY, TABLE | 7);
    for (uint32_t p = 0; p < 1024; ++p) SetPhys32(TABLE + 4 * p, p << 12 | 7);
    PAGING_SetDirectoryBase(DIRECTORY);
    PAGING_SetEnabled(true);
}

TEST(DynrecRoutines, CheckedAccessesReadAndWriteAcrossPageEnds) {
    CpuMachine m;
    struct Case {
        unsigned size;
        uint32_t address;
    };
    // In the page, and crossing at FFFh (word) and FFDh-FFFh (dword); each twice, the first
    // time through the page's first-touch handler, then through the linked host pointer.
    const Case cases[] = {{0, 0x5FFF}, {1, 0x5FFE}, {1, 0x5FFF}, {2, 0x5FFC}, {2, 0x5FFD}, {2, 0x5FFE}, {2, 0x5FFF},
                          {0, 0x8000}, {1, 0x9FFF}, {2, 0xAFFE}};
    // Without paging the pages lie side by side in RAM; with it, the pages after each page end
    // come from elsewhere, so a read or write that ran on past the end would reach other bytes.
    for (bool paged : {false, true}) {
        if (paged) {
            IdentityPaging();
            for (uint32_t page : {0x6u, 0xAu, 0xBu}) SetPhys32(TABLE + 4 * page, (0x50 + page) << 12 | 7);
            PAGING_FlushLinked();
        }
        for (int pass = 0; pass < 2; ++pass)
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << kSize[c.size] << " at " << std::hex << c.address << " pass " << pass
                                                << (paged ? " paged" : ""));
                if (pass == 0) PAGING_FlushLinked();
                uint8_t expect[8];
                for (uint32_t i = 0; i < 8; ++i) {
                    expect[i] = static_cast<uint8_t>(0x31 + 0x10 * i);
                    MEMORY_WriteByte(c.address - 2 + i, expect[i]);
                }
                if (pass == 0) PAGING_FlushLinked();
                uint32_t want = 0;
                std::memcpy(&want, expect + 2, 1u << c.size);
                const CheckedRead got = CallRead(read_checked[c.size], c.address);
                EXPECT_EQ(got.fault, 0u);
                EXPECT_EQ(got.value, uint64_t{want}) << "the value zero-extended";

                const uint32_t value = 0xC1C2C3C4;
                if (pass == 0) PAGING_FlushLinked();
                EXPECT_FALSE(CallBool(write_checked[c.size], c.address, value | (c.size == 0 ? 0x5A00 : 0)));
                std::memcpy(expect + 2, &value, 1u << c.size);
                for (uint32_t i = 0; i < 8; ++i)
                    EXPECT_EQ(MEMORY_ReadByte(c.address - 2 + i), expect[i]) << "byte " << i;
            }
    }
    PAGING_SetEnabled(false);
}

TEST(DynrecRoutines, CheckedAccessesToAPageThatIsNotPresentRecordTheFaultAndWriteNothing) {
    CpuMachine m;
    uint8_t* ram = MEMORY_HostBase();
    IdentityPaging();
    SetPhys32(TABLE + 4 * 0x300, 0x300006);   // page 300h not present
    PAGING_FlushLinked();
    struct Case {
        const char* what;
        unsigned size;
        uint32_t address, cr2;
        bool store;
    };
    // A store crossing into the page must leave the bytes before it alone too: the instruction
    // is redone after the fault, and a read-modify-write would read its own half-stored result.
    const Case cases[] = {
        {"byte load", 0, 0x300123, 0x300123, false},
        {"word load", 1, 0x300FFE, 0x300FFE, false},
        {"dword store", 2, 0x300100, 0x300100, true},
        {"byte store", 0, 0x300FFF, 0x300FFF, true},
        {"word load crossing into the page", 1, 0x2FFFFF, 0x300000, false},
        {"dword load crossing into the page", 2, 0x2FFFFD, 0x300000, false},
        {"word store crossing out of the page", 1, 0x300FFF, 0x300FFF, true},
        {"word store crossing into the page", 1, 0x2FFFFF, 0x300000, true},
        {"dword store crossing into the page", 2, 0x2FFFFE, 0x300000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t i = 0; i < 8; ++i) ram[c.address - 2 + i] = 0x77;
        cpu_state.exception = {0xFF, 0xFF};
        paging_state.cr2 = 0;
        const bool fault = c.store ? CallBool(write_checked[c.size], c.address, 0xA1A2A3A4)
                                    : CallRead(read_checked[c.size], c.address).fault != 0;
        EXPECT_TRUE(fault);
        EXPECT_EQ(cpu_state.exception.number, 14u);
        EXPECT_EQ(cpu_state.exception.error_code, c.store ? 2u : 0u) << "not present, supervisor";
        EXPECT_EQ(paging_state.cr2, c.cr2);
        EXPECT_EQ(paging_state.fault_count, 0u) << "the fault was delivered instead of recorded";
        for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(ram[c.address - 2 + i], 0x77) << "byte " << i;
    }
    // A user store crossing into a page that user code may only read: the page is linked for
    // reading first (the 486 setting links it read-only), so its store goes to the read-only
    // link's handler.
    const uint64_t saved_arch = cpu_arch_type;
    cpu_arch_type = CPU_ARCH_486;
    SetPhys32(TABLE + 4 * 0x302, 0x302005);
    PAGING_FlushLinked();
    cpu_state.cpl = 3;
    ASSERT_EQ(CallRead(read_checked[0], 0x302000).fault, 0u);
    for (uint32_t i = 0; i < 4; ++i) ram[0x301FFE + i] = 0x77;
    cpu_state.exception = {0xFF, 0xFF};
    EXPECT_TRUE(CallBool(write_checked[2], 0x301FFE, 0xA1A2A3A4));
    EXPECT_EQ(cpu_state.exception.number, 14u);
    EXPECT_EQ(cpu_state.exception.error_code, 7u);
    EXPECT_EQ(paging_state.cr2, 0x302000u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(ram[0x301FFE + i], 0x77) << "byte " << i;
    cpu_state.cpl = 0;
    cpu_arch_type = saved_arch;
    PAGING_SetEnabled(false);
}

// A checked write into translated code reaches the code page's own check, also on the write
// that first links the page: a hit of the running block is refused and reported for the
// interpreter to redo; every change frees the translations it hits.
TEST(DynrecRoutines, CheckedWritesToTranslatedCodeGoThroughTheCodePagesCheck) {
    struct Case {
        const char* what;
        unsigned size;
        uint32_t address;
        bool running, fault, freed;
    };
    constexpr uint32_t CODE = CpuMachine::CODE;
    const Case cases[] = {
        {"byte into the running block", 0, CODE + 2, true, true, true},
        {"word into the running block", 1, CODE + 1, true, true, true},
        {"dword into the running block", 2, CODE, true, true, true},
        {"dword from the page before into the running block", 2, CODE - 2, true, true, true},
        {"byte into a block that is not running", 0, CODE + 3, false, false, true},
        {"word crossing into a block that is not running", 1, CODE - 1, false, false, true},
        {"dword past the code", 2, CODE + 8, true, false, false},
    };
    for (bool paged : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (paged ? ", paging on" : ""));
            DynrecMachine m;
            if (paged) IdentityPaging();
            m.Guest({0x40, 0x41, 0x42, 0x43, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90});
            CacheBlock* b = HandBlock(CODE, 4);
            ASSERT_NE(b, nullptr);
            PAGING_FlushLinked();   // the store below is the one that links the page again
            uint8_t code_before[4];
            std::memcpy(code_before, MEMORY_HostBase() + CODE, 4);
            cpu_state.exception.number = 0;
            dynrec_running_block = c.running ? b : nullptr;
            const uint32_t value = 0xA1B2C3D4;
            const bool fault = CallBool(write_checked[c.size], c.address, value);
            dynrec_running_block = nullptr;
            EXPECT_EQ(fault, c.fault);
            EXPECT_EQ(cpu_state.exception.number, c.fault ? DYNREC_SMC_EXCEPTION : 0u);
            EXPECT_EQ(b->page == nullptr, c.freed);
            if (c.fault) {
                EXPECT_EQ(std::memcmp(MEMORY_HostBase() + CODE, code_before, 4), 0) << "the running block's bytes changed";
            } else {
                uint32_t stored = 0;
                std::memcpy(&stored, MEMORY_HostBase() + c.address, 1u << c.size);
                EXPECT_EQ(stored, value & kMask[c.size]);
            }
            EXPECT_EQ(CacheInvariants(), "");
            PAGING_SetEnabled(false);
        }
    }
}

// Stores to code-free bytes of a linked code page, from the checked write and from a push:
// memory takes them while the page holds a block, an idle page still counts them down, a ROM
// code page keeps its bytes.
TEST(DynrecRoutines, CodeFreeStoresIntoACodePageKeepItsCountdownAndItsRom) {
    struct Case {
        const char* what;
        bool push, idle, rom;
    };
    const Case cases[] = {
        {"checked write, page with a block", false, false, false},
        {"checked write, idle page", false, true, false},
        {"checked write, ROM page with a block", false, false, true},
        {"push, page with a block", true, false, false},
        {"push, idle page", true, true, false},
        {"push, ROM page with a block", true, false, true},
    };
    constexpr uint32_t PAGE = 0x6000, AT = PAGE + 0x800;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DynrecMachine m;
        if (c.rom) MEMORY_InstallPageHandler(PAGE >> 12, 1, &MEMORY_ROMHandler());
        uint8_t* ram = MEMORY_HostBase();
        std::memset(ram + PAGE, 0x40, 4);
        ram[AT] = 0x11;
        ram[AT + 1] = 0x22;
        PAGING_FlushLinked();
        CacheBlock* b = HandBlock(PAGE, 4);
        ASSERT_NE(b, nullptr);
        CodePageHandlerDynRec* page = CodePageOf(PAGE);
        ASSERT_NE(page, nullptr);
        if (c.idle) MEMORY_WriteByte(PAGE, 0x48);   // frees the block: the countdown starts at 16
        ASSERT_EQ(b->page == nullptr, c.idle);
        MEMORY_WriteByte(AT + 0x100, MEMORY_ReadByte(AT + 0x100));   // links the page, changes nothing
        ASSERT_EQ(paging_state.write_handler[PAGE >> 12], page);
        const uint64_t countdown = page->release_countdown;
        if (c.push) {
            CPU_SetSegGeneral(SEG_SS, PAGE >> 4);
            guest_regs.esp = 0x802;
            PlainCall(&PushWord, 0xBEEF);
            EXPECT_EQ(guest_regs.esp, 0x800u);
        } else {
            EXPECT_FALSE(CallBool(write_checked[1], AT, 0xBEEF));
        }
        EXPECT_EQ(ram[AT] | ram[AT + 1] << 8, c.rom ? 0x2211 : 0xBEEF);
        EXPECT_EQ(page->release_countdown, c.idle ? countdown - 1 : countdown);
        EXPECT_EQ(CacheInvariants(), "");
    }
}

// ---- x87 ----

void FpuWithRounding(uint32_t rounding) {
    FPU_Reset();
    fpu_state.cw = static_cast<uint16_t>(0x037F | rounding << 10);
    fpu_state.cw_masked = fpu_state.cw | 0x3F;
    fpu_state.round = static_cast<FpuRounding>(rounding);
}
bool SameFpu(const FpuState& a, const FpuState& b) {
    return std::memcmp(a.st, b.st, sizeof(a.st)) == 0 && std::memcmp(a.tag, b.tag, sizeof(a.tag)) == 0 &&
           a.cw == b.cw && a.sw == b.sw && a.top == b.top && a.round == b.round;
}

TEST(DynrecRoutines, FpuEscapesMatchTheInterpreter) {
    CpuMachine m;
    constexpr uint32_t OPERAND = 0x3000;
    struct Case {
        const char* what;
        std::vector<uint8_t> code;   // escape, ModRM [, 16-bit address]
        double st0, st1;
        uint32_t rounding;
    };
    const uint8_t lo = OPERAND & 0xFF, hi = OPERAND >> 8;
    std::vector<Case> cases = {
        {"FLD m80", {0xDB, 0x2E, lo, hi}, 1.5, 0, 0},
        {"FSTP m80", {0xDB, 0x3E, lo, hi}, -1234.0625, 2, 0},
        {"FADD ST,ST(1)", {0xD8, 0xC1}, 2.5, 0.25, 0},
        {"FXCH ST(1)", {0xD9, 0xC9}, 3, 4, 0},
        {"FCOMPP", {0xDE, 0xD9}, 1, 2, 0},
        {"FSQRT", {0xD9, 0xFA}, 2, 0, 0},
    };
    for (uint32_t rounding = 0; rounding < 4; ++rounding)
        for (double v : {2.5, -2.5, 3.5, -1.5, 70000.7}) {
            cases.push_back({"FIST m16", {0xDF, 0x16, lo, hi}, v, 0, rounding});
            cases.push_back({"FISTP m32", {0xDB, 0x1E, lo, hi}, v, 0, rounding});
            cases.push_back({"FISTP m64", {0xDF, 0x3E, lo, hi}, v * 1e9, 0, rounding});
            cases.push_back({"FRNDINT", {0xD9, 0xFC}, v, 0, rounding});
        }
    uint8_t* ram = MEMORY_HostBase();
    const uint8_t m80[10] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0xFF, 0x3F};   // 1.5
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " of " << c.st0 << " rounding " << c.rounding);
        const auto set_up = [&] {
            FpuWithRounding(c.rounding);
            for (unsigned i = 0; i < 9; ++i) fpu_state.st[i] = -99.0 + i;
            fpu_state.top = 6;
            fpu_state.st[6] = c.st0;
            fpu_state.st[7] = c.st1;
            fpu_state.tag[6] = fpu_state.tag[7] = TAG_Valid;
            std::memset(ram + OPERAND, 0xCC, 16);
            std::memcpy(ram + OPERAND, m80, sizeof(m80));
            CPU_SetSegGeneral(SEG_DS, 0);
        };
        RunOne(m, c.code, set_up);
        const FpuState want = fpu_state;
        uint8_t want_memory[16];
        std::memcpy(want_memory, ram + OPERAND, 16);

        set_up();
        if (c.code[1] >= 0xC0) FpuEscReg(c.code[0] - 0xD8u, c.code[1]);
        else FpuEscMem(c.code[0] - 0xD8u, c.code[1], OPERAND);
        EXPECT_TRUE(SameFpu(fpu_state, want));
        EXPECT_EQ(std::memcmp(ram + OPERAND, want_memory, 16), 0) << "memory operand";
    }
}

}  // namespace
