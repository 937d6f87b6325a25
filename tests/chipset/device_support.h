// A bare machine for device tests: port tables, interrupt controllers and guest memory, with
// emulated time stepped by hand (no CPU runs; time moves as if a core spent cycles).
#pragma once
#include <cstdint>
#include <vector>

#include "machine/config.h"

class DeviceMachine {
public:
    explicit DeviceMachine(int memsize_mb = 16);
    ~DeviceMachine();   // runs every destroy function registered with the sections

    Section_prop* Velmor() { return velmor_; }
    // A section of the given name that device init functions may register with.
    Section_prop* NewSection(const char* name);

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
    Section_prop* velmor_;
    std::vector<Section_prop*> sections_;
};
