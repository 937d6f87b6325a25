// Guest-visible behaviour of the dynamic core on small real-mode programs: code that rewrites
// itself (in the running block, across a page end, at a block start again and again), single
// stepping after IRET, an interrupt taken right after the IRET that enables it, callbacks
// answered with the flags materialised, an empty slice. Each program runs on the dynamic core
// and on the normal core, and both must give the known result.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "bridge/claims.h"
#include "bridge/zellib.h"
#include "chipset/pic.h"
#include "machine/callback.h"
#include "processor/cpu_support.h"
#include "processor/lazyflags.h"
#include "processor/paging.h"
#include "processor/recompiler/dynrec_support.h"

namespace {

constexpr CpuCoreKind kBoth[] = {CORE_NORMAL, CORE_DYNAMIC};
const char* Name(CpuCoreKind core) { return core == CORE_DYNAMIC ? "dynamic core" : "normal core"; }

// The program's bytes at `at` through the memory module (code pages see them).
void Put(uint32_t at, const std::vector<uint8_t>& bytes) {
    for (uint8_t b : bytes) MEMORY_WriteByte(at++, b);
}

// Runs the core in slices of the budget until the CPU halts; false when it does not.
bool RunOn(CpuCoreKind core, int32_t budget = 10000, int slices = 20000) {
    CPU_FarJump(false, 0, CpuMachine::CODE, 0);
    CPU_SetCore(core);
    for (int i = 0; i < slices && !CPU_Halted(); ++i) CpuMachine::Run(budget);
    return CPU_Halted();
}

TEST(DynrecGuest, CodeRewrittenByTheRunningCodeRunsInItsNewForm) {
    struct Case {
        const char* what;
        std::vector<uint8_t> code;   // at 1000h, ends in HLT
        uint32_t ax;
    };
    const Case cases[] = {
        // mov byte [1008h],40h; xor ax,ax; nop; nop (becomes INC AX); hlt: the store hits the
        // block that runs, ahead of where it is.
        {"a store over a later instruction of its own block",
         {0xC6, 0x06, 0x08, 0x10, 0x40, 0x31, 0xC0, 0x90, 0x90, 0xF4}, 1},
        // mov cx,5; xor ax,ax; L: add ax,1; mov byte [1006h],2; loop L; hlt: the loop rewrites
        // the immediate of its own first instruction once, and runs the new one after.
        {"a loop rewriting an immediate it has already run",
         {0xB9, 0x05, 0x00, 0x31, 0xC0, 0x05, 0x01, 0x00, 0xC6, 0x06, 0x06, 0x10, 0x02, 0xE2, 0xF6, 0xF4}, 1 + 2 * 4},
        // mov cx,10; xor ax,ax; xor bx,bx; L: add ax,0; inc bx; mov [L+1],bx; loop L; hlt:
        // the immediate changes on every pass (0+1+...+9).
        {"a loop rewriting an immediate on every pass",
         {0xB9, 0x0A, 0x00, 0x31, 0xC0, 0x31, 0xDB, 0x05, 0x00, 0x00, 0x43, 0x89, 0x1E, 0x08, 0x10, 0xE2, 0xF6, 0xF4},
         45},
        // The same with the rewritten word the next instruction's opcode and ModRM: each pass
        // alternates ADD AX,CX (01 C8) and SUB AX,CX (29 C8) over 10 passes.
        {"a loop rewriting the opcode it runs next",
         {0xB9, 0x0A, 0x00, 0x31, 0xC0, 0xBB, 0x01, 0xC8,   // mov cx,10; xor ax,ax; mov bx,C801h
          0x89, 0x1E, 0x12, 0x10,                          // L: mov [1012h],bx
          0x81, 0xF3, 0x28, 0x00,                          // xor bx,0028h (01 <-> 29)
          0x90, 0x90, 0x90, 0x90,                          // 1010: nop nop; 1012: the rewritten pair
          0xE2, 0xF2, 0xF4},                               // loop L; hlt
         // passes 10..1 with CX: +10 -9 +8 -7 +6 -5 +4 -3 +2 -1
         5},
    };
    for (const CpuCoreKind core : kBoth) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << Name(core) << ": " << c.what);
            CpuMachine m;
            Put(CpuMachine::CODE, c.code);
            ASSERT_TRUE(RunOn(core));
            EXPECT_EQ(guest_regs.eax & 0xFFFF, c.ax);
            EXPECT_EQ(guest_regs.eip, CpuMachine::CODE + c.code.size());
        }
    }
}

// A block that starts 2 bytes before a page end: MOV AX,1234h crosses into the next page.
// Rewriting its immediate in either page shows on the next call.
TEST(DynrecGuest, ABlockAcrossAPageEndSeesWritesInEitherPage) {
    const std::vector<uint8_t> driver = {
        0xE8, 0xFB, 0x0F,               // 1000: call 1FFEh
        0xA3, 0x00, 0x05,               // mov [500h],ax
        0xC6, 0x06, 0xFF, 0x1F, 0x78,   // mov byte [1FFFh],78h  (the first page)
        0xE8, 0xF0, 0x0F,               // call 1FFEh
        0xA3, 0x02, 0x05,               // mov [502h],ax
        0xC6, 0x06, 0x00, 0x20, 0x56,   // mov byte [2000h],56h  (the second page)
        0xE8, 0xE5, 0x0F,               // call 1FFEh
        0xA3, 0x04, 0x05,               // mov [504h],ax
        0xF4};
    const std::vector<uint8_t> block = {0xB8, 0x34, 0x12, 0x40, 0xC3};   // 1FFE: mov ax,1234h; inc ax; ret
    for (const CpuCoreKind core : kBoth) {
        SCOPED_TRACE(Name(core));
        CpuMachine m;
        Put(CpuMachine::CODE, driver);
        Put(0x1FFE, block);
        ASSERT_TRUE(RunOn(core));
        EXPECT_EQ(CpuMachine::Word(0x500), 0x1235);
        EXPECT_EQ(CpuMachine::Word(0x502), 0x1279);
        EXPECT_EQ(CpuMachine::Word(0x504), 0x5679);
    }
}

// A word or dword store from translated code that starts in a plain RAM page (linked after the
// routine's page became a code page, so that it has a host pointer) and ends in the next page's code rewrites that code: the routine at
// 3000h runs in its new form on the second call, not from its old translation.
TEST(DynrecGuest, AStoreAcrossAPageEndIntoCodeRewritesThatCode) {
    struct Case {
        const char* what;
        std::vector<uint8_t> store;   // with BX at the address
        uint16_t bx;
        uint16_t ax;                  // after the second call
    };
    const Case cases[] = {
        // 2FFF: 00, 3000: B9: mov cx,1 in place of mov ax,1 (AX keeps the 0 it was given)
        {"word at FFFh", {0xC7, 0x07, 0x00, 0xB9}, 0x2FFF, 0},
        // 2FFE..3001: 00 00 B8 07: mov ax,7
        {"dword at FFEh", {0x66, 0xC7, 0x07, 0x00, 0x00, 0xB8, 0x07}, 0x2FFE, 7},
        // 2FFD..3000: 00 00 00 B9
        {"dword at FFDh", {0x66, 0xC7, 0x07, 0x00, 0x00, 0x00, 0xB9}, 0x2FFD, 0},
    };
    const std::vector<uint8_t> routine = {0xB8, 0x01, 0x00, 0xC3};   // 3000: mov ax,1; ret
    for (const CpuCoreKind core : kBoth) {
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << Name(core) << ": " << c.what);
            std::vector<uint8_t> driver = {0xE8, 0xFD, 0x1F,   // 1000: call 3000h
                                           0xA3, 0x00, 0x05,   // mov [500h],ax
                                           0xA3, 0x00, 0x2F,   // mov [2F00h],ax (links the page)
                                           0xBB, static_cast<uint8_t>(c.bx), static_cast<uint8_t>(c.bx >> 8)};
            driver.insert(driver.end(), c.store.begin(), c.store.end());
            driver.insert(driver.end(), {0x31, 0xC0});         // xor ax,ax
            const uint16_t rel = static_cast<uint16_t>(0x3000 - (CpuMachine::CODE + driver.size() + 3));
            driver.insert(driver.end(), {0xE8, static_cast<uint8_t>(rel), static_cast<uint8_t>(rel >> 8),
                                         0xA3, 0x02, 0x05, 0xF4});   // call 3000h; mov [502h],ax; hlt
            CpuMachine m;
            Put(CpuMachine::CODE, driver);
            Put(0x3000, routine);
            ASSERT_TRUE(RunOn(core));
            EXPECT_EQ(CpuMachine::Word(0x500), 1);
            EXPECT_EQ(CpuMachine::Word(0x502), c.ax);
        }
    }
}

// XCHG of a word at 0FFFh, whose high byte is the first byte of the block that runs: the store
// is refused before its low byte and the interpreter redoes the exchange on memory as it was.
TEST(DynrecGuest, AStoreAcrossAPageEndIntoTheRunningBlockIsRedoneWhole) {
    const std::vector<uint8_t> code = {0x90,                // 1000: nop (becomes INC CX, not run again)
                                       0xBB, 0xFF, 0x0F,    // mov bx,0FFFh
                                       0xB9, 0x42, 0x41,    // mov cx,4142h
                                       0x87, 0x0F,          // xchg [bx],cx
                                       0xF4};
    for (const CpuCoreKind core : kBoth) {
        SCOPED_TRACE(Name(core));
        CpuMachine m;
        MEMORY_WriteByte(0x0FFF, 0x77);
        Put(CpuMachine::CODE, code);
        ASSERT_TRUE(RunOn(core));
        EXPECT_EQ(guest_regs.ecx & 0xFFFF, 0x9077u);
        EXPECT_EQ(MEMORY_ReadByte(0x0FFF), 0x42);
        EXPECT_EQ(MEMORY_ReadByte(0x1000), 0x41);
    }
}

// The first byte of a called routine rewritten before each of six calls: after the fourth
// change it is left to the interpreter, and each visit still runs what is there.
TEST(DynrecGuest, AStartByteRewrittenAgainAndAgainRunsRightEachVisit) {
    const uint8_t ops[] = {0x40, 0x48, 0x90, 0x40, 0x48, 0x40};   // INC AX, DEC AX, NOP, ...
    const uint16_t want[] = {1, 0xFFFF, 0, 1, 0xFFFF, 1};
    std::vector<uint8_t> driver;
    for (unsigned i = 0; i < 6; ++i) {
        const uint16_t call_at = static_cast<uint16_t>(CpuMachine::CODE + driver.size() + 7);
        const uint16_t rel = static_cast<uint16_t>(0x3000 - (call_at + 3));
        driver.insert(driver.end(), {0x31, 0xC0,                                  // xor ax,ax
                                     0xC6, 0x06, 0x00, 0x30, ops[i],              // mov byte [3000h],op
                                     0xE8, static_cast<uint8_t>(rel), static_cast<uint8_t>(rel >> 8),   // call 3000h
                                     0xA3, static_cast<uint8_t>(0x10 + 2 * i), 0x05});              // mov [510h+2i],ax
    }
    driver.push_back(0xF4);
    for (const CpuCoreKind core : kBoth) {
        SCOPED_TRACE(Name(core));
        CpuMachine m;
        Put(CpuMachine::CODE, driver);
        Put(0x3000, {0x90, 0xC3});
        ASSERT_TRUE(RunOn(core));
        for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(CpuMachine::Word(0x510 + 2 * i), want[i]) << "visit " << i;
    }
}

// IRET into code with TF set: the single-step handler sees every instruction, in order, until
// the POPF that clears TF.
TEST(DynrecGuest, IretWithTheTrapFlagStepsEachInstruction) {
    // The handler at 700h appends the interrupted IP to the list at 610h (count at 600h).
    const std::vector<uint8_t> handler = {0x55, 0x89, 0xE5, 0x53, 0x50, 0x8B, 0x1E, 0x00, 0x06, 0x8B, 0x46, 0x02,
                                          0x89, 0x87, 0x10, 0x06, 0x83, 0xC3, 0x02, 0x89, 0x1E, 0x00, 0x06,
                                          0x58, 0x5B, 0x5D, 0xCF};
    const std::vector<uint8_t> code = {
        0x9C, 0x58, 0x0D, 0x00, 0x01,   // pushf; pop ax; or ax,100h
        0x50, 0x0E, 0x68, 0x10, 0x10,   // push ax; push cs; push 1010h
        0xCF,                           // iret
        0x90, 0x90, 0x90, 0x90, 0x90,   // padding to 1010h
        0x41, 0x41, 0x01, 0xC8,         // 1010: inc cx; inc cx; add ax,cx
        0x9C, 0x58, 0x80, 0xE4, 0xFE,   // 1014: pushf; pop ax; and ah,FEh
        0x50, 0x9D,                     // 1019: push ax; popf
        0x41, 0xF4};                    // 101B: inc cx; hlt
    const uint16_t want[] = {0x1011, 0x1012, 0x1014, 0x1015, 0x1016, 0x1019, 0x101A, 0x101B};
    for (const CpuCoreKind core : kBoth) {
        SCOPED_TRACE(Name(core));
        CpuMachine m;
        Put(0x700, handler);
        CpuMachine::Vector(1, 0, 0x700);
        Put(CpuMachine::CODE, code);
        ASSERT_TRUE(RunOn(core));
        const uint16_t n = CpuMachine::Word(0x600) / 2;
        std::vector<uint16_t> seen;
        for (uint16_t i = 0; i < n && i < 32; ++i) seen.push_back(CpuMachine::Word(0x610 + 2 * i));
        EXPECT_EQ(seen, std::vector<uint16_t>(std::begin(want), std::end(want)));
        EXPECT_EQ(guest_regs.ecx & 0xFFFF, 3u);
    }
}

// IRET that sets IF while an interrupt is pending: the interrupt is taken before the first
// instruction at the return address.
TEST(DynrecGuest, IretEnablingInterruptsTakesThePendingOneAtOnce) {
    // The handler at 700h keeps the interrupted IP at 620h, counts at 622h, and ends the IRQ.
    const std::vector<uint8_t> handler = {0x55, 0x89, 0xE5, 0x50, 0x8B, 0x46, 0x02, 0xA3, 0x20, 0x06,
                                          0xFF, 0x06, 0x22, 0x06, 0xB0, 0x20, 0xE6, 0x20, 0xE6, 0xA0,
                                          0x58, 0x5D, 0xCF};
    const std::vector<uint8_t> code = {
        0xFA, 0x9C, 0x58, 0x0D, 0x00, 0x02,   // cli; pushf; pop ax; or ax,200h
        0x50, 0x0E, 0x68, 0x10, 0x10, 0xCF,   // push ax; push cs; push 1010h; iret
        0x90, 0x90, 0x90, 0x90,
        0x41, 0x41, 0xFA, 0xF4};              // 1010: inc cx; inc cx; cli; hlt
    for (const CpuCoreKind core : kBoth) {
        SCOPED_TRACE(Name(core));
        CpuMachine m;
        Put(0x700, handler);
        for (uint32_t v = 8; v < 256; ++v) CpuMachine::Vector(v, 0, 0x700);
        Put(CpuMachine::CODE, code);
        CPU_FarJump(false, 0, CpuMachine::CODE, 0);
        CPU_SetCore(core);
        guest_regs.ecx = 0;
        guest_regs.flags &= ~FLAG_IF;
        PIC_MaskIRQ(0, false);
        PIC_RaiseIRQ(0);
        ASSERT_NE(PIC_PendingMask, 0);
        // The run loop's passes: each starts with the interrupt controller's queue and delivery.
        cycles_left_slice = 0;
        cycles_banked = 0;
        for (int pass = 0; pass < 1000 && !CPU_Halted(); ++pass) {
            if (PIC_ServiceQueue()) cpu_core_run();
            else PIC_AdvanceTick();
        }
        PIC_LowerIRQ(0);
        ASSERT_TRUE(CPU_Halted());
        EXPECT_EQ(CpuMachine::Word(0x622), 1);
        EXPECT_EQ(CpuMachine::Word(0x620), 0x1010) << "the interrupt came after the first instruction";
        EXPECT_EQ(guest_regs.ecx, 2u);
    }
}

// A callback reached from translated code sees the guest's FLAGS with the last operation's
// condition flags in them, as the interpreters leave them.
uint64_t flags_seen = 0;
uintptr_t RecordFlags() {
    flags_seen = guest_regs.flags;
    return 0;
}

TEST(DynrecGuest, ACallbackSeesTheFlagsMaterialised) {
    for (const CpuCoreKind core : kBoth) {
        SCOPED_TRACE(Name(core));
        CpuMachine m;
        const uint32_t number = CALLBACK_AllocateSlot();
        ASSERT_NE(number, 0u);
        callback_handlers[number] = RecordFlags;
        // mov ax,5; cmp ax,7 (CF SF, not ZF); escape; sub ax,5 (ZF); escape; hlt
        const std::vector<uint8_t> code = {0xB8, 0x05, 0x00, 0x3D, 0x07, 0x00,
                                           0xFE, 0x38, static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
                                           0x2D, 0x05, 0x00, 0xFE, 0x38, static_cast<uint8_t>(number),
                                           static_cast<uint8_t>(number >> 8), 0xF4};
        Put(CpuMachine::CODE, code);
        CPU_FarJump(false, 0, CpuMachine::CODE, 0);
        CPU_SetCore(core);
        std::vector<uint64_t> seen;
        for (int i = 0; i < 10 && !CPU_Halted(); ++i) {
            const int32_t r = CpuMachine::Run(1000);
            if (r > 0) {
                EXPECT_EQ(static_cast<uint32_t>(r), number);
                CALLBACK_Dispatch(static_cast<uint32_t>(r));
                seen.push_back(flags_seen & (FLAG_CF | FLAG_ZF | FLAG_SF));
            }
        }
        EXPECT_TRUE(CPU_Halted());
        EXPECT_EQ(seen, (std::vector<uint64_t>{FLAG_CF | FLAG_SF, FLAG_ZF}));
        CALLBACK_FreeSlot(number);
    }
}

// Two blocks that run into each other through linked exits (a Jcc and a LOOP) for 65535 passes:
// each slice stops after its cycles, not at the loop's end (a linked exit enters its target past
// the entry's compare, on the flags of its own subtraction from the counter).
TEST(DynrecGuest, LinkedBlocksStopWhenTheSliceIsUsedUp) {
    for (const CpuCoreKind core : kBoth) {
        SCOPED_TRACE(Name(core));
        CpuMachine m;
        // mov cx,FFFFh; 1003: inc ax; cmp ax,ax; jz 1009h; hlt; 1009: inc bx; loop 1003h; hlt
        Put(0x1000, {0xB9, 0xFF, 0xFF, 0x40, 0x3B, 0xC0, 0x74, 0x01, 0xF4, 0x43, 0xE2, 0xF7, 0xF4});
        CPU_FarJump(false, 0, 0x1000, 0);
        CPU_SetCore(core);
        guest_regs.eax = guest_regs.ebx = 0;
        for (uint32_t slice = 1; slice <= 3; ++slice) {
            CpuMachine::Run(1000);
            EXPECT_FALSE(CPU_Halted());
            // Five instructions a pass; a block may overdraw a slice by its own few.
            EXPECT_NEAR(static_cast<double>(guest_regs.eax & 0xFFFF), 200.0 * slice, 3.0 * slice) << "slice " << slice;
            EXPECT_LE((guest_regs.eax - guest_regs.ebx) & 0xFFFF, 1u);
        }
    }
}

// A slice with no cycles runs nothing: the core returns at once, nothing has moved.
TEST(DynrecGuest, ASliceOfNoCyclesRunsNothing) {
    for (const CpuCoreKind core : kBoth) {
        SCOPED_TRACE(Name(core));
        CpuMachine m;
        Put(CpuMachine::CODE, {0x40, 0xA3, 0x00, 0x05, 0xF4});   // inc ax; mov [500h],ax; hlt
        CPU_FarJump(false, 0, CpuMachine::CODE, 0);
        CPU_SetCore(core);
        guest_regs.eax = 7;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(CpuMachine::Run(0), 0);
            EXPECT_EQ(guest_regs.eip, CpuMachine::CODE);
            EXPECT_EQ(guest_regs.eax, 7u);
            EXPECT_EQ(CpuMachine::Word(0x500), 0);
        }
        // and the next slice runs it.
        ASSERT_TRUE(RunOn(core));
        EXPECT_EQ(CpuMachine::Word(0x500), 8);
    }
}

// Code that goes on into page 2, run once, then again after that page was remapped (as an EMS
// map call does): the second run must run the new frame's code, not follow a link into the old
// one's translation. Page 2 counts in AX (BX in the new frame) and loops back to page 1: a jump
// across the page end, and a RET from page 1 run until it goes on to its target without a
// lookup. CX counts the passes.
TEST(DynrecGuest, ALinkIntoAPageFollowsItsRemap) {
    struct Case {
        const char* name;
        std::vector<uint8_t> page1;   // at 1000h
        std::vector<uint8_t> page1_end;   // at 1FF0h
        std::vector<uint8_t> page2;   // at 2000h, with inc ax as its first byte
        uint32_t passes;
    };
    const Case cases[] = {
        // mov cx,3; jmp 1FF0h / jmp short 2000h / inc ax; loop 1FF0h; hlt
        {"jump", {0xB9, 0x03, 0x00, 0xE9, 0xEA, 0x0F}, {0xEB, 0x0E}, {0x40, 0xE2, 0xED, 0xF4}, 3},
        // mov cx,4; push 2000h; ret / - / inc ax; dec cx; jz to the hlt; jmp 1003h (push 2000h; ret)
        {"return", {0xB9, 0x04, 0x00, 0x68, 0x00, 0x20, 0xC3}, {}, {0x40, 0x49, 0x74, 0x03, 0xE9, 0xFC, 0xEF, 0xF4}, 4},
    };
    for (const Case& c : cases) {
        for (const CpuCoreKind core : kBoth) {
            SCOPED_TRACE(std::string(c.name) + ", " + Name(core));
            CpuMachine m;
            Put(0x1000, c.page1);
            if (!c.page1_end.empty()) Put(0x1FF0, c.page1_end);
            std::vector<uint8_t> frame = c.page2;
            frame[0] = 0x43;   // inc bx
            Put(0x2000, c.page2);
            Put(0x50000, frame);
            guest_regs.eax = guest_regs.ebx = 0;
            ASSERT_TRUE(RunOn(core));
            EXPECT_EQ(guest_regs.eax & 0xFFFF, c.passes);
            PAGING_SetLowMap(2, 0x50);
            PAGING_FlushLinked();
            guest_regs.eax = guest_regs.ebx = 0;
            CPU_FarJump(false, 0, 0x1000, 0);
            CPU_SetCore(core);
            ASSERT_TRUE(RunOn(core));
            EXPECT_EQ(guest_regs.eax & 0xFFFF, 0u);
            EXPECT_EQ(guest_regs.ebx & 0xFFFF, c.passes);
            PAGING_SetLowMap(2, 2);
            PAGING_FlushLinked();
        }
    }
}

// Pushes onto code-free bytes of a code page (the routine at 6000h: ret) once the translated
// push knows the page, then again after the page changed: its blocks freed (an idle page counts
// the writes down towards its release), its linear page remapped onto another code page, the
// page released and made again from ROM (the pushes leave it alone). The second program stores
// its three pushes where linear 6000h now leads.
TEST(DynrecGuest, PushesOntoACodePageFollowItsChanges) {
    enum class Change { BlocksFreed, Remapped, MadeAgainAsRom };
    struct Case {
        const char* what;
        Change change;
    };
    const Case cases[] = {
        {"its blocks freed", Change::BlocksFreed},
        {"its linear page remapped onto another code page", Change::Remapped},
        {"released and made again from ROM", Change::MadeAgainAsRom},
    };
    // mov sp,sp0; call 6000h (or three nops); mov sp,6800h; mov ax,value; push ax; inc ax;
    // push ax; inc ax; push ax; hlt
    const auto program = [](uint16_t sp0, bool call, uint16_t value) {
        std::vector<uint8_t> c = {0xBC, static_cast<uint8_t>(sp0), static_cast<uint8_t>(sp0 >> 8)};
        if (call) c.insert(c.end(), {0xE8, 0xFA, 0x4F});
        else c.insert(c.end(), {0x90, 0x90, 0x90});
        c.insert(c.end(), {0xBC, 0x00, 0x68, 0xB8, static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                           0x50, 0x40, 0x50, 0x40, 0x50, 0xF4});
        return c;
    };
    const auto pushed = [](uint32_t page_base) {   // the three words below 800h, first push first
        const uint8_t* at = MEMORY_HostBase() + page_base + 0x7FA;
        return std::vector<uint32_t>{uint32_t{at[4]} | at[5] << 8, uint32_t{at[2]} | at[3] << 8, uint32_t{at[0]} | at[1] << 8};
    };
    const std::vector<uint32_t> first = {0x1111, 0x1112, 0x1113}, second = {0x2221, 0x2222, 0x2223};
    for (const Case& c : cases) {
        for (const CpuCoreKind core : kBoth) {
            SCOPED_TRACE(std::string(c.what) + ", " + Name(core));
            CpuMachine m;
            Put(0x6000, {0xC3});
            Put(0x50000, {0xC3});
            Put(0x1000, program(0x6800, true, 0x1111));
            ASSERT_TRUE(RunOn(core));
            EXPECT_EQ(guest_regs.esp & 0xFFFF, 0x67FAu);
            EXPECT_EQ(pushed(0x6000), first);
            if (core == CORE_DYNAMIC) {
                ASSERT_NE(CodePageOf(0x6000), nullptr);
                EXPECT_EQ(dynrec_store_pages[6], CodePageOf(0x6000)) << "the pushes took no entry for the page";
            }
            uint64_t countdown = 0;
            uint16_t sp0 = 0x6800;
            bool call = true;
            uint32_t lands = 0x6000;
            switch (c.change) {
                case Change::BlocksFreed:
                    MEMORY_WriteByte(0x6000, 0x90);   // frees the page's block
                    MEMORY_WriteByte(0x6000, 0xC3);   // a write the idle page counts
                    if (core == CORE_DYNAMIC) countdown = CodePageOf(0x6000)->release_countdown;
                    call = false;
                    break;
                case Change::Remapped:
                    PAGING_SetLowMap(6, 0x50);
                    PAGING_FlushLinked();
                    lands = 0x50000;
                    break;
                case Change::MadeAgainAsRom:
                    if (core == CORE_DYNAMIC) DYNREC_ReleaseAllPages();
                    MEMORY_InstallPageHandler(6, 1, &MEMORY_ROMHandler());
                    PAGING_FlushLinked();
                    sp0 = 0xF000;   // the call's return address in RAM
                    break;
            }
            Put(0x1000, program(sp0, call, 0x2221));
            ASSERT_TRUE(RunOn(core));
            EXPECT_EQ(guest_regs.esp & 0xFFFF, 0x67FAu);
            EXPECT_EQ(pushed(lands), c.change == Change::MadeAgainAsRom ? first : second);
            if (lands != 0x6000) {
                EXPECT_EQ(pushed(0x6000), first) << "the old frame changed";
            }
            if (core == CORE_DYNAMIC && c.change == Change::BlocksFreed) {
                EXPECT_EQ(CodePageOf(0x6000)->release_countdown, countdown - 3) << "a push skipped the idle page's count";
            }
            if (core == CORE_DYNAMIC && c.change == Change::MadeAgainAsRom) {
                ASSERT_NE(CodePageOf(0x6000), nullptr);
                EXPECT_EQ(dynrec_store_pages[6], nullptr) << "a ROM page took an entry";
            }
            PAGING_SetLowMap(6, 6);
            PAGING_FlushLinked();
        }
    }
}

// Pushes onto a code page the card may claim (C8000h: a far return in it, the stack above it), run
// once unclaimed and again, without the call, once claimed: each word the second run pushes
// reaches the card, as the memory module sends it there, though the translated pushes knew the
// page before.
std::vector<std::pair<uint32_t, uint32_t>> card_writes;
void CardWrite16(unsigned a, unsigned v) { card_writes.emplace_back(a, v); }
void CardWrite8(unsigned a, unsigned v) { card_writes.emplace_back(a, v | 0x10000); }

TEST(DynrecGuest, PushesOntoACodePageTheCardClaimsReachTheCard) {
    constexpr uint32_t kPage = 0xC8;
    for (const CpuCoreKind core : kBoth) {
        SCOPED_TRACE(Name(core));
        CpuMachine m;
        // mov ax,C800h; mov ss,ax; mov sp,800h; call far C800:0002 (retf); mov ax,1111h;
        // push ax; inc ax; push ax; inc ax; push ax; hlt
        Put((kPage << 12) + 2, {0xCB});
        std::vector<uint8_t> program = {0xB8, 0x00, 0xC8, 0x8E, 0xD0, 0xBC, 0x00, 0x08, 0x9A, 0x02, 0x00,
                                        0x00, 0xC8, 0xB8, 0x11, 0x11, 0x50, 0x40, 0x50, 0x40, 0x50, 0xF4};
        Put(0x1000, program);
        ASSERT_TRUE(RunOn(core));
        std::fill(program.begin() + 8, program.begin() + 13, 0x90);   // the card would answer the fetches
        Put(0x1000, program);
        const ZelLibrary saved = zel_lib;
        zel_lib.wr8 = CardWrite8;
        zel_lib.wr16 = CardWrite16;
        memres[kPage] = ZEL_CLAIMED;
        PAGING_FlushLinked();   // what the bridge does when it records claims
        card_writes.clear();
        const bool halted = RunOn(core);
        memres[kPage] = 0;
        zel_lib = saved;
        PAGING_FlushLinked();
        ASSERT_TRUE(halted);
        constexpr uint32_t P = kPage << 12;
        const std::vector<std::pair<uint32_t, uint32_t>> expect = {
            {P + 0x7FE, 0x1111}, {P + 0x7FC, 0x1112}, {P + 0x7FA, 0x1113}};
        EXPECT_EQ(card_writes, expect);
    }
}

// Stack words and dwords across a page end whose next linear page is remapped elsewhere: each
// byte comes from, or goes to, the page its linear address maps to.
TEST(DynrecGuest, AStackValueAcrossAPageEndReachesBothPagesAsMapped) {
    for (const CpuCoreKind core : kBoth) {
        SCOPED_TRACE(Name(core));
        CpuMachine m;
        Put(0x8FFE, {0x11, 0x22, 0x33, 0x44});
        Put(0x50000, {0x55, 0x66});
        // mov sp,8800h; pop di (links the lower page); mov sp,8FFFh; pop ax; mov sp,8FFEh;
        // pop edx; mov sp,9001h; mov cx,ABCDh; push cx; mov sp,9002h; mov esi,12345678h;
        // push esi; hlt
        Put(0x1000, {0xBC, 0x00, 0x88, 0x5F, 0xBC, 0xFF, 0x8F, 0x58, 0xBC, 0xFE, 0x8F, 0x66, 0x5A, 0xBC, 0x01, 0x90, 0xB9, 0xCD, 0xAB, 0x51,
                     0xBC, 0x02, 0x90, 0x66, 0xBE, 0x78, 0x56, 0x34, 0x12, 0x66, 0x56, 0xF4});
        PAGING_SetLowMap(9, 0x50);
        PAGING_FlushLinked();
        const bool halted = RunOn(core);
        PAGING_SetLowMap(9, 9);
        PAGING_FlushLinked();
        ASSERT_TRUE(halted);
        EXPECT_EQ(guest_regs.eax & 0xFFFF, 0x5522u);
        EXPECT_EQ(guest_regs.edx, 0x66552211u);
        const uint8_t* ram = MEMORY_HostBase();
        EXPECT_EQ(ram[0x8FFE], 0x78);   // the dword's first two bytes below the page end
        EXPECT_EQ(ram[0x8FFF], 0x56);
        EXPECT_EQ(ram[0x50000], 0x34);   // the rest in the remapped page
        EXPECT_EQ(ram[0x50001], 0x12);
        EXPECT_EQ(ram[0x9000], 0x33) << "a byte went to the page's old frame";
        EXPECT_EQ(ram[0x9001], 0x44);
    }
}

// ADC into the running block: the store is refused and the interpreter redoes the instruction,
// which must see the carry from before it, not the one its first attempt computed.
TEST(DynrecGuest, ACarryReaderRedoneAfterARefusedStoreSeesTheCarryBeforeIt) {
    for (const CpuCoreKind core : kBoth) {
        SCOPED_TRACE(Name(core));
        CpuMachine m;
        // stc; mov al,0; adc [100Ah],al; nop; nop; mov bl,10h (rewritten to 11h); hlt
        Put(0x1000, {0xF9, 0xB0, 0x00, 0x10, 0x06, 0x0A, 0x10, 0x90, 0x90, 0xB3, 0x10, 0xF4});
        guest_regs.ebx = 0;
        ASSERT_TRUE(RunOn(core));
        EXPECT_EQ(guest_regs.ebx & 0xFF, 0x11u);
        EXPECT_EQ(MEMORY_ReadByte(0x100A), 0x11u);
    }
}

// One instruction of prefixes over five pages, translated again and again: a block spans at
// most two pages and the long instruction goes to the interpreter, so no record is lost and the
// guest still reaches its HLT.
TEST(DynrecGuest, APrefixRunOverManyPagesKeepsEveryRecord) {
    CpuMachine m;
    std::vector<uint8_t> code(0x5000 - 0x10, 0x26);   // ES: from 2010h to 6FFFh
    code.push_back(0x90);
    code.push_back(0xF4);
    Put(0x2010, code);
    CPU_FarJump(false, 0, 0x2010, 0);
    ASSERT_TRUE(RunOn(CORE_DYNAMIC));
    for (int i = 0; i < 200; ++i) {
        CodePageHandlerDynRec* page = nullptr;
        ASSERT_FALSE(DYNREC_MakeCodePage(0x2010, page));
        ASSERT_NE(page, nullptr);
        CacheBlock* b = DYNREC_TranslateBlock(page, 0x2010);
        ASSERT_TRUE(b->cross == nullptr || b->cross->cross == b);
        CacheBlock_Free(b);
    }
    EXPECT_EQ(CacheInvariants(), "");
    // Nothing of these translations is left past the page after the first.
    for (uint32_t p = 4; p <= 6; ++p) {
        if (const CodePageHandlerDynRec* h = CodePageOf(p << 12)) {
            EXPECT_EQ(h->buckets[0], nullptr) << "page " << p;
        }
    }
}

}  // namespace

namespace {

// Three 64 KB segments of LAHF, each a block of its own (the translator leaves LAHF to the
// interpreter, so every one is a block start): some 196,000 translations of about 64 bytes, more
// than the cache has records for before its ring is full. The cache must reclaim old
// translations instead of running out.
TEST(DynrecGuest, ManyOneInstructionBlocksNeverExhaustTheCache) {
    constexpr uint32_t kSegments[] = {0x2000, 0x3000, 0x4000};
    for (const CpuCoreKind core : kBoth) {
        SCOPED_TRACE(Name(core));
        CpuMachine m;
        for (size_t i = 0; i < 3; ++i) {
            const uint32_t base = kSegments[i] << 4;
            for (uint32_t o = 0; o < 0xFFF0; ++o) MEMORY_WriteByte(base + o, 0x9F);
            if (i + 1 < 3) {
                Put(base + 0xFFF0, {0xEA, 0x00, 0x00, 0x00, static_cast<uint8_t>(kSegments[i + 1] >> 8)});   // jmp far next:0
            } else {
                Put(base + 0xFFF0, {0xF4});
            }
        }
        Put(CpuMachine::CODE, {0xEA, 0x00, 0x00, 0x00, 0x20});   // jmp far 2000:0
        CPU_FarJump(false, 0, CpuMachine::CODE, 0);
        CPU_SetCore(core);
        for (int i = 0; i < 400000 && !CPU_Halted(); ++i) CpuMachine::Run(10000);
        ASSERT_TRUE(CPU_Halted());
        EXPECT_EQ(guest_segs.selector[SEG_CS], 0x4000u);
        EXPECT_EQ(guest_regs.eip, 0xFFF1u);
    }
}

}  // namespace
