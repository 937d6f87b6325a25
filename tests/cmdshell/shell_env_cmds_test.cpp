// SET, PATH, IF, CHOICE, ECHO, PAUSE, EXIT, VER and LOADHIGH run as command lines of the shell.
#include "cmdshell/shell_test_support.h"
#include "video/bios/int10.h"

namespace {

using namespace shell_test;

// Runs single command lines through the shell and compares the text they write, then the state
// they leave: environment, return code, DOS version, echo and exit flags or the screen. The rows
// of a table share one shell, so state carries over from row to row unless the test sets it again.
// Commands that wait for a key get theirs queued beforehand, or find handle 0 on an empty file.
TEST_F(ShellTest, SetForms) {
    Run("SET PATH=%PATH%;C:\\BIN");
    EXPECT_EQ(Env("PATH"), "PATH=Z:\\;C:\\BIN");
    Run("SET X=1");
    EXPECT_EQ(Env("X"), "X=1");
    Run("SET X=");
    EXPECT_EQ(Env("X"), "<unset>");
    EXPECT_EQ(Run("SET X"), "Environment variable X not defined.\r\n\r\n");
    EXPECT_EQ(Run("SET PATH"), "PATH=Z:\\;C:\\BIN\r\n");
    Run("SET A B=C");
    EXPECT_EQ(Env("A B"), "A B=C");
    // The doubled %% gives one percent sign, the undefined %NOPE% gives nothing, and the unpaired
    // % at the end is dropped. The name is stored in capitals.
    Run("set lower=50%% of %NOPE%x%");
    EXPECT_EQ(Env("LOWER"), "LOWER=50% of x");
    // A changed variable moves to the end of the block.
    EXPECT_EQ(Run("SET"), "COMSPEC=Z:\\COMMAND.COM\r\nPATH=Z:\\;C:\\BIN\r\nA B=C\r\nLOWER=50% of x\r\n");
}

TEST_F(ShellTest, SetExpansionIsBounded) {
    // Five copies of a 1000-character value would pass the 4096-byte line; the block after the
    // environment must stay untouched and the shell go on.
    Run("SET B=" + std::string(1000, 'b'));
    ASSERT_EQ(Env("B").size(), 1002u);
    // The value would need 5000 characters. The command fails as a whole, so A is not left holding
    // a shortened value.
    const std::string out = Run("SET A=%B%%B%%B%%B%%B%");
    EXPECT_EQ(out, "Not enough environment space left.\r\n");
    EXPECT_EQ(Env("A"), "<unset>");
    // Linear address of the first byte after the environment: the segment times 16, plus 16 bytes
    // for each paragraph.
    const uint32_t guard = (static_cast<uint32_t>(kEnvSegment) << 4) + kEnvParagraphs * 16u;
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(MEMORY_ReadByte(guard + i), 0xEE) << i;
    EXPECT_EQ(Run("ECHO still here"), "still here\r\n");
}

TEST_F(ShellTest, PathShowsAndSets) {
    EXPECT_EQ(Run("PATH"), "PATH=Z:\\");
    // The blanks and the equals sign before the value are skipped, so it begins at C:.
    Run("PATH = C:\\DOS;Z:\\");
    EXPECT_EQ(Env("PATH"), "PATH=C:\\DOS;Z:\\");
    Run("SET PATH=");
    EXPECT_EQ(Run("PATH"), "PATH=(null)");
    // A path longer than any fixed small buffer is set as far as the environment holds it.
    const std::string dirs = std::string(700, 'D');
    Run("PATH " + dirs);
    EXPECT_EQ(Env("PATH"), "PATH=" + dirs);
}

TEST_F(ShellTest, IfConditions) {
    drive->files["RUN.BAT"] = {};
    struct Case {
        uint8_t level;
        const char* line;
        const char* output;
    };
    // ERRORLEVEL holds when the return code is at least the number: 255 passes for 1, 3 fails for
    // 4. The number is cut to 8 bits, so 256 counts as 0. Two NOTs cancel out, and NOT must be a
    // whole word, which leaves NOTE==NOTE a plain comparison.
    const Case cases[] = {
        {1, "IF ERRORLEVEL 1 ECHO yes", "yes\r\n"},
        {255, "IF ERRORLEVEL 1 ECHO yes", "yes\r\n"},
        {0, "IF ERRORLEVEL 1 ECHO yes", ""},
        {0, "IF NOT ERRORLEVEL 1 ECHO yes", "yes\r\n"},
        {1, "IF NOT ERRORLEVEL 1 ECHO yes", ""},
        {1, "if not not errorlevel=1 echo yes", "yes\r\n"},
        {0, "IF ERRORLEVEL 256 ECHO wraps", "wraps\r\n"},
        {3, "IF ERRORLEVEL 4 ECHO no", ""},
        {0, "IF ERRORLEVEL 1X ECHO no", "IF ERRORLEVEL: Invalid number.\r\n"},
        {0, "IF ERRORLEVEL ECHO no", "IF ERRORLEVEL: Missing number.\r\n"},
        {0, "IF EXIST *.BAT ECHO found", "found\r\n"},
        {0, "IF EXIST X.TXT ECHO found", ""},
        {0, "IF NOT EXIST X.TXT ECHO missing", "missing\r\n"},
        {0, "IF EXIST \"\" ECHO x", "IF EXIST: Missing filename.\r\n"},
        {0, "IF a==a ECHO same", "same\r\n"},
        {0, "IF a==A ECHO same", ""},
        {0, "IF NOT a==b ECHO differ", "differ\r\n"},
        {0, "IF a=b ECHO x", "The syntax of the command is incorrect.\r\n"},
        {0, "IF abc", "The syntax of the command is incorrect.\r\n"},
        {0, "IF a==", ""},
        {0, "IF NOTE==NOTE ECHO word", "word\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        dos.return_code = c.level;
        EXPECT_EQ(Run(c.line), c.output);
    }
}

TEST_F(ShellTest, ChoiceReadsKeys) {
    struct Case {
        const char* line;
        std::vector<uint16_t> keys;
        const char* output;
        uint8_t code;
    };
    // The return code is the key's place in the list, counted from 1. A key that does not match is
    // passed over without output, like x in the first row, or b in the second, where /S makes case
    // count. /N drops the bracketed list and its question mark.
    const Case cases[] = {
        {"CHOICE /C:ABC Pick one", {Key('x'), Key('b')}, "Pick one [A,B,C]?B", 2},
        {"CHOICE /C:ABC /S Pick one", {Key('b'), Key('C')}, "Pick one [A,B,C]?C", 3},
        {"CHOICE /C:abc /S", {Key('B'), Key('b')}, "[a,b,c]?b", 2},
        {"CHOICE /N /C:ABC Pick one", {Key('a')}, "Pick one" "A", 1},
        {"CHOICE", {Key('n')}, "[Y,N]?N", 2},
        {"CHOICE \"Go on\"", {Key('y')}, "Go on [Y,N]?Y", 1},
        {"CHOICE /CXY", {Key('y')}, "[X,Y]?Y", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Type(c.keys);
        dos.return_code = 0;
        EXPECT_EQ(Run(c.line), c.output);
        EXPECT_EQ(dos.return_code, c.code);
    }
    EXPECT_EQ(Run("CHOICE /X:ab"), "Illegal switch: /X:ab.\r\n");
}

TEST_F(ShellTest, ChoiceAndPauseAtTheEndOfInput) {
    // Handle 0 on an empty file: no key will ever come.
    drive->files["EMPTY.TXT"] = {};
    // DOS hands out the lowest free handle, so closing 0 first makes the open below return it and
    // turns the empty file into standard input.
    ASSERT_TRUE(DOS_CloseHandle(0));
    uint16_t handle = 0xFFFF;
    ASSERT_TRUE(DOS_OpenPath("C:\\EMPTY.TXT", 0, &handle));
    ASSERT_EQ(handle, 0);
    dos.return_code = 0;
    EXPECT_EQ(Run("CHOICE /C:AB"), "[A,B]?");
    EXPECT_EQ(dos.return_code, 255);
    EXPECT_EQ(Run("PAUSE"), "Press any key to continue.\r\n");
}

TEST_F(ShellTest, PauseWaitsForOneKey) {
    Type({Key('q'), Key('r')});
    EXPECT_EQ(Run("PAUSE"), "Press any key to continue.\r\n");
    // The word at 41Ah is the head of the keyboard buffer as an offset from segment 40h, hence the
    // added 400h.
    EXPECT_EQ(MEMORY_ReadWord(0x400 + MEMORY_ReadWord(0x41a)), Key('r')) << "one key taken";
    EXPECT_EQ(Edit({kEnter}), "r");
}

TEST_F(ShellTest, EchoForms) {
    struct Case {
        const char* line;
        const char* output;
        bool echo_after;
    };
    // Row order matters: a bare ECHO reports the state set by the row before. One blank after the
    // command is removed, so two leave one, and offer is printed because OFF must be the whole
    // argument.
    const Case cases[] = {
        {"ECHO OFF", "", false},
        {"ECHO", "ECHO is off.\r\n", false},
        {"ECHO ON", "", true},
        {"ECHO", "ECHO is on.\r\n", true},
        {"echo off", "", false},
        {"ECHO   oN", "", true},
        {"ECHO.", "\r\n", true},
        {"ECHO hello  world", "hello  world\r\n", true},
        {"ECHO  two", " two\r\n", true},
        {"ECHO offer", "offer\r\n", true},
        {"ECHO 100%", "100%\r\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(Run(c.line), c.output);
        EXPECT_EQ(shell->echo, c.echo_after);
    }
    const std::string help = Run("ECHO /?");
    EXPECT_EQ(help.rfind("Display messages and enable/disable command echoing.\r\n", 0), 0u) << help;
}

TEST_F(ShellTest, VerExitRemAndLoadhigh) {
    EXPECT_EQ(Run("VER"), "Velmor version 0.74. Reported DOS version 5.00.\r\n");
    Run("VER SET 6 22");
    EXPECT_EQ(dos.version_major, 6);
    EXPECT_EQ(dos.version_minor, 22);
    EXPECT_EQ(Run("ver"), "Velmor version 0.74. Reported DOS version 6.22.\r\n");
    DosRegs in;
    in.ax = 0x3000;
    // Function 30h returns the major version in AL and the minor in AH, so 6.22 gives 06h and 16h.
    EXPECT_EQ(kernel.Int21(in).ax, 0x1606) << "programs see the version set";
    Run("VER other 7 1");
    EXPECT_EQ(dos.version_major, 6);

    EXPECT_EQ(Run("REM ECHO not run"), "");
    EXPECT_EQ(Run("LH ECHO loaded"), "loaded\r\n");
    EXPECT_EQ(Run("LOADHIGH ECHO loaded"), "loaded\r\n");
    EXPECT_FALSE(shell->exit);
    Run("EXIT /?");
    EXPECT_FALSE(shell->exit) << "help only";
    Run("EXIT");
    EXPECT_TRUE(shell->exit);
}

TEST_F(ShellTest, ClsClearsTheScreen) {
    for (char c : std::string("dirty\r\nscreen")) INT10_TtyEmit(static_cast<uint8_t>(c), 0x07);
    // Makes sure there is text to clear; otherwise the empty rows below would prove nothing.
    ASSERT_EQ(KernelFixture::Row(1), "screen");
    EXPECT_EQ(Run("CLS"), "");
    EXPECT_EQ(KernelFixture::Row(0), "");
    EXPECT_EQ(KernelFixture::Row(1), "");
    EXPECT_EQ(INT10_CursorRow(0), 0);
    EXPECT_EQ(INT10_CursorColumn(0), 0);
    EXPECT_EQ(MEMORY_ReadByte(0x449), 3) << "text mode 3";
}

}  // namespace
