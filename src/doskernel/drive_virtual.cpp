/*
 * Presents a global linked list of in-memory files as a flat, read-only drive. VDRIVE_AddFile puts
 * entries into the list, and opens, lookups and searches walk it, comparing the whole path with
 * the stored name. Names and contents are borrowed pointers, so whoever adds a file must keep both
 * alive while it is listed, and the contents for as long as a handle may read them. Each drive
 * holds one search cursor into the list, and the register of live drives lets VDRIVE_RemoveFile
 * correct those cursors.
 */
#include "doskernel/drive_virtual.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "doskernel/dos_devices.h"
#include "doskernel/dos_dta.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos.h"

// Deleting a node frees neither name nor data, which belong to whoever added the file.
struct InternalFileNode {
    const char* name;
    const uint8_t* data;
    uint32_t size;
    InternalFileNode* next;
};

namespace {

InternalFileNode* first_node = nullptr;
// Every internal drive alive, so that removing a node can move their search cursors past it.
std::vector<Virtual_Drive*> internal_drives;

constexpr const char* INTERNAL_LABEL = "VELMOR";

// Ignores case. New nodes go in at the head, so of two files with the same name the one added last
// is found.
InternalFileNode* FindNode(const char* path) {
    for (InternalFileNode* n = first_node; n; n = n->next)
        if (strcasecmp(n->name, path) == 0) return n;
    return nullptr;
}

// Holds the data pointer and not the node, so an open file does not depend on its list entry.
// position_ stays between 0 and size_.
class Virtual_File final : public DOS_File {
public:
    Virtual_File(const uint8_t* data, uint32_t size) : data_(data), size_(size) {
        time = VDRIVE_FILE_TIME;
        date = VDRIVE_FILE_DATE;
        open = true;
    }
    bool Read(uint8_t* data, uint16_t* size) override {
        // Cannot wrap, because position_ never passes size_. With 100 bytes, position 90 and a
        // request for 50, 10 are copied; at the end the read succeeds with 0.
        uint32_t left = size_ - position_;
        uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(*size, left));
        if (n) memcpy(data, data_ + position_, n);
        position_ += n;
        *size = n;
        return true;
    }
    bool Write(const uint8_t*, uint16_t*) override { return false; }
    bool Seek(uint32_t* position, uint32_t type) override {
        // The offset is a signed 32-bit value in every mode; from the end it is added to the
        // size, so -1 reaches the last byte, as on every other drive.
        int64_t offset = static_cast<int32_t>(*position);
        int64_t target;
        switch (type) {
        case 0: target = static_cast<int64_t>(*position); break;   // from the start: unsigned
        case 1: target = static_cast<int64_t>(position_) + offset; break;
        // Going back past the start from the end stops at 0: size 100 and offset -150 give 0. From
        // the current position the same overshoot is refused below.
        case 2: target = std::max<int64_t>(0, static_cast<int64_t>(size_) + offset); break;
        default: *position = position_; return true;
        }
        // The position just behind the last byte is valid, anything further is not; a refused seek
        // reports the unchanged position.
        if (target < 0 || target > static_cast<int64_t>(size_)) {
            *position = position_;
            return false;
        }
        position_ = static_cast<uint32_t>(target);
        *position = position_;
        return true;
    }
    bool Close() override { return true; }
    uint16_t DeviceInfo() override { return 0x40; }

private:
    const uint8_t* data_;
    uint32_t size_;
    uint32_t position_ = 0;
};

}  // namespace

InternalFileNode* VDRIVE_AddFile(const char* name, const uint8_t* data, uint32_t size) {
    first_node = new InternalFileNode{name, data, size, first_node};
    return first_node;
}

void VDRIVE_RemoveFile(const char* name) {
    // link points at the pointer that leads to the node, so the head needs no special case. Only
    // the first match goes, and its case must agree, unlike in FindNode.
    for (InternalFileNode** link = &first_node; *link; link = &(*link)->next) {
        InternalFileNode* n = *link;
        if (strcmp(n->name, name) != 0) continue;
        // A cursor left on the deleted node would make the next SearchNext read freed memory.
        for (Virtual_Drive* d : internal_drives)
            if (d->search_cursor_ == n) d->search_cursor_ = n->next;
        *link = n->next;
        delete n;
        return;
    }
}

void VDRIVE_ResetProcessState() {
    while (first_node) {
        InternalFileNode* n = first_node;
        first_node = n->next;
        delete n;
    }
}

Virtual_Drive::Virtual_Drive() : DOS_Drive(DriveKind::Internal) {
    strcpy(info, "Internal Virtual Drive");
    internal_drives.push_back(this);
}

Virtual_Drive::~Virtual_Drive() {
    // Otherwise VDRIVE_RemoveFile would still reach into the destroyed drive.
    internal_drives.erase(std::remove(internal_drives.begin(), internal_drives.end(), this),
                          internal_drives.end());
}

bool Virtual_Drive::OpenFile(DOS_File** file, const char* path, uint32_t flags) {
    InternalFileNode* n = FindNode(path);
    if (!n) return false;
    *file = new Virtual_File(n->data, n->size);
    (*file)->flags = flags;
    return true;
}

bool Virtual_Drive::SearchFirst(const char*, DiskTransferArea& dta, bool fcb_search) {
    // Set before the label is considered, so that after a label the next SearchNext begins with
    // the first file. The directory argument plays no part.
    search_cursor_ = first_node;
    uint8_t attr = 0;
    char pattern[13];
    dta.GetSearchParams(&attr, pattern);
    // A mask of the volume bit alone gets the label whatever the pattern; with other bits the
    // pattern must match too.
    if (attr == DOS_ATTR_VOLUME ||
        ((attr & DOS_ATTR_VOLUME) && !fcb_search && DOS_WildcardMatch(INTERNAL_LABEL, pattern))) {
        dta.SetResult(INTERNAL_LABEL, 0, 0, 0, DOS_ATTR_VOLUME);
        return true;
    }
    return SearchNext(dta);
}

bool Virtual_Drive::SearchNext(DiskTransferArea& dta) {
    uint8_t attr = 0;
    char pattern[13];
    dta.GetSearchParams(&attr, pattern);
    while (search_cursor_) {
        InternalFileNode* n = search_cursor_;
        // Moves on before the name is tested, so a returned file is not met again.
        search_cursor_ = n->next;
        if (!DOS_WildcardMatch(n->name, pattern)) continue;
        dta.SetResult(n->name, n->size, VDRIVE_FILE_DATE, VDRIVE_FILE_TIME, DOS_ATTR_ARCHIVE);
        return true;
    }
    DOS_SetErrorCode(DOSERR_NO_MORE_FILES);
    return false;
}

bool Virtual_Drive::GetAttributes(const char* path, uint16_t* attributes) {
    if (!FindNode(path)) return false;
    *attributes = DOS_ATTR_ARCHIVE;
    return true;
}

// Fixed figures: 512 * 127 * 16513 is 1,073,741,312 bytes, just under 1 GiB, with nothing free.
bool Virtual_Drive::SpaceInfo(uint16_t* bytes_per_sector, uint8_t* sectors_per_cluster,
                              uint16_t* total_clusters, uint16_t* free_clusters) {
    *bytes_per_sector = 512;
    *sectors_per_cluster = 127;
    *total_clusters = 16513;
    *free_clusters = 0;
    return true;
}

bool Virtual_Drive::HasFile(const char* path) { return FindNode(path) != nullptr; }

bool Virtual_Drive::StatFile(const char* path, FileStatRecord* stat) {
    InternalFileNode* n = FindNode(path);
    if (!n) return false;
    stat->size = n->size;
    stat->time = VDRIVE_FILE_TIME;
    stat->date = VDRIVE_FILE_DATE;
    stat->attr = DOS_ATTR_ARCHIVE;
    return true;
}
