// A machine's memory for tests: the port tables, the paging unit and memsize MB of RAM.
#pragma once
#include <cstdint>

#include "chipset/memory.h"
#include "chipset/ports.h"
#include "machine/config.h"
#include "processor/paging.h"

struct TestMemory {
    explicit TestMemory(int32_t memsize_mb = 16) {
        section.NewInt("memsize", memsize_mb);
        IO_Create(nullptr);
        PAGING_Create(nullptr);
        MEMORY_Create(&section);
    }
    ~TestMemory() { MEMORY_Teardown(nullptr); }
    Section_prop section{"velmor"};
};
