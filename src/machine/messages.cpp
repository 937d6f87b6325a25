// The message table and language files.
//
// Many texts are used as printf formats by their callers, so a text from a language file is taken
// only when its conversions match those of the built-in text: a file that turned "%s" into "%d"
// (or added a "%n") would otherwise read or write through garbage arguments. A file may be loaded
// before a module registers its built-in text; that text is then checked at registration.
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <unordered_map>

#include "frontend/log.h"
#include "machine/cmdargs.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/messages.h"

namespace {

constexpr size_t kLanguageLineBuffer = 2048;   // a longer line arrives in pieces
constexpr size_t kMessageTextMax = 20479;      // collected characters of one file message

struct MessageEntry {
    std::string key;
    std::string text;
    bool has_builtin = false;       // a built-in text was registered: conversions are known
    bool unchecked = false;         // from a language file, before any built-in text was seen
    std::string builtin_conversions;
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

// The arguments a printf format consumes, one letter per argument (with its length modifier),
// so that two texts compare equal exactly when they may be given the same arguments. Flags,
// widths and precisions may differ; a "*" consumes an int. Anything printf would not take as a
// valid conversion is recorded as such, so it only matches the same oddity.
std::string Conversions(const char* format) {
    std::string sig;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p && strchr("-+ #0'", *p)) ++p;
        if (*p == '*') sig += "i;", ++p;
        else while (*p >= '0' && *p <= '9') ++p;
        if (*p == '$') {   // positional arguments never pass
            sig += "?$;";
            continue;
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') sig += "i;", ++p;
            else while (*p >= '0' && *p <= '9') ++p;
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
    }
    return sig;
}

// A language-file text: refused (logged) when its conversions differ from the built-in text's.
void TakeFileText(const std::string& key, const std::string& text) {
    MessageEntry* e = FindEntry(key.c_str());
    MessageEntry entry{key, text, false, false, {}};
    if (e && e->has_builtin) {
        if (Conversions(text.c_str()) != e->builtin_conversions) {
            GFX_PrintLog("MSG:Language file text of %s refused: its %% conversions differ from the built-in text",
                         key.c_str());
            return;
        }
        entry.has_builtin = true;
        entry.builtin_conversions = e->builtin_conversions;
    } else {
        entry.unchecked = true;
    }
    Remove(key.c_str());
    Append(std::move(entry));
}

}  // namespace

bool MSG_SameConversions(const char* a, const char* b) { return Conversions(a) == Conversions(b); }

void MSG_Register(const char* key, const char* text) {
    MessageEntry* e = FindEntry(key);
    if (!e) {
        Append({key, text, true, false, Conversions(text)});
        return;
    }
    if (!e->unchecked) return;
    // The language file came first: keep its text only when it takes the same arguments.
    e->unchecked = false;
    e->has_builtin = true;
    e->builtin_conversions = Conversions(text);
    if (Conversions(e->text.c_str()) != e->builtin_conversions) {
        GFX_PrintLog("MSG:Language file text of %s refused: its %% conversions differ from the built-in text", key);
        e->text = text;
    }
}

void MSG_Replace(const char* key, const char* text) {
    MessageEntry entry{key, text, false, false, {}};
    if (const MessageEntry* e = FindEntry(key)) {
        entry.has_builtin = e->has_builtin;
        entry.unchecked = e->unchecked;
        entry.builtin_conversions = e->builtin_conversions;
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
    char line[kLanguageLineBuffer];
    std::string key, text;
    while (fgets(line, sizeof(line), f)) {
        std::string piece;
        for (const char* c = line; *c; ++c)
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
    }
    fclose(f);
}

bool MSG_WriteLanguageFile(const char* path) {
    FILE* f = fopen(path, "w+t");
    if (!f) return false;
    bool ok = true;
    for (const MessageEntry& e : Table().entries)
        if (fprintf(f, ":%s\n%s\n.\n", e.key.c_str(), e.text.c_str()) < 0) ok = false;
    if (fclose(f) != 0) ok = false;
    return ok;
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
