// The Sound Blaster: its DSP (reset handshake, command protocol, answer queue, direct DAC), DMA
// playback of 8/16-bit PCM and Creative ADPCM into the channel "SB" with an interrupt at each
// block's end, the mixer chip at base+4/+5, and the module that picks the card type, creates the
// OPL or CMS module and writes the BLASTER line. Emulation thread only.
#pragma once
#include <cstdint>

class Section;
class Dma8237Channel;
class SoundChannel;

// The card type; its number is the T value of the BLASTER line.
enum class SbType : uint32_t { None = 0, Sb1 = 1, SbPro1 = 2, Sb2 = 3, SbPro2 = 4, Sb16 = 6, Gb = 7 };
// What the module emulates at the OPL ports ("oplmode").
enum class SbOplMode : uint32_t { None = 0, Cms = 1, Opl2 = 2, DualOpl2 = 3, Opl3 = 4 };

enum class DspMode : uint32_t { None = 0, Dac = 1, Dma = 2, DmaPaused = 3, DmaMasked = 4 };
enum class SbDmaMode : uint32_t {
    None = 0, Adpcm2 = 1, Adpcm3 = 2, Adpcm4 = 3, Pcm8 = 4, Pcm16 = 5, Pcm16Aliased = 6   // 16-bit on the 8-bit channel
};

inline constexpr uint32_t SB_DMA_BUFFER = 2048;
inline constexpr uint32_t SB_QUEUE = 64;
inline constexpr uint32_t SB_DAC_SAMPLES = 512;

struct SoundBlasterState {
    SbType type;
    uint64_t base;
    uint64_t irq;
    uint8_t dma8, hdma;   // FFh: none
    SoundChannel* channel;

    // DSP
    uint8_t dsp_state;    // 0 reset, 1 reset wait, 2 normal
    DspMode dsp_mode;
    uint8_t command;
    uint8_t expected;
    uint64_t param_count;
    uint8_t params[4];
    uint8_t queue[SB_QUEUE];
    uint64_t queue_pos, queue_used;
    uint8_t last_output;
    uint64_t write_status;
    bool speaker;
    bool midi;
    uint8_t time_constant;
    int16_t dac[SB_DAC_SAMPLES];
    uint64_t dac_used;
    int16_t dac_last;
    uint8_t test_register;
    uint64_t ident_value, ident_count;
    uint8_t asp[256];
    bool asp_mode;
    bool irq8_pending, irq16_pending;

    // DMA
    uint64_t rate;
    bool stereo, sign, autoinit;
    SbDmaMode dma_mode;
    uint64_t frame_rate;        // of the channel: the rate, halved for the mixer's stereo bit
    uint64_t multiplier;        // DMA units per frame, 14-bit fraction
    uint64_t units_per_second;
    uint64_t minimum;           // 3 ms of units
    uint64_t total, remaining;
    uint64_t leftover;          // bytes of a partial frame kept from the last read
    alignas(4) uint8_t buffer[SB_DMA_BUFFER];
    Dma8237Channel* dma;
    uint8_t adpcm_reference;
    uint64_t adpcm_step;
    bool reference_pending;

    // mixer chip
    uint8_t mixer_index;
    uint8_t dac_volume[2], fm_volume[2], cda_volume[2], master_volume[2], line_volume[2];   // 0-31
    uint8_t mic;
    bool mixer_stereo;
    bool mixer_enabled;   // "sbmixer"
    bool filtered;
    uint8_t mixer_stored[256];

    SbOplMode opl_mode;
};

// Read-only outside this module (tests look at it).
extern SoundBlasterState sb;

// The last value written to port 388h while no OPL is emulated.
extern uint8_t AdlibCommandLatch;

void SBLASTER_Create(Section* sec);
// The card's resources for the BIOS and the Tandy sound; false (all 0) without a card.
bool SBLASTER_GetAddress(uint16_t& base, uint8_t& irq, uint8_t& dma);

enum class AdpcmKind : uint8_t { Bits2, Bits26, Bits4 };
// Decodes n bytes into 4, 3 or 2 unsigned 8-bit samples each, moving reference and step on;
// the sample count.
uint64_t SBLASTER_DecodeAdpcm(AdpcmKind kind, const uint8_t* in, uint64_t n, uint8_t* out, uint8_t& reference,
                              uint64_t& step);
