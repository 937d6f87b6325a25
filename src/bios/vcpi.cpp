/*
 * Serves the INT 67h DEh calls by which a DOS client moves from V86 to protected mode and back,
 * and monitors V86 code meanwhile. VCPI_Setup must run first: it writes descriptor tables, a TSS
 * and interrupt stubs into one guest area and installs two callbacks. VCPI_Int67 takes the
 * interrupt calls and ProtectedEntry the client's far calls; both share PageFunction. Interrupts
 * and faults in V86 mode go through the IDT stubs to V86Monitor, which edits the frame on the
 * ring-0 stack before an IRET resumes from it.
 */
#include "bios/vcpi.h"

#include <cstring>
#include <vector>

#include "bios/ems.h"
#include "bios/mm_physical.h"
#include "chipset/memory.h"
#include "chipset/ports.h"
#include "frontend/log.h"
#include "machine/callback.h"
#include "processor/cpu.h"
#include "processor/guest_reg_access.h"
#include "processor/paging.h"

using namespace guest_reg;

namespace {

enum : uint8_t { VCPI_OK = 0x00, VCPI_NOSUP = 0x84, VCPI_NO_PAGE = 0x88, VCPI_ILL_PHYS = 0x8b };

// Offsets in the private area.
constexpr uint32_t AREA_LDT = 0x1000, AREA_IDT = 0x2000, AREA_STUBS = 0x2800, AREA_MONITOR = 0x2e00,
                   AREA_TSS = 0x3000, AREA_SIZE = 0x3268, TSS_SIZE = 0x268;
// The stack grows down from the start of the IDT towards the LDT at 1000h, so it needs no room of
// its own in the layout.
constexpr uint32_t RING0_STACK_TOP = 0x2000;
// An entry from V86 mode pushes nine dwords and the stub's near call one word: 2000h - 36 - 2 =
// 1FDAh. A fault with an error code pushes 4 bytes more and arrives with 1FD6h, which is how
// V86Monitor tells the two apart.
constexpr uint32_t NO_ERROR_CODE_ESP = RING0_STACK_TOP - 36 - 2;   // V86 frame and the stub's return
// Bit 2 selects the LDT: 0Ch and 14h are its entries 1 and 2 at RPL 0, while 08h and 10h lie in
// the GDT at those same byte offsets.
constexpr uint16_t SEL_LDT = 0x08, SEL_TSS = 0x10, SEL_CODE = 0x0c, SEL_DATA = 0x14;
// With IOPL 3, CLI, STI, PUSHF and INT n run in V86 mode without a general protection fault. IF is
// clear, so the V86 code resumes with interrupts off.
constexpr uint32_t V86_ENTRY_FLAGS = 0x00023002;   // VM, IOPL 3

// The V86 interrupt frame the processor pushed on the ring-0 stack, by field.
enum FrameField : uint32_t { F_EIP = 0, F_CS = 4, F_EFLAGS = 8, F_ESP = 12, F_SS = 16 };

struct Vcpi {
    // Used both as a physical address and as the linear base in the table registers, which agree
    // because SwitchToV86 turns paging off before loading them.
    uint32_t area = 0;
    // Only kept for 0Ah to report and 0Bh to replace; nothing here reprograms the interrupt
    // controllers.
    uint8_t master_base = 0x08, slave_base = 0x70;
    CallbackHook monitor;
    uint32_t pm_entry_number = 0;
    std::vector<bool> given;   // 4 KB pages DEh 04h handed out
};

Vcpi* vcpi = nullptr;

// Scatters base and limit over the two halves as the processor expects. Base 123000h, limit FFFFh,
// type 9Ah and flags 0 give the low dword 3000FFFFh and the high dword 00009A12h.
uint64_t Descriptor(uint32_t base, uint32_t limit, uint8_t type, uint8_t flags) {
    const uint32_t lo = (base << 16) | (limit & 0xffff);
    const uint32_t hi = (base & 0xff000000) | (static_cast<uint32_t>(flags) << 20) | (limit & 0xf0000) |
                        static_cast<uint32_t>(type) << 8 | ((base >> 16) & 0xff);
    return static_cast<uint64_t>(hi) << 32 | lo;
}

// The copy goes through memcpy because offsets such as 66h are not aligned for T. There is no
// bounds check: at plus the size of T must stay within the area.
template <class T>
void Put(std::vector<uint8_t>& area, uint32_t at, T value) {
    std::memcpy(area.data() + at, &value, sizeof(value));
}

// Builds the image in host memory and stores it at physical p in one piece. Bytes not set stay
// zero, which supplies the null descriptor at offset 0 and an I/O map that permits its ports.
void WriteArea(uint32_t p) {
    std::vector<uint8_t> a(AREA_SIZE, 0);
    Put(a, SEL_LDT, Descriptor(p + AREA_LDT, 0xff, 0x82, 0));
    Put(a, SEL_TSS, Descriptor(p + AREA_TSS, TSS_SIZE, 0x89, 0));
    // Both segments start at p with 16-bit offsets, so the AREA_ constants serve directly as
    // offsets in code and stack.
    Put(a, AREA_LDT + (SEL_CODE & ~7u), Descriptor(p, 0xffff, 0x9a, 0));
    Put(a, AREA_LDT + (SEL_DATA & ~7u), Descriptor(p, 0xffff, 0x92, 0));
    for (uint32_t n = 0; n < 256; ++n) {
        const uint32_t stub = AREA_STUBS + 4 * n;
        Put<uint32_t>(a, AREA_IDT + 8 * n, static_cast<uint32_t>(SEL_CODE) << 16 | stub);
        // EEh is a present 32-bit interrupt gate with DPL 3, so that INT n from V86 code may pass
        // it. An interrupt gate also clears IF, which keeps hardware interrupts from nesting in
        // the monitor.
        Put<uint32_t>(a, AREA_IDT + 8 * n + 4, 0xee00);
        a[stub] = 0xe8;   // near call to the monitor stub
        // The displacement counts from the end of the three-byte call. For vector 0Dh the stub is
        // at 2834h and the return address 2837h, so it is 2E00h - 2837h = 5C9h; the pushed return
        // address later identifies the vector.
        Put<uint16_t>(a, stub + 1, static_cast<uint16_t>(AREA_MONITOR - (stub + 3)));
        a[stub + 3] = 0xcf;
    }
    Put<uint32_t>(a, AREA_TSS + 0x04, RING0_STACK_TOP);
    Put<uint32_t>(a, AREA_TSS + 0x08, SEL_DATA);
    // The I/O map starts right behind the 68h-byte TSS. Its 200h zero bytes cover ports 0 to FFFh,
    // which V86 code reaches directly; ports above fault into Emulate.
    Put<uint32_t>(a, AREA_TSS + 0x66, 0x68);
    MM_PhysicalStore(p, a.data(), AREA_SIZE);
}

uint32_t PageCount() { return MEMORY_PageCount(); }

uint8_t AllocatePage() {
    const int32_t page = MEMORY_AllocChain(1, false);
    if (page <= 0) return VCPI_NO_PAGE;
    vcpi->given[static_cast<uint32_t>(page)] = true;
    guest_regs.edx = static_cast<uint32_t>(page) * PAGE_SIZE;
    return VCPI_OK;
}

// Only pages this interface gave out go back, so a client cannot free XMS or EMS memory.
uint8_t FreePage() {
    const uint32_t page = guest_regs.edx / PAGE_SIZE;
    // This test must precede the lookup, since indexing the vector checks no bounds.
    if (page >= PageCount()) return VCPI_OK;
    if (!vcpi->given[page]) return VCPI_ILL_PHYS;
    vcpi->given[page] = false;
    MEMORY_FreeChain(static_cast<int32_t>(page));
    return VCPI_OK;
}

uint8_t PageFunction(uint8_t function) {
    switch (function) {
    case 0x03: guest_regs.edx = MEMORY_FreePageCount(); return VCPI_OK;
    case 0x04: return AllocatePage();
    case 0x05: return FreePage();
    default: return VCPI_NOSUP;
    }
}

void WriteDescriptor(uint32_t at, uint64_t d) {
    MEMORY_WriteDword(at, static_cast<uint32_t>(d));
    MEMORY_WriteDword(at + 4, static_cast<uint32_t>(d >> 32));
}

// DEh 01h: fills the client's first 256 page table entries at ES:DI and three descriptors at
// DS:SI. Entries map each page to itself, except FFh, which maps to physical page 110h.
uint8_t Interface() {
    uint32_t table = guest_segs.base[SEG_ES] + DI();
    for (uint32_t n = 0; n < 256; ++n) MEMORY_WriteDword(table + 4 * n, (n == 0xff ? 0x110 : n) * PAGE_SIZE | 0x67);
    for (unsigned k = 0; k < 4; ++k) {
        const int32_t first = EMS_FrameFirstPage(k);
        // An unmapped frame page keeps the entries written above. A mapped one replaces four: k =
        // 1, i = 2 is entry E6h, at table offset 398h.
        if (first < 0) continue;
        for (uint32_t i = 0; i < 4; ++i)
            MEMORY_WriteDword(table + 4 * (0xe0 + 4 * k + i), (static_cast<uint32_t>(first) + i) * PAGE_SIZE | 0x67);
    }
    // Leaves DI at the first entry not filled in: 256 entries of 4 bytes are 400h.
    SetDI(static_cast<uint16_t>(DI() + 0x400));
    const uint32_t descriptors = guest_segs.base[SEG_DS] + SI();
    WriteDescriptor(descriptors, Descriptor(CB_SEG * 16 + CB_BASE, 0xffff, 0x9a, 0));
    WriteDescriptor(descriptors + 8, Descriptor(0, 0xffff, 0x92, 0));
    WriteDescriptor(descriptors + 16, Descriptor(0, 0xffff, 0x92, 0));
    // An offset into the code descriptor just written, whose base is the start of the callback
    // stubs.
    guest_regs.ebx = vcpi->pm_entry_number * CB_SIZE;
    return VCPI_OK;
}

// Must agree with Interface on the EMS frame: page E6h is frame page 1, third 4 KB page, so the
// result is that page's first physical page plus 2.
uint8_t PhysicalAddress() {
    const uint16_t page = CX();
    if (page < 0xe0 || page > 0xef) {
        guest_regs.edx = static_cast<uint32_t>(page) * PAGE_SIZE;
        return VCPI_OK;
    }
    const int32_t first = EMS_FrameFirstPage((page - 0xe0u) / 4);
    if (first < 0) return VCPI_ILL_PHYS;
    guest_regs.edx = (static_cast<uint32_t>(first) + (page & 3u)) * PAGE_SIZE;
    return VCPI_OK;
}

// A failed load is only logged, and the exception record is cleared either way so that the mode
// switch carries on.
void LoadTables(uint32_t ldt, uint32_t tr, const char* ldt_failure, const char* tr_failure) {
    if (CPU_LoadLDT(ldt)) GFX_PrintLog(ldt_failure, ldt);
    if (CPU_LoadTaskRegister(tr)) GFX_PrintLog(tr_failure, tr);
    cpu_state.exception = {};
}

// DEh 0Ch: from V86 mode into the client's protected mode, by the block at linear ESI.
void SwitchToProtected() {
    const uint32_t block = guest_regs.esi;
    const uint32_t cr3 = MEMORY_ReadDword(block), gdtr = MEMORY_ReadDword(block + 4), idtr = MEMORY_ReadDword(block + 8);
    const uint16_t ldtr = MEMORY_ReadWord(block + 0x0c), tr = MEMORY_ReadWord(block + 0x0e);
    const uint32_t eip = MEMORY_ReadDword(block + 0x10);
    const uint16_t cs = MEMORY_ReadWord(block + 0x14);
    // The register values are read before the client's paging is on, where the block found them.
    const uint16_t gdt_limit = MEMORY_ReadWord(gdtr), idt_limit = MEMORY_ReadWord(idtr);
    const uint32_t gdt_base = MEMORY_ReadDword(gdtr + 2), idt_base = MEMORY_ReadDword(idtr + 2);
    guest_regs.flags &= ~FLAG_IF;
    cpu_state.cpl = 0;
    CPU_WriteControlRegister(3, cr3);
    // PE is set in any case, paging only when the client supplied a page directory; CR3 is loaded
    // first so that paging starts on the right one.
    CPU_WriteControlRegister(0, cpu_state.cr0 | 1 | (cr3 ? 0x80000000u : 0));
    const uint32_t type = gdt_base + (tr & 0xfff8u) + 5;
    // Clears the busy bit, 8Bh to 89h for a 32-bit TSS, since loading TR with a busy TSS faults.
    // The GDT base is a linear address of the client, so this has to wait until its paging is on.
    MEMORY_WriteByte(type, MEMORY_ReadByte(type) & ~2u);
    CPU_SetGDT(gdt_limit, gdt_base);
    CPU_SetIDT(idt_limit, idt_base);
    // VM must go before the selector loads below, which would otherwise be taken as real-mode
    // segment values.
    guest_regs.flags = (guest_regs.flags & ~(FLAG_VM | FLAG_NT)) | FLAG_IOPL;
    LoadTables(ldtr, tr, "VCPI:Could not load LDT with %x", "VCPI:Could not load TR with %x");
    for (SegIndex s : {SEG_DS, SEG_ES, SEG_FS, SEG_GS}) CPU_SetSegGeneral(s, 0);
    CPU_FarJump(true, cs, eip, guest_regs.eip);
}

uint32_t StackTop() { return guest_segs.base[SEG_SS] + (guest_regs.esp & cpu_state.stack.mask); }

// "VCPI PM" DE0Ch: back to V86 mode through the frame behind the far return address.
void SwitchToV86() {
    guest_regs.flags &= ~FLAG_IF;
    // Written while the client's paging still maps its stack. The IRET below reads the same linear
    // address with paging off, so the stack must lie where linear and physical addresses are
    // equal.
    MEMORY_WriteDword(StackTop() + 8 + F_EFLAGS, V86_ENTRY_FLAGS);
    CPU_WriteControlRegister(0, cpu_state.cr0 & ~0x80000008u);
    CPU_WriteControlRegister(3, 0);
    // Loading TR marked the TSS busy, so it is made available again before LoadTables loads it
    // once more.
    MM_PhysicalStore<uint8_t>(vcpi->area + SEL_TSS + 5, 0x89);
    CPU_SetGDT(0xff, vcpi->area);
    CPU_SetIDT(0x7ff, vcpi->area + AREA_IDT);
    LoadTables(SEL_LDT, SEL_TSS, "VCPI:Could not load LDT", "VCPI:Could not load TR");
    // With NT set, the IRET would attempt a task return instead of popping the frame.
    guest_regs.flags &= ~FLAG_NT;
    // Skips the 32-bit far return address, leaving ESP at the frame's EIP.
    guest_regs.esp += 8;
    CPU_InterruptReturn(true, guest_regs.eip);
}

// Guest code can name either callback anywhere: each acts only where its own stub runs.
bool InProtectedMode() { return cpu_state.pmode && !(guest_regs.flags & FLAG_VM); }

// Page calls return to the client by the stub's far return with the status in AH. After DE0Ch the
// processor is already in V86 mode at the frame's address.
uintptr_t ProtectedEntry() {
    if (!vcpi || !InProtectedMode()) return 0;
    if (AX() == 0xde0c) {
        SwitchToV86();
    } else if (AX() >= 0xde03 && AX() <= 0xde05) {
        SetAH(PageFunction(AL()));
    }
    return 0;
}

// ---- the monitor ----

uint32_t FrameWord(uint32_t frame, FrameField f) { return MEMORY_ReadDword(frame + f); }
void SetFrame(uint32_t frame, FrameField f, uint32_t v) { MEMORY_WriteDword(frame + f, v); }
uint32_t FrameCode(uint32_t frame) { return (FrameWord(frame, F_CS) & 0xffff) * 16 + (FrameWord(frame, F_EIP) & 0xffff); }

// Enters the real-mode handler of vector n as a real-mode interrupt would.
void Reflect(uint32_t frame, uint8_t n) {
    const uint32_t vector = MEMORY_ReadDword(n * 4u);
    const uint32_t flags = FrameWord(frame, F_EFLAGS);
    // SP wraps within 64 KB as on a real interrupt: from 0 it becomes FFFAh, and the words go to
    // FFFAh, FFFCh and FFFEh.
    const uint16_t sp = static_cast<uint16_t>(FrameWord(frame, F_ESP) - 6);
    const uint32_t ss = (FrameWord(frame, F_SS) & 0xffff) * 16;
    MEMORY_WriteWord(ss + sp, FrameWord(frame, F_EIP));
    MEMORY_WriteWord(ss + static_cast<uint16_t>(sp + 2), FrameWord(frame, F_CS));
    MEMORY_WriteWord(ss + static_cast<uint16_t>(sp + 4), flags);
    SetFrame(frame, F_ESP, (FrameWord(frame, F_ESP) & 0xffff0000u) | sp);
    SetFrame(frame, F_EIP, vector & 0xffff);
    SetFrame(frame, F_CS, vector >> 16);
    // The handler starts with TF and IF clear, while the copy pushed above keeps them for its
    // IRET. VM stays set, so the monitor's return is still to V86 mode.
    SetFrame(frame, F_EFLAGS, static_cast<uint32_t>(flags & ~(FLAG_TF | FLAG_IF)));
}

// A fault the monitor cannot resolve would come back at once: the program ends instead.
void EndProgram(uint32_t frame, uint8_t n) {
    const uint32_t code = FrameCode(frame);
    GFX_PrintLog("VCPI:Exception %02Xh in V86 mode at %04X:%04X (%02X %02X), program ended", n, FrameWord(frame, F_CS) & 0xffff,
                 FrameWord(frame, F_EIP) & 0xffff, MEMORY_ReadByte(code), MEMORY_ReadByte(code + 1));
    // DOS function 4Ch with exit code FFh, entered as if the faulting code had issued INT 21h.
    SetAX(0x4cff);
    Reflect(frame, 0x21);
}

// The V86 code's ESP is the frame's, the other registers are the live ones.
uint32_t* Register(unsigned index, uint32_t& esp) {
    uint32_t* regs[8] = {&guest_regs.eax, &guest_regs.ecx, &guest_regs.edx, &guest_regs.ebx,
                         &esp,            &guest_regs.ebp, &guest_regs.esi, &guest_regs.edi};
    return regs[index & 7];
}

// The instruction at the frame's CS:IP; its length, or 0 when the monitor does not emulate it.
uint32_t Emulate(uint32_t frame, bool& halt) {
    const uint32_t code = FrameCode(frame);
    const uint8_t op = MEMORY_ReadByte(code);
    const uint16_t port_ib = MEMORY_ReadByte(code + 1);
    switch (op) {
    case 0xe4: SetAL(IO_ReadByte(port_ib)); return 2;
    case 0xe5: SetAX(IO_ReadWord(port_ib)); return 2;
    case 0xe6: IO_WriteByte(port_ib, AL()); return 2;
    case 0xe7: IO_WriteWord(port_ib, AX()); return 2;
    case 0xec: SetAL(IO_ReadByte(DX())); return 1;
    case 0xed: SetAX(IO_ReadWord(DX())); return 1;
    case 0xee: IO_WriteByte(DX(), AL()); return 1;
    case 0xef: IO_WriteWord(DX(), AX()); return 1;
    // Steps over the LOCK prefix alone; the instruction behind it then runs without it.
    case 0xf0: return 1;
    case 0xf4: halt = true; return 1;
    case 0x0f: {
        const uint8_t second = MEMORY_ReadByte(code + 1), modrm = MEMORY_ReadByte(code + 2);
        // Accepts only register forms for CR0 to CR4. 0F 20 D8, for example, has register field 3
        // and operand 0: MOV EAX,CR3.
        if ((second != 0x20 && second != 0x22) || modrm < 0xc0 || modrm > 0xe7) return 0;
        uint32_t esp = FrameWord(frame, F_ESP);
        uint32_t* reg = Register(modrm, esp);
        const uint32_t cr = (modrm >> 3) & 7;
        if (second == 0x20) {
            *reg = CPU_ReadControlRegister(cr);
            // Needed when the operand is ESP, because Register then pointed at the local copy;
            // otherwise it stores back the same value.
            SetFrame(frame, F_ESP, esp);
        } else {
            // PE is forced on, as V86 mode and the monitor itself depend on protected mode.
            CPU_WriteControlRegister(cr, cr == 0 ? *reg | 1 : *reg);
        }
        return 3;
    }
    default: return 0;
    }
}

uintptr_t V86Monitor() {
    if (!vcpi || !InProtectedMode() || (guest_segs.selector[SEG_CS] & 0xffff) != SEL_CODE) return 0;
    const uint32_t top = StackTop();
    // The return address is three bytes into a four-byte stub: 2837h - 2803h = 34h, divided by 4
    // gives vector 0Dh.
    const uint8_t n = static_cast<uint8_t>((MEMORY_ReadWord(top) - (AREA_STUBS + 3)) / 4);
    // The vector alone is ambiguous: 0Dh is both a general protection fault and IRQ 5 at its usual
    // base. Without an error code it is an interrupt, or a fault that pushes none, and goes to the
    // real-mode handler.
    if (guest_regs.esp == NO_ERROR_CODE_ESP) {
        guest_regs.esp += 2;
        Reflect(top + 2, n);
        return 0;
    }
    guest_regs.esp += 6;   // the return address and the error code
    const uint32_t frame = top + 6;
    bool halt = false;
    const uint32_t length = n == EXC_GP ? Emulate(frame, halt) : 0;
    if (!length) {
        EndProgram(frame, n);
        return 0;
    }
    // Resumes behind the emulated instruction, with IP wrapping at 64 KB.
    SetFrame(frame, F_EIP, (FrameWord(frame, F_EIP) + length) & 0xffff);
    if (halt) {
        // Back in V86 mode first, so that the next interrupt wakes the halted processor.
        SetFrame(frame, F_EFLAGS, FrameWord(frame, F_EFLAGS) | FLAG_IF);
        CPU_InterruptReturn(true, guest_regs.eip);
        // EIP is now the V86 one, just behind the HLT, because the IRET has replaced it.
        CPU_InsnHLT(guest_regs.eip);
    }
    return 0;
}

}  // namespace

// The area spans 3268h bytes, so the caller must provide four consecutive pages from first_page;
// VCPI_Teardown does not release them.
void VCPI_Setup(uint32_t first_page) {
    if (vcpi) VCPI_Teardown();
    vcpi = new Vcpi;
    vcpi->area = first_page * PAGE_SIZE;
    vcpi->given.assign(PageCount(), false);
    WriteArea(vcpi->area);
    vcpi->pm_entry_number = CALLBACK_AllocateSlot();
    CALLBACK_SetLabel(vcpi->pm_entry_number, "VCPI PM");
    callback_handlers[vcpi->pm_entry_number] = ProtectedEntry;
    // A far return, not an IRET: the client's far call pushed no flags.
    const uint8_t stub[6] = {0xfe, 0x38, static_cast<uint8_t>(vcpi->pm_entry_number), 0, 0x66, 0xcb};
    // The 66h prefix makes the far return pop 8 bytes in a 16-bit code segment, the same size
    // SwitchToV86 skips.
    MM_PhysicalStore(CALLBACK_StubPhys(vcpi->pm_entry_number), stub, sizeof(stub));
    vcpi->monitor.InstallAt(V86Monitor, STUB_INT_RET32, vcpi->area + AREA_MONITOR, "V86 Monitor");
}

void VCPI_Teardown() {
    if (!vcpi) return;
    // V86 code still depends on the area's tables, so the processor drops to real mode with the
    // interrupt table at 0. Segment bases need no reload, being selector times 16 in both modes.
    if (guest_regs.flags & FLAG_VM) {
        CPU_WriteControlRegister(0, 0);
        CPU_WriteControlRegister(3, 0);
        guest_regs.flags &= ~(FLAG_VM | FLAG_IOPL);
        CPU_SetIDT(0x3ff, 0);
        cpu_state.cpl = 0;
    }
    CALLBACK_EraseStub(vcpi->pm_entry_number);
    CALLBACK_FreeSlot(vcpi->pm_entry_number);
    delete vcpi;
    vcpi = nullptr;
}

uint8_t VCPI_Int67() {
    if (!vcpi) return VCPI_NOSUP;
    switch (AL()) {
    case 0x00:
        // Outside V86 mode the presence check is answered only for CX = 0 and DI = 0012h.
        if (!(guest_regs.flags & FLAG_VM) && (CX() != 0 || DI() != 0x0012)) return VCPI_NOSUP;
        SetBX(0x0100);
        return VCPI_OK;
    case 0x01: return Interface();
    // The address of the last page, not the memory size: 4096 pages give FFF000h.
    case 0x02: guest_regs.edx = PageCount() * PAGE_SIZE - PAGE_SIZE; return VCPI_OK;
    case 0x03:
    case 0x04:
    case 0x05: return PageFunction(AL());
    case 0x06: return PhysicalAddress();
    case 0x0a:
        SetBX(vcpi->master_base);
        SetCX(vcpi->slave_base);
        return VCPI_OK;
    case 0x0b:
        guest_regs.flags &= ~FLAG_IF;
        vcpi->master_base = BL();
        vcpi->slave_base = CL();
        return VCPI_OK;
    case 0x0c: SwitchToProtected(); return VCPI_OK;
    default: return VCPI_NOSUP;
    }
}
