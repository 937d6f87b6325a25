// The full core: as the fault paths step it (with a budget of one it runs one instruction, or one
// element of a repeated transfer, the rest in later steps with EIP left on the instruction, while
// a repeated compare completes; TF does not hand the run to the single-step runner), and what it
// does otherwise than the normal core: its #UD rows, no single-step trap, no slice end or kept
// cycle after STI, MOV SS and POP SS, its REP set-up, empty group rows, LOCK alone, any number
// of prefixes, inline accesses that pass the card and cross pages byte by byte.
#include <gtest/gtest.h>

#include <vector>

#include "bridge/claims.h"
#include "bridge/zellib.h"
#include "processor/core_full.h"
#include "processor/pagehandler.h"
#include "processor/cpu_support.h"

namespace {

std::vector<uint8_t> port_bytes;
void PortWrite(uint32_t, uint32_t value, uint32_t) { port_bytes.push_back(static_cast<uint8_t>(value)); }
uint32_t PortRead(uint32_t, uint32_t) { return 0x5A; }

TEST(CoreFull, AStepRunsOneElementOfARepeatedTransferAndAWholeCompare) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        uint32_t ecx_after_step;   // after the first step
        bool eip_stays;
    };
    const Case cases[] = {
        {"REP MOVSB", {0xF3, 0xA4}, 2, true},
        {"REP STOSB", {0xF3, 0xAA}, 2, true},
        {"REP LODSB", {0xF3, 0xAC}, 2, true},
        {"REP OUTSB", {0xF3, 0x6E}, 2, true},
        {"REP INSB", {0xF3, 0x6C}, 2, true},
        {"REPNE SCASB without a match", {0xF2, 0xAE}, 0, false},
        {"REPNE CMPSB", {0xF2, 0xA6}, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuMachine m;
        IO_SetWriteProcs(0x300, PortWrite, IO_WIDTH_BYTE);
        IO_SetReadProcs(0x300, PortRead, IO_WIDTH_BYTE);
        port_bytes.clear();
        std::vector<uint8_t> code = c.code;
        code.push_back(0xF4);
        m.Code(code);
        for (uint32_t i = 0; i < 3; ++i) {
            MEMORY_WriteByte(0x4000 + i, 0x10 + i);   // DS:SI
            MEMORY_WriteByte(0x6000 + i, 0x20 + i);   // ES:DI
        }
        guest_regs.esi = 0x4000;
        guest_regs.edi = 0x6000;
        guest_regs.ecx = 3;
        guest_regs.edx = 0x300;
        guest_regs.eax = 0x77;
        CPU_SetCore(CORE_FULL);
        EXPECT_EQ(CpuMachine::Run(1), 0);
        EXPECT_EQ(guest_regs.ecx, c.ecx_after_step);
        EXPECT_EQ(guest_regs.eip, c.eip_stays ? CpuMachine::CODE : CpuMachine::CODE + 2);
        // Two more steps finish the transfer; one element each.
        for (int step = 0; step < 2 && c.eip_stays; ++step) CpuMachine::Run(1);
        EXPECT_EQ(guest_regs.ecx, 0u);
        EXPECT_EQ(guest_regs.eip, CpuMachine::CODE + 2);
        if (c.code[1] == 0xA4) {
            EXPECT_EQ(MEMORY_ReadByte(0x6002), 0x12);
        } else if (c.code[1] == 0x6E) {
            EXPECT_EQ(port_bytes, (std::vector<uint8_t>{0x10, 0x11, 0x12}));
        } else if (c.code[1] == 0x6C) {
            EXPECT_EQ(MEMORY_ReadByte(0x6002), 0x5A);
        }
        IO_ClearWriteProcs(0x300, IO_WIDTH_BYTE);
        IO_ClearReadProcs(0x300, IO_WIDTH_BYTE);
    }
}

// A repeated transfer takes as many elements as the slice has cycles left after its own, plus
// one, and stays on its instruction for the rest; a repeated compare runs to its end and takes
// one cycle per element, past the end of the slice.
TEST(CoreFull, RepeatedStringsAgainstTheSliceBudget) {
    struct Case {
        const char* what;
        uint8_t rep, op;
        uint32_t ecx_after, eip_after;
        int32_t budget_after;
    };
    const Case cases[] = {
        {"REP MOVSB", 0xF3, 0xA4, 699, CpuMachine::CODE, -1},
        {"REPNE SCASB", 0xF2, 0xAE, 0, CpuMachine::CODE + 2, -700},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuMachine m;
        m.Code({c.rep, c.op, 0xF4});
        guest_regs.ecx = 1000;
        guest_regs.esi = 0x4000;
        guest_regs.edi = 0x6000;
        guest_regs.eax = 0x77;   // found nowhere in the zeroed memory
        CPU_SetCore(CORE_FULL);
        EXPECT_EQ(CpuMachine::Run(301), 0);
        EXPECT_EQ(guest_regs.ecx, c.ecx_after);
        EXPECT_EQ(guest_regs.eip, c.eip_after);
        EXPECT_EQ(cycles_left_slice, c.budget_after);
        EXPECT_EQ(guest_regs.edi, 0x6000u + (1000 - c.ecx_after));
    }
}

// The interrupted instruction's decode state is the outer run's own; the page-fault tests show
// such an instruction finishing after a nested step.
TEST(CoreFull, AStepIgnoresTheTrapFlag) {
    CpuMachine m;
    m.Code({0x9D, 0x90, 0xF4});   // POPF (TF set), NOP, HLT
    MEMORY_WriteWord(CpuMachine::STACK - 2, 0x0302);
    guest_regs.esp = CpuMachine::STACK - 2;
    CPU_SetCore(CORE_FULL);
    EXPECT_EQ(CpuMachine::Run(1), 0);
    EXPECT_TRUE(guest_regs.flags & FLAG_TF);
    EXPECT_FALSE(CPU_SingleStepping());
    EXPECT_EQ(CpuMachine::Run(1), 0);   // the NOP, with no trap after it
    EXPECT_EQ(guest_regs.eip, CpuMachine::CODE + 2);
    EXPECT_FALSE(CPU_SingleStepping());
}

// What the full core does otherwise than the normal core, one run of the row's budget from
// 0000:1000 in real mode; each row is run on both, and the IP each stops at tells them apart
// (0 where the normal core is not compared: it ends the program there). #UD's handler at 3000h
// and INT 1's at 3100h are HLTs: a row that faults stops at 3001h, and the normal core's trap
// enters 3100h.
TEST(CoreFull, OwnBehavioursAgainstTheNormalCore) {
    constexpr uint32_t UD = 0x3001, TRAP = 0x3100;
    struct Row {
        const char* what;
        std::vector<uint8_t> code;
        uint64_t arch;
        int32_t budget;
        uint32_t flags;          // FLAGS at the start
        uint32_t full_ip, normal_ip;
    };
    const Row rows[] = {
        {"INVD", {0x0F, 0x08, 0xF4}, CPU_ARCH_PENTIUM, 100, 2, UD, 0x1003},
        {"WBINVD", {0x0F, 0x09, 0xF4}, CPU_ARCH_PENTIUM, 100, 2, UD, 0x1003},
        {"RDTSC", {0x0F, 0x31, 0xF4}, CPU_ARCH_PENTIUM, 100, 2, UD, 0x1003},
        {"CMPXCHG AL,CL", {0x0F, 0xB0, 0xC8, 0xF4}, CPU_ARCH_486, 100, 2, UD, 0x1004},
        {"CMPXCHG AX,CX", {0x0F, 0xB1, 0xC8, 0xF4}, CPU_ARCH_486, 100, 2, UD, 0x1004},
        {"CMPXCHG EAX,ECX stays", {0x66, 0x0F, 0xB1, 0xC8, 0xF4}, CPU_ARCH_486, 100, 2, 0x1005, 0x1005},
        {"BSWAP on a 486", {0x66, 0x0F, 0xC8, 0xF4}, CPU_ARCH_486, 100, 2, 0x1004, 0x1004},
        {"BSWAP on a 386", {0x66, 0x0F, 0xC8, 0xF4}, CPU_ARCH_386, 100, 2, UD, UD},
        {"XADD on a 386_slow", {0x0F, 0xC1, 0xC8, 0xF4}, CPU_ARCH_386_SLOW, 100, 2, UD, UD},
        {"XADD on a 486 again", {0x0F, 0xC1, 0xC8, 0xF4}, CPU_ARCH_486, 100, 2, 0x1004, 0x1004},
        // No single-step trap: TF from POPF, IRET or a far JMP changes nothing.
        {"POPF setting TF", {0x68, 0x02, 0x01, 0x9D, 0x41, 0xF4}, CPU_ARCH_AUTO, 100, 2, 0x1006, TRAP},
        {"IRET to code with TF", {0x68, 0x02, 0x01, 0x6A, 0x00, 0x68, 0x0A, 0x10, 0xCF, 0x90, 0x41, 0xF4},
         CPU_ARCH_AUTO, 100, 2, 0x100C, TRAP},
        {"far JMP with TF set", {0xEA, 0x05, 0x10, 0x00, 0x00, 0x41, 0xF4}, CPU_ARCH_AUTO, 100, 2 | FLAG_TF, 0x1007, TRAP},
        // STI, MOV SS and POP SS do not end the slice nor keep the next instruction in it.
        {"STI with an interrupt pending", {0xFB, 0x90, 0xF4}, CPU_ARCH_AUTO, 100, 2, 0x1003, 0x1001},
        {"MOV SS,AX", {0x8E, 0xD0, 0x41, 0xF4}, CPU_ARCH_AUTO, 1, 2, 0x1002, 0x1003},
        {"POP SS", {0x17, 0x41, 0xF4}, CPU_ARCH_AUTO, 1, 2, 0x1001, 0x1002},
        // A REP with nothing to do and a budget of one gives its cycle back.
        {"REP MOVSB with CX 0", {0xF3, 0xA4, 0x41, 0xF4}, CPU_ARCH_AUTO, 1, 2, 0x1003, 0x1002},
        {"REPE CMPSB with CX 0", {0xF3, 0xA6, 0x41, 0xF4}, CPU_ARCH_AUTO, 1, 2, 0x1003, 0x1002},
        // Empty group rows do nothing but take their bytes.
        {"FE /2", {0xFE, 0x10, 0xF4}, CPU_ARCH_AUTO, 100, 2, 0x1003, 0},
        {"FE /6 with a disp16", {0xFE, 0xB7, 0x34, 0x12, 0xF4}, CPU_ARCH_AUTO, 100, 2, 0x1005, 0},
        {"FF /7", {0xFF, 0x38, 0xF4}, CPU_ARCH_AUTO, 100, 2, 0x1003, UD},
        {"0F BA /0 with a disp8", {0x0F, 0xBA, 0x40, 0x10, 0x05, 0xF4}, CPU_ARCH_AUTO, 100, 2, 0x1006, 0},
        {"o32 0F BA /3 on a register", {0x66, 0x0F, 0xBA, 0xD8, 0x01, 0xF4}, CPU_ARCH_AUTO, 100, 2, 0x1006, 0},
        {"FE /0 still counts", {0xFE, 0xC1, 0xF4}, CPU_ARCH_AUTO, 100, 2, 0x1003, 0x1003},
        {"0F 01 /5 on memory", {0x0F, 0x01, 0x2F, 0xF4}, CPU_ARCH_AUTO, 100, 2, UD, 0x1004},
        {"0F 01 /4 on memory stays", {0x0F, 0x01, 0x27, 0xF4}, CPU_ARCH_AUTO, 100, 2, 0x1004, 0x1004},
    };
    for (const Row& r : rows) {
        for (const CpuCoreKind core : {CORE_FULL, CORE_NORMAL}) {
            const uint32_t want = core == CORE_FULL ? r.full_ip : r.normal_ip;
            if (!want) continue;
            SCOPED_TRACE(testing::Message() << (core == CORE_FULL ? "full" : "normal") << " core, " << r.what);
            CpuMachine m;
            CpuMachine::Vector(EXC_UD, 0, 0x3000);
            CpuMachine::Vector(EXC_DB, 0, 0x3100);
            MEMORY_WriteByte(0x3000, 0xF4);
            MEMORY_WriteByte(0x3100, 0xF4);
            m.Code(r.code);
            cpu_arch_type = r.arch;
            guest_regs.flags = r.flags;
            guest_regs.eax = 0x1234;
            guest_regs.ecx = 0;
            PIC_PendingMask = 1;   // seen by STI, POPF and IRET with IF set
            CPU_SetCore(core);
            CpuMachine::Run(r.budget);
            if (CPU_SingleStepping()) CpuMachine::Run(r.budget);   // the normal core's trap
            PIC_PendingMask = 0;
            EXPECT_EQ(CpuMachine::Ip(), want);
            EXPECT_EQ(CPU_CurrentCore(), core);
        }
    }
}

// FE /7 decodes its ModRM operand like any other: a displacement comes before the number.
TEST(CoreFull, CallbackEscapeSkipsTheDisplacement) {
    struct Case {
        std::vector<uint8_t> code;
        int32_t number;
        uint32_t ip;
    };
    const Case cases[] = {
        {{0xFE, 0x38, 0x05, 0x00, 0x90}, 5, 0x1004},
        {{0xFE, 0x78, 0x11, 0x07, 0x00, 0x90}, 7, 0x1005},
        {{0xFE, 0xBE, 0x11, 0x22, 0x09, 0x00, 0x90}, 9, 0x1006},
    };
    for (const Case& c : cases) {
        CpuMachine m;
        m.Code(c.code);
        CPU_SetCore(CORE_FULL);
        EXPECT_EQ(CpuMachine::Run(100), c.number);
        EXPECT_EQ(CpuMachine::Ip(), c.ip);
    }
}

// LOCK is an instruction of its own that spends the prefixes before it; any number of prefixes
// make one instruction of one cycle, the last segment override winning.
TEST(CoreFull, LockAloneAndManyPrefixes) {
    CpuMachine m;
    m.Code({0x66, 0xF0, 0xB8, 0x78, 0x56, 0xF4});   // o32 lock; mov ax, 5678h
    CPU_SetCore(CORE_FULL);
    guest_regs.eax = 0xAAAA0000;
    CpuMachine::Run(1);
    EXPECT_EQ(CpuMachine::Ip(), 0x1002u);
    ASSERT_TRUE(CpuMachine::RunToHalt(1));
    EXPECT_EQ(guest_regs.eax, 0xAAAA5678u);
    EXPECT_EQ(CpuMachine::Ip(), 0x1006u);

    std::vector<uint8_t> code;
    for (int i = 0; i < 20; ++i) code.insert(code.end(), {0x26, 0x66, 0x67});
    code.insert(code.end(), {0x2E, 0x8A, 0x03, 0xF4});   // ...cs: mov al, [ebx] (32-bit addressing)
    m.Code(code);
    CPU_SetCore(CORE_FULL);
    CPU_SetSegGeneral(SEG_ES, 0x100);
    guest_regs.ebx = 0x2000;
    MEMORY_WriteByte(0x2000, 0xC5);   // CS:EBX
    MEMORY_WriteByte(0x3000, 0xE5);   // ES:EBX
    guest_regs.eax = 0;
    CpuMachine::Run(1);
    EXPECT_EQ(CpuMachine::Ip(), 0x1000u + code.size() - 1);
    EXPECT_EQ(guest_regs.eax, 0xC5u);
}

// An access as a card or page handler sees it.
struct CardAccess {
    char kind;   // 'r' or 'w'
    uint32_t address, value;
    bool operator==(const CardAccess&) const = default;
};

// A word or dword that crosses into the next page takes each byte from its own page: here the
// second page is a handler's, whose every byte reads F4h.
class HltPage final : public PageHandler {
public:
    HltPage() : PageHandler(PH_NO_CODE) {}
    uint8_t LoadByte(uint32_t) override { return 0xF4; }
    void StoreByte(uint32_t a, uint8_t v) override { stored.push_back({'w', a, v}); }
    std::vector<CardAccess> stored;
};

TEST(CoreFull, AccessesAcrossAPageGoByteByByte) {
    CpuMachine m;
    HltPage page;
    MEMORY_InstallPageHandler(0x21, 1, &page);
    PAGING_FlushLinked();
    // At 2000:0FFE, mov ax,imm16 whose high byte lies on the handler's page, then its HLT.
    MEMORY_HostBase()[0x20FFE] = 0xB8;
    MEMORY_HostBase()[0x20FFF] = 0x34;
    MEMORY_HostBase()[0x21000] = 0x00;   // the RAM beneath, which must not be read
    CPU_FarJump(false, 0x2000, 0x0FFE, 0);
    CPU_SetCore(CORE_FULL);
    const bool fetched = CpuMachine::RunToHalt(1);
    const uint32_t imm = guest_regs.eax & 0xFFFF;
    const uint32_t ip = CpuMachine::Ip();
    // mov [0FFEh],eax: two bytes to RAM, two to the handler; mov eax,[0FFDh] reads them back.
    MEMORY_HostBase()[0x20FFD] = 0x55;
    m.Code({0x66, 0xA3, 0xFE, 0x0F, 0x66, 0xA1, 0xFD, 0x0F, 0xF4});
    CPU_SetSegGeneral(SEG_DS, 0x2000);
    CPU_SetCore(CORE_FULL);
    guest_regs.eax = 0x44332211;
    const bool moved = CpuMachine::RunToHalt(1);
    MEMORY_RestoreRAMHandler(0x21, 1);
    PAGING_FlushLinked();
    ASSERT_TRUE(fetched);
    EXPECT_EQ(imm, 0xF434u);
    EXPECT_EQ(ip, 0x1002u);   // after the HLT read from the handler's page
    ASSERT_TRUE(moved);
    EXPECT_EQ(page.stored, (std::vector<CardAccess>{{'w', 0x21000, 0x33}, {'w', 0x21001, 0x44}}));
    EXPECT_EQ(MEMORY_HostBase()[0x20FFE], 0x11);
    EXPECT_EQ(MEMORY_HostBase()[0x20FFF], 0x22);
    EXPECT_EQ(guest_regs.eax, 0xF4221155u);
}

// A page the card claims: the full core's inline accesses (operands, far pointers) go to RAM,
// past the card, while its stack operations reach the card as the normal core's accesses do.
std::vector<CardAccess> card_log;
unsigned CardRead8(unsigned a) { card_log.push_back({'r', a, 0xCC}); return 0xCC; }
unsigned CardRead16(unsigned a) { card_log.push_back({'r', a, 0xCCCC}); return 0xCCCC; }
void CardWrite(unsigned a, unsigned v) { card_log.push_back({'w', a, v}); }

TEST(CoreFull, InlineAccessesPassTheCardStackOperationsReachIt) {
    constexpr uint32_t PAGE = 0x51;
    for (const CpuCoreKind core : {CORE_FULL, CORE_NORMAL}) {
        SCOPED_TRACE(core == CORE_FULL ? "full" : "normal");
        CpuMachine m;
        const ZelLibrary saved = zel_lib;
        zel_lib.rd8 = CardRead8;
        zel_lib.rd16 = CardRead16;
        zel_lib.wr8 = zel_lib.wr16 = CardWrite;
        memres[PAGE] = ZEL_CLAIMED;
        card_log.clear();
        // mov [0010h],al; mov bl,[0011h]; les di,[0012h]; push ax; hlt; DS and SS on the claimed page
        m.Code({0xA2, 0x10, 0x00, 0x8A, 0x1E, 0x11, 0x00, 0xC4, 0x3E, 0x12, 0x00, 0x50, 0xF4});
        CPU_SetSegGeneral(SEG_DS, PAGE << 8);
        CPU_SetSegGeneral(SEG_SS, PAGE << 8);
        guest_regs.esp = 0x100;
        guest_regs.eax = 0x1234;
        guest_regs.ebx = 0;
        MEMORY_HostBase()[0x51011] = 0x77;
        for (uint32_t i = 0; i < 4; ++i) MEMORY_HostBase()[0x51012 + i] = static_cast<uint8_t>(0x21 + i);
        CPU_SetCore(core);
        const bool halted = CpuMachine::RunToHalt(1);
        memres[PAGE] = 0;
        zel_lib = saved;
        ASSERT_TRUE(halted);
        EXPECT_EQ(MEMORY_HostBase()[0x51010], 0x34);   // the RAM below the card gets stores either way
        if (core == CORE_FULL) {
            EXPECT_EQ(card_log, (std::vector<CardAccess>{{'w', 0x510FE, 0x1234}}));
            EXPECT_EQ(guest_regs.ebx & 0xFF, 0x77u);
            EXPECT_EQ(guest_regs.edi & 0xFFFF, 0x2221u);
            EXPECT_EQ(guest_segs.selector[SEG_ES], 0x2423u);
        } else {
            EXPECT_EQ(card_log, (std::vector<CardAccess>{{'w', 0x51010, 0x34},
                                                         {'r', 0x51011, 0xCC},
                                                         {'r', 0x51014, 0xCCCC},
                                                         {'r', 0x51012, 0xCCCC},
                                                         {'w', 0x510FE, 0x1234}}));
            EXPECT_EQ(guest_regs.ebx & 0xFF, 0xCCu);
            EXPECT_EQ(guest_regs.edi & 0xFFFF, 0xCCCCu);
        }
    }
}

// LEA, SGDT, SIDT, LGDT and LIDT with a register operand raise #UD at the instruction on every
// core, in both operand sizes: nothing uses the address of the memory operand before them.
TEST(CoreFull, RegisterFormsOfAddressOnlyInstructionsRaiseInvalidOpcode) {
    constexpr uint32_t HANDLER = 0x3000, STALE = 0x2000;
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
    };
    const Case cases[] = {
        {"LEA AX,AX", {0x8D, 0xC0}},       {"SGDT AX", {0x0F, 0x01, 0xC0}}, {"SIDT AX", {0x0F, 0x01, 0xC8}},
        {"LGDT AX", {0x0F, 0x01, 0xD0}},   {"LIDT AX", {0x0F, 0x01, 0xD8}},
    };
    for (const CpuCoreKind core : {CORE_NORMAL, CORE_FULL, CORE_DYNAMIC}) {
        for (const Case& c : cases) {
            for (const bool op32 : {false, true}) {
                SCOPED_TRACE(testing::Message() << (core == CORE_FULL ? "full" : core == CORE_DYNAMIC ? "dynamic" : "normal")
                                                << " core, " << (op32 ? "o32 " : "") << c.what);
                CpuMachine m;
                CpuMachine::Vector(EXC_UD, 0, HANDLER);
                MEMORY_WriteByte(HANDLER, 0xF4);
                // MOV [2000h],AX leaves its address behind, then the register form.
                std::vector<uint8_t> code = {0x89, 0x06, STALE & 0xFF, STALE >> 8};
                if (op32) code.push_back(0x66);
                code.insert(code.end(), c.code.begin(), c.code.end());
                code.push_back(0xF4);
                m.Code(code);
                for (uint32_t i = 0; i < 8; ++i) MEMORY_WriteByte(STALE + i, 0);
                CPU_SetGDT(0x1234, 0x56789A);
                guest_regs.eax = 0x11112222;
                CPU_SetCore(core);
                // The dynamic core ends a slice at each instruction it leaves to the interpreter.
                ASSERT_TRUE(CpuMachine::RunToHalt(core == CORE_DYNAMIC ? 10 : 1));
                EXPECT_EQ(CpuMachine::Ip(), HANDLER + 1);
                EXPECT_EQ(CpuMachine::Word(CpuMachine::STACK - 6), CpuMachine::CODE + 4);
                EXPECT_EQ(guest_regs.eax, 0x11112222u);
                EXPECT_EQ(MEMORY_ReadDword(STALE), 0x2222u);
                EXPECT_EQ(MEMORY_ReadDword(STALE + 4), 0u);
                EXPECT_EQ(CPU_GetGDTLimit(), 0x1234u);
                EXPECT_EQ(CPU_GetGDTBase(), 0x56789Au);
                EXPECT_EQ(CPU_GetIDTLimit(), 0x3FFu);
                EXPECT_EQ(CPU_GetIDTBase(), 0u);
            }
        }
    }
}

}  // namespace
