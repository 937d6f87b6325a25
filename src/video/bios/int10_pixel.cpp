// Pixel plot and read on the memory layout of the current mode's kind, and the video state
// service (AH=1Ch): size, save and restore of the registers, the BIOS data fields and the DAC
// in a guest buffer whose layout is a guest-visible format.
#include "video/bios/int10_local.h"

using namespace int10;

namespace {

constexpr uint32_t LFB_BASE = 0xC0000000;
constexpr uint32_t SEQ = 0x3C4, GCTL = 0x3CE, ATTR = 0x3C0;

// Even lines start at offset 0 and odd lines at 2000h, 80 bytes per line. With 8 pixels per byte,
// x = 10 and y = 3 give 2000h + 80 + 1 = 2051h. The mask keeps the offset inside 64K.
uint32_t CgaAddress(uint16_t x, uint16_t y, uint32_t per_byte) {
    return 0xB8000 + (((y / 2u) * 80 + x / per_byte + ((y & 1) ? 0x2000 : 0)) & 0xFFFF);
}
// One address covers 8 pixels in all four planes; the bit within the byte is chosen by the callers
// from x & 7.
uint32_t PlanarAddress(uint16_t x, uint16_t y, uint8_t page) {
    return 0xA0000 + page * BDA_Word(bda::PAGE_LENGTH) + y * Columns() + x / 8u;
}
bool Et4000Planar() {
    return machine_kind == MK_VGA && svga_card == CARD_ET4000 && Mode().width <= 800;
}

// Plots through the set/reset logic: the colour's low four bits supply one bit per plane and the
// bit mask limits the change to one pixel, 20h for x = 10. It relies on write mode 0 and on all
// planes being enabled for writing, as it sets neither.
void PlotPlanar(uint16_t x, uint16_t y, uint8_t page, uint8_t colour) {
    const bool xorMode = colour & 0x80;
    OutIndexed(GCTL, 0x08, static_cast<uint8_t>(0x80 >> (x & 7)));
    OutIndexed(GCTL, 0x00, colour);
    OutIndexed(GCTL, 0x01, 0x0F);
    // Value 18h makes the controller XOR the new bits with the latched ones instead of replacing
    // them.
    if (xorMode) OutIndexed(GCTL, 0x03, 0x18);
    const uint32_t a = PlanarAddress(x, y, page);
    MEMORY_ReadByte(a);   // loads the latches
    // With set/reset enabled on all planes the written byte's value does not matter. Pixels
    // outside the mask are rewritten from the latches.
    MEMORY_WriteByte(a, 0xFF);
    // These writes put back fixed defaults, not the values found on entry.
    OutIndexed(GCTL, 0x08, 0xFF);
    OutIndexed(GCTL, 0x01, 0x00);
    if (xorMode) OutIndexed(GCTL, 0x03, 0x00);
}

// A 256-colour pixel byte at a linear offset: through the linear window on the S3, which alone
// maps one; on the other cards through A000h with the card's bank register, restored after.
// Reads when colour is negative.
uint8_t LinearPixel(uint32_t offset, int colour) {
    // Reads the byte back after a write as well, so one path serves plotting and sampling; a plot
    // ignores the result.
    auto access = [colour](uint32_t address) -> uint8_t {
        if (colour >= 0) MEMORY_WriteByte(address, static_cast<uint8_t>(colour));
        return MEMORY_ReadByte(address);
    };
    switch (svga_card) {
    case CARD_ET4000:
    case CARD_ET3000: {
        const uint8_t old = IO_ReadByte(0x3CD);
        const uint8_t bank = static_cast<uint8_t>(offset >> 16);
        // The register has separate read and write bank fields and both get the same bank, as
        // access() does both. Bank 3 becomes 33h on the ET4000 and 5Bh on the ET3000.
        IO_WriteByte(0x3CD, svga_card == CARD_ET4000 ? static_cast<uint8_t>(bank * 0x11)
                                                     : static_cast<uint8_t>(0x40 | (bank & 7) << 3 | (bank & 7)));
        const uint8_t v = access(0xA0000 + (offset & 0xFFFF));
        IO_WriteByte(0x3CD, old);
        return v;
    }
    case CARD_PARADISE: {
        const uint8_t lock = InIndexed(GCTL, 0x0F);
        // Value 05h unlocks the extended registers, so it must come before the bank is read or
        // changed. The lock value goes back last.
        OutIndexed(GCTL, 0x0F, 0x05);
        const uint8_t old = InIndexed(GCTL, 0x09);
        // Banks move in 4K steps: offset 12345h selects bank 12h and address A0345h.
        OutIndexed(GCTL, 0x09, static_cast<uint8_t>(offset >> 12));
        const uint8_t v = access(0xA0000 + (offset & 0xFFF));
        OutIndexed(GCTL, 0x09, old);
        OutIndexed(GCTL, 0x0F, lock);
        return v;
    }
    default: return access(LFB_BASE + offset);
    }
}

}  // namespace

// Bit 7 of colour asks for XOR with the pixel already there, except in the 256-colour kinds, where
// all eight bits are the colour. Coordinates are not checked against the mode's size.
void INT10_PlotPixel(uint16_t x, uint16_t y, uint8_t page, uint8_t colour) {
    const VideoModeEntry& m = Mode();
    const bool xorMode = colour & 0x80;
    switch (m.kind) {
    case VMK_CGA_2COLOR: {
        const uint32_t a = CgaAddress(x, y, 8);
        // The leftmost pixel sits in the highest bit, so the shift falls as x rises.
        const uint8_t shift = 7 - (x & 7);
        uint8_t v = MEMORY_ReadByte(a);
        if (xorMode) v ^= static_cast<uint8_t>((colour & 1) << shift);
        else v = static_cast<uint8_t>((v & ~(1 << shift)) | (colour & 1) << shift);
        MEMORY_WriteByte(a, v);
        break;
    }
    case VMK_CGA_4COLOR:
        if (BDA_Byte(bda::MODE) <= 0x05) {
            const uint32_t a = CgaAddress(x, y, 4);
            const uint8_t shift = static_cast<uint8_t>(2 * (3 - (x & 3)));
            uint8_t v = MEMORY_ReadByte(a);
            if (xorMode) v ^= static_cast<uint8_t>((colour & 3) << shift);
            else v = static_cast<uint8_t>((v & ~(3 << shift)) | (colour & 3) << shift);
            MEMORY_WriteByte(a, v);
        } else {
            // Modes above 05h interleave the lines over four 8K banks and store 8 pixels in a
            // word. For x = 10 and y = 5 the offset is 2000h + 2 + 160 = 20A2h.
            const uint32_t a = 0xB8000 + (((y & 3) * 0x2000 + (x / 8u) * 2 + (y / 4u) * 160) & 0xFFFF);
            const uint8_t b = 7 - (x & 7);
            uint16_t v = MEMORY_ReadWord(a);
            // Colour bit 0 goes to the low byte and bit 1 to the high byte, at the same bit
            // position in both.
            const uint16_t bits = static_cast<uint16_t>((colour & 1) << b | ((colour >> 1) & 1) << (b + 8));
            if (xorMode) v ^= bits;
            else v = static_cast<uint16_t>((v & ~(1u << b | 1u << (b + 8))) | bits);
            MEMORY_WriteWord(a, v);
        }
        break;
    case VMK_VGA_256: MEMORY_WriteByte(0xA0000 + ((y * 320u + x) & 0xFFFF), colour); break;
    case VMK_EGA_PLANAR: PlotPlanar(x, y, page, colour); break;
    case VMK_LINEAR_4BPP:
        // The planar path is used only where Et4000Planar() confirms the card and a width of at
        // most 800; otherwise nothing is drawn.
        if (Et4000Planar()) PlotPlanar(x, y, page, colour);
        break;
    // Columns() counts 8-pixel cells, so eight times that is the line length in bytes.
    case VMK_LINEAR_8BPP: LinearPixel(y * Columns() * 8u + x, colour); break;
    case VMK_TANDY_16COLOR: {
        const uint8_t r = InIndexed(0x3D4, 0x09);
        const uint32_t rowShift = r == 1 ? 1 : 2;
        const uint32_t a = 0xB8000 + ((x / 2u + (y & 7 & r) * 0x2000u + (y >> rowShift) * (Mode().width / 2)) & 0xFFFF);
        const uint8_t v = MEMORY_ReadByte(a);
        uint8_t high = v >> 4, low = v & 0x0F;
        // Two pixels share a byte, the even x in the high nibble, and the reference lets one
        // statement change either of them.
        uint8_t& nibble = (x & 1) ? low : high;
        nibble = static_cast<uint8_t>((xorMode ? nibble ^ (colour & 0x7F) : colour) & 0x0F);
        MEMORY_WriteByte(a, static_cast<uint8_t>(high << 4 | low));
        break;
    }
    default: break;
    }
}

// Returns false, with colour untouched, for a kind it has no case for.
bool INT10_SamplePixel(uint16_t x, uint16_t y, uint8_t page, uint8_t& colour) {
    const VideoModeEntry& m = Mode();
    switch (m.kind) {
    case VMK_CGA_2COLOR: colour = (MEMORY_ReadByte(CgaAddress(x, y, 8)) >> (7 - (x & 7))) & 1; return true;
    case VMK_CGA_4COLOR: colour = (MEMORY_ReadByte(CgaAddress(x, y, 4)) >> (2 * (3 - (x & 3)))) & 3; return true;
    case VMK_EGA_PLANAR: {
        uint8_t result = 0;
        const uint32_t a = PlanarAddress(x, y, page);
        for (uint8_t p = 0; p < 4; ++p) {
            // A read in this layout returns one plane, so the planes are selected in turn and
            // plane p supplies bit p of the colour.
            OutIndexed(GCTL, 0x04, p);
            if ((MEMORY_ReadByte(a) >> (7 - (x & 7))) & 1) result |= static_cast<uint8_t>(1 << p);
        }
        colour = result;
        return true;
    }
    case VMK_VGA_256: colour = MEMORY_ReadByte(0xA0000 + ((x + y * 320u) & 0xFFFF)); return true;
    // The -1 turns LinearPixel into a pure read.
    case VMK_LINEAR_8BPP: colour = LinearPixel(y * Columns() * 8u + x, -1); return true;
    default: return false;
    }
}

// Video state buffer. The DAC block counts 303h bytes but keeps its colour select at 303h, where
// a following S3 block starts; with the S3 block saved (which fills the counted blocks exactly
// for flags 0Dh) the colour select goes to a spare header byte instead, so neither is lost.
namespace {

// The header begins with four words, the offsets of the hardware, BIOS, DAC and S3 blocks from the
// buffer start.
constexpr uint32_t STATE_HEADER = 0x20;
// Counted sizes; the S3 block itself is 87 bytes, which the counts still hold.
constexpr uint32_t HW_BLOCK = 0x46, BIOS_BLOCK = 0x3A, DAC_BLOCK = 0x303, S3_BLOCK = 0x43;
constexpr uint32_t DAC_COLOUR_SELECT = 0x303;
constexpr uint32_t HEADER_COLOUR_SELECT = 0x08;
constexpr uint32_t S3_SEQ_FIRST = 0x09, S3_SEQ_LAST = 0x1B, S3_CRTC_FIRST = 0x30, S3_CRTC_LAST = 0x6F;
constexpr uint32_t LATCH_ADDRESS = 0xAFFFF;   // A000:FFFF

// The S3 flag is ignored on other cards, so size, layout, save and restore must all ask here to
// stay in agreement.
bool S3Saved(uint16_t flags) { return (flags & 8) && svga_card == CARD_S3; }

// Offsets of the blocks from the buffer start, in the order hardware, BIOS, DAC, S3.
struct StateLayout { uint32_t hw, bios, dac, s3; };
// Blocks that are not requested take no room. Flags 7 put hardware at 20h, BIOS at 66h and DAC at
// A0h; flags 4 alone put the DAC at 20h.
StateLayout Layout(uint16_t flags) {
    StateLayout l{};
    uint32_t at = STATE_HEADER;
    if (flags & 1) { l.hw = at; at += HW_BLOCK; }
    if (flags & 2) { l.bios = at; at += BIOS_BLOCK; }
    if (flags & 4) { l.dac = at; at += DAC_BLOCK; }
    if (S3Saved(flags)) l.s3 = at;
    return l;
}

// Fills the block in a fixed layout that RestoreHardware reads by the same offsets: index
// registers at 00h, sequencer at 05h, CRTC at 0Ah, palette at 23h, graphics controller at 37h,
// CRTC port at 40h, latches at 42h.
void SaveHardware(uint32_t b) {
    const uint16_t crtc = CrtcPort();
    // The index registers are read first, because each indexed read further down overwrites them.
    MEMORY_WriteByte(b + 0x00, IO_ReadByte(SEQ));
    MEMORY_WriteByte(b + 0x01, IO_ReadByte(crtc));
    MEMORY_WriteByte(b + 0x02, IO_ReadByte(GCTL));
    ResetAttrFlipFlop();
    MEMORY_WriteByte(b + 0x03, IO_ReadByte(ATTR));
    MEMORY_WriteByte(b + 0x04, IO_ReadByte(0x3CA));
    for (uint8_t i = 1; i <= 4; ++i) MEMORY_WriteByte(b + 0x04 + i, InIndexed(SEQ, i));
    MEMORY_WriteByte(b + 0x09, IO_ReadByte(0x3CC));
    for (uint8_t i = 0; i <= 0x18; ++i) MEMORY_WriteByte(b + 0x0A + i, InIndexed(crtc, i));
    for (uint8_t i = 0x10; i <= 0x13; ++i) {
        ResetAttrFlipFlop();
        MEMORY_WriteByte(b + 0x33 + (i - 0x10), AttrRead(i));
    }
    for (uint8_t i = 0; i <= 8; ++i) MEMORY_WriteByte(b + 0x37 + i, InIndexed(GCTL, i));
    MEMORY_WriteWord(b + 0x40, crtc);
    // The latches: write mode 1 stores them into all four planes at A000:FFFF, read back per plane.
    const uint8_t seq2 = InIndexed(SEQ, 2), seq4 = InIndexed(SEQ, 4);
    const uint8_t gc4 = InIndexed(GCTL, 4), gc5 = InIndexed(GCTL, 5), gc6 = InIndexed(GCTL, 6);
    OutWordIndexed(SEQ, 2, 0x0F);
    OutWordIndexed(SEQ, 4, 0x07);
    OutWordIndexed(GCTL, 6, 0x04);
    OutWordIndexed(GCTL, 5, 0x01);
    // Write mode 1 ignores the zero and stores the latches. This has to happen before any read of
    // video memory, which would reload them.
    MEMORY_WriteByte(LATCH_ADDRESS, 0x00);
    for (uint8_t p = 0; p < 4; ++p) {
        OutWordIndexed(GCTL, 4, p);
        MEMORY_WriteByte(b + 0x42 + p, MEMORY_ReadByte(LATCH_ADDRESS));
    }
    OutWordIndexed(GCTL, 4, gc4);
    OutWordIndexed(GCTL, 5, gc5);
    OutWordIndexed(GCTL, 6, gc6);
    OutWordIndexed(SEQ, 4, seq4);
    OutWordIndexed(SEQ, 2, seq2);
    for (uint8_t i = 0; i < 16; ++i) {
        ResetAttrFlipFlop();
        MEMORY_WriteByte(b + 0x23 + i, AttrRead(i));
    }
    IO_WriteByte(ATTR, 0x20);
}

// The latches cannot be written directly, so their bytes go into the four planes one at a time and
// a single read then loads all four. This comes first, while the memory setup may still be changed
// freely; the saved registers replace it below.
void RestoreHardware(uint32_t b) {
    const uint16_t crtc = MEMORY_ReadWord(b + 0x40);
    OutWordIndexed(SEQ, 4, 0x07);
    OutWordIndexed(GCTL, 6, 0x04);
    OutWordIndexed(GCTL, 5, 0x00);
    for (uint8_t p = 0; p < 4; ++p) {
        OutWordIndexed(SEQ, 2, static_cast<uint8_t>(1 << p));
        MEMORY_WriteByte(LATCH_ADDRESS, MEMORY_ReadByte(b + 0x42 + p));
    }
    OutWordIndexed(SEQ, 2, 0x0F);
    // The result is dropped; the read is there to fill the latches.
    MEMORY_ReadByte(LATCH_ADDRESS);
    // Holds the sequencer in reset while the clocking and miscellaneous output registers change;
    // the write of 03h lets it run again.
    OutWordIndexed(SEQ, 0, 0x01);
    for (uint8_t i = 1; i <= 4; ++i) OutWordIndexed(SEQ, i, MEMORY_ReadByte(b + 0x04 + i));
    IO_WriteByte(0x3C2, MEMORY_ReadByte(b + 0x09));
    OutWordIndexed(SEQ, 0, 0x03);
    // Bit 7 of CRTC register 11h write-protects registers 00h-07h. It is cleared first, or the
    // loop's first eight writes would be lost.
    OutWordIndexed(crtc, 0x11, 0x00);
    for (uint8_t i = 0; i <= 0x18; ++i) OutWordIndexed(crtc, i, MEMORY_ReadByte(b + 0x0A + i));
    // CRTC port plus 6 is 3DAh in colour and 3BAh in mono. Reading it resets the attribute
    // flip-flop; writing it, as done below, sets the feature control register.
    IO_ReadByte(crtc + 6u);
    for (uint8_t i = 0x10; i <= 0x13; ++i) AttrWrite(i, MEMORY_ReadByte(b + 0x33 + (i - 0x10)));
    for (uint8_t i = 0; i <= 8; ++i) OutWordIndexed(GCTL, i, MEMORY_ReadByte(b + 0x37 + i));
    IO_WriteByte(crtc + 6u, MEMORY_ReadByte(b + 0x04));
    IO_ReadByte(crtc + 6u);
    for (uint8_t i = 0; i < 16; ++i) AttrWrite(i, MEMORY_ReadByte(b + 0x23 + i));
    // The sequencer index goes back only now, as the register writes above moved it.
    IO_WriteByte(SEQ, MEMORY_ReadByte(b + 0x00));
    IO_WriteByte(0x3D4, MEMORY_ReadByte(b + 0x01));
    IO_WriteByte(GCTL, MEMORY_ReadByte(b + 0x02));
    IO_ReadByte(crtc + 6u);
    // Bit 5 of the saved index decides whether the display is on, so this write also restores that
    // state.
    IO_WriteByte(ATTR, MEMORY_ReadByte(b + 0x03));
}

// BIOS data block: equipment display bits, 449h-466h, 484h-48Ah, the dword at 48Ah and the
// vectors 05h, 1Dh, 1Fh and 43h.
constexpr uint8_t kSavedVectors[4] = {0x05, 0x1D, 0x1F, 0x43};

// Writes 1 + 30 + 7 + 4 + 16 = 58 bytes, exactly BIOS_BLOCK. RestoreBios walks the same sequence,
// so a change to one needs the same change in the other.
void SaveBios(uint32_t b) {
    MEMORY_WriteByte(b, BDA_Byte(bda::EQUIPMENT) & 0x30);
    uint32_t at = b + 1;
    for (uint32_t a = bda::MODE; a <= bda::COLOUR_SELECT; ++a) MEMORY_WriteByte(at++, MEMORY_ReadByte(a));
    for (uint32_t a = bda::ROWS; a <= bda::DCC_INDEX; ++a) MEMORY_WriteByte(at++, MEMORY_ReadByte(a));
    // The byte at 48Ah is stored twice, as the last of the loop above and the first of this dword.
    MEMORY_WriteDword(at, BDA_Dword(bda::DCC_INDEX));
    at += 4;
    for (uint8_t v : kSavedVectors) {
        MEMORY_WriteDword(at, Vector(v));
        at += 4;
    }
}

void RestoreBios(uint32_t b) {
    // Only the two initial video mode bits are replaced; the other equipment bits describe the
    // machine and stay.
    BDA_SetByte(bda::EQUIPMENT, (BDA_Byte(bda::EQUIPMENT) & 0xCF) | (MEMORY_ReadByte(b) & 0x30));
    uint32_t at = b + 1;
    for (uint32_t a = bda::MODE; a <= bda::COLOUR_SELECT; ++a) MEMORY_WriteByte(a, MEMORY_ReadByte(at++));
    for (uint32_t a = bda::ROWS; a <= bda::DCC_INDEX; ++a) MEMORY_WriteByte(a, MEMORY_ReadByte(at++));
    BDA_SetDword(bda::DCC_INDEX, MEMORY_ReadDword(at));
    at += 4;
    for (uint8_t v : kSavedVectors) {
        SetVector(v, MEMORY_ReadDword(at));
        at += 4;
    }
}

void SaveDac(uint32_t b, uint32_t colour_select) {
    ResetAttrFlipFlop();
    IO_WriteByte(ATTR, 0x14);
    MEMORY_WriteByte(colour_select, IO_ReadByte(0x3C1));
    // Bit 0 is 1 when the DAC was last set up for reading and 0 for writing. State and index must
    // be taken before the colour loop, which changes both.
    const uint8_t state = IO_ReadByte(0x3C7) & 1;
    MEMORY_WriteByte(b + 0, state);
    // In read mode the DAC has already stepped past the entry that was set. After 10h is written
    // to 3C7h the index reads 11h, so 10h is saved and RestoreDac can write it unchanged.
    MEMORY_WriteByte(b + 1, static_cast<uint8_t>(IO_ReadByte(0x3C8) - (state == 1 ? 1 : 0)));
    MEMORY_WriteByte(b + 2, IO_ReadByte(0x3C6));
    for (uint32_t i = 0; i < 256; ++i) {
        IO_WriteByte(0x3C7, i);
        for (uint32_t c = 0; c < 3; ++c) MEMORY_WriteByte(b + 3 + i * 3 + c, IO_ReadByte(0x3C9));
    }
    ResetAttrFlipFlop();
    IO_WriteByte(ATTR, 0x20);
}

void RestoreDac(uint32_t b, uint32_t colour_select) {
    IO_WriteByte(0x3C6, MEMORY_ReadByte(b + 2));
    for (uint32_t i = 0; i < 256; ++i) {
        IO_WriteByte(0x3C8, i);
        for (uint32_t c = 0; c < 3; ++c) IO_WriteByte(0x3C9, MEMORY_ReadByte(b + 3 + i * 3 + c));
    }
    ResetAttrFlipFlop();
    IO_WriteByte(ATTR, 0x14);
    IO_WriteByte(ATTR, MEMORY_ReadByte(colour_select));
    // The index goes back after the colours, through the port that matches the saved state, so a
    // guest interrupted between setting it and moving data can continue.
    const uint8_t index = MEMORY_ReadByte(b + 1);
    if (MEMORY_ReadByte(b) == 0) IO_WriteByte(0x3C8, index);
    else IO_WriteByte(0x3C7, index);
}

void SaveS3(uint32_t b) {
    // Value 06h opens the extended sequencer registers; 48h and A5h below do the same for the
    // extended CRTC registers. Both must come before the reads.
    OutIndexed(SEQ, 0x08, 0x06);
    uint32_t at = b;
    for (uint32_t i = S3_SEQ_FIRST; i <= S3_SEQ_LAST; ++i) MEMORY_WriteByte(at++, InIndexed(SEQ, static_cast<uint8_t>(i)));
    const uint16_t crtc = CrtcPort();
    OutIndexed(crtc, 0x38, 0x48);
    OutIndexed(crtc, 0x39, 0xA5);
    for (uint32_t i = S3_CRTC_FIRST; i <= S3_CRTC_LAST; ++i) {
        // Registers 4Ah and 4Bh are each a stack of three bytes behind one index. That makes 19
        // sequencer and 62 + 6 CRTC bytes, 87 in all.
        if (i == 0x4A || i == 0x4B) {
            InIndexed(crtc, 0x45);   // resets the cursor colour stacks
            for (int k = 0; k < 3; ++k) MEMORY_WriteByte(at++, InIndexed(crtc, static_cast<uint8_t>(i)));
        } else {
            MEMORY_WriteByte(at++, InIndexed(crtc, static_cast<uint8_t>(i)));
        }
    }
}

void RestoreS3(uint32_t b) {
    // The sequencer index is kept across the loop, because RestoreHardware may just have restored
    // it.
    const uint8_t seqIndex = IO_ReadByte(SEQ);
    OutWordIndexed(SEQ, 0x08, 0x06);
    uint32_t at = b;
    for (uint32_t i = S3_SEQ_FIRST; i <= S3_SEQ_LAST; ++i) OutWordIndexed(SEQ, static_cast<uint8_t>(i), MEMORY_ReadByte(at++));
    IO_WriteByte(SEQ, seqIndex);
    const uint16_t crtc = CrtcPort();
    OutWordIndexed(crtc, 0x38, 0x48);
    OutWordIndexed(crtc, 0x39, 0xA5);
    for (uint32_t i = S3_CRTC_FIRST; i <= S3_CRTC_LAST; ++i) {
        if (i == 0x4A || i == 0x4B) {
            // The colour stack takes its three bytes in order after a reset of its pointer.
            InIndexed(crtc, 0x45);
            for (int k = 0; k < 3; ++k) OutWordIndexed(crtc, static_cast<uint8_t>(i), MEMORY_ReadByte(at++));
        } else {
            OutWordIndexed(crtc, static_cast<uint8_t>(i), MEMORY_ReadByte(at++));
        }
    }
}

}  // namespace

// The size is in 64-byte units, rounded up: flags 7 need 931 bytes and give 15. Without any of the
// low three flags the result is 0, even if the S3 flag is set.
uint32_t INT10_VideoStateSize(uint16_t flags) {
    if (!(flags & 7)) return 0;
    uint32_t s = STATE_HEADER;
    if (flags & 1) s += HW_BLOCK;
    if (flags & 2) s += BIOS_BLOCK;
    if (flags & 4) s += DAC_BLOCK;
    if (S3Saved(flags)) s += S3_BLOCK;
    return (s - 1) / 64 + 1;
}

// Hardware is saved first, because the later blocks disturb index registers that it records.
// Header words of blocks not requested are left as they were.
bool INT10_SaveVideoState(uint16_t flags, uint32_t buffer) {
    if (!(flags & 7)) return false;
    const StateLayout l = Layout(flags);
    if (flags & 1) { MEMORY_WriteWord(buffer + 0, l.hw); SaveHardware(buffer + l.hw); }
    if (flags & 2) { MEMORY_WriteWord(buffer + 2, l.bios); SaveBios(buffer + l.bios); }
    if (flags & 4) {
        MEMORY_WriteWord(buffer + 4, l.dac);
        SaveDac(buffer + l.dac, S3Saved(flags) ? buffer + HEADER_COLOUR_SELECT : buffer + l.dac + DAC_COLOUR_SELECT);
    }
    if (S3Saved(flags)) { MEMORY_WriteWord(buffer + 6, l.s3); SaveS3(buffer + l.s3); }
    return true;
}

// Flags may name only blocks that the buffer holds, as the header words of others were never
// filled in.
bool INT10_RestoreVideoState(uint16_t flags, uint32_t buffer) {
    if (!(flags & 7)) return false;
    // Blocks are found through the header, as a buffer saved elsewhere lays them out.
    if (flags & 1) RestoreHardware(buffer + MEMORY_ReadWord(buffer + 0));
    if (flags & 2) RestoreBios(buffer + MEMORY_ReadWord(buffer + 2));
    if (flags & 4) {
        const uint32_t dac = buffer + MEMORY_ReadWord(buffer + 4);
        // The place of the colour select depends on the S3 flag, so on an S3 it must match the
        // flag used for saving. After a save with 0Ch, a restore with 04h would take the first S3
        // byte for it.
        RestoreDac(dac, S3Saved(flags) ? buffer + HEADER_COLOUR_SELECT : dac + DAC_COLOUR_SELECT);
    }
    if (S3Saved(flags)) RestoreS3(buffer + MEMORY_ReadWord(buffer + 6));
    return true;
}
