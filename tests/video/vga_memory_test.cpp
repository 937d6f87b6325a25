// Video memory through the guest's memory accessors: the planar pipeline against a bit-level
// model of the graphics controller, chain-4 placement, the font plane, and where each memory
// map puts the window.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "chipset/memory.h"
#include "video/vga.h"
#include "video/video_support.h"

namespace {

using VM = VideoMachine;

// The graphics controller as the hardware manuals describe it, one plane and one bit at a time.
struct PlanarModel {
    std::vector<std::array<uint8_t, 4>> planes = std::vector<std::array<uint8_t, 4>>(0x10000);
    std::array<uint8_t, 4> latch{};
    uint8_t setReset = 0, enableSetReset = 0, colourCompare = 0, rotate = 0, function = 0, readMap = 0;
    uint8_t writeMode = 0, readMode = 0, dontCare = 0, bitMask = 0xFF, mapMask = 0x0F;

    static uint8_t Ror(uint8_t v, uint8_t n) { return static_cast<uint8_t>((v >> n) | (v << ((8 - n) & 7))); }

    uint8_t Read(uint32_t a) {
        latch = planes[a];
        if (!readMode) return latch[readMap];
        uint8_t r = 0;
        for (int i = 0; i < 8; ++i) {
            bool match = true;
            for (int p = 0; p < 4; ++p)
                if ((dontCare >> p & 1) && ((latch[p] >> i & 1) != (colourCompare >> p & 1))) match = false;
            if (match) r |= static_cast<uint8_t>(1 << i);
        }
        return r;
    }

    void Write(uint32_t a, uint8_t v) {
        for (int p = 0; p < 4; ++p) {
            uint8_t result;
            if (writeMode == 1) {
                result = latch[p];
            } else {
                uint8_t data, mask = bitMask;
                const uint8_t sr = (setReset >> p & 1) ? 0xFF : 0x00;
                if (writeMode == 0) data = (enableSetReset >> p & 1) ? sr : Ror(v, rotate);
                else if (writeMode == 2) data = (v >> p & 1) ? 0xFF : 0x00;
                else {
                    data = sr;
                    mask = Ror(v, rotate) & bitMask;
                }
                uint8_t alu = data;
                if (function == 1) alu = data & latch[p];
                if (function == 2) alu = data | latch[p];
                if (function == 3) alu = data ^ latch[p];
                result = static_cast<uint8_t>((alu & mask) | (latch[p] & ~mask));
            }
            if (mapMask >> p & 1) planes[a][p] = result;
        }
    }

    // The expansion buffer's pixel k of address a: bit j is bit (7 - k) of plane j.
    uint8_t Pixel(uint32_t a, int k) const {
        uint8_t c = 0;
        for (int j = 0; j < 4; ++j) c |= static_cast<uint8_t>((planes[a][j] >> (7 - k) & 1) << j);
        return c;
    }
};

struct Rng {
    uint32_t s;
    uint32_t Next() {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
};

// Mode 12h over planes cleared through the window (the video BIOS's start-up left text and a font
// in them).
void PlanarMode() {
    VM::LoadRecord(ParseRecord(VGA_RECORD_MODE12));
    for (uint32_t a = 0; a < 0x10000; ++a) MEMORY_WriteByte(0xA0000 + a, 0);
}

uint8_t PlaneByte(uint32_t a, int p) { return VGA_Adapter.mem.base[4 * a + p]; }

TEST(VgaPlanar, RandomWritesReadsAndRegistersMatchTheBitLevelModel) {
    for (const char* machine : {"vgaonly", "ega"}) {
        SCOPED_TRACE(machine);
        VM m(machine);
        PlanarMode();
        const bool vga = std::strcmp(machine, "vgaonly") == 0;
        PlanarModel model;
        Rng rng{0x12345u};
        std::vector<uint32_t> touched;
        for (int step = 0; step < 20000; ++step) {
            const uint32_t r = rng.Next();
            const uint8_t v = static_cast<uint8_t>(rng.Next());
            const uint32_t a = rng.Next() & 0x3FF;   // a small area, so reads find written data
            switch (r % 16) {
            case 0: VM::Gc(0, v); model.setReset = v & 0x0F; break;
            case 1: VM::Gc(1, v); model.enableSetReset = v & 0x0F; break;
            case 2: VM::Gc(2, v); model.colourCompare = v & 0x0F; break;
            case 3: VM::Gc(3, v & 0x1F); model.rotate = v & 7; model.function = (v >> 3) & 3; break;
            case 4: VM::Gc(4, v & 3); model.readMap = v & 3; break;
            case 5: VM::Gc(5, v & 0x0B); model.writeMode = v & 3; model.readMode = (v >> 3) & 1; break;
            case 6: VM::Gc(7, v); model.dontCare = v & 0x0F; break;
            case 7: VM::Gc(8, v); model.bitMask = v; break;
            case 8: VM::Seq(2, v); model.mapMask = v & 0x0F; break;
            case 9:
            case 10: {
                SCOPED_TRACE(step);
                ASSERT_EQ(MEMORY_ReadByte(0xA0000 + a), model.Read(a));
                break;
            }
            case 11: {
                SCOPED_TRACE(step);
                const uint16_t want = static_cast<uint16_t>(model.Read(a) | model.Read(a + 1) << 8);
                ASSERT_EQ(MEMORY_ReadWord(0xA0000 + a), want);   // the latch ends at a + 1
                break;
            }
            case 12: {
                const uint16_t w = static_cast<uint16_t>(rng.Next());
                MEMORY_WriteWord(0xA0000 + a, w);
                model.Write(a, static_cast<uint8_t>(w));
                model.Write(a + 1, static_cast<uint8_t>(w >> 8));
                touched.push_back(a + 1);
                touched.push_back(a);
                break;
            }
            default:
                MEMORY_WriteByte(0xA0000 + a, v);
                model.Write(a, v);
                touched.push_back(a);
                break;
            }
        }
        for (uint32_t a : touched) {
            SCOPED_TRACE(a);
            for (int p = 0; p < 4; ++p) ASSERT_EQ(PlaneByte(a, p), model.planes[a][p]) << "plane " << p;
            for (int k = 0; k < 8; ++k)
                ASSERT_EQ(VGA_Adapter.mem.expand[8 * a + k], model.Pixel(a, k)) << "pixel " << k;
        }
        EXPECT_EQ(vga, VGA_IsVga());
    }
}

struct PlanarCase {
    const char* what;
    uint8_t gc3, gc5, gc1, gc8, mapMask, value;
    std::array<uint8_t, 4> before;   // planes at address 0 before (latched by a read)
    std::array<uint8_t, 4> after;
};
constexpr PlanarCase kPlanarCases[] = {
    {"write mode 1 copies latched planes 0 and 2 only", 0x00, 0x01, 0x00, 0xFF, 0x05, 0x00,
     {0x11, 0x22, 0x33, 0x44}, {0x11, 0xBB, 0x33, 0xBB}},
    {"rotate 3 turns 81h into 30h", 0x03, 0x00, 0x00, 0xFF, 0x0F, 0x81, {0, 0, 0, 0}, {0x30, 0x30, 0x30, 0x30}},
    {"write mode 2 spreads 0Ah over planes 1 and 3", 0x00, 0x02, 0x00, 0xFF, 0x0F, 0x0A,
     {0x5A, 0x5A, 0x5A, 0x5A}, {0x00, 0xFF, 0x00, 0xFF}},
    {"XOR with bit mask F0h keeps the low bits", 0x18, 0x00, 0x00, 0xF0, 0x0F, 0xFF,
     {0x0F, 0xF0, 0x3C, 0x00}, {0xFF, 0x00, 0xCC, 0xF0}},
};

TEST(VgaPlanar, EdgeCasesOfThePipeline) {
    constexpr std::array<uint8_t, 4> kSource = {0x11, 0x22, 0x33, 0x44};   // planar address 1
    for (const PlanarCase& c : kPlanarCases) {
        SCOPED_TRACE(c.what);
        VM m;
        PlanarMode();
        for (int p = 0; p < 4; ++p) {
            VM::Seq(2, static_cast<uint8_t>(1 << p));
            MEMORY_WriteByte(0xA0000, c.before[p]);
            MEMORY_WriteByte(0xA0001, kSource[p]);
        }
        const bool copy = (c.gc5 & 3) == 1;
        if (copy) {
            for (int p = 0; p < 4; ++p) {
                VM::Seq(2, static_cast<uint8_t>(1 << p));
                MEMORY_WriteByte(0xA0000, 0xBB);
            }
        }
        MEMORY_ReadByte(copy ? 0xA0001 : 0xA0000);   // the latch
        VM::Gc(3, c.gc3);
        VM::Gc(1, c.gc1);
        VM::Gc(8, c.gc8);
        VM::Seq(2, c.mapMask);
        VM::Gc(5, c.gc5);
        MEMORY_WriteByte(0xA0000, c.value);
        for (int p = 0; p < 4; ++p) EXPECT_EQ(PlaneByte(0, p), c.after[p]) << "plane " << p;
    }
}

TEST(VgaPlanar, ReadModeOneWithNothingComparedMatchesEverywhere) {
    VM m;
    PlanarMode();
    MEMORY_WriteByte(0xA0010, 0x5C);
    VM::Gc(5, 0x08);
    VM::Gc(7, 0x00);
    VM::Gc(2, 0x0F);
    EXPECT_EQ(MEMORY_ReadByte(0xA0010), 0xFF);
    VM::Gc(7, 0x0F);   // compare colour 15: bits where all four planes hold 5Ch
    EXPECT_EQ(MEMORY_ReadByte(0xA0010), 0x5C);
}

uint32_t ChainPlace(uint32_t o) { return ((o & ~3u) * 4) + (o & 3); }

TEST(VgaChain4, BytesWordsAndDwordsLandInTheirPlanesAndTheLinearCopy) {
    VM m;
    VM::LoadRecord(ParseRecord(VGA_RECORD_MODE13));
    VGA_SetCompatChain4(true);   // as the video BIOS's mode set does
    const uint8_t* mem = VGA_Adapter.mem.base;
    const uint8_t* ex = VGA_Adapter.mem.expand;
    MEMORY_WriteByte(0xA0000, 0x11);
    MEMORY_WriteByte(0xA0001, 0x22);
    MEMORY_WriteByte(0xA0004, 0x33);
    EXPECT_EQ(mem[0], 0x11);    // plane 0 of planar address 0
    EXPECT_EQ(mem[1], 0x22);    // plane 1 of planar address 0
    EXPECT_EQ(mem[16], 0x33);   // plane 0 of planar address 4
    MEMORY_WriteByte(0xA0000 + 100, 0x44);
    EXPECT_EQ(ex[100], 0x44);
    EXPECT_EQ(ex[65536 + 100], 0x44);
    MEMORY_WriteByte(0xA0000 + 320, 0x55);
    EXPECT_EQ(ex[320], 0x55);
    EXPECT_EQ(ex[65536 + 320], 0x00);

    struct Access { uint32_t offset, width, value; };
    constexpr Access kAccesses[] = {
        {0x1001, 2, 0xBEEF}, {0x2000, 2, 0xCAFE}, {0x3002, 4, 0x01234567}, {0x4000, 4, 0x89ABCDEF}, {0x5003, 4, 0x0BADF00D},
    };
    for (const Access& a : kAccesses) {
        SCOPED_TRACE(a.offset);
        if (a.width == 2) MEMORY_WriteWord(0xA0000 + a.offset, a.value);
        else MEMORY_WriteDword(0xA0000 + a.offset, a.value);
        for (uint32_t i = 0; i < a.width; ++i) {
            EXPECT_EQ(mem[ChainPlace(a.offset + i)], static_cast<uint8_t>(a.value >> (8 * i)));
            EXPECT_EQ(ex[a.offset + i], static_cast<uint8_t>(a.value >> (8 * i)));
        }
        const uint32_t back = a.width == 2 ? MEMORY_ReadWord(0xA0000 + a.offset) : MEMORY_ReadDword(0xA0000 + a.offset);
        EXPECT_EQ(back, a.value);
    }
}

TEST(VgaChain4, ABankOffsetPastTheBlockStaysInsideIt) {
    VM m;
    VM::LoadRecord(ParseRecord(VGA_RECORD_MODE13));
    VGA_SetCompatChain4(true);
    // An SVGA bank of 192 KB carries the last window byte to offset 3FFFFh, whose chain-4 place
    // is four times that: beyond the 514 KB block of a 256 KB card.
    VGA_Adapter.banks.writeNumber = VGA_Adapter.banks.readNumber = 3;
    VGA_MapVideoWindow();
    MEMORY_WriteByte(0xAFFFF, 0xA5);
    const uint8_t* begin = VGA_Adapter.mem.base;
    const uint8_t* found = static_cast<const uint8_t*>(std::memchr(begin, 0xA5, VGA_Adapter.mem.blockBytes));
    EXPECT_NE(found, nullptr) << "the byte was written outside the video memory block";
    EXPECT_EQ(MEMORY_ReadByte(0xAFFFF), 0xA5);
}

TEST(VgaChain4, SixteenColourKindSeesPlainBytesAndKeepsTheExpansionCurrent) {
    VM m;
    PlanarMode();
    VM::Seq(4, 0x0E);   // chain-4 while the kind is 16-colour planar: a plain byte view
    VM::Gc(3, 0x18);    // the logic unit is not in this path
    MEMORY_WriteDword(0xA0040, 0x8001FF0Fu);   // planes 0-3 of planar address 10h
    EXPECT_EQ(MEMORY_ReadDword(0xA0040), 0x8001FF0Fu);
    PlanarModel model;
    model.planes[0x10] = {0x0F, 0xFF, 0x01, 0x80};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(VGA_Adapter.mem.expand[8 * 0x10 + k], model.Pixel(0x10, k)) << k;
}

TEST(VgaTextPlane, FontBytesNeedPlaneTwoAndIgnoreTheBank) {
    VM m;
    VM::LoadRecord(ParseRecord(VGA_RECORD_MODE3));
    VM::Gc(6, 0x04);   // A0000h, 64 KB, chain odd/even off: the character generator
    VM::Gc(5, 0x00);
    VM::Seq(2, 0x04);
    MEMORY_WriteByte(0xA0000, 0x7E);
    EXPECT_EQ(MEMORY_ReadByte(0xA0000), 0x7E);
    EXPECT_EQ(VGA_Adapter.scan.font[0], 0x7E);
    VM::Seq(2, 0x03);
    MEMORY_WriteByte(0xA0000, 0x11);
    EXPECT_EQ(VGA_Adapter.scan.font[0], 0x7E) << "a write without plane 2 reached the font";
    VM::Seq(2, 0x04);
    VM::Gc(6, 0x00);   // 128 KB window
    MEMORY_WriteByte(0xB0010, 0x42);
    EXPECT_EQ(VGA_Adapter.scan.font[0x10], 0x42);
}

// Where a byte written at A0000h, B0000h and B8000h lands: an offset into video memory (in
// the planar kind, plane 0 of the planar address it reaches, written to all four planes), or
// ordinary RAM (-1). Text mode has chain odd/even on, so its window is direct-mapped.
struct WindowCase {
    const char* machine;
    bool planar;
    uint8_t map;
    int64_t at[3];
};
constexpr WindowCase kWindows[] = {
    {"vgaonly", false, 0, {0x0000, 0x10000, 0x18000}},
    {"vgaonly", false, 1, {0x0000, -1, -1}},
    {"vgaonly", false, 2, {-1, 0x0000, -1}},
    {"vgaonly", false, 3, {-1, -1, 0x0000}},
    {"ega", false, 0, {0x0000, 0x10000, 0x18000}},
    {"ega", false, 3, {-1, -1, 0x0000}},
    {"svga_s3", false, 0, {0x0000, 0x10000, 0x18000}},
    {"svga_s3", false, 2, {-1, 0x0000, -1}},
    {"svga_et4000", false, 0, {0x0000, 0x0000, 0x8000}},   // a 128 KB window shows the same 64 KB twice
    {"svga_et4000", false, 1, {0x0000, -1, -1}},
    {"vgaonly", true, 0, {0x0000, 0x0000, 0x20000}},       // 64K planar addresses: B0000h wraps to 0
    {"vgaonly", true, 1, {0x0000, -1, -1}},
    {"ega", true, 2, {-1, 0x0000, -1}},
    {"svga_s3", true, 0, {0x0000, 0x0000, 0x20000}},     // 31h bit 3 clear: wraps at 256 KB
    {"svga_et4000", true, 0, {0x0000, 0x0000, 0x20000}},
};

TEST(VgaWindow, EachMemoryMapPlacesTheWindowAndReturnsTheRestToRam) {
    constexpr uint32_t kAddress[3] = {0xA0000, 0xB0000, 0xB8000};
    for (const WindowCase& c : kWindows) {
        SCOPED_TRACE(testing::Message() << c.machine << (c.planar ? " planar" : " text") << " map " << int(c.map));
        VM m(c.machine);
        VM::LoadRecord(ParseRecord(c.planar ? VGA_RECORD_MODE12 : VGA_RECORD_MODE3));
        VM::Gc(6, static_cast<uint8_t>(c.map << 2 | (c.planar ? 0x01 : 0x02)));
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            std::memset(VGA_Adapter.mem.base, 0, VGA_Adapter.memWrap);
            GuestMemoryBase[kAddress[i]] = 0;
            const uint8_t marker = static_cast<uint8_t>(0x60 + i);
            MEMORY_WriteByte(kAddress[i], marker);
            if (c.at[i] < 0) {
                EXPECT_EQ(GuestMemoryBase[kAddress[i]], marker);
                continue;
            }
            for (int p = 0; p < (c.planar ? 4 : 1); ++p) EXPECT_EQ(VGA_Adapter.mem.base[c.at[i] + p], marker);
            EXPECT_NE(GuestMemoryBase[kAddress[i]], marker);
        }
    }
}

}  // namespace
