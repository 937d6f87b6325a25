// The Sound Blaster's DMA path: 10 s of 16-bit stereo at 44.1 kHz through the high DMA channel
// (auto-init, the block-end interrupt taken each block). The machine is built from the defaults
// with no CPU running; each emulated millisecond is the mixer's silent tick, which renders the
// card's channel: the DMA reads, the sample adder and the block accounting. Five rounds; prints
// the best in host ns per emulated millisecond.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "chipset/time_support.h"
#include "machine/builder.h"
#include "processor/cpu.h"
#include "sound/mixer.h"
#include "sound/sblaster.h"

namespace {

constexpr int32_t CYCLES_PER_MS = 100000;
constexpr uint32_t BUFFER = 0x20000;          // guest physical, on a 128 KB boundary
constexpr uint32_t WORDS = 32768;             // 64 KB of samples in the DMA buffer
constexpr uint32_t BLOCK_FRAMES = 4096;       // interrupt every 93 ms

void Dsp(uint8_t v) { IO_WriteByte(0x22C, v); }

// Host ns per emulated ms over ms mixer milliseconds, taking the card's 16-bit interrupt as a
// guest handler would; counts the interrupts.
double Run(long ms, unsigned long& interrupts) {
    const auto start = std::chrono::steady_clock::now();
    for (long t = 0; t < ms; ++t) {
        MIXER_TickSilent();
        if (PIC_PendingMask & (1u << 7)) {
            ++interrupts;
            IO_ReadByte(0x22F);
            PIC_LowerIRQ(7);
        }
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(ms);
}

}   // namespace

int main(int argc, char** argv) {
    const long ms = argc > 1 ? std::atol(argv[1]) : 10000;
    auto machine = MACHINE_Build("[mixer]\nnosound=true\nprebuffer=0\n[sblaster]\nsbtype=sb16\n");
    uint8_t* ram = MEMORY_HostBase();
    for (uint32_t i = 0; i < WORDS * 2; ++i) ram[BUFFER + i] = static_cast<uint8_t>(i * 37);
    // Channel 5: auto-init, memory to device, over the whole buffer.
    IO_WriteByte(0xD4, 4 | 1);
    IO_WriteByte(0xD8, 0);
    IO_WriteByte(0xD6, 0x58 | 1);
    IO_WriteByte(0xC4, (BUFFER >> 1) & 0xFF);
    IO_WriteByte(0xC4, (BUFFER >> 9) & 0xFF);
    IO_WriteByte(0x8B, (BUFFER >> 16) & 0xFE);
    IO_WriteByte(0xC6, (WORDS - 1) & 0xFF);
    IO_WriteByte(0xC6, (WORDS - 1) >> 8);
    IO_WriteByte(0xD4, 1);
    guest_regs.flags = 0x2;    // no CPU runs: requests stay pending where the loop sees them
    IO_WriteByte(0x21, 0x00);
    cycles_per_ms = CYCLES_PER_MS;
    cycles_banked = CYCLES_PER_MS;
    cycles_left_slice = 0;
    StepTimeTo(PIC_CurrentMs() + 2, CYCLES_PER_MS);
    // 44100 Hz; B6h: 16-bit auto-init, stereo signed, samples per block - 1.
    for (uint8_t v : {0x41, 0xAC, 0x44}) Dsp(v);
    const uint32_t samples = BLOCK_FRAMES * 2 - 1;
    for (uint8_t v : {uint8_t{0xB6}, uint8_t{0x30}, static_cast<uint8_t>(samples & 0xFF), static_cast<uint8_t>(samples >> 8)})
        Dsp(v);
    unsigned long interrupts = 0;
    double best = 1e30;
    for (int round = 0; round < 5; ++round) best = std::min(best, Run(ms, interrupts));
    std::printf("sb dma: %ld emulated ms of 16-bit stereo 44100 Hz through hdma, best of 5: %.0f host ns per emulated ms, "
                "%lu block-end interrupts a round\n",
                ms, best, interrupts / 5);
    return sb.dsp_mode == DspMode::Dma ? 0 : 1;
}
