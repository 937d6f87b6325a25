/*
 * Emulates two FM sound chips, with envelopes and volumes in floating point and phases in 16.16
 * fixed point. A register write is stored in regs and then decoded, and the setters work out from
 * regs the pitch, volume and rates of the operators concerned, so synthesis reads ready-made
 * values. Generate first fills in the block's vibrato and tremolo, then steps the operators sample
 * by sample, sums them and clips the sum to 16 bits. The handlers hold no state and work on one
 * static chip per build, whose Setup has to come before writes and rendering.
 */
#include "sound/opl_compat.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "sound/mixer.h"

namespace {

constexpr double OPL_RATE = 49715.90277777778;
constexpr int32_t FIXEDPT = 0x10000;
constexpr int32_t FIXEDPT_LFO = 0x1000000;
// Longest run Generate can take. The accumulators and the vibrato and tremolo buffers have this
// length, and Generate does not check n.
constexpr uint32_t BLOCK = 512;
constexpr uint32_t VIBTAB_SIZE = 8;
constexpr uint32_t TREMTAB_SIZE = 53;

enum OpState : uint32_t { OF_ATTACK = 0, OF_DECAY = 1, OF_RELEASE = 2, OF_SUSTAIN = 3, OF_SUSTAIN_NOKEEP = 4, OF_OFF = 5 };

// Tables shared by both builds (built on the first set-up).
int16_t wavtable[3072];
int32_t vib_table[VIBTAB_SIZE] = {8, 4, 0, -4, -8, -4, 0, 4};
int32_t trem_table[TREMTAB_SIZE * 2];
uint8_t kslev[8][16];
bool tables_ready = false;

// Start, mask and key-on phase form one column for a waveform. Waveform 1 starts at 512, so its
// first half reads the zero entries 512 to 1023 and its second the positive half sine from 1024;
// its phase of 512 lets a note begin on the sine. Waveform 6 has the mask 512 and so reads just
// entries 1280 and 1792, the two peaks of the sine, which makes a square wave.
constexpr uint32_t wavestart[8] = {1024, 512, 1024, 768, 0, 0, 1280, 2048};
constexpr uint32_t wavemask[8] = {1023, 1023, 511, 511, 1023, 767, 512, 1023};
constexpr uint32_t waveform_phase[8] = {0, 512, 0, 256, 0, 0, 0, 128};
constexpr double attackconst[4] = {0.3538269927536232, 0.4438920454545454, 0.5307404891304348, 0.6260016025641025};
constexpr double decrelconst[4] = {0.025457833680917624, 0.03183083312749394, 0.03820667057902973, 0.044551208941605844};
// Patterns over eight attack steps. Entries 1 to 4 have 7, 6, 5 and 4 bits set, so a higher
// quarter of a rate lets more of the steps reach the audible level.
constexpr uint8_t step_skip_mask[5] = {0xFF, 0xFE, 0xEE, 0xBA, 0xAA};
constexpr double kslmul[4] = {0.0, 0.5, 0.25, 1.0};
constexpr double frqmul_tab[16] = {0.5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 12, 12, 15, 15};
constexpr int8_t slot_channel[22] = {0, 1, 2, 0, 1, 2, -1, -1, 3, 4, 5, 3, 4, 5, -1, -1, 6, 7, 8, 6, 7, 8};
// The nine modulators come first and the carrier of channel c is operator c + 9: slot 3 belongs to
// channel 0 and gives 9. The -1 entries are gaps that callers reject before indexing.
constexpr int8_t slot_op[22] = {0, 1, 2, 9, 10, 11, -1, -1, 3, 4, 5, 12, 13, 14, -1, -1, 6, 7, 8, 15, 16, 17};
constexpr uint32_t modulator_slot[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};

void BuildTables() {
    if (tables_ready) return;
    for (int k = 0; k < 1024; ++k) wavtable[1024 + k] = static_cast<int16_t>(std::sin(2 * M_PI * k / 1024) * 16384);
    for (int i = 0; i < 512; ++i) wavtable[i] = wavtable[1024 + 2 * i];
    for (int j = 0; j < 128; ++j) {
        // Waveform 7. A falling quarter of the double-speed sine is moved down to run from 0 to
        // about -16384, and the next quarter is moved up to run from 16384 to about 0. Entries
        // from 2304 on stay zero, and the key-on phase of 128 starts a note at the upper peak.
        // This needs the loop above to have run.
        wavtable[2048 + j] = static_cast<int16_t>(wavtable[128 + j] - 16384);
        wavtable[2176 + j] = static_cast<int16_t>(wavtable[256 + j] + 16384);
    }
    static const uint8_t row7[16] = {0, 24, 32, 37, 40, 43, 45, 47, 48, 50, 51, 52, 53, 54, 55, 56};
    for (int i = 0; i < 16; ++i) kslev[7][i] = row7[i];
    // Runs downwards because a row is made from the one above it, 8 units less but not below 0:
    // entry 1 is 24, 16, 8 and 0 for octaves 7, 6, 5 and 4.
    for (int oct = 6; oct >= 0; --oct)
        for (int i = 0; i < 16; ++i) kslev[oct][i] = static_cast<uint8_t>(std::max(0, kslev[oct + 1][i] - 8));
    int t[TREMTAB_SIZE];
    // A triangle in 53 steps: from -13 up to 0 at entries 13 and 14, down to -26 at entry 40 and
    // back to -14 at the end, so the wrap to entry 0 makes no jump.
    for (int i = 0; i < 14; ++i) t[i] = i - 13;
    for (int i = 14; i < 41; ++i) t[i] = 14 - i;
    for (int i = 41; i < 53; ++i) t[i] = i - 66;
    for (int i = 0; i < 53; ++i) {
        // The deep cycle comes first; its lowest point is 2^(-26 * 4.8 / 26 / 6) = 2^-0.8, a gain
        // of about 0.57.
        trem_table[i] = static_cast<int32_t>(std::pow(2.0, t[i] * 4.8 / 26.0 / 6.0) * FIXEDPT);
        // The shallow cycle is coarser through the integer division: -26 / 4 is -6, and 2^(-6 *
        // 1.2 / 36) is a gain of about 0.87.
        trem_table[TREMTAB_SIZE + i] = static_cast<int32_t>(std::pow(2.0, (t[i] / 4) * 1.2 / 6.0 / 6.0) * FIXEDPT);
    }
    tables_ready = true;
}

// One operator, with its phase in tcount, its envelope in amp and its last two outputs in cval and
// lastcval. amp is moved sample by sample, while step_amp is the level that is heard and takes
// over amp at envelope steps. The rates are worked out from toff, so toff has to be set before
// them.
struct Op {
    int32_t cval = 0, lastcval = 0;
    uint32_t tcount = 0, wfpos = 0, tinc = 0;
    double amp = 0, step_amp = 0, vol = 0, sustain_level = 0;
    int32_t mfbi = 0;
    double a0 = 0, a1 = 0, a2 = 0, a3 = 0, decaymul = 0, releasemul = 0;
    uint32_t op_state = OF_OFF;
    int32_t toff = 0, freq_high = 0;
    const int16_t* cur_wform = nullptr;
    uint32_t cur_wmask = 0;
    // The source that holds the key: 1 for the channel's key bit, 2 for the rhythm register, 0
    // when the key is up.
    uint32_t act_state = 0;
    bool sus_keep = false, vibrato = false, tremolo = false;
    uint32_t generator_pos = 0;
    // The env_step values are masks of low bits, so the test against cur_env_step passes once in
    // mask + 1 steps.
    int64_t cur_env_step = 0, env_step_a = 0, env_step_d = 0, env_step_r = 0;
    uint8_t step_skip_pos_a = 0;
    int64_t env_step_skip_a = 0;
    bool is_4op = false, is_4op_attached = false;
    int32_t left_pan = 1, right_pan = 1;

    // Envelope steps: each consumes the whole steps of the envelope clock.
    uint32_t TakeSteps() {
        // The whole part counts chip samples. An output rate below the chip's can bring several
        // steps for one sample, a higher rate sometimes none; the fraction waits for the next
        // call.
        const uint32_t n = generator_pos >> 16;
        generator_pos &= 0xFFFF;
        return n;
    }
    void Attack() {
        // A cubic in the present level, so a restarted note climbs on from the level it had. At
        // rate 0 a1 is 1 and the other terms are 0, which leaves amp unchanged.
        amp = ((a3 * amp + a2) * amp + a1) * amp + a0;
        for (uint32_t n = TakeSteps(); n; --n) {
            ++cur_env_step;
            if ((cur_env_step & env_step_a) == 0) {
                // The cubic may overshoot, and an instant attack puts amp at 2.0; both are cut
                // back to full level here.
                if (amp > 1.0) {
                    op_state = OF_DECAY;
                    amp = step_amp = 1.0;
                }
                // One bit walks through eight positions and starts over at 1 when it is shifted
                // out. It begins at 0 and gets its first 1 in the same way. step_amp follows amp
                // where that bit is set in the skip mask.
                step_skip_pos_a = static_cast<uint8_t>(step_skip_pos_a << 1);
                if (step_skip_pos_a == 0) step_skip_pos_a = 1;
                if (step_skip_pos_a & env_step_skip_a) step_amp = amp;
            }
        }
    }
    void Decay() {
        if (amp > sustain_level) amp *= decaymul;
        for (uint32_t n = TakeSteps(); n; --n) {
            ++cur_env_step;
            if ((cur_env_step & env_step_d) == 0) {
                // With the hold bit the level is pinned to the exact sustain level. Without it the
                // new state sends the operator through Release, which goes on lowering it.
                if (amp <= sustain_level) {
                    if (sus_keep) {
                        amp = sustain_level;
                        op_state = OF_SUSTAIN;
                    } else {
                        op_state = OF_SUSTAIN_NOKEEP;
                    }
                }
                step_amp = amp;
            }
        }
    }
    void Release() {
        if (amp > 1e-8) amp *= releasemul;
        for (uint32_t n = TakeSteps(); n; --n) {
            ++cur_env_step;
            if ((cur_env_step & env_step_r) == 0) {
                if (amp <= 1e-8) {
                    amp = 0;
                    // The unheld sustain runs through here too. It may fade to 0 but stays in its
                    // state while the key is down; KeyOff then moves it to OF_RELEASE and the next
                    // step turns it off.
                    if (op_state == OF_RELEASE) op_state = OF_OFF;
                }
                step_amp = amp;
            }
        }
    }
    void Envelope() {
        switch (op_state) {
        case OF_ATTACK: Attack(); break;
        case OF_DECAY: Decay(); break;
        // The level stands still, but the clock has to be drained, or the steps would pile up and
        // run all at once in the release.
        case OF_SUSTAIN: cur_env_step += TakeSteps(); break;
        case OF_RELEASE:
        case OF_SUSTAIN_NOKEEP: Release(); break;
        default: break;
        }
    }
    void Advance(int32_t vib, uint32_t generator_add) {
        wfpos = tcount;
        // vib is a 16.16 fraction of tinc. The product is formed unsigned, where overflow wraps,
        // and read back as signed so that a downward bend subtracts.
        const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(vib) * tinc);
        tcount += tinc + static_cast<uint32_t>(product / FIXEDPT);
        generator_pos += generator_add;
    }
    // Leaves wfpos alone, unlike Advance, because the drum loop has just put a phase of its own
    // there.
    void AdvanceDrum(int32_t vib, uint32_t generator_add) {
        const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(vib) * tinc);
        tcount += tinc + static_cast<uint32_t>(product / FIXEDPT);
        generator_pos += generator_add;
    }
    void Output(int32_t modulator, int32_t trem) {
        if (op_state == OF_OFF) return;
        lastcval = cval;
        const uint32_t i = (static_cast<uint32_t>(modulator) + wfpos) >> 16;
        // Full scale is 4096: step_amp 1.0 times vol 2^-14 times the wave's peak 16384 times a
        // neutral tremolo of 65536 times 1/16. The product begins in double, so the integer
        // factors do not overflow on the way.
        cval = static_cast<int32_t>(step_amp * vol * cur_wform[i & cur_wmask] * trem * 0.0625);
    }
    // The mean of the last two outputs as a 16.16 phase offset. At the strongest setting mfbi is
    // 32768, and two outputs of 4096 give 134217728, which is 2048 table entries or two whole
    // cycles.
    int32_t Feedback() const { return ((lastcval + cval) * mfbi) / 2; }
    // One sample: advance, envelope, output.
    void Step(int32_t vib, uint32_t generator_add, int32_t modulator, int32_t trem) {
        // Comes first because it saves the phase that Output reads and adds the clock that
        // Envelope consumes.
        Advance(vib, generator_add);
        Envelope();
        Output(modulator, trem);
    }
    bool off() const { return op_state == OF_OFF; }
};

// Registers, operators and low-frequency oscillators of one chip; kOpl3 sets the sizes and adds
// the second bank, 4-operator channels and stereo. Operators 0 to 17 belong to bank 0 and 18 to 35
// to bank 1, and within a bank the nine modulators come before the nine carriers.
template <bool kOpl3>
struct Chip {
    static constexpr uint32_t NUM_OPS = kOpl3 ? 36 : 18;
    static constexpr uint32_t NUM_REGS = kOpl3 ? 512 : 256;
    static constexpr uint32_t NUM_SEL = kOpl3 ? 44 : 22;

    double rate = 0, recipsamp = 0;
    uint8_t regs[NUM_REGS];
    // Waveforms by slot, 22 to a bank. They are kept apart from regs because the number of bits
    // that count depends on the mode when the write arrives, and KeyOn needs the result for the
    // starting phase.
    uint8_t wave_sel[NUM_SEL];
    Op op[NUM_OPS];
    uint32_t index = 0;
    uint32_t generator_add = 0;
    uint32_t vibtab_pos = 0, vibtab_add = 0, tremtab_pos = 0, tremtab_add = 0;
    double frqmul[16];
    uint32_t noise_state = 1;
    int32_t vib_lut[BLOCK], trem_lut[BLOCK];
    int32_t vibval[4][BLOCK], tremval[4][BLOCK];
    int16_t out[1024 * 2];

    bool Opl3Mode() const {
        if constexpr (kOpl3) return regs[0x105] & 1;
        else return false;
    }

    // One drum noise bit from a generator of the chip's own.
    uint32_t NoiseBit() {
        // A xorshift step. Zero would map to itself for good, so the state needs a seed other than
        // 0, and Setup gives it 1.
        noise_state ^= noise_state << 13;
        noise_state ^= noise_state >> 17;
        noise_state ^= noise_state << 5;
        return noise_state & 1;
    }

    void Setup(uint32_t r) {
        BuildTables();
        rate = r;
        recipsamp = 1.0 / rate;
        std::memset(regs, 0, sizeof regs);
        std::memset(wave_sel, 0, sizeof wave_sel);
        // Output reads through cur_wform without a null test, so a reset operator has to be given
        // a waveform at once.
        for (Op& o : op) {
            o = Op{};
            o.cur_wform = &wavtable[wavestart[0]];
            o.cur_wmask = wavemask[0];
        }
        index = 0;
        noise_state = 1;
        // Table entries per output sample, in 16.16, for one unit of pitch. Frequency number 580
        // in octave 4 with multiplier 1 is 580 * 16 = 9280 units, and 9280 * 49715.9 / 2^20 is
        // about 440 Hz.
        for (int i = 0; i < 16; ++i) frqmul[i] = frqmul_tab[i] * OPL_RATE / 1024.0 * FIXEDPT / rate;
        // The constant is OPL_RATE * 65536, so the envelope clock makes one step per chip sample.
        // At 44100 Hz the increment is 73881, about 1.127 steps.
        generator_add = static_cast<uint32_t>(3258181404.4444447 / rate);
        vibtab_pos = tremtab_pos = 0;
        // Table entries per second in 8.24: about 48.6 over 8 entries is a vibrato of 6.07 Hz, and
        // about 196 over 53 entries a tremolo of 3.7 Hz.
        vibtab_add = static_cast<uint32_t>(814545351.1111112 / rate);
        tremtab_add = static_cast<uint32_t>(3290012057.6000004 / rate);
    }

    void Attackrate(uint32_t regbase, Op& o) {
        const int32_t ar = regs[0x60 + regbase] >> 4;
        if (ar) {
            const double f = std::pow(2.0, ar + (o.toff >> 2) - 1) * attackconst[o.toff & 3] * recipsamp;
            o.a0 = 0.0377 * f;
            o.a1 = 10.73 * f + 1;
            o.a2 = -17.57 * f;
            o.a3 = 7.42 * f;
            const int32_t n = ar * 4 + o.toff;
            const int32_t steps = n >> 2;
            // Rate 8 with toff 0 gives 8 steps and the mask 15, an update once in 16 chip samples.
            // From 12 steps on the mask is 0 and the test passes on each step.
            o.env_step_a = steps <= 12 ? (int64_t{1} << (12 - steps)) - 1 : 0;
            o.env_step_skip_a = n <= 48 ? step_skip_mask[4 - (n & 3)] : 0xFF;
            // The attack is over at once from here. Rate 15 gets there with toff 0 in the OPL3
            // build (60) but needs toff 2 in the OPL2 build (62).
            if (n >= (kOpl3 ? 60 : 62)) {
                o.a0 = 2.0;
                o.a1 = o.a2 = o.a3 = 0;
            }
        } else {
            o.a0 = 0;
            o.a1 = 1;
            o.a2 = o.a3 = 0;
            o.env_step_a = 0;
            o.env_step_skip_a = 0;
        }
    }
    // Shared by decay and release. mul is the factor for one output sample and mask the spacing of
    // the audible steps. The exponent carries recipsamp, so the fall per second does not depend on
    // the output rate: r 4 with toff 0 loses 0.19 * 16 = 3 halvings a second, about 18 dB. Rate 0
    // gives a factor of 1 and holds the level.
    void Rate(int32_t r, const Op& o, double& mul, int64_t& mask) const {
        if (r) {
            const double f = -7.4493 * decrelconst[o.toff & 3] * recipsamp;
            mul = std::pow(2.0, f * std::pow(2.0, r + (o.toff >> 2)));
            const int32_t steps = (r * 4 + o.toff) >> 2;
            mask = steps <= 12 ? (int64_t{1} << (12 - steps)) - 1 : 0;
        } else {
            mul = 1.0;
            mask = 0;
        }
    }
    void Decayrate(uint32_t regbase, Op& o) { Rate(regs[0x60 + regbase] & 15, o, o.decaymul, o.env_step_d); }
    void Releaserate(uint32_t regbase, Op& o) { Rate(regs[0x80 + regbase] & 15, o, o.releasemul, o.env_step_r); }
    void Sustainlevel(uint32_t regbase, Op& o) {
        const int32_t l = regs[0x80 + regbase] >> 4;
        // Steps of 3 dB, so 4 gives 2^-2 = 0.25. The top setting 15 is a case of its own and lets
        // the decay run to silence.
        o.sustain_level = l == 15 ? 0.0 : std::pow(2.0, -0.5 * l);
    }
    void Keepsustain(uint32_t regbase, Op& o) {
        o.sus_keep = regs[0x20 + regbase] & 0x20;
        // A note already in its sustain follows the hold bit at once: clearing it starts the fade,
        // and setting it again freezes the level reached.
        if (o.op_state == OF_SUSTAIN && !o.sus_keep) o.op_state = OF_SUSTAIN_NOKEEP;
        else if (o.op_state == OF_SUSTAIN_NOKEEP && o.sus_keep) o.op_state = OF_SUSTAIN;
    }
    void Vibrato(uint32_t regbase, Op& o) {
        o.vibrato = regs[0x20 + regbase] & 0x40;
        o.tremolo = regs[0x20 + regbase] & 0x80;
    }
    void Feedback(uint32_t chanbase, Op& o) {
        const int32_t fb = (regs[0xC0 + chanbase] & 14) >> 1;
        o.mfbi = fb ? static_cast<int32_t>(std::pow(2.0, fb + 8)) : 0;
    }
    void Waveform(uint32_t regbase, Op& o) {
        uint32_t sel = regbase;
        if constexpr (kOpl3) {
            if (regbase >= 0x100) sel = regbase - 0x100 + 22;
        }
        const uint32_t w = wave_sel[sel] & 7;
        o.cur_wform = &wavtable[wavestart[w]];
        o.cur_wmask = wavemask[w];
    }
    void Frequency(uint32_t chanbase, uint32_t regbase, Op& o) {
        const uint32_t frn = ((regs[0xB0 + chanbase] & 3u) << 8) + regs[0xA0 + chanbase];
        const uint32_t oct = (regs[0xB0 + chanbase] >> 2) & 7;
        o.freq_high = static_cast<int32_t>(frn >> 7);
        const uint32_t note_sel = (regs[8] >> 6) & 1;
        // Twice the octave plus bit 9 of the frequency number, or bit 8 when note select is set.
        // Octave 4 with number 580 (0x244) gives 9; if the operator's bit 0x10 is clear, that is
        // cut to 2. The rates below read the result, so they have to come after it.
        o.toff = static_cast<int32_t>((oct << 1) + ((frn >> (9 - note_sel)) & 1));
        if (!(regs[0x20 + regbase] & 0x10)) o.toff >>= 2;
        o.tinc = static_cast<uint32_t>((frn << oct) * frqmul[regs[0x20 + regbase] & 15]);
        const double vol_in = (regs[0x40 + regbase] & 63) + kslmul[regs[0x40 + regbase] >> 6] * kslev[oct][frn >> 6];
        // Eight units of vol_in halve the volume, 0.75 dB a unit. The fixed 2^-14 cancels the wave
        // table's peak of 16384.
        o.vol = std::pow(2.0, vol_in * -0.125 - 14);
        Attackrate(regbase, o);
        Decayrate(regbase, o);
        Releaserate(regbase, o);
    }
    void KeyOn(uint32_t regbase, Op& o, uint32_t source) {
        // A held operator is not restarted, so repeating the key bit during a note does not
        // retrigger it. A new key resets the phase but not amp.
        if (o.act_state) return;
        uint32_t sel = regbase;
        if constexpr (kOpl3) {
            if (regbase >= 0x100) sel = regbase - 0x100 + 22;
        }
        o.tcount = waveform_phase[wave_sel[sel] & 7] * FIXEDPT;
        o.op_state = OF_ATTACK;
        o.act_state = source;
    }
    void KeyOff(Op& o, uint32_t source) {
        if (!o.act_state) return;
        // Clears the key just for the source that pressed it: with act_state 1, a key-off from
        // source 2 changes nothing and the note goes on.
        o.act_state &= ~source;
        if (!o.act_state && o.op_state != OF_OFF) o.op_state = OF_RELEASE;
    }

    // The operators a channel's A0h and B0h registers drive (slot, operator): its own two, and in a
    // 4-operator channel the two of the channel 3 above.
    template <typename F>
    void ChannelOps(uint32_t ms, uint32_t opn, bool four, F f) {
        f(ms, op[opn]);
        f(ms + 3, op[opn + 9]);
        if constexpr (kOpl3) {
            if (four) {
                // The partner is three channels up: 8 slots and 3 operators further. Channel 0
                // thus drives slots 0, 3, 8 and 11 and operators 0, 9, 3 and 12.
                f(ms + 8, op[opn + 3]);
                f(ms + 11, op[opn + 12]);
            }
        }
    }

    void Write(uint32_t r, uint8_t v) {
        r &= NUM_REGS - 1;
        // Stored before decoding, because the setters read regs and not v.
        regs[r] = v;
        const uint32_t bank = r & 0x100;
        const uint32_t low = r & 0xFF;
        const uint32_t second = bank ? 18 : 0;   // operators of bank 1
        switch (low & 0xF0) {
        case 0x00:
            if constexpr (kOpl3) {
                if (r == 0x104) {
                    for (uint32_t i = 0; i < 6; ++i) {
                        // Bits 0 to 2 pair channels 0 to 2 with 3 to 5, and bits 3 to 5 pair
                        // channels 9 to 11 with 12 to 14; bit 3 gives channel 9 and modulator 18.
                        // The flags are set in either mode, and the code that reads them tests for
                        // OPL3 mode first.
                        const uint32_t ch = i < 3 ? i : i + 6;
                        const bool on = v & (1u << i);
                        const uint32_t mod = ch < 9 ? ch : ch + 9;
                        op[mod].is_4op = op[mod + 9].is_4op = on;
                        op[mod + 3].is_4op_attached = op[mod + 12].is_4op_attached = on;
                    }
                }
            }
            return;
        case 0x20: case 0x30: case 0x40: case 0x50: {
            const uint32_t s = low & 0x1F;
            // Slots 6, 7, 14, 15 and those from 22 on have no operator; the lookup would give -1
            // or run past its table.
            if (s >= 22 || (s & 7) >= 6) return;
            const uint32_t ch = static_cast<uint32_t>(slot_channel[s]);
            const uint32_t n = ch + ((s & 7) >= 3 ? 9 : 0) + second;
            const uint32_t regbase = s + bank;
            uint32_t chanbase = ch + bank;
            // The second half of a pair takes its pitch from the first channel, three below.
            if (Opl3Mode() && op[n].is_4op_attached) chanbase -= 3;
            if ((low & 0xE0) == 0x20) {
                Keepsustain(regbase, op[n]);
                Vibrato(regbase, op[n]);
            }
            Frequency(chanbase, regbase, op[n]);
            return;
        }
        case 0x60: case 0x70: case 0x80: case 0x90: {
            const uint32_t slot = low & 0x1F;
            if (slot >= 22 || (slot & 7) >= 6) return;
            Op& o = op[static_cast<uint32_t>(slot_op[slot]) + second];
            if ((low & 0xE0) == 0x60) {
                Attackrate(slot + bank, o);
                Decayrate(slot + bank, o);
            } else {
                Releaserate(slot + bank, o);
                Sustainlevel(slot + bank, o);
            }
            return;
        }
        case 0xA0:
        case 0xB0: {
            // 0xBD lies among the key registers, so it has to be caught before its low digit is
            // taken for a channel.
            if (low == 0xBD) {
                if (!bank) Rhythm(v);
                return;
            }
            const uint32_t c = low & 0x0F;
            if (c > 8) return;
            const uint32_t opn = c + second;
            // The first channel drives the operators of both, so pitch and key writes to its
            // partner are stored but not acted on.
            if (Opl3Mode() && op[opn].is_4op_attached) return;
            const uint32_t chanbase = c + bank;
            const uint32_t ms = modulator_slot[c] + bank;
            const bool four = Opl3Mode() && op[opn].is_4op;
            if ((low & 0xF0) == 0xB0)
                ChannelOps(ms, opn, four, [&](uint32_t slot, Op& o) {
                    if (v & 0x20) KeyOn(slot, o, 1);
                    else KeyOff(o, 1);
                });
            ChannelOps(ms, opn, four, [&](uint32_t slot, Op& o) { Frequency(chanbase, slot, o); });
            return;
        }
        case 0xC0: {
            const uint32_t c = low - 0xC0;
            if (c > 8) return;
            Op& m = op[c + second];
            Feedback(c + bank, m);
            if constexpr (kOpl3) {
                m.left_pan = (v >> 4) & 1;
                m.right_pan = (v >> 5) & 1;
            }
            return;
        }
        case 0xE0: case 0xF0: {
            const uint32_t s = low & 0x1F;
            if (s >= 22 || (s & 7) >= 6) return;
            uint32_t sel;
            if constexpr (kOpl3) {
                sel = v & (Opl3Mode() ? 7 : 3);
                wave_sel[s + (bank ? 22 : 0)] = static_cast<uint8_t>(sel);
            } else {
                // Waveform selection is locked until bit 5 of register 1 is set.
                if (!(regs[0x01] & 0x20)) return;
                sel = v & 3;
                wave_sel[s] = static_cast<uint8_t>(sel);
            }
            Waveform(s + bank, op[static_cast<uint32_t>(slot_op[s]) + second]);
            return;
        }
        default:
            return;
        }
    }

    // Keys the drums as source 2 and refreshes their pitch. The bass drum takes both operators of
    // channel 6, the other four drums one operator each. With the enable bit clear the drums are
    // released, while notes keyed through the channel registers go on.
    void Rhythm(uint8_t v) {
        const bool on = v & 0x20;
        auto drum = [&](uint32_t bit, uint32_t chanbase, uint32_t slot, uint32_t n) {
            if (on && (v & bit)) {
                KeyOn(slot, op[n], 2);
            } else {
                KeyOff(op[n], 2);
            }
            Frequency(chanbase, slot, op[n]);
        };
        drum(0x10, 6, 0x10, 6);
        drum(0x10, 6, 0x13, 15);
        drum(0x08, 7, 0x14, 16);
        drum(0x04, 8, 0x12, 8);
        drum(0x02, 8, 0x15, 17);
        drum(0x01, 7, 0x11, 7);
    }

    void VibBlock(const Op& o, int32_t* out, uint32_t n) const {
        if (o.vibrato && !o.off()) {
            // A 16.16 fraction of the pitch that grows with the top three bits of the frequency
            // number: 8 * 7 / 8 = 7 becomes 642, just under 1 percent.
            for (uint32_t i = 0; i < n; ++i) out[i] = ((vib_lut[i] * o.freq_high) / 8) * 4587520 / 50000;
        } else {
            std::memset(out, 0, n * sizeof(int32_t));
        }
    }
    void TremBlock(const Op& o, int32_t* out, uint32_t n) const {
        if (o.tremolo) std::memcpy(out, trem_lut, n * sizeof(int32_t));
        else std::fill(out, out + n, FIXEDPT);
    }

    // One block of at most BLOCK samples into out (a frame each: stereo in the OPL3 build).
    void Generate(uint32_t n, int16_t* dest) {
        static int32_t acc_l[BLOCK], acc_r[BLOCK];
        std::memset(acc_l, 0, n * sizeof(int32_t));
        std::memset(acc_r, 0, n * sizeof(int32_t));
        const bool opl3 = Opl3Mode();
        const bool vibdeep = regs[0xBD] & 0x40, tremdeep = regs[0xBD] & 0x80;
        // The oscillators belong to the chip, so they advance once per sample here and not per
        // operator; the operators then read the same stored values.
        for (uint32_t i = 0; i < n; ++i) {
            vibtab_pos += vibtab_add;
            if (vibtab_pos / FIXEDPT_LFO >= VIBTAB_SIZE) vibtab_pos -= FIXEDPT_LFO * VIBTAB_SIZE;
            const int32_t vt = vib_table[vibtab_pos / FIXEDPT_LFO];
            vib_lut[i] = vibdeep ? vt : vt >> 1;
            tremtab_pos += tremtab_add;
            if (tremtab_pos / FIXEDPT_LFO >= TREMTAB_SIZE) tremtab_pos -= FIXEDPT_LFO * TREMTAB_SIZE;
            trem_lut[i] = trem_table[(tremdeep ? 0 : TREMTAB_SIZE) + tremtab_pos / FIXEDPT_LFO];
        }
        // Outside OPL3 mode the sum goes to the left side alone, and the OPL3 build copies it to
        // the right at the end.
        auto add = [&](uint32_t i, int32_t s, const Op& pan) {
            if (opl3) {
                acc_l[i] += s * pan.left_pan;
                acc_r[i] += s * pan.right_pan;
            } else {
                acc_l[i] += s;
            }
        };
        int32_t* v1 = vibval[0];
        int32_t* v2 = vibval[1];
        int32_t* v3 = vibval[2];
        int32_t* t1 = tremval[0];
        int32_t* t2 = tremval[1];
        int32_t* t3 = tremval[2];
        int32_t* t4 = tremval[3];
        if (regs[0xBD] & 0x20) {
            Op& bd1 = op[6];
            Op& bd2 = op[15];
            VibBlock(bd1, v1, n);
            VibBlock(bd2, v2, n);
            TremBlock(bd1, t1, n);
            TremBlock(bd2, t2, n);
            // With the connection bit set the modulator is not run and the carrier sounds on its
            // own.
            if (!(regs[0xC6] & 1)) {
                if (!bd1.off() || !bd2.off()) {
                    for (uint32_t i = 0; i < n; ++i) {
                        bd1.Step(v1[i], generator_add, bd1.Feedback(), t1[i]);
                        bd2.Step(v2[i], generator_add, bd1.cval * FIXEDPT, t2[i]);
                        add(i, bd2.cval * 2, op[6]);
                    }
                }
            } else if (!bd2.off()) {
                for (uint32_t i = 0; i < n; ++i) {
                    bd2.Step(v2[i], generator_add, 0, t2[i]);
                    add(i, bd2.cval * 2, op[6]);
                }
            }
            Op& tom = op[8];
            if (!tom.off()) {
                VibBlock(tom, v3, n);
                TremBlock(tom, t3, n);
                for (uint32_t i = 0; i < n; ++i) {
                    tom.Step(v3[i], generator_add, 0, t3[i]);
                    add(i, tom.cval * 2, op[8]);
                }
            }
            Op& hh = op[7];
            Op& sd = op[16];
            Op& cy = op[17];
            if (!hh.off() || !sd.off() || !cy.off()) {
                VibBlock(hh, v1, n);
                TremBlock(hh, t1, n);
                // The snare's and the cymbal's vibrato as the chip's model has it: set only for
                // an operator that is off.
                std::memset(v2, 0, n * sizeof(int32_t));
                for (const Op* o : {&sd, &cy}) {
                    if (o->vibrato && o->off())
                        for (uint32_t i = 0; i < n; ++i) v2[i] = ((vib_lut[i] * o->freq_high) / 8) * 4587520 / 50000;
                }
                TremBlock(sd, t2, n);
                TremBlock(cy, t4, n);
                for (uint32_t i = 0; i < n; ++i) {
                    const uint32_t c1 = hh.tcount >> 16;
                    const uint32_t c3 = cy.tcount >> 16;
                    const uint32_t phasebit = (((c1 & 0x88) ^ ((c1 << 5) & 0x80)) | ((c3 ^ (c3 << 2)) & 0x20)) ? 2 : 0;
                    const uint32_t noise = NoiseBit();
                    const uint32_t snare = (c1 >> 8) & 1;
                    // The table index sits in the upper half. With phasebit 0 it is 0x34, or 0xD0
                    // when the noise bit is set; with phasebit 2 it is 0x2D0 or 0x234.
                    hh.wfpos = ((phasebit << 8) | (0x34u << (phasebit ^ (noise << 1)))) << 16;
                    // Picks one of four points a quarter cycle apart: 0x100 or, with noise, 0x000
                    // when snare is 0, and 0x200 or 0x300 when it is 1.
                    sd.wfpos = ((1 + snare) ^ noise) << 24;
                    cy.wfpos = (1 + phasebit) << 24;
                    hh.AdvanceDrum(v1[i], generator_add);
                    sd.AdvanceDrum(v2[i], generator_add);
                    cy.AdvanceDrum(v2[i], generator_add);
                    hh.Envelope();
                    hh.Output(0, t1[i]);
                    sd.Envelope();
                    sd.Output(0, t2[i]);
                    cy.Envelope();
                    cy.Output(0, t4[i]);
                    add(i, (hh.cval + sd.cval + cy.cval) * 2, op[8]);
                }
            }
        }
        const int32_t top = opl3 ? 17 : 8;
        for (int32_t c = top; c >= 0; --c) {
            if ((regs[0xBD] & 0x20) && c >= 6 && c < 9) continue;
            const uint32_t mn = c < 9 ? static_cast<uint32_t>(c) : static_cast<uint32_t>(c) + 9;
            const uint32_t chanreg = c < 9 ? 0xC0 + static_cast<uint32_t>(c) : 0x1C0 + static_cast<uint32_t>(c) - 9;
            Op& m = op[mn];
            Op& car = op[mn + 9];
            if (opl3 && m.is_4op_attached) continue;
            if constexpr (kOpl3) {
            if (opl3 && m.is_4op) {
                Op& o3 = op[mn + 3];
                Op& o4 = op[mn + 12];
                // The first channel's connection bit becomes bit 0 and its partner's bit 1, which
                // gives four ways to link the operators.
                const uint32_t conn = (regs[chanreg] & 1) | ((regs[chanreg + 3] & 1) << 1);
                VibBlock(m, v1, n);
                VibBlock(car, v2, n);
                TremBlock(m, t1, n);
                TremBlock(car, t2, n);
                TremBlock(o3, t3, n);
                TremBlock(o4, t4, n);
                auto step = [&](Op& o, int32_t vib, uint32_t i, int32_t mod, const int32_t* t) {
                    o.Step(vib, generator_add, mod, t[i]);
                };
                for (uint32_t i = 0; i < n; ++i) {
                    switch (conn) {
                    case 0:
                        // Tested sample by sample, since an envelope can end inside the block.
                        if (m.off() && car.off() && o3.off() && o4.off()) break;
                        step(m, v1[i], i, m.Feedback(), t1);
                        step(car, v2[i], i, m.cval * FIXEDPT, t2);
                        step(o3, 0, i, car.cval * FIXEDPT, t3);
                        step(o4, 0, i, o3.cval * FIXEDPT, t4);
                        add(i, o4.cval, m);
                        break;
                    case 2:   // first FM, second additive
                        if (!m.off() || !car.off()) {
                            step(m, v1[i], i, m.Feedback(), t1);
                            step(car, v2[i], i, m.cval * FIXEDPT, t2);
                            add(i, car.cval, m);
                        }
                        if (!o3.off() || !o4.off()) {
                            step(o3, 0, i, 0, t3);
                            step(o4, 0, i, o3.cval * FIXEDPT, t4);
                            add(i, o4.cval, m);
                        }
                        break;
                    case 1:   // first additive, second FM
                        if (!m.off()) {
                            step(m, v1[i], i, m.Feedback(), t1);
                            add(i, m.cval, m);
                        }
                        if (!car.off() || !o3.off() || !o4.off()) {
                            step(car, v2[i], i, 0, t2);
                            step(o3, 0, i, car.cval * FIXEDPT, t3);
                            step(o4, 0, i, o3.cval * FIXEDPT, t4);
                            add(i, o4.cval, m);
                        }
                        break;
                    default:
                        if (!m.off()) {
                            step(m, v1[i], i, m.Feedback(), t1);
                            add(i, m.cval, m);
                        }
                        if (!car.off() || !o3.off()) {
                            step(car, v2[i], i, 0, t2);
                            step(o3, 0, i, car.cval * FIXEDPT, t3);
                            add(i, o3.cval, m);
                        }
                        if (!o4.off()) {
                            step(o4, 0, i, 0, t4);
                            add(i, o4.cval, m);
                        }
                        break;
                    }
                }
                continue;
            }
            }
            if (m.off() && car.off()) continue;
            VibBlock(m, v1, n);
            VibBlock(car, v2, n);
            TremBlock(m, t1, n);
            TremBlock(car, t2, n);
            const bool additive = regs[chanreg] & 1;
            for (uint32_t i = 0; i < n; ++i) {
                m.Step(v1[i], generator_add, m.Feedback(), t1[i]);
                // A modulator's output counts table entries, and FIXEDPT turns it into phase
                // units: full scale 4096 shifts the carrier by four cycles.
                car.Step(v2[i], generator_add, additive ? 0 : m.cval * FIXEDPT, t2[i]);
                add(i, additive ? m.cval + car.cval : car.cval, m);
            }
        }
        for (uint32_t i = 0; i < n; ++i) {
            const int16_t l = static_cast<int16_t>(std::clamp(acc_l[i], -32768, 32767));
            if constexpr (kOpl3) {
                dest[i * 2] = l;
                dest[i * 2 + 1] = opl3 ? static_cast<int16_t>(std::clamp(acc_r[i], -32768, 32767)) : l;
            } else {
                dest[i] = l;
            }
        }
    }
};

Chip<false> opl2_chip;
Chip<true> opl3_chip;

template <bool kOpl3>
class Handler final : public Adlib::Handler {
public:
    static Chip<kOpl3>& chip() {
        if constexpr (kOpl3) return opl3_chip;
        else return opl2_chip;
    }
    uint32_t SelectRegister(uint32_t port, uint8_t value) override {
        if constexpr (kOpl3) {
            Chip<true>& c = chip();
            c.index = value;
            // The second bank is closed outside OPL3 mode except for 0x05, the register that turns
            // the mode on and so has to be reachable before.
            if ((port & 3) && ((c.regs[0x105] & 1) || value == 0x05)) c.index = value + 0x100u;
            return c.index;
        } else {
            return value;
        }
    }
    void WriteRegister(uint32_t reg, uint8_t value) override { chip().Write(reg, value); }
    void RenderFrames(SoundChannel* channel, uint64_t frames) override {
        Chip<kOpl3>& c = chip();
        while (frames > 0) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(frames, 1024));
            for (uint32_t done = 0; done < n; done += BLOCK)
                c.Generate(std::min(BLOCK, n - done), c.out + done * (kOpl3 ? 2 : 1));
            if constexpr (kOpl3) channel->AddStereoS16(n, c.out);
            else channel->AddMonoS16(n, c.out);
            frames -= n;
        }
    }
    void Setup(uint32_t rate) override { chip().Setup(rate); }
    uint32_t Generate(uint32_t frames, int32_t* stereo) override {
        Chip<kOpl3>& c = chip();
        // Makes one block at most, so the caller has to go by the returned count.
        const uint32_t n = std::min(frames, BLOCK);
        c.Generate(n, c.out);
        for (uint32_t i = 0; i < n; ++i) {
            if constexpr (kOpl3) {
                stereo[i * 2] = c.out[i * 2];
                stereo[i * 2 + 1] = c.out[i * 2 + 1];
            } else {
                stereo[i * 2] = stereo[i * 2 + 1] = c.out[i];
            }
        }
        return n;
    }
};

}   // namespace

// A new handler finds the chip as the last one left it. Before the first Setup the waveform
// pointers are null and the pitch factors 0.
std::unique_ptr<Adlib::Handler> OPL_CreateCompat(bool opl2) {
    if (opl2) return std::make_unique<Handler<false>>();
    return std::make_unique<Handler<true>>();
}
