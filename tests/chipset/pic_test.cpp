// The interrupt controllers through their ports, and the event queue against a stepped clock.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "chipset/memory_support.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "processor/cpu.h"

namespace {

class PicTest : public testing::Test {
protected:
    // The controllers are created again on the built machine, so they start as programmed at
    // creation with an empty event queue: what the machine's devices queued is dropped.
    void SetUp() override {
        cycles_per_ms = 1000;
        cycles_banked = 1000;
        cycles_left_slice = 0;
        guest_regs.flags = 0x202;   // IF set
        PIC_Create(nullptr);
    }
    TestMemory memory;   // interrupt entry pushes FLAGS, CS and IP on the guest stack

    static uint8_t Isr(uint32_t port) {
        IO_WriteByte(port, 0x0B);
        const uint8_t v = IO_ReadByte(port);
        IO_WriteByte(port, 0x0A);
        return v;
    }
    // One service pass with a fresh slice: delivers at most one line. Entering the handler
    // clears IF; the handler is taken to have set it again, as a guest's would with STI.
    static void Deliver() {
        guest_regs.flags |= FLAG_IF;
        cycles_banked = 1000;
        cycles_left_slice = 0;
        PIC_ServiceQueue();
    }
};

TEST_F(PicTest, InitialisationSequencesReturnToMaskWrites) {
    struct Case { uint8_t icw1; std::vector<uint8_t> data; };
    const Case cases[] = {
        {0x11, {0x08, 0x04, 0x01}},   // cascade with ICW4: ICW2, ICW3, ICW4
        {0x13, {0x08, 0x01}},         // single with ICW4: ICW3 skipped
        {0x12, {0x08}},               // single without ICW4: ICW2 only
        {0x10, {0x08, 0x04}},         // cascade without ICW4
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ICW1=" << std::hex << +c.icw1);
        IO_WriteByte(0x20, c.icw1);
        for (uint8_t d : c.data) IO_WriteByte(0x21, d);
        IO_WriteByte(0x21, 0xA5);   // now OCW1
        EXPECT_EQ(IO_ReadByte(0x21), 0xA5);
        IO_WriteByte(0x21, 0x00);
    }
    // The slave starts with everything but IRQ 8 masked; the master with 3-7 masked.
    PIC_Create(nullptr);
    EXPECT_EQ(IO_ReadByte(0xA1), 0xFE);
    EXPECT_EQ(IO_ReadByte(0x21), 0xF8);
}

TEST_F(PicTest, UnsupportedProgrammingIsFatal) {
    const uint8_t fatal_commands[] = {0x14, 0x18, 0x30, 0x0C, 0xA0};   // interval, level, 8085, poll, rotate
    for (uint8_t v : fatal_commands) {
        SCOPED_TRACE(+v);
        EXPECT_THROW(IO_WriteByte(0x20, v), const char*);
        PIC_Create(nullptr);
    }
}

TEST_F(PicTest, PriorityAndInServiceDecideDelivery) {
    IO_WriteByte(0x21, 0x00);
    IO_WriteByte(0xA1, 0x00);

    // IRQ 0 in service holds back IRQ 1 until the EOI.
    PIC_RaiseIRQ(0);
    Deliver();
    EXPECT_EQ(PIC_InServiceIRQ, 0);
    PIC_RaiseIRQ(1);
    Deliver();
    EXPECT_EQ(PIC_PendingMask, 0x0002);
    EXPECT_EQ(Isr(0x20), 0x01);
    IO_WriteByte(0x20, 0x20);
    EXPECT_EQ(PIC_InServiceIRQ, 0xFF);
    Deliver();
    EXPECT_EQ(PIC_InServiceIRQ, 1);
    EXPECT_EQ(PIC_PendingMask, 0);
    IO_WriteByte(0x20, 0x20);

    // IRQ 3 in service does not hold back IRQ 12: the slave ranks in IRQ 2's place.
    PIC_RaiseIRQ(3);
    Deliver();
    PIC_RaiseIRQ(12);
    Deliver();
    EXPECT_EQ(PIC_InServiceIRQ, 12);
    EXPECT_EQ(Isr(0xA0), 0x10);
    EXPECT_EQ(Isr(0x20), 0x08);

    // A specific EOI for a line that is not the top one changes nothing.
    IO_WriteByte(0x20, 0x63);
    EXPECT_EQ(Isr(0x20), 0x08);
    EXPECT_EQ(PIC_InServiceIRQ, 12);
    IO_WriteByte(0xA0, 0x64);   // specific EOI of IRQ 12
    EXPECT_EQ(PIC_InServiceIRQ, 3);
    IO_WriteByte(0x20, 0x20);
    EXPECT_EQ(PIC_InServiceIRQ, 0xFF);

    // Interrupts disabled: nothing is delivered.
    guest_regs.flags = 0x002;
    PIC_RaiseIRQ(4);
    cycles_banked = 1000;
    cycles_left_slice = 0;
    PIC_ServiceQueue();
    EXPECT_EQ(PIC_InServiceIRQ, 0xFF);
    EXPECT_EQ(PIC_PendingMask, 0x0010);
}

TEST_F(PicTest, NonSpecificEoiToTheSlaveEndsOnlyASlaveLine) {
    IO_WriteByte(0x21, 0x00);
    IO_WriteByte(0xA1, 0x00);
    PIC_RaiseIRQ(12);
    Deliver();
    PIC_RaiseIRQ(0);   // ranks above 12 and interrupts its handler
    Deliver();
    ASSERT_EQ(PIC_InServiceIRQ, 0);
    IO_WriteByte(0xA0, 0x20);
    EXPECT_EQ(Isr(0xA0), 0x00);
    EXPECT_EQ(Isr(0x20), 0x01);
    EXPECT_EQ(PIC_InServiceIRQ, 0);
    // With no slave line in service the slave's EOI touches nothing.
    IO_WriteByte(0xA0, 0x20);
    EXPECT_EQ(Isr(0x20), 0x01);
}

TEST_F(PicTest, ReadCommandShowsRequestsOrInService) {
    IO_WriteByte(0xA1, 0x00);
    PIC_RaiseIRQ(5);    // masked on the master, still requested
    PIC_RaiseIRQ(10);
    EXPECT_EQ(IO_ReadByte(0x20), 0x24);   // IRQ 5 and the cascade for IRQ 10
    EXPECT_EQ(IO_ReadByte(0xA0), 0x04);
    IO_WriteByte(0x20, 0x0B);
    EXPECT_EQ(IO_ReadByte(0x20), 0x00);
    IO_WriteByte(0x20, 0x0A);
    EXPECT_EQ(IO_ReadByte(0x20), 0x24);
}

TEST_F(PicTest, MaskingTheCascadeHidesEverySlaveLine) {
    IO_WriteByte(0xA1, 0x00);
    PIC_RaiseIRQ(9);
    PIC_RaiseIRQ(14);
    PIC_RaiseIRQ(16);   // no such line
    EXPECT_EQ(PIC_PendingMask, 0x4200);
    IO_WriteByte(0x21, 0x04);
    EXPECT_EQ(PIC_PendingMask, 0x0000);
    PIC_LowerIRQ(14);
    IO_WriteByte(0x21, 0x00);
    EXPECT_EQ(PIC_PendingMask, 0x0200);
    PIC_MaskIRQ(2, true);
    EXPECT_EQ(PIC_PendingMask, 0x0000);
    PIC_MaskIRQ(2, false);
    EXPECT_EQ(PIC_PendingMask, 0x0200);
}

TEST_F(PicTest, MaskingEndsTheSliceWhenSomethingIsPending) {
    IO_WriteByte(0x21, 0xFF);
    PIC_RaiseIRQ(6);
    cycles_banked = 500;
    cycles_left_slice = 300;
    IO_WriteByte(0x21, 0xFE);   // nothing pending yet: the slice goes on
    EXPECT_EQ(cycles_left_slice, 300);
    IO_WriteByte(0x21, 0x00);
    EXPECT_EQ(cycles_left_slice, 0);
    EXPECT_EQ(cycles_banked, 800);
}

TEST_F(PicTest, SpecialMaskModeLetsLowerLinesThrough) {
    IO_WriteByte(0x21, 0x00);
    PIC_RaiseIRQ(0);
    Deliver();
    PIC_RaiseIRQ(5);
    Deliver();
    EXPECT_EQ(Isr(0x20), 0x01);   // normal mode: held back by IRQ 0
    IO_WriteByte(0x20, 0x68);     // set special mask mode
    Deliver();
    EXPECT_EQ(Isr(0x20), 0x21);
    EXPECT_EQ(PIC_InServiceIRQ, 5);   // the line delivered last is the one an EOI ends
    // Back in normal mode, IRQ 5 in service holds back IRQ 7 but not IRQ 3.
    IO_WriteByte(0x20, 0x48);
    PIC_RaiseIRQ(7);
    Deliver();
    EXPECT_EQ(Isr(0x20), 0x21);
    PIC_RaiseIRQ(3);
    Deliver();
    EXPECT_EQ(Isr(0x20), 0x29);
    EXPECT_EQ(PIC_PendingMask, 0x0080);
}

TEST_F(PicTest, AutoEoiLeavesNothingInService) {
    IO_WriteByte(0x20, 0x11);
    IO_WriteByte(0x21, 0x08);
    IO_WriteByte(0x21, 0x04);
    IO_WriteByte(0x21, 0x03);
    IO_WriteByte(0x21, 0x00);
    PIC_RaiseIRQ(1);
    Deliver();
    EXPECT_EQ(PIC_PendingMask, 0);
    EXPECT_EQ(PIC_InServiceIRQ, 0xFF);
    EXPECT_EQ(Isr(0x20), 0x00);
}

TEST_F(PicTest, DeliveryEntersTheProgrammedVector) {
    cpu_state = CpuState{};
    cpu_state.stack.mask = 0xFFFF;
    cpu_state.stack.notmask = 0xFFFF0000u;
    guest_segs = SegmentCache{};
    guest_regs.esp = 0x1000;
    guest_regs.eip = 0x0100;
    // Master moved to 50h; the slave keeps 70h.
    IO_WriteByte(0x20, 0x11);
    IO_WriteByte(0x21, 0x50);
    IO_WriteByte(0x21, 0x04);
    IO_WriteByte(0x21, 0x01);
    IO_WriteByte(0x21, 0x00);
    IO_WriteByte(0xA1, 0x00);
    struct Case { uint32_t line; uint32_t vector; };
    for (const Case c : {Case{1, 0x51}, Case{7, 0x57}, Case{10, 0x72}}) {
        SCOPED_TRACE(c.line);
        MEMORY_WriteDword(4 * c.vector, 0x1234'0000u | c.vector);   // 1234:00vv
        guest_regs.flags = 0x202;
        PIC_RaiseIRQ(c.line);
        Deliver();
        EXPECT_EQ(guest_segs.selector[SEG_CS], 0x1234u);
        EXPECT_EQ(guest_regs.eip, c.vector);
        EXPECT_EQ(guest_regs.flags & FLAG_IF, 0u);
        EXPECT_EQ(PIC_InServiceIRQ, c.line);
        IO_WriteByte(c.line >= 8 ? 0xA0 : 0x20, 0x20);
        if (c.line >= 8) IO_WriteByte(0x20, 0x20);
    }
    EXPECT_EQ(PIC_InServiceIRQ, 0xFF);
}

// ---- events ----

std::vector<std::pair<uint64_t, double>> fired;
void Record(uint64_t value) { fired.push_back({value, PIC_CurrentMs()}); }

constexpr float kPeriod = 1.2345f;   // not a whole number of cycles: a late run would show
void Periodic(uint64_t value) {
    fired.push_back({value, PIC_CurrentMs()});
    PIC_QueueEvent(Periodic, value + 1, kPeriod);
}

TEST_F(PicTest, PeriodicEventsDoNotDriftWhateverTheSliceCuts) {
    std::mt19937 rng(1234);
    fired.clear();
    cycles_per_ms = 3000;
    cycles_banked = 3000;
    PIC_QueueEvent(Periodic, 1, kPeriod);
    // A fake core: uses a random part of each slice and sometimes stops early, as a callback would.
    while (PIC_MsTicks < 200) {
        if (PIC_ServiceQueue()) {
            std::uniform_int_distribution<int32_t> used(0, cycles_left_slice);
            cycles_left_slice -= used(rng);
        } else {
            PIC_AdvanceTick();
        }
    }
    ASSERT_GE(fired.size(), 150u);
    for (size_t i = 0; i < fired.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(fired[i].first, i + 1);
        const double due = static_cast<double>(i + 1) * kPeriod;
        EXPECT_GE(fired[i].second, due - 1e-3);
        EXPECT_LE(fired[i].second, due + 2.0 / cycles_per_ms);   // within one instruction or two
    }
}

TEST_F(PicTest, EqualDelaysRunInQueuingOrderAndCancelsRemoveMatches) {
    fired.clear();
    for (uint64_t v : {1, 2, 3, 4, 5}) PIC_QueueEvent(Record, v, 0.5f);
    PIC_QueueEvent(Record, 9, 0.25f);
    PIC_CancelEvents(Record, 3);
    EXPECT_EQ(PIC_QueuedEventCount(), 5u);
    while (PIC_ServiceQueue()) cycles_left_slice = 0;
    std::vector<uint64_t> order;
    for (auto& f : fired) order.push_back(f.first);
    EXPECT_EQ(order, (std::vector<uint64_t>{9, 1, 2, 4, 5}));
    PIC_QueueEvent(Record, 1, 5.0f);
    PIC_QueueEvent(Periodic, 1, 5.0f);
    PIC_CancelHandlerEvents(Record);
    EXPECT_EQ(PIC_QueuedEventCount(), 1u);
}

TEST_F(PicTest, SlicesEndAtTheNextEvent) {
    // Empty queue: the whole rest of the millisecond is one slice.
    cycles_banked = 700;
    ASSERT_TRUE(PIC_ServiceQueue());
    EXPECT_EQ(cycles_left_slice, 700);
    EXPECT_EQ(cycles_banked, 0);
    // An event queued inside the running slice cuts it; one beyond it does not.
    cycles_banked = 0;
    cycles_left_slice = 700;   // 300 cycles of this millisecond are spent
    PIC_QueueEvent(Record, 0, 2.0f);
    EXPECT_EQ(cycles_left_slice, 700);
    PIC_QueueEvent(Record, 0, 0.4f);   // due at 0.7 ms, inside the slice
    EXPECT_EQ(cycles_left_slice, 0);
    EXPECT_EQ(cycles_banked, 700);
    ASSERT_TRUE(PIC_ServiceQueue());
    EXPECT_EQ(cycles_left_slice, 400);
    EXPECT_EQ(cycles_banked, 300);
    // A used-up millisecond reports false.
    cycles_banked = 0;
    cycles_left_slice = 0;
    EXPECT_FALSE(PIC_ServiceQueue());
    // A far event at a high cycle rate lies beyond any 32-bit cycle count: still the whole rest.
    PIC_CancelHandlerEvents(Record);
    cycles_per_ms = 3000000;
    cycles_banked = 3000000;
    PIC_QueueEvent(Record, 0, 1000.0f);
    ASSERT_TRUE(PIC_ServiceQueue());
    EXPECT_EQ(cycles_left_slice, 3000000);
    EXPECT_EQ(cycles_banked, 0);
}

TEST_F(PicTest, AFullPoolDropsWithOneLogLine) {
    for (unsigned i = 0; i < PIC_EVENT_POOL; ++i) PIC_QueueEvent(Record, i, 10.0f);
    EXPECT_EQ(PIC_QueuedEventCount(), PIC_EVENT_POOL);
    testing::internal::CaptureStdout();
    PIC_QueueEvent(Record, 1000, 1.0f);
    PIC_QueueEvent(Record, 1001, 1.0f);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(PIC_QueuedEventCount(), PIC_EVENT_POOL);
    EXPECT_NE(out.find("event queue full"), std::string::npos);
    EXPECT_EQ(out.find("event queue full"), out.rfind("event queue full"));
    // Freed records are usable again.
    PIC_CancelEvents(Record, 7);
    PIC_QueueEvent(Record, 2000, 1.0f);
    EXPECT_EQ(PIC_QueuedEventCount(), PIC_EVENT_POOL);
}

std::vector<int> ticks;
void TickA() { ticks.push_back(1); }
void TickB();
void TickC() { ticks.push_back(3); }
void TickB() {
    ticks.push_back(2);
    PIC_UnregisterTickHandler(TickB);   // handlers may leave during the tick
    PIC_UnregisterTickHandler(TickA);
}

TEST_F(PicTest, TicksAdvanceTimeAndCallHandlersNewestFirst) {
    ticks.clear();
    fired.clear();
    PIC_QueueEvent(Record, 1, 1.5f);
    PIC_RegisterTickHandler(TickA);
    PIC_RegisterTickHandler(TickB);
    PIC_RegisterTickHandler(TickC);
    const uint64_t start = PIC_MsTicks;
    PIC_AdvanceTick();
    EXPECT_EQ(ticks, (std::vector<int>{3, 2}));   // A was removed before its turn
    PIC_AdvanceTick();
    EXPECT_EQ(ticks, (std::vector<int>{3, 2, 3}));
    PIC_UnregisterTickHandler(TickC);
    EXPECT_EQ(PIC_MsTicks, start + 2);
    EXPECT_EQ(cycles_banked, cycles_per_ms);
    // The event due 1.5 ms after the start is half a millisecond overdue now and runs at once.
    ASSERT_TRUE(PIC_ServiceQueue());
    ASSERT_EQ(fired.size(), 1u);
}

// A reset between conformance cases leaves the controllers as created: a sequence broken off
// after ICW1, requested and in-service lines and queued events all go; time goes on.
TEST_F(PicTest, ResetStateReturnsToTheCreatedControllers) {
    IO_WriteByte(0x21, 0x00);   // everything unmasked
    IO_WriteByte(0xA1, 0x00);
    PIC_RaiseIRQ(3);
    PIC_RaiseIRQ(9);
    Deliver();                  // IRQ 9 in service, IRQ 3 still requested
    ASSERT_EQ(PIC_InServiceIRQ, 9);
    IO_WriteByte(0x20, 0x11);   // ICW1: three more data bytes expected
    PIC_QueueEvent(Record, 1, 0.5f);
    const uint64_t ticks = PIC_MsTicks;

    PIC_ResetState();
    EXPECT_EQ(PIC_PendingMask, 0);
    EXPECT_EQ(PIC_InServiceIRQ, 0xFF);
    EXPECT_EQ(Isr(0xA0), 0x00);
    EXPECT_EQ(IO_ReadByte(0x20), 0x00);   // no request left
    EXPECT_EQ(PIC_QueuedEventCount(), 0u);
    EXPECT_EQ(PIC_MsTicks, ticks);
    EXPECT_EQ(IO_ReadByte(0x21), 0xF8);
    EXPECT_EQ(IO_ReadByte(0xA1), 0xFE);
    IO_WriteByte(0x21, 0x00);   // a mask write, not ICW2; as ICW4 the third would be fatal
    IO_WriteByte(0x21, 0x00);
    EXPECT_NO_THROW(IO_WriteByte(0x21, 0x00));
    EXPECT_EQ(IO_ReadByte(0x21), 0x00);
    PIC_RaiseIRQ(0);
    Deliver();
    EXPECT_EQ(PIC_InServiceIRQ, 0);
}

}  // namespace
