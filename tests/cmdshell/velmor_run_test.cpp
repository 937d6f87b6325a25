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

}  // namespace
