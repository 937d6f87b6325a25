// The disk transfer area as searches use it: the search template (drive, 8.3 pattern, attribute
// mask, the drive layer's position words) and the found entry. The area lies in guest memory at a
// real-mode address; the accessor holds only that address.
#pragma once
#include <cstdint>

class DiskTransferArea {
public:
    explicit DiskTransferArea(uint32_t linear) : base_(linear) {}
    uint32_t Address() const { return base_; }

    // The 11 pattern bytes become blanks, then up to 8 characters before the pattern's dot and up
    // to 3 after it are copied (up to 8 when it has no dot).
    void SetupSearch(uint8_t drive, uint8_t attributes, const char* pattern);
    void SetResult(const char* name, uint32_t size, uint16_t date, uint16_t time, uint8_t attributes);
    // name receives up to 12 characters and a terminator.
    void GetResult(char* name, uint32_t* size, uint16_t* date, uint16_t* time, uint8_t* attributes) const;
    uint8_t SearchDrive() const;
    // The pattern as 12 characters: 8 name bytes, ".", 3 extension bytes, then a terminator.
    void GetSearchParams(uint8_t* attributes, char pattern[13]) const;
    uint16_t DirEntryNumber() const;
    void SetDirEntryNumber(uint16_t number);
    uint16_t DirCluster() const;
    void SetDirCluster(uint16_t cluster);

private:
    uint32_t base_;
};
