// The built program started headless with a host directory or file as its first argument and
// -c commands; the oracles are the files that batch lines and a guest program write there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
    // Runs the program to its end; false when it had not ended after 20 seconds.
    bool Run(const std::vector<std::string>& args, int* code) const {
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            if (chdir(root_.c_str()) != 0) _exit(126);
            std::vector<std::string> env = {"HOME=" + root_ + "/home", "SDL_VIDEODRIVER=dummy",
                                            "SDL_AUDIODRIVER=dummy", "VLM_TEST_STARTUP_PICTURE_MS=0",
                                            "PATH=/usr/bin:/bin"};
            std::vector<std::string> argv = {VELMOR_BINARY};
            argv.insert(argv.end(), args.begin(), args.end());
            std::vector<char*> cargv, cenv;
            for (auto& a : argv) cargv.push_back(a.data());
            for (auto& e : env) cenv.push_back(e.data());
            cargv.push_back(nullptr);
            cenv.push_back(nullptr);
            execve(cargv[0], cargv.data(), cenv.data());
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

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
// put handle 1 back. The file gets every byte, and the standard output is the outer one again.
TEST(VelmorRun, AProgramRedirectingItsOwnOutputKeepsEveryByte) {
    Host host;
    host.Write("REDIR.COM", GuestProgram("shell_redirect.bin"));
    host.Write("RUN.BAT",
               "@echo off\r\n"
               "redir > outer.txt\r\n"
               "type redir.txt > copy.txt\r\n");
    int code = -1;
    ASSERT_TRUE(host.Run({"-exit", host.Dos() + "/RUN.BAT"}, &code));
    EXPECT_EQ(code, 0);
    std::string listing;
    for (char c = 'A'; c < 'A' + 24; ++c) listing += std::string(1, c) + " one line of the listing: forty bytes\r\n";
    EXPECT_EQ(host.Read("REDIR.TXT"), listing);
    EXPECT_EQ(host.Read("OUTER.TXT"), "BACK\r\n");
    EXPECT_EQ(host.Read("COPY.TXT"), listing);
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

TEST(VelmorRun, SecureModeRefusesMountingFromTheBatchFile) {
    Host host;
    host.Write("RUN.BAT", "mount d /tmp> C:\\log.txt\r\n");
    int code = -1;
    ASSERT_TRUE(host.Run({"-securemode", "-exit", host.Dos() + "/RUN.BAT"}, &code));
    EXPECT_EQ(host.Read("LOG.TXT"), "This operation is not permitted in secure mode.\r\n");
}

}  // namespace
