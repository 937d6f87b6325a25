// The configuration file (reading, writing, round trip) and the environment overrides.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "machine/builder.h"
#include "machine/config.h"
#include "machine/config_support.h"
#include "machine/host.h"
#include "machine/messages.h"

namespace {

// Each test starts from the builder's first step: process-wide state as in a fresh process (an
// empty message table, no file read yet) and an empty configuration object for its own schema.

void Nothing(Section*) {}

// A small configuration shaped like the real one: every property kind, a line section last.
void BuildSchema(Config& cfg) {
    // Each list ends with nullptr, which has to mark the end because no count is passed to
    // SetAllowedValues.
    static const char* const kOutputs[] = {"surface", "overlay", nullptr};
    static const char* const kLevels[] = {"lowest", "normal", "higher", nullptr};
    static const char* const kCores[] = {"auto", "normal", "simple", nullptr};
    static const char* const kCycles[] = {"auto", "fixed", "max", "%u", nullptr};
    static const char* const kMachines[] = {"svga_s3", "vgaonly", "tandy", nullptr};
    static const char* const kSizes[] = {"1", "16", "63", nullptr};
    // These are hexadecimal digits without a prefix: "220" stands for the default 0x220 given to
    // sbbase below.
    static const char* const kPorts[] = {"220", "240", nullptr};

    Section_prop* sdl = cfg.NewPropSection("sdl", Nothing);
    sdl->NewBool("fullscreen", false)->SetHelp("Start in full screen.");
    Prop_string* output = sdl->NewString("output", "surface");
    output->SetAllowedValues(kOutputs);
    output->SetHelp("What to draw with.");
    Prop_multival* prio = sdl->NewMultival("priority", ",");
    prio->SetHelp("Priority when focused and not.");
    prio->InnerSection()->NewString("active", "higher")->SetAllowedValues(kLevels);
    prio->InnerSection()->NewString("inactive", "normal")->SetAllowedValues(kLevels);
    // The text repeats the defaults of the two inner properties in the order they were made:
    // higher for active, normal for inactive. They have to exist before a text can be divided
    // among them.
    prio->ParseText("higher,normal");
    sdl->NewPath("mapperfile", "mapper.map")->SetHelp("File of the key bindings.");

    Section_prop* cpu = cfg.NewPropSection("cpu", Nothing, true);
    Prop_string* core = cpu->NewString("core", "auto");
    core->SetAllowedValues(kCores);
    core->SetHelp("CPU core.");
    Prop_multival_remain* cycles = cpu->NewMultivalRemain("cycles", " ");
    cycles->SetHelp("Cycles per millisecond.");
    cycles->InnerSection()->NewString("type", "auto")->SetAllowedValues(kCycles);
    cycles->InnerSection()->NewString("parameters", "");
    cycles->ParseText("auto");
    cpu->NewString("cputype", "auto")->SetHelp("CPU type.");

    Section_prop* velmor = cfg.NewPropSection("velmor", Nothing);
    Prop_string* machine = velmor->NewString("machine", "svga_s3");
    machine->SetAllowedValues(kMachines);
    machine->SetHelp("Machine type.");
    Prop_int* memsize = velmor->NewInt("memsize", 16);
    // The listed sizes do not shut out other numbers within the range below: the tests set 32, 8
    // and 4 and read them back.
    memsize->SetAllowedValues(kSizes);
    memsize->SetMinMax(1, 63);
    memsize->SetHelp("Memory in MB.");
    velmor->NewPath("captures", "capture")->SetHelp("Capture directory.");
    Prop_hex* sbbase = velmor->NewHex("sbbase", 0x220);
    sbbase->SetAllowedValues(kPorts);
    sbbase->SetHelp("Sound Blaster base port.");
    velmor->NewDouble("ratio", 1.0)->SetHelp("A ratio.");

    cfg.NewLineSection("autoexec", Nothing);
    // The writer finds a line section's help under the section name in capitals followed by
    // _CONFIGFILE_HELP. It is registered here because the message table may have been emptied just
    // before.
    MSG_Register("AUTOEXEC_CONFIGFILE_HELP", "Lines in this section will be run at startup.\n");
}

// The cast gives null for an unknown name or a section of another kind. The callers use the result
// unchecked, so the name has to be that of a property section in the schema.
Section_prop* Props(Config& cfg, const char* name) { return dynamic_cast<Section_prop*>(cfg.FindSection(name)); }
Section_line* Lines(Config& cfg) { return dynamic_cast<Section_line*>(cfg.FindSection("autoexec")); }

TEST(ConfigFile, ReadsHeadersCommentsAndLines) {
    ScratchDir dir;
    const std::string path = dir.Write("a.conf",
        "machine=vgaonly\n"             // before any header: ignored
        "[CPU]\r\n"
        "core = normal\r\n"
        "   # indented comment\n"
        "% comment\n"
        "[nosuch]\n"
        "core=simple\n"                 // an unknown header swallows its settings
        "cputype=386\n"
        "[velmor]\n"
        "memsize=32\n"
        "[velmor without its bracket\n" // skipped: velmor stays current
        "sbbase=240\n"
        "[ cpu ]\n"                     // names no section: the name is not trimmed
        "core=simple\n"
        "[autoexec]\n"
        "  echo one  \n"
        "\r\n"
        "#not kept\n"
        "    \n"
        "echo two]\n"
        "[sdl] anything after the bracket\n"
        "fullscreen=true");             // last line without its line feed
    MachineBuilder fresh;
    Config& cfg = fresh.config();
    BuildSchema(cfg);
    config_first_file = true;
    EXPECT_TRUE(cfg.ReadFile(path));
    // The carriage return does not become part of the value, and [CPU] finds the section cpu. Both
    // later core=simple lines stand under headers that name no section, so neither replaces
    // normal.
    EXPECT_EQ(Props(cfg, "cpu")->QueryValue("core"), "normal");
    EXPECT_EQ(Props(cfg, "cpu")->QueryValue("cputype"), "auto");
    EXPECT_EQ(Props(cfg, "velmor")->QueryValue("machine"), "svga_s3");
    EXPECT_EQ(Props(cfg, "velmor")->QueryValue("memsize"), "32");
    // The header without its bracket changes nothing, so sbbase=240 still goes to velmor. Had it
    // ended the section, the default 220 would be here.
    EXPECT_EQ(Props(cfg, "velmor")->QueryValue("sbbase"), "240");
    // Blanks around a kept line are dropped and a line of blanks alone vanishes, but a line
    // holding just a carriage return stays. The "]" that ends "echo two]" is plain text, since the
    // line does not begin with "[".
    EXPECT_EQ(Lines(cfg)->data, "echo one\n\r\necho two]\n");
    EXPECT_TRUE(Props(cfg, "sdl")->BoolOf("fullscreen"));
    // The directory of the file matters only while it is being read and is cleared afterwards;
    // otherwise later relative paths would be resolved against it.
    EXPECT_TRUE(config_file_dir.empty());
}

// A section whose line handling fails fatally on one line.
class FailingSection : public Section {
public:
    FailingSection() : Section("failing") {}
    std::string QueryValue(const std::string&) const override { return PROP_NOT_EXIST; }
    void ParseLine(const std::string& line) override {
        // Two kinds of failure: "boom" goes through FatalExit, which costs the reader this one
        // line, while "quit" throws a plain int, which the reader lets through to its caller.
        if (line == "boom") FatalExit("cannot take %s", line.c_str());
        if (line == "quit") throw 1;
        // The semicolon keeps the lines apart, so the text shows which lines arrived and in what
        // order.
        seen += line + ";";
    }
    bool WriteData(FILE*) const override { return true; }
    std::string seen;
};

TEST(ConfigFile, FatalErrorLosesOnlyItsLine) {
    ScratchDir dir;
    MachineBuilder fresh;
    Config& cfg = fresh.config();
    auto* failing = new FailingSection;
    // Put straight into the list, since the calls that make new sections create only their own
    // types. The reader finds it by its name like the others.
    cfg.sections.push_back(failing);
    // The result is still true: a fatal error on one line does not count as a failure to read the
    // file.
    EXPECT_TRUE(cfg.ReadFile(dir.Write("f.conf", "[failing]\nbefore\nboom\nafter\n")));
    EXPECT_EQ(failing->seen, "before;after;");

    // Any other exception ends the reading and leaves no file directory behind.
    EXPECT_THROW(cfg.ReadFile(dir.Write("q.conf", "[failing]\nquit\nnever\n")), int);
    // Nothing was added: the exception left ParseLine before the append, and the line "never" was
    // not reached.
    EXPECT_EQ(failing->seen, "before;after;");
    EXPECT_TRUE(config_file_dir.empty());
}

TEST(ConfigFile, PrimaryThenAdditional) {
    ScratchDir dir;
    const std::string first = dir.Write("first.conf", "[velmor]\nmemsize=8\n[autoexec]\nline1\n");
    const std::string second = dir.Write("second.conf", "[velmor]\nmemsize=4\n[autoexec]\nline2\n");
    MachineBuilder fresh;
    Config& cfg = fresh.config();
    BuildSchema(cfg);
    // This flag chooses between "primary" and "additional" in the log. The two failed reads below
    // must neither log anything nor use it up, so that first.conf is still announced as primary.
    config_first_file = true;
    EXPECT_EQ(CapturedLog([&] { EXPECT_FALSE(cfg.ReadFile(dir.File("missing.conf"))); }), "");
    EXPECT_EQ(CapturedLog([&] { EXPECT_FALSE(cfg.ReadFile(dir.path())); }), "");   // a directory holds no settings
    EXPECT_EQ(CapturedLog([&] { EXPECT_TRUE(cfg.ReadFile(first)); }),
              "CONFIG:Loading primary settings from config file " + first + "\n");
    EXPECT_EQ(CapturedLog([&] { EXPECT_TRUE(cfg.ReadFile(second)); }),
              "CONFIG:Loading additional settings from config file " + second + "\n");
    // A setting read again replaces the earlier one, 8 becoming 4, while the lines of autoexec add
    // up across the files in reading order.
    EXPECT_EQ(Props(cfg, "velmor")->IntOf("memsize"), 4);
    EXPECT_EQ(Lines(cfg)->data, "line1\nline2\n");
}

TEST(ConfigFile, RelativePathsFollowTheFile) {
    ScratchDir dir;
    const std::string path = dir.Write("dir.conf", "[velmor]\ncaptures=caps\n[sdl]\nmapperfile=/abs/keys.map\n");
    MachineBuilder fresh;
    Config& cfg = fresh.config();
    BuildSchema(cfg);
    ASSERT_TRUE(cfg.ReadFile(path));
    // The relative value is joined to the directory part of the name the file was read by; the
    // absolute one below stays as it is.
    EXPECT_EQ(Props(cfg, "velmor")->PathOf("captures")->resolved_path, dir.path() + "/caps");
    EXPECT_EQ(Props(cfg, "sdl")->PathOf("mapperfile")->resolved_path, "/abs/keys.map");

    // Read through a name without "/": relative to the working directory.
    char old[4096];
    // The working directory belongs to the whole process. The result of the read is therefore kept
    // and checked only after the change back, because a failing ASSERT returns at once and would
    // leave later tests in the scratch directory.
    ASSERT_NE(getcwd(old, sizeof(old)), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const bool read = cfg.ReadFile("dir.conf");
    ASSERT_EQ(chdir(old), 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(Props(cfg, "velmor")->PathOf("captures")->resolved_path, "caps");
}

TEST(ConfigFile, WritesHelpCommentsAndSettings) {
    MachineBuilder fresh;
    Config& cfg = fresh.config();
    // The texts are registered after the builder is made, since its first step empties the message
    // table.
    MSG_Register("CONFIGFILE_INTRO", "# Configuration of Velmor %s.\n");
    MSG_Register("CONFIG_SUGGESTED_VALUES", "Possible values");
    // The "%u" entry is a pattern rather than a word to type, and the written help leaves it out:
    // "Possible values: auto, fixed."
    static const char* const kTypes[] = {"auto", "%u", "fixed", nullptr};
    Section_prop* demo = cfg.NewPropSection("Demo", Nothing);
    demo->NewBool("aspect", false)->SetHelp("Do aspect correction.");
    demo->NewInt("frameskip", 0)->SetHelp("How many frames\nto skip.");
    Prop_string* type = demo->NewString("type", "auto");
    type->SetAllowedValues(kTypes);
    type->SetHelp("Cycle type.");
    Section_line* lines = cfg.NewLineSection("writetest", Nothing);
    // Three cases in one text: a short line, a line of 300 characters that has to be divided, and
    // a tail without a line feed.
    MSG_Register("WRITETEST_CONFIGFILE_HELP",
                 ("First help line.\n" + std::string(300, 'x') + "\nnot written, no line end").c_str());
    lines->ParseLine("echo hi");

    ScratchDir dir;
    const std::string path = dir.File("w.conf");
    ASSERT_TRUE(cfg.WriteFile(path));
    // Names are right-aligned to the longest one in the section, frameskip with 9 characters, and
    // further help lines start under the text of the first. The header is in small letters
    // although the section was made as "Demo". A help line is divided after 254 characters, so the
    // 300 become 254 and 46, each behind its own "# ".
    EXPECT_EQ(ScratchDir::Read(path),
              "# Configuration of Velmor 0.74.\n"
              "\n"
              "[demo]\n"
              "#    aspect: Do aspect correction.\n"
              "# frameskip: How many frames\n"
              "#            to skip.\n"
              "#      type: Cycle type.\n"
              "#            Possible values: auto, fixed.\n"
              "\n"
              "aspect=false\n"
              "frameskip=0\n"
              "type=auto\n"
              "\n"
              "[writetest]\n"
              "# First help line.\n"
              "# " + std::string(254, 'x') + "\n"
              "# " + std::string(46, 'x') + "\n"
              "\n"
              "echo hi\n"
              "\n");
}

// Every value of a populated configuration survives writing and reading back.
TEST(ConfigFile, WriteThenReadRestoresEveryValue) {
    MachineBuilder fresh;
    Config& written = fresh.config();
    BuildSchema(written);
    // One line for each property of the schema, each with a value other than the default. A
    // setting lost on the way would fall back to its default and be noticed.
    const char* const lines[] = {
        "fullscreen=true", "output=overlay", "priority=lowest,higher", "mapperfile=keys/my.map",
        "core=simple", "cycles=fixed 4000", "cputype=386_slow", "machine=tandy", "memsize=63",
        "captures=shots", "sbbase=240", "ratio=2.75",
    };
    for (const char* line : lines) {
        // The text before "=" is enough to find the section, which works because no property name
        // occurs in two sections of the schema.
        Section* sec = written.SectionOfProperty(std::string(line).substr(0, std::string(line).find('=')));
        ASSERT_NE(sec, nullptr) << line;
        sec->ParseLine(line);
    }
    Lines(written)->ParseLine("mount c /tmp");
    Lines(written)->ParseLine("c:");

    ScratchDir dir;
    const std::string path = dir.File("round.conf");
    ASSERT_TRUE(written.WriteFile(path));
    EXPECT_EQ(ScratchDir::Read(path).find('\r'), std::string::npos);

    // A second object with the same schema and untouched defaults: what agrees with the first one
    // below must have come from the file.
    Config read(nullptr);
    BuildSchema(read);
    ASSERT_TRUE(read.ReadFile(path));
    size_t compared = 0;
    for (Section* sec : written.sections) {
        auto* props = dynamic_cast<Section_prop*>(sec);
        // The line section has no properties to walk through; its text is compared after the loop.
        if (!props) continue;
        auto* other = Props(read, sec->Name().c_str());
        for (const Property* p : props->Properties()) {
            EXPECT_EQ(other->QueryValue(p->Name()), props->QueryValue(p->Name())) << p->Name();
            // Guards the test itself: a property still at its default would compare equal even if
            // it had never been written.
            EXPECT_NE(p->GetValue().ToString(), p->DefaultValue().ToString()) << p->Name() << " kept its default";
            // The inner values are compared one by one as well, because the same whole text could
            // have been divided differently among them.
            if (auto* multi = props->MultivalOf(p->Name())) {
                for (const Property* sub : multi->InnerSection()->Properties())
                    EXPECT_EQ(other->MultivalOf(p->Name())->InnerSection()->QueryValue(sub->Name()),
                              multi->InnerSection()->QueryValue(sub->Name()))
                        << p->Name() << "." << sub->Name();
            }
            ++compared;
        }
    }
    // Fails when a property is added to the schema without a line above, or when the loop compares
    // nothing. At present both sides are 12: 4 in sdl, 3 in cpu and 5 in velmor.
    EXPECT_EQ(compared, std::size(lines));
    EXPECT_EQ(Lines(read)->data, "mount c /tmp\nc:\n");
    // The file holds the relative name, so reading it back resolves shots against the directory of
    // round.conf.
    EXPECT_EQ(Props(read, "velmor")->PathOf("captures")->resolved_path, dir.path() + "/shots");
}

TEST(ConfigFile, FailedWritesReportFailure) {
    MachineBuilder fresh;
    Config& cfg = fresh.config();
    BuildSchema(cfg);
    Lines(cfg)->ParseLine("echo hi");
    // Two targets that cannot become a configuration file: a device, and a name in a directory
    // that does not exist. Either has to come back as false.
    EXPECT_FALSE(cfg.WriteFile("/dev/full"));
    EXPECT_FALSE(cfg.WriteFile("/nonexistent-dir/velmor.conf"));
}

// A write goes to a temporary file renamed over the target: the old file stays whole when the
// write fails, a link at the target is neither followed nor replaced, nothing is left beside it.
TEST(ConfigFile, WritesReplaceTheFileWhole) {
    Config cfg(nullptr);
    BuildSchema(cfg);
    ScratchDir dir;
    // Lists the directory, which would show a temporary file left behind. Sorting is needed
    // because directory_iterator gives no fixed order.
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::string path = dir.Write("velmor.conf", "old text\n");
    // Set with chmod, so the umask has no say in it and the mode compared below is exactly this
    // one.
    chmod(path.c_str(), 0640);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_TRUE(cfg.WriteFile(path));
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // The old file still exists while the new one is being written, so the two cannot share an
    // inode number. An equal number would mean that the old file had been overwritten in place.
    EXPECT_NE(after.st_ino, before.st_ino);               // a new file took the name
    EXPECT_EQ(after.st_mode & 0777, 0640u);               // with the mode the old one had
    EXPECT_NE(ScratchDir::Read(path).find("\n[sdl]\n"), std::string::npos);
    EXPECT_EQ(entries(), std::vector<std::string>{"velmor.conf"});

    // A link at the target, whether to a file or to nowhere: refused and logged, nothing changes.
    const std::string victim = dir.Write("victim", "keep me");
    const std::string link = dir.File("link.conf"), dangling = dir.File("dangling.conf");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    ASSERT_EQ(symlink(dir.File("nowhere").c_str(), dangling.c_str()), 0);
    for (const std::string& l : {link, dangling}) {
        // Starts as true, so that the false expected below can only come from the call.
        bool written = true;
        const std::string log = CapturedLog([&] { written = cfg.WriteFile(l); });
        EXPECT_FALSE(written) << l;
        EXPECT_EQ(log, "HOST:" + l + " is a symbolic link: not written\n");
    }
    EXPECT_EQ(ScratchDir::Read(victim), "keep me");
    // Writing through the dangling link would have created this file.
    EXPECT_FALSE(std::filesystem::exists(dir.File("nowhere")));
    EXPECT_TRUE(std::filesystem::is_symlink(link));

    // A write that fails half-way leaves the old file as it was.
    const std::string old_text = ScratchDir::Read(path);
    {
        // The inner blocks make each replacement object go out of scope before the directory is
        // checked, so what its destructor does is covered too.
        HostFileReplacement out;
        FILE* f = out.Open(path.c_str());
        ASSERT_NE(f, nullptr);
        fputs("half", f);
        // False tells Commit that the writing failed: it reports failure in turn, and "half" never
        // reaches the target.
        EXPECT_FALSE(out.Commit(false));
    }
    {
        HostFileReplacement out;   // never committed, as when an exception leaves the writer
        ASSERT_NE(out.Open(path.c_str()), nullptr);
    }
    EXPECT_EQ(ScratchDir::Read(path), old_text);
    // The same four names as before: neither the failed nor the abandoned replacement left its
    // temporary file.
    EXPECT_EQ(entries(), (std::vector<std::string>{"dangling.conf", "link.conf", "velmor.conf", "victim"}));
}

// An intro text that would not fit the version as its one "%s" is written as it stands, so a
// width such as %2147483647s cannot make the file gigabytes long.
TEST(ConfigFile, IntroTakesTheVersionOnlyWhereItFits) {
    // A plain %s is filled in, with or without the minus sign. A width, even a small one such as
    // 6, or another conversion such as %d leaves the whole text as it is, percent sign included.
    const struct {
        const char* intro;
        const char* written;
    } cases[] = {
        {"# Velmor %s\n", "# Velmor 0.74\n"},
        {"# Velmor %-s|\n", "# Velmor 0.74|\n"},
        {"# Velmor %-6s|\n", "# Velmor %-6s|\n"},
        {"# Velmor %2147483647s\n", "# Velmor %2147483647s\n"},
        {"# Velmor %300s\n", "# Velmor %300s\n"},
        {"# Velmor %d\n", "# Velmor %d\n"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        // The message table is shared by the process, so each round replaces the text that the
        // round before left there.
        MSG_Replace("CONFIGFILE_INTRO", c.intro);
        Config cfg(nullptr);
        ASSERT_TRUE(cfg.WriteFile(dir.File("intro.conf")));
        // A configuration without sections consists of the intro and one empty line, hence the
        // added line feed.
        EXPECT_EQ(ScratchDir::Read(dir.File("intro.conf")), std::string(c.written) + "\n") << c.intro;
    }
}

// A file of one endless line or of gigabytes is read to a bound, promptly, and what lies within
// the bounds still counts.
TEST(ConfigFile, ReadsWithinBoundsOnLineAndSize) {
    ScratchDir dir;
    Config cfg(nullptr);
    BuildSchema(cfg);
    // The middle line has 5 + 5000 characters, past the limit of 4095. The short line after it
    // shows that reading resumes at the next real line and not somewhere within the x's.
    const std::string long_line = "[cpu]\ncore=" + std::string(5000, 'x') + "\ncputype=486\n";
    const std::string path = dir.Write("long.conf", long_line);
    bool read = false;
    std::string log = CapturedLog([&] { read = cfg.ReadFile(path); });
    EXPECT_TRUE(read);
    EXPECT_NE(log.find("CONFIG:" + path + " has a line of more than 4095 characters; it is ignored\n"),
              std::string::npos)
        << log;
    // The long line is dropped whole rather than cut: core keeps its default.
    EXPECT_EQ(Props(cfg, "cpu")->QueryValue("core"), "auto");
    EXPECT_EQ(Props(cfg, "cpu")->QueryValue("cputype"), "486");

    // A line of exactly 4095 characters is still a line.
    const std::string fits = "cputype=" + std::string(4095 - 8, 'y');
    cfg.ReadFile(dir.Write("fits.conf", "[cpu]\n" + fits));
    EXPECT_EQ(Props(cfg, "cpu")->QueryValue("cputype"), fits.substr(8));

    // A sparse file of 64 GB (one line of NULs): the read stops at 4 MB.
    const std::string huge = dir.File("huge.conf");
    FILE* f = fopen(huge.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("[cpu]\ncputype=386\n", f);
    fclose(f);
    // truncate extends the file without writing data, so on a file system with sparse files it
    // takes hardly any disk space. The ll suffix is needed because 64 << 30 does not fit a 32-bit
    // int.
    ASSERT_EQ(truncate(huge.c_str(), 64ll << 30), 0);
    log = CapturedLog([&] { read = cfg.ReadFile(huge); });
    EXPECT_TRUE(read);
    EXPECT_NE(log.find("CONFIG:" + huge + " is longer than 4194304 bytes; the rest of it is ignored\n"),
              std::string::npos)
        << log;
    // The setting stands before the 4194304-byte bound, so it counts although the rest of the file
    // is ignored.
    EXPECT_EQ(Props(cfg, "cpu")->QueryValue("cputype"), "386");
}

TEST(ConfigEnvironment, OverridesSettings) {
    struct Case { const char* entry; const char* section; const char* key; std::string value; };
    const std::string long_value(1100, 'v');
    // Kept in a variable of its own because the table below stores only a pointer to its
    // characters. The part up to and including "=" has 19 characters, so of the 1100 v's the first
    // 1023 - 19 = 1004 count.
    const std::string long_entry = "VELMOR_CPU_CPUTYPE=" + long_value;
    const Case cases[] = {
        {"velmor_sdl_fullscreen=true", "sdl", "fullscreen", "true"},    // prefix in any case
        {"VELMOR_CPU_CORE=normal", "cpu", "core", "normal"},
        {"VELMOR_VELMOR_MACHINE=vgaonly", "velmor", "machine", "vgaonly"},
        {"VELMOR_CPU_CPUTYPE=386_slow", "cpu", "cputype", "386_slow"},   // "_" in the value
        {"VELMOR_cpu_CPUTYPE=Pentium Pro", "cpu", "cputype", "Pentium Pro"},   // value keeps its case
        {"VELMOR_SDL=x", "sdl", "fullscreen", "false"},                 // no "_" before "=": skipped
        {"VELMOR_NOSUCH_CORE=simple", "cpu", "core", "auto"},
        {"VELMOR_", "cpu", "core", "auto"},
        {"OTHER_CPU_CORE=simple", "cpu", "core", "auto"},
        {"VELMORCPU_CORE=simple", "cpu", "core", "auto"},
        {"VELMOR_VELMOR_MACHINE=xyz", "velmor", "machine", "svga_s3"},  // refused: the default
        {long_entry.c_str(), "cpu", "cputype", long_value.substr(0, 1023 - 19)},   // only 1023 characters count
    };
    for (const Case& c : cases) {
        // Only the first 60 characters are shown, so a failure in the long row does not flood the
        // output.
        SCOPED_TRACE(std::string(c.entry).substr(0, 60));
        MachineBuilder fresh;
        Config& cfg = fresh.config();
        BuildSchema(cfg);
        // Built like a process environment, an array of char pointers ended by nullptr. HOME comes
        // first to show that an unrelated entry does not stop the search.
        char* env[] = {const_cast<char*>("HOME=/root"), const_cast<char*>(c.entry), nullptr};
        // Capturing keeps messages about refused entries out of the test output; the text itself
        // is not checked.
        CapturedLog([&] { cfg.ApplyEnvironment(env); });
        EXPECT_EQ(cfg.FindSection(c.section)->QueryValue(c.key), c.value);
    }

    // Later entries win, and an environment value replaces what a file set.
    MachineBuilder fresh;
    Config& cfg = fresh.config();
    BuildSchema(cfg);
    // Stands in for a setting from a file, and differs from the default so that the check at the
    // end can tell the two apart.
    cfg.FindSection("velmor")->ParseLine("machine=tandy");
    char* env[] = {const_cast<char*>("VELMOR_CPU_CORE=simple"), const_cast<char*>("VELMOR_CPU_CORE=normal"),
                   const_cast<char*>("VELMOR_VELMOR_MACHINE=xyz"), nullptr};
    CapturedLog([&] { cfg.ApplyEnvironment(env); });
    EXPECT_EQ(cfg.FindSection("cpu")->QueryValue("core"), "normal");
    // A refused value does not leave the earlier one in place: xyz is not an allowed machine, and
    // the setting goes back to the default svga_s3 instead of keeping tandy.
    EXPECT_EQ(cfg.FindSection("velmor")->QueryValue("machine"), "svga_s3");
}

}  // namespace
