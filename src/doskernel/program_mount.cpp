// MOUNT: lists the drives, makes a host directory a hard disk or floppy drive, removes drives and
// lists the host's CD-ROM drives. It mounts what it is told, the host's root included (with a
// warning). A letter in use is refused before a CD drive attaches to the CD-ROM extension.
#include "doskernel/program_mount.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/cdrom_host.h"
#include "doskernel/drive_cdrom.h"
#include "doskernel/drive_local.h"
#include "doskernel/drives.h"
#include "doskernel/mscdex.h"
#include "doskernel/programs_init.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/messages.h"
#include "machine/programs.h"

namespace {

// Builds a DOS drive from a host directory. Run reads options and geometry first, then letter and
// path, then checks that the letter is free; only after that does it create the drive object,
// enter it in DriveTable and write its media byte to the DOS table. MOUNT_GeometryFor layers the
// geometry, later options replacing earlier ones. The functions after the unnamed namespace serve
// outside callers: IMGMOUNT parses sizes with MOUNT_ParseNumbers and unmounts through
// MOUNT_RunArgs, which runs this same command on a ready-made argument list.
constexpr uint8_t kMediaFloppy = 0xF0;
constexpr uint8_t kMediaFixed = 0xF8;
// 'Z' - 'A': the drive that becomes current when the current one is unmounted.
constexpr unsigned kDriveZ = 25;
constexpr int64_t kMaxClusters = 65535;

// Replaces all four numbers, missing ones with 0, but leaves media_id alone, so the byte chosen
// from the type survives -size. Sectors per cluster keeps only 8 bits: 256 becomes 0.
void ParseGeometry(const std::string& text, MountGeometry& g) {
    int32_t values[4];
    MOUNT_ParseNumbers(text, values);
    g.bytes_per_sector = static_cast<uint16_t>(values[0]);
    g.sectors_per_cluster = static_cast<uint8_t>(values[1]);
    g.total_clusters = static_cast<uint16_t>(values[2]);
    g.free_clusters = static_cast<uint16_t>(values[3]);
}

class MOUNT final : public Program {
public:
    void Execute() override {
        UseLongCommandLine();
        Run();
    }
    // Public because MOUNT_RunArgs calls it directly, with its own cmd and without Execute's
    // UseLongCommandLine.
    void Run();

private:
    void ListDrives();
    void Unmount(const std::string& which);
    void ListCdroms();
};

void MOUNT::ListDrives() {
    Print(MSG_Lookup("PROGRAM_MOUNT_STATUS_1"));
    for (unsigned d = 0; d < DOS_DRIVES; ++d)
        if (DriveTable[d]) Print(MSG_Lookup("PROGRAM_MOUNT_STATUS_2"), 'A' + d, DriveTable[d]->InfoText());
}

// Only the first character counts, so "d" and "D:" mean the same drive. An empty argument yields
// the terminating null character, which is no letter and ends in the not-mounted message.
void MOUNT::Unmount(const std::string& which) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(which[0])));
    const bool is_letter = letter >= 'A' && letter <= 'Z';
    // For a non-letter 0 is only a filler; the test below stops before indexing with it.
    const unsigned d = is_letter ? static_cast<unsigned>(letter - 'A') : 0;
    if (!is_letter || !DriveTable[d]) {
        Print(MSG_Lookup("PROGRAM_MOUNT_UMOUNT_NOT_MOUNTED"), letter);
        return;
    }
    // The table entry is cleared only on 0. On 1 or 2 it stays, and the message says why.
    switch (DRIVES_Dismount(d)) {
    case 0:
        DriveTable[d] = nullptr;
        // Without this the current drive would be a letter that no longer has a drive behind it.
        if (DOS_CurrentDrive() == d) DOS_SwitchDrive(kDriveZ);
        Print(MSG_Lookup("PROGRAM_MOUNT_UMOUNT_SUCCESS"), letter);
        break;
    case 1: Print(MSG_Lookup("PROGRAM_MOUNT_UMOUNT_NO_VIRTUAL")); break;
    case 2: Print(MSG_Lookup("MSCDEX_ERROR_MULTIPLE_CDROMS")); break;
    default: break;
    }
}

void MOUNT::ListCdroms() {
    // Without the host's CD-ROM subsystem the count is -1: none.
    const int count = std::max(CDROM_HostLayer().NumDrives(), 0);
    Print(MSG_Lookup("PROGRAM_MOUNT_CDROMS_FOUND"), count);
    for (int i = 0; i < count; ++i) {
        const char* name = CDROM_HostLayer().DriveName(i);
        Print("%2d. %s\n", i, name ? name : "");
    }
}

void MOUNT::Run() {
    // Listing comes before the secure-mode test, so it still works there; everything after that
    // test is refused.
    if (cmd->Count() == 0) {
        ListDrives();
        return;
    }
    if (the_config && the_config->secure_mode) {
        Print(MSG_Lookup("PROGRAM_CONFIG_SECURE_DISALLOW"));
        return;
    }
    std::string value;
    if (cmd->ValueAfter("-u", value, false)) {
        Unmount(value);
        return;
    }
    if (cmd->HasSwitch("-cd", false)) {
        ListCdroms();
        return;
    }

    std::string type = "dir";
    cmd->ValueAfter("-t", type, true);
    if (type != "dir" && type != "floppy" && type != "cdrom") {
        Print(MSG_Lookup("PROGRAM_MOUNT_ILL_TYPE"), type.c_str());
        return;
    }
    int32_t free_size = 0;
    const bool has_free_size = cmd->IntAfter("-freesize", free_size, true);
    std::string size_text;
    const bool has_size = cmd->ValueAfter("-size", size_text, true);
    std::string label;
    const bool has_label = cmd->ValueAfter("-label", label, true);
    MountGeometry g = MOUNT_GeometryFor(type, has_free_size, free_size, has_size ? size_text.c_str() : nullptr);

    std::string letter_arg, path;
    const bool letter_ok = cmd->ArgAt(1, letter_arg) && !letter_arg.empty() && letter_arg.size() <= 2 &&
                           std::isalpha(static_cast<unsigned char>(letter_arg[0])) &&
                           (letter_arg.size() == 1 || letter_arg[1] == ':');
    if (!letter_ok || !cmd->ArgAt(2, path) || path.empty()) {
        Print(MSG_Lookup("PROGRAM_MOUNT_USAGE"), "~/dosprogs", "~/dosprogs");
        return;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter_arg[0])));
    const unsigned d = static_cast<unsigned>(letter - 'A');

    struct stat info;
    // A name that exists as typed wins over its home expansion. The expansion changes path itself,
    // so the error message shows the expanded name.
    if (stat(path.c_str(), &info) != 0) {
        HOST_ExpandHome(path);
        if (stat(path.c_str(), &info) != 0) {
            Print(MSG_Lookup("PROGRAM_MOUNT_ERROR_1"), path.c_str());
            return;
        }
    }
    if (!S_ISDIR(info.st_mode)) {
        Print(MSG_Lookup("PROGRAM_MOUNT_ERROR_2"), path.c_str());
        return;
    }
    // path is known to be non-empty here, which back() needs. With the slash added, both drive
    // classes get the same form of path, and the next test can recognise the root as exactly "/".
    if (path.back() != '/') path += '/';

    if (type != "cdrom" && path == "/") Print(MSG_Lookup("PROGRAM_MOUNT_WARNING_OTHER"));
    // The letter is checked before anything attaches to the CD-ROM extension.
    if (DriveTable[d]) {
        Print(MSG_Lookup("PROGRAM_MOUNT_ALREADY_MOUNTED"), letter, DriveTable[d]->InfoText());
        return;
    }
    DOS_Drive* drive = nullptr;
    if (type == "cdrom") {
        int32_t number = -1;
        cmd->IntAfter("-usecd", number, true);
        // The interface switches are accepted; every host drive is read the same way.
        for (const char* sw : {"-aspi", "-ioctl_dio", "-ioctl_dx", "-noioctl"}) cmd->HasSwitch(sw, true);
        // The choice is made before the drive is constructed; number stays -1 without -usecd.
        MSCDEX_SelectInterface(number);
        int code = 0;
        auto* cd = new cdromDrive(letter, path.c_str(), g.bytes_per_sector, g.sectors_per_cluster, g.total_clusters, 0,
                                  g.media_id, code);
        // Indexed by the code itself, success included, while IMGMOUNT's table starts at code 1.
        static const char* const kCodes[] = {"MSCDEX_SUCCESS", "MSCDEX_ERROR_MULTIPLE_CDROMS",
                                             "MSCDEX_ERROR_NOT_SUPPORTED", "MSCDEX_ERROR_OPEN",
                                             "MSCDEX_TOO_MANY_DRIVES", "MSCDEX_LIMITED_SUPPORT"};
        Print(MSG_Lookup(code >= 0 && code <= 5 ? kCodes[code] : "MSCDEX_UNKNOWN_ERROR"));
        // Code 5 is limited support: its message has been printed and the mount goes on. Any other
        // non-zero code is undone here, before DriveTable has seen the drive.
        if (code != 0 && code != 5) {
            MSCDEX_DetachDrive(letter);
            cd->Discard();
            return;
        }
        drive = cd;
    } else {
        drive = new localDrive(path.c_str(), g.bytes_per_sector, g.sectors_per_cluster, g.total_clusters,
                               g.free_clusters, g.media_id);
    }
    DriveTable[d] = drive;
    // The pointer holds the segment in its high word and the offset in its low word. With two
    // bytes per drive, C: (2) is at offset 4 in the table; a zero pointer means there is nothing
    // to write.
    if (const uint32_t table = DOS_MediaIdTable()) {
        MEMORY_WriteByte(((table >> 16) << 4) + (table & 0xFFFF) + 2 * d, g.media_id);
    }
    Print(MSG_Lookup("PROGRAM_MOUNT_STATUS_2"), letter, drive->InfoText());
    // Without -label a directory is named after its letter, such as C_DRIVE or A_FLOPPY, while a
    // CD has no label stored here.
    if (has_label) drive->dircache.StoreLabel(label.c_str(), type == "cdrom", false);
    else if (type != "cdrom")
        drive->dircache.StoreLabel((std::string(1, letter) + (type == "floppy" ? "_FLOPPY" : "_DRIVE")).c_str(), false,
                                   true);
}

}  // namespace

void MOUNT_ParseNumbers(const std::string& text, int32_t values[4]) {
    for (int i = 0; i < 4; ++i) values[i] = 0;
    size_t start = 0;
    // "512,1" gives 512 from position 0, then 1 from position 4, and stops with the last two still
    // 0 from the loop above. Text that is not a number reads as 0, and anything after the fourth
    // number is ignored.
    for (int i = 0; i < 4 && start <= text.size(); ++i) {
        const size_t comma = text.find(',', start);
        // For the last number comma is npos, so the length is huge and substr cuts it at the end
        // of the text.
        values[i] = static_cast<int32_t>(std::strtol(text.substr(start, comma - start).c_str(), nullptr, 10));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

// Three layers, each over the one before: defaults for the type, then -freesize, then -size, which
// replaces all four numbers and so cancels -freesize. The media byte depends on the type alone.
MountGeometry MOUNT_GeometryFor(const std::string& type, bool has_free_size, int32_t free_size, const char* size_text) {
    MountGeometry g;
    const bool floppy = type == "floppy";
    g.media_id = floppy ? kMediaFloppy : kMediaFixed;
    if (floppy) ParseGeometry("512,1,2880,2880", g);
    else if (type == "cdrom") ParseGeometry("2048,1,65535,0", g);
    else ParseGeometry("512,127,16383,4031", g);
    if (has_free_size) {
        // 64-bit, and never more free clusters than the drive has.
        ParseGeometry(floppy ? "512,1,2880,0" : "512,127,16513,0", g);
        // A floppy has two 512-byte clusters per KB, so 1440 gives 2880. Otherwise a cluster is
        // 512 * 127 = 65024 bytes: 100 MB gives 1612, while 2000 MB gives 32251 and is cut to the
        // total of 16513. Negative sizes become 0. In 32 bits the product would overflow from 2048
        // MB on.
        int64_t clusters = floppy ? int64_t{free_size} * 2 : int64_t{free_size} * 1048576 / 65024;
        clusters = std::clamp<int64_t>(clusters, 0, std::min<int64_t>(kMaxClusters, g.total_clusters));
        g.free_clusters = static_cast<uint16_t>(clusters);
    }
    if (size_text) ParseGeometry(size_text, g);
    return g;
}

void MOUNT_Make(Program** out) { *out = new MOUNT; }

void MOUNT_RunArgs(const std::vector<std::string>& args) {
    // The first entry is the program name, so the caller's arguments start at 1, where Run looks
    // for the letter. The pointers refer to the strings in args, which outlive the call to Run.
    std::vector<const char*> argv{"MOUNT"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    MOUNT mount;
    mount.cmd = std::make_unique<CmdArgs>(static_cast<int>(argv.size()), argv.data());
    mount.Run();
}
