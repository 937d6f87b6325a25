// Shared by the system BIOS's source files: module state, the guest register views the services
// answer in, and helpers that more than one file uses. Not for other modules.
#pragma once
#include <cstdint>

#include "processor/cpu.h"

struct BiosState {
    uint16_t extended_kb = 0;          // above 1 MB, from CMOS 30h/31h at construction
    int32_t memory_managers = 0;       // installed XMS/EMS managers; never below 0
    uint16_t config_table_segment = 0; // 0 until the first INT 15h C0h
    bool int14_logged = false;         // unhandled calls are logged once per machine
    bool int17_logged = false;
};
extern BiosState bios_state;

// The clock's periodic interrupt runs at 1024 Hz; each one counts as this many microseconds
// of an INT 15h 83h/86h wait.
inline constexpr uint32_t BIOS_US_PER_RTC_TICK = 997;

uint8_t BIOS_ModelByte();                  // FCh, FFh on Tandy, FDh on PCjr
void BIOS_SetPeriodicInterrupt(bool on);   // CMOS register 0Bh bit 6

// The Tandy DAC services (INT 1Ah 81h-85h): set up when the Tandy sound asked for them; the
// service answers false, leaving the call unanswered, while no route exists.
void BIOS_TandyDacSetup();
void BIOS_TandyDacTeardown();
bool BIOS_TandyDacService();

namespace bios_reg {
inline uint16_t AX() { return static_cast<uint16_t>(guest_regs.eax); }
inline uint16_t BX() { return static_cast<uint16_t>(guest_regs.ebx); }
inline uint16_t CX() { return static_cast<uint16_t>(guest_regs.ecx); }
inline uint16_t DX() { return static_cast<uint16_t>(guest_regs.edx); }
inline uint16_t SI() { return static_cast<uint16_t>(guest_regs.esi); }
inline uint8_t AL() { return static_cast<uint8_t>(guest_regs.eax); }
inline uint8_t AH() { return static_cast<uint8_t>(guest_regs.eax >> 8); }
inline uint8_t BL() { return static_cast<uint8_t>(guest_regs.ebx); }
inline uint8_t BH() { return static_cast<uint8_t>(guest_regs.ebx >> 8); }
inline uint8_t CL() { return static_cast<uint8_t>(guest_regs.ecx); }
inline uint8_t CH() { return static_cast<uint8_t>(guest_regs.ecx >> 8); }
inline uint8_t DL() { return static_cast<uint8_t>(guest_regs.edx); }
inline uint8_t DH() { return static_cast<uint8_t>(guest_regs.edx >> 8); }
inline void SetLow16(uint32_t& r, uint16_t v) { r = (r & 0xFFFF0000u) | v; }
inline void SetLow8(uint32_t& r, uint8_t v) { r = (r & 0xFFFFFF00u) | v; }
inline void SetHigh8(uint32_t& r, uint8_t v) { r = (r & 0xFFFF00FFu) | static_cast<uint32_t>(v) << 8; }
inline void SetAX(uint16_t v) { SetLow16(guest_regs.eax, v); }
inline void SetBX(uint16_t v) { SetLow16(guest_regs.ebx, v); }
inline void SetCX(uint16_t v) { SetLow16(guest_regs.ecx, v); }
inline void SetDX(uint16_t v) { SetLow16(guest_regs.edx, v); }
inline void SetAL(uint8_t v) { SetLow8(guest_regs.eax, v); }
inline void SetAH(uint8_t v) { SetHigh8(guest_regs.eax, v); }
inline void SetBH(uint8_t v) { SetHigh8(guest_regs.ebx, v); }
inline void SetCL(uint8_t v) { SetLow8(guest_regs.ecx, v); }
inline void SetCH(uint8_t v) { SetHigh8(guest_regs.ecx, v); }
inline void SetDL(uint8_t v) { SetLow8(guest_regs.edx, v); }
inline void SetDH(uint8_t v) { SetHigh8(guest_regs.edx, v); }
// A real-mode segment register: selector and base together.
inline void SetRealSegment(SegIndex seg, uint16_t value) {
    guest_segs.selector[seg] = value;
    guest_segs.base[seg] = static_cast<uint32_t>(value) << 4;
}
inline uint32_t RealAddress(SegIndex seg, uint16_t offset) { return guest_segs.base[seg] + offset; }
}  // namespace bios_reg
