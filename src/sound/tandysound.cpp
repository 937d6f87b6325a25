/*
 * Port writes change tandy_chip and tandy_dac, and the mixer pulls samples from that state through
 * two render callbacks. A generator write turns register values into periods and volumes at once;
 * rendering counts those periods down to find how long each voice is high within a sample. A DAC
 * mode or frequency write arms the DMA channel, rendering reads bytes from it, and its terminal
 * count ends the reading and raises the interrupt. The module object owns the ports and channels.
 */
#include "sound/tandysound.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "chipset/dma.h"
#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "frontend/log.h"
#include "machine/config.h"
#include "machine/module.h"
#include "machine/runloop.h"
#include "sound/mixer.h"
#include "sound/sblaster.h"

TandyChipState tandy_chip;
TandyDacState tandy_dac;

namespace {

constexpr uint32_t DAC_REQUEST_BYTE = 0x4D4;   // tells the BIOS to set up its DAC services
// Must not be zero: feedback is applied only when bit 0 is 1, so a zero register would stay zero.
constexpr uint32_t NOISE_START = 0xF35;
constexpr uint32_t WHITE_FEEDBACK = 0x14002;
constexpr uint32_t PERIODIC_FEEDBACK = 0x8000;
constexpr int32_t SAMPLE_UNITS = 0x10000;
constexpr uint64_t IDLE_MS = 5000;

// ---- the generator ----

void BuildVolumeTable() {
    double level = 11176.406058624;
    for (int k = 0; k < 15; ++k) {
        tandy_chip.volume_table[k] = std::min(static_cast<int32_t>(level), 10922);
        level /= 1.258925412;   // 2 dB a step
    }
    tandy_chip.volume_table[15] = 0;
}

// Needs step to be set already: the periods are copied from it, and a period of 0 would keep the
// render loops from ending. Attenuation 15 matches volume 0, so the voices start silent.
void ResetChip() {
    TandyChipState& c = tandy_chip;
    for (int r = 0; r < 8; r += 2) c.registers[r] = 0;
    for (int r = 1; r < 8; r += 2) c.registers[r] = 15;
    c.last_register = 0;
    for (int i = 0; i < 4; ++i) {
        c.volume[i] = 0;
        c.period[i] = c.counter[i] = static_cast<int32_t>(c.step);
        c.output[i] = 0;
    }
    c.noise_shift = NOISE_START;
    c.noise_feedback = PERIODIC_FEEDBACK;
    c.output[3] = 1;
    BuildVolumeTable();
}

bool NoiseFollowsTone2() { return (tandy_chip.registers[6] & 3) == 3; }

void UpdateTonePeriod(int r) {
    TandyChipState& c = tandy_chip;
    const int32_t p = static_cast<int32_t>(c.step) * c.registers[r];
    // Register 254 at 44100 Hz (step 12918) gives 3281172 units, about 50 samples per half wave,
    // or 440 Hz. Register 0 gets a small nonzero period, because the render loop adds it until the
    // counter is positive.
    c.period[r / 2] = p == 0 ? 0x3FE : p;
    // The noise period is a stored copy, so a change to tone 2 has to be carried over while the
    // noise follows it.
    if (r == 4 && NoiseFollowsTone2()) c.period[3] = 2 * c.period[2];
}

void UpdateNoise() {
    TandyChipState& c = tandy_chip;
    c.noise_feedback = (c.registers[6] & 4) ? WHITE_FEEDBACK : PERIODIC_FEEDBACK;
    c.period[3] = NoiseFollowsTone2() ? 2 * c.period[2]
                                      : static_cast<int32_t>(c.step << (5 + (c.registers[6] & 3)));
}

// A byte with bit 7 set picks a register and gives its low four bits; one without it gives the
// upper six bits of the tone last picked, and is dropped after a volume or noise register. For 254
// (FEh) in tone 0 the guest writes 8Eh, then 0Fh.
void TANDYSOUND_WriteChip(uint32_t /*port*/, uint32_t value, uint32_t /*width*/) {
    TandyChipState& c = tandy_chip;
    c.last_write_ms = PIC_MsTicks;
    if (!c.channel->enabled) c.channel->Enable(true);
    const int32_t v = static_cast<int32_t>(value & 0xFF);
    if (v & 0x80) {
        const int r = (v >> 4) & 7;
        c.last_register = r;
        c.registers[r] = (c.registers[r] & 0x3F0) | (v & 0x0F);
        if (r & 1) c.volume[r / 2] = c.volume_table[v & 0x0F];
        else if (r == 6) UpdateNoise();
        else UpdateTonePeriod(r);
        return;
    }
    const int r = c.last_register;
    if (r != 0 && r != 2 && r != 4) return;
    c.registers[r] = ((v & 0x3F) << 4) | (c.registers[r] & 0x0F);
    UpdateTonePeriod(r);
}

void TANDYSOUND_RenderChip(uint64_t frames) {
    TandyChipState& c = tandy_chip;
    // The channel goes off after five seconds without a write, though this block is still
    // rendered; the next write turns it on.
    if (PIC_MsTicks > c.last_write_ms + IDLE_MS) {
        c.channel->Enable(false);
    }
    const int32_t n = static_cast<int32_t>(std::min<uint64_t>(frames, TANDY_CHIP_MAX_SAMPLES));
    const int32_t span = n * SAMPLE_UNITS;
    // A silent voice is pushed past the end of the block so that it does not flip: for two samples
    // a counter of 5000 becomes 136072, and is 5000 again afterwards.
    for (int i = 0; i < 4; ++i)
        if (c.volume[i] == 0 && c.counter[i] <= span) c.counter[i] += span;

    auto* out = reinterpret_cast<int16_t*>(MIXER_Scratch);
    for (int32_t s = 0; s < n; ++s) {
        int32_t acc[4];
        // acc is the part of the sample for which the voice was high, 0 to 65536. With the output
        // high, 20000 units left and a period of 100000, a starts at 20000, the counter drops to
        // -45536 and rises to 54464, and the output goes low: 20000 remains. Going from low to
        // high instead gives 100000 - 54464 = 45536.
        for (int i = 0; i < 3; ++i) {
            int32_t a = 0;
            if (c.output[i]) a += c.counter[i];
            c.counter[i] -= SAMPLE_UNITS;
            while (c.counter[i] <= 0) {
                c.counter[i] += c.period[i];
                if (c.counter[i] > 0) {
                    c.output[i] ^= 1;
                    if (c.output[i]) a += c.period[i];
                    break;
                }
                // Two half waves have passed, so the output is unchanged and just the high one
                // adds to the sum.
                c.counter[i] += c.period[i];
                a += c.period[i];
            }
            if (c.output[i]) a -= c.counter[i];
            acc[i] = a;
        }
        int32_t a = 0;
        // Each shift decides the noise output, so half waves can't be skipped in pairs; the sample
        // is walked from shift to shift.
        for (int32_t left = SAMPLE_UNITS; left > 0;) {
            const int32_t e = std::min(c.counter[3], left);
            if (c.output[3]) a += c.counter[3];
            c.counter[3] -= e;
            if (c.counter[3] <= 0) {
                if (c.noise_shift & 1) c.noise_shift ^= c.noise_feedback;
                c.noise_shift >>= 1;
                c.output[3] = static_cast<int32_t>(c.noise_shift & 1);
                c.counter[3] += c.period[3];
                if (c.output[3]) a += c.period[3];
            }
            if (c.output[3]) a -= c.counter[3];
            left -= e;
        }
        acc[3] = a;
        int64_t sum = 0;
        for (int i = 0; i < 4; ++i) sum += int64_t{acc[i]} * c.volume[i];
        // Four voices at full volume sum to about 2.9 billion, beyond 32 bits, and are clipped to
        // 32767 here.
        out[s] = static_cast<int16_t>(std::min<int64_t>(sum, 0x7FFF0000) >> 16);
    }
    c.channel->AddMonoS16(static_cast<uint64_t>(n), out);
}

// ---- the DAC ----

void TANDYSOUND_DacNotify(Dma8237Channel*, DMA_Notice notice) {
    if (notice != DMA_TERMINAL_COUNT) return;
    tandy_dac.transfer_done = true;
    PIC_RaiseIRQ(tandy_dac.irq);
}

bool DmaPlayback() { return (tandy_dac.mode & 0x0C) == 0x0C; }

void DacModeChange() {
    TandyDacState& d = tandy_dac;
    if ((d.mode & 3) != 3) return;
    d.channel->CatchUp();
    // Frequency 0 would divide by zero, so the old rate stays and no block is armed. 325 gives
    // 11013 Hz.
    if (d.frequency == 0) return;
    d.channel->SetRate(static_cast<uint32_t>(static_cast<float>(TANDY_CLOCK) / static_cast<float>(d.frequency)));
    const float volume = static_cast<float>(d.amplitude) / 7.0f;
    d.channel->SetVolume(volume, volume);
    if (!DmaPlayback()) return;
    d.transfer_done = false;
    Dma8237Channel* ch = DMA_Channel(d.dma);
    // The former channel's callback is removed only if it is still this one; another device may
    // have installed its own.
    if (d.dma_channel && d.dma_channel != ch && d.dma_channel->notify == TANDYSOUND_DacNotify)
        d.dma_channel->RemoveNotify();
    d.dma_channel = ch;
    if (!ch) return;
    ch->InstallNotify(TANDYSOUND_DacNotify);
    d.channel->Enable(true);
}

// The alias at 1E4h-1E7h decodes like C4h-C7h: the low two bits pick the register.
void TANDYSOUND_WriteDac(uint32_t port, uint32_t value, uint32_t /*width*/) {
    TandyDacState& d = tandy_dac;
    const uint8_t v = static_cast<uint8_t>(value);
    switch (port & 3) {
    case 0: {
        const uint8_t old = d.mode;
        d.mode = v;
        const bool became_dma = (v & 0x0C) == 0x0C && (old & 0x0C) != 0x0C;
        // Repeating a mode must not re-arm a finished block. 03h to 0Fh keeps the low bits but
        // turns DMA on, so it counts; 0Fh to 0Fh does not.
        if (((old ^ v) & 3) || became_dma) DacModeChange();
        break;
    }
    case 1:
        if ((d.mode & 3) == 1) d.control = v;
        break;
    case 2:
        d.frequency = static_cast<uint16_t>((d.frequency & 0xF00) | v);
        // The frequency comes in two halves: 45h here and E1h at the next port make 145h with
        // amplitude 7. Each half takes effect at once and can re-arm playback.
        if (d.mode & 3) DacModeChange();
        break;
    case 3:
        d.amplitude = static_cast<uint8_t>(v >> 5);
        d.frequency = static_cast<uint16_t>((d.frequency & 0xFF) | ((v & 0x0F) << 8));
        if (d.mode & 3) DacModeChange();
        break;
    }
}

uint32_t TANDYSOUND_ReadDac(uint32_t port, uint32_t /*width*/) {
    const TandyDacState& d = tandy_dac;
    switch (port) {
    case 0xC4: return (d.mode & 0x77) | (d.irq_flag ? 0x08 : 0);
    case 0xC6: return d.frequency & 0xFF;
    case 0xC7: return ((d.frequency >> 8) & 0x0F) | (d.amplitude << 5);
    default: GFX_PrintLog("Tandy DAC: Read from unknown %X", port); return 0xFF;
    }
}

void TANDYSOUND_RenderDac(uint64_t frames) {
    TandyDacState& d = tandy_dac;
    if (!d.present || !DmaPlayback()) {
        d.channel->PadSilence();
        return;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(frames, TANDY_DAC_BUFFER));
    size_t got = 0;
    // A masked channel answers no requests: the DAC holds its last sample meanwhile.
    if (!d.transfer_done && d.dma_channel && !d.dma_channel->masked) {
        got = d.dma_channel->ReadMemory(n, d.buffer);
        if (got) d.last_sample = d.buffer[got - 1];
    }
    // A short or missing read is filled with the last sample, so the level holds when a block
    // ends.
    std::memset(d.buffer + got, d.last_sample, n - got);
    d.channel->AddMonoU8(n, d.buffer);
}

bool SoundWanted(const char* setting) {
    const bool on = strcasecmp(setting, "on") == 0 || strcasecmp(setting, "true") == 0;
    if (machine_kind == MK_TANDY || machine_kind == MK_PCJR) return on || strcasecmp(setting, "auto") == 0;
    return on;
}

class TANDYSOUND final : public Module_base {
public:
    explicit TANDYSOUND(Section* sec) : Module_base(sec) {
        auto* s = static_cast<Section_prop*>(sec);
        tandy_chip = TandyChipState{};
        tandy_dac = TandyDacState{};
        uint16_t sb_base;
        uint8_t sb_irq, sb_dma;
        const bool blaster = SBLASTER_GetAddress(sb_base, sb_irq, sb_dma);
        // Cleared before the setting is tested, so the early return leaves no request behind.
        MEMORY_WriteByte(DAC_REQUEST_BYTE, 0);
        if (!SoundWanted(s->StringOf("tandy"))) return;
        present_ = true;

        if (machine_kind != MK_TANDY && machine_kind != MK_PCJR) {
            // The second DMA controller's ports would collide with C0h-C7h.
            DMA_DropSecondController();
            if (!blaster) {
                chip_alias_.Install(0x1E0, TANDYSOUND_WriteChip, IO_WIDTH_BYTE, 2);
                dac_alias_.Install(0x1E4, TANDYSOUND_WriteDac, IO_WIDTH_BYTE, 4);
            }
        }
        // Any number is accepted in a configuration file; outside this range the step is 0
        // and the generator's loops would never end.
        const uint32_t rate = static_cast<uint32_t>(std::clamp(s->IntOf("tandyrate"), 8000, 49716));
        tandy_chip.rate = rate;
        // Sixteen clock ticks in units of 1/65536 output sample, 12918 at 44100 Hz; the product
        // needs 64 bits.
        tandy_chip.step = static_cast<uint32_t>(uint64_t{rate} * 65536 * 16 / TANDY_CLOCK);
        tandy_chip.channel = chip_owner_.Install(TANDYSOUND_RenderChip, rate, "TANDY");
        chip_.Install(0xC0, TANDYSOUND_WriteChip, IO_WIDTH_BYTE, 2);

        if (!blaster) {
            dac_write_.Install(0xC4, TANDYSOUND_WriteDac, IO_WIDTH_BYTE, 4);
            dac_read_.Install(0xC4, TANDYSOUND_ReadDac, IO_WIDTH_BYTE, 4);
            tandy_dac.present = true;
            tandy_dac.channel = dac_owner_.Install(TANDYSOUND_RenderDac, rate, "TANDYDAC");
            tandy_dac.base = 0xC4;
            tandy_dac.irq = 7;
            tandy_dac.dma = 1;
        }
        MEMORY_WriteByte(DAC_REQUEST_BYTE, 0xFF);
        ResetChip();
    }

    ~TANDYSOUND() override {
        if (tandy_dac.dma_channel && tandy_dac.dma_channel->notify == TANDYSOUND_DacNotify)
            tandy_dac.dma_channel->RemoveNotify();
        if (present_) {
            chip_owner_.Remove();
            if (tandy_dac.present) dac_owner_.Remove();
        }
        chip_.Uninstall();
        chip_alias_.Uninstall();
        dac_write_.Uninstall();
        dac_alias_.Uninstall();
        dac_read_.Uninstall();
        // Cleared last, because the steps above still read present and dma_channel.
        tandy_chip = TandyChipState{};
        tandy_dac = TandyDacState{};
    }

private:
    bool present_ = false;
    IO_writeHandler chip_, chip_alias_, dac_write_, dac_alias_;
    IO_readHandler dac_read_;
    SoundChannelOwner chip_owner_, dac_owner_;
};

TANDYSOUND* tandy_module = nullptr;

void TANDYSOUND_Teardown(Section*) {
    delete tandy_module;
    tandy_module = nullptr;
}

}   // namespace

bool TANDYSOUND_GetDacAddress(uint16_t& base, uint8_t& irq, uint8_t& dma) {
    if (!tandy_dac.present) {
        base = 0;
        irq = dma = 0;
        return false;
    }
    base = static_cast<uint16_t>(tandy_dac.base);
    irq = tandy_dac.irq;
    dma = tandy_dac.dma;
    return true;
}

void TANDYSOUND_Create(Section* sec) {
    // The old module must go first: its destructor clears both state structs and would wipe what a
    // new one had set up.
    delete tandy_module;
    tandy_module = nullptr;
    tandy_module = new TANDYSOUND(sec);
    sec->AddDestroyFunction(TANDYSOUND_Teardown, true);
}
