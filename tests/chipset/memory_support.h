// A machine for memory tests: the whole machine from the builder with memsize MB of RAM.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "machine/builder.h"
#include "processor/paging.h"

struct TestMemory {
    explicit TestMemory(int32_t memsize_mb = 16)
        // Without the memory managers, whose blocks would come from the allocator under test.
        : machine(MACHINE_Build("[velmor]\nmemsize=" + std::to_string(memsize_mb) + "\n[dos]\nxms=false\nems=false\n")) {}
    std::unique_ptr<MachineBuilder> machine;
};
