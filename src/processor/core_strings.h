// Runs of string elements in bulk, shared by the interpreters' string executors and the
// recompiler's string routines.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace core {

enum class Str { Outs, Ins, Movs, Lods, Stos, Scas, Cmps };

// Elements from address (index, in the index space of mask m) that lie wholly inside its page
// without the index wrapping: 0 when the first one crosses the page's end.
template <typename T>
inline uint32_t PageRoom(uint32_t address, uint32_t index, uint32_t m, bool down) {
    constexpr uint32_t kSize = sizeof(T);
    const uint32_t off = address & 0xFFF;
    if (off > 0x1000 - kSize) return 0;
    uint32_t n = down ? off / kSize + 1 : (0x1000 - kSize - off) / kSize + 1;
    // With 32-bit addressing the index wraps where the address does, at a page boundary.
    if (m != 0xFFFFFFFF) {
        const uint32_t room = down ? index / kSize + 1 : (m - index) / kSize + 1;
        if (room < n) n = room;
    }
    return n;
}

// MOVS or STOS elements between two pages with host pointers, in one block: as many as lie
// wholly inside both pages without an index wrapping, at most count; 0 when that is fewer than
// two or the source and destination bytes overlap (element by element, a MOVS over its own
// output copies what it has just written). Nothing here runs guest code or reaches a handler,
// so the elements end exactly as the element loop would leave them.
template <Str op, typename T>
inline uint32_t BulkRun(uint32_t count, uintptr_t from, uintptr_t to, uint32_t src, uint32_t dst, uint32_t si,
                        uint32_t di, uint32_t m, bool down, T value) {
    uint32_t n = std::min(count, PageRoom<T>(dst, di, m, down));
    if constexpr (op == Str::Movs) n = std::min(n, PageRoom<T>(src, si, m, down));
    if (n < 2) return 0;
    const size_t bytes = size_t{n} * sizeof(T);
    const size_t back = down ? bytes - sizeof(T) : 0;   // the block's low end below the first element
    uint8_t* const out = reinterpret_cast<uint8_t*>(to + dst) - back;
    if constexpr (op == Str::Movs) {
        const uint8_t* const in = reinterpret_cast<const uint8_t*>(from + src) - back;
        if (in < out + bytes && out < in + bytes) return 0;
        std::memcpy(out, in, bytes);
    } else if constexpr (sizeof(T) == 1) {
        std::memset(out, value, bytes);
    } else {
        for (size_t i = 0; i < bytes; i += sizeof(T)) std::memcpy(out + i, &value, sizeof(T));
    }
    return n;
}

}  // namespace core
