// The interactive shell's line editor: insert-mode editing, history recall and TAB completion.
// Keys are bytes read through DOS from the input handle (an extended key is a 0 byte and its scan
// code); the editor draws the line itself by writing to handle 1.
#include <strings.h>

#include <cstring>
#include <iterator>
#include <list>
#include <string>

#include "cmdshell/shell.h"
#include "doskernel/dos.h"
#include "doskernel/dos_dta.h"
#include "doskernel/dos_files.h"

namespace {

constexpr unsigned kRoom = SHELL_LINE_SIZE - 2;   // characters a line may hold
constexpr size_t kMaskWord = 79;

// The segment is in the high word and the offset in the low one: 0x12340010 gives 0x12340 + 0x10 =
// 0x12350.
uint32_t RealToLinear(uint32_t far_pointer) { return ((far_pointer >> 16) << 4) + (far_pointer & 0xFFFF); }

// DOS counts are 16-bit, so longer data goes out in pieces. DOS_WriteHandle puts the number
// written back into n; a failed or short write silently drops the rest.
void WriteBytes(const char* data, size_t count) {
    while (count) {
        uint16_t n = static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count);
        const uint16_t asked = n;
        if (!DOS_WriteHandle(1, reinterpret_cast<const uint8_t*>(data), &n) || n == 0) return;
        data += n;
        count -= n;
        if (n < asked) return;
    }
}

// Moves the screen cursor left without changing what is shown, unlike Erase, which blanks each
// character it passes.
void Backs(size_t count) {
    for (size_t i = 0; i < count; ++i) WriteBytes("\b", 1);
}

void Erase(size_t count) {
    for (size_t i = 0; i < count; ++i) WriteBytes("\b \b", 3);
}

// The comparison is case-sensitive, so it counts on upper-case names from the search.
bool IsProgramName(const char* name) {
    const char* dot = std::strrchr(name, '.');
    return dot && (std::strcmp(dot, ".BAT") == 0 || std::strcmp(dot, ".COM") == 0 || std::strcmp(dot, ".EXE") == 0);
}

}  // namespace

void DOS_Shell::OutputChar(uint8_t c) {
    uint16_t n = 1;
    DOS_WriteHandle(1, &c, &n);
}

// Between keys, cursor <= len, room == kRoom - len, line[len] is 0 and the screen cursor stands at
// cursor. Each key handler has to keep all of these, since later redraws are worked out from them
// alone.
void DOS_Shell::EditLine(char* line) {
    size_t len = 0, cursor = 0;
    size_t room = kRoom;
    line[0] = 0;
    // hist is the entry the next Up will show, one older than the one on screen; the newest entry
    // is at the front. parked tells that the unfinished line has been put in front of them.
    auto hist = history.begin();
    bool parked = false;
    // comp means something only while completion is not empty. A non-empty list makes TAB step to
    // the next name; an empty one makes it search.
    auto comp = completion.begin();

    // One byte from the input handle; false at the end of input. A failing handle is replaced by
    // the console once; when that fails too, input ends.
    auto read_byte = [this](uint8_t& c) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            // Echo is turned off before every read because the editor draws the characters itself;
            // otherwise they would appear twice.
            dos.echo = false;
            uint16_t n = 1;
            // A successful read of zero bytes is the end of input, not an error, so the console is
            // not tried.
            if (DOS_ReadHandle(input_handle, &c, &n)) return n == 1;
            DOS_CloseHandle(input_handle);
            uint16_t handle = 0;
            if (!DOS_OpenPath("con", 2, &handle)) return false;
            input_handle = handle;
        }
        return false;
    };
    auto show = [&](const std::string& text) {
        Erase(cursor);
        const size_t count = text.size() > kRoom ? kRoom : text.size();
        std::memcpy(line, text.data(), count);
        line[count] = 0;
        WriteBytes(line, count);
        len = cursor = count;
        room = kRoom - count;
    };

    // Enter ends the loop by setting room to 0, and a line that has reached kRoom characters ends
    // it in the same way.
    while (room > 0) {
        uint8_t c = 0;
        if (!read_byte(c)) break;
        if (c == 0x00) {
            uint8_t scan = 0;
            if (!read_byte(scan)) break;
            switch (scan) {
            case 0x3D:   // F3: the rest of the newest entry beyond the line's length
                if (!history.empty() && history.front().size() > len) {
                    // Rewriting the tail moves the screen cursor to the end, where the recalled
                    // text belongs. With DIR typed and TYPE A.TXT as the newest entry, F3 adds "E
                    // A.TXT".
                    if (cursor < len) WriteBytes(line + cursor, len - cursor);
                    std::string rest = history.front().substr(len);
                    if (rest.size() > kRoom - len) rest.resize(kRoom - len);
                    std::memcpy(line + len, rest.data(), rest.size());
                    WriteBytes(rest.data(), rest.size());
                    len = cursor = len + rest.size();
                    line[len] = 0;
                    room = kRoom - len;
                }
                break;
            case 0x47:   // Home
                Backs(cursor);
                cursor = 0;
                break;
            case 0x48:   // Up
                if (history.empty() || hist == history.end()) break;
                // The first Up saves the typed line at the front so that Down can bring it back.
                // List iterators survive push_front, so hist still points at the newest real
                // entry.
                if (hist == history.begin() && !parked) {
                    history.push_front(std::string(line, len));
                    parked = true;
                }
                show(*hist);
                ++hist;
                break;
            case 0x4B:   // Left
                if (cursor > 0) {
                    Backs(1);
                    --cursor;
                }
                break;
            case 0x4D:   // Right
                if (cursor < len) {
                    WriteBytes(line + cursor, 1);
                    ++cursor;
                }
                break;
            case 0x4F:   // End
                WriteBytes(line + cursor, len - cursor);
                cursor = len;
                break;
            case 0x50:   // Down
                if (history.empty() || hist == history.begin()) break;
                --hist;
                // Only one step from the front means the parked line is already showing. It leaves
                // the list, and hist is moved off it first because pop_front would make the
                // iterator invalid.
                if (hist == history.begin()) {
                    ++hist;
                    if (parked) {
                        history.pop_front();
                        parked = false;
                    }
                    break;
                }
                // hist is one past the entry on screen, so the newer neighbour is two steps back.
                // With typed, B, A in the list and B showing, hist goes from A to B to typed, then
                // rests on B.
                --hist;
                show(*hist);
                ++hist;
                break;
            case 0x53:   // Delete
                if (cursor < len) {
                    // The count of len - cursor takes in the terminating zero. On screen the tail
                    // is now one shorter, so a space covers its old last character before the
                    // cursor goes back.
                    std::memmove(line + cursor, line + cursor + 1, len - cursor);
                    --len;
                    WriteBytes(line + cursor, len - cursor);
                    WriteBytes(" \b", 2);
                    Backs(len - cursor);
                    ++room;
                }
                break;
            default:
                break;
            }
            continue;
        }
        switch (c) {
        case 0x08:   // backspace
            if (cursor > 0) {
                std::memmove(line + cursor - 1, line + cursor, len - cursor + 1);
                --cursor;
                --len;
                // Deleting C from ABCD with the cursor after it steps back once, writes D and a
                // space, then steps back two, leaving the cursor between B and D.
                Backs(1);
                WriteBytes(line + cursor, len - cursor);
                WriteBytes(" ", 1);
                Backs(len - cursor + 1);
                ++room;
            }
            completion.clear();
            break;
        case 0x09: {   // TAB
            if (!completion.empty()) {
                if (++comp == completion.end()) comp = completion.begin();
            } else {
                const bool dirs_only = len >= 3 && strncasecmp(line, "CD ", 3) == 0;
                const char* blank = std::strrchr(line, ' ');
                const size_t word = blank ? static_cast<size_t>(blank - line) + 1 : 0;
                size_t index = word;
                // Only the part after the last separator is replaced, so the directory stays: in
                // "TYPE SUB\RE" the word starts at 5 and the completion at 9.
                if (const char* bs = std::strrchr(line + index, '\\')) index = static_cast<size_t>(bs - line) + 1;
                if (const char* sl = std::strrchr(line + index, '/')) index = static_cast<size_t>(sl - line) + 1;
                completion_index = static_cast<uint16_t>(index);

                std::string mask(line + word, std::min(len - word, kMaskWord));
                const size_t dot = mask.rfind('.');
                // A dot counts only in the last path component: READ.T searches for READ.T*, but
                // ..\AB searches for ..\AB*.*, as its dots belong to the directory.
                bool after_dot = dot != std::string::npos;
                for (const char sep : {'\\', '/', ':'}) {
                    const size_t at = mask.rfind(sep);
                    if (after_dot && at != std::string::npos && at > dot) after_dot = false;
                }
                mask += after_dot ? "*" : "*.*";

                // The search writes its results to the current DTA, so a scratch one is set for
                // its duration. The old one has to be restored on every way out, including when
                // nothing matches.
                const uint32_t saved_dta = DOS_CurrentDta();
                DOS_SetCurrentDta(dos.tables.temp_dta);
                const DiskTransferArea dta(RealToLinear(dos.tables.temp_dta));
                std::list<std::string> programs;
                for (bool found = DOS_FindFirst(mask.c_str(), 0xFFF7); found; found = DOS_FindNext()) {
                    char name[13] = {};
                    uint32_t size = 0;
                    uint16_t date = 0, time = 0;
                    uint8_t attributes = 0;
                    dta.GetResult(name, &size, &date, &time, &attributes);
                    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
                    if (dirs_only) {
                        if (attributes & 0x10) completion.emplace_back(name);
                    } else if (IsProgramName(name)) {
                        programs.emplace_back(name);
                    } else {
                        completion.emplace_back(name);
                    }
                }
                // Programs are offered before other names, each group in search order. After CD
                // the programs list is empty and this changes nothing.
                completion.splice(completion.begin(), programs);
                DOS_SetCurrentDta(saved_dta);
                if (completion.empty()) break;
                comp = completion.begin();
            }
            const std::string& entry = *comp;
            // A name that would not fit behind the completion index is not offered.
            if (entry.empty() || completion_index + entry.size() > kRoom) break;
            if (cursor > completion_index) Erase(cursor - completion_index);
            std::memcpy(line + completion_index, entry.data(), entry.size());
            len = cursor = completion_index + entry.size();
            line[len] = 0;
            WriteBytes(entry.data(), entry.size());
            room = kRoom - len;
            break;
        }
        // Ignored so that input with CR LF line ends gives one line each: the CR ends the edit,
        // and the LF is the first byte the next edit reads.
        case 0x0A:
            break;
        case 0x0D:
            OutputChar('\n');
            room = 0;
            continue;
        case 0x1B:   // ESC: start again on a fresh line
            // The abandoned text stays on screen, marked with a backslash, and editing goes on in
            // the row below.
            WriteBytes("\\\n", 2);
            len = cursor = 0;
            line[0] = 0;
            room = kRoom;
            completion.clear();
            break;
        default:
            completion.clear();
            if (cursor < len) {
                // The space makes room on screen for the new character. Typing B between A and C
                // writes " C", steps back two, and the B below overwrites the space; the buffer
                // shifts likewise, with its zero.
                WriteBytes(" ", 1);
                WriteBytes(line + cursor, len - cursor);
                Backs(len - cursor + 1);
                std::memmove(line + cursor + 1, line + cursor, len - cursor + 1);
                ++len;
            } else {
                ++len;
                line[len] = 0;
            }
            line[cursor] = static_cast<char>(c);
            OutputChar(c);
            ++cursor;
            --room;
            break;
        }
    }
    line[len] = 0;
    // The parked line was only a stand-in while the history was browsed.
    if (parked) history.pop_front();
    // Empty lines are not remembered. Removing the parked line first keeps an unfinished text from
    // staying in the history beside the final one.
    if (len) history.emplace_front(line, len);
    completion.clear();
}
