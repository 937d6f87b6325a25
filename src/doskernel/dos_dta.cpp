/*
 * Reads and writes the block in guest memory that carries a DOS file search from one call to the
 * next. SetupSearch stores the drive, attributes and pattern, SetResult the entry found, and the
 * getters read them back. The methods work straight on the memory at base_, so what the guest
 * changes there is what they see next.
 */
#include "doskernel/dos_dta.h"

#include <cstring>

#include "chipset/memory.h"

namespace {
// The fields are packed, so words may lie at odd addresses: the 8-byte name at 01h is followed by
// the extension at 09h.
enum : uint32_t {
    DTA_DRIVE = 0x00, DTA_NAME = 0x01, DTA_EXT = 0x09, DTA_ATTR = 0x0c, DTA_DIR_ENTRY = 0x0d,
    DTA_DIR_CLUSTER = 0x0f, DTA_FOUND_ATTR = 0x15, DTA_FOUND_TIME = 0x16, DTA_FOUND_DATE = 0x18,
    DTA_FOUND_SIZE = 0x1a, DTA_FOUND_NAME = 0x1e,
};
// Eight name characters, a dot, three of extension and the closing zero.
constexpr size_t DTA_NAME_BYTES = 13;
}  // namespace

void DiskTransferArea::SetupSearch(uint8_t drive, uint8_t attributes, const char* pattern) {
    MEMORY_WriteByte(base_ + DTA_DRIVE, drive);
    MEMORY_WriteByte(base_ + DTA_ATTR, attributes);
    // Blanks first, so short parts end up padded: "FOO.C" is stored as FOO, five spaces, C, two
    // spaces. Longer parts are cut at 8 and 3.
    for (uint32_t i = 0; i < 11; ++i) MEMORY_WriteByte(base_ + DTA_NAME + i, ' ');
    const char* dot = strchr(pattern, '.');
    size_t base_len = dot ? static_cast<size_t>(dot - pattern) : strlen(pattern);
    for (size_t i = 0; i < base_len && i < 8; ++i)
        MEMORY_WriteByte(base_ + DTA_NAME + static_cast<uint32_t>(i), static_cast<uint8_t>(pattern[i]));
    if (!dot) return;
    for (size_t i = 0; i < 3 && dot[1 + i]; ++i)
        MEMORY_WriteByte(base_ + DTA_EXT + static_cast<uint32_t>(i), static_cast<uint8_t>(dot[1 + i]));
}

void DiskTransferArea::SetResult(const char* name, uint32_t size, uint16_t date, uint16_t time,
                                 uint8_t attributes) {
    // All 13 bytes are written, zeros included, so nothing of a longer earlier name remains. Names
    // are cut at 12 characters.
    char padded[DTA_NAME_BYTES] = {};
    strncpy(padded, name, DTA_NAME_BYTES - 1);
    MEMORY_CopyFromHost(base_ + DTA_FOUND_NAME, padded, DTA_NAME_BYTES);
    MEMORY_WriteDword(base_ + DTA_FOUND_SIZE, size);
    MEMORY_WriteWord(base_ + DTA_FOUND_DATE, date);
    MEMORY_WriteWord(base_ + DTA_FOUND_TIME, time);
    MEMORY_WriteByte(base_ + DTA_FOUND_ATTR, attributes);
}

void DiskTransferArea::GetResult(char* name, uint32_t* size, uint16_t* date, uint16_t* time,
                                 uint8_t* attributes) const {
    MEMORY_CopyToHost(base_ + DTA_FOUND_NAME, name, DTA_NAME_BYTES);
    // The guest may have overwritten the block, so the end is forced. The caller's buffer needs 13
    // bytes.
    name[DTA_NAME_BYTES - 1] = 0;
    *size = MEMORY_ReadDword(base_ + DTA_FOUND_SIZE);
    *date = MEMORY_ReadWord(base_ + DTA_FOUND_DATE);
    *time = MEMORY_ReadWord(base_ + DTA_FOUND_TIME);
    *attributes = MEMORY_ReadByte(base_ + DTA_FOUND_ATTR);
}

uint8_t DiskTransferArea::SearchDrive() const { return MEMORY_ReadByte(base_ + DTA_DRIVE); }

void DiskTransferArea::GetSearchParams(uint8_t* attributes, char pattern[13]) const {
    *attributes = MEMORY_ReadByte(base_ + DTA_ATTR);
    // The padding stays in: FOO.C comes back as "FOO     .C  ", always 12 characters with the dot
    // at index 8.
    MEMORY_CopyToHost(base_ + DTA_NAME, pattern, 8);
    pattern[8] = '.';
    MEMORY_CopyToHost(base_ + DTA_EXT, pattern + 9, 3);
    pattern[12] = 0;
}

uint16_t DiskTransferArea::DirEntryNumber() const { return MEMORY_ReadWord(base_ + DTA_DIR_ENTRY); }
void DiskTransferArea::SetDirEntryNumber(uint16_t number) { MEMORY_WriteWord(base_ + DTA_DIR_ENTRY, number); }
uint16_t DiskTransferArea::DirCluster() const { return MEMORY_ReadWord(base_ + DTA_DIR_CLUSTER); }
void DiskTransferArea::SetDirCluster(uint16_t cluster) { MEMORY_WriteWord(base_ + DTA_DIR_CLUSTER, cluster); }
