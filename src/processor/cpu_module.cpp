// The CPU module of section "cpu": the settings that pick the cycle budget, the core and the
// CPU type, the reset at the first creation, the two cycle hot keys and the pause of automatic
// cycles while the window has no focus. The section is changeable: a change tears the module
// down and creates it again, which re-reads the settings without resetting the CPU.
#include <cstring>
#include <sstream>
#include <string>

#include "frontend/gfx.h"
#include "frontend/log.h"
#include "machine/cmdargs.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/module.h"
#include "frontend/sdl_mapper.h"
#include "machine/runloop.h"
#include "processor/core_full.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "processor/recompiler/dynrec.h"

namespace {

class CPU : public Module_base {
public:
    explicit CPU(Section* sec) : Module_base(sec) {}
    bool ApplyChange(Section* sec) override;
};

CPU* cpu_module = nullptr;
bool cpu_initialised = false;

// A number as a formatted stream reads an int: blanks skipped, a sign, digits; 0 when none, and
// the nearest limit when the digits do not fit.
int32_t ReadNumber(const std::string& word) {
    std::istringstream in(word);
    int v = 0;
    in >> v;
    return v;
}

void RefreshTitle() {
    GFX_RefreshTitle(cycles_autoadjust ? cycle_percent : cycles_per_ms, -1, false);
}

// The words of "max" and "auto" that set the percent ("80%") and the upper bound ("limit N").
// Returns true when the word was one of them (the word after "limit" is consumed).
bool PercentOrLimit(CmdArgs& args, unsigned& i, const std::string& word) {
    const size_t pct = word.find('%');
    if (pct != std::string::npos && pct + 1 == word.size()) {
        const int32_t p = ReadNumber(word.substr(0, pct));
        if (p >= 1 && p <= 105) cycle_percent = p;
        return true;
    }
    if (word == "limit") {
        std::string next;
        if (args.ArgAt(++i, next)) {
            const int32_t l = ReadNumber(next);
            if (l > 0) cycle_limit = l;
        }
        return true;
    }
    return false;
}

void ReadCycles(Section_prop* sec) {
    Prop_multival_remain* cycles = sec->MultivalRemainOf("cycles");
    const std::string type = cycles ? cycles->InnerSection()->StringOf("type") : "auto";
    const std::string params = cycles ? cycles->InnerSection()->StringOf("parameters") : "";
    CmdArgs args("", params.c_str());
    std::string word;
    if (type == "max") {
        cycles_per_ms = 0;
        cycle_percent = 100;
        cycles_autoadjust = true;
        cycle_limit = -1;
        for (unsigned i = 1; args.ArgAt(i, word); ++i) PercentOrLimit(args, i, word);
    } else if (type == "auto") {
        auto_mode_bits |= 2;
        cycles_per_ms = cycles_saved_fixed = 3000;
        cycle_percent = 100;
        for (unsigned i = 1; args.ArgAt(i, word); ++i) {
            if (PercentOrLimit(args, i, word)) continue;
            const int32_t n = ReadNumber(word);
            if (n > 0) cycles_per_ms = cycles_saved_fixed = n;
        }
        cycles_autoadjust = false;
    } else if (type == "fixed") {
        cycles_per_ms = args.ArgAt(1, word) ? ReadNumber(word) : 0;
        cycles_autoadjust = false;
    } else {
        const int32_t n = ReadNumber(type);
        if (n != 0) cycles_per_ms = n;
        cycles_autoadjust = false;
    }
}

void ReadCore(Section_prop* sec) {
    const std::string core = sec->StringOf("core");
    CPU_SetCore(CORE_NORMAL);
    if (core == "simple") CPU_SetCore(CORE_SIMPLE);
    else if (core == "full") CPU_SetCore(CORE_FULL);
    else if (core == "auto") auto_mode_bits |= 1;
    else if (core == "dynamic") CPU_SetCore(CORE_DYNAMIC);
    DYNREC_CacheInit(core == "dynamic");
}

void ReadCpuType(Section_prop* sec) {
    const std::string type = sec->StringOf("cputype");
    const std::string core = sec->StringOf("core");
    cpu_arch_type = CPU_ARCH_AUTO;
    uint32_t extra = 0x200000;
    if (type == "386") {
        cpu_arch_type = CPU_ARCH_386;
        extra = 0;
    } else if (type == "386_slow") {
        cpu_arch_type = CPU_ARCH_386_SLOW;
        extra = 0;
    } else if (type == "486_slow") {
        cpu_arch_type = CPU_ARCH_486;
    } else if (type == "pentium_slow") {
        cpu_arch_type = CPU_ARCH_PENTIUM;
    } else if (type == "386_prefetch" || type == "486_prefetch") {
        const bool is486 = type == "486_prefetch";
        cpu_arch_type = is486 ? CPU_ARCH_486 : CPU_ARCH_386;
        extra = is486 ? 0x200000 : 0;
        if (core == "normal" || core == "auto") {
            CPU_SetCore(CORE_PREFETCH);
            prefetch_queue_size = is486 ? 32 : 16;
            if (core == "auto") auto_mode_bits &= ~1;
        } else {
            FatalExit("prefetch queue emulation requires the normal core setting.");
        }
    }
    flags_extra_mask = extra;
}

bool CPU::ApplyChange(Section* section) {
    auto* sec = static_cast<Section_prop*>(section);
    auto_mode_bits = 0;
    cycles_left_slice = 0;
    cycles_autoadjust_paused = false;
    ReadCycles(sec);
    cycle_up_step = sec->IntOf("cycleup");
    cycle_down_step = sec->IntOf("cycledown");
    ReadCore(sec);
    ReadCpuType(sec);
    if (cycles_per_ms < 1) cycles_per_ms = 3000;
    if (cycle_up_step < 1) cycle_up_step = 500;
    if (cycle_down_step < 1) cycle_down_step = 20;
    RefreshTitle();
    return true;
}

// The new fixed speed for a step: a percentage below 100, otherwise an absolute amount.
int32_t Stepped(int32_t cycles, int32_t step, bool up) {
    if (step < 100) {
        const double factor = 1.0 + static_cast<float>(step) / 100.0;
        return static_cast<int32_t>(up ? cycles * factor : cycles / factor);
    }
    return up ? cycles + step : cycles - step;
}

}  // namespace

void CPU_CycleUpKey(bool pressed) {
    if (!pressed) return;
    if (cycles_autoadjust) {
        cycle_percent += 5;
        if (cycle_percent > 105) cycle_percent = 105;
        GFX_PrintLog("CPU speed: max %d percent.", cycle_percent);
    } else {
        const int32_t old = cycles_per_ms;
        cycles_per_ms = Stepped(old, cycle_up_step, true);
        cycles_banked = cycles_left_slice = 0;
        if (cycles_per_ms == old) ++cycles_per_ms;
        if (cycles_per_ms <= 15000) GFX_PrintLog("CPU speed: fixed %d cycles.", cycles_per_ms);
        else
            GFX_PrintLog("CPU speed: fixed %d cycles. If you need more than 20000, try core=dynamic in Velmor's options.",
                         cycles_per_ms);
    }
    RefreshTitle();
}

void CPU_CycleDownKey(bool pressed) {
    if (!pressed) return;
    if (cycles_autoadjust) {
        cycle_percent -= 5;
        if (cycle_percent < 1) cycle_percent = 1;
        if (cycle_percent > 70) GFX_PrintLog("CPU speed: max %d percent.", cycle_percent);
        else
            GFX_PrintLog("CPU speed: max %d percent. If the game runs too fast, try a fixed cycles amount in Velmor's options.",
                         cycle_percent);
    } else {
        cycles_per_ms = Stepped(cycles_per_ms, cycle_down_step, false);
        cycles_banked = cycles_left_slice = 0;
        if (cycles_per_ms <= 0) cycles_per_ms = 1;
        GFX_PrintLog("CPU speed: fixed %d cycles.", cycles_per_ms);
    }
    RefreshTitle();
}

void CPU_PauseAutoAdjust() {
    if (cycles_autoadjust) {
        cycles_per_ms /= 2;
        if (cycles_per_ms < 100) cycles_per_ms = 100;
    }
    cycles_autoadjust_paused = true;
}

void CPU_ResumeAutoAdjust() { cycles_autoadjust_paused = false; }

void CPU_ResetAutoAdjust() {
    io_delay_removed = 0;
    sync_scheduled_ms = 0;
    sync_done_ms = 0;
}

void CPU_ResetProcessState() {
    cpu_initialised = false;
    CPU_ResetAutoNotice();
    CPU_ResetRecords();   // the first creation's reset must not see what the last machine left
}

void CPU_Teardown(Section*) {
    DYNREC_CacheClose();
    delete cpu_module;
    cpu_module = nullptr;
}

void CPU_Create(Section* sec) {
    delete cpu_module;   // a second section without a teardown between keeps one module
    cpu_module = new CPU(sec);
    if (!cpu_initialised) {
        cpu_initialised = true;
        auto* prop = static_cast<Section_prop*>(sec);
        // DR6's reset value depends on the type, which the settings name.
        if (prop && std::strcmp(prop->StringOf("cputype"), "pentium_slow") == 0) cpu_arch_type = CPU_ARCH_PENTIUM;
        CPU_Reset();
        CoreNormal_Init();
        CoreSimple_Init();
        CoreFull_Init();
        CoreDynrec_Init();
        MAPPER_RegisterHotkey(CPU_CycleDownKey, 10, 1, "cycledown", "Dec Cycles");
        MAPPER_RegisterHotkey(CPU_CycleUpKey, 11, 1, "cycleup", "Inc Cycles");
    }
    if (sec) {
        cpu_module->ApplyChange(sec);
        sec->AddDestroyFunction(CPU_Teardown, true);
    }
}
