/*
 * Provides an in-memory drive for the DOS kernel tests, and a fixture that builds a machine and
 * puts such drives in the kernel's drive table. Files sit in an ordered map from full path to
 * data, attributes, date and time, while directories are a separate collection of paths. An open
 * file keeps only the drive pointer, its path and a position, and looks the entry up on each
 * access, so handles on one path share the same data. Search state lives in the drive, so
 * SearchNext continues the latest SearchFirst.
 */
#include "doskernel/memory_drive_support.h"

#include <cstring>

#include "doskernel/dos_dta.h"
#include "doskernel/drive_virtual.h"
#include "doskernel/dos_psp.h"
#include "doskernel/dos.h"
#include "doskernel/dos.h"

namespace {

// Returns what precedes the last backslash: "A\B.TXT" gives "A", and "B.TXT" gives the empty
// string, which stands for the root.
std::string Parent(const std::string& path) {
    size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The drive must outlive this object, since every data access goes through drive_.
class MemoryFile final : public DOS_File {
public:
    MemoryFile(MemoryDrive* drive, std::string path) : drive_(drive), path_(std::move(path)) { open = true; }
    bool Read(uint8_t* data, uint16_t* size) override {
        if (path_ == drive_->unreadable) return false;
        const std::string& d = drive_->files[path_].data;
        // With 10 bytes stored, position 8 and a request for 5, n is 2. At the end it is 0 and the
        // read still succeeds, which is how a caller sees end of file.
        uint16_t n = static_cast<uint16_t>(std::min<size_t>(*size, d.size() - std::min(d.size(), pos_)));
        memcpy(data, d.data() + pos_, n);
        pos_ += n;
        *size = n;
        return true;
    }
    bool Write(const uint8_t* data, uint16_t* size) override {
        std::string& d = drive_->files[path_].data;
        if (*size == 0) {
            d.resize(pos_);   // writing nothing cuts the file here
            return true;
        }
        // A full disk shows as a short count, not as a failure: with a limit of 100, position 90
        // and a request for 20, 10 bytes are stored and the call returns true.
        const size_t room = drive_->file_size_limit - std::min(drive_->file_size_limit, pos_);
        *size = static_cast<uint16_t>(std::min<size_t>(*size, room));
        // Only grows the data, so overwriting the middle keeps the tail. A gap left by seeking
        // past the end is filled with zero bytes.
        if (d.size() < pos_ + *size) d.resize(pos_ + *size);
        memcpy(d.data() + pos_, data, *size);
        pos_ += *size;
        return true;
    }
    bool Seek(uint32_t* position, uint32_t type) override {
        // Type 0 counts from the start, 1 from the current position, anything else from the end.
        // The last two take a signed offset, so 0xFFFFFFFF with type 1 steps back one byte.
        if (type == 0) pos_ = *position;
        else if (type == 1) pos_ += static_cast<int32_t>(*position);
        else pos_ = drive_->files[path_].data.size() + static_cast<int32_t>(*position);
        *position = static_cast<uint32_t>(pos_);
        return true;
    }
    bool Close() override {
        // The drive applies a stamp set through the handle when the last handle goes.
        if (refs == 1 && HasPendingDateTime()) {
            drive_->files[path_].time = time;
            drive_->files[path_].date = date;
        }
        return true;
    }
    uint16_t DeviceInfo() override { return 0x02; }

private:
    MemoryDrive* drive_;
    std::string path_;
    size_t pos_ = 0;
};

}  // namespace

// The optional flag lets a test see when the drive is destroyed, so the bool must outlive the
// drive.
MemoryDrive::MemoryDrive(bool* alive) : DOS_Drive(DriveKind::Local), alive_(alive) {
    strcpy(info, "memory drive");
    if (alive_) *alive_ = true;
}

MemoryDrive::~MemoryDrive() {
    if (alive_) *alive_ = false;
}

bool MemoryDrive::OpenFile(DOS_File** file, const char* path, uint32_t flags) {
    if (!files.count(path)) return false;
    *file = new MemoryFile(this, path);
    (*file)->flags = flags;
    return true;
}

bool MemoryDrive::CreateFile(DOS_File** file, const char* path, uint16_t attributes) {
    // Counts attempts, including those that fail below.
    ++creates;
    if (!IsDirectory(Parent(path).c_str()) || dirs.count(path)) return false;
    // An existing file is replaced by an empty one, and handles already open on it see that too.
    files[path] = Entry{"", attributes, 0, 0};
    *file = new MemoryFile(this, path);
    return true;
}

bool MemoryDrive::RemoveFile(const char* path) { return files.erase(path) != 0; }
bool MemoryDrive::RemoveDirectory(const char* path) { return dirs.erase(path) != 0; }

bool MemoryDrive::MakeDirectory(const char* path) {
    if (IsDirectory(path) || files.count(path) || !IsDirectory(Parent(path).c_str())) return false;
    dirs.insert(path);
    return true;
}

// The root is the empty path. It is never looked up in dirs, so it exists even on a new drive.
bool MemoryDrive::IsDirectory(const char* path) { return path[0] == 0 || dirs.count(path) != 0; }

// Collects the full paths of files directly in dir, without subdirectories. The pattern is applied
// later, in SearchNext, which reads it from the DTA.
bool MemoryDrive::SearchFirst(const char* dir, DiskTransferArea& dta, bool) {
    listing_.clear();
    listing_pos_ = 0;
    listing_dir_ = dir;
    for (const auto& f : files)
        if (Parent(f.first) == dir) listing_.push_back(f.first);
    return SearchNext(dta);
}

bool MemoryDrive::SearchNext(DiskTransferArea& dta) {
    // Rebuilds the listing around the last name visited. If A was returned from A, B, C, then B is
    // deleted and D added, the list becomes A, C, D with position 1, so C comes next. upper_bound
    // works even when the last name itself is gone.
    if (live_listing && listing_pos_ > 0) {
        // What follows the last name found, as the directory holds it now.
        const std::string last = listing_[listing_pos_ - 1];
        listing_.clear();
        for (auto it = files.upper_bound(last); it != files.end(); ++it)
            if (Parent(it->first) == listing_dir_) listing_.push_back(it->first);
        listing_.insert(listing_.begin(), last);
        listing_pos_ = 1;
    }
    uint8_t attr = 0;
    // Room for an 8.3 name: 8 + 1 + 3 characters and the terminator.
    char pattern[13];
    dta.GetSearchParams(&attr, pattern);
    while (listing_pos_ < listing_.size()) {
        const std::string& path = listing_[listing_pos_++];
        std::string name = path.substr(path.rfind('\\') == std::string::npos ? 0 : path.rfind('\\') + 1);
        if (!DOS_WildcardMatch(name.c_str(), pattern)) continue;
        auto found = files.find(path);
        if (found == files.end()) continue;   // deleted since the search began
        const Entry& e = found->second;
        dta.SetResult(name.c_str(), static_cast<uint32_t>(e.data.size()), e.date, e.time,
                      static_cast<uint8_t>(e.attr));
        return true;
    }
    // Also reached from SearchFirst when nothing matches.
    DOS_SetErrorCode(DOSERR_NO_MORE_FILES);
    return false;
}

bool MemoryDrive::GetAttributes(const char* path, uint16_t* attributes) {
    if (dirs.count(path)) {
        *attributes = DOS_ATTR_DIRECTORY;
        return true;
    }
    // Any name directly in this directory is reported as an archive file, whether or not files
    // holds it.
    if (Parent(path) == every_name_exists_in) {
        *attributes = DOS_ATTR_ARCHIVE;
        return true;
    }
    auto it = files.find(path);
    if (it == files.end()) return false;
    *attributes = it->second.attr;
    return true;
}

bool MemoryDrive::SetAttributes(const char* path, uint16_t attributes) {
    auto it = files.find(path);
    if (it == files.end()) return false;
    it->second.attr = attributes;
    return true;
}

bool MemoryDrive::RenameEntry(const char* old_path, const char* new_path) {
    auto it = files.find(old_path);
    if (it == files.end()) return false;
    // Replaces an entry already at the new path. Inserting into the map leaves the iterator valid,
    // so its data can still be copied.
    files[new_path] = it->second;
    files.erase(old_path);
    return true;
}

bool MemoryDrive::SpaceInfo(uint16_t* bps, uint8_t* spc, uint16_t* total, uint16_t* free_clusters) {
    *bps = space_bps;
    *spc = space_spc;
    *total = 1000;
    *free_clusters = space_free;
    return true;
}

int MemoryDrive::Dismount() {
    // A nonzero refusal is returned unchanged and the drive stays as it was.
    if (dismount_refusal) return dismount_refusal;
    Discard();
    return 0;
}

DosFixture::DosFixture(const std::string& config_text) : machine_(MACHINE_Build(config_text)) {
    ProgramSegmentPrefix psp(PSP_SEGMENT);
    psp.MakeNew(0x1000);
    DOS_SetCurrentPsp(PSP_SEGMENT);
    // Segment in the high word, offset in the low word. Offset 0x80 in the PSP is where DOS puts a
    // program's default DTA.
    DOS_SetCurrentDta((static_cast<uint32_t>(PSP_SEGMENT) << 16) | 0x80);
}

DosFixture::~DosFixture() = default;

// The table holds the drive, and the returned pointer is good only until that slot is replaced.
// The argument is a table index.
MemoryDrive* DosFixture::Mount(unsigned letter) {
    auto* d = new MemoryDrive();
    delete DriveTable[letter];   // the drive it replaces (Z:'s, say), with nothing open on it
    DriveTable[letter] = d;
    return d;
}

void RemoveMachineProgramFiles() {
    for (const char* name : {"AUTOEXEC.BAT", "CONFIG.COM", "MIXER.COM", "MOUNT.COM", "MEM.COM", "LOADFIX.COM", "RESCAN.COM", "INTRO.COM",
                             "BOOT.COM", "IMGMOUNT.COM", "KEYB.COM"})
        VDRIVE_RemoveFile(name);
}
