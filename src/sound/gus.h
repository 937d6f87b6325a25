// The Gravis Ultrasound: 1 MB of sample memory filled by port writes or DMA, 32 wavetable voices
// (14 to 32 active) playing 8- or 16-bit samples with loops, volume ramps and panning into the
// stereo channel "GUS", two timers and one interrupt line for voice, timer and DMA events, and
// the ULTRASND and ULTRADIR lines of AUTOEXEC.BAT. Emulation thread only.
#pragma once
#include <cstdint>

class Section;
class Dma8237Channel;
class SoundChannel;

inline constexpr uint32_t GUS_MEMORY = 1024 * 1024;
inline constexpr uint32_t GUS_GUARD = 4;   // zero bytes behind the memory for interpolation
inline constexpr uint64_t GUS_MAX_FRAMES = 2048;
inline constexpr uint32_t GUS_VOICES = 32;

struct GusVoice {
    uint32_t wave_start, wave_end, wave_address;   // 20.11 fixed point
    uint32_t wave_step;
    uint8_t wave_control;   // 0 stopped, 1 stop, 2 16-bit, 3 loop, 4 bidirectional, 5 irq, 6 decreasing
    uint16_t frequency;
    uint32_t ramp_start, ramp_end, ramp_volume, ramp_step;   // 12.10 fixed point
    uint8_t ramp_rate;
    uint8_t ramp_control;
    uint8_t pan_position;
    uint8_t number;
    uint32_t interrupt_mask;
    uint32_t pan_left, pan_right;
    int32_t volume_left, volume_right;
};

struct GusTimer {
    bool reached, raise_irq, masked, running;
    float delay;   // ms
    uint8_t value;
};

struct GusState {
    uint8_t register_select;
    uint16_t register_data;
    uint8_t voice_number;
    GusVoice* voice;   // null until one is selected
    uint8_t active_voices;
    uint32_t active_mask;
    uint32_t wave_irq, ramp_irq;
    uint8_t report_voice;
    uint8_t irq_status;   // 2 timer 1, 3 timer 2, 5 wave, 6 ramp, 7 DMA done
    uint8_t mix_control;
    bool change_irq_dma;
    uint8_t dma_control;
    uint16_t dma_address;   // 16-byte units
    uint32_t dram_address;
    uint8_t timer_control;
    uint8_t sampling_control;
    uint32_t base_frequency;
    uint32_t rate;
    uint32_t port_base;   // gusbase - 200h
    uint8_t irq1, irq2, dma1, dma2;
    GusTimer timers[2];
    GusVoice voices[GUS_VOICES];
    uint8_t* memory;   // GUS_MEMORY + GUS_GUARD bytes while the card exists
    SoundChannel* channel;
};

// Read-only outside this module (tests look at it).
extern GusState gus_state;
// Output amplification, lowered by each clipped sample; it lives for the whole run.
extern int32_t GUS_AutoAmp;

void GUS_Create(Section* sec);
void GUS_Render(uint64_t frames);
// Puts the amplification back to where a fresh process starts (machine builder only).
void GUS_ResetProcessState();
