// The system BIOS module: set-up of the data area and the ROM bytes, and the system-board
// services except INT 15h (bios_int15.cpp) and the keyboard (bios_keyboard.cpp).
//
// The tick count wraps at midnight (1800B0h ticks) and sets the midnight flag at 470h, which
// INT 1Ah 00h reports once; programs and DOS count days by it.
#include "bios/bios.h"

#include <cstring>

#include "bios/bios_data.h"
#include "bios/bios_internal.h"
#include "bios/bios_keyboard.h"
#include "bios/diskimage.h"
#include "chipset/cmos.h"
#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "frontend/log.h"
#include "machine/callback.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/module.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "processor/recompiler/dynrec.h"

using namespace bios_reg;

// Builds the BIOS a guest sees in emulated memory and answers its service calls. The BIOS
// constructor clears the data area, installs callback stubs, points interrupt vectors at them and
// writes the fixed ROM bytes; from then on the guest reaches the handlers through those stubs.
// Handlers take and return values in the guest registers, the flags on the guest stack and the
// BIOS data area. bios_state keeps what has no place in guest memory, such as the once-only log
// marks and the memory manager count, and starts afresh with each new module. The serial ports
// must be published after construction, because the constructor writes the whole equipment word.
BiosState bios_state;

namespace {

constexpr uint32_t ROM_BASE = 0xF0000;
constexpr uint16_t IRQ0_STUB = 0xFEA5;
constexpr uint16_t PLAIN_IRET = 0xFF53;
constexpr uint16_t IRQ2_STUB = 0xFF55;
constexpr uint16_t RESET_ENTRY = 0xFFF0;
constexpr uint16_t ID_TEXT = 0xE00E;
constexpr uint16_t ID_NAME = 0xE061;
constexpr uint16_t ROM_DATE = 0xFFF5;
constexpr uint16_t MODEL_BYTE = 0xFFFE;

// Identification text: the first 24 characters are what programs compare.
constexpr char kIdText[] = "IBM COMPATIBLE 486 BIOS Velmor system firmware 1.0";
// Fifty characters from E00Eh end at E03Fh, well short of the name at E061h.
static_assert(sizeof(kIdText) - 1 == 50);
constexpr char kIdName[] = "Velmor FakeBIOS v1.0";
constexpr char kRomDate[] = "01/01/92";
constexpr char kRebootText[] = "\n\n   Reboot requested, quitting now.";
constexpr double REBOOT_WAIT_MS = 3000.0;

constexpr uint8_t CMOS_EQUIPMENT = 0x14;
constexpr uint8_t CMOS_EXTENDED_LOW = 0x30, CMOS_EXTENDED_HIGH = 0x31;

// Writes straight into guest memory, so translated code covering the range has to be invalidated
// by hand. A range that runs past the installed memory is dropped whole, not cut short.
void PutRom(uint16_t offset, const void* bytes, size_t n) {
    const uint32_t at = ROM_BASE + offset;
    if (at + n > MEMORY_PageCount() * 4096u) return;
    std::memcpy(GuestMemoryBase + at, bytes, n);
    DYNREC_InvalidatePhysical(at, static_cast<uint32_t>(n));
}

void PutRomByte(uint16_t offset, uint8_t value) { PutRom(offset, &value, 1); }

// A real-mode vector is four bytes at 4 * vector, offset in the low word and segment in the high
// one: vector 08h lies at 20h.
void SetRealVector(uint8_t vector, uint16_t segment, uint16_t offset) {
    MEMORY_WriteDword(4u * vector, static_cast<uint32_t>(segment) << 16 | offset);
}

// Copies the low byte of the equipment word only; call it after any change to the word so that
// both places agree.
void MirrorEquipment() { CMOS_SetRegister(CMOS_EQUIPMENT, BDA_Byte(bda::EQUIPMENT)); }

// An unclaimed port reads FFh. Both registers must do so before the port counts as absent, since a
// data latch alone may well hold FFh.
bool PrinterPortAnswers(uint16_t data, uint16_t status) {
    return !(IO_ReadByte(data) == 0xFF && IO_ReadByte(status) == 0xFF);
}

// LPT1-LPT3 in the order of the usual adapters: the monochrome card's port only ahead of 278h
// when 378h is missing. Returns how many were found.
unsigned ProbePrinters() {
    const bool p378 = PrinterPortAnswers(0x378, 0x379);
    const bool p278 = PrinterPortAnswers(0x278, 0x279);
    const bool p3bc = PrinterPortAnswers(0x3BC, 0x3BE);
    uint16_t found[3] = {0, 0, 0};
    unsigned n = 0;
    if (p378) {
        found[n++] = 0x378;
        if (p278) {
            found[n++] = 0x278;
            if (p3bc) found[n++] = 0x3BC;
        } else if (p3bc) {
            found[n++] = 0x3BC;
        }
    } else if (p3bc) {
        found[n++] = 0x3BC;
        if (p278) found[n++] = 0x278;
    } else if (p278) {
        found[n++] = 0x278;
    }
    // All three slots are written, so an unused one reads 0. With 3BCh and 278h present but no
    // 378h, the table becomes 3BCh, 278h, 0.
    for (unsigned i = 0; i < 3; ++i) BDA_SetWord(bda::LPT_PORTS + 2 * i, found[i]);
    return n;
}

uint16_t EquipmentWord(unsigned printers) {
    uint16_t w = 0;
    w |= 0x0002;                                                 // maths coprocessor
    w |= 0x0004;                                                 // pointing device
    w |= (machine_kind == MK_HERCULES ? 3 : 2) << 4;             // initial video mode
    w |= 0x1000;                                                 // game port
    w |= (printers == 2 ? 1 : 3) << 14;
    return w;
}

// Goes through the ports rather than the stored registers, so a read with a side effect, such as
// register 0Ch, has it here too. Register reg stays selected afterwards.
uint8_t ReadCmos(uint8_t reg) {
    IO_WriteByte(0x70, reg);
    return IO_ReadByte(0x71);
}

// ---- the services ----

uintptr_t Int11Handler() {
    SetAX(BDA_Word(bda::EQUIPMENT));
    return 0;
}

uintptr_t Int12Handler() {
    SetAX(BDA_Word(bda::MEMORY_KB));
    return 0;
}

uintptr_t Int1cHandler() { return 0; }

// Reads a UART register until all bits of mask are set or the port's time-out has passed; a
// time-out returns the last value with bit 7 set.
uint8_t WaitForUart(uint16_t port, uint8_t mask, uint8_t timeout_s) {
    const double start = PIC_CurrentMs();
    for (;;) {
        const uint8_t v = IO_ReadByte(port);
        if ((v & mask) == mask) return v;
        // The register is tested before the clock, so a port that is ready succeeds even with a
        // time-out of 0. A time-out of 1 waits a little over 1000 ms.
        if (PIC_CurrentMs() - start > timeout_s * 1000.0) return v | 0x80;
        // Emulated time moves on only while the guest runs; without this the condition could never
        // change and the loop would not end.
        CALLBACK_RunIdle();
    }
}

uintptr_t Int14Handler() {
    const uint8_t ah = AH(), al = AL();
    const uint16_t dx = DX();
    if (ah > 3 || dx > 3) {
        if (!bios_state.int14_logged) {
            bios_state.int14_logged = true;
            GFX_PrintLog("BIOS INT14: Unhandled call AH=%2X DX=%4x", ah, dx);
        }
        return 0;
    }
    const uint16_t base = BDA_Word(bda::COM_PORTS + 2 * dx);
    // For an absent port the call returns with the registers and the stacked carry flag as they
    // were.
    if (base == 0) return 0;
    const uint8_t timeout = BDA_Byte(bda::COM_TIMEOUTS + dx);
    switch (ah) {
    case 0x00: {
        static constexpr uint16_t kRates[8] = {110, 150, 300, 600, 1200, 2400, 4800, 9600};
        // The top three bits of AL pick the rate: AL = E3h gives index 7, 9600 baud and divisor
        // 12, while index 0 gives 115200 / 110 = 1047.
        const uint16_t divisor = static_cast<uint16_t>(115200 / kRates[al >> 5]);
        // Bit 7 of the line control register turns base + 0 and base + 1 into the divisor latch.
        IO_WriteByte(base + 3, 0x80);
        IO_WriteByte(base + 0, divisor & 0xFF);
        IO_WriteByte(base + 1, divisor >> 8);
        // The low five bits of AL set word length, stop bits and parity. Bit 7 is now clear, so
        // the next write to base + 1 reaches the interrupt enable register and turns the UART's
        // interrupts off.
        IO_WriteByte(base + 3, al & 0x1F);
        IO_WriteByte(base + 1, 0);
        SetAH(IO_ReadByte(base + 5));
        SetAL(IO_ReadByte(base + 6));
        break;
    }
    case 0x01:
        IO_WriteByte(base + 4, 0x03);
        // DTR and RTS are raised first; then DSR and CTS must both be on, then the transmit
        // holding register empty. A time-out at either step leaves bit 7 set in AH, which skips
        // the rest, and the character is not sent.
        SetAH(WaitForUart(base + 6, 0x30, timeout));
        if (!(AH() & 0x80)) SetAH(WaitForUart(base + 5, 0x20, timeout));
        if (!(AH() & 0x80)) IO_WriteByte(base, al);
        break;
    case 0x02:
        IO_WriteByte(base + 4, 0x01);
        SetAH(WaitForUart(base + 6, 0x20, timeout));
        if (!(AH() & 0x80)) SetAH(WaitForUart(base + 5, 0x01, timeout));
        if (!(AH() & 0x80)) {
            // Keeps the overrun, parity, framing and break bits and drops data-ready, so AH = 0
            // means a clean character. On a time-out AL is left alone.
            SetAH(AH() & 0x1E);
            SetAL(IO_ReadByte(base));
        }
        break;
    default:
        SetAH(IO_ReadByte(base + 5));
        SetAL(IO_ReadByte(base + 6));
        break;
    }
    // The guest's IRET reloads the flags from its stack, so carry has to be changed there.
    CALLBACK_SetStackedCF(false);
    return 0;
}

uintptr_t Int17Handler() {
    switch (AH()) {
    case 0x00: SetAH(0x01); break;   // every character times out: no printer is attached
    case 0x01: case 0x20: break;
    case 0x02: SetAH(0x00); break;
    default:
        if (!bios_state.int17_logged) {
            bios_state.int17_logged = true;
            GFX_PrintLog("Unhandled INT 17 call %2X", AH());
        }
        break;
    }
    return 0;
}

uintptr_t RebootHandler() {
    // The text goes out through the guest's INT 10h, which a guest may point back here: a
    // reboot asked for while one is under way ends the program at once.
    static bool rebooting = false;
    if (rebooting) throw 1;
    // Clears the mark even when an exception leaves this function, so a later reboot request is
    // not taken for a nested one.
    struct Under {
        Under() { rebooting = true; }
        ~Under() { rebooting = false; }
    } under;
    SetAX(0x0000);
    CALLBACK_RunRealInt(0x10);
    for (const char* p = kRebootText; *p; ++p) {
        // AX and BX are loaded anew for every character because the guest's INT 10h handler may
        // change them.
        SetAX(0x0E00 | static_cast<uint8_t>(*p));
        guest_regs.ebx &= 0xFFFF0000u;
        CALLBACK_RunRealInt(0x10);
    }
    GFX_PrintLog("%s", kRebootText);
    const double start = PIC_CurrentMs();
    for (double now = start; now - start < REBOOT_WAIT_MS;) {
        CALLBACK_RunIdle();
        // A run loop that has ended passes no more time: waiting on would never finish.
        const double after = PIC_CurrentMs();
        if (after == now) break;
        now = after;
    }
    throw 1;   // caught by the start-up code: the program ends as on the window's quit event
}

class BIOS final : public Module_base {
public:
    // The steps depend on their order: the sound marker is read before the clearing loop wipes it,
    // and stubs are installed before their addresses are copied into vectors or jumps.
    explicit BIOS(Section* sec) : Module_base(sec) {
        // 1. The Tandy sound module leaves its request at 4D4h before the area is cleared.
        const uint8_t dac_marker = BDA_Byte(bda::TANDY_DAC_MARKER);
        for (uint32_t a = bda::START; a < bda::CLEARED_END; ++a) BDA_SetByte(a, 0);
        bios_state = BiosState{};

        // 2. The tick at its fixed address.
        irq0_.InstallAt(BIOS_Irq0Handler, STUB_TIMER_IRQ, ROM_BASE + IRQ0_STUB, "IRQ 0 Clock");
        // The stub lies at ROM_BASE + IRQ0_STUB, so this vector reaches it only while CB_SEG names
        // segment F000h.
        SetRealVector(0x08, CB_SEG, IRQ0_STUB);
        BDA_SetDword(bda::TIMER_TICKS, 0);

        // 3. Equipment and memory size.
        Hook(int11_, Int11Handler, STUB_INT_RET, "Int 11 Equipment", 0x11);
        Hook(int12_, Int12Handler, STUB_INT_RET, "Int 12 Memory", 0x12);
        // 4.
        BDA_SetWord(bda::MEMORY_KB, machine_kind == MK_TANDY ? 608 : 640);
        if (machine_kind == MK_TANDY || machine_kind == MK_PCJR) BDA_SetWord(bda::PCJR_MEMORY_KB, 640);
        // 5.
        BIOS_DiskInit(disk_);
        // 6.
        Hook(int14_, Int14Handler, STUB_STI_INT_RET, "Int 14 COM-port", 0x14);
        Hook(int15_, BIOS_Int15Handler, STUB_INT_RET, "Int 15 Bios", 0x15);
        // 7.
        BIOS_KeyboardInit(keyboard_);
        // 8.
        Hook(int17_, Int17Handler, STUB_STI_INT_RET, "Int 17 Printer", 0x17);
        Hook(int1a_, BIOS_Int1aHandler, STUB_STI_INT_RET, "Int 1a Time", 0x1A);
        Hook(int1c_, Int1cHandler, STUB_INT_RET, "Int 1c Timer", 0x1C);
        Hook(int70_, BIOS_Int70Handler, STUB_INT_RET, "Int 70 RTC", 0x70);
        Hook(irq9_, nullptr, STUB_SLAVE_IRQ9, "irq 9 bios", 0x71);
        Hook(reboot_, RebootHandler, STUB_INT_RET, "reboot", 0x18);
        // 9. INT 19h and the reset entry lead to the same place.
        MEMORY_WriteDword(4u * 0x19, reboot_.RealPointer());
        const uint32_t reboot = reboot_.RealPointer();
        // A far jump: opcode EAh, then offset and segment, low byte first. From FFF0h its five
        // bytes end at FFF4h, just before the ROM date at FFF5h.
        const uint8_t jump[5] = {0xEA, static_cast<uint8_t>(reboot), static_cast<uint8_t>(reboot >> 8),
                                 static_cast<uint8_t>(reboot >> 16), static_cast<uint8_t>(reboot >> 24)};
        PutRom(RESET_ENTRY, jump, sizeof(jump));
        // 10.
        irq2_.InstallAt(nullptr, STUB_MASTER_EOI_RET, ROM_BASE + IRQ2_STUB, "irq 2 bios");
        SetRealVector(0x0A, CB_SEG, IRQ2_STUB);
        // 11. Some programs look for this word 18 bytes into the INT 12h handler.
        PutRomByte(PLAIN_IRET, 0xCF);
        // The stub's address is read back from the vector. Only its offset is used, so the INT 12h
        // stub has to lie in segment F000h.
        const uint32_t v12 = MEMORY_ReadDword(4u * 0x12);
        const uint8_t word20[2] = {0x20, 0x00};
        PutRom(static_cast<uint16_t>((v12 & 0xFFFF) + 18), word20, sizeof(word20));
        // 12.
        PutRomByte(MODEL_BYTE, BIOS_ModelByte());
        PutRom(ID_TEXT, kIdText, sizeof(kIdText) - 1);
        PutRom(ID_NAME, kIdName, sizeof(kIdName) - 1);
        PutRom(ROM_DATE, kRomDate, sizeof(kRomDate) - 1);
        PutRomByte(0xFFFF, 0x55);
        // 13.
        if (dac_marker == 0xFF) BIOS_TandyDacSetup();
        // 14.
        for (uint32_t i = 0; i < 3; ++i) BDA_SetByte(bda::LPT_TIMEOUTS + i, 1);
        for (uint32_t i = 0; i < 4; ++i) BDA_SetByte(bda::COM_TIMEOUTS + i, 1);
        // 15.
        BDA_SetWord(bda::EQUIPMENT, EquipmentWord(ProbePrinters()));
        MirrorEquipment();
        // 16.
        bios_state.extended_kb = static_cast<uint16_t>(ReadCmos(CMOS_EXTENDED_LOW) | ReadCmos(CMOS_EXTENDED_HIGH) << 8);
    }

    ~BIOS() override { BIOS_TandyDacTeardown(); }   // the hooks go in reverse order of installation

private:
    static void Hook(CallbackHook& hook, CallbackHandler handler, StubKind kind, const char* label, uint8_t vector) {
        hook.Install(handler, kind, label);
        hook.HookRealVector(vector);
    }

    // Members are destroyed in reverse order of declaration, so this order must match the
    // installation order in the constructor. Moving one changes the order in which vectors are
    // given back.
    CallbackHook irq0_, int11_, int12_;
    BiosDiskHooks disk_;
    CallbackHook int14_, int15_;
    BiosKeyboardHooks keyboard_;
    CallbackHook int17_, int1a_, int1c_, int70_, irq9_, reboot_, irq2_;
};

BIOS* bios_module = nullptr;

}  // namespace

uint8_t BIOS_ModelByte() {
    if (machine_kind == MK_TANDY) return 0xFF;
    if (machine_kind == MK_PCJR) return 0xFD;
    return 0xFC;
}

uintptr_t BIOS_Irq0Handler() {
    // A count a guest set past the end of the day wraps at the next tick too.
    const uint32_t ticks = BDA_Dword(bda::TIMER_TICKS);
    // The last count of a day is 1800AFh; the tick after it stores 0 and sets the midnight flag.
    if (ticks >= BIOS_TICKS_PER_DAY - 1) {
        BDA_SetDword(bda::TIMER_TICKS, 0);
        BDA_SetByte(bda::TIMER_MIDNIGHT, 1);
    } else {
        BDA_SetDword(bda::TIMER_TICKS, ticks + 1);
    }
    // The motor countdown stops at 0 instead of wrapping to FFh.
    if (const uint8_t t = BDA_Byte(bda::DISK_MOTOR_TIMEOUT)) BDA_SetByte(bda::DISK_MOTOR_TIMEOUT, t - 1);
    BDA_SetByte(bda::DISK_MOTOR_BITS, BDA_Byte(bda::DISK_MOTOR_BITS) & 0xF0);
    return 0;
}

uintptr_t BIOS_Int1aHandler() {
    switch (AH()) {
    case 0x00:
        guest_regs.ecx = (guest_regs.ecx & 0xFFFF0000u) | BDA_Word(bda::TIMER_TICKS + 2);
        guest_regs.edx = (guest_regs.edx & 0xFFFF0000u) | BDA_Word(bda::TIMER_TICKS);
        SetAL(BDA_Byte(bda::TIMER_MIDNIGHT));
        // Reading the time uses up the midnight flag, so only the first caller after midnight
        // learns that the day changed.
        BDA_SetByte(bda::TIMER_MIDNIGHT, 0);
        break;
    case 0x01:
        BDA_SetDword(bda::TIMER_TICKS, static_cast<uint32_t>(CX()) << 16 | DX());
        BDA_SetByte(bda::TIMER_MIDNIGHT, 0);
        break;
    case 0x02:
        SetCH(ReadCmos(0x04));
        SetCL(ReadCmos(0x02));
        SetDH(ReadCmos(0x00));
        SetDL(0);
        CALLBACK_SetStackedCF(false);
        break;
    case 0x04:
        SetCH(ReadCmos(0x32));
        SetCL(ReadCmos(0x09));
        SetDH(ReadCmos(0x08));
        SetDL(ReadCmos(0x07));
        CALLBACK_SetStackedCF(false);
        break;
    case 0x81: case 0x82: case 0x83: case 0x84: case 0x85:
        BIOS_TandyDacService();
        break;
    case 0xB1:
        // Carry set tells a caller probing for a PCI BIOS that there is none.
        CALLBACK_SetStackedCF(true);
        break;
    default:
        break;
    }
    return 0;
}

uintptr_t BIOS_Int70Handler() {
    // Until register 0Ch is read, the clock chip raises no further interrupt.
    ReadCmos(0x0C);   // acknowledges the periodic interrupt
    if (BDA_Byte(bda::WAIT_ACTIVE)) {
        const uint32_t remaining = BDA_Dword(bda::WAIT_REMAINING_US);
        if (remaining > BIOS_US_PER_RTC_TICK) {
            BDA_SetDword(bda::WAIT_REMAINING_US, remaining - BIOS_US_PER_RTC_TICK);
        } else {
            BDA_SetDword(bda::WAIT_REMAINING_US, 0);
            const uint32_t flag = BDA_Dword(bda::WAIT_FLAG_POINTER);
            // Turns segment:offset into a linear address: 0040:00A0 becomes 400h + A0h = 4A0h.
            // Only bit 7 of the caller's byte is then set; the rest is kept.
            const uint32_t at = ((flag >> 16) << 4) + (flag & 0xFFFF);
            MEMORY_WriteByte(at, MEMORY_ReadByte(at) | 0x80);
            BDA_SetByte(bda::WAIT_ACTIVE, 0);
            // Points away from the caller's byte, which the caller may reuse once its wait is
            // over.
            BDA_SetDword(bda::WAIT_FLAG_POINTER, bda::WAIT_DONE_FLAG);
            BIOS_SetPeriodicInterrupt(false);
        }
    }
    // The clock's interrupt arrives through the slave controller, so both need an
    // end-of-interrupt, or later ones stay blocked.
    IO_WriteByte(0xA0, 0x20);
    IO_WriteByte(0x20, 0x20);
    return 0;
}

void BIOS_SetPeriodicInterrupt(bool on) {
    // Only bit 6, the periodic interrupt enable, changes; the other bits of register 0Bh are
    // written back as read.
    const uint8_t b = ReadCmos(0x0B);
    IO_WriteByte(0x70, 0x0B);
    IO_WriteByte(0x71, on ? (b | 0x40) : (b & ~0x40));
}

void BIOS_PublishComPorts(uint16_t com1, uint16_t com2, uint16_t com3, uint16_t com4) {
    const uint16_t ports[4] = {com1, com2, com3, com4};
    unsigned present = 0;
    for (unsigned i = 0; i < 4; ++i) {
        BDA_SetWord(bda::COM_PORTS + 2 * i, ports[i]);
        if (ports[i]) ++present;
    }
    // The count is of ports present, not the highest number: COM1 and COM3 alone give 2, stored as
    // 0400h, while COM2's slot stays 0.
    BDA_SetWord(bda::EQUIPMENT, (BDA_Word(bda::EQUIPMENT) & ~0x0E00u) | present << 9);
    MirrorEquipment();
}

void BIOS_NoteMemoryManager(bool installed) {
    if (installed) ++bios_state.memory_managers;
    else if (bios_state.memory_managers > 0) --bios_state.memory_managers;
}

void BIOS_Create(Section* sec) {
    // The old module goes first: destroyed after the new one is built, it would take its hooks
    // away from under it. The null pointer keeps a later teardown from deleting the old module
    // twice should construction throw.
    delete bios_module;
    bios_module = nullptr;
    bios_module = new BIOS(sec);
    sec->AddDestroyFunction(BIOS_Teardown);
}

void BIOS_Teardown(Section*) {
    delete bios_module;
    bios_module = nullptr;
}
