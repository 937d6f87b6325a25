// A serial port passed through to a host serial device ("realport:" names it under /dev;
// "rxdelay:" is how many 1 ms polls a full receive FIFO may hold the host's bytes back, at most
// 10000). The host port is polled every emulated millisecond; received bytes are paced at the
// guest's line speed.
#pragma once
#include "chipset/serial/hostserial.h"
#include "chipset/serial/serialport.h"

class CDirectSerial final : public CSerial {
public:
    CDirectSerial(unsigned index, CmdArgs* parameters);
    ~CDirectSerial() override;

    void OnDeviceEvent(unsigned type) override;
    void PollModemLines() override;
    void DriveRtsDtr(bool rts, bool dtr) override;
    void DriveRts(bool on) override;
    void DriveDtr(bool on) override;
    void SendByte(uint8_t value, bool first) override;
    void DriveBreak(bool on) override;
    void ApplyLineSettings(uint16_t divisor, uint8_t lcr) override;

private:
    enum RxState : uint8_t { RX_IDLE, RX_RECEIVING, RX_BLOCKED, RX_RESUMED };
    bool ReceiveFromHost();

    HOSTSERIAL_Port* host_ = nullptr;
    RxState rx_state_ = RX_IDLE;
    uint64_t blocked_polls_ = 0;
    uint64_t rx_delay_ = 0;
};
