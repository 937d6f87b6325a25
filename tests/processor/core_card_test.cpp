// Guest accesses to a page the card claims, on every core: byte and word reads come from the
// card alone, byte and word writes go to the card and then to memory, and dword accesses never
// reach the card; the full core's accesses never do. The page is linked with a host pointer before the claim, so a host pointer
// left over from before it would let the accesses bypass the card.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/claims.h"
#include "bridge/ldzelusb2.h"
#include "bridge/zellib.h"
#include "processor/cpu_support.h"

namespace {

constexpr uint32_t kCardPage = 0xC8;   // DS = C800h: offsets 0-FFFh are the card's, 1000h on are not

struct CardCall {
    char what;   // 'r' or 'w'
    uint32_t address, value;
    unsigned width;
    bool operator==(const CardCall&) const = default;
};
void PrintTo(const CardCall& c, std::ostream* os) {
    *os << c.what << c.width << " " << std::hex << c.address << "=" << c.value;
}
std::vector<CardCall> calls;

unsigned CardRead8(unsigned a) {
    calls.push_back({'r', a, 0x5A, 1});
    return 0x5A;
}
unsigned CardRead16(unsigned a) {
    calls.push_back({'r', a, 0xC0DE, 2});
    return 0xC0DE;
}
void CardWrite8(unsigned a, unsigned v) { calls.push_back({'w', a, v, 1}); }
void CardWrite16(unsigned a, unsigned v) { calls.push_back({'w', a, v, 2}); }

struct CardCase {
    std::string name;
    std::vector<uint8_t> code;   // run with DS = ES = C800h, EAX = 12345678h, SI = DI = 10h, CX = 2
    std::vector<CardCall> expect;
    uint32_t eax;                // EAX afterwards
    uint32_t ram_at;             // offset in the card's page of a RAM dword to check, with its value
    uint32_t ram_value;
};

constexpr uint32_t P = kCardPage << 12;
// RAM at the card's page holds the dword 44332211h at offset 10h and 1020h.
const CardCase kCases[] = {
    {"byte read: the card's byte", {0xA0, 0x10, 0x00}, {{'r', P + 0x10, 0x5A, 1}}, 0x1234565A, 0x10, 0x44332211},
    {"word read: the card's word", {0x8B, 0x45, 0x00}, {{'r', P + 0x10, 0xC0DE, 2}}, 0x1234C0DE, 0x10, 0x44332211},
    {"word read at the page end: one card word", {0x8B, 0x85, 0xEF, 0x0F}, {{'r', P + 0xFFF, 0xC0DE, 2}}, 0x1234C0DE, 0, 0},
    {"byte write: card, then memory", {0xA2, 0x10, 0x00}, {{'w', P + 0x10, 0x78, 1}}, 0x12345678, 0x10, 0x44332278},
    {"word write: card, then memory", {0x89, 0x05}, {{'w', P + 0x10, 0x5678, 2}}, 0x12345678, 0x10, 0x44335678},
    {"read-modify-write: card read, card write", {0x00, 0x05}, {{'r', P + 0x10, 0x5A, 1}, {'w', P + 0x10, 0xD2, 1}},
     0x12345678, 0x10, 0x443322D2},
    {"dword read: memory, not the card", {0x66, 0x8B, 0x05}, {}, 0x44332211, 0x10, 0x44332211},
    {"dword write: memory, not the card", {0x66, 0x89, 0x05}, {}, 0x12345678, 0x10, 0x12345678},
    {"dword read across the page end: not the card", {0x66, 0x8B, 0x85, 0xEE, 0x0F}, {}, 0x00000000, 0, 0},
    {"the next page is not the card's", {0x8B, 0x85, 0x10, 0x10, 0x88, 0x85, 0x11, 0x10}, {}, 0x12342211, 0, 0},
    {"REP STOSW: every word to the card and memory", {0xF3, 0xAB},
     {{'w', P + 0x10, 0x5678, 2}, {'w', P + 0x12, 0x5678, 2}}, 0x12345678, 0x10, 0x56785678},
    {"LODSB: the card's byte", {0xAC}, {{'r', P + 0x10, 0x5A, 1}}, 0x1234565A, 0, 0},
    {"REP MOVSB within the page: card reads and writes in turn", {0xF3, 0xA4},
     {{'r', P + 0x10, 0x5A, 1}, {'w', P + 0x10, 0x5A, 1}, {'r', P + 0x11, 0x5A, 1}, {'w', P + 0x11, 0x5A, 1}},
     0x12345678, 0x10, 0x44335A5A},
    {"REP MOVSD: never the card", {0x66, 0xF3, 0xA5}, {}, 0x12345678, 0x10, 0x44332211},
};

struct CoreRow {
    const char* name;
    CpuCoreKind kind;
    bool diverts;   // false: the core's accesses never reach the card
};
constexpr CoreRow kCores[] = {
    {"normal", CORE_NORMAL, true}, {"simple", CORE_SIMPLE, true}, {"prefetch", CORE_PREFETCH, true}, {"full", CORE_FULL, false}};

TEST(CoreCard, ByteAndWordAccessesToAClaimedPageReachTheCardAndNothingElseDoes) {
    for (const CoreRow& core : kCores) {
        for (const CardCase& c : kCases) {
            SCOPED_TRACE(std::string(core.name) + ": " + c.name);
            CpuMachine m;
            uint8_t* const page = MEMORY_HostBase() + P;
            std::memset(page, 0, 2 * PAGE_SIZE);
            for (uint32_t at : {0x10u, 0x1020u, 0x1010u}) {
                const uint8_t bytes[4] = {0x11, 0x22, 0x33, 0x44};
                std::memcpy(page + at, bytes, 4);
            }
            std::vector<uint8_t> code = c.code;
            code.push_back(0xF4);
            m.Code(code);
            CPU_SetSegGeneral(SEG_DS, 0xC800);
            CPU_SetSegGeneral(SEG_ES, 0xC800);
            guest_regs.eax = 0x12345678;
            guest_regs.esi = guest_regs.edi = 0x10;
            guest_regs.ecx = 2;
            guest_regs.ebx = 0;
            CPU_SetCore(core.kind);
            // Linked with host pointers first, as after earlier guest accesses.
            ASSERT_EQ(MEMORY_ReadDword(P + 0x10), 0x44332211u);
            ASSERT_NE(paging_state.read_host[kCardPage], 0u);

            const ZelLibrary saved = zel_lib;
            zel_lib.rd8 = CardRead8;
            zel_lib.rd16 = CardRead16;
            zel_lib.wr8 = CardWrite8;
            zel_lib.wr16 = CardWrite16;
            memres[kCardPage] = ZEL_CLAIMED;
            PAGING_FlushLinked();   // what the bridge does when it records claims
            calls.clear();
            const bool halted = CpuMachine::RunToHalt(2);
            memres[kCardPage] = 0;
            zel_lib = saved;
            PAGING_FlushLinked();

            ASSERT_TRUE(halted);
            if (!core.diverts) {
                EXPECT_EQ(calls, std::vector<CardCall>{});
                continue;
            }
            EXPECT_EQ(calls, c.expect);
            EXPECT_EQ(guest_regs.eax, c.eax);
            if (c.ram_at) {
                uint32_t v;
                std::memcpy(&v, page + c.ram_at, 4);
                EXPECT_EQ(v, c.ram_value);
            }
        }
    }
}

}  // namespace
