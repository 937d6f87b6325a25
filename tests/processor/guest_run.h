// Runs the machine's current core as the run loop would, callbacks included, until the guest
// halts with interrupts off (true), the core stops the run, or ms of emulated time pass (false).
#pragma once
#include <cstdint>

#include "chipset/pic.h"
#include "machine/callback.h"
#include "processor/cpu.h"

// The same run until stop() holds (checked after each run of the core); false when ms passed first.
template <class Stop>
bool RunGuestUntil(double ms, Stop stop) {
    const double until = PIC_CurrentMs() + ms;
    while (PIC_CurrentMs() < until) {
        if (cycles_left_slice <= 0) {
            if (!PIC_ServiceQueue()) PIC_AdvanceTick();
            continue;
        }
        const int32_t ret = cpu_core_run();
        if (ret < 0) return false;
        if (ret > 0) CALLBACK_Dispatch(static_cast<uint32_t>(ret));
        if (stop()) return true;
    }
    return false;
}

inline bool RunGuestUntilHalt(double ms) {
    return RunGuestUntil(ms, [] { return CPU_Halted() && !(guest_regs.flags & FLAG_IF); });
}
