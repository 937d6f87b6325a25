// The S3 extended registers through the ports: the bank lock and bank registers, the cursor
// colour stacks and pattern start, the accelerator's width and format, the clock registers and
// their lock, the clock the scan-out reads, and the chip's name in the video ROM.
#include <gtest/gtest.h>

#include <cstring>

#include "chipset/memory.h"
#include "video/bios/int10_support.h"
#include "video/vga.h"

namespace {

using VM = VideoMachine;

TEST(S3Regs, BankRegistersFollowTheLockAndTheirBitLayout) {
    VM m("svga_s3");
    const VGA_Banks& b = VGA_Adapter.banks;
    VM::Crtc(0x38, 0x00);
    VM::Crtc(0x35, 0x03);
    EXPECT_EQ(b.writeNumber, 0) << "35h is locked while 38h is not 48h";
    VM::Crtc(0x38, 0x48);
    // 35h supplies the low four bank bits, for reads and writes alike, in 64 KB units.
    VM::Crtc(0x35, 0x03);
    EXPECT_EQ(b.readNumber, 3);
    EXPECT_EQ(b.writeNumber, 3);
    EXPECT_EQ(b.writeOffset, 3u * 65536);
    EXPECT_EQ(VM::CrtcRead(0x35), 0x03);
    // Bits 2-3 become bank bits 4-5, so 0Ch adds 30h to the 3 already set by 35h.
    VM::Crtc(0x51, 0x0C);
    EXPECT_EQ(b.readNumber, 0x33);
    EXPECT_EQ(b.writeNumber, 0x33);
    EXPECT_EQ(VM::CrtcRead(0x51), 0x0C);
    // 6Ah replaces the whole bank number, 33h, instead of merging with it.
    VM::Crtc(0x6A, 0x85);
    EXPECT_EQ(b.writeNumber, 5) << "bit 7 ignored";
    EXPECT_EQ(VM::CrtcRead(0x6A), 0x05);
    // 51h also carries display start bits 18-19 and offset bits 8-9.
    VM::Crtc(0x51, 0x31);
    // 31h splits into 1 in bits 0-1 for the display start and 3 in bits 4-5 for the offset.
    EXPECT_EQ(VGA_Adapter.regs.displayStart >> 18, 1u);
    EXPECT_EQ(VGA_Adapter.regs.offset >> 8, 3u);
    EXPECT_EQ(VM::CrtcRead(0x51), 0x31);
    // 69h sets display start bits 16-20 together, overwriting the two that 51h has just set.
    VM::Crtc(0x69, 0x1F);
    EXPECT_EQ(VGA_Adapter.regs.displayStart >> 16, 0x1Fu);
    EXPECT_EQ(VM::CrtcRead(0x69), 0x1F);
}

TEST(S3Regs, CursorStacksPatternStartAndOrigin) {
    VM m("svga_s3");
    const auto& cur = VGA_Adapter.s3.cursor;
    VM::CrtcRead(0x45);
    // The first three pushes store 11h, 22h and 33h; the fourth overwrites entry 0, leaving 44h,
    // 22h, 33h.
    for (uint8_t v : {0x11, 0x22, 0x33, 0x44}) VM::Crtc(0x4A, v);
    EXPECT_EQ(cur.foreground[0], 0x44) << "the fourth push restarts at 0";
    EXPECT_EQ(cur.foreground[1], 0x22);
    EXPECT_EQ(cur.foreground[2], 0x33);
    VM::Crtc(0x4B, 0x55);
    VM::Crtc(0x4B, 0x66);
    // This read is a step as well as a check: it moves the background stack from entry 2 back to
    // 0, where 77h then lands.
    EXPECT_EQ(VM::CrtcRead(0x45), 0xA0) << "cursor off, A0h always set";
    VM::Crtc(0x4B, 0x77);
    EXPECT_EQ(cur.background[0], 0x77) << "reading 45h restarted the stack";
    EXPECT_EQ(cur.background[1], 0x66);
    EXPECT_EQ(VM::CrtcRead(0x4A), 0x44);

    VM::Crtc(0x4D, 0x12);
    VM::Crtc(0x4C, 0x07);
    EXPECT_EQ(cur.patternStart, 0x0712);
    // The start would be 0F12h, or 3858 KB. The high byte is dropped while the low byte 12h stays.
    VM::Crtc(0x4C, 0x0F);
    EXPECT_EQ(cur.patternStart, 0x0012) << "3.75 MB is past the 2 MB memory";
    // The offsets keep six bits, 0 to 63, enough for any column or row of the 64x64 pattern.
    VM::Crtc(0x4E, 0xFF);
    VM::Crtc(0x4F, 0x41);
    EXPECT_EQ(cur.offsetX, 0x3F);
    EXPECT_EQ(cur.offsetY, 0x01);
    VM::Crtc(0x46, 0x02);
    VM::Crtc(0x47, 0x80);
    VM::Crtc(0x48, 0x01);
    VM::Crtc(0x49, 0x10);
    EXPECT_EQ(cur.originX, 0x280);
    EXPECT_EQ(cur.originY, 0x110);
    EXPECT_EQ(VM::CrtcRead(0x47), 0x80);
    EXPECT_EQ(VM::CrtcRead(0x4C), 0x00) << "4Ch-4Fh read 0";
    EXPECT_FALSE(SVGA_Hooks.hwCursorShown());
    VM::Crtc(0x45, 0x01);
    EXPECT_TRUE(SVGA_Hooks.hwCursorShown());
    EXPECT_EQ(VM::CrtcRead(0x45), 0xA1);
}

TEST(S3Regs, AcceleratorWidthAndPixelFormatFrom50h) {
    VM m("svga_s3");
    const VGA_S3Regs& s = VGA_Adapter.s3;
    // 40h has 1 in bits 6-7 for width 640, and bit 0 alone turns 1024 into 1152. Rows 20h and A0h
    // share bits 4-5 but expect different formats, so decoding the format from those two bits
    // alone would fail this table.
    struct { uint8_t value; uint32_t width; VideoModeKind format; } const cases[] = {
        {0x40, 640, VMK_LINEAR_8BPP},   {0x30, 1024, VMK_LINEAR_32BPP}, {0x20, 1024, VMK_LINEAR_32BPP},
        {0x91, 1024, VMK_LINEAR_16BPP}, {0x01, 1152, VMK_LINEAR_8BPP},  {0xC0, 1280, VMK_LINEAR_8BPP},
        {0xA0, 800, VMK_LINEAR_8BPP},
    };
    // The values go to one machine in turn, so each write must replace both earlier results: 01h
    // has to bring the format back from the 16 bits that 91h set.
    for (const auto& c : cases) {
        VM::Crtc(0x50, c.value);
        EXPECT_EQ(s.accelWidth, c.width) << std::hex << int(c.value);
        EXPECT_EQ(s.accelFormat, c.format) << std::hex << int(c.value);
        EXPECT_EQ(VM::CrtcRead(0x50), c.value);
    }
}

TEST(S3Regs, FixedReadsAndOffsetBitEightIn43h) {
    VM m("svga_s3");
    const struct { uint8_t index, value; } fixed[] = {{0x2D, 0x88}, {0x2E, 0x11}, {0x30, 0xE1}, {0x36, 0x9A},
                                                      {0x37, 0x2B}, {0x42, 0x0D}, {0x7F, 0x00}};
    for (const auto& f : fixed) EXPECT_EQ(VM::CrtcRead(f.index), f.value) << std::hex << int(f.index);
    // 0Ch carries two fields: bit 2 becomes offset bit 8, and bit 3 is kept in extMode. The read
    // has to put both together again.
    VM::Crtc(0x43, 0x0C);
    EXPECT_EQ(VGA_Adapter.regs.offset & 0x100, 0x100u);
    EXPECT_EQ(VGA_Adapter.s3.extMode, 0x08);
    EXPECT_EQ(VM::CrtcRead(0x43), 0x0C);
    VM::Crtc(0x5E, 0x40);
    EXPECT_EQ(VGA_Adapter.regs.lineCompare & 0x400, 0x400u);
    // 59h gives address bits 24-31 and 5Ah bits 16-23.
    VM::Crtc(0x59, 0xD0);
    VM::Crtc(0x5A, 0x01);
    EXPECT_EQ(VGA_Adapter.lfb.address, 0xD0010000u);
    EXPECT_EQ(VM::CrtcRead(0x59), 0xD0);
    // 31h bit 3 switches between the VGA-compatible layout and the whole memory.
    VM::Crtc(0x31, 0x08);
    EXPECT_EQ(VGA_Adapter.memWrap, 2u * 1024 * 1024);
    EXPECT_EQ(VGA_Adapter.regs.compatChain4, 0);
    // 30h clears bit 3, which brings back the 256 KB wrap, and its bits 4-5 supply display start
    // bits 16-17.
    VM::Crtc(0x31, 0x30);
    EXPECT_EQ(VGA_Adapter.memWrap, 256u * 1024);
    EXPECT_EQ(VGA_Adapter.regs.compatChain4, 1);
    EXPECT_EQ((VGA_Adapter.regs.displayStart >> 16) & 3, 3u);
}

TEST(S3Regs, ClockRegistersOpenOnlyWithTheUnlockValue) {
    VM m("svga_s3");
    VM::Seq(0x08, 0x00);
    VM::Seq(0x12, 0x4B);
    EXPECT_EQ(SeqRead(0x12), 0x00);
    EXPECT_EQ(SeqRead(0x1B), 0x1B) << "locked indices from 1Bh read as themselves";
    // Unlocking before the next read shows that the locked write was really discarded, not merely
    // hidden by the lock.
    VM::Seq(0x08, 0x06);
    EXPECT_EQ(SeqRead(0x12), 0x00) << "the locked write was dropped";
    VM::Seq(0x12, 0x4B);
    EXPECT_EQ(SeqRead(0x12), 0x4B);
    // 4Bh is 010 01011 in binary: bits 5-6 give R = 2 and the low five bits N = 0Bh.
    EXPECT_EQ(VGA_Adapter.s3.clock[3].r, 2);
    EXPECT_EQ(VGA_Adapter.s3.clock[3].n, 0x0B);
    VM::Seq(0x10, 0x3F);
    VM::Seq(0x11, 0xFF);
    EXPECT_EQ(SeqRead(0x10), 0x3F);
    EXPECT_EQ(SeqRead(0x11), 0x7F);
    EXPECT_EQ(SeqRead(0x08), 0x06);
    EXPECT_EQ(SeqRead(0x14), 0x00);
}

TEST(S3Regs, ScanOutClockFromTheMiscSelectAndThePll) {
    VM m("svga_s3");
    VM::Seq(0x08, 0x06);
    VM::Seq(0x12, 0x25);   // R = 1, N = 5
    VM::Seq(0x13, 79);
    VM::Seq(0x15, 0x00);
    // Bits 2-3 of the miscellaneous value select the clock: 0 and 1 are the fixed ones, 3 is the
    // PLL. With M = 79, N = 5 and R = 1 it gives 14318 kHz x 81 / (7 x 2), cut to 82839 kHz.
    const struct { uint8_t misc; uint32_t hz; } cases[] = {{0x63, 25175000}, {0x67, 28322000}, {0x6F, 82839000}};
    for (const auto& c : cases) {
        VM::Out(0x3C2, c.misc);
        EXPECT_EQ(SVGA_Hooks.readClock(), c.hz) << std::hex << int(c.misc);
    }
    // Bit 4 of 15h halves the clock after selection, whichever source is chosen.
    VM::Seq(0x15, 0x10);
    EXPECT_EQ(SVGA_Hooks.readClock(), 82839000u / 2);
    VM::Out(0x3C2, 0x63);
    EXPECT_EQ(SVGA_Hooks.readClock(), 25175000u / 2) << "the fixed clocks are halved too";
}

// The PLL search gives a post-scaler of 16 below 22.5 MHz; its read-back value written again
// keeps that clock, through the ports and through the video state save and restore.
TEST(S3Regs, SlowClockSurvivesReadBackAndStateRestore) {
    VM m("svga_s3");
    VM::Seq(0x08, 0x06);
    VGA_ProgramClockPll(3, 10000);
    ASSERT_EQ(VGA_Adapter.s3.clock[3].r, 4);
    // Select 3 routes the PLL to the scan-out, and clearing 15h removes the halving, so readClock
    // reports the programmed 10 MHz.
    VM::Out(0x3C2, 0x6F);
    VM::Seq(0x15, 0x00);
    const uint32_t hz = SVGA_Hooks.readClock();
    EXPECT_NEAR(hz, 10000000.0, 100000.0);
    const uint8_t r12 = SeqRead(0x12), r13 = SeqRead(0x13);
    // R = 4, a divisor of 2 to the 4th, does not fit in bits 5-6; it reads back as bit 7 with
    // those bits clear.
    EXPECT_EQ(r12 & 0xE0, 0x80);
    // Zeroing 12h first makes sure the clock comes from the value written back and not from what
    // was still stored.
    VM::Seq(0x12, 0x00);
    VM::Seq(0x12, r12);
    VM::Seq(0x13, r13);
    EXPECT_EQ(SVGA_Hooks.readClock(), hz);

    Int10Regs save;
    save.ax = 0x1C01;
    save.cx = 0x0009;   // the registers and the S3 block
    save.es = 0x2000;
    CallInt10(save);
    // A different clock between save and restore keeps the final comparison from passing if the
    // restore did nothing.
    VGA_ProgramClockPll(3, 40000);
    ASSERT_NE(SVGA_Hooks.readClock(), hz);
    Int10Regs restore = save;
    restore.ax = 0x1C02;
    EXPECT_EQ(CallInt10(restore).ax & 0xFF, 0x1C);
    EXPECT_EQ(SVGA_Hooks.readClock(), hz);
    // Only bit 7 with bits 5-6 clear means 16: other values take bits 5-6.
    VM::Seq(0x12, 0xA5);
    EXPECT_EQ(VGA_Adapter.s3.clock[3].r, 1);
}

TEST(S3Regs, ChipNameInTheVideoRomWhoseChecksumStaysZero) {
    VM m("svga_s3");
    EXPECT_EQ(std::memcmp(GuestMemoryBase + 0xC003F, "S3 86C764", 9), 0);
    uint8_t sum = 0;
    // The sum runs over the 32 KB ROM modulo 256, so changing the name or any other byte needs a
    // matching change to the checksum.
    for (uint32_t i = 0; i < 0x8000; ++i) sum = static_cast<uint8_t>(sum + GuestMemoryBase[0xC0000 + i]);
    EXPECT_EQ(sum, 0);
}

}  // namespace
