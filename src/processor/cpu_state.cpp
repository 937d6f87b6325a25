// The processor's global records, with the values they hold before any setting is read, and
// the reset to the real-mode start state.
#include "processor/cpu.h"

#include "processor/lazyflags.h"

// The records translated code reaches most, side by side: it names them through one base
// address, with a one-byte displacement where they lie close to it.
CpuState          cpu_state{};
int32_t           cycles_left_slice = 0;
LazyFlags         lazy_flags{};
RegisterFile      guest_regs{};
SegmentCache      guest_segs{};

TaskRegisterState cpu_task_reg{};
CoreRunFn         cpu_core_run = nullptr;

int32_t cycles_per_ms = 3000;
int32_t cycles_banked = 3000;
int32_t cycles_saved_fixed = 3000;
int32_t cycle_percent = 100;
int32_t cycle_limit = -1;
int32_t cycle_up_step = 0;
int32_t cycle_down_step = 0;
bool    cycles_autoadjust = false;
bool    cycles_autoadjust_paused = false;
int64_t io_delay_removed = 0;
int32_t auto_mode_bits = 0;
uint32_t flags_extra_mask = 0;
int32_t prefetch_queue_size = 0;
uint64_t cpu_arch_type = CPU_ARCH_AUTO;

void CPU_ResetRecords() {
    guest_regs = RegisterFile{};
    guest_segs = SegmentCache{};
    cpu_state = CpuState{};
    cpu_task_reg = TaskRegisterState{};
    lazy_flags = LazyFlags{};
    cpu_core_run = nullptr;
    cycles_per_ms = 3000;
    cycles_banked = 3000;
    cycles_left_slice = 0;
    cycles_saved_fixed = 3000;
    cycle_percent = 100;
    cycle_limit = -1;
    cycle_up_step = 0;
    cycle_down_step = 0;
    cycles_autoadjust = false;
    cycles_autoadjust_paused = false;
    io_delay_removed = 0;
    auto_mode_bits = 0;
    flags_extra_mask = 0;
    prefetch_queue_size = 0;
    cpu_arch_type = CPU_ARCH_AUTO;
}

void CPU_Reset() {
    guest_regs = RegisterFile{};
    guest_segs = SegmentCache{};
    lazy_flags = LazyFlags{};
    guest_regs.flags = 0;
    CPU_WriteFlags(0x200, FMASK_ALL);
    // Seeding CR0 with all ones makes the write of 0 a change, so paging and the mode follow it.
    cpu_state.cr0 = 0xFFFFFFFF;
    CPU_WriteControlRegister(0, 0);
    cpu_state.cpl = 0;
    cpu_state.mpl = 3;
    cpu_state.code_big = false;
    cpu_state.stack.mask = 0xFFFF;
    cpu_state.stack.notmask = 0xFFFF0000;
    cpu_state.stack.big = false;
    cpu_state.trap_skip = false;
    cpu_state.idt.base = 0;
    cpu_state.idt.limit = 0x3FF;
    for (uint32_t& d : cpu_state.dr) d = 0;
    for (uint32_t& t : cpu_state.tr) t = 0;
    cpu_state.dr[7] = 0x400;
    cpu_state.dr[6] = cpu_arch_type == CPU_ARCH_PENTIUM ? 0xFFFF0FF0 : 0xFFFF1FF0;
    CPU_FarJump(false, 0, 0, 0);
}
