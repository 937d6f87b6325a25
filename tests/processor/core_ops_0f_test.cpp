// The 32-bit and 0F instructions that the recorded 286 data cannot check, run on the normal core
// and compared with the host CPU executing the same instruction on the same registers (the host
// is x86-64, whose 32-bit forms define the same results and flags). Only what the manuals
// define is compared; where the emulator deliberately keeps a flag the manuals set (XADD,
// CMPXCHG), the row compares the registers alone or the one flag it changes.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "processor/cpu_support.h"
#include "processor/host_oracle.h"

namespace {

enum Check : unsigned { A = 1, B = 2, D = 4 };   // registers compared besides the flags
enum class Domain { Any, ShiftCount16, NonZeroB, Div32, Idiv32 };

struct OpCase {
    const char* what;
    std::vector<uint8_t> code;   // EAX, EBX, ECX (CL), EDX in; HLT appended
    HostFn host;
    unsigned regs;
    uint32_t flags;              // flags compared whenever the instruction changes any
    uint32_t flags_count1;       // more flags compared for a shift count of 1
    Domain domain;
    bool cl_count = false;       // a shift by CL: a count of 0 modulo 32 must change nothing
};

constexpr uint32_t CF = 0x001, PF = 0x004, ZF = 0x040, SF = 0x080, OF = 0x800;

const OpCase kOps[] = {
    {"SHLD EAX,EBX,CL", {0x66, 0x0F, 0xA5, 0xD8}, HOST("shldl %%cl, %%ebx, %%eax"), A, CF | PF | ZF | SF, OF, Domain::Any, true},
    {"SHRD EAX,EBX,CL", {0x66, 0x0F, 0xAD, 0xD8}, HOST("shrdl %%cl, %%ebx, %%eax"), A, CF | PF | ZF | SF, OF, Domain::Any, true},
    // The word SHLD takes OF from the source's bit 15 (see the lazy-flag kind), not the host's.
    {"SHLD AX,BX,CL", {0x0F, 0xA5, 0xD8}, HOST("shldw %%cl, %%bx, %%ax"), A, CF | PF | ZF | SF, 0, Domain::ShiftCount16, true},
    {"SHRD AX,BX,CL", {0x0F, 0xAD, 0xD8}, HOST("shrdw %%cl, %%bx, %%ax"), A, CF | PF | ZF | SF, OF, Domain::ShiftCount16, true},
    {"SHLD EAX,EBX,5", {0x66, 0x0F, 0xA4, 0xD8, 0x05}, HOST("shldl $5, %%ebx, %%eax"), A, CF | PF | ZF | SF, 0, Domain::Any},
    {"SHRD EAX,EBX,31", {0x66, 0x0F, 0xAC, 0xD8, 0x1F}, HOST("shrdl $31, %%ebx, %%eax"), A, CF | PF | ZF | SF, 0, Domain::Any},
    {"BT EAX,EBX", {0x66, 0x0F, 0xA3, 0xD8}, HOST("btl %%ebx, %%eax"), A, CF, 0, Domain::Any},
    {"BTS EAX,EBX", {0x66, 0x0F, 0xAB, 0xD8}, HOST("btsl %%ebx, %%eax"), A, CF, 0, Domain::Any},
    {"BTR EAX,EBX", {0x66, 0x0F, 0xB3, 0xD8}, HOST("btrl %%ebx, %%eax"), A, CF, 0, Domain::Any},
    {"BTC EAX,EBX", {0x66, 0x0F, 0xBB, 0xD8}, HOST("btcl %%ebx, %%eax"), A, CF, 0, Domain::Any},
    {"BTC AX,BX", {0x0F, 0xBB, 0xD8}, HOST("btcw %%bx, %%ax"), A, CF, 0, Domain::Any},
    {"BTS EAX,35", {0x66, 0x0F, 0xBA, 0xE8, 0x23}, HOST("btsl $35, %%eax"), A, CF, 0, Domain::Any},
    {"BTR EAX,31", {0x66, 0x0F, 0xBA, 0xF0, 0x1F}, HOST("btrl $31, %%eax"), A, CF, 0, Domain::Any},
    {"BSF EAX,EBX", {0x66, 0x0F, 0xBC, 0xC3}, HOST("bsfl %%ebx, %%eax"), A, ZF, 0, Domain::NonZeroB},
    {"BSR EAX,EBX", {0x66, 0x0F, 0xBD, 0xC3}, HOST("bsrl %%ebx, %%eax"), A, ZF, 0, Domain::NonZeroB},
    {"BSR AX,BX", {0x0F, 0xBD, 0xC3}, HOST("bsrw %%bx, %%ax"), A, ZF, 0, Domain::NonZeroB},
    {"IMUL EAX,EBX", {0x66, 0x0F, 0xAF, 0xC3}, HOST("imull %%ebx, %%eax"), A, CF | OF, 0, Domain::Any},
    {"IMUL AX,BX", {0x0F, 0xAF, 0xC3}, HOST("imulw %%bx, %%ax"), A, CF | OF, 0, Domain::Any},
    {"IMUL EAX,EBX,12345h", {0x66, 0x69, 0xC3, 0x45, 0x23, 0x01, 0x00}, HOST("imull $0x12345, %%ebx, %%eax"), A, CF | OF, 0, Domain::Any},
    {"IMUL EAX,EBX,-3", {0x66, 0x6B, 0xC3, 0xFD}, HOST("imull $-3, %%ebx, %%eax"), A, CF | OF, 0, Domain::Any},
    {"MUL EBX", {0x66, 0xF7, 0xE3}, HOST("mull %%ebx"), A | D, CF | OF, 0, Domain::Any},
    {"IMUL EBX", {0x66, 0xF7, 0xEB}, HOST("imull %%ebx"), A | D, CF | OF, 0, Domain::Any},
    {"DIV EBX", {0x66, 0xF7, 0xF3}, HOST("divl %%ebx"), A | D, 0, 0, Domain::Div32},
    {"IDIV EBX", {0x66, 0xF7, 0xFB}, HOST("idivl %%ebx"), A | D, 0, 0, Domain::Idiv32},
    {"BSWAP EAX", {0x66, 0x0F, 0xC8}, HOST("bswapl %%eax"), A, 0, 0, Domain::Any},
    {"MOVSX EAX,BL", {0x66, 0x0F, 0xBE, 0xC3}, HOST("movsbl %%bl, %%eax"), A, 0, 0, Domain::Any},
    {"MOVSX EAX,BX", {0x66, 0x0F, 0xBF, 0xC3}, HOST("movswl %%bx, %%eax"), A, 0, 0, Domain::Any},
    {"MOVZX EAX,BL", {0x66, 0x0F, 0xB6, 0xC3}, HOST("movzbl %%bl, %%eax"), A, 0, 0, Domain::Any},
    {"MOVZX EAX,BX", {0x66, 0x0F, 0xB7, 0xC3}, HOST("movzwl %%bx, %%eax"), A, 0, 0, Domain::Any},
    {"MOVSX AX,BL", {0x0F, 0xBE, 0xC3}, HOST("movsbw %%bl, %%ax"), A, 0, 0, Domain::Any},
    {"XADD EAX,EBX", {0x66, 0x0F, 0xC1, 0xD8}, HOST("xaddl %%ebx, %%eax"), A | B, 0, 0, Domain::Any},
    {"CMPXCHG EBX,ECX", {0x66, 0x0F, 0xB1, 0xCB}, HOST("cmpxchgl %%ecx, %%ebx"), A | B, ZF, 0, Domain::Any},
    {"CDQ", {0x66, 0x99}, HOST("cltd"), A | D, 0, 0, Domain::Any},
    {"SAR EAX,CL", {0x66, 0xD3, 0xF8}, HOST("sarl %%cl, %%eax"), A, CF | PF | ZF | SF, OF, Domain::Any, true},
};

bool InDomain(Domain dom, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    switch (dom) {
        case Domain::ShiftCount16: return (c & 31) <= 16;
        case Domain::NonZeroB: return b != 0;
        case Domain::Div32: return b != 0 && d < b;
        case Domain::Idiv32: {
            if (b == 0) return false;
            const int64_t n = static_cast<int64_t>((uint64_t(d) << 32) | a);
            const int64_t s = static_cast<int32_t>(b);
            if (n == std::numeric_limits<int64_t>::min() && s == -1) return false;
            const int64_t q = n / s;
            return q >= std::numeric_limits<int32_t>::min() && q <= std::numeric_limits<int32_t>::max();
        }
        default: return true;
    }
}

TEST(CoreOps0F, ResultsAndDefinedFlagsMatchTheHostCpu) {
    CpuMachine m;
    const std::vector<uint32_t> values = OracleValues(11);
    const uint32_t counts[] = {0, 1, 2, 15, 16, 17, 31, 32, 33};
    std::mt19937 rng(5);
    for (const OpCase& op : kOps) {
        std::vector<uint8_t> code = op.code;
        code.push_back(0xF4);
        for (uint32_t a : values) {
            for (uint32_t b : values) {
                for (uint32_t c : counts) {
                    // EDX: the high half of a dividend below the divisor, or a random word.
                    const uint32_t d = op.domain == Domain::Div32 && b ? rng() % b : rng();
                    if (!InDomain(op.domain, a, b, c, d)) continue;
                    // ZF, SF, PF and CF set at the start, so a flag an instruction must keep is visible.
                    const uint64_t start = 0x2 | ZF | SF | PF | CF;
                    const Regs want = op.host({a, b, c, d, start});
                    m.Code(code);
                    guest_regs.eax = a;
                    guest_regs.ebx = b;
                    guest_regs.ecx = c;
                    guest_regs.edx = d;
                    guest_regs.flags = start;
                    lazy_flags.kind = LF_NONE;
                    ASSERT_TRUE(CpuMachine::RunToHalt(1)) << op.what;
                    ASSERT_EQ(CpuMachine::Ip(), CpuMachine::CODE + code.size()) << op.what << " faulted";
                    SCOPED_TRACE(testing::Message() << op.what << std::hex << " eax " << a << " ebx " << b
                                                    << " ecx " << c << " edx " << d);
                    if (op.regs & A) { EXPECT_EQ(guest_regs.eax, want.a); }
                    if (op.regs & B) { EXPECT_EQ(guest_regs.ebx, want.b); }
                    if (op.regs & D) { EXPECT_EQ(guest_regs.edx, want.d); }
                    // A shift by CL modulo 32 = 0 changes nothing, flags included: the host shows it.
                    uint32_t mask = op.flags;
                    if (op.cl_count && (c & 31) == 0) mask = CF | PF | ZF | SF | OF | 0x10;
                    if (op.cl_count && (c & 31) == 1) mask |= op.flags_count1;
                    EXPECT_EQ(static_cast<uint32_t>(guest_regs.flags) & mask, static_cast<uint32_t>(want.flags) & mask)
                        << std::hex << "flags " << guest_regs.flags << " host " << want.flags;
                    if (testing::Test::HasFailure()) return;
                }
            }
        }
    }
}

}  // namespace

namespace {

// ---- control, debug and test registers by CPU type ----

constexpr uint32_t UD = 0xFFFFFFFF;   // expected: invalid opcode instead of a value

struct SysRegCase {
    const char* what;
    uint64_t type;
    std::vector<uint8_t> code;   // writes from EAX, reads into EBX
    uint32_t eax;
    uint32_t ebx_out;            // or UD
};
const SysRegCase kSysRegs[] = {
    {"CR0 reads back with the reserved bits set on a 386", CPU_ARCH_386, {0x0F, 0x22, 0xC0, 0x0F, 0x20, 0xC3}, 0x11, 0x7FFFFFF1},
    {"CR0 reads back masked on a 486", CPU_ARCH_486, {0x0F, 0x22, 0xC0, 0x0F, 0x20, 0xC3}, 0x6000FF11, 0x60000011},
    {"CR0 reads back as written on a Pentium", CPU_ARCH_PENTIUM, {0x0F, 0x22, 0xC0, 0x0F, 0x20, 0xC3}, 0x6000FF11, 0x6000FF11},
    {"a memory-form ModRM still names a register", CPU_ARCH_PENTIUM, {0x0F, 0x22, 0x00, 0x0F, 0x20, 0x03}, 0x10, 0x10},
    {"CR4 does not exist on a 386", CPU_ARCH_386, {0x0F, 0x22, 0xE0}, 0, UD},
    {"CR4 reads 0 on a 386", CPU_ARCH_386, {0x0F, 0x20, 0xE3}, 0, 0},
    {"CR4 is accepted and not kept on a 486", CPU_ARCH_486, {0x0F, 0x22, 0xE0, 0x0F, 0x20, 0xE3}, 0x10, 0},
    {"CR1 does not exist", CPU_ARCH_PENTIUM, {0x0F, 0x20, 0xCB}, 0, UD},
    {"DR7 below a Pentium clears bits 12, 14, 15", CPU_ARCH_486, {0x0F, 0x23, 0xF8, 0x0F, 0x21, 0xFB}, 0xFFFFFFFF, 0xFFFF2FFF},
    {"DR7 on a Pentium", CPU_ARCH_PENTIUM, {0x0F, 0x23, 0xF8, 0x0F, 0x21, 0xFB}, 0, 0x400},
    {"DR4 writes DR6", CPU_ARCH_486, {0x0F, 0x23, 0xE0, 0x0F, 0x21, 0xF3}, 0xFFFFFFFF, 0xFFFFEFFF},
    {"DR5 reads DR7", CPU_ARCH_486, {0x0F, 0x23, 0xF8, 0x0F, 0x21, 0xEB}, 0x1, 0x401},
    {"TR6 is kept", CPU_ARCH_386, {0x0F, 0x26, 0xF0, 0x0F, 0x24, 0xF3}, 0x12345678, 0x12345678},
    {"TR5 does not exist", CPU_ARCH_386, {0x0F, 0x26, 0xE8}, 0, UD},
    {"RDTSC needs a Pentium", CPU_ARCH_486, {0x0F, 0x31}, 0, UD},
};

TEST(CoreOps0F, ControlDebugAndTestRegistersByCpuType) {
    constexpr uint32_t HANDLER = 0x3000;
    for (const SysRegCase& c : kSysRegs) {
        SCOPED_TRACE(c.what);
        CpuMachine m;
        cpu_arch_type = c.type;
        CpuMachine::Vector(EXC_UD, 0, HANDLER);
        MEMORY_WriteByte(HANDLER, 0xF4);
        std::vector<uint8_t> code = c.code;
        code.push_back(0xF4);
        m.Code(code);
        guest_regs.eax = c.eax;
        guest_regs.ebx = 0xDEADBEEF;
        // Two slices: with the default cycles=auto, the first entry to protected mode ends one.
        ASSERT_TRUE(CpuMachine::RunToHalt(2));
        if (c.ebx_out == UD) {
            EXPECT_EQ(CpuMachine::Ip(), HANDLER + 1);
        } else {
            EXPECT_EQ(CpuMachine::Ip(), CpuMachine::CODE + code.size());
            EXPECT_EQ(guest_regs.ebx, c.ebx_out);
        }
        CPU_WriteControlRegister(0, 0);   // back to real mode for the next machine
    }
}

// The time-stamp counter runs at the cycle rate of emulated time: PIC_MsTicks milliseconds plus
// the part of the current one already run.
TEST(CoreOps0F, TimeStampCounterFollowsEmulatedTime) {
    CpuMachine m;
    cpu_arch_type = CPU_ARCH_PENTIUM;
    const uint64_t saved_ticks = PIC_MsTicks;
    const int32_t saved_rate = cycles_per_ms, saved_banked = cycles_banked;
    PIC_MsTicks = 5000000;   // 5000000 ms x 3000 cycles: above 2^32
    cycles_per_ms = 3000;
    m.Code({0x0F, 0x31, 0xF4});   // the HLT keeps the rest of the slice off the registers
    cycles_banked = 0;
    CpuMachine::Run(3001);   // after the frame's decrement the whole millisecond is left: none run
    const uint64_t tsc = (uint64_t(guest_regs.edx) << 32) | guest_regs.eax;
    EXPECT_EQ(tsc, 5000000ull * 3000);
    m.Code({0x0F, 0x31, 0xF4});   // the HLT keeps the rest of the slice off the registers
    cycles_banked = 0;
    CpuMachine::Run(1001);   // 1000 left after the decrement: 2000 of 3000 run
    const uint64_t tsc2 = (uint64_t(guest_regs.edx) << 32) | guest_regs.eax;
    EXPECT_NEAR(static_cast<double>(tsc2), 5000000.0 * 3000 + 2000, 1.0);
    PIC_MsTicks = saved_ticks;
    cycles_per_ms = saved_rate;
    cycles_banked = saved_banked;
}

}  // namespace

namespace {

// Every 0F byte without an instruction raises #UD at the instruction, with both operand sizes.
TEST(CoreOps0F, OpcodesWithoutAnInstructionRaiseInvalidOpcode) {
    constexpr uint32_t HANDLER = 0x3000;
    const std::vector<uint8_t> existing = {
        0x00, 0x01, 0x02, 0x03, 0x06, 0x08, 0x09, 0x20, 0x21, 0x22, 0x23, 0x24, 0x26, 0x31,
        0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA8, 0xA9, 0xAB, 0xAC, 0xAD, 0xAF, 0xB0, 0xB1,
        0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE, 0xBF, 0xC0, 0xC1};
    CpuMachine m;
    CpuMachine::Vector(EXC_UD, 0, HANDLER);
    MEMORY_WriteByte(HANDLER, 0xF4);
    for (unsigned op32 = 0; op32 < 2; ++op32) {
        for (unsigned b = 0; b < 0x100; ++b) {
            const bool jcc_setcc = b >= 0x80 && b <= 0x9F, bswap = b >= 0xC8 && b <= 0xCF;
            bool exists = jcc_setcc || bswap;
            for (uint8_t e : existing) exists = exists || e == b;
            if (exists) continue;
            SCOPED_TRACE(testing::Message() << std::hex << (op32 ? "66 " : "") << "0F " << b);
            std::vector<uint8_t> code;
            if (op32) code.push_back(0x66);
            code.insert(code.end(), {0x0F, static_cast<uint8_t>(b), 0xC0, 0x90, 0x90, 0x90, 0xF4});
            m.Code(code);
            guest_regs.esp = CpuMachine::STACK;
            ASSERT_TRUE(CpuMachine::RunToHalt(1));
            EXPECT_EQ(CpuMachine::Ip(), HANDLER + 1);
            EXPECT_EQ(CpuMachine::Word(CpuMachine::STACK - 6), CpuMachine::CODE);
        }
    }
}

}  // namespace

namespace {

// SHLD and SHRD leave AF as the operation before them left it, whether or not that operation's
// flags had been worked out yet: the same in one slice as one instruction per slice.
TEST(CoreOps0F, DoubleShiftsKeepTheAuxiliaryCarryOfTheOperationBefore) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;   // ends with PUSHF; POP CX; HLT
        uint64_t af;
    };
    const Case cases[] = {
        {"after an ADD that carries out of bit 3", {0xB0, 0x0F, 0x04, 0x01, 0x0F, 0xA4, 0xD8, 0x04, 0x9C, 0x59, 0xF4}, FLAG_AF},
        {"after an ADD that does not", {0xB0, 0x01, 0x04, 0x01, 0x0F, 0xAC, 0xD8, 0x04, 0x9C, 0x59, 0xF4}, 0},
        {"through a second double shift",
         {0xB0, 0x0F, 0x04, 0x01, 0x0F, 0xA4, 0xD8, 0x04, 0x0F, 0xAC, 0xD8, 0x04, 0x9C, 0x59, 0xF4}, FLAG_AF},
        {"after an INC to x0h, dword SHRD", {0xB0, 0x0F, 0xFE, 0xC0, 0x66, 0x0F, 0xAC, 0xD8, 0x04, 0x9C, 0x59, 0xF4}, FLAG_AF},
    };
    for (const Case& c : cases) {
        for (const int32_t budget : {10000, 1}) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << budget << " per slice");
            CpuMachine m;
            m.Code(c.code);
            guest_regs.flags = 2;   // AF clear in FLAGS before the ADD
            for (int i = 0; i < 20 && !CPU_Halted(); ++i) CpuMachine::Run(budget);
            ASSERT_TRUE(CPU_Halted());
            EXPECT_EQ(guest_regs.ecx & FLAG_AF, c.af);
        }
    }
}

}  // namespace
