// The shell's line editor driven by keys in the BIOS keyboard buffer (or by a file as its input):
// editing, history recall, completion and the limits of its 4096-byte line.
#include "cmdshell/shell_test_support.h"

namespace {

using namespace shell_test;

// Plays keystrokes into the shell's line editor and checks the finished line and, where it
// matters, the echo, the history or how much input was read. Join strings typed text and special
// keys together in the order given, and Edit hands them to the editor. The limit tests take input
// from a file instead and call EditLine on their own buffer, so that InputPosition can show where
// reading stopped.
std::vector<uint16_t> Join(std::initializer_list<std::vector<uint16_t>> parts) {
    std::vector<uint16_t> keys;
    for (const auto& p : parts) keys.insert(keys.end(), p.begin(), p.end());
    return keys;
}

struct EditCase {
    const char* what;
    std::vector<uint16_t> keys;
    const char* line;
};

TEST_F(ShellTest, EditingKeys) {
    // The last row splits its expected literal after \x01 because a hex escape takes in every hex
    // digit that follows: \x01a would be the single byte 0x1A.
    const EditCase cases[] = {
        {"plain text", Join({Text("dir /w"), {kEnter}}), "dir /w"},
        {"insert in the middle", Join({Text("ac"), {kLeft, Key('b'), kEnter}}), "abc"},
        {"Home then insert", Join({Text("bc"), {kHome, Key('a'), kEnter}}), "abc"},
        {"Right moves over a character", Join({Text("ac"), {kHome, kRight, Key('b'), kEnter}}), "abc"},
        {"Delete under the cursor", Join({Text("xabc"), {kHome, kDel, kEnter}}), "abc"},
        {"Delete at the end does nothing", Join({Text("abc"), {kDel, kEnter}}), "abc"},
        {"Backspace in the middle", Join({Text("abxc"), {kLeft, kBack, kEnter}}), "abc"},
        {"Backspace at the start does nothing", Join({Text("abc"), {kHome, kBack, kEnter}}), "abc"},
        {"End after Home appends", Join({Text("ab"), {kHome, kEnd, Key('c'), kEnter}}), "abc"},
        {"ESC starts again", Join({Text("junk"), {kEsc}, Text("abc"), {kEnter}}), "abc"},
        {"a control byte is text", Join({{Key('\x01')}, Text("a"), {kEnter}}), "\x01" "a"},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Edit(c.keys), c.line);
    }
}

TEST_F(ShellTest, InsertRedrawsTheRestOfTheLine) {
    // "ac", Left, "b": the tail is drawn one place right and the cursor goes back before 'b'.
    EXPECT_EQ(Edit(Join({Text("ac"), {kLeft, Key('b'), kEnter}})), "abc");
    // Left writes the first backspace. The insert then writes a blank over the old c and c one
    // place further, two backspaces return to the gap, and b fills it. The newline is Enter.
    EXPECT_EQ(Output(), std::string("ac\b c\b\bb\n"));
}

TEST_F(ShellTest, EscShowsABackslashAndKeepsTheHistory) {
    Edit(Join({Text("dir"), {kEnter}}));
    program_support::handle_output.clear();
    EXPECT_EQ(Edit(Join({Text("x"), {kEsc, kEnter}})), "");
    // ESC writes the backslash and the first newline; the second is Enter on the now empty line.
    EXPECT_EQ(Output(), "x\\\n\n");
    EXPECT_EQ(shell->history, (std::list<std::string>{"dir"}));
}

TEST_F(ShellTest, HistoryRecall) {
    struct Case {
        const char* what;
        std::vector<uint16_t> keys;
        const char* line;
        std::list<std::string> history;   // afterwards, newest first
    };
    // An entered line goes to the front even if it equals the newest entry, so recalling second
    // leaves it there twice. F3 copies the newest entry from the current length on: sec gains ond,
    // while longer line is already longer than second.
    const Case cases[] = {
        {"Up recalls the newest", {kUp, kEnter}, "second", {"second", "second", "first"}},
        {"Up twice the older one", {kUp, kUp, kEnter}, "first", {"first", "second", "first"}},
        {"Up past the oldest does nothing", {kUp, kUp, kUp, kUp, kEnter}, "first", {"first", "second", "first"}},
        {"Up, Up, Down goes one newer", {kUp, kUp, kDown, kEnter}, "second", {"second", "second", "first"}},
        {"Down after Up brings back the typed line", Join({Text("ty"), {kUp, kDown, kEnter}}), "ty",
         {"ty", "second", "first"}},
        {"Down with nothing recalled does nothing", Join({{kDown}, Text("new"), {kEnter}}), "new",
         {"new", "second", "first"}},
        {"F3 completes from the newest", Join({Text("sec"), {kF3, kEnter}}), "second", {"second", "second", "first"}},
        {"F3 on a longer line does nothing", Join({Text("longer line"), {kF3, kEnter}}), "longer line",
         {"longer line", "second", "first"}},
        {"an empty line is not kept", {kUp, kEsc, kEnter}, "", {"second", "first"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for each row, because a non-empty line joins the list on Enter and would change
        // what Up finds next.
        shell->history = {"second", "first"};
        EXPECT_EQ(Edit(c.keys), c.line);
        EXPECT_EQ(shell->history, c.history);
    }
}

TEST_F(ShellTest, F3AfterEnteredLine) {
    Edit(Join({Text("DIR /W"), {kEnter}}));
    EXPECT_EQ(Edit(Join({Text("DIR"), {kF3, kEnter}})), "DIR /W");
}

TEST_F(ShellTest, TabCompletion) {
    drive->files["GA.TXT"] = {};
    drive->files["GAME.EXE"] = {};
    drive->dirs.insert("GAMES");
    drive->files["GAMES"] = {"", DOS_ATTR_DIRECTORY, 0, 0};   // as the search lists it
    drive->dirs.insert("UTIL");
    drive->files["UTIL\\UTILS.COM"] = {};
    // For G the offers are GAME.EXE, GA.TXT and GAMES. The last row tells a new list from a
    // continued one: Backspace leaves GAME.EX, which completes to GAME.EXE, where the old list
    // would have moved on to GA.TXT.
    const EditCase cases[] = {
        {"programs first", Join({Text("G"), {kTab, kEnter}}), "GAME.EXE"},
        {"then the rest in the order found", Join({Text("G"), {kTab, kTab, kEnter}}), "GA.TXT"},
        {"directories too", Join({Text("G"), {kTab, kTab, kTab, kEnter}}), "GAMES"},
        {"after the last it starts over", Join({Text("G"), {kTab, kTab, kTab, kTab, kEnter}}), "GAME.EXE"},
        {"CD offers only directories", Join({Text("cd G"), {kTab, kEnter}}), "cd GAMES"},
        {"only the part after the backslash", Join({Text("C:\\UTIL\\U"), {kTab, kEnter}}), "C:\\UTIL\\UTILS.COM"},
        {"the word after the last blank", Join({Text("type GA."), {kTab, kEnter}}), "type GA.TXT"},
        {"nothing found: nothing happens", Join({Text("Q"), {kTab, kEnter}}), "Q"},
        {"typing after a completion", Join({Text("G"), {kTab, Key('x'), kEnter}}), "GAME.EXEx"},
        {"a changed line builds the list anew", Join({Text("G"), {kTab, kBack, kTab, kEnter}}), "GAME.EXE"},
    };
    for (const EditCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Edit(c.keys), c.line);
    }
}

TEST_F(ShellTest, AFullLineEndsInputWithoutEnter) {
    InputFromFile(std::string(5000, 'a'));
    char line[SHELL_LINE_SIZE];
    shell->EditLine(line);
    // Input stops at 4094 characters, which take 4095 of the 4096 bytes with the terminating zero.
    // The other 906 bytes of the file stay unread.
    EXPECT_EQ(std::string(line), std::string(4094, 'a'));
    EXPECT_EQ(InputPosition(), 4094u) << "input goes on after the full line";
}

TEST_F(ShellTest, EndOfInputEndsTheLine) {
    InputFromFile("abc");
    char line[SHELL_LINE_SIZE];
    shell->EditLine(line);
    EXPECT_STREQ(line, "abc");
    EXPECT_EQ(shell->history.front(), "abc");
}

TEST_F(ShellTest, F3LeavesRoomOnlyForWhatFits) {
    shell->history = {std::string(4000, 'h')};
    InputFromFile(std::string("ab") + '\0' + '\x3d' + std::string(200, 'z'));
    char line[SHELL_LINE_SIZE];
    // Nonzero filling means that the terminator strlen finds must be one EditLine wrote.
    std::memset(line, 0x55, sizeof(line));
    shell->EditLine(line);
    EXPECT_EQ(std::strlen(line), 4094u);
    // F3 skips the 2 characters already typed and copies 3998 of the 4000, so 94 of the z still
    // fit before 4094.
    EXPECT_EQ(std::string(line), "ab" + std::string(3998, 'h') + std::string(94, 'z'));
    EXPECT_EQ(InputPosition(), 4u + 94u);
}

TEST_F(ShellTest, TabRefusesANameThatDoesNotFit) {
    drive->files["GAME.EXE"] = {};
    // A word at 4091: the 8-character name would end at 4099.
    InputFromFile(std::string(4090, 'a') + " G\t\r");
    char line[SHELL_LINE_SIZE];
    std::memset(line, 0x55, sizeof(line));
    shell->EditLine(line);
    EXPECT_EQ(std::string(line), std::string(4090, 'a') + " G");
    // The line holds 4092 characters, two short of the limit, so it was Enter that ended it and
    // not a full line.
    EXPECT_EQ(InputPosition(), 4094u) << "Enter was read after TAB";
}

TEST_F(ShellTest, TabFillsTheLineToItsEnd) {
    drive->files["GAME.EXE"] = {};
    // A name that ends exactly at the limit is taken, and the full line ends input.
    InputFromFile(std::string(4085, 'a') + " G\tmore");
    char line[SHELL_LINE_SIZE];
    shell->EditLine(line);
    EXPECT_EQ(std::string(line), std::string(4085, 'a') + " GAME.EXE");
    // The line has 4085 + 1 + 8 = 4094 characters, but only 4088 bytes were read: the letters, the
    // blank, G and TAB.
    EXPECT_EQ(InputPosition(), 4088u);
}

}  // namespace
