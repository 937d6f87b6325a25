// The full core as far as the fault paths need it: a re-entrant runner over the normal core's
// instruction bodies. Each run decodes into a policy object of its own, so a step nested inside
// a half-done instruction (a page fault in the middle of a store, a trapped port access in the
// middle of a REP OUTS) leaves that instruction able to finish. This core has no single-step
// trap: TF does not hand the run to the trap runner.
#include "processor/core_full.h"

#include "processor/core_normal.h"
#include "processor/cpu.h"

int32_t CoreFull_Run() {
    const bool outer_trap_skip = cpu_state.trap_skip;
    const CoreRunFn self = cpu_core_run;
    const int32_t r = CoreNormal_Run();
    if (CPU_SingleStepping()) {
        cpu_state.run_state = CPU_RUNNING;
        cpu_core_run = self;
    }
    cpu_state.trap_skip = outer_trap_skip;
    return r;
}

void CoreFull_Init() {}
