/*
 * Turns port and timer writes into a list of level changes timed within a one-millisecond tick,
 * then renders that list as 16-bit mono samples. PCSPEAKER_SetPortBits and PCSPEAKER_SetCounter
 * both run the wave up to the present under the old settings before they apply new ones.
 * RenderOnce carries the wave to the end of the tick, averages the slewed level over each sample,
 * empties the list and starts the next tick at position 0. They share spkr, whose last_tick of 0
 * marks a sleeping channel that the next write wakes.
 */
#include "sound/pcspeaker.h"

#include <algorithm>
#include <cmath>

#include "chipset/pic.h"
#include "machine/config.h"
#include "machine/module.h"
#include "processor/cpu.h"
#include "sound/mixer.h"

namespace {

constexpr float FULL_LEVEL = 5000.0f;
// Milliseconds per timer count, 1000 / 1193181, so 1193 counts make about 1 ms.
constexpr float COUNT_MS = 0.0008380951f;
// Level units per millisecond: a full swing from -5000 to 5000 takes 10000 / 142857.14 = 0.07 ms.
constexpr float SLEW = 142857.14f;
constexpr uint64_t QUEUE = 1024;
// Each render serves at most what the scratch buffer holds.
constexpr uint64_t MAX_RENDER = MIXER_SCRATCH_BYTES / sizeof(int16_t);
static_assert(MAX_RENDER * sizeof(int16_t) <= MIXER_SCRATCH_BYTES);

struct Change {
    float position, level;
};

struct SpeakerState {
    SoundChannel* channel = nullptr;
    unsigned speaker_mode = 0;
    uint64_t counter_mode = 0;
    uint64_t rate = 44100;
    float output_level = 0;
    // Mode 3 values wait here until the wave's next edge, so the half in progress keeps its
    // length.
    float new_period = 0, new_half_period = 0;
    float period = 0, half_period = 0;
    float period_position = 0;
    float render_target = 0, render_level = 0;
    uint64_t last_tick = 0;
    float last_position = 0;
    uint64_t minimum_audible_count = 0;
    Change changes[QUEUE];
    uint64_t used = 0;
} spkr;

void AddChange(float position, float level) {
    if (spkr.used < QUEUE) spkr.changes[spkr.used++] = Change{position, level};
}

// Outside speaker mode 3 the edge is not queued, but output_level still follows it, which lets
// PCSPEAKER_SetPortBits join the wave at its present level.
void AddInMode3(float position, float level) {
    if (spkr.speaker_mode == 3) AddChange(position, level);
}

// Moves the wave from last_position to p, handling each edge on the way. In mode 3 with a period
// of 0.8 and a half period of 0.4, going from 0 to 1 gives -5000 at 0.4, 5000 at 0.8 and leaves
// 0.2 in period_position.
void AdvanceWave(float p) {
    float d = p - spkr.last_position;
    float t = spkr.last_position;
    spkr.last_position = p;
    float& pos = spkr.period_position;
    switch (spkr.counter_mode) {
    case 2:
    case 3: {
        const bool square = spkr.counter_mode == 3;
        while (d > 0) {
            // The first half ends at the half period, the second at the period.
            const bool first_half = pos < spkr.half_period;
            const float boundary = first_half ? spkr.half_period : spkr.period;
            if (pos + d < boundary) {
                pos += d;
                break;
            }
            const float rest = boundary - pos;
            t += rest;
            d -= rest;
            // Mode 3 is high, then low; mode 2 is low for its first part, one count long, then
            // high.
            spkr.output_level = (first_half == square) ? -FULL_LEVEL : FULL_LEVEL;
            AddInMode3(t, spkr.output_level);
            pos = first_half ? spkr.half_period : 0;
            if (square) {
                spkr.period = spkr.new_period;
                spkr.half_period = spkr.new_half_period;
            }
            // A period of zero length would never move on.
            if (spkr.period <= 0) break;
        }
        break;
    }
    // Fires once: parking the position at the period keeps this branch idle until
    // PCSPEAKER_SetCounter zeroes it.
    case 4:
        if (pos < spkr.period) {
            if (pos + d >= spkr.period) {
                spkr.output_level = -FULL_LEVEL;
                AddInMode3(t + spkr.period - pos, -FULL_LEVEL);
                pos = spkr.period;
            } else {
                pos += d;
            }
        }
        break;
    default:
        break;
    }
}

float Position() {
    if (cycles_per_ms <= 0) return 0.0f;
    // With 3000 cycles per millisecond, 1000 banked and 500 left in the slice, 1500 have run,
    // giving 0.5.
    const float p = static_cast<float>(cycles_per_ms - cycles_banked - cycles_left_slice) / static_cast<float>(cycles_per_ms);
    return std::clamp(p, 0.0f, 1.0f);
}

float CommonStart() {
    // Tested before last_tick is stamped below; the other way round, a sleeping channel would not
    // be enabled.
    if (spkr.last_tick == 0) {
        if (spkr.channel) spkr.channel->Enable(true);
        spkr.last_position = 0;
    }
    spkr.last_tick = PIC_MsTicks;
    const float p = Position();
    AdvanceWave(p);
    return p;
}

void RenderOnce(uint64_t n) {
    AdvanceWave(1.0f);
    spkr.last_position = 0;
    auto* out = reinterpret_cast<int16_t*>(MIXER_Scratch);
    // The slight excess over 1 makes the samples reach just past the end of the tick, so rounding
    // does not leave out a change at 1.0.
    const float sample_len = 1.0001f / static_cast<float>(n);
    uint64_t next = 0;
    float at = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const float end = at + sample_len;
        float sum = 0;
        while (at < end) {
            while (next < spkr.used && spkr.changes[next].position <= at) spkr.render_target = spkr.changes[next++].level;
            // Cuts the sample at the next change so the target is constant within a span; sum
            // gathers level times length.
            const float boundary = next < spkr.used ? std::min(spkr.changes[next].position, end) : end;
            float L = boundary - at;
            if (L <= 0) {
                // A change right at this point: take it on the next pass.
                if (next < spkr.used) {
                    spkr.render_target = spkr.changes[next++].level;
                    continue;
                }
                break;
            }
            const float diff = spkr.render_target - spkr.render_level;
            if (diff == 0) {
                sum += spkr.render_level * L;
                at += L;
                continue;
            }
            const float reach = std::fabs(diff) / SLEW;
            if (reach <= L) {
                // The area under the ramp is a rectangle at the old level plus a triangle. diff
                // carries its sign, so one formula serves both directions; what is left of the
                // span takes the flat case on the next pass.
                sum += spkr.render_level * reach + diff * reach / 2;
                at += reach;
                spkr.render_level = spkr.render_target;
            } else {
                // The target lies beyond this span, so the level stops part way and the ramp goes
                // on from there, even into the next render.
                const float move = SLEW * L;
                if (diff > 0) {
                    sum += spkr.render_level * L + SLEW * L * L / 2;
                    spkr.render_level += move;
                } else {
                    sum += spkr.render_level * L - SLEW * L * L / 2;
                    spkr.render_level -= move;
                }
                at += L;
            }
        }
        at = end;
        const float v = std::clamp(sum / sample_len, -32768.0f, 32767.0f);
        out[i] = static_cast<int16_t>(v);
    }
    spkr.used = 0;
    if (spkr.channel) spkr.channel->AddMonoS16(n, out);
    const uint64_t idle = PIC_MsTicks - spkr.last_tick;
    if ((spkr.speaker_mode == 0 && idle > 1000) || idle > 10000) {
        if (spkr.render_target == 0) {
            spkr.last_tick = 0;
            if (spkr.channel) spkr.channel->Enable(false);
        } else {
            // Fades by 1 per render, some 5000 renders from full level, so the channel is not cut
            // off with a jump. Edges of a wave still running set the target back.
            spkr.render_target += spkr.render_target > 0 ? -1.0f : 1.0f;
            if (std::fabs(spkr.render_target) < 1.0f) spkr.render_target = 0;
        }
    }
}

class PCSPEAKER final : public Module_base {
public:
    explicit PCSPEAKER(Section* sec) : Module_base(sec) {
        auto* section = static_cast<Section_prop*>(sec);
        // With the speaker off by the setting the state is kept as when on, only without a channel.
        spkr = SpeakerState{};
        spkr.rate = static_cast<uint64_t>(std::clamp(section->IntOf("pcrate"), 8000, 49716));
        spkr.period = spkr.new_period = 54.92456f;
        spkr.half_period = spkr.new_half_period = 27.46228f;
        // The lowest count kept as a tone. At 44100 it is (22050 + 1193181) / 22050 = 55, about
        // 21694 Hz and just below half the rate; 54 would give about 22096 Hz, above it.
        spkr.minimum_audible_count = (spkr.rate / 2 + 1193181) / (spkr.rate / 2);
        if (section->BoolOf("pcspeaker"))
            spkr.channel = owner_.Install(PCSPEAKER_Render, static_cast<uint32_t>(spkr.rate), "SPKR");
    }
    ~PCSPEAKER() override {
        owner_.Remove();
        spkr.channel = nullptr;
    }

private:
    SoundChannelOwner owner_;
};

PCSPEAKER* speaker_module = nullptr;

void PCSPEAKER_Teardown(Section*) {
    delete speaker_module;
    speaker_module = nullptr;
}

}   // namespace

void PCSPEAKER_SetPortBits(unsigned bits) {
    const float p = CommonStart();
    switch (bits) {
    case 0:
        spkr.speaker_mode = 0;
        AddChange(p, -FULL_LEVEL);
        break;
    case 1:
        spkr.speaker_mode = 2;
        AddChange(p, -FULL_LEVEL);
        break;
    case 2:
        spkr.speaker_mode = 1;
        AddChange(p, FULL_LEVEL);
        break;
    case 3:
        // Edges were held back until now, so the present level is queued on entry; when already in
        // mode 3 the list is up to date.
        if (spkr.speaker_mode != 3) AddChange(p, spkr.output_level);
        spkr.speaker_mode = 3;
        break;
    default:
        break;
    }
}

void PCSPEAKER_SetCounter(uint64_t count, unsigned mode) {
    const float p = CommonStart();
    switch (mode) {
    case 0:
        // Returning here leaves counter_mode as it was, so an earlier wave keeps advancing.
        if (spkr.speaker_mode != 3) return;
        // Maps the count to a level: 0 gives -5000, 40 gives 0, and 80 or more gives 5000. The
        // signed cast keeps counts below 40 from wrapping.
        spkr.output_level = static_cast<float>((static_cast<int64_t>(std::min<uint64_t>(count, 80)) - 40) * 125);
        AddChange(p, spkr.output_level);
        spkr.period_position = 0;
        break;
    case 1:
        if (spkr.speaker_mode != 3) return;
        spkr.output_level = FULL_LEVEL;
        AddChange(p, FULL_LEVEL);
        break;
    case 2:
        spkr.period_position = 0;
        spkr.output_level = -FULL_LEVEL;
        AddChange(p, -FULL_LEVEL);
        spkr.half_period = COUNT_MS;
        spkr.period = static_cast<float>(count) * COUNT_MS;
        break;
    case 3:
        if (count < spkr.minimum_audible_count) {
            spkr.output_level = 0;
            // Mode 0 makes AdvanceWave produce no more edges.
            spkr.counter_mode = 0;
            return;
        }
        spkr.new_period = static_cast<float>(count) * COUNT_MS;
        spkr.new_half_period = spkr.new_period / 2;
        break;
    case 4:
        spkr.output_level = FULL_LEVEL;
        AddChange(p, FULL_LEVEL);
        spkr.period_position = 0;
        spkr.period = static_cast<float>(count) * COUNT_MS;
        break;
    default:
        return;
    }
    spkr.counter_mode = mode;
}

void PCSPEAKER_Render(uint64_t frames) {
    // The mixer asks again for what one call does not serve.
    RenderOnce(std::min(frames, MAX_RENDER));
}

SpeakerView PCSPEAKER_View() {
    return SpeakerView{spkr.speaker_mode, spkr.counter_mode, spkr.output_level, spkr.used,
                       spkr.minimum_audible_count, spkr.last_tick, spkr.render_target, spkr.channel != nullptr};
}

void PCSPEAKER_Create(Section* sec) {
    // Deleting first matters: the old destructor clears spkr.channel, which would wipe the new
    // module's channel if it ran after the constructor.
    delete speaker_module;
    speaker_module = new PCSPEAKER(sec);
    sec->AddDestroyFunction(PCSPEAKER_Teardown, true);
}
