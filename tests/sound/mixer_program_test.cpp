// MIXER.COM: its argument forms, the volumes and multipliers they leave, and the printed table.
#include "sound/mixer_program.h"

#include <gtest/gtest.h>

#include "machine/program_support.h"
#include "sound/mixer.h"

namespace {

// The volumes are what matters here, so the channels' handler supplies no samples.
void NoHandler(uint64_t) {}

TEST(MixerProgram, SetsVolumesInPercentAndDecibelsAndPrintsTheTable) {
    GuestProcess guest("[mixer]\nnosound=true\n[sblaster]\nsbtype=none\n");   // its own "SB" channel
    SoundChannel* fm = MIXER_CreateChannel(NoHandler, 44100, "FM");
    SoundChannel* sb = MIXER_CreateChannel(NoHandler, 44100, "SB");
    // A D marks decibels: D-6 is 10^(-6/20) = 0.501187 and D-20 is 0.1. A bare -20 changes
    // nothing, x5y counts as 5 percent, and :80 sets the right side alone. With /LISTMIDI the
    // volume after it is not applied.
    const struct {
        const char* tail;
        float master_l, master_r, sb_l, sb_r, fm_l, fm_r;
    } cases[] = {
        {"sb 50", 1, 1, 0.5f, 0.5f, 1, 1},
        {"SB 50:100", 1, 1, 0.5f, 1, 1, 1},
        {"MASTER D-6", 0.501187f, 0.501187f, 1, 1, 1, 1},
        {"FM -20", 1, 1, 1, 1, 1, 1},
        {"FM D-20 SB 25", 1, 1, 0.25f, 0.25f, 0.1f, 0.1f},
        {"SB x5y", 1, 1, 0.05f, 0.05f, 1, 1},
        {"SB :80", 1, 1, 1, 0.8f, 1, 1},
        {"/LISTMIDI SB 10", 1, 1, 1, 1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        // Volumes persist from one run to the next, so each case starts from full volume.
        mixer.master_left = mixer.master_right = 1;
        for (SoundChannel* ch : {fm, sb}) ch->SetVolume(1, 1);
        EXPECT_EQ(guest.Run("MIXER.COM", std::string(c.tail) + " /NOSHOW"), 0);
        EXPECT_EQ(guest.Output(), "");
        guest.ClearOutput();
        EXPECT_NEAR(mixer.master_left, c.master_l, 1e-5);
        EXPECT_NEAR(mixer.master_right, c.master_r, 1e-5);
        EXPECT_NEAR(sb->volume_left, c.sb_l, 1e-5);
        EXPECT_NEAR(sb->volume_right, c.sb_r, 1e-5);
        EXPECT_NEAR(fm->volume_left, c.fm_l, 1e-5);
        EXPECT_NEAR(fm->volume_right, c.fm_r, 1e-5);
        // 8192 stands for full volume: 0.25 gives 2048, and 0.05 gives 409 after truncation.
        EXPECT_EQ(sb->multiplier_right, static_cast<int32_t>(c.sb_r * 8192.0f * c.master_r));
    }
    mixer.master_left = mixer.master_right = 1;
    sb->SetVolume(1, 1);
    fm->SetVolume(1, 1);
    // A master change reaches every channel's multipliers.
    EXPECT_EQ(guest.Run("MIXER.COM", "MASTER 50 SB 0:200"), 0);
    // SPKR was not named in the command, yet its multiplier halves with the master.
    EXPECT_EQ(MIXER_FindChannel("SPKR")->multiplier_left, 4096);
    // 200 percent under a master of 50 percent is 2 x 0.5 x 8192.
    EXPECT_EQ(sb->multiplier_right, 8192);
    // Decibels are 20 x log10 of the volume, so 0 prints as -inf. SB precedes FM because it was
    // created later.
    EXPECT_EQ(guest.Output(),
              "Channel  Main    Main(dB)\r\n"
              "MASTER    50:50   -6.02:-6.02 \r\n"
              "SB         0:200  -inf:+6.02 \r\n"
              "FM       100:100  +0.00:+0.00 \r\n"
              "SPKR     100:100  +0.00:+0.00 \r\n");
    mixer.master_left = mixer.master_right = 1;
    MIXER_DeleteChannel(sb);
    MIXER_DeleteChannel(fm);
}

}   // namespace
