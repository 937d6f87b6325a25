// A serial port with nothing attached: transmitted bytes go nowhere but are paced like on a
// line; the modem inputs are all off. Parameters: "irq:" only.
#pragma once
#include "chipset/serial/serialport.h"

class CSerialDummy final : public CSerial {
public:
    CSerialDummy(unsigned index, CmdArgs* parameters);
    ~CSerialDummy() override;

    void OnDeviceEvent(unsigned type) override;
    void PollModemLines() override {}
    void DriveRtsDtr(bool rts, bool dtr) override { DriveRts(rts); DriveDtr(dtr); }
    void DriveRts(bool) override {}
    void DriveDtr(bool) override {}
    void SendByte(uint8_t value, bool first) override;
    void DriveBreak(bool) override {}
    void ApplyLineSettings(uint16_t, uint8_t) override {}
};
