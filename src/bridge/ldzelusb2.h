// Card bridge: joins the emulated machine to the card on the USB adapter through the card
// library (zellib.h). The run loop calls ZelPoll every 64th pass; every 64th ZelInit call does
// the device work (presence check, or the adapter scan that fills the claim maps and connects
// the card's interrupt lines). A rising card line runs the guest's vector of that line at once,
// past the emulated interrupt controllers.
//
// Everything runs on the emulation thread. Forwarders nest MACHINE_Run inside the caller's pass.
#pragma once
#include <cstdint>

inline constexpr uint32_t ZEL_USB_PORTS = 16;
inline constexpr uint32_t ZEL_SLOTS = 16;
inline constexpr uint32_t ZEL_USBADR_START = 999;     // before the first load attempt
inline constexpr uint32_t ZEL_USBADR_SEARCHING = 1000;  // loading or scanning, no adapter yet
inline constexpr uint32_t ZEL_TYPE_MORLIN = 40;   // ISA card adapter
inline constexpr uint32_t ZEL_TYPE_TESSALY = 72;  // PCMCIA card adapter
// How long a missing or incomplete library is left alone before the next attempt.
inline constexpr uint64_t ZEL_RETRY_MS = 1000;

using ZelForwarder = void (*)();

struct ZelSlot {
    bool         used = false;
    uint32_t     usb_port = 0;
    uint16_t     line = 0;
    ZelForwarder forwarder = nullptr;
};

// Bridge state, readable by tests; only this module writes it.
extern uint32_t usbadr;                    // 999, 1000, then the adapter's port 0-15
extern bool     zel_init;                  // an adapter is connected
extern uint32_t zel_init_cnt;              // ZelInit calls since the library loaded
extern uint32_t usbdev1;                   // device type of the connected adapter
extern uint16_t devirqdma[ZEL_USB_PORTS];  // connected lines per USB port (bit n = line n)
extern uint16_t IrqDmaCur[ZEL_USB_PORTS];  // last status word read per USB port
extern ZelSlot  Isr32[ZEL_SLOTS];
extern const ZelForwarder pIrqIsr[16];     // forwarder per line; null for lines never connected

// Status bit j (0-10) of GetIrqDmaSts is the level of this line.
inline constexpr uint8_t ZEL_STATUS_LINES[11] = {9, 3, 4, 5, 6, 7, 10, 11, 12, 14, 15};

int  vlConnectIrq(uint32_t usb_port, uint16_t line, ZelForwarder forwarder);
int  ZelInit();   // 1 while an adapter is connected
void ZelPoll();

void Irq3isr();
void Irq4isr();
void Irq5isr();
void Irq6isr();
void Irq7isr();
void Irq9isr();
void Irq10isr();
void Irq11isr();
void Irq12isr();
void Irq14isr();
void Irq15isr();

// Test seams, reachable from code only. The loader runs the first ZelInit step (load with the
// retry limit and its messages) against the given file instead of the product's library.
int  ZEL_LoadStepForTests(const char* path);
void ZEL_ResetForTests();                                  // back to the start state, library closed
// The same and the trace switch off, before each machine is built: a fresh machine finds no
// claims, no connected line and the library not yet tried; only the machine builder calls this.
void ZEL_ResetProcessState();
void ZEL_SetVectorRunnerForTests(void (*runner)(uint8_t vector));   // null: the guest's vector
void ZEL_SetHostClockForTests(uint64_t (*clock_ms)());              // null: the host clock
