// The 6845 adapters: one CRT controller register file shared by Hercules, CGA, Tandy and PCjr,
// and each machine's own mode, colour select, gate-array and page ports; from them the mode
// kind, the colour tables, the CGA composite-monitor palette with its hue keys and the Hercules
// monochrome palette key. Every machine runs the common part of the set-up: the CGA-compatible
// addressing that the text and the 1- and 2-bit fetchers read, which EGA and VGA use too.
#include <cmath>
#include <cstring>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "frontend/log.h"
#include "frontend/sdl_mapper.h"
#include "machine/runloop.h"
#include "video/bios/fonts.h"
#include "video/vga.h"

// These three live outside the adapter record, so zeroing the record does not reset them;
// VGA_Reset6845Statics does.
double CGA_HueOffset = 0.0;
uint8_t CGA_CompositeSelect = 0;
uint8_t HERC_PaletteIndex = 0;

namespace {

constexpr double REBUILD_MS = 50.0;
constexpr double HUE_STEP_DEGREES = 5.0;
constexpr double DEGREES_TO_RADIANS = 0.017453239;
// Plain F11 serves both the Hercules palette key and the CGA hue decrease. They cannot clash, as
// the set-up registers one or the other by machine kind.
constexpr uint32_t HOTKEY_F11 = 10, HOTKEY_NO_MODS = 0, HOTKEY_MOD2 = 2;
constexpr uint32_t TANDY_PAGE_BYTES = 16 * 1024;
// Eight pages of TANDY_PAGE_BYTES, matching the page numbers 0-7 of the page register.
constexpr uint64_t PCJR_VIDEO_RAM_BYTES = 128 * 1024;

VGA_AdapterState& A() { return VGA_Adapter; }

// Stores v and asks for a rebuild when it changed the register.
void StoreTiming(uint8_t& reg, uint8_t v) {
    if (reg == v) return;
    reg = v;
    VGA_RequestRedrawSetup(REBUILD_MS);
}

// Both helpers also drop anything above bit 15, so the address registers stay 16 bits wide here:
// 1234h with a high byte of 20h becomes 2034h.
void SetHigh(uint64_t& word, uint8_t v) { word = (word & 0x00FF) | static_cast<uint64_t>(v) << 8; }
void SetLow(uint64_t& word, uint8_t v) { word = (word & 0xFF00) | v; }

void WriteIndex(uint32_t, uint32_t value, uint32_t) { A().m6845.index = static_cast<uint8_t>(value); }
uint32_t ReadIndex(uint32_t, uint32_t) { return A().m6845.index; }

void WriteData(uint32_t, uint32_t value, uint32_t) { M6845_WriteData(static_cast<uint8_t>(value)); }
uint32_t ReadData(uint32_t, uint32_t) { return M6845_ReadData(); }

// ---- CGA -------------------------------------------------------------------------------------

void CGA_ApplyColourSelect(uint8_t v) {
    VGA_AdapterState& a = A();
    // Stored whatever the mode kind, so that the mode ports can apply it again after they change
    // the kind.
    a.tandy.colourSelect = v;
    switch (a.kind) {
    case VMK_TANDY_2COLOR: VGA_Set2ColourTable(0, v & 0x0F); break;
    case VMK_TANDY_4COLOR: {
        // In these settings the four pixel values map straight to colours 0-3 and the colour
        // select value has no say.
        if ((machine_kind == MK_TANDY && (a.tandy.modeControl2 & 0x08)) ||
            (machine_kind == MK_PCJR && a.tandy.modeControl == 0x0B)) {
            VGA_Set4ColourTable(0, 1, 2, 3);
            break;
        }
        // Bit 4 adds 8 to the three foreground colours, while the low four bits give the
        // background. With mode control bit 2 clear, 30h gives colours 0, 11, 13 and 15.
        const uint8_t c0 = v & 0x0F, I = (v & 0x10) ? 8 : 0;
        if (a.tandy.modeControl & 0x04) VGA_Set4ColourTable(c0, I + 3, I + 4, I + 7);
        else if (v & 0x20) VGA_Set4ColourTable(c0, I + 3, I + 5, I + 7);
        else VGA_Set4ColourTable(c0, I + 2, I + 4, I + 6);
        break;
    }
    case VMK_CGA_COMPOSITE:
        CGA_CompositeSelect = v;
        CGA_BuildCompositePalette();
        break;
    default: break;
    }
}

void CGA_WriteModePort(uint32_t, uint32_t value, uint32_t) {
    VGA_AdapterState& a = A();
    const uint8_t mode = static_cast<uint8_t>(value);
    a.tandy.modeControl = mode;
    a.attr.displayOff = (mode & 0x08) ? 0 : 1;
    if (mode & 0x02) {
        // 1Eh selects two colours, 1Ah the composite kind and 0Ah four colours; bit 2 matters here
        // only when bit 4 is set.
        if (mode & 0x10) VGA_ChangeModeKind((mode & 0x04) ? VMK_TANDY_2COLOR : VMK_CGA_COMPOSITE);
        else VGA_ChangeModeKind(VMK_TANDY_4COLOR);
        // Which table the colour select value fills depends on the mode kind, so it is applied
        // again after the change.
        CGA_ApplyColourSelect(a.tandy.colourSelect);
    } else {
        VGA_ChangeModeKind(VMK_TANDY_TEXT);
    }
    VGA_SetBlink(mode & 0x20);
}

// 3D9h on CGA, Tandy and PCjr.
void WriteColourSelect(uint32_t, uint32_t value, uint32_t) { CGA_ApplyColourSelect(static_cast<uint8_t>(value)); }

// 3DBh clears the latch, 3DCh latches the beam position unless it is latched already.
void CGA_LightPenPort(uint32_t port, uint32_t, uint32_t) {
    VGA_6845Regs& m = A().m6845;
    if (port == 0x3DB) {
        m.lightPenLatched = false;
        return;
    }
    if (m.lightPenLatched) return;
    m.lightPenLatched = true;
    const VGA_ScanState& s = A().scan;
    const double t = PIC_CurrentMs() - s.frameStartMs;
    double lines = 0, rest = 0;
    if (s.linePeriodMs > 0 && t > 0) {
        // Splits the time since the frame start into whole lines and the time left within the
        // current line. Both stay 0 when no timing is known yet, which also avoids a division by
        // zero.
        lines = std::floor(t / s.linePeriodMs);
        rest = t - lines * s.linePeriodMs;
    }
    // With nothing displayed on a line there is no position within it.
    const double f = s.hDisplayEndMs > 0 ? rest / s.hDisplayEndMs : 0.0;
    const double half = static_cast<double>(s.rowStride / 2);
    const double pos = half * std::floor(lines / 2) + std::floor(f * half);
    // The limit keeps the value within 16 bits before the cast.
    m.lightPen = static_cast<uint16_t>(static_cast<uint64_t>(std::fmin(pos, 65535.0)));
}

// ---- Tandy and PCjr --------------------------------------------------------------------------

// Unbanked addressing reads the whole memory the fetchers see: the adapter's own on Tandy, the
// 128 KB of RAM the PCjr's pages lie in. The address wraps there, so no start address or row
// count of the guest's can take a fetch outside it.
uint64_t UnbankedMask() { return machine_kind == MK_PCJR ? PCJR_VIDEO_RAM_BYTES - 1 : A().memWrap - 1u; }

// Derives the three addressing fields from gate register 5, the mode control and lineMask, so it
// must run after a change to one of these. Gate register 5 bit 0 overrides the others and turns
// banking off.
void TANDY_UpdateAddressMask() {
    VGA_TandyRegs& t = A().tandy;
    if (t.gateReg5 & 0x01) {
        t.lineMask = 0;
        t.addressMask = UnbankedMask();
        t.lineShift = 0;
        return;
    }
    // Graphics needs at least two banks, so bit 0 is added to what the page register chose. Bits
    // are taken out again here only by the unbanked case above.
    if (t.modeControl & 0x02) t.lineMask |= 1;
    if (t.lineMask) {
        // The bank size is 1 << 13 = 8 KB, and the address wraps inside it. A lineMask of 1 stands
        // for two banks, 3 for four.
        t.lineShift = 13;
        t.addressMask = 0x1FFF;
    } else {
        t.addressMask = UnbankedMask();
        t.lineShift = 0;
    }
}

void TANDY_SelectModeKind() {
    const VGA_TandyRegs& t = A().tandy;
    const uint8_t M = t.modeControl, M2 = t.modeControl2;
    if (!(M & 0x02)) {
        VGA_ChangeModeKind(VMK_TANDY_TEXT);
        return;
    }
    // Bit 4 of the second mode register wins over all else. Without it, 4 colours is chosen if bit
    // 3 is set or mode control bit 4 is clear, and 2 colours is what remains.
    if (M2 & 0x10) VGA_ChangeModeKind(VMK_TANDY_16COLOR);
    else if ((M2 & 0x08) || !(M & 0x10)) VGA_ChangeModeKind(VMK_TANDY_4COLOR);
    else VGA_ChangeModeKind(VMK_TANDY_2COLOR);
    CGA_ApplyColourSelect(t.colourSelect);
}

void PCJR_SelectModeKind() {
    const VGA_TandyRegs& t = A().tandy;
    const uint8_t M = t.modeControl, M2 = t.modeControl2;
    VideoModeKind kind;
    // The bits do not mean what they do on the Tandy: mode control bit 4 selects 16 colours here,
    // and bit 3 of the second register selects 2 colours, not 4.
    if (!(M & 0x02)) kind = VMK_TANDY_TEXT;
    else if (M & 0x10) kind = VMK_TANDY_16COLOR;
    else if (M2 & 0x08) kind = VMK_TANDY_2COLOR;
    else kind = VMK_TANDY_4COLOR;
    // Read before the change, since the choice below compares the old kind with the new one. Only
    // a swap between 4 and 16 colours, in either direction, goes through the immediate call.
    const VideoModeKind old = A().kind;
    const bool colourSwap = (old == VMK_TANDY_4COLOR && kind == VMK_TANDY_16COLOR) ||
                            (old == VMK_TANDY_16COLOR && kind == VMK_TANDY_4COLOR);
    if (colourSwap) VGA_ChangeModeKindNow(kind);
    else VGA_ChangeModeKind(kind);
    if (kind != VMK_TANDY_TEXT) CGA_ApplyColourSelect(t.colourSelect);
}

void TANDY_WriteGateArray(uint8_t v) {
    VGA_AdapterState& a = A();
    VGA_TandyRegs& t = a.tandy;
    const bool pcjr = machine_kind == MK_PCJR;
    switch (t.gateIndex) {
    case 0x00:
        // The Tandy has its mode control at port 3D8h, so index 0 does nothing there.
        if (!pcjr) break;
        t.modeControl = v;
        VGA_SetBlink(v & 0x20);
        PCJR_SelectModeKind();
        a.attr.displayOff = (v & 0x08) ? 0 : 1;
        break;
    case 0x02: t.borderColour = v; break;
    case 0x03:
        t.modeControl2 = v;
        if (pcjr) PCJR_SelectModeKind();
        else TANDY_SelectModeKind();
        break;
    case 0x05:
        t.gateReg5 = v;
        // The mask is worked out before the window is mapped again, so the mapping runs with the
        // new addressing in place.
        TANDY_UpdateAddressMask();
        VGA_MapVideoWindow();
        break;
    default:
        // Index 12h sets palette entry 2; only the low four bits of the value count.
        if (t.gateIndex >= 0x10 && t.gateIndex <= 0x1F) VGA_AttrSetPaletteEntry(t.gateIndex - 0x10u, v & 0x0F);
        break;
    }
}

void TANDY_WritePageRegister(uint8_t v) {
    VGA_TandyRegs& t = A().tandy;
    // Reloads lineMask from bits 6-7, dropping any bit TANDY_UpdateAddressMask added; the call
    // below adds it again if graphics is on.
    t.lineMask = v >> 6;
    // With bit 7 set, bit 0 of each page number is dropped, so both pages start on a 32 KB
    // boundary: FFh gives page 6 for both. With it clear, 0Ah displays page 2 and gives the CPU
    // page 1.
    if (v & 0x80) {
        t.drawPage = v & 6;
        t.memPage = (v >> 3) & 6;
    } else {
        t.drawPage = v & 7;
        t.memPage = (v >> 3) & 7;
    }
    // The PCjr displays from ordinary guest memory, so the bases move with the pages: page 7
    // starts at 7 * 16 KB = 1C000h. On the Tandy the bases are left alone.
    if (machine_kind == MK_PCJR) {
        t.drawBase = GuestMemoryBase + t.drawPage * TANDY_PAGE_BYTES;
        t.memBase = GuestMemoryBase + t.memPage * TANDY_PAGE_BYTES;
    }
    TANDY_UpdateAddressMask();
    VGA_MapVideoWindow();
}

void TANDY_WritePort(uint32_t port, uint32_t value, uint32_t) {
    VGA_AdapterState& a = A();
    const uint8_t v = static_cast<uint8_t>(value);
    switch (port) {
    case 0x3D8:
        a.tandy.modeControl = v;
        // Reads the mode control bit just stored, to decide whether graphics banking applies.
        TANDY_UpdateAddressMask();
        VGA_SetBlink(v & 0x20);
        TANDY_SelectModeKind();
        break;
    case 0x3DA: a.tandy.gateIndex = v; break;
    case 0x3DE: TANDY_WriteGateArray(v); break;
    case 0x3DF: TANDY_WritePageRegister(v); break;
    default: break;
    }
}

void PCJR_WritePort(uint32_t port, uint32_t value, uint32_t) {
    VGA_TandyRegs& t = A().tandy;
    const uint8_t v = static_cast<uint8_t>(value);
    switch (port) {
    case 0x3DA:
        // One port takes index and data in turn, where the Tandy has 3DAh and 3DEh. The flip-flop
        // changes on every write, so an odd number of writes swaps the roles of those that follow.
        if (t.gateFlipFlop) TANDY_WriteGateArray(v);
        else t.gateIndex = v;
        t.gateFlipFlop = !t.gateFlipFlop;
        break;
    case 0x3DF: TANDY_WritePageRegister(v); break;
    default: break;
    }
}

// ---- Hercules --------------------------------------------------------------------------------

void HERC_WritePort(uint32_t port, uint32_t value, uint32_t) {
    VGA_AdapterState& a = A();
    const uint8_t v = static_cast<uint8_t>(value);
    if (port == 0x3BF) {
        a.herc.config = v;
        VGA_MapVideoWindow();   // bit 1 opens the second 32 KB
        return;
    }
    if (port != 0x3B8) return;
    VGA_HercRegs& h = a.herc;
    // Turning graphics on needs config bit 0, but turning it off does not. The mode kind changes
    // only when bit 1 of the stored mode really changes.
    if (h.mode & 0x02) {
        if (!(v & 0x02)) {
            h.mode &= static_cast<uint8_t>(~0x02);
            VGA_ChangeModeKind(VMK_HERC_TEXT);
        }
    } else if ((v & 0x02) && (h.config & 0x01)) {
        h.mode |= 0x02;
        VGA_ChangeModeKind(VMK_HERC_GRAPHICS);
    }
    // The second page, 32 KB into video memory, needs config bit 1. If that is clear, a write with
    // bit 7 set leaves the displayed page as it was.
    if ((v & 0x80) && (h.config & 0x02)) {
        h.mode |= 0x80;
        a.tandy.drawBase = a.mem.base + 0x8000;
    } else if (!(v & 0x80)) {
        h.mode &= static_cast<uint8_t>(~0x80);
        a.tandy.drawBase = a.mem.base;
    }
    a.scan.blinkOn = (v & 0x20) ? 1 : 0;
    // Bits 1 and 7 come from the stored mode, as settled above, and the rest from the written
    // value. With a stored mode and config of 0, writing 8Ah stores 08h.
    h.mode = static_cast<uint8_t>((v & 0x7D) | (h.mode & 0x82));
}

uint32_t HERC_ReadStatus(uint32_t, uint32_t) {
    const VGA_ScanState& s = A().scan;
    const double t = PIC_CurrentMs() - s.frameStartMs;
    // Bit 7 is clear during vertical retrace and set outside it.
    uint32_t v = (t < s.vRetraceStartMs || t > s.vRetraceEndMs) ? 0xF2 : 0x72;
    // The check keeps fmod from dividing by zero before any timing is known.
    if (s.linePeriodMs > 0) {
        const double u = std::fmod(t, s.linePeriodMs);
        if (u >= s.hRetraceStartMs && u <= s.hRetraceEndMs) v |= 0x01;
    }
    // Bit 3 is set only outside both retraces. The status thus reads FAh in the middle of a line,
    // F3h in horizontal retrace and 72h or 73h in vertical retrace.
    if ((v & 0x80) && !(v & 0x01)) v |= 0x08;
    return v;
}

void HERC_PaletteKey(bool pressed) {
    // The handler is told of releases too; ignoring them gives one step for each key press.
    if (!pressed) return;
    HERC_PaletteIndex = HERC_PaletteIndex + 1 < 3 ? HERC_PaletteIndex + 1 : 0;
    HERC_ApplyPalette();
}

void CGA_ChangeHue(double degrees) {
    CGA_HueOffset += degrees;
    // The palette is rebuilt at once from the last composite colour select, without waiting for a
    // port write.
    CGA_BuildCompositePalette();
    GFX_PrintLog("Hue at %f", CGA_HueOffset);
}
void CGA_IncreaseHue(bool pressed) {
    if (pressed) CGA_ChangeHue(HUE_STEP_DEGREES);
}
void CGA_DecreaseHue(bool pressed) {
    if (pressed) CGA_ChangeHue(-HUE_STEP_DEGREES);
}

// ---- port table ------------------------------------------------------------------------------

struct PortRow {
    int32_t machine;
    uint16_t port;
    IO_WriteProc write;
    IO_ReadProc read;
};

// The 6845's index and data port pairs, from the first index port on; both answer reads too.
struct CrtcPorts {
    int32_t machine;
    uint16_t first, pairs;
};
constexpr CrtcPorts kCrtcPorts[] = {
    {MK_HERCULES, 0x3B0, 4}, {MK_CGA, 0x3D0, 4}, {MK_TANDY, 0x3D4, 1}, {MK_PCJR, 0x3D4, 1}};

// The mode ports are write-only, the status ports (3BAh here, 3DAh in the register files)
// read-only; Tandy's and PCjr's 3DAh takes gate-array writes as well.
constexpr PortRow kPorts[] = {
    {MK_HERCULES, 0x3B8, HERC_WritePort, nullptr},   {MK_HERCULES, 0x3BF, HERC_WritePort, nullptr},
    {MK_HERCULES, 0x3BA, nullptr, HERC_ReadStatus},  {MK_CGA, 0x3D8, CGA_WriteModePort, nullptr},
    {MK_CGA, 0x3D9, WriteColourSelect, nullptr},     {MK_CGA, 0x3DB, CGA_LightPenPort, nullptr},
    {MK_CGA, 0x3DC, CGA_LightPenPort, nullptr},      {MK_CGA, 0x3DA, nullptr, VGA_ReadInputStatus1},
    {MK_TANDY, 0x3D8, TANDY_WritePort, nullptr},     {MK_TANDY, 0x3D9, WriteColourSelect, nullptr},
    {MK_TANDY, 0x3DA, TANDY_WritePort, VGA_ReadInputStatus1},
    {MK_TANDY, 0x3DE, TANDY_WritePort, nullptr},     {MK_TANDY, 0x3DF, TANDY_WritePort, nullptr},
    {MK_PCJR, 0x3D9, WriteColourSelect, nullptr},       {MK_PCJR, 0x3DA, PCJR_WritePort, VGA_ReadInputStatus1},
    {MK_PCJR, 0x3DF, PCJR_WritePort, nullptr},
};

void InstallPorts() {
    for (const CrtcPorts& c : kCrtcPorts) {
        if (c.machine != machine_kind) continue;
        // The end is exclusive: for Hercules 3B0h + 2 * 4 = 3B8h, so the loop stops just short of
        // the mode port.
        for (uint32_t port = c.first; port < c.first + 2u * c.pairs; port += 2) {
            IO_SetWriteProcs(port, WriteIndex, IO_WIDTH_BYTE);
            IO_SetReadProcs(port, ReadIndex, IO_WIDTH_BYTE);
            IO_SetWriteProcs(port + 1, WriteData, IO_WIDTH_BYTE);
            IO_SetReadProcs(port + 1, ReadData, IO_WIDTH_BYTE);
        }
    }
    for (const PortRow& r : kPorts) {
        if (r.machine != machine_kind) continue;
        // A null handler leaves that direction of the port as it was.
        if (r.write) IO_SetWriteProcs(r.port, r.write, IO_WIDTH_BYTE);
        if (r.read) IO_SetReadProcs(r.port, r.read, IO_WIDTH_BYTE);
    }
}

// Glyph map 0 from a ROM font of the given height; both attribute halves read it.
void LoadGlyphs(const uint8_t* font, uint32_t height) {
    VGA_ScanState& s = A().scan;
    // Each glyph has a slot of 32 bytes but fills only its first 8 or 14, so the rest must be
    // zero. Character 65 of the 14-row font is copied from offset 910 to offset 2080.
    std::memset(s.font, 0, 256 * 32);
    for (uint32_t ch = 0; ch < 256; ++ch) std::memcpy(s.font + ch * 32, font + ch * height, height);
    s.fontMap[0] = s.fontMap[1] = s.font;
}

}  // namespace

// Registers that shape the frame go through StoreTiming and so may request a rebuild. Sync
// positions and widths, cursor and address registers are just stored.
void M6845_WriteData(uint8_t v) {
    VGA_AdapterState& a = A();
    VGA_6845Regs& m = a.m6845;
    switch (m.index) {
    case 0: StoreTiming(m.hTotal, v); break;
    case 1: StoreTiming(m.hDisplayed, v); break;
    case 2: m.hSyncPos = v; break;
    case 3:
        m.hSyncWidth = v & 0x0F;
        // Only the Tandy takes the vertical sync width from the upper four bits; the others have a
        // fixed 16.
        m.vSyncWidth = machine_kind == MK_TANDY ? v >> 4 : 16;
        break;
    case 4: StoreTiming(m.vTotal, v); break;
    case 5: StoreTiming(m.vTotalAdjust, v); break;
    case 6: StoreTiming(m.vDisplayed, v); break;
    case 7: m.vSyncPos = v; break;
    case 9: StoreTiming(m.maxScanLine, v & 0x1F); break;
    case 10:
        m.cursorStartReg = v & 0x3F;
        a.scan.cursorFirst = v & 0x1F;
        // The cursor is off for just one value of bits 5-6, 01b: 20h hides it, while 00h, 40h and
        // 60h show it.
        a.scan.cursorOn = (v & 0x60) != 0x20;
        break;
    case 11:
        m.cursorEndReg = v & 0x1F;
        a.scan.cursorLast = v & 0x1F;
        break;
    case 12: SetHigh(a.regs.displayStart, v); break;
    case 13: SetLow(a.regs.displayStart, v); break;
    case 14: SetHigh(a.regs.cursorLocation, v); break;
    case 15: SetLow(a.regs.cursorLocation, v); break;
    case 16: m.lightPen = static_cast<uint16_t>((m.lightPen & 0x00FF) | (v & 0x3F) << 8); break;
    case 17: m.lightPen = static_cast<uint16_t>((m.lightPen & 0xFF00) | v); break;
    default: break;   // R8 interlace and anything above R17
    }
}

uint8_t M6845_ReadData() {
    const VGA_AdapterState& a = A();
    const VGA_6845Regs& m = a.m6845;
    switch (m.index) {
    case 0: return m.hTotal;
    case 1: return m.hDisplayed;
    case 2: return m.hSyncPos;
    case 3:
        // On the Tandy both widths are joined again, so 2Ah reads back as 2Ah. Elsewhere the fixed
        // 16 would not fit the upper four bits and is left out.
        return machine_kind == MK_TANDY ? static_cast<uint8_t>(m.vSyncWidth * 16 + m.hSyncWidth) : m.hSyncWidth;
    case 4: return m.vTotal;
    case 5: return m.vTotalAdjust;
    case 6: return m.vDisplayed;
    case 7: return m.vSyncPos;
    case 9: return m.maxScanLine;
    case 10: return m.cursorStartReg;
    case 11: return m.cursorEndReg;
    case 12: return static_cast<uint8_t>(a.regs.displayStart >> 8);
    case 13: return static_cast<uint8_t>(a.regs.displayStart);
    case 14: return static_cast<uint8_t>(a.regs.cursorLocation >> 8);
    case 15: return static_cast<uint8_t>(a.regs.cursorLocation);
    case 16: return static_cast<uint8_t>(m.lightPen >> 8);
    case 17: return static_cast<uint8_t>(m.lightPen);
    default: return 0xFF;
    }
}

void CGA_BuildCompositePalette() {
    const uint8_t F = CGA_CompositeSelect;
    // Each colour bit gives 168 and the intensity bit adds 87 to all three, so the largest gain is
    // 255 and the products below fit a byte.
    const double extra = (F & 0x08) ? 87 : 0;
    const double gainR = ((F & 0x04) ? 168 : 0) + extra;
    const double gainG = ((F & 0x02) ? 168 : 0) + extra;
    const double gainB = ((F & 0x01) ? 168 : 0) + extra;
    const double angle = (((F & 0x20) ? 35 : 50) + CGA_HueOffset) * DEGREES_TO_RADIANS;
    const double sn = std::sin(angle), cs = std::cos(angle);
    auto bit = [](uint32_t v, uint32_t n) { return static_cast<double>((v >> n) & 1); };
    auto unit = [](double v) { return v < 0 ? 0.0 : (v > 1 ? 1.0 : v); };
    for (uint32_t c4 = 0; c4 < 16; ++c4) {
        // c4 is a pattern of four pixel bits. Opposite bits cancel, so patterns 0, 5, 10 and 15
        // have no colour and come out with equal red, green and blue before the gains.
        const double x = (bit(c4, 3) - bit(c4, 1)) / 3, y = (bit(c4, 2) - bit(c4, 0)) / 3;
        // Turns the colour vector by the angle, which is how the hue keys and colour select bit 5
        // shift all the colours together.
        const double I = cs * x + sn * y, Q = cs * y - sn * x;
        for (uint32_t j = 0; j < 5; ++j) {
            // Five brightness steps from 0 to 1. The last entry written, j = 4 with c4 = 15, is
            // 80h + 64 + 15 = CFh.
            const double Y = j / 4.0;
            // The sums can leave the range 0 to 1, and without the clamp the cast to a byte would
            // be given values outside its range.
            const double R = unit(Y + 0.956 * I + 0.621 * Q);
            const double G = unit(Y - 0.272 * I - 0.647 * Q);
            const double B = unit(Y - 1.105 * I + 1.702 * Q);
            VGA_Render.setPaletteEntry(0x80 + 16 * j + c4, static_cast<uint8_t>(R * gainR),
                                       static_cast<uint8_t>(G * gainG), static_cast<uint8_t>(B * gainB));
        }
    }
}

void HERC_ApplyPalette() {
    static constexpr uint8_t kColours[3][2][3] = {
        {{42, 42, 42}, {63, 63, 63}},   // white
        {{52, 32, 0}, {63, 52, 0}},     // amber
        {{0, 38, 0}, {0, 63, 0}},       // green
    };
    const auto& c = kColours[HERC_PaletteIndex % 3];
    VGA_DacSetEntry(7, c[0][0], c[0][1], c[0][2]);
    VGA_DacSetEntry(15, c[1][0], c[1][1], c[1][2]);
    // Attribute colour 1 is pointed at entry 7, so it shows in the chosen normal colour too.
    VGA_DacSetAttrMap(1, 7);
}

void VGA_Reset6845Statics() {
    CGA_HueOffset = 0.0;
    CGA_CompositeSelect = 0;
    HERC_PaletteIndex = 0;
}

void VGA_SetupOtherAdapters() {
    VGA_AdapterState& a = A();
    // Clears the whole record first, so the addressing defaults have to be filled in after it. EGA
    // and VGA keep these defaults and leave at the switch below.
    a.tandy = {};
    a.attr.displayOff = 0;
    a.regs.bytePanning = 0;
    a.tandy.drawBase = a.tandy.memBase = a.mem.base;
    a.tandy.addressMask = 0x1FFF;
    a.tandy.lineMask = 3;
    a.tandy.lineShift = 13;
    switch (machine_kind) {
    case MK_CGA:
    case MK_TANDY:
    case MK_PCJR: LoadGlyphs(INT10_Font8x8, 8); break;
    case MK_HERCULES:
        LoadGlyphs(INT10_Font8x14, 14);
        MAPPER_RegisterHotkey(HERC_PaletteKey, HOTKEY_F11, HOTKEY_NO_MODS, "hercpal", "Herc Pal");
        a.herc.config = 0;
        // Bit 1 starts out set, so the first write to 3B8h without it counts as a change and
        // selects the text kind.
        a.herc.mode = 0x0A;
        // The underline row, which is the last row of a 14-row glyph counted from 0.
        a.crtc.reg[0x14] = 13;
        break;
    default: return;
    }
    if (machine_kind == MK_CGA) {
        InstallPorts();
        MAPPER_RegisterHotkey(CGA_IncreaseHue, HOTKEY_F11, HOTKEY_MOD2, "inchue", "Inc Hue");
        MAPPER_RegisterHotkey(CGA_DecreaseHue, HOTKEY_F11, HOTKEY_NO_MODS, "dechue", "Dec Hue");
        return;
    }
    // Replaces the banked defaults above: the value 0 clears lineMask, and with the mode control
    // still 0 the addressing becomes unbanked.
    if (machine_kind == MK_TANDY) TANDY_WritePageRegister(0x00);
    // 3Fh selects page 7 for both display and CPU, so both bases move to 1C000h in guest memory.
    if (machine_kind == MK_PCJR) TANDY_WritePageRegister(0x3F);
    InstallPorts();
}
