/*
 * Holds the shell's fixed data: the table that ties command words to their handlers and help keys,
 * and the English texts behind the message keys. SHELL_RegisterMessages hands the texts to the
 * message store and has to run before a command looks one up. The start-up box is not written as
 * plain literals: StartupText builds its parts from padded rows, so that colour codes, which take
 * bytes but no columns, do not pull the right border out of line.
 */
#include <cstring>
#include <string>

#include "cmdshell/shell.h"
#include "machine/messages.h"

// Aliases are separate rows with the same handler and help key, so CD and CHDIR act alike and
// share one text. CD, DEL, MD, RD and REN are the listed names, while their longer forms are
// hidden; LOADHIGH and LH are both hidden. A new row goes before the null row, which marks the
// end, and its help key needs a matching MSG_Register below.
const ShellCommand ShellCommandTable[] = {
    {"DIR", 0, &DOS_Shell::CMD_DIR, "SHELL_CMD_DIR_HELP"},
    {"CHDIR", 1, &DOS_Shell::CMD_CHDIR, "SHELL_CMD_CHDIR_HELP"},
    {"ATTRIB", 1, &DOS_Shell::CMD_ATTRIB, "SHELL_CMD_ATTRIB_HELP"},
    {"CALL", 1, &DOS_Shell::CMD_CALL, "SHELL_CMD_CALL_HELP"},
    {"CD", 0, &DOS_Shell::CMD_CHDIR, "SHELL_CMD_CHDIR_HELP"},
    {"CHOICE", 1, &DOS_Shell::CMD_CHOICE, "SHELL_CMD_CHOICE_HELP"},
    {"CLS", 0, &DOS_Shell::CMD_CLS, "SHELL_CMD_CLS_HELP"},
    {"COPY", 0, &DOS_Shell::CMD_COPY, "SHELL_CMD_COPY_HELP"},
    {"DEL", 0, &DOS_Shell::CMD_DELETE, "SHELL_CMD_DELETE_HELP"},
    {"DELETE", 1, &DOS_Shell::CMD_DELETE, "SHELL_CMD_DELETE_HELP"},
    {"ERASE", 1, &DOS_Shell::CMD_DELETE, "SHELL_CMD_DELETE_HELP"},
    {"ECHO", 1, &DOS_Shell::CMD_ECHO, "SHELL_CMD_ECHO_HELP"},
    {"EXIT", 0, &DOS_Shell::CMD_EXIT, "SHELL_CMD_EXIT_HELP"},
    {"GOTO", 1, &DOS_Shell::CMD_GOTO, "SHELL_CMD_GOTO_HELP"},
    {"HELP", 1, &DOS_Shell::CMD_HELP, "SHELL_CMD_HELP_HELP"},
    {"IF", 1, &DOS_Shell::CMD_IF, "SHELL_CMD_IF_HELP"},
    {"LOADHIGH", 1, &DOS_Shell::CMD_LOADHIGH, "SHELL_CMD_LOADHIGH_HELP"},
    {"LH", 1, &DOS_Shell::CMD_LOADHIGH, "SHELL_CMD_LOADHIGH_HELP"},
    {"MKDIR", 1, &DOS_Shell::CMD_MKDIR, "SHELL_CMD_MKDIR_HELP"},
    {"MD", 0, &DOS_Shell::CMD_MKDIR, "SHELL_CMD_MKDIR_HELP"},
    {"PATH", 1, &DOS_Shell::CMD_PATH, "SHELL_CMD_PATH_HELP"},
    {"PAUSE", 1, &DOS_Shell::CMD_PAUSE, "SHELL_CMD_PAUSE_HELP"},
    {"RMDIR", 1, &DOS_Shell::CMD_RMDIR, "SHELL_CMD_RMDIR_HELP"},
    {"RD", 0, &DOS_Shell::CMD_RMDIR, "SHELL_CMD_RMDIR_HELP"},
    {"REM", 1, &DOS_Shell::CMD_REM, "SHELL_CMD_REM_HELP"},
    {"RENAME", 1, &DOS_Shell::CMD_RENAME, "SHELL_CMD_RENAME_HELP"},
    {"REN", 0, &DOS_Shell::CMD_RENAME, "SHELL_CMD_RENAME_HELP"},
    {"SET", 1, &DOS_Shell::CMD_SET, "SHELL_CMD_SET_HELP"},
    {"SHIFT", 1, &DOS_Shell::CMD_SHIFT, "SHELL_CMD_SHIFT_HELP"},
    {"SUBST", 1, &DOS_Shell::CMD_SUBST, "SHELL_CMD_SUBST_HELP"},
    {"TYPE", 0, &DOS_Shell::CMD_TYPE, "SHELL_CMD_TYPE_HELP"},
    {"VER", 0, &DOS_Shell::CMD_VER, "SHELL_CMD_VER_HELP"},
    {nullptr, 0, nullptr, nullptr},
};

namespace {

// Columns between the two bars; with the bars a row takes 70, which fits an 80-column text screen.
constexpr int kInnerWidth = 68;

// Columns a text takes on the screen: colour sequences take none, the version field eight.
int VisibleWidth(const std::string& text) {
    // An ordinary byte counts as one column, which holds for single-byte DOS code page text but
    // would not for UTF-8.
    int width = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        // The scan stops on the 'm' that ends the sequence and the loop's own increment steps past
        // it, so a red F11 followed by the code for white counts as 3. A sequence without an 'm'
        // swallows the rest of the text.
        if (text[i] == '\033') {
            while (i < text.size() && text[i] != 'm') ++i;
        } else if (text.compare(i, 4, "%-8s") == 0) {
            // The field is measured as it will look once formatted: a shorter string is padded to
            // eight columns, whereas a longer one would push the right bar outwards.
            width += 8;
            // Three here and one from the loop cover the four characters of the field.
            i += 3;
        } else {
            ++width;
        }
    }
    return width;
}

// One line of the start-up box: the text between two vertical bars, padded to the inner width.
std::string Inner(const std::string& text) {
    // The welcome row shows 18 characters plus the eight of the version field, 26 in all, so it
    // gets 42 blanks. Text wider than 68 makes this negative.
    const int pad = kInnerWidth - VisibleWidth(text);
    // A negative count would turn into a huge unsigned size in the string constructor, so it is
    // raised to zero; an overlong row keeps its whole text and its right bar sticks out.
    return "\xBA" + text + std::string(pad > 0 ? pad : 0, ' ') + "\xBA\n";
}

// Adds no newline: the top edge gets one from its caller, while the bottom edge needs the colour
// reset in between.
std::string Edge(char left, char right) { return left + std::string(kInnerWidth, '\xCD') + right; }

// The parts form one closed box only when BEGIN is printed first and END last, with the optional
// ones between them. A key that is not tested for gives the closing part, so a misspelt one shows
// up as an extra box bottom.
std::string StartupText(const char* key) {
    // These change the foreground only. Going back to white instead of sending a full reset keeps
    // the background and the bold attribute that the first part has set.
    const std::string red = "\033[31m", yellow = "\033[33m", green = "\033[32m", white = "\033[37m";
    // Sets the blue background and bold that the later parts rely on. The finished text still
    // holds %-8s, so it must be printed as a format with one string argument.
    if (std::strcmp(key, "SHELL_STARTUP_BEGIN") == 0)
        return "\033[44;1m" + Edge('\xC9', '\xBB') + "\n" +
               Inner(green + "Welcome to Velmor %-8s" + white) + Inner("") +
               Inner("For a short introduction for new users type: " + yellow + "INTRO" + white) +
               Inner("For supported shell commands type: " + yellow + "HELP" + white) + Inner("") +
               Inner("To adjust the emulated CPU speed, use " + red + "ctrl-F11" + white + " and " + red +
                     "ctrl-F12" + white + ".") +
               Inner("To activate the keymapper " + red + "ctrl-F1" + white + ".") +
               Inner("For more information read the " + yellow + "README" + white +
                     " file in the Velmor directory.") +
               Inner("");
    // Like the other optional parts, this one ends with an empty row, which sets it apart from
    // whatever part follows.
    if (std::strcmp(key, "SHELL_STARTUP_CGA") == 0)
        return Inner("Velmor supports Composite CGA mode.") +
               Inner("Use " + red + "(alt-)F11" + white + " to change the colours when in this mode.") + Inner("");
    if (std::strcmp(key, "SHELL_STARTUP_HERC") == 0)
        return Inner("Use " + red + "F11" + white + " to cycle through white, amber, and green monochrome color. ") +
               Inner("");
    // The visible text is 67 characters, leaving one blank before the bar; longer wording has to
    // be split over two rows.
    if (std::strcmp(key, "SHELL_STARTUP_DEBUG") == 0)
        return Inner("Press " + red + "alt-Pause" + white + " to enter the debugger or start the exe with " + yellow +
                     "DEBUG" + white + ". ") +
               Inner("");
    // The reset comes before the newline, so the line below the box already starts in the default
    // colours.
    return Inner(green + "HAVE FUN!" + white) + Inner("Made by the Velmor developers.") +
           Edge('\xC8', '\xBC') + "\033[0m\n";
}

}  // namespace

// Many texts are printf formats, so their conversions are bound in number, order and type to the
// arguments of the code that prints them; a change to one side needs the same change on the other.
// The keys must stay equal to those used in lookups and in ShellCommandTable.
void SHELL_RegisterMessages() {
    MSG_Register("SHELL_ILLEGAL_PATH", "Illegal Path.\n");
    // A colour sequence stays in force for later output, so the highlighted words are followed by
    // a full reset.
    MSG_Register("SHELL_CMD_HELP", "If you want a list of all supported commands type \033[33;1mhelp /all\033[0m .\nA short list of the most often used commands:\n");
    MSG_Register("SHELL_CMD_ECHO_ON", "ECHO is on.\n");
    MSG_Register("SHELL_CMD_ECHO_OFF", "ECHO is off.\n");
    MSG_Register("SHELL_ILLEGAL_SWITCH", "Illegal switch: %s.\n");
    MSG_Register("SHELL_MISSING_PARAMETER", "Required parameter missing.\n");
    MSG_Register("SHELL_CMD_CHDIR_ERROR", "Unable to change to: %s.\n");
    // Takes the drive letter alone as a character, since the colon is part of the text: 'D' is
    // shown as D:.
    MSG_Register("SHELL_CMD_CHDIR_HINT", "To change to different drive type \033[31m%c:\033[0m\n");
    MSG_Register("SHELL_CMD_CHDIR_HINT_2", "directoryname is longer than 8 characters and/or contains spaces.\nTry \033[31mcd %s\033[0m\n");
    MSG_Register("SHELL_CMD_CHDIR_HINT_3", "You are still on drive Z:, change to a mounted drive with \033[31mC:\033[0m.\n");
    MSG_Register("SHELL_CMD_MKDIR_ERROR", "Unable to make: %s.\n");
    MSG_Register("SHELL_CMD_RMDIR_ERROR", "Unable to remove: %s.\n");
    MSG_Register("SHELL_CMD_DEL_ERROR", "Unable to delete: %s.\n");
    MSG_Register("SHELL_SYNTAXERROR", "The syntax of the command is incorrect.\n");
    MSG_Register("SHELL_CMD_SET_NOT_SET", "Environment variable %s not defined.\n");
    MSG_Register("SHELL_CMD_SET_OUT_OF_SPACE", "Not enough environment space left.\n");
    MSG_Register("SHELL_CMD_IF_EXIST_MISSING_FILENAME", "IF EXIST: Missing filename.\n");
    MSG_Register("SHELL_CMD_IF_ERRORLEVEL_MISSING_NUMBER", "IF ERRORLEVEL: Missing number.\n");
    MSG_Register("SHELL_CMD_IF_ERRORLEVEL_INVALID_NUMBER", "IF ERRORLEVEL: Invalid number.\n");
    // Has no conversions, and CMD_GOTO prints it through "%s", so a percent sign in its wording
    // would be shown as it stands.
    MSG_Register("SHELL_CMD_GOTO_MISSING_LABEL", "No label supplied to GOTO command.\n");
    MSG_Register("SHELL_CMD_GOTO_LABEL_NOT_FOUND", "GOTO: Label %s not found.\n");
    MSG_Register("SHELL_CMD_FILE_NOT_FOUND", "File %s not found.\n");
    MSG_Register("SHELL_CMD_FILE_EXISTS", "File %s already exists.\n");
    MSG_Register("SHELL_CMD_DIR_INTRO", "Directory of %s.\n");
    // The count is passed as an int but the size as a string, right-aligned in 17 columns. The
    // next text has an extra blank after the shorter Dir(s), which keeps the two size columns in
    // line.
    MSG_Register("SHELL_CMD_DIR_BYTES_USED", "%5d File(s) %17s Bytes.\n");
    MSG_Register("SHELL_CMD_DIR_BYTES_FREE", "%5d Dir(s)  %17s Bytes free.\n");
    MSG_Register("SHELL_EXECUTE_DRIVE_NOT_FOUND", "Drive %c does not exist!\nYou must \033[31mmount\033[0m it first. Type \033[1;33mintro\033[0m or \033[1;33mintro mount\033[0m for more information.\n");
    MSG_Register("SHELL_EXECUTE_ILLEGAL_COMMAND", "Illegal command: %s.\n");
    MSG_Register("SHELL_EXECUTE_NO_MEMORY", "Insufficient memory\n");
    MSG_Register("SHELL_CMD_PAUSE", "Press any key to continue.\n");
    MSG_Register("SHELL_CMD_PAUSE_HELP", "Waits for 1 keystroke to continue.\n");
    MSG_Register("SHELL_CMD_COPY_FAILURE", "Copy failure : %s.\n");
    MSG_Register("SHELL_CMD_COPY_SUCCESS", "   %d File(s) copied.\n");
    MSG_Register("SHELL_CMD_COPY_ONTO_ITSELF", "File %s cannot be copied onto itself.\n");
    MSG_Register("SHELL_CMD_SUBST_NO_REMOVE", "Removing drive not supported. Doing nothing.\n");
    MSG_Register("SHELL_CMD_SUBST_FAILURE", "SUBST failed. You either made an error in your commandline or the target drive is already used.\nIt's only possible to use SUBST on Local drives");
    // The key is given twice, once to register under and once to pick the part, and both must
    // agree.
    MSG_Register("SHELL_STARTUP_BEGIN", StartupText("SHELL_STARTUP_BEGIN").c_str());
    MSG_Register("SHELL_STARTUP_CGA", StartupText("SHELL_STARTUP_CGA").c_str());
    MSG_Register("SHELL_STARTUP_HERC", StartupText("SHELL_STARTUP_HERC").c_str());
    MSG_Register("SHELL_STARTUP_DEBUG", StartupText("SHELL_STARTUP_DEBUG").c_str());
    MSG_Register("SHELL_STARTUP_END", StartupText("SHELL_STARTUP_END").c_str());
    MSG_Register("SHELL_CMD_CHDIR_HELP", "Displays/changes the current directory.\n");
    // Some commands have a second key ending in _HELP_LONG for their usage lines; the command
    // table names only the short one.
    MSG_Register("SHELL_CMD_CHDIR_HELP_LONG", "CHDIR [drive:][path]\nCHDIR [..]\nCD [drive:][path]\nCD [..]\n\n  ..   Specifies that you want to change to the parent directory.\n\nType CD drive: to display the current directory in the specified drive.\nType CD without parameters to display the current drive and directory.\n");
    MSG_Register("SHELL_CMD_CLS_HELP", "Clear screen.\n");
    MSG_Register("SHELL_CMD_DIR_HELP", "Directory View.\n");
    MSG_Register("SHELL_CMD_ECHO_HELP", "Display messages and enable/disable command echoing.\n");
    MSG_Register("SHELL_CMD_EXIT_HELP", "Exit from the shell.\n");
    MSG_Register("SHELL_CMD_HELP_HELP", "Show help.\n");
    MSG_Register("SHELL_CMD_MKDIR_HELP", "Make Directory.\n");
    MSG_Register("SHELL_CMD_MKDIR_HELP_LONG", "MKDIR [drive:][path]\nMD [drive:][path]\n");
    MSG_Register("SHELL_CMD_RMDIR_HELP", "Remove Directory.\n");
    MSG_Register("SHELL_CMD_RMDIR_HELP_LONG", "RMDIR [drive:][path]\nRD [drive:][path]\n");
    MSG_Register("SHELL_CMD_SET_HELP", "Change environment variables.\n");
    MSG_Register("SHELL_CMD_IF_HELP", "Performs conditional processing in batch programs.\n");
    MSG_Register("SHELL_CMD_GOTO_HELP", "Jump to a labeled line in a batch script.\n");
    MSG_Register("SHELL_CMD_SHIFT_HELP", "Leftshift commandline parameters in a batch script.\n");
    MSG_Register("SHELL_CMD_TYPE_HELP", "Display the contents of a text-file.\n");
    MSG_Register("SHELL_CMD_TYPE_HELP_LONG", "TYPE [drive:][path][filename]\n");
    MSG_Register("SHELL_CMD_REM_HELP", "Add comments in a batch file.\n");
    MSG_Register("SHELL_CMD_REM_HELP_LONG", "REM [comment]\n");
    MSG_Register("SHELL_CMD_RENAME_ERROR", "Unable to rename: %s.\n");
    MSG_Register("SHELL_CMD_NO_WILD", "This is a simple version of the command, no wildcards allowed!\n");
    MSG_Register("SHELL_CMD_RENAME_HELP", "Renames one or more files.\n");
    MSG_Register("SHELL_CMD_RENAME_HELP_LONG", "RENAME [drive:][path]filename1 filename2.\nREN [drive:][path]filename1 filename2.\n\nNote that you can not specify a new drive or path for your destination file.\n");
    MSG_Register("SHELL_CMD_DELETE_HELP", "Removes one or more files.\n");
    MSG_Register("SHELL_CMD_COPY_HELP", "Copy files.\n");
    MSG_Register("SHELL_CMD_CALL_HELP", "Start a batch file from within another batch file.\n");
    MSG_Register("SHELL_CMD_SUBST_HELP", "Assign an internal directory to a drive.\n");
    MSG_Register("SHELL_CMD_LOADHIGH_HELP", "Loads a program into upper memory (requires xms=true,umb=true).\n");
    MSG_Register("SHELL_CMD_CHOICE_HELP", "Waits for a keypress and sets ERRORLEVEL.\n");
    MSG_Register("SHELL_CMD_CHOICE_HELP_LONG", "CHOICE [/C:choices] [/N] [/S] text\n  /C[:]choices  -  Specifies allowable keys.  Default is: yn.\n  /N  -  Do not display the choices at end of prompt.\n  /S  -  Enables case-sensitive choices to be selected.\n  text  -  The text to display as a prompt.\n");
    MSG_Register("SHELL_CMD_ATTRIB_HELP", "Does nothing. Provided for compatibility.\n");
    MSG_Register("SHELL_CMD_PATH_HELP", "Provided for compatibility.\n");
    MSG_Register("SHELL_CMD_VER_HELP", "View and set the reported DOS version.\n");
    // The minor version is padded to two digits: 5 and 0 are shown as 5.00, 3 and 3 as 3.03.
    MSG_Register("SHELL_CMD_VER_VER", "Velmor version %s. Reported DOS version %d.%02d.\n");
}
