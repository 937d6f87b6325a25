// A machine for processor tests: the whole machine from the builder with 16 MB of RAM (writable
// everywhere, A20 on), the CPU reset to real mode with code at 0000:1000 and the stack at
// 0000:F000, and the normal core at a fixed speed (the dynamic core's cache is ready for a test
// that switches to it); no run loop runs, so no timed event fires.
// Code is written as bytes; a trailing HLT stops a run.
#pragma once
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "machine/builder.h"
#include "processor/recompiler/dynrec.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "processor/lazyflags.h"
#include "processor/paging.h"

struct CpuMachine {
    static constexpr uint32_t CODE = 0x1000;
    static constexpr uint32_t STACK = 0xF000;

    // "auto" core or cycles would switch speed and core on the first entry into protected mode,
    // ending the slice there; the tests run the one core they install. config_text comes after.
    static constexpr const char* BASE_CONFIG = "[cpu]\ncore=normal\ncycles=fixed 3000\n";

    explicit CpuMachine(const std::string& config_text = "") : machine(MACHINE_Build(BASE_CONFIG + config_text)) {
        // The dynamic core's cache as "core=dynamic" sets it up, so that a test may run any core.
        DYNREC_CacheInit(true);
        MEMORY_SwitchA20(true);
        MEMORY_RestoreRAMHandler(0, MEMORY_PageCount());
        PAGING_ResetAllPages();
        cpu_arch_type = CPU_ARCH_AUTO;
        flags_extra_mask = 0x200000;
        CPU_Reset();
        PIC_PendingMask = 0;
        guest_regs.esp = STACK;
        guest_regs.eip = CODE;
        CPU_SetCore(CORE_NORMAL);
    }

    // Writes code at CODE (or another address below 64 KB) and points CS:IP (CS 0) at it.
    void Code(std::initializer_list<uint8_t> bytes, uint32_t at = CODE) { Code(std::vector<uint8_t>(bytes), at); }
    void Code(const std::vector<uint8_t>& bytes, uint32_t at = CODE) {
        std::memcpy(MEMORY_HostBase() + at, bytes.data(), bytes.size());
        CPU_FarJump(false, 0, at, 0);
        CPU_SetCore(CORE_NORMAL);
    }
    // Points a real-mode interrupt vector at seg:off.
    static void Vector(uint32_t n, uint16_t seg, uint16_t off) {
        MEMORY_WriteWord(n * 4, off);
        MEMORY_WriteWord(n * 4 + 2, seg);
    }
    // One run of the current run function with the given budget; returns what it returned.
    static int32_t Run(int32_t budget) {
        cycles_left_slice = budget;
        return cpu_core_run();
    }
    // Runs slices until the CPU halts; false when it does not within the given slices. (The
    // dynamic core ends a slice after each instruction it leaves to the interpreter: it needs
    // more of them.)
    static bool RunToHalt(int slices = 100) {
        for (int i = 0; i < slices; ++i) {
            Run(10000);
            if (CPU_Halted()) return true;
        }
        return false;
    }
    static uint16_t Word(uint32_t a) { return MEMORY_ReadWord(a); }
    static uint32_t Ip() { return guest_regs.eip; }

    std::unique_ptr<MachineBuilder> machine;
};

// The text of the fatal exit the action ends in (thrown as its text), or "" when it returns.
template <class Action>
std::string FatalMessage(Action&& act) {
    try {
        act();
    } catch (const char* text) {
        return text;
    }
    return "";
}
