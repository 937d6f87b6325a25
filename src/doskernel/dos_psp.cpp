/*
 * Builds and edits a program's prefix directly in guest memory, so that the program and the kernel
 * see the same bytes. MakeNew lays out a fresh one, after which the setters and CopyFileTable fill
 * in what the program receives. Handle lookups go through the table pointer and count stored in
 * the prefix, not through fixed offsets. The only state kept on the host side is the root segment,
 * which lasts until DOS_PspResetProcessState.
 */
#include "doskernel/dos_psp.h"

#include "chipset/memory.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos.h"

namespace {

enum : uint32_t {
    PSP_EXIT = 0x00, PSP_NEXT_SEG = 0x02, PSP_FAR_CALL = 0x05, PSP_CPM_ENTRY = 0x06,
    PSP_INT22 = 0x0a, PSP_PARENT = 0x16, PSP_FILES = 0x18, PSP_ENVIRONMENT = 0x2c,
    PSP_STACK = 0x2e, PSP_MAX_FILES = 0x32, PSP_FILE_TABLE = 0x34, PSP_PREV_PSP = 0x38,
    PSP_VERSION = 0x40, PSP_SERVICE = 0x50, PSP_FCB1 = 0x5c, PSP_FCB2 = 0x6c, PSP_TAIL = 0x80,
    PSP_BYTES = 0x100,
};
constexpr uint32_t CPM_ENTRY = 0xdeadffff;
constexpr uint32_t FCB_BYTES = 16;
constexpr uint32_t TAIL_BYTES = 128;

// 0 means that no PSP has been made yet.
uint16_t root_psp = 0;

uint32_t RealToLinear(uint32_t far_pointer) {
    return ((far_pointer >> 16) << 4) + (far_pointer & 0xffff);
}

}  // namespace

uint16_t ProgramSegmentPrefix::RootSegment() { return root_psp; }

void DOS_PspResetProcessState() { root_psp = 0; }

// Clears the block first, so fields not written below, such as the environment, start as zero.
// DOS_CurrentPsp must still name the parent when this runs, so the new PSP may become current only
// afterwards.
void ProgramSegmentPrefix::MakeNew(uint16_t size) {
    const uint32_t base = Linear();
    for (uint32_t i = 0; i < PSP_BYTES; ++i) MEMORY_WriteByte(base + i, 0);
    // The first segment past the block: a PSP at 1000h with size 200h stores 1200h.
    MEMORY_WriteWord(base + PSP_NEXT_SEG, static_cast<uint16_t>(seg_ + size));
    // Opcode of a far jump, whose four-byte target follows at PSP_CPM_ENTRY.
    MEMORY_WriteByte(base + PSP_FAR_CALL, 0xea);
    MEMORY_WriteDword(base + PSP_CPM_ENTRY, CPM_ENTRY);
    // Words are stored low byte first, so memory holds CDh, 20h.
    MEMORY_WriteWord(base + PSP_EXIT, 0x20cd);          // INT 20h
    MEMORY_WriteByte(base + PSP_SERVICE + 0, 0xcd);     // INT 21h, RETF
    MEMORY_WriteByte(base + PSP_SERVICE + 1, 0x21);
    MEMORY_WriteByte(base + PSP_SERVICE + 2, 0xcb);
    MEMORY_WriteWord(base + PSP_PARENT, DOS_CurrentPsp());
    MEMORY_WriteDword(base + PSP_PREV_PSP, 0xffffffff);
    MEMORY_WriteWord(base + PSP_VERSION, 0x0005);
    SaveVectors();
    // Points at the table inside this PSP. Its 20 entries fill 18h to 2Bh and end right before the
    // environment field at 2Ch.
    MEMORY_WriteDword(base + PSP_FILE_TABLE, (static_cast<uint32_t>(seg_) << 16) | PSP_FILES);
    MEMORY_WriteWord(base + PSP_MAX_FILES, PSP_DEFAULT_HANDLES);
    for (uint32_t i = 0; i < PSP_DEFAULT_HANDLES; ++i) MEMORY_WriteByte(base + PSP_FILES + i, PSP_FREE_HANDLE);
    if (root_psp == 0) root_psp = seg_;
}

// Follows the stored pointer, so a table that was moved elsewhere is still found.
uint32_t ProgramSegmentPrefix::TableLinear() const { return RealToLinear(HandleTablePointer()); }
uint32_t ProgramSegmentPrefix::HandleTablePointer() const { return MEMORY_ReadDword(Linear() + PSP_FILE_TABLE); }
uint16_t ProgramSegmentPrefix::HandleCount() const { return MEMORY_ReadWord(Linear() + PSP_MAX_FILES); }

uint8_t ProgramSegmentPrefix::FileHandle(uint16_t entry) const {
    if (entry >= HandleCount()) return PSP_FREE_HANDLE;
    return MEMORY_ReadByte(TableLinear() + entry);
}

void ProgramSegmentPrefix::SetFileHandle(uint16_t entry, uint8_t index) {
    if (entry >= HandleCount()) return;
    MEMORY_WriteByte(TableLinear() + entry, index);
}

uint16_t ProgramSegmentPrefix::FindFreeFileEntry() const {
    const uint16_t count = HandleCount();
    const uint32_t table = TableLinear();
    for (uint16_t i = 0; i < count; ++i)
        if (MEMORY_ReadByte(table + i) == PSP_FREE_HANDLE) return i;
    return 0xff;
}

uint16_t ProgramSegmentPrefix::FindEntryByIndex(uint8_t index) const {
    const uint16_t count = HandleCount();
    const uint32_t table = TableLinear();
    for (uint16_t i = 0; i < count; ++i)
        if (MEMORY_ReadByte(table + i) == index) return i;
    return 0xff;
}

void ProgramSegmentPrefix::CopyFileTable(const ProgramSegmentPrefix& source, bool child) {
    const uint32_t from = source.TableLinear();
    const uint32_t to = TableLinear();
    // Copies 20 entries whatever either table's count says. Old entries of the target are
    // overwritten without being closed, so it should hold no open files, as after MakeNew.
    for (uint32_t i = 0; i < PSP_DEFAULT_HANDLES; ++i) {
        uint8_t index = MEMORY_ReadByte(from + i);
        DOS_File* f = index < DOS_FILES ? FileTable[index] : nullptr;
        // Each copy holds its own reference, so that the end of one PSP closes only its own.
        if (f && !(child && (f->flags & DOS_OPEN_NO_INHERIT))) f->IncRef();
        else index = PSP_FREE_HANDLE;
        MEMORY_WriteByte(to + i, index);
    }
}

void ProgramSegmentPrefix::CloseFiles() {
    const uint16_t count = HandleCount();
    // Passes this PSP's segment along, so it need not be the current one.
    for (uint16_t i = 0; i < count; ++i) DOS_CloseHandleOfPsp(seg_, i);
}

// Vector n lies at linear address n * 4, so 22h is read from 88h. The three copies take 0Ah to
// 15h, up to the parent field.
void ProgramSegmentPrefix::SaveVectors() {
    for (uint32_t v = 0; v < 3; ++v)
        MEMORY_WriteDword(Linear() + PSP_INT22 + 4 * v, MEMORY_ReadDword((0x22 + v) * 4));
}

void ProgramSegmentPrefix::RestoreVectors() {
    for (uint32_t v = 0; v < 3; ++v)
        MEMORY_WriteDword((0x22 + v) * 4, MEMORY_ReadDword(Linear() + PSP_INT22 + 4 * v));
}

void ProgramSegmentPrefix::SetCommandTail(uint32_t far_pointer) {
    if (far_pointer) {
        // The 128 bytes include the length byte in front and reach exactly to the end of the PSP.
        MEMORY_CopyGuest(Linear() + PSP_TAIL, RealToLinear(far_pointer), TAIL_BYTES);
    } else {
        // An empty tail still needs its length byte of 0 and the closing carriage return.
        MEMORY_WriteByte(Linear() + PSP_TAIL, 0);
        MEMORY_WriteByte(Linear() + PSP_TAIL + 1, 0x0d);
    }
}

void ProgramSegmentPrefix::SetFcb1(uint32_t far_pointer) {
    if (far_pointer) MEMORY_CopyGuest(Linear() + PSP_FCB1, RealToLinear(far_pointer), FCB_BYTES);
}

void ProgramSegmentPrefix::SetFcb2(uint32_t far_pointer) {
    if (far_pointer) MEMORY_CopyGuest(Linear() + PSP_FCB2, RealToLinear(far_pointer), FCB_BYTES);
}

uint16_t ProgramSegmentPrefix::Parent() const { return MEMORY_ReadWord(Linear() + PSP_PARENT); }
void ProgramSegmentPrefix::SetParent(uint16_t segment) { MEMORY_WriteWord(Linear() + PSP_PARENT, segment); }
uint16_t ProgramSegmentPrefix::Environment() const { return MEMORY_ReadWord(Linear() + PSP_ENVIRONMENT); }
void ProgramSegmentPrefix::SetEnvironment(uint16_t segment) { MEMORY_WriteWord(Linear() + PSP_ENVIRONMENT, segment); }
uint16_t ProgramSegmentPrefix::SegmentBeyond() const { return MEMORY_ReadWord(Linear() + PSP_NEXT_SEG); }
void ProgramSegmentPrefix::SetSegmentBeyond(uint16_t segment) { MEMORY_WriteWord(Linear() + PSP_NEXT_SEG, segment); }
uint32_t ProgramSegmentPrefix::SavedStack() const { return MEMORY_ReadDword(Linear() + PSP_STACK); }
void ProgramSegmentPrefix::SetSavedStack(uint32_t ss_sp) { MEMORY_WriteDword(Linear() + PSP_STACK, ss_sp); }
