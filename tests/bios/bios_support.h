// A machine for BIOS tests: the whole machine from the builder on the normal core at a fixed
// speed, its run loop driven by a host clock that never waits (each millisecond the loop would
// sleep comes at once), the CPU in real mode with a stack at 0000:7000 and interrupts enabled.
// Guest code runs only through the callback runners, so services are reached the way guest code
// reaches them: through their vectors and stubs.
//
// Every run has an emulated-time limit; a guest that does not finish within it ends the test
// with a failure instead of hanging it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/builder.h"
#include "processor/cpu.h"

struct GuestTimeout {};

class BiosMachine {
public:
    // Settings as configuration-file text, over the defaults and the fixed-speed core.
    explicit BiosMachine(const std::string& config_text = "");
    ~BiosMachine();

    // Runs the guest's handler of an interrupt vector with the registers as they are; returns
    // the FLAGS the handler returned with. Fails the test when it takes longer than limit_ms.
    static uint64_t Int(uint8_t vector, double limit_ms = 10000.0);
    // Runs the guest idle (interrupts on) for ms milliseconds of emulated time.
    static void RunFor(double ms);
    // Runs far code at seg:off until it returns far.
    static void FarCall(uint16_t segment, uint16_t offset, double limit_ms = 10000.0);
    // Runs from seg:off until the CPU halts; false when it does not within limit_ms.
    static bool RunUntilHalt(uint16_t segment, uint16_t offset, double limit_ms = 1000.0);
    // Loads a nasm-built program from the guest directory at the physical address.
    static void LoadProgram(const std::string& name, uint32_t address);

    static void SetAX(uint16_t v) { guest_regs.eax = (guest_regs.eax & 0xFFFF0000u) | v; }
    static void SetBX(uint16_t v) { guest_regs.ebx = (guest_regs.ebx & 0xFFFF0000u) | v; }
    static void SetCX(uint16_t v) { guest_regs.ecx = (guest_regs.ecx & 0xFFFF0000u) | v; }
    static void SetDX(uint16_t v) { guest_regs.edx = (guest_regs.edx & 0xFFFF0000u) | v; }
    static void SetSI(uint16_t v) { guest_regs.esi = (guest_regs.esi & 0xFFFF0000u) | v; }
    static void SetES(uint16_t v);
    static uint16_t AX() { return static_cast<uint16_t>(guest_regs.eax); }
    static uint16_t BX() { return static_cast<uint16_t>(guest_regs.ebx); }
    static uint16_t CX() { return static_cast<uint16_t>(guest_regs.ecx); }
    static uint16_t DX() { return static_cast<uint16_t>(guest_regs.edx); }
    static uint16_t ES() { return static_cast<uint16_t>(guest_segs.selector[SEG_ES]); }

    static uint8_t Byte(uint32_t a);
    static uint16_t Word(uint32_t a);
    static uint32_t Dword(uint32_t a);
    static std::vector<uint8_t> Bytes(uint32_t a, size_t n);

    MachineBuilder& builder() { return *builder_; }

    static constexpr int32_t CYCLES_PER_MS = 3000;
    static constexpr uint16_t STACK_TOP = 0x7000;

private:
    std::unique_ptr<MachineBuilder> builder_;
};
