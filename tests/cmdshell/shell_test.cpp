// The command shell run in process: a machine built with a command line and an [autoexec] text,
// a scratch host directory as C:, and the first shell started as the program starts it. The
// oracles are what redirection writes into the scratch directory, the assembled AUTOEXEC.BAT and
// the text screen.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "cmdshell/shell.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos_psp.h"
#include "doskernel/drive_local.h"
#include "doskernel/drives.h"
#include "machine/builder.h"
#include "machine/cmdargs.h"

namespace {

class Scratch {
public:
    Scratch() {
        char tmpl[] = "/tmp/velmor-shell-XXXXXX";
        path_ = mkdtemp(tmpl);
        path_ += '/';
    }
    ~Scratch() { std::filesystem::remove_all(path_); }
    const std::string& Path() const { return path_; }
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(path_ + name, std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(path_ + name, std::ios::binary);
        if (!in) return "<missing>";
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void MakeDir(const std::string& name) const { std::filesystem::create_directories(path_ + name); }

private:
    std::string path_;
};

// A machine made from a command line (after the program name) and an [autoexec] text.
class Machine {
public:
    Machine(const std::vector<std::string>& args, const std::string& autoexec) {
        std::vector<const char*> argv = {"velmor"};
        for (const std::string& a : args) argv.push_back(a.c_str());
        cmd_ = std::make_unique<CmdArgs>(static_cast<int>(argv.size()), argv.data());
        builder_ = std::make_unique<MachineBuilder>(cmd_.get());
        builder_->DefineSections();
        // The Sound Blaster's BLASTER line is its own tests' business.
        builder_->ApplyText("[sblaster]\nsbtype=none\n");
        if (!autoexec.empty()) builder_->ApplyText("[autoexec]\n" + autoexec);
        builder_->InitSections(FrontEnd::Headless);
    }
    void MountC(const std::string& dir) {
        DriveTable[2] = new localDrive(dir.c_str(), 512, 32, 32765, 16000, LOCALDRIVE_MEDIA_FIXED);
    }
    // Characters of the 80x25 text screen, one string per row with trailing blanks removed.
    std::vector<std::string> Screen() const {
        std::vector<std::string> rows;
        for (uint32_t r = 0; r < 25; ++r) {
            std::string row;
            for (uint32_t c = 0; c < 80; ++c) row += static_cast<char>(MEMORY_ReadByte(0xB8000 + 2 * (r * 80 + c)));
            row.erase(row.find_last_not_of(' ') + 1);
            rows.push_back(row);
        }
        return rows;
    }
    std::string ScreenText() const {
        std::string all;
        for (const std::string& r : Screen()) all += r + "\n";
        return all;
    }

private:
    std::unique_ptr<CmdArgs> cmd_;
    std::unique_ptr<MachineBuilder> builder_;
};

// The root shell run to its EXIT with C: on the scratch directory.
struct ShellRun {
    ShellRun(const std::string& autoexec, const std::vector<std::string>& args = {}) : machine(args, autoexec) {
        machine.MountC(dir.Path());
    }
    void Run() { SHELL_Start(); }
    Scratch dir;
    Machine machine;
};

std::string Lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\r\n";
    return out;
}

// ---- Z:\AUTOEXEC.BAT from the configuration and the command line -----------------------------

TEST(Autoexec, LinesFromTheSectionTheCOptionsAndTheFirstArgument) {
    Scratch host;
    host.MakeDir("games");
    host.MakeDir("50%off");
    host.MakeDir("say\"hi\"");
    for (const char* f : {"GAME.COM", "MY.BATTLE.EXE", "run.bat", "Game.iso", "disk.img"}) host.Write(f, "x");
    const std::string dir = host.Path().substr(0, host.Path().size() - 1);
    const std::string mount = "MOUNT C \"" + dir + "\"";
    const std::string games = host.Path() + "games";
    struct Case {
        std::vector<std::string> args;
        std::string section;
        std::string file;
    };
    std::vector<std::string> twelve;
    for (int i = 1; i <= 12; ++i) twelve.insert(twelve.end(), {"-c", "line" + std::to_string(i)});
    std::vector<std::string> eleven;
    for (int i = 1; i <= 11; ++i) eleven.push_back("line" + std::to_string(i));
    const Case cases[] = {
        // An echo-off first line puts "@echo off" in front; the section's own text stays.
        {{}, "Echo Off\nmount d /tmp\n", Lines({"@echo off", "Echo Off\nmount d /tmp"})},
        {{"-noautoexec", "-c", "dir"}, "echo off\n", Lines({"dir"})},
        // Eleven -c lines; the twelfth is dropped.
        {twelve, "", Lines(eleven)},
        {{games}, "", Lines({"MOUNT C \"" + games + "\"", "C:"})},
        // Secure mode: the section is not used; the secure line follows MOUNT C and C:.
        {{"-securemode", games}, "rem x\n", Lines({"MOUNT C \"" + games + "\"", "C:", "z:\\config.com -securemode"})},
        {{"-securemode"}, "rem x\n", Lines({"z:\\config.com -securemode"})},
        {{"-exit", host.Path() + "GAME.COM"}, "", Lines({mount, "C:", "GAME.COM", "exit"})},
        // The kind of file is its extension: a name with ".BAT" inside is a program.
        {{host.Path() + "MY.BATTLE.EXE", "-exit"}, "", Lines({mount, "C:", "MY.BATTLE.EXE", "exit"})},
        {{"-exit", host.Path() + "run.bat"}, "", Lines({mount, "C:", "CALL RUN.BAT", "exit"})},
        {{"-securemode", "-exit", host.Path() + "Game.iso"}, "",
         Lines({mount, "C:", "z:\\config.com -securemode", "IMGMOUNT D \"Game.iso\" -t iso"})},
        {{"-securemode", host.Path() + "disk.img"}, "", Lines({mount, "C:", "BOOT disk.img"})},
        // A host path goes into a batch line: '%' is doubled; a '"' would end the name, so such
        // a path is not mounted.
        {{host.Path() + "50%off"}, "", Lines({"MOUNT C \"" + host.Path() + "50%%off\"", "C:"})},
        {{host.Path() + "say\"hi\""}, "", ""},
        {{host.Path() + "absent"}, "", ""},
    };
    for (const Case& c : cases) {
        Machine m(c.args, c.section);
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        EXPECT_EQ(AUTOEXEC_FileText(), c.file) << joined;
    }
}

TEST(Autoexec, AFileInTheCurrentHostDirectoryMountsThatDirectory) {
    Scratch host;
    host.Write("Game.iso", "x");
    const std::string before = std::filesystem::current_path();
    ASSERT_EQ(chdir(host.Path().c_str()), 0);
    {
        Machine m({"Game.iso", "-exit"}, "");
        const std::string cwd = std::filesystem::current_path();
        EXPECT_EQ(AUTOEXEC_FileText(), Lines({"MOUNT C \"" + cwd + "\"", "C:", "IMGMOUNT D \"Game.iso\" -t iso"}));
    }
    ASSERT_EQ(chdir(before.c_str()), 0);
}

TEST(Autoexec, RemovingOneOfTwoEqualLinesRemovesBoth) {
    Machine m({"-c", "rem first"}, "");
    AutoexecLine first, second;
    first.Install("SET BLASTER=A220 I7");
    second.Install("SET BLASTER=A220 I7");
    EXPECT_EQ(AUTOEXEC_FileText(), Lines({"rem first", "SET BLASTER=A220 I7", "SET BLASTER=A220 I7"}));
    first.Remove();
    EXPECT_EQ(AUTOEXEC_FileText(), Lines({"rem first"}));
}

// ---- the shell at work ----------------------------------------------------------------------

TEST(Shell, BannerAndTheFirstPrompt) {
    ShellRun run("echo hello\nexit\n");
    run.Run();
    const std::vector<std::string> screen = run.machine.Screen();
    ASSERT_GE(screen[0].size(), 70u);
    EXPECT_EQ(static_cast<uint8_t>(screen[0][0]), 0xC9);
    EXPECT_EQ(static_cast<uint8_t>(screen[0][69]), 0xBB);
    EXPECT_NE(screen[1].find("Welcome to Velmor 0.74"), std::string::npos) << screen[1];
    const std::string text = run.machine.ScreenText();
    // The batch lines are echoed after the prompt, then run.
    EXPECT_NE(text.find("Z:\\>echo hello\nhello\n"), std::string::npos) << text;
}

TEST(Shell, RedirectionAppendsTruncatesAndCutsThePipe) {
    ShellRun run(
        "C:\n"
        "echo one> out.txt\n"
        "echo two>>out.txt\n"
        "echo first | echo second > pipe.txt\n"
        "echo \"a>b\" >quoted.txt\n"
        "echo old> trunc.txt\n"
        "echo new>trunc.txt\n"
        "echo lost> C:\\nodir\\f.txt\n"
        "echo.>dot.txt\n"
        "exit\n");
    run.Run();
    EXPECT_EQ(run.dir.Read("OUT.TXT"), "one\r\ntwo\r\n");
    // The text from the '|' on is dropped; a redirection behind it still applies.
    EXPECT_EQ(run.dir.Read("PIPE.TXT"), "first\r\n");
    EXPECT_EQ(run.dir.Read("QUOTED.TXT"), "\"a>b\"\r\n");
    EXPECT_EQ(run.dir.Read("TRUNC.TXT"), "new\r\n");
    EXPECT_EQ(run.dir.Read("DOT.TXT"), "\r\n");
    // Output that cannot be redirected goes to the screen.
    const std::string text = run.machine.ScreenText();
    EXPECT_NE(text.find("\nlost\n"), std::string::npos) << text;
}

TEST(Shell, MessagesOfCommandsDrivesAndHelp) {
    ShellRun run(
        "C:\n"
        "nosuch> ill.txt\n"
        "Q:> drive.txt\n"
        "del /? > del.txt\n"
        "exit /? > exit.txt\n"
        "cd /?> cd.txt\n"
        "memsize> value.txt\n"
        "exit\n");
    run.Run();
    EXPECT_EQ(run.dir.Read("ILL.TXT"), "Illegal command: nosuch.\r\n");
    EXPECT_EQ(run.dir.Read("DRIVE.TXT"),
              "Drive Q does not exist!\r\nYou must \033[31mmount\033[0m it first. Type \033[1;33mintro\033[0m or "
              "\033[1;33mintro mount\033[0m for more information.\r\n");
    EXPECT_EQ(run.dir.Read("DEL.TXT"), "Removes one or more files.\r\n\r\nDELETE\r\n");
    // EXIT /? answers and does not end the shell: the lines after it still ran.
    EXPECT_EQ(run.dir.Read("EXIT.TXT"), "Exit from the shell.\r\n\r\nEXIT\r\n");
    EXPECT_EQ(run.dir.Read("CD.TXT").substr(0, 60),
              std::string("Displays/changes the current directory.\r\n\r\nCHDIR [drive:][path]\r\n").substr(0, 60));
    // A setting name alone prints its value.
    EXPECT_EQ(run.dir.Read("VALUE.TXT"), "16\r\n");
    EXPECT_EQ(DOS_CurrentDrive(), 2);
}

// A batch file with CR LF lines that uses its parameters, SHIFT, a label, variables and CALL;
// the called file has LF lines and a last line without a line end.
TEST(Shell, BatchFilesParametersLabelsAndCall) {
    ShellRun run("C:\ncall t a b\necho done>>log.txt\nexit\n");
    const std::string crlf =
        "@echo off\r\n"
        "echo %0 %1 %2 [%3]> log.txt\r\n"
        ":never\r\n"
        "shift\r\n"
        "echo %0 %1>> log.txt\r\n"
        "goto SKIP\r\n"
        "echo skipped>> log.txt\r\n"
        ": skip=here\r\n"
        "\r\n"
        "set V=val\r\n"
        "echo %V% 50%% %NOPE%.>> log.txt\r\n"
        "echo 50% of %PATH%>> log.txt\r\n"
        "call sub one\r\n"
        "echo back %1>> log.txt\r\n"
        "goto nowhere>>log.txt\r\n"
        "echo after the missing label>> log.txt\r\n";
    run.dir.Write("T.BAT", crlf);
    run.dir.Write("SUB.BAT", "echo sub %1>> log.txt\n  :label indented>> log.txt\necho last>> log.txt");
    run.Run();
    EXPECT_EQ(run.dir.Read("LOG.TXT"),
              "t a b []\r\n"
              "a b\r\n"
              "val 50% .\r\n"
              "50PATH%\r\n"
              "sub one\r\n"
              "Illegal command: :label.\r\n"
              "last\r\n"
              "back b\r\n"
              "GOTO: Label nowhere not found.\r\n"
              "done\r\n");
}

TEST(Shell, ABatchStartedWithoutCallReplacesTheRunningOne) {
    // AUTOEXEC.BAT calls FIRST, so it resumes when the chain FIRST -> SECOND has ended.
    ShellRun run("C:\ncall first\necho autoexec again>> log.txt\nexit\n");
    run.dir.Write("FIRST.BAT", "echo first> log.txt\r\nsecond\r\necho first again>> log.txt\r\n");
    run.dir.Write("SECOND.BAT", "echo second>> log.txt\r\n");
    run.Run();
    EXPECT_EQ(run.dir.Read("LOG.TXT"), "first\r\nsecond\r\nautoexec again\r\n");
}

TEST(Shell, ProgramsAreFoundByKindThenAlongThePath) {
    ShellRun run("C:\nset PATH=C:\\NONE;;C:\\UTIL\\\ncall tool\nexit\n");
    run.dir.MakeDir("UTIL");
    run.dir.Write("UTIL/TOOL.BAT", "echo tool ran> C:\\log.txt\r\n");
    for (const char* f : {"FOO.COM", "FOO.EXE", "FOO.BAT", "BAR.EXE", "BAR.BAT"}) run.dir.Write(f, "");
    run.Run();
    EXPECT_EQ(run.dir.Read("LOG.TXT"), "tool ran\r\n");
    // The search itself: the name as given, then .COM, .EXE, .BAT, then each PATH entry.
    DOS_Shell shell;
    EXPECT_STREQ(shell.FindInPath("foo"), "foo.COM");
    EXPECT_STREQ(shell.FindInPath("bar"), "bar.EXE");
    EXPECT_STREQ(shell.FindInPath("foo.bat"), "foo.bat");
    ASSERT_TRUE(shell.SetEnvVar("PATH", "C:\\UTIL"));
    EXPECT_STREQ(shell.FindInPath("tool"), "C:\\UTIL\\tool.BAT");
    EXPECT_EQ(shell.FindInPath("none"), nullptr);
    EXPECT_EQ(shell.FindInPath(std::string(80, 'a').c_str()), nullptr);
}

// Guest-made input that used to end or overrun the shell.
TEST(Shell, DirectoriesNamedLikeBatchFilesAndOverlongLines) {
    ShellRun run("C:\nx\ncall long\nexit\n");
    run.dir.MakeDir("X.BAT");
    const std::string big(900, 'B');
    run.dir.Write("LONG.BAT", "> C:\\long.txt echo " + std::string(10000, 'x') + "\r\nset B=" + big +
                                  "\r\n> C:\\var.txt echo %B%%B%%B%%B%%B%\r\n" + "cycles " + std::string(2000, '1') +
                                  "> C:\\cycles.txt\r\n" +
                                  "echo after> C:\\after.txt\r\n");
    run.Run();
    // The lines were cut to fit and run; ECHO shows the first 510 characters of each.
    EXPECT_TRUE(run.dir.Read("LONG.TXT") == std::string(510, 'x') + "\r\n");
    EXPECT_TRUE(run.dir.Read("VAR.TXT") == std::string(510, 'B') + "\r\n");
    EXPECT_EQ(run.dir.Read("AFTER.TXT"), "after\r\n");
    // The setting shortcut refuses a line longer than its command buffer.
    EXPECT_EQ(run.dir.Read("CYCLES.TXT"), "The syntax of the command is incorrect.\r\n");
}

// A secondary shell whose input is a file of commands ends at the end of that file.
TEST(Shell, RedirectedInputEndsASecondaryShell) {
    ShellRun run("");
    run.dir.Write("CMDS.TXT", "echo from file> C:\\seen.txt\r\necho second>> C:\\seen.txt\r\n");
    SHELL_RegisterMessages();
    ProgramSegmentPrefix psp(0x118);
    psp.MakeNew(0);
    DOS_SetCurrentPsp(0x118);
    uint16_t h = 0;
    ASSERT_TRUE(DOS_OpenPath("C:\\CMDS.TXT", 0, &h));
    ASSERT_EQ(h, 0);
    ASSERT_TRUE(DOS_OpenPath("CON", 2, &h));
    auto shell = std::make_unique<DOS_Shell>();
    shell->echo = false;
    shell->Execute();   // returns at the end of the file instead of reading it for ever
    EXPECT_EQ(run.dir.Read("SEEN.TXT"), "from file\r\nsecond\r\n");
}

}  // namespace

// SUBST mounts the host directory behind a directory of a host-directory drive. The host path
// reaches MOUNT as one argument, so quotes and '>' in a host name stay part of the name.
TEST(Shell, SubstMountsTheHostDirectoryBehindADosDirectory) {
    const std::string failure =
        "SUBST failed. You either made an error in your commandline or the target drive is already used.\r\n"
        "It's only possible to use SUBST on Local drives";
    ShellRun run(
        "C:\n"
        "subst x: c:\\tools > s1.txt\n"
        "type x:\\a.txt > out1.txt\n"
        "echo new> x:\\new.txt\n"
        "subst y C:\\A_B_C~1> s2.txt\n"
        "type y:\\f.txt > out2.txt\n"
        "subst w: /d > nodel.txt\n"
        "subst c: \\tools > f1.txt\n"
        "subst 1: \\tools > f2.txt\n"
        "subst vv \\tools > f3.txt\n"
        "subst v: > f4.txt\n"
        "subst v: z:\\ > f5.txt\n"
        "subst v: q:\\ > f6.txt\n"
        "subst v: c:\\tools extra > f7.txt\n"
        "exit\n");
    run.dir.MakeDir("tools");
    run.dir.Write("tools/a.txt", "tool\r\n");
    run.dir.MakeDir("a\"b>c");
    run.dir.Write("a\"b>c/f.txt", "odd\r\n");
    DriveTable[2]->FlushCache();   // C: read its root when it was mounted
    run.Run();

    EXPECT_EQ(run.dir.Read("OUT1.TXT"), "tool\r\n");
    EXPECT_EQ(run.dir.Read("tools/NEW.TXT"), "new\r\n");
    EXPECT_NE(run.dir.Read("S1.TXT").find("Drive X is mounted as"), std::string::npos) << run.dir.Read("S1.TXT");
    EXPECT_NE(run.dir.Read("S1.TXT").find(run.dir.Path() + "tools/"), std::string::npos) << run.dir.Read("S1.TXT");
    EXPECT_EQ(run.dir.Read("OUT2.TXT"), "odd\r\n");
    EXPECT_NE(run.dir.Read("S2.TXT").find(run.dir.Path() + "a\"b>c/"), std::string::npos) << run.dir.Read("S2.TXT");
    EXPECT_EQ(run.dir.Read("NODEL.TXT"), "Removing drive not supported. Doing nothing.\r\n");
    // An existing or impossible letter, a wrong argument count, a drive that is no host directory,
    // or no drive at all: the one failure text, and nothing mounted.
    for (const char* f : {"F1.TXT", "F2.TXT", "F3.TXT", "F4.TXT", "F5.TXT", "F6.TXT", "F7.TXT"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(run.dir.Read(f), failure);
    }
    EXPECT_EQ(DriveTable['V' - 'A'], nullptr);
    EXPECT_EQ(DriveTable['W' - 'A'], nullptr);
    ASSERT_NE(DriveTable['X' - 'A'], nullptr);
    ASSERT_NE(DriveTable['Y' - 'A'], nullptr);
}
