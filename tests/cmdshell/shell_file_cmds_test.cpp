// HELP, CD, DEL, TYPE, REN, MD and RD as command lines of the shell.
#include "cmdshell/shell_test_support.h"

#include <cstdio>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>

#include "doskernel/drive_local.h"
#include "machine/callback.h"
#include "machine/messages.h"

namespace {

using namespace shell_test;

TEST_F(ShellTest, TypeCopiesWholeFilesInTurn) {
    // An end-of-file character in the middle does not stop the copy.
    drive->files["A.TXT"].data = std::string("one\r\n\x1a" "after", 11);
    drive->files["B.TXT"].data = "two\r\n";
    EXPECT_EQ(Run("TYPE A.TXT B.TXT"), std::string("one\r\n\x1a" "aftertwo\r\n", 16));
    EXPECT_EQ(Run("TYPE  B.TXT MISSING.TXT A.TXT"), "two\r\nFile MISSING.TXT not found.\r\n");
    EXPECT_EQ(Run("TYPE"), "The syntax of the command is incorrect.\r\n");
    // Output redirected into a file holds the same bytes.
    Run("TYPE B.TXT A.TXT > OUT.TXT");
    ASSERT_TRUE(drive->files.count("OUT.TXT"));
    EXPECT_EQ(drive->files["OUT.TXT"].data, std::string("two\r\none\r\n\x1a" "after", 16));
}

TEST_F(ShellTest, TypeAndDirStopAtABreak) {
    drive->files["A.TXT"].data = "one\r\n";
    drive->files["B.TXT"].data = "two\r\n";
    ASSERT_TRUE(BIOS_PushKeyWord(0x2E03));   // Ctrl-C typed ahead
    EXPECT_EQ(Run("TYPE A.TXT B.TXT"), "") << "not one byte, and not the second file";
    EXPECT_EQ(KernelFixture::Row(0), "^C");
    EXPECT_EQ(Run("TYPE A.TXT"), "one\r\n") << "the break was taken once";

    // Ctrl-Break, as the keyboard BIOS reports it through INT 1Bh, stops DIR before its entries.
    const uint32_t vector = MEMORY_ReadDword(4 * 0x1B);
    ASSERT_EQ(vector >> 16, CB_SEG);
    ASSERT_TRUE(BIOS_PushKeyWord(0x0000));
    callback_handlers[((vector & 0xFFFF) - CB_BASE) / CB_SIZE]();
    EXPECT_EQ(Run("DIR"), "Directory of C:\\.\r\n");
    EXPECT_EQ(KernelFixture::Row(1), "^C");
    EXPECT_EQ(MEMORY_ReadWord(0x41A), MEMORY_ReadWord(0x41C)) << "the word 0000h went with it";
}

TEST_F(ShellTest, RenameCases) {
    drive->dirs = {"DIR"};
    drive->files["DIR\\A.TXT"].data = "a";
    drive->files["X.TXT"].data = "x";
    drive->files["Y.TXT"].data = "y";
    EXPECT_EQ(Run("REN *.TXT *.OLD"), "This is a simple version of the command, no wildcards allowed!\r\n");
    EXPECT_EQ(Run("REN"), "The syntax of the command is incorrect.\r\n");

    // A path in the old name renames inside that directory; the current directory stays.
    EXPECT_EQ(Run("REN C:\\DIR\\A.TXT B.TXT"), "");
    EXPECT_TRUE(drive->files.count("DIR\\B.TXT"));
    EXPECT_FALSE(drive->files.count("DIR\\A.TXT"));
    char cwd[DOS_PATHLENGTH] = {};
    ASSERT_TRUE(DOS_GetCurrentDir(0, cwd));
    EXPECT_STREQ(cwd, "");

    // Another drive's path renames there, not on the current drive, and moves no directory.
    MemoryDrive* d = kernel.Mount(3);
    d->dirs = {"SUB"};
    d->files["SUB\\X.TXT"].data = "dx";
    EXPECT_EQ(Run("REN D:\\SUB\\X.TXT Z.TXT"), "");
    EXPECT_TRUE(d->files.count("SUB\\Z.TXT"));
    EXPECT_TRUE(drive->files.count("X.TXT"));
    EXPECT_FALSE(drive->files.count("Z.TXT"));
    ASSERT_TRUE(DOS_GetCurrentDir(4, cwd));
    EXPECT_STREQ(cwd, "");

    // A refused rename says so and changes nothing.
    EXPECT_EQ(Run("REN X.TXT Y.TXT"), "Unable to rename: X.TXT.\r\n");
    EXPECT_EQ(drive->files["X.TXT"].data, "x");
    EXPECT_EQ(drive->files["Y.TXT"].data, "y");
    EXPECT_EQ(Run("REN NONE.TXT N.TXT"), "Unable to rename: NONE.TXT.\r\n");
    EXPECT_EQ(Run("REN X.TXT W.TXT"), "");
    EXPECT_EQ(drive->files["W.TXT"].data, "x");
}

TEST_F(ShellTest, MakeAndRemoveDirectory) {
    EXPECT_EQ(Run("MD NEW"), "");
    EXPECT_TRUE(drive->dirs.count("NEW"));
    EXPECT_EQ(Run("MD NEW"), "Unable to make: NEW.\r\n");
    EXPECT_EQ(Run("MD /X NEW2"), "Illegal switch: /X.\r\n");
    EXPECT_FALSE(drive->dirs.count("NEW2"));
    EXPECT_EQ(Run("RD /S NEW"), "Illegal switch: /S.\r\n");
    EXPECT_TRUE(drive->dirs.count("NEW"));
    EXPECT_EQ(Run("RD  NEW"), "");
    EXPECT_FALSE(drive->dirs.count("NEW"));
    EXPECT_EQ(Run("RD NEW"), "Unable to remove: NEW.\r\n");
}

TEST_F(ShellTest, AttribOnlyAnswersHelp) {
    drive->files["R.TXT"].attr = DOS_ATTR_ARCHIVE;
    EXPECT_EQ(Run("ATTRIB +R R.TXT"), "");
    EXPECT_EQ(drive->files["R.TXT"].attr, DOS_ATTR_ARCHIVE);
    const std::string help = Run("ATTRIB /?");
    EXPECT_EQ(help.rfind("Does nothing. Provided for compatibility.\r\n", 0), 0u) << help;
    EXPECT_EQ(help.substr(help.size() - 8), "ATTRIB\r\n") << help;
}

TEST_F(ShellTest, HelpListsCommands) {
    const std::string intro = "If you want a list of all supported commands type \033[33;1mhelp /all\033[0m .\r\n"
                              "A short list of the most often used commands:\r\n";
    const std::string shown = Run("HELP");
    ASSERT_EQ(shown.rfind(intro, 0), 0u) << shown;
    // The eleven commands everybody uses, each bright blue in eight columns.
    std::string expected = intro;
    for (const char* name : {"DIR", "CD", "CLS", "COPY", "DEL", "EXIT", "MD", "RD", "REN", "TYPE", "VER"}) {
        const ShellCommand* c = SHELL_FindCommand(name);
        ASSERT_NE(c, nullptr) << name;
        char line[128];
        std::snprintf(line, sizeof(line), "<\033[34;1m%-8s\033[0m> ", name);
        std::string help = MSG_Lookup(c->help);
        help.replace(help.size() - 1, 1, "\r\n");
        expected += line + help;
    }
    EXPECT_EQ(shown, expected);
    EXPECT_NE(shown.find("<\033[34;1mCD      \033[0m> Displays/changes the current directory.\r\n"), std::string::npos);

    // /ALL lists everything and pauses once, after the 22nd line, taking one key.
    Type({Key('x'), Key('y')});
    const std::string all = Run("HELP /ALL");
    EXPECT_EQ(all.find("If you want"), std::string::npos);
    const size_t pause = all.find("Press any key to continue.\r\n");
    ASSERT_NE(pause, std::string::npos) << all;
    EXPECT_EQ(all.find("Press any key", pause + 1), std::string::npos) << "one pause only";
    size_t before = 0, lines = 0;
    for (size_t at = 0; (at = all.find("\r\n", at)) != std::string::npos; at += 2) {
        ++lines;
        if (at < pause) ++before;
    }
    EXPECT_EQ(before, 22u);
    EXPECT_EQ(lines, 33u);   // 32 commands and the pause
    EXPECT_EQ(Edit({kEnter}), "y");
}

TEST_F(ShellTest, ChdirCases) {
    drive->dirs = {"GAMES"};
    EXPECT_EQ(Run("CD"), "C:\\\r\n");
    EXPECT_EQ(Run("CD GAMES"), "");
    EXPECT_EQ(Run("CD"), "C:\\GAMES\r\n");
    EXPECT_EQ(Run("CHDIR"), "C:\\GAMES\r\n");
    // A bare drive only hints and changes nothing.
    kernel.Mount(3);
    EXPECT_EQ(Run("CD d:"), "To change to different drive type \033[31mD:\033[0m\r\n");
    EXPECT_EQ(DOS_CurrentDrive(), 2);
    EXPECT_EQ(Run("CD .."), "");
    EXPECT_EQ(Run("CD"), "C:\\\r\n");

    struct Case {
        const char* line;
        const char* output;
    } cases[] = {
        {"CD long name", "directoryname is longer than 8 characters and/or contains spaces.\r\nTry \033[31mcd long~1\033[0m\r\n"},
        {"CD \\verylongname", "directoryname is longer than 8 characters and/or contains spaces.\r\nTry \033[31mcd \\verylo~1\033[0m\r\n"},
        {"CD \\longername x", "directoryname is longer than 8 characters and/or contains spaces.\r\nTry \033[31mcd \\longer~1\033[0m\r\n"},
        {"CD NONE", "Unable to change to: NONE.\r\n"},
        {"CD NONE.DIR\\SUB", "Unable to change to: NONE.DIR\\SUB.\r\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(Run(c.line), c.output) << c.line;
    EXPECT_EQ(Run("CD"), "C:\\\r\n");

    const std::string help = Run("CD /?");
    EXPECT_EQ(help, "Displays/changes the current directory.\r\n\r\nCHDIR [drive:][path]\r\nCHDIR [..]\r\n"
                    "CD [drive:][path]\r\nCD [..]\r\n\r\n  ..   Specifies that you want to change to the parent "
                    "directory.\r\n\r\nType CD drive: to display the current directory in the specified drive.\r\n"
                    "Type CD without parameters to display the current drive and directory.\r\n");
}

TEST_F(ShellTest, ChdirOnZHintsAtMountedDrives) {
    kernel.Mount(25);
    ASSERT_TRUE(DOS_SwitchDrive(25));
    EXPECT_EQ(Run("CD GAMES"), "You are still on drive Z:, change to a mounted drive with \033[31mC:\033[0m.\r\n");
}

TEST_F(ShellTest, DeleteCases) {
    drive->dirs = {"SUB"};
    drive->files["A.TXT"].data = "a";
    drive->files["B.TXT"].data = "b";
    drive->files["C.DOC"].data = "c";
    drive->files["R.TXT"].attr = DOS_ATTR_READ_ONLY;
    drive->files["SUB\\IN.TXT"].data = "in";
    drive->files["SUB\\KEEP.DOC"].data = "k";
    // The directory's own entry, as a search of a real drive lists it.
    drive->files["SUB"].attr = DOS_ATTR_DIRECTORY;
    const uint32_t caller_dta = DOS_CurrentDta();

    // ".TXT" means every .TXT file; read-only files stay without a word.
    EXPECT_EQ(Run("DEL .TXT"), "");
    EXPECT_FALSE(drive->files.count("A.TXT"));
    EXPECT_FALSE(drive->files.count("B.TXT"));
    EXPECT_TRUE(drive->files.count("R.TXT"));
    EXPECT_TRUE(drive->files.count("C.DOC"));
    EXPECT_EQ(DOS_CurrentDta(), caller_dta);

    EXPECT_EQ(Run("DEL NONE.TXT"), "Unable to delete: NONE.TXT.\r\n");
    EXPECT_EQ(Run("DEL /Q C.DOC"), "Illegal switch: /Q.\r\n");
    EXPECT_TRUE(drive->files.count("C.DOC"));
    EXPECT_EQ(DOS_CurrentDta(), caller_dta);

    // A directory's name is refused; its files stay.
    EXPECT_EQ(Run("DEL SUB"), "Unable to delete: SUB.\r\n");
    EXPECT_TRUE(drive->files.count("SUB\\IN.TXT"));
    EXPECT_TRUE(drive->dirs.count("SUB"));
    EXPECT_TRUE(drive->files.count("SUB"));

    // A path deletes in that directory, and "." in the current one is everything.
    EXPECT_EQ(Run("ERASE SUB\\*.TXT"), "");
    EXPECT_FALSE(drive->files.count("SUB\\IN.TXT"));
    EXPECT_TRUE(drive->files.count("SUB\\KEEP.DOC"));
    EXPECT_EQ(Run("CD SUB"), "");
    EXPECT_EQ(Run("DELETE ."), "");
    EXPECT_FALSE(drive->files.count("SUB\\KEEP.DOC"));
    EXPECT_TRUE(drive->files.count("C.DOC"));
    EXPECT_TRUE(drive->files.count("R.TXT"));
    EXPECT_EQ(DOS_CurrentDta(), caller_dta);

    const std::string help = Run("DEL /?");
    EXPECT_EQ(help, "Removes one or more files.\r\n\r\nDELETE\r\n");
}

// A host directory of long names that all need generated short names, as D:. The names are
// numbered in the host's listing order, so the test checks the set of names, not who got which.
TEST_F(ShellTest, AHostDirectoryOfThousandsOfGeneratedNamesListsAndEmptiesWhole) {
    constexpr int kFiles = 1100;
    char tmpl[] = "/tmp/velmor-del-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/";
    for (int i = 1; i <= kFiles; ++i) std::ofstream(dir + "Report of the year " + std::to_string(i) + ".text") << i;
    std::ofstream(dir + "readme.txt") << "plain";
    ASSERT_EQ(mkdir((dir + "Old reports").c_str(), 0755), 0);
    std::ofstream(dir + "Old reports/kept.txt") << "below";
    DriveTable[3] = new localDrive(dir.c_str(), 512, 32, 32765, 16000, LOCALDRIVE_MEDIA_FIXED);

    auto listed = [&] {
        std::istringstream lines(Run("DIR /B D:\\"));
        std::set<std::string> names;
        for (std::string line; std::getline(lines, line);) names.insert(line.substr(0, line.find('\r')));
        return names;
    };
    // Nine with one digit, then the base gives way to each further digit.
    std::set<std::string> want = {"README.TXT", "OLDREP~1"};
    for (int n = 1; n <= kFiles; ++n) {
        const std::string digits = std::to_string(n);
        want.insert(std::string("REPORT", 7 - digits.size()) + "~" + digits + ".TEX");
    }
    EXPECT_EQ(listed(), want);
    // Every name leads to a file of its own.
    std::set<std::string> contents;
    for (const std::string& name : want) {
        if (name == "OLDREP~1") continue;
        std::string host;
        ASSERT_TRUE(LOCALDRIVE_HostPathOfName(("D:\\" + name).c_str(), host)) << name;
        std::ifstream in(host);
        std::string text;
        in >> text;
        contents.insert(text);
    }
    EXPECT_EQ(contents.size(), want.size() - 1);

    // Deleting some keeps the names of the others as they were listed.
    EXPECT_EQ(Run("DEL D:\\REP~1*.TEX"), "");
    for (int n = 1000; n <= kFiles; ++n) want.erase("REP~" + std::to_string(n) + ".TEX");
    EXPECT_EQ(listed(), want);
    EXPECT_EQ(Run("DEL D:\\*.*"), "");
    EXPECT_EQ(listed(), (std::set<std::string>{"OLDREP~1"}));
    // On the host every file is gone; the directory and what it holds stay.
    std::set<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        left.insert(e.path().string().substr(dir.size()));
    EXPECT_EQ(left, (std::set<std::string>{"Old reports", "Old reports/kept.txt"}));
    std::filesystem::remove_all(dir);
}

}  // namespace
