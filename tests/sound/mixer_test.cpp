// The mixer core: the sample adders against a model of linear interpolation, the host callback's
// fill-level steering, the start-up numbers and the faults that hung, overran or wrapped.
#include "sound/mixer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "chipset/device_support.h"
#include "machine/runloop.h"

namespace {

// The model: output frame j sits at source position P0 + j x step (14-bit fixed point); it lies
// between the frame visited before (the last sample for the first) and the frame it is in.
std::vector<int64_t> Model(const std::vector<int64_t>& src, uint64_t step, uint64_t p0, int64_t last) {
    // The step must be above 0, or p would never leave src, and p0 must lie in source frame 0,
    // which keeps i - stride from going below zero later on.
    std::vector<int64_t> out;
    // Above one source frame per output frame, whole frames are skipped: 44100 into 22050 has step
    // 32768 and stride 2, so frame 4 is blended with frame 2, not 3.
    const uint64_t stride = std::max<uint64_t>(1, step >> 14);
    for (uint64_t p = p0;; p += step) {
        const uint64_t i = p >> 14;
        if (i >= src.size()) break;
        const int64_t prev = i < stride ? (i == 0 ? last : src[i - stride]) : src[i - stride];
        // The low 14 bits weigh the newer sample: going from 0 to 1000 at fraction 8191 gives
        // 8191000 >> 14 = 499.
        out.push_back(prev + ((static_cast<int64_t>(p & 0x3FFF) * (src[i] - prev)) >> 14));
    }
    return out;
}

// One sample format, with the call that feeds it and the value it should convert to. The k of add
// counts frames, while that of value counts interleaved samples, so stereo frame 5 has its left
// sample at value(10).
struct Form {
    const char* name;
    bool stereo;
    std::function<void(SoundChannel*, uint64_t, size_t)> add;   // frames from source frame k on
    std::function<int64_t(size_t)> value;                        // converted value of sample k
};

// Raw ramps, one per format; sample k of the interleaved data (stereo right = left + 1 step).
uint8_t u8[64];
int8_t s8[64];
int16_t s16[64];
uint16_t u16[64];
int32_t s32[64];

// Signed and unsigned ramps of one width convert to equal values: u8[0] is 32 below its midpoint
// as s8[0] is -32, and u16[0] is 23768, which is 9000 below 8000h. Each ramp crosses zero, so both
// signs are interpolated.
void FillRamps() {
    for (int k = 0; k < 64; ++k) {
        u8[k] = static_cast<uint8_t>(0x60 + k);
        s8[k] = static_cast<int8_t>(k - 32);
        s16[k] = static_cast<int16_t>(k * 300 - 9000);
        u16[k] = static_cast<uint16_t>(0x8000 + k * 300 - 9000);
        s32[k] = k * 301 - 9000;
    }
}

// Conversion goes to 16-bit scale: unsigned samples lose their midpoint and 8-bit ones are
// multiplied by 256, so u8[0] gives -32 x 256 = -8192. The S32 values pass unscaled.
const Form kForms[] = {
    {"MonoU8", false, [](SoundChannel* c, uint64_t n, size_t k) { c->AddMonoU8(n, u8 + k); }, [](size_t k) { return (int64_t{u8[k]} - 0x80) * 256; }},
    {"StereoU8", true, [](SoundChannel* c, uint64_t n, size_t k) { c->AddStereoU8(n, u8 + 2 * k); }, [](size_t k) { return (int64_t{u8[k]} - 0x80) * 256; }},
    {"MonoS8", false, [](SoundChannel* c, uint64_t n, size_t k) { c->AddMonoS8(n, s8 + k); }, [](size_t k) { return int64_t{s8[k]} * 256; }},
    {"StereoS8", true, [](SoundChannel* c, uint64_t n, size_t k) { c->AddStereoS8(n, s8 + 2 * k); }, [](size_t k) { return int64_t{s8[k]} * 256; }},
    {"MonoS16", false, [](SoundChannel* c, uint64_t n, size_t k) { c->AddMonoS16(n, s16 + k); }, [](size_t k) { return int64_t{s16[k]}; }},
    {"StereoS16", true, [](SoundChannel* c, uint64_t n, size_t k) { c->AddStereoS16(n, s16 + 2 * k); }, [](size_t k) { return int64_t{s16[k]}; }},
    {"MonoU16", false, [](SoundChannel* c, uint64_t n, size_t k) { c->AddMonoU16(n, u16 + k); }, [](size_t k) { return int64_t{u16[k]} - 0x8000; }},
    {"StereoU16", true, [](SoundChannel* c, uint64_t n, size_t k) { c->AddStereoU16(n, u16 + 2 * k); }, [](size_t k) { return int64_t{u16[k]} - 0x8000; }},
    {"MonoS32", false, [](SoundChannel* c, uint64_t n, size_t k) { c->AddMonoS32(n, s32 + k); }, [](size_t k) { return int64_t{s32[k]}; }},
    {"StereoS32", true, [](SoundChannel* c, uint64_t n, size_t k) { c->AddStereoS32(n, s32 + 2 * k); }, [](size_t k) { return int64_t{s32[k]}; }},
};

void NoHandler(uint64_t) {}

class MixerTest : public ::testing::Test {
protected:
    MixerTest() : machine_("[mixer]\nnosound=true\n[sblaster]\nsbtype=none\n") {}   // its own "SB" channels
    void SetUp() override {
        FillRamps();
        // With the ring cleared and the read position at 0, output frame j of a new channel lands
        // in ring[j], which is how the tests address it.
        std::memset(mixer.ring, 0, sizeof mixer.ring);
        mixer.read_position = 0;
        mixer.frames_done = 0;
    }
    DeviceMachine machine_;
};

TEST_F(MixerTest, EveryAdderInterpolatesLikeTheModelAndCarriesTheFractionAcrossCalls) {
    const uint32_t rates[][2] = {{44100, 44100}, {22050, 44100}, {44100, 22050}, {44100, 48000}};
    for (const Form& form : kForms) {
        for (const auto& r : rates) {
            for (uint64_t split : {uint64_t{0}, uint64_t{8}}) {   // a split on a visited frame
                SCOPED_TRACE(testing::Message() << form.name << " " << r[0] << "->" << r[1] << " split " << split);
                // Set before the channel is created, so that its step is worked out against this
                // rate: 22050 into 44100 gives 8192, half a source frame per output frame.
                mixer.rate = r[1];
                std::memset(mixer.ring, 0, sizeof mixer.ring);
                SoundChannel* c = MIXER_CreateChannel(NoHandler, r[0], "TEST");
                c->Enable(true);   // position 3FFFh, last samples 0
                const size_t frames = form.stereo ? 24 : 48;
                // The model knows nothing of the split, so both branches must yield the same
                // frames. They do so only if the position and the last samples survive from one
                // call to the next.
                if (split) {
                    form.add(c, split, 0);
                    form.add(c, frames - split, split);
                } else {
                    form.add(c, frames, 0);
                }
                std::vector<int64_t> left, right;
                for (size_t k = 0; k < frames; ++k) {
                    left.push_back(form.value(form.stereo ? 2 * k : k));
                    right.push_back(form.value(form.stereo ? 2 * k + 1 : k));
                }
                const uint64_t step = (uint64_t{r[0]} << 14) / r[1];
                const std::vector<int64_t> want_l = Model(left, step, 0x3FFF, 0), want_r = Model(right, step, 0x3FFF, 0);
                // done counts output frames. 48 mono frames from 22050 to 44100 Hz make 95: 3FFFh
                // + 94 x 8192 is the last position inside the 48th source frame.
                ASSERT_EQ(c->done, want_l.size());
                for (size_t j = 0; j < want_l.size(); ++j) {
                    // At volume 1 the multiplier is 8192, so the ring holds samples with 13
                    // fractional bits.
                    ASSERT_EQ(mixer.ring[j].left, want_l[j] * 8192) << j;
                    ASSERT_EQ(mixer.ring[j].right, want_r[j] * 8192) << j;
                }
                // The adder must not write past the frames it has counted.
                EXPECT_EQ(mixer.ring[want_l.size()].left, 0);
                MIXER_DeleteChannel(c);
            }
        }
    }
    // The last rate pair leaves 48000 in the global mixer.
    mixer.rate = 44100;
}

TEST_F(MixerTest, StretchedMonoFillsExactlyTheRestOfTheMillisecond) {
    SoundChannel* c = MIXER_CreateChannel(NoHandler, 22050, "SB");
    c->Enable(true);
    // 30 frames are missing, and the ten samples must cover exactly those, where the channel's own
    // 22050 Hz would yield about 20.
    c->needed = 40;
    c->done = 10;
    const int16_t data[] = {1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000};
    c->AddStretchedMono16(10, data);
    EXPECT_EQ(c->done, 40u);
    // 10 source frames over 30 output frames: index step 5461, starting from last sample 0.
    EXPECT_EQ(mixer.ring[9].left, 0);
    EXPECT_EQ(mixer.ring[10].left, 0);
    // A third of the way from 0 to the first sample, which is 333.
    EXPECT_EQ(mixer.ring[11].left / 8192, (5461 * 1000) >> 14);
    // Three steps reach 16383, one unit short of the first sample; -1000 >> 14 rounds down to -1,
    // so the value is 999.
    EXPECT_EQ(mixer.ring[13].left / 8192, 1000 + ((3 * 5461 - 16384) * 1000 >> 14));
    EXPECT_NE(mixer.ring[39].left, 0);
    EXPECT_EQ(mixer.ring[40].left, 0);
    // Full already: nothing added.
    c->AddStretchedMono16(10, data);
    EXPECT_EQ(mixer.ring[40].left, 0);
    MIXER_DeleteChannel(c);
}

int handler_calls = 0;
SoundChannel* stalled = nullptr;
// A handler is given just a frame count, so it finds its channel through stalled and counts its
// calls in handler_calls.
void AddsNothing(uint64_t frames) {
    ++handler_calls;
    static int16_t zeros[8192];
    stalled->AddMonoS16(std::min<uint64_t>(frames, 8192), zeros);
}

TEST_F(MixerTest, AHandlerThatAddsNothingEndsInSilenceInsteadOfHanging) {
    // stalled has to be set before Mix runs, because the handler dereferences it.
    stalled = MIXER_CreateChannel(AddsNothing, 0, "ZERO");   // rate step 0
    EXPECT_EQ(stalled->rate_step, 0u);
    stalled->Enable(true);
    handler_calls = 0;
    stalled->Mix(500);
    EXPECT_EQ(stalled->done, 500u);
    // One fruitless call is enough: Mix brings done to 500 itself and does not ask again.
    EXPECT_EQ(handler_calls, 1);
    MIXER_DeleteChannel(stalled);
}

TEST_F(MixerTest, LoudChannelsClipInsteadOfWrapping) {
    SoundChannel* a = MIXER_CreateChannel(NoHandler, 44100, "A");
    SoundChannel* b = MIXER_CreateChannel(NoHandler, 44100, "B");
    // 1e12 x 8192 is far beyond 32 bits, so the multiplier must stop at the limit; converting such
    // a float to int32_t directly is undefined.
    a->SetVolume(1e12f, 1e12f);   // "D1000" and beyond
    EXPECT_EQ(a->multiplier_left, INT32_MAX);
    b->SetVolume(4.0f, -1e12f);
    EXPECT_EQ(b->multiplier_right, INT32_MIN);
    a->Enable(true);
    b->Enable(true);
    const int16_t loud[4] = {32767, 32767, 32767, 32767};
    a->AddMonoS16(4, loud);
    b->AddMonoS16(4, loud);
    b->AddMonoS16(4, loud);
    // Channel b adds positive samples to a frame that a has already driven to the limit; a
    // wrapping sum would turn negative here.
    EXPECT_EQ(mixer.ring[2].left, INT32_MAX);
    EXPECT_EQ(MIXER_OutputSample(mixer.ring[2].left), 32767);
    EXPECT_EQ(MIXER_OutputSample(INT32_MAX), 32767);
    EXPECT_EQ(MIXER_OutputSample(INT32_MIN), -32768);
    EXPECT_EQ(MIXER_OutputSample(100 << 13), 100);
    // One unit below -100 gives -101: the 13 fractional bits are dropped by rounding down, not
    // toward zero.
    EXPECT_EQ(MIXER_OutputSample(-(100 << 13) - 1), -101);
    MIXER_DeleteChannel(a);
    MIXER_DeleteChannel(b);
}

TEST_F(MixerTest, ChannelsAreFoundWithoutRegardToCaseAndOwnersRefuseTwoInstalls) {
    SoundChannelOwner owner;
    SoundChannel* c = owner.Install(NoHandler, 44100, "SB");
    EXPECT_EQ(MIXER_FindChannel("sb"), c);
    EXPECT_EQ(mixer.channels, c);   // newest first
    EXPECT_FALSE(c->enabled);
    // Equal rates give 4000h, one source frame per output frame in 14-bit fixed point.
    EXPECT_EQ(c->rate_step, 0x4000u);
    c->Enable(true);
    c->step_position = 0x1234;
    c->Enable(true);   // no change: the position stays
    EXPECT_EQ(c->step_position, 0x1234u);
    c->Enable(false);
    c->Mix(77);   // disabled: only the target moves
    EXPECT_EQ(c->needed, 77u);
    EXPECT_EQ(c->done, 0u);
    owner.Remove();
    EXPECT_EQ(MIXER_FindChannel("SB"), nullptr);
    // The pointer does not lead to a channel, so it may be compared with the list entries but not
    // dereferenced.
    MIXER_DeleteChannel(reinterpret_cast<SoundChannel*>(&owner));   // not in the list: ignored
}

// Start-up numbers and the held settings.
TEST(MixerStart, PrebufferAndLimitsFollowTheSettingsAndFitTheRing) {
    // m is the prebuffer in frames, 20 ms x 44.1 = 882 by default, and needed starts at m + 1. The
    // maximum is 2 x m + 2 x blocksize, so 1764 + 2048 = 3812. A prebuffer of 150 is held to 100
    // ms, or 4410 frames. With 8192-frame blocks the ring sets the limit: m drops to 4052 and the
    // maximum to 2 x 4052 + 8192 = 16296.
    const struct {
        const char* text;
        uint32_t rate, blocksize;
        uint64_t m, needed, max;
    } cases[] = {
        {"", 44100, 1024, 882, 883, 3812},
        {"prebuffer=150\n", 44100, 1024, 4410, 4411, 10868},
        {"prebuffer=100\nblocksize=8192\n", 44100, 8192, 4052, 4053, 16296},
        {"rate=0\nblocksize=1\n", 8000, 256, 160, 161, 832},
        {"rate=99999\nprebuffer=0\n", 49716, 1024, 0, 1, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DeviceMachine machine(std::string("[mixer]\nnosound=true\n") + c.text);
        EXPECT_EQ(mixer.rate, c.rate);
        EXPECT_EQ(mixer.blocksize, c.blocksize);
        EXPECT_EQ(mixer.minimum_needed, c.m);
        EXPECT_EQ(mixer.frames_needed, c.needed);
        EXPECT_EQ(mixer.maximum_needed, c.max);
        EXPECT_LE(2 * mixer.minimum_needed + mixer.blocksize, MIXER_RING_FRAMES - 2 * mixer.rate / 1000);
        // Frames per millisecond in 14-bit fixed point: 44100 Hz gives 722534, about 44.1 frames.
        EXPECT_EQ(mixer.tick_step, (uint64_t{c.rate} << 14) / 1000);
        DeviceMachine::Advance(3.0);   // the silent tick runs with the held rate
    }
}

// The callback: the ring holds frame i as sample i, so the output shows which frames were read.
struct CallbackCase {
    const char* what;
    // D and N are loaded into frames_done and frames_needed, m into minimum_needed, and need is
    // the number of frames the host asks for.
    uint64_t D, N, need, m;
    bool locked;
    uint64_t reduce;         // frames consumed; ~0 = the block was left alone
    uint64_t read_step;      // 14-bit fixed point
    // The value is in frames per second, and the check divides it by 1000.
    uint32_t frames_per_ms;  // the new tick step's source, 0 = unchanged
};

TEST(MixerCallback, FillLevelChoosesWhatIsReadAndHowFastTheClockRuns) {
    DeviceMachine machine("[mixer]\nnosound=true\n");
    const uint64_t m = 882, M = 3812, f = 44100;
    // A shortage of up to need / 128 = 8 frames is stretched over the block, so 1016 passes and
    // 1015 does not. When running low, 1100 - 1024 = 76 frames remain, and the clock gains three
    // times what they lack to the larger of N - need and m. A surplus counts from need + m: 40
    // changes nothing, 300 slows the clock by 37 and 700 by 140. Above M, all but 2 x m frames are
    // consumed, here 4000 - 1764 = 2236, squeezed into 1024.
    const CallbackCase cases[] = {
        {"nothing mixed", 0, 883, 1024, m, false, ~0ull, 0, 0},
        {"short by more than 1/128", 1015, 1100, 1024, m, false, ~0ull, 0, 0},
        {"short by 1/128", 1016, 1100, 1024, m, false, 1016, (1016 << 14) / 1024, f + m},
        {"running low", 1100, 2500, 1024, m, false, 1024, 0x4000, f + 3 * (1476 - 76)},
        {"running low, N small", 1100, 1200, 1024, m, false, 1024, 0x4000, f + 3 * (882 - 76)},
        {"running low, locked", 1100, 2500, 1024, m, true, 1024 - (2 * (882 - 76) / 882 + 1), ((1024 - 2) << 14) / 1024, f},
        {"surplus, small", 1024 + 882 + 40, 3000, 1024, m, false, 1024, 0x4000, f},
        {"surplus, middle", 1024 + 882 + 300, 3000, 1024, m, false, 1024, 0x4000, f - (300 >> 3)},
        {"surplus, large", 1024 + 882 + 700, 3000, 1024, m, false, 1024, 0x4000, f - 700 / 5},
        {"surplus, locked", 1024 + 882 + 700, 3000, 1024, m, true, 1024, 0x4000, f},
        {"overflow", 4000, 4100, 1024, m, false, 4000 - 2 * m, ((4000 - 2 * m) << 14) / 1024, f - m / 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Numbering from 1 keeps frame 0 distinct from a cleared frame, and the negated right side
        // shows up swapped channels.
        for (uint64_t i = 0; i < MIXER_RING_FRAMES; ++i)
            mixer.ring[i] = MixerFrame{static_cast<int32_t>((i + 1) << 13), static_cast<int32_t>(-(static_cast<int64_t>(i) + 1) << 13)};
        mixer.read_position = 0;
        mixer.frames_done = c.D;
        mixer.frames_needed = c.N;
        mixer.minimum_needed = c.m;
        mixer.maximum_needed = M;
        mixer.rate = f;
        // An arbitrary value that shows whether the callback set a new step.
        mixer.tick_step = 12345;
        fast_forward_on = c.locked;
        SoundChannel* ch = MIXER_CreateChannel(NoHandler, 44100, "CH");
        ch->done = c.D - 5;
        // The fill pattern reveals whether a refused block was written to.
        std::vector<int16_t> out(c.need * 2, 0x5A5A);
        MIXER_AudioCallback(nullptr, reinterpret_cast<uint8_t*>(out.data()), static_cast<int>(c.need * 4));
        if (c.reduce == ~0ull) {
            EXPECT_EQ(mixer.frames_done, c.D);
            EXPECT_EQ(mixer.read_position, 0u);
            EXPECT_EQ(mixer.tick_step, 12345u);
            EXPECT_EQ(out[0], 0x5A5A);
            EXPECT_EQ(out[2 * c.need - 1], 0x5A5A);
        } else {
            EXPECT_EQ(mixer.frames_done, c.D - c.reduce);
            EXPECT_EQ(mixer.frames_needed, c.N - c.reduce);
            EXPECT_EQ(mixer.read_position, c.reduce & MIXER_RING_MASK);
            // Channels count from the same origin as the mixer, so theirs drops by the same amount
            // but stops at 0: done 1011 less 1016 gives 0, not a wrapped value.
            EXPECT_EQ(ch->done, c.D - 5 > c.reduce ? c.D - 5 - c.reduce : 0);
            EXPECT_EQ(mixer.tick_step, (uint64_t{c.frames_per_ms} << 14) / 1000);
            for (uint64_t i = 0; i < c.need; ++i) {
                // The callback picks whole frames without interpolating. With 1016 frames for 1024
                // the step is 16256, and the last output, 1023, reads frame 1015.
                const int64_t frame = static_cast<int64_t>((i * c.read_step) >> 14);
                ASSERT_EQ(out[2 * i], frame + 1) << i;
                ASSERT_EQ(out[2 * i + 1], -(frame + 1)) << i;
            }
            EXPECT_EQ(mixer.ring[0].left, 0);   // read frames are cleared
            EXPECT_EQ(mixer.ring[(c.reduce - 1) & MIXER_RING_MASK].left, 0);
            // The first frame not consumed must survive for the next block.
            EXPECT_NE(mixer.ring[c.reduce & MIXER_RING_MASK].left, 0);
        }
        MIXER_DeleteChannel(ch);
    }
    // The flag is global and would stay set for later tests if a locked case came last.
    fast_forward_on = false;
}

}   // namespace
