#include "chipset/dma.h"

#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "chipset/device_support.h"
#include "chipset/memory.h"
#include "chipset/ports.h"
#include "processor/paging.h"

namespace {

std::vector<DMA_Notice> notices;
void RecordNotice(Dma8237Channel*, DMA_Notice notice) { notices.push_back(notice); }

class DmaTest : public ::testing::Test {
protected:
    explicit DmaTest(int memsize = 16) : machine(memsize) {}
    void SetUp() override { notices.clear(); }
    DeviceMachine machine;
};

// Programs an 8-bit channel: page, address, count (bytes - 1), mode bits, and unmasks it.
void ProgramChannel(unsigned ch, uint8_t page, uint16_t address, uint16_t count, bool auto_init) {
    static const uint32_t page_ports[4] = {0, 0x83, 0x81, 0x82};
    IO_WriteByte(0x0a, 0x04 | ch);   // mask while programming
    IO_WriteByte(0x0c, 0);           // flip-flop to the low byte
    IO_WriteByte(ch * 2, address & 0xff);
    IO_WriteByte(ch * 2, address >> 8);
    IO_WriteByte(ch * 2 + 1, count & 0xff);
    IO_WriteByte(ch * 2 + 1, count >> 8);
    if (page_ports[ch]) IO_WriteByte(page_ports[ch], page);
    IO_WriteByte(0x0b, static_cast<uint8_t>(0x48 | (auto_init ? 0x10 : 0) | ch));
    IO_WriteByte(0x0a, ch);
}

TEST_F(DmaTest, AddressAndCountShareOneFlipFlop) {
    IO_WriteByte(0x0c, 0);
    IO_WriteByte(0x02, 0x00);
    IO_WriteByte(0x02, 0x40);
    EXPECT_EQ(IO_ReadByte(0x02), 0x00);
    EXPECT_EQ(IO_ReadByte(0x02), 0x40);
    IO_WriteByte(0x03, 0x34);   // low byte of the count
    IO_WriteByte(0x0c, 0);      // clear: the next access is a low byte again
    IO_WriteByte(0x03, 0x12);
    IO_WriteByte(0x03, 0x00);
    EXPECT_EQ(IO_ReadByte(0x03), 0x12);
    EXPECT_EQ(IO_ReadByte(0x03), 0x00);
    IO_WriteByte(0x83, 0x5a);   // channel 1's page register reads back
    EXPECT_EQ(IO_ReadByte(0x83), 0x5a);
}

struct AutoInitCase {
    uint16_t block;     // bytes per cycle
    size_t request;     // bytes asked for
    size_t tc_notices;
};

TEST_F(DmaTest, AutoInitRepeatsTheBlock) {
    const AutoInitCase cases[] = {
        {0x1000, 0x3000, 3},   // exactly three blocks
        {0x100, 0x250, 2},     // ends in the middle of the third block
        {1, 5, 5},             // one-byte block
        {0x1000, 0xfff, 0},    // stops one short of the end
    };
    uint8_t* ram = MEMORY_HostBase();
    for (uint32_t i = 0; i < 0x1000; ++i) ram[0x20000 + 0x100 + i] = static_cast<uint8_t>(i * 7 + 3);
    Dma8237Channel* ch = DMA_Channel(1);
    ASSERT_NE(ch, nullptr);
    for (const AutoInitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "block " << c.block << " request " << c.request);
        ProgramChannel(1, 0x02, 0x100, static_cast<uint16_t>(c.block - 1), true);
        ch->InstallNotify(RecordNotice);
        notices.clear();
        std::vector<uint8_t> buffer(c.request);
        EXPECT_EQ(ch->ReadMemory(c.request, buffer.data()), c.request);
        for (size_t i = 0; i < c.request; ++i)
            ASSERT_EQ(buffer[i], ram[0x20000 + 0x100 + i % c.block]) << "byte " << i;
        EXPECT_EQ(std::vector<DMA_Notice>(c.tc_notices, DMA_TERMINAL_COUNT), notices);
        EXPECT_FALSE(ch->masked);
        // The address and count registers show where the next cycle starts.
        const size_t rest = c.request % c.block;
        IO_WriteByte(0x0c, 0);
        const uint16_t address = static_cast<uint16_t>(IO_ReadByte(0x02) | IO_ReadByte(0x02) << 8);
        const uint16_t count = static_cast<uint16_t>(IO_ReadByte(0x03) | IO_ReadByte(0x03) << 8);
        EXPECT_EQ(address, 0x100 + rest);
        EXPECT_EQ(count, c.block - 1 - rest);
        ch->RemoveNotify();
    }
}

TEST_F(DmaTest, SingleCycleStopsAtTerminalCount) {
    Dma8237Channel* ch = DMA_Channel(3);
    ProgramChannel(3, 0x01, 0x0000, 99, false);
    ch->InstallNotify(RecordNotice);
    EXPECT_EQ(notices, std::vector<DMA_Notice>{DMA_UNMASKED});
    notices.clear();
    const std::vector<uint8_t> data(300, 0xab);
    EXPECT_EQ(ch->WriteMemory(300, data.data()), 100u);
    const uint8_t* ram = MEMORY_HostBase();
    EXPECT_EQ(ram[0x10000 + 99], 0xab);
    EXPECT_EQ(ram[0x10000 + 100], 0x00);
    EXPECT_EQ(notices, (std::vector<DMA_Notice>{DMA_TERMINAL_COUNT, DMA_TRANSFER_END}));
    EXPECT_TRUE(ch->masked);
    IO_WriteByte(0x0c, 0);
    EXPECT_EQ(IO_ReadByte(0x07) | IO_ReadByte(0x07) << 8, 0xffff);
    // Status: terminal count of channel 3 and its request (a handler is installed), shown once.
    EXPECT_EQ(IO_ReadByte(0x08), 0x88);
    EXPECT_EQ(IO_ReadByte(0x08), 0x80);
}

TEST_F(DmaTest, MaskRegistersNotifyTheDevice) {
    Dma8237Channel* ch = DMA_Channel(2);
    ch->InstallNotify(RecordNotice);
    notices.clear();
    IO_WriteByte(0x0a, 0x02);   // unmask channel 2
    IO_WriteByte(0x0f, 0x04);   // write all masks: channel 2 masked
    IO_WriteByte(0x0e, 0x00);   // clear all masks
    IO_WriteByte(0x0d, 0x00);   // master clear masks every channel
    EXPECT_EQ(notices, (std::vector<DMA_Notice>{DMA_UNMASKED, DMA_MASKED, DMA_UNMASKED, DMA_MASKED}));
}

TEST_F(DmaTest, SixteenBitChannelRunsToTheEndOfItsWindowAndNoFurther) {
    Dma8237Channel* ch = DMA_Channel(5);
    ASSERT_NE(ch, nullptr);
    IO_WriteByte(0xd4, 0x05);   // mask channel 5
    IO_WriteByte(0xd8, 0);
    IO_WriteByte(0xc4, 0xfe);   // word address FFFEh
    IO_WriteByte(0xc4, 0xff);
    IO_WriteByte(0xc6, 0x00);   // 256 words
    IO_WriteByte(0xc6, 0x01);
    IO_WriteByte(0x8b, 0x03);   // bit 0 ignored: window at 20000h
    EXPECT_EQ(ch->page_base, 0x20000u);
    const uint16_t words[2] = {0x1234, 0x5678};
    EXPECT_EQ(ch->WriteMemory(2, words), 2u);   // word addresses FFFEh and FFFFh
    const uint8_t* ram = MEMORY_HostBase();
    EXPECT_EQ(ram[0x20000 + 0x1fffc], 0x34);
    EXPECT_EQ(ram[0x20000 + 0x1ffff], 0x56);
    IO_WriteByte(0xd8, 0);
    IO_WriteByte(0xc4, 0xff);   // word address FFFFh: a second word would leave the window
    IO_WriteByte(0xc4, 0xff);
    EXPECT_THROW(ch->WriteMemory(2, words), const char*);
}

TEST_F(DmaTest, SecondControllerCanBeDropped) {
    IO_WriteByte(0xc0, 0x11);
    EXPECT_NE(IO_ReadByte(0xc0), 0xff);
    IO_WriteByte(0x89, 0x22);
    EXPECT_EQ(IO_ReadByte(0x89), 0x22);
    ASSERT_TRUE(DMA_SecondControllerPresent());
    DMA_DropSecondController();
    EXPECT_FALSE(DMA_SecondControllerPresent());
    EXPECT_EQ(DMA_Channel(5), nullptr);
    EXPECT_EQ(IO_ReadByte(0xc0), 0xff);
    EXPECT_EQ(IO_ReadByte(0x89), 0xff);
    EXPECT_NE(DMA_Channel(1), nullptr);
}

// A device may still hold a channel of the dropped controller (a 16-bit transfer running when
// the Tandy sound is switched on): the record lives on and moves data.
TEST(DmaDrop, AHeldChannelOfTheDroppedControllerStaysUsable) {
    {
        DeviceMachine machine;
        Dma8237Channel* held = DMA_Channel(5);
        ASSERT_NE(held, nullptr);
        held->page_base = 0x20000;
        held->base_address = held->current_address = 0;
        held->base_count = held->current_count = 3;
        MEMORY_HostBase()[0x20000] = 0x5A;
        DMA_DropSecondController();
        DMA_DropSecondController();   // a second drop finds nothing
        EXPECT_EQ(DMA_Channel(5), nullptr);
        EXPECT_EQ(held->number, 5);
        uint16_t words[4] = {};
        EXPECT_EQ(held->ReadMemory(4, words), 4u);
        EXPECT_EQ(words[0] & 0xFF, 0x5A);
    }
    DeviceMachine next;   // the next machine has its own controller again
    EXPECT_NE(DMA_Channel(5), nullptr);
}

class SmallRamDmaTest : public DmaTest {
protected:
    SmallRamDmaTest() : DmaTest(1) {}
};

TEST_F(SmallRamDmaTest, TransfersNeverLeaveGuestRam) {
    // 1 MB of RAM; page registers point the channel far beyond it.
    std::vector<uint8_t> before(MEMORY_HostBase(), MEMORY_HostBase() + 1024 * 1024);
    Dma8237Channel* ch = DMA_Channel(1);
    ProgramChannel(1, 0xf0, 0x0000, 0xffff, true);
    std::vector<uint8_t> buffer(0x20000, 0x5a);
    EXPECT_EQ(ch->WriteMemory(buffer.size(), buffer.data()), buffer.size());
    EXPECT_EQ(std::memcmp(before.data(), MEMORY_HostBase(), before.size()), 0);
    std::fill(buffer.begin(), buffer.end(), 0);
    EXPECT_EQ(ch->ReadMemory(buffer.size(), buffer.data()), buffer.size());
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xff), static_cast<long>(buffer.size()));
}

TEST_F(DmaTest, TransfersFollowTheA20Gate) {
    uint8_t* ram = MEMORY_HostBase();
    MEMORY_SwitchA20(false);
    ProgramChannel(1, 0x10, 0x0010, 0, false);   // 100010h: wraps to 10h with A20 off
    const uint8_t byte = 0x77;
    EXPECT_EQ(DMA_Channel(1)->WriteMemory(1, &byte), 1u);
    EXPECT_EQ(ram[0x10], 0x77);
    EXPECT_EQ(ram[0x100010], 0x00);
    MEMORY_SwitchA20(true);
    ProgramChannel(1, 0x10, 0x0010, 0, false);
    EXPECT_EQ(DMA_Channel(1)->WriteMemory(1, &byte), 1u);
    EXPECT_EQ(ram[0x100010], 0x77);
}

}   // namespace

namespace {

TEST_F(DmaTest, EmsFrameMappingIsTakenWhenTheChannelIsProgrammed) {
    uint8_t* ram = MEMORY_HostBase();
    PAGING_SetLowMap(0xe0, 0x200);   // an EMS page mapped into the frame at E0000h
    ProgramChannel(1, 0x0e, 0x0000, 0xffff, true);
    const uint8_t byte = 0x3c;
    ASSERT_EQ(DMA_Channel(1)->WriteMemory(1, &byte), 1u);
    EXPECT_EQ(ram[0x200000], 0x3c);
    // The mapping changes while the transfer runs: the channel keeps the one it was given.
    PAGING_SetLowMap(0xe0, 0x300);
    ASSERT_EQ(DMA_Channel(1)->WriteMemory(1, &byte), 1u);
    EXPECT_EQ(ram[0x200001], 0x3c);
    EXPECT_EQ(ram[0x300001], 0x00);
    IO_WriteByte(0x83, 0x0e);   // reprogramming takes the new mapping
    ASSERT_EQ(DMA_Channel(1)->WriteMemory(1, &byte), 1u);
    EXPECT_EQ(ram[0x300002], 0x3c);
    PAGING_SetLowMap(0xe0, 0xe0);
}

}   // namespace
