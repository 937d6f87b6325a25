// The run loop: the only place guest code executes. Host code calls MACHINE_Run, which repeats
// the loop function until it returns non-zero; runs nest (a callback may run guest code again),
// and all levels share the counters below.
//
// One pass of the default loop services the event queue (which sizes the next slice), runs the
// core for that slice and dispatches the callback the core met. At the end of each emulated
// millisecond it pumps host events and starts the next one; once the milliseconds granted by
// the host clock are done it synchronises with the host clock (at most 20 per catch-up),
// sleeping 1 ms when ahead, and with automatic cycles adjusts cycles_per_ms to the host.
#pragma once
#include <atomic>
#include <cstdint>

using LoopFunction = uintptr_t (*)();

enum MachineKind : int32_t { MK_HERCULES = 0, MK_CGA = 1, MK_TANDY = 2, MK_PCJR = 3, MK_EGA = 4, MK_VGA = 5 };
enum SvgaCard : int32_t { CARD_NONE = 0, CARD_S3 = 1, CARD_ET4000 = 2, CARD_ET3000 = 3, CARD_PARADISE = 4 };
extern int32_t machine_kind;
extern int32_t svga_card;

extern LoopFunction machine_loop;
extern uint32_t loop_pass_count;
extern uint32_t machine_run_depth;   // MACHINE_Run calls in progress (runs nest)
extern uint32_t loop_pump_count;
// Programs are started only below this depth of runs (each shell nests one on the host's stack);
// lower where the host's stack is smaller than the one start-up reserves.
inline constexpr uint32_t MACHINE_MAX_RUN_DEPTH = 32;
extern uint32_t machine_run_depth_limit;     // host event pumps so far (one per emulated millisecond)
extern uint32_t ticks_remain;        // emulated ms still to start before the next synchronisation
extern uint32_t ticks_last;          // host ms at the last synchronisation that saw the clock move
extern uint32_t ticks_added;         // emulated ms the last synchronisation granted
extern uint32_t sync_scheduled_ms;   // granted since the last cycle adjustment
extern int32_t  sync_done_ms;        // host ms spent since the last adjustment, sleep excluded
extern std::atomic<bool> fast_forward_on;   // also read by the audio thread
extern bool autoadjust_before_fast_forward;

uintptr_t MACHINE_Run();
uintptr_t MACHINE_DefaultLoop();
void MACHINE_SetLoop(LoopFunction loop);

// For host loops that may run long without running guest code (the shell's and a batch file's
// loops, a command's pass over many files): once a host millisecond has gone by with no event
// pump, the rest of the current emulated millisecond is given up to the host's work and the
// machine runs into the next one, so host events are pumped and a quit request ends the run
// (it throws from the pump). Otherwise it costs one read of the host clock.
void MACHINE_Yield();
void MACHINE_SetDefaultLoop();

// Parts of the machine section's init: the loop's timing starts first, the speed-lock hot key
// is registered once the language is loaded.
void MACHINE_StartRunLoop();
void MACHINE_RegisterSpeedLockKey();
void MACHINE_SpeedLockKey(bool pressed);   // held: fast forward

// One adjustment of cycles_per_ms from the sums above; the synchronisation calls it when
// cycles are automatic. Exposed for tests.
void MACHINE_AdjustCycles();

// The host clock, replaceable so tests drive the loop deterministically.
struct MACHINE_HostClock {
    uint32_t (*ticks_ms)();    // monotonic milliseconds, wrapping
    void (*sleep_1ms)();
};
void MACHINE_SetHostClock(const MACHINE_HostClock& clock);
void MACHINE_SetDefaultHostClock();
// The host's clock and the default loop again, the pass and tick counters at 0 and no fast
// forward, as in a fresh process; only the machine builder calls this.
void MACHINE_ResetProcessState();
