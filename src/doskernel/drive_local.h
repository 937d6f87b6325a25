// A host directory as a DOS drive. Every DOS path becomes a host path through the drive's
// directory cache (8.3 names onto the host's long names); files are read and written with the
// C library's streams. MOUNT makes one per mounted directory; hard-disk and floppy drives differ
// only in the numbers given here.
//
// Host safety: only regular files are opened (a FIFO or device node in the directory is refused
// without ever blocking), paths stay inside the base directory (symlinks placed there by the host
// user are followed), and what the guest creates belongs to the owner of the directory it lands
// in, with the process umask applied. Write errors of the host reach the guest as short counts or
// failed flushes and closes. Emulation thread only.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "doskernel/dos_devices.h"
#include "doskernel/drives.h"

inline constexpr uint8_t LOCALDRIVE_MEDIA_FIXED = 0xf8;
inline constexpr uint8_t LOCALDRIVE_MEDIA_FLOPPY = 0xf0;   // rescanned at every new search

class localDrive : public DOS_Drive {
public:
    // base: the host directory, ending in "/".
    localDrive(const char* base, uint16_t bytes_per_sector, uint8_t sectors_per_cluster,
               uint16_t total_clusters, uint16_t free_clusters, uint8_t media_id,
               DriveKind kind = DriveKind::Local);

    bool OpenFile(DOS_File** file, const char* path, uint32_t flags) override;
    bool CreateFile(DOS_File** file, const char* path, uint16_t attributes) override;
    bool RemoveFile(const char* path) override;
    bool RemoveDirectory(const char* path) override;
    bool MakeDirectory(const char* path) override;
    bool IsDirectory(const char* path) override;
    bool SearchFirst(const char* dir, DiskTransferArea& dta, bool fcb_search) override;
    bool SearchNext(DiskTransferArea& dta) override;
    bool GetAttributes(const char* path, uint16_t* attributes) override;
    // Never replaces an existing entry.
    bool RenameEntry(const char* old_path, const char* new_path) override;
    bool SpaceInfo(uint16_t* bytes_per_sector, uint8_t* sectors_per_cluster,
                   uint16_t* total_clusters, uint16_t* free_clusters) override;
    bool HasFile(const char* path) override;
    bool StatFile(const char* path, FileStatRecord* stat) override;
    uint8_t MediaId() override { return media_id_; }
    void FlushCache() override { dircache.Flush(); }
    bool IsNetworkDrive() override { return false; }
    bool HasRemovableMedia() override { return false; }
    int Dismount() override;

    // A file on the drive opened with an fopen mode, for host code (BOOT, keyboard layouts);
    // null when it is no regular file or cannot be opened.
    virtual FILE* OpenHostFile(const char* path, const char* mode);
    // The host path of a DOS path on this drive (image files found on mounted drives).
    virtual bool HostPathOf(const char* path, std::string& host);

    const std::string& BaseDir() const { return base_; }

private:
    // The expanded host path; false with DOS error 3 when it cannot be formed.
    bool HostPath(const char* path, std::string& host);
    std::string CachePath(const char* path) const;   // base + path with "/" separators
    int OwnNumber() const;

    std::string base_;
    std::vector<std::string> search_dirs_;   // by snapshot slot
    uint16_t bytes_per_sector_;
    uint8_t sectors_per_cluster_;
    uint16_t total_clusters_, free_clusters_;
    uint8_t media_id_;
};

// An open host file of a localDrive.
class localFile final : public DOS_File {
public:
    localFile(const char* name, FILE* stream);
    ~localFile() override;

    bool Read(uint8_t* data, uint16_t* size) override;
    bool Write(const uint8_t* data, uint16_t* size) override;
    bool Seek(uint32_t* position, uint32_t type) override;
    // Acts on the last reference only: flushes, applies a time stamp set through the handle,
    // closes the stream. False when the host could not keep the data.
    bool Close() override;
    uint16_t DeviceInfo() override { return read_only_ ? 0x40 : 0; }
    bool RefreshTimeFromHost() override;
    // Hands buffered data to the host; false when it refused some (since the last flush).
    bool Flush() override;

    void SetReadOnly() { read_only_ = true; }

private:
    enum class LastAction : uint8_t { None, Read, Write };
    FILE* stream_;
    bool read_only_ = false;
    bool write_failed_ = false;   // an error the guest has not been told of yet
    LastAction last_ = LastAction::None;
    int64_t position_ = 0;        // of the stream, at most the largest DOS position
};

// DOS date and time of a host time stamp, clamped to what they can hold (1980 to 2107); false
// when the host cannot give its local time.
bool LOCALDRIVE_DosDateTime(int64_t host_time, uint16_t* date, uint16_t* time);

// The host path behind a DOS name (made canonical first) when it lies on a host-directory drive;
// false for a name that does not resolve or lies on another kind of drive.
bool LOCALDRIVE_HostPathOfName(const char* name, std::string& host);
