// The Gravis Ultrasound through its ports and the real 8237 and PIC: where the card exists and
// what it writes to AUTOEXEC.BAT, uploads by port and by DMA, voice pitch heard in a wave
// capture, the loop and ramp walks frame by frame, voice, timer and DMA interrupts, panning, the
// IRQ/DMA select latch, and the inputs that used to read outside the sample memory or divide by
// zero.
#include "sound/gus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "chipset/device_support.h"
#include "chipset/dma.h"
#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "cmdshell/shell.h"
#include "machine/config_support.h"
#include "sound/capture.h"
#include "sound/dma_support.h"
#include "sound/gus_support.h"
#include "sound/mixer.h"
#include "sound/sblaster.h"
#include "sound/wave_support.h"

namespace {

std::string Config(const std::string& gus = "", const std::string& dir = "", const std::string& velmor = "") {
    return "[velmor]\n" + (dir.empty() ? std::string() : "captures=" + dir + "\n") + velmor +
           "[mixer]\nnosound=true\nprebuffer=0\n[sblaster]\nsbtype=none\noplmode=none\n[gus]\ngus=true\n" + gus;
}

using namespace gus_ports;

uint16_t Read16(uint8_t r) {
    IO_WriteByte(P + 0x103, r);
    return IO_ReadWord(P + 0x104);
}
uint8_t Read8(uint8_t r) {
    IO_WriteByte(P + 0x103, r);
    return IO_ReadByte(P + 0x105);
}
void Voice(uint8_t n) { IO_WriteByte(P + 0x102, n); }
void Poke(uint32_t at, uint8_t v) {
    Reg16(0x43, at & 0xFFFF);
    Reg8(0x44, static_cast<uint8_t>(at >> 16));
    IO_WriteByte(P + 0x107, v);
}
uint8_t Peek(uint32_t at) {
    Reg16(0x43, at & 0xFFFF);
    Reg8(0x44, static_cast<uint8_t>(at >> 16));
    return IO_ReadByte(P + 0x107);
}
// The reset runs on bit 0 of the register data, so a word write.
void ResetCard(uint8_t voices_minus_one = 13) {
    Reg16(0x4C, 0x0001);
    Reg8(0x0E, 0xC0 | voices_minus_one);
}

bool Claimed(uint32_t port) {
    const IO_ReadProc p = IO_ReadProcAt(port, 0);
    return p != IO_SplitRead && p != IO_ReadAllOnes;
}

// A voice of samples first..last (sample numbers) with the given controls, at full volume.
void SetVoice(uint8_t n, uint32_t start, uint32_t end, uint32_t at, uint16_t frequency, uint8_t wave_control,
              uint8_t ramp_control = 0x03) {
    Voice(n);
    Reg8(0x00, 0x03);
    Address(0x02, start);
    Address(0x04, end);
    Address(0x0A, at);
    Reg16(0x01, frequency);
    Reg16(0x09, 0xFFF0);
    Reg8(0x0C, 0);
    Reg8(0x0D, ramp_control);
    Reg8(0x00, wave_control);
}

// ---- presence ----

TEST(GusCard, ExistsOnEgaAndVgaWithItsAutoexecLines) {
    struct Row {
        const char* name;
        std::string gus, machine;
        bool present;
        const char* line;
        uint32_t base;
    } kRows[] = {
        {"defaults on vga", "", "", true, "SET ULTRASND=240,3,3,5,5\r\nSET ULTRADIR=C:\\ULTRASND\r\n", 0x240},
        {"other resources on ega", "gusbase=2a0\ngusirq=11\ngusdma=6\nultradir=D:\\GUS\n", "machine=ega\n", true,
         "SET ULTRASND=2a0,6,6,11,11\r\nSET ULTRADIR=D:\\GUS\r\n", 0x2A0},
        {"tandy", "", "machine=tandy\n", false, nullptr, 0x240},
        {"cga", "", "machine=cga\n", false, nullptr, 0x240},
        {"switched off", "gus=false\n", "", false, nullptr, 0x240},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        DeviceMachine machine(Config(r.gus, "", r.machine));
        const std::string autoexec = AUTOEXEC_FileText();
        EXPECT_EQ(Claimed(r.base + 0x103), r.present);
        EXPECT_EQ(Claimed(r.base + 0x107), r.present);
        EXPECT_EQ(MIXER_FindChannel("GUS") != nullptr, r.present);
        if (r.present) {
            EXPECT_NE(autoexec.find(r.line), std::string::npos) << autoexec;
            // The reset left the latch at 55h, readable at 2XAh.
            EXPECT_EQ(IO_ReadByte(r.base + 0x0A), 0x55);
            IO_WriteByte(r.base + 0x08, 0x3C);
            EXPECT_EQ(IO_ReadByte(r.base + 0x0A), 0x3C);
            EXPECT_EQ(AdlibCommandLatch, 0x3C);
        } else {
            EXPECT_EQ(autoexec.find("ULTRASND"), std::string::npos) << autoexec;
        }
    }
}

// ---- uploads ----

TEST(GusMemory, PortUploadReadsBackAndNothingLivesPastOneMegabyte) {
    DeviceMachine machine(Config());
    ResetCard();
    for (uint32_t at : {0x00000u, 0x12345u, 0xFFFFFu}) {
        Poke(at, static_cast<uint8_t>(at ^ 0xA5));
        EXPECT_EQ(Peek(at), static_cast<uint8_t>(at ^ 0xA5)) << at;
    }
    Poke(0x100000, 0x77);
    EXPECT_EQ(Peek(0x100000), 0);
    EXPECT_EQ(gus_state.memory[GUS_MEMORY], 0);   // the guard stays zero
    EXPECT_EQ(Peek(0x000000), 0xA5);              // no wrap onto the start
    // The DMA address reads back; a register without a read gives the data just selected (0).
    Reg16(0x42, 0xBEEF);
    EXPECT_EQ(Read16(0x42), 0xBEEF);
    EXPECT_EQ(Read16(0x43), 0);
}

TEST(GusDma, UploadsWithTheSignFlipAndRaisesItsInterrupt) {
    struct Row {
        const char* name;
        unsigned channel;
        uint8_t control;   // bit 0 start, 5 irq, 6 16-bit data, 7 flip
        uint32_t dram;     // byte position
        uint32_t bytes;
        uint32_t moved;    // bytes that fit
    } kRows[] = {
        {"8-bit as it is", 1, 0x21, 0x20000, 64, 64},
        {"8-bit flipped", 1, 0xA1, 0x20000, 64, 64},
        {"16-bit flipped on an 8-bit channel", 1, 0xE1, 0x20000, 64, 64},
        {"16-bit flipped on channel 5", 5, 0xE1, 0x30000, 64, 64},
        {"without its interrupt", 3, 0x81, 0x00100, 32, 32},
        {"at the end of the memory", 1, 0x21, 0xFFFF0, 256, 16},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(r.name);
        DeviceMachine machine(Config("gusdma=" + std::to_string(r.channel) + "\n"));
        ResetCard();
        DeviceMachine::AcknowledgeIrq(5);
        uint8_t* ram = MEMORY_HostBase() + 0x50000;
        for (uint32_t i = 0; i < r.bytes; ++i) ram[i] = static_cast<uint8_t>(i * 7 + 1);
        std::fill_n(gus_state.memory + 0xFFF00, 0x100, 0xEE);
        Reg16(0x42, static_cast<uint16_t>(r.dram >> 4));
        Reg8(0x41, 0);
        if (r.channel >= 4) Program16(r.channel, 0x50000, r.bytes / 2, false);
        else Program8(r.channel, 0x50000, r.bytes, false);
        Reg8(0x41, r.control);   // the channel is unmasked already: the transfer runs at once
        for (uint32_t i = 0; i < r.moved; ++i) {
            uint8_t expected = static_cast<uint8_t>(i * 7 + 1);
            if ((r.control & 0x80) && (!(r.control & 0x40) || (i & 1))) expected ^= 0x80;
            ASSERT_EQ(gus_state.memory[r.dram + i], expected) << "byte " << i;
        }
        EXPECT_EQ(gus_state.memory[GUS_MEMORY], 0);
        const bool irq = r.control & 0x20;
        EXPECT_EQ(DeviceMachine::IrqRequested(5), irq);
        EXPECT_EQ(IO_ReadByte(P + 6) & 0x80, irq ? 0x80 : 0);
        EXPECT_EQ(Read8(0x41) & 0x40, irq ? 0x40 : 0);   // reported once, then cleared
        EXPECT_EQ(Read8(0x41) & 0x40, 0);
        EXPECT_EQ(IO_ReadByte(P + 6) & 0x80, 0);
    }
}

TEST(GusDma, DownloadsToTheGuestAndTreatsAMissingChannelAsNoDma) {
    DeviceMachine machine(Config("gusdma=1\n"));
    ResetCard();
    for (uint32_t i = 0; i < 32; ++i) Poke(0x4000 + i, static_cast<uint8_t>(0x40 + i));
    uint8_t* ram = MEMORY_HostBase() + 0x60000;
    std::fill_n(ram, 32, 0);
    Reg16(0x42, 0x400);
    Program8(1, 0x60000, 32, false, true);
    Reg8(0x41, 0x03);
    for (uint32_t i = 0; i < 32; ++i) ASSERT_EQ(ram[i], 0x40 + i) << i;
    EXPECT_FALSE(DMA_Channel(1)->request);   // the notification removed itself
}

TEST(GusDma, ChannelFiveWithoutTheSecondControllerMovesNothing) {
    DeviceMachine machine(Config("gusdma=5\n"));
    ResetCard();
    DMA_DropSecondController();
    ASSERT_EQ(DMA_Channel(5), nullptr);
    Reg16(0x42, 0x100);
    Reg8(0x41, 0x21);
    Reg8(0x49, 0x01);
    EXPECT_EQ(IO_ReadByte(P + 6) & 0x80, 0);
    EXPECT_EQ(gus_state.memory[0x1000], 0);
}

// ---- voices ----

WaveFile LastWave(const ScratchDir& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".wav") return WAVE_Read(e.path().string());
    return WaveFile{};
}

TEST(GusVoice, PitchFollowsTheFrequencyRegisterAndTheActiveVoices) {
    struct Row {
        uint8_t voices_minus_one;   // register 0Eh
        bool bits16;
        uint16_t frequency;
        uint32_t base;
    } kRows[] = {
        {0, false, 1024, 44100},   // raised to 14 voices; one sample a frame
        {13, true, 2048, 44100},
        {31, false, 2048, 19293},
        {19, true, 3000, 30870},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(std::to_string(r.voices_minus_one) + " / " + std::to_string(r.frequency));
        ScratchDir dir;
        DeviceMachine machine(Config("", dir.path()));
        DeviceMachine::Advance(2);
        ResetCard(r.voices_minus_one);
        EXPECT_EQ(gus_state.base_frequency, r.base);
        EXPECT_EQ(gus_state.active_voices, std::max(14, r.voices_minus_one + 1));
        // One period of a sine, 100 samples, at 256 in memory.
        for (int i = 0; i < 100; ++i) {
            const int v = static_cast<int>(std::lround(20000 * std::sin(2 * M_PI * i / 100)));
            if (r.bits16) {
                Poke(512 + 2 * i, static_cast<uint8_t>(v & 0xFF));
                Poke(513 + 2 * i, static_cast<uint8_t>((v >> 8) & 0xFF));
            } else {
                Poke(256 + i, static_cast<uint8_t>(v >> 8));
            }
        }
        SetVoice(3, 256, 356, 256, r.frequency, r.bits16 ? 0x0C : 0x08);
        CAPTURE_ToggleWave(true);
        DeviceMachine::Advance(300);
        CAPTURE_ToggleWave(true);
        const WaveFile w = LastWave(dir);
        ASSERT_TRUE(w.ok);
        // A 100-sample period at (frequency / 1024) samples per cycle of the base frequency.
        const double hz = (r.frequency >> 1) / 512.0 * r.base / 100.0;
        EXPECT_NEAR(WAVE_Frequency(w.left, w.rate), hz, hz * 0.01);
        EXPECT_GT(WAVE_Peak(w.left), 8000);
    }
}

// The position after frames of a voice rendered directly.
struct WalkRow {
    const char* name;
    uint32_t start, end, at;
    uint16_t frequency;   // 3072: three samples a frame at 14 voices
    uint8_t control;
    int frames;
    uint32_t position;    // sample number
    uint8_t control_after;
    bool irq;
};

TEST(GusVoice, LoopTableWalksFrameByFrame) {
    const WalkRow kRows[] = {
        {"one-shot stops at its end", 10, 20, 10, 3072, 0x00, 5, 20, 0x01, false},
        {"one-shot with its interrupt", 10, 20, 10, 3072, 0x20, 5, 20, 0x21, true},
        {"loop wraps by the overshoot", 10, 20, 10, 3072, 0x28, 4, 12, 0x28, true},
        {"loop lands on the start at an exact end", 10, 20, 10, 3072, 0x08, 10, 10, 0x08, false},
        {"bidirectional turns at the end", 10, 20, 10, 3072, 0x18, 4, 18, 0x58, false},
        {"bidirectional turns back at the start", 10, 20, 10, 3072, 0x18, 7, 11, 0x18, false},
        {"decreasing one-shot stops at its start", 10, 20, 20, 3072, 0x40, 4, 10, 0x41, false},
        {"decreasing loop wraps from the end", 10, 20, 20, 3072, 0x48, 4, 18, 0x48, false},
        {"slow step moves two thirds of a sample", 10, 200, 10, 682, 0x00, 30, 29, 0x00, false},
    };
    for (const WalkRow& r : kRows) {
        SCOPED_TRACE(r.name);
        DeviceMachine machine(Config());
        ResetCard();
        SetVoice(0, r.start, r.end, r.at, r.frequency, r.control);
        GUS_Render(static_cast<uint64_t>(r.frames));
        const GusVoice& v = gus_state.voices[0];
        EXPECT_EQ(v.wave_address >> 11, r.position);
        EXPECT_EQ(v.wave_control, r.control_after);
        EXPECT_EQ((gus_state.wave_irq & 1) != 0, r.irq);
        EXPECT_EQ(Read8(0x80) & 0x80, r.irq ? 0x80 : 0);
    }
}

TEST(GusVoice, RampEndInterruptAndEachReadOf8FhReportsOneVoice) {
    DeviceMachine machine(Config());
    ResetCard();
    DeviceMachine::AcknowledgeIrq(5);
    // Voices 2 and 5 ramp up from 10h to 20h at rate 3Fh: 63 units of 1/1024 a frame, so they
    // reach the end in the fifth frame.
    for (uint8_t n : {2, 5}) {
        Voice(n);
        Reg8(0x07, 0x10);
        Reg8(0x08, 0x20);
        Reg16(0x09, 0x1000);
        Reg8(0x06, 0x3F);
        Reg8(0x0D, 0x20);
    }
    EXPECT_EQ(gus_state.voices[2].ramp_step, 63u * 1024);
    GUS_Render(64);
    EXPECT_EQ(gus_state.ramp_irq, (1u << 2) | (1u << 5));
    EXPECT_EQ(gus_state.voices[2].ramp_control & 0x01, 0x01);
    EXPECT_EQ(gus_state.voices[2].ramp_volume, 0x20u << 14);
    EXPECT_EQ(IO_ReadByte(P + 6) & 0x60, 0x40);
    EXPECT_TRUE(DeviceMachine::IrqRequested(5));
    EXPECT_EQ(Read8(0x8F), 0x20 | 0x80 | 2);   // ramp bit set (40h clear), wave bit clear (80h)
    EXPECT_EQ(IO_ReadByte(P + 6) & 0x40, 0x40);
    EXPECT_EQ(Read8(0x8F), 0x20 | 0x80 | 5);
    EXPECT_EQ(IO_ReadByte(P + 6) & 0x60, 0x00);
    EXPECT_EQ(Read8(0x8F) & 0xC0, 0xC0);   // nothing left
    EXPECT_EQ(gus_state.ramp_irq, 0u);
}

TEST(GusVoice, PanPositionsAttenuateBySideAndTheVolumeIndexStaysInTheTable) {
    DeviceMachine machine(Config());
    ResetCard();
    Voice(0);
    Reg16(0x09, 0xFFF0);
    struct Pan { uint8_t position; int32_t left, right; } kPans[] = {{0, 8192, 8192}, {15, 8192, 8192}};
    for (const Pan& p : kPans) {
        Reg8(0x0C, p.position);
        EXPECT_EQ(gus_state.voices[0].volume_left, p.left);
        EXPECT_EQ(gus_state.voices[0].volume_right, p.right);
    }
    Reg8(0x0C, 1);
    const GusVoice& v = gus_state.voices[0];
    EXPECT_EQ(v.pan_right, 512083u);
    EXPECT_EQ(v.pan_left, static_cast<uint32_t>(-128.0 * std::log2(14.0 / 15.0) * 1024.0));
    // About 500 steps of 1.002709201 down from 8192 on the right; the left barely moves.
    const auto level = [](uint32_t pan) {
        return 8192.0 / std::pow(1.002709201, 4095 - ((4095 * 1024 - pan) >> 10));
    };
    EXPECT_NEAR(v.volume_right, level(v.pan_right), 1.0);
    EXPECT_NEAR(v.volume_left, level(v.pan_left), 1.0);
    EXPECT_LT(v.volume_right, 2200);
    EXPECT_GT(v.volume_left, 7900);

    // A looping ramp whose step is wider than its span climbs past entry 4095.
    Reg8(0x0C, 0);
    Reg8(0x07, 0xFE);
    Reg8(0x08, 0xFF);
    Reg16(0x09, 0xFE00);
    Reg8(0x06, 0x3F);
    Reg8(0x0D, 0x08);
    for (int i = 0; i < 40; ++i) {
        GUS_Render(1);
        ASSERT_EQ(v.volume_left, 8192) << i;
    }
    EXPECT_GT(v.ramp_volume, 4096u << 10);
    // A decreasing loop walks below its start without wrapping the index.
    Reg8(0x07, 0x00);
    Reg8(0x08, 0x01);
    Reg16(0x09, 0x0100);
    Reg8(0x0D, 0x48);
    GUS_Render(200);
    EXPECT_EQ(v.volume_left, 0);
}

// ---- timers and the select latch ----

TEST(GusTimers, Tick80And320MicrosecondsAndInterrupt) {
    DeviceMachine machine(Config());
    ResetCard();
    DeviceMachine::AcknowledgeIrq(5);
    Reg8(0x46, 0xFF);   // 80 us
    Reg8(0x47, 0xFF);   // 320 us
    Reg8(0x45, 0x04);   // timer 1 interrupts
    IO_WriteByte(P + 9, 0x03);
    const std::vector<double> t = DeviceMachine::IrqTimes(5, 2.0, 0.001);
    ASSERT_GE(t.size(), 20u);
    for (size_t i = 1; i < t.size(); ++i) {
        const double gap = t[i] - t[i - 1];
        EXPECT_NEAR(gap, 0.080, 0.002) << i;
    }
    EXPECT_EQ(IO_ReadByte(P + 8), 0x80 | 0x40 | 0x20 | 0x04);
    IO_WriteByte(P + 9, 0x80);   // clears both reached flags only
    EXPECT_EQ(IO_ReadByte(P + 8), 0x04);
    Reg8(0x45, 0x08);   // now timer 2 only: status bit 2 goes
    IO_ReadByte(P + 6);
    EXPECT_EQ(IO_ReadByte(P + 6) & 0x0C, 0);
    const std::vector<double> t2 = DeviceMachine::IrqTimes(5, 3.0, 0.001);
    ASSERT_GE(t2.size(), 8u);
    for (size_t i = 1; i < t2.size(); ++i) EXPECT_NEAR(t2[i] - t2[i - 1], 0.320, 0.002) << i;
    EXPECT_EQ(IO_ReadByte(P + 6) & 0x08, 0x08);
    IO_WriteByte(P + 9, 0x60);   // both stopped and masked
    DeviceMachine::Advance(1);
    IO_WriteByte(P + 9, 0x80);
    EXPECT_EQ(IO_ReadByte(P + 8) & 0x60, 0);
    EXPECT_EQ(DeviceMachine::IrqTimes(5, 2.0).size(), 0u);
}

TEST(GusSelect, TheLatchTakesOneWriteAfterMixControl) {
    struct Row { uint8_t mix, value; uint8_t irq, dma; } kRows[] = {
        {0x48, 1, 2, 3}, {0x48, 2, 5, 3}, {0x48, 5, 11, 3}, {0x48, 7, 15, 3}, {0x48, 0, 5, 3},
        {0x08, 0, 5, 3}, {0x08, 1, 5, 1}, {0x08, 4, 5, 6}, {0x08, 6, 5, 3},
    };
    for (const Row& r : kRows) {
        SCOPED_TRACE(std::to_string(r.mix) + " " + std::to_string(r.value));
        DeviceMachine machine(Config());
        ResetCard();
        IO_WriteByte(P + 0x0B, 3);   // no change flag yet: ignored
        EXPECT_EQ(gus_state.irq1, 5);
        EXPECT_EQ(gus_state.dma1, 3);
        IO_WriteByte(P, r.mix);
        IO_WriteByte(P + 0x0B, r.value);
        IO_WriteByte(P + 0x0B, 4);   // the flag is spent
        EXPECT_EQ(gus_state.irq1, r.irq);
        EXPECT_EQ(gus_state.dma1, r.dma);
    }
}

// ---- output ----

TEST(GusOutput, ThirtyTwoLoudVoicesClipAndLowerTheGainWithoutWrapping) {
    ScratchDir dir;
    DeviceMachine machine(Config("", dir.path()));
    EXPECT_EQ(GUS_AutoAmp, 512);   // whatever an earlier machine did
    DeviceMachine::Advance(2);
    ResetCard(31);
    for (uint32_t i = 0; i < 202; ++i) Poke(i, (i & 1) ? 0x7F : 0xFF);   // 7FFFh
    for (uint8_t n = 0; n < 32; ++n) SetVoice(n, 0, 100, 0, 1024, 0x0C);
    CAPTURE_ToggleWave(true);
    DeviceMachine::Advance(50);
    CAPTURE_ToggleWave(true);
    const WaveFile w = LastWave(dir);
    ASSERT_TRUE(w.ok);
    ASSERT_GT(w.left.size(), 1000u);
    // Past the first millisecond the output stays at the top: never a wrapped negative sum.
    const std::vector<int16_t> later(w.left.begin() + 100, w.left.end());
    EXPECT_GE(*std::min_element(later.begin(), later.end()), 16000);
    EXPECT_GE(GUS_AutoAmp, 16);
    EXPECT_LT(GUS_AutoAmp, 40);
}

// ---- inputs that used to fault ----

TEST(GusFaults, ReadsStayInTheMemoryAndRateZeroIsHeld) {
    DeviceMachine machine(Config("gusrate=0\n"));
    EXPECT_EQ(gus_state.rate, 8000u);
    ResetCard();
    std::fill_n(gus_state.memory, GUS_MEMORY, 0x7F);
    // 8-bit voice passing 0 downwards with the stop suppressed by ramp bit 2.
    SetVoice(0, 0, 10, 2, 1024, 0x40, 0x07);
    EXPECT_EQ(gus_state.voices[0].wave_step, 11289u);   // 44100 / 8000 samples a frame
    // 16-bit voice at the last sample of memory, interpolating into the guard.
    SetVoice(1, 0, 0xFFFFF, 0xFFFFF, 100, 0x04, 0x07);
    // 8-bit voice past 1 MB upwards with the stop suppressed.
    SetVoice(2, 0xFFFF0, 0xFFFFF, 0xFFFF8, 4000, 0x00, 0x07);
    GUS_Render(GUS_MAX_FRAMES);
    EXPECT_EQ(gus_state.voices[0].wave_control & 0x01, 0);
    EXPECT_GT(gus_state.voices[0].wave_address, 0xF0000000u);   // walked below 0 and wrapped
    EXPECT_EQ(gus_state.memory[GUS_MEMORY], 0);
    EXPECT_EQ(gus_state.memory[GUS_MEMORY + 3], 0);
    GUS_Render(5000);   // one buffer at most
}

}   // namespace
