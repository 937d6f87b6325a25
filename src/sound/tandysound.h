// The Tandy 1000 / PCjr sound: the three-tone-plus-noise generator on C0h-C1h (clocked at
// 3579545 Hz) rendered into the channel "TANDY", and the Tandy DAC on C4h-C7h, which plays
// unsigned 8-bit samples by DMA at 3579545 / frequency into "TANDYDAC" and interrupts when the
// block ends. The DAC exists only without a Sound Blaster (both would take IRQ 7 and DMA 1).
// Emulation thread only.
#pragma once
#include <cstdint>

class Section;
class SoundChannel;
class Dma8237Channel;

inline constexpr uint32_t TANDY_CLOCK = 3579545;
inline constexpr uint32_t TANDY_CHIP_MAX_SAMPLES = 8192;   // one render call at most
inline constexpr uint32_t TANDY_DAC_BUFFER = 1024;

struct TandyChipState {
    uint32_t rate;
    uint32_t step;            // counter units of one output sample, scaled by the clock
    int32_t volume_table[16];
    int32_t registers[8];     // periods 0, 2, 4, noise control 6, attenuations 1, 3, 5, 7
    int32_t last_register;
    int32_t volume[4];
    uint32_t noise_shift;
    uint32_t noise_feedback;
    int32_t period[4], counter[4], output[4];   // tones 0-2, noise 3
    uint64_t last_write_ms;
    SoundChannel* channel;
};

struct TandyDacState {
    bool present;
    SoundChannel* channel;
    uint64_t base;
    uint8_t irq, dma;
    uint8_t mode, control;
    uint16_t frequency;       // 12 bits
    uint8_t amplitude;        // 3 bits
    bool irq_flag;
    Dma8237Channel* dma_channel;
    bool transfer_done;
    uint8_t last_sample;
    uint8_t buffer[TANDY_DAC_BUFFER];
};

// Read-only outside this module (tests look at them).
extern TandyChipState tandy_chip;
extern TandyDacState tandy_dac;

void TANDYSOUND_Create(Section* sec);
// The DAC's resources for the BIOS services: false and zeros without the DAC.
bool TANDYSOUND_GetDacAddress(uint16_t& base, uint8_t& irq, uint8_t& dma);
