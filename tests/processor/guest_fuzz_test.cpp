// Generated guest programs on every core setting, through the real run loop: random bytes,
// prefixed instruction streams, protected-mode entry with junk page tables, port I/O to every
// device, huge REP counts and trap-flag stepping. Each program must end in HLT, a fatal message
// or the instruction bound; the host must neither crash nor hang (and, in the sanitizer build,
// raise no report). The seed is fixed, so a failure names a program that fails again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "machine/builder.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "processor/paging.h"
#include "processor/recompiler/dynrec.h"

namespace {

constexpr uint32_t kCode = 0x1000;
constexpr uint32_t kStack = 0xF000;
constexpr uint32_t kHaltStub = 0x3000;   // HLT: where most exceptions and interrupts end a program
constexpr uint32_t kIretStub = 0x3010;   // IRET: the single-step handler
constexpr uint32_t kGdt = 0x3100;        // a flat code and data segment for protected mode
constexpr uint32_t kGdtr = 0x3180;
constexpr unsigned kPrograms = 320;
constexpr uint32_t kPassesPerProgram = 200;   // loop passes; a slice is at most 500 instructions

enum class Kind { RandomBytes, Prefixed, ProtectedMode, PortIo, HugeRep, TrapStep, Count };
const char* const kKindNames[] = {"random bytes", "prefixed stream", "protected mode", "port I/O", "huge REP",
                                  "trap stepping"};

// The fatal exits guest code may reach: the CPU and interrupt-controller cases the emulation
// ends the program for, each as its whole message; '#' stands for a number (hex digits).
constexpr const char* kIntendedFatal[] = {
    "CPU: triple fault: exception # (error code #) while delivering a double fault at #:#\n",
    "Illegal descriptor type # for int #\n",
    "JMP Illegal descriptor type #\n",
    "IRET:Illegal descriptor type #\n",
    "RET from illegal descriptor type #\n",
    "IRET from pmode to v86 with CPL!=0\n",
    "Illegal GRP4 Call #\n",
    "CPU:0F:BA:Illegal subfunction #\n",
    "CPU:66:0F:BA:Illegal subfunction #\n",
    "CPU_SetSegGeneral: Stack segment zero\n",
    "CPU_SetSegGeneral: Stack segment beyond limits\n",
    "CPU_SetSegGeneral: Stack segment with invalid privileges\n",
    "PIC: 4 byte interval not handled\n",
    "PIC: level triggered mode not handled\n",
    "PIC: 8080/8085 mode not handled\n",
    "PIC: poll command not handled\n",
    "PIC:ICW4: #, 8085 mode not handled\n",
    "rotate mode not supported\n",
};

bool MatchesForm(const char* text, const char* form) {
    for (; *form; ++form) {
        if (*form != '#') {
            if (*text++ != *form) return false;
            continue;
        }
        if (!std::isxdigit(static_cast<unsigned char>(*text))) return false;
        while (std::isxdigit(static_cast<unsigned char>(*text))) ++text;
    }
    return *text == '\0';
}

bool IsIntendedFatal(const char* text) {
    for (const char* form : kIntendedFatal)
        if (MatchesForm(text, form)) return true;
    return false;
}

// Ports of every device the machine has, and of some it does not.
const uint16_t kDevicePorts[] = {0x00, 0x01, 0x04, 0x08, 0x0A, 0x0B, 0x0C, 0x0D, 0x0F, 0x20, 0x21, 0x40,
                                 0x41, 0x42, 0x43, 0x60, 0x61, 0x64, 0x70, 0x71, 0x81, 0x82, 0x83, 0x87,
                                 0x89, 0x8A, 0x8B, 0x8F, 0x92, 0xA0, 0xA1, 0xC0, 0xC4, 0xD0, 0xD4, 0xD6,
                                 0xD8, 0xDA, 0xDE, 0x201, 0x2E8, 0x2E9, 0x2EB, 0x2ED, 0x2F8, 0x2F9, 0x2FA,
                                 0x2FB, 0x2FC, 0x2FD, 0x2FE, 0x3E8, 0x3EC, 0x3F8, 0x3F9, 0x3FA, 0x3FB, 0x3FC,
                                 0x3FD, 0x3FE, 0x3FF};

class Generator {
public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    uint32_t Below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    uint8_t Byte() { return static_cast<uint8_t>(rng_()); }
    uint32_t Dword() { return static_cast<uint32_t>(rng_()); }

    std::vector<uint8_t> Program(Kind kind) {
        code_.clear();
        switch (kind) {
        case Kind::RandomBytes:
            DataSegments();
            for (uint32_t n = 16 + Below(80); n > 0; --n) Put(Byte());
            break;
        case Kind::Prefixed:
            DataSegments();
            Stream(2 + Below(14));
            break;
        case Kind::ProtectedMode:
            ProtectedEntry();
            break;
        case Kind::PortIo:
            for (uint32_t n = 4 + Below(24); n > 0; --n) PortAccess();
            break;
        case Kind::HugeRep:
            for (uint32_t n = 1 + Below(3); n > 0; --n) HugeRepeat();
            break;
        case Kind::TrapStep:
            // PUSHF; POP AX; OR AX,100h; PUSH AX; POPF: the next instructions trap one by one.
            Put({0x9C, 0x58, 0x0D, 0x00, 0x01, 0x50, 0x9D});
            Stream(2 + Below(10));
            break;
        case Kind::Count:
            break;
        }
        Put(0xF4);
        return code_;
    }

private:
    void Put(uint8_t b) { code_.push_back(b); }
    void Put(std::initializer_list<uint8_t> bytes) { code_.insert(code_.end(), bytes); }
    void Put16(uint32_t v) { Put({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}); }
    void Put32(uint32_t v) {
        Put16(v);
        Put16(v >> 16);
    }

    // MOV AX,imm; MOV DS,AX; MOV ES,AX (sometimes segments far up in memory).
    void DataSegments() {
        Put(0xB8);
        Put16(Below(4) == 0 ? Dword() : Below(0x1000));
        Put({0x8E, 0xD8, 0x8E, 0xC0});
    }

    // Instructions with random prefixes, one- and two-byte opcodes and random operand bytes.
    void Stream(uint32_t count) {
        static const uint8_t kPrefixes[] = {0x66, 0x67, 0xF2, 0xF3, 0xF0, 0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65};
        for (; count > 0; --count) {
            for (uint32_t p = Below(5); p > 0; --p) Put(kPrefixes[Below(sizeof(kPrefixes))]);
            if (Below(4) == 0) Put(0x0F);
            Put(Byte());
            for (uint32_t b = Below(7); b > 0; --b) Put(Byte());
        }
    }

    // LGDT, CR0.PE on; then segment loads, far jumps, paging through junk tables, or random code.
    void ProtectedEntry() {
        Put({0x0F, 0x01, 0x16});   // LGDT [kGdtr]
        Put16(kGdtr);
        Put({0x0F, 0x20, 0xC0, 0x66, 0x83, 0xC8, 0x01, 0x0F, 0x22, 0xC0});   // MOV EAX,CR0; OR EAX,1; MOV CR0,EAX
        switch (Below(4)) {
        case 0:   // MOV AX,sel; MOV DS,AX
            Put(0xB8);
            Put16(Below(2) ? 0x10 : Byte());
            Put({0x8E, 0xD8});
            break;
        case 1:   // JMP FAR 08h:next
            Put(0xEA);
            Put16(kCode + static_cast<uint32_t>(code_.size()) + 4);
            Put16(Below(2) ? 0x08 : Byte());
            break;
        case 2:   // MOV EAX,imm32; MOV CR3,EAX; MOV EAX,CR0; OR EAX,80000000h; MOV CR0,EAX
            Put({0x66, 0xB8});
            Put32(Below(2) ? Dword() : (Below(0x1000) << 12));
            Put({0x0F, 0x22, 0xD8, 0x0F, 0x20, 0xC0, 0x66, 0x0D, 0x00, 0x00, 0x00, 0x80, 0x0F, 0x22, 0xC0});
            break;
        default:
            break;
        }
        Stream(1 + Below(8));
    }

    void PortAccess() {
        const uint16_t port = Below(8) == 0 ? static_cast<uint16_t>(Dword()) : kDevicePorts[Below(sizeof(kDevicePorts) / 2)];
        Put(0xBA);   // MOV DX,port
        Put16(port);
        switch (Below(10)) {
        case 0: Put(0xEC); break;                     // IN AL,DX
        case 1: Put(0xED); break;                     // IN AX,DX
        case 2: Put({0x66, 0xED}); break;             // IN EAX,DX
        case 3: Put({0xB0, Byte(), 0xEE}); break;     // MOV AL,imm; OUT DX,AL
        case 4:                                       // MOV AX,imm; OUT DX,AX
            Put(0xB8);
            Put16(Dword());
            Put(0xEF);
            break;
        case 5:                                       // MOV EAX,imm; OUT DX,EAX
            Put({0x66, 0xB8});
            Put32(Dword());
            Put({0x66, 0xEF});
            break;
        case 6: Put({0xE4, static_cast<uint8_t>(port)}); break;               // IN AL,imm8
        case 7: Put({0xB0, Byte(), 0xE6, static_cast<uint8_t>(port)}); break;  // OUT imm8,AL
        case 8:                                       // MOV CX,n; REP INSB
            Put(0xB9);
            Put16(Below(0x200));
            Put({0xF3, 0x6C});
            break;
        default:                                      // MOV CX,n; REP OUTSW
            Put(0xB9);
            Put16(Below(0x200));
            Put({0xF3, 0x6F});
            break;
        }
    }

    // ECX (or CX) huge, ESI and EDI anywhere, then one repeated string instruction. A repeated
    // compare is never cut at the end of a slice, so it runs whole in one go: its count stays
    // at a million, which keeps the run to seconds; the transfers take any count.
    void HugeRepeat() {
        static const uint8_t kStrings[] = {0xA4, 0xA5, 0xA6, 0xA7, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0x6C, 0x6D, 0x6E, 0x6F};
        const uint8_t op = kStrings[Below(sizeof(kStrings))];
        const bool compare = op == 0xA6 || op == 0xA7 || op == 0xAE || op == 0xAF;
        const bool a32 = Below(2) != 0;
        Put({0x66, 0xB9});
        Put32(compare ? Below(1u << 20) : Below(2) ? 0xFFFFFFFFu : Dword());
        Put({0x66, 0xBE});
        Put32(Dword());
        Put({0x66, 0xBF});
        Put32(Dword());
        if (Below(2)) Put(0xFD);   // STD
        if (a32) Put(0x67);
        if (Below(3) == 0) Put(0x66);
        Put(Below(2) ? 0xF3 : 0xF2);
        Put(op);
    }

    std::mt19937 rng_;
    std::vector<uint8_t> code_;
};

// The run loop, bounded: it ends at the first halt or after the passes granted.
uint32_t passes_left = 0;
uintptr_t BoundedLoop() {
    if (passes_left == 0 || CPU_Halted()) return 1;
    --passes_left;
    return MACHINE_DefaultLoop();
}

// A host clock that runs as fast as the loop asks, so that no pass ever sleeps.
uint32_t fake_ms = 0;
uint32_t FakeTicks() { return fake_ms += 1; }
void FakeSleep() { fake_ms += 1; }

// The core the CPU settings chose, which every program starts on.
CpuCoreKind settings_core = CORE_NONE;

// A machine with the given CPU settings, its memory set up for the programs.
std::unique_ptr<MachineBuilder> FuzzMachine(const std::string& cpu_settings, Generator& gen) {
    // No EMS: its VCPI area fills RAM above 1 MB with descriptors and stubs that the
    // protected-mode programs would run through; the managers have tests of their own.
    auto machine = MACHINE_Build("[velmor]\nmemsize=2\n[dos]\nems=false\n[cpu]\n" + cpu_settings + "\ncycles=fixed 500\n");
    // The build resets the process state, the host clock with it: the fake one goes back on, so
    // that no pass sleeps and a busy machine cannot stretch the run.
    MACHINE_SetHostClock({FakeTicks, FakeSleep});
    MACHINE_StartRunLoop();
    settings_core = CPU_CurrentCore();
    uint8_t* ram = MEMORY_HostBase();
    ram[kHaltStub] = 0xF4;
    ram[kIretStub] = 0xCF;
    // Null, flat code (08h), flat data (10h).
    const uint8_t gdt[] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0x9A, 0xCF, 0,
                           0xFF, 0xFF, 0, 0, 0, 0x92, 0xCF, 0};
    std::memcpy(ram + kGdt, gdt, sizeof(gdt));
    const uint8_t gdtr[] = {sizeof(gdt) - 1, 0, static_cast<uint8_t>(kGdt), static_cast<uint8_t>(kGdt >> 8), 0, 0};
    std::memcpy(ram + kGdtr, gdtr, sizeof(gdtr));
    // Junk where page tables may be looked for.
    for (uint32_t a = 0x10000; a < 0x20000; ++a) ram[a] = gen.Byte();
    return machine;
}

void Prepare(const std::vector<uint8_t>& code, Kind kind, Generator& gen) {
    uint8_t* ram = MEMORY_HostBase();
    for (uint32_t v = 0; v < 256; ++v) {
        const uint32_t handler = (kind == Kind::TrapStep && v == 1) ? kIretStub : kHaltStub;
        ram[v * 4] = static_cast<uint8_t>(handler);
        ram[v * 4 + 1] = static_cast<uint8_t>(handler >> 8);
        ram[v * 4 + 2] = 0;
        ram[v * 4 + 3] = 0;
    }
    std::memcpy(ram + kCode, code.data(), code.size());
    // Written past the page handlers: the last program's translations there must go.
    DYNREC_InvalidatePhysical(0, kCode + static_cast<uint32_t>(code.size()));
    MEMORY_SwitchA20(true);
    PAGING_ResetAllPages();
    CPU_Reset();
    PIC_PendingMask = 0;
    guest_regs.eax = gen.Dword();
    guest_regs.ebx = gen.Dword();
    guest_regs.ecx = gen.Dword();
    guest_regs.edx = gen.Dword();
    guest_regs.esi = gen.Dword();
    guest_regs.edi = gen.Dword();
    guest_regs.ebp = gen.Dword();
    guest_regs.esp = kStack;
    CPU_FarJump(false, 0, kCode, 0);
    CPU_SetCore(settings_core);
}

TEST(GuestFuzz, GeneratedProgramsEndCleanlyOnEveryCore) {
    alarm(300);   // a hang ends the test program instead of the whole suite's time
    const char* const kCores[] = {"core=normal\ncputype=auto", "core=simple\ncputype=386",
                                  "core=dynamic\ncputype=pentium_slow", "core=normal\ncputype=386_prefetch",
                                  "core=auto\ncputype=486_slow", "core=full\ncputype=386_slow"};
    struct Tally {
        unsigned halted = 0, fatal = 0, bounded = 0, left = 0;
    } tally[static_cast<int>(Kind::Count)];
    for (const char* core : kCores) {
        Generator gen(20261226);
        std::unique_ptr<MachineBuilder> machine = FuzzMachine(core, gen);
        // The log lines the programs cause are captured, and a failure reported meanwhile would
        // be captured with them: problems are kept and reported after, with the log's end.
        std::vector<std::string> problems;
        testing::internal::CaptureStdout();
        // Every port once at each of byte and word width: each value read is written back.
        for (const uint8_t in_out : {0xEC, 0xED}) {
            const uint8_t out = static_cast<uint8_t>(in_out + 2);
            Prepare({0xBA, 0x00, 0x00, in_out, out, 0x42, 0x75, 0xFB, 0xF4}, Kind::PortIo, gen);
            MACHINE_SetLoop(BoundedLoop);
            // A core that runs one instruction a pass (every one in the interpreter) still gets
            // through both sweeps.
            passes_left = 300000;
            // Writing back what was read programs no device into a refused mode: a fatal exit
            // here fails the test.
            MACHINE_Run();
            if (!CPU_Halted()) problems.push_back(std::string(core) + ": the port sweep did not finish");
        }
        for (unsigned n = 0; n < kPrograms; ++n) {
            const Kind kind = static_cast<Kind>(n % static_cast<unsigned>(Kind::Count));
            const std::vector<uint8_t> code = gen.Program(kind);
            Prepare(code, kind, gen);
            Tally& t = tally[static_cast<int>(kind)];
            MACHINE_SetLoop(BoundedLoop);
            passes_left = kPassesPerProgram;
            try {
                MACHINE_Run();
                if (CPU_Halted()) ++t.halted;
                else if (passes_left == 0) ++t.bounded;
                else ++t.left;   // the loop ended it (a callback or a stop)
            } catch (const char* text) {
                ++t.fatal;
                if (!IsIntendedFatal(text))
                    problems.push_back(std::string(core) + ", program " + std::to_string(n) + ": " + text);
                // The real program ends here; the next one gets a machine built afresh.
                machine.reset();
                machine = FuzzMachine(core, gen);
            } catch (...) {
                problems.push_back(std::string(core) + ", program " + std::to_string(n) + " (" +
                                   kKindNames[static_cast<int>(kind)] + "): an exception other than the fatal text");
                machine.reset();
                machine = FuzzMachine(core, gen);
            }
        }
        MACHINE_SetDefaultLoop();
        const std::string log = testing::internal::GetCapturedStdout();
        for (const std::string& p : problems)
            ADD_FAILURE() << p << "\nthe log's end:\n" << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    }
    MACHINE_SetDefaultHostClock();
    alarm(0);

    // Every kind of generated program is real code: some of each reach their HLT; and the huge
    // repeats run on over many slices up to the bound instead of ending at once.
    for (int k = 0; k < static_cast<int>(Kind::Count); ++k)
        EXPECT_GT(tally[k].halted, 0u) << kKindNames[k];
    EXPECT_GT(tally[static_cast<int>(Kind::HugeRep)].bounded, 0u);
}

}  // namespace
