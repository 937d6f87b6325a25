// Sections and the configuration object: line parsing, getters, lookup, init/destroy order.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "machine/config.h"
#include "machine/config_support.h"
#include "machine/host.h"

namespace {

TEST(ConfigSection, ParseLineTrimsAndMatchesNamesIgnoringCase) {
    struct Case { const char* line; const char* memsize; const char* title; };
    const Case cases[] = {
        {" Memsize = 16 ", "16", "x"},
        {"MEMSIZE=\t20\r\n", "20", "x"},
        {"memsize", "8", "x"},                 // no "=": ignored
        {"nosuchkey=1", "8", "x"},
        {"title=b=c", "8", "b=c"},             // later "=" belong to the value
        {"title=   ", "8", "   "},             // a part made only of blanks stays as it is
        {"title = Two  Words ", "8", "Two  Words"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Section_prop sec("velmor");
        sec.NewInt("memsize", 8);
        sec.NewString("title", "x");
        EXPECT_EQ(CapturedLog([&] { sec.ParseLine(c.line); }), "");
        EXPECT_EQ(sec.QueryValue("memsize"), c.memsize);
        EXPECT_EQ(sec.QueryValue("title"), c.title);
    }
}

TEST(ConfigSection, GettersMatchExactly) {
    Section_prop sec("velmor");
    sec.NewInt("memsize", 16);
    sec.NewHex("sbbase", 0x220);
    sec.NewBool("xms", true);
    sec.NewDouble("ratio", 1.5);
    sec.NewString("machine", "svga_s3");
    Prop_path* captures = sec.NewPath("captures", "capture");
    Prop_multival* prio = sec.NewMultival("priority", ",");
    Prop_multival_remain* cycles = sec.NewMultivalRemain("cycles", " ");
    sec.NewInt("memsize", 99);   // a second of the same name is never found

    EXPECT_EQ(sec.IntOf("memsize"), 16);
    EXPECT_EQ(sec.IntOf("MEMSIZE"), 0);                 // getters are case-sensitive
    EXPECT_EQ(sec.QueryValue("MEMSIZE"), "16");         // the query is not
    EXPECT_EQ(sec.HexOf("sbbase"), 0x220);
    EXPECT_TRUE(sec.BoolOf("xms"));
    EXPECT_FALSE(sec.BoolOf("XMS"));
    EXPECT_EQ(sec.DoubleOf("ratio"), 1.5);
    EXPECT_EQ(sec.DoubleOf("nothing"), 0.0);
    EXPECT_STREQ(sec.StringOf("machine"), "svga_s3");
    EXPECT_STREQ(sec.StringOf("Machine"), "");
    EXPECT_EQ(sec.HexOf("nothing"), 0);
    EXPECT_THROW(sec.IntOf("sbbase"), Value::WrongType);
    EXPECT_THROW(sec.StringOf("memsize"), Value::WrongType);

    EXPECT_EQ(sec.PathOf("captures"), captures);
    EXPECT_EQ(sec.PathOf("machine"), nullptr);
    EXPECT_EQ(sec.MultivalOf("priority"), prio);
    EXPECT_EQ(sec.MultivalOf("cycles"), cycles);         // the remainder kind is a multi-value too
    EXPECT_EQ(sec.MultivalRemainOf("cycles"), cycles);
    EXPECT_EQ(sec.MultivalRemainOf("priority"), nullptr);
    EXPECT_EQ(sec.PropertyAt(0)->Name(), "memsize");
    EXPECT_EQ(sec.PropertyAt(8)->GetValue().AsInt(), 99);
    EXPECT_EQ(sec.PropertyAt(9), nullptr);
    EXPECT_EQ(sec.QueryValue("nothing"), PROP_NOT_EXIST);
    EXPECT_EQ(sec.QueryValue("sbbase"), "220");
}

TEST(ConfigObject, FindsSectionsAndProperties) {
    Config cfg(nullptr);
    Section_prop* sdl = cfg.NewPropSection("sdl", nullptr);
    sdl->NewBool("fullscreen", false);
    Section_prop* cpu = cfg.NewPropSection("cpu", nullptr);
    cpu->NewString("core", "auto");
    cpu->NewBool("fullscreen", true);
    Section_line* autoexec = cfg.NewLineSection("autoexec", nullptr);
    Section_prop* again = cfg.NewPropSection("SDL", nullptr);
    again->NewString("only_here", "x");

    EXPECT_EQ(cfg.FindSection("SDL"), sdl);
    EXPECT_EQ(cfg.FindSection("Autoexec"), autoexec);
    EXPECT_EQ(cfg.FindSection("sd"), nullptr);
    EXPECT_EQ(cfg.FindSection(" sdl"), nullptr);
    EXPECT_EQ(cfg.SectionOfProperty("FULLSCREEN"), sdl);   // the earlier section wins
    EXPECT_EQ(cfg.SectionOfProperty("core"), cpu);
    EXPECT_EQ(cfg.SectionOfProperty("only_here"), again);
    autoexec->ParseLine("core=1");
    EXPECT_EQ(autoexec->QueryValue("core"), PROP_NOT_EXIST);   // a line section never answers
    EXPECT_EQ(autoexec->data, "core=1\n");
    EXPECT_EQ(cfg.SectionOfProperty("nothing"), nullptr);
    EXPECT_EQ(cfg.SectionAt(0), sdl);
    EXPECT_EQ(cfg.SectionAt(2), autoexec);
    EXPECT_EQ(cfg.SectionAt(4), nullptr);
    EXPECT_FALSE(cfg.secure_mode);
}

std::vector<std::string> calls;

void Record(const char* what) { calls.emplace_back(what); }
void DestroyA(Section*) { Record("A"); }
void DestroyB(Section*) { Record("B"); }
void DestroyC(Section*) { Record("C"); }

TEST(ConfigSection, ChangeableDestroyFunctionsRunNewestFirstAndLeave) {
    calls.clear();
    Section_line sec("test");
    sec.AddDestroyFunction(DestroyC, true);
    sec.AddDestroyFunction(DestroyB, false);
    sec.AddDestroyFunction(DestroyA, true);   // list now: A, B, C
    sec.RunDestroyFunctions(false);
    EXPECT_EQ(calls, (std::vector<std::string>{"A", "C"}));
    calls.clear();
    sec.RunDestroyFunctions(false);
    EXPECT_TRUE(calls.empty());                // A and C left the list
    sec.RunDestroyFunctions(true);
    EXPECT_EQ(calls, (std::vector<std::string>{"B"}));
    calls.clear();
}

// Modules of a section: an init function that creates one and registers its destroy function.
void D1a(Section*) { Record("D1a"); }
void D1b(Section*) { Record("D1b"); }
void D2(Section*) { Record("D2"); }
void D3(Section*) { Record("D3"); }
void Init1a(Section* s) { Record("I1a"); s->AddDestroyFunction(D1a); }
void Init1b(Section* s) { Record("I1b"); s->AddDestroyFunction(D1b, true); }
void Late(Section*) { Record("late"); }
bool late_added = false;
void Init2(Section* s) {
    Record("I2");
    s->AddDestroyFunction(D2);
    if (!late_added) s->AddInitFunction(Late);   // added while the list is walked: still reached
    late_added = true;
}
void Init3(Section* s) { Record("I3"); s->AddDestroyFunction(D3); }

TEST(ConfigObject, InitInCreationOrderDestroyInReverse) {
    calls.clear();
    late_added = false;
    {
        Config cfg(nullptr);
        Section_prop* s1 = cfg.NewPropSection("s1", Init1a);
        s1->AddInitFunction(Init1b, true);
        cfg.NewPropSection("s2", Init2, true);
        cfg.NewLineSection("s3", Init3);
        cfg.InitAllSections();
        EXPECT_EQ(calls, (std::vector<std::string>{"I1a", "I1b", "I2", "late", "I3"}));

        // A run-time change of s1: only its changeable functions run again.
        calls.clear();
        s1->RunDestroyFunctions(false);
        s1->RunInitFunctions(false);
        EXPECT_EQ(calls, (std::vector<std::string>{"D1b", "I1b"}));
        calls.clear();
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"D3", "D2", "D1b", "D1a"}));
    calls.clear();
}

// A fatal error in a later init function: the configuration, a local of the start-up, is
// destroyed while the error unwinds, so the modules built so far go newest first and the
// sections after the failing one never start.
void InitFails(Section* s) {
    Record("Ifail");
    s->AddDestroyFunction(D2);
    FatalExit("init of %s failed", s->Name().c_str());
}

TEST(ConfigObject, FatalInitUnwindsThroughTheConfiguration) {
    calls.clear();
    std::string error;
    try {
        Config cfg(nullptr);
        Section_prop* s1 = cfg.NewPropSection("s1", Init1a);
        s1->AddInitFunction(Init1b);
        cfg.NewPropSection("s2", InitFails);
        cfg.NewLineSection("s3", Init3);
        cfg.InitAllSections();
    } catch (const char* text) {
        error = text;
    }
    EXPECT_EQ(error, "init of s2 failed\n");
    EXPECT_EQ(calls, (std::vector<std::string>{"I1a", "I1b", "Ifail", "D2", "D1b", "D1a"}));
    calls.clear();
}

TEST(ConfigObject, StartFunction) {
    static int started;
    started = 0;
    Config cfg(nullptr);
    cfg.RunStartFunction();   // none set: nothing happens
    cfg.SetStartFunction([] { ++started; });
    cfg.RunStartFunction();
    EXPECT_EQ(started, 1);
}

TEST(ConfigSection, WriteDataReportsFailure) {
    Section_prop sec("velmor");
    sec.NewString("machine", "svga_s3");
    Section_line lines("autoexec");
    lines.ParseLine("echo hi");
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    setvbuf(full, nullptr, _IONBF, 0);   // every write reaches the device at once
    EXPECT_FALSE(sec.WriteData(full));
    EXPECT_FALSE(lines.WriteData(full));
    fclose(full);

    FILE* null = fopen("/dev/null", "w");
    ASSERT_NE(null, nullptr);
    EXPECT_TRUE(sec.WriteData(null));
    EXPECT_TRUE(lines.WriteData(null));
    fclose(null);
}

}  // namespace
