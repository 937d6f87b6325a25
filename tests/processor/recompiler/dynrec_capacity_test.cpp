// The code cache under more translations than it has records: small translations (a block of
// one instruction left to the interpreter takes some 64 bytes, a bare return 16) must make the
// ring give back its oldest stretches, never end the program for want of a record.
#include <gtest/gtest.h>

#include "processor/recompiler/dynrec_support.h"

namespace {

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
}

}  // namespace
