// The disk BIOS: disk images, the four BIOS drive slots, the swap list and INT 13h.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bios/bios_data.h"
#include "bios/bios_internal.h"
#include "bios/diskimage.h"
#include "chipset/cmos.h"
#include "chipset/memory.h"
#include "doskernel/drives.h"
#include "frontend/log.h"
#include "frontend/sdl_mapper.h"
#include "machine/callback.h"
#include "machine/runloop.h"
#include "processor/recompiler/dynrec.h"

using namespace bios_reg;

// Answers INT 13h from host image files. Attach opens a file or returns the live image for it, and
// the image then sits in DiskImageSlots, where slots 0-1 are floppies and 2-3 hard disks. The
// handler maps DL to a slot and turns CHS registers into sector numbers for pread and pwrite. It
// copies through guest memory and keeps the last result in disk_state for function 01h.
// BIOS_DiskInit must run before the hard disk tables can be filled, and the swap hotkey refills
// the floppy slots from DiskSwapList.
const FloppyGeometry FloppyGeometryTable[11] = {
    {160, 8, 1, 40, 0},   {180, 9, 1, 40, 0},   {200, 10, 1, 40, 0}, {320, 8, 2, 40, 1},
    {360, 9, 2, 40, 1},   {400, 10, 2, 40, 1},  {720, 9, 2, 80, 3},  {1200, 15, 2, 80, 2},
    {1440, 18, 2, 80, 4}, {2880, 36, 2, 80, 6}, {0, 0, 0, 0, 0},
};

std::shared_ptr<DiskImage> DiskImageSlots[DISK_SLOT_COUNT];
DiskSwapListState DiskSwapList;

namespace {

constexpr uint8_t CMOS_EQUIPMENT = 0x14;
constexpr uint16_t EQUIP_FLOPPY = 0x0001;
constexpr uint16_t EQUIP_FLOPPY_COUNT = 0x00C0;
constexpr uint16_t EQUIP_TWO_FLOPPIES = 0x0040;
constexpr uint8_t HARD_DISKS_REPORTED = 2;
constexpr uint32_t PARAM_TABLE_SIZE = 16;
constexpr int HOTKEY_F4 = 3, HOTKEY_MOD1 = 1;

// Module state between calls. Destroying the hooks puts it back to these defaults.
struct DiskBiosState {
    uint8_t last_status = 0;
    // Armed by function 17h and used up by the next sector read that gets as far as the image.
    bool read_fails_once = false;
    uint32_t table_numbers[2] = {0, 0};
    // True only while table_numbers holds allocated callback slots, so it guards both filling and
    // freeing them.
    bool tables = false;
};
DiskBiosState disk_state;

// Every image alive, so that a host file attached twice is one image.
std::vector<std::weak_ptr<DiskImage>> attached_images;

// The count field holds drives minus one: the first floppy turns 0000h into 0001h, the second
// gives 0041h, and further ones leave it there. The low byte goes to CMOS too, so both copies
// agree.
void CountFloppyDrive() {
    uint16_t equipment = BDA_Word(bda::EQUIPMENT);
    if (equipment & EQUIP_FLOPPY) equipment = (equipment & ~EQUIP_FLOPPY_COUNT) | EQUIP_TWO_FLOPPIES;
    else equipment |= EQUIP_FLOPPY;
    BDA_SetWord(bda::EQUIPMENT, equipment);
    CMOS_SetRegister(CMOS_EQUIPMENT, static_cast<uint8_t>(equipment));
}

// Returns -1 for other drive numbers, which the handler turns into a null image.
int SlotOfDrive(uint8_t dl) {
    switch (dl) {
    case 0x00: return 0;
    case 0x01: return 1;
    case 0x80: return 2;
    case 0x81: return 3;
    default: return -1;
    }
}

// Counts held slots, even those whose image is not active; Usable is the stricter test.
bool AnyImage() {
    return std::any_of(std::begin(DiskImageSlots), std::end(DiskImageSlots), [](const auto& s) { return s != nullptr; });
}

// A floppy image of unknown size can sit in a slot without ever becoming active, so a null check
// alone is not enough.
bool Usable(const DiskImage* image) { return image && image->Active(); }

// Carry is set in the flags saved on the guest's stack, because the interrupt return reloads the
// flags from there. last_status is left alone.
void Answer(uint8_t ah, bool carry) {
    SetAH(ah);
    CALLBACK_SetStackedCF(carry);
}

// Leaves AH untouched; Read and Write put FFh there afterwards, while functions 00h and 04h keep
// their function number in it.
void DriveAbsent() {
    disk_state.last_status = DISK_BAD_COMMAND;
    CALLBACK_SetStackedCF(true);
}

// Buffer bytes at ES:BX, the offset wrapping inside the segment.
uint32_t BufferAddress(uint32_t offset) { return guest_segs.base[SEG_ES] + (offset & 0xFFFF); }

void Transfer(DiskImage* image, bool write) {
    const uint32_t head = DH();
    // CL bits 6-7 are cylinder bits 8-9: CH=34h with CL=41h gives 100h | 34h = cylinder 308,
    // sector 1.
    const uint32_t cylinder = (static_cast<uint32_t>(CL() & 0xC0) << 2) | CH();
    const uint32_t sector = CL() & 0x3F;
    // Only the starting sector is checked against the geometry. Later sectors of the request are
    // bounded by the image's sector count alone.
    if (!image->ChsInside(head, cylinder, sector)) {
        disk_state.last_status = DISK_NOT_FOUND;
        Answer(DISK_NOT_FOUND, true);
        return;
    }
    uint8_t buffer[DISK_SECTOR_SIZE];
    for (uint32_t j = 0; j < AL(); ++j) {
        // The sum may pass FFFFh; BufferAddress wraps it. With BX=FF00h, byte 256 of the first
        // sector lands at offset 0.
        const uint32_t base = BX() + DISK_SECTOR_SIZE * j;
        uint8_t status;
        if (write) {
            for (uint32_t k = 0; k < DISK_SECTOR_SIZE; ++k) buffer[k] = MEMORY_ReadByte(BufferAddress(base + k));
            // sector + j may run past the end of the track, and the linear formula then carries on
            // under the next head. With 18 sectors and 2 heads, head 0 sector 19 is sector 18 of
            // the image, the same as head 1 sector 1.
            status = image->WriteChs(head, cylinder, sector + j, buffer);
        } else {
            status = image->ReadChs(head, cylinder, sector + j, buffer);
        }
        disk_state.last_status = status;
        // The status test comes before the copy to the guest, so a failing sector leaves its part
        // of the buffer unchanged, while sectors already copied stay. The one-time failure is
        // cleared here whichever cause applied.
        if (!write && (status != DISK_OK || disk_state.read_fails_once)) {
            GFX_PrintLog("Error in disk read");
            disk_state.read_fails_once = false;
            Answer(DISK_NOT_FOUND, true);
            return;
        }
        if (status != DISK_OK) {
            Answer(status, true);
            return;
        }
        if (!write)
            for (uint32_t k = 0; k < DISK_SECTOR_SIZE; ++k) MEMORY_WriteByte(BufferAddress(base + k), buffer[k]);
    }
    Answer(DISK_OK, false);
}

// A zero count is refused before the drive is looked at, whereas Write accepts it as a successful
// no-op on a usable drive.
void Read(DiskImage* image) {
    if (AL() == 0) {
        Answer(DISK_BAD_COMMAND, true);
        return;
    }
    if (!AnyImage() && (DL() & 0x80) && DH() == 0 && (CL() & 0x3F) == 1) {
        // No disk at all: the request succeeds as before, but with zeros, never with the caller's
        // old buffer as if it were a boot sector.
        for (uint32_t k = 0; k < DISK_SECTOR_SIZE * AL(); ++k) MEMORY_WriteByte(BufferAddress(BX() + k), 0);
        Answer(DISK_OK, false);
        return;
    }
    if (!Usable(image)) {
        DriveAbsent();
        SetAH(0xFF);
        return;
    }
    Transfer(image, false);
}

// The drive is checked before the count, so a zero-sector write to an absent drive still fails.
void Write(DiskImage* image) {
    if (!Usable(image)) {
        DriveAbsent();
        SetAH(0xFF);
        return;
    }
    if (AL() == 0) {
        Answer(DISK_OK, false);
        return;
    }
    Transfer(image, true);
}

void Parameters(DiskImage* image) {
    if (!Usable(image)) {
        disk_state.last_status = DISK_BAD_DRIVE;
        Answer(DISK_BAD_DRIVE, true);
        return;
    }
    SetAX(0);
    SetLow8(guest_regs.ebx, image->BiosFloppyType());
    // The guest gets the highest cylinder number, not the count, and the test keeps 0 from
    // wrapping.
    const uint32_t c = image->cylinders ? image->cylinders - 1 : 0;
    SetCH(static_cast<uint8_t>(c));
    // Cylinder bits 8-9 go to CL bits 6-7, the reverse of the decoding in Transfer: 1023 gives
    // CH=FFh and C0h in CL.
    SetCL(static_cast<uint8_t>((image->sectors & 0x3F) | ((c >> 2) & 0xC0)));
    SetDH(static_cast<uint8_t>(image->heads ? image->heads - 1 : 0));
    disk_state.last_status = 0;
    // DL is still the drive number here, so the group must be picked before DL is overwritten with
    // the count of usable slots in that group.
    const unsigned first = (DL() & 0x80) ? 2 : 0;
    SetDL(static_cast<uint8_t>(Usable(DiskImageSlots[first].get()) + Usable(DiskImageSlots[first + 1].get())));
    CALLBACK_SetStackedCF(false);
}

// The tables lie in ROM: written straight into guest memory.
void PutTableByte(uint32_t at, uint32_t value) {
    // Addresses beyond guest RAM are dropped, since the next line indexes the host array directly.
    if (at >= MEMORY_PageCount() * 4096u) return;
    GuestMemoryBase[at] = static_cast<uint8_t>(value);
    // A direct store bypasses the normal write path, so code translated from this byte has to be
    // discarded by hand.
    DYNREC_InvalidatePhysical(at, 1);
}
void PutTableWord(uint32_t at, uint32_t value) {
    PutTableByte(at, value);
    PutTableByte(at + 1, value >> 8);
}

// Only the first disk gets the full table. For the second just the geometry is written, and its
// other bytes keep the zeros from BIOS_DiskInit.
void WriteParamTable(uint32_t number, const DiskImage& image, bool first_disk) {
    const uint32_t t = CALLBACK_StubPhys(number);
    PutTableWord(t + 0x00, image.cylinders);
    PutTableByte(t + 0x02, image.heads);
    PutTableByte(t + 0x0E, image.sectors);
    if (!first_disk) return;
    PutTableWord(t + 0x03, 0);
    PutTableWord(t + 0x05, 0xFFFF);   // no write precompensation
    PutTableByte(t + 0x07, 0);
    // Bit 3 is set for more than eight heads, so 16 heads give C8h.
    PutTableByte(t + 0x08, image.heads < 9 ? 0xC0 : 0xC8);
    PutTableWord(t + 0x0C, image.cylinders);   // landing zone
}

// Drops this module's owning references only. An image still held elsewhere stays open, and Attach
// can find it again.
void ForgetAttachedImages() {
    for (auto& s : DiskImageSlots) s.reset();
    for (auto& e : DiskSwapList.entries) e.reset();
    DiskSwapList.position = 0;
    DiskSwapList.swapped = false;
}

}  // namespace

// ---- DiskImage --------------------------------------------------------------------------------

DiskImage::DiskImage(int fd, const char* name, uint64_t size_bytes, bool hard_disk, bool read_only)
    : fd_(fd), hard_disk_(hard_disk), read_only_(read_only), size_(size_bytes) {
    // strncpy does not terminate a name that fills the buffer, so the last byte is set by hand.
    strncpy(name_, name ? name : "", sizeof(name_) - 1);
    name_[sizeof(name_) - 1] = 0;
    struct stat st;
    if (fd_ >= 0 && fstat(fd_, &st) == 0) {
        // Device and inode identify the host file whatever path names it; Attach compares them.
        device_ = st.st_dev;
        inode_ = st.st_ino;
    }
    // A hard disk gets no geometry from its size; it becomes active through AssignGeometry.
    if (hard_disk_) return;
    const uint64_t kb = size_bytes / 1024;
    // The row with kb 0 ends the search. An image that matches no row gets no geometry and is not
    // activated here.
    for (uint8_t i = 0; FloppyGeometryTable[i].kb; ++i) {
        const FloppyGeometry& row = FloppyGeometryTable[i];
        // The division rounds down, so a 1440 KB image with up to 2047 extra bytes still matches.
        if (kb != row.kb && kb != row.kb + 1) continue;
        if (kb != row.kb) GFX_PrintLog("ImageLoader: image file with additional data, might not load!");
        floppy_type_ = i;
        heads = row.heads;
        cylinders = row.cylinders;
        sectors = row.sectors;
        active_ = true;
        CountFloppyDrive();
        return;
    }
}

DiskImage::~DiskImage() {
    if (fd_ >= 0) close(fd_);
}

// Returns null unless the path is a regular file that can be opened. For a file already attached,
// the existing image comes back with the hard_disk and read-only settings of its first attach.
std::shared_ptr<DiskImage> DiskImage::Attach(const std::string& path, bool hard_disk, bool allow_read_only) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    // The list holds weak references, so it never keeps a file open; dead entries are pruned
    // before the search.
    attached_images.erase(std::remove_if(attached_images.begin(), attached_images.end(),
                                         [](const std::weak_ptr<DiskImage>& w) { return w.expired(); }),
                          attached_images.end());
    for (const auto& w : attached_images) {
        auto image = w.lock();
        if (image && image->device_ == st.st_dev && image->inode_ == st.st_ino) return image;
    }
    bool read_only = false;
    // O_NONBLOCK keeps the open from hanging should the path have become a FIFO since the stat.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && allow_read_only) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        read_only = true;
    }
    if (fd < 0) return nullptr;
    // Checked again on the descriptor, because the path may name something else by now; the size
    // used below comes from this second look.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    auto image = std::make_shared<DiskImage>(fd, path.c_str(), static_cast<uint64_t>(st.st_size), hard_disk, read_only);
    attached_images.push_back(image);
    return image;
}

uint8_t DiskImage::ReadLba(uint64_t sector, uint8_t* buffer) {
    if (sector >= SectorCount()) return DISK_NOT_FOUND;
    const off_t at = static_cast<off_t>(sector * DISK_SECTOR_SIZE);
    size_t done = 0;
    while (done < DISK_SECTOR_SIZE) {
        const ssize_t n = pread(fd_, buffer + done, DISK_SECTOR_SIZE - done, at + static_cast<off_t>(done));
        // End of file and a read error both end the loop. Only a read that got no bytes at all
        // fails.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done == 0) return DISK_NOT_FOUND;
    std::memset(buffer + done, 0, DISK_SECTOR_SIZE - done);   // the file shrank under us
    return DISK_OK;
}

uint8_t DiskImage::WriteLba(uint64_t sector, const uint8_t* buffer) {
    // Write protection is reported ahead of a bad sector number.
    if (read_only_) return DISK_WRITE_PROTECTED;
    if (sector >= SectorCount()) return DISK_NOT_FOUND;
    // Raised before the data goes out, so a write that fails halfway also counts as a change.
    ++write_generation_;
    const off_t at = static_cast<off_t>(sector * DISK_SECTOR_SIZE);
    size_t done = 0;
    while (done < DISK_SECTOR_SIZE) {
        const ssize_t n = pwrite(fd_, buffer + done, DISK_SECTOR_SIZE - done, at + static_cast<off_t>(done));
        if (n <= 0) return DISK_WRITE_FAILED;
        done += static_cast<size_t>(n);
    }
    return DISK_OK;
}

uint8_t DiskImage::ReadChs(uint32_t head, uint32_t cylinder, uint32_t sector, uint8_t* buffer) {
    // CHS sectors start at 1, hence the minus one. With 2 heads and 18 sectors, cylinder 1, head
    // 0, sector 1 is sector 36. The 64-bit cast keeps large geometries from overflowing.
    const uint64_t lba = (static_cast<uint64_t>(cylinder) * heads + head) * sectors + sector - 1;
    return ReadLba(lba, buffer);
}

uint8_t DiskImage::WriteChs(uint32_t head, uint32_t cylinder, uint32_t sector, const uint8_t* buffer) {
    const uint64_t lba = (static_cast<uint64_t>(cylinder) * heads + head) * sectors + sector - 1;
    return WriteLba(lba, buffer);
}

// Heads and cylinders count from 0 but sectors from 1, so only the sector test includes its upper
// limit.
bool DiskImage::ChsInside(uint32_t head, uint32_t cylinder, uint32_t sector) const {
    return sector >= 1 && sector <= sectors && head < heads && cylinder < cylinders;
}

// Replaces the geometry without checking it against the file size, and marks the image active.
void DiskImage::AssignGeometry(uint32_t new_heads, uint32_t new_cylinders, uint32_t new_sectors, uint32_t sector_size) {
    heads = new_heads;
    cylinders = new_cylinders;
    sectors = new_sectors;
    sector_size_ = sector_size;
    active_ = true;
}

void DiskImage::QueryGeometry(uint32_t* out_heads, uint32_t* out_cylinders, uint32_t* out_sectors,
                              uint32_t* sector_size) const {
    *out_heads = heads;
    *out_cylinders = cylinders;
    *out_sectors = sectors;
    *sector_size = sector_size_;
}

// Type 0 also means "not a usable floppy", the same value the smallest formats carry.
uint8_t DiskImage::BiosFloppyType() const {
    if (hard_disk_ || !active_) return 0;
    return FloppyGeometryTable[floppy_type_].bios_type;
}

// ---- the disk BIOS ----------------------------------------------------------------------------

struct BiosDiskHooks::Impl {
    CallbackHook int13;
    ~Impl() {
        ForgetAttachedImages();
        // Without the flag, slot numbers that were never allocated would be freed.
        if (disk_state.tables)
            for (uint32_t n : disk_state.table_numbers) CALLBACK_FreeSlot(n);
        disk_state = DiskBiosState{};
    }
};

BiosDiskHooks::BiosDiskHooks() = default;
// Defined after Impl, since destroying it needs the complete type.
BiosDiskHooks::~BiosDiskHooks() = default;

void BIOS_DiskInit(BiosDiskHooks& hooks) {
    // The old Impl's destructor frees the table slots and clears disk_state, so it has to run
    // before new numbers are stored below.
    hooks.impl.reset();
    hooks.impl = std::make_unique<BiosDiskHooks::Impl>();
    hooks.impl->int13.Install(BIOS_Int13Handler, STUB_INT_RET, "Int 13 Bios disk");
    hooks.impl->int13.HookRealVector(0x13);
    ForgetAttachedImages();
    const uint8_t vectors[2] = {0x41, 0x46};
    for (unsigned i = 0; i < 2; ++i) {
        const uint32_t n = CALLBACK_AllocateSlot();
        disk_state.table_numbers[i] = n;
        // A far pointer with the segment in the high word; vector 41h lies at 4 * 41h = 104h.
        MEMORY_WriteDword(4u * vectors[i], CB_SEG << 16 | CALLBACK_StubOffset(n));
        for (uint32_t k = 0; k < PARAM_TABLE_SIZE; ++k) PutTableByte(CALLBACK_StubPhys(n) + k, 0);
    }
    disk_state.tables = true;
    BDA_SetByte(bda::HARD_DISK_COUNT, HARD_DISKS_REPORTED);
    MAPPER_RegisterHotkey(BIOS_SwapDiskEvent, HOTKEY_F4, HOTKEY_MOD1, "swapimg", "Swap Image");
    disk_state.read_fails_once = false;
    disk_state.last_status = 0;
}

void BIOS_UpdateHardDiskParams() {
    // Before BIOS_DiskInit or after teardown there are no tables to fill. An empty slot leaves its
    // table as it was.
    if (!disk_state.tables) return;
    if (DiskImageSlots[2]) WriteParamTable(disk_state.table_numbers[0], *DiskImageSlots[2], true);
    if (DiskImageSlots[3]) WriteParamTable(disk_state.table_numbers[1], *DiskImageSlots[3], false);
}

// Fills the two floppy slots with the next entries from position on, wrapping and skipping empty
// ones. With entries 0, 1 and 2 and position 2, slot 0 gets entry 2 and slot 1 gets entry 0. An
// empty list leaves the slots alone.
void BIOS_LoadSwapPair() {
    auto& list = DiskSwapList;
    unsigned found = 0;
    for (unsigned step = 0; step < DISK_SWAP_ENTRIES && found < 2; ++step) {
        const unsigned at = (list.position + step) % DISK_SWAP_ENTRIES;
        if (!list.entries[at]) continue;
        DiskImageSlots[found] = list.entries[at];
        GFX_PrintLog("Loaded disk %u from swaplist position %u - \"%s\"", found, at, list.entries[at]->Name());
        ++found;
    }
    // A lone disk answers as both drives.
    if (found == 1) DiskImageSlots[1] = DiskImageSlots[0];
}

void BIOS_SwapDiskEvent(bool pressed) {
    if (!pressed) return;
    DRIVES_RotateDisks();
    GFX_PrintLog("Diskcaching reset for normal mounted drives.");
    for (DOS_Drive* d : DriveTable)
        if (d) d->FlushCache();
    auto& list = DiskSwapList;
    list.position = list.position + 1;
    // The first gap ends the rotation and sends it back to entry 0.
    if (list.position >= DISK_SWAP_ENTRIES || !list.entries[list.position]) list.position = 0;
    BIOS_LoadSwapPair();
    list.swapped = true;
}

// Reading clears the flag, so several swaps between two calls are reported as one.
bool BIOS_TakeSwapFlag() {
    const bool was = DiskSwapList.swapped;
    DiskSwapList.swapped = false;
    return was;
}

// One image may fill several slots and swap entries, so every place is searched. These may be the
// last references, so the caller's pointer can dangle afterwards.
void BIOS_DetachImage(const DiskImage* image) {
    if (!image) return;
    for (auto& s : DiskImageSlots)
        if (s.get() == image) s.reset();
    for (auto& e : DiskSwapList.entries)
        if (e.get() == image) e.reset();
}

uintptr_t BIOS_Int13Handler() {
    // Interrupts are on again once the saved flags are restored on return.
    CALLBACK_SetStackedIF(true);
    const int slot = SlotOfDrive(DL());
    DiskImage* image = slot >= 0 ? DiskImageSlots[slot].get() : nullptr;
    switch (AH()) {
    case 0x00:
        // A reset also succeeds with no images at all. On CGA and PCjr machines a usable floppy in
        // either slot is enough, whatever drive was asked for.
        if (!AnyImage() || Usable(image) ||
            ((machine_kind == MK_CGA || machine_kind == MK_PCJR) && (Usable(DiskImageSlots[0].get()) ||
                                                                     Usable(DiskImageSlots[1].get())))) {
            disk_state.last_status = 0;
            CALLBACK_SetStackedCF(false);
        } else {
            DriveAbsent();
        }
        break;
    case 0x01:
        // Reading the status does not clear it.
        if (disk_state.last_status) Answer(disk_state.last_status, true);
        else Answer(0, false);
        break;
    case 0x02: Read(image); break;
    case 0x03: Write(image); break;
    case 0x04:
        // Checks only the count and the drive; no sector is read and CHS is not examined.
        if (AL() == 0) Answer(DISK_BAD_COMMAND, true);
        else if (!Usable(image)) DriveAbsent();
        else Answer(0, false);
        break;
    case 0x08: Parameters(image); break;
    case 0x11: Answer(0, false); break;
    case 0x17:
        disk_state.read_fails_once = true;
        Answer(0, false);
        break;
    default: Answer(0xFF, true); break;
    }
    return 0;
}
