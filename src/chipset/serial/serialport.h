// One PC serial port: a 16550-style UART with 16-byte receive and transmit FIFOs at one of the
// four standard base ports, its interrupt logic, line and modem status and loopback, with the
// timing of every byte through timed events. What is attached (nothing, a host serial port) is a
// subclass. Each port owns its DOS character device "COM1".."COM4". Emulation thread only.
#pragma once
#include <cstdint>

#include "chipset/ports.h"
#include "doskernel/dos_devices.h"

class CmdArgs;
class CSerial;

class SerialFifo {
public:
    static constexpr unsigned CAPACITY = 16;
    void SetSize(unsigned size) { size_ = size; Clear(); }
    void Clear() { position_ = 0; count_ = 0; }
    // When full, the newest entry is overwritten and the add reports failure.
    bool Add(uint8_t value);
    // When empty, the entry at the position is returned again.
    uint8_t Take();
    uint8_t& Front() { return buffer_[position_]; }
    uint8_t& Newest() { return buffer_[(position_ + (count_ ? count_ - 1 : 0)) % size_]; }
    unsigned Count() const { return count_; }
    unsigned Size() const { return size_; }
    bool Empty() const { return count_ == 0; }
    bool Full() const { return count_ == size_; }

private:
    uint8_t buffer_[CAPACITY] = {};
    unsigned size_ = 1;
    unsigned position_ = 0;
    unsigned count_ = 0;
};

// The DOS device through which programs open a port by name. Reads and writes wait for the
// modem lines and for each byte at most one second each.
class device_COM final : public DOS_Device {
public:
    device_COM(CSerial* port, unsigned index);
    bool Read(uint8_t* data, uint16_t* size) override;
    bool Write(const uint8_t* data, uint16_t* size) override;
    bool Seek(uint32_t* position, uint32_t type) override;
    bool Close() override;
    uint16_t DeviceInfo() override;

private:
    CSerial* port_;
};

// Interrupt sources, in waiting-bit form.
enum : uint8_t {
    SERIAL_SRC_RX = 0x01, SERIAL_SRC_TX_EMPTY = 0x02, SERIAL_SRC_LINE = 0x04, SERIAL_SRC_MODEM = 0x08,
    SERIAL_SRC_TIMEOUT = 0x10,
};

// Timed events of a port; types 3..6 belong to the back-end.
enum SerialEvent : uint8_t {
    SERIAL_EV_LOOPBACK_RX = 0, SERIAL_EV_LOOPBACK_TX = 1, SERIAL_EV_ERROR_REPORT = 2,
    SERIAL_EV_TX_DONE = 3, SERIAL_EV_RX_STEP = 4, SERIAL_EV_RX_POLL = 5, SERIAL_EV_THR_EMPTY = 6,
    SERIAL_EV_RX_TIMEOUT = 7,
};

class CSerial {
public:
    CSerial(unsigned index, CmdArgs* parameters);
    virtual ~CSerial();

    // Back-end operations.
    virtual void OnDeviceEvent(unsigned type) = 0;
    virtual void PollModemLines() = 0;
    virtual void DriveRtsDtr(bool rts, bool dtr) = 0;
    virtual void DriveRts(bool on) = 0;
    virtual void DriveDtr(bool on) = 0;
    virtual void SendByte(uint8_t value, bool first) = 0;
    virtual void DriveBreak(bool on) = 0;
    virtual void ApplyLineSettings(uint16_t divisor, uint8_t lcr) = 0;

    // Register access as the guest has it (register 0..7 of the port).
    uint8_t ReadRegister(unsigned reg);
    void WriteRegister(unsigned reg, uint8_t value);

    // For the back-ends.
    void ReceiveByte(uint8_t value) { ReceiveByteWithError(value, 0); }
    void ReceiveByteWithError(uint8_t value, uint8_t error);   // error bits in LSR form
    bool CanReceive() const { return !rx_fifo_.Full(); }
    void TransmitStarted();   // the holding register emptied
    void TransmitDone();      // a byte left the line
    void SetCTS(bool level);
    void SetDSR(bool level);
    void SetRI(bool level);
    void SetCD(bool level);
    // The outputs as the line sees them: cut off (off) in loopback.
    bool GetDTR() const { return dtr_ && !loop_; }
    bool GetRTS() const { return rts_ && !loop_; }
    bool GetCTS() const { return cts_; }
    bool GetDSR() const { return dsr_; }
    bool GetRI() const { return ri_; }
    bool GetCD() const { return cd_; }
    bool InLoopback() const { return loop_; }
    void ResetRegisters();
    void ScheduleEvent(unsigned type, float delay_ms);
    void CancelEvent(unsigned type);
    void OnEvent(unsigned type);

    // For DOS: wait (running the guest meanwhile) for a byte, or for room to send one, at most
    // timeout_ms of emulated time.
    bool GetByteTimed(uint8_t& value, uint8_t& lsr, bool wait_dsr, uint64_t timeout_ms);
    bool PutByteTimed(uint8_t value, bool wait_dsr, bool wait_cts, uint64_t timeout_ms);

    bool installed = false;
    unsigned index;
    unsigned irq;
    float byte_time;   // ms per character on the line
    device_COM* device;

private:
    void UpdateInterrupt();
    void RaiseSource(uint8_t source) { waiting_ |= source; UpdateInterrupt(); }
    void ClearSource(uint8_t source) { waiting_ &= static_cast<uint8_t>(~source); UpdateInterrupt(); }
    void RecalcByteTime();
    void ArmErrorReport();
    bool FifoMode() const { return fcr_ & 1; }
    bool WaitFor(bool (CSerial::*ready)(), double start, uint64_t timeout_ms);
    bool DsrReady() { return ReadRegister(6) & 0x20; }
    bool CtsDsrReady() { return (ReadRegister(6) & 0x30) == 0x30; }
    bool ByteWaiting() { last_lsr_ = ReadRegister(5); return last_lsr_ & 0x01; }
    bool TransmitterEmpty() { return ReadRegister(5) & 0x20; }

    void WriteTHR(uint8_t v);
    void WriteIER(uint8_t v);
    void WriteFCR(uint8_t v);
    void WriteLCR(uint8_t v);
    void WriteMCR(uint8_t v);
    void WriteReserved(uint8_t) {}   // the line status register cannot be written
    void WriteMSR(uint8_t v);
    void WriteScratch(uint8_t v) { scratch_ = v; }
    uint8_t ReadRBR();
    uint8_t ReadIER() const { return ier_ & 0x0f; }
    uint8_t ReadIIR();
    uint8_t ReadLCR() const { return lcr_; }
    uint8_t ReadMCR() const {
        return static_cast<uint8_t>(dtr_ | rts_ << 1 | out1_ << 2 | out2_ << 3 | loop_ << 4);
    }
    uint8_t ReadLSR();
    uint8_t ReadMSR();
    uint8_t ReadScratch() const { return scratch_; }

    IO_readHandler read_handlers_[8];
    IO_writeHandler write_handlers_[8];
    uint8_t waiting_ = 0;
    uint16_t divisor_ = 0;
    uint8_t ier_ = 0;
    bool irq_active_ = false;
    uint8_t iir_ = 0x01;
    uint8_t lcr_ = 0;
    bool dtr_ = false, rts_ = false, out1_ = false, out2_ = false, loop_ = false;
    uint8_t lsr_ = 0x60;
    bool error_pending_ = false;
    uint64_t framing_errors_ = 0, parity_errors_ = 0, rx_overruns_ = 0, tx_overruns_ = 0;
    uint64_t rx_overruns_if0_ = 0, breaks_ = 0;
    bool delta_cts_ = false, delta_dsr_ = false, trailing_ri_ = false, delta_cd_ = false;
    bool cts_ = false, dsr_ = false, ri_ = false, cd_ = false;
    uint8_t scratch_ = 0xff;
    uint8_t loopback_byte_ = 0;
    SerialFifo error_fifo_, rx_fifo_, tx_fifo_;
    unsigned errors_in_fifo_ = 0;
    unsigned rx_threshold_ = 1;
    uint8_t fcr_ = 0;
    bool tx_guard_ = false;
    uint8_t last_lsr_ = 0;
};

inline constexpr unsigned SERIAL_PORT_COUNT = 4;
inline constexpr uint16_t SERIAL_BASE_PORTS[SERIAL_PORT_COUNT] = {0x3f8, 0x2f8, 0x3e8, 0x2e8};
inline constexpr uint8_t SERIAL_DEFAULT_IRQS[SERIAL_PORT_COUNT] = {4, 3, 4, 3};
extern CSerial* SERIAL_Ports[SERIAL_PORT_COUNT];   // none where a port is disabled

void SERIAL_EventDispatch(uint64_t value);   // value = event type * 4 + port index
// Reads the parameter beginning with the prefix ("irq:", "rxdelay:") as an unsigned number.
bool SERIAL_ParseUintParam(const char* prefix, uint32_t& value, CmdArgs* parameters);

// What the timed DOS waits run while they wait; the nested guest run unless a test sets another.
using SERIAL_IdleProc = void (*)();
void SERIAL_SetIdleProc(SERIAL_IdleProc proc);   // null restores the guest run
// The guest run as the idle wait again, as in a fresh process; only the machine builder calls this.
void SERIAL_ResetProcessState();
