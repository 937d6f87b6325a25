// The register files through the ports: CRTC protection, the status registers at chosen
// emulated times, the attribute flip-flop, the DAC's index rules, mode-kind detection, the
// extension hooks and the debounced rebuild.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "chipset/pic.h"
#include "video/vga.h"
#include "video/video_support.h"

namespace {

using VM = VideoMachine;

// 120 ms outlasts the 5 ms and 50 ms rebuild waits checked below, but not the 150 ms wait after a
// small display-end change, so a test of that has to advance further by itself.
void Settle() { VM::Advance(120); }

TEST(VgaCrtc, WriteProtectKeepsRegistersZeroToSevenButLineCompareBitEight) {
    VM m;
    VM::Out(0x3C2, 0x63);
    VM::Crtc(0x11, 0x00);   // the video BIOS's start-up mode set left the CRTC protected
    for (uint8_t i = 0; i < 8; ++i) VM::Crtc(i, static_cast<uint8_t>(i));
    // Bit 7 of CRTC 11h is the protection. The values 0 to 7 have to be stored before it is set,
    // so that the FFh writes have something to fail to replace.
    VM::Crtc(0x11, 0x80);
    for (uint8_t i = 0; i < 8; ++i) VM::Crtc(i, 0xFF);
    for (uint8_t i = 0; i < 8; ++i) EXPECT_EQ(VM::CrtcRead(i), i) << "CRTC " << int(i);
    // Register 7 still reads back 07h, whose bit 4 is clear, so a set bit 8 can only have come
    // from the FFh written under protection.
    EXPECT_EQ(VGA_Adapter.regs.lineCompare & 0x100, 0x100u) << "CRTC 7 bit 4 is the line compare's bit 8";
    VM::Crtc(0x07, 0x00);
    EXPECT_EQ(VGA_Adapter.regs.lineCompare & 0x100, 0u);
    VM::Crtc(0x08, 0x05);   // outside the protected range
    EXPECT_EQ(VM::CrtcRead(8), 0x05);
    // CRTC 11h lies outside the range it protects, which is why the protection can be lifted again
    // here.
    VM::Crtc(0x11, 0x00);
    VM::Crtc(0x01, 0x4F);
    EXPECT_EQ(VM::CrtcRead(1), 0x4F);
}

TEST(VgaCrtc, NoProtectionOnEga) {
    VM m("ega");
    VM::Out(0x3C2, 0x63);
    // The same bit that locks the registers on the VGA is set here, and the 27h written next must
    // still arrive.
    VM::Crtc(0x11, 0x80);
    VM::Crtc(0x01, 0x27);
    EXPECT_EQ(VM::CrtcRead(1), 0x27);
}

TEST(VgaStatus, PortsFollowTheMiscellaneousOutputColourBit) {
    VM m;
    VM::Out(0x3C2, 0x62);   // monochrome addressing
    EXPECT_EQ(VM::In(0x3DA), 0xFF) << "3DAh is unclaimed";
    // The mask F6h leaves out bits 0 and 3, display disabled and vertical retrace, because they
    // depend on the moment of the read.
    EXPECT_EQ(VM::In(0x3BA) & 0xF6, 0);
    VM::Out(0x3B4, 0x0C);
    VM::Out(0x3B5, 0x12);
    VM::Out(0x3C2, 0x63);
    EXPECT_EQ(VM::In(0x3BA), 0xFF);
    // The value went in through 3B4h/3B5h and is read after the return to colour addressing: both
    // port pairs reach one register file.
    EXPECT_EQ(VM::CrtcRead(0x0C), 0x12);
}

// Mode 13h by hand: 25.175 MHz / 8 = 3146875 character clocks per second, 100 per line, so a
// line lasts 0.0317776 ms; horizontal blank from character 80 to 98; 400 visible lines;
// vertical retrace from line 412 to 414.
struct StatusCase {
    double atMs;   // from the start of the frame
    uint8_t bits;  // bit 0 display disabled, bit 3 vertical retrace
};
constexpr double kLineMs = 100.0 * 1000.0 / 3146875.0;
constexpr StatusCase kStatus[] = {
    {0.002, 0x00},
    {80.5 * 1000.0 / 3146875.0, 0x01},                 // in the first line's blank
    {10 * kLineMs + 70 * 1000.0 / 3146875.0, 0x00},    // line 10, still visible
    {10 * kLineMs + 90 * 1000.0 / 3146875.0, 0x01},
    {400.5 * kLineMs, 0x01},                           // below the display
    {413 * kLineMs, 0x09},                             // in the vertical retrace
    {415 * kLineMs, 0x01},
};

TEST(VgaStatus, InputStatusOneBitsAtChosenTimesInTheFrame) {
    VM m;
    VM::LoadRecord(ParseRecord(VGA_RECORD_MODE13));
    Settle();
    // The start of the next frame is used, because the current one has already been running for an
    // unknown time and its early moments may have passed.
    const double start = VGA_Adapter.scan.frameStartMs + VGA_Adapter.scan.framePeriodMs;
    for (const StatusCase& c : kStatus) {
        SCOPED_TRACE(c.atMs);
        VM::AdvanceTo(start + c.atMs);
        const uint8_t first = VM::In(0x3DA);
        EXPECT_EQ(first & 0x09, c.bits);
        EXPECT_EQ(VM::In(0x3DA), first) << "two reads at the same time differ";
    }
}

TEST(VgaStatus, EgaRetraceInterruptAndStatusZeroFlag) {
    VM m("ega");
    // Unmasks both interrupt controllers, the second one as well because the retrace interrupt is
    // looked for at IRQ 9.
    VM::Out(0xA1, 0x00);
    VM::Out(0x21, 0x00);
    VM::LoadRecord(ParseRecord(EGA_RECORD_MODE3));
    VM::Crtc(0x11, 0x15);   // interrupt enabled, clear released
    Settle();
    // A whole frame period contains one vertical retrace wherever in the frame the clock stands
    // now.
    VM::Advance(VGA_Adapter.scan.framePeriodMs);
    EXPECT_TRUE(VM::In(0x3C2) & 0x80);
    EXPECT_TRUE(PIC_PendingMask & (1u << 9));
    VM::Crtc(0x11, 0x05);   // bit 4 clear: acknowledge
    EXPECT_FALSE(VM::In(0x3C2) & 0x80);
}

TEST(VgaAttr, StatusReadResetsTheFlipFlopAndDisplayBitGuardsThePalette) {
    VM m;
    VM::Out(0x3C2, 0x63);
    VM::In(0x3DA);
    VM::Out(0x3C0, 0x13);   // an index write that is never followed by data
    // Without this read the flip-flop would still expect data, and the 31h below would be stored
    // in register 13h instead of selecting an index.
    VM::In(0x3DA);
    VM::Out(0x3C0, 0x31);   // index again: overscan, display enabled
    VM::Out(0x3C0, 0x05);
    // The index port returns bit 5 together with the index: 31h is register 11h with the display
    // enabled.
    EXPECT_EQ(VM::In(0x3C0), 0x31);
    EXPECT_EQ(VM::In(0x3C1), 0x05);
    VM::Attr(0x01, 0x15);          // palette open (bit 5 clear)
    VM::In(0x3DA);
    VM::Out(0x3C0, 0x21);          // display enabled: palette writes are ignored
    VM::Out(0x3C0, 0x3F);
    VM::In(0x3DA);
    // Selects register 1 again with bit 5 clear. The 3Fh was dropped, so the value from before,
    // 15h, is read.
    VM::Out(0x3C0, 0x01);
    EXPECT_EQ(VM::In(0x3C1), 0x15);
}

TEST(VgaDac, IndexAndStateRules) {
    VM m;
    // Setting the read index fetches entry 5 at once and moves on, so 3C8h already shows 6. The
    // state port gives 3 after a read index and 0 after a write index.
    VM::Out(0x3C7, 5);
    EXPECT_EQ(VM::In(0x3C8), 6);
    EXPECT_EQ(VM::In(0x3C7), 3);
    VM::Out(0x3C8, 255);
    EXPECT_EQ(VM::In(0x3C7), 0);
    VM::Out(0x3C9, 1);
    VM::Out(0x3C9, 2);
    VM::Out(0x3C9, 0x43);   // 6 bits kept
    // The third component completes entry 255 and the index wraps to 0.
    EXPECT_EQ(VM::In(0x3C8), 0);
    VM::Out(0x3C7, 255);
    EXPECT_EQ(VM::In(0x3C9), 1);
    EXPECT_EQ(VM::In(0x3C9), 2);
    EXPECT_EQ(VM::In(0x3C9), 3);
    EXPECT_EQ(VM::In(0x3C7), 3);
}

TEST(VgaDac, PelMaskRepublishesTheEntriesThatShowAnEntry) {
    VM m;
    VM::LoadRecord(ParseRecord(VGA_RECORD_MODE13));
    Settle();
    // With the mask 0Fh a pixel value shows entry (value and 0Fh), so entry 3 appears at 03h, 13h,
    // 23h and so on up to F3h. One DAC write has to refresh all 16 of them.
    VM::Out(0x3C6, 0x0F);
    VM::Dac(3, 10, 20, 30);
    const auto want = Widen(10, 20, 30);
    for (uint32_t i = 0x03; i < 0x100; i += 0x10) EXPECT_EQ(m.sink.palette[i], want) << "entry " << i;
    EXPECT_EQ(VGA_Adapter.dac.colour16[0x13], Rgb565(10, 20, 30));
    // 14h and 0Fh is 4, an entry this write did not touch.
    EXPECT_NE(m.sink.palette[0x14], want);
}

TEST(VgaAttr, EgaTwoHundredLinePaletteIsRgbi) {
    VM m("ega");
    VM::Out(0x3C2, 0x63);
    VM::Crtc(0x06, 0x04);
    VM::Crtc(0x07, 0x01);   // vertical total 104h
    VM::Attr(0x06, 0x06);
    // In 200-line modes bit 4 is the intensity and adds 21 to each component: 1Ah keeps green from
    // its low three bits, and 38h + 2 gives 3Ah.
    VM::Attr(0x01, 0x1A);
    EXPECT_EQ(m.sink.palette[6], Widen(42, 21, 0)) << "colour 6 becomes brown, entry 14h";
    EXPECT_EQ(m.sink.palette[1], Widen(21, 63, 21)) << "1Ah shows entry 3Ah";
}

TEST(VgaAttr, ColourSelectMovesTheSixteenColoursToAnotherGroup) {
    VM m;
    VM::Out(0x3C2, 0x63);
    for (uint8_t i = 0; i < 16; ++i) {
        VM::Dac(static_cast<uint8_t>(0x10 + i), i, static_cast<uint8_t>(63 - i), 7);
        VM::Dac(static_cast<uint8_t>(0x20 + i), 0, 0, i);
    }
    for (uint8_t i = 0; i < 16; ++i) VM::Attr(i, i);
    // Bit 7 is the one that matters. With colour select 1, colour 5 shows DAC entry 15h, and with
    // 2 it shows 25h.
    VM::Attr(0x10, 0x81);   // palette bits 4-5 from the colour select
    VM::Attr(0x14, 0x01);
    for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(m.sink.palette[i], Widen(i, static_cast<uint8_t>(63 - i), 7));
    VM::Attr(0x14, 0x02);
    for (uint8_t i = 0; i < 16; ++i) EXPECT_EQ(m.sink.palette[i], Widen(0, 0, i));
}

struct KindCase {
    uint8_t attr10, gc5, gc6;
    VideoModeKind kind;
};
// The first two rows differ only in bit 3 of graphics register 6, the memory window. In the last
// row the attribute controller's clear bit 0 gives text although the 256-colour bit 40h is set.
constexpr KindCase kKinds[] = {
    {0x01, 0x00, 0x0D, VMK_CGA_2COLOR}, {0x01, 0x00, 0x05, VMK_EGA_PLANAR}, {0x01, 0x20, 0x05, VMK_CGA_4COLOR},
    {0x01, 0x40, 0x05, VMK_VGA_256},    {0x00, 0x40, 0x0D, VMK_TEXT},
};

TEST(VgaKind, DetectionFromTheRegisters) {
    for (const KindCase& c : kKinds) {
        VM m;
        VM::Out(0x3C2, 0x63);
        VM::Gc(6, c.gc6);
        VM::Gc(5, c.gc5);
        VM::Attr(0x10, c.attr10);
        EXPECT_EQ(VGA_Adapter.kind, c.kind) << int(c.attr10) << " " << int(c.gc5) << " " << int(c.gc6);
    }
}

TEST(VgaKind, S3PixelFormatsChooseTheLinearKindsOrLeaveTheKind) {
    VM m("svga_s3");
    VM::Out(0x3C2, 0x63);
    VM::Gc(6, 0x05);
    VM::Attr(0x10, 0x01);
    ASSERT_EQ(VGA_Adapter.kind, VMK_EGA_PLANAR);
    struct { uint8_t format; VideoModeKind kind; } const kFormats[] = {
        {2, VMK_EGA_PLANAR}, {4, VMK_EGA_PLANAR}, {7, VMK_EGA_PLANAR}, {15, VMK_EGA_PLANAR},
        {1, VMK_LINEAR_8BPP}, {3, VMK_LINEAR_15BPP}, {5, VMK_LINEAR_16BPP}, {13, VMK_LINEAR_32BPP},
    };
    for (const auto& f : kFormats) {
        // Undoes the previous round's kind, so that a format which leaves the kind alone is seen
        // to do so.
        VGA_Adapter.kind = VMK_EGA_PLANAR;
        // The format sits in the high nibble, so 13 becomes D0h. It is put straight into the
        // state, and the register 5 writes below are what run the detection.
        VGA_Adapter.s3.extMiscControl2 = static_cast<uint8_t>(f.format << 4);
        VM::Gc(5, 0x10);
        VM::Gc(5, 0x00);   // bits 4-7 changed: detection runs
        EXPECT_EQ(VGA_Adapter.kind, f.kind) << "format " << int(f.format);
    }
}

// The hook is a plain function without captures, so its calls are collected here; the test clears
// the list before use.
std::vector<std::pair<uint32_t, uint32_t>> gfx_ext_writes;
void RecordGfxExt(uint32_t index, uint32_t value) { gfx_ext_writes.emplace_back(index, value); }

TEST(VgaGctl, IndexIsMaskedAndHighIndicesGoToTheChipHook) {
    VM m;
    gfx_ext_writes.clear();
    VM::Gc(0x1E, 0x5A);   // register 0Eh
    SVGA_Hooks.writeGfxExt = RecordGfxExt;
    VM::Gc(0x1E, 0x5A);
    // Taken out before the first ASSERT can leave the test, because the hook table is global and
    // would keep calling RecordGfxExt in later tests.
    SVGA_Hooks.writeGfxExt = nullptr;
    ASSERT_EQ(gfx_ext_writes.size(), 1u);
    EXPECT_EQ(gfx_ext_writes[0].first, 0x0Eu);
    EXPECT_EQ(gfx_ext_writes[0].second, 0x5Au);
    EXPECT_EQ(VM::In(0x3CE), 0x0E);
    EXPECT_EQ(VM::In(0x3CF), 0x00) << "no hook: reads 0";
}

TEST(VgaClock, PllTakesThePostDividerThatPutsTheVcoInRange) {
    VM m;
    const VGA_S3Pll& c = VGA_Adapter.s3.clock[0];
    EXPECT_EQ(c.r, 3);
    // The clock is 14318 kHz x (m + 2) / ((n + 2) x 2^r). For 25175 kHz r is 3, so the VCO runs
    // near 25175 x 8 = 201400 kHz.
    const double made = 14318.0 * (c.m + 2) / ((c.n + 2) * 8.0);
    EXPECT_NEAR(made, 25175, 25175 * 0.005);
    // No divider with a multiplier the synthesiser can hold comes closer.
    for (int n = 1; n <= 31; ++n) {
        // The best multiplier for this n. For n = 1 it is 42, which makes 14318 x 42 / 24, or
        // 25056 kHz after rounding down.
        const int mm = static_cast<int>(std::lround(25175.0 * 8 * (n + 2) / 14318.0));
        // m stops at 127, so from n = 8 on, where m would be 139, the candidates drop out.
        if (mm - 2 > 127) continue;
        const double f = std::floor(14318.0 * mm / ((n + 2) * 8));
        EXPECT_LE(std::fabs(std::floor(made) - 25175), std::fabs(f - 25175)) << n;
    }
    VGA_ProgramClockPll(2, 10000);
    // At 10000 kHz a divider of 8 would put the VCO at only 80000 kHz; r = 4 gives 160000.
    EXPECT_EQ(VGA_Adapter.s3.clock[2].r, 4);
}

size_t FormatsAfter(const RecordingSink& s, double t) {
    size_t n = 0;
    // Adds 1 for each format sent strictly later than t; one sent exactly at t is not counted.
    for (const SinkFormat& f : s.formats) n += f.atMs > t;
    return n;
}

TEST(VgaRebuild, TwoChangesTenMillisecondsApartGiveOneRebuild) {
    VM m;
    VM::LoadRecord(ParseRecord(VGA_RECORD_MODE13));
    VM::Crtc(0x11, 0x0E);   // CRTC 0-7 writable
    Settle();
    const double t0 = VM::Now();
    VM::Crtc(0x01, 0x3F);
    VM::Advance(10);
    VM::Crtc(0x01, 0x2F);
    VM::Advance(100);
    ASSERT_EQ(FormatsAfter(m.sink, t0), 1u);
    const SinkFormat& f = m.sink.formats.back();
    // The 50 ms count from the first write. If the second write restarted the wait, the format
    // would come at 60 ms.
    EXPECT_NEAR(f.atMs - t0, 50.0, 0.01);
    // Display end 2Fh means 30h characters of 4 pixels, 192 in all; the first value, 3Fh, would
    // have given 256.
    EXPECT_EQ(f.width, 4u * 0x30) << "the rebuild saw the second value";
}

TEST(VgaRebuild, FirstRequestWhileNoKindWaitsFiveMilliseconds) {
    // The video BIOS's start-up mode set makes the first request, while the adapter has no kind.
    VM m;
    const double t0 = VM::Now();
    VM::Advance(100);
    ASSERT_GE(m.sink.formats.size(), 1u);
    EXPECT_NEAR(m.sink.formats.front().atMs - t0, 5.0, 0.01);
}

struct DisplayEndCase { uint8_t from, to; double wait; };
// Changes of one or two lines wait 150 ms in either direction, while 5Dh to 8Fh, 50 lines, waits
// the usual 50 ms.
constexpr DisplayEndCase kDisplayEnd[] = {{0x8F, 0x90, 150.0}, {0x5D, 0x8F, 50.0}, {0x8F, 0x8D, 150.0}};

TEST(VgaRebuild, SmallDisplayEndChangesWaitLonger) {
    for (const DisplayEndCase& c : kDisplayEnd) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.from) << "->" << int(c.to));
        VM m;
        VM::LoadRecord(ParseRecord(VGA_RECORD_MODE13));
        VM::Crtc(0x12, c.from);
        // The starting value must have had its own rebuild before t0, or that rebuild would be
        // counted as well.
        Settle();
        const double t0 = VM::Now();
        VM::Crtc(0x12, c.to);
        VM::Advance(200);
        ASSERT_EQ(FormatsAfter(m.sink, t0), 1u);
        EXPECT_NEAR(m.sink.formats.back().atMs - t0, c.wait, 0.01);
    }
}

}  // namespace
