// The mixer's cost: ten channels, one per adder format, at rates from 8000 to 49716 Hz, mixed
// once per emulated millisecond and drained in 1024-frame blocks at 44.1 kHz as the host would.
// Prints host ns per emulated millisecond and the allocations made after start-up.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "sound/mixer.h"

// Replaces the program's allocation functions with counting ones, then drives the mixer by hand:
// each simulated millisecond ticks it once, and a block is drained whenever one falls due. The
// channels pull their input from one shared buffer through the handlers.
extern "C" void* __libc_malloc(size_t);
static unsigned long allocations = 0;
extern "C" void* malloc(size_t n) {
    ++allocations;
    // Goes to glibc's own entry point, since calling malloc here would recurse.
    return __libc_malloc(n);
}
void* operator new(size_t n) {
    ++allocations;
    // Bypasses the malloc above, so one new counts once. A zero size asks for 1 byte because new
    // must return a non-null pointer.
    if (void* p = __libc_malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr int CHANNELS = 10;
const uint32_t kRates[CHANNELS] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 49716, 22050, 44100};
SoundChannel* channels[CHANNELS];
uint8_t source[8192 * 8];   // enough of any format for one call

// A handler receives only a frame count, so the channel index is baked in as a template argument.
template <int k>
void Handler(uint64_t frames) {
    SoundChannel* c = channels[k];
    // Caps the read at the largest format's 4096 * 2 * 4 = 32768 bytes, which fits the 65536-byte
    // source.
    if (frames > 4096) frames = 4096;
    switch (k) {
    case 0: c->AddMonoU8(frames, source); break;
    case 1: c->AddStereoU8(frames, source); break;
    case 2: c->AddMonoS8(frames, reinterpret_cast<const int8_t*>(source)); break;
    case 3: c->AddStereoS8(frames, reinterpret_cast<const int8_t*>(source)); break;
    case 4: c->AddMonoS16(frames, reinterpret_cast<const int16_t*>(source)); break;
    case 5: c->AddStereoS16(frames, reinterpret_cast<const int16_t*>(source)); break;
    case 6: c->AddMonoU16(frames, reinterpret_cast<const uint16_t*>(source)); break;
    case 7: c->AddStereoU16(frames, reinterpret_cast<const uint16_t*>(source)); break;
    case 8: c->AddMonoS32(frames, reinterpret_cast<const int32_t*>(source)); break;
    default: c->AddStereoS32(frames, reinterpret_cast<const int32_t*>(source)); break;
    }
}

const SoundChannelHandler kHandlers[CHANNELS] = {Handler<0>, Handler<1>, Handler<2>, Handler<3>, Handler<4>,
                                                 Handler<5>, Handler<6>, Handler<7>, Handler<8>, Handler<9>};

}   // namespace

int main(int argc, char** argv) {
    const long ms = argc > 1 ? std::atol(argv[1]) : 100000;
    for (size_t i = 0; i < sizeof source; ++i) source[i] = static_cast<uint8_t>(i * 37);
    mixer.rate = 44100;
    mixer.blocksize = 1024;
    mixer.master_left = mixer.master_right = 1.0f;
    mixer.minimum_needed = 882;
    mixer.frames_needed = 883;
    mixer.maximum_needed = 3812;
    // Output frames per millisecond with 14 fractional bits: 44.1 * 16384, cut to 722534.
    mixer.tick_step = (44100u << 14) / 1000;
    for (int k = 0; k < CHANNELS; ++k) {
        channels[k] = MIXER_CreateChannel(kHandlers[k], kRates[k], "BENCH");
        channels[k]->Enable(true);
    }
    static uint8_t block[1024 * 4];
    // Taken after the channels exist, so their creation is left out of the count.
    const unsigned long before = allocations;
    double next_block = 0;
    const auto start = std::chrono::steady_clock::now();
    for (long t = 0; t < ms; ++t) {
        MIXER_Tick();
        // A block lasts 1024 / 44.1, about 23.22 ms, so drains fall at t = 0, 24, 47 and so on.
        // Keeping the fraction stops rounding from drifting the drain rate.
        while (next_block <= static_cast<double>(t)) {
            MIXER_AudioCallback(nullptr, block, sizeof block);
            next_block += 1024.0 / 44.1;
        }
    }
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    std::printf("mixer: %ld emulated ms, %.0f host ns per emulated ms, %lu allocations after start-up\n", ms,
                ns / static_cast<double>(ms), allocations - before);
    return 0;
}
