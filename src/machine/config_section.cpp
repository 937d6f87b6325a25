// Sections (typed properties or plain lines) with their init and destroy functions, and the
// configuration object that owns them in creation order.
#include <strings.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "machine/config.h"
#include "machine/config_internal.h"

// Keeps the settings as a list of sections in creation order and runs the functions that start and
// stop what depends on them. A text line reaches a property through FindSection and ParseLine, and
// comes back out through the typed getters, QueryValue or WriteData. CONFIG.COM changes a setting
// with RunDestroyFunctions(false), ParseLine and RunInitFunctions(false) in that order, so the old
// setup is taken down before the value changes. Config owns its sections and a Section_prop owns
// its properties; look-ups hand out plain pointers or null. The global pointer starts null, and
// CONFIG.COM tests it before use.
Config* the_config = nullptr;

using config_detail::TrimBlanks;

namespace {

bool SameIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace

std::string config_detail::TrimBlanks(const std::string& s) {
    constexpr const char* kBlanks = " \r\t\f\n";
    const size_t first = s.find_first_not_of(kBlanks);
    if (first == std::string::npos) return s;
    const size_t last = s.find_last_not_of(kBlanks);
    // For " a b \r" first is 1 and last is 3, so three characters, "a b", are kept.
    return s.substr(first, last - first + 1);
}

// ---- Section --------------------------------------------------------------------------------

void Section::AddInitFunction(SectionFunction fn, bool changeable) { init_functions_.push_back({fn, changeable}); }

void Section::AddDestroyFunction(SectionFunction fn, bool changeable) {
    // Added at the front, so destroy functions run in the reverse of the order they were
    // registered.
    destroy_functions_.push_front({fn, changeable});
}

// List iterators stay valid while entries are added, so an init function may register more
// init functions and they still run in this walk.
SectionInitRunning section_init_running;

void Section::RunInitFunctions(bool all) {
    // Restored however the init function ends, so that an error leaves no stale owner.
    struct Running {
        SectionInitRunning before = section_init_running;
        ~Running() { section_init_running = before; }
    } running;
    // Counts skipped entries too, so a position means the same place in the list whether or not
    // all is set.
    unsigned position = 0;
    for (auto it = init_functions_.begin(); it != init_functions_.end(); ++it, ++position) {
        if (!all && !it->changeable) continue;
        section_init_running = {this, it->fn, position};
        it->fn(this);
    }
}

void Section::RunDestroyFunctions(bool all) {
    // A function that has run loses its entry once it returns, so an init function that runs again
    // must register its destroy function again. One added during the walk lands in front and is
    // not reached by it.
    for (auto it = destroy_functions_.begin(); it != destroy_functions_.end();) {
        if (all || it->changeable) {
            it->fn(this);
            it = destroy_functions_.erase(it);
        } else {
            ++it;
        }
    }
}

// ---- Section_prop ---------------------------------------------------------------------------

Section_prop::~Section_prop() {
    // Must come before the deletes: the functions are handed this section and may still read its
    // properties.
    RunDestroyFunctions(true);
    for (Property* p : properties_) delete p;
}

namespace {
// The section owns the new property from here on; the returned pointer is valid until the section
// is destroyed.
template <class P, class... Args>
P* Append(std::vector<Property*>& properties, Args&&... args) {
    auto* p = new P(std::forward<Args>(args)...);
    properties.push_back(p);
    return p;
}
}  // namespace

Prop_int* Section_prop::NewInt(const std::string& name, int32_t def) { return Append<Prop_int>(properties_, name, def); }
Prop_string* Section_prop::NewString(const std::string& name, const char* def) {
    return Append<Prop_string>(properties_, name, def);
}
Prop_path* Section_prop::NewPath(const std::string& name, const char* def) {
    return Append<Prop_path>(properties_, name, def);
}
Prop_bool* Section_prop::NewBool(const std::string& name, bool def) { return Append<Prop_bool>(properties_, name, def); }
Prop_hex* Section_prop::NewHex(const std::string& name, int32_t def) { return Append<Prop_hex>(properties_, name, def); }
Prop_double* Section_prop::NewDouble(const std::string& name, double def) {
    return Append<Prop_double>(properties_, name, def);
}
Prop_multival* Section_prop::NewMultival(const std::string& name, const char* separator) {
    return Append<Prop_multival>(properties_, name, separator);
}
Prop_multival_remain* Section_prop::NewMultivalRemain(const std::string& name, const char* separator) {
    return Append<Prop_multival_remain>(properties_, name, separator);
}

// Case counts here, unlike in QueryValue and ParseLine, so callers of the typed getters must spell
// the name as it was created. With duplicate names the first created wins.
Property* Section_prop::Find(const std::string& name) const {
    for (Property* p : properties_)
        if (p->Name() == name) return p;
    return nullptr;
}

// An unknown name gives 0, but a property of another kind throws WrongType from its value. HexOf,
// BoolOf, DoubleOf and StringOf follow the same rule with their own neutral result.
int32_t Section_prop::IntOf(const std::string& name) const {
    const Property* p = Find(name);
    return p ? p->GetValue().AsInt() : 0;
}

int32_t Section_prop::HexOf(const std::string& name) const {
    const Property* p = Find(name);
    return p ? p->GetValue().AsHex() : 0;
}

bool Section_prop::BoolOf(const std::string& name) const {
    const Property* p = Find(name);
    return p ? p->GetValue().AsBool() : false;
}

double Section_prop::DoubleOf(const std::string& name) const {
    const Property* p = Find(name);
    return p ? p->GetValue().AsDouble() : 0.0;
}

const char* Section_prop::StringOf(const std::string& name) const {
    const Property* p = Find(name);
    return p ? p->GetValue().AsString() : "";
}

Prop_path* Section_prop::PathOf(const std::string& name) const { return dynamic_cast<Prop_path*>(Find(name)); }

Prop_multival* Section_prop::MultivalOf(const std::string& name) const {
    return dynamic_cast<Prop_multival*>(Find(name));
}

Prop_multival_remain* Section_prop::MultivalRemainOf(const std::string& name) const {
    return dynamic_cast<Prop_multival_remain*>(Find(name));
}

Property* Section_prop::PropertyAt(size_t index) const {
    return index < properties_.size() ? properties_[index] : nullptr;
}

std::string Section_prop::QueryValue(const std::string& property) const {
    for (const Property* p : properties_)
        if (SameIgnoringCase(p->Name(), property)) return p->GetValue().ToString();
    return PROP_NOT_EXIST;
}

void Section_prop::ParseLine(const std::string& line) {
    // Splits at the first equals sign only: "a=b=c" sets a to "b=c". A line without one, or with
    // an unknown name, changes nothing.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    const std::string name = TrimBlanks(line.substr(0, eq));
    const std::string value = TrimBlanks(line.substr(eq + 1));
    for (Property* p : properties_) {
        if (SameIgnoringCase(p->Name(), name)) {
            p->ParseText(value);
            return;
        }
    }
}

bool Section_prop::WriteData(FILE* out) const {
    // A failed line does not stop the rest; the false result makes Config::WriteFile commit the
    // file as failed.
    bool ok = true;
    for (const Property* p : properties_)
        if (fprintf(out, "%s=%s\n", p->Name().c_str(), p->GetValue().ToString().c_str()) < 0) ok = false;
    return ok;
}

// ---- Section_line ---------------------------------------------------------------------------

Section_line::~Section_line() { RunDestroyFunctions(true); }

bool Section_line::WriteData(FILE* out) const {
    return data.empty() || fwrite(data.data(), 1, data.size(), out) == data.size();
}

// ---- Config ---------------------------------------------------------------------------------

Config::~Config() {
    // Newest section first, and off the list before its delete, so a destroy function that
    // searches the sections cannot find the one being deleted.
    while (!sections.empty()) {
        Section* last = sections.back();
        sections.pop_back();
        delete last;
    }
}

Section_prop* Config::NewPropSection(const std::string& name, SectionFunction init, bool changeable) {
    auto* s = new Section_prop(name);
    sections.push_back(s);
    if (init) s->AddInitFunction(init, changeable);
    return s;
}

Section_line* Config::NewLineSection(const std::string& name, SectionFunction init) {
    auto* s = new Section_line(name);
    sections.push_back(s);
    // Registered as not changeable, so it runs with InitAllSections but not when CONFIG.COM
    // changes a setting.
    if (init) s->AddInitFunction(init, false);
    return s;
}

Section* Config::FindSection(const std::string& name) const {
    for (Section* s : sections)
        if (SameIgnoringCase(s->Name(), name)) return s;
    return nullptr;
}

Section* Config::SectionOfProperty(const std::string& prop) const {
    // A property name used in several sections resolves to the section created first.
    for (Section* s : sections)
        if (s->QueryValue(prop) != PROP_NOT_EXIST) return s;
    return nullptr;
}

Section* Config::SectionAt(size_t index) const {
    size_t i = 0;
    for (Section* s : sections)
        if (i++ == index) return s;
    return nullptr;
}

void Config::InitAllSections() {
    for (Section* s : sections) s->RunInitFunctions(true);
}
