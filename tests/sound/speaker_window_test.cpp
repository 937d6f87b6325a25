// A user records a program's beep: velmor in a real window, Ctrl+F6 pressed with xdotool before
// and after a guest program plays 1 kHz through timer counter 2 and port 61h; the .wav in the
// capture directory holds that pitch at the speaker's level, as sox measures it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "cmdshell/window_support.h"
#include "sound/wave_support.h"

namespace {

using namespace window_support;

std::string WaveIn(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().extension() == ".wav") return e.path().string();
    return {};
}

std::string Output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

class SpeakerWindow : public VelmorWindowTest {};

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
    const WaveFile w = WAVE_Read(wav);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(w.data_size, w.left.size() * 4);
    EXPECT_GT(w.left.size(), 44100u);   // the whole 1.5 s beep and more
    EXPECT_NEAR(WAVE_Frequency(w.left, w.rate), 1000.15, 5.0);   // within 0.5 %
    // sox's view of the level: the speaker's full level 5000 of 32768.
    const std::string stat = Output("sox '" + wav + "' -n stat 2>&1");
    const size_t at = stat.find("Maximum amplitude:");
    ASSERT_NE(at, std::string::npos) << stat;
    EXPECT_NEAR(std::stod(stat.substr(at + 18)), 5000.0 / 32768.0, 0.005) << stat;
}

}   // namespace
