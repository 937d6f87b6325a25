/*
 * Emulates a wavetable sound card whose voices play samples from on-board memory. The program
 * selects a voice and a register through the ports, then writes data that lands in one shared
 * state; samples arrive byte by byte through a port or in one block by DMA. The mixer callback
 * steps the active voices through memory and their volume ramps, sums them and scales the result
 * to 16 bits. Voices, timers and DMA leave pending bits in that state, from which the interrupt
 * line is raised and the status registers are read. The steps per output frame depend on the
 * active voice count, so changing it recomputes them.
 */
#include "sound/gus.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "chipset/dma.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "cmdshell/shell.h"
#include "machine/config.h"
#include "machine/machine.h"
#include "machine/module.h"
#include "sound/mixer.h"
#include "sound/sblaster.h"

GusState gus_state;
// Output gain in 1/512 units: 512 leaves the mix as it is, 256 halves it. Rendering lowers it on
// clipping and does not raise it again.
int32_t GUS_AutoAmp = 512;

namespace {

GusState& g = gus_state;

int16_t volume_table[4096];
uint32_t pan_table[16];
// 64-bit: 32 loud voices pass the 32-bit range.
int64_t sums[GUS_MAX_FRAMES * 2];
int16_t output[GUS_MAX_FRAMES * 2];

// Volumes are logarithmic, with 8192 as full scale. 256 entries down is close to half: entry 4095
// is 8192 and entry 3839 about 4098.
void BuildTables() {
    double v = 8192.0;
    for (int i = 4095; i >= 0; --i) {
        volume_table[i] = static_cast<int16_t>(v);
        v /= 1.002709201;
    }
    pan_table[0] = 0;
    // Attenuation in volume table steps with 10 fraction bits. Position 15 gives 0 and position 7
    // about 140.7 steps; as 256 steps halve the volume, the gain follows the square root of p /
    // 15.
    for (int p = 1; p < 16; ++p)
        pan_table[p] = static_cast<uint32_t>(-128.0 * std::log2(static_cast<double>(p) / 15.0) * 1024.0);
}

// A looping ramp can overshoot its bounds, so the index is taken signed and clamped.
int32_t VolumeAt(uint32_t ramp_volume, uint32_t pan) {
    // Full volume 4095 less 140.7 steps of pan gives index 3954.
    const int64_t index = (static_cast<int64_t>(static_cast<int32_t>(ramp_volume)) - pan) >> 10;
    return volume_table[std::clamp<int64_t>(index, 0, 4095)];
}

// Rendering uses these cached results, so a change to ramp_volume or to the pan has to be followed
// by this call.
void UpdateVolumes(GusVoice& v) {
    v.volume_left = VolumeAt(v.ramp_volume, v.pan_left);
    v.volume_right = VolumeAt(v.ramp_volume, v.pan_right);
}

void WriteWaveStep(GusVoice& v) {
    // The address has 11 fraction bits, so 2048 is one sample per output frame. Frequency 0x0400
    // gives 512 / 512 = 1, hence a step of 2048 when base_frequency equals the output rate and
    // 4096 at half that rate.
    v.wave_step = static_cast<uint32_t>(static_cast<double>(v.frequency >> 1) / 512.0 * g.base_frequency / g.rate *
                                        2048.0);
}

void WriteRampStep(GusVoice& v) {
    // The top two bits divide the 6-bit increment by 1, 8, 64 or 512. Rate 0x41 is 1/8, a step of
    // 128 at equal rates.
    const double scale = std::pow(2.0, 3 * (v.ramp_rate >> 6));
    v.ramp_step = static_cast<uint32_t>((v.ramp_rate & 0x3F) / scale * g.base_frequency / g.rate * 1024.0);
}

void CheckIrq() {
    if (g.irq_status && (g.mix_control & 0x08)) PIC_RaiseIRQ(g.irq1);
}

void CheckVoiceIrq() {
    g.irq_status &= 0x9F;
    // Finished waves and ramps of active voices share one report register, so report_voice moves
    // on to a voice with something pending. With 14 voices, from 12 to a pending voice 2 it goes
    // 13, 0, 1, 2. The early return on 0 keeps that search from running forever.
    const uint32_t t = (g.wave_irq | g.ramp_irq) & g.active_mask;
    if (!t) return;
    if (g.ramp_irq & g.active_mask) g.irq_status |= 0x40;
    if (g.wave_irq & g.active_mask) g.irq_status |= 0x20;
    CheckIrq();
    while (!(t & (1u << g.report_voice))) g.report_voice = static_cast<uint8_t>((g.report_voice + 1) % g.active_voices);
}

// Sets or clears a voice's interrupt bit in bits; true when it changed.
bool SetIrqBit(uint32_t& bits, const GusVoice& v, bool on) {
    const uint32_t before = bits;
    bits = on ? (bits | v.interrupt_mask) : (bits & ~v.interrupt_mask);
    return bits != before;
}

void TimerEvent(uint64_t t) {
    GusTimer& timer = g.timers[t & 1];
    // A masked timer still raises its interrupt and still repeats; the mask hides just the reached
    // flag.
    if (!timer.masked) timer.reached = true;
    if (timer.raise_irq) {
        g.irq_status |= static_cast<uint8_t>(1u << (2 + (t & 1)));
        CheckIrq();
    }
    // The delay is read anew here, so a value written while the timer runs takes effect from the
    // next period.
    if (timer.running) PIC_QueueEvent(TimerEvent, t, timer.delay);
}

void StopTimer(unsigned t) {
    g.timers[t].running = false;
    PIC_CancelEvents(TimerEvent, t);
}

void Reset() {
    // Bit 0 must be set for anything to happen, which is why the constructor and destructor store
    // 1 before calling.
    if (!(g.register_data & 1)) return;
    AdlibCommandLatch = 0x55;
    g.irq_status = 0;
    for (unsigned t = 0; t < 2; ++t) {
        StopTimer(t);
        g.timers[t].raise_irq = false;
        g.timers[t].reached = false;
        g.timers[t].value = 0xFF;
    }
    // One tick each, matching the value 0xFF set above.
    g.timers[0].delay = 0.080f;
    g.timers[1].delay = 0.320f;
    g.change_irq_dma = false;
    g.mix_control = 0x0B;
    for (GusVoice& v : g.voices) {
        v.ramp_volume = 0;
        v.wave_control = 1;
        if (SetIrqBit(g.wave_irq, v, false)) CheckVoiceIrq();
        v.ramp_control = 1;
        if (SetIrqBit(g.ramp_irq, v, false)) CheckVoiceIrq();
        v.pan_position = 7;
        v.pan_left = pan_table[15 - 7];
        v.pan_right = pan_table[7];
        UpdateVolumes(v);
    }
    g.report_voice = 0;
}

// ---- DMA ----

void DmaNotify(Dma8237Channel* ch, DMA_Notice notice) {
    // The whole block moves at once when the guest unmasks the channel, and the notification is
    // then removed, so another block needs another start.
    if (notice != DMA_UNMASKED) return;
    const uint32_t position = uint32_t{g.dma_address} * 16;
    // Only what fits in the sample memory moves.
    const size_t fit = (GUS_MEMORY - position) >> ch->shift;
    // The controller's count is one less than the number of units.
    const size_t units = std::min<size_t>(size_t{ch->current_count} + 1, fit);
    uint8_t* at = g.memory + position;
    if (g.dma_control & 0x02) {
        ch->WriteMemory(units, at);
    } else {
        const size_t bytes = ch->ReadMemory(units, at) << ch->shift;
        // Flipping the top bit turns unsigned samples into signed ones. For 16-bit data that bit
        // sits in the high byte, so bytes 1, 3, 5 and so on are changed.
        if (g.dma_control & 0x80) {
            const size_t first = (g.dma_control & 0x40) ? 1 : 0, stride = (g.dma_control & 0x40) ? 2 : 1;
            for (size_t i = first; i < bytes; i += stride) at[i] ^= 0x80;
        }
    }
    if (g.dma_control & 0x20) {
        g.irq_status |= 0x80;
        CheckIrq();
    }
    ch->RemoveNotify();
}

// The channel may be gone with the second controller: then there is no DMA.
void StartStopDma(uint8_t v) {
    Dma8237Channel* ch = DMA_Channel(g.dma1);
    if (!ch) return;
    // On stop, a callback that someone else installed on the channel is left alone.
    if (v & 1) ch->InstallNotify(DmaNotify);
    else if (ch->notify == DmaNotify) ch->RemoveNotify();
}

// ---- registers ----

void SetHigh(uint32_t& a, uint16_t w) { a = (a & 0x3FFFFu) | (static_cast<uint32_t>(w & 0x1FFFu) << 18); }
void SetLow(uint32_t& a, uint16_t w) { a = (a & ~0x3FFFCu) | (uint32_t{w} << 2); }

void WriteRegister() {
    const uint16_t w = g.register_data;
    const uint8_t v = static_cast<uint8_t>(w >> 8);
    GusVoice* voice = g.voice;
    // Registers below 0x0E belong to a voice, and none is selected until port 302h is written.
    if (g.register_select < 0x0E && !voice) return;
    switch (g.register_select) {
    case 0x00:
        voice->wave_control = v & 0x7F;
        // Writing bits 7 and 5 together forces an interrupt. Bit 7 is kept in wave_irq, not in the
        // control byte.
        if (SetIrqBit(g.wave_irq, *voice, (v & 0xA0) == 0xA0)) CheckVoiceIrq();
        break;
    case 0x01:
        voice->frequency = w;
        WriteWaveStep(*voice);
        break;
    case 0x02: SetHigh(voice->wave_start, w); break;
    case 0x03: SetLow(voice->wave_start, w); break;
    case 0x04: SetHigh(voice->wave_end, w); break;
    case 0x05: SetLow(voice->wave_end, w); break;
    case 0x06:
        voice->ramp_rate = v;
        WriteRampStep(*voice);
        break;
    // The byte is the top 8 bits of the 12-bit volume: 0xFF becomes 0xFF0 with 10 fraction bits.
    case 0x07: voice->ramp_start = uint32_t{v} << 14; break;
    case 0x08: voice->ramp_end = uint32_t{v} << 14; break;
    case 0x09:
        voice->ramp_volume = static_cast<uint32_t>(w >> 4) << 10;
        UpdateVolumes(*voice);
        break;
    case 0x0A: SetHigh(voice->wave_address, w); break;
    case 0x0B: SetLow(voice->wave_address, w); break;
    case 0x0C:
        voice->pan_position = v;
        voice->pan_left = pan_table[15 - (v & 0x0F)];
        voice->pan_right = pan_table[v & 0x0F];
        UpdateVolumes(*voice);
        break;
    case 0x0D:
        voice->ramp_control = v & 0x7F;
        if (SetIrqBit(g.ramp_irq, *voice, (v & 0xA0) == 0xA0)) CheckVoiceIrq();
        break;
    case 0x0E: {
        g.register_select = v;
        const unsigned n = std::clamp((v & 0x3F) + 1, 14, 32);
        g.active_voices = static_cast<uint8_t>(n);
        // Shifting a 32-bit value by 32 is undefined, so all voices need their own case.
        g.active_mask = n == 32 ? 0xFFFFFFFFu : (1u << n) - 1;
        // The channel is installed disabled and starts here, once the program sets its voice
        // count.
        if (g.channel) g.channel->Enable(true);
        // More voices mean a lower rate: 14 give 44100 Hz, 32 give 19293 Hz.
        g.base_frequency = static_cast<uint32_t>(1000000.0 / (n * 1.619695497));
        for (unsigned i = 0; i < n; ++i) {
            WriteWaveStep(g.voices[i]);
            WriteRampStep(g.voices[i]);
        }
        break;
    }
    case 0x41:
        g.dma_control = v;
        StartStopDma(v);
        break;
    case 0x42: g.dma_address = w; break;
    case 0x43: g.dram_address = (g.dram_address & ~0xFFFFu) | w; break;
    case 0x44: g.dram_address = (g.dram_address & 0xFFFFu) | (uint32_t{v} << 16); break;
    case 0x45:
        g.timer_control = v;
        g.timers[0].raise_irq = v & 0x04;
        // Disabling the timer interrupt also drops one already pending.
        if (!(v & 0x04)) g.irq_status &= static_cast<uint8_t>(~0x04);
        g.timers[1].raise_irq = v & 0x08;
        if (!(v & 0x08)) g.irq_status &= static_cast<uint8_t>(~0x08);
        break;
    case 0x46:
        g.timers[0].value = v;
        // 0xFF is the shortest period, 0.08 ms, and 0 the longest, 20.48 ms.
        g.timers[0].delay = static_cast<float>((256 - v) * 0.080);
        break;
    case 0x47:
        g.timers[1].value = v;
        g.timers[1].delay = static_cast<float>((256 - v) * 0.320);
        break;
    case 0x49:
        g.sampling_control = v;
        StartStopDma(v);
        break;
    case 0x4C: Reset(); break;
    default: break;
    }
}

uint16_t ControlRead(uint8_t control, uint32_t bits, const GusVoice* voice) {
    if (!voice) return 0x0300;
    return static_cast<uint16_t>((control | ((bits & voice->interrupt_mask) ? 0x80 : 0)) << 8);
}

uint16_t ReadRegister() {
    const GusVoice* voice = g.voice;
    // The pending DMA interrupt, bit 7 of irq_status, takes the place of bit 6. Reading register
    // 41h clears it; 49h reads the same value and leaves it.
    const auto dma_status = [] {
        return static_cast<uint16_t>(((g.dma_control & 0xBF) | ((g.irq_status & 0x80) >> 1)) << 8);
    };
    switch (g.register_select) {
    case 0x41: {
        const uint16_t r = dma_status();
        g.irq_status &= 0x7F;
        return r;
    }
    case 0x42: return g.dma_address;
    case 0x45: return static_cast<uint16_t>(g.timer_control << 8);
    case 0x49: return dma_status();
    case 0x80: return ControlRead(voice ? voice->wave_control : 0, g.wave_irq, voice);
    case 0x8D: return ControlRead(voice ? voice->ramp_control : 0, g.ramp_irq, voice);
    // Bits 6 and 7 are 0 when a ramp or wave interrupt is pending: voice 3 with just a wave
    // interrupt reads 0x63. The read clears both and CheckVoiceIrq then looks for the next voice,
    // so the value is built first.
    case 0x8F: {
        const uint32_t bit = 1u << g.report_voice;
        uint8_t r = g.report_voice | 0x20;
        if (!(g.ramp_irq & bit)) r |= 0x40;
        if (!(g.wave_irq & bit)) r |= 0x80;
        g.wave_irq &= ~bit;
        g.ramp_irq &= ~bit;
        CheckVoiceIrq();
        return static_cast<uint16_t>(r << 8);
    }
    default: break;
    }
    if (voice) {
        switch (g.register_select) {
        case 0x82: return static_cast<uint16_t>(voice->wave_start >> 18);
        case 0x83: return static_cast<uint16_t>(voice->wave_start >> 2);
        case 0x89: return static_cast<uint16_t>((voice->ramp_volume >> 10) << 4);
        case 0x8A: return static_cast<uint16_t>(voice->wave_address >> 18);
        case 0x8B: return static_cast<uint16_t>(voice->wave_address >> 2);
        default: break;
        }
    }
    return g.register_data;
}

// ---- ports ----

uint8_t TimerStatus() {
    uint8_t r = 0;
    if (g.timers[0].reached) r |= 0x40;
    if (g.timers[1].reached) r |= 0x20;
    if (r) r |= 0x80;
    if (g.irq_status & 0x04) r |= 0x04;
    if (g.irq_status & 0x08) r |= 0x02;
    return r;
}

void TimerCommand(uint8_t v) {
    // With bit 7 set the command clears the flags and its other bits are ignored.
    if (v & 0x80) {
        g.timers[0].reached = g.timers[1].reached = false;
        return;
    }
    g.timers[0].masked = v & 0x40;
    g.timers[1].masked = v & 0x20;
    for (unsigned t = 0; t < 2; ++t) {
        if (v & (1u << t)) {
            // A timer already running keeps its phase, and a second event is not queued.
            if (!g.timers[t].running) {
                PIC_QueueEvent(TimerEvent, t, g.timers[t].delay);
                g.timers[t].running = true;
            }
        } else {
            StopTimer(t);
        }
    }
}

void SelectIrqDma(uint8_t v) {
    // One selection is accepted after each write to port 200h. Bit 6 of that value chooses between
    // IRQ and DMA, and a table entry of 0 leaves the setting as it is.
    if (!g.change_irq_dma) return;
    g.change_irq_dma = false;
    static constexpr uint8_t kIrqs[8] = {0, 2, 5, 3, 7, 11, 12, 15};
    static constexpr uint8_t kDmas[8] = {0, 1, 3, 5, 6, 7, 0, 0};
    if (g.mix_control & 0x40) {
        if (kIrqs[v & 7]) g.irq1 = kIrqs[v & 7];
    } else if (kDmas[v & 7]) {
        g.dma1 = kDmas[v & 7];
    }
}

uint32_t ReadPort(uint32_t port, uint32_t width) {
    switch (port - g.port_base) {
    case 0x206: return g.irq_status;
    case 0x208: return TimerStatus();
    case 0x20A: return AdlibCommandLatch;
    case 0x302: return g.voice_number;
    case 0x303: return g.register_select;
    case 0x304: return width == IO_WIDTH_WORD ? ReadRegister() : ReadRegister() & 0xFF;
    case 0x305: return ReadRegister() >> 8;
    case 0x307: return g.dram_address < GUS_MEMORY ? g.memory[g.dram_address] : 0;
    default: return 0xFF;
    }
}

void WritePort(uint32_t port, uint32_t value, uint32_t width) {
    const uint8_t v = static_cast<uint8_t>(value);
    switch (port - g.port_base) {
    case 0x200:
        g.mix_control = v;
        g.change_irq_dma = true;
        break;
    case 0x208: AdlibCommandLatch = v; break;
    case 0x209: TimerCommand(v); break;
    case 0x20B: SelectIrqDma(v); break;
    case 0x302:
        g.voice_number = v & 0x1F;
        g.voice = &g.voices[g.voice_number];
        break;
    case 0x303:
        g.register_select = v;
        g.register_data = 0;
        break;
    case 0x304:
        // A byte here is just stored; the write to 305h completes the value and executes it, so
        // the low byte has to come first. A word executes at once.
        g.register_data = static_cast<uint16_t>(value);
        if (width == IO_WIDTH_WORD) WriteRegister();
        break;
    case 0x305:
        g.register_data = static_cast<uint16_t>((g.register_data & 0x00FF) | (v << 8));
        WriteRegister();
        break;
    case 0x307:
        if (g.dram_address < GUS_MEMORY) g.memory[g.dram_address] = v;
        break;
    default: break;
    }
}

// ---- rendering ----

// One step of a position between start and end; the position passed its end when over is
// not negative (taken signed: a decreasing walk can pass 0).
bool Walk(uint32_t& pos, uint32_t start, uint32_t end, uint32_t step, uint8_t& control, bool hold) {
    int64_t p = pos, over;
    // Bit 6 of control means downwards. Landing exactly on the bound counts as having passed it.
    if (control & 0x40) {
        p -= step;
        over = int64_t{start} - p;
    } else {
        p += step;
        over = p - int64_t{end};
    }
    pos = static_cast<uint32_t>(p);
    if (over < 0) return false;
    // The position runs on past the end without loop or stop, yet the caller still hears of the
    // crossing.
    if (hold) return true;
    if (control & 0x08) {
        if (control & 0x10) control ^= 0x40;
        // The overshoot is carried over to keep the pitch. Between 1000 and 2000, a step of 300
        // from 1900 overshoots by 200: a plain loop continues at 1200, a two-way one turns round
        // at 1800.
        pos = static_cast<uint32_t>((control & 0x40) ? int64_t{end} - over : int64_t{start} + over);
    } else {
        control |= 0x01;
        pos = (control & 0x40) ? start : end;
    }
    return true;
}

inline int32_t Sample(const GusVoice& v) {
    const uint32_t p = (v.wave_address >> 11) & 0xFFFFF;
    const uint8_t* m = g.memory;
    const int32_t fraction = static_cast<int32_t>(v.wave_address & 0x7FF);
    if (v.wave_control & 0x04) {
        // 16-bit samples double the low 17 bits of the index and keep bits 18 and 19 as the bank:
        // 0x40010 becomes byte address 0x40020.
        const uint32_t a = ((p & 0x1FFFF) * 2) | (p & 0xC0000);
        int32_t s = static_cast<int16_t>(m[a] | (m[a + 1] << 8));
        // Below one sample per frame the values are interpolated; at faster steps the current
        // sample is used as it stands.
        if (v.wave_step < 2048) {
            const int32_t next = static_cast<int16_t>(m[a + 2] | (m[a + 3] << 8));
            s += ((next - s) * fraction) >> 11;
        }
        return s;
    }
    const int32_t b0 = static_cast<int8_t>(m[p]);
    if (v.wave_step < 2048) {
        const int32_t b1 = static_cast<int8_t>(m[p + 1]);
        // Scaling by 256 and dividing by 2048 is a shift by 3. Halfway from 10 to 20 gives 2560 +
        // 1280 = 3840, or 15 * 256.
        return b0 * 256 + (((b1 - b0) * fraction) >> 3);
    }
    return b0 << 8;
}

}   // namespace

void GUS_Render(uint64_t frames) {
    const uint64_t n = std::min(frames, GUS_MAX_FRAMES);
    std::fill_n(sums, n * 2, 0);
    for (unsigned i = 0; i < g.active_voices; ++i) {
        GusVoice& v = g.voices[i];
        // A voice whose wave has stopped still sounds its current sample while its volume ramp
        // runs.
        if ((v.wave_control & 0x03) && (v.ramp_control & 0x03)) continue;
        for (uint64_t f = 0; f < n; ++f) {
            const int64_t s = Sample(v);
            sums[2 * f] += s * v.volume_left;
            sums[2 * f + 1] += s * v.volume_right;
            // A stopped wave is not stepped. Interrupts are just collected per frame and reported
            // once after mixing.
            if (!(v.wave_control & 0x03) &&
                Walk(v.wave_address, v.wave_start, v.wave_end, v.wave_step, v.wave_control, v.ramp_control & 0x04) &&
                (v.wave_control & 0x20)) {
                g.wave_irq |= v.interrupt_mask;
            }
            if (!(v.ramp_control & 0x03)) {
                if (Walk(v.ramp_volume, v.ramp_start, v.ramp_end, v.ramp_step, v.ramp_control, false) &&
                    (v.ramp_control & 0x20)) {
                    g.ramp_irq |= v.interrupt_mask;
                }
                UpdateVolumes(v);
            }
        }
    }
    for (uint64_t k = 0; k < n * 2; ++k) {
        // The shift by 13 takes out the volume scale of 8192, the shift by 9 the gain scale of
        // 512.
        int64_t r = ((sums[k] >> 13) * GUS_AutoAmp) >> 9;
        if (r > 32767) {
            r = 32767;
            // The lower gain applies from the next value on, within this same block.
            --GUS_AutoAmp;
        } else if (r < -32768) {
            r = -32768;
            --GUS_AutoAmp;
        }
        output[k] = static_cast<int16_t>(r);
    }
    g.channel->AddStereoS16(n, output);
    CheckVoiceIrq();
}

namespace {

class GUS final : public Module_base {
public:
    explicit GUS(Section* sec) : Module_base(sec) {
        auto* s = static_cast<Section_prop*>(sec);
        g = GusState{};
        // Interpolation reads up to three bytes past a sample's address, so the memory extends
        // beyond its nominal end.
        memory_ = std::make_unique<uint8_t[]>(GUS_MEMORY + GUS_GUARD);   // zeroed
        g.memory = memory_.get();
        // Any number passes the setting: a rate of 0 would divide by zero.
        g.rate = static_cast<uint32_t>(std::clamp(s->IntOf("gusrate"), 8000, 49716));
        const uint32_t gusbase = static_cast<uint32_t>(s->HexOf("gusbase"));
        // Port offsets count from 200h: base 240h gives 40h, and offset 302h becomes port 342h.
        g.port_base = gusbase - 0x200;
        const int32_t dma = s->IntOf("gusdma"), irq = s->IntOf("gusirq");
        g.dma1 = g.dma2 = (dma >= 0 && dma <= 255) ? static_cast<uint8_t>(dma) : 3;
        g.irq1 = g.irq2 = (irq >= 0 && irq <= 255) ? static_cast<uint8_t>(irq) : 5;
        static constexpr struct { uint32_t offset; bool read, write; } kPorts[] = {
            {0x200, false, true}, {0x206, true, false}, {0x208, true, true},  {0x209, false, true},
            {0x20A, true, false}, {0x20B, false, true}, {0x302, true, true},  {0x303, true, true},
            {0x304, true, true},  {0x305, true, true},  {0x307, true, true},
        };
        size_t k = 0;
        for (const auto& p : kPorts) {
            const uint32_t width = p.offset == 0x304 ? (IO_WIDTH_BYTE | IO_WIDTH_WORD) : IO_WIDTH_BYTE;
            if (p.read) read_[k].Install(g.port_base + p.offset, ReadPort, width);
            if (p.write) write_[k].Install(g.port_base + p.offset, WritePort, width);
            ++k;
        }
        // Reset below looks up pan and volume, so the tables must exist by then.
        BuildTables();
        for (uint8_t i = 0; i < GUS_VOICES; ++i) {
            GusVoice& v = g.voices[i];
            v = GusVoice{};
            v.wave_control = v.ramp_control = 3;
            v.pan_position = 7;
            v.number = i;
            v.interrupt_mask = 1u << i;
        }
        g.active_voices = 14;
        g.active_mask = 0x3FFF;
        g.channel = owner_.Install(GUS_Render, g.rate, "GUS");
        g.channel->Enable(false);
        g.register_data = 1;
        Reset();
        g.register_data = 0;
        char line[64];
        std::snprintf(line, sizeof line, "SET ULTRASND=%03x,%u,%u,%u,%u", gusbase, unsigned{g.dma1}, unsigned{g.dma2},
                      unsigned{g.irq1}, unsigned{g.irq2});
        ultrasnd_.Install(line);
        ultradir_.Install(std::string("SET ULTRADIR=") + s->StringOf("ultradir"));
    }

    ~GUS() override {
        g.register_data = 1;
        Reset();
        // A callback left on the channel would write into sample memory that is about to be freed.
        if (Dma8237Channel* ch = DMA_Channel(g.dma1); ch && ch->notify == DmaNotify) ch->RemoveNotify();
        PIC_CancelHandlerEvents(TimerEvent);
        // The mixer callback uses g.channel, so the channel goes before the state is cleared.
        owner_.Remove();
        ultrasnd_.Remove();
        ultradir_.Remove();
        for (auto& h : write_) h.Uninstall();
        for (auto& h : read_) h.Uninstall();
        g = GusState{};
    }

private:
    std::unique_ptr<uint8_t[]> memory_;
    IO_readHandler read_[11];
    IO_writeHandler write_[11];
    AutoexecLine ultrasnd_, ultradir_;
    SoundChannelOwner owner_;
};

GUS* gus_module = nullptr;

void GUS_Teardown(Section*) {
    delete gus_module;
    gus_module = nullptr;
}

}   // namespace

// Creating the module again does not restore the gain, so this does.
void GUS_ResetProcessState() { GUS_AutoAmp = 512; }

void GUS_Create(Section* sec) {
    // The old module goes first, since its destructor clears the state both share.
    delete gus_module;
    gus_module = nullptr;
    auto* s = static_cast<Section_prop*>(sec);
    if ((machine_kind != MK_EGA && machine_kind != MK_VGA) || !s->BoolOf("gus")) return;
    gus_module = new GUS(sec);
    sec->AddDestroyFunction(GUS_Teardown, true);
}
