// Port dispatch tables and the six entry points. The order of an access: the card on the
// adapter (byte and word only), then the I/O delay (byte and word only), then one indexed call.
#include "chipset/ports.h"

#include "bridge/claims.h"
#include "bridge/zellib.h"
#include "machine/config.h"
#include "machine/module.h"
#include "machine/host.h"
#include "processor/cpu.h"

namespace {

// Index 0 byte, 1 word, 2 dword.
IO_ReadProc  read_table[3][IO_TABLE_SIZE];
IO_WriteProc write_table[3][IO_TABLE_SIZE];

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
        read_table[0][port] = IO_ReadAllOnes;
        return 0xFF;
    case 2:
        return (read_table[0][port](port, 1) & 0xFF) | (read_table[0][port + 1](port + 1, 1) & 0xFF) << 8;
    case 4:
        return (read_table[1][port](port, 2) & 0xFFFF) | (read_table[1][port + 2](port + 2, 2) & 0xFFFF) << 16;
    default:
        return 0;
    }
}

void IO_SplitWrite(uint32_t port, uint32_t value, uint32_t width) {
    switch (width) {
    case 1:
        write_table[0][port] = IO_WriteNothing;
        break;
    case 2:
        write_table[0][port](port, value & 0xFF, 1);
        write_table[0][port + 1](port + 1, (value >> 8) & 0xFF, 1);
        break;
    case 4:
        write_table[1][port](port, value & 0xFFFF, 2);
        write_table[1][port + 2](port + 2, (value >> 16) & 0xFFFF, 2);
        break;
    default:
        break;
    }
}

void IO_SetReadProcs(uint32_t port, IO_ReadProc proc, uint32_t mask, uint32_t count) {
    count = ClampCount(port, count);
    for (unsigned w = 0; w < 3; ++w)
        if (mask & (1u << w))
            for (uint32_t i = 0; i < count; ++i) read_table[w][port + i] = proc;
}

void IO_SetWriteProcs(uint32_t port, IO_WriteProc proc, uint32_t mask, uint32_t count) {
    count = ClampCount(port, count);
    for (unsigned w = 0; w < 3; ++w)
        if (mask & (1u << w))
            for (uint32_t i = 0; i < count; ++i) write_table[w][port + i] = proc;
}

void IO_ClearReadProcs(uint32_t port, uint32_t mask, uint32_t count) {
    IO_SetReadProcs(port, IO_SplitRead, mask, count);
}

void IO_ClearWriteProcs(uint32_t port, uint32_t mask, uint32_t count) {
    IO_SetWriteProcs(port, IO_SplitWrite, mask, count);
}

IO_ReadProc IO_ReadProcAt(uint32_t port, unsigned width_index) {
    return width_index < 3 && port < IO_TABLE_SIZE ? read_table[width_index][port] : nullptr;
}

IO_WriteProc IO_WriteProcAt(uint32_t port, unsigned width_index) {
    return width_index < 3 && port < IO_TABLE_SIZE ? write_table[width_index][port] : nullptr;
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

uint8_t IO_ReadByte(uint32_t port) {
    if (ZEL_PortClaimed(port)) return ZEL_InByte(port & 0xFFFF);
    ChargeDelay(READ_DELAY_DIVISOR);
    const uint32_t p = Index(port);
    return static_cast<uint8_t>(read_table[0][p](p, 1));
}

uint16_t IO_ReadWord(uint32_t port) {
    if (ZEL_PortClaimed(port)) return ZEL_InWord(port & 0xFFFF);
    ChargeDelay(READ_DELAY_DIVISOR);
    const uint32_t p = Index(port);
    return static_cast<uint16_t>(read_table[1][p](p, 2));
}

uint32_t IO_ReadDword(uint32_t port) {
    const uint32_t p = Index(port);
    return read_table[2][p](p, 4);
}

void IO_WriteByte(uint32_t port, uint32_t value) {
    if (ZEL_PortClaimed(port)) {
        ZEL_OutByte(port & 0xFFFF, value & 0xFF);
        return;
    }
    ChargeDelay(WRITE_DELAY_DIVISOR);
    const uint32_t p = Index(port);
    write_table[0][p](p, value & 0xFF, 1);
}

void IO_WriteWord(uint32_t port, uint32_t value) {
    if (ZEL_PortClaimed(port)) {
        ZEL_OutWord(port & 0xFFFF, value & 0xFFFF);
        return;
    }
    ChargeDelay(WRITE_DELAY_DIVISOR);
    const uint32_t p = Index(port);
    write_table[1][p](p, value & 0xFFFF, 2);
}

void IO_WriteDword(uint32_t port, uint32_t value) {
    const uint32_t p = Index(port);
    write_table[2][p](p, value, 4);
}

void IO_Teardown(Section*) {
    delete io_module;
    io_module = nullptr;
}

namespace {
void ResetTables() {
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
    ResetTables();
    if (sec) sec->AddDestroyFunction(IO_Teardown);
}
