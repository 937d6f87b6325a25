// The ISO 9660 file system of a CD image (a plain ISO file or a CUE sheet) as a read-only DOS
// drive. The drive keeps only its letter: every sector is read through the image the CD-ROM
// extension holds for that letter at the moment. Each disc of a swap list is its own drive;
// the one made active empties its sector cache, and files opened on another disc then fail.
//
// Hostile images: directory walks end at their extent's last sector (a length of 0 gives none),
// records are bounded by their sector, and a search position handed back through the guest's DTA
// is checked (slot range, in use, generation) before it is used.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "doskernel/dos_devices.h"
#include "doskernel/drives.h"

struct IsoDirRecord {
    uint8_t length = 0, ext_attr_length = 0;
    uint32_t extent = 0, data_length = 0;
    uint8_t time[6] = {};   // years since 1900, month, day, hour, minute, second
    uint8_t flags = 0, unit_size = 0, interleave_gap = 0;
    std::string name;       // as DOS shows it
    bool usable = true;     // false for interleaved records and those with extended attributes
    bool IsDirectory() const { return flags & 2; }
    bool IsHidden() const { return flags & 1; }
    uint16_t DosDate() const;
    uint16_t DosTime() const;
};

class isoDrive final : public DOS_Drive {
public:
    isoDrive(char letter, const char* image_name, uint8_t media_id, int& error);
    ~isoDrive() override = default;

    bool OpenFile(DOS_File** file, const char* path, uint32_t flags) override;
    bool CreateFile(DOS_File** file, const char* path, uint16_t attributes) override;
    bool RemoveFile(const char* path) override;
    bool RemoveDirectory(const char* path) override;
    bool MakeDirectory(const char* path) override;
    bool IsDirectory(const char* path) override;
    bool SearchFirst(const char* dir, DiskTransferArea& dta, bool fcb_search) override;
    bool SearchNext(DiskTransferArea& dta) override;
    bool GetAttributes(const char* path, uint16_t* attributes) override;
    bool RenameEntry(const char* old_path, const char* new_path) override;
    bool SpaceInfo(uint16_t* bytes_per_sector, uint8_t* sectors_per_cluster, uint16_t* total_clusters,
                   uint16_t* free_clusters) override;
    bool HasFile(const char* path) override;
    bool StatFile(const char* path, FileStatRecord* stat) override;
    uint8_t MediaId() override { return media_; }
    bool IsNetworkDrive() override { return true; }
    bool HasRemovableMedia() override { return true; }
    int Dismount() override;
    const char* VolumeLabel() override { return label_.c_str(); }
    void MakeActive() override;

    // The record's bytes parsed; its length, or -1 for a malformed record.
    static int ParseDirRecord(const uint8_t* raw, uint32_t available, IsoDirRecord& record);
    bool CachedSector(uint32_t sector, const uint8_t** data);
    // Changes each time this drive becomes the active disc of its letter.
    bool IsActive() const;
    uint64_t Epoch() const { return epoch_; }

private:
    static constexpr unsigned kSlots = 2048, kCacheLines = 100;
    struct Slot {
        bool in_use = false, root = false;
        uint16_t generation = 0;
        uint32_t current = 0, offset = 0;
        int64_t last = -1;
    };
    struct CacheLine {
        bool valid = false;
        uint32_t sector = 0;
        uint8_t data[2048];
    };

    int AttachImage();
    bool LoadVolume();
    static void StartSlot(Slot& slot, const IsoDirRecord& dir);
    bool NextDirRecord(Slot& slot, IsoDirRecord& record);
    bool LookupPath(const char* path, IsoDirRecord& record);
    void EmptyCache();

    char letter_;
    std::string image_name_;
    uint8_t media_;
    bool data_cd_ = false;
    IsoDirRecord root_;
    std::string label_;
    std::vector<Slot> slots_;
    unsigned next_free_ = 0;
    uint16_t generation_ = 0;
    std::vector<CacheLine> cache_;
    uint64_t epoch_ = 0;
};

class isoFile final : public DOS_File {
public:
    isoFile(isoDrive* drive, const IsoDirRecord& record, uint32_t flags);
    bool Read(uint8_t* data, uint16_t* size) override;
    bool Write(const uint8_t* data, uint16_t* size) override;
    bool Seek(uint32_t* position, uint32_t type) override;
    bool Close() override;
    uint16_t DeviceInfo() override { return 0x40; }

private:
    bool Current() const { return drive_->IsActive() && drive_->Epoch() == epoch_; }
    isoDrive* drive_;
    uint64_t epoch_;
    uint64_t start_, position_, end_;
};
