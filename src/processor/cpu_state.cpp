// The processor's global records, with the values they hold before any setting is read.
#include "processor/cpu.h"

RegisterFile guest_regs{};
SegmentCache guest_segs{};
CpuState     cpu_state{};
LazyFlags    lazy_flags{};
CoreRunFn    cpu_core_run = nullptr;

int32_t cycles_per_ms = 3000;
int32_t cycles_banked = 3000;
int32_t cycles_left_slice = 0;
int32_t cycles_saved_fixed = 3000;
int32_t cycle_percent = 100;
int32_t cycle_limit = -1;
bool    cycles_autoadjust = false;
bool    cycles_autoadjust_paused = false;
int64_t io_delay_removed = 0;
