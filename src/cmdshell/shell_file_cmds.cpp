// HELP, CD, DEL, TYPE, REN, MD, RD and ATTRIB.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "cmdshell/shell.h"
#include "doskernel/dos.h"
#include "doskernel/dos_break.h"
#include "doskernel/dos_dta.h"
#include "doskernel/dos_files.h"
#include "doskernel/drives.h"
#include "machine/host.h"
#include "machine/messages.h"

// Copies each named file in turn to standard output. The first name that cannot be opened ends the
// command, and files after it are not tried.
void DOS_Shell::CMD_TYPE(char* args) {
    if (HelpRequested(args, "TYPE")) return;
    char* cursor = SkipLeadingBlanks(args);
    if (*cursor == '\0') {
        SyntaxError();
        return;
    }
    while (true) {
        char* word = NextWord(&cursor);
        uint16_t handle = 0;
        if (!DOS_OpenPath(word, 0, &handle)) {
            Print(MSG_Lookup("SHELL_CMD_FILE_NOT_FOUND"), word);
            return;
        }
        // No end-of-file character is honoured: the whole file goes out, unless a break stops it.
        while (true) {
            // Polled for every byte, so a long file can be interrupted; the handle has to be
            // closed on this way out too.
            if (DOS_BreakPoll()) {
                DOS_CloseHandle(handle);
                return;
            }
            uint8_t c = 0;
            // The count is both request and result, so it is set to 1 again for each read.
            uint16_t n = 1;
            if (!DOS_ReadHandle(handle, &c, &n) || n == 0) break;
            DOS_WriteHandle(1, &c, &n);
        }
        DOS_CloseHandle(handle);
        // Trailing blanks are skipped before the end test; otherwise they would lead to one more
        // pass with an empty name.
        cursor = SkipLeadingBlanks(cursor);
        if (*cursor == '\0') return;
    }
}

void DOS_Shell::CMD_RENAME(char* args) {
    if (HelpRequested(args, "RENAME")) return;
    char* cursor = SkipLeadingBlanks(args);
    if (*cursor == '\0') {
        SyntaxError();
        return;
    }
    // Checked over the whole text before it is split, so a wildcard in either name is refused.
    if (std::strpbrk(cursor, "*?")) {
        Print("%s", MSG_Lookup("SHELL_CMD_NO_WILD"));
        return;
    }
    char* old_name = NextWord(&cursor);
    // What remains after the first word is the new name, so it may contain blanks.
    char* new_name = TrimBoth(cursor);
    // The old name is resolved whole, so a path on another drive renames there and no current
    // directory moves; the new name stays in the old name's directory.
    char full_old[DOS_PATHLENGTH + 3];
    if (!DOS_TrueName(old_name, full_old)) {
        Print("%s", MSG_Lookup("SHELL_ILLEGAL_PATH"));
        return;
    }
    std::string full_new = new_name;
    if (!std::strpbrk(new_name, ":\\")) {
        const char* last = std::strrchr(full_old, '\\');
        // For "D:\A\X.TXT" renamed to "Y.TXT", the part up to the last backslash is "D:\A\",
        // giving "D:\A\Y.TXT". A new name with a colon or backslash of its own is passed on
        // unchanged.
        full_new = std::string(full_old, last ? static_cast<size_t>(last - full_old + 1) : 0) + new_name;
    }
    if (!DOS_Rename(full_old, full_new.c_str())) Print(MSG_Lookup("SHELL_CMD_RENAME_ERROR"), old_name);
}

namespace {

// MD and RD: the whole text is the directory; a switch is refused.
void MakeOrRemoveDir(DOS_Shell& shell, char* args, bool (*op)(const char*), const char* error) {
    // The caller supplies the DOS operation and the message key for its failure; the message is
    // given the directory text as typed.
    char* text = SkipLeadingBlanks(args);
    if (char* slash = FirstSlashSwitch(text)) {
        shell.Print(MSG_Lookup("SHELL_ILLEGAL_SWITCH"), slash);
        return;
    }
    if (!op(text)) shell.Print(MSG_Lookup(error), text);
}

}  // namespace

void DOS_Shell::CMD_MKDIR(char* args) {
    if (HelpRequested(args, "MKDIR")) return;
    MakeOrRemoveDir(*this, args, DOS_MakeDir, "SHELL_CMD_MKDIR_ERROR");
}

void DOS_Shell::CMD_RMDIR(char* args) {
    if (HelpRequested(args, "RMDIR")) return;
    MakeOrRemoveDir(*this, args, DOS_RemoveDir, "SHELL_CMD_RMDIR_ERROR");
}

// Kept for batch files that call it: it answers "/?" and changes no attribute.
void DOS_Shell::CMD_ATTRIB(char* args) { HelpRequested(args, "ATTRIB"); }

void DOS_Shell::CMD_HELP(char* args) {
    if (HelpRequested(args, "HELP")) return;
    const bool all = TakeSlashSwitch(args, "ALL");
    if (!all) Print("%s", MSG_Lookup("SHELL_CMD_HELP"));
    unsigned listed = 0;
    // The table ends at an entry whose name is null.
    for (const ShellCommand* c = ShellCommandTable; c->name; ++c) {
        if (!all && c->hidden) continue;
        Print("<\033[34;1m%-8s\033[0m> %s", c->name, MSG_Lookup(c->help));
        // Just the printed entries count, so hidden commands do not bring the pause forward.
        if (++listed % 22 == 0) {
            // CMD_PAUSE takes a writable argument, so it gets an empty buffer instead of a
            // literal.
            char empty[1] = {0};
            CMD_PAUSE(empty);
        }
    }
}

void DOS_Shell::CMD_CHDIR(char* args) {
    if (HelpRequested(args, "CHDIR")) return;
    char* text = SkipLeadingBlanks(args);
    const uint8_t drive = DOS_CurrentDrive();
    if (*text == '\0') {
        char dir[DOS_PATHLENGTH] = {};
        // DOS_CurrentDrive counts from A = 0, while this call counts from A = 1: for C: the drive
        // is 2 and 3 is passed.
        DOS_GetCurrentDir(static_cast<uint8_t>(drive + 1), dir);
        Print("%c:\\%s\n", 'A' + drive, dir);
        return;
    }
    // A bare drive such as "D:" gets a hint and leaves the current directory alone.
    if (std::strlen(text) == 2 && text[1] == ':') {
        Print(MSG_Lookup("SHELL_CMD_CHDIR_HINT"), std::toupper(static_cast<unsigned char>(text[0])));
        return;
    }
    if (DOS_ChangeDir(text)) return;

    // A long or spaced name is most likely meant as its short alias.
    std::string hint = text;
    std::string slash;
    if (hint[0] == '\\' || hint[0] == '/') {
        slash = hint.substr(0, 1);
        hint.erase(0, 1);
    }
    // Just the first path component is examined: "\Program Files\X" is reduced to "Program Files",
    // cut at the blank to "Program", then to six characters, and shown as "\Progra~1".
    hint = hint.substr(0, hint.find_first_of("\\/"));
    // The extension goes before the length test, so "ABCDEFGH.TXT" does not count as a long name.
    if (const size_t dot = hint.rfind('.'); dot != std::string::npos) hint.resize(dot);
    if (const size_t blank = hint.find(' '); blank != std::string::npos) {
        hint.resize(blank);
        if (hint.size() > 6) hint.resize(6);
        Print(MSG_Lookup("SHELL_CMD_CHDIR_HINT_2"), (slash + hint + "~1").c_str());
    } else if (hint.size() > 8) {
        hint.resize(6);
        Print(MSG_Lookup("SHELL_CMD_CHDIR_HINT_2"), (slash + hint + "~1").c_str());
    } else if (drive == 25) {
        // Drive 25 is Z:, counting from A = 0.
        Print("%s", MSG_Lookup("SHELL_CMD_CHDIR_HINT_3"));
    } else {
        Print(MSG_Lookup("SHELL_CMD_CHDIR_ERROR"), text);
    }
}

// Makes a leading dot usable as a pattern: "." becomes "*.*" and ".TXT" becomes "*.TXT", while
// ".." and names starting with ".\" stay as they are.
std::string ExpandDotPattern(const char* pattern) {
    if (std::strcmp(pattern, ".") == 0) return "*.*";
    if (pattern[0] == '.' && pattern[1] != '.' && pattern[1] != '\\') return std::string("*") + pattern;
    return pattern;
}

// Finds the first match, refuses a bare directory name, then deletes match by match. The search
// and the deletions work from the same pattern, resolved once to a full path for its directory.
void DOS_Shell::CMD_DELETE(char* args) {
    if (HelpRequested(args, "DELETE")) return;
    // Must live until the last DOS_FindNext, as the search keeps its state in the DTA this object
    // selects; every return restores the former one.
    const ShellSearchDta search;

    char* text = SkipLeadingBlanks(args);
    if (char* slash = FirstSlashSwitch(text)) {
        Print(MSG_Lookup("SHELL_ILLEGAL_SWITCH"), slash);
        return;
    }
    const std::string pattern = ExpandDotPattern(TrimBoth(text));
    char full[DOS_PATHLENGTH + 3];
    if (!DOS_TrueName(pattern.c_str(), full)) {
        Print("%s", MSG_Lookup("SHELL_ILLEGAL_PATH"));
        return;
    }
    if (!DOS_FindFirst(pattern.c_str(), 0xFFF7)) {
        Print(MSG_Lookup("SHELL_CMD_DEL_ERROR"), pattern.c_str());
        return;
    }
    const DiskTransferArea dta(search.Linear());
    char name[13] = {};
    uint32_t size = 0;
    uint16_t date = 0, time = 0;
    uint8_t attributes = 0;
    dta.GetResult(name, &size, &date, &time, &attributes);
    // A bare directory name finds only the directory itself; with no confirmation asked, its
    // files are not deleted and the name is refused.
    if ((attributes & DOS_ATTR_DIRECTORY) && !std::strpbrk(pattern.c_str(), "*?") &&
        std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) {
        Print(MSG_Lookup("SHELL_CMD_DEL_ERROR"), pattern.c_str());
        return;
    }
    const char* last = std::strrchr(full, '\\');
    // Search results carry a name without a path. For "C:\TMP\*.BAK" the prefix is "C:\TMP\",
    // which is joined to each name found.
    const std::string dir(full, last ? static_cast<size_t>(last - full + 1) : 0);
    do {
        dta.GetResult(name, &size, &date, &time, &attributes);
        // Read-only files and directories are passed over without a message. In a do-while loop,
        // continue goes to the condition, so the search still advances.
        if (attributes & (DOS_ATTR_READ_ONLY | DOS_ATTR_DIRECTORY)) continue;
        const std::string target = dir + name;
        if (!DOS_DeleteFile(target.c_str())) Print(MSG_Lookup("SHELL_CMD_DEL_ERROR"), target.c_str());
    } while (DOS_FindNext());
}

// Saves the current DTA before replacing it, and the destructor puts it back. Guards must
// therefore end in the reverse order of their creation.
ShellSearchDta::ShellSearchDta() : saved_(DOS_CurrentDta()) { DOS_SetCurrentDta(dos.tables.temp_dta); }
ShellSearchDta::~ShellSearchDta() { DOS_SetCurrentDta(saved_); }
uint32_t ShellSearchDta::Linear() const {
    const uint32_t far = dos.tables.temp_dta;
    // The DTA is a far pointer with the segment in the high word: 0080:1234 gives 800h + 1234h =
    // 1A34h.
    return ((far >> 16) << 4) + (far & 0xFFFF);
}
