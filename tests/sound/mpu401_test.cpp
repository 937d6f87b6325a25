// The MPU-401 as a DOS program drives it through 330h and 331h: UART pass-through, the
// acknowledge and its interrupt, the answers of the query commands, the 32-byte queue, and the
// intelligent sequencer asking for each track's events on its tempo timer.
#include "sound/mpu401.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chipset/device_support.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "sound/midi_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr unsigned IRQ = 9;

void Command(uint8_t c) { IO_WriteByte(0x331, c); }
void Data(const Bytes& bytes) {
    for (uint8_t b : bytes) IO_WriteByte(0x330, b);
}
uint8_t Read() { return IO_ReadByte(0x330); }
uint8_t Status() { return IO_ReadByte(0x331); }
bool DataWaiting() { return !(Status() & 0x80); }

Bytes ReadAll() {
    Bytes got;
    while (DataWaiting() && got.size() < 64) got.push_back(Read());
    return got;
}

std::string Config(const std::string& mpu) {
    return "[mixer]\nnosound=true\n[midi]\nmididevice=none\nmpu401=" + mpu + "\n";
}

TEST(Mpu401, EachSettingAcknowledgesAResetAndOnlyTheIntelligentOneInterrupts) {
    const struct {
        const char* setting;
        bool installed, interrupts;
    } cases[] = {{"intelligent", true, true}, {"uart", true, false}, {"none", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        RecordingMidiHandler rec;
        DeviceMachine machine(Config(c.setting));
        EXPECT_EQ(MPU401_View().installed, c.installed);
        if (!c.installed) {
            EXPECT_EQ(Status(), 0xFF);   // nobody answers the ports
            continue;
        }
        DeviceMachine::AcknowledgeIrq(IRQ);
        EXPECT_EQ(Status(), 0xBF);
        Command(0xFF);
        EXPECT_EQ(DeviceMachine::IrqRequested(IRQ), c.interrupts);
        EXPECT_EQ(Status(), 0x3F);
        EXPECT_EQ(Read(), 0xFE);
        EXPECT_FALSE(DeviceMachine::IrqRequested(IRQ));   // lowered by the read
        EXPECT_EQ(Status(), 0xBF);
        EXPECT_EQ(Read(), 0xFE);   // an empty queue reads FEh too
        // In UART mode (3Fh for the intelligent card) data bytes go straight out.
        Command(0x3F);
        ReadAll();
        Data({0x90, 0x3C, 0x40, 0x3E, 0x40});
        EXPECT_EQ(rec.sent, (std::vector<Bytes>{{0x90, 0x3C, 0x40}, {0x90, 0x3E, 0x40}}));
        EXPECT_EQ(MPU401_View().mode, 0u);
    }
}

TEST(Mpu401, QueryCommandsAnswerAfterTheAcknowledgeAndTheQueueHolds32Bytes) {
    RecordingMidiHandler rec;
    DeviceMachine machine(Config("intelligent"));
    const struct {
        const char* what;
        Bytes commands;   // a command followed by its data bytes
        Bytes answer;
    } cases[] = {
        {"version", {0xAC}, {0xFE, 0x15}},
        {"revision", {0xAD}, {0xFE, 0x01}},
        {"ABh", {0xAB}, {0xFE, 0x00}},
        {"tempo after reset", {0xAF}, {0xFE, 100}},
        {"tempo set by E0h", {0xE0, 50}, {0xFE}},
        {"tempo read back", {0xAF}, {0xFE, 50}},
        {"play counter of track 2", {0xA2}, {0x00, 0xFE}},
        {"play counter masked off", {0xED, 0x00}, {0xFE}},
        {"no counter without its mask bit", {0xA2}, {0xFE}},
        {"unknown command", {0x70}, {0xFE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadAll();
        Command(c.commands[0]);
        Data(Bytes(c.commands.begin() + 1, c.commands.end()));
        EXPECT_EQ(ReadAll(), c.answer);
    }
    Command(0xFF);
    ReadAll();
    for (int i = 0; i < 17; ++i) Command(0xAC);   // 34 bytes for a 32-byte queue
    EXPECT_EQ(MPU401_View().queued, 32u);
    for (int i = 0; i < 31; ++i) Read();
    EXPECT_TRUE(DeviceMachine::IrqRequested(IRQ));
    EXPECT_EQ(Read(), 0x15);   // the 32nd: the last answer's two bytes were lost
    EXPECT_FALSE(DeviceMachine::IrqRequested(IRQ));
    EXPECT_FALSE(DataWaiting());
}

TEST(Mpu401, StopSendsAllNotesOffOnFifteenChannelsAndDirectSendsGoOutAtOnce) {
    RecordingMidiHandler rec;
    DeviceMachine machine(Config("intelligent"));
    Command(0x05);   // stop, with a MIDI stop first
    std::vector<Bytes> want{{0xFC}};
    for (uint8_t s = 0xB0; s <= 0xBE; ++s) want.push_back({s, 0x7B, 0x00});
    EXPECT_EQ(rec.sent, want);
    size_t bytes = 0;
    for (size_t i = 1; i < rec.sent.size(); ++i) bytes += rec.sent[i].size();
    EXPECT_EQ(bytes, 45u);
    const struct {
        const char* what;
        uint8_t command;
        Bytes data;
        std::vector<Bytes> sent;
    } cases[] = {
        {"note on track 3", 0xD3, {0x90, 0x3C, 0x40, 0x55}, {{0x90, 0x3C, 0x40}}},
        {"running status of track 3", 0xD3, {0x3E, 0x40}, {{0x90, 0x3E, 0x40}}},
        {"program change", 0xD0, {0xC1, 0x05}, {{0xC1, 0x05}}},
        {"system exclusive", 0xDF, {0xF0, 0x41, 0x10, 0xF7}, {{0xF0, 0x41, 0x10, 0xF7}}},
        {"song select", 0xDF, {0xF3, 0x02, 0x03}, {{0xF3, 0x02}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReadAll();
        rec.sent.clear();
        Command(c.command);
        Data(c.data);   // bytes after the message are track data that asks for nothing
        EXPECT_EQ(rec.sent, c.sent);
    }
}

// A host that answers every request of track 0 with the event (delay, bytes), as a DOS player
// does from its interrupt handler; runs for ms milliseconds.
void PlayTrack0(double ms, const Bytes& event) {
    const double end = PIC_CurrentMs() + ms;
    while (PIC_CurrentMs() < end) {
        DeviceMachine::Advance(0.01);
        while (DataWaiting())
            if (Read() == 0xF0) Data(event);
    }
}

// Reset, track 0 active, play; the acknowledges read.
void StartPlaying(const Bytes& setup) {
    Command(0xFF);
    for (size_t i = 0; i < setup.size(); ++i) {
        if (setup[i] == 0xE0 || setup[i] == 0xEC) {
            Command(setup[i]);
            Data({setup[++i]});
        } else {
            Command(setup[i]);
        }
    }
    Command(0xEC);
    Data({0x01});
    Command(0xB8);
    Command(0x08);
    ReadAll();
}

TEST(Mpu401, ThePlayTimerTicksAtTempoTimesTimebase) {
    const struct {
        const char* what;
        Bytes setup;
        double tick_ms;
    } cases[] = {
        {"tempo 100, timebase 120", {}, 5.0},
        {"timebase 192", {0xC8}, 60000.0 / (100 * 192)},
        {"tempo 50, timebase 48", {0xE0, 50, 0xC2}, 25.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingMidiHandler rec;
        DeviceMachine machine(Config("intelligent"));
        StartPlaying(c.setup);
        EXPECT_TRUE(MPU401_View().playing);
        rec.sent.clear();   // the all-notes-off of B8h
        rec.times.clear();
        PlayTrack0(c.tick_ms * 20.5, {0x02, 0x90, 0x3C, 0x40});   // a note every two ticks
        ASSERT_GE(rec.times.size(), 8u);
        for (size_t i = 1; i < rec.times.size(); ++i) EXPECT_NEAR(rec.times[i] - rec.times[i - 1], 2 * c.tick_ms, 0.02);
        EXPECT_EQ(rec.sent.back(), (Bytes{0x90, 0x3C, 0x40}));
    }
}

TEST(Mpu401, TrackEventsAreSentWhenDueAndTheEndOfATrackIsReported) {
    RecordingMidiHandler rec;
    DeviceMachine machine(Config("intelligent"));
    const double start = PIC_CurrentMs();
    StartPlaying({});
    DeviceMachine::Advance(4.9);
    EXPECT_FALSE(DataWaiting());
    DeviceMachine::Advance(0.2);   // the first tick asks for track 0's first event
    EXPECT_TRUE(DeviceMachine::IrqRequested(IRQ));
    ASSERT_EQ(Read(), 0xF0);
    EXPECT_FALSE(DeviceMachine::IrqRequested(IRQ));
    // Events with delay 0 go out at once, and the card asks for the next one.
    const struct {
        const char* what;
        Bytes answer;
        std::vector<Bytes> sent;
    } now[] = {
        {"note on", {0x00, 0x90, 0x3C, 0x40}, {{0x90, 0x3C, 0x40}}},
        {"running status", {0x00, 0x3E, 0x40}, {{0x90, 0x3E, 0x40}}},
        {"program change", {0x00, 0xC2, 0x07}, {{0xC2, 0x07}}},
        {"a system event sends nothing", {0x00, 0xF6}, {}},
    };
    for (const auto& c : now) {
        SCOPED_TRACE(c.what);
        rec.sent.clear();
        Data(c.answer);
        EXPECT_EQ(rec.sent, c.sent);
        EXPECT_TRUE(DeviceMachine::IrqRequested(IRQ));
        ASSERT_EQ(Read(), 0xF0);
    }
    // Delay 3 from the tick at 5 ms: due at 20 ms. Bytes after the complete event are ignored
    // and grow nothing.
    rec.sent.clear();
    Data({0x03, 0x80, 0x3C, 0x00});
    for (int i = 0; i < 40; ++i) Data({0x3C, 0x40});
    EXPECT_EQ(MPU401_View().data_state, -1);
    EXPECT_EQ(MPU401_View().value_length[0], 3u);
    DeviceMachine::AdvanceTo(start + 19.9);
    EXPECT_TRUE(rec.sent.empty());
    EXPECT_FALSE(DataWaiting());
    DeviceMachine::AdvanceTo(start + 20.1);
    EXPECT_EQ(rec.sent, (std::vector<Bytes>{{0x80, 0x3C, 0x00}}));
    ASSERT_EQ(Read(), 0xF0);
    // The end mark: a MIDI stop, and with no track left the card reports that all have ended.
    rec.sent.clear();
    Data({0x00, 0xFC});
    EXPECT_EQ(rec.sent, (std::vector<Bytes>{{0xFC}}));
    EXPECT_EQ(Read(), 0xFC);
    DeviceMachine::Advance(50);
    EXPECT_FALSE(DataWaiting());
}

TEST(Mpu401, TheConductorChangesTheTempoWhenItsEventIsDueAndEnds) {
    RecordingMidiHandler rec;
    DeviceMachine machine(Config("intelligent"));
    Command(0xFF);
    Command(0x8F);   // conductor on, no play track
    Command(0xB8);
    Command(0x08);
    ReadAll();
    const double start = PIC_CurrentMs();
    DeviceMachine::AdvanceTo(start + 5.1);
    ASSERT_EQ(Read(), 0xF9);
    Data({0x02, 0xE0, 50});   // in two ticks: tempo 50
    DeviceMachine::AdvanceTo(start + 14.9);
    EXPECT_FALSE(DataWaiting());
    DeviceMachine::AdvanceTo(start + 15.1);
    ASSERT_EQ(Read(), 0xF9);   // the due tempo change takes effect as the next request is read
    EXPECT_FALSE(DataWaiting());   // its acknowledge swallowed
    // The end in two ticks: at 20 ms, then one of 10 ms at tempo 50.
    Data({0x02, 0xFC});
    DeviceMachine::AdvanceTo(start + 29.9);
    EXPECT_FALSE(DataWaiting());
    DeviceMachine::AdvanceTo(start + 30.1);
    EXPECT_EQ(Read(), 0xFC);
    Command(0xAF);
    EXPECT_EQ(ReadAll(), (Bytes{0xFE, 50}));
}

TEST(Mpu401, PlayWithTempoZeroStartsNoTimer) {
    RecordingMidiHandler rec;
    DeviceMachine machine(Config("intelligent"));
    const unsigned events = PIC_QueuedEventCount();
    StartPlaying({0xE0, 0x00});
    EXPECT_TRUE(MPU401_View().playing);
    EXPECT_EQ(PIC_QueuedEventCount(), events);
    DeviceMachine::Advance(50);
    EXPECT_FALSE(DataWaiting());
    // A tempo again and play: the sequencer runs.
    Command(0xE0);
    Data({100});
    Command(0x08);
    ReadAll();
    DeviceMachine::Advance(5.1);
    EXPECT_EQ(Read(), 0xF0);
}

// Whatever a guest writes, the card keeps to its buffers (the sanitizer build watches the stores).
TEST(Mpu401, RandomBytesOnBothPortsKeepTheCardInsideItsState) {
    RecordingMidiHandler rec;
    DeviceMachine machine(Config("intelligent"));
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, static_cast<uint8_t>(seed >> 16); };
    for (int i = 0; i < 200000; ++i) {
        const uint8_t kind = next() & 7;
        if (kind == 0) {
            uint8_t c = next();
            if ((c == 0xFF || c == 0x3F) && next() >= 8) c = 0x08;   // few resets and UART switches: play
            Command(c);
        } else if (kind == 1) Read();
        else Data({next()});
        if ((i & 255) == 0) DeviceMachine::Advance(1);
        const Mpu401View v = MPU401_View();
        ASSERT_LE(v.queued, 32u);
        for (uint8_t length : v.value_length) ASSERT_LE(length, 8u);
    }
}

}   // namespace
