// DIR: the entries matching a pattern in the order the drive delivers them, with totals.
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

namespace {

// 64 bits wide: free space on a large drive passes 4 GB.
std::string FormatThousands(uint64_t value) {
    std::string digits = std::to_string(value);
    // Positions are counted from the front while the commas go in from the back, so an inserted
    // comma never shifts a place still to come: 1234567 becomes 1234,567 at position 4, then
    // 1,234,567 at position 1, where the loop stops.
    for (size_t at = digits.size(); at > 3; at -= 3) digits.insert(at - 3, 1, ',');
    return digits;
}

}  // namespace

void DOS_Shell::CMD_DIR(char* args) {
    if (HelpRequested(args, "DIR")) return;
    std::string text = args;
    std::string dircmd;
    if (GetEnvVar("DIRCMD", dircmd)) {
        text += ' ';
        // The default switches go behind the typed text and are parsed together with it. If there
        // were no '=', npos + 1 wraps to 0 and the whole string is taken.
        text += dircmd.substr(dircmd.find('=') + 1);
    }
    std::string buffer = text;
    // The added zero bytes give the parser a writable, terminated line of at least two bytes, even
    // when nothing was typed.
    buffer.resize(std::max<size_t>(buffer.size() + 1, 2));
    char* line = buffer.data();

    bool wide = TakeSlashSwitch(line, "W");
    // The result is dropped on purpose: /S changes nothing in the listing, but it has to be taken
    // out of the line or the check below would reject it as illegal.
    TakeSlashSwitch(line, "S");
    bool paged = TakeSlashSwitch(line, "P");
    if (TakeSlashSwitch(line, "WP") || TakeSlashSwitch(line, "PW")) wide = paged = true;
    const bool bare = TakeSlashSwitch(line, "B");
    const bool dirs_only = TakeSlashSwitch(line, "AD");
    if (char* slash = FirstSlashSwitch(line)) {
        Print(MSG_Lookup("SHELL_ILLEGAL_SWITCH"), slash);
        return;
    }

    std::string pattern = TrimBoth(line);
    if (pattern.empty()) pattern = "*.*";
    else if (pattern.back() == ':' || pattern.back() == '\\') pattern += "*.*";
    pattern = ExpandDotPattern(pattern.c_str());
    uint16_t attributes = 0;
    // A plain directory name lists its contents, so GAMES becomes GAMES\*.*. This has to come
    // before the ".*" step below, or the attributes would be asked for GAMES.* instead.
    if (!std::strpbrk(pattern.c_str(), "*?") && DOS_GetFileAttributes(pattern.c_str(), &attributes) &&
        (attributes & DOS_ATTR_DIRECTORY))
        pattern += "\\*.*";
    if (pattern.find('.') == std::string::npos) pattern += ".*";

    char full[DOS_PATHLENGTH + 3];
    if (!DOS_TrueName(pattern.c_str(), full)) {
        Print("%s", MSG_Lookup("SHELL_ILLEGAL_PATH"));
        return;
    }
    // The heading shows the directory alone: C:\GAMES\*.* is cut to C:\GAMES\.
    if (char* last = std::strrchr(full, '\\')) last[1] = '\0';
    if (!bare) Print(MSG_Lookup("SHELL_CMD_DIR_INTRO"), full);

    const ShellSearchDta search;
    const DiskTransferArea dta(search.Linear());
    // The mask has every attribute bit set but 0x08, so hidden and system files and directories
    // are found and volume labels are not.
    if (!DOS_FindFirst(pattern.c_str(), 0xFFF7)) {
        if (!bare) Print(MSG_Lookup("SHELL_CMD_FILE_NOT_FOUND"), pattern.c_str());
        return;
    }

    unsigned files = 0, dirs = 0, wide_entries = 0, shown = 0;
    uint64_t bytes = 0;   // files of FFFFFFFFh bytes each add up past 32 bits
    // Both values stand for 22 screen rows, as a wide row holds five entries (5 * 22 = 110).
    const unsigned page = wide ? 110 : 22;
    do {
        if (DOS_BreakPoll()) return;
        char name[13] = {};
        uint32_t size = 0;
        uint16_t date = 0, time = 0;
        uint8_t attr = 0;
        dta.GetResult(name, &size, &date, &time, &attr);
        const bool is_dir = attr & DOS_ATTR_DIRECTORY;
        // In a do-while loop, continue still runs DOS_FindNext, so the search moves on and the
        // skipped entry enters neither the totals nor the page count.
        if (dirs_only && !is_dir) continue;
        if (bare) {
            if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) Print("%s\n", name);
        } else if (!wide) {
            std::string base = name, ext;
            // "." and ".." stay whole; split at their last dot they would lose it and print as
            // blank or misleading names.
            if (name[0] != '.') {
                if (const size_t dot = base.rfind('.'); dot != std::string::npos) {
                    ext = base.substr(dot + 1);
                    base.resize(dot);
                }
            }
            // These are packed DOS fields. A time of 0x7BC0 gives hour 15 from the top five bits
            // and minute 30 from the next six; the low five bits, the seconds, are not shown.
            const int day = date & 0x1F, month = (date >> 5) & 0x0F, year = 1980 + (date >> 9);
            const int hour = time >> 11, minute = (time >> 5) & 0x3F;
            if (is_dir) {
                Print("%-8s %-3s   %-16s %02d-%02d-%04d %2d:%02d\n", base.c_str(), ext.c_str(), "<DIR>", day, month,
                      year, hour, minute);
            } else {
                Print("%-8s %-3s   %16s %02d-%02d-%04d %2d:%02d\n", base.c_str(), ext.c_str(),
                      FormatThousands(size).c_str(), day, month, year, hour, minute);
            }
        } else {
            if (is_dir) {
                const size_t len = std::strlen(name);
                // The brackets use two of the 16 columns, so an 8-letter name is followed by 6
                // spaces and lines up with the files.
                Print("[%s]%s", name, std::string(len <= 14 ? 14 - len : 0, ' ').c_str());
            } else {
                Print("%-16s", name);
            }
            ++wide_entries;
        }
        if (!bare) {
            if (is_dir) {
                ++dirs;
            } else {
                ++files;
                bytes += size;
            }
        }
        if (paged && ++shown % page == 0) {
            char empty[1] = {0};
            CMD_PAUSE(empty);
        }
    } while (DOS_FindNext());
    // Five entries of 16 columns fill an 80-column row, which wraps by itself; only a part-filled
    // last row needs a line end.
    if (wide && wide_entries % 5 != 0) Print("\n");
    if (bare) return;

    Print(MSG_Lookup("SHELL_CMD_DIR_BYTES_USED"), files, FormatThousands(bytes).c_str());
    const uint8_t drive = dta.SearchDrive();
    // This figure is printed only when the searched drive has no table entry. A drive that exists
    // but cannot report its space shows 0.
    uint64_t free_bytes = 104857600;
    uint16_t bps = 0, total = 0, free_clusters = 0;
    uint8_t spc = 0;
    if (drive < DOS_DRIVES && DriveTable[drive]) {
        free_bytes = 0;
        // The first factor is widened so that the whole product is 64-bit: 4096 * 128 * 65535 is
        // about 34 GB.
        if (DriveTable[drive]->SpaceInfo(&bps, &spc, &total, &free_clusters))
            free_bytes = uint64_t{bps} * spc * free_clusters;
    }
    Print(MSG_Lookup("SHELL_CMD_DIR_BYTES_FREE"), dirs, FormatThousands(free_bytes).c_str());
}
