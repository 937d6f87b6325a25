// The Tandy sound chip: three tones and white noise at 44100 Hz, all audible. The machine is
// built with machine=tandy and no CPU running; each emulated millisecond is the mixer's silent
// tick, which renders the channel "TANDY". A write every second keeps the channel from going
// idle. Five rounds; prints the best in host ns per emulated millisecond.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "chipset/ports.h"
#include "machine/builder.h"
#include "sound/mixer.h"
#include "sound/tandysound.h"

namespace {

void Tone(unsigned voice, unsigned period) {
    IO_WriteByte(0xC0, 0x80 | (voice << 5) | (period & 0x0F));
    IO_WriteByte(0xC0, (period >> 4) & 0x3F);
    IO_WriteByte(0xC0, 0x90 | (voice << 5));
}

double Run(long ms) {
    const auto start = std::chrono::steady_clock::now();
    for (long t = 0; t < ms; ++t) {
        if (t % 1000 == 0) IO_WriteByte(0xC0, 0xF0);   // noise at full volume, again
        MIXER_TickSilent();
    }
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
           static_cast<double>(ms);
}

}   // namespace

int main(int argc, char** argv) {
    const long ms = argc > 1 ? std::atol(argv[1]) : 10000;
    auto machine = MACHINE_Build("[velmor]\nmachine=tandy\n[mixer]\nnosound=true\nprebuffer=0\n");
    Tone(0, 254);
    Tone(1, 201);
    Tone(2, 170);
    IO_WriteByte(0xC0, 0xE4);   // white noise at the first fixed rate
    IO_WriteByte(0xC0, 0xF0);
    double best = 1e30;
    for (int round = 0; round < 5; ++round) best = std::min(best, Run(ms));
    std::printf("tandy chip: %ld emulated ms of three tones and noise at 44100 Hz, best of 5: %.0f host ns per emulated ms\n",
                ms, best);
    return tandy_chip.channel->enabled ? 0 : 1;
}
