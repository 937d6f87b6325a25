// Layout reading, key translation, KEYB and the "keyboardlayout" setting.
#include "doskernel/keyboard_layout.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bios/bios_keyboard.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/drive_local.h"
#include "doskernel/keyboard_layout_data.h"
#include "frontend/log.h"
#include "machine/config.h"
#include "machine/messages.h"
#include "machine/module.h"
#include "machine/programs.h"

namespace {

// The key table has rows 0 to 88. Records for higher scan codes are skipped on loading, and such
// keys are never translated.
constexpr unsigned MAX_SCAN = 88;
constexpr size_t MAX_FILE = 65535;
constexpr size_t DIACRITICS_SIZE = 2048;

// A plane applies when all required bits are set and no forbidden bit is, tested separately for
// the keyboard modifiers and the layout's own user flags.
struct PlaneCondition {
    uint16_t required = 0, forbidden = 0xFFFF, required_user = 0, forbidden_user = 0xFFFF;
};

// Everything a loaded layout needs for translation. Planes 0 and 1 are the plain and shifted
// values; value plane i + 2 belongs to condition planes[i].
struct LayoutState {
    // per key: planes 0-9, the command mask, the key's flags
    std::array<std::array<uint16_t, 12>, MAX_SCAN + 1> keys{};
    std::array<PlaneCondition, 8> planes{};
    uint8_t plane_count = 0;
    // Modifiers that keep a key off the quick path of KEYBLAYOUT_TranslateKey. ReadFile adds the
    // lock bits that some plane requires.
    uint8_t lock_modifiers = 0x0F;
    std::array<uint8_t, DIACRITICS_SIZE> diacritics{};
    uint16_t diacritics_count = 0;
    // The dead key waiting for its partner, as its command value (200 for the first diacritics
    // entry), or 0.
    uint16_t pending = 0;
    uint16_t user_flags = 0;
    std::string file_name = "none";
    // Translation is on. Switching to US clears this and keeps the tables, so switching back needs
    // no file.
    bool foreign = false;
    std::vector<std::string> languages;

    // file_name and foreign survive, since a layout command rereads the same file into the live
    // state. Old diacritics bytes stay too, but a count of 0 puts them out of reach.
    void Reset() {
        for (auto& k : keys) k.fill(0);
        planes.fill(PlaneCondition{});
        lock_modifiers = 0x0F;
        diacritics_count = pending = user_flags = 0;
        languages.clear();
    }
};

// Owned here, and freed by the module's destructor or when a newly loaded state replaces it.
LayoutState* current = nullptr;

// Little-endian and free of alignment needs: B5 01 gives 437. The caller has to make sure that
// both bytes exist.
uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Takes over f and closes it. Content beyond limit is cut off without an error.
std::vector<uint8_t> ReadAll(FILE* f, size_t limit) {
    std::vector<uint8_t> out(limit);
    const size_t got = std::fread(out.data(), 1, limit, f);
    out.resize(got);
    std::fclose(f);
    return out;
}

// One item of an identifier list.
struct Identifier {
    uint16_t number;
    std::string name;
};

// Each item is a two-byte number and a name that runs to a comma or the end of the list. A single
// leftover byte is ignored.
std::vector<Identifier> ParseIdentifiers(const uint8_t* list, size_t length) {
    std::vector<Identifier> out;
    size_t i = 0;
    while (i + 2 <= length) {
        Identifier id{Word(list + i), {}};
        i += 2;
        while (i < length && list[i] != ',') id.name += static_cast<char>(list[i++]);
        ++i;
        out.push_back(std::move(id));
    }
    return out;
}

// With first_only, just the first item's plain name counts. Otherwise every item does, also with
// its number appended: "GR" with number 129 answers to "GR" and "GR129".
bool Matches(const std::vector<Identifier>& ids, const char* name, bool first_only) {
    for (const Identifier& id : ids) {
        if (strcasecmp(id.name.c_str(), name) == 0) return true;
        if (!first_only && id.number != 0 &&
            strcasecmp((id.name + std::to_string(id.number)).c_str(), name) == 0)
            return true;
        if (first_only) break;
    }
    return false;
}

// The body (identifier-list length at offset 0) of the entry of a KCF image matching the name.
bool FindInLibrary(const uint8_t* data, size_t size, const char* name, bool first_only, std::vector<uint8_t>& body) {
    if (size < 7 || std::memcmp(data, "KCF", 3) != 0) return false;
    // The first entry follows a seven-byte header and an extra part whose length is the header's
    // last byte.
    size_t pos = 7 + data[6];
    while (pos + 3 <= size) {
        const size_t length = Word(data + pos);
        const size_t list_length = data[pos + 2];
        if (pos + 3 + list_length > size) return false;
        if (Matches(ParseIdentifiers(data + pos + 3, list_length), name, first_only)) {
            // The copy is not cut at the entry's own length; it may run into following entries, up
            // to MAX_FILE bytes. Later checks therefore test against the body's size, not the
            // entry's.
            const size_t end = std::min(size, pos + 2 + MAX_FILE);
            body.assign(data + pos + 2, data + end);
            return true;
        }
        // The length word does not count itself or the list-length byte, hence the 3. It also
        // guarantees progress when length is 0.
        pos += length + 3;
    }
    return false;
}

// Keeping the size's address means that the value is read at lookup time, not when this table is
// set up.
struct Library {
    const uint8_t* data;
    const uint32_t* size;
};
const Library kBuiltIn[3] = {
    {KEYBLAYOUT_Library1, &KEYBLAYOUT_Library1Size},
    {KEYBLAYOUT_Library2, &KEYBLAYOUT_Library2Size},
    {KEYBLAYOUT_Library3, &KEYBLAYOUT_Library3Size},
};
const char* const kLibraryFiles[3] = {"keyboard.sys", "keybrd2.sys", "keybrd3.sys"};

// The layout's body, or error 1 or 2.
int FindLayout(const char* name, std::vector<uint8_t>& body) {
    const std::string kl = std::string(name) + ".kl";
    if (FILE* f = KEYBLAYOUT_OpenFile(kl.c_str())) {
        const std::vector<uint8_t> file = ReadAll(f, MAX_FILE);
        // A KL file that exists but has a bad header ends the search; the libraries are not tried.
        // The minimum of six bytes leaves at least the list length in the body, which then has the
        // same form as one from FindInLibrary.
        if (file.size() < 6 || std::memcmp(file.data(), "KLF", 3) != 0) return KEYB_INVALID_FILE;
        body.assign(file.begin() + 5, file.end());
        return KEYB_OK;
    }
    std::vector<uint8_t> files[3];
    // A missing file leaves an empty vector, which FindInLibrary turns down for its size.
    for (int i = 0; i < 3; ++i)
        if (FILE* f = KEYBLAYOUT_OpenFile(kLibraryFiles[i])) files[i] = ReadAll(f, 1 << 20);
    // The pass over first names covers all three files before any alias is tried, so a main name
    // in the last file beats an alias in the first. Even an alias here beats the built-in
    // libraries.
    for (bool first_only : {true, false})
        for (const auto& file : files)
            if (FindInLibrary(file.data(), file.size(), name, first_only, body)) return KEYB_OK;
    for (bool first_only : {true, false})
        for (const Library& lib : kBuiltIn)
            if (FindInLibrary(lib.data, *lib.size, name, first_only, body)) return KEYB_OK;
    return KEYB_FILE_NOT_FOUND;
}

// A layout body checked far enough to walk its submappings.
struct Header {
    // Offset just past the identifier list; the table offsets in the submapping records count from
    // here.
    size_t start = 0;   // S
    unsigned submappings = 0, planes = 0;
};

// Success guarantees that all submapping and plane records lie inside the body. With a list of 5
// bytes, start is 6; 2 submappings and 3 planes then need 6 + 20 + 8 * 5 = 66 bytes.
bool ReadHeader(const std::vector<uint8_t>& body, Header& h) {
    if (body.empty()) return false;
    h.start = 1 + body[0];
    if (h.start + 20 > body.size()) return false;
    h.submappings = body[h.start];
    h.planes = std::min<unsigned>(body[h.start + 1], 8);
    return h.start + 20 + 8 * (h.submappings + h.planes) <= body.size();
}

// Lays one submapping over the state: key values merge with those of earlier calls, while
// diacritics are replaced, even by none. ReadHeader must have accepted the body. A false return
// can leave the state half filled, so the caller resets it.
bool ApplySubmapping(LayoutState& st, const std::vector<uint8_t>& body, const Header& h, unsigned index) {
    const uint8_t* rec = body.data() + h.start + 20 + 8 * index;
    const size_t key_offset = Word(rec + 2), dia_offset = Word(rec + 4);
    st.diacritics_count = 0;
    if (dia_offset) {
        size_t pos = h.start + dia_offset, used = 0;
        while (true) {
            if (pos >= body.size()) return false;
            if (body[pos] == 0) break;
            if (pos + 2 > body.size()) return false;
            // An entry is a character, a pair count and the pairs: three pairs take 8 bytes.
            const size_t length = 2 + 2 * body[pos + 1];
            if (pos + length > body.size()) return false;
            // A table that is too large is cut between entries and still accepted, so
            // DiacriticsEntry meets whole entries only.
            if (used + length > DIACRITICS_SIZE) break;
            std::memcpy(st.diacritics.data() + used, body.data() + pos, length);
            used += length;
            pos += length;
            ++st.diacritics_count;
        }
    }
    if (key_offset) {
        size_t pos = h.start + key_offset;
        if (pos > body.size()) return false;
        // Unlike the diacritics, the key table may end with the body instead of a zero byte.
        while (pos < body.size() && body[pos] != 0) {
            if (pos + 3 > body.size()) return false;
            const uint8_t scan = body[pos], flags = body[pos + 1], mask = body[pos + 2];
            // Flags 0x83 mean four values of two bytes each, so the record is 3 + 4 * 2 = 11 bytes
            // long.
            const unsigned count = (flags & 7) + 1, width = (flags & 0x80) ? 2 : 1;
            const size_t length = 3 + count * width;
            if (pos + length > body.size()) return false;
            if (scan <= MAX_SCAN) {
                auto& key = st.keys[scan];
                for (unsigned i = 0; i < count && i < st.plane_count + 2u; ++i) {
                    const uint8_t* v = body.data() + pos + 3 + i * width;
                    // A zero low byte means "not defined here": the value and command bit of an
                    // earlier submapping stay.
                    if (v[0] == 0) continue;
                    key[i] = width == 2 ? Word(v) : v[0];
                    // The bit must be cleared as well as set, because an earlier submapping may
                    // have made this value a command.
                    if (mask & (1u << i)) key[10] |= static_cast<uint16_t>(1u << i);
                    else key[10] &= static_cast<uint16_t>(~(1u << i));
                }
                key[11] = flags;
            }
            pos += length;
        }
    }
    return true;
}

// Fills st from the named layout. With k = -1 the submappings are chosen by code page cp; any
// other k comes from a layout command and names one submapping, laid over number 0.
int ReadFile(LayoutState& st, const char* name, int k, int32_t cp) {
    st.Reset();
    if (k == -1) st.file_name = name;
    // Succeeds with empty tables and foreign untouched, so a fresh state translates nothing.
    if (strcasecmp(name, "none") == 0) return KEYB_OK;
    std::vector<uint8_t> body;
    if (const int err = FindLayout(name, body)) return err;
    Header h;
    if (!ReadHeader(body, h)) return KEYB_INVALID_FILE;
    for (const Identifier& id : ParseIdentifiers(body.data() + 1, body[0]))
        st.languages.push_back(id.name.substr(0, 255));
    st.plane_count = static_cast<uint8_t>(h.planes);
    for (unsigned i = 0; i < h.planes; ++i) {
        const uint8_t* p = body.data() + h.start + 20 + 8 * h.submappings + 8 * i;
        st.planes[i] = {Word(p), Word(p + 2), Word(p + 4), Word(p + 6)};
        // A plane that requires 0x40 makes the mask 0x4F, and caps lock then sends keys to the
        // plane search instead of the quick path.
        st.lock_modifiers |= static_cast<uint8_t>(Word(p) & 0x70);
    }
    bool exact = false;
    for (unsigned sub = 0; sub < h.submappings;) {
        const uint16_t sub_cp = Word(body.data() + h.start + 20 + 8 * sub);
        // Code page 0 marks a submapping for every code page. It is applied as a base, and the
        // search goes on for the exact one.
        if (sub_cp == 0 || sub_cp == cp || k != -1) {
            if (!ApplySubmapping(st, body, h, sub)) {
                st.Reset();
                return KEYB_INVALID_FILE;
            }
            if (sub_cp == cp) exact = true;
        }
        // With k = 3 the loop visits 0 and then 3, unless 0 already matches the code page exactly.
        if (exact || (k != -1 && sub == static_cast<unsigned>(k))) break;
        if (sub == 0 && k != -1) {
            if (static_cast<unsigned>(k) >= h.submappings || k == 0) break;
            sub = static_cast<unsigned>(k);
        } else {
            ++sub;
        }
    }
    // A base submapping alone is not enough; without an exact match the tables are emptied again.
    if (!exact) {
        st.Reset();
        return KEYB_LAYOUT_NOT_FOUND;
    }
    st.foreign = true;
    return KEYB_OK;
}

// The first non-zero code page among the submappings: 0, 850, 437 gives 850. Any failure gives
// 437.
int32_t DefaultCodePage(const char* name) {
    if (strcasecmp(name, "none") == 0) return 437;
    std::vector<uint8_t> body;
    Header h;
    if (FindLayout(name, body) != KEYB_OK || !ReadHeader(body, h)) return 437;
    for (unsigned i = 0; i < h.submappings; ++i) {
        const uint16_t cp = Word(body.data() + h.start + 20 + 8 * i);
        if (cp) return cp;
    }
    return 437;
}

// The diacritics entry of a dead key: its character, then its pairs; null past the table.
const uint8_t* DiacriticsEntry(const LayoutState& st, unsigned index) {
    // Entries vary in length, so the table is walked from the start: after a first entry with
    // three pairs, the second begins at byte 8. Callers compare index with diacritics_count first.
    size_t pos = 0;
    for (unsigned i = 0; i < index; ++i) pos += 2 + 2 * st.diacritics[pos + 1];
    return st.diacritics.data() + pos;
}

void Push(uint16_t word) { BIOS_PushKeyWord(static_cast<BiosKeyCode>(word)); }

// Carries out a layout command or pushes a key word. False comes back only for an unknown command,
// which lets the caller go on looking.
bool MapKey(LayoutState& st, uint8_t scan, uint16_t value, bool command, bool key_pair) {
    if (command) {
        const uint8_t c = value & 0xFF;
        if (c >= 200 && c <= 234) {
            // With three entries, 200 to 202 arm a dead key; 203 clears any pending one.
            st.pending = c - 200u < st.diacritics_count ? c : 0;
        } else if (c >= 120 && c <= 139) {
            if (st.file_name != "none") {
                const std::string name = st.file_name;
                // Commands 120 to 139 select submapping 1 to 20 of the same file. This rewrites
                // the tables of the state in use, and the key counts as handled whatever the
                // result.
                ReadFile(st, name.c_str(), c - 119, dos.loaded_codepage);
            }
        } else if (c >= 180 && c <= 187) {
            // Commands 180 to 187 clear user flags 0 to 7 and 188 to 195 set them, so 190 sets
            // flag 2. They decide which planes apply to later keys.
            st.user_flags &= static_cast<uint16_t>(~(1u << (c - 180)));
        } else if (c >= 188 && c <= 195) {
            st.user_flags |= static_cast<uint16_t>(1u << (c - 188));
        } else if (c != 160) {
            // Command 160 does nothing but still counts as handled, which swallows the key.
            return false;
        }
        return true;
    }
    if (st.pending) {
        const unsigned index = st.pending - 200u;
        st.pending = 0;
        if (index < st.diacritics_count) {
            const uint8_t* entry = DiacriticsEntry(st, index);
            // A pair holds the plain character and its combined form. On a match only the combined
            // form is pushed, with the scan code of this key.
            for (unsigned i = 0; i < entry[1]; ++i)
                if (entry[2 + 2 * i] == (value & 0xFF)) {
                    Push(static_cast<uint16_t>((scan << 8) | entry[3 + 2 * i]));
                    return true;
                }
            // No pair fits: the accent goes out by itself, and the key follows below.
            Push(static_cast<uint16_t>((scan << 8) | entry[0]));
        }
    }
    // A two-byte value already holds its scan code. Otherwise the key's own is added: scan 0x10
    // with value 0x61 gives 0x1061.
    Push(key_pair ? value : static_cast<uint16_t>((scan << 8) | (value & 0xFF)));
    return true;
}

class DOS_KeyboardLayout final : public Module_base {
public:
    explicit DOS_KeyboardLayout(Section* sec) : Module_base(sec) {}
    ~DOS_KeyboardLayout() override;
};

DOS_KeyboardLayout* module_object = nullptr;

// The destructor frees the layout state as well. Clearing the pointer keeps a later
// KEYBLAYOUT_Create from deleting the module twice.
void KEYBLAYOUT_Teardown(Section*) {
    delete module_object;
    module_object = nullptr;
}

bool IsRegularHostFile(const char* name, int& fd) {
    // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from
    // becoming the controlling one. The type is then checked on the open descriptor, so the file
    // tested is the file used.
    fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return false;
    }
    return true;
}

}  // namespace

FILE* KEYBLAYOUT_OpenFile(const char* name) {
    char full[DOS_PATHLENGTH];
    uint8_t drive = 0;
    // Once the name resolves to a host-directory drive, that drive's answer is final: a null from
    // it does not lead to the host fallback.
    if (DOS_ResolvePath(name, full, &drive) && drive < DOS_DRIVES && DriveTable[drive] &&
        DriveTable[drive]->Kind() == DriveKind::Local)
        return static_cast<localDrive*>(DriveTable[drive])->OpenHostFile(full, "rb");
    // The host fallback: a bare name in the working directory, never a device or a FIFO.
    if (!*name || std::strchr(name, '/') || std::strchr(name, '\\') || std::strchr(name, ':') ||
        std::strstr(name, ".."))
        return nullptr;
    int fd = -1;
    if (!IsRegularHostFile(name, fd)) return nullptr;
    FILE* f = fdopen(fd, "rb");
    // A successful fdopen takes over the descriptor; after a failure it still has to be closed
    // here.
    if (!f) close(fd);
    return f;
}

DOS_KeyboardLayout::~DOS_KeyboardLayout() {
    if (dos.loaded_codepage != 437) {
        KEYBLAYOUT_RestoreFonts();
        dos.loaded_codepage = 437;
    }
    delete current;
    current = nullptr;
}

bool KEYBLAYOUT_TranslateKey(uint8_t scan, uint8_t a, uint8_t b, uint8_t c) {
    LayoutState* st = current;
    // Key releases carry bit 7 in the scan code, so they exceed MAX_SCAN and pass through.
    if (!st || scan > MAX_SCAN || !st->foreign) return false;
    const auto& key = st->keys[scan];
    if ((a & st->lock_modifiers & 0x7C) == 0 && !(c & 0x02)) {
        const bool shift = a & 0x03, caps = (a & 0x40) && (key[11] & 0x40);
        // Shift and caps lock cancel each other, and caps lock counts only for keys whose flag
        // 0x40 is set. Shift with caps lock on therefore gives plane 0.
        const unsigned plane = shift == caps ? 0 : 1;
        if (key[plane] && MapKey(*st, scan, key[plane], key[10] & (1u << plane), key[11] & 0x80)) return true;
    }
    // Packs the three flag bytes into the form the plane conditions use: a in bits 0 to 6, two
    // bits of b in 8 and 9, bits 2 and 3 of c in 10 and 11, bit 1 of c in 12, and either shift in
    // 14.
    const uint16_t m = static_cast<uint16_t>((a & 0x7F) | ((b & 0x03) << 8) | ((c & 0x0C) << 8) |
                                             ((c & 0x02) << 11) | ((a & 0x03) ? 0x4000 : 0));
    for (unsigned i = 0; i < st->plane_count; ++i) {
        const PlaneCondition& p = st->planes[i];
        if ((m & p.required) != p.required || (m & p.forbidden) || (st->user_flags & p.required_user) != p.required_user ||
            (st->user_flags & p.forbidden_user))
            continue;
        const uint16_t v = key[i + 2];
        // The first plane that applies decides; if it has no value for this key, later planes are
        // not tried.
        if (!v) break;
        if (MapKey(*st, scan, v, key[10] & (1u << (i + 2)), key[11] & 0x80)) return true;
    }
    if (!st->pending) return false;
    switch (scan) {
    // Ctrl, the shifts, Alt and the lock keys leave a dead key pending, so that an accent can
    // still combine with a capital letter.
    case 0x1D: case 0x2A: case 0x36: case 0x38: case 0x3A: case 0x45: case 0x46: return false;
    default: break;
    }
    const unsigned index = st->pending - 200u;
    st->pending = 0;
    if (index >= st->diacritics_count) return true;
    Push(static_cast<uint16_t>((scan << 8) | DiacriticsEntry(*st, index)[0]));
    // The accent is already in the buffer; false lets the BIOS add the key itself after it.
    return false;
}

// The new state is built aside and replaces the current one only after both layout and fonts have
// loaded. Reading the layout first means that a bad name leaves the fonts alone.
int KEYBLAYOUT_Load(const char* name, int32_t cp, const char* cpfile) {
    auto st = std::make_unique<LayoutState>();
    if (int err = ReadFile(*st, name, -1, cp)) return err;
    if (int err = KEYBLAYOUT_LoadCodePage(cpfile, cp)) return err;
    delete current;
    current = st.release();
    return KEYB_OK;
}

int KEYBLAYOUT_Switch(const char* name, int32_t& cp) {
    if (!current) return KEYB_NO_LAYOUT;
    // Any name that begins with "US" takes this path. A pending dead key is dropped so that it
    // cannot combine after the switch.
    if (strncasecmp(name, "US", 2) == 0) {
        current->foreign = false;
        current->pending = 0;
        return KEYB_OK;
    }
    // A language code of the loaded layout only turns translation back on; neither files nor fonts
    // are read.
    for (const std::string& code : current->languages)
        if (strcasecmp(code.c_str(), name) == 0) {
            current->foreign = true;
            current->pending = 0;
            return KEYB_OK;
        }
    // The caller gets the chosen code page back through cp, and KEYB prints it when the layout is
    // not found.
    cp = DefaultCodePage(name);
    auto st = std::make_unique<LayoutState>();
    if (int err = ReadFile(*st, name, -1, cp)) return err;
    if (int err = KEYBLAYOUT_LoadCodePage("auto", cp)) return err;
    delete current;
    current = st.release();
    return KEYB_OK;
}

// The pointer belongs to the current state and dies when another layout is loaded.
const char* KEYBLAYOUT_CurrentName() {
    if (!current || !current->foreign || current->file_name == "none") return nullptr;
    return current->file_name.c_str();
}

void KEYBLAYOUT_Create(Section* sec) {
    // Must come before the new state is made, because the destructor deletes current.
    delete module_object;
    dos.loaded_codepage = 437;
    module_object = new DOS_KeyboardLayout(sec);
    current = new LayoutState;
    const std::string name = static_cast<Section_prop*>(sec)->StringOf("keyboardlayout");
    KEYBLAYOUT_LoadCodePage("auto", DefaultCodePage(name.c_str()));
    // Asks for the code page recorded as loaded, not the layout's default, since the result of the
    // font load is not checked.
    const int err = ReadFile(*current, name.c_str(), -1, dos.loaded_codepage);
    if (err == KEYB_OK) {
        if (!current->languages.empty())
            GFX_PrintLog("DOS keyboard layout loaded with main language code %s for layout %s",
                         current->languages[0].c_str(), name.c_str());
    } else if (strncasecmp(name.c_str(), "auto", 4) != 0) {
        GFX_PrintLog("Error loading keyboard layout %s", name.c_str());
    }
    sec->AddDestroyFunction(KEYBLAYOUT_Teardown, true);
}

namespace {

class KEYB final : public Program {
public:
    void Execute() override {
        std::string layout, cp_text, file;
        if (!cmd->ArgAt(1, layout)) {
            if (const char* name = KEYBLAYOUT_CurrentName())
                Print(MSG_Lookup("PROGRAM_KEYB_INFO_LAYOUT"), dos.loaded_codepage, name);
            else
                Print(MSG_Lookup("PROGRAM_KEYB_INFO"), dos.loaded_codepage);
            return;
        }
        if (layout == "?" && cmd->ArgAt(2, cp_text)) {
            Print("%s", MSG_Lookup("PROGRAM_KEYB_SHOWHELP"));
            return;
        }
        // Stays -1 unless a code page is given or KEYBLAYOUT_Switch fills it in.
        int32_t cp = -1;
        int err;
        if (cmd->ArgAt(2, cp_text)) {
            // Text that is not a number gives code page 0.
            cp = static_cast<int32_t>(std::strtol(cp_text.c_str(), nullptr, 10));
            if (!cmd->ArgAt(3, file)) file = "auto";
            err = KEYBLAYOUT_Load(layout.c_str(), cp, file.c_str());
        } else {
            err = KEYBLAYOUT_Switch(layout.c_str(), cp);
        }
        switch (err) {
        case KEYB_OK: Print(MSG_Lookup("PROGRAM_KEYB_NOERROR"), layout.c_str(), dos.loaded_codepage); break;
        case KEYB_FILE_NOT_FOUND:
            Print(MSG_Lookup("PROGRAM_KEYB_FILENOTFOUND"), layout.c_str());
            Print("%s", MSG_Lookup("PROGRAM_KEYB_SHOWHELP"));
            break;
        case KEYB_INVALID_FILE: Print(MSG_Lookup("PROGRAM_KEYB_INVALIDFILE"), layout.c_str()); break;
        case KEYB_LAYOUT_NOT_FOUND: Print(MSG_Lookup("PROGRAM_KEYB_LAYOUTNOTFOUND"), layout.c_str(), cp); break;
        case KEYB_INVALID_CPFILE:
            Print(MSG_Lookup("PROGRAM_KEYB_INVCPFILE"), layout.c_str());
            Print("%s", MSG_Lookup("PROGRAM_KEYB_SHOWHELP"));
            break;
        // KEYB_NO_LAYOUT ends here and prints nothing.
        default: break;
        }
    }
};

}  // namespace

// The caller receives ownership of the new program object.
void KEYB_Make(Program** out) { *out = new KEYB; }
