// The PC speaker: loads of timer counter 2 and the speaker bits of port 61h become time-stamped
// level changes inside the emulated millisecond, rendered each millisecond into the channel
// "SPKR" with a limited slew rate so the square waves are not harshly aliased.
#pragma once
#include <cstdint>

class Section;

void PCSPEAKER_SetCounter(uint64_t count, unsigned mode);   // count 1..65536, mode 0..5
void PCSPEAKER_SetPortBits(unsigned bits);                   // bits 0-1 of port 61h
void PCSPEAKER_Render(uint64_t frames);
void PCSPEAKER_Create(Section* sec);

// What tests look at.
struct SpeakerView {
    unsigned speaker_mode;
    uint64_t counter_mode;
    float output_level;
    uint64_t used;
    uint64_t minimum_audible_count;
    uint64_t last_tick;
    float render_target;
    bool has_channel;
};
SpeakerView PCSPEAKER_View();
