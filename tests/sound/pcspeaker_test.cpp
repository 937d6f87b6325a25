// The PC speaker through the real timer and port 61h, heard through a wave capture of the mix.
#include "sound/pcspeaker.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "chipset/device_support.h"
#include "chipset/ports.h"
#include "machine/config_support.h"
#include "sound/capture.h"
#include "sound/mixer.h"
#include "sound/wave_support.h"

namespace {

// The control byte selects counter 2 (80h), low byte then high byte (30h) and the mode, so mode 3
// sends B6h. The two writes to 42h must follow in that order: 1193 = 04A9h goes out as A9h, then
// 04h.
void LoadCounter2(unsigned mode, uint32_t count) {
    IO_WriteByte(0x43, 0x80 | 0x30 | mode << 1);
    IO_WriteByte(0x42, count & 0xFF);
    IO_WriteByte(0x42, (count >> 8) & 0xFF);
}

// Bits 0 and 1 are counter 2's gate and the speaker data line. The other six bits of the port go
// back as they were read.
void SpeakerBits(unsigned bits) { IO_WriteByte(0x61, (IO_ReadByte(0x61) & 0xFC) | bits); }

WaveFile Record(const ScratchDir& dir, double ms) { return WAVE_Record(dir.path(), ms); }

std::string Config(const ScratchDir& dir, const char* extra = "") {
    return "[velmor]\ncaptures=" + dir.path() + "\n[mixer]\nnosound=true\n" + extra;
}

TEST(PcSpeaker, SquareWaveFromCounter2IsHeardAtItsPitchAndLevel) {
    ScratchDir dir;
    DeviceMachine machine(Config(dir));
    LoadCounter2(3, 1193);   // 1193182 / 1193 = 1000.15 Hz
    SpeakerBits(3);
    const WaveFile w = Record(dir, 1000);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.rate, 44100u);
    // Four bytes a frame: 16-bit samples, left and right.
    EXPECT_EQ(w.data_size, w.left.size() * 4);
    // A millisecond is 44.1 frames; the first tick of a new machine mixes the prebuffer (883).
    EXPECT_GE(w.left.size(), 44100u - 50);
    EXPECT_LE(w.left.size(), 44100u + 883 + 50);
    EXPECT_NEAR(WAVE_Frequency(w.left, w.rate), 1000.15, 5.0);
    const int peak = WAVE_Peak(w.left);
    EXPECT_GE(peak, 4900);
    EXPECT_LE(peak, 5001);
}

TEST(PcSpeaker, CountsBelowTheAudibleOneAreSilent) {
    ScratchDir dir;
    DeviceMachine machine(Config(dir));
    EXPECT_EQ(PCSPEAKER_View().minimum_audible_count, 55u);
    SpeakerBits(3);
    // 1193182 / 54 is 22096 Hz, just above half the 44100 Hz output rate, while 55 gives 21694 Hz,
    // just below it. A count that is too small is recorded as mode 0 at level 0.
    LoadCounter2(3, 54);
    EXPECT_EQ(PCSPEAKER_View().counter_mode, 0u);
    EXPECT_EQ(PCSPEAKER_View().output_level, 0.0f);
    const WaveFile w = Record(dir, 200);
    ASSERT_TRUE(w.ok);
    // After the first slew from the start level nothing moves.
    std::vector<int16_t> tail(w.left.begin() + 4410, w.left.end());
    EXPECT_EQ(WAVE_Frequency(tail, w.rate), 0.0);
    LoadCounter2(3, 55);
    EXPECT_EQ(PCSPEAKER_View().counter_mode, 3u);
}

TEST(PcSpeaker, LevelChangesAreQueuedOnceAndBoundedPerMillisecond) {
    DeviceMachine machine("[mixer]\nnosound=true\n");
    // Stops halfway through a millisecond, so the changes below stay in the queue until the next
    // tick takes them.
    DeviceMachine::Advance(0.5);
    SpeakerBits(3);
    const uint64_t base = PCSPEAKER_View().used;
    SpeakerBits(3);   // the same bits again: no second change
    EXPECT_EQ(PCSPEAKER_View().used, base);
    // Even steps send 0 and odd steps 2, so no call repeats the bits before it and none is dropped
    // as a duplicate. 1100 calls are enough to pass the limit of 1024.
    for (int i = 0; i < 1100; ++i) PCSPEAKER_SetPortBits(i & 1 ? 2 : 0);
    EXPECT_EQ(PCSPEAKER_View().used, 1024u);   // the 1025th and later are dropped
    DeviceMachine::Advance(1.0);
    EXPECT_EQ(PCSPEAKER_View().used, 0u);
}

TEST(PcSpeaker, ModeZeroSetsALevelAndAnIdleSpeakerTurnsOff) {
    DeviceMachine machine("[mixer]\nnosound=true\n");
    SpeakerBits(3);
    LoadCounter2(0, 100);
    EXPECT_EQ(PCSPEAKER_View().output_level, 5000.0f);
    LoadCounter2(0, 20);
    EXPECT_EQ(PCSPEAKER_View().output_level, -2500.0f);
    SoundChannel* spkr = MIXER_FindChannel("SPKR");
    ASSERT_NE(spkr, nullptr);
    EXPECT_TRUE(spkr->enabled);
    SpeakerBits(0);   // speaker off: the target is -5000 and creeps to 0 once idle
    DeviceMachine::Advance(1500);
    EXPECT_TRUE(spkr->enabled);
    EXPECT_LT(PCSPEAKER_View().render_target, -4000.0f);
    // 5.5 s after the speaker went off the channel still runs; by 6.5 s it is disabled, with its
    // tick and target back at zero.
    DeviceMachine::Advance(4000);
    EXPECT_TRUE(spkr->enabled);
    DeviceMachine::Advance(1000);
    EXPECT_FALSE(spkr->enabled);
    EXPECT_EQ(PCSPEAKER_View().last_tick, 0u);
    EXPECT_EQ(PCSPEAKER_View().render_target, 0.0f);
}

TEST(PcSpeaker, SwitchedOffByTheSettingKeepsItsStateWithoutAChannel) {
    DeviceMachine machine("[mixer]\nnosound=true\n[speaker]\npcspeaker=false\n");
    EXPECT_EQ(MIXER_FindChannel("SPKR"), nullptr);
    SpeakerBits(3);
    LoadCounter2(0, 100);
    EXPECT_FALSE(PCSPEAKER_View().has_channel);
    EXPECT_EQ(PCSPEAKER_View().speaker_mode, 3u);
    EXPECT_EQ(PCSPEAKER_View().output_level, 5000.0f);
    // Lets the timer ticks run with a queued change and no channel to mix it into; getting through
    // them is the check.
    DeviceMachine::Advance(5);
}

}   // namespace
