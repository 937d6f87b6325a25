// 8254 interval timer. Counts and output levels are computed from the time each period began;
// modes 0-5 as far as PC software uses them (mode 1 and the gate only matter on counter 2).
// Not emulated: the gates of counters 0 and 1, counter 1's effect on anything, and IRQ 0 in
// modes 1, 4 and 5, which is paced like a periodic mode once a count is loaded.
#include "chipset/timer.h"

#include <cmath>

#include "chipset/pic.h"
#include "chipset/ports.h"
#include "machine/config.h"
#include "machine/module.h"
#include "sound/pcspeaker.h"
#include "processor/cpu.h"

namespace {

// Durations of 65536 and 10000 input clocks: the period after which a wrapped counter repeats.
constexpr double WRAP_BINARY_MS = 54.92540115422459;
constexpr double WRAP_BCD_MS = 8.38095110385507;
constexpr int32_t IRQ0_MIN_SLICE = 25;   // lets the CPU reach the next instruction boundary

struct TIMER_Counter {
    uint64_t count;
    float period;
    double start;
    uint16_t read_latch;
    uint16_t write_latch;
    uint8_t mode;
    uint8_t read_state;    // access field; for access 3: 3 = low byte next, 0 = high byte next
    uint8_t write_state;
    bool bcd;
    bool latch_pending;
    bool new_mode;
    bool status_latched;
    bool counting;
    bool update_pending;
};

TIMER_Counter counters[3];
bool gate2 = false;
uint8_t latched_status = 0;
bool status_lock = false;

float PeriodOf(uint64_t count) {
    return 1000.0f / (static_cast<float>(TIMER_INPUT_HZ) / static_cast<float>(count));
}

uint16_t ToLatch(double value) {
    return static_cast<uint16_t>(static_cast<int64_t>(value) & 0xffff);
}

uint16_t BinaryToBcd(uint16_t v) {
    return static_cast<uint16_t>((v / 1000 % 10) << 12 | (v / 100 % 10) << 8 | (v / 10 % 10) << 4 |
                                 v % 10);
}

uint16_t BcdToBinary(uint16_t v) {
    return static_cast<uint16_t>((v >> 12) * 1000 + (v >> 8 & 0xf) * 100 + (v >> 4 & 0xf) * 10 +
                                 (v & 0xf));
}

void TIMER_UpdateCount(unsigned n) {
    TIMER_Counter& c = counters[n];
    c.latch_pending = false;
    if (n == 2 && !gate2 && c.mode != 1) return;   // a low gate freezes the count
    const double t = PIC_CurrentMs() - c.start;
    const double period = c.period;
    const double count = static_cast<double>(c.count);
    switch (c.mode) {
    case 0:
    case 4:
        if (t > period) {
            const double wrapped = t - period;
            c.read_latch = c.bcd ? ToLatch(9999.0 - std::fmod(wrapped, WRAP_BCD_MS) * TIMER_COUNTS_PER_MS)
                                 : ToLatch(65535.0 - std::fmod(wrapped, WRAP_BINARY_MS) * TIMER_COUNTS_PER_MS);
        } else {
            c.read_latch = ToLatch(count - t * TIMER_COUNTS_PER_MS);
        }
        break;
    case 1:
        if (!c.counting) break;
        c.read_latch = t > period ? 0xffff : ToLatch(count - t * TIMER_COUNTS_PER_MS);
        break;
    case 2:
        c.read_latch = ToLatch(count - std::fmod(t, period) / period * count);
        break;
    case 3: {
        double f = 2.0 * std::fmod(t, period);
        if (f > period) f -= period;
        // Mode 3 counts down by two, twice per period, so the low bit never shows.
        c.read_latch = static_cast<uint16_t>(ToLatch(count - f / period * count) & ~1u);
        break;
    }
    default:
        c.read_latch = 0xffff;
        break;
    }
}

void TIMER_LatchStatus(unsigned n) {
    if (status_lock) return;   // one status byte serves all three counters
    const TIMER_Counter& c = counters[n];
    const uint8_t access = c.read_state == 0 ? 3 : c.read_state;
    latched_status = static_cast<uint8_t>((c.bcd ? 1 : 0) | (c.mode & 7) << 1 | access << 4 |
                                          (c.new_mode ? 0x40 : 0) |
                                          (TIMER_OutputState(n) ? 0x80 : 0));
    counters[n].status_latched = true;
    status_lock = true;
}

uint32_t TIMER_ReadCounter(uint32_t port, uint32_t /*width*/) {
    const unsigned n = port - 0x40;
    TIMER_Counter& c = counters[n];
    if (c.status_latched) {
        c.status_latched = false;
        status_lock = false;
        return latched_status;
    }
    if (c.latch_pending) TIMER_UpdateCount(n);
    if (c.bcd) c.read_latch = BinaryToBcd(c.read_latch);
    uint8_t value = 0;
    switch (c.read_state) {
    case 3: value = c.read_latch & 0xff; c.read_state = 0; break;
    case 0: value = c.read_latch >> 8; c.read_state = 3; c.latch_pending = true; break;
    case 1: value = c.read_latch & 0xff; c.latch_pending = true; break;
    case 2: value = c.read_latch >> 8; c.latch_pending = true; break;
    }
    if (c.bcd) c.read_latch = BcdToBinary(c.read_latch);
    return value;
}

void TIMER_WriteCounter(uint32_t port, uint32_t value, uint32_t /*width*/) {
    const unsigned n = port - 0x40;
    TIMER_Counter& c = counters[n];
    const uint16_t v = value & 0xff;
    if (c.bcd) c.write_latch = BinaryToBcd(c.write_latch);
    switch (c.write_state) {
    case 1: c.write_latch = v; break;
    case 2: c.write_latch = static_cast<uint16_t>(v << 8); break;
    case 3: c.write_latch = v; c.write_state = 0; break;
    case 0: c.write_latch = static_cast<uint16_t>(c.write_latch | v << 8); c.write_state = 3; break;
    }
    if (c.bcd) c.write_latch = BcdToBinary(c.write_latch);
    if (c.write_state == 0) return;   // low byte of a pair: the count loads with the high byte
    c.count = c.write_latch ? c.write_latch : (c.bcd ? 9999 : 65536);
    if (n == 0 && c.mode == 2 && !c.new_mode) {
        // A rate generator takes a new count at its next reload, not in mid-period.
        c.update_pending = true;
        return;
    }
    c.start = PIC_CurrentMs();
    c.period = PeriodOf(c.count);
    if (n == 0) {
        if (c.new_mode || c.mode == 0) {
            if (c.mode == 0) PIC_CancelHandlerEvents(TIMER_Irq0Event);
            PIC_QueueEvent(TIMER_Irq0Event, 0, c.period);
        }
    } else if (n == 2) {
        PCSPEAKER_SetCounter(c.count, c.mode);
    }
    c.new_mode = false;
}

void TIMER_WriteControl(uint32_t /*port*/, uint32_t value, uint32_t /*width*/) {
    const unsigned s = value >> 6 & 3;
    if (s == 3) {   // read-back
        if (!(value & 0x20)) {
            for (unsigned i = 0; i < 3; ++i)
                if (value & (2u << i)) TIMER_UpdateCount(i);
        }
        if (!(value & 0x10)) {
            for (unsigned i = 0; i < 3; ++i)
                if (value & (2u << i)) { TIMER_LatchStatus(i); break; }
        }
        return;
    }
    const uint8_t access = value >> 4 & 3;
    if (access == 0) {   // counter latch command
        TIMER_UpdateCount(s);
        return;
    }
    TIMER_Counter& c = counters[s];
    c.bcd = value & 1;
    if (c.bcd && c.count > 9998) c.count = 9999;
    if (c.status_latched) {
        c.status_latched = false;
        status_lock = false;
    }
    c.read_state = c.write_state = access;
    uint8_t m = value >> 1 & 7;
    if (m > 5) m -= 4;   // modes 6 and 7 are aliases of 2 and 3
    c.update_pending = false;
    c.counting = false;
    if (c.mode == 0) c.mode = m;
    if (s == 0) {
        PIC_CancelHandlerEvents(TIMER_Irq0Event);
        const bool output = TIMER_OutputState(0);
        if (m == 0) {
            PIC_LowerIRQ(0);
        } else if (!output) {
            PIC_RaiseIRQ(0);
            if (cycles_left_slice < IRQ0_MIN_SLICE) cycles_left_slice = IRQ0_MIN_SLICE;
        }
    }
    c.new_mode = true;
    c.mode = m;
}

class TIMER final : public Module_base {
public:
    explicit TIMER(Section* sec) : Module_base(sec) {
        for (unsigned i = 0; i < 3; ++i) read_[i].Install(0x40 + i, TIMER_ReadCounter, IO_WIDTH_BYTE);
        write_[0].Install(0x40, TIMER_WriteCounter, IO_WIDTH_BYTE);
        write_[1].Install(0x42, TIMER_WriteCounter, IO_WIDTH_BYTE);
        write_[2].Install(0x43, TIMER_WriteControl, IO_WIDTH_BYTE);

        // Power-on state as the BIOS leaves it: 18.2 Hz tick, refresh every 15 us, 904 Hz beep.
        const struct { uint64_t count; uint8_t mode, read_state; uint16_t latch; } init[3] = {
            {65536, 3, 3, 0}, {18, 2, 1, 0}, {1320, 3, 3, 1320}};
        for (unsigned i = 0; i < 3; ++i) {
            counters[i] = TIMER_Counter{};
            counters[i].count = init[i].count;
            counters[i].period = PeriodOf(init[i].count);
            counters[i].mode = init[i].mode;
            counters[i].read_state = init[i].read_state;
            counters[i].write_state = 3;
            counters[i].read_latch = init[i].latch;
            counters[i].latch_pending = true;
        }
        gate2 = false;
        status_lock = false;
        latched_status = 0;
        PIC_QueueEvent(TIMER_Irq0Event, 0, counters[0].period);
    }
    ~TIMER() override {
        PIC_CancelHandlerEvents(TIMER_Irq0Event);
        for (auto& h : write_) h.Uninstall();
        for (auto& h : read_) h.Uninstall();
    }

private:
    IO_readHandler read_[3];
    IO_writeHandler write_[3];
};

TIMER* timer_module = nullptr;

}   // namespace

bool TIMER_OutputState(unsigned n) {
    const TIMER_Counter& c = counters[n];
    const double t = PIC_CurrentMs() - c.start;
    const double period = c.period;
    switch (c.mode) {
    case 0: return !c.new_mode && t > period;
    case 2: return c.new_mode || std::fmod(t, period) > 0;
    case 3: return c.new_mode || 2.0 * std::fmod(t, period) < period;
    default: return true;
    }
}

void TIMER_Irq0Event(uint64_t /*value*/) {
    PIC_RaiseIRQ(0);
    TIMER_Counter& c = counters[0];
    if (c.mode == 0) return;   // one-shot
    c.start += c.period;
    if (c.update_pending) {
        c.update_pending = false;
        c.period = PeriodOf(c.count);
    }
    PIC_QueueEvent(TIMER_Irq0Event, 0, c.period);
}

void TIMER_SetGate2(bool level) {
    if (level == gate2) return;
    TIMER_Counter& c = counters[2];
    switch (c.mode) {
    case 0:
        if (level) {
            c.start = PIC_CurrentMs();
        } else {
            TIMER_UpdateCount(2);   // the counter holds what it had reached
            c.count = c.read_latch;
        }
        break;
    case 1:
        if (level) {
            c.counting = true;
            c.start = PIC_CurrentMs();
        }
        break;
    case 2:
    case 3:
        if (level) c.start = PIC_CurrentMs();
        else TIMER_UpdateCount(2);
        break;
    default:
        break;
    }
    gate2 = level;   // last, so the falling-edge refresh still sees the gate open
}

void TIMER_Create(Section* sec) {
    delete timer_module;
    timer_module = new TIMER(sec);
    sec->AddDestroyFunction(TIMER_Teardown);
}

void TIMER_Teardown(Section*) {
    delete timer_module;
    timer_module = nullptr;
}
