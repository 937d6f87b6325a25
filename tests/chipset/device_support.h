// A machine for device tests: the whole machine from the builder, with emulated time stepped by
// hand (no CPU runs; time moves as if a core spent cycles), interrupts disabled in the guest and
// every interrupt line unmasked, so requests stay pending where tests can see them.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "machine/builder.h"

class DeviceMachine {
public:
    // Settings as configuration-file text, over the defaults.
    explicit DeviceMachine(const std::string& config_text);
    explicit DeviceMachine(int memsize_mb = 16);

    // A section of the built machine, for tests that change a setting at run time.
    Section_prop* Settings(const char* name) { return builder_->Settings(name); }

    // Lets emulated time run for ms milliseconds, running events and tick handlers on the way.
    static void Advance(double ms);
    static void AdvanceTo(double ms);

    static bool IrqRequested(unsigned line);    // active and not yet taken
    static void AcknowledgeIrq(unsigned line);  // as if the CPU had taken it

    // Collects the emulated times at which a line is raised while time runs for ms milliseconds,
    // checking every step milliseconds and acknowledging each request.
    static std::vector<double> IrqTimes(unsigned line, double ms, double step = 0.001);

    static constexpr int32_t CYCLES_PER_MS = 100000;

private:
    std::unique_ptr<MachineBuilder> builder_;
};
