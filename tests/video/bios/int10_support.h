// Video BIOS test helpers: a machine from the builder (the video harness), INT 10h called with
// chosen guest registers, register reads through the ports, and a recorder of port writes.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "video/video_support.h"

struct Int10Regs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, bp = 0, di = 0, es = 0;
};

// Sets the guest registers (the upper halves keep a marker that must survive), calls the
// dispatcher and returns the registers as it left them.
Int10Regs CallInt10(const Int10Regs& in);
// Shorthand for calls that pass only AX and BX.
Int10Regs CallInt10(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0);

uint8_t SeqRead(uint8_t index);
uint8_t GcRead(uint8_t index);
uint8_t CrtcReadAt(uint16_t port, uint8_t index);
uint8_t AttrReadBack(uint8_t index);   // leaves the palette with the display
std::vector<uint8_t> GuestBytes(uint32_t address, size_t count);

// Records every byte and word written to the given ports (their handlers are replaced for the
// recorder's lifetime; byte writes to a word handler's port arrive as words split by the
// dispatch). Restores nothing: each test builds a fresh machine afterwards.
class PortRecorder {
public:
    explicit PortRecorder(std::vector<uint32_t> ports);
    ~PortRecorder();
    struct Write { uint32_t port, value, width; };
    std::vector<Write> writes;
    // Value of the last byte written to the port, -1 when none.
    int LastByte(uint32_t port) const;
    // 6845 registers as written by word writes (index low, value high) to the index port.
    int Last6845(uint32_t port, uint8_t index) const;
};
