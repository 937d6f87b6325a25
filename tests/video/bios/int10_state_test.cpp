// Pixel services, the video state service (AH=1Ch), the EGA register interface, the
// functionality record and the dispatcher's other rows.
#include <gtest/gtest.h>

#include <vector>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "video/bios/int10.h"
#include "video/bios/int10_support.h"
#include "video/vga.h"

namespace {

using VM = VideoMachine;

// Each block picks a mode with a different pixel layout and checks plot and sample against guest
// memory, or against each other where a pixel is spread over planes. Bit 7 of AL in AH=0Ch asks
// for an exclusive-or with what is already there, so the plotted colour is only the low bits.
TEST(Int10Pixel, PlotAndSampleByLayout) {
    VM m("vgaonly");
    CallInt10(0x0013);
    MEMORY_WriteByte(0xA0000 + 63999, 0x77);
    // CX=319, DX=199 is byte 199 * 320 + 319 = 63999, the last pixel of the 320x200 picture.
    EXPECT_EQ(CallInt10(0x0D00, 0, 319, 199).ax & 0xFF, 0x77);
    CallInt10(0x0C45, 0, 10, 2);
    EXPECT_EQ(MEMORY_ReadByte(0xA0000 + 2 * 320 + 10), 0x45);

    CallInt10(0x0006);
    CallInt10(0x0C01, 0, 9, 3);   // odd line: second bank, bit 6 of byte 1
    // Row 3 is the second line of the odd bank, hence 2000h + (3 / 2) * 80. Pixel 9 lies in byte 9
    // / 8 = 1 under mask 80h >> 1 = 40h.
    EXPECT_EQ(MEMORY_ReadByte(0xB8000 + 0x2000 + 80 + 1), 0x40);
    CallInt10(0x0C81, 0, 9, 3);   // exclusive-or toggles it off
    EXPECT_EQ(MEMORY_ReadByte(0xB8000 + 0x2000 + 80 + 1), 0x00);
    CallInt10(0x0C81, 0, 9, 3);
    EXPECT_EQ(CallInt10(0x0D00, 0, 9, 3).ax & 0xFF, 1);

    CallInt10(0x0004);
    CallInt10(0x0C02, 0, 5, 4);   // two bits per pixel, pixel 1 of byte 1
    // Row 4 is the third line of the even bank. Pixel 5 is the second of four in its byte, so
    // colour 2 is shifted left by 4 and gives 20h.
    EXPECT_EQ(MEMORY_ReadByte(0xB8000 + 2 * 80 + 1), 0x20);
    // Exclusive-or of 3 with the stored 2 leaves 1.
    CallInt10(0x0C83, 0, 5, 4);
    EXPECT_EQ(CallInt10(0x0D00, 0, 5, 4).ax & 0xFF, 1);

    CallInt10(0x0012);
    CallInt10(0x0C0B, 0, 13, 7);
    EXPECT_EQ(CallInt10(0x0D00, 0, 13, 7).ax & 0xFF, 0x0B);
    EXPECT_EQ(CallInt10(0x0D00, 0, 12, 7).ax & 0xFF, 0x00);
    // 0Bh ^ 06h = 0Dh, which needs all four planes to be combined separately.
    CallInt10(0x0C86, 0, 13, 7);
    EXPECT_EQ(CallInt10(0x0D00, 0, 13, 7).ax & 0xFF, 0x0D);
    // A planar plot must put the bit mask, set/reset enable and function registers back to these
    // values, otherwise later guest writes to video memory would be masked or combined.
    EXPECT_EQ(GcRead(8), 0xFF);
    EXPECT_EQ(GcRead(1), 0x00);
    EXPECT_EQ(GcRead(3), 0x00);

    CallInt10(0x0003);
    EXPECT_EQ(CallInt10(0x0D5A, 0, 1, 1).ax, 0x0D5A) << "text modes leave AL";
}

TEST(Int10Pixel, ExtendedKindsOutsideTheirCardDoNothing) {
    VM m("vgaonly");
    // Only the mode table is consulted, no mode set is called, so the card stays a plain VGA while
    // the pixel services meet an S3 row.
    ASSERT_TRUE(INT10_FindModeEntry(INT10_ModesS3Vga, 0x6A));   // an L4 row, planes not served
    MEMORY_WriteByte(0xA0000, 0x00);
    INT10_PlotPixel(0, 0, 0, 0x0F);
    EXPECT_EQ(MEMORY_ReadByte(0xA0000), 0x00);
    ASSERT_TRUE(INT10_FindModeEntry(INT10_ModesS3Vga, 0x110));   // 15-bit: AL unchanged
    // AL goes in as 33h, so a sample that stored any other result, even 0, would show.
    EXPECT_EQ(CallInt10(0x0D33, 0, 0, 0).ax, 0x0D33);
}

// Flags with the bytes a save must stay within.
TEST(Int10State, SizesBoundEveryBlockTheSaveWrites) {
    VM m("svga_s3");
    // BX counts blocks of 64 bytes: 15 blocks are 960 bytes for the three standard parts (flags 1,
    // 2 and 4).
    EXPECT_EQ(CallInt10(0x1C00, 0, 0x0007).bx, 15);
    EXPECT_EQ(CallInt10(0x1C00, 0, 0x0007).ax & 0xFF, 0x1C);
    // Flag 8 without a standard part is refused with AL = 0.
    EXPECT_EQ(CallInt10(0x1C00, 0x1234, 0x0008).ax & 0xFF, 0x00);
    EXPECT_EQ(CallInt10(0x1C00, 0, 0x000D).bx, 15);
    for (uint16_t flags = 1; flags < 16; ++flags) {
        // Of the values 1 to 15 this skips only 8, the request that is refused.
        if (!(flags & 7)) continue;
        SCOPED_TRACE(flags);
        const uint32_t bytes = INT10_VideoStateSize(flags) * 64;
        // The buffer at 3000:0000 is filled with a marker well beyond the reported size, so a byte
        // written past the end is found below.
        for (uint32_t i = 0; i < 2048; ++i) MEMORY_WriteByte(0x30000 + i, 0xEE);
        Int10Regs r;
        r.ax = 0x1C01;
        r.cx = flags;
        r.es = 0x3000;
        EXPECT_EQ(CallInt10(r).ax & 0xFF, 0x1C);
        for (uint32_t i = bytes; i < 2048; ++i) ASSERT_EQ(MEMORY_ReadByte(0x30000 + i), 0xEE) << "byte " << i;
        // The test holds for 0Ch to 0Fh, where the DAC and S3 parts are both requested. In the
        // other cases only the first 8 bytes of the 20h-byte header may be used.
        const uint32_t spare = (flags & 0x0C) == 0x0C ? 9 : 8;   // byte 8 holds the colour select then
        for (uint32_t i = spare; i < 0x20; ++i) ASSERT_EQ(MEMORY_ReadByte(0x30000 + i), 0xEE) << "header byte " << i;
    }
}

// Everything a save and restore must carry, held in separate members so that a failed comparison
// names the part that differs.
struct Snapshot {
    std::vector<uint8_t> seq, crtc, gctl, attr, bios, dac;
    uint8_t misc = 0, pelMask = 0;
    uint32_t latch = 0;
    uint32_t vectors[4] = {};
    bool operator==(const Snapshot&) const = default;
};

// Reads the machine through its ports and low memory. This is not free of side effects: it moves
// the register indexes and the DAC position, so callers must set the DAC index again if it
// matters. No video memory is read, which would reload the latch.
Snapshot Take() {
    Snapshot s;
    for (uint8_t i = 1; i <= 4; ++i) s.seq.push_back(SeqRead(i));
    for (uint8_t i = 0; i <= 0x18; ++i) s.crtc.push_back(CrtcReadAt(0x3D4, i));
    for (uint8_t i = 0; i <= 8; ++i) s.gctl.push_back(GcRead(i));
    for (uint8_t i = 0; i <= 0x14; ++i) s.attr.push_back(AttrReadBack(i));
    // Covers 0449h to 048Dh, 69 bytes of the BIOS data area.
    s.bios = GuestBytes(0x449, 0x48E - 0x449);
    // One write sets the read index to 0; the DAC then advances by itself through 256 entries of
    // three components, 768 reads.
    IO_WriteByte(0x3C7, 0);
    for (int i = 0; i < 768; ++i) s.dac.push_back(IO_ReadByte(0x3C9));
    s.misc = IO_ReadByte(0x3CC);
    s.pelMask = IO_ReadByte(0x3C6);
    s.latch = VGA_Adapter.latch;
    // Interrupt numbers; each vector is a four-byte far pointer at number * 4, so 43h is read from
    // 10Ch.
    const uint8_t vs[4] = {0x05, 0x1D, 0x1F, 0x43};
    for (int i = 0; i < 4; ++i) s.vectors[i] = MEMORY_ReadDword(vs[i] * 4u);
    return s;
}

// Changes each kind of saved state, so that a restore which skips a part cannot pass by chance.
// The mode set comes first because it reloads registers and palette and would undo the later
// changes.
void Disturb() {
    CallInt10(0x0012);
    // DAC entry 7 gets red 3 (DH), green 1 (CH) and blue 2 (CL).
    CallInt10(0x1010, 0x0007, 0x0102, 0x0300);
    CallInt10(0x1018, 0x00F0);
    CallInt10(0x1000, 0x1101);
    CallInt10(0x1013, 0x0301);
    MEMORY_WriteDword(0x1D * 4, 0x12345678);
    MEMORY_WriteByte(0xA0000 + 100, 0x99);
    // The value is dropped; the read is there because it loads the VGA latch.
    MEMORY_ReadByte(0xA0000 + 100);
}

TEST(Int10State, SaveThenRestoreGivesTheStateBack) {
    for (const char* machine : {"vgaonly", "svga_s3"}) {
        // 07h takes the three standard parts and 0Fh adds bit 3, the S3 part.
        for (uint16_t flags : {0x07, 0x0F}) {
            SCOPED_TRACE(testing::Message() << machine << " flags " << flags);
            VM m(machine);
            CallInt10(0x0003);
            CallInt10(0x1013, 0x0100);   // a colour select that the DAC block carries
            // The call before, with BL=0, chose sixteen pages of sixteen colours; BL=1 now selects
            // page 9, the value expected in attribute register 14h at the end.
            CallInt10(0x1013, 0x0901);
            CallInt10(0x0200, 0, 0, 0x0506);
            IO_WriteByte(0x3C8, 0x21);   // the DAC left set up for writing at 21h
            Snapshot before = Take();
            // Take() read the whole DAC and left it in read mode, so the write index is set once
            // more before the save sees it.
            IO_WriteByte(0x3C8, 0x21);
            Int10Regs r;
            r.ax = 0x1C01;
            r.cx = flags;
            r.es = 0x3000;
            ASSERT_EQ(CallInt10(r).ax & 0xFF, 0x1C);
            Disturb();
            // CallInt10 takes its argument by reference to const, so CX and ES:BX still name the
            // same parts and buffer.
            r.ax = 0x1C02;
            ASSERT_EQ(CallInt10(r).ax & 0xFF, 0x1C);
            // Must be checked before the next Take(), which moves the DAC index.
            EXPECT_EQ(VGA_Adapter.dac.writeIndex, 0x21);
            Snapshot after = Take();
            EXPECT_EQ(after.seq, before.seq);
            EXPECT_EQ(after.crtc, before.crtc);
            EXPECT_EQ(after.gctl, before.gctl);
            EXPECT_EQ(after.attr, before.attr);
            EXPECT_EQ(after.bios, before.bios);
            EXPECT_EQ(after.dac, before.dac);
            EXPECT_EQ(after.misc, before.misc);
            EXPECT_EQ(after.pelMask, before.pelMask);
            EXPECT_EQ(after.latch, before.latch);
            EXPECT_EQ(after.attr[0x14], 0x09) << "colour select kept when the S3 block follows the DAC's";
            for (int i = 0; i < 4; ++i) EXPECT_EQ(after.vectors[i], before.vectors[i]) << i;
        }
    }
}

TEST(Int10State, NothingWithoutAStandardBlock) {
    {
        // The inner scope ends this machine before the next one is built.
        VM m("vgaonly");
        MEMORY_WriteWord(0x30000, 0xBEEF);
        Int10Regs r;
        r.ax = 0x1C01;
        r.cx = 0x0008;
        r.es = 0x3000;
        // With only flag 8 there is nothing to save: AL comes back 0, AH is kept and the buffer is
        // not touched. The restore and the unknown subfunction 05h answer the same way.
        EXPECT_EQ(CallInt10(r).ax, 0x1C00);
        EXPECT_EQ(MEMORY_ReadWord(0x30000), 0xBEEF);
        r.ax = 0x1C02;
        EXPECT_EQ(CallInt10(r).ax, 0x1C00);
        EXPECT_EQ(CallInt10(0x1C05).ax, 0x1C00);
    }
    VM e("svga_et4000");
    // This machine clears AH as well, where the plain VGA returns 1C00h.
    EXPECT_EQ(CallInt10(0x1C05).ax, 0x0000);
}

TEST(Int10EgaInterface, ReadsAndWritesByGroup) {
    VM m("vgaonly");
    Int10Regs range;
    range.ax = 0xF200;
    // CH is the first register and CL the count, so 7 to 11 are asked for. Group 10h, the graphics
    // controller, ends at register 8, so two bytes are stored and the third keeps its marker.
    range.cx = 0x0705;   // registers 7 and 8 only
    range.dx = 0x0010;
    range.es = 0x2000;
    for (uint32_t i = 0; i < 8; ++i) MEMORY_WriteByte(0x20000 + i, 0xEE);
    CallInt10(range);
    EXPECT_EQ(GuestBytes(0x20000, 3), (std::vector<uint8_t>{GcRead(7), GcRead(8), 0xEE}));
    Int10Regs r;
    r.ax = 0xF200;
    r.cx = 0x1901;   // CRTC 25: past the group
    r.dx = 0x0000;
    r.es = 0x2000;
    r.bx = 0x0010;
    MEMORY_WriteByte(0x20010, 0xEE);
    CallInt10(r);
    EXPECT_EQ(MEMORY_ReadByte(0x20010), 0xEE);
    EXPECT_EQ(CallInt10(0xF000, 0x0000, 0, 0x0020).bx & 0xFF, IO_ReadByte(0x3C2));
    // BL is the register and BH the value; the value also comes back in BL.
    const Int10Regs w = CallInt10(0xF100, 0x3F01, 0, 0x0018);
    EXPECT_EQ(w.bx & 0xFF, 0x3F);
    EXPECT_EQ(AttrReadBack(0x01), 0x3F);
    EXPECT_EQ(CallInt10(0xF000, 0x0001, 0, 0x0018).bx & 0xFF, 0x3F);
    // A set of entries: written, then read back into their value bytes.
    const uint8_t set[] = {0x08, 0x00, 0x02, 0x05, 0x10, 0x00, 0x07, 0x0A, 0x18, 0x00, 0x02, 0x2B, 0x99, 0x00, 0x00, 0x44};
    // Each entry is a group word, a register byte and a value byte: 08h, 00h, 02h, 05h puts 5 in
    // sequencer register 2. The last entry names the unknown group 99h.
    for (size_t i = 0; i < sizeof(set); ++i) MEMORY_WriteByte(0x20100 + i, set[i]);
    r = Int10Regs{};
    r.ax = 0xF500;
    r.cx = 4;
    r.es = 0x2000;
    r.bx = 0x0100;
    CallInt10(r);
    EXPECT_EQ(SeqRead(2), 0x05);
    EXPECT_EQ(GcRead(7), 0x0A);
    EXPECT_EQ(AttrReadBack(2), 0x2B);
    // The first three values are cleared so that only a real read can refill them. Byte 15 is left
    // at 44h, because the read must skip the unknown group.
    for (size_t i : {3u, 7u, 11u}) MEMORY_WriteByte(0x20100 + i, 0);
    r.ax = 0xF400;
    CallInt10(r);
    EXPECT_EQ(GuestBytes(0x20100, sizeof(set)), std::vector<uint8_t>(set, set + sizeof(set)));
    const Int10Regs info = CallInt10(0xFA00);
    EXPECT_EQ(info.es, 0xC000);
    EXPECT_EQ(info.bx, 0x0030);
}

TEST(Int10Functionality, RecordFollowsTheMode) {
    // lines is a code, not a count: 0 for 200 scan lines, 1 for 350, 2 for 400 and 3 for 480. Of
    // the flags, 20h appears only in the text modes 03h and 07h.
    struct Case { uint16_t mode; uint16_t colours; uint8_t lines, pages, flags, rows; };
    const Case cases[] = {{0x12, 16, 3, 1, 0x01, 30}, {0x03, 16, 2, 8, 0x21, 25}, {0x13, 256, 0, 1, 0x01, 25},
                          {0x0F, 2, 1, 2, 0x01, 25}, {0x07, 1, 2, 8, 0x21, 25}, {0x04, 4, 0, 1, 0x01, 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::hex << c.mode);
        VM m("vgaonly");
        CallInt10(c.mode);
        for (uint32_t i = 0; i < 64; ++i) MEMORY_WriteByte(0x20000 + i, 0xEE);
        Int10Regs r;
        r.ax = 0x1B00;
        r.es = 0x2000;
        r.di = 0x0000;
        EXPECT_EQ(CallInt10(r).ax & 0xFF, 0x1B);
        EXPECT_EQ(MEMORY_ReadDword(0x20000), INT10_State.staticFunctionality);
        // Bytes 04h to 21h of the record are a copy of 0449h to 0466h in the BIOS data area.
        EXPECT_EQ(GuestBytes(0x20004, 30), GuestBytes(0x449, 30));
        EXPECT_EQ(MEMORY_ReadByte(0x20022), c.rows);
        EXPECT_EQ(MEMORY_ReadByte(0x20023), MEMORY_ReadByte(0x485));
        EXPECT_EQ(MEMORY_ReadByte(0x20025), 0x08);
        EXPECT_EQ(MEMORY_ReadWord(0x20027), c.colours);
        EXPECT_EQ(MEMORY_ReadByte(0x20029), c.pages);
        EXPECT_EQ(MEMORY_ReadByte(0x2002A), c.lines);
        EXPECT_EQ(MEMORY_ReadByte(0x2002D), c.flags);
        EXPECT_EQ(MEMORY_ReadByte(0x20031), 3);
        EXPECT_EQ(MEMORY_ReadByte(0x2003F), 0);
        // Only BX = 0 is served. Any other type must leave the buffer alone, so the marker is
        // written again over the first record.
        r.bx = 1;
        for (uint32_t i = 0; i < 64; ++i) MEMORY_WriteByte(0x20000 + i, 0xEE);
        EXPECT_EQ(CallInt10(r).ax & 0xFF, 0x00);
        EXPECT_EQ(GuestBytes(0x20000, 64), std::vector<uint8_t>(64, 0xEE));
    }
}

TEST(Int10Dispatch, DisplayCombinationAndAlternateSelect) {
    VM m("vgaonly");
    Int10Regs r = CallInt10(0x1A00);
    EXPECT_EQ(r.ax, 0x001A);
    EXPECT_EQ(r.bx, 0x0008);
    MEMORY_WriteByte(0x48A, 0x00);
    EXPECT_EQ(CallInt10(0x1A01, 0x0008).ax, 0x001A);
    // 048Ah holds an index into the table of display combinations, not the code itself. A pair
    // that is not in the table (0909h) is stored as FFh and then reads back as FFFFh.
    EXPECT_EQ(MEMORY_ReadByte(0x48A), 0x0B);
    CallInt10(0x1A01, 0x0909);
    EXPECT_EQ(MEMORY_ReadByte(0x48A), 0xFF);
    EXPECT_EQ(CallInt10(0x1A00).bx, 0xFFFF);
    EXPECT_EQ(CallInt10(0x1A02, 0x1234).ax, 0x1A02);
    r = CallInt10(0x1200, 0x0010);
    EXPECT_EQ(r.bx, 0x0003);
    EXPECT_EQ(r.cx, 0x0009);
    // AL=3 lies past the line counts 0 to 2. The plain VGA still answers 12h and leaves bit 4 of
    // 0489h clear; the S3 below refuses the call and changes neither byte.
    EXPECT_EQ(CallInt10(0x1203, 0x0030).ax & 0xFF, 0x12);
    EXPECT_EQ(MEMORY_ReadByte(0x489) & 0x10, 0);
    EXPECT_EQ(CallInt10(0x1200, 0x0099).ax & 0xFF, 0x00);
    EXPECT_EQ(CallInt10(0x1201, 0x0036).ax & 0xFF, 0x12);
    // Bit 5 of sequencer register 1 turns the screen off; AL=1 sets it and AL=0 clears it.
    EXPECT_EQ(SeqRead(1) & 0x20, 0x20);
    CallInt10(0x1200, 0x0036);
    EXPECT_EQ(SeqRead(1) & 0x20, 0x00);
    CallInt10(0x1201, 0x0031);
    EXPECT_EQ(MEMORY_ReadByte(0x489) & 0x08, 0x08);
}

TEST(Int10Dispatch, MachineDifferences) {
    {
        VM m("svga_s3");
        const uint8_t modes = MEMORY_ReadByte(0x489), switches = MEMORY_ReadByte(0x488);
        EXPECT_EQ(CallInt10(0x1203, 0x0030).ax & 0xFF, 0x00);
        EXPECT_EQ(MEMORY_ReadByte(0x489), modes);
        EXPECT_EQ(MEMORY_ReadByte(0x488), switches);
        EXPECT_EQ(CallInt10(0x4F08).ax, 0x4F00) << "a VESA function the BIOS lacks: AL = 0, AH kept";
    }
    {
        VM m("ega");
        const Int10Regs r = CallInt10(0x1B00, 0x0000);
        EXPECT_EQ(r.ax, 0x1B00);
        EXPECT_EQ(CallInt10(0x1299, 0x0099).ax, 0x1299) << "EGA ignores unknown alternate selects";
        // EGA takes 80h as a page number and stores it as it is, while the PCjr below treats it as
        // a request for its page register.
        CallInt10(0x0580);
        EXPECT_EQ(MEMORY_ReadByte(0x462), 0x80);
    }
    {
        VM m("pcjr");
        // Built after the machine, since it replaces the port handler that the machine installed.
        PortRecorder rec({0x3DF});
        MEMORY_WriteByte(0x48A, 0x1D);   // CPU page 3, CRT page 5
        const Int10Regs r = CallInt10(0x0580);
        // The CRT page comes back in BH and the CPU page in BL: 1Dh is 3 << 3 | 5.
        EXPECT_EQ(r.bx, 0x0503);
        EXPECT_EQ(rec.LastByte(0x3DF), 0x1D);
        const Int10Regs s = CallInt10(0x0583, 0x0601);
        // AL=83h sets both pages: CPU page 1 and CRT page 6 give 1 << 3 | 6 = 0Eh.
        EXPECT_EQ(MEMORY_ReadByte(0x48A), 0x0E);
        EXPECT_EQ(s.bx, 0x0601);
        EXPECT_EQ(rec.LastByte(0x3DF), 0x0E);
    }
}

TEST(Int10Dispatch, AbsentFunctionsLeaveTheRegisters) {
    VM m("vgaonly");
    for (uint16_t ah : {0x14, 0x19, 0x1D, 0x4E, 0x50, 0xEF, 0xF6, 0xFB, 0xFF}) {
        SCOPED_TRACE(ah);
        Int10Regs in;
        // The registers get distinct values and AL is not 0, so a swapped register or a cleared AL
        // is noticed.
        in.ax = static_cast<uint16_t>(ah << 8 | 0x5A);
        in.bx = 0x1111;
        in.cx = 0x2222;
        in.dx = 0x3333;
        in.bp = 0x4444;
        in.di = 0x5555;
        in.es = 0x6666;
        const Int10Regs out = CallInt10(in);
        EXPECT_EQ(out.ax, in.ax);
        EXPECT_EQ(out.bx, in.bx);
        EXPECT_EQ(out.cx, in.cx);
        EXPECT_EQ(out.dx, in.dx);
        EXPECT_EQ(out.bp, in.bp);
        EXPECT_EQ(out.es, in.es);
    }
    EXPECT_EQ(CallInt10(0x0400).ax, 0x0000) << "no light pen";
}

}  // namespace
