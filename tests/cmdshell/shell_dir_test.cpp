// DIR as a command line of the shell, its output compared with the listing users know.
#include "cmdshell/shell_test_support.h"

namespace {

using namespace shell_test;

// 5 March 1995, 14:07: day 5, month 3, year 15; hour 14, minute 7.
constexpr uint16_t kDate = (15 << 9) | (3 << 5) | 5;
constexpr uint16_t kTime = (14 << 11) | (7 << 5);

class DirTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        drive->dirs = {"GAMES"};
        auto add = [&](const char* name, size_t size, uint16_t attr) {
            MemoryDrive::Entry& e = drive->files[name];
            e.data.assign(size, 'x');
            e.attr = attr;
            e.date = kDate;
            e.time = kTime;
        };
        add("BIG.DAT", 1234567, DOS_ATTR_ARCHIVE);
        add("GAMES", 0, DOS_ATTR_DIRECTORY);   // the directory's own entry, as a real drive lists it
        add("README", 42, DOS_ATTR_ARCHIVE);
        add("GAMES\\DOOM.EXE", 100, DOS_ATTR_ARCHIVE);
    }
};

TEST_F(DirTest, LongListingWithTotals) {
    const std::string expected =
        "Directory of C:\\.\r\n"
        "BIG      DAT          1,234,567 05-03-1995 14:07\r\n"
        "GAMES          <DIR>            05-03-1995 14:07\r\n"
        "README                       42 05-03-1995 14:07\r\n"
        "    2 File(s)         1,234,609 Bytes.\r\n"
        "    1 Dir(s)          2,048,000 Bytes free.\r\n";
    EXPECT_EQ(Run("DIR"), expected);
    // A directory name lists inside it; ".DAT" is every .DAT file.
    EXPECT_EQ(Run("DIR GAMES"), "Directory of C:\\GAMES\\.\r\n"
                                "DOOM     EXE                100 05-03-1995 14:07\r\n"
                                "    1 File(s)               100 Bytes.\r\n"
                                "    0 Dir(s)          2,048,000 Bytes free.\r\n");
    EXPECT_EQ(Run("DIR .DAT /B"), "BIG.DAT\r\n");
    EXPECT_EQ(Run("DIR /AD /B"), "GAMES\r\n");
    EXPECT_EQ(Run("DIR NONE.TXT"), "Directory of C:\\.\r\nFile NONE.TXT not found.\r\n");
    EXPECT_EQ(Run("DIR /B NONE.TXT"), "");
    EXPECT_EQ(Run("DIR /X"), "Illegal switch: /X.\r\n");
    // Redirected into a file, the same text.
    Run("DIR > OUT.TXT");
    ASSERT_TRUE(drive->files.count("OUT.TXT"));
    const std::string& out = drive->files["OUT.TXT"].data;
    EXPECT_EQ(out.substr(0, 19), "Directory of C:\\.\r\n") << out;
    EXPECT_NE(out.find("BIG      DAT          1,234,567 05-03-1995 14:07\r\n"), std::string::npos) << out;

}

TEST_F(DirTest, WideAndDircmd) {
    EXPECT_EQ(Run("DIR /W"), "Directory of C:\\.\r\n"
                             "BIG.DAT         [GAMES]         README          \n"   // a print of a lone line feed
                             "    2 File(s)         1,234,609 Bytes.\r\n"
                             "    1 Dir(s)          2,048,000 Bytes free.\r\n");
    // DIRCMD's switches apply to every DIR.
    char set[] = " DIRCMD=/B";
    shell->CMD_SET(set);
    EXPECT_EQ(Run("DIR *.DAT"), "BIG.DAT\r\n");
}

TEST_F(DirTest, PagedPausesAfterEveryTwentySecond) {
    drive->files.clear();
    for (int i = 0; i < 23; ++i) drive->files['F' + std::to_string(i + 10) + ".TXT"].data.assign(1, '1');
    Type({Key('a'), Key('b')});
    const std::string out = Run("DIR /P /B");
    const size_t pause = out.find("Press any key to continue.\r\n");
    ASSERT_NE(pause, std::string::npos) << out;
    EXPECT_EQ(out.find("Press any key", pause + 1), std::string::npos) << out;
    EXPECT_EQ(out.substr(pause - 9, 9), "F31.TXT\r\n");
    EXPECT_EQ(Edit({kEnter}), "b");
}

TEST_F(DirTest, FreeBytesPastFourGigabytes) {
    // 32768-byte sectors, 255 to a cluster, 65535 clusters free: 32768 * 255 * 65535 bytes,
    // far past 32 bits.
    drive->space_bps = 32768;
    drive->space_spc = 255;
    drive->space_free = 65535;
    const std::string out = Run("DIR /AD");
    EXPECT_NE(out.find("    1 Dir(s)    547,599,974,400 Bytes free.\r\n"), std::string::npos) << out;
}

}  // namespace
