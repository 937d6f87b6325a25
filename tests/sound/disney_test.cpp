// The printer-port DAC through its ports: the write timing decides mono or stereo and the rate
// the channel opens at, wrong timings never open it, the Sound Source's strobes run at 7000 Hz
// with its FIFO status, and 100 ms without writes close the channel again.
#include "sound/disney.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "chipset/device_support.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "machine/config_support.h"
#include "sound/capture.h"
#include "sound/mixer.h"
#include "sound/wave_support.h"

namespace {

std::string Config(const std::string& dir = "") {
    return "[velmor]\nmachine=vgaonly\n" + (dir.empty() ? std::string() : "captures=" + dir + "\n") +
           "[mixer]\nnosound=true\nprebuffer=0\n";
}

bool Open() { return MIXER_FindChannel("DISNEY") != nullptr; }

// Port accesses take emulated time too: writes are placed on a fixed grid of times.
class Grid {
public:
    explicit Grid(double interval) : start_(PIC_CurrentMs()), interval_(interval) {}
    void Next() { DeviceMachine::AdvanceTo(start_ + interval_ * static_cast<double>(++steps_)); }

private:
    double start_, interval_;
    int steps_ = 0;
};

// Data then a falling edge of control bit 0 or 1, alternating, one every `interval` ms.
void AlternatingStrobes(int count, double interval) {
    IO_WriteByte(0x37A, 0x03);
    Grid grid(interval);
    for (int i = 0; i < count; ++i) {
        IO_WriteByte(0x378, static_cast<uint8_t>(0x80 + (i & 0x3F)));
        IO_WriteByte(0x37A, (i & 1) ? 0x01 : 0x02);
        IO_WriteByte(0x37A, 0x03);
        grid.Next();
    }
}

TEST(Disney, AlternatingStrobesOpenStereoAtTheMeasuredRate) {
    DeviceMachine m(Config());
    DeviceMachine::Advance(1);
    AlternatingStrobes(80, 0.1);   // each side every 0.2 ms
    const DisneyView v = DISNEY_View();
    EXPECT_EQ(v.state, DisneyState::Running);
    EXPECT_TRUE(v.stereo);
    EXPECT_NEAR(v.rate, 5000.0, 5.0);
    EXPECT_TRUE(Open());
}

TEST(Disney, TimingsOutsideTheWindowNeverOpenTheChannel) {
    {
        SCOPED_TRACE("strobes 0.004 ms apart");
        DeviceMachine m(Config());
        DeviceMachine::Advance(1);
        bool analysed = false, idle_again = false;
        IO_WriteByte(0x37A, 0x03);
        Grid grid(0.004);
        for (int i = 0; i < 200; ++i) {
            IO_WriteByte(0x378, 0x80);
            IO_WriteByte(0x37A, (i & 1) ? 0x01 : 0x02);
            IO_WriteByte(0x37A, 0x03);
            grid.Next();
            if (DISNEY_View().state == DisneyState::Analysing) analysed = true;
            else if (analysed && DISNEY_View().state == DisneyState::Idle) idle_again = true;
            ASSERT_NE(DISNEY_View().state, DisneyState::Running);
        }
        EXPECT_TRUE(idle_again);
        EXPECT_FALSE(Open());
    }
    {
        SCOPED_TRACE("plain writes at 400 Hz");
        DeviceMachine m(Config());
        DeviceMachine::Advance(1);
        Grid grid(2.5);
        for (int i = 0; i < 100; ++i) {
            IO_WriteByte(0x378, 0x80);
            grid.Next();
            ASSERT_NE(DISNEY_View().state, DisneyState::Running);
        }
        EXPECT_FALSE(Open());
    }
}

TEST(Disney, SoundSourceStrobesRunAt7000HzAndReportTheFifo) {
    DeviceMachine m(Config());
    DeviceMachine::Advance(1);
    IO_WriteByte(0x37A, 0x08);
    auto strobe = [](uint8_t value) {
        IO_WriteByte(0x378, value);
        IO_WriteByte(0x37A, 0x00);
        IO_WriteByte(0x37A, 0x08);
    };
    for (int i = 0; i < 5; ++i) strobe(0x90);
    EXPECT_FALSE(Open());
    EXPECT_EQ(IO_ReadByte(0x379), 0x07);   // data bit 7 set: no 80h
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(IO_ReadByte(0x379), 0x07) << i;
        strobe(0x90);   // the sixth opens the channel and is the first byte queued
    }
    const DisneyView v = DISNEY_View();
    EXPECT_EQ(v.state, DisneyState::Running);
    EXPECT_EQ(v.rate, 7000u);
    EXPECT_EQ(v.leader, 0);
    EXPECT_EQ(v.used[0], 16u);
    EXPECT_EQ(IO_ReadByte(0x379), 0x43);
    IO_WriteByte(0x378, 0x10);
    EXPECT_EQ(IO_ReadByte(0x379), 0xC3);
    EXPECT_EQ(IO_ReadByte(0x378), 0x10);
    EXPECT_EQ(IO_ReadByte(0x37A), 0x08);

    // Closed 100 ms after the last write, and the detector starts over.
    DeviceMachine::Advance(90);
    EXPECT_TRUE(Open());
    DeviceMachine::Advance(20);
    EXPECT_FALSE(Open());
    EXPECT_EQ(DISNEY_View().state, DisneyState::Idle);
    EXPECT_EQ(IO_ReadByte(0x379), 0x87);
}

TEST(Disney, PlainDataWritesAt8kHzPlayMonoAtTheirPitch) {
    ScratchDir dir;
    DeviceMachine m(Config(dir.path()));
    DeviceMachine::Advance(1);
    CAPTURE_ToggleWave(true);
    // A 1 kHz square wave, eight writes a period.
    Grid grid(0.125);
    for (int i = 0; i < 2400; ++i) {
        IO_WriteByte(0x378, (i % 8) < 4 ? 0x40 : 0xC0);
        grid.Next();
    }
    const DisneyView v = DISNEY_View();
    CAPTURE_ToggleWave(true);
    EXPECT_EQ(v.state, DisneyState::Running);
    EXPECT_FALSE(v.stereo);
    EXPECT_EQ(v.leader, 0);
    EXPECT_NEAR(v.rate, 8000.0, 8.0);
    WaveFile w;
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".wav") w = WAVE_Read(e.path().string());
    ASSERT_TRUE(w.ok);
    // The last 200 ms of the 300, well after the channel opened.
    const std::vector<int16_t> tail(w.left.end() - w.rate / 5, w.left.end());
    EXPECT_NEAR(WAVE_Frequency(tail, w.rate), 1000.0, 10.0);
    EXPECT_GT(WAVE_Peak(tail), 0x30 * 256);
}

}   // namespace
