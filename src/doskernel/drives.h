// DOS drives: the drive interface every kind implements (internal Z:, host directories, FAT
// images, ISO images), the 26-letter drive table, the drive manager that lets one letter hold
// several swappable disks, the 8.3 wildcard compare of every directory search and the volume
// label formatting. Paths given to a drive are canonical drive-relative DOS paths (upper case,
// "\" separators, no drive letter or leading "\", at most 79 characters). Emulation thread only.
//
// Lifetime: the drive table (or a letter's disk list) owns a drive. A drive that agrees to be
// dismounted calls Discard(): it is deleted at once unless files opened through it are still in
// the file table; those keep it alive until they are gone, and their handles no longer work.
#pragma once
#include <cstdint>

#include "doskernel/dir_cache.h"

class DOS_File;
class DiskTransferArea;
class Section;

inline constexpr unsigned DOS_DRIVES = 26;
inline constexpr unsigned DOS_PATHLENGTH = 80;   // buffers of full paths: 79 characters and NUL

// What a drive is, for the kernel's checks (CD and ISO drives refuse attribute changes).
enum class DriveKind : uint8_t { Internal, Local, CdRom, Fat, Iso };

struct FileStatRecord {
    uint32_t size = 0;
    uint16_t time = 0;
    uint16_t date = 0;
    uint16_t attr = 0;
};

class DOS_Drive {
public:
    explicit DOS_Drive(DriveKind kind) : kind_(kind) {}
    virtual ~DOS_Drive() = default;
    DOS_Drive(const DOS_Drive&) = delete;
    DOS_Drive& operator=(const DOS_Drive&) = delete;

    virtual bool OpenFile(DOS_File** file, const char* path, uint32_t flags) = 0;
    virtual bool CreateFile(DOS_File** file, const char* path, uint16_t attributes) = 0;
    virtual bool RemoveFile(const char* path) = 0;
    virtual bool RemoveDirectory(const char* path) = 0;
    virtual bool MakeDirectory(const char* path) = 0;
    virtual bool IsDirectory(const char* path) = 0;   // the empty path (root) always is
    virtual bool SearchFirst(const char* dir, DiskTransferArea& dta, bool fcb_search) = 0;
    virtual bool SearchNext(DiskTransferArea& dta) = 0;   // DOS error 18 at the end
    virtual bool GetAttributes(const char* path, uint16_t* attributes) = 0;
    virtual bool RenameEntry(const char* old_path, const char* new_path) = 0;
    virtual bool SpaceInfo(uint16_t* bytes_per_sector, uint8_t* sectors_per_cluster,
                           uint16_t* total_clusters, uint16_t* free_clusters) = 0;
    virtual bool HasFile(const char* path) = 0;   // a regular file of that name exists
    virtual bool StatFile(const char* path, FileStatRecord* stat) = 0;
    virtual uint8_t MediaId() = 0;
    virtual void SetCurrentDir(const char* path);
    virtual void FlushCache() {}
    virtual bool IsNetworkDrive() = 0;
    virtual bool HasRemovableMedia() = 0;
    // 0: the drive agreed and has called Discard(); any other value is a refusal code.
    virtual int Dismount() = 0;
    virtual const char* VolumeLabel() { return dircache.Label(); }
    virtual void MakeActive() {}
    // Changes the attribute bits of an existing entry. The base keeps nothing and reports
    // success, as DOS did for such drives; drives that keep the bits, and read-only media that
    // must refuse, override it.
    virtual bool SetAttributes(const char* path, uint16_t attributes);

    const char* InfoText() const { return info; }
    DriveKind Kind() const { return kind_; }

    // Ownership hand-over, see the head of this file.
    void Discard();
    bool Discarded() const { return discarded_; }
    void AttachFile() { ++attached_files_; }
    void DetachFile();

    char curdir[DOS_PATHLENGTH] = {};
    char info[256] = {};
    DirectoryCache dircache;

private:
    DriveKind kind_;
    unsigned attached_files_ = 0;
    bool discarded_ = false;
};

// A: to Z:; null = not mounted. The kernel puts the internal drive on Z: at start.
extern DOS_Drive* DriveTable[DOS_DRIVES];

// 8.3 compare of a name with a pattern ("*" ends a part with success, "?" matches any character),
// case-insensitive; names longer than 8.3 compare on their first 8 and 3 characters.
bool DOS_WildcardMatch(const char* name, const char* pattern);
// The volume label of a text: 8 characters, a dot and 3 more; upper-cased unless it is a CD's.
// out holds at least 13 characters.
void DRIVES_FormatLabel(const char* input, char* out, bool cd_label);

// The drive manager.
void DRIVES_Create(Section* sec);
void DRIVES_AddSwapDisk(unsigned letter, DOS_Drive* disk);
void DRIVES_ActivateDisk(unsigned letter);
void DRIVES_RotateDisks();
// Asks the letter's drive (its current disk) to go; the caller clears DriveTable[letter] on 0.
int DRIVES_Dismount(unsigned letter);
// Discards every drive of the table and of the disk lists (kernel shutdown).
void DRIVES_DiscardAll();
// Back to a fresh process: no drive, no disk list, no file on Z:.
void DRIVES_ResetProcessState();
