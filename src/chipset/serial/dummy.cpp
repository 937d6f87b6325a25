#include "chipset/serial/dummy.h"

CSerialDummy::CSerialDummy(unsigned idx, CmdArgs* parameters) : CSerial(idx, parameters) {
    ResetRegisters();
    // Nothing is connected: the modem inputs fall, leaving their deltas and a modem-status
    // interrupt source waiting, as on a port whose cable was pulled.
    SetCTS(false);
    SetDSR(false);
    SetRI(false);
    SetCD(false);
    installed = true;
}

CSerialDummy::~CSerialDummy() { CancelEvent(SERIAL_EV_TX_DONE); }

void CSerialDummy::SendByte(uint8_t /*value*/, bool first) {
    if (first) ScheduleEvent(SERIAL_EV_THR_EMPTY, byte_time / 10);
    else ScheduleEvent(SERIAL_EV_TX_DONE, byte_time);
}

void CSerialDummy::OnDeviceEvent(unsigned type) {
    switch (type) {
    case SERIAL_EV_TX_DONE:
        TransmitDone();
        break;
    case SERIAL_EV_THR_EMPTY:
        TransmitStarted();
        ScheduleEvent(SERIAL_EV_TX_DONE, byte_time);
        break;
    default:
        break;
    }
}
