/*
 * Composes AUTOEXEC.BAT in memory from separately held lines and starts the first shell, which
 * runs it. Each holder puts its text in one shared list, and every change rewrites the shared
 * buffer from that list; once RootShell is set, the file is registered anew as well. The AUTOEXEC
 * constructor installs lines in the order they must run: section text, -c commands, mount,
 * program. SHELL_Start then lays out the first process in guest memory and runs a shell on the
 * finished file, so the module has to be created before it.
 */
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <list>
#include <memory>
#include <string>

#include "chipset/memory.h"
#include "cmdshell/shell.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos_psp.h"
#include "doskernel/drive_virtual.h"
#include "frontend/log.h"
#include "machine/callback.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/messages.h"
#include "processor/cpu.h"

namespace {

constexpr size_t kFileSize = 4096;
// Installed after the mount lines and before the line that starts a program, so the mounts are
// done by the time it runs.
constexpr char kSecureLine[] = "z:\\config.com -securemode";

std::list<std::string> lines;            // the file's lines in order
uint8_t file_buffer[kFileSize];
size_t file_length = 0;
std::unique_ptr<AUTOEXEC> autoexec_module;

// "set NAME=value" and "set NAME": the name and, when present, the value.
bool SetLineParts(const std::string& text, std::string& name, std::string& value, bool& has_value) {
    // A bare "set " has nothing to name, hence more than 4 characters are required.
    if (text.size() <= 4 || strncasecmp(text.c_str(), "set ", 4) != 0) return false;
    const std::string rest = text.substr(4);
    // The first '=' splits the text: "set A=B=C" gives the name "A" and the value "B=C".
    const size_t eq = rest.find('=');
    has_value = eq != std::string::npos;
    name = has_value ? rest.substr(0, eq) : rest;
    value = has_value ? rest.substr(eq + 1) : std::string();
    return true;
}

bool HostExists(const std::string& path, struct stat& st) { return stat(path.c_str(), &st) == 0; }

std::string HostCwd() {
    char buf[512];
    // The result is empty when the directory cannot be read or its path does not fit in 512 bytes
    // with the terminator.
    if (!getcwd(buf, sizeof(buf))) return std::string();
    return buf;
}

// A host path pasted into a batch line goes through the shell's parser: '%' would expand and '"'
// would end the quoted name. '%' is doubled; a path with '"' is not used.
bool QuotedForBatch(const std::string& path, std::string& out) {
    if (path.find('"') != std::string::npos) return false;
    // With the quotes included, a%b becomes "a%%b". On refusal out keeps its former content.
    out.assign(1, '"');
    for (char c : path) {
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return true;
}

bool EndsWithCase(const std::string& name, const char* ext) {
    const size_t n = std::strlen(ext);
    // The length test comes first because the pointer to the tail would otherwise start before the
    // name.
    return name.size() >= n && strcasecmp(name.c_str() + name.size() - n, ext) == 0;
}

}  // namespace

void AutoexecLine::Install(const std::string& line) {
    // A holder owns one line at a time; Remove has to come before it can be used again.
    if (installed) FatalExit("autoexec: allready created %s", text.c_str());
    installed = true;
    text = line;
    lines.push_back(line);
    AUTOEXEC_RebuildFile();
    // Without a shell there is no environment to change, and the line takes effect when the batch
    // file runs. With one, the variable is also set directly.
    if (!RootShell) return;
    std::string name, value;
    bool has_value = false;
    if (SetLineParts(line, name, value, has_value)) RootShell->SetEnvVar(name.c_str(), has_value ? value.c_str() : "");
}

// Puts the line ahead of those already present. Unlike Install it leaves the shell's environment
// alone.
void AutoexecLine::InstallFirst(const std::string& line) {
    if (installed) FatalExit("autoexec: allready created %s", text.c_str());
    installed = true;
    text = line;
    lines.push_front(line);
    AUTOEXEC_RebuildFile();
}

void AutoexecLine::Remove() {
    if (!installed) return;
    for (auto it = lines.begin(); it != lines.end();) {
        // Matching is by text and not by owner, so each line equal to this one goes, even if
        // another holder added it.
        if (*it != text) {
            ++it;
            continue;
        }
        std::string name, value;
        bool has_value = false;
        if (RootShell && SetLineParts(*it, name, value, has_value) && has_value) RootShell->SetEnvVar(name.c_str(), "");
        // erase returns the following element, which is why this path does not advance the
        // iterator itself.
        it = lines.erase(it);
    }
    installed = false;
    text.clear();
    AUTOEXEC_RebuildFile();
}

void AUTOEXEC_RebuildFile() {
    // The old entry is withdrawn before the buffer changes and added again at the end with the new
    // length.
    if (RootShell) VDRIVE_RemoveFile("AUTOEXEC.BAT");
    file_length = 0;
    file_buffer[0] = 0;
    for (const std::string& line : lines) {
        // The 3 covers CR, LF and the closing zero: into an empty buffer a line of 4093 bytes
        // still fits, one of 4094 does not. The zero is not part of file_length, and the next line
        // overwrites it.
        if (file_length + line.size() + 3 > kFileSize) FatalExit("SYSTEM:Autoexec.bat file overflow");
        std::memcpy(file_buffer + file_length, line.data(), line.size());
        file_length += line.size();
        file_buffer[file_length++] = '\r';
        file_buffer[file_length++] = '\n';
        file_buffer[file_length] = 0;
    }
    if (RootShell) VDRIVE_AddFile("AUTOEXEC.BAT", file_buffer, static_cast<uint32_t>(file_length));
}

std::string AUTOEXEC_FileText() { return std::string(reinterpret_cast<const char*>(file_buffer), file_length); }

// Slot 0 holds the section text, 1 to 11 the -c commands, 12 and 13 the mount and drive change, 14
// the secure-mode line, 15 the program and 16 the exit. Install appends, so the order of the
// calls, not the slot number, decides the order in the file.
AUTOEXEC::AUTOEXEC(Section* sec) : Module_base(sec) {
    CmdArgs* cmd = the_config ? the_config->cmdline : nullptr;
    const auto* section = dynamic_cast<Section_line*>(sec);
    const bool secure = cmd && cmd->HasSwitch("-securemode", true);
    if (!secure && !(cmd && cmd->HasSwitch("-noautoexec", true)) && section) {
        const std::string& data = section->data;
        // The shell echoes batch lines that do not begin with '@'. An "@echo off" in front keeps
        // even the section's own "echo off" from being shown.
        if (strncasecmp(data.c_str(), "echo off", 8) == 0 || strncasecmp(data.c_str(), "@echo off", 9) == 0)
            echo_holder_.InstallFirst("@echo off");
        // The section's lines end in "\n"; the file's lines end in "\r\n" like every other line.
        std::string text = data;
        // RebuildFile ends each entry with CR LF, so one final "\n" is dropped here. The whole
        // section, however many lines it has, is a single entry.
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty()) holders_[0].Install(text);
    }
    if (cmd) {
        std::string value;
        unsigned taken = 0;
        // Each pass takes one command off the command line. With taken at 0 to 10 it goes to slots
        // 1 to 11; the twelfth is logged, taken becomes 12 and the loop ends.
        while (cmd->ValueAfter("-c", value, true)) {
            if (taken < 11) holders_[1 + taken].Install(value);
            else GFX_PrintLog("AUTOEXEC: only 11 -c commands are run, not: %s", value.c_str());
            if (++taken >= 12) break;
        }
        // Those after the twelfth stay on the command line; they are not run either.
        bool after_c = false;
        for (const std::string& word : cmd->Args()) {
            if (after_c) GFX_PrintLog("AUTOEXEC: only 11 -c commands are run, not: %s", word.c_str());
            // A "-c" that is itself a value does not start another pair: in "-c -c dir" the second
            // "-c" is logged and "dir" is not.
            after_c = strcasecmp(word.c_str(), "-c") == 0 && !after_c;
        }
    }
    const bool addexit = cmd && cmd->HasSwitch("-exit", true);
    std::string arg;
    if (cmd && cmd->ArgAt(1, arg)) {
        // The argument is tried as given first, then below the current host directory.
        std::string path = arg.substr(0, 511);
        struct stat st {};
        bool found = HostExists(path, st);
        if (!found) {
            path = (HostCwd() + "/" + arg).substr(0, 511);
            found = HostExists(path, st);
        }
        std::string quoted;
        if (found && S_ISDIR(st.st_mode)) {
            if (QuotedForBatch(path, quoted)) {
                holders_[12].Install("MOUNT C " + quoted);
                holders_[13].Install("C:");
                if (secure) holders_[14].Install(kSecureLine);
            }
        } else if (found) {
            // A bare name gets the current directory in front, so the search for the last '/'
            // below cannot fail.
            if (path.find('/') == std::string::npos) path = HostCwd() + "/" + path;
            const size_t cut = path.rfind('/');
            std::string dir = path.substr(0, cut);
            // For "/game.exe" the cut is at 0 and the directory part is empty, so the root itself
            // is mounted.
            if (dir.empty()) dir.assign(1, '/');
            const std::string name = path.substr(cut + 1);
            std::string upper = name;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            if (access(dir.c_str(), F_OK) == 0 && QuotedForBatch(dir, quoted) && !name.empty()) {
                holders_[12].Install("MOUNT C " + quoted);
                holders_[13].Install("C:");
                // The kind of file is its extension, not a text found anywhere in its name.
                std::string quoted_name;
                if (EndsWithCase(upper, ".BAT")) {
                    if (secure) holders_[14].Install(kSecureLine);
                    // CALL keeps this file open: StartBatch deletes the running batch when no call
                    // is in progress, and the exit line would then not be reached.
                    holders_[15].Install("CALL " + upper);
                    if (addexit) holders_[16].Install("exit");
                } else if (EndsWithCase(upper, ".IMG") || EndsWithCase(upper, ".IMA")) {
                    holders_[15].Install("BOOT " + name);
                } else if (EndsWithCase(upper, ".ISO") || EndsWithCase(upper, ".CUE")) {
                    if (secure) holders_[14].Install(kSecureLine);
                    if (QuotedForBatch(name, quoted_name)) holders_[15].Install("IMGMOUNT D " + quoted_name + " -t iso");
                } else {
                    if (secure) holders_[14].Install(kSecureLine);
                    holders_[15].Install(upper);
                    if (addexit) holders_[16].Install("exit");
                }
            }
        }
    } else if (secure) {
        holders_[12].Install(kSecureLine);
    }
    // While RootShell is null the installs above only fill the buffer, so the file is registered
    // here, even when it is empty.
    VDRIVE_AddFile("AUTOEXEC.BAT", file_buffer, static_cast<uint32_t>(file_length));
}

AUTOEXEC::~AUTOEXEC() {
    echo_holder_.Remove();
    for (int i = 16; i >= 0; --i) holders_[i].Remove();
}

void AUTOEXEC_Create(Section* sec) { autoexec_module = std::make_unique<AUTOEXEC>(sec); }

void AUTOEXEC_ResetProcessState() {
    // The module goes first because its holders still edit the list and the buffer as they are
    // removed. The clearing that follows also drops lines held outside the module.
    autoexec_module.reset();
    lines.clear();
    file_length = 0;
    file_buffer[0] = 0;
}

uintptr_t SHELL_StopCallback() { return 1; }

void SHELL_Start() {
    SHELL_RegisterMessages();
    const uint32_t stop = CALLBACK_AllocateSlot();
    CPU_FarJump(false, CB_SEG, CALLBACK_StubOffset(stop), 0);
    CALLBACK_Install(stop, &SHELL_StopCallback, STUB_INT_RET, "shell stop");
    PROGRAMS_MakeFile("COMMAND.COM", &SHELL_MakeShell);

    const uint16_t stack = DOS_AllocPrivate(0x80);
    CPU_SetSegGeneral(SEG_SS, stack);
    // 80h paragraphs are 800h bytes, so the stack starts at its last word. StartExecutable borrows
    // 200h bytes of it for each program.
    guest_regs.esp = 0x7FE;

    constexpr uint16_t psp_seg = 0x118, env_seg = 0x12B;
    // Critical-error handler: a far jump to the old INT 24h vector, at 0118h:0110h.
    const uint32_t old24 = MEMORY_ReadDword(0x24 * 4);
    // EAh is the opcode of a far jump; the old vector, already in offset and segment order, is its
    // operand. It must be read before the vector is replaced below.
    MEMORY_WriteByte(static_cast<uint32_t>(psp_seg + 0x11) << 4, 0xEA);
    MEMORY_WriteDword((static_cast<uint32_t>(psp_seg + 0x11) << 4) + 1, old24);
    MEMORY_WriteDword(0x24 * 4, static_cast<uint32_t>(psp_seg) << 16 | 0x110);
    MEMORY_WriteDword(0x23 * 4, static_cast<uint32_t>(psp_seg) << 16 | 0x0000);

    auto write_mcb = [](uint16_t seg, uint16_t owner, uint16_t size) {
        const uint32_t at = static_cast<uint32_t>(seg) << 4;
        // 4Dh marks a memory block with another one after it.
        MEMORY_WriteByte(at, 0x4D);
        MEMORY_WriteWord(at + 1, owner);
        MEMORY_WriteWord(at + 3, size);
    };
    // Each header sits one paragraph below its block, and sizes are in paragraphs: 118h + 12h =
    // 12Ah, the next header, with the environment at 12Bh. The 12h leave room behind the 10h of
    // the PSP for the jump at 129h.
    write_mcb(0x117, psp_seg, 0x12);
    write_mcb(0x12A, psp_seg, 0x44);

    // An empty string ends the variables; then come a word of 1 and the program's path, as DOS
    // lays it out. sizeof takes in the path's closing zero.
    static const char env[] = "PATH=Z:\\\0COMSPEC=Z:\\COMMAND.COM\0\0\x01\0Z:\\COMMAND.COM";
    const uint32_t env_at = static_cast<uint32_t>(env_seg) << 4;
    for (size_t i = 0; i < sizeof(env); ++i) MEMORY_WriteByte(env_at + static_cast<uint32_t>(i), static_cast<uint8_t>(env[i]));

    ProgramSegmentPrefix psp(psp_seg);
    psp.MakeNew(0);
    // Must precede the opens below, which fill the handle table of the current PSP.
    DOS_SetCurrentPsp(psp_seg);
    uint16_t h = 0;
    DOS_OpenPath("CON", 2, &h);
    DOS_OpenPath("CON", 2, &h);
    // DOS hands out the lowest free handle, so the opens gave 0 and 1. After the two duplications
    // 0, 1 and 2 share one open console, and the last opens become 3 and 4.
    DOS_CloseHandle(0);
    DOS_ForceDupHandle(1, 0);
    DOS_ForceDupHandle(1, 2);
    DOS_OpenPath("CON", 2, &h);
    DOS_OpenPath("CON", 2, &h);
    // A process that is its own parent is how DOS marks the top of the chain.
    psp.SetParent(psp_seg);
    psp.SetEnvironment(env_seg);

    static const char tail[] = "/INIT AUTOEXEC.BAT";
    const uint32_t tail_at = (static_cast<uint32_t>(psp_seg) << 4) + 0x80;
    // The count leaves out the terminator: 18 for this text. Execute looks for the /INIT switch
    // given here.
    MEMORY_WriteByte(tail_at, static_cast<uint8_t>(sizeof(tail) - 1));
    for (uint32_t i = 0; i < 127; ++i)
        MEMORY_WriteByte(tail_at + 1 + i, i < sizeof(tail) ? static_cast<uint8_t>(tail[i]) : 0);
    DOS_SetCurrentDta(static_cast<uint32_t>(psp_seg) << 16 | 0x80);
    DOS_SetCurrentPsp(psp_seg);

    auto* shell = new DOS_Shell;
    shell->is_root = true;
    RootShell = shell;
    // Lines installed from now on re-register the file and reach the environment.
    AUTOEXEC_RebuildFile();
    try {
        shell->Execute();
    } catch (...) {
        // RootShell must not outlive the shell: holders removed later test it before they touch
        // the environment.
        delete shell;
        RootShell = nullptr;
        throw;
    }
    delete shell;
    RootShell = nullptr;
}
