// COPY as a command line of the shell: its output compared with what users see, the files
// compared byte for byte.
#include "cmdshell/shell_test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "doskernel/drive_local.h"

namespace {

using namespace shell_test;

// 70000 bytes: more than two of COPY's 32 KB pieces, no two neighbours alike.
std::string BigData() {
    std::string s(70000, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 + i / 251);
    return s;
}

class CopyTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        Layout();
    }
    // A.TXT, B.TXT and BIG.DAT in the root; X.TXT in the directory DIR.
    void Layout() {
        drive->files.clear();
        drive->dirs = {"DIR"};
        drive->files["A.TXT"].data = "alpha";
        drive->files["B.TXT"].data = "bravo";
        drive->files["BIG.DAT"].data = BigData();
        drive->files["DIR"].attr = DOS_ATTR_DIRECTORY;   // the directory's own entry, as a drive lists it
        drive->files["DIR\\X.TXT"].data = "x-ray";
        drive->file_size_limit = SIZE_MAX;
        drive->unreadable = "-";
    }
    // Long contents are named, to keep a failure's report readable.
    static std::string Describe(const std::string& data) {
        if (data.size() <= 64) return data;
        return data == BigData() ? "<BIG.DAT's bytes>" : "<" + std::to_string(data.size()) + " other bytes>";
    }
    // Every file on C: but the ones the layout made, and the layout's that changed or went.
    std::map<std::string, std::string> Changes() {
        const std::map<std::string, std::string> layout = {
            {"A.TXT", "alpha"}, {"B.TXT", "bravo"}, {"BIG.DAT", BigData()}, {"DIR", ""}, {"DIR\\X.TXT", "x-ray"}};
        std::map<std::string, std::string> changes;
        for (const auto& [name, entry] : drive->files) {
            auto it = layout.find(name);
            if (it == layout.end() || it->second != entry.data) changes[name] = Describe(entry.data);
        }
        for (const auto& [name, data] : layout)
            if (!drive->files.count(name)) changes[name] = "<gone>";
        return changes;
    }
};

struct CopyCase {
    const char* line;
    const char* output;
    std::map<std::string, std::string> changes;   // files made or changed
};

TEST_F(CopyTest, CopiesJoinsAndReports) {
    const CopyCase cases[] = {
        {"COPY A.TXT NEW.TXT", " A.TXT\r\n   1 File(s) copied.\r\n", {{"NEW.TXT", "alpha"}}},
        {"COPY BIG.DAT BIG2.DAT", " BIG.DAT\r\n   1 File(s) copied.\r\n", {{"BIG2.DAT", "<BIG.DAT's bytes>"}}},
        {"copy /b /y a.txt /a c:\\dir\\n.txt /-y", " A.TXT\r\n   1 File(s) copied.\r\n", {{"DIR\\N.TXT", "alpha"}}},
        {"COPY *.TXT DIR", " A.TXT\r\n B.TXT\r\n   2 File(s) copied.\r\n",
         {{"DIR\\A.TXT", "alpha"}, {"DIR\\B.TXT", "bravo"}}},
        // No target: into the current directory.
        {"COPY C:\\DIR\\X.TXT", " X.TXT\r\n   1 File(s) copied.\r\n", {{"X.TXT", "x-ray"}}},
        {"COPY DIR", " X.TXT\r\n   1 File(s) copied.\r\n", {{"X.TXT", "x-ray"}}},
        {"COPY A.TXT+B.TXT C.TXT", " A.TXT\r\n B.TXT\r\n   1 File(s) copied.\r\n", {{"C.TXT", "alphabravo"}}},
        {"COPY A.TXT + B.TXT C.TXT", " A.TXT\r\n B.TXT\r\n   1 File(s) copied.\r\n", {{"C.TXT", "alphabravo"}}},
        {"COPY A.TXT+B.TXT", " B.TXT\r\n   1 File(s) copied.\r\n", {{"A.TXT", "alphabravo"}}},
        // A wildcard source onto one plain name: made anew for each, the last one stays.
        {"COPY *.TXT ALL.TXT", " A.TXT\r\n B.TXT\r\n   2 File(s) copied.\r\n", {{"ALL.TXT", "bravo"}}},
        // Wildcards in the target are filled in per file.
        {"COPY *.TXT *.BAK", " A.TXT\r\n B.TXT\r\n   2 File(s) copied.\r\n",
         {{"A.BAK", "alpha"}, {"B.BAK", "bravo"}}},
        {"COPY B.TXT ?X?.*", " B.TXT\r\n   1 File(s) copied.\r\n", {{"BX.TXT", "bravo"}}},
        {"COPY *.TXT DIR\\*.OLD", " A.TXT\r\n B.TXT\r\n   2 File(s) copied.\r\n",
         {{"DIR\\A.OLD", "alpha"}, {"DIR\\B.OLD", "bravo"}}},
        {"COPY BIG.DAT *", " BIG.DAT\r\n   1 File(s) copied.\r\n", {{"BIG", "<BIG.DAT's bytes>"}}},
        {"COPY BIG.DAT DIR\\*.*", " BIG.DAT\r\n   1 File(s) copied.\r\n", {{"DIR\\BIG.DAT", "<BIG.DAT's bytes>"}}},
        // Errors: no summary, nothing made.
        {"COPY MISSING.TXT X", "File MISSING.TXT not found.\r\n", {}},
        {"COPY A.TXT+MISSING.TXT C.TXT", " A.TXT\r\nFile MISSING.TXT not found.\r\n", {{"C.TXT", "alpha"}}},
        {"COPY", "Required parameter missing.\r\n", {}},
        {"COPY   ", "Required parameter missing.\r\n", {}},
        {"COPY +A.TXT B2.TXT", "Required parameter missing.\r\n", {}},
        {"COPY /X A.TXT B2.TXT", "Illegal switch: /X.\r\n", {}},
        {"COPY A.TXT Q:\\", "Illegal Path.\r\n", {}},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.line);
        Layout();
        EXPECT_EQ(Run(c.line), c.output);
        EXPECT_EQ(Changes(), c.changes);
    }
}

TEST_F(CopyTest, NeverEmptiesItsOwnSource) {
    drive->dirs.insert("SUB");
    drive->files["SUB"].attr = DOS_ATTR_DIRECTORY;
    const CopyCase cases[] = {
        {"COPY A.TXT", "File A.TXT cannot be copied onto itself.\r\n   0 File(s) copied.\r\n", {}},
        {"COPY A.TXT A.TXT", "File A.TXT cannot be copied onto itself.\r\n   0 File(s) copied.\r\n", {}},
        {"COPY a.txt c:\\", "File A.TXT cannot be copied onto itself.\r\n   0 File(s) copied.\r\n", {}},
        {"COPY *.* .",
         "File A.TXT cannot be copied onto itself.\r\nFile B.TXT cannot be copied onto itself.\r\n"
         "File BIG.DAT cannot be copied onto itself.\r\n   0 File(s) copied.\r\n",
         {}},
        // A wildcard source onto a plain name that is one of the matches: made anew by the
        // matches before it, as any such target is, and refused when met as a source.
        {"COPY *.TXT B.TXT", " A.TXT\r\nFile B.TXT cannot be copied onto itself.\r\n   1 File(s) copied.\r\n",
         {{"B.TXT", "alpha"}}},
        // The first of a join being the target: the rest is appended, as COPY A+B does.
        {"COPY A.TXT+B.TXT A.TXT", " B.TXT\r\n   1 File(s) copied.\r\n", {{"A.TXT", "alphabravo"}}},
        {"COPY A.TXT+B.TXT+A.TXT", " B.TXT\r\nFile A.TXT cannot be copied onto itself.\r\n   0 File(s) copied.\r\n",
         {{"A.TXT", "alphabravo"}}},
        // A later part of a join being the target: it would be emptied before it is read.
        {"COPY A.TXT+B.TXT B.TXT", "File B.TXT cannot be copied onto itself.\r\n   0 File(s) copied.\r\n", {}},
        // ... also when a pattern stands for it; the first part being the target is an append.
        {"COPY A.TXT+*.TXT B.TXT", "File *.TXT cannot be copied onto itself.\r\n   0 File(s) copied.\r\n", {}},
        {"COPY A.TXT+*.TXT A.TXT", "File A.TXT cannot be copied onto itself.\r\n B.TXT\r\n   1 File(s) copied.\r\n",
         {{"A.TXT", "alphabravo"}}},
    };
    for (const CopyCase& c : cases) {
        SCOPED_TRACE(c.line);
        Layout();
        EXPECT_EQ(Run(c.line), c.output);
        EXPECT_EQ(Changes(), c.changes);
    }
    // A directory whose searches see new files meets the target it has just made.
    Layout();
    drive->live_listing = true;
    EXPECT_EQ(Run("COPY *.TXT Z.TXT"),
              " A.TXT\r\n B.TXT\r\nFile Z.TXT cannot be copied onto itself.\r\n   2 File(s) copied.\r\n");
    EXPECT_EQ(Changes(), (std::map<std::string, std::string>{{"Z.TXT", "bravo"}}));
    drive->live_listing = false;
    Layout();

    // From inside a directory, "." and ".." both reach the source's own directory.
    ASSERT_TRUE(DOS_ChangeDir("DIR"));
    EXPECT_EQ(Run("COPY X.TXT ..\\DIR"), "File X.TXT cannot be copied onto itself.\r\n   0 File(s) copied.\r\n");
    EXPECT_EQ(Run("COPY \\DIR\\X.TXT"), "File X.TXT cannot be copied onto itself.\r\n   0 File(s) copied.\r\n");
    EXPECT_EQ(Changes(), (std::map<std::string, std::string>{}));
}

TEST_F(CopyTest, ShortWriteOrBadReadFailsAndLeavesNoPartialFile) {
    struct Case {
        const char* line;
        size_t limit;
        const char* unreadable;
        const char* output;
        std::map<std::string, std::string> changes;
    } cases[] = {
        // The disk fills in the middle of the second piece.
        {"COPY BIG.DAT OUT.DAT", 40000, "-", "Copy failure : C:\\OUT.DAT.\r\n   0 File(s) copied.\r\n", {}},
        // The others of a wildcard copy go on.
        {"COPY *.* DIR", 40000, "-",
         " A.TXT\r\n B.TXT\r\nCopy failure : C:\\DIR\\BIG.DAT.\r\n   2 File(s) copied.\r\n",
         {{"DIR\\A.TXT", "alpha"}, {"DIR\\B.TXT", "bravo"}}},
        {"COPY BIG.DAT OUT.DAT", SIZE_MAX, "BIG.DAT", "Copy failure : BIG.DAT.\r\n   0 File(s) copied.\r\n", {}},
        // A join made by this command goes as a whole.
        {"COPY A.TXT+B.TXT C.TXT", 7, "-", " A.TXT\r\nCopy failure : C:\\C.TXT.\r\n   0 File(s) copied.\r\n", {}},
        // A file that was there before gets its old length back.
        {"COPY A.TXT+B.TXT", 7, "-", "Copy failure : C:\\A.TXT.\r\n   0 File(s) copied.\r\n", {}},
        {"COPY A.TXT+B.TXT", SIZE_MAX, "B.TXT", "Copy failure : B.TXT.\r\n   0 File(s) copied.\r\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Layout();
        drive->file_size_limit = c.limit;
        drive->unreadable = c.unreadable;
        EXPECT_EQ(Run(c.line), c.output);
        EXPECT_EQ(Changes(), c.changes);
    }
}

TEST_F(CopyTest, CallersDtaStaysAsItWas) {
    // The caller's DTA with bytes a search would overwrite.
    const uint32_t far_dta = (uint32_t{DosFixture::PSP_SEGMENT} << 16) | 0x80;
    DOS_SetCurrentDta(far_dta);
    const uint32_t linear = (uint32_t{DosFixture::PSP_SEGMENT} << 4) + 0x80;
    for (uint32_t i = 0; i < 128; ++i) MEMORY_WriteByte(linear + i, static_cast<uint8_t>(0xA5 ^ i));
    for (const char* line : {"COPY *.TXT DIR", "COPY A.TXT+B.TXT C.TXT", "COPY MISSING.TXT X", "COPY /X A B",
                             "COPY A.TXT Q:\\", "COPY", "COPY A.TXT"}) {
        SCOPED_TRACE(line);
        Run(line);
        EXPECT_EQ(DOS_CurrentDta(), far_dta);
        for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(MEMORY_ReadByte(linear + i), static_cast<uint8_t>(0xA5 ^ i)) << i;
    }
}

TEST_F(CopyTest, HelpAnswer) {
    EXPECT_EQ(Run("COPY /?"), "Copy files.\r\n\r\nCOPY\r\n");
    EXPECT_EQ(Changes(), (std::map<std::string, std::string>{}));
}

// Host directories mounted as drives D: and E:, both on one directory, as SUBST makes them.
class CopyHostTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        char tmpl[] = "/tmp/velmor-copy-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = std::string(tmpl) + "/";
        Write("a.txt", "alpha");
        Write("b.txt", "bravo");
        for (unsigned letter : {3u, 4u})
            DriveTable[letter] = new localDrive(dir_.c_str(), 512, 32, 32765, 16000, LOCALDRIVE_MEDIA_FIXED);
    }
    void TearDown() override {
        ShellTest::TearDown();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    void Write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ + name, std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) {
        std::ifstream in(dir_ + name, std::ios::binary);
        if (!in) return "<missing>";
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_;
};

TEST_F(CopyHostTest, TwoNamesOfOneHostFileAreOneFile) {
    for (const char* line : {"COPY D:\\A.TXT E:\\", "COPY D:\\A.TXT E:\\A.TXT", "COPY D:A.TXT+D:B.TXT E:B.TXT"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(Run(line).find(" cannot be copied onto itself.\r\n   0 File(s) copied.\r\n"), std::string::npos);
        EXPECT_EQ(Read("a.txt"), "alpha");
        EXPECT_EQ(Read("b.txt"), "bravo");
    }
    // A different file of the same directory is copied as usual.
    EXPECT_EQ(Run("COPY D:\\A.TXT E:\\C.TXT"), " A.TXT\r\n   1 File(s) copied.\r\n");
    EXPECT_EQ(Read("C.TXT"), "alpha");
    EXPECT_EQ(Run("COPY D:\\A.TXT+E:\\B.TXT E:\\A.TXT"), " B.TXT\r\n   1 File(s) copied.\r\n");
    EXPECT_EQ(Read("a.txt"), "alphabravo");
}

TEST_F(CopyHostTest, WildcardOntoOneOfItsMatches) {
    ASSERT_TRUE(DOS_SwitchDrive(3));
    Write("all.txt", "old");
    for (unsigned letter : {3u, 4u}) DriveTable[letter]->FlushCache();   // the host changed under them
    const std::string out = Run("COPY *.TXT E:ALL.TXT");
    EXPECT_NE(out.find(" A.TXT\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" B.TXT\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("File ALL.TXT cannot be copied onto itself.\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("   2 File(s) copied.\r\n"), std::string::npos) << out;
    const std::string all = Read("all.txt");
    EXPECT_TRUE(all == "alpha" || all == "bravo") << all;
    EXPECT_EQ(Read("a.txt"), "alpha");
    EXPECT_EQ(Read("b.txt"), "bravo");
}

}  // namespace
