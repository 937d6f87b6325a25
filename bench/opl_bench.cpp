// The OPL emulators' cost: 18 keyed-on channels in OPL3 mode (sustained notes with feedback, half
// of them FM and half additive) rendered at 49716 Hz through each emulator's handler. Prints the
// host time for 10 emulated seconds and the real-time factor.
#include <chrono>
#include <cstdio>
#include <memory>

#include "sound/opl_compat.h"
#include "sound/opl_fast.h"

namespace {

constexpr uint32_t RATE = 49716;
constexpr uint32_t SECONDS = 10;

void Program(Adlib::Handler& h) {
    h.WriteRegister(0x105, 0x01);
    h.WriteRegister(0x01, 0x20);
    static const uint8_t mod_slot[9] = {0, 1, 2, 8, 9, 10, 16, 17, 18};
    for (uint32_t ch = 0; ch < 18; ++ch) {
        const uint32_t bank = ch >= 9 ? 0x100 : 0;
        const uint32_t m = mod_slot[ch % 9] + bank;
        for (uint32_t op : {m, m + 3}) {
            h.WriteRegister(0x20 + op, 0x21 + (ch & 3));   // sustained, multipliers 1-4
            h.WriteRegister(0x40 + op, op == m ? 0x18 : 0x04);
            h.WriteRegister(0x60 + op, 0xF2);
            h.WriteRegister(0x80 + op, 0x35);
            h.WriteRegister(0xE0 + op, ch & 3);
        }
        // Feedback 5 on every channel; even channels FM, odd ones additive; both sides.
        h.WriteRegister(0xC0 + ch % 9 + bank, static_cast<uint8_t>(0x30 | (5 << 1) | (ch & 1)));
        const uint32_t fnum = 400 + 17 * ch;
        h.WriteRegister(0xA0 + ch % 9 + bank, fnum & 0xFF);
        h.WriteRegister(0xB0 + ch % 9 + bank, static_cast<uint8_t>(0x20 | (3 + ch % 3) << 2 | fnum >> 8));
    }
}

void Run(const char* name, std::unique_ptr<Adlib::Handler> h) {
    h->Setup(RATE);
    Program(*h);
    static int32_t out[512 * 2];
    int64_t check = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t left = RATE * SECONDS; left;) {
        const uint32_t n = h->Generate(left < 512 ? left : 512, out);
        check += out[0] + out[n * 2 - 1];
        left -= n;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-7s %u s of 18 channels at %u Hz in %.3f s: %.1fx real time (check %lld)\n", name, SECONDS, RATE, s,
                SECONDS / s, static_cast<long long>(check));
}

}   // namespace

int main() {
    Run("fast", std::make_unique<VLOPL::Handler>());
    Run("compat", OPL_CreateCompat(false));   // the OPL3 build
    return 0;
}
