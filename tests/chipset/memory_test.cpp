// Guest memory through the accessors, the A20 gate and the page-chain allocator.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "bridge/claims.h"
#include "bridge/zellib.h"
#include "chipset/memory_support.h"

namespace {

// Drives guest memory through its global access functions: byte order across pages, the A20 gate,
// accesses outside RAM, handlers mapped above it, pages claimed by a card, and the allocator that
// links pages into chains. Each test first builds a TestMemory, because the accessors and port
// 0x92 work on machine-wide state rather than on an object passed in. Tests that hook card
// routines or a mapped window undo this before they end. The chain tests go from fixed page
// numbers to a long random sequence compared with a host-side model.
size_t Lines(const std::string& s) {
    size_t n = 0;
    // The comparison adds 0 or 1, so only finished lines count; trailing text without a newline
    // does not.
    for (char c : s) n += c == '\n';
    return n;
}

TEST(Memory, MemsizeIsClampedWithItsWarnings) {
    struct Case { int32_t memsize; uint32_t pages; size_t log_lines; };
    // One MB is 256 pages of 4 KB. Sizes from 32 up log two lines, and a size that is cut to 63 MB
    // logs a third. -1 ends up at the upper limit like 64, while 0 yields 1 MB.
    const Case cases[] = {{0, 256, 0}, {16, 4096, 0}, {31, 31 * 256, 0}, {32, 32 * 256, 2},
                          {40, 40 * 256, 2}, {63, 63 * 256, 2}, {64, 63 * 256, 3}, {-1, 63 * 256, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memsize);
        // Capture has to start before the machine is built, since construction prints the
        // warnings. The inner block also destroys the machine before the text is collected, so
        // output from teardown would be counted too.
        testing::internal::CaptureStdout();
        {
            TestMemory mem(c.memsize);
            EXPECT_EQ(MEMORY_PageCount(), c.pages);
            // Zero-filled to the last byte; with 1 MB the top of RAM is the BIOS ROM.
            const uint32_t last = c.pages > 256 ? c.pages * 4096 - 4 : 0xEFFFC;
            EXPECT_EQ(MEMORY_ReadDword(last), 0u);
        }
        EXPECT_EQ(Lines(testing::internal::GetCapturedStdout()), c.log_lines);
    }
}

TEST(Memory, AccessesAcrossPageBoundariesKeepByteOrder) {
    TestMemory mem(2);
    struct Case { uint32_t address; unsigned width; };
    // The first four crossing splits are 1+1, 3+1, 2+2 and 1+3 bytes. The last two entries end
    // exactly at 0x1FFF and serve as the cases that stay within one page.
    const Case cases[] = {{0x1FFF, 2}, {0x1FFD, 4}, {0x1FFE, 4}, {0x1FFF, 4}, {0x1FFC, 4}, {0x1FFE, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.address << " width " << c.width);
        // Clearing 0x1FF8 to 0x2007 removes the previous case's bytes, so the zero checks on both
        // neighbours below catch a write that is too wide or misplaced.
        for (uint32_t i = 0; i < 8; ++i) MEMORY_WriteByte(0x1FF8 + i, 0);
        for (uint32_t i = 0; i < 8; ++i) MEMORY_WriteByte(0x2000 + i, 0);
        if (c.width == 2) MEMORY_WriteWord(c.address, 0xA1B2);
        else MEMORY_WriteDword(c.address, 0xA1B2C3D4);
        const uint8_t want2[] = {0xB2, 0xA1};
        const uint8_t want4[] = {0xD4, 0xC3, 0xB2, 0xA1};
        for (unsigned i = 0; i < c.width; ++i)
            EXPECT_EQ(MEMORY_ReadByte(c.address + i), c.width == 2 ? want2[i] : want4[i]) << i;
        EXPECT_EQ(MEMORY_ReadByte(c.address + c.width), 0);
        EXPECT_EQ(MEMORY_ReadByte(c.address - 1), 0);
        if (c.width == 2) EXPECT_EQ(MEMORY_ReadWord(c.address), 0xA1B2);
        else EXPECT_EQ(MEMORY_ReadDword(c.address), 0xA1B2C3D4u);
        // The bytewise readers must agree with the whole-width ones on the same bytes, including
        // where the value spans two pages.
        EXPECT_EQ(c.width == 2 ? MEMORY_ReadWordBytewise(c.address) : MEMORY_ReadDwordBytewise(c.address),
                  c.width == 2 ? 0xA1B2u : 0xA1B2C3D4u);
        // Rounding down gives 0x1FFC for these addresses, so the dword lies within one page. False
        // is the expected result for readable RAM; the value fetched is not compared.
        uint32_t tried = 0;
        EXPECT_FALSE(MEMORY_TryReadDword(c.address & ~3u, tried));
    }
    // A dword whose upper half falls into ROM keeps only the RAM half.
    const uint16_t rom = MEMORY_ReadWord(0xC0000);   // the video ROM's first bytes
    // Bytes 44 and 33 land at 0xBFFFE and 0xBFFFF; 22 and 11 would fall on 0xC0000, where the
    // guest's write must be dropped. The ROM word is read beforehand to compare against.
    MEMORY_WriteDword(0xBFFFE, 0x11223344);
    EXPECT_EQ(MEMORY_ReadWord(0xBFFFE), 0x3344);
    EXPECT_EQ(MEMORY_ReadWord(0xC0000), rom);
    GuestMemoryBase[0xC0000] = 0x99;   // host code writes the ROM image directly
    EXPECT_EQ(MEMORY_ReadByte(0xC0000), 0x99);
}

TEST(Memory, A20AndPort92) {
    TestMemory mem(2);
    // With the gate off, address bit 20 is dropped, so 0x100010 and 0x00010 name the same byte.
    // The 2 MB machine has real RAM at both, which lets the test tell them apart once the gate
    // opens.
    MEMORY_WriteByte(0x00010, 0x5A);
    EXPECT_FALSE(MEMORY_IsA20On());
    EXPECT_EQ(MEMORY_ReadByte(0x100010), 0x5A);   // wraps to address 0
    IO_WriteByte(0x92, 0x02);
    EXPECT_TRUE(MEMORY_IsA20On());
    EXPECT_EQ(IO_ReadByte(0x92), 0x02);
    EXPECT_EQ(MEMORY_ReadByte(0x100010), 0x00);
    // 0x77 goes to the cell above 1 MB and the low cell keeps 0x5A. Closing the gate brings 0x5A
    // back at the high address, and reopening it shows 0x77 again.
    MEMORY_WriteByte(0x100010, 0x77);
    EXPECT_EQ(MEMORY_ReadByte(0x00010), 0x5A);
    IO_WriteByte(0x92, 0x00);
    EXPECT_EQ(IO_ReadByte(0x92), 0x00);
    EXPECT_EQ(MEMORY_ReadByte(0x100010), 0x5A);
    // Switching the gate directly must also show in bit 1 of the port, since the port and the
    // function share one state.
    MEMORY_SwitchA20(true);
    EXPECT_EQ(MEMORY_ReadByte(0x100010), 0x77);
    EXPECT_EQ(IO_ReadByte(0x92), 0x02);
    // The fast-reset bit is reported, not fatal; the A20 bit of the same write still applies.
    testing::internal::CaptureStdout();
    // The value 0x01 has the reset bit set and the A20 bit clear, so the gate, open until now,
    // must close.
    EXPECT_NO_THROW(IO_WriteByte(0x92, 0x01));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("CPU reset via port 0x92"), std::string::npos);
    EXPECT_FALSE(MEMORY_IsA20On());
    // A guest repeating the write does not flood the log.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 3; ++i) IO_WriteByte(0x92, 0x03);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("CPU reset via port 0x92"), std::string::npos);
    EXPECT_TRUE(MEMORY_IsA20On());
}

// Between conformance cases port 92h goes back to its stored bits after creation; the A20
// state is the caller's.
TEST(Memory, ResetPort92KeepsA20) {
    TestMemory mem(2);
    // 0xF2 is the A20 bit plus four upper bits. The reset drops the upper four, while bit 1 keeps
    // following the gate: 0x02 while it is on, 0x00 once it is off.
    IO_WriteByte(0x92, 0xF2);
    EXPECT_EQ(IO_ReadByte(0x92), 0xF2);
    MEMORY_ResetPort92();
    EXPECT_TRUE(MEMORY_IsA20On());
    EXPECT_EQ(IO_ReadByte(0x92), 0x02);
    MEMORY_SwitchA20(false);
    EXPECT_EQ(IO_ReadByte(0x92), 0x00);
}

TEST(Memory, AddressesBeyondRamNeverReachTheHost) {
    TestMemory mem(16);
    // With the gate off, bit 20 would be cleared and 0x7FFFF000 would be tested as 0x7FEFF000.
    MEMORY_SwitchA20(true);
    testing::internal::CaptureStdout();
    // The first address past 16 MB, the last byte of that page (a dword there runs into the next
    // page), a page far above, and the last dword of the 4 GB space.
    const uint32_t beyond[] = {16u << 20, (16u << 20) + 0xFFF, 0x7FFFF000, 0xFFFFFFFCu};
    for (uint32_t a : beyond) {
        SCOPED_TRACE(a);
        MEMORY_WriteDword(a, 0xFFFFFFFF);
        MEMORY_WriteByte(a, 0xFF);
        EXPECT_EQ(MEMORY_ReadDword(a), 0u);
        EXPECT_EQ(MEMORY_ReadByte(a), 0u);
        // After the accesses the page stays linked to the illegal handler and has no host pointer,
        // so later reads cannot bypass the handler.
        EXPECT_EQ(PAGING_ReadHandler(a >> 12), &MEMORY_IllegalHandler());
        EXPECT_EQ(paging_state.read_host[a >> 12], 0u);
    }
    // The dword at 4 GB - 2 wraps to address 0 for its upper half; RAM there stays RAM.
    MEMORY_WriteDword(0xFFFFFFFEu, 0xAABBCCDD);
    // The low half 0xCCDD is lost at the top of the address space; the high half 0xAABB lands in
    // bytes 0 and 1.
    EXPECT_EQ(MEMORY_ReadWord(0), 0xAABB);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Illegal read from 1000000"), std::string::npos);
    EXPECT_NE(log.find("Illegal write to 1000000"), std::string::npos);
}

// Returns the running number of byte loads, so the value read shows both that this handler was
// reached and how often.
struct CountingHandler final : PageHandler {
    CountingHandler() : PageHandler(PH_NO_CODE) {}
    uint8_t LoadByte(uint32_t) override { return ++loads; }
    uint8_t loads = 0;
};

TEST(Memory, TheFrameBufferWindowAndItsRegistersSitAboveRam) {
    TestMemory mem(16);
    CountingHandler lfb, mmio;
    const uint32_t first = 0xE0000;   // 3.5 GB
    EXPECT_EQ(MEMORY_HandlerForPage(first), &MEMORY_IllegalHandler());
    // This read links the page to the illegal handler. Without it, the check after mapping could
    // not show that stale links are dropped.
    MEMORY_ReadByte(first << 12);
    EXPECT_EQ(PAGING_ReadHandler(first), &MEMORY_IllegalHandler());
    MEMORY_MapLinearFrameBuffer(first, 0x200, &lfb, &mmio);
    // The links made before the window existed are gone.
    EXPECT_EQ(PAGING_ReadHandler(first), &init_page_handler);
    // The last of the 0x200 window pages. The value 1 means this was the first load to reach the
    // handler.
    EXPECT_EQ(MEMORY_ReadByte((first + 0x1FF) << 12), 1);
    EXPECT_EQ(MEMORY_HandlerForPage(first + 0x200), &MEMORY_IllegalHandler());
    // The register pages start 4096 pages, or 16 MB, above the window's first page whatever the
    // window's size, and span 16 pages.
    EXPECT_EQ(MEMORY_HandlerForPage(first + 4096), &mmio);
    EXPECT_EQ(MEMORY_HandlerForPage(first + 4096 + 15), &mmio);
    EXPECT_EQ(MEMORY_HandlerForPage(first + 4096 + 16), &MEMORY_IllegalHandler());
    EXPECT_EQ(MEMORY_HandlerForPage(0x10), &MEMORY_RAMHandler());
    // Mapping zero pages removes the window. The two handlers are locals that die before the
    // machine does, so it should not go on handing them out.
    MEMORY_MapLinearFrameBuffer(0, 0, nullptr, nullptr);
    EXPECT_EQ(MEMORY_HandlerForPage(first), &MEMORY_IllegalHandler());
}

// ---- card pages ----

std::vector<std::pair<uint32_t, uint32_t>> card_writes;
// The low address digit is part of the result, so 0xC8003 reads as 0x43 and a wrong address would
// show.
unsigned CardRd8(unsigned a) { return 0x40 + (a & 0xF); }
unsigned CardRd16(unsigned) { return 0xCAFE; }
// Values are stored as received, so an argument the caller had not cut to width would be visible.
// Both widths share one list, which also fixes the order of the writes.
void CardWr8(unsigned a, unsigned v) { card_writes.push_back({a, v}); }
void CardWr16(unsigned a, unsigned v) { card_writes.push_back({a, v}); }

TEST(Memory, ClaimedPagesReadFromTheCardAndWriteThrough) {
    TestMemory mem(2);
    // The card routines are global and outlive this machine, so the whole table is saved here and
    // put back at the end.
    const ZelLibrary saved = zel_lib;
    zel_lib.rd8 = CardRd8;
    zel_lib.rd16 = CardRd16;
    zel_lib.wr8 = CardWr8;
    zel_lib.wr16 = CardWr16;
    card_writes.clear();
    MEMORY_InstallPageHandler(0xC8, 1, &MEMORY_RAMHandler());   // option-ROM space, writable RAM here
    // Claims are kept per page number: 0xC8 covers 0xC8000 to 0xC8FFF.
    memres[0xC8] = ZEL_CLAIMED;

    EXPECT_EQ(MEMORY_ReadWord(0xC8FFF), 0xCAFE);   // one card word, not split at the page end
    EXPECT_EQ(MEMORY_ReadByte(0xC8003), 0x43);
    MEMORY_WriteByte(0xC8010, 0x1A5);   // also the page's first touch: one card write only
    MEMORY_WriteWord(0xC8020, 0x1BEEF);
    ASSERT_EQ(card_writes.size(), 2u);
    EXPECT_EQ(card_writes[0], std::make_pair(0xC8010u, 0xA5u));
    EXPECT_EQ(card_writes[1], std::make_pair(0xC8020u, 0xBEEFu));
    // The card's routines would have returned 0xCAFE or 0x40 here. Getting 0xA5 shows that a dword
    // read uses the emulated copy, and the block copy below does the same.
    EXPECT_EQ(MEMORY_ReadDword(0xC8010), 0xA5u);    // the emulated copy followed the card
    EXPECT_EQ(MEMORY_ReadDword(0xC8020), 0xBEEFu);
    uint8_t block[2];
    MEMORY_CopyToHost(0xC8010, block, 2);
    EXPECT_EQ(block[0], 0xA5);
    EXPECT_EQ(MEMORY_ReadWord(0xC9FFF), 0x0000);   // the next page is not the card's

    memres[0xC8] = 0;
    zel_lib = saved;
}

TEST(Memory, BlockAndStringCopies) {
    TestMemory mem(2);
    const char text[] = "HELLO, GUEST";
    // Thirteen bytes with the NUL: "HELLO," fills the first page to 0x10FFF and the other seven
    // start the next one.
    MEMORY_CopyFromHost(0x10FFA, text, sizeof(text));   // crosses a page
    EXPECT_EQ(MEMORY_StringLength(0x10FFA), sizeof(text) - 1);
    char back[8];
    // The limit of 5 counts characters only; the terminator is written after them, so the buffer
    // needs room for six.
    MEMORY_StringToHost(0x10FFA, back, 5);
    EXPECT_STREQ(back, "HELLO");
    MEMORY_StringCopyGuest(0x20000, 0x10FFA);
    char all[32];
    MEMORY_CopyToHost(0x20000, all, sizeof(text));
    EXPECT_STREQ(all, text);
    // Offsets 0 to 4 are copied, ending with the 'O'. The untouched zero at offset 5 shows that
    // the count is exact.
    MEMORY_CopyBytes(0x30000, 0x20000, 5);
    EXPECT_EQ(MEMORY_ReadByte(0x30004), 'O');
    EXPECT_EQ(MEMORY_ReadByte(0x30005), 0);
    for (uint32_t i = 0; i < 1100; ++i) MEMORY_WriteByte(0x40000 + i, 'x');
    // An unterminated string therefore gives the same answer as an empty one.
    EXPECT_EQ(MEMORY_StringLength(0x40000), 0u);   // no NUL within 1024 bytes
}

// ---- page chains ----

TEST(MemoryChains, SmallCasesFollowBestFit) {
    TestMemory mem(2);   // pages 0-1FFh, chains from 110h
    // 0x200 pages less the 0x110 below the chain area leave 0xF0.
    EXPECT_EQ(MEMORY_FreePageCount(), 0xF0u);
    int32_t a = MEMORY_AllocChain(1, true), b = MEMORY_AllocChain(1, true);
    EXPECT_EQ(a, 0x110);
    EXPECT_EQ(b, 0x111);
    MEMORY_FreeChain(a);
    // The free space is now a one-page hole at 0x110 and the long run from 0x112. The hole fits
    // exactly, so both the search and the next allocation take it.
    EXPECT_EQ(MEMORY_FindFreePage(), 0x110);   // a run of exactly one page wins at once
    EXPECT_EQ(MEMORY_AllocChain(1, false), 0x110);

    // Grow in place when the following pages are free ...
    int32_t c = MEMORY_AllocChain(2, true);
    EXPECT_EQ(c, 0x112);
    // Marks the first byte of the first page and the last byte of the second, so a later move is
    // checked at both ends of the contents.
    MEMORY_WriteByte(0x112000, 0x11);
    MEMORY_WriteByte(0x113FFF, 0x22);
    ASSERT_TRUE(MEMORY_ResizeChain(c, 5, true));
    EXPECT_EQ(c, 0x112);
    // A handle is the number of the chain's first page, so index 4 of a contiguous chain at 0x112
    // is 0x116. Its link of -1 marks the end of the chain, whereas 0 marks a free page.
    EXPECT_EQ(MEMORY_ChainAt(c, 4), 0x116);
    EXPECT_EQ(MEMORY_ChainNext(0x116), -1);
    // ... otherwise move, contents and all.
    ASSERT_TRUE(MEMORY_ResizeChain(c, 2, true));
    const int32_t pin = MEMORY_AllocChain(3, true);   // takes the pages right after c
    EXPECT_EQ(pin, 0x114);
    // The chain owns 0x112 and 0x113 and the pin holds 0x114 to 0x116, so five pages in a row must
    // come from elsewhere. The handle is passed by reference and changes with the move.
    ASSERT_TRUE(MEMORY_ResizeChain(c, 5, true));
    EXPECT_NE(c, 0x112);
    EXPECT_EQ(MEMORY_ReadByte(static_cast<uint32_t>(c) * 4096), 0x11);
    EXPECT_EQ(MEMORY_ReadByte(static_cast<uint32_t>(c) * 4096 + 0x1FFF), 0x22);
    EXPECT_EQ(MEMORY_ChainNext(0x112), 0);   // the old pages are free again
    EXPECT_EQ(MEMORY_ChainLength(c), 5u);
    EXPECT_EQ(MEMORY_AllocChain(0x200, true), 0);   // impossible: nothing changes
    EXPECT_EQ(MEMORY_AllocChain(0x200, false), 0);
    int32_t none = 0;
    // Handle 0 stands for no chain, and resizing it to zero pages succeeds with nothing to do.
    EXPECT_TRUE(MEMORY_ResizeChain(none, 0, false));
    // A handle past the end of RAM is refused for either kind of growth and left as it was.
    for (bool contiguous : {true, false}) {
        int32_t beyond = 0x205;
        EXPECT_FALSE(MEMORY_ResizeChain(beyond, 3, contiguous));
        EXPECT_EQ(beyond, 0x205);
    }
    EXPECT_EQ(MEMORY_ChainLength(-1), 0u);
}

TEST(MemoryChains, RandomSequenceKeepsChainsConsistent) {
    TestMemory mem(4);
    // With the gate off, pages 0x210 and 0x310 would share the same bytes and the tags of two
    // chains would overwrite each other.
    MEMORY_SwitchA20(true);
    const uint32_t total = MEMORY_FreePageCount();
    struct Chain { uint32_t pages; bool contiguous; uint8_t tag; };
    std::map<int32_t, Chain> live;   // the model: handle -> what it must be
    // The fixed seed makes a failure repeatable with the same standard library; the distributions
    // may draw differently in another one.
    std::mt19937 rng(20260);
    // Tags wrap after 255 and may repeat among live chains, so overlap is detected by page
    // ownership and not by tag.
    uint8_t next_tag = 1;

    // Walks the model and compares it with the allocator: chain lengths, no page owned twice,
    // contiguity where promised, contents, and a free count that would expose leaked pages.
    auto check = [&](int step) {
        SCOPED_TRACE(step);
        std::vector<int> owner(MEMORY_PageCount(), 0);
        uint32_t used = 0;
        for (const auto& [handle, c] : live) {
            ASSERT_EQ(MEMORY_ChainLength(handle), c.pages);
            for (uint32_t i = 0; i < c.pages; ++i) {
                const int32_t p = MEMORY_ChainAt(handle, i);
                ASSERT_GE(p, 0x110);
                ASSERT_EQ(owner[p], 0) << "page in two chains";
                owner[p] = 1;
                if (c.contiguous) {
                    ASSERT_EQ(p, handle + static_cast<int32_t>(i));
                }
                ASSERT_EQ(MEMORY_ReadByte(static_cast<uint32_t>(p) * 4096 + 7), c.tag) << "content lost";
            }
            used += c.pages;
        }
        ASSERT_EQ(MEMORY_FreePageCount(), total - used);
    };
    // Tags the half-open range of page indexes from up to, not including, to. Byte 7 of a page is
    // the one that the check reads back.
    auto tag_pages = [](int32_t handle, uint32_t from, uint32_t to, uint8_t tag) {
        for (uint32_t i = from; i < to; ++i)
            MEMORY_WriteByte(static_cast<uint32_t>(MEMORY_ChainAt(handle, i)) * 4096 + 7, tag);
    };

    for (int step = 0; step < 600; ++step) {
        const int op = std::uniform_int_distribution<int>(0, 9)(rng);
        const uint32_t n = std::uniform_int_distribution<uint32_t>(1, 40)(rng);
        const bool contiguous = rng() & 1;
        // Draws 0 to 3 allocate, 4 and 5 free, 6 to 9 resize. An empty model forces an allocation,
        // because picking a chain from it would need the range 0 to size - 1.
        if (op < 4 || live.empty()) {
            const uint32_t before = MEMORY_FreePageCount();
            const int32_t h = MEMORY_AllocChain(n, contiguous);
            if (h == 0) {
                // A refusal is legitimate only if no run is long enough, or, for a scattered
                // chain, if too few pages are free in total.
                ASSERT_TRUE(contiguous ? MEMORY_LargestFreeRun() < n : before < n);
                ASSERT_EQ(MEMORY_FreePageCount(), before);
            } else {
                live[h] = {n, contiguous, next_tag};
                // The increment comes after the model entry has been stored, so the entry and the
                // pages carry the same tag.
                tag_pages(h, 0, n, next_tag++);
            }
        } else {
            auto it = live.begin();
            std::advance(it, std::uniform_int_distribution<size_t>(0, live.size() - 1)(rng));
            int32_t h = it->first;
            // A copy, because the entry is erased before its old size and tag are used.
            Chain c = it->second;
            if (op < 6) {
                MEMORY_FreeChain(h);
                live.erase(it);
            } else {
                // A chain keeps its contiguity only when resized contiguously.
                const bool keep = c.contiguous;
                const uint32_t before = MEMORY_FreePageCount();
                if (MEMORY_ResizeChain(h, n, keep)) {
                    // The old entry must go before the new one is stored: after growth in place
                    // the handle is the same, and erasing later would delete the fresh entry.
                    live.erase(it);
                    // Only added pages are tagged. The earlier ones must still hold their tag,
                    // which is how the check notices contents lost in a move.
                    if (n > c.pages) tag_pages(h, c.pages, n, c.tag);
                    live[h] = {n, keep, c.tag};
                } else {
                    // A failed resize must leave the free count and the chain's length as they
                    // were.
                    ASSERT_EQ(MEMORY_FreePageCount(), before);
                    ASSERT_EQ(MEMORY_ChainLength(h), c.pages);
                }
            }
        }
        check(step);
        // A failed ASSERT inside the lambda returns from the lambda only, so the loop has to stop
        // itself.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
