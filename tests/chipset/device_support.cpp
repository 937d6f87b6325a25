/*
 * Builds a whole machine for a test and moves its clock by hand. Both constructors end in the one
 * taking text, which sets up the flags, interrupt masks and cycle counters. Relative advances
 * become absolute targets for StepTimeTo, and requests are read from and cleared in the PIC
 * itself.
 */
#include "chipset/device_support.h"


#include "chipset/pic.h"
#include "chipset/time_support.h"
#include "chipset/ports.h"
#include "processor/cpu.h"

DeviceMachine::DeviceMachine(const std::string& config_text) : builder_(MACHINE_Build(config_text)) {
    guest_regs.flags = 0x2;   // IF clear: requests stay pending where tests can see them
    IO_WriteByte(0x21, 0x00);   // every line unmasked, so requests show in the pending mask
    IO_WriteByte(0xa1, 0x00);
    cycles_per_ms = CYCLES_PER_MS;
    cycles_banked = CYCLES_PER_MS;
    cycles_left_slice = 0;
}

DeviceMachine::DeviceMachine(int memsize_mb) : DeviceMachine("[velmor]\nmemsize=" + std::to_string(memsize_mb) + "\n") {}

void DeviceMachine::Advance(double ms) { AdvanceTo(PIC_CurrentMs() + ms); }

void DeviceMachine::AdvanceTo(double target) { StepTimeTo(target, CYCLES_PER_MS); }

bool DeviceMachine::IrqRequested(unsigned line) { return PIC_PendingMask & (1u << line); }

void DeviceMachine::AcknowledgeIrq(unsigned line) { PIC_LowerIRQ(line); }

std::vector<double> DeviceMachine::IrqTimes(unsigned line, double ms, double step) {
    std::vector<double> times;
    const double end = PIC_CurrentMs() + ms;
    // A request left from before the call would otherwise be recorded as the first time.
    AcknowledgeIrq(line);
    while (PIC_CurrentMs() < end) {
        Advance(step);
        if (IrqRequested(line)) {
            // Taken after the step, so up to one step late; two raises within one step count once.
            times.push_back(PIC_CurrentMs());
            AcknowledgeIrq(line);
        }
    }
    return times;
}
