// The Tseng and Paradise cards through their ports: bank registers, display start and overflow
// bits, memory wrap, the clock each mode set picks, the Paradise lock; and their 256-colour
// modes above 13h (and the S3 mode 101h) drawn with INT 10h AH=0Ch, read with AH=0Dh and
// written to with AH=0Eh, which reach the memory through the card's bank register.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "video/bios/fonts.h"
#include "video/bios/int10.h"
#include "video/bios/int10_support.h"
#include "video/vga.h"

namespace {

using VM = VideoMachine;

TEST(TsengRegs, Et4000SegmentWrapStartOverflowAndStoredRegisters) {
    VM m("svga_et4000");
    const VGA_AdapterState& a = VGA_Adapter;
    EXPECT_EQ(std::memcmp(GuestMemoryBase + 0xC0075, " Tseng ", 7), 0);
    VM::Out(0x3CD, 0x23);
    EXPECT_EQ(a.banks.readNumber, 2);
    EXPECT_EQ(a.banks.writeNumber, 3);
    EXPECT_EQ(a.banks.readOffset, 0x20000u);
    EXPECT_EQ(a.banks.writeOffset, 0x30000u);
    EXPECT_EQ(VM::In(0x3CD), 0x23);
    const struct { uint8_t value; uint32_t wrap; } wraps[] = {
        {0x0D, 256 * 1024}, {0x0F, 1024 * 1024}, {0x01, 64 * 1024}, {0x0E, 512 * 1024}, {0x0C, 256 * 1024},
        {0x00, 64 * 1024}};
    for (const auto& w : wraps) {
        VM::Crtc(0x37, w.value);
        EXPECT_EQ(a.memWrap, w.wrap) << std::hex << int(w.value);
        EXPECT_EQ(VM::CrtcRead(0x37), w.value);
    }
    VM::Crtc(0x0C, 0x12);
    VM::Crtc(0x0D, 0x34);
    VM::Crtc(0x33, 0x09);
    EXPECT_EQ(a.regs.displayStart, 0x11234u);
    EXPECT_EQ(a.regs.cursorLocation >> 16, 2u);
    const struct { uint8_t tseng, layout; } overflow[] = {
        {0x01, 0x04}, {0x02, 0x01}, {0x04, 0x02}, {0x08, 0x10}, {0x10, 0x40}, {0x1F, 0x57}};
    for (const auto& o : overflow) {
        VM::Crtc(0x35, o.tseng);
        EXPECT_EQ(a.s3.vOverflow, o.layout) << std::hex << int(o.tseng);
        EXPECT_EQ(VM::CrtcRead(0x35), o.tseng);
    }
    EXPECT_EQ(a.regs.lineCompare & 0x400, 0x400u);
    VM::Crtc(0x3F, 0xFF);
    EXPECT_EQ(a.s3.hOverflow, 0x15);
    VM::Seq(0x06, 0x5A);
    VM::Seq(0x08, 0x77);
    EXPECT_EQ(SeqRead(0x06), 0x5A);
    EXPECT_EQ(SeqRead(0x08), 0x00);
    VM::Attr(0x16, 0x33);
    EXPECT_EQ(AttrReadBack(0x16), 0x33);
    VM::DisplayOn();
    VM::Crtc(0x38, 0x44);
    EXPECT_EQ(VM::CrtcRead(0x38), 0x00);
    // The clock: 31h bit 6 x 8 + 34h bit 1 x 4 + the miscellaneous select.
    VM::Crtc(0x31, 0x40);
    VM::Crtc(0x34, 0x02);
    VM::Out(0x3C2, 0x6B);
    EXPECT_EQ(SVGA_Hooks.readClock(), 62800000u);
}

TEST(TsengRegs, Et3000SegmentPortAndClockBits) {
    VM m("svga_et3000");
    const VGA_Banks& b = VGA_Adapter.banks;
    VM::Out(0x3CD, 0x49);
    EXPECT_EQ(b.readNumber, 1);
    EXPECT_EQ(b.writeNumber, 1);
    EXPECT_EQ(b.size, 64u * 1024);
    EXPECT_EQ(VM::In(0x3CD), 0x49);
    VM::Out(0x3CD, 0x1A);
    EXPECT_EQ(b.readNumber, 3);
    EXPECT_EQ(b.writeNumber, 2);
    EXPECT_EQ(b.size, 128u * 1024);
    EXPECT_EQ(b.writeOffset, 0x40000u);
    EXPECT_EQ(VM::In(0x3CD), 0x1A);
    VM::Crtc(0x0C, 0x00);
    VM::Crtc(0x0D, 0x10);
    VM::Crtc(0x23, 0x03);
    EXPECT_EQ(VGA_Adapter.regs.displayStart, 0x10010u);
    EXPECT_EQ(VGA_Adapter.regs.cursorLocation >> 16, 1u);
    VM::Crtc(0x25, 0x02);
    EXPECT_EQ(VGA_Adapter.s3.vOverflow, 0x01);
    VM::Crtc(0x24, 0x02);
    VM::Out(0x3C2, 0x67);
    EXPECT_EQ(SVGA_Hooks.readClock(), 44700000u) << "clock 4 + 1";
}

// Each Tseng mode above 13h picks the fixed clock nearest its totals at 60 frames a second.
TEST(TsengRegs, ModeSetPicksTheNearestClock) {
    const uint32_t khz[16] = {25175, 28322, 32400, 35900, 39900, 44700, 31400, 37500,
                              50000, 56500, 64900, 71900, 79900, 89600, 62800, 74800};
    for (const char* machine : {"svga_et4000", "svga_et3000"}) {
        const uint32_t clocks = std::strcmp(machine, "svga_et3000") == 0 ? 8 : 16;
        for (const VideoModeEntry* row = INT10_ModesTseng; row->mode != INT10_MODE_END; ++row) {
            if (row->mode <= 0x13) continue;
            SCOPED_TRACE(testing::Message() << machine << " mode " << std::hex << row->mode);
            VM m(machine);
            CallInt10(row->mode);
            if (INT10_ActiveMode->mode != row->mode) continue;   // refused on this card
            const int64_t target = static_cast<int64_t>(row->hTotal) * row->vTotal * 480;
            uint32_t best = 1;
            int64_t nearest = 100000000;
            for (uint32_t i = 0; i < clocks; ++i)
                if (std::llabs(khz[i] * 1000ll - target) < nearest) {
                    nearest = std::llabs(khz[i] * 1000ll - target);
                    best = i;
                }
            EXPECT_EQ(SVGA_Hooks.readClock(), khz[best] * 1000);
            EXPECT_EQ((VM::In(0x3CC) >> 2) & 3, best & 3);
            EXPECT_EQ(VGA_Adapter.memWrap, VGA_Adapter.memSize);
            EXPECT_EQ(VGA_Adapter.regs.compatChain4, 0);
        }
    }
}

TEST(ParadiseRegs, LockBanksMemorySizeAndStartBits) {
    VM m("svga_paradise");
    const VGA_AdapterState& a = VGA_Adapter;
    EXPECT_EQ(std::memcmp(GuestMemoryBase + 0xC007D, "VGA=", 4), 0);
    EXPECT_EQ(GcRead(0x0F), 0x00) << "the BIOS leaves the card locked";
    VM::Gc(0x09, 3);
    EXPECT_EQ(GcRead(0x09), 0x00);
    EXPECT_EQ(a.banks.writeOffset, 0u);
    VM::Gc(0x0F, 0x05);
    VM::Gc(0x09, 3);
    EXPECT_EQ(GcRead(0x09), 3);
    EXPECT_EQ(a.banks.readOffset, 0x3000u);
    EXPECT_EQ(a.banks.writeOffset, 0x3000u);
    EXPECT_EQ(GcRead(0x0B), 0x80) << "512 KB";
    VM::Gc(0x0B, 0xFF);
    EXPECT_EQ(GcRead(0x0B), 0x88) << "only bit 3 is writable";
    VM::Gc(0x09, 7);
    EXPECT_EQ(a.banks.writeOffset, 0x3000u) << "banking off";
    VM::Gc(0x0B, 0x00);
    EXPECT_EQ(a.banks.writeOffset, 0x7000u) << "the stored PR0A applies";
    VM::Crtc(0x0C, 0x00);
    VM::Crtc(0x0D, 0x20);
    VM::Gc(0x0D, 0x08);
    EXPECT_EQ(a.regs.displayStart, 0x10020u);
    VM::Gc(0x0D, 0x10);
    EXPECT_EQ(a.regs.displayStart, 0x20020u);
    VM::Gc(0x0F, 0x00);
    EXPECT_EQ(GcRead(0x0D), 0x00) << "locked again";
    EXPECT_EQ(GcRead(0x0F), 0x00);

    CallInt10(0x0013);
    EXPECT_EQ(a.memWrap, 256u * 1024);
    EXPECT_EQ(a.regs.compatChain4, 1);
    EXPECT_EQ(GcRead(0x0F), 0x00) << "a mode set leaves the lock as it was";
    CallInt10(0x005F);
    EXPECT_EQ(a.memWrap, 512u * 1024);
    EXPECT_EQ(a.regs.compatChain4, 0);
    EXPECT_EQ(a.kind, VMK_LINEAR_8BPP);
    VM::Out(0x3C2, (VM::In(0x3CC) & ~0x0Cu) | 0x08);
    EXPECT_EQ(SVGA_Hooks.readClock(), 32400000u);
}

// Three AH=0Ch pixels a line from x = y x step (wrapping), in colour first + y mod count.
void PlotBand(std::vector<uint8_t>& want, uint32_t width, uint32_t height, uint32_t step, uint8_t first, uint32_t count) {
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t k = 0; k < 3; ++k) {
            const uint32_t x = (y * step + k) % width;
            const uint8_t colour = static_cast<uint8_t>(first + y % count);
            CallInt10(0x0C00 | colour, 0, static_cast<uint16_t>(x), static_cast<uint16_t>(y));
            want[y * width + x] = colour;
        }
}

// "Hi" at the top left with AH=0Eh in colour 0Eh, and its pixels in the reference.
void PrintHi(std::vector<uint8_t>& want, uint32_t width) {
    CallInt10(0x0E48, 0x000E);
    CallInt10(0x0E69, 0x000E);
    for (uint32_t c = 0; c < 2; ++c)
        for (uint32_t line = 0; line < 16; ++line) {
            const uint8_t bits = INT10_Font8x16[static_cast<uint8_t>("Hi"[c]) * 16 + line];
            for (uint32_t k = 0; k < 8; ++k) want[line * width + c * 8 + k] = (bits & (0x80 >> k)) ? 0x0E : 0;
        }
}

// 640x480 in 256 colours: a band of AH=0Ch pixels across the banks, read back with AH=0Dh, a
// stretch written straight through the card's bank register, and "Hi" with AH=0Eh in colour 0Eh.
void DrawAndCheck256(const char* machine, uint16_t mode, void (*bankWrite)()) {
    SCOPED_TRACE(machine);
    VM m(machine);
    CallInt10(mode < 0x100 ? mode : 0x4F02, mode);
    ASSERT_EQ(INT10_ActiveMode->mode, mode);
    ASSERT_EQ(VGA_Adapter.kind, VMK_LINEAR_8BPP);
    std::vector<uint8_t> want(640 * 480, 0);
    PlotBand(want, 640, 480, 5, 0x20, 200);
    for (uint32_t y = 0; y < 480; y += 37) {
        const uint32_t x = (y * 5 + 1) % 640;
        EXPECT_EQ(CallInt10(0x0D00, 0, static_cast<uint16_t>(x), static_cast<uint16_t>(y)).ax & 0xFF, want[y * 640 + x]) << y;
    }
    bankWrite();   // 256 bytes of 77h at offset 30000h
    for (uint32_t i = 0; i < 256; ++i) want[0x30000 + i] = 0x77;
    PrintHi(want, 640);
    VM::NextFrame();
    const SinkFrame& f = VM::NextFrame();
    ASSERT_EQ(f.width, 640u);
    ASSERT_EQ(f.lines.size(), 480u);
    for (uint32_t y = 0; y < 480; ++y)
        for (uint32_t x = 0; x < 640; ++x)
            ASSERT_EQ(f.lines[y][x], want[y * 640 + x]) << "pixel " << x << "," << y;
}

TEST(SvgaModes, S3101hTseng2EhAndParadise5FhThroughTheirBanks) {
    DrawAndCheck256("svga_s3", 0x101, [] {   // AH=0Ch and AH=0Dh through the linear frame buffer here
        VM::Crtc(0x6A, 0x03);
        for (uint32_t i = 0; i < 256; ++i) MEMORY_WriteByte(0xA0000 + i, 0x77);
        VM::Crtc(0x6A, 0x00);
    });
    DrawAndCheck256("svga_et4000", 0x2E, [] {
        IO_WriteByte(0x3CD, 0x33);
        for (uint32_t i = 0; i < 256; ++i) MEMORY_WriteByte(0xA0000 + i, 0x77);
        IO_WriteByte(0x3CD, 0x00);
    });
    DrawAndCheck256("svga_et3000", 0x2E, [] {
        IO_WriteByte(0x3CD, 0x40 | 3 << 3 | 3);
        for (uint32_t i = 0; i < 256; ++i) MEMORY_WriteByte(0xA0000 + i, 0x77);
        IO_WriteByte(0x3CD, 0x40);
    });
    DrawAndCheck256("svga_paradise", 0x5F, [] {
        VM::Gc(0x0F, 0x05);
        VM::Gc(0x09, 0x30);
        for (uint32_t i = 0; i < 256; ++i) MEMORY_WriteByte(0xA0000 + i, 0x77);
        VM::Gc(0x09, 0x00);
        VM::Gc(0x0F, 0x00);
    });
}

}  // namespace

namespace {

// ET4000 mode 29h, 800x600 in 16 colours: AH=0Ch draws through the planes, AH=0Eh writes "Hi";
// each pixel shows the DAC colour its attribute entry selects.
TEST(SvgaModes, Et4000Mode29hThroughThePlanes) {
    VM m("svga_et4000");
    CallInt10(0x0029);
    ASSERT_EQ(INT10_ActiveMode->mode, 0x29);
    ASSERT_EQ(VGA_Adapter.kind, VMK_LINEAR_4BPP);
    std::vector<uint8_t> want(800 * 600, 0);
    PlotBand(want, 800, 600, 7, 1, 15);
    PrintHi(want, 800);
    VM::NextFrame();
    const SinkFrame& f = VM::NextFrame();
    ASSERT_EQ(f.width, 800u);
    ASSERT_EQ(f.lines.size(), 600u);
    std::array<std::array<uint8_t, 3>, 16> shown;   // the DAC entry of each attribute register
    for (uint32_t c = 0; c < 16; ++c) {
        const auto d = VM::DacRead(VGA_Adapter.attr.palette[c]);
        shown[c] = f.bpp == 8 ? Widen(d[0], d[1], d[2]) : From565(Rgb565(d[0], d[1], d[2]));
    }
    for (uint32_t y = 0; y < 600; ++y)
        for (uint32_t x = 0; x < 800; ++x)
            ASSERT_EQ(PixelRgb(f, x, y), shown[want[y * 800 + x]]) << "pixel " << x << "," << y << " colour "
                                                                    << int(want[y * 800 + x]);
}

}  // namespace

namespace {

// ET4000 mode 22h, 132 columns by 44 rows of 8x8 cells over 704 scanned lines (the 44 rows
// after them show the blanks that follow the page): "Tseng 132" written with AH=0Eh at the top
// left and "E" with AH=09h in the last column of row 43, the cursor hidden.
TEST(SvgaModes, Et4000Mode22hText) {
    VM m("svga_et4000");
    CallInt10(0x0022);
    ASSERT_EQ(INT10_ActiveMode->mode, 0x22);
    const uint64_t columns = INT10_ActiveMode->columns, rows = INT10_ActiveMode->rows;
    ASSERT_EQ(columns, 132u);
    ASSERT_EQ(INT10_ActiveMode->cellHeight, 8u);
    CallInt10(0x0100, 0, 0x2000);
    const std::string text = "Tseng 132";
    for (char ch : text) CallInt10(static_cast<uint16_t>(0x0E00 | static_cast<uint8_t>(ch)), 0x0007);
    CallInt10(0x0200, 0, 0, static_cast<uint16_t>((rows - 1) << 8 | (columns - 1)));
    CallInt10(0x0945, 0x001F, 1);   // "E", white on blue
    VM::NextFrame();
    const SinkFrame& f = VM::NextFrame();
    ASSERT_EQ(f.width, columns * 8);
    ASSERT_EQ(f.lines.size(), 704u);
    auto rgb = [&f](uint8_t attr) {
        const auto d = VM::DacRead(VGA_Adapter.attr.palette[attr & 0x0F]);
        return f.bpp == 8 ? Widen(d[0], d[1], d[2]) : From565(Rgb565(d[0], d[1], d[2]));
    };
    for (uint64_t y = 0; y < 704; ++y)
        for (uint64_t x = 0; x < columns * 8; ++x) {
            const uint64_t row = y / 8, column = x / 8;
            uint8_t ch = ' ', attr = 0x07;
            if (row == 0 && column < text.size()) ch = static_cast<uint8_t>(text[column]);
            if (row == rows - 1 && column == columns - 1) {
                ch = 'E';
                attr = 0x1F;
            }
            const bool lit = (INT10_Font8x8[ch * 8 + y % 8] >> (7 - x % 8)) & 1;
            ASSERT_EQ(PixelRgb(f, x, y), rgb(lit ? attr : attr >> 4)) << "pixel " << x << "," << y;
        }
}

}  // namespace

namespace {

// Paradise mode 13h keeps chain-4 and takes the 4 KB bank: with PR0A = 1 a byte at A0000h is
// pixel 4096 of the frame.
TEST(SvgaModes, ParadiseChain4WithABankOffset) {
    VM m("svga_paradise");
    CallInt10(0x0013);
    ASSERT_EQ(VGA_Adapter.kind, VMK_VGA_256);
    VM::Gc(0x0F, 0x05);
    VM::Gc(0x09, 0x01);
    for (uint32_t i = 0; i < 256; ++i) MEMORY_WriteByte(0xA0000 + i, static_cast<uint8_t>(i));
    EXPECT_EQ(MEMORY_ReadByte(0xA0000 + 77), 77);
    VM::Gc(0x09, 0x00);
    EXPECT_EQ(MEMORY_ReadByte(0xA0000 + 4096 + 77), 77) << "the same byte without the bank";
    EXPECT_EQ(MEMORY_ReadByte(0xA0000 + 77), 0);
    VM::NextFrame();
    const SinkFrame& f = VM::NextFrame();
    ASSERT_TRUE(f.width == 320 || f.width == 640) << f.width;
    const uint64_t scale = f.width / 320, lines = f.lines.size() / 200;
    for (uint32_t p = 0; p < 320 * 200; ++p) {
        const uint8_t want = p >= 4096 && p < 4096 + 256 ? static_cast<uint8_t>(p - 4096) : 0;
        const auto d = VM::DacRead(want);
        const auto shown = f.bpp == 8 ? Widen(d[0], d[1], d[2]) : From565(Rgb565(d[0], d[1], d[2]));
        ASSERT_EQ(PixelRgb(f, (p % 320) * scale, (p / 320) * lines), shown) << "pixel " << p;
    }
}

}  // namespace
