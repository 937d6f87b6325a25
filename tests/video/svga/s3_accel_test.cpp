// The S3 accelerator through its ports and memory-mapped window: the register edge cases, and
// every drawing command's memory against a reference that walks the pixels one by one as the
// engine's rules give them (pixel write with scissors and memory bound, pixel read, mix).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "video/bios/int10_support.h"
#include "video/svga/s3_accel.h"
#include "video/vga.h"

namespace {

using VM = VideoMachine;

void W(uint32_t port, uint32_t v) { IO_WriteWord(port, v); }

TEST(XgaPorts, RegisterEdgeCases) {
    VM m("svga_s3");
    // At this depth a colour does not fit one 16-bit write, which the checks on halves and whole
    // values below depend on.
    ASSERT_EQ(CallInt10(0x4F02, 0x0112).ax, 0x004F);   // 32-bit pixels
    const XGA_AccelState& x = XGA_Accel;
    W(0x86E8, 0x1234);
    EXPECT_EQ(x.currentX, 0x234);
    // A dword carries both coordinates: Y in the lower half, X in the upper.
    XGA_PortWrite(0x8100, 0x00500020, 4);
    EXPECT_EQ(x.currentY, 0x020);
    EXPECT_EQ(x.currentX, 0x050);
    // The top four bits of a value for BEE8h select the register, here Eh. With these bits clear,
    // successive word accesses to a colour alternate between its lower and upper half, for writes
    // and reads alike.
    W(0xBEE8, 0xE000);   // misc bits 4 and 9 clear
    W(0xA6E8, 0x1111);
    W(0xA6E8, 0x2222);
    EXPECT_EQ(x.foreground, 0x22221111u);
    EXPECT_EQ(IO_ReadWord(0xA6E8), 0x1111);
    EXPECT_EQ(IO_ReadWord(0xA6E8), 0x2222);
    W(0xBEE8, 0xE200);   // bit 9: whole values
    IO_WriteDword(0xA2E8, 0x89ABCDEF);
    EXPECT_EQ(x.background, 0x89ABCDEFu);
    W(0xBEE8, 0x1005);
    EXPECT_EQ(x.scissorsTop, 5);
    W(0xBEE8, 0x5005);
    EXPECT_EQ(x.scissorsTop, 5) << "index 5 is not a register";
    W(0xBEE8, 0x4123);
    W(0xBEE8, 0xA0C0);
    // Fh selects which register reads of BEE8h return, here number 4. A read also moves the
    // selection on, so the second one gives pixel control without another select.
    W(0xBEE8, 0xF004);
    EXPECT_EQ(IO_ReadWord(0xBEE8), 0x123) << "scissors right";
    EXPECT_EQ(IO_ReadWord(0xBEE8), 0x0C0) << "then pixel control";
    EXPECT_EQ(IO_ReadWord(0x9AE8), 0x0400);
    // The high byte port gives an answer of its own, not the 04h of the word read above. It turns
    // to 04h while a transfer waits for data, as PixelTransfersByDataWidth checks.
    EXPECT_EQ(IO_ReadByte(0x9AE9), 0x00);
    EXPECT_EQ(XGA_PortRead(0x81EC, 2), 0x7000u);
    EXPECT_EQ(XGA_PortRead(0x9000, 1), 0xFFu);
    const uint16_t y = x.currentY;
    IO_WriteByte(0x82E9, 0x07);
    EXPECT_EQ(x.currentY, y) << "the high byte port is not a register";

    // The memory-mapped window at A0000h once 53h bit 4 is set: the CRTC through 83D4h.
    VM::Crtc(0x53, 0x10);
    MEMORY_WriteWord(0xA83D4, 0x3112);
    EXPECT_EQ(VM::CrtcRead(0x12), 0x31);
    MEMORY_WriteDword(0xA83D4, 0x00AA4413);   // index 13h, data 44h; the upper bytes go nowhere
    EXPECT_EQ(VM::CrtcRead(0x13), 0x44);
    VM::Crtc(0x13, 0x50);
    MEMORY_WriteByte(0xA83D4, 0x13);
    EXPECT_EQ(MEMORY_ReadWord(0xA83D4), 0x5013) << "index and data read as bytes";
    // From the data port on, only the low byte reaches the register; 11h goes to the address after
    // it.
    MEMORY_WriteWord(0xA83D5, 0x1122);
    EXPECT_EQ(VM::CrtcRead(0x13), 0x22);
    MEMORY_WriteDword(0xA8148, 0x00090003);
    EXPECT_EQ(x.minorCount, 3);
    EXPECT_EQ(x.majorCount, 9);
    EXPECT_EQ(MEMORY_ReadWord(0xA9AE8), 0x0400);
}

TEST(XgaPorts, NoPixelFormatWithoutTheS3) {
    VM m("vgaonly");
    W(0xA6E8, 0x1234);
    EXPECT_EQ(XGA_Accel.foreground, 0u);
    EXPECT_EQ(IO_ReadWord(0xA6E8), 0);
    W(0x86E8, 0x0010);
    EXPECT_EQ(XGA_Accel.currentX, 0x10) << "the ports answer";
    const std::vector<uint8_t> before(VGA_Adapter.mem.base, VGA_Adapter.mem.base + 65536);
    W(0xBAE8, 0x0022);
    // The command would fill 11 pixels from X 10h with ones. Row 0 lies within the 64 KB compared,
    // so drawing there would show.
    W(0x96E8, 10);
    W(0x9AE8, 0x40B1);
    EXPECT_EQ(std::memcmp(before.data(), VGA_Adapter.mem.base, 65536), 0) << "and draw nothing";
}

// The reference: the engine's pixel rules, one pixel at a time, on a copy of video memory.
struct Ref {
    std::vector<uint8_t> mem;
    uint32_t bytes, width;
    // The limits are inclusive, and the defaults span the 12-bit coordinates. They are signed like
    // the coordinates, so a position left of or above 0 compares as outside.
    int64_t left = 0, top = 0, right = 0xFFF, bottom = 0xFFF;
    bool drawing = true;

    // Reads ignore the scissors. Only the address counts: (-1, 1) at 640 pixels a row is pixel
    // 639, the end of row 0, while (-1, 0) lies before the memory and gives 0. The unused upper
    // bytes of the result are 0.
    uint32_t R(int64_t x, int64_t y) const {
        const int64_t at = (y * width + x) * bytes;
        if (at < 0 || at >= static_cast<int64_t>(mem.size())) return 0;
        uint32_t v = 0;
        std::memcpy(&v, &mem[at], bytes);
        return v;
    }
    // An X beyond the row is not cut off but runs on into the next one: (640, 5) is the same pixel
    // as (0, 6). Addresses need no check against 0 as long as left and top are not negative.
    void P(int64_t x, int64_t y, uint32_t v) {
        if (!drawing || x < left || x > right || y < top || y > bottom) return;
        const int64_t at = (y * width + x) * bytes;
        if (at >= static_cast<int64_t>(mem.size())) return;
        std::memcpy(&mem[at], &v, bytes);
    }
    // f is the lower four bits of a mix register, s the source and d the pixel already there.
    // Inverted results also have bits set above the pixel's depth; P stores just the low bytes.
    static uint32_t Mix(uint32_t f, uint32_t s, uint32_t d) {
        switch (f) {
        case 0: return ~d;
        case 1: return 0;
        case 2: return ~0u;
        case 3: return d;
        case 4: return ~s;
        case 5: return s ^ d;
        case 6: return ~(s ^ d);
        case 7: return s;
        case 8: return ~(s & d);
        case 9: return ~s | d;
        case 10: return s | ~d;
        case 11: return s | d;
        case 12: return s & d;
        case 13: return s & ~d;
        case 14: return ~s & d;
        default: return ~(s | d);
        }
    }
};

struct Format { uint16_t mode; uint32_t bytes; };
constexpr Format kFormats[] = {{0x101, 1}, {0x111, 2}, {0x112, 4}};

// A machine in the mode, video memory filled with a fixed noise, the reference a copy of it.
Ref Prepare(const Format& f) {
    EXPECT_EQ(CallInt10(0x4F02, f.mode).ax, 0x004F);
    // The seed is the mode number, so a failure comes back with the same bytes. The mode is set
    // before the fill, and the copy is taken after it, so both sides start equal.
    std::mt19937 noise(f.mode);
    for (uint32_t i = 0; i < VGA_Adapter.memSize; ++i) VGA_Adapter.mem.base[i] = static_cast<uint8_t>(noise());
    Ref r;
    r.mem.assign(VGA_Adapter.mem.base, VGA_Adapter.mem.base + VGA_Adapter.memSize);
    r.bytes = f.bytes;
    r.width = 640;
    return r;
}

void Colours(uint32_t fg, uint32_t bg) {
    W(0xBEE8, 0xE200);
    IO_WriteDword(0xA6E8, fg);
    IO_WriteDword(0xA2E8, bg);
}
// The register number sits in the top four bits and the limit in the lower 12. A limit above FFFh
// would spill into the number and address another register.
void Scissors(const Ref& r) {
    W(0xBEE8, 0x1000 | static_cast<uint32_t>(r.top));
    W(0xBEE8, 0x2000 | static_cast<uint32_t>(r.left));
    W(0xBEE8, 0x3000 | static_cast<uint32_t>(r.bottom));
    W(0xBEE8, 0x4000 | static_cast<uint32_t>(r.right));
}
// The 32-bit case stands apart because shifting a 32-bit value by 32 is undefined in C++.
uint32_t Mask(const Ref& r) { return r.bytes == 4 ? ~0u : (1u << (8 * r.bytes)) - 1; }

// The whole video memory is compared, so a pixel drawn far outside the shape is found as well. The
// first difference ends the search.
bool SameMemory(const Ref& r) {
    for (size_t i = 0; i < r.mem.size(); ++i)
        if (VGA_Adapter.mem.base[i] != r.mem[i]) {
            ADD_FAILURE() << "byte " << i << " (pixel " << i / r.bytes % r.width << "," << i / r.bytes / r.width
                          << ") is " << int(VGA_Adapter.mem.base[i]) << ", not " << int(r.mem[i]);
            return false;
        }
    return true;
}

TEST(XgaEngine, RectanglesOverEveryMixFormatDirectionAndScissors) {
    struct Clip { int64_t left, top, right, bottom; };
    const Clip clips[] = {{0, 0, 0xFFF, 0xFFF}, {10, 5, 60, 30}};
    for (const Format& f : kFormats) {
        VM m("svga_s3");
        // Memory is prepared once per format, and the 128 rectangles then build on one another in
        // both copies. A difference would carry into the later ones, which is why SameMemory is
        // asserted inside the loop.
        Ref r = Prepare(f);
        const uint32_t fg = 0x5A3C96E1 & Mask(r), bg = 0x0F1E2D3C & Mask(r);
        Colours(fg, bg);
        for (const Clip& c : clips)
            for (uint32_t dir = 0; dir < 4; ++dir)
                for (uint32_t fn = 0; fn < 16; ++fn) {
                    SCOPED_TRACE(testing::Message() << "bpp " << 8 * f.bytes << " clip " << c.left << " dir " << dir << " mix " << fn);
                    r.left = c.left; r.top = c.top; r.right = c.right; r.bottom = c.bottom;
                    Scissors(r);
                    // With dir in the sum, every mix function is tried with both colours over the
                    // four directions.
                    const uint32_t source = (fn + dir) & 1;   // background or foreground colour
                    const int64_t sx = 20 + 3 * fn, sy = 12 + dir, columns = 31, rows = 9;
                    const int64_t stepX = (dir & 1) ? 1 : -1, stepY = (dir & 2) ? 1 : -1;
                    W(0xBEE8, 0xA000);
                    // Bits 5 and 6 of a mix value choose the source (0 background colour, 1
                    // foreground colour, 2 transfer data, 3 video memory), and the lower four the
                    // function.
                    W(0xBAE8, source << 5 | fn);
                    W(0x86E8, static_cast<uint32_t>(sx));
                    W(0x82E8, static_cast<uint32_t>(sy));
                    // Both counts are stored less one: 30 for 31 columns here, 8 for 9 rows below.
                    W(0x96E8, columns - 1);
                    W(0xBEE8, static_cast<uint32_t>(rows - 1));
                    // Bit 5 makes X grow and bit 7 makes Y grow; clear, they count down. Leftward
                    // rectangles with a small sx run below column 0, where the scissors stop them.
                    W(0x9AE8, 0x4011 | ((dir & 1) ? 0x20 : 0) | ((dir & 2) ? 0x80 : 0));
                    for (int64_t row = 0; row < rows; ++row)
                        for (int64_t col = 0; col < columns; ++col) {
                            const int64_t x = sx + col * stepX, y = sy + row * stepY;
                            r.P(x, y, Ref::Mix(fn, source ? fg : bg, r.R(x, y)));
                        }
                    ASSERT_TRUE(SameMemory(r));
                    // The position ends one step beyond the rectangle and wraps in 12 bits: from X
                    // 20, 31 steps to the left give -11, which reads FF5h.
                    EXPECT_EQ(XGA_Accel.currentX, (sx + columns * stepX) & 0xFFF);
                    EXPECT_EQ(XGA_Accel.currentY, (sy + rows * stepY) & 0xFFF);
                }
    }
}

TEST(XgaEngine, RectangleEdgesCommandBitsMemoryEndAndAllOnes) {
    VM m("svga_s3");
    Ref r = Prepare(kFormats[0]);
    Colours(0x44, 0x11);
    W(0xBEE8, 0xA000);
    W(0xBAE8, 0x0022);   // mix function 2: all ones
    W(0x86E8, 100);
    W(0x82E8, 7);
    W(0x96E8, 3);
    W(0xBEE8, 0x0001);
    W(0x9AE8, 0x40A1);   // bit 4 clear: moves, draws nothing
    EXPECT_TRUE(SameMemory(r));
    EXPECT_EQ(XGA_Accel.currentX, 104);
    EXPECT_EQ(XGA_Accel.currentY, 9);
    // No position is written in between, so this rectangle starts at (104, 9), where the one that
    // drew nothing left off.
    W(0x9AE8, 0x40B1);
    for (int64_t y = 9; y < 11; ++y)
        for (int64_t x = 104; x < 108; ++x) r.P(x, y, 0xFF);
    EXPECT_TRUE(SameMemory(r));
    EXPECT_EQ(XGA_Accel.currentX, 108);
    EXPECT_EQ(XGA_Accel.currentY, 11);
    // Rows past the end of video memory (2 MB at 640 pixels a row ends in row 3276) are dropped.
    W(0x86E8, 600);
    W(0x82E8, 3275);
    W(0x96E8, 99);
    W(0xBEE8, 0x0003);
    W(0x9AE8, 0x40B1);
    // Row 3275 runs past column 639 into columns 0 to 59 of row 3276, which still exist. Row 3276
    // itself has 512 pixels, so a start at column 600 is already outside, and the last three rows
    // leave no trace.
    for (int64_t y = 3275; y < 3279; ++y)
        for (int64_t x = 600; x < 700; ++x) r.P(x, y, 0xFF);
    EXPECT_TRUE(SameMemory(r));
}

TEST(XgaEngine, OverlappingCopiesInFourDirectionsAndASourceBelowZero) {
    for (const Format& f : kFormats) {
        VM m("svga_s3");
        Ref r = Prepare(f);
        struct Copy { int64_t sx, sy, dx, dy; uint32_t dir; };
        // Source and target overlap. Moving by (3, 2) with both directions down reads each pixel
        // before it is overwritten; with both up, (13, 12) already holds the pixel from (10, 10)
        // when its turn comes, and the picture repeats. The order of the walk therefore decides
        // the result.
        const Copy copies[] = {{10, 10, 13, 12, 0}, {10, 10, 13, 12, 3}, {30, 30, 27, 28, 1}, {30, 30, 27, 28, 2},
                               {2, 1, 200, 100, 3}};   // the last steps below 0 in X and Y with dir 0
        const uint32_t fns[] = {7, 7, 5, 6, 7};
        for (size_t i = 0; i < std::size(copies); ++i) {
            const Copy& c = copies[i];
            for (uint32_t pass = 0; pass < 2; ++pass) {
                // The second pass runs the same copy on the result of the first. The last copy
                // turns round instead: from (2, 1) it goes left and up below 0, where the
                // reference reads 0 or the end of the row before.
                const uint32_t dir = i == 4 && pass ? 0 : c.dir;
                SCOPED_TRACE(testing::Message() << "bpp " << 8 * f.bytes << " copy " << i << " dir " << dir);
                const int64_t stepX = (dir & 1) ? 1 : -1, stepY = (dir & 2) ? 1 : -1, columns = 20, rows = 15;
                W(0xBEE8, 0xA000);
                W(0xBAE8, 0x60 | fns[i]);
                W(0x86E8, static_cast<uint32_t>(c.sx));
                W(0x82E8, static_cast<uint32_t>(c.sy));
                // For copies 8EE8h and 8AE8h hold the target's X and Y; the Bresenham lines use
                // the same ports for their step terms.
                W(0x8EE8, static_cast<uint32_t>(c.dx));
                W(0x8AE8, static_cast<uint32_t>(c.dy));
                W(0x96E8, columns - 1);
                W(0xBEE8, static_cast<uint32_t>(rows - 1));
                W(0x9AE8, 0xC011 | ((dir & 1) ? 0x20 : 0) | ((dir & 2) ? 0x80 : 0));
                for (int64_t row = 0; row < rows; ++row)
                    for (int64_t col = 0; col < columns; ++col) {
                        const int64_t dx = c.dx + col * stepX, dy = c.dy + row * stepY;
                        r.P(dx, dy, Ref::Mix(fns[i], r.R(c.sx + col * stepX, c.sy + row * stepY), r.R(dx, dy)));
                    }
                ASSERT_TRUE(SameMemory(r));
                EXPECT_EQ(XGA_Accel.currentX, c.sx) << "a copy moves no register";
            }
        }
    }
}

TEST(XgaEngine, PatternsAndPerPixelMixSelect) {
    for (const Format& f : kFormats) {
        VM m("svga_s3");
        Ref r = Prepare(f);
        const uint32_t fg = 0x12345678 & Mask(r), bg = 0x0000FF00 & Mask(r);
        Colours(fg, bg);
        for (int64_t i = 0; i < 8; ++i) {   // pattern pixels equal to 0 and the background as well
            r.P(i, 480, 0);
            r.P(i, 481, bg);
        }
        // The special pixels were put into the reference only, so it is copied back to make both
        // sides equal again before the first command.
        std::memcpy(VGA_Adapter.mem.base, r.mem.data(), r.mem.size());
        struct Case { uint32_t mixSelect, fgMix, bgMix, command; };
        const Case cases[] = {{0, 0x65, 0x00, 0xE0B1}, {3, 0x27, 0x0C, 0xE0B1}, {3, 0x6A, 0x01, 0xE011},
                              {3, 0x27, 0x0C, 0xC0B1}};
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "bpp " << 8 * f.bytes << " command " << std::hex << c.command << " select " << c.mixSelect);
            // The top three bits of the command tell the pattern fill, 7, from the plain copy, 6,
            // which the last case uses.
            const bool pattern = (c.command >> 13) == 7;
            const int64_t stepX = (c.command & 0x20) ? 1 : -1, stepY = (c.command & 0x80) ? 1 : -1, columns = 37, rows = 21;
            const int64_t px = 0, py = 480, dx = 45, dy = 107;
            W(0xBEE8, static_cast<uint32_t>(0xA000 | c.mixSelect << 6));
            W(0xBAE8, c.fgMix);
            W(0xB6E8, c.bgMix);
            W(0x86E8, px);
            W(0x82E8, py);
            W(0x8EE8, dx);
            W(0x8AE8, dy);
            W(0x96E8, columns - 1);
            W(0xBEE8, rows - 1);
            W(0x9AE8, c.command);
            uint32_t previous = 0;
            for (int64_t row = 0; row < rows; ++row)
                for (int64_t col = 0; col < columns; ++col) {
                    const int64_t x = dx + col * stepX, y = dy + row * stepY;
                    // The low three bits of the target position pick the pattern pixel, so the
                    // pattern is fixed to the screen and not to the rectangle's corner: the start
                    // (45, 107) takes column 5 of pattern row 3.
                    const uint32_t p = pattern ? r.R(px + (x & 7), py + (y & 7)) : r.R(px + col * stepX, py + row * stepY);
                    uint32_t mix = c.fgMix;
                    // The two commands select differently. A pattern pixel takes the foreground
                    // mix unless it is 0 or the background colour. A copied pixel is compared with
                    // both colours, and one that matches neither goes through unchanged: 67h is
                    // source memory with function 7.
                    if (c.mixSelect == 3) {
                        if (pattern) mix = p != 0 && p != bg ? c.fgMix : c.bgMix;
                        else mix = p == fg ? c.fgMix : p == bg ? c.bgMix : 0x67;
                    }
                    const uint32_t src = (mix >> 5) & 3;
                    if (src == 0) previous = bg;
                    else if (src == 1) previous = fg;
                    else if (src == 3) previous = p;
                    r.P(x, y, Ref::Mix(mix & 15, previous, r.R(x, y)));
                }
            ASSERT_TRUE(SameMemory(r));
        }
    }
}

// A Bresenham line from (x, y); the steps and the error term as 14-bit two's complement.
void Bresenham(uint32_t x, uint32_t y, int32_t axial, int32_t diagonal, int32_t error, uint32_t major, uint32_t command) {
    W(0x86E8, x);
    W(0x82E8, y);
    // The mask keeps 14 bits, so -14 goes out as 3FF2h.
    W(0x8AE8, static_cast<uint32_t>(axial) & 0x3FFF);
    W(0x8EE8, static_cast<uint32_t>(diagonal) & 0x3FFF);
    W(0x92E8, static_cast<uint32_t>(error) & 0x3FFF);
    W(0x96E8, major);
    W(0x9AE8, command);
}

TEST(XgaEngine, LineCases) {
    VM m("svga_s3");
    Ref r = Prepare(kFormats[0]);
    Colours(0x77, 0x00);
    W(0xBEE8, 0xA000);
    W(0xBAE8, 0x0027);
    // Vector line, direction 0, five pixels to the right.
    W(0x86E8, 50);
    W(0x82E8, 60);
    W(0x96E8, 4);
    W(0x9AE8, 0x2019);
    for (int64_t x = 50; x < 55; ++x) r.P(x, 60, 0x77);
    EXPECT_TRUE(SameMemory(r));
    // A vector line stops on its last pixel, not one beyond it. The next line sets no position and
    // so draws (54, 60) a second time.
    EXPECT_EQ(XGA_Accel.currentX, 54);
    EXPECT_EQ(XGA_Accel.currentY, 60);
    // Vector line, direction 5 (left and down).
    W(0x96E8, 3);
    W(0x9AE8, 0x20B9);
    // Bits 5 to 7 of the command are the direction: B9h holds 5 there, one step left and one down
    // per pixel.
    for (int64_t i = 0; i < 4; ++i) r.P(54 - i, 60 + i, 0x77);
    EXPECT_TRUE(SameMemory(r));
    // Bresenham from (0, 0) to (10, 3): axial 6, diagonal -14, error -4.
    Bresenham(0, 0, 6, -14, -4, 10, 0x20B1);
    // The terms are 2 * 3, 2 * (3 - 10) and 2 * 3 - 10. The error goes from -4 to 2 after the
    // first pixel; the second is still drawn in row 0, and only then does Y step. The position
    // ends at (11, 3), one beyond the last pixel in X.
    const int64_t ys[11] = {0, 0, 1, 1, 1, 1, 2, 2, 2, 3, 3};
    for (int64_t x = 0; x <= 10; ++x) r.P(x, ys[x], 0x77);
    EXPECT_TRUE(SameMemory(r));
    EXPECT_EQ(XGA_Accel.currentX, 11);
    EXPECT_EQ(XGA_Accel.currentY, 3);
    // A major delta of 0 with a positive error term: one minor step per pixel, and it ends.
    Bresenham(300, 200, 0, 0, 5, 3, 0x20B1);
    for (int64_t i = 0; i < 4; ++i) r.P(300 + i, 200 + i, 0x77);
    EXPECT_TRUE(SameMemory(r));
    // Y major, X decreasing.
    Bresenham(400, 10, 4, -12, -6, 8, 0x20D1);
    {
        const int64_t a = 4, dg = -12;
        int64_t e = -6, px = 400, py = 10;
        // The deltas are worked back from the step terms: minor 4 / 2 = 2, major (4 + 12) / 2 = 8.
        // The pixel is drawn before the error is looked at, so X is 400 in rows 10 to 12, 399 in
        // rows 13 to 16 and 398 in rows 17 and 18.
        const int64_t minor = a >> 1, major = (2 * minor - dg) >> 1;
        for (int i = 0; i <= 8; ++i) {
            r.P(px, py, 0x77);
            while (e > 0) { px -= 1; e -= 2 * major; }
            py += 1;
            e += 2 * minor;
        }
    }
    EXPECT_TRUE(SameMemory(r));
}

// A transfer draws rows from current Y to current Y + minor count + 1: one row more than a
// rectangle of the same counts.
TEST(XgaEngine, PixelTransfersByDataWidth) {
    struct Case { uint16_t mode; uint32_t bytes, command, width; };
    // Command bits 9 and 10 set the unit of the data: neither for bytes, 200h for words, 400h for
    // dwords. The width is that of the port write and matches the unit.
    const Case cases[] = {
        {0x101, 1, 0x4131, 1}, {0x101, 1, 0x4331, 2}, {0x101, 1, 0x4531, 4},   // codes 05h, 25h, 45h
        {0x111, 2, 0x4331, 2}, {0x111, 2, 0x4531, 4},                          // 27h, 47h
        {0x112, 4, 0x4331, 2}, {0x112, 4, 0x4531, 4},                          // 28h, 48h
    };
    constexpr int64_t kColumns = 4, kRows = 3;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::hex << c.mode << " command " << c.command << " width " << c.width);
        VM m("svga_s3");
        Ref r = Prepare({c.mode, c.bytes});
        std::vector<uint32_t> pixels;
        for (uint32_t i = 0; i < kColumns * kRows; ++i) pixels.push_back((0x9E3779B9u * (i + 1)) & Mask(r));
        // The writes: pixels cut into the access width, or two halves of each 32-bit pixel.
        std::vector<uint32_t> data;
        if (c.bytes == 4 && c.width == 2) {
            for (uint32_t p : pixels) { data.push_back(p & 0xFFFF); data.push_back(p >> 16); }
        } else {
            // The first pixel goes into the lowest bits, so a dword holds four 8-bit pixels in
            // drawing order. Four columns are a multiple of every per used here, so no write
            // reaches over the end of a row.
            const uint32_t per = c.bytes == 4 ? 1 : c.width / c.bytes;
            for (size_t i = 0; i < pixels.size(); i += per) {
                uint32_t v = 0;
                for (uint32_t k = 0; k < per; ++k) v |= pixels[i + k] << (8 * c.bytes * k);
                data.push_back(v);
            }
        }
        W(0xBEE8, 0xA000);
        W(0xBAE8, 0x0047);   // pixel-transfer data, copy
        W(0x86E8, 5);
        W(0x82E8, 9);
        W(0x96E8, kColumns - 1);
        W(0xBEE8, 0x0001);
        W(0x9AE8, c.command);
        // The command alone draws nothing; it waits until the writes to E2E8h below bring the
        // pixels.
        EXPECT_EQ(IO_ReadByte(0x9AE9), 0x04) << "waiting for data";
        for (uint32_t v : data) XGA_PortWrite(0xE2E8, v, c.width);
        for (size_t i = 0; i < pixels.size(); ++i) r.P(5 + static_cast<int64_t>(i % kColumns), 9 + static_cast<int64_t>(i / kColumns), pixels[i]);
        EXPECT_TRUE(SameMemory(r));
        EXPECT_EQ(IO_ReadByte(0x9AE9), 0x00) << "the transfer ended after its rows";
        XGA_PortWrite(0xE2E8, 0xFFFFFFFF, c.width);
        EXPECT_TRUE(SameMemory(r)) << "data after the end is ignored";
    }
}

TEST(XgaEngine, RowEndDropsTheRestOfAWrite) {
    VM m("svga_s3");
    Ref r = Prepare(kFormats[0]);
    W(0xBEE8, 0xA000);
    W(0xBAE8, 0x0047);
    W(0x86E8, 5);
    W(0x82E8, 9);
    W(0x96E8, 2);   // three pixels a row
    W(0xBEE8, 0x0000);
    W(0x9AE8, 0x4331);
    for (uint32_t v : {0x2211u, 0x4433u, 0x6655u}) XGA_PortWrite(0xE2E8, v, 2);
    // 33h completes row 9 and 44h is dropped with it, so 55h opens row 10. The third pixel of that
    // row gets no data; its 0 is a filler that the loop below does not draw.
    const uint32_t want[2][3] = {{0x11, 0x22, 0x33}, {0x55, 0x66, 0}};
    for (int64_t x = 0; x < 3; ++x) r.P(5 + x, 9, want[0][x]);
    for (int64_t x = 0; x < 2; ++x) r.P(5 + x, 10, want[1][x]);
    EXPECT_TRUE(SameMemory(r)) << "44h came after the pixel that ended row 9";
}

TEST(XgaEngine, BitMaskTransfersInByteAndWordUnits) {
    struct Case { uint32_t command, width, columns; std::vector<uint32_t> data; };
    const Case cases[] = {
        {0x4131, 1, 16, {0xA5, 0x0F, 0xFF, 0x81}},   // 8-bit units: two writes a row
        {0x4131, 1, 10, {0xC3, 0xFF, 0x01, 0x80}},   // a 10-pixel row drops the last 6 bits of its second unit
        {0x4331, 2, 16, {0x0FA5, 0x81FF}},           // 16-bit units, the low byte's pixels first
        {0x4331, 4, 16, {0x81FF0FA5}},               // a dword carries two 16-bit units
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << std::hex << c.command << " width " << c.width << " columns " << std::dec << c.columns);
        VM m("svga_s3");
        Ref r = Prepare(kFormats[0]);
        Colours(0xEE, 0x22);
        W(0xBEE8, 0xA080);   // mix select 2: the data are a bit mask
        // The foreground mix takes the foreground colour and the background mix the background
        // colour, both with plain copy, so a 1 bit gives EEh and a 0 bit 22h.
        W(0xBAE8, 0x0027);
        W(0xB6E8, 0x0007);
        W(0x86E8, 30);
        W(0x82E8, 40);
        W(0x96E8, c.columns - 1);
        W(0xBEE8, 0x0001);
        W(0x9AE8, c.command);
        std::vector<int> bits;   // the data's bits in drawing order, by the bytes of each unit
        // Bytes go from low to high, but within a byte the highest bit is drawn first: A5h gives
        // 1, 0, 1, 0, 0, 1, 0, 1.
        for (uint32_t v : c.data)
            for (uint32_t byte = 0; byte < c.width; ++byte)
                for (int b = 7; b >= 0; --b) bits.push_back((v >> (8 * byte + b)) & 1);
        size_t next = 0;
        for (int64_t y = 40; y < 42; ++y) {
            for (int64_t x = 30; x < 30 + static_cast<int64_t>(c.columns); ++x) r.P(x, y, bits[next++] ? 0xEE : 0x22);
            // After a row of 10 pixels, next moves from 10 to 16; a row of 16 ends on a byte and
            // skips nothing.
            next = (next + 7) / 8 * 8;   // the rest of the last unit's byte is dropped
        }
        for (uint32_t v : c.data) XGA_PortWrite(0xE2E8, v, c.width);
        EXPECT_TRUE(SameMemory(r));
    }
}

}  // namespace

namespace {

// The same engine from a guest program through the memory-mapped window, against the reference.
TEST(XgaGuest, MemoryMappedCommandsFromMode101h) {
    VM m("svga_s3");
    ASSERT_TRUE(LoadGuestProgram("video/svga/engine_mmio.bin"));
    ASSERT_TRUE(RunGuestUntilHalt(1000));
    Ref r;
    // The reference starts from zeros, not from a copy: outside the guest's shapes, video memory
    // has to be clear after the mode set.
    r.mem.assign(VGA_Adapter.memSize, 0);
    r.bytes = 1;
    r.width = 640;
    r.left = 30;
    // The loop covers columns 10 to 59, but the left limit of 30 lets only 30 to 59 through. The
    // copy further down takes the undrawn 20 columns along as zeros.
    for (int64_t y = 20; y < 50; ++y)
        for (int64_t x = 10; x < 60; ++x) r.P(x, y, 0x3C);
    for (int64_t i = 0; i < 8; ++i) r.P(100 + i % 4, 50 + i / 4, static_cast<uint32_t>(0x11 * (i + 1)));
    // The limit is back at 0 before the copy, matching the state the guest's last command runs in.
    r.left = 0;
    for (int64_t y = 0; y < 30; ++y)
        for (int64_t x = 0; x < 50; ++x) r.P(200 + x, 100 + y, r.R(10 + x, 20 + y));
    EXPECT_TRUE(SameMemory(r));
    EXPECT_EQ(VGA_Adapter.s3.extMemControl, 0);
    EXPECT_EQ(MEMORY_ReadByte(0xA0000 + 50 * 640 + 100), 0x11) << "the window shows video memory again";
}

}  // namespace

namespace {

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A source the engine cannot give logs once per command, not per pixel; an unlisted port logs
// its first write only.
TEST(XgaLog, OncePerCommandAndOncePerPort) {
    VM m("svga_s3");
    // The mode is set before the capture starts, so whatever it logs stays out of the counts.
    ASSERT_EQ(CallInt10(0x4F02, 0x0101).ax, 0x004F);
    testing::internal::CaptureStdout();
    W(0xBEE8, 0xA000);
    W(0xBAE8, 0x0047);   // pixel-transfer data in a rectangle fill
    // The counts make 100 by 100 pixels, so a message per pixel would appear 10,000 times for each
    // command.
    W(0x96E8, 99);
    W(0xBEE8, 0x0063);
    for (int i = 0; i < 2; ++i) {
        W(0x86E8, 0);
        W(0x82E8, 0);
        W(0x9AE8, 0x40B1);
    }
    for (int i = 0; i < 3; ++i) IO_WriteByte(0x82E9, 0x07);
    for (int i = 0; i < 3; ++i) W(0xBEE8, 0x5005);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Count(log, "XGA: DrawRect: Wants data from PIX_TRANS register"), 2u) << log;
    EXPECT_EQ(Count(log, "XGA: Wrote to port 82e9"), 1u) << log;
    EXPECT_EQ(Count(log, "XGA: Unhandled multifunction command 5"), 1u) << log;
}

}  // namespace
