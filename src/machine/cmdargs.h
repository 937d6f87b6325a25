// The command-line object: the program's argv, or a program name and a DOS command tail.
// Switches match whole arguments ignoring ASCII case; "remove" takes the matched words out.
#pragma once
#include <cstdint>
#include <list>
#include <string>

class CmdArgs {
public:
    CmdArgs(int argc, const char* const* argv);
    CmdArgs(const char* name, const char* tail);   // tail split by the DOS quoting rules

    bool ArgAt(unsigned n, std::string& out) const;   // 1-based
    bool HasSwitch(const char* sw, bool remove);
    bool ValueAfter(const char* sw, std::string& out, bool remove);
    bool IntAfter(const char* sw, int32_t& out, bool remove);
    bool HexAfter(const char* sw, int32_t& out, bool remove);
    bool WithPrefix(const char* prefix, std::string& out, bool remove);   // prefix case-sensitive
    bool RestAfter(const char* sw, std::string& out) const;
    bool AllJoined(std::string& out) const;
    unsigned Count() const { return static_cast<unsigned>(args_.size()); }
    int32_t JoinedLength() const;
    void Shift(unsigned n);

    const std::string& Name() const { return name_; }
    const std::list<std::string>& Args() const { return args_; }

private:
    std::string name_;
    std::list<std::string> args_;
};
