// The FAT12/FAT16 file system inside a floppy or partitioned hard-disk image as a DOS drive.
// Every sector moves through the image's DiskImage (bios/diskimage.h), which the disk BIOS may
// hold as well; 8.3 entries only.
//
// Hostile images: a volume is mounted only when its boot sector describes one that fits the
// image (512-byte sectors, a power-of-two cluster size, one or two FATs large enough for every
// cluster); a FAT link outside the cluster range ends its chain, and chains are walked at most
// cluster-count steps, so loops end too. Guest-written DTA positions are range-checked.
//
// Coherency: nothing is buffered dirty. Each file write ends with its sectors in the image;
// cached copies (the FAT sectors, each file's sector and chain position) are reloaded whenever
// the image's write generation has moved since they were taken. Emulation thread only.
#pragma once
#include <cstdint>
#include <memory>

#include "doskernel/dos_devices.h"
#include "doskernel/drives.h"

class DiskImage;

// A 32-byte directory entry as stored.
struct FatDirEntry {
    uint8_t raw[32] = {};
    uint8_t Attributes() const { return raw[11]; }
    uint32_t FirstCluster() const;
    void SetFirstCluster(uint32_t cluster);
    uint32_t Size() const;
    void SetSize(uint32_t size);
    uint16_t Time() const { return static_cast<uint16_t>(raw[22] | raw[23] << 8); }
    uint16_t Date() const { return static_cast<uint16_t>(raw[24] | raw[25] << 8); }
    void SetTimeDate(uint16_t time, uint16_t date);
};

class fatDrive final : public DOS_Drive {
public:
    // Geometry for a hard-disk image (ignored for images up to 2880 KB). created tells whether a
    // valid volume was found.
    fatDrive(const char* image_path, uint16_t bytes_per_sector, uint16_t sectors_per_track, uint16_t heads,
             uint16_t cylinders);
    ~fatDrive() override;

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
    bool IsNetworkDrive() override { return false; }
    bool HasRemovableMedia() override { return false; }
    // Takes the image out of the BIOS slots and the swap list; open files keep the drive (and so
    // the image) until they are closed, and fail meanwhile.
    int Dismount() override;

    const std::shared_ptr<DiskImage>& Image() const { return image_; }
    uint8_t FatType() const { return fat_type_; }
    uint32_t ClusterCount() const { return cluster_count_; }
    // Sectors of the volume, for INT 25h/26h; sector numbers there count from the boot sector.
    uint32_t VolumeSectors() const { return total_sectors_; }
    bool ReadVolumeSector(uint32_t sector, uint8_t* buffer);
    bool WriteVolumeSector(uint32_t sector, const uint8_t* buffer);

    bool created = false;

private:
    friend class fatFile;
    struct Chain {   // a remembered position in a cluster chain
        uint32_t index = 0, cluster = 0;
        uint64_t generation = ~uint64_t{0};
    };

    bool Mount(uint16_t bytes_per_sector, uint16_t sectors_per_track, uint16_t heads, uint16_t cylinders);
    bool UseBootSector(uint64_t offset, const uint8_t* sector, bool quiet);
    uint64_t Generation() const;
    bool ReadSector(uint64_t absolute, uint8_t* buffer);
    bool WriteSector(uint64_t absolute, const uint8_t* buffer);

    // FAT entries; a value that is no link (end, bad, out of range) ends a chain.
    uint32_t ReadFatEntry(uint32_t cluster);
    bool WriteFatEntry(uint32_t cluster, uint32_t value);
    bool LoadFatSector(uint64_t sector);
    uint32_t NextCluster(uint32_t cluster);   // 0 at the end of the chain
    bool IsCluster(uint32_t c) const { return c >= 2 && c < cluster_count_ + 2; }
    uint32_t EndOfChain() const;
    uint64_t ClusterSector(uint32_t cluster) const;
    // The cluster at that index of a chain (0: past its end), walking on from the hint.
    uint32_t ChainCluster(uint32_t first, uint32_t index, Chain* hint);
    uint32_t ChainLength(uint32_t first);
    uint32_t FindFreeCluster();
    uint32_t FreeClusters();
    // A new zeroed cluster after last (or a chain of its own when last is 0); 0 when none is free.
    uint32_t AppendCluster(uint32_t last);
    void FreeChain(uint32_t first);
    // Keeps the first keep clusters of a chain and frees the rest.
    void CutChain(uint32_t first, uint32_t keep);

    // Directories: cluster 0 is the root.
    uint64_t DirSector(uint32_t dir, uint32_t index, Chain* hint);
    bool ReadDirEntry(uint32_t dir, uint32_t index, FatDirEntry& entry, Chain* hint = nullptr);
    bool WriteDirEntry(uint32_t dir, uint32_t index, const FatDirEntry& entry);
    // Any entry (not deleted, no label) of that 11-character name.
    bool FindEntry(uint32_t dir, const char name[11], FatDirEntry& entry, uint32_t& index);
    bool StoreDirEntry(uint32_t dir, const FatDirEntry& entry, uint32_t* index = nullptr);
    bool LookupDirCluster(const char* path, uint32_t& cluster, bool parent);
    // The last component in its parent: entry, parent cluster and index.
    bool LookupEntry(const char* path, FatDirEntry& entry, uint32_t& dir, uint32_t& index);
    bool LookupFile(const char* path, FatDirEntry& entry, uint32_t& dir, uint32_t& index);
    bool ScanDirectory(DiskTransferArea& dta, uint32_t dir);
    void ReadLabel();

    std::shared_ptr<DiskImage> image_;
    uint8_t media_ = 0;
    uint8_t sectors_per_cluster_ = 0;
    uint16_t reserved_ = 0, root_entries_ = 0;
    uint8_t fat_count_ = 0;
    uint32_t sectors_per_fat_ = 0, total_sectors_ = 0;
    uint8_t fat_type_ = 0;
    uint32_t cluster_count_ = 0;
    uint64_t partition_offset_ = 0, fat_start_ = 0, root_start_ = 0, data_start_ = 0;
    uint32_t free_hint_ = 2;
    bool bad_link_logged_ = false;

    uint64_t fat_cached_ = ~uint64_t{0};
    uint64_t fat_generation_ = 0;
    uint8_t fat_buffer_[1024] = {};
};

class fatFile final : public DOS_File {
public:
    fatFile(fatDrive* drive, const FatDirEntry& entry, uint32_t dir, uint32_t index, uint32_t open_flags);

    bool Read(uint8_t* data, uint16_t* size) override;
    bool Write(const uint8_t* data, uint16_t* size) override;
    bool Seek(uint32_t* position, uint32_t type) override;
    // On the last reference: the time stamp (set through the handle, or now after a write).
    bool Close() override;
    uint16_t DeviceInfo() override { return 0; }

private:
    // Writes n bytes (zeros when data is null) at the position, growing the chain as a byte
    // needs it; returns the bytes written.
    uint32_t Put(const uint8_t* data, uint32_t n);
    uint64_t SectorAt(uint32_t position, bool grow);
    bool Load(uint64_t sector);
    void Truncate();
    void UpdateEntry(bool stamp_now);

    fatDrive* drive_;
    uint32_t first_cluster_;
    uint32_t size_;
    uint32_t position_ = 0;
    uint32_t dir_, index_;
    fatDrive::Chain chain_;
    uint64_t loaded_ = 0;   // absolute sector in buffer_, 0 for none
    uint64_t loaded_generation_ = 0;
    bool written_ = false;
    uint8_t buffer_[512] = {};
};
