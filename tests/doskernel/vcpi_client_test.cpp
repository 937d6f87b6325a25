// A DOS extender's path through VCPI on the kernel's machine in-process (the test claims ports
// 0FF0h and 1000h, which only an in-process machine lets it do): tests/guest/bios/vcpi_client.asm
// checks the DEh services, goes to its own protected mode and back, and then runs in V86 mode
// under the monitor, where a timer tick, port reads, INT 21h and EXEC of a program that faults
// must all work; rebuilding the "dos" section without EMS then leaves V86 mode. A handle on
// EMMXXXX0 held across such a rebuild fails with error 6.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "doskernel/dos.h"
#include "doskernel/dos_devices.h"
#include "doskernel/hostdir_support.h"
#include "doskernel/kernel_support.h"
#include "machine/callback.h"
#include "machine/config.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "processor/guest_run.h"

namespace {

constexpr uint16_t PSP = DosFixture::PSP_SEGMENT;
constexpr uint32_t DONE = (PSP << 4) + 0x102;

std::string GuestBinary(const char* name) {
    std::ifstream file(std::string(VELMOR_GUEST_DIR) + "/bios/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

uint32_t ReadPort(uint32_t port, uint32_t width) {
    if (port == 0x0ff0) return 0x5a;
    return width == 1 ? 0xc3 : 0xbeef;
}

bool RunUntilDone(double ms) {
    return RunGuestUntil(ms, [] { return MEMORY_ReadWord(DONE) != 0; });
}

void RebuildDos(const char* line) {
    Section* dos = the_config->FindSection("dos");
    ASSERT_NE(dos, nullptr);
    dos->RunDestroyFunctions(false);
    dos->ParseLine(line);
    dos->RunInitFunctions(false);
}

// The kernel's machine (XMS, EMS and upper memory on) with C: on a scratch directory and the
// fixture's PSP at 1000h owning a 64 KB block, as EXEC leaves a .COM.
class VcpiTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(MountHostAndOwnPspBlock(dir.Path())); }
    void TearDown() override {
        IO_ClearReadProcs(0x0ff0, IO_WIDTH_ALL);
        IO_ClearReadProcs(0x1000, IO_WIDTH_ALL);
    }
    KernelFixture k;
    HostScratchDir dir;
};

struct Row {
    uint16_t ax, bx, cx, dx;
};

TEST_F(VcpiTest, ClientGoesToProtectedModeAndBackAndDosRunsUnderTheMonitor) {
    IO_SetReadProcs(0x0ff0, ReadPort, IO_WIDTH_ALL);
    IO_SetReadProcs(0x1000, ReadPort, IO_WIDTH_ALL);
    dir.WriteFile("LGDT.COM", GuestBinary("lgdt_child.bin"));
    const std::string client = GuestBinary("vcpi_client.bin");
    ASSERT_FALSE(client.empty());
    StartComAtPsp(client.data(), client.size());
    testing::internal::CaptureStdout();
    // Done, and back in V86 mode: the HLT after the status word goes through the monitor, and a
    // core may stop between its entry and the callback that returns to V86 mode.
    const bool finished =
        RunGuestUntil(5000, [] { return MEMORY_ReadWord(DONE) != 0 && (guest_regs.flags & FLAG_VM) != 0; });
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(finished) << "the client did not finish";
    EXPECT_NE(log.find("VCPI:Exception 0Dh in V86 mode at "), std::string::npos) << log;
    EXPECT_NE(log.find("(0F 01), program ended"), std::string::npos) << "the LGDT is named: " << log;
    ASSERT_EQ(MEMORY_ReadWord(DONE), 0x600d) << "status " << std::hex << MEMORY_ReadWord(DONE);
    EXPECT_TRUE(guest_regs.flags & FLAG_VM) << "DOS goes on in V86 mode";

    const std::string data = dir.ReadFile("VCPI.DAT");
    ASSERT_EQ(data.size(), 16u * 8) << "INT 21h in V86 mode wrote every row";
    auto row = [&](size_t r) {
        Row out;
        std::memcpy(&out, data.data() + r * 8, 8);
        return out;
    };
    EXPECT_EQ(row(0).ax >> 8, 0x00) << "DEh 00h with CX = 0 and DI = 0012h";
    EXPECT_EQ(row(0).bx, 0x0100) << "version 1.0";
    EXPECT_EQ(row(1).ax >> 8, 0x84) << "DEh 00h with other values in real mode";
    EXPECT_EQ(row(2).ax >> 8, 0x00) << "DEh 01h";
    EXPECT_EQ(row(2).cx, 0x400) << "DI moved past the page table";
    const uint32_t entry = static_cast<uint32_t>(row(2).dx) << 16 | row(2).bx;
    EXPECT_EQ(entry % 32, 0u);
    EXPECT_EQ(MEMORY_ReadByte(0xf1000 + entry), 0xfe) << "the entry is a callback stub in the code segment at F1000h";
    EXPECT_EQ(MEMORY_ReadWord(0xf1000 + entry + 4), 0xcb66) << "ending in a 32-bit far return";
    EXPECT_EQ(row(3).ax, 0x0001) << "entry 10h maps page 10h";
    EXPECT_EQ(row(3).bx, 0x0011) << "entry FFh maps page 110h";
    EXPECT_EQ(row(3).cx, 0x0067) << "with attributes 67h";
    EXPECT_EQ(row(3).dx, 0x0067) << "entry 0";
    const Row code = row(4), data2 = row(5);
    EXPECT_EQ(code.ax, 0xffff);
    EXPECT_EQ(code.bx, 0x1000);
    EXPECT_EQ(code.cx, 0x9a0f) << "base F1000h, access 9Ah";
    EXPECT_EQ(code.dx, 0x0000) << "16-bit";
    EXPECT_EQ(data2.ax, 0xffff);
    EXPECT_EQ(data2.bx, 0);
    EXPECT_EQ(data2.cx, 0x9200);
    EXPECT_EQ(static_cast<uint32_t>(row(6).bx) << 16 | row(6).ax, MEMORY_PageCount() * 4096 - 4096) << "DEh 02h";
    EXPECT_GT(static_cast<uint32_t>(row(6).dx) << 16 | row(6).cx, 1000u) << "DEh 03h";
    EXPECT_EQ(row(7).ax >> 8, 0) << "DEh 04h";
    EXPECT_GE(row(7).cx, 0x0011) << "a page above 110h";
    EXPECT_EQ(row(7).dx, 1) << "one free page fewer";
    EXPECT_EQ(row(8).bx & 0xff, 0x00) << "DEh 05h frees the page it gave";
    EXPECT_EQ(row(8).bx >> 8, 0x8b) << "but not twice";
    EXPECT_EQ(row(8).cx & 0xff, 0x8b) << "nor a page it never gave";
    EXPECT_EQ(row(8).cx >> 8, 0x00) << "a page beyond memory is ignored";
    EXPECT_EQ(row(9).ax >> 8, 0) << "DEh 06h at the mapped frame page";
    EXPECT_EQ(row(9).cx, row(9).bx) << "the page table's entry E0h shows the EMS page";
    EXPECT_EQ(row(9).dx, row(9).bx + 3) << "and E3h its fourth 4 KB page";
    EXPECT_NE(row(9).bx, 0xe0);
    EXPECT_EQ(row(10).bx, 0x0000) << "DEh 06h with CX = 10h";
    EXPECT_EQ(row(10).cx, 0x0001) << "is 10000h";
    EXPECT_EQ(row(10).dx >> 8, 0x8b) << "E1h with frame page 0 unmapped";
    EXPECT_EQ(row(11).bx, 0x50) << "DEh 0Ah after 0Bh";
    EXPECT_EQ(row(11).cx, 0x58);
    EXPECT_EQ(row(12).ax >> 8, 0) << "DE04h through the far entry";
    EXPECT_GE(row(12).cx, 0x0011) << "a page";
    EXPECT_EQ(row(12).dx, 3) << "ESP and the flags as before the far call";
    EXPECT_EQ(row(13).ax, 1) << "SMSW in V86 mode shows protected mode";
    EXPECT_GT(row(13).bx, 0) << "a timer tick came to the halted V86 code";
    EXPECT_EQ(row(13).cx, 0xc35a) << "port 0FF0h passes the bitmap, 1000h faults and the monitor reads it";
    EXPECT_EQ(row(13).dx, 0xbeef) << "a word from port 1000h";
    EXPECT_EQ(row(14).ax, 0x00ff) << "LGDT in V86 mode ended that program with return code FFh";
    EXPECT_EQ(row(14).bx, 0) << "EXEC itself succeeded";
    EXPECT_EQ(row(15).ax, 1) << "a divide error in V86 mode reached the program's real-mode handler";
    EXPECT_EQ(row(15).bx & 1, 1) << "MOV EAX,CR0 in V86 mode reads CR0, with PE";

    // Without EMS the processor is back in real mode, and the timer still ticks there.
    RebuildDos("ems=false");
    EXPECT_FALSE(guest_regs.flags & FLAG_VM);
    EXPECT_FALSE(cpu_state.pmode);
    EXPECT_EQ(DOS_LookupDevice("EMMXXXX0"), DOS_NO_DEVICE);
    const uint32_t ticks = MEMORY_ReadDword(0x46c);
    MEMORY_WriteWord(DONE, 0);
    RunUntilDone(300);
    EXPECT_GT(MEMORY_ReadDword(0x46c), ticks) << "real mode runs on";
}

// A handle on EMMXXXX0 held across a rebuild of EMS reaches no device, neither the old one nor
// the new one of the same name: reads and writes fail with error 6.
TEST_F(VcpiTest, HandleOnTheEmsDeviceFailsAfterEmsIsRebuilt) {
    KernelFixture::PutData(0x200, std::string("EMMXXXX0") + '\0');
    const DosRegs open = k.Int21({.ax = 0x3d02, .dx = 0x200});
    ASSERT_FALSE(open.cf);
    auto read_and_write = [&] {
        const DosRegs read = k.Int21({.ax = 0x3f00, .bx = open.ax, .cx = 2, .dx = 0x300});
        const DosRegs write = k.Int21({.ax = 0x4000, .bx = open.ax, .cx = 2, .dx = 0x300});
        return std::make_pair(read.cf ? read.ax : 0, write.cf ? write.ax : 0);
    };
    const auto before = read_and_write();
    EXPECT_NE(before.first, 6) << "the device itself refuses, the handle is valid";
    EXPECT_NE(before.second, 6);
    RebuildDos("ems=false");
    RebuildDos("ems=true");
    ASSERT_NE(DOS_LookupDevice("EMMXXXX0"), DOS_NO_DEVICE) << "a new device of that name";
    const auto after = read_and_write();
    EXPECT_EQ(after.first, 6) << "read";
    EXPECT_EQ(after.second, 6) << "write";
    EXPECT_FALSE(k.Int21({.ax = 0x3e00, .bx = open.ax}).cf) << "the handle still closes";
}

}  // namespace
