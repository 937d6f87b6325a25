// Runs the built program as a child process with its own HOME and working directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "machine/config_support.h"

namespace {

struct Outcome {
    int code = -1;          // the exit code; -1 when the process did not exit by itself
    bool hung = false;      // still running at the deadline (then killed)
    std::string out;
};

struct Launch {
    std::vector<std::string> args;        // after the program name
    std::vector<std::string> env;         // extra NAME=value entries
    std::string cwd;
    std::string home;
    std::string path_prefix;              // put before PATH
    bool unprivileged = false;            // run under uid/gid 65534
    int signal = 0;                       // sent to the program (kept blocked until it unblocks it)...
    int signal_after_ms = -1;             // ...this long after the start; 0: pending before it starts
};

constexpr int kDeadlineMs = 10000;        // a start that takes longer than this hangs

Outcome Launched(const Launch& l) {
    int pipefd[2];
    if (pipe(pipefd) != 0) return {};
    // Blocked from before the fork and across exec, so that a signal sent before the program can
    // take it waits for the program instead of ending the child or the loader.
    sigset_t set, before;
    sigemptyset(&set);
    if (l.signal != 0) sigaddset(&set, l.signal);
    sigprocmask(SIG_BLOCK, &set, &before);
    const pid_t pid = fork();
    if (pid != 0) sigprocmask(SIG_SETMASK, &before, nullptr);
    if (pid == 0) {
        dup2(pipefd[1], 1);
        dup2(pipefd[1], 2);
        close(pipefd[0]);
        close(pipefd[1]);
        if (!l.cwd.empty() && chdir(l.cwd.c_str()) != 0) _exit(126);
        if (l.signal != 0 && l.signal_after_ms == 0) raise(l.signal);
        // Extra entries first: the first of two equal names is the one getenv finds.
        std::vector<std::string> env = l.env;
        // No start-up picture.
        const std::vector<std::string> base = {"HOME=" + l.home, "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                               "VLM_TEST_STARTUP_PICTURE_MS=0",
                                        "PATH=" + l.path_prefix + (l.path_prefix.empty() ? "" : ":") +
                                            "/usr/sbin:/usr/bin:/sbin:/bin"};
        env.insert(env.end(), base.begin(), base.end());
        // A sanitizer build's settings reach the program too, so its reports fail the test.
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
        std::vector<std::string> argv;
        if (l.unprivileged) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.push_back(VELMOR_BINARY);
        // The first shell ends after its AUTOEXEC.BAT instead of waiting at the prompt.
        argv.insert(argv.end(), {"-c", "exit"});
        argv.insert(argv.end(), l.args.begin(), l.args.end());
        std::vector<char*> cargv, cenv;
        for (auto& a : argv) cargv.push_back(a.data());
        for (auto& e : env) cenv.push_back(e.data());
        cargv.push_back(nullptr);
        cenv.push_back(nullptr);
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    close(pipefd[1]);
    Outcome o;
    const auto start = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    };
    bool signalled = l.signal == 0 || l.signal_after_ms <= 0;
    for (;;) {
        const int now = elapsed_ms();
        if (now >= kDeadlineMs) {
            o.hung = true;
            kill(pid, SIGKILL);
            break;
        }
        int wait_ms = kDeadlineMs - now;
        if (!signalled) wait_ms = std::max(0, l.signal_after_ms - now);
        pollfd p = {pipefd[0], POLLIN, 0};
        const int ready = poll(&p, 1, wait_ms);
        if (!signalled && elapsed_ms() >= l.signal_after_ms) {
            kill(pid, l.signal);
            signalled = true;
        }
        if (ready <= 0) continue;
        char buf[4096];
        const ssize_t n = read(pipefd[0], buf, sizeof(buf));
        if (n <= 0) break;
        o.out.append(buf, static_cast<size_t>(n));
    }
    close(pipefd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return o;
}

bool Exists(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// A scratch HOME and working directory; the user file's path as the program builds it.
class StartupTest : public testing::Test {
protected:
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "the program only runs as root";
        MakeDirectories();
    }
    void MakeDirectories() {
        home_ = dir_.File("home");
        work_ = dir_.File("work");
        bin_ = dir_.File("bin");
        ASSERT_EQ(mkdir(home_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(work_.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(bin_.c_str(), 0755), 0);
        user_file_ = home_ + "/.velmor/velmor-0.74.conf";
    }
    Outcome Velmor(std::vector<std::string> args, std::vector<std::string> env = {}) {
        return Launched({std::move(args), std::move(env), work_, home_, bin_, false});
    }
    Outcome VelmorSignalled(int signal, int after_ms) {
        return Launched({{}, {}, work_, home_, bin_, false, signal, after_ms});
    }
    // A fake program on PATH that records its arguments in a file and ends with code 0.
    std::string FakeProgram(const std::string& name) {
        const std::string record = dir_.File(name + ".args");
        dir_.Write("bin/" + name, "#!/bin/sh\necho \"$@\" > '" + record + "'\n");
        chmod((bin_ + "/" + name).c_str(), 0755);
        return record;
    }
    void WriteUserFile(const std::string& content) {
        mkdir((home_ + "/.velmor").c_str(), 0700);
        dir_.Write("home/.velmor/velmor-0.74.conf", content);
    }

    ScratchDir dir_;
    std::string home_, work_, bin_, user_file_;
};

// Position of text in out, or npos; the log line of a file read.
size_t Loaded(const std::string& out, const std::string& file) {
    return out.find("settings from config file " + file + "\n");
}

TEST_F(StartupTest, InformationalOptionsAndExitCodes) {
    const struct {
        std::vector<std::string> args;
        int code;
        const char* says;
    } cases[] = {
        {{"-version"}, 0, "\nVelmor 0.74"},
        {{"--VERSION"}, 0, "\nVelmor 0.74"},
        {{"-eraseconf"}, 0, ""},
        {{"-resetconf"}, 0, ""},
        {{"-erasemapper"}, 0, ""},
        {{"-resetmapper"}, 0, ""},
        {{"-editconf", "no-such-editor-a", "-editconf", "no-such-editor-b"}, 1,
         "can't find editor(s) specified at the command line.\n"},
        {{"-opencaptures", "no-such-filemanager"}, 1, "can't find filemanager no-such-filemanager\n"},
        {{"-printconf"}, 0, "/.velmor/velmor-0.74.conf\n"},
    };
    for (const auto& c : cases) {
        const Outcome o = Velmor(c.args);
        EXPECT_EQ(o.code, c.code) << c.args[0] << "\n" << o.out;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << c.args[0] << "\n" << o.out;
        EXPECT_EQ(o.out.find("Velmor version"), std::string::npos) << c.args[0] << ": no start-up log";
    }
    // Without their program "-editconf" and "-opencaptures" are no options: start-up goes on.
    for (const char* alone : {"-editconf", "-opencaptures"}) {
        const Outcome o = Velmor({alone});
        EXPECT_EQ(o.code, 0) << alone;
        EXPECT_NE(o.out.find("Velmor version 0.74\n"), std::string::npos) << alone << "\n" << o.out;
    }

    // The version text: a blank line, the name line, a blank line and four lines of notice.
    const Outcome version = Velmor({"-version"});
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = version.out.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(version.out.substr(at, end - at));
    ASSERT_EQ(lines.size(), 7u) << version.out;
    EXPECT_EQ(version.out.back(), '\n');
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1].find("Velmor 0.74"), 0u);
    EXPECT_EQ(lines[2], "");
    for (size_t i = 3; i < lines.size(); ++i) EXPECT_FALSE(lines[i].empty()) << i;
}

TEST_F(StartupTest, PrintconfWritesTheUserFileThatReadsBackUnchanged) {
    Outcome o = Velmor({"-printconf"});
    ASSERT_EQ(o.code, 0) << o.out;
    EXPECT_EQ(o.out, user_file_ + "\n");
    const std::string written = ScratchDir::Read(user_file_);
    EXPECT_EQ(written.find("# This is the configurationfile for Velmor 0.74."), 0u);
    size_t previous = 0;   // the sections in the schema's order
    for (const char* sec : {"[sdl]", "[velmor]", "[render]", "[cpu]", "[mixer]", "[midi]", "[sblaster]", "[gus]",
                            "[speaker]", "[joystick]", "[serial]", "[dos]", "[autoexec]"}) {
        const size_t at = written.find(std::string("\n") + sec + "\n");
        ASSERT_NE(at, std::string::npos) << sec;
        EXPECT_GT(at, previous) << sec;
        previous = at;
    }
    EXPECT_NE(written.find("Possible values: "), std::string::npos);

    // An existing file is left as it is and only named.
    WriteUserFile("[velmor]\nmemsize=8\n");
    o = Velmor({"-printconf"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(ScratchDir::Read(user_file_), "[velmor]\nmemsize=8\n");

    // The defaults read through "-conf" without a single refused value.
    const std::string copy = dir_.Write("defaults.conf", written);
    o = Velmor({"-conf", copy});
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(Loaded(o.out, copy), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("not a valid value"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Exit to error"), std::string::npos) << o.out;
}

TEST_F(StartupTest, WriteFailuresEndWithCodeOne) {
    // A directory where the user file should be is neither a present file nor writable.
    ASSERT_EQ(mkdir((home_ + "/.velmor").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(user_file_.c_str(), 0700), 0);
    Outcome dir = Velmor({"-printconf"});
    EXPECT_EQ(dir.code, 1);
    EXPECT_EQ(dir.out, "tried creating " + user_file_ + ". but failed");

    // HOME is a plain file: the configuration directory cannot be made.
    dir_.Write("plainfile", "x");
    home_ = dir_.File("plainfile");
    Outcome o = Velmor({"-printconf"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "tried creating " + home_ + "/.velmor/velmor-0.74.conf. but failed");
    o = Velmor({"-editconf", "vi"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "tried creating " + home_ + "/.velmor/velmor-0.74.conf. but failed.\n");
    // A normal start still runs, on the defaults.
    o = Velmor({});
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find("CONFIG: Using default settings. Create a configfile to change them\n"), std::string::npos)
        << o.out;
}

TEST_F(StartupTest, EditorAndFileManagerReplaceTheProcess) {
    const std::string editor = FakeProgram("fake-editor");
    Outcome o = Velmor({"-editconf", "no-such-editor", "-editconf", "fake-editor"});
    EXPECT_EQ(o.code, 0) << o.out;   // the editor's own exit code
    EXPECT_EQ(ScratchDir::Read(editor), user_file_ + "\n");
    EXPECT_TRUE(Exists(user_file_));   // defaults written before the editor starts

    const std::string manager = FakeProgram("fake-manager");
    o = Velmor({"-opencaptures", "fake-manager"});
    EXPECT_EQ(o.code, 0) << o.out;
    EXPECT_EQ(ScratchDir::Read(manager), home_ + "/.velmor/capture\n");

    // A file where the capture directory should be is refused (files are not read yet here).
    WriteUserFile("x");
    rmdir((home_ + "/.velmor/capture").c_str());
    dir_.Write("home/.velmor/capture", "not a directory");
    o = Velmor({"-opencaptures", "fake-manager"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, home_ + "/.velmor/capture doesn't exists or isn't a directory.\n");
}

TEST_F(StartupTest, EraseOptions) {
    WriteUserFile("[velmor]\n");
    dir_.Write("home/.velmor/mapper-0.74.map", "binds");
    Outcome o = Velmor({"-eraseconf"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(Exists(user_file_));
    EXPECT_TRUE(Exists(home_ + "/.velmor/mapper-0.74.map"));
    o = Velmor({"-resetmapper"});
    EXPECT_EQ(o.code, 0);
    EXPECT_FALSE(Exists(home_ + "/.velmor/mapper-0.74.map"));

    // A velmor.conf in the working directory earns a warning; the user file still goes.
    dir_.Write("work/velmor.conf", "");
    WriteUserFile("[velmor]\n");
    o = Velmor({"-resetconf"});
    EXPECT_EQ(o.out, "Warning: velmor.conf exists in current working directory.\n"
                     "This will override the configuration file at runtime.\n");
    EXPECT_FALSE(Exists(user_file_));
    o = Velmor({"-erasemapper"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "Warning: velmor.conf exists in current working directory.\n"
                     "Keymapping might not be properly reset.\n"
                     "Please reset configuration as well and delete the velmor.conf.\n");
    EXPECT_TRUE(Exists(work_ + "/velmor.conf"));
}

TEST_F(StartupTest, ConfigurationFileSelection) {
    const std::string generated = "CONFIG: Generating default configuration.\nWriting it to " + user_file_ + "\n";
    // Nothing anywhere: the defaults are written to the user file, which is then read.
    Outcome o = Velmor({});
    EXPECT_EQ(o.code, 0);
    const size_t gen = o.out.find(generated);
    ASSERT_NE(gen, std::string::npos) << o.out;
    EXPECT_GT(Loaded(o.out, user_file_), gen) << o.out;
    EXPECT_GT(gen, o.out.find("Velmor version 0.74\n"));

    // The user file exists: it is read, nothing written.
    o = Velmor({});
    EXPECT_NE(Loaded(o.out, user_file_), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Generating"), std::string::npos);

    // velmor.conf in the working directory beats the user file.
    dir_.Write("work/velmor.conf", "");
    o = Velmor({});
    EXPECT_NE(Loaded(o.out, "velmor.conf"), std::string::npos) << o.out;
    EXPECT_EQ(Loaded(o.out, user_file_), std::string::npos) << o.out;

    // Repeated -conf: read in order, the rest skipped; a missing one counts for nothing.
    const std::string a = dir_.Write("a.conf", ""), b = dir_.Write("b.conf", "");
    o = Velmor({"-conf", a, "-CONF", dir_.File("missing.conf"), "-conf", b});
    EXPECT_NE(o.out.find("primary settings from config file " + a + "\n"), std::string::npos) << o.out;
    EXPECT_GT(o.out.find("additional settings from config file " + b + "\n"), Loaded(o.out, a)) << o.out;
    EXPECT_EQ(Loaded(o.out, "velmor.conf"), std::string::npos) << o.out;
    for (const std::string& unreadable : {dir_.File("missing.conf"), dir_.path()}) {   // a directory is no file
        o = Velmor({"-conf", unreadable});
        EXPECT_NE(Loaded(o.out, "velmor.conf"), std::string::npos) << unreadable << "\n" << o.out;
        EXPECT_EQ(Loaded(o.out, unreadable), std::string::npos) << o.out;
    }

    // -userconf with -conf: the user file, then the named one; not velmor.conf.
    o = Velmor({"-conf", a, "-userconf"});
    EXPECT_NE(Loaded(o.out, user_file_), std::string::npos) << o.out;
    EXPECT_GT(Loaded(o.out, a), Loaded(o.out, user_file_)) << o.out;
    EXPECT_EQ(Loaded(o.out, "velmor.conf"), std::string::npos) << o.out;

    // -userconf without a user file writes it first.
    std::remove(user_file_.c_str());
    o = Velmor({"-userconf"});
    EXPECT_LT(o.out.find(generated), Loaded(o.out, user_file_)) << o.out;
    EXPECT_EQ(Loaded(o.out, "velmor.conf"), std::string::npos) << o.out;
}

TEST_F(StartupTest, FatalErrorDuringInitIsLogged) {
    const std::string missing = dir_.File("missing.lng");
    const std::string exit_line = "Exit to error: MSG:Can't load messages: ";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string file;   // the language file the error must name
    };
    const std::string first = dir_.Write("first.conf", "[velmor]\nlanguage=" + dir_.File("one.lng") + "\n");
    const std::string second = dir_.Write("second.conf", "[velmor]\nlanguage=" + dir_.File("two.lng") + "\n");
    const Case cases[] = {
        {"command line", {"-lang", missing}, {}, missing},
        {"environment", {}, {"VELMOR_VELMOR_LANGUAGE=" + missing}, missing},
        {"later file wins", {"-conf", first, "-conf", second}, {}, dir_.File("two.lng")},
        {"environment after files", {"-conf", first}, {"velmor_velmor_language=" + missing}, missing},
    };
    for (const Case& c : cases) {
        const Outcome o = Velmor(c.args, c.env);
        EXPECT_EQ(o.code, 0) << c.what;
        EXPECT_NE(o.out.find(exit_line + c.file + "\n\n"), std::string::npos) << c.what << "\n" << o.out;
    }
    // SDL refusing to start is fatal too, after the start-up log.
    Outcome sdl = Velmor({}, {"SDL_VIDEODRIVER=no-such-driver"});
    EXPECT_EQ(sdl.code, 0);
    EXPECT_NE(sdl.out.find("---\nExit to error: Can't init SDL "), std::string::npos) << sdl.out;

    // "-machine" with a type the setting refuses: logged, the default machine is used.
    const Outcome o = Velmor({"-machine", "xyz"});
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find("\"xyz\" is not a valid value for variable: machine."), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Exit to error"), std::string::npos) << o.out;
}

TEST_F(StartupTest, TraceSwitchWordServesVersionFirst) {
    const std::string editor = FakeProgram("fake-editor");
    // A last word starting with b: the version text comes before any option is served.
    Outcome o = Velmor({"-editconf", "fake-editor", "-version", "bridge"});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out.find("\nVelmor 0.74"), 0u) << o.out;
    EXPECT_FALSE(Exists(editor));
    EXPECT_FALSE(Exists(home_ + "/.velmor"));
    // Without it the editor option comes first.
    o = Velmor({"-editconf", "fake-editor", "-version"});
    EXPECT_EQ(ScratchDir::Read(editor), user_file_ + "\n");
}

TEST_F(StartupTest, FifosAndDevicesAreRefusedPromptly) {
    const std::string fifo = dir_.File("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string not_read = " is a FIFO: not read\n";
    struct Case {
        std::vector<std::string> args;
        std::string says;   // besides a prompt end with code 0
    } cases[] = {
        {{"-conf", fifo}, "HOST:" + fifo + not_read},
        {{"-lang", fifo}, "HOST:" + fifo + not_read + "Exit to error: MSG:Can't load messages: " + fifo + "\n"},
        {{"-conf", "/dev/zero"}, "HOST:/dev/zero is a device: not read\n"},
        {{"-conf", "/dev/urandom"}, "HOST:/dev/urandom is a device: not read\n"},
        {{"-lang", "/dev/zero"}, "Exit to error: MSG:Can't load messages: /dev/zero\n"},
        {{"-lang", "/dev/urandom"}, "Exit to error: MSG:Can't load messages: /dev/urandom\n"},
    };
    for (const Case& c : cases) {
        const Outcome o = Velmor(c.args);
        EXPECT_FALSE(o.hung) << c.args[1];
        EXPECT_EQ(o.code, 0) << c.args[1] << "\n" << o.out;
        EXPECT_NE(o.out.find(c.says), std::string::npos) << c.args[1] << "\n" << o.out;
        // A refused -conf file counts as not read: the defaults go to the user file as usual.
        if (c.args[0] == "-conf") {
            EXPECT_NE(Loaded(o.out, user_file_), std::string::npos) << o.out;
        }
    }

    // A FIFO found as the user file is neither read nor written over, not even by -printconf.
    std::remove(user_file_.c_str());
    ASSERT_EQ(mkfifo(user_file_.c_str(), 0600), 0);
    Outcome o = Velmor({"-printconf"});
    EXPECT_FALSE(o.hung);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "HOST:" + user_file_ + not_read + "HOST:" + user_file_ + " is a FIFO: not written\n" +
                         "tried creating " + user_file_ + ". but failed");
    o = Velmor({});
    EXPECT_FALSE(o.hung);
    EXPECT_EQ(o.code, 0);
    EXPECT_NE(o.out.find("CONFIG: Using default settings. Create a configfile to change them\n"), std::string::npos)
        << o.out;
    struct stat st;
    ASSERT_EQ(lstat(user_file_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(StartupTest, QuitSignalsEndStartUpCleanly) {
    // A signal already waiting when the program starts ends it at the first step: the quit path
    // (no message, code 0) before any file is written.
    for (int sig : {SIGTERM, SIGINT}) {
        const Outcome o = VelmorSignalled(sig, 0);
        EXPECT_FALSE(o.hung);
        EXPECT_EQ(o.code, 0) << strsignal(sig) << "\n" << o.out;
        EXPECT_EQ(o.out, "") << strsignal(sig);
        EXPECT_FALSE(Exists(home_ + "/.velmor")) << strsignal(sig);
    }

    // The complete file a start writes when none is there.
    ASSERT_EQ(Velmor({}).code, 0);
    const std::string complete = ScratchDir::Read(user_file_);
    ASSERT_FALSE(complete.empty());

    // A signal at any moment of a start: the program still ends by itself with code 0, and the
    // user file is either not there or complete, with no temporary file left beside it.
    for (int after_ms = 1; after_ms <= 80; after_ms += 4) {
        std::filesystem::remove_all(home_ + "/.velmor");
        const Outcome o = VelmorSignalled(SIGTERM, after_ms);
        EXPECT_FALSE(o.hung) << after_ms;
        EXPECT_EQ(o.code, 0) << after_ms << " ms\n" << o.out;
        EXPECT_EQ(o.out.find("Exit to error"), std::string::npos) << o.out;
        if (Exists(user_file_)) {
            EXPECT_EQ(ScratchDir::Read(user_file_), complete) << after_ms;
        }
        if (Exists(home_ + "/.velmor")) {
            for (const auto& entry : std::filesystem::directory_iterator(home_ + "/.velmor"))
                EXPECT_EQ(entry.path().string(), user_file_) << after_ms;
        }
    }
}

// Runs also without root: then the program is started as it is, else under an unprivileged id.
class RootCheckTest : public StartupTest {
protected:
    void SetUp() override { MakeDirectories(); }
};

TEST_F(RootCheckTest, RootUserRequired) {
    const bool as_root = getuid() == 0;
    if (as_root && access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is needed to drop root";
    chmod(home_.c_str(), 0777);
    const Outcome o = Launched({{"-printconf"}, {}, work_, home_, bin_, as_root});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "Need to start in a way as a 'root' -\n           sudo ./velmor\n");
    EXPECT_FALSE(Exists(home_ + "/.velmor"));
}

}  // namespace
