// Guest register access for the kernel's own files.
#pragma once
#include <cstdint>

#include "chipset/memory.h"
#include "processor/cpu.h"
#include "processor/guest_reg_access.h"

namespace dosk {

using namespace guest_reg;

inline uint16_t Seg(SegIndex s) { return static_cast<uint16_t>(guest_segs.selector[s]); }
inline uint32_t SegPhys(SegIndex s, uint16_t offset) { return guest_segs.base[s] + offset; }
inline void SetSeg(SegIndex s, uint16_t seg) {
    guest_segs.selector[s] = seg;
    guest_segs.base[s] = static_cast<uint32_t>(seg) << 4;
}

inline uint32_t RealPtr(uint16_t seg, uint16_t off) { return static_cast<uint32_t>(seg) << 16 | off; }
inline uint32_t RealToPhys(uint32_t p) { return (p >> 16) * 16 + (p & 0xFFFF); }
inline uint32_t Phys(uint16_t seg, uint16_t off) { return static_cast<uint32_t>(seg) * 16 + off; }

}  // namespace dosk
