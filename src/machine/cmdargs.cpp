// The command-line object. A DOS tail splits on blanks only; double quotes group a word and are
// dropped, except inside a plain word, where they are kept as ordinary characters.
#include "machine/cmdargs.h"

#include <cstdlib>
#include <iterator>
#include <strings.h>

namespace {

// Keeps a program name and a list of words, filled from argv or by splitting a DOS tail, and
// answers questions about them. The searches run front to back and stop at the first match. Those
// asked to remove take the matched words out, so the order in which callers ask affects what later
// searches, counts and joins see.
bool SameSwitch(const std::string& arg, const char* sw) { return strcasecmp(arg.c_str(), sw) == 0; }

}  // namespace

CmdArgs::CmdArgs(int argc, const char* const* argv) {
    if (argc <= 0 || !argv) return;
    if (argv[0]) name_ = argv[0];
    // A null entry becomes an empty word, so the later words keep their positions.
    for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i] ? argv[i] : "");
}

// The tail /c "a b" x"y" gives three words: /c, then a b, then x"y" with its quotes. Runs of
// blanks add nothing, but "" adds an empty word.
CmdArgs::CmdArgs(const char* name, const char* tail) {
    if (name) name_ = name;
    if (!tail) return;
    enum class State { Outside, Plain, Quoted } state = State::Outside;
    std::string word;
    for (const char* p = tail; *p; ++p) {
        const char c = *p;
        switch (state) {
        case State::Outside:
            if (c == ' ') break;
            if (c == '"') {
                state = State::Quoted;
            } else {
                word.push_back(c);
                state = State::Plain;
            }
            break;
        case State::Plain:
        case State::Quoted:
            // A plain word ends at a blank, a quoted one at the closing quote.
            if (c == (state == State::Plain ? ' ' : '"')) {
                args_.push_back(std::move(word));
                word.clear();
                state = State::Outside;
            } else {
                word.push_back(c);
            }
            break;
        }
    }
    // The last word has no blank behind it, and an unclosed quote also ends here, so both are
    // still taken.
    if (state != State::Outside) args_.push_back(std::move(word));
}

bool CmdArgs::ArgAt(unsigned n, std::string& out) const {
    // Position 0 is refused, not answered with the program name; out stays untouched on failure.
    if (n == 0 || n > args_.size()) return false;
    out = *std::next(args_.begin(), n - 1);
    return true;
}

bool CmdArgs::HasSwitch(const char* sw, bool remove) {
    for (auto it = args_.begin(); it != args_.end(); ++it) {
        if (!SameSwitch(*it, sw)) continue;
        if (remove) args_.erase(it);
        return true;
    }
    return false;
}

bool CmdArgs::ValueAfter(const char* sw, std::string& out, bool remove) {
    for (auto it = args_.begin(); it != args_.end(); ++it) {
        if (!SameSwitch(*it, sw)) continue;
        const auto value = std::next(it);
        // A switch that is the last word fails and stays in the list, even with remove set.
        if (value == args_.end()) return false;
        out = *value;
        if (remove) {
            // Erasing from a std::list leaves the other iterators valid, so the switch can still
            // be erased afterwards.
            args_.erase(value);
            args_.erase(it);
        }
        return true;
    }
    return false;
}

bool CmdArgs::IntAfter(const char* sw, int32_t& out, bool remove) {
    std::string text;
    if (!ValueAfter(sw, text, remove)) return false;
    // Text without leading digits gives 0 and still counts as found; 12abc gives 12.
    out = static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
    return true;
}

bool CmdArgs::HexAfter(const char* sw, int32_t& out, bool remove) {
    std::string text;
    if (!ValueAfter(sw, text, remove)) return false;
    const char* start = text.c_str();
    char* end = nullptr;
    const unsigned long value = std::strtoul(start, &end, 16);
    // Without a hex digit out keeps its old value, yet the result is true because the switch had a
    // value.
    if (end != start) out = static_cast<int32_t>(value);
    return true;
}

bool CmdArgs::WithPrefix(const char* prefix, std::string& out, bool remove) {
    const std::string p = prefix;
    for (auto it = args_.begin(); it != args_.end(); ++it) {
        if (it->compare(0, p.size(), p) != 0) continue;
        out = it->substr(p.size());
        if (remove) args_.erase(it);
        return true;
    }
    return false;
}

// Each word gets a blank in front, the first too: after /c, the words dir /w give " dir /w". A
// switch in last place returns true with empty text.
bool CmdArgs::RestAfter(const char* sw, std::string& out) const {
    out.clear();
    for (auto it = args_.begin(); it != args_.end(); ++it) {
        if (!SameSwitch(*it, sw)) continue;
        for (auto rest = std::next(it); rest != args_.end(); ++rest) {
            out += ' ';
            out += *rest;
        }
        return true;
    }
    return false;
}

bool CmdArgs::AllJoined(std::string& out) const {
    if (args_.empty()) return false;
    out.clear();
    for (const std::string& arg : args_) {
        // Compares addresses, not text, so a later word equal to the first still gets its blank.
        if (&arg != &args_.front()) out += ' ';
        out += arg;
    }
    return true;
}

// Counts one blank per word, as RestAfter writes them: dir and /w give 4 + 3 = 7.
int32_t CmdArgs::JoinedLength() const {
    int32_t total = 0;
    for (const std::string& arg : args_) total += static_cast<int32_t>(arg.size()) + 1;
    return total;
}

// Each step moves the first word into the name; once the words run out, the name becomes empty.
void CmdArgs::Shift(unsigned n) {
    while (n-- > 0) {
        if (args_.empty()) {
            name_.clear();
            continue;
        }
        name_ = std::move(args_.front());
        args_.pop_front();
    }
}
