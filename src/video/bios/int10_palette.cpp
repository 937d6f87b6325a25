// Palette services: the attribute controller's palette registers and the DAC (AH=10h), the
// Tandy/PCjr gate array's palette, and the CGA background and colour select (AH=0Bh).
//
// An attribute index written without bit 5 gives the palette to the CPU and blanks the display,
// so every service that writes one ends with 20h to 3C0h.
#include <algorithm>

#include "video/bios/int10_local.h"

using namespace int10;

namespace {

// Index and data share this one port, and an internal flip-flop decides which of them a write is
// taken as. Code here resets the flip-flop before starting an index and data pair whenever its
// state is not known.
constexpr uint32_t ATTR = 0x3C0;
constexpr uint32_t PEL_MASK = 0x3C6, DAC_READ_INDEX = 0x3C7, DAC_WRITE_INDEX = 0x3C8, DAC_DATA = 0x3C9;

// Tandy writes palette data to 3DEh, PCjr to the gate array's own port.
uint32_t GateData() { return machine_kind == MK_TANDY ? 0x3DE : 0x3DA; }

// On Tandy and PCjr the border is register 02h of the gate array. Reading 3DAh first makes the
// next write there count as a register number, which matters most on PCjr, where the data follows
// through the same port. On EGA and VGA the border is attribute register 11h.
void SetOverscan(uint8_t v) {
    if (TandyOrPcjr()) {
        IO_ReadByte(0x3DA);
        IO_WriteByte(0x3DA, 0x02);
        IO_WriteByte(GateData(), v);
    } else if (EgaVga()) {
        ResetAttrFlipFlop();
        AttrWrite(0x11, v);
        IO_WriteByte(ATTR, 0x20);
    }
}

// The table holds 17 bytes in guest memory: 16 palette values, then the border colour at offset
// 16. The gate array keeps its palette at registers 10h-1Fh, so entry 5 goes to register 15h there
// and to attribute register 05h on EGA and VGA.
void SetAllPaletteRegisters(uint32_t table) {
    if (TandyOrPcjr()) {
        IO_ReadByte(0x3DA);
        for (uint8_t i = 0; i < 16; ++i) {
            IO_WriteByte(0x3DA, 0x10 + i);
            IO_WriteByte(GateData(), MEMORY_ReadByte(table + i));
        }
        IO_WriteByte(0x3DA, 0x02);
        IO_WriteByte(GateData(), MEMORY_ReadByte(table + 16));
    } else if (EgaVga()) {
        ResetAttrFlipFlop();
        for (uint8_t i = 0; i < 16; ++i) AttrWrite(i, MEMORY_ReadByte(table + i));
        AttrWrite(0x11, MEMORY_ReadByte(table + 16));
        IO_WriteByte(ATTR, 0x20);
    }
}

// Bit 3 of attribute register 10h chooses blinking (1) or bright backgrounds (0). Reading the
// register leaves the flip-flop waiting for data, so it is reset again before the write.
void ToggleIntensity(uint8_t b) {
    ResetAttrFlipFlop();
    const uint8_t v = AttrRead(0x10);
    if (b >= 2) {
        if (svga_card == CARD_S3) return;
        ResetAttrFlipFlop();
        AttrWrite(0x10, v);
        IO_WriteByte(ATTR, 0x20);
        return;
    }
    ResetAttrFlipFlop();
    // Here b is 0 or 1 and replaces bit 3 alone: with v = 04h and b = 1 the register becomes 0Ch.
    AttrWrite(0x10, static_cast<uint8_t>((b << 3) | (v & 0xF7)));
    IO_WriteByte(ATTR, 0x20);
    // Bit 5 of the BIOS mode select byte mirrors the blink setting, so it has to change together
    // with the register.
    BDA_SetByte(bda::MODE_SELECT, (BDA_Byte(bda::MODE_SELECT) & ~0x20u) | (b << 5));
}

// Subfunction 0 sets bit 7 of register 10h, which picks the page size; the others select a page
// through register 14h.
void SelectColorPage(uint8_t sub, uint8_t value) {
    ResetAttrFlipFlop();
    const uint8_t c = AttrRead(0x10);
    if (sub != 0) {
        // The read left index 10h waiting for its data. Writing the same value back completes that
        // pair, so that the 14h after it is taken as an index.
        IO_WriteByte(ATTR, c);
        IO_WriteByte(ATTR, 0x14);
        // With bit 7 set, a page is 16 colours and value fills bits 0-3. With it clear, a page is
        // 64 colours and only bits 2-3 count, so page 3 is written as 0Ch.
        IO_WriteByte(ATTR, static_cast<uint8_t>(((c & 0x80) ? value : value * 4) & 0x0F));
    } else {
        IO_WriteByte(ATTR, value ? c | 0x80 : c & 0x7F);
    }
    IO_WriteByte(ATTR, 0x20);
}

// Reverses SelectColorPage: BL receives the page size bit and BH the page number, so 0Ch in
// register 14h reads as page 3 when bit 7 is clear. Each value read is written back as data to
// return the flip-flop to index state.
void GetColorPageState() {
    ResetAttrFlipFlop();
    const uint8_t c = AttrRead(0x10);
    IO_WriteByte(ATTR, c);
    const uint8_t mode = c >> 7;
    const uint8_t p = AttrRead(0x14);
    IO_WriteByte(ATTR, p);
    SetBL(mode);
    SetBH(mode ? p & 0x0F : (p & 0x0C) / 4);
}

}  // namespace

void INT10_SetPaletteRegister(uint8_t reg, uint8_t value) {
    if (TandyOrPcjr()) {
        IO_ReadByte(0x3DA);
        IO_WriteByte(0x3DA, reg + 0x10u);
        IO_WriteByte(GateData(), value);
        return;
    }
    if (!EgaVga()) return;
    // VGA compares the whole register number, while EGA drops the upper three bits first: 21h is
    // ignored on VGA but reaches register 01h on EGA. An index above 14h writes no register, yet
    // the display is still switched on below.
    const uint8_t index = machine_kind == MK_VGA ? reg : reg & 0x1F;
    if (index <= 0x14) {
        ResetAttrFlipFlop();
        AttrWrite(index, value);
    }
    IO_WriteByte(ATTR, 0x20);
}

// Replaces each colour with a grey of the same brightness. Entry numbers wrap from 255 to 0, and a
// count above 256 is cut to 256 so that no entry is converted twice.
void INT10_GreyScaleSum(uint8_t first, uint16_t count) {
    const uint32_t n = std::min<uint32_t>(count, 256);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t k = static_cast<uint8_t>(first + i);
        IO_WriteByte(DAC_READ_INDEX, k);
        const uint32_t r = IO_ReadByte(DAC_DATA), g = IO_ReadByte(DAC_DATA), b = IO_ReadByte(DAC_DATA);
        // The weights add up to 256, about 30% red, 59% green and 11% blue. Pure red 63 gives
        // 4851, which rounds to level 19. Sums from 16256 up would round to 64, so they are held
        // at 3Fh.
        const uint32_t sum = 77 * r + 151 * g + 28 * b;
        const uint8_t level = sum < 16256 ? static_cast<uint8_t>((sum + 128) / 256) : 0x3F;
        // The three reads moved the DAC on to the next entry, so the index must be set again
        // before writing.
        IO_WriteByte(DAC_WRITE_INDEX, k);
        for (int c = 0; c < 3; ++c) IO_WriteByte(DAC_DATA, level);
    }
}

void INT10_PaletteFunction() {
    // ES:DX is used only by the subfunctions that take a table: 02h, 09h, 12h and 17h.
    const uint32_t table = EsPhys(DX());
    switch (AL()) {
    case 0x00: INT10_SetPaletteRegister(BL(), BH()); return;
    case 0x01: SetOverscan(BH()); return;
    case 0x02: SetAllPaletteRegisters(table); return;
    default: break;
    }
    // The first three subfunctions also serve the older adapters; the rest need VGA registers that
    // can be read back.
    if (!Vga()) return;
    switch (AL()) {
    case 0x03: ToggleIntensity(BL()); break;
    case 0x07:
        if (BL() > 0x14) break;
        ResetAttrFlipFlop();
        // Adding 20h keeps bit 5 set in the index, so the display stays on during the read.
        // Writing the value back afterwards completes the pair.
        SetBH(AttrRead(BL() + 0x20u));
        IO_WriteByte(ATTR, BH());
        break;
    case 0x08:
        ResetAttrFlipFlop();
        SetBH(AttrRead(0x31));
        IO_WriteByte(ATTR, BH());
        break;
    case 0x09:
        ResetAttrFlipFlop();
        for (uint8_t i = 0; i < 16; ++i) {
            MEMORY_WriteByte(table + i, AttrRead(i));
            ResetAttrFlipFlop();
        }
        // Index 31h is the border register 11h with bit 5 set, so this last read also switches the
        // display back on after the 16 palette reads.
        MEMORY_WriteByte(table + 16, AttrRead(0x31));
        ResetAttrFlipFlop();
        break;
    case 0x10:
        IO_WriteByte(DAC_WRITE_INDEX, BL());
        IO_WriteByte(DAC_DATA, DH());
        IO_WriteByte(DAC_DATA, CH());
        IO_WriteByte(DAC_DATA, CL());
        break;
    case 0x12:
        IO_WriteByte(DAC_WRITE_INDEX, BL());
        // The DAC steps to the next entry after three bytes, so the index is set once for the
        // whole run. A CX of 0 transfers nothing.
        for (uint32_t i = 0; i < CX() * 3u; ++i) IO_WriteByte(DAC_DATA, MEMORY_ReadByte(table + i));
        break;
    case 0x13: SelectColorPage(BL(), BH()); break;
    case 0x15:
        IO_WriteByte(DAC_READ_INDEX, BL());
        SetDH(IO_ReadByte(DAC_DATA));
        SetCH(IO_ReadByte(DAC_DATA));
        SetCL(IO_ReadByte(DAC_DATA));
        break;
    case 0x17:
        IO_WriteByte(DAC_READ_INDEX, BL());
        for (uint32_t i = 0; i < CX() * 3u; ++i) MEMORY_WriteByte(table + i, IO_ReadByte(DAC_DATA));
        break;
    case 0x18: IO_WriteByte(PEL_MASK, BL()); break;
    case 0x19:
        SetBL(IO_ReadByte(PEL_MASK));
        SetBH(0);
        break;
    case 0x1A: GetColorPageState(); break;
    case 0x1B: INT10_GreyScaleSum(static_cast<uint8_t>(BX()), CX()); break;
    default: break;
    }
}

void INT10_SetBackground(uint8_t c) {
    const uint8_t p = BDA_Byte(bda::COLOUR_SELECT);
    // Bits 0-4 come from the caller; bits 5-7 keep the palette choice made through
    // INT10_SetColorSelect.
    const uint8_t v = static_cast<uint8_t>((p & 0xE0) | (c & 0x1F));
    BDA_SetByte(bda::COLOUR_SELECT, v);
    if (machine_kind == MK_CGA || TandyOrPcjr()) {
        IO_WriteByte(0x3D9, v);
        return;
    }
    if (!EgaVga()) return;
    // The CGA intensity bit 3 moves to bit 4, where the EGA palette expects it: colour 09h becomes
    // 11h.
    const uint8_t b = static_cast<uint8_t>((c & 0x08) ? (c & 0x07) | 0x10 : c & 0x07);
    INT10_SetPaletteRegister(0x11, b);
    // Text modes change only the border; the graphics modes go on to emulate the CGA palette in
    // registers 0-3.
    if (Mode().mode <= 3) return;
    INT10_SetPaletteRegister(0x00, b);
    // Builds colour 1 from the intensity in bit 4 of c and the palette in bit 5 of the saved byte.
    // With c = 10h and p = 20h, t is 13h and the three colours are 13h, 15h and 17h.
    const uint8_t t = static_cast<uint8_t>(((c & 0x10) ? 0x12 : 0x02) | ((p >> 5) & 1));
    INT10_SetPaletteRegister(0x01, t);
    INT10_SetPaletteRegister(0x02, static_cast<uint8_t>(t + 2));
    INT10_SetPaletteRegister(0x03, static_cast<uint8_t>(t + 4));
}

void INT10_SetColorSelect(uint8_t c) {
    const uint8_t p = BDA_Byte(bda::COLOUR_SELECT);
    // Only bit 0 of c reaches the saved byte, as bit 5; the background and intensity set earlier
    // survive.
    const uint8_t v = static_cast<uint8_t>((c & 1) ? (p & 0xDF) | 0x20 : p & 0xDF);
    BDA_SetByte(bda::COLOUR_SELECT, v);
    if (machine_kind == MK_CGA || TandyOrPcjr()) {
        IO_WriteByte(0x3D9, v);
        return;
    }
    if (!EgaVga() || Mode().mode <= 3) return;
    // Bit 4 of the saved byte carries the intensity over, so c = 1 gives 03h, 05h, 07h, or 13h,
    // 15h, 17h when that bit is set.
    const uint8_t t = static_cast<uint8_t>(c | 0x02 | (v & 0x10));
    INT10_SetPaletteRegister(0x01, t);
    INT10_SetPaletteRegister(0x02, static_cast<uint8_t>(t + 2));
    INT10_SetPaletteRegister(0x03, static_cast<uint8_t>(t + 4));
}
