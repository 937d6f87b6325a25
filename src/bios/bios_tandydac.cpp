// INT 1Ah 81h-85h: Tandy 1000 digitised sound. A buffer moves by DMA, one block per 64 KB page,
// through the Tandy DAC or, when one is configured, a Sound Blaster's DSP; the block-end
// interrupt starts the next block and, after the last, restores the vector and tells the system
// through INT 15h AX=91FBh that the device is done.
#include <cstring>
#include <memory>

#include "bios/bios_data.h"
#include "bios/bios_internal.h"
#include "chipset/memory.h"
#include "chipset/ports.h"
#include "frontend/log.h"
#include "machine/callback.h"
#include "sound/sblaster.h"
#include "sound/tandysound.h"

using namespace bios_reg;

namespace {

constexpr uint32_t REMAINING = 0x4D0;    // word: bytes after the current block
constexpr uint32_t DELAY = 0x4D2;        // word: delay bits 0-11, recording bit 12, amplitude 13-15
// This is the high byte of the DELAY word, so bit 10h here is bit 12 there.
constexpr uint32_t RECORDING_BYTE = 0x4D3;
// FFh means no transfer has started since setup; 0 is left when setup finds no usable device and
// after teardown.
constexpr uint32_t PAGE = bda::TANDY_DAC_MARKER;   // byte: 64 KB page of the current block
constexpr uint32_t OLD_VECTOR = 0x4D6;
constexpr uint32_t SILENCE = 0xFA084;    // F000:A084, 16 bytes of 80h
// The silent block that function 84h plays. TransferInProgress recognises it by this delay, a
// count below 10h and page 0Fh.
constexpr uint16_t STOP_LENGTH = 0x000A, STOP_DELAY = 0x001C;

struct Route {
    uint16_t port = 0;   // 0: absent
    uint8_t irq = 0, dma = 0;
};

struct DacServices {
    Route blaster, dac;
    std::unique_ptr<CallbackHook> irq_hook, done_hook;
};
DacServices services;
bool channel_logged = false;

// Setup fills at most one of the two routes. With neither filled this is the empty DAC route, so
// code that programs the hardware checks RouteExists first.
const Route& Active() { return services.blaster.port ? services.blaster : services.dac; }
bool RouteExists() { return services.blaster.port || services.dac.port; }

// The second controller's vectors start at 70h: IRQ 7 gives 0Fh, IRQ 8 gives 70h.
uint8_t Vector(uint8_t irq) { return static_cast<uint8_t>(irq < 8 ? irq + 0x08 : irq + 0x68); }
uint32_t VectorAddress() { return 4u * Vector(Active().irq); }
uint32_t IrqStub() { return services.irq_hook->RealPointer(); }

void Dsp(uint8_t command) { IO_WriteByte(services.blaster.port + 0xC, command); }

void Unmask(uint8_t irq) {
    if (irq < 8) {
        IO_WriteByte(0x21, IO_ReadByte(0x21) & ~(1u << irq));
        return;
    }
    IO_WriteByte(0xA1, IO_ReadByte(0xA1) & ~(1u << (irq - 8)));
    IO_WriteByte(0x21, IO_ReadByte(0x21) & ~(1u << 2));   // the cascade
}

void EndInterrupt(uint8_t irq) {
    if (irq >= 8) IO_WriteByte(0xA0, 0x20);
    IO_WriteByte(0x20, 0x20);
}

// Judged from the BIOS data area first, then from the DMA controller's live count, since REMAINING
// is already 0 while the last block is still moving.
bool TransferInProgress() {
    if (BDA_Word(REMAINING) != 0) return true;
    if (BDA_Byte(PAGE) == 0xFF) return false;
    const uint8_t ch = Active().dma;
    // Any write here resets the controller's byte pointer, so the first read below is the low half
    // of the count.
    IO_WriteByte(0x0C, 0);
    const uint16_t count = static_cast<uint16_t>(IO_ReadByte(ch * 2 + 1) | IO_ReadByte(ch * 2 + 1) << 8);
    // The count runs down through zero to FFFFh when a block is complete.
    if (count == 0xFFFF) return false;
    if (count < 0x10 && BDA_Byte(PAGE) == 0x0F && BDA_Word(DELAY) == STOP_DELAY) return false;
    return true;
}

// Starts one block of the REMAINING bytes and leaves the rest there for the interrupt handler. The
// caller must have set REMAINING and DELAY; a zero length does nothing.
void StartTransfer(uint32_t buffer, bool playback) {
    const uint16_t length = BDA_Word(REMAINING);
    if (length == 0 || !RouteExists()) return;
    const bool blaster = services.blaster.port != 0;
    const Route& r = Active();
    // Later blocks find the stub already in place. Saving the vector again then would put the stub
    // itself in OLD_VECTOR and lose the guest's handler.
    if (MEMORY_ReadDword(VectorAddress()) != IrqStub()) {
        BDA_SetDword(OLD_VECTOR, MEMORY_ReadDword(VectorAddress()));
        MEMORY_WriteDword(VectorAddress(), IrqStub());
    }
    if (blaster) {
        Dsp(0xD0);
        Unmask(r.irq);
        Dsp(0xD1);
    } else {
        IO_WriteByte(r.port, IO_ReadByte(r.port) & 0x60);
        Unmask(r.irq);
    }
    static const uint8_t kPagePort[4] = {0x87, 0x83, 0x81, 0x82};
    const uint8_t ch = r.dma;
    // The channel stays masked while its address, page and count change, and is unmasked further
    // down once they are complete.
    IO_WriteByte(0x0A, 0x04 | ch);
    IO_WriteByte(0x0C, 0);
    // Single transfer mode: 48h reads memory for playback, 44h writes memory for recording.
    IO_WriteByte(0x0B, (playback ? 0x48 : 0x44) | ch);
    IO_WriteByte(ch * 2, buffer & 0xFF);
    IO_WriteByte(ch * 2, (buffer >> 8) & 0xFF);
    IO_WriteByte(kPagePort[ch], (buffer >> 16) & 0xFF);
    BDA_SetByte(PAGE, (buffer >> 16) & 0xFF);
    // The DMA address cannot carry into the page register, so a block stops at the page end. A
    // buffer at 2F000h with length 3000h gives room 1000h: this block takes 1000h bytes, REMAINING
    // becomes 2000h, and the next block starts at 30000h.
    const uint32_t room = 0x10000 - (buffer & 0xFFFF);
    const uint32_t block = length > room ? room : length;
    BDA_SetWord(REMAINING, length - block);
    // The controller moves one byte more than its count, hence block - 1, low byte first.
    IO_WriteByte(ch * 2 + 1, (block - 1) & 0xFF);
    IO_WriteByte(ch * 2 + 1, ((block - 1) >> 8) & 0xFF);

    const uint16_t delay = BDA_Word(DELAY) & 0xFFF;
    const uint8_t amplitude = static_cast<uint8_t>(BDA_Word(DELAY) >> 13);
    if (blaster) {
        IO_WriteByte(0x0A, ch);
        Dsp(0x40);
        // The delay counts ticks of a 3.58 MHz clock and the DSP wants 256 minus the sample period
        // in microseconds. A delay of 358 is 100 microseconds, so the constant is 156.
        Dsp(static_cast<uint8_t>(256 - delay * 100 / 358));
        Dsp(playback ? 0x14 : 0x24);
        Dsp((block - 1) & 0xFF);
        Dsp(((block - 1) >> 8) & 0xFF);
    } else {
        IO_WriteByte(r.port, (IO_ReadByte(r.port) & 0x7C) | (playback ? 0x03 : 0x02));
        IO_WriteByte(r.port + 2, delay & 0xFF);
        IO_WriteByte(r.port + 3, ((delay >> 8) & 0x0F) | (amplitude << 5));
        IO_WriteByte(r.port, (IO_ReadByte(r.port) & 0x60) | (playback ? 0x1F : 0x1E));
        IO_WriteByte(0x0A, ch);
    }
    // Marks the direction for the interrupt handler, which has no other record of it when it
    // starts the next block.
    if (!playback) BDA_SetWord(DELAY, delay | 0x1000);
}

uintptr_t TandyDacIrqHandler() {
    const bool blaster = services.blaster.port != 0;
    const Route& r = Active();
    if (!blaster) IO_ReadByte(r.port);
    if (BDA_Word(REMAINING) != 0) {
        EndInterrupt(r.irq);
        if (blaster) IO_ReadByte(r.port + 0xE);
        // Another block follows only when this one ran to its page end, so the next begins at
        // offset 0 of the following page.
        BDA_SetByte(PAGE, BDA_Byte(PAGE) + 1);
        const uint32_t next = static_cast<uint32_t>(BDA_Byte(PAGE)) << 16;
        const bool record = BDA_Byte(RECORDING_BYTE) & 0x10;
        // StartTransfer sets the bit again if the new block records.
        if (record) BDA_SetByte(RECORDING_BYTE, BDA_Byte(RECORDING_BYTE) & ~0x10u);
        StartTransfer(next, !record);
        return 0;
    }
    // The last block is done: the guest's vector goes back before the done stub announces
    // completion.
    MEMORY_WriteDword(VectorAddress(), BDA_Dword(OLD_VECTOR));
    if (blaster) {
        Dsp(0xD3);
        IO_ReadByte(r.port + 0xE);
    }
    // The done stub ends the interrupt at the master only.
    if (r.irq >= 8) IO_WriteByte(0xA0, 0x20);
    // The guest resumes in the done stub instead of returning from this one; the pointer holds the
    // segment in its high word and the offset in its low word.
    const uint32_t done = services.done_hook->RealPointer();
    SetRealSegment(SEG_CS, static_cast<uint16_t>(done >> 16));
    guest_regs.eip = done & 0xFFFF;
    return 0;
}

}   // namespace

// A Sound Blaster is preferred, and the Tandy DAC is asked only without one. Failure leaves both
// routes empty, which makes BIOS_TandyDacService decline every call.
void BIOS_TandyDacSetup() {
    services.blaster = services.dac = Route{};
    Route r;
    const bool blaster = SBLASTER_GetAddress(r.port, r.irq, r.dma);
    if (!blaster && !TANDYSOUND_GetDacAddress(r.port, r.irq, r.dma)) {
        BDA_SetByte(PAGE, 0);
        return;
    }
    // The services program the first controller's ports and page registers only.
    if (r.dma > 3) {
        if (!channel_logged) GFX_PrintLog("BIOS: Tandy DAC services need DMA channel 0-3, not %u", unsigned{r.dma});
        channel_logged = true;
        BDA_SetByte(PAGE, 0);
        return;
    }
    (blaster ? services.blaster : services.dac) = r;
    BDA_SetWord(REMAINING, 0);
    BDA_SetWord(DELAY, 0);
    BDA_SetByte(PAGE, 0xFF);
    services.irq_hook = std::make_unique<CallbackHook>();
    services.irq_hook->Install(TandyDacIrqHandler, STUB_INT_RET, "Tandy DAC IRQ");
    services.done_hook = std::make_unique<CallbackHook>();
    services.done_hook->Install(nullptr, STUB_DAC_DONE_IRQ, "Tandy DAC end transfer");
    // VectorAddress depends on the active route, so this must follow the route's assignment.
    BDA_SetDword(OLD_VECTOR, MEMORY_ReadDword(VectorAddress()));
    if (SILENCE + 16 <= MEMORY_PageCount() * 4096u) std::memset(GuestMemoryBase + SILENCE, 0x80, 16);
}

namespace {
// The teardown runs from a destructor, maybe while the guest has paging on: the data area and
// the vector table are reached where they physically are, so no page fault can start there.
uint32_t PhysicalDword(uint32_t address) {
    uint32_t v = 0;
    if (GuestMemoryBase) std::memcpy(&v, GuestMemoryBase + address, sizeof(v));
    return v;
}
void SetPhysical(uint32_t address, const void* value, size_t size) {
    if (GuestMemoryBase) std::memcpy(GuestMemoryBase + address, value, size);
}
}  // namespace

// The vector check needs both the route's IRQ and the hook's stub address, so hooks and routes are
// cleared last.
void BIOS_TandyDacTeardown() {
    if (services.blaster.port) {
        Dsp(0xD3);
        Dsp(0xD0);
    }
    const uint8_t zero_byte = 0;
    SetPhysical(PAGE, &zero_byte, 1);
    if (services.irq_hook) {
        // If a program has since hooked the vector, its handler stays.
        if (PhysicalDword(VectorAddress()) == IrqStub()) {
            const uint32_t old = PhysicalDword(OLD_VECTOR), zero = 0;
            SetPhysical(VectorAddress(), &old, sizeof(old));
            SetPhysical(OLD_VECTOR, &zero, sizeof(zero));
        }
    }
    services.done_hook.reset();
    services.irq_hook.reset();
    services.blaster = services.dac = Route{};
}

// Returns false, with registers and flags untouched, when there is no device or the function is
// not one of these.
bool BIOS_TandyDacService() {
    if (!RouteExists()) return false;
    switch (AH()) {
    case 0x81:
        SetAX(services.blaster.port ? 0x00C4 : services.dac.port);
        CALLBACK_SetStackedCF(TransferInProgress());
        break;
    case 0x82:
    case 0x83:
        if (TransferInProgress()) {
            SetAH(0);
            CALLBACK_SetStackedCF(true);
            break;
        }
        BDA_SetWord(REMAINING, CX());
        // AL is the amplitude and DX the delay: AL=5 with DX=0166h is stored as A166h.
        BDA_SetWord(DELAY, static_cast<uint32_t>(AL()) << 13 | (DX() & 0x0FFF));
        // AH still selects the direction here, so it is cleared only afterwards.
        StartTransfer(RealAddress(SEG_ES, BX()), AH() == 0x83);
        SetAH(0);
        CALLBACK_SetStackedCF(false);
        break;
    // Stopping replaces whatever is running with ten bytes of silence, whose end interrupt then
    // goes through the normal completion path and restores the vector.
    case 0x84:
        SetAH(0);
        BDA_SetWord(REMAINING, STOP_LENGTH);
        BDA_SetWord(DELAY, STOP_DELAY);
        StartTransfer(SILENCE, true);
        CALLBACK_SetStackedCF(false);
        break;
    case 0x85:
        if (services.dac.port) IO_WriteByte(services.dac.port, IO_ReadByte(services.dac.port) & 0xE0);
        SetAH(0);
        CALLBACK_SetStackedCF(false);
        break;
    default: return false;
    }
    return true;
}
