/*
 * Turns bytes written to a printer port into sound. Port writes fill two FIFOs, and while no
 * channel is open they also drive a small state machine that times them, picks mono or stereo and
 * a rate, and opens the mixer channel. From then on the mixer callback drains the FIFOs, and after
 * a spell without writes it queues an event that closes the channel and returns to idle. Ports,
 * callback and event all work on one static state.
 */
#include "sound/disney.h"

#include <algorithm>
#include <cstring>

#include "chipset/pic.h"
#include "chipset/ports.h"
#include "machine/config.h"
#include "machine/module.h"
#include "sound/mixer.h"

namespace {

constexpr uint32_t STRANGE_RATE = 7000;   // the Sound Source's own FIFO clock
constexpr uint64_t CLOSE_MS = 100;

struct Disney {
    uint8_t data = 0, control = 0;
    DisneyFifo fifo[2] = {};
    uint64_t last_use = 0;
    SoundChannelOwner owner;
    SoundChannel* channel = nullptr;
    uint32_t rate = 0;
    bool stereo = false;
    DisneyFifo* leader = nullptr;
    DisneyState state = DisneyState::Idle;
    // Runs of plain data writes and of bit 3 strobes; more than 5 in a run count as playing.
    // Neither counter advances while the channel runs, so they then tell which kind of write is
    // queued.
    uint64_t mono_writes = 0, strobe_writes = 0;
};
Disney disney;

void Append(DisneyFifo& f, uint8_t v) {
    if (f.used < DISNEY_FIFO) f.buffer[f.used++] = v;
}

void DISNEY_Render(uint64_t frames);

void DISNEY_Enable(uint32_t rate) {
    disney.channel = disney.owner.Install(DISNEY_Render, rate, "DISNEY");
    disney.channel->Enable(true);
    disney.rate = rate;
    disney.state = DisneyState::Running;
}

// The unused argument lets the event queue call this. FIFO contents stay, since an analysis
// starting from Idle clears them.
void DISNEY_Disable(uint64_t = 0) {
    if (disney.channel) {
        disney.channel->PadSilence();
        disney.channel->Enable(false);
        disney.owner.Remove();
        disney.channel = nullptr;
    }
    disney.leader = nullptr;
    disney.last_use = 0;
    disney.state = DisneyState::Idle;
    disney.mono_writes = disney.strobe_writes = 0;
    disney.stereo = false;
    disney.rate = 0;
}

// A FIFO's measured rate in Hz; 0 when fewer than two writes or no time between them give none.
double FifoRate(const DisneyFifo& f) {
    if (f.used < 2 || f.sum_ms <= 0) return 0;
    // 32 bytes whose writes span 3.1 ms have 31 intervals of 0.1 ms, which gives 10000 Hz.
    return 1.0 / ((f.sum_ms / 1000.0) / static_cast<double>(static_cast<float>(f.used - 1)));
}

void DISNEY_Analyze(int c) {
    DisneyFifo& f = disney.fifo[c];
    const double now = PIC_CurrentMs();
    switch (disney.state) {
    case DisneyState::Idle:
        for (DisneyFifo& g : disney.fifo) g = DisneyFifo{};
        f.last_ms = now;
        f.started = true;
        disney.state = DisneyState::Analysing;
        break;
    case DisneyState::Analysing: {
        // The other FIFO may have started the analysis. The first write here only marks the time,
        // as no interval exists yet.
        if (!f.started) {
            f.last_ms = now;
            f.started = true;
            break;
        }
        const double d = now - f.last_ms;
        f.sum_ms += d;
        // The limits correspond to 100000 Hz and 500 Hz. One failed FIFO does not end the timing;
        // both must fail.
        if (d < 0.01 || d > 2.0) f.failed = true;
        if (disney.fifo[0].failed && disney.fifo[1].failed) {
            disney.state = DisneyState::Idle;
            break;
        }
        f.last_ms = now;
        if (disney.fifo[0].used > 30 || disney.fifo[1].used > 30) disney.state = DisneyState::Finishing;
        break;
    }
    case DisneyState::Finishing: {
        const DisneyFifo& a = disney.fifo[0];
        const DisneyFifo& b = disney.fifo[1];
        disney.leader = a.used > b.used ? &disney.fifo[0] : &disney.fifo[1];
        // The counts are unsigned, hence larger minus smaller. 32 and 30 bytes make stereo; 32 and
        // 0 make mono.
        disney.stereo = (a.used > b.used ? a.used - b.used : b.used - a.used) <= 4;
        // Checked before the conversion: a rate out of range may not fit the integer.
        const double r = std::max(FifoRate(a), FifoRate(b));
        if (r >= 500 && r <= 100000) DISNEY_Enable(static_cast<uint32_t>(r));
        else disney.state = DisneyState::Idle;
        break;
    }
    case DisneyState::Running: break;
    }
}

bool Running() { return disney.state == DisneyState::Running; }

void DISNEY_WritePort(uint32_t port, uint32_t value, uint32_t /*width*/) {
    disney.last_use = PIC_MsTicks;
    const uint8_t v = static_cast<uint8_t>(value);
    if (port == 0x378) {
        disney.data = v;
        if (!Running()) {
            // The first five data writes are neither timed nor queued. While no channel runs, the
            // strobes below set the count back to 0, so data meant for a latched DAC is not taken
            // for plain mono samples.
            if (++disney.mono_writes > 5) DISNEY_Analyze(0);
        }
        if (disney.mono_writes > 5) Append(disney.fifo[0], v);
        return;
    }
    if (port != 0x37A) return;
    // Bits that were 1 in the last control value and are 0 now: 0x0C followed by 0x04 gives 0x08.
    // The old value is needed here, so control is updated last.
    const uint8_t falling = disney.control & ~v;
    if (falling & 0x02) {
        if (!Running()) {
            disney.mono_writes = disney.strobe_writes = 0;
            DISNEY_Analyze(1);
        }
        Append(disney.fifo[1], disney.data);
    }
    if (falling & 0x01) {
        if (!Running()) {
            disney.mono_writes = disney.strobe_writes = 0;
            DISNEY_Analyze(0);
        }
        Append(disney.fifo[0], disney.data);
    }
    // The sixth strobe opens the channel at the fixed rate without timing, and its byte is the
    // first this branch queues.
    if (falling & 0x08) {
        if (!Running()) {
            disney.mono_writes = 0;
            if (++disney.strobe_writes > 5) {
                disney.leader = &disney.fifo[0];
                DISNEY_Enable(STRANGE_RATE);
            }
        }
        if (disney.strobe_writes > 5) Append(disney.fifo[0], disney.data);
    }
    disney.control = v;
}

uint32_t DISNEY_ReadPort(uint32_t port, uint32_t /*width*/) {
    switch (port) {
    case 0x378: return disney.data;
    case 0x379: {
        uint32_t status = 0x07;
        // With 16 or more bytes queued the status is 0x43, whose bit 6 tells the polling program
        // that the FIFO is full.
        if (disney.strobe_writes > 5 && disney.leader) status = disney.leader->used < 16 ? 0x07 : 0x43;
        return status | ((disney.data & 0x80) ? 0 : 0x80);
    }
    default: return disney.control;
    }
}

void DISNEY_Render(uint64_t frames) {
    if (frames == 0) return;
    DisneyFifo* f = disney.fifo;
    const uint64_t n = std::min<uint64_t>(frames, DISNEY_FIFO);
    uint64_t available = disney.stereo ? std::min(f[0].used, f[1].used) : (disney.leader ? disney.leader->used : 0);
    if (available >= n) {
        if (disney.stereo) {
            uint8_t frames_out[2 * DISNEY_FIFO];
            for (uint64_t i = 0; i < n; ++i) {
                frames_out[2 * i] = f[0].buffer[i];
                frames_out[2 * i + 1] = f[1].buffer[i];
            }
            disney.channel->AddStereoU8(n, frames_out);
        } else {
            disney.channel->AddMonoU8(n, disney.leader->buffer);
        }
        for (DisneyFifo& g : disney.fifo) {
            if (g.used > n) {
                std::memmove(g.buffer, g.buffer + n, g.used - n);
                g.used -= n;
            } else {
                g.used = 0;
            }
        }
    } else if (disney.stereo) {
        uint8_t frames_out[2 * DISNEY_FIFO];
        for (int c = 0; c < 2; ++c) {
            // Too few bytes: the last sample both sides have is held, or 0x80, the middle of the
            // unsigned range, when there is none.
            const uint8_t fill = available ? f[c].buffer[available - 1] : 0x80;
            for (uint64_t i = available; i < n; ++i) f[c].buffer[i] = fill;
            for (uint64_t i = 0; i < n; ++i) frames_out[2 * i + c] = f[c].buffer[i];
        }
        disney.channel->AddStereoU8(n, frames_out);
        f[0].used = f[1].used = 0;
    } else {
        DisneyFifo* l = disney.leader;
        if (l) {
            // A trailing 0 is the lowest level and would be held for the rest of the block, so the
            // sample before it is repeated: 10, 20, 0 over five frames plays as 10, 20, 20, 20,
            // 20.
            if (available && l->buffer[available - 1] == 0) --available;
            const uint8_t fill = available ? l->buffer[available - 1] : 0x80;
            for (uint64_t i = available; i < n; ++i) l->buffer[i] = fill;
            disney.channel->AddMonoU8(n, l->buffer);
        } else {
            disney.channel->PadSilence();
        }
        f[0].used = f[1].used = 0;
    }
    // The channel is not deleted from inside the mixer.
    if (disney.last_use + CLOSE_MS < PIC_MsTicks) {
        // Another render may come before the event runs; cancelling first leaves a single close
        // pending.
        PIC_CancelHandlerEvents(DISNEY_Disable);
        PIC_QueueEvent(DISNEY_Disable, 0, 0.0001f);
    }
}

class DISNEY final : public Module_base {
public:
    explicit DISNEY(Section* sec) : Module_base(sec) {
        if (!static_cast<Section_prop*>(sec)->BoolOf("disney")) return;
        write_.Install(0x378, DISNEY_WritePort, IO_WIDTH_BYTE, 3);
        read_.Install(0x378, DISNEY_ReadPort, IO_WIDTH_BYTE, 3);
        disney.control = 0;
        disney.last_use = 0;
        DISNEY_Disable();
    }
    ~DISNEY() override {
        // A queued close must not outlive the module, and the channel is removed before the state
        // holding its owner is overwritten.
        PIC_CancelHandlerEvents(DISNEY_Disable);
        DISNEY_Disable();
        write_.Uninstall();
        read_.Uninstall();
        disney = Disney{};
    }

private:
    IO_readHandler read_;
    IO_writeHandler write_;
};

DISNEY* disney_module = nullptr;

void DISNEY_Teardown(Section*) {
    delete disney_module;
    disney_module = nullptr;
}

}   // namespace

DisneyView DISNEY_View() {
    const int leader = disney.leader ? static_cast<int>(disney.leader - disney.fifo) : -1;
    return DisneyView{disney.state, disney.stereo, leader, disney.rate, {disney.fifo[0].used, disney.fifo[1].used}};
}

void DISNEY_Create(Section* sec) {
    // The old module goes first, because its destructor clears the state that the new constructor
    // sets up.
    delete disney_module;
    disney_module = nullptr;
    disney_module = new DISNEY(sec);
    sec->AddDestroyFunction(DISNEY_Teardown, true);
}
