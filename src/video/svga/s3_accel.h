// The S3 accelerator: its register state, reached through the 8514-style ports and the
// memory-mapped window (s3_accel.cpp), and the drawing engine that runs its commands
// (s3_draw.cpp). Every command completes inside the register write that starts it.
#pragma once
#include <cstdint>

struct XGA_PixelTransfer {
    uint8_t newRow, waiting;
    uint16_t command;
    uint16_t x, y, startX, startY, endX, endY, width, height;
    uint32_t halfPixel;
    uint64_t bufferState;   // 0 empty, 2 the low half of a 32-bit pixel held
    uint64_t dataWidth;     // transfer width bits (command bits 9-10 << 5) OR the mode kind
};

struct XGA_AccelState {
    uint16_t scissorsLeft, scissorsTop, scissorsRight, scissorsBottom;
    uint32_t readMask, writeMask, foreground, background;
    uint64_t command;
    uint16_t foregroundMix, backgroundMix;   // bits 0-3 function, bits 5-6 source
    uint16_t currentX, currentY;
    uint16_t destX, destY;                   // also the Bresenham diagonal and axial steps
    uint16_t errorTerm, minorCount, majorCount;
    uint16_t pixelControl;                   // bits 6-7: mix select
    uint16_t misc, misc2, readSelect;
    XGA_PixelTransfer transfer;
};
extern XGA_AccelState XGA_Accel;

void XGA_InstallPorts();
// A port or memory-mapped offset, with the access width 1, 2 or 4.
uint32_t XGA_PortRead(uint32_t port, uint32_t width);
void XGA_PortWrite(uint32_t port, uint32_t value, uint32_t width);

// The command register write and pixel data for a pending transfer.
void XGA_RunCommand(uint32_t value, uint32_t width);
void XGA_PixelData(uint32_t value, uint32_t width);
// Back to a fresh process's log state: each message may be logged again.
void XGA_ResetLog();
