/*
 * Records what a MIDI handler is sent, and opens a raw pseudo-terminal whose master side is read
 * back.
 */
#include "sound/midi_support.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "chipset/pic.h"

void RecordingMidiHandler::SendMessage(const uint8_t* m) {
    // The status byte m[0] selects how many bytes are copied.
    sent.emplace_back(m, m + MIDI_MessageLength[m[0]]);
    times.push_back(PIC_CurrentMs());
}

void RecordingMidiHandler::SendSysex(const uint8_t* d, uint64_t n) {
    sent.emplace_back(d, d + n);
    times.push_back(PIC_CurrentMs());
}

RawPty::RawPty() {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
    struct termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    // Received reads until nothing is left; without O_NONBLOCK its last read would wait for more
    // instead of failing.
    fcntl(master, F_SETFL, O_NONBLOCK);
    path = ttyname(slave);
}

RawPty::~RawPty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
}

std::string RawPty::Received() {
    std::string got;
    char buf[256];
    for (ssize_t n; master >= 0 && (n = read(master, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
}
