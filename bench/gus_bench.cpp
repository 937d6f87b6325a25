// The Ultrasound's renderer: 32 active voices, each a looping 16-bit sample of its own pitch at
// gusrate 44100, for 10 s. The machine is built from the defaults with "gus=true" and no CPU
// running; each emulated millisecond is the mixer's silent tick, which renders the channel
// "GUS". Five rounds; prints the best in host ns per emulated millisecond.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "chipset/ports.h"
#include "machine/builder.h"
#include "sound/gus.h"
#include "sound/gus_support.h"
#include "sound/mixer.h"

namespace {

using namespace gus_ports;

constexpr uint32_t SAMPLES = 4096;   // 16-bit samples of each voice's loop

double Run(long ms) {
    const auto start = std::chrono::steady_clock::now();
    for (long t = 0; t < ms; ++t) MIXER_TickSilent();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(ms);
}

}   // namespace

int main(int argc, char** argv) {
    const long ms = argc > 1 ? std::atol(argv[1]) : 10000;
    auto machine = MACHINE_Build("[mixer]\nnosound=true\nprebuffer=0\n[gus]\ngus=true\ngusrate=44100\n");
    // A sawtooth through 3X7h, bytes in order from 0.
    Reg16(0x43, 0);
    Reg8(0x44, 0);
    for (uint32_t i = 0; i < SAMPLES * 2; ++i) {
        Reg16(0x43, static_cast<uint16_t>(i));
        IO_WriteByte(P + 0x107, static_cast<uint8_t>((i & 1) ? (i >> 5) : 0));
    }
    Reg8(0x0E, 0xC0 | 31);
    for (uint8_t v = 0; v < 32; ++v) {
        IO_WriteByte(P + 0x102, v);
        Reg8(0x00, 0x03);
        Address(0x02, 0);
        Address(0x04, SAMPLES - 1);
        Address(0x0A, v * 17u);
        Reg16(0x01, static_cast<uint16_t>(1000 + 97 * v));   // steps below one sample: interpolated
        Reg16(0x09, 0xC000);
        Reg8(0x0C, v & 15);
        Reg8(0x0D, 0x03);
        Reg8(0x00, 0x0C);   // 16-bit, looping
    }
    double best = 1e30;
    for (int round = 0; round < 5; ++round) best = std::min(best, Run(ms));
    std::printf("gus: %ld emulated ms of 32 looping 16-bit voices at 44100 Hz, best of 5: %.0f host ns per emulated ms\n",
                ms, best);
    for (uint8_t v = 0; v < 32; ++v)
        if (gus_state.voices[v].wave_control & 0x01) return 1;   // a voice stopped: the loop failed
    return 0;
}
