// Drive Z: and the searches of the kernel through the current DTA.
#include "doskernel/drive_virtual.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chipset/memory.h"
#include "doskernel/dos_dta.h"
#include "doskernel/memory_drive_support.h"
#include "doskernel/dos.h"
#include "doskernel/dos.h"

namespace {

const uint8_t kFirst[] = "first file, 24 bytes ok.";   // 24 bytes and a NUL
// An array needs at least one element, so the empty file is registered with this byte and a size
// of 0.
const uint8_t kBlank[] = {0};

struct Found {
    std::string name;
    uint32_t size;
    uint16_t date, time;
    uint8_t attr;
};

// Reads the match that the latest successful search step left in the current transfer area; the
// next step overwrites it.
Found Result(const DosFixture& dos) {
    DiskTransferArea dta(dos.DtaLinear());
    char name[13];
    Found f{};
    dta.GetResult(name, &f.size, &f.date, &f.time, &f.attr);
    f.name = name;
    return f;
}

// Takes each name before asking for the next one. The search must finish with error 18, even when
// nothing matched.
std::vector<std::string> ListAll(const DosFixture& dos, const char* pattern, uint16_t attr) {
    std::vector<std::string> names;
    for (bool more = DOS_FindFirst(pattern, attr); more; more = DOS_FindNext()) names.push_back(Result(dos).name);
    EXPECT_EQ(DOS_ErrorCode(), 18);
    return names;
}

class InternalDrive : public ::testing::Test {
protected:
    void SetUp() override {
        // Clears the drive first so that the tests can compare complete listings. Later
        // registrations are listed first, so the order of the calls below decides the expected
        // order.
        RemoveMachineProgramFiles();
        VDRIVE_AddFile("FIRST.TXT", kFirst, 24);
        VDRIVE_AddFile("EMPTY.DAT", kBlank, 0);
        VDRIVE_AddFile("AUTOEXEC.BAT", kFirst, 10);
    }
    DosFixture dos_;
};

TEST_F(InternalDrive, SearchesListNewestFirst) {
    EXPECT_EQ(ListAll(dos_, "Z:\\*.*", 0), (std::vector<std::string>{"AUTOEXEC.BAT", "EMPTY.DAT", "FIRST.TXT"}));
    EXPECT_EQ(ListAll(dos_, "Z:\\*.TXT", 0x16), (std::vector<std::string>{"FIRST.TXT"}));
    // Drive letter and pattern are in lower case on purpose: lookups ignore case.
    ASSERT_TRUE(DOS_FindFirst("z:first.*", 0));
    const Found f = Result(dos_);
    EXPECT_EQ(f.size, 24u);
    EXPECT_EQ(f.date, (22 << 9) | (10 << 5) | 1);               // 1 October 2002
    EXPECT_EQ(f.time, (12 << 11) | (34 << 5) | (56 / 2));       // 12:34:56
    EXPECT_EQ(f.attr, DOS_ATTR_ARCHIVE);
    EXPECT_FALSE(DOS_FindFirst("Z:\\NONE.*", 0));
    EXPECT_EQ(DOS_ErrorCode(), 18);
    // A pattern ending in a backslash finds nothing.
    EXPECT_FALSE(DOS_FindFirst("Z:\\", 0x10));
    EXPECT_EQ(DOS_ErrorCode(), 18);
}

TEST_F(InternalDrive, VolumeLabel) {
    // With the volume attribute alone the label is found although the path has no pattern; the
    // same path with the directory attribute finds nothing.
    ASSERT_TRUE(DOS_FindFirst("Z:\\", DOS_ATTR_VOLUME));
    EXPECT_EQ(Result(dos_).name, "VELMOR");
    EXPECT_EQ(Result(dos_).attr, DOS_ATTR_VOLUME);
    // The label comes ahead of the files when other attributes are asked for as well.
    EXPECT_EQ(ListAll(dos_, "Z:\\*.*", DOS_ATTR_VOLUME | DOS_ATTR_ARCHIVE),
              (std::vector<std::string>{"VELMOR", "AUTOEXEC.BAT", "EMPTY.DAT", "FIRST.TXT"}));
    // An FCB search with more than the label bit skips the label.
    ASSERT_TRUE(DOS_FindFirst("Z:\\*.*", DOS_ATTR_VOLUME | DOS_ATTR_ARCHIVE, true));
    EXPECT_EQ(Result(dos_).name, "AUTOEXEC.BAT");
}

TEST_F(InternalDrive, ReadAndSeek) {
    uint16_t h = 0;
    ASSERT_TRUE(DOS_OpenPath("z:\\first.txt", 0, &h));
    uint8_t buf[32] = {};
    uint16_t n = 5;
    ASSERT_TRUE(DOS_ReadHandle(h, buf, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "first");
    // The rows build on each other, since each starts where the one before left the position: 10,
    // then back 3 to 7, two refusals that stay at 7, then on 4 to 11. Going below 0 is clamped
    // when counted from the end but refused when counted from the current position.
    const struct { uint32_t offset; uint32_t mode; bool ok; uint32_t position; } seeks[] = {
        {0, 2, true, 24},
        {static_cast<uint32_t>(-1), 2, true, 23},   // from the end, counting back
        {static_cast<uint32_t>(-24), 2, true, 0},
        {static_cast<uint32_t>(-100), 2, true, 0},  // clamped at the start
        {1, 2, false, 0},                           // beyond the end: position unchanged
        {10, 0, true, 10},
        {static_cast<uint32_t>(-3), 1, true, 7},
        {static_cast<uint32_t>(-8), 1, false, 7},
        {25, 0, false, 7},
        {4, 1, true, 11},
    };
    for (const auto& s : seeks) {
        SCOPED_TRACE(testing::Message() << "offset " << static_cast<int32_t>(s.offset) << " mode " << s.mode);
        uint32_t pos = s.offset;
        EXPECT_EQ(DOS_SeekHandle(h, &pos, s.mode), s.ok);
        uint32_t where = 0;
        // A relative seek by 0 asks for the position without changing it, so refused seeks can be
        // checked too.
        ASSERT_TRUE(DOS_SeekHandle(h, &where, 1));
        EXPECT_EQ(where, s.position);
    }
    n = 100;
    ASSERT_TRUE(DOS_ReadHandle(h, buf, &n));
    // The last seek left the position at 11, and 24 - 11 = 13 bytes remain of the 100 asked for.
    EXPECT_EQ(n, 13);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), " 24 bytes ok.");
    n = 10;
    ASSERT_TRUE(DOS_ReadHandle(h, buf, &n));   // at the end: nothing, and no error
    EXPECT_EQ(n, 0);
    n = 1;
    EXPECT_FALSE(DOS_WriteHandle(h, buf, &n));
    EXPECT_EQ(DOS_ErrorCode(), 5);
    uint16_t t = 0, d = 0;
    ASSERT_TRUE(DOS_GetHandleDateTime(h, &t, &d));
    EXPECT_EQ(d, VDRIVE_FILE_DATE);
    EXPECT_EQ(t, VDRIVE_FILE_TIME);
    EXPECT_TRUE(DOS_CloseHandle(h));
}

TEST_F(InternalDrive, RemovingFiles) {
    // Case matters for removal, not for lookups.
    VDRIVE_RemoveFile("autoexec.bat");
    EXPECT_TRUE(DOS_FileExists("Z:\\AUTOEXEC.BAT"));
    // A newer registration shadows an older one of the same name.
    VDRIVE_AddFile("FIRST.TXT", kFirst, 3);
    FileStatRecord st;
    // DriveTable counts from 0 for A:, so Z: is 25.
    ASSERT_TRUE(DriveTable[25]->StatFile("FIRST.TXT", &st));
    EXPECT_EQ(st.size, 3u);
    // Takes away only the newest entry of that name, and the 24 byte file behind it becomes
    // visible again.
    VDRIVE_RemoveFile("FIRST.TXT");
    ASSERT_TRUE(DriveTable[25]->StatFile("FIRST.TXT", &st));
    EXPECT_EQ(st.size, 24u);

    // A search stopped on a file that goes away carries on with the next one.
    ASSERT_TRUE(DOS_FindFirst("Z:\\*.*", 0));
    EXPECT_EQ(Result(dos_).name, "AUTOEXEC.BAT");
    // The search has returned AUTOEXEC.BAT and would come to this file next; with it gone, the
    // step must reach FIRST.TXT rather than end or repeat.
    VDRIVE_RemoveFile("EMPTY.DAT");   // the file the next step would return
    ASSERT_TRUE(DOS_FindNext());
    EXPECT_EQ(Result(dos_).name, "FIRST.TXT");
    EXPECT_FALSE(DOS_FindNext());
    EXPECT_EQ(DOS_ErrorCode(), 18);
}

TEST_F(InternalDrive, RefusesChanges) {
    uint16_t h = 0;
    DOS_SetErrorCode(0);
    EXPECT_FALSE(DOS_CreatePath("Z:\\NEW.TXT", 0, &h));
    EXPECT_FALSE(DOS_DeleteFile("Z:\\FIRST.TXT"));
    // Deleting and renaming report 2, file not found, although FIRST.TXT is there, and making a
    // directory reports 3, path not found.
    EXPECT_EQ(DOS_ErrorCode(), 2);
    EXPECT_FALSE(DOS_MakeDir("Z:\\SUB"));
    EXPECT_EQ(DOS_ErrorCode(), 3);
    EXPECT_FALSE(DOS_Rename("Z:\\FIRST.TXT", "Z:\\SECOND.TXT"));
    EXPECT_EQ(DOS_ErrorCode(), 2);
    EXPECT_TRUE(DOS_FileExists("Z:\\FIRST.TXT"));
    // The free count starts at 1 so that the 0 expected below must have been written by the call.
    uint16_t bps = 0, total = 0, free_clusters = 1;
    uint8_t spc = 0;
    // Drives count from 1 for A: here, unlike in DriveTable, so Z: is 26 and 27 is past the last
    // letter, which gives error 15, invalid drive.
    ASSERT_TRUE(DOS_GetDiskFree(26, &bps, &spc, &total, &free_clusters));
    EXPECT_EQ(bps, 512);
    EXPECT_EQ(spc, 127);
    // 512 * 127 * 16513 is 1,073,741,312 bytes, 512 short of 1 GiB, and none of it is free.
    EXPECT_EQ(total, 16513);
    EXPECT_EQ(free_clusters, 0);
    EXPECT_FALSE(DOS_GetDiskFree(27, &bps, &spc, &total, &free_clusters));
    EXPECT_EQ(DOS_ErrorCode(), 15);
}

}  // namespace
