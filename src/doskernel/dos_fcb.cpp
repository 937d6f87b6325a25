#include "doskernel/dos_fcb.h"

#include <cstring>

#include "chipset/memory.h"
#include "doskernel/dos_files.h"

namespace {

constexpr uint32_t FCB_DRIVE = 0x00, FCB_NAME = 0x01, FCB_EXT = 0x09;

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

// One field of the name: "*" fills the rest with "?", other characters end it. True when the
// text gave the field; wild is set by "*" and "?".
bool ParseField(const char*& p, char* out, unsigned width, bool& wild) {
    std::memset(out, ' ', width);
    const char* start = p;
    for (unsigned i = 0; i < width; ++i) {
        const char c = *p;
        if (c == '*') {
            std::memset(out + i, '?', width - i);
            wild = true;
            ++p;
            break;
        }
        if (c == '?') {
            out[i] = '?';
            wild = true;
            ++p;
            continue;
        }
        if (!FCB_IsNameChar(c)) break;
        out[i] = Upper(c);
        ++p;
    }
    return p != start;
}

}  // namespace

bool FCB_IsNameChar(char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20) return false;
    return std::strchr(":.;,=+ \t/\"[]<>|", c) == nullptr;
}

uint8_t FCB_ParseName(uint16_t segment, uint16_t offset, uint8_t flags, const char* text, uint16_t* consumed) {
    const uint32_t fcb = (static_cast<uint32_t>(segment) << 4) + offset;
    if (!(flags & FCB_PARSE_KEEP_DRIVE)) MEMORY_WriteByte(fcb + FCB_DRIVE, 0);
    const uint8_t drive_byte = MEMORY_ReadByte(fcb + FCB_DRIVE);
    uint8_t drive = drive_byte ? drive_byte : static_cast<uint8_t>(DOS_CurrentDrive() + 1);
    char name[8], ext[3];
    MEMORY_CopyToHost(fcb + FCB_NAME, name, 8);
    MEMORY_CopyToHost(fcb + FCB_EXT, ext, 3);

    const char* p = text;
    uint8_t result = 0;
    bool wild = false, has_drive = false, has_name = false, has_ext = false;
    if ((flags & FCB_PARSE_SKIP_SEPARATOR) && *p && std::strchr(":.;,=+", *p)) ++p;
    while (*p == ' ' || *p == '\t') ++p;
    if (p[0] && p[1] == ':') {
        has_drive = true;
        drive = 0;
        const char letter = Upper(p[0]);
        if (letter >= 'A' && letter <= 'Z' && DriveTable[letter - 'A']) drive = static_cast<uint8_t>(letter - 'A' + 1);
        else result = 0xff;
        p += 2;
    }
    bool parse_name = true;
    if (*p == '.') {
        ++p;
        if (*p == 0) {
            std::memcpy(name, ".       ", 8);
            has_name = true;
            result = 0;
        } else {
            // No name: straight to the extension.
            char efield[3];
            has_ext = ParseField(p, efield, 3, wild);
            if (has_ext) std::memcpy(ext, efield, 3);
        }
        parse_name = false;
    }
    if (parse_name) {
        char field[8];
        has_name = ParseField(p, field, 8, wild);
        if (has_name) std::memcpy(name, field, 8);
        if (*p == '.') {
            ++p;
            char efield[3];
            has_ext = ParseField(p, efield, 3, wild);
            if (has_ext) std::memcpy(ext, efield, 3);
        }
    }
    if (wild && result == 0) result = 1;
    if (!has_drive && !(flags & FCB_PARSE_KEEP_DRIVE)) drive = 0;
    if (!has_name && !(flags & FCB_PARSE_KEEP_NAME)) std::memset(name, ' ', 8);
    if (!has_ext && !(flags & FCB_PARSE_KEEP_EXTENSION)) std::memset(ext, ' ', 3);
    MEMORY_WriteByte(fcb + FCB_DRIVE, drive);
    MEMORY_CopyFromHost(fcb + FCB_NAME, name, 8);
    MEMORY_CopyFromHost(fcb + FCB_EXT, ext, 3);
    *consumed = static_cast<uint16_t>(p - text);
    return result;
}
