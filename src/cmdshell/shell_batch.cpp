/*
 * Runs batch files one line at a time: each read opens the file, seeks to the remembered byte
 * offset, takes one line, expands its percent fields and closes the file again. Open makes the new
 * object the shell's innermost batch, and the destructor puts back the enclosing one together with
 * its echo state. An object deletes itself when its file ends, cannot be reopened or lacks a
 * wanted label, so after a false result the caller must not touch it. GOTO and SHIFT act on the
 * innermost batch only.
 */
#include <strings.h>

#include <cstring>
#include <string>

#include "cmdshell/shell.h"
#include "doskernel/dos_files.h"
#include "frontend/log.h"
#include "machine/messages.h"

namespace {

constexpr uint8_t kOpenRead = 0x80;   // read access, not inherited
constexpr size_t kLineMax = SHELL_LINE_SIZE - 1;

// Appends within the line buffer's bound; what does not fit is dropped.
void Append(std::string& out, const char* text, size_t len) {
    if (out.size() >= kLineMax) return;
    // With 4090 characters held, a ten-character piece adds only its first five.
    out.append(text, std::min(len, kLineMax - out.size()));
}

}  // namespace

BatchFile::BatchFile(DOS_Shell* s, const char* canonical, const char* invoked, const char* args)
    : saved_echo(s->echo), shell(s), enclosing(s->batch), arguments(invoked, args), file_name(canonical) {}

BatchFile* BatchFile::Open(DOS_Shell* shell, const char* found, const char* invoked, const char* args) {
    char canonical[DOS_PATHLENGTH + 3] = {};
    uint16_t h = 0;
    if (!DOS_TrueName(found, canonical) || !DOS_OpenPath(canonical, kOpenRead, &h)) {
        // A directory or a vanished file under a batch name: the line fails, the shell goes on.
        GFX_PrintLog("SHELL:Can't open BatchFile %s", canonical[0] ? canonical : found);
        shell->Print(MSG_Lookup("SHELL_EXECUTE_ILLEGAL_COMMAND"), invoked);
        return nullptr;
    }
    // This open only proves that the file can be read; each later read opens it again by its
    // canonical name, which still holds after a change of directory.
    DOS_CloseHandle(h);
    auto* file = new BatchFile(shell, canonical, invoked, args);
    shell->batch = file;
    return file;
}

BatchFile::~BatchFile() {
    shell->batch = enclosing;
    shell->echo = saved_echo;
}

bool BatchFile::OpenFile() {
    if (!DOS_OpenPath(file_name.c_str(), kOpenRead, &handle)) {
        delete this;
        return false;
    }
    return true;
}

bool BatchFile::NextLine(char* line) {
    if (!OpenFile()) return false;
    uint32_t pos = position;
    DOS_SeekHandle(handle, &pos, 0);
    std::string raw;
    for (;;) {
        raw.clear();
        bool got_any = false;
        for (;;) {
            uint8_t c = 0;
            uint16_t n = 1;
            if (!DOS_ReadHandle(handle, &c, &n) || n == 0) break;
            got_any = true;
            if (c == '\n') break;
            // Carriage returns are dropped, so a blank line ending in CR LF comes out empty and is
            // skipped below. Zero bytes are dropped too, which lets the expansion treat the text
            // as a C string.
            if ((c == 0x08 || c == 0x09 || c == 0x1B || c >= 0x20) && raw.size() < kLineMax)
                raw += static_cast<char>(c);
        }
        // No byte at all means end of file; a last line without a newline has set got_any and is
        // still run. The handle is closed here because the destructor does not do it.
        if (!got_any) {
            DOS_CloseHandle(handle);
            delete this;
            return false;
        }
        if (!raw.empty() && raw[0] != ':') break;
    }
    std::string out;
    const char* p = raw.c_str();
    while (*p) {
        if (*p != '%') {
            Append(out, p, 1);
            ++p;
            continue;
        }
        if (p[1] == '%') {
            Append(out, "%", 1);
            p += 2;
        } else if (p[1] == '0') {
            Append(out, arguments.Name().c_str(), arguments.Name().size());
            p += 2;
        } else if (p[1] >= '1' && p[1] <= '9') {
            // Digits win over variable names: %1ABC% gives argument 1, then ABC and a literal
            // percent sign, as no closing one follows.
            std::string arg;
            if (arguments.ArgAt(static_cast<unsigned>(p[1] - '0'), arg)) Append(out, arg.c_str(), arg.size());
            p += 2;
        } else {
            const char* close = std::strchr(p + 1, '%');
            if (!close) {
                Append(out, p, 1);
                ++p;
                continue;
            }
            std::string name(p + 1, close);
            std::string var;
            if (shell->GetEnvVar(name.c_str(), var)) {
                // The variable comes back as NAME=value, so only the part after the first equals
                // sign is inserted; an undefined name expands to nothing.
                const size_t eq = var.find('=');
                if (eq != std::string::npos) Append(out, var.c_str() + eq + 1, var.size() - eq - 1);
            }
            p = close + 1;
        }
    }
    std::memcpy(line, out.c_str(), out.size() + 1);
    uint32_t now = 0;
    DOS_SeekHandle(handle, &now, 1);
    position = now;
    DOS_CloseHandle(handle);
    return true;
}

bool BatchFile::JumpToLabel(const char* label) {
    if (!OpenFile()) return false;
    // Searching from the top lets GOTO jump backwards, and the first matching label wins.
    uint32_t start = 0;
    DOS_SeekHandle(handle, &start, 0);
    for (;;) {
        std::string text;
        bool end = false;
        for (;;) {
            uint8_t c = 0;
            uint16_t n = 1;
            if (!DOS_ReadHandle(handle, &c, &n) || n == 0) {
                end = true;
                break;
            }
            if (c == '\n') break;
            if (c >= 0x20 && text.size() < kLineMax) text += static_cast<char>(c);
        }
        const size_t first = text.find_first_not_of(" \t");
        if (first != std::string::npos && text[first] == ':') {
            // For ":top rest" s becomes 1 and e becomes 4, which gives "top".
            size_t s = first + 1;
            while (s < text.size() && (text[s] == ' ' || text[s] == '\t' || text[s] == '=')) ++s;
            size_t e = s;
            while (e < text.size() && text[e] != ' ' && text[e] != '\t' && text[e] != '=') ++e;
            if (strcasecmp(text.substr(s, e - s).c_str(), label) == 0) {
                uint32_t now = 0;
                DOS_SeekHandle(handle, &now, 1);
                position = now;
                DOS_CloseHandle(handle);
                return true;
            }
        }
        // Tested after the comparison so that a label on an unterminated last line is still found.
        if (end) break;
    }
    DOS_CloseHandle(handle);
    delete this;
    return false;
}

void BatchFile::ShiftArgs() { arguments.Shift(1); }

void DOS_Shell::CMD_CALL(char* args) {
    if (HelpRequested(args, "CALL")) return;
    call = true;
    ProcessLine(args);
    call = false;
}

void DOS_Shell::CMD_GOTO(char* args) {
    if (HelpRequested(args, "GOTO")) return;
    while (*args == ' ' || *args == '\t') ++args;
    if (!batch) return;
    if (*args == ':') ++args;
    std::string label(args, std::strcspn(args, " \t"));
    // An empty label would match a line holding a bare colon in JumpToLabel.
    if (label.empty()) {
        Print("%s", MSG_Lookup("SHELL_CMD_GOTO_MISSING_LABEL"));
        return;
    }
    // On failure batch already points to the enclosing file or is null, so nothing here may use
    // the old object.
    if (!batch->JumpToLabel(label.c_str())) Print(MSG_Lookup("SHELL_CMD_GOTO_LABEL_NOT_FOUND"), label.c_str());
}

void DOS_Shell::CMD_SHIFT(char* args) {
    if (HelpRequested(args, "SHIFT")) return;
    if (batch) batch->ShiftArgs();
}
