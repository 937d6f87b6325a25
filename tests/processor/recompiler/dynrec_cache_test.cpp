// The dynamic core's cache, code pages and run function: the area's mappings, what writes to
// translated code free, the run function's answers to each block return, and a guest program
// run to its HLT against the normal core.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "chipset/dma.h"
#include "chipset/pic.h"
#include "processor/recompiler/dynrec_support.h"

namespace {

constexpr uint32_t CODE = CpuMachine::CODE;

TEST(DynrecArea, NoMappingIsWritableAndExecutableAndTheCodeViewIsNearTheGuestState) {
    DynrecMachine m;
    ASSERT_NE(dynrec_cache.area, nullptr);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    bool exec_view = false, write_view = false;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range, perms;
        in >> range >> perms;
        EXPECT_FALSE(perms.find('w') != std::string::npos && perms.find('x') != std::string::npos) << line;
        const uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        if (start == reinterpret_cast<uintptr_t>(dynrec_cache.area)) exec_view = perms.rfind("r-x", 0) == 0;
        if (start == reinterpret_cast<uintptr_t>(dynrec_cache.writable)) write_view = perms.rfind("rw-", 0) == 0;
    }
    EXPECT_TRUE(exec_view);
    EXPECT_TRUE(write_view);
    const auto far = [](const void* a, const void* b) {
        const intptr_t d = reinterpret_cast<intptr_t>(a) - reinterpret_cast<intptr_t>(b);
        return d < 0 ? -d : d;
    };
    const uint8_t* end = dynrec_cache.area + DYNREC_AREA_SIZE;
    for (const void* v : {static_cast<const void*>(&guest_regs), static_cast<const void*>(&cycles_left_slice),
                          static_cast<const void*>(&dynrec_running_block), static_cast<const void*>(&lazy_flags)}) {
        EXPECT_LT(far(v, dynrec_cache.area), INT32_MAX);
        EXPECT_LT(far(v, end), INT32_MAX);
    }
    // The same bytes through both views: the link stubs written at set-up read back executable.
    EXPECT_EQ(0, std::memcmp(dynrec_cache.area, dynrec_cache.writable, 0x50));
    const uint8_t stub1[] = {0xB8, 0x03, 0x00, 0x00, 0x00, 0xC3};
    EXPECT_EQ(0, std::memcmp(dynrec_link_blocks[1].code, stub1, sizeof stub1));
}

// ---- writes into translated code ----

// A machine whose code page holds one block, over the four bytes at CODE, and NOPs after it.
struct OneBlockPage {
    DynrecMachine m;
    CacheBlock* block = nullptr;
    CodePageHandlerDynRec* page = nullptr;
    OneBlockPage() {
        m.Guest({0x40, 0x41, 0x42, 0x43, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90});
        block = HandBlock(CODE, 4);
        page = CodePageOf(CODE);
    }
};

struct WriteCase {
    const char* name;
    bool checked;
    bool from_running_block;   // the write comes from the block's own translated code
    uint32_t offset;           // from the block's start; the block covers 0..3
    bool changes;
    bool result;               // what the checked write returns
    bool stored;
    bool freed;
};

TEST(DynrecCodePage, WritesFreeTheTranslationsOfTheBytesTheyChange) {
    const WriteCase cases[] = {
        {"unchecked, same value", false, false, 1, false, false, false, false},
        {"unchecked, changes code", false, false, 1, true, false, true, true},
        {"unchecked from the running block", false, true, 3, true, false, true, true},
        {"unchecked, past the code", false, false, 8, true, false, true, false},
        {"checked, same value", true, true, 2, false, false, false, false},
        {"checked hit of the running block", true, true, 2, true, true, false, true},
        {"checked, no block running", true, false, 2, true, false, true, true},
        {"checked, past the code", true, true, 8, true, false, true, false},
    };
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        OneBlockPage f;
        CacheBlock* b = f.block;
        CodePageHandlerDynRec* page = f.page;
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->page, page);
        const uint32_t at = CODE + c.offset;
        const uint8_t before = MEMORY_ReadByte(at);
        const uint8_t value = c.changes ? static_cast<uint8_t>(before ^ 0x5A) : before;
        cpu_state.exception.number = 0;
        dynrec_running_block = c.from_running_block ? b : nullptr;
        bool result = false;
        if (c.checked) result = page->TryStoreByte(at, value);
        else page->StoreByte(at, value);
        dynrec_running_block = nullptr;
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(cpu_state.exception.number, c.result ? DYNREC_SMC_EXCEPTION : 0u);
        EXPECT_EQ(MEMORY_ReadByte(at), c.stored ? value : before);
        EXPECT_EQ(b->page == nullptr, c.freed);
        EXPECT_EQ(DYNREC_FindBlock(page, CODE & 0xFFF) == nullptr, c.freed);
        const bool counted = c.changes && c.offset < 4;
        EXPECT_EQ(page->invalidation_map && page->invalidation_map[at & 0xFFF] == 1, counted);
        EXPECT_EQ(CacheInvariants(), "");
    }
}

struct WideWriteCase {
    const char* name;
    bool checked;
    bool from_running_block;
    uint32_t size;      // 2 or 4
    uint32_t offset;    // from the block's start; the block covers 0..3
    uint32_t flip;      // the bytes of the store's value that differ from memory, one bit each
    bool stored;
    bool freed;
};

// Word and dword stores compare and test every byte they cover: a change in any one of them
// counts, a code byte anywhere in them frees the block, an unchanged store does nothing.
TEST(DynrecCodePage, WideWritesCompareAndTestEveryByteTheyCover) {
    const WideWriteCase cases[] = {
        {"word, same value over code", false, false, 2, 2, 0, false, false},
        {"word, only its code byte changes", false, false, 2, 3, 1, true, true},
        {"word, only its code-free byte changes", false, false, 2, 3, 2, true, true},
        {"dword, only its high byte changes", false, false, 4, 0, 8, true, true},
        {"dword, code-free bytes of a page with a block", false, false, 4, 4, 0xF, true, false},
        {"checked word, same value", true, true, 2, 0, 0, false, false},
        {"checked dword, only its high byte hits the running block", true, true, 4, 0, 8, false, true},
        {"checked word, half code, no block running", true, false, 2, 3, 2, true, true},
        {"checked dword past the code", true, true, 4, 4, 5, true, false},
    };
    for (const WideWriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        OneBlockPage f;
        ASSERT_NE(f.block, nullptr);
        const uint32_t at = CODE + c.offset;
        const uint32_t before = c.size == 2 ? MEMORY_ReadWord(at) : MEMORY_ReadDword(at);
        uint32_t value = before;
        for (uint32_t i = 0; i < c.size; ++i)
            if (c.flip >> i & 1) value ^= 0xA5u << (8 * i);
        cpu_state.exception.number = 0;
        dynrec_running_block = c.from_running_block ? f.block : nullptr;
        bool refused = false;
        if (c.checked) {
            refused = c.size == 2 ? f.page->TryStoreWord(at, static_cast<uint16_t>(value)) : f.page->TryStoreDword(at, value);
        } else if (c.size == 2) {
            f.page->StoreWord(at, static_cast<uint16_t>(value));
        } else {
            f.page->StoreDword(at, value);
        }
        dynrec_running_block = nullptr;
        const bool hit = c.checked && c.from_running_block && c.freed;
        EXPECT_EQ(refused, hit);
        EXPECT_EQ(cpu_state.exception.number, hit ? DYNREC_SMC_EXCEPTION : 0u);
        EXPECT_EQ(c.size == 2 ? MEMORY_ReadWord(at) : MEMORY_ReadDword(at), c.stored ? value : before);
        EXPECT_EQ(f.block->page == nullptr, c.freed);
        // Only a store that changes a byte of code counts, and then every byte it covers.
        for (uint32_t i = 0; i < c.size; ++i) {
            const bool counted = c.flip != 0 && c.freed;
            EXPECT_EQ(f.page->invalidation_map && f.page->invalidation_map[(at & 0xFFF) + i] == 1, counted) << i;
        }
        EXPECT_EQ(CacheInvariants(), "");
    }
}

TEST(DynrecCodePage, ADwordWriteAtThePageEndFreesOnlyTheBlocksItsBytesOverlap) {
    DynrecMachine m;
    const uint32_t page_base = 0x5000;
    for (uint32_t i = 0xFF0; i < 0x1000; ++i) MEMORY_WriteByte(page_base + i, 0x90);
    CacheBlock* low = HandBlock(page_base + 0xFF0, 0xB);    // FF0..FFA
    CacheBlock* last = HandBlock(page_base + 0xFFF, 1);     // FFF only: the block ends the page
    ASSERT_NE(low, nullptr);
    ASSERT_NE(last, nullptr);
    MEMORY_WriteDword(page_base + 0xFFC, 0x41909090);       // FFC..FFF: only the last block
    EXPECT_NE(low->page, nullptr);
    EXPECT_EQ(last->page, nullptr);
    MEMORY_WriteDword(page_base + 0xFF8, 0x90904090);       // FF9h changes
    EXPECT_EQ(low->page, nullptr);
    EXPECT_EQ(CacheInvariants(), "");
}

struct ReleaseCase {
    const char* name;
    bool live_block;
    int writes;
    bool released;
};

TEST(DynrecCodePage, TheSixteenthWriteToCodeFreeBytesGivesAnIdlePageBack) {
    const ReleaseCase cases[] = {
        {"15 writes after the last block went", false, 15, false},
        {"16 writes after the last block went", false, 16, true},
        {"a page with a live block", true, 40, false},
    };
    for (const ReleaseCase& c : cases) {
        SCOPED_TRACE(c.name);
        DynrecMachine m;
        m.Guest({0x40, 0x40});
        CacheBlock* keep = HandBlock(CODE, 1);
        CacheBlock* gone = HandBlock(CODE + 1, 1);
        ASSERT_NE(gone, nullptr);
        CodePageHandlerDynRec* page = CodePageOf(CODE);
        if (!c.live_block) MEMORY_WriteByte(CODE, 0x48);   // frees keep
        MEMORY_WriteByte(CODE + 1, 0x48);                  // frees gone: the count starts at 16
        EXPECT_EQ(gone->page, nullptr);
        EXPECT_EQ(keep->page != nullptr, c.live_block);
        for (int i = 0; i < c.writes; ++i) MEMORY_WriteByte(CODE + 0x100 + i, static_cast<uint8_t>(i + 1));
        EXPECT_EQ(CodePageOf(CODE) == nullptr, c.released);
        if (c.released) {
            EXPECT_EQ(MEMORY_HandlerForPage(CODE >> 12), &MEMORY_RAMHandler());
            bool in_use = false;
            for (CodePageHandlerDynRec* p = dynrec_code_pages.first; p; p = p->next) in_use |= p == page;
            EXPECT_FALSE(in_use);
        }
        for (int i = 0; i < c.writes; ++i) EXPECT_EQ(MEMORY_ReadByte(CODE + 0x100 + i), i + 1);
        EXPECT_EQ(CacheInvariants(), "");
    }
}

// More translations over one byte than its count can hold: the count sticks at 255 instead of
// wrapping, so the byte still reads as code while any of them lives.
TEST(DynrecCodePage, CountsSaturateAndASaturatedByteStaysCode) {
    DynrecMachine m;
    const uint32_t base = 0x6000;
    std::vector<CacheBlock*> blocks;
    for (uint32_t k = 0; k < 300; ++k) blocks.push_back(HandBlock(base + 0x100 + k, 0x300 - k));   // all reach 3FFh
    CodePageHandlerDynRec* page = CodePageOf(base);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->code_counts[0x3FF], 255);
    for (uint32_t k = 0; k + 1 < blocks.size(); ++k) CacheBlock_Free(blocks[k]);
    EXPECT_NE(page->code_counts[0x3FF], 0);
    MEMORY_WriteByte(base + 0x3FF, 0x41);
    EXPECT_EQ(blocks.back()->page, nullptr);

    // The invalidation count of a byte rewritten under a translation 300 times stops at 255 too.
    for (int i = 0; i < 300; ++i) {
        HandBlock(base + 0x800, 1);
        MEMORY_WriteByte(base + 0x800, static_cast<uint8_t>(i + 1));
    }
    ASSERT_NE(page->invalidation_map, nullptr);
    EXPECT_EQ(page->invalidation_map[0x800], 255);
    EXPECT_EQ(CacheInvariants(), "");
}

// A record's bytes are counted 16 at a time and its last part of a stretch in one masked add:
// each of its bytes goes up by one (255 stays), and none before or after it, for every length
// left over from the 16s, at a page end too, where the rest is counted byte by byte.
TEST(DynrecCodePage, ARecordCountsEachOfItsBytesOnceAndNoneAroundIt) {
    struct Case {
        uint32_t start, length;
    };
    std::vector<Case> cases;
    for (uint32_t length = 1; length <= 40; ++length) cases.push_back({0x101, length});
    for (uint32_t length = 1; length <= 33; ++length) cases.push_back({0x1000 - length, length});   // ends at the page end
    cases.push_back({0xFE3, 16});   // its rest starts 13 bytes before the page end
    for (const Case& c : cases) {
        DynrecMachine m;
        const uint32_t base = 0x6000;
        CodePageHandlerDynRec* page = nullptr;
        ASSERT_FALSE(DYNREC_MakeCodePage(base, page));
        ASSERT_NE(page, nullptr);
        uint8_t before[PAGE_SIZE];
        for (uint32_t o = 0; o < PAGE_SIZE; ++o) before[o] = page->code_counts[o] = static_cast<uint8_t>(o % 3 == 0 ? 0xFF : o * 7);
        ASSERT_NE(HandBlock(base + c.start, c.length), nullptr);
        for (uint32_t o = 0; o < PAGE_SIZE; ++o) {
            const bool in = o >= c.start && o < c.start + c.length;
            const uint8_t want = in && before[o] != 0xFF ? before[o] + 1 : before[o];
            ASSERT_EQ(page->code_counts[o], want) << "start " << c.start << " length " << c.length << " offset " << o;
        }
    }
}

// Bytes a block reads at run time (marked in its written-before mask) were never counted: freeing
// it leaves their counts, which belong to other blocks, as they are.
TEST(DynrecCodePage, FreeingABlockLeavesTheCountsOfItsRunTimeImmediates) {
    DynrecMachine m;
    const uint32_t base = 0x7000;
    for (uint32_t i = 0; i < 8; ++i) MEMORY_WriteByte(base + i, 0xB8);
    CacheBlock* with_mask = HandBlock(base, 8);
    CodePageHandlerDynRec* page = CodePageOf(base);
    // As the decoder leaves a "mov eax, imm32" whose immediate at 3..6 is read at run time.
    with_mask->wmask = static_cast<uint8_t*>(std::calloc(64, 1));
    with_mask->wmask_start = 3;
    with_mask->wmask_length = 64;
    for (uint32_t o = 3; o < 7; ++o) {
        --page->code_counts[o];
        with_mask->wmask[o - 3] = 1;
    }
    CacheBlock* plain = HandBlock(base + 1, 7);   // 1..7
    CacheBlock_Free(with_mask);
    EXPECT_EQ(with_mask->wmask, nullptr);
    EXPECT_EQ(page->code_counts[0], 0);
    for (uint32_t o = 1; o < 8; ++o) EXPECT_EQ(page->code_counts[o], 1) << "offset " << o;
    MEMORY_WriteByte(base + 4, 0x90);
    EXPECT_EQ(plain->page, nullptr);
    EXPECT_EQ(CacheInvariants(), "");
}

struct CrossWrite {
    const char* name;
    uint32_t at;   // from the first page's base
    bool frees;
};

TEST(DynrecCodePage, ATwoPageBlockGoesWithAWriteToEitherPage) {
    const CrossWrite cases[] = {
        {"first page, its first byte", 0xFFE, true},
        {"second page, its only byte", 0x1000, true},
        {"second page, after the block", 0x1001, false},
        {"first page, before the block", 0xFFD, false},
    };
    for (const CrossWrite& c : cases) {
        SCOPED_TRACE(c.name);
        DynrecMachine m;
        const uint32_t base = 0x8000;
        for (uint32_t i = 0xFF8; i < 0x1008; ++i) MEMORY_WriteByte(base + i, 0x90);
        bool crossed = false;
        CacheBlock* b = HandBlock(base + 0xFFE, 3, {}, &crossed);
        ASSERT_TRUE(crossed);
        ASSERT_NE(b->cross, nullptr);
        CacheBlock* x = b->cross;
        EXPECT_EQ(x->page, CodePageOf(base + 0x1000));
        EXPECT_EQ(b->end, 0xFFF);
        EXPECT_EQ(x->end, 0);
        MEMORY_WriteByte(base + c.at, 0x40);
        EXPECT_EQ(b->page == nullptr, c.frees);
        EXPECT_EQ(x->page == nullptr, c.frees);
        if (c.frees) {
            EXPECT_EQ(CodePageOf(base)->code_counts[0xFFE], 0);
            EXPECT_EQ(CodePageOf(base + 0x1000)->code_counts[0], 0);
            EXPECT_EQ(CodePageOf(base + 0x1000)->buckets[0], nullptr);
        }
        EXPECT_EQ(CacheInvariants(), "");
    }
}

TEST(DynrecCodePage, DecodingIntoAPageThatCannotHoldCodeEndsTheBlockInsteadOfCrossing) {
    DynrecMachine m;
    const uint32_t last = MEMORY_PageCount() * 4096 - 2;   // the next page is past the RAM
    MEMORY_WriteWord(last, 0x9090);
    bool crossed = true;
    CacheBlock* b = HandBlock(last, 3, {}, &crossed);
    ASSERT_NE(b, nullptr);
    EXPECT_FALSE(crossed);
    EXPECT_EQ(b->cross, nullptr);
    EXPECT_EQ(b->end, 0xFFF);
    EXPECT_EQ(CacheInvariants(), "");
}

// ---- aliases and host writers ----

void MapPageTwice() {
    // Identity map of the first 4 MB, with linear page 200h sent to physical page 20h as well.
    const uint32_t pde = 0x80000 | 0x07;
    std::memcpy(GuestMemoryBase + 0x70000, &pde, 4);
    for (uint32_t p = 0; p < 1024; ++p) {
        const uint32_t pte = (p == 0x200 ? 0x20u : p) << 12 | 0x07;
        std::memcpy(GuestMemoryBase + 0x80000 + 4 * p, &pte, 4);
    }
    PAGING_SetDirectoryBase(0x70000);
    PAGING_SetEnabled(true);
}

struct AliasCase {
    const char* name;
    void (*setup)();
    uint32_t code;    // linear address of the translated byte
    uint32_t alias;   // another linear address of the same physical byte
};

TEST(DynrecCodePage, AWriteThroughAnotherLinearAliasFreesTheTranslation) {
    const AliasCase cases[] = {
        {"A20 off: page 100h over page 0", [] { MEMORY_SwitchA20(false); }, 0x0500, 0x100500},
        {"A20 off, the alias translated", [] { MEMORY_SwitchA20(false); }, 0x100600, 0x0600},
        {"paging: two linear pages over one frame", MapPageTwice, 0x20010, 0x200010},
    };
    for (const AliasCase& c : cases) {
        SCOPED_TRACE(c.name);
        DynrecMachine m;
        c.setup();
        // The alias is written (and so linked with a host pointer) before the code page exists.
        MEMORY_WriteByte(c.alias, 0x90);
        CacheBlock* b = HandBlock(c.code, 1);
        ASSERT_NE(b, nullptr);
        MEMORY_WriteByte(c.alias, 0x40);
        EXPECT_EQ(b->page, nullptr);
        EXPECT_EQ(MEMORY_ReadByte(c.code), 0x40);
        PAGING_SetEnabled(false);
        MEMORY_SwitchA20(true);
        EXPECT_EQ(CacheInvariants(), "");
    }
}

TEST(DynrecCodePage, HostWritersOfGuestMemoryFreeTheTranslationsTheyOverwrite) {
    struct Case {
        const char* name;
        void (*write)(uint32_t phys, const uint8_t* bytes, uint32_t n);
    };
    const Case cases[] = {
        {"DMA transfer into memory",
         [](uint32_t phys, const uint8_t* bytes, uint32_t n) {
             Dma8237Channel* ch = DMA_Channel(1);
             ASSERT_NE(ch, nullptr);
             ch->page_base = phys & 0xFF0000;
             ch->base_address = static_cast<uint16_t>(phys);
             ch->current_address = phys & 0xFFFF;
             ch->base_count = ch->current_count = static_cast<uint16_t>(n - 1);
             ch->auto_init = false;
             ch->masked = false;
             EXPECT_EQ(ch->WriteMemory(n, bytes), n);
         }},
        {"the copy DOS file reads and EXEC loads use",
         [](uint32_t phys, const uint8_t* bytes, uint32_t n) { MEMORY_CopyFromHost(phys, bytes, n); }},
        {"direct host store, then the notice",
         [](uint32_t phys, const uint8_t* bytes, uint32_t n) {
             std::memcpy(GuestMemoryBase + phys, bytes, n);
             DYNREC_InvalidatePhysical(phys, n);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DynrecMachine m;
        const uint32_t at = 0x30FF8;   // the write runs over a page boundary
        for (uint32_t i = 0; i < 0x20; ++i) MEMORY_WriteByte(at + i, 0x90);
        CacheBlock* first = HandBlock(at + 2, 2);
        CacheBlock* second = HandBlock(at + 0x0C, 2);   // next page
        CacheBlock* after = HandBlock(at + 0x18, 2);    // beyond the write
        ASSERT_NE(after, nullptr);
        const uint8_t data[16] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F};
        c.write(at, data, sizeof data);
        EXPECT_EQ(first->page, nullptr);
        EXPECT_EQ(second->page, nullptr);
        EXPECT_NE(after->page, nullptr);
        EXPECT_EQ(MEMORY_ReadByte(at + 0x0C), 0x4C);
        EXPECT_EQ(CacheInvariants(), "");
    }
}

// ---- the run function ----

// A guest loop with memory, stack, calls and flags, run to its HLT.
const std::initializer_list<uint8_t> kLoopProgram = {
    0xFA,                    // cli
    0xB9, 0x30, 0x00,        // mov cx, 30h
    0xB8, 0x01, 0x00,        // mov ax, 1
    0x31, 0xDB,              // xor bx, bx
    0xBE, 0x00, 0x20,        // mov si, 2000h
    // loop:
    0x01, 0xC3,              // add bx, ax
    0xD1, 0xE0,              // shl ax, 1
    0x35, 0x34, 0x12,        // xor ax, 1234h
    0x89, 0x1C,              // mov [si], bx
    0x46, 0x46,              // inc si; inc si
    0xE8, 0x05, 0x00,        // call sub
    0xE2, 0xF0,              // loop loop
    0x9C, 0x5A,              // pushf; pop dx
    0xF4,                    // hlt
    // sub:
    0x47,                    // inc di
    0x11, 0xFD,              // adc bp, di
    0xC3,                    // ret
};

struct Outcome {
    RegisterFile regs;
    std::vector<uint8_t> memory;
};

Outcome RunProgram(bool dynamic) {
    DynrecMachine m;
    m.Guest(kLoopProgram);
    CPU_SetCore(dynamic ? CORE_DYNAMIC : CORE_NORMAL);
    for (int i = 0; i < 5000 && !CPU_Halted(); ++i) {
        cycles_left_slice = 200;
        cpu_core_run();
    }
    EXPECT_TRUE(CPU_Halted());
    LazyFlags_Materialize();
    Outcome out{guest_regs, std::vector<uint8_t>(0x100)};
    MEMORY_CopyToHost(0x2000, out.memory.data(), out.memory.size());
    if (dynamic) {
        // The loop ran from blocks: the one at its start is in the cache.
        CodePageHandlerDynRec* page = CodePageOf(CODE);
        EXPECT_NE(page, nullptr);
        if (page) {
            EXPECT_NE(DYNREC_FindBlock(page, (CODE + 12) & 0xFFF), nullptr);
        }
    }
    return out;
}

TEST(DynrecRun, AGuestProgramRunsToItsHaltWithTheNormalCoresResult) {
    const Outcome normal = RunProgram(false);
    const Outcome dynamic = RunProgram(true);
    const uint32_t* a = &normal.regs.eax;
    const uint32_t* b = &dynamic.regs.eax;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(a[i], b[i]) << "register " << i;
    EXPECT_EQ(normal.regs.flags, dynamic.regs.flags);
    EXPECT_EQ(normal.memory, dynamic.memory);
    EXPECT_EQ(normal.regs.ecx, 0u);   // the loop did run out
}

// A machine's end frees every translation and starts the ring again: each machine finds the
// whole block space one free record, as the first one did, and runs the program the same.
TEST(DynrecRun, AMachinesEndLeavesTheCacheAsItStarted) {
    std::vector<Outcome> outcomes;
    for (int machine = 0; machine < 3; ++machine) {
        {
            DynrecMachine m;
            EXPECT_EQ(dynrec_cache.active, dynrec_cache.first) << "machine " << machine;
            EXPECT_EQ(dynrec_cache.first->code, dynrec_cache.area + DYNREC_AREA_STUBS);
            EXPECT_EQ(dynrec_cache.first->size, DYNREC_BLOCK_SPACE);
            EXPECT_EQ(dynrec_cache.first->next, nullptr);
            EXPECT_EQ(dynrec_cache.first->page, nullptr);
        }
        outcomes.push_back(RunProgram(true));
    }
    for (const Outcome& o : outcomes) {
        EXPECT_EQ(o.regs.ebx, outcomes[0].regs.ebx);
        EXPECT_EQ(o.memory, outcomes[0].memory);
    }
}

TEST(DynrecRun, ASliceOfNoCyclesRunsNoGuestCode) {
    DynrecMachine m;
    m.Guest({0x40, 0xF4});   // inc ax; hlt
    guest_regs.eax = 7;
    EXPECT_EQ(CpuMachine::Run(0), 0);
    EXPECT_EQ(guest_regs.eax, 7u);
    EXPECT_EQ(guest_regs.eip, CODE);
    EXPECT_NE(DYNREC_FindBlock(CodePageOf(CODE), CODE & 0xFFF), nullptr);   // entered, then left at once
    EXPECT_EQ(CpuMachine::Run(1), 0);
    EXPECT_EQ(guest_regs.eax, 8u);
}

struct FlagsCase {
    const char* name;
    uint64_t flags;
    uint16_t pending;
    bool trap;
    int32_t cycles_after;   // of a slice of 100
};

// A block that returns BR_FLAGS, as an IRET does, over the guest's "inc ax".
TEST(DynrecRun, ReloadedFlagsTrapOnTFAndLeaveForAPendingInterrupt) {
    const FlagsCase cases[] = {
        {"TF set: the trap runner is installed", 0x0102, 0, true, 99},
        {"IF set and an interrupt pending: the slice ends", 0x0202, 1, false, 99},
        {"IF set, nothing pending: blocks go on", 0x0202, 0, false, 0},
        {"IF clear, an interrupt pending: blocks go on", 0x0002, 1, false, 0},
    };
    for (const FlagsCase& c : cases) {
        SCOPED_TRACE(c.name);
        DynrecMachine m;
        m.Guest({0x40, 0x40});
        CpuMachine::Vector(1, 0, 0x3000);
        MEMORY_WriteByte(0x3000, 0xF4);
        HandBlock(CODE, 1, [](HostCode& h, CacheBlock* b) {
            h.Entry(b);
            h.SubCycles(1);
            h.Return(BR_FLAGS);
        });
        guest_regs.flags = c.flags;
        guest_regs.eax = 0;
        PIC_PendingMask = c.pending;
        EXPECT_EQ(CpuMachine::Run(100), 0);
        PIC_PendingMask = 0;
        EXPECT_EQ(cycles_left_slice, c.cycles_after);
        EXPECT_EQ(cpu_core_run == CoreDynrec_TrapRun, c.trap);
        if (c.trap) {
            // One instruction in the interpreter, the debug trap, the dynamic core back.
            cpu_core_run();
            EXPECT_EQ(guest_regs.eax, 1u);
            EXPECT_EQ(guest_regs.eip, 0x3000u);
            EXPECT_EQ(MEMORY_ReadWord(CpuMachine::STACK - 6), CODE + 1);   // the trap's return address
            EXPECT_EQ(cpu_core_run, CoreDynrec_Run);
        }
    }
}

TEST(DynrecRun, TheCallbackEscapeReturnsItsNumberWithTheFlagsMaterialised) {
    DynrecMachine m;
    m.Guest({0x90});
    HandBlock(CODE, 1, [](HostCode& h, CacheBlock* b) {
        h.Entry(b);
        h.Callback(0x1234);
        h.SubCycles(1);
        h.Return(BR_CALLBACK);
    });
    // A pending 8-bit SUB of 1 - 2: carry, sign and adjust set, zero clear.
    lazy_flags.op1 = 1;
    lazy_flags.op2 = 2;
    lazy_flags.result = 0xFF;
    lazy_flags.kind = LF_SUB8;
    guest_regs.flags = 0x0002;
    EXPECT_EQ(CpuMachine::Run(10), 0x1234);
    EXPECT_EQ(guest_regs.flags & (FLAG_CF | FLAG_ZF | FLAG_SF | FLAG_AF), FLAG_CF | FLAG_SF | FLAG_AF);
    EXPECT_EQ(lazy_flags.kind, LF_NONE);
}

// Block A at CODE leaves through exit 0 to CODE+1, where block B returns a callback.
TEST(DynrecRun, ExitsLinkToTheirTargetAndUnlinkWhenTheTargetGoes) {
    DynrecMachine m;
    m.Guest({0x90, 0x90, 0xF4});
    CacheBlock* a = HandBlock(CODE, 1, [](HostCode& h, CacheBlock* b) {
        h.Entry(b);
        h.AddEip(1);
        h.SubCycles(1);
        h.Link(b, 0);
    });
    CacheBlock* b = HandBlock(CODE + 1, 1, [](HostCode& h, CacheBlock* self) {
        h.Entry(self);
        h.Callback(55);
        h.SubCycles(1);
        h.Return(BR_CALLBACK);
    });
    EXPECT_EQ(a->link[0].to, &dynrec_link_blocks[0]);
    EXPECT_EQ(CpuMachine::Run(10), 55);
    EXPECT_EQ(a->link[0].to, b);
    EXPECT_EQ(b->link[0].from, a);
    EXPECT_EQ(CacheInvariants(), "");
    guest_regs.eip = CODE;
    EXPECT_EQ(CpuMachine::Run(10), 55);   // through the link
    EXPECT_EQ(cycles_left_slice, 8);

    // B's byte becomes inc ax: B goes, A's exit returns to the run function again, and the new
    // translation there runs the new instruction and hands the HLT after it to the interpreter.
    MEMORY_WriteByte(CODE + 1, 0x40);
    EXPECT_EQ(b->page, nullptr);
    EXPECT_EQ(a->link[0].to, &dynrec_link_blocks[0]);
    EXPECT_EQ(CacheInvariants(), "");
    guest_regs.eip = CODE;
    guest_regs.eax = 0;
    CpuMachine::Run(10);
    EXPECT_EQ(guest_regs.eax, 1u);
    EXPECT_EQ(guest_regs.eip, CODE + 3);
    EXPECT_TRUE(CPU_Halted());
}

// A lookup exit's routine (what a RET calls when its prediction does not hold) predicts the block
// it found for the running block, over the prediction before; freeing the target or the block
// itself forgets the prediction, and a block that freed itself while it ran predicts nothing.
TEST(DynrecRun, ALookupExitPredictsItsTargetUntilEitherBlockGoes) {
    DynrecMachine m;
    m.Guest({0x90, 0x90, 0x90});
    CacheBlock* a = HandBlock(CODE, 1);
    CacheBlock* b = HandBlock(CODE + 1, 1);
    CacheBlock* c = HandBlock(CODE + 2, 1);
    constexpr int P = DYNREC_PREDICTED_LINK;
    auto lookup_from = [](CacheBlock* running, uint32_t eip) {
        guest_regs.eip = eip;
        MEMORY_ReadByte(eip);   // the page linked, as after a block ran
        dynrec_running_block = running;
        const uint8_t* code = DYNREC_NextBlockCode();
        dynrec_running_block = nullptr;
        return code;
    };
    EXPECT_EQ(a->predicted, DYNREC_NO_PREDICTION);
    EXPECT_EQ(lookup_from(a, CODE + 1), b->code);
    EXPECT_EQ(a->link[P].to, b);
    EXPECT_EQ(b->link[P].from, a);
    EXPECT_EQ(a->predicted, CODE + 1);
    EXPECT_EQ(a->predicted_entry, &paging_state.read_handler[CODE >> 12]);
    EXPECT_EQ(lookup_from(a, CODE + 2), c->code);   // the target changed
    EXPECT_EQ(a->link[P].to, c);
    EXPECT_EQ(b->link[P].from, nullptr);
    EXPECT_EQ(a->predicted, CODE + 2);
    EXPECT_EQ(CacheInvariants(), "");
    CacheBlock_Free(c);
    EXPECT_EQ(a->link[P].to, &dynrec_link_blocks[P]);
    EXPECT_EQ(a->predicted, DYNREC_NO_PREDICTION);
    EXPECT_EQ(lookup_from(a, CODE + 1), b->code);
    CacheBlock_Free(a);
    EXPECT_EQ(b->link[P].from, nullptr);
    EXPECT_EQ(lookup_from(a, CODE + 1), b->code);   // freed while it ran: found, not predicted
    EXPECT_EQ(b->link[P].from, nullptr);
    EXPECT_EQ(CacheInvariants(), "");
}

// The block of "mov byte [1000h], 40h" at 1000h, whose checked store hits its own first byte:
// the store is refused, the block leaves through its exception exit with BR_SMC, and the
// interpreter redoes the instruction.
TEST(DynrecRun, ACheckedWriteIntoTheRunningBlockIsRedoneByTheInterpreter) {
    DynrecMachine m;
    m.Guest({0xC6, 0x06, 0x00, 0x10, 0x40, 0xF4});
    CacheBlock* b = HandBlock(CODE, 5, [](HostCode& h, CacheBlock* self) {
        h.Entry(self);
        h.Call(reinterpret_cast<const void*>(&MEMORY_TryWriteWord), CODE, 0x0640);
        h.Bytes({0x84, 0xC0, 0x74, 0x1F});   // test al, al; jz past the exception exit
        h.Call(reinterpret_cast<const void*>(&DYNREC_ExceptionExit), 0, 1);   // 31 bytes with the ret
        h.Byte(0xC3);
        h.AddEip(5);
        h.SubCycles(1);
        h.Return(BR_NEXT);
    });
    cycles_left_slice = 10;
    cycles_banked = 0;
    EXPECT_EQ(cpu_core_run(), 0);
    EXPECT_EQ(b->page, nullptr);
    EXPECT_EQ(MEMORY_ReadByte(CODE), 0x40);
    EXPECT_EQ(MEMORY_ReadByte(CODE + 1), 0x06);
    EXPECT_EQ(guest_regs.eip, CODE + 5);
    EXPECT_EQ(cpu_state.exception.number, 0u);
    EXPECT_EQ(cycles_banked, 9);   // the block's one instruction charged, the rest banked
    EXPECT_EQ(CodePageOf(CODE)->invalidation_map[CODE & 0xFFF], 1);
}

// A block whose own write frees it still runs to its exit, but its exit is not linked: its record
// may be reused for another translation before the target goes.
TEST(DynrecRun, ABlockThatFreedItselfIsNotLinked) {
    DynrecMachine m;
    m.Guest({0x90, 0x90});
    CacheBlock* a = HandBlock(CODE, 1, [](HostCode& h, CacheBlock* b) {
        h.Entry(b);
        h.GuestWrite(CODE, 0x41);
        h.AddEip(1);
        h.SubCycles(1);
        h.Link(b, 0);
    });
    CacheBlock* b = HandBlock(CODE + 1, 1, [](HostCode& h, CacheBlock* self) {
        h.Entry(self);
        h.Callback(55);
        h.SubCycles(1);
        h.Return(BR_CALLBACK);
    });
    EXPECT_EQ(CpuMachine::Run(10), 55);
    EXPECT_EQ(MEMORY_ReadByte(CODE), 0x41);
    EXPECT_EQ(a->page, nullptr);
    EXPECT_EQ(a->link[0].to, &dynrec_link_blocks[0]);
    EXPECT_EQ(b->link[0].from, nullptr);
    EXPECT_EQ(CacheInvariants(), "");
}

TEST(DynrecRun, ABlockOfAnotherModeIsNeverRunOrLinked) {
    DynrecMachine m;
    m.Guest({0x40, 0x90});
    CacheBlock* stale = HandBlock(CODE, 1, [](HostCode& h, CacheBlock* b) {
        h.Entry(b);
        h.Callback(99);
        h.SubCycles(1);
        h.Return(BR_CALLBACK);
    });
    stale->mode_tag ^= DYNREC_ModeTag(false, true, false, 0);   // translated under PE
    guest_regs.eax = 0;
    EXPECT_NE(CpuMachine::Run(1), 99);
    EXPECT_EQ(guest_regs.eax, 1u);          // the interpreter ran inc ax
    EXPECT_EQ(stale->page, nullptr);        // freed before the new translation
    CacheBlock* now = DYNREC_FindBlock(CodePageOf(CODE), CODE & 0xFFF);
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->mode_tag, DYNREC_CurrentModeTag());
    // The link lookup refuses it the same way.
    now->mode_tag ^= 1;
    guest_regs.eip = CODE;
    dynrec_running_block = now;
    EXPECT_EQ(DYNREC_LinkNext(BR_LINK0), nullptr);
    dynrec_running_block = nullptr;
    EXPECT_EQ(CacheInvariants(), "");
}

TEST(DynrecRun, AStartByteRewrittenFourTimesIsInterpretedInPlace) {
    DynrecMachine m;
    m.Guest({0x40, 0xF4});
    for (uint8_t v : {0x41, 0x42, 0x43, 0x40}) {
        HandBlock(CODE, 1);
        MEMORY_WriteByte(CODE, v);
    }
    CodePageHandlerDynRec* page = CodePageOf(CODE);
    ASSERT_NE(page->invalidation_map, nullptr);
    EXPECT_EQ(page->invalidation_map[CODE & 0xFFF], 4);
    guest_regs.eax = 0;
    CpuMachine::Run(1);
    EXPECT_EQ(guest_regs.eax, 1u);
    EXPECT_EQ(DYNREC_FindBlock(page, CODE & 0xFFF), nullptr);   // never translated again
}

struct ExceptionCase {
    const char* name;
    uint32_t number;
    uint32_t result;
    uint32_t eip_after;
};

TEST(DynrecRun, TheExceptionExitRaisesTheRecordedFaultOrReportsARewrittenBlock) {
    const ExceptionCase cases[] = {
        {"the block rewrote itself", DYNREC_SMC_EXCEPTION, BR_SMC, CODE + 3},
        {"a recorded #GP goes to its handler", EXC_GP, BR_NEXT, 0x4000},
    };
    for (const ExceptionCase& c : cases) {
        SCOPED_TRACE(c.name);
        DynrecMachine m;
        CpuMachine::Vector(EXC_GP, 0, 0x4000);
        guest_regs.eip = CODE;
        cycles_left_slice = 50;
        cpu_state.exception.number = c.number;
        cpu_state.exception.error_code = 0;
        EXPECT_EQ(DYNREC_ExceptionExit(3, 2), c.result);
        EXPECT_EQ(guest_regs.eip, c.eip_after);
        EXPECT_EQ(cycles_left_slice, 48);
        cpu_state.exception.number = 0;
    }
}

}  // namespace
