// Canonical DOS names and the operations by path: drives, directories, rename, delete,
// attributes, free space and searches.
#include <algorithm>
#include <cstring>

#include "chipset/memory.h"
#include "doskernel/dos_dta.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos.h"
#include "processor/cpu.h"

namespace {

constexpr uint8_t LAST_DRIVE = DOS_DRIVES - 1;

// Records the error code and yields false, so that a caller can refuse in a single return
// statement.
bool Fail(uint16_t code) {
    DOS_SetErrorCode(code);
    return false;
}

// The wildcards * and ? pass, since search patterns are resolved by the same code; names to be
// created meet RefuseWildcards instead. A zero byte, which strchr would find as its string's
// terminator, is caught by the first test.
bool RefusedByte(uint8_t c) {
    if (c < 0x20 || c == 0x7f) return true;
    if (strchr("\",:;<=>[]|", c)) return true;
    if (c >= 0x80 && c <= 0xfe) return !(c == 0xa0 || c == 0xbd || c == 0xe5 || c == 0xf6);
    return false;
}

DOS_Drive* MountedDrive(uint8_t drive) { return drive < DOS_DRIVES ? DriveTable[drive] : nullptr; }

// 0 means the current drive, else 1-based; null when above Z: or not mounted.
DOS_Drive* DriveOfNumber(uint8_t drive) {
    // A 3 gives index 2, which is C:. An excessive number such as 255 becomes 254, and
    // MountedDrive turns it into null.
    uint8_t d = drive == 0 ? DOS_CurrentDrive() : static_cast<uint8_t>(drive - 1);
    return MountedDrive(d);
}

// Appends one cleaned component to the path: empty and "." are skipped, n dots go n - 1 levels
// up, other names are cut to 8.3. more: further components follow.
bool AppendComponent(char* path, const char* comp, bool more) {
    const size_t len = strlen(comp);
    // Empty components come from a leading, doubled or trailing backslash.
    if (len == 0) return true;
    if (strspn(comp, ".") == len) {
        // The path has no leading backslash, so a lone component is cleared whole and leaves the
        // empty string, the root. Going further up stops there without an error: "..." on "A\B\C"
        // gives "A", on "A" the root.
        for (size_t up = len - 1; up > 0 && path[0]; --up) {
            char* slash = strrchr(path, '\\');
            if (slash) *slash = 0;
            else path[0] = 0;
        }
        return true;
    }
    // Eight for the base, one for the dot, three for the extension and one for the terminator.
    char shortened[13];
    const char* dot = strchr(comp, '.');
    // A second dot is refused, and the error tells which part was bad: a directory on the way or
    // the final name.
    if (dot && strchr(dot + 1, '.')) return Fail(more ? DOSERR_PATH_NOT_FOUND : DOSERR_FILE_NOT_FOUND);
    if (dot) {
        // "LONGFILENAME.TEXT" becomes "LONGFILE.TEX"; the surplus is cut without an error.
        size_t base = std::min<size_t>(static_cast<size_t>(dot - comp), 8);
        size_t ext = std::min<size_t>(strlen(dot + 1), 3);
        memcpy(shortened, comp, base);
        if (ext) {
            shortened[base] = '.';
            memcpy(shortened + base + 1, dot + 1, ext);
            shortened[base + 1 + ext] = 0;
        } else {
            shortened[base] = 0;   // a single trailing dot is dropped
        }
    } else {
        size_t base = std::min<size_t>(len, 8);
        memcpy(shortened, comp, base);
        shortened[base] = 0;
    }
    const size_t have = strlen(path);
    // The extra one is the separator, which the first component does without. The >= below keeps a
    // byte for the terminator.
    const size_t add = strlen(shortened) + (have ? 1 : 0);
    if (have + add >= DOS_PATHLENGTH) return Fail(DOSERR_PATH_NOT_FOUND);
    if (have) strcat(path, "\\");
    strcat(path, shortened);
    return true;
}

// Names that create or open a file must not hold wildcards: a host file literally named "*.BAK"
// would take every write meant for the files the pattern stands for.
bool RefuseWildcards(const char* fullname) {
    // The last backslash decides the error: "A*\B" gives path not found, "A\B*" gives file not
    // found.
    const char* last = strrchr(fullname, '\\');
    const char* wild = strpbrk(fullname, "*?");
    if (!wild) return true;
    return Fail(last && wild < last ? DOSERR_PATH_NOT_FOUND : DOSERR_FILE_NOT_FOUND);
}

}  // namespace

// Yields an upper-case name without drive letter or leading backslash, the root being the empty
// string; the drive is 0-based. Whether the name exists is not checked. fullname needs
// DOS_PATHLENGTH bytes, and both outputs are written only on success. On failure the error code is
// already set, so callers just return false.
bool DOS_ResolvePath(const char* name, char* fullname, uint8_t* drive) {
    if (!name || !name[0] || name[0] == ' ') return Fail(DOSERR_FILE_NOT_FOUND);
    int d = DOS_CurrentDrive();
    const char* rest = name;
    if (name[1] == ':') {
        // Setting bit 20h folds the case: 'C' (43h) becomes 63h, less 'a' gives 2. Characters
        // below 'a' give a negative number, hence the signed d and the test against 0.
        d = (static_cast<uint8_t>(name[0]) | 0x20) - 'a';
        rest = name + 2;
    }
    // Callers index DriveTable with the returned drive unchecked and rely on this test.
    if (d < 0 || d > LAST_DRIVE || !DriveTable[d]) return Fail(DOSERR_PATH_NOT_FOUND);
    // The loop below writes at most one byte for each byte read, so this bound also keeps clean
    // from overflowing.
    if (strlen(rest) >= DOS_PATHLENGTH) return Fail(DOSERR_PATH_NOT_FOUND);
    char clean[DOS_PATHLENGTH];
    size_t n = 0;
    // Spaces are dropped wherever they stand, so "my file.txt" becomes "MYFILE.TXT". Only ASCII
    // letters are raised to upper case.
    for (const char* p = rest; *p; ++p) {
        uint8_t c = static_cast<uint8_t>(*p);
        if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 0x20);
        else if (c == '/') c = '\\';
        else if (c == ' ') continue;
        else if (RefusedByte(c)) return Fail(DOSERR_PATH_NOT_FOUND);
        clean[n++] = static_cast<char>(c);
    }
    clean[n] = 0;

    char path[DOS_PATHLENGTH] = {};
    // A relative name starts from the current directory of its own drive, so "D:FILE" depends on
    // the one kept for D:, whichever drive is current. The test follows the loop so that a leading
    // slash counts as a backslash.
    if (clean[0] != '\\') strcpy(path, DriveTable[d]->curdir);
    char* cursor = clean;
    // Cuts clean apart in place. sep tells AppendComponent whether more follows, which chooses its
    // error code.
    while (cursor) {
        char* sep = strchr(cursor, '\\');
        if (sep) *sep = 0;
        if (!AppendComponent(path, cursor, sep != nullptr)) return false;
        cursor = sep ? sep + 1 : nullptr;
    }
    strcpy(fullname, path);
    *drive = static_cast<uint8_t>(d);
    return true;
}

// out needs DOS_PATHLENGTH + 3 bytes, for "C:\" in front of the name; the root gives just "C:\".
bool DOS_TrueName(const char* name, char* out) {
    char fullname[DOS_PATHLENGTH];
    uint8_t drive = 0;
    if (!DOS_ResolvePath(name, fullname, &drive)) return false;
    out[0] = static_cast<char>('A' + drive);
    out[1] = ':';
    out[2] = '\\';
    strcpy(out + 3, fullname);
    return true;
}

// Tests only the directory part; the last component may be missing. A name without a separator, or
// with its only one in front, passes without being resolved.
bool DOS_PathExists(const char* name) {
    const char* last = nullptr;
    for (const char* p = name; *p; ++p)
        if (*p == '\\' || *p == '/') last = p;
    if (!last || last == name) return true;
    char dir[DOS_PATHLENGTH * 2];
    size_t len = static_cast<size_t>(last - name);
    if (len >= sizeof(dir)) return false;
    memcpy(dir, name, len);
    dir[len] = 0;
    char fullname[DOS_PATHLENGTH];
    uint8_t drive = 0;
    if (!DOS_ResolvePath(dir, fullname, &drive)) return false;
    return DriveTable[drive]->IsDirectory(fullname);
}

// A missing file gives false without an error code being set here; a name that cannot be resolved
// does set one.
bool DOS_FileExists(const char* name) {
    char fullname[DOS_PATHLENGTH];
    uint8_t drive = 0;
    if (!DOS_ResolvePath(name, fullname, &drive)) return false;
    return DriveTable[drive]->HasFile(fullname);
}

uint8_t DOS_CurrentDrive() { return DOS_KernelCurrentDrive(); }

void DOS_SelectDrive(uint8_t drive) {
    // Numbers 0 and 1 (A: and B:) are accepted even when nothing is mounted there; other unmounted
    // drives are ignored silently.
    if (drive <= 1 || MountedDrive(drive)) DOS_KernelSetCurrentDrive(drive);
}

// Stricter than DOS_SelectDrive: an unmounted A: or B: is refused here too.
bool DOS_SwitchDrive(uint8_t drive) {
    if (!MountedDrive(drive)) return false;
    DOS_SelectDrive(drive);
    return true;
}

bool DOS_GetCurrentDir(uint8_t drive, char* buffer) {
    DOS_Drive* d = DriveOfNumber(drive);
    if (!d) return Fail(DOSERR_INVALID_DRIVE);
    strcpy(buffer, d->curdir);
    return true;
}

bool DOS_ChangeDir(const char* path) {
    char fullname[DOS_PATHLENGTH];
    uint8_t drive = 0;
    if (!DOS_ResolvePath(path, fullname, &drive)) return false;
    // Programs keep the current directory in 64 bytes (INT 21h 47h): longer ones are refused.
    if (strlen(fullname) > 63) return Fail(DOSERR_PATH_NOT_FOUND);
    // Nothing is stored until the directory is known to exist, so a failure leaves the old one in
    // force. The current drive is not switched, even when the path names another.
    if (!DriveTable[drive]->IsDirectory(fullname)) return Fail(DOSERR_PATH_NOT_FOUND);
    DriveTable[drive]->SetCurrentDir(fullname);
    return true;
}

bool DOS_MakeDir(const char* path) {
    const size_t len = path ? strlen(path) : 0;
    // Tested on the raw path, because DOS_ResolvePath would drop the trailing backslash and accept
    // the name.
    if (len == 0 || path[len - 1] == '\\') return Fail(DOSERR_PATH_NOT_FOUND);
    char fullname[DOS_PATHLENGTH];
    uint8_t drive = 0;
    if (!DOS_ResolvePath(path, fullname, &drive)) return false;
    if (!RefuseWildcards(fullname)) return false;
    DOS_Drive* d = DriveTable[drive];
    if (d->MakeDirectory(fullname)) return true;
    uint16_t attr = 0;
    // The reason is sought only after the attempt failed: a directory or file already there gives
    // access denied, anything else path not found.
    return Fail(d->IsDirectory(fullname) || d->GetAttributes(fullname, &attr) ? DOSERR_ACCESS_DENIED
                                                                              : DOSERR_PATH_NOT_FOUND);
}

bool DOS_RemoveDir(const char* path) {
    char fullname[DOS_PATHLENGTH];
    uint8_t drive = 0;
    if (!DOS_ResolvePath(path, fullname, &drive)) return false;
    DOS_Drive* d = DriveTable[drive];
    if (!d->IsDirectory(fullname)) return Fail(DOSERR_PATH_NOT_FOUND);
    // DOS_ChangeDir stores resolved names, so a plain comparison finds the match whatever spelling
    // the caller used.
    if (strcmp(d->curdir, fullname) == 0) return Fail(DOSERR_REMOVE_CURRENT_DIRECTORY);
    if (!d->RemoveDirectory(fullname)) return Fail(DOSERR_ACCESS_DENIED);
    return true;
}

// Both names are resolved in full, so an entry can move to another directory, but only within one
// drive. The checks run from the names to the disk, and their order decides which error is
// reported when several apply.
bool DOS_Rename(const char* old_name, const char* new_name) {
    char old_full[DOS_PATHLENGTH], new_full[DOS_PATHLENGTH];
    uint8_t old_drive = 0, new_drive = 0;
    if (!DOS_ResolvePath(old_name, old_full, &old_drive)) return false;
    if (!DOS_ResolvePath(new_name, new_full, &new_drive)) return false;
    if (DOS_LookupDevice(old_name) != DOS_NO_DEVICE || DOS_LookupDevice(new_name) != DOS_NO_DEVICE)
        return Fail(DOSERR_FILE_NOT_FOUND);
    if (old_drive != new_drive) return Fail(DOSERR_NOT_SAME_DEVICE);
    if (!RefuseWildcards(new_full)) return false;
    DOS_Drive* d = DriveTable[old_drive];
    uint16_t attr = 0;
    // Used as an existence test; the attributes are discarded. An existing target is never
    // replaced, and renaming an entry to its own name fails here as well.
    if (d->GetAttributes(new_full, &attr)) return Fail(DOSERR_ACCESS_DENIED);
    if (!d->GetAttributes(old_full, &attr)) return Fail(DOSERR_FILE_NOT_FOUND);
    if (!d->RenameEntry(old_full, new_full)) return Fail(DOSERR_FILE_NOT_FOUND);
    return true;
}

bool DOS_DeleteFile(const char* name) {
    char fullname[DOS_PATHLENGTH];
    uint8_t drive = 0;
    if (!DOS_ResolvePath(name, fullname, &drive)) return false;
    // Whatever the drive's reason for failing, the caller sees file not found.
    if (!DriveTable[drive]->RemoveFile(fullname)) return Fail(DOSERR_FILE_NOT_FOUND);
    return true;
}

bool DOS_GetFileAttributes(const char* name, uint16_t* attributes) {
    char fullname[DOS_PATHLENGTH];
    uint8_t drive = 0;
    if (!DOS_ResolvePath(name, fullname, &drive)) return false;
    if (!DriveTable[drive]->GetAttributes(fullname, attributes)) return Fail(DOSERR_FILE_NOT_FOUND);
    return true;
}

bool DOS_SetFileAttributes(const char* name, uint16_t attributes) {
    char fullname[DOS_PATHLENGTH];
    uint8_t drive = 0;
    if (!DOS_ResolvePath(name, fullname, &drive)) return false;
    DOS_Drive* d = DriveTable[drive];
    // Comes before the existence test, so on these drives even a missing file gives access denied.
    if (d->Kind() == DriveKind::CdRom || d->Kind() == DriveKind::Iso) return Fail(DOSERR_ACCESS_DENIED);
    uint16_t old_attr = 0;
    // Separates a missing file from a drive that refuses the change, which is reported below.
    if (!d->GetAttributes(fullname, &old_attr)) return Fail(DOSERR_FILE_NOT_FOUND);
    // The drive keeps the bits; one that cannot (a read-only medium) refuses.
    if (!d->SetAttributes(fullname, attributes)) return Fail(DOSERR_ACCESS_DENIED);
    return true;
}

bool DOS_GetDiskFree(uint8_t drive, uint16_t* bytes_per_sector, uint8_t* sectors_per_cluster,
                     uint16_t* total_clusters, uint16_t* free_clusters) {
    DOS_Drive* d = DriveOfNumber(drive);
    if (!d) return Fail(DOSERR_INVALID_DRIVE);
    return d->SpaceInfo(bytes_per_sector, sectors_per_cluster, total_clusters, free_clusters);
}

// Besides the figures, leaves DS:BX pointing at the drive's entry in the media ID table. The
// 0-based number is worked out here because that entry's address needs it.
bool DOS_GetAllocationInfo(uint8_t drive, uint16_t* bytes_per_sector, uint8_t* sectors_per_cluster,
                           uint16_t* total_clusters) {
    uint8_t number = drive == 0 ? DOS_CurrentDrive() : static_cast<uint8_t>(drive - 1);
    DOS_Drive* d = MountedDrive(number);
    if (!d) return false;
    uint16_t free_clusters = 0;
    d->SpaceInfo(bytes_per_sector, sectors_per_cluster, total_clusters, &free_clusters);
    const uint32_t table = DOS_MediaIdTable();
    const uint16_t seg = static_cast<uint16_t>(table >> 16);
    // Selector and base are set together, as a real-mode segment load would do.
    guest_segs.selector[SEG_DS] = seg;
    guest_segs.base[SEG_DS] = static_cast<uint32_t>(seg) << 4;
    // Entries are two bytes apart, so C: (2) lies at offset 4. The upper half of EBX is kept.
    guest_regs.ebx = (guest_regs.ebx & 0xffff0000u) | static_cast<uint16_t>((table & 0xffff) + number * 2);
    return true;
}

// ---- searches ---------------------------------------------------------------------------------

bool DOS_FindFirst(const char* pattern, uint16_t attributes, bool fcb_search) {
    const uint32_t dta_pointer = DOS_CurrentDta();
    // Segment times 16 plus offset: 1234:0080 becomes 123C0h.
    DiskTransferArea dta(((dta_pointer >> 16) << 4) + (dta_pointer & 0xffff));
    const size_t len = strlen(pattern);
    // A pattern ending in a backslash names no file. The exception is a search for the volume
    // label alone, as with "C:\".
    if (len && pattern[len - 1] == '\\' &&
        !(len > 2 && pattern[len - 2] == ':' && attributes == DOS_ATTR_VOLUME))
        return Fail(DOSERR_NO_MORE_FILES);
    char fullname[DOS_PATHLENGTH];
    uint8_t drive = 0;
    if (!DOS_ResolvePath(pattern, fullname, &drive)) return false;
    const bool device = DOS_LookupDevice(pattern) != DOS_NO_DEVICE;
    char dir[DOS_PATHLENGTH] = {};
    const char* file_pattern = fullname;
    // "DOS\*.COM" splits into "DOS" and "*.COM"; without a backslash dir stays empty, the root.
    // file_pattern points into fullname, which must therefore outlive it.
    if (char* slash = strrchr(fullname, '\\')) {
        *slash = 0;
        strcpy(dir, fullname);
        file_pattern = slash + 1;
    }
    // Must precede both ways of answering: the search state lives in the DTA, and DOS_FindNext
    // takes its drive from there.
    dta.SetupSearch(drive, static_cast<uint8_t>(attributes), file_pattern);
    if (device) {
        char name[13] = {};
        // Only the part before the dot is reported, so "CON.TXT" is found as "CON". The limit of
        // 12 leaves the terminator in place.
        for (size_t i = 0; i < 12 && file_pattern[i] && file_pattern[i] != '.'; ++i) name[i] = file_pattern[i];
        dta.SetResult(name, 0, 0, 0, DOS_ATTR_DEVICE);
        return true;
    }
    return DriveTable[drive]->SearchFirst(dir, dta, fcb_search);
}

bool DOS_FindNext() {
    const uint32_t dta_pointer = DOS_CurrentDta();
    DiskTransferArea dta(((dta_pointer >> 16) << 4) + (dta_pointer & 0xffff));
    const uint8_t drive = dta.SearchDrive();
    // The drive number comes from guest memory, which the program may have changed, and the drive
    // may have been unmounted since, so it is checked again.
    if (!MountedDrive(drive)) return Fail(DOSERR_NO_MORE_FILES);
    return DriveTable[drive]->SearchNext(dta);
}
