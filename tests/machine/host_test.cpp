/*
 * Checks the host helpers against the real environment, file system and password database: home
 * expansion, the configuration directory, directory listing, the fatal exit and the text
 * functions. Tests that depend on HOME change it through a scoped guard, and the file tests work
 * in fresh temporary directories. The text functions edit the caller's buffer and some return
 * pointers into it, so the cases use writable copies and look at both the result and what is left
 * in the buffer.
 */
#include "machine/host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied because the text getenv returns may not survive the next setenv.
        // had_ keeps a variable that was set to an empty string apart from one that was not set.
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    // Guards on the same name must unwind in reverse order, as nested objects do: in ExpandHome
    // the later one puts back /home/tester, then the earlier one the value from before the test.
    ~ScopedEnv() {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1); else unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

std::string Expanded(const char* path) {
    std::string s = path;
    HOST_ExpandHome(s);
    return s;
}

TEST(HostTest, ExpandHome) {
    ScopedEnv home("HOME", "/home/tester");
    // Root's home differs between systems, so the expected text is read from the password
    // database.
    const passwd* root = getpwnam("root");
    ASSERT_NE(root, nullptr);
    const std::string root_home = root->pw_dir;
    const struct {
        const char* in;
        std::string out;
    } cases[] = {
        {"~", "/home/tester"},
        {"~/x", "/home/tester/x"},
        {"~root/x", root_home + "/x"},
        {"~root", root_home},
        {"~no_such_user_here/x", "~no_such_user_here/x"},
        {"a/~/x", "a/~/x"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(Expanded(c.in), c.out) << c.in;

    ScopedEnv no_home("HOME", nullptr);
    EXPECT_EQ(Expanded("~/x"), "~/x");
}

TEST(HostTest, ConfigDirectory) {
    // mkdtemp writes the final name over the Xs, so this must be a writable array; tmpl then holds
    // the real path.
    char tmpl[] = "/tmp/velmor-host-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ScopedEnv home("HOME", tmpl);
    const std::string dir = std::string(tmpl) + "/.velmor";
    std::string out;
    HOST_ConfigFileName(out);
    EXPECT_EQ(out, "velmor-0.74.conf");
    HOST_ConfigDir(out);
    EXPECT_EQ(out, dir + "/");
    struct stat info;
    EXPECT_NE(stat(dir.c_str(), &info), 0);   // not created
    HOST_CreateConfigDir(out);
    EXPECT_EQ(out, dir + "/");
    ASSERT_EQ(stat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    HOST_CreateConfigDir(out);                // existing: not reported
    EXPECT_EQ(out, dir + "/");
    EXPECT_NE(HOST_MakeDir(dir.c_str()), 0);
    rmdir(dir.c_str());
    rmdir(tmpl);
}

TEST(HostTest, DirectoryListing) {
    char tmpl[] = "/tmp/velmor-dir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string base = std::string(tmpl) + "/";
    ASSERT_EQ(HOST_MakeDir((base + "sub").c_str()), 0);
    std::ofstream(base + "file.txt") << "x";
    ASSERT_EQ(symlink("sub", (base + "link").c_str()), 0);         // type from the file status
    ASSERT_EQ(symlink("missing", (base + "dangling").c_str()), 0); // status fails: not a directory
    const std::string long_name(255, 'n');
    std::ofstream(base + long_name) << "y";

    HostDirHandle* dir = HOST_OpenDir(base.c_str());
    ASSERT_NE(dir, nullptr);
    // The order of directory entries is unspecified; the sorted map makes the comparison
    // independent of it.
    std::map<std::string, bool> seen;
    char name[512];
    bool is_dir = false;
    for (bool ok = HOST_FirstDirEntry(dir, name, is_dir); ok; ok = HOST_NextDirEntry(dir, name, is_dir))
        seen[name] = is_dir;
    HOST_CloseDir(dir);
    const std::map<std::string, bool> expected = {
        {".", true}, {"..", true}, {"sub", true}, {"file.txt", false},
        {"link", true}, {"dangling", false}, {long_name, false},
    };
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(HOST_OpenDir((base + "nothing/").c_str()), nullptr);

    // A base path longer than the record holds is cut, never overrun.
    const std::string deep = base + std::string(600, '/');
    // Repeated slashes still name the same directory, so the path opens even when the cut drops
    // part of the run.
    dir = HOST_OpenDir(deep.c_str());
    ASSERT_NE(dir, nullptr);
    EXPECT_TRUE(HOST_FirstDirEntry(dir, name, is_dir));
    EXPECT_LT(std::strlen(name), 512u);
    HOST_CloseDir(dir);

    std::system(("rm -rf " + base).c_str());
}

TEST(HostTest, FatalExitThrowsBoundedText) {
    try {
        FatalExit("bad %s %d", "thing", 7);
        FAIL() << "FatalExit returned";
    } catch (const char* text) {
        EXPECT_STREQ(text, "bad thing 7\n");
    }
    const std::string huge(5000, 'z');
    try {
        FatalExit("%s", huge.c_str());
    } catch (const char* text) {
        const size_t n = std::strlen(text);
        EXPECT_EQ(n, 1023u);                  // 1022 characters, the line end, the terminator
        EXPECT_EQ(text[n - 1], '\n');
        EXPECT_EQ(std::string(text, n - 1), huge.substr(0, 1022));
    }
}

TEST(HostTest, CaseAndBlanks) {
    std::string s = "MiXed 1-z";
    ToUpperInPlace(s);
    EXPECT_EQ(s, "MIXED 1-Z");
    ToLowerInPlace(s);
    EXPECT_EQ(s, "mixed 1-z");
    char buf[] = "AbC\xe9";
    EXPECT_EQ(ToUpperInPlace(buf), buf);
    EXPECT_STREQ(buf, "ABC\xe9");             // C locale: bytes above 7Fh untouched
    EXPECT_STREQ(ToLowerInPlace(buf), "abc\xe9");

    char path[] = "a/b/c";
    ReplaceChar(path, '/', '\\');
    EXPECT_STREQ(path, "a\\b\\c");

    const struct {
        const char* in;
        const char* skipped;   // SkipLeadingBlanks
        const char* cut;       // CutTrailingBlanks
        const char* trimmed;   // TrimBoth
    } cases[] = {
        {" \t\r\n\v\fx y \t\r\n", "x y \t\r\n", " \t\r\n\v\fx y", "x y"},
        {"   ", "", "", ""},
        {"", "", "", ""},
        {"ab", "ab", "ab", "ab"},
    };
    for (const auto& c : cases) {
        // CutTrailingBlanks writes into its buffer, so each helper gets a fresh copy of the input.
        char a[64], b[64], t[64];
        std::strcpy(a, c.in), std::strcpy(b, c.in), std::strcpy(t, c.in);
        EXPECT_STREQ(SkipLeadingBlanks(a), c.skipped);
        EXPECT_STREQ(CutTrailingBlanks(b), c.cut);
        EXPECT_EQ(CutTrailingBlanks(b), b);
        EXPECT_STREQ(TrimBoth(t), c.trimmed);
    }
}

TEST(HostTest, SlashSwitches) {
    // A name matches a whole switch without regard to case, so w does not take /wide. A following
    // slash ends a switch as a blank does: taking p from /P/W leaves /W. The blank before a taken
    // switch goes when nothing follows it, but stays before the tab in the fourth case.
    const struct {
        const char* tail;
        const char* name;
        bool found;
        const char* after;
    } cases[] = {
        {"dir /wide /w", "w", true, "dir /wide"},
        {"/P/W", "p", true, "/W"},
        {"x /?", "?", true, "x"},
        {"x /W\tmore", "w", true, "x \tmore"},
        {"x /wide", "w", false, "x /wide"},
        {"x /w", "wide", false, "x /w"},
        {"no switch", "w", false, "no switch"},
        {"/S  ", "s", true, ""},
    };
    for (const auto& c : cases) {
        char buf[64];
        std::strcpy(buf, c.tail);
        EXPECT_EQ(TakeSlashSwitch(buf, c.name), c.found) << c.tail;
        EXPECT_STREQ(buf, c.after) << c.tail;
    }
    char tail[] = "abc /x y";
    EXPECT_STREQ(FirstSlashSwitch(tail), "/x");
    // The terminator written after the switch cuts the tail too: the y is no longer part of the
    // string.
    EXPECT_STREQ(tail, "abc /x");
    char none[] = "abc";
    EXPECT_EQ(FirstSlashSwitch(none), nullptr);
}

TEST(HostTest, NextWord) {
    char text[] = "  \"a b\"  rest \"open x";
    char* cursor = text;
    EXPECT_STREQ(NextWord(&cursor), "a b");
    // The cursor skips the closing quote and the blanks after it, so it rests on the next word.
    EXPECT_STREQ(cursor, "rest \"open x");
    EXPECT_STREQ(NextWord(&cursor), "rest");
    EXPECT_STREQ(NextWord(&cursor), "\"open");   // no closing quote: the quote stays
    EXPECT_STREQ(NextWord(&cursor), "x");
    EXPECT_EQ(*cursor, '\0');
    // At the end of the text a further call returns an empty word and leaves the cursor on the
    // terminator rather than moving beyond it.
    char* end = cursor;
    EXPECT_STREQ(NextWord(&cursor), "");
    EXPECT_EQ(cursor, end);
    char blanks[] = "   ";
    cursor = blanks;
    EXPECT_STREQ(NextWord(&cursor), "");
    EXPECT_EQ(cursor, blanks + 3);
}

TEST(HostTest, DecimalToInt) {
    // A character after the first digit counts by its distance from '0', digit or not: 1x gives 1
    // * 10 + ('x' - '0') = 10 + 72 = 82. A lone minus gives 0.
    const struct {
        const char* text;
        int64_t value;
    } cases[] = {{"-12", -12}, {"1x", 82}, {"", 0}, {"-", 0}, {"007", 7}, {"9223372036854775807", INT64_MAX}};
    for (const auto& c : cases) EXPECT_EQ(DecimalToInt(c.text), c.value) << c.text;
}

}  // namespace
