#include "chipset/serial/serialport.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "chipset/device_support.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "chipset/serial/dummy.h"
#include "machine/cmdargs.h"

namespace {

constexpr uint32_t COM1 = 0x3f8;
constexpr double BYTE_TIME_9600 = 10 * 0.0086805559 * 12;   // 8N1 at divisor 12

class SerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        CmdArgs args("SERIAL.COM", "");
        port = new CSerialDummy(0, &args);
    }
    void TearDown() override {
        delete port;
        SERIAL_SetIdleProc(nullptr);
    }
    static uint8_t In(unsigned reg) { return IO_ReadByte(COM1 + reg); }
    static void Out(unsigned reg, uint8_t v) { IO_WriteByte(COM1 + reg, v); }
    DeviceMachine machine{"[serial]\nserial1=disabled\nserial2=disabled\n"};   // the ports under test
    CSerial* port = nullptr;
};

TEST_F(SerialTest, ResetState) {
    const struct { unsigned reg; uint8_t value; } cases[] = {
        {3, 0x03}, {4, 0x00}, {2, 0x01}, {5, 0x60}, {1, 0x00}, {7, 0xff},
    };
    for (const auto& c : cases) EXPECT_EQ(In(c.reg), c.value) << "register " << c.reg;
    // The dummy's modem inputs fell at creation: all four deltas, lines off; reading clears.
    EXPECT_EQ(In(6), 0x0f);
    EXPECT_EQ(In(6), 0x00);
    Out(3, 0x83);
    EXPECT_EQ(In(0), 0x0c);   // divisor 12: 9600 baud
    EXPECT_EQ(In(1), 0x00);
    EXPECT_EQ(port->irq, 4u);
    EXPECT_NEAR(port->byte_time, BYTE_TIME_9600, 1e-6);
    CSerial* com2 = nullptr;
    {
        CmdArgs args("SERIAL.COM", "irq:11");
        com2 = new CSerialDummy(1, &args);
    }
    EXPECT_EQ(com2->irq, 11u);
    EXPECT_EQ(IO_ReadByte(0x2fb), 0x03);
    delete com2;
    EXPECT_EQ(IO_ReadByte(0x2fb), 0xff);   // its ports are gone with it
    CmdArgs bad("SERIAL.COM", "irq:16");
    com2 = new CSerialDummy(1, &bad);
    EXPECT_EQ(com2->irq, 3u);
    delete com2;
}

TEST_F(SerialTest, InterruptIdentificationPriority) {
    // Every source waiting at once: received data, a parity error, an empty transmitter and
    // the modem deltas left by the dummy's creation.
    port->ReceiveByte(0x41);
    port->ReceiveByteWithError(0x42, 0x04);
    const struct { uint8_t ier, iir; } cases[] = {
        {0x0f, 0x06}, {0x04, 0x06}, {0x0b, 0x04}, {0x01, 0x04}, {0x0a, 0x02}, {0x08, 0x00}, {0x00, 0x01},
    };
    for (const auto& c : cases) {
        Out(1, c.ier);
        EXPECT_EQ(In(2), c.iir) << "IER " << std::hex << int(c.ier);
        if (c.iir == 0x02) Out(1, c.ier);   // reading 02h acknowledged it; enabling sets it again
    }
    // Each source goes when it is served.
    Out(1, 0x0f);
    EXPECT_EQ(In(5) & 0x04, 0x04);   // reading LSR serves the line status
    EXPECT_EQ(In(2), 0x04);
    In(0);
    EXPECT_EQ(In(2), 0x02);
    EXPECT_EQ(In(2), 0x00);           // reading 02h served the transmitter
    In(6);
    EXPECT_EQ(In(2), 0x01);
}

TEST_F(SerialTest, TransmitterEmptyInterruptIsAcknowledgedByReadingIir) {
    Out(1, 0x02);
    EXPECT_EQ(In(2), 0x02);
    EXPECT_EQ(In(2), 0x01);
}

TEST_F(SerialTest, FifoTriggerLevelsAndReceiveTimeout) {
    const struct { uint8_t fcr; unsigned level; } cases[] = {{0x01, 1}, {0x41, 4}, {0x81, 8}, {0xc1, 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "FCR " << std::hex << int(c.fcr));
        Out(2, c.fcr | 0x02);
        Out(1, 0x01);
        for (unsigned i = 1; i < c.level; ++i) port->ReceiveByte(static_cast<uint8_t>(i));
        if (c.level > 1) {
            EXPECT_EQ(In(2), 0xc1);   // below the trigger level: no interrupt yet
            DeviceMachine::Advance(4 * BYTE_TIME_9600 - 0.01);
            EXPECT_EQ(In(2), 0xc1);
            DeviceMachine::Advance(0.02);
            EXPECT_EQ(In(2), 0xcc);   // four character times passed: receive timeout
        }
        port->ReceiveByte(0xaa);
        EXPECT_EQ(In(2), c.level > 1 ? 0xcc : 0xc4);
        In(0);   // a read ends the timeout; the rest is still at or just under the level
        EXPECT_EQ(In(2), c.level > 1 ? 0xc1 : 0xc1);
        Out(2, 0x03);   // empty the FIFO for the next case
    }
}

TEST_F(SerialTest, EmptyReceiverRepeatsTheLastByte) {
    port->ReceiveByte(0x5a);
    EXPECT_EQ(In(0), 0x5a);
    EXPECT_EQ(In(5) & 0x01, 0x00);
    EXPECT_EQ(In(0), 0x5a);
}

TEST_F(SerialTest, LoopbackReturnsTheBytesInOrderOneByteTimeApart) {
    Out(2, 0x07);
    Out(4, 0x10);
    const double start = PIC_CurrentMs();
    for (uint8_t b : {0x31, 0x32, 0x33}) Out(0, b);
    std::vector<uint8_t> got;
    std::vector<double> times;
    while (PIC_CurrentMs() < start + 5 * BYTE_TIME_9600) {
        DeviceMachine::Advance(0.01);
        const unsigned waiting = (In(5) & 0x01) ? 1 : 0;
        if (waiting && got.size() < 3 && times.size() == got.size()) times.push_back(PIC_CurrentMs() - start);
        if (waiting) got.push_back(In(0));
    }
    EXPECT_EQ(got, (std::vector<uint8_t>{0x31, 0x32, 0x33}));
    ASSERT_EQ(times.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(times[i], BYTE_TIME_9600 * (1.1 + i), 0.011);
    EXPECT_EQ(In(5) & 0x60, 0x60);   // everything sent
}

TEST_F(SerialTest, ReceiveOverrunIsFlaggedAndReportedASecondLater) {
    Out(2, 0x01);
    for (int i = 0; i < 17; ++i) port->ReceiveByte(static_cast<uint8_t>(i));
    EXPECT_EQ(In(5) & 0x83, 0x83);   // data, overrun, and an error in the FIFO
    testing::internal::CaptureStdout();
    DeviceMachine::Advance(999.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    testing::internal::CaptureStdout();
    DeviceMachine::Advance(2.0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Serial1: Errors: Framing 0, Parity 0, Overrun RX:1 (IF0:1), TX:0, Break 0\n");
    // The 17th byte replaced the 16th.
    std::vector<uint8_t> bytes;
    while (In(5) & 0x01) bytes.push_back(In(0));
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(bytes[14], 14);
    EXPECT_EQ(bytes[15], 16);
}

TEST_F(SerialTest, FifoErrorsShowWhileAnErroneousByteIsAtTheHead) {
    Out(2, 0x01);
    Out(1, 0x04);
    port->ReceiveByte(0x10);
    port->ReceiveByteWithError(0x11, 0x04);   // parity error behind a clean byte
    EXPECT_EQ(In(2), 0xc1);                   // not shown yet
    EXPECT_EQ(In(5) & 0x9e, 0x80);            // only "an error in the FIFO"
    EXPECT_EQ(In(0), 0x10);                   // the erroneous byte reaches the head
    EXPECT_EQ(In(2), 0xc6);
    EXPECT_EQ(In(5) & 0x9e, 0x84);
    // With an erroneous byte at the head, a later byte's error is added at once.
    port->ReceiveByteWithError(0x12, 0x08);
    EXPECT_EQ(In(2), 0xc6);
    EXPECT_EQ(In(5) & 0x1e, 0x08);
    EXPECT_EQ(In(0), 0x11);
    EXPECT_EQ(In(5) & 0x9e, 0x88);            // the head's own framing error
    EXPECT_EQ(In(0), 0x12);
    EXPECT_EQ(In(5) & 0x9e, 0x00);
    // Reading the empty FIFO again repeats its last byte, and takes no error with it.
    EXPECT_EQ(In(0), 0x12);
    EXPECT_EQ(In(0), 0x12);
    EXPECT_EQ(In(5) & 0x9f, 0x00);
    port->ReceiveByteWithError(0x13, 0x04);
    EXPECT_EQ(In(5) & 0x9f, 0x85);
    In(0);
    In(0);
    EXPECT_EQ(In(5) & 0x9f, 0x00);
}

TEST_F(SerialTest, BreakIsAlsoAFramingError) {
    port->ReceiveByteWithError(0x00, 0x10);
    EXPECT_EQ(In(5) & 0x1e, 0x18);
    EXPECT_EQ(In(5) & 0x1e, 0x00);   // reading the LSR clears the error bits
}

TEST_F(SerialTest, Out2GatesTheInterruptLine) {
    DeviceMachine::AcknowledgeIrq(4);
    Out(1, 0x02);   // transmitter empty waiting, OUT2 clear: the line stays quiet
    EXPECT_FALSE(DeviceMachine::IrqRequested(4));
    In(2);
    Out(4, 0x08);   // OUT2 on, no source active
    Out(1, 0x02);
    EXPECT_TRUE(DeviceMachine::IrqRequested(4));
    In(2);          // served
    DeviceMachine::AcknowledgeIrq(4);
    Out(4, 0x00);   // letting go of the line while no source is active: it floats high once
    EXPECT_TRUE(DeviceMachine::IrqRequested(4));
}

TEST_F(SerialTest, ModemStatusInLoopback) {
    In(6);
    Out(4, 0x1f);   // loop with DTR, RTS, OUT1, OUT2: DSR, CTS and CD deltas
    EXPECT_EQ(In(6), 0xfb);
    EXPECT_EQ(In(6), 0xf0);
    Out(4, 0x1b);   // OUT1 falls: the trailing edge of RI
    EXPECT_EQ(In(6), 0xb4);
    Out(6, 0x0f);   // the deltas can be written
    EXPECT_EQ(In(6) & 0x0f, 0x0f);
}

void AdvanceALittle() { DeviceMachine::Advance(0.5); }

TEST_F(SerialTest, DosDeviceWaitsAtMostOneSecondPerByte) {
    SERIAL_SetIdleProc(AdvanceALittle);
    device_COM* dev = port->device;
    EXPECT_EQ(dev->Name(), "COM1");
    // DSR and CTS are off on a port with nothing attached.
    const uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'};
    uint16_t count = 5;
    double start = PIC_CurrentMs();
    EXPECT_FALSE(dev->Write(data, &count));
    EXPECT_EQ(count, 0);
    EXPECT_NEAR(PIC_CurrentMs() - start, 1000.0, 1.0);
    EXPECT_EQ(In(4), 0x01);   // DTR left on

    uint8_t in[4] = {};
    count = 4;
    start = PIC_CurrentMs();
    EXPECT_TRUE(dev->Read(in, &count));
    EXPECT_EQ(count, 0);
    EXPECT_NEAR(PIC_CurrentMs() - start, 1000.0, 1.0);

    // With the lines up and the transmitter never emptying (a stalled machine), the write
    // still gives up after a second.
    port->SetCTS(true);
    port->SetDSR(true);
    SERIAL_SetIdleProc([] { PIC_CancelHandlerEvents(SERIAL_EventDispatch); DeviceMachine::Advance(0.5); });
    count = 5;
    start = PIC_CurrentMs();
    EXPECT_FALSE(dev->Write(data, &count));
    EXPECT_EQ(count, 1);
    EXPECT_LE(PIC_CurrentMs() - start, 1001.0);

    uint32_t position = 77;
    EXPECT_TRUE(dev->Seek(&position, 0));
    EXPECT_EQ(position, 0u);
    EXPECT_TRUE(dev->Close());
    EXPECT_EQ(dev->DeviceInfo(), 0x80a0);
}

TEST_F(SerialTest, DosDeviceMovesBytesWhenTheLinesAreUp) {
    SERIAL_SetIdleProc(AdvanceALittle);
    port->SetCTS(true);
    port->SetDSR(true);
    const uint8_t data[3] = {1, 2, 3};
    uint16_t count = 3;
    EXPECT_TRUE(port->device->Write(data, &count));
    EXPECT_EQ(count, 3);
    Out(2, 0x01);
    port->ReceiveByte(0x44);
    port->ReceiveByte(0x45);
    uint8_t in[4] = {};
    count = 4;
    EXPECT_TRUE(port->device->Read(in, &count));
    EXPECT_EQ(count, 2);
    EXPECT_EQ(in[0], 0x44);
    EXPECT_EQ(in[1], 0x45);
}

}   // namespace
