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
    // Runs the program to its end; false when it had not ended after 20 seconds.
    bool Run(const std::vector<std::string>& args, int* code, std::string* log = nullptr) const {
        const std::string log_path = root_ + "/velmor.out";
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = log ? open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            if (chdir(root_.c_str()) != 0) _exit(126);
            std::vector<std::string> env = {"HOME=" + root_ + "/home", "SDL_VIDEODRIVER=dummy",
                                            "SDL_AUDIODRIVER=dummy", "VLM_TEST_STARTUP_PICTURE_MS=0",
                                            "PATH=/usr/bin:/bin"};
            ExecVelmor(args, env);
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
        if (log) {
            std::ifstream in(log_path, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            *log = text.str();
        }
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
    ASSERT_TRUE(host.Run(args, &code, &log));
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

}  // namespace
