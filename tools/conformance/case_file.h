// Reading the recorded case files ("sst-text 1"). Every number is checked before a case is
// kept: register names must belong to the file's register set and their values fit the
// register, memory addresses must lie inside the machine's RAM, bytes fit a byte, and a case
// must be closed by "end" and name every register in "init" and "final". A line that breaks
// a rule is reported with its file and line number and its case is dropped; the rest of the
// file is still read.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The registers of a set, in the order of the file format's tables.
struct RegisterSet {
    const char* const* names;
    const uint8_t* digits;   // hex digits each register holds: 4 or 8
    unsigned count;
};

const RegisterSet& CONFORMANCE_Registers(bool regs32);
// The index of a register of the set by name; -1 when the set has none of that name.
int CONFORMANCE_RegisterIndex(const RegisterSet& set, const std::string& name);

inline constexpr unsigned CONFORMANCE_MAX_REGS = 20;

struct Case {
    int index = 0;
    unsigned line = 0;   // of its "test" line
    std::string name;
    uint32_t init[CONFORMANCE_MAX_REGS] = {};
    uint32_t final_regs[CONFORMANCE_MAX_REGS] = {};
    uint32_t undef[CONFORMANCE_MAX_REGS] = {};
    std::vector<std::pair<uint32_t, uint8_t>> iram, fram;
    bool has_exc = false;
    uint32_t exc_flags_lo = 0, exc_flags_hi = 0;
};

struct CaseFile {
    bool regs32 = false;   // "regs 32" in the head comments
    bool cpu286 = false;   // "cpu C286" in the head comments
    std::vector<Case> cases;
    std::vector<std::string> errors;   // "<path>:<line>: <what>", in file order
};

// Reads a case file; addresses must lie below ram_bytes. False when the file cannot be opened.
bool CONFORMANCE_ReadFile(const std::string& path, uint32_t ram_bytes, CaseFile& out);
