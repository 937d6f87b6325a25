// Callback table, stub layouts, the runners that execute guest code from host code, and the
// standard stubs of the F000 segment.
#include "machine/callback.h"

#include <cstring>
#include <optional>
#include <string>

#include "chipset/memory.h"
#include "frontend/log.h"
#include "machine/host.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "processor/recompiler/dynrec.h"

// Maps callback numbers to host handlers and writes the guest code whose escapes lead to them.
// CALLBACK_Create fills the table, the vectors and the INT stubs first; modules then claim
// numbers, mostly through CallbackHook, whose destructor gives them back. While the guest runs,
// CALLBACK_Dispatch calls the handler of a number it met. The runners go the other way: they point
// CS:EIP at guest code, call MACHINE_Run, and rely on the stop or idle escape to end that run
// before the old CS:EIP is put back.
CallbackHandler callback_handlers[CB_MAX];
uint32_t callback_stop_number = 0;
uint32_t callback_idle_number = 0;
uint32_t callback_default_numbers[2] = {0, 0};
uint32_t callback_port_fault_number = 0;

namespace {

std::optional<std::string> callback_labels[CB_MAX];

constexpr uint8_t ESCAPE_0 = 0xFE, ESCAPE_1 = 0x38;
constexpr uint32_t IDLE_NOPS = 12;

// Stub layouts as byte text: two hex digits per byte, "@" for the 4-byte escape, ".." for a
// byte the writer leaves as it is. The second text is the layout without a callback; null
// where such a stub makes no sense.
struct StubLayout { const char* with; const char* without; };
// Indexed by StubKind, so the position of a row is its meaning. Jump distances count the 4 escape
// bytes: in row 8, 73 04 steps over the escape when INT 15h returns with carry clear; in row 12,
// 74 06 steps over the escape and the INT 09h, and the text without the escape needs 74 02. In row
// 15 the final EB ED ends at offset 20 and jumps back 19, to the escape at offset 1. Changing a
// row's length means recomputing these.
constexpr StubLayout kLayouts[] = {
    /* 0 */ {"@ C3", "C3"},
    /* 1 */ {"@ CB", "CB"},
    /* 2 */ {"@ CA 08 00", "CA 08 00"},
    /* 3 */ {"@ CF", "CF"},
    /* 4 */ {"@ 66 CF", "66 CF"},
    /* 5 */ {"FB @ CF", "FB CF"},
    /* 6 */ {"@ 50 B0 20 E6 20 58 CF", "50 B0 20 E6 20 58 CF"},
    /* 7 */ {"@ 50 52 1E CD 1C FA 1F 5A B0 20 E6 20 58 CF", "50 52 1E CD 1C FA 1F 5A B0 20 E6 20 58 CF"},
    /* 8 */ {"50 E4 60 B4 4F F9 CD 15 73 04 @ FA B0 20 E6 20 58 CF", "50 E4 60 B4 4F F9 CD 15 FA B0 20 E6 20 58 CF"},
    /* 9 */ {"@ 50 B0 61 E6 A0 CD 0A FA 58 CF", "50 B0 61 E6 A0 CD 0A FA 58 CF"},
    /* 10 */ {"1E 06 66 60 FC FB @", nullptr},
    /* 11 */ {"@ FA B0 20 E6 A0 E6 20 66 61 07 1F CF", "FA B0 20 E6 A0 E6 20 66 61 07 1F CF"},
    /* 12 */ {"50 E4 60 3C E0 74 06 @ CD 09 FA B0 20 E6 20 58 CF", "50 E4 60 3C E0 74 02 CD 09 FA B0 20 E6 20 58 CF"},
    /* 13 */ {"EB 07 .. .. .. .. .. .. .. @ CF", "EB 07 .. .. .. .. .. .. .. CF"},
    /* 14 */ {"@ 50 B4 0E CD 10 58 CF", "50 B4 0E CD 10 58 CF"},
    // Without the escape, the loop back to it has nothing to reach: STI; IRET alone.
    /* 15 */ {"FB @ CF 90 90 90 90 90 90 90 90 90 90 90 90 EB ED", "FB CF"},
    /* 16 */ {"EB 03 90 90 90 @ CB", "EB 03 90 90 90 CB"},
    /* 17 */ {"@ 50 B8 FB 91 CD 15 FA B0 20 E6 20 58 CF", "50 B8 FB 91 CD 15 FA B0 20 E6 20 58 CF"},
    /* 18 */ {nullptr, nullptr},
    /* 19 */ {nullptr, nullptr},
    /* 20 */ {"FB @ CF CB 51 B9 40 01 E2 FE 59 CF", "FB CF CB 51 B9 40 01 E2 FE 59 CF"},
};

// Takes upper-case digits alone, which is how the layouts are written; a lower-case one would give
// a wrong value.
int HexDigit(char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// Writes one layout at phys; bytes past the end of RAM are not written. Returns the length.
uint32_t WriteLayout(const char* text, uint32_t number, uint32_t phys) {
    const uint32_t ram = MEMORY_PageCount() * 4096;
    uint32_t at = phys;
    // The position advances even when the byte is dropped, so the returned length does not depend
    // on the RAM size.
    auto put = [&](uint8_t b) {
        if (at < ram) GuestMemoryBase[at] = b;
        ++at;
    };
    for (const char* p = text; *p;) {
        if (*p == ' ') {
            ++p;
        } else if (*p == '@') {
            // The number follows the two escape bytes low byte first: number 5 becomes FE 38 05
            // 00.
            put(ESCAPE_0);
            put(ESCAPE_1);
            put(static_cast<uint8_t>(number));
            put(static_cast<uint8_t>(number >> 8));
            ++p;
        } else if (*p == '.') {
            ++at;
            p += 2;
        } else {
            put(static_cast<uint8_t>(HexDigit(p[0]) << 4 | HexDigit(p[1])));
            p += 2;
        }
    }
    // The bytes went straight into guest memory, so the recompiler has to be told that code in
    // this range changed.
    DYNREC_InvalidatePhysical(phys, at - phys);
    return at - phys;
}

void WriteRaw(uint32_t phys, const uint8_t* bytes, uint32_t n) {
    const uint32_t ram = MEMORY_PageCount() * 4096;
    for (uint32_t i = 0; i < n; ++i)
        if (phys + i < ram) GuestMemoryBase[phys + i] = bytes[i];
    DYNREC_InvalidatePhysical(phys, n);
}

void WriteEscape(uint32_t phys, uint32_t number) {
    const uint8_t e[4] = {ESCAPE_0, ESCAPE_1, static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8)};
    WriteRaw(phys, e, 4);
}

// A null handler is stored as it is: the number then counts as taken, but CALLBACK_Dispatch skips
// it.
void StoreEntry(uint32_t number, CallbackHandler handler, const char* label) {
    callback_handlers[number] = handler;
    CALLBACK_SetLabel(number, label);
}

// The CS:EIP a runner changes, put back when the nested run ends.
struct SavedCodePointer {
    SavedCodePointer() : selector(guest_segs.selector[SEG_CS]), eip(guest_regs.eip) {}
    ~SavedCodePointer() {
        guest_regs.eip = eip;
        guest_segs.selector[SEG_CS] = selector;
        guest_segs.base[SEG_CS] = static_cast<uint32_t>(selector & 0xFFFF) << 4;
    }
    uint64_t selector;
    uint32_t eip;
};

void SetCodePointer(uint16_t segment, uint16_t offset) {
    guest_segs.selector[SEG_CS] = segment;
    guest_segs.base[SEG_CS] = static_cast<uint32_t>(segment) << 4;
    guest_regs.eip = offset;
}

// A 16-bit interrupt frame holds IP at SP, CS at SP+2 and FLAGS at SP+4, hence the 4. This holds
// while nothing else is on the stack, so the stub must not have pushed a register before its
// escape. The change reaches the guest when the IRET pops the word.
void SetStackedFlag(uint16_t flag, bool on) {
    const uint32_t a = guest_segs.base[SEG_SS] + (guest_regs.esp & 0xFFFF) + 4;
    const uint16_t flags = MEMORY_ReadWord(a);
    MEMORY_WriteWord(a, on ? (flags | flag) : (flags & ~flag));
}

bool bad_number_logged = false;

}  // namespace

uintptr_t CALLBACK_DefaultHandler() { return 0; }
uintptr_t CALLBACK_StopHandler() { return 1; }
// Its address doubles as the mark of a free entry: allocation searches for it and
// CALLBACK_FreeSlot stores it.
uintptr_t CALLBACK_IllegalHandler() { FatalExit("Illegal CallBack Called"); }

uint32_t CALLBACK_AllocateSlot() {
    // Number 0 is never handed out, so a zero number can't belong to an allocated slot.
    for (uint32_t n = 1; n < CB_MAX; ++n)
        if (callback_handlers[n] == CALLBACK_IllegalHandler) {
            // Null takes the entry out of the free ones at once; otherwise a second allocation
            // before the handler is stored would get the same number.
            callback_handlers[n] = nullptr;
            return n;
        }
    FatalExit("CALLBACK:Can't allocate handler.");
}

void CALLBACK_FreeSlot(uint32_t number) {
    if (number < CB_MAX) callback_handlers[number] = CALLBACK_IllegalHandler;
}

// The text is copied, so the caller's string need not outlive the call. A null label removes the
// present one.
void CALLBACK_SetLabel(uint32_t number, const char* label) {
    if (number >= CB_MAX) return;
    if (label) callback_labels[number] = label;
    else callback_labels[number].reset();
}

const char* CALLBACK_Label(uint32_t number) {
    return number < CB_MAX && callback_labels[number] ? callback_labels[number]->c_str() : nullptr;
}

uint32_t CALLBACK_WriteStub(uint32_t number, StubKind kind, uint32_t phys, bool with_callback) {
    if (number >= CB_MAX) return 0;
    const uint32_t k = static_cast<uint32_t>(kind);
    // Kinds 18 and 19 have empty rows and end the program here, as do kinds past the table.
    if (k >= std::size(kLayouts) || !kLayouts[k].with) FatalExit("CALLBACK:Setup:Illegal type %d", static_cast<int>(k));
    // Kind 10 is the one usable row with no text for a missing handler.
    if (!with_callback && !kLayouts[k].without) FatalExit("int74 callback must implement a callback handler!");
    return WriteLayout(with_callback ? kLayouts[k].with : kLayouts[k].without, number, phys);
}

// A null handler selects the layout without the escape, so the guest runs the rest of the stub and
// never leaves for the host.
bool CALLBACK_Install(uint32_t number, CallbackHandler handler, StubKind kind, const char* label) {
    if (number >= CB_MAX) return false;
    CALLBACK_WriteStub(number, kind, CALLBACK_StubPhys(number), handler != nullptr);
    StoreEntry(number, handler, label);
    return true;
}

uint32_t CALLBACK_InstallAt(uint32_t number, CallbackHandler handler, StubKind kind, uint32_t phys, const char* label) {
    const uint32_t length = CALLBACK_WriteStub(number, kind, phys, handler != nullptr);
    // Length 0 means the number was out of range; returning here keeps StoreEntry from writing
    // past the table.
    if (length == 0) return 0;
    StoreEntry(number, handler, label);
    return length;
}

void CALLBACK_EraseStub(uint32_t number) {
    if (number >= CB_MAX) return;
    const uint8_t zeros[16] = {};
    WriteRaw(CALLBACK_StubPhys(number), zeros, sizeof(zeros));
}

uintptr_t CALLBACK_Dispatch(uint32_t number) {
    // A free number holds the illegal handler, which would end the program: guest code can name
    // any number in its escape, so free and empty entries are skipped like numbers past the table.
    if (number >= CB_MAX || !callback_handlers[number] ||
        callback_handlers[number] == CALLBACK_IllegalHandler) {
        // One flag serves all numbers, so a guest that repeats a bad escape in a loop can't flood
        // the log.
        if (!bad_number_logged) {
            bad_number_logged = true;
            GFX_PrintLog("CALLBACK: guest code at %04x:%08x called callback %u, which has no handler; skipped",
                         static_cast<uint32_t>(guest_segs.selector[SEG_CS] & 0xFFFF), guest_regs.eip, number);
        }
        return 0;
    }
    return callback_handlers[number]();
}

// For vector 10h the run starts at F000:2060h, where CD 10 calls the guest's handler. Its IRET
// returns to the stop escape right behind, whose handler gives 1 and so ends this MACHINE_Run. The
// guest handler must return for the call to end.
void CALLBACK_RunRealInt(uint8_t vector) {
    const SavedCodePointer saved;
    SetCodePointer(CB_SEG, static_cast<uint16_t>(CB_INT_STUBS + CB_INT_STUB_SIZE * vector));
    MACHINE_Run();
}

void CALLBACK_RunRealFarCall(uint16_t segment, uint16_t offset) {
    const SavedCodePointer saved;
    // Makes room for a far return address as a 16-bit CALL would: SP wraps within 64 KB and the
    // upper half of ESP stays.
    const uint16_t sp = static_cast<uint16_t>(guest_regs.esp - 4);
    guest_regs.esp = (guest_regs.esp & 0xFFFF0000u) | sp;
    // The return address is the stop stub, offset at SP and segment above it, so the RETF of the
    // called code lands on the escape that ends the run.
    MEMORY_WriteWord(guest_segs.base[SEG_SS] + sp, CALLBACK_StubOffset(callback_stop_number));
    MEMORY_WriteWord(guest_segs.base[SEG_SS] + static_cast<uint16_t>(sp + 2), CB_SEG);
    SetCodePointer(segment, offset);
    MACHINE_Run();
}

void CALLBACK_RunIdle() {
    const bool interrupts_were_on = (guest_regs.flags & FLAG_IF) != 0;
    {
        const SavedCodePointer saved;
        // Interrupts must be on during the NOPs, so that pending ones can be taken before the idle
        // escape ends the run.
        guest_regs.flags |= FLAG_IF;
        SetCodePointer(CB_SEG, static_cast<uint16_t>(CALLBACK_StubOffset(callback_idle_number)));
        MACHINE_Run();
    }
    // The caller's IF comes back whatever the nested run left in it; the other flags are not
    // restored.
    if (interrupts_were_on) guest_regs.flags |= FLAG_IF;
    else guest_regs.flags &= ~FLAG_IF;
    // With a fixed cycle count the rest of the slice is given up, since the guest has nothing to
    // do. A zero or negative count is left alone.
    if (!cycles_autoadjust && cycles_left_slice > 0) cycles_left_slice = 0;
}

void CALLBACK_SetStackedZF(bool on) { SetStackedFlag(static_cast<uint16_t>(FLAG_ZF), on); }
void CALLBACK_SetStackedCF(bool on) { SetStackedFlag(static_cast<uint16_t>(FLAG_CF), on); }
void CALLBACK_SetStackedIF(bool on) { SetStackedFlag(static_cast<uint16_t>(FLAG_IF), on); }

// ---- hooks ----

CallbackHook::~CallbackHook() {
    if (!installed_) return;
    if (kind_ == Kind::Stub) {
        // The vector table is read where it physically is: a module may be torn down after the
        // guest turned paging on (a fatal error there ends the program), and a page fault from
        // a destructor would abort the host.
        if (hooked_ && GuestMemoryBase) {
            uint8_t* entry = GuestMemoryBase + 4u * vector_;
            uint32_t current;
            std::memcpy(&current, entry, sizeof(current));
            // The old vector goes back only while the entry still points to this stub; if
            // something hooked it later, that newer pointer stays.
            if (current == RealPointer()) std::memcpy(entry, &saved_vector_, sizeof(saved_vector_));
        }
        CALLBACK_EraseStub(number_);
    }
    CALLBACK_SetLabel(number_, nullptr);
    // Freed last, after stub and label are gone, so the number becomes available with nothing of
    // this hook left under it.
    CALLBACK_FreeSlot(number_);
}

void CallbackHook::Install(CallbackHandler handler, StubKind kind, const char* label) {
    if (installed_) FatalExit("Allready installed");
    installed_ = true;
    kind_ = Kind::Stub;
    number_ = CALLBACK_AllocateSlot();
    CALLBACK_Install(number_, handler, kind, label);
}

uint32_t CallbackHook::InstallAt(CallbackHandler handler, StubKind kind, uint32_t phys, const char* label) {
    if (installed_) FatalExit("Allready installed");
    installed_ = true;
    kind_ = Kind::Stub;
    number_ = CALLBACK_AllocateSlot();
    return CALLBACK_InstallAt(number_, handler, kind, phys, label);
}

// Writes no guest code: whoever uses the number has to place its escape, and the destructor leaves
// guest memory alone.
void CallbackHook::InstallHandlerOnly(CallbackHandler handler, const char* label) {
    if (installed_) FatalExit("Allready installed");
    installed_ = true;
    kind_ = Kind::HandlerOnly;
    number_ = CALLBACK_AllocateSlot();
    StoreEntry(number_, handler, label);
}

// Needs an earlier Install, because RealPointer is built from the number. Vector 16h lives at
// address 58h; with number 6 it receives F00010C0h, which is F000:10C0h. One hook can hold one
// vector, as there is room for one saved value.
void CallbackHook::HookRealVector(uint8_t vector) {
    if (hooked_) FatalExit("double usage of vector handler");
    hooked_ = true;
    vector_ = vector;
    saved_vector_ = MEMORY_ReadDword(4u * vector);
    MEMORY_WriteDword(4u * vector, RealPointer());
}

// ---- set-up ----

void CALLBACK_ResetProcessState() { bad_number_logged = false; }

void CALLBACK_Create(Section*) {
    // Has to come first: the table starts out as nulls, which count as taken, so no allocation
    // could succeed before this loop.
    for (uint32_t n = 0; n < CB_MAX; ++n) {
        callback_handlers[n] = CALLBACK_IllegalHandler;
        CALLBACK_SetLabel(n, nullptr);
    }

    // The first allocation after the reset, so number 1 with its stub at F000:1020h. The escape
    // needs no return instruction behind it, as its handler always ends the run.
    callback_stop_number = CALLBACK_AllocateSlot();
    StoreEntry(callback_stop_number, CALLBACK_StopHandler, "stop");
    WriteEscape(CALLBACK_StubPhys(callback_stop_number), callback_stop_number);

    callback_idle_number = CALLBACK_AllocateSlot();
    StoreEntry(callback_idle_number, CALLBACK_StopHandler, "idle");
    const uint8_t nops[IDLE_NOPS] = {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90};
    WriteRaw(CALLBACK_StubPhys(callback_idle_number), nops, IDLE_NOPS);
    // The escape sits behind the 12 NOPs, at bytes 12 to 15 of the area.
    WriteEscape(CALLBACK_StubPhys(callback_idle_number) + IDLE_NOPS, callback_idle_number);

    for (uint32_t& n : callback_default_numbers) {
        n = CALLBACK_AllocateSlot();
        CALLBACK_Install(n, CALLBACK_DefaultHandler, STUB_INT_RET, "default");
    }
    // Segment in the high word, offset in the low one: the first default number is 3, which gives
    // F0001060h.
    const uint32_t default_vector = CB_SEG << 16 | CALLBACK_StubOffset(callback_default_numbers[0]);
    // Vectors 60h to 67h are left out of both loops; 66h and 67h are set further down, and 60h to
    // 65h keep what memory held.
    for (uint32_t v = 0x00; v <= 0x5F; ++v) MEMORY_WriteDword(4 * v, default_vector);
    for (uint32_t v = 0x68; v <= 0x6F; ++v) MEMORY_WriteDword(4 * v, default_vector);

    for (uint32_t v = 0; v < 256; ++v) {
        // INT v followed by the stop escape, exactly 6 bytes; the stop number must be allocated by
        // now. The callback areas end at 2000h (1000h + 128 * 32), where these stubs begin.
        const uint8_t stub[CB_INT_STUB_SIZE] = {0xCD, static_cast<uint8_t>(v), ESCAPE_0, ESCAPE_1,
                                                static_cast<uint8_t>(callback_stop_number),
                                                static_cast<uint8_t>(callback_stop_number >> 8)};
        WriteRaw(CB_SEG * 16 + CB_INT_STUBS + CB_INT_STUB_SIZE * v, stub, CB_INT_STUB_SIZE);
    }

    // Must follow the loop over 00h to 5Fh, which put the first default stub here; vector 0Eh gets
    // a stub of its own.
    MEMORY_WriteDword(4 * 0x0E, CB_SEG << 16 | CALLBACK_StubOffset(callback_default_numbers[1]));
    for (uint32_t v : {0x66u, 0x67u, 0x68u, 0x5Cu}) MEMORY_WriteDword(4 * v, default_vector);

    // The port-fault stubs: IN or OUT of each width, then RETF back to the monitor's caller.
    callback_port_fault_number = CALLBACK_AllocateSlot();
    // This number keeps a null handler, since its area holds plain guest code without an escape.
    // Each OUT lies 8 bytes behind the IN of the same width, and the 66h prefix makes the 32-bit
    // forms 3 bytes long.
    const uint32_t at = CALLBACK_StubPhys(callback_port_fault_number);
    const uint8_t in_al[] = {0xEC, 0xCB}, in_ax[] = {0xED, 0xCB}, in_eax[] = {0x66, 0xED, 0xCB};
    const uint8_t out_al[] = {0xEE, 0xCB}, out_ax[] = {0xEF, 0xCB}, out_eax[] = {0x66, 0xEF, 0xCB};
    WriteRaw(at + 0x0, in_al, 2);
    WriteRaw(at + 0x2, in_ax, 2);
    WriteRaw(at + 0x4, in_eax, 3);
    WriteRaw(at + 0x8, out_al, 2);
    WriteRaw(at + 0xA, out_ax, 2);
    WriteRaw(at + 0xC, out_eax, 3);
}
