// The built-in program framework: the file image, the callback that runs the program a file
// names, the command tail and the shell's long command line, output to handle 1, and the
// environment block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chipset/memory.h"
#include "doskernel/dos_files.h"
#include "machine/program_support.h"
#include "machine/programs.h"

namespace {

// A program that does nothing: the tests look at what its constructor read.
class Probe final : public Program {
public:
    void Execute() override {}
};

std::vector<std::string> Args(const Program& p) { return {p.cmd->Args().begin(), p.cmd->Args().end()}; }

// The file stays open until the close at the end. The image and the file must match in length too:
// the last of the 20 bytes is the index, 0 for CONFIG.COM.
TEST(ProgramsImage, FirstProgramIsConfigWithTheFirstFreeCallback) {
    GuestProcess guest;
    const uint8_t* image = PROGRAMS_FileImage("CONFIG.COM");
    ASSERT_NE(image, nullptr);
    const std::vector<uint8_t> expected = {0xBC, 0x00, 0x04, 0xBB, 0x40, 0x00, 0xB4, 0x4A, 0xCD, 0x21,
                                           0xFE, 0x38, 0x06, 0x00, 0xB8, 0x00, 0x4C, 0xCD, 0x21, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(image, image + PROGRAMS_IMAGE_SIZE), expected);
    // The same bytes are the file on Z:.
    uint16_t handle = 0;
    ASSERT_TRUE(DOS_OpenPath("Z:\\CONFIG.COM", 0, &handle));
    std::vector<uint8_t> file(64);
    // The count goes in as the 64 bytes asked for and comes back as the bytes read; cutting the
    // buffer to it makes a file longer than the image fail too.
    uint16_t count = 64;
    ASSERT_TRUE(DOS_ReadHandle(handle, file.data(), &count));
    file.resize(count);
    EXPECT_EQ(file, expected);
    DOS_CloseHandle(handle);
}

// Which program runs is the image's last byte; each keeps its own return code.
int ran_first = 0, ran_second = 0;
class First final : public Program {
public:
    void Execute() override { ++ran_first; }
};
class Second final : public Program {
public:
    void Execute() override {
        ++ran_second;
        // Not 0, and First sets no code, so FIRST.COM returning 0 afterwards shows that this code
        // does not carry over to the next program.
        exit_code = 7;
    }
};

TEST(ProgramsRun, TheImageIndexPicksTheProgramAndItsReturnCodeEndsTheProcess) {
    GuestProcess guest;
    ran_first = ran_second = 0;
    PROGRAMS_MakeFile("FIRST.COM", [](Program** out) { *out = new First; });
    PROGRAMS_MakeFile("SECOND.COM", [](Program** out) { *out = new Second; });
    // The program registered last runs first: code that ignored the index and took the first entry
    // would raise ran_first here.
    EXPECT_EQ(guest.Run("SECOND.COM", ""), 7);
    EXPECT_EQ(ran_first, 0);
    EXPECT_EQ(ran_second, 1);
    EXPECT_EQ(guest.Run("FIRST.COM", ""), 0);
    EXPECT_EQ(ran_first, 1);
    EXPECT_EQ(PROGRAMS_FileImage("SECOND.COM")[0x13], PROGRAMS_FileImage("FIRST.COM")[0x13] + 1);
}

TEST(ProgramsCommandLine, TailAndPathBecomeTheArguments) {
    GuestProcess guest;
    // The two spaces before x must give no empty argument, and the quotes hold My Games together
    // without becoming part of it.
    guest.SetTail(" -t floppy \"My Games\"  x");
    Probe p;
    EXPECT_EQ(p.cmd->Name(), "Z:\\PROBE.COM");
    EXPECT_EQ(Args(p), (std::vector<std::string>{"-t", "floppy", "My Games", "x"}));

    // A length byte past 126 reads 126 characters.
    guest.SetTail(std::string(127, 'a'), 127);
    Probe cut;
    ASSERT_EQ(cut.cmd->Count(), 1u);
    EXPECT_EQ(cut.cmd->Args().front().size(), 126u);
}

TEST(ProgramsCommandLine, LongLineOnlyForTheProgramItBelongsTo) {
    const std::string long_text = "c " + std::string(150, 'p') + " -t dir";
    const std::string cut_text = long_text.substr(0, 126);
    struct Case {
        const char* what;
        std::string tail, long_line;
        std::vector<std::string> args;
    };
    // The long line replaces the tail only when the tail is full at 126 characters and equals the
    // start of the long line. The second tail is such a start but has just 7 characters; the third
    // has 126 but differs in its last six, so both keep their own text.
    const Case cases[] = {
        {"cut tail of the shell's line", cut_text, long_text, {"c", std::string(150, 'p'), "-t", "dir"}},
        {"short tail keeps its own", "c short", "c short and more", {"c", "short"}},
        {"stale line of another program", cut_text.substr(0, 120) + "qqqqqq", long_text,
         {"c", std::string(120 - 2, 'p') + "qqqqqq"}},
    };
    GuestProcess guest;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        guest.SetTail(c.tail);
        PROGRAMS_LongCommandLine = c.long_line;
        Probe p;
        p.UseLongCommandLine();
        EXPECT_EQ(Args(p), c.args);
        // The line is used up even when it was not taken over, so it cannot reach a program
        // started later.
        EXPECT_TRUE(PROGRAMS_LongCommandLine.empty());
    }
}

TEST(ProgramsOutput, LineFeedsGetCarriageReturns) {
    GuestProcess guest;
    struct Case { const char* in; const char* out; };
    // A line feed gets a carriage return unless one already stands before it. One that opens the
    // text goes out bare, although the output of the call before ended in B, so each call looks at
    // its own text only.
    const Case cases[] = {
        {"A\nB", "A\r\nB"}, {"A\r\nB", "A\r\nB"}, {"\nB", "\nB"}, {"x\n\n", "x\r\n\r\n"}, {"", ""},
    };
    Probe p;
    for (const Case& c : cases) {
        guest.ClearOutput();
        p.PrintRaw(c.in);
        EXPECT_EQ(guest.Output(), c.out) << c.in;
        guest.ClearOutput();
        p.Print("%s", c.in);
        EXPECT_EQ(guest.Output(), c.out) << c.in;
    }
    guest.ClearOutput();
    p.Print("%d-%s", 42, "x");
    EXPECT_EQ(guest.Output(), "42-x");
    guest.ClearOutput();
    // Formatted output stops at 2046 characters; the other 954 are dropped.
    p.Print("%s", std::string(3000, 'z').c_str());
    EXPECT_EQ(guest.Output(), std::string(2046, 'z'));
}

TEST(ProgramsEnvironment, ReadsStringsByNameAndPlace) {
    GuestProcess guest;
    guest.SetEnvironment({"PATH=Z:\\", "NOEQUALS", "Path2=x", "blaster=A220"}, "Z:\\P.COM", 0x20);
    Probe p;
    std::string out = "stale";
    EXPECT_TRUE(p.GetEnvVar("path", out));
    EXPECT_EQ(out, "PATH=Z:\\");
    // PAT is only the start of PATH: a name must match up to the equals sign. A miss also empties
    // out, which still held the PATH string.
    EXPECT_FALSE(p.GetEnvVar("PAT", out));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(p.GetEnvVar("NOEQUALS", out));
    EXPECT_FALSE(p.GetEnvVar("", out));
    EXPECT_TRUE(p.GetEnvVar("BLASTER", out));
    EXPECT_EQ(out, "blaster=A220");
    EXPECT_EQ(p.EnvCount(), 4u);
    // Places count from 0 and include the string without an equals sign, which no name finds;
    // place 4 equals the count and is past the end.
    EXPECT_TRUE(p.GetEnvAt(1, out));
    EXPECT_EQ(out, "NOEQUALS");
    EXPECT_FALSE(p.GetEnvAt(4, out));
}

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(ProgramsEnvironment, SetReplacesAndRemovesAndKeepsTheProgramPath) {
    GuestProcess guest;
    guest.SetEnvironment({"PATH=Z:\\", "blaster=old"}, "Z:\\P.COM", 0x20);
    Probe p;
    ASSERT_TRUE(p.SetEnvVar("blaster", "A220 I7"));
    // The length is given because the text has zero bytes inside and would otherwise end after
    // PATH: 9 bytes for PATH, 16 for BLASTER, 1 to end the strings, 2 for the count and 9 for the
    // path.
    const std::string after_set = std::string("PATH=Z:\\\0BLASTER=A220 I7\0\0\1\0Z:\\P.COM\0", 37);
    EXPECT_EQ(guest.EnvironmentBytes(after_set.size()), Bytes(after_set));
    // An empty value removes the variable and what follows moves down, leaving 37 - 16 = 21 bytes.
    ASSERT_TRUE(p.SetEnvVar("Blaster", ""));
    const std::string after_remove = std::string("PATH=Z:\\\0\0\1\0Z:\\P.COM\0", 21);
    EXPECT_EQ(guest.EnvironmentBytes(after_remove.size()), Bytes(after_remove));
    std::string out;
    EXPECT_FALSE(p.GetEnvVar("BLASTER", out));
    Probe again;   // the block still ends with the program's path
    EXPECT_EQ(again.cmd->Name(), "Z:\\P.COM");
}

TEST(ProgramsEnvironment, SetRefusesWhatDoesNotFitAndLeavesTheBlock) {
    GuestProcess guest;
    // Two paragraphs: "A=1" (4) + end (1) + count (2) + "Z:\P" (5) = 12 of 32 bytes, so a new
    // string of 20 bytes fits and one of 21 does not.
    guest.SetEnvironment({"A=1"}, "Z:\\P", 2);
    const std::vector<uint8_t> before = guest.EnvironmentBytes(32 + 64);
    Probe p;
    // LONG= with 15 v's and the closing zero is 21 bytes, and 12 + 21 = 33 is one too many. One v
    // less fills the block exactly.
    EXPECT_FALSE(p.SetEnvVar("LONG", std::string(15, 'v').c_str()));
    EXPECT_EQ(guest.EnvironmentBytes(32 + 64), before);
    EXPECT_TRUE(p.SetEnvVar("LONG", std::string(14, 'v').c_str()));
    std::string out;
    EXPECT_TRUE(p.GetEnvVar("long", out));
    EXPECT_EQ(out, "LONG=" + std::string(14, 'v'));
    const std::vector<uint8_t> after = guest.EnvironmentBytes(32 + 64);
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 32, after.end()), std::vector<uint8_t>(64, 0xEE));

    // Without a memory control block in front, the block may not grow at all.
    guest.SetEnvironment({"A=1"}, "Z:\\P", 0);
    Probe bare;
    EXPECT_FALSE(bare.SetEnvVar("B", "2"));
    // A=2 is as long as A=1, so the block does not grow; B=2 would have added 4 bytes.
    EXPECT_TRUE(bare.SetEnvVar("A", "2"));
    EXPECT_TRUE(bare.GetEnvVar("A", out));
    EXPECT_EQ(out, "A=2");
}

}  // namespace
