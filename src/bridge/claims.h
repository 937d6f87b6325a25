// Claim maps of the card bridge: which 8-port blocks and 4 KB pages the card on the adapter
// answers to. The port entry points and the memory accessors test them before anything else,
// so each is a plain byte table indexed without a call.
#pragma once
#include <cstdint>

inline constexpr uint32_t ZEL_PORT_BLOCKS = 0x10000 >> 3;   // one entry per 8 ports
inline constexpr uint32_t ZEL_PAGE_ENTRIES = 0x10000;        // 4 KB pages of the first 256 MB
inline constexpr uint8_t  ZEL_CLAIMED = 0xFF;

extern uint8_t io[ZEL_PORT_BLOCKS];       // index port >> 3
extern uint8_t memres[ZEL_PAGE_ENTRIES];  // index linear address >> 12; only C0h-FFh are ever set

inline bool ZEL_PortClaimed(uint32_t port) { return io[(port & 0xFFFF) >> 3] != 0; }
inline bool ZEL_PageClaimed(uint32_t address) {
    const uint32_t page = address >> 12;
    return page < ZEL_PAGE_ENTRIES && memres[page] != 0;
}
