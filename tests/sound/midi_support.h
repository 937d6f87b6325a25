// A MIDI handler that keeps what reaches it, with the emulated time of each message, and a
// pseudo-terminal to stand for a MIDI device.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sound/midi.h"

// Answers "none" ahead of the built-in handlers, so "mididevice=none" picks it.
class RecordingMidiHandler final : public MidiHandler {
public:
    bool OpenDevice(const char*) override { return true; }
    void SendMessage(const uint8_t* m) override;
    void SendSysex(const uint8_t* d, uint64_t n) override;
    const char* DeviceName() const override { return "none"; }

    std::vector<std::vector<uint8_t>> sent;
    std::vector<double> times;   // emulated milliseconds
};

// A pseudo-terminal in raw mode: its slave's path names the device, its master reads what the
// device was sent.
struct RawPty {
    RawPty();
    ~RawPty();
    std::string Received();   // what has arrived so far, without waiting

    int master = -1, slave = -1;
    std::string path;
};
