// The message table and language files, including the refusal of texts that would change the
// arguments a format takes. Every test uses keys of its own: the table is process-wide.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "machine/builder.h"
#include "machine/cmdargs.h"
#include "machine/config_support.h"
#include "machine/messages.h"

namespace {

TEST(Messages, FirstRegistrationWinsAndReplaceMovesToTheEnd) {
    MSG_Register("T1_FIRST", "one");
    MSG_Register("T1_FIRST", "two");
    MSG_Register("T1_SECOND", "second");
    EXPECT_STREQ(MSG_Lookup("T1_FIRST"), "one");
    EXPECT_STREQ(MSG_Lookup("T1_MISSING"), "Message not Found!\n");
    EXPECT_STREQ(MSG_Lookup("t1_first"), "Message not Found!\n");   // keys are case-sensitive
    MSG_Replace("T1_FIRST", "three");
    EXPECT_STREQ(MSG_Lookup("T1_FIRST"), "three");

    ScratchDir dir;
    const std::string path = dir.File("all.lng");
    ASSERT_TRUE(MSG_WriteLanguageFile(path.c_str()));
    const std::string text = ScratchDir::Read(path);
    const size_t second = text.find(":T1_SECOND\nsecond\n.\n");
    const size_t first = text.find(":T1_FIRST\nthree\n.\n");
    ASSERT_NE(second, std::string::npos);
    ASSERT_NE(first, std::string::npos);
    EXPECT_LT(second, first);                          // the replaced entry moved to the end
    EXPECT_FALSE(MSG_WriteLanguageFile("/dev/full"));
    EXPECT_FALSE(MSG_WriteLanguageFile("/nonexistent-dir/x.lng"));
}

TEST(Messages, ReadsLanguageFiles) {
    ScratchDir dir;
    MSG_Register("T2_TWO_LINES", "x");
    const std::string path = dir.Write("t2.lng",
        ":T2_TWO_LINES\r\n"
        "a\r\n"
        "b\n"
        ".\n"
        ":T2_EMPTY_LAST\n"
        "text\n"
        "\n"
        ".\n"
        "stray\n"                  // collected after "." but used only by another "." line
        ".\n"
        ":T2_UNFINISHED\n"
        "never used\n");
    MSG_ReadLanguageFile(path.c_str());
    EXPECT_STREQ(MSG_Lookup("T2_TWO_LINES"), "a\nb");
    EXPECT_STREQ(MSG_Lookup("T2_EMPTY_LAST"), "text\n\nstray");   // second "." replaced it again
    EXPECT_STREQ(MSG_Lookup("T2_UNFINISHED"), "Message not Found!\n");

    MSG_ReadLanguageFile(dir.Write("t2b.lng", "no key line\n.\n").c_str());
    EXPECT_STREQ(MSG_Lookup(""), "no key line");                  // the empty key

    // An over-long message is cut at the table's limit; lines longer than the buffer arrive in
    // pieces, each taken as a line.
    const std::string long_line(3000, 'z');
    std::string content = ":T2_LONG\n";
    for (int i = 0; i < 8; ++i) content += long_line + "\n";
    content += ".\n";
    MSG_ReadLanguageFile(dir.Write("t2c.lng", content).c_str());
    const std::string got = MSG_Lookup("T2_LONG");
    EXPECT_EQ(got.size(), 20479u);
    EXPECT_EQ(got.substr(0, 2048), std::string(2047, 'z') + "\n");

    EXPECT_THROW(MSG_ReadLanguageFile(dir.File("missing.lng").c_str()), const char*);
    EXPECT_THROW(MSG_ReadLanguageFile(dir.path().c_str()), const char*);   // a directory is no file
    try {
        MSG_ReadLanguageFile(dir.File("missing.lng").c_str());
    } catch (const char* text) {
        EXPECT_EQ(std::string(text), "MSG:Can't load messages: " + dir.File("missing.lng") + "\n");
    }
}

TEST(Messages, WriteThenReadRestoresTexts) {
    MSG_Register("T3_A", "line one\nline two");
    MSG_Register("T3_B", "trailing line end\n");
    MSG_Register("T3_C", "");
    ScratchDir dir;
    const std::string path = dir.File("t3.lng");
    ASSERT_TRUE(MSG_WriteLanguageFile(path.c_str()));
    MSG_Replace("T3_A", "changed");
    MSG_Replace("T3_B", "changed");
    MSG_Replace("T3_C", "changed");
    MSG_ReadLanguageFile(path.c_str());
    EXPECT_STREQ(MSG_Lookup("T3_A"), "line one\nline two");
    EXPECT_STREQ(MSG_Lookup("T3_B"), "trailing line end\n");
    EXPECT_STREQ(MSG_Lookup("T3_C"), "");
}

// A text from a file is taken only when it consumes the same arguments as the built-in one and
// none of its conversions is wider or more precise than the built-in one (nor than 255).
TEST(Messages, RefusesTextsWithOtherConversions) {
    struct Case { const char* builtin; const char* file; bool taken; };
    const Case cases[] = {
        {"Drive %c is %-12s\n", "Laufwerk %c ist %8s\n", true},   // flags may change, widths narrow
        {"%5d%% done", "%-5d%% fertig", true},
        {"%*d items", "%*d Dinge", true},
        {"%.3s", "%.2s", true},
        {"%300s", "%256s", false},          // never wider than 255, whatever the built-in text
        {"%300s", "%255s", true},
        {"%s", "%2147483647s", false},      // never wider than the built-in text
        {"%-8s", "%9s", false},
        {"%s", "%99999999999999999999s", false},
        {"%.3s", "%s", false},              // no precision prints the whole string
        {"%.3s", "%.4s", false},
        {"%d", "%.5d", false},
        {"%s", "%.*s", false},
        {"Drive %c is %s\n", "Drive %s is %c\n", false},
        {"Drive %c is %s\n", "Drive %c\n", false},
        {"%s", "%s%n", false},
        {"%s", "%s %s", false},
        {"%d", "%ld", false},
        {"%d", "%*d", false},
        {"%s", "%1$s", false},
        {"100%", "100%", true},
        {"no format", "kein %s", false},
    };
    ScratchDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.builtin) + " <- " + c.file);
        const std::string before = "T4_BEFORE_" + std::to_string(n);
        const std::string after = "T4_AFTER_" + std::to_string(n++);
        MSG_Register(before.c_str(), c.builtin);
        const std::string file = dir.Write("t4.lng", ":" + before + "\n" + c.file + "\n.\n:" + after + "\n" +
                                                         c.file + "\n.\n");
        // Built-in text registered before the file was read.
        const std::string log1 = CapturedLog([&] { MSG_ReadLanguageFile(file.c_str()); });
        EXPECT_STREQ(MSG_Lookup(before.c_str()), c.taken ? c.file : c.builtin);
        EXPECT_EQ(log1.empty(), c.taken) << log1;
        if (!c.taken) {
            EXPECT_NE(log1.find(before), std::string::npos) << log1;
        }
        // Built-in text registered after the file was read: checked then.
        const std::string log2 = CapturedLog([&] { MSG_Register(after.c_str(), c.builtin); });
        EXPECT_STREQ(MSG_Lookup(after.c_str()), c.taken ? c.file : c.builtin);
        EXPECT_EQ(log2.empty(), c.taken) << log2;
        MSG_Register(after.c_str(), "later registrations change nothing");
        EXPECT_STREQ(MSG_Lookup(after.c_str()), c.taken ? c.file : c.builtin);
    }
}

// Builds a machine with the given command line and, when named, a configuration file, then
// registers the key as a module does after start-up; what the key reads then.
std::string TextAfterBuild(const std::vector<const char*>& argv, const std::string& config_file) {
    CmdArgs args(static_cast<int>(argv.size()), argv.data());
    MachineBuilder machine(&args);
    machine.DefineSections();
    if (!config_file.empty()) CapturedLog([&] { EXPECT_TRUE(machine.config().ReadFile(config_file)); });
    machine.InitSections(FrontEnd::Headless);
    MSG_Register("T5_KEY", "built in");
    return MSG_Lookup("T5_KEY");
}

// An endless language file (a sparse file of 64 GB) is read to 16 MB; its messages before that count.
TEST(Messages, ReadsLanguageFilesToABound) {
    ScratchDir dir;
    const std::string huge = dir.Write("huge.lng", ":T6_BOUNDED\nfrom the file\n.\n");
    ASSERT_EQ(truncate(huge.c_str(), 64ll << 30), 0);
    const std::string log = CapturedLog([&] { MSG_ReadLanguageFile(huge.c_str()); });
    EXPECT_EQ(log, "MSG:" + huge + " is longer than 16777216 bytes; the rest of it is ignored\n");
    EXPECT_STREQ(MSG_Lookup("T6_BOUNDED"), "from the file");
}

TEST(Messages, CreatePicksTheLanguageFile) {
    ScratchDir dir;
    const std::string from_switch = dir.Write("switch.lng", ":T5_KEY\nfrom switch\n.\n");
    dir.Write("setting.lng", ":T5_KEY\nfrom setting\n.\n");
    // The setting names its file relative to the configuration file that sets it.
    const std::string conf = dir.Write("velmor.conf", "[velmor]\nlanguage=setting.lng\n");

    EXPECT_EQ(TextAfterBuild({"velmor"}, ""), "built in");   // no switch, empty setting: nothing loaded
    // An empty name loads nothing, not even the setting.
    EXPECT_EQ(TextAfterBuild({"velmor", "-lang", ""}, conf), "built in");
    EXPECT_EQ(TextAfterBuild({"velmor", "-lang", from_switch.c_str()}, conf), "from switch");
    EXPECT_EQ(TextAfterBuild({"velmor"}, conf), "from setting");
    EXPECT_THROW(TextAfterBuild({"velmor", "-lang", "/nonexistent.lng"}, conf), const char*);
}

}  // namespace
