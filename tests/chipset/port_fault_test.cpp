// Port accesses that a virtual-8086 task's I/O permission bitmap refuses go to the guest's
// monitor, whether the task makes them itself or a host service makes them for it: the kernel in tests/guest/processor/pm_v86_monitor.asm
// checks what its monitor and its task see; here the host checks what reached the device, where
// the monitor found each fault and the bound on nested traps.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine/callback.h"
#include "machine/runloop.h"
#include "processor/cpu_support.h"

namespace {

constexpr uint32_t PORT = 0x300;
constexpr uint32_t PHASE = 0x540, M_EIP = 0x54C, M_RET = 0x558, SERVICE = 0x570, READ_BACK = 0x574,
                   TRAP_LOG = 0x580;

std::vector<uint32_t> device_writes;
uint32_t device_reads = 0;
void DeviceWrite(uint32_t, uint32_t value, uint32_t width) { device_writes.push_back(width << 16 | value); }
uint32_t DeviceRead(uint32_t, uint32_t) {
    ++device_reads;
    return 0xBEEF;
}

// The host service the task calls: in its first phase a word written and one read back, in
// its second one word written.
uintptr_t Service() {
    if (MEMORY_ReadWord(PHASE) == 0) {
        IO_WriteWord(PORT, 0x1234);
        MEMORY_WriteWord(READ_BACK, IO_ReadWord(PORT));
    } else {
        IO_WriteWord(PORT, 0x4321);
    }
    return 0;
}

uint32_t frozen_ms = 0;
uint32_t FrozenTicks() { return frozen_ms; }
void FrozenSleep() { ++frozen_ms; }
uintptr_t UntilHalted() {
    if (const uintptr_t r = MACHINE_DefaultLoop()) return r;
    return CPU_Halted() ? 1 : 0;
}

// On the normal core and on the dynamic core.
TEST(PortFault, AVirtual8086MonitorEmulatesTheTasksAndAHostServicesTrappedAccesses) {
    for (const CpuCoreKind core : {CORE_NORMAL, CORE_DYNAMIC}) {
        SCOPED_TRACE(core == CORE_DYNAMIC ? "dynamic core" : "normal core");
        CpuMachine m(core == CORE_DYNAMIC ? "[cpu]\ncore=dynamic\n" : "");
        MACHINE_SetHostClock({FrozenTicks, FrozenSleep});
        MACHINE_StartRunLoop();
        device_writes.clear();
        device_reads = 0;
        IO_SetWriteProcs(PORT, DeviceWrite, IO_WIDTH_WORD);
        IO_SetReadProcs(PORT, DeviceRead, IO_WIDTH_WORD);
        CallbackHook service;
        service.Install(Service, STUB_FAR_RET, "port trap test");
        const std::string path = std::string(VELMOR_GUEST_DIR) + "/processor/pm_v86_monitor.bin";
        std::ifstream file(path, std::ios::binary);
        ASSERT_TRUE(file) << path;
        m.Code(std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), {}), CpuMachine::CODE);
        CPU_SetCore(core);
        MEMORY_WriteDword(SERVICE, service.RealPointer());
        cycles_per_ms = 3000;
        cycles_banked = 3000;
        cycles_left_slice = 0;
        MACHINE_SetLoop(UntilHalted);
        testing::internal::CaptureStdout();
        MACHINE_Run();
        const std::string log = testing::internal::GetCapturedStdout();
        MACHINE_SetDefaultLoop();
        MACHINE_SetDefaultHostClock();
        IO_ClearWriteProcs(PORT, IO_WIDTH_WORD);
        IO_ClearReadProcs(PORT, IO_WIDTH_WORD);
        EXPECT_EQ(MEMORY_ReadDword(0x500), 1u) << "failed check " << MEMORY_ReadDword(0x500);
        // The first fault was on the port-fault stub's OUT DX,AX, with the far return to the
        // service's stub (after its escape) on the task's stack.
        EXPECT_EQ(MEMORY_ReadDword(M_EIP), CALLBACK_StubOffset(callback_port_fault_number) + 0x0A);
        EXPECT_EQ(MEMORY_ReadDword(M_RET), CB_SEG << 16 | (CALLBACK_StubOffset(service.Number()) + 4));
        EXPECT_EQ(MEMORY_ReadWord(TRAP_LOG + 8), CALLBACK_StubOffset(callback_port_fault_number) + 0x0A);
        EXPECT_EQ(MEMORY_ReadWord(TRAP_LOG + 16), CALLBACK_StubOffset(callback_port_fault_number) + 0x02);
        EXPECT_EQ(MEMORY_ReadWord(READ_BACK), 0xBEEF);
        // The device saw the monitor's own accesses (for the task's OUT and for the service), and the
        // write made without the monitor once 16 traps were under way.
        EXPECT_EQ(device_writes, (std::vector<uint32_t>{2u << 16 | 0x2468, 2u << 16 | 0x1234, 2u << 16 | 0x4321}));
        EXPECT_EQ(device_reads, 1u);
        size_t lines = 0;
        for (size_t at = 0; (at = log.find("nested port traps", at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, 1u) << log;
    }
}

}  // namespace
