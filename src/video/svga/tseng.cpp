// The Tseng ET4000 and ET3000: extended CRTC, sequencer and attribute registers, the segment
// select port 3CDh, the fixed dot clocks, the chip's part of every mode set and its mode-kind
// detection, which the Paradise card shares.
#include <cstring>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "machine/runloop.h"
#include "video/bios/int10.h"
#include "video/bios/int10_local.h"
#include "video/svga/svga.h"
#include "video/vga.h"

namespace {

using int10::AttrWrite;
using int10::OutIndexed;

constexpr double REBUILD_MS = 50.0;
// Install copies the seven characters of kRomId here in guest memory, without the terminating
// zero.
constexpr uint32_t ROM_ID_PHYS = 0xC0075;
constexpr char kRomId[] = " Tseng ";
// The position in the table is the clock number that ReadClock puts together: bits 0-1 from the
// miscellaneous output register, the higher ones from extended CRTC registers. The ET3000 uses
// just the first eight entries.
constexpr uint32_t kClocksKhz[16] = {25175, 28322, 32400, 35900, 39900, 44700, 31400, 37500,
                                     50000, 56500, 64900, 71900, 79900, 89600, 62800, 74800};

// Registers of both chips; each uses its own indices.
struct TsengState {
    uint8_t crtc[0x40];   // ET4000 31h-37h, 3Fh; ET3000 1Bh-21h, 23h-25h
    uint8_t attr16, attr17, seq6, seq7;
    uint32_t clockHz[16];
    // Mode number of the last mode set. The register bits tested in SVGA_DetectModeKindFor do not
    // tell a standard mode from an extended one, so the number has to be kept.
    uint16_t lastMode;
    bool et3000;
};
TsengState tseng;

VGA_AdapterState& A() { return VGA_Adapter; }

// Tseng overflow (bit 0 blank start, 1 total, 2 display end, 3 sync start, 4 line compare) to
// and from the extended vertical overflow layout.
uint8_t TsengToOverflow(uint8_t v) {
    return static_cast<uint8_t>((v & 0x01 ? OVF_V_BLANK_START : 0) | (v & 0x02 ? OVF_V_TOTAL : 0) |
                                (v & 0x04 ? OVF_V_DISPLAY_END : 0) | (v & 0x08 ? OVF_V_RETRACE_START : 0) |
                                (v & 0x10 ? OVF_V_LINE_COMPARE : 0));
}
uint8_t OverflowToTseng(uint8_t v) {
    return static_cast<uint8_t>((v & OVF_V_BLANK_START ? 0x01 : 0) | (v & OVF_V_TOTAL ? 0x02 : 0) |
                                (v & OVF_V_DISPLAY_END ? 0x04 : 0) | (v & OVF_V_RETRACE_START ? 0x08 : 0) |
                                (v & OVF_V_LINE_COMPARE ? 0x10 : 0));
}

void WriteVerticalOverflow(uint8_t v) { SVGA_WriteVerticalOverflow(TsengToOverflow(v)); }

// Keeps the low 16 bits and replaces everything above them: with bits = 2 and count = 2, 1234h
// becomes 21234h.
void SetHighBits(uint64_t& reg, uint64_t bits, unsigned count) {
    reg = (reg & 0xFFFF) | (bits & ((1u << count) - 1)) << 16;
}

void Et4000WriteCrtc(uint32_t index, uint32_t value) {
    VGA_AdapterState& a = A();
    const uint8_t v = static_cast<uint8_t>(value);
    switch (index) {
    case 0x31:
    case 0x32:
    case 0x34:
    case 0x36: tseng.crtc[index] = v; break;
    case 0x33:
        tseng.crtc[index] = v;
        // Two fields share this register: 06h puts 2 into display start bits 16-17 and 1 into
        // cursor location bits 16-17.
        SetHighBits(a.regs.displayStart, v & 3, 2);
        SetHighBits(a.regs.cursorLocation, (v >> 2) & 3, 2);
        break;
    case 0x35:
        tseng.crtc[index] = v;
        WriteVerticalOverflow(v);
        break;
    case 0x37: {
        // A repeat of the stored value is dropped, so it does not disturb the memWrap that
        // FinishModeSet sets after its own write to 37h.
        if (tseng.crtc[index] == v) break;
        tseng.crtc[index] = v;
        // Bits 0-1 = 0 have no size of their own: the smallest defined one.
        const uint32_t code = (v & 3) ? (v & 3) : 1;
        // Bits 0-1 pick 64, 128 or 256 KB and bit 3 multiplies by four: 0Fh gives 256 KB * 4 = 1
        // MB, 0Dh gives 64 KB * 4 = 256 KB.
        a.memWrap = (64u * 1024 << (code - 1)) * ((v & 0x08) ? 4 : 1);
        VGA_MapVideoWindow();
        break;
    }
    case 0x3F:
        tseng.crtc[index] = v;
        // The whole byte stays in tseng.crtc for reading back; bits 0, 2 and 4 alone go on to the
        // shared overflow byte.
        SVGA_SetOverflow(a.s3.hOverflow, v & 0x15);
        break;
    default: break;
    }
}

uint32_t Et4000ReadCrtc(uint32_t index) {
    return (index >= 0x31 && index <= 0x37) || index == 0x3F ? tseng.crtc[index] : 0;
}

void Et3000WriteCrtc(uint32_t index, uint32_t value) {
    VGA_AdapterState& a = A();
    const uint8_t v = static_cast<uint8_t>(value);
    if ((index >= 0x1B && index <= 0x21) || index == 0x24) {
        tseng.crtc[index] = v;
    } else if (index == 0x23) {
        tseng.crtc[index] = v;
        // The order is the reverse of ET4000 register 33h: bit 1 is display start bit 16 and bit 0
        // is cursor location bit 16.
        SetHighBits(a.regs.displayStart, (v >> 1) & 1, 1);
        SetHighBits(a.regs.cursorLocation, v & 1, 1);
    } else if (index == 0x25) {
        tseng.crtc[index] = v;
        WriteVerticalOverflow(v);
    }
}

uint32_t Et3000ReadCrtc(uint32_t index) {
    return (index >= 0x1B && index <= 0x21) || (index >= 0x23 && index <= 0x25) ? tseng.crtc[index] : 0;
}

void WriteSeq(uint32_t index, uint32_t value) {
    if (index == 6) tseng.seq6 = static_cast<uint8_t>(value);
    else if (index == 7) tseng.seq7 = static_cast<uint8_t>(value);
}
uint32_t ReadSeq(uint32_t index) { return index == 6 ? tseng.seq6 : index == 7 ? tseng.seq7 : 0; }
void WriteAttr(uint32_t index, uint32_t value) {
    if (index == 0x16) tseng.attr16 = static_cast<uint8_t>(value);
    else if (index == 0x17) tseng.attr17 = static_cast<uint8_t>(value);
}
uint32_t ReadAttr(uint32_t index) { return index == 0x16 ? tseng.attr16 : index == 0x17 ? tseng.attr17 : 0; }

// Low four bits are the write bank, high four the read bank: 21h writes to bank 1 and reads from
// bank 2. The window is mapped again once both are stored.
void Et4000WriteSegment(uint32_t, uint32_t value, uint32_t) {
    VGA_Banks& b = A().banks;
    b.writeNumber = value & 0x0F;
    b.readNumber = (value >> 4) & 0x0F;
    VGA_MapVideoWindow();
}
uint32_t Et4000ReadSegment(uint32_t, uint32_t) { return A().banks.readNumber * 16u + A().banks.writeNumber; }

// Three bits for each bank and bit 6 for the bank size: 4Ah means write bank 2, read bank 1, 64 KB
// banks. Et3000ReadSegment puts the same byte together again from these fields.
void Et3000WriteSegment(uint32_t, uint32_t value, uint32_t) {
    VGA_Banks& b = A().banks;
    b.writeNumber = value & 0x07;
    b.readNumber = (value >> 3) & 0x07;
    b.size = (value & 0x40) ? 64 * 1024 : 128 * 1024;
    VGA_MapVideoWindow();
}
uint32_t Et3000ReadSegment(uint32_t, uint32_t) {
    const VGA_Banks& b = A().banks;
    return b.readNumber * 8u + b.writeNumber + (b.size != 128 * 1024 ? 0x40 : 0);
}

// Fills clockHz in hertz from a value in kilohertz; an index beyond the chip's clocks is ignored.
// The rebuild is requested even if the clock is not the selected one.
void ProgramClock(uint32_t index, uint32_t khz) {
    if (index >= (tseng.et3000 ? 8u : 16u)) return;
    tseng.clockHz[index] = khz * 1000;
    VGA_RequestRedrawSetup(REBUILD_MS);
}

uint32_t ReadClock() {
    const uint32_t misc = (A().miscOutput >> 2) & 3;
    if (tseng.et3000) return tseng.clockHz[((tseng.crtc[0x24] >> 1) & 1) * 4 + misc];
    // Clock 10 (1010b) is 31h bit 6 set, 34h bit 1 clear and 2 in the miscellaneous output field:
    // 8 + 0 + 2.
    return tseng.clockHz[((tseng.crtc[0x31] >> 6) & 1) * 8 + ((tseng.crtc[0x34] >> 1) & 1) * 4 + misc];
}

bool Et3000ModeFits(uint16_t mode) { return mode != 0x2F && mode <= 0x37 && SVGA_ModeFitsMemory(mode); }

void DetectModeKind() { SVGA_DetectModeKindFor(tseng.lastMode); }

// Attribute registers 16h and 17h = 0; the controller takes index and data at 3C0h.
void AttrZero(uint32_t crtc) {
    // Reading the status port, 3DAh for a CRTC at 3D4h, makes the attribute controller take the
    // next write to 3C0h as an index. Without it the first write could land as data.
    IO_ReadByte(crtc + 6);
    for (uint8_t i : {0x16, 0x17}) AttrWrite(i, 0);
}

// The fixed clock nearest a mode's dot rate; bits 0-1 of the index go to the miscellaneous
// output register, the rest stay with the caller.
uint32_t ChooseClock(const VGA_ModeSetExtras& e, uint32_t clocks) {
    // For example hTotal 100 and vTotal 525 give 25,200,000, and the nearest clock is number 0 at
    // 25,175,000 Hz.
    const int64_t target = static_cast<int64_t>(e.hTotal) * e.vTotal * 480;
    // Clock 1 stays chosen if no clock lies within 100 MHz of the target. On a tie the lower
    // number wins, since only a smaller distance replaces it.
    uint32_t best = 1;
    int64_t nearest = 100000000;
    for (uint32_t i = 0; i < clocks; ++i) {
        const int64_t d = tseng.clockHz[i] > target ? tseng.clockHz[i] - target : target - tseng.clockHz[i];
        if (d < nearest) {
            nearest = d;
            best = i;
        }
    }
    // The register is read at 3CCh but written at 3C2h; all bits outside the clock field 2-3 are
    // kept.
    IO_WriteByte(0x3C2, static_cast<uint8_t>((IO_ReadByte(0x3CC) & ~0x0Cu) | (best & 3) << 2));
    return best;
}

// Both chips' part of a mode set, through the ports: bank 0, the overflow bits, the extended
// registers cleared, and for the extended modes the nearest fixed clock.
void FinishModeSet(uint32_t crtc, void* extras) {
    const VGA_ModeSetExtras& e = *static_cast<const VGA_ModeSetExtras*>(extras);
    const bool et3000 = tseng.et3000;
    tseng.lastMode = e.mode;
    if (et3000) {
        IO_WriteByte(0x3CD, 0x40);   // 64 KB banks
        OutIndexed(crtc, 0x25, OverflowToTseng(e.verticalOverflow));
        for (uint8_t i : {0x21, 0x23, 0x24}) OutIndexed(crtc, i, 0);
    } else {
        IO_WriteByte(0x3CD, 0x00);
        OutIndexed(crtc, 0x3F, e.horizontalOverflow & 0x15);
        OutIndexed(crtc, 0x35, OverflowToTseng(e.verticalOverflow));
        for (uint8_t i : {0x31, 0x32, 0x33, 0x34, 0x36}) OutIndexed(crtc, i, 0);
        const uint32_t size = A().memSize;
        // These values decode in Et4000WriteCrtc to 1 MB, 512 KB and 256 KB.
        OutIndexed(crtc, 0x37, size == 1024 * 1024 ? 0x0F : size == 512 * 1024 ? 0x0E : 0x0D);
    }
    OutIndexed(0x3C4, 6, 0);
    OutIndexed(0x3C4, 7, et3000 ? 0x40 : 0);
    AttrZero(crtc);
    if (e.mode > 0x13) {
        const uint32_t i = ChooseClock(e, et3000 ? 8 : 16);
        // The upper clock bits go in after the registers were cleared above. Standard modes skip
        // this, so those bits stay 0 and ReadClock picks among clocks 0-3.
        uint8_t& r = tseng.crtc[et3000 ? 0x24 : 0x34];
        r = static_cast<uint8_t>((r & ~0x02u) | ((i >> 2) & 1) << 1);
        if (!et3000) tseng.crtc[0x31] = static_cast<uint8_t>((tseng.crtc[0x31] & 0x3F) | ((i >> 3) & 1) << 6);
    }
    DetectModeKind();
    A().regs.compatChain4 = 0;
    // Set outright, because the write to 37h leaves memWrap alone when the value is unchanged and
    // the ET3000 has no such register.
    A().memWrap = A().memSize;
    VGA_MapVideoWindow();
}

void Install(bool et3000) {
    std::memset(&tseng, 0, sizeof(tseng));
    tseng.et3000 = et3000;
    SVGA_DriverHooks& h = SVGA_Hooks;
    h.writeCrtcExt = et3000 ? Et3000WriteCrtc : Et4000WriteCrtc;
    h.readCrtcExt = et3000 ? Et3000ReadCrtc : Et4000ReadCrtc;
    h.writeSeqExt = WriteSeq;
    h.readSeqExt = ReadSeq;
    h.writeAttrExt = WriteAttr;
    h.readAttrExt = ReadAttr;
    h.finishModeSet = FinishModeSet;
    h.detectModeKind = DetectModeKind;
    h.programClock = ProgramClock;
    h.readClock = ReadClock;
    h.modeFits = et3000 ? Et3000ModeFits : SVGA_ModeFitsMemory;
    // Runs after et3000 and the hooks are set: clockHz is filled by ProgramClock alone, which
    // takes its index limit from et3000.
    for (uint32_t i = 0; i < (et3000 ? 8u : 16u); ++i) VGA_ProgramClockPll(i, kClocksKhz[i]);
    IO_SetReadProcs(0x3CD, et3000 ? Et3000ReadSegment : Et4000ReadSegment, IO_WIDTH_BYTE);
    IO_SetWriteProcs(0x3CD, et3000 ? Et3000WriteSegment : Et4000WriteSegment, IO_WIDTH_BYTE);
    A().memSize = A().memWrap = et3000 ? 512 * 1024 : 1024 * 1024;
    std::memcpy(GuestMemoryBase + ROM_ID_PHYS, kRomId, sizeof(kRomId) - 1);
}

}  // namespace

void ET4000_InstallHooks() { Install(false); }
void ET3000_InstallHooks() { Install(true); }

bool SVGA_ModeFitsMemory(uint16_t mode) { return INT10_ModeMemoryNeed(mode) < A().memSize; }

void SVGA_SetOverflow(uint8_t& reg, uint8_t v) {
    // Compared before the store, while the old value is still there. 05h to 04h changes bit 0 and
    // asks for a rebuild; 04h to 00h does not.
    const bool timing = (reg ^ v) & 0x03;
    reg = v;
    if (timing) VGA_RequestRedrawSetup(REBUILD_MS);
}

void SVGA_WriteVerticalOverflow(uint8_t v) {
    VGA_AdapterState& a = A();
    // The flag has to be 40h for the shift by 4 to land on bit 10, the bit cleared just before it.
    a.regs.lineCompare = (a.regs.lineCompare & ~0x400ull) | static_cast<uint64_t>(v & OVF_V_LINE_COMPARE) << 4;
    SVGA_SetOverflow(a.s3.vOverflow, v);
}

void SVGA_DetectModeKindFor(uint16_t mode) {
    const VGA_AdapterState& a = A();
    VideoModeKind kind;
    // The order of the tests matters: text wins over every graphics bit, then 256 colours, then
    // the CGA shift mode, then the memory map at B8000h. Mode numbers below 14h get the standard
    // kinds; with bit 6 set, 13h is VMK_VGA_256 and 2Eh is VMK_LINEAR_8BPP.
    if (!(a.attr.modeControl & 0x01)) kind = VMK_TEXT;
    else if (a.gctl.mode & 0x40) kind = mode < 0x14 ? VMK_VGA_256 : VMK_LINEAR_8BPP;
    else if (a.gctl.mode & 0x20) kind = VMK_CGA_4COLOR;
    else if (((a.gctl.misc >> 2) & 3) == 3) kind = VMK_CGA_2COLOR;
    else kind = mode < 0x14 ? VMK_EGA_PLANAR : VMK_LINEAR_4BPP;
    VGA_ChangeModeKind(kind);
}
