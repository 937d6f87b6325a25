// Port dispatch tables and the six entry points. The order of an access: the card on the
// adapter (byte and word only), then the I/O delay (byte and word only), then one indexed call.
#include "chipset/ports.h"

#include <algorithm>
#include <iterator>

#include "bridge/claims.h"
#include "bridge/zellib.h"
#include "machine/config.h"
#include "machine/module.h"
#include "frontend/log.h"
#include "machine/callback.h"
#include "machine/host.h"
#include "machine/runloop.h"
#include "processor/core_full.h"
#include "processor/cpu.h"

namespace {

// Index 0 byte, 1 word, 2 dword.
IO_ReadProc  IO_ReadTable[3][IO_TABLE_SIZE];
IO_WriteProc IO_WriteTable[3][IO_TABLE_SIZE];

// A port access stalls the bus for about a microsecond on real hardware; taking that time out
// of the slice keeps polling loops from running many times faster than they did.
constexpr int32_t READ_DELAY_DIVISOR = 1024;
constexpr int32_t WRITE_DELAY_DIVISOR = 1365;

inline void ChargeDelay(int32_t divisor) {
    const int32_t d = cycles_per_ms / divisor;
    if (cycles_left_slice >= 3 * d) {
        cycles_left_slice -= d;
        io_delay_removed += d;
    }
}

inline uint32_t Index(uint32_t port) { return port & 0xFFFF; }

// Only the tables' coverage matters to the callers: a range that would run past the end is cut.
inline uint32_t ClampCount(uint32_t port, uint32_t count) {
    return port >= IO_TABLE_SIZE ? 0 : (count > IO_TABLE_SIZE - port ? IO_TABLE_SIZE - port : count);
}

// ---- virtual-8086 port traps ----
// A guest monitor that withholds I/O permission from a virtual-8086 task gets the access as a
// fault on a matching IN or OUT in the port-fault stub, run nested until its RETF comes back.

constexpr unsigned FAULT_QUEUE_SIZE = 16;
struct FaultEntry { uint64_t cs; uint32_t eip, esp; };   // ESP before the far return address
struct FaultQueue {
    FaultEntry entries[FAULT_QUEUE_SIZE];
    unsigned count = 0;
};
FaultQueue IO_FaultQueue;
bool fault_overflow_logged = false;

int32_t IO_FaultCoreRun() {
    cycles_banked += cycles_left_slice;
    cycles_left_slice = 1;
    const int32_t r = CoreFull_Run();
    cycles_banked += cycles_left_slice;
    cycles_left_slice = 0;
    if (r < 0) FatalExit("Got a velmor close machine in IO-fault core?");
    if (r > 0) return r;
    if (IO_FaultQueue.count == 0) FatalExit("IO-faul Core without IO-faul");
    const FaultEntry& top = IO_FaultQueue.entries[IO_FaultQueue.count - 1];
    // Back at the trapped instruction with the stub's far return popped; a monitor that is at
    // that address itself runs on another stack.
    return guest_segs.selector[SEG_CS] == top.cs && guest_regs.eip == top.eip && guest_regs.esp == top.esp ? -1 : 0;
}

inline uint32_t WidthMask(uint32_t width) { return width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1; }
inline unsigned WidthIndex(uint32_t width) { return width == 4 ? 2 : width - 1; }

// Stub offsets inside the port-fault callback's area: reads at 0/2/4, writes at 8/A/C.
uint32_t FaultStubOffset(uint32_t width, bool write) { return (write ? 8 : 0) + 2 * WidthIndex(width); }

uint32_t TrappedAccess(uint32_t port, uint32_t value, uint32_t width, bool write) {
    if (IO_FaultQueue.count >= FAULT_QUEUE_SIZE) {
        // Deeper nesting has no queue entry to return to: do the access without the monitor.
        if (!fault_overflow_logged) {
            fault_overflow_logged = true;
            GFX_PrintLog("IO: more than %u nested port traps; port %x accessed directly", FAULT_QUEUE_SIZE, port);
        }
        const unsigned w = WidthIndex(width);
        if (!write) return IO_ReadTable[w][port](port, width) & WidthMask(width);
        IO_WriteTable[w][port](port, value & WidthMask(width), width);
        return 0;
    }
    const LazyFlags saved_flags = lazy_flags;
    const CoreRunFn saved_core = cpu_core_run;
    const CpuRunState saved_state = cpu_state.run_state;
    cpu_core_run = IO_FaultCoreRun;
    cpu_state.run_state = CPU_RUNNING;
    IO_FaultQueue.entries[IO_FaultQueue.count++] = {guest_segs.selector[SEG_CS], guest_regs.eip, guest_regs.esp};
    CPU_PushWord(static_cast<uint16_t>(guest_segs.selector[SEG_CS]));
    CPU_PushWord(static_cast<uint16_t>(guest_regs.eip));

    const uint32_t mask = WidthMask(width);
    const uint32_t saved_edx = guest_regs.edx, saved_eax = guest_regs.eax;
    guest_regs.edx = (guest_regs.edx & 0xFFFF0000u) | port;
    if (write) guest_regs.eax = (guest_regs.eax & ~mask) | (value & mask);
    guest_segs.selector[SEG_CS] = CB_SEG;
    guest_segs.base[SEG_CS] = CB_SEG << 4;
    guest_regs.eip = CALLBACK_StubOffset(callback_port_fault_number) + FaultStubOffset(width, write);
    CPU_RaiseException(cpu_state.exception.number, cpu_state.exception.error_code);
    MACHINE_Run();

    --IO_FaultQueue.count;
    const uint32_t result = guest_regs.eax & mask;
    guest_regs.edx = saved_edx;
    if (write) guest_regs.eax = (guest_regs.eax & ~mask) | (saved_eax & mask);
    cpu_core_run = saved_core;
    cpu_state.run_state = saved_state;
    lazy_flags = saved_flags;
    return result;
}

inline bool Trapped(uint32_t port, uint32_t width) {
    return (guest_regs.flags & FLAG_VM) && CPU_CheckIOPermission(port, width);
}

class IO final : public Module_base {
public:
    explicit IO(Section* sec) : Module_base(sec) {}
};
IO* io_module = nullptr;

}  // namespace

uint32_t IO_ReadAllOnes(uint32_t, uint32_t) { return 0xFFFFFFFFu; }
void IO_WriteNothing(uint32_t, uint32_t, uint32_t) {}

uint32_t IO_SplitRead(uint32_t port, uint32_t width) {
    switch (width) {
    case 1:
        IO_ReadTable[0][port] = IO_ReadAllOnes;
        return 0xFF;
    case 2:
        return (IO_ReadTable[0][port](port, 1) & 0xFF) | (IO_ReadTable[0][port + 1](port + 1, 1) & 0xFF) << 8;
    case 4:
        return (IO_ReadTable[1][port](port, 2) & 0xFFFF) | (IO_ReadTable[1][port + 2](port + 2, 2) & 0xFFFF) << 16;
    default:
        return 0;
    }
}

void IO_SplitWrite(uint32_t port, uint32_t value, uint32_t width) {
    switch (width) {
    case 1:
        IO_WriteTable[0][port] = IO_WriteNothing;
        break;
    case 2:
        IO_WriteTable[0][port](port, value & 0xFF, 1);
        IO_WriteTable[0][port + 1](port + 1, (value >> 8) & 0xFF, 1);
        break;
    case 4:
        IO_WriteTable[1][port](port, value & 0xFFFF, 2);
        IO_WriteTable[1][port + 2](port + 2, (value >> 16) & 0xFFFF, 2);
        break;
    default:
        break;
    }
}

namespace {

// ---- claims ----
// Who set each handler, by direction, width and port: an index into the owners, 0 for nobody.

struct ClaimOwner {
    const Section* section;
    SectionFunction fn;
    unsigned position;
};
std::vector<ClaimOwner> claim_owners;   // [0] is nobody
uint16_t port_claims[2][3][IO_TABLE_SIZE];
std::vector<IO_PortConflict> port_conflicts;

std::string OwnerName(const ClaimOwner& o) {
    return (o.section ? o.section->Name() : std::string("?")) + ":" + std::to_string(o.position);
}

void ResetClaims() {
    claim_owners.assign(1, ClaimOwner{nullptr, nullptr, 0});
    for (auto& direction : port_claims)
        for (auto& width : direction) std::fill(std::begin(width), std::end(width), uint16_t{0});
    port_conflicts.clear();
}

uint16_t CurrentOwner() {
    const SectionInitRunning& r = section_init_running;
    if (!r.section) return 0;
    for (size_t i = 1; i < claim_owners.size(); ++i)
        if (claim_owners[i].section == r.section && claim_owners[i].fn == r.fn) return static_cast<uint16_t>(i);
    if (claim_owners.size() > 0xFFFF) return 0;
    claim_owners.push_back({r.section, r.fn, r.position});
    return static_cast<uint16_t>(claim_owners.size() - 1);
}

// Handlers set outside any init function (at run time) are nobody's claim and conflict with none.
void NoteClaims(unsigned direction, uint32_t port, uint32_t mask, uint32_t count, bool clear) {
    const uint16_t owner = clear ? 0 : CurrentOwner();
    for (unsigned w = 0; w < 3; ++w) {
        if (!(mask & (1u << w))) continue;
        for (uint32_t i = 0; i < count; ++i) {
            uint16_t& claim = port_claims[direction][w][port + i];
            if (owner != 0 && claim != 0 && claim != owner)
                port_conflicts.push_back({port + i, 1u << w, direction == 1, OwnerName(claim_owners[claim]),
                                          OwnerName(claim_owners[owner])});
            if (clear || owner != 0) claim = owner;
        }
    }
}

void SetRead(uint32_t port, IO_ReadProc proc, uint32_t mask, uint32_t count) {
    for (unsigned w = 0; w < 3; ++w)
        if (mask & (1u << w))
            for (uint32_t i = 0; i < count; ++i) IO_ReadTable[w][port + i] = proc;
}

void SetWrite(uint32_t port, IO_WriteProc proc, uint32_t mask, uint32_t count) {
    for (unsigned w = 0; w < 3; ++w)
        if (mask & (1u << w))
            for (uint32_t i = 0; i < count; ++i) IO_WriteTable[w][port + i] = proc;
}

}  // namespace

const std::vector<IO_PortConflict>& IO_PortConflicts() { return port_conflicts; }

void IO_SetReadProcs(uint32_t port, IO_ReadProc proc, uint32_t mask, uint32_t count) {
    count = ClampCount(port, count);
    NoteClaims(0, port, mask, count, false);
    SetRead(port, proc, mask, count);
}

void IO_SetWriteProcs(uint32_t port, IO_WriteProc proc, uint32_t mask, uint32_t count) {
    count = ClampCount(port, count);
    NoteClaims(1, port, mask, count, false);
    SetWrite(port, proc, mask, count);
}

void IO_ClearReadProcs(uint32_t port, uint32_t mask, uint32_t count) {
    count = ClampCount(port, count);
    NoteClaims(0, port, mask, count, true);
    SetRead(port, IO_SplitRead, mask, count);
}

void IO_ClearWriteProcs(uint32_t port, uint32_t mask, uint32_t count) {
    count = ClampCount(port, count);
    NoteClaims(1, port, mask, count, true);
    SetWrite(port, IO_SplitWrite, mask, count);
}

IO_ReadProc IO_ReadProcAt(uint32_t port, unsigned width_index) {
    return width_index < 3 && port < IO_TABLE_SIZE ? IO_ReadTable[width_index][port] : nullptr;
}

IO_WriteProc IO_WriteProcAt(uint32_t port, unsigned width_index) {
    return width_index < 3 && port < IO_TABLE_SIZE ? IO_WriteTable[width_index][port] : nullptr;
}

void IO_readHandler::Install(uint32_t port, IO_ReadProc proc, uint32_t mask, uint32_t count) {
    if (installed_) FatalExit("IO_readHandler allready installed port %x", port);
    installed_ = true;
    port_ = port;
    mask_ = mask;
    count_ = count;
    IO_SetReadProcs(port, proc, mask, count);
}

void IO_readHandler::Uninstall() {
    if (installed_) IO_ClearReadProcs(port_, mask_, count_);
}

void IO_writeHandler::Install(uint32_t port, IO_WriteProc proc, uint32_t mask, uint32_t count) {
    if (installed_) FatalExit("IO_writeHandler allready installed port %x", port);
    installed_ = true;
    port_ = port;
    mask_ = mask;
    count_ = count;
    IO_SetWriteProcs(port, proc, mask, count);
}

void IO_writeHandler::Uninstall() {
    if (installed_) IO_ClearWriteProcs(port_, mask_, count_);
}

// The virtual-8086 permission check comes before the card: a task whose monitor withholds a
// port must not reach the real hardware behind it. The monitor's own access from the fault
// stub runs outside virtual-8086 mode and is diverted as usual.
uint8_t IO_ReadByte(uint32_t port) {
    const uint32_t p = Index(port);
    if (Trapped(p, 1)) return static_cast<uint8_t>(TrappedAccess(p, 0, 1, false));
    if (ZEL_PortClaimed(port)) return ZEL_InByte(port & 0xFFFF);
    ChargeDelay(READ_DELAY_DIVISOR);
    return static_cast<uint8_t>(IO_ReadTable[0][p](p, 1));
}

uint16_t IO_ReadWord(uint32_t port) {
    const uint32_t p = Index(port);
    if (Trapped(p, 2)) return static_cast<uint16_t>(TrappedAccess(p, 0, 2, false));
    if (ZEL_PortClaimed(port)) return ZEL_InWord(port & 0xFFFF);
    ChargeDelay(READ_DELAY_DIVISOR);
    return static_cast<uint16_t>(IO_ReadTable[1][p](p, 2));
}

uint32_t IO_ReadDword(uint32_t port) {
    const uint32_t p = Index(port);
    if (Trapped(p, 4)) return TrappedAccess(p, 0, 4, false);
    return IO_ReadTable[2][p](p, 4);
}

void IO_WriteByte(uint32_t port, uint32_t value) {
    const uint32_t p = Index(port);
    if (Trapped(p, 1)) {
        TrappedAccess(p, value, 1, true);
        return;
    }
    if (ZEL_PortClaimed(port)) {
        ZEL_OutByte(port & 0xFFFF, value & 0xFF);
        return;
    }
    ChargeDelay(WRITE_DELAY_DIVISOR);
    IO_WriteTable[0][p](p, value & 0xFF, 1);
}

void IO_WriteWord(uint32_t port, uint32_t value) {
    const uint32_t p = Index(port);
    if (Trapped(p, 2)) {
        TrappedAccess(p, value, 2, true);
        return;
    }
    if (ZEL_PortClaimed(port)) {
        ZEL_OutWord(port & 0xFFFF, value & 0xFFFF);
        return;
    }
    ChargeDelay(WRITE_DELAY_DIVISOR);
    IO_WriteTable[1][p](p, value & 0xFFFF, 2);
}

void IO_WriteDword(uint32_t port, uint32_t value) {
    const uint32_t p = Index(port);
    if (Trapped(p, 4)) {
        TrappedAccess(p, value, 4, true);
        return;
    }
    IO_WriteTable[2][p](p, value, 4);
}

void IO_ResetProcessState() {
    IO_FaultQueue.count = 0;
    fault_overflow_logged = false;
}

void IO_Teardown(Section*) {
    delete io_module;
    io_module = nullptr;
}

namespace {
void ResetTables() {
    ResetClaims();
    IO_ClearReadProcs(0, IO_WIDTH_ALL, IO_TABLE_SIZE);
    IO_ClearWriteProcs(0, IO_WIDTH_ALL, IO_TABLE_SIZE);
}
// Host code may touch a port before the section's init runs; the tables are never null.
const bool tables_ready = (ResetTables(), true);
}  // namespace

void IO_Create(Section* sec) {
    (void)tables_ready;
    delete io_module;
    io_module = new IO(sec);
    IO_FaultQueue.count = 0;
    ResetTables();
    if (sec) sec->AddDestroyFunction(IO_Teardown);
}
