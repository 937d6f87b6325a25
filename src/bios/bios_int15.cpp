// INT 15h, the system services: waits timed by the clock's periodic interrupt (83h, 86h), the
// game port (84h), block move (87h), extended memory size (88h), the switch to protected mode
// (89h), the configuration table (C0h) and the PS/2 pointing-device entry (C2h).
//
// The block move works on physical addresses, page by page through the physical page map, so a
// guest descriptor can name any address: what lies outside guest RAM reads as the unmapped-page
// handler gives it and takes no writes, and paging set up by a guest does not redirect the copy.
#include "bios/bios.h"

#include "bios/bios_data.h"
#include "bios/bios_internal.h"
#include "bios/mouse.h"
#include "chipset/joystick.h"
#include "chipset/memory.h"
#include "chipset/ports.h"
#include "doskernel/dos.h"
#include "machine/callback.h"
#include "machine/runloop.h"
#include "processor/cpu.h"

using namespace bios_reg;

namespace {

constexpr uint32_t PAGE_BYTES = 4096;

// Physical memory, one byte at a time, as a bus master would see it.
// Addresses that nothing decodes read 0 and drop writes here without the unmapped-page handler's
// log, which a guest descriptor could otherwise fill.
uint8_t PhysicalRead(uint32_t address) {
    const uint32_t page = address >> 12;
    PageHandler* h = MEMORY_HandlerForPage(page);
    if (h == &MEMORY_IllegalHandler()) return 0;
    if (h->flags & PH_HOST_READ)
        if (const uint8_t* p = h->HostLoadPointer(page)) return p[address & (PAGE_BYTES - 1)];
    return h->LoadByte(address);
}

void PhysicalWrite(uint32_t address, uint8_t value) {
    const uint32_t page = address >> 12;
    PageHandler* h = MEMORY_HandlerForPage(page);
    if (h == &MEMORY_IllegalHandler()) return;
    if (h->flags & PH_HOST_WRITE) {
        if (uint8_t* p = h->HostStorePointer(page)) {
            p[address & (PAGE_BYTES - 1)] = value;
            return;
        }
    }
    h->StoreByte(address, value);
}

// A 24-bit base with the descriptor's high base byte on top.
uint32_t DescriptorBase(uint32_t table, uint32_t offset) {
    return (MEMORY_ReadDword(table + offset) & 0xFFFFFF) + (static_cast<uint32_t>(MEMORY_ReadByte(table + offset + 4)) << 24);
}

void BlockMove() {
    const bool a20 = MEMORY_IsA20On();
    MEMORY_SwitchA20(true);
    const uint32_t table = RealAddress(SEG_ES, SI());
    const uint32_t source = DescriptorBase(table, 0x12);
    const uint32_t dest = DescriptorBase(table, 0x1A);
    const uint32_t count = static_cast<uint32_t>(CX()) * 2;
    for (uint32_t i = 0; i < count; ++i) PhysicalWrite(dest + i, PhysicalRead(source + i));
    SetAX(0);
    MEMORY_SwitchA20(a20);
    CALLBACK_SetStackedCF(false);
}

void StartWait(uint32_t flag_pointer) {
    BDA_SetDword(bda::WAIT_FLAG_POINTER, flag_pointer);
    BDA_SetDword(bda::WAIT_REMAINING_US, static_cast<uint32_t>(CX()) << 16 | DX());
    BDA_SetByte(bda::WAIT_ACTIVE, 1);
    BIOS_SetPeriodicInterrupt(true);
}

void EventWait() {
    if (AL() == 0x01) {
        BDA_SetByte(bda::WAIT_ACTIVE, 0);
        BIOS_SetPeriodicInterrupt(false);
        CALLBACK_SetStackedCF(false);
        return;
    }
    if (BDA_Byte(bda::WAIT_ACTIVE)) {
        SetAH(0x80);
        CALLBACK_SetStackedCF(true);
        return;
    }
    StartWait(static_cast<uint32_t>(guest_segs.selector[SEG_ES] & 0xFFFF) << 16 | BX());
    CALLBACK_SetStackedCF(false);
}

void Wait() {
    if (BDA_Byte(bda::WAIT_ACTIVE)) {
        SetAH(0x83);
        CALLBACK_SetStackedCF(true);
        return;
    }
    StartWait(bda::WAIT_DONE_FLAG);
    while (BDA_Dword(bda::WAIT_REMAINING_US) != 0) CALLBACK_RunIdle();
    CALLBACK_SetStackedCF(false);
}

uint16_t AxisValue(float position) { return static_cast<uint16_t>(static_cast<int32_t>(position * 127 + 128)); }

void Joystick() {
    if (DX() == 0) {
        if (JOYSTICK_Present(0) || JOYSTICK_Present(1)) {
            SetAL(IO_ReadByte(0x201) & 0xF0);
            CALLBACK_SetStackedCF(false);
        } else {
            SetAX(0x00F0);
            SetDX(0x0201);
            CALLBACK_SetStackedCF(true);
        }
    } else if (DX() == 1) {
        const bool a = JOYSTICK_Present(0), b = JOYSTICK_Present(1);
        if (!a && !b) {
            SetAX(0);
            SetBX(0);
            SetCX(0);
            SetDX(0);
            CALLBACK_SetStackedCF(true);
            return;
        }
        SetAX(a ? AxisValue(JOYSTICK_AxisX(0)) : 0);
        SetBX(a ? AxisValue(JOYSTICK_AxisY(0)) : 0);
        SetCX(b ? AxisValue(JOYSTICK_AxisX(1)) : 0);
        SetDX(b ? AxisValue(JOYSTICK_AxisY(1)) : 0);
        CALLBACK_SetStackedCF(false);
    }
}

void ExtendedMemorySize() {
    SetAX(bios_state.memory_managers ? 0 : bios_state.extended_kb);
    CALLBACK_SetStackedCF(false);
}

// The caller's GDT and IDT come from its descriptor table at ES:SI; the interrupt controllers
// get the vector bases in BH and BL, and the guest goes on at 30h:CX in protected mode.
void SwitchToProtectedMode() {
    IO_WriteByte(0x20, 0x10);
    IO_WriteByte(0x21, BH());
    IO_WriteByte(0x21, 0);
    IO_WriteByte(0xA0, 0x10);
    IO_WriteByte(0xA1, BL());
    IO_WriteByte(0xA1, 0);
    MEMORY_SwitchA20(true);
    const uint32_t table = RealAddress(SEG_ES, SI());
    CPU_SetGDT(MEMORY_ReadWord(table + 0x08), MEMORY_ReadDword(table + 0x0A) & 0xFFFFFF);
    CPU_SetIDT(MEMORY_ReadWord(table + 0x10), MEMORY_ReadDword(table + 0x12) & 0xFFFFFF);
    CPU_WriteControlRegister(0, CPU_ReadControlRegister(0) | 1);
    const uint16_t entry = CX();
    static constexpr struct { SegIndex seg; uint32_t selector; } kLoads[] = {
        {SEG_DS, 0x18}, {SEG_ES, 0x20}, {SEG_SS, 0x28}};
    for (const auto& load : kLoads) {
        if (CPU_SetSegGeneral(load.seg, load.selector)) {
            CPU_RaiseException(cpu_state.exception.number, cpu_state.exception.error_code);
            return;
        }
    }
    guest_regs.esp += 6;   // the interrupt frame is not returned through
    CPU_WriteFlags(0, FMASK_ALL);
    guest_regs.flags &= ~FLAGS_CONDITION;
    lazy_flags.kind = 0;   // the cleared flags are exact
    SetAX(0);
    CPU_FarJump(false, 0x30, entry, guest_regs.eip);
}

void ConfigurationTable() {
    if (bios_state.config_table_segment == 0) bios_state.config_table_segment = DOS_AllocPrivate(1);
    const uint32_t at = static_cast<uint32_t>(bios_state.config_table_segment) << 4;
    const bool small_machine = machine_kind == MK_TANDY || machine_kind == MK_PCJR;
    MEMORY_WriteWord(at, 8);   // bytes that follow
    MEMORY_WriteByte(at + 2, BIOS_ModelByte());
    MEMORY_WriteByte(at + 3, small_machine ? 0x0A : 0x00);   // submodel
    MEMORY_WriteByte(at + 4, small_machine ? 0x10 : 0x01);   // BIOS revision
    MEMORY_WriteByte(at + 5, 0x70);   // feature 1: second interrupt controller, clock, INT 15h 4Fh
    MEMORY_WriteByte(at + 6, 0x40);   // feature 2
    MEMORY_WriteByte(at + 7, 0);
    MEMORY_WriteByte(at + 8, 0);
    MEMORY_WriteByte(at + 9, 0);
    SetRealSegment(SEG_ES, bios_state.config_table_segment);
    SetBX(0);
    SetAH(0);
    CALLBACK_SetStackedCF(false);
}

void Answer(uint8_t ah, bool carry) {
    SetAH(ah);
    CALLBACK_SetStackedCF(carry);
}

void PointingDevice() {
    switch (AL()) {
    case 0x00:
        if (BH() == 0) {
            MOUSE_Ps2Enable(false);
            Answer(0x00, false);
        } else if (BH() == 1) {
            if (MOUSE_Ps2Enable(true)) Answer(0x00, false);
            else Answer(0x05, true);
        } else {
            Answer(0x01, true);
        }
        break;
    case 0x01:
        SetBX(0x00AA);
        MOUSE_Ps2Enable(false);
        Answer(0x00, false);
        break;
    case 0x02: case 0x03:
        Answer(0x00, false);
        break;
    case 0x04:
        SetBH(0);
        Answer(0x00, false);
        break;
    case 0x05:
        MOUSE_Ps2Enable(false);
        Answer(0x00, false);
        break;
    case 0x06:
        if (BH() == 1 || BH() == 2) Answer(0x00, false);
        else Answer(0x01, true);
        break;
    case 0x07:
        MOUSE_Ps2SetCallback(static_cast<uint16_t>(guest_segs.selector[SEG_ES]), BX());
        Answer(0x00, false);
        break;
    default:
        Answer(0x01, true);
        break;
    }
}

}  // namespace

uintptr_t BIOS_Int15Handler() {
    switch (AH()) {
    case 0x06: break;
    case 0x4F: CALLBACK_SetStackedCF(true); break;   // the keyboard stub goes on with the code
    case 0x83: EventWait(); break;
    case 0x84: Joystick(); break;
    case 0x86: Wait(); break;
    case 0x87: BlockMove(); break;
    case 0x88: ExtendedMemorySize(); break;
    case 0x89: SwitchToProtectedMode(); break;
    case 0x90: case 0x91: Answer(0x00, false); break;
    case 0xC0: ConfigurationTable(); break;
    case 0xC2: PointingDevice(); break;
    case 0xC3: Answer(0x86, true); break;
    case 0xC4: CALLBACK_SetStackedCF(true); break;
    default:
        Answer(0x86, true);
        if (machine_kind == MK_CGA || machine_kind == MK_EGA || machine_kind == MK_VGA) CALLBACK_SetStackedZF(false);
        break;
    }
    return 0;
}
