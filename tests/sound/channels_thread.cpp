// Channels created and deleted, and the speaker rebuilt by a CONFIG change, while SDL's audio
// thread runs the mixer's callback. Built with ThreadSanitizer: a race it sees fails the run.
#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "chipset/device_support.h"
#include "machine/config.h"
#include "sound/mixer.h"
#include "sound/pcspeaker.h"

namespace {

SoundChannel* tone = nullptr;

void Tone(uint64_t frames) {
    auto* out = reinterpret_cast<int16_t*>(MIXER_Scratch);
    frames = std::min<uint64_t>(frames, MIXER_SCRATCH_BYTES / sizeof(int16_t));
    for (uint64_t i = 0; i < frames; ++i) out[i] = i & 8 ? 3000 : -3000;
    tone->AddMonoS16(frames, out);
}

// As CONFIG does it: the module goes, the setting changes, the module comes back.
void Rebuild(Section* section, const char* line) {
    section->RunDestroyFunctions(false);
    section->ParseLine(line);
    section->RunInitFunctions(false);
}
constexpr const char* kChanges[] = {"pcspeaker=false", "pcrate=22050", "pcspeaker=true", "pcrate=44100"};

uint64_t ReadPosition() {
    SDL_LockAudio();
    const uint64_t p = mixer.read_position;
    SDL_UnlockAudio();
    return p;
}

TEST(MixerThreads, ChannelsComeAndGoWhileTheAudioThreadMixes) {
    ASSERT_EQ(SDL_Init(SDL_INIT_AUDIO), 0) << SDL_GetError();
    {
        DeviceMachine machine("[mixer]\nblocksize=256\nprebuffer=10\n");
        ASSERT_FALSE(mixer.nosound);
        Section_prop* speaker = machine.Settings("speaker");
        ASSERT_NE(speaker, nullptr);
        const auto start = std::chrono::steady_clock::now();
        uint64_t position = ReadPosition();
        unsigned moves = 0, rebuilds = 0;
        // Bounded by work done, not by time, so a busy host gives as many races as a quiet one.
        for (unsigned i = 0; (rebuilds <= 10 || moves <= 50) &&
                             std::chrono::steady_clock::now() - start < std::chrono::seconds(60);
             ++i) {
            tone = MIXER_CreateChannel(Tone, 22050 + 1000 * (i % 20), "TONE");
            tone->Enable(true);
            PCSPEAKER_SetPortBits(i & 3);
            DeviceMachine::Advance(2);   // more than the host plays meanwhile, even on a busy machine
            MIXER_DeleteChannel(tone);
            tone = nullptr;
            if (i % 50 == 0) Rebuild(speaker, kChanges[rebuilds++ % 4]);
            DeviceMachine::Advance(2);
            SDL_Delay(1);
            const uint64_t now = ReadPosition();
            moves += now != position;
            position = now;
        }
        EXPECT_GT(rebuilds, 10u);
        Rebuild(speaker, "pcspeaker=true");
        EXPECT_GT(moves, 50u);   // the callback ran throughout
        EXPECT_NE(MIXER_FindChannel("SPKR"), nullptr);
    }
    SDL_Quit();
}

}   // namespace
