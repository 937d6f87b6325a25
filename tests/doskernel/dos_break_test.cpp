// Ctrl-C and Ctrl-Break as the kernel sees them: which INT 21h functions take a Ctrl-C waiting in
// the keyboard buffer, what a taken break leaves for the guest (the caller's registers, a frame
// into the INT 23h stub, "^C" on the screen), and Ctrl-Break arriving through INT 1Bh.
#include <gtest/gtest.h>

#include "bios/bios_keyboard.h"
#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/kernel_support.h"
#include "machine/callback.h"
#include "processor/cpu.h"

namespace {

constexpr uint16_t CTRL_C = 0x2E03;
constexpr uint32_t FRAME = (static_cast<uint32_t>(KernelFixture::STACK_SEG) << 4) + KernelFixture::STACK_TOP;

// Whether the call just made ended in a break: the frame the INT 21h stub's IRET takes leads
// into the F000 segment, below the caller's frame.
bool Broke() {
    return static_cast<uint16_t>(guest_regs.esp) == KernelFixture::STACK_TOP - 6 &&
           MEMORY_ReadWord(FRAME - 4) == CB_SEG;
}

// The kernel's INT 1Bh handler, as the keyboard BIOS reaches it through the vector.
void Int1b() {
    const uint32_t vector = MEMORY_ReadDword(4 * 0x1B);
    ASSERT_EQ(vector >> 16, CB_SEG) << "the kernel hooks INT 1Bh";
    callback_handlers[((vector & 0xFFFF) - CB_BASE) / CB_SIZE]();
}

TEST(DosBreak, TheConsoleFunctionsTakeACtrlCAndTheOthersOnlyUnderBreakOn) {
    KernelFixture k;
    struct Case { const char* what; uint16_t ax, dx; bool break_on, broke; };
    const Case cases[] = {
        {"01h read with echo", 0x0100, 0, false, true},
        {"02h print", 0x0200, 'x', false, true},
        {"06h direct output", 0x0600, 'x', false, false},
        {"06h direct input", 0x0600, 0xFF, false, false},
        {"07h raw input", 0x0700, 0, false, false},
        {"08h input", 0x0800, 0, false, true},
        {"09h print string", 0x0900, 0x10, false, true},
        {"0Ah buffered input", 0x0A00, 0x20, false, true},
        {"0Bh input status", 0x0B00, 0, false, true},
        {"2Ah date, BREAK OFF", 0x2A00, 0, false, false},
        {"2Ah date, BREAK ON", 0x2A00, 0, true, true},
        {"33h itself", 0x3300, 0, true, false},
        {"06h under BREAK ON", 0x0600, 'x', true, false},
    };
    KernelFixture::PutData(0x10, "text$");
    KernelFixture::PutData(0x20, std::string("\x08", 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dos.break_check = c.break_on;
        BiosKeyCode key;
        while (BIOS_TakeKey(key)) {}
        ASSERT_TRUE(BIOS_PushKeyWord(CTRL_C));
        k.keys.assign({0x1E61, 0x1C0D});   // for a read that does not take the break
        for (uint32_t cell = 0; cell < 80; ++cell) MEMORY_WriteWord(0xB8000 + 2 * cell, 0x0720);
        MEMORY_WriteWord(0x450, 0);         // cursor home
        const DosRegs out = k.Int21({.ax = c.ax, .bx = 0x1234, .cx = 0x5678, .dx = c.dx, .si = 0x9ABC, .di = 0xDEF0});
        EXPECT_EQ(Broke(), c.broke);
        if (c.broke) {
            EXPECT_FALSE(BIOS_PeekKey(key) && key == CTRL_C) << "a break takes the key";
            // The handler sees the caller's registers as at the call.
            EXPECT_EQ(out.ax, c.ax);
            EXPECT_EQ(out.bx, 0x1234);
            EXPECT_EQ(out.cx, 0x5678);
            EXPECT_EQ(out.dx, c.dx);
            EXPECT_EQ(out.si, 0x9ABC);
            EXPECT_EQ(out.di, 0xDEF0);
            EXPECT_EQ(out.ds, KernelFixture::DATA_SEG);
            EXPECT_EQ(MEMORY_ReadWord(FRAME - 2) & 0x0101, 0) << "the handler starts with carry and trap clear";
            EXPECT_EQ(KernelFixture::Row(0), "^C");
            EXPECT_EQ(MEMORY_ReadByte(0x451), 1) << "CR LF after it";
            EXPECT_EQ(MEMORY_ReadByte(0x450), 0);
        } else {
            EXPECT_NE(KernelFixture::Row(0).substr(0, 2), "^C");
        }
    }
    dos.break_check = false;
}

TEST(DosBreak, CtrlBreakThroughInt1bIsTakenAsCtrlC) {
    KernelFixture k;
    // What the BIOS leaves: the word 0000h alone in the buffer.
    ASSERT_TRUE(BIOS_PushKeyWord(0x0000));
    Int1b();
    k.Int21({.ax = 0x0200, .dx = 'x'});
    EXPECT_TRUE(Broke());
    BiosKeyCode key;
    EXPECT_FALSE(BIOS_PeekKey(key)) << "the word 0000h goes with the break";
    k.Int21({.ax = 0x0200, .dx = 'x'});
    EXPECT_FALSE(Broke()) << "one break for one Ctrl-Break";

    // Raw input (07h) checks nothing: the console reads the break as Ctrl-C, once.
    ASSERT_TRUE(BIOS_PushKeyWord(0x0000));
    Int1b();
    DosRegs out = k.Int21({.ax = 0x0700});
    EXPECT_FALSE(Broke());
    EXPECT_EQ(out.ax & 0xFF, 0x03);
    k.Int21({.ax = 0x0200, .dx = 'x'});
    EXPECT_FALSE(Broke());
    // Without a Ctrl-Break the word 0000h is no key.
    ASSERT_TRUE(BIOS_PushKeyWord(0x0000));
    ASSERT_TRUE(BIOS_PushKeyWord(0x1E61));
    out = k.Int21({.ax = 0x0700});
    EXPECT_EQ(out.ax & 0xFF, 'a');

    // With standard input from a file the console is looked at only under BREAK ON.
    MemoryDrive* drive = k.Mount(2);
    drive->files["IN.TXT"].data = "q";
    uint16_t handle = 0;
    ASSERT_TRUE(DOS_CloseHandle(0));
    ASSERT_TRUE(DOS_OpenPath("C:\\IN.TXT", 0, &handle));
    ASSERT_EQ(handle, 0);
    Int1b();
    out = k.Int21({.ax = 0x0800});
    EXPECT_FALSE(Broke());
    EXPECT_EQ(out.ax & 0xFF, 'q');
    dos.break_check = true;
    out = k.Int21({.ax = 0x0800});
    EXPECT_TRUE(Broke());
    dos.break_check = false;
}

}  // namespace
