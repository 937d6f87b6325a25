// The S3 Trio64's extended CRTC and sequencer registers: bank and linear window, display start
// and offset extensions, pixel format, clock synthesiser, hardware cursor, and the screen width
// and pixel format the accelerator draws with.
#include <cstring>

#include "chipset/memory.h"
#include "machine/runloop.h"
#include "video/bios/int10.h"
#include "video/svga/svga.h"
#include "video/vga.h"

namespace {

constexpr uint32_t MEMORY_BYTES = 2 * 1024 * 1024;
constexpr uint32_t COMPAT_WRAP_BYTES = 256 * 1024;
constexpr double REBUILD_MS = 50.0;
constexpr uint8_t BANK_UNLOCK = 0x48, PLL_UNLOCK = 0x06;
constexpr uint32_t ROM_ID_PHYS = 0xC003F;
constexpr char kRomId[] = "S3 86C764";

VGA_AdapterState& A() { return VGA_Adapter; }
VGA_S3Regs& S3() { return VGA_Adapter.s3; }

// Remapping is skipped when both numbers already match, so repeated writes of one bank cost
// little.
void SetBanks(uint8_t number) {
    VGA_Banks& b = A().banks;
    if (b.readNumber == number && b.writeNumber == number) return;
    b.readNumber = b.writeNumber = number;
    VGA_MapVideoWindow();
}

// Replaces only the masked bits of the row offset; the bits passed in must lie inside the mask.
// The stride is recomputed only on a real change.
void SetOffsetBits(uint64_t mask, uint64_t bits) {
    uint64_t& offset = A().regs.offset;
    const uint64_t next = (offset & ~mask) | bits;
    if (next == offset) return;
    offset = next;
    VGA_UpdateRowStride();
}

void SetStartBits(uint64_t mask, uint64_t bits) {
    uint64_t& start = A().regs.displayStart;
    start = (start & ~mask) | bits;
}

// Takes three bytes in turn, and a fourth starts again at the first. After the third the index
// rests at 3, so readers have to treat anything above 2 as 0.
void PushColour(uint8_t (&stack)[3], uint8_t& index, uint8_t v) {
    if (index > 2) index = 0;
    stack[index++] = v;
}

// Replaces one byte of the 16-bit window position: C000h with shift 0 and 12h becomes C012h.
void SetWindowByte(unsigned shift, uint8_t v) {
    uint16_t& w = S3().linearWindow;
    const uint16_t next = static_cast<uint16_t>((w & ~(0xFFu << shift)) | static_cast<uint32_t>(v) << shift);
    if (next == w) return;
    w = next;
    VGA_MapLinearWindow();
}

// Several fields are spread over more than one register. Display start bits 16-17 can come from
// 31h or 69h, and bank bits from 35h, 51h or 6Ah; the shared state holds the result, so the last
// write wins.
void WriteCrtc(uint32_t index, uint32_t value) {
    VGA_AdapterState& a = A();
    VGA_S3Regs& s = a.s3;
    const uint8_t v = static_cast<uint8_t>(value);
    switch (index) {
    case 0x31:
        s.memConfig = v;
        // Bit 3 opens all of the memory; without it, addressing wraps at 256 KB with chain-4
        // compatibility on. Both values are set before the mode kind and mapping are refreshed.
        a.regs.compatChain4 = (v & 0x08) ? 0 : 1;
        a.memWrap = (v & 0x08) ? a.memSize : COMPAT_WRAP_BYTES;
        SetStartBits(0x30000, static_cast<uint64_t>(v & 0x30) << 12);
        VGA_DetectModeKind();
        VGA_MapVideoWindow();
        break;
    case 0x35:
        // Ignored unless 38h holds the unlock value. Only the low four bank bits change: bank 12h
        // with 05h written becomes 15h.
        if (s.regLock1 != BANK_UNLOCK) break;
        s.bankHigh = v & 0xF0;
        if ((v & 0x0F) != (a.banks.writeNumber & 0x0F))
            SetBanks(static_cast<uint8_t>((a.banks.writeNumber & 0xF0) | (v & 0x0F)));
        break;
    case 0x38: s.regLock1 = v; break;
    case 0x39: s.regLock2 = v; break;
    case 0x3A: s.misc1 = v; break;
    case 0x40: s.sysConfig = v; break;
    case 0x41: s.biosFlags = v; break;
    case 0x52: s.extBiosFlags1 = v; break;
    case 0x55: s.extDacControl = v; break;
    case 0x58: s.linearControl = v; break;
    case 0x6B: s.extBiosFlags3 = v; break;
    case 0x43:
        // Bit 2 is bit 8 of the row offset and is kept there alone; ReadCrtc puts it back from the
        // offset.
        s.extMode = v & ~0x04;
        SetOffsetBits(0x100, static_cast<uint64_t>(v & 0x04) << 6);
        break;
    case 0x45:
        s.cursor.mode = v;
        S3_ChooseCursorFetcher();
        break;
    case 0x46: s.cursor.originX = static_cast<uint16_t>((s.cursor.originX & 0x00FF) | v << 8); break;
    case 0x47: s.cursor.originX = static_cast<uint16_t>((s.cursor.originX & 0xFF00) | v); break;
    case 0x48: s.cursor.originY = static_cast<uint16_t>((s.cursor.originY & 0x00FF) | v << 8); break;
    case 0x49: s.cursor.originY = static_cast<uint16_t>((s.cursor.originY & 0xFF00) | v); break;
    case 0x4A: PushColour(s.cursor.foreground, s.cursor.foregroundIndex, v); break;
    case 0x4B: PushColour(s.cursor.background, s.cursor.backgroundIndex, v); break;
    case 0x4C: {
        // Counted in 1 KB units. With 2 MB, 7FFh is the last pattern that fits, while 800h is cut
        // to 0.
        const uint16_t start = static_cast<uint16_t>((s.cursor.patternStart & 0x00FF) | (v & 0x0F) << 8);
        // A pattern that would run past the end of video memory keeps only its low byte.
        s.cursor.patternStart = static_cast<uint64_t>(start) * 1024 + 1024 > a.memSize
                                    ? static_cast<uint16_t>(start & 0x00FF)
                                    : start;
        break;
    }
    // Needs no range check in 2 MB: the high part accepted by 4Ch is at most 7, so any low byte
    // still fits.
    case 0x4D: s.cursor.patternStart = static_cast<uint16_t>((s.cursor.patternStart & 0x0F00) | v); break;
    case 0x4E: s.cursor.offsetX = v & 0x3F; break;
    case 0x4F: s.cursor.offsetY = v & 0x3F; break;
    case 0x50:
        s.extSysControl1 = v;
        // The value 2 has no format here and leaves the previous one in force.
        switch ((v >> 4) & 3) {
        case 0: s.accelFormat = VMK_LINEAR_8BPP; break;
        case 1: s.accelFormat = VMK_LINEAR_16BPP; break;
        case 3: s.accelFormat = VMK_LINEAR_32BPP; break;
        default: break;
        }
        // The width code is made of bits 7, 6 and 0; combinations not listed give 1024.
        switch (v & 0xC1) {
        case 0x01: s.accelWidth = 1152; break;
        case 0x40: s.accelWidth = 640; break;
        case 0x80: s.accelWidth = 800; break;
        case 0xC0: s.accelWidth = 1280; break;
        default: s.accelWidth = 1024; break;
        }
        break;
    case 0x51:
        // Only bits 6-7 are stored; the others go to the fields they extend. Writing 15h sets
        // start bit 18, bank bit 4 and offset bit 8, and ReadCrtc gathers them again.
        s.extSysControl2 = v & 0xC0;
        SetStartBits(0xC0000, static_cast<uint64_t>(v & 0x03) << 18);
        SetBanks(static_cast<uint8_t>((a.banks.writeNumber & 0xCF) | (v & 0x0C) << 2));
        SetOffsetBits(0x300, static_cast<uint64_t>(v & 0x30) << 4);
        break;
    case 0x53:
        if (s.extMemControl == v) break;
        s.extMemControl = v;
        VGA_MapVideoWindow();
        break;
    case 0x59: SetWindowByte(8, v); break;
    case 0x5A: SetWindowByte(0, v); break;
    case 0x5D: SVGA_SetOverflow(s.hOverflow, v); break;
    case 0x5E: SVGA_WriteVerticalOverflow(v); break;
    case 0x67:
        s.extMiscControl2 = v;
        VGA_DetectModeKind();
        break;
    case 0x69:
        SetStartBits(0x1F0000, static_cast<uint64_t>(v & 0x1F) << 16);
        break;
    case 0x6A: SetBanks(v & 0x7F); break;
    default: break;
    }
}

uint32_t ReadCrtc(uint32_t index) {
    VGA_AdapterState& a = A();
    VGA_S3Regs& s = a.s3;
    switch (index) {
    case 0x24:
    // Bit 5 is set while the display is on.
    case 0x26: return (a.attr.index & 0x1F) | ((a.attr.displayOff & 1) ? 0 : 0x20);
    case 0x2D: return 0x88;
    case 0x2E: return 0x11;
    case 0x30: return 0xE1;
    case 0x31: return s.memConfig;
    case 0x35: return s.bankHigh | (a.banks.writeNumber & 0x0F);
    case 0x36: return s.memSizeCode;
    case 0x37: return 0x2B;
    case 0x38: return s.regLock1;
    case 0x39: return s.regLock2;
    case 0x3A: return s.misc1;
    case 0x40: return s.sysConfig;
    case 0x41: return s.biosFlags;
    case 0x42: return 0x0D;
    case 0x43: return s.extMode | ((a.regs.offset & 0x100) ? 0x04 : 0);
    case 0x45:
        // This read has a side effect: it restarts both colour stacks, so a program reads 45h
        // before it loads three colour bytes through 4Ah or 4Bh.
        s.cursor.foregroundIndex = s.cursor.backgroundIndex = 0;
        return s.cursor.mode | 0xA0;
    case 0x46: return s.cursor.originX >> 8;
    case 0x47: return s.cursor.originX & 0xFF;
    case 0x48: return s.cursor.originY >> 8;
    case 0x49: return s.cursor.originY & 0xFF;
    // Reading does not advance the index.
    case 0x4A: return s.cursor.foreground[s.cursor.foregroundIndex > 2 ? 0 : s.cursor.foregroundIndex];
    case 0x4B: return s.cursor.background[s.cursor.backgroundIndex > 2 ? 0 : s.cursor.backgroundIndex];
    case 0x50: return s.extSysControl1;
    case 0x51:
        // The reverse of the split made on writing: start bits 18-19 return to bits 0-1, bank bits
        // 4-5 to bits 2-3 and offset bits 8-9 to bits 4-5.
        return static_cast<uint32_t>((a.regs.displayStart >> 18) & 3) | (a.banks.writeNumber & 0x30) >> 2 |
               static_cast<uint32_t>((a.regs.offset >> 4) & 0x30) | s.extSysControl2;
    case 0x52: return s.extBiosFlags1;
    case 0x53: return s.extMemControl;
    case 0x55: return s.extDacControl;
    case 0x58: return s.linearControl;
    case 0x59: return s.linearWindow >> 8;
    case 0x5A: return s.linearWindow & 0xFF;
    case 0x5D: return s.hOverflow;
    case 0x5E: return s.vOverflow;
    case 0x67: return s.extMiscControl2;
    case 0x69: return static_cast<uint32_t>((a.regs.displayStart >> 16) & 0x1F);
    case 0x6A: return a.banks.writeNumber & 0x7F;
    case 0x6B: return s.extBiosFlags3;
    default: return 0;
    }
}

// Post-scaler field of a clock register write: bit 7 with bits 5-6 clear is the divide by 16
// that a read gives for R = 4, so a saved and restored register keeps its clock.
uint8_t PostScaler(uint8_t v) { return (v & 0xE0) == 0x80 ? 4 : (v >> 5) & 3; }

// Register 08h is always writable, since it holds the key; the clock registers above it take a
// write only while it contains 06h.
void WriteSeq(uint32_t index, uint32_t value) {
    VGA_S3Regs& s = S3();
    const uint8_t v = static_cast<uint8_t>(value);
    if (index == 0x08) {
        s.pllUnlock = v;
        return;
    }
    if (index < 0x08 || s.pllUnlock != PLL_UNLOCK) return;
    switch (index) {
    case 0x10:
        // The memory clock takes its two-bit divider field as it is, whereas the dot clock goes
        // through PostScaler.
        s.memClock.r = (v >> 5) & 3;
        s.memClock.n = v & 0x1F;
        break;
    case 0x11: s.memClock.m = v & 0x7F; break;
    case 0x12:
        s.clock[3].r = PostScaler(v);
        s.clock[3].n = v & 0x1F;
        break;
    case 0x13: s.clock[3].m = v & 0x7F; break;
    case 0x15:
        s.clkSynControl2 = v;
        // The frame timing depends on this register, because ReadClock halves the dot clock on bit
        // 4.
        VGA_RequestRedrawSetup(REBUILD_MS);
        break;
    default: break;
    }
}

uint32_t ReadSeq(uint32_t index) {
    const VGA_S3Regs& s = S3();
    // While locked, registers up to 1Ah read as 0 and higher ones return their own index.
    if (index > 0x08 && s.pllUnlock != PLL_UNLOCK) return index <= 0x1A ? 0 : index;
    switch (index) {
    case 0x08: return s.pllUnlock;
    case 0x10: return s.memClock.r * 32u + s.memClock.n;
    case 0x11: return s.memClock.m;
    // R = 4 yields 80h plus N, which PostScaler turns back into 4 when the value is written again.
    case 0x12: return s.clock[3].r * 32u + s.clock[3].n;
    case 0x13: return s.clock[3].m;
    case 0x15: return s.clkSynControl2;
    default: return 0;
    }
}

// Computes (M + 2) * 14318 kHz / ((N + 2) << R). M = 54, N = 2 and R = 1 give 801808 / 8 = 100226
// kHz. The division drops fractions of a kHz before scaling to Hz.
uint32_t PllHz(const VGA_S3Pll& p) {
    return (p.m * 14318u + 28636u) / ((p.n + 2u) << p.r) * 1000u;
}

// Selects 0 and 1 are the fixed VGA clocks, 2 and 3 come from the synthesiser. The halving applies
// to all four: 25175000 becomes 12587500.
uint32_t ReadClock() {
    const VGA_S3Regs& s = S3();
    uint32_t hz;
    switch ((A().miscOutput >> 2) & 3) {
    case 0: hz = 25175000; break;
    case 1: hz = 28322000; break;
    case 2: hz = PllHz(s.clock[2]); break;
    default: hz = PllHz(s.clock[3]); break;
    }
    return (s.clkSynControl2 & 0x10) ? hz / 2 : hz;
}

bool CursorShown() { return S3().cursor.mode & 0x01; }

// The S3 registers sit in the adapter state shared by all cards, so the exported queries below
// test the card first and answer false for any other.
bool IsS3() { return machine_kind == MK_VGA && svga_card == CARD_S3; }

}  // namespace

// Sets the memory size and the fit test that the VESA mode list is built from, so it has to come
// before VESA_BuildRomTables.
void S3_InstallHooks() {
    SVGA_DriverHooks& h = SVGA_Hooks;
    h.writeCrtcExt = WriteCrtc;
    h.readCrtcExt = ReadCrtc;
    h.writeSeqExt = WriteSeq;
    h.readSeqExt = ReadSeq;
    h.readClock = ReadClock;
    h.hwCursorShown = CursorShown;
    h.modeFits = SVGA_ModeFitsMemory;
    A().memSize = A().memWrap = MEMORY_BYTES;
    S3().memSizeCode = 0x9A;
    // The terminating zero is left out, so only the ten visible characters are written to the ROM.
    std::memcpy(GuestMemoryBase + ROM_ID_PHYS, kRomId, sizeof(kRomId) - 1);
}

// Doubling is in force while bit 4 of register 3Ah is clear, which includes a register still at
// zero.
bool S3_Linear8PixelsDoubled() { return IsS3() && !(S3().misc1 & 0x10); }
// Tests the same bit that makes ReadClock return half the rate, so the two agree.
bool S3_DotClockHalved() { return IsS3() && (S3().clkSynControl2 & 0x10); }
bool S3_SplitsAtLineCompareZero() { return IsS3() && A().regs.lineCompare == 0; }
