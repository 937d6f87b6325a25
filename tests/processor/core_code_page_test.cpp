// The normal core's code page: code goes on running from the bytes its linear page maps to after
// the mapping changed under it (page tables with a CR3 reload or INVLPG, A20, a page fault's
// handler), sees its own stores, and reads an instruction whose bytes run into the next page,
// or past FFFFFFFFh, from both pages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "machine/runloop.h"
#include "processor/cpu_support.h"

namespace {

uint32_t frozen_ms = 0;
uint32_t FrozenTicks() { return frozen_ms; }
void FrozenSleep() { ++frozen_ms; }

constexpr uint32_t DIRECTORY = 0x70000, TABLE = 0x71000, TOP_TABLE = 0x72000;

void SetPhys32(uint32_t a, uint32_t v) { std::memcpy(MEMORY_HostBase() + a, &v, 4); }
void SetPhys(uint32_t a, const std::vector<uint8_t>& bytes) { std::memcpy(MEMORY_HostBase() + a, bytes.data(), bytes.size()); }

// Optionally paging on under real mode: the first 4 MB identity-mapped, except linear page 2 in
// frame 6 and the last linear page (FFFFF000h) in frame 8; the run loop ready for a page fault's
// nested run, on a frozen host clock.
struct CodePageMachine : CpuMachine {
    explicit CodePageMachine(bool paging) {
        MACHINE_SetHostClock({FrozenTicks, FrozenSleep});
        MACHINE_StartRunLoop();
        cycles_per_ms = 1000;
        cycles_banked = 1000;
        cycles_left_slice = 0;
        guest_regs.flags &= ~FLAG_IF;
        if (!paging) return;
        SetPhys32(DIRECTORY, TABLE | 7);
        SetPhys32(DIRECTORY + 4 * 0x3FF, TOP_TABLE | 7);
        for (uint32_t p = 0; p < 1024; ++p) SetPhys32(TABLE + 4 * p, p << 12 | 7);
        SetPhys32(TABLE + 4 * 2, 0x6000 | 7);
        SetPhys32(TOP_TABLE + 4 * 0x3FF, 0x8000 | 7);
        PAGING_SetDirectoryBase(DIRECTORY);
        PAGING_SetEnabled(true);
    }
    ~CodePageMachine() {
        PAGING_SetEnabled(false);
        MACHINE_SetDefaultHostClock();
    }
    // CS:IP at a linear address, CS base the address's upper half.
    static void StartAt(uint32_t linear) {
        guest_segs.base[SEG_CS] = linear & 0xFFFF0000u;
        guest_regs.eip = linear & 0xFFFF;
    }
};

// ---- the page's mapping changes under running code ----

// Each program ends with MOV BX,1 / HLT in the bytes the code page held when it started; the
// frame its page maps to afterwards holds the same program with MOV BX,2.
struct RemapCase {
    const char* name;
    bool paging;
    uint16_t cs, ip;    // where the program starts, at the same physical address before the change
    uint32_t after;     // physical page the code's linear page maps to after the change
    std::vector<uint8_t> program;
    std::vector<uint8_t> handler;   // the page fault's handler at 0000:3000, if any
    // The byte that differs in the frame the page maps to afterwards: this far from the end, and
    // its value there (the immediate of MOV BX,1 by default).
    size_t from_end = 3;
    uint8_t moved_value = 0x02;
};

// mov ax,7000h / mov ds,ax: DS over the page table, where page n's entry is at 1000h + 4n.
#define TABLE_DS 0xB8, 0x00, 0x70, 0x8E, 0xD8
#define REMAP_PAGE_1 0x66, 0xC7, 0x06, 0x04, 0x10, 0x07, 0x50, 0x00, 0x00   // mov dword [1004h],5007h
#define RELOAD_CR3 0x0F, 0x20, 0xD8, 0x0F, 0x22, 0xD8                      // mov eax,cr3 / mov cr3,eax
#define TAIL 0xBB, 0x01, 0x00, 0xF4                                         // mov bx,1 / hlt

const RemapCase kRemaps[] = {
    {"page table and CR3 reload", true, 0, 0x1000, 0x5000, {TABLE_DS, REMAP_PAGE_1, RELOAD_CR3, TAIL}, {}},
    // A ModRM byte read straight after the change: MOV BX,AX (AX is 7000h) there, MOV BX,CX after.
    {"page table and CR3 reload before a ModRM byte", true, 0, 0x1000, 0x5000,
     {TABLE_DS, REMAP_PAGE_1, RELOAD_CR3, 0x89, 0xC3, 0xF4}, {}, 2, 0xCB},
    {"page table and INVLPG", true, 0, 0x1000, 0x5000,
     {TABLE_DS, REMAP_PAGE_1, 0x0F, 0x01, 0x3E, 0x00, 0x10, TAIL}, {}},   // invlpg [1000h]
    // At FFFF:1010 (linear 101000h); A20 off through port 92h wraps that page onto frame 1.
    {"A20 off under code above 1 MB", false, 0xFFFF, 0x1010, 0x1000,
     {0xB9, 0x00, 0x00, 0xE4, 0x92, 0x24, 0xFD, 0xE6, 0x92, TAIL}, {}},   // mov cx,0 / in al,92h / and al,0FDh / out 92h,al
    // The load from page 20h (not present) faults; the handler maps it and moves page 1 to
    // frame 5 before the load completes.
    {"a page fault's handler inside the instruction", true, 0, 0x1000, 0x5000,
     {0xB8, 0x00, 0x20, 0x8E, 0xC0, 0x26, 0xA1, 0x10, 0x00, TAIL},   // mov es,2000h / mov ax,[es:10h]
     {0x1E, 0x66, 0x50, TABLE_DS,                                     // push ds / push eax
      0x66, 0xC7, 0x06, 0x80, 0x10, 0x07, 0x00, 0x02, 0x00,           // mov dword [1080h],20007h
      REMAP_PAGE_1, RELOAD_CR3, 0x66, 0x58, 0x1F, 0xCF}},             // pop eax / pop ds / iret
};

TEST(CoreCodePage, CodeRunsOnFromTheBytesItsPageMapsToNow) {
    for (const RemapCase& c : kRemaps) {
        SCOPED_TRACE(c.name);
        CodePageMachine m(c.paging);
        const uint32_t code = c.cs * 16u + c.ip;
        SetPhys(code, c.program);
        std::vector<uint8_t> moved = c.program;
        moved[moved.size() - c.from_end] = c.moved_value;
        SetPhys(c.after + (code & 0xFFF), moved);
        if (!c.handler.empty()) {
            SetPhys(0x3000, c.handler);
            CpuMachine::Vector(14, 0, 0x3000);
            SetPhys32(TABLE + 4 * 0x20, 0);
        }
        CPU_FarJump(false, c.cs, c.ip, 0);
        CPU_SetCore(CORE_NORMAL);
        guest_regs.ebx = 0;
        guest_regs.ecx = 2;
        ASSERT_TRUE(CpuMachine::RunToHalt());
        EXPECT_EQ(guest_regs.ebx, 2u) << "ran on from the bytes the page held before";
    }
}

// ---- code that stores into its next instruction ----

struct SelfModifyCase {
    const char* name;
    std::vector<uint8_t> program;   // at 0000:1000
    uint16_t bx;
};
const SelfModifyCase kSelfModify[] = {
    {"the opcode byte", {0xC6, 0x06, 0x05, 0x10, 0xB7, 0xB3, 0x11, 0xF4}, 0x1100},       // mov byte [1005h],0B7h / mov bl,11h
    {"a byte immediate", {0xC6, 0x06, 0x06, 0x10, 0x22, 0xB3, 0x11, 0xF4}, 0x0022},      // mov byte [1006h],22h / mov bl,11h
    {"a word immediate", {0xC7, 0x06, 0x07, 0x10, 0x22, 0x22, 0xBB, 0x11, 0x11, 0xF4}, 0x2222},   // mov bx,1111h
};

TEST(CoreCodePage, CodeSeesItsOwnStoreIntoTheNextInstruction) {
    for (const SelfModifyCase& c : kSelfModify) {
        SCOPED_TRACE(c.name);
        CodePageMachine m(false);
        m.Code(c.program);
        guest_regs.ebx = 0;
        ASSERT_TRUE(CpuMachine::RunToHalt());
        EXPECT_EQ(guest_regs.ebx, c.bx);
    }
}

// ---- instructions across the end of a page ----

// The bytes from start on, after a MOV CX,0 that fetches a word in the first page; those past the
// page end come from the next linear page's frame (2000h goes to frame 6, 0 after FFFFFFFFh to
// frame 0), while the frame behind the first page's neighbour in host memory holds other bytes.
struct CrossCase {
    const char* name;
    uint32_t start;
    std::vector<uint8_t> program;   // ends with HLT
    uint32_t eax;
};
const CrossCase kCrossings[] = {
    {"word immediate, one byte in the next page", 0x1FFE, {0xB8, 0x34, 0x12, 0xF4}, 0x1234},
    {"word immediate wholly in the next page", 0x1FFF, {0xB8, 0x34, 0x12, 0xF4}, 0x1234},
    {"dword immediate, three bytes in the next page", 0x1FFD, {0x66, 0xB8, 0x44, 0x33, 0x22, 0x11, 0xF4}, 0x11223344},
    {"dword immediate, two bytes in the next page", 0x1FFC, {0x66, 0xB8, 0x44, 0x33, 0x22, 0x11, 0xF4}, 0x11223344},
    {"dword immediate, one byte in the next page", 0x1FFB, {0x66, 0xB8, 0x44, 0x33, 0x22, 0x11, 0xF4}, 0x11223344},
    {"word immediate after a ModRM byte", 0x1FFD, {0x81, 0xC0, 0x34, 0x12, 0xF4}, 0x1234},   // add ax,1234h
    {"word immediate past FFFFFFFFh", 0xFFFFFFFE, {0xB8, 0x34, 0x12, 0xF4}, 0x1234},
    {"opcode at FFFFFFFFh", 0xFFFFFFFF, {0xB8, 0x34, 0x12, 0xF4}, 0x1234},
    {"dword immediate past FFFFFFFFh", 0xFFFFFFFC, {0x66, 0xB8, 0x44, 0x33, 0x22, 0x11, 0xF4}, 0x11223344},
};

TEST(CoreCodePage, AnInstructionAcrossAPageEndReadsBothPages) {
    for (const CrossCase& c : kCrossings) {
        SCOPED_TRACE(c.name);
        CodePageMachine m(true);
        SetPhys(0x2000, std::vector<uint8_t>(16, 0xEE));
        SetPhys(0x9000, std::vector<uint8_t>(16, 0xEE));
        const uint32_t first = c.start - 3;
        MEMORY_WriteByte(first, 0xB9);
        MEMORY_WriteWord(first + 1, 0);
        for (size_t i = 0; i < c.program.size(); ++i) MEMORY_WriteByte(c.start + static_cast<uint32_t>(i), c.program[i]);
        CodePageMachine::StartAt(first);
        guest_regs.eax = 0;
        ASSERT_TRUE(CpuMachine::RunToHalt());
        EXPECT_EQ(guest_regs.eax, c.eax);
    }
}

}  // namespace
