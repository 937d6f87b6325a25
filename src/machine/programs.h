// Built-in DOS programs: host classes that the guest starts like any .COM file on drive Z:.
// Each file is a 20-byte image whose code shrinks its memory block, enters the "internal
// program" callback and ends with INT 21h 4Ch; the callback reads the maker index from the
// image's last byte, builds the program object, runs it and deletes it. The layout of the image
// is guest-visible and fixed.
//
// A Program sees the PSP that was current when it was made: its command tail (as a CmdArgs with
// the program's full path as name) and its environment block, which it may read and edit within
// the block's memory. Output goes byte by byte to DOS handle 1, so it follows redirection.
// Programs nest: one that runs guest code may see another program made and run inside it.
// Emulation thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "doskernel/dos_psp.h"
#include "machine/cmdargs.h"

class Program;
class Section;

using ProgramMaker = void (*)(Program** out);

inline constexpr uint32_t PROGRAMS_IMAGE_SIZE = 20;
inline constexpr uint32_t PROGRAMS_MAX = 256;                    // maker indexes 0..255
inline constexpr uint16_t PROGRAMS_IMAGE_EXIT_OFFSET = 0x10E;    // MOV AX,4C00h behind the escape

extern uint32_t PROGRAMS_CallbackNumber;
// The whole argument text of the last .COM or .EXE the shell started; its command tail may hold
// only the first 126 characters. A program that takes it empties it.
extern std::string PROGRAMS_LongCommandLine;

// Init function of "velmor": the callback, CONFIG.COM and CONFIG's messages.
void PROGRAMS_Create(Section* sec);
// Registers a program under that file name on Z:; fatal past 256 programs.
void PROGRAMS_MakeFile(const char* name, ProgramMaker maker);
uintptr_t PROGRAMS_RunInternal();
// The image registered under that exact name, or null (for tools and tests).
const uint8_t* PROGRAMS_FileImage(const char* name);
// No programs and no callback, as in a fresh process; only the machine builder calls this.
void PROGRAMS_ResetProcessState();

class Program {
public:
    Program();   // reads the current PSP
    virtual ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    virtual void Execute() = 0;

    // Takes the shell's whole argument text in place of a command tail that was cut, but only
    // when that text belongs to this program (its first 126 characters are the tail).
    void UseLongCommandLine();
    // printf-style; a line feed not preceded by a carriage return gets one first.
    void Print(const char* format, ...);
    void PrintRaw(const char* text);

    bool GetEnvVar(const char* name, std::string& out) const;   // out: the whole NAME=value
    bool GetEnvAt(unsigned index, std::string& out) const;
    unsigned EnvCount() const;
    // Replaces or (with an empty value) removes a variable. False, with the block unchanged,
    // when there is no environment or the result does not fit in its memory block.
    bool SetEnvVar(const char* name, const char* value);

    // The program's DOS return code (0 unless the program sets one).
    uint8_t exit_code = 0;

    std::string temp_line;
    std::unique_ptr<CmdArgs> cmd;
    ProgramSegmentPrefix psp;   // the PSP that was current when the program was made

private:
    void WriteOut(const char* text, size_t length);

    std::string tail_;   // the command tail as the PSP held it (at most 126 characters)
};
