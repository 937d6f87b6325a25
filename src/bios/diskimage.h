// Floppy and hard-disk images as BIOS drives: the block-device layer that INT 13h, the FAT image
// drive, IMGMOUNT, BOOT and INT 25h/26h share, the four BIOS drive slots, the swap list that the
// "swapimg" hot key steps through, and INT 13h itself.
//
// Ownership: an image is shared (std::shared_ptr) by the FAT drives, the slots and the swap list
// that hold it; its host file closes with the last of them. A host file already attached (same
// device and inode) is handed out again rather than opened twice, so there is one file position,
// one write path and one coherency counter per image file.
//
// Every transfer is one 512-byte sector at a 64-bit offset; a sector past the end of the file is
// refused (status 04h), so nothing the guest asks for ever grows an image. A write reaches the
// host file before it returns. Each write counts up the image's write generation; whoever keeps a
// copy of a sector (FAT caches, open files) reloads it when the generation has moved.
// Emulation thread only.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/types.h>

inline constexpr uint32_t DISK_SECTOR_SIZE = 512;
inline constexpr uint32_t DISK_FLOPPY_MAX_KB = 2880;   // larger images are hard disks

// INT 13h status codes used here.
enum : uint8_t {
    DISK_OK = 0x00, DISK_BAD_COMMAND = 0x01, DISK_WRITE_PROTECTED = 0x03, DISK_NOT_FOUND = 0x04,
    DISK_WRITE_FAILED = 0x05, DISK_BAD_DRIVE = 0x07,
};

struct FloppyGeometry {
    uint32_t kb;
    uint16_t sectors, heads, cylinders;
    uint8_t bios_type;
};
// The floppy formats, ended by a row of zeros.
extern const FloppyGeometry FloppyGeometryTable[11];

class DiskImage {
public:
    // Takes ownership of the descriptor. A floppy image looks its size up in the floppy table
    // (a match, or KB + 1 with a log line, makes it active and counts a floppy drive in the
    // equipment word); a hard disk stays inactive until AssignGeometry.
    DiskImage(int fd, const char* name, uint64_t size_bytes, bool hard_disk, bool read_only);
    ~DiskImage();
    DiskImage(const DiskImage&) = delete;
    DiskImage& operator=(const DiskImage&) = delete;

    // The image of a host file: the one already attached for it, else a new one opened for
    // reading and writing (read-only when allow_read_only and writing is refused). Null when
    // the path is no regular file or cannot be opened.
    static std::shared_ptr<DiskImage> Attach(const std::string& path, bool hard_disk,
                                             bool allow_read_only = false);

    uint8_t ReadLba(uint64_t sector, uint8_t* buffer);
    uint8_t WriteLba(uint64_t sector, const uint8_t* buffer);
    // Linear sector (cylinder * heads + head) * sectors + sector - 1; no range check of its own.
    uint8_t ReadChs(uint32_t head, uint32_t cylinder, uint32_t sector, uint8_t* buffer);
    uint8_t WriteChs(uint32_t head, uint32_t cylinder, uint32_t sector, const uint8_t* buffer);
    // True when head, cylinder and sector (1-based) lie inside the geometry.
    bool ChsInside(uint32_t head, uint32_t cylinder, uint32_t sector) const;

    void AssignGeometry(uint32_t heads, uint32_t cylinders, uint32_t sectors, uint32_t sector_size);
    void QueryGeometry(uint32_t* heads, uint32_t* cylinders, uint32_t* sectors, uint32_t* sector_size) const;
    uint8_t BiosFloppyType() const;   // 0 for a hard-disk or inactive image

    bool HardDisk() const { return hard_disk_; }
    bool Active() const { return active_; }
    bool ReadOnly() const { return read_only_; }
    uint64_t SizeBytes() const { return size_; }
    uint64_t SectorCount() const { return size_ / DISK_SECTOR_SIZE; }
    const char* Name() const { return name_; }
    uint32_t SectorSize() const { return sector_size_; }
    uint64_t WriteGeneration() const { return write_generation_; }
    dev_t Device() const { return device_; }
    ino_t Inode() const { return inode_; }

    uint32_t heads = 0;
    uint32_t cylinders = 0;
    uint32_t sectors = 0;   // per track

private:
    int fd_;
    bool hard_disk_;
    bool read_only_;
    bool active_ = false;
    uint8_t floppy_type_ = 0;
    uint32_t sector_size_ = DISK_SECTOR_SIZE;
    uint64_t size_;
    uint64_t write_generation_ = 0;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    char name_[512];
};

// Drive 00h (A:), 01h (B:), hard disk 80h, hard disk 81h; each empty or attached.
inline constexpr unsigned DISK_SLOT_COUNT = 4;
extern std::shared_ptr<DiskImage> DiskImageSlots[DISK_SLOT_COUNT];

inline constexpr unsigned DISK_SWAP_ENTRIES = 20;
struct DiskSwapListState {
    std::shared_ptr<DiskImage> entries[DISK_SWAP_ENTRIES];
    unsigned position = 0;
    bool swapped = false;
};
extern DiskSwapListState DiskSwapList;

// What the system BIOS keeps for the disk BIOS: the INT 13h hook and the two callback areas that
// hold the hard-disk parameter tables (vectors 41h and 46h).
class BiosDiskHooks {
public:
    BiosDiskHooks();
    ~BiosDiskHooks();
    BiosDiskHooks(const BiosDiskHooks&) = delete;
    BiosDiskHooks& operator=(const BiosDiskHooks&) = delete;
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Called by the system BIOS while it is built: INT 13h, empty slots and swap list, the parameter
// tables, 475h = 2, the swap hot key. The hooks' destruction empties the slots and the list.
void BIOS_DiskInit(BiosDiskHooks& hooks);
// Rewrites the tables behind vectors 41h and 46h from slots 2 and 3 (an empty slot keeps its).
void BIOS_UpdateHardDiskParams();
// Slots 0 and 1 from the swap list, from the swap position on; nothing when the list is empty.
void BIOS_LoadSwapPair();
void BIOS_SwapDiskEvent(bool pressed);
bool BIOS_TakeSwapFlag();
// Takes an image out of every slot and swap-list entry (a FAT image drive that is unmounted).
void BIOS_DetachImage(const DiskImage* image);
uintptr_t BIOS_Int13Handler();
