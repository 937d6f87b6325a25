// The configuration: typed settings (values and properties), the sections that hold them with
// the init and destroy functions of their modules, and the one configuration object.
//
// Lifecycle: main builds the Config; the front end and the settings schema create the sections;
// files and environment fill in values; InitAllSections runs every init function (creating the
// modules); destroying the Config deletes sections last-first, each running its destroy
// functions newest first, so modules go in exact reverse order of creation.
#pragma once
#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

class CmdArgs;
class Section;
class Section_prop;

// ---- values ---------------------------------------------------------------------------------

// Marks an integer as a hex-kind value (written and read in hexadecimal).
struct Hex {
    int32_t v;
    constexpr explicit Hex(int32_t value) : v(value) {}
};

class Value {
public:
    enum ValueKind : int32_t { V_NONE = 0, V_HEX = 1, V_BOOL = 2, V_INT = 3, V_STRING = 4, V_DOUBLE = 5,
                               V_CURRENT = 6 };   // V_CURRENT: SetFromText keeps the present kind
    struct WrongType {};   // a programming error: wrong kind read, assigned or parsed

    Value() = default;
    Value(Hex h) : hex_(h.v), kind_(V_HEX) {}
    Value(bool b) : bool_(b), kind_(V_BOOL) {}
    Value(int32_t i) : int_(i), kind_(V_INT) {}
    Value(const char* s) : string_(s ? s : ""), kind_(V_STRING) {}
    Value(const std::string& s) : string_(s), kind_(V_STRING) {}
    Value(double d) : double_(d), kind_(V_DOUBLE) {}
    Value(const Value&) = default;
    Value& operator=(const Value& other);   // throws WrongType across kinds

    ValueKind kind() const { return kind_; }
    int32_t     AsHex() const;
    bool        AsBool() const;
    int32_t     AsInt() const;
    double      AsDouble() const;
    const char* AsString() const;

    bool Equals(const Value& other) const;
    void SetFromText(const std::string& text, ValueKind kind = V_CURRENT);
    std::string ToString() const;

private:
    int32_t hex_ = 0;
    bool bool_ = false;
    int32_t int_ = 0;
    std::string string_;
    double double_ = 0.0;
    ValueKind kind_ = V_NONE;
};

// ---- properties -----------------------------------------------------------------------------

class Property {
public:
    Property(const std::string& name, const Value& def) : name_(name), value_(def), default_(def) {}
    virtual ~Property() = default;

    virtual void ParseText(const std::string& text) = 0;
    virtual bool Accepts(const Value& candidate, bool warn) const;
    virtual const std::vector<Value>& AllowedValues() const { return allowed_; }

    void SetAllowedValues(const char* const* list);   // null-terminated; parsed with the default's kind
    void SetHelp(const char* text);                   // message "CONFIG_" + NAME
    const char* HelpText() const;

    const std::string& Name() const { return name_; }
    const Value& GetValue() const { return value_; }
    const Value& DefaultValue() const { return default_; }

protected:
    void TakeOrDefault(const Value& candidate);   // candidate when accepted (warning), else default

    std::string name_;
    Value value_;
    std::vector<Value> allowed_;
    Value default_;
};

class Prop_int : public Property {
public:
    Prop_int(const std::string& name, int32_t def) : Property(name, Value(def)) {}
    void ParseText(const std::string& text) override;
    bool Accepts(const Value& candidate, bool warn) const override;
    void SetMinMax(int32_t min, int32_t max) { min_ = Value(min); max_ = Value(max); }

private:
    Value min_ = Value(int32_t{-1});
    Value max_ = Value(int32_t{-1});
};

class Prop_double : public Property {
public:
    Prop_double(const std::string& name, double def) : Property(name, Value(def)) {}
    void ParseText(const std::string& text) override;
};

class Prop_bool : public Property {
public:
    Prop_bool(const std::string& name, bool def) : Property(name, Value(def)) {}
    void ParseText(const std::string& text) override;
};

class Prop_hex : public Property {
public:
    Prop_hex(const std::string& name, int32_t def) : Property(name, Value(Hex(def))) {}
    void ParseText(const std::string& text) override;
};

class Prop_string : public Property {
public:
    Prop_string(const std::string& name, const char* def) : Property(name, Value(def)) {}
    void ParseText(const std::string& text) override;
    bool Accepts(const Value& candidate, bool warn) const override;
};

class Prop_path : public Prop_string {
public:
    Prop_path(const std::string& name, const char* def)
        : Prop_string(name, def), resolved_path(def ? def : "") {}
    void ParseText(const std::string& text) override;

    std::string resolved_path;   // "~" expanded, relative to the file that set it
};

class Prop_multival : public Property {
public:
    Prop_multival(const std::string& name, const char* separator);
    ~Prop_multival() override;
    void ParseText(const std::string& text) override;
    const std::vector<Value>& AllowedValues() const override;

    Section_prop* InnerSection() { return inner_; }
    const std::string& Separator() const { return separator_; }

protected:
    void ParsePieces(const std::string& text, bool last_takes_rest);
    void RebuildValue();

    Section_prop* inner_;   // owned; holds the sub-properties in order
    std::string separator_;
};

class Prop_multival_remain : public Prop_multival {
public:
    using Prop_multival::Prop_multival;
    void ParseText(const std::string& text) override;
};

// ---- sections -------------------------------------------------------------------------------

using SectionFunction = void (*)(Section*);

class Section {
public:
    explicit Section(const std::string& name) : name_(name) {}
    virtual ~Section() = default;

    virtual std::string QueryValue(const std::string& property) const = 0;   // or "PROP_NOT_EXIST"
    virtual void ParseLine(const std::string& line) = 0;
    virtual bool WriteData(FILE* out) const = 0;   // false when a write failed

    void AddInitFunction(SectionFunction fn, bool changeable = false);
    void AddDestroyFunction(SectionFunction fn, bool changeable = false);   // runs newest first
    void RunInitFunctions(bool all);
    void RunDestroyFunctions(bool all);

    const std::string& Name() const { return name_; }

protected:
    struct Entry { SectionFunction fn; bool changeable; };
    std::list<Entry> init_functions_;
    std::list<Entry> destroy_functions_;
    std::string name_;
};

// The section init function that is running, if any, so that the modules' registrations (the
// port claims) can tell which module made them. Set by Section::RunInitFunctions.
struct SectionInitRunning {
    const Section* section = nullptr;   // null while no init function runs
    SectionFunction fn = nullptr;
    unsigned position = 0;              // among the section's init functions, from 0
};
extern SectionInitRunning section_init_running;

inline constexpr const char* PROP_NOT_EXIST = "PROP_NOT_EXIST";

class Section_prop : public Section {
public:
    explicit Section_prop(const std::string& name) : Section(name) {}
    ~Section_prop() override;   // runs all destroy functions, then deletes the properties

    Prop_int*             NewInt(const std::string& name, int32_t def);
    Prop_string*          NewString(const std::string& name, const char* def);
    Prop_path*            NewPath(const std::string& name, const char* def);
    Prop_bool*            NewBool(const std::string& name, bool def);
    Prop_hex*             NewHex(const std::string& name, int32_t def);
    Prop_double*          NewDouble(const std::string& name, double def);
    Prop_multival*        NewMultival(const std::string& name, const char* separator);
    Prop_multival_remain* NewMultivalRemain(const std::string& name, const char* separator);

    // Typed getters for module code: names compared byte for byte; missing gives 0/false/"".
    int32_t     IntOf(const std::string& name) const;
    int32_t     HexOf(const std::string& name) const;
    bool        BoolOf(const std::string& name) const;
    double      DoubleOf(const std::string& name) const;
    const char* StringOf(const std::string& name) const;
    Prop_path*            PathOf(const std::string& name) const;
    Prop_multival*        MultivalOf(const std::string& name) const;
    Prop_multival_remain* MultivalRemainOf(const std::string& name) const;
    Property*             PropertyAt(size_t index) const;

    std::string QueryValue(const std::string& property) const override;
    void ParseLine(const std::string& line) override;
    bool WriteData(FILE* out) const override;

    const std::vector<Property*>& Properties() const { return properties_; }

private:
    Property* Find(const std::string& name) const;   // exact
    std::vector<Property*> properties_;              // creation order, owned
};

class Section_line : public Section {
public:
    explicit Section_line(const std::string& name) : Section(name) {}
    ~Section_line() override;   // runs all destroy functions

    std::string QueryValue(const std::string&) const override { return PROP_NOT_EXIST; }
    void ParseLine(const std::string& line) override { data += line; data += '\n'; }
    bool WriteData(FILE* out) const override;

    std::string data;
};

// ---- the configuration object ---------------------------------------------------------------

class Config {
public:
    explicit Config(CmdArgs* cmd) : cmdline(cmd) {}
    ~Config();   // deletes the sections last-first

    Section_prop* NewPropSection(const std::string& name, SectionFunction init, bool changeable = false);
    Section_line* NewLineSection(const std::string& name, SectionFunction init);
    Section* FindSection(const std::string& name) const;   // ignoring case
    Section* SectionOfProperty(const std::string& prop) const;
    Section* SectionAt(size_t index) const;

    void InitAllSections();
    void SetStartFunction(void (*fn)()) { start_function = fn; }
    void RunStartFunction() { if (start_function) start_function(); }

    bool ReadFile(const std::string& path);    // false when the file cannot be opened
    void ReadText(const std::string& text);    // the same lines, from memory
    bool WriteFile(const std::string& path);   // false when it cannot be created or written
    void ApplyEnvironment(char** envp);        // "VELMOR_<section>_<setting>=<value>"

    CmdArgs* cmdline;
    std::list<Section*> sections;
    void (*start_function)() = nullptr;
    bool secure_mode = false;

private:
    void TakeLine(std::string line, Section*& current);   // one line of a file; current follows headers
};

extern Config* the_config;
extern std::string config_file_dir;   // directory of the file being read; empty otherwise
extern bool config_first_file;        // the next file that opens is the "primary" one
// The next file read is the primary one again, as in a fresh process; only the machine builder
// calls this.
void CONFIG_ResetProcessState();
