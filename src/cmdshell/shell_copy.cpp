// COPY: copies and joins files, with wildcards, '+' concatenation and directory targets.
//
// A copy never empties its own source: before a target is created or appended to, its name is
// compared with the source's (canonical DOS names, and on host-directory drives the host file's
// device and inode, since two drive letters may stand for one directory). A target that is left
// short by a failed read or write is removed (or, when it existed before, cut back to its old end)
// and not counted.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cmdshell/shell.h"
#include "doskernel/dos.h"
#include "doskernel/dos_dta.h"
#include "doskernel/dos_files.h"
#include "doskernel/drive_local.h"
#include "doskernel/drives.h"
#include "machine/host.h"
#include "machine/messages.h"
#include "machine/runloop.h"

namespace {

struct CopySource {
    std::string name;
    bool concat = false;   // a '+' followed the name
};

constexpr size_t COPY_SOURCE_MAX = 511;
constexpr uint16_t COPY_PIECE = 32768;
constexpr uint16_t SEARCH_ALL_BUT_LABELS = 0xFFF7;
constexpr uint16_t DEVICE_INFO_IS_DEVICE = 0x80;

// One buffer for every copy, kept off the stack.
uint8_t copy_buffer[COPY_PIECE];

struct HostIdentity {
    dev_t device;
    ino_t inode;
};

// The host file behind a DOS name on a host-directory drive.
bool HostIdentityOf(const char* name, HostIdentity* id) {
    std::string host;
    if (!LOCALDRIVE_HostPathOfName(name, host)) return false;
    struct stat st {};
    if (stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    id->device = st.st_dev;
    id->inode = st.st_ino;
    return true;
}

bool SameFile(const char* a, const char* b) {
    char full_a[DOS_PATHLENGTH + 3], full_b[DOS_PATHLENGTH + 3];
    if (DOS_TrueName(a, full_a) && DOS_TrueName(b, full_b) && std::strcmp(full_a, full_b) == 0) return true;
    HostIdentity id_a{}, id_b{};
    return HostIdentityOf(a, &id_a) && HostIdentityOf(b, &id_b) && id_a.device == id_b.device &&
           id_a.inode == id_b.inode;
}

// One part (name or extension) of a wildcard target for one source part: '?' keeps the source's
// character at that place, '*' takes the rest of the source's part.
std::string SubstitutePart(const std::string& pattern, const std::string& source) {
    std::string out;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '*') {
            if (i < source.size()) out += source.substr(i);
            break;
        }
        if (pattern[i] == '?') {
            if (i < source.size()) out += source[i];
            continue;
        }
        out += pattern[i];
    }
    return out;
}

// The target's last part with its wildcards filled in from a found entry's name.
std::string SubstituteWildcards(const std::string& target, const char* entry) {
    const size_t slash = target.rfind('\\');
    const size_t start = slash == std::string::npos ? 0 : slash + 1;
    const std::string pattern = target.substr(start);
    const size_t pattern_dot = pattern.find('.');
    const std::string name = entry;
    const size_t name_dot = name.find('.');
    std::string made = SubstitutePart(pattern.substr(0, pattern_dot), name.substr(0, name_dot));
    if (pattern_dot != std::string::npos) {
        const std::string ext = SubstitutePart(pattern.substr(pattern_dot + 1),
                                               name_dot == std::string::npos ? "" : name.substr(name_dot + 1));
        if (!ext.empty()) made += "." + ext;
    }
    return target.substr(0, start) + made;
}

bool HasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// Whether a part of a join, a name or a pattern, stands for the target file. A pattern is
// searched through the DTA, so no other search may be under way.
bool JoinPartNames(const std::string& part, const std::string& target, const DiskTransferArea& dta) {
    if (!HasWildcard(part)) return SameFile(part.c_str(), target.c_str());
    char full[DOS_PATHLENGTH + 3];
    if (!DOS_TrueName(part.c_str(), full) || !DOS_FindFirst(part.c_str(), SEARCH_ALL_BUT_LABELS)) return false;
    if (char* last = std::strrchr(full, '\\')) last[1] = '\0';
    char entry[13] = {};
    uint32_t size = 0;
    uint16_t date = 0, time = 0;
    uint8_t attributes = 0;
    do {
        dta.GetResult(entry, &size, &date, &time, &attributes);
        if (!(attributes & DOS_ATTR_DIRECTORY) && SameFile((std::string(full) + entry).c_str(), target.c_str()))
            return true;
    } while (DOS_FindNext());
    return false;
}

}  // namespace

void DOS_Shell::CMD_COPY(char* args) {
    if (HelpRequested(args, "COPY")) return;
    char* text = SkipLeadingBlanks(args);
    const ShellSearchDta search;
    const DiskTransferArea dta(search.Linear());

    // Binary, text and verify modes and the overwrite prompt make no difference here.
    while (TakeSlashSwitch(text, "B")) {}
    while (TakeSlashSwitch(text, "T")) {}
    while (TakeSlashSwitch(text, "A")) {}
    TakeSlashSwitch(text, "Y");
    TakeSlashSwitch(text, "-Y");
    if (char* slash = FirstSlashSwitch(text)) {
        Print(MSG_Lookup("SHELL_ILLEGAL_SWITCH"), slash);
        return;
    }

    char entry[13] = {};
    uint32_t size = 0;
    uint16_t date = 0, time = 0;
    uint8_t attributes = 0;

    std::vector<CopySource> sources;
    char* cursor = text;
    while (*(cursor = SkipLeadingBlanks(cursor)) != '\0') {
        const std::string word = NextWord(&cursor);
        size_t at = 0;
        while (true) {
            const size_t plus = word.find('+', at);
            std::string part = word.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
            if (part.size() > COPY_SOURCE_MAX) part.resize(COPY_SOURCE_MAX);
            const bool concat = plus != std::string::npos;
            if (part.empty() && !sources.empty()) {
                // "A + B" and "A+ B" join as "A+B" does.
                if (concat) sources.back().concat = true;
            } else {
                // A directory name stands for its files. A pattern never does, whatever it
                // finds first.
                if (!part.empty() && part.back() != ':' && !HasWildcard(part) &&
                    DOS_FindFirst(part.c_str(), SEARCH_ALL_BUT_LABELS)) {
                    dta.GetResult(entry, &size, &date, &time, &attributes);
                    if (attributes & DOS_ATTR_DIRECTORY) part += "\\*.*";
                }
                sources.push_back({part, concat});
            }
            if (!concat) break;
            at = plus + 1;
        }
    }
    if (sources.empty() || sources[0].name.empty()) {
        Print("%s", MSG_Lookup("SHELL_MISSING_PARAMETER"));
        return;
    }

    CopySource target{".", true};
    if (sources.size() >= 2 && !sources[sources.size() - 2].concat) {
        target = sources.back();
        sources.pop_back();
    }

    unsigned copied = 0;
    CopySource previous;
    // Whether this command created the target a concatenation appends to (else it was there).
    bool target_is_ours = false;
    for (size_t i = 0; i < sources.size(); previous = sources[i], ++i) {
        const CopySource& source = sources[i];
        if (!previous.concat && source.concat && target.concat) {
            // COPY A+B: A is the target and B is appended to it.
            target = source;
            target_is_ours = false;
            continue;
        }
        char source_full[DOS_PATHLENGTH + 3], target_full[DOS_PATHLENGTH + 3];
        if (!DOS_TrueName(source.name.c_str(), source_full) || !DOS_TrueName(target.name.c_str(), target_full)) {
            Print("%s", MSG_Lookup("SHELL_ILLEGAL_PATH"));
            return;
        }
        if (char* last = std::strrchr(source_full, '\\')) last[1] = '\0';
        const std::string source_dir = source_full;
        std::string target_path = target_full;
        // "\*.*" names the directory; other wildcards are filled in per file.
        if (const size_t all = target_path.find("\\*.*"); all != std::string::npos) target_path.resize(all + 1);
        const bool target_wild = HasWildcard(target_path.substr(target_path.rfind('\\') + 1));
        if (!target_wild && target_path.back() != '\\' && DOS_FindFirst(target_path.c_str(), SEARCH_ALL_BUT_LABELS)) {
            dta.GetResult(entry, &size, &date, &time, &attributes);
            if (attributes & DOS_ATTR_DIRECTORY) target_path += '\\';
        }

        // One plain target file: a later part of the join that names it, directly or through a
        // pattern, would be emptied before it is read.
        const bool target_plain = !target_wild && target_path.back() != '\\';
        bool skip_group = false;
        // (When the first part is the target itself, the rest is appended to it.)
        if (!previous.concat && source.concat && target_plain && !JoinPartNames(source.name, target_path, dta)) {
            const std::string* reads_target = nullptr;
            for (size_t j = i + 1; j < sources.size() && sources[j - 1].concat && !reads_target; ++j) {
                if (JoinPartNames(sources[j].name, target_path, dta)) reads_target = &sources[j].name;
            }
            if (reads_target) {
                Print(MSG_Lookup("SHELL_CMD_COPY_ONTO_ITSELF"), reads_target->c_str());
                skip_group = true;
            }
        }
        if (!skip_group) {
            if (!DOS_FindFirst(source.name.c_str(), SEARCH_ALL_BUT_LABELS)) {
                Print(MSG_Lookup("SHELL_CMD_FILE_NOT_FOUND"), source.name.c_str());
                return;
            }
            do {
                dta.GetResult(entry, &size, &date, &time, &attributes);
                if (attributes & DOS_ATTR_DIRECTORY) continue;
                const std::string source_file = source_dir + entry;
                std::string target_file = target_path;
                if (target_path.back() == '\\') target_file += entry;
                else if (target_wild) target_file = SubstituteWildcards(target_path, entry);
                const bool append = previous.concat;

                if (SameFile(source_file.c_str(), target_file.c_str())) {
                    // COPY A+B A appends B to A, as COPY A+B does.
                    if (!append && source.concat) {
                        target_is_ours = false;
                        continue;
                    }
                    Print(MSG_Lookup("SHELL_CMD_COPY_ONTO_ITSELF"), entry);
                    continue;
                }
                if (!append && source.concat && !target_plain) {
                    // COPY A+B B would empty B before reading it. (A pattern among the later parts is
                    // checked before the search when the target is one plain file.)
                    for (size_t j = i + 1; j < sources.size() && sources[j - 1].concat; ++j) {
                        if (HasWildcard(sources[j].name) || !SameFile(sources[j].name.c_str(), target_file.c_str()))
                            continue;
                        Print(MSG_Lookup("SHELL_CMD_COPY_ONTO_ITSELF"), sources[j].name.c_str());
                        skip_group = true;
                        break;
                    }
                    if (skip_group) break;
                }

                uint16_t in = 0, out = 0;
                if (!DOS_OpenPath(source_file.c_str(), 0, &in)) {
                    Print(MSG_Lookup("SHELL_CMD_COPY_FAILURE"), source.name.c_str());
                    continue;
                }
                uint32_t old_end = 0;
                bool opened = false;
                if (!append) {
                    opened = DOS_CreatePath(target_file.c_str(), 0, &out);
                } else if (DOS_OpenPath(target_file.c_str(), 2, &out)) {
                    opened = DOS_SeekHandle(out, &old_end, 2);
                    if (!opened) DOS_CloseHandle(out);
                }
                if (!opened) {
                    DOS_CloseHandle(in);
                    Print(MSG_Lookup("SHELL_CMD_COPY_FAILURE"), target_file.c_str());
                    continue;
                }
                if (!append) target_is_ours = true;

                bool read_failed = false, write_failed = false;
                while (true) {
                    MACHINE_Yield();
                    uint16_t got = COPY_PIECE;
                    if (!DOS_ReadHandle(in, copy_buffer, &got)) {
                        read_failed = true;
                        break;
                    }
                    uint16_t put = got;
                    if (got > 0 && (!DOS_WriteHandle(out, copy_buffer, &put) || put != got)) {
                        write_failed = true;
                        break;
                    }
                    if (got < COPY_PIECE) break;
                }
                // Data the host still buffers may yet be refused (a full disk).
                if (!read_failed && !write_failed && !DOS_FlushHandle(out)) write_failed = true;
                DOS_File* out_file = DOS_FileOfHandle(out);
                const bool device = out_file && (out_file->DeviceInfo() & DEVICE_INFO_IS_DEVICE);
                if ((read_failed || write_failed) && !device && append && !target_is_ours) {
                    // Appending to a file that was there before: give it back its old length.
                    uint32_t at = old_end;
                    uint16_t none = 0;
                    if (DOS_SeekHandle(out, &at, 0)) DOS_WriteHandle(out, copy_buffer, &none);
                }
                DOS_CloseHandle(in);
                DOS_CloseHandle(out);
                if (read_failed || write_failed) {
                    if (!device && (!append || target_is_ours)) DOS_DeleteFile(target_file.c_str());
                    Print(MSG_Lookup("SHELL_CMD_COPY_FAILURE"), read_failed ? source.name.c_str() : target_file.c_str());
                    continue;
                }
                Print(" %s\n", entry);
                if (!source.concat) ++copied;
            } while (DOS_FindNext());
        }

        if (skip_group) {
            // The rest of the concatenation would only append to a target never made.
            while (i + 1 < sources.size() && sources[i].concat) ++i;
        }
    }
    Print(MSG_Lookup("SHELL_CMD_COPY_SUCCESS"), copied);
}
