// The MPU-401 MIDI interface at 330h (data) and 331h (command and status): in UART mode the
// bytes pass straight to MIDI output; in intelligent mode the card runs its own 8-track
// sequencer on a tempo timer, asking the host for each track's next event through IRQ 9.
#pragma once
#include <cstdint>

class Section;

void MPU401_Create(Section* sec);

// What tests look at.
struct Mpu401View {
    bool installed;
    unsigned mode;   // 0 UART, 1 intelligent
    int data_state;
    uint8_t value_length[8];
    bool playing;
    bool interrupt_pending;
    uint8_t queued;
};
Mpu401View MPU401_View();
