// TYPE, REN, MD, RD and ATTRIB.
#include <cstring>
#include <string>

#include "cmdshell/shell.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/drives.h"
#include "machine/host.h"
#include "machine/messages.h"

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
        // No end-of-file character is honoured: the whole file goes out.
        while (true) {
            uint8_t c = 0;
            uint16_t n = 1;
            if (!DOS_ReadHandle(handle, &c, &n) || n == 0) break;
            DOS_WriteHandle(1, &c, &n);
        }
        DOS_CloseHandle(handle);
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
    if (std::strpbrk(cursor, "*?")) {
        Print("%s", MSG_Lookup("SHELL_CMD_NO_WILD"));
        return;
    }
    char* old_name = NextWord(&cursor);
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
        full_new = std::string(full_old, last ? static_cast<size_t>(last - full_old + 1) : 0) + new_name;
    }
    if (!DOS_Rename(full_old, full_new.c_str())) Print(MSG_Lookup("SHELL_CMD_RENAME_ERROR"), old_name);
}

namespace {

// MD and RD: the whole text is the directory; a switch is refused.
void MakeOrRemoveDir(DOS_Shell& shell, char* args, bool (*op)(const char*), const char* error) {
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
