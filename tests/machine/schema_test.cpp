/*
 * Checks the program's configuration from end to end: which sections and keys exist and in what
 * order, their defaults, which typed lines are accepted, and whether a written file reads back the
 * same. Each test builds a FullConfig of its own, so changed values do not pass from one test to
 * another. The file test changes the values through ChangeEveryValue, writes them out, reads them
 * into a second configuration and compares both the values and the two files.
 */
#include "machine/schema.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "machine/builder.h"
#include "machine/cmdargs.h"
#include "machine/config.h"
#include "machine/config_support.h"

namespace {

// The configuration main builds: the builder's sections (the front end's, then the schema), none
// initialised.
struct FullConfig {
    // The order of these members matters, as they are built from top to bottom: the builder is
    // given the address of cmd, and config is taken from the finished builder.
    CmdArgs cmd{"velmor", ""};
    MachineBuilder builder{&cmd};
    Config& config = builder.config();
    FullConfig() { builder.DefineSections(); }
    Section_prop* Props(const char* name) { return builder.Settings(name); }
};

TEST(SchemaTest, SectionsAndKeys) {
    FullConfig c;
    std::vector<std::string> names;
    for (Section* s : c.config.sections) names.push_back(s->Name());
    EXPECT_EQ(names, (std::vector<std::string>{"sdl", "velmor", "render", "cpu", "mixer", "midi", "sblaster", "gus",
                                               "speaker", "joystick", "serial", "dos", "autoexec"}));
    // autoexec holds free lines and no keys, so it is left out of the table of keys below.
    EXPECT_NE(dynamic_cast<Section_line*>(c.config.FindSection("autoexec")), nullptr);
    EXPECT_NE(c.config.start_function, nullptr);

    const std::map<std::string, std::vector<std::string>> keys = {
        {"sdl", {"fullscreen", "fulldouble", "fullresolution", "windowresolution", "output", "autolock", "sensitivity",
                 "waitonerror", "priority", "mapperfile", "usescancodes"}},
        {"velmor", {"language", "machine", "captures", "memsize"}},
        {"render", {"frameskip", "aspect", "scaler"}},
        {"cpu", {"core", "cputype", "cycles", "cycleup", "cycledown"}},
        {"mixer", {"nosound", "rate", "blocksize", "prebuffer"}},
        {"midi", {"mpu401", "mididevice", "midiconfig"}},
        {"sblaster", {"sbtype", "sbbase", "irq", "dma", "hdma", "sbmixer", "oplmode", "oplemu", "oplrate"}},
        {"gus", {"gus", "gusrate", "gusbase", "gusirq", "gusdma", "ultradir"}},
        {"speaker", {"pcspeaker", "pcrate", "tandy", "tandyrate", "disney"}},
        {"joystick", {"joysticktype", "timed", "autofire", "swap34", "buttonwrap"}},
        {"serial", {"serial1", "serial2", "serial3", "serial4"}},
        {"dos", {"xms", "ems", "umb", "keyboardlayout"}},
    };
    // The map walks the sections alphabetically; their real order was checked above, while the
    // order of the keys inside a section still counts here.
    for (const auto& [section, expected] : keys) {
        Section_prop* sec = c.Props(section.c_str());
        ASSERT_NE(sec, nullptr) << section;
        std::vector<std::string> got;
        for (const Property* p : sec->Properties()) {
            got.push_back(p->Name());
            // The text compared with stands for a message that was not found, so this fails for a
            // key defined without its help.
            EXPECT_STRNE(p->HelpText(), "Message not Found!\n") << section << "." << p->Name();
        }
        EXPECT_EQ(got, expected) << section;
    }
}

TEST(SchemaTest, Defaults) {
    FullConfig c;
    const struct {
        const char* section;
        const char* key;
        const char* value;   // as a written file shows it
    } cases[] = {
        {"sdl", "priority", "higher,normal"},   {"sdl", "mapperfile", "mapper-0.74.map"},
        {"sdl", "sensitivity", "100"},          {"sdl", "autolock", "true"},
        {"velmor", "machine", "svga_s3"},       {"velmor", "captures", "capture"},
        {"velmor", "memsize", "16"},            {"velmor", "language", ""},
        {"render", "scaler", "normal2x"},       {"cpu", "cycles", "auto"},
        {"cpu", "cycledown", "20"},             {"sblaster", "sbbase", "220"},
        {"gus", "gusbase", "240"},              {"gus", "ultradir", "C:\\ULTRASND"},
        {"serial", "serial1", "dummy"},         {"serial", "serial2", "dummy"},
        {"serial", "serial3", "disabled"},      {"serial", "serial4", "disabled"},
        {"dos", "keyboardlayout", "auto"},      {"speaker", "tandy", "auto"},
    };
    for (const auto& t : cases)
        EXPECT_EQ(c.config.FindSection(t.section)->QueryValue(t.key), t.value) << t.section << "." << t.key;
    // A value of several parts is also kept as properties of an inner section: the first word of
    // serial3 is its type, and the second part of "higher,normal" is inactive.
    EXPECT_STREQ(c.Props("serial")->MultivalRemainOf("serial3")->InnerSection()->StringOf("type"), "disabled");
    EXPECT_STREQ(c.Props("sdl")->MultivalOf("priority")->InnerSection()->StringOf("inactive"), "normal");
    EXPECT_EQ(c.Props("sblaster")->HexOf("sbbase"), 0x220);
}

TEST(SchemaTest, ValuesAcceptedAndRefused) {
    // One configuration serves all the lines, so their order counts: output is overlay when opengl
    // is refused, and the surface that follows shows that a refusal puts the default back instead
    // of keeping the last value.
    FullConfig c;
    const struct {
        const char* section;
        const char* line;
        const char* key;
        const char* after;
    } cases[] = {
        {"velmor", "memsize=100", "memsize", "100"},      // ranges without allowed values refuse nothing
        {"render", "frameskip=20", "frameskip", "20"},
        {"velmor", "machine=xyz", "machine", "svga_s3"},  // not a listed machine: the default
        {"velmor", "machine=VESA_NOLFB", "machine", "vesa_nolfb"},
        {"cpu", "cycles=fixed 4000", "cycles", "fixed 4000"},
        {"cpu", "cycles=3000", "cycles", "3000"},          // any unsigned number
        {"mixer", "rate=12345", "rate", "12345"},          // an int's list only documents
        {"sblaster", "sbbase=300", "sbbase", "300"},
        {"serial", "serial3=directserial realport:ttyS0", "serial3", "directserial realport:ttyS0"},
        {"sdl", "priority=lowest,pause", "priority", "lowest,pause"},
        {"sdl", "output=Overlay", "output", "overlay"},
        {"sdl", "output=opengl", "output", "surface"},
        {"sdl", "sensitivity=5000", "sensitivity", "5000"},
        {"sdl", "fullscreen=no", "fullscreen", "false"},
        {"sdl", "mapperfile=Keys.map", "mapperfile", "Keys.map"},   // a path keeps its case
    };
    for (const auto& t : cases) {
        Section* sec = c.config.FindSection(t.section);
        CapturedLog([&] { sec->ParseLine(t.line); });
        EXPECT_EQ(sec->QueryValue(t.key), t.after) << t.line;
    }
}

// An allowed value other than the default, or fallback when there is none.
std::string OtherAllowed(const Property* p, const std::string& fallback) {
    // Takes the first allowed value that differs from the default. The fallback also comes back
    // when the list holds just the default.
    for (const Value& v : p->AllowedValues())
        if (!v.Equals(p->DefaultValue())) return v.ToString();
    return fallback;
}

// Gives every key a value other than its default, so a round trip that loses any key shows.
// Answers the keys that kept their default.
std::vector<std::string> ChangeEveryValue(Config& config) {
    std::vector<std::string> unchanged;
    for (Section* s : config.sections) {
        auto* sec = dynamic_cast<Section_prop*>(s);
        if (!sec) {
            s->ParseLine("mount c /tmp");
            continue;
        }
        for (Property* p : sec->Properties()) {
            std::string text;
            // A value of several parts gets one piece for each inner property, joined by the
            // separator; an empty text marks the first piece, which needs none before it. A part
            // with no other allowed value becomes p1.
            if (auto* multi = dynamic_cast<Prop_multival*>(p)) {
                for (Property* sub : multi->InnerSection()->Properties()) {
                    const std::string piece = OtherAllowed(sub, "p1");
                    text += text.empty() ? piece : multi->Separator() + piece;
                }
            } else if (!p->AllowedValues().empty()) {
                text = OtherAllowed(p, "");
            } else {
                // With no list to choose from, the new value is made from the default: a bool is
                // flipped, an int of 16 becomes 17, and the other kinds get a word.
                switch (p->DefaultValue().kind()) {
                case Value::V_BOOL: text = p->DefaultValue().AsBool() ? "false" : "true"; break;
                case Value::V_INT: text = std::to_string(p->DefaultValue().AsInt() + 1); break;
                default: text = "changed"; break;
                }
            }
            p->ParseText(text);
            // Compared after parsing, because a refused text puts the default back. Such a key
            // would pass the round trip even if the file lost it, so the caller must hear of it.
            if (p->GetValue().Equals(p->DefaultValue())) unchanged.push_back(s->Name() + "." + p->Name());
        }
    }
    return unchanged;
}

TEST(SchemaTest, WrittenFileReadsBackEveryValue) {
    ScratchDir dir;
    const std::string first = dir.File("first.conf"), second = dir.File("second.conf");
    std::map<std::string, std::string> written;
    {
        FullConfig c;
        std::vector<std::string> unchanged;
        const std::string log = CapturedLog([&] { unchanged = ChangeEveryValue(c.config); });
        // The streamed text is worked out only when the check fails, so front() is never called on
        // an empty vector.
        EXPECT_TRUE(unchanged.empty()) << unchanged.front() << "\n" << log;
        for (Section* s : c.config.sections)
            if (auto* sec = dynamic_cast<Section_prop*>(s))
                for (const Property* p : sec->Properties()) written[s->Name() + "." + p->Name()] = p->GetValue().ToString();
        ASSERT_TRUE(c.config.WriteFile(first));
    }
    FullConfig fresh;
    bool read = false;
    const std::string log = CapturedLog([&] { read = fresh.config.ReadFile(first); });
    ASSERT_TRUE(read);
    EXPECT_EQ(log.find("not a valid value"), std::string::npos) << log;
    size_t compared = 0;
    for (Section* s : fresh.config.sections)
        if (auto* sec = dynamic_cast<Section_prop*>(s))
            for (const Property* p : sec->Properties()) {
                EXPECT_EQ(p->GetValue().ToString(), written[s->Name() + "." + p->Name()]) << s->Name() << "." << p->Name();
                ++compared;
            }
    // The loop visits just the keys of the fresh configuration; the count shows that none of the
    // written ones was passed over.
    EXPECT_EQ(compared, written.size());
    EXPECT_EQ(static_cast<Section_line*>(fresh.config.FindSection("autoexec"))->data, "mount c /tmp\n");
    ASSERT_TRUE(fresh.config.WriteFile(second));
    // Equal values are not enough: writing again must give the same bytes, which also covers the
    // comments and the autoexec lines.
    EXPECT_EQ(ScratchDir::Read(first), ScratchDir::Read(second));
}

}  // namespace
