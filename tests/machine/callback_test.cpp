// Callback stubs byte for byte, the standard set-up, hooks, and the runners nesting through
// MACHINE_Run on a scripted core.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chipset/memory_support.h"
#include "chipset/pic.h"
#include "machine/callback.h"
#include "machine/fake_core_support.h"
#include "machine/runloop.h"
#include "processor/cpu.h"

namespace {

uint32_t frozen_clock = 0;
uint32_t FrozenTicks() { return frozen_clock; }
void Sleep() { ++frozen_clock; }

class CallbackTest : public testing::Test {
protected:
    void SetUp() override {
        MACHINE_SetHostClock({FrozenTicks, Sleep});
        MACHINE_StartRunLoop();
        cpu_core_run = fake_core::Run;
        cycles_per_ms = 1000;
        cycles_banked = 1000;
        cycles_left_slice = 0;
        guest_regs = RegisterFile{};
        guest_regs.flags = 0x202;
        guest_regs.esp = 0xFFFE;
        guest_segs = SegmentCache{};
        guest_segs.selector[SEG_SS] = 0x3000;
        guest_segs.base[SEG_SS] = 0x30000;
    }
    void TearDown() override {
        cpu_core_run = nullptr;
        MACHINE_SetDefaultHostClock();
    }
    static std::vector<uint8_t> Bytes(uint32_t phys, size_t n) {
        return std::vector<uint8_t>(GuestMemoryBase + phys, GuestMemoryBase + phys + n);
    }
    TestMemory mem_{2};
};

constexpr uint32_t STUB_AT = 0x50000;
constexpr uint8_t N = 0x45;   // the callback number in the golden bytes below

struct StubCase { StubKind kind; std::vector<uint8_t> with, without; };
const StubCase kStubs[] = {
    {STUB_NEAR_RET, {0xFE, 0x38, N, 0, 0xC3}, {0xC3}},
    {STUB_FAR_RET, {0xFE, 0x38, N, 0, 0xCB}, {0xCB}},
    {STUB_FAR_RET_POP8, {0xFE, 0x38, N, 0, 0xCA, 0x08, 0x00}, {0xCA, 0x08, 0x00}},
    {STUB_INT_RET, {0xFE, 0x38, N, 0, 0xCF}, {0xCF}},
    {STUB_INT_RET32, {0xFE, 0x38, N, 0, 0x66, 0xCF}, {0x66, 0xCF}},
    {STUB_STI_INT_RET, {0xFB, 0xFE, 0x38, N, 0, 0xCF}, {0xFB, 0xCF}},
    {STUB_MASTER_EOI_RET, {0xFE, 0x38, N, 0, 0x50, 0xB0, 0x20, 0xE6, 0x20, 0x58, 0xCF},
     {0x50, 0xB0, 0x20, 0xE6, 0x20, 0x58, 0xCF}},
    {STUB_TIMER_IRQ, {0xFE, 0x38, N, 0, 0x50, 0x52, 0x1E, 0xCD, 0x1C, 0xFA, 0x1F, 0x5A, 0xB0, 0x20, 0xE6, 0x20, 0x58, 0xCF},
     {0x50, 0x52, 0x1E, 0xCD, 0x1C, 0xFA, 0x1F, 0x5A, 0xB0, 0x20, 0xE6, 0x20, 0x58, 0xCF}},
    {STUB_KEYBOARD_IRQ,
     {0x50, 0xE4, 0x60, 0xB4, 0x4F, 0xF9, 0xCD, 0x15, 0x73, 0x04, 0xFE, 0x38, N, 0, 0xFA, 0xB0, 0x20, 0xE6, 0x20, 0x58, 0xCF},
     {0x50, 0xE4, 0x60, 0xB4, 0x4F, 0xF9, 0xCD, 0x15, 0xFA, 0xB0, 0x20, 0xE6, 0x20, 0x58, 0xCF}},
    {STUB_SLAVE_IRQ9, {0xFE, 0x38, N, 0, 0x50, 0xB0, 0x61, 0xE6, 0xA0, 0xCD, 0x0A, 0xFA, 0x58, 0xCF},
     {0x50, 0xB0, 0x61, 0xE6, 0xA0, 0xCD, 0x0A, 0xFA, 0x58, 0xCF}},
    {STUB_MOUSE_IRQ_ENTRY, {0x1E, 0x06, 0x66, 0x60, 0xFC, 0xFB, 0xFE, 0x38, N, 0}, {}},
    {STUB_MOUSE_IRQ_EXIT, {0xFE, 0x38, N, 0, 0xFA, 0xB0, 0x20, 0xE6, 0xA0, 0xE6, 0x20, 0x66, 0x61, 0x07, 0x1F, 0xCF},
     {0xFA, 0xB0, 0x20, 0xE6, 0xA0, 0xE6, 0x20, 0x66, 0x61, 0x07, 0x1F, 0xCF}},
    {STUB_PCJR_KEYBOARD_IRQ,
     {0x50, 0xE4, 0x60, 0x3C, 0xE0, 0x74, 0x06, 0xFE, 0x38, N, 0, 0xCD, 0x09, 0xFA, 0xB0, 0x20, 0xE6, 0x20, 0x58, 0xCF},
     {0x50, 0xE4, 0x60, 0x3C, 0xE0, 0x74, 0x02, 0xCD, 0x09, 0xFA, 0xB0, 0x20, 0xE6, 0x20, 0x58, 0xCF}},
    // 0xAA: the seven bytes the writer must leave alone
    {STUB_MOUSE_INT33, {0xEB, 0x07, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xFE, 0x38, N, 0, 0xCF},
     {0xEB, 0x07, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xCF}},
    {STUB_CONSOLE_INT29, {0xFE, 0x38, N, 0, 0x50, 0xB4, 0x0E, 0xCD, 0x10, 0x58, 0xCF},
     {0x50, 0xB4, 0x0E, 0xCD, 0x10, 0x58, 0xCF}},
    {STUB_KEYBOARD_INT16, {0xFB, 0xFE, 0x38, N, 0, 0xCF, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                           0x90, 0x90, 0xEB, 0xED},
     {0xFB, 0xCF}},
    {STUB_HOOKABLE_FAR, {0xEB, 0x03, 0x90, 0x90, 0x90, 0xFE, 0x38, N, 0, 0xCB}, {0xEB, 0x03, 0x90, 0x90, 0x90, 0xCB}},
    {STUB_DAC_DONE_IRQ, {0xFE, 0x38, N, 0, 0x50, 0xB8, 0xFB, 0x91, 0xCD, 0x15, 0xFA, 0xB0, 0x20, 0xE6, 0x20, 0x58, 0xCF},
     {0x50, 0xB8, 0xFB, 0x91, 0xCD, 0x15, 0xFA, 0xB0, 0x20, 0xE6, 0x20, 0x58, 0xCF}},
    {STUB_DOS_INT21, {0xFB, 0xFE, 0x38, N, 0, 0xCF, 0xCB, 0x51, 0xB9, 0x40, 0x01, 0xE2, 0xFE, 0x59, 0xCF},
     {0xFB, 0xCF, 0xCB, 0x51, 0xB9, 0x40, 0x01, 0xE2, 0xFE, 0x59, 0xCF}},
};

TEST_F(CallbackTest, EveryStubKindWritesItsGoldenBytes) {
    for (const StubCase& c : kStubs) {
        for (const bool with : {true, false}) {
            const std::vector<uint8_t>& want = with ? c.with : c.without;
            if (want.empty()) continue;
            SCOPED_TRACE(testing::Message() << "kind " << c.kind << (with ? " with" : " without") << " escape");
            std::memset(GuestMemoryBase + STUB_AT, 0xAA, 64);
            EXPECT_EQ(CALLBACK_WriteStub(N, c.kind, STUB_AT, with), want.size());
            EXPECT_EQ(Bytes(STUB_AT, want.size()), want);
            EXPECT_EQ(GuestMemoryBase[STUB_AT + want.size()], 0xAA);   // nothing written past the end
        }
    }
}

TEST_F(CallbackTest, BadKindsAndNumbersWriteNothing) {
    for (uint32_t kind : {18u, 19u, 21u, 255u}) {
        SCOPED_TRACE(kind);
        EXPECT_THROW(CALLBACK_WriteStub(N, static_cast<StubKind>(kind), STUB_AT, true), const char*);
    }
    try {
        CALLBACK_WriteStub(N, STUB_MOUSE_IRQ_ENTRY, STUB_AT, false);
        FAIL();
    } catch (const char* text) {
        EXPECT_STREQ(text, "int74 callback must implement a callback handler!\n");
    }
    std::memset(GuestMemoryBase + STUB_AT, 0xAA, 16);
    EXPECT_EQ(CALLBACK_WriteStub(128, STUB_INT_RET, STUB_AT, true), 0u);
    EXPECT_FALSE(CALLBACK_Install(128, CALLBACK_DefaultHandler, STUB_INT_RET, "x"));
    EXPECT_EQ(CALLBACK_InstallAt(200, CALLBACK_DefaultHandler, STUB_INT_RET, STUB_AT, "x"), 0u);
    EXPECT_EQ(GuestMemoryBase[STUB_AT], 0xAA);
    EXPECT_EQ(CALLBACK_Label(128), nullptr);
}

TEST_F(CallbackTest, SetUpBuildsTheStandardStubsAndVectors) {
    EXPECT_EQ(callback_stop_number, 1u);
    EXPECT_EQ(callback_idle_number, 2u);
    EXPECT_EQ(callback_default_numbers[0], 3u);
    EXPECT_EQ(callback_default_numbers[1], 4u);
    EXPECT_EQ(callback_port_fault_number, 5u);
    EXPECT_STREQ(CALLBACK_Label(1), "stop");
    EXPECT_STREQ(CALLBACK_Label(3), "default");
    EXPECT_EQ(CALLBACK_Label(5), nullptr);
    EXPECT_EQ(Bytes(0xF1020, 4), (std::vector<uint8_t>{0xFE, 0x38, 1, 0}));
    const std::vector<uint8_t> idle = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90,
                                       0x90, 0x90, 0x90, 0x90, 0xFE, 0x38, 2, 0};
    EXPECT_EQ(Bytes(0xF1040, 16), idle);
    EXPECT_EQ(Bytes(0xF1060, 5), (std::vector<uint8_t>{0xFE, 0x38, 3, 0, 0xCF}));
    EXPECT_EQ(Bytes(0xF20C6, 6), (std::vector<uint8_t>{0xCD, 0x21, 0xFE, 0x38, 1, 0}));
    const std::vector<uint8_t> port_stubs = {0xEC, 0xCB, 0xED, 0xCB, 0x66, 0xED, 0xCB};
    EXPECT_EQ(Bytes(0xF10A0, 7), port_stubs);
    EXPECT_EQ(Bytes(0xF10A8, 7), (std::vector<uint8_t>{0xEE, 0xCB, 0xEF, 0xCB, 0x66, 0xEF, 0xCB}));

    const uint32_t first_default = 0xF0001060, second_default = 0xF0001080;
    for (uint32_t v = 0; v < 256; ++v) {
        SCOPED_TRACE(v);
        const uint32_t got = MEMORY_ReadDword(4 * v);
        if (v == 0x10 || v == 0x1D || v == 0x1F || v == 0x43) continue;   // the video BIOS's
        if ((v >= 0x08 && v <= 0x0A) || (v >= 0x11 && v <= 0x1C && v != 0x1B) || v == 0x70 || v == 0x71)
            continue;   // the system BIOS's
        if (v == 0x41 || v == 0x46) continue;   // the disk BIOS's parameter tables
        if (v == 0x4B) continue;   // the EMS module's, there even with EMS off
        if (v == 0x33 || v == 0x74) continue;   // the mouse driver's
        if ((v >= 0x20 && v <= 0x2A && v != 0x22 && v != 0x23 && v != 0x24) || v == 0x2F || v == 0x1B) continue;   // the DOS kernel's
        if (v >= 1 && v <= 4) EXPECT_EQ(got, 0x00700008u);   // the DOS kernel's handler that does nothing
        else if (v == 0x0E) EXPECT_EQ(got, second_default);
        else if (v <= 0x5F || (v >= 0x66 && v <= 0x6F)) EXPECT_EQ(got, first_default);
        else EXPECT_EQ(got, 0u);   // left for the BIOS and the guest
    }
    EXPECT_STREQ(CALLBACK_Label(6), "internal program");   // the machine's first module callback
    EXPECT_STREQ(CALLBACK_Label(7), "IRQ 0 Clock");   // the system BIOS's fourteen and the disk BIOS's three
    EXPECT_STREQ(CALLBACK_Label(10), "Int 13 Bios disk");
    EXPECT_EQ(CALLBACK_Label(11), nullptr);   // a parameter table's room
    EXPECT_EQ(CALLBACK_Label(24), std::string("Int 10 video"));
    EXPECT_EQ(CALLBACK_AllocateSlot(), 48u);   // the first after the programs', both BIOSes', the VESA BIOS's four, the mouse driver's five, the DOS kernel's thirteen and INT 4Bh's
}

TEST_F(CallbackTest, HooksGiveBackTheirNumberAndOnlyTheirOwnVector) {
    MEMORY_WriteDword(4 * 0x60, 0x12345678);
    MEMORY_WriteDword(4 * 0x61, 0x11112222);
    {
        CallbackHook a, b;
        a.Install(CALLBACK_DefaultHandler, STUB_INT_RET, "a");
        b.Install(CALLBACK_DefaultHandler, STUB_INT_RET, "b");
        EXPECT_EQ(a.Number(), 48u);   // the first free number after the standard set-up
        EXPECT_EQ(b.Number(), 49u);
        a.HookRealVector(0x60);
        b.HookRealVector(0x61);
        EXPECT_EQ(MEMORY_ReadDword(4 * 0x60), 0xF0001600u);
        EXPECT_THROW(a.HookRealVector(0x62), const char*);
        EXPECT_THROW(a.InstallHandlerOnly(CALLBACK_DefaultHandler, "again"), const char*);
        MEMORY_WriteDword(4 * 0x61, 0xAAAABBBB);   // the guest took the vector over
    }
    EXPECT_EQ(MEMORY_ReadDword(4 * 0x60), 0x12345678u);
    EXPECT_EQ(MEMORY_ReadDword(4 * 0x61), 0xAAAABBBBu);
    EXPECT_EQ(Bytes(CALLBACK_StubPhys(48), 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(CALLBACK_Label(48), nullptr);
    EXPECT_EQ(callback_handlers[49], CALLBACK_IllegalHandler);
    CallbackHook c;
    c.InstallHandlerOnly(CALLBACK_StopHandler, "c");
    EXPECT_EQ(c.Number(), 48u);
}

// Handlers for the nested run: the outer one runs another guest interrupt from host code.
std::vector<std::string> trace;
uintptr_t InnerHandler() {
    trace.push_back("inner");
    return 0;
}
uintptr_t OuterHandler() {
    trace.push_back("outer");
    const uint64_t cs = guest_segs.selector[SEG_CS];
    const uint32_t ip = guest_regs.eip;
    CALLBACK_RunRealInt(0x61);
    EXPECT_EQ(guest_segs.selector[SEG_CS], cs);   // the inner run put back where we were
    EXPECT_EQ(guest_regs.eip, ip);
    trace.push_back("outer done");
    return 0;
}

TEST_F(CallbackTest, RunRealIntNestsAndRestoresTheCodePointer) {
    trace.clear();
    CallbackHook outer, inner;
    outer.Install(OuterHandler, STUB_INT_RET, "outer");
    inner.Install(InnerHandler, STUB_INT_RET, "inner");
    outer.HookRealVector(0x60);
    inner.HookRealVector(0x61);
    fake_core::Jump(0x1234, 0x5678);
    const uint32_t sp = guest_regs.esp;
    CALLBACK_RunRealInt(0x60);
    EXPECT_EQ(trace, (std::vector<std::string>{"outer", "inner", "outer done"}));
    EXPECT_EQ(guest_segs.selector[SEG_CS], 0x1234u);
    EXPECT_EQ(guest_segs.base[SEG_CS], 0x12340u);
    EXPECT_EQ(guest_regs.eip, 0x5678u);
    EXPECT_EQ(guest_regs.esp, sp);   // every IRET popped its frame
}

TEST_F(CallbackTest, RunRealFarCallReturnsThroughTheStopStub) {
    trace.clear();
    CallbackHook proc;
    proc.Install(InnerHandler, STUB_FAR_RET, "proc");
    const uint32_t sp = guest_regs.esp;
    CALLBACK_RunRealFarCall(CB_SEG, static_cast<uint16_t>(CALLBACK_StubOffset(proc.Number())));
    EXPECT_EQ(trace, std::vector<std::string>{"inner"});
    EXPECT_EQ(guest_regs.esp, sp);
    EXPECT_EQ(MEMORY_ReadWord(0x30000 + sp - 4), 0x1020);   // the return address it pushed
    EXPECT_EQ(MEMORY_ReadWord(0x30000 + sp - 2), 0xF000);
}

TEST_F(CallbackTest, RunIdleKeepsTheGuestsInterruptFlag) {
    cycles_autoadjust = false;
    guest_regs.flags = 0x002;
    CALLBACK_RunIdle();
    EXPECT_EQ(guest_regs.flags & FLAG_IF, 0u);
    guest_regs.flags = 0x202;
    CALLBACK_RunIdle();
    EXPECT_EQ(guest_regs.flags & FLAG_IF, FLAG_IF);
    EXPECT_EQ(cycles_left_slice, 0);   // the rest of the slice is given up
}

TEST_F(CallbackTest, StackedFlagsChangeOnlyTheirBit) {
    guest_regs.esp = 0x0100;
    MEMORY_WriteWord(0x30104, 0x0246);
    CALLBACK_SetStackedCF(true);
    EXPECT_EQ(MEMORY_ReadWord(0x30104), 0x0247);
    CALLBACK_SetStackedZF(false);
    EXPECT_EQ(MEMORY_ReadWord(0x30104), 0x0207);
    CALLBACK_SetStackedIF(false);
    EXPECT_EQ(MEMORY_ReadWord(0x30104), 0x0007);
    EXPECT_EQ(MEMORY_ReadWord(0x30100), 0);   // the IP and CS slots are untouched
}

TEST_F(CallbackTest, ABadCallbackNumberIsSkippedWithOneLogLine) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(CALLBACK_Dispatch(0xFFFF), 0u);
    EXPECT_EQ(CALLBACK_Dispatch(callback_port_fault_number), 0u);   // taken, but no handler
    EXPECT_EQ(CALLBACK_Dispatch(CB_MAX), 0u);
    EXPECT_EQ(CALLBACK_Dispatch(100), 0u);   // a free number
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("callback"), std::string::npos);
    EXPECT_EQ(out.find('\n'), out.rfind('\n'));
    EXPECT_EQ(CALLBACK_Dispatch(callback_stop_number), 1u);
    EXPECT_THROW(CALLBACK_IllegalHandler(), const char*);   // still fatal when host code calls it

    // The same from guest code: FE 38 with a number past the table, then a far return.
    const uint8_t code[] = {0xFE, 0x38, 0x34, 0x12, 0xCB};
    std::memcpy(GuestMemoryBase + 0x40000, code, sizeof(code));
    CALLBACK_RunRealFarCall(0x4000, 0x0000);
    EXPECT_EQ(guest_regs.esp, 0xFFFEu);
}

}  // namespace

// A host loop's yield: free while the host clock stands or guest code has pumped the events
// since; once a host millisecond has passed without that, one run into the next emulated
// millisecond, which pumps them, with the guest's code pointer as it was.
TEST_F(CallbackTest, YieldRunsTheMachineOncePerHostMillisecond) {
    fake_core::Jump(0x1234, 0x5678);
    frozen_clock = 100;
    MACHINE_Yield();   // the first call only notes the clock
    const uint32_t pumps = loop_pump_count;
    const uint64_t ms = PIC_MsTicks;
    for (int i = 0; i < 1000; ++i) MACHINE_Yield();
    EXPECT_EQ(loop_pump_count, pumps) << "the clock stood still";
    frozen_clock = 101;
    MACHINE_Yield();
    EXPECT_GT(loop_pump_count, pumps);
    EXPECT_EQ(PIC_MsTicks, ms + 1) << "the rest of the millisecond went to the host's work";
    EXPECT_EQ(guest_segs.selector[SEG_CS], 0x1234u);
    EXPECT_EQ(guest_regs.eip, 0x5678u);
    const uint32_t after = loop_pump_count;
    MACHINE_Yield();
    EXPECT_EQ(loop_pump_count, after);
    // Guest code that ran meanwhile pumped by itself: the next yield need not.
    ++frozen_clock;
    cycles_banked = 0;
    CALLBACK_RunIdle();
    const uint32_t guest_pumps = loop_pump_count;
    ASSERT_GT(guest_pumps, after);
    MACHINE_Yield();
    EXPECT_EQ(loop_pump_count, guest_pumps);
}
