#include "chipset/serial/directserial.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "chipset/device_support.h"
#include "chipset/ports.h"
#include "machine/cmdargs.h"

namespace {

constexpr uint32_t COM2 = 0x2f8;

// A pseudo-terminal pair: the emulator opens the slave by its /dev name, the test plays the
// device at the other end of the cable on the master.
struct PtyPair {
    PtyPair() {
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master, &slave, nullptr, &raw, nullptr) != 0) return;
        fcntl(master, F_SETFL, O_NONBLOCK);
        name = std::string(ttyname(slave)).substr(5);   // "pts/N"
    }
    ~PtyPair() {
        if (master >= 0) close(master);
        if (slave >= 0) close(slave);
    }
    // The kernel moves bytes between the two ends asynchronously, so the test waits in host
    // time (at most two seconds) until the other end has what was sent.
    std::string ReadAll(size_t expected, int wait_ms = 2000) const {
        std::string out;
        char buf[64];
        while (out.size() < expected || expected == 0) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, expected == 0 ? 50 : wait_ms) <= 0) break;
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    void WaitUntilSlaveReadable() const {
        pollfd p{slave, POLLIN, 0};
        poll(&p, 1, 2000);
    }
    int master = -1, slave = -1;
    std::string name;
};

class DirectSerialTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(pty.name.empty()) << std::strerror(errno);
        CmdArgs args("SERIAL.COM", ("realport:" + pty.name).c_str());
        testing::internal::CaptureStdout();
        port = new CDirectSerial(1, &args);
        log = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(port->installed) << log;
    }
    void TearDown() override { delete port; }
    static uint8_t In(unsigned reg) { return IO_ReadByte(COM2 + reg); }
    static void Out(unsigned reg, uint8_t v) { IO_WriteByte(COM2 + reg, v); }
    termios Line() const {
        termios t{};
        tcgetattr(pty.slave, &t);
        return t;
    }
    DeviceMachine machine{"[serial]\nserial2=disabled\n"};   // the port under test is COM2
    PtyPair pty;
    CSerial* port = nullptr;
    std::string log;
};

void SetDivisor(uint16_t divisor, uint8_t lcr) {
    IO_WriteByte(COM2 + 3, 0x80 | lcr);
    IO_WriteByte(COM2 + 0, divisor & 0xff);
    IO_WriteByte(COM2 + 1, divisor >> 8);
    IO_WriteByte(COM2 + 3, lcr);
}

TEST_F(DirectSerialTest, GuestLineSettingsReachTheHostPort) {
    EXPECT_EQ(log, "Serial2: Opening " + pty.name + "\n");
    termios t = Line();   // after reset: 9600 baud, raw
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(INPCK | PARMRK));
    // Speed and stop bits show on the pty; its kernel driver forces 8 bits without parity,
    // so data bits and parity are checked below through what the host layer is asked for.
    const struct { uint16_t divisor; uint8_t lcr; speed_t speed; bool two_stop; } cases[] = {
        {3, 0x1a, B38400, false}, {1, 0x03, B115200, false}, {96, 0x0b, B1200, false},
        {12, 0x04, B9600, true},   {6, 0x07, B19200, true},   {2, 0x3b, B57600, false},
        {384, 0x03, B300, false},  {1047, 0x03, B110, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "divisor " << c.divisor << " LCR " << std::hex << int(c.lcr));
        SetDivisor(c.divisor, c.lcr);
        t = Line();
        EXPECT_EQ(cfgetospeed(&t), c.speed);
        EXPECT_EQ(cfgetispeed(&t), c.speed);
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.two_stop);
    }
}

TEST_F(DirectSerialTest, LineControlBecomesParityStopCodeAndDataBits) {
    // A divisor without a host rate makes the port log what it asked for, and keep its line.
    const struct { uint8_t lcr; const char* asked; } cases[] = {
        {0x1a, "(16457,7,e,1)"}, {0x03, "(16457,8,n,1)"}, {0x0b, "(16457,8,o,1)"},
        {0x04, "(16457,5,n,0)"}, {0x07, "(16457,8,n,2)"}, {0x2b, "(16457,8,m,1)"},
        {0x3a, "(16457,7,s,1)"}, {0x05, "(16457,6,n,2)"},
    };
    SetDivisor(3, 0x03);
    for (const auto& c : cases) {
        IO_WriteByte(COM2 + 3, 0x80 | (c.lcr ^ 0x01));
        IO_WriteByte(COM2 + 0, 7);
        IO_WriteByte(COM2 + 1, 0);
        testing::internal::CaptureStdout();
        IO_WriteByte(COM2 + 3, c.lcr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string("Serial2: Desired serial mode not supported ") + c.asked + "\n");
    }
    const termios t = Line();
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));   // the refused rates changed nothing

    const struct { char parity; unsigned stop, data; tcflag_t flags; } flags[] = {
        {'e', 1, 7, CS7 | PARENB},
        {'o', 1, 8, CS8 | PARENB | PARODD},
        {'m', 2, 6, CS6 | PARENB | PARODD | CMSPAR | CSTOPB},
        {'s', 0, 5, CS5 | PARENB | CMSPAR | CSTOPB},
        {'n', 1, 8, CS8},
    };
    for (const auto& f : flags) {
        tcflag_t got = 0;
        ASSERT_TRUE(HOSTSERIAL_ControlFlags(f.parity, f.stop, f.data, got));
        EXPECT_EQ(got, f.flags | CLOCAL | CREAD) << f.parity << f.stop << f.data;
    }
    tcflag_t got = 0;
    EXPECT_FALSE(HOSTSERIAL_ControlFlags('x', 1, 8, got));
    EXPECT_FALSE(HOSTSERIAL_ControlFlags('n', 3, 8, got));
    EXPECT_FALSE(HOSTSERIAL_ControlFlags('n', 1, 9, got));
}

TEST_F(DirectSerialTest, BytesFlowBothWays) {
    Out(2, 0x01);   // FIFO on
    const char from_host[] = "ok\xff!";
    ASSERT_EQ(write(pty.master, from_host, 4), 4);
    pty.WaitUntilSlaveReadable();
    std::string got;
    for (int i = 0; i < 40 && got.size() < 4; ++i) {
        DeviceMachine::Advance(1.0);
        while (In(5) & 0x01) {
            EXPECT_EQ(In(5) & 0x1e, 0) << "no line error";
            got.push_back(static_cast<char>(In(0)));
        }
    }
    EXPECT_EQ(got, std::string(from_host, 4));   // FFh arrives as itself, not as a marking

    for (char c : std::string("DIR\r")) {
        while (!(In(5) & 0x20)) DeviceMachine::Advance(0.1);
        Out(0, static_cast<uint8_t>(c));
    }
    DeviceMachine::Advance(10.0);
    EXPECT_EQ(pty.ReadAll(4), "DIR\r");
    EXPECT_EQ(In(5) & 0x60, 0x60);
}

TEST_F(DirectSerialTest, PseudoTerminalReportsALiveNullModemPeer) {
    // A pty has no modem lines: CTS, DSR and CD read on, RI off; DTR, RTS and break requests
    // change nothing on the other side.
    EXPECT_EQ(In(6) & 0xf0, 0xb0);
    Out(4, 0x00);
    Out(4, 0x03);
    Out(3, 0x43);   // break on
    DeviceMachine::Advance(2.0);
    Out(3, 0x03);
    EXPECT_EQ(In(6) & 0xf0, 0xb0);
    EXPECT_EQ(pty.ReadAll(0), "");
}

TEST_F(DirectSerialTest, FullFifoWithoutDelayDrainsTheHostIntoOverruns) {
    Out(2, 0x01);
    std::string burst(24, 'x');
    ASSERT_EQ(write(pty.master, burst.data(), burst.size()), static_cast<ssize_t>(burst.size()));
    pty.WaitUntilSlaveReadable();
    usleep(20000);   // let the whole burst reach the slave's input queue
    DeviceMachine::Advance(60.0);
    EXPECT_EQ(In(5) & 0x02, 0x02);   // the excess overran the FIFO
    int n = 0;
    while (In(5) & 0x01) {
        In(0);
        ++n;
    }
    EXPECT_EQ(n, 16);
    EXPECT_EQ(pty.ReadAll(0), "");
}

TEST(HostSerial, MarkedBytesAreDecodedEvenWhenSplitAcrossPolls) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    HOSTSERIAL_Port port;
    port.fd = fds[0];
    const struct { std::vector<uint8_t> bytes; uint32_t result; } cases[] = {
        {{0x41}, 0x10041},
        {{0xff, 0xff}, 0x100ff},            // a data byte FFh
        {{0xff, 0x00, 0x5a}, 0x1085a},       // parity or framing error: framing bit
        {{0xff, 0x00, 0x00}, 0x11000},       // break
    };
    for (const auto& c : cases) {
        for (uint8_t b : c.bytes) {
            EXPECT_EQ(HOSTSERIAL_ReceiveByte(&port), 0u);   // nothing whole yet
            ASSERT_EQ(write(fds[1], &b, 1), 1);
        }
        EXPECT_EQ(HOSTSERIAL_ReceiveByte(&port), c.result);
    }
    close(fds[0]);
    close(fds[1]);
}

TEST(HostSerial, RefusesNamesOutsideDevAndNonTerminals) {
    PtyPair pty;
    ASSERT_FALSE(pty.name.empty());
    const char* refused[] = {
        "../etc/passwd", "/etc/passwd", "pts/../../etc/passwd", "pts/../null", "pts/1a", "pts/",
        "input/mice", "shm/x", "null", "zero", "shm", "", "..",
    };
    for (const char* name : refused) {
        HOSTSERIAL_Port* port = reinterpret_cast<HOSTSERIAL_Port*>(1);
        EXPECT_FALSE(HOSTSERIAL_Open(name, port)) << name;
        EXPECT_EQ(port, nullptr);
    }
    // The same terminal reached by a way out of /dev: refused by the name alone.
    const std::string n = pty.name.substr(4);
    for (const std::string& name : {"../dev/pts/" + n, "/dev/pts/" + n, "pts/../pts/" + n, "./pts/" + n}) {
        HOSTSERIAL_Port* port = nullptr;
        EXPECT_FALSE(HOSTSERIAL_Open(name.c_str(), port)) << name;
    }
    const std::string long_name(241, 'a');
    HOSTSERIAL_Port* port = nullptr;
    EXPECT_FALSE(HOSTSERIAL_Open(long_name.c_str(), port));
    ASSERT_TRUE(HOSTSERIAL_Open(pty.name.c_str(), port)) << pty.name;
    HOSTSERIAL_Close(port);

    char text[256];
    EXPECT_FALSE(HOSTSERIAL_Open("ttyNoSuchPort9", port));
    HOSTSERIAL_ErrorText(text, sizeof text);
    EXPECT_STREQ(text, "The specified port does not exist.\nSystem error 2.");
}

TEST(SerialPorts, BuildsThePortsOfTheSection) {
    testing::internal::CaptureStdout();
    DeviceMachine machine("[serial]\n"
                          "serial1=dummy irq:5\n"
                          "serial2=directserial realport:ttyNoSuchPort9\n"
                          "serial3=disabled\n"
                          "serial4=nullmodem\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Serial2: Opening ttyNoSuchPort9\n"
              "Serial2: Serial Port \"ttyNoSuchPort9\" could not be opened.\n"
              "The specified port does not exist.\nSystem error 2.\n"
              "Invalid type for serial4\n");
    ASSERT_NE(SERIAL_Ports[0], nullptr);
    EXPECT_EQ(SERIAL_Ports[0]->irq, 5u);
    EXPECT_EQ(SERIAL_Ports[1], nullptr);
    EXPECT_EQ(SERIAL_Ports[2], nullptr);
    EXPECT_EQ(SERIAL_Ports[3], nullptr);
    EXPECT_EQ(IO_ReadByte(0x3fb), 0x03);
    EXPECT_EQ(IO_ReadByte(0x2fb), 0xff);

    // A run-time change rebuilds all four ports from the new settings.
    Section_prop* sec = machine.Settings("serial");
    sec->RunDestroyFunctions(false);
    EXPECT_EQ(SERIAL_Ports[0], nullptr);
    EXPECT_EQ(IO_ReadByte(0x3fb), 0xff);
    sec->ParseLine("serial3=dummy");
    testing::internal::CaptureStdout();
    sec->RunInitFunctions(false);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(SERIAL_Ports[0], nullptr);
    EXPECT_NE(SERIAL_Ports[2], nullptr);
    EXPECT_EQ(IO_ReadByte(0x3eb), 0x03);
}

}   // namespace
