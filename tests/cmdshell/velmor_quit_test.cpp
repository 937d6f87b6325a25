// Whatever the guest does, the user can end the built program: each trigger that once kept the
// host busy in a loop of its own (input or devices that never end, endless batch files, nested
// shells, a DEL over a big directory) runs until it is under way, then velmor is asked to quit
// each way a user has (SIGTERM, SIGINT, the shutdown hot key and the window's close button on an
// X server). It must end with status 0 within 5 s, under a file-size limit no host file grows
// past 1 MB, and what the guest wrote before is complete on the host.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmdshell/velmor_exec_support.h"
#include "frontend/x11_support.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kReadyMs = 15000;       // until the trigger is under way
constexpr int kSettleMs = 300;        // into its loop
constexpr int kEndMs = 5000;          // the sanitizer build's allowance to end
constexpr uintmax_t kMaxFile = 1u << 20;
constexpr rlim_t kFileLimit = 16u << 20;   // the disk's guard; anything past kMaxFile fails anyway

std::string GuestProgram(const char* name) {
    std::ifstream in(std::string(VELMOR_GUEST_DIR) + "/cmdshell/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Scratch {
    std::string root;
    Scratch() {
        char pattern[] = "/tmp/velmor-quit-XXXXXX";
        root = mkdtemp(pattern);
        fs::create_directories(root + "/home");
        fs::create_directories(root + "/dos");
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string Dos(const std::string& name = "") const { return root + "/dos" + (name.empty() ? "" : "/" + name); }
    void Write(const std::string& name, const std::string& bytes) const {
        std::ofstream(Dos(name), std::ios::binary) << bytes;
    }
};

// What a row starts: the files it puts in the mounted directory (RUN.BAT is run), and what must
// hold of the files the guest wrote once velmor has ended.
struct Trigger {
    const char* name;
    std::function<void(const Scratch&)> setup;
    std::function<void(const Scratch&)> check;
};

std::string Batch(std::initializer_list<const char*> lines) {
    std::string text = "@echo ready> READY.TXT\r\n";
    for (const char* l : lines) text += std::string(l) + "\r\n";
    return text;
}

void ReadyComplete(const Scratch& s) {
    const std::string ready = ReadFile(s.Dos("READY.TXT"));
    EXPECT_TRUE(ready == "ready\r\n") << "READY.TXT: " << ready.substr(0, 200);
}

// A program reading standard input for ever with one function, its input a short file, NUL or
// nothing (handle 0 closed); its output goes to OUT.TXT, which must stay small.
Trigger InputRow(const char* name, const char* args) {
    return {name,
            [args](const Scratch& s) {
                s.Write("LOOP.COM", GuestProgram("input_loop.bin"));
                s.Write("IN.TXT", "ab\r\n");
                s.Write("RUN.BAT", std::string("loop ") + args + " > OUT.TXT\r\n");
            },
            ReadyComplete};
}

const Trigger kTriggers[] = {
    InputRow("Input01AtEnd", "1 < IN.TXT"),
    InputRow("Input07AtEnd", "7 < IN.TXT"),
    InputRow("Input08AtEnd", "8 < IN.TXT"),
    InputRow("Input0AAtEnd", "A < IN.TXT"),
    InputRow("Input0CAtEnd", "C < IN.TXT"),
    InputRow("Input3FAtEnd", "F < IN.TXT"),
    InputRow("InputClosed", "AX"),
    InputRow("InputFromNul", "A < NUL"),
    {"CopyNul",
     [](const Scratch& s) { s.Write("RUN.BAT", Batch({"copy nul F.TXT"})); },
     [](const Scratch& s) {
         ReadyComplete(s);
         // NUL ends at once: COPY makes an empty file.
         const std::string f = ReadFile(s.Dos("F.TXT"));
         EXPECT_TRUE(f.empty()) << (f == "<missing>" ? "no F.TXT" : std::to_string(f.size()) + " bytes copied from NUL");
     }},
    {"TypeLpt1",
     [](const Scratch& s) { s.Write("RUN.BAT", Batch({"type lpt1 > T.TXT"})); },
     [](const Scratch& s) {
         ReadyComplete(s);
         EXPECT_EQ(ReadFile(s.Dos("T.TXT")).size(), 0u) << "bytes read from LPT1";
     }},
    {"BadPspPrompt",
     [](const Scratch& s) {
         s.Write("BADPSP.COM", GuestProgram("bad_psp.bin"));
         s.Write("RUN.BAT", Batch({"badpsp"}));
     },
     ReadyComplete},
    {"GotoLoop",
     [](const Scratch& s) { s.Write("RUN.BAT", Batch({":L", "goto L"})); },
     ReadyComplete},
    {"SelfStartingBatch",
     [](const Scratch& s) { s.Write("RUN.BAT", Batch({"run"})); },
     ReadyComplete},
    {"NestedCommandC",
     [](const Scratch& s) { s.Write("RUN.BAT", Batch({"echo x>> C:\\D.TXT", "command /c C:\\RUN.BAT"})); },
     [](const Scratch& s) {
         ReadyComplete(s);
         const std::string d = ReadFile(s.Dos("D.TXT"));
         ASSERT_FALSE(d.empty());
         std::string whole;
         while (whole.size() < d.size()) whole += "x\r\n";
         EXPECT_TRUE(d == whole) << "D.TXT holds more than whole lines of x: " << d.substr(0, 200);
     }},
    {"DelOfManyFiles",
     [](const Scratch& s) {
         fs::create_directories(s.Dos("BIG"));
         char name[64];
         for (int i = 0; i < 20000; ++i) {
             std::snprintf(name, sizeof(name), "/BIG/a file with a long name %05d.text", i);
             std::ofstream(s.Dos() + name) << i;
         }
         s.Write("RUN.BAT", Batch({"del BIG\\*.*"}));
     },
     ReadyComplete},
};

enum class Quit { Term, Int, HotKey, Close };
const char* QuitName(Quit q) {
    switch (q) {
    case Quit::Term: return "Sigterm";
    case Quit::Int: return "Sigint";
    case Quit::HotKey: return "ShutdownHotKey";
    case Quit::Close: return "CloseButton";
    }
    return "";
}

bool Xdotool(const std::string& display, const std::string& args) {
    return std::system(("DISPLAY=" + display + " timeout 10 xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::string> PlainEnvironment(const Scratch& s) {
    return {"HOME=" + s.root + "/home", "SDL_AUDIODRIVER=dummy", "VLM_TEST_STARTUP_PICTURE_MS=0", "PATH=/usr/bin:/bin"};
}

// In a forked child: velmor without a window, its output dropped.
[[noreturn]] void ExecHeadless(const Scratch& s, const std::vector<std::string>& args) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    if (chdir(s.root.c_str()) != 0) _exit(126);
    std::vector<std::string> env = PlainEnvironment(s);
    env.push_back("SDL_VIDEODRIVER=dummy");
    ExecVelmor(args, env);
}

// The program started as a user would, with the file-size limit set and SIGXFSZ ignored, so a
// write past the limit fails instead of ending the program.
pid_t StartVelmor(const Scratch& s, const std::vector<std::string>& env_extra) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int out = open((s.root + "/velmor.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out, 1);
    dup2(out, 2);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {kFileLimit, kFileLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
    if (chdir(s.root.c_str()) != 0) _exit(126);
    // The suppressions of X's own allocations come first: the first of two equal names wins.
    std::vector<std::string> env = {"LSAN_OPTIONS=suppressions=" VELMOR_SOURCE_DIR "/tests/frontend/lsan-x11.supp"};
    env.insert(env.end(), env_extra.begin(), env_extra.end());
    for (const std::string& e : PlainEnvironment(s)) env.push_back(e);
    ExecVelmor({s.Dos("RUN.BAT")}, env);
}

// Waits for the end up to ms; the status, or nothing (the program is then killed).
bool WaitEnd(pid_t pid, int ms, int& status) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

void ExpectNoBigFile(const std::string& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) {
            EXPECT_LE(entry.file_size(), kMaxFile) << entry.path();
        }
}

class VelmorQuit : public testing::TestWithParam<std::tuple<size_t, Quit>> {};

TEST_P(VelmorQuit, EndsOnRequest) {
    if (getuid() != 0) GTEST_SKIP() << "velmor runs only as root";
    const Trigger& trigger = kTriggers[std::get<0>(GetParam())];
    const Quit quit = std::get<1>(GetParam());
    std::unique_ptr<XServer> x;
    std::vector<std::string> env = {"SDL_VIDEODRIVER=dummy"};
    if (quit == Quit::HotKey || quit == Quit::Close) {
        x = std::make_unique<XServer>();
        if (x->display().empty()) GTEST_SKIP() << "no X server could start: " << x->why();
        env = {"SDL_VIDEODRIVER=x11", "DISPLAY=" + x->display()};
    }
    Scratch s;
    trigger.setup(s);
    const pid_t pid = StartVelmor(s, env);
    ASSERT_GT(pid, 0);
    unsigned long window = 0;
    if (x) {
        window = x->WaitForWindow("Velmor", kReadyMs);
        if (window == 0) {
            int status = 0;
            WaitEnd(pid, 0, status);
            FAIL() << "no window\n" << ReadFile(s.root + "/velmor.out");
        }
    }
    bool ready = false;
    for (auto deadline = Clock::now() + std::chrono::milliseconds(kReadyMs); !ready && Clock::now() < deadline;) {
        ready = ReadFile(s.Dos("READY.TXT")) == "ready\r\n";
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kSettleMs));
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) FAIL() << "ended before the quit, status " << status;
    ASSERT_TRUE(ready) << "the trigger never got under way\n" << ReadFile(s.root + "/velmor.out");

    const auto asked = Clock::now();
    switch (quit) {
    case Quit::Term: kill(pid, SIGTERM); break;
    case Quit::Int: kill(pid, SIGINT); break;
    case Quit::HotKey:
        ASSERT_TRUE(Xdotool(x->display(), "windowfocus --sync " + std::to_string(window)));
        ASSERT_TRUE(Xdotool(x->display(), "key ctrl+F9"));
        break;
    case Quit::Close: ASSERT_TRUE(x->RequestClose(window)); break;
    }
    const bool ended = WaitEnd(pid, kEndMs, status);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    ASSERT_TRUE(ended) << "still running " << kEndMs << " ms after the request\n"
                       << ReadFile(s.root + "/velmor.out").substr(0, 4000);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << " after " << took << " ms\n" << ReadFile(s.root + "/velmor.out").substr(0, 4000);
    ExpectNoBigFile(s.root);
    trigger.check(s);
}

// A batch file that starts a shell of itself under the smallest stack velmor supports (as with
// ulimit -s 4096): the chain stops at the bound, the deepest start refused as out of memory.
TEST(VelmorNesting, CommandCOfItselfStopsAtTheBound) {
    if (getuid() != 0) GTEST_SKIP() << "velmor runs only as root";
    Scratch s;
    // The nested shells share the first one's redirected output.
    s.Write("APPEND.COM", GuestProgram("append_line.bin"));
    s.Write("N.BAT", "append\r\ncommand /c C:\\N.BAT\r\n");
    s.Write("RUN.BAT", "command /c C:\\N.BAT> C:\\E.TXT\r\n");
    const pid_t pid = fork();
    if (pid == 0) {
        const struct rlimit stack = {4u << 20, 4u << 20};
        setrlimit(RLIMIT_STACK, &stack);
        ExecHeadless(s, {"-exit", s.Dos("RUN.BAT")});
    }
    int status = 0;
    ASSERT_TRUE(WaitEnd(pid, 60000, status)) << "the chain did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    // The first shell's start of COMMAND is one run deep, each shell's programs one run deeper:
    // 30 shells append their line, the 31st is refused both its program and its shell, and
    // nothing runs after that.
    std::string lines;
    for (int i = 0; i < 30; ++i) lines += "x\r\n";
    EXPECT_EQ(ReadFile(s.Dos("D.TXT")), lines);
    const std::string said = ReadFile(s.Dos("E.TXT"));
    const size_t at = said.find("Insufficient memory\r\n");
    ASSERT_NE(at, std::string::npos) << said.substr(0, 2000);
    const size_t second = said.find("Insufficient memory\r\n", at + 1);
    ASSERT_NE(second, std::string::npos) << said.substr(at);
    EXPECT_EQ(said.find("Insufficient memory", second + 1), std::string::npos) << said.substr(at);
    EXPECT_EQ(said.find("append", second), std::string::npos) << "a shell ran on after the refusal";
}

// A quit signal from the first moment on, before the program's static set-up is through: the
// quit path every time. Until the kernel and the loader have started the program (some ms, far
// more on a busy machine) none of its code runs, so the signal is sent blocked across exec and
// waits for the program to start, as a starter that sends one so early must have it; the delays
// put its arrival into the different stages of the start-up.
TEST(VelmorStartUp, AQuitSignalAtStartUpEndsTheRunCleanly) {
    if (getuid() != 0) GTEST_SKIP() << "velmor runs only as root";
    for (int sig : {SIGTERM, SIGINT}) {
        for (int after_ms : {0, 10, 50, 100}) {
            Scratch s;
            sigset_t set, before;
            sigemptyset(&set);
            sigaddset(&set, sig);
            sigprocmask(SIG_BLOCK, &set, &before);
            const pid_t pid = fork();
            if (pid == 0) {
                if (after_ms == 0) raise(sig);
                signal(SIGINT, SIG_DFL);
                signal(SIGTERM, SIG_DFL);
                ExecHeadless(s, {s.Dos()});
            }
            sigprocmask(SIG_SETMASK, &before, nullptr);
            if (after_ms > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
                kill(pid, sig);
            }
            int status = 0;
            ASSERT_TRUE(WaitEnd(pid, kEndMs, status)) << strsignal(sig) << " at " << after_ms << " ms";
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << strsignal(sig) << " at " << after_ms << " ms: status " << status;
            // The user file is there whole or not at all, with nothing half-written beside it.
            const std::string dir = s.root + "/home/.velmor";
            if (!fs::exists(dir)) continue;
            for (const auto& entry : fs::directory_iterator(dir)) {
                EXPECT_EQ(entry.path().filename(), "velmor-0.74.conf") << after_ms;
            }
        }
    }
}

std::string RowName(const testing::TestParamInfo<VelmorQuit::ParamType>& info) {
    return std::string(kTriggers[std::get<0>(info.param)].name) + "_" + QuitName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(EveryTriggerEveryWay, VelmorQuit,
                         testing::Combine(testing::Range<size_t>(0, std::size(kTriggers)),
                                          testing::Values(Quit::Term, Quit::Int, Quit::HotKey, Quit::Close)),
                         RowName);

}  // namespace
