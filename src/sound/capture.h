// Capture files: the mixed audio as a numbered .wav and the MIDI stream as a numbered .mid in
// the capture directory, switched by the hot keys "recwave" (Ctrl+F6) and "caprawmidi"
// (Ctrl+Alt+F8). Emulation thread, but capture_state is also read by the audio thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>

class Section;

inline constexpr uint32_t CAPTURE_WAVE = 0x01;
inline constexpr uint32_t CAPTURE_MIDI = 0x04;
extern std::atomic<uint32_t> capture_state;

void CAPTURE_Create(Section* sec);
// A new numbered file "<program>_NNN<extension>" in the capture directory, or null. Never
// follows a link or reuses a file.
FILE* CAPTURE_OpenFile(const char* type, const char* extension);
void CAPTURE_AddWave(uint32_t rate, uint64_t frames, const int16_t* data);
void CAPTURE_AddMidi(bool sysex, uint64_t length, const uint8_t* data);
void CAPTURE_ToggleWave(bool pressed);
void CAPTURE_ToggleRawMidi(bool pressed);
