// The message table and language files.
//
// Many texts are used as printf formats by their callers, so a text from a language file is taken
// only when its conversions match those of the built-in text: a file that turned "%s" into "%d"
// (or added a "%n") would otherwise read or write through garbage arguments; nor may a conversion
// of the file be wider or more precise than the built-in one (or than 255), since a "%2147483647s"
// would make every use of the text, a written configuration file among them, gigabytes long. A
// file may be loaded before a module registers its built-in text; that text is then checked at
// registration.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "frontend/log.h"
#include "machine/cmdargs.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/messages.h"

namespace {

constexpr size_t kLanguageLineBuffer = 2048;   // a longer line arrives in pieces
constexpr size_t kMessageTextMax = 20479;      // collected characters of one file message
constexpr size_t kLanguageFileMax = 16u << 20; // bytes read of one file; the rest is ignored
constexpr long kFieldMax = 255;                // widest width or precision a file text may give
constexpr long kNoPrecision = -1;
constexpr long kStarField = -2;                 // "*": the caller's argument

struct MessageEntry {
    std::string key;
    std::string text;
    bool has_builtin = false;       // a built-in text was registered: conversions are known
    bool unchecked = false;         // from a language file, before any built-in text was seen
    std::string builtin_conversions;
    std::vector<std::pair<long, long>> builtin_fields;   // width and precision of each conversion
};

// Entries in insertion order; list nodes keep the texts handed out by MSG_Lookup in place.
struct MessageTable {
    std::list<MessageEntry> entries;
    std::unordered_map<std::string, std::list<MessageEntry>::iterator> index;
};

MessageTable& Table() {
    static MessageTable table;
    return table;
}

MessageEntry* FindEntry(const char* key) {
    MessageTable& t = Table();
    auto it = t.index.find(key);
    return it == t.index.end() ? nullptr : &*it->second;
}

void Append(MessageEntry entry) {
    MessageTable& t = Table();
    t.entries.push_back(std::move(entry));
    auto last = std::prev(t.entries.end());
    t.index[last->key] = last;
}

void Remove(const char* key) {
    MessageTable& t = Table();
    auto it = t.index.find(key);
    if (it == t.index.end()) return;
    t.entries.erase(it->second);
    t.index.erase(it);
}

// What a printf format consumes and produces: the arguments, one letter per argument (with its
// length modifier), so that two texts compare equal exactly when they may be given the same
// arguments; and each conversion's width and precision. A "*" consumes an int. Anything printf
// would not take as a valid conversion is recorded as such, so it only matches the same oddity.
struct FormatShape {
    std::string conversions;
    std::vector<std::pair<long, long>> fields;
};

// Digits as a number that stops growing past what any check needs.
long Field(const char*& p) {
    long n = 0;
    for (; *p >= '0' && *p <= '9'; ++p) n = n > 1000000 ? n : n * 10 + (*p - '0');
    return n;
}

FormatShape Shape(const char* format) {
    FormatShape shape;
    std::string& sig = shape.conversions;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p && strchr("-+ #0'", *p)) ++p;
        long width = 0, precision = kNoPrecision;
        if (*p == '*') sig += "i;", ++p, width = kStarField;
        else width = Field(p);
        if (*p == '$') {   // positional arguments never pass
            sig += "?$;";
            continue;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') sig += "i;", ++p, precision = kStarField;
            else precision = Field(p);
        }
        std::string length;
        while (*p && strchr("hlLqjzt", *p)) length += *p++;
        if (!*p) {
            sig += "?end;";
            break;
        }
        const char c = *p;
        if (strchr("diouxXc", c)) sig += "i" + length;
        else if (strchr("fFeEgGaA", c)) sig += "f" + length;
        else if (c == 's') sig += "s" + length;
        else if (c == 'p') sig += "p";
        else if (c == 'n') sig += "n" + length;
        else sig += std::string("?") + c;
        sig += ';';
        shape.fields.emplace_back(width, precision);
    }
    return shape;
}

std::string Conversions(const char* format) { return Shape(format).conversions; }

enum class Misfit { None, Conversions, Fields };

// Whether a text may be used where a text of the given shape was built in.
Misfit Compare(const char* text, const std::string& conversions, const std::vector<std::pair<long, long>>& fields) {
    const FormatShape file = Shape(text);
    if (file.conversions != conversions) return Misfit::Conversions;
    for (size_t i = 0; i < file.fields.size() && i < fields.size(); ++i) {
        const auto [width, precision] = file.fields[i];
        const auto [builtin_width, builtin_precision] = fields[i];
        // A star stands where the built-in text has one (the conversions match), and "no
        // precision" is only as good as none: on a string it means the whole string.
        const bool wide = width != kStarField && (width > kFieldMax || width > std::max(builtin_width, 0L));
        const bool precise = precision != kStarField && builtin_precision != kStarField &&
                             precision != kNoPrecision &&
                             (precision > kFieldMax || builtin_precision == kNoPrecision || precision > builtin_precision);
        const bool unbounded = precision == kNoPrecision && builtin_precision >= 0;
        if (wide || precise || unbounded) return Misfit::Fields;
    }
    return Misfit::None;
}

// The same, for a language-file text; logs the refusal.
bool Fits(const char* key, const char* text, const std::string& conversions,
          const std::vector<std::pair<long, long>>& fields) {
    switch (Compare(text, conversions, fields)) {
    case Misfit::None:
        return true;
    case Misfit::Conversions:
        GFX_PrintLog("MSG:Language file text of %s refused: its %% conversions differ from the built-in text", key);
        return false;
    case Misfit::Fields:
        break;
    }
    GFX_PrintLog("MSG:Language file text of %s refused: a %% conversion is wider or more precise than the "
                 "built-in text's",
                 key);
    return false;
}

// A language-file text: refused (logged) when its conversions differ from the built-in text's.
void TakeFileText(const std::string& key, const std::string& text) {
    MessageEntry* e = FindEntry(key.c_str());
    MessageEntry entry{key, text, false, false, {}, {}};
    if (e && e->has_builtin) {
        if (!Fits(key.c_str(), text.c_str(), e->builtin_conversions, e->builtin_fields)) return;
        entry.has_builtin = true;
        entry.builtin_conversions = e->builtin_conversions;
        entry.builtin_fields = e->builtin_fields;
    } else {
        entry.unchecked = true;
    }
    Remove(key.c_str());
    Append(std::move(entry));
}

}  // namespace

bool MSG_SameConversions(const char* a, const char* b) { return Conversions(a) == Conversions(b); }

bool MSG_FitsFormat(const char* text, const char* format) {
    const FormatShape shape = Shape(format);
    return Compare(text, shape.conversions, shape.fields) == Misfit::None;
}

void MSG_Register(const char* key, const char* text) {
    MessageEntry* e = FindEntry(key);
    if (!e) {
        FormatShape shape = Shape(text);
        Append({key, text, true, false, std::move(shape.conversions), std::move(shape.fields)});
        return;
    }
    if (!e->unchecked) return;
    // The language file came first: keep its text only when it fits the built-in one.
    FormatShape shape = Shape(text);
    e->unchecked = false;
    e->has_builtin = true;
    e->builtin_conversions = std::move(shape.conversions);
    e->builtin_fields = std::move(shape.fields);
    if (!Fits(key, e->text.c_str(), e->builtin_conversions, e->builtin_fields)) e->text = text;
}

void MSG_Replace(const char* key, const char* text) {
    MessageEntry entry{key, text, false, false, {}, {}};
    if (const MessageEntry* e = FindEntry(key)) {
        entry.has_builtin = e->has_builtin;
        entry.unchecked = e->unchecked;
        entry.builtin_conversions = e->builtin_conversions;
        entry.builtin_fields = e->builtin_fields;
    }
    Remove(key);
    Append(std::move(entry));
}

const char* MSG_Lookup(const char* key) {
    const MessageEntry* e = FindEntry(key);
    return e ? e->text.c_str() : MSG_NOT_FOUND;
}

void MSG_ReadLanguageFile(const char* path) {
    FILE* f = HOST_OpenForReading(path, "rt");
    if (!f) FatalExit("MSG:Can't load messages: %s", path);
    std::string key, text;
    // One piece of at most kLanguageLineBuffer - 1 characters is handled as a line; a NUL ends
    // what counts of it.
    auto take_piece = [&](const std::string& raw) {
        std::string piece;
        for (const char* c = raw.c_str(); *c; ++c)
            if (*c != '\r' && *c != '\n') piece += *c;
        if (!piece.empty() && piece[0] == ':') {
            key = piece.substr(1);
            text.clear();
        } else if (!piece.empty() && piece[0] == '.') {
            std::string done = text;
            if (!done.empty() && done.back() == '\n') done.pop_back();
            TakeFileText(key, done);
        } else {
            // An over-long message is cut at the table's limit.
            piece += '\n';
            if (text.size() < kMessageTextMax) text.append(piece, 0, kMessageTextMax - text.size());
        }
    };
    std::string raw;
    size_t total = 0;
    int c;
    while ((c = getc(f)) != EOF) {
        if (++total > kLanguageFileMax) {
            GFX_PrintLog("MSG:%s is longer than %zu bytes; the rest of it is ignored", path, kLanguageFileMax);
            raw.clear();
            break;
        }
        raw += static_cast<char>(c);
        if (c == '\n' || raw.size() == kLanguageLineBuffer - 1) {
            take_piece(raw);
            raw.clear();
        }
    }
    if (!raw.empty()) take_piece(raw);
    fclose(f);
}

bool MSG_WriteLanguageFile(const char* path) {
    HostFileReplacement out;
    FILE* f = out.Open(path);
    if (!f) return false;
    bool ok = true;
    for (const MessageEntry& e : Table().entries)
        if (fprintf(f, ":%s\n%s\n.\n", e.key.c_str(), e.text.c_str()) < 0) ok = false;
    return out.Commit(ok);
}

void MSG_ResetProcessState() {
    MessageTable& t = Table();
    t.index.clear();
    t.entries.clear();
}

void MSG_Create(Section* sec) {
    std::string file;
    if (the_config && the_config->cmdline && the_config->cmdline->ValueAfter("-lang", file, true)) {
        if (!file.empty()) MSG_ReadLanguageFile(file.c_str());
        return;
    }
    auto* props = dynamic_cast<Section_prop*>(sec);
    const Prop_path* language = props ? props->PathOf("language") : nullptr;
    if (language && !language->resolved_path.empty()) MSG_ReadLanguageFile(language->resolved_path.c_str());
}
