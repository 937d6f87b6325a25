// The BIOS data area (BiosDataArea): guest memory 400h-4FFh, segment 0040h. The system BIOS owns
// it and clears 400h-5FFh when it is built; every module that reads or writes a field goes
// through these names. Addresses are linear, so the fields are reached through the paging unit
// like any guest access.
#pragma once
#include <cstdint>

#include "chipset/memory.h"

namespace bda {
inline constexpr uint32_t START = 0x400;
inline constexpr uint32_t CLEARED_END = 0x600;      // the BIOS clears up to here
inline constexpr uint32_t COM_PORTS = 0x400;        // 4 words: COM1-COM4 base ports
inline constexpr uint32_t LPT_PORTS = 0x408;        // 3 words: LPT1-LPT3 base ports
inline constexpr uint32_t EQUIPMENT = 0x410;        // word; its low byte is mirrored in CMOS 14h
inline constexpr uint32_t MEMORY_KB = 0x413;        // word: conventional memory
inline constexpr uint32_t PCJR_MEMORY_KB = 0x415;   // word: 640 on Tandy and PCjr
inline constexpr uint32_t KB_FLAGS1 = 0x417;
inline constexpr uint32_t KB_FLAGS2 = 0x418;
inline constexpr uint32_t KB_ALT_KEYPAD = 0x419;    // Alt + keypad digits accumulator
inline constexpr uint32_t KB_HEAD = 0x41A;          // word: offset from 400h of the oldest key
inline constexpr uint32_t KB_TAIL = 0x41C;          // word: offset from 400h of the next free word
inline constexpr uint32_t KB_BUFFER = 0x41E;        // 16 words
inline constexpr uint32_t DISK_MOTOR_BITS = 0x43F;  // low four bits cleared on every tick
inline constexpr uint32_t DISK_MOTOR_TIMEOUT = 0x440;
inline constexpr uint32_t MODE = 0x449;             // modes 80h and up stored as mode + 68h
inline constexpr uint32_t COLUMNS = 0x44A;          // word
inline constexpr uint32_t PAGE_LENGTH = 0x44C;      // word, bytes
inline constexpr uint32_t PAGE_START = 0x44E;       // word, offset of the active page
inline constexpr uint32_t CURSOR_POS = 0x450;       // 8 x (column, row)
inline constexpr uint32_t CURSOR_TYPE = 0x460;      // word: end line low, start line high
inline constexpr uint32_t ACTIVE_PAGE = 0x462;
inline constexpr uint32_t CRTC_PORT = 0x463;        // word: 3B4h or 3D4h
inline constexpr uint32_t MODE_SELECT = 0x465;
inline constexpr uint32_t COLOUR_SELECT = 0x466;
inline constexpr uint32_t TIMER_TICKS = 0x46C;      // dword: ticks since midnight
inline constexpr uint32_t TIMER_MIDNIGHT = 0x470;   // non-zero once the tick count passed midnight
inline constexpr uint32_t BREAK_FLAG = 0x471;       // bit 7 set by Ctrl-Break
inline constexpr uint32_t HARD_DISK_COUNT = 0x475;
inline constexpr uint32_t LPT_TIMEOUTS = 0x478;     // 3 bytes
inline constexpr uint32_t COM_TIMEOUTS = 0x47C;     // 4 bytes, seconds
inline constexpr uint32_t KB_BUFFER_START = 0x480;  // word, offset from 400h
inline constexpr uint32_t KB_BUFFER_END = 0x482;    // word, offset from 400h, one past the last word
inline constexpr uint32_t ROWS = 0x484;             // rows minus one
inline constexpr uint32_t CHAR_HEIGHT = 0x485;      // word, scan lines
inline constexpr uint32_t VIDEO_CONTROL = 0x487;    // bit 7 memory kept, bits 0/3 no cursor conversion
inline constexpr uint32_t SWITCHES = 0x488;
inline constexpr uint32_t MODESET_OPTIONS = 0x489;  // bits 7/4 text lines, 3 no palette, 1 grey
inline constexpr uint32_t DCC_INDEX = 0x48A;        // Tandy/PCjr: the CRT/CPU page register copy
inline constexpr uint32_t KB_FLAGS3 = 0x496;
inline constexpr uint32_t KB_LEDS = 0x497;
inline constexpr uint32_t WAIT_FLAG_POINTER = 0x498;  // dword far pointer to the user's done flag
inline constexpr uint32_t WAIT_REMAINING_US = 0x49C;  // dword, microseconds
inline constexpr uint32_t WAIT_ACTIVE = 0x4A0;
inline constexpr uint32_t WAIT_DONE_FLAG = 0x4A1;     // the done flag of the BIOS's own waits
inline constexpr uint32_t SAVE_POINTER = 0x4A8;       // dword far pointer
inline constexpr uint32_t TANDY_DAC = 0x4D0;          // 4D0h-4D9h
inline constexpr uint32_t TANDY_DAC_MARKER = 0x4D4;   // FFh before the BIOS starts: set up the DAC services
}  // namespace bda

// Ticks per day of the 18.2 Hz timer: the count wraps to 0 when it reaches this.
inline constexpr uint32_t BIOS_TICKS_PER_DAY = 0x1800B0;

inline uint8_t BDA_Byte(uint32_t field) { return MEMORY_ReadByte(field); }
inline uint16_t BDA_Word(uint32_t field) { return MEMORY_ReadWord(field); }
inline uint32_t BDA_Dword(uint32_t field) { return MEMORY_ReadDword(field); }
inline void BDA_SetByte(uint32_t field, uint32_t v) { MEMORY_WriteByte(field, v); }
inline void BDA_SetWord(uint32_t field, uint32_t v) { MEMORY_WriteWord(field, v); }
inline void BDA_SetDword(uint32_t field, uint32_t v) { MEMORY_WriteDword(field, v); }
