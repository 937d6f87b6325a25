/*
 * Synthesizes two SAA1099 sound chips and mixes them into one stereo channel. Port writes select a
 * register and set tone, noise and envelope state; Render later steps that state sample by sample,
 * adds the two chips and hands the result to the mixer. Nothing is queued between the two, so a
 * write is heard from the next generated block on. The tables must be built before any register is
 * written, which the constructor sees to before it installs the ports.
 */
#include "sound/cms.h"

#include <strings.h>

#include <algorithm>
#include <cstring>

#include "chipset/pic.h"
#include "chipset/ports.h"
#include "machine/config.h"
#include "machine/module.h"
#include "sound/adlib.h"
#include "sound/mixer.h"

namespace {

// Most frames one call can produce; the chip buffers and the mixed output are sized by it.
constexpr uint32_t CMS_FRAMES = 128;

int32_t amplitude_table[16];
uint8_t envelope_table[8][64];

void BuildTables() {
    // Sixteen linear levels from 0 to 30719, kept below full scale so that the chip's mix fits 16
    // bits.
    for (int i = 0; i < 16; ++i) amplitude_table[i] = i * 32767 / 16;
    for (int step = 0; step < 64; ++step) {
        // An envelope has 64 steps in four quarters of 16. In shape 4, step 20 is quarter 1,
        // position 4, and so gives 11 on the way down.
        const int quarter = step >> 4, in = step & 15;
        const uint8_t down = static_cast<uint8_t>(15 - in), up = static_cast<uint8_t>(in);
        envelope_table[0][step] = 0;
        envelope_table[1][step] = 15;
        envelope_table[2][step] = quarter == 0 ? down : 0;
        envelope_table[3][step] = down;
        envelope_table[4][step] = quarter == 0 ? up : quarter == 1 ? down : 0;
        envelope_table[5][step] = (quarter & 1) ? down : up;
        envelope_table[6][step] = quarter == 0 ? up : 0;
        envelope_table[7][step] = up;
    }
}

struct Tone {
    int32_t frequency = 0, freq_enable = 0, noise_enable = 0, octave = 0;
    int32_t amplitude[2] = {0, 0};
    // Left and right factor from 0 to 15, or 16 when the envelope is off.
    int32_t envelope[2] = {0, 0};
    // The counter runs in units of the sample rate and step is the number of level changes per
    // second.
    double counter = 0, step = 0;
    int32_t level = 0;
};

struct Noise {
    double counter = 0, step = 0;
    uint32_t level = 0;
};

struct Saa1099 {
    int32_t noise_params[2] = {0, 0};
    int32_t env_enable[2] = {0, 0}, env_reverse_right[2] = {0, 0}, env_mode[2] = {0, 0};
    int32_t env_bits[2] = {0, 0}, env_clock[2] = {0, 0}, env_step[2] = {0, 0};
    int32_t all_ch_enable = 0, sync_state = 0, selected_reg = 0;
    Tone tone[6];
    Noise noise[2];

    // Moves envelope u on by one step and copies the result to its three tones, 0-2 or 3-5.
    // Turning an envelope on or off thus reaches the tones at the next clock, not at the register
    // write.
    void ClockEnvelope(int u) {
        if (env_enable[u]) {
            // Keeping bit 5 makes the upper half loop: step 63 goes to 32, not 0. One-shot shapes
            // are zero there and stay silent, while repeating shapes go on.
            env_step[u] = ((env_step[u] + 1) & 63) | (env_step[u] & 32);
            // The coarse setting drops the lowest bit, so levels go in steps of two.
            const int32_t mask = env_bits[u] ? 14 : 15;
            const int32_t e = envelope_table[env_mode[u]][env_step[u]];
            for (int c = 3 * u; c < 3 * u + 3; ++c) {
                tone[c].envelope[0] = e & mask;
                // The right side can run mirrored: a left value of 4 gives 11.
                tone[c].envelope[1] = (env_reverse_right[u] ? 15 - e : e) & mask;
            }
        } else {
            for (int c = 3 * u; c < 3 * u + 3; ++c) tone[c].envelope[0] = tone[c].envelope[1] = 16;
        }
    }
    void WriteAddress(uint8_t v) {
        selected_reg = v & 0x1F;
        // Selecting either envelope register is itself the clock for envelopes set to external
        // clocking. Both are checked, whichever register was selected.
        if (selected_reg == 0x18 || selected_reg == 0x19) {
            if (env_clock[0]) ClockEnvelope(0);
            if (env_clock[1]) ClockEnvelope(1);
        }
    }
    void WriteData(uint8_t v) {
        const int32_t r = selected_reg;
        if (r <= 0x05) {
            // The low four bits are the left volume, the high four the right.
            tone[r].amplitude[0] = amplitude_table[v & 15];
            tone[r].amplitude[1] = amplitude_table[(v >> 4) & 15];
        } else if (r >= 0x08 && r <= 0x0D) {
            tone[r & 7].frequency = v;
        } else if (r >= 0x10 && r <= 0x12) {
            const int k = r - 0x10;
            // Each octave register serves two tones: 11h sets tone 2 from its low bits and tone 3
            // from bits 4-6.
            tone[2 * k].octave = v & 7;
            tone[2 * k + 1].octave = (v >> 4) & 7;
        } else if (r == 0x14) {
            for (int c = 0; c < 6; ++c) tone[c].freq_enable = v & (1 << c);
        } else if (r == 0x15) {
            for (int c = 0; c < 6; ++c) tone[c].noise_enable = v & (1 << c);
        } else if (r == 0x16) {
            noise_params[0] = v & 3;
            noise_params[1] = (v >> 4) & 3;
        } else if (r == 0x18 || r == 0x19) {
            const int u = r - 0x18;
            // Each write to an envelope register starts its shape again from the beginning.
            env_step[u] = 0;
            env_reverse_right[u] = v & 0x01;
            env_mode[u] = (v >> 1) & 7;
            env_bits[u] = v & 0x10;
            env_clock[u] = v & 0x20;
            env_enable[u] = v & 0x80;
        } else if (r == 0x1C) {
            all_ch_enable = v & 0x01;
            sync_state = v & 0x02;
            // Puts all six tones at the same phase.
            if (v & 0x02)
                for (Tone& t : tone) {
                    t.level = 0;
                    t.counter = 0.0;
                }
        }
    }
    // Level changes per second, two to a cycle. Frequency is a byte, so the divisor stays between
    // 256 and 511. Octave 0 with frequency 255 gives about 122 changes, a tone of 61 Hz.
    static double Step(const Tone& t) { return static_cast<double>(31250 << t.octave) / (511.0 - t.frequency); }

    void Generate(uint32_t n, int16_t* left, int16_t* right, double rate) {
        if (!all_ch_enable) {
            std::memset(left, 0, n * sizeof(int16_t));
            std::memset(right, 0, n * sizeof(int16_t));
            return;
        }
        // Noise rates are set once per call. The fourth choice follows tone 0 or tone 3 and takes
        // the step that tone had when the call began.
        for (int k = 0; k < 2; ++k) {
            switch (noise_params[k]) {
            case 0: noise[k].step = 62500; break;
            case 1: noise[k].step = 31250; break;
            case 2: noise[k].step = 15625; break;
            default: noise[k].step = tone[k * 3].step; break;
            }
        }
        for (uint32_t i = 0; i < n; ++i) {
            int32_t l = 0, r = 0;
            for (int c = 0; c < 6; ++c) {
                Tone& t = tone[c];
                if (t.step == 0.0) t.step = Step(t);
                t.counter -= t.step;
                // Each sample takes step off and each level change gives rate back, so the
                // remainder carries over and the pitch stays exact on average. More than one
                // change can fall in a sample. The loop needs a rate above zero to end.
                while (t.counter < 0) {
                    t.level ^= 1;
                    // The step is worked out again only at a level change, so a new frequency or
                    // octave takes hold there and does not cut the current half cycle.
                    t.step = Step(t);
                    t.counter += rate;
                    // Without external clocking, tone 1 drives the first envelope and tone 4 the
                    // second.
                    if (c == 1 && !env_clock[0]) ClockEnvelope(0);
                    if (c == 4 && !env_clock[1]) ClockEnvelope(1);
                }
                if (t.noise_enable && (noise[c / 3].level & 1)) {
                    // Noise is subtracted at half the weight of a tone. Generator 0 serves tones
                    // 0-2, generator 1 tones 3-5.
                    l -= t.amplitude[0] * t.envelope[0] / 32;
                    r -= t.amplitude[1] * t.envelope[1] / 32;
                }
                if (t.freq_enable && (t.level & 1)) {
                    l += t.amplitude[0] * t.envelope[0] / 16;
                    r += t.amplitude[1] * t.envelope[1] / 16;
                }
            }
            for (Noise& g : noise) {
                g.counter -= g.step;
                while (g.counter < 0) {
                    g.counter += rate;
                    // The new bit is 1 when bits 14 and 6 are equal, so the register can start
                    // from zero. With the opposite rule it would stay zero for good.
                    const uint32_t feed = ((g.level >> 14) & 1) == ((g.level >> 6) & 1) ? 1u : 0u;
                    g.level = (g.level << 1) | feed;
                }
            }
            // Six tones at the top level add up to 6 times 30719, so dividing by six keeps the sum
            // within 16 bits.
            left[i] = static_cast<int16_t>(l / 6);
            right[i] = static_cast<int16_t>(r / 6);
        }
    }
};

class CMS final : public Module_base {
public:
    explicit CMS(Section* sec);
    ~CMS() override;

    void WritePort(uint32_t port, uint8_t value);
    void WriteGbPort(uint32_t port, uint8_t value);
    uint8_t ReadGbPort(uint32_t port) const;
    void Render(uint64_t frames);
    uint32_t Generate(uint64_t frames);
    const int16_t* output() const { return out_; }
    CmsView View() const;

private:
    IO_writeHandler write_, write_gb_;
    IO_readHandler read_gb_;
    SoundChannelOwner owner_;
    uint32_t base_ = 0x220;
    double rate_ = 44100;
    SoundChannel* channel_ = nullptr;
    uint64_t last_write_ = 0;
    uint8_t latch_ = 0;
    Saa1099 chip_[2];
    // Left and right of the first chip, then left and right of the second.
    int16_t buffers_[4][CMS_FRAMES];
    int16_t out_[CMS_FRAMES * 2];
};

CMS* cms = nullptr;

void CMS_WritePort(uint32_t port, uint32_t value, uint32_t) { cms->WritePort(port, static_cast<uint8_t>(value)); }
void CMS_WriteGbPort(uint32_t port, uint32_t value, uint32_t) { cms->WriteGbPort(port, static_cast<uint8_t>(value)); }
uint32_t CMS_ReadGbPort(uint32_t port, uint32_t) { return cms->ReadGbPort(port); }

CMS::CMS(Section* sec) : Module_base(sec) {
    auto* section = static_cast<Section_prop*>(sec);
    BuildTables();
    // A rate of 0 would never end the counters' loops.
    rate_ = OPL_ClampRate(section->IntOf("oplrate"));
    base_ = static_cast<uint32_t>(section->HexOf("sbbase")) & 0xFFFF;
    write_.Install(base_, CMS_WritePort, IO_WIDTH_BYTE, 4);
    // Only this card type gets the extra ports, which overlap no write port of the chips: those
    // end at base + 3.
    if (strcasecmp(section->StringOf("sbtype"), "gb") == 0) {
        write_gb_.Install(base_ + 4, CMS_WriteGbPort, IO_WIDTH_BYTE, 12);
        read_gb_.Install(base_, CMS_ReadGbPort, IO_WIDTH_BYTE, 16);
    }
    channel_ = owner_.Install(CMS_Render, static_cast<uint32_t>(rate_), "CMS");
    last_write_ = PIC_MsTicks;
}

CMS::~CMS() {
    channel_ = nullptr;
    owner_.Remove();
    write_.Uninstall();
    write_gb_.Uninstall();
    read_gb_.Uninstall();
}

void CMS::WritePort(uint32_t port, uint8_t value) {
    if (!channel_->enabled) channel_->Enable(true);
    last_write_ = PIC_MsTicks;
    // Even offsets carry data and odd ones the register number, two ports per chip.
    switch (port - base_) {
    case 0: chip_[0].WriteData(value); break;
    case 1: chip_[0].WriteAddress(value); break;
    case 2: chip_[1].WriteData(value); break;
    case 3: chip_[1].WriteAddress(value); break;
    default: break;
    }
}

void CMS::WriteGbPort(uint32_t port, uint8_t value) {
    // The byte can be read back at base + 10 and base + 11, so a program can store a value and
    // look for it to detect the card.
    if (port == base_ + 6 || port == base_ + 7) latch_ = value;
}

uint8_t CMS::ReadGbPort(uint32_t port) const {
    if (port == base_ + 4) return 0x7F;
    if (port == base_ + 10 || port == base_ + 11) return latch_;
    return 0xFF;
}

void CMS::Render(uint64_t frames) {
    const uint32_t n = Generate(frames);
    channel_->AddStereoS16(n, out_);
    // Ten seconds without a write turn the channel off even if a tone is still on; the next write
    // turns it on again.
    if (last_write_ + 10000 < PIC_MsTicks) channel_->Enable(false);
}

uint32_t CMS::Generate(uint64_t frames) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(frames, CMS_FRAMES));
    chip_[0].Generate(n, buffers_[0], buffers_[1], rate_);
    chip_[1].Generate(n, buffers_[2], buffers_[3], rate_);
    for (uint32_t i = 0; i < n; ++i) {
        // Each chip can reach 30719, so two together could give 61438, which is held at 32767.
        out_[i * 2] = static_cast<int16_t>(std::clamp(buffers_[0][i] + buffers_[2][i], -32768, 32767));
        out_[i * 2 + 1] = static_cast<int16_t>(std::clamp(buffers_[1][i] + buffers_[3][i], -32768, 32767));
    }
    return n;
}

CmsView CMS::View() const {
    CmsView v{};
    v.present = true;
    v.rate = rate_;
    for (int k = 0; k < 2; ++k) {
        for (int c = 0; c < 6; ++c) {
            const Tone& t = chip_[k].tone[c];
            v.tone[k][c] = CmsToneView{t.frequency, t.octave, t.level, t.envelope[0], t.envelope[1], t.step};
        }
        v.noise_step[k][0] = chip_[k].noise[0].step;
        v.noise_step[k][1] = chip_[k].noise[1].step;
    }
    return v;
}

}   // namespace

void CMS_Create(Section* sec) {
    delete cms;
    cms = nullptr;
    cms = new CMS(sec);
}

void CMS_Teardown(Section*) {
    delete cms;
    cms = nullptr;
}

void CMS_Render(uint64_t frames) {
    if (cms) cms->Render(frames);
}

// Advances the same chips as Render, so frames taken here are missing from the channel. The
// caller's buffer needs room for two samples per returned frame, and the return value may be less
// than asked for.
uint32_t CMS_Generate(uint64_t frames, int16_t* stereo) {
    if (!cms) return 0;
    const uint32_t n = cms->Generate(frames);
    std::memcpy(stereo, cms->output(), n * 2 * sizeof(int16_t));
    return n;
}

CmsView CMS_View() {
    if (!cms) return CmsView{};
    return cms->View();
}
