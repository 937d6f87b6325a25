/*
 * Runs DOS kernel handlers straight from host code, with the guest registers and an interrupt
 * frame prepared beforehand. The fixture's constructor opens the console handles, empties the BIOS
 * key buffer and points INT 16h at a host callback, which feeds console reads. Call() then loads
 * registers, runs a handler and collects the results. Two free helpers prepare memory and start a
 * COM image for tests that run guest code.
 */
#include "doskernel/kernel_support.h"

#include <gtest/gtest.h>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos_memory.h"
#include "doskernel/drive_local.h"
#include "machine/callback.h"
#include "processor/cpu.h"
#include "video/bios/int10.h"

namespace {

// The callback is a plain function without an object, so it reaches the fixture through this
// pointer. The constructor sets it and the destructor clears it, so only one fixture may live at a
// time.
KernelFixture* current = nullptr;

// Serves the key reads AH=00h and AH=10h; other functions return with the registers untouched.
uintptr_t StandInKeyboard() {
    const uint8_t ah = static_cast<uint8_t>(guest_regs.eax >> 8);
    if (ah != 0x00 && ah != 0x10) return 0;
    ++current->keys_asked;
    // Enter is the answer when the keys run out, so a line being read still ends after the failure
    // is reported.
    uint16_t key = 0x1c0d;
    const uint16_t head = MEMORY_ReadWord(0x41a);
    if (head != MEMORY_ReadWord(0x41c)) {
        // Keys typed ahead into the BIOS buffer come first, and leave it.
        key = MEMORY_ReadWord(0x400 + head);
        // The buffer is a ring between the words at 480h and 482h: from 3Ch the next head would be
        // 3Eh, the end, so it wraps to 1Eh.
        uint16_t next = static_cast<uint16_t>(head + 2);
        if (next >= MEMORY_ReadWord(0x482)) next = MEMORY_ReadWord(0x480);
        MEMORY_WriteWord(0x41a, next);
    } else if (current->keys.empty()) {
        ADD_FAILURE() << "the console asked for more keys than the test gave";
    } else {
        key = current->keys.front();
        current->keys.pop_front();
    }
    // Only AX may change, since Call() checks the upper half of EAX.
    guest_regs.eax = (guest_regs.eax & ~0xFFFFu) | key;
    return 0;
}

void SetSeg(SegIndex s, uint16_t v) {
    guest_segs.selector[s] = v;
    guest_segs.base[s] = static_cast<uint32_t>(v) << 4;
}

}  // namespace

void StartComAtPsp(const void* image, size_t size) {
    constexpr uint16_t psp = DosFixture::PSP_SEGMENT;
    MEMORY_CopyFromHost((psp << 4) + 0x100, image, size);
    // The reset comes before the segments, stack pointer and jump, as it would undo them.
    CPU_Reset();
    for (SegIndex s : {SEG_DS, SEG_ES, SEG_SS}) CPU_SetSegGeneral(s, psp);
    guest_regs.esp = 0xfffe;
    CPU_FarJump(false, psp, 0x100, 0);
    CPU_SetCore(CORE_NORMAL);
}

bool MountHostAndOwnPspBlock(const std::string& host_path) {
    constexpr uint16_t psp = DosFixture::PSP_SEGMENT;
    DriveTable[2] = new localDrive(host_path.c_str(), 512, 32, 32765, 16000, LOCALDRIVE_MEDIA_FIXED);
    DOS_SetCurrentPsp(psp);
    // With the PSP at 1000h this is E77h paragraphs. A block at 188h then ends at FFEh, its
    // successor's arena header takes FFFh, and the next block's data begins at 1000h.
    uint16_t below = 0, size = psp - 0x188 - 1;
    if (!DOS_AllocBlock(&below, &size)) return false;
    uint16_t own = 0;
    size = 0x1000;
    // Both requests must succeed and the second must land on the PSP itself; only then is the
    // filler below released.
    return DOS_AllocBlock(&own, &size) && own == psp && DOS_FreeBlock(below);
}

KernelFixture::KernelFixture(const std::string& config_text) : dos_(config_text) {
    current = this;
    for (int i = 0; i < 3; ++i) {
        uint16_t handle = 0xffff;
        EXPECT_TRUE(DOS_OpenPath("CON", 2, &handle));
        // DOS hands out the lowest free handle, so three opens must give 0, 1 and 2.
        EXPECT_EQ(handle, i);
    }
    // An empty keyboard buffer at its usual place, as the BIOS leaves it.
    MEMORY_WriteWord(0x480, 0x1e);
    MEMORY_WriteWord(0x482, 0x3e);
    MEMORY_WriteWord(0x41a, 0x1e);
    MEMORY_WriteWord(0x41c, 0x1e);
    keyboard_callback_ = CALLBACK_AllocateSlot();
    CALLBACK_Install(keyboard_callback_, &StandInKeyboard, STUB_INT_RET, "test keyboard");
    // Vector 16h lies at 0:0058h, offset in the low word and segment in the high one.
    MEMORY_WriteDword(0x16 * 4, CB_SEG << 16 | CALLBACK_StubOffset(keyboard_callback_));
}

KernelFixture::~KernelFixture() {
    current = nullptr;
}

DosRegs KernelFixture::Call(uintptr_t (*handler)(), const DosRegs& in) {
    // The pattern in the upper halves shows whether a 16-bit service disturbs them; it is checked
    // for EAX after the call.
    guest_regs.eax = 0xABCD0000u | in.ax;
    guest_regs.ebx = 0xABCD0000u | in.bx;
    guest_regs.ecx = 0xABCD0000u | in.cx;
    guest_regs.edx = 0xABCD0000u | in.dx;
    guest_regs.esi = 0xABCD0000u | in.si;
    guest_regs.edi = 0xABCD0000u | in.di;
    // A zero segment means "not given" and becomes DATA_SEG, so a test cannot pass segment 0
    // itself.
    SetSeg(SEG_DS, in.ds ? in.ds : DATA_SEG);
    SetSeg(SEG_ES, in.es ? in.es : DATA_SEG);
    SetSeg(SEG_SS, STACK_SEG);
    guest_regs.esp = STACK_TOP;
    const uint32_t frame = (static_cast<uint32_t>(STACK_SEG) << 4) + STACK_TOP;
    // The frame an INT leaves: IP, CS and flags, from the stack pointer upwards.
    MEMORY_WriteWord(frame, 0x0100);
    MEMORY_WriteWord(frame + 2, DosFixture::PSP_SEGMENT);
    MEMORY_WriteWord(frame + 4, 0x0203);   // IF, CF set
    handler();
    DosRegs out;
    out.ax = static_cast<uint16_t>(guest_regs.eax);
    out.bx = static_cast<uint16_t>(guest_regs.ebx);
    out.cx = static_cast<uint16_t>(guest_regs.ecx);
    out.dx = static_cast<uint16_t>(guest_regs.edx);
    out.si = static_cast<uint16_t>(guest_regs.esi);
    out.di = static_cast<uint16_t>(guest_regs.edi);
    out.ds = static_cast<uint16_t>(guest_segs.selector[SEG_DS]);
    out.es = static_cast<uint16_t>(guest_segs.selector[SEG_ES]);
    // The results come from the stacked flags, because those are what IRET would give back to the
    // program.
    const uint16_t flags = MEMORY_ReadWord(frame + 4);
    out.cf = flags & 1;
    out.zf = flags & 0x40;
    EXPECT_EQ(guest_regs.eax >> 16, 0xABCDu) << "the upper half of EAX was changed";
    return out;
}

DosRegs KernelFixture::Int21(const DosRegs& in) { return Call(&DOS_Int21Dispatch, in); }

std::string KernelFixture::Row(unsigned row, unsigned columns) {
    std::string text;
    // A cell word has the character in its low byte and the attribute in its high byte.
    for (unsigned c = 0; c < columns; ++c) text += static_cast<char>(INT10_FetchCellAt(static_cast<uint8_t>(c), static_cast<uint8_t>(row), 0) & 0xff);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

uint8_t KernelFixture::AttrAt(unsigned column, unsigned row) {
    return static_cast<uint8_t>(INT10_FetchCellAt(static_cast<uint8_t>(column), static_cast<uint8_t>(row), 0) >> 8);
}

void KernelFixture::PutData(uint16_t offset, const std::string& bytes) {
    MEMORY_CopyFromHost(DataLinear(offset), bytes.data(), bytes.size());
}
