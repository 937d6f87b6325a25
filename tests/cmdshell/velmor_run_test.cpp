// The built program started headless with a host directory or file as its first argument and
// -c commands; the oracles are the files that batch lines and a guest program write there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmdshell/velmor_exec_support.h"

namespace {

class Host {
public:
    Host() {
        char tmpl[] = "/tmp/velmor-run-XXXXXX";
        root_ = mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/home");
        std::filesystem::create_directories(root_ + "/dos");
    }
    ~Host() { std::filesystem::remove_all(root_); }
    std::string Dos() const { return root_ + "/dos"; }
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(Dos() + "/" + name, std::ios::binary) << bytes;
    }
    std::string Read(const std::string& name) const {
        std::ifstream in(Dos() + "/" + name, std::ios::binary);
        if (!in) return "<missing>";
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Runs the program to its end; false when it had not ended after `seconds`. Bounded, it runs
    // with its own standard input closed and may write no host file over 1 MB (a longer write
    // fails instead of killing it). With term_once it gets SIGTERM once the file of that name has
    // appeared in the DOS directory, and `*ended_after` tells how long it took from there to end.
    // With `log`, what it printed comes back there.
    bool Run(const std::vector<std::string>& args, int* code, int seconds = 20, bool bounded = false,
             const char* term_once = nullptr, std::chrono::milliseconds* ended_after = nullptr,
             std::string* log = nullptr) const {
        const std::string log_path = root_ + "/velmor.out";
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = log ? open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            if (bounded) {
                close(0);
                const rlimit one_mb = {MAX_HOST_FILE, MAX_HOST_FILE};
                setrlimit(RLIMIT_FSIZE, &one_mb);
                signal(SIGXFSZ, SIG_IGN);
            }
            if (chdir(root_.c_str()) != 0) _exit(126);
            std::vector<std::string> env = {"HOME=" + root_ + "/home", "SDL_VIDEODRIVER=dummy",
                                            "SDL_AUDIODRIVER=dummy", "VLM_TEST_STARTUP_PICTURE_MS=0",
                                            "PATH=/usr/bin:/bin"};
            ExecVelmor(args, env);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        std::chrono::steady_clock::time_point termed;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (term_once && std::filesystem::exists(Dos() + "/" + term_once)) {
                kill(pid, SIGTERM);
                termed = std::chrono::steady_clock::now();
                term_once = nullptr;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (ended_after)
            *ended_after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - termed);
        if (log) {
            std::ifstream in(log_path, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            *log = text.str();
        }
        return true;
    }

    // The largest host file in the mounted directory.
    uintmax_t LargestFile() const {
        uintmax_t largest = 0;
        for (const auto& entry : std::filesystem::directory_iterator(Dos()))
            largest = std::max(largest, entry.file_size());
        return largest;
    }

    static constexpr rlim_t MAX_HOST_FILE = 1 << 20;

private:
    std::string root_;
};

std::string GuestProgram(const char* name) {
    std::ifstream in(std::string(VELMOR_GUEST_DIR) + "/cmdshell/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A debugger's children (PSPs of 26h made current with 50h) and a DOS 1.x program's (never made
// current) end with INT 20h, 4Ch and 00h; the files they got from 26h are the parent's, which go
// on working, and so do the shell's redirections afterwards.
TEST(VelmorRun, ChildrenOfFunction26hLeaveTheirParentsFilesOpen) {
    Host host;
    host.Write("DBG.COM", GuestProgram("debugger_child.bin"));
    host.Write("OLD.COM", GuestProgram("dos1_child.bin"));
    host.Write("SCRIPT.TXT", "ONE\r\nTWO\r\n");
    host.Write("RUN.BAT",
               "@echo off\r\n"
               "dbg < script.txt > out.txt\r\n"
               "old > old.txt\r\n"
               "dbg < script.txt > again.txt\r\n"
               "type script.txt > later.txt\r\n");
    int code = -1;
    ASSERT_TRUE(host.Run({"-exit", host.Dos() + "/RUN.BAT"}, &code));
    EXPECT_EQ(code, 0);
    const std::string debugger = "ONE\r\nC20\r\nP20\r\nC4C\r\nP4C5\r\nC00\r\nP00\r\nTWO\r\nEND\r\n";
    EXPECT_EQ(host.Read("OUT.TXT"), debugger);
    EXPECT_EQ(host.Read("OLD.TXT"), "C1\r\nP1\r\nC2\r\nP2\r\n");
    EXPECT_EQ(host.Read("AGAIN.TXT"), debugger);
    EXPECT_EQ(host.Read("LATER.TXT"), "ONE\r\nTWO\r\n");
    EXPECT_EQ(host.Read("DBG.COM"), GuestProgram("debugger_child.bin")) << "no output went into a program file";
}

// A shell's own redirection of a command: create, keep handle 1, put the file there, write,
// put handle 1 back. The file gets every byte, and the standard output is the outer one again;
// on the default core and on the full and dynamic cores, chosen in a configuration file.
TEST(VelmorRun, AProgramRedirectingItsOwnOutputKeepsEveryByte) {
    for (const char* core : {"", "full", "dynamic"}) {
        SCOPED_TRACE(*core ? core : "default core");
        Host host;
        host.Write("REDIR.COM", GuestProgram("shell_redirect.bin"));
        host.Write("RUN.BAT",
                   "@echo off\r\n"
                   "redir > outer.txt\r\n"
                   "type redir.txt > copy.txt\r\n");
        std::vector<std::string> args = {"-exit", host.Dos() + "/RUN.BAT"};
        std::string log;
        if (*core) {
            host.Write("CORE.CFG", std::string("[cpu]\ncore=") + core + "\n");
            args.insert(args.end(), {"-conf", host.Dos() + "/CORE.CFG"});
        }
        int code = -1;
        ASSERT_TRUE(host.Run(args, &code, 20, false, nullptr, nullptr, &log));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(log.find("is not a valid value"), std::string::npos) << log;
        std::string listing;
        for (char c = 'A'; c < 'A' + 24; ++c) listing += std::string(1, c) + " one line of the listing: forty bytes\r\n";
        EXPECT_EQ(host.Read("REDIR.TXT"), listing);
        EXPECT_EQ(host.Read("OUTER.TXT"), "BACK\r\n");
        EXPECT_EQ(host.Read("COPY.TXT"), listing);
    }
}

// A print spooler's view of PRN: a printer's device information in IOCTL and in its system file
// table entry, which points at the LPT1 header of a device chain laid out as DOS lays it out,
// and a driver behind that header that takes the spooler's requests.
TEST(VelmorRun, PrnIsAPrinterInTheDeviceChain) {
    Host host;
    host.Write("PROBE.COM", GuestProgram("prn_probe.bin"));
    int code = -1;
    ASSERT_TRUE(host.Run({host.Dos() + "/PROBE.COM", "-exit"}, &code));
    const std::string probe = host.Read("PROBE.DAT");
    ASSERT_EQ(probe.size(), 0x27u + 16 * 14) << probe;
    auto word = [&](size_t at) { return static_cast<uint16_t>(static_cast<uint8_t>(probe[at]) | static_cast<uint8_t>(probe[at + 1]) << 8); };
    auto dword = [&](size_t at) { return word(at) | static_cast<uint32_t>(word(at + 2)) << 16; };
    ASSERT_NE(word(0x00), 0xffff) << "PRN did not open";
    EXPECT_EQ(word(0x02), 0xa0c0) << "4400h: output until busy, a device, not at end of input";
    EXPECT_EQ(word(0x06), 0xc000) << "1216h";
    EXPECT_EQ(word(0x08), 0xa0c0) << "the entry's device information";
    EXPECT_EQ(probe.substr(0x0e, 11), "LPT1       ");
    EXPECT_EQ(word(0x1a), 0x0100) << "output request done";
    EXPECT_EQ(word(0x1c), 5) << "every byte taken";
    EXPECT_EQ(word(0x1e), 0x0100) << "ready, not busy";
    EXPECT_EQ(word(0x20), 0x0100) << "input request done";
    EXPECT_EQ(word(0x22), 0) << "nothing read";
    EXPECT_EQ(word(0x24), 0x0300) << "busy: no character waits";

    const struct {
        const char* name;
        uint16_t attributes;
    } chain[] = {{"NUL     ", 0x8004}, {"CON     ", 0x8013}, {"AUX     ", 0x8000}, {"PRN     ", 0xa0c0},
                 {"CLOCK$  ", 0x8008}, {"COM1    ", 0x8000}, {"LPT1    ", 0xa0c0}, {"LPT2    ", 0xa0c0},
                 {"LPT3    ", 0xa0c0}, {"COM2    ", 0x8000}, {"COM3    ", 0x8000}, {"COM4    ", 0x8000}};
    ASSERT_EQ(static_cast<uint8_t>(probe[0x26]), std::size(chain));
    uint32_t lpt1 = 0;
    for (size_t i = 0; i < std::size(chain); ++i) {
        const size_t at = 0x27 + 14 * i;
        EXPECT_EQ(probe.substr(at + 6, 8), chain[i].name) << i;
        EXPECT_EQ(word(at + 4), chain[i].attributes) << chain[i].name;
        if (probe.substr(at + 6, 8) == "LPT1    ") lpt1 = dword(at);
    }
    EXPECT_EQ(dword(0x27), 0x00800048u) << "the chain starts at NUL in the list of lists";
    EXPECT_EQ(dword(0x27 + 14), 0x00a00000u) << "then CON";
    EXPECT_EQ(dword(0x0a), lpt1) << "the entry points at the LPT1 header";
}

TEST(VelmorRun, ABatchFileArgumentRunsFromItsDirectoryAsC) {
    Host host;
    host.Write("TAIL.COM", GuestProgram("tail_writer.bin"));
    host.Write("RUN.BAT",
               "@echo off\r\n"
               "echo %0 on C> log.txt\r\n"
               "tail hello  world\r\n"
               "memsize>> log.txt\r\n");
    int code = -1;
    ASSERT_TRUE(host.Run({"-exit", host.Dos() + "/RUN.BAT"}, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(host.Read("LOG.TXT"), "RUN.BAT on C\r\n16\r\n");
    // The program found by name gets the rest of the line as its command tail, and its first
    // two parameters in its FCBs.
    EXPECT_EQ(host.Read("RESULT.TXT"), " hello  worldHELLO      WORLD      ");
}

TEST(VelmorRun, AProgramArgumentRunsAndTheShellExits) {
    Host host;
    host.Write("PROG.COM", GuestProgram("tail_writer.bin"));
    int code = -1;
    ASSERT_TRUE(host.Run({host.Dos() + "/PROG.COM", "-exit"}, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(host.Read("RESULT.TXT"), std::string(22, ' '));
}

TEST(VelmorRun, ElevenCommandsAreTakenAndTheTwelfthDropped) {
    Host host;
    host.Write("END.BAT", "rem\r\n");
    std::vector<std::string> args = {"-c", "mount c \"" + host.Dos() + "\""};
    for (int i = 2; i <= 12; ++i) args.insert(args.end(), {"-c", "echo " + std::to_string(i) + ">> c:\\log.txt"});
    args.insert(args.end(), {"-exit", host.Dos() + "/END.BAT"});
    int code = -1;
    ASSERT_TRUE(host.Run(args, &code));
    std::string expected;
    for (int i = 2; i <= 11; ++i) expected += std::to_string(i) + "\r\n";
    EXPECT_EQ(host.Read("LOG.TXT"), expected);
}

// Every command that does not run says so in the log, by its text: the -c options past the
// eleventh, and the part of a line after '|'.
TEST(VelmorRun, CommandsNotRunAreLogged) {
    Host host;
    host.Write("RUN.BAT", "echo one | sort> C:\\log.txt\r\n");
    // Those after the twelfth stay on the command line, so the batch file comes first.
    std::vector<std::string> args = {host.Dos() + "/RUN.BAT", "-exit"};
    for (int i = 1; i <= 11; ++i) args.insert(args.end(), {"-c", "rem " + std::to_string(i)});
    args.insert(args.end(), {"-c", "echo twelve", "-c", "echo thirteen", "-c", "exit"});
    int code = -1;
    std::string log;
    ASSERT_TRUE(host.Run(args, &code, 20, false, nullptr, nullptr, &log));
    EXPECT_EQ(code, 0);
    EXPECT_NE(log.find("AUTOEXEC: only 11 -c commands are run, not: echo twelve\n"), std::string::npos) << log;
    EXPECT_NE(log.find("AUTOEXEC: only 11 -c commands are run, not: echo thirteen\n"), std::string::npos) << log;
    EXPECT_NE(log.find("AUTOEXEC: only 11 -c commands are run, not: exit\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("not: rem"), std::string::npos) << log;
    // The first command ran, its output redirection taken from the cut part.
    EXPECT_EQ(host.Read("LOG.TXT"), "one\r\n");
    EXPECT_NE(log.find("SHELL:Pipes are not supported, not run: | sort> C:\\log.txt\n"), std::string::npos) << log;
}

TEST(VelmorRun, SecureModeRefusesMountingFromTheBatchFile) {
    Host host;
    host.Write("RUN.BAT", "mount d /tmp> C:\\log.txt\r\n");
    int code = -1;
    ASSERT_TRUE(host.Run({"-securemode", "-exit", host.Dos() + "/RUN.BAT"}, &code));
    EXPECT_EQ(host.Read("LOG.TXT"), "This operation is not permitted in secure mode.\r\n");
}

// Ctrl-C met by buffered input (0Ah), a printed character (02h) and a handle write (40h), with
// BREAK on or off and standard input from the console or a file; the program's INT 23h returns
// with IRET or RETF, or it has none and the shell's ends it. Each line of the log: the case, "H"
// per INT 23h, "+" and the line read when the call came back, then E when the program ended by
// itself (code 1) or 0 when the break ended it.
TEST(VelmorRun, CtrlCReachesTheProgramsBreakHandler) {
    struct Case { const char* args; bool redirected; const char* log; const char* out; };
    const Case cases[] = {
        {"A0I", false, "A0I H+abE", "ab\r"},   // the call restarts and reads the line
        {"A0I", true, "A0I +cdE", "cd\r"},     // a file is read: the console is not looked at
        {"A1I", true, "A1I H+cdE", "cd\r"},    // unless BREAK is on
        {"A0R", false, "A0R H0", ""},           // RETF with carry: the program ends with code 0
        {"A0N", false, "A0N 0", ""},            // the shell's handler ends it
        {"P0I", false, "P0I H+E", "x"},
        {"P0I", true, "P0I +E", "x"},
        {"P1I", true, "P1I H+E", "x"},
        {"P0C", false, "P0C H+E", "x"},          // RETF with carry clear restarts
        {"P0N", false, "P0N 0", ""},
        {"W0I", false, "W0I +E", "w"},           // a handle write checks only under BREAK ON
        {"W1I", false, "W1I H+E", "w"},
        {"W1R", false, "W1R H0", ""},
        {"W1I", true, "W1I H+E", "w"},
        {"W0I", true, "W0I +E", "w"},
    };
    Host host;
    host.Write("BRK.COM", GuestProgram("break_probe.bin"));
    host.Write("IN.TXT", "cd\r\n");
    std::string batch = "@echo off\r\n", log, out;
    for (const Case& c : cases) {
        batch += std::string("brk ") + c.args + (c.redirected ? " < in.txt" : "") + " >> out.txt\r\n";
        batch += "if errorlevel 1 echo E>> log.txt\r\nif not errorlevel 1 echo 0>> log.txt\r\n";
        log += std::string(c.log) + "\r\n";
        out += c.out;
    }
    host.Write("RUN.BAT", batch);
    int code = -1;
    ASSERT_TRUE(host.Run({"-exit", host.Dos() + "/RUN.BAT"}, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(host.Read("LOG.TXT"), log);
    EXPECT_EQ(host.Read("OUT.TXT"), out) << "each call's output once; \"^C\" goes to the screen";
}

// Every way a program's input can run out, and the devices that never give a byte: velmor ends
// within seconds, writes no host file over 1 MB, and the probe program records what each call of
// its input function gave (INPUT_PROBE.COM's records: the byte for 01h, 07h and 08h; the count,
// characters and CR for 0Ah; the count and bytes for 3Fh, FFh for a failed read).
TEST(VelmorRun, InputThatEndsEndsEveryReader) {
    const std::string crlf = "ab\r\ncd\r\n", lf = "ab\ncd\n", cr = "ab\rcd\r";
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
    const struct Case {
        const char* command;
        std::string input;                    // IN.TXT
        std::optional<std::string> got;       // GOT.TXT afterwards
        std::optional<std::string> echoed;    // OUT.TXT afterwards
    } cases[] = {
        // CR LF: the LF starts no line for 0Ah; the character functions see every byte, then ^Z.
        {"probe 19 < in.txt > out.txt", crlf, crlf + "\x1a", std::nullopt},
        {"probe 79 < in.txt > out.txt", crlf, crlf + "\x1a", std::nullopt},
        {"probe 89 < in.txt > out.txt", crlf, crlf + "\x1a", std::nullopt},
        {"probe A4 < in.txt > out.txt", crlf, std::string("\x02" "ab\r\x02" "cd\r\0\r\0\r", 12), crlf},
        {"probe F3 < in.txt > out.txt", crlf, std::string("\x08") + crlf + std::string("\0\0", 2), std::nullopt},
        // 0Ch flushes nothing of a file: the script's lines stay the program's input.
        {"probe C3 < in.txt > out.txt", crlf, std::string("\x02" "ab\r\x02" "cd\r\0\r", 10), std::nullopt},
        {"probe K3 < in.txt > out.txt", "ab", "ab\x1a", std::nullopt},
        // LF alone neither ends a line nor is stored; CR alone ends one.
        {"probe A2 < in.txt > out.txt", lf, std::string("\x04" "abcd\r\0\r", 8), "ab\ncd\n"},
        {"probe 17 < in.txt > out.txt", lf, lf + "\x1a", std::nullopt},
        {"probe A3 < in.txt > out.txt", cr, std::string("\x02" "ab\r\x02" "cd\r\0\r", 10), "ab\rcd\r"},
        {"probe 77 < in.txt > out.txt", cr, cr + "\x1a", std::nullopt},
        // A line longer than the buffer rings the bell for the rest, then ends with the input.
        {"probe A2 < in.txt > out.txt", alphabet,
         std::string("\x13") + alphabet.substr(0, 19) + std::string("\r\0\r", 3),
         alphabet.substr(0, 19) + std::string(7, '\x07')},
        // NUL as input, and no standard input at all (the program closes handle 0).
        {"probe A2 < nul > out.txt", "", std::string("\0\r\0\r", 4), std::nullopt},
        {"probe C2 < nul > out.txt", "", std::string("\0\r\0\r", 4), std::nullopt},
        {"probe K2 < nul > out.txt", "", "\x1a\x1a", std::nullopt},
        {"probe 82 < nul > out.txt", "", "\x1a\x1a", std::nullopt},
        {"probe F2 < nul > out.txt", "", std::string("\0\0", 2), std::nullopt},
        {"probe A2X > out.txt", "", std::string("\0\r\0\r", 4), std::nullopt},
        {"probe 12X > out.txt", "", "\x1a\x1a", std::nullopt},
        {"probe C1X > out.txt", "", std::string("\0\r", 2), std::nullopt},
        {"probe F2X > out.txt", "", "\xff\xff", std::nullopt},
        // NUL and the printer read nothing: COPY makes an empty file, TYPE prints nothing, and a
        // shell fed from NUL ends as at the end of a file.
        {"copy nul got.txt", "", "", std::nullopt},
        {"type nul > out.txt", "", std::nullopt, ""},
        {"type lpt1 > out.txt", "", std::nullopt, ""},
        {"type prn > out.txt", "", std::nullopt, ""},
        {"command < nul > out.txt", "", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " with " + std::to_string(c.input.size()) + " input bytes");
        Host host;
        host.Write("PROBE.COM", GuestProgram("input_probe.bin"));
        host.Write("IN.TXT", c.input);
        int code = -1;
        if (!host.Run({"-c", "mount c \"" + host.Dos() + "\"", "-c", "c:", "-c", c.command, "-c", "exit"}, &code, 5,
                      true)) {
            ADD_FAILURE() << "velmor did not end";
            continue;
        }
        EXPECT_EQ(code, 0);
        EXPECT_LT(host.LargestFile(), Host::MAX_HOST_FILE);
        if (c.got) {
            EXPECT_EQ(host.Read("GOT.TXT"), *c.got);
        }
        if (c.echoed) {
            EXPECT_EQ(host.Read("OUT.TXT"), *c.echoed);
        }
    }
}

// A console function waiting for its line's end runs the machine between rounds, so a quit
// request ends velmor: 0Ah waiting for a key that never comes, and 0Ah taking in a line of 256 MB
// of zeros (every byte past the buffer rings the bell into NUL) that host code alone would
// take minutes over. SIGTERM comes once the program has created its GOT.TXT, so it is in 0Ah.
TEST(VelmorRun, AQuitRequestEndsAWaitForConsoleInput) {
    for (const char* command : {"probe A1 > nul", "probe A1 < zeros.dat > nul"}) {
        SCOPED_TRACE(command);
        Host host;
        host.Write("PROBE.COM", GuestProgram("input_probe.bin"));
        host.Write("ZEROS.DAT", "");
        std::filesystem::resize_file(host.Dos() + "/ZEROS.DAT", 256u << 20);
        int code = -1;
        std::chrono::milliseconds took{};
        ASSERT_TRUE(host.Run({"-c", "mount c \"" + host.Dos() + "\"", "-c", "c:", "-c", command, "-c", "exit"}, &code,
                             10, true, "GOT.TXT", &took))
            << "velmor did not end on SIGTERM";
        EXPECT_EQ(code, 0);
        EXPECT_LT(took, std::chrono::seconds(3));
        EXPECT_EQ(host.Read("GOT.TXT"), "") << "the program was still waiting when the quit came";
    }
}

// On the dynamic core, programs run one after another at the same address, each loaded over
// the code of the one before: each gives its own output and return code, never the translation
// of the program that was there.
TEST(VelmorRun, EachProgramLoadedOverTheLastRunsItsOwnCodeOnTheDynamicCore) {
    Host host;
    // mov dx,msg; mov ah,9; int 21h; mov ax,4C0nh; int 21h; msg (the second a byte further on)
    const std::string one = std::string("\xBA\x0C\x01\xB4\x09\xCD\x21\xB8\x01\x4C\xCD\x21", 12) + "ONE\r\n$";
    const std::string two = std::string("\xBA\x0D\x01\xB4\x09\xCD\x21\xB8\x02\x4C\xCD\x21\x90", 13) + "TWO\r\n$";
    host.Write("ONE.COM", one);
    host.Write("TWO.COM", two);
    // Each return code is checked where it is set (1, 2, 1).
    host.Write("RUN.BAT",
               "@echo off\r\n"
               "one > out1.txt\r\n"
               "if errorlevel 2 goto wrong\r\n"
               "if not errorlevel 1 goto wrong\r\n"
               "two > out2.txt\r\n"
               "if not errorlevel 2 goto wrong\r\n"
               "one > out3.txt\r\n"
               "if errorlevel 2 goto wrong\r\n"
               "echo right> result.txt\r\n"
               "goto end\r\n"
               ":wrong\r\n"
               "echo wrong> result.txt\r\n"
               ":end\r\n");
    host.Write("CORE.CFG", "[cpu]\ncore=dynamic\n");
    int code = -1;
    ASSERT_TRUE(host.Run({"-exit", host.Dos() + "/RUN.BAT", "-conf", host.Dos() + "/CORE.CFG"}, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(host.Read("OUT1.TXT"), "ONE\r\n");
    EXPECT_EQ(host.Read("OUT2.TXT"), "TWO\r\n");
    EXPECT_EQ(host.Read("OUT3.TXT"), "ONE\r\n");
    EXPECT_EQ(host.Read("RESULT.TXT"), "right\r\n");
}

}  // namespace
