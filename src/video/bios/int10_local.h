// Helpers shared by the video BIOS's own files: guest registers, port sequences, far pointers.
#pragma once
#include <cstdint>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "video/bios/int10.h"
#include "bios/bios_data.h"
#include "processor/guest_reg_access.h"

namespace int10 {

inline bool EgaVga() { return machine_kind == MK_EGA || machine_kind == MK_VGA; }
inline bool Vga() { return machine_kind == MK_VGA; }
inline bool TandyOrPcjr() { return machine_kind == MK_TANDY || machine_kind == MK_PCJR; }

using namespace guest_reg;

inline uint16_t ES() { return static_cast<uint16_t>(guest_segs.selector[SEG_ES]); }
inline uint32_t EsPhys(uint16_t offset) { return guest_segs.base[SEG_ES] + offset; }
// Real-mode form: the selector and its base together.
inline void SetES(uint16_t seg) {
    guest_segs.selector[SEG_ES] = seg;
    guest_segs.base[SEG_ES] = static_cast<uint32_t>(seg) << 4;
}

inline uint32_t FarPtr(uint16_t seg, uint16_t off) { return static_cast<uint32_t>(seg) << 16 | off; }
inline uint32_t FarToPhys(uint32_t p) { return (p >> 16) * 16 + (p & 0xFFFF); }
inline uint32_t Vector(uint8_t n) { return MEMORY_ReadDword(n * 4u); }
inline void SetVector(uint8_t n, uint32_t p) { MEMORY_WriteDword(n * 4u, p); }

inline uint16_t CrtcPort() { return BDA_Word(bda::CRTC_PORT); }
inline void OutIndexed(uint32_t port, uint8_t index, uint8_t v) {
    IO_WriteByte(port, index);
    IO_WriteByte(port + 1, v);
}
inline uint8_t InIndexed(uint32_t port, uint8_t index) {
    IO_WriteByte(port, index);
    return IO_ReadByte(port + 1);
}
inline void OutWordIndexed(uint32_t port, uint8_t index, uint8_t v) {
    IO_WriteWord(port, static_cast<uint32_t>(v) << 8 | index);
}
// A read of the input status port puts the attribute flip-flop to the index state.
inline void ResetAttrFlipFlop() { IO_ReadByte(CrtcPort() + 6u); }
inline void AttrWrite(uint8_t index, uint8_t v) {
    IO_WriteByte(0x3C0, index);
    IO_WriteByte(0x3C0, v);
}
inline uint8_t AttrRead(uint8_t index) {
    IO_WriteByte(0x3C0, index);
    return IO_ReadByte(0x3C1);
}

inline const VideoModeEntry& Mode() { return *INT10_ActiveMode; }
inline uint8_t Rows() { return static_cast<uint8_t>(BDA_Byte(bda::ROWS) + 1); }
inline uint16_t Columns() { return BDA_Word(bda::COLUMNS); }
inline uint8_t CellHeight() { return BDA_Byte(bda::CHAR_HEIGHT); }

// ROM fonts that a mode's cell height selects; 0 for heights without a ROM font.
uint32_t RomFontForHeight(uint64_t height);

}  // namespace int10
