// TYPE, REN, MD and RD as command lines of the shell.
#include "cmdshell/shell_test_support.h"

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

}  // namespace
