// The normal core's string instructions over pages without host pointers: every element
// reaches the page's handler once, in order and at the right width, however the run meets a
// page end, the wrap of a 16-bit index, a RAM page, a page the card claims, or a handler that
// remaps its own page in the middle of the run. Single elements without REP on every core, and
// REP MOVS and STOS over RAM against an element-by-element reference.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bridge/claims.h"
#include "bridge/zellib.h"
#include "processor/cpu_support.h"

namespace {

constexpr uint32_t kFirstPage = 0x50;   // the recording handler serves 50000h-51FFFh

struct Access {
    char who;    // 'h' the page handler, 'c' the card
    char what;   // 'r' or 'w'
    uint32_t address;
    uint32_t value;
    unsigned width;
    bool operator==(const Access&) const = default;
};
std::vector<Access> log_;

void PrintTo(const Access& a, std::ostream* os) {
    *os << a.who << a.what << a.width << " " << std::hex << a.address << "=" << a.value;
}

// Reads give a value made from the address, so a test can tell which element came from where.
uint32_t Made(uint32_t address, unsigned width) {
    const uint32_t v = address ^ 0xA5C3E1F0u;
    return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

class Recorder final : public PageHandler {
public:
    Recorder() : PageHandler(PH_NO_CODE) {}
    uint8_t LoadByte(uint32_t a) override { return static_cast<uint8_t>(Load(a, 1)); }
    uint16_t LoadWord(uint32_t a) override { return static_cast<uint16_t>(Load(a, 2)); }
    uint32_t LoadDword(uint32_t a) override { return Load(a, 4); }
    void StoreByte(uint32_t a, uint8_t v) override { Store(a, v, 1); }
    void StoreWord(uint32_t a, uint16_t v) override { Store(a, v, 2); }
    void StoreDword(uint32_t a, uint32_t v) override { Store(a, v, 4); }
    int remap_after = -1;   // stores before the handler gives its pages back to RAM
private:
    uint32_t Load(uint32_t a, unsigned width) {
        log_.push_back({'h', 'r', a, Made(a, width), width});
        return Made(a, width);
    }
    void Store(uint32_t a, uint32_t v, unsigned width) {
        log_.push_back({'h', 'w', a, v, width});
        if (remap_after > 0 && --remap_after == 0) {
            MEMORY_RestoreRAMHandler(kFirstPage, 2);
            PAGING_FlushLinked();
        }
    }
};
Recorder recorder;

unsigned CardRead8(unsigned) { return 0; }
unsigned CardRead16(unsigned) { return 0; }
void CardWrite8(unsigned a, unsigned v) { log_.push_back({'c', 'w', a, v, 1}); }
void CardWrite16(unsigned a, unsigned v) { log_.push_back({'c', 'w', a, v, 2}); }

struct StringCase {
    std::string name;
    std::vector<uint8_t> code;   // the instruction; a HLT follows
    uint16_t ds, si, es, di, cx;
    bool down;                   // DF set
    std::vector<Access> expect;
    uint16_t si_out, di_out;
    std::vector<std::pair<uint32_t, uint16_t>> ram_words;   // RAM words the run must have written
    uint32_t claimed_page = 0;   // a page the card claims, 0 for none
    int remap_after = -1;
};

constexpr uint32_t AX = 0xBEEF, EAX = 0x1234BEEF;

const StringCase kCases[] = {
    {"STOSW runs to the page end and on into RAM", {0xF3, 0xAB}, 0, 0, 0x5000, 0x1FFA, 5, false,
     {{'h', 'w', 0x51FFA, AX, 2}, {'h', 'w', 0x51FFC, AX, 2}, {'h', 'w', 0x51FFE, AX, 2}},
     0, 0x2004, {{0x52000, AX}, {0x52002, AX}}},
    {"STOSW splits the word that crosses into the next page", {0xF3, 0xAB}, 0, 0, 0x5000, 0x0FFB, 3, false,
     {{'h', 'w', 0x50FFB, AX, 2}, {'h', 'w', 0x50FFD, AX, 2}, {'h', 'w', 0x50FFF, 0xEF, 1},
      {'h', 'w', 0x51000, 0xBE, 1}},
     0, 0x1001, {}},
    {"STOSW downwards from RAM into the handler's page", {0xF3, 0xAB}, 0, 0, 0x5000, 0x2002, 4, true,
     {{'h', 'w', 0x51FFE, AX, 2}, {'h', 'w', 0x51FFC, AX, 2}},
     0, 0x1FFA, {{0x52002, AX}, {0x52000, AX}}},
    {"DI wraps at 64 KB in the middle of the page", {0xF3, 0xAB}, 0, 0, 0x4180, 0xFFFC, 4, false,
     {{'h', 'w', 0x517FC, AX, 2}, {'h', 'w', 0x517FE, AX, 2}},
     0, 0x0004, {{0x41800, AX}, {0x41802, AX}}},
    {"DI wraps below 0 downwards in the middle of the page", {0xF3, 0xAA}, 0, 0, 0x5080, 0x0001, 3, true,
     {{'h', 'w', 0x50801, 0xEF, 1}, {'h', 'w', 0x50800, 0xEF, 1}},
     0, 0xFFFE, {{0x607FE, 0xEF00}}},
    {"STOSD with a 66 prefix", {0x66, 0xF3, 0xAB}, 0, 0, 0x5000, 0x0200, 2, false,
     {{'h', 'w', 0x50200, EAX, 4}, {'h', 'w', 0x50204, EAX, 4}},
     0, 0x0208, {}},
    {"MOVSB from handler page to handler page, read before write", {0xF3, 0xA4}, 0x5000, 0x0010, 0x5000, 0x1000, 3, false,
     {{'h', 'r', 0x50010, Made(0x50010, 1), 1}, {'h', 'w', 0x51000, Made(0x50010, 1), 1},
      {'h', 'r', 0x50011, Made(0x50011, 1), 1}, {'h', 'w', 0x51001, Made(0x50011, 1), 1},
      {'h', 'r', 0x50012, Made(0x50012, 1), 1}, {'h', 'w', 0x51002, Made(0x50012, 1), 1}},
     0x0013, 0x1003, {}},
    {"MOVSW from RAM into the handler's page", {0xF3, 0xA5}, 0x2000, 0x0000, 0x5000, 0x0100, 2, false,
     {{'h', 'w', 0x50100, 0x2211, 2}, {'h', 'w', 0x50102, 0x4433, 2}},
     0x0004, 0x0104, {}},
    {"MOVSW from the handler's page into RAM", {0xF3, 0xA5}, 0x5000, 0x0100, 0x2000, 0x0010, 2, false,
     {{'h', 'r', 0x50100, Made(0x50100, 2), 2}, {'h', 'r', 0x50102, Made(0x50102, 2), 2}},
     0x0104, 0x0014,
     {{0x20010, static_cast<uint16_t>(Made(0x50100, 2))}, {0x20012, static_cast<uint16_t>(Made(0x50102, 2))}}},
    {"LODSB reads every element", {0xF3, 0xAC}, 0x5000, 0x0FFE, 0, 0, 3, false,
     {{'h', 'r', 0x50FFE, Made(0x50FFE, 1), 1}, {'h', 'r', 0x50FFF, Made(0x50FFF, 1), 1},
      {'h', 'r', 0x51000, Made(0x51000, 1), 1}},
     0x1001, 0, {}},
    {"the card's page: each word to the card, then to the page", {0xF3, 0xAB}, 0, 0, 0x5000, 0x0FFC, 4, false,
     {{'h', 'w', 0x50FFC, AX, 2}, {'h', 'w', 0x50FFE, AX, 2}, {'c', 'w', 0x51000, AX, 2},
      {'h', 'w', 0x51000, AX, 2}, {'c', 'w', 0x51002, AX, 2}, {'h', 'w', 0x51002, AX, 2}},
     0, 0x1004, {}, 0x51},
    {"a handler that remaps its page mid-run: the rest reaches RAM", {0xF3, 0xAB}, 0, 0, 0x5000, 0x0100, 5, false,
     {{'h', 'w', 0x50100, AX, 2}, {'h', 'w', 0x50102, AX, 2}},
     0, 0x010A, {{0x50100, 0}, {0x50102, 0}, {0x50104, AX}, {0x50106, AX}, {0x50108, AX}}, 0, 2},
};

TEST(CoreStrings, EveryElementOnAHandlerPageReachesItsHandlerInOrder) {
    for (const StringCase& c : kCases) {
        SCOPED_TRACE(c.name);
        CpuMachine m;
        for (uint32_t i = 0; i < 16; ++i) MEMORY_HostBase()[0x20000 + i] = static_cast<uint8_t>(0x11 * (i + 1));
        MEMORY_InstallPageHandler(kFirstPage, 2, &recorder);
        PAGING_FlushLinked();
        recorder.remap_after = c.remap_after;
        const ZelLibrary saved = zel_lib;
        zel_lib.rd8 = CardRead8;
        zel_lib.rd16 = CardRead16;
        zel_lib.wr8 = CardWrite8;
        zel_lib.wr16 = CardWrite16;
        if (c.claimed_page) memres[c.claimed_page] = ZEL_CLAIMED;

        std::vector<uint8_t> code = c.code;
        code.push_back(0xF4);
        m.Code(code);
        CPU_SetSegGeneral(SEG_DS, c.ds);
        CPU_SetSegGeneral(SEG_ES, c.es);
        guest_regs.esi = 0xABCD0000u | c.si;   // the upper halves stay with 16-bit addressing
        guest_regs.edi = 0x12340000u | c.di;
        guest_regs.ecx = c.cx;
        guest_regs.eax = EAX;
        CPU_WriteFlags(c.down ? FLAG_DF : 0, FLAG_DF);
        log_.clear();
        const bool halted = CpuMachine::RunToHalt(2);

        if (c.claimed_page) memres[c.claimed_page] = 0;
        zel_lib = saved;
        recorder.remap_after = -1;
        ASSERT_TRUE(halted);
        EXPECT_EQ(log_, c.expect);
        EXPECT_EQ(guest_regs.ecx, 0u);
        EXPECT_EQ(guest_regs.esi, 0xABCD0000u | c.si_out);
        EXPECT_EQ(guest_regs.edi, 0x12340000u | c.di_out);
        for (const auto& [address, value] : c.ram_words)
            EXPECT_EQ(MEMORY_HostBase()[address] | MEMORY_HostBase()[address + 1] << 8, value) << std::hex << address;
        if (c.code.back() == 0xAC) {
            EXPECT_EQ(guest_regs.eax & 0xFF, Made(0x51000, 1));   // the last element read
        }
        MEMORY_RestoreRAMHandler(kFirstPage, 2);
        PAGING_FlushLinked();
    }
}

// ---- single elements without REP, on every interpreter core ----
// The bodies run an element inline when it lies in one page with host pointers and hand the
// rest to the string executor; the cases sit on both sides of that line. DS 2000h, ES 3000h,
// SS 4000h; RAM holds a pattern, 50000h-51FFFh is the recording handler's, 3A000h-3AFFFh ROM.

struct ElementCase {
    const char* name;
    std::vector<uint8_t> code;   // prefixes and the opcode; a HLT follows
    uint32_t esi, edi;
    bool down;
    uint32_t esi_out, edi_out;
    bool al_matches = false;     // SCAS: AL (AX, EAX) set to the element it compares with
};

uint8_t Pattern(uint32_t a) { return static_cast<uint8_t>(a * 7 + (a >> 9) + (a >> 16) * 0x4D); }
bool OnRecorder(uint32_t a) { return a >> 12 == kFirstPage || a >> 12 == kFirstPage + 1; }
constexpr uint32_t kRomPage = 0x3A;   // read-only: stores into it are dropped
bool CrossesPage(uint32_t a, unsigned width) { return (a & 0xFFF) > 0x1000 - width; }
// The element at a as the instruction must read it: the handler's value on its page, else RAM;
// an element across a page end byte by byte.
uint32_t ElementAt(uint32_t a, unsigned width) {
    if (OnRecorder(a) && !CrossesPage(a, width)) return Made(a, width);
    uint32_t v = 0;
    for (unsigned b = 0; b < width; ++b)
        v |= (OnRecorder(a + b) ? Made(a + b, 1) : Pattern(a + b)) << (8 * b);
    return v;
}
// The handler's accesses for an element at a: one, or a byte each across a page end.
void ExpectAccess(std::vector<Access>& log, char what, uint32_t a, unsigned width, uint32_t value) {
    if (!CrossesPage(a, width)) {
        if (OnRecorder(a)) log.push_back({'h', what, a, value, width});
        return;
    }
    for (unsigned b = 0; b < width; ++b)
        if (OnRecorder(a + b)) log.push_back({'h', what, a + b, (value >> (8 * b)) & 0xFF, 1});
}

const ElementCase kElementCases[] = {
    {"LODSB", {0xAC}, 0xABCD0123, 0, false, 0xABCD0124, 0},
    {"LODSW across a page end", {0xAD}, 0xABCD0FFF, 0, false, 0xABCD1001, 0},
    {"LODSW at SI FFFFh: SI wraps, the upper half stays", {0xAD}, 0xABCDFFFF, 0, false, 0xABCD0001, 0},
    {"67 66 LODSD: the whole of ESI", {0x66, 0x67, 0xAD}, 0x00010010, 0, false, 0x00010014, 0},
    {"67 LODSW from the handler's page", {0x67, 0xAD}, 0x00030100, 0, false, 0x00030102, 0},
    {"67 LODSW from RAM into the handler's page", {0x67, 0xAD}, 0x0002FFFF, 0, false, 0x00030001, 0},
    {"SS: LODSB", {0x36, 0xAC}, 0x0200, 0, false, 0x0201, 0},
    {"STOSW downwards", {0xAB}, 0, 0x12340100, true, 0, 0x123400FE},
    {"STOSB at DI 0 downwards: DI wraps to FFFFh", {0xAA}, 0, 0x12340000, true, 0, 0x1234FFFF},
    {"67 STOSW above 64 KB", {0x67, 0xAB}, 0, 0x00011000, false, 0, 0x00011002},
    {"67 STOSW into the handler's page", {0x67, 0xAB}, 0, 0x00020FF0, false, 0, 0x00020FF2},
    {"67 STOSW from RAM into the handler's page", {0x67, 0xAB}, 0, 0x0001FFFF, false, 0, 0x00020001},
    {"STOSW into ROM: nothing changes", {0xAB}, 0, 0xA010, false, 0, 0xA012},
    {"67 MOVSB from ROM", {0x67, 0xA4}, 0x1A020, 0x0300, false, 0x1A021, 0x0301},
    {"MOVSW", {0xA5}, 0x0040, 0x0080, false, 0x0042, 0x0082},
    {"ES: MOVSW reads ES:SI", {0x26, 0xA5}, 0x0040, 0x0080, false, 0x0042, 0x0082},
    {"66 MOVSD across both page ends", {0x66, 0xA5}, 0x0FFE, 0x1FFD, false, 0x1002, 0x2001},
    {"67 MOVSB downwards from RAM into the handler's page", {0x67, 0xA4}, 0x0010, 0x00020FFF, true, 0x000F, 0x00020FFE},
    {"67 MOVSB from the handler's page into RAM", {0x67, 0xA4}, 0x00031000, 0x0300, false, 0x00031001, 0x0301},
    {"SCASB, equal", {0xAE}, 0, 0x0777, false, 0, 0x0778, true},
    {"SCASW, not equal, downwards", {0xAF}, 0, 0x0778, true, 0, 0x0776},
    {"SCASW at DI FFFFh", {0xAF}, 0, 0xFFFF, false, 0, 0x0001, true},
    {"67 SCASW from RAM into the handler's page", {0x67, 0xAF}, 0, 0x0001FFFF, false, 0, 0x00020001},
    {"CMPSB", {0xA6}, 0x0100, 0x0100, false, 0x0101, 0x0101},
    {"CS: CMPSW across a page end", {0x2E, 0xA7}, 0x4FFF, 0x0200, false, 0x5001, 0x0202},
    {"67 66 CMPSD downwards", {0x66, 0x67, 0xA7}, 0x00012000, 0x00013004, true, 0x00011FFC, 0x00013000},
    {"67 CMPSW with the handler's page", {0x67, 0xA7}, 0x00030200, 0x0010, false, 0x00030202, 0x0012},
};

TEST(CoreStrings, OneElementWithoutRepOnEveryCore) {
    constexpr uint32_t kLow = 0x4000, kHigh = 0x60000;
    for (const CpuCoreKind core : {CORE_NORMAL, CORE_SIMPLE, CORE_PREFETCH, CORE_FULL}) {
        for (const ElementCase& c : kElementCases) {
            SCOPED_TRACE(std::string(c.name) + " on core " + std::to_string(core));
            CpuMachine m;
            uint8_t* const ram = MEMORY_HostBase();
            for (uint32_t a = kLow; a < kHigh; ++a) ram[a] = Pattern(a);
            MEMORY_InstallPageHandler(kFirstPage, 2, &recorder);
            MEMORY_InstallPageHandler(kRomPage, 1, &MEMORY_ROMHandler());
            PAGING_FlushLinked();
            std::vector<uint8_t> code = c.code;
            code.push_back(0xF4);
            m.Code(code);
            CPU_SetSegGeneral(SEG_DS, 0x2000);
            CPU_SetSegGeneral(SEG_ES, 0x3000);
            CPU_SetSegGeneral(SEG_SS, 0x4000);
            CPU_WriteFlags(c.down ? FLAG_DF : 0, FLAG_DF);

            // What the instruction does, from its bytes.
            uint32_t src_base = 0x20000, width = 1;
            bool a32 = false;
            for (const uint8_t b : c.code) {
                if (b == 0x26) src_base = 0x30000;
                if (b == 0x2E) src_base = 0;
                if (b == 0x36) src_base = 0x40000;
                if (b == 0x66) width = 4;
                if (b == 0x67) a32 = true;
            }
            const uint8_t op = c.code.back();
            if ((op & 1) && width == 1) width = 2;
            const uint32_t src = src_base + (a32 ? c.esi : c.esi & 0xFFFF);
            const uint32_t dst = 0x30000 + (a32 ? c.edi : c.edi & 0xFFFF);
            const uint32_t mask = width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1;
            guest_regs.eax = 0x8D4C3B2A;
            if (c.al_matches) guest_regs.eax = (guest_regs.eax & ~mask) | ElementAt(dst, width);
            const uint32_t eax = guest_regs.eax;
            const uint32_t source = op == 0xAA || op == 0xAB || op == 0xAE || op == 0xAF ? eax & mask : ElementAt(src, width);
            const uint32_t compared = ElementAt(dst, width);
            // Linked as after earlier guest accesses, so that RAM pages have host pointers.
            for (uint32_t a = kLow; a < kHigh; a += PAGE_SIZE) {
                if (OnRecorder(a)) continue;
                MEMORY_WriteByte(a, MEMORY_ReadByte(a));
                ASSERT_NE(paging_state.read_host[a >> 12], 0u);
                ASSERT_EQ(paging_state.write_host[a >> 12] == 0, a >> 12 == kRomPage);
            }
            guest_regs.esi = c.esi;
            guest_regs.edi = c.edi;
            guest_regs.ecx = 0x55667788;
            log_.clear();
            CPU_SetCore(core);
            CpuMachine::Run(1);

            EXPECT_EQ(guest_regs.esi, c.esi_out);
            EXPECT_EQ(guest_regs.edi, c.edi_out);
            EXPECT_EQ(guest_regs.ecx, 0x55667788u) << "no count without REP";
            EXPECT_EQ(CpuMachine::Ip(), CpuMachine::CODE + c.code.size());
            std::vector<Access> expect;
            const bool reads_source = op == 0xA4 || op == 0xA5 || op == 0xA6 || op == 0xA7 || op == 0xAC || op == 0xAD;
            if (reads_source) ExpectAccess(expect, 'r', src, width, source);
            if (op == 0xAC || op == 0xAD) {
                EXPECT_EQ(guest_regs.eax, (eax & ~mask) | source);
            } else if (op == 0xA4 || op == 0xA5 || op == 0xAA || op == 0xAB) {
                EXPECT_EQ(guest_regs.eax, eax);
                ExpectAccess(expect, 'w', dst, width, source);
                for (unsigned b = 0; b < width; ++b) {
                    if (OnRecorder(dst + b)) continue;
                    const uint32_t kept = (dst + b) >> 12 == kRomPage ? Pattern(dst + b) : (source >> (8 * b)) & 0xFF;
                    EXPECT_EQ(ram[dst + b], kept) << std::hex << dst + b;
                }
            } else {
                EXPECT_EQ(guest_regs.eax, eax);
                ExpectAccess(expect, 'r', dst, width, compared);
                EXPECT_EQ((guest_regs.flags & FLAG_ZF) != 0, source == compared);
                EXPECT_EQ((guest_regs.flags & FLAG_CF) != 0, source < compared);
                EXPECT_EQ((guest_regs.flags & FLAG_SF) != 0, (((source - compared) & mask) >> (8 * width - 1)) != 0);
            }
            EXPECT_EQ(log_, expect);
            MEMORY_RestoreRAMHandler(kFirstPage, 2);
            MEMORY_RestoreRAMHandler(kRomPage, 1);
            PAGING_FlushLinked();
        }
    }
}

// ---- REP MOVS and STOS over RAM ----
// Runs between pages with host pointers go in blocks; memory, indexes and count must end as the
// instruction moves elements one by one, which the reference below does: across page ends,
// with a 16-bit index wrapping mid-page, downwards, over overlapping source and destination
// (where a block copy would differ), and cut at slice ends.

struct BulkCase {
    std::string name;
    unsigned width;   // 1, 2 or 4
    bool stos, down;
    uint16_t ds, si, es, di, cx;
    int32_t budget = 0;   // a first slice this long cuts the run; 0 runs it whole
};

constexpr uint32_t kBulkLow = 0x20000, kBulkHigh = 0x60000;

// One element at a time, each read whole before it is written.
void ReferenceRun(std::vector<uint8_t>& mem, const BulkCase& c, uint32_t eax) {
    uint16_t si = c.si, di = c.di;
    const int step = (c.down ? -1 : 1) * static_cast<int>(c.width);
    for (uint32_t k = 0; k < c.cx; ++k) {
        uint8_t element[4];
        for (unsigned b = 0; b < c.width; ++b)
            element[b] = c.stos ? static_cast<uint8_t>(eax >> (8 * b)) : mem[c.ds * 16u + si + b];
        for (unsigned b = 0; b < c.width; ++b) mem[c.es * 16u + di + b] = element[b];
        si = static_cast<uint16_t>(si + step);
        di = static_cast<uint16_t>(di + step);
    }
}

const BulkCase kBulkCases[] = {
    {"MOVSB across both pages' ends", 1, false, false, 0x2000, 0x0FF0, 0x3000, 0x0F00, 0x300},
    {"MOVSD across page ends at other offsets", 4, false, false, 0x2000, 0x0FF6, 0x3000, 0x0FFA, 0x100},
    {"MOVSB onto the byte above its source", 1, false, false, 0x2000, 0x0100, 0x2000, 0x0101, 0x80},
    {"MOVSW onto the byte above its source", 2, false, false, 0x2000, 0x0100, 0x2000, 0x0101, 0x80},
    {"MOVSW onto the word below its source", 2, false, false, 0x2000, 0x0102, 0x2000, 0x0100, 0x80},
    {"MOVSD downwards onto overlapping bytes", 4, false, true, 0x2000, 0x0400, 0x2000, 0x03FE, 0x60},
    {"MOVSD downwards across page ends", 4, false, true, 0x2000, 0x1010, 0x3000, 0x2008, 0x40},
    {"MOVSW with SI wrapping at 64 KB mid-page", 2, false, false, 0x2080, 0xFFF8, 0x4000, 0x0000, 0x10},
    {"STOSB with DI wrapping at 64 KB mid-page", 1, true, false, 0, 0, 0x2080, 0xFFF0, 0x20},
    {"STOSW downwards across a page end", 2, true, true, 0, 0, 0x3000, 0x1008, 0x20},
    {"STOSD across a page end", 4, true, false, 0, 0, 0x3000, 0x0FF0, 0x10},
    {"MOVSW of 900h words cut by a slice of 100", 2, false, false, 0x2000, 0x0000, 0x4000, 0x0000, 0x900, 100},
    {"STOSB of 5000h bytes cut by a slice of 3000", 1, true, false, 0, 0, 0x3000, 0x0000, 0x5000, 3000},
};

TEST(CoreStrings, RepeatedMovesAndStoresOverRamEndAsElementByElement) {
    constexpr uint32_t kEax = 0x8D4C3B2A;
    for (const BulkCase& c : kBulkCases) {
        SCOPED_TRACE(c.name);
        CpuMachine m;
        uint8_t* const ram = MEMORY_HostBase();
        for (uint32_t a = kBulkLow; a < kBulkHigh; ++a) ram[a] = static_cast<uint8_t>(a * 7 + (a >> 9));
        std::vector<uint8_t> expect(ram, ram + kBulkHigh);
        ReferenceRun(expect, c, kEax);

        std::vector<uint8_t> code;
        if (c.width == 4) code.push_back(0x66);
        code.push_back(0xF3);
        code.push_back(static_cast<uint8_t>((c.stos ? 0xAA : 0xA4) + (c.width > 1)));
        code.push_back(0xF4);
        m.Code(code);
        CPU_SetSegGeneral(SEG_DS, c.ds);
        CPU_SetSegGeneral(SEG_ES, c.es);
        guest_regs.esi = 0xABCD0000u | c.si;
        guest_regs.edi = 0x12340000u | c.di;
        guest_regs.ecx = 0x55660000u | c.cx;
        guest_regs.eax = kEax;
        CPU_WriteFlags(c.down ? FLAG_DF : 0, FLAG_DF);
        if (c.budget) {
            CpuMachine::Run(c.budget);
            EXPECT_EQ(guest_regs.ecx, 0x55660000u | (c.cx - c.budget));
            EXPECT_EQ(CpuMachine::Ip(), CpuMachine::CODE) << "a cut instruction starts again";
        }
        ASSERT_TRUE(CpuMachine::RunToHalt(4));

        const int32_t moved = (c.down ? -1 : 1) * static_cast<int32_t>(c.width * c.cx);
        EXPECT_EQ(guest_regs.ecx, 0x55660000u);
        EXPECT_EQ(guest_regs.edi, 0x12340000u | static_cast<uint16_t>(c.di + moved));
        EXPECT_EQ(guest_regs.esi, 0xABCD0000u | static_cast<uint16_t>(c.stos ? c.si : c.si + moved));
        size_t differ = kBulkLow;
        while (differ < kBulkHigh && ram[differ] == expect[differ]) ++differ;
        EXPECT_EQ(differ, kBulkHigh) << "first differing byte at " << std::hex << differ;
    }
}

}  // namespace
