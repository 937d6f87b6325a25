// Loading and starting programs (INT 21h 4Bh: COM and MZ images, load modes 0, 1 and 3), their
// end with the return to the parent (INT 20h, 21h 00h, 4Ch, 31h, 27h), the PSP services 26h,
// 55h and 67h, and the running program's name for the window title.
//
// EXEC and termination switch the current PSP and the guest stack: the callback's return
// enters the new program, and the end of a program returns into its parent at the terminate
// address (vector 22h as it was saved in the child's PSP). Emulation thread only.
#pragma once
#include <cstdint>

// The block at ES:BX of INT 21h 4Bh, as a host copy. Load modes 0 and 1 use every field;
// overlay mode 3 reads the load segment (environment word) and relocation factor (word 02h).
struct ExecParameterBlock {
    uint16_t environment = 0;
    uint32_t command_tail = 0;   // real-mode far pointers
    uint32_t fcb1 = 0, fcb2 = 0;
    uint32_t initial_ss_sp = 0;  // mode 1 results
    uint32_t initial_cs_ip = 0;
    void Clear() { *this = ExecParameterBlock{}; }
    void Load(uint32_t linear);
    void Save(uint32_t linear) const;
    uint16_t LoadSegment() const { return environment; }
    uint16_t RelocationFactor() const { return static_cast<uint16_t>(command_tail); }
};

// The fields EXEC reads from the first 28 bytes of an MZ file.
struct ExeHeader {
    uint16_t signature, last_page_bytes, pages, relocations, header_paragraphs;
    uint16_t min_extra, max_extra, initial_ss, initial_sp, checksum, initial_ip, initial_cs;
    uint16_t relocation_table;
};

// name: the program's DOS name; block: real-mode far pointer of the parameter block; mode: AL.
bool DOS_ExecProgram(const char* name, uint32_t block, uint8_t mode);
void DOS_EndProgram(uint16_t psp_segment, bool resident, uint8_t return_code);
// SP -= 18, then AX, CX, DX, BX, SI, DI, BP, DS, ES as words at SS:SP.
void DOS_SaveRegisters();
bool DOS_MakePsp(uint16_t segment, uint16_t size);
bool DOS_MakeChildPsp(uint16_t segment, uint16_t size);
// The current PSP's handle table resized to n entries. A table above 20 entries lives in a
// memory block the program owns (freed with its memory); false with error 8 when none is free.
bool DOS_SetHandleCount(uint16_t n);

// The current program's name (up to 8 characters), for the window title and capture files.
extern const char* DOS_RunningProgramName;
void DOS_RefreshProgramName();
// "VELMOR" again, as in a fresh process; only the kernel's reset calls this.
void DOS_ExecResetProcessState();
