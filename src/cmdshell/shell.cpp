/*
 * Reads command lines from a batch file or the console and carries them out. Execute is the main
 * loop; ProcessLine takes out redirections and swaps handles 0 and 1 around RunCommand, which
 * tries internal commands, then programs and batch files, then configuration settings.
 * StartExecutable crosses into the guest by issuing the DOS EXEC call, with its parameters on the
 * guest stack. The methods share the echo flag and the chain of open batch files, and lines are
 * edited in place in buffers of SHELL_LINE_SIZE bytes.
 */
#include "cmdshell/shell.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_devices.h"
#include "doskernel/dos_fcb.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos_psp.h"
#include "frontend/log.h"
#include "machine/callback.h"
#include "machine/config.h"
#include "machine/messages.h"
#include "machine/runloop.h"
#include "machine/version.h"
#include "processor/cpu.h"

namespace {

// Compares directly, so bytes of 80h and above never count as blank and the locale has no
// influence.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Trims blank characters at both ends, in place.
void Trim(char* line) {
    size_t len = std::strlen(line);
    while (len > 0 && IsBlank(line[len - 1])) line[--len] = 0;
    size_t start = 0;
    while (line[start] && IsBlank(line[start])) ++start;
    // The move includes the terminator: "  dir " is first cut to length 5, then 5 - 2 + 1 = 4
    // bytes move down.
    if (start) std::memmove(line, line + start, len - start + 1);
}

// Appends at most what fits in a buffer of SHELL_LINE_SIZE bytes.
void CopyBounded(char* out, const char* text) {
    std::strncpy(out, text, SHELL_LINE_SIZE - 1);
    // strncpy leaves no terminator when it has to cut the text.
    out[SHELL_LINE_SIZE - 1] = 0;
}

struct Redirection {
    std::string input, output;
    // Kept apart from the names because a '>' with nothing after it is still a redirection, with
    // an empty name.
    bool has_input = false, has_output = false, append = false;
    unsigned pipes = 0;
};

// Takes the redirections out of the line; a '|' ends the command text there.
Redirection SplitRedirection(char* line) {
    Redirection r;
    // The line is compacted in place; out never passes in. "dir >> list.txt /w" leaves "dir  /w",
    // with output "list.txt" and append set.
    char* out = line;
    const char* in = line;
    bool quoted = false;
    auto take_name = [&](const char* stops) {
        while (*in == ' ' || *in == '\t') ++in;
        std::string name;
        while (*in && !std::strchr(stops, *in)) name += *in++;
        // Lets a device be written with its colon: "NUL:" is opened as "NUL".
        if (!name.empty() && name.back() == ':') name.pop_back();
        return name;
    };
    while (*in) {
        const char c = *in;
        // Inside quotes the redirection characters are plain text; a quote that is never closed
        // protects the rest of the line.
        if (quoted && c != '"') {
            *out++ = *in++;
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            *out++ = *in++;
        } else if (c == '<') {
            ++in;
            r.input = take_name(" \t>|");
            r.has_input = true;
        } else if (c == '>') {
            ++in;
            // The last '>' decides: ">> a > b" writes to b without appending.
            r.append = false;
            if (*in == '>') {
                r.append = true;
                ++in;
            }
            r.output = take_name(" \t<|");
            r.has_output = true;
        } else if (c == '|') {
            // The zero ends the command text, but the scan goes on, so a redirection behind the
            // '|' is still picked up.
            ++r.pipes;
            *out++ = 0;
            ++in;
        } else {
            *out++ = *in++;
        }
    }
    *out = 0;
    return r;
}

bool HandleOpen(uint16_t handle) {
    return ProgramSegmentPrefix(DOS_CurrentPsp()).FileHandle(handle) != PSP_FREE_HANDLE;
}

// The console lands on the lowest free handle. Callers choose the handle by what they close or
// fill beforehand.
void OpenCon() {
    uint16_t h = 0;
    DOS_OpenPath("con", 2, &h);
}

bool HasExtension(const std::string& name, const char* ext) {
    return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ext) == 0;
}

char found_path[84];   // FindInPath's result; the next search overwrites it

}  // namespace

// Set while SHELL_Start runs the first shell. The autoexec code takes a non-null value as the sign
// that there is an environment to update.
DOS_Shell* RootShell = nullptr;

DOS_Shell::DOS_Shell() = default;
DOS_Shell::~DOS_Shell() = default;

void SHELL_MakeShell(Program** out) { *out = new DOS_Shell; }

void DOS_Shell::PrintPrompt() {
    char dir[DOS_PATHLENGTH] = {};
    const uint8_t drive = DOS_CurrentDrive();
    // The drive number counts from 0 for A, while the directory call counts from 1 and takes 0 as
    // the current drive. The directory comes without a leading backslash, so the format below
    // supplies it.
    DOS_GetCurrentDir(static_cast<uint8_t>(drive + 1), dir);
    Print("%c:\\%s>", 'A' + drive, dir);
}

void DOS_Shell::SyntaxError() { Print("%s", MSG_Lookup("SHELL_SYNTAXERROR")); }

// Called after an empty line, to tell a bare Enter from input that has run out.
bool DOS_Shell::InputAtEnd() {
    DOS_File* file = DOS_FileOfHandle(input_handle);
    if (!file) return false;
    const uint16_t info = file->DeviceInfo();
    // The console waits for keys; other devices (NUL, a printer) end when a read gives nothing.
    if ((info & 0x80) && (info & 0x01)) return false;
    uint8_t probe = 0;
    uint16_t count = 1;
    if (!DOS_ReadHandle(input_handle, &probe, &count)) return true;
    if (count == 0) return true;
    if (info & 0x80) return false;
    // The probe took one byte from the file; the seek gives it back, so the next line is read
    // whole.
    uint32_t back = 0xFFFFFFFFu;   // one byte back from the current position
    DOS_SeekHandle(input_handle, &back, 1);
    return false;
}

void DOS_Shell::Execute() {
    std::string rest;
    if (cmd->RestAfter("/C", rest)) {
        char line[SHELL_LINE_SIZE];
        const char* text = rest.c_str();
        while (*text == ' ') ++text;
        CopyBounded(line, text);
        line[std::strcspn(line, "\r\n")] = 0;
        // A separate shell object gives the command its own batch chain, so a batch file it starts
        // runs without touching this shell's.
        DOS_Shell temp;
        temp.echo = echo;
        temp.ProcessLine(line);
        // An exit can stop the run early. The loop after it closes what is still open and relies
        // on each deletion moving batch on to the next one.
        temp.RunBatchToEnd();
        while (temp.batch) delete temp.batch;
        return;
    }
    Print(MSG_Lookup("SHELL_STARTUP_BEGIN"), VELMOR_VERSION);
    if (machine_kind == MK_CGA) Print("%s", MSG_Lookup("SHELL_STARTUP_CGA"));
    if (machine_kind == MK_HERCULES) Print("%s", MSG_Lookup("SHELL_STARTUP_HERC"));
    Print("%s", MSG_Lookup("SHELL_STARTUP_END"));

    std::string init;
    if (cmd->ValueAfter("/INIT", init, true)) {
        char line[SHELL_LINE_SIZE];
        CopyBounded(line, init.c_str());
        // For a batch file this only opens it; the loop below then runs its lines.
        ProcessLine(line);
    }
    char line[SHELL_LINE_SIZE];
    while (!exit) {
        if (batch) {
            if (batch->NextLine(line)) {
                if (echo && line[0] != '@') {
                    PrintPrompt();
                    PrintRaw(line);
                    PrintRaw("\r\n");
                }
                ProcessLine(line);
                // echo is tested again because the command just run may have changed it.
                if (echo) PrintRaw("\r\n");
            }
            // Going round again tests batch afresh: a calling batch file continues, or the console
            // takes over.
            continue;
        }
        if (echo) PrintPrompt();
        // Lets an edit that delivers nothing read as an empty line.
        line[0] = 0;
        EditLine(line);
        if (line[0] == 0 && InputAtEnd()) {
            // Redirected input has run out: a secondary shell ends as EXIT would; the first
            // shell takes its input from the console again.
            if (!is_root) break;
            DOS_CloseHandle(input_handle);
            OpenCon();
            continue;
        }
        BatchFile* before = batch;
        ProcessLine(line);
        // A batch file that has just been started prints its own lines, so the blank line is left
        // out then.
        if (echo && !(batch && batch != before)) PrintRaw("\r\n");
    }
    while (batch) delete batch;
}

// Runs batch lines only and never asks the console for input, so a /C shell ends with its command.
void DOS_Shell::RunBatchToEnd() {
    char line[SHELL_LINE_SIZE] = {};
    while (batch && !exit) {
        if (!batch->NextLine(line)) return;
        if (echo && line[0] != '@') {
            PrintPrompt();
            PrintRaw(line);
            PrintRaw("\r\n");
        }
        ProcessLine(line);
    }
}

// The line is changed in place: '@' is blanked, the ends are trimmed and redirections are cut out.
// Handles 0 and 1 are swapped before the command and put back after it.
void DOS_Shell::ProcessLine(char* line) {
    if (line[0] == '@') line[0] = ' ';
    Trim(line);
    Redirection r = SplitRedirection(line);
    if (r.pipes > 1) GFX_PrintLog("SHELL:Multiple command on 1 line not supported");
    // These record whether the handles were open before, so that a shell started with one of them
    // closed gets it back closed.
    bool had_in = true, had_out = true;
    if (r.has_input || r.has_output) {
        had_in = HandleOpen(0);
        had_out = HandleOpen(1);
    }
    bool input_done = false;
    if (r.has_input) {
        uint16_t h = 0;
        if (DOS_OpenPath(r.input.c_str(), 0, &h)) {
            // This first open is only a trial: if the file is missing, handle 0 stays as it was.
            // Once the trial handle and handle 0 are closed, the second open lands on 0.
            DOS_CloseHandle(h);
            GFX_PrintLog("SHELL:Redirect input from %s", r.input.c_str());
            if (had_in) DOS_CloseHandle(0);
            DOS_OpenPath(r.input.c_str(), 0, &h);
            input_done = true;
        } else {
            r.has_input = false;
        }
    }
    if (r.has_output) {
        GFX_PrintLog("SHELL:Redirect output to %s", r.output.c_str());
        if (had_out) DOS_CloseHandle(1);
        bool temp_con = false;
        // With handle 0 free the output file would land there instead of on 1, so a temporary
        // console fills the gap until the file is open.
        if (!HandleOpen(0) && !input_done) {
            OpenCon();
            temp_con = true;
        }
        uint16_t h = 0;
        bool ok = false;
        if (r.append) {
            if (DOS_OpenPath(r.output.c_str(), 2, &h)) {
                uint32_t pos = 0;
                // Offset 0 from the end, so writing continues after the existing text.
                DOS_SeekHandle(h, &pos, 2);
                ok = true;
            } else {
                ok = DOS_CreatePath(r.output.c_str(), 0x20, &h);
            }
        } else {
            uint16_t status = 0;
            // Action 12h truncates an existing file and creates a missing one; 20h is the archive
            // attribute.
            ok = DOS_OpenExtended(r.output.c_str(), 2, 0x20, 0x12, &h, &status);
        }
        // If the file cannot be opened, the console returns to handle 1 and the command still
        // runs.
        if (!ok && had_out) OpenCon();
        if (temp_con) DOS_CloseHandle(0);
    }
    RunCommand(line);
    // Input is restored before output: with handle 0 filled again, the console opened for output
    // lands on 1.
    if (input_done) {
        DOS_CloseHandle(0);
        if (had_in) OpenCon();
    }
    if (r.has_output) {
        DOS_CloseHandle(1);
        // The same gap as before: a console fills handle 0 while 1 is reopened and is closed again
        // at the end.
        if (!had_in) OpenCon();
        if (had_out) OpenCon();
        if (!had_in) DOS_CloseHandle(0);
    }
}

const ShellCommand* SHELL_FindCommand(const char* word) {
    for (const ShellCommand* c = ShellCommandTable; c->name; ++c)
        if (strcasecmp(c->name, word) == 0) return c;
    return nullptr;
}

void DOS_Shell::RunCommand(char* line) {
    Trim(line);
    char word[SHELL_LINE_SIZE];
    size_t n = 0;
    char* p = line;
    while (*p && !std::strchr(" \t/=", *p)) {
        // Lets a command run straight into its argument: for "cd.." the word so far is "cd", and
        // its handler gets "..". At the start of a word these characters belong to a path.
        if ((*p == '\\' || *p == '.') && n > 0) {
            word[n] = 0;
            if (const ShellCommand* c = SHELL_FindCommand(word)) {
                (this->*(c->handler))(p);
                return;
            }
        }
        word[n++] = *p++;
    }
    word[n] = 0;
    // Reached for an empty line and for one that begins with '/' or '='; both are ignored without
    // a message.
    if (n == 0) return;
    if (const ShellCommand* c = SHELL_FindCommand(word)) {
        (this->*(c->handler))(p);
        return;
    }
    // A program is looked for before a setting, so it wins when both have the same name.
    if (RunProgram(word, p)) return;
    if (TrySetting(word, p)) return;
    Print(MSG_Lookup("SHELL_EXECUTE_ILLEGAL_COMMAND"), word);
}

// False means the line is still unclaimed and RunCommand goes on to the settings. True only means
// it was dealt with, even if that was an error message.
bool DOS_Shell::RunProgram(const char* name, const char* rest) {
    std::string args;
    if (*rest) {
        // The tail of a program starts with a blank: "prog/x" passes " /x".
        if (*rest != ' ') args = " ";
        args += rest;
        if (args.size() > SHELL_LINE_SIZE - 1) args.resize(SHELL_LINE_SIZE - 1);
    }
    // Only a bare "c:" or "c:\" changes the drive; anything longer is searched for as a program.
    if (std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
        (name[2] == 0 || (name[2] == '\\' && name[3] == 0))) {
        const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
        if (!DOS_SwitchDrive(static_cast<uint8_t>(letter - 'A')))
            Print(MSG_Lookup("SHELL_EXECUTE_DRIVE_NOT_FOUND"), letter);
        return true;
    }
    const char* found = FindInPath(name);
    if (!found) return false;
    // Copied because the searches below overwrite the buffer found points to.
    std::string full = found;
    const size_t dot = full.rfind('.');
    const size_t slash = full.find_last_of("\\:");
    // A dot in a directory name is no extension: in "C:\GAMES.OLD\RUN" the last dot is at 8 and
    // the last backslash at 12.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        // A name without an extension: the program kinds in order.
        if (std::strlen(name) > 79) return false;
        std::string base = name;
        bool any = false;
        for (const char* ext : {".COM", ".EXE", ".BAT"}) {
            if (const char* f = FindInPath((base + ext).c_str())) {
                full = f;
                any = true;
                break;
            }
        }
        if (!any) return false;
    }
    if (HasExtension(full, ".BAT")) return StartBatch(full.c_str(), name, args.c_str());
    if (!HasExtension(full, ".COM") && !HasExtension(full, ".EXE")) return false;
    StartExecutable(full.c_str(), args.c_str());
    return true;
}

bool DOS_Shell::StartBatch(const char* found, const char* invoked, const char* args) {
    const bool saved = echo;
    // Without CALL the new batch file replaces the running one; with CALL the old one stays open
    // beneath it and continues afterwards.
    if (batch && !call) delete batch;
    BatchFile::Open(this, found, invoked, args);   // on failure it has said so; the line is handled
    echo = saved;
    return true;
}

void DOS_Shell::StartExecutable(const char* found, const char* args) {
    const uint16_t sp = static_cast<uint16_t>(guest_regs.esp);
    // Borrows 200h bytes of guest stack: parameter block at 0, program name at 20h, command tail
    // at 100h. From 7FEh the pointer drops to 5FEh. The upper half of ESP is kept.
    const uint16_t new_sp = static_cast<uint16_t>(sp - 0x200);
    guest_regs.esp = (guest_regs.esp & 0xFFFF0000u) | new_sp;
    const uint32_t ss = static_cast<uint32_t>(guest_segs.selector[SEG_SS] & 0xFFFF);
    const uint32_t base = ss << 4;
    // The offset wraps at 64 KB within the stack segment, as real-mode addressing does.
    auto at = [&](uint16_t off) { return base + static_cast<uint16_t>(new_sp + off); };
    for (uint16_t i = 0; i < 0x20; ++i) MEMORY_WriteByte(at(i), 0);
    const size_t name_len = std::strlen(found);
    for (size_t i = 0; i <= name_len && i < 0xDF; ++i)
        MEMORY_WriteByte(at(static_cast<uint16_t>(0x20 + i)), i < name_len ? static_cast<uint8_t>(found[i]) : 0);
    // The full text is kept here because the guest's copy below is cut at 126 characters.
    PROGRAMS_LongCommandLine = args;
    // Count byte, 126 characters and the CR make exactly the 128 bytes of a DOS command tail.
    const size_t tail_len = std::min<size_t>(std::strlen(args), 126);
    MEMORY_WriteByte(at(0x100), static_cast<uint8_t>(tail_len));
    for (size_t i = 0; i < 127; ++i) {
        uint8_t b = 0;
        if (i < tail_len) b = static_cast<uint8_t>(args[i]);
        else if (i == tail_len) b = 0x0D;
        MEMORY_WriteByte(at(static_cast<uint16_t>(0x101 + i)), b);
    }
    const uint16_t psp = DOS_CurrentPsp();
    // The first two parameters go into the PSP's FCBs, the second parse going on where the first
    // stopped.
    const std::string tail(args, tail_len);
    uint16_t used = 0;
    FCB_ParseName(psp, 0x5C, 0, tail.c_str(), &used);
    uint16_t used2 = 0;
    // The limit keeps the second parse inside the string when the first has used it up.
    FCB_ParseName(psp, 0x6C, 0, tail.c_str() + std::min<size_t>(used, tail.size()), &used2);
    // Parameter block: environment 0 (inherit), command tail, the PSP's two FCBs.
    MEMORY_WriteWord(at(0), 0);
    // Far pointers are stored as offset, then segment.
    MEMORY_WriteWord(at(2), static_cast<uint16_t>(new_sp + 0x100));
    MEMORY_WriteWord(at(4), static_cast<uint16_t>(ss));
    MEMORY_WriteWord(at(6), 0x5C);
    MEMORY_WriteWord(at(8), psp);
    MEMORY_WriteWord(at(10), 0x6C);
    MEMORY_WriteWord(at(12), psp);
    const uint32_t saved_eax = guest_regs.eax, saved_ebx = guest_regs.ebx, saved_edx = guest_regs.edx;
    const uint64_t saved_ds = guest_segs.selector[SEG_DS], saved_es = guest_segs.selector[SEG_ES];
    // Function 4B00h loads and runs a program, with the name at DS:DX and the parameter block at
    // ES:BX.
    guest_regs.eax = (guest_regs.eax & 0xFFFF0000u) | 0x4B00;
    guest_regs.edx = (guest_regs.edx & 0xFFFF0000u) | static_cast<uint16_t>(new_sp + 0x20);
    guest_regs.ebx = (guest_regs.ebx & 0xFFFF0000u) | new_sp;
    CPU_SetSegGeneral(SEG_DS, ss);
    CPU_SetSegGeneral(SEG_ES, ss);
    guest_regs.flags &= ~FLAG_IF;
    // Comes back after the program has ended or failed to load; only then may the registers and
    // the borrowed stack be restored.
    CALLBACK_RunRealInt(0x21);
    CPU_SetSegGeneral(SEG_DS, static_cast<uint32_t>(saved_ds));
    CPU_SetSegGeneral(SEG_ES, static_cast<uint32_t>(saved_es));
    guest_regs.eax = saved_eax;
    guest_regs.ebx = saved_ebx;
    guest_regs.edx = saved_edx;
    guest_regs.esp = (guest_regs.esp & 0xFFFF0000u) | sp;
}

// Tries the name as given, then with .COM, .EXE and .BAT, first without and then with each PATH
// entry. The limit of 79 characters keeps every result within found_path.
const char* DOS_Shell::FindInPath(const char* name) {
    const size_t len = std::strlen(name);
    if (len > 79) return nullptr;
    auto try_name = [](const std::string& n) -> const char* {
        if (n.size() > 79 || !DOS_FileExists(n.c_str())) return nullptr;
        std::memcpy(found_path, n.c_str(), n.size() + 1);
        return found_path;
    };
    if (const char* f = try_name(name)) return f;
    for (const char* ext : {".COM", ".EXE", ".BAT"})
        if (const char* f = try_name(std::string(name) + ext)) return f;
    std::string path;
    if (!GetEnvVar("PATH", path)) return nullptr;
    // The lookup returns the whole "PATH=..." string, so the name is cut off first.
    const size_t eq = path.find('=');
    path = eq == std::string::npos ? std::string() : path.substr(eq + 1);
    size_t start = 0;
    // After the last entry start is one past the size, which ends the loop: for "C:\DOS;Z:\", of
    // size 10, it goes 0, 7, 11.
    while (start <= path.size()) {
        size_t end = path.find(';', start);
        if (end == std::string::npos) end = path.size();
        std::string entry = path.substr(start, end - start);
        start = end + 1;
        if (entry.empty()) continue;
        if (entry.size() > 79) entry.resize(79);
        // 77 characters leave room for a backslash and a name of at least one character within the
        // 79.
        if (entry.size() > 77) continue;
        if (entry.back() != '\\') entry += '\\';
        if (entry.size() + len > 79) continue;
        if (const char* f = try_name(entry + name)) return f;
        for (const char* ext : {".COM", ".EXE", ".BAT"})
            if (const char* f = try_name(entry + name + ext)) return f;
    }
    return nullptr;
}

// True means the word named a setting and the line is finished. With text behind it the setting is
// changed, without any its value is printed.
bool DOS_Shell::TrySetting(const char* word, const char* rest) {
    if (!the_config) return false;
    Section* sec = the_config->SectionOfProperty(word);
    if (!sec) return false;
    if (*rest) {
        // The line goes through CONFIG.COM, whose own checks (secure mode among them) apply.
        std::string text = "z:\\config ";
        text += sec->Name();
        text += ' ';
        text += word;
        // The separator comes along with rest: "serial1 dummy" in section "serial" becomes
        // "z:\config serial serial1 dummy".
        text += rest;
        if (text.size() >= 1024) {
            SyntaxError();
            return true;
        }
        char line[SHELL_LINE_SIZE];
        CopyBounded(line, text.c_str());
        RunCommand(line);
        return true;
    }
    // A value that does not exist prints nothing, yet the line still counts as handled.
    const std::string value = sec->QueryValue(word);
    if (value != PROP_NOT_EXIST) Print("%s\n", value.c_str());
    return true;
}

bool DOS_Shell::HelpRequested(char* args, const char* command) {
    char* p = args;
    bool found = false;
    while ((p = std::strstr(p, "/?")) != nullptr) {
        const char after = p[2];
        // The switch has to stand alone: "/?" and "/?/w" match, "/?x" does not, and the search
        // goes on behind it.
        if (after == 0 || after == ' ' || after == '\t' || after == '/') {
            found = true;
            break;
        }
        p += 2;
    }
    if (!found) return false;
    const ShellCommand* entry = SHELL_FindCommand(command);
    const char* key = entry ? entry->help : "";
    Print("%s\n", MSG_Lookup(key));
    const std::string long_key = std::string(key) + "_LONG";
    const char* long_text = MSG_Lookup(long_key.c_str());
    // This is the text a lookup gives for an unknown key. It has 19 characters, so comparing 20
    // includes the terminator and demands a full match.
    if (std::strncmp(long_text, "Message not Found!\n", 20) != 0) {
        Print("%s", long_text);
    } else {
        // The main name: the first table row with the same handler.
        const char* main_name = command;
        // The scan runs through the whole table and keeps the longest name that shares the
        // handler; among equal lengths the earlier one stays.
        if (entry)
            for (const ShellCommand* c = ShellCommandTable; c->name; ++c)
                if (c->handler == entry->handler && std::strlen(c->name) > std::strlen(main_name)) main_name = c->name;
        Print("%s\n", main_name);
    }
    return true;
}
