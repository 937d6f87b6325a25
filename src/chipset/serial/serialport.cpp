// 16550 UART core shared by all back-ends. Not emulated: the FIFO DMA mode bit, hardware
// flow control (MCR bit 5 only logs), the scratch register's absence on an 8250.
#include "chipset/serial/serialport.h"

#include <cstdio>

#include "chipset/pic.h"
#include "frontend/log.h"
#include "machine/callback.h"
#include "machine/cmdargs.h"
#include "processor/cpu.h"

// Emulates the registers, FIFOs and interrupts of up to four PC serial ports and offers each as a
// DOS device. Guest accesses and timed events both find their port through SERIAL_Ports. A byte to
// send passes through tx_fifo_ to the back-end's SendByte, and the queue moves on through
// TransmitStarted and then TransmitDone; in loopback, timed events take that part. Received bytes
// enter at ReceiveByteWithError and wait in rx_fifo_, with their errors alongside in error_fifo_
// in FIFO mode. Causes for an interrupt gather in waiting_, from which UpdateInterrupt derives the
// IIR and the IRQ line.
CSerial* SERIAL_Ports[SERIAL_PORT_COUNT] = {nullptr, nullptr, nullptr, nullptr};

namespace {

constexpr float BIT_TIME_PER_DIVISOR_MS = 0.0086805559f;   // 1 / 115.2 kHz
constexpr float ERROR_REPORT_DELAY_MS = 1000.0f;
constexpr unsigned RX_TIMEOUT_CHARACTERS = 4;

// Receive trigger levels selected by FCR bits 6-7.
constexpr unsigned RX_THRESHOLDS[4] = {1, 4, 8, 14};

void RunGuestIdle() { CALLBACK_RunIdle(); }
// Called without a null check in WaitFor, so SERIAL_SetIdleProc replaces null with the guest run.
SERIAL_IdleProc idle_proc = RunGuestIdle;

// The port of an address: 3F8h, 2F8h, 3E8h, 2E8h are blocks 7Fh, 5Fh, 7Dh, 5Dh.
CSerial* PortAt(uint32_t port) {
    switch (port >> 3) {
    case 0x7f: return SERIAL_Ports[0];
    case 0x5f: return SERIAL_Ports[1];
    case 0x7d: return SERIAL_Ports[2];
    case 0x5d: return SERIAL_Ports[3];
    default: return nullptr;
    }
}

uint32_t SERIAL_ReadPort(uint32_t port, uint32_t /*width*/) {
    CSerial* p = PortAt(port);
    // The bases are multiples of 8, so the low three bits are the register: 3FAh is block 7Fh,
    // register 2. An address without a port reads as FFh.
    return p ? p->ReadRegister(port & 7) : 0xff;
}

void SERIAL_WritePort(uint32_t port, uint32_t value, uint32_t /*width*/) {
    if (CSerial* p = PortAt(port)) p->WriteRegister(port & 7, value & 0xff);
}

}   // namespace

// ---- FIFO -------------------------------------------------------------------------------------

bool SerialFifo::Add(uint8_t value) {
    if (count_ < size_) {
        // The free slot follows the newest entry and wraps: with size 16, position 14 and 3
        // entries, the byte goes to slot 1.
        buffer_[(position_ + count_) % size_] = value;
        ++count_;
        return true;
    }
    Newest() = value;
    return false;
}

uint8_t SerialFifo::Take() {
    const uint8_t value = buffer_[position_];
    if (count_ == 0) return value;
    --count_;
    // The position stays put when the last entry leaves, so a further Take on the empty FIFO
    // repeats that byte. The next Add then reuses this very slot.
    if (count_ != 0) position_ = (position_ + 1) % size_;
    return value;
}

// ---- port core --------------------------------------------------------------------------------

void SERIAL_EventDispatch(uint64_t value) {
    // Undoes the packing of ScheduleEvent: event 7 on port 2 travels as 30, and 30 & 3 gives 2
    // while 30 >> 2 gives 7. An event whose port is gone is dropped.
    CSerial* port = SERIAL_Ports[value & 3];
    if (port) port->OnEvent(static_cast<unsigned>(value >> 2));
}

// On failure the value is left as it was, so callers can preset a default. Only the leading number
// is parsed; text after it, as in "5x", is ignored.
bool SERIAL_ParseUintParam(const char* prefix, uint32_t& value, CmdArgs* parameters) {
    std::string text;
    if (!parameters || !parameters->WithPrefix(prefix, text, false)) return false;
    unsigned parsed = 0;
    if (std::sscanf(text.c_str(), "%u", &parsed) != 1) return false;
    value = parsed;
    return true;
}

void SERIAL_ResetProcessState() { idle_proc = RunGuestIdle; }

void SERIAL_SetIdleProc(SERIAL_IdleProc proc) { idle_proc = proc ? proc : RunGuestIdle; }

// The index must be 0 to 3, as it selects the table entries. An IRQ outside 2 to 15 falls back to
// the port's default. The registers are not reset here, because ResetRegisters calls back-end
// operations that a subclass cannot yet answer while its base is being constructed.
CSerial::CSerial(unsigned idx, CmdArgs* parameters)
    : index(idx), irq(SERIAL_DEFAULT_IRQS[idx]), byte_time(0) {
    uint32_t value = 0;
    if (SERIAL_ParseUintParam("irq:", value, parameters) && value >= 2 && value <= 15) irq = value;
    error_fifo_.SetSize(1);
    rx_fifo_.SetSize(1);
    tx_fifo_.SetSize(1);
    SERIAL_Ports[idx] = this;
    device = new device_COM(this, idx);
    DOS_RegisterDevice(device);
    const uint16_t base = SERIAL_BASE_PORTS[idx];
    for (unsigned r = 0; r < 8; ++r) {
        read_handlers_[r].Install(base + r, SERIAL_ReadPort, IO_WIDTH_BYTE);
        write_handlers_[r].Install(base + r, SERIAL_WritePort, IO_WIDTH_BYTE);
    }
}

CSerial::~CSerial() {
    DOS_UnregisterDevice(device);   // deletes it
    device = nullptr;
    // Covers the back-end's event types as well as the core's own, so no queued event outlives the
    // port.
    for (unsigned type = 0; type <= SERIAL_EV_RX_TIMEOUT; ++type) CancelEvent(type);
    for (unsigned r = 0; r < 8; ++r) {
        read_handlers_[r].Uninstall();
        write_handlers_[r].Uninstall();
    }
    // The slot is cleared only while it still names this object; a port that has since taken the
    // slot stays registered.
    if (SERIAL_Ports[index] == this) SERIAL_Ports[index] = nullptr;
}

void CSerial::ScheduleEvent(unsigned type, float delay_ms) {
    PIC_QueueEvent(SERIAL_EventDispatch, uint64_t{type} * 4 + index, delay_ms);
}

void CSerial::CancelEvent(unsigned type) {
    PIC_CancelEvents(SERIAL_EventDispatch, uint64_t{type} * 4 + index);
}

// Recomputes the IIR from the sources that are both waiting and enabled. It has to run after each
// change to waiting_ or ier_, which is why RaiseSource and ClearSource end with it. The PIC is
// called only when the result goes from none to some or back, so a second source joining a pending
// one raises no new IRQ.
void CSerial::UpdateInterrupt() {
    const uint8_t active = waiting_ & ier_;
    // Identification priority: line status, receive timeout, data, transmitter empty, modem.
    if (active & SERIAL_SRC_LINE) iir_ = 0x06;
    else if (active & SERIAL_SRC_TIMEOUT) iir_ = 0x0c;
    else if (active & SERIAL_SRC_RX) iir_ = 0x04;
    else if (active & SERIAL_SRC_TX_EMPTY) iir_ = 0x02;
    else if (active & SERIAL_SRC_MODEM) iir_ = 0x00;
    else iir_ = 0x01;
    if (active && !irq_active_) {
        irq_active_ = true;
        // irq_active_ follows the sources even while OUT2 keeps the interrupt from the PIC.
        if (out2_) PIC_RaiseIRQ(irq);
    } else if (!active && irq_active_) {
        irq_active_ = false;
        if (out2_) PIC_LowerIRQ(irq);
    }
}

void CSerial::RecalcByteTime() {
    // A divisor of 0 counts as 1 for the timing only; the back-end still receives the raw value.
    const float bit_time = static_cast<float>(divisor_ ? divisor_ : 1) * BIT_TIME_PER_DIVISOR_MS;
    // Start bit, data bits and one stop bit; a second stop bit adds one. Parity is not counted.
    byte_time = bit_time * static_cast<float>(7 + (lcr_ & 3));
    if (lcr_ & 0x04) byte_time += bit_time;
    ApplyLineSettings(divisor_, lcr_);
}

void CSerial::ArmErrorReport() {
    // The first error starts the delay and later ones only add to the counters, so a burst of
    // errors ends in one log line instead of one per byte.
    if (error_pending_) return;
    error_pending_ = true;
    ScheduleEvent(SERIAL_EV_ERROR_REPORT, ERROR_REPORT_DELAY_MS);
}

uint8_t CSerial::ReadRegister(unsigned reg) {
    const bool dlab = lcr_ & 0x80;
    switch (reg & 7) {
    case 0: return dlab ? divisor_ & 0xff : ReadRBR();
    case 1: return dlab ? divisor_ >> 8 : ReadIER();
    case 2: return ReadIIR();
    case 3: return ReadLCR();
    case 4: return ReadMCR();
    case 5: return ReadLSR();
    case 6: return ReadMSR();
    default: return ReadScratch();
    }
}

void CSerial::WriteRegister(unsigned reg, uint8_t v) {
    const bool dlab = lcr_ & 0x80;
    switch (reg & 7) {
    case 0:
        if (dlab) {
            // Each half of the divisor takes effect as it is written, so the back-end can see a
            // mixed value between the two writes.
            divisor_ = static_cast<uint16_t>((divisor_ & 0xff00) | v);
            RecalcByteTime();
        } else {
            WriteTHR(v);
        }
        break;
    case 1:
        if (dlab) {
            divisor_ = static_cast<uint16_t>((divisor_ & 0x00ff) | v << 8);
            RecalcByteTime();
        } else {
            WriteIER(v);
        }
        break;
    case 2: WriteFCR(v); break;
    case 3: WriteLCR(v); break;
    case 4: WriteMCR(v); break;
    case 5: WriteReserved(v); break;
    case 6: WriteMSR(v); break;
    default: WriteScratch(v); break;
    }
}

// LSR bit 6 tells whether the transmitter is idle. If it is, the byte goes out at once; otherwise
// it queues until TransmitDone fetches it. A write to a full FIFO replaces the newest queued byte
// and counts as an overrun.
void CSerial::WriteTHR(uint8_t v) {
    ClearSource(SERIAL_SRC_TX_EMPTY);
    if (lsr_ & 0x40) {
        // Idle transmitter: the byte stays in the FIFO until the holding register empties.
        tx_guard_ = true;
        tx_fifo_.Add(v);
        lsr_ &= static_cast<uint8_t>(~0x40);
        if (loop_) ScheduleEvent(SERIAL_EV_LOOPBACK_TX, byte_time / 10);
        else SendByte(v, true);
    } else if (!tx_fifo_.Add(v)) {
        ++tx_overruns_;
        ArmErrorReport();
    }
}

void CSerial::WriteIER(uint8_t v) {
    // Enabling the transmitter interrupt while there is nothing to send raises it at once, so a
    // driver can start its output from the interrupt handler.
    if (tx_fifo_.Empty() && (v & 0x02)) waiting_ |= SERIAL_SRC_TX_EMPTY;
    ier_ = v & 0x0f;
    // The receive timeout has no enable bit of its own. It follows the data interrupt in FIFO
    // mode, in bit 4, which ReadIER hides from the guest.
    if (FifoMode() && (v & 0x01)) ier_ |= SERIAL_SRC_TIMEOUT;
    UpdateInterrupt();
}

void CSerial::WriteFCR(uint8_t v) {
    // Switching the mode empties all three FIFOs, because SetSize clears them; the count of errors
    // must go to zero with them.
    if ((v & 1) != (fcr_ & 1)) {
        const unsigned size = (v & 1) ? SerialFifo::CAPACITY : 1;
        error_fifo_.SetSize(size);
        rx_fifo_.SetSize(size);
        tx_fifo_.SetSize(size);
        errors_in_fifo_ = 0;
        if (!(v & 1)) rx_threshold_ = 1;
    }
    fcr_ = v & 0xcf;
    if (v & 0x02) {
        rx_fifo_.Clear();
        // The receive and error FIFOs hold matching entries, so they are cleared together.
        // Clearing one alone would pair later bytes with the wrong errors.
        error_fifo_.Clear();
        errors_in_fifo_ = 0;
    }
    if (v & 0x04) tx_fifo_.Clear();
    // For example, C1h selects entry 3, a level of 14 bytes, and 81h selects entry 2, a level of
    // 8.
    if (FifoMode()) rx_threshold_ = RX_THRESHOLDS[v >> 6 & 3];
}

void CSerial::WriteLCR(uint8_t v) {
    const uint8_t changed = v ^ lcr_;
    lcr_ = v;
    // Bits 0-5 set the character format. Going from 83h to 03h changes only the divisor latch bit,
    // so the line is not set up again.
    if (changed & 0x3f) RecalcByteTime();
    if ((changed & 0x40) && !loop_) DriveBreak(v & 0x40);
}

void CSerial::WriteMCR(uint8_t v) {
    if (v & 0x20) GFX_PrintLog("Warning: tried to activate hardware handshake.");
    const bool dtr = v & 0x01, rts = v & 0x02, out1 = v & 0x04, out2 = v & 0x08, loop = v & 0x10;
    if (loop != loop_) {
        // In loopback the outputs are cut off from the line: the device sees them drop.
        if (loop) DriveRtsDtr(false, false);
        else DriveRtsDtr(rts, dtr);
    }
    if (loop) {
        // Loopback wires DTR to DSR, RTS to CTS, OUT1 to RI and OUT2 to CD.
        if (dtr != dtr_ && !delta_dsr_) { delta_dsr_ = true; RaiseSource(SERIAL_SRC_MODEM); }
        if (rts != rts_ && !delta_cts_) { delta_cts_ = true; RaiseSource(SERIAL_SRC_MODEM); }
        // As with the real ring line, only the fall of OUT1 counts.
        if (!out1 && out1_ && !trailing_ri_) { trailing_ri_ = true; RaiseSource(SERIAL_SRC_MODEM); }
        if (out2 != out2_ && !delta_cd_) { delta_cd_ = true; RaiseSource(SERIAL_SRC_MODEM); }
    } else {
        if (rts != rts_ && dtr != dtr_) DriveRtsDtr(rts, dtr);
        else if (rts != rts_) DriveRts(rts);
        else if (dtr != dtr_) DriveDtr(dtr);
    }
    // OUT2 gates the IRQ driver; a line let go floats high on the ISA bus.
    if (out2 && !out2_ && !irq_active_) PIC_LowerIRQ(irq);
    if (!out2 && out2_ && !irq_active_) PIC_RaiseIRQ(irq);
    // The comparisons above need the previous outputs, so the new ones are stored last.
    dtr_ = dtr;
    rts_ = rts;
    out1_ = out1;
    out2_ = out2;
    loop_ = loop;
}

void CSerial::WriteMSR(uint8_t v) {
    // Sets or clears the change flags directly, without raising the modem interrupt.
    delta_cts_ = v & 1;
    delta_dsr_ = v & 2;
    trailing_ri_ = v & 4;
    delta_cd_ = v & 8;
}

uint8_t CSerial::ReadRBR() {
    const bool had_byte = !rx_fifo_.Empty();
    const uint8_t value = rx_fifo_.Take();
    // An empty FIFO hands its last byte out again, but no error entry goes with it: taking the
    // stale entry once more would count an error away twice and leave LSR bit 7 stuck.
    if (FifoMode() && had_byte) {
        if (error_fifo_.Take() != 0) --errors_in_fifo_;
        // The next byte has now reached the head, so an error that was held back for it becomes
        // visible in the LSR.
        if (!rx_fifo_.Empty() && error_fifo_.Front() != 0) {
            lsr_ |= error_fifo_.Front();
            RaiseSource(SERIAL_SRC_LINE);
        }
    }
    ClearSource(SERIAL_SRC_TIMEOUT);
    if (rx_fifo_.Count() < rx_threshold_) ClearSource(SERIAL_SRC_RX);
    // Each read restarts the timeout, which runs only while bytes remain. The cancel comes first
    // so that the earlier deadline does not fire as well.
    CancelEvent(SERIAL_EV_RX_TIMEOUT);
    if (!rx_fifo_.Empty()) ScheduleEvent(SERIAL_EV_RX_TIMEOUT, RX_TIMEOUT_CHARACTERS * byte_time);
    return value;
}

uint8_t CSerial::ReadIIR() {
    // Polling comes before the IIR is taken, so a line that has just changed is reported by this
    // same read.
    if (ier_ & 0x08) PollModemLines();
    // Copied first, because ClearSource recomputes iir_.
    const uint8_t value = iir_;
    if (value == 0x02) ClearSource(SERIAL_SRC_TX_EMPTY);   // reading the IIR acknowledges it
    return static_cast<uint8_t>(value | (FifoMode() ? 0xc0 : 0));
}

uint8_t CSerial::ReadLSR() {
    // Bits 0, 5 and 7 are worked out from the FIFOs at each read; only the error bits 1-4 and the
    // idle bit 6 come from lsr_. With nothing queued or received the result is 60h.
    const uint8_t value = static_cast<uint8_t>((rx_fifo_.Empty() ? 0 : 0x01) | (lsr_ & 0x5e) |
                                               (tx_fifo_.Empty() ? 0x20 : 0) |
                                               (errors_in_fifo_ ? 0x80 : 0));
    // Reading consumes the error bits but leaves bit 6, which changes only with transmission or a
    // reset.
    lsr_ &= static_cast<uint8_t>(~0x1e);
    ClearSource(SERIAL_SRC_LINE);
    return value;
}

uint8_t CSerial::ReadMSR() {
    uint8_t value;
    if (loop_) {
        value = static_cast<uint8_t>(rts_ << 4 | dtr_ << 5 | out1_ << 6 | out2_ << 7);
    } else {
        // Polled before the change flags are merged in, so this read returns new levels together
        // with their flags. Reading then clears the flags, also when the reader is one of the DOS
        // waits.
        PollModemLines();
        value = static_cast<uint8_t>(cts_ << 4 | dsr_ << 5 | ri_ << 6 | cd_ << 7);
    }
    value |= static_cast<uint8_t>(delta_cts_ | delta_dsr_ << 1 | trailing_ri_ << 2 | delta_cd_ << 3);
    delta_cts_ = delta_dsr_ = trailing_ri_ = delta_cd_ = false;
    ClearSource(SERIAL_SRC_MODEM);
    return value;
}

// An unchanged level is ignored, so a back-end can report its lines on every poll without causing
// interrupts.
void CSerial::SetCTS(bool level) {
    if (level == cts_) return;
    cts_ = level;
    delta_cts_ = true;
    RaiseSource(SERIAL_SRC_MODEM);
}

void CSerial::SetDSR(bool level) {
    if (level == dsr_) return;
    dsr_ = level;
    delta_dsr_ = true;
    RaiseSource(SERIAL_SRC_MODEM);
}

void CSerial::SetRI(bool level) {
    if (level == ri_) return;
    if (!level) {   // the ring indicator reports its trailing edge only
        trailing_ri_ = true;
        RaiseSource(SERIAL_SRC_MODEM);
    }
    ri_ = level;
}

void CSerial::SetCD(bool level) {
    if (level == cd_) return;
    cd_ = level;
    delta_cd_ = true;
    RaiseSource(SERIAL_SRC_MODEM);
}

void CSerial::ReceiveByteWithError(uint8_t value, uint8_t error) {
    if (!rx_fifo_.Add(value)) error |= 0x02;   // overrun: the newest byte was replaced
    CancelEvent(SERIAL_EV_RX_TIMEOUT);
    // Bytes arrive one at a time, so equality catches the moment the level is reached. With a
    // level of 8, the eighth byte raises the source and stops the timeout; a ninth starts the
    // timeout again while the source stays raised.
    if (rx_fifo_.Count() == rx_threshold_) RaiseSource(SERIAL_SRC_RX);
    else ScheduleEvent(SERIAL_EV_RX_TIMEOUT, RX_TIMEOUT_CHARACTERS * byte_time);

    if (error) {
        if (error & 0x10) error |= 0x08;   // a break is also a framing error
        if (FifoMode()) {
            if (error_fifo_.Full()) {
                // The counter holds the number of entries with an error, not the number of errors,
                // so merging into an entry that already has one must not count again.
                if (error_fifo_.Newest() == 0) ++errors_in_fifo_;
                error_fifo_.Newest() |= error;
            } else {
                error_fifo_.Add(error);
                ++errors_in_fifo_;
            }
            // The error shows at once only while an erroneous byte is at the head; otherwise it
            // waits until its byte gets there. An overrun belongs to no byte the guest can read,
            // so, as on the 16550, it is reported at once.
            const uint8_t shown = error_fifo_.Front() != 0 ? error : (error & 0x02);
            if (shown != 0) {
                lsr_ |= shown;
                RaiseSource(SERIAL_SRC_LINE);
            }
        } else {
            lsr_ |= error;
            RaiseSource(SERIAL_SRC_LINE);
        }
        if (error & 0x04) ++parity_errors_;
        if (error & 0x02) {
            ++rx_overruns_;
            // Counts separately the overruns that occur while the guest has interrupts disabled.
            if (!(guest_regs.flags & FLAG_IF)) ++rx_overruns_if0_;
        }
        if (error & 0x08) ++framing_errors_;
        if (error & 0x10) ++breaks_;
        ArmErrorReport();
    } else if (FifoMode()) {
        // A byte without an error still needs its zero entry to keep both FIFOs in step.
        error_fifo_.Add(0);
    }
}

void CSerial::TransmitStarted() {
    if (tx_guard_) {
        tx_guard_ = false;
        tx_fifo_.Take();
    }
    // Raised here as well as in TransmitDone, because the holding register can empty while the
    // byte is still on the line.
    if (tx_fifo_.Empty()) RaiseSource(SERIAL_SRC_TX_EMPTY);
}

// Sends the next queued byte, or marks the transmitter idle so that the next WriteTHR starts
// afresh.
void CSerial::TransmitDone() {
    if (tx_fifo_.Empty()) {
        lsr_ |= 0x40;
        return;
    }
    const uint8_t value = tx_fifo_.Take();
    if (loop_) {
        loopback_byte_ = value;
        ScheduleEvent(SERIAL_EV_LOOPBACK_RX, byte_time);
    } else {
        SendByte(value, false);
    }
    if (tx_fifo_.Empty()) RaiseSource(SERIAL_SRC_TX_EMPTY);
}

void CSerial::OnEvent(unsigned type) {
    switch (type) {
    case SERIAL_EV_LOOPBACK_RX:
        // The byte must be received before TransmitDone, which may load the next one into
        // loopback_byte_.
        ReceiveByte(loopback_byte_);
        TransmitDone();
        break;
    case SERIAL_EV_LOOPBACK_TX:
        // Fetched before TransmitStarted, which removes the guarded entry from the FIFO.
        loopback_byte_ = tx_fifo_.Front();
        TransmitStarted();
        ScheduleEvent(SERIAL_EV_LOOPBACK_RX, byte_time);
        break;
    case SERIAL_EV_ERROR_REPORT:
        GFX_PrintLog("Serial%d: Errors: Framing %d, Parity %d, Overrun RX:%d (IF0:%d), TX:%d, Break %d",
                     static_cast<int>(index + 1), static_cast<int>(framing_errors_),
                     static_cast<int>(parity_errors_), static_cast<int>(rx_overruns_),
                     static_cast<int>(rx_overruns_if0_), static_cast<int>(tx_overruns_),
                     static_cast<int>(breaks_));
        error_pending_ = false;
        // Each report covers only the errors since the one before.
        framing_errors_ = parity_errors_ = rx_overruns_ = rx_overruns_if0_ = tx_overruns_ = breaks_ = 0;
        break;
    case SERIAL_EV_RX_TIMEOUT:
        RaiseSource(SERIAL_SRC_TIMEOUT);
        break;
    default:
        OnDeviceEvent(type);
        break;
    }
}

void CSerial::ResetRegisters() {
    waiting_ = 0;
    ier_ = 0;
    irq_active_ = false;
    iir_ = 0x01;
    fcr_ = 0x01;   // so that writing 0 below switches the FIFOs off (size 1, threshold 1)
    WriteFCR(0);
    lsr_ = 0x60;
    delta_cts_ = delta_dsr_ = trailing_ri_ = delta_cd_ = true;
    cts_ = dsr_ = ri_ = cd_ = true;
    scratch_ = 0xff;
    divisor_ = 0;
    // From all outputs on, so the device sees DTR and RTS drop.
    loop_ = dtr_ = rts_ = out1_ = out2_ = true;
    // With loop_ now off, the WriteLCR below can also end a break that was still being sent.
    WriteMCR(0);
    WriteLCR(0x80);
    // 115200 / 12 = 9600. The divisor can be written because the 80h before it opened the latch.
    WriteRegister(0, 12);   // 9600 baud
    WriteRegister(1, 0);
    WriteLCR(0x03);         // 8N1
    PollModemLines();
    // Throws away the change flags set above and those from the poll, so the guest starts without
    // a pending modem interrupt.
    ReadMSR();
    // Dropping OUT2 in WriteMCR(0) let the IRQ line float high; this brings it down again.
    PIC_LowerIRQ(irq);
}

bool CSerial::WaitFor(bool (CSerial::*ready)(), double start, uint64_t timeout_ms) {
    for (;;) {
        const bool ok = (this->*ready)();
        // The condition is tested before the clock, but success after the deadline still counts as
        // a timeout, and a timeout of 0 fails even when the port is ready. The clock is emulated
        // time, so the idle procedure must advance it.
        const bool timed_out = PIC_CurrentMs() - start >= static_cast<double>(timeout_ms);
        if (ok) return !timed_out;
        if (timed_out) return false;
        idle_proc();
    }
}

bool CSerial::GetByteTimed(uint8_t& value, uint8_t& lsr, bool wait_dsr, uint64_t timeout_ms) {
    const double start = PIC_CurrentMs();
    // Both waits share one start time: if DSR takes 600 of 1000 ms, 400 remain for the byte.
    if (wait_dsr && !WaitFor(&CSerial::DsrReady, start, timeout_ms)) return false;
    const bool got = WaitFor(&CSerial::ByteWaiting, start, timeout_ms);
    // Testing for a byte reads the LSR and so clears its error bits; the saved copy passes them
    // on, also after a timeout.
    lsr = last_lsr_;
    if (!got) return false;
    value = ReadRBR();
    return true;
}

bool CSerial::PutByteTimed(uint8_t value, bool wait_dsr, bool wait_cts, uint64_t timeout_ms) {
    const double start = PIC_CurrentMs();
    // The transmitter empties by itself, but a wait is bounded all the same: a stalled machine
    // must not hang a DOS write for ever.
    if (!WaitFor(&CSerial::TransmitterEmpty, start, timeout_ms)) return false;
    if ((wait_dsr || wait_cts) && !WaitFor(&CSerial::CtsDsrReady, start, timeout_ms)) return false;
    // The wait above requires an empty transmit FIFO, so bytes sent this way do not pile up in it.
    WriteTHR(value);
    return true;
}

// ---- DOS device -------------------------------------------------------------------------------

namespace {
constexpr uint64_t DOS_WAIT_MS = 1000;
constexpr uint8_t MCR_DTR_RTS = 0x03;
constexpr uint8_t MCR_DTR = 0x01;
constexpr uint16_t COM_DEVICE_INFO = 0x80a0;
}   // namespace

device_COM::device_COM(CSerial* port, unsigned index) : port_(port) {
    char name[5] = {'C', 'O', 'M', static_cast<char>('1' + index), 0};
    SetName(name);
}

bool device_COM::Read(uint8_t* data, uint16_t* size) {
    // Writing only DTR and RTS also switches OUT2 and loopback off, so the port raises no IRQ
    // during the transfer.
    port_->WriteRegister(4, MCR_DTR_RTS);
    for (uint16_t i = 0; i < *size; ++i) {
        uint8_t lsr = 0;
        // A timeout ends the read with the count of bytes received so far, which may be 0, and
        // still returns success. The time limit starts anew for each byte.
        if (!port_->GetByteTimed(data[i], lsr, true, DOS_WAIT_MS)) {
            *size = i;
            break;
        }
    }
    return true;
}

bool device_COM::Write(const uint8_t* data, uint16_t* size) {
    port_->WriteRegister(4, MCR_DTR_RTS);
    for (uint16_t i = 0; i < *size; ++i) {
        if (!port_->PutByteTimed(data[i], true, true, DOS_WAIT_MS)) {
            *size = i;
            // RTS drops after a write, whether it succeeds or fails, while DTR stays on. Unlike
            // Read, a timeout here returns failure along with the short count.
            port_->WriteRegister(4, MCR_DTR);
            return false;
        }
    }
    port_->WriteRegister(4, MCR_DTR);
    return true;
}

// A serial stream has no position, so each seek succeeds and reports 0.
bool device_COM::Seek(uint32_t* position, uint32_t /*type*/) {
    *position = 0;
    return true;
}

bool device_COM::Close() { return true; }

uint16_t device_COM::DeviceInfo() { return COM_DEVICE_INFO; }
