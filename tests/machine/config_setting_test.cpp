// Values and the property kinds: reading text, acceptance rules, fall-back to the default.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "machine/config.h"
#include "machine/config_support.h"

namespace {

// Checks how text becomes a configuration value: reading by kind, comparing, accepting or
// refusing, resolving paths and splitting into sub-properties. Text enters a property through
// ParseText; where the property has a rule and the text breaks it, a message goes to standard
// output and a fall-back value is stored, so the tests capture the log along with the result. A
// multi-value property hands the pieces of its text to the properties of its inner section and
// rebuilds its own text when a piece is refused. Path resolution also depends on HOME and the
// global config_file_dir, which its test sets before parsing.
struct TextCase { Value::ValueKind kind; const char* text; const char* shown; };
// The third column is what ToString gives back: hex in lower case without a prefix, doubles with
// two decimals. So "0X1fZ" loses its prefix, stops at Z and shows 1f, and "2e3x" reads as 2 times
// 1000 and shows 2000.00.
const TextCase kTexts[] = {
    {Value::V_INT, "42", "42"},
    {Value::V_INT, "  -17x", "-17"},                  // blanks skipped, reading stops at x
    {Value::V_INT, "+5", "5"},
    {Value::V_INT, "abc", "0"},                       // no number
    {Value::V_INT, "99999999999", "2147483647"},      // clamped to the nearest limit
    {Value::V_INT, "-99999999999", "-2147483648"},
    {Value::V_HEX, "220", "220"},
    {Value::V_HEX, "0x220", "220"},
    {Value::V_HEX, "0X1fZ", "1f"},
    {Value::V_HEX, " 220", "0"},                      // hex skips no leading blank
    {Value::V_HEX, "-1", "ffffffff"},                 // negative shown as two's complement
    {Value::V_HEX, "ffffffff", "7fffffff"},           // beyond signed 32 bits: the limit
    {Value::V_HEX, "0xg", "0"},
    {Value::V_DOUBLE, "1.5", "1.50"},
    {Value::V_DOUBLE, " -3.25abc", "-3.25"},
    {Value::V_DOUBLE, ".5", "0.50"},
    {Value::V_DOUBLE, "2e3x", "2000.00"},
    {Value::V_DOUBLE, "7e", "7.00"},                  // an exponent without digits is not part of it
    {Value::V_DOUBLE, "x1", "0.00"},
    {Value::V_STRING, "  Mixed Case  ", "  Mixed Case  "},
    {Value::V_BOOL, "yes", "true"},
    {Value::V_BOOL, "Off", "false"},
};

TEST(ConfigValue, ReadsTextByKind) {
    for (const TextCase& c : kTexts) {
        SCOPED_TRACE(std::string("kind ") + std::to_string(c.kind) + " text '" + c.text + "'");
        Value v;
        v.SetFromText(c.text, c.kind);
        EXPECT_EQ(v.kind(), c.kind);
        EXPECT_EQ(v.ToString(), c.shown);
    }
}

TEST(ConfigValue, KindsNeverChange) {
    Value i(int32_t{3});
    EXPECT_THROW(i.AsBool(), Value::WrongType);
    // Hex is a kind of its own, so an int is not readable as hex although both hold whole numbers.
    EXPECT_THROW(i.AsHex(), Value::WrongType);
    EXPECT_THROW(i.AsString(), Value::WrongType);
    EXPECT_THROW(i = Value("3"), Value::WrongType);
    EXPECT_EQ(i.AsInt(), 3);                                         // unchanged after the refusal
    EXPECT_THROW(i.SetFromText("4", Value::V_STRING), Value::WrongType);
    i.SetFromText("9");                                              // keeps the present kind
    EXPECT_EQ(i.AsInt(), 9);

    Value none;
    EXPECT_THROW(none.SetFromText("1"), Value::WrongType);          // no kind to keep
    EXPECT_THROW(none.SetFromText("1", Value::V_NONE), Value::WrongType);
    EXPECT_EQ(none.kind(), Value::V_NONE);
    none = Value(Hex(0x10));                                         // an empty value takes any kind
    EXPECT_EQ(none.AsHex(), 0x10);

    Value s("text");
    Value copy(s);
    s.SetFromText("other");
    EXPECT_STREQ(copy.AsString(), "text");                           // deep copy
}

TEST(ConfigValue, ComparesByKindAndContent) {
    EXPECT_TRUE(Value("abc").Equals(Value("abc")));
    EXPECT_FALSE(Value("abc").Equals(Value("ABC")));                 // case matters
    // The second string is three bytes long, ending in a null byte. A comparison that stopped at
    // the first null would call the two equal, so the length has to count.
    EXPECT_FALSE(Value("ab").Equals(Value(std::string("ab\0", 3))));
    EXPECT_FALSE(Value(int32_t{1}).Equals(Value(Hex(1))));           // different kinds
    EXPECT_FALSE(Value(true).Equals(Value(int32_t{1})));
    EXPECT_TRUE(Value(1.5).Equals(Value(1.5)));
    EXPECT_TRUE(Value(false).Equals(Value(false)));
    const Value none;
    EXPECT_TRUE(none.Equals(none));                                  // a value equals itself
    // Two separate empty values have no kind to compare by and throw; the line above passes only
    // because both sides are the same object.
    EXPECT_THROW(none.Equals(Value()), const char*);
    EXPECT_THROW(none.ToString(), const char*);
}

// The usual negative answers read false, so "fullscreen=no" does not turn full screen on.
struct BoolCase { const char* text; bool value; };
// Leading blanks are skipped and the first whole word decides: " off trailing" reads as off, while
// "offset" is a different word and reads true. Anything that is not a listed negative, empty text
// included, is true.
const BoolCase kBools[] = {
    {"0", false}, {"false", false}, {"FALSE", false}, {"Disabled", false}, {"off", false},
    {"f", false}, {"no", false}, {"NO", false}, {"n", false}, {"none", false}, {" off trailing", false},
    {"1", true}, {"true", true}, {"on", true}, {"yes", true}, {"", true}, {"offset", true},
    {"nonsense", true}, {"  yes no", true},
};

TEST(ConfigProperty, BoolWords) {
    for (const BoolCase& c : kBools) {
        SCOPED_TRACE(std::string("text '") + c.text + "'");
        // The default is the opposite of the expected result, so the check passes only if
        // ParseText really stored something.
        Prop_bool p("fullscreen", !c.value);
        EXPECT_EQ(CapturedLog([&] { p.ParseText(c.text); }), "");      // never refused, never logged
        EXPECT_EQ(p.GetValue().AsBool(), c.value);
    }
}

// Each list ends with a null pointer, which marks its end because SetAllowedValues receives no
// length.
const char* const kMachines[] = {"svga_s3", "svga_et4000", "vgaonly", nullptr};
// The "%u" entry is a pattern that lets numbers through, not a literal word.
const char* const kCycles[] = {"auto", "fixed", "%u", nullptr};
const char* const kSizes[] = {"1", "5", "10", nullptr};
const char* const kPorts[] = {"220", "240", nullptr};

TEST(ConfigProperty, StringRule) {
    Prop_string machine("machine", "svga_s3");
    machine.SetAllowedValues(kMachines);
    machine.ParseText("SVGA_ET4000");
    EXPECT_STREQ(machine.GetValue().AsString(), "svga_et4000");       // lower-cased, accepted
    const std::string log = CapturedLog([&] { machine.ParseText("xyz"); });
    EXPECT_EQ(log, "\"xyz\" is not a valid value for variable: machine.\n"
                   "It might now be reset it to default value: svga_s3\n");
    EXPECT_STREQ(machine.GetValue().AsString(), "svga_s3");           // the default, not the old value

    Prop_string cycles("cycles", "auto");
    cycles.SetAllowedValues(kCycles);
    // All four get past the "%u" entry because a number can be read at their start, after a blank
    // if need be. They are stored exactly as given, without being reduced to that number.
    for (const char* number : {"3000", "-5", "12abc", " 7"}) {
        cycles.ParseText(number);
        EXPECT_STREQ(cycles.GetValue().AsString(), number) << number;
    }
    // Moves the value away from the default, so that "auto" after the refusal can only come from
    // the fall-back.
    cycles.ParseText("fixed");
    EXPECT_NE(CapturedLog([&] { cycles.ParseText("abc"); }), "");
    EXPECT_STREQ(cycles.GetValue().AsString(), "auto");

    // With no allowed values the text is neither checked, trimmed nor lower-cased.
    Prop_string free_text("title", "x");
    free_text.ParseText("  Keep Case  ");
    EXPECT_STREQ(free_text.GetValue().AsString(), "  Keep Case  ");
}

TEST(ConfigProperty, RangeRule) {
    Prop_int plain("rate", 22050);
    // A range on its own has no effect: 0 and 64 both lie outside 1-63 and are still stored.
    plain.SetMinMax(1, 63);
    plain.ParseText("0");
    EXPECT_EQ(plain.GetValue().AsInt(), 0);                         // no allowed values: no check
    plain.ParseText("64");
    EXPECT_EQ(plain.GetValue().AsInt(), 64);

    Prop_int size("memsize", 16);
    // For an int with a range the list only switches checking on. 7 is not in the list but lies
    // within 1-63, so it is kept; 64 is one too many and gives the default 16.
    size.SetAllowedValues(kSizes);
    size.SetMinMax(1, 63);
    size.ParseText("7");
    EXPECT_EQ(size.GetValue().AsInt(), 7);                          // the range decides, not the list
    EXPECT_EQ(CapturedLog([&] { size.ParseText("64"); }),
              "64 lies outside the range 1-63 for variable: memsize.\n"
              "It might now be reset to the default value: 16\n");
    EXPECT_EQ(size.GetValue().AsInt(), 16);
    size.ParseText("63");
    EXPECT_EQ(size.GetValue().AsInt(), 63);                         // both ends included
    size.ParseText("1");
    EXPECT_EQ(size.GetValue().AsInt(), 1);

    Prop_int unranged("blocksize", 1024);
    // Here checking is on but no range was set, so -100 passes although the list does not contain
    // it.
    unranged.SetAllowedValues(kSizes);
    unranged.ParseText("-100");
    EXPECT_EQ(unranged.GetValue().AsInt(), -100);
}

TEST(ConfigProperty, BaseRule) {
    Prop_hex port("sbbase", 0x220);
    port.SetAllowedValues(kPorts);
    // The prefix does not matter: "0x240" is accepted against the list entry "240".
    port.ParseText("0x240");
    EXPECT_EQ(port.GetValue().AsHex(), 0x240);
    EXPECT_EQ(CapturedLog([&] { port.ParseText("260"); }),
              "\"260\" is not a valid value for variable: sbbase.\n"
              "It might now be reset to the default value: 220\n");
    EXPECT_EQ(port.GetValue().AsHex(), 0x220);

    Prop_double ratio("ratio", 1.0);
    ratio.ParseText("2.25");
    EXPECT_EQ(ratio.GetValue().AsDouble(), 2.25);
    // Without allowed values nothing is refused, so unreadable text gives 0 and not the default
    // 1.0.
    ratio.ParseText("junk");
    EXPECT_EQ(ratio.GetValue().AsDouble(), 0.0);                    // not a number reads as 0
}

struct PathCase { const char* dir; const char* text; std::string resolved; };

TEST(ConfigProperty, PathResolution) {
    setenv("HOME", "/home/tester", 1);
    // A relative path is joined to the directory with a slash, and left alone when the directory
    // is empty. The tilde is expanded before the test for an absolute path, so "~/x" ignores
    // /etc/cfg. A lone "/" counts as relative, giving "/d" plus "/" plus "/".
    const PathCase cases[] = {
        {"", "~/x", "/home/tester/x"},
        {"", "rel/dir", "rel/dir"},
        {"/etc/cfg", "captures", "/etc/cfg/captures"},
        {"/etc/cfg", "~/x", "/home/tester/x"},      // expanded to an absolute path
        {"/d", "/", "/d//"},                         // a single slash is not taken as absolute
        {"/d", "/abs/p", "/abs/p"},
        {"/d", "", ""},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " + '" + c.text + "'");
        // Set before the property is built, which shows that construction does not join the
        // default to the directory; only ParseText resolves.
        config_file_dir = c.dir;
        Prop_path p("captures", "capture");
        EXPECT_EQ(p.resolved_path, "capture");                     // the default, unresolved
        p.ParseText(c.text);
        EXPECT_EQ(p.resolved_path, c.resolved);
        EXPECT_STREQ(p.GetValue().AsString(), c.text);              // the value keeps the given text
    }
    // Back to empty, so that the relative name parsed below resolves to itself.
    config_file_dir.clear();

    // A refused text still sets the resolved path from the given text.
    Prop_path lang("language", "");
    const char* const kFiles[] = {"de.lng", nullptr};
    lang.SetAllowedValues(kFiles);
    CapturedLog([&] { lang.ParseText("fr.lng"); });
    EXPECT_STREQ(lang.GetValue().AsString(), "");
    EXPECT_EQ(lang.resolved_path, "fr.lng");
}

// A section like "priority": two sub-properties with allowed values, separator ",".
struct Priority {
    // Must stay the first member: members are initialised in declaration order, and prop is
    // created from holder.
    Section_prop holder{"sdl"};
    Prop_multival* prop = holder.NewMultival("priority", ",");
    Prop_string* focus;
    Prop_string* unfocus;
    Priority() {
        static const char* const kLevels[] = {"lowest", "lower", "normal", "higher", "highest", nullptr};
        static const char* const kLevelsPause[] = {"lowest", "lower", "normal", "higher", "highest", "pause",
                                                   nullptr};
        // The order of creation decides which piece a sub-property receives: "active" gets the
        // first, "inactive" the second. Only the second accepts "pause".
        focus = prop->InnerSection()->NewString("active", "higher");
        focus->SetAllowedValues(kLevels);
        unfocus = prop->InnerSection()->NewString("inactive", "normal");
        unfocus->SetAllowedValues(kLevelsPause);
    }
};

TEST(ConfigMultival, SplitsIntoSubProperties) {
    struct Case { const char* text; const char* own; const char* focus; const char* unfocus; bool logs; };
    // A refused second piece costs only itself: "lowest,bogus" keeps lowest, puts normal in the
    // second place and rebuilds the text as "lowest,normal". A refused first piece costs both:
    // after "Lowest,pause" the valid "pause" is not taken over either.
    const Case cases[] = {
        {"lowest,pause", "lowest,pause", "lowest", "pause", false},
        {",,lower,,highest", ",,lower,,highest", "lower", "highest", false},   // leading separators skipped
        {"lowest", "lowest,normal", "lowest", "normal", true},   // empty second piece refused: kept, rebuilt
        {"lowest,bogus", "lowest,normal", "lowest", "normal", true},
        {"Lowest,pause", "higher,normal", "higher", "normal", true},  // checked before lower-casing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Built anew for each case, so the values seen after a refusal are the defaults and not
        // leftovers of an earlier case.
        Priority p;
        const std::string log = CapturedLog([&] { p.prop->ParseText(c.text); });
        EXPECT_STREQ(p.prop->GetValue().AsString(), c.own);
        EXPECT_STREQ(p.focus->GetValue().AsString(), c.focus);
        EXPECT_STREQ(p.unfocus->GetValue().AsString(), c.unfocus);
        EXPECT_EQ(!log.empty(), c.logs) << log;
    }
    Priority p;
    const std::string log = CapturedLog([&] { p.prop->ParseText("lower,bogus"); });
    EXPECT_NE(log.find("variable: inactive."), std::string::npos) << log;   // names the sub-property
    // Compares addresses: the multi-value property has no list of its own here and hands out that
    // of its first sub-property.
    EXPECT_EQ(&p.prop->AllowedValues(), &p.focus->AllowedValues());
}

TEST(ConfigMultival, PiecesAndRemainder) {
    Section_prop holder("serial");
    Prop_multival_remain* serial = holder.NewMultivalRemain("serial1", " ");
    EXPECT_EQ(holder.MultivalOf("serial1"), serial);
    Prop_string* type = serial->InnerSection()->NewString("type", "dummy");
    Prop_string* params = serial->InnerSection()->NewString("parameters", "");
    // The text is cut at the first blank only. The last sub-property takes the rest unchanged,
    // with its double blank and the trailing one.
    serial->ParseText("modem listenport:5000  rxdelay:10 ");
    EXPECT_STREQ(type->GetValue().AsString(), "modem");
    EXPECT_STREQ(params->GetValue().AsString(), "listenport:5000  rxdelay:10 ");   // whole rest
    EXPECT_STREQ(serial->GetValue().AsString(), "modem listenport:5000  rxdelay:10 ");

    Section_prop render("render");
    Prop_multival* scaler = render.NewMultival("scaler", " ");
    static const char* const kScalers[] = {"none", "normal2x", "normal3x", nullptr};
    Prop_string* kind = scaler->InnerSection()->NewString("type", "normal2x");
    kind->SetAllowedValues(kScalers);
    Prop_string* force = scaler->InnerSection()->NewString("force", "");
    Prop_string* extra = scaler->InnerSection()->NewString("extra", "x");
    // There is one piece for three sub-properties. The others receive empty text and not their
    // defaults, which is why extra changes from "x" to "".
    scaler->ParseText("  normal3x  ");
    EXPECT_STREQ(kind->GetValue().AsString(), "normal3x");
    EXPECT_STREQ(force->GetValue().AsString(), "");
    EXPECT_STREQ(extra->GetValue().AsString(), "");
    // Three pieces are used and "words" is dropped; the remainder variant would have given extra
    // "more words".
    scaler->ParseText("none forced more words");
    EXPECT_STREQ(force->GetValue().AsString(), "forced");
    EXPECT_STREQ(extra->GetValue().AsString(), "more");             // not the remainder variant

    // The same allowed values on a plain string take the capitals and lower-case them.
    Prop_string plain("scaler", "normal2x");
    plain.SetAllowedValues(kScalers);
    plain.ParseText("Normal3x");
    EXPECT_STREQ(plain.GetValue().AsString(), "normal3x");
    CapturedLog([&] { scaler->ParseText("Normal3x"); });
    // The refused piece leaves the "none" stored by the earlier parse; the default would have been
    // normal2x.
    EXPECT_STREQ(kind->GetValue().AsString(), "none");
}

TEST(ConfigMultival, TextBeforeSubPropertiesExist) {
    Section_prop holder("cpu");
    Prop_multival_remain* cycles = holder.NewMultivalRemain("cycles", " ");
    // With no sub-properties there is nothing to split into or check against, so the whole text is
    // kept as the property's own value.
    cycles->ParseText("fixed 3000");
    EXPECT_STREQ(cycles->GetValue().AsString(), "fixed 3000");
    Prop_string* type = cycles->InnerSection()->NewString("type", "auto");
    cycles->ParseText("max 90%");
    EXPECT_STREQ(type->GetValue().AsString(), "max 90%");           // only one sub-property: it takes all
}

}  // namespace
