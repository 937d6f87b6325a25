/*
 * Feeds short command lines to CmdArgs, built either from a name and one tail string or from an
 * argv array, and compares the resulting name, words and count with literal expectations. Several
 * tests keep one object through a series of calls: a call that removes what it matched changes
 * what the next one sees, so those expectations hold only in the order written. Output variables
 * are preloaded with a marker, which tells an output left alone from one that was written.
 */
#include "machine/cmdargs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies the arguments, without the name, into a vector so that one expectation can compare the
// whole list.
std::vector<std::string> Words(const CmdArgs& cmd) { return {cmd.Args().begin(), cmd.Args().end()}; }

TEST(CmdArgsTest, TailSplitting) {
    struct Case {
        const char* tail;
        std::vector<std::string> words;
    };
    const Case cases[] = {
        {"", {}},
        {"   ", {}},
        {"a\"b c", {"a\"b", "c"}},               // a quote inside a plain word is kept
        {"\"\"", {""}},                           // quoted empty word
        {"x  y", {"x", "y"}},                     // two blanks: no empty word
        {"\"a b\"c", {"a b", "c"}},               // a new word right after the closing quote
        {"\"a b\" c", {"a b", "c"}},
        {"\"open quote", {"open quote"}},         // unclosed quote runs to the end
        {"tab\there", {"tab\there"}},             // only the space separates
        {" lead trail ", {"lead", "trail"}},
    };
    for (const Case& c : cases) {
        CmdArgs cmd("prog", c.tail);
        EXPECT_EQ(Words(cmd), c.words) << "tail [" << c.tail << "]";
        EXPECT_EQ(cmd.Name(), "prog");
    }
    // Null for both name and tail gives the same result as empty strings.
    CmdArgs none(nullptr, nullptr);
    EXPECT_EQ(none.Name(), "");
    EXPECT_EQ(none.Count(), 0u);
}

TEST(CmdArgsTest, ArgvConstructor) {
    const char* argv[] = {"velmor", "-conf", "a b.conf", "\"q\""};
    CmdArgs cmd(4, argv);
    EXPECT_EQ(cmd.Name(), "velmor");
    EXPECT_EQ(Words(cmd), (std::vector<std::string>{"-conf", "a b.conf", "\"q\""}));   // taken whole
    // With a count of 0 even argv[0] is not taken as the name, although the array holds one.
    CmdArgs empty(0, argv);
    EXPECT_EQ(empty.Name(), "");
    EXPECT_EQ(empty.Count(), 0u);
}

TEST(CmdArgsTest, SwitchQueries) {
    CmdArgs cmd("p", "-CONF a.conf -x -conf b.conf IRQ:5 irq:7 -last");
    std::string out = "untouched";
    // A failed lookup removes nothing even with true as the last argument: -last is still there
    // for HasSwitch below.
    EXPECT_FALSE(cmd.ValueAfter("-last", out, true));   // no following argument
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(cmd.HasSwitch("-last", false));

    ASSERT_TRUE(cmd.ValueAfter("-conf", out, true));     // capitals match, first one wins
    EXPECT_EQ(out, "a.conf");
    // The removal above took -CONF together with a.conf, so the same query now reaches the second
    // pair; false leaves that pair in place.
    ASSERT_TRUE(cmd.ValueAfter("-conf", out, false));
    EXPECT_EQ(out, "b.conf");
    EXPECT_EQ(Words(cmd), (std::vector<std::string>{"-x", "-conf", "b.conf", "IRQ:5", "irq:7", "-last"}));

    ASSERT_TRUE(cmd.WithPrefix("irq:", out, true));      // prefix is case-sensitive
    EXPECT_EQ(out, "7");
    // irq:7 was removed by the call above, and IRQ:5 does not match the small letters.
    EXPECT_FALSE(cmd.WithPrefix("irq:", out, false));

    EXPECT_TRUE(cmd.HasSwitch("-X", true));
    EXPECT_FALSE(cmd.HasSwitch("-x", false));
    EXPECT_FALSE(cmd.HasSwitch("-con", false));          // whole arguments only
    EXPECT_EQ(Words(cmd), (std::vector<std::string>{"-conf", "b.conf", "IRQ:5", "-last"}));
}

TEST(CmdArgsTest, NumbersAfterSwitch) {
    struct Case {
        const char* tail;
        bool found;
        int32_t dec;   // IntAfter
        int32_t hex;   // HexAfter, -1: left untouched
    };
    const Case cases[] = {
        {"-n 42", true, 42, 0x42},
        {"-n 17q", true, 17, 0x17},       // reading stops at the first other character
        {"-n -9", true, -9, -9},
        {"-n zz", true, 0, -1},           // no number: int 0, hex untouched, still true
        {"-n ff", true, 0, 0xff},
        {"-n 1F0h", true, 1, 0x1f0},
        {"-n", false, -1, -1},
        {"-m 5", false, -1, -1},
    };
    for (const Case& c : cases) {
        // Two objects, because the IntAfter call removes the words that HexAfter still has to
        // find.
        CmdArgs a("p", c.tail), b("p", c.tail);
        int32_t dec = -1, hex = -1;
        EXPECT_EQ(a.IntAfter("-N", dec, true), c.found) << c.tail;
        EXPECT_EQ(dec, c.dec) << c.tail;
        EXPECT_EQ(b.HexAfter("-n", hex, false), c.found) << c.tail;
        EXPECT_EQ(hex, c.hex) << c.tail;
        // A found row has exactly two words, so a ends empty; otherwise a must still match b, from
        // which nothing was removed.
        EXPECT_EQ(a.Count(), c.found ? 0u : b.Count()) << c.tail;   // remove took both words
    }
}

TEST(CmdArgsTest, JoiningAndShifting) {
    CmdArgs cmd("p", "/C dir a");
    std::string out = "x";
    // The rest is joined with a blank before each word, hence the leading one in " dir a".
    ASSERT_TRUE(cmd.RestAfter("/c", out));
    EXPECT_EQ(out, " dir a");
    EXPECT_FALSE(cmd.RestAfter("/k", out));
    EXPECT_EQ(out, "");                       // cleared even when missing
    // The last argument has nothing after it: the text is empty, and only the result tells this
    // from a missing switch.
    ASSERT_TRUE(cmd.RestAfter("a", out));
    EXPECT_EQ(out, "");
    ASSERT_TRUE(cmd.AllJoined(out));
    EXPECT_EQ(out, "/C dir a");
    EXPECT_EQ(cmd.Count(), 3u);

    std::string arg;
    // Positions count from 1, so with three arguments both 0 and 4 are out of range and leave the
    // output alone.
    EXPECT_TRUE(cmd.ArgAt(2, arg));
    EXPECT_EQ(arg, "dir");
    arg = "keep";
    EXPECT_FALSE(cmd.ArgAt(0, arg));
    EXPECT_FALSE(cmd.ArgAt(4, arg));
    EXPECT_EQ(arg, "keep");

    // One is added for each word: (2 + 1) + (1 + 1) = 5, one more than the joined text has.
    EXPECT_EQ(CmdArgs("p", "ab c").JoinedLength(), 5);
    EXPECT_EQ(CmdArgs("p", "").JoinedLength(), 0);
    CmdArgs empty("p", "");
    out = "keep";
    // With no arguments the output is left alone, unlike RestAfter, which clears it on failure.
    EXPECT_FALSE(empty.AllJoined(out));
    EXPECT_EQ(out, "keep");

    CmdArgs shift("old", "prog x");
    shift.Shift(0);
    EXPECT_EQ(shift.Name(), "old");
    // The first argument becomes the name and leaves the list.
    shift.Shift(1);
    EXPECT_EQ(shift.Name(), "prog");
    EXPECT_EQ(Words(shift), std::vector<std::string>{"x"});
    shift.Shift(3);                           // runs past the end
    EXPECT_EQ(shift.Name(), "");
    EXPECT_EQ(shift.Count(), 0u);
}

}  // namespace
