// The MCB chain: the initial layout, the three fits, resizing and freeing with their errors,
// upper memory with its link, and walks over chains a program has broken.
#include <gtest/gtest.h>

#include <memory>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_memory.h"
#include "machine/builder.h"

namespace {

// Runs the allocator on a freshly built machine and reads the control blocks back from guest
// memory. An MCB takes one paragraph directly in front of its block, so the block starts at the
// MCB's segment + 1 and the next MCB lies at segment + 1 + size. Most expected numbers follow from
// this and from the large free block whose MCB is at 187h and which ends at 9FFFh. The value here
// is the owner that new blocks must carry.
constexpr uint16_t OWNER = 0x0c00;   // the current PSP of these tests

struct McbView {
    uint8_t type;
    uint16_t owner, size;
};
// Reads an MCB field by field: type at offset 0, owner at 1, size in paragraphs at 3. Segment
// 187h, for example, is linear address 1870h.
McbView At(uint16_t seg) {
    const uint32_t l = static_cast<uint32_t>(seg) << 4;
    return {MEMORY_ReadByte(l), MEMORY_ReadWord(l + 1), MEMORY_ReadWord(l + 3)};
}
// Writes the raw bytes past the kernel, so a test can make chains the allocator itself would not
// build.
void Put(uint16_t seg, uint8_t type, uint16_t owner, uint16_t size) {
    const uint32_t l = static_cast<uint32_t>(seg) << 4;
    MEMORY_WriteByte(l, type);
    MEMORY_WriteWord(l + 1, owner);
    MEMORY_WriteWord(l + 3, size);
}

class DosMemory : public ::testing::Test {
protected:
    void SetUp() override {
        machine = MACHINE_Build("[dos]\nxms=false\nems=false\n");   // the kernel's own chain
        DOS_SetCurrentPsp(OWNER);
    }
    std::unique_ptr<MachineBuilder> machine;
};

TEST_F(DosMemory, InitialChainAndVectors) {
    EXPECT_EQ(MEMORY_ReadWord((DOS_LOL_SEG << 4) + 0x24), 0x16f);
    const struct { uint16_t seg; uint8_t type; uint16_t owner, size; } chain[] = {
        {0x16f, 'M', 8, 1}, {0x171, 'M', 0, 4}, {0x176, 'M', 0x40, 0x10}, {0x187, 'Z', 0, 0x9e77}};
    // Each row's segment follows from the one before: 16Fh + 1 + 1 = 171h, 171h + 1 + 4 = 176h,
    // 176h + 1 + 10h = 187h. M means that another MCB follows, Z that this is the last.
    for (const auto& c : chain) {
        SCOPED_TRACE(c.seg);
        const McbView m = At(c.seg);
        EXPECT_EQ(m.type, c.type);
        EXPECT_EQ(m.owner, c.owner);
        EXPECT_EQ(m.size, c.size);
    }
    // The vectors hold 0070:0008, which is linear address 708h, where the bytes checked next lie.
    for (uint32_t v = 1; v <= 4; ++v) EXPECT_EQ(MEMORY_ReadDword(v * 4), 0x00700008u);
    EXPECT_EQ(MEMORY_ReadByte(0x708), 0xfe);
    EXPECT_EQ(MEMORY_ReadByte(0x709), 0x38);
    EXPECT_EQ(MEMORY_ReadByte(0x70c), 0xcf);
    EXPECT_EQ(MEMORY_ReadWord((DOS_LOL_SEG << 4) + 0x8c), 0xffff) << "no upper memory until XMS builds it";
}

// The small free block at 172h holds exactly 4 paragraphs, so it separates the strategies. Last
// fit cuts from the top of the big block: 9FFFh - 100h = 9EFFh, and 9FFFh - 4 = 9FFBh.
TEST_F(DosMemory, FitsChooseTheirBlock) {
    const struct { uint16_t strategy, request, segment; } cases[] = {
        {0, 0x100, 0x188},   // first fit passes the small block
        {0, 4, 0x172},       // which takes requests it holds
        {0, 2, 0x172},
        {1, 4, 0x172},       // best fit: the exact small block, whole
        {1, 0x100, 0x188},
        {2, 0x100, 0x9eff},  // last fit: the top of the last block
        {2, 4, 0x9ffb},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "strategy " << c.strategy << " request " << std::hex << c.request);
        // Destroys the old machine before the new one is built; the assignment alone would have
        // both alive for a moment.
        machine.reset();
        machine = MACHINE_Build();
        DOS_SetCurrentPsp(OWNER);
        ASSERT_TRUE(DOS_SetAllocStrategy(c.strategy));
        uint16_t seg = 0, size = c.request;
        ASSERT_TRUE(DOS_AllocBlock(&seg, &size));
        EXPECT_EQ(seg, c.segment);
        const McbView m = At(static_cast<uint16_t>(seg - 1));
        EXPECT_EQ(m.owner, OWNER);
        EXPECT_EQ(m.size, c.request);
        // A block cut from the top becomes the new end of the chain and takes over the Z; in the
        // other cases a block still follows.
        EXPECT_EQ(m.type, c.strategy == 2 && c.segment > 0x9000 ? 'Z' : 'M');
    }
    // The split of a last-fit block leaves the rest free below it, and the chain still adds up.
    EXPECT_EQ(At(0x187).size, 0x9e77 - 4 - 1);
    EXPECT_EQ(At(0x187).owner, 0);
}

TEST_F(DosMemory, FailuresGiveTheLargestBlockAndTheirCodes) {
    uint16_t seg = 0, size = 0xffff;
    EXPECT_FALSE(DOS_AllocBlock(&seg, &size));
    EXPECT_EQ(DOS_ErrorCode(), 8);
    // On failure the size comes back as the largest block that could have been had.
    EXPECT_EQ(size, 0x9e77);
    EXPECT_FALSE(DOS_SetAllocStrategy(3));
    // 80h asks for upper memory first and the low digit still selects the fit, here last fit.
    EXPECT_TRUE(DOS_SetAllocStrategy(0x82));
    EXPECT_EQ(DOS_GetAllocStrategy(), 0x82);

    EXPECT_FALSE(DOS_FreeBlock(0x16f));
    EXPECT_EQ(DOS_ErrorCode(), 9);
    EXPECT_FALSE(DOS_FreeBlock(0x3000)) << "no MCB in front of it";
    EXPECT_EQ(DOS_ErrorCode(), 9);
    uint16_t r = 10;
    EXPECT_FALSE(DOS_ResizeBlock(0x3000, &r));
    // The same missing MCB gives 7 when resizing but 9 when freeing.
    EXPECT_EQ(DOS_ErrorCode(), 7);
}

TEST_F(DosMemory, ResizeShrinksGrowsAndStopsAtItsNeighbour) {
    uint16_t a = 0, b = 0, size = 0x100;
    ASSERT_TRUE(DOS_AllocBlock(&a, &size));
    size = 0x100;
    ASSERT_TRUE(DOS_AllocBlock(&b, &size));
    // The second block follows after 100h paragraphs and one for its own MCB.
    ASSERT_EQ(b, a + 0x101);
    uint16_t r = 0x100;
    EXPECT_TRUE(DOS_ResizeBlock(a, &r)) << "its own size";
    r = 0x40;
    // Shrinking writes a new MCB right behind the kept 40h paragraphs. It costs one paragraph
    // itself, which leaves BFh free.
    ASSERT_TRUE(DOS_ResizeBlock(a, &r));
    EXPECT_EQ(At(static_cast<uint16_t>(a + 0x40)).owner, 0) << "the rest is a free block";
    EXPECT_EQ(At(static_cast<uint16_t>(a + 0x40)).size, 0x100 - 0x40 - 1);
    r = 0xc0;   // into the free rest
    ASSERT_TRUE(DOS_ResizeBlock(a, &r));
    EXPECT_EQ(At(static_cast<uint16_t>(a - 1)).size, 0xc0);
    // Only 3Fh free paragraphs and their MCB lie between a and b, so a can reach C0h + 1 + 3Fh =
    // 100h. The call fails, yet the block keeps that growth.
    r = 0x200;  // past it, into b
    EXPECT_FALSE(DOS_ResizeBlock(a, &r));
    EXPECT_EQ(DOS_ErrorCode(), 8);
    EXPECT_EQ(r, 0x100) << "the most it can hold";
    EXPECT_EQ(At(static_cast<uint16_t>(a - 1)).size, 0x100) << "and it holds that";
    EXPECT_EQ(At(static_cast<uint16_t>(b - 1)).owner, OWNER) << "the neighbour is untouched";

    // Freeing a program's blocks joins them with the free memory again.
    DOS_FreeOwnerBlocks(OWNER);
    EXPECT_EQ(At(0x187).type, 'Z');
    // The full original size shows that both blocks and their MCBs were merged back.
    EXPECT_EQ(At(0x187).size, 0x9e77);
}

TEST_F(DosMemory, UpperMemoryFirstOnlyAndLink) {
    DOS_BuildUpperChain(true, true);
    EXPECT_EQ(MEMORY_ReadWord((DOS_LOL_SEG << 4) + 0x8c), 0x9fff);
    const McbView sys = At(0x9fff);
    EXPECT_EQ(sys.type, 'M');
    EXPECT_EQ(sys.owner, 8);
    // The system block spans the area up to the first usable upper block: 9FFFh + 1 + 3000h =
    // D000h. That one ends at E000h.
    EXPECT_EQ(sys.size, 0x3000);
    EXPECT_EQ(At(0xd000).type, 'Z');
    EXPECT_EQ(At(0xd000).size, 0x0fff) << "the EMS frame at E000h stays out";
    EXPECT_EQ(At(0x187).type, 'Z') << "built unlinked";

    uint16_t seg = 0, size = 0x100;
    ASSERT_TRUE(DOS_SetAllocStrategy(0x80));
    ASSERT_TRUE(DOS_AllocBlock(&seg, &size));
    EXPECT_EQ(seg, 0xd001);
    // 40h allows upper memory only, where the allocation above used 100h paragraphs and one MCB of
    // the FFFh.
    ASSERT_TRUE(DOS_SetAllocStrategy(0x40));
    size = 0x1000;
    EXPECT_FALSE(DOS_AllocBlock(&seg, &size)) << "upper memory only, and too small";
    EXPECT_EQ(DOS_ErrorCode(), 8);
    EXPECT_EQ(size, 0x0fff - 0x101);
    ASSERT_TRUE(DOS_SetAllocStrategy(0x80));
    size = 0x1000;
    ASSERT_TRUE(DOS_AllocBlock(&seg, &size)) << "upper first falls back to conventional memory";
    // This allocation moves the end of the conventional chain to 188h + 1000h = 1188h, the MCB
    // that linking changes below.
    EXPECT_EQ(seg, 0x188);

    ASSERT_TRUE(DOS_LinkUpperChain(1));
    EXPECT_EQ(MEMORY_ReadByte((DOS_LOL_SEG << 4) + 0x89), 1);
    EXPECT_EQ(At(0x1188).type, 'M') << "the last conventional block now leads on";
    // Linking a second time must change nothing; only 0 and 1 are accepted.
    ASSERT_TRUE(DOS_LinkUpperChain(1));
    EXPECT_EQ(At(0x1188).type, 'M');
    EXPECT_FALSE(DOS_LinkUpperChain(2));
    ASSERT_TRUE(DOS_LinkUpperChain(0));
    EXPECT_EQ(At(0x1188).type, 'Z');
    EXPECT_EQ(MEMORY_ReadByte((DOS_LOL_SEG << 4) + 0x89), 0);
}

// Each row damages the big free block in another way, and the main point is that no call loops
// forever. With FFFFh the next MCB would be at 187h + 1 + FFFFh, which wraps in 16 bits to 187h
// again. With FE70h the chain leads to FFF8h, far above conventional memory.
TEST_F(DosMemory, BrokenChainsEndEveryWalk) {
    // A free block of FFFFh paragraphs wraps onto itself; a type byte that is no MCB ends nothing.
    const struct { uint8_t type; uint16_t owner, size; } broken[] = {{'M', 0, 0xffff}, {'X', 0, 0x10}, {'M', 0, 0xfe70}};
    for (const auto& b : broken) {
        SCOPED_TRACE(testing::Message() << b.type << " size " << std::hex << b.size);
        machine.reset();
        machine = MACHINE_Build();
        DOS_SetCurrentPsp(OWNER);
        Put(0x187, b.type, b.owner, b.size);
        uint16_t seg = 0, size = 0x10;
        EXPECT_FALSE(DOS_AllocBlock(&seg, &size));
        EXPECT_EQ(DOS_ErrorCode(), 7);
        EXPECT_FALSE(DOS_MergeFreeBlocks());
        DOS_FreeOwnerBlocks(OWNER);   // returns
        uint16_t r = 0x20;
        // The result is ignored on purpose, as it is enough that the call comes back.
        DOS_ResizeBlock(0x172, &r);   // returns
        DOS_BuildUpperChain(true, false);
        EXPECT_EQ(MEMORY_ReadWord((DOS_LOL_SEG << 4) + 0x8c), 0xffff) << "no upper chain on a broken one";
    }
}

}  // namespace
