// Conformance runner: replays per-instruction tests recorded on real CPUs (the "sst-text 1"
// format) on one of the emulator's cores and compares registers, flags under the recorded
// undefined-flag masks, and memory.
//
//   velmor-conformance <dir or file>... [--core normal] [--verbose]
//
// Prints "<file>: P passed, F failed, S skipped" per file, the skipped cases by reason, and a
// last line "N passed, M failed, K skipped". Exit status 0 only when nothing outside the
// exception table failed and every excepted case still differs from its recording (an entry
// that no longer differs has lost its reason). Each case starts in real mode with A20 on, as
// the recordings do.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "conformance/exceptions.h"
#include "processor/cpu_support.h"
#include "chipset/memory.h"
#include "chipset/ports.h"
#include "machine/config.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "processor/lazyflags.h"
#include "processor/paging.h"

namespace {

struct Case {
    int index = 0;
    std::string name;
    std::map<std::string, uint32_t> init, final_regs, undef;
    std::vector<std::pair<uint32_t, uint8_t>> iram, fram;
    bool has_exc = false;
    uint32_t exc_flags_lo = 0, exc_flags_hi = 0;
};

uint32_t Hex(const std::string& s) { return static_cast<uint32_t>(std::stoul(s, nullptr, 16)); }

void ParseRegs(std::istringstream& in, std::map<std::string, uint32_t>& out) {
    std::string tok;
    while (in >> tok) {
        const size_t eq = tok.find('=');
        if (eq != std::string::npos) out[tok.substr(0, eq)] = Hex(tok.substr(eq + 1));
    }
}

void ParseRam(std::istringstream& in, std::vector<std::pair<uint32_t, uint8_t>>& out) {
    std::string tok;
    while (in >> tok) {
        const size_t c = tok.find(':');
        if (c != std::string::npos) out.emplace_back(Hex(tok.substr(0, c)), static_cast<uint8_t>(Hex(tok.substr(c + 1))));
    }
}

bool ReadFile(const std::string& path, std::vector<Case>& cases, bool& regs32, bool& cpu286) {
    std::ifstream f(path);
    if (!f) return false;
    std::string line;
    Case c;
    regs32 = false;
    cpu286 = false;
    while (std::getline(f, line)) {
        if (line.empty()) continue;
        if (line[0] == '#') {
            if (line.find("regs 32") != std::string::npos) regs32 = true;
            if (line.find("cpu C286") != std::string::npos) cpu286 = true;
            continue;
        }
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "test") { c = Case{}; in >> c.index; }
        else if (key == "name") { std::getline(in >> std::ws, c.name); }
        else if (key == "init") ParseRegs(in, c.init);
        else if (key == "final") ParseRegs(in, c.final_regs);
        else if (key == "undef") ParseRegs(in, c.undef);
        else if (key == "iram") ParseRam(in, c.iram);
        else if (key == "fram") ParseRam(in, c.fram);
        else if (key == "exc") {
            int number;
            std::string lo, hi;
            in >> number >> lo >> hi;
            c.has_exc = true;
            c.exc_flags_lo = Hex(lo);
            c.exc_flags_hi = Hex(hi);
        } else if (key == "end") cases.push_back(c);
    }
    return true;
}

CoreRunFn CoreByName(const std::string& name) {
    if (name == "normal") return CoreNormal_Run;
    return nullptr;
}

const char* const kRegs16[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
const char* const kRegs32[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
const char* const kSegs[] = {"es", "cs", "ss", "ds", "fs", "gs"};

uint32_t Get(const std::map<std::string, uint32_t>& m, const char* k) {
    const auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
}

// Runs one case; returns an empty string when it passes, else what differed.
std::string RunCase(const Case& c, bool regs32, bool cpu286, CoreRunFn core) {
    uint8_t* mem = MEMORY_HostBase();
    for (const auto& [a, v] : c.iram) mem[a] = v;
    CPU_Reset();
    const auto& in = c.init;
    for (unsigned i = 0; i < 8; ++i) (&guest_regs.eax)[i] = regs32 ? Get(in, kRegs32[i]) : Get(in, kRegs16[i]);
    for (unsigned s = 0; s < 6; ++s) CPU_SetSegGeneral(static_cast<SegIndex>(s), Get(in, kSegs[s]));
    guest_regs.eip = regs32 ? Get(in, "eip") : Get(in, "ip");
    guest_regs.flags = 0;
    CPU_WriteFlags(regs32 ? Get(in, "eflags") : Get(in, "flags"), 0xFFFFFFFF);
    LazyFlags_Discard();
    cpu_core_run = core;
    for (int pass = 0; pass < 64 && cpu_core_run != CPU_HaltRun; ++pass) {
        cycles_left_slice = 4096;
        cpu_core_run();
    }
    std::string diff;
    char buf[160];
    if (cpu_core_run != CPU_HaltRun) diff += " (did not reach HLT)";
    // The recorded 286 keeps FLAGS bits 12-15 clear in real mode; a 386 keeps IOPL and NT.
    const uint32_t arch_mask = cpu286 ? 0xF000u : 0;
    const auto& out = c.final_regs;
    for (unsigned i = 0; i < 8; ++i) {
        const uint32_t want = regs32 ? Get(out, kRegs32[i]) : Get(out, kRegs16[i]);
        const uint32_t got = regs32 ? (&guest_regs.eax)[i] : ((&guest_regs.eax)[i] & 0xFFFF);
        if (got != want) {
            std::snprintf(buf, sizeof buf, " %s=%x(want %x)", regs32 ? kRegs32[i] : kRegs16[i], got, want);
            diff += buf;
        }
    }
    for (unsigned s = 0; s < (regs32 ? 6u : 4u); ++s) {
        const uint32_t got = static_cast<uint32_t>(guest_segs.selector[s]);
        if (got != Get(out, kSegs[s])) {
            std::snprintf(buf, sizeof buf, " %s=%x(want %x)", kSegs[s], got, Get(out, kSegs[s]));
            diff += buf;
        }
    }
    const uint32_t ip = regs32 ? guest_regs.eip : (guest_regs.eip & 0xFFFF);
    const uint32_t want_ip = regs32 ? Get(out, "eip") : Get(out, "ip");
    if (ip != want_ip) {
        std::snprintf(buf, sizeof buf, " ip=%x(want %x)", ip, want_ip);
        diff += buf;
    }
    const char* fname = regs32 ? "eflags" : "flags";
    const uint32_t undef = Get(c.undef, fname) | arch_mask;
    const uint32_t flags = static_cast<uint32_t>(LazyFlags_Materialize()) & (regs32 ? 0xFFFFFFFFu : 0xFFFFu);
    if ((flags ^ Get(out, fname)) & ~undef) {
        std::snprintf(buf, sizeof buf, " flags=%04x(want %04x, undef %04x)", flags, Get(out, fname), undef);
        diff += buf;
    }
    std::map<uint32_t, uint8_t> want_mem;
    for (const auto& [a, v] : c.iram) want_mem[a] = v;
    for (const auto& [a, v] : c.fram) want_mem[a] = v;
    for (const auto& [a, v] : want_mem) {
        uint8_t mask = 0xFF;
        if (c.has_exc && a == c.exc_flags_lo) mask = static_cast<uint8_t>(~undef);
        if (c.has_exc && a == c.exc_flags_hi) mask = static_cast<uint8_t>(~(undef >> 8));
        if ((mem[a] ^ v) & mask) {
            std::snprintf(buf, sizeof buf, " [%x]=%02x(want %02x)", a, mem[a], v);
            diff += buf;
        }
    }
    // Leave memory clean for the next case.
    for (const auto& [a, v] : want_mem) mem[a] = 0;
    for (uint32_t i = 0; i < 16; ++i) {   // the stack area a case may have written
        mem[(guest_segs.base[SEG_SS] + ((guest_regs.esp - 8 + i) & 0xFFFF)) & 0xFFFFFF] = 0;
    }
    return diff;
}

std::vector<std::string> ListFiles(const std::string& path) {
    std::vector<std::string> files;
    DIR* d = opendir(path.c_str());
    if (!d) {
        files.push_back(path);
        return files;
    }
    while (dirent* e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0 && n != "MANIFEST.txt" && n != "LICENSE.txt")
            files.push_back(path + "/" + n);
    }
    closedir(d);
    std::sort(files.begin(), files.end());
    return files;
}

std::string Stem(const std::string& path) {
    std::string n = path.substr(path.find_last_of('/') + 1);
    return n.substr(0, n.size() - 4);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> inputs;
    std::string core_name = "normal";
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--core" && i + 1 < argc) core_name = argv[++i];
        else if (a == "--verbose" || a == "-v") verbose = true;
        else inputs.push_back(a);
    }
    const CoreRunFn core = CoreByName(core_name);
    if (!core || inputs.empty()) {
        std::fprintf(stderr, "usage: velmor-conformance <dir or file>... [--core normal] [--verbose]\n");
        return 2;
    }
    CpuMachine machine;   // real mode, A20 on, RAM everywhere
    uint64_t passed = 0, failed = 0, skipped = 0, stale = 0;
    std::map<std::string, uint64_t> by_reason;
    for (const std::string& input : inputs) {
        for (const std::string& file : ListFiles(input)) {
            std::vector<Case> cases;
            bool regs32 = false, cpu286 = false;
            if (!ReadFile(file, cases, regs32, cpu286)) {
                std::fprintf(stderr, "cannot read %s\n", file.c_str());
                return 2;
            }
            const std::string stem = Stem(file);
            uint64_t p = 0, f = 0, s = 0;
            for (const Case& c : cases) {
                const std::string diff = RunCase(c, regs32, cpu286, core);
                const char* reason = CONFORMANCE_Excepted(cpu286, stem, c.index);
                if (reason) {
                    ++s;
                    ++by_reason[reason];
                    if (diff.empty()) {
                        ++stale;
                        std::printf("STALE %s #%d %s: matches the recording, yet excepted (%s)\n", stem.c_str(),
                                    c.index, c.name.c_str(), reason);
                    } else if (verbose) {
                        std::printf("SKIP %s #%d %s: %s:%s\n", stem.c_str(), c.index, c.name.c_str(), reason,
                                    diff.c_str());
                    }
                    continue;
                }
                if (diff.empty()) {
                    ++p;
                } else {
                    ++f;
                    if (verbose) std::printf("FAIL %s #%d %s:%s\n", stem.c_str(), c.index, c.name.c_str(), diff.c_str());
                }
            }
            std::printf("%s: %llu passed, %llu failed, %llu skipped\n", stem.c_str(), (unsigned long long)p,
                        (unsigned long long)f, (unsigned long long)s);
            passed += p;
            failed += f;
            skipped += s;
        }
    }
    for (const auto& [reason, n] : by_reason) std::printf("skipped %llu: %s\n", (unsigned long long)n, reason.c_str());
    std::printf("%llu passed, %llu failed, %llu skipped\n", (unsigned long long)passed, (unsigned long long)failed,
                (unsigned long long)skipped);
    return failed || stale ? 1 : 0;
}
