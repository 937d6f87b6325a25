// The S3 accelerator's registers through the 8514-style ports and the memory-mapped window:
// coordinates, counts, colours by the pixel format's register rule, mixes, scissors, the
// multifunction register and the status reads.
#include "video/svga/s3_accel.h"

#include <bitset>
#include <cstring>

#include "chipset/ports.h"
#include "frontend/log.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "video/vga.h"

// Turns guest accesses to the accelerator's ports and memory-mapped offsets into changes of one
// shared register state, which the drawing engine reads when a command starts. Writes go through
// XGA_PortWrite, which masks each value to its field, hands 0x9AE8 and 0x8118 to XGA_RunCommand
// and passes pixel data to XGA_PixelData. Reads go through XGA_PortRead and can change state too:
// colour reads may flip the half-word toggle, and multifunction reads advance the read select. The
// guest must therefore load coordinates, counts, colours and mixes before it writes the command.
XGA_AccelState XGA_Accel;

namespace {

XGA_AccelState& X() { return XGA_Accel; }

// Unlisted ports and offsets log their first write only.
std::bitset<65536> unlisted_logged;
bool crtc_split_logged = false;
uint32_t multifunction_logged = 0;

// The mask keeps the index inside the bitset, whose test() throws for a position past its end.
void LogUnlisted(uint32_t port, uint32_t value, uint32_t width) {
    if (unlisted_logged.test(port & 0xFFFF)) return;
    unlisted_logged.set(port & 0xFFFF);
    GFX_PrintLog("XGA: Wrote to port %x with %x, len %x", port, value, width);
}

VideoModeKind Format() { return VGA_Adapter.s3.accelFormat; }

// In the 32-bit format, misc bit 9 takes the whole value at once; otherwise bit 4 picks the half,
// and each write flips it. With bit 4 clear, writing 0x5678 then 0x1234 leaves 0x12345678. The
// toggle is shared by the four colour registers and by ReadColour, so an access to one register
// changes which half the next access reaches, and writing misc sets it again. A format with no
// case leaves the register as it was.
void WriteColour(uint32_t& reg, uint32_t value) {
    XGA_AccelState& x = X();
    switch (Format()) {
    case VMK_LINEAR_8BPP: reg = value & 0xFF; break;
    case VMK_LINEAR_16BPP: reg = value & 0xFFFF; break;
    case VMK_LINEAR_32BPP:
        if (x.misc & 0x200) reg = value;
        else if (x.misc & 0x10) reg = (reg & 0x0000FFFF) | (value & 0xFFFF) << 16;
        else reg = (reg & 0xFFFF0000) | (value & 0xFFFF);
        x.misc ^= 0x10;
        break;
    default: break;
    }
}

uint32_t ReadColour(uint32_t reg) {
    XGA_AccelState& x = X();
    switch (Format()) {
    case VMK_LINEAR_8BPP: return reg & 0xFF;
    case VMK_LINEAR_16BPP: return reg & 0xFFFF;
    case VMK_LINEAR_32BPP: {
        // A whole-register read returns before the toggle is flipped; only half reads move it.
        if (x.misc & 0x200) return reg;
        const uint32_t half = (x.misc & 0x10) ? reg >> 16 : reg & 0xFFFF;
        x.misc ^= 0x10;
        return half;
    }
    default: return 0;
    }
}

void Multifunction(uint32_t value) {
    XGA_AccelState& x = X();
    // The top four bits of the word pick the register and the low twelve are its data: 0x427F sets
    // the right scissor to 0x27F, or 639.
    const uint32_t index = value >> 12;
    const uint16_t data = value & 0xFFF;
    switch (index) {
    case 0x0: x.minorCount = data; break;
    case 0x1: x.scissorsTop = data; break;
    case 0x2: x.scissorsLeft = data; break;
    case 0x3: x.scissorsBottom = data; break;
    case 0x4: x.scissorsRight = data; break;
    case 0xA: x.pixelControl = data; break;
    case 0xD: x.misc2 = data; break;
    case 0xE: x.misc = data; break;
    case 0xF: x.readSelect = data; break;
    // A dword value can give an index above 15, which lands here; masking it keeps the shift
    // within the 32-bit log mask.
    default:
        // Logged once per index, as an unlisted port is.
        if (!(multifunction_logged & (1u << (index & 0xF)))) {
            multifunction_logged |= 1u << (index & 0xF);
            GFX_PrintLog("XGA: Unhandled multifunction command %x", index);
        }
        break;
    }
}

uint32_t MultifunctionRead() {
    XGA_AccelState& x = X();
    // The select moves on after each read, so a guest sets it once through index 0xF and then
    // reads the registers in sequence. Selects without a register read as 0 but still advance.
    const uint16_t select = x.readSelect++;
    switch (select) {
    case 0: return x.minorCount;
    case 1: return x.scissorsTop;
    case 2: return x.scissorsLeft;
    case 3: return x.scissorsBottom;
    case 4: return x.scissorsRight;
    case 5: return x.pixelControl;
    case 6: return x.misc;
    case 10: return x.misc2;
    default: return 0;
    }
}

constexpr uint32_t MMIO_CRTC_INDEX = 0x83D4, MMIO_CRTC_DATA = 0x83D5, MMIO_STATUS = 0x83DA;

// The memory-mapped CRTC takes bytes; wider accesses are split, lowest address first.
bool IsMmioCrtc(uint32_t port, uint32_t width) {
    // True when the access overlaps either CRTC byte, even if it starts below them. A dword at
    // 0x83D2 covers up to 0x83D5 and matches, while a byte at 0x83D3 does not.
    return port + width > MMIO_CRTC_INDEX && port <= MMIO_CRTC_DATA;
}

void LogCrtcSplit(uint32_t port, uint32_t width) {
    if (crtc_split_logged) return;
    crtc_split_logged = true;
    GFX_PrintLog("XGA: %u-byte access to the memory-mapped CRTC at %x split into bytes", width, port);
}

// Charges a status read a five-thousandth of a millisecond of cycles, so polling loops use up
// emulated time. At 20000 cycles per ms that is 4 cycles, taken only while at least 12 remain in
// the slice. The same amount goes into io_delay_removed, so both counters must change together.
void PortDelay() {
    const int32_t delay = cycles_per_ms / 5000;
    if (cycles_left_slice >= 3 * delay) {
        cycles_left_slice -= delay;
        io_delay_removed += delay;
    }
}

uint32_t PortWriteMask(uint32_t width) { return width == 1 ? 0xFF : width == 2 ? 0xFFFF : 0xFFFFFFFF; }

void Register(uint32_t port, bool read) {
    IO_SetWriteProcs(port, XGA_PortWrite, IO_WIDTH_ALL);
    if (read) IO_SetReadProcs(port, XGA_PortRead, IO_WIDTH_ALL);
}

}  // namespace

void XGA_InstallPorts() {
    if (machine_kind != MK_VGA) return;
    std::memset(&XGA_Accel, 0, sizeof(XGA_Accel));
    // The widest 12-bit limits, so nothing is clipped on the right or bottom until the guest sets
    // its own scissors.
    XGA_Accel.scissorsRight = XGA_Accel.scissorsBottom = 0x0FFF;
    static constexpr uint16_t kPorts[] = {
        0x42E8, 0x82E8, 0x82E9, 0x86E8, 0x86E9, 0x8AE8, 0x8EE8, 0x8EE9, 0x92E8, 0x92E9, 0x96E8,
        0x96E9, 0x9AE8, 0x9AE9, 0x9EE8, 0x9EE9, 0xA2E8, 0xA6E8, 0xA6E9, 0xAAE8, 0xAAE9, 0xAEE8,
        0xAEE9, 0xB2E8, 0xB2E9, 0xB6E8, 0xBAE8, 0xBAE9, 0xBEE8, 0xBEE9, 0xE2E0, 0xE2E8, 0xE2EA};
    for (uint16_t p : kPorts) Register(p, true);
    Register(0x46E8, false);
    Register(0x4AE8, false);
}

void XGA_ResetLog() {
    unlisted_logged.reset();
    crtc_split_logged = false;
    multifunction_logged = 0;
}

void XGA_PortWrite(uint32_t port, uint32_t value, uint32_t width) {
    XGA_AccelState& x = X();
    const uint32_t hi = value >> 16;
    const bool dword = width == 4;
    if (IsMmioCrtc(port, width)) {
        // A word at the index port is the usual index and data pair, so it is split without a log
        // message.
        if (width > 1 && !(port == MMIO_CRTC_INDEX && width == 2)) LogCrtcSplit(port, width);
        // Ascending order matters: the index must be selected before its data arrives. The word
        // 0x5A11 at 0x83D4 writes 0x11 to 0x3D4, then 0x5A to 0x3D5.
        for (uint32_t i = 0; i < width; ++i) {
            const uint32_t at = port + i, byte = (value >> (8 * i)) & 0xFF;
            if (at == MMIO_CRTC_INDEX) IO_WriteByte(0x3D4, byte);
            else if (at == MMIO_CRTC_DATA) IO_WriteByte(0x3D5, byte);
            else LogUnlisted(at, byte, 1);
        }
        return;
    }
    switch (port) {
    case 0x82E8: x.currentY = value & 0xFFF; break;
    case 0x86E8:
    case 0x8102: x.currentX = value & 0xFFF; break;
    case 0x8100:
        x.currentY = value & 0xFFF;
        // The paired offsets take a second register from the upper half of a dword: 0x00640032 at
        // 0x8100 sets y to 50 and x to 100. Narrower writes leave the second register alone.
        if (dword) x.currentX = hi & 0xFFF;
        break;
    // Destinations keep 14 bits, not 12, because line commands read these fields as signed 14-bit
    // steps.
    case 0x8AE8: x.destY = value & 0x3FFF; break;
    case 0x8108:
        x.destY = value & 0x3FFF;
        if (dword) x.destX = hi & 0x3FFF;
        break;
    case 0x8EE8:
    case 0x810A: x.destX = value & 0x3FFF; break;
    case 0x92E8:
    case 0x8110: x.errorTerm = value & 0x3FFF; break;
    case 0x96E8:
    case 0x814A: x.majorCount = value & 0xFFF; break;
    case 0x8148:
        x.minorCount = value & 0xFFF;
        if (dword) x.majorCount = hi & 0xFFF;
        break;
    case 0x9AE8:
    case 0x8118: XGA_RunCommand(value, width); break;
    case 0xA2E8: WriteColour(x.background, value); break;
    case 0xA6E8: WriteColour(x.foreground, value); break;
    case 0xAAE8: WriteColour(x.writeMask, value); break;
    case 0xAEE8: WriteColour(x.readMask, value); break;
    // The memory-mapped colour offsets store the full value, bypassing the format rule and leaving
    // the half-word toggle untouched.
    case 0x8120: x.background = value; break;
    case 0x8124: x.foreground = value; break;
    case 0x8128: x.writeMask = value; break;
    case 0x812C: x.readMask = value; break;
    case 0xB2E8:
        if (!unlisted_logged.test(port)) {
            unlisted_logged.set(port);
            GFX_PrintLog("COLOR_CMP not implemented");
        }
        break;
    case 0xB6E8: x.backgroundMix = static_cast<uint16_t>(value); break;
    case 0xBAE8:
    case 0x8136: x.foregroundMix = static_cast<uint16_t>(value); break;
    case 0x8134:
        x.backgroundMix = static_cast<uint16_t>(value);
        if (dword) x.foregroundMix = static_cast<uint16_t>(hi);
        break;
    case 0x8138:
        x.scissorsTop = value & 0xFFF;
        if (dword) x.scissorsLeft = hi & 0xFFF;
        break;
    case 0x813A: x.scissorsLeft = value & 0xFFF; break;
    case 0x813C:
        x.scissorsBottom = value & 0xFFF;
        if (dword) x.scissorsRight = hi & 0xFFF;
        break;
    case 0x813E: x.scissorsRight = value & 0xFFF; break;
    case 0x8140:
        x.pixelControl = static_cast<uint16_t>(value);
        if (dword) x.misc2 = hi & 0xFFF;
        break;
    case 0x8144:
        x.misc = static_cast<uint16_t>(value);
        if (dword) x.readSelect = hi & 7;
        break;
    case 0xBEE8: Multifunction(value); break;
    default:
        if (port == 0xE2E8 || port <= 0x4000) {
            // Clearing newRow makes the row-end test apply to the first pixel of this write. Left
            // set, a row one pixel wide would run on to a second pixel.
            x.transfer.newRow = 0;
            XGA_PixelData(value, width);
        } else {
            LogUnlisted(port, value, width);
        }
        break;
    }
}

uint32_t XGA_PortRead(uint32_t port, uint32_t width) {
    XGA_AccelState& x = X();
    if (IsMmioCrtc(port, width)) {
        if (width > 1) LogCrtcSplit(port, width);
        uint32_t value = 0;
        for (uint32_t i = 0; i < width; ++i) {
            const uint32_t at = port + i;
            // Bytes beside the CRTC pair read as 0xFF, so a word at 0x83D5 returns the data byte
            // with 0xFF above it.
            const uint32_t byte = at == MMIO_CRTC_INDEX ? IO_ReadByte(0x3D4) : at == MMIO_CRTC_DATA ? IO_ReadByte(0x3D5) : 0xFF;
            value |= byte << (8 * i);
        }
        return value;
    }
    switch (port) {
    case 0x9AE8:
    // A constant suffices here, since drawing has finished before the guest can read; a pending
    // transfer shows only at 0x9AE9.
    case 0x8118: return 0x0400;
    case 0x9AE9: return x.transfer.waiting ? 0x04 : 0x00;
    case 0x81EC: return 0x7000;
    case 0xA2E8: return ReadColour(x.background);
    case 0xA6E8: return ReadColour(x.foreground);
    case 0xAAE8: return ReadColour(x.writeMask);
    case 0xAEE8: return ReadColour(x.readMask);
    case 0xBEE8: return MultifunctionRead();
    case MMIO_STATUS:
        PortDelay();
        return VGA_ReadInputStatus1(0x3DA, width);
    default: return 0xFFFFFFFFu & PortWriteMask(width);
    }
}
