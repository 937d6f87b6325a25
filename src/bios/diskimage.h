// Disk images attached to the BIOS drives. Only what the chipset reads is declared so far: the
// disk BIOS module that owns images will complete this class; until then nothing is ever
// attached (the slots stay empty) and the bodies live with the placeholders.
#pragma once
#include <cstdint>

class DiskImage {
public:
    virtual ~DiskImage() = default;
    uint8_t BiosFloppyType() const;   // BIOS floppy drive type; 0 for a hard-disk image

    uint32_t heads = 0;
    uint32_t cylinders = 0;
    uint32_t sectors = 0;   // per track
};

// Drive A:, drive B:, hard disk 80h, hard disk 81h; each empty (null) or attached.
inline constexpr unsigned DISK_SLOT_COUNT = 4;
extern DiskImage* DiskImageSlots[DISK_SLOT_COUNT];
