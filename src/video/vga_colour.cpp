// The colour path: the attribute controller (3C0h/3C1h) with its 16 palette registers, and the
// DAC (3C6h-3C9h) with 256 colours of 6 bits per component. Every change reaches the render
// stage's palette and the RGB565 cache that the plain-VGA fetchers read, entry by entry.
//
// The EGA has no DAC ports: its 64 colours are fixed at set-up, and in its 200-line modes the
// palette registers are read as 4-bit RGBI colours.
#include "chipset/ports.h"
#include "video/vga.h"

namespace {

// Turns guest port writes into colours the render stage can draw. A palette register write goes
// through VGA_AttrSetPaletteEntry, which combines it with mode control and colour select into a
// DAC entry number, then VGA_DacSetAttrMap, which records that link, and VGA_DacPublishColour,
// which converts the entry. DAC data writes come in at the other end and use the recorded links to
// find the slots to refresh. Both halves share VGA_Adapter, so a register that feeds the
// conversion must be stored before the palette is remapped.
constexpr double REBUILD_MS = 50.0;
constexpr uint32_t EGA_200_LINE_TOTAL = 0x104;

VGA_AdapterState& A() { return VGA_Adapter; }

// Feeds the stored values through the conversion again, for when mode control bit 7 or colour
// select has changed but the palette registers have not.
void RemapAllPalette() {
    for (uint32_t i = 0; i < 16; ++i) VGA_AttrSetPaletteEntry(i, A().attr.palette[i]);
}

void WriteAttr(uint32_t, uint32_t value, uint32_t) {
    VGA_AdapterState& a = A();
    const uint8_t v = static_cast<uint8_t>(value);
    // One port carries both index and data: the flip-flop sends one byte to the index and the next
    // to the selected register.
    if (!a.attr.flipFlop) {
        a.attr.flipFlop = true;
        a.attr.index = v & 0x1F;
        // Bit 5 clear hands the palette to the CPU and blanks the screen.
        if (v & 0x20) a.attr.displayOff &= static_cast<uint8_t>(~0x01);
        else a.attr.displayOff |= 0x01;
        return;
    }
    a.attr.flipFlop = false;
    const uint8_t index = a.attr.index;
    if (index < 0x10) {
        // Palette entries accept data only while bit 0 of displayOff is set, that is, after an
        // index byte with bit 5 clear. Otherwise the byte is dropped, though the flip-flop has
        // already turned.
        if (a.attr.displayOff & 0x01) VGA_AttrSetPaletteEntry(index, v);
        return;
    }
    switch (index) {
    case 0x10: {
        const uint8_t stored = VGA_IsEga() ? (v & 0x1F) : v;
        const uint8_t changed = a.attr.modeControl ^ stored;
        if (changed & 0x80) {
            // Bit 7 must be in place before the remap, because VGA_AttrSetPaletteEntry reads it
            // from modeControl to decide where colour bits 4 and 5 come from.
            a.attr.modeControl = static_cast<uint8_t>((a.attr.modeControl & 0x7F) | (stored & 0x80));
            RemapAllPalette();
        }
        if (changed & 0x08) VGA_SetBlink(stored & 0x08);
        a.attr.modeControl = stored;
        // Detection tests bit 0 of the stored mode control, so it has to follow the store.
        VGA_DetectModeKind();
        if ((changed & 0x04) && VGA_IsPlainVga()) VGA_RequestRedrawSetup(REBUILD_MS);
        break;
    }
    case 0x11: a.attr.overscan = v; break;
    case 0x12: a.attr.planeEnable = v; break;
    case 0x13:
        a.attr.hPelPanning = v & 0x0F;
        switch (a.kind) {
        case VMK_VGA_256:
        case VMK_LINEAR_8BPP: a.regs.pelPanning = (v & 7) >> 1; break;
        // In text, 0 to 7 become 1 to 8 and 8 to 15 become 0, so 3 gives 4 and 8 gives 0.
        case VMK_TEXT: a.regs.pelPanning = (v & 0x0F) <= 7 ? static_cast<uint8_t>((v & 0x0F) + 1) : 0; break;
        default: a.regs.pelPanning = v & 7; break;
        }
        break;
    case 0x14:
        if (VGA_IsEga()) {
            a.attr.colourSelect = 0;
        } else if (a.attr.colourSelect != v) {
            a.attr.colourSelect = v;
            RemapAllPalette();
        }
        break;
    default:
        if (SVGA_Hooks.writeAttrExt) SVGA_Hooks.writeAttrExt(index, v);
        break;
    }
}

uint32_t ReadAttrIndex(uint32_t, uint32_t) {
    const VGA_AdapterState& a = A();
    // The index field holds only five bits, so bit 5 is rebuilt from displayOff in its written
    // sense: set means the display is on.
    return a.attr.index | ((a.attr.displayOff & 0x01) ? 0 : 0x20);
}

uint32_t ReadAttrData(uint32_t, uint32_t) {
    const VGA_AdapterState& a = A();
    const uint8_t index = a.attr.index;
    if (index < 0x10) return a.attr.palette[index];
    switch (index) {
    case 0x10: return a.attr.modeControl;
    case 0x11: return a.attr.overscan;
    case 0x12: return a.attr.planeEnable;
    case 0x13: return a.attr.hPelPanning;
    case 0x14: return a.attr.colourSelect;
    default: return SVGA_Hooks.readAttrExt ? SVGA_Hooks.readAttrExt(index) : 0;
    }
}

// ---- DAC ----

void WritePelMask(uint32_t, uint32_t value, uint32_t) {
    if (A().dac.pelMask == static_cast<uint8_t>(value)) return;
    A().dac.pelMask = static_cast<uint8_t>(value);
    // A new mask can point every slot at another DAC entry, so all 256 are converted again.
    for (uint32_t i = 0; i < 256; ++i) VGA_DacPublishMasked(i);
}
uint32_t ReadPelMask(uint32_t, uint32_t) { return A().dac.pelMask; }

void WriteReadIndex(uint32_t, uint32_t value, uint32_t) {
    VGA_DacRegs& d = A().dac;
    d.readIndex = static_cast<uint8_t>(value);
    d.phase = 0;
    d.lastAccess = 0;
    // Data written without a new write index lands in the entry after the one selected for
    // reading.
    d.writeIndex = static_cast<uint8_t>(value + 1);
}
uint32_t ReadDacState(uint32_t, uint32_t) { return A().dac.lastAccess == 0 ? 3 : 0; }

void WriteWriteIndex(uint32_t, uint32_t value, uint32_t) {
    VGA_DacRegs& d = A().dac;
    d.writeIndex = static_cast<uint8_t>(value);
    d.phase = 0;
    d.lastAccess = 1;
}
uint32_t ReadWriteIndex(uint32_t, uint32_t) { return A().dac.writeIndex; }

uint32_t ReadDacData(uint32_t, uint32_t) {
    VGA_DacRegs& d = A().dac;
    const uint8_t v = d.rgb[d.readIndex][d.phase];
    if (++d.phase == 3) {
        d.phase = 0;
        ++d.readIndex;
    }
    return v;
}

void WriteDacData(uint32_t, uint32_t value, uint32_t) {
    VGA_AdapterState& a = A();
    VGA_DacRegs& d = a.dac;
    d.rgb[d.writeIndex][d.phase] = value & 0x3F;
    // Components are stored as they arrive, but nothing is published until the third, so a
    // half-written colour never reaches the screen from here.
    if (++d.phase < 3) return;
    const uint8_t w = d.writeIndex;
    if (a.kind == VMK_VGA_256 || a.kind == VMK_LINEAR_8BPP) {
        VGA_DacPublishMasked(w);
        // Under a partial mask several pixel values share this entry. With mask 0x0F and entry 5,
        // the values 0x15, 0x25 up to 0xF5 are republished too. Such values are never below w, so
        // the search starts just after it.
        if (d.pelMask != 0xFF && (d.pelMask & w) == w) {
            for (uint32_t i = w + 1u; i < 256; ++i)
                if ((i & d.pelMask) == w) VGA_DacPublishMasked(i);
        }
    } else {
        for (uint32_t i = 0; i < 16; ++i)
            if (d.attrMap[i] == w) VGA_DacPublishColour(i, w);
    }
    d.phase = 0;
    ++d.writeIndex;
}

}  // namespace

// Converts one DAC entry for one slot. RGB565 keeps all six green bits and drops the lowest bit of
// red and blue. For the render stage the top two bits are repeated at the bottom, so 63 becomes
// 255 and 42 becomes 170.
void VGA_DacPublishColour(uint32_t index, uint32_t entry) {
    VGA_DacRegs& d = A().dac;
    const uint8_t r = d.rgb[entry & 0xFF][0], g = d.rgb[entry & 0xFF][1], b = d.rgb[entry & 0xFF][2];
    d.colour16[index & 0xFF] =
        static_cast<uint16_t>(((b >> 1) & 0x1F) | ((g & 0x3F) << 5) | ((r >> 1) << 11));
    VGA_Render.setPaletteEntry(index & 0xFF, static_cast<uint8_t>(r << 2 | r >> 4),
                               static_cast<uint8_t>(g << 2 | g >> 4), static_cast<uint8_t>(b << 2 | b >> 4));
}

void VGA_DacPublishMasked(uint32_t index) { VGA_DacPublishColour(index, index & A().dac.pelMask); }

void VGA_DacSetAttrMap(uint32_t index, uint8_t entry) {
    VGA_AdapterState& a = A();
    a.dac.attrMap[index & 0x0F] = entry;
    // The link is recorded in every mode, but these modes index the DAC by pixel value, so
    // publishing it would overwrite slots 0 to 15. A plain VGA in 256-colour mode still publishes.
    if (a.kind == VMK_LINEAR_8BPP || (a.kind == VMK_VGA_256 && !VGA_IsPlainVga())) return;
    VGA_DacPublishColour(index & 0x0F, entry);
}

void VGA_DacSetEntry(uint32_t entry, uint8_t r, uint8_t g, uint8_t b) {
    VGA_DacRegs& d = A().dac;
    d.rgb[entry & 0xFF][0] = r & 0x3F;
    d.rgb[entry & 0xFF][1] = g & 0x3F;
    d.rgb[entry & 0xFF][2] = b & 0x3F;
    for (uint32_t i = 0; i < 16; ++i)
        if (d.attrMap[i] == (entry & 0xFF)) VGA_DacPublishColour(i, entry);
}

void VGA_AttrSetPaletteEntry(uint32_t index, uint8_t value) {
    VGA_AdapterState& a = A();
    a.attr.palette[index & 0x0F] = value;
    uint32_t v = value;
    // With bit 7 set, colour select supplies bits 4 and 5 as well as 6 and 7. Value 0x3A with
    // colour select 6 gives entry 0x6A, or 0x7A when bit 7 is clear.
    if (a.attr.modeControl & 0x80) v = (v & 0x0F) | ((a.attr.colourSelect & 0x03u) << 4);
    uint32_t d = (v & 0x3F) | ((a.attr.colourSelect & 0x0Cu) << 4);
    if (VGA_IsEga()) {
        const uint32_t total = a.crtc.reg[0x06] + ((a.crtc.reg[0x07] & 0x01u) << 8);
        if (total == EGA_200_LINE_TOTAL) {
            // Bit 4 acts as intensity and switches on all three weak components: 0x14 becomes
            // 0x3C, which the fixed table holds as red 63, green 21, blue 21.
            if (d & 0x10) {
                d |= 0x38;
            } else {
                d &= 7;
                if (d == 6) d = 0x14;   // brown: dark yellow with the green halved
            }
        }
    }
    VGA_DacSetAttrMap(index, static_cast<uint8_t>(d));
}

void VGA_SetBlink(bool on) {
    VGA_AdapterState& a = A();
    if (on) {
        a.attr.modeControl |= 0x08;
        a.tandy.modeControl |= 0x20;
        a.scan.blinkOn = 1;
    } else {
        a.attr.modeControl &= static_cast<uint8_t>(~0x08);
        a.tandy.modeControl &= static_cast<uint8_t>(~0x20);
        a.scan.blinkOn = 0;
    }
    // While blinking is on, attribute bit 7 no longer counts as background colour: attribute 0xC1
    // gets background 4 instead of 12.
    for (uint32_t i = 8; i < 16; ++i) VGA_PixelTables.textBackground[i] = 0x01010101u * (on ? i - 8 : i);
}

void VGA_AttrInstall() {
    IO_SetWriteProcs(0x3C0, WriteAttr, IO_WIDTH_BYTE);
    if (VGA_IsVga()) {
        IO_SetReadProcs(0x3C0, ReadAttrIndex, IO_WIDTH_BYTE);
        IO_SetReadProcs(0x3C1, ReadAttrData, IO_WIDTH_BYTE);
    }
}

void VGA_DacInstall() {
    VGA_DacRegs& d = A().dac;
    d.pelMask = 0xFF;
    d.phase = d.lastAccess = d.writeIndex = d.readIndex = 0;
    if (VGA_IsVga()) {
        IO_SetWriteProcs(0x3C6, WritePelMask, IO_WIDTH_BYTE);
        IO_SetReadProcs(0x3C6, ReadPelMask, IO_WIDTH_BYTE);
        IO_SetWriteProcs(0x3C7, WriteReadIndex, IO_WIDTH_BYTE);
        IO_SetReadProcs(0x3C7, ReadDacState, IO_WIDTH_BYTE);
        IO_SetWriteProcs(0x3C8, WriteWriteIndex, IO_WIDTH_BYTE);
        IO_SetReadProcs(0x3C8, ReadWriteIndex, IO_WIDTH_BYTE);
        IO_SetWriteProcs(0x3C9, WriteDacData, IO_WIDTH_BYTE);
        IO_SetReadProcs(0x3C9, ReadDacData, IO_WIDTH_BYTE);
        return;
    }
    // Bits 0 to 2 add 42 to blue, green and red, and bits 3 to 5 add 21 in the same order. Entry
    // 0x14 is therefore red 42, green 21, blue 0.
    for (uint32_t i = 0; i < 64; ++i) {
        d.rgb[i][0] = static_cast<uint8_t>((i & 0x04 ? 42 : 0) + (i & 0x20 ? 21 : 0));
        d.rgb[i][1] = static_cast<uint8_t>((i & 0x02 ? 42 : 0) + (i & 0x10 ? 21 : 0));
        d.rgb[i][2] = static_cast<uint8_t>((i & 0x01 ? 42 : 0) + (i & 0x08 ? 21 : 0));
    }
}
