// MOUNT run from its file with a command tail, as the guest runs it: its forms and messages, the
// drive table it leaves, and the geometry it gives a drive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/drives.h"
#include "doskernel/memory_drive_support.h"
#include "doskernel/mscdex.h"
#include "doskernel/program_mount.h"
#include "doskernel/programs_init.h"
#include "machine/config.h"
#include "machine/config_support.h"
#include "machine/program_support.h"
#include "machine/programs.h"

namespace {

// Geometry is tested as a plain function over a table of cases; the other tests run MOUNT.COM in a
// guest, compare what it printed and then look at the drive it left. Letters are counted in two
// ways: DriveTable, DOS_SwitchDrive and the media table start with A: as 0, while DOS_GetDiskFree
// takes A: as 1. Where a test needs a letter to be taken, it puts a MemoryDrive straight into
// DriveTable, which owns it from then on.
struct GeometryCase {
    const char* what;
    const char* type;
    bool has_free;
    // Megabytes for dir and cdrom, kilobytes for floppy; it counts only when has_free is set.
    int32_t free_size;
    // The text given to -size, in the order bytes per sector, sectors per cluster, total clusters,
    // free clusters; null when the option is absent.
    const char* size;
    uint16_t bps;
    uint8_t spc;
    uint16_t total, free;
    uint8_t media;
};
// A dir cluster is 127 * 512 = 65,024 bytes, so 100 MB free is 104,857,600 / 65,024 = 1612 whole
// clusters and 1 GB is 16513. Larger requests stop at the total and negative ones give 0. In
// -size, numbers left out become 0 and those after the fourth are ignored.
const GeometryCase kGeometry[] = {
    {"dir default", "dir", false, 0, nullptr, 512, 127, 16383, 4031, 0xF8},
    {"dir 1 GB free", "dir", true, 1024, nullptr, 512, 127, 16513, 16513, 0xF8},
    {"dir 100 MB free", "dir", true, 100, nullptr, 512, 127, 16513, 1612, 0xF8},
    {"dir 2 GB free does not wrap", "dir", true, 2048, nullptr, 512, 127, 16513, 16513, 0xF8},
    {"dir 5000 GB free does not wrap", "dir", true, 5000 * 1024, nullptr, 512, 127, 16513, 16513, 0xF8},
    {"negative free size", "dir", true, -5, nullptr, 512, 127, 16513, 0, 0xF8},
    {"floppy default", "floppy", false, 0, nullptr, 512, 1, 2880, 2880, 0xF0},
    {"floppy 720 KB free", "floppy", true, 720, nullptr, 512, 1, 2880, 1440, 0xF0},
    {"floppy free above its size", "floppy", true, 4000, nullptr, 512, 1, 2880, 2880, 0xF0},
    {"cdrom default", "cdrom", false, 0, nullptr, 2048, 1, 65535, 0, 0xF8},
    {"cdrom free size as dir", "cdrom", true, 1024, nullptr, 512, 127, 16513, 16513, 0xF8},
    {"-size wins over -freesize", "dir", true, 1024, "1024,4,300,20", 1024, 4, 300, 20, 0xF8},
    {"-size takes four numbers", "dir", false, 0, "512,8,1000,500,7,7", 512, 8, 1000, 500, 0xF8},
    {"-size short", "floppy", false, 0, "512,2", 512, 2, 0, 0, 0xF0},
};

TEST(MountGeometry, TypeFreeSizeAndSize) {
    for (const GeometryCase& c : kGeometry) {
        SCOPED_TRACE(c.what);
        const MountGeometry g = MOUNT_GeometryFor(c.type, c.has_free, c.free_size, c.size);
        EXPECT_EQ(g.bytes_per_sector, c.bps);
        EXPECT_EQ(g.sectors_per_cluster, c.spc);
        EXPECT_EQ(g.total_clusters, c.total);
        EXPECT_EQ(g.free_clusters, c.free);
        EXPECT_EQ(g.media_id, c.media);
    }
}

class MountTest : public testing::Test {
protected:
    // Gives each test a plain file, for the refusal of a path that is no directory, and a real
    // directory to mount.
    void SetUp() override {
        file_ = dir_.Write("file.txt", "x");
        std::filesystem::create_directory(dir_.File("games"));
    }
    int Mount(const std::string& tail) {
        guest_.ClearOutput();
        return guest_.Run("MOUNT.COM", tail);
    }
    std::string Output() const { return guest_.Output(); }

    GuestProcess guest_;
    ScratchDir dir_;
    std::string file_;
};

TEST_F(MountTest, ListsTheDrives) {
    auto* c = new MemoryDrive();
    // Placed without MOUNT, so the listing is tested apart from mounting; the drive table takes
    // ownership.
    DriveTable[2] = c;
    EXPECT_EQ(Mount(""), 0);
    EXPECT_EQ(Output(), "Current mounted drives are:\r\nDrive C is mounted as memory drive\r\n"
                        "Drive Z is mounted as Internal Virtual Drive\r\n");
}

TEST_F(MountTest, RefusalsAndTheirMessages) {
    // C: is occupied so that a valid tail stops at the last check. The "already mounted" message
    // then proves that the letter, path and options were accepted, without a host directory being
    // mounted.
    DriveTable[2] = new MemoryDrive();
    const std::string usage = "Usage \033[34;1mMOUNT Drive-Letter Local-Directory\033[0m\r\nFor example: MOUNT c "
                              "~/dosprogs\r\nThis makes the directory ~/dosprogs act as the C: drive inside Velmor."
                              "\r\nThe directory has to exist.\r\n";
    const std::string games = dir_.File("games");
    struct Case { std::string tail, output; };
    // The row for / expects two messages, because the warning about the root does not end the run
    // and the letter is still checked afterwards.
    const Case cases[] = {
        {"c2 " + games, usage},
        {"c", usage},
        {"1 " + games, usage},
        {"-t foo d " + games, "Illegal type foo\r\n"},
        {"d " + dir_.File("missing"), "Directory " + dir_.File("missing") + " doesn't exist.\r\n"},
        {"d " + file_, file_ + " isn't a directory\r\n"},
        {"c: " + games, "Drive C already mounted with memory drive\r\n"},
        {"C " + games + " -t floppy -freesize 720", "Drive C already mounted with memory drive\r\n"},
        {"c /", "\033[31;1mMounting / is NOT recommended. Please mount a (sub)directory next time.\033[0m\r\n"
                "Drive C already mounted with memory drive\r\n"},
        {"-u q", "Drive Q isn't mounted.\r\n"},
        {"-u 1", "Drive 1 isn't mounted.\r\n"},
        {"-u z", "Virtual Drives can not be unMOUNTed.\r\n"},
        {"-cd", "CDROMs found: 0\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        Mount(c.tail);
        EXPECT_EQ(Output(), c.output);
    }
    // No row may have removed Z: or left a drive on D:, the letter several of them tried.
    EXPECT_NE(DriveTable[25], nullptr);
    EXPECT_EQ(DriveTable[3], nullptr);
}

TEST_F(MountTest, HomeIsExpandedWhenThePathIsNotFound) {
    const char* home = std::getenv("HOME");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = home ? home : "";
    setenv("HOME", dir_.path().c_str(), 1);
    DriveTable[2] = new MemoryDrive();
    Mount("c ~/games");   // found after expansion: only the drive letter is in the way
    EXPECT_EQ(Output(), "Drive C already mounted with memory drive\r\n");
    Mount("c ~/nothere");
    // The message carries the expanded path, which shows that ~ was replaced before the second
    // lookup.
    EXPECT_EQ(Output(), "Directory " + dir_.path() + "/nothere doesn't exist.\r\n");
    // HOME belongs to the whole process, so later tests would see the scratch directory. A
    // variable that was unset is removed again, not set to an empty string.
    if (home) setenv("HOME", saved.c_str(), 1);
    else unsetenv("HOME");
}

TEST_F(MountTest, UnmountClearsTheLetterAndLeavesTheDriveIfCurrent) {
    bool alive = true;
    DriveTable[3] = new MemoryDrive(&alive);
    // D: must be current before it is unmounted, otherwise the move to Z: (25) checked at the end
    // would not be tested.
    ASSERT_TRUE(DOS_SwitchDrive(3));
    Mount("-u d:");
    EXPECT_EQ(Output(), "Drive D has successfully been removed.\r\n");
    EXPECT_EQ(DriveTable[3], nullptr);
    // The destructor clears this flag, so false means the drive object was deleted and not merely
    // dropped from the table.
    EXPECT_FALSE(alive);
    EXPECT_EQ(DOS_CurrentDrive(), 25);
}

struct Space { uint16_t bps; uint8_t spc; uint16_t total, free; };
// The table address comes as segment and offset packed in one dword, turned here into a linear
// address. Entries are two bytes apart: the one for E:, letter 4, is at offset 8.
uint8_t MediaIdEntry(unsigned letter) {
    const uint32_t table = DOS_MediaIdTable();
    return MEMORY_ReadByte(((table >> 16) << 4) + (table & 0xFFFF) + 2 * letter);
}
// Takes 1 for A:, unlike MediaIdEntry. The fields start at zero, so a failed call is reported here
// and yields zeros.
Space SpaceOf(uint8_t drive) {
    Space s{};
    EXPECT_TRUE(DOS_GetDiskFree(drive, &s.bps, &s.spc, &s.total, &s.free));
    return s;
}

TEST_F(MountTest, MountsHostDirectoriesWithTheirGeometryAndLabel) {
    dir_.Write("games/readme.txt", "hello");
    const std::string games = dir_.File("games");
    Mount("c " + games);
    EXPECT_EQ(Output(), "Drive C is mounted as local directory " + games + "/\r\n");
    ASSERT_NE(DriveTable[2], nullptr);
    EXPECT_STREQ(DriveTable[2]->VolumeLabel(), "C_DRIVE");
    EXPECT_EQ(DriveTable[2]->MediaId(), 0xF8);
    EXPECT_EQ(MediaIdEntry(2), 0xF8);
    Space s = SpaceOf(3);
    EXPECT_EQ(s.bps, 512);
    EXPECT_EQ(s.spc, 127);
    EXPECT_EQ(s.total, 16383);
    EXPECT_EQ(s.free, 4031);
    EXPECT_TRUE(DOS_FileExists("C:\\README.TXT"));

    // The path already ends in a slash, and the message must still show just one.
    Mount("a " + games + "/ -t floppy -freesize 720");
    EXPECT_EQ(Output(), "Drive A is mounted as local directory " + games + "/\r\n");
    ASSERT_NE(DriveTable[0], nullptr);
    EXPECT_STREQ(DriveTable[0]->VolumeLabel(), "A_FLOPPY");
    EXPECT_EQ(DriveTable[0]->MediaId(), 0xF0);
    EXPECT_EQ(MediaIdEntry(0), 0xF0);
    s = SpaceOf(1);
    EXPECT_EQ(s.total, 2880);
    // 720 KB in clusters of one 512-byte sector: 720 * 1024 / 512 = 1440.
    EXPECT_EQ(s.free, 1440);

    // 4 GB free: the free clusters stay positive and within the drive.
    Mount("-label mydisk d " + games + " -freesize 4096");
    ASSERT_NE(DriveTable[3], nullptr);
    // The label of a directory drive is put into upper case; the CD drive test expects its label
    // unchanged.
    EXPECT_STREQ(DriveTable[3]->VolumeLabel(), "MYDISK");
    s = SpaceOf(4);
    EXPECT_EQ(s.total, 16513);
    EXPECT_EQ(s.free, 16513);

    Mount("-u c");
    EXPECT_EQ(Output(), "Drive C has successfully been removed.\r\n");
    EXPECT_EQ(DriveTable[2], nullptr);
}

// A directory as a CD drive: registered with the CD-ROM extension under its letter, read-only,
// and never left registered when the mount fails.
TEST_F(MountTest, DirectoryAsCdDrive) {
    Section_prop dos("dos");
    MSCDEX_Create(&dos);
    dir_.Write("games/readme.txt", "hello");
    const std::string games = dir_.File("games");
    DriveTable[3] = new MemoryDrive();
    // D: is taken: nothing attaches (150Bh would report a CD on D: otherwise).
    Mount("d " + games + " -t cdrom");
    EXPECT_EQ(Output(), "Drive D already mounted with memory drive\r\n");
    EXPECT_FALSE(MSCDEX_IsCdDrive('D'));

    Mount("e " + games + " -t cdrom -usecd 3 -ioctl_dx -label gamecd");
    EXPECT_EQ(Output(), "MSCDEX: Mounted subdirectory: limited support.\r\nDrive E is mounted as CDRom " + games + "/\r\n");
    ASSERT_NE(DriveTable[4], nullptr);
    EXPECT_TRUE(MSCDEX_IsCdDrive('E'));
    EXPECT_STREQ(DriveTable[4]->VolumeLabel(), "gamecd");
    EXPECT_EQ(MediaIdEntry(4), 0xF8);
    Space s = SpaceOf(5);
    EXPECT_EQ(s.bps, 2048);
    EXPECT_EQ(s.total, 65535);
    EXPECT_EQ(s.free, 0);

    uint16_t handle = 0, attr = 0;
    // Mode 1 asks for writing only, which a read-only drive refuses outright.
    EXPECT_FALSE(DOS_OpenPath("E:\\README.TXT", 1, &handle));
    EXPECT_EQ(DOS_ErrorCode(), DOSERR_ACCESS_DENIED);
    ASSERT_TRUE(DOS_OpenPath("E:\\README.TXT", 2, &handle));   // read/write opens for reading
    uint8_t buffer[8] = {};
    // The count goes in as the room in the buffer, 8, and comes back as the bytes read, 5.
    uint16_t n = sizeof(buffer);
    EXPECT_TRUE(DOS_ReadHandle(handle, buffer, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), n), "hello");
    // Set again because the read changed it.
    n = 1;
    EXPECT_FALSE(DOS_WriteHandle(handle, buffer, &n));
    EXPECT_TRUE(DOS_CloseHandle(handle));
    EXPECT_TRUE(DOS_GetFileAttributes("E:\\README.TXT", &attr));
    // Archive (20h) plus read-only (01h).
    EXPECT_EQ(attr, 0x21);
    EXPECT_FALSE(DOS_CreatePath("E:\\NEW.TXT", 0, &handle));
    EXPECT_FALSE(DOS_MakeDir("E:\\NEWDIR"));
    // Looks at the host directory too, since a refused create could still have left a file there.
    EXPECT_FALSE(std::filesystem::exists(dir_.File("games/NEW.TXT")));

    // Not next to E: refused with the extension's message; the letter stays free and unregistered.
    Mount("h " + games + " -t cdrom");
    EXPECT_EQ(Output(), "MSCDEX: Failure: Drive-letters of multiple CDRom-drives have to be continuous.\r\n");
    EXPECT_EQ(DriveTable[7], nullptr);
    EXPECT_FALSE(MSCDEX_IsCdDrive('H'));

    Mount("-u e");
    EXPECT_EQ(Output(), "Drive E has successfully been removed.\r\n");
    EXPECT_FALSE(MSCDEX_IsCdDrive('E'));
}

TEST_F(MountTest, TakesTheShellsWholeLineForALongPath) {
    // A 130-character name makes the line longer than the 126 characters passed as the tail, so
    // the tail alone names a directory that does not exist. The mount can succeed only by using
    // PROGRAMS_LongCommandLine, which therefore has to be set before the run.
    const std::string deep = dir_.File(std::string(130, 'd'));
    ASSERT_TRUE(std::filesystem::create_directory(deep));
    const std::string line = "e " + deep;
    PROGRAMS_LongCommandLine = line;
    Mount(line.substr(0, 126));   // the tail the shell wrote
    EXPECT_EQ(Output(), "Drive E is mounted as local directory " + deep + "/\r\n");
    EXPECT_NE(DriveTable[4], nullptr);
}

TEST_F(MountTest, SecureModeStillLists) {
    guest_.machine().config().secure_mode = true;
    // Without secure mode these tails have answers of their own, such as the virtual drive message
    // for -u z, so the mode must be checked before they are carried out. The explicit std::string
    // gives all items of the list one type, which the loop needs.
    for (const std::string& tail : {std::string("-u z"), "d " + dir_.File("games"), std::string("-cd")}) {
        SCOPED_TRACE(tail);
        Mount(tail);
        EXPECT_EQ(Output(), "This operation is not permitted in secure mode.\r\n");
    }
    // An empty tail changes nothing, so it stays allowed; the list also shows that D: was not
    // mounted above.
    Mount("");
    EXPECT_EQ(Output(), "Current mounted drives are:\r\nDrive Z is mounted as Internal Virtual Drive\r\n");
}

}  // namespace
