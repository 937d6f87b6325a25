/*
 * Serves a CD drive from a host path by leaving lookups and reads to localDrive and turning away
 * the calls that would change anything. The constructor attaches the letter to MSCDEX before it
 * asks for the disc's label. SearchFirst and SetCurrentDir check for a swapped disc first, so that
 * a new disc is not answered from the old disc's cached directories.
 */
#include "doskernel/drive_cdrom.h"

#include <string>

#include "doskernel/dos.h"
#include "doskernel/dos_devices.h"
#include "doskernel/dos_files.h"
#include "doskernel/mscdex.h"

namespace {
constexpr uint32_t kAccessMask = 0x0F, kAccessWrite = 1, kAccessReadWrite = 2;
bool Denied() {
    DOS_SetErrorCode(DOSERR_ACCESS_DENIED);
    return false;
}
}  // namespace

cdromDrive::cdromDrive(char letter, const char* path, uint16_t bytes_per_sector, uint8_t sectors_per_cluster,
                       uint16_t total_clusters, uint16_t free_clusters, uint8_t media_id, int& result)
    : localDrive(path, bytes_per_sector, sectors_per_cluster, total_clusters, free_clusters, media_id,
                 DriveKind::CdRom),
      letter_(letter) {
    result = MSCDEX_AttachDrive(letter, path);
    snprintf(info, sizeof(info), "CDRom %s", path);
    TakeLabel();
}

void cdromDrive::TakeLabel() {
    std::string label;
    if (MSCDEX_LabelOf(letter_, label)) dircache.StoreLabel(label.c_str(), true, true);
}

// The flush comes before TakeLabel, so the new disc's label goes into the emptied cache.
void cdromDrive::MediaCheck() {
    if (!MSCDEX_MediaSwapped(letter_)) return;
    dircache.Flush();
    TakeLabel();
}

// Write-only access is refused, but read/write is cut down to read so that a program asking for
// both can still read: flags 0x42 become 0x40. The cast relies on localDrive::OpenFile having
// stored a localFile.
bool cdromDrive::OpenFile(DOS_File** file, const char* path, uint32_t flags) {
    const uint32_t access = flags & kAccessMask;
    if (access == kAccessWrite) return Denied();
    if (access == kAccessReadWrite) flags &= ~kAccessReadWrite;
    if (!localDrive::OpenFile(file, path, flags)) return false;
    static_cast<localFile*>(*file)->SetReadOnly();
    return true;
}

bool cdromDrive::CreateFile(DOS_File**, const char*, uint16_t) { return Denied(); }
bool cdromDrive::RemoveFile(const char*) { return Denied(); }
bool cdromDrive::RemoveDirectory(const char*) { return Denied(); }
bool cdromDrive::MakeDirectory(const char*) { return Denied(); }
bool cdromDrive::RenameEntry(const char*, const char*) { return Denied(); }

bool cdromDrive::GetAttributes(const char* path, uint16_t* attributes) {
    if (!localDrive::GetAttributes(path, attributes)) return false;
    *attributes |= DOS_ATTR_READ_ONLY;
    return true;
}

bool cdromDrive::SearchFirst(const char* dir, DiskTransferArea& dta, bool fcb_search) {
    MediaCheck();
    return localDrive::SearchFirst(dir, dta, fcb_search);
}

void cdromDrive::SetCurrentDir(const char* path) {
    MediaCheck();
    localDrive::SetCurrentDir(path);
}

int cdromDrive::Dismount() {
    // A refused detach returns before Discard, so the drive stays usable.
    if (!MSCDEX_DetachDrive(letter_)) return 2;
    Discard();
    return 0;
}
