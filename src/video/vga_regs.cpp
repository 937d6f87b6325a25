// EGA/VGA register files other than the colour path: the miscellaneous output and input status
// registers, the sequencer, the graphics controller and the CRT controller.
//
// The CRTC and input status 1 appear at 3Dxh or 3Bxh only once the miscellaneous output register
// has chosen colour or monochrome addressing. The status bits come from the emulated time within
// the current frame and the timings of the last rebuild. On VGA, CRTC 11h bit 7 protects CRTC
// 0-7, except the line-compare bit in CRTC 7.
#include <cmath>

#include "chipset/pic.h"
#include "chipset/ports.h"
#include "machine/runloop.h"
#include "video/vga.h"

namespace {

constexpr double REBUILD_MS = 50.0;
constexpr double SMALL_VDE_CHANGE_MS = 150.0;
constexpr uint32_t EGA_RETRACE_IRQ = 9;

VGA_AdapterState& A() { return VGA_Adapter; }

// Widens a plane nibble to one byte per plane, FFh for a set bit: 5 gives 00FF00FFh, planes 0 and
// 2. This matches the word that holds the four planes in video memory.
uint32_t PlaneMask(uint32_t nibble) { return VGA_PixelTables.planeMask[nibble & 0x0F]; }

// ---- miscellaneous output and input status ----

uint32_t ReadCrtcIndex(uint32_t, uint32_t) { return A().crtc.index; }
void WriteCrtcIndex(uint32_t, uint32_t value, uint32_t) { A().crtc.index = static_cast<uint8_t>(value); }

// Declared ahead because PlaceCrtcPorts registers both functions before their bodies appear.
void WriteCrtcData(uint32_t port, uint32_t value, uint32_t width);
uint32_t ReadCrtcData(uint32_t port, uint32_t width);

// Claims index, data and status ports at one base and releases them at the other, so that a guest
// probing the unused base does not reach the CRTC.
void PlaceCrtcPorts(bool colour) {
    const uint32_t on = colour ? 0x3D0 : 0x3B0, off = colour ? 0x3B0 : 0x3D0;
    IO_SetWriteProcs(on + 4, WriteCrtcIndex, IO_WIDTH_BYTE);
    IO_SetReadProcs(on + 4, ReadCrtcIndex, IO_WIDTH_BYTE);
    IO_SetWriteProcs(on + 5, WriteCrtcData, IO_WIDTH_BYTE);
    IO_SetReadProcs(on + 5, ReadCrtcData, IO_WIDTH_BYTE);
    IO_SetReadProcs(on + 0x0A, VGA_ReadInputStatus1, IO_WIDTH_BYTE);
    IO_ClearWriteProcs(off + 4, IO_WIDTH_BYTE);
    IO_ClearReadProcs(off + 4, IO_WIDTH_BYTE);
    IO_ClearWriteProcs(off + 5, IO_WIDTH_BYTE);
    IO_ClearReadProcs(off + 5, IO_WIDTH_BYTE);
    IO_ClearReadProcs(off + 0x0A, IO_WIDTH_BYTE);
}

void WriteMiscOutput(uint32_t, uint32_t value, uint32_t) {
    A().miscOutput = static_cast<uint8_t>(value);
    PlaceCrtcPorts(value & 0x01);   // the clock bits take effect at the next rebuild
}

uint32_t ReadInputStatus0(uint32_t, uint32_t) {
    uint32_t v;
    // On EGA the clock bits also select which configuration switch is read back in bit 4.
    // Selections 0 and 3 read as 1, selections 1 and 2 as 0.
    if (VGA_IsEga()) {
        const uint32_t clock = (A().miscOutput >> 2) & 3;
        v = 0x0F | ((clock == 0 || clock == 3) ? 0x10 : 0);
    } else {
        v = 0x70;
    }
    if (A().scan.vRetraceFlag) v |= 0x80;
    return v;
}

uint32_t ReadMiscOutput(uint32_t, uint32_t) { return A().miscOutput; }
uint32_t ReadFeatureControl(uint32_t, uint32_t) { return 0; }
uint32_t ReadEgaDacIndex(uint32_t, uint32_t) { return 0x10; }

// ---- sequencer ----

void WriteSeqIndex(uint32_t, uint32_t value, uint32_t) { A().seq.index = static_cast<uint8_t>(value); }
uint32_t ReadSeqIndex(uint32_t, uint32_t) { return A().seq.index; }

void SetFontMaps(uint8_t select) {
    // The font memory holds 8 KB maps. The two-bit fields reach the even ones, and on VGA bits 4
    // and 5 add the odd ones: 25h gives map 2 for the first font, at 16384, and map 3 for the
    // second, at 24576.
    uint32_t map_a = (select & 3) * 2, map_b = ((select >> 2) & 3) * 2;
    if (VGA_IsVga()) {
        map_a += (select >> 4) & 1;
        map_b += (select >> 5) & 1;
    }
    A().scan.fontMap[0] = A().scan.font + map_a * 8192;
    A().scan.fontMap[1] = A().scan.font + map_b * 8192;
}

void WriteSeqData(uint32_t, uint32_t value, uint32_t) {
    VGA_AdapterState& a = A();
    const uint8_t v = static_cast<uint8_t>(value);
    switch (a.seq.index) {
    case 0: a.seq.reset = v; break;
    case 1: {
        if (v == a.seq.clockingMode) break;
        const uint8_t changed = v ^ a.seq.clockingMode;
        a.seq.clockingMode = v;
        // Bit 5 only blanks the screen and leaves the timings alone, so it alone does not cause a
        // rebuild.
        if (changed & ~0x20) VGA_RequestRedrawSetup(REBUILD_MS);
        // Only bit 1 of displayOff belongs to the sequencer; its other bits must survive this
        // write.
        if (v & 0x20) a.attr.displayOff |= 0x02;
        else a.attr.displayOff &= static_cast<uint8_t>(~0x02);
        break;
    }
    case 2:
        a.seq.mapMask = v & 0x0F;
        // The mask and its complement are kept ready as 32-bit words, since the planar write path
        // needs them for each byte the CPU stores.
        a.regs.mapMask32 = PlaneMask(v);
        a.regs.mapMaskNot32 = ~a.regs.mapMask32;
        break;
    case 3:
        a.seq.charMapSelect = v;
        SetFontMaps(v);
        break;
    case 4:
        a.seq.memoryMode = v;
        // chain4 decides which page handler serves the window, so the window is mapped again as
        // soon as the bit is stored.
        if (VGA_IsVga()) {
            a.regs.chain4 = (v >> 3) & 1;
            VGA_MapVideoWindow();
        }
        break;
    default:
        if (SVGA_Hooks.writeSeqExt) SVGA_Hooks.writeSeqExt(a.seq.index, v);
        break;
    }
}

uint32_t ReadSeqData(uint32_t, uint32_t) {
    const VGA_AdapterState& a = A();
    switch (a.seq.index) {
    case 0: return a.seq.reset;
    case 1: return a.seq.clockingMode;
    case 2: return a.seq.mapMask;
    case 3: return a.seq.charMapSelect;
    case 4: return a.seq.memoryMode;
    default: return SVGA_Hooks.readSeqExt ? SVGA_Hooks.readSeqExt(a.seq.index) : 0;
    }
}

// ---- graphics controller ----

void WriteGctlIndex(uint32_t, uint32_t value, uint32_t) { A().gctl.index = value & 0x0F; }
uint32_t ReadGctlIndex(uint32_t, uint32_t) { return A().gctl.index; }

void WriteGctlData(uint32_t, uint32_t value, uint32_t) {
    VGA_AdapterState& a = A();
    const uint8_t v = static_cast<uint8_t>(value);
    // Most cases store the value twice: in gctl for reading back, and in regs in the form the
    // planar pipeline uses. A new case has to keep both in step.
    switch (a.gctl.index) {
    case 0:
        a.gctl.setReset = v & 0x0F;
        a.regs.setReset32 = PlaneMask(v);
        // Combined here and in case 1, because a change to either register alters it. Set/reset 5
        // with enable 3 leaves plane 0 only, 000000FFh.
        a.regs.setResetEnabled32 = a.regs.setReset32 & a.regs.enableSetReset32;
        break;
    case 1:
        a.gctl.enableSetReset = v & 0x0F;
        a.regs.enableSetReset32 = PlaneMask(v);
        a.regs.enableSetResetNot32 = ~a.regs.enableSetReset32;
        a.regs.setResetEnabled32 = a.regs.setReset32 & a.regs.enableSetReset32;
        break;
    case 2:
        a.gctl.colourCompare = v & 0x0F;
        a.regs.colourCompare = v & 0x0F;
        break;
    case 3:
        a.gctl.dataRotate = v;
        a.regs.rotateCount = v & 7;
        a.regs.rasterOp = (v >> 3) & 3;
        break;
    case 4:
        a.gctl.readMapSelect = v & 3;
        a.regs.readMapSelect = v & 3;
        break;
    case 5: {
        const uint8_t old = a.gctl.mode;
        a.gctl.mode = v;
        a.regs.writeMode = v & 3;
        a.regs.readMode = (v >> 3) & 1;
        // The read and write modes in the low nibble apply from the next access. Only a change in
        // the high nibble can alter the kind of mode, so programs that switch write modes often
        // avoid the detection.
        if ((old ^ v) & 0xF0) VGA_DetectModeKind();
        break;
    }
    case 6: {
        const uint8_t old = a.gctl.misc;
        a.gctl.misc = v;
        // Detection goes first because the window's handler is chosen by the mode kind. The
        // mapping is redone even if bits 2-3 stay the same, as bit 1 switches the text handler.
        if ((old ^ v) & 0x0C) VGA_DetectModeKind();
        VGA_MapVideoWindow();
        break;
    }
    case 7:
        a.gctl.colourDontCare = v & 0x0F;
        a.regs.colourDontCare = v & 0x0F;
        break;
    case 8:
        a.gctl.bitMask = v;
        a.regs.bitMask32 = VGA_PixelTables.fill[v];
        break;
    default:
        if (SVGA_Hooks.writeGfxExt) SVGA_Hooks.writeGfxExt(a.gctl.index, v);
        break;
    }
}

uint32_t ReadGctlData(uint32_t, uint32_t) {
    const VGA_AdapterState& a = A();
    switch (a.gctl.index) {
    case 0: return a.gctl.setReset;
    case 1: return a.gctl.enableSetReset;
    case 2: return a.gctl.colourCompare;
    case 3: return a.gctl.dataRotate;
    case 4: return a.gctl.readMapSelect;
    case 5: return a.gctl.mode;
    case 6: return a.gctl.misc;
    case 7: return a.gctl.colourDontCare;
    case 8: return a.gctl.bitMask;
    default: return SVGA_Hooks.readGfxExt ? SVGA_Hooks.readGfxExt(a.gctl.index) : 0;
    }
}

// ---- CRT controller ----

void StoreAndRebuildWhenChanged(uint8_t& reg, uint8_t v) {
    if (reg == v) return;
    reg = v;
    VGA_RequestRedrawSetup(REBUILD_MS);
}

void WriteCrtcData(uint32_t, uint32_t value, uint32_t) {
    VGA_AdapterState& a = A();
    const uint8_t v = static_cast<uint8_t>(value);
    const uint8_t index = a.crtc.index;
    if (index > 0x18) {
        if (SVGA_Hooks.writeCrtcExt) SVGA_Hooks.writeCrtcExt(index, v);
        return;
    }
    uint8_t& reg = a.crtc.reg[index];
    // Bit 4 moves up to bit 8 of the line compare value: 10h becomes 100h. This has to stand
    // before the protection test, which drops the rest of the write.
    if (index == 0x07) a.regs.lineCompare = (a.regs.lineCompare & ~0x100ull) | ((v & 0x10ull) << 4);
    if (index <= 0x07 && a.crtc.writeProtect) return;
    switch (index) {
    case 0x01:
    case 0x06:
    case 0x15:
        StoreAndRebuildWhenChanged(reg, v);
        break;
    case 0x07: {
        const uint8_t changed = reg ^ v;
        reg = v;
        if (changed & 0xD6) VGA_RequestRedrawSetup(REBUILD_MS);
        break;
    }
    case 0x08:
        reg = v;
        a.regs.presetRowScan = v & 0x1F;
        a.regs.bytePanning = VGA_IsVga() ? (v >> 5) & 3 : 0;
        break;
    case 0x09: {
        const uint8_t changed = reg ^ v;
        reg = v;
        // Bit 6 becomes bit 9 of line compare: 40h shifted by 3 is 200h. Bit 8 comes from CRTC 7
        // and the low byte from CRTC 18h, so each write replaces only its own part.
        if (VGA_IsVga()) a.regs.lineCompare = (a.regs.lineCompare & ~0x200ull) | ((v & 0x40ull) << 3);
        if (VGA_IsPlainVga() && (a.kind == VMK_EGA_PLANAR || a.kind == VMK_VGA_256)) {
            // Plain VGA draws every scan line of these kinds, so the row height applies from
            // the next line on; only the vertical blank bit needs new timings.
            if (changed & 0x20) VGA_RequestRedrawSetup(REBUILD_MS);
            // The field holds the row height less one, and bit 7 doubles every line: C1h gives 2,
            // then 4 scan lines.
            a.scan.rowLines = (v & 0x1F) + 1u;
            if (v & 0x80) a.scan.rowLines *= 2;
        } else if (changed & ~0x40) {
            VGA_RequestRedrawSetup(REBUILD_MS);
        }
        break;
    }
    case 0x0A:
        reg = v;
        a.scan.cursorFirst = v & 0x1F;
        a.scan.cursorOn = VGA_IsVga() ? !(v & 0x20) : 1;
        break;
    case 0x0B:
        reg = v;
        a.scan.cursorLast = v & 0x1F;
        break;
    case 0x0C:
        reg = v;
        // Replaces bits 8-15 only; the low byte and any bits above 15 stay as they are.
        a.regs.displayStart = (a.regs.displayStart & ~0xFF00ull) | (static_cast<uint64_t>(v) << 8);
        break;
    case 0x0D:
        reg = v;
        a.regs.displayStart = (a.regs.displayStart & ~0xFFull) | v;
        break;
    case 0x0E:
        reg = v;
        a.regs.cursorLocation = (a.regs.cursorLocation & ~0xFF00ull) | (static_cast<uint64_t>(v) << 8);
        break;
    case 0x0F:
        reg = v;
        a.regs.cursorLocation = (a.regs.cursorLocation & ~0xFFull) | v;
        break;
    case 0x11:
        reg = v;
        // Writing bit 4 as 0 acknowledges the vertical retrace: the flag shown in bit 7 of input
        // status 0 is cleared, and on EGA the interrupt line drops too.
        if (!(v & 0x10) && (VGA_IsVga() || VGA_IsEga())) {
            a.scan.vRetraceFlag = false;
            if (VGA_IsEga()) PIC_LowerIRQ(EGA_RETRACE_IRQ);
        }
        a.crtc.writeProtect = VGA_IsVga() && (v & 0x80);
        break;
    case 0x12: {
        if (reg == v) break;
        // The comparison sees the low byte alone, so a step from FFh to 00h counts as a large
        // change and takes the shorter delay.
        const int difference = static_cast<int>(v) - static_cast<int>(reg);
        reg = v;
        if (difference >= -2 && difference <= 2) {
            // A small change of the display end (a program nudging it) waits longer, so a run of
            // them costs one rebuild.
            PIC_CancelHandlerEvents(VGA_RebuildScanout);
            // The queued event is gone, so the pending mark has to go with it before the new
            // request is made.
            a.rebuildPending = false;
            VGA_RequestRedrawSetup(SMALL_VDE_CHANGE_MS);
        } else {
            VGA_RequestRedrawSetup(REBUILD_MS);
        }
        break;
    }
    case 0x13:
        reg = v;
        a.regs.offset = (a.regs.offset & ~0xFFull) | v;
        VGA_UpdateRowStride();
        break;
    case 0x17:
        reg = v;
        // A clear bit 0 or 1 means that the scan line number takes part in the address, as on the
        // 6845 adapters. C2h gives line mask 1, so odd lines come from the second 8 KB bank.
        a.tandy.lineMask = static_cast<uint8_t>(~v & 3);
        if (a.tandy.lineMask) {
            a.tandy.lineShift = 13;
            a.tandy.addressMask = 0x1FFF;
        } else {
            a.tandy.addressMask = a.memWrap - 1u;   // unbanked reads wrap inside video memory
            a.tandy.lineShift = 0;
        }
        break;
    case 0x18:
        reg = v;
        a.regs.lineCompare = (a.regs.lineCompare & ~0xFFull) | v;
        break;
    default:   // 00h, 02h-05h, 10h, 14h, 16h: stored, no rebuild
        reg = v;
        break;
    }
}

uint32_t ReadCrtcData(uint32_t, uint32_t) {
    const uint8_t index = A().crtc.index;
    if (index <= 0x18) return A().crtc.reg[index];
    return SVGA_Hooks.readCrtcExt ? SVGA_Hooks.readCrtcExt(index) : 0;
}

}  // namespace

uint32_t VGA_ReadInputStatus1(uint32_t, uint32_t) {
    VGA_AdapterState& a = A();
    // Reading this port resets the attribute controller's flip-flop, so that the next write there
    // is taken as an index. Programs depend on this side effect even when they ignore the status.
    a.attr.flipFlop = false;
    a.tandy.gateFlipFlop = false;
    const VGA_ScanState& s = a.scan;
    const double t = PIC_CurrentMs() - s.frameStartMs;
    uint32_t v = 0;
    if (t >= s.vRetraceStartMs && t <= s.vRetraceEndMs) v |= 0x08;
    // Below the last displayed line bit 0 stays set; above it the bit follows the position within
    // the line. With a period of 0.032 ms and t = 1.0 ms, 31 whole lines have passed and u is
    // 0.008 ms.
    if (t >= s.displayEndMs) {
        v |= 0x01;
    } else if (s.linePeriodMs > 0) {
        const double u = std::fmod(t, s.linePeriodMs);
        if (u >= s.hBlankStartMs && u <= s.hBlankEndMs) v |= 0x01;
    }
    return v;
}

// Port 3C2h is two registers, one for writing and another for reading. The CRTC ports are not
// installed here: they appear with the first write to the miscellaneous output.
void VGA_MiscInstall() {
    IO_SetWriteProcs(0x3C2, WriteMiscOutput, IO_WIDTH_BYTE);
    IO_SetReadProcs(0x3C2, ReadInputStatus0, IO_WIDTH_BYTE);
    if (VGA_IsVga()) {
        IO_SetReadProcs(0x3CA, ReadFeatureControl, IO_WIDTH_BYTE);
        IO_SetReadProcs(0x3CC, ReadMiscOutput, IO_WIDTH_BYTE);
    } else {
        IO_SetReadProcs(0x3C8, ReadEgaDacIndex, IO_WIDTH_BYTE);
    }
    A().scan.vRetraceFlag = false;
}

void VGA_SeqInstall() {
    IO_SetWriteProcs(0x3C4, WriteSeqIndex, IO_WIDTH_BYTE);
    IO_SetWriteProcs(0x3C5, WriteSeqData, IO_WIDTH_BYTE);
    // EGA registers are write-only, so the read side is installed for VGA alone; the same holds
    // for the graphics controller.
    if (VGA_IsVga()) {
        IO_SetReadProcs(0x3C4, ReadSeqIndex, IO_WIDTH_BYTE);
        IO_SetReadProcs(0x3C5, ReadSeqData, IO_WIDTH_BYTE);
    }
}

void VGA_GctlInstall() {
    IO_SetWriteProcs(0x3CE, WriteGctlIndex, IO_WIDTH_BYTE);
    IO_SetWriteProcs(0x3CF, WriteGctlData, IO_WIDTH_BYTE);
    if (VGA_IsVga()) {
        IO_SetReadProcs(0x3CE, ReadGctlIndex, IO_WIDTH_BYTE);
        IO_SetReadProcs(0x3CF, ReadGctlData, IO_WIDTH_BYTE);
    }
}
