// Protected and virtual-8086 mode through test kernels (tests/guest/processor/pm_*.asm): each
// enters protected mode from real mode, checks what it is about itself and reports at 500h (1
// and HLT at CPL 0, or the number of the failed check and a loop); the tests here add what only
// the host can see. Then the CPU operations directly, on tables the tests lay out.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "processor/core_full.h"
#include "processor/cpu_support.h"

namespace {

constexpr uint32_t KERNEL = 0x1000;
constexpr uint32_t RESULT = 0x500;

std::vector<uint8_t> Kernel(const char* name) {
    const std::string path = std::string(VELMOR_GUEST_DIR) + "/processor/" + name + ".bin";
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << path;
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)), {});
}

// The kernel's report and what its catching handlers saw last, for the failure message.
std::string Report() {
    char text[200];
    std::snprintf(text, sizeof text, "check %u; last fault vector %X error %X at %X:%X, EFLAGS %X; CS:EIP %X:%X",
                  MEMORY_ReadDword(RESULT), MEMORY_ReadDword(0x504), MEMORY_ReadDword(0x508),
                  MEMORY_ReadDword(0x514), MEMORY_ReadDword(0x50C), MEMORY_ReadDword(0x518),
                  static_cast<unsigned>(guest_segs.selector[SEG_CS]), guest_regs.eip);
    return text;
}

// Word writes that reach port 300h, as the V86 monitor performs them.
struct PortWrite { uint32_t port, value, width; };
std::vector<PortWrite> port_writes;
void RecordWrite(uint32_t port, uint32_t value, uint32_t width) { port_writes.push_back({port, value, width}); }

struct PmMachine : CpuMachine {
    // Loads and runs the kernel on the core until it halts; true when it did.
    bool Run(const char* name, CpuCoreKind core = CORE_NORMAL) {
        const std::vector<uint8_t> code = Kernel(name);
        if (code.empty()) return false;
        Code(code, KERNEL);
        CPU_SetCore(core);
        return RunToHalt(core == CORE_DYNAMIC ? 200000 : 200);
    }
};

TEST(ProtectedMode, DescriptorTablesSegmentLoadsAndInspection) {
    PmMachine m;
    ASSERT_TRUE(m.Run("pm_descriptors")) << Report();
    EXPECT_EQ(MEMORY_ReadDword(RESULT), 1u) << Report();
    // It ended in real mode, at CPL 0, with the LDT and task register it loaded.
    EXPECT_FALSE(cpu_state.pmode);
    EXPECT_EQ(CPU_GetLDTSelector(), 0x58u);
    EXPECT_EQ(CPU_GetTaskRegister(), 0x60u);
    EXPECT_TRUE(cpu_task_reg.valid);
    EXPECT_TRUE(cpu_task_reg.is386);
    EXPECT_EQ(cpu_task_reg.limit, 0x67u);
}

TEST(ProtectedMode, FarCallsThroughCallGatesAndReturnsToOuterLevels) {
    PmMachine m;
    ASSERT_TRUE(m.Run("pm_callgate")) << Report();
    EXPECT_EQ(MEMORY_ReadDword(RESULT), 1u) << Report();
    EXPECT_EQ(cpu_state.cpl, 0u);
}

TEST(ProtectedMode, TaskSwitchesByJumpCallIretAndTaskGate) {
    PmMachine m;
    ASSERT_TRUE(m.Run("pm_tasks")) << Report();
    EXPECT_EQ(MEMORY_ReadDword(RESULT), 1u) << Report();
    EXPECT_EQ(CPU_GetTaskRegister(), 0x28u);
    EXPECT_FALSE(guest_regs.flags & FLAG_NT);
}

// The kernels whose checks hold on every core, on the full core too (pm_interrupts has INT3
// pass a virtual-8086 task at IOPL 0, which the full core refuses; see below).
TEST(ProtectedMode, KernelsPassOnTheFullCore) {
    for (const char* name : {"pm_descriptors", "pm_callgate", "pm_tasks"}) {
        SCOPED_TRACE(name);
        PmMachine m;
        ASSERT_TRUE(m.Run(name, CORE_FULL)) << Report();
        EXPECT_EQ(MEMORY_ReadDword(RESULT), 1u) << Report();
        EXPECT_EQ(CPU_CurrentCore(), CORE_FULL);
    }
}

// Every kernel on the dynamic core, which translates their blocks (and leaves the system
// instructions it does not translate to the interpreter one at a time).
TEST(ProtectedMode, KernelsPassOnTheDynamicCore) {
    for (const char* name : {"pm_descriptors", "pm_callgate", "pm_tasks", "pm_interrupts"}) {
        SCOPED_TRACE(name);
        PmMachine m;
        IO_SetWriteProcs(0x300, RecordWrite, IO_WIDTH_ALL);
        port_writes.clear();
        ASSERT_TRUE(m.Run(name, CORE_DYNAMIC)) << Report();
        EXPECT_EQ(MEMORY_ReadDword(RESULT), 1u) << Report();
        EXPECT_EQ(CPU_CurrentCore(), CORE_DYNAMIC);
        IO_ClearWriteProcs(0x300, IO_WIDTH_ALL);
    }
    // pm_interrupts' refused OUT reached the port once, from its monitor.
    ASSERT_EQ(port_writes.size(), 1u);
    EXPECT_EQ(port_writes[0].value, 0xBEEFu);
}

TEST(ProtectedMode, FaultsWhileDeliveringBecomeADoubleFaultThenATripleFault) {
    PmMachine m;
    const std::string message = FatalMessage([&] { m.Run("pm_doublefault"); });
    EXPECT_EQ(message, "CPU: triple fault: exception 13 (error code 42) while delivering a double fault at "
                       "0008:000010CB\n");
    EXPECT_EQ(MEMORY_ReadDword(RESULT), 1u) << Report();   // the double fault was delivered first
    // Nothing was pushed by the deliveries that failed.
    EXPECT_EQ(guest_regs.esp, MEMORY_ReadDword(0x520));
}

// ---- the operations directly, on tables the test lays out ----

constexpr uint32_t GDT = 0x2000, IDT = 0x2800, TSS = 0x3000;

uint64_t Segment(uint32_t base, uint32_t limit, uint32_t access, uint32_t flags) {
    const uint32_t lo = (base << 16) | (limit & 0xFFFF);
    const uint32_t hi = (base & 0xFF000000u) | (flags << 20) | (limit & 0xF0000) | (access << 8) | ((base >> 16) & 0xFF);
    return (uint64_t{hi} << 32) | lo;
}
uint64_t Gate(uint32_t selector, uint32_t offset, uint32_t access) {
    return (uint64_t{(offset & 0xFFFF0000u) | (access << 8)} << 32) | (selector << 16) | (offset & 0xFFFF);
}
void Put(uint32_t at, uint64_t d) {
    MEMORY_WriteDword(at, static_cast<uint32_t>(d));
    MEMORY_WriteDword(at + 4, static_cast<uint32_t>(d >> 32));
}

// Protected mode at CPL 0 with flat code 08h and data 10h, ring-3 code 1Bh and data 23h, a
// 16-bit data segment 28h, a 32-bit TSS (ESP0 9000h) and an IDT of 256 entries.
void EnterFlatProtectedMode() {
    Put(GDT + 0x08, Segment(0, 0xFFFFF, 0x9A, 0xC));
    Put(GDT + 0x10, Segment(0, 0xFFFFF, 0x92, 0xC));
    Put(GDT + 0x18, Segment(0, 0xFFFFF, 0xFA, 0xC));
    Put(GDT + 0x20, Segment(0, 0xFFFFF, 0xF2, 0xC));
    Put(GDT + 0x28, Segment(0x40000, 0xFFFF, 0x92, 0x0));
    Put(GDT + 0x30, Segment(TSS, 0x67, 0x89, 0x0));
    MEMORY_WriteDword(TSS + 4, 0x9000);
    MEMORY_WriteDword(TSS + 8, 0x10);
    CPU_SetGDT(0x37, GDT);
    CPU_SetIDT(0x7FF, IDT);
    CPU_WriteControlRegister(0, 1);
    CPU_FarJump(true, 0x08, 0x1000, 0);
    ASSERT_FALSE(CPU_SetSegGeneral(SEG_SS, 0x10));
    ASSERT_FALSE(CPU_SetSegGeneral(SEG_DS, 0x10));
    ASSERT_FALSE(CPU_LoadTaskRegister(0x30));
    guest_regs.esp = 0x8000;
}

// An IRETD to ring 3 at 1B:1234 with IF set and the stack at 23:7000.
void IretToRing3() {
    CPU_PushDword(0x23);
    CPU_PushDword(0x7000);
    CPU_PushDword(0x202);
    CPU_PushDword(0x1B);
    CPU_PushDword(0x1234);
    CPU_InterruptReturn(true, 0);
}

TEST(ProtectedModeOps, DescriptorTableLimitAndStackSize) {
    CpuMachine m;
    EnterFlatProtectedMode();
    // A 32-bit stack segment: the whole of ESP, across a 64 KB line.
    ASSERT_TRUE(cpu_state.stack.big);
    guest_regs.esp = 0x30000;
    CPU_PushWord(0xCAFE);
    EXPECT_EQ(guest_regs.esp, 0x2FFFEu);
    EXPECT_EQ(MEMORY_ReadWord(0x2FFFE), 0xCAFE);
    EXPECT_EQ(CPU_PopWord(), 0xCAFE);
    EXPECT_EQ(guest_regs.esp, 0x30000u);
    // Any limit above the entry's offset admits the whole entry.
    CPU_SetGDT(0x29, GDT);
    EXPECT_FALSE(CPU_SetSegGeneral(SEG_ES, 0x28));
    EXPECT_EQ(guest_segs.base[SEG_ES], 0x40000u);
    CPU_SetGDT(0x28, GDT);
    EXPECT_TRUE(CPU_SetSegGeneral(SEG_ES, 0x28));
    EXPECT_EQ(cpu_state.exception.number, EXC_GP);
    EXPECT_EQ(cpu_state.exception.error_code, 0x28u);
    CPU_SetGDT(0x37, GDT);
    // A 16-bit stack segment: SP wraps at 64 KB and the upper half of ESP stays.
    ASSERT_FALSE(CPU_SetSegGeneral(SEG_SS, 0x28));
    EXPECT_FALSE(cpu_state.stack.big);
    guest_regs.esp = 0x12340000;
    CPU_PushWord(0xBEEF);
    EXPECT_EQ(guest_regs.esp, 0x1234FFFEu);
    EXPECT_EQ(MEMORY_ReadWord(0x4FFFE), 0xBEEF);
    // V86 mode loads a selector as a paragraph, without looking at any table.
    CPU_SetGDT(0, GDT);
    guest_regs.flags |= FLAG_VM;
    EXPECT_FALSE(CPU_SetSegGeneral(SEG_ES, 0x1234));
    EXPECT_EQ(guest_segs.base[SEG_ES], 0x12340u);
    guest_regs.flags &= ~FLAG_VM;
    // A null stack segment is a case the emulation ends on.
    CPU_SetGDT(0x37, GDT);
    const std::string message = FatalMessage([] { CPU_SetSegGeneral(SEG_SS, 0); });
    EXPECT_EQ(message, "CPU_SetSegGeneral: Stack segment zero\n");
}

TEST(ProtectedModeOps, HardwareInterruptsIgnoreTheGateDplSoftwareOnesDoNot) {
    CpuMachine m;
    EnterFlatProtectedMode();
    Put(IDT + 0x40 * 8, Gate(0x08, 0x5000, 0x8E));   // DPL 0
    Put(IDT + 13 * 8, Gate(0x08, 0x6000, 0x8E));
    // To CPL 3.
    IretToRing3();
    ASSERT_EQ(cpu_state.cpl, 3u);
    ASSERT_EQ(guest_regs.esp, 0x7000u);
    guest_regs.flags |= FLAG_TF | FLAG_NT;
    CPU_EnterInterrupt(0x40, 0, 0x1234);
    EXPECT_FALSE(guest_regs.flags & (FLAG_TF | FLAG_NT));      // cleared for the handler
    EXPECT_EQ(MEMORY_ReadDword(0x9000 - 12) & (FLAG_TF | FLAG_NT), FLAG_TF | FLAG_NT);   // kept in the image
    EXPECT_FALSE(guest_regs.flags & FLAG_IF);                  // an interrupt gate
    EXPECT_EQ(cpu_state.cpl, 0u);
    EXPECT_EQ(guest_segs.selector[SEG_CS], 0x08u);
    EXPECT_EQ(guest_regs.eip, 0x5000u);
    EXPECT_EQ(guest_regs.esp, 0x9000u - 20);
    EXPECT_EQ(MEMORY_ReadDword(0x9000 - 20), 0x1234u);   // EIP
    EXPECT_EQ(MEMORY_ReadDword(0x9000 - 8), 0x7000u);    // the ring-3 ESP
    CPU_InterruptReturn(true, 0);
    ASSERT_EQ(cpu_state.cpl, 3u);
    ASSERT_EQ(guest_regs.eip, 0x1234u);
    EXPECT_TRUE(guest_regs.flags & FLAG_IF);
    CPU_EnterInterrupt(0x40, INTR_SOFTWARE, 0x1236);
    EXPECT_EQ(guest_regs.eip, 0x6000u);                  // #GP instead
    EXPECT_EQ(MEMORY_ReadDword(0x9000 - 24), 0x40u * 8 + 2);
    EXPECT_EQ(MEMORY_ReadDword(0x9000 - 20), 0x1234u);   // at the INT, not after it
}

TEST(ProtectedModeOps, A16BitTaskStateGivesTheInnerStack) {
    CpuMachine m;
    EnterFlatProtectedMode();
    constexpr uint32_t kTss16 = 0x3400;
    Put(GDT + 0x38, Segment(kTss16, 0x2B, 0x81, 0x0));   // available 16-bit TSS
    CPU_SetGDT(0x3F, GDT);
    MEMORY_WriteWord(kTss16 + 2, 0x8800);   // SP0
    MEMORY_WriteWord(kTss16 + 4, 0x10);     // SS0
    ASSERT_FALSE(CPU_LoadTaskRegister(0x38));
    EXPECT_FALSE(cpu_task_reg.is386);
    Put(IDT + 0x40 * 8, Gate(0x08, 0x5000, 0x8E));
    IretToRing3();
    ASSERT_EQ(cpu_state.cpl, 3u);
    CPU_EnterInterrupt(0x40, 0, 0x1234);
    EXPECT_EQ(guest_segs.selector[SEG_SS], 0x10u);
    EXPECT_EQ(guest_regs.esp, 0x8800u - 20);
    EXPECT_EQ(MEMORY_ReadDword(0x8800 - 8), 0x7000u);
}

TEST(ProtectedModeOps, ATaskSwitchToAV86TaskStartsItAtCplThree) {
    CpuMachine m;
    EnterFlatProtectedMode();
    constexpr uint32_t kTss = 0x3400;
    Put(GDT + 0x38, Segment(kTss, 0x67, 0x89, 0x0));
    CPU_SetGDT(0x3F, GDT);
    MEMORY_WriteDword(kTss + 0x20, 0x0100);        // EIP
    MEMORY_WriteDword(kTss + 0x24, 0x20202);       // VM, IF
    MEMORY_WriteDword(kTss + 0x38, 0xFFFE);        // ESP
    const uint32_t segs[6] = {0x1111, 0x1234, 0x2000, 0x3000, 0x4000, 0x5000};
    for (uint32_t i = 0; i < 6; ++i) MEMORY_WriteDword(kTss + 0x48 + 4 * i, segs[i]);
    MEMORY_WriteDword(kTss + 0x60, 0x7777);        // an LDT selector a V86 task does not load
    CPU_FarJump(true, 0x38, 0, 0x1000);
    EXPECT_TRUE(guest_regs.flags & FLAG_VM);
    EXPECT_EQ(cpu_state.cpl, 3u);
    EXPECT_EQ(guest_regs.eip, 0x0100u);
    EXPECT_EQ(guest_regs.esp, 0xFFFEu);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(guest_segs.selector[i], segs[i]);
        EXPECT_EQ(guest_segs.base[i], segs[i] << 4);
    }
    EXPECT_FALSE(cpu_state.code_big);
    EXPECT_FALSE(cpu_state.stack.big);
    EXPECT_EQ(CPU_GetLDTSelector(), 0u);
    EXPECT_EQ(CPU_GetTaskRegister(), 0x38u);
    // The outgoing task was saved where it resumes, and is available again.
    EXPECT_EQ(MEMORY_ReadDword(TSS + 0x20), 0x1000u);
    EXPECT_EQ((MEMORY_ReadDword(GDT + 0x30 + 4) >> 8) & 0x1F, 9u);
}

// Task switches the emulation does not handle end the program with a message naming the case.
TEST(ProtectedModeOps, UnhandledTaskSwitchesEndTheProgram) {
    struct Case { const char* what; void (*act)(); const char* message; };
    const Case cases[] = {
        {"JMP to the busy current TSS", [] { CPU_FarJump(true, 0x30, 0, 0); }, "JMP Illegal descriptor type B"},
        {"an interrupt through a task gate to the busy current TSS",
         [] {
             Put(IDT + 0x40 * 8, Gate(0x30, 0, 0x85));
             CPU_EnterInterrupt(0x40, 0, 0);
         },
         "TSS busy for JMP/CALL/INT"},
        {"IRET with NT to an available TSS",
         [] {
             Put(GDT + 0x38, Segment(0x3400, 0x67, 0x89, 0x0));
             CPU_SetGDT(0x3F, GDT);
             MEMORY_WriteWord(TSS, 0x38);   // back link
             guest_regs.flags |= FLAG_NT;
             CPU_InterruptReturn(true, 0);
         },
         "TSS not busy for IRET"},
        {"switching away from a 16-bit TSS",
         [] {
             Put(GDT + 0x38, Segment(0x3400, 0x2B, 0x81, 0x0));
             Put(GDT + 0x40, Segment(0x3500, 0x67, 0x89, 0x0));
             CPU_SetGDT(0x47, GDT);
             CPU_LoadTaskRegister(0x38);
             CPU_FarJump(true, 0x40, 0, 0);
         },
         "286 task switch"},
        {"CALL to a task gate", [] {
             Put(GDT + 0x38, Gate(0x30, 0, 0x85));
             CPU_SetGDT(0x3F, GDT);
             CPU_FarCall(true, 0x38, 0, 0);
         },
         "CALL:Descriptor type 5 unsupported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CpuMachine m;
        EnterFlatProtectedMode();
        const std::string message = FatalMessage(c.act);
        EXPECT_EQ(message, std::string(c.message) + "\n");
    }
}

// A page fault on the delivery's own accesses is a fault while delivering: with nothing mapped,
// the #GP's IDT read faults (a page fault during a #GP is delivered in its own right), the page
// fault's IDT read faults (a double fault), and so does the double fault's (a triple fault).
// Without the bound the page faults would nest until the paging unit's queue gave out.
TEST(ProtectedModeOps, APageFaultWhileDeliveringIsADoubleFault) {
    CpuMachine m;
    EnterFlatProtectedMode();
    constexpr uint32_t kDirectory = 0x10000;   // all entries not present
    for (uint32_t a = kDirectory; a < kDirectory + 4096; a += 4) MEMORY_WriteDword(a, 0);
    CPU_WriteControlRegister(3, kDirectory);
    CPU_WriteControlRegister(0, 0x80000001);
    const std::string message = FatalMessage([] { CPU_RaiseException(EXC_GP, 0); });
    EXPECT_EQ(message, "CPU: triple fault: exception 14 (error code 0) while delivering a double fault at "
                       "0008:00001000\n");
    EXPECT_EQ(paging_state.cr2, IDT + EXC_DF * 8);   // the double fault's gate was being read
    // Three page faults were being delivered: the #GP's, the page fault's and the double fault's.
    EXPECT_EQ(paging_state.fault_count, 3u);
}

// The cores that run guest code in the tests below.
struct CoreCase {
    const char* name;
    CpuCoreKind run;
};
constexpr CoreCase kCores[] = {
    {"normal", CORE_NORMAL}, {"simple", CORE_SIMPLE}, {"full", CORE_FULL}, {"dynamic", CORE_DYNAMIC}};

// Runs the bytes as one instruction at EIP at (the code segments here have base 0) on the core.
void RunInstruction(CpuCoreKind core, uint32_t at, std::initializer_list<uint8_t> bytes) {
    uint32_t a = at;
    for (uint8_t b : bytes) MEMORY_WriteByte(a++, b);
    guest_regs.eip = at;
    CPU_SetCore(core);
    CpuMachine::Run(1);
}

// POP SS advances ESP under the stack it pops from, also when the new stack has the other size;
// a POP SS that faults leaves ESP where it was.
TEST(ProtectedModeOps, PopSsAdvancesEspUnderTheOldStacksSize) {
    struct Case {
        const char* what;
        uint32_t old_ss, esp, value;
        std::initializer_list<uint8_t> code;   // and a HLT, which runs in the same step
        uint32_t esp_after, ss_after;
    };
    const Case cases[] = {
        {"o32 from a 16-bit to a 32-bit stack", 0x28, 0x2FFFC, 0x10, {0x17, 0xF4}, 0x20000, 0x10},
        {"o16 from a 16-bit to a 32-bit stack", 0x28, 0x2FFFE, 0x10, {0x66, 0x17, 0xF4}, 0x20000, 0x10},
        {"o32 from a 32-bit to a 16-bit stack", 0x10, 0x4FFFC, 0x28, {0x17, 0xF4}, 0x50000, 0x28},
        {"o32 within a 16-bit stack", 0x28, 0x1234FFFC, 0x28, {0x17, 0xF4}, 0x12340000, 0x28},
        {"a code selector", 0x28, 0x2FFFC, 0x08, {0x17, 0xF4}, 0x2FFFC, 0x28},
    };
    for (const CoreCase& core : kCores) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << core.name << " core, " << c.what);
            CpuMachine m;
            EnterFlatProtectedMode();
            Put(IDT + EXC_GP * 8, Gate(0x08, 0x6000, 0x8E));
            ASSERT_FALSE(CPU_SetSegGeneral(SEG_SS, c.old_ss));
            guest_regs.esp = c.esp;
            const uint32_t at = guest_segs.base[SEG_SS] + (c.esp & cpu_state.stack.mask);
            MEMORY_WriteWord(at, c.value);
            RunInstruction(core.run, 0x1000, c.code);
            EXPECT_EQ(guest_segs.selector[SEG_SS], c.ss_after);
            if (c.esp_after == c.esp) {
                EXPECT_EQ(guest_regs.eip, 0x6000u);   // #GP(8), on the stack it was not popped from
                EXPECT_EQ(guest_regs.esp, ((c.esp - 16) & 0xFFFF) | (c.esp & 0xFFFF0000));
                EXPECT_EQ(MEMORY_ReadDword(at - 16), 0x08u);     // the error code
                EXPECT_EQ(MEMORY_ReadDword(at - 12), 0x1000u);   // the POP's own address
            } else {
                EXPECT_EQ(guest_regs.esp, c.esp_after);
                // The full core gives POP SS no cycle back: the HLT waits for the next step.
                const uint32_t hlt = core.run == CORE_FULL ? 1 : 0;
                EXPECT_EQ(guest_regs.eip, 0x1000u + c.code.size() - hlt);
            }
        }
    }
}

// Far CALL through 286 and 386 call gates and INT n through their interrupt and trap gates, with
// both operand sizes, at the same level and from ring 3, on each core; the RETF or IRET of the
// gate's size in the handler brings the caller back. The frame takes the gate's size whatever
// the operand size; a far CALL with 16-bit operands takes the low half of the gate's offset, and
// every other transfer the whole offset, a 286 gate's included. A far JMP through any gate, and
// a far CALL through an interrupt or trap gate, end the program.
// INT3 in virtual-8086 mode at IOPL 0: the other cores pass it to its DPL-3 gate, the full core
// refuses it like INT n, with #GP(0). ARPL with 32-bit operands is #UD on the full core alone.
TEST(ProtectedModeOps, FullCoreInt3InV86AndArplWithO32) {
    for (const CoreCase& core : kCores) {
        SCOPED_TRACE(core.name);
        const bool full = core.run == CORE_FULL;
        CpuMachine m;
        EnterFlatProtectedMode();
        Put(IDT + 3 * 8, Gate(0x08, 0x5000, 0xEE));
        Put(IDT + EXC_GP * 8, Gate(0x08, 0x6000, 0x8E));
        Put(IDT + EXC_UD * 8, Gate(0x08, 0x7000, 0x8E));
        // arpl eax, ecx in the 32-bit code segment, then the o16 form
        guest_regs.eax = 0x10;
        guest_regs.ecx = 0x03;
        RunInstruction(core.run, 0x1000, {0x63, 0xC8});
        EXPECT_EQ(guest_regs.eip, full ? 0x7000u : 0x1002u);
        EXPECT_EQ(guest_regs.eax, full ? 0x10u : 0x13u);
        guest_regs.eax = 0x10;
        CPU_FarJump(true, 0x08, 0x1000, 0);
        RunInstruction(core.run, 0x1000, {0x66, 0x63, 0xC8});
        EXPECT_EQ(guest_regs.eip, 0x1003u);
        EXPECT_EQ(guest_regs.eax, 0x13u);
        // IRETD into a virtual-8086 task at 0200:0000, IOPL 0, whose first instruction is INT3.
        MEMORY_WriteByte(0x2000, 0xCC);
        guest_regs.esp = 0x8000;
        for (const uint32_t v : {0u, 0u, 0u, 0u, 0x3000u, 0x100u, static_cast<uint32_t>(FLAG_VM | 2), 0x200u, 0u}) {
            CPU_PushDword(v);
        }
        CPU_InterruptReturn(true, 0);
        ASSERT_TRUE(guest_regs.flags & FLAG_VM);
        CPU_SetCore(core.run);
        CpuMachine::Run(1);
        EXPECT_EQ(guest_regs.eip, full ? 0x6000u : 0x5000u);
        EXPECT_EQ(MEMORY_ReadDword(0x9000 - 36), full ? 0u : 1u);   // #GP's error code, or INT3's EIP
    }
}

TEST(ProtectedModeOps, TransfersThroughEachGateKindAndOperandSize) {
    struct Case {
        const char* what;
        uint32_t access;   // the gate's access byte, DPL 3
        bool op32;
        uint32_t eip;      // where the transfer lands
    };
    constexpr uint32_t kOffset = 0x25000;
    const Case cases[] = {
        {"286 call gate, o16", 0xE4, false, 0x5000},       {"286 call gate, o32", 0xE4, true, kOffset},
        {"386 call gate, o16", 0xEC, false, 0x5000},       {"386 call gate, o32", 0xEC, true, kOffset},
        {"286 interrupt gate, o16", 0xE6, false, kOffset}, {"286 interrupt gate, o32", 0xE6, true, kOffset},
        {"286 trap gate, o16", 0xE7, false, kOffset},      {"286 trap gate, o32", 0xE7, true, kOffset},
        {"386 interrupt gate, o16", 0xEE, false, kOffset}, {"386 interrupt gate, o32", 0xEE, true, kOffset},
        {"386 trap gate, o16", 0xEF, false, kOffset},      {"386 trap gate, o32", 0xEF, true, kOffset},
    };
    for (const CoreCase& core : kCores) {
        for (const Case& c : cases) {
            for (const uint32_t cpl : {0u, 3u}) {
                SCOPED_TRACE(testing::Message() << core.name << " core, " << c.what << ", from CPL " << cpl);
                const uint32_t type = c.access & 0x1F;
                const bool gate32 = (type & 8) != 0, call = (type & 7) == 4;
                const uint32_t target = gate32 ? 0x08 : 0x38;
                CpuMachine m;
                EnterFlatProtectedMode();
                Put(GDT + 0x38, Segment(0, 0xFFFFF, 0x9A, 0x0));   // 16-bit code
                Put(GDT + 0x40, Gate(target, kOffset, c.access));
                Put(IDT + 0x40 * 8, Gate(target, kOffset, c.access));
                CPU_SetGDT(0x47, GDT);
                if (cpl == 3) IretToRing3();
                ASSERT_EQ(cpu_state.cpl, cpl);
                guest_regs.flags |= FLAG_IF;
                const uint32_t caller_cs = static_cast<uint32_t>(guest_segs.selector[SEG_CS]);
                const uint32_t caller_eip = guest_regs.eip, caller_esp = guest_regs.esp;
                const uint32_t caller_ss = static_cast<uint32_t>(guest_segs.selector[SEG_SS]);
                const uint32_t caller_flags = static_cast<uint32_t>(LazyFlags_Materialize());
                uint32_t length;
                if (call) {
                    if (c.op32) RunInstruction(core.run, caller_eip, {0x9A, 0, 0, 0, 0, 0x40, 0});
                    else RunInstruction(core.run, caller_eip, {0x66, 0x9A, 0, 0, 0x40, 0});
                    length = c.op32 ? 7 : 6;
                } else {
                    if (c.op32) RunInstruction(core.run, caller_eip, {0xCD, 0x40});
                    else RunInstruction(core.run, caller_eip, {0x66, 0xCD, 0x40});
                    length = c.op32 ? 2 : 3;
                }
                EXPECT_EQ(cpu_state.cpl, 0u);
                EXPECT_EQ(guest_segs.selector[SEG_CS], target);
                EXPECT_EQ(cpu_state.code_big, gate32);
                EXPECT_EQ(guest_regs.eip, c.eip);
                EXPECT_EQ(guest_segs.selector[SEG_SS], 0x10u);
                EXPECT_EQ((guest_regs.flags & FLAG_IF) != 0, type != 6 && type != 14);
                // The frame, from the new stack pointer up, in the gate's size.
                std::vector<uint32_t> frame = {caller_eip + length, caller_cs};
                if (!call) frame.push_back(gate32 ? caller_flags : caller_flags & 0xFFFF);
                if (cpl == 3) frame.insert(frame.end(), {caller_esp, caller_ss});
                const uint32_t width = gate32 ? 4 : 2;
                const uint32_t top = cpl == 3 ? 0x9000 : caller_esp;
                EXPECT_EQ(guest_regs.esp, top - width * frame.size());
                for (uint32_t i = 0; i < frame.size(); ++i) {
                    const uint32_t a = guest_regs.esp + width * i;
                    EXPECT_EQ(gate32 ? MEMORY_ReadDword(a) : MEMORY_ReadWord(a), frame[i]) << "slot " << i;
                }
                // Back through RETF or IRET in the handler's own size.
                RunInstruction(core.run, guest_regs.eip, {static_cast<uint8_t>(call ? 0xCB : 0xCF)});
                EXPECT_EQ(cpu_state.cpl, cpl);
                EXPECT_EQ(guest_segs.selector[SEG_CS], caller_cs);
                EXPECT_EQ(guest_regs.eip, caller_eip + length);
                EXPECT_TRUE(cpu_state.code_big);
                EXPECT_EQ(guest_regs.esp, caller_esp);
                EXPECT_EQ(guest_segs.selector[SEG_SS], caller_ss);
                EXPECT_TRUE(guest_regs.flags & FLAG_IF);
                if (cpl == 3) {
                    EXPECT_EQ(guest_segs.selector[SEG_DS], 0u);   // ring-0 data is not kept
                }
                // A far JMP through the gate, and a far CALL through an interrupt or trap gate.
                const std::string jmp = FatalMessage([&] {
                    RunInstruction(core.run, caller_eip, {0x66, 0xEA, 0, 0, 0x40, 0});
                });
                EXPECT_EQ(jmp, "JMP Illegal descriptor type " + std::string(1, "0123456789ABCDEF"[type]) + "\n");
                if (!call) {
                    const std::string far_call = FatalMessage([&] {
                        RunInstruction(core.run, caller_eip, {0x9A, 0, 0, 0, 0, 0x40, 0});
                    });
                    EXPECT_EQ(far_call, "CALL:Descriptor type " + std::string(1, "0123456789abcdef"[type]) + " unsupported\n");
                }
            }
        }
    }
}

TEST(ProtectedMode, InterruptFramesFromRingZeroRingThreeAndV86) {
    PmMachine m;
    port_writes.clear();
    IO_SetWriteProcs(0x300, RecordWrite, IO_WIDTH_ALL);
    ASSERT_TRUE(m.Run("pm_interrupts")) << Report();
    EXPECT_EQ(MEMORY_ReadDword(RESULT), 1u) << Report();
    // The task's refused OUT DX,AX reached the port once, from the monitor, as one word.
    ASSERT_EQ(port_writes.size(), 1u);
    EXPECT_EQ(port_writes[0].value, 0xBEEFu);
    EXPECT_EQ(port_writes[0].width, 2u);
    IO_ClearWriteProcs(0x300, IO_WIDTH_ALL);
}

}  // namespace
