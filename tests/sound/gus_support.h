// The Ultrasound's indirect registers through its ports at gusbase 240h, for its tests and its
// benchmark.
#pragma once
#include <cstdint>

#include "chipset/ports.h"

namespace gus_ports {

inline constexpr uint32_t P = 0x240;   // gusbase

inline void Reg8(uint8_t r, uint8_t v) {
    IO_WriteByte(P + 0x103, r);
    IO_WriteByte(P + 0x105, v);
}
inline void Reg16(uint8_t r, uint16_t w) {
    IO_WriteByte(P + 0x103, r);
    IO_WriteWord(P + 0x104, w);
}
// A sample number into a high/low register pair.
inline void Address(uint8_t high, uint32_t sample) {
    Reg16(high, static_cast<uint16_t>(sample >> 7));
    Reg16(high + 1, static_cast<uint16_t>((sample & 0x7F) << 9));
}

}   // namespace gus_ports
