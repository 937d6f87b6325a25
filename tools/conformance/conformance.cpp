// Conformance runner: replays per-instruction tests recorded on real CPUs (the "sst-text 1"
// format) on one of the emulator's cores and compares registers, flags under the recorded
// undefined-flag masks, and memory.
//
//   velmor-conformance <dir or file>... [--core normal|simple|prefetch|full|dynamic] [--verbose]
//
// Prints "<file>: P passed, F failed, S skipped" per file, the skipped cases by reason, and a
// last line "N passed, M failed, K skipped". A case that ends the program counts as failed and
// is printed with the message ("FATAL ..."); a malformed line is printed with its file and line
// number and its case counts as failed; the run goes on in both cases. Exit status 0 only when
// nothing outside the exception table failed and every excepted case still differs from its
// recording (an entry that no longer differs has lost its reason); 2 for a bad command line,
// an unreadable input or an unexpected error.
//
// The machine is built once. Before each case it is put back into the state the recordings
// start from: real mode, no paging, A20 on, port 92h and the keyboard controller as after
// reset, nothing pending at the interrupt controllers, no queued events, and all RAM zero
// except the case's own bytes (after a case only the pages it touched are cleared).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "chipset/keyboard.h"
#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "conformance/case_file.h"
#include "conformance/exceptions.h"
#include "machine/builder.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "processor/lazyflags.h"
#include "processor/paging.h"
#include "processor/recompiler/dynrec.h"

namespace {

// Fixed cycles and the normal core: nothing switches by itself when a case enters protected mode.
// The dynamic core's setting also sets up its code cache.
std::string MachineConfig(CpuCoreKind core) {
    return std::string("[velmor]\nmemsize=16\n[cpu]\ncore=") + (core == CORE_DYNAMIC ? "dynamic" : "normal") +
           "\ncputype=auto\ncycles=fixed 3000\n";
}

constexpr int kPasses = 64;
constexpr int32_t kPassBudget = 4096;
// A linear page no real-mode address reaches. Linked first before each case, it shows whether
// the list of pages linked during the case is whole (no flush dropped part of it).
constexpr uint32_t kSentinelPage = PAGING_PAGES - 1;

CpuCoreKind CoreByName(const std::string& name) {
    if (name == "normal") return CORE_NORMAL;
    if (name == "simple") return CORE_SIMPLE;
    if (name == "prefetch") return CORE_PREFETCH;
    if (name == "full") return CORE_FULL;
    if (name == "dynamic") return CORE_DYNAMIC;
    return CORE_NONE;
}

// Where each CPU register sits in a register set: general registers in encoding order, the
// segment registers in SegIndex order, IP and FLAGS; -1 where the set lacks one.
struct RegisterMap {
    int gen[8], seg[6], ip, flags;
};

RegisterMap MapOf(bool regs32) {
    static const char* const k16[] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
    static const char* const k32[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    static const char* const kSegs[] = {"es", "cs", "ss", "ds", "fs", "gs"};
    const RegisterSet& set = CONFORMANCE_Registers(regs32);
    RegisterMap m{};
    for (unsigned i = 0; i < 8; ++i) m.gen[i] = CONFORMANCE_RegisterIndex(set, regs32 ? k32[i] : k16[i]);
    for (unsigned s = 0; s < 6; ++s) m.seg[s] = CONFORMANCE_RegisterIndex(set, kSegs[s]);
    m.ip = CONFORMANCE_RegisterIndex(set, regs32 ? "eip" : "ip");
    m.flags = CONFORMANCE_RegisterIndex(set, regs32 ? "eflags" : "flags");
    return m;
}

inline uint32_t At(const uint32_t* regs, int index) { return index < 0 ? 0 : regs[index]; }

// The machine the cases run on: the whole machine from the builder, with RAM on every page (the
// recordings have no ROM) and every port read answered with all ones, as on the recording
// bench, which had nothing else on the bus. Port writes reach the machine's devices, so a case
// may switch A20, program the interrupt controllers or queue events; Prepare undoes all that.
class Bench {
public:
    explicit Bench(CpuCoreKind core) : machine_(MACHINE_Build(MachineConfig(core))) {
        MEMORY_RestoreRAMHandler(0, MEMORY_PageCount());
        PAGING_ResetAllPages();
        IO_SetReadProcs(0, IO_ReadAllOnes, IO_WIDTH_ALL, 0x10000);
        std::memset(MEMORY_HostBase(), 0, RamBytes());
    }

    uint32_t RamBytes() const { return MEMORY_PageCount() * PAGE_SIZE; }

    void Prepare(const Case& c, const RegisterMap& m, CpuCoreKind core) {
        KEYBOARD_Reset();   // before the controllers: its reset may touch the queue
        PIC_ResetState();
        MEMORY_ResetPort92();
        CPU_Reset();        // real mode; clearing CR0 turns paging off
        MEMORY_SwitchA20(true);
        PAGING_FlushLinked();
        PAGING_InstallPage(kSentinelPage, kSentinelPage);
        cycles_banked = 0;
        uint8_t* mem = MEMORY_HostBase();
        // Written past the page handlers: translations of the bytes there before are dropped.
        for (const auto& [a, v] : c.iram) {
            mem[a] = v;
            DYNREC_InvalidatePhysical(a, 1);
        }
        for (unsigned i = 0; i < 8; ++i) (&guest_regs.eax)[i] = At(c.init, m.gen[i]);
        for (unsigned s = 0; s < 6; ++s) CPU_SetSegGeneral(static_cast<SegIndex>(s), At(c.init, m.seg[s]));
        guest_regs.eip = At(c.init, m.ip);
        guest_regs.flags = 0;
        CPU_WriteFlags(At(c.init, m.flags), 0xFFFFFFFF);
        LazyFlags_Discard();
        CPU_SetCore(core);
    }

    // Runs until HLT; false when the case does not get there.
    static bool Run() {
        for (int pass = 0; pass < kPasses && !CPU_Halted(); ++pass) {
            cycles_left_slice = kPassBudget;
            cycles_banked = 0;
            cpu_core_run();
        }
        return CPU_Halted();
    }

    // Zeroes what the case may have written: its own bytes and every page it touched, or all of
    // RAM when the list of touched pages is not whole.
    void Clean(const Case& c) {
        uint8_t* mem = MEMORY_HostBase();
        for (const auto& [a, v] : c.iram) {
            mem[a] = 0;
            DYNREC_InvalidatePhysical(a, 1);
        }
        const uint64_t n = paging_state.linked_count;
        const bool whole = n >= 1 && n <= PAGING_LINK_LIMIT && paging_state.linked_pages[0] == kSentinelPage &&
                           PAGING_ReadHandler(kSentinelPage) != &init_page_handler;
        if (!whole) {
            std::memset(mem, 0, RamBytes());
            DYNREC_InvalidatePhysical(0, RamBytes());
            return;
        }
        for (uint64_t i = 1; i < n; ++i) {
            const uint32_t page = paging_state.linked_pages[i];
            ClearPage(paging_state.phys_page[page]);
            ClearPage(page);
            // Linked while A20 was off, the page may have been the one 1 MB lower.
            if (page >= 0x100 && page < PAGING_LOW_PAGES) ClearPage(page - 0x100);
        }
    }

private:
    static void ClearPage(uint32_t page) {
        if (page >= MEMORY_PageCount()) return;
        std::memset(MEMORY_HostBase() + static_cast<size_t>(page) * PAGE_SIZE, 0, PAGE_SIZE);
        DYNREC_InvalidatePhysical(page * PAGE_SIZE, PAGE_SIZE);
    }

    std::unique_ptr<MachineBuilder> machine_;
};

// What differs from the recording after a run; empty when the case passes.
std::string Compare(const Case& c, bool regs32, bool cpu286, const RegisterMap& m, bool halted) {
    std::string diff;
    char buf[160];
    if (!halted) diff += " (did not reach HLT)";
    // The recorded 286 keeps FLAGS bits 12-15 clear in real mode; a 386 keeps IOPL and NT.
    const uint32_t arch_mask = cpu286 ? 0xF000u : 0;
    const RegisterSet& set = CONFORMANCE_Registers(regs32);
    for (unsigned i = 0; i < 8; ++i) {
        const uint32_t want = At(c.final_regs, m.gen[i]);
        const uint32_t got = regs32 ? (&guest_regs.eax)[i] : ((&guest_regs.eax)[i] & 0xFFFF);
        if (got != want) {
            std::snprintf(buf, sizeof buf, " %s=%x(want %x)", set.names[m.gen[i]], got, want);
            diff += buf;
        }
    }
    for (unsigned s = 0; s < (regs32 ? 6u : 4u); ++s) {
        const uint32_t got = static_cast<uint32_t>(guest_segs.selector[s]);
        const uint32_t want = At(c.final_regs, m.seg[s]);
        if (got != want) {
            std::snprintf(buf, sizeof buf, " %s=%x(want %x)", set.names[m.seg[s]], got, want);
            diff += buf;
        }
    }
    const uint32_t ip = regs32 ? guest_regs.eip : (guest_regs.eip & 0xFFFF);
    const uint32_t want_ip = At(c.final_regs, m.ip);
    if (ip != want_ip) {
        std::snprintf(buf, sizeof buf, " ip=%x(want %x)", ip, want_ip);
        diff += buf;
    }
    const uint32_t undef = At(c.undef, m.flags) | arch_mask;
    const uint32_t want_flags = At(c.final_regs, m.flags);
    const uint32_t flags = static_cast<uint32_t>(LazyFlags_Materialize()) & (regs32 ? 0xFFFFFFFFu : 0xFFFFu);
    if ((flags ^ want_flags) & ~undef) {
        std::snprintf(buf, sizeof buf, " flags=%04x(want %04x, undef %04x)", flags, want_flags, undef);
        diff += buf;
    }
    std::map<uint32_t, uint8_t> want_mem;
    for (const auto& [a, v] : c.iram) want_mem[a] = v;
    for (const auto& [a, v] : c.fram) want_mem[a] = v;
    const uint8_t* mem = MEMORY_HostBase();
    for (const auto& [a, v] : want_mem) {
        uint8_t mask = 0xFF;
        if (c.has_exc && a == c.exc_flags_lo) mask = static_cast<uint8_t>(~undef);
        if (c.has_exc && a == c.exc_flags_hi) mask = static_cast<uint8_t>(~(undef >> 8));
        if ((mem[a] ^ v) & mask) {
            std::snprintf(buf, sizeof buf, " [%x]=%02x(want %02x)", a, mem[a], v);
            diff += buf;
        }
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
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) n.resize(n.size() - 4);
    return n;
}

// The case being run, for the report of an error that ends the run.
std::string current_case;

int RunAll(const std::vector<std::string>& inputs, CpuCoreKind core, bool verbose) {
    Bench bench(core);
    uint64_t passed = 0, failed = 0, skipped = 0, stale = 0;
    bool unreadable = false;
    std::map<std::string, uint64_t> by_reason;
    for (const std::string& input : inputs) {
        for (const std::string& file : ListFiles(input)) {
            CaseFile cf;
            if (!CONFORMANCE_ReadFile(file, bench.RamBytes(), cf)) {
                std::printf("cannot read %s\n", file.c_str());
                unreadable = true;
                continue;
            }
            for (const std::string& e : cf.errors) std::printf("%s\n", e.c_str());
            const std::string stem = Stem(file);
            const RegisterMap m = MapOf(cf.regs32);
            // Every malformed line drops one case; each counts as failed.
            uint64_t p = 0, f = cf.errors.size(), s = 0;
            for (const Case& c : cf.cases) {
                current_case = stem + " #" + std::to_string(c.index) + " " + c.name;
                std::string diff;
                const char* fatal = nullptr;
                try {
                    bench.Prepare(c, m, core);
                    const bool halted = Bench::Run();
                    diff = Compare(c, cf.regs32, cf.cpu286, m, halted);
                } catch (const char* message) {   // FatalExit: the program would have ended here
                    fatal = message;
                }
                bench.Clean(c);
                if (fatal) {
                    std::string text = fatal;
                    while (!text.empty() && text.back() == '\n') text.pop_back();
                    std::printf("FATAL %s: %s\n", current_case.c_str(), text.c_str());
                    ++f;
                    continue;
                }
                const char* reason = CONFORMANCE_Excepted(cf.cpu286, stem, c.index);
                if (reason) {
                    ++s;
                    ++by_reason[reason];
                    if (diff.empty()) {
                        ++stale;
                        std::printf("STALE %s: matches the recording, yet excepted (%s)\n", current_case.c_str(), reason);
                    } else if (verbose) {
                        std::printf("SKIP %s: %s:%s\n", current_case.c_str(), reason, diff.c_str());
                    }
                    continue;
                }
                if (diff.empty()) {
                    ++p;
                } else {
                    ++f;
                    if (verbose) std::printf("FAIL %s:%s\n", current_case.c_str(), diff.c_str());
                }
            }
            current_case.clear();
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
    if (unreadable) return 2;
    return failed || stale ? 1 : 0;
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
    const CpuCoreKind core = CoreByName(core_name);
    if (core == CORE_NONE || inputs.empty()) {
        std::fprintf(stderr, "usage: velmor-conformance <dir or file>... [--core normal|simple|prefetch|full|dynamic] [--verbose]\n");
        return 2;
    }
    // Anything but a fatal exit is a fault of the runner or the emulator, not of a case: it ends
    // the run, saying where.
    try {
        return RunAll(inputs, core, verbose);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "velmor-conformance: %s%s%s\n", current_case.empty() ? "" : current_case.c_str(),
                     current_case.empty() ? "" : ": ", e.what());
    } catch (const char* message) {   // a fatal exit while the machine was built or set up
        std::fflush(stdout);
        std::fprintf(stderr, "velmor-conformance: %s", message);
    } catch (int) {
        std::fflush(stdout);
        std::fprintf(stderr, "velmor-conformance: %s%sthe machine asked to quit\n", current_case.c_str(),
                     current_case.empty() ? "" : ": ");
    }
    return 2;
}
