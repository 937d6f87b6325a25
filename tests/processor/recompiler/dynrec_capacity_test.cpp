// The code cache under more translations than it has records: small translations (a block of
// one instruction left to the interpreter takes some 64 bytes, a bare return 16) must make the
// ring give back its oldest stretches, never end the program for want of a record.
#include <gtest/gtest.h>

#include <vector>

#include "processor/recompiler/dynrec_support.h"

namespace {

// Makes n one-byte translations from linear address from on and counts how many of them are
// still live and found at their start once all are made.
uint32_t LiveOfNew(uint32_t from, uint32_t n) {
    std::vector<CacheBlock*> made;
    for (uint32_t i = 0; i < n; ++i) made.push_back(HandBlock(from + i, 1));
    uint32_t live = 0;
    for (uint32_t i = 0; i < n; ++i) {
        CodePageHandlerDynRec* p = CodePageOf(from + i);
        live += p && made[i] && DYNREC_FindBlock(p, (from + i) & 0xFFF) == made[i];
    }
    return live;
}

TEST(DynrecCapacity, TranslationsBeyondTheRecordCountReclaimTheOldest) {
    DynrecMachine m;
    constexpr uint32_t kFirst = 0x10000;
    constexpr uint32_t kCount = DYNREC_RECORDS + DYNREC_RECORDS / 2;
    CacheBlock* last = nullptr;
    const std::string fatal = FatalMessage([&] {
        for (uint32_t i = 0; i < kCount && (last = HandBlock(kFirst + i, 1)); ++i) {
        }
    });
    ASSERT_EQ(fatal, "");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(CacheInvariants(false), "");
    // The newest translation is live and found at its start.
    CodePageHandlerDynRec* page = CodePageOf(kFirst + kCount - 1);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(DYNREC_FindBlock(page, (kFirst + kCount - 1) & 0xFFF), last);
    // Once the records ran short the ring keeps going round: new translations stay while the
    // oldest give their records back, and none is thrown out for the one after it.
    EXPECT_EQ(LiveOfNew(0x40000, 3000), 3000u);
    EXPECT_EQ(CacheInvariants(false), "");
}

// Records running short while the oldest stretch of the ring holds large translations: the
// translations that give their records back there are few, so the ring must reclaim further
// ahead rather than return to its start for every new block, evicting the one made before.
TEST(DynrecCapacity, RecordsShortBehindLargeTranslationsStillKeepTheNewOnes) {
    DynrecMachine m;
    const auto large = [](HostCode& c, CacheBlock*) {
        for (int i = 0; i < 4096; ++i) c.Byte(0x90);
        c.Return(BR_NEXT);
    };
    // Round the ring to its start, then put large translations there.
    uint32_t at = 0x100000;
    const uint8_t* previous = nullptr;
    for (;;) {
        CacheBlock* b = HandBlock(at++, 1, large);
        ASSERT_NE(b, nullptr);
        if (previous && b->code < previous) break;
        previous = b->code;
    }
    for (int i = 0; i < 64; ++i) ASSERT_NE(HandBlock(at++, 1, large), nullptr);
    // Small ones until the records are all but used up and the ring goes round again.
    previous = nullptr;
    for (uint32_t i = 0; i < 2 * DYNREC_RECORDS; ++i) {
        CacheBlock* b = HandBlock(at++, 1);
        ASSERT_NE(b, nullptr);
        if (previous && b->code < previous) break;
        previous = b->code;
    }
    EXPECT_EQ(LiveOfNew(at, 200), 200u);
    EXPECT_EQ(CacheInvariants(false), "");
}

}  // namespace
