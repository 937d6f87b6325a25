// The guest's 8- and 16-bit registers by name, for host services that take their arguments
// in guest registers (the BIOS, the video BIOS, DOS).
#pragma once
#include <cstdint>

#include "processor/cpu.h"

namespace guest_reg {

// Each reader cuts the live 32-bit register down with a cast, so the bits above the named part are
// ignored. With EAX at 12345678h, AL gives 78h, AH 56h and AX 5678h.
inline uint8_t AL() { return static_cast<uint8_t>(guest_regs.eax); }
inline uint8_t AH() { return static_cast<uint8_t>(guest_regs.eax >> 8); }
inline uint8_t BL() { return static_cast<uint8_t>(guest_regs.ebx); }
inline uint8_t BH() { return static_cast<uint8_t>(guest_regs.ebx >> 8); }
inline uint8_t CL() { return static_cast<uint8_t>(guest_regs.ecx); }
inline uint8_t CH() { return static_cast<uint8_t>(guest_regs.ecx >> 8); }
inline uint8_t DL() { return static_cast<uint8_t>(guest_regs.edx); }
inline uint8_t DH() { return static_cast<uint8_t>(guest_regs.edx >> 8); }
inline uint16_t AX() { return static_cast<uint16_t>(guest_regs.eax); }
inline uint16_t BX() { return static_cast<uint16_t>(guest_regs.ebx); }
inline uint16_t CX() { return static_cast<uint16_t>(guest_regs.ecx); }
inline uint16_t DX() { return static_cast<uint16_t>(guest_regs.edx); }
inline uint16_t BP() { return static_cast<uint16_t>(guest_regs.ebp); }
inline uint16_t SI() { return static_cast<uint16_t>(guest_regs.esi); }
inline uint16_t DI() { return static_cast<uint16_t>(guest_regs.edi); }
// This is the low half of ESP only, so it is the whole stack pointer just when the upper half is
// zero. The setters below cover no SP.
inline uint16_t SP() { return static_cast<uint16_t>(guest_regs.esp); }

// The mask keeps bits 8-31, so a service that returns a byte leaves the rest of the guest's
// register as it was: 12345678h with 9Ah becomes 1234569Ah.
inline void SetLow8(uint32_t& r, uint8_t v) { r = (r & ~0xFFu) | v; }
// The value is widened before the shift, which binds tighter than the OR. Only bits 8-15 change:
// 12345678h with 9Ah becomes 12349A78h, and the low byte survives, so AL and AH can be set in
// either order.
inline void SetHigh8(uint32_t& r, uint8_t v) { r = (r & ~0xFF00u) | static_cast<uint32_t>(v) << 8; }
// Bits 16-31 survive. A caller that needs a clean 32-bit result has to write the whole register
// itself.
inline void SetLow16(uint32_t& r, uint16_t v) { r = (r & ~0xFFFFu) | v; }
inline void SetAL(uint8_t v) { SetLow8(guest_regs.eax, v); }
inline void SetAH(uint8_t v) { SetHigh8(guest_regs.eax, v); }
inline void SetBL(uint8_t v) { SetLow8(guest_regs.ebx, v); }
inline void SetBH(uint8_t v) { SetHigh8(guest_regs.ebx, v); }
inline void SetCL(uint8_t v) { SetLow8(guest_regs.ecx, v); }
inline void SetCH(uint8_t v) { SetHigh8(guest_regs.ecx, v); }
inline void SetDL(uint8_t v) { SetLow8(guest_regs.edx, v); }
inline void SetDH(uint8_t v) { SetHigh8(guest_regs.edx, v); }
inline void SetAX(uint16_t v) { SetLow16(guest_regs.eax, v); }
inline void SetBX(uint16_t v) { SetLow16(guest_regs.ebx, v); }
inline void SetCX(uint16_t v) { SetLow16(guest_regs.ecx, v); }
inline void SetDX(uint16_t v) { SetLow16(guest_regs.edx, v); }
inline void SetBP(uint16_t v) { SetLow16(guest_regs.ebp, v); }
inline void SetSI(uint16_t v) { SetLow16(guest_regs.esi, v); }
inline void SetDI(uint16_t v) { SetLow16(guest_regs.edi, v); }

}  // namespace guest_reg
