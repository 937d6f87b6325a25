// The command shell: COMMAND.COM on drive Z:, a built-in program that reads command lines from
// the console or from a running batch file, applies redirection and runs built-in commands,
// programs, batch files and the setting shortcut. The first shell (RootShell) is started by
// SHELL_Start; when it leaves its loop the emulator ends. Emulation thread only.
#pragma once
#include <cstdint>
#include <list>
#include <string>

#include "machine/module.h"
#include "machine/programs.h"

class BatchFile;
class Section;

inline constexpr unsigned SHELL_LINE_SIZE = 4096;   // a line of at most 4095 characters

class DOS_Shell : public Program {
public:
    DOS_Shell();
    ~DOS_Shell() override;

    void Execute() override;
    void ProcessLine(char* line);   // '@', redirection and the pipe cut; modifies the line
    void RunCommand(char* line);    // one command without redirection
    bool RunProgram(const char* name, const char* rest);
    const char* FindInPath(const char* name);   // null when nothing was found
    bool TrySetting(const char* word, const char* rest);
    void RunBatchToEnd();
    void PrintPrompt();
    void SyntaxError();

    // Line editor and console output.
    void EditLine(char* line);
    void OutputChar(uint8_t c);

    // The "/?" answer shared by every command: true when it was given (and printed).
    bool HelpRequested(char* args, const char* command);

    // Commands of ShellCommandTable: each takes the rest of the line from the character that
    // ended the command word.
    void CMD_DIR(char* args);
    void CMD_CHDIR(char* args);
    void CMD_ATTRIB(char* args);
    void CMD_CALL(char* args);
    void CMD_CHOICE(char* args);
    void CMD_CLS(char* args);
    void CMD_COPY(char* args);
    void CMD_DELETE(char* args);
    void CMD_ECHO(char* args);
    void CMD_EXIT(char* args);
    void CMD_GOTO(char* args);
    void CMD_HELP(char* args);
    void CMD_IF(char* args);
    void CMD_LOADHIGH(char* args);
    void CMD_MKDIR(char* args);
    void CMD_PATH(char* args);
    void CMD_PAUSE(char* args);
    void CMD_RMDIR(char* args);
    void CMD_REM(char* args);
    void CMD_RENAME(char* args);
    void CMD_SET(char* args);
    void CMD_SHIFT(char* args);
    void CMD_SUBST(char* args);
    void CMD_TYPE(char* args);
    void CMD_VER(char* args);

    std::list<std::string> history;          // newest first
    std::list<std::string> completion;
    uint16_t completion_index = 0;
    uint16_t input_handle = 0;
    BatchFile* batch = nullptr;              // innermost running batch file; not owned
    bool echo = true;
    bool exit = false;
    bool call = false;
    bool is_root = false;                    // the first shell: end of input puts CON back

private:
    // End of file on a redirected handle 0: a file, or a device other than the console.
    bool InputAtEnd();
    bool StartBatch(const char* found, const char* invoked, const char* args);
    void StartExecutable(const char* found, const char* args);
};

using ShellCommandHandler = void (DOS_Shell::*)(char* args);
// Points the DTA at the kernel's spare one for a command's search and puts the caller's back
// however the command ends.
class ShellSearchDta {
public:
    ShellSearchDta();
    ~ShellSearchDta();
    ShellSearchDta(const ShellSearchDta&) = delete;
    ShellSearchDta& operator=(const ShellSearchDta&) = delete;
    uint32_t Linear() const;   // the spare DTA's address

private:
    uint32_t saved_;
};

struct ShellCommand {
    const char* name;
    uint32_t hidden;   // 1: listed only by HELP /ALL
    ShellCommandHandler handler;
    const char* help;
};
// DEL's and DIR's pattern: "." is every file, ".TXT" every .TXT file; others are unchanged.
std::string ExpandDotPattern(const char* pattern);

extern const ShellCommand ShellCommandTable[];   // ends with a null name
const ShellCommand* SHELL_FindCommand(const char* word);

// One running batch file of a shell. It is opened and closed around every line; the byte
// position is its only reading state, so the file may change while it runs.
class BatchFile {
public:
    // Null when the file cannot be opened (a message has been printed).
    static BatchFile* Open(DOS_Shell* shell, const char* found, const char* invoked, const char* args);
    virtual ~BatchFile();
    BatchFile(const BatchFile&) = delete;
    BatchFile& operator=(const BatchFile&) = delete;

    // The next expanded line (at most SHELL_LINE_SIZE - 1 characters), or false when the file
    // has ended; then the object has deleted itself.
    virtual bool NextLine(char* line);
    bool JumpToLabel(const char* label);   // on false the object has deleted itself
    void ShiftArgs();

    uint16_t handle = 0;
    uint32_t position = 0;
    bool saved_echo = true;
    DOS_Shell* shell;
    BatchFile* enclosing;
    CmdArgs arguments;
    std::string file_name;

private:
    BatchFile(DOS_Shell* shell, const char* canonical, const char* invoked, const char* args);
    bool OpenFile();
};

// Lines of Z:\AUTOEXEC.BAT, owned by the module that installs them.
class AutoexecLine {
public:
    AutoexecLine() = default;
    ~AutoexecLine() { Remove(); }
    AutoexecLine(const AutoexecLine&) = delete;
    AutoexecLine& operator=(const AutoexecLine&) = delete;

    void Install(const std::string& text);
    void InstallFirst(const std::string& text);
    void Remove();

    bool installed = false;
    std::string text;
};

class AUTOEXEC final : public Module_base {
public:
    explicit AUTOEXEC(Section* sec);
    ~AUTOEXEC() override;

private:
    AutoexecLine holders_[17];
    AutoexecLine echo_holder_;
};

void AUTOEXEC_Create(Section* sec);
void AUTOEXEC_RebuildFile();
// The file's current bytes (for tools and tests).
std::string AUTOEXEC_FileText();
void AUTOEXEC_ResetProcessState();

void SHELL_Start();
uintptr_t SHELL_StopCallback();
void SHELL_MakeShell(Program** out);
void SHELL_RegisterMessages();

extern DOS_Shell* RootShell;
