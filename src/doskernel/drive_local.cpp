/*
 * Serves DOS file calls from a host directory. HostPath turns a DOS path into a host path through
 * the directory cache, and POSIX calls then do the work. Opened files become localFile objects
 * around a stdio stream that OpenRegular has checked. Calls that create, remove or rename entries
 * inform the cache only after the host has accepted the change. A search starts in SearchFirst,
 * which stores the cache listing's slot and generation in the DTA, and SearchNext continues from
 * those two numbers. Each localFile keeps its own position and last action, which hold it to
 * 32-bit positions and to the stdio rule for switching between reading and writing.
 */
#include "doskernel/drive_local.h"
#include "doskernel/dos.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "chipset/ports.h"
#include "doskernel/dos_dta.h"
#include "doskernel/dos_files.h"
#include "frontend/log.h"
#include "doskernel/dos.h"

namespace {

constexpr uint16_t DOSERR_ACCESS_CODE_INVALID = 12;
// Only the low four bits of the open flags select the access: 0x42 & 0x0f is 2, read-write.
constexpr uint32_t ACCESS_MODE_MASK = 0x0f;
constexpr uint32_t ACCESS_READ = 0, ACCESS_WRITE = 1, ACCESS_READ_WRITE = 2;
constexpr mode_t NEW_DIRECTORY_MODE = 0700;   // the umask applies on top
constexpr mode_t NEW_FILE_MODE = 0666;
// Given out when the host time cannot be converted; searches and open files use different values.
constexpr uint16_t SEARCH_DATE_UNKNOWN = 4, SEARCH_TIME_UNKNOWN = 6;
constexpr uint16_t OPEN_DATE_UNKNOWN = 1, OPEN_TIME_UNKNOWN = 1;
constexpr uint8_t PIC_MASTER_MASK_PORT = 0x21;
constexpr uint8_t PIC_CASCADE_BIT = 0x04;
// Bounds the close loop in RemoveFile for each file, so it ends even if a file never reports
// itself closed.
constexpr int RETRY_ROUNDS = 127;
// DOS sizes and positions are 32 bits: a larger host file shows as this many bytes, and no read,
// write or seek goes past it.
constexpr int64_t DOS_FILE_LIMIT = 0xffffffff;

// A plain cast would wrap: a host size of 0x100000000 would show as 0 bytes, while the clamp gives
// 0xffffffff.
uint32_t DosSize(off_t host_size) {
    return static_cast<uint32_t>(std::min<int64_t>(host_size, DOS_FILE_LIMIT));
}

// Sets the DOS error code and returns false, so a caller can refuse in one return statement.
bool Fail(uint16_t code) {
    DOS_SetErrorCode(code);
    return false;
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".".
std::string ParentOf(const std::string& host) {
    const size_t slash = host.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return host.substr(0, slash);
}

// What the guest makes belongs to the owner of the directory it is made in, not to the user the
// emulator runs as.
void GiveToDirectoryOwner(int fd, const std::string& host) {
    struct stat dir;
    if (stat(ParentOf(host).c_str(), &dir) != 0) return;
    // The change goes through the descriptor, so it reaches the object that was opened even if the
    // name now leads elsewhere.
    if (fchown(fd, dir.st_uid, dir.st_gid) != 0) {
        // Without the right to change owners the file simply stays the creator's.
    }
}

enum class OpenKind { Read, ReadWrite, CreateOrTruncate };

// Opens a host file only when it is a regular file: nothing else is even opened, and the open
// itself never waits (a FIFO that turns up between the check and the open is refused too).
FILE* OpenRegular(const std::string& host, OpenKind kind, bool* created = nullptr) {
    if (created) *created = false;
    // stat follows symlinks, so a link to a regular file passes. A dangling link counts as
    // missing, and neither open below succeeds on it.
    struct stat st;
    const bool exists = stat(host.c_str(), &st) == 0;
    if (exists && !S_ISREG(st.st_mode)) return nullptr;
    if (!exists && kind != OpenKind::CreateOrTruncate) return nullptr;
    const int access = kind == OpenKind::Read ? O_RDONLY : O_RDWR;
    const int common = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    int fd = -1;
    bool made = false;
    if (kind == OpenKind::CreateOrTruncate && !exists) {
        // O_EXCL makes success proof that this call created the file; only then may its owner be
        // changed. If another process creates it first, this open fails and the next one takes the
        // existing file.
        fd = open(host.c_str(), access | common | O_CREAT | O_EXCL, NEW_FILE_MODE);
        made = fd >= 0;
    }
    if (fd < 0) fd = open(host.c_str(), access | common);
    if (fd < 0) return nullptr;
    // Checks the opened object itself, since the name may have changed hands after the stat above.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    // Non-blocking mode was needed only for the open; the stream works on a normal descriptor.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (made) GiveToDirectoryOwner(fd, host);
    // The cut waits until the descriptor is known to be a regular file, which is why O_TRUNC is
    // not among the open flags.
    if (kind == OpenKind::CreateOrTruncate && !made && ftruncate(fd, 0) != 0) {
        close(fd);
        return nullptr;
    }
    // From here the stream owns the descriptor, and fclose closes both. "rb+" never truncates, so
    // it suits a created file as well as an existing one.
    FILE* stream = fdopen(fd, kind == OpenKind::Read ? "rb" : "rb+");
    if (!stream) {
        close(fd);
        return nullptr;
    }
    if (created) *created = made;
    return stream;
}

// The fopen modes host code asks for, onto the kinds above.
bool KindOfMode(const char* mode, OpenKind* kind) {
    // A plus sign counts anywhere in the mode: "rb+" gives ReadWrite and "rb" gives Read. Both "w"
    // and "w+" give CreateOrTruncate; append modes are refused.
    if (!mode || !mode[0]) return false;
    const bool update = std::strchr(mode, '+') != nullptr;
    switch (mode[0]) {
    case 'r': *kind = update ? OpenKind::ReadWrite : OpenKind::Read; return true;
    case 'w': *kind = OpenKind::CreateOrTruncate; return true;
    default: return false;
    }
}

bool StatRegular(const std::string& host, struct stat* st) {
    return stat(host.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

}  // namespace

// Packs local time into the two DOS words. 15 March 2024, 14:30:20 gives the date (44 << 9) | (3
// << 5) | 15 = 0x586f and the time (14 << 11) | (30 << 5) | 10 = 0x73ca. Seconds are stored
// halved, so an odd second is lost. On failure neither output is written.
bool LOCALDRIVE_DosDateTime(int64_t host_time, uint16_t* date, uint16_t* time) {
    const time_t t = static_cast<time_t>(host_time);
    struct tm local;
    if (!localtime_r(&t, &local)) return false;
    const int year = local.tm_year + 1900;
    if (year < 1980) {
        *date = (1 << 5) | 1;   // 1 January 1980
        *time = 0;
        return true;
    }
    // The year field has seven bits counted from 1980, so 127, the year 2107, is its largest
    // value.
    if (year > 2107) {
        *date = static_cast<uint16_t>(((2107 - 1980) << 9) | (12 << 5) | 31);
        *time = static_cast<uint16_t>((23 << 11) | (59 << 5) | (58 / 2));
        return true;
    }
    *date = static_cast<uint16_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
    *time = static_cast<uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
    return true;
}

// ---- the drive --------------------------------------------------------------------------------

localDrive::localDrive(const char* base, uint16_t bytes_per_sector, uint8_t sectors_per_cluster,
                       uint16_t total_clusters, uint16_t free_clusters, uint8_t media_id, DriveKind kind)
    : DOS_Drive(kind), base_(base), search_dirs_(DIRCACHE_SNAPSHOTS),
      bytes_per_sector_(bytes_per_sector), sectors_per_cluster_(sectors_per_cluster),
      total_clusters_(total_clusters), free_clusters_(free_clusters), media_id_(media_id) {
    // CachePath appends straight to base_, so the closing slash must be there before SetRoot and
    // every later path.
    if (base_.empty() || base_.back() != '/') base_ += '/';
    snprintf(info, sizeof(info), "local directory %s", base_.c_str());
    dircache.SetRoot(base_);
}

// With the base "/srv/dos/", the path "GAMES\SAVE" gives "/srv/dos/GAMES/SAVE". The names are
// still the DOS ones; ToHostPath turns them into host names. An empty path gives the base itself.
std::string localDrive::CachePath(const char* path) const {
    std::string p = base_;
    for (const char* c = path; *c; ++c) p += *c == '\\' ? '/' : *c;
    return p;
}

bool localDrive::HostPath(const char* path, std::string& host) {
    // Canonical DOS paths hold no "." or ".." components; anything else calling with one would
    // leave the mounted directory.
    for (const char* c = path; *c;) {
        // Whole components are compared: "A\..\B" is refused at its second component, while a name
        // that merely contains dots passes.
        const char* end = std::strchr(c, '\\');
        const size_t len = end ? static_cast<size_t>(end - c) : std::strlen(c);
        if ((len == 1 && c[0] == '.') || (len == 2 && c[0] == '.' && c[1] == '.'))
            return Fail(DOSERR_PATH_NOT_FOUND);
        c += len;
        if (*c) ++c;
    }
    if (!dircache.ToHostPath(CachePath(path), host)) return Fail(DOSERR_PATH_NOT_FOUND);
    return true;
}

// Gives -1 while the drive is not in DriveTable; RemoveFile then matches no open file.
int localDrive::OwnNumber() const {
    for (unsigned i = 0; i < DOS_DRIVES; ++i)
        if (DriveTable[i] == this) return static_cast<int>(i);
    return -1;
}

bool localDrive::OpenFile(DOS_File** file, const char* path, uint32_t flags) {
    const uint32_t access = flags & ACCESS_MODE_MASK;
    if (access > ACCESS_READ_WRITE) return Fail(DOSERR_ACCESS_CODE_INVALID);
    std::string host;
    if (!HostPath(path, host)) return false;
    // Write-only access also opens the stream for reading and writing; localFile::Read refuses
    // such a handle by its flags.
    FILE* stream = OpenRegular(host, access == ACCESS_READ ? OpenKind::Read : OpenKind::ReadWrite);
    if (!stream) {
        if (access != ACCESS_READ) {
            // If the file opens for reading, only the write access was refused, and the user is
            // told so. The guest's open fails either way.
            if (FILE* probe = OpenRegular(host, OpenKind::Read)) {
                fclose(probe);
                GFX_PrintLog("Warning: file %s exists and failed to open in write mode.\n"
                             "Please Remove write-protection", host.c_str());
            }
        }
        return false;
    }
    // The localFile takes over the stream and closes it at the latest in its destructor.
    localFile* f = new localFile(path, stream);
    f->flags = flags;
    *file = f;
    return true;
}

bool localDrive::CreateFile(DOS_File** file, const char* path, uint16_t /*attributes*/) {
    std::string host;
    if (!HostPath(path, host)) return false;
    bool created = false;
    FILE* stream = OpenRegular(host, OpenKind::CreateOrTruncate, &created);
    if (!stream) {
        GFX_PrintLog("Warning: file creation failed: %s", host.c_str());
        return false;
    }
    // Only a file made by this call is a new entry; a truncated one keeps its name.
    if (created) dircache.NoteNewFile(CachePath(path), true);
    localFile* f = new localFile(path, stream);
    f->flags = ACCESS_READ_WRITE;
    *file = f;
    return true;
}

bool localDrive::RemoveFile(const char* path) {
    std::string host;
    if (!HostPath(path, host)) return false;
    struct stat st;
    if (!StatRegular(host, &st)) return false;
    if (unlink(host.c_str()) != 0) {
        // Hosts that refuse to remove open files: close what DOS holds open of it, then retry.
        FILE* probe = OpenRegular(host, OpenKind::ReadWrite);
        // A file that cannot be opened for writing is given up here, before any guest handle has
        // been closed.
        if (!probe) return false;
        fclose(probe);
        const int me = OwnNumber();
        bool matched = false;
        for (DOS_File* f : FileTable) {
            if (!f || me < 0 || !f->NameMatches(path, static_cast<uint8_t>(me))) continue;
            matched = true;
            // localFile::Close does nothing while refs is above 1, so closing alternates with
            // dropping a reference until the last one really shuts the stream.
            for (int round = 0; round < RETRY_ROUNDS && f->IsOpened(); ++round) {
                f->Close();
                if (f->DecRef() <= 0) break;
            }
        }
        // Without a match nothing was closed, so a second unlink has no reason to fare better.
        if (!matched || unlink(host.c_str()) != 0) return false;
    }
    dircache.NoteRemovedFile(CachePath(path));
    return true;
}

bool localDrive::RemoveDirectory(const char* path) {
    std::string host;
    if (!HostPath(path, host)) return false;
    // rmdir refuses a directory that still has entries, so nothing inside is ever deleted along
    // with it.
    if (rmdir(host.c_str()) != 0) return false;
    dircache.ForgetDirectory(CachePath(path), true);
    return true;
}

bool localDrive::MakeDirectory(const char* path) {
    std::string host;
    if (!HostPath(path, host)) return false;
    if (mkdir(host.c_str(), NEW_DIRECTORY_MODE) != 0) return false;
    // O_DIRECTORY and O_NOFOLLOW make sure the owner change lands on a real directory and not on a
    // link put in its place. If this open fails, the new directory still counts as made and stays
    // the creator's.
    const int fd = open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        GiveToDirectoryOwner(fd, host);
        close(fd);
    }
    dircache.ForgetDirectory(CachePath(path), true);
    return true;
}

bool localDrive::IsDirectory(const char* path) {
    // The empty path is the root of the drive, which is taken as present without asking the host.
    if (!path[0]) return true;
    std::string host;
    if (!HostPath(path, host)) return false;
    struct stat st;
    return stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && access(host.c_str(), F_OK) == 0;
}

bool localDrive::GetAttributes(const char* path, uint16_t* attributes) {
    *attributes = 0;
    std::string host;
    if (!HostPath(path, host)) return false;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return false;
    // A directory carries the archive bit here too, so test for the directory bit instead of
    // comparing the whole value.
    if (S_ISDIR(st.st_mode)) *attributes = DOS_ATTR_DIRECTORY | DOS_ATTR_ARCHIVE;
    else if (S_ISREG(st.st_mode)) *attributes = DOS_ATTR_ARCHIVE;
    else return false;   // FIFOs, devices and sockets are no DOS files
    return true;
}

bool localDrive::RenameEntry(const char* old_path, const char* new_path) {
    std::string from, to;
    if (!HostPath(old_path, from) || !HostPath(new_path, to)) return false;
    // The target is never replaced, even when it appeared since the kernel looked.
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        // These two errors mean the file system or kernel lacks RENAME_NOREPLACE. Any other error,
        // such as an existing target, is final. In the fallback, lstat makes even a dangling link
        // count as an existing target.
        if (errno != EINVAL && errno != ENOSYS) return false;
        struct stat st;
        if (lstat(to.c_str(), &st) == 0 || rename(from.c_str(), to.c_str()) != 0) return false;
    }
    dircache.ForgetDirectory(CachePath(old_path), true);
    dircache.ForgetDirectory(CachePath(new_path), true);
    return true;
}

// Reports the geometry given to the constructor; the host's real free space is never asked, and
// writing files does not lower the free count.
bool localDrive::SpaceInfo(uint16_t* bytes_per_sector, uint8_t* sectors_per_cluster,
                           uint16_t* total_clusters, uint16_t* free_clusters) {
    *bytes_per_sector = bytes_per_sector_;
    *sectors_per_cluster = sectors_per_cluster_;
    *total_clusters = total_clusters_;
    *free_clusters = free_clusters_;
    return true;
}

bool localDrive::HasFile(const char* path) {
    std::string host;
    if (!HostPath(path, host)) return false;
    struct stat st;
    // A directory gives false here, whereas StatFile accepts one.
    return StatRegular(host, &st);
}

bool localDrive::StatFile(const char* path, FileStatRecord* record) {
    std::string host;
    if (!HostPath(path, host)) return false;
    struct stat st;
    if (stat(host.c_str(), &st) != 0) return false;
    record->size = DosSize(st.st_size);
    record->attr = S_ISDIR(st.st_mode) ? DOS_ATTR_DIRECTORY : DOS_ATTR_ARCHIVE;
    LOCALDRIVE_DosDateTime(st.st_mtime, &record->date, &record->time);
    return true;
}

int localDrive::Dismount() {
    Discard();
    return 0;
}

FILE* localDrive::OpenHostFile(const char* path, const char* mode) {
    OpenKind kind;
    std::string host;
    // The mode is checked first, so an unsupported one touches nothing on the host. The caller
    // owns the returned stream.
    if (!KindOfMode(mode, &kind) || !HostPath(path, host)) return nullptr;
    return OpenRegular(host, kind);
}

bool localDrive::HostPathOf(const char* path, std::string& host) { return HostPath(path, host); }

bool LOCALDRIVE_HostPathOfName(const char* name, std::string& host) {
    char path[DOS_PATHLENGTH] = {};
    uint8_t drive = 0;
    if (!DOS_ResolvePath(name, path, &drive) || drive >= DOS_DRIVES) return false;
    // The cast gives null for an empty table slot as well as for another kind of drive.
    auto* local = dynamic_cast<localDrive*>(DriveTable[drive]);
    return local && local->HostPathOf(path, host);
}

bool localDrive::SearchFirst(const char* dir, DiskTransferArea& dta, bool fcb_search) {
    std::string search = CachePath(dir);
    if (media_id_ == LOCALDRIVE_MEDIA_FLOPPY) FlushCache();
    if (search.back() != '/') search += '/';
    uint8_t mask = 0;
    char pattern[13];
    dta.GetSearchParams(&mask, pattern);
    uint16_t slot = 0, generation = 0;
    if (!dircache.OpenListing(search, DOS_WildcardMatch, pattern, slot, generation))
        return Fail(DOSERR_PATH_NOT_FOUND);
    // The DTA carries only numbers, so the directory's text is kept by slot; SearchNext needs it
    // to rebuild each entry's path.
    search_dirs_[slot] = search;
    dta.SetDirEntryNumber(slot);
    dta.SetDirCluster(generation);

    const char* label = VolumeLabel();
    // A mask of the volume bit alone asks for the label and nothing else, and the pattern is not
    // compared.
    if (mask == DOS_ATTR_VOLUME) {
        if (!label[0]) return Fail(DOSERR_NO_MORE_FILES);
        dta.SetResult(label, 0, 0, 0, DOS_ATTR_VOLUME);
        return true;
    }
    // With other bits set as well, a matching label comes first, only in the root and not for FCB
    // searches. No listed name has been taken yet, so the next SearchNext starts with the first
    // entry.
    if ((mask & DOS_ATTR_VOLUME) && !dir[0] && !fcb_search && label[0] &&
        DOS_WildcardMatch(label, pattern)) {
        dta.SetResult(label, 0, 0, 0, DOS_ATTR_VOLUME);
        return true;
    }
    return SearchNext(dta);
}

bool localDrive::SearchNext(DiskTransferArea& dta) {
    // Mask and pattern come from the DTA at every call, so searches with different DTAs do not
    // disturb each other's criteria.
    uint8_t mask = 0;
    char pattern[13];
    dta.GetSearchParams(&mask, pattern);
    const uint16_t slot = dta.DirEntryNumber();
    const uint16_t generation = dta.DirCluster();
    std::string name, host;
    while (dircache.NextListed(slot, generation, name)) {
        if (!DOS_WildcardMatch(name.c_str(), pattern)) continue;
        if (!dircache.ToHostPath(search_dirs_[slot] + name, host)) continue;
        struct stat st;
        if (stat(host.c_str(), &st) != 0) continue;   // gone since the search began
        uint16_t attr = 0;
        if (S_ISDIR(st.st_mode)) attr = DOS_ATTR_DIRECTORY;
        else if (S_ISREG(st.st_mode)) attr = DOS_ATTR_ARCHIVE;
        else continue;
        // Skips an entry that has one of these three bits when the mask lacks it. A directory
        // appears only if the mask has the directory bit; a plain file has just the archive bit,
        // which is not tested, so it always passes.
        if (~mask & (DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY) & attr) continue;
        uint16_t date = SEARCH_DATE_UNKNOWN, time = SEARCH_TIME_UNKNOWN;
        if (!LOCALDRIVE_DosDateTime(st.st_mtime, &date, &time)) {
            date = SEARCH_DATE_UNKNOWN;
            time = SEARCH_TIME_UNKNOWN;
        }
        dta.SetResult(name.c_str(), DosSize(st.st_size), date, time,
                      static_cast<uint8_t>(attr));
        return true;
    }
    return Fail(DOSERR_NO_MORE_FILES);
}

// ---- open files -------------------------------------------------------------------------------

localFile::localFile(const char* name, FILE* stream) : stream_(stream) {
    SetName(name);
    // Must be set before RefreshTimeFromHost, which returns at once for a file that is not open.
    open = true;
    attr = DOS_ATTR_ARCHIVE;
    RefreshTimeFromHost();
}

localFile::~localFile() {
    // Covers a file destroyed without a final Close; a pending time stamp is not applied on this
    // path.
    if (stream_) fclose(stream_);
}

bool localFile::Read(uint8_t* data, uint16_t* size) {
    if ((flags & ACCESS_MODE_MASK) == ACCESS_WRITE) return Fail(DOSERR_ACCESS_DENIED);
    if (!stream_) return Fail(DOSERR_INVALID_HANDLE);
    // C streams need a positioning call between a write and a following read; seeking to the
    // current position provides it without moving.
    if (last_ == LastAction::Write) fseek(stream_, ftell(stream_), SEEK_SET);
    last_ = LastAction::Read;
    // At position 0xfffffff0 a request for 100 bytes is cut to 15, and at the limit to 0.
    const size_t room = static_cast<size_t>(std::min<int64_t>(*size, DOS_FILE_LIMIT - position_));
    const size_t got = fread(data, 1, room, stream_);
    // A host read error reaches the guest as a short count; clearing it lets later reads try
    // again.
    if (ferror(stream_)) clearerr(stream_);
    position_ += static_cast<int64_t>(got);
    *size = static_cast<uint16_t>(got);
    // Programs that mask the cascade line of the interrupt controllers count on a file read to
    // open it again.
    const uint8_t mask = IO_ReadByte(PIC_MASTER_MASK_PORT);
    // The port is written only if the line is masked, and the other lines keep their state: 0xbc
    // becomes 0xb8.
    if (mask & PIC_CASCADE_BIT) IO_WriteByte(PIC_MASTER_MASK_PORT, mask & ~PIC_CASCADE_BIT);
    return true;
}

bool localFile::Write(const uint8_t* data, uint16_t* size) {
    if ((flags & ACCESS_MODE_MASK) == ACCESS_READ || read_only_) return Fail(DOSERR_ACCESS_DENIED);
    if (!stream_) return Fail(DOSERR_INVALID_HANDLE);
    if (last_ == LastAction::Read) fseek(stream_, ftell(stream_), SEEK_SET);
    last_ = LastAction::Write;
    if (*size == 0) {
        // Writing nothing cuts the file at the current position; buffered data goes first.
        if (fflush(stream_) != 0) {
            clearerr(stream_);
            return Fail(DOSERR_ACCESS_DENIED);
        }
        // At the last position DOS can name, the file ends there for the guest: a larger host
        // file stays whole.
        if (position_ >= DOS_FILE_LIMIT) return true;
        // This can also lengthen the file: at position 100 in a file of 40 bytes, it grows to 100.
        return ftruncate(fileno(stream_), position_) == 0;
    }
    const size_t room = static_cast<size_t>(std::min<int64_t>(*size, DOS_FILE_LIMIT - position_));
    const size_t put = room ? fwrite(data, 1, room, stream_) : 0;
    // The call still succeeds with a short count. The flag keeps the failure for the next Flush or
    // Close, since clearerr wipes it from the stream.
    if (put < room || ferror(stream_)) {
        clearerr(stream_);
        write_failed_ = true;
    }
    position_ += static_cast<int64_t>(put);
    *size = static_cast<uint16_t>(put);
    return true;
}

bool localFile::Seek(uint32_t* position, uint32_t type) {
    if (!stream_) return Fail(DOSERR_INVALID_HANDLE);
    // From the start the offset is the whole 32-bit position; from the current position and the
    // end it is signed. The end of a larger host file is the last position DOS can name.
    int64_t target = 0;
    switch (type) {
    case 0: target = *position; break;
    case 1: target = position_ + static_cast<int32_t>(*position); break;
    case 2: {
        // Seeking makes the stream hand its buffered writes to the host; otherwise fstat could
        // report a size without them. The second seek restores the position in case a later step
        // fails.
        if (fseeko(stream_, 0, SEEK_END) != 0 || fseeko(stream_, position_, SEEK_SET) != 0) return false;
        struct stat st;
        if (fstat(fileno(stream_), &st) != 0) return false;
        // In a file of 1000 bytes, the offset 0xfffffff6 is -10 and leads to 990.
        target = std::min<int64_t>(st.st_size, DOS_FILE_LIMIT) + static_cast<int32_t>(*position);
        break;
    }
    default: return false;
    }
    // A seek before the start of the file leaves the position where it was.
    if (target < 0) return false;
    // Positions past the end of the file are allowed; only those past the DOS limit are pulled
    // back to it.
    target = std::min(target, DOS_FILE_LIMIT);
    if (fseeko(stream_, target, SEEK_SET) != 0) return false;
    position_ = target;
    *position = static_cast<uint32_t>(target);
    // The seek itself satisfies the stream's switching rule, so the next read or write needs no
    // extra one.
    last_ = LastAction::None;
    return true;
}

bool localFile::Flush() {
    if (!stream_) return true;
    // fflush stands first so that it runs even when an earlier write has failed. The failure is
    // then cleared and reported only once.
    const bool ok = fflush(stream_) == 0 && !write_failed_;
    clearerr(stream_);
    write_failed_ = false;
    return ok;
}

bool localFile::Close() {
    if (refs > 1 || !stream_) return true;
    // Buffered data has to go out before the time stamp is set, because a later write would change
    // the host's modification time again.
    bool ok = Flush();
    if (HasPendingDateTime()) {
        // Reverses the packing in LOCALDRIVE_DosDateTime: 0x586f gives year 124, month 2 and day
        // 15 in the C library's counting, and 0x73ca gives 14:30:20.
        struct tm when = {};
        when.tm_year = (date >> 9) + 1980 - 1900;
        when.tm_mon = ((date >> 5) & 0x0f) - 1;
        when.tm_mday = date & 0x1f;
        when.tm_hour = time >> 11;
        when.tm_min = (time >> 5) & 0x3f;
        when.tm_sec = (time & 0x1f) * 2;
        // Lets mktime work out whether daylight saving time applied on that date.
        when.tm_isdst = -1;
        const time_t stamp = mktime(&when);
        if (stamp != static_cast<time_t>(-1)) {
            // The access time is left alone; only the modification time is set. This needs the
            // descriptor, so it comes before fclose.
            struct timespec times[2] = {{0, UTIME_OMIT}, {stamp, 0}};
            futimens(fileno(stream_), times);
        }
    }
    if (fclose(stream_) != 0) ok = false;
    stream_ = nullptr;
    open = false;
    if (!ok) GFX_PrintLog("DOS: the host did not keep all data written to %s", Name().c_str());
    return ok;
}

bool localFile::RefreshTimeFromHost() {
    if (!open || !stream_) return false;
    struct stat st;
    if (fstat(fileno(stream_), &st) != 0 || !LOCALDRIVE_DosDateTime(st.st_mtime, &date, &time)) {
        date = OPEN_DATE_UNKNOWN;
        time = OPEN_TIME_UNKNOWN;
    }
    return true;
}
