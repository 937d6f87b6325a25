// Port dispatch through the six entry points, as devices and the cores use them.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "bridge/claims.h"
#include "bridge/zellib.h"
#include "chipset/ports.h"
#include "machine/builder.h"
#include "processor/cpu.h"

namespace {

// One call as a device handler saw it. The handlers append to seen, so its order is the order of
// dispatch and its size shows whether a wide access arrived whole or split.
struct Access { uint32_t port, value, width; };
std::vector<Access> seen;

// The answer depends on the port, so a merged result shows which port supplied which byte: 221h
// gives 11h and 222h gives 12h.
uint32_t ByteDeviceRead(uint32_t port, uint32_t width) {
    seen.push_back({port, 0, width});
    return 0x10 + (port & 0xF);   // each port answers its own pattern
}
void ByteDeviceWrite(uint32_t port, uint32_t value, uint32_t width) { seen.push_back({port, value, width}); }

class PortsTest : public testing::Test {
protected:
    void SetUp() override {
        // The first test expects untouched defaults, and an access can replace a port's default
        // handler, so each test builds its own machine.
        machine_ = MACHINE_Build();
        seen.clear();
        cycles_per_ms = 3000;
        cycles_left_slice = 0;   // no delay charged unless a test sets a slice
        io_delay_removed = 0;
    }
    std::unique_ptr<MachineBuilder> machine_;
};

TEST_F(PortsTest, UnclaimedPortsReadAllOnesAndLatchTheByteDefault) {
    // This must come before any access to 300h, because the word read below changes what is
    // installed there.
    EXPECT_EQ(IO_ReadProcAt(0x300, 0), IO_SplitRead);
    EXPECT_EQ(IO_ReadWord(0x300), 0xFFFF);
    EXPECT_EQ(IO_ReadProcAt(0x300, 0), IO_ReadAllOnes);
    EXPECT_EQ(IO_ReadProcAt(0x301, 0), IO_ReadAllOnes);
    EXPECT_EQ(IO_ReadDword(0x310), 0xFFFFFFFFu);
    EXPECT_EQ(IO_ReadByte(0x320), 0xFF);
    IO_WriteWord(0x304, 0x1234);   // dropped, and the byte defaults become the drop handler
    EXPECT_EQ(IO_WriteProcAt(0x304, 0), IO_WriteNothing);
    EXPECT_EQ(IO_WriteProcAt(0x305, 0), IO_WriteNothing);
    // The split of a dword at the last port reaches past FFFFh and must stay inside the tables.
    EXPECT_EQ(IO_ReadDword(0xFFFF), 0xFFFFFFFFu);
    // Nothing is asserted here; the write only has to complete without reaching outside the
    // tables.
    IO_WriteDword(0xFFFF, 0xDEADBEEF);
}

TEST_F(PortsTest, WideAccessesReachAByteOnlyDeviceAsBytesInAscendingOrder) {
    IO_readHandler rd;
    IO_writeHandler wr;
    rd.Install(0x220, ByteDeviceRead, IO_WIDTH_BYTE, 4);
    wr.Install(0x220, ByteDeviceWrite, IO_WIDTH_BYTE, 4);

    IO_WriteWord(0x220, 0xBEEF);
    IO_WriteDword(0x220, 0x44332211);
    // Copied because seen is cleared before the read half of the test.
    const std::vector<Access> writes = seen;
    ASSERT_EQ(writes.size(), 6u);
    // The low byte goes to the lowest port: BEEFh written at 220h becomes EFh at 220h, then BEh at
    // 221h.
    const Access want_w[] = {{0x220, 0xEF, 1}, {0x221, 0xBE, 1},
                             {0x220, 0x11, 1}, {0x221, 0x22, 1}, {0x222, 0x33, 1}, {0x223, 0x44, 1}};
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(writes[i].port, want_w[i].port);
        EXPECT_EQ(writes[i].value, want_w[i].value);
        EXPECT_EQ(writes[i].width, 1u);
    }

    seen.clear();
    EXPECT_EQ(IO_ReadWord(0x221), 0x1211);
    EXPECT_EQ(IO_ReadDword(0x220), 0x13121110u);
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].port, 0x221u);
    EXPECT_EQ(seen[1].port, 0x222u);
    // Entries 0 and 1 belong to the word read and 2 to 5 to the dword read, so the last one is
    // 220h + 3.
    EXPECT_EQ(seen[5].port, 0x223u);

    // Uninstalling brings the splitting defaults back: the device no longer answers.
    rd.Uninstall();
    wr.Uninstall();
    seen.clear();
    EXPECT_EQ(IO_ReadByte(0x220), 0xFF);
    IO_WriteByte(0x221, 1);
    EXPECT_TRUE(seen.empty());
}

TEST_F(PortsTest, AHandlerObjectInstallsOnce) {
    const IO_ReadProc before = IO_ReadProcAt(0x64, 0);
    IO_readHandler rd;
    rd.Install(0x60, ByteDeviceRead, IO_WIDTH_BYTE);
    EXPECT_THROW(rd.Install(0x64, ByteDeviceRead, IO_WIDTH_BYTE), const char*);
    EXPECT_EQ(IO_ReadProcAt(0x64, 0), before);   // the refused second install left the port alone
}

// The expected charge is per_ms / 1024 for a read and per_ms / 1365 for a write, rounded down, and
// applies when slice holds at least three such delays. At 100000 a read costs 97, so 291 cycles
// are needed: 300 pays and 290 does not.
struct DelayCase { int32_t per_ms, slice; bool write, word; int32_t charged; };
constexpr DelayCase kDelays[] = {
    {3000, 100, false, false, 2},   // 3000 / 1024
    {3000, 100, true, false, 2},    // 3000 / 1365
    {3000, 100, false, true, 2},
    {1000, 100, false, false, 0},   // 1000 / 1024 rounds to nothing
    {1000, 100, true, true, 0},
    {100000, 300, false, false, 97},
    {100000, 290, false, false, 0},  // fewer than three delays left: nothing charged
    {100000, 219, true, false, 73},  // exactly 3 * 73 left
    {100000, 218, true, false, 0},
};

TEST_F(PortsTest, ByteAndWordAccessesChargeTheDelayTable) {
    for (const DelayCase& c : kDelays) {
        SCOPED_TRACE(testing::Message() << c.per_ms << " left " << c.slice << (c.write ? " write" : " read")
                                        << (c.word ? " word" : " byte"));
        cycles_per_ms = c.per_ms;
        cycles_left_slice = c.slice;
        // Starting from 5 rather than 0 shows that the charge is added to the running total, not
        // stored over it.
        io_delay_removed = 5;
        if (c.write) {
            if (c.word) IO_WriteWord(0x80, 0); else IO_WriteByte(0x80, 0);
        } else {
            if (c.word) IO_ReadWord(0x80); else IO_ReadByte(0x80);
        }
        EXPECT_EQ(cycles_left_slice, c.slice - c.charged);
        EXPECT_EQ(io_delay_removed, 5 + c.charged);
    }
    // Dword accesses pay nothing.
    cycles_per_ms = 100000;
    // Well above the 291 cycles a read delay needs at this speed, so a charge would show.
    cycles_left_slice = 1000;
    IO_ReadDword(0x80);
    IO_WriteDword(0x80, 0);
    EXPECT_EQ(cycles_left_slice, 1000);
}

// Kept apart from seen, so a test can tell whether the card or the emulated handler answered.
std::vector<Access> card_calls;
unsigned CardIn8(unsigned port) { card_calls.push_back({port, 0, 1}); return 0x5A; }
unsigned CardIn16(unsigned port) { card_calls.push_back({port, 0, 2}); return 0xA55A; }
void CardOut8(unsigned port, unsigned value) { card_calls.push_back({port, value, 1}); }
void CardOut16(unsigned port, unsigned value) { card_calls.push_back({port, value, 2}); }

TEST_F(PortsTest, ClaimedBlocksGoToTheCardAloneExceptDwords) {
    // zel_lib is global, so the whole table is saved here and put back at the end.
    const ZelLibrary saved = zel_lib;
    zel_lib.in8 = CardIn8;
    zel_lib.in16 = CardIn16;
    zel_lib.out8 = CardOut8;
    zel_lib.out16 = CardOut16;
    card_calls.clear();
    IO_readHandler rd;
    IO_writeHandler wr;
    // The emulated device covers the same ports at all widths, so an access that bypassed the card
    // would land in seen.
    rd.Install(0x300, ByteDeviceRead, IO_WIDTH_ALL, 8);
    wr.Install(0x300, ByteDeviceWrite, IO_WIDTH_ALL, 8);
    // One entry covers eight ports: 300h >> 3 is 60h, which stands for 300h to 307h, while 308h
    // falls in entry 61h.
    io[0x300 >> 3] = ZEL_CLAIMED;
    cycles_left_slice = 100;

    EXPECT_EQ(IO_ReadByte(0x303), 0x5A);
    EXPECT_EQ(IO_ReadWord(0x306), 0xA55A);
    IO_WriteByte(0x307, 0x1FF);
    IO_WriteWord(0x300, 0x12345);
    EXPECT_EQ(cycles_left_slice, 100);   // the card's accesses pay no emulated delay
    EXPECT_TRUE(seen.empty());
    ASSERT_EQ(card_calls.size(), 4u);
    // Entries 0 and 1 are the reads. The written values arrive cut to the access width: 1FFh as
    // FFh and 12345h as 2345h.
    EXPECT_EQ(card_calls[2].value, 0xFFu);
    EXPECT_EQ(card_calls[3].value, 0x2345u);

    EXPECT_EQ(IO_ReadDword(0x304), 0x14u);   // the emulated handler, not the card
    IO_WriteDword(0x304, 7);
    // One read and one write: with a dword handler installed, neither access is split.
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_EQ(card_calls.size(), 4u);
    EXPECT_EQ(IO_ReadByte(0x308), 0xFF);   // the next block is not claimed

    // The claim is dropped before the saved library returns, so the block no longer leads to the
    // card.
    io[0x300 >> 3] = 0;
    zel_lib = saved;
}

}  // namespace
