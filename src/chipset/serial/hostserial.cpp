// Host serial layer. The device name comes from settings, which the guest can change through
// CONFIG and the environment can set, and the program runs as root: so the name may only name
// a terminal device directly under /dev (or a pseudo-terminal slave, "pts/N"), and the node is
// checked against the kernel's list of terminal drivers before it is opened at all, since
// merely opening some character devices (a watchdog, for one) has effects.
#include "chipset/serial/hostserial.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

constexpr size_t MAX_NAME_LENGTH = 240;
constexpr uint32_t BYTE_PRESENT = 0x10000;
constexpr uint8_t LSR_FRAMING = 0x08;
constexpr uint8_t LSR_BREAK = 0x10;
constexpr uint8_t PTY_MODEM_LINES = 0x10 | 0x20 | 0x80;   // CTS, DSR, CD

int last_error = 0;

bool NameStaysInDev(const char* name) {
    if (name[0] == '\0' || name[0] == '/' || std::strstr(name, "..")) return false;
    const char* slash = std::strchr(name, '/');
    if (!slash) return true;
    // The one subdirectory allowed: pseudo-terminal slaves, "pts/" followed by digits only.
    if (slash != name + 3 || std::strncmp(name, "pts", 3) != 0 || slash[1] == '\0') return false;
    for (const char* p = slash + 1; *p; ++p)
        if (*p < '0' || *p > '9') return false;
    return true;
}

// Whether the kernel lists a terminal driver for this character device number.
bool IsTerminalDevice(dev_t rdev) {
    FILE* drivers = std::fopen("/proc/tty/drivers", "r");
    if (!drivers) return false;
    const unsigned maj = major(rdev), min = minor(rdev);
    char line[256];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, drivers)) {
        char driver[64], node[128], range[64];
        unsigned driver_major = 0;
        if (std::sscanf(line, "%63s %127s %u %63s", driver, node, &driver_major, range) != 4) continue;
        if (driver_major != maj) continue;
        unsigned first = 0, last = 0;
        const int n = std::sscanf(range, "%u-%u", &first, &last);
        if (n == 1) last = first;
        found = n >= 1 && min >= first && min <= last;
    }
    std::fclose(drivers);
    return found;
}

speed_t SpeedOf(uint32_t baud) {
    switch (baud) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
    }
}

int ReadOne(int fd, uint8_t& b) { return static_cast<int>(read(fd, &b, 1)); }

void SetModemBit(HOSTSERIAL_Port* port, int bit, bool on) {
    // A pseudo-terminal has no modem lines; the request fails and there is nothing to drive.
    ioctl(port->fd, on ? TIOCMBIS : TIOCMBIC, &bit);
}

}   // namespace

bool HOSTSERIAL_Open(const char* name, HOSTSERIAL_Port*& out) {
    out = nullptr;
    if (std::strlen(name) > MAX_NAME_LENGTH || !NameStaysInDev(name)) {
        last_error = EINVAL;
        return false;
    }
    const std::string path = std::string("/dev/") + name;
    struct stat before {};
    if (stat(path.c_str(), &before) != 0) {
        last_error = errno;
        return false;
    }
    if (!S_ISCHR(before.st_mode) || !IsTerminalDevice(before.st_rdev)) {
        last_error = ENOTTY;
        return false;
    }
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        last_error = errno;
        return false;
    }
    // The node may have been replaced between the check and the open.
    struct stat after {};
    if (fstat(fd, &after) != 0 || !S_ISCHR(after.st_mode) || after.st_rdev != before.st_rdev ||
        !isatty(fd)) {
        close(fd);
        last_error = ENOTTY;
        return false;
    }
    auto* port = new HOSTSERIAL_Port;
    port->fd = fd;
    if (tcgetattr(fd, &port->saved) != 0) {
        last_error = errno;
        close(fd);
        delete port;
        return false;
    }
    termios raw = port->saved;
    const speed_t ispeed = cfgetispeed(&raw), ospeed = cfgetospeed(&raw);
    raw.c_cflag = CREAD | CLOCAL | CS8;
    raw.c_iflag = INPCK | PARMRK;   // errors arrive marked as FFh 00h c, a data FFh as FFh FFh
    raw.c_oflag = 0;
    raw.c_lflag = 0;
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    cfsetispeed(&raw, ispeed);
    cfsetospeed(&raw, ospeed);
    tcflush(fd, TCIFLUSH);
    tcsetattr(fd, TCSANOW, &raw);
    out = port;
    return true;
}

void HOSTSERIAL_Close(HOSTSERIAL_Port* port) {
    if (!port) return;
    tcsetattr(port->fd, TCSANOW, &port->saved);
    close(port->fd);
    delete port;
}

void HOSTSERIAL_ErrorText(char* buffer, size_t size) {
    const char* prefix = last_error == EBUSY    ? "The specified port is already in use.\n"
                         : last_error == ENOENT ? "The specified port does not exist.\n"
                                                : "";
    std::snprintf(buffer, size, "%sSystem error %d.", prefix, last_error);
}

uint8_t HOSTSERIAL_ModemLines(HOSTSERIAL_Port* port) {
    int bits = 0;
    if (ioctl(port->fd, TIOCMGET, &bits) != 0) return PTY_MODEM_LINES;
    return static_cast<uint8_t>(((bits & TIOCM_CTS) ? 0x10 : 0) | ((bits & TIOCM_DSR) ? 0x20 : 0) |
                                ((bits & TIOCM_RI) ? 0x40 : 0) | ((bits & TIOCM_CD) ? 0x80 : 0));
}

bool HOSTSERIAL_SendByte(HOSTSERIAL_Port* port, uint8_t value) {
    return write(port->fd, &value, 1) == 1;
}

uint32_t HOSTSERIAL_ReceiveByte(HOSTSERIAL_Port* port) {
    // A marking sequence may arrive split over polls; its progress is kept in the port.
    uint8_t b = 0;
    for (;;) {
        if (ReadOne(port->fd, b) != 1) return 0;
        switch (port->mark_state) {
        case 0:
            if (b != 0xff) return BYTE_PRESENT | b;
            port->mark_state = 1;
            break;
        case 1:
            port->mark_state = b == 0x00 ? 2 : 0;
            if (b != 0x00) return BYTE_PRESENT | b;   // FFh FFh: a data byte FFh
            break;
        default:
            port->mark_state = 0;
            return BYTE_PRESENT | uint32_t{b ? LSR_FRAMING : LSR_BREAK} << 8 | b;
        }
    }
}

bool HOSTSERIAL_ControlFlags(char parity, unsigned stop_code, unsigned data_bits, tcflag_t& flags) {
    flags = CLOCAL | CREAD;
    switch (parity) {
    case 'n': break;
    case 'o': flags |= PARENB | PARODD; break;
    case 'e': flags |= PARENB; break;
    case 'm': flags |= PARENB | PARODD | CMSPAR; break;
    case 's': flags |= PARENB | CMSPAR; break;
    default: return false;
    }
    switch (stop_code) {
    case 0: case 2: flags |= CSTOPB; break;
    case 1: break;
    default: return false;
    }
    switch (data_bits) {
    case 5: flags |= CS5; break;
    case 6: flags |= CS6; break;
    case 7: flags |= CS7; break;
    case 8: flags |= CS8; break;
    default: return false;
    }
    return true;
}

bool HOSTSERIAL_SetLine(HOSTSERIAL_Port* port, uint32_t baud, char parity, unsigned stop_code,
                        unsigned data_bits) {
    tcflag_t flags = 0;
    const speed_t speed = SpeedOf(baud);
    if (!HOSTSERIAL_ControlFlags(parity, stop_code, data_bits, flags) || speed == B0) return false;
    termios t{};
    if (tcgetattr(port->fd, &t) != 0) return false;
    t.c_cflag = flags;
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    return tcsetattr(port->fd, TCSANOW, &t) == 0;
}

void HOSTSERIAL_SetBreak(HOSTSERIAL_Port* port, bool on) {
    // A pseudo-terminal accepts the request and sends nothing: a break cannot cross it.
    ioctl(port->fd, on ? TIOCSBRK : TIOCCBRK);
}

void HOSTSERIAL_SetDTR(HOSTSERIAL_Port* port, bool on) { SetModemBit(port, TIOCM_DTR, on); }
void HOSTSERIAL_SetRTS(HOSTSERIAL_Port* port, bool on) { SetModemBit(port, TIOCM_RTS, on); }
