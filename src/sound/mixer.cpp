/*
 * Sums the channels into a ring of 32-bit stereo frames, from which the SDL callback, or a silent
 * tick when there is no host audio, takes them out again. On each emulated millisecond the tick
 * has the channel handlers deliver samples up to frames_needed, then raises that target.
 * AddSamples resamples, scales and adds them. All frame counts are relative to read_position, so
 * whoever advances it must lower them by the same amount. The callback also tunes tick_step to
 * keep the fill near minimum_needed. Emulation code holds SDL's audio lock while it touches state
 * shared with the callback.
 */
#include "sound/mixer.h"

#include <SDL.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "chipset/pic.h"
#include "frontend/log.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/programs.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "sound/capture.h"
#include "sound/mixer_program.h"

MixerState mixer;
uint8_t MIXER_Scratch[MIXER_SCRATCH_BYTES];

namespace {

constexpr uint32_t MAX_BLOCK = 8192;
// True only while a device that MIXER_Create accepted is open; it decides whether there is one to
// close or start.
bool audio_open = false;

// Takes frames per second and gives frames per tick with 14 fraction bits: 44100 becomes 722534,
// which is 44 frames and a remainder of 1638, about a tenth of a frame.
uint32_t StepFor(uint64_t frames_per_ms) { return static_cast<uint32_t>((frames_per_ms << 14) / 1000); }

// While this holds, ticks produce frames at the nominal rate, so the callback may not speed them
// up or slow them down to follow the host.
bool TimingLocked() { return fast_forward_on.load(std::memory_order_relaxed) || (capture_state.load() & 0x11) != 0; }

// b is a sample times a multiplier, both within 32 bits, so its size is at most 2^62 and the
// 64-bit sum cannot overflow before it is clamped.
int32_t SaturatingAdd(int32_t a, int64_t b) {
    const int64_t s = static_cast<int64_t>(a) + b;
    if (s > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (s < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(s);
}

int32_t ClampMultiplier(float v) {
    // Beyond 32 bits the conversion is undefined; a raised volume clips instead.
    if (!(v == v)) return 0;
    // The float constant rounds up to 2^31, so the comparison also catches the first value that no
    // longer fits.
    if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// Brings 8- and 16-bit samples to the signed 16-bit range: unsigned 0x80 becomes 0 and 0xFF
// becomes 32512. 32-bit samples pass unscaled.
template <typename T>
int64_t Convert(T x) {
    if constexpr (std::is_same_v<T, uint8_t>) return (static_cast<int64_t>(x) - 0x80) * 256;
    else if constexpr (std::is_same_v<T, int8_t>) return static_cast<int64_t>(x) * 256;
    else if constexpr (std::is_same_v<T, uint16_t>) return static_cast<int64_t>(x) - 0x8000;
    else return static_cast<int64_t>(x);
}

// Stops at 0, because a disabled channel's count may lag behind the frames taken out.
void LowerChannelCounts(uint64_t by) {
    for (SoundChannel* c = mixer.channels; c; c = c->next) c->done = c->done > by ? c->done - by : 0;
}

// Channels add to what a slot holds, so played frames must be zeroed before the ring comes round
// to them. One lap covers the whole ring, hence the limit.
void ClearRing(uint64_t from, uint64_t count) {
    count = std::min<uint64_t>(count, MIXER_RING_FRAMES);
    for (uint64_t i = 0; i < count; ++i) mixer.ring[(from + i) & MIXER_RING_MASK] = MixerFrame{0, 0};
}

// Writes low byte first on any host, matching the AUDIO_S16LSB format requested from SDL.
void PutFrame(uint8_t* out, const MixerFrame& f) {
    const int16_t l = MIXER_OutputSample(f.left), r = MIXER_OutputSample(f.right);
    out[0] = static_cast<uint8_t>(l);
    out[1] = static_cast<uint8_t>(static_cast<uint16_t>(l) >> 8);
    out[2] = static_cast<uint8_t>(r);
    out[3] = static_cast<uint8_t>(static_cast<uint16_t>(r) >> 8);
}

// Channels and the host device outlive the section; MIXER_ResetProcessState releases them, and
// MIXER_Create calls it before building anew.
void MIXER_Teardown(Section*) {}

}   // namespace

int16_t MIXER_OutputSample(int32_t v) {
    // Undoes the factor 8192 that UpdateVolume puts into the multipliers: a sample of 1000 at full
    // volume is 8192000 in the ring and 1000 here. The ring thus has room for eight times full
    // scale before it saturates.
    const int32_t s = v >> 13;
    return static_cast<int16_t>(std::clamp(s, -32768, 32767));
}

// ---- channels ----

void SoundChannel::UpdateVolume() {
    multiplier_left = ClampMultiplier(volume_left * (8192.0f * scale) * mixer.master_left);
    multiplier_right = ClampMultiplier(volume_right * (8192.0f * scale) * mixer.master_right);
}

void SoundChannel::SetVolume(float left, float right) {
    volume_left = left;
    volume_right = right;
    UpdateVolume();
}

void SoundChannel::SetScale(float s) {
    scale = s;
    UpdateVolume();
}

// rate_step is the number of source samples per output frame with 14 fraction bits: 22050 on a
// 44100 mixer gives 8192, half a sample per frame.
void SoundChannel::SetRate(uint32_t rate) {
    // Before the mixer exists (a CD image made without a machine) the channel stays silent.
    rate_step = mixer.rate ? (static_cast<uint64_t>(rate) << 14) / mixer.rate : 0;
}

void SoundChannel::Enable(bool on) {
    if (on == enabled) return;
    if (on) {
        // A fraction just below one gives the first new sample nearly full weight at once, instead
        // of a slow blend from the previous one.
        step_position = 0x3FFF;
        SDL_LockAudio();
        // Frames below frames_done are already mixed and perhaps captured, so a channel that was
        // off must resume after them. The lock keeps the callback from shifting the counts in
        // between.
        if (done < mixer.frames_done) done = mixer.frames_done;
        enabled = true;
        SDL_UnlockAudio();
    } else {
        enabled = false;
    }
}

// The handler must call one of the Add functions or PadSilence to advance done. It may add fewer
// frames than asked, in which case it is called again, or more, which shortens the next request.
void SoundChannel::Mix(uint64_t target) {
    needed = target;
    if (!enabled) return;
    while (done < needed) {
        const uint64_t n = (needed - done) * rate_step;
        const uint64_t before = done;
        // Rounds up to whole source samples: 45 missing frames at a rate_step of 8192 are 22.5
        // samples, so 23 are requested.
        handler((n >> 14) + ((n & 0x3FFF) ? 1 : 0));
        // The handler may switch its own channel off, which ends the request.
        if (!enabled) return;
        // A handler that added nothing would be asked again for ever.
        if (done == before) {
            PadSilence();
            return;
        }
    }
}

// Only the count moves, since the ring ahead is already zero. Clearing the last sample and the
// position lets the next sound start from silence without delay.
void SoundChannel::PadSilence() {
    if (done < needed) {
        done = needed;
        last_left = last_right = 0;
        step_position = 0x3FFF;
    }
}

// Mixes this channel up to the current point inside the running millisecond, so that a change of
// device state made next is heard from there on. With 3000 cycles per ms, 1000 banked and 500 left
// in the slice, half has run, and 22 of 44 pending frames are mixed.
void SoundChannel::CatchUp() {
    SDL_LockAudio();
    if (enabled && done >= mixer.frames_done) {
        const float f = static_cast<float>(cycles_per_ms - cycles_banked - cycles_left_slice) /
                        static_cast<float>(cycles_per_ms);
        const uint64_t span = mixer.frames_needed - mixer.frames_done;
        const float part = std::clamp(f, 0.0f, 1.0f) * static_cast<float>(span);
        Mix(mixer.frames_done + static_cast<uint64_t>(part));
    }
    SDL_UnlockAudio();
}

// Interpolates linearly from the previous sample to the current one and adds the result to the
// ring. pos counts source samples with 14 fraction bits; only the fraction and the last sample
// carry over to the next call. At a rate_step of 8192 from 0x3FFF, the first sample yields one
// frame and each later one two, at about half and nearly full weight. Nothing is added for zero
// frames or a zero step, and Mix then pads.
template <typename T, bool stereo>
void SoundChannel::AddSamples(uint64_t frames, const T* data) {
    uint64_t pos = step_position & 0x3FFF;
    if (frames == 0 || rate_step == 0) return;
    constexpr uint64_t width = stereo ? 2 : 1;
    uint64_t i = 0;
    int64_t prev_l = last_left, prev_r = last_right;
    int64_t cur_l = Convert(data[0]);
    int64_t cur_r = stereo ? Convert(data[1]) : cur_l;
    uint64_t r = mixer.read_position + done;
    const int64_t ml = multiplier_left, mr = multiplier_right;
    for (;;) {
        // Stays on one source sample as long as pos has not passed it; a step above 0x4000 leaves
        // after one frame and may skip samples.
        do {
            const int64_t frac = static_cast<int64_t>(pos & 0x3FFF);
            const int64_t out_l = prev_l + ((frac * (cur_l - prev_l)) >> 14);
            const int64_t out_r = stereo ? prev_r + ((frac * (cur_r - prev_r)) >> 14) : out_l;
            MixerFrame& f = mixer.ring[r & MIXER_RING_MASK];
            f.left = SaturatingAdd(f.left, out_l * ml);
            f.right = SaturatingAdd(f.right, out_r * mr);
            ++r;
            ++done;
            pos += rate_step;
        } while ((pos >> 14) <= i);
        last_left = cur_l;
        last_right = cur_r;
        // Must come before the next read, as data holds only this many frames.
        if ((pos >> 14) >= frames) break;
        prev_l = cur_l;
        prev_r = cur_r;
        i = pos >> 14;
        cur_l = Convert(data[i * width]);
        cur_r = stereo ? Convert(data[i * width + 1]) : cur_l;
    }
    step_position = pos;
}

void SoundChannel::AddMonoU8(uint64_t n, const uint8_t* d) { AddSamples<uint8_t, false>(n, d); }
void SoundChannel::AddStereoU8(uint64_t n, const uint8_t* d) { AddSamples<uint8_t, true>(n, d); }
void SoundChannel::AddMonoS8(uint64_t n, const int8_t* d) { AddSamples<int8_t, false>(n, d); }
void SoundChannel::AddStereoS8(uint64_t n, const int8_t* d) { AddSamples<int8_t, true>(n, d); }
void SoundChannel::AddMonoS16(uint64_t n, const int16_t* d) { AddSamples<int16_t, false>(n, d); }
void SoundChannel::AddStereoS16(uint64_t n, const int16_t* d) { AddSamples<int16_t, true>(n, d); }
void SoundChannel::AddMonoU16(uint64_t n, const uint16_t* d) { AddSamples<uint16_t, false>(n, d); }
void SoundChannel::AddStereoU16(uint64_t n, const uint16_t* d) { AddSamples<uint16_t, true>(n, d); }
void SoundChannel::AddMonoS32(uint64_t n, const int32_t* d) { AddSamples<int32_t, false>(n, d); }
void SoundChannel::AddStereoS32(uint64_t n, const int32_t* d) { AddSamples<int32_t, true>(n, d); }

// Spreads the given samples over all frames still missing, whatever rate the channel has: 22
// samples for 44 frames give an index_step of 8192. done always ends at needed, so one call
// satisfies a request from Mix.
void SoundChannel::AddStretchedMono16(uint64_t count, const int16_t* data) {
    if (done >= needed) {
        GFX_PrintLog("Can't add, buffer full");
        return;
    }
    if (count == 0) return;
    const uint64_t out = needed - done;
    const uint64_t index_step = (count << 14) / out;
    uint64_t position = 0;
    uint64_t r = mixer.read_position + done;
    done = needed;
    int64_t prev = last_left;
    int64_t diff = data[0] - prev;
    uint64_t c = 0;
    const int64_t ml = multiplier_left, mr = multiplier_right;
    for (uint64_t k_out = 0; k_out < out; ++k_out) {
        const uint64_t k = std::min<uint64_t>(position >> 14, count - 1);
        if (k > c) {
            // prev plus diff is exactly the sample just finished, which becomes the start of the
            // next slope.
            prev = prev + diff;
            last_left = prev;
            diff = data[k] - prev;
            c = k;
        }
        const int64_t v = prev + ((static_cast<int64_t>(position & 0x3FFF) * diff) >> 14);
        MixerFrame& f = mixer.ring[r++ & MIXER_RING_MASK];
        f.left = SaturatingAdd(f.left, v * ml);
        f.right = SaturatingAdd(f.right, v * mr);
        position += index_step;
    }
    step_position = out * index_step;
}

SoundChannel* SoundChannelOwner::Install(SoundChannelHandler handler, uint32_t rate, const char* name) {
    if (installed_) FatalExit("allready added mixer channel.");
    if (std::strlen(name) > 31) FatalExit("Too long mixer channel name");
    std::snprintf(name_, sizeof name_, "%s", name);
    installed_ = true;
    return MIXER_CreateChannel(handler, rate, name);
}

// Looks the channel up by name instead of keeping a pointer, so it does no harm when
// MIXER_ResetProcessState has already deleted it.
void SoundChannelOwner::Remove() {
    if (installed_) MIXER_DeleteChannel(MIXER_FindChannel(name_));
    installed_ = false;
}

SoundChannel* MIXER_CreateChannel(SoundChannelHandler handler, uint32_t rate, const char* name) {
    auto* c = new SoundChannel;
    c->handler = handler;
    // Only the pointer is kept, so the string must outlive the channel.
    c->name = name;
    c->SetRate(rate);
    c->UpdateVolume();
    // The audio thread walks the list.
    SDL_LockAudio();
    c->next = mixer.channels;
    mixer.channels = c;
    SDL_UnlockAudio();
    return c;
}

// Ignores case. Of several channels with one name, the newest is found, as new ones join at the
// front.
SoundChannel* MIXER_FindChannel(const char* name) {
    for (SoundChannel* c = mixer.channels; c; c = c->next)
        if (strcasecmp(c->name, name) == 0) return c;
    return nullptr;
}

// Unlinks under the lock; after that the callback cannot reach the channel, and it can be freed
// outside. Null is accepted, and a pointer that is not in the list is left alone.
void MIXER_DeleteChannel(SoundChannel* channel) {
    if (!channel) return;
    SDL_LockAudio();
    for (SoundChannel** link = &mixer.channels; *link; link = &(*link)->next) {
        if (*link == channel) {
            *link = channel->next;
            SDL_UnlockAudio();
            delete channel;
            return;
        }
    }
    SDL_UnlockAudio();
}

// ---- mixing ----

void MIXER_MixTo(uint64_t target) {
    // All channels must have added their share before the capture below reads the frames. The
    // caller holds the audio lock if a host device is open.
    for (SoundChannel* c = mixer.channels; c; c = c->next) c->Mix(target);
    if (capture_state.load() & 0x11) {
        // The capture takes pieces of at most 1024 frames; every mixed frame reaches it.
        int16_t frames[1024 * 2];
        uint64_t at = mixer.frames_done;
        do {
            // A target of 2500 frames ahead is passed on as 1024, 1024 and 452.
            const uint64_t n = target > at ? std::min<uint64_t>(target - at, 1024) : 0;
            for (uint64_t i = 0; i < n; ++i) {
                const MixerFrame& f = mixer.ring[(mixer.read_position + at + i) & MIXER_RING_MASK];
                frames[2 * i] = MIXER_OutputSample(f.left);
                frames[2 * i + 1] = MIXER_OutputSample(f.right);
            }
            CAPTURE_AddWave(mixer.rate, n, frames);
            at += n;
        } while (at < target);
    }
    if (TimingLocked()) mixer.tick_step = StepFor(mixer.rate);
    mixer.frames_done = target;
}

void MIXER_Tick() {
    SDL_LockAudio();
    // Mixes to the target set on the previous tick, so CatchUp can work towards it during the
    // millisecond between.
    MIXER_MixTo(mixer.frames_needed);
    const uint32_t s = mixer.tick_step + mixer.tick_remainder;
    mixer.frames_needed += s >> 14;
    // The carried fraction keeps the average exact: at 44100 most ticks ask for 44 frames and
    // about every tenth for 45.
    mixer.tick_remainder = s & 0x3FFF;
    SDL_UnlockAudio();
}

// Does the callback's part as well: the mixed frames are cleared and skipped at once, so the
// counts restart at zero and the new target is a single tick's worth. No lock is needed, since no
// audio thread runs in this mode.
void MIXER_TickSilent() {
    const uint64_t n = mixer.frames_needed;
    MIXER_MixTo(n);
    ClearRing(mixer.read_position, n);
    mixer.read_position = (mixer.read_position + n) & MIXER_RING_MASK;
    LowerChannelCounts(n);
    mixer.frames_done = 0;
    const uint32_t s = mixer.tick_step + mixer.tick_remainder;
    mixer.tick_remainder = s & 0x3FFF;
    mixer.frames_needed = s >> 14;
}

// SDL calls this on its audio thread with the audio lock held. Depending on the fill D it chooses
// reduce, the frames taken from the ring, and step, the ring frames per output frame with 14
// fraction bits, and adjusts tick_step to steer later fills.
void MIXER_AudioCallback(void*, uint8_t* stream, int length) {
    if (length <= 0) return;
    const uint64_t need = static_cast<uint64_t>(length) / 4;
    if (need == 0) return;
    const uint64_t D = mixer.frames_done, N = mixer.frames_needed, m = mixer.minimum_needed,
                   M = mixer.maximum_needed, f = mixer.rate;
    const bool locked = TimingLocked();
    uint64_t reduce;
    uint64_t step;
    if (D < need) {
        if (need - D > need / 128) return;
        // A block that is only slightly short is stretched over what there is: with 1016 of 1024
        // frames, step is 16256 and the last index read is 1015.
        reduce = D;
        step = (D << 14) / need;
        mixer.tick_step = StepFor(f + m);
    } else if (D < M) {
        const uint64_t left = D - need;
        if (left < m) {
            if (locked) {
                // The tick rate may not change here, so the fill recovers by taking one to three
                // frames fewer than are played. With m 882 and left 441, g is 2. left below m also
                // means that m is not zero.
                const uint64_t g = 2 * (m - left) / m + 1;
                reduce = need - g;
                step = (reduce << 14) / need;
            } else {
                reduce = need;
                step = 0x4000;
                // Plays the block unchanged and lets the ticks run faster in proportion to the
                // shortfall.
                mixer.tick_step = StepFor(f + 3 * (std::max(m, N > need ? N - need : 0) - left));
            }
        } else {
            // The surplus slows the ticks in stages. With m 882, a surplus of 500 lowers the rate
            // by 100 and one of 100 by 12, while 55 or less counts as on target.
            const uint64_t s = std::min(left - m, 2 * m);
            if (s > (m >> 1)) mixer.tick_step = StepFor(f - s / 5);
            else if (s > (m >> 4)) mixer.tick_step = StepFor(f - (s >> 3));
            else mixer.tick_step = StepFor(f);
            reduce = need;
            step = 0x4000;
        }
    } else {
        // Too much has piled up: everything but 2 * m frames is squeezed into this one block. The
        // step is limited to one ring lap, because older frames have been overlaid.
        reduce = D - 2 * m;
        step = ((std::min<uint64_t>(D, MIXER_RING_FRAMES) - 2 * m) << 14) / need;
        mixer.tick_step = StepFor(f - m / 5);
    }
    // The channel counts, both mixer counts and read_position move by the same amount, so each
    // still points at the same place in the ring.
    LowerChannelCounts(reduce);
    if (locked) mixer.tick_step = StepFor(f);
    mixer.frames_done -= reduce;
    mixer.frames_needed -= reduce;
    const uint64_t old = mixer.read_position;
    mixer.read_position = (mixer.read_position + reduce) & MIXER_RING_MASK;
    if (reduce == need) {
        for (uint64_t i = 0; i < need; ++i) {
            MixerFrame& fr = mixer.ring[(old + i) & MIXER_RING_MASK];
            PutFrame(stream + 4 * i, fr);
            fr = MixerFrame{0, 0};
        }
    } else {
        // Picks the nearest earlier frame without interpolating. One frame may be read twice, so
        // the ring is cleared only after the loop.
        for (uint64_t i = 0; i < need; ++i) PutFrame(stream + 4 * i, mixer.ring[(old + ((i * step) >> 14)) & MIXER_RING_MASK]);
        ClearRing(old, reduce);
    }
}

void MIXER_ResetProcessState() {
    // The device closes first, so that no callback is running while the channels are freed.
    if (audio_open) SDL_CloseAudio();
    audio_open = false;
    while (mixer.channels) {
        SoundChannel* c = mixer.channels;
        mixer.channels = c->next;
        delete c;
    }
}

// Must run before the devices create their channels: it deletes all existing ones, and SetRate
// divides by the final mixer.rate, which the host may change below.
void MIXER_Create(Section* sec) {
    auto* section = static_cast<Section_prop*>(sec);
    // Out-of-range numbers would divide by zero or overrun the ring.
    mixer.rate = static_cast<uint32_t>(std::clamp(section->IntOf("rate"), 8000, 49716));
    mixer.nosound = section->BoolOf("nosound");
    mixer.blocksize = static_cast<uint32_t>(std::clamp(section->IntOf("blocksize"), 256, 8192));
    MIXER_ResetProcessState();
    mixer.read_position = 0;
    mixer.frames_done = 0;
    std::memset(mixer.ring, 0, sizeof mixer.ring);
    mixer.master_left = mixer.master_right = 1.0f;
    mixer.tick_remainder = 0;

    bool headless = false;
    if (!mixer.nosound) {
        SDL_AudioSpec spec{}, obtained{};
        spec.freq = static_cast<int>(mixer.rate);
        spec.format = AUDIO_S16LSB;
        spec.channels = 2;
        spec.samples = static_cast<Uint16>(mixer.blocksize);
        spec.callback = MIXER_AudioCallback;
        spec.userdata = nullptr;
        // A machine without the front end's SDL (headless) has no host audio: silent, and quiet.
        if (!SDL_WasInit(SDL_INIT_AUDIO)) {
            mixer.nosound = true;
            headless = true;
        } else if (SDL_OpenAudio(&spec, &obtained) < 0) {
            mixer.nosound = true;
            GFX_PrintLog("MIXER:Can't open audio: %s , running in nosound mode.", SDL_GetError());
        } else if (obtained.samples > MAX_BLOCK || obtained.samples == 0 || obtained.freq < 8000) {
            // A larger block would not fit the ring beside the prebuffer.
            SDL_CloseAudio();
            mixer.nosound = true;
            GFX_PrintLog("MIXER:Can't open audio: freq %d, blocksize %d , running in nosound mode.", obtained.freq,
                         obtained.samples);
        } else {
            if (static_cast<uint32_t>(obtained.freq) != mixer.rate || obtained.samples != mixer.blocksize)
                GFX_PrintLog("MIXER:Got different values from SDL: freq %d, blocksize %d", obtained.freq,
                             obtained.samples);
            // Everything after this, the tick step and the fill limits included, is derived from
            // what the host granted, not from the configuration.
            mixer.rate = static_cast<uint32_t>(obtained.freq);
            mixer.blocksize = obtained.samples;
            audio_open = true;
        }
    }
    mixer.tick_step = StepFor(mixer.rate);
    if (mixer.nosound) {
        if (!headless) GFX_PrintLog("MIXER:No Sound Mode Selected.");
        PIC_RegisterTickHandler(MIXER_TickSilent);
    } else {
        PIC_RegisterTickHandler(MIXER_Tick);
    }

    const uint64_t prebuffer = static_cast<uint64_t>(std::clamp(section->IntOf("prebuffer"), 0, 100));
    // Prebuffer milliseconds turned into frames: 20 ms at 44100 is 882.
    uint64_t m = prebuffer * mixer.rate / 1000;
    // Mixing must never reach frames the host has not played: the ring less 2 ms holds the
    // whole fill.
    const uint64_t cap = MIXER_RING_FRAMES - 2 * mixer.rate / 1000;
    if (2 * m + mixer.blocksize > cap) {
        // Gives the prebuffer half of what one block leaves free, so that 2 * m plus a block fits
        // again.
        m = (cap - mixer.blocksize) / 2;
        if (!headless) GFX_PrintLog("MIXER:Prebuffer lowered to %u frames to fit the ring.", static_cast<unsigned>(m));
    }
    mixer.minimum_needed = m;
    mixer.frames_needed = m + 1;
    // The fill at which the callback starts to discard the excess: with m 882 and blocks of 1024
    // it is 3812 frames, unless the ring's limit is lower.
    mixer.maximum_needed = std::min<uint64_t>(2 * m + 2 * mixer.blocksize, cap);

    PROGRAMS_MakeFile("MIXER.COM", MIXER_MakeProgram);
    sec->AddDestroyFunction(MIXER_Teardown);
    // SDL opens a device paused; it starts only here, once the ring, the counts and the limits
    // that the callback reads are set.
    if (audio_open) SDL_PauseAudio(0);
}
