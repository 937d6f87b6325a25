// The video option ROM at C000h (signature, fonts, functionality, parameter, display
// combination and save pointer tables), the 6845 parameter table in the system ROM, glyph
// loading into plane 2 and the character generator services (AH=11h).
//
// The ROM is written straight into guest memory: its pages are read-only to the guest.
#include <cstring>
#include <iterator>

#include "video/bios/fonts.h"
#include "video/bios/int10_local.h"

using namespace int10;

namespace {

// Fills the video ROM area from host arrays, handing out space through one rising offset,
// INT10_State.romFill, and keeping the far pointers of the blocks in INT10_State.
// INT10_BuildVideoRom has to run first, because the font reload, the font restore and the AH=11h
// services work from those stored pointers. INT10_FixRomChecksum belongs after the last change to
// the ROM, as its result covers the bytes then present. Text glyphs travel from the ROM or a guest
// buffer into plane 2 through INT10_LoadFont, while the graphics font services only change
// interrupt vectors and BIOS data.
constexpr uint32_t ROM_SEG = 0xC000;
constexpr uint32_t ROM_PHYS = 0xC0000;
constexpr uint32_t ROM_BYTES = 0x8000;
constexpr uint32_t BIOS_FONT_8X8_PHYS = 0xFFA6E;   // F000:FA6E, the system ROM's copy
constexpr uint16_t TABLE_6845_OFFSET = 0xF0A4;
constexpr uint32_t PARAM_RECORD_BYTES = 64;
// The counts include slots that have no entry in the arrays below. The highest VGA index, 1Ch,
// ends at 29 * 64 = 1856 bytes and the highest EGA index, 16h, at 23 * 64 = 1472; a record with a
// higher index needs a larger count, or it lands beyond the space reserved for the table.
constexpr uint32_t VGA_PARAM_RECORDS = 29, EGA_PARAM_RECORDS = 23;

// The index is the record's slot in the ROM table, not its place in the array, so the arrays may
// leave gaps. The string must hold 64 pairs with exactly one character between them, since the
// reader steps three characters per byte.
struct ParamRecord {
    uint8_t index;
    const char* hex;   // the record's 64 bytes as blank-separated hexadecimal
};

// clang-format off
constexpr ParamRecord kVgaRecords[] = {
    {0x04, "28 18 08 00 40 09 00 00 02 63 2D 27 28 90 2B 80 BF 1F 00 C1 00 00 00 00 00 00 9C 8E 8F 14 00 96 B9 A2 FF 00 13 15 17 02 04 06 07 10 11 12 13 14 15 16 17 01 00 0F 00 00 00 00 00 00 20 0F 0F FF"},
    {0x05, "28 18 08 00 40 09 00 00 02 63 2D 27 28 90 2B 80 BF 1F 00 C1 00 00 00 00 00 00 9C 8E 8F 14 00 96 B9 A2 FF 00 13 15 17 02 04 06 07 10 11 12 13 14 15 16 17 01 00 0F 00 00 00 00 00 00 20 0F 0F FF"},
    {0x06, "50 18 08 00 40 09 0F 00 02 63 5F 4F 50 82 54 80 BF 1F 00 C1 00 00 00 00 00 00 9C 8E 8F 28 00 96 B9 C2 FF 00 17 17 17 17 17 17 17 17 17 17 17 17 17 17 17 01 00 01 00 00 00 00 00 00 00 0F 0F FF"},
    {0x07, "50 18 10 00 10 00 0F 00 07 66 5F 4F 50 82 55 81 BF 1F 00 4F 0D 0E 00 00 00 00 9C 8E 8F 28 0F 96 B9 A3 FF 00 01 02 03 04 05 14 07 38 39 3A 3B 3C 3D 3E 3F 0C 00 0F 08 00 00 00 00 00 10 0A 0F FF"},
    {0x0D, "28 18 08 00 20 09 0F 00 02 63 2D 27 28 90 2B 80 BF 1F 00 C0 00 00 00 00 00 00 9C 8E 8F 14 00 96 B9 E3 FF 00 01 02 03 04 05 06 07 10 11 12 13 14 15 16 17 01 00 0F 00 00 00 00 00 00 00 05 0F FF"},
    {0x0E, "50 18 08 00 40 01 0F 00 02 63 5F 4F 50 82 54 80 BF 1F 00 C0 00 00 00 00 00 00 9C 8E 8F 28 00 96 B9 E3 FF 00 01 02 03 04 05 06 07 10 11 12 13 14 15 16 17 01 00 0F 00 00 00 00 00 00 00 05 0F FF"},
    {0x11, "50 18 0E 00 80 01 0F 00 02 A2 5F 4F 50 82 54 80 BF 1F 00 40 00 00 00 00 00 00 83 85 5D 28 0F 63 BA E3 FF 00 08 00 00 18 18 00 00 00 08 00 00 00 18 00 00 0B 00 0F 00 00 00 00 00 00 00 05 0F FF"},
    {0x12, "50 18 0E 00 80 01 0F 00 02 A3 5F 4F 50 82 54 80 BF 1F 00 40 00 00 00 00 00 00 83 85 5D 28 0F 63 BA E3 FF 00 01 02 03 04 05 14 07 38 39 3A 3B 3C 3D 3E 3F 01 00 0F 00 00 00 00 00 00 00 05 0F FF"},
    {0x17, "28 18 10 00 08 08 0F 00 07 67 2D 27 28 90 2B A0 BF 1F 00 4F 0D 0E 00 00 00 00 9C 8E 8F 14 1F 96 B9 A3 FF 00 01 02 03 04 05 14 07 38 39 3A 3B 3C 3D 3E 3F 0C 00 0F 08 00 00 00 00 00 10 0E 0F FF"},
    {0x18, "50 18 10 00 10 00 0F 00 07 67 5F 4F 50 82 55 81 BF 1F 00 4F 0D 0E 00 00 00 00 9C 8E 8F 28 1F 96 B9 A3 FF 00 01 02 03 04 05 14 07 38 39 3A 3B 3C 3D 3E 3F 0C 00 0F 08 00 00 00 00 00 10 0E 0F FF"},
    {0x19, "50 18 10 00 10 00 0F 00 07 66 5F 4F 50 82 55 81 BF 1F 00 4F 0D 0E 00 00 00 00 9C 8E 8F 28 0F 96 B9 A3 FF 00 01 02 03 04 05 14 07 38 39 3A 3B 3C 3D 3E 3F 0C 00 0F 08 00 00 00 00 00 10 0A 0F FF"},
    {0x1A, "50 1D 10 00 A0 01 0F 00 02 E3 5F 4F 50 82 54 80 0B 3E 00 40 00 00 00 00 00 00 EA 8C DF 28 00 E7 04 C3 FF 00 3F 3F 3F 3F 3F 3F 3F 3F 3F 3F 3F 3F 3F 3F 3F 01 00 0F 00 00 00 00 00 00 00 05 0F FF"},
    {0x1B, "50 1D 10 00 A0 01 0F 00 02 E3 5F 4F 50 82 54 80 0B 3E 00 40 00 00 00 00 00 00 EA 8C DF 28 00 E7 04 E3 FF 00 01 02 03 04 05 14 07 38 39 3A 3B 3C 3D 3E 3F 01 00 0F 00 00 00 00 00 00 00 05 0F FF"},
    {0x1C, "28 18 08 00 20 01 0F 00 0E 63 5F 4F 50 82 54 80 BF 1F 00 41 00 00 00 00 00 00 9C 8E 8F 28 40 96 B9 A3 FF 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 41 00 0F 00 00 00 00 00 00 40 05 0F FF"},
};
constexpr ParamRecord kEgaRecords[] = {
    {0x04, "28 18 08 00 40 09 03 00 02 63 37 27 28 9A 2B 8A 04 11 00 41 00 00 00 00 00 00 D4 86 C7 14 00 D0 FC B2 FF 00 13 15 17 02 04 06 07 10 11 12 13 14 15 16 17 01 00 0F 00 00 00 00 00 00 30 0F 0F FF"},
    {0x05, "28 18 08 00 40 09 03 00 02 63 37 27 28 9A 2B 8A 04 11 00 41 00 00 00 00 00 00 D4 86 C7 14 00 D0 FC B2 FF 00 13 15 17 02 04 06 07 10 11 12 13 14 15 16 17 01 00 0F 00 00 00 00 00 00 30 0F 0F FF"},
    {0x06, "50 18 08 00 40 01 0F 00 06 63 73 4F 50 96 54 94 04 11 00 41 00 00 00 00 00 00 D4 86 C7 28 00 D0 FC D2 FF 00 17 17 17 17 17 17 17 17 17 17 17 17 17 17 17 01 00 01 00 00 00 00 00 00 00 0D 0F FF"},
    {0x07, "50 18 0E 00 10 00 0F 00 03 A2 73 4F 50 96 55 95 B6 1F 00 4D 0B 0C 00 00 00 00 83 85 5D 28 0F 63 B1 B3 FF 00 01 02 03 04 05 06 07 10 11 12 13 14 15 16 17 08 00 0F 00 00 00 00 00 00 10 0E 0F FF"},
    {0x0D, "28 18 08 00 20 09 0F 00 06 63 37 27 28 9A 2B 8A 04 11 00 40 00 00 00 00 00 00 D4 86 C7 14 00 D0 FC D3 FF 00 01 02 03 04 05 06 07 10 11 12 13 14 15 16 17 01 00 0F 00 00 00 00 00 00 00 05 0F FF"},
    {0x0E, "50 18 08 00 40 01 0F 00 06 63 73 4F 50 96 54 94 04 11 00 40 00 00 00 00 00 00 D4 86 C7 28 00 D0 FC D3 FF 00 01 02 03 04 05 06 07 10 11 12 13 14 15 16 17 01 00 0F 00 00 00 00 00 00 00 05 0F FF"},
    {0x11, "50 18 0E 00 80 01 0F 00 06 A2 73 4F 50 96 54 94 B6 1F 00 40 00 00 00 00 00 00 83 85 5D 14 0F 63 B1 9B FF 00 08 00 00 18 18 00 00 00 08 00 00 00 18 00 00 0B 00 0F 00 00 00 00 00 00 00 05 0F FF"},
    {0x12, "50 18 0E 00 80 01 0F 00 06 A3 5B 4F 50 9E 54 1C 4E 1F 00 40 00 00 00 00 00 00 83 85 5D 14 0F 63 49 9B FF 00 01 02 03 04 05 06 07 10 11 12 13 14 15 16 17 01 00 0F 00 00 00 00 00 00 00 05 0F FF"},
    {0x13, "28 18 0E 00 08 09 0F 00 03 A3 37 27 28 9A 2B AA 04 1F 00 4D 0B 0C 00 00 00 00 83 85 5D 14 0F 63 FF B3 FF 00 01 02 03 04 05 06 07 10 11 12 13 14 15 16 17 08 00 0F 00 00 00 00 00 00 10 0E 0F FF"},
    {0x14, "28 18 0E 00 08 09 0F 00 03 A3 37 27 28 9A 2B AA 04 1F 00 4D 0B 0C 00 00 00 00 83 85 5D 14 0F 63 FF B3 FF 00 01 02 03 04 05 06 07 10 11 12 13 14 15 16 17 08 00 0F 00 00 00 00 00 00 10 0E 0F FF"},
    {0x15, "50 18 0E 00 10 01 0F 00 03 A3 73 4F 50 96 55 95 B6 1F 00 4D 0B 0C 00 00 00 00 83 85 5D 28 0F 63 B1 B3 FF 00 01 02 03 04 05 06 07 10 11 12 13 14 15 16 17 08 00 0F 00 00 00 00 00 00 10 0E 0F FF"},
    {0x16, "50 18 0E 00 10 01 0F 00 03 A3 73 4F 50 96 55 95 B6 1F 00 4D 0B 0C 00 00 00 00 83 85 5D 28 0F 63 B1 B3 FF 00 01 02 03 04 05 06 07 10 11 12 13 14 15 16 17 08 00 0F 00 00 00 00 00 00 10 0E 0F FF"},
};
// clang-format on

constexpr uint8_t kStaticFunctionality[16] = {0xFF, 0xFF, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x07,
                                              0x04, 0x02, 0xFF, 0x0E, 0x00, 0x00, 0x00, 0x00};
constexpr uint16_t kDisplayCombinations[16] = {0x0000, 0x0100, 0x0200, 0x0102, 0x0400, 0x0104, 0x0500, 0x0502,
                                               0x0600, 0x0601, 0x0605, 0x0800, 0x0801, 0x0700, 0x0702, 0x0706};

constexpr uint8_t k6845Tail[24] = {0x00, 0x08, 0x00, 0x10, 0x00, 0x40, 0x00, 0x40,   // page lengths
                                   0x28, 0x28, 0x50, 0x50, 0x28, 0x28, 0x50, 0x50,   // columns
                                   0x2C, 0x28, 0x2D, 0x29, 0x2A, 0x2E, 0x1E, 0x29};  // mode selects
// INT10_Setup6845Table copies exactly 64 bytes from whichever set it picks, so the three
// alternatives must keep the same size.
constexpr uint8_t k6845Tandy[64] = {
    0x38, 0x28, 0x2C, 0x08, 0x1F, 0x06, 0x19, 0x1C, 0x02, 0x07, 0x06, 0x07, 0, 0, 0, 0,
    0x71, 0x50, 0x58, 0x10, 0x1F, 0x06, 0x19, 0x1C, 0x02, 0x07, 0x06, 0x07, 0, 0, 0, 0,
    0x38, 0x28, 0x2C, 0x08, 0x7F, 0x06, 0x64, 0x70, 0x02, 0x01, 0x06, 0x07, 0, 0, 0, 0,
    0x71, 0x50, 0x58, 0x10, 0x3F, 0x06, 0x32, 0x38, 0x02, 0x03, 0x06, 0x07, 0, 0, 0, 0};
constexpr uint8_t k6845Pcjr[64] = {
    0x38, 0x28, 0x2C, 0x06, 0x1F, 0x06, 0x19, 0x1C, 0x02, 0x07, 0x06, 0x07, 0, 0, 0, 0,
    0x71, 0x50, 0x5A, 0x0C, 0x1F, 0x06, 0x19, 0x1C, 0x02, 0x07, 0x06, 0x07, 0, 0, 0, 0,
    0x38, 0x28, 0x2B, 0x06, 0x7F, 0x06, 0x64, 0x70, 0x02, 0x01, 0x26, 0x07, 0, 0, 0, 0,
    0x71, 0x50, 0x56, 0x0C, 0x3F, 0x06, 0x32, 0x38, 0x02, 0x03, 0x26, 0x07, 0, 0, 0, 0};
constexpr uint8_t k6845Other[64] = {
    0x38, 0x28, 0x2D, 0x0A, 0x1F, 0x06, 0x19, 0x1C, 0x02, 0x07, 0x06, 0x07, 0, 0, 0, 0,
    0x71, 0x50, 0x5A, 0x0A, 0x1F, 0x06, 0x19, 0x1C, 0x02, 0x07, 0x06, 0x07, 0, 0, 0, 0,
    0x38, 0x28, 0x2D, 0x0A, 0x7F, 0x06, 0x64, 0x70, 0x02, 0x01, 0x06, 0x07, 0, 0, 0, 0,
    0x61, 0x50, 0x52, 0x0F, 0x19, 0x06, 0x19, 0x19, 0x02, 0x0D, 0x0B, 0x0C, 0, 0, 0, 0};

// Works for 0-9 and upper-case A-F only: 'B' gives 11, but a lower-case letter would give a value
// above 15 and spoil the neighbouring nibble.
uint8_t HexNibble(char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'A' + 10); }

// Takes a physical address rather than a ROM offset, so the same helper reaches the system ROM at
// F0000h. The caller must keep the whole range inside guest memory.
void RomWrite(uint32_t phys, const void* data, size_t count) { std::memcpy(GuestMemoryBase + phys, data, count); }
void RomByte(uint32_t phys, uint8_t v) { GuestMemoryBase[phys] = v; }
// Low byte first, as the guest's x86 code reads it: 0x001A is stored as 1A 00.
void RomWord(uint32_t phys, uint16_t v) {
    RomByte(phys, static_cast<uint8_t>(v));
    RomByte(phys + 1, static_cast<uint8_t>(v >> 8));
}
void RomDword(uint32_t phys, uint32_t v) {
    RomWord(phys, static_cast<uint16_t>(v));
    RomWord(phys + 2, static_cast<uint16_t>(v >> 16));
}

// Places count bytes at the fill offset and returns their far pointer.
uint32_t RomPlace(const void* data, size_t count) {
    // Taken before the offset moves, so the pointer names the start of the block.
    const uint32_t pointer = FarPtr(ROM_SEG, INT10_State.romFill);
    // With null data the space is only reserved; the caller fills it through the returned pointer.
    if (data) RomWrite(ROM_PHYS + INT10_State.romFill, data, count);
    INT10_State.romFill = static_cast<uint16_t>(INT10_State.romFill + count);
    return pointer;
}

}  // namespace

// Clears the whole table first, so slots without a record read as zeros, then decodes each record
// into its own slot. The returned length lets the caller advance the ROM fill offset; this
// function does not touch it.
uint32_t INT10_CopyParameterTable(uint32_t phys) {
    const bool vga = Vga();
    const uint32_t records = vga ? VGA_PARAM_RECORDS : EGA_PARAM_RECORDS;
    const uint32_t length = records * PARAM_RECORD_BYTES;
    std::memset(GuestMemoryBase + phys, 0, length);
    const ParamRecord* list = vga ? kVgaRecords : kEgaRecords;
    const size_t count = vga ? std::size(kVgaRecords) : std::size(kEgaRecords);
    for (size_t r = 0; r < count; ++r) {
        const char* p = list[r].hex;
        // Index 04h starts at 4 * 64 = 100h, and its first pair "28" becomes 2 << 4 | 8 = 28h.
        // After the 64th pair p has already stepped over the string's terminator, so the byte
        // count must be tested before p is read.
        for (uint32_t i = 0; i < PARAM_RECORD_BYTES && p[0] && p[1]; ++i, p += 3)
            RomByte(phys + list[r].index * PARAM_RECORD_BYTES + i,
                    static_cast<uint8_t>(HexNibble(p[0]) << 4 | HexNibble(p[1])));
    }
    return length;
}

// Points INT 1Dh at F000:F0A4 and writes the table there: 64 bytes of register sets for the
// machine, then the 24 bytes common to all machines at F000:F0E4, 88 bytes in total.
void INT10_Setup6845Table() {
    SetVector(0x1D, FarPtr(0xF000, TABLE_6845_OFFSET));
    const uint32_t phys = 0xF0000 + TABLE_6845_OFFSET;
    const uint8_t* sets = machine_kind == MK_TANDY ? k6845Tandy : machine_kind == MK_PCJR ? k6845Pcjr : k6845Other;
    RomWrite(phys, sets, 64);
    RomWrite(phys + 64, k6845Tail, sizeof(k6845Tail));
}

// Places the fonts first, then the tables that refer to earlier blocks, so each stored pointer is
// known before it is written into another table. Machines without EGA or VGA get the fonts and
// vectors but no signature, parameter table or save pointers.
void INT10_BuildVideoRom() {
    INT10_BiosState& s = INT10_State;
    if (EgaVga()) {
        RomByte(ROM_PHYS + 0, 0x55);
        RomByte(ROM_PHYS + 1, 0xAA);
        RomByte(ROM_PHYS + 2, 0x40);   // 32 KB in 512-byte blocks
        if (Vga()) RomWrite(ROM_PHYS + 0x1E, "IBM", 4);
        s.romFill = 0x100;
    } else {
        s.romFill = 0x03;
    }
    // The two halves are placed one after the other but keep separate pointers, because INT 1Fh
    // needs the upper half on its own. With EGA or VGA the low half sits at C000:0100 and the high
    // half 1024 bytes later, at C000:0500.
    s.font8Low = RomPlace(INT10_Font8x8, 128 * 8);
    s.font8High = RomPlace(INT10_Font8x8 + 128 * 8, 128 * 8);
    s.font14 = RomPlace(INT10_Font8x14, sizeof(INT10_Font8x14));
    s.font16 = RomPlace(INT10_Font8x16, sizeof(INT10_Font8x16));
    s.staticFunctionality = RomPlace(kStaticFunctionality, sizeof(kStaticFunctionality));
    RomWrite(BIOS_FONT_8X8_PHYS, INT10_Font8x8, 128 * 8);
    // GlyphAddress subtracts 80h before it indexes through this vector, so it has to point at
    // glyph 128 and not at the start of the font.
    SetVector(0x1F, s.font8High);
    const uint8_t empty = 0;
    // Both alternate fonts share a single zero byte, which serves as an empty table.
    s.alternate9x14 = s.alternate9x16 = RomPlace(&empty, 1);
    if (EgaVga()) {
        // A zero-length placement just returns the current position. The offset moves on the next
        // line, once the copy has reported how many bytes it wrote.
        s.paramTable = RomPlace(nullptr, 0);
        s.romFill = static_cast<uint16_t>(s.romFill + INT10_CopyParameterTable(FarToPhys(s.paramTable)));
    }
    if (Vga()) {
        uint8_t dcc[4 + 32] = {0x10, 0x01, 0x08, 0x00};
        for (int i = 0; i < 16; ++i) {
            // The sixteen words follow four header bytes, low byte first. Entry 3, 0x0102, becomes
            // 02 in dcc[10] and 01 in dcc[11].
            dcc[4 + i * 2] = static_cast<uint8_t>(kDisplayCombinations[i]);
            dcc[5 + i * 2] = static_cast<uint8_t>(kDisplayCombinations[i] >> 8);
        }
        s.dccTable = RomPlace(dcc, sizeof(dcc));
        s.secondarySaveTable = RomPlace(nullptr, 26);
        const uint32_t phys = FarToPhys(s.secondarySaveTable);
        std::memset(GuestMemoryBase + phys, 0, 26);
        // The first word is the table's own length, 1Ah = 26 bytes, so it must change together
        // with the size reserved above. The far pointer to the display combination table follows
        // at offset 2.
        RomWord(phys, 0x001A);
        RomDword(phys + 2, s.dccTable);
    }
    if (EgaVga()) {
        s.savePointerTable = RomPlace(nullptr, 28);
        const uint32_t phys = FarToPhys(s.savePointerTable);
        std::memset(GuestMemoryBase + phys, 0, 28);
        RomDword(phys, s.paramTable);
        // Only VGA has a secondary table; on EGA the field holds a null pointer. This is why the
        // table is built after the VGA block above.
        RomDword(phys + 0x10, Vga() ? s.secondarySaveTable : 0);
    }
    INT10_Setup6845Table();
    if (TandyOrPcjr()) SetVector(0x44, s.font8Low);
}

// Sets the last of the 32768 bytes so that the whole ROM adds up to 0 modulo 256: a sum of 37h
// over the others gives C9h. That byte must stay free of other data, and any later change to the
// ROM's contents calls for another run.
void INT10_FixRomChecksum() {
    if (!EgaVga()) return;
    uint8_t sum = 0;
    for (uint32_t i = 0; i < ROM_BYTES - 1; ++i) sum = static_cast<uint8_t>(sum + GuestMemoryBase[ROM_PHYS + i]);
    GuestMemoryBase[ROM_PHYS + ROM_BYTES - 1] = static_cast<uint8_t>(-sum);
}

// Writes the same arrays to the addresses that INT10_BuildVideoRom recorded, so a checksum
// computed over the intact fonts holds again afterwards. The copy in the system ROM is left alone.
void INT10_RestoreRomFonts() {
    const INT10_BiosState& s = INT10_State;
    RomWrite(FarToPhys(s.font16), INT10_Font8x16, sizeof(INT10_Font8x16));
    RomWrite(FarToPhys(s.font14), INT10_Font8x14, sizeof(INT10_Font8x14));
    RomWrite(FarToPhys(s.font8Low), INT10_Font8x8, 128 * 8);
    RomWrite(FarToPhys(s.font8High), INT10_Font8x8 + 128 * 8, 128 * 8);
}

// Every destination byte stays in the 64 KB of plane 2, whatever the first character, count
// and height: a glyph row past the plane's end wraps to its start.
void INT10_LoadFont(uint32_t source, bool reload, uint32_t count, uint32_t first, uint8_t block, uint8_t height) {
    // Blocks 0 to 3 start 16 KB apart, and 4 to 7 fill the 8 KB gaps between them. A block takes
    // 256 glyphs * 32 bytes = 8 KB, so full blocks do not overlap.
    static constexpr uint16_t kBlockOffset[8] = {0x0000, 0x4000, 0x8000, 0xC000, 0x2000, 0x6000, 0xA000, 0xE000};
    // Map mask 04h limits the writes to plane 2; without it the glyphs would also land in the
    // character and attribute planes.
    OutIndexed(0x3C4, 0x02, 0x04);
    const uint8_t misc = InIndexed(0x3CE, 0x06);
    // Opens the linear window at A0000h in place of the text window, where plane 2 can be
    // addressed byte by byte.
    OutIndexed(0x3CE, 0x06, 0x00);
    // A glyph slot is 32 bytes whatever the height, so the destination advances by 32 while the
    // source advances by height. Block 1 with first character 41h starts at 4000h + 41h * 32 =
    // 4820h, and the next glyph at 4840h.
    uint32_t offset = kBlockOffset[block & 7] + first * 32;
    for (uint32_t c = 0; c < count; ++c, offset += 32, source += height)
        for (uint32_t j = 0; j < height; ++j) MEMORY_WriteByte(0xA0000 + ((offset + j) & 0xFFFF), MEMORY_ReadByte(source + j));
    // Planes 0 and 1, the character and attribute planes, become writable again; text output
    // depends on this.
    OutIndexed(0x3C4, 0x02, 0x03);
    // An EGA cannot read its graphics controller registers back, so a fixed value goes in there
    // instead of the one read above.
    OutIndexed(0x3CE, 0x06, machine_kind == MK_EGA ? 0x0E : misc);
    // Without reload the glyphs change but the row height on screen and the BIOS data stay as they
    // were.
    if (!reload) return;
    const uint16_t port = CrtcPort();
    // A height of 0 from the guest would divide by zero; it then leaves the row count alone.
    OutIndexed(port, 0x09, static_cast<uint8_t>(((height - 1) & 0x1F) | (InIndexed(port, 0x09) & 0xE0)));
    // The BIOS data area keeps the row count minus one: 400 lines with 16-line glyphs give 25 - 1
    // = 24, with 8-line glyphs 49.
    if (height) BDA_SetByte(bda::ROWS, static_cast<uint32_t>(Mode().height / height - 1));
    BDA_SetByte(bda::CHAR_HEIGHT, height);
}

// Reloads block 0 with the font that fits the mode's cell height; heights other than 8 and 14 take
// the 16-line font. Reload is on, so the row height register and the BIOS data follow the font.
void INT10_ReloadModeFont() {
    const uint64_t cell = Mode().cellHeight;
    const uint8_t height = cell == 8 ? 8 : cell == 14 ? 14 : 16;
    const uint32_t font = height == 8 ? INT10_State.font8Low : height == 14 ? INT10_State.font14 : INT10_State.font16;
    INT10_LoadFont(FarToPhys(font), true, 256, 0, 0, height);
}

// Dispatches on AL. In the loading group 0xh only replaces glyphs, while 1xh also adapts the row
// height, hence the comparison passed as the reload flag. The 2xh group concerns graphics kinds,
// whose glyphs are read from memory through a vector, so nothing is loaded into plane 2.
void INT10_CharGenerator() {
    const INT10_BiosState& s = INT10_State;
    const bool vga = Vga();
    // BL picks the row count, stored minus one: 0 takes it from DL, 1 means 14 rows, 3 means 43,
    // and other values, 2 included, mean 25.
    auto setRows = [] {
        switch (BL()) {
        case 0x00: BDA_SetByte(bda::ROWS, static_cast<uint8_t>(DL() - 1)); break;
        case 0x01: BDA_SetByte(bda::ROWS, 0x0D); break;
        case 0x03: BDA_SetByte(bda::ROWS, 0x2A); break;
        default: BDA_SetByte(bda::ROWS, 0x18); break;
        }
    };
    switch (AL()) {
    case 0x00:
    case 0x10: INT10_LoadFont(EsPhys(BP()), AL() == 0x10, CX(), DX(), BL(), BH()); break;
    case 0x01:
    case 0x11: INT10_LoadFont(FarToPhys(s.font14), AL() == 0x11, 256, 0, 0, 14); break;
    case 0x02:
    case 0x12: INT10_LoadFont(FarToPhys(s.font8Low), AL() == 0x12, 256, 0, 0, 8); break;
    case 0x03: OutIndexed(0x3C4, 0x03, BL()); break;
    case 0x04:
    case 0x14:
        if (vga) INT10_LoadFont(FarToPhys(s.font16), AL() == 0x14, 256, 0, 0, 16);
        break;
    case 0x20: SetVector(0x1F, FarPtr(ES(), BP())); break;
    case 0x21:
        SetVector(0x43, FarPtr(ES(), BP()));
        BDA_SetWord(bda::CHAR_HEIGHT, CX());
        setRows();
        break;
    case 0x22:
        SetVector(0x43, s.font14);
        BDA_SetWord(bda::CHAR_HEIGHT, 14);
        setRows();
        break;
    case 0x23:
        SetVector(0x43, s.font8Low);
        BDA_SetWord(bda::CHAR_HEIGHT, 8);
        setRows();
        break;
    case 0x24:
        if (!vga) break;
        SetVector(0x43, s.font16);
        BDA_SetWord(bda::CHAR_HEIGHT, 16);
        setRows();
        break;
    case 0x30: {
        uint32_t pointer = 0;
        // When no font matches, ES:BP keeps the caller's values. That covers BH above 7 and,
        // without VGA, BH 5 to 7.
        bool found = true;
        switch (BH()) {
        case 0x00: pointer = Vector(0x1F); break;
        case 0x01: pointer = Vector(0x43); break;
        case 0x02: pointer = s.font14; break;
        case 0x03: pointer = s.font8Low; break;
        case 0x04: pointer = s.font8High; break;
        case 0x05: pointer = s.alternate9x14; found = vga; break;
        case 0x06: pointer = s.font16; found = vga; break;
        case 0x07: pointer = s.alternate9x16; found = vga; break;
        default: found = false; break;
        }
        if (found) {
            SetES(static_cast<uint16_t>(pointer >> 16));
            SetBP(static_cast<uint16_t>(pointer));
        }
        // Independent of found: an EGA asked for BH = 6 gets no pointer but still receives CX and
        // DL. The ET4000 returns them for any BH.
        if (BH() <= 0x07 || svga_card == CARD_ET4000) {
            if (machine_kind == MK_EGA) {
                SetCX(14);
                SetDL(24);
            } else {
                SetCX(BDA_Word(bda::CHAR_HEIGHT));
                SetDL(BDA_Byte(bda::ROWS));
            }
        }
        break;
    }
    default: break;
    }
}
