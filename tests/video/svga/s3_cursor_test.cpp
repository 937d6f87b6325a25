// The S3 hardware cursor in the frames the render stage is handed: its 64x64 pattern of AND
// and XOR bits over 8- and 32-bit screens, the colour stacks (whose fourth byte at 32 bits runs
// on into the next field), the origin and the pattern offsets.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "video/bios/int10_support.h"
#include "video/vga.h"

namespace {

using VM = VideoMachine;

// The read of 45h restarts both colour stacks, so the three pushes fill entries 0 to 2 of each.
// Bit 0 of 45h, which shows the cursor, is set last, once position, pattern and colours are in
// place.
void PutCursorRegisters(uint16_t x, uint16_t y, uint8_t offsetX, uint8_t offsetY, uint16_t start) {
    VM::Crtc(0x46, x >> 8);
    VM::Crtc(0x47, x & 0xFF);
    VM::Crtc(0x48, y >> 8);
    VM::Crtc(0x49, y & 0xFF);
    VM::Crtc(0x4E, offsetX);
    VM::Crtc(0x4F, offsetY);
    VM::Crtc(0x4D, start & 0xFF);
    VM::Crtc(0x4C, start >> 8);
    VM::CrtcRead(0x45);
    for (uint8_t v : {0x11, 0x22, 0x33}) VM::Crtc(0x4A, v);
    for (uint8_t v : {0x44, 0x55, 0x66}) VM::Crtc(0x4B, v);
    VM::Crtc(0x45, 0x01);
}

TEST(S3Cursor, PatternOverTheScreenAt8And32Bits) {
    struct Case { uint16_t mode; uint32_t bytes; uint16_t x, y; uint8_t offsetX, offsetY; uint16_t start; };
    // The second and fourth cases run off the right and bottom edges: at x = 600 with offset 5, 59
    // pattern columns remain and 40 of them fit.
    const Case cases[] = {{0x101, 1, 100, 50, 0, 0, 0x07F0}, {0x101, 1, 600, 440, 5, 9, 0x07F0},
                          {0x112, 4, 33, 7, 0, 0, 0x07F0}, {0x112, 4, 610, 450, 17, 3, 0x07F0},
                          {0x112, 4, 200, 100, 0, 0, 0x07FF}};   // the pattern in the last KB of video memory
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::hex << c.mode << " start " << c.start << std::dec << " at " << c.x
                                        << "," << c.y);
        VM m("svga_s3");
        ASSERT_EQ(CallInt10(0x4F02, c.mode).ax, 0x004F);
        uint8_t* mem = VGA_Adapter.mem.base;
        const uint32_t width = 640, line = width * c.bytes, screen = line * 480;
        // The line number matters at 32 bits: 2560 x 7 is a multiple of 256, so without it the
        // lines would be identical and a cursor inverting the wrong line could pass.
        for (uint32_t i = 0; i < screen; ++i) mem[i] = static_cast<uint8_t>(i * 7 + i / line);
        const uint16_t start = c.start;   // 1 KB units, past the screen
        uint8_t* pattern = mem + start * 1024;
        for (uint32_t i = 0; i < 1024; ++i) pattern[i] = static_cast<uint8_t>(i * 37 + (i >> 4) * 11);
        PutCursorRegisters(c.x, c.y, c.offsetX, c.offsetY, start);
        // The fourth foreground byte is the first background byte, and the fourth background byte
        // is the low byte of the pattern start, F0h or FFh here.
        const uint8_t fg[4] = {0x11, 0x22, 0x33, 0x44}, bg[4] = {0x44, 0x55, 0x66, static_cast<uint8_t>(start & 0xFF)};

        std::vector<uint8_t> want(mem, mem + screen);
        for (uint32_t py = c.offsetY; py < 64; ++py)
            for (uint32_t px = c.offsetX; px < 64; ++px) {
                const uint32_t sx = c.x + px - c.offsetX, sy = c.y + py - c.offsetY;
                if (sx >= width || sy >= 480) continue;
                // Each 16 pixels take two AND bytes, then two XOR bytes. Pixel 21 of row 2 has its
                // group at 32 + 4 = 36, so its bits are bit 2 of bytes 36 and 38.
                const uint8_t* group = pattern + py * 16 + (px / 16) * 4;
                const uint32_t bit = 7 - (px & 7), byte = (px & 15) / 8;
                const bool andBit = (group[byte] >> bit) & 1, xorBit = (group[2 + byte] >> bit) & 1;
                uint8_t* out = want.data() + sy * line + sx * c.bytes;
                if (!andBit) std::memcpy(out, xorBit ? fg : bg, c.bytes);
                else if (xorBit) for (uint32_t k = 0; k < c.bytes; ++k) out[k] = static_cast<uint8_t>(~out[k]);
            }
        // This frame is discarded; the one compared starts after the register writes.
        VM::NextFrame();
        const SinkFrame& f = VM::NextFrame();
        ASSERT_EQ(f.lines.size(), 480u);
        for (uint32_t y = 0; y < 480; ++y) {
            ASSERT_GE(f.lines[y].size(), line);
            ASSERT_EQ(std::memcmp(f.lines[y].data(), want.data() + y * line, line), 0) << "line " << y;
        }
    }
}

}  // namespace
