/*
 * Serves DOS file calls from the directory records of an ISO 9660 volume. The constructor attaches
 * the image, reads the root record and stamps the drive with a new epoch, which makes it the
 * active disc of its letter. Path lookups and guest searches share one walker, NextDirRecord,
 * which steps a Slot through a directory's sectors and parses each record into a DOS-style name; a
 * lookup uses a Slot of its own, a search one from the slots_ pool. Directory and file reads both
 * go through CachedSector. An open file remembers the drive's epoch and refuses to read once that
 * has changed.
 */
#include "doskernel/drive_iso.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "doskernel/cdrom.h"
#include "doskernel/dos.h"
#include "doskernel/dos_dta.h"
#include "doskernel/dos_files.h"
#include "doskernel/mscdex.h"

namespace {

constexpr uint32_t kSector = CD_COOKED_SECTOR;
// Indexed by letter - 'A'. Several drives can share a letter, and the one whose epoch_ equals the
// entry is active.
uint64_t active_epoch[DOS_DRIVES];
uint64_t epoch_counter = 0;

bool Fail(uint16_t code) {
    DOS_SetErrorCode(code);
    return false;
}

// The top byte is widened before its shift because a value of 0x80 or more, shifted by 24, would
// not fit an int.
uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

// Years before 1980 show as 1980-01-01 00:00:00, years after 2107 as 2107.
uint16_t IsoDirRecord::DosDate() const {
    if (time[0] < 80) return (1 << 5) | 1;
    // The year field has 7 bits, so 207 gives its maximum, 127. For example, 15 June 1995 (95, 6,
    // 15) packs as 15 << 9 | 6 << 5 | 15 = 0x1ECF.
    const unsigned year = std::min<unsigned>(time[0], 207) - 80;
    return static_cast<uint16_t>(year << 9 | (time[1] & 0x0F) << 5 | (time[2] & 0x1F));
}

uint16_t IsoDirRecord::DosTime() const {
    if (time[0] < 80) return 0;
    // Seconds are stored in units of two, so 59 becomes 29.
    return static_cast<uint16_t>((time[3] & 0x1F) << 11 | (time[4] & 0x3F) << 5 | (time[5] & 0x3F) / 2);
}

int isoDrive::ParseDirRecord(const uint8_t* raw, uint32_t available, IsoDirRecord& r) {
    if (available < 33) return -1;
    const uint8_t length = raw[0], name_length = raw[32];
    // The record must hold its 33 fixed bytes plus the name, so the copies below stay inside it. A
    // length of 0 fails here too.
    if (length > available || length <= name_length + 32u) return -1;
    r = IsoDirRecord{};
    r.length = length;
    r.ext_attr_length = raw[1];
    // ISO 9660 stores these numbers in both byte orders, little-endian first; only that copy is
    // read.
    r.extent = Le32(raw + 2);
    r.data_length = Le32(raw + 10);
    memcpy(r.time, raw + 18, 6);
    r.flags = raw[25];
    r.unit_size = raw[26];
    r.interleave_gap = raw[27];
    // Legal records the drive cannot read as one piece: listed nowhere, the walk goes on.
    r.usable = r.ext_attr_length == 0 && r.unit_size == 0 && r.interleave_gap == 0;
    const char* name = reinterpret_cast<const char*>(raw + 33);
    if (r.IsDirectory()) {
        // A one-byte name of 0 is the directory itself and 1 is its parent; they become "." and
        // "..".
        if (name_length == 1 && name[0] == 0) r.name.assign(1, '.');
        else if (name_length == 1 && name[0] == 1) r.name.assign(2, '.');
        else if (name_length > 200) return -1;
        else r.name.assign(name, name_length);
    } else {
        if (name_length > 200) return -1;
        r.name.assign(name, name_length);
        // Drops the version suffix and then a bare trailing dot: "README.;1" becomes "README." and
        // then "README".
        const size_t semicolon = r.name.find(';');
        if (semicolon != std::string::npos) r.name.resize(semicolon);
        if (!r.name.empty() && r.name.back() == '.') r.name.pop_back();
    }
    const size_t dot = r.name.find('.');
    // Shortens the base to 8 characters, then the whole to 12: "LONGFILENAME.HTML" becomes
    // "LONGFILE.HTML" and then "LONGFILE.HTM". A name without a dot is only cut to 12.
    if (dot != std::string::npos && dot > 8 && r.name != "..") r.name = r.name.substr(0, 8) + r.name.substr(dot);
    if (r.name.size() > 12) r.name.resize(12);
    // Ends the name at an embedded NUL, so that its size agrees with what the c_str() users see.
    r.name.erase(std::find(r.name.begin(), r.name.end(), '\0'), r.name.end());
    return length;
}

isoDrive::isoDrive(char letter, const char* image_name, uint8_t media_id, int& error)
    : DOS_Drive(DriveKind::Iso), letter_(letter), image_name_(image_name), media_(media_id), slots_(kSlots),
      cache_(kCacheLines) {
    // The image must be attached first, since LoadVolume reads through the letter. On an error the
    // constructor returns before taking an epoch, so the letter's active disc is unchanged.
    error = AttachImage();
    if (error) return;
    std::string source;
    if (LoadVolume()) {
        if (!MSCDEX_LabelOf(letter_, source)) source.clear();
    } else {
        CDROM_Interface_Image* image = MSCDEX_ImageOf(letter_);
        // No volume but a data track is an error; without a data track the disc is mounted as
        // audio, and data_cd_ stays false so every path lookup fails.
        if (image && image->HoldsDataTrack()) {
            error = 6;
            return;
        }
        source = "Audio_CD";
    }
    snprintf(info, sizeof(info), "isoDrive %s", image_name_.c_str());
    char formatted[64] = {};
    DRIVES_FormatLabel(source.c_str(), formatted, true);
    label_ = formatted;
    epoch_ = ++epoch_counter;
    active_epoch[static_cast<unsigned>(letter_ - 'A')] = epoch_;
}

int isoDrive::AttachImage() {
    if (!MSCDEX_IsCdDrive(letter_)) return MSCDEX_AttachDrive(letter_, image_name_.c_str());
    // The new image is opened before the swap, so a failure leaves the letter's current image in
    // place.
    auto image = std::make_unique<CDROM_Interface_Image>();
    if (!image->AttachDevice(image_name_.c_str(), 0)) return 3;
    MSCDEX_ReplaceImage(letter_, std::move(image));
    return 0;
}

void isoDrive::EmptyCache() {
    for (CacheLine& line : cache_) line.valid = false;
}

// Takes a fresh epoch even if this drive was already active, so files opened before the call stop
// reading. The root record and label remain as the constructor read them.
void isoDrive::MakeActive() {
    EmptyCache();
    AttachImage();
    epoch_ = ++epoch_counter;
    active_epoch[static_cast<unsigned>(letter_ - 'A')] = epoch_;
}

bool isoDrive::IsActive() const { return active_epoch[static_cast<unsigned>(letter_ - 'A')] == epoch_; }

bool isoDrive::CachedSector(uint32_t sector, const uint8_t** data) {
    if (MSCDEX_MediaSwapped(letter_)) EmptyCache();
    CacheLine& line = cache_[sector % kCacheLines];
    if (!line.valid || line.sector != sector) {
        CDROM_Interface_Image* image = MSCDEX_ImageOf(letter_);
        // Invalidated before the read because a failed read may leave the buffer partly
        // overwritten.
        line.valid = false;
        if (!image || !image->ReadImageSector(line.data, false, sector)) return false;
        line.valid = true;
        line.sector = sector;
    }
    *data = line.data;
    return true;
}

bool isoDrive::LoadVolume() {
    data_cd_ = false;
    uint8_t pvd[kSector];
    CDROM_Interface_Image* image = MSCDEX_ImageOf(letter_);
    if (!image || !image->ReadImageSector(pvd, false, 16)) return false;
    // Sector 16 must hold a primary volume descriptor: type 1, the "CD001" signature and version
    // 1.
    if (pvd[0] != 1 || memcmp(pvd + 1, "CD001", 5) != 0 || pvd[6] != 1) return false;
    // The root record takes 34 bytes, 33 fixed ones and a one-byte name.
    if (ParseDirRecord(pvd + 156, 34, root_) <= 0 || !root_.IsDirectory()) return false;
    data_cd_ = true;
    return true;
}

void isoDrive::StartSlot(Slot& slot, const IsoDirRecord& dir) {
    slot.current = dir.extent;
    // Rounds the length up to whole sectors: extent 20 with 4096 bytes ends at sector 21. Length 0
    // puts last one below current, so the walk ends at once. The 64-bit type keeps this from
    // wrapping.
    slot.last = int64_t{dir.extent} + (int64_t{dir.data_length} + kSector - 1) / kSector - 1;
    slot.offset = 0;
    slot.in_use = true;
}

bool isoDrive::NextDirRecord(Slot& slot, IsoDirRecord& record) {
    for (;;) {
        if (!slot.in_use || int64_t{slot.current} > slot.last) return false;
        const uint8_t* data = nullptr;
        if (!CachedSector(slot.current, &data)) return false;
        // Records do not cross sectors, and a zero length byte marks the unused rest of one, so
        // the walk resumes at the start of the next sector.
        if (slot.offset >= kSector || data[slot.offset] == 0 || slot.offset + data[slot.offset] > kSector) {
            // Tested before the increment, so current never moves past last and cannot wrap.
            if (int64_t{slot.current} >= slot.last) return false;
            ++slot.current;
            slot.offset = 0;
            continue;
        }
        const int length = ParseDirRecord(data + slot.offset, kSector - slot.offset, record);
        // A malformed record ends the whole walk, because its length cannot be relied on to find
        // the next one.
        if (length <= 0) return false;
        slot.offset += static_cast<uint32_t>(length);
        if (record.usable) return true;
    }
}

// Resolves the path one component at a time from the root, so an empty path yields the root
// itself. Leading or doubled separators give empty components, which are skipped.
bool isoDrive::LookupPath(const char* path, IsoDirRecord& record) {
    if (!data_cd_) return false;
    record = root_;
    std::string rest = path;
    size_t at = 0;
    while (at < rest.size()) {
        size_t end = rest.find_first_of("\\/", at);
        if (end == std::string::npos) end = rest.size();
        std::string component = rest.substr(at, end - at);
        at = end + 1;
        if (component.empty()) continue;
        if (!record.IsDirectory()) return false;
        // Matches the trimming in ParseDirRecord, so "README." finds "README"; "." and ".." are
        // kept and match the directory's own records.
        if (component.size() > 1 && component.back() == '.' && component != "..") component.pop_back();
        Slot walk;
        StartSlot(walk, record);
        IsoDirRecord entry;
        bool found = false;
        while (NextDirRecord(walk, entry)) {
            // Stored names have at most 12 characters, so the limit of 37 never cuts a comparison
            // short.
            if (strncasecmp(entry.name.c_str(), component.c_str(), 37) == 0) {
                found = true;
                break;
            }
        }
        if (!found) return false;
        record = entry;
    }
    return true;
}

bool isoDrive::OpenFile(DOS_File** file, const char* path, uint32_t flags) {
    // Only write-only access is refused here. A read-write open succeeds, and isoFile::Write then
    // rejects the writes.
    if ((flags & 3) == 1) return Fail(DOSERR_ACCESS_DENIED);
    IsoDirRecord r;
    if (!LookupPath(path, r) || r.IsDirectory()) return Fail(DOSERR_FILE_NOT_FOUND);
    *file = new isoFile(this, r, flags);
    return true;
}

bool isoDrive::CreateFile(DOS_File**, const char*, uint16_t) { return Fail(DOSERR_ACCESS_DENIED); }
bool isoDrive::RemoveFile(const char*) { return Fail(DOSERR_ACCESS_DENIED); }
bool isoDrive::RemoveDirectory(const char*) { return Fail(DOSERR_ACCESS_DENIED); }
bool isoDrive::MakeDirectory(const char*) { return Fail(DOSERR_ACCESS_DENIED); }
bool isoDrive::RenameEntry(const char*, const char*) { return Fail(DOSERR_ACCESS_DENIED); }

bool isoDrive::IsDirectory(const char* path) {
    IsoDirRecord r;
    return LookupPath(path, r) && r.IsDirectory();
}

bool isoDrive::HasFile(const char* path) {
    IsoDirRecord r;
    return LookupPath(path, r) && !r.IsDirectory();
}

bool isoDrive::GetAttributes(const char* path, uint16_t* attributes) {
    *attributes = 0;
    IsoDirRecord r;
    if (!LookupPath(path, r)) return false;
    *attributes = static_cast<uint16_t>((r.IsHidden() ? 0x23 : 0x21) | (r.IsDirectory() ? DOS_ATTR_DIRECTORY : 0));
    return true;
}

bool isoDrive::StatFile(const char* path, FileStatRecord* stat) {
    IsoDirRecord r;
    if (!LookupPath(path, r)) return false;
    stat->size = r.data_length;
    stat->time = r.DosTime();
    stat->date = r.DosDate();
    stat->attr = r.IsDirectory() ? 0x31 : 0x21;
    return true;
}

// The figures are fixed whatever the disc: 60000 clusters of 2048 bytes, or 122,880,000 bytes,
// none of them free.
bool isoDrive::SpaceInfo(uint16_t* bytes_per_sector, uint8_t* sectors_per_cluster, uint16_t* total_clusters,
                         uint16_t* free_clusters) {
    *bytes_per_sector = 2048;
    *sectors_per_cluster = 1;
    *total_clusters = 60000;
    *free_clusters = 0;
    return true;
}

int isoDrive::Dismount() {
    if (!MSCDEX_DetachDrive(letter_)) return 2;
    Discard();
    return 0;
}

bool isoDrive::SearchFirst(const char* dir, DiskTransferArea& dta, bool fcb_search) {
    IsoDirRecord d;
    if (!LookupPath(dir, d) || !d.IsDirectory()) return Fail(DOSERR_PATH_NOT_FOUND);
    // The next-free slot is taken; a search still holding it ends (its generation moved on).
    const unsigned index = next_free_;
    // Slots are handed out in rotation, so the 2049th search takes over the slot of the first.
    next_free_ = (next_free_ + 1) % kSlots;
    Slot& slot = slots_[index];
    StartSlot(slot, d);
    slot.root = dir[0] == 0;
    // Slot number and generation go into the DTA together; SearchNext needs both to match before
    // it continues.
    slot.generation = ++generation_;
    dta.SetDirEntryNumber(static_cast<uint16_t>(index));
    dta.SetDirCluster(slot.generation);
    uint8_t mask = 0;
    char pattern[13];
    dta.GetSearchParams(&mask, pattern);
    // A search for the volume label alone has one result at most, so the slot is released and a
    // following SearchNext reports no more files.
    if (mask == DOS_ATTR_VOLUME) {
        slot.in_use = false;
        if (label_.empty()) return Fail(DOSERR_NO_MORE_FILES);
        dta.SetResult(label_.c_str(), 0, 0, 0, DOS_ATTR_VOLUME);
        return true;
    }
    // In the root, a matching label comes first. The slot has not advanced yet, so SearchNext then
    // starts at the first directory record.
    if ((mask & DOS_ATTR_VOLUME) && slot.root && !fcb_search && !label_.empty() &&
        DOS_WildcardMatch(label_.c_str(), pattern)) {
        dta.SetResult(label_.c_str(), 0, 0, 0, DOS_ATTR_VOLUME);
        return true;
    }
    return SearchNext(dta);
}

bool isoDrive::SearchNext(DiskTransferArea& dta) {
    const unsigned index = dta.DirEntryNumber();
    if (index >= kSlots) return Fail(DOSERR_NO_MORE_FILES);
    Slot& slot = slots_[index];
    if (!slot.in_use || slot.generation != dta.DirCluster()) return Fail(DOSERR_NO_MORE_FILES);
    uint8_t mask = 0;
    char pattern[13];
    dta.GetSearchParams(&mask, pattern);
    IsoDirRecord r;
    while (NextDirRecord(slot, r)) {
        uint8_t attr = r.IsDirectory() ? DOS_ATTR_DIRECTORY : DOS_ATTR_ARCHIVE;
        if (r.IsHidden()) attr |= DOS_ATTR_HIDDEN;
        if (slot.root && r.name[0] == '.') continue;
        // 0x16 covers hidden, system and directory: an entry with one of these bits is skipped
        // unless the mask has it too. A hidden directory (0x12) with mask 0x10 leaves 0x02 and is
        // passed over.
        if (!DOS_WildcardMatch(r.name.c_str(), pattern) || (attr & 0x16 & ~mask)) continue;
        std::string shown = r.name;
        for (char& c : shown) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        dta.SetResult(shown.c_str(), r.data_length, r.DosDate(), r.DosTime(), attr);
        return true;
    }
    slot.in_use = false;
    return Fail(DOSERR_NO_MORE_FILES);
}

// ---- files ------------------------------------------------------------------------------------

isoFile::isoFile(isoDrive* drive, const IsoDirRecord& r, uint32_t open_flags)
    : drive_(drive), epoch_(drive->Epoch()), start_(uint64_t{r.extent} * kSector), position_(start_),
      end_(start_ + r.data_length) {
    // start_, position_ and end_ are byte offsets on the disc, not in the file: extent 20 starts
    // at 40960. They need 64 bits because a 32-bit extent is multiplied by 2048.
    flags = open_flags;
    time = r.DosTime();
    date = r.DosDate();
    attr = 0x21;
    open = true;
}

bool isoFile::Read(uint8_t* data, uint16_t* size) {
    if (!Current()) {
        *size = 0;
        return Fail(DOSERR_INVALID_HANDLE);
    }
    // Seek keeps position_ within start_ and end_, so the subtraction cannot wrap. At the end the
    // read succeeds with 0 bytes.
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(*size, end_ - position_));
    uint32_t done = 0;
    while (done < want) {
        const uint8_t* sector = nullptr;
        // An unreadable sector ends the loop, and the call still succeeds with the bytes copied so
        // far.
        if (!drive_->CachedSector(static_cast<uint32_t>(position_ / kSector), &sector)) break;
        const uint32_t in = static_cast<uint32_t>(position_ % kSector);
        // Each copy stops at a sector boundary: 3000 bytes from file offset 100 are read as 1948
        // and then 1052.
        const uint32_t n = std::min(want - done, kSector - in);
        memcpy(data + done, sector + in, n);
        done += n;
        position_ += n;
    }
    *size = static_cast<uint16_t>(done);
    return true;
}

bool isoFile::Write(const uint8_t*, uint16_t* size) {
    *size = 0;
    return false;
}

bool isoFile::Seek(uint32_t* position, uint32_t type) {
    // The offset is signed, so 0xFFFFFFFF with type 2 means one byte before the end.
    const int64_t offset = static_cast<int32_t>(*position);
    int64_t wanted;
    switch (type) {
    case 0: wanted = static_cast<int64_t>(start_) + offset; break;
    case 1: wanted = static_cast<int64_t>(position_) + offset; break;
    case 2: wanted = static_cast<int64_t>(end_) + offset; break;
    default: return false;
    }
    // A target outside the file, even one before its start, lands on the end instead of failing.
    // This upholds the range Read depends on.
    position_ = wanted >= static_cast<int64_t>(start_) && wanted <= static_cast<int64_t>(end_)
                    ? static_cast<uint64_t>(wanted) : end_;
    *position = static_cast<uint32_t>(position_ - start_);
    return true;
}

bool isoFile::Close() {
    // The file is marked closed only when the last reference goes; the count itself is not changed
    // here.
    if (refs == 1) open = false;
    return true;
}
