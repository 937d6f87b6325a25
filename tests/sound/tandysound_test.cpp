// The Tandy sound through its ports and the real 8237 and PIC: where it exists per machine,
// sound card and setting; the generator's registers, pitches, silence, noise and idle switch-off;
// the DAC's rate, block-end interrupt and held last sample.
#include "sound/tandysound.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "chipset/device_support.h"
#include "chipset/dma.h"
#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "machine/config_support.h"
#include "sound/capture.h"
#include "sound/mixer.h"
#include "sound/wave_support.h"

namespace {

// The speaker text goes last so that its lines land in the [speaker] section; each of them needs
// its own newline. An empty dir leaves the captures line out, for tests that record nothing.
std::string Config(const std::string& machine, const std::string& speaker, const std::string& sbtype = "none",
                   const std::string& dir = "") {
    return "[velmor]\nmachine=" + machine + "\n" + (dir.empty() ? std::string() : "captures=" + dir + "\n") +
           "[mixer]\nnosound=true\nprebuffer=0\n[sblaster]\nsbtype=" + sbtype + "\n[speaker]\n" + speaker;
}

// Looks the handler up instead of writing to the port, so asking does not disturb the device
// behind it.
bool WriteClaimed(uint32_t port) { return IO_WriteProcAt(port, 0) != IO_SplitWrite && IO_WriteProcAt(port, 0) != IO_WriteNothing; }
bool ReadClaimed(uint32_t port) { return IO_ReadProcAt(port, 0) != IO_SplitRead && IO_ReadProcAt(port, 0) != IO_ReadAllOnes; }

// Takes the first .wav the iteration yields, and that order is unspecified, so the directory
// should hold one capture. With none the default WaveFile comes back, whose false ok the callers
// assert on.
WaveFile LastWave(const ScratchDir& dir) {
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().extension() == ".wav") return WAVE_Read(e.path().string());
    return WaveFile{};
}

// What the mixer puts out over the next ms milliseconds.
WaveFile Record(const ScratchDir& dir, double ms) {
    CAPTURE_ToggleWave(true);
    DeviceMachine::Advance(ms);
    CAPTURE_ToggleWave(true);
    return LastWave(dir);
}

// The generator's output never goes below zero: its pitch is measured about its mean.
double FrequencyAboutMean(const WaveFile& w) {
    // WAVE_Frequency counts steps from below zero to zero or above, and a signal that stays at 0
    // or more has none. Taking the mean off supplies them: a square wave of 0 and 8000 in equal
    // parts becomes -4000 and 4000. The recording must not be empty, as its size is the divisor.
    double mean = 0;
    for (int16_t v : w.left) mean += v;
    mean /= static_cast<double>(w.left.size());
    std::vector<int16_t> centred;
    for (int16_t v : w.left) centred.push_back(static_cast<int16_t>(std::lround(v - mean)));
    return WAVE_Frequency(centred, w.rate);
}

// Sends the period in two bytes, the low four bits with the voice number and then the upper six,
// and the attenuation after them. Voice 1 with period 100 (64h) and attenuation 0 writes A4h, 06h,
// B0h. The attenuation goes last because a data byte behind it would not reach the period. It is
// not masked, so it must stay within 0 to 15.
void Tone(unsigned voice, unsigned period, unsigned attenuation) {
    IO_WriteByte(0xC0, 0x80 | (voice << 5) | (period & 0x0F));
    IO_WriteByte(0xC0, (period >> 4) & 0x3F);
    IO_WriteByte(0xC0, 0x90 | (voice << 5) | attenuation);
}

// ---- where it exists ----

TEST(TandyPresence, MachineSettingAndCardDecideChipDacAndSecondController) {
    for (const char* machine : {"tandy", "pcjr", "vgaonly"}) {
        for (const char* setting : {"auto", "on", "off"}) {
            for (const char* sbtype : {"sb16", "none"}) {
                SCOPED_TRACE(std::string(machine) + " tandy=" + setting + " sbtype=" + sbtype);
                DeviceMachine m(Config(machine, std::string("tandy=") + setting + "\n", sbtype));
                const bool own = std::string(machine) != "vgaonly";
                // With auto the chip comes only to the machines that have it built in; on gives it
                // to vgaonly too, and off takes it from tandy and pcjr as well.
                const bool chip = std::string(setting) == "on" || (own && std::string(setting) == "auto");
                const bool dac = chip && std::string(sbtype) == "none";
                EXPECT_EQ(WriteClaimed(0xC0), chip || !own);   // else controller 1, on even ports only
                EXPECT_EQ(WriteClaimed(0xC1), chip);
                EXPECT_EQ(MIXER_FindChannel("TANDY") != nullptr, chip);
                EXPECT_EQ(WriteClaimed(0x1E0) && WriteClaimed(0x1E4), chip && !own && dac);
                EXPECT_EQ(ReadClaimed(0xC4), dac || (!own && !chip));
                EXPECT_EQ(MIXER_FindChannel("TANDYDAC") != nullptr, dac);
                // Start values that no outcome leaves standing: without a DAC the call has to set
                // all three to 0, which starting from 0 would not show.
                uint16_t base = 1;
                uint8_t irq = 1, dma = 9;
                EXPECT_EQ(TANDYSOUND_GetDacAddress(base, irq, dma), dac);
                EXPECT_EQ(base, dac ? 0xC4 : 0);
                EXPECT_EQ(irq, dac ? 7 : 0);
                EXPECT_EQ(dma, dac ? 1 : 0);
                // The chip takes C0h from the second DMA controller, so vgaonly has channel 5 only
                // while the chip is absent; tandy and pcjr have no second controller in either
                // case.
                EXPECT_EQ(DMA_SecondControllerPresent(), !own && !chip);
                EXPECT_EQ(DMA_Channel(5) != nullptr, !own && !chip);
                if (chip && !own) {
                    // The chip answers at C0h: a write takes the generator's channel on.
                    IO_WriteByte(0xC0, 0x9F);
                    EXPECT_TRUE(MIXER_FindChannel("TANDY")->enabled);
                }
            }
        }
    }
}

TEST(TandyPresence, RateSettingOutsideTheOfferedRangeIsHeldToIt) {
    for (const auto& [text, rate] : {std::pair{"0", 8000u}, {"-5", 8000u}, {"1000000", 49716u}, {"22050", 22050u}}) {
        SCOPED_TRACE(text);
        DeviceMachine m(Config("tandy", std::string("tandyrate=") + text + "\n"));
        EXPECT_EQ(tandy_chip.rate, rate);
        // The product is made in 64 bits because 49716 * 65536 * 16 is about 5.2e10. The quotient
        // is rounded down: 22050 Hz gives 6459.
        EXPECT_EQ(tandy_chip.step, static_cast<uint32_t>(uint64_t{rate} * 65536 * 16 / 3579545));
        Tone(0, 0, 0);   // period 0: the shortest one, which must still end each sample
        DeviceMachine::Advance(5);
        EXPECT_TRUE(tandy_chip.channel->enabled);
    }
}

// ---- the generator ----

TEST(TandyChip, RegisterWritesSetPeriodsVolumesAndNoise) {
    DeviceMachine m(Config("tandy", ""));
    EXPECT_EQ(tandy_chip.step, 12918u);
    // Entry 0 stops at 10922 although the 2 dB steps count from 11176.4, so entry 1 is 8877 and
    // not 10922 / 1.2589. Entry 15 is a true zero.
    EXPECT_EQ(tandy_chip.volume_table[0], 10922);
    EXPECT_EQ(tandy_chip.volume_table[1], static_cast<int32_t>(11176.406058624 / 1.258925412));
    EXPECT_EQ(tandy_chip.volume_table[15], 0);
    IO_WriteByte(0xC0, 0x80);
    IO_WriteByte(0xC0, 0x00);
    EXPECT_EQ(tandy_chip.registers[0], 0);
    EXPECT_EQ(tandy_chip.period[0], 0x3FE);
    // C5h selects register 4 in bits 4-6 and carries the low bits 5; 12h fills the bits above: 12h
    // * 16 + 5 = 125h. For the tones, even registers hold periods and odd ones attenuations.
    IO_WriteByte(0xC1, 0xC5);    // tone 2 low bits, port C1h decodes the same
    IO_WriteByte(0xC1, 0x12);
    EXPECT_EQ(tandy_chip.registers[4], 0x125);
    EXPECT_EQ(tandy_chip.period[2], 12918 * 0x125);
    IO_WriteByte(0xC0, 0xB3);    // attenuation 3 for tone 1; a data byte after it is ignored
    IO_WriteByte(0xC0, 0x3F);
    EXPECT_EQ(tandy_chip.volume[1], tandy_chip.volume_table[3]);
    EXPECT_EQ(tandy_chip.registers[2], 0);
    IO_WriteByte(0xC0, 0xBF);
    EXPECT_EQ(tandy_chip.volume[1], 0);

    IO_WriteByte(0xC0, 0xE7);    // white noise following tone 2
    EXPECT_EQ(tandy_chip.noise_feedback, 0x14002u);
    EXPECT_EQ(tandy_chip.period[3], 2 * tandy_chip.period[2]);
    Tone(2, 0x200, 15);
    EXPECT_EQ(tandy_chip.period[3], 2 * 12918 * 0x200);
    // Bit 2 of the noise control chooses white or periodic noise and bits 0-1 the rate: 3 follows
    // tone 2, 1 gives step << 6.
    IO_WriteByte(0xC0, 0xE1);    // periodic noise at the second fixed rate
    EXPECT_EQ(tandy_chip.noise_feedback, 0x8000u);
    EXPECT_EQ(tandy_chip.period[3], 12918 << 6);
}

TEST(TandyChip, EachToneSoundsAtItsPeriodsPitchAndAttenuation15IsSilent) {
    struct Case {
        unsigned voice, period;
    };
    for (const Case c : {Case{0, 254}, Case{1, 100}, Case{2, 500}, Case{0, 1023}}) {
        SCOPED_TRACE("voice " + std::to_string(c.voice) + " period " + std::to_string(c.period));
        ScratchDir dir;
        DeviceMachine m(Config("tandy", "", "none", dir.path()));
        DeviceMachine::Advance(2);
        Tone(c.voice, c.period, 0);
        const WaveFile w = Record(dir, 300);
        ASSERT_TRUE(w.ok);
        // Period 254 gives 440 Hz and 1023, the longest, 109 Hz, of which 300 ms still hold about
        // 32 periods.
        const double expected = 3579545.0 / (32.0 * c.period);
        EXPECT_NEAR(FrequencyAboutMean(w), expected, expected / 100);
        EXPECT_GT(WAVE_Peak(w.left), 2000);
    }
    ScratchDir dir;
    DeviceMachine m(Config("tandy", "", "none", dir.path()));
    DeviceMachine::Advance(2);
    for (unsigned v = 0; v < 3; ++v) Tone(v, 100 + 50 * v, 15);
    IO_WriteByte(0xC0, 0xE4);
    IO_WriteByte(0xC0, 0xFF);
    const WaveFile w = Record(dir, 100);
    ASSERT_TRUE(w.ok);
    EXPECT_EQ(WAVE_Peak(w.left), 0);
}

TEST(TandyChip, NoiseIsHeardAndFollowsTone2) {
    for (const uint8_t control : {uint8_t{0xE7}, uint8_t{0xE3}, uint8_t{0xE4}}) {
        SCOPED_TRACE(control);
        ScratchDir dir;
        DeviceMachine m(Config("tandy", "", "none", dir.path()));
        DeviceMachine::Advance(2);
        Tone(2, 40, 15);   // silent, but it clocks the noise in the E7h/E3h rows
        IO_WriteByte(0xC0, control);
        IO_WriteByte(0xC0, 0xF0);
        const WaveFile w = Record(dir, 100);
        ASSERT_TRUE(w.ok);
        EXPECT_GT(WAVE_Peak(w.left), 2000);
        // Both levels occur: the shift register does change the output.
        int low = 0, high = 0;
        // The samples are split at 1000, and a bare 100 on each side is asked, since periodic
        // noise need not divide its time evenly.
        for (int16_t v : w.left) (v < 1000 ? low : high)++;
        EXPECT_GT(low, 100);
        EXPECT_GT(high, 100);
    }
}

TEST(TandyChip, ChannelGoesOffFiveSecondsAfterTheLastWrite) {
    DeviceMachine m(Config("tandy", ""));
    EXPECT_FALSE(tandy_chip.channel->enabled);
    Tone(0, 254, 0);
    EXPECT_TRUE(tandy_chip.channel->enabled);
    DeviceMachine::Advance(4900);
    EXPECT_TRUE(tandy_chip.channel->enabled);
    // A volume write alone restarts the five seconds: the channel is still on 9800 ms after the
    // tone was set, and goes off once 5100 ms have passed since this write.
    IO_WriteByte(0xC0, 0x90);
    DeviceMachine::Advance(4900);
    EXPECT_TRUE(tandy_chip.channel->enabled);
    DeviceMachine::Advance(200);
    EXPECT_FALSE(tandy_chip.channel->enabled);
    EXPECT_FALSE(tandy_chip.channel->enabled);
    IO_WriteByte(0xC0, 0x9F);
    EXPECT_TRUE(tandy_chip.channel->enabled);
}

// ---- the DAC ----

// Mode 3 with DMA playback as the BIOS programs it: frequency and amplitude, then bits 2-4.
void StartDac(uint32_t dac, uint16_t frequency, uint8_t amplitude) {
    IO_WriteByte(dac, 0x03);
    IO_WriteByte(dac + 2, frequency & 0xFF);
    IO_WriteByte(dac + 3, ((frequency >> 8) & 0x0F) | (amplitude << 5));
    IO_WriteByte(dac, 0x1F);
}

// Masks channel 1 before changing it and resets the byte flip-flop so that each low byte goes
// first. 49h is a single-mode read from memory without auto-init, so the block plays once. The
// count register takes bytes - 1: 2000 is written as 7CFh. The channel is left masked, and the
// caller opens it by writing 1 to port 0Ah. The block must not cross a 64 KB boundary, as the page
// at 83h does not advance.
void ProgramDma1(uint32_t phys, uint32_t bytes) {
    IO_WriteByte(0x0A, 5);
    IO_WriteByte(0x0C, 0);
    IO_WriteByte(0x0B, 0x49);
    IO_WriteByte(0x02, phys & 0xFF);
    IO_WriteByte(0x02, (phys >> 8) & 0xFF);
    IO_WriteByte(0x83, (phys >> 16) & 0xFF);
    IO_WriteByte(0x03, (bytes - 1) & 0xFF);
    IO_WriteByte(0x03, ((bytes - 1) >> 8) & 0xFF);
}

TEST(TandyDac, PlaysAtClockOverFrequencyInterruptsAtTheEndAndHoldsTheLastSample) {
    for (const uint32_t dac : {0xC4u, 0x1E4u}) {   // the alias only where the machine has controller 1
        SCOPED_TRACE(dac);
        ScratchDir dir;
        DeviceMachine m(Config(dac == 0xC4 ? "tandy" : "vgaonly", "tandy=on\n", "none", dir.path()));
        DeviceMachine::Advance(2);
        // 2000 bytes of a 10-sample square wave at 3579545 / 358 = 9998 Hz: 1 kHz for 200 ms,
        // ending on a high sample.
        uint8_t* ram = MEMORY_HostBase() + 0x40000;
        for (uint32_t k = 0; k < 2000; ++k) ram[k] = (k % 10) < 5 ? 0x40 : 0xC0;
        ProgramDma1(0x40000, 2000);
        StartDac(dac, 358, 7);
        EXPECT_EQ(IO_ReadByte(0xC4), 0x17);
        EXPECT_EQ(IO_ReadByte(0xC6), 358 & 0xFF);
        EXPECT_EQ(IO_ReadByte(0xC7), (358 >> 8) | (7 << 5));
        EXPECT_EQ(IO_ReadByte(0xC5), 0xFF);
        DeviceMachine::AcknowledgeIrq(7);
        // The channel is unmasked last and the time taken just before, so t0 marks the start of
        // the transfer. Watching 260 ms, 60 more than the block needs, also shows that no second
        // interrupt follows.
        const double t0 = PIC_CurrentMs();
        IO_WriteByte(0x0A, 1);
        CAPTURE_ToggleWave(true);
        const std::vector<double> irqs = DeviceMachine::IrqTimes(7, 260, 0.05);
        CAPTURE_ToggleWave(true);
        ASSERT_EQ(irqs.size(), 1u);
        EXPECT_NEAR(irqs[0] - t0, 2000 * 1000.0 / 9998, 2.0);
        EXPECT_TRUE(tandy_dac.transfer_done);
        const WaveFile w = LastWave(dir);
        ASSERT_TRUE(w.ok);
        const size_t played = static_cast<size_t>(w.rate) * 190 / 1000;
        ASSERT_GT(w.left.size(), played + w.rate / 20);
        EXPECT_NEAR(WAVE_Frequency(std::vector<int16_t>(w.left.begin(), w.left.begin() + played), w.rate), 1000.0, 10.0);
        // After the block the last sample (C0h) stays.
        const std::vector<int16_t> tail(w.left.end() - w.rate / 25, w.left.end());
        // C0h lies 40h above the middle value 80h, and one step is 256 in the mix: 16384, with 5 %
        // allowed. The last 40 ms of some 260 lie after the block's end.
        for (int16_t v : tail) ASSERT_NEAR(v, 0x40 * 256, 0x40 * 256 / 20);
    }
}

TEST(TandyDac, FrequencyZeroKeepsTheRateAndOtherModesAreSilent) {
    DeviceMachine m(Config("tandy", ""));
    StartDac(0xC4, 0x100, 7);
    const uint64_t step = tandy_dac.channel->rate_step;
    // This makes the frequency 0, by which the clock cannot be divided, so the former rate stays.
    // The 80h written next is half of 100h and doubles it.
    IO_WriteByte(0xC7, 0);
    EXPECT_EQ(tandy_dac.frequency, 0);
    EXPECT_EQ(tandy_dac.channel->rate_step, step);
    IO_WriteByte(0xC6, 0x80);   // twice the rate
    EXPECT_NEAR(static_cast<double>(tandy_dac.channel->rate_step), 2.0 * static_cast<double>(step), 2.0);
    // Control is taken only in mode 1.
    IO_WriteByte(0xC5, 0x55);
    EXPECT_EQ(tandy_dac.control, 0);
    IO_WriteByte(0xC4, 0x01);
    IO_WriteByte(0xC5, 0x55);
    EXPECT_EQ(tandy_dac.control, 0x55);
}

}   // namespace
