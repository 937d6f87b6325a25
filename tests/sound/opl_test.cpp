// Both OPL emulators driven through their handler with register streams, judged by what they
// generate.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "sound/opl_compat.h"
#include "sound/opl_fast.h"

namespace {

enum class Emu { Fast, CompatOpl2, CompatOpl3 };

struct Chip {
    std::unique_ptr<Adlib::Handler> h;
    Emu emu;
    Chip(Emu e, uint32_t rate) : emu(e) {
        if (e == Emu::Fast) h = std::make_unique<VLOPL::Handler>();
        else h = OPL_CreateCompat(e == Emu::CompatOpl2);
        h->Setup(rate);
    }
    void W(uint32_t reg, uint8_t v) { h->WriteRegister(reg, v); }
    // frames of left and right
    void Run(uint32_t frames, std::vector<int32_t>* left, std::vector<int32_t>* right = nullptr) {
        int32_t buf[1024];
        while (frames) {
            const uint32_t n = h->Generate(std::min(frames, 512u), buf);
            for (uint32_t i = 0; i < n; ++i) {
                if (left) left->push_back(buf[i * 2]);
                if (right) right->push_back(buf[i * 2 + 1]);
            }
            frames -= n;
        }
    }
    std::vector<int32_t> Take(uint32_t frames) {
        std::vector<int32_t> v;
        Run(frames, &v);
        return v;
    }
};

const char* Name(Emu e) { return e == Emu::Fast ? "fast" : e == Emu::CompatOpl2 ? "compat OPL2" : "compat OPL3"; }

double Frequency(const std::vector<int32_t>& s, double rate) {
    int first = -1, last = -1, crossings = 0;
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (first < 0) first = static_cast<int>(i);
            else ++crossings;
            last = static_cast<int>(i);
        }
    if (crossings == 0) return 0;
    return crossings * rate / (last - first);
}

int32_t Peak(const std::vector<int32_t>& s, size_t from = 0, size_t to = SIZE_MAX) {
    int32_t p = 0;
    for (size_t i = from; i < std::min(to, s.size()); ++i) p = std::max(p, std::abs(s[i]));
    return p;
}

// A plain sine voice on channel c (register channel, bank 0): a silent modulator, a loud carrier.
void Voice(Chip& c, uint32_t ch, uint8_t attack_decay = 0xF0, uint8_t sustain_release = 0x08, uint8_t mult = 0x21) {
    static const uint8_t mod_slot[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};
    const uint32_t bank = ch >= 9 ? 0x100 : 0;
    const uint32_t m = mod_slot[ch % 9] + bank;
    c.W(0x20 + m, mult);
    c.W(0x40 + m, 0x3F);
    c.W(0x60 + m, attack_decay);
    c.W(0x80 + m, sustain_release);
    c.W(0x23 + m, mult);
    c.W(0x43 + m, 0x00);
    c.W(0x63 + m, attack_decay);
    c.W(0x83 + m, sustain_release);
}

void KeyOn(Chip& c, uint32_t ch, uint32_t fnum, uint32_t block, bool on = true) {
    const uint32_t bank = ch >= 9 ? 0x100 : 0;
    c.W(0xA0 + ch % 9 + bank, fnum & 0xFF);
    c.W(0xB0 + ch % 9 + bank, static_cast<uint8_t>((on ? 0x20 : 0) | block << 2 | fnum >> 8));
}

class Emulators : public testing::TestWithParam<Emu> {};

TEST_P(Emulators, A4IsPlayedAt440HzAtTheChipRateAndAt44100) {
    for (uint32_t rate : {49716u, 44100u}) {
        Chip c(GetParam(), rate);
        Voice(c, 0);
        KeyOn(c, 0, 580, 4);   // 580 * 49716 * 2^4 / 2^20 = 440.0 Hz
        const auto s = c.Take(rate);
        EXPECT_NEAR(Frequency(s, rate), 440.0, 4.4) << Name(GetParam()) << " at " << rate;
        EXPECT_GT(Peak(s), 2000);
    }
}

// Attack 15: immediate from the rate-and-key-scale index 62 (60 in the compat OPL3 build).
TEST_P(Emulators, AttackRateFifteenIsImmediateWithKeyScaling) {
    struct Case {
        uint8_t mult;   // bit 4: key-scale rate
        uint32_t block;
        bool immediate_fast, immediate_opl2, immediate_opl3;
    } cases[] = {
        {0x3F, 1, true, true, true},     // key code 2, not divided: index 62
        {0x2F, 1, false, false, true},   // key code 2 / 4 = 0: index 60
        {0x2F, 4, true, true, true},     // key code 8 / 4 = 2: index 62
    };
    for (const Case& k : cases) {
        Chip steady(GetParam(), 49716);
        Voice(steady, 0, 0xF0, 0x08, k.mult);
        KeyOn(steady, 0, 511, k.block);
        const int32_t full = Peak(steady.Take(4000), 2000);
        Chip c(GetParam(), 49716);
        Voice(c, 0, 0xF0, 0x08, k.mult);
        KeyOn(c, 0, 511, k.block);
        const auto s = c.Take(3);
        const bool immediate = GetParam() == Emu::Fast ? k.immediate_fast
                               : GetParam() == Emu::CompatOpl2 ? k.immediate_opl2 : k.immediate_opl3;
        // The sine reached in the first samples (the phase starts at 0, at most one step late).
        const double f = 511.0 * (1 << k.block) * 15 / 1048576;   // cycles a sample
        double phase = 0;
        for (int i = 0; i <= 2; ++i) phase = std::max(phase, std::fabs(std::sin(2 * M_PI * f * i)));
        if (immediate)
            EXPECT_GT(Peak(s), full * phase * 0.6) << Name(GetParam()) << " block " << k.block;
        else
            EXPECT_LT(Peak(s), full * phase * 0.3) << Name(GetParam()) << " block " << k.block;
    }
}

TEST_P(Emulators, SustainLevelFifteenDecaysToSilenceAndReleaseEndsInSilence) {
    Chip c(GetParam(), 49716);
    Voice(c, 0, 0xF8, 0xF8, 0x21);   // sustain level 15, decay 8
    KeyOn(c, 0, 580, 4);
    const auto s = c.Take(49716);
    EXPECT_GT(Peak(s, 0, 200), 1000);
    EXPECT_LT(Peak(s, 45000), Peak(s, 0, 2000) / 50);

    Chip r(GetParam(), 49716);
    Voice(r, 0, 0xF0, 0x07, 0x21);   // sustain level 0, release 7
    KeyOn(r, 0, 580, 4);
    EXPECT_GT(Peak(r.Take(4000)), 2000);
    KeyOn(r, 0, 580, 4, false);
    const auto after = r.Take(3 * 49716);
    EXPECT_GT(Peak(after, 0, 100), 1000);
    EXPECT_EQ(Peak(after, 2 * 49716), 0) << "the note releases to off";
}

TEST_P(Emulators, WaveformSelectFollowsRegister01AndTheOpl3Bit) {
    auto min_of = [](const std::vector<int32_t>& s) { return *std::min_element(s.begin() + 500, s.end()); };
    {
        Chip c(GetParam(), 49716);
        Voice(c, 0);
        c.W(0xE3, 0x02);   // without the enable bit of register 01h
        KeyOn(c, 0, 580, 4);
        const auto s = c.Take(5000);
        // The compat OPL3 build takes waveforms 0-3 without register 01h.
        if (GetParam() == Emu::CompatOpl3) EXPECT_GE(min_of(s), 0);
        else EXPECT_LT(min_of(s), -2000);
    }
    {
        Chip c(GetParam(), 49716);
        c.W(0x01, 0x20);
        Voice(c, 0);
        c.W(0xE3, 0x02);   // the positive half-wave, twice a period
        KeyOn(c, 0, 580, 4);
        const auto s = c.Take(5000);
        EXPECT_GE(min_of(s), 0);
        EXPECT_GT(Peak(s), 2000);
    }
    if (GetParam() == Emu::CompatOpl2) return;
    {
        Chip c(GetParam(), 49716);
        c.W(0x105, 0x01);
        Voice(c, 0);
        c.W(0xC0, 0x30);
        c.W(0xE3, 0x06);   // square wave: two levels only
        KeyOn(c, 0, 580, 4);
        auto s = c.Take(5000);
        s.erase(s.begin(), s.begin() + 1000);
        std::sort(s.begin(), s.end());
        s.erase(std::unique(s.begin(), s.end()), s.end());
        EXPECT_LE(s.size(), 4u);   // two levels (the envelope settles at sustain)
        EXPECT_LT(s.front(), -2000);
        EXPECT_GT(s.back(), 2000);
    }
}

// What only an OPL3 has: the fast emulator and the compat OPL3 build.
class Opl3Emulators : public testing::TestWithParam<Emu> {};

TEST_P(Opl3Emulators, OutputMasksChooseTheSides) {
    for (uint8_t c0 : {0x10, 0x20}) {
        Chip c(GetParam(), 49716);
        c.W(0x105, 0x01);
        Voice(c, 0);
        c.W(0xC0, c0);
        KeyOn(c, 0, 580, 4);
        std::vector<int32_t> l, r;
        c.Run(4000, &l, &r);
        EXPECT_EQ(Peak(c0 == 0x10 ? r : l), 0);
        EXPECT_GT(Peak(c0 == 0x10 ? l : r), 2000);
    }
}

TEST_P(Opl3Emulators, TheSecondChannelOfAFourOperatorPairIgnoresItsFrequencyAndKeyRegisters) {
    Chip c(GetParam(), 49716);
    c.W(0x105, 0x01);
    c.W(0x104, 0x01);   // register channels 0 and 3 pair
    Voice(c, 0);
    Voice(c, 3);
    c.W(0xC0, 0x31);
    c.W(0xC3, 0x31);   // all four operators added
    KeyOn(c, 3, 580, 4);
    EXPECT_EQ(Peak(c.Take(3000)), 0);
    KeyOn(c, 0, 580, 4);
    EXPECT_GT(Peak(c.Take(3000)), 2000);
    // Out of OPL3 mode the pair falls back to two channels of their own.
    KeyOn(c, 0, 580, 4, false);
    c.W(0x105, 0x00);
    c.Take(20000);
    KeyOn(c, 3, 580, 4);
    const auto s = c.Take(3000);
    EXPECT_GT(Peak(s), 2000);
    EXPECT_NEAR(Frequency(s, 49716), 440.0, 10);
}

TEST_P(Emulators, RhythmModeWithoutDrumBitsKeysEveryDrumOff) {
    Chip c(GetParam(), 49716);
    for (uint32_t ch : {6u, 7u, 8u}) Voice(c, ch, 0xF0, 0x0F, 0x01);
    for (uint32_t slot : {0x10u, 0x11u, 0x12u}) c.W(0x40 + slot, 0x00);   // the modulator-slot drums loud
    for (uint32_t ch : {6u, 7u, 8u}) {
        c.W(0xA0 + ch, 0x44);
        c.W(0xB0 + ch, 0x12);
    }
    c.W(0xBD, 0x3F);
    EXPECT_GT(Peak(c.Take(2000)), 1000);
    c.W(0xBD, 0x20);
    const auto s = c.Take(4000);
    EXPECT_EQ(Peak(s, 2000), 0);
}

// The bass drum keyed by its channel and then by the rhythm register: the fast emulator holds the
// note until both let go; the compat one records no second key-on, so the channel's key-off ends it.
TEST_P(Emulators, ASecondKeyOnSourceHoldsTheNoteOnlyInTheFastEmulator) {
    Chip c(GetParam(), 49716);
    Voice(c, 6, 0xF0, 0x0F, 0x21);   // held at sustain while keyed, released at once
    c.W(0xBD, 0x20);
    KeyOn(c, 6, 580, 4);
    c.W(0xBD, 0x30);
    EXPECT_GT(Peak(c.Take(2000)), 1000);
    KeyOn(c, 6, 580, 4, false);
    const int32_t held = Peak(c.Take(4000), 2000);
    if (GetParam() == Emu::Fast) EXPECT_GT(held, 1000);
    else EXPECT_EQ(held, 0);
    c.W(0xBD, 0x20);
    EXPECT_EQ(Peak(c.Take(4000), 2000), 0);
}

TEST_P(Emulators, EighteenLoudChannelsClipInsteadOfWrapping) {
    Chip c(GetParam(), 49716);
    const bool opl3 = GetParam() != Emu::CompatOpl2;
    if (opl3) c.W(0x105, 0x01);
    const uint32_t n = opl3 ? 18 : 9;
    for (uint32_t ch = 0; ch < n; ++ch) {
        Voice(c, ch);
        c.W((ch >= 9 ? 0x1C0 : 0xC0) + ch % 9, 0x31);
        const uint32_t m = (ch >= 9 ? 0x100 : 0) + std::array<uint32_t, 9>{0, 1, 2, 8, 9, 10, 16, 17, 18}[ch % 9];
        c.W(0x40 + m, 0x00);   // the modulator loud too: each channel adds two sines
    }
    for (uint32_t ch = 0; ch < n; ++ch) KeyOn(c, ch, 580, 4);
    const auto s = c.Take(2000);
    int32_t largest_step = 0;
    for (size_t i = 1; i < s.size(); ++i) largest_step = std::max(largest_step, std::abs(s[i] - s[i - 1]));
    if (GetParam() == Emu::Fast) {
        EXPECT_GT(Peak(s), 100000);   // 32-bit samples: the mixer clips
    } else {
        EXPECT_EQ(*std::max_element(s.begin(), s.end()), 32767);
        EXPECT_EQ(*std::min_element(s.begin(), s.end()), -32768);
    }
    EXPECT_LT(largest_step, 40000) << "a wrapped sum jumps between the extremes";
}

// A stream with a melody, a drum and a sweep of registers, for the two tests below.
void Stream(Chip& c) {
    c.W(0x01, 0x20);
    Voice(c, 0, 0xF4, 0x45, 0x21);
    Voice(c, 1, 0xA3, 0x24, 0x62);
    c.W(0xC0, 0x0E);
    c.W(0x20, 0x21);
    c.W(0x40, 0x10);   // an audible modulator with feedback
    for (uint32_t slot : {0x11u, 0x14u}) {
        c.W(0x40 + slot, 0x00);
        c.W(0x60 + slot, 0xF5);
        c.W(0x80 + slot, 0x35);
    }
    c.W(0xA7, 0x30);
    c.W(0xB7, 0x0A);
}

TEST_P(Emulators, AStreamRunTwiceRepeatsItsSamples) {
    std::vector<int32_t> runs[2];
    for (auto& out : runs) {
        Chip c(GetParam(), 44100);
        Stream(c);
        KeyOn(c, 0, 580, 4);
        KeyOn(c, 1, 390, 5);
        c.W(0xBD, 0x29);   // snare and hi-hat: noise
        c.Run(20000, &out);
        KeyOn(c, 0, 580, 4, false);
        c.W(0xBD, 0x20);
        c.Run(10000, &out);
    }
    EXPECT_GT(Peak(runs[0]), 1000);
    EXPECT_EQ(runs[0], runs[1]);
}

std::string ParamName(const testing::TestParamInfo<Emu>& i) {
    return i.param == Emu::Fast ? "Fast" : i.param == Emu::CompatOpl2 ? "CompatOpl2" : "CompatOpl3";
}
INSTANTIATE_TEST_SUITE_P(Opl, Emulators, testing::Values(Emu::Fast, Emu::CompatOpl2, Emu::CompatOpl3), ParamName);
INSTANTIATE_TEST_SUITE_P(Opl, Opl3Emulators, testing::Values(Emu::Fast, Emu::CompatOpl3), ParamName);

// Where the envelope of a note reaches a tenth of its peak after the key-off, in samples.
size_t FallTime(const std::vector<int32_t>& s, size_t from) {
    const int32_t peak = Peak(s, 0, from);
    for (size_t i = from; i + 200 < s.size(); i += 50)
        if (Peak(s, i, i + 200) < peak / 10) return i - from;
    return s.size();
}

TEST(OplEmulators, FastAndCompatAgreeOnPitchAndEnvelopeTimingButNotOnSamples) {
    std::vector<int32_t> out[2];
    const Emu emus[2] = {Emu::Fast, Emu::CompatOpl2};
    for (int k = 0; k < 2; ++k) {
        Chip c(emus[k], 49716);
        Voice(c, 0, 0xF6, 0x25, 0x21);   // decay 6 toward sustain level 2, release 5
        KeyOn(c, 0, 580, 4);
        c.Run(30000, &out[k]);
        KeyOn(c, 0, 580, 4, false);
        c.Run(60000, &out[k]);
    }
    EXPECT_NEAR(Frequency(out[0], 49716), Frequency(out[1], 49716), 4.4);
    const double fall0 = static_cast<double>(FallTime(out[0], 30000));
    const double fall1 = static_cast<double>(FallTime(out[1], 30000));
    EXPECT_LT(fall0, 60000);
    EXPECT_NEAR(fall0 / fall1, 1.0, 0.25) << fall0 << " against " << fall1;
    // Sustain level 2 is 6 dB under the peak in both.
    const double level0 = Peak(out[0], 25000, 30000) / static_cast<double>(Peak(out[0], 0, 2000));
    const double level1 = Peak(out[1], 25000, 30000) / static_cast<double>(Peak(out[1], 0, 2000));
    EXPECT_NEAR(level0, level1, 0.1);
    EXPECT_NE(out[0], out[1]);
}

TEST(FastOpl, TablesHoldTheirSpotValuesAndSetUpLeavesAnOpl2WithClearRegisters) {
    VLOPL::Handler h;
    h.Setup(49716);
    EXPECT_EQ(VLOPL::MulTable[0], 65359);
    EXPECT_EQ(VLOPL::WaveTable[0x100], -4083);
    EXPECT_EQ(VLOPL::WaveTable[0x300], 4083);
    EXPECT_EQ(VLOPL::WaveTable[0], -12);
    EXPECT_EQ(VLOPL::WaveTable[0x400], -12);
    const VLOPL::Chip& c = h.chip();
    EXPECT_EQ(c.opl3_active, 0);
    EXPECT_EQ(c.reg08, 0);
    EXPECT_EQ(c.regBD, 0);
    EXPECT_EQ(c.reg104 & 0x3F, 0);
    EXPECT_EQ(c.waveform_mask, 0);
    EXPECT_EQ(c.vibrato_strength, 1);
    EXPECT_EQ(c.tremolo_strength, 2);
    for (const VLOPL::Channel& ch : c.chan) {
        EXPECT_EQ(ch.regB0 | ch.regC0, 0);
        EXPECT_EQ(ch.chan_data & 0x1FFF, 0u);
        EXPECT_TRUE(ch.synth == VLOPL::Synth::Fm2 || ch.synth == VLOPL::Synth::Fm3);
        for (const VLOPL::Operator& o : ch.op) {
            EXPECT_EQ(o.reg20 | o.reg40 | o.reg60 | o.reg80 | o.regE0, 0);
            EXPECT_EQ(o.key_on, 0);
        }
    }
    int32_t out[1024 * 2];
    EXPECT_EQ(h.Generate(1000, out), 512u);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(out[i], 0);
}

}   // namespace
