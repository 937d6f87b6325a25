// CD audio through the mixer: an image's audio track played into "CDAUDIO" is heard in a wave
// capture at its own pitch.
#include "sound/cdaudio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "chipset/device_support.h"
#include "doskernel/cdrom.h"
#include "machine/config_support.h"
#include "sound/capture.h"
#include "sound/mixer.h"
#include "sound/wave_support.h"

namespace {

TEST(CdAudio, AnAudioTrackPlaysThroughTheChannelAtItsPitch) {
    ScratchDir dir;
    // Captures go into a subdirectory of their own, so the search further down finds the wave file
    // and not the track or the cue sheet.
    DeviceMachine machine("[velmor]\ncaptures=" + dir.path() + "/cap\n[mixer]\nnosound=true\n");
    const std::string raw = dir.File("tone.raw");
    ASSERT_EQ(std::system(("sox -n -r 44100 -c 2 -b 16 -e signed -t raw " + raw + " synth 1 sine 1000 vol 0.5").c_str()), 0);
    // Cuts the second of tone to 40 sectors. At 75 sectors a second that is about 533 ms, more
    // than the 400 ms captured, so the track does not run out during the recording.
    ASSERT_EQ(truncate(raw.c_str(), 40 * CD_RAW_SECTOR), 0);
    dir.Write("a.cue", "FILE tone.raw BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
    CDROM_Interface_Image image;
    SoundChannel* cd = MIXER_FindChannel("CDAUDIO");
    ASSERT_NE(cd, nullptr);
    EXPECT_TRUE(cd->enabled);
    EXPECT_EQ(cd->rate_step, 0x4000u);
    ASSERT_TRUE(image.AttachDevice(dir.File("a.cue").c_str(), 0));
    ASSERT_TRUE(image.PlayFromSector(0, 40));
    CAPTURE_ToggleWave(true);
    DeviceMachine::Advance(400);
    CAPTURE_ToggleWave(true);
    std::string wav;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/cap")) wav = e.path().string();
    const WaveFile w = WAVE_Read(wav);
    ASSERT_TRUE(w.ok);
    EXPECT_NEAR(WAVE_Frequency(w.left, w.rate), 1000.0, 5.0);
    // Half volume of a 16-bit sine peaks near 32768 / 2 = 16384, so the channel must pass the
    // track on without changing its level.
    EXPECT_NEAR(WAVE_Peak(w.left), 16384, 200);
}

}   // namespace
