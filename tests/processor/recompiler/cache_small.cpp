// The code cache and the code-page pool built small (a 32 KB ring, four code pages: see
// tests/CMakeLists.txt), so that ring wrap-around and page eviction come within a few
// translations.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "processor/recompiler/dynrec_support.h"

static_assert(DYNREC_BLOCK_SPACE == 0x8000 && DYNREC_CODE_PAGES == 4, "built with the small cache");

namespace {

constexpr uint32_t FIRST_PAGE = 0x10;   // the guest pages translations come from
constexpr uint32_t PAGES = 7;

std::vector<CacheBlock*> LiveBlocks() {
    std::vector<CacheBlock*> out;
    for (CodePageHandlerDynRec* p = dynrec_code_pages.first; p; p = p->next)
        for (uint32_t b = 1; b < 257; ++b)
            for (CacheBlock* r = p->buckets[b]; r; r = r->bucket_next) out.push_back(r);
    return out;
}

uint32_t LinearOf(const CacheBlock* b) { return static_cast<uint32_t>(b->page->physical_page << 12) + b->start; }

void Filler(HostCode& h, CacheBlock* b, uint32_t bytes) {
    h.Entry(b);
    for (uint32_t i = 0; i < bytes; ++i) h.Byte(0xCC);
}

TEST(DynrecSmallCache, RandomTranslationsWritesFreesAndLinksKeepEveryInvariant) {
    DynrecMachine m;
    for (uint32_t a = FIRST_PAGE << 12; a < (FIRST_PAGE + PAGES + 1) << 12; ++a) MEMORY_WriteByte(a, 0x90);
    std::mt19937 rng(41);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    int wraps = 0, released = 0, links = 0, predictions = 0, frees = 0;
    for (int step = 0; step < 2000; ++step) {
        const uint32_t op = pick(100);
        const CodePageHandlerDynRec* oldest = dynrec_code_pages.first;
        const uint32_t oldest_phys = oldest ? static_cast<uint32_t>(oldest->physical_page) : 0;
        if (op < 45) {
            const uint32_t linear = ((FIRST_PAGE + pick(PAGES)) << 12) + pick(4096);
            const uint32_t host_bytes = 16 + pick(3000);
            const CacheBlock* before = dynrec_cache.active;
            HandBlock(linear, 1 + pick(40), [&](HostCode& h, CacheBlock* b) { Filler(h, b, host_bytes); });
            if (dynrec_cache.active == dynrec_cache.first && before != dynrec_cache.first) ++wraps;
        } else if (op < 70) {
            const uint32_t linear = ((FIRST_PAGE + pick(PAGES)) << 12) + pick(4096);
            MEMORY_WriteByte(linear, MEMORY_ReadByte(linear) ^ (1 + pick(255)));
        } else if (op < 85) {
            const std::vector<CacheBlock*> live = LiveBlocks();
            if (live.empty()) continue;
            CacheBlock* from = live[pick(static_cast<uint32_t>(live.size()))];
            CacheBlock* to = live[pick(static_cast<uint32_t>(live.size()))];
            // Exits 0 and 1 as the run function links them; the predicted exit as a lookup exit's
            // routine makes it, over any prediction it had (another target, another page).
            const int i = static_cast<int>(pick(3));
            if (i < 2 && from->link[i].to != &dynrec_link_blocks[i]) continue;   // only unlinked exits come back
            guest_regs.eip = LinearOf(to);
            MEMORY_ReadByte(guest_regs.eip);   // the page linked, as after a block ran
            dynrec_running_block = from;
            if (i == DYNREC_PREDICTED_LINK) {
                if (DYNREC_NextBlockCode() == to->code && from->link[i].to == to) ++predictions;
            } else if (DYNREC_LinkNext(i ? BR_LINK1 : BR_LINK0) == to) {
                ++links;
            }
            dynrec_running_block = nullptr;
        } else {
            const std::vector<CacheBlock*> live = LiveBlocks();
            if (live.empty()) continue;
            CacheBlock_Free(live[pick(static_cast<uint32_t>(live.size()))]);
            ++frees;
        }
        if (oldest && MEMORY_HandlerForPage(oldest_phys) != oldest) ++released;
        const std::string broken = CacheInvariants(step % 100 == 0);
        ASSERT_EQ(broken, "") << "after step " << step << " (operation " << op << ")";
    }
    EXPECT_GT(wraps, 3);
    EXPECT_GT(released, 3);
    EXPECT_GT(links, 50);
    EXPECT_GT(predictions, 50);
    EXPECT_GT(frees, 50);
}

TEST(DynrecSmallCache, TranslationsTakeWhatTheyWriteAndTheRingWrapsBeforeItsLastRoom) {
    DynrecMachine m;
    for (uint32_t a = FIRST_PAGE << 12; a < (FIRST_PAGE + 1) << 12; ++a) MEMORY_WriteByte(a, 0x90);
    const uint32_t base = FIRST_PAGE << 12;
    // Each translation owns its bytes rounded up to 16, and the rest of its stretch goes on.
    CacheBlock* b = HandBlock(base, 1, [](HostCode& h, CacheBlock* self) { Filler(h, self, 1000); });
    const uint64_t written = 1000 + 32;   // the entry code is 32 bytes
    EXPECT_EQ(b->size, (written + 15) & ~uint64_t{15});
    ASSERT_NE(b->next, nullptr);
    EXPECT_EQ(b->next->code, b->code + b->size);
    EXPECT_EQ(dynrec_cache.active, b->next);

    // Keep translating until the ring wraps: the last block leaves less than a room behind it.
    std::vector<CacheBlock*> made{b};
    uint32_t at = 1;
    while (dynrec_cache.active != dynrec_cache.first) {
        made.push_back(HandBlock(base + at, 1, [](HostCode& h, CacheBlock* self) { Filler(h, self, 1000); }));
        ++at;
        ASSERT_LT(at, 100u);
    }
    const CacheBlock* last = made.back();
    const uint8_t* end = dynrec_cache.area + DYNREC_AREA_STUBS + DYNREC_BLOCK_SPACE;
    EXPECT_LT(static_cast<size_t>(end - (last->code + last->size)), DYNREC_BLOCK_ROOM);

    // The next translation starts at the ring's start and frees the translations it covers.
    uint8_t* start = dynrec_cache.first->code;
    std::vector<bool> covered;
    for (const CacheBlock* r : made) covered.push_back(r->code < start + DYNREC_BLOCK_ROOM);
    CacheBlock* again = HandBlock(base + 0x800, 1, [](HostCode& h, CacheBlock* self) { Filler(h, self, 100); });
    EXPECT_EQ(again->code, start);
    CodePageHandlerDynRec* page = CodePageOf(base);
    for (uint32_t i = 0; i < at; ++i) {
        const CacheBlock* found = DYNREC_FindBlock(page, i);
        EXPECT_EQ(found == nullptr, covered[i]) << "translation " << i;
    }
    EXPECT_EQ(CacheInvariants(), "");
}

struct EvictCase {
    const char* name;
    bool oldest_under_translation;
    uint32_t evicted;   // index of the page that goes
};

TEST(DynrecSmallCache, ANewCodePageBeyondThePoolEvictsTheOldestWithItsTranslations) {
    const EvictCase cases[] = {
        {"the oldest goes", false, 0},
        {"the oldest is being translated: the next oldest goes", true, 1},
    };
    for (const EvictCase& c : cases) {
        SCOPED_TRACE(c.name);
        DynrecMachine m;
        std::vector<CacheBlock*> blocks;
        for (uint32_t i = 0; i < DYNREC_CODE_PAGES; ++i) {
            MEMORY_WriteByte((FIRST_PAGE + i) << 12, 0x90);
            blocks.push_back(HandBlock((FIRST_PAGE + i) << 12, 1));
        }
        EXPECT_EQ(dynrec_code_pages.free, nullptr);
        const uint32_t phys_gone = FIRST_PAGE + c.evicted;
        dynrec_decode.page = c.oldest_under_translation ? CodePageOf(FIRST_PAGE << 12) : nullptr;
        CodePageHandlerDynRec* made = nullptr;
        EXPECT_FALSE(DYNREC_MakeCodePage((FIRST_PAGE + DYNREC_CODE_PAGES) << 12, made));
        dynrec_decode.page = nullptr;
        ASSERT_NE(made, nullptr);
        for (uint32_t i = 0; i < DYNREC_CODE_PAGES; ++i)
            EXPECT_EQ(blocks[i]->page == nullptr, i == c.evicted) << "page " << i;
        EXPECT_EQ(MEMORY_HandlerForPage(phys_gone), &MEMORY_RAMHandler());
        EXPECT_EQ(dynrec_code_pages.last, made);
        EXPECT_EQ(CacheInvariants(), "");
    }
}

}  // namespace
