// The 8.3 wildcard compare, volume labels and the drive manager.
#include <gtest/gtest.h>

#include <string>

#include "doskernel/memory_drive_support.h"
#include "machine/config_support.h"

namespace {

TEST(DriveNames, WildcardCompare) {
    const struct { const char* name; const char* pattern; bool match; } cases[] = {
        {"AUTOEXEC.BAT", "*.*", true},
        {"AUTOEXEC.BAT", "AUTO????.B*", true},
        {"AUTOEXEC.BAT", "*.COM", false},
        {"README", "README.*", true},          // empty extension against "*"
        {"FILE.TXT", "FILE", false},           // blank extension against TXT
        {"readme.txt", "README.TXT", true},
        {"README.TXT", "readme.t?t", true},
        {"README.TXT", "READ*.DOC", false},
        {"README.TXT", "READ*", false},        // no extension in the pattern: blanks only
        {"READ", "READ????", true},            // "?" matches the padding blank
        {"LONGFILENAME.TXT", "LONGFILE.TXT", true},   // first 8 characters only
        {"A.B.C", "A.C", false},                // split at the last dot: base "A.B"
        {"A.B.C", "A.B.C", true},
        {"CON", "CON", true},
        {"CONFIG", "CON", false},
        {"DATA", "DATA    .   ", true},         // the DTA's blank-padded pattern
        {"DATA.X", "DATA    .   ", false},
        {"VELMOR", "????????.???", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.pattern);
        EXPECT_EQ(DOS_WildcardMatch(c.name, c.pattern), c.match);
    }
}

TEST(DriveNames, LabelFormatting) {
    const struct { const char* in; bool cd; const char* out; } cases[] = {
        {"MYLABEL", false, "MYLABEL"},
        {"LONGLABELNAME", false, "LONGLABE.LNA"},
        {"ABCDEFGH", true, "ABCDEFGH."},
        {"ABCDEFGH", false, "ABCDEFGH"},
        {"12345678.ABCD", false, "12345678.ABC"},
        {"A.B.CDE", false, "A.B.C"},
        {"label", false, "LABEL"},
        {"label", true, "label"},
        {"", false, ""},
        {"DISK.", false, "DISK"},
        {"AVERYLONGLABELTEXTINDEED", true, "AVERYLON.GLA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        char out[16] = "xxxxxxxxxxxxxxx";
        DRIVES_FormatLabel(c.in, out, c.cd);
        EXPECT_STREQ(out, c.out);
    }
    // A label given at mount time stays; automatic ones replace each other until then.
    DirectoryCache cache;
    cache.StoreLabel("first", false, true);
    EXPECT_STREQ(cache.Label(), "FIRST");
    cache.StoreLabel("user", false, false);
    cache.StoreLabel("media", true, true);
    EXPECT_STREQ(cache.Label(), "USER");
}

TEST(DriveManager, RotatesSwapDisksWithTheirDirectory) {
    DosFixture dos;
    MemoryDrive* disks[3];
    for (MemoryDrive*& d : disks) {
        d = new MemoryDrive();
        d->dirs = {"SAVE"};
        DRIVES_AddSwapDisk(3, d);
    }
    DRIVES_ActivateDisk(3);
    ASSERT_EQ(DriveTable[3], disks[0]);
    ASSERT_TRUE(DOS_ChangeDir("D:\\SAVE"));
    const char* lines[] = {"Drive D: disk 2 of 3 now active\n", "Drive D: disk 3 of 3 now active\n",
                           "Drive D: disk 1 of 3 now active\n"};
    // The directory follows each step: after the first the program goes back to the root.
    const char* dirs_after[] = {"SAVE", "", ""};
    for (int step = 0; step < 3; ++step) {
        SCOPED_TRACE(step);
        EXPECT_EQ(CapturedLog([] { DRIVES_RotateDisks(); }), lines[step]);
        EXPECT_EQ(DriveTable[3], disks[(step + 1) % 3]);
        EXPECT_STREQ(DriveTable[3]->curdir, dirs_after[step]);
        if (step == 0) {
            ASSERT_TRUE(DOS_ChangeDir("D:\\"));
        }
    }
    // A letter with one disk, or a plain mount, is left alone and logs nothing.
    DriveTable[4] = new MemoryDrive();
    auto* single = new MemoryDrive();
    DRIVES_AddSwapDisk(5, single);
    DRIVES_ActivateDisk(5);
    EXPECT_EQ(CapturedLog([] { DRIVES_RotateDisks(); }), "Drive D: disk 2 of 3 now active\n");
    EXPECT_EQ(DriveTable[5], single);

    // Dismounting asks the current disk; a refusal leaves every disk in place.
    disks[1]->dismount_refusal = 7;
    EXPECT_EQ(DRIVES_Dismount(3), 7);
    EXPECT_EQ(DriveTable[3], disks[1]);
    disks[1]->dismount_refusal = 0;
    EXPECT_EQ(DRIVES_Dismount(3), 0);
    DriveTable[3] = nullptr;
    EXPECT_EQ(CapturedLog([] { DRIVES_RotateDisks(); }), "");
    // The internal drive refuses.
    EXPECT_EQ(DRIVES_Dismount(25), 1);
}

}  // namespace
