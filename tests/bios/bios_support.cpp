/*
 * Builds an emulated machine for a test and runs guest code in it under limits counted in emulated
 * milliseconds. Int, FarCall, RunFor and RunUntilHalt first set one shared deadline and then start
 * the guest; the loop hook compares PIC_MsTicks with it on each pass and throws GuestTimeout,
 * which unwinds out of the runner. The host clock is a plain counter moved by the sleep hook.
 * Clock and loop hook are global settings, so the destructor puts both back.
 */
#include "bios/bios_support.h"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "machine/callback.h"
#include "machine/runloop.h"
#include "processor/core_normal.h"

namespace {

uint32_t frozen_ms = 0;
uint32_t FrozenTicks() { return frozen_ms; }
// Sleeping is what moves the clock: one call makes one millisecond pass without any host delay.
void NoSleep() { ++frozen_ms; }

uint64_t deadline_ms = 0;

uintptr_t GuardedLoop() {
    if (PIC_MsTicks > deadline_ms) throw GuestTimeout{};
    return MACHINE_DefaultLoop();
}

// The fraction is cut off and one tick added: at tick 50 a limit of 2.5 gives 53, and the loop
// throws from tick 54 on.
void SetDeadline(double limit_ms) { deadline_ms = PIC_MsTicks + static_cast<uint64_t>(limit_ms) + 1; }

}  // namespace

BiosMachine::BiosMachine(const std::string& config_text)
    : builder_(MACHINE_Build("[cpu]\ncore=normal\ncycles=fixed " + std::to_string(CYCLES_PER_MS) + "\n" + config_text)) {
    frozen_ms = 0;
    MACHINE_SetHostClock({FrozenTicks, NoSleep});
    MACHINE_StartRunLoop();
    MACHINE_SetLoop(GuardedLoop);
    CPU_SetCore(CORE_NORMAL);
    guest_regs.esp = STACK_TOP;
    guest_segs.selector[SEG_SS] = 0;
    guest_segs.base[SEG_SS] = 0;
    // Bit 9 enables interrupts; bit 1 always reads as set on x86.
    guest_regs.flags = 0x202;
}

BiosMachine::~BiosMachine() {
    MACHINE_SetDefaultLoop();
    MACHINE_SetDefaultHostClock();
}

uint64_t BiosMachine::Int(uint8_t vector, double limit_ms) {
    SetDeadline(limit_ms);
    try {
        CALLBACK_RunRealInt(vector);
    } catch (const GuestTimeout&) {
        ADD_FAILURE() << "INT " << std::hex << +vector << " did not return within " << std::dec << limit_ms << " ms";
    }
    return guest_regs.flags;
}

void BiosMachine::RunFor(double ms) {
    const double end = PIC_CurrentMs() + ms;
    // The extra second leaves the while condition to end a normal run.
    SetDeadline(ms + 1000.0);
    while (PIC_CurrentMs() < end) CALLBACK_RunIdle();
}

void BiosMachine::FarCall(uint16_t segment, uint16_t offset, double limit_ms) {
    SetDeadline(limit_ms);
    try {
        CALLBACK_RunRealFarCall(segment, offset);
    } catch (const GuestTimeout&) {
        ADD_FAILURE() << "the far call did not return within " << limit_ms << " ms";
    }
}

namespace {
uintptr_t UntilHaltLoop() {
    // Tested before the deadline, so a halt in the last moment still counts as success.
    if (CPU_Halted()) return 1;
    return GuardedLoop();
}
}  // namespace

bool BiosMachine::RunUntilHalt(uint16_t segment, uint16_t offset, double limit_ms) {
    CPU_FarJump(false, segment, offset, 0);
    SetDeadline(limit_ms);
    MACHINE_SetLoop(UntilHaltLoop);
    bool halted = true;
    try {
        MACHINE_Run();
    } catch (const GuestTimeout&) {
        halted = false;
    }
    // Needed on both paths; otherwise later runs would end at any halt.
    MACHINE_SetLoop(GuardedLoop);
    return halted;
}

void BiosMachine::LoadProgram(const std::string& name, uint32_t address) {
    const std::string path = std::string(VELMOR_GUEST_DIR) + "/bios/" + name;
    std::ifstream file(path, std::ios::binary);
    ASSERT_TRUE(file) << path;
    const std::vector<char> code((std::istreambuf_iterator<char>(file)), {});
    std::copy(code.begin(), code.end(), MEMORY_HostBase() + address);
}

void BiosMachine::SetES(uint16_t v) {
    guest_segs.selector[SEG_ES] = v;
    guest_segs.base[SEG_ES] = static_cast<uint32_t>(v) << 4;
}

uint8_t BiosMachine::Byte(uint32_t a) { return MEMORY_HostBase()[a]; }
// Little-endian: bytes 34 12 read as 0x1234.
uint16_t BiosMachine::Word(uint32_t a) { return static_cast<uint16_t>(Byte(a) | Byte(a + 1) << 8); }
uint32_t BiosMachine::Dword(uint32_t a) { return Word(a) | static_cast<uint32_t>(Word(a + 2)) << 16; }
std::vector<uint8_t> BiosMachine::Bytes(uint32_t a, size_t n) {
    return std::vector<uint8_t>(MEMORY_HostBase() + a, MEMORY_HostBase() + a + n);
}
