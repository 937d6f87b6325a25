// The normal core through guest code: decimal adjustment, division faults, prefixes, CPUID per
// CPU type, string instructions cut at slice ends, the instructions that end a slice,
// single-step trap placement, the callback escape and software interrupts end to end.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine/callback.h"
#include "machine/runloop.h"
#include "processor/cpu_support.h"

namespace {

constexpr uint32_t HANDLER = 0x3000;   // a HLT that exception and interrupt tests point vectors at

// ---- decimal adjustment ----

struct BcdCase {
    uint8_t op;   // 27 DAA, 2F DAS, 37 AAA, 3F AAS
    uint16_t ax;
    bool cf, af;
    uint16_t ax_out;
    bool cf_out, af_out, zf_out;
};
constexpr BcdCase kBcd[] = {
    {0x27, 0x00AE, false, false, 0x0014, true, true, false},    // after ADD 79h+35h
    {0x27, 0x009A, false, false, 0x0000, true, true, true},     // both digits adjust, wraps to 0
    {0x27, 0x000F, false, false, 0x0015, false, true, false},   // low digit only
    {0x27, 0x0099, true, false, 0x00F9, true, false, false},    // incoming CF alone adds 60h
    {0x27, 0x0045, false, true, 0x004B, false, true, false},    // incoming AF alone adds 6
    {0x2F, 0x0003, false, true, 0x00FD, true, true, false},     // AL below 6 with AF borrows
    {0x2F, 0x009A, false, false, 0x0034, true, true, false},
    {0x2F, 0x0006, false, true, 0x0000, false, true, true},     // AL of 6 with AF: no borrow
    {0x2F, 0x0035, false, false, 0x0035, false, false, false},
    {0x37, 0x00FA, false, false, 0x0200, true, true, true},     // AH gains 1 past AL's wrap
    {0x37, 0x0105, false, true, 0x020B, true, true, false},
    {0x37, 0x0009, false, false, 0x0009, false, false, false},
    {0x3F, 0x0382, false, true, 0x020C, true, true, false},
    {0x3F, 0x020B, false, false, 0x0105, true, true, false},
    {0x3F, 0x0005, false, false, 0x0005, false, false, false},
};

TEST(CoreNormal, DecimalAdjustmentFollowsTheDigits) {
    CpuMachine m;
    for (const BcdCase& c : kBcd) {
        SCOPED_TRACE(testing::Message() << std::hex << "op " << +c.op << " AX " << c.ax << " CF " << c.cf << " AF " << c.af);
        m.Code({c.op, 0xF4});
        guest_regs.eax = 0xABCD0000u | c.ax;
        guest_regs.flags = 2 | (c.cf ? FLAG_CF : 0) | (c.af ? FLAG_AF : 0);
        lazy_flags.kind = LF_NONE;
        ASSERT_TRUE(CpuMachine::RunToHalt(1));
        EXPECT_EQ(guest_regs.eax, 0xABCD0000u | c.ax_out);
        EXPECT_EQ((guest_regs.flags & FLAG_CF) != 0, c.cf_out);
        EXPECT_EQ((guest_regs.flags & FLAG_AF) != 0, c.af_out);
        EXPECT_EQ((guest_regs.flags & FLAG_ZF) != 0, c.zf_out);
    }
}

// DAS and AAS set OF and SF by their own rules; the recorded data masks them.
TEST(CoreNormal, DecimalAdjustmentOverflowAndSign) {
    CpuMachine m;
    m.Code({0x3F, 0xF4});   // AAS with AL = 82h and AF: OF set, SF clear
    guest_regs.eax = 0x0382;
    guest_regs.flags = 2 | FLAG_AF;
    ASSERT_TRUE(CpuMachine::RunToHalt(1));
    EXPECT_TRUE(guest_regs.flags & FLAG_OF);
    EXPECT_FALSE(guest_regs.flags & FLAG_SF);
    m.Code({0x2F, 0xF4});   // DAS from 80h: AL stops being negative, OF set
    guest_regs.eax = 0x0080;
    guest_regs.flags = 2 | FLAG_AF;
    ASSERT_TRUE(CpuMachine::RunToHalt(1));
    EXPECT_EQ(guest_regs.eax & 0xFF, 0x7Au);
    EXPECT_TRUE(guest_regs.flags & FLAG_OF);
}

// ---- division ----

struct DivCase {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t eax, edx, ebx;
    bool fault;
    uint32_t eax_out, edx_out;
};
const DivCase kDiv[] = {
    {"div bl, quotient 200h", {0xF6, 0xF3}, 0x0400, 0, 2, true, 0, 0},
    {"div bl by 0", {0xF6, 0xF3}, 0x0400, 0, 0, true, 0, 0},
    {"div bl", {0xF6, 0xF3}, 0x01FF, 0, 2, false, 0x01FF, 0},
    {"idiv bx, 80000000h / -1", {0xF7, 0xFB}, 0x0000, 0x8000, 0xFFFF, true, 0, 0},
    {"idiv ebx, INT64_MIN / -1", {0x66, 0xF7, 0xFB}, 0, 0x80000000u, 0xFFFFFFFFu, true, 0, 0},
    {"idiv ebx, -2^31 / -1", {0x66, 0xF7, 0xFB}, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFFu, true, 0, 0},
    {"idiv ebx, -2^31 / 1", {0x66, 0xF7, 0xFB}, 0x80000000u, 0xFFFFFFFFu, 1, false, 0x80000000u, 0},
    {"idiv bl, -128 / 1 fits", {0xF6, 0xFB}, 0xFF80, 0, 1, false, 0x0080, 0},
    {"idiv bl, 128 / -1 = -128 fits", {0xF6, 0xFB}, 0x0080, 0, 0xFF, false, 0x0080, 0},
    {"idiv bl, -32768 / -1", {0xF6, 0xFB}, 0x8000, 0, 0xFF, true, 0, 0},
    {"idiv bl, remainder has the dividend's sign", {0xF6, 0xFB}, 0xFFF9, 0, 2, false, 0xFFFD, 0},
    {"div ebx, quotient 2^32", {0x66, 0xF7, 0xF3}, 0, 1, 1, true, 0, 0},
};

// Every quotient overflow, the most negative dividend by -1 included, raises the guest's #DE
// with the registers unchanged and the fault's IP at the instruction; the host never traps.
TEST(CoreNormal, DivisionOverflowRaisesDivideError) {
    CpuMachine m;
    CpuMachine::Vector(0, 0, HANDLER);
    MEMORY_WriteByte(HANDLER, 0xF4);
    for (const DivCase& c : kDiv) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> code = c.code;
        code.push_back(0xF4);
        m.Code(code);
        guest_regs.eax = c.eax;
        guest_regs.edx = c.edx;
        guest_regs.ebx = c.ebx;
        guest_regs.esp = CpuMachine::STACK;
        ASSERT_TRUE(CpuMachine::RunToHalt(1));
        if (c.fault) {
            EXPECT_EQ(CpuMachine::Ip(), HANDLER + 1);
            EXPECT_EQ(CpuMachine::Word(CpuMachine::STACK - 6), CpuMachine::CODE);   // IP pushed
            EXPECT_EQ(guest_regs.eax, c.eax);
            EXPECT_EQ(guest_regs.edx, c.edx);
        } else {
            EXPECT_EQ(CpuMachine::Ip(), CpuMachine::CODE + code.size());
            EXPECT_EQ(guest_regs.eax, (c.eax & ~0xFFFFu) | (c.eax_out & 0xFFFF) | (c.code[0] == 0x66 ? c.eax_out : 0));
        }
    }
}

// ---- prefixes ----

struct PrefixCase {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t eax, ecx, esi;
    uint32_t eax_out, ecx_out, ip_out;
};
const PrefixCase kPrefixes[] = {
    {"66 makes MOV AX,imm 32-bit", {0x66, 0xB8, 0x78, 0x56, 0x34, 0x12}, 0, 0, 0, 0x12345678, 0, 0x1006},
    {"66 66 acts as one 66", {0x66, 0x66, 0xB8, 0x78, 0x56, 0x34, 0x12}, 0, 0, 0, 0x12345678, 0, 0x1007},
    {"67 gives [ESI+ECX*4] beyond 64 KB", {0x67, 0x8B, 0x04, 0x8E}, 0xFFFF0000u, 1, 0x10000, 0xFFFFBEEF, 1, 0x1004},
    {"16-bit [SI] ignores the upper half of ESI", {0x8B, 0x04}, 0, 0, 0x12340010, 0x00001234, 0, 0x1002},
    {"JCXZ tests CX alone", {0xE3, 0x02}, 0, 0x10000, 0, 0, 0x10000, 0x1004},
    {"67 LOOP counts ECX", {0x67, 0xE2, 0x00}, 0, 0x10000, 0, 0, 0xFFFF, 0x1003},
    {"LOOP counts CX", {0xE2, 0x00}, 0, 0x10000, 0, 0, 0x1FFFF, 0x1002},
    {"66 CWDE", {0x66, 0x98}, 0x1234FFFE, 0, 0, 0xFFFFFFFE, 0, 0x1002},
    {"CBW keeps the upper half", {0x98}, 0x123400FE, 0, 0, 0x1234FFFE, 0, 0x1001},
};

TEST(CoreNormal, OperandAndAddressSizePrefixes) {
    CpuMachine m;
    MEMORY_WriteWord(0x10004, 0xBEEF);
    MEMORY_WriteWord(0x0010, 0x1234);
    for (const PrefixCase& c : kPrefixes) {
        SCOPED_TRACE(c.what);
        m.Code(c.code);
        guest_regs.eax = c.eax;
        guest_regs.ecx = c.ecx;
        guest_regs.esi = c.esi;
        CpuMachine::Run(1);   // exactly one instruction: prefixes cost nothing
        EXPECT_EQ(guest_regs.eax, c.eax_out);
        EXPECT_EQ(guest_regs.ecx, c.ecx_out);
        EXPECT_EQ(CpuMachine::Ip(), c.ip_out);
    }
}

// ---- ALU forms against page ends, 16-bit wrap and segments, on every core ----

// The normal and simple cores run some ALU forms on a path of their own while the code bytes and
// the operand lie in plain pages; the cases sit on both sides of its limits. DS is 0500h, SS 0700h.
struct AluFormCase {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t at;                          // code address
    uint32_t eax, ebx, ecx, esi, edi, ebp;
    uint32_t addr;                        // word examined, written first
    uint16_t word_in;
    uint32_t eax_out;
    uint16_t word_out;
    bool cf, zf;
    uint32_t ip_out;
};
const AluFormCase kAluForms[] = {
    {"ADD AL,BL with its ModRM byte in the next page", {0x00, 0xD8}, 0x1FFF, 0x7F, 1, 0, 0, 0, 0, 0x5000, 0, 0x80, 0, false, false, 0x2001},
    {"ADD [BX+SI],AX wraps the offset at 64 KB", {0x01, 0x00}, 0x1000, 0x1111, 0xFFFF, 0, 3, 0, 0, 0x5002, 0x1234, 0x1111, 0x2345, false, false, 0x1002},
    {"ADD [BP+DI+4],AX is in SS", {0x01, 0x43, 0x04}, 0x1000, 1, 0, 0, 0, 0x20, 0x10, 0x7034, 0xFFFF, 1, 0, true, true, 0x1003},
    {"ADD [0FFFh],AX across a page end", {0x01, 0x06, 0xFF, 0x0F}, 0x1000, 1, 0, 0, 0, 0, 0, 0x5FFF, 0x00FF, 1, 0x0100, false, false, 0x1004},
    {"SUB [0010h],AL with its displacement in the next page", {0x28, 0x06, 0x10, 0x00}, 0x2FFE, 6, 0, 0, 0, 0, 0, 0x5010, 0x0005, 6, 0x00FF, true, false, 0x3002},
    {"67 ADD [EAX+ECX*2],BX", {0x67, 0x01, 0x1C, 0x48}, 0x1000, 0x100, 0x2222, 0x10, 0, 0, 0, 0x5120, 0x1111, 0x100, 0x3333, false, false, 0x1004},
    {"CMP [BX],AX leaves the word", {0x39, 0x07}, 0x1000, 0x4321, 0x40, 0, 0, 0, 0, 0x5040, 0x4321, 0x4321, 0x4321, false, true, 0x1002},
    {"66 XOR EAX,ECX", {0x66, 0x31, 0xC8}, 0x1000, 0xF0F0F0F0u, 0, 0xFFFFFFFFu, 0, 0, 0, 0x5000, 0, 0x0F0F0F0F, 0, false, false, 0x1003},
    {"AND [SI+0100h],AH", {0x20, 0xA4, 0x00, 0x01}, 0x1000, 0x3C00, 0, 0, 0x20, 0, 0, 0x5120, 0x00F5, 0x3C00, 0x0034, false, false, 0x1004},
};

TEST(CoreNormal, AluFormsAtPageEndsOnEveryCore) {
    CpuMachine m;
    for (const CpuCoreKind core : {CORE_NORMAL, CORE_SIMPLE, CORE_PREFETCH, CORE_FULL}) {
        for (const AluFormCase& c : kAluForms) {
            SCOPED_TRACE(std::string(c.what) + " on core " + std::to_string(core));
            m.Code(c.code, c.at);
            CPU_SetSegGeneral(SEG_DS, 0x0500);
            CPU_SetSegGeneral(SEG_SS, 0x0700);
            guest_regs.eax = c.eax;
            guest_regs.ebx = c.ebx;
            guest_regs.ecx = c.ecx;
            guest_regs.esi = c.esi;
            guest_regs.edi = c.edi;
            guest_regs.ebp = c.ebp;
            MEMORY_WriteWord(c.addr, c.word_in);
            CPU_SetCore(core);
            CpuMachine::Run(1);
            EXPECT_EQ(guest_regs.eax, c.eax_out);
            EXPECT_EQ(CpuMachine::Word(c.addr), c.word_out);
            EXPECT_EQ((guest_regs.flags & FLAG_CF) != 0, c.cf);
            EXPECT_EQ((guest_regs.flags & FLAG_ZF) != 0, c.zf);
            EXPECT_EQ(CpuMachine::Ip(), c.ip_out);
        }
    }
}

// ---- every ModRM byte against the address routines ----

// The normal and simple cores run the hot ModRM opcodes through bodies compiled per mod and rm;
// the full core decodes the same bytes through the address routines. Every ModRM byte of each
// opcode, with and without 66 and 67, must leave registers, flags, IP and memory alike. The
// registers are small and distinct, DS and SS apart, memory a pattern, so that a wrong base,
// displacement length, segment or register shows.
TEST(CoreNormal, EveryModrmByteDecodesAsTheAddressRoutinesDo) {
    CpuMachine m;
    constexpr uint32_t kLow = 0x5000, kHigh = 0x7800;   // DS and SS bases plus every offset here
    uint8_t* const ram = MEMORY_HostBase();
    std::vector<uint8_t> pattern(kHigh - kLow);
    for (uint32_t a = 0; a < pattern.size(); ++a) pattern[a] = static_cast<uint8_t>((a * 0x9Du) ^ (a >> 7));
    struct State {
        uint32_t regs[8], eip;
        uint64_t flags;
        std::vector<uint8_t> memory;
        bool operator==(const State&) const = default;
    };
    const auto run = [&](const std::vector<uint8_t>& code, CpuCoreKind core) {
        std::memcpy(ram + kLow, pattern.data(), pattern.size());
        m.Code(code);
        CPU_SetSegGeneral(SEG_DS, kLow >> 4);
        CPU_SetSegGeneral(SEG_SS, 0x0700);
        uint32_t* const regs = &guest_regs.eax;
        for (uint32_t i = 0; i < 8; ++i) regs[i] = 0x10 + 0x11 * i;
        LazyFlags_Discard();
        guest_regs.flags = 0x0002;
        CPU_SetCore(core);
        CpuMachine::Run(1);
        State st{};
        std::memcpy(st.regs, regs, sizeof(st.regs));
        st.eip = guest_regs.eip;
        st.flags = LazyFlags_Materialize();
        st.memory.assign(ram + kLow, ram + kHigh);
        return st;
    };
    // MOV both ways and with an immediate, ADD both ways, XCHG, LEA, TEST, groups 1, 2, 3 and 5
    // (without FF /7, an empty row the full core passes over), MOVZX and MOVSX.
    const std::vector<std::vector<uint8_t>> kOpcodes = {
        {0x88}, {0x89}, {0x8A}, {0x8B}, {0xC7}, {0x01}, {0x02}, {0x87}, {0x8D}, {0x85}, {0x80}, {0x83}, {0xD1}, {0xF7},
        {0xFF}, {0x0F, 0xB6}, {0x0F, 0xB7}, {0x0F, 0xBE}, {0x0F, 0xBF}};
    const std::vector<std::vector<uint8_t>> kPrefixes = {{}, {0x66}, {0x67}, {0x66, 0x67}};
    for (const std::vector<uint8_t>& prefix : kPrefixes) {
        for (const std::vector<uint8_t>& op : kOpcodes) {
            for (uint32_t b = 0; b < 256; ++b) {
                if (op.back() == 0xFF && (b & 0x38) == 0x38) continue;
                std::vector<uint8_t> code = prefix;
                code.insert(code.end(), op.begin(), op.end());
                // The bytes after the ModRM byte serve as SIB (ECX*2 + EAX), displacement and
                // immediate, and keep every address a few hundred bytes from its base.
                code.insert(code.end(), {static_cast<uint8_t>(b), 0x48, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00});
                const State want = run(code, CORE_FULL);
                for (const CpuCoreKind core : {CORE_NORMAL, CORE_SIMPLE}) {
                    const State got = run(code, core);
                    EXPECT_TRUE(got == want) << "prefixes " << prefix.size() << ", opcode " << std::hex << unsigned(op.back())
                                             << ", ModRM " << b << ", core " << core;
                }
            }
        }
    }
}

// ---- branches at the top of a 64 KB segment ----

// A 16-bit conditional branch or LOOP replaces only the low half of EIP: one that straddles
// offset FFFFh lands inside the same 64 KB, while the upper half EIP already held is kept.
struct BranchCase {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t eip, ecx;
    bool zf;
    uint32_t eip_out;
};
const BranchCase kBranches[] = {
    {"JZ rel8 across FFFFh", {0x74, 0x10}, 0xFFFE, 0, true, 0x0010},
    {"LOOP back across FFFFh", {0xE2, 0xFE}, 0xFFFE, 2, false, 0xFFFE},
    {"JZ rel16 across FFFFh", {0x0F, 0x84, 0x10, 0x00}, 0xFFFC, 0, true, 0x0010},
    {"JNZ rel16 not taken across FFFFh", {0x0F, 0x85, 0x10, 0x00}, 0xFFFC, 0, true, 0x0000},
    {"JZ rel8 keeps the upper half of EIP", {0x74, 0x10}, 0x11000, 0, true, 0x11012},
    {"JNZ rel16 keeps the upper half of EIP", {0x0F, 0x85, 0x00, 0x80}, 0x11000, 0, false, 0x19004},
};

TEST(CoreNormal, SixteenBitBranchesStayInTheirSegment) {
    CpuMachine m;
    for (const BranchCase& c : kBranches) {
        SCOPED_TRACE(c.what);
        std::memcpy(MEMORY_HostBase() + c.eip, c.code.data(), c.code.size());
        guest_regs.eip = c.eip;
        guest_regs.ecx = c.ecx;
        guest_regs.flags = 2 | (c.zf ? FLAG_ZF : 0);
        lazy_flags.kind = LF_NONE;
        CpuMachine::Run(1);
        EXPECT_EQ(CpuMachine::Ip(), c.eip_out);
    }
}

// LOCK is an instruction of its own: it spends the 66 before it, so the CMPXCHG after it works
// on 16-bit operands.
TEST(CoreNormal, LockDropsThePrefixesBeforeIt) {
    CpuMachine m;
    m.Code({0x66, 0xF0, 0x0F, 0xB1, 0xD8, 0xF4});   // o32 lock; cmpxchg ax, bx
    guest_regs.eax = 0xAAAA0001;
    guest_regs.ebx = 0x55550002;
    CpuMachine::Run(1);
    EXPECT_EQ(CpuMachine::Ip(), 0x1002u);
    ASSERT_TRUE(CpuMachine::RunToHalt(1));
    EXPECT_EQ(guest_regs.eax, 0xAAAA0002u);
    EXPECT_TRUE(guest_regs.flags & FLAG_ZF);
}

TEST(CoreNormal, UndefinedOpcodesRaiseInvalidOpcode) {
    const std::vector<uint8_t> cases[] = {
        {0x66, 0x0F, 0xD0},   // 0F above CF with 32-bit operands
        {0x0F, 0x0F},         // two 0F bytes
        {0x0F, 0xFF},
        {0x8D, 0xC0},         // LEA with a register operand
        {0xFF, 0xFF},         // FF /7
    };
    for (const auto& code : cases) {
        CpuMachine m;
        CpuMachine::Vector(EXC_UD, 0, HANDLER);
        MEMORY_WriteByte(HANDLER, 0xF4);
        m.Code(code);
        ASSERT_TRUE(CpuMachine::RunToHalt(1));
        EXPECT_EQ(CpuMachine::Ip(), HANDLER + 1);
        EXPECT_EQ(CpuMachine::Word(CpuMachine::STACK - 6), CpuMachine::CODE);
    }
}

// ---- CPUID ----

struct CpuidCase {
    uint64_t type;
    uint32_t leaf;
    bool exists;
    uint32_t eax, ebx, ecx, edx;
};
constexpr CpuidCase kCpuid[] = {
    {CPU_ARCH_386_SLOW, 0, false, 0, 0, 0, 0},
    {CPU_ARCH_386, 1, false, 0, 0, 0, 0},
    {CPU_ARCH_486, 0, true, 1, 0x756E6547, 0x6C65746E, 0x49656E69},
    {CPU_ARCH_486, 1, true, 0x402, 0, 0, 1},
    {CPU_ARCH_PENTIUM, 1, true, 0x513, 0, 0, 0x11},
    {CPU_ARCH_AUTO, 1, true, 0x402, 0, 0, 1},
    {CPU_ARCH_PENTIUM, 2, true, 0, 0, 0, 0},
};

TEST(CoreNormal, CpuidPerCpuType) {
    CpuMachine m;
    CpuMachine::Vector(EXC_UD, 0, HANDLER);
    MEMORY_WriteByte(HANDLER, 0xF4);
    for (const CpuidCase& c : kCpuid) {
        SCOPED_TRACE(testing::Message() << std::hex << "type " << c.type << " leaf " << c.leaf);
        cpu_arch_type = c.type;
        m.Code({0x0F, 0xA2, 0xF4});
        guest_regs.eax = c.leaf;
        guest_regs.ebx = guest_regs.ecx = guest_regs.edx = 0xDEADBEEF;
        ASSERT_TRUE(CpuMachine::RunToHalt(1));
        if (!c.exists) {
            EXPECT_EQ(CpuMachine::Ip(), HANDLER + 1);
            continue;
        }
        EXPECT_EQ(CpuMachine::Ip(), CpuMachine::CODE + 3);
        EXPECT_EQ(guest_regs.eax, c.eax);
        EXPECT_EQ(guest_regs.ebx, c.ebx);
        EXPECT_EQ(guest_regs.ecx, c.ecx);
        EXPECT_EQ(guest_regs.edx, c.edx);
    }
}

// ---- string instructions across slices ----

// REP STOSW and a segment-overridden REP MOVSB are cut when the slice ends, an interrupt is
// delivered between the slices (as the interrupt controller does), and the handler's IRET
// returns to the start of the instruction, prefixes included, which finishes the count.
TEST(CoreNormal, RepeatedStringsResumeAfterAnInterruptBetweenSlices) {
    struct Case { std::vector<uint8_t> code; uint32_t count; };
    const Case cases[] = {
        {{0xF3, 0xAB, 0xF4}, 10000},         // rep stosw
        {{0x26, 0xF3, 0xA4, 0xF4}, 5000},    // rep movsb es:[si] -> es:[di]
    };
    for (const Case& c : cases) {
        CpuMachine m;
        m.Code({0xFF, 0x06, 0x00, 0x05, 0xCF}, HANDLER);   // inc word [0500h]; iret
        CpuMachine::Vector(8, 0, HANDLER);
        for (uint32_t i = 0; i < c.count; ++i) MEMORY_WriteByte(0x40000 + i, static_cast<uint8_t>(i * 7));
        m.Code(c.code);
        CPU_SetSegGeneral(SEG_ES, 0x4000);   // source (STOS: destination) at 40000h
        guest_regs.esi = 0;
        guest_regs.edi = c.code[1] == 0xAB ? 0 : 0x8000;
        guest_regs.ecx = c.count;
        guest_regs.eax = 0x5A5A;
        constexpr int32_t SLICE = 1000;
        EXPECT_EQ(CpuMachine::Run(SLICE), 0);
        EXPECT_EQ(guest_regs.ecx, c.count - SLICE);   // the whole slice went to elements
        EXPECT_EQ(CpuMachine::Ip(), CpuMachine::CODE);
        EXPECT_LE(cycles_left_slice, 0);
        CPU_EnterInterrupt(8, 0, guest_regs.eip);
        ASSERT_TRUE(CpuMachine::RunToHalt(20));
        EXPECT_EQ(CpuMachine::Word(0x500), 1);
        EXPECT_EQ(guest_regs.ecx, 0u);
        EXPECT_EQ(CpuMachine::Ip(), CpuMachine::CODE + c.code.size());
        if (c.code[1] == 0xAB) {
            EXPECT_EQ(guest_regs.edi, 2 * c.count);
            for (uint32_t i = 0; i < c.count; ++i) ASSERT_EQ(CpuMachine::Word(0x40000 + 2 * i), 0x5A5A) << i;
        } else {
            EXPECT_EQ(guest_regs.esi, c.count);
            for (uint32_t i = 0; i < c.count; ++i) {
                ASSERT_EQ(MEMORY_ReadByte(0x48000 + i), static_cast<uint8_t>(i * 7)) << i;
            }
        }
    }
}

// A count of 0 changes nothing, and its cycle goes back to the slice: with a budget of three,
// CMP, the REP MOVSB and the NOP leave one for the HLT.
TEST(CoreNormal, RepeatedStringWithZeroCountCostsNothing) {
    CpuMachine m;
    m.Code({0x3D, 0x00, 0x00, 0xF3, 0xA4, 0x90, 0xF4});   // cmp ax,0; rep movsb; nop; hlt
    guest_regs.eax = 0;
    guest_regs.ecx = 0;
    guest_regs.esi = 0x100;
    guest_regs.edi = 0x200;
    CpuMachine::Run(3);
    EXPECT_TRUE(CPU_Halted());
    EXPECT_EQ(CpuMachine::Ip(), 0x1007u);
    EXPECT_TRUE(guest_regs.flags & FLAG_ZF);   // the CMP's flags
    EXPECT_EQ(guest_regs.esi, 0x100u);
    EXPECT_EQ(guest_regs.edi, 0x200u);
}

// A compare string is never cut, so REPNE SCASD over 2^31 + 256 dwords runs in one slice; its
// budget must end at or below 0 (not wrap round to a large positive value that would run the
// instructions after it in the same slice). Every linear page but the code's reads one zero page
// and no dword anywhere matches EAX, so the search never stops early.
TEST(CoreNormal, EndlessCompareStringEndsItsSlice) {
    CpuMachine m;
    m.Code({0x67, 0x66, 0xF2, 0xAF, 0x43, 0xF4});   // repne scasd [es:edi]; inc bx; hlt
    uint8_t* const zero_page = MEMORY_HostBase() + 0x20000;
    std::memset(zero_page, 0, PAGE_SIZE);
    for (uint32_t p = 0; p < PAGING_PAGES; ++p) {
        if (p == (CpuMachine::CODE >> 12)) continue;
        paging_state.read_host[p] = reinterpret_cast<uintptr_t>(zero_page) - uintptr_t(p) * PAGE_SIZE;
    }
    guest_regs.eax = 0x12345678;
    guest_regs.ebx = 0;
    guest_regs.edi = 0;
    guest_regs.ecx = 0x80000100;
    CpuMachine::Run(100);
    EXPECT_EQ(guest_regs.ecx, 0u);
    EXPECT_LE(cycles_left_slice, 0);
    EXPECT_EQ(guest_regs.ebx, 0u) << "the instruction after the search ran in the same slice";
    EXPECT_EQ(CpuMachine::Ip(), CpuMachine::CODE + 4);
    PAGING_ResetAllPages();
}

// ---- instructions that end the slice ----

TEST(CoreNormal, StiAndPopfEndTheSliceForAPendingInterrupt) {
    CpuMachine m;
    m.Code({0xFB, 0x90, 0x90, 0xF4});   // sti
    guest_regs.flags = 2;
    PIC_PendingMask = 1;
    EXPECT_EQ(CpuMachine::Run(100), 0);
    EXPECT_EQ(CpuMachine::Ip(), 0x1001u);
    EXPECT_EQ(cycles_left_slice, 99);
    m.Code({0x68, 0x02, 0x02, 0x9D, 0x90, 0xF4});   // push 0202h; popf
    guest_regs.flags = 2;
    EXPECT_EQ(CpuMachine::Run(100), 0);
    EXPECT_EQ(CpuMachine::Ip(), 0x1004u);
    EXPECT_EQ(cycles_left_slice, 98);
    PIC_PendingMask = 0;   // nothing pending: STI runs on
    m.Code({0xFB, 0x90, 0x90, 0xF4});
    guest_regs.flags = 2;
    ASSERT_TRUE(CpuMachine::RunToHalt(1));
}

// MOV SS gives its cycle back: the instruction after it runs in the same slice.
TEST(CoreNormal, MovSsKeepsTheNextInstructionInTheSlice) {
    CpuMachine m;
    m.Code({0x8E, 0xD0, 0xBC, 0x00, 0x80, 0xF4});   // mov ss, ax; mov sp, 8000h
    guest_regs.eax = 0x2000;
    CpuMachine::Run(1);
    EXPECT_EQ(guest_regs.esp & 0xFFFF, 0x8000u);
    EXPECT_EQ(guest_segs.base[SEG_SS], 0x20000u);
}

// ---- segment loads within a slice ----

// The frame keeps the DS and SS bases between instructions; each segment load, and anything
// else that changes what the decode state holds, must be seen by the access right after it in
// the same slice. DS is 0500h and SS 0700h before; 0600h is the segment loaded. The byte at
// offset 10h reads 11h through DS, 33h through SS, 22h through 0600h and 44h at linear 10h.
// The divide error's handler at HANDLER reads it through DS.
struct SegmentLoadCase {
    const char* what;
    std::vector<uint8_t> code;
    uint8_t al_out;
    uint32_t ip_out = 0;      // 0: right after the code
    uint32_t pushed_ip = 0;   // the IP a fault pushed, or 0
};
const SegmentLoadCase kSegmentLoads[] = {
    {"mov ds, ax", {0x8E, 0xD8, 0xA0, 0x10, 0x00}, 0x22},
    {"pop ds", {0x50, 0x1F, 0xA0, 0x10, 0x00}, 0x22},
    {"lds si", {0xC5, 0x36, 0x20, 0x00, 0x8A, 0x04}, 0x22},
    {"mov ss, ax", {0x8E, 0xD0, 0x8A, 0x46, 0x00}, 0x22},
    {"pop ss", {0x50, 0x17, 0x8A, 0x46, 0x00}, 0x22},
    {"lss sp", {0x0F, 0xB2, 0x26, 0x20, 0x00, 0x8A, 0x46, 0x00}, 0x22},
    {"o32 pop ds", {0x66, 0x50, 0x66, 0x1F, 0xA0, 0x10, 0x00}, 0x22},
    {"mov ds, ax under an es: override", {0x26, 0x8E, 0xD8, 0xA0, 0x10, 0x00}, 0x22},
    {"lea with a DS form, then DS", {0x8D, 0x08, 0xA0, 0x10, 0x00}, 0x11},
    {"lea with a BP form, then SS", {0x8D, 0x4E, 0x00, 0x8A, 0x46, 0x00}, 0x33},
    {"es: override, then DS", {0x26, 0xA0, 0x10, 0x00, 0xA0, 0x10, 0x00}, 0x11},
    {"ss: lea, then DS", {0x36, 0x8D, 0x08, 0xA0, 0x10, 0x00}, 0x11},
    {"a32 lea, then DS", {0x67, 0x8D, 0x08, 0xA0, 0x10, 0x00}, 0x11},
    {"a32 lea with an EBP form, then SS", {0x67, 0x8D, 0x4D, 0x00, 0x8A, 0x46, 0x00}, 0x33},
    {"a near call and return, then DS", {0xE8, 0x04, 0x00, 0xA0, 0x10, 0x00, 0xF4, 0xC3}, 0x11, 0x1007},
    {"mov ds, ax, then a divide error", {0x8E, 0xD8, 0xF6, 0xF1}, 0x22, HANDLER + 4, 0x1002},
};

// Loads code and a HLT after it, with DS 0500h, ES 0600h and SS 0700h; returns the code's length.
size_t CodeUnderBases(CpuMachine& m, std::vector<uint8_t> code) {
    code.push_back(0xF4);
    m.Code(code);
    CPU_SetSegGeneral(SEG_DS, 0x0500);
    CPU_SetSegGeneral(SEG_ES, 0x0600);
    CPU_SetSegGeneral(SEG_SS, 0x0700);
    return code.size();
}

TEST(CoreNormal, AccessesAfterSegmentLoadsUseTheNewBase) {
    CpuMachine m;
    CpuMachine::Vector(0, 0, HANDLER);
    m.Code({0xA0, 0x10, 0x00, 0xF4}, HANDLER);   // mov al, [10h]; hlt
    for (const CpuCoreKind core : {CORE_NORMAL, CORE_SIMPLE, CORE_PREFETCH, CORE_FULL}) {
        for (const SegmentLoadCase& c : kSegmentLoads) {
            SCOPED_TRACE(std::string(c.what) + " on core " + std::to_string(core));
            const size_t length = CodeUnderBases(m, c.code);
            MEMORY_WriteByte(0x10, 0x44);
            MEMORY_WriteByte(0x5010, 0x11);
            MEMORY_WriteByte(0x6010, 0x22);
            MEMORY_WriteByte(0x7010, 0x33);
            MEMORY_WriteWord(0x5020, 0x0010);   // the far pointer of LDS and LSS: 0600:0010
            MEMORY_WriteWord(0x5022, 0x0600);
            guest_regs.eax = 0x0600;
            guest_regs.ebx = 0;
            guest_regs.ecx = 0;
            guest_regs.esi = 0x10;
            guest_regs.ebp = 0x10;
            guest_regs.esp = CpuMachine::STACK;
            CPU_SetCore(core);
            CpuMachine::Run(100);
            EXPECT_TRUE(CPU_Halted());
            EXPECT_EQ(guest_regs.eax & 0xFF, c.al_out);
            EXPECT_EQ(CpuMachine::Ip(), c.ip_out ? c.ip_out : CpuMachine::CODE + length);
            if (c.pushed_ip) {
                EXPECT_EQ(CpuMachine::Word(0x7000 + CpuMachine::STACK - 6), c.pushed_ip);
            }
        }
    }
}

// LEA gives the offset alone, under overrides and in both address sizes, with nonzero segment
// bases; BX 100h, SI 20h, BP 300h, EAX 12345h, ECX 10h.
struct LeaCase {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t edx;
};
const LeaCase kLeas[] = {
    {"[bx+si+disp8]", {0x8D, 0x50, 0x05}, 0x125},
    {"[bp+si], under es:", {0x26, 0x8D, 0x12}, 0x320},
    {"direct offset", {0x8D, 0x16, 0x34, 0x12}, 0x1234},
    {"[bx+si+disp16] wrapping at 64 KB", {0x8D, 0x90, 0xF0, 0xFF}, 0x0110},
    {"a32 [eax]", {0x67, 0x8D, 0x10}, 0x2345},
    {"a32 o32 [eax+ecx*2+8]", {0x67, 0x66, 0x8D, 0x54, 0x48, 0x08}, 0x1236D},
    {"a32 [ebp+4], under ds:", {0x3E, 0x67, 0x8D, 0x55, 0x04}, 0x0304},
};

TEST(CoreNormal, LeaTakesTheOffsetAlone) {
    CpuMachine m;
    for (const CpuCoreKind core : {CORE_NORMAL, CORE_SIMPLE, CORE_PREFETCH, CORE_FULL}) {
        for (const LeaCase& c : kLeas) {
            SCOPED_TRACE(std::string(c.what) + " on core " + std::to_string(core));
            CodeUnderBases(m, c.code);
            guest_regs.eax = 0x12345;
            guest_regs.ebx = 0x100;
            guest_regs.ecx = 0x10;
            guest_regs.edx = 0;
            guest_regs.esi = 0x20;
            guest_regs.ebp = 0x300;
            CPU_SetCore(core);
            CpuMachine::Run(100);
            EXPECT_TRUE(CPU_Halted());
            EXPECT_EQ(guest_regs.edx, c.edx);
        }
    }
}

// ---- single step ----

TEST(CoreNormal, PopfSettingTfTrapsAfterTheNextInstruction) {
    CpuMachine m;
    MEMORY_WriteByte(HANDLER, 0xF4);
    CpuMachine::Vector(EXC_DB, 0, HANDLER);
    m.Code({0x68, 0x02, 0x01, 0x9D, 0x41, 0x42, 0xF4});   // push 0102h; popf; inc cx; inc dx
    EXPECT_EQ(CpuMachine::Run(100), 0);
    EXPECT_TRUE(CPU_SingleStepping());
    EXPECT_EQ(CpuMachine::Ip(), 0x1004u);
    CpuMachine::Run(100);   // the single-step runner: one instruction, then INT 1
    EXPECT_FALSE(CPU_SingleStepping());
    EXPECT_EQ(CPU_CurrentCore(), CORE_NORMAL);
    EXPECT_EQ(guest_regs.ecx & 0xFFFF, 1u);
    EXPECT_EQ(guest_regs.edx & 0xFFFF, 0u);
    EXPECT_EQ(CpuMachine::Ip(), HANDLER);
    EXPECT_EQ(CpuMachine::Word(CpuMachine::STACK - 6), 0x1005);           // IP after INC CX
    EXPECT_TRUE(CpuMachine::Word(CpuMachine::STACK - 2) & FLAG_TF);      // pushed FLAGS keep TF
    EXPECT_FALSE(guest_regs.flags & FLAG_TF);
}

struct StepCase {
    const char* what;
    std::vector<uint8_t> code;
    uint32_t ip_pushed;   // 0: no INT 1
};

TEST(CoreNormal, SingleStepTrapPlacement) {
    const StepCase cases[] = {
        {"INT n is not trapped after", {0xCD, 0x21}, 0},
        {"a faulting instruction traps at its handler's first instruction", {0xF6, 0xF3}, 0x3100},
        {"a stepped HLT does not halt", {0xF4}, 0x1001},
        {"INTO without OF is trapped like any instruction", {0xCE}, 0x1001},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.what);
        CpuMachine m;
        MEMORY_WriteByte(HANDLER, 0xF4);
        MEMORY_WriteByte(0x3100, 0xF4);
        MEMORY_WriteByte(0x3200, 0xF4);
        CpuMachine::Vector(EXC_DB, 0, HANDLER);
        CpuMachine::Vector(EXC_DE, 0, 0x3100);
        CpuMachine::Vector(0x21, 0, 0x3200);
        m.Code(c.code);
        guest_regs.ebx = 0;
        guest_regs.flags = 2 | FLAG_TF;
        CPU_EnterSingleStep();
        CpuMachine::Run(100);
        EXPECT_FALSE(CPU_SingleStepping());
        EXPECT_EQ(CPU_CurrentCore(), CORE_NORMAL);
        if (c.ip_pushed) {
            EXPECT_EQ(CpuMachine::Ip(), HANDLER);
            EXPECT_EQ(CpuMachine::Word(guest_segs.base[SEG_SS] + (guest_regs.esp & 0xFFFF)), c.ip_pushed);
        } else {
            EXPECT_EQ(CpuMachine::Ip(), 0x3200u);
        }
    }
}

// ---- stack frames and bit strings ----

TEST(CoreNormal, EnterCopiesOuterFramePointers) {
    CpuMachine m;
    m.Code({0xC8, 0x08, 0x00, 0x03, 0xF4});   // enter 8, 3
    guest_regs.esp = 0x0100;
    guest_regs.ebp = 0x0200;
    MEMORY_WriteWord(0x01FE, 0x1111);
    MEMORY_WriteWord(0x01FC, 0x2222);
    ASSERT_TRUE(CpuMachine::RunToHalt(1));
    EXPECT_EQ(guest_regs.esp, 0x00F0u);
    EXPECT_EQ(guest_regs.ebp, 0x00FEu);
    EXPECT_EQ(CpuMachine::Word(0xFE), 0x0200);   // old BP
    EXPECT_EQ(CpuMachine::Word(0xFC), 0x1111);   // copied frame pointers
    EXPECT_EQ(CpuMachine::Word(0xFA), 0x2222);
    EXPECT_EQ(CpuMachine::Word(0xF8), 0x00FE);   // the new frame pointer
}

// A register bit offset reaches anywhere in the bit string, below the operand included; an
// immediate offset stays within the operand.
TEST(CoreNormal, BitTestsAddressTheBitString) {
    CpuMachine m;
    MEMORY_WriteWord(0x2000 - 2, 0);
    m.Code({0x0F, 0xAB, 0x07, 0xF4});   // bts [bx], ax with AX = -1: bit 15 of the word at BX-2
    guest_regs.ebx = 0x2000;
    guest_regs.eax = 0xFFFF;
    ASSERT_TRUE(CpuMachine::RunToHalt(1));
    EXPECT_EQ(CpuMachine::Word(0x1FFE), 0x8000);
    EXPECT_FALSE(guest_regs.flags & FLAG_CF);
    MEMORY_WriteWord(0x2000, 0x0002);
    MEMORY_WriteWord(0x2002, 0x0000);
    m.Code({0x0F, 0xBA, 0x27, 0x11, 0xF4});   // bt word [bx], 17: bit 1 of the word at BX
    ASSERT_TRUE(CpuMachine::RunToHalt(1));
    EXPECT_TRUE(guest_regs.flags & FLAG_CF);
}

// Guest-reachable encodings that end the program with the message the emulator has for them.
TEST(CoreNormal, UnsupportedGroupEncodingsEndTheProgram) {
    struct Case { std::vector<uint8_t> code; const char* message; };
    const Case cases[] = {
        {{0xFE, 0x10}, "Illegal GRP4 Call 2"},
        {{0xFE, 0x30}, "Illegal GRP4 Call 6"},
        {{0x0F, 0xBA, 0xC0, 0x01}, "CPU:0F:BA:Illegal subfunction 0"},
        {{0x66, 0x0F, 0xBA, 0xD8, 0x01}, "CPU:66:0F:BA:Illegal subfunction 18"},
    };
    for (const Case& c : cases) {
        CpuMachine m;
        m.Code(c.code);
        const std::string message = FatalMessage([] { CpuMachine::Run(1); });
        EXPECT_EQ(message, std::string(c.message) + "\n");
    }
}

// ---- the callback escape ----

TEST(CoreNormal, CallbackEscapeReturnsItsNumber) {
    for (uint8_t modrm : {0x38, 0x78}) {   // mod is not examined
        CpuMachine m;
        m.Code({0xFE, modrm, 0x05, 0x00, 0x90});
        EXPECT_EQ(CpuMachine::Run(100), 5);
        EXPECT_EQ(CpuMachine::Ip(), 0x1004u);
    }
}

// ---- software interrupts through the vector table, end to end with the run loop ----

uint32_t frozen_ms = 0;
uint32_t FrozenTicks() { return frozen_ms; }
void FrozenSleep() { ++frozen_ms; }

uintptr_t AddBxToAx() {
    guest_regs.eax = (guest_regs.eax & 0xFFFF0000u) | ((guest_regs.eax + guest_regs.ebx) & 0xFFFF);
    CALLBACK_SetStackedCF(true);
    return 0;
}

// On the full and dynamic cores too, whose callback escapes and software interrupts are their
// own bodies (or translations).
TEST(CoreNormal, GuestInterruptsReachOwnHandlersAndHostCallbacks) {
    for (const CpuCoreKind core : {CORE_NORMAL, CORE_FULL, CORE_DYNAMIC}) {
        SCOPED_TRACE(core == CORE_FULL ? "full core" : core == CORE_DYNAMIC ? "dynamic core" : "normal core");
        CpuMachine m;
        MACHINE_SetHostClock({FrozenTicks, FrozenSleep});
        MACHINE_StartRunLoop();
        CallbackHook hook;
        hook.Install(AddBxToAx, STUB_INT_RET, "test add");
        hook.HookRealVector(0x61);
        MEMORY_WriteWord(0x504, CALLBACK_StubOffset(callback_stop_number));
        MEMORY_WriteWord(0x506, CB_SEG);
        const std::string path = std::string(VELMOR_GUEST_DIR) + "/processor/int_vectors.bin";
        std::ifstream file(path, std::ios::binary);
        ASSERT_TRUE(file) << path;
        const std::vector<uint8_t> code((std::istreambuf_iterator<char>(file)), {});
        m.Code(code, 0x7C00);
        CPU_SetCore(core);
        cycles_per_ms = 1000;
        cycles_banked = 1000;
        cycles_left_slice = 0;
        EXPECT_EQ(MACHINE_Run(), 1u);   // the stop callback
        EXPECT_EQ(CpuMachine::Word(0x500), 1);
        EXPECT_EQ(CPU_CurrentCore(), core);
        MACHINE_SetDefaultHostClock();
    }
}

}  // namespace
