// End to end on the normal core: a guest program hooks the vector of card line 5, asks (through
// a test port) for the line to rise, and checks that its handler ran once, with interrupts
// disabled all along, and read the card's port from inside the handler.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <vector>

#include "bridge/fakezel/fakezel.h"
#include "bridge/ldzelusb2.h"
#include "bridge/zeldbg.h"
#include "chipset/memory.h"
#include "chipset/ports.h"
#include "machine/builder.h"
#include "machine/runloop.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"

namespace {

constexpr uint16_t kLoadSeg = 0x1000;
constexpr uint16_t kLoadOffset = 0x100;
constexpr uint32_t kRaisePort = 0xE0, kLowerPort = 0xE1;   // as in card_irq.asm
constexpr uint32_t kCardPort = 0x300;
constexpr uint8_t  kCardByte = 0x5A;

uint32_t frozen_ms = 0;
uint32_t FrozenTicks() { return frozen_ms; }
void Sleep1ms() { ++frozen_ms; }

void RaiseLine(uint32_t, uint32_t, uint32_t) { fz_set_line(5, 1); }
void LowerLine(uint32_t, uint32_t, uint32_t) { fz_set_line(5, 0); }

std::vector<uint8_t> ReadGuestProgram(const char* path) {
    std::vector<uint8_t> bytes;
    if (FILE* f = std::fopen(path, "rb")) {
        int c;
        while ((c = std::fgetc(f)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
        std::fclose(f);
    }
    return bytes;
}

TEST(CardGuest, HandlerOnTheCardLinesVectorRunsWhenTheCardRaisesIt) {
    const auto machine = MACHINE_Build("[velmor]\nmemsize=2\n");
    fz_reset();
    MACHINE_SetHostClock({FrozenTicks, Sleep1ms});
    MACHINE_StartRunLoop();
    CPU_Reset();
    CPU_SetCore(CORE_NORMAL);
    cycles_per_ms = 1000;
    cycles_banked = 1000;
    cycles_left_slice = 0;
    cycles_autoadjust = false;
    IO_SetWriteProcs(kRaisePort, RaiseLine, IO_WIDTH_BYTE);
    IO_SetWriteProcs(kLowerPort, LowerLine, IO_WIDTH_BYTE);

    ASSERT_EQ(ZEL_LoadStepForTests(VELMOR_FAKEZEL), 1);
    fz_plug(0, ZEL_TYPE_MORLIN);
    fz_claim_ports(kCardPort, kCardPort + 7);
    fz_claim_line(5);
    fz_set_port(kCardPort, kCardByte);
    for (int i = 0; i < 64; ++i) ZelPoll();   // connect before the guest runs
    ASSERT_TRUE(zel_init);

    const std::vector<uint8_t> program = ReadGuestProgram(VELMOR_GUEST_DIR "/bridge/card_irq.bin");
    ASSERT_FALSE(program.empty());
    const uint32_t load = kLoadSeg * 16 + kLoadOffset;
    std::copy(program.begin(), program.end(), GuestMemoryBase + load);
    guest_segs.selector[SEG_CS] = kLoadSeg;
    guest_segs.base[SEG_CS] = kLoadSeg * 16;
    guest_regs.eip = kLoadOffset;
    guest_segs.selector[SEG_SS] = 0x3000;
    guest_segs.base[SEG_SS] = 0x30000;
    guest_regs.esp = 0xFFFE;

    EXPECT_EQ(MACHINE_Run(), 1u);   // the program's stop escape
    EXPECT_EQ(guest_regs.eax & 0xFFFF, 0u) << "1: never ran, 2: ran more than once, 3: wrong card byte";
    EXPECT_EQ(fz_calls(FZ_IN8), 1u);
    EXPECT_EQ(guest_regs.flags & FLAG_IF, 0u);

    cpu_core_run = nullptr;
    MACHINE_SetDefaultHostClock();
    ZEL_ResetForTests();
}

}  // namespace
