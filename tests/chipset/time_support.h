// Emulated time stepped by hand, for test machines in which no CPU runs: each slice is used up
// as if a core had spent its cycles, and events and tick handlers run on the way.
#pragma once
#include <cmath>
#include <cstdint>

#include "chipset/pic.h"
#include "processor/cpu.h"

// Runs emulated time up to target_ms, at cycles_per_ms cycles to the millisecond.
inline void StepTimeTo(double target_ms, int32_t cycles_per_ms) {
    for (;;) {
        const double now = PIC_CurrentMs();
        const int64_t need = static_cast<int64_t>(std::ceil((target_ms - now) * cycles_per_ms - 1e-6));
        if (need <= 0) return;
        if (cycles_left_slice <= 0) {
            if (!PIC_ServiceQueue()) PIC_AdvanceTick();
            continue;
        }
        cycles_left_slice -= static_cast<int32_t>(need < cycles_left_slice ? need : cycles_left_slice);
    }
}
