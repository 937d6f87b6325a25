/*
 * Reads a text file of processor test cases into a CaseFile, checking each line on the way.
 * CONFORMANCE_ReadFile pulls lines from LineReader and hands them to Reader, which splits them
 * with Tokens, fills one Case between "test" and "end", and appends it to the result only if it is
 * complete. A bad line is reported with its line number and drops just its own case, so reading
 * goes on with the next one. Comment lines can switch the register set, and have to do so before
 * the register lines that depend on it.
 */
#include "conformance/case_file.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

namespace {

// A register's position here is its index in the init, final and undef arrays of a Case, so
// reordering the names changes what those arrays mean.
constexpr const char* kNames16[] = {"ax", "bx", "cx", "dx", "cs", "ss", "ds", "es", "sp", "bp", "si", "di", "ip", "flags"};
constexpr uint8_t kDigits16[] = {4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
constexpr const char* kNames32[] = {"cr0", "cr3", "eax", "ebx", "ecx", "edx", "esi", "edi", "ebp", "esp",
                                    "cs",  "ds",  "es",  "fs",  "gs",  "ss",  "eip", "eflags", "dr6", "dr7"};
// Hex digits per register, in the order of kNames32; MaxOf turns them into the largest value
// accepted.
constexpr uint8_t kDigits32[] = {8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 4, 4, 4, 4, 4, 4, 8, 8, 8, 8};
static_assert(std::size(kNames32) == CONFORMANCE_MAX_REGS && std::size(kDigits32) == CONFORMANCE_MAX_REGS);
static_assert(std::size(kNames16) == std::size(kDigits16));

constexpr RegisterSet kSet16{kNames16, kDigits16, std::size(kNames16)};
constexpr RegisterSet kSet32{kNames32, kDigits32, std::size(kNames32)};

// The longest line read; the recorded files stay far below it. A longer one ends the file.
constexpr size_t kMaxLine = 1 << 20;

// Lines of a file, each at most kMaxLine bytes; a NUL byte is kept as part of the line.
class LineReader {
public:
    explicit LineReader(std::FILE* f) : f_(f), buf_(new char[kBlock]) {}
    // False at the end of the file. too_long: the line did not end within kMaxLine bytes.
    bool Next(std::string& line, bool& too_long) {
        line.clear();
        too_long = false;
        for (;;) {
            if (pos_ == len_) {
                len_ = std::fread(buf_.get(), 1, kBlock, f_);
                pos_ = 0;
                // A last line without a newline is still delivered; the call after it finds
                // nothing and returns false.
                if (len_ == 0) return !line.empty();
            }
            const char* start = buf_.get() + pos_;
            const void* nl = std::memchr(start, '\n', len_ - pos_);
            const size_t n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
            // Returns without consuming the block, so the reader stands in the middle of the line
            // and the caller has to stop here.
            if (line.size() + n > kMaxLine) {
                too_long = true;
                return true;
            }
            // A line may span several blocks and is gathered piece by piece. The newline is
            // dropped but a carriage return stays in the line.
            line.append(start, n);
            pos_ += n;
            if (nl) {
                ++pos_;
                return true;
            }
        }
    }
private:
    static constexpr size_t kBlock = 1 << 16;
    std::FILE* f_;
    std::unique_ptr<char[]> buf_;
    size_t pos_ = 0, len_ = 0;
};

// Splits at spaces and tabs.
class Tokens {
public:
    // The tokens are views into the caller's line and are valid only until that string changes.
    explicit Tokens(std::string_view s) : s_(s) {}
    // Leaves tok untouched when nothing is left, so a message about a missing token shows it as
    // empty.
    bool Next(std::string_view& tok) {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
        if (pos_ == s_.size()) return false;
        const size_t start = pos_;
        while (pos_ < s_.size() && s_[pos_] != ' ' && s_[pos_] != '\t') ++pos_;
        tok = s_.substr(start, pos_ - start);
        return true;
    }
    // Skips leading blanks only; those inside and at the end stay, which lets a case name contain
    // spaces.
    std::string_view Rest() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
        return s_.substr(pos_);
    }
private:
    std::string_view s_;
    size_t pos_ = 0;
};

// A hex number (either case, no prefix) no greater than max.
bool Hex(std::string_view s, uint32_t max, uint32_t& out) {
    if (s.empty()) return false;
    uint64_t v = 0;
    for (const char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        v = v * 16 + d;
        // Tested after each digit, so v cannot overflow however long the token is. With max FFh,
        // "1a" gives 26, while "100" reaches 256 and is refused; leading zeros are accepted.
        if (v > max) return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// Works like Hex: out is written only on success.
bool Decimal(std::string_view s, uint32_t max, uint32_t& out) {
    if (s.empty()) return false;
    uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > max) return false;
    }
    out = static_cast<uint32_t>(v);
    return true;
}

// A token for a message: bytes outside printable ASCII as \xNN, at most 64 of them.
std::string Shown(std::string_view tok) {
    std::string s;
    for (size_t i = 0; i < tok.size() && i < 64; ++i) {
        const unsigned char c = static_cast<unsigned char>(tok[i]);
        if (c >= 0x20 && c < 0x7F) {
            s += static_cast<char>(c);
        } else {
            // Room for the backslash, x, two digits and the terminating NUL.
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            s += buf;
        }
    }
    if (tok.size() > 64) s += "...";
    return s;
}

// Four digits give (1 << 16) - 1 = FFFFh. Eight are handled apart because shifting a 32-bit value
// by 32 is undefined.
uint32_t MaxOf(unsigned digits) { return digits >= 8 ? 0xFFFFFFFFu : (1u << (4 * digits)) - 1; }

// A state machine over the lines: in_case_ is set from "test" to "end", and broken_ marks a case
// that has already failed, whose remaining lines are skipped. Only Close adds to the list of
// cases.
class Reader {
public:
    // Keeps references to path and out, so both must outlive the reader.
    Reader(const std::string& path, uint32_t ram_bytes, CaseFile& out) : path_(path), ram_(ram_bytes), out_(out) {}

    void Line(unsigned number, std::string_view line) {
        line_ = number;
        if (line.empty()) return;
        if (line[0] == '#') {
            // Looked for in every comment line, inside a case or not. Registers consults regs32 as
            // it parses, so lines already read are not interpreted again.
            if (line.find("regs 32") != std::string_view::npos) out_.regs32 = true;
            if (line.find("cpu C286") != std::string_view::npos) out_.cpu286 = true;
            return;
        }
        Tokens t(line);
        std::string_view key;
        if (!t.Next(key)) return;   // blank
        if (key == "test") {
            // A new "test" also ends a case that lacks its "end"; that case is reported and
            // dropped.
            if (in_case_) Unclosed();
            Open(t);
            return;
        }
        if (!in_case_) {
            Error(line_, '"' + Shown(key) + "\" outside a case");
            return;
        }
        if (broken_) {   // the case is dropped; its remaining lines are not checked
            if (key == "end") in_case_ = false;
            return;
        }
        if (key == "name") c_.name = std::string(t.Rest());
        else if (key == "bytes") Bytes(t);
        else if (key == "init") Registers(t, c_.init, seen_init_, "init", true);
        else if (key == "final") Registers(t, c_.final_regs, seen_final_, "final", true);
        else if (key == "undef") Registers(t, c_.undef, seen_undef_, "undef", false);
        else if (key == "iram") Memory(t, c_.iram, seen_iram_, "iram");
        else if (key == "fram") Memory(t, c_.fram, seen_fram_, "fram");
        else if (key == "exc") Exception(t);
        else if (key == "ea") {}   // for reading only
        else if (key == "end") Close();
        else Fail("unknown line \"" + Shown(key) + "\"");
    }

    void Finish() {
        if (in_case_) Unclosed();
    }

private:
    void Error(unsigned line, const std::string& what) {
        out_.errors.push_back(path_ + ":" + std::to_string(line) + ": " + what);
    }
    // Marks the case broken as well, which limits it to one message.
    void Fail(const std::string& what) {
        Error(line_, "test " + std::to_string(c_.index) + ": " + what);
        broken_ = true;
    }
    void Unclosed() {
        // Points at the "test" line, where the case began, and stays silent if the case already
        // has an error.
        if (!broken_) Error(c_.line, "test " + std::to_string(c_.index) + " has no \"end\"");
        in_case_ = false;
    }

    void Open(Tokens& t) {
        // Starts from a fresh Case, since c_ was moved from by Close or still holds parts of a
        // dropped case.
        c_ = Case{};
        c_.line = line_;
        in_case_ = true;
        broken_ = false;
        seen_init_ = seen_final_ = seen_undef_ = seen_iram_ = seen_fram_ = seen_exc_ = false;
        std::string_view tok;
        uint32_t index = 0;
        // The limit keeps the index within a signed int. A failure uses Error, not Fail, because
        // there is no index to name yet.
        if (!t.Next(tok) || !Decimal(tok, 0x7FFFFFFF, index)) {
            Error(line_, "bad test index \"" + Shown(tok) + "\"");
            broken_ = true;
            return;
        }
        c_.index = static_cast<int>(index);
    }

    // Guards lines that may appear once per case; a repeat would otherwise overwrite or extend the
    // first.
    bool Once(bool& seen, const char* what) {
        if (seen) {
            Fail(std::string("a second \"") + what + "\" line");
            return false;
        }
        seen = true;
        return true;
    }

    // Checks the syntax only: the values are not stored, and the line may be repeated or left out.
    void Bytes(Tokens& t) {
        std::string_view tok;
        uint32_t v;
        while (t.Next(tok))
            if (!Hex(tok, 0xFF, v)) return Fail("bytes: bad byte \"" + Shown(tok) + "\"");
    }

    // Parses name=value pairs into regs. With all set, every register of the set must appear;
    // otherwise those not named keep what Case{} gave them. In "ax=12", the '=' is at 2, the name
    // gives index 0 and regs[0] becomes 12h.
    void Registers(Tokens& t, uint32_t* regs, bool& seen, const char* what, bool all) {
        if (!Once(seen, what)) return;
        const RegisterSet& set = CONFORMANCE_Registers(out_.regs32);
        uint32_t given = 0;
        std::string_view tok;
        while (t.Next(tok)) {
            const size_t eq = tok.find('=');
            const std::string name(tok.substr(0, eq));
            const int r = eq == std::string_view::npos ? -1 : CONFORMANCE_RegisterIndex(set, name);
            if (r < 0) return Fail(std::string(what) + ": unknown register \"" + Shown(tok) + "\"");
            // One bit per register, which holds as long as a set has at most 32; the larger one
            // here has 20.
            if (given & (1u << r)) return Fail(std::string(what) + ": " + name + " given twice");
            uint32_t v;
            // The limit depends on the register: "cs=12345" is refused because cs has four digits.
            if (!Hex(tok.substr(eq + 1), MaxOf(set.digits[r]), v))
                return Fail(std::string(what) + ": bad value \"" + Shown(tok) + "\"");
            regs[r] = v;
            given |= 1u << r;
        }
        if (!all) return;
        for (unsigned r = 0; r < set.count; ++r)
            if (!(given & (1u << r))) return Fail(std::string(what) + ": no " + set.names[r]);
    }

    bool Address(std::string_view tok, const char* what, uint32_t& a) {
        if (!Hex(tok, 0xFFFFFFFF, a)) {
            Fail(std::string(what) + ": bad address \"" + Shown(tok) + "\"");
            return false;
        }
        // The last valid address is ram_ - 1: with 1 MB, FFFFFh passes and 100000h is refused.
        if (a >= ram_) {
            Fail(std::string(what) + ": address " + Shown(tok) + " lies outside the " +
                 std::to_string(ram_ >> 20) + " MB of RAM");
            return false;
        }
        return true;
    }

    // Pairs are appended in file order, repeated addresses included: "400:ff" adds (400h, FFh). A
    // line without pairs is accepted and still counts as seen.
    void Memory(Tokens& t, std::vector<std::pair<uint32_t, uint8_t>>& out, bool& seen, const char* what) {
        if (!Once(seen, what)) return;
        std::string_view tok;
        while (t.Next(tok)) {
            const size_t colon = tok.find(':');
            if (colon == std::string_view::npos)
                return Fail(std::string(what) + ": \"" + Shown(tok) + "\" is no address:byte pair");
            uint32_t a, v;
            if (!Address(tok.substr(0, colon), what, a)) return;
            if (!Hex(tok.substr(colon + 1), 0xFF, v))
                return Fail(std::string(what) + ": bad byte \"" + Shown(tok) + "\"");
            out.emplace_back(a, static_cast<uint8_t>(v));
        }
    }

    // The vector is checked but not stored; what the case keeps is where the two FLAGS bytes lie.
    // has_exc is set last, once both addresses have passed.
    void Exception(Tokens& t) {
        if (!Once(seen_exc_, "exc")) return;
        std::string_view number, lo, hi;
        uint32_t n;
        if (!t.Next(number) || !Decimal(number, 0xFF, n)) return Fail("exc: bad vector \"" + Shown(number) + "\"");
        if (!t.Next(lo) || !t.Next(hi)) return Fail("exc: the FLAGS addresses are missing");
        if (!Address(lo, "exc", c_.exc_flags_lo) || !Address(hi, "exc", c_.exc_flags_hi)) return;
        c_.has_exc = true;
    }

    // Leaves the case before the checks, so that a failure here does not make the following lines
    // count as part of it. The name, bytes, undef, fram and exc lines are optional.
    void Close() {
        in_case_ = false;
        if (!seen_init_) return Fail("no \"init\" line");
        if (!seen_iram_) return Fail("no \"iram\" line");
        if (!seen_final_) return Fail("no \"final\" line");
        out_.cases.push_back(std::move(c_));
    }

    const std::string& path_;
    const uint32_t ram_;
    CaseFile& out_;
    unsigned line_ = 0;
    Case c_;
    bool in_case_ = false, broken_ = false;
    bool seen_init_ = false, seen_final_ = false, seen_undef_ = false;
    bool seen_iram_ = false, seen_fram_ = false, seen_exc_ = false;
};

}  // namespace

const RegisterSet& CONFORMANCE_Registers(bool regs32) { return regs32 ? kSet32 : kSet16; }

// The comparison is exact, so upper-case names are not found; -1 means no such register.
int CONFORMANCE_RegisterIndex(const RegisterSet& set, const std::string& name) {
    for (unsigned r = 0; r < set.count; ++r)
        if (name == set.names[r]) return static_cast<int>(r);
    return -1;
}

// False means only that the file could not be opened. Bad content still returns true, with the
// messages in out.errors and the good cases kept, so callers have to look at both.
bool CONFORMANCE_ReadFile(const std::string& path, uint32_t ram_bytes, CaseFile& out) {
    out = CaseFile{};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    Reader reader(path, ram_bytes, out);
    LineReader lines(f);
    std::string line;
    bool too_long = false;
    unsigned number = 0;
    while (lines.Next(line, too_long)) {
        ++number;
        if (too_long) {
            out.errors.push_back(path + ":" + std::to_string(number) + ": line longer than " +
                                 std::to_string(kMaxLine) + " bytes; the rest of the file is not read");
            break;
        }
        reader.Line(number, line);
    }
    // After an overlong line the open case was cut off by the limit, so a missing "end" is not
    // reported on top of it.
    if (!too_long) reader.Finish();
    std::fclose(f);
    return true;
}
