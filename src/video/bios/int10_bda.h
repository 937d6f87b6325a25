// The video fields of the BIOS data area (segment 0040h) that the video BIOS reads and writes.
// The area belongs to the system BIOS; every video access to it goes through these names.
#pragma once
#include <cstdint>

#include "chipset/memory.h"

namespace bda {
inline constexpr uint32_t EQUIPMENT = 0x410;      // word; bits 4-5 = 11b: monochrome adapter
inline constexpr uint32_t MODE = 0x449;           // modes 80h and up stored as mode + 68h
inline constexpr uint32_t COLUMNS = 0x44A;        // word
inline constexpr uint32_t PAGE_LENGTH = 0x44C;    // word, bytes
inline constexpr uint32_t PAGE_START = 0x44E;     // word, offset of the active page
inline constexpr uint32_t CURSOR_POS = 0x450;     // 8 x (column, row)
inline constexpr uint32_t CURSOR_TYPE = 0x460;    // word: end line low, start line high
inline constexpr uint32_t ACTIVE_PAGE = 0x462;
inline constexpr uint32_t CRTC_PORT = 0x463;      // word: 3B4h or 3D4h
inline constexpr uint32_t MODE_SELECT = 0x465;
inline constexpr uint32_t COLOUR_SELECT = 0x466;
inline constexpr uint32_t ROWS = 0x484;           // rows minus one
inline constexpr uint32_t CHAR_HEIGHT = 0x485;    // word, scan lines
inline constexpr uint32_t VIDEO_CONTROL = 0x487;  // bit 7 memory kept, bits 0/3 no cursor conversion
inline constexpr uint32_t SWITCHES = 0x488;
inline constexpr uint32_t MODESET_OPTIONS = 0x489;  // bits 7/4 text lines, 3 no palette, 1 grey
inline constexpr uint32_t DCC_INDEX = 0x48A;      // Tandy/PCjr: the CRT/CPU page register copy
inline constexpr uint32_t SAVE_POINTER = 0x4A8;   // dword far pointer
}  // namespace bda

inline uint8_t BDA_Byte(uint32_t field) { return MEMORY_ReadByte(field); }
inline uint16_t BDA_Word(uint32_t field) { return MEMORY_ReadWord(field); }
inline uint32_t BDA_Dword(uint32_t field) { return MEMORY_ReadDword(field); }
inline void BDA_SetByte(uint32_t field, uint32_t v) { MEMORY_WriteByte(field, v); }
inline void BDA_SetWord(uint32_t field, uint32_t v) { MEMORY_WriteWord(field, v); }
inline void BDA_SetDword(uint32_t field, uint32_t v) { MEMORY_WriteDword(field, v); }

// Until the system BIOS fills the area, the video BIOS's start-up stands in for its video part:
// the equipment word's display bits (monochrome on Hercules, 80x25 colour elsewhere).
void BDA_StandInEquipment();
