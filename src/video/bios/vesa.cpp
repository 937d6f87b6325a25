// The VESA BIOS functions (INT 10h AH=4Fh) of the S3 card: controller and mode information,
// mode set, state, window, scan length, display start, palette and the protected-mode entry
// points, with the ROM tables they point at.
#include <cstring>

#include "machine/callback.h"
#include "video/bios/int10_local.h"
#include "video/vesa_flags.h"
#include "video/vga.h"

using namespace int10;

namespace {

// The same spot seen two ways: segment C000h times 16 is physical C0000h, so one romFill offset
// serves both the host copy and the guest's far pointer.
constexpr uint32_t ROM_PHYS = 0xC0000;
constexpr uint16_t ROM_SEG = 0xC000;
constexpr uint32_t MODE_INFO_BYTES = 256;
constexpr char kOem[] = "S3 Incorporated. Trio64";
constexpr char kVendor[] = "The Velmor Project Team";
constexpr char kProduct[] = "Velmor - The DOS Emulator";
constexpr char kRevision[] = "Velmor 0.74";
// The sizes count the terminating zero and fix the string offsets in ControllerInfo: 100h + 24 =
// 118h, + 24 = 130h, + 26 = 14Ah. A string of another length would need those offsets moved.
static_assert(sizeof(kVendor) == 24 && sizeof(kOem) == 24 && sizeof(kProduct) == 26 && sizeof(kRevision) == 12);

// Indexes into INT10_State.vesaCallbacks.
enum Callback { REAL_SET_WINDOW, PM_SET_WINDOW, PM_SET_START, PM_SET_PALETTE };

// Appends to the ROM at romFill and returns a far pointer to where the data starts. With null data
// the bytes are only reserved, and a count of 0 just reports the current position.
uint32_t RomPlace(const void* data, uint32_t count) {
    const uint32_t pointer = FarPtr(ROM_SEG, INT10_State.romFill);
    if (data) std::memcpy(GuestMemoryBase + ROM_PHYS + INT10_State.romFill, data, count);
    INT10_State.romFill = static_cast<uint16_t>(INT10_State.romFill + count);
    return pointer;
}

bool IsVesaKind(VideoModeKind k) {
    return k == VMK_LINEAR_4BPP || k == VMK_LINEAR_8BPP || k == VMK_LINEAR_15BPP || k == VMK_LINEAR_16BPP ||
           k == VMK_LINEAR_32BPP;
}

// Planar 4-bit modes fall to the default of 1, so callers have to work out their line lengths
// separately.
uint32_t BytesPerPixel(VideoModeKind k) {
    switch (k) {
    case VMK_LINEAR_15BPP:
    case VMK_LINEAR_16BPP: return 2;
    case VMK_LINEAR_32BPP: return 4;
    default: return 1;
    }
}

const VideoModeEntry* FindVesaRow(uint16_t mode) {
    for (const VideoModeEntry* row = INT10_ModesS3Vga; row->mode != INT10_MODE_END; ++row)
        if (row->mode == mode) return row;
    return nullptr;
}

// Stores low byte first whatever the host's byte order and drops bits above 15, which Put32 relies
// on for its low half.
void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}

void WriteGuest(uint32_t phys, const uint8_t* data, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) MEMORY_WriteByte(phys + i, data[i]);
}

// Builds the block in a local buffer and copies it out at the end. The caller's tag has to be read
// first, because the reply overwrites it with "VESA".
void ControllerInfo() {
    const uint32_t at = EsPhys(DI());
    const uint32_t tag = MEMORY_ReadDword(at);
    // The tag is "VBE2" in memory order, or the same four bytes reversed. Only such a caller has
    // promised room for 512 bytes; others get 256, so nothing past their buffer is touched.
    const bool vbe2 = !vesa_old_vbe && (tag == 0x32454256 || tag == 0x56424532);
    uint8_t b[512] = {};
    const uint32_t size = vbe2 ? 512 : 256;
    std::memcpy(b, "VESA", 4);
    Put16(b + 0x04, vesa_old_vbe ? 0x0102 : 0x0200);
    // VBE 2 strings are placed inside the caller's own block, so their pointers use ES and an
    // offset that wraps at 16 bits.
    auto inBlock = [](uint32_t n) { return FarPtr(ES(), static_cast<uint16_t>(DI() + n)); };
    Put32(b + 0x06, vbe2 ? inBlock(0x100) : INT10_State.vesaOem);
    Put32(b + 0x0E, INT10_State.vesaModeList);
    // Memory is counted in 64 KB units: 2 MB gives 32.
    Put16(b + 0x12, VGA_Adapter.memSize / 65536);
    if (vbe2) {
        Put16(b + 0x14, 0x0200);
        Put32(b + 0x16, inBlock(0x118));
        Put32(b + 0x1A, inBlock(0x130));
        Put32(b + 0x1E, inBlock(0x14A));
        std::memcpy(b + 0x100, kOem, sizeof(kOem));
        std::memcpy(b + 0x118, kVendor, sizeof(kVendor));
        std::memcpy(b + 0x130, kProduct, sizeof(kProduct));
        std::memcpy(b + 0x14A, kRevision, sizeof(kRevision));
    }
    WriteGuest(at, b, size);
}

// Describes one mode at ES:DI. Every refusal comes before the write, so a mode that is too large,
// unknown or not a VESA kind leaves the guest's buffer as it was.
bool ModeInfo(uint16_t cx) {
    // The top two bits are request flags, not part of the mode number.
    const uint16_t m = cx & 0x3FFF;
    if (m < 0x100) return false;
    if (SVGA_Hooks.modeFits && !SVGA_Hooks.modeFits(m)) return false;
    const VideoModeEntry* row = FindVesaRow(m);
    if (!row || (vesa_old_vbe && m > 0x11F) || !IsVesaKind(row->kind)) return false;
    const VideoModeKind k = row->kind;
    const uint64_t w = row->width, h = row->height, mem = VGA_Adapter.memSize;
    uint8_t b[MODE_INFO_BYTES] = {};
    // Bytes for one screen, rounded down to a multiple of 16; used below for the supported bit and
    // the page count.
    const uint64_t page = INT10_ModeMemoryNeed(m) & ~15ull;
    uint16_t attributes = 0x001B;
    switch (k) {
    case VMK_LINEAR_4BPP:
        // Bytes per line in one plane, at eight pixels a byte: 800 pixels give 100.
        Put16(b + 0x10, static_cast<uint32_t>(w / 8));
        b[0x18] = 4;
        b[0x19] = 4;
        b[0x1B] = 3;
        break;
    case VMK_LINEAR_8BPP:
        Put16(b + 0x10, static_cast<uint32_t>(w));
        b[0x19] = 8;
        b[0x1B] = 4;
        break;
    case VMK_LINEAR_15BPP:
    case VMK_LINEAR_16BPP:
        Put16(b + 0x10, static_cast<uint32_t>(w * 2));
        b[0x19] = k == VMK_LINEAR_15BPP ? 15 : 16;
        b[0x1B] = 6;
        break;
    default:
        Put16(b + 0x10, static_cast<uint32_t>(w * 4));
        b[0x19] = 32;
        b[0x1B] = 6;
        break;
    }
    // 9Bh is 1Bh plus bit 7, which announces the linear frame buffer.
    if (k != VMK_LINEAR_4BPP && !vesa_no_lfb) attributes = 0x009B;
    // Bit 0 means the mode is supported, so it goes when a single screen exceeds video memory.
    if (page > mem) attributes &= ~1u;
    Put16(b + 0x00, attributes);
    b[0x02] = 0x07;
    // Granularity and size are both 64 KB, which is why SetWindow counts positions in 64 KB steps.
    Put16(b + 0x04, 64);
    Put16(b + 0x06, 64);
    Put16(b + 0x08, 0xA000);
    // The far-call shortcut to RealSetWindow. Its slot is allocated by VESA_BuildRomTables, which
    // therefore has to run before any mode query.
    Put32(b + 0x0C, FarPtr(CB_SEG, static_cast<uint16_t>(CALLBACK_StubOffset(INT10_State.vesaCallbacks[REAL_SET_WINDOW]))));
    Put16(b + 0x12, static_cast<uint32_t>(w));
    Put16(b + 0x14, static_cast<uint32_t>(h));
    b[0x16] = static_cast<uint8_t>(row->cellWidth);
    b[0x17] = static_cast<uint8_t>(row->cellHeight);
    if (k != VMK_LINEAR_4BPP) b[0x18] = 1;
    b[0x1A] = 1;
    // The field holds the number of pages less one: a 307200-byte page fits six times in 2 MB,
    // giving 5. A page larger than memory gives 0 instead of wrapping below zero.
    b[0x1D] = static_cast<uint8_t>(mem < page ? 0 : mem / page - 1);
    b[0x1E] = 1;
    // Pairs of field width and lowest bit for red, green, blue and reserved. The 16-bit row reads
    // 5 bits at 11, 6 at 5 and 5 at 0.
    static const uint8_t kMasks[3][8] = {{5, 10, 5, 5, 5, 0, 1, 15}, {5, 11, 6, 5, 5, 0, 0, 0}, {8, 16, 8, 8, 8, 0, 8, 24}};
    if (k == VMK_LINEAR_15BPP) std::memcpy(b + 0x1F, kMasks[0], 8);
    else if (k == VMK_LINEAR_16BPP) std::memcpy(b + 0x1F, kMasks[1], 8);
    else if (k == VMK_LINEAR_32BPP) std::memcpy(b + 0x1F, kMasks[2], 8);
    Put32(b + 0x28, vesa_no_lfb ? 0 : 0xC0000000u);
    WriteGuest(EsPhys(DI()), b, MODE_INFO_BYTES);
    return true;
}

// The mode is recorded only after a successful set, so a failed call leaves function 03h's answer
// alone. Dropping bit 15 also keeps the stored value from ever being FFFFh, which function 03h
// treats as "none".
bool SetMode(uint16_t bx) {
    if (!INT10_SetModeEgaVga(bx)) return false;
    INT10_State.vesaMode = bx & 0x7FFF;
    return true;
}

constexpr uint32_t CRTC_INDEX = 0x3D4, CRTC_DATA = 0x3D5, BANK_REGISTER = 0x6A;

// Only window 0 exists. Positions are 64 KB banks, and the first one past memory is refused: with
// 2 MB, 31 is accepted and 32 is not. The bank goes out through the CRTC ports, so the card's own
// register handler does the remapping.
bool SetWindow(uint8_t window, uint16_t position) {
    if (window != 0) return false;
    if (static_cast<uint64_t>(position & 0xFF) * 65536 >= VGA_Adapter.memSize) return false;
    IO_WriteByte(CRTC_INDEX, BANK_REGISTER);
    IO_WriteByte(CRTC_DATA, position & 0xFF);
    return true;
}

// On failure the position is left untouched; RealSetWindow depends on this when it writes DX back
// regardless.
bool GetWindow(uint8_t window, uint16_t& position) {
    if (window != 0) return false;
    IO_WriteByte(CRTC_INDEX, BANK_REGISTER);
    position = IO_ReadByte(CRTC_DATA);
    return true;
}

// BL 00h sets the length in pixels, 02h in bytes, 01h only reads it and 03h reports the limits
// without changing anything. The offset register counts 8 bytes per step, or 2 bytes in each plane
// for 4-bit modes.
bool ScanLineLength(uint8_t bl, uint16_t cx) {
    const VideoModeKind k = Mode().kind;
    if (!IsVesaKind(k)) return false;
    const uint32_t e = BytesPerPixel(k);
    const uint32_t mem = VGA_Adapter.memSize;
    if (bl == 0x00 || bl == 0x02) {
        uint32_t s;
        if (bl == 0x00) s = k == VMK_LINEAR_4BPP ? (cx / 2u) & 0x7FFF : cx * e;
        else s = k == VMK_LINEAR_4BPP ? (cx * 4u) & 0x3FFFC : cx;
        // Rounds up to a whole step: 801 pixels at 8 bits become 809 / 8 = 101, a line of 808.
        if (s & 7) s += 8;
        VGA_Adapter.regs.offset = s / 8;
    } else if (bl == 0x03) {
        SetBX(4096);
        SetCX(static_cast<uint16_t>(4096 / e));
        SetDX(static_cast<uint16_t>(mem / 4096));
        return true;
    } else if (bl != 0x01) {
        return false;
    }
    // The reply is worked out from the stored offset, not from the request, so the caller sees the
    // rounded length.
    const uint64_t S = VGA_Adapter.regs.offset;
    uint16_t bytes;
    if (k == VMK_LINEAR_4BPP) {
        SetCX(static_cast<uint16_t>(S * 16));
        bytes = static_cast<uint16_t>(S * 2);
        // All four planes share the memory, so a 100-byte line costs 400. A zero length reports 0
        // lines rather than dividing by zero.
        SetDX(bytes ? static_cast<uint16_t>(mem / (bytes * 4u)) : 0);
    } else {
        SetCX(static_cast<uint16_t>(S * 8 / e));
        bytes = static_cast<uint16_t>(S * 8);
        SetDX(bytes ? static_cast<uint16_t>(mem / bytes) : 0);
    }
    SetBX(bytes);
    VGA_UpdateRowStride();
    VGA_RequestRedrawSetup(50.0);
    return true;
}

// Reading 3DAh resets the attribute controller's flip-flop, so the next write to 3C0h is taken as
// an index. 33h is register 13h with bit 5 set, which keeps the picture on.
void Panning(uint8_t value) {
    IO_ReadByte(0x3DA);
    IO_WriteByte(0x3C0, 0x33);
    IO_WriteByte(0x3C0, value);
}

// In packed modes the start counts 4-byte units and panning supplies the rest. With 640-byte lines
// at 8 bits, x = 5 and y = 100 give 64005 / 4 = 16001 and a panning value of 2.
bool SetDisplayStart(uint16_t x, uint16_t y) {
    const uint64_t S = VGA_Adapter.regs.offset;
    uint64_t start;
    switch (Mode().kind) {
    case VMK_LINEAR_4BPP:
        start = (S * 16 * y + x) / 8;
        Panning(x & 7);
        break;
    case VMK_LINEAR_8BPP:
        start = (S * 8 * y + x) / 4;
        Panning(static_cast<uint8_t>((x & 3) * 2));
        break;
    case VMK_LINEAR_15BPP:
    // No panning here: an odd x in a 16-bit mode falls back to the even pixel before it.
    case VMK_LINEAR_16BPP: start = (x * 2ull + S * 8 * y) / 4; break;
    case VMK_LINEAR_32BPP: start = (S * 8 * y + x * 4ull) / 4; break;
    default: return false;
    }
    VGA_Adapter.regs.displayStart = start;
    return true;
}

bool GetDisplayStart() {
    if (Mode().kind != VMK_LINEAR_8BPP) return false;
    const uint64_t line = VGA_Adapter.regs.offset * 8, at = VGA_Adapter.regs.displayStart * 4;
    const uint64_t y = line ? at / line : 0, x = (line ? at % line : at) + VGA_Adapter.regs.pelPanning;
    SetBH(0);
    SetCX(static_cast<uint16_t>(x));
    SetDX(static_cast<uint16_t>(y));
    return true;
}

// The whole range is checked before any port is touched, so first 250 with count 10 changes
// nothing. Guest entries are four bytes, blue first, while the DAC wants red first and steps its
// own index after every third byte.
bool SetPalette(uint32_t address, uint32_t first, uint32_t count) {
    if (first >= 256 || first + count > 256) return false;
    IO_WriteByte(0x3C8, static_cast<uint8_t>(first));
    for (uint32_t i = 0; i < count; ++i, address += 4) {
        IO_WriteByte(0x3C9, MEMORY_ReadByte(address + 2));
        IO_WriteByte(0x3C9, MEMORY_ReadByte(address + 1));
        IO_WriteByte(0x3C9, MEMORY_ReadByte(address));
    }
    return true;
}

bool GetPalette(uint32_t address, uint32_t first, uint32_t count) {
    if (first >= 256 || first + count > 256) return false;
    IO_WriteByte(0x3C7, static_cast<uint8_t>(first));
    for (uint32_t i = 0; i < count; ++i, address += 4) {
        // Declarators in one declaration are evaluated left to right, which keeps the three reads
        // in the DAC's order. The fourth byte of each guest entry is left as it was.
        const uint8_t r = IO_ReadByte(0x3C9), g = IO_ReadByte(0x3C9), b = IO_ReadByte(0x3C9);
        MEMORY_WriteByte(address, b);
        MEMORY_WriteByte(address + 1, g);
        MEMORY_WriteByte(address + 2, r);
    }
    return true;
}

uintptr_t RealSetWindow() {
    if (BH() == 0x00) {
        SetAH(SetWindow(BL(), DX()) ? 0 : 1);
    } else {
        uint16_t position = DX();
        SetAH(GetWindow(BL(), position) ? 0 : 1);
        SetDX(position);
    }
    SetAL(0x4F);
    return 0;
}

// Reports no status: a position out of range simply leaves the bank unchanged.
uintptr_t PmSetWindow() {
    SetWindow(0, DX());
    return 0;
}

// DX holds the high and CX the low half of the start, already in the register's own units, so no
// mode-dependent conversion is made.
uintptr_t PmSetStart() {
    VGA_Adapter.regs.displayStart = static_cast<uint64_t>(DX()) * 65536 + CX();
    return 0;
}

// A 32-bit caller's table may lie anywhere in its segment: the whole of EDI then counts.
uintptr_t PmSetPalette() {
    const uint32_t offset = cpu_state.code_big ? guest_regs.edi : DI();
    SetPalette(guest_segs.base[SEG_ES] + offset, DX(), CX());
    return 0;
}

// The functions that report failure in AH with AL = 4Fh; those that leave AL return false.
bool Status(bool ok) {
    SetAL(0x4F);
    SetAH(ok ? 0 : 1);
    return true;
}

// Sets AX itself instead of going through Status. The BL check also keeps the index inside the
// four offsets.
void ProtectedModeInterface() {
    const INT10_BiosState& s = INT10_State;
    const uint8_t bl = BL();
    if (vesa_old_vbe || bl > 3) {
        SetAX(0x014F);
        return;
    }
    const uint16_t offsets[4] = {0, s.pmWindowOffset, s.pmStartOffset, s.pmPaletteOffset};
    SetES(static_cast<uint16_t>(s.pmInterface >> 16));
    SetDI(static_cast<uint16_t>((s.pmInterface & 0xFFFF) + offsets[bl]));
    // BL 0 returns the whole block's size, for a program that copies the table and its routines
    // together.
    SetCX(bl == 0 ? s.pmSize : 16);
    SetAX(0x004F);
}

}  // namespace

// The card's hooks need to be installed first, since modeFits and the memory size decide which
// modes are listed.
void VESA_BuildRomTables() {
    INT10_BiosState& s = INT10_State;
    // Placing nothing yields the address where the list will start. Nothing else may be placed
    // until the FFFFh terminator, or the list would be broken up.
    s.vesaModeList = RomPlace(nullptr, 0);
    for (const VideoModeEntry* row = INT10_ModesS3Vga; row->mode != INT10_MODE_END; ++row) {
        if (row->mode <= 0xFF) continue;
        if (SVGA_Hooks.modeFits && !SVGA_Hooks.modeFits(static_cast<uint16_t>(row->mode))) continue;
        if (vesa_old_vbe && row->mode > 0x11F) continue;
        const uint8_t word[2] = {static_cast<uint8_t>(row->mode), static_cast<uint8_t>(row->mode >> 8)};
        RomPlace(word, 2);
    }
    const uint8_t end[2] = {0xFF, 0xFF};
    RomPlace(end, 2);
    s.vesaOem = RomPlace(kOem, sizeof(kOem));
    for (uint32_t& n : s.vesaCallbacks) n = CALLBACK_AllocateSlot();
    CALLBACK_Install(s.vesaCallbacks[REAL_SET_WINDOW], RealSetWindow, STUB_FAR_RET, "VESA Real Set Window");
    // Reserves the four-word head; it is filled in last, once the routine offsets are known.
    s.pmInterface = RomPlace(nullptr, 8);
    const uint32_t table = FarToPhys(s.pmInterface);
    uint32_t at = 8;
    s.pmWindowOffset = static_cast<uint16_t>(at);
    // Each install returns the bytes its stub took, so the next one follows directly. Offsets
    // count from the start of the table.
    at += CALLBACK_InstallAt(s.vesaCallbacks[PM_SET_WINDOW], PmSetWindow, STUB_NEAR_RET, table + at, "VESA PM Set Window");
    s.pmStartOffset = static_cast<uint16_t>(at);
    at += CALLBACK_InstallAt(s.vesaCallbacks[PM_SET_START], PmSetStart, STUB_NEAR_RET, table + at, "VESA PM Set Start");
    s.pmPaletteOffset = static_cast<uint16_t>(at);
    at += CALLBACK_InstallAt(s.vesaCallbacks[PM_SET_PALETTE], PmSetPalette, STUB_NEAR_RET, table + at,
                             "VESA PM Set Palette");
    s.pmSize = static_cast<uint16_t>(at);
    // The head's 8 bytes were already counted by RomPlace, so only the stubs are added.
    s.romFill = static_cast<uint16_t>(s.romFill + at - 8);
    uint8_t* head = GuestMemoryBase + table;
    Put16(head, s.pmWindowOffset);
    Put16(head + 2, s.pmStartOffset);
    Put16(head + 4, s.pmPaletteOffset);
    // Zero means there is no list of ports and memory ranges.
    Put16(head + 6, 0);
}

// AL other than 4Fh tells the caller that a function is not supported, hence the zero for unknown
// numbers. Handlers put results in the other registers, and Status then fills in AX.
void INT10_VesaFunction() {
    const uint8_t al = AL();
    if (al > 0x0A || al == 0x08) {
        SetAL(0x00);
        return;
    }
    switch (al) {
    case 0x00:
        ControllerInfo();
        Status(true);
        break;
    case 0x01: Status(ModeInfo(CX())); break;
    case 0x02: Status(SetMode(BX())); break;
    case 0x03: {
        const uint16_t mode = INT10_State.vesaMode;
        // With no VESA mode recorded, the current BIOS mode number is given instead.
        SetBX(mode == 0xFFFF ? static_cast<uint16_t>(Mode().mode) : mode);
        Status(true);
        break;
    }
    case 0x04:
        switch (DL()) {
        case 0x00: {
            const uint32_t blocks = INT10_VideoStateSize(CX());
            // A size of zero blocks means the requested state mask cannot be served, so it is
            // reported as failure.
            SetBX(static_cast<uint16_t>(blocks));
            Status(blocks != 0);
            break;
        }
        case 0x01: Status(INT10_SaveVideoState(CX(), EsPhys(BX()))); break;
        case 0x02: Status(INT10_RestoreVideoState(CX(), EsPhys(BX()))); break;
        default: Status(false); break;
        }
        break;
    case 0x05:
        if (BH() == 0x00) {
            Status(SetWindow(BL(), DX()));
        } else if (BH() == 0x01) {
            uint16_t position = DX();
            const bool ok = GetWindow(BL(), position);
            if (ok) SetDX(position);
            Status(ok);
        } else {
            SetAH(0x01);
        }
        break;
    case 0x06: Status(ScanLineLength(BL(), CX())); break;
    case 0x07:
        // BL 80h is carried out exactly like 00h.
        if (BL() == 0x00 || BL() == 0x80) Status(SetDisplayStart(CX(), DX()));
        else if (BL() == 0x01) Status(GetDisplayStart());
        else SetAH(0x01);
        break;
    case 0x09: {
        const uint32_t table = EsPhys(DI());
        if (BL() == 0x00 || BL() == 0x80) Status(SetPalette(table, DX(), CX()));
        else if (BL() == 0x01) Status(GetPalette(table, DX(), CX()));
        else SetAH(0x01);
        break;
    }
    case 0x0A: ProtectedModeInterface(); break;
    default: break;
    }
}
