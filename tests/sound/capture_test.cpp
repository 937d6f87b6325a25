// Capture files: numbering, the wave and MIDI layouts, and the files a guest must not reach.
#include "sound/capture.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <vector>

#include "chipset/device_support.h"
#include "doskernel/dos_execute.h"
#include "machine/config_support.h"
#include "sound/mixer.h"
#include "sound/wave_support.h"

namespace {

// Gives each test its own capture directory and machine, and puts the program name back
// afterwards. The name is global and decides how capture files are called, so a changed one would
// carry over into the next test.
class CaptureTest : public ::testing::Test {
protected:
    // No sound card: one test resets the mixer's process state, which takes every channel away
    // under the devices that hold them.
    CaptureTest() : machine_("[velmor]\ncaptures=" + dir_.path() + "\n[mixer]\nnosound=true\n[sblaster]\nsbtype=none\n") {}
    ~CaptureTest() override { DOS_RunningProgramName = "VELMOR"; }
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Must stay ahead of machine_: the constructor builds the machine's settings from this path,
    // and members are destroyed in reverse, so the directory goes last.
    ScratchDir dir_;
    DeviceMachine machine_;
};

// n stereo frames are 2n interleaved samples. With n = 1000 the largest is 1999 x 7 = 13993,
// within 16 bits.
std::vector<int16_t> Frames(size_t n) {
    std::vector<int16_t> v(2 * n);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int16_t>(i * 7);
    return v;
}

TEST_F(CaptureTest, WaveFilesTakeTheNextNumberAndHoldEveryFrame) {
    // The next number is one above the highest among the .wav files, whatever their case: 7 gives
    // 008. The .mid file's 12 does not count.
    dir_.Write("game_000.wav", "x");
    dir_.Write("Game_007.wav", "x");
    dir_.Write("game_012.mid", "x");
    DOS_RunningProgramName = "GAME";
    CAPTURE_ToggleWave(true);
    CAPTURE_ToggleWave(false);   // releases are ignored
    const std::vector<int16_t> data = Frames(1000);
    for (int i = 0; i < 20; ++i) CAPTURE_AddWave(44100, 1000, data.data());
    CAPTURE_ToggleWave(true);
    EXPECT_EQ(capture_state.load() & CAPTURE_WAVE, 0u);
    const WaveFile w = WAVE_Read(dir_.File("game_008.wav"));
    ASSERT_TRUE(w.ok);
    // 20 blocks x 1000 frames x 4 bytes. The RIFF size adds 36 bytes of header, and the byte rate
    // is 44100 x 4.
    EXPECT_EQ(w.data_size, 80000u);
    EXPECT_EQ(w.riff_size, 80036u);
    EXPECT_EQ(w.byte_rate, 176400u);
    EXPECT_EQ(w.rate, 44100u);
    ASSERT_EQ(w.left.size(), 20000u);
    EXPECT_EQ(w.left[19999], static_cast<int16_t>(999 * 2 * 7));
}

TEST_F(CaptureTest, TheFirstTickOfALongPrebufferReachesTheCaptureWhole) {
    DeviceMachine::Advance(1);
    MIXER_ResetProcessState();
    // Sets the mixer's counters by hand to a first tick that owes 100 ms, 4410 frames, and one
    // more. The mix must hand over all 4411 in one go, at 4 bytes each.
    mixer.frames_done = 0;
    mixer.frames_needed = 4411;   // prebuffer 100 at 44100 Hz
    mixer.read_position = 0;
    CAPTURE_ToggleWave(true);
    MIXER_MixTo(4411);
    CAPTURE_ToggleWave(true);
    const std::vector<std::string> files = Files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(WAVE_Read(dir_.File(files[0])).data_size, 4411u * 4);
}

TEST_F(CaptureTest, MidiEventsCarryMillisecondDeltas) {
    DOS_RunningProgramName = "GAME";
    CAPTURE_ToggleRawMidi(true);
    const uint8_t on[] = {0x90, 60, 100}, off[] = {0x80, 60, 0}, sysex[] = {0x41, 0x10, 0xF7};
    CAPTURE_AddMidi(false, 3, on);
    // The delta comes out as 200 ms, stored in seven-bit groups: 200 = 1 x 128 + 72 gives 81h 48h.
    DeviceMachine::Advance(200.5);   // into the middle of a millisecond, clear of the boundary
    CAPTURE_AddMidi(false, 3, off);
    DeviceMachine::Advance(100);
    CAPTURE_AddMidi(true, 3, sysex);
    CAPTURE_ToggleRawMidi(true);
    const std::string s = ScratchDir::Read(dir_.File("game_000.mid"));
    // Division 1F4h is 500 ticks per quarter note, which at the default MIDI tempo of 500 ms makes
    // a tick one millisecond. The explicit lengths keep the zero bytes, and the 19 bytes of the
    // second part match the track length 13h. The sysex gains F0h and its length.
    const std::string want = std::string("MThd\0\0\0\6\0\0\0\1\x01\xF4MTrk\0\0\0\x13", 22) +
                             std::string("\0\x90\x3C\x64\x81\x48\x80\x3C\0\x64\xF0\x03\x41\x10\xF7\0\xFF\x2F\0", 19);
    EXPECT_EQ(s, want);
    // Armed and disarmed without data: no file.
    CAPTURE_ToggleRawMidi(true);
    CAPTURE_ToggleRawMidi(true);
    EXPECT_EQ(Files().size(), 1u);
}

TEST_F(CaptureTest, APlantedLinkAndAGuestProgramNameReachNothingOutside) {
    ScratchDir outside;
    const std::string victim = outside.Write("victim", "keep");
    // The link occupies number 000, so the capture has to move on to 001 and leave the link's
    // target as it was.
    std::filesystem::create_symlink(victim, dir_.File("velmor_000.wav"));
    const std::vector<int16_t> data = Frames(10);
    CAPTURE_ToggleWave(true);
    CAPTURE_AddWave(44100, 10, data.data());
    CAPTURE_ToggleWave(true);
    EXPECT_EQ(ScratchDir::Read(victim), "keep");
    EXPECT_TRUE(WAVE_Read(dir_.File("velmor_001.wav")).ok);

    // Each dot and slash becomes an underscore, six in all, so the name can't climb out of the
    // directory.
    DOS_RunningProgramName = "../../x";
    CAPTURE_ToggleWave(true);
    CAPTURE_AddWave(44100, 10, data.data());
    CAPTURE_ToggleWave(true);
    EXPECT_TRUE(WAVE_Read(dir_.File("______x_000.wav")).ok);
    EXPECT_EQ(Files().size(), 3u);
}

TEST_F(CaptureTest, AFailedWriteEndsTheCaptureOnce) {
    struct rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Room for fewer than 25 of the 60 blocks, each 4000 bytes. The signal is ignored so that the
    // write returns an error rather than ending the process.
    small.rlim_cur = 100000;
    setrlimit(RLIMIT_FSIZE, &small);
    const std::vector<int16_t> data = Frames(1000);
    std::string log = CapturedLog([&] {
        CAPTURE_ToggleWave(true);
        for (int i = 0; i < 60; ++i) CAPTURE_AddWave(44100, 1000, data.data());
    });
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, previous);
    EXPECT_EQ(capture_state.load() & CAPTURE_WAVE, 0u);
    size_t failures = 0;
    // Each search starts one past the last hit, so repeated messages are counted; the blocks after
    // the failure must add none.
    for (size_t at = log.find("write failed"); at != std::string::npos; at = log.find("write failed", at + 1)) ++failures;
    EXPECT_EQ(failures, 1u) << log;
    EXPECT_NE(log.find("Stopped capturing wave output."), std::string::npos);
}

}   // namespace
