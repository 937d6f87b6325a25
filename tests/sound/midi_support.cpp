#include "sound/midi_support.h"

#include "chipset/pic.h"

void RecordingMidiHandler::SendMessage(const uint8_t* m) {
    sent.emplace_back(m, m + MIDI_MessageLength[m[0]]);
    times.push_back(PIC_CurrentMs());
}

void RecordingMidiHandler::SendSysex(const uint8_t* d, uint64_t n) {
    sent.emplace_back(d, d + n);
    times.push_back(PIC_CurrentMs());
}
