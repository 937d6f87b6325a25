// The Sound Blaster through its ports and the real 8237: the DSP's answers per card type, DMA
// playback heard through a wave capture with its block-end interrupts timed, ADPCM against
// values worked out by hand, the mixer chip, the configuration matrix and the inputs that used
// to overrun, divide by zero or loop for ever.
#include "sound/sblaster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

#include "chipset/device_support.h"
#include "chipset/dma.h"
#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "cmdshell/shell.h"
#include "machine/config_support.h"
#include "sound/adlib.h"
#include "sound/capture.h"
#include "sound/dma_support.h"
#include "sound/mixer.h"
#include "sound/wave_support.h"

// What the card asks of the OPL and CMS modules (the test program wraps their entry points).
std::vector<std::string> module_calls;
extern "C" {
// The linker's wrap option sends calls for a symbol to __wrap_ plus its name and keeps the
// original under __real_ plus its name. What follows the prefix is the mangled C++ name with its
// parameter types, so a changed signature needs new names here. extern "C" keeps the compiler from
// mangling them again.
void __real__Z12ADLIB_CreateP7Section16AdlibCreateValue(Section*, AdlibCreateValue);
void __real__Z14ADLIB_TeardownP7Section(Section*);
void __real__Z10CMS_CreateP7Section(Section*);
void __real__Z12CMS_TeardownP7Section(Section*);
// The call is noted before it is passed on, so the list keeps the order in which the card made its
// calls. The create value is stored as its number, which is what rows such as "ADLIB_Create 4"
// compare against.
void __wrap__Z12ADLIB_CreateP7Section16AdlibCreateValue(Section* s, AdlibCreateValue v) {
    module_calls.push_back("ADLIB_Create " + std::to_string(static_cast<int>(v)));
    __real__Z12ADLIB_CreateP7Section16AdlibCreateValue(s, v);
}
void __wrap__Z14ADLIB_TeardownP7Section(Section* s) {
    module_calls.push_back("ADLIB_Teardown");
    __real__Z14ADLIB_TeardownP7Section(s);
}
void __wrap__Z10CMS_CreateP7Section(Section* s) {
    module_calls.push_back("CMS_Create");
    __real__Z10CMS_CreateP7Section(s);
}
void __wrap__Z12CMS_TeardownP7Section(Section* s) {
    module_calls.push_back("CMS_Teardown");
    __real__Z12CMS_TeardownP7Section(s);
}
}

namespace {

// The helpers below address the card relative to this base. The one matrix row that moves the card
// to 2A0h computes its own port numbers instead.
uint32_t base = 0x220;

// Sends commands and parameters to the write port back to back, without polling the busy bit; the
// bytes reach the DSP in list order.
void Dsp(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) IO_WriteByte(base + 0xC, b);
}

// Drains the answer queue while bit 7 of the status port says a byte is waiting, with 100 reads as
// a bound against a status that never clears. Reading base + Eh also acknowledges a pending 8-bit
// interrupt, so don't call this where mixer register 82h is still to be checked.
std::vector<uint8_t> Answers() {
    std::vector<uint8_t> v;
    for (int i = 0; i < 100 && (IO_ReadByte(base + 0xE) & 0x80); ++i) v.push_back(IO_ReadByte(base + 0xA));
    return v;
}

// A 1 followed by a 0 on the reset port restarts the DSP. It needs a little time before it
// answers: the queue test finds nothing after 0.015 ms and AAh after 0.025 ms, so 0.03 ms is
// enough. The AAh is then thrown away so that later answers start clean.
void ResetDsp() {
    IO_WriteByte(base + 6, 1);
    IO_WriteByte(base + 6, 0);
    DeviceMachine::Advance(0.03);
    Answers();
}

// A card past the machine's first milliseconds, freshly reset.
void Ready() {
    DeviceMachine::Advance(2);
    ResetDsp();
}

// The index port selects the register that the data port then reaches, so the index has to go
// first.
void MixerWrite(uint8_t index, uint8_t value) {
    IO_WriteByte(base + 4, index);
    IO_WriteByte(base + 5, value);
}

uint8_t MixerRead(uint8_t index) {
    IO_WriteByte(base + 4, index);
    return IO_ReadByte(base + 5);
}

// The text in more lands inside the [velmor] section, after the capture directory. The card's
// settings come last, which lets a caller append a further section such as [autoexec] to the
// result. With prebuffer=0 the first tick does not mix extra frames into a capture.
std::string Config(const std::string& sblaster, const std::string& dir = "", const std::string& more = "") {
    return "[velmor]\n" + (dir.empty() ? std::string() : "captures=" + dir + "\n") + more +
           "[mixer]\nnosound=true\nprebuffer=0\n[sblaster]\n" + sblaster;
}

// Looks at the installed read handler instead of reading the port, because a read could
// acknowledge an interrupt or take an answer. The two handlers named here are the ones found where
// no device has registered.
bool Claimed(uint32_t port) {
    const IO_ReadProc p = IO_ReadProcAt(port, 0);
    return p != IO_SplitRead && p != IO_ReadAllOnes;
}

// A 1 kHz sine of `frames` frames at `rate` in guest memory, each sample of a frame the same.
void WriteTone(uint32_t phys, uint32_t frames, double rate, bool stereo, bool bits16, bool sign, int amplitude) {
    // Writes straight into guest memory through the host pointer, so the DMA controller need not
    // be set up yet.
    uint8_t* p = MEMORY_HostBase() + phys;
    for (uint32_t k = 0; k < frames; ++k) {
        const int v = static_cast<int>(std::lround(amplitude * std::sin(2 * M_PI * 1000.0 * k / rate)));
        // Stereo repeats the same value for the right side, so a capture of the left channel alone
        // shows the full tone.
        for (int s = 0; s < (stereo ? 2 : 1); ++s) {
            if (bits16) {
                // Unsigned samples are centred on 8000h, or 80h for 8 bits: amplitude 100 then
                // runs from 28 to 228. The 16-bit word is stored low byte first.
                const uint16_t w = static_cast<uint16_t>(sign ? v : v + 0x8000);
                *p++ = w & 0xFF;
                *p++ = w >> 8;
            } else {
                *p++ = static_cast<uint8_t>(sign ? v : v + 0x80);
            }
        }
    }
}

// Returns the first .wav the directory listing yields, and listing order is not specified, so the
// directory should hold one capture. With none it returns a default WaveFile, and callers check ok
// before using it.
WaveFile LastWave(const ScratchDir& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".wav") return WAVE_Read(e.path().string());
    return WaveFile{};
}

struct BlockEnd {
    double ms;
    uint8_t status_before, status_after;   // mixer register 82h around the acknowledge
};

// ms is a point on the machine's clock, not a length, so callers pass their start time plus the
// duration. The ASSERT leaves this helper when the count is wrong, so ends[0] is not read from an
// empty list.
void ExpectOneEndAt(const std::vector<BlockEnd>& ends, double ms, double tolerance = 1.0) {
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NEAR(ends[0].ms, ms, tolerance);
}

// Runs for ms, taking every request of line 7 as a guest handler would: the pending bits,
// the acknowledge port, the pending bits again.
std::vector<BlockEnd> RunTakingIrq7(double ms, uint32_t ack_port) {
    std::vector<BlockEnd> ends;
    // The end is fixed on the machine's clock because the port accesses in the loop take emulated
    // time as well.
    const double end = PIC_CurrentMs() + ms;
    while (PIC_CurrentMs() < end) {
        // The line is polled in 0.05 ms steps, so a recorded time can be late by about one step;
        // the tolerances of the callers have to allow for that.
        DeviceMachine::Advance(0.05);
        if (DeviceMachine::IrqRequested(7)) {
            BlockEnd e{PIC_CurrentMs(), 0, 0};
            // Register 82h has to be read before the acknowledge port, which clears the bit. The
            // request at the interrupt controller is taken separately and does not clear the
            // card's own pending bit.
            e.status_before = MixerRead(0x82);
            DeviceMachine::AcknowledgeIrq(7);
            // Port 22Eh acknowledges an 8-bit block and 22Fh a 16-bit one, so the caller chooses
            // the port to match the transfer.
            IO_ReadByte(ack_port);
            e.status_after = MixerRead(0x82);
            ends.push_back(e);
        }
    }
    return ends;
}

// ---- DSP ----

struct Script {
    const char* type;
    std::vector<uint8_t> writes;
    std::vector<uint8_t> answer;
};

TEST(SbDsp, EachTypeAnswersItsCommands) {
    // The bytes of a script go out in order and the whole queue is compared, so a surplus or
    // missing answer fails too. E0h answers its parameter inverted (55h gives AAh), and E4h stores
    // a byte that E8h returns. An empty answer means the type stays silent.
    const Script kScripts[] = {
        {"sb1", {0xE1}, {1, 5}},
        {"sbpro1", {0xE1}, {3, 0}},
        {"sb2", {0xE1}, {2, 1}},
        {"sbpro2", {0xE1}, {3, 2}},
        {"sb16", {0xE1}, {4, 5}},
        {"sb1", {0xE0, 0x55}, {0xAA}},
        {"sb16", {0xE0, 0x55}, {0xAA}},
        {"sbpro2", {0xE4, 0x5A, 0xE8}, {0x5A}},
        {"sb16", {0x20, 0x20}, {0x7F, 0x7F}},
        {"sbpro2", {0x04}, {0x7B}},
        {"sbpro1", {0x04}, {0x7B}},
        {"sb2", {0x04}, {0x88}},
        {"sb1", {0x04}, {0xFF}},
        // sb16: 04h takes the ASP mode, under which 0Fh 83h inverts register 83h.
        {"sb16", {0x04, 0xF1, 0x0F, 0x83}, {0xFF}},
        {"sb16", {0x04, 0x00, 0x0F, 0x83}, {0x00}},
        {"sb16", {0x0E, 0x10, 0x77, 0x0F, 0x10}, {0x77}},
        {"sb16", {0x0F, 0x09}, {0xF8}},
        {"sb16", {0x08, 0x03}, {0x18}},
        {"sb16", {0xF9, 0x0E}, {0xFF}},
        {"sb16", {0xF9, 0x0F}, {0x07}},
        {"sb16", {0xF9, 0x37}, {0x38}},
        {"sb16", {0xF9, 0x00}, {0x00}},
        {"sbpro2", {0xF9, 0x0E}, {}},   // no parameter elsewhere: F9h and 0Eh do nothing
        {"sb2", {0xD8}, {0x00}},
        {"sb2", {0xD1, 0xD8}, {0xFF}},
        {"sb16", {0xD1, 0xD3, 0xD8}, {0x00}},
        {"sb1", {0xD1, 0xD8}, {}},
        // sb1 collects 48h's two parameters (the first E0h 55h) and ignores it.
        {"sb1", {0x48, 0xE0, 0x55, 0xE0, 0x55}, {0xAA}},
        {"sbpro2", {0xF8}, {0x00}},
        {"sb16", {0xF8, 0x20, 0xE8}, {0x00}},   // E8h clears before answering
    };
    for (const Script& s : kScripts) {
        SCOPED_TRACE(std::string(s.type) + " command " + std::to_string(s.writes[0]));
        DeviceMachine machine(Config(std::string("sbtype=") + s.type + "\n"));
        // Without this the AAh of the start-up reset could stand in front of the script's own
        // answers.
        ResetDsp();
        for (uint8_t b : s.writes) Dsp({b});
        EXPECT_EQ(Answers(), s.answer);
    }
}

TEST(SbDsp, ResetQueueLimitAndEmptyReads) {
    DeviceMachine machine(Config(""));
    IO_WriteByte(0x226, 1);
    IO_WriteByte(0x226, 0);
    DeviceMachine::Advance(0.015);
    EXPECT_EQ(IO_ReadByte(0x22E) & 0x80, 0);
    EXPECT_EQ(IO_ReadByte(0x22C), 0xFF);   // busy while resetting
    DeviceMachine::Advance(0.01);
    EXPECT_EQ(IO_ReadByte(0x22E) & 0x80, 0x80);
    EXPECT_EQ(IO_ReadByte(0x22A), 0xAA);
    // The write status alternates every eight reads.
    std::string status;
    // The first run of ready reads is seven long and the busy run after it eight, so the string
    // pins where the count stands as well as its period.
    for (int i = 0; i < 16; ++i) status += IO_ReadByte(0x22C) == 0xFF ? 'B' : 'R';
    EXPECT_EQ(status, "RRRRRRRBBBBBBBBR");

    Dsp({0xE3});
    const std::vector<uint8_t> copyright = Answers();
    // 44 characters plus the terminating zero, which arrives as an answer byte of its own.
    ASSERT_EQ(copyright.size(), 45u);
    EXPECT_EQ(std::string(copyright.begin(), copyright.end() - 1), "COPYRIGHT (C) CREATIVE TECHNOLOGY LTD, 1992.");
    EXPECT_EQ(copyright.back(), 0);

    // 64 answers fit; the 65th (FFh) is lost; an empty queue repeats the last byte read.
    for (int i = 0; i < 64; ++i) Dsp({0x20});
    Dsp({0xF9, 0x0E});
    const std::vector<uint8_t> all = Answers();
    EXPECT_EQ(all, std::vector<uint8_t>(64, 0x7F));
    EXPECT_EQ(IO_ReadByte(0x22A), 0x7F);
    EXPECT_EQ(IO_ReadByte(0x22A), 0x7F);
    // An inverted 0Fh replaces the remembered 7Fh: the first read takes F0h from the queue, the
    // second repeats it from the emptied queue.
    Dsp({0xE0, 0x0F});
    EXPECT_EQ(IO_ReadByte(0x22A), 0xF0);
    EXPECT_EQ(IO_ReadByte(0x22A), 0xF0);
}

TEST(SbDsp, F2hRaisesTheLineOnceUntilAcknowledgedAndE2hWritesThroughDma) {
    DeviceMachine machine(Config(""));
    ResetDsp();
    // Starts from a line with no request, so the one seen next must come from F2h.
    DeviceMachine::AcknowledgeIrq(7);
    Dsp({0xF2});
    EXPECT_TRUE(DeviceMachine::IrqRequested(7));
    EXPECT_EQ(MixerRead(0x82), 0x01);
    // Takes the request at the interrupt controller only. The card's pending bit stays set until
    // port 22Eh is read, and it is this bit that holds back the second F2h.
    DeviceMachine::AcknowledgeIrq(7);
    Dsp({0xF2});   // still pending at the card: no second edge
    EXPECT_FALSE(DeviceMachine::IrqRequested(7));
    IO_ReadByte(0x22E);
    EXPECT_EQ(MixerRead(0x82), 0x00);
    Dsp({0xF2});
    EXPECT_TRUE(DeviceMachine::IrqRequested(7));

    // E2h 00h first call: AAh - 106 = 40h, written by DMA once the channel is unmasked.
    uint8_t* ram = MEMORY_HostBase();
    ram[0x30000] = 0x00;
    // 5 is the mask bit (4) plus channel 1. While the channel is masked the byte of E2h has
    // nowhere to go, so memory still holds 00h until Program8 unmasks it.
    IO_WriteByte(0x0A, 5);
    Dsp({0xE2, 0x00});
    EXPECT_EQ(ram[0x30000], 0x00);
    Program8(1, 0x30000, 1, false);
    EXPECT_EQ(ram[0x30000], 0x40);
    // Second call, row 1 with bits 0 and 1: 40h - 1 + 2 + 165 = E6h.
    ram[0x30001] = 0;
    IO_WriteByte(0x0A, 5);
    Dsp({0xE2, 0x03});
    Program8(1, 0x30001, 1, false);
    EXPECT_EQ(ram[0x30001], 0xE6);
}

// ---- DMA playback ----

struct DmaCase {
    // One transfer format with the card that plays it. The flags must agree with the command byte:
    // on sb16, B0h is 16-bit, C0h is 8-bit, and bit 2 makes either auto-init, as in B4h, B6h and
    // C6h.
    const char* name;
    const char* type;
    bool bits16, stereo, sign, autoinit;
    bool through8;      // 16-bit on the 8-bit channel (no high channel left by register 81h)
    uint8_t command;    // 14h / 1Ch on the older cards; B0h-CFh on sb16
};

TEST(SbDma, ToneComesOutAtItsPitchAndLevelWithTheBlockEndOnTime) {
    // The same 1 kHz tone goes through the old commands, the generic ones and both DMA widths, so
    // one set of expectations on time, pitch and level serves the whole table.
    const DmaCase kCases[] = {
        {"8-bit mono unsigned single", "sbpro2", false, false, false, false, false, 0x14},
        {"8-bit mono unsigned auto-init", "sbpro2", false, false, false, true, false, 0x1C},
        {"8-bit stereo unsigned by the mixer bit", "sbpro2", false, true, false, false, false, 0x14},
        {"8-bit mono signed generic", "sb16", false, false, true, false, false, 0xC0},
        {"8-bit stereo signed generic auto-init", "sb16", false, true, true, true, false, 0xC6},
        {"16-bit mono signed high channel", "sb16", true, false, true, false, false, 0xB0},
        {"16-bit stereo unsigned high channel auto-init", "sb16", true, true, false, true, false, 0xB6},
        {"16-bit mono signed through the 8-bit channel", "sb16", true, false, true, false, true, 0xB0},
        {"16-bit stereo signed through the 8-bit channel auto-init", "sb16", true, true, true, true, true, 0xB4},
    };
    for (const DmaCase& c : kCases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        DeviceMachine machine(Config(std::string("sbtype=") + c.type + "\n", dir.path()));
        Ready();
        const bool generic = c.command >= 0xB0;
        // Generic: 22050 frames a second. Older: 22222 bytes a second, frames at half with the bit.
        const double frame_rate = generic ? 22050.0 : (c.stereo ? 11111.1 : 22222.2);
        // A tenth of a second in whole frames: 2205 for the generic commands, 2222 for old mono
        // and 1111 for old stereo, whose 2222 bytes take the same time.
        const uint32_t frames = static_cast<uint32_t>(frame_rate / 10);   // 100 ms blocks
        const uint32_t samples = frames * (c.stereo ? 2 : 1);
        const int amplitude = c.bits16 ? 12000 : 100;
        const uint32_t phys = 0x40000;
        // Three blocks of tone are prepared, so the 250 ms of an auto-init run stay inside the
        // buffer.
        WriteTone(phys, frames * 3, frame_rate, c.stereo, c.bits16, c.sign, amplitude);
        const uint32_t bytes = samples * (c.bits16 ? 2 : 1);
        if (c.through8) MixerWrite(0x81, 0x02);   // dma8 1, no high channel
        // The 16-bit channel counts words and the 8-bit one bytes. A mono 16-bit block of 2205
        // samples is therefore 2205 units on channel 5 but 4410 on channel 1.
        if (c.bits16 && !c.through8) Program16(5, phys, samples * 3, true);
        else Program8(1, phys, bytes * 3, true);
        Dsp({0xD1});
        // The capture starts before the command so that the attack is recorded, and the second
        // toggle below ends it before the file is read back.
        CAPTURE_ToggleWave(true);
        const double t0 = PIC_CurrentMs();
        if (generic) {
            // 41h takes the rate with its high byte first: 5622h is 22050.
            Dsp({0x41, 0x56, 0x22});
            // In the mode byte 10h means signed and 20h stereo. The length counts samples of both
            // sides, less one, low byte first: 2205 mono samples send 2204 = 089Ch as 9Ch, 08h.
            Dsp({c.command, static_cast<uint8_t>((c.sign ? 0x10 : 0) | (c.stereo ? 0x20 : 0)),
                 static_cast<uint8_t>((samples - 1) & 0xFF), static_cast<uint8_t>((samples - 1) >> 8)});
        } else {
            MixerWrite(0x0E, c.stereo ? 0x02 : 0x00);
            // The time constant 211 gives 1000000 / (256 - 211) = 22222 bytes a second. The stereo
            // bit must be set before this, since it decides how those bytes are split into frames.
            Dsp({0x40, 211});
            const uint8_t lo = static_cast<uint8_t>((bytes - 1) & 0xFF), hi = static_cast<uint8_t>((bytes - 1) >> 8);
            // An auto-init command carries no length, so 48h sets the block size ahead of it. A
            // single transfer takes the length as its own parameters. Both use bytes less one:
            // 2222 becomes 08ADh.
            if (c.autoinit) Dsp({0x48, lo, hi, c.command});
            else Dsp({c.command, lo, hi});
        }
        const uint32_t ack = c.bits16 ? 0x22F : 0x22E;
        // 250 ms holds the ends at 100 and 200 ms but not the one at 300 ms; 150 ms holds the only
        // end of a single transfer.
        const std::vector<BlockEnd> ends = RunTakingIrq7(c.autoinit ? 250 : 150, ack);
        CAPTURE_ToggleWave(true);

        ASSERT_EQ(ends.size(), c.autoinit ? 2u : 1u);
        // The bit follows the sample width, not the DMA channel: 16-bit data on the 8-bit channel
        // still reports bit 1 and is acknowledged at 22Fh.
        const uint8_t bit = c.bits16 ? 0x02 : 0x01;
        for (size_t i = 0; i < ends.size(); ++i) {
            EXPECT_NEAR(ends[i].ms - t0, 100.0 * static_cast<double>(i + 1), 1.0) << "block " << i;
            EXPECT_EQ(ends[i].status_before, bit);
            EXPECT_EQ(ends[i].status_after, 0);
        }
        // A single transfer leaves the DSP idle after its block, while auto-init is still running
        // when the clock stops.
        EXPECT_EQ(sb.dsp_mode, c.autoinit ? DspMode::Dma : DspMode::None);
        const WaveFile w = LastWave(dir);
        ASSERT_TRUE(w.ok);
        EXPECT_NEAR(WAVE_Frequency(w.left, w.rate), 1000.0, 10.0);
        // 8-bit samples are scaled by 256 on their way to the 16-bit mix, so amplitude 100 is
        // expected near 25600, between 24832 and 25856.
        const int expected = c.bits16 ? amplitude : amplitude * 256;
        EXPECT_GE(WAVE_Peak(w.left), expected * 97 / 100);
        EXPECT_LE(WAVE_Peak(w.left), expected * 101 / 100);
    }
}

// Programs wait for the block-end interrupt even when nothing can be heard, so the card must use
// up the block at its normal pace with the mixer channel disabled.
TEST(SbDma, SpeakerOffStillEndsTheBlockOnTimeInSilence) {
    for (const bool stereo : {false, true}) {
        SCOPED_TRACE(stereo ? "stereo" : "mono");
        DeviceMachine machine(Config("sbtype=sbpro2\n"));
        Ready();
        Program8(1, 0x40000, 2222, false);
        MixerWrite(0x0E, stereo ? 0x02 : 0x00);
        const double t0 = PIC_CurrentMs();
        Dsp({0x40, 211, 0x14, 0xAD, 0x08});   // 2222 bytes at 22222 a second, mono or stereo: 100 ms
        // No D1h was sent, and the speaker command is what enables the channel on this card.
        EXPECT_FALSE(sb.channel->enabled);
        // The unit here is the byte, so the figure is the same for mono and stereo.
        EXPECT_EQ(sb.units_per_second, 22222u);
        ExpectOneEndAt(RunTakingIrq7(150, 0x22E), t0 + 100.0);
        EXPECT_EQ(sb.dsp_mode, DspMode::None);
        EXPECT_EQ(sb.remaining, 0u);
    }
}

// The first part of the block is paced by the mixer and the rest by silence. The two must add up
// to the original 100 ms, with neither a lost nor a repeated stretch at the change.
TEST(SbDma, SwitchingTheSpeakerOffMidBlockStillEndsItOnTime) {
    DeviceMachine machine(Config("sbtype=sbpro2\n"));
    Ready();
    Program8(1, 0x40000, 2222, false);
    const double t0 = PIC_CurrentMs();
    Dsp({0xD1, 0x40, 211, 0x14, 0xAD, 0x08});   // 100 ms
    // The fraction puts the switch inside a millisecond tick, not on its edge.
    DeviceMachine::Advance(30.4);
    Dsp({0xD3});
    EXPECT_FALSE(sb.channel->enabled);
    ExpectOneEndAt(RunTakingIrq7(100, 0x22E), t0 + 100.0);
    EXPECT_EQ(sb.dsp_mode, DspMode::None);
}

TEST(SbDma, MaskingParksAndAnOddStereoReadKeepsItsHalfFrame) {
    ScratchDir dir;
    DeviceMachine machine(Config("sbtype=sbpro2\n", dir.path()));
    Ready();
    // Left always +64, right always -64: a split frame would swap them.
    uint8_t* ram = MEMORY_HostBase() + 0x40000;
    for (int i = 0; i < 20000; ++i) ram[i] = (i & 1) ? 0x40 : 0xC0;
    Program8(1, 0x40000, 20000, false);
    MixerWrite(0x0E, 0x02);
    CAPTURE_ToggleWave(true);
    // The length 4E1Fh is 19999, one less than the bytes, and 1000000 / (256 - 210) is 21739.
    // Three milliseconds of that are 65 bytes, the minimum checked below.
    Dsp({0xD1, 0x40, 210, 0x14, 0x1F, 0x4E});   // 20000 bytes at 21739 a second
    DeviceMachine::Advance(20.3);
    const uint64_t before = sb.remaining;
    EXPECT_EQ(before % 2, 0u);
    EXPECT_EQ(sb.minimum, 65u);   // 3 ms: odd
    // Masking makes the card read its minimum once more before it parks. 65 bytes are 32 stereo
    // frames and one left sample, which must wait as the leftover.
    IO_WriteByte(0x0A, 5);
    EXPECT_EQ(sb.dsp_mode, DspMode::DmaMasked);
    EXPECT_EQ(before - sb.remaining, 65u);
    EXPECT_EQ(sb.leftover, 1u);
    DeviceMachine::Advance(5);
    // Nothing more is consumed while the channel stays masked.
    EXPECT_EQ(sb.remaining, before - 65);
    // 1 without the mask bit unmasks channel 1. The next byte read is a right sample and has to
    // complete the frame begun by the leftover.
    IO_WriteByte(0x0A, 1);
    EXPECT_EQ(sb.dsp_mode, DspMode::Dma);
    DeviceMachine::Advance(60);
    CAPTURE_ToggleWave(true);
    const WaveFile w = LastWave(dir);
    ASSERT_TRUE(w.ok);
    // The left side carries only +64, so one negative value would mean that the sides changed
    // places.
    EXPECT_GE(*std::min_element(w.left.begin(), w.left.end()), 0);
    EXPECT_GE(WAVE_Peak(w.left), 64 * 256 * 97 / 100);
}

TEST(SbDma, AutoInitRestartsAt40hAndATotalOfZeroEndsAfterOneInterrupt) {
    DeviceMachine machine(Config("sbtype=sbpro2\n"));
    Ready();
    Program8(1, 0x40000, 60000, true);
    double t0 = PIC_CurrentMs();
    Dsp({0xD1, 0x40, 211, 0x48, 0xAD, 0x08, 0x1C});   // 2222 bytes: 100 ms at 22222 Hz
    // Stops shortly after the first block end, so the new rate arrives early in the second block.
    std::vector<BlockEnd> ends = RunTakingIrq7(100.5, 0x22E);
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_NEAR(ends[0].ms - t0, 100.0, 1.0);
    t0 = PIC_CurrentMs();
    // 1000000 / (256 - 166) is 11111. The rate command starts the block afresh, which is why the
    // remaining count equals the total and the next end is a full 2222 / 11111 s = 200 ms away.
    Dsp({0x40, 166});   // 11111 Hz: the block now lasts 200 ms
    EXPECT_EQ(sb.rate, 11111u);
    EXPECT_EQ(sb.remaining, sb.total);
    ends = RunTakingIrq7(420, 0x22E);
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_NEAR(ends[0].ms - t0, 200.0, 1.0);
    EXPECT_NEAR(ends[1].ms - t0, 400.0, 1.0);

    // After a reset the block size is 0.
    ResetDsp();
    // Auto-init with nothing to repeat would raise interrupts without end. It gives one and then
    // the DSP goes idle.
    Dsp({0xD1, 0x1C});
    ends = RunTakingIrq7(10, 0x22E);
    EXPECT_EQ(ends.size(), 1u);
    EXPECT_EQ(sb.dsp_mode, DspMode::None);
}

// The stereo bit changes how bytes are grouped into frames, but not how fast they are read: the
// block is switched to stereo and back and still ends at 200 ms.
TEST(SbDma, MixerStereoSwitchMidTransferKeepsTheByteRate) {
    DeviceMachine machine(Config("sbtype=sbpro2\n"));
    Ready();
    Program8(1, 0x40000, 4444, false);
    const double t0 = PIC_CurrentMs();
    Dsp({0xD1, 0x40, 211, 0x14, 0x5B, 0x11});   // 4444 bytes: 200 ms
    DeviceMachine::Advance(50);
    MixerWrite(0x0E, 0x02);
    // Register 0Eh reads back with bits 0 and 4 set, so 02h returns 13h and 20h below returns 31h.
    EXPECT_EQ(MixerRead(0x0E), 0x13);
    EXPECT_TRUE(sb.stereo);
    // Stereo doubles the multiplier from 16384 to 32768, and the switch back to mono halves it
    // again.
    EXPECT_EQ(sb.multiplier, 32768u);
    DeviceMachine::Advance(50);
    MixerWrite(0x0E, 0x20);
    EXPECT_EQ(MixerRead(0x0E), 0x31);
    EXPECT_FALSE(sb.stereo);
    EXPECT_EQ(sb.multiplier, 16384u);
    ExpectOneEndAt(RunTakingIrq7(150, 0x22E), t0 + 200.0);
}

TEST(SbDma, PauseContinueAndInputSilence) {
    DeviceMachine machine(Config(""));
    Ready();
    Program8(1, 0x40000, 22050, false);
    // 5622h is 22050 Hz and the length 5621h is 22049, one less than the bytes. The block is far
    // longer than the test, so it cannot end while paused or just after.
    Dsp({0x41, 0x56, 0x22, 0xC0, 0x00, 0x21, 0x56});   // 22050 bytes: 1 s
    DeviceMachine::Advance(10);
    Dsp({0xD0});
    EXPECT_EQ(sb.dsp_mode, DspMode::DmaPaused);
    // D0h has to freeze the count where it is; after D4h the same transfer goes on from there.
    const uint64_t held = sb.remaining;
    DeviceMachine::Advance(10);
    EXPECT_EQ(sb.remaining, held);
    Dsp({0xD4});
    EXPECT_EQ(sb.dsp_mode, DspMode::Dma);
    DeviceMachine::Advance(10);
    EXPECT_LT(sb.remaining, held);

    // 24h fills the guest buffer with silence and interrupts.
    ResetDsp();
    uint8_t* ram = MEMORY_HostBase() + 0x50000;
    std::fill(ram, ram + 20, 0x11);
    IO_WriteByte(0x0A, 5);
    DeviceMachine::AcknowledgeIrq(7);
    Dsp({0x24, 0x0F, 0x00});
    Program8(1, 0x50000, 16, false);
    // 16 bytes become 80h and the 17th keeps its 11h, which shows that the fill stops at the
    // programmed length.
    EXPECT_EQ(std::vector<uint8_t>(ram, ram + 17), [] {
        std::vector<uint8_t> v(16, 0x80);
        v.push_back(0x11);
        return v;
    }());
    EXPECT_TRUE(DeviceMachine::IrqRequested(7));
}

// ---- ADPCM ----

struct AdpcmCase {
    // reference and step are the decoder's state before the first byte; samples is the output
    // expected from that state.
    AdpcmKind kind;
    std::vector<uint8_t> bytes;
    uint8_t reference;
    uint64_t step;
    std::vector<uint8_t> samples;
};

TEST(SbAdpcm, ByteStringsDecodeToTheHandWorkedSamples) {
    // In the first row the sample moves by +1, +3, +6, +12 and +24 as code 1 raises the step from
    // 0 to 20. The three zero codes then add +6, +8 and +4 at steps 20, 16 and 12, ending at 192.
    // In the clamped rows 254 + 1 gives 255 and later additions stay there. The 4-bit rows take
    // the high nibble first: 12h is code 1, then 2.
    const AdpcmCase kCases[] = {
        // 2-bit: codes 1,1,1,1 then 1,0,0,0; the step climbs by 4 to entry 20, which is 6.
        {AdpcmKind::Bits2, {0x55, 0x40}, 0x80, 0, {129, 132, 138, 150, 174, 180, 188, 192}},
        // Clamped at both ends.
        {AdpcmKind::Bits2, {0x55}, 0xFE, 0, {255, 255, 255, 255}},
        {AdpcmKind::Bits2, {0xFF}, 0x01, 0, {0, 0, 0, 0}},
        // 2.6-bit: codes 7, 3 and 2 << 1, then zeros stepping back down.
        {AdpcmKind::Bits26, {0xEE, 0x00}, 0x80, 0, {125, 132, 130, 131, 131, 131}},
        // 4-bit: 1, 2, 7, 15, 0, 0.
        {AdpcmKind::Bits4, {0x12, 0x7F, 0x00}, 0x80, 0, {129, 131, 138, 123, 125, 126}},
        // A step carried over from an earlier block.
        {AdpcmKind::Bits4, {0x00}, 0x80, 32, {130, 131}},
    };
    for (const AdpcmCase& c : kCases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        uint8_t out[64] = {};
        uint8_t ref = c.reference;
        uint64_t step = c.step;
        // Returns the number of samples written and updates ref and step in place. The array has
        // to hold up to four samples for a 2-bit byte.
        const uint64_t n = SBLASTER_DecodeAdpcm(c.kind, c.bytes.data(), c.bytes.size(), out, ref, step);
        EXPECT_EQ(std::vector<uint8_t>(out, out + n), c.samples);
        // The reference is the last sample put out, which lets a following block carry on from it.
        EXPECT_EQ(ref, c.samples.back());
    }
}

TEST(SbAdpcm, TheReferenceByteStartsTheBlockOnlyWhenAsked) {
    DeviceMachine machine(Config(""));
    Ready();
    uint8_t* ram = MEMORY_HostBase() + 0x40000;
    const uint8_t block[] = {0x80, 0x55, 0x40};
    std::copy(block, block + 3, ram);
    Program8(1, 0x40000, 3, false);
    // The length 0002h means three bytes, and the first is taken as the reference, not decoded.
    // The other two are the first row of the table above, so the state ends at 192 with step 8.
    Dsp({0xD1, 0x17, 0x02, 0x00});   // with reference: 80h, then 55h 40h
    DeviceMachine::Advance(5);
    EXPECT_EQ(sb.remaining, 0u);
    EXPECT_EQ(sb.adpcm_reference, 192);
    EXPECT_EQ(sb.adpcm_step, 8u);
    EXPECT_EQ(sb.dsp_mode, DspMode::None);
    // Without: the same bytes go on from reference 192 and step 8.
    Program8(1, 0x40000, 1, false);
    // A length of 0 is one byte. Command 16h decodes it, where 17h would have loaded it as the
    // reference.
    Dsp({0x16, 0x00, 0x00});
    DeviceMachine::Advance(5);
    EXPECT_EQ(sb.remaining, 0u);
    // 80h at step 8: code 2 (entry 10, -2), then codes 0 at steps 4, 0, 0.
    uint8_t out[4];
    uint8_t ref = 192;
    uint64_t step = 8;
    // Decoding the same byte from the saved state gives the values the card must hold.
    SBLASTER_DecodeAdpcm(AdpcmKind::Bits2, block, 1, out, ref, step);
    EXPECT_EQ(sb.adpcm_reference, ref);
    EXPECT_EQ(sb.adpcm_step, step);
    // If the card had taken the byte as a reference, this would be 80h.
    EXPECT_NE(ref, 0x80);
}

// ---- mixer chip ----

struct MixerCase {
    const char* type;
    uint8_t index, value, read;
};

TEST(SbMixer, RegistersReadBackByType) {
    // A register that a type lacks reads 0Ah, as 30h does on sbpro2 and 0Ch on sb16. Where several
    // bits are set in 80h or 81h, the lowest of each group counts: 0Ch in 80h reads back as 04h,
    // and FFh in 81h as 21h. A bit for no usable channel, 04h in 81h, is dropped.
    const MixerCase kCases[] = {
        {"sbpro2", 0x22, 0xFF, 0xEE}, {"sb16", 0x22, 0xFF, 0xFF}, {"sbpro2", 0x04, 0x88, 0x88},
        {"sb16", 0x26, 0x5A, 0x5A},   {"sbpro2", 0x02, 0x0A, 0x0A}, {"sbpro2", 0x06, 0x06, 0x06},
        {"sbpro2", 0x0C, 0x2C, 0x2C}, {"sb16", 0x0C, 0x2C, 0x0A},   {"sbpro2", 0x0E, 0x22, 0x33},
        {"sb16", 0x30, 0xF8, 0xF8},   {"sb16", 0x3A, 0x48, 0x48},   {"sbpro2", 0x30, 0xF8, 0x0A},
        {"sb16", 0x40, 0x99, 0x99},   {"sbpro2", 0x40, 0x99, 0x0A}, {"sb16", 0x0A, 0x07, 0x07},
        {"sbpro2", 0x0A, 0x07, 0x06}, {"sb16", 0x80, 0x04, 0x04},   {"sb16", 0x80, 0x02, 0x02},
        {"sb16", 0x80, 0x0C, 0x04},   {"sb16", 0x80, 0x01, 0x01},   {"sb16", 0x80, 0x00, 0x00},
        {"sb16", 0x81, 0x22, 0x22},   {"sb16", 0x81, 0x48, 0x48},   {"sb16", 0x81, 0xFF, 0x21},
        {"sb16", 0x81, 0x04, 0x00},   {"sb16", 0x90, 0x55, 0x0A},   {"sb16", 0x00, 0x00, 0x00},
    };
    for (const MixerCase& c : kCases) {
        SCOPED_TRACE(std::string(c.type) + " register " + std::to_string(c.index));
        DeviceMachine machine(Config(std::string("sbtype=") + c.type + "\n"));
        MixerWrite(c.index, c.value);
        EXPECT_EQ(MixerRead(c.index), c.read);
        // The index port itself returns the last index written.
        EXPECT_EQ(IO_ReadByte(0x224), c.index);
    }
}

TEST(SbMixer, RegistersMoveTheCardsIrqAndDmaAndTheChannelVolume) {
    DeviceMachine machine(Config(""));
    Ready();
    MixerWrite(0x80, 0x02);   // irq 5
    EXPECT_EQ(sb.irq, 5u);
    DeviceMachine::AcknowledgeIrq(5);
    Dsp({0xF2});
    EXPECT_TRUE(DeviceMachine::IrqRequested(5));
    EXPECT_FALSE(DeviceMachine::IrqRequested(7));
    IO_ReadByte(0x22E);
    // The line goes back to 7 because RunTakingIrq7 below watches only that one.
    MixerWrite(0x80, 0x04);
    EXPECT_EQ(sb.irq, 7u);
    // 08h selects 8-bit channel 3 and 40h high channel 6.
    MixerWrite(0x81, 0x08 | 0x40);
    EXPECT_EQ(sb.dma8, 3);
    EXPECT_EQ(sb.hdma, 6);
    // A transfer now runs on channel 3.
    Program8(3, 0x40000, 100, false);
    // C0h with mode 0 is 8-bit mono unsigned, and 0063h stands for 100 bytes, the size programmed
    // on channel 3.
    Dsp({0xD1, 0xC0, 0x00, 0x63, 0x00});
    const std::vector<BlockEnd> ends = RunTakingIrq7(20, 0x22E);
    EXPECT_EQ(ends.size(), 1u);

    SoundChannel* c = MIXER_FindChannel("SB");
    ASSERT_NE(c, nullptr);
    EXPECT_FLOAT_EQ(c->volume_left, 1.0f);
    MixerWrite(0x04, 0x0F);   // dac left 1 (of 31), right 31
    // Dac level 1 lies 30 steps of 1.3 dB below level 31: 39 dB, a factor of about 0.0112.
    EXPECT_NEAR(c->volume_left, std::pow(10.0, -1.3 * 30 / 20), 1e-5);
    EXPECT_FLOAT_EQ(c->volume_right, 1.0f);
    MixerWrite(0x30, 0x80);   // master left 16
    // The master level is a linear factor multiplied onto the dac's: 16 / 31 times 0.0112 is about
    // 0.0058. Only the left side was written, so the right is not touched.
    EXPECT_NEAR(c->volume_left, 16.0 / 31 * std::pow(10.0, -1.3 * 30 / 20), 1e-5);
    // A write to register 0 resets the mixer chip, which brings the volume back to full.
    MixerWrite(0x00, 0x00);
    EXPECT_FLOAT_EQ(c->volume_left, 1.0f);
}

// The setting separates the chip from the host mixer: a program still reads back what it wrote,
// but levels of 0 do not turn the channel down.
TEST(SbMixer, WithSbmixerFalseTheRegistersChangeButNotTheVolume) {
    DeviceMachine machine(Config("sbmixer=false\n"));
    MixerWrite(0x22, 0x00);
    MixerWrite(0x04, 0x00);
    EXPECT_EQ(MixerRead(0x22), 0x00);
    SoundChannel* c = MIXER_FindChannel("SB");
    ASSERT_NE(c, nullptr);
    EXPECT_FLOAT_EQ(c->volume_left, 1.0f);
    EXPECT_FLOAT_EQ(c->volume_right, 1.0f);
}

// ---- configuration ----

struct MatrixRow {
    // latch says whether a write to 388h ends in AdlibCommandLatch, which in these rows happens
    // exactly when no OPL module is created. calls lists the module entry points in the order
    // expected.
    std::string settings, machine;
    SbType type;
    SbOplMode opl;
    std::vector<std::string> calls;
    bool latch, dsp_ports, mixer_ports;
    std::string blaster;   // empty: no line
};

TEST(SbModule, TypeOplModePortsAndBlasterLineFollowTheSettings) {
    // With sbtype unset the card is sb16, except on tandy and cga, where it becomes sbpro2. An
    // OPL2 mode also creates the CMS module, and creates it first. The H field appears only for
    // sb16, and the T number belongs to the type, not to the OPL mode.
    const MatrixRow kRows[] = {
        {"", "svga_s3", SbType::Sb16, SbOplMode::Opl3, {"ADLIB_Create 4"}, false, true, true,
         "SET BLASTER=A220 I7 D1 H5 T6"},
        {"", "tandy", SbType::SbPro2, SbOplMode::Opl3, {"ADLIB_Create 4"}, false, true, true,
         "SET BLASTER=A220 I7 D1 T4"},
        {"", "cga", SbType::SbPro2, SbOplMode::Opl3, {"ADLIB_Create 4"}, false, true, true,
         "SET BLASTER=A220 I7 D1 T4"},
        {"sbtype=sb1\n", "svga_s3", SbType::Sb1, SbOplMode::Opl2, {"CMS_Create", "ADLIB_Create 2"}, false, true,
         false, "SET BLASTER=A220 I7 D1 T1"},
        {"sbtype=sb2\n", "svga_s3", SbType::Sb2, SbOplMode::Opl2, {"CMS_Create", "ADLIB_Create 2"}, false, true,
         false, "SET BLASTER=A220 I7 D1 T3"},
        {"sbtype=sbpro1\n", "vgaonly", SbType::SbPro1, SbOplMode::DualOpl2, {"ADLIB_Create 3"}, false, true, true,
         "SET BLASTER=A220 I7 D1 T2"},
        {"sbtype=sbpro2\noplmode=none\n", "svga_s3", SbType::SbPro2, SbOplMode::None, {}, true, true, true,
         "SET BLASTER=A220 I7 D1 T4"},
        {"oplmode=cms\n", "svga_s3", SbType::Sb16, SbOplMode::Cms, {"CMS_Create"}, true, true, true,
         "SET BLASTER=A220 I7 D1 H5 T6"},
        {"oplmode=opl2\n", "ega", SbType::Sb16, SbOplMode::Opl2, {"CMS_Create", "ADLIB_Create 2"}, false, true,
         true, "SET BLASTER=A220 I7 D1 H5 T6"},
        {"oplmode=dualopl2\n", "svga_s3", SbType::Sb16, SbOplMode::DualOpl2, {"ADLIB_Create 3"}, false, true, true,
         "SET BLASTER=A220 I7 D1 H5 T6"},
        {"sbtype=sb2\noplmode=opl3\n", "svga_s3", SbType::Sb2, SbOplMode::Opl3, {"ADLIB_Create 4"}, false, true,
         false, "SET BLASTER=A220 I7 D1 T3"},
        {"sbtype=gb\n", "svga_s3", SbType::Gb, SbOplMode::Cms, {"CMS_Create"}, true, false, false, ""},
        {"sbtype=none\n", "svga_s3", SbType::None, SbOplMode::None, {}, true, false, false, ""},
        {"sbbase=2a0\nirq=5\ndma=3\nhdma=7\n", "svga_s3", SbType::Sb16, SbOplMode::Opl3, {"ADLIB_Create 4"}, false,
         true, true, "SET BLASTER=A2a0 I5 D3 H7 T6"},
    };
    for (const MatrixRow& r : kRows) {
        SCOPED_TRACE(r.settings + " on " + r.machine);
        module_calls.clear();
        {
            // The inner block exists so that the machine is destroyed at its end and the teardown
            // calls can be checked after it.
            DeviceMachine machine(Config(r.settings, "", "machine=" + r.machine + "\n"));
            const uint32_t b = r.settings.find("2a0") != std::string::npos ? 0x2A0 : 0x220;
            EXPECT_EQ(sb.type, r.type);
            EXPECT_EQ(sb.opl_mode, r.opl);
            EXPECT_EQ(module_calls, r.calls);
            // The latch is a global and may hold a value from an earlier row, so it is cleared
            // before the write.
            AdlibCommandLatch = 0;
            IO_WriteByte(0x388, 0x5A);
            EXPECT_EQ(AdlibCommandLatch, r.latch ? 0x5A : 0x00);
            // The Game Blaster's read handler covers all 16 ports; b + 8 is the OPL's.
            const bool gb = r.type == SbType::Gb;
            const bool opl = r.opl == SbOplMode::Opl2 || r.opl == SbOplMode::DualOpl2 || r.opl == SbOplMode::Opl3;
            // Reset, read data, write, and the two status and acknowledge ports belong to the DSP;
            // cards without one leave them unclaimed unless the Game Blaster covers them.
            for (uint32_t off : {6u, 0xAu, 0xCu, 0xEu, 0xFu}) EXPECT_EQ(Claimed(b + off), r.dsp_ports || gb) << off;
            EXPECT_EQ(Claimed(b + 4), r.mixer_ports || gb);
            EXPECT_EQ(Claimed(b + 5), r.mixer_ports || gb);
            EXPECT_EQ(Claimed(b + 8), opl || gb);
            const std::string autoexec = AUTOEXEC_FileText();
            if (r.blaster.empty()) {
                EXPECT_EQ(autoexec.find("BLASTER"), std::string::npos);
            } else {
                EXPECT_NE(autoexec.find(r.blaster + "\r\n"), std::string::npos) << autoexec;
            }
            // The ones make sure that the call really stores something: with no card it must
            // return false and also set the three values to 0.
            uint16_t got_base = 1;
            uint8_t irq = 1, dma = 1;
            EXPECT_EQ(SBLASTER_GetAddress(got_base, irq, dma), r.type != SbType::None);
            if (r.type == SbType::None) {
                EXPECT_EQ(got_base + irq + dma, 0);
            } else {
                EXPECT_EQ(got_base, b);
                EXPECT_EQ(irq, b == 0x2A0 ? 5 : 7);
                EXPECT_EQ(dma, b == 0x2A0 ? 3 : 1);
            }
            // Drops the creation calls so that the list after the block holds only what teardown
            // adds.
            module_calls.clear();
        }
        // Teardown mirrors the OPL mode and runs the CMS module before the OPL one, the same order
        // as at creation.
        std::vector<std::string> teardown;
        if (r.opl == SbOplMode::Cms || r.opl == SbOplMode::Opl2) teardown.push_back("CMS_Teardown");
        if (r.opl == SbOplMode::Opl2 || r.opl == SbOplMode::DualOpl2 || r.opl == SbOplMode::Opl3)
            teardown.push_back("ADLIB_Teardown");
        EXPECT_EQ(module_calls, teardown);
    }
}

TEST(SbModule, TheBlasterLineComesBeforeTheAutoexecSectionAndAfterEchoOff) {
    DeviceMachine machine(Config("", "", "") + "[autoexec]\necho off\nrem game\n");
    // The card's line ends in CR LF and sits behind the leading "@echo off", so the variable is
    // set before anything the user wrote. The user's own line break is kept as it was.
    EXPECT_EQ(AUTOEXEC_FileText(), "@echo off\r\nSET BLASTER=A220 I7 D1 H5 T6\r\necho off\nrem game\r\n");
}

TEST(SbModule, ARunTimeChangeRebuildsTheCardAndItsLine) {
    DeviceMachine machine(Config(""));
    EXPECT_NE(AUTOEXEC_FileText().find("SET BLASTER=A220 I7 D1 H5 T6"), std::string::npos);
    ResetDsp();
    Program8(1, 0x40000, 1000, false);
    // The transfer is still running when the settings change, so the teardown has a live DMA
    // channel to let go of.
    Dsp({0xC0, 0x00, 0xE7, 0x03});
    module_calls.clear();
    Section_prop* sec = machine.Settings("sblaster");
    // The old card is taken down before the new line is parsed and then built again from it. Both
    // steps show up in the call list checked below.
    sec->RunDestroyFunctions(false);
    sec->ParseLine("sbtype=sbpro1");
    sec->RunInitFunctions(false);
    EXPECT_EQ(module_calls, (std::vector<std::string>{"ADLIB_Teardown", "ADLIB_Create 3"}));
    EXPECT_EQ(sb.type, SbType::SbPro1);
    const std::string text = AUTOEXEC_FileText();
    EXPECT_EQ(text.find("T6"), std::string::npos);
    EXPECT_NE(text.find("SET BLASTER=A220 I7 D1 T2"), std::string::npos);
    // The old transfer's channel no longer reaches the card.
    IO_WriteByte(0x0A, 5);
    IO_WriteByte(0x0A, 1);
    EXPECT_EQ(sb.dsp_mode, DspMode::None);
    EXPECT_EQ(DMA_Channel(1)->notify, nullptr);
}

// ---- inputs that used to break ----

TEST(SbFaults, HighRatesAndLongReadsGoThroughTheBufferInPieces) {
    DeviceMachine machine(Config(""));
    Ready();
    Program8(1, 0x40000, 60000, false);
    // The time constant FFh divides by 1, hence 1000000 Hz, and EA5Fh is 59999, one less than the
    // bytes. Three milliseconds are 3000 bytes, which masking then reads in one request.
    Dsp({0xD1, 0x40, 0xFF, 0x14, 0x5F, 0xEA});   // 1,000,000 Hz, 60000 bytes
    EXPECT_EQ(sb.rate, 1000000u);
    EXPECT_EQ(sb.minimum, 3000u);
    DeviceMachine::Advance(10.5);
    const uint64_t before = sb.remaining;
    IO_WriteByte(0x0A, 5);
    EXPECT_EQ(before - sb.remaining, 3000u);
    EXPECT_EQ(sb.dsp_mode, DspMode::DmaMasked);

    // 16-bit stereo through the 8-bit channel at the highest rate: 4 bytes a frame, in pieces.
    ResetDsp();
    MixerWrite(0x81, 0x02);
    Program8(1, 0x40000, 65536, false);
    // FFFFh is 65535 frames a second, so 32768 bytes at 4 a frame last 125 ms. The 50 ms here and
    // the 100 ms below together cover the end.
    Dsp({0x41, 0xFF, 0xFF, 0xB0, 0x30, 0xFF, 0x3F});   // 16384 samples, 32768 bytes
    EXPECT_EQ(sb.dma_mode, SbDmaMode::Pcm16Aliased);
    EXPECT_EQ(sb.total, 32768u);
    DeviceMachine::Advance(50);
    // True only for 0 to 3, so less than one whole frame is ever carried over.
    EXPECT_EQ(sb.leftover % 4, sb.leftover);
    const std::vector<BlockEnd> ends = RunTakingIrq7(100, 0x22F);
    EXPECT_EQ(ends.size(), 1u);
}

TEST(SbDsp, DirectDacSamplesAreHeardAtThePaceTheyAreWritten) {
    ScratchDir dir;
    DeviceMachine machine(Config("", dir.path()));
    Ready();
    Dsp({0xD1});
    CAPTURE_ToggleWave(true);
    // 8000 writes a second, four high then four low: 1 kHz.
    const double t0 = PIC_CurrentMs();
    for (int i = 0; i < 1600; ++i) {
        // Bit 2 of the counter changes after four writes, so a full swing takes eight writes, or 1
        // ms.
        Dsp({0x10, static_cast<uint8_t>((i & 4) ? 0x40 : 0xC0)});
        // The target is counted from t0, not from the previous write, so the time spent in port
        // accesses does not add up and lower the pitch.
        DeviceMachine::AdvanceTo(t0 + 0.125 * (i + 1));   // port writes take time of their own
    }
    CAPTURE_ToggleWave(true);
    const WaveFile w = LastWave(dir);
    ASSERT_TRUE(w.ok);
    EXPECT_NEAR(WAVE_Frequency(w.left, w.rate), 1000.0, 10.0);
    EXPECT_EQ(WAVE_Peak(w.left), 64 * 256);
}

TEST(SbFaults, TheDacBufferHoldsAtMost512) {
    DeviceMachine machine(Config(""));
    // Puts the burst between two millisecond ticks, so the mixer cannot empty the buffer while it
    // fills.
    DeviceMachine::Advance(2.5);
    for (int i = 0; i < 300; ++i) Dsp({0x10, static_cast<uint8_t>(i)});
    // 300 writes are enough to reach the limit, because one write stores more than one entry; what
    // does not fit is dropped.
    EXPECT_EQ(sb.dac_used, 512u);
    EXPECT_EQ(sb.dsp_mode, DspMode::Dac);
    DeviceMachine::Advance(1);
    EXPECT_EQ(sb.dac_used, 0u);
    // The first tick empties the buffer. A further millisecond without writes ends direct mode.
    DeviceMachine::Advance(1);
    EXPECT_EQ(sb.dsp_mode, DspMode::None);
}

TEST(SbFaults, LowSb16RatesAreRaisedTo4000) {
    // 0F9Fh is 3999 and is raised to 4000, while 0FA0h and 0FA1h are 4000 and 4001 and pass
    // unchanged, so the limit is pinned from both sides.
    const struct { uint8_t hi, lo; uint64_t rate; } kRates[] = {
        {0x00, 0x00, 4000}, {0x0F, 0x9F, 4000}, {0x0F, 0xA0, 4000}, {0x0F, 0xA1, 4001}, {0xAC, 0x44, 44100}};
    DeviceMachine machine(Config(""));
    DeviceMachine::Advance(2);
    for (const auto& r : kRates) {
        Dsp({0x41, r.hi, r.lo});
        EXPECT_EQ(sb.rate, r.rate);
        // The 42h rate goes through the same lower limit as 41h.
        Dsp({0x42, r.hi, r.lo});
        EXPECT_EQ(sb.rate, r.rate);
    }
    // Silence of 4 samples at 4000 Hz: 1 ms.
    Dsp({0x41, 0x00, 0x00, 0x80, 0x03, 0x00});
    const double t0 = PIC_CurrentMs();
    // The tolerance is just above one polling step of 0.05 ms, which is the precision the helper
    // can offer.
    ExpectOneEndAt(RunTakingIrq7(3, 0x22E), t0 + 1.0, 0.06);
}

TEST(SbFaults, TheLowest40hRateEndsASilentAdpcmBlock) {
    // The lowest 40h rate with the speaker off on an older card ends its silent block too.
    DeviceMachine machine(Config("sbtype=sbpro2\n"));
    Ready();
    Program8(1, 0x40000, 100, false);
    const double t0 = PIC_CurrentMs();
    // 1000000 / 256 is 3906 samples a second. A byte holds four 2-bit samples, so 976 bytes a
    // second are used and 100 bytes last about 102.5 ms.
    Dsp({0x40, 0x00, 0x16, 0x63, 0x00});   // 3906 Hz, 2-bit ADPCM: 100 bytes, 400 samples
    EXPECT_EQ(sb.units_per_second, 976u);
    // Three milliseconds at 976 a second are 2.9 bytes, cut to 2. The count has to stay above zero
    // for the block to move on.
    EXPECT_EQ(sb.minimum, 2u);
    ExpectOneEndAt(RunTakingIrq7(150, 0x22E), t0 + 100.0 * 1000 / 976);
}

TEST(SbFaults, CommandsWithoutAnEightBitChannelAreIgnored) {
    // Two ways to have no 8-bit channel: on the first machine mixer register 81h is cleared at run
    // time, on the second the setting names channel 5, which is a 16-bit one.
    const char* kConfigs[] = {"", "dma=5\n"};
    const char* kMachines[] = {"svga_s3", "cga"};
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(kMachines[k]);
        DeviceMachine machine(Config(kConfigs[k], "", std::string("machine=") + kMachines[k] + "\n"));
        ResetDsp();
        if (k == 0) MixerWrite(0x81, 0x00);   // neither channel
        for (uint8_t cmd : {0x14, 0x16, 0x17, 0x74, 0x75, 0x76, 0x77}) {
            Dsp({cmd, 0x10, 0x00});
            EXPECT_EQ(sb.dsp_mode, DspMode::None) << int{cmd};
        }
        Dsp({0x48, 0x10, 0x00, 0x1C, 0x90, 0x91});
        Dsp({0x24, 0x10, 0x00, 0xE2, 0x55});
        // Only sb16 takes the generic commands with their three parameters; other types would read
        // these bytes differently.
        if (sb.type == SbType::Sb16) Dsp({0xB0, 0x10, 0x10, 0x00, 0xC6, 0x00, 0x10, 0x00});
        EXPECT_EQ(sb.dsp_mode, DspMode::None);
        EXPECT_EQ(sb.dma_mode, SbDmaMode::None);
        DeviceMachine::Advance(5);
        // An ignored command must not have attached itself to a DMA channel, or a later unmask
        // would start it.
        for (unsigned ch = 0; ch < 4; ++ch) EXPECT_EQ(DMA_Channel(ch)->notify, nullptr);
        // The single AAh shows that the parameters of the ignored commands were still consumed and
        // that none of them left an answer behind.
        Dsp({0xE0, 0x55});
        EXPECT_EQ(Answers(), std::vector<uint8_t>{0xAA});
    }
}

TEST(SbFaults, EveryCommandWithAnyParametersLeavesTheCardSound) {
    for (const char* type : {"sb1", "sbpro1", "sb2", "sbpro2", "sb16"}) {
        SCOPED_TRACE(type);
        DeviceMachine machine(Config(std::string("sbtype=") + type + "\n"));
        Program8(1, 0x40000, 65536, true);
        Program16(5, 0x60000, 65536, true);
        // A fixed seed makes the byte sequence the same in each run, so a failure can be repeated.
        uint32_t seed = 12345;
        // The second round starts from whatever state the first one left behind, which a single
        // pass from a fresh reset would not reach.
        for (int round = 0; round < 2; ++round) {
            for (unsigned cmd = 0; cmd < 256; ++cmd) {
                IO_WriteByte(0x22C, cmd);
                // Three bytes follow a command whatever it takes, so those beyond its parameters
                // are read as commands themselves.
                for (int i = 0; i < 3; ++i) {
                    seed = seed * 1103515245 + 12345;
                    IO_WriteByte(0x22C, (seed >> 16) & 0xFF);
                }
                // Index and value come from different bits of the seed. Such writes can move the
                // card's interrupt line and DMA channels or reset the mixer while a transfer is
                // running.
                MixerWrite(static_cast<uint8_t>(seed >> 8), static_cast<uint8_t>(seed >> 20));
                DeviceMachine::Advance(0.2);
                // Both acknowledge ports are read so that a pending bit does not hold back the
                // interrupts of later commands.
                IO_ReadByte(0x22E);
                IO_ReadByte(0x22F);
                EXPECT_LE(sb.queue_used, 64u);
                EXPECT_LE(sb.dac_used, 512u);
            }
        }
        // Gives transfers still under way time to go on before the reset. After it the card must
        // answer E0h with one inverted byte and nothing else.
        DeviceMachine::Advance(100);
        ResetDsp();
        Dsp({0xE0, 0x55});
        EXPECT_EQ(Answers(), std::vector<uint8_t>{0xAA});
    }
}

}   // namespace
