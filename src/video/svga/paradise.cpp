// The Paradise card: the graphics controller registers PR0A-PR5 (4 KB banks, display start
// bits, the lock), four fixed dot clocks and the chip's part of every mode set.
#include <cstring>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "video/bios/int10.h"
#include "video/bios/int10_local.h"
#include "video/svga/svga.h"
#include "video/vga.h"

namespace {

using int10::InIndexed;
using int10::OutIndexed;

constexpr double REBUILD_MS = 50.0;
constexpr uint32_t ROM_ID_PHYS = 0xC007D;
constexpr uint8_t UNLOCKED = 5;
// In kHz, indexed by the two clock-select bits of the miscellaneous output register.
constexpr uint32_t kClocksKhz[4] = {25175, 28322, 32400, 35900};

struct ParadiseState {
    uint8_t pr0a, pr0b, pr1, pr2, pr3, pr4, pr5;
    uint32_t clockHz[4];
    uint16_t lastMode;
};
ParadiseState pvga;

VGA_AdapterState& A() { return VGA_Adapter; }
// Only the low three bits count, so 0Dh unlocks as well as 05h.
bool Unlocked() { return (pvga.pr5 & 7) == UNLOCKED; }

// PR0A numbers 4 KB steps for reads and writes alike: 16 selects the byte at 64 KB. With PR1 bit 3
// set the present mapping stays in place.
void UpdateBank() {
    if (pvga.pr1 & 0x08) return;   // banking off
    VGA_Banks& b = A().banks;
    b.size = 4 * 1024;
    b.readNumber = b.writeNumber = pvga.pr0a;
    VGA_MapVideoWindow();
}

void WriteGfx(uint32_t index, uint32_t value) {
    const uint8_t v = static_cast<uint8_t>(value);
    // The lock register is handled ahead of the lock test; otherwise a locked card could never be
    // opened.
    if (index == 0x0F) {
        pvga.pr5 = v;
        return;
    }
    if (!Unlocked()) return;
    VGA_DerivedRegs& r = A().regs;
    switch (index) {
    case 0x09: pvga.pr0a = v; UpdateBank(); break;
    case 0x0A: pvga.pr0b = v; UpdateBank(); break;
    // Only bit 3 can be changed; the other bits keep their value from installation.
    case 0x0B: pvga.pr1 = static_cast<uint8_t>((pvga.pr1 & ~0x08) | (v & 0x08)); UpdateBank(); break;
    case 0x0C: pvga.pr2 = v; break;
    case 0x0D:
        pvga.pr3 = v;
        // Bits 3-4 become address bits 16-17: 08h * 2000h = 10000h. The low 16 bits belong to the
        // standard registers and are kept.
        r.displayStart = (r.displayStart & 0xFFFF) | static_cast<uint64_t>(v & 0x18) * 0x2000;
        r.cursorLocation = (r.cursorLocation & 0xFFFF) | static_cast<uint64_t>(v & 0x18) * 0x2000;
        break;
    case 0x0E: pvga.pr4 = v; break;
    default: break;
    }
}

uint32_t ReadGfx(uint32_t index) {
    if (index == 0x0F) return pvga.pr5;
    if (!Unlocked()) return 0;
    switch (index) {
    case 0x09: return pvga.pr0a;
    case 0x0A: return pvga.pr0b;
    case 0x0B: return pvga.pr1;
    case 0x0C: return pvga.pr2;
    case 0x0D: return pvga.pr3;
    case 0x0E: return pvga.pr4;
    default: return 0;
    }
}

void ProgramClock(uint32_t index, uint32_t khz) {
    if (index > 3) return;
    pvga.clockHz[index] = khz * 1000;
    VGA_RequestRedrawSetup(REBUILD_MS);
}

// A miscellaneous output value of 67h gives (67h >> 2) & 3 = 1, the second clock.
uint32_t ReadClock() { return pvga.clockHz[(A().miscOutput >> 2) & 3]; }
void DetectModeKind() { SVGA_DetectModeKindFor(pvga.lastMode); }

void OutGfx(uint8_t index, uint8_t v) { OutIndexed(0x3CE, index, v); }

// Runs at the end of a mode set. The mode number is stored first because DetectModeKind works from
// it.
void FinishModeSet(uint32_t, void* extras) {
    pvga.lastMode = static_cast<const VGA_ModeSetExtras*>(extras)->mode;
    // Reading PR5 also leaves index 0Fh selected, so the next write to the data port reaches PR5
    // and opens the lock.
    const uint8_t lock = InIndexed(0x3CE, 0x0F);
    IO_WriteByte(0x3CF, UNLOCKED);
    OutGfx(0x09, 0);
    OutGfx(0x0A, 0);
    OutGfx(0x0B, InIndexed(0x3CE, 0x0B) & 0xF7);
    OutGfx(0x0C, 0);
    OutGfx(0x0D, 0);
    OutGfx(0x0E, 0);
    // The old lock goes back last, as the writes above would be dropped on a locked card.
    OutGfx(0x0F, lock);
    DetectModeKind();
    const bool vga256 = A().kind == VMK_VGA_256;
    A().regs.compatChain4 = vga256 ? 1 : 0;
    // The 256-colour VGA mode wraps at 256 KB; other modes may use all of the memory. This is set
    // before the window is mapped.
    A().memWrap = vga256 ? 256 * 1024 : A().memSize;
    VGA_MapVideoWindow();
}

}  // namespace

// The state is cleared before anything is stored in it, which also leaves PR5 at 0 and the card
// locked.
void PARADISE_InstallHooks() {
    std::memset(&pvga, 0, sizeof(pvga));
    SVGA_DriverHooks& h = SVGA_Hooks;
    h.writeGfxExt = WriteGfx;
    h.readGfxExt = ReadGfx;
    h.finishModeSet = FinishModeSet;
    h.detectModeKind = DetectModeKind;
    h.programClock = ProgramClock;
    h.readClock = ReadClock;
    h.modeFits = SVGA_ModeFitsMemory;
    for (uint32_t i = 0; i < 4; ++i) VGA_ProgramClockPll(i, kClocksKhz[i]);
    A().memSize = A().memWrap = 512 * 1024;
    pvga.pr1 = 0x80;
    std::memcpy(GuestMemoryBase + ROM_ID_PHYS, "VGA=", 4);
    IO_WriteByte(0x3CF, 0x05);   // reaches only a passed-through card: the port has no handler yet
}
