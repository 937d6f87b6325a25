// The Game Blaster through its ports on the device machine, judged by what it generates.
#include "sound/cms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "chipset/device_support.h"
#include "chipset/ports.h"
#include "sound/mixer.h"

namespace {

// A machine whose Sound Blaster creates the Game Blaster (type none: no card of its own).
std::string Machine(const std::string& sblaster = "", const std::string& type = "none") {
    return "[mixer]\nnosound=true\n[sblaster]\nsbtype=" + type + "\noplmode=cms\n" + sblaster;
}

// Chip k's register r.
void Reg(int k, uint8_t r, uint8_t v) {
    IO_WriteByte(0x221 + 2 * k, r);
    IO_WriteByte(0x220 + 2 * k, v);
}

// frames of the left (or right) side.
std::vector<int16_t> Take(uint32_t frames, bool right = false) {
    std::vector<int16_t> out;
    int16_t buf[256];
    while (frames) {
        const uint32_t n = CMS_Generate(std::min(frames, 128u), buf);
        for (uint32_t i = 0; i < n; ++i) out.push_back(buf[i * 2 + (right ? 1 : 0)]);
        frames -= n;
    }
    return out;
}

// A loud tone on chip 0, channel 0.
void Tone(uint8_t frequency, uint8_t octave) {
    Reg(0, 0x1C, 0x02);   // reset the levels
    Reg(0, 0x1C, 0x01);
    Reg(0, 0x00, 0xFF);
    Reg(0, 0x08, frequency);
    Reg(0, 0x10, octave);
    Reg(0, 0x14, 0x01);
}

TEST(Cms, Frequency255AtOctave7IsA7812HzSquareWave) {
    DeviceMachine m(Machine());
    Tone(255, 7);
    const auto warm = Take(4410);   // the envelope unit is clocked by tone 1's changes
    const auto s = Take(44100);
    EXPECT_EQ(CMS_View().tone[0][0].step, 15625.0);
    int rising = 0;
    int16_t high = 0;
    for (size_t i = 1; i < s.size(); ++i) {
        if (s[i] > s[i - 1]) ++rising;
        high = std::max(high, s[i]);
    }
    EXPECT_NEAR(rising, 7812, 2);
    EXPECT_EQ(high, 30719 * 16 / 16 / 6);   // amplitude 15 x envelope 16 / 16, over six channels
    (void)warm;
}

TEST(Cms, EnvelopeModeThreeAtThreeBitsStepsByTwoOnEachExternalClock) {
    DeviceMachine m(Machine());
    Reg(0, 0x18, 0x80 | 0x20 | 0x10 | (3 << 1) | 0x01);   // on, external clock, 3 bits, mode 3, reverse right
    std::vector<int32_t> left, right;
    for (int i = 0; i < 5; ++i) {
        IO_WriteByte(0x221, 0x18);   // the address write clocks the unit
        left.push_back(CMS_View().tone[0][1].envelope_left);
        right.push_back(CMS_View().tone[0][2].envelope_right);
    }
    EXPECT_EQ(left, (std::vector<int32_t>{14, 12, 12, 10, 10}));
    EXPECT_EQ(right, (std::vector<int32_t>{0, 2, 2, 4, 4}));
    // Unit 1's channels are untouched by unit 0.
    EXPECT_EQ(CMS_View().tone[0][3].envelope_left, 0);
}

TEST(Cms, ClearingTheEnableBitSilencesAChip) {
    DeviceMachine m(Machine());
    Tone(100, 3);
    Take(4410);
    auto peak = [](const std::vector<int16_t>& s) {
        int p = 0;
        for (int16_t v : s) p = std::max(p, std::abs(static_cast<int>(v)));
        return p;
    };
    EXPECT_GT(peak(Take(4410)), 4000);
    EXPECT_GT(peak(Take(4410, true)), 4000);
    Reg(0, 0x1C, 0x00);
    EXPECT_EQ(peak(Take(4410)), 0);
    EXPECT_EQ(peak(Take(4410, true)), 0);
}

TEST(Cms, NoiseParameterThreeFollowsToneThree) {
    DeviceMachine m(Machine());
    Reg(1, 0x1C, 0x01);
    Reg(1, 0x0B, 200);
    Reg(1, 0x11, 0x50);   // channel 3 octave 5
    Reg(1, 0x16, 0x31);   // noise 0 parameter 1, noise 1 parameter 3
    Take(64);   // the tone's step is set in the first render, the noise takes it in the next
    Take(64);
    const CmsView v = CMS_View();
    EXPECT_EQ(v.noise_step[1][0], 31250.0);
    EXPECT_EQ(v.noise_step[1][1], v.tone[1][3].step);
    EXPECT_EQ(v.tone[1][3].step, (31250.0 * 32) / (511 - 200));
}

TEST(Cms, GameBlasterPortsAnswerOnlyOnTheGbType) {
    for (const char* type : {"gb", "GB", "none"}) {
        DeviceMachine m(Machine("", type));
        ASSERT_TRUE(CMS_View().present) << type;
        const bool gb = std::string(type) != "none";
        IO_WriteByte(0x226, 0x55);
        EXPECT_EQ(IO_ReadByte(0x22A), gb ? 0x55 : 0xFF) << type;
        IO_WriteByte(0x227, 0xAA);
        EXPECT_EQ(IO_ReadByte(0x22B), gb ? 0xAA : 0xFF) << type;
        EXPECT_EQ(IO_ReadByte(0x224), gb ? 0x7F : 0xFF) << type;
        EXPECT_EQ(IO_ReadByte(0x220), 0xFF);
        EXPECT_EQ(IO_ReadByte(0x225), 0xFF);
    }
}

TEST(Cms, TheChannelGoesOffTenSecondsAfterTheLastWrite) {
    DeviceMachine m(Machine());
    SoundChannel* ch = MIXER_FindChannel("CMS");
    ASSERT_NE(ch, nullptr);
    EXPECT_FALSE(ch->enabled);
    Tone(100, 3);
    EXPECT_TRUE(ch->enabled);
    DeviceMachine::Advance(9990);
    EXPECT_TRUE(ch->enabled);
    DeviceMachine::Advance(20);
    EXPECT_FALSE(ch->enabled);
    IO_WriteByte(0x221, 0x00);
    EXPECT_TRUE(ch->enabled);
}

TEST(Cms, TheRateIsHeldToTheOplRange) {
    for (const auto& [setting, rate] : {std::pair{"0", 8000.0}, {"-1", 8000.0}, {"1000000", 49716.0}, {"22050", 22050.0}}) {
        DeviceMachine m(Machine(std::string("oplrate=") + setting + "\n"));
        EXPECT_EQ(CMS_View().rate, rate) << setting;
        Tone(255, 7);
        DeviceMachine::Advance(20);   // the mixer renders: no endless counter loop
        EXPECT_EQ(Take(1000).size(), 1000u);
    }
}

}   // namespace
