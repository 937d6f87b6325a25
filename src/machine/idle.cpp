#include "machine/idle.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "chipset/memory.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "processor/recompiler/dynrec.h"

namespace {

constexpr uint32_t IDLE_ADDRESS = 0x500;                   // free low memory, paragraph aligned
constexpr uint8_t kIdleCode[] = {0xfa, 0xeb, 0xfe};        // CLI; JMP $

// Tests set this to end the idle run after that many host milliseconds, as if asked to quit.
const char kQuitAfterVariable[] = "VLM_TEST_QUIT_AFTER_MS";

std::chrono::steady_clock::time_point quit_at;

uintptr_t LoopUntilDeadline() {
    if (std::chrono::steady_clock::now() >= quit_at) return 1;
    return MACHINE_DefaultLoop();
}

}  // namespace

void MACHINE_RunIdleGuest() {
    uint8_t* ram = MEMORY_HostBase();
    if (!ram || !cpu_core_run) return;   // no machine to run
    std::memcpy(ram + IDLE_ADDRESS, kIdleCode, sizeof(kIdleCode));
    DYNREC_InvalidatePhysical(IDLE_ADDRESS, sizeof(kIdleCode));
    CPU_FarJump(false, IDLE_ADDRESS >> 4, 0, 0);
    const char* quit_after = std::getenv(kQuitAfterVariable);
    if (quit_after && *quit_after) {
        quit_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::strtoul(quit_after, nullptr, 10));
        MACHINE_SetLoop(LoopUntilDeadline);
    }
    MACHINE_Run();
    MACHINE_SetDefaultLoop();
}
