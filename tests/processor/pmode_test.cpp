// Protected and virtual-8086 mode through test kernels (tests/guest/processor/pm_*.asm): each
// enters protected mode from real mode, checks what it is about itself and reports at 500h
// (1 and HLT at CPL 0, or the number of the failed check and a loop). The kernels' checks are written
// from the processor's documented behaviour; the test here adds what only the host can see.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "processor/cpu_support.h"

namespace {

constexpr uint32_t KERNEL = 0x1000;
constexpr uint32_t RESULT = 0x500;

std::vector<uint8_t> Kernel(const char* name) {
    const std::string path = std::string(VELMOR_GUEST_DIR) + "/processor/" + name + ".bin";
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), {});
}

// The kernel's report and what its catching handlers saw last, for the failure message.
std::string Report() {
    char text[200];
    std::snprintf(text, sizeof text, "check %u; last fault vector %X error %X at %X:%X, EFLAGS %X; CS:EIP %X:%X",
                  MEMORY_ReadDword(RESULT), MEMORY_ReadDword(0x504), MEMORY_ReadDword(0x508),
                  MEMORY_ReadDword(0x514), MEMORY_ReadDword(0x50C), MEMORY_ReadDword(0x518),
                  static_cast<unsigned>(guest_segs.selector[SEG_CS]), guest_regs.eip);
    return text;
}

struct PmMachine : CpuMachine {
    // Loads and runs the kernel until it halts; true when it did.
    bool Run(const char* name, int slices = 200) {
        const std::vector<uint8_t> code = Kernel(name);
        if (code.empty()) return false;
        Code(code, KERNEL);
        return RunToHalt(slices);
    }
};

TEST(ProtectedMode, DescriptorTablesSegmentLoadsAndInspection) {
    PmMachine m;
    ASSERT_TRUE(m.Run("pm_descriptors")) << Report();
    EXPECT_EQ(MEMORY_ReadDword(RESULT), 1u) << Report();
    // It ended in real mode, at CPL 0, with the LDT and task register it loaded.
    EXPECT_FALSE(cpu_state.pmode);
    EXPECT_EQ(CPU_GetLDTSelector(), 0x58u);
    EXPECT_EQ(CPU_GetTaskRegister(), 0x60u);
    EXPECT_TRUE(cpu_task_reg.valid);
    EXPECT_TRUE(cpu_task_reg.is386);
    EXPECT_EQ(cpu_task_reg.limit, 0x67u);
}

TEST(ProtectedMode, FarCallsThroughCallGatesAndReturnsToOuterLevels) {
    PmMachine m;
    ASSERT_TRUE(m.Run("pm_callgate")) << Report();
    EXPECT_EQ(MEMORY_ReadDword(RESULT), 1u) << Report();
    EXPECT_EQ(cpu_state.cpl, 0u);
}

TEST(ProtectedMode, TaskSwitchesByJumpCallIretAndTaskGate) {
    PmMachine m;
    ASSERT_TRUE(m.Run("pm_tasks")) << Report();
    EXPECT_EQ(MEMORY_ReadDword(RESULT), 1u) << Report();
    EXPECT_EQ(CPU_GetTaskRegister(), 0x28u);
    EXPECT_FALSE(guest_regs.flags & FLAG_NT);
}

TEST(ProtectedMode, FaultsWhileDeliveringBecomeADoubleFaultThenATripleFault) {
    PmMachine m;
    std::string message;
    try {
        m.Run("pm_doublefault");
    } catch (const char* text) {
        message = text;
    }
    EXPECT_NE(message.find("triple fault"), std::string::npos) << message;
    EXPECT_EQ(MEMORY_ReadDword(RESULT), 1u) << Report();   // the double fault was delivered first
    // Nothing was pushed by the deliveries that failed.
    EXPECT_EQ(guest_regs.esp, MEMORY_ReadDword(0x520));
}

// Word writes that reach port 300h, as the V86 monitor performs them.
struct PortWrite { uint32_t port, value, width; };
std::vector<PortWrite> port_writes;
void RecordWrite(uint32_t port, uint32_t value, uint32_t width) { port_writes.push_back({port, value, width}); }

TEST(ProtectedMode, InterruptFramesFromRingZeroRingThreeAndV86) {
    PmMachine m;
    port_writes.clear();
    IO_SetWriteProcs(0x300, RecordWrite, IO_WIDTH_ALL);
    ASSERT_TRUE(m.Run("pm_interrupts")) << Report();
    EXPECT_EQ(MEMORY_ReadDword(RESULT), 1u) << Report();
    // The task's refused OUT DX,AX reached the port once, from the monitor, as one word.
    ASSERT_EQ(port_writes.size(), 1u);
    EXPECT_EQ(port_writes[0].value, 0xBEEFu);
    EXPECT_EQ(port_writes[0].width, 2u);
    IO_ClearWriteProcs(0x300, IO_WIDTH_ALL);
}

}  // namespace
