// Ctrl-C and Ctrl-Break: the console checks, INT 1Bh, and the INT 23h that ends a call.
//
// The INT 23h runs in guest code: the call's callback puts the caller's registers back and returns
// through its stub's IRET into a stub of ours, which issues INT 23h with SS:SP as at the caller's
// INT 21h (its interrupt frame on top) and then, through a callback that reads how the handler
// returned, jumps to the kernel's INT 21h stub to run the call again, or 4Ch in its place.
#include "doskernel/dos_break.h"

#include <cstring>
#include <memory>

#include "bios/bios_keyboard.h"
#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos_regs.h"
#include "machine/callback.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "processor/lazyflags.h"
#include "processor/recompiler/dynrec.h"

using namespace dosk;

namespace {

struct BreakHooks {
    CallbackHook int1b;
    CallbackHook int23_return;
};
std::unique_ptr<BreakHooks> hooks;

bool call_broken = false;       // a check of the running INT 21h call took a break
bool ctrl_break_seen = false;   // INT 1Bh came; the next check takes it as a Ctrl-C

// SS:SP of each INT 23h issued and not yet returned from, newest last. A handler that never
// returns (it ended the program itself) leaves its entry behind; the oldest then fall out.
struct Issued { uint16_t ss, sp; };
constexpr unsigned MAX_ISSUED = 8;
Issued issued[MAX_ISSUED];
unsigned issued_count = 0;

void RememberIssued(uint16_t ss, uint16_t sp) {
    if (issued_count == MAX_ISSUED) {
        for (unsigned i = 1; i < MAX_ISSUED; ++i) issued[i - 1] = issued[i];
        --issued_count;
    }
    issued[issued_count++] = {ss, sp};
}

uintptr_t Int1bHandler() {
    ctrl_break_seen = true;
    return 0;
}

// After the guest's INT 23h: IRET (or RETF 2) leaves SP as it was, RETF leaves the flags word.
uintptr_t Int23Return() {
    const uint16_t ss = Seg(SEG_SS), sp = SP();
    for (unsigned i = issued_count; i-- > 0;) {
        if (issued[i].ss != ss || (issued[i].sp != sp && issued[i].sp != static_cast<uint16_t>(sp + 2))) continue;
        const bool far_return = issued[i].sp != sp;
        issued_count = i;
        if (far_return) {
            guest_regs.esp = (guest_regs.esp & 0xFFFF0000u) | static_cast<uint16_t>(sp + 2);
            if (LazyFlags_Materialize() & FLAG_CF) SetAX(0x4C00);
        }
        break;
    }
    return 0;   // on to the far jump into the INT 21h stub
}

bool StdinIsConsole() {
    DOS_File* in = DOS_FileOfHandle(0);
    return in && (in->DeviceInfo() & 0x81) == 0x81;
}

void PrintBreak() {
    static const uint8_t text[] = {'^', 'C', '\r', '\n'};
    uint16_t n = sizeof(text);
    const uint8_t slot = DOS_LookupDevice("CON");
    if (DOS_Device* con = slot == DOS_NO_DEVICE ? nullptr : DOS_DeviceAt(slot)) con->Write(text, &n);
}

// Ctrl-Break reported, or a Ctrl-C next in the keyboard buffer: taken, and "^C" printed.
bool TakeConsoleBreak() {
    if (!dos.break_check && !StdinIsConsole()) return false;
    BiosKeyCode key = 0;
    if (ctrl_break_seen) {
        ctrl_break_seen = false;
        // The word 0000h the BIOS left for it is no key.
        if (BIOS_PeekKey(key) && key == 0) BIOS_TakeKey(key);
    } else if (BIOS_PeekKey(key) && (key & 0xFF) == 0x03) {
        BIOS_TakeKey(key);
    } else {
        return false;
    }
    PrintBreak();
    return true;
}

}  // namespace

void DOS_BreakInit(uint32_t int21_entry) {
    hooks = std::make_unique<BreakHooks>();
    call_broken = ctrl_break_seen = false;
    issued_count = 0;
    hooks->int1b.Install(&Int1bHandler, STUB_INT_RET, "DOS Int 1b");
    hooks->int1b.HookRealVector(0x1B);
    hooks->int23_return.InstallHandlerOnly(&Int23Return, "DOS Int 23 return");
    const uint32_t number = hooks->int23_return.Number();
    const uint8_t stub[] = {
        0xCD, 0x23,                                                        // INT 23h
        0xFE, 0x38, static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
        0xEA, static_cast<uint8_t>(int21_entry), static_cast<uint8_t>(int21_entry >> 8),   // JMP FAR
        static_cast<uint8_t>(int21_entry >> 16), static_cast<uint8_t>(int21_entry >> 24),
    };
    // The F000 segment is ROM to guest writes.
    const uint32_t at = CALLBACK_StubPhys(number);
    if (at + sizeof(stub) > MEMORY_PageCount() * 4096u) return;
    std::memcpy(GuestMemoryBase + at, stub, sizeof(stub));
    DYNREC_InvalidatePhysical(at, sizeof(stub));
}

void DOS_BreakShutdown() {
    if (hooks) CALLBACK_EraseStub(hooks->int23_return.Number());
    hooks.reset();
    call_broken = ctrl_break_seen = false;
    issued_count = 0;
}

bool DOS_BreakCheck() {
    if (!TakeConsoleBreak()) return false;
    call_broken = true;
    return true;
}

bool DOS_BreakOnByte(uint8_t byte) {
    if (byte != 0x03 || !StdinIsConsole()) return false;
    ctrl_break_seen = false;
    PrintBreak();
    call_broken = true;
    return true;
}

bool DOS_TakeCtrlBreak() {
    const bool seen = ctrl_break_seen;
    ctrl_break_seen = false;
    return seen;
}

DosBreakCall::DosBreakCall() : esp_(guest_regs.esp), eip_(guest_regs.eip) { call_broken = false; }

bool DosBreakCall::CheckAtEntry(uint8_t ah) const {
    // The console functions check for themselves (06h and 07h never); ending a program, the
    // break flag itself and the PSP calls are not held up.
    if (!dos.break_check || ah <= 0x0C || ah == 0x33 || ah == 0x50 || ah == 0x51 || ah == 0x62) return false;
    return DOS_BreakCheck();
}

void DosBreakCall::Finish() const {
    if (!call_broken) return;
    call_broken = false;
    // Only a real-mode or V86 caller has the interrupt frame the stubs work with.
    if (!hooks || (cpu_state.pmode && !(guest_regs.flags & FLAG_VM))) return;
    regs_.Restore();
    guest_regs.eip = eip_;
    // A frame for the INT 21h stub's IRET, into our stub, carry clear as the handler expects.
    const uint16_t caller_sp = static_cast<uint16_t>(esp_);
    const uint16_t sp = static_cast<uint16_t>(caller_sp - 6);
    const uint16_t flags = static_cast<uint16_t>(LazyFlags_Materialize() & ~(FLAG_CF | FLAG_TF));
    MEMORY_WriteWord(SegPhys(SEG_SS, sp), static_cast<uint16_t>(CALLBACK_StubOffset(hooks->int23_return.Number())));
    MEMORY_WriteWord(SegPhys(SEG_SS, static_cast<uint16_t>(sp + 2)), CB_SEG);
    MEMORY_WriteWord(SegPhys(SEG_SS, static_cast<uint16_t>(sp + 4)), flags);
    guest_regs.esp = (esp_ & 0xFFFF0000u) | sp;
    RememberIssued(Seg(SEG_SS), caller_sp);

}

bool DOS_BreakPoll() {
    // Host commands run no guest code of their own: the machine runs a moment now and then, so
    // the keyboard's interrupts come in.
    MACHINE_Yield();
    return TakeConsoleBreak();
}
