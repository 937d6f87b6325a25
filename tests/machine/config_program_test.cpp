// CONFIG.COM run as the guest runs it: its file, a command tail, what it prints to handle 1 and
// its return code; and what it changes in the configuration and on the host.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "machine/config.h"
#include "machine/config_support.h"
#include "machine/program_support.h"
#include "machine/programs.h"

namespace {

// Runs CONFIG.COM in a guest process and checks its return code, its printed text and what it
// leaves in the configuration, the environment and the host directory. The fixture points HOME at
// a scratch directory and registers a "probe" section whose init and destroy functions bump two
// global counters, so a test can tell whether a command rebuilt that section's module. A test
// sends a command tail through Config(), then looks at the guest's output, Setting(), the counters
// or the files under ConfigDir(). The counters outlive a single test, so the fixture zeroes them
// before the section's first init.
class Probe final : public Program {
public:
    void Execute() override {}
};

// A section of the test's own whose changeable module counts its rebuilds.
int probe_inits = 0, probe_destroys = 0;
void ProbeDestroy(Section*) { ++probe_destroys; }
// Registers the destroy function again on each run, because a changeable one leaves the section's
// list once it has run; without this only the first rebuild would be counted.
void ProbeInit(Section* sec) {
    ++probe_inits;
    sec->AddDestroyFunction(&ProbeDestroy, true);
}

class ConfigProgramTest : public testing::Test {
protected:
    void SetUp() override {
        const char* home = std::getenv("HOME");
        if (home) saved_home_ = home;
        setenv("HOME", home_.path().c_str(), 1);
        probe_inits = probe_destroys = 0;
        Section_prop* probe = guest_.machine().config().NewPropSection("probe", &ProbeInit, true);
        probe->NewInt("level", 3);
        probe->NewString("name", "");
        // Runs the init function by hand, which leaves the counters at one init and no destroy.
        // The tests use those numbers as their baseline.
        probe->RunInitFunctions(true);
    }
    void TearDown() override {
        // An empty saved value means there was nothing to put back, so the variable is removed
        // instead of being set to empty text.
        if (saved_home_.empty()) unsetenv("HOME");
        else setenv("HOME", saved_home_.c_str(), 1);
    }
    // Clears the captured output first, so that Output() afterwards holds the text of this one
    // run. The result is the program's return code.
    int Config(const std::string& tail) {
        guest_.ClearOutput();
        return guest_.Run("CONFIG.COM", tail);
    }
    // The section must exist, since the lookup result is used unchecked; an unknown property comes
    // back as the PROP_NOT_EXIST text.
    std::string Setting(const char* section, const char* name) {
        return guest_.machine().config().FindSection(section)->QueryValue(name);
    }
    std::string ConfigDir() const { return home_.path() + "/.velmor/"; }

    // Declared before guest_, so it is destroyed after it and the directory outlives the guest
    // process.
    ScratchDir home_;
    std::string saved_home_;
    GuestProcess guest_;
};

TEST_F(ConfigProgramTest, MessagesAndReturnCodes) {
    struct Case { const char* tail; const char* output; int code; };
    // All cases run in one guest, in order. None may change a setting, which the two checks after
    // the loop confirm for the whole series.
    const Case cases[] = {
        {"", "Config tool:\r\nUse -writeconf filename to write the current config.\r\n"
             "Use -writelang filename to write the current language strings.\r\n", 1},
        {"-writeconf", "Config tool:\r\nUse -writeconf filename to write the current config.\r\n"
                       "Use -writelang filename to write the current language strings.\r\n", 1},
        {"-get cpu", "Correct syntax: config -get \"section property\".\r\n", 1},
        {"-get nosuch x", "Section nosuch doesn't exist.\r\n", 1},
        {"-get cpu nosuch", "There is no property nosuch in section cpu.\r\n", 1},
        {"-get autoexec x", "There is no property x in section autoexec.\r\n", 1},
        {"-get sdl fullscreen", "false", 0},
        {"-get \"sdl fullscreen\"", "false", 0},
        {"-set nosuch a b", "Section nosuch doesn't exist.\r\n", 1},
        {"foo bar", "No such section or property.\r\n", 1},
        {"fixed cycles", "", 1},   // the words the wrong way round: silent, and nothing changes
        {"probe nosuch 5", "", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        EXPECT_EQ(Config(c.tail), c.code);
        EXPECT_EQ(guest_.Output(), c.output);
    }
    EXPECT_EQ(Setting("cpu", "cycles"), "auto");
    EXPECT_EQ(probe_inits, 1);
}

TEST_F(ConfigProgramTest, EverySettingFormMakesTheSameChange) {
    const char* const forms[] = {"probe level 7", "probe level=7", "level 7", "level=7", "-set probe level 7",
                                 "-set \"probe level\" 7", "PROBE LEVEL 7"};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        // Puts level back to 1 first. Otherwise it would still be 7 from the previous form, and a
        // form that did nothing would pass.
        ASSERT_EQ(Config("probe level 1"), 0);
        ASSERT_EQ(Setting("probe", "level"), "1");
        // Taken after the reset, because the reset is itself a change and rebuilds the section.
        const int inits = probe_inits, destroys = probe_destroys;
        EXPECT_EQ(Config(form), 0);
        EXPECT_EQ(guest_.Output(), "");
        EXPECT_EQ(Setting("probe", "level"), "7");
        EXPECT_EQ(probe_destroys, destroys + 1);   // the section's module is rebuilt once
        EXPECT_EQ(probe_inits, inits + 1);
    }
    EXPECT_EQ(Config("cpu cycles max"), 0);
    EXPECT_EQ(Setting("cpu", "cycles"), "max");
}

TEST_F(ConfigProgramTest, LineNamingNoSettingRebuildsNothing) {
    // The last tail shows that the start of a property name, "lev" for "level", is not enough to
    // match it.
    for (const char* tail : {"probe nosuch 5", "probe nosuch=5", "-set probe lev 5"}) {
        SCOPED_TRACE(tail);
        EXPECT_EQ(Config(tail), 1);
        EXPECT_EQ(probe_destroys, 0);
        EXPECT_EQ(probe_inits, 1);
        EXPECT_EQ(Setting("probe", "level"), "3");
    }
}

TEST_F(ConfigProgramTest, GetLeavesTheValueInTheFirstShell) {
    // Without a first shell the value is still printed.
    EXPECT_EQ(Config("-get sdl fullscreen"), 0);
    EXPECT_EQ(guest_.Output(), "false");

    DOS_Shell shell;   // shares the guest's environment block
    // A global pointer to a local object, cleared at the end of the test. The checks up to there
    // are EXPECTs, so a failing one does not skip the clearing.
    RootShell = &shell;
    std::string out;
    EXPECT_EQ(Config("-get sdl fullscreen"), 0);
    EXPECT_TRUE(shell.GetEnvVar("CONFIG", out));
    EXPECT_EQ(out, "CONFIG=false");
    // An empty value prints nothing and removes the variable.
    EXPECT_EQ(Config("-get probe name"), 0);
    EXPECT_EQ(guest_.Output(), "");
    EXPECT_FALSE(shell.GetEnvVar("CONFIG", out));

    // A full environment refuses the variable, says so and fails.
    guest_.SetEnvironment({"PATH=Z:\\"}, "Z:\\P.COM", 1);
    EXPECT_EQ(Config("-get sdl fullscreen"), 1);
    // The value is printed before the variable is set and carries no line break, so the error text
    // follows "false" directly.
    EXPECT_EQ(guest_.Output(), "falseNot enough environment space left.\r\n");
    EXPECT_FALSE(shell.GetEnvVar("CONFIG", out));
    RootShell = nullptr;
}

TEST_F(ConfigProgramTest, WritesOnlyRegularFilesInsideTheConfigurationDirectory) {
    ASSERT_EQ(Config("-wc my.conf"), 0);
    EXPECT_EQ(guest_.Output(), "");
    const std::string written = ScratchDir::Read(ConfigDir() + "my.conf");
    EXPECT_NE(written.find("[cpu]"), std::string::npos);
    EXPECT_NE(written.find("level=3"), std::string::npos);
    ASSERT_EQ(Config("-writelang lang.txt"), 0);
    EXPECT_NE(ScratchDir::Read(ConfigDir() + "lang.txt").find(":PROGRAM_CONFIG_USAGE\n"), std::string::npos);
    ASSERT_EQ(mkdir((ConfigDir() + "sub").c_str(), 0700), 0);
    // A backslash separates directories as in DOS, and an existing subdirectory is still inside
    // the permitted tree.
    EXPECT_EQ(Config("-wc sub\\in.conf"), 0);
    EXPECT_NE(ScratchDir::Read(ConfigDir() + "sub/in.conf").find("[cpu]"), std::string::npos);

    // Outside: an absolute path, "..", a linked directory, a linked file, a missing directory.
    ScratchDir outside;
    const std::string victim = outside.Write("victim.conf", "keep");
    ASSERT_EQ(symlink(outside.path().c_str(), (ConfigDir() + "linkdir").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), (ConfigDir() + "link.conf").c_str()), 0);
    const std::string absolute = outside.File("abs.conf");
    // Both names with ".." lead to escape.conf in the scratch home: "sub/../../" goes down one
    // level and up two. "sub/" names a directory but no file.
    const std::string refused[] = {absolute, "../escape.conf", "sub/../../escape.conf", "linkdir/x.conf",
                                   "link.conf", "missing/x.conf", "sub/"};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        for (const char* sw : {"-writeconf", "-wl"}) {
            EXPECT_EQ(Config(std::string(sw) + " " + name), 1);
            EXPECT_EQ(guest_.Output(), "Can't open file " + name + "\r\n");
        }
    }
    // The message alone would not prove that nothing was touched, so the places the refused names
    // lead to are checked as well.
    EXPECT_EQ(ScratchDir::Read(victim), "keep");
    EXPECT_FALSE(std::filesystem::exists(absolute));
    EXPECT_FALSE(std::filesystem::exists(home_.path() + "/escape.conf"));
    EXPECT_FALSE(std::filesystem::exists(outside.File("x.conf")));
}

TEST_F(ConfigProgramTest, SecureModeRefusesFilesButNotSettings) {
    // Switching twice shows that a repeated request succeeds with the same message.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Config("-securemode"), 0);
        EXPECT_EQ(guest_.Output(), "Switched to secure mode.\r\n");
    }
    EXPECT_TRUE(guest_.machine().config().secure_mode);
    // The second path does not exist, yet the answer is the secure mode message and not "Can't
    // open file".
    for (const char* tail : {"-wc my.conf", "-writeconf /nonexistent/dir/x.conf", "-wl lang.txt"}) {
        SCOPED_TRACE(tail);
        EXPECT_EQ(Config(tail), 1);
        EXPECT_EQ(guest_.Output(), "This operation is not permitted in secure mode.\r\n");
    }
    EXPECT_FALSE(std::filesystem::exists(ConfigDir() + "my.conf"));
    EXPECT_EQ(Config("-get probe level"), 0);
    EXPECT_EQ(guest_.Output(), "3");
    EXPECT_EQ(Config("level 5"), 0);
    EXPECT_EQ(Setting("probe", "level"), "5");
}

}  // namespace
