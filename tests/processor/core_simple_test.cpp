// The simple core: its code comes straight from the RAM block (no paging, A20 wrap or page
// handler for code), paging switched on hands the run to the normal core for good, a fetch at the
// end of RAM reads nothing outside the block, a cut REP restarts at its first prefix, and a
// single-step trap leaves the run in the normal core.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "processor/cpu_support.h"

namespace {

void Put(uint32_t physical, const std::vector<uint8_t>& bytes) {
    std::memcpy(MEMORY_HostBase() + physical, bytes.data(), bytes.size());
}

// A directory at 7000h and a table at 8000h that map the first 4 MB to themselves, except
// linear page 1, which goes to physical page 20h.
void MapPageOneToPage20() {
    const uint32_t pde = 0x8000 | 0x07;
    std::memcpy(MEMORY_HostBase() + 0x7000, &pde, 4);
    for (uint32_t p = 0; p < 1024; ++p) {
        const uint32_t pte = (p == 1 ? 0x20u : p) << 12 | 0x07;
        std::memcpy(MEMORY_HostBase() + 0x8000 + 4 * p, &pte, 4);
    }
}

// Real mode, paging switched on by MOV CR0: the instruction after it is fetched through the
// translation, which sends linear page 1 to physical page 20h, and runs in the normal core.
TEST(CoreSimple, PagingSwitchedOnHandsTheRunToTheNormalCore) {
    CpuMachine m;
    MapPageOneToPage20();
    const std::vector<uint8_t> code = {
        0x66, 0xB8, 0x00, 0x70, 0x00, 0x00,   // mov eax,7000h
        0x0F, 0x22, 0xD8,                     // mov cr3,eax
        0x66, 0xB8, 0x01, 0x00, 0x00, 0x80,   // mov eax,80000001h
        0x0F, 0x22, 0xC0,                     // mov cr0,eax
        0xBB, 0x01, 0x00, 0xF4,               // mov bx,1; hlt (untranslated)
    };
    m.Code(code);
    Put(0x20000 + code.size() - 4, {0xBB, 0x02, 0x00, 0xF4});   // mov bx,2; hlt (translated)
    guest_regs.ebx = 0;
    CPU_SetCore(CORE_SIMPLE);
    EXPECT_EQ(CpuMachine::Run(100), 0);
    EXPECT_EQ(guest_regs.eip, CpuMachine::CODE + code.size() - 4);   // the slice ended after MOV CR0
    EXPECT_EQ(CPU_CurrentCore(), CORE_NORMAL);
    ASSERT_TRUE(CpuMachine::RunToHalt(2));
    EXPECT_EQ(guest_regs.ebx & 0xFFFF, 2u);
    EXPECT_EQ(CPU_CurrentCore(), CORE_NORMAL);
}

// A core setting applied while paging is on never runs the simple core's untranslated fetch.
TEST(CoreSimple, SelectedUnderPagingRunsTheNormalCore) {
    CpuMachine m;
    MapPageOneToPage20();
    m.Code({0xBB, 0x01, 0x00, 0xF4});
    Put(0x20000, {0xBB, 0x02, 0x00, 0xF4});
    PAGING_SetDirectoryBase(0x7000);
    PAGING_SetEnabled(true);
    CPU_SetCore(CORE_SIMPLE);
    ASSERT_TRUE(CpuMachine::RunToHalt(2));
    EXPECT_EQ(guest_regs.ebx & 0xFFFF, 2u);
    EXPECT_EQ(CPU_CurrentCore(), CORE_NORMAL);
    PAGING_SetEnabled(false);
}

// With A20 off, code at FFFF:0010 is read from linear 100000h on the simple core and from the
// wrapped address 0 on the normal core; the data read there wraps on both.
TEST(CoreSimple, CodeAboveOneMegabyteWithA20OffIsNotWrapped) {
    struct Case {
        CpuCoreKind core;
        uint16_t bx;
    };
    for (const Case& c : {Case{CORE_SIMPLE, 1}, Case{CORE_NORMAL, 2}}) {
        SCOPED_TRACE(c.core == CORE_SIMPLE ? "simple" : "normal");
        CpuMachine m;
        Put(0x100000, {0xBB, 0x01, 0x00, 0xA0, 0x20, 0x00, 0xF4});   // mov bx,1; mov al,[0020h]; hlt
        Put(0x000000, {0xBB, 0x02, 0x00, 0xA0, 0x20, 0x00, 0xF4});   // mov bx,2; ...
        Put(0x100010, {0x22});
        Put(0x000010, {0x11});
        MEMORY_SwitchA20(false);
        CPU_FarJump(false, 0xFFFF, 0x0010, 0);
        CPU_SetSegGeneral(SEG_DS, 0xFFFF);
        guest_regs.eax = guest_regs.ebx = 0;
        CPU_SetCore(c.core);
        ASSERT_TRUE(CpuMachine::RunToHalt(1));
        EXPECT_EQ(guest_regs.ebx & 0xFFFF, c.bx);
        EXPECT_EQ(guest_regs.eax & 0xFF, 0x11u);   // DS:0020h = 100010h wraps to 10h
        MEMORY_SwitchA20(true);
    }
}

// An instruction whose last bytes lie past the end of RAM: those bytes read as the memory
// accessors give them (0 past the block), on both cores alike, and nothing outside the block is
// read (the sanitizer build checks that).
TEST(CoreSimple, AFetchAtTheEndOfRamReadsNothingOutsideIt) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;   // placed to end at the last byte of RAM
        uint32_t eax;
    };
    const Case cases[] = {
        {"mov ax,imm16 with its high byte past the end", {0xB8, 0x34}, 0x0034},
        {"mov eax,imm32 with two bytes past the end", {0x66, 0xB8, 0x78, 0x56}, 0x00005678},
        {"mov eax,imm32 wholly past the end", {0x66, 0xB8}, 0},
    };
    for (const CpuCoreKind core : {CORE_SIMPLE, CORE_NORMAL}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << (core == CORE_SIMPLE ? "simple: " : "normal: ") << c.what);
            CpuMachine m;
            const uint32_t end = MEMORY_PageCount() * 4096;
            Put(end - c.code.size(), c.code);
            guest_segs.base[SEG_CS] = end - 0x10000;   // a cached base, as unreal mode leaves it
            guest_regs.eip = 0x10000 - static_cast<uint32_t>(c.code.size());
            guest_regs.eax = 0xFFFFFFFF;
            CPU_SetCore(core);
            CpuMachine::Run(1);
            EXPECT_EQ(guest_regs.eax & (c.code[0] == 0x66 ? 0xFFFFFFFFu : 0xFFFFu), c.eax);
            EXPECT_EQ(guest_regs.eip, 0x10000u + (c.code[0] == 0x66 ? 6u - c.code.size() : 3u - c.code.size()));
        }
    }
}

// A REP STOSD with an operand-size prefix before REP, cut at the end of a slice: the next slice
// decodes it again from its first prefix and finishes the count.
TEST(CoreSimple, ACutRepeatRestartsAtItsFirstPrefix) {
    CpuMachine m;
    m.Code({0x66, 0xF3, 0xAB, 0xF4});   // rep stosd; hlt
    guest_regs.edi = 0x6000;
    guest_regs.ecx = 10;
    guest_regs.eax = 0xA5A5A5A5;
    CPU_SetCore(CORE_SIMPLE);
    CpuMachine::Run(4);
    EXPECT_GT(guest_regs.ecx, 0u);
    EXPECT_LT(guest_regs.ecx, 10u);
    EXPECT_EQ(guest_regs.eip, CpuMachine::CODE);
    ASSERT_TRUE(CpuMachine::RunToHalt(1));
    EXPECT_EQ(guest_regs.ecx, 0u);
    EXPECT_EQ(guest_regs.edi, 0x6000u + 40);
    EXPECT_EQ(MEMORY_ReadDword(0x6000 + 36), 0xA5A5A5A5u);
    EXPECT_EQ(MEMORY_ReadDword(0x6000 + 40), 0u);
    EXPECT_EQ(CPU_CurrentCore(), CORE_SIMPLE);
}

// POPF setting TF on the simple core: the next instruction runs in the single-step runner, the
// trap is taken after it, and the normal core runs from then on.
TEST(CoreSimple, ASingleStepTrapLeavesTheRunInTheNormalCore) {
    constexpr uint16_t HANDLER = 0x3000;
    CpuMachine m;
    MEMORY_WriteByte(HANDLER, 0xF4);
    CpuMachine::Vector(EXC_DB, 0, HANDLER);
    m.Code({0x68, 0x02, 0x01, 0x9D, 0x41, 0x42, 0xF4});   // push 0102h; popf; inc cx; inc dx
    guest_regs.ecx = guest_regs.edx = 0;
    CPU_SetCore(CORE_SIMPLE);
    EXPECT_EQ(CpuMachine::Run(100), 0);
    EXPECT_TRUE(CPU_SingleStepping());
    CpuMachine::Run(100);
    EXPECT_FALSE(CPU_SingleStepping());
    EXPECT_EQ(CPU_CurrentCore(), CORE_NORMAL);
    EXPECT_EQ(guest_regs.ecx & 0xFFFF, 1u);
    EXPECT_EQ(guest_regs.edx & 0xFFFF, 0u);
    EXPECT_EQ(CpuMachine::Ip(), HANDLER);
}

}  // namespace
