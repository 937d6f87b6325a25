// The paging unit's links and flushes, translation with and without paging, and the defaults
// of page handlers.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "chipset/memory_support.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "processor/pagehandler.h"
#include "processor/paging.h"

namespace {

bool Linked(uint32_t page) { return PAGING_ReadHandler(page) != &init_page_handler; }

// Host pages of the four lookup tables that are resident.
size_t ResidentTablePages() {
    const size_t bytes = 4 * sizeof(paging_state.read_host);
    std::vector<unsigned char> map(bytes / PAGE_SIZE);
    if (mincore(paging_state.read_host, bytes, map.data()) != 0) return SIZE_MAX;
    size_t n = 0;
    for (unsigned char m : map) n += m & 1;
    return n;
}

// The tables cover the whole 4 GB space; only the pages of entries in use take host memory, and
// a reset clears every entry, even one written behind the unit's back, without writing them all.
TEST(Paging, TheLookupTablesTakeHostMemoryOnlyWhereEntriesAreInUse) {
    TestMemory mem(2);
    PAGING_ResetAllPages();
    EXPECT_LE(ResidentTablePages(), 8u);
    for (uint32_t a = 0; a < 0x200000; a += PAGE_SIZE) MEMORY_WriteByte(a, 1);   // 512 pages linked
    EXPECT_LE(ResidentTablePages(), 16u);
    paging_state.read_host[0xABCDE] = 1;
    paging_state.write_handler[0xFEDCB] = &MEMORY_RAMHandler();
    PAGING_ResetAllPages();
    EXPECT_EQ(paging_state.read_host[0xABCDE], 0u);
    EXPECT_EQ(PAGING_WriteHandler(0xFEDCB), &init_page_handler);
    EXPECT_FALSE(Linked(0x100));
    EXPECT_EQ(paging_state.linked_count, 0u);
    EXPECT_LE(ResidentTablePages(), 8u);
    EXPECT_EQ(MEMORY_ReadByte(0x1000), 1);   // and the first touch links again
}

TEST(Paging, FirstTouchLinksAndFlushUnlinksOnlyWhatWasTouched) {
    TestMemory mem(2);
    PAGING_FlushLinked();
    ASSERT_EQ(paging_state.linked_count, 0u);
    EXPECT_FALSE(Linked(0x20));
    MEMORY_WriteByte(0x20123, 0x42);
    EXPECT_TRUE(Linked(0x20));
    EXPECT_EQ(paging_state.linked_count, 1u);
    EXPECT_EQ(paging_state.phys_page[0x20], 0x20u);
    // The entry is biased by the page's linear base: one add reaches the byte.
    EXPECT_EQ(reinterpret_cast<uint8_t*>(paging_state.read_host[0x20] + 0x20123), GuestMemoryBase + 0x20123);
    // ROM links for reading only; its writes go to the handler.
    MEMORY_ReadByte(0xF0000);
    EXPECT_NE(paging_state.read_host[0xF0], 0u);
    EXPECT_EQ(paging_state.write_host[0xF0], 0u);
    PAGING_FlushLinked();
    EXPECT_FALSE(Linked(0x20));
    EXPECT_FALSE(Linked(0xF0));
    EXPECT_EQ(paging_state.read_host[0x20], 0u);
    EXPECT_EQ(MEMORY_ReadByte(0x20123), 0x42);   // relinks on the next touch
}

TEST(Paging, TheLinkListOverflowsIntoAFlush) {
    TestMemory mem(1);
    PAGING_FlushLinked();
    for (uint32_t p = 0; p < PAGING_LINK_LIMIT; ++p) PAGING_InstallPage(0x1000 + p, 0);
    EXPECT_EQ(paging_state.linked_count, PAGING_LINK_LIMIT);
    PAGING_InstallPage(0x20000, 0);
    EXPECT_EQ(paging_state.linked_count, 1u);
    EXPECT_FALSE(Linked(0x1000));
    EXPECT_FALSE(Linked(0x1000 + PAGING_LINK_LIMIT - 1));
    EXPECT_TRUE(Linked(0x20000));
    EXPECT_THROW(PAGING_InstallPage(PAGING_PAGES, 0), const char*);
}

TEST(Paging, LowMapAndRangeOperations) {
    TestMemory mem(2);
    MEMORY_WriteByte(0x3000, 0x33);
    PAGING_SetLowMap(0x50, 0x03);   // as the EMS frame does
    EXPECT_FALSE(Linked(0x50));
    EXPECT_EQ(MEMORY_ReadByte(0x50000), 0x33);
    const uint64_t before = paging_state.linked_count;
    PAGING_SetLowMap(0x180, 0x03);  // above the low map: linked at once
    EXPECT_TRUE(Linked(0x180));
    EXPECT_EQ(paging_state.linked_count, before + 1);
    EXPECT_EQ(MEMORY_ReadByte(0x180000), 0x33);
    PAGING_UnlinkRange(0x17F, 3);
    EXPECT_FALSE(Linked(0x180));
    uint32_t page = 0x50;
    EXPECT_TRUE(PAGING_TranslatePage(page));
    EXPECT_EQ(page, 0x03u);
    EXPECT_TRUE(PAGING_PrimePage(0x60000));
    EXPECT_FALSE(PAGING_PrimePage(0x60000));   // already linked
    PAGING_SetLowMap(0x50, 0x50);
}

class PointerOnlyHandler final : public PageHandler {
public:
    PointerOnlyHandler() : PageHandler(PH_HOST_WRITE) {}   // lacks PH_HOST_READ on purpose
    uint8_t* HostLoadPointer(uint32_t) override { return bytes; }
    uint8_t* HostStorePointer(uint32_t) override { return bytes; }
    uint8_t LoadByte(uint32_t a) override { return static_cast<uint8_t>(0x80 | (a & 0x7F)); }
    uint8_t bytes[4096] = {};
};

TEST(Paging, TheFlagsDecideWhichPointersAreUsed) {
    TestMemory mem(2);
    PointerOnlyHandler handler;
    MEMORY_InstallPageHandler(0xA0, 1, &handler);
    PAGING_FlushLinked();
    MEMORY_WriteByte(0xA0005, 0x11);
    EXPECT_EQ(handler.bytes[5], 0x11);
    EXPECT_EQ(paging_state.read_host[0xA0], 0u);
    EXPECT_EQ(MEMORY_ReadByte(0xA0005), 0x85);
    MEMORY_RestoreRAMHandler(0xA0, 1);
    PAGING_FlushLinked();
}

TEST(Paging, EnablingFlushesOnlyOnChangeAndSwapsTheSimpleCore) {
    TestMemory mem(2);
    PAGING_SetEnabled(false);
    MEMORY_ReadByte(0x1000);
    const uint64_t linked = paging_state.linked_count;
    PAGING_SetEnabled(false);
    EXPECT_EQ(paging_state.linked_count, linked);
    PAGING_SetDirectoryBase(0x7000);   // paging off: stored only
    EXPECT_EQ(paging_state.linked_count, linked);
    EXPECT_EQ(PAGING_ReadDirectoryBase(), 0x7000u);

    // Identity-map the first 4 MB through a directory at 7000h and a table at 8000h, but send
    // linear page 100h to physical page 20h.
    const uint32_t pde = 0x8000 | 0x07;
    std::memcpy(GuestMemoryBase + 0x7000, &pde, 4);
    for (uint32_t p = 0; p < 1024; ++p) {
        const uint32_t pte = (p == 0x100 ? 0x20u : p) << 12 | 0x07;
        std::memcpy(GuestMemoryBase + 0x8000 + 4 * p, &pte, 4);
    }
    GuestMemoryBase[0x20010] = 0x6B;
    CPU_SetCore(CORE_SIMPLE);
    cycles_left_slice = 50;
    cycles_banked = 10;
    PAGING_SetEnabled(true);
    EXPECT_FALSE(CPU_SingleStepping());
    EXPECT_EQ(CPU_CurrentCore(), CORE_NORMAL);
    EXPECT_EQ(cycles_left_slice, 0);
    EXPECT_EQ(cycles_banked, 60);
    EXPECT_EQ(paging_state.linked_count, 0u);
    EXPECT_EQ(MEMORY_ReadByte(0x100010), 0x6B);   // the low map (A20 off) is not consulted
    uint32_t pte;
    std::memcpy(&pte, GuestMemoryBase + 0x8000 + 4 * 0x100, 4);
    EXPECT_EQ(pte & 0x60, 0x60u);   // accessed and dirty
    uint32_t page = 0x100;
    EXPECT_TRUE(PAGING_TranslatePage(page));
    EXPECT_EQ(page, 0x20u);
    page = 0x400;   // directory entry 1 is not present
    EXPECT_FALSE(PAGING_TranslatePage(page));
    // Priming a page for the recompiler is a read: accessed is set, dirty is not.
    EXPECT_TRUE(PAGING_PrimePage(0x123000));
    std::memcpy(&pte, GuestMemoryBase + 0x8000 + 4 * 0x123, 4);
    EXPECT_EQ(pte & 0x60, 0x20u);
    EXPECT_EQ(paging_state.phys_page[0x123], 0x123u);
    // A directory the guest put beyond its RAM reads as not present.
    PAGING_SetDirectoryBase(0x7FFFF000);
    page = 0x1;
    EXPECT_FALSE(PAGING_TranslatePage(page));
    PAGING_SetEnabled(false);
    cpu_core_run = nullptr;
}

// ---- page handler defaults ----

struct ByteOnly final : PageHandler {
    ByteOnly() : PageHandler(0) {}
    uint8_t LoadByte(uint32_t a) override {
        loads.push_back(a);
        return static_cast<uint8_t>(a);
    }
    void StoreByte(uint32_t a, uint8_t v) override { stores.push_back({a, v}); }
    std::vector<uint32_t> loads;
    std::vector<std::pair<uint32_t, uint8_t>> stores;
};

TEST(PageHandlerDefaults, WideAccessesComposeBytesInAscendingOrder) {
    ByteOnly h;
    EXPECT_EQ(h.LoadWord(0x1234), 0x3534);
    EXPECT_EQ(h.LoadDword(0x10), 0x13121110u);
    EXPECT_EQ(h.loads, (std::vector<uint32_t>{0x1234, 0x1235, 0x10, 0x11, 0x12, 0x13}));
    h.StoreDword(0x20, 0xA1B2C3D4);
    h.StoreWord(0x30, 0xBEEF);
    const std::vector<std::pair<uint32_t, uint8_t>> want = {
        {0x20, 0xD4}, {0x21, 0xC3}, {0x22, 0xB2}, {0x23, 0xA1}, {0x30, 0xEF}, {0x31, 0xBE}};
    EXPECT_EQ(h.stores, want);
    uint32_t v = 0;
    EXPECT_FALSE(h.TryLoadDword(0x40, v));
    EXPECT_EQ(v, 0x43424140u);
    EXPECT_FALSE(h.TryStoreByte(0x50, 1));
    EXPECT_EQ(h.HostLoadPointer(0), nullptr);
}

TEST(PageHandlerDefaults, TheBaseByteOperationsAreFatal) {
    PageHandler h(0);
    try {
        h.LoadByte(4096);
        FAIL();
    } catch (const char* text) {
        EXPECT_STREQ(text, "No byte handler for read from 4096\n");
    }
    try {
        h.StoreWord(77, 0);
        FAIL();
    } catch (const char* text) {
        EXPECT_STREQ(text, "No byte handler for write to 77\n");
    }
}

}  // namespace
