// The mixer: every sound device's channel adds its samples, resampled to the mixer rate and
// scaled by its volume, into one ring of 32-bit stereo frames once per emulated millisecond; the
// host's audio thread drains the ring in MIXER_AudioCallback and steers how many frames a
// millisecond produces, so the emulated sound clock follows the host's audio clock.
//
// Threads: MIXER_AudioCallback runs on the host's audio thread under the audio lock; everything
// else runs on the emulation thread, taking the lock around mixing and around changes of the
// channel list.
#pragma once
#include <atomic>
#include <cstdint>

class Section;

using SoundChannelHandler = void (*)(uint64_t frames);

inline constexpr uint32_t MIXER_RING_FRAMES = 16384;
inline constexpr uint32_t MIXER_RING_MASK = MIXER_RING_FRAMES - 1;
inline constexpr uint32_t MIXER_SCRATCH_BYTES = 16384;

class SoundChannel {
public:
    void SetVolume(float left, float right);
    void SetScale(float scale);
    void SetRate(uint32_t rate);
    void UpdateVolume();
    void Enable(bool on);
    void Mix(uint64_t target);
    void PadSilence();
    void CatchUp();

    void AddMonoU8(uint64_t frames, const uint8_t* data);
    void AddStereoU8(uint64_t frames, const uint8_t* data);
    void AddMonoS8(uint64_t frames, const int8_t* data);
    void AddStereoS8(uint64_t frames, const int8_t* data);
    void AddMonoS16(uint64_t frames, const int16_t* data);
    void AddStereoS16(uint64_t frames, const int16_t* data);
    void AddMonoU16(uint64_t frames, const uint16_t* data);
    void AddStereoU16(uint64_t frames, const uint16_t* data);
    void AddMonoS32(uint64_t frames, const int32_t* data);
    void AddStereoS32(uint64_t frames, const int32_t* data);
    void AddStretchedMono16(uint64_t count, const int16_t* data);

    SoundChannelHandler handler = nullptr;
    float volume_left = 1.0f, volume_right = 1.0f;
    float scale = 1.0f;
    int32_t multiplier_left = 0, multiplier_right = 0;
    uint64_t rate_step = 0;
    uint64_t step_position = 0;
    uint64_t done = 0;
    uint64_t needed = 0;
    int64_t last_left = 0, last_right = 0;
    const char* name = nullptr;
    bool enabled = false;
    SoundChannel* next = nullptr;

private:
    template <typename T, bool stereo>
    void AddSamples(uint64_t frames, const T* data);
};

// A device module's hold on its channel: installed in the constructor, removed in the destructor.
class SoundChannelOwner {
public:
    SoundChannel* Install(SoundChannelHandler handler, uint32_t rate, const char* name);
    void Remove();

private:
    bool installed_ = false;
    char name_[32] = {};
};

struct MixerFrame {
    int32_t left, right;
};

struct MixerState {
    MixerFrame ring[MIXER_RING_FRAMES];
    uint64_t read_position;
    uint64_t frames_done;
    uint64_t frames_needed;
    uint64_t minimum_needed;
    uint64_t maximum_needed;
    uint32_t tick_step;
    uint32_t tick_remainder;
    float master_left, master_right;
    SoundChannel* channels;
    bool nosound;
    uint32_t rate;
    uint32_t blocksize;
};
extern MixerState mixer;

// Where a handler builds its samples; valid during one handler call.
extern uint8_t MIXER_Scratch[MIXER_SCRATCH_BYTES];

SoundChannel* MIXER_CreateChannel(SoundChannelHandler handler, uint32_t rate, const char* name);
SoundChannel* MIXER_FindChannel(const char* name);
void MIXER_DeleteChannel(SoundChannel* channel);

void MIXER_Create(Section* sec);
void MIXER_Tick();
void MIXER_TickSilent();
void MIXER_MixTo(uint64_t target);
void MIXER_AudioCallback(void* userdata, uint8_t* stream, int length);
// A ring value as a 16-bit output sample.
int16_t MIXER_OutputSample(int32_t v);
// Closes the host audio and forgets the channels, as in a fresh process (machine builder only).
void MIXER_ResetProcessState();
