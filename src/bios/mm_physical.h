// Stores of the memory managers' teardown. They go to physical RAM directly: a machine may end
// with paging on and any page directory, and a teardown must not fault.
#pragma once
#include <cstdint>
#include <cstring>

#include "chipset/memory.h"
#include "processor/paging.h"

inline void MM_PhysicalStore(uint32_t address, const void* data, uint32_t size) {
    const uint64_t ram = static_cast<uint64_t>(MEMORY_PageCount()) * PAGE_SIZE;
    if (static_cast<uint64_t>(address) + size <= ram) std::memcpy(GuestMemoryBase + address, data, size);
}

template <class T>
inline void MM_PhysicalStore(uint32_t address, T value) {
    MM_PhysicalStore(address, &value, sizeof(value));
}
