// The configuration file as read and as written (with help comments), and the VELMOR_
// environment overrides.
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/log.h"
#include "machine/config.h"
#include "machine/config_internal.h"
#include "machine/host.h"
#include "machine/messages.h"
#include "machine/version.h"

std::string config_file_dir;
bool config_first_file = true;

void CONFIG_ResetProcessState() {
    config_first_file = true;
    config_file_dir.clear();
}

using config_detail::TrimBlanks;

namespace {

constexpr size_t kHelpLineMax = 254;       // characters of one comment line of a line section
constexpr size_t kEnvironmentMax = 1023;   // characters of an environment entry that count
constexpr const char kEnvPrefix[] = "VELMOR_";
// A configuration file is a few kilobytes of short lines; these bounds keep a wrong or hostile
// file (one endless line, a sparse file of terabytes) from filling memory or reading for ever.
constexpr size_t kLineMax = 4095;          // characters of a line that is taken; longer ones are dropped
constexpr size_t kFileMax = 4u << 20;      // bytes read of one file; the rest is ignored

// Remembers whether any write failed, so a full disk is reported instead of a truncated file.
class FileWriter {
public:
    explicit FileWriter(FILE* f) : f_(f) {}
    bool ok() const { return ok_; }
    void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, format);
        if (vfprintf(f_, format, ap) < 0) ok_ = false;
        va_end(ap);
    }
    void Put(const std::string& s) {
        if (!s.empty() && fwrite(s.data(), 1, s.size(), f_) != s.size()) ok_ = false;
    }
    void Fail() { ok_ = false; }

private:
    FILE* f_;
    bool ok_ = true;
};

void WritePropertyHelp(FileWriter& w, const Section_prop& sec) {
    size_t width = 0;
    for (const Property* p : sec.Properties()) width = std::max(width, p->Name().size());
    const std::string prefix = "\n# " + std::string(width, ' ') + "  ";
    for (const Property* p : sec.Properties()) {
        std::string help;
        for (const char* c = p->HelpText(); *c; ++c) {
            if (*c == '\n') help += prefix;
            else help += *c;
        }
        w.Printf("# %*s: %s", static_cast<int>(width), p->Name().c_str(), help.c_str());
        const std::vector<Value>& allowed = p->AllowedValues();
        if (!allowed.empty()) {
            w.Printf("%s%s:", prefix.c_str(), MSG_Lookup("CONFIG_SUGGESTED_VALUES"));
            for (size_t i = 0; i < allowed.size(); ++i) {
                const std::string text = allowed[i].ToString();
                if (text == "%u") continue;
                if (i > 0) w.Put(",");
                w.Printf(" %s", text.c_str());
            }
            w.Put(".");
        }
        w.Put("\n");
    }
}

// One comment line per help line; a line too long for one comment line goes on over several.
void WriteLineSectionHelp(FileWriter& w, const Section& sec) {
    std::string key = sec.Name() + "_CONFIGFILE_HELP";
    ToUpperInPlace(key);
    const std::string help = MSG_Lookup(key.c_str());
    size_t start = 0;
    for (size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1) {
        size_t at = start;
        do {
            const size_t n = std::min(kHelpLineMax, end - at);
            w.Printf("# %s\n", help.substr(at, n).c_str());
            at += n;
        } while (at < end);
    }
}

}  // namespace

bool Config::ReadFile(const std::string& path) {
    FILE* f = HOST_OpenForReading(path.c_str(), "r");
    if (!f) return false;
    GFX_PrintLog("CONFIG:Loading %s settings from config file %s", config_first_file ? "primary" : "additional",
                 path.c_str());
    config_first_file = false;
    const size_t slash = path.rfind('/');
    config_file_dir = slash == std::string::npos ? std::string() : path.substr(0, slash);

    // Other exceptions than a fatal text leave this function; the file and directory go with them.
    struct Reading {
        FILE* f;
        ~Reading() {
            config_file_dir.clear();
            fclose(f);
        }
    } r{f};
    Section* current = nullptr;
    std::string line;
    bool too_long = false, logged_long = false;
    auto end_line = [&] {
        if (!too_long) TakeLine(line, current);
        else if (!logged_long)
            GFX_PrintLog("CONFIG:%s has a line of more than %zu characters; it is ignored", path.c_str(), kLineMax);
        logged_long = logged_long || too_long;
        line.clear();
        too_long = false;
    };
    size_t total = 0;
    int c;
    while ((c = getc(r.f)) != EOF) {
        if (++total > kFileMax) {
            GFX_PrintLog("CONFIG:%s is longer than %zu bytes; the rest of it is ignored", path.c_str(), kFileMax);
            return true;
        }
        if (c == '\n') end_line();
        else if (line.size() < kLineMax) line += static_cast<char>(c);
        else too_long = true;
    }
    if (!line.empty() || too_long) end_line();
    return true;
}

void Config::ReadText(const std::string& text) {
    Section* current = nullptr;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        TakeLine(text.substr(start, end - start), current);
        start = end + 1;
    }
}

void Config::TakeLine(std::string line, Section*& current) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    line = TrimBlanks(line);
    if (line.empty() || line[0] == '#' || line[0] == '%' || line[0] == ' ') return;
    if (line[0] == '[') {
        const size_t close = line.find(']');
        if (close == std::string::npos) return;
        // An unknown header must not let its settings fall into the section before it.
        current = FindSection(line.substr(1, close - 1));
        return;
    }
    if (!current) return;
    try {
        current->ParseLine(line);
    } catch (const char*) {
        // A fatal error while taking one line loses only that line.
    }
}

bool Config::WriteFile(const std::string& path) {
    // Written in full under a temporary name and renamed over the file, so that an interrupted
    // write or a full disk never leaves half a configuration behind.
    HostFileReplacement out;
    FILE* f = out.Open(path.c_str());
    if (!f) return false;
    FileWriter w(f);
    // The intro is a format taking the version; a text with other conversions, or a wider one,
    // is written as it is.
    const char* intro = MSG_Lookup("CONFIGFILE_INTRO");
    if (MSG_FitsFormat(intro, "%s")) w.Printf(intro, VELMOR_VERSION);
    else w.Put(intro);
    w.Put("\n");
    for (const Section* sec : sections) {
        std::string name = sec->Name();
        ToLowerInPlace(name);
        w.Printf("[%s]\n", name.c_str());
        if (const auto* props = dynamic_cast<const Section_prop*>(sec)) WritePropertyHelp(w, *props);
        else WriteLineSectionHelp(w, *sec);
        w.Put("\n");
        if (!sec->WriteData(f)) w.Fail();
        w.Put("\n");
    }
    return out.Commit(w.ok());
}

void Config::ApplyEnvironment(char** envp) {
    const size_t prefix_len = strlen(kEnvPrefix);
    for (; envp && *envp; ++envp) {
        const std::string entry(*envp, strnlen(*envp, kEnvironmentMax));
        if (entry.size() <= prefix_len || strncasecmp(entry.c_str(), kEnvPrefix, prefix_len) != 0) continue;
        const std::string rest = entry.substr(prefix_len);
        const size_t eq = rest.find('=');
        const size_t underscore = rest.rfind('_', eq == std::string::npos ? std::string::npos : eq);
        if (underscore == std::string::npos) continue;
        Section* sec = FindSection(rest.substr(0, underscore));
        if (!sec) continue;
        sec->ParseLine(rest.substr(underscore + 1));
    }
}
