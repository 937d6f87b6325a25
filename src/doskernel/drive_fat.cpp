/*
 * Reads and writes FAT volumes inside a disk image. The constructor attaches the image, and Mount
 * looks for a volume whose layout UseBootSector accepts; later calls rest on the fields set there.
 * Paths are resolved to a directory's first cluster and an entry index, with cluster 0 standing
 * for the root. A fatFile keeps that pair, walks its cluster chain through the drive and writes
 * size and first cluster back to the entry. FAT sectors, file data and chain positions are cached
 * together with the image's write generation, and are fetched again once it has moved.
 */
#include "doskernel/drive_fat.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "bios/bios_data.h"
#include "bios/diskimage.h"
#include "doskernel/dos.h"
#include "doskernel/dos_dta.h"
#include "doskernel/dos_files.h"
#include "frontend/log.h"

namespace {

constexpr uint32_t SECTOR = DISK_SECTOR_SIZE;
constexpr uint32_t ENTRIES_PER_SECTOR = SECTOR / 32;
// An end mark says that no entry in use follows, so scans stop there, while a deleted mark is only
// stepped over. A name that really begins with 0xE5 is stored with 0x05 instead, or it would look
// deleted.
constexpr uint8_t ENTRY_DELETED = 0xE5, ENTRY_END = 0x00, ENTRY_KANJI_E5 = 0x05;
constexpr uint8_t ATTR_LABEL = DOS_ATTR_VOLUME, ATTR_DIR = DOS_ATTR_DIRECTORY;
constexpr uint8_t ATTR_HIDDEN_SYSTEM_DIR = DOS_ATTR_HIDDEN | DOS_ATTR_SYSTEM | DOS_ATTR_DIRECTORY;
constexpr uint32_t ACCESS_MASK = 0x0f, ACCESS_READ = 0, ACCESS_WRITE = 1, ACCESS_READ_WRITE = 2;
// A volume with fewer clusters than the first limit is FAT12, and one with fewer than the second
// is FAT16.
constexpr uint32_t FAT12_CLUSTERS = 4085, FAT16_CLUSTERS = 65525;
// Marks the FAT buffer as empty; no sector of an image has this number.
constexpr uint64_t NO_SECTOR = ~uint64_t{0};
constexpr uint64_t FALLBACK_PARTITION_START = 63;

// Returns false so that a caller can set the error and leave in one statement.
bool Fail(uint16_t code) {
    DOS_SetErrorCode(code);
    return false;
}

uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened before its shift, because a value of 0x80 or more shifted by 24 would
// not fit a signed int.
uint32_t Dword(const uint8_t* p) { return static_cast<uint32_t>(p[0] | p[1] << 8 | p[2] << 16) | uint32_t{p[3]} << 24; }
void PutWord(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The DOS clock now, packed.
void NowStamp(uint16_t& time, uint16_t& date) {
    // Year since 1980 from bit 9, month from bit 5, day in the low bits: 10 May 1990 gives 5120 +
    // 160 + 10 = 0x14AA.
    date = static_cast<uint16_t>(((dos.year - 1980) << 9) | (dos.month << 5) | dos.day);
    const uint64_t ticks = BDA_Dword(bda::TIMER_TICKS);
    // The timer ticks 1193182 / 65536 times a second, about 18.2. The product needs 64 bits, and
    // the cap at 86399 keeps the hour below 24 if the count runs past midnight.
    const uint64_t seconds = std::min<uint64_t>(ticks * 65536 / 1193182, 86399);
    // Seconds are halved to fit five bits, so times are even: 12:34:56 packs as 12, 34 and 28,
    // which is 0x645C.
    time = static_cast<uint16_t>((seconds / 3600) << 11 | (seconds / 60 % 60) << 5 | (seconds % 60) / 2);
}

// "NAME.EXT" into the blank-padded 11 bytes of an entry.
void ToEntryName(const char* name, char out[11]) {
    // The dot is not stored but moves the output to byte 8, so "A.B" puts A at 0 and B at 8 with
    // blanks between. Letters are copied as they come, without a change of case, and no terminator
    // is written.
    std::memset(out, ' ', 11);
    for (size_t i = 0, o = 0; name[i] && o < 11; ++i) {
        if (name[i] == '.') {
            o = 8;
            continue;
        }
        out[o++] = name[i];
    }
}

const char* LastComponent(const char* path) {
    const char* slash = std::strrchr(path, '\\');
    return slash ? slash + 1 : path;
}

// The stored first byte is translated back before the comparison, so the caller passes the name
// with its real 0xE5.
bool EntryNameIs(const FatDirEntry& e, const char name[11]) {
    char stored[11];
    std::memcpy(stored, e.raw, 11);
    if (static_cast<uint8_t>(stored[0]) == ENTRY_KANJI_E5) stored[0] = static_cast<char>(ENTRY_DELETED);
    return std::memcmp(stored, name, 11) == 0;
}

// The name a search shows: no dot for a name without extension.
std::string ShownName(const FatDirEntry& e) {
    std::string base(reinterpret_cast<const char*>(e.raw), 8), ext(reinterpret_cast<const char*>(e.raw + 8), 3);
    if (e.raw[0] == ENTRY_KANJI_E5) base[0] = static_cast<char>(ENTRY_DELETED);
    auto trim = [](std::string& s) {
        // For a string of blanks the search gives npos, and npos + 1 wraps to 0, so the whole
        // string is erased. An empty extension is what drops the dot.
        s.erase(s.find_last_not_of(' ') + 1);
        s.erase(0, s.find_first_not_of(' ') == std::string::npos ? s.size() : s.find_first_not_of(' '));
    };
    trim(base);
    trim(ext);
    return ext.empty() ? base : base + "." + ext;
}

// Zero is tested apart, since the bit test alone would let it pass.
bool PowerOfTwo(uint32_t v) { return v && (v & (v - 1)) == 0; }

bool FatPartitionType(uint8_t type) { return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0E; }

}  // namespace

// The cluster number is split in the entry: low word at byte 26, high word at byte 20. The setter
// writes both halves, so no old high word is left behind.
uint32_t FatDirEntry::FirstCluster() const { return Word(raw + 26) | static_cast<uint32_t>(Word(raw + 20)) << 16; }
void FatDirEntry::SetFirstCluster(uint32_t cluster) {
    PutWord(raw + 26, cluster);
    PutWord(raw + 20, cluster >> 16);
}
uint32_t FatDirEntry::Size() const { return Dword(raw + 28); }
void FatDirEntry::SetSize(uint32_t size) {
    PutWord(raw + 28, size);
    PutWord(raw + 30, size >> 16);
}
void FatDirEntry::SetTimeDate(uint16_t time, uint16_t date) {
    PutWord(raw + 22, time);
    PutWord(raw + 24, date);
}

// ---- mounting ---------------------------------------------------------------------------------

fatDrive::fatDrive(const char* image_path, uint16_t bytes_per_sector, uint16_t sectors_per_track, uint16_t heads,
                   uint16_t cylinders)
    : DOS_Drive(DriveKind::Fat) {
    struct stat st;
    if (stat(image_path, &st) != 0 || !S_ISREG(st.st_mode)) return;
    // Size alone decides between floppy and hard disk. The division drops the remainder, so an
    // image less than 1 KB over the limit still counts as a floppy.
    const bool hard_disk = static_cast<uint64_t>(st.st_size) / 1024 > DISK_FLOPPY_MAX_KB;
    image_ = DiskImage::Attach(image_path, hard_disk);
    if (!image_) return;
    // Reached only with an attached image, and the label is read only once the mount has set the
    // root directory's place.
    created = Mount(bytes_per_sector, sectors_per_track, heads, cylinders);
    if (created) ReadLabel();
}

fatDrive::~fatDrive() = default;

// Tries sector 0 as a volume, then the first suitable partition, then a fixed sector. The four
// geometry arguments matter for hard disks only; a floppy image ignores them.
bool fatDrive::Mount(uint16_t bytes_per_sector, uint16_t sectors_per_track, uint16_t heads, uint16_t cylinders) {
    if (image_->HardDisk()) {
        // Only 512-byte sectors fit the buffers of this drive and of the disk BIOS.
        if (bytes_per_sector != SECTOR) return false;
        image_->AssignGeometry(heads, cylinders, sectors_per_track, bytes_per_sector);
    }
    uint8_t sector[SECTOR];
    if (!ReadSector(0, sector)) return false;
    // A volume at sector 0 (any floppy, a hard disk without partitions) before a partition table.
    if (UseBootSector(0, sector, true)) return true;
    // A missing signature is only logged, and the table is still searched.
    if (sector[510] != 0x55 || sector[511] != 0xAA) GFX_PrintLog("Possibly invalid partition table in disk image.");
    for (unsigned i = 0; i < 4; ++i) {
        // Four entries of 16 bytes start at 0x1BE, so entry 1 is at 0x1CE. In each, byte 4 is the
        // type, byte 8 the first sector and byte 12 the sector count; a count of zero marks an
        // unused entry.
        const uint8_t* entry = sector + 0x1BE + 16 * i;
        const uint32_t start = Dword(entry + 8);
        if (Dword(entry + 12) == 0 || !FatPartitionType(entry[4])) continue;
        GFX_PrintLog("Using partition %u on drive; skipping %u sectors", i, start);
        uint8_t boot[SECTOR];
        // The first suitable entry decides: if its boot sector is refused, the mount fails and
        // later entries are not tried.
        return ReadSector(start, boot) && UseBootSector(start, boot, false);
    }
    GFX_PrintLog("No good partiton found in image.");
    uint8_t boot[SECTOR];
    return ReadSector(FALLBACK_PARTITION_START, boot) && UseBootSector(FALLBACK_PARTITION_START, boot, false);
}

// Checks a boot sector and takes over its layout. Fields are assigned only after the last check,
// so a refused sector leaves the drive as it was and Mount can try another. The quiet flag is for
// the probe of sector 0, where a partition table is an ordinary find and not worth a log line.
bool fatDrive::UseBootSector(uint64_t offset, const uint8_t* b, bool quiet) {
    auto refuse = [&](const char* why) {
        if (!quiet) GFX_PrintLog("FAT: no usable volume at sector %llu: %s", static_cast<unsigned long long>(offset), why);
        return false;
    };
    const uint32_t bps = Word(b + 0x0B);
    const uint8_t spc = b[0x0D];
    const uint16_t reserved = Word(b + 0x0E);
    const uint8_t fats = b[0x10];
    const uint16_t root_entries = Word(b + 0x11);
    // A 16-bit total of zero means the count is in the 32-bit field, as on volumes too large for
    // 16 bits.
    const uint32_t total = Word(b + 0x13) ? Word(b + 0x13) : Dword(b + 0x20);
    const uint32_t spf = Word(b + 0x16);
    if (bps != SECTOR) return refuse("sector size");
    if (!PowerOfTwo(spc) || spc > 128) return refuse("cluster size");
    if (reserved == 0 || fats < 1 || fats > 2) return refuse("reserved sectors or FAT count");
    if (spf == 0) return refuse("no FAT size (FAT32 is not supported)");
    if (root_entries == 0) return refuse("no root directory");
    // Rounded up to whole sectors. For a floppy with 2880 sectors, 1 reserved, two FATs of 9 and
    // 224 root entries: 224 * 32 / 512 = 14 root sectors, the FATs end at 19, and 2880 - 19 - 14
    // leaves 2847 clusters of one sector.
    const uint64_t root_sectors = (uint64_t{root_entries} * 32 + SECTOR - 1) / SECTOR;
    const uint64_t fat_end = reserved + uint64_t{fats} * spf;
    // Must come before the subtraction below, which is unsigned and would wrap on a volume too
    // small for its own tables.
    if (total <= fat_end + root_sectors) return refuse("no data sectors");
    const uint64_t clusters = (total - fat_end - root_sectors) / spc;
    if (clusters == 0) return refuse("no clusters");
    if (offset + total > image_->SectorCount()) return refuse("volume larger than the image");
    // The entry width follows from the cluster count alone, not from any text in the boot sector;
    // the 2847 clusters above make it FAT12.
    const uint8_t type = clusters < FAT12_CLUSTERS ? 12 : clusters < FAT16_CLUSTERS ? 16 : 32;
    // The table must hold an entry for each cluster plus the two reserved ones at its start. The
    // floppy above needs (2849 * 3 + 1) / 2 = 4274 bytes and has 9 * 512 = 4608. Without this
    // check, an entry of a high cluster would be read from the sectors behind the FAT.
    const uint64_t fat_bytes = type == 12 ? ((clusters + 2) * 3 + 1) / 2 : (clusters + 2) * (type / 8);
    if (fat_bytes > uint64_t{spf} * SECTOR) return refuse("FAT too short");
    if (!quiet && (b[510] != 0x55 || b[511] != 0xAA)) GFX_PrintLog("Loaded image has no valid magicnumbers at the end!");

    sectors_per_cluster_ = spc;
    reserved_ = reserved;
    fat_count_ = fats;
    root_entries_ = root_entries;
    total_sectors_ = total;
    sectors_per_fat_ = spf;
    media_ = b[0x15];
    fat_type_ = type;
    cluster_count_ = static_cast<uint32_t>(clusters);
    partition_offset_ = offset;
    // These three are sectors of the image, with the partition offset already added, so they go to
    // ReadSector and not to ReadVolumeSector. The floppy above gets 1, 19 and 33.
    fat_start_ = offset + reserved;
    root_start_ = offset + fat_end;
    data_start_ = root_start_ + root_sectors;
    GFX_PrintLog("Mounted FAT volume is FAT%u with %u clusters", type, cluster_count_);
    return true;
}

// Takes the first label entry in the root. Comparing the low four attribute bits as a whole, not
// just the label bit, passes over long-name entries, which have all four set.
void fatDrive::ReadLabel() {
    FatDirEntry e;
    for (uint32_t i = 0; ReadDirEntry(0, i, e); ++i) {
        if (e.raw[0] == ENTRY_END) return;
        if (e.raw[0] == ENTRY_DELETED || (e.Attributes() & 0x0F) != ATTR_LABEL) continue;
        std::string label(reinterpret_cast<const char*>(e.raw), 11);
        label.erase(label.find_last_not_of(' ') + 1);
        dircache.StoreLabel(label.c_str(), false, false);
        return;
    }
}

// Always 0: nothing here can refuse the dismount. The image is detached from the BIOS before the
// drive is discarded.
int fatDrive::Dismount() {
    BIOS_DetachImage(image_.get());
    Discard();
    return 0;
}

// ---- sectors and the FAT ----------------------------------------------------------------------

uint64_t fatDrive::Generation() const { return image_->WriteGeneration(); }

bool fatDrive::ReadSector(uint64_t absolute, uint8_t* buffer) { return image_->ReadLba(absolute, buffer) == DISK_OK; }

bool fatDrive::WriteSector(uint64_t absolute, const uint8_t* buffer) {
    return image_->WriteLba(absolute, buffer) == DISK_OK;
}

// The sector counts from the start of the volume and is checked against its size, so a caller
// cannot reach a neighbouring partition. ReadSector takes a sector of the whole image.
bool fatDrive::ReadVolumeSector(uint32_t sector, uint8_t* buffer) {
    return sector < total_sectors_ && ReadSector(partition_offset_ + sector, buffer);
}

bool fatDrive::WriteVolumeSector(uint32_t sector, const uint8_t* buffer) {
    return sector < total_sectors_ && WriteSector(partition_offset_ + sector, buffer);
}

// The value written to close a chain; NextCluster accepts a wider range as an end.
uint32_t fatDrive::EndOfChain() const { return fat_type_ == 12 ? 0xFFF : fat_type_ == 16 ? 0xFFFF : 0x0FFFFFFF; }

// Data clusters are numbered from 2. With data at sector 33 and one sector per cluster, cluster 5
// is sector 33 + 3 = 36. A number below 2 would wrap, so callers check it first.
uint64_t fatDrive::ClusterSector(uint32_t cluster) const {
    return data_start_ + uint64_t{cluster - 2} * sectors_per_cluster_;
}

// Keeps one FAT sector in memory, and on FAT12 the following one too, because a 12-bit entry can
// lie across the border.
bool fatDrive::LoadFatSector(uint64_t sector) {
    if (fat_cached_ == sector && fat_generation_ == Generation()) return true;
    // Cleared before the read, so that a failed read does not leave half-changed bytes passing for
    // the old sector.
    fat_cached_ = NO_SECTOR;
    if (!ReadSector(sector, fat_buffer_)) return false;
    // Failing to read the second sector is not an error: it is taken as zeros, and the first one
    // can still be used.
    if (fat_type_ == 12 && !ReadSector(sector + 1, fat_buffer_ + SECTOR)) std::memset(fat_buffer_ + SECTOR, 0, SECTOR);
    fat_cached_ = sector;
    fat_generation_ = Generation();
    return true;
}

// Gives the raw entry: 0 for a free cluster, and also 0 for a number outside the volume. On a read
// error it gives the end mark instead, so that a chain stops there and FindFreeCluster does not
// hand the cluster out.
uint32_t fatDrive::ReadFatEntry(uint32_t cluster) {
    if (!IsCluster(cluster)) return 0;
    // FAT12 packs two entries into three bytes. Cluster 5 starts at byte 7; cluster 341 starts at
    // 341 + 170 = 511, the last byte of a sector, and its other half comes from the second sector
    // in the buffer.
    const uint64_t offset = fat_type_ == 12 ? cluster + cluster / 2 : uint64_t{cluster} * (fat_type_ / 8);
    const uint32_t in = static_cast<uint32_t>(offset % SECTOR);
    if (!LoadFatSector(fat_start_ + offset / SECTOR)) return EndOfChain();
    switch (fat_type_) {
    case 12: {
        const uint16_t w = Word(fat_buffer_ + in);
        // The 16 bits read also hold four bits of the neighbour: an odd cluster has its value in
        // the upper twelve bits, an even one in the lower twelve.
        return cluster & 1 ? w >> 4 : w & 0xFFF;
    }
    case 16: return Word(fat_buffer_ + in);
    default: return Dword(fat_buffer_ + in) & 0x0FFFFFFF;
    }
}

// Changes the entry in the buffer, then writes the sector to each copy of the FAT.
bool fatDrive::WriteFatEntry(uint32_t cluster, uint32_t value) {
    if (!IsCluster(cluster)) return false;
    const uint64_t offset = fat_type_ == 12 ? cluster + cluster / 2 : uint64_t{cluster} * (fat_type_ / 8);
    const uint32_t in = static_cast<uint32_t>(offset % SECTOR);
    const uint64_t sector = fat_start_ + offset / SECTOR;
    if (!LoadFatSector(sector)) return false;
    switch (fat_type_) {
    case 12: {
        uint16_t w = Word(fat_buffer_ + in);
        // The neighbour's four bits are kept. For an even cluster, a word of 0x3ABC and a value of
        // 0x123 give 0x3123.
        w = cluster & 1 ? static_cast<uint16_t>((w & 0x000F) | (value & 0xFFF) << 4)
                        : static_cast<uint16_t>((w & 0xF000) | (value & 0xFFF));
        PutWord(fat_buffer_ + in, w);
        break;
    }
    case 16: PutWord(fat_buffer_ + in, value); break;
    default:
        PutWord(fat_buffer_ + in, value);
        // The top four bits of a 32-bit entry are not part of the link and stay as they were.
        PutWord(fat_buffer_ + in + 2, (Word(fat_buffer_ + in + 2) & 0xF000) | ((value >> 16) & 0x0FFF));
        break;
    }
    bool ok = true;
    for (uint32_t copy = 0; copy < fat_count_; ++copy) {
        const uint64_t at = sector + uint64_t{copy} * sectors_per_fat_;
        // The write stands before ok, so one failing copy does not keep the others from being
        // tried.
        ok = WriteSector(at, fat_buffer_) && ok;
        // The second sector changed only if the entry began in the last byte of the first.
        if (fat_type_ == 12 && in == SECTOR - 1) ok = WriteSector(at + 1, fat_buffer_ + SECTOR) && ok;
    }
    // These writes moved the generation themselves. The buffer already has the new value, so
    // taking over the new number spares a read on the next call.
    fat_generation_ = Generation();
    return ok;
}

// Follows one link and gives 0 at the end of the chain. A link that is not a cluster of the volume
// also ends it, and this is logged once per drive so that a damaged FAT does not flood the log.
uint32_t fatDrive::NextCluster(uint32_t cluster) {
    const uint32_t v = ReadFatEntry(cluster);
    const uint32_t end_marks = fat_type_ == 12 ? 0xFF8 : fat_type_ == 16 ? 0xFFF8 : 0x0FFFFFF8;
    if (v >= end_marks) return 0;
    if (!IsCluster(v)) {
        if (!bad_link_logged_) {
            bad_link_logged_ = true;
            GFX_PrintLog("FAT: cluster %u links to %u; the chain ends there", cluster, v);
        }
        return 0;
    }
    return v;
}

// Finds the cluster at a zero-based place in a chain, or 0 if the chain is shorter. Links lead
// only forward, so a hint helps when it is not past the target: from a hint at 10, place 12 takes
// two steps, but place 9 starts again at the first cluster. Nothing ties a hint to its chain; the
// caller must clear it or use another when the chain changes.
uint32_t fatDrive::ChainCluster(uint32_t first, uint32_t index, Chain* hint) {
    if (!IsCluster(first)) return 0;
    uint32_t at = 0, cluster = first;
    if (hint && hint->generation == Generation() && hint->cluster && hint->index <= index) {
        at = hint->index;
        cluster = hint->cluster;
    }
    // A chain is never longer than the volume: a loop ends after that many steps.
    for (uint32_t steps = 0; at < index; ++at, ++steps) {
        if (steps > cluster_count_) return 0;
        cluster = NextCluster(cluster);
        if (!cluster) return 0;
    }
    // Set only on success; after a failed walk the hint keeps its earlier position.
    if (hint) *hint = {index, cluster, Generation()};
    return cluster;
}

// Gives 0 for a file without clusters. The bound stops the count on a chain that loops back into
// itself.
uint32_t fatDrive::ChainLength(uint32_t first) {
    if (!IsCluster(first)) return 0;
    uint32_t n = 1;
    for (uint32_t c = NextCluster(first); c && n <= cluster_count_; c = NextCluster(c)) ++n;
    return n;
}

// Searches from the hint to the end of the volume and then from cluster 2 up to the hint; 0 means
// the volume is full. The cluster found is not reserved: until its entry is written, another call
// gives the same one.
uint32_t fatDrive::FindFreeCluster() {
    for (uint32_t c = std::max<uint32_t>(free_hint_, 2); c < cluster_count_ + 2; ++c)
        if (ReadFatEntry(c) == 0) return free_hint_ = c;
    for (uint32_t c = 2; c < std::min(free_hint_, cluster_count_ + 2); ++c)
        if (ReadFatEntry(c) == 0) return free_hint_ = c;
    return 0;
}

// Reads the whole FAT at each call, as no running count is kept.
uint32_t fatDrive::FreeClusters() {
    uint32_t n = 0;
    for (uint32_t c = 2; c < cluster_count_ + 2; ++c) n += ReadFatEntry(c) == 0;
    return n;
}

// Adds a cluster after last, or starts a new chain when last is 0. Last must be the real end of
// its chain, or the clusters behind it would be cut loose. The new cluster is marked as an end
// before it is linked, so the chain does not point to a free cluster in between, and it is freed
// again if the link cannot be written.
uint32_t fatDrive::AppendCluster(uint32_t last) {
    const uint32_t c = FindFreeCluster();
    if (!c || !WriteFatEntry(c, EndOfChain())) return 0;
    if (last && !WriteFatEntry(last, c)) {
        WriteFatEntry(c, 0);
        return 0;
    }
    // Old contents are cleared because a new directory cluster must read as end marks.
    uint8_t zeros[SECTOR] = {};
    for (uint32_t s = 0; s < sectors_per_cluster_; ++s) WriteSector(ClusterSector(c) + s, zeros);
    return c;
}

void fatDrive::FreeChain(uint32_t first) {
    for (uint32_t c = first, steps = 0; IsCluster(c) && steps <= cluster_count_; ++steps) {
        // The link must be read before the entry is cleared, which destroys it.
        const uint32_t next = NextCluster(c);
        WriteFatEntry(c, 0);
        // Lowers the hint to the lowest cluster freed, so the next search finds it first.
        free_hint_ = std::min(free_hint_, c);
        c = next;
    }
}

// Shortens a chain to keep clusters. With keep at 0 nothing remains, and the caller must forget
// its first cluster. Otherwise the end mark is written before the rest is freed, and a chain
// already short enough loses nothing.
void fatDrive::CutChain(uint32_t first, uint32_t keep) {
    if (keep == 0) {
        FreeChain(first);
        return;
    }
    const uint32_t last = ChainCluster(first, keep - 1, nullptr);
    if (!last) return;
    const uint32_t rest = NextCluster(last);
    WriteFatEntry(last, EndOfChain());
    if (rest) FreeChain(rest);
}

// ---- directories ------------------------------------------------------------------------------

uint64_t fatDrive::DirSector(uint32_t dir, uint32_t index, Chain* hint) {
    // A sector holds 16 entries, so entry 40 is in sector 2, slot 8. The root is a fixed run of
    // sectors with a set number of entries, while other directories are cluster chains: with two
    // sectors per cluster, sector 2 is the first of the second cluster. The result is 0 past the
    // end.
    const uint32_t sector = index / ENTRIES_PER_SECTOR;
    if (dir == 0) return index < root_entries_ ? root_start_ + sector : 0;
    const uint32_t cluster = ChainCluster(dir, sector / sectors_per_cluster_, hint);
    return cluster ? ClusterSector(cluster) + sector % sectors_per_cluster_ : 0;
}

// False means past the end or unreadable, without telling which, so loops over a directory simply
// stop on it.
bool fatDrive::ReadDirEntry(uint32_t dir, uint32_t index, FatDirEntry& entry, Chain* hint) {
    const uint64_t sector = DirSector(dir, index, hint);
    uint8_t buffer[SECTOR];
    if (!sector || !ReadSector(sector, buffer)) return false;
    std::memcpy(entry.raw, buffer + (index % ENTRIES_PER_SECTOR) * 32, 32);
    return true;
}

// The sector is read first because it also holds 15 other entries, which must be written back
// unchanged.
bool fatDrive::WriteDirEntry(uint32_t dir, uint32_t index, const FatDirEntry& entry) {
    const uint64_t sector = DirSector(dir, index, nullptr);
    uint8_t buffer[SECTOR];
    if (!sector || !ReadSector(sector, buffer)) return false;
    std::memcpy(buffer + (index % ENTRIES_PER_SECTOR) * 32, entry.raw, 32);
    return WriteSector(sector, buffer);
}

// The entry argument doubles as the scan buffer, so after a failed search it holds whatever was
// read last; the index is set only on a match. Testing the label bit passes over both volume
// labels and long-name entries.
bool fatDrive::FindEntry(uint32_t dir, const char name[11], FatDirEntry& entry, uint32_t& index) {
    Chain hint;
    for (uint32_t i = 0; ReadDirEntry(dir, i, entry, &hint); ++i) {
        if (entry.raw[0] == ENTRY_END) return false;
        if (entry.raw[0] == ENTRY_DELETED || (entry.Attributes() & ATTR_LABEL)) continue;
        if (EntryNameIs(entry, name)) {
            index = i;
            return true;
        }
    }
    return false;
}

// Uses the first deleted or end slot. An end slot can be taken without writing a new end mark, as
// the slot behind it is still unused.
bool fatDrive::StoreDirEntry(uint32_t dir, const FatDirEntry& entry, uint32_t* index) {
    Chain hint;
    FatDirEntry e;
    uint32_t i = 0;
    for (; ReadDirEntry(dir, i, e, &hint); ++i) {
        if (e.raw[0] != ENTRY_END && e.raw[0] != ENTRY_DELETED) continue;
        if (!WriteDirEntry(dir, i, entry)) return false;
        if (index) *index = i;
        return true;
    }
    if (dir == 0) return false;   // the root directory is full
    const uint32_t last = ChainCluster(dir, ChainLength(dir) - 1, nullptr);
    // A full subdirectory grows by a cluster. Here i is one past the last old entry, which is now
    // the first slot of that cluster: with one sector per cluster, entry 16.
    if (!last || !AppendCluster(last)) return false;
    if (!WriteDirEntry(dir, i, entry)) return false;
    if (index) *index = i;
    return true;
}

// Walks the path from the root, one directory at a time; with parent set, the last component is
// left out. "GAMES\SAVE\A.DAT" then ends at SAVE, while a plain "A.DAT" gives 0, the root. Empty
// components are skipped, so doubled or trailing backslashes do no harm. On failure the cluster is
// that of the last directory reached.
bool fatDrive::LookupDirCluster(const char* path, uint32_t& cluster, bool parent) {
    cluster = 0;
    std::string rest(path);
    if (parent) {
        const size_t slash = rest.rfind('\\');
        rest = slash == std::string::npos ? std::string() : rest.substr(0, slash);
    }
    size_t start = 0;
    while (start < rest.size()) {
        size_t end = rest.find('\\', start);
        if (end == std::string::npos) end = rest.size();
        const std::string component = rest.substr(start, end - start);
        start = end + 1;
        if (component.empty()) continue;
        char name[11];
        ToEntryName(component.c_str(), name);
        FatDirEntry e;
        uint32_t index = 0;
        if (!FindEntry(cluster, name, e, index) || !(e.Attributes() & ATTR_DIR)) return false;
        const uint32_t next = e.FirstCluster();
        // A first cluster of 0 leads to the root; any other number must be a cluster of this
        // volume.
        if (next != 0 && !IsCluster(next)) return false;
        cluster = next;
    }
    return true;
}

bool fatDrive::LookupEntry(const char* path, FatDirEntry& entry, uint32_t& dir, uint32_t& index) {
    // The root has no entry of its own, so an empty path fails. False can mean a missing directory
    // or just a missing name; callers that need to know ask LookupDirCluster again.
    if (!path[0] || !LookupDirCluster(path, dir, true)) return false;
    char name[11];
    ToEntryName(LastComponent(path), name);
    return FindEntry(dir, name, entry, index);
}

bool fatDrive::LookupFile(const char* path, FatDirEntry& entry, uint32_t& dir, uint32_t& index) {
    return LookupEntry(path, entry, dir, index) && !(entry.Attributes() & ATTR_DIR);
}

// Goes on from the entry number in the DTA and fills in the next match.
bool fatDrive::ScanDirectory(DiskTransferArea& dta, uint32_t dir) {
    uint8_t mask = 0;
    char pattern[13];
    dta.GetSearchParams(&mask, pattern);
    FatDirEntry e;
    Chain hint;
    for (uint32_t i = dta.DirEntryNumber();; ++i) {
        if (i > 0xFFFF || !ReadDirEntry(dir, i, e, &hint)) return Fail(DOSERR_NO_MORE_FILES);
        // Stored before the entry is examined, so the next call starts behind it whether or not it
        // matches.
        dta.SetDirEntryNumber(static_cast<uint16_t>(i + 1));
        if (e.raw[0] == ENTRY_END) return Fail(DOSERR_NO_MORE_FILES);
        if (e.raw[0] == ENTRY_DELETED || (e.Attributes() & ATTR_LABEL)) continue;
        // Hidden, system and directory entries show only if the mask asks for each such bit they
        // have. A hidden directory (0x12) under a mask of 0x10 leaves 0x02 and is skipped;
        // read-only and archive bits do not matter.
        if (e.Attributes() & ATTR_HIDDEN_SYSTEM_DIR & ~mask) continue;
        const std::string name = ShownName(e);
        if (!DOS_WildcardMatch(name.c_str(), pattern)) continue;
        dta.SetResult(name.c_str(), e.Size(), e.Date(), e.Time(), e.Attributes());
        return true;
    }
}

// ---- the drive's operations -------------------------------------------------------------------

bool fatDrive::OpenFile(DOS_File** file, const char* path, uint32_t flags) {
    FatDirEntry e;
    uint32_t dir = 0, index = 0;
    if (!LookupFile(path, e, dir, index)) return Fail(DOSERR_FILE_NOT_FOUND);
    // A read-only file can be opened for reading only. The new fatFile is given the entry's
    // directory and index, by which it later updates the entry.
    if ((flags & ACCESS_MASK) != ACCESS_READ && (e.Attributes() & DOS_ATTR_READ_ONLY)) return Fail(DOSERR_ACCESS_DENIED);
    *file = new fatFile(this, e, dir, index, flags);
    return true;
}

bool fatDrive::CreateFile(DOS_File** file, const char* path, uint16_t attributes) {
    // Put back at the end, so a successful create leaves the error code as it found it.
    const uint16_t saved_error = DOS_ErrorCode();
    FatDirEntry e;
    uint32_t dir = 0, index = 0;
    uint16_t time = 0, date = 0;
    NowStamp(time, date);
    if (LookupEntry(path, e, dir, index)) {
        if (e.Attributes() & (ATTR_DIR | ATTR_LABEL)) return Fail(DOSERR_ACCESS_DENIED);
        // Truncation gives the clusters back, as DOS does.
        FreeChain(e.FirstCluster());
        // The chain is already free here, so the entry must stop pointing to it before the entry
        // is written back.
        e.SetFirstCluster(0);
        e.SetSize(0);
        e.raw[11] = static_cast<uint8_t>(attributes);
        e.SetTimeDate(time, date);
        if (!WriteDirEntry(dir, index, e)) return Fail(DOSERR_ACCESS_DENIED);
    } else {
        // The lookup above fails both for a new name and for a missing directory; this one tells
        // them apart and sets dir for the new entry.
        if (!LookupDirCluster(path, dir, true)) return Fail(DOSERR_PATH_NOT_FOUND);
        // The failed lookup left another file's bytes in e. Cleared, the entry has size 0 and no
        // cluster; the first write adds one.
        e = FatDirEntry{};
        ToEntryName(LastComponent(path), reinterpret_cast<char*>(e.raw));
        e.raw[11] = static_cast<uint8_t>(attributes);
        e.SetTimeDate(time, date);
        if (!StoreDirEntry(dir, e, &index)) return Fail(DOSERR_ACCESS_DENIED);
    }
    *file = new fatFile(this, e, dir, index, ACCESS_READ_WRITE);
    DOS_SetErrorCode(saved_error);
    return true;
}

bool fatDrive::RemoveFile(const char* path) {
    FatDirEntry e;
    uint32_t dir = 0, index = 0;
    if (!LookupFile(path, e, dir, index)) return Fail(DOSERR_FILE_NOT_FOUND);
    if (e.Attributes() & DOS_ATTR_READ_ONLY) return Fail(DOSERR_ACCESS_DENIED);
    const uint32_t first = e.FirstCluster();
    // The entry is marked deleted before its clusters are freed. If that write fails, the file is
    // still whole.
    e.raw[0] = ENTRY_DELETED;
    if (!WriteDirEntry(dir, index, e)) return Fail(DOSERR_ACCESS_DENIED);
    FreeChain(first);
    return true;
}

bool fatDrive::MakeDirectory(const char* path) {
    FatDirEntry e;
    uint32_t parent = 0, index = 0;
    if (!path[0] || LookupEntry(path, e, parent, index)) return Fail(DOSERR_ACCESS_DENIED);
    if (!LookupDirCluster(path, parent, true)) return Fail(DOSERR_PATH_NOT_FOUND);
    // The cluster comes first, as the entry must name it. Its zeroed contents already end the
    // directory behind the two entries written below.
    const uint32_t cluster = AppendCluster(0);
    if (!cluster) return Fail(DOSERR_ACCESS_DENIED);
    uint16_t time = 0, date = 0;
    NowStamp(time, date);
    FatDirEntry self;
    ToEntryName(LastComponent(path), reinterpret_cast<char*>(self.raw));
    self.raw[11] = ATTR_DIR;
    self.SetFirstCluster(cluster);
    self.SetTimeDate(time, date);
    if (!StoreDirEntry(parent, self)) {
        // With no entry to name it, the new cluster would stay in use for good.
        FreeChain(cluster);
        return Fail(DOSERR_ACCESS_DENIED);
    }
    FatDirEntry dot = self, dotdot = self;
    // Written directly, because ToEntryName would treat the dot as the start of the extension.
    std::memcpy(dot.raw, ".          ", 11);
    std::memcpy(dotdot.raw, "..         ", 11);
    // For a directory in the root this stores 0, the number that stands for the root throughout.
    dotdot.SetFirstCluster(parent);
    return WriteDirEntry(cluster, 0, dot) && WriteDirEntry(cluster, 1, dotdot);
}

bool fatDrive::RemoveDirectory(const char* path) {
    FatDirEntry e;
    uint32_t parent = 0, index = 0;
    if (!LookupEntry(path, e, parent, index) || !(e.Attributes() & ATTR_DIR)) return Fail(DOSERR_PATH_NOT_FOUND);
    const uint32_t cluster = e.FirstCluster();
    if (!IsCluster(cluster)) return Fail(DOSERR_ACCESS_DENIED);
    FatDirEntry inner;
    Chain hint;
    // Starts at 2 to skip the "." and ".." entries. Deleted entries do not count, but anything
    // else before the end mark means the directory is not empty.
    for (uint32_t i = 2; ReadDirEntry(cluster, i, inner, &hint); ++i) {
        if (inner.raw[0] == ENTRY_END) break;
        if (inner.raw[0] != ENTRY_DELETED) return Fail(DOSERR_ACCESS_DENIED);
    }
    e.raw[0] = ENTRY_DELETED;
    if (!WriteDirEntry(parent, index, e)) return Fail(DOSERR_ACCESS_DENIED);
    FreeChain(cluster);
    return true;
}

// An empty path is the root, so it gives true.
bool fatDrive::IsDirectory(const char* path) {
    uint32_t cluster = 0;
    return LookupDirCluster(path, cluster, false);
}

bool fatDrive::SearchFirst(const char* dir, DiskTransferArea& dta, bool) {
    uint8_t mask = 0;
    char pattern[13];
    dta.GetSearchParams(&mask, pattern);
    // Only a mask of exactly the volume bit asks for the label, which is answered without reading
    // the directory. With more bits set, the search is an ordinary one and passes over labels.
    if (mask == DOS_ATTR_VOLUME) {
        const char* label = VolumeLabel();
        if (!label[0]) return Fail(DOSERR_NO_MORE_FILES);
        dta.SetResult(label, 0, 0, 0, DOS_ATTR_VOLUME);
        return true;
    }
    uint32_t cluster = 0;
    // The DTA has 16 bits for the cluster, so a directory beyond 0xFFFF could not be continued and
    // is refused.
    if (!LookupDirCluster(dir, cluster, false) || cluster > 0xFFFF) return Fail(DOSERR_PATH_NOT_FOUND);
    // ScanDirectory starts from this number, so it must be reset before the call.
    dta.SetDirEntryNumber(0);
    dta.SetDirCluster(static_cast<uint16_t>(cluster));
    return ScanDirectory(dta, cluster);
}

// The search state is in the DTA and not in the drive, so several searches can run side by side.
bool fatDrive::SearchNext(DiskTransferArea& dta) {
    // The position lives in guest memory: a cluster outside the volume ends the search.
    const uint32_t cluster = dta.DirCluster();
    if (cluster != 0 && !IsCluster(cluster)) return Fail(DOSERR_NO_MORE_FILES);
    return ScanDirectory(dta, cluster);
}

bool fatDrive::GetAttributes(const char* path, uint16_t* attributes) {
    // The root has no entry to look up, so its attributes are given directly.
    if (!path[0]) {
        *attributes = ATTR_DIR;
        return true;
    }
    FatDirEntry e;
    uint32_t dir = 0, index = 0;
    if (!LookupEntry(path, e, dir, index)) return Fail(DOSERR_FILE_NOT_FOUND);
    *attributes = e.Attributes();
    return true;
}

bool fatDrive::RenameEntry(const char* old_path, const char* new_path) {
    FatDirEntry e, existing;
    uint32_t old_dir = 0, old_index = 0, new_dir = 0, new_index = 0;
    // Only files are renamed; a directory is reported as not found.
    if (!LookupFile(old_path, e, old_dir, old_index)) return Fail(DOSERR_FILE_NOT_FOUND);
    // A taken name is refused, even when it is the file's own.
    if (LookupEntry(new_path, existing, new_dir, new_index)) return Fail(DOSERR_ACCESS_DENIED);
    if (!LookupDirCluster(new_path, new_dir, true)) return Fail(DOSERR_PATH_NOT_FOUND);
    FatDirEntry renamed = e;
    ToEntryName(LastComponent(new_path), reinterpret_cast<char*>(renamed.raw));
    if (new_dir == old_dir) {
        // In place: no moment with two entries for one chain.
        return WriteDirEntry(old_dir, old_index, renamed) || Fail(DOSERR_ACCESS_DENIED);
    }
    // The new entry is stored before the old one is marked deleted, so a full target directory
    // leaves the file under its old name. The clusters move with the entry and are not freed.
    if (!StoreDirEntry(new_dir, renamed)) return Fail(DOSERR_ACCESS_DENIED);
    e.raw[0] = ENTRY_DELETED;
    return WriteDirEntry(old_dir, old_index, e) || Fail(DOSERR_ACCESS_DENIED);
}

// Counts above 65535 are capped to fit the 16-bit results. Each call reads the whole FAT for the
// free count.
bool fatDrive::SpaceInfo(uint16_t* bytes_per_sector, uint8_t* sectors_per_cluster, uint16_t* total_clusters,
                         uint16_t* free_clusters) {
    *bytes_per_sector = static_cast<uint16_t>(SECTOR);
    *sectors_per_cluster = sectors_per_cluster_;
    *total_clusters = static_cast<uint16_t>(std::min<uint32_t>(cluster_count_, 0xFFFF));
    *free_clusters = static_cast<uint16_t>(std::min<uint32_t>(FreeClusters(), 0xFFFF));
    return true;
}

bool fatDrive::HasFile(const char* path) {
    FatDirEntry e;
    uint32_t dir = 0, index = 0;
    return LookupFile(path, e, dir, index);
}

bool fatDrive::StatFile(const char*, FileStatRecord*) { return false; }

// ---- files ------------------------------------------------------------------------------------

fatFile::fatFile(fatDrive* drive, const FatDirEntry& entry, uint32_t dir, uint32_t index, uint32_t open_flags)
    : drive_(drive), first_cluster_(entry.FirstCluster()), size_(entry.Size()), dir_(dir), index_(index) {
    // A file without clusters has no bytes, whatever its entry claims.
    if (!drive_->IsCluster(first_cluster_)) {
        first_cluster_ = 0;
        size_ = 0;
    }
    flags = open_flags;
    time = entry.Time();
    date = entry.Date();
    attr = entry.Attributes();
    open = true;
}

// Turns a byte position into a sector of the image, or 0 if there is none. With four sectors per
// cluster, position 5000 is in cluster place 2 (5000 / 2048) with 904 bytes over, so in its second
// sector. With grow set, missing clusters are added; a new first cluster is known only here until
// UpdateEntry stores it.
uint64_t fatFile::SectorAt(uint32_t position, bool grow) {
    const uint32_t cluster_bytes = SECTOR * drive_->sectors_per_cluster_;
    const uint32_t wanted = position / cluster_bytes;
    if (!first_cluster_) {
        if (!grow || !(first_cluster_ = drive_->AppendCluster(0))) return 0;
        chain_ = {};
    }
    uint32_t cluster = drive_->ChainCluster(first_cluster_, wanted, &chain_);
    if (!cluster && grow) {
        // Clusters are added only up to the one this byte needs.
        uint32_t length = drive_->ChainLength(first_cluster_);
        uint32_t last = drive_->ChainCluster(first_cluster_, length - 1, &chain_);
        // With one cluster present and place 3 wanted, three are appended and last ends at place
        // 3. If the volume fills up, last becomes 0, and the clusters added so far stay in the
        // chain.
        while (last && length <= wanted) {
            last = drive_->AppendCluster(last);
            ++length;
        }
        cluster = last;
        // The appends moved the generation, so the hint is set anew with the current one.
        if (cluster) chain_ = {wanted, cluster, drive_->Generation()};
    }
    if (!cluster) return 0;
    return drive_->ClusterSector(cluster) + (position % cluster_bytes) / SECTOR;
}

// Keeps one sector for this file. The generation check brings in changes made through another
// handle. Sector 0 holds no file data, so 0 can mean that nothing is loaded.
bool fatFile::Load(uint64_t sector) {
    if (loaded_ == sector && loaded_generation_ == drive_->Generation()) return true;
    loaded_ = 0;
    if (!drive_->ReadSector(sector, buffer_)) return false;
    loaded_ = sector;
    loaded_generation_ = drive_->Generation();
    return true;
}

bool fatFile::Read(uint8_t* data, uint16_t* size) {
    if ((flags & ACCESS_MASK) == ACCESS_WRITE) return Fail(DOSERR_ACCESS_DENIED);
    // At or past the end this is 0, and the read succeeds with no bytes. With 1000 bytes in the
    // file and the position at 900, a request for 512 gets 100.
    uint32_t want = position_ < size_ ? std::min<uint32_t>(*size, size_ - position_) : 0;
    uint32_t done = 0;
    while (done < want) {
        const uint64_t sector = SectorAt(position_, false);
        if (!sector || !Load(sector)) break;
        const uint32_t in = position_ % SECTOR;
        // Each step stops at a sector border: 100 bytes from position 500 are copied as 12 and
        // then 88.
        const uint32_t n = std::min(want - done, SECTOR - in);
        std::memcpy(data + done, buffer_ + in, n);
        done += n;
        position_ += n;
    }
    *size = static_cast<uint16_t>(done);
    return true;
}

// Writes from the current position, adding clusters as needed, and returns how many bytes got
// through. A null data pointer writes zeros. Position and size move only after a sector is
// written, so they stay right when it stops early.
uint32_t fatFile::Put(const uint8_t* data, uint32_t n) {
    uint32_t done = 0;
    while (done < n) {
        const uint64_t sector = SectorAt(position_, true);
        if (!sector) break;
        const uint32_t in = position_ % SECTOR;
        const uint32_t chunk = std::min(n - done, SECTOR - in);
        // A whole sector needs no read first.
        if (chunk < SECTOR && !Load(sector)) break;
        if (data) std::memcpy(buffer_ + in, data + done, chunk);
        else std::memset(buffer_ + in, 0, chunk);
        if (!drive_->WriteSector(sector, buffer_)) {
            // The buffer now differs from the disk and must not be taken for the sector's
            // contents.
            loaded_ = 0;
            break;
        }
        loaded_ = sector;
        loaded_generation_ = drive_->Generation();
        done += chunk;
        position_ += chunk;
        size_ = std::max(size_, position_);
    }
    return done;
}

void fatFile::Truncate() {
    const uint32_t cluster_bytes = SECTOR * drive_->sectors_per_cluster_;
    // Rounded up, so a partly used cluster stays: with 2048-byte clusters, position 2048 keeps
    // one, 2049 keeps two and 0 keeps none.
    const uint32_t keep = (position_ + cluster_bytes - 1) / cluster_bytes;
    if (first_cluster_) drive_->CutChain(first_cluster_, keep);
    if (keep == 0) first_cluster_ = 0;
    size_ = position_;
    // The hint may name a cluster that was just freed.
    chain_ = {};
}

// The entry is read afresh so that only size, first cluster and perhaps the time change, and a
// name or attributes altered since the open are kept. A pending time is stored as it stands unless
// stamp_now replaces it.
void fatFile::UpdateEntry(bool stamp_now) {
    FatDirEntry e;
    if (!drive_->ReadDirEntry(dir_, index_, e)) return;
    e.SetSize(size_);
    e.SetFirstCluster(first_cluster_);
    if (stamp_now) NowStamp(time, date);
    if (stamp_now || HasPendingDateTime()) e.SetTimeDate(time, date);
    drive_->WriteDirEntry(dir_, index_, e);
}

bool fatFile::Write(const uint8_t* data, uint16_t* size) {
    if ((flags & ACCESS_MASK) == ACCESS_READ) return Fail(DOSERR_ACCESS_DENIED);
    // Set before anything is written, so Close stamps the time even if the disk turns out to be
    // full.
    written_ = true;
    if (*size == 0) {
        // Writing nothing sets the size to the position: cut, or grown with zeros.
        if (position_ < size_) {
            Truncate();
        } else if (position_ > size_) {
            const uint32_t target = position_;
            // Put starts at the position, so it is moved back to the old end for the zeros and
            // then restored, even if not all of them fitted.
            position_ = size_;
            Put(nullptr, target - size_);
            position_ = target;
        }
        UpdateEntry(false);
        return true;
    }
    if (position_ > size_) {
        // The gap is filled with zeros, or nothing is written when it does not fit.
        const uint32_t cluster_bytes = SECTOR * drive_->sectors_per_cluster_;
        // Clusters needed to hold the byte at the position itself: position 4096 with 2048-byte
        // clusters needs three. Only the gap and the first new byte are checked; if the rest does
        // not fit, the write ends short. A full disk is reported by a smaller count, not by an
        // error.
        const uint64_t needed = (uint64_t{position_} + 1 + cluster_bytes - 1) / cluster_bytes;
        const uint32_t have = drive_->ChainLength(first_cluster_);
        if (needed > have && needed - have > drive_->FreeClusters()) {
            *size = 0;
            return true;
        }
        const uint32_t target = position_;
        position_ = size_;
        // When this succeeds, Put has brought the position back to the target, where the data
        // goes.
        if (Put(nullptr, target - size_) < target - size_) {
            UpdateEntry(false);
            *size = 0;
            return true;
        }
    }
    *size = static_cast<uint16_t>(Put(data, *size));
    // Size and first cluster go to the directory after each write, so a later open sees them; the
    // time waits for Close.
    UpdateEntry(false);
    return true;
}

// Offsets are added modulo 2^32, so negative ones work: 0xFFFFFFF6 from the end of a 100-byte file
// gives 90. A position past the end is allowed; reads there give nothing, and a write fills the
// gap.
bool fatFile::Seek(uint32_t* position, uint32_t type) {
    uint32_t p = 0;
    switch (type) {
    case 0: p = *position; break;
    case 1: p = position_ + *position; break;
    case 2: p = size_ + *position; break;
    default: return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
    }
    position_ = p;
    *position = p;
    return true;
}

bool fatFile::Close() {
    // Other references still use the file, so the entry is settled by the last one to close.
    if (refs > 1) return true;
    // A written file gets the current time unless a pending one was set, which then wins. Clearing
    // written_ afterwards keeps a second close from stamping again.
    if (written_ || HasPendingDateTime()) UpdateEntry(written_ && !HasPendingDateTime());
    written_ = false;
    return true;
}
