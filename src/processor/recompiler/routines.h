// Host routines that translated code calls with its operands in registers (System V: first
// argument edi, second esi, third edx, fourth ecx; result in eax; a true al reports a guest
// fault recorded in cpu_state.exception). Guest faults never unwind through these frames.
//
// Size index in every table: 0 byte, 1 word, 2 dword. Byte and word routines read only the low
// bits of their operands; callers store only the operation's width of the result.
#pragma once
#include <cstdint>

namespace dynrec {

using BinaryFn = uint32_t (*)(uint32_t a, uint32_t b);
using UnaryFn = uint32_t (*)(uint32_t a);
using DoubleShiftFn = uint32_t (*)(uint32_t a, uint32_t b, uint32_t count);
using ConditionFn = uint32_t (*)();
using MulDivFn = bool (*)(uint32_t operand);   // AL/AX/eAX and DX/eDX in guest_regs; true: #DE
using VoidFn = void (*)();
using PushFn = void (*)(uint32_t value);
using PopFn = uint32_t (*)();
// (count, direction +1/-1, base in edx, base in ecx) -> iterations left; see StringFns.
using StringFn = uint32_t (*)(uint32_t count, int32_t direction, uint32_t base_edx, uint32_t base_ecx);
// A checked read's answer, in rax and rdx: fault nonzero when it faulted, else the value read,
// zero-extended.
struct CheckedRead {
    uint64_t fault;
    uint64_t value;
};
using CheckedReadFn = CheckedRead (*)(uint32_t linear);
using CheckedWriteFn = bool (*)(uint32_t linear, uint32_t value);

// ALU operations: 0 ADD, 1 ADC, 2 SUB, 3 SBB, 4 CMP, 5 XOR, 6 AND, 7 OR, 8 TEST. The flag routine
// records lazy_flags; its twin (FlagFree) only computes the result (CMP and TEST: nothing).
enum AluOp : uint32_t { ALU_ADD, ALU_ADC, ALU_SUB, ALU_SBB, ALU_CMP, ALU_XOR, ALU_AND, ALU_OR, ALU_TEST };
extern const BinaryFn alu_flag[9][3];
extern const BinaryFn alu_free[9][3];
// Single-operand: 0 INC, 1 DEC, 2 NOT (its only routine in both tables), 3 NEG.
enum SopOp : uint32_t { SOP_INC, SOP_DEC, SOP_NOT, SOP_NEG };
extern const UnaryFn sop_flag[4][3];
extern const UnaryFn sop_free[4][3];
// What INC and DEC do first: CF of the pending record into FLAGS (their kinds read it there).
void KeepCarry();
// Shifts by the ModRM reg field: 0 ROL, 1 ROR, 2 RCL, 3 RCR, 4 SHL, 5 SHR, 6 SAL (as SHL), 7 SAR.
// RCL and RCR have no twin: both tables hold the flag routine.
extern const BinaryFn shift_flag[8][3];
extern const BinaryFn shift_free[8][3];
// [0 SHLD, 1 SHRD][0 word, 1 dword]
extern const DoubleShiftFn dshift_flag[2][2];
extern const DoubleShiftFn dshift_free[2][2];
// Condition code cc (0 O .. 15 NLE) -> 1 when the condition holds.
extern const ConditionFn condition[16];
// [0 MUL, 1 IMUL, 2 DIV, 3 IDIV][size]; MUL and IMUL never fault.
extern const MulDivFn muldiv[4][3];
uint32_t Imul2Word(uint32_t a, uint32_t b);    // two- and three-operand IMUL
uint32_t Imul2Dword(uint32_t a, uint32_t b);
uint32_t Cbw(uint32_t al);
uint32_t Cwde(uint32_t ax);
uint32_t Cwd(uint32_t ax);     // the DX value
uint32_t Cdq(uint32_t eax);    // the EDX value
void Clc();
void Stc();
void Cmc();
void Cld();
void Std();
void Sahf(uint32_t ax);
void PushWord(uint32_t value);
void PushDword(uint32_t value);
uint32_t PopWord();
uint32_t PopDword();
void Pusha();
void Pushad();
void Popa();
void Popad();
void LeaveWord();
void LeaveDword();
// [0 MOVS, 1 LODS, 2 STOS][size][0 16-bit addressing, 1 32-bit]. MOVS: source base in edx, ES
// base in ecx; LODS: source base in edx; STOS: ES base in edx.
// REP forms: the count is (E)CX and the budget is cycles_left_slice as the translated code
// leaves it for the instruction (see the string translator). The once forms (no REP) ignore the
// count and the budget and always move one element.
extern const StringFn string_ops[3][3][2];
extern const StringFn string_once[3][3][2];
extern const CheckedReadFn read_checked[3];
extern const CheckedWriteFn write_checked[3];
// x87 escapes ESC 0-7, as the interpreters run them (the same state, formats and rounding).
void FpuEscReg(uint32_t esc, uint32_t modrm);
void FpuEscMem(uint32_t esc, uint32_t modrm, uint32_t linear);

}  // namespace dynrec
