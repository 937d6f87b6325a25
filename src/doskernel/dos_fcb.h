// File control blocks: the name parser of INT 21h 29h, which the shell also uses to fill a
// program's PSP FCBs. Emulation thread only.
#pragma once
#include <cstdint>

// Parse flags.
inline constexpr uint8_t FCB_PARSE_SKIP_SEPARATOR = 1, FCB_PARSE_KEEP_DRIVE = 2, FCB_PARSE_KEEP_NAME = 4,
                         FCB_PARSE_KEEP_EXTENSION = 8;

// Parses text into the normal FCB at segment:offset. Result 0, 1 (wildcards) or FFh (a drive
// that is not mounted); consumed: the characters of the text used.
uint8_t FCB_ParseName(uint16_t segment, uint16_t offset, uint8_t flags, const char* text, uint16_t* consumed);
bool FCB_IsNameChar(char c);
