// A scripted stand-in for a CPU core, for driving MACHINE_Run in tests. It understands just the
// instructions of the callback stubs: CD nn (INT through the real-mode vector table), CF (IRET),
// CB (RETF), 90 (NOP) and the callback escape FE 38 nn nn, each costing one cycle. The return
// frames live in guest memory at SS:SP like a real-mode CPU's.
#pragma once
#include <cstdint>

#include "chipset/memory.h"
#include "processor/cpu.h"

namespace fake_core {

inline uint16_t Pop() {
    const uint16_t sp = static_cast<uint16_t>(guest_regs.esp);
    const uint16_t v = MEMORY_ReadWord(guest_segs.base[SEG_SS] + sp);
    guest_regs.esp = (guest_regs.esp & 0xFFFF0000u) | static_cast<uint16_t>(sp + 2);
    return v;
}

inline void Push(uint16_t v) {
    const uint16_t sp = static_cast<uint16_t>(guest_regs.esp - 2);
    guest_regs.esp = (guest_regs.esp & 0xFFFF0000u) | sp;
    MEMORY_WriteWord(guest_segs.base[SEG_SS] + sp, v);
}

inline void Jump(uint16_t cs, uint16_t ip) {
    guest_segs.selector[SEG_CS] = cs;
    guest_segs.base[SEG_CS] = static_cast<uint32_t>(cs) << 4;
    guest_regs.eip = ip;
}

inline int32_t Run() {
    while (cycles_left_slice > 0) {
        --cycles_left_slice;
        const uint32_t at = guest_segs.base[SEG_CS] + guest_regs.eip;
        const uint8_t op = MEMORY_ReadByte(at);
        switch (op) {
        case 0x90:
            ++guest_regs.eip;
            break;
        case 0xCD: {
            const uint8_t v = MEMORY_ReadByte(at + 1);
            Push(static_cast<uint16_t>(guest_regs.flags));
            Push(static_cast<uint16_t>(guest_segs.selector[SEG_CS]));
            Push(static_cast<uint16_t>(guest_regs.eip + 2));
            Jump(MEMORY_ReadWord(4u * v + 2), MEMORY_ReadWord(4u * v));
            break;
        }
        case 0xCF: {
            const uint16_t ip = Pop(), cs = Pop();
            guest_regs.flags = (guest_regs.flags & ~0xFFFFull) | Pop();
            Jump(cs, ip);
            break;
        }
        case 0xCB: {
            const uint16_t ip = Pop(), cs = Pop();
            Jump(cs, ip);
            break;
        }
        case 0xFE:
            if (MEMORY_ReadByte(at + 1) == 0x38) {
                guest_regs.eip += 4;
                return MEMORY_ReadWord(at + 2);
            }
            return -1;
        default:
            return -1;   // nothing else belongs in a stub
        }
    }
    return 0;
}

}  // namespace fake_core
