// The full core as the fault paths step it: with a budget of one it runs one instruction, or one
// element of a repeated transfer (the rest in later steps, EIP left on the instruction), while a
// repeated compare completes; a step nested inside another instruction leaves that
// instruction's decode state as it was; TF does not hand the run to the single-step runner.
#include <gtest/gtest.h>

#include <vector>

#include "processor/core_full.h"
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

// LEA, SGDT, SIDT, LGDT and LIDT with a register operand raise #UD at the instruction on both
// cores, in both operand sizes: nothing uses the address of the memory operand before them.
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
    for (const CpuCoreKind core : {CORE_NORMAL, CORE_FULL}) {
        for (const Case& c : cases) {
            for (const bool op32 : {false, true}) {
                SCOPED_TRACE(testing::Message() << (core == CORE_FULL ? "full" : "normal") << " core, "
                                                << (op32 ? "o32 " : "") << c.what);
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
                ASSERT_TRUE(CpuMachine::RunToHalt(1));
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
