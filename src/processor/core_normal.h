// The normal interpreter core: one table dispatch per instruction over 0x3D0 opcode indexes
// (one-byte and 0F opcodes, 16- and 32-bit operand size), effective addresses from tables of
// small routines selected by the ModRM byte, condition flags left pending in lazy_flags, and
// string instructions that run as a tight loop cut at slice ends.
//
// Budget: each instruction takes one unit of cycles_left_slice before its opcode is fetched;
// REP transfers take one per element and are cut at the slice end with EIP left on the
// instruction, so the next slice (after any interrupt the run loop delivers) resumes them.
#pragma once
#include <array>
#include <cstdint>

#include "processor/cpu.h"

using EaRoutine = uint32_t (*)();

// op_index_base + opcode byte: 0x000-0x0FF one-byte and 0x100-0x1FF 0F opcodes with 16-bit
// operands, 0x200-0x2FF and 0x300-0x3CF the same with 32-bit operands.
using OpcodeIndex = uint64_t;

inline constexpr uint64_t PREFIX_ADDR32 = 1;
inline constexpr uint64_t PREFIX_REP = 2;

struct InsnDecodeState {
    uint64_t op_index_base;      // 0 or 0x200 by operand size, plus 0x100 after 0F
    uint32_t fetch_address;      // linear address of the next instruction byte
    uint32_t seg_base_ds;        // default data segment base, or the override's
    uint32_t seg_base_ss;        // base for BP/EBP/ESP forms, or the override's
    uint32_t seg_ds_index;       // SegIndex behind seg_base_ds
    bool rep_zero;               // F3 (true) or F2 (false); kept between instructions
    uint64_t prefixes;           // PREFIX_ADDR32, PREFIX_REP
    const EaRoutine* ea_table;   // EA_Table16 or EA_Table32
    uint32_t zero;               // the "no index" register of the SIB byte; never written
};
extern InsnDecodeState core_decode;

// The 16-bit table (entries 0-255) and the 32-bit table (256-511) lie one after the other, so the
// table in force is EA_Tables + 256 * PREFIX_ADDR32. Entries for ModRM C0-FF are null.
extern const std::array<EaRoutine, 512> EA_Tables;
inline constexpr const EaRoutine* EA_Table16 = EA_Tables.data();
inline constexpr const EaRoutine* EA_Table32 = EA_Tables.data() + 256;

// CX/SI/DI or ECX/ESI/EDI by the PREFIX_ADDR32 bit.
inline constexpr uint32_t AddrSizeMask[2] = {0xFFFF, 0xFFFFFFFF};

enum StringOpKind : uint32_t {
    STR_OUTSB, STR_OUTSW, STR_OUTSD, STR_INSB, STR_INSW, STR_INSD, STR_MOVSB, STR_MOVSW, STR_MOVSD,
    STR_LODSB, STR_LODSW, STR_LODSD, STR_STOSB, STR_STOSW, STR_STOSD, STR_SCASB, STR_SCASW,
    STR_SCASD, STR_CMPSB, STR_CMPSW, STR_CMPSD,
};
void CoreNormal_StringOp(StringOpKind kind);

int32_t CoreNormal_Run();
int32_t CoreNormal_TrapRun();   // one instruction, then the single-step trap
void CoreNormal_Init();
