// SUBST: gives a directory of a host-directory drive a drive letter of its own, by mounting the
// host directory behind it.
#include <cctype>
#include <string>
#include <vector>

#include "cmdshell/shell.h"
#include "doskernel/dos_files.h"
#include "doskernel/drive_local.h"
#include "doskernel/drives.h"
#include "doskernel/program_mount.h"
#include "machine/cmdargs.h"
#include "machine/host.h"
#include "machine/messages.h"

void DOS_Shell::CMD_SUBST(char* args) {
    if (HelpRequested(args, "SUBST")) return;
    const CmdArgs words("", SkipLeadingBlanks(args));
    std::string letter_arg, dir;
    if (words.Count() != 2 || !words.ArgAt(1, letter_arg) || !words.ArgAt(2, dir) || letter_arg.empty()) {
        Print("%s", MSG_Lookup("SHELL_CMD_SUBST_FAILURE"));
        return;
    }
    if (dir == "/D" || dir == "/d") {
        Print("%s", MSG_Lookup("SHELL_CMD_SUBST_NO_REMOVE"));
        return;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(letter_arg[0])));
    std::string host;
    const bool letter_ok = (letter_arg.size() == 1 || letter_arg[1] == ':') && letter >= 'A' && letter <= 'Z' &&
                           !DriveTable[letter - 'A'];
    if (!letter_ok || !LOCALDRIVE_HostPathOfName(dir.c_str(), host)) {
        Print("%s", MSG_Lookup("SHELL_CMD_SUBST_FAILURE"));
        return;
    }
    // The host path goes to MOUNT as one argument, so no character in it can become a switch,
    // a redirection or a second argument.
    MOUNT_RunArgs({std::string(1, letter), host});
}
