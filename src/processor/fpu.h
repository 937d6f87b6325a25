// The x87 floating-point unit on host doubles. The cores decode the escapes D8-DF and call one
// entry per escape: the register form (ModRM C0 and above) with the ModRM byte, the memory form
// with the ModRM byte and the operand's linear address. Every operand goes through the cores'
// own memory accessors, so a page fault in the middle of an operand is delivered as for any other.
//
// Arithmetic is double precision whatever the control word says; only its rounding field acts,
// and only where a value becomes an integer. No exception is raised or flagged, and stack
// overflow and underflow go unnoticed.
#pragma once
#include <cstdint>

class Section;

enum FpuTag : uint8_t { TAG_Valid = 0, TAG_Zero = 1, TAG_Weird = 2, TAG_Empty = 3 };
enum FpuRounding : uint8_t { ROUND_Nearest = 0, ROUND_Down = 1, ROUND_Up = 2, ROUND_Chop = 3 };

struct FpuState {
    double st[9];     // 0-7 the physical registers; 8 the converted memory operand
    FpuTag tag[9];    // a tag of TAG_Weird or above compares as unordered
    uint16_t cw;
    uint16_t cw_masked;   // cw OR 3Fh
    uint16_t sw;          // TOP lives in top and is merged in whenever the word is stored
    uint32_t top;         // 0-7
    FpuRounding round;
};
extern FpuState fpu_state;

inline constexpr uint32_t FPU_SCRATCH = 8;

void FPU_Create(Section*);
void FPU_Reset();                    // FNINIT; the register values stay
uint16_t FPU_PackTagWord();          // two bits per physical register, register 0 lowest
void FPU_InsnFLDCW(uint32_t address);

// Conversions of the memory formats (also what FSAVE and FRSTOR use).
double FPU_ReadExtended(uint64_t significand, uint16_t sign_exponent);
void FPU_WriteExtended(double value, uint64_t* significand, uint16_t* sign_exponent);
double FPU_Round(double value, FpuRounding mode);   // to an integral value; chop leaves it
int16_t FPU_ConvertInt16(double value, FpuRounding mode);
int32_t FPU_ConvertInt32(double value, FpuRounding mode);
int64_t FPU_ConvertInt64(double value, FpuRounding mode);

void FPU_Esc0Reg(uint32_t modrm);
void FPU_Esc1Reg(uint32_t modrm);
void FPU_Esc2Reg(uint32_t modrm);
void FPU_Esc3Reg(uint32_t modrm);
void FPU_Esc4Reg(uint32_t modrm);
void FPU_Esc5Reg(uint32_t modrm);
void FPU_Esc6Reg(uint32_t modrm);
void FPU_Esc7Reg(uint32_t modrm);
void FPU_Esc0Mem(uint32_t modrm, uint32_t address);
void FPU_Esc1Mem(uint32_t modrm, uint32_t address);
void FPU_Esc2Mem(uint32_t modrm, uint32_t address);
void FPU_Esc3Mem(uint32_t modrm, uint32_t address);
void FPU_Esc4Mem(uint32_t modrm, uint32_t address);
void FPU_Esc5Mem(uint32_t modrm, uint32_t address);
void FPU_Esc6Mem(uint32_t modrm, uint32_t address);
void FPU_Esc7Mem(uint32_t modrm, uint32_t address);

// The entries by escape number (opcode & 7).
using FpuEscRegFn = void (*)(uint32_t modrm);
using FpuEscMemFn = void (*)(uint32_t modrm, uint32_t address);
inline constexpr FpuEscRegFn FPU_EscReg[8] = {FPU_Esc0Reg, FPU_Esc1Reg, FPU_Esc2Reg, FPU_Esc3Reg,
                                             FPU_Esc4Reg, FPU_Esc5Reg, FPU_Esc6Reg, FPU_Esc7Reg};
inline constexpr FpuEscMemFn FPU_EscMem[8] = {FPU_Esc0Mem, FPU_Esc1Mem, FPU_Esc2Mem, FPU_Esc3Mem,
                                             FPU_Esc4Mem, FPU_Esc5Mem, FPU_Esc6Mem, FPU_Esc7Mem};
