// Helpers shared by the CPU module's source files (cpu.cpp, cpu_segments.cpp, cpu_transfer.cpp)
// and the cores' segment loads: mode tests, segment-register loads without checks and the fields
// of a descriptor image. Not for use outside the processor.
#pragma once
#include <cstdint>

#include "processor/cpu.h"

namespace cpu {

inline bool V86() { return (guest_regs.flags & FLAG_VM) != 0; }
inline uint32_t Iopl() { return static_cast<uint32_t>((guest_regs.flags & FLAG_IOPL) >> 12); }
inline bool IsNull(uint32_t selector) { return (selector & 0xFFFC) == 0; }

inline void LoadRealSegment(SegIndex seg, uint32_t selector) {
    guest_segs.selector[seg] = selector & 0xFFFF;
    guest_segs.base[seg] = (selector & 0xFFFF) << 4;
}

inline void SetStackSize(bool big) {
    cpu_state.stack.big = big;
    cpu_state.stack.mask = big ? 0xFFFFFFFFu : 0xFFFFu;
    cpu_state.stack.notmask = big ? 0u : 0xFFFF0000u;
}

// A stack pointer loaded with a new stack: the whole ESP for a 32-bit stack, SP otherwise.
inline void SetStackPointer(uint32_t value) {
    guest_regs.esp = (guest_regs.esp & cpu_state.stack.notmask) | (value & cpu_state.stack.mask);
}

// Descriptor types (the S bit included) that the transfers distinguish.
inline constexpr uint32_t DESC_TSS16_AVAIL = 1;
inline constexpr uint32_t DESC_LDT = 2;
inline constexpr uint32_t DESC_TSS16_BUSY = 3;
inline constexpr uint32_t DESC_CALL_GATE16 = 4;
inline constexpr uint32_t DESC_TASK_GATE = 5;
inline constexpr uint32_t DESC_INT_GATE16 = 6;
inline constexpr uint32_t DESC_TRAP_GATE16 = 7;
inline constexpr uint32_t DESC_TSS32_AVAIL = 9;
inline constexpr uint32_t DESC_TSS32_BUSY = 11;
inline constexpr uint32_t DESC_CALL_GATE32 = 12;
inline constexpr uint32_t DESC_INT_GATE32 = 14;
inline constexpr uint32_t DESC_TRAP_GATE32 = 15;
inline constexpr uint32_t DESC_CODE = 24;          // 24-31; below are data (16-23) and system types
inline constexpr uint32_t DESC_CONFORMING = 28;    // 28-31
inline constexpr uint32_t DESC_TSS_BUSY_BIT = 0x200;   // type bit 1 in the high dword

// The fields of a descriptor image.
struct Desc {
    DescriptorRecord r{0, 0};
    uint32_t Type() const { return (r.hi >> 8) & 0x1F; }
    uint32_t Dpl() const { return (r.hi >> 13) & 3; }
    bool Present() const { return (r.hi & 0x8000) != 0; }
    bool Big() const { return (r.hi & 0x400000) != 0; }
    uint32_t Base() const { return (r.hi & 0xFF000000u) | ((r.hi & 0xFF) << 16) | (r.lo >> 16); }
    uint32_t Limit() const {
        const uint32_t l = (r.hi & 0xF0000) | (r.lo & 0xFFFF);
        return (r.hi & 0x800000) ? (l << 12) | 0xFFF : l;
    }
    // Gates: target selector, offset (bytes 6-7 and 0-1 for every gate size), parameter count.
    uint32_t GateSelector() const { return r.lo >> 16; }
    uint32_t GateOffset() const { return (r.hi & 0xFFFF0000u) | (r.lo & 0xFFFF); }
    uint32_t ParamCount() const { return r.hi & 0x1F; }
    bool IsCode() const { return Type() >= DESC_CODE; }
    bool IsConformingCode() const { return Type() >= DESC_CONFORMING; }
    // Writable data: 18, 19, 22, 23.
    bool IsWritableData() const { const uint32_t t = Type(); return t >= 16 && t < 24 && (t & 2); }
};

// Looks the selector up in the GDT or, with TI set, the LDT. A missing entry (offset not below
// the table's limit) gives an all-zero image and false.
bool FetchDescriptor(uint32_t selector, Desc& d);
// Linear address of the selector's entry and whether the entry exists.
bool DescriptorAddress(uint32_t selector, uint32_t& linear);

// Loads CS or SS from a checked descriptor.
inline void LoadCodeSegment(uint32_t selector, const Desc& d) {
    guest_segs.selector[SEG_CS] = selector & 0xFFFF;
    guest_segs.base[SEG_CS] = d.Base();
    cpu_state.code_big = d.Big();
}
inline void LoadStackSegment(uint32_t selector, const Desc& d) {
    guest_segs.selector[SEG_SS] = selector & 0xFFFF;
    guest_segs.base[SEG_SS] = d.Base();
    SetStackSize(d.Big());
}

// System-structure accesses run as supervisor accesses.
class SupervisorAccess {
public:
    SupervisorAccess() : saved_(cpu_state.mpl) { cpu_state.mpl = 0; }
    ~SupervisorAccess() { cpu_state.mpl = saved_; }
    SupervisorAccess(const SupervisorAccess&) = delete;
    SupervisorAccess& operator=(const SupervisorAccess&) = delete;
private:
    uint32_t saved_;
};

}  // namespace cpu
