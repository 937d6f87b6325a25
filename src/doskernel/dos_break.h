// Ctrl-C and Ctrl-Break. The console functions of INT 21h (and every call under BREAK ON) look at
// the console; a Ctrl-C next in the keyboard buffer, or a Ctrl-Break the BIOS reported through
// INT 1Bh, is taken, "^C" and CR LF go to the screen, and the call ends in the guest's INT 23h
// on the caller's stack. A handler returning with IRET, or RETF with carry clear, restarts the
// call; RETF with carry set ends the program as 4Ch with code 0. Emulation thread only.
//
// With standard input redirected the console is looked at only under BREAK ON.
#pragma once
#include <cstdint>

#include "doskernel/dos_regs.h"

// Hooks INT 1Bh and writes the INT 23h stub, whose restart enters the kernel's INT 21h stub at
// the far pointer int21_entry. The shutdown gives the vector back.
void DOS_BreakInit(uint32_t int21_entry);
void DOS_BreakShutdown();

// Inside an INT 21h function: true when a break was taken; the function returns at once and the
// call ends in INT 23h.
bool DOS_BreakCheck();
// The same after a console read: the byte read is a Ctrl-C typed at the console.
bool DOS_BreakOnByte(uint8_t byte);

// For the console device: true once after a Ctrl-Break, which its read then delivers as Ctrl-C.
bool DOS_TakeCtrlBreak();

// The dispatcher's side of one INT 21h call: the caller's registers as at entry, put back for the
// INT 23h of a break that a check took during the call.
class DosBreakCall {
public:
    DosBreakCall();
    DosBreakCall(const DosBreakCall&) = delete;
    DosBreakCall& operator=(const DosBreakCall&) = delete;
    // BREAK ON: the check every function but the console ones makes before it runs.
    bool CheckAtEntry(uint8_t ah) const;
    // When a check took a break: the registers as at entry and the INT 23h arranged.
    void Finish() const;

private:
    dosk::GuestRegsSnapshot regs_;
    uint32_t esp_, eip_;
};

// For host commands that run long (the shell's TYPE and DIR): lets the machine run now and then so
// that typed keys arrive, and true when a break was taken ("^C" printed).
bool DOS_BreakPoll();
