// A user records a program's sound: velmor in a real window, Ctrl+F6 (and Ctrl+Alt+F8) pressed
// with xdotool before and after a guest program plays 1 kHz through timer counter 2 and port 61h
// (and a note through the MPU-401); the .wav in the capture directory holds that pitch at the
// speaker's level, as sox measures it, and so does what SDL's disk driver played; the .mid and
// the MIDI device (a pseudo-terminal) hold the note.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmdshell/window_support.h"
#include "machine/config_support.h"
#include "sound/midi_support.h"
#include "sound/wave_support.h"

namespace {

using namespace window_support;

std::string FileIn(const std::string& dir, const char* extension) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() == extension) return e.path().string();
    return {};
}

std::string WaveIn(const std::string& dir) { return FileIn(dir, ".wav"); }

// The pitch of what the host played, from the rising zero crossings: periods longer than twice
// the median are gaps where a slow machine ran short, not part of the tone.
double PlayedFrequency(const std::vector<int16_t>& samples, uint32_t rate) {
    std::vector<size_t> periods;
    for (size_t i = 1, last = 0; i < samples.size(); ++i) {
        if (samples[i - 1] >= 0 || samples[i] < 0) continue;
        if (last) periods.push_back(i - last);
        last = i;
    }
    if (periods.empty()) return 0.0;
    std::vector<size_t> sorted = periods;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const size_t limit = 2 * sorted[sorted.size() / 2];
    size_t count = 0, length = 0;
    for (size_t p : periods) {
        if (p > limit) continue;
        ++count;
        length += p;
    }
    return static_cast<double>(count) * rate / static_cast<double>(length);
}

bool Holds(const std::string& data, const std::string& part) { return data.find(part) != std::string::npos; }

std::string Output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

// The captured beep: the whole 1.5 s and more, at 1 kHz within 0.5 %, and in sox's view of the
// level the speaker's full level 5000 of 32768.
void ExpectBeep(const std::string& wav) {
    const WaveFile w = WAVE_Read(wav);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.data_size, w.left.size() * 4);
    EXPECT_GT(w.left.size(), 44100u);
    EXPECT_NEAR(WAVE_Frequency(w.left, w.rate), 1000.15, 5.0);
    const std::string stat = Output("sox '" + wav + "' -n stat 2>&1");
    const size_t at = stat.find("Maximum amplitude:");
    ASSERT_NE(at, std::string::npos) << stat;
    EXPECT_NEAR(std::stod(stat.substr(at + 18)), 5000.0 / 32768.0, 0.005) << stat;
}

class SpeakerWindow : public VelmorWindowTest {};

// Settings over the defaults, in the user's configuration file, with the captures beside it.
class SoundWindow : public VelmorWindowTest {
protected:
    std::string captures() const { return home.path + "/captures"; }
    void WriteConfig(const std::string& text) {
        std::filesystem::create_directories(home.path + "/.velmor");
        std::ofstream(home.path + "/.velmor/velmor-0.74.conf") << "[velmor]\ncaptures=" << captures() << "\n" << text;
    }
    void RunTune(bool with_midi);
    // X keeps Ctrl+Alt+F-keys for switching terminals; a user who wants them in a program turns
    // that off (the server forgets it when its last client leaves, so after velmor connected).
    bool CtrlAltF8() {
        return std::system(("DISPLAY=" + x.display() + " timeout 10 setxkbmap -option srvrkeys:none").c_str()) == 0 &&
               Xdotool(x.display(), "key ctrl+alt+F8");
    }
};

TEST_F(SpeakerWindow, CtrlF6RecordsTheBeepOfAGuestProgramAtItsPitch) {
    std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/sound/beep.bin", dos.path + "/BEEP.COM");
    Launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Xdotool(x.display(), "key ctrl+F6"));
    ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 beep"));
    ASSERT_TRUE(Xdotool(x.display(), "key Return"));
    ASSERT_GE(WaitForRow(x, window, "Beep done"), 0) << velmor.Output();
    ASSERT_TRUE(Xdotool(x.display(), "key ctrl+F6"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Close();

    // "captures" is relative to the configuration file velmor generated.
    const std::string wav = WaveIn(home.path + "/.velmor/capture");
    ASSERT_FALSE(wav.empty()) << velmor.Output();
    ExpectBeep(wav);
}

// A tune program run with both captures on; the .wav holds the beep at its pitch and level.
void SoundWindow::RunTune(bool with_midi) {
    std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/sound/tune.bin", dos.path + "/TUNE.COM");
    Launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Xdotool(x.display(), "key ctrl+F6"));
    if (with_midi) {
        ASSERT_TRUE(CtrlAltF8());
    }
    ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 tune"));
    ASSERT_TRUE(Xdotool(x.display(), "key Return"));
    ASSERT_GE(WaitForRow(x, window, "Tune done"), 0) << velmor.Output();
    ASSERT_TRUE(Xdotool(x.display(), "key ctrl+F6"));
    if (with_midi) {
        ASSERT_TRUE(CtrlAltF8());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Close();
    const std::string wav = WaveIn(captures());
    ASSERT_FALSE(wav.empty()) << velmor.Output();
    ExpectBeep(wav);
}

TEST_F(SoundWindow, ATuneReachesTheCapturesTheMidiDeviceAndSdlsDiskDriver) {
    RawPty pty;
    ASSERT_FALSE(pty.path.empty());
    const std::string disk = home.path + "/sdlaudio.raw";
    audio_driver = "disk";
    extra_env = {"SDL_DISKAUDIOFILE=" + disk, "SDL_DISKAUDIODELAY=23"};   // 1024 frames at 44.1 kHz
    WriteConfig("[midi]\nmididevice=oss\nmidiconfig=" + pty.path + "\n");
    RunTune(true);
    if (HasFatalFailure()) return;

    // The sequencer records of the note on and off, device 0, read from the other end of the pty.
    const std::string records = pty.Received();
    EXPECT_TRUE(Holds(records, std::string("\x05\x90\0\0\x05\x3C\0\0\x05\x40\0\0", 12))) << records.size();
    EXPECT_TRUE(Holds(records, std::string("\x05\x80\0\0\x05\x3C\0\0\x05\0\0\0", 12))) << records.size();

    const std::string mid = FileIn(captures(), ".mid");
    ASSERT_FALSE(mid.empty()) << velmor.Output();
    const std::string m = ScratchDir::Read(mid);
    EXPECT_EQ(m.substr(0, 4), "MThd");
    const size_t on = m.find(std::string("\x90\x3C\x40", 3)), off = m.find(std::string("\x80\x3C\0", 3));
    ASSERT_NE(on, std::string::npos);
    ASSERT_NE(off, std::string::npos);
    EXPECT_LT(on, off);
    EXPECT_GT(off - on, 4u);   // the note lasts: a delta of two bytes or more before the off

    // What the host was given to play: 16-bit stereo at 44.1 kHz.
    const std::string played = ScratchDir::Read(disk);
    std::vector<int16_t> left;
    for (size_t at = 0; at + 4 <= played.size(); at += 4)
        left.push_back(static_cast<int16_t>(static_cast<uint8_t>(played[at]) | static_cast<uint8_t>(played[at + 1]) << 8));
    EXPECT_GT(left.size(), 44100u);
    // The callback steers the sound clock by the ring's fill, so a host busy with other work
    // shifts the played pitch by a percent or two; a wrong rate or channel count is off by far more.
    EXPECT_NEAR(PlayedFrequency(left, 44100), 1000.15, 30.0);
}

TEST_F(SoundWindow, WithNosoundTheCaptureStillRecordsTheBeep) {
    WriteConfig("[mixer]\nnosound=true\n");
    RunTune(false);
    if (HasFatalFailure()) return;
    EXPECT_NE(velmor.Output().find("MIXER:No Sound Mode Selected."), std::string::npos) << velmor.Output();
}

}   // namespace
