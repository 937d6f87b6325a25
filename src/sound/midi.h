// MIDI output: the raw byte stream of the emulated devices assembled into messages (running
// status, system exclusive) and handed to the handler chosen by "mididevice" and, while a MIDI
// capture runs, to the capture. Emulation thread only.
#pragma once
#include <array>
#include <cstdint>

class Section;

class MidiHandler {
public:
    MidiHandler();   // joins the process-wide list at its front
    virtual ~MidiHandler();   // leaves the list
    virtual bool OpenDevice(const char* config);
    virtual void CloseDevice() {}
    virtual void SendMessage(const uint8_t* /*message*/) {}
    virtual void SendSysex(const uint8_t* /*data*/, uint64_t /*length*/) {}
    virtual const char* DeviceName() const { return "none"; }

    MidiHandler* next = nullptr;
};

// The handler list, newest first; tests add recording handlers of their own.
MidiHandler* MIDI_Handlers();

extern const std::array<uint8_t, 256> MIDI_MessageLength;   // by status byte

void MIDI_SendByte(uint8_t byte);
bool MIDI_IsAvailable();
void MIDI_Create(Section* sec);
