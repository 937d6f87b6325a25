// Port dispatch: every guest IN/OUT and every host port access goes through the six entry points.
// Devices fill per-port, per-width handler tables; a port nobody claims reads all ones and
// drops writes. Wider accesses to a port without a handler of that width are split into
// narrower ones, lowest port first, so a byte-only device sees word and dword accesses too.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
class Section;

// Handlers get the port and the width in bytes (1, 2 or 4); a read's caller keeps the low bits.
using IO_ReadProc  = uint32_t (*)(uint32_t port, uint32_t width);
using IO_WriteProc = void (*)(uint32_t port, uint32_t value, uint32_t width);

inline constexpr uint32_t IO_WIDTH_BYTE  = 1;
inline constexpr uint32_t IO_WIDTH_WORD  = 2;
inline constexpr uint32_t IO_WIDTH_DWORD = 4;
inline constexpr uint32_t IO_WIDTH_ALL   = 7;
// Three more than the port space, so splitting a wide access at port FFFFh stays in the table.
inline constexpr uint32_t IO_TABLE_SIZE  = 0x10003;

void IO_SetReadProcs(uint32_t port, IO_ReadProc proc, uint32_t mask, uint32_t count = 1);
void IO_SetWriteProcs(uint32_t port, IO_WriteProc proc, uint32_t mask, uint32_t count = 1);
void IO_ClearReadProcs(uint32_t port, uint32_t mask, uint32_t count = 1);
void IO_ClearWriteProcs(uint32_t port, uint32_t mask, uint32_t count = 1);

// A device module's claim of a port range; one installation per object. Uninstalling puts the
// splitting defaults back; the object stays marked installed.
class IO_readHandler {
public:
    void Install(uint32_t port, IO_ReadProc proc, uint32_t mask, uint32_t count = 1);
    void Uninstall();
private:
    bool installed_ = false;
    uint32_t port_ = 0, mask_ = 0, count_ = 0;
};

class IO_writeHandler {
public:
    void Install(uint32_t port, IO_WriteProc proc, uint32_t mask, uint32_t count = 1);
    void Uninstall();
private:
    bool installed_ = false;
    uint32_t port_ = 0, mask_ = 0, count_ = 0;
};

uint8_t  IO_ReadByte(uint32_t port);
uint16_t IO_ReadWord(uint32_t port);
uint32_t IO_ReadDword(uint32_t port);
void     IO_WriteByte(uint32_t port, uint32_t value);
void     IO_WriteWord(uint32_t port, uint32_t value);
void     IO_WriteDword(uint32_t port, uint32_t value);

// The defaults, exposed so tests and devices can tell an unclaimed port from a claimed one.
uint32_t IO_SplitRead(uint32_t port, uint32_t width);
void     IO_SplitWrite(uint32_t port, uint32_t value, uint32_t width);
uint32_t IO_ReadAllOnes(uint32_t port, uint32_t width);
void     IO_WriteNothing(uint32_t port, uint32_t value, uint32_t width);
// The handler in the table for a port and a width index (0 byte, 1 word, 2 dword).
IO_ReadProc  IO_ReadProcAt(uint32_t port, unsigned width_index);
IO_WriteProc IO_WriteProcAt(uint32_t port, unsigned width_index);

// Two modules claiming one port at one width. Claims are noted when handlers are set (never
// per access), with the section init function that was running as the claiming module; a
// cleared range is claimed by nobody. A later claim still replaces the handler, as always.
struct IO_PortConflict {
    uint32_t port;
    uint32_t width;        // 1, 2 or 4
    bool write;
    std::string first;     // "section:position" of the init functions, e.g. "velmor:7"
    std::string second;
};
const std::vector<IO_PortConflict>& IO_PortConflicts();   // since the last IO_Create

void IO_Create(Section* sec);    // resets all tables; registers IO_Teardown
void IO_Teardown(Section* sec);
// Empties the port-fault queue and forgets its log-once flag, as in a fresh process; only the
// machine builder calls this.
void IO_ResetProcessState();
