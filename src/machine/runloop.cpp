// Run loop and cycle control.
#include "machine/runloop.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include "bridge/ldzelusb2.h"
#include "chipset/pic.h"
#include "frontend/gfx.h"
#include "frontend/log.h"
#include "machine/callback.h"
#include "frontend/sdl_mapper.h"
#include "processor/cpu.h"

// Drives the emulation in passes and matches its speed to the host clock. MACHINE_Run repeats the
// current loop function until it returns nonzero. The default loop runs the CPU core while
// PIC_ServiceQueue allows it; otherwise it pumps events and spends one granted tick, or calls
// Synchronise once no ticks remain. Synchronise grants new ticks from elapsed host time and keeps
// the scheduled and done counts, from which MACHINE_AdjustCycles retunes cycles_per_ms.
int32_t machine_kind = MK_VGA;
int32_t svga_card = CARD_NONE;

LoopFunction machine_loop = MACHINE_DefaultLoop;
uint32_t loop_pass_count = 0;
uint32_t machine_run_depth = 0;
uint32_t loop_pump_count = 0;
uint32_t machine_run_depth_limit = MACHINE_MAX_RUN_DEPTH;
uint32_t ticks_remain = 0;
uint32_t ticks_last = 0;
uint32_t ticks_added = 0;
uint32_t sync_scheduled_ms = 0;
int32_t  sync_done_ms = 0;
std::atomic<bool> fast_forward_on{false};
bool autoadjust_before_fast_forward = false;

namespace {

constexpr uint32_t ZEL_POLL_EVERY = 64;
constexpr uint32_t MAX_CATCH_UP_MS = 20;
constexpr uint32_t FAST_FORWARD_MS = 5;
constexpr int32_t MIN_CYCLES = 100;
constexpr int32_t FAST_FORWARD_MIN_CYCLES = 1000;
constexpr int64_t RATIO_ONE = 1024;   // a ratio of 1024 leaves the cycles as they are
constexpr int64_t RATIO_CAP = 20480;

uint32_t SteadyTicks() {
    using namespace std::chrono;
    return static_cast<uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
void SteadySleep() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

MACHINE_HostClock host_clock{SteadyTicks, SteadySleep};

// What the last yield saw: the pump count and the host clock then.
uint32_t yield_seen_pumps = 0;
uint32_t yield_seen_ms = 0;

inline int32_t ClampToInt32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

void Synchronise() {
    // Fast forward grants ticks without waiting for the host; clearing the counts keeps this time
    // out of the next cycle adjustment.
    if (fast_forward_on) {
        ticks_remain = FAST_FORWARD_MS;
        ticks_last = host_clock.ticks_ms();
        ticks_added = 0;
        sync_done_ms = 0;
        sync_scheduled_ms = 0;
        return;
    }
    const uint32_t now = host_clock.ticks_ms();
    // ticks_added still holds the previous grant, so a grant counts as scheduled only once its
    // ticks are spent.
    sync_scheduled_ms += ticks_added;
    if (now > ticks_last) {
        const uint32_t elapsed = now - ticks_last;
        ticks_last = now;
        sync_done_ms = ClampToInt32(static_cast<int64_t>(sync_done_ms) + elapsed);
        // A 500 ms stall grants 20 ticks and the rest is dropped, while sync_done_ms above still
        // takes all 500.
        ticks_remain = std::min(elapsed, MAX_CATCH_UP_MS);
        ticks_added = ticks_remain;
        if (cycles_autoadjust && !cycles_autoadjust_paused) MACHINE_AdjustCycles();
    } else {
        ticks_added = 0;
        host_clock.sleep_1ms();
        const uint32_t slept = host_clock.ticks_ms() - now;
        // ticks_last stays put here, so the slept time is granted later as elapsed time.
        // Subtracting it now keeps sleep out of the busy time: 5 drops to 4, and the next grant of
        // 1 ms brings it back to 5.
        sync_done_ms = ClampToInt32(std::max<int64_t>(0, static_cast<int64_t>(sync_done_ms) - slept));
    }
}

}  // namespace

uintptr_t MACHINE_Run() {
    struct Nesting {
        Nesting() { ++machine_run_depth; }
        ~Nesting() { --machine_run_depth; }
    } nesting;
    // machine_loop is read anew on each pass, so a loop set during a pass takes over on the next
    // one.
    for (;;)
        if (const uintptr_t r = machine_loop()) return r;
}

uintptr_t MACHINE_DefaultLoop() {
    const uint32_t pass = loop_pass_count++;
    if (pass % ZEL_POLL_EVERY == ZEL_POLL_EVERY - 1) ZelPoll();
    if (PIC_ServiceQueue()) {
        if (!cpu_core_run) return 1;   // no core to run guest code on
        const int32_t r = cpu_core_run();
        // A negative result ends the run, zero asks for another pass, and a positive one is a
        // callback number whose handler's result decides whether the run ends.
        if (r < 0) return 1;
        if (r == 0) return 0;
        return CALLBACK_Dispatch(static_cast<uint32_t>(r));
    }
    ++loop_pump_count;
    GFX_PumpEvents();
    if (ticks_remain > 0) {
        PIC_AdvanceTick();
        --ticks_remain;
        return 0;
    }
    Synchronise();
    return 0;
}

void MACHINE_Yield() {
    const uint32_t now = host_clock.ticks_ms();
    if (loop_pump_count != yield_seen_pumps) {
        // Guest code ran in between and pumped the events itself.
        yield_seen_pumps = loop_pump_count;
        yield_seen_ms = now;
        return;
    }
    // Idles at most once per host millisecond, however often it is called.
    if (now == yield_seen_ms) return;
    // With the millisecond's cycles gone the first pass pumps; the idle stub then ends the run.
    cycles_left_slice = 0;
    cycles_banked = 0;
    CALLBACK_RunIdle();
    // Recorded after the idle run, or the next call would mistake these pumps for the guest's own.
    yield_seen_pumps = loop_pump_count;
    yield_seen_ms = host_clock.ticks_ms();
}

void MACHINE_SetLoop(LoopFunction loop) { machine_loop = loop; }
void MACHINE_SetDefaultLoop() { machine_loop = MACHINE_DefaultLoop; }

void MACHINE_AdjustCycles() {
    const int64_t s = sync_scheduled_ms;
    int64_t d = sync_done_ms;
    const int64_t c = cycles_per_ms;
    if (s <= 249 && d <= 249) {
        // Below 250 ms on both counts, only a grant above 15 ticks forces an early decision.
        if (ticks_added <= 15) return;   // keep counting
        if (s <= 4) {
            // Far behind with almost nothing scheduled: the host cannot keep up at all.
            cycles_per_ms = static_cast<int32_t>(std::max<int64_t>(c / 3, MIN_CYCLES));
            return;
        }
    }
    d = std::max<int64_t>(d, 1);

    // All of it in 64 bits: long host stalls or big cycle counts must not wrap.
    int64_t ratio = ClampToInt32(s * (static_cast<int64_t>(cycle_percent) * 92160 / 10000) / d);
    // With c = 10000, s = 250, d = 125, 100 percent and no I/O delay, ratio is 250 * 921 / 125 =
    // 1842, and next becomes 5000 + 8994 + 1 = 13995.
    int64_t next = c;
    const int64_t total = s * c;
    if (total > 0) {
        const double removed = static_cast<double>(io_delay_removed) / static_cast<double>(total);
        if (removed < 1.0) {
            ratio = ClampToInt32(static_cast<int64_t>(static_cast<double>(ratio) * (1.0 - removed)));
            if (s > 249 && ratio > RATIO_CAP && d <= 9) {
                ratio = RATIO_CAP;
                next = (c >> 1) + c * RATIO_CAP / 2048 + 1;
            } else if (ratio <= RATIO_ONE) {
                next = c * ratio / RATIO_ONE;
            } else {
                next = (c >> 1) + c * ratio / 2048 + 1;   // growth is damped, shrinking is not
            }
        }
    }
    next = std::max<int64_t>(ClampToInt32(next), MIN_CYCLES);
    // A tiny ratio over a long busy time is taken as a stall, not a slow guest: s = 20 and d =
    // 1000 give 18, so the cycles stay. The counts restart either way.
    if (ratio > 10 && (ratio > 120 || d < 700)) {
        cycles_per_ms = static_cast<int32_t>(next);
        // Applied after the minimum, so a limit below MIN_CYCLES wins.
        if (cycle_limit > 0 && cycles_per_ms > cycle_limit) cycles_per_ms = cycle_limit;
    }
    io_delay_removed = 0;
    sync_done_ms = 0;
    sync_scheduled_ms = 0;
}

void MACHINE_SpeedLockKey(bool pressed) {
    if (pressed) {
        GFX_PrintLog("Fast Forward ON");
        fast_forward_on = true;
        // A repeated press finds autoadjust already off, so the cycles are not cut twice and the
        // saved flag survives. Release restores autoadjust but leaves the reduced cycles for it to
        // raise.
        if (cycles_autoadjust) {
            autoadjust_before_fast_forward = true;
            cycles_autoadjust = false;
            cycles_per_ms = std::max(cycles_per_ms / 3, FAST_FORWARD_MIN_CYCLES);
        }
    } else {
        GFX_PrintLog("Fast Forward OFF");
        fast_forward_on = false;
        if (autoadjust_before_fast_forward) {
            autoadjust_before_fast_forward = false;
            cycles_autoadjust = true;
        }
    }
}

void MACHINE_StartRunLoop() {
    ticks_remain = 0;
    // Starting from the present keeps time spent before the loop from being granted as ticks.
    ticks_last = host_clock.ticks_ms();
    fast_forward_on = false;
    machine_loop = MACHINE_DefaultLoop;
}

void MACHINE_RegisterSpeedLockKey() {
    constexpr int KEY_F12 = 11, MOD2 = 2;
    MAPPER_RegisterHotkey(MACHINE_SpeedLockKey, KEY_F12, MOD2, "speedlock", "Speedlock");
}

void MACHINE_SetHostClock(const MACHINE_HostClock& clock) { host_clock = clock; }
void MACHINE_SetDefaultHostClock() { host_clock = MACHINE_HostClock{SteadyTicks, SteadySleep}; }

void MACHINE_ResetProcessState() {
    MACHINE_SetDefaultHostClock();
    machine_loop = MACHINE_DefaultLoop;
    loop_pass_count = 0;   // the card poll falls on the same passes as in a fresh process
    loop_pump_count = yield_seen_pumps = yield_seen_ms = 0;
    ticks_remain = ticks_last = ticks_added = 0;
    sync_scheduled_ms = 0;
    sync_done_ms = 0;
    fast_forward_on = false;
    autoadjust_before_fast_forward = false;
}
