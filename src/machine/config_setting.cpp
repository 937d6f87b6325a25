// Setting values and typed properties: reading text into a value, the acceptance rules of each
// kind, and the fall-back to the default for refused input.
#include <cctype>
#include <cfloat>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frontend/log.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/messages.h"

namespace {

// Turns setting text into typed values and back, and decides whether a property takes what it was
// given. For numbers and strings, ParseText makes a candidate Value and passes it to
// TakeOrDefault, which stores it if Accepts agrees and the default otherwise. Malformed numbers
// raise no error: the readers give 0, the part that could be read or the nearest limit, and the
// acceptance rule judges that result. A Value keeps its kind once it has one, and using it as
// another throws WrongType. Multi-value properties split their text and feed the pieces to
// sub-properties.
bool IsStreamSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int DigitValue(char c, int base) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return -1;
    return d < base ? d : -1;
}

// A formatted integer read as a text stream does it: optional sign, digits, stop at the first
// character that cannot continue the number; no number gives 0, overflow the nearest limit.
int32_t ReadInteger(const std::string& text, int base, bool skip_space) {
    size_t i = 0;
    if (skip_space)
        while (i < text.size() && IsStreamSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The prefix is skipped only if a hex digit follows it: "0x1F" reads as 31, while "0xg" stops
    // at the x and reads as 0.
    if (base == 16 && i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        DigitValue(i + 2 < text.size() ? text[i + 2] : '\0', 16) >= 0)
        i += 2;
    int64_t magnitude = 0;
    bool any = false;
    for (; i < text.size(); ++i) {
        const int d = DigitValue(text[i], base);
        if (d < 0) break;
        any = true;
        // Stops growing once past 2147483648, which keeps the 64-bit product from overflowing
        // however many digits follow; the frozen value is still out of range and is clamped below.
        // 2147483648 itself must fit, because a minus sign makes it INT32_MIN.
        if (magnitude <= int64_t{INT32_MAX} + 1) magnitude = magnitude * base + d;
    }
    if (!any) return 0;
    const int64_t v = negative ? -magnitude : magnitude;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Decimal floating point with optional fraction and exponent; anything else ends the number.
double ReadDouble(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && IsStreamSpace(text[i])) ++i;
    const size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    size_t digits = 0;
    while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) ++i, ++digits;
    }
    if (digits == 0) return 0.0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        // The exponent is taken only with a digit in it, so "2e" reads as 2 and "2e3" as 2000.
        if (j < text.size() && isdigit(static_cast<unsigned char>(text[j]))) {
            while (j < text.size() && isdigit(static_cast<unsigned char>(text[j]))) ++j;
            i = j;
        }
    }
    // Only the checked characters reach strtod, so the other forms it knows, such as hex, inf and
    // nan, cannot get in.
    double v = strtod(text.substr(start, i - start).c_str(), nullptr);
    // Overflow makes strtod return infinity; the limits turn it into the largest finite number.
    if (v > DBL_MAX) v = DBL_MAX;
    if (v < -DBL_MAX) v = -DBL_MAX;
    return v;
}

// Only the first word counts. Besides words starting with 0, d or f and the word "off", the
// usual negative answers read false too, so fullscreen=no does what the user means.
bool ReadBool(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && IsStreamSpace(text[i])) ++i;
    std::string word;
    for (; i < text.size() && !IsStreamSpace(text[i]); ++i)
        word += static_cast<char>(tolower(static_cast<unsigned char>(text[i])));
    // A name with nothing after its equals sign switches the setting on.
    if (word.empty()) return true;
    if (word[0] == '0' || word[0] == 'd' || word[0] == 'f') return false;
    return !(word == "off" || word == "no" || word == "n" || word == "none");
}

// Whether one unsigned decimal number can be scanned from the text (white space, sign, digit).
bool ScansUnsigned(const char* text) {
    unsigned dummy;
    return sscanf(text, "%u", &dummy) == 1;
}

}  // namespace

// ---- Value ----------------------------------------------------------------------------------

Value& Value::operator=(const Value& other) {
    if (this == &other) return *this;
    // A value without a kind takes any; after that only the same kind may be assigned. The check
    // comes before the copies, so a throw leaves the value as it was.
    if (kind_ != V_NONE && other.kind_ != kind_) throw WrongType();
    hex_ = other.hex_;
    bool_ = other.bool_;
    int_ = other.int_;
    string_ = other.string_;
    double_ = other.double_;
    kind_ = other.kind_;
    return *this;
}

int32_t Value::AsHex() const {
    if (kind_ != V_HEX) throw WrongType();
    return hex_;
}
bool Value::AsBool() const {
    if (kind_ != V_BOOL) throw WrongType();
    return bool_;
}
int32_t Value::AsInt() const {
    if (kind_ != V_INT) throw WrongType();
    return int_;
}
double Value::AsDouble() const {
    if (kind_ != V_DOUBLE) throw WrongType();
    return double_;
}
const char* Value::AsString() const {
    if (kind_ != V_STRING) throw WrongType();
    return string_.c_str();
}

bool Value::Equals(const Value& other) const {
    if (this == &other) return true;
    if (kind_ != other.kind_) return false;
    switch (kind_) {
    case V_HEX: return hex_ == other.hex_;
    case V_BOOL: return bool_ == other.bool_;
    case V_INT: return int_ == other.int_;
    case V_STRING: return string_ == other.string_;
    case V_DOUBLE: return double_ == other.double_;
    default: FatalExit("comparing stuff that doesn't make sense");
    }
}

void Value::SetFromText(const std::string& text, ValueKind kind) {
    if (kind == V_CURRENT) {
        if (kind_ == V_NONE) throw WrongType();
        kind = kind_;
    } else if (kind_ != V_NONE && kind_ != kind) {
        throw WrongType();
    }
    switch (kind) {
    case V_HEX: hex_ = ReadInteger(text, 16, false); break;
    case V_BOOL: bool_ = ReadBool(text); break;
    case V_INT: int_ = ReadInteger(text, 10, true); break;
    case V_STRING: string_ = text; break;
    case V_DOUBLE: double_ = ReadDouble(text); break;
    default: throw WrongType();
    }
    kind_ = kind;
}

std::string Value::ToString() const {
    char buf[64];
    switch (kind_) {
    // Printed as unsigned and without a prefix: 31 gives "1f", which ReadInteger takes back in
    // base 16.
    case V_HEX: snprintf(buf, sizeof(buf), "%" PRIx32, static_cast<uint32_t>(hex_)); return buf;
    case V_BOOL: return bool_ ? "true" : "false";
    case V_INT: snprintf(buf, sizeof(buf), "%" PRId32, int_); return buf;
    case V_STRING: return string_;
    case V_DOUBLE: {
        // Fixed notation of a huge double needs more than a small buffer.
        const int n = snprintf(buf, sizeof(buf), "%.2f", double_);
        if (n < static_cast<int>(sizeof(buf))) return buf;
        // snprintf returns the length without the terminator, up to 312 characters for the largest
        // positive double. The extra byte holds the terminator and the resize drops it.
        std::string wide(static_cast<size_t>(n) + 1, '\0');
        snprintf(wide.data(), wide.size(), "%.2f", double_);
        wide.resize(static_cast<size_t>(n));
        return wide;
    }
    default: FatalExit("ToString messed up ?");
    }
}

// ---- Property -------------------------------------------------------------------------------

bool Property::Accepts(const Value& candidate, bool warn) const {
    if (allowed_.empty()) return true;
    for (const Value& v : allowed_)
        if (v.Equals(candidate)) return true;
    if (warn)
        GFX_PrintLog("\"%s\" is not a valid value for variable: %s.\nIt might now be reset to the default value: %s",
                     candidate.ToString().c_str(), name_.c_str(), default_.ToString().c_str());
    return false;
}

void Property::TakeOrDefault(const Value& candidate) {
    // A refused text does not keep the earlier value: the property goes back to its default.
    value_ = Accepts(candidate, true) ? candidate : default_;
}

void Property::SetAllowedValues(const char* const* list) {
    for (; list && *list; ++list) {
        Value v;
        // Read as the default's kind, since Equals never matches values of different kinds. The
        // list ends at a null pointer, and a second call adds to the first.
        v.SetFromText(*list, default_.kind());
        allowed_.push_back(v);
    }
}

namespace {
std::string HelpKey(const std::string& name) {
    // The section is not part of the key, so properties of the same name in two sections share one
    // help entry. "cycles" gives CONFIG_CYCLES.
    std::string key = "CONFIG_" + name;
    ToUpperInPlace(key);
    return key;
}
}  // namespace

void Property::SetHelp(const char* text) { MSG_Register(HelpKey(name_).c_str(), text); }

const char* Property::HelpText() const { return MSG_Lookup(HelpKey(name_).c_str()); }

// ---- the kinds ------------------------------------------------------------------------------

void Prop_int::ParseText(const std::string& text) {
    Value candidate;
    candidate.SetFromText(text, Value::V_INT);
    TakeOrDefault(candidate);
}

// The allowed values of an integer serve the written file only; a range, when there are allowed
// values at all, is what decides.
bool Prop_int::Accepts(const Value& candidate, bool warn) const {
    if (allowed_.empty()) return true;
    const int32_t lo = min_.AsInt(), hi = max_.AsInt();
    // Both bounds at -1 mean that no range is set; otherwise the bounds themselves are still
    // accepted.
    if (lo == -1 && hi == -1) return true;
    const int32_t v = candidate.AsInt();
    if (lo <= v && v <= hi) return true;
    if (warn)
        GFX_PrintLog("%s lies outside the range %s-%s for variable: %s.\nIt might now be reset to the default value: %s",
                     candidate.ToString().c_str(), min_.ToString().c_str(), max_.ToString().c_str(), name_.c_str(),
                     default_.ToString().c_str());
    return false;
}

void Prop_double::ParseText(const std::string& text) {
    Value candidate;
    candidate.SetFromText(text, Value::V_DOUBLE);
    TakeOrDefault(candidate);
}

// Needs no acceptance step, as ReadBool makes true or false of any text.
void Prop_bool::ParseText(const std::string& text) { value_.SetFromText(text, Value::V_BOOL); }

void Prop_hex::ParseText(const std::string& text) {
    Value candidate;
    candidate.SetFromText(text, Value::V_HEX);
    TakeOrDefault(candidate);
}

void Prop_string::ParseText(const std::string& text) {
    std::string s = text;
    // The comparison in Accepts is exact, so listed values have to be in lower case; "AUTO" then
    // matches "auto". Without a list the text keeps its case.
    if (!allowed_.empty()) ToLowerInPlace(s);
    TakeOrDefault(Value(s));
}

bool Prop_string::Accepts(const Value& candidate, bool warn) const {
    if (allowed_.empty()) return true;
    for (const Value& v : allowed_) {
        if (v.Equals(candidate)) return true;
        // A listed "%u" stands for any text sscanf can read a number from: with "auto" and "%u"
        // allowed, both "auto" and "4800" pass. WritePropertyHelp leaves this entry out of the
        // written list.
        if (v.ToString() == "%u" && ScansUnsigned(candidate.AsString())) return true;
    }
    if (warn)
        GFX_PrintLog("\"%s\" is not a valid value for variable: %s.\nIt might now be reset it to default value: %s",
                     candidate.ToString().c_str(), name_.c_str(), default_.ToString().c_str());
    return false;
}

// The resolved path follows the given text, not the accepted value; relative paths from a
// configuration file are taken relative to that file's directory.
void Prop_path::ParseText(const std::string& text) {
    TakeOrDefault(Value(text));
    if (text.empty()) {
        resolved_path.clear();
        return;
    }
    std::string work = text;
    HOST_ExpandHome(work);
    // ReadFile sets config_file_dir while it reads and clears it afterwards, so a path given later
    // is not tied to the file. In a file from /etc/x, "a/b" becomes "/etc/x/a/b".
    resolved_path = config_file_dir.empty() ? work : config_file_dir + "/" + work;
    if (work.size() >= 2 && work[0] == '/') resolved_path = work;
}

// ---- multi-value properties -----------------------------------------------------------------

Prop_multival::Prop_multival(const std::string& name, const char* separator)
    : Property(name, Value("")), inner_(new Section_prop("")), separator_(separator ? separator : "") {}

Prop_multival::~Prop_multival() { delete inner_; }

const std::vector<Value>& Prop_multival::AllowedValues() const {
    // The first sub-property with a list speaks for the whole property in the written help; its
    // own list serves only if none has one.
    for (const Property* p : inner_->Properties())
        if (!p->AllowedValues().empty()) return p->AllowedValues();
    return allowed_;
}

void Prop_multival::ParseText(const std::string& text) { ParsePieces(text, false); }

void Prop_multival_remain::ParseText(const std::string& text) { ParsePieces(text, true); }

void Prop_multival::ParsePieces(const std::string& text, bool last_takes_rest) {
    TakeOrDefault(Value(text));
    std::string work = text;
    const std::vector<Property*>& subs = inner_->Properties();
    // Pieces go to the sub-properties in order. With a blank as separator and two of them, "a b c"
    // gives "a" and "b", or "a" and "b c" when the last takes the rest. Text left over is dropped,
    // and a sub-property with nothing left gets an empty piece.
    for (size_t i = 0; i < subs.size(); ++i) {
        // Skips a run of separators, so doubled blanks between two words do not make an empty
        // piece.
        const size_t first = work.find_first_not_of(separator_);
        if (first != std::string::npos) work.erase(0, first);
        std::string piece;
        const size_t sep = work.find_first_of(separator_);
        const bool last = i + 1 == subs.size();
        if (sep != std::string::npos && !(last_takes_rest && last)) {
            piece = work.substr(0, sep);
            work.erase(0, sep + 1);
        } else {
            piece = work;
            work.clear();
        }
        Property* sub = subs[i];
        // The piece is checked as given, before the sub-property's own lower-casing.
        Value candidate;
        candidate.SetFromText(piece, sub->DefaultValue().kind());
        if (!sub->Accepts(candidate, true)) {
            // The refused piece and those after it leave their sub-properties alone, while earlier
            // pieces are already stored; the text is rebuilt from what all of them hold now.
            RebuildValue();
            return;
        }
        sub->ParseText(piece);
    }
}

void Prop_multival::RebuildValue() {
    const std::vector<Property*>& subs = inner_->Properties();
    std::string text;
    for (size_t i = 0; i < subs.size(); ++i) {
        const std::string part = subs[i]->GetValue().ToString();
        // Sub-values "a", "" and "c" with a blank as separator give "a c": an empty part after the
        // first adds no separator.
        if (i == 0) {
            text = part;
        } else if (!part.empty()) {
            text += separator_;
            text += part;
        }
    }
    TakeOrDefault(Value(text));
}
