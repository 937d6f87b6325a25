#include "sound/cdaudio.h"

#include <algorithm>

#include "doskernel/cdrom.h"
#include "sound/mixer.h"

namespace {

SoundChannel* channel = nullptr;

// The player writes whole frames into the channel; silence is added as zeros so the channel's
// count stays exact.
class ChannelSink final : public CdAudioSink {
public:
    void AddStereoS16(uint32_t frames, const int16_t* data) override { channel->AddStereoS16(frames, data); }
    void PadSilence(uint32_t frames) override {
        static const int16_t zeros[CD_AUDIO_MAX_FRAMES * 2] = {};
        channel->AddStereoS16(frames, zeros);
    }
};

void Render(uint64_t frames) {
    ChannelSink sink;
    CDROM_Interface_Image::AudioHandler(static_cast<uint32_t>(std::min<uint64_t>(frames, MIXER_RING_FRAMES)), sink);
}

}   // namespace

void CDAUDIO_StartChannel() {
    // One channel per machine: the mixer forgets its channels when a machine ends.
    channel = MIXER_FindChannel("CDAUDIO");
    if (!channel) channel = MIXER_CreateChannel(Render, 44100, "CDAUDIO");
    channel->Enable(true);
}
