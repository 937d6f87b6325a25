// Guest programs that drive the devices through IN and OUT and take their interrupts with
// their own handlers on the normal core.
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <vector>

#include "chipset/device_support.h"
#include "chipset/keyboard.h"
#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/serial/serialport.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"

namespace {

constexpr uint32_t LOAD_ADDRESS = 0x7c00;

class GuestTest : public ::testing::Test {
protected:
    void Load(const char* name) {
        const std::string path = std::string(VELMOR_GUEST_DIR) + "/chipset/" + name;
        std::ifstream file(path, std::ios::binary);
        ASSERT_TRUE(file) << path;
        const std::vector<char> code((std::istreambuf_iterator<char>(file)), {});
        std::copy(code.begin(), code.end(), MEMORY_HostBase() + LOAD_ADDRESS);
        CPU_Reset();
        CPU_FarJump(false, 0, LOAD_ADDRESS, 0);
        CPU_SetCore(CORE_NORMAL);
    }

    // Runs the guest until it halts with interrupts off; false if it does not within the time.
    // Slices are cut to a microsecond, so a HLT gives up no more than that and the time at the
    // stop is when the guest stopped.
    static bool RunUntilStopped(double max_ms) {
        constexpr int32_t SLICE = DeviceMachine::CYCLES_PER_MS / 1000;
        while (PIC_CurrentMs() < max_ms) {
            if (cycles_left_slice <= 0) {
                if (!PIC_ServiceQueue()) PIC_AdvanceTick();
                continue;
            }
            if (cycles_left_slice > SLICE) {
                cycles_banked += cycles_left_slice - SLICE;
                cycles_left_slice = SLICE;
            }
            if (cpu_core_run() < 0) return false;
            if (CPU_Halted() && !(guest_regs.flags & FLAG_IF)) return true;
        }
        return false;
    }

    static uint16_t Word(uint32_t address) {
        const uint8_t* ram = MEMORY_HostBase();
        return static_cast<uint16_t>(ram[address] | ram[address + 1] << 8);
    }

    DeviceMachine machine;
};

TEST_F(GuestTest, TimerTicksReachTheGuestsHandler) {
    Load("timer_irq0.bin");
    ASSERT_TRUE(RunUntilStopped(200.0));
    EXPECT_EQ(Word(0x500), 5);
    EXPECT_NEAR(PIC_CurrentMs(), 50.0, 0.05);   // five periods of 10 ms
    EXPECT_GT(Word(0x502), 11800);              // latched just after the fifth reload
}

TEST_F(GuestTest, ScanCodesReachTheGuestsKeyboardHandler) {
    Load("keyboard_irq1.bin");
    KEYBOARD_KeyEvent(KBD_right, true);
    KEYBOARD_KeyEvent(KBD_right, false);
    ASSERT_TRUE(RunUntilStopped(20.0));
    EXPECT_EQ(Word(0x500), 4);
    const uint8_t* ram = MEMORY_HostBase();
    EXPECT_EQ(std::vector<uint8_t>(ram + 0x510, ram + 0x514), (std::vector<uint8_t>{0xe0, 0x4d, 0xe0, 0xcd}));
    EXPECT_NEAR(PIC_CurrentMs(), 4 * 0.3, 0.05);   // one byte per 0.3 ms after each read
}

TEST_F(GuestTest, PeriodicClockInterruptThroughTheSlaveController) {
    Load("cmos_irq8.bin");
    ASSERT_TRUE(RunUntilStopped(50.0));
    EXPECT_EQ(Word(0x500), 10);
    EXPECT_EQ(MEMORY_HostBase()[0x502], 0xc0);
    EXPECT_NEAR(PIC_CurrentMs(), 10 * 0.9765625, 0.05);
}

TEST_F(GuestTest, SerialLoopbackInterruptsTheGuest) {
    const CSerial* com1 = SERIAL_Ports[0];   // the machine's COM1, a dummy by default
    ASSERT_NE(com1, nullptr);
    Load("serial_loopback.bin");
    ASSERT_TRUE(RunUntilStopped(20.0));
    EXPECT_EQ(Word(0x500), 3);
    const uint8_t* ram = MEMORY_HostBase();
    EXPECT_EQ(std::string(ram + 0x510, ram + 0x513), "VLM");
    EXPECT_EQ(ram[0x502], 0xc4);   // FIFO mode, received data
    // The last byte comes back three and a tenth character times after the first was written.
    EXPECT_NEAR(PIC_CurrentMs(), 3.1 * com1->byte_time, 0.01);
}

}   // namespace
