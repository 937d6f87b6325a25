/*
 * Emulates the same kind of FM chip in integer arithmetic, with volumes as attenuations that are
 * added and then turned into gain by a table. Register writes go through Chip::WriteReg to a
 * channel or operator, which recomputes its derived values when bits that matter to it change.
 * GenerateBlock cuts the output into runs over which vibrato and tremolo stay constant, and for
 * each run calls the routine picked by the channel's synth mode. The tables have to be built
 * before Chip::Setup, which replays writes over the registers to fill in the derived values.
 */
#include "sound/opl_fast.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "sound/mixer.h"

namespace VLOPL {

// Gain for an attenuation, as a fraction of 65536. 32 steps halve it, so a step is about 0.19 dB
// and the 384 entries span 12 halvings; ENV_LIMIT is the table's length and keeps indexes inside
// it.
uint16_t MulTable[384];
int16_t WaveTable[4096];

namespace {

constexpr double OPL_RATE = 49715.90277777778;
// The top 10 bits of a 32-bit phase are the position in a 1024-step wave, so the phase wraps at
// the end of a cycle by plain overflow.
constexpr uint32_t WAVE_SHIFT = 22;
constexpr uint32_t RATE_SHIFT = 24;
constexpr uint32_t RATE_MASK = (1u << RATE_SHIFT) - 1;
constexpr uint32_t LFO_MAX = 1u << 20;
constexpr int32_t ENV_MAX = 511;
constexpr int32_t ENV_LIMIT = 384;

uint8_t KslTable[128];
uint8_t TremoloTable[52];
int8_t ChanOffset[32];   // channel record, -1 for none
int8_t OpOffset[64];     // channel record * 2 + operator, -1 for none
bool tables_ready = false;

// Base, start phase and mask make one waveform. Waveform 0 covers 0x000 to 0x3FF, which holds the
// negative half first, so it starts at 512 to begin on the positive half. Waveform 6 has base
// 0x100 and mask 512 and reads just the two peaks at 0x100 and 0x300, a square wave.
constexpr uint16_t WaveBase[8] = {0x000, 0x200, 0x200, 0x800, 0xA00, 0xC00, 0x100, 0x400};
constexpr uint16_t WaveStartPhase[8] = {512, 0, 0, 0, 0, 512, 512, 256};
constexpr uint16_t WaveMask[8] = {1023, 1023, 511, 511, 1023, 1023, 512, 1023};
// A shift of 31 clears the 8-bit key scale value, which turns scaling off; the others give a half,
// a quarter and the full amount.
constexpr uint8_t KslShift[4] = {31, 1, 2, 0};
constexpr uint8_t FreqFactor[16] = {1, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 20, 24, 24, 30, 30};
constexpr uint8_t EnvelopeIncrease[13] = {4, 5, 6, 7, 8, 10, 12, 14, 16, 20, 24, 28, 32};
constexpr uint8_t AttackSamples[13] = {69, 55, 46, 40, 35, 29, 23, 20, 19, 15, 11, 10, 9};
// Bit 7 is the direction and the low three bits a right shift of the depth. 0x1E and 0x9E shift by
// 6, which brings a strength of at most 7 down to 0, so these are the zero crossings.
constexpr uint8_t VibratoTable[8] = {0x01, 0x00, 0x01, 0x1E, 0x81, 0x80, 0x81, 0x9E};
// In the order of the channel records: the low six bits name the pair's bit in register 0x104,
// 0x80 marks the second channel of a pair, and 0x40 the three channels that can turn into drums.
constexpr uint8_t FourMasks[18] = {0x01, 0x81, 0x02, 0x82, 0x04, 0x84, 0x40, 0x40, 0x40,
                                   0x08, 0x88, 0x10, 0x90, 0x20, 0xA0, 0, 0, 0};

// Splits a rate into a table entry and a halving count. Rate 20 gives entry 0 and shift 7, rate 51
// entry 3 and shift 0; from 52 on the shift stays 0 and the entry itself rises, up to 12.
void RateIndexShift(uint32_t i, uint32_t& index, uint32_t& shift) {
    if (i < 52) {
        index = i & 3;
        shift = 12 - (i >> 2);
    } else if (i < 60) {
        index = i - 48;
        shift = 0;
    } else {
        index = 12;
        shift = 0;
    }
}

// The rate tables depend on the output rate only; the attack search is costly, so the last
// rate's tables are kept.
struct RateTables {
    uint32_t rate = 0;
    // The index is rate * 4 + ksr, at most 15 * 4 + 15 = 75.
    uint32_t linear[76], attack[76];
};
RateTables rate_cache;

void BuildRates(uint32_t rate) {
    if (rate_cache.rate == rate) return;
    const double scale = OPL_RATE / rate;
    for (uint32_t i = 0; i < 76; ++i) {
        uint32_t index, shift;
        RateIndexShift(i, index, shift);
        // Envelope steps per output sample with 24 fraction bits. At the chip's own rate, entry 0
        // with shift 12 gives 4 << 9 = 2048, one step in 8192 samples.
        rate_cache.linear[i] = static_cast<uint32_t>((static_cast<uint32_t>(EnvelopeIncrease[index]) << (21 - shift)) * scale);
    }
    // The attack curve has no simple inverse here, so the increment is searched for: a trial
    // attack is run with the arithmetic of ForwardVolume, its length is compared with the wanted
    // one and the guess is corrected. The closest of up to 16 tries is kept. The trial stops at
    // twice the target, so a guess that is too slow still ends.
    for (uint32_t i = 0; i < 62; ++i) {
        uint32_t index, shift;
        RateIndexShift(i, index, shift);
        const int32_t target = static_cast<int32_t>((static_cast<uint32_t>(AttackSamples[index]) << shift) / scale);
        int32_t guess = static_cast<int32_t>((static_cast<uint32_t>(EnvelopeIncrease[index]) << (21 - shift)) * scale);
        int32_t best_diff = 1 << 30;
        int32_t best = guess;
        for (int pass = 0; pass < 16; ++pass) {
            int32_t volume = ENV_MAX;
            int32_t samples = 0;
            uint32_t count = 0;
            while (volume > 0 && samples < target * 2) {
                count += static_cast<uint32_t>(guess);
                const int32_t change = static_cast<int32_t>(count >> RATE_SHIFT);
                count &= RATE_MASK;
                if (change) volume += (~volume * change) >> 3;
                ++samples;
            }
            const int32_t diff = target - samples;
            const int32_t ldiff = std::abs(diff);
            if (ldiff < best_diff) {
                best_diff = ldiff;
                best = guess;
                if (!ldiff) break;
            }
            const int64_t ratio = (static_cast<int64_t>(samples) << 12) / target;
            // An attack that took too long raises the guess in proportion and one that was too
            // short lowers it; the extra 1 keeps the guess moving when the rounded ratio no longer
            // does.
            guess = static_cast<int32_t>((guess * ratio) >> 12) + (diff < 0 ? 1 : -1);
        }
        rate_cache.attack[i] = static_cast<uint32_t>(best);
    }
    // 0x8000000 is 8 whole steps, and (~volume * 8) >> 3 is -volume - 1, so the attack ends in a
    // single sample.
    for (uint32_t i = 62; i < 76; ++i) rate_cache.attack[i] = 0x8000000;
    // Set last, so the cache counts as valid for this rate when both tables are complete.
    rate_cache.rate = rate;
}

}   // namespace

void InitTables() {
    if (tables_ready) return;
    for (int i = 0; i < 384; ++i)
        MulTable[i] = static_cast<uint16_t>(std::pow(2.0, (255 - 8 * i) / 256.0 - 1.0) * 65536 + 0.5);
    for (int i = 0; i < 512; ++i) {
        WaveTable[0x200 + i] = static_cast<int16_t>(std::sin((i + 0.5) * (M_PI / 512.0)) * 4084);
        WaveTable[0x000 + i] = static_cast<int16_t>(-WaveTable[0x200 + i]);
    }
    for (int i = 0; i < 256; ++i) {
        WaveTable[0x700 + i] = static_cast<int16_t>(0.5 + std::pow(2.0, (255 - 8 * i) / 256.0 - 1.0) * 4085);
        WaveTable[0x6FF - i] = static_cast<int16_t>(-WaveTable[0x700 + i]);
    }
    // Puts the remaining waveforms together from the halves made above, so it has to follow those
    // loops.
    for (int i = 0; i < 256; ++i) {
        WaveTable[0x400 + i] = WaveTable[0];
        WaveTable[0x500 + i] = WaveTable[0];
        WaveTable[0x900 + i] = WaveTable[0];
        WaveTable[0xC00 + i] = WaveTable[0];
        WaveTable[0xD00 + i] = WaveTable[0];
        WaveTable[0x800 + i] = WaveTable[0x200 + i];
        WaveTable[0xA00 + i] = WaveTable[0x200 + i * 2];
        WaveTable[0xB00 + i] = WaveTable[i * 2];
        WaveTable[0xE00 + i] = WaveTable[0x200 + i * 2];
        WaveTable[0xF00 + i] = WaveTable[0x200 + i * 2];
    }
    // Attenuation by block and the top four bits of the frequency number, not below 0: block 7
    // with the last entry gives 56 * 4 = 224, which still fits in 8 bits.
    static const uint8_t K[16] = {64, 32, 24, 19, 16, 12, 11, 10, 8, 6, 5, 4, 3, 2, 1, 0};
    for (int block = 0; block < 8; ++block)
        for (int i = 0; i < 16; ++i)
            KslTable[block * 16 + i] = static_cast<uint8_t>(std::max(0, block * 8 - K[i]) * 4);
    for (int i = 0; i < 26; ++i) {
        TremoloTable[i] = static_cast<uint8_t>(i);
        TremoloTable[51 - i] = static_cast<uint8_t>(i);
    }
    for (int i = 0; i < 32; ++i) {
        const int r = i & 0x0F;
        const int bank = i >> 4;
        // Puts the two channels of a 4-operator pair side by side: channels 0, 3, 1, 4, 2, 5
        // become records 0 to 5. The code that reaches its partner as this[1] or this - 1 relies
        // on this order.
        ChanOffset[i] = r > 8 ? -1 : static_cast<int8_t>((r < 6 ? (r % 3) * 2 + r / 3 : r) + bank * 9);
    }
    for (int i = 0; i < 64; ++i) {
        const int s = i & 7, row = (i >> 3) & 3, bank = i >> 5;
        if (s > 5 || row == 3) {
            OpOffset[i] = -1;
            continue;
        }
        // Offset 0x0B has s 3 and row 1, so it is the second operator of channel 3; that channel
        // is record 1, and the entry becomes 3. ChanOffset has to be filled before this loop.
        const int reg_channel = s % 3 + 3 * row;
        OpOffset[i] = static_cast<int8_t>(ChanOffset[(bank << 4) | reg_channel] * 2 + s / 3);
    }
    tables_ready = true;
}

// ---- operator --------------------------------------------------------------------------------

void Operator::UpdateFrequency() {
    // chan_data holds the frequency number in bits 0 to 9, the block in 10 to 12, the key scale
    // base in 16 to 23 and the key code in 24 to 31. The block's mask reaches into bits 16 and 17,
    // but those are 0 because the KslTable values are multiples of 4.
    const uint32_t fnum = chan_data & 0x3FF;
    const uint32_t block = (chan_data >> 10) & 0xFF;
    wave_add = (fnum << block) * freq_mul;
    if (reg20 & 0x40) {
        vib_strength = static_cast<uint8_t>(fnum >> 7);
        vibrato = (static_cast<uint32_t>(vib_strength) << block) * freq_mul;
    } else {
        vib_strength = 0;
        vibrato = 0;
    }
}

void Operator::UpdateAttenuation() {
    const uint8_t ksl_base = static_cast<uint8_t>(chan_data >> 16);
    // One unit of the level register is 4 attenuation steps, so 8 units halve the output.
    total_level = (reg40 & 0x3F) * 4 + (ksl_base >> KslShift[reg40 >> 6]);
}

// A rate of 0 sets the state's rate-zero bit: that envelope cannot move.
static uint32_t RateAdd(uint8_t& rate_zero, State state, uint8_t rate, const uint32_t* table, uint8_t ksr) {
    if (rate) {
        rate_zero &= ~(1 << state);
        return table[rate * 4 + ksr];
    }
    rate_zero |= 1 << state;
    return 0;
}

void Operator::UpdateAttack(const Chip& chip) { attack_add = RateAdd(rate_zero, ATTACK, reg60 >> 4, chip.attack_rates, ksr); }

void Operator::UpdateDecay(const Chip& chip) { decay_add = RateAdd(rate_zero, DECAY, reg60 & 0x0F, chip.linear_rates, ksr); }

void Operator::UpdateRelease(const Chip& chip) {
    release_add = RateAdd(rate_zero, RELEASE, reg80 & 0x0F, chip.linear_rates, ksr);
    // Without the hold bit the sustain moves at the release rate.
    if (!(reg20 & 0x20)) rate_zero = static_cast<uint8_t>((rate_zero & ~(1 << SUSTAIN)) | ((rate_zero & (1 << RELEASE)) ? 1 << SUSTAIN : 0));
}

void Operator::UpdateRates(const Chip& chip) {
    uint8_t v = static_cast<uint8_t>(chan_data >> 24);
    if (!(reg20 & 0x10)) v >>= 2;
    // The rates depend on the key code through ksr alone, so a pitch change that keeps it needs no
    // new lookup.
    if (ksr == v) return;
    ksr = v;
    UpdateAttack(chip);
    UpdateDecay(chip);
    UpdateRelease(chip);
}

void Operator::Write20(const Chip& chip, uint8_t v) {
    const uint8_t change = reg20 ^ v;
    if (!change) return;
    reg20 = v;
    tremolo_mask = (v & 0x80) ? 0xFF : 0;
    // Goes before the sustain test below, because it can change release_add, which that test
    // reads.
    if (change & 0x10) UpdateRates(chip);
    if ((v & 0x20) || release_add == 0)
        rate_zero |= 1 << SUSTAIN;
    else
        rate_zero &= ~(1 << SUSTAIN);
    if (change & (0x40 | 0x0F)) {
        freq_mul = chip.freq_mul[v & 0x0F];
        UpdateFrequency();
    }
}

void Operator::Write40(uint8_t v) {
    if (reg40 == v) return;
    reg40 = v;
    UpdateAttenuation();
}

void Operator::Write60(const Chip& chip, uint8_t v) {
    const uint8_t change = reg60 ^ v;
    reg60 = v;
    if (change & 0x0F) UpdateDecay(chip);
    if (change & 0xF0) UpdateAttack(chip);
}

void Operator::Write80(const Chip& chip, uint8_t v) {
    const uint8_t change = reg80 ^ v;
    if (!change) return;
    reg80 = v;
    uint8_t sustain = v >> 4;
    // The top setting jumps to 31 << 4 = 496, close to silence at 511; the others are 16 steps
    // apart, so 4 gives 64.
    if (sustain == 15) sustain = 31;
    sustain_level = sustain << 4;
    if (change & 0x0F) UpdateRelease(chip);
}

void Operator::WriteE0(const Chip& chip, uint8_t v) {
    if (regE0 == v) return;
    // The usable bits are fixed at the time of the write: three in OPL3 mode, two when register 1
    // has unlocked the waveforms, and none otherwise.
    const uint8_t waveform = v & ((3 & chip.waveform_mask) | (7 & chip.opl3_active));
    regE0 = v;
    wave_base = WaveTable + WaveBase[waveform];
    wave_start = static_cast<uint32_t>(WaveStartPhase[waveform]) << WAVE_SHIFT;
    wave_mask = WaveMask[waveform];
}

void Operator::KeyOn(uint8_t mask) {
    // A key that is already down just gains another holder, 1 for the channel and 2 for the rhythm
    // register. A new key restarts the phase and the envelope step, but volume stays, so the
    // attack sets out from the present level.
    if (!key_on) {
        wave_index = wave_start;
        rate_index = 0;
        state = ATTACK;
    }
    key_on |= mask;
}

void Operator::KeyOff(uint8_t mask) {
    key_on &= ~mask;
    // The release starts when no holder is left.
    if (!key_on && state != OFF) state = RELEASE;
}

void Operator::Prepare(const Chip& chip) {
    // Valid for one run, since the tremolo and vibrato values do not change until the next
    // ForwardLfo.
    current_level = total_level + (chip.tremolo_value & tremolo_mask);
    wave_current = wave_add;
    if (vib_strength >> chip.vibrato_shift) {
        int32_t add = static_cast<int32_t>(vibrato >> chip.vibrato_shift);
        const int32_t neg = chip.vibrato_sign;
        // Negates add when neg is -1 and leaves it alone when neg is 0.
        add = (add ^ neg) - neg;
        wave_current += static_cast<uint32_t>(add);
    }
}

int32_t Operator::ForwardVolume() {
    auto forward = [this](uint32_t add) {
        rate_index += add;
        const int32_t change = static_cast<int32_t>(rate_index >> RATE_SHIFT);
        rate_index &= RATE_MASK;
        return change;
    };
    switch (state) {
    case ATTACK: {
        const int32_t change = forward(attack_add);
        if (change) {
            // Volume is an attenuation, 0 at its loudest, and ~volume is -volume - 1, so the steps
            // shrink as it nears 0: from 511 a change of 1 gives -512 >> 3 = -64. The shift rounds
            // down, so a step takes away at least 1 and the attack cannot stall.
            volume += (~volume * change) >> 3;
            if (volume < 0) {
                volume = 0;
                rate_index = 0;
                state = DECAY;
            }
        }
        return volume;
    }
    case DECAY:
        volume += forward(decay_add);
        // Volume grows as the sound fades. The step fraction is dropped on entering the sustain,
        // so an unheld sustain starts with a fresh count.
        if (volume >= sustain_level) {
            if (volume >= ENV_MAX) {
                volume = ENV_MAX;
                state = OFF;
                return ENV_MAX;
            }
            rate_index = 0;
            state = SUSTAIN;
        }
        return volume;
    case SUSTAIN:
        if (reg20 & 0x20) return volume;
        [[fallthrough]];
    case RELEASE:
        volume += forward(release_add);
        if (volume >= ENV_MAX) {
            volume = ENV_MAX;
            state = OFF;
        }
        return volume;
    default:
        return ENV_MAX;
    }
}

int32_t Operator::At(uint32_t index, int32_t attenuation) const {
    // attenuation has to be below ENV_LIMIT, which the callers test, as there is no check here.
    return (wave_base[index & wave_mask] * MulTable[attenuation]) >> 16;
}

int32_t Operator::Sample(uint32_t modulation) {
    // Envelope and phase move on even when the sample turns out silent, so an operator that
    // becomes audible again is still in step.
    const int32_t attenuation = current_level + ForwardVolume();
    const uint32_t index = (ForwardWave() >> WAVE_SHIFT) + modulation;
    if (attenuation >= ENV_LIMIT) return 0;
    return At(index, attenuation);
}

// ---- channel ---------------------------------------------------------------------------------

void Channel::SetChanData(const Chip& chip, uint32_t data) {
    const uint32_t change = chan_data ^ data;
    chan_data = data;
    for (Operator& o : op) {
        o.chan_data = data;
        o.UpdateFrequency();
        // The pitch is recomputed in any case; attenuation and rates follow just when their own
        // byte of the word has changed.
        if (change & (0xFFu << 16)) o.UpdateAttenuation();
        if (change & (0xFFu << 24)) o.UpdateRates(chip);
    }
}

void Channel::UpdateFrequency(const Chip& chip, uint8_t four) {
    const uint32_t d = chan_data & 0xFFFF;
    const uint32_t ksl_base = KslTable[d >> 6];
    // Twice the block plus one bit of the frequency number, bit 8 or 9 depending on register 0x08.
    // Block 4 with number 0x244 gives 8 + 1 = 9, and its key scale index is 0x1244 >> 6 = 73.
    uint32_t key_code = (d & 0x1C00) >> 9;
    key_code |= (chip.reg08 & 0x40) ? (d & 0x100) >> 8 : (d & 0x200) >> 9;
    const uint32_t data = d | (key_code << 24) | (ksl_base << 16);
    SetChanData(chip, data);
    if (four & 0x3F) this[1].SetChanData(chip, data);
}

void Channel::WriteA0(const Chip& chip, uint8_t v) {
    const uint8_t four = chip.reg104 & chip.opl3_active & four_mask;
    // Above 0x80 both the second-channel mark and the pair's own bit are set: this channel belongs
    // to an active pair and its partner sets its pitch. A mark alone gives exactly 0x80, and the
    // write goes through.
    if (four > 0x80) return;
    const uint32_t change = (chan_data ^ v) & 0xFF;
    if (change) {
        chan_data ^= change;
        UpdateFrequency(chip, four);
    }
}

void Channel::WriteB0(const Chip& chip, uint8_t v) {
    const uint8_t four = chip.reg104 & chip.opl3_active & four_mask;
    if (four > 0x80) return;
    const uint32_t change = (chan_data ^ (static_cast<uint32_t>(v) << 8)) & 0x1F00;
    if (change) {
        chan_data ^= change;
        UpdateFrequency(chip, four);
    }
    // Keys act on a change of bit 0x20, so regB0 is updated just then and serves to remember the
    // key bit.
    if (!((v ^ regB0) & 0x20)) return;
    regB0 = v;
    if (v & 0x20) {
        op[0].KeyOn(1);
        op[1].KeyOn(1);
        if (four & 0x3F) {
            this[1].op[0].KeyOn(1);
            this[1].op[1].KeyOn(1);
        }
    } else {
        op[0].KeyOff(1);
        op[1].KeyOff(1);
        if (four & 0x3F) {
            this[1].op[0].KeyOff(1);
            this[1].op[1].KeyOff(1);
        }
    }
}

void Channel::WriteC0(const Chip& chip, uint8_t v) {
    if (regC0 == v) return;
    regC0 = v;
    const uint8_t fb = (v >> 1) & 7;
    // A right shift on the sum of two samples: setting 7 gives 2, the strongest, and setting 1
    // gives 8. Setting 0 uses 31, which leaves 0 or 1 of the sum, next to no feedback.
    feedback = fb ? static_cast<uint8_t>(9 - fb) : 31;
    // While the drums are on, channels 6 to 8 keep their synth mode; WriteBD restores it from
    // regC0 when they go off.
    const bool rhythm_held = (four_mask & 0x40) && (chip.regBD & 0x20);
    if (chip.opl3_active) {
        if (chip.reg104 & four_mask & 0x3F) {
            // The pair's mode is kept in its first channel, whichever of the two was written,
            // since that one renders both.
            Channel* first = (four_mask & 0x80) ? this - 1 : this;
            const uint8_t bits = static_cast<uint8_t>((first[0].regC0 & 1) | ((first[1].regC0 & 1) << 1));
            static const Synth four_synth[4] = {Synth::FmFm, Synth::AmFm, Synth::FmAm, Synth::AmAm};
            first->synth = four_synth[bits];
        } else if (!rhythm_held) {
            synth = (v & 1) ? Synth::Am3 : Synth::Fm3;
        }
        mask_left = (v & 0x10) ? -1 : 0;
        mask_right = (v & 0x20) ? -1 : 0;
    } else if (!rhythm_held) {
        synth = (v & 1) ? Synth::Am2 : Synth::Fm2;
    }
}

void Channel::ResetC0(const Chip& chip) {
    const uint8_t v = regC0;
    // Spoils the stored value so that WriteC0 does not return early and derives the mode again.
    regC0 ^= 0xFF;
    WriteC0(chip, v);
}

// ---- synthesis -------------------------------------------------------------------------------

namespace {

template <bool stereo>
inline void Put(int32_t* out, uint32_t i, int32_t s, int8_t left, int8_t right) {
    if constexpr (stereo) {
        out[i * 2] += s & left;
        out[i * 2 + 1] += s & right;
    } else {
        out[i] += s;
    }
}

inline uint32_t Feedback(Channel& c) {
    // The sum may be negative, and the unsigned shift fills in zeros at the top; for the feedback
    // settings 1 to 7 the low 10 bits that pick the wave entry still come out right.
    const uint32_t mod = static_cast<uint32_t>(c.previous[0] + c.previous[1]) >> c.feedback;
    c.previous[0] = c.previous[1];
    c.previous[1] = c.op[0].Sample(mod);
    // Hands out the sample made on the previous call, not the one just computed, so the first
    // operator reaches the others one sample late.
    return static_cast<uint32_t>(c.previous[0]);
}

// One channel (or a 4-operator pair) for a run; returns how many channel records it covered.
template <Synth mode, bool stereo>
uint32_t Block(Chip& chip, Channel* ch, uint32_t samples, int32_t* out) {
    Operator& o0 = ch[0].op[0];
    Operator& o1 = ch[0].op[1];
    constexpr bool four = mode == Synth::FmFm || mode == Synth::AmFm || mode == Synth::FmAm || mode == Synth::AmAm;
    Operator& o2 = ch[four ? 1 : 0].op[0];
    Operator& o3 = ch[four ? 1 : 0].op[1];
    bool silent = false;
    // Looks just at the operators that reach the output: in FmFm that is the last one, and the
    // modulators may still be running.
    switch (mode) {
    case Synth::Fm2:
    case Synth::Fm3: silent = o1.Silent(); break;
    case Synth::Am2:
    case Synth::Am3: silent = o0.Silent() && o1.Silent(); break;
    case Synth::FmFm: silent = o3.Silent(); break;
    case Synth::AmFm: silent = o0.Silent() && o3.Silent(); break;
    case Synth::FmAm: silent = o1.Silent() && o3.Silent(); break;
    case Synth::AmAm: silent = o0.Silent() && o2.Silent() && o3.Silent(); break;
    default: break;
    }
    if (silent) {
        // Clears the feedback history, so the next note does not start from the samples of the
        // last one. The operators are not advanced over a silent run.
        ch->previous[0] = ch->previous[1] = 0;
        return four ? 2 : 1;
    }
    o0.Prepare(chip);
    o1.Prepare(chip);
    if constexpr (four) {
        o2.Prepare(chip);
        o3.Prepare(chip);
    }
    const int8_t left = ch->mask_left, right = ch->mask_right;
    for (uint32_t i = 0; i < samples; ++i) {
        const uint32_t m = Feedback(*ch);
        int32_t s;
        if constexpr (mode == Synth::Fm2 || mode == Synth::Fm3) s = o1.Sample(m);
        else if constexpr (mode == Synth::Am2 || mode == Synth::Am3) s = static_cast<int32_t>(m) + o1.Sample(0);
        else if constexpr (mode == Synth::FmFm) s = o3.Sample(static_cast<uint32_t>(o2.Sample(static_cast<uint32_t>(o1.Sample(m)))));
        else if constexpr (mode == Synth::AmFm) s = static_cast<int32_t>(m) + o3.Sample(static_cast<uint32_t>(o2.Sample(static_cast<uint32_t>(o1.Sample(0)))));
        else if constexpr (mode == Synth::FmAm) s = o1.Sample(m) + o3.Sample(static_cast<uint32_t>(o2.Sample(0)));
        else s = static_cast<int32_t>(m) + o2.Sample(static_cast<uint32_t>(o1.Sample(0))) + o3.Sample(0);
        Put<stereo>(out, i, s, left, right);
    }
    return four ? 2 : 1;
}

// Channel 6 with the drums of channels 7 and 8; the output side follows the chip's generation.
template <bool stereo>
uint32_t Percussion(Chip& chip, Channel* ch, uint32_t samples, int32_t* out) {
    Channel& bd = ch[0];
    Operator& hihat = ch[1].op[0];
    Operator& snare = ch[1].op[1];
    Operator& tom = ch[2].op[0];
    Operator& cymbal = ch[2].op[1];
    bd.op[0].Prepare(chip);
    bd.op[1].Prepare(chip);
    hihat.Prepare(chip);
    snare.Prepare(chip);
    tom.Prepare(chip);
    cymbal.Prepare(chip);
    for (uint32_t i = 0; i < samples; ++i) {
        const uint32_t m = Feedback(bd);
        int32_t sum = bd.op[1].Sample((bd.regC0 & 1) ? 0 : m);
        // Counts chip samples with 12 fraction bits so that the noise keeps its pitch at other
        // output rates. At 44100 Hz noise_add is 4618: one step now, with 522 carried over.
        chip.noise_counter += chip.noise_add;
        uint32_t steps = chip.noise_counter >> 12;
        chip.noise_counter &= 0xFFF;
        for (; steps; --steps) {
            // A shift register with feedback. From 0 it would never leave 0, so Setup starts it at
            // 1.
            if (chip.noise_value & 1) chip.noise_value ^= 0x800302;
            chip.noise_value >>= 1;
        }
        const uint32_t noise = chip.noise_value & 1;
        const uint32_t c2 = hihat.ForwardWave() >> WAVE_SHIFT;
        const uint32_t c5 = cymbal.ForwardWave() >> WAVE_SHIFT;
        const uint32_t phase_bit = (((c2 & 0x88) ^ ((c2 << 5) & 0x80)) | ((c5 ^ (c5 << 2)) & 0x20)) ? 2 : 0;
        const int32_t hh_att = hihat.current_level + hihat.ForwardVolume();
        if (hh_att < ENV_LIMIT) sum += hihat.At((phase_bit << 8) | (0x34u << (phase_bit ^ (noise << 1))), hh_att);
        const int32_t sd_att = snare.current_level + snare.ForwardVolume();
        if (sd_att < ENV_LIMIT) sum += snare.At((0x100 + (c2 & 0x100)) ^ (noise << 8), sd_att);
        sum += tom.Sample(0);
        const int32_t cy_att = cymbal.current_level + cymbal.ForwardVolume();
        if (cy_att < ENV_LIMIT) sum += cymbal.At((1 + phase_bit) << 8, cy_att);
        // The drums are added at twice the level of the other channels and to both sides, whatever
        // the panning bits say.
        Put<stereo>(out, i, sum * 2, -1, -1);
    }
    // Channels 7 and 8 were played here, so the caller goes on at channel 9.
    return 3;
}

template <bool stereo>
uint32_t Run(Chip& chip, Channel* ch, uint32_t samples, int32_t* out) {
    switch (ch->synth) {
    case Synth::Fm2: return Block<Synth::Fm2, stereo>(chip, ch, samples, out);
    case Synth::Am2: return Block<Synth::Am2, stereo>(chip, ch, samples, out);
    case Synth::Fm3: return Block<Synth::Fm3, stereo>(chip, ch, samples, out);
    case Synth::Am3: return Block<Synth::Am3, stereo>(chip, ch, samples, out);
    case Synth::FmFm: return Block<Synth::FmFm, stereo>(chip, ch, samples, out);
    case Synth::AmFm: return Block<Synth::AmFm, stereo>(chip, ch, samples, out);
    case Synth::FmAm: return Block<Synth::FmAm, stereo>(chip, ch, samples, out);
    case Synth::AmAm: return Block<Synth::AmAm, stereo>(chip, ch, samples, out);
    default: return Percussion<stereo>(chip, ch, samples, out);
    }
}

}   // namespace

// ---- chip ------------------------------------------------------------------------------------

uint32_t Chip::ForwardLfo(uint32_t samples) {
    const uint8_t v = VibratoTable[vibrato_index >> 2];
    vibrato_sign = static_cast<int8_t>(static_cast<int8_t>(v) >> 7);
    // Shallow vibrato shifts one place further, which halves it; shallow tremolo is shifted by 2,
    // so its peak of 25 becomes 6.
    vibrato_shift = static_cast<uint8_t>((v & 7) + vibrato_strength);
    tremolo_value = static_cast<uint8_t>(TremoloTable[tremolo_index] >> tremolo_strength);
    const uint32_t todo = LFO_MAX - lfo_counter;
    // Samples up to the next tick, rounded up. At the chip's own rate lfo_add is 4096 and a tick
    // takes 2^20 / 4096 = 256 samples; 52 ticks make a tremolo cycle of about 3.7 Hz and 32 a
    // vibrato cycle of about 6.1 Hz. A request that ends before the tick leaves the indexes alone.
    const uint32_t count = (todo + lfo_add - 1) / lfo_add;
    if (count > samples) {
        lfo_counter += samples * lfo_add;
        return samples;
    }
    lfo_counter = (lfo_counter + count * lfo_add) & (LFO_MAX - 1);
    vibrato_index = (vibrato_index + 1) & 31;
    if (++tremolo_index >= 52) tremolo_index = 0;
    return count;
}

void Chip::GenerateBlock(uint32_t samples, int32_t* out, bool stereo) {
    while (samples > 0) {
        const uint32_t run = ForwardLfo(samples);
        // The channels add to the buffer, so it has to start at zero for each run.
        std::memset(out, 0, sizeof(int32_t) * run * (stereo ? 2 : 1));
        const uint32_t end = stereo ? 18 : 9;
        for (uint32_t c = 0; c < end;)
            c += stereo ? Run<true>(*this, &chan[c], run, out) : Run<false>(*this, &chan[c], run, out);
        out += run * (stereo ? 2 : 1);
        samples -= run;
    }
}

void Chip::WriteBD(uint8_t v) {
    const uint8_t change = regBD ^ v;
    if (!change) return;
    // Stored before the modes are touched, because ResetC0 below reads the rhythm bit from regBD
    // to decide whether channel 6 gets its own mode back.
    regBD = v;
    vibrato_strength = (v & 0x40) ? 0 : 1;
    tremolo_strength = (v & 0x80) ? 0 : 2;
    if (v & 0x20) {
        if (change & 0x20) chan[6].synth = opl3_active ? Synth::Percussion3 : Synth::Percussion2;
        auto key = [](Operator& o, bool on) { on ? o.KeyOn(2) : o.KeyOff(2); };
        key(chan[6].op[0], v & 0x10);
        key(chan[6].op[1], v & 0x10);
        key(chan[7].op[0], v & 0x01);
        key(chan[7].op[1], v & 0x08);
        key(chan[8].op[0], v & 0x04);
        key(chan[8].op[1], v & 0x02);
    } else {
        chan[6].ResetC0(*this);
        for (int c = 6; c < 9; ++c) {
            chan[c].op[0].KeyOff(2);
            chan[c].op[1].KeyOff(2);
        }
    }
}

void Chip::WriteReg(uint32_t reg, uint8_t v) {
    reg &= 0x1FF;
    switch ((reg & 0xF0) >> 4) {
    case 0x0:
        if (reg == 0x01) {
            waveform_mask = (v & 0x20) ? 7 : 0;
        } else if (reg == 0x104) {
            if (!((reg104 ^ v) & 0x3F)) return;
            // Bit 0x80 is set in addition so that the second-channel mark in four_mask survives
            // the masking in the channel writes.
            reg104 = static_cast<uint8_t>(0x80 | (v & 0x3F));
        } else if (reg == 0x105) {
            if (!((opl3_active ^ v) & 1)) return;
            opl3_active = (v & 1) ? 0xFF : 0;
            // The modes differ between the two chip generations, so they are derived again for the
            // new one.
            for (Channel& c : chan) c.ResetC0(*this);
        } else if (reg == 0x08) {
            reg08 = v;
        }
        return;
    case 0x2: case 0x3: case 0x4: case 0x5: case 0x6: case 0x7: case 0x8: case 0x9: case 0xE: case 0xF: {
        const int8_t at = OpOffset[((reg >> 3) & 0x20) | (reg & 0x1F)];
        if (at < 0) return;
        Operator& o = chan[at >> 1].op[at & 1];
        switch ((reg >> 5) & 7) {
        case 1: o.Write20(*this, v); break;
        case 2: o.Write40(v); break;
        case 3: o.Write60(*this, v); break;
        case 4: o.Write80(*this, v); break;
        case 7: o.WriteE0(*this, v); break;
        default: break;
        }
        return;
    }
    case 0xA: case 0xB: case 0xC: {
        if (reg == 0xBD) {
            WriteBD(v);
            return;
        }
        const int8_t at = ChanOffset[((reg >> 4) & 0x10) | (reg & 0x0F)];
        if (at < 0) return;
        Channel& c = chan[at];
        if ((reg & 0xF0) == 0xA0) c.WriteA0(*this, v);
        else if ((reg & 0xF0) == 0xB0) c.WriteB0(*this, v);
        else c.WriteC0(*this, v);
        return;
    }
    default:
        return;
    }
}

void Chip::Setup(uint32_t rate) {
    *this = Chip{};
    const double scale = OPL_RATE / rate;
    lfo_add = noise_add = static_cast<uint32_t>(0.5 + 4096 * scale);
    noise_value = 1;
    for (int i = 0; i < 16; ++i) freq_mul[i] = static_cast<uint32_t>(0.5 + 2048 * scale) * FreqFactor[i];
    BuildRates(rate);
    std::memcpy(linear_rates, rate_cache.linear, sizeof linear_rates);
    std::memcpy(attack_rates, rate_cache.attack, sizeof attack_rates);
    for (int c = 0; c < 18; ++c) {
        // Comes before the register writes below, which read four_mask.
        chan[c].four_mask = FourMasks[c];
        for (Operator& o : chan[c].op) {
            o.wave_base = WaveTable;
            o.wave_mask = WaveMask[0];
        }
    }
    // OPL3 mode first, so that the pass over both banks also sets the panning masks; 0x105 is left
    // out of the loop to keep the mode on.
    WriteReg(0x105, 1);
    for (uint32_t r = 0; r < 0x200; ++r) {
        if (r == 0x105) continue;
        // The write methods skip a value equal to the stored one. Going to 0xFF and back to 0
        // makes the bits change, so the derived values are worked out at least once and end up
        // matching a zeroed register.
        WriteReg(r, 0xFF);
        WriteReg(r, 0x00);
    }
    WriteReg(0x105, 0);
    for (uint32_t r = 0; r < 255; ++r) {
        WriteReg(r, 0xFF);
        WriteReg(r, 0x00);
    }
}

// ---- handler ---------------------------------------------------------------------------------

uint32_t Handler::SelectRegister(uint32_t port, uint8_t value) {
    switch (port & 3) {
    case 0: return value;
    // Outside OPL3 mode the second address port reaches 0x105 but maps other values to the first
    // bank.
    case 2: return (value == 0x05 || chip_.opl3_active) ? value + 0x100u : value;
    default: return 0;
    }
}

void Handler::WriteRegister(uint32_t reg, uint8_t value) { chip_.WriteReg(reg, value); }

void Handler::Setup(uint32_t rate) {
    // Has to come first: Chip::Setup points operators into WaveTable and sends writes through the
    // offset tables.
    InitTables();
    chip_.Setup(rate);
}

void Handler::RenderFrames(SoundChannel* channel, uint64_t frames) {
    // One call makes 512 frames at most, whatever was asked for.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(frames, 512));
    if (chip_.opl3_active) {
        chip_.GenerateBlock(n, buffer_, true);
        channel->AddStereoS32(n, buffer_);
    } else {
        chip_.GenerateBlock(n, buffer_, false);
        channel->AddMonoS32(n, buffer_);
    }
}

uint32_t Handler::Generate(uint32_t frames, int32_t* stereo) {
    const uint32_t n = std::min<uint32_t>(frames, 512);
    if (chip_.opl3_active) {
        // Stereo output goes straight into the caller's buffer; mono takes the way through buffer_
        // and is then doubled.
        chip_.GenerateBlock(n, stereo, true);
        return n;
    }
    chip_.GenerateBlock(n, buffer_, false);
    for (uint32_t i = 0; i < n; ++i) stereo[i * 2] = stereo[i * 2 + 1] = buffer_[i];
    return n;
}

}   // namespace VLOPL
