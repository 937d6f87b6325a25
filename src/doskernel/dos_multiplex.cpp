// INT 2Fh, the multiplex chain that resident services join, with the kernel's own answers at its
// end; and the small DOS interrupts 20h, 25h, 26h, 27h and 2Ah.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "doskernel/dos.h"
#include "doskernel/dos_execute.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos_memory.h"
#include "doskernel/dos_psp.h"
#include "doskernel/dos_regs.h"
#include "doskernel/drive_fat.h"
#include "machine/callback.h"

using namespace dosk;

namespace {

// Answers INT 2Fh by asking a list of handlers, newest first, until one returns true; the kernel's
// own answers are registered first and so come last. Handlers read and write guest registers
// directly, and the list and the two callback numbers are the state kept here. DOS_MiscInit must
// run before other services register, because it empties the list. Apart from that, absolute disk
// reads and writes go sector by sector through one routine, and INT 20h and 27h hand over to the
// kernel's program ending.
constexpr uint16_t DEVICE_INFO_DEVICE = 0x8000;

std::vector<MultiplexHandler> multiplex_handlers;
uint32_t int2f_number = 0, int2a_number = 0;

uintptr_t DOS_Int2aHandler() { return 0; }

// Changes the running flags, not the stacked copy that the INT 2Fh answer uses. DOS leaves the
// caller's flags on the stack after INT 25h and 26h, so the result has to be in the live ones.
void SetLiveCarry(bool on) {
    if (on) guest_regs.flags |= FLAG_CF;
    else guest_regs.flags &= ~static_cast<uint64_t>(FLAG_CF);
}

void WriteSftEntry(unsigned n) {
    const uint32_t entry = RealToPhys(DOS_SftEntryPointer(n));
    DOS_File* file = FileTable[n];
    // A free entry gets a count of 0 and nothing more; ES:DI and AX then stay as the caller had
    // them.
    MEMORY_WriteByte(entry, file ? static_cast<uint8_t>(file->refs) : 0);
    if (!file) return;
    const uint8_t index = DOS_HandleToFile(static_cast<uint16_t>(n));
    const uint16_t info = file->DeviceInfo();
    // A device's entry names its header, where a program that drives it finds the entries.
    const bool device = info & DEVICE_INFO_DEVICE;
    if (index >= DOS_FILES || device) {
        MEMORY_WriteWord(entry + 0x02, 2);
        MEMORY_WriteByte(entry + 0x04, 0);
        MEMORY_WriteWord(entry + 0x05, info);
        MEMORY_WriteDword(entry + 0x07, device ? DOS_DeviceHeader(file->Name().c_str()) : 0);
        for (uint32_t o : {0x0du, 0x0fu, 0x11u, 0x15u}) MEMORY_WriteWord(entry + o, 0);
    } else {
        // Every field comes from the file table entry asked for, not from the handle's file.
        uint32_t here = 0, size = 0;
        // The position must be read before the seek to the end and put back afterwards, or this
        // query would move the program's file pointer.
        file->Seek(&here, 1);
        file->Seek(&size, 2);
        file->Seek(&here, 0);
        MEMORY_WriteWord(entry + 0x02, static_cast<uint16_t>(file->flags & 3));
        MEMORY_WriteByte(entry + 0x04, static_cast<uint8_t>(file->attr));
        MEMORY_WriteWord(entry + 0x05, static_cast<uint16_t>(0x40 | file->drive));
        MEMORY_WriteDword(entry + 0x07, RealPtr(dos.dpb_segment, file->drive));
        MEMORY_WriteWord(entry + 0x0d, file->time);
        MEMORY_WriteWord(entry + 0x0f, file->date);
        MEMORY_WriteDword(entry + 0x11, size);
        MEMORY_WriteDword(entry + 0x15, here);
    }
    std::string name = file->Name();
    if (const size_t b = name.rfind('\\'); b != std::string::npos) name.erase(0, b + 1);
    if (const size_t s = name.rfind('/'); s != std::string::npos) name.erase(0, s + 1);
    char field[11];
    std::memset(field, ' ', sizeof(field));
    // Name and extension go into fixed columns of 8 and 3, padded with spaces: EDIT.COM becomes
    // EDIT, four spaces, COM. Longer parts are cut, which keeps both copies inside field.
    if (const size_t dot = name.rfind('.'); dot != std::string::npos) {
        if (dot == 0) return;
        std::memcpy(field, name.data(), std::min<size_t>(dot, 8));
        std::memcpy(field + 8, name.data() + dot + 1, std::min<size_t>(name.size() - dot - 1, 3));
    } else {
        std::memcpy(field, name.data(), std::min<size_t>(name.size(), 8));
    }
    for (unsigned i = 0; i < 11; ++i) MEMORY_WriteByte(entry + 0x20 + i, static_cast<uint8_t>(field[i]));
    const uint32_t pointer = DOS_SftEntryPointer(n);
    SetSeg(SEG_ES, static_cast<uint16_t>(pointer >> 16));
    SetDI(static_cast<uint16_t>(pointer));
    SetAX(0xc000);
}

}  // namespace

// Inserting at the front lets a newer service answer before older ones and before the kernel's
// defaults.
void DOS_AddInt2fHandler(MultiplexHandler handler) { multiplex_handlers.insert(multiplex_handlers.begin(), handler); }

// Takes out one entry per call, so a handler added twice needs two removals; an unknown handler is
// ignored.
void DOS_RemoveInt2fHandler(MultiplexHandler handler) {
    auto it = std::find(multiplex_handlers.begin(), multiplex_handlers.end(), handler);
    if (it != multiplex_handlers.end()) multiplex_handlers.erase(it);
}

uintptr_t DOS_Int2fDispatch() {
    // A copy: a handler may add or remove handlers while it runs.
    const std::vector<MultiplexHandler> chain = multiplex_handlers;
    // Because the walk uses the copy, a handler removed during this round may still be called, and
    // one added has to wait for the next.
    for (MultiplexHandler h : chain)
        if (h()) break;
    return 0;
}

bool DOS_Int2fDefault() {
    switch (AX()) {
    case 0x1216: {
        const uint16_t bx = BX();
        CALLBACK_SetStackedCF(bx > 127);
        // WriteSftEntry indexes the file table without a check of its own, so this bound must stay
        // in front of it.
        if (bx > 15) return true;
        WriteSftEntry(bx);
        return true;
    }
    case 0x1607:
        if (BX() == 0x15) {
            switch (CX()) {
            case 0x0000:
                SetCX(1);
                SetDX(0x50);
                SetSeg(SEG_ES, 0x50);
                SetBX(0x60);
                return true;
            case 0x0001:
                SetAX(0xb97c);
                // Grants only those requested bits that lie in 16h: DX 0003h gives BX 0002h.
                SetBX(DX() & 0x16);
                SetDX(0xa2ab);
                return true;
            case 0x0003:
                if (DX() == 1) {
                    SetAX(0xb97c);
                    SetDX(0xa2ab);
                    SetCX(0x0e);
                }
                return true;
            case 0x0004:
                SetDX(0);
                return true;
            case 0x0005:
                SetAX(0);
                SetDX(0);
                return true;
            default:
                return false;
            }
        }
        return BX() == 0x18;
    case 0x1680:
    case 0x1689:
    case 0x168f:
        // Claimed with the registers untouched, so AL keeps its 80h, 89h or 8Fh; for 1680h, 80h
        // tells the program that the call is not supported.
        return true;
    case 0x4a01:
    case 0x4a02:
        // Zero bytes and the address FFFF:FFFF tell the program that no high memory is to be had.
        SetBX(0);
        SetSeg(SEG_ES, 0xffff);
        SetDI(0xffff);
        return true;
    default:
        return false;
    }
}

void DOS_MiscInit() {
    multiplex_handlers.clear();
    int2f_number = CALLBACK_AllocateSlot();
    CALLBACK_Install(int2f_number, &DOS_Int2fDispatch, STUB_INT_RET, "DOS Int 2f");
    MEMORY_WriteDword(0x2f * 4, RealPtr(CB_SEG, static_cast<uint16_t>(CALLBACK_StubOffset(int2f_number))));
    // Registered right after the list is emptied, so that each handler added later lands in front
    // of it.
    DOS_AddInt2fHandler(&DOS_Int2fDefault);
    int2a_number = CALLBACK_AllocateSlot();
    CALLBACK_Install(int2a_number, &DOS_Int2aHandler, STUB_INT_RET, "DOS Int 2a");
    MEMORY_WriteDword(0x2a * 4, RealPtr(CB_SEG, static_cast<uint16_t>(CALLBACK_StubOffset(int2a_number))));
}

void DOS_MiscShutdown() {
    multiplex_handlers.clear();
    for (uint32_t* n : {&int2f_number, &int2a_number}) {
        // A number of 0 means no slot is held, so a second shutdown frees nothing twice.
        if (*n) CALLBACK_FreeSlot(*n);
        *n = 0;
    }
}

uintptr_t DOS_Int20Handler() {
    // INT 20h is carried out as INT 21h function 00h, whatever AH held before.
    SetAH(0);
    return DOS_Int21Dispatch();
}

namespace {

// No drive gives sectors yet; a read gets a boot sector that agrees with what INT 21h 1Ch and
// 36h report, and zeros for every other sector, so a tool reading the parameters finds sane
// ones. Writes are refused as write-protected.
void SyntheticSector(uint8_t drive, uint32_t sector, uint8_t* out) {
    std::memset(out, 0, 512);
    if (sector != 0) return;
    uint16_t bps = 512, total = 0, free_clusters = 0;
    uint8_t spc = 1;
    // The drive counts from 0 here and from 1 in this call, where 0 would mean the current drive.
    DOS_GetDiskFree(static_cast<uint8_t>(drive + 1), &bps, &spc, &total, &free_clusters);
    if (bps == 0 || bps > 512) bps = 512;
    if (spc == 0) spc = 1;
    out[0] = 0xeb; out[1] = 0x3c; out[2] = 0x90;
    std::memcpy(out + 3, "VELMOR  ", 8);
    out[0x0b] = static_cast<uint8_t>(bps); out[0x0c] = static_cast<uint8_t>(bps >> 8);
    out[0x0d] = spc;
    out[0x0e] = 1;                  // reserved sectors
    out[0x10] = 2;                  // FATs
    out[0x11] = 0x00; out[0x12] = 0x02;   // 512 root entries
    // Totals below 10000h go in the word at 13h. From there on that word stays 0 and the dword at
    // 20h holds the count: 4000h clusters of 4 sectors make 10000h and take the second form.
    const uint32_t sectors = static_cast<uint32_t>(total) * spc;
    if (sectors < 0x10000) {
        out[0x13] = static_cast<uint8_t>(sectors); out[0x14] = static_cast<uint8_t>(sectors >> 8);
    } else {
        std::memcpy(out + 0x20, &sectors, 4);
    }
    out[0x15] = drive < 2 ? 0xf0 : 0xf8;
    out[0x1fe] = 0x55; out[0x1ff] = 0xaa;
}

bool DriveMounted(uint8_t drive) { return drive < DOS_DRIVES && DriveTable[drive]; }

uintptr_t AbsoluteDisk(bool write) {
    const uint8_t drive = AL();
    if (!DriveMounted(drive)) {
        SetAX(0x8002);
        SetLiveCarry(true);
        return 0;
    }
    auto* fat = DriveTable[drive]->Kind() == DriveKind::Fat ? dynamic_cast<fatDrive*>(DriveTable[drive]) : nullptr;
    // Refused before the loop, so that no part of the request is carried out.
    if (write && !fat) {
        SetAX(0x0300);
        SetLiveCarry(true);
        return 0;
    }
    uint32_t start = DX(), buffer = SegPhys(SEG_DS, BX());
    uint32_t count = CX();
    // A count of FFFFh marks the packet form for large volumes: DS:BX then points to a dword start
    // sector, a word count and a far pointer to the buffer, not to the data.
    if (count == 0xffff) {
        const uint32_t packet = SegPhys(SEG_DS, BX());
        start = MEMORY_ReadDword(packet);
        count = MEMORY_ReadWord(packet + 4);
        buffer = RealToPhys(MEMORY_ReadDword(packet + 6));
    }
    uint8_t sector[512];
    // A count of 0 succeeds at once. A failure part of the way through leaves the earlier sectors
    // transferred. The buffer advances as a linear address, so a transfer over 64 KB does not wrap
    // within its segment.
    for (uint32_t i = 0; i < count; ++i) {
        if (fat) {
            // Real sectors of the volume; past its end: sector not found.
            bool ok;
            if (write) {
                MEMORY_CopyToHost(buffer + i * 512, sector, 512);
                ok = fat->WriteVolumeSector(start + i, sector);
            } else {
                ok = fat->ReadVolumeSector(start + i, sector);
                if (ok) MEMORY_CopyFromHost(buffer + i * 512, sector, 512);
            }
            if (!ok) {
                SetAX(0x0408);
                SetLiveCarry(true);
                return 0;
            }
            continue;
        }
        SyntheticSector(drive, start + i, sector);
        MEMORY_CopyFromHost(buffer + i * 512, sector, 512);
    }
    SetAX(0);
    SetLiveCarry(false);
    return 0;
}

}  // namespace

uintptr_t DOS_Int25Handler() { return AbsoluteDisk(false); }
uintptr_t DOS_Int26Handler() { return AbsoluteDisk(true); }

// Rounding up adds the odd part after the division, so a DX near FFFFh cannot overflow: FFFFh
// gives 1000h. 0101h gives 11h, and 0050h gives 5, which is raised to the 10h paragraphs of the
// PSP.
uintptr_t DOS_Int27Handler() {
    // DX counts bytes from the PSP's start; the PSP itself always stays. A resize that fails
    // keeps the whole block, and the program still ends: its data is no code to return into.
    uint16_t paragraphs = std::max<uint16_t>(static_cast<uint16_t>(DX() / 16 + (DX() % 16 ? 1 : 0)), 0x10);
    const uint16_t psp = DOS_CurrentPsp();
    // The resize looks at the header in front of the PSP and must come before the program ends,
    // while the PSP is still the current one that the block is assigned to.
    DOS_ResizeBlock(psp, &paragraphs);
    DOS_EndProgram(psp, true, 0);
    return 0;
}
