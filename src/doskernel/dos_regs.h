// Guest register access for the kernel's own files.
#pragma once
#include <cstdint>

#include "chipset/memory.h"
#include "processor/cpu.h"
#include "processor/guest_reg_access.h"

namespace dosk {

using namespace guest_reg;

inline uint16_t Seg(SegIndex s) { return static_cast<uint16_t>(guest_segs.selector[s]); }
// Takes the segment's current base instead of selector times 16, so it also holds where the two
// differ.
inline uint32_t SegPhys(SegIndex s, uint16_t offset) { return guest_segs.base[s] + offset; }
// For real-mode segments only, since the base is derived from the number.
inline void SetSeg(SegIndex s, uint16_t seg) {
    guest_segs.selector[s] = seg;
    guest_segs.base[s] = static_cast<uint32_t>(seg) << 4;
}

inline uint32_t RealPtr(uint16_t seg, uint16_t off) { return static_cast<uint32_t>(seg) << 16 | off; }
inline uint32_t RealToPhys(uint32_t p) { return (p >> 16) * 16 + (p & 0xFFFF); }
// Does not wrap at 1 MB: FFFF:FFFF gives 10FFEFh.
inline uint32_t Phys(uint16_t seg, uint16_t off) { return static_cast<uint32_t>(seg) * 16 + off; }

// The registers a service may change (the general ones, DS and ES), kept to be put back.
class GuestRegsSnapshot {
public:
    GuestRegsSnapshot()
        : eax_(guest_regs.eax), ebx_(guest_regs.ebx), ecx_(guest_regs.ecx), edx_(guest_regs.edx),
          esi_(guest_regs.esi), edi_(guest_regs.edi), ebp_(guest_regs.ebp), ds_(Seg(SEG_DS)), es_(Seg(SEG_ES)) {}
    // Overwrites results a service left in these registers, so they must be read before. Stack
    // pointer, SS, CS and flags are not covered. The segments go through CPU_SetSegGeneral, not
    // SetSeg, leaving the base to the processor code.
    void Restore() const {
        guest_regs.eax = eax_;
        guest_regs.ebx = ebx_;
        guest_regs.ecx = ecx_;
        guest_regs.edx = edx_;
        guest_regs.esi = esi_;
        guest_regs.edi = edi_;
        guest_regs.ebp = ebp_;
        CPU_SetSegGeneral(SEG_DS, ds_);
        CPU_SetSegGeneral(SEG_ES, es_);
    }

private:
    uint32_t eax_, ebx_, ecx_, edx_, esi_, edi_, ebp_;
    uint16_t ds_, es_;
};

}  // namespace dosk
