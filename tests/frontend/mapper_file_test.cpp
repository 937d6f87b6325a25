// The mapper file: the default bindings saved and read back, the file's text, the save that
// never writes through a planted link, and the line parser's cases.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "chipset/joystick.h"
#include "frontend/mapper_support.h"
#include "machine/config_support.h"

namespace {

// A file that can't be opened gives an empty string, just as an empty file does, so a missing
// mapper file shows up as a failed text match, not as an error here.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// These counts set the limits that ParserCases probes: axis 4, button 6 and hat 1 are each the
// first number past the end.
FakeStick Pad() {
    FakeStick s;
    s.axes = 4;
    s.buttons = 6;
    s.hats = 1;
    return s;
}

class MapperFileTest : public MapperTest {
protected:
    std::string Config(bool scan_codes, const std::string& file = "mapper.map") {
        return std::string("[sdl]\nusescancodes=") + (scan_codes ? "true" : "false") + "\nmapperfile=" +
               dir_.File(file) + "\n[joystick]\njoysticktype=2axis\n";
    }
    // The old mapper is torn down before the new one is built, so binds can reach the new one only
    // through the saved file. Both sticks are plugged in again because the file's stick binds need
    // them. The fixture's own teardown still runs at the end of the test, so it has to stand being
    // called twice.
    void Rebuild(const std::string& config) {
        MapperTest::TearDown();
        BuildMapper(config, EVDEV_HOME, {Pad(), Pad()});
    }
    // The tokens of one event's binds, front first.
    static std::vector<std::string> Tokens(const char* event) {
        // Modifiers are printed as their bit mask: mod2 and mod3 together are 2 + 4, shown as
        // "m6". An unknown event gives the text "no event", so a misspelt name fails the
        // comparison instead of dereferencing null.
        std::vector<std::string> out;
        CEvent* e = FindEvent(event);
        if (!e) return {"no event"};
        for (const CBind* b : e->bindlist) {
            char t[MAPPER_TEXT_SIZE];
            b->ConfigToken(t, sizeof(t));
            out.push_back(t + std::string(b->mods ? " m" + std::to_string(b->mods) : "") +
                          (b->flags & MAPPER_BIND_HOLD ? " hold" : ""));
        }
        return out;
    }
    static void Parse(const char* line) {
        // The parser takes a writable char pointer, so it gets a private copy and not the string
        // literal.
        std::string copy = line;
        MAPPER_ParseBindLine(copy.data());
    }

    ScratchDir dir_;
};

TEST_F(MapperFileTest, DefaultsSavedAndReadBackGiveTheSameBinds) {
    for (const bool scan_codes : {true, false}) {
        SCOPED_TRACE(scan_codes);
        // The file saved in the first pass would otherwise be read in the second, and the defaults
        // of that mode would never be made.
        std::filesystem::remove(dir_.File("mapper.map"));
        BuildMapper(Config(scan_codes), EVDEV_HOME, {Pad(), Pad()});
        const auto defaults = AllBinds();
        ASSERT_GT(defaults.size(), 120u);
        // The same text is expected in both modes: a key bind is described by its SDL key number
        // even when scan codes are in use. In the hat line, direction 2 appears as its bit, 1 << 2
        // = 4.
        EXPECT_EQ(defaults.count({"key_home", "key 278 mods=0 flags=0"}), 1u);
        EXPECT_EQ(defaults.count({"hand_shutdown", "key 290 mods=1 flags=0"}), 1u);
        EXPECT_EQ(defaults.count({"jhat_0_0_2", "stick_0 hat 0 4 mods=0 flags=0"}), 1u);
        EXPECT_EQ(defaults.count({"jaxis_1_1+", "stick_1 axis 1 1 mods=0 flags=0"}), 1u);
        ASSERT_TRUE(MAPPER_SaveFile());
        Rebuild(Config(scan_codes));
        EXPECT_EQ(AllBinds(), defaults);
        MapperTest::TearDown();
    }
}

TEST_F(MapperFileTest, FileText) {
    BuildMapper(Config(false), EVDEV_HOME, {Pad(), Pad()});
    // New binds go to the front of the list, so the parsed one must come before the default "key
    // 27" in the saved line.
    Parse("key_esc \"stick_0 button 2 mod1\"");
    Parse("jaxis_0_0+ \"stick_0 axis 0 1 hold\"");
    ASSERT_TRUE(MAPPER_SaveFile());
    const std::string text = ReadAll(dir_.File("mapper.map"));
    // The newlines on both sides pin the whole line, including the space written after each bind.
    EXPECT_NE(text.find("\nkey_esc \"stick_0 button 2 mod1\" \"key 27\" \n"), std::string::npos) << text;
    EXPECT_NE(text.find("\njaxis_0_0+ \"stick_0 axis 0 1 hold\" \"stick_0 axis 0 1\" \n"), std::string::npos);
    EXPECT_NE(text.find("\nmod_3 \n"), std::string::npos);   // an event without binds
    // The events in their order: hot keys first, then the layout's.
    EXPECT_EQ(text.rfind("hand_shutdown \"key 290 mod1\" \n", 0), 0u) << text.substr(0, 80);
    EXPECT_LT(text.find("\nhand_mapper "), text.find("\nkey_esc "));
}

TEST_F(MapperFileTest, SaveReplacesAPlantedLinkInsteadOfWritingThroughIt) {
    const std::string victim = dir_.Write("victim", "keep me\n");
    ASSERT_EQ(symlink(victim.c_str(), dir_.File("mapper.map").c_str()), 0);
    BuildMapper(Config(false), EVDEV_HOME);
    // The text read through the link names no event, so it makes no binds, but having read a file
    // is enough to keep the defaults away.
    EXPECT_TRUE(AllBinds().empty()) << "the link is read like any file";
    Parse("key_esc \"key 27\"");
    ASSERT_TRUE(MAPPER_SaveFile());
    EXPECT_EQ(ReadAll(victim), "keep me\n");
    struct stat st;
    // lstat looks at the name itself where stat would follow a link, so a regular file here proves
    // that the link was replaced.
    ASSERT_EQ(lstat(dir_.File("mapper.map").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(ReadAll(dir_.File("mapper.map")).find("key_esc \"key 27\" "), std::string::npos);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        (void)entry;
        ++files;
    }
    // The two are the victim and the new mapper file.
    EXPECT_EQ(files, 2u) << "no temporary file is left behind";
}

TEST_F(MapperFileTest, FailedSaveKeepsTheBindsAndSaysSo) {
    // The directory doesn't exist, so nothing is read at startup and the later save can't open its
    // file.
    BuildMapper(Config(false, "missing/dir/mapper.map"), EVDEV_HOME);
    const auto binds = AllBinds();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(MAPPER_SaveFile());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Can't open " + dir_.File("missing/dir/mapper.map") + " for saving the mappings"),
              std::string::npos)
        << out;
    EXPECT_EQ(AllBinds(), binds);
}

TEST_F(MapperFileTest, ParserCases) {
    dir_.Write("mapper.map", "");   // read, so no defaults
    BuildMapper(Config(false), EVDEV_HOME, {Pad(), Pad()});
    ASSERT_TRUE(AllBinds().empty());
    // The cases share one mapper and run in order, so binds pile up: the second key_esc row still
    // lists the "key 27" of the first. Rows show that names and keywords ignore case, that a
    // missing number reads as 0 ("keys" gives "key 0"), that a negative axis direction becomes 0,
    // and that a hat value with several bits keeps the lowest (6 = 2 + 4 gives 2).
    const struct {
        const char* line;
        const char* event;
        std::vector<std::string> tokens;
    } cases[] = {
        {"KEY_ESC \"key 27\"", "key_esc", {"key 27"}},
        {"key_esc \"KEY 27 MOD1 Hold mod1 junk\"", "key_esc", {"key 27 m1 hold", "key 27"}},
        {"key_f1 \"keyboard 282\"", "key_f1", {"key 282"}},
        {"  key_f2   \"key 283\"   \"key 284 mod2 mod3\"  \n", "key_f2", {"key 284 m6", "key 283"}},
        {"key_f3 \"key -5\" \"key 400\" \"key 285\"", "key_f3", {"key 285"}},
        {"key_f4 \"stick_9 button 0\" \"mouse 1\" keys", "key_f4", {"key 0"}},
        {"jbutton_0_0 \"stick_0 button -1\" \"stick_0 button 6\" \"stick_0 button 1\"", "jbutton_0_0",
         {"stick_0 button 1"}},
        {"jaxis_0_0+ \"stick_0 axis -1 1\" \"stick_0 axis 4 1\" \"STICK_0 axis 1 1\"", "jaxis_0_0+",
         {"stick_0 axis 1 1"}},
        {"jaxis_0_0- \"stick_1 axis 0 -3\"", "jaxis_0_0-", {"stick_1 axis 0 0"}},
        {"jhat_0_0_0 \"stick_0 hat 0 16\" \"stick_0 hat 1 1\" \"stick_0 hat -1 1\" \"stick_0 hat 0 6\"",
         "jhat_0_0_0", {"stick_0 hat 0 2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Parse(c.line);
        EXPECT_EQ(Tokens(c.event), c.tokens);
    }
    testing::internal::CaptureStdout();
    Parse("no_such_event \"key 27\"");
    // An empty line isn't skipped: it is looked up as an event with an empty name and reported
    // like any other unknown one.
    Parse("");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Can't find matching event for no_such_event\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Can't find matching event for \n"), std::string::npos) << out;
}

// With scan codes off, ParserCases sees such numbers dropped; here they keep a bind, in list 0.
// The lists come out as 1, 0, 0 because the last bind read is at the front, and host scan code 9
// less the offset of 8 is 1.
TEST_F(MapperFileTest, ScanCodeNumbersOutOfRangeReadIntoListZero) {
    dir_.Write("mapper.map", "key_esc \"key 400\" \"key -1\" \"key 27\"\n");
    BuildMapper(Config(true), EVDEV_HOME);
    CEvent* esc = FindEvent("key_esc");
    ASSERT_EQ(esc->bindlist.size(), 3u);
    std::vector<uint32_t> lists;
    // The cast holds because the line written above has only key binds.
    for (const CBind* b : esc->bindlist) lists.push_back(static_cast<const CKeyBind*>(b)->key);
    EXPECT_EQ(lists, (std::vector<uint32_t>{1, 0, 0}));   // 27 is the key with host scan code 9
}

}  // namespace

namespace {

// Lines made at random from the file's words, numbers of every size and stray quotes: none may
// upset the reader, and whatever binds they make survive a save and a reload unchanged.
TEST_F(MapperFileTest, RandomLinesReadSafelyAndRoundTrip) {
    dir_.Write("mapper.map", "");
    BuildMapper(Config(false), EVDEV_HOME, {Pad(), Pad()});
    static const char* const kWords[] = {"key", "KEY", "keys", "stick_0", "stick_1", "stick_2", "axis", "button",
                                         "hat", "mod1", "mod2", "mod3", "hold", "\"", "\"\"", "-", "",
                                         "0", "1", "2", "4", "8", "31", "322", "323", "-1", "-32768",
                                         "99999999999999999999", "-9223372036854775808"};
    std::vector<std::string> names;
    for (const CEvent* e : MAPPER_Events) names.push_back(e->name);
    // A fixed seed gives the same 3000 lines on every run, so a failure can be repeated. The
    // unsigned arithmetic wraps by definition, and the shift drops the low bits, which vary least
    // in this kind of generator.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    testing::internal::CaptureStdout();
    for (int line = 0; line < 3000; ++line) {
        std::string text = next(10) ? names[next(static_cast<uint32_t>(names.size()))] : "junk";
        for (uint32_t t = next(4); t > 0; --t) {
            text += " \"";
            for (uint32_t w = next(6); w > 0; --w) text += std::string(kWords[next(std::size(kWords))]) + " ";
            // About one group in eight loses its closing quote, so the next group's opening quote
            // is taken in its place.
            if (next(8)) text += "\"";
        }
        MAPPER_ParseBindLine(text.data());
    }
    testing::internal::GetCapturedStdout();
    const auto binds = AllBinds();
    // Guards against an empty success: if the parser rejected nearly everything, the round trip
    // below would compare next to nothing.
    EXPECT_GT(binds.size(), 100u);
    ASSERT_TRUE(MAPPER_SaveFile());
    Rebuild(Config(false));
    EXPECT_EQ(AllBinds(), binds);
}

}  // namespace
