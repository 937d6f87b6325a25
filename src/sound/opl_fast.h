// The fast OPL emulator: an integer model of the OPL3 (an OPL2 while the OPL3 bit is clear) with
// a 9-bit attenuation envelope, generating each channel for a whole run of samples between two
// steps of the low-frequency oscillators through a function chosen when its registers change.
#pragma once
#include <cstdint>

#include "sound/adlib.h"

namespace VLOPL {

// Declared ahead because Operator and Channel methods take it by reference, while Chip holds its
// channels by value and so has to be defined after them.
struct Chip;

// The values double as bit numbers: rate_zero is tested with 1 << state, so a further state must
// stay below 8 to fit that uint8_t.
enum State : uint8_t { OFF = 0, RELEASE = 1, SUSTAIN = 2, DECAY = 3, ATTACK = 4 };

struct Operator {
    const int16_t* wave_base = nullptr;
    uint32_t wave_mask = 0, wave_start = 0;
    uint32_t wave_index = 0, wave_add = 0, wave_current = 0;
    uint32_t chan_data = 0;
    uint32_t freq_mul = 0;
    uint32_t vibrato = 0;
    // Attenuations, so larger is quieter; 511 is the top of the 9-bit range, and a fresh operator
    // starts fully attenuated.
    int32_t sustain_level = 511, total_level = 511, current_level = 511, volume = 511;
    uint32_t attack_add = 0, decay_add = 0, release_add = 0;
    uint32_t rate_index = 0;
    // The OFF bit starts set to match the initial state, so a fresh operator passes the second
    // test in Silent.
    uint8_t rate_zero = 1 << OFF;
    uint8_t key_on = 0;
    uint8_t reg20 = 0, reg40 = 0, reg60 = 0, reg80 = 0, regE0 = 0;
    uint8_t state = OFF;
    uint8_t tremolo_mask = 0;
    uint8_t vib_strength = 0;
    uint8_t ksr = 0;

    void Write20(const Chip& chip, uint8_t v);
    void Write40(uint8_t v);
    void Write60(const Chip& chip, uint8_t v);
    void Write80(const Chip& chip, uint8_t v);
    void WriteE0(const Chip& chip, uint8_t v);
    void KeyOn(uint8_t mask);
    void KeyOff(uint8_t mask);
    void UpdateFrequency();
    void UpdateAttenuation();
    void UpdateRates(const Chip& chip);
    void UpdateAttack(const Chip& chip);
    void UpdateDecay(const Chip& chip);
    void UpdateRelease(const Chip& chip);
    // Being quiet is not enough: the current state's bit in rate_zero must be set too, so an
    // operator at 400 with that bit clear still counts as sounding. A fresh one gives 511 + 511 =
    // 1022, at least 384, with the OFF bit set, hence true.
    bool Silent() const { return total_level + volume >= 384 && (rate_zero & (1 << state)); }
    void Prepare(const Chip& chip);
    int32_t ForwardVolume();
    // Steps first and returns the new index; the unsigned sum wraps at 2^32, which is well
    // defined.
    uint32_t ForwardWave() { return wave_index += wave_current; }
    int32_t Sample(uint32_t modulation);
    int32_t At(uint32_t index, int32_t attenuation) const;
};

enum class Synth : uint8_t { Fm2, Am2, Fm3, Am3, FmFm, AmFm, FmAm, AmAm, Percussion2, Percussion3 };

struct Channel {
    Operator op[2];
    Synth synth = Synth::Fm2;
    uint32_t chan_data = 0;
    int32_t previous[2] = {0, 0};
    uint8_t feedback = 31;
    uint8_t regB0 = 0, regC0 = 0;
    uint8_t four_mask = 0;
    // As int8_t, -1 widens to all ones, so an AND with it leaves a sample unchanged, while 0 would
    // blank it.
    int8_t mask_left = -1, mask_right = -1;

    void SetChanData(const Chip& chip, uint32_t data);
    void UpdateFrequency(const Chip& chip, uint8_t four);
    void WriteA0(const Chip& chip, uint8_t v);
    void WriteB0(const Chip& chip, uint8_t v);
    void WriteC0(const Chip& chip, uint8_t v);
    void ResetC0(const Chip& chip);
};

struct Chip {
    uint32_t lfo_counter = 0, lfo_add = 0;
    uint32_t noise_counter = 0, noise_add = 0, noise_value = 0;
    uint32_t freq_mul[16] = {};
    uint32_t linear_rates[76] = {};
    uint32_t attack_rates[76] = {};
    // Operators are held by value, 36 in total, so copying a Chip copies their state, though the
    // wave_base pointers still refer to the same samples.
    Channel chan[18];
    uint8_t reg104 = 0, reg08 = 0, regBD = 0;
    uint8_t vibrato_index = 0, tremolo_index = 0;
    int8_t vibrato_sign = 0;
    uint8_t vibrato_shift = 0, tremolo_value = 0, vibrato_strength = 0, tremolo_strength = 0;
    uint8_t waveform_mask = 0;
    uint8_t opl3_active = 0;

    void Setup(uint32_t rate);
    void WriteReg(uint32_t reg, uint8_t v);
    void WriteBD(uint8_t v);
    uint32_t ForwardLfo(uint32_t samples);
    void GenerateBlock(uint32_t samples, int32_t* out, bool stereo);
};

class Handler final : public Adlib::Handler {
public:
    uint32_t SelectRegister(uint32_t port, uint8_t value) override;
    void WriteRegister(uint32_t reg, uint8_t value) override;
    void RenderFrames(SoundChannel* channel, uint64_t frames) override;
    void Setup(uint32_t rate) override;
    uint32_t Generate(uint32_t frames, int32_t* stereo) override;
    const Chip& chip() const { return chip_; }

private:
    Chip chip_;
    int32_t buffer_[512 * 2] = {};
};

// The shared tables, exposed for tests.
extern uint16_t MulTable[384];
extern int16_t WaveTable[4096];
void InitTables();

}   // namespace VLOPL
