// The run that stands in for the command shell: the guest idles with interrupts off in a jump to
// itself until the program is asked to end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "chipset/memory.h"
#include "machine/builder.h"
#include "machine/idle.h"
#include "processor/cpu.h"

namespace {

TEST(IdleGuest, RunsTheIdleLoopUntilAskedToEnd) {
    auto machine = MACHINE_Build();
    guest_regs.flags |= FLAG_IF;
    setenv("VLM_TEST_QUIT_AFTER_MS", "150", 1);
    const auto start = std::chrono::steady_clock::now();
    MACHINE_RunIdleGuest();
    const auto took = std::chrono::steady_clock::now() - start;
    unsetenv("VLM_TEST_QUIT_AFTER_MS");
    EXPECT_GE(took, std::chrono::milliseconds(150));
    EXPECT_LT(took, std::chrono::seconds(5));
    // CLI; JMP $ at 0050:0000, and the guest is inside it with interrupts off.
    const uint8_t* ram = MEMORY_HostBase();
    EXPECT_EQ(ram[0x500], 0xfa);
    EXPECT_EQ(ram[0x501], 0xeb);
    EXPECT_EQ(ram[0x502], 0xfe);
    EXPECT_EQ(guest_segs.selector[SEG_CS] & 0xffff, 0x50u);
    EXPECT_EQ(guest_regs.eip, 1u);
    EXPECT_EQ(guest_regs.flags & FLAG_IF, 0u);
}

}  // namespace
