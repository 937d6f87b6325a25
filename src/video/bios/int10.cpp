// Video BIOS start-up and the INT 10h dispatcher. Functions a machine lacks, and sub-functions
// not listed, return with the guest's registers unchanged: that is how programs probe for them.
#include <cstring>

#include "machine/callback.h"
#include "video/bios/int10_local.h"

using namespace int10;

INT10_BiosState INT10_State;

namespace {

constexpr uint32_t TANDY_BANNER_PHYS = 0xFC000;   // F000:C000
constexpr char kTandyBanner[] =
    "!BIOS ROM version 02.00.00\r\nCompatibility Software\r\nCopyright (C) 1984,1985,1986,1987\r\n"
    "Phoenix Software Associates Ltd.\r\nand Tandy";

// BH's page sits in bits 0-2 and BL's in bits 3-5, so 83h with BL 3 and BH 5 stores 1Dh in the low
// six bits. The data area byte is the copy read back here; DisplayCombination uses the same byte
// for its index, but the dispatcher calls that on VGA and this on Tandy and PCjr.
void CrtCpuPage() {
    uint8_t v = BDA_Byte(bda::DCC_INDEX);
    switch (AL()) {
    case 0x80:
        SetBH(v & 7);
        SetBL((v >> 3) & 7);
        break;
    case 0x81: v = static_cast<uint8_t>((v & 0xC7) | (BL() & 7) << 3); break;
    case 0x82: v = static_cast<uint8_t>((v & 0xF8) | (BH() & 7)); break;
    case 0x83: v = static_cast<uint8_t>((v & 0xC0) | (BL() & 7) << 3 | (BH() & 7)); break;
    default: break;
    }
    if (machine_kind == MK_PCJR) {
        SetBH(v & 7);
        SetBL((v >> 3) & 7);
    }
    IO_WriteByte(0x3DF, v);
    BDA_SetByte(bda::DCC_INDEX, v);
}

// From BL 30h up, AL 12h tells the guest that the call was accepted and 0 that it was refused. BL
// 10h is answered before the VGA test, so EGA gets it too.
void AlternateSelect() {
    const bool vga = Vga();
    const uint8_t bl = BL();
    if (bl == 0x10) {
        SetBH(BDA_Word(bda::CRTC_PORT) == 0x3B4 ? 1 : 0);
        SetBL(3);
        SetCL(BDA_Byte(bda::SWITCHES) & 0x0F);
        SetCH(BDA_Byte(bda::SWITCHES) >> 4);
        return;
    }
    if (bl == 0x20 || !vga) return;
    // On this card only bit 0 counts, so the range checks for 31h-34h below always pass: AL 5 acts
    // as 1.
    if (bl >= 0x31 && bl <= 0x34 && svga_card == CARD_ET4000) SetAL(AL() & 1);
    uint8_t al = AL();
    uint8_t options = BDA_Byte(bda::MODESET_OPTIONS);
    switch (bl) {
    case 0x30: {
        if (al > 2 && svga_card != CARD_NONE) {
            SetAL(0);
            return;
        }
        uint8_t switches = BDA_Byte(bda::SWITCHES) & 0xF0;
        // The scan line choice is only recorded here, in bits 7 and 4 of the options and the low
        // switch bits; no register is touched. From the start values 51h and F9h, AL 0 gives C1h
        // and F8h.
        switch (al) {
        case 0: options = (options & 0x6F) | 0x80; switches |= 0x08; break;
        case 1: options &= 0x6F; switches |= 0x09; break;
        case 2: options = (options & 0x6F) | 0x10; switches |= 0x09; break;
        default: options &= 0xEF; switches |= 0x08; break;
        }
        BDA_SetByte(bda::MODESET_OPTIONS, options);
        BDA_SetByte(bda::SWITCHES, switches);
        SetAL(0x12);
        return;
    }
    case 0x31:
        if (al > 1) { SetAL(0); return; }
        BDA_SetByte(bda::MODESET_OPTIONS, al ? options | 0x08 : options & ~0x08u);
        SetAL(0x12);
        return;
    case 0x32: SetAL(al < 2 ? 0x12 : 0); return;
    case 0x33:
        if (al > 1) { SetAL(0); return; }
        // The sense is the reverse of 31h: AL 0 sets the bit and AL 1 clears it.
        BDA_SetByte(bda::MODESET_OPTIONS, al ? options & ~0x02u : options | 0x02);
        SetAL(0x12);
        return;
    case 0x34: {
        if (al > 1) { SetAL(0); return; }
        const uint8_t control = BDA_Byte(bda::VIDEO_CONTROL);
        BDA_SetByte(bda::VIDEO_CONTROL, (control & 0xFE) | al);
        SetAL(0x12);
        return;
    }
    case 0x35: SetAL(0x12); return;
    case 0x36: {
        if (svga_card == CARD_S3 && al > 1) { SetAL(0); return; }
        const uint8_t clocking = InIndexed(0x3C4, 0x01);
        // Bit 5 of the sequencer's clocking mode register blanks the screen, so a nonzero AL turns
        // the picture off.
        OutIndexed(0x3C4, 0x01, al ? clocking | 0x20 : clocking & 0xDF);
        SetAL(0x12);
        return;
    }
    default: SetAL(0); return;
    }
}

// The display combination table, reached through the save pointer table; 0 when absent.
uint32_t DccTablePhys() {
    const uint32_t save = BDA_Dword(bda::SAVE_POINTER);
    // Two far pointers are followed: the save table holds the secondary table's at 10h, and that
    // one holds the combination table's at 2.
    const uint32_t secondary = MEMORY_ReadDword(FarToPhys(save) + 0x10);
    if (!secondary) return 0;
    return FarToPhys(MEMORY_ReadDword(FarToPhys(secondary) + 2));
}

void DisplayCombination() {
    const uint32_t table = DccTablePhys();
    const uint8_t n = table ? MEMORY_ReadByte(table) : 0;
    if (AL() == 0x00) {
        const uint8_t i = BDA_Byte(bda::DCC_INDEX);
        if (table && i < n) {
            const uint16_t w = MEMORY_ReadWord(table + 4 + i * 2u);
            // An entry with an empty low byte is moved down, so 0800h is returned as 0008h.
            SetBX((w & 0xFF) ? w : static_cast<uint16_t>(w >> 8));
        } else {
            SetBX(0xFFFF);
        }
    } else if (AL() == 0x01) {
        uint8_t found = 0xFF;
        const uint16_t swapped = static_cast<uint16_t>(BL() << 8 | BH());
        for (uint8_t i = 0; table && i < n; ++i) {
            const uint16_t w = MEMORY_ReadWord(table + 4 + i * 2u);
            // Either byte order matches, and the first hit wins. Without a hit FFh is stored,
            // which is never below the count, so a later read returns FFFFh.
            if (w == swapped || w == BX()) {
                found = i;
                break;
            }
        }
        BDA_SetByte(bda::DCC_INDEX, found);
    } else {
        return;
    }
    SetAX(0x001A);
}

void VideoState() {
    switch (AL()) {
    case 0x00: {
        // CX selects the parts of the state to save; a size of 0 blocks is reported as failure.
        const uint32_t blocks = INT10_VideoStateSize(CX());
        SetBX(static_cast<uint16_t>(blocks));
        SetAL(blocks ? 0x1C : 0x00);
        break;
    }
    case 0x01: SetAL(INT10_SaveVideoState(CX(), EsPhys(BX())) ? 0x1C : 0x00); break;
    case 0x02: SetAL(INT10_RestoreVideoState(CX(), EsPhys(BX())) ? 0x1C : 0x00); break;
    default:
        if (svga_card == CARD_ET4000) SetAX(0);
        else SetAL(0);
        break;
    }
}

}  // namespace

// Run this before INT10_StartVideoBios, not after: it also wipes the callback number stored there.
// vesaMode needs its own line because it starts at FFFFh, not 0.
void INT10_ResetProcessState() {
    std::memset(&INT10_State, 0, sizeof(INT10_State));
    INT10_State.vesaMode = 0xFFFF;
    INT10_ActiveMode = nullptr;
}

void INT10_StartVideoBios(Section*) {
    IO_WriteByte(0x3C2, 0xC3);
    IO_WriteByte(0x3C4, 0x04);
    IO_WriteByte(0x3C5, 0x02);
    // The size less one leaves out the string's closing zero.
    if (machine_kind == MK_TANDY) std::memcpy(GuestMemoryBase + TANDY_BANNER_PHYS, kTandyBanner, sizeof(kTandyBanner) - 1);
    INT10_State.callback = CALLBACK_AllocateSlot();
    CALLBACK_Install(INT10_State.callback, &INT10_Dispatch, STUB_INT_RET, "Int 10 video");
    SetVector(0x10, FarPtr(CB_SEG, static_cast<uint16_t>(CALLBACK_StubOffset(INT10_State.callback))));
    INT10_BuildVideoRom();
    BDA_SetByte(bda::CHAR_HEIGHT, 0x10);
    BDA_SetByte(bda::VIDEO_CONTROL, 0x60);
    // Function 12h with BL 10h reports this byte in halves: CL 9 and CH 0Fh.
    BDA_SetByte(bda::SWITCHES, 0xF9);
    BDA_SetByte(bda::MODESET_OPTIONS, 0x51);
    BDA_SetByte(bda::MODE_SELECT, 0x09);
    VESA_BuildRomTables();
    // Has to follow both ROM building steps, since a later change to the ROM would spoil the sum.
    INT10_FixRomChecksum();
    INT10_SetModeEgaVga(0x03);
}

uintptr_t INT10_Dispatch() {
    const bool egaVga = EgaVga(), vga = Vga();
    switch (AH()) {
    case 0x00: INT10_SetModeEgaVga(AL()); break;
    case 0x01: INT10_SetCursorShape(CH(), CL()); break;
    case 0x02: INT10_PlaceCursor(DH(), DL(), BH()); break;
    case 0x03:
        SetDL(INT10_CursorColumn(BH()));
        SetDH(INT10_CursorRow(BH()));
        SetCX(BDA_Word(bda::CURSOR_TYPE));
        break;
    case 0x04: SetAX(0); break;
    case 0x05:
        // Bit 7 of AL marks the page register calls on Tandy and PCjr; on other machines the value
        // goes on as a page number.
        if ((AL() & 0x80) && TandyOrPcjr()) CrtCpuPage();
        else INT10_SetActivePage(AL());
        break;
    // The sign gives the direction: AL 3 becomes -3 here and +3 in function 07h.
    case 0x06: INT10_ScrollRegion(CH(), CL(), DH(), DL(), -static_cast<int>(AL()), BH(), 0xFF); break;
    case 0x07: INT10_ScrollRegion(CH(), CL(), DH(), DL(), static_cast<int>(AL()), BH(), 0xFF); break;
    case 0x08: SetAX(INT10_ReadCharAttr(BH())); break;
    case 0x09: INT10_PutCellRepeated(AL(), BL(), BH(), CX(), true); break;
    case 0x0A: INT10_PutCellRepeated(AL(), BL(), BH(), CX(), false); break;
    case 0x0B:
        if (BH() == 0) INT10_SetBackground(BL());
        else INT10_SetColorSelect(BL());
        break;
    case 0x0C: INT10_PlotPixel(CX(), DX(), BH(), AL()); break;
    case 0x0D: {
        // Preloaded with AL, so AL keeps its value if the call leaves colour alone.
        uint8_t colour = AL();
        INT10_SamplePixel(CX(), DX(), BH(), colour);
        SetAL(colour);
        break;
    }
    case 0x0E: INT10_TtyEmit(AL(), BL()); break;
    case 0x0F:
        SetAH(static_cast<uint8_t>(BDA_Word(bda::COLUMNS)));
        // Bit 7 is taken from the control byte: mode 3 with E0h there reads as 83h.
        SetAL(BDA_Byte(bda::MODE) | (BDA_Byte(bda::VIDEO_CONTROL) & 0x80));
        SetBH(BDA_Byte(bda::ACTIVE_PAGE));
        break;
    case 0x10:
        if (machine_kind != MK_CGA) INT10_PaletteFunction();
        break;
    case 0x11:
        if (egaVga) INT10_CharGenerator();
        break;
    case 0x12:
        if (egaVga) AlternateSelect();
        break;
    case 0x13: INT10_WriteString(DH(), DL(), AL(), BL(), EsPhys(BP()), CX(), BH()); break;
    case 0x1A:
        if (vga) DisplayCombination();
        break;
    case 0x1B:
        if (!vga) break;
        if (BX() == 0) {
            INT10_FunctionalityInfo(EsPhys(DI()));
            SetAL(0x1B);
        } else {
            SetAL(0x00);
        }
        break;
    case 0x1C:
        if (vga) VideoState();
        break;
    case 0x4F:
        // On other cards AL does not become 4Fh, which tells a program that VESA is absent.
        if (vga && svga_card == CARD_S3) INT10_VesaFunction();
        break;
    case 0xF0:
    case 0xF1:
    case 0xF2:
    case 0xF3:
    case 0xF4:
    case 0xF5:
    case 0xFA: INT10_EgaRegisterInterface(AH()); break;
    default: break;
    }
    return 0;
}
