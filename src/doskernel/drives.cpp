/*
 * Holds the part of a drive that does not depend on its kind, the 8.3 name helpers, and the disk
 * lists that let one letter swap disks. DriveTable is what the rest of the kernel looks up; the
 * lists run beside it, and activating or rotating a letter copies the chosen disk's pointer into
 * the table. Disks have to be added before their letter is activated, because an empty list is
 * ignored. Drives leave through Discard(), which deletes at once or leaves that to the last
 * DetachFile().
 */
#include "doskernel/drives.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "doskernel/dir_cache.h"
#include "frontend/log.h"

DOS_Drive* DriveTable[DOS_DRIVES] = {};

// ---- the drive base ---------------------------------------------------------------------------

void DOS_Drive::SetCurrentDir(const char* path) {
    strncpy(curdir, path, DOS_PATHLENGTH - 1);
    curdir[DOS_PATHLENGTH - 1] = 0;
}

bool DOS_Drive::SetAttributes(const char*, uint16_t) { return true; }

// The flag turns a repeated call into a no-op while files are still attached. With two files
// attached, the second DetachFile() deletes the drive, so callers must not touch the pointer after
// either function.
void DOS_Drive::Discard() {
    if (discarded_) return;
    discarded_ = true;
    if (attached_files_ == 0) delete this;
}

void DOS_Drive::DetachFile() {
    if (attached_files_ > 0) --attached_files_;
    if (discarded_ && attached_files_ == 0) delete this;
}

// The permission works as a latch: after one call with allow_update false, every later label is
// ignored.
void DirectoryCache::StoreLabel(const char* text, bool cd_label, bool allow_update) {
    if (!label_updatable_) return;
    label_updatable_ = allow_update;
    char out[16];
    DRIVES_FormatLabel(text, out, cd_label);
    label_ = out;
}

// ---- names ------------------------------------------------------------------------------------

namespace {

// Base and extension of an 8.3 name, blank-padded and upper-cased.
void SplitEightThree(const char* text, char base[9], char ext[4]) {
    memset(base, ' ', 8);
    base[8] = 0;
    memset(ext, ' ', 3);
    ext[3] = 0;
    // The last dot splits the name, so "A.B.TXT" gives base "A.B" and extension "TXT".
    const char* dot = strrchr(text, '.');
    size_t base_len = dot ? static_cast<size_t>(dot - text) : strlen(text);
    for (size_t i = 0; i < base_len && i < 8; ++i)
        base[i] = static_cast<char>(toupper(static_cast<unsigned char>(text[i])));
    if (!dot) return;
    for (size_t i = 0; i < 3 && dot[1 + i]; ++i)
        ext[i] = static_cast<char>(toupper(static_cast<unsigned char>(dot[1 + i])));
}

bool MatchPart(const char* name, const char* pattern, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        if (pattern[i] == '*') return true;
        if (pattern[i] != '?' && pattern[i] != name[i]) return false;
    }
    return true;
}

}  // namespace

bool DOS_WildcardMatch(const char* name, const char* pattern) {
    char name_base[9], name_ext[4], pat_base[9], pat_ext[4];
    SplitEightThree(name, name_base, name_ext);
    SplitEightThree(pattern, pat_base, pat_ext);
    return MatchPart(name_base, pat_base, 8) && MatchPart(name_ext, pat_ext, 3);
}

// "MyVolumeLabel" becomes "MYVOLUME.LAB": after eight characters the dot is inserted, and three
// more end the loop.
void DRIVES_FormatLabel(const char* input, char* out, bool cd_label) {
    int countdown = 8;
    bool dot_seen = false;
    size_t o = 0;
    for (size_t i = 0; input[i] && o < 12; ++i) {
        char c = input[i];
        if (!dot_seen && c == '.') {
            countdown = 3;
            dot_seen = true;
        } else {
            --countdown;
        }
        out[o++] = cd_label ? c : static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (countdown == 0) {
            if (dot_seen) break;
            out[o++] = '.';
            dot_seen = true;
            countdown = 3;
            // The text's own dot after eight characters is skipped, since one has just been
            // written.
            if (input[i + 1] == '.') ++i;
        }
    }
    out[o] = 0;
    // A label of exactly eight characters ends in the inserted dot; it is dropped except on a CD,
    // where that dot at position nine stays.
    if (o > 0 && out[o - 1] == '.' && !(cd_label && o == 9)) out[o - 1] = 0;
}

// ---- the drive manager ------------------------------------------------------------------------

namespace {

// current indexes disks and is 0 while the list is empty.
struct DriveDiskList {
    std::vector<DOS_Drive*> disks;
    int current = 0;
};
DriveDiskList disk_lists[DOS_DRIVES];

}  // namespace

void DRIVES_Create(Section*) {
    for (DriveDiskList& l : disk_lists) l.current = 0;
}

void DRIVES_AddSwapDisk(unsigned letter, DOS_Drive* disk) {
    if (letter < DOS_DRIVES && disk) disk_lists[letter].disks.push_back(disk);
}

void DRIVES_ActivateDisk(unsigned letter) {
    if (letter >= DOS_DRIVES || disk_lists[letter].disks.empty()) return;
    DriveDiskList& l = disk_lists[letter];
    l.current = 0;
    DriveTable[letter] = l.disks[0];
    l.disks[0]->MakeActive();
}

void DRIVES_RotateDisks() {
    for (unsigned letter = 0; letter < DOS_DRIVES; ++letter) {
        DriveDiskList& l = disk_lists[letter];
        if (l.disks.size() < 2) continue;
        DOS_Drive* previous = l.disks[static_cast<size_t>(l.current)];
        // The index wraps: with three disks, 2 goes back to 0.
        l.current = (l.current + 1) % static_cast<int>(l.disks.size());
        DOS_Drive* next = l.disks[static_cast<size_t>(l.current)];
        next->MakeActive();
        // A directory the new disk lacks leaves it at its root.
        next->SetCurrentDir(next->IsDirectory(previous->curdir) ? previous->curdir : "");
        DriveTable[letter] = next;
        GFX_PrintLog("Drive %c: disk %d of %d now active", 'A' + letter, l.current + 1,
                     static_cast<int>(l.disks.size()));
    }
}

int DRIVES_Dismount(unsigned letter) {
    if (letter >= DOS_DRIVES) return 1;
    DriveDiskList& l = disk_lists[letter];
    if (l.disks.empty()) return DriveTable[letter] ? DriveTable[letter]->Dismount() : 1;
    DOS_Drive* current = l.disks[static_cast<size_t>(l.current)];
    int result = current->Dismount();
    // A refusal leaves list and table untouched. After agreement the current disk may already be
    // deleted, so its pointer is only compared below, never followed.
    if (result != 0) return result;
    for (DOS_Drive* d : l.disks)
        if (d != current) d->Discard();
    l.disks.clear();
    l.current = 0;
    return 0;
}

void DRIVES_DiscardAll() {
    for (unsigned letter = 0; letter < DOS_DRIVES; ++letter) {
        // The table's drive usually sits in the list too. It is skipped there and discarded once
        // at the end, because a second Discard() could reach a deleted object.
        DOS_Drive* in_table = DriveTable[letter];
        DriveTable[letter] = nullptr;
        for (DOS_Drive* d : disk_lists[letter].disks)
            if (d != in_table) d->Discard();
        disk_lists[letter].disks.clear();
        disk_lists[letter].current = 0;
        if (in_table) in_table->Discard();
    }
}

void DRIVES_ResetProcessState() {
    DRIVES_DiscardAll();
}
