// IMGMOUNT: a FAT floppy or hard-disk image as a DOS drive, one or more CD images (ISO files or
// CUE sheets) as a swappable CD drive of the CD-ROM extension, a raw image as BIOS disk 0-3 (-fs
// none), and -u as MOUNT's.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bios/diskimage.h"
#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/drive_fat.h"
#include "doskernel/drive_iso.h"
#include "doskernel/drive_local.h"
#include "doskernel/drives.h"
#include "doskernel/mscdex.h"
#include "doskernel/program_mount.h"
#include "doskernel/programs_init.h"
#include "frontend/log.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/messages.h"
#include "machine/programs.h"

namespace {

// Turns a command line into mounted images in two stages. Run settles type, file system, geometry,
// target and host paths, printing a message and returning at the first thing it cannot accept, and
// only then hands over to MountIso, MountRaw or MountFat. These open the image and record it in
// shared tables: the swap list and media table for a drive letter, DiskImageSlots for a BIOS disk.
// MountFat can fill both, since a FAT image may also become a BIOS disk. The tables are written
// only after the images have opened, so a failed mount leaves them alone.
constexpr uint8_t kMediaFloppy = 0xF0;
constexpr uint8_t kMediaFixed = 0xF8;
// A CD letter carries the same media byte as a hard disk, so the byte alone does not tell them
// apart.
constexpr uint8_t kMediaCd = 0xF8;
constexpr unsigned kAutoSectors = 63, kAutoHeads = 16;
constexpr uint64_t kAutoCylinderSectors = kAutoSectors * kAutoHeads;   // 1008

// The fields follow the order of the -size text. Zero stands for a number that was not given.
struct ImageGeometry {
    uint16_t bytes_per_sector = 0, sectors = 0, heads = 0, cylinders = 0;
    bool Complete() const { return bytes_per_sector && sectors && heads && cylinders; }
};

// An empty text gives four zeros, a geometry for which Complete() is false. The casts keep the low
// 16 bits, so 65536 becomes 0.
ImageGeometry ParseImageGeometry(const std::string& text) {
    int32_t v[4];
    MOUNT_ParseNumbers(text, v);
    return {static_cast<uint16_t>(v[0]), static_cast<uint16_t>(v[1]), static_cast<uint16_t>(v[2]),
            static_cast<uint16_t>(v[3])};
}

// The 63-sector, 16-head geometry of an image whose size is a whole number of such cylinders.
bool AutoGeometry(uint64_t bytes, ImageGeometry& g) {
    const uint64_t sectors = bytes / DISK_SECTOR_SIZE;
    // One cylinder is 1008 sectors, or 516096 bytes. An image of 10321920 bytes has 20160 sectors
    // and gets 512,63,16,20; one byte more and it is refused. The last test keeps the cylinder
    // count within its 16-bit field. On refusal g is left untouched.
    if (bytes % DISK_SECTOR_SIZE || sectors == 0 || sectors % kAutoCylinderSectors ||
        sectors / kAutoCylinderSectors > 0xFFFF)
        return false;
    g = {static_cast<uint16_t>(DISK_SECTOR_SIZE), kAutoSectors, kAutoHeads,
         static_cast<uint16_t>(sectors / kAutoCylinderSectors)};
    return true;
}

class IMGMOUNT final : public Program {
public:
    void Execute() override {
        UseLongCommandLine();
        Run();
    }

private:
    void Run();
    // The host path of an image argument; false once a message is printed.
    bool FindImage(std::string& path);
    void MountRaw(unsigned number, const std::string& path, bool has_size, const ImageGeometry& size);
    void MountIso(char letter, const std::vector<std::string>& paths);
    void MountFat(char letter, const std::string& path, const std::string& type, bool has_size,
                  ImageGeometry geometry);
};

// Tries the name as typed on the host, then with the home directory expanded, then as a DOS path
// on a mounted local directory; the first match wins. On success path holds the host name that
// worked, which the mount methods open directly. Whichever stat succeeded has filled st for the
// directory test at the end.
bool IMGMOUNT::FindImage(std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        // Expanded in a copy, because the DOS lookup below still needs the name as typed.
        std::string home = path;
        HOST_ExpandHome(home);
        if (stat(home.c_str(), &st) == 0) {
            path = home;
        } else {
            char full[DOS_PATHLENGTH];
            uint8_t drive = 0;
            // Only the drive number is used from this call; full just gives it room for its
            // output. rfind with position 0 is a starts-with test, which turns away drives that
            // are not host directories.
            if (!DOS_ResolvePath(path.c_str(), full, &drive) || drive >= DOS_DRIVES || !DriveTable[drive] ||
                std::string(DriveTable[drive]->InfoText()).rfind("local directory", 0) != 0) {
                Print(MSG_Lookup("PROGRAM_IMGMOUNT_NON_LOCAL_DRIVE"));
                return false;
            }
            std::string host;
            if (!LOCALDRIVE_HostPathOfName(path.c_str(), host) || stat(host.c_str(), &st) != 0) {
                Print(MSG_Lookup("PROGRAM_IMGMOUNT_FILE_NOT_FOUND"));
                return false;
            }
            path = host;
        }
    }
    if (S_ISDIR(st.st_mode)) {
        Print(MSG_Lookup("PROGRAM_IMGMOUNT_MOUNT"));
        return false;
    }
    return true;
}

void IMGMOUNT::MountRaw(unsigned number, const std::string& path, bool has_size, const ImageGeometry& size) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        Print(MSG_Lookup("PROGRAM_IMGMOUNT_INVALID_IMAGE"));
        return;
    }
    // The division drops a partial kilobyte, so an image counts as a hard disk only from a full
    // kilobyte above the floppy limit.
    const bool hard_disk = static_cast<uint64_t>(st.st_size) / 1024 > DISK_FLOPPY_MAX_KB;
    // Only 512-byte sectors move through the BIOS buffers; a hard disk needs a whole geometry.
    ImageGeometry g = size;
    if (has_size && g.bytes_per_sector != DISK_SECTOR_SIZE) {
        Print(MSG_Lookup("PROGRAM_IMGMOUNT_INVALID_GEOMETRY"));
        return;
    }
    // With -size all four numbers must be non-zero; without it the geometry is worked out from the
    // file size and written into g. A floppy image passes here with no geometry at all.
    if (hard_disk && !(has_size ? g.Complete() : AutoGeometry(static_cast<uint64_t>(st.st_size), g))) {
        Print(MSG_Lookup("PROGRAM_IMGMOUNT_INVALID_GEOMETRY"));
        return;
    }
    std::shared_ptr<DiskImage> image = DiskImage::Attach(path, hard_disk);
    if (!image) {
        Print(MSG_Lookup("PROGRAM_IMGMOUNT_INVALID_IMAGE"));
        return;
    }
    // The argument order differs from -size: heads, cylinders, sectors, bytes per sector. This
    // comes before the slot is filled and the BIOS parameters are refreshed, so both see the final
    // geometry.
    if (hard_disk) image->AssignGeometry(g.heads, g.cylinders, g.sectors, g.bytes_per_sector);
    // Whatever the slot held is replaced; a BIOS disk number in use is not refused as a drive
    // letter is.
    DiskImageSlots[number] = image;
    BIOS_UpdateHardDiskParams();
    Print(MSG_Lookup("PROGRAM_IMGMOUNT_MOUNT_NUMBER"), static_cast<int>(number), path.c_str());
}

void IMGMOUNT::Run() {
    // Tested before -u, so secure mode blocks unmounting as well as mounting.
    if (the_config && the_config->secure_mode) {
        Print(MSG_Lookup("PROGRAM_CONFIG_SECURE_DISALLOW"));
        return;
    }
    std::string value;
    // MOUNT does the removal, so both commands share its checks and messages.
    if (cmd->ValueAfter("-u", value, false)) {
        MOUNT_RunArgs({"-u", value});
        return;
    }
    std::string type = "hdd", fs = "fat";
    cmd->ValueAfter("-t", type, true);
    cmd->ValueAfter("-fs", fs, true);
    if (type == "cdrom") type = "iso";
    if (type != "floppy" && type != "hdd" && type != "iso") {
        Print(MSG_Lookup("PROGRAM_IMGMOUNT_TYPE_UNSUPPORTED"), type.c_str());
        return;
    }
    std::string size_text;
    // The iso type forces fs to iso whatever -fs says later is overwritten here, so MountFat is
    // reached only with floppy or hdd. -fs iso with another type also leads to MountIso.
    if (type == "iso") {
        size_text = "650,127,16513,1700";
        fs = "iso";
    }
    bool has_size = cmd->ValueAfter("-size", size_text, true);
    has_size = has_size || !size_text.empty();
    const ImageGeometry geometry = ParseImageGeometry(size_text);

    std::string target;
    cmd->ArgAt(1, target);
    if (fs == "fat" || fs == "iso") {
        // One letter with or without a colon: "d" and "D:" pass, "DD" does not. The cast matters
        // because isalpha is undefined for negative values other than EOF. The mount methods rely
        // on this check when they subtract 'A' to index DriveTable.
        const bool letter_ok = !target.empty() && target.size() <= 2 &&
                               std::isalpha(static_cast<unsigned char>(target[0])) &&
                               (target.size() == 1 || target[1] == ':');
        if (!letter_ok) {
            PrintRaw(MSG_Lookup("PROGRAM_IMGMOUNT_SPECIFY_DRIVE"));
            return;
        }
    } else if (fs == "none") {
        // The digit becomes the slot index by subtracting '0', so this test is what keeps MountRaw
        // within slots 0 to 3.
        if (target.size() != 1 || target[0] < '0' || target[0] > '3') {
            PrintRaw(MSG_Lookup("PROGRAM_IMGMOUNT_SPECIFY2"));
            return;
        }
    } else {
        Print(MSG_Lookup("PROGRAM_IMGMOUNT_FORMAT_UNSUPPORTED"), fs.c_str());
        return;
    }

    std::vector<std::string> paths;
    // Arguments from the second on are images, up to the first missing or empty one. All are
    // resolved before anything mounts, and FindImage has already printed the reason when one
    // fails.
    for (unsigned i = 2;; ++i) {
        std::string path;
        if (!cmd->ArgAt(i, path) || path.empty()) break;
        if (!FindImage(path)) return;
        paths.push_back(path);
    }
    if (paths.empty()) {
        Print(MSG_Lookup("PROGRAM_IMGMOUNT_SPECIFY_FILE"));
        return;
    }
    if (paths.size() > 1 && fs != "iso") {
        Print(MSG_Lookup("PROGRAM_IMGMOUNT_MULTIPLE_NON_CUEISO_FILES"));
        return;
    }
    if (fs == "iso") {
        MountIso(static_cast<char>(std::toupper(static_cast<unsigned char>(target[0]))), paths);
        return;
    }
    if (fs == "none") {
        MountRaw(static_cast<unsigned>(target[0] - '0'), paths[0], has_size, geometry);
        return;
    }
    MountFat(static_cast<char>(std::toupper(static_cast<unsigned char>(target[0]))), paths[0], type, has_size,
             geometry);
}

void IMGMOUNT::MountIso(char letter, const std::vector<std::string>& paths) {
    const unsigned d = static_cast<unsigned>(letter - 'A');
    // The letter is checked before anything attaches to the CD-ROM extension.
    if (DriveTable[d]) {
        Print(MSG_Lookup("PROGRAM_IMGMOUNT_ALREADY_MOUNTED"));
        return;
    }
    // Code 0 is success, so the table starts at code 1: code 3 gives kCodes[2], MSCDEX_ERROR_OPEN.
    // Codes outside 1 to 6 get the unknown-error text.
    static const char* const kCodes[] = {"MSCDEX_ERROR_MULTIPLE_CDROMS", "MSCDEX_ERROR_NOT_SUPPORTED",
                                         "MSCDEX_ERROR_OPEN", "MSCDEX_TOO_MANY_DRIVES", "MSCDEX_LIMITED_SUPPORT",
                                         "MSCDEX_INVALID_FILEFORMAT"};
    std::vector<isoDrive*> drives;
    for (const std::string& path : paths) {
        int code = 0;
        auto* drive = new isoDrive(letter, path.c_str(), kMediaCd, code);
        // Stored before the code is looked at, so the loop below also discards the drive that
        // failed. One bad image abandons the whole set.
        drives.push_back(drive);
        if (code != 0) {
            Print(MSG_Lookup(code >= 1 && code <= 6 ? kCodes[code - 1] : "MSCDEX_UNKNOWN_ERROR"));
            MSCDEX_DetachDrive(letter);
            for (isoDrive* made : drives) made->Discard();
            return;
        }
    }
    std::string joined;
    // Reached only when every image has opened, so the swap list does not receive part of a set.
    // Disks are added in command-line order.
    for (isoDrive* drive : drives) DRIVES_AddSwapDisk(d, drive);
    for (const std::string& path : paths) joined += (joined.empty() ? "" : "; ") + path;
    DRIVES_ActivateDisk(d);
    // The table address is a real-mode pointer with the segment in the high word: 0x00801234 would
    // be 0x800 + 0x1234 = 0x1A34. Each drive has two bytes, so D: (3) is written at 0x1A3A. A zero
    // pointer skips the write.
    if (const uint32_t table = DOS_MediaIdTable()) MEMORY_WriteByte(((table >> 16) << 4) + (table & 0xFFFF) + 2 * d, kMediaCd);
    Print(MSG_Lookup("MSCDEX_SUCCESS"));
    Print(MSG_Lookup("PROGRAM_MOUNT_STATUS_2"), letter, joined.c_str());
}

void IMGMOUNT::MountFat(char letter, const std::string& path, const std::string& type, bool has_size,
                        ImageGeometry geometry) {
    // A floppy without -size skips this block and hands fatDrive an all-zero geometry.
    if (type == "hdd" && !has_size) {
        // Geometry from the image: a boot record and a whole number of 63-sector, 16-head cylinders.
        struct stat st;
        uint8_t first[DISK_SECTOR_SIZE];
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) {
            Print(MSG_Lookup("PROGRAM_IMGMOUNT_INVALID_IMAGE"));
            return;
        }
        const size_t got = fread(first, 1, sizeof(first), f);
        // The size comes from the same open file as the sector, and the file is closed before the
        // tests so that no return below leaves it open.
        const bool sized = fstat(fileno(f), &st) == 0;
        fclose(f);
        if (got < sizeof(first)) {
            Print(MSG_Lookup("PROGRAM_IMGMOUNT_INVALID_IMAGE"));
            return;
        }
        // Unlike a file shorter than one sector, a missing signature or an uneven size is reported
        // as a geometry problem: with -size this whole block is skipped.
        if (!sized || first[510] != 0x55 || first[511] != 0xAA ||
            !AutoGeometry(static_cast<uint64_t>(st.st_size), geometry)) {
            Print(MSG_Lookup("PROGRAM_IMGMOUNT_INVALID_GEOMETRY"));
            return;
        }
        GFX_PrintLog("autosized image file: %d:%d:%d:%d", geometry.bytes_per_sector, geometry.sectors, geometry.heads,
                     geometry.cylinders);
    }
    const unsigned d = static_cast<unsigned>(letter - 'A');
    if (DriveTable[d]) {
        Print(MSG_Lookup("PROGRAM_IMGMOUNT_ALREADY_MOUNTED"));
        return;
    }
    auto* drive = new fatDrive(path.c_str(), geometry.bytes_per_sector, geometry.sectors, geometry.heads,
                               geometry.cylinders);
    // A failed drive is released through Discard, and the null pointer then leads to the message.
    if (!drive->created) {
        drive->Discard();
        drive = nullptr;
    }
    if (!drive) {
        Print(MSG_Lookup("PROGRAM_IMGMOUNT_CANT_CREATE"));
        return;
    }
    DRIVES_AddSwapDisk(d, drive);
    DRIVES_ActivateDisk(d);
    const uint8_t media = type == "floppy" ? kMediaFloppy : kMediaFixed;
    if (const uint32_t table = DOS_MediaIdTable()) MEMORY_WriteByte(((table >> 16) << 4) + (table & 0xFFFF) + 2 * d, media);
    Print(MSG_Lookup("PROGRAM_MOUNT_STATUS_2"), letter, path.c_str());

    const std::shared_ptr<DiskImage>& image = drive->Image();
    // The BIOS side follows what the image turned out to be, not the -t word.
    if (!image->HardDisk()) {
        // A: and B: are BIOS floppies 0 and 1; other letters have no BIOS drive.
        if (d < 2) DiskImageSlots[d] = image;
    } else if (DiskImageSlots[2] == image || DiskImageSlots[3] == image) {
        // already a BIOS disk
    } else if (!DiskImageSlots[2]) {
        // Slot 2 is filled before slot 3. The identity test above keeps one image from taking
        // both. With both taken by other images, the letter stays mounted but gets no BIOS slot
        // here.
        DiskImageSlots[2] = image;
    } else if (!DiskImageSlots[3]) {
        DiskImageSlots[3] = image;
    }
    if (image->HardDisk()) BIOS_UpdateHardDiskParams();
}

}  // namespace

// The class is local to this file, so outside code creates the command here and receives the
// object through out.
void IMGMOUNT_Make(Program** out) { *out = new IMGMOUNT; }
