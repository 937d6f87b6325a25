// The prefetch core: code bytes come from a 16- or 32-byte queue filled ahead of execution, so a
// store into a queued byte is not seen until an opcode byte of a control transfer (or #UD)
// empties the queue; the queue is read through the memory accessors; a single-step trap leaves
// the run in the normal core.
#include <gtest/gtest.h>

#include <vector>

#include "processor/cpu_support.h"

namespace {

void UsePrefetchCore(int32_t size) {
    prefetch_queue_size = size;
    CPU_SetCore(CORE_PREFETCH);
}

// TEST SP,SP (ZF clear); MOV BYTE [target],43h (INC BX over INC AX); the middle bytes; the
// target; HLT. BX 1 means the stored byte ran, AX 1 the queued old one.
TEST(CorePrefetch, AStoreAheadIsSeenOnlyAfterTheQueueEmpties) {
    struct Case {
        const char* what;
        std::vector<uint8_t> middle;
        bool sees_store;   // on the prefetch core; the normal core always sees it
    };
    std::vector<uint8_t> nops(35, 0x90);   // puts the target 40 bytes after the store
    const Case cases[] = {
        {"store just ahead, no transfer", {}, false},
        {"MOV AX,AX between", {0x89, 0xC0}, false},
        {"JMP $+2 between", {0xEB, 0x00}, true},
        {"a JZ not taken between", {0x74, 0x00}, true},
        {"66 E8 (CALL rel32 to the next byte): E8 decides", {0x66, 0xE8, 0, 0, 0, 0}, true},
        {"2E 8A 05 (MOV AL,CS:[DI]): 8A decides", {0x2E, 0x8A, 0x05}, false},
        {"the target 40 bytes after the store", nops, true},
    };
    for (const CpuCoreKind core : {CORE_PREFETCH, CORE_NORMAL}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (core == CORE_PREFETCH ? "prefetch: " : "normal: ") << c.what);
            CpuMachine m;
            std::vector<uint8_t> code = {0x85, 0xE4, 0xC6, 0x06, 0, 0, 0x43};
            for (const uint8_t b : c.middle) code.push_back(b);
            const uint32_t target = CpuMachine::CODE + static_cast<uint32_t>(code.size());
            code[4] = target & 0xFF;
            code[5] = target >> 8;
            code.push_back(0x40);
            code.push_back(0xF4);
            m.Code(code);
            guest_regs.eax = guest_regs.ebx = guest_regs.edi = 0;
            if (core == CORE_PREFETCH) UsePrefetchCore(16);
            ASSERT_TRUE(CpuMachine::RunToHalt(2));
            const bool sees = core == CORE_NORMAL || c.sees_store;
            EXPECT_EQ(guest_regs.ebx & 0xFFFF, sees ? 1u : 0u);
            EXPECT_EQ(guest_regs.eip, target + 2);
        }
    }
}

// The byte at the window start + 15 is queued when the window is loaded; the one at + 16 is
// read when the queue refills, after the store.
TEST(CorePrefetch, TheWindowEndsAtTheQueueSize) {
    for (const int32_t size : {16, 32}) {
        for (const uint32_t offset : {15u, 16u}) {
            const uint32_t at = static_cast<uint32_t>(size) - 16 + offset;
            SCOPED_TRACE(testing::Message() << size << "-byte queue, store at start + " << at);
            CpuMachine m;
            std::vector<uint8_t> code = {0xC6, 0x06, 0, 0, 0x43};   // mov byte [start + at],43h
            code.resize(at, 0x90);
            code.push_back(0x40);   // inc ax, or inc bx once stored
            code.push_back(0xF4);
            code[2] = (CpuMachine::CODE + at) & 0xFF;
            code[3] = (CpuMachine::CODE + at) >> 8;
            m.Code(code);
            guest_regs.eax = guest_regs.ebx = 0;
            UsePrefetchCore(size);
            ASSERT_TRUE(CpuMachine::RunToHalt(2));
            EXPECT_EQ(guest_regs.ebx & 0xFFFF, at < static_cast<uint32_t>(size) ? 0u : 1u);
        }
    }
}

// An undefined opcode empties the queue: its handler lies inside the window, just after it, and
// runs the byte stored there before the #UD, not the queued one.
TEST(CorePrefetch, InvalidOpcodeEmptiesTheQueue) {
    CpuMachine m;
    CpuMachine::Vector(EXC_UD, 0, CpuMachine::CODE + 7);
    // mov byte [1007h],43h; lea ax,ax (#UD); 1007h: inc ax (inc bx once stored); hlt
    m.Code({0xC6, 0x06, 0x07, 0x10, 0x43, 0x8D, 0xC0, 0x40, 0xF4});
    guest_regs.eax = guest_regs.ebx = 0;
    UsePrefetchCore(16);
    ASSERT_TRUE(CpuMachine::RunToHalt(2));
    EXPECT_EQ(guest_regs.ebx & 0xFFFF, 1u);
    EXPECT_EQ(guest_regs.eax & 0xFFFF, 0u);
}

// POPF setting TF: the next instruction runs in the single-step runner and the normal core
// runs after the trap, seeing a byte stored just ahead at once.
TEST(CorePrefetch, ASingleStepTrapLeavesTheRunInTheNormalCore) {
    constexpr uint16_t HANDLER = 0x3000;
    CpuMachine m;
    MEMORY_WriteByte(HANDLER, 0xCF);   // iret
    CpuMachine::Vector(EXC_DB, 0, HANDLER);
    // push 0102h; popf; inc cx; pushf; pop ax; and ah,0FEh; push ax; popf; mov byte [next],43h; inc ax; hlt
    std::vector<uint8_t> code = {0x68, 0x02, 0x01, 0x9D, 0x41, 0x9C, 0x58, 0x80, 0xE4, 0xFE, 0x50, 0x9D,
                                 0xC6, 0x06, 0,    0,    0x43, 0x40, 0xF4};
    const uint32_t target = CpuMachine::CODE + 17;
    code[14] = target & 0xFF;
    code[15] = target >> 8;
    m.Code(code);
    guest_regs.ebx = guest_regs.ecx = 0;
    UsePrefetchCore(16);
    EXPECT_EQ(CpuMachine::Run(100), 0);
    EXPECT_TRUE(CPU_SingleStepping());
    ASSERT_TRUE(CpuMachine::RunToHalt(20));
    EXPECT_EQ(CPU_CurrentCore(), CORE_NORMAL);
    EXPECT_EQ(guest_regs.ecx & 0xFFFF, 1u);
    EXPECT_EQ(guest_regs.ebx & 0xFFFF, 1u);   // no stale queue in the normal core
}

}  // namespace
