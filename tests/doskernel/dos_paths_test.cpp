// Canonical DOS names and device names.
#include <gtest/gtest.h>

#include <string>

#include "doskernel/memory_drive_support.h"
#include "doskernel/dos.h"
#include "doskernel/dos.h"

namespace {

// Checks how the kernel turns a program's name into a canonical one, and how the calls built on
// that step treat files, directories, drives and devices. The resolve test runs a table of cases
// through DOS_ResolvePath and compares either the drive and path or the error code. The later
// tests go through the higher calls and look at results in the in-memory drive C:, whose maps are
// keyed by canonical name: upper case, no drive letter, no leading backslash. Within a test the
// steps share one kernel state, so the current directory, the current drive and files made earlier
// decide what later names mean.
struct ResolveCase {
    std::string name;
    bool ok;
    uint8_t drive;       // when ok
    const char* full;    // when ok
    uint16_t error;      // when not ok
};

// C: holds GAMES, GAMES\DOOM and DOC; the current drive is C: and its current directory GAMES\DOOM.
class ResolveFixture : public ::testing::Test {
protected:
    // C: must be mounted before its directories can be filled in. Parents are listed as entries of
    // their own, so GAMES stands beside GAMES\DOOM.
    void SetUp() override {
        c_ = dos_.Mount(2);
        c_->dirs = {"GAMES", "GAMES\\DOOM", "DOC"};
        c_->SetCurrentDir("GAMES\\DOOM");
        DOS_SelectDrive(2);
    }
    DosFixture dos_;
    // Null until SetUp has run. Tests use it to plant files and to inspect the drive's contents
    // without going through the kernel calls under test.
    MemoryDrive* c_ = nullptr;
};

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST_F(ResolveFixture, NamesBecomeCanonical) {
    // "\ABCDEFGH" eight times and "\ABCDEF": 79 characters, the longest name taken.
    const std::string n79 = Repeat("\\ABCDEFGH", 8) + "\\ABCDEF";
    // A canonical name has no leading backslash, so the 79 characters (8 * 9 + 7) come back as 78.
    // The string must outlive the table, which keeps only its c_str() pointer.
    const std::string f79 = n79.substr(1);
    // The error depends on where a name breaks. A second dot in the last part gives 2, the same
    // mistake in a directory part gives 3, and illegal characters, excess length and an unmounted
    // drive also give 3. Length is judged after the current directory is added: 7 * 9 + 6 = 69
    // characters plus the 11 of "GAMES\DOOM\" make 80, one too many.
    const ResolveCase cases[] = {
        {"", false, 0, nullptr, 2},
        {" X", false, 0, nullptr, 2},
        {"Q:X", false, 0, nullptr, 3},                 // Q: is not mounted
        {"1:X", false, 0, nullptr, 3},
        {"A<B", false, 0, nullptr, 3},
        {"...", true, 2, "", 0},                        // two levels up from GAMES\DOOM
        {"..\\SAVE", true, 2, "GAMES\\SAVE", 0},
        {"..\\..\\..\\X", true, 2, "X", 0},             // never above the root
        {"C:\\..\\..", true, 2, "", 0},
        {"FILE.TAR.GZ", false, 0, nullptr, 2},
        {"DIR.X.Y\\FILE", false, 0, nullptr, 3},
        {"c:/games/../Doc/readme.text", true, 2, "DOC\\README.TEX", 0},
        {"LONGFILENAME.TXT", true, 2, "GAMES\\DOOM\\LONGFILE.TXT", 0},
        {"\\games/doom\\\\x", true, 2, "GAMES\\DOOM\\X", 0},   // mixed separators, empty part
        {"z:autoexec.bat", true, 25, "AUTOEXEC.BAT", 0},
        {"A B.T XT", true, 2, "GAMES\\DOOM\\AB.TXT", 0},       // blanks are left out
        {"FOO.", true, 2, "GAMES\\DOOM\\FOO", 0},              // a single trailing dot goes
        {".\\X\\.", true, 2, "GAMES\\DOOM\\X", 0},
        {"*.TXT", true, 2, "GAMES\\DOOM\\*.TXT", 0},           // searches need the wildcards
        {n79, true, 2, f79.c_str(), 0},
        {n79 + "G", false, 0, nullptr, 3},                      // 80 characters
        // Relative to GAMES\DOOM the same 69 characters reach 80 only with the directory.
        {Repeat("ABCDEFGH\\", 7) + "ABCDEF", false, 0, nullptr, 3},
        {"\xA0\xBD\xE5\xF6\xFF", true, 2, "GAMES\\DOOM\\\xA0\xBD\xE5\xF6\xFF", 0},
        {"A\x80", false, 0, nullptr, 3},
        {"A\xFE", false, 0, nullptr, 3},
        {"A\xC4", false, 0, nullptr, 3},
        {"A\x7F", false, 0, nullptr, 3},
        {"A\x1F", false, 0, nullptr, 3},
        {"A|B", false, 0, nullptr, 3},
        {"A\"B", false, 0, nullptr, 3},
        {"A,B", false, 0, nullptr, 3},
        {"A;B", false, 0, nullptr, 3},
        {"A=B", false, 0, nullptr, 3},
        {"A[B]", false, 0, nullptr, 3},
        {"C:A:B", false, 0, nullptr, 3},
    };
    for (const ResolveCase& c : cases) {
        SCOPED_TRACE("name '" + c.name + "'");
        // Neither "unchanged" nor drive 99 is an expected result, so a call that reports success
        // without filling its outputs is caught.
        char full[DOS_PATHLENGTH] = "unchanged";
        uint8_t drive = 99;
        // Cleared for each case, so that a code left by the previous one cannot pass for this
        // one's.
        DOS_SetErrorCode(0);
        ASSERT_EQ(DOS_ResolvePath(c.name.c_str(), full, &drive), c.ok);
        if (c.ok) {
            EXPECT_STREQ(full, c.full);
            EXPECT_EQ(drive, c.drive);
        } else {
            EXPECT_EQ(DOS_ErrorCode(), c.error);
        }
    }
    // A null name is refused like an empty one, and the null output pointers must not be written
    // on the way.
    EXPECT_FALSE(DOS_ResolvePath(nullptr, nullptr, nullptr));
    EXPECT_EQ(DOS_ErrorCode(), 2);
}

TEST_F(ResolveFixture, TrueNameAndPathChecks) {
    // Three characters more than a canonical path, for the "C:\" that DOS_TrueName puts in front.
    char out[DOS_PATHLENGTH + 3];
    // GAMES\SAVE is not among the directories: a true name is worked out from the text and needs
    // nothing to exist.
    ASSERT_TRUE(DOS_TrueName("..\\save\\x.txt", out));
    EXPECT_STREQ(out, "C:\\GAMES\\SAVE\\X.TXT");
    // No X.TXT exists anywhere. Only the directory part is checked, and the root counts as
    // existing.
    EXPECT_TRUE(DOS_PathExists("X.TXT"));
    EXPECT_TRUE(DOS_PathExists("\\X.TXT"));
    EXPECT_TRUE(DOS_PathExists("C:\\DOC\\X.TXT"));
    EXPECT_TRUE(DOS_PathExists("c:/doc/x.txt"));
    EXPECT_FALSE(DOS_PathExists("C:\\NOSUCH\\X.TXT"));
}

TEST_F(ResolveFixture, DeviceNamesInExistingDirectoriesOnly) {
    DOS_Device* com1 = nullptr;
    unsigned con = DOS_NO_DEVICE, lpt1 = DOS_NO_DEVICE, nul = DOS_NO_DEVICE, com1_slot = DOS_NO_DEVICE;
    // Slots are found by device name, so the test does not depend on the order in which devices
    // were registered. Some slots may be empty.
    for (unsigned i = 0; i < DOS_DEVICE_SLOTS; ++i) {
        DOS_Device* d = DOS_DeviceAt(i);
        if (!d) continue;
        if (d->Name() == "CON") con = i;
        if (d->Name() == "LPT1") lpt1 = i;
        if (d->Name() == "NUL") nul = i;
        if (d->Name() == "COM1") com1_slot = i, com1 = d;
    }
    // Without this check a missing CON would leave DOS_NO_DEVICE in con, and the cases that expect
    // CON would accept "not found".
    ASSERT_NE(con, DOS_NO_DEVICE);
    ASSERT_NE(com1, nullptr) << "the default machine has a COM1";
    // An extension is ignored, so CON.TXT is CON, but the match is on the whole base name and
    // CONFIG.SYS stays a file. PRN and AUX stand for LPT1 and COM1. A missing directory or drive
    // in front makes the name no device at all.
    const struct { const char* name; unsigned slot; } cases[] = {
        {"CON", con}, {"con", con}, {"CON.", con}, {"CON.TXT", con},
        {"C:\\GAMES\\CON.TXT", con}, {"C:\\NOSUCH\\CON.TXT", DOS_NO_DEVICE},
        {"..\\..\\DOC\\CON", con}, {"C:\\NOSUCHDIR\\NUL", DOS_NO_DEVICE}, {"\\DOC\\NUL", nul},
        {"PRN", lpt1}, {"prn.doc", lpt1}, {"AUX", com1_slot}, {"C:\\NOSUCH\\AUX", DOS_NO_DEVICE},
        {"CONFIG.SYS", DOS_NO_DEVICE}, {"Q:CON", DOS_NO_DEVICE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(DOS_LookupDevice(c.name), c.slot);
    }
}

TEST_F(ResolveFixture, DirectoriesAndDrives) {
    char cwd[DOS_PATHLENGTH];
    // Here drives count from 1 and 0 means the current one, so 3 is C:. DOS_SelectDrive below
    // counts from 0, where C: is 2.
    ASSERT_TRUE(DOS_GetCurrentDir(0, cwd));
    EXPECT_STREQ(cwd, "GAMES\\DOOM");
    // From here relative names start at GAMES: NEW below becomes GAMES\NEW, and \GAMES is the
    // directory that cannot be removed.
    ASSERT_TRUE(DOS_ChangeDir(".."));
    ASSERT_TRUE(DOS_GetCurrentDir(3, cwd));
    EXPECT_STREQ(cwd, "GAMES");
    EXPECT_FALSE(DOS_ChangeDir("NOSUCH"));
    EXPECT_EQ(DOS_ErrorCode(), 3);
    EXPECT_FALSE(DOS_GetCurrentDir(4, cwd));   // D: is not mounted
    EXPECT_EQ(DOS_ErrorCode(), 15);
    EXPECT_FALSE(DOS_GetCurrentDir(27, cwd));
    EXPECT_EQ(DOS_ErrorCode(), 15);

    // The order matters: the first NEW succeeds and makes the second fail with 5. A wildcard gives
    // 2 in the last part and 3 in a directory part.
    const struct { const char* path; bool ok; uint16_t error; } mkdirs[] = {
        {"NEW", true, 0}, {"NEW", false, 5}, {"", false, 3}, {"X\\", false, 3},
        {"NOSUCH\\SUB", false, 3}, {"N*W", false, 2}, {"N?W\\SUB", false, 3}, {"Q:\\X", false, 3},
    };
    for (const auto& m : mkdirs) {
        SCOPED_TRACE(m.path);
        DOS_SetErrorCode(0);
        EXPECT_EQ(DOS_MakeDir(m.path), m.ok);
        if (!m.ok) {
            EXPECT_EQ(DOS_ErrorCode(), m.error);
        }
    }
    EXPECT_TRUE(c_->dirs.count("GAMES\\NEW"));
    EXPECT_FALSE(DOS_RemoveDir("\\GAMES"));   // the current directory of C:
    EXPECT_EQ(DOS_ErrorCode(), 16);
    EXPECT_FALSE(DOS_RemoveDir("NOSUCH"));
    EXPECT_EQ(DOS_ErrorCode(), 3);
    EXPECT_TRUE(DOS_RemoveDir("NEW"));

    // Drive selection: A: and B: always, others only when mounted.
    DOS_SelectDrive(4);
    // DOS_SelectDrive shows a refusal only by leaving the current drive as it was, while
    // DOS_SwitchDrive also returns false.
    EXPECT_EQ(DOS_CurrentDrive(), 2);
    EXPECT_FALSE(DOS_SwitchDrive(4));
    DOS_SelectDrive(30);
    EXPECT_EQ(DOS_CurrentDrive(), 2);
    DOS_SelectDrive(1);
    EXPECT_EQ(DOS_CurrentDrive(), 1);
    EXPECT_TRUE(DOS_SwitchDrive(25));
    EXPECT_EQ(DOS_CurrentDrive(), 25);
}

TEST_F(ResolveFixture, RenameAndDelete) {
    c_->files["DOC\\A.TXT"] = {"a", DOS_ATTR_ARCHIVE, 0, 0};
    c_->files["DOC\\B.TXT"] = {"b", DOS_ATTR_ARCHIVE, 0, 0};
    // With D: mounted, the rename from C: to D: is refused for crossing drives (17) and not for a
    // missing drive.
    dos_.Mount(3);
    const struct { const char* from; const char* to; uint16_t error; } refused[] = {
        {"\\DOC\\A.TXT", "\\DOC\\B.TXT", 5},   // the new name exists: nothing is overwritten
        {"\\DOC\\NONE.TXT", "\\DOC\\C.TXT", 2},
        {"\\DOC\\A.TXT", "D:\\A.TXT", 17},
        {"\\DOC\\A.TXT", "CON", 2},
        {"\\DOC\\A.TXT", "\\DOC\\*.BAK", 2},
        {"\\DOC\\A.TXT", "\\D?C\\A.BAK", 3},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
        EXPECT_FALSE(DOS_Rename(r.from, r.to));
        EXPECT_EQ(DOS_ErrorCode(), r.error);
    }
    EXPECT_EQ(c_->files["DOC\\B.TXT"].data, "b");
    ASSERT_TRUE(DOS_Rename("\\doc\\a.txt", "\\doc\\c.txt"));
    // Counted and not indexed, because indexing the map would create the entry whose absence is
    // being checked.
    EXPECT_EQ(c_->files.count("DOC\\A.TXT"), 0u);
    EXPECT_EQ(c_->files["DOC\\C.TXT"].data, "a");
    EXPECT_TRUE(DOS_DeleteFile("C:\\DOC\\C.TXT"));
    EXPECT_FALSE(DOS_DeleteFile("C:\\DOC\\C.TXT"));
    EXPECT_EQ(DOS_ErrorCode(), 2);
}

// The configuration is given when the fixture is built, so this test makes its own. With COM1
// disabled AUX must not fall back to COM2, which is still there.
TEST(DeviceLookup, AuxNamesNothingWithoutCom1) {
    DosFixture dos("[serial]\nserial1=disabled\n");
    EXPECT_EQ(DOS_LookupDevice("AUX"), DOS_NO_DEVICE);
    EXPECT_NE(DOS_LookupDevice("COM2"), DOS_NO_DEVICE);
}

}  // namespace
