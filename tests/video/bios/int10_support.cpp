/*
 * Runs the video BIOS from tests and looks at its effects. CallInt10 loads the guest registers,
 * calls the dispatcher directly and collects the result, while the register readers go through the
 * same ports a guest would use and so move the index registers. PortRecorder hooks ports and
 * gathers writes through one file-wide pointer, so only the recorder built last receives them.
 */
#include "video/bios/int10_support.h"

#include <gtest/gtest.h>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "processor/cpu.h"
#include "video/bios/int10.h"

namespace {
// Placed in the upper half of each 32-bit register, so a service that writes more than 16 bits is
// caught after the call.
constexpr uint32_t MARK = 0xA5A50000;
PortRecorder* recorder = nullptr;

void RecordWrite(uint32_t port, uint32_t value, uint32_t width) {
    // The handlers stay installed after the recorder is gone; the null check then drops the write.
    if (recorder) recorder->writes.push_back({port, value, width});
}
}  // namespace

Int10Regs CallInt10(const Int10Regs& in) {
    guest_regs.eax = MARK | in.ax;
    guest_regs.ebx = MARK | in.bx;
    guest_regs.ecx = MARK | in.cx;
    guest_regs.edx = MARK | in.dx;
    guest_regs.ebp = MARK | in.bp;
    guest_regs.edi = MARK | in.di;
    guest_segs.selector[SEG_ES] = in.es;
    // The base is stored apart from the selector, so both must be set: 2000h gives 20000h.
    guest_segs.base[SEG_ES] = static_cast<uint32_t>(in.es) << 4;
    INT10_Dispatch();
    Int10Regs out;
    out.ax = static_cast<uint16_t>(guest_regs.eax);
    out.bx = static_cast<uint16_t>(guest_regs.ebx);
    out.cx = static_cast<uint16_t>(guest_regs.ecx);
    out.dx = static_cast<uint16_t>(guest_regs.edx);
    out.bp = static_cast<uint16_t>(guest_regs.ebp);
    out.di = static_cast<uint16_t>(guest_regs.edi);
    out.es = static_cast<uint16_t>(guest_segs.selector[SEG_ES]);
    for (uint32_t r : {guest_regs.eax, guest_regs.ebx, guest_regs.ecx, guest_regs.edx, guest_regs.ebp, guest_regs.edi})
        if ((r & 0xFFFF0000) != MARK) ADD_FAILURE() << "a register's upper half changed";
    if (guest_segs.base[SEG_ES] != static_cast<uint32_t>(out.es) << 4) ADD_FAILURE() << "ES base differs from ES";
    return out;
}

Int10Regs CallInt10(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx) {
    Int10Regs r;
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    return CallInt10(r);
}

uint8_t SeqRead(uint8_t index) {
    IO_WriteByte(0x3C4, index);
    return IO_ReadByte(0x3C5);
}
uint8_t GcRead(uint8_t index) {
    IO_WriteByte(0x3CE, index);
    return IO_ReadByte(0x3CF);
}
uint8_t CrtcReadAt(uint16_t port, uint8_t index) {
    IO_WriteByte(port, index);
    return IO_ReadByte(port + 1);
}
uint8_t AttrReadBack(uint8_t index) {
    // Reading 3DAh makes the next write to 3C0h an index. Bit 5 in that index keeps the palette
    // connected to the display.
    IO_ReadByte(0x3DA);
    IO_WriteByte(0x3C0, index | 0x20);
    const uint8_t v = IO_ReadByte(0x3C1);
    IO_ReadByte(0x3DA);
    return v;
}
std::vector<uint8_t> GuestBytes(uint32_t address, size_t count) {
    std::vector<uint8_t> v(count);
    for (size_t i = 0; i < count; ++i) v[i] = MEMORY_ReadByte(static_cast<uint32_t>(address + i));
    return v;
}

PortRecorder::PortRecorder(std::vector<uint32_t> ports) {
    recorder = this;
    for (uint32_t p : ports) IO_SetWriteProcs(p, RecordWrite, IO_WIDTH_BYTE | IO_WIDTH_WORD);
}

PortRecorder::~PortRecorder() { recorder = nullptr; }

int PortRecorder::LastByte(uint32_t port) const {
    for (auto it = writes.rbegin(); it != writes.rend(); ++it) {
        if (it->width == 1 && it->port == port) return static_cast<int>(it->value & 0xFF);
        // A word write also reaches the next port: its high byte counts as the last byte of port +
        // 1. The newest write is searched first.
        if (it->width == 2 && it->port + 1 == port) return static_cast<int>(it->value >> 8);
        if (it->width == 2 && it->port == port) return static_cast<int>(it->value & 0xFF);
    }
    return -1;
}

int PortRecorder::Last6845(uint32_t port, uint8_t index) const {
    for (auto it = writes.rbegin(); it != writes.rend(); ++it)
        if (it->width == 2 && it->port == port && (it->value & 0xFF) == index) return static_cast<int>(it->value >> 8);
    return -1;
}
