// MIDI output: the byte stream assembled into messages, the handler choice, and the OSS
// records on a pseudo-terminal, with paths that are no MIDI device refused.
#include "sound/midi.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chipset/device_support.h"
#include "machine/config_support.h"
#include "sound/midi_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An unterminated sysex: F0h, then data bytes that count from 0 to 7Fh and start over, so none of
// them looks like a status byte. The caller appends the F7h.
Bytes Sysex(size_t data_bytes) {
    Bytes b{0xF0};
    for (size_t i = 0; i < data_bytes; ++i) b.push_back(static_cast<uint8_t>(i & 0x7F));
    return b;
}

TEST(MidiStream, MessagesAreAssembledWithRunningStatusRealTimeAndSysex) {
    // Declared before the machine, so the handler is there when the machine starts and is
    // destroyed after it.
    RecordingMidiHandler rec;
    DeviceMachine machine("[mixer]\nnosound=true\n[midi]\nmididevice=none\n");
    ASSERT_TRUE(MIDI_IsAvailable());
    Bytes long_sysex = Sysex(1030);
    long_sysex.push_back(0xF7);
    // 1030 data bytes go in, and the expected message is F0h, the first 1022 of them and F7h, 1024
    // bytes in all.
    Bytes kept = Sysex(1022);
    kept.push_back(0xF7);
    const struct {
        const char* what;
        Bytes in;
        std::vector<Bytes> out;
    } cases[] = {
        {"running status", {0x90, 0x3C, 0x40, 0x3E, 0x40}, {{0x90, 0x3C, 0x40}, {0x90, 0x3E, 0x40}}},
        {"clock inside a note-on", {0x90, 0x3C, 0xF8, 0x40}, {{0xF8}, {0x90, 0x3C, 0x40}}},
        {"program change", {0xC0, 0x05, 0x06}, {{0xC0, 0x05}, {0xC0, 0x06}}},
        {"sysex", {0xF0, 0x41, 0x10, 0xF7}, {{0xF0, 0x41, 0x10, 0xF7}}},
        {"sysex ended by a note-on", {0xF0, 0x41, 0x90, 0x3C, 0x40}, {{0xF0, 0x41, 0xF7}, {0x90, 0x3C, 0x40}}},
        {"long sysex keeps 1022 data bytes", long_sysex, {kept}},
        {"data without a status", {0x80, 0x3C}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MIDI_SendByte(0xF6);   // a one-byte message: clears the status left by the case before
        // Cleared after the F6h, which would otherwise head the recorded messages.
        rec.sent.clear();
        for (uint8_t b : c.in) MIDI_SendByte(b);
        EXPECT_EQ(rec.sent, c.out);
    }
}

TEST(MidiDevice, AnUnknownDeviceFallsBackAndTheOssHandlerWritesRecordsToAPty) {
    // The pty outlives the machine built inside the lambda, so the records can still be read after
    // the machine is gone.
    RawPty pty;
    ASSERT_FALSE(pty.path.empty());
    {
        const std::string log = CapturedLog([&] {
            DeviceMachine machine("[mixer]\nnosound=true\n[midi]\nmididevice=alsa\nmidiconfig=" + pty.path + ",3\n");
            EXPECT_TRUE(MIDI_IsAvailable());
            for (uint8_t b : {0x90, 0x3C, 0x40}) MIDI_SendByte(b);
        });
        EXPECT_NE(log.find("MIDI:Can't find device:alsa, finding default handler."), std::string::npos) << log;
        EXPECT_NE(log.find("MIDI:Opened device:oss"), std::string::npos) << log;
    }
    // Each MIDI byte becomes a four-byte record: 5, the byte, the 3 given after the comma in
    // midiconfig, and 0.
    const uint8_t want[12] = {5, 0x90, 3, 0, 5, 0x3C, 3, 0, 5, 0x40, 3, 0};
    // The length is passed because the records contain zero bytes, at which a plain C string would
    // end.
    EXPECT_EQ(pty.Received(), std::string(reinterpret_cast<const char*>(want), 12));
}

TEST(MidiDevice, PathsThatAreNoMidiDeviceAreRefused) {
    ScratchDir dir;
    const std::string file = dir.Write("passwd", "root:x:0:0\n");
    // A character device that is no terminal, a regular file and a missing path.
    for (const std::string& path : {std::string("/dev/null"), file, std::string("/nonexistent/seq")}) {
        SCOPED_TRACE(path);
        const std::string log = CapturedLog([&] {
            DeviceMachine machine("[mixer]\nnosound=true\n[midi]\nmididevice=oss\nmidiconfig=" + path + "\n");
            EXPECT_TRUE(MIDI_IsAvailable());
            for (uint8_t b : {0x90, 0x3C, 0x40}) MIDI_SendByte(b);
        });
        EXPECT_NE(log.find("MIDI:Can't open device:oss with config:" + path + "."), std::string::npos) << log;
        EXPECT_EQ(log.find("MIDI:Opened device:"), std::string::npos) << log;   // the quiet fallback
    }
    // The note-on sent above must not have reached the file.
    EXPECT_EQ(ScratchDir::Read(file), "root:x:0:0\n");
}

}   // namespace
