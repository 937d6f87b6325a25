// Direct serial back-end: received bytes are fetched from the host port one per character time
// while the FIFO has room, so the guest sees them paced at its own line speed; when the guest
// keeps the FIFO full, the host's bytes wait in its buffer (up to "rxdelay:" polls).
#include "chipset/serial/directserial.h"

#include "frontend/log.h"
#include "machine/cmdargs.h"

namespace {
constexpr uint32_t MAX_RX_DELAY_MS = 10000;
constexpr float POLL_MS = 1.0f;
// Bit 16 marks a result that carries a byte, so a received 00h (10000h) differs from nothing
// received (0).
constexpr uint32_t BYTE_PRESENT = 0x10000;
}   // namespace

// An early return leaves no event scheduled and host_ null, which the destructor can still pass to
// HOSTSERIAL_Close.
CDirectSerial::CDirectSerial(unsigned idx, CmdArgs* parameters) : CSerial(idx, parameters) {
    std::string name;
    if (!parameters || !parameters->WithPrefix("realport:", name, false)) return;
    GFX_PrintLog("Serial%d: Opening %s", static_cast<int>(idx + 1), name.c_str());
    if (!HOSTSERIAL_Open(name.c_str(), host_)) {
        GFX_PrintLog("Serial%d: Serial Port \"%s\" could not be opened.", static_cast<int>(idx + 1),
                     name.c_str());
        char text[256];
        HOSTSERIAL_ErrorText(text, sizeof text);
        GFX_PrintLog("%s", text);
        return;
    }
    uint32_t delay = 0;
    // A value above the limit is ignored, not clamped: rx_delay_ stays 0, and the first poll that
    // finds the FIFO still blocked drains the host.
    if (SERIAL_ParseUintParam("rxdelay:", delay, parameters) && delay <= MAX_RX_DELAY_MS)
        rx_delay_ = delay;
    // Has to follow the open, because the host calls it leads to dereference host_.
    ResetRegisters();   // also sets the host line to 9600 8N1 and drives DTR and RTS
    installed = true;
    rx_state_ = RX_IDLE;
    ScheduleEvent(SERIAL_EV_RX_POLL, POLL_MS);
}

CDirectSerial::~CDirectSerial() {
    // Nothing reaches the host between this and the base destructor, which cancels the events.
    HOSTSERIAL_Close(host_);
    host_ = nullptr;
}

// Moves one waiting byte into the receiver and returns false if there was none. The low byte is
// data and the next one holds the line-status error bits: 10841h is 41h with a framing error
// (08h).
bool CDirectSerial::ReceiveFromHost() {
    const uint32_t got = HOSTSERIAL_ReceiveByte(host_);
    if (!(got & BYTE_PRESENT)) return false;
    ReceiveByteWithError(got & 0xff, got >> 8 & 0xff);
    return true;
}

void CDirectSerial::OnDeviceEvent(unsigned type) {
    switch (type) {
    case SERIAL_EV_TX_DONE:
        // An idle receiver also looks for a byte here, without waiting for the next poll.
        if (rx_state_ == RX_IDLE && CanReceive() && ReceiveFromHost()) {
            rx_state_ = RX_RECEIVING;
            ScheduleEvent(SERIAL_EV_RX_STEP, 0.9f * byte_time);
        }
        TransmitDone();
        break;
    case SERIAL_EV_RX_STEP:
        // Each way back to RX_IDLE has used up or cancelled the pending step, so none should
        // arrive in this state.
        if (rx_state_ == RX_IDLE) {
            GFX_PrintLog("internal error in directserial");
        } else if (CanReceive()) {
            blocked_polls_ = 0;
            if (!ReceiveFromHost()) {
                rx_state_ = RX_IDLE;
            } else if (rx_state_ == RX_RECEIVING) {
                ScheduleEvent(SERIAL_EV_RX_STEP, 0.9f * byte_time);
            } else {
                // After a block, bytes follow at 0.65 instead of 0.9 of a character time until the
                // host runs dry or the FIFO fills again.
                rx_state_ = RX_RESUMED;
                ScheduleEvent(SERIAL_EV_RX_STEP, 0.65f * byte_time);
            }
        } else {
            // The host is not read here, so its bytes stay in its own buffer; only the polls count
            // towards rx_delay_.
            rx_state_ = RX_BLOCKED;
            ScheduleEvent(SERIAL_EV_RX_STEP, 0.65f * byte_time);
        }
        break;
    case SERIAL_EV_RX_POLL:
        // Rearmed before anything else, so polling goes on whichever branch is taken.
        ScheduleEvent(SERIAL_EV_RX_POLL, POLL_MS);
        if (rx_state_ == RX_IDLE) {
            if (!CanReceive()) {
                rx_state_ = RX_BLOCKED;
                ScheduleEvent(SERIAL_EV_RX_STEP, 0.9f * byte_time);
            } else if (ReceiveFromHost()) {
                rx_state_ = RX_RECEIVING;
                ScheduleEvent(SERIAL_EV_RX_STEP, 0.9f * byte_time);
            }
        } else if (rx_state_ == RX_BLOCKED) {
            if (CanReceive()) {
                // The retry step is still pending; left in place, it would run beside the new one
                // or arrive in RX_IDLE.
                CancelEvent(SERIAL_EV_RX_STEP);
                blocked_polls_ = 0;
                if (ReceiveFromHost()) {
                    rx_state_ = RX_RESUMED;
                    ScheduleEvent(SERIAL_EV_RX_STEP, 0.65f * byte_time);
                } else {
                    rx_state_ = RX_IDLE;
                }
            } else if (++blocked_polls_ >= rx_delay_) {
                // The guest has held the FIFO full long enough: take what the host has and let
                // it overrun, rather than hold the host's data back without end.
                blocked_polls_ = 0;
                CancelEvent(SERIAL_EV_RX_STEP);
                if (!ReceiveFromHost()) {
                    rx_state_ = RX_IDLE;
                } else {
                    while (ReceiveFromHost()) {
                    }
                    // The backlog is gone, so the normal pace applies, not the catch-up pace of
                    // RX_RESUMED.
                    rx_state_ = RX_RECEIVING;
                    ScheduleEvent(SERIAL_EV_RX_STEP, 0.9f * byte_time);
                }
            }
        }
        break;
    case SERIAL_EV_THR_EMPTY:
        TransmitStarted();
        // With the 0.125 from SendByte, a first byte completes after 1.225 character times; later
        // ones take 1.
        ScheduleEvent(SERIAL_EV_TX_DONE, 1.1f * byte_time);
        break;
    default:
        break;
    }
    if (type == SERIAL_EV_TX_DONE || type == SERIAL_EV_RX_STEP || type == SERIAL_EV_RX_POLL)
        PollModemLines();
}

void CDirectSerial::PollModemLines() {
    const uint8_t lines = HOSTSERIAL_ModemLines(host_);
    SetCTS(lines & 0x10);
    SetDSR(lines & 0x20);
    SetRI(lines & 0x40);
    SetCD(lines & 0x80);
}

void CDirectSerial::DriveRtsDtr(bool rts, bool dtr) {
    HOSTSERIAL_SetRTS(host_, rts);
    HOSTSERIAL_SetDTR(host_, dtr);
}

void CDirectSerial::DriveRts(bool on) { HOSTSERIAL_SetRTS(host_, on); }
void CDirectSerial::DriveDtr(bool on) { HOSTSERIAL_SetDTR(host_, on); }
void CDirectSerial::DriveBreak(bool on) { HOSTSERIAL_SetBreak(host_, on); }

void CDirectSerial::SendByte(uint8_t value, bool first) {
    // A failed write loses the byte, but the events below are still scheduled, so the guest's
    // transmitter does not stall.
    if (!HOSTSERIAL_SendByte(host_, value))
        GFX_PrintLog("Serial%d: COM port error: write failed!", static_cast<int>(index + 1));
    if (first) ScheduleEvent(SERIAL_EV_THR_EMPTY, 0.125f * byte_time);
    else ScheduleEvent(SERIAL_EV_TX_DONE, byte_time);
}

// Divisor 12 gives 9600 baud, and 0 is taken as 115200. A rate the host layer has no constant for,
// such as 23040 from divisor 5, is refused and logged, and the host keeps its previous settings.
void CDirectSerial::ApplyLineSettings(uint16_t divisor, uint8_t lcr) {
    const uint32_t baud = divisor ? 115200u / divisor : 115200u;
    char parity = 'n';
    // Bit 0 of this field enables parity, so the even values all mean none.
    switch (lcr >> 3 & 7) {
    case 1: parity = 'o'; break;
    case 3: parity = 'e'; break;
    case 5: parity = 'm'; break;
    case 7: parity = 's'; break;
    default: break;
    }
    const unsigned data_bits = (lcr & 3) + 5u;
    // Code 0 stands for the one and a half stop bits of 5-bit characters; the host layer sets
    // CSTOPB for it as for 2.
    const unsigned stop_code = !(lcr & 4) ? 1 : data_bits == 5 ? 0 : 2;
    if (!HOSTSERIAL_SetLine(host_, baud, parity, stop_code, data_bits))
        GFX_PrintLog("Serial%d: Desired serial mode not supported (%d,%d,%c,%d)",
                     static_cast<int>(index + 1), static_cast<int>(baud), static_cast<int>(data_bits),
                     parity, static_cast<int>(stop_code));
    DriveRtsDtr(GetRTS(), GetDTR());
}
