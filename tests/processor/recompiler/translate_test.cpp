// The block decoder and the translators: where blocks end, what they read at run time, how the
// dead-flag rewrite leaves their code, and the guest-visible edge cases, each run on the dynamic
// core and on the normal core from one start state and compared (registers, materialised FLAGS,
// segments and the first 1 MB + 64 KB of memory).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "../cpu_support.h"
#include "bridge/claims.h"
#include "bridge/zellib.h"
#include "chipset/ports.h"
#include "processor/recompiler/dynrec.h"
#include "processor/recompiler/decoder.h"
#include "processor/recompiler/dynrec_internal.h"
#include "processor/recompiler/routines.h"

namespace {

constexpr uint32_t CODE = CpuMachine::CODE;

struct Outcome {
    RegisterFile regs{};
    SegmentCache segs{};
    std::vector<uint8_t> memory;
    bool halted = false;
};

// Runs on the core until it halts; inspect (when given) sees the machine before it goes away.
Outcome RunOn(CpuCoreKind core, const std::function<void(CpuMachine&)>& setup,
              const std::function<void()>& inspect = {}) {
    CpuMachine m;
    setup(m);
    if (core == CORE_DYNAMIC) DYNREC_CacheInit(true);
    dynrec_running_block = nullptr;
    CPU_SetCore(core);
    Outcome o;
    o.halted = CpuMachine::RunToHalt();
    LazyFlags_Materialize();
    o.regs = guest_regs;
    o.segs = guest_segs;
    o.memory.assign(MEMORY_HostBase(), MEMORY_HostBase() + 0x110000);
    if (inspect) inspect();
    return o;
}

// What differs between the two outcomes; "" when nothing does.
std::string Differences(const Outcome& normal, const Outcome& dynamic) {
    std::ostringstream d;
    static const char* const names[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    const uint32_t* a = &normal.regs.eax;
    const uint32_t* b = &dynamic.regs.eax;
    for (int i = 0; i < 8; ++i)
        if (a[i] != b[i]) d << names[i] << " " << std::hex << a[i] << " vs " << b[i] << "; ";
    if (normal.regs.eip != dynamic.regs.eip) d << "eip " << std::hex << normal.regs.eip << " vs " << dynamic.regs.eip << "; ";
    if (normal.regs.flags != dynamic.regs.flags)
        d << "flags " << std::hex << normal.regs.flags << " vs " << dynamic.regs.flags << "; ";
    for (int s = 0; s < 6; ++s) {
        if ((normal.segs.selector[s] & 0xFFFF) != (dynamic.segs.selector[s] & 0xFFFF) ||
            normal.segs.base[s] != dynamic.segs.base[s])
            d << "segment " << s << "; ";
    }
    if (normal.halted != dynamic.halted) d << "halted " << normal.halted << " vs " << dynamic.halted << "; ";
    for (size_t i = 0; i < normal.memory.size(); ++i) {
        if (i >= 0x46C && i < 0x471) continue;   // the BIOS tick count starts from the host clock
        if (normal.memory[i] != dynamic.memory[i]) {
            d << "memory at " << std::hex << i << " " << int{normal.memory[i]} << " vs " << int{dynamic.memory[i]} << "; ";
            break;
        }
    }
    return d.str();
}

Outcome last_dynamic;   // the dynamic core's outcome of the last Compare

// Both cores from the same setup; returns the differences.
std::string Compare(const std::function<void(CpuMachine&)>& setup, const std::function<void()>& inspect = {}) {
    const Outcome normal = RunOn(CORE_NORMAL, setup);
    last_dynamic = RunOn(CORE_DYNAMIC, setup, inspect);
    EXPECT_TRUE(normal.halted);
    return Differences(normal, last_dynamic);
}

uint32_t DynamicDword(uint32_t at) {
    uint32_t v;
    std::memcpy(&v, last_dynamic.memory.data() + at, 4);
    return v;
}

// Real mode without paging: the linear page is the physical one.
CodePageHandlerDynRec* CodePage(uint32_t linear) {
    PageHandler* h = MEMORY_HandlerForPage(linear >> 12);
    return (h->flags & PH_CODE) ? static_cast<CodePageHandlerDynRec*>(h) : nullptr;
}

CacheBlock* BlockAt(uint32_t linear) {
    CodePageHandlerDynRec* page = CodePage(linear);
    return page ? DYNREC_FindBlock(page, linear & 0xFFF) : nullptr;
}

// Bytes of the block's main record from start to end, inclusive.
uint32_t DecodedBytes(const CacheBlock* b) { return b ? uint32_t{b->end} - b->start + 1u : 0; }

// Whether the block's host code holds pattern, -1 matching any byte (a RIP-relative displacement).
bool HostCodeMatches(const CacheBlock* b, const std::vector<int>& pattern) {
    for (uint64_t i = 0; i + pattern.size() <= b->size; ++i) {
        bool all = true;
        for (size_t j = 0; j < pattern.size() && all; ++j) all = pattern[j] < 0 || b->code[i + j] == pattern[j];
        if (all) return true;
    }
    return false;
}

void WriteCode(const std::vector<uint8_t>& bytes, uint32_t at) {
    for (size_t i = 0; i < bytes.size(); ++i) MEMORY_WriteByte(at + static_cast<uint32_t>(i), bytes[i]);
}

std::vector<uint8_t> Repeat(uint8_t byte, size_t n, std::vector<uint8_t> tail) {
    std::vector<uint8_t> v(n, byte);
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
}

TEST(DynrecTranslate, BlocksEndAfter32InstructionsAndOneMoreAfterSti) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        uint32_t first_block_bytes;
    };
    std::vector<uint8_t> sti_32nd = Repeat(0x90, 31, {0xFB});
    for (int i = 0; i < 8; ++i) sti_32nd.push_back(0x40);
    sti_32nd.push_back(0xF4);
    const std::vector<Case> cases = {
        {"40 x INC AX", Repeat(0x40, 40, {0xF4}), 32},
        {"31 NOPs, STI, 8 x INC AX", sti_32nd, 33},
        {"31 x INC AX, POP SS, INC AX", [] {
             std::vector<uint8_t> v = Repeat(0x40, 31, {0x17, 0x40, 0x40, 0xF4});
             return v;
         }(), 33},
    };
    for (const Case& c : cases) {
        uint32_t first = 0;
        bool second = false;
        const std::string diff = Compare([&](CpuMachine& m) { m.Code(c.code); },
                                         [&] {
                                             first = DecodedBytes(BlockAt(CODE));
                                             second = BlockAt(CODE + c.first_block_bytes) != nullptr;
                                         });
        EXPECT_EQ(diff, "") << c.what;
        EXPECT_EQ(first, c.first_block_bytes) << c.what;
        EXPECT_TRUE(second) << c.what << ": the next block starts where the first ended";
    }
}

TEST(DynrecTranslate, ABlockAtFFEhRunsOnIntoTheNextPageAndGoesWithAWriteToEither) {
    for (uint32_t write_at : {0x1FFFu, 0x2000u}) {
        CacheBlock* block = nullptr;
        bool crossed = false, freed = false;
        const std::string diff = Compare(
            [](CpuMachine& m) { m.Code({0xB8, 0x34, 0x12, 0x43, 0xF4}, 0x1FFE); },
            [&] {
                block = BlockAt(0x1FFE);
                crossed = block && block->cross != nullptr && block->cross->page == CodePage(0x2000);
                MEMORY_WriteByte(write_at, 0x56);
                freed = block && block->page == nullptr;
            });
        EXPECT_EQ(diff, "");
        EXPECT_TRUE(crossed);
        EXPECT_TRUE(freed) << "write at " << std::hex << write_at;
    }
}

// Each fetch width (opcode, prefix, ModRM, SIB, displacements, immediates of 1, 2 and 4 bytes)
// at every split of its instruction by a page end: the instruction starts up to one byte after
// the end and ends up to one byte before it, with INC DI before it in the first page and HLT after
// it. The normal core's results, and the block goes on into the next page exactly when one of its
// bytes lies there (the fetches count them as its code). No instruction ends in a prefix byte, so
// that one read again from the wrong place shows.
TEST(DynrecTranslate, EveryFetchWidthAtEachPlaceAroundAPageEndGivesTheNormalCoresResults) {
    struct Case {
        const char* what;
        std::vector<uint8_t> insn;
    };
    const std::vector<Case> cases = {
        {"mov ax, imm16", {0xB8, 0x34, 0x12}},
        {"mov eax, imm32 (66h)", {0x66, 0xB8, 0x78, 0x56, 0x34, 0x12}},
        {"add ax, imm16", {0x05, 0x34, 0x92}},
        {"add bx, imm16 (81h)", {0x81, 0xC3, 0x01, 0x80}},
        {"and si, imm8 (83h)", {0x83, 0xE6, 0x7D}},
        {"shl dx, imm8", {0xC1, 0xE2, 0x03}},
        {"xor cx, ax", {0x31, 0xC1}},
        {"xor ecx, eax (66h)", {0x66, 0x31, 0xC1}},
        {"mov bx, dx", {0x8B, 0xDA}},
        {"mov ax, [bx+disp8]", {0x8B, 0x47, 0x10}},
        {"add ax, [bx+disp16]", {0x03, 0x87, 0x00, 0x30}},
        {"add word [bx+disp8], imm8", {0x83, 0x47, 0x10, 0x05}},
        {"mov al, [moffs16]", {0xA0, 0x02, 0x30}},
        {"mov al, es:[bx] (26h)", {0x26, 0x8A, 0x07}},
        {"mov ecx, [eax*2+disp32] (67h 66h, SIB)", {0x67, 0x66, 0x8B, 0x0C, 0x45, 0x00, 0x30, 0x00, 0x00}},
        {"imul ax, bx, imm16", {0x69, 0xC3, 0x34, 0x12}},
        {"movzx dx, byte [bx] (0Fh)", {0x0F, 0xB6, 0x17}},
        {"rep stosb (F3h)", {0xF3, 0xAA}},
    };
    for (const Case& c : cases) {
        const auto length = static_cast<uint32_t>(c.insn.size());
        for (uint32_t back = 0; back <= length + 1; ++back) {
            const uint32_t at = 0x2000 - back;
            std::vector<uint8_t> code(length + 2, 0x47);   // inc di, the instruction, hlt
            std::copy(c.insn.begin(), c.insn.end(), code.begin() + 1);
            code.back() = 0xF4;
            bool crossed = false;
            const std::string diff = Compare(
                [&](CpuMachine& m) {
                    for (uint32_t i = 0; i < 0x40; ++i) MEMORY_WriteByte(0x3000 + i, static_cast<uint8_t>(i * 37 + 11));
                    m.Code(code, at - 1);
                    guest_regs.eax = 0x10, guest_regs.ebx = 0x3004, guest_regs.ecx = 3, guest_regs.edi = 0x3020;
                    guest_regs.edx = 0x8765, guest_regs.esi = 0x5A5B;
                },
                [&] {
                    const CacheBlock* b = BlockAt(at - 1);
                    crossed = b != nullptr && b->cross != nullptr && b->cross->page == CodePage(0x2000);
                });
            EXPECT_EQ(diff, "") << c.what << " at " << std::hex << at;
            EXPECT_EQ(crossed, back <= length) << c.what << " at " << std::hex << at;
        }
    }
}

// A byte rewritten four times is interpreted wherever an instruction's first bytes are fetched:
// after a prefix, as the first byte of the next page, and after a prefix at the page end. The
// block before it ends at that byte (which it fetched in the next page), and its instruction never
// starts a block.
TEST(DynrecTranslate, AnOpcodeRewrittenFourTimesIsInterpretedAfterAPrefixAndAcrossAPageEnd) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;   // at start; the byte at start + rewrite changes between 41h and 43h
        uint32_t start, rewrite;
        uint32_t insn;         // where the interpreted instruction starts (from start)
        uint32_t main_bytes, next_bytes;   // the first block's bytes in its first page and in the next
    };
    const std::vector<Case> cases = {
        {"inc ecx after 66h", {0x40, 0x66, 0x41, 0xF4}, 0x1800, 2, 1, 2, 0},
        {"the next page's first byte", {0x40, 0x41, 0xF4}, 0x1FFF, 1, 1, 1, 1},
        {"after 66h at the page end", {0x40, 0x66, 0x41, 0xF4}, 0x1FFE, 2, 1, 2, 1},
    };
    for (const Case& c : cases) {
        struct Result {
            RegisterFile regs;
            uint32_t main_bytes, next_bytes;
            bool block_at_insn;
        };
        auto run = [&c](CpuCoreKind core) {
            CpuMachine m;
            m.Code(c.code, c.start);
            for (int round = 0; round < 5; ++round) {
                guest_regs.eip = c.start;
                DYNREC_CacheInit(core == CORE_DYNAMIC);
                CPU_SetCore(core);
                EXPECT_TRUE(CpuMachine::RunToHalt()) << c.what;
                if (round < 4) MEMORY_WriteByte(c.start + c.rewrite, round % 2 == 0 ? 0x43 : 0x41);
            }
            const CacheBlock* b = BlockAt(c.start);
            return Result{guest_regs, DecodedBytes(b), b && b->cross ? DecodedBytes(b->cross) : 0,
                          BlockAt(c.start + c.insn) != nullptr};
        };
        const Result normal = run(CORE_NORMAL);
        const Result dynamic = run(CORE_DYNAMIC);
        EXPECT_EQ(dynamic.regs.eax, 5u) << c.what;
        EXPECT_EQ(dynamic.regs.ecx, normal.regs.ecx) << c.what;
        EXPECT_EQ(dynamic.regs.ebx, normal.regs.ebx) << c.what;
        EXPECT_EQ(dynamic.main_bytes, c.main_bytes) << c.what;
        EXPECT_EQ(dynamic.next_bytes, c.next_bytes) << c.what;
        EXPECT_FALSE(dynamic.block_at_insn) << c.what;
    }
}

// INC AX; INC r; HLT with the second byte rewritten between runs: after the fourth change the
// block before it ends there and the byte is interpreted on every visit.
TEST(DynrecTranslate, AnInstructionRewrittenFourTimesIsInterpreted) {
    struct Result {
        uint32_t eax, ebx, ecx, block_bytes;
        bool block_at_rewritten;
    };
    auto run = [](CpuCoreKind core) {
        CpuMachine m;
        m.Code({0x40, 0x43, 0xF4});
        Result r{};
        for (int round = 0; round < 5; ++round) {
            guest_regs.eip = CODE;
            DYNREC_CacheInit(core == CORE_DYNAMIC);
            CPU_SetCore(core);
            EXPECT_TRUE(CpuMachine::RunToHalt());
            if (round < 4) MEMORY_WriteByte(CODE + 1, round % 2 == 0 ? 0x41 : 0x43);
        }
        r = {guest_regs.eax, guest_regs.ebx, guest_regs.ecx, DecodedBytes(BlockAt(CODE)), BlockAt(CODE + 1) != nullptr};
        return r;
    };
    const Result normal = run(CORE_NORMAL);
    const Result dynamic = run(CORE_DYNAMIC);
    EXPECT_EQ(dynamic.eax, 5u);
    EXPECT_EQ(dynamic.eax, normal.eax);
    EXPECT_EQ(dynamic.ebx, normal.ebx);
    EXPECT_EQ(dynamic.ecx, normal.ecx);
    EXPECT_EQ(dynamic.block_bytes, 1u) << "only INC AX is translated";
    EXPECT_FALSE(dynamic.block_at_rewritten);
}

// MOV EAX, imm32 whose immediate was rewritten once: the next translation reads it at run time,
// and later rewrites reach the block without freeing it.
TEST(DynrecTranslate, ARewrittenImmediateIsReadAtRunTime) {
    auto run = [](CpuCoreKind core, CacheBlock** kept, bool* masked, bool* alive) {
        CpuMachine m;
        m.Code({0x66, 0xB8, 0x78, 0x56, 0x34, 0x12, 0xF4});
        DYNREC_CacheInit(core == CORE_DYNAMIC);
        CPU_SetCore(core);
        EXPECT_TRUE(CpuMachine::RunToHalt());
        MEMORY_WriteByte(CODE + 3, 0x11);
        guest_regs.eip = CODE;
        CPU_SetCore(core);
        EXPECT_TRUE(CpuMachine::RunToHalt());
        CacheBlock* b = BlockAt(CODE);
        if (masked) *masked = b && b->wmask != nullptr;
        MEMORY_WriteByte(CODE + 4, 0x22);
        MEMORY_WriteByte(CODE + 2, 0x99);
        if (alive) *alive = b && b->page != nullptr && BlockAt(CODE) == b;
        if (kept) *kept = b;
        guest_regs.eip = CODE;
        CPU_SetCore(core);
        EXPECT_TRUE(CpuMachine::RunToHalt());
        return guest_regs.eax;
    };
    bool masked = false, alive = false;
    CacheBlock* block = nullptr;
    EXPECT_EQ(run(CORE_NORMAL, nullptr, nullptr, nullptr), 0x12221199u);
    EXPECT_EQ(run(CORE_DYNAMIC, &block, &masked, &alive), 0x12221199u);
    EXPECT_TRUE(masked);
    EXPECT_TRUE(alive) << "the block survives writes to its run-time immediate";
}

// Each kind of immediate that can be read at run time, rewritten once and then again: the second
// translation reads it from guest memory, so the next rewrite reaches the block without freeing
// it. Where the immediate crosses the page end it is compiled in and each rewrite frees the block.
// Every step ends as on the normal core.
TEST(DynrecTranslate, EachRunTimeImmediateFollowsItsRewritesInPlaceAndIsCompiledInAcrossAPageEnd) {
    struct Case {
        const char* what;
        std::vector<uint8_t> insn;
        uint32_t imm_at;   // the immediate's offset in insn; its first byte is rewritten
    };
    const std::vector<Case> cases = {
        {"mov ax, imm16", {0xB8, 0x34, 0x12}, 1},
        {"mov eax, imm32", {0x66, 0xB8, 0x78, 0x56, 0x34, 0x12}, 2},
        {"add ax, imm16", {0x05, 0x34, 0x92}, 1},
        {"and bx, imm16 (81h)", {0x81, 0xE3, 0xF0, 0x7F}, 2},
        {"add eax, imm32 (66h 05h)", {0x66, 0x05, 0x01, 0x00, 0x01, 0x80}, 2},
        {"mov ecx, [disp32]", {0x67, 0x66, 0x8B, 0x0D, 0x00, 0x30, 0x00, 0x00}, 4},
        {"mov dx, [ebx+disp32]", {0x67, 0x8B, 0x93, 0x00, 0x31, 0x00, 0x00}, 3},
        {"mov [moffs32], al", {0x67, 0xA2, 0x40, 0x30, 0x00, 0x00}, 2},
    };
    struct Result {
        RegisterFile regs{};
        std::vector<uint8_t> data;
        bool masked = false, alive = false;
    };
    for (const Case& c : cases) {
        for (const bool across : {false, true}) {
            const uint32_t at = across ? 0x1FFF - c.imm_at : CODE;   // across: the immediate from FFFh
            auto run = [&](CpuCoreKind core) {
                CpuMachine m;
                for (uint32_t i = 0; i < 0x200; ++i) MEMORY_WriteByte(0x3000 + i, static_cast<uint8_t>(i * 29 + 7));
                std::vector<uint8_t> code = c.insn;
                code.push_back(0xF4);
                m.Code(code, at);
                guest_regs.eax = 0x1111, guest_regs.ebx = 0x0F0F;
                DYNREC_CacheInit(core == CORE_DYNAMIC);
                Result r;
                for (int round = 0; round < 3; ++round) {
                    if (round > 0) MEMORY_WriteByte(at + c.imm_at, static_cast<uint8_t>(0x11 * round));
                    if (round == 2) {
                        const CacheBlock* b = BlockAt(at);
                        r.alive = b != nullptr && b->page != nullptr;
                    }
                    guest_regs.eip = at;
                    CPU_SetCore(core);
                    EXPECT_TRUE(CpuMachine::RunToHalt()) << c.what;
                    if (round == 1) {
                        const CacheBlock* b = BlockAt(at);
                        r.masked = b != nullptr && b->wmask != nullptr;
                    }
                }
                LazyFlags_Materialize();
                r.regs = guest_regs;
                r.data.assign(MEMORY_HostBase() + 0x3000, MEMORY_HostBase() + 0x3200);
                return r;
            };
            const Result normal = run(CORE_NORMAL);
            const Result dynamic = run(CORE_DYNAMIC);
            const char* where = across ? " across the page end" : " inside the page";
            for (unsigned i = 0; i < 8; ++i)
                EXPECT_EQ((&dynamic.regs.eax)[i], (&normal.regs.eax)[i]) << c.what << where << ": register " << i;
            EXPECT_EQ(dynamic.regs.flags, normal.regs.flags) << c.what << where;
            EXPECT_EQ(dynamic.data, normal.data) << c.what << where;
            EXPECT_EQ(dynamic.masked, !across) << c.what << where;
            EXPECT_EQ(dynamic.alive, !across) << c.what << where;
        }
    }
}

// A block's bytes are counted as code once it is decoded, in both of its pages: every byte it
// fetched once, a run-time immediate not at all, and a write to either page takes them all back.
TEST(DynrecTranslate, ABlocksBytesAreCountedAsCodeInBothPagesExceptItsRunTimeImmediate) {
    CpuMachine m;
    // MOV EAX, imm32 at 1FF9h (the immediate at 1FFBh-1FFEh); INC AX; INC BX across the page end; HLT.
    m.Code({0x66, 0xB8, 0x78, 0x56, 0x34, 0x12, 0x40, 0x43, 0xF4}, 0x1FF9);
    DYNREC_CacheInit(true);
    CPU_SetCore(CORE_DYNAMIC);
    ASSERT_TRUE(CpuMachine::RunToHalt());
    MEMORY_WriteByte(0x1FFC, 0x11);   // the immediate rewritten once: read at run time from now on
    guest_regs.eip = 0x1FF9;
    CPU_SetCore(CORE_DYNAMIC);
    ASSERT_TRUE(CpuMachine::RunToHalt());
    EXPECT_EQ(guest_regs.eax & 0xFFFF, 0x1179u);
    CacheBlock* block = BlockAt(0x1FF9);
    ASSERT_NE(block, nullptr);
    ASSERT_NE(block->cross, nullptr);
    CodePageHandlerDynRec* first = CodePage(0x1000);
    CodePageHandlerDynRec* second = CodePage(0x2000);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    const uint8_t want_first[8] = {0, 1, 1, 0, 0, 0, 0, 1};   // FF8h-FFFh
    for (uint32_t o = 0; o < 8; ++o) EXPECT_EQ(first->code_counts[0xFF8 + o], want_first[o]) << "offset " << 0xFF8 + o;
    const uint8_t want_second[3] = {1, 1, 0};
    for (uint32_t o = 0; o < 3; ++o) EXPECT_EQ(second->code_counts[o], want_second[o]) << "offset " << o;
    MEMORY_WriteByte(0x2000, 0x41);
    EXPECT_EQ(block->page, nullptr);
    for (uint32_t o = 0xFF8; o < 0x1000; ++o) EXPECT_EQ(first->code_counts[o], 0) << "offset " << o;
    for (uint32_t o = 0; o < 3; ++o) EXPECT_EQ(second->code_counts[o], 0) << "offset " << o;
}

// The dead-flag rewrite, seen in the block's host code, and the guest result of the same code.
// What became of a setter's flag site: left whole, rewritten into a jump over it, or cut off.
enum SiteFate { SITE_WHOLE, SITE_JUMPED, SITE_CUT, SITE_BROKEN };
const char* const kFateNames[] = {"whole", "jumped over", "cut off", "broken"};

// The byte of var's displacement from the state base (every flag field lies within one byte of it).
int Disp8(const void* var) { return static_cast<int>(static_cast<uint8_t>(reinterpret_cast<uintptr_t>(var) - dynrec_state_base)); }

// mov qword [kind], kind: the end of every inline record.
std::vector<int> KindStore(uint64_t kind) {
    return {0x48, 0xC7, 0x45, Disp8(&lazy_flags.kind), static_cast<int>(kind), 0, 0, 0};
}

// The fate of a site whose bytes are known (-1 any byte): whole, or its rewrite (a jump to its
// end, NOPs up to the twelfth byte) with its bytes after the twelfth.
SiteFate FateOf(const CacheBlock* b, const std::vector<int>& site) {
    std::vector<int> jumped = {0xEB, static_cast<int>(site.size()) - 2, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    jumped.insert(jumped.end(), site.begin() + 12, site.end());
    return HostCodeMatches(b, site) ? SITE_WHOLE : HostCodeMatches(b, jumped) ? SITE_JUMPED : SITE_CUT;
}

// The same for a site longer than 20 bytes known by its first 12 and its kind's store, which a
// rewrite leaves.
SiteFate FateOfLong(const CacheBlock* b, const std::vector<int>& head, uint64_t kind) {
    const bool whole = HostCodeMatches(b, head), stored = HostCodeMatches(b, KindStore(kind));
    const bool jump = HostCodeMatches(b, {0xEB, -1, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90});
    if (!stored) return whole ? SITE_BROKEN : SITE_CUT;
    return whole ? SITE_WHOLE : jump ? SITE_JUMPED : SITE_BROKEN;
}

// The record of a 16-bit ADD after its result's store: both operands (zero-extended), the
// result, the kind.
std::vector<int> AddRecord() {
    std::vector<int> v = {0x89, 0x7D, Disp8(&lazy_flags.op1), 0x89, 0x75, Disp8(&lazy_flags.op2), 0x89, 0x45,
                          Disp8(&lazy_flags.result)};
    const std::vector<int> kind = KindStore(LF_ADD16);
    v.insert(v.end(), kind.begin(), kind.end());
    return v;
}

TEST(DynrecTranslate, FlagCallsArePatchedOnlyWhenALaterInstructionOverwritesTheFlags) {
    // The ADD's result is stored first; its record (both operands, which come zero-extended, and
    // the result) follows it.
    const std::vector<int> add_record = AddRecord();
    // INC after an ADD first looks at the pending kind for the carry it keeps.
    // mov eax, [kind]; cmp byte [rbp + rax + the carry table], 1; je; ja
    const std::vector<int> inc_record = {0x8B, 0x45, Disp8(&lazy_flags.kind), 0x80, 0xBC, 0x05, -1, -1, -1, -1, 0x01, 0x74};
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        SiteFate add, inc;
    };
    // An overwrite right after a site cuts it off; one further on jumps over it.
    const std::vector<Case> cases = {
        {"ADD then SUB", {0x01, 0xD8, 0x29, 0xCA, 0xF4}, SITE_CUT, SITE_CUT},
        {"ADD then ADC", {0x01, 0xD8, 0x11, 0xCA, 0xF4}, SITE_WHOLE, SITE_CUT},
        {"ADD, INC, SUB", {0x01, 0xD8, 0x41, 0x29, 0xCA, 0xF4}, SITE_JUMPED, SITE_CUT},
        {"ADD, INC, MOV, SUB", {0x01, 0xD8, 0x41, 0x89, 0xDE, 0x29, 0xCA, 0xF4}, SITE_JUMPED, SITE_JUMPED},
        {"ADD, SAHF, JO", {0x01, 0xD8, 0x9E, 0x70, 0x01, 0x41, 0x42, 0xF4}, SITE_WHOLE, SITE_CUT},
        {"ADD, INC, ADC", {0x01, 0xD8, 0x41, 0x11, 0xCA, 0xF4}, SITE_WHOLE, SITE_WHOLE},
        {"ADD, INC at the block's end", {0x01, 0xD8, 0x41, 0xF4}, SITE_WHOLE, SITE_WHOLE},
    };
    for (const Case& c : cases) {
        SiteFate add = SITE_BROKEN, inc = SITE_BROKEN;
        const std::string diff = Compare(
            [&](CpuMachine& m) {
                m.Code(c.code);
                guest_regs.eax = 0x7FFF;   // the ADD overflows and carries nothing
                guest_regs.ebx = 0x0001;
                guest_regs.ecx = 0xFFFF;   // INC CX carries out of the word but leaves CF
                guest_regs.edx = 0x0010;
            },
            [&] {
                const CacheBlock* b = BlockAt(CODE);
                ASSERT_NE(b, nullptr);
                add = FateOf(b, add_record);
                inc = FateOfLong(b, inc_record, LF_INC16);
            });
        EXPECT_EQ(diff, "") << c.what;
        EXPECT_STREQ(kFateNames[add], kFateNames[c.add]) << c.what << ": the ADD";
        const bool has_inc = c.code[2] == 0x41;
        if (has_inc) {
            EXPECT_STREQ(kFateNames[inc], kFateNames[c.inc]) << c.what << ": the INC";
        }
    }
}

// A flag site right before an instruction that overwrites every flag and cannot fault is cut off
// (no bytes, no jump); before a reader of the flags, a condition or the block's end it stays
// whole; before a memory overwrite (which could fault) or with code between, it is jumped over.
// Each setter kind, from its template.
TEST(DynrecTranslate, AFlagSiteRightBeforeAnOverwriteIsCutOff) {
    const auto record = [](std::vector<int> head, HostReg op2, uint64_t kind) {
        const std::vector<int> rest = {0x89, 0x7D, Disp8(&lazy_flags.op1), 0x89, 0x45 | (op2 << 3), Disp8(&lazy_flags.op2),
                                       0x89, 0x45, Disp8(&lazy_flags.result)};
        head.insert(head.end(), rest.begin(), rest.end());
        const std::vector<int> k = KindStore(kind);
        head.insert(head.end(), k.begin(), k.end());
        return head;
    };
    struct Setter {
        const char* what;
        std::vector<uint8_t> code;
        std::vector<int> site;                // the whole site, or its first 12 bytes
        std::vector<int> tail;                // a long site: its last bytes, which a rewrite leaves
    };
    const std::vector<Setter> setters = {
        {"ADD AX, BX", {0x01, 0xD8}, record({}, HR_ESI, LF_ADD16), {}},
        {"SUB CL, imm8", {0x80, 0xE9, 0x35}, record({}, HR_ESI, LF_SUB8), {}},
        {"CMP AL, BL", {0x38, 0xD8}, record({0x89, 0xF8, 0x40, 0x28, 0xF0}, HR_ESI, LF_CMP8), {}},
        {"TEST AX, SI", {0x85, 0xF0}, record({0x89, 0xF8, 0x21, 0xF0}, HR_ESI, LF_TEST16), {}},
        {"ADD EAX, [BX]", {0x66, 0x03, 0x07}, record({}, HR_ESI, LF_ADD32), {}},
        {"SHL AX, 3", {0xC1, 0xE0, 0x03}, record({}, HR_ECX, LF_SHL16), {}},
        {"INC SI", {0x46}, {0x8B, 0x45, Disp8(&lazy_flags.kind), 0x80, 0xBC, 0x05, -1, -1, -1, -1, 0x01, 0x74}, KindStore(LF_INC16)},
        {"MUL BX", {0xF7, 0xE3}, {0x19, 0xC9, 0x81, 0xE1, 0x01, 0x08, 0x00, 0x00}, {0x48, 0x09, 0x4D, Disp8(&guest_regs.flags)}},
    };
    struct Follower {
        const char* what;
        std::vector<uint8_t> code;
        SiteFate fate;
    };
    const std::vector<Follower> followers = {
        {"SUB CX, DX", {0x29, 0xD1}, SITE_CUT},
        {"XOR DX, DX then SUB", {0x31, 0xD2, 0x29, 0xD1}, SITE_CUT},
        {"ADC CX, DX", {0x11, 0xD1}, SITE_WHOLE},
        {"JZ", {0x74, 0x01, 0x42}, SITE_WHOLE},
        {"SUB [DI], CX", {0x29, 0x0D}, SITE_JUMPED},
        {"MOV DX, SI; SUB CX, DX", {0x89, 0xF2, 0x29, 0xD1}, SITE_JUMPED},
        {"MOV [DI], DX; SUB CX, DX", {0x89, 0x15, 0x29, 0xD1}, SITE_WHOLE},
    };
    const auto fate_of = [](const CacheBlock* b, const Setter& s) {
        if (s.tail.empty()) return FateOf(b, s.site);
        const bool whole = HostCodeMatches(b, s.site), kept = HostCodeMatches(b, s.tail);
        const bool jump = HostCodeMatches(b, {0xEB, -1, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90});
        if (!kept) return whole ? SITE_BROKEN : SITE_CUT;
        return whole ? SITE_WHOLE : jump ? SITE_JUMPED : SITE_BROKEN;
    };
    for (const Setter& s : setters) {
        // The setter as the block's last instruction (31 moves before it): its successor is in the
        // next block and cannot touch it.
        std::vector<uint8_t> last;
        for (int i = 0; i < 31; ++i) last.insert(last.end(), {0x89, 0xF2});
        std::vector<Follower> all = followers;
        all.push_back({"across the block's end", {}, SITE_WHOLE});
        for (const Follower& f : all) {
            std::vector<uint8_t> code = f.code.empty() ? last : std::vector<uint8_t>{};
            code.insert(code.end(), s.code.begin(), s.code.end());
            // Across the block's end the follower is SUB CX, DX, first in the next block.
            const std::vector<uint8_t> follower = f.code.empty() ? std::vector<uint8_t>{0x29, 0xD1} : f.code;
            code.insert(code.end(), follower.begin(), follower.end());
            code.push_back(0xF4);
            SiteFate fate = SITE_BROKEN;
            const std::string diff = Compare(
                [&](CpuMachine& m) {
                    m.Code(code);
                    guest_regs.eax = 0x8001;
                    guest_regs.ebx = 0x3000;
                    guest_regs.ecx = 0x7FFF;
                    guest_regs.edx = 0x0010;
                    guest_regs.esi = 0x1234;
                    guest_regs.edi = 0x3100;
                    MEMORY_WriteDword(0x3000, 0x80000001u);
                    MEMORY_WriteWord(0x3100, 0x4321);
                },
                [&] {
                    const CacheBlock* b = BlockAt(CODE);
                    ASSERT_NE(b, nullptr);
                    fate = fate_of(b, s);
                });
            EXPECT_EQ(diff, "") << s.what << ", " << f.what;
            EXPECT_STREQ(kFateNames[fate], kFateNames[f.fate]) << s.what << ", " << f.what;
        }
    }
}

// Occurrences of pattern in the block's host code.
unsigned HostCodeCount(const CacheBlock* b, const std::vector<uint8_t>& pattern) {
    unsigned n = 0;
    for (uint64_t i = 0; i + pattern.size() <= b->size; ++i) n += std::memcmp(b->code + i, pattern.data(), pattern.size()) == 0;
    return n;
}

// A multiply's flag work (after its product is stored) is one site, which reads the flags before
// it: a later setter of every flag in the block rewrites it into a jump over it, and nothing else
// does; the setter before a multiply stays. The block's host code is counted for sites left
// whole and sites rewritten, and the guest result compared with the normal core's.
TEST(DynrecTranslate, AMultiplysFlagSiteIsPatchedOnlyByALaterSetterOfEveryFlag) {
    // sbb ecx, ecx; and ecx, CF | OF: the site's first instruction, while it is whole.
    const std::vector<uint8_t> whole = {0x19, 0xC9, 0x81, 0xE1, 0x01, 0x08, 0x00, 0x00};
    const std::vector<int> add_record = AddRecord();
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        unsigned whole, patched;   // multiply sites left whole, and rewritten (any site's jump)
        SiteFate add;              // the ADD's site, where there is one
    };
    constexpr SiteFate NO_ADD = SITE_CUT;
    const std::vector<Case> cases = {
        // A site right before an overwrite of every flag that cannot fault is cut off.
        {"MUL then SUB", {0xF7, 0xE3, 0x29, 0xCA, 0xF4}, 0, 0, NO_ADD},
        {"MUL then ADC", {0xF7, 0xE3, 0x11, 0xCA, 0xF4}, 1, 0, NO_ADD},
        {"MUL, INC, SUB", {0xF7, 0xE3, 0x41, 0x29, 0xCA, 0xF4}, 0, 1, NO_ADD},
        {"MUL, DEC, ADC", {0xF7, 0xE3, 0x49, 0x11, 0xCA, 0xF4}, 1, 0, NO_ADD},
        {"ADD, MUL, SUB", {0x01, 0xD8, 0xF7, 0xE3, 0x29, 0xCA, 0xF4}, 0, 0, SITE_WHOLE},
        {"MUL, IMUL, SUB", {0xF7, 0xE3, 0xF7, 0xEB, 0x29, 0xCA, 0xF4}, 1, 0, NO_ADD},
        {"MUL, PUSHF, SUB", {0xF7, 0xE3, 0x9C, 0x29, 0xCA, 0xF4}, 1, 0, NO_ADD},
        {"MUL, a store, SUB", {0xF7, 0xE3, 0x89, 0x00, 0x29, 0xCA, 0xF4}, 1, 0, NO_ADD},
        {"MUL, a load, SUB", {0xF7, 0xE3, 0x8B, 0x38, 0x29, 0xCA, 0xF4}, 0, 1, NO_ADD},
        {"MUL, ADD to memory", {0xF7, 0xE3, 0x01, 0x10, 0xF4}, 0, 1, NO_ADD},
        {"MUL, OR to memory, ADC", {0xF7, 0xE3, 0x83, 0x08, 0x05, 0x11, 0xCA, 0xF4}, 0, 1, NO_ADD},
        {"MUL at the block's end", {0xF7, 0xE3, 0xF4}, 1, 0, NO_ADD},
        {"MUL then JC", {0xF7, 0xE3, 0x72, 0x01, 0x42, 0xF4}, 1, 0, NO_ADD},
        {"byte MUL then SUB", {0xF6, 0xE3, 0x29, 0xCA, 0xF4}, 0, 0, NO_ADD},
        {"dword IMUL then CMP", {0x66, 0xF7, 0xEB, 0x39, 0xCA, 0xF4}, 0, 0, NO_ADD},
        {"IMUL r, r/m then NEG", {0x0F, 0xAF, 0xC3, 0xF7, 0xDA, 0xF4}, 0, 1, NO_ADD},
        {"IMUL imm8, SHR, OR", {0x6B, 0xC3, 0x05, 0xD1, 0xEA, 0x09, 0xCA, 0xF4}, 0, 1, NO_ADD},
        {"IMUL imm, SUB, ADD", {0x69, 0xC3, 0x34, 0x12, 0x29, 0xCA, 0x01, 0xD8, 0xF4}, 0, 0, SITE_WHOLE},
        {"MUL, SUB, ADD", {0xF7, 0xE3, 0x29, 0xCA, 0x01, 0xD8, 0xF4}, 0, 0, SITE_WHOLE},
        {"MUL, ADD, SUB", {0xF7, 0xE3, 0x01, 0xD8, 0x29, 0xCA, 0xF4}, 0, 0, SITE_CUT},
        {"MUL, ADD, MOV, SUB", {0xF7, 0xE3, 0x01, 0xD8, 0x89, 0xDE, 0x29, 0xCA, 0xF4}, 0, 1, SITE_JUMPED},
    };
    for (const Case& c : cases) {
        unsigned whole_n = 0, patched_n = 0;
        SiteFate add = SITE_BROKEN;
        const std::string diff = Compare(
            [&](CpuMachine& m) {
                m.Code(c.code);
                guest_regs.eax = 0x8001;   // a product that leaves the low half
                guest_regs.ebx = 0x0003;
                guest_regs.ecx = 0x7FFF;
                guest_regs.edx = 0x0010;
                guest_regs.esi = 0x0800;
            },
            [&] {
                const CacheBlock* b = BlockAt(CODE);
                ASSERT_NE(b, nullptr);
                whole_n = HostCodeCount(b, whole);
                // Rewritten: a jump to the site's end, then NOPs up to its twelfth byte.
                for (const auto& jump : {std::vector<int>{0xEB, -1, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90},
                                         std::vector<int>{0xE9, -1, -1, 0, 0, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}}) {
                    for (uint64_t i = 0; i + jump.size() <= b->size; ++i) {
                        bool all = true;
                        for (size_t j = 0; j < jump.size() && all; ++j) all = jump[j] < 0 || b->code[i + j] == jump[j];
                        patched_n += all;
                    }
                }
                add = FateOf(b, add_record);
            });
        EXPECT_EQ(diff, "") << c.what;
        EXPECT_EQ(whole_n, c.whole) << c.what;
        EXPECT_EQ(patched_n, c.patched) << c.what;
        EXPECT_STREQ(kFateNames[add], kFateNames[c.add]) << c.what << ": the ADD";
    }
}

// The pending record and FLAGS' CF as an OUT to port E0h finds them (no core materialises the
// flags for an OUT).
LazyFlags seen_record;
uint64_t seen_carry;
void SeeRecord(uint32_t, uint32_t, uint32_t) {
    seen_record = lazy_flags;
    seen_carry = guest_regs.flags & FLAG_CF;
}

// The record an inline flag site leaves is its routine's, field by field: operands and result
// cut to the width (the registers' other bits set), the kind, and after INC/DEC the carry kept.
TEST(DynrecTranslate, InlineFlagSitesLeaveTheRoutinesRecord) {
    struct Setter {
        const char* name;
        std::vector<uint8_t> byte, word;   // AL,CL / AX,CX forms; 66h before the word form is a dword
    };
    const Setter setters[] = {
        {"ADD", {0x00, 0xC8}, {0x01, 0xC8}}, {"OR", {0x08, 0xC8}, {0x09, 0xC8}},
        {"AND", {0x20, 0xC8}, {0x21, 0xC8}}, {"SUB", {0x28, 0xC8}, {0x29, 0xC8}},
        {"XOR", {0x30, 0xC8}, {0x31, 0xC8}}, {"CMP", {0x3A, 0xE9}, {0x3B, 0xC1}},
        {"TEST", {0x84, 0xE8}, {0x85, 0xC8}}, {"INC", {0xFE, 0xC4}, {0x40}},
        {"DEC", {0xFE, 0xC8}, {0x48}},        {"ADD imm", {0x04, 0x9C}, {0x83, 0xC0, 0xF1}},
    };
    const uint32_t starts[][2] = {{0xDEAD12F0, 0x1234F781}, {0x8000FFFF, 0xFFFF0001}, {0x7FFFFFFF, 0x80000000}};
    for (const Setter& st : setters) {
        for (unsigned size = 0; size < 3; ++size) {
            for (const auto& v : starts) {
                std::vector<uint8_t> code = {0x39, 0xD3};   // cmp bx, dx: a carry for INC/DEC to keep
                if (size == 2) code.push_back(0x66);
                const std::vector<uint8_t>& form = size == 0 ? st.byte : st.word;
                code.insert(code.end(), form.begin(), form.end());
                code.insert(code.end(), {0xE6, 0xE0, 0xF4});   // out E0h, al; hlt
                auto setup = [&](CpuMachine& m) {
                    m.Code(code);
                    IO_SetWriteProcs(0xE0, SeeRecord, IO_WIDTH_ALL);
                    guest_regs.eax = v[0];
                    guest_regs.ecx = v[1];
                    guest_regs.ebx = 1, guest_regs.edx = v[0] & 1;
                };
                SCOPED_TRACE(std::string(st.name) + " width " + std::to_string(8 << size));
                seen_record = {};
                const Outcome normal = RunOn(CORE_NORMAL, setup);
                const LazyFlags expected = seen_record;
                const uint64_t expected_carry = seen_carry;
                seen_record = {};
                const Outcome dynamic = RunOn(CORE_DYNAMIC, setup);
                ASSERT_TRUE(normal.halted && dynamic.halted);
                ASSERT_NE(expected.kind, uint64_t{LF_NONE}) << "the OUT saw no record";
                EXPECT_EQ(seen_record.kind, expected.kind);
                EXPECT_EQ(seen_record.op1, expected.op1);
                EXPECT_EQ(seen_record.result, expected.result);
                if (st.name[0] != 'I' && st.name[0] != 'D') {   // INC and DEC leave op2 as it was
                    EXPECT_EQ(seen_record.op2, expected.op2);
                }
                EXPECT_EQ(seen_carry, expected_carry);
                EXPECT_EQ(Differences(normal, dynamic), "");
            }
        }
    }
}

// Guest-visible edge cases of the translators, against the normal core.
TEST(DynrecTranslate, EdgeCasesGiveTheNormalCoresResults) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        std::function<void()> state;
    };
    const std::vector<Case> cases = {
        {"POP [ESP+4] addresses with the incremented ESP", {0x67, 0x8F, 0x44, 0x24, 0x04, 0xF4},
         [] {
             guest_regs.esp = 0xEFF0;
             for (uint32_t i = 0; i < 16; i += 2) MEMORY_WriteWord(0xEFF0 + i, 0x1111 * (i / 2 + 1));
         }},
        {"SUB then SHL AX,0 keeps the SUB's flags", {0x29, 0xD8, 0xC1, 0xE0, 0x00, 0xF4},
         [] { guest_regs.eax = 5, guest_regs.ebx = 7; }},
        {"SUB then SHL AX,32 shifts by nothing", {0x29, 0xD8, 0xC1, 0xE0, 0x20, 0xF4},
         [] { guest_regs.eax = 5, guest_regs.ebx = 7; }},
        {"SUB then SHL AX,CL with CL 0", {0x29, 0xD8, 0xD3, 0xE0, 0xF4},
         [] { guest_regs.eax = 5, guest_regs.ebx = 7, guest_regs.ecx = 0x100; }},
        {"SAR AL,9 fills with the sign", {0xC0, 0xF8, 0x09, 0xF4}, [] { guest_regs.eax = 0x1280; }},
        // SHL and SHR by a count known when translating run inline; a later overwrite rewrites them.
        {"SHL AX,1 then ADD: the rewritten SHL still shifts", {0xD1, 0xE0, 0x01, 0xD8, 0xF4},
         [] { guest_regs.eax = 0xC001, guest_regs.ebx = 3; }},
        {"SHR AH,3 then SUB AL: the rewritten byte SHR", {0xC0, 0xEC, 0x03, 0x28, 0xD8, 0xF4},
         [] { guest_regs.eax = 0xF1FF, guest_regs.ebx = 0x10; }},
        {"SHL EAX,31 then OR, 32-bit", {0x66, 0xC1, 0xE0, 0x1F, 0x66, 0x09, 0xD8, 0xF4},
         [] { guest_regs.eax = 0x12345673, guest_regs.ebx = 0x100; }},
        {"SHL AL,9 then ADC reads its carry", {0xC0, 0xE0, 0x09, 0x10, 0xD8, 0xF4},
         [] { guest_regs.eax = 0x01FF, guest_regs.ebx = 0x22; }},
        {"SHL DI,1 then ADC DI,CX", {0xD1, 0xE7, 0x11, 0xCF, 0xF4},
         [] { guest_regs.edi = 0x8001, guest_regs.ecx = 0x7FFF; }},
        {"SHR AX,1 then INC keeps its carry for JC", {0xD1, 0xE8, 0x40, 0x72, 0x01, 0x43, 0xF4},
         [] { guest_regs.eax = 0x0003, guest_regs.ebx = 0; }},
        {"SHR EDX,17 then a jump on its flags", {0x66, 0xC1, 0xEA, 0x11, 0x74, 0x01, 0x43, 0x78, 0x01, 0x43, 0xF4},
         [] { guest_regs.edx = 0x00010000, guest_regs.ebx = 0; }},
        {"SHL a word in memory then XOR: the memory form rewritten",
         {0xD1, 0x26, 0x00, 0x40, 0xC1, 0x2E, 0x02, 0x40, 0x05, 0x31, 0xC0, 0xF4},
         [] { MEMORY_WriteWord(0x4000, 0x9001), MEMORY_WriteWord(0x4002, 0x8765), guest_regs.eax = 0x1111; }},
        {"ROL then ADC reads the rotate's carry", {0xD1, 0xC0, 0x11, 0xD8, 0xF4},
         [] { guest_regs.eax = 0x8001, guest_regs.ebx = 1; }},
        {"REP STOSW over 300 words", {0xF3, 0xAB, 0xF4},
         [] { guest_regs.ecx = 300, guest_regs.edi = 0x4000, guest_regs.eax = 0xBEEF; }},
        {"REP MOVSB backwards", {0xFD, 0xF3, 0xA4, 0xFC, 0xF4},
         [] {
             for (uint32_t i = 0; i < 64; ++i) MEMORY_WriteByte(0x5000 + i, static_cast<uint8_t>(i * 3));
             guest_regs.ecx = 40, guest_regs.esi = 0x503F, guest_regs.edi = 0x603F;
         }},
        {"LODSD with an ES override ignored for STOS", {0x26, 0x66, 0xAD, 0x66, 0xAB, 0xF4},
         [] {
             MEMORY_WriteDword(0x20000 + 0x10, 0xCAFEBABE);
             guest_segs.base[SEG_ES] = 0x20000, guest_segs.selector[SEG_ES] = 0x2000;
             guest_regs.esi = 0x10, guest_regs.edi = 0x40;
         }},
        {"XCHG with memory, LEA, MOVZX, MOVSX",
         {0x87, 0x1E, 0x00, 0x30, 0x8D, 0x40, 0x7F, 0x0F, 0xB6, 0xCC, 0x66, 0x0F, 0xBF, 0xD3, 0xF4},
         [] { MEMORY_WriteWord(0x3000, 0x8765), guest_regs.ebx = 0x4321, guest_regs.eax = 0x1F0; }},
        {"CALL, RET imm, JMP over data", {0xE8, 0x04, 0x00, 0x40, 0xEB, 0x05, 0x90, 0x43, 0xC2, 0x02, 0x00, 0xF4},
         [] {}},
        {"LOOP counts CX down to zero", {0x42, 0xE2, 0xFD, 0xF4}, [] { guest_regs.ecx = 5; }},
        {"LOOPE stops on a nonzero result", {0x40, 0x85, 0xC0, 0xE1, 0xFB, 0xF4},
         [] { guest_regs.eax = 0xFFFD, guest_regs.ecx = 10; }},
        {"LOOPE runs while zero", {0x40, 0x31, 0xDB, 0xE1, 0xFB, 0xF4}, [] { guest_regs.ecx = 10; }},
        {"LOOPNE runs while nonzero", {0x40, 0x85, 0xC0, 0xE0, 0xFB, 0xF4},
         [] { guest_regs.eax = 0xFFF0, guest_regs.ecx = 100; }},
        {"JCXZ taken with CX 0", {0xE3, 0x01, 0x40, 0xF4}, [] { guest_regs.ecx = 0x10000; }},
        {"DIV by zero enters vector 0", {0xF6, 0xF3, 0x40, 0xF4},
         [] {
             CpuMachine::Vector(0, 0, 0x1800);
             MEMORY_WriteByte(0x1800, 0xF4);
             guest_regs.eax = 0x1234, guest_regs.ebx = 0;
         }},
        {"PUSHA, POPA, PUSHF, POPF", {0x60, 0x31, 0xC0, 0x61, 0x9C, 0x29, 0xC0, 0x9D, 0xF4},
         [] { guest_regs.eax = 0x1111, guest_regs.ebp = 0x2222, guest_regs.esi = 0x3333; }},
        {"MOV with a direct offset, IMUL with an immediate", {0xA1, 0x00, 0x30, 0x6B, 0xC0, 0xF9, 0xA3, 0x02, 0x30, 0xF4},
         [] { MEMORY_WriteWord(0x3000, 0x0123); }},
        {"SHLD and SHRD by immediate and CL", {0x0F, 0xA4, 0xD8, 0x04, 0x0F, 0xAD, 0xD8, 0xF4},
         [] { guest_regs.eax = 0x1234, guest_regs.ebx = 0xABCD, guest_regs.ecx = 3; }},
        {"MOV SS then SP", {0x8E, 0xD0, 0xBC, 0x00, 0x80, 0x50, 0xF4}, [] { guest_regs.eax = 0x0200; }},
        {"FPU: FLD1, FADD ST,ST, FISTP word", {0xD9, 0xE8, 0xD8, 0xC0, 0xDF, 0x1E, 0x00, 0x30, 0xF4}, [] {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Compare([&](CpuMachine& m) {
                      m.Code(c.code);
                      c.state();
                  }),
                  "")
            << c.what;
    }
}

TEST(DynrecTranslate, RepStoswLongerThanTheSliceResumesAtItself) {
    CpuMachine m;
    m.Code({0xF3, 0xAB, 0xF4});
    guest_regs.ecx = 100, guest_regs.edi = 0x4000, guest_regs.eax = 0x5A5A;
    DYNREC_CacheInit(true);
    CPU_SetCore(CORE_DYNAMIC);
    EXPECT_EQ(CpuMachine::Run(10), 0);
    EXPECT_EQ(guest_regs.ecx, 90u);
    EXPECT_EQ(guest_regs.edi, 0x4014u);
    EXPECT_EQ(guest_regs.eip, CODE);
    EXPECT_EQ(MEMORY_ReadWord(0x4012), 0x5A5Au);
    EXPECT_EQ(MEMORY_ReadWord(0x4014), 0u);
    EXPECT_TRUE(CpuMachine::RunToHalt());
    EXPECT_EQ(guest_regs.ecx, 0u);
    EXPECT_EQ(MEMORY_ReadWord(0x4000 + 99 * 2), 0x5A5Au);
}

// Earlier tests in the process may have left the ring gone round, or its records short (a
// translation then takes in stretches beyond its room): every translation goes and the ring
// becomes one free stretch from its start, so that the next block is made there, in the same
// record.
CacheBlock* RingFromStart() {
    DYNREC_ReleaseAllPages();
    CacheBlock* a = dynrec_cache.active = dynrec_cache.first;
    while (CacheBlock* n = a->next) {
        a->size += n->size;
        a->next = n->next;
        n->next = dynrec_cache.free_records;
        dynrec_cache.free_records = n;
    }
    return a;
}

// Splits the active stretch of the ring so that the next translation gets exactly bytes of room,
// as a close leaves it when another block follows.
void LimitActiveRoom(uint64_t bytes) {
    DYNREC_CacheInit(true);
    CacheBlock* a = dynrec_cache.active;
    if (a->page != nullptr) CacheBlock_Free(a);
    if (a->size == bytes) return;   // already split by the other core's setup
    a = RingFromStart();
    ASSERT_GT(a->size, bytes + 16);
    CacheBlock* rest = CacheBlock_Take();
    rest->code = a->code + bytes;
    rest->size = a->size - bytes;
    rest->next = a->next;
    a->size = bytes;
    a->next = rest;
}

// Thirty-two LDS through memory with the least room a block gets: their exits would not fit, so
// the block ends early, before the instruction that would not fit, and the next block goes on.
TEST(DynrecTranslate, ABlockThatWouldOverflowItsRoomEndsBeforeTheInstruction) {
    std::vector<uint8_t> code;
    for (int i = 0; i < 32; ++i) code.insert(code.end(), {0xC5, 0x1E, 0x00, 0x30});
    code.push_back(0xF4);
    uint32_t first = 0;
    bool next = false;
    const std::string diff = Compare(
        [&](CpuMachine& m) {
            m.Code(code);
            MEMORY_WriteWord(0x3000, 0x1234);
            MEMORY_WriteWord(0x3002, 0x0000);
            LimitActiveRoom(DYNREC_BLOCK_ROOM);
        },
        [&] {
            const CacheBlock* b = BlockAt(CODE);
            first = DecodedBytes(b);
            next = BlockAt(CODE + first) != nullptr;
        });
    EXPECT_EQ(diff, "");
    EXPECT_GT(first, 0u);
    EXPECT_LT(first, 32u * 4);
    EXPECT_EQ(first % 4, 0u) << "the block ends at an instruction boundary";
    EXPECT_TRUE(next);
}

// ---- whole register forms from templates ----

struct Translation {
    std::vector<uint8_t> code;   // the block's host code, its stubs included
    std::vector<FlagCall> calls;  // the patch list it leaves
};

// The block at CODE (real mode) translated at the ring's start with the templates on or off.
Translation TranslateWith(bool forms, const std::vector<uint8_t>& code, bool held = true) {
    CpuMachine m;
    m.Code(code);
    DYNREC_CacheInit(true);
    dynrec_running_block = nullptr;
    CPU_SetCore(CORE_DYNAMIC);
    RingFromStart();
    CodePageHandlerDynRec* page = nullptr;
    Translation t;
    DYNREC_MakeCodePage(CODE, page);   // false with the page when it is one already
    if (page == nullptr) {
        ADD_FAILURE() << "no code page";
        return t;
    }
    dyn_whole_forms = forms;
    dyn_held_registers = held;
    CacheBlock* b = DYNREC_TranslateBlock(page, CODE);
    dyn_whole_forms = true;
    dyn_held_registers = true;
    EXPECT_TRUE(dyn_forms_in_reach) << "the registers and segment bases lie near the state base: templates are taken";
    t.code.assign(b->code, dynrec_cache.emit_position);
    t.calls.assign(dynrec_flag_calls.entries, dynrec_flag_calls.entries + dynrec_flag_calls.count);
    return t;
}

// A setter right before an instruction whose immediate lies past the end of RAM: the decoder
// drops that instruction and ends the block before it, so the setter's site must stay whole.
TEST(DynrecTranslate, ASetterBeforeAnInstructionDroppedAtTheEndOfRamKeepsItsSite) {
    const struct {
        const char* what;
        std::vector<uint8_t> code;   // ends at the last byte of RAM
    } cases[] = {
        {"SUB CX, imm8 (83)", {0x01, 0xD8, 0x83, 0xE9}},
        {"AND AL, imm8", {0x01, 0xD8, 0x24}},
        {"XOR AX, imm16 half there", {0x01, 0xD8, 0x35, 0x12}},
    };
    for (const auto& c : cases) {
        CpuMachine m;
        const uint32_t start = MEMORY_PageCount() * 4096 - static_cast<uint32_t>(c.code.size());
        for (size_t i = 0; i < c.code.size(); ++i) MEMORY_WriteByte(start + static_cast<uint32_t>(i), c.code[i]);
        DYNREC_CacheInit(true);
        dynrec_running_block = nullptr;
        CPU_SetCore(CORE_DYNAMIC);
        RingFromStart();
        CodePageHandlerDynRec* page = nullptr;
        DYNREC_MakeCodePage(start, page);
        ASSERT_NE(page, nullptr) << c.what;
        const CacheBlock* b = DYNREC_TranslateBlock(page, start);
        ASSERT_NE(b, nullptr) << c.what;
        EXPECT_STREQ(kFateNames[FateOf(b, AddRecord())], kFateNames[SITE_WHOLE]) << c.what;
        ASSERT_EQ(dynrec_flag_calls.count, 1u) << c.what;
        EXPECT_EQ(dynrec_flag_calls.last_end, dynrec_flag_calls.entries[0].site + AddRecord().size()) << c.what;
    }
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
}

struct FormCase {
    const char* name;
    std::vector<uint8_t> code;   // real-mode code; HLT is appended
};

// Each case one block: at most 32 instructions.
std::vector<FormCase> FormCases() {
    std::vector<uint8_t> alu16, alu8, alu32, imm;
    for (uint8_t op = 0; op < 8; ++op) {
        alu16.insert(alu16.end(), {static_cast<uint8_t>(op * 8 + 1), 0xD8, static_cast<uint8_t>(op * 8 + 3), 0xCA});
        alu8.insert(alu8.end(), {static_cast<uint8_t>(op * 8), 0xE5, static_cast<uint8_t>(op * 8 + 2), 0xFC});
        alu32.insert(alu32.end(), {0x66, static_cast<uint8_t>(op * 8 + 1), 0xF7, 0x66, static_cast<uint8_t>(op * 8 + 3), 0xEE});
        imm.insert(imm.end(), {0x83, static_cast<uint8_t>(0xC0 + op * 8 + (op & 7)), static_cast<uint8_t>(0x80 + op * 9)});
        imm.insert(imm.end(), {0x80, static_cast<uint8_t>(0xC4 + op * 8), static_cast<uint8_t>(op * 31)});
    }
    std::vector<uint8_t> ea, alu_mem, store;
    for (uint8_t rm = 0; rm < 8; ++rm) {   // every base and index, no displacement / byte / word
        if (rm == 6) ea.insert(ea.end(), {0x8B, 0x46, 0x00});   // [BP] takes a zero byte
        else ea.insert(ea.end(), {0x8B, rm});
        ea.insert(ea.end(), {0x8A, static_cast<uint8_t>(0x60 + rm), static_cast<uint8_t>(0xF0 + rm)});
        ea.insert(ea.end(), {0x66, 0x8B, static_cast<uint8_t>(0x98 + rm), 0x34, static_cast<uint8_t>(0x12 * rm)});
        store.insert(store.end(), {0x89, static_cast<uint8_t>(0x48 + rm), static_cast<uint8_t>(0x80 + rm)});
        store.insert(store.end(), {0x88, static_cast<uint8_t>(0xA0 + rm), 0x00, static_cast<uint8_t>(0x10 * rm)});
        store.insert(store.end(), {0x66, 0x89, static_cast<uint8_t>(rm == 6 ? 0x56 : 0x10 + rm)});
        if (rm == 6) store.push_back(0x02);
    }
    for (uint8_t op = 0; op < 8; ++op) {
        alu_mem.insert(alu_mem.end(), {static_cast<uint8_t>(op * 8 + 3), static_cast<uint8_t>(0x40 + op * 8 + (op & 7)),
                                       static_cast<uint8_t>(op * 3)});
        alu_mem.insert(alu_mem.end(), {static_cast<uint8_t>(op * 8 + 2), static_cast<uint8_t>(0x87 + op * 8), 0x10, 0x20});
    }
    return {
        {"MOV r, m: every 16-bit address form, sizes, displacements 0, byte, word", ea},
        {"MOV r, m: direct offsets, a word displacement that fits a byte, segment overrides, 32-bit addressing",
         {0x8B, 0x1E, 0x34, 0x12, 0x8A, 0x06, 0xFF, 0xFF, 0x8B, 0x87, 0x04, 0x00, 0x8B, 0x80, 0xFC, 0xFF,
          0x26, 0x8B, 0x07, 0x2E, 0x8B, 0x4A, 0x02, 0x36, 0x8B, 0x14, 0x3E, 0x8B, 0x5E, 0x00, 0x67, 0x8B, 0x03,
          0x66, 0x67, 0x8B, 0x44, 0x24, 0x04}},
        {"MOV m, r: every 16-bit address form and size", store},
        {"MOV m, r between flag setters keeps the setter before it, a direct offset, an override, 32-bit addressing",
         {0x01, 0xD8, 0x89, 0x1E, 0x00, 0x40, 0x29, 0xC8, 0x26, 0x88, 0x27, 0x31, 0xC0, 0x67, 0x89, 0x04, 0x25, 0x00,
          0x50, 0x00, 0x00, 0x09, 0xC9}},
        {"MOV r, m and m, r with a direct offset at each size",
         {0x8A, 0x0E, 0x10, 0x00, 0x8B, 0x16, 0x12, 0x00, 0x66, 0x8B, 0x1E, 0x14, 0x00, 0x88, 0x2E, 0x20, 0x00, 0x89,
          0x36, 0x22, 0x00, 0x66, 0x89, 0x3E, 0x24, 0x00}},
        {"ALU r, m for every operation and size, then a condition", Cat({alu_mem, {0x66, 0x03, 0x47, 0x02, 0x66, 0x3B,
                                                                          0x0E, 0x00, 0x30, 0x7C, 0x01, 0xF4}})},
        {"ALU r16, r16 both ways and TEST", Cat({alu16, {0x85, 0xC3, 0x85, 0xFE}})},
        {"ALU r8 with the high bytes and TEST", Cat({alu8, {0x84, 0xE0}})},
        {"ALU r32, r32 both ways", alu32},
        {"group 1 r, imm8 (83 sign-extended, 80, 82) and 81", Cat({imm, {0x82, 0xC3, 0x7F, 0x66, 0x83, 0xC1, 0xFF,
                                                                0x81, 0xC2, 0x34, 0x12, 0x66, 0x81, 0xE3, 0x78, 0x56, 0x34, 0x12}})},
        {"accumulator with an immediate, each operation and size",
         {0x04, 0x7F, 0x0C, 0x80, 0x14, 0x01, 0x1C, 0xFF, 0x24, 0x0F, 0x2C, 0x10, 0x34, 0x55, 0x3C, 0x20, 0x05, 0x34,
          0x12, 0x0D, 0x00, 0x80, 0x15, 0xFF, 0xFF, 0x1D, 0x01, 0x00, 0x25, 0xF0, 0x0F, 0x2D, 0x00, 0x01, 0x35, 0xAA,
          0x55, 0x3D, 0x34, 0x12, 0x66, 0x05, 0x78, 0x56, 0x34, 0x12, 0x66, 0x2D, 0x01, 0x00, 0x00, 0x80, 0x66, 0x3D,
          0xFF, 0xFF, 0xFF, 0xFF}},
        {"shifts by 1 and by immediates 0, 7, 31, 32, 33; RCL, RCR; by CL",
         {0xD1, 0xE7, 0xD0, 0xE4, 0xC1, 0xE0, 0x00, 0xC1, 0xE0, 0x1F, 0xC1, 0xE0, 0x20, 0xC1, 0xF8, 0x21, 0xD1, 0xD0,
          0xD1, 0xD8, 0xC0, 0xC4, 0x07, 0x66, 0xC1, 0xE0, 0x05, 0xC1, 0xC8, 0x03, 0xD3, 0xE0, 0xD1, 0xE9}},
        {"INC and DEC after each carry kind, ADC and SBB between",
         {0x09, 0xC0, 0x40, 0x48, 0x01, 0xC0, 0x41, 0x66, 0x4F, 0xFE, 0xC0, 0x11, 0xCF, 0x47, 0x19, 0xD8, 0x4B, 0x21,
          0xC0, 0x66, 0x40, 0x29, 0xC8, 0x49}},
        {"MOV r, r both ways, r8 and r32, MOV r, imm",
         {0x89, 0xD8, 0x8B, 0xCA, 0x88, 0xE5, 0x8A, 0xFC, 0x66, 0x89, 0xC1, 0x66, 0x8B, 0xF7, 0xB0, 0x12, 0xB4, 0x34,
          0xBF, 0xCD, 0xAB, 0xB8, 0x34, 0x12, 0x66, 0xBB, 0x78, 0x56, 0x34, 0x12, 0x01, 0xD8, 0x89, 0xC1, 0x40}},
        {"each setter right before an overwrite that cuts its site off, and one between them that keeps it",
         {0x01, 0xD8, 0x29, 0xCA, 0x40, 0x31, 0xC0, 0xD1, 0xE0, 0x21, 0xDB, 0xC1, 0xE9, 0x03, 0x09, 0xC9, 0x38, 0xD8,
          0x85, 0xC0, 0x46, 0x83, 0xC1, 0x05, 0xFE, 0xC0, 0x01, 0xD8, 0x80, 0xE9, 0x35, 0x3D, 0x34, 0x12, 0xFF, 0xC7,
          0x66, 0x25, 0xFF, 0x00, 0x00, 0x00, 0x2C, 0x01, 0xF7, 0xE3, 0x39, 0xD8, 0x89, 0xC1, 0x01, 0xC8}},
        // The conditions jump over one HLT to the next.
        {"a store right after the setter, then a condition from its registers", {0x01, 0xD8, 0x74, 0x01, 0xF4}},
        {"CMP then a condition", {0x39, 0xC8, 0x7C, 0x01, 0xF4}},
        {"INC then a condition", {0x40, 0x75, 0x01, 0xF4}},
        {"MOV after the setter, then a condition", {0x31, 0xC9, 0x89, 0xC3, 0x75, 0x01, 0xF4}},
        // A register just stored, read by the next instruction: at the same width, another
        // width, after a site that writes a register (kept, or cut off), as an address's base and
        // index, a byte register's high half.
        {"registers read right after their store",
         {0x89, 0xC8, 0x83, 0xE0, 0xFE, 0x88, 0xC8, 0x83, 0xE0, 0xFE, 0x40, 0x89, 0xC1, 0x40, 0x01, 0xC3, 0x89, 0xC6,
          0x8B, 0x44, 0x02, 0x89, 0xC7, 0x8B, 0x01, 0x88, 0xCC, 0x00, 0xE3, 0x66, 0x01, 0xC8, 0x66, 0x29, 0xC3}},
        {"INC first (its carry unknown: the site loads the record into eax), then MOV CX, AX", {0x40, 0x89, 0xC1}},
        // General paths right after a store, each value kept to the end: a 32-bit address's base
        // (MOV EDX, [ECX+8]) and index alone (MOV EBP, [EDI+200h]), the value MOV r, m stored
        // (ADD EDX, ECX), a 16-bit address's register (INC WORD [SI] after AND SI, 0FFEh).
        {"registers read by general paths right after their store",
         {0x66, 0xB8, 0x00, 0x01, 0x00, 0x00, 0x66, 0x89, 0xC1, 0x67, 0x66, 0x8B, 0x51, 0x08, 0x66, 0x01, 0xCA, 0x66,
          0x89, 0xC7, 0x67, 0x66, 0x8B, 0x2C, 0x3D, 0x00, 0x02, 0x00, 0x00, 0x89, 0xD6, 0x89, 0xF0, 0x81, 0xE6, 0xFE,
          0x0F, 0xFF, 0x04, 0x8B, 0x1C, 0x66, 0x05, 0x01, 0x00, 0x00, 0x00}},
    };
}

// The templates write what the operand emitters and flag sites write one by one, and leave the
// same patch list: the same block with them on and off (neither taking held registers).
TEST(DynrecTranslate, WholeFormTemplatesEmitTheGeneralPathsBytes) {
    for (const FormCase& c : FormCases()) {
        const std::vector<uint8_t> code = Cat({c.code, {0xF4}});
        const Translation on = TranslateWith(true, code, false);
        const Translation off = TranslateWith(false, code, false);
        ASSERT_FALSE(off.code.empty()) << c.name;
        size_t first = 0;
        while (first < on.code.size() && first < off.code.size() && on.code[first] == off.code[first]) ++first;
        EXPECT_EQ(on.code.size(), off.code.size()) << c.name;
        EXPECT_EQ(first, off.code.size()) << c.name << ": the bytes differ from host offset " << first;
        ASSERT_EQ(on.calls.size(), off.calls.size()) << c.name;
        for (size_t i = 0; i < on.calls.size(); ++i) {
            EXPECT_EQ(on.calls[i].site, off.calls[i].site) << c.name << " record " << i;
            // The patched form stands for the twin, the kind and the site's length together.
            EXPECT_EQ(on.calls[i].patched.lo, off.calls[i].patched.lo) << c.name << " record " << i;
            EXPECT_EQ(on.calls[i].patched.hi, off.calls[i].patched.hi) << c.name << " record " << i;
        }
    }
}

// A copy that reads the register the copy right before it stored takes it from the host register
// the store was made from (the same bytes: a nop after a shorter move), at the same width only,
// and never where code between them may have written that host register.
TEST(DynrecTranslate, ARegisterJustStoredIsTakenFromItsHostRegister) {
    const struct {
        const char* what;
        std::vector<uint8_t> code;
        std::vector<uint8_t> taken;   // the move that replaces the load
        bool expected;
        bool general = false;   // a general path's load, whose move is shorter than the load
    } cases[] = {
        {"MOV AX, CX (through ecx); AND AX, -2 loads AX into edi", {0x89, 0xC8, 0x83, 0xE0, 0xFE}, {0x0F, 0xB7, 0xF9, 0x90}, true},
        {"MOV AL, CL; AND AX, -2: a byte stored, a word read", {0x88, 0xC8, 0x83, 0xE0, 0xFE}, {0x0F, 0xB7, 0xF9, 0x90}, false},
        {"INC AX, its site kept by MOV CX, AX (its carry work ends with the result in eax again)", {0x40, 0x89, 0xC1},
         {0x0F, 0xB7, 0xC8, 0x90}, true},
        {"INC AX, its site cut by ADD BX, AX (the second load)", {0x40, 0x01, 0xC3}, {0x0F, 0xB7, 0xF0, 0x90}, true},
        {"SHL AX, 1 (the routine's call) then MOV CX, AX", {0xD1, 0xE0, 0x89, 0xC1}, {0x0F, 0xB7, 0xC8, 0x90}, true},
        {"MOV AX, [BX] then MOV CX, AX", {0x8B, 0x07, 0x89, 0xC1}, {0x0F, 0xB7, 0xC8, 0x90}, true},
        {"ADD AX, [BX], MOV CX, AX after its site", {0x03, 0x07, 0x89, 0xC1}, {0x0F, 0xB7, 0xC8, 0x90}, true},
        {"CMP AX, CX (no store) after MOV AX, DX; MOV CX, AX", {0x89, 0xD0, 0x39, 0xC8, 0x89, 0xC1}, {0x0F, 0xB7, 0xC8, 0x90}, false},
        {"ADD AX, CX; SUB BX, AX past the site of the ADD", {0x01, 0xC8, 0x29, 0xC3}, {0x0F, 0xB7, 0xF0, 0x90}, true},
        {"MOV SI, AX; MOV AX, [SI+2]: the address's base", {0x89, 0xC6, 0x8B, 0x44, 0x02}, {0x0F, 0xB7, 0xD9, 0x90}, true},
        {"MOV DI, AX; MOV AX, [BX+DI]: the address's index", {0x89, 0xC7, 0x8B, 0x01}, {0x66, 0x01, 0xCB, 0x90}, true},
        {"MOV AH, CL; ADD BL, AH: a high byte", {0x88, 0xCC, 0x00, 0xE3}, {0x40, 0x0F, 0xB6, 0xF1}, true},
        {"MOV EAX, ECX; ADD EBX, EAX: a dword", {0x66, 0x89, 0xC8, 0x66, 0x01, 0xC3}, {0x89, 0xCE, 0x90}, true},
        {"MOV EAX, ECX; ADD EAX, 12345678h (the accumulator's immediate form)",
         {0x66, 0x89, 0xC8, 0x66, 0x05, 0x78, 0x56, 0x34, 0x12}, {0x89, 0xCF, 0x90}, true},
        {"MOV CX, AX; ADD CX, 1234h (81)", {0x89, 0xC1, 0x81, 0xC1, 0x34, 0x12}, {0x0F, 0xB7, 0xF9, 0x90}, true},
        // The general paths: a 32-bit address's base, a 16-bit one's first register, the value
        // MOV r, m stored, and a load that is not the instruction's first code.
        {"MOV EAX, ECX; MOV EDX, [EAX+8]: the base", {0x66, 0x89, 0xC8, 0x67, 0x66, 0x8B, 0x50, 0x08}, {0x89, 0xCB}, true,
         true},
        {"MOV SI, AX; INC WORD [SI]: the address's register", {0x89, 0xC6, 0xFF, 0x04}, {0x0F, 0xB7, 0xD9}, true, true},
        {"MOV EDX, [EBX]; ADD EDX, ECX: the value read", {0x67, 0x66, 0x8B, 0x13, 0x66, 0x01, 0xCA}, {0x89, 0xC7, 0x90},
         true, true},
        {"MOV EAX, ECX; MOV [EBX], EAX: the value after the address", {0x66, 0x89, 0xC8, 0x67, 0x66, 0x89, 0x03},
         {0x89, 0xCE}, false, true},
    };
    auto has = [](const std::vector<uint8_t>& code, const std::vector<uint8_t>& p) {
        return std::search(code.begin(), code.end(), p.begin(), p.end()) != code.end();
    };
    for (const auto& c : cases) {
        const std::vector<uint8_t> code = Cat({c.code, {0xF4}});
        EXPECT_EQ(has(TranslateWith(true, code).code, c.taken), c.expected) << c.what;
        EXPECT_FALSE(has(TranslateWith(true, code, false).code, c.taken)) << c.what << ", turned off";
        if (!c.general) {
            EXPECT_EQ(TranslateWith(true, code).code.size(), TranslateWith(true, code, false).code.size()) << c.what;
        }
    }
}

// A memory operand's probe takes its page's entry through r12, which holds the read table's
// address in every block: a read from the read table, a write from the write table, and the read
// of an inline read-modify-write the write table's entry into rdx, compared with the read table's.
// A read through the write table would still give the right value (through the checked routine,
// for a page with no host write pointer), and so would a read-modify-write without the compare
// on plain RAM: only the bytes show either. With the templates and without.
TEST(DynrecTranslate, MemoryAccessesTakeTheirPageEntryFromTheirOwnTable) {
    const auto write_at = static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(paging_state.write_host) -
                                                reinterpret_cast<const uint8_t*>(paging_state.read_host));
    auto with_write_at = [write_at](std::vector<uint8_t> v) {
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(write_at >> (8 * i)));
        return v;
    };
    const std::vector<uint8_t> read = {0x49, 0x8B, 0x04, 0xC4};                   // mov rax, [r12 + rax*8]
    const std::vector<uint8_t> write = with_write_at({0x49, 0x8B, 0x84, 0xC4});   // ... + the write table
    const std::vector<uint8_t> rmw = with_write_at({0x49, 0x8B, 0x94, 0xC4});     // mov rdx, ... write table
    const std::vector<uint8_t> same = {0x49, 0x3B, 0x14, 0xC4};                   // cmp rdx, [r12 + rax*8]
    auto count = [](const std::vector<uint8_t>& code, const std::vector<uint8_t>& pattern) {
        unsigned n = 0;
        for (auto it = code.begin(); (it = std::search(it, code.end(), pattern.begin(), pattern.end())) != code.end(); ++it) ++n;
        return n;
    };
    const struct {
        const char* what;
        std::vector<uint8_t> code;
        unsigned reads, writes, rmws;   // the whole write after a read-modify-write counts as a write
    } cases[] = {
        {"MOV r16, m and MOV m, r16", {0x8B, 0x07, 0x89, 0x47, 0x02}, 1, 1, 0},
        {"MOV r8, m and MOV m, r8", {0x8A, 0x07, 0x88, 0x67, 0x01}, 1, 1, 0},
        {"32-bit addressing: MOV r32, m; ADD m, r32", {0x66, 0x67, 0x8B, 0x03, 0x66, 0x67, 0x01, 0x43, 0x04}, 1, 1, 1},
        {"ADD r, m; INC m", {0x03, 0x47, 0x02, 0xFE, 0x07}, 2, 1, 0},
        {"SUB m, r8; AND m, imm8; CMP m, r (no write); ADD m, imm16",
         {0x28, 0x27, 0x83, 0x67, 0x02, 0xF0, 0x39, 0x07, 0x81, 0x47, 0x04, 0x34, 0x12}, 2, 3, 2},
    };
    for (const auto& c : cases) {
        for (const bool forms : {true, false}) {
            const Translation t = TranslateWith(forms, Cat({c.code, {0xF4}}));
            EXPECT_EQ(count(t.code, read), c.reads) << c.what << (forms ? ", templates" : "");
            EXPECT_EQ(count(t.code, write), c.writes) << c.what << (forms ? ", templates" : "");
            EXPECT_EQ(count(t.code, rmw), c.rmws) << c.what << (forms ? ", templates" : "");
            EXPECT_EQ(count(t.code, same), c.rmws) << c.what << (forms ? ", templates" : "");
        }
    }
}

// The same programs run on both cores, from registers whose halves and bytes all differ.
TEST(DynrecTranslate, WholeFormTemplatesGiveTheNormalCoresResults) {
    for (const FormCase& c : FormCases()) {
        const std::vector<uint8_t> code = Cat({c.code, {0xF4}});
        const std::string diff = Compare([&](CpuMachine& m) {
            m.Code(code);
            uint32_t* r = &guest_regs.eax;
            for (unsigned i = 0; i < 8; ++i)
                if (i != 4) r[i] = 0x9E3779B9u * (i + 1) ^ (0x01010101u << i);
            guest_regs.flags |= FLAG_CF;
            // Every segment its own data: a read through the wrong one reads other bytes.
            for (uint32_t a = 0x20000; a < 0x60000; a += 4) MEMORY_WriteDword(a, a * 0x9E3779B1u);
            CPU_SetSegGeneral(SEG_DS, 0x2000);
            CPU_SetSegGeneral(SEG_ES, 0x3000);
            CPU_SetSegGeneral(SEG_SS, 0x4000);
        });
        EXPECT_EQ(diff, "") << c.name;
    }
}

// ---- protected mode ----

constexpr uint32_t GDT = 0x2000, IDT = 0x2800, TSS = 0x2C00, HANDLER = 0x5000;

void PutDescriptor(uint32_t at, uint64_t d) {
    MEMORY_WriteDword(at, static_cast<uint32_t>(d));
    MEMORY_WriteDword(at + 4, static_cast<uint32_t>(d >> 32));
}

// Flat ring-0 protected mode (code 08h, data 10h, TSS 18h with a ring-0 stack at 9000h) whose
// #GP handler is a HLT; code runs at 08:1000.
void FlatProtectedMode(const std::vector<uint8_t>& code) {
    PutDescriptor(GDT + 0x08, 0x00CF9A000000FFFFull);
    PutDescriptor(GDT + 0x10, 0x00CF92000000FFFFull);
    PutDescriptor(GDT + 0x18, (uint64_t{0x00008900} << 32) | (uint64_t{TSS} << 16) | 0x67);
    PutDescriptor(IDT + 13 * 8, (uint64_t{0x8E00} << 32) | (0x08u << 16) | HANDLER);
    MEMORY_WriteDword(TSS + 4, 0x9000);
    MEMORY_WriteDword(TSS + 8, 0x10);
    MEMORY_WriteByte(HANDLER, 0xF4);
    CPU_SetGDT(0x1F, GDT);
    CPU_SetIDT(0x7FF, IDT);
    CPU_WriteControlRegister(0, 1);
    WriteCode(code, CODE);
    CPU_FarJump(true, 0x08, CODE, 0);
    ASSERT_FALSE(CPU_SetSegGeneral(SEG_SS, 0x10));
    ASSERT_FALSE(CPU_SetSegGeneral(SEG_DS, 0x10));
    ASSERT_FALSE(CPU_LoadTaskRegister(0x18));
    guest_regs.esp = 0x8000;
}

TEST(DynrecTranslate, LdsWithAFaultingSelectorLeavesTheOffsetRegister) {
    bool translated = false;
    const std::string diff = Compare(
        [](CpuMachine&) {
            // mov eax, 1; lds ebx, [3000h]; hlt
            FlatProtectedMode({0xB8, 0x01, 0x00, 0x00, 0x00, 0xC5, 0x1D, 0x00, 0x30, 0x00, 0x00, 0xF4});
            MEMORY_WriteDword(0x3000, 0xAAAA5555);
            MEMORY_WriteWord(0x3004, 0x0F00);   // beyond the GDT
            guest_regs.ebx = 0x600D;
        },
        [&] { translated = DecodedBytes(BlockAt(CODE)) >= 11; });
    EXPECT_EQ(diff, "");
    EXPECT_TRUE(translated);
    EXPECT_EQ(guest_regs.ebx, 0x600Du);
    EXPECT_EQ(guest_regs.eip, HANDLER + 1);
    EXPECT_EQ(DynamicDword(0x8000 - 16), 0x0F00u) << "error code";
    EXPECT_EQ(DynamicDword(0x8000 - 12), CODE + 5) << "EIP of the LDS";
}

TEST(DynrecTranslate, MovFromCr0InV86ModeFaults) {
    const std::string diff = Compare([](CpuMachine&) {
        FlatProtectedMode({});
        MEMORY_WriteByte(0x1100, 0x40);                                 // inc ax
        WriteCode({0x0F, 0x20, 0xC0, 0xF4}, 0x1101);                    // mov eax, cr0; hlt
        // IRETD into V86 mode at 0100:0100 (linear 1100h), stack 0200:0100.
        for (uint32_t v : {0u, 0u, 0u, 0u, 0x200u, 0x100u, 0x20002u, 0x100u, 0x100u}) CPU_PushDword(v);
        CPU_InterruptReturn(true, 0);
        guest_regs.eax = 0x7777;
    });
    EXPECT_EQ(diff, "");
    EXPECT_EQ(guest_regs.eax, 0x7778u) << "the INC ran, the MOV from CR0 did not";
    EXPECT_EQ(guest_regs.eip, HANDLER + 1);
    EXPECT_EQ(DynamicDword(0x9000 - 36), 0x101u) << "EIP of the MOV in the V86 frame";
}

}  // namespace

namespace {

// Code in a page the card claims: the card answers the code fetches (bytes other than the RAM
// behind it holds), on the dynamic core as on the interpreter.
constexpr uint32_t CARD_CODE_PAGE = 0xC8;
// mov ax, 1234h; inc ax; add ax, 100h; hlt
constexpr uint8_t kCardCode[] = {0xB8, 0x34, 0x12, 0x40, 0x05, 0x00, 0x01, 0xF4};
unsigned CardCodeByte(unsigned a) {
    const unsigned o = a - (CARD_CODE_PAGE << 12);
    return o < sizeof kCardCode ? kCardCode[o] : 0xF4;
}
unsigned CardCodeWord(unsigned a) { return CardCodeByte(a) | (CardCodeByte(a + 1) << 8); }

TEST(DynrecTranslate, CodeInAPageTheCardClaimsIsFetchedFromTheCard) {
    for (CpuCoreKind core : {CORE_NORMAL, CORE_DYNAMIC}) {
        SCOPED_TRACE(core == CORE_DYNAMIC ? "dynamic" : "normal");
        CpuMachine m;
        // mov ax, 5678h; dec ax; add ax, 200h; hlt
        WriteCode({0xB8, 0x78, 0x56, 0x48, 0x05, 0x00, 0x02, 0xF4}, CARD_CODE_PAGE << 12);
        CPU_FarJump(false, CARD_CODE_PAGE << 8, 0, 0);
        guest_regs.eax = 0;
        DYNREC_CacheInit(core == CORE_DYNAMIC);
        CPU_SetCore(core);
        const ZelLibrary saved = zel_lib;
        zel_lib.rd8 = CardCodeByte;
        zel_lib.rd16 = CardCodeWord;
        memres[CARD_CODE_PAGE] = ZEL_CLAIMED;
        PAGING_FlushLinked();
        const bool halted = CpuMachine::RunToHalt();
        memres[CARD_CODE_PAGE] = 0;
        zel_lib = saved;
        PAGING_FlushLinked();
        EXPECT_TRUE(halted);
        EXPECT_EQ(guest_regs.eax & 0xFFFF, 0x1335u);
        if (core == CORE_DYNAMIC) {
            EXPECT_GE(DecodedBytes(BlockAt(CARD_CODE_PAGE << 12)), 7u) << "the code ran translated";
        }
    }
}

// A fatal exit raised by a routine that translated code called (here a far JMP to a data
// descriptor) reaches the run function's caller through the block and the runner, as from the
// interpreter, instead of ending the host process.
TEST(DynrecTranslate, AFatalExitInARoutineUnwindsThroughTranslatedCode) {
    for (CpuCoreKind core : {CORE_NORMAL, CORE_DYNAMIC}) {
        CpuMachine m;
        // inc eax; jmp far 0010:00001000 (the flat data segment); hlt
        FlatProtectedMode({0x40, 0xEA, 0x00, 0x10, 0x00, 0x00, 0x10, 0x00, 0xF4});
        DYNREC_CacheInit(core == CORE_DYNAMIC);
        CPU_SetCore(core);
        const std::string text = FatalMessage([] { CpuMachine::RunToHalt(); });
        EXPECT_EQ(text, "JMP Illegal descriptor type 12\n") << "core " << core;
        EXPECT_EQ(guest_regs.eax & 0xFF, 1u);
        if (core == CORE_DYNAMIC) {
            EXPECT_GE(DecodedBytes(BlockAt(CODE)), 8u) << "the JMP ran translated";
        }
    }
}

// The same through a block's exception exit, whose stubs share one tail outside the block
// space: a divide error with no IDT to take it ends in a triple fault, which must reach the
// caller with the normal core's message.
TEST(DynrecTranslate, AFatalExitInTheExceptionExitUnwindsThroughTranslatedCode) {
    std::string messages[2];
    for (CpuCoreKind core : {CORE_NORMAL, CORE_DYNAMIC}) {
        CpuMachine m;
        // inc eax; xor ecx, ecx; div ecx; hlt
        FlatProtectedMode({0x40, 0x31, 0xC9, 0xF7, 0xF1, 0xF4});
        CPU_SetIDT(0, IDT);
        DYNREC_CacheInit(core == CORE_DYNAMIC);
        CPU_SetCore(core);
        messages[core == CORE_DYNAMIC] = FatalMessage([] { CpuMachine::RunToHalt(); });
        EXPECT_EQ(guest_regs.eax & 0xFF, 1u);
        if (core == CORE_DYNAMIC) {
            EXPECT_GE(DecodedBytes(BlockAt(CODE)), 5u) << "the DIV ran translated";
        }
    }
    EXPECT_NE(messages[0].find("triple fault"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[1], messages[0]);
}

}  // namespace
