// Mode lookup and the mode sets: EGA/VGA through the adapter's ports from the row's geometry,
// the 6845 machines through word writes to the 6845, and the completion every mode set shares
// (memory clear, BIOS data, cursors, page 0, the INT 43h font, the mouse driver).
#include <array>
#include <cstring>

#include "bios/mouse.h"
#include "video/bios/int10_local.h"
#include "video/vesa_flags.h"
#include "video/vga.h"

using namespace int10;

// A mode set finds the mode's row, makes it current through this pointer, derives the register
// values from the row's totals and display ends, and finishes in a completion step that refreshes
// the BIOS data area. The order of port writes matters: the CRTC address and lock bits come before
// its timings, and the attribute flip-flop is reset before the palette. Colour tables are built at
// compile time and streamed into the DAC. Machines other than EGA and VGA branch to the 6845 path,
// where a guest's parameter table may replace the computed registers.
const VideoModeEntry* INT10_ActiveMode = nullptr;

namespace {

using Rgb = std::array<uint8_t, 3>;

constexpr uint32_t MISC_WRITE = 0x3C2, SEQ = 0x3C4, GCTL = 0x3CE, ATTR = 0x3C0;
constexpr uint32_t PEL_MASK = 0x3C6, DAC_WRITE_INDEX = 0x3C8, DAC_DATA = 0x3C9;

constexpr std::array<Rgb, 64> MakeCga64() {
    std::array<Rgb, 64> t{};
    for (uint32_t i = 0; i < 64; ++i) {
        const uint8_t in = (i & 0x10) ? 0x15 : 0;
        t[i] = {static_cast<uint8_t>((i & 4 ? 0x2A : 0) + in), static_cast<uint8_t>((i & 2 ? 0x2A : 0) + in),
                static_cast<uint8_t>((i & 1 ? 0x2A : 0) + in)};
        // Bits 3 and 5 play no part in the colour, so the mask catches the repeats 0Eh, 26h and
        // 2Eh as well as 06h. With bit 4 set the colour stays bright yellow.
        if ((i & 0x17) == 0x06) t[i] = {0x2A, 0x15, 0x00};   // brown, not dark yellow
    }
    return t;
}
constexpr std::array<Rgb, 64> MakeEga64() {
    std::array<Rgb, 64> t{};
    for (uint32_t i = 0; i < 64; ++i)
        t[i] = {static_cast<uint8_t>((i & 4 ? 0x2A : 0) + (i & 0x20 ? 0x15 : 0)),
                static_cast<uint8_t>((i & 2 ? 0x2A : 0) + (i & 0x10 ? 0x15 : 0)),
                static_cast<uint8_t>((i & 1 ? 0x2A : 0) + (i & 0x08 ? 0x15 : 0))};
    return t;
}
constexpr std::array<Rgb, 64> MakeMono64(bool s3) {
    std::array<Rgb, 64> t{};
    for (uint32_t i = 0; i < 64; ++i) {
        uint8_t g = 0;
        // Brightness depends on bits 3 and 4 alone, which is why the monochrome palettes use the
        // values 00h, 08h, 10h and 18h.
        switch (i & 0x18) {
        case 0x08: g = 0x2A; break;
        case 0x10: g = s3 ? 0x2A : 0x00; break;
        case 0x18: g = 0x3F; break;
        default: break;
        }
        t[i] = {g, g, g};
    }
    return t;
}
constexpr std::array<Rgb, 256> MakeVga256() {
    std::array<Rgb, 256> t{};
    const std::array<Rgb, 64> cga = MakeCga64();
    for (uint32_t i = 0; i < 8; ++i) {
        t[i] = cga[i];
        // Entries 16 to 23 of the CGA table have the intensity bit set, so entries 0 to 15 here
        // become the sixteen text colours. The 6845 path loads its colours from these too.
        t[8 + i] = cga[16 + i];
    }
    constexpr uint8_t grey[16] = {0x00, 0x05, 0x08, 0x0B, 0x0E, 0x11, 0x14, 0x18,
                                  0x1C, 0x20, 0x24, 0x28, 0x2D, 0x32, 0x38, 0x3F};
    for (uint32_t i = 0; i < 16; ++i) t[16 + i] = {grey[i], grey[i], grey[i]};
    constexpr uint8_t rings[9][5] = {{0x00, 0x10, 0x1F, 0x2F, 0x3F}, {0x1F, 0x27, 0x2F, 0x37, 0x3F},
                                     {0x2D, 0x31, 0x36, 0x3A, 0x3F}, {0x00, 0x07, 0x0E, 0x15, 0x1C},
                                     {0x0E, 0x11, 0x15, 0x18, 0x1C}, {0x14, 0x16, 0x18, 0x1A, 0x1C},
                                     {0x00, 0x04, 0x08, 0x0C, 0x10}, {0x08, 0x0A, 0x0C, 0x0E, 0x10},
                                     {0x0B, 0x0C, 0x0D, 0x0F, 0x10}};
    // Level indexes (0 lo .. 4 hi) of red, green and blue around one ring.
    constexpr uint8_t ring[24][3] = {{0, 0, 4}, {1, 0, 4}, {2, 0, 4}, {3, 0, 4}, {4, 0, 4}, {4, 0, 3},
                                     {4, 0, 2}, {4, 0, 1}, {4, 0, 0}, {4, 1, 0}, {4, 2, 0}, {4, 3, 0},
                                     {4, 4, 0}, {3, 4, 0}, {2, 4, 0}, {1, 4, 0}, {0, 4, 0}, {0, 4, 1},
                                     {0, 4, 2}, {0, 4, 3}, {0, 4, 4}, {0, 3, 4}, {0, 2, 4}, {0, 1, 4}};
    // Nine rings of 24 hues fill entries 32 to 247, and 248 to 255 stay black. Ring 0, hue 8 has
    // levels 4, 0, 0, so entry 40 is 3Fh, 00h, 00h, pure red.
    for (uint32_t r = 0; r < 9; ++r)
        for (uint32_t j = 0; j < 24; ++j)
            t[32 + r * 24 + j] = {rings[r][ring[j][0]], rings[r][ring[j][1]], rings[r][ring[j][2]]};
    return t;
}

constexpr std::array<Rgb, 64> kCga64 = MakeCga64();
constexpr std::array<Rgb, 64> kEga64 = MakeEga64();
constexpr std::array<Rgb, 64> kMono64 = MakeMono64(false);
constexpr std::array<Rgb, 64> kMonoS3 = MakeMono64(true);
constexpr std::array<Rgb, 256> kVga256 = MakeVga256();

template <size_t N>
void LoadDac(const std::array<Rgb, N>& table) {
    // The caller sets the DAC write index first; the DAC then steps to the next entry after three
    // bytes. A 64-colour table leaves entries 64 to 255 as they were.
    for (const Rgb& c : table)
        for (uint8_t v : c) IO_WriteByte(DAC_DATA, v);
}

// The card's own rows, looked up after the standard rows.
const VideoModeEntry* ExtrasForCard(int32_t card) {
    switch (card) {
    case CARD_ET4000:
    case CARD_ET3000: return INT10_ModesTseng;
    case CARD_PARADISE: return INT10_ModesParadise;
    default: return INT10_ModesS3Vga;
    }
}

bool IsLinearDeep(VideoModeKind k) {
    return k == VMK_LINEAR_8BPP || k == VMK_LINEAR_15BPP || k == VMK_LINEAR_16BPP || k == VMK_LINEAR_32BPP;
}

uint8_t Bit(uint64_t value, unsigned bit) { return static_cast<uint8_t>((value >> bit) & 1); }

void SetTextPalette(uint8_t (&a)[0x15], uint16_t mode) {
    // Only the sixteen colour registers are filled, so the control values the caller puts at 10h
    // and above survive.
    if (mode == 0x07) {
        a[0] = 0x00;
        for (int i = 1; i < 8; ++i) a[i] = 0x08;
        a[8] = 0x10;
        for (int i = 9; i < 16; ++i) a[i] = 0x18;
        return;
    }
    for (int i = 0; i < 8; ++i) a[i] = static_cast<uint8_t>(i);
    // Colours 8 to 15 become 38h to 3Fh, the bright half of the 64-colour table. On VGA colour 6
    // becomes 14h, which that table shows as brown.
    for (int i = 8; i < 16; ++i) a[i] = static_cast<uint8_t>(0x30 + i);
    if (Vga()) a[6] = 0x14;
}

}  // namespace

bool INT10_FindModeEntry(const VideoModeEntry* table, uint16_t mode) {
    for (const VideoModeEntry* row = table; row->mode != INT10_MODE_END; ++row) {
        if (row->mode != mode) continue;
        // The search ends here instead of going on, so with the old VBE setting a row above 11Fh
        // counts as absent. The current row changes on success alone; a failed lookup keeps the
        // previous mode's row.
        if (vesa_old_vbe && row->mode > 0x11F) return false;
        INT10_ActiveMode = row;
        return true;
    }
    return false;
}

bool INT10_FindVgaModeEntry(uint16_t mode) {
    // The standard table is searched first, so its row wins if a card's table repeats the number.
    return INT10_FindModeEntry(INT10_ModesVgaStandard, mode) || INT10_FindModeEntry(ExtrasForCard(svga_card), mode);
}

uint64_t INT10_ModeMemoryNeed(uint16_t mode) {
    if (!Vga()) return 0;
    const VideoModeEntry* row = nullptr;
    for (const VideoModeEntry* table : {INT10_ModesVgaStandard, ExtrasForCard(svga_card)}) {
        // Walks the tables itself rather than calling INT10_FindModeEntry, which would change the
        // current mode. If neither table has the mode, row stops on the second table's end row and
        // the result is 0.
        for (row = table; row->mode != INT10_MODE_END && row->mode != mode; ++row) {}
        if (row->mode == mode) break;
    }
    switch (row->kind) {   // the end row's kind is VMK_NONE
    // Four bits per pixel is half a byte: 640 x 480 needs 153600 bytes. Kinds not listed, the
    // planar and CGA ones among them, report 0.
    case VMK_LINEAR_4BPP: return row->width * row->height / 2;
    case VMK_LINEAR_8BPP: return row->width * row->height;
    case VMK_LINEAR_15BPP:
    case VMK_LINEAR_16BPP: return row->width * row->height * 2;
    case VMK_LINEAR_32BPP: return row->width * row->height * 4;
    case VMK_TEXT: return row->columns * row->rows * 2;
    default: return 0;
    }
}

bool INT10_SetModeEgaVga(uint16_t number) {
    uint16_t mode = number;
    bool clear = true;
    const bool wantsLfb = number >= 0x100 && (number & 0x4000);
    if (number >= 0x100) {
        clear = !(number & 0x8000);
        // In numbers from 100h up, bit 15 keeps memory and bit 14 asks for the linear frame
        // buffer; both are stripped here, so C101h looks up mode 101h.
        mode = number & 0x0FFF;
    }
    // Below 100h bit 7 has the keep-memory role: 83h is mode 03h without a clear.
    if (mode < 0x100 && (mode & 0x80)) {
        clear = false;
        mode &= 0x7F;
    }
    if (wantsLfb && vesa_no_lfb) return false;
    // Happens on the way to each mode set, so a VESA number stored before this call would be lost.
    INT10_State.vesaMode = 0xFFFF;
    if (!EgaVga()) return INT10_SetMode6845(mode, clear);

    const uint8_t options = BDA_Byte(bda::MODESET_OPTIONS);
    const bool ega = machine_kind == MK_EGA;
    const bool s3 = svga_card == CARD_S3;
    if (!ega) {
        // The chip is asked before the lookup, so a mode that does not fit leaves the current row
        // alone.
        if (SVGA_Hooks.modeFits && !SVGA_Hooks.modeFits(mode)) return false;
        if (!INT10_FindVgaModeEntry(mode)) return false;
        if (INT10_ActiveMode->kind == VMK_TEXT && mode <= 3) {
            // Option bits 7 and 4 pick the text height: 80h takes the 200-line row, 00h the
            // 350-line row, and other combinations keep the standard row. The four-entry tables
            // are indexed by mode, hence the limit to modes 0 to 3.
            if ((options & 0x90) == 0x80) INT10_ActiveMode = &INT10_TextModes200[mode];
            else if ((options & 0x90) == 0x00) INT10_ActiveMode = &INT10_TextModes350[mode];
        }
    } else if (!INT10_FindModeEntry(INT10_ModesEga, mode)) {
        return false;
    }
    const VideoModeEntry& row = *INT10_ActiveMode;
    const VideoModeKind kind = row.kind;
    const bool mono = mode == 0x07 || mode == 0x0F;
    const uint32_t crtc = mono ? 0x3B4 : 0x3D4;
    const bool text = kind == VMK_TEXT;
    const bool deep = kind == VMK_VGA_256 || IsLinearDeep(kind);
    const bool halfClock = row.special & MODE_HALF_CLOCK;
    const bool lineDouble = row.special & MODE_LINE_DOUBLE;

    if (s3) OutIndexed(crtc, 0x53, 0x00);

    uint8_t misc = mono ? 0x02 : 0x03;
    // Nine-dot cells need the faster dot clock to fit the same number of columns into a line.
    if (text && row.cellWidth == 9) misc |= 0x04;
    // The top two bits set the sync polarities, from which a monitor tells 350, 400 and 480 lines
    // apart.
    switch (row.vDispEnd) {
    case 480: misc |= 0xE0; break;
    case 350: misc |= 0xA0; break;
    default: misc |= 0x60; break;
    }
    // Bit 0 decides whether the CRTC answers at 3B4h or 3D4h, so this must come before the timing
    // writes through crtc.
    IO_WriteByte(MISC_WRITE, misc);

    uint8_t seq[5] = {0x00, 0x01, 0x00, 0x00, 0x02};
    if (halfClock) seq[1] = ega ? 0x0B : 0x09;
    if (kind == VMK_CGA_2COLOR || kind == VMK_EGA_PLANAR || kind == VMK_LINEAR_4BPP) {
        seq[2] = 0x0F;
        if (ega) seq[4] = 0x06;
    } else if (kind == VMK_CGA_4COLOR) {
        if (ega) seq[2] = 0x03;
    } else if (deep) {
        seq[2] = 0x0F;
        seq[4] = 0x0E;
    } else if (text) {
        if (row.cellWidth == 9) seq[1] &= 0xFE;
        // Text writes reach planes 0 and 1, the characters and attributes; plane 2 holds the font
        // and must not be overwritten by them.
        seq[2] = 0x03;
        seq[4] = ega ? 0x03 : 0x07;
    }
    for (uint8_t i = 0; i < 5; ++i) OutIndexed(SEQ, i, seq[i]);
    VGA_SetCompatChain4(true);

    // Bit 7 of register 11h write-protects registers 0 to 7. If it stayed set from the previous
    // mode, the clearing loop and most of the horizontal timings below would be ignored.
    OutIndexed(crtc, 0x11, InIndexed(crtc, 0x11) & 0x7F);
    for (uint8_t i = 0; i <= 0x18; ++i) OutIndexed(crtc, i, 0x00);
    const uint64_t H = row.hTotal, HD = row.hDispEnd, V = row.vTotal, VD = row.vDispEnd;
    auto crtcOut = [crtc](uint8_t index, uint64_t v) { OutIndexed(crtc, index, static_cast<uint8_t>(v)); };
    // The hardware adds 5 to this register, so a total of 100 character clocks is written as 95
    // (5Fh).
    crtcOut(0x00, H - 5);
    crtcOut(0x01, HD - 1);
    crtcOut(0x02, HD);
    crtcOut(0x03, 0x80 | ((H - 2) & 0x1F));
    uint64_t rs, re;
    if (!halfClock) {
        rs = text ? HD + 5 : HD + 4;
        re = text ? (H - 3) & 0x1F : (H - 4) & 0x1F;
    } else {
        rs = kind == VMK_CGA_2COLOR ? HD + 4 : HD + 3;
        re = kind == VMK_CGA_2COLOR ? 0 : ((H - 18) & 0x1F) + (lineDouble ? 0 : 0x20);
    }
    crtcOut(0x04, rs);
    // The blanking end has six bits: five went to register 03h and the sixth goes to bit 7 here.
    // In text with H 100 and HD 80, retrace starts at 85 and ends at 97 & 1Fh = 1; 98 has bit 5
    // set, so the byte is 81h.
    crtcOut(0x05, re | (((H - 2) & 0x20) << 2));
    crtcOut(0x06, V - 2);
    uint64_t vr;
    if (!ega) vr = VD == 480 ? VD + 10 : VD == 350 ? VD + 37 : VD + 12;
    else vr = VD == 350 ? VD : VD + 24;
    crtcOut(0x10, vr);
    // The end is matched on the low four bits of the line count, two lines after the start: 412
    // gives 414 & 0Fh = 0Eh. Bit 7 stays clear because register 07h is still to be written.
    crtcOut(0x11, (vr + 2) & 0x0F);
    crtcOut(0x12, VD - 1);
    uint64_t blank;
    if (!ega) blank = VD == 400 ? 6 : VD == 480 ? 7 : VD == 350 ? 5 : 8;
    else blank = VD == 350 ? 0 : 23;
    crtcOut(0x15, VD + blank);
    // With V 449 and VD 400 blanking starts at 406 and ends at 441, of which the low byte B9h is
    // written.
    crtcOut(0x16, V - 2 - blank);
    // Together with the 10h in the overflow byte and the 40h in maxScan this sets line compare to
    // 3FFh, so no split screen starts within an ordinary picture.
    crtcOut(0x18, 0xFF);
    uint8_t maxScan = 0x40;
    // Bit 9 of the blanking start has its place here, not in the overflow register: 600 lines
    // start blanking at 608 (260h), which sets it.
    if ((VD + blank) & 0x200) maxScan |= 0x20;
    if (lineDouble && !ega) maxScan |= 0x80;
    if (kind == VMK_CGA_2COLOR || kind == VMK_CGA_4COLOR || kind == VMK_VGA_256) maxScan |= 0x01;
    else if (text) maxScan |= static_cast<uint8_t>(row.cellHeight - 1);
    uint8_t underline = 0x00;
    if (VD == 350) underline = 0x0F;
    else if (kind == VMK_VGA_256) underline = 0x40;
    else if (IsLinearDeep(kind)) underline = 0x60;
    else if (text) underline = mono ? 0x0F : 0x1F;
    // Collects bits 8 and 9 of the vertical values. With V 449, VD 400 and vr 412 the values 447,
    // 399, 412 and 406 all have bit 8 set and bit 9 clear, so the byte is 1Fh.
    const uint8_t overflow = static_cast<uint8_t>(
        Bit(V - 2, 8) | Bit(VD - 1, 8) << 1 | Bit(vr, 8) << 2 | Bit(VD + blank, 8) << 3 | 0x10 |
        Bit(V - 2, 9) << 5 | Bit(VD - 1, 9) << 6 | Bit(vr, 9) << 7);
    crtcOut(0x09, maxScan);
    crtcOut(0x14, underline);
    crtcOut(0x07, overflow);
    // Bits beyond the standard registers: bit 8 of the horizontal values, then bit 10 of the
    // vertical ones. S3 takes them in 5Dh and 5Eh, other chips through the hook.
    const uint8_t hOver = static_cast<uint8_t>(Bit(H - 5, 8) | Bit(HD - 1, 8) << 1 | Bit(HD, 8) << 2 | Bit(rs, 8) << 4);
    const uint8_t vOver = static_cast<uint8_t>(Bit(V - 2, 10) | Bit(VD - 1, 10) << 1 | Bit(VD + blank, 10) << 2 |
                                               Bit(vr, 10) << 4 | (V >= 1024 ? 0x40 : 0));
    if (s3) {
        crtcOut(0x5D, hOver);
        crtcOut(0x5E, vOver);
    }
    uint64_t offset;
    switch (kind) {
    case VMK_LINEAR_8BPP: offset = row.width / 8; break;
    case VMK_LINEAR_15BPP:
    case VMK_LINEAR_16BPP: offset = row.width / 4; break;
    case VMK_LINEAR_32BPP: offset = row.width / 2; break;
    default: offset = HD / 2; break;
    }
    crtcOut(0x13, offset & 0xFF);
    if (s3) {
        // Bits 8 and 9 of the offset move to bits 4 and 5. A 640-pixel row at 32 bits has offset
        // 320 (140h): 40h goes to register 13h and 10h here.
        crtcOut(0x51, (offset & 0x300) >> 4);
        crtcOut(0x69, 0x00);
        crtcOut(0x5E, vOver);
    }
    uint8_t modeControl;
    // Bit 7 is set in all these values because the clearing loop turned sync off. A clear bit 0
    // places alternate scan lines in a second bank, the CGA memory layout.
    if (kind == VMK_CGA_2COLOR) modeControl = 0xC2;
    else if (kind == VMK_CGA_4COLOR) modeControl = 0xA2;
    else if (kind == VMK_EGA_PLANAR || kind == VMK_LINEAR_4BPP)
        modeControl = mode == 0x11 ? 0xC3 : !ega ? 0xE3 : lineDouble ? 0xC3 : 0x8B;
    else modeControl = static_cast<uint8_t>(0xA3 | (row.special & MODE_PIXEL_DOUBLE ? 0x08 : 0));
    crtcOut(0x17, modeControl);
    // The lock goes back on after registers 0 to 7 have their final values.
    OutIndexed(crtc, 0x11, InIndexed(crtc, 0x11) | 0x80);

    if (s3) {
        if (mode > 0xFF) {
            VGA_ProgramClockPll(3, static_cast<uint32_t>(V * H * 560 / 1000));
            // Bits 2 and 3 select clock 3, the one just programmed; the write after this block
            // puts it into effect. Other modes send their earlier value again.
            misc = 0xEF;
        }
        uint8_t pixelFormat = 0x00;
        if (kind == VMK_LINEAR_15BPP) pixelFormat = 0x30;
        else if (kind == VMK_LINEAR_16BPP) pixelFormat = 0x50;
        else if (kind == VMK_LINEAR_32BPP) pixelFormat = 0xD0;
        crtcOut(0x67, pixelFormat);
    }
    IO_WriteByte(MISC_WRITE, misc);

    uint8_t gc[9] = {0, 0, 0, 0, 0, 0, 0, 0x0F, 0xFF};
    if (kind == VMK_CGA_2COLOR) gc[6] = ega ? 0x0D : 0x0F;
    else if (kind == VMK_CGA_4COLOR) {
        gc[5] = ega ? 0x30 : 0x20;
        gc[6] = 0x0F;
    } else if (kind == VMK_EGA_PLANAR || kind == VMK_LINEAR_4BPP) gc[6] = 0x05;
    else if (deep) {
        gc[5] = 0x40;
        gc[6] = 0x05;
    } else if (text) {
        gc[5] = 0x10;
        // Maps the window at B0000h for monochrome and B8000h for colour, matching the addresses
        // INT10_CompleteModeSet fills.
        gc[6] = mono ? 0x0A : 0x0E;
    }
    for (uint8_t i = 0; i < 9; ++i) OutIndexed(GCTL, i, gc[i]);

    uint8_t attr[0x15] = {};
    attr[0x12] = 0x0F;
    if (kind == VMK_CGA_2COLOR) {
        // Any non-zero pixel must show white, and 17h is full white in the CGA table. Plane enable
        // 01h lets a single plane through.
        for (int i = 1; i < 16; ++i) attr[i] = 0x17;
        attr[0x10] = 0x01;
        attr[0x12] = 0x01;
        BDA_SetByte(bda::COLOUR_SELECT, 0x3F);
    } else if (kind == VMK_CGA_4COLOR) {
        constexpr uint8_t low[8] = {0x00, 0x13, 0x15, 0x17, 0x02, 0x04, 0x06, 0x07};
        for (int i = 0; i < 8; ++i) {
            attr[i] = low[i];
            attr[8 + i] = static_cast<uint8_t>(0x10 + i);
        }
        attr[0x10] = 0x01;
        BDA_SetByte(bda::COLOUR_SELECT, 0x30);
    } else if (kind == VMK_EGA_PLANAR || kind == VMK_LINEAR_4BPP) {
        attr[0x10] = 0x01;
        if (kind == VMK_LINEAR_4BPP || mode == 0x10 || mode == 0x12) {
            SetTextPalette(attr, mode);
        } else if (mode == 0x0F) {
            attr[0x10] = 0x0B;
            attr[0x01] = 0x08;
            attr[0x04] = 0x18;
            attr[0x05] = 0x18;
            attr[0x09] = 0x08;
            attr[0x0D] = 0x18;
        } else if (mode == 0x11) {
            for (int i = 1; i < 16; ++i) attr[i] = 0x3F;
        } else {
            for (int i = 0; i < 8; ++i) {
                attr[i] = static_cast<uint8_t>(i);
                attr[8 + i] = static_cast<uint8_t>(0x10 + i);
            }
        }
    } else if (deep) {
        for (int i = 0; i < 16; ++i) attr[i] = static_cast<uint8_t>(i);
        attr[0x10] = 0x41;
    } else if (text) {
        if (row.cellWidth == 9) {
            // Bit 2 repeats the eighth dot of line-drawing characters in the ninth column so that
            // boxes join; panning 08h is the unshifted position for nine-dot cells.
            attr[0x10] = 0x0C;
            attr[0x13] = 0x08;
        } else {
            attr[0x10] = 0x08;
        }
        BDA_SetByte(bda::COLOUR_SELECT, 0x30);
        SetTextPalette(attr, mode);
    }

    // ResetAttrFlipFlop would not do here: it finds its port through the BIOS data area, which
    // holds the previous mode's CRTC port until INT10_CompleteModeSet runs.
    IO_ReadByte(mono ? 0x3BA : 0x3DA);
    if (!(options & 0x08)) {
        for (uint8_t i = 0; i < 0x15; ++i) AttrWrite(i, attr[i]);
        VGA_Adapter.regs.pelPanning = 0;
        // Indexes without bit 5 take the palette away from the display while it is loaded; 20h
        // gives it back. The 00h that follows completes the index and data pair, and palette
        // register 0 is 0 in all the tables above.
        IO_WriteByte(ATTR, 0x20);
        IO_WriteByte(ATTR, 0x00);
        IO_WriteByte(PEL_MASK, 0xFF);
        IO_WriteByte(DAC_WRITE_INDEX, 0x00);
        switch (kind) {
        case VMK_CGA_2COLOR:
        case VMK_CGA_4COLOR: LoadDac(kCga64); break;
        case VMK_EGA_PLANAR:
            // Modes up to 0Eh use palette values 10h to 17h for bright colours, which are bright
            // only in the CGA table; the later ones use the 64-colour encoding.
            if (mode <= 0x0E) LoadDac(kCga64);
            else if (mode == 0x0F) LoadDac(kMonoS3);
            else LoadDac(kEga64);
            break;
        case VMK_LINEAR_4BPP: LoadDac(kEga64); break;
        case VMK_TEXT:
            if (mode == 0x07) {
                if (s3) LoadDac(kMonoS3);
                else LoadDac(kMono64);
            } else {
                LoadDac(kEga64);
            }
            break;
        default:
            if (deep) LoadDac(kVga256);
            break;
        }
        if (Vga() && (options & 0x02)) INT10_GreyScaleSum(0, 256);
    } else {
        // With palette loading off, the control registers still have to suit the new mode. The
        // sixteen colours, the border register 11h and the DAC keep the guest's values.
        for (uint8_t i : {0x10, 0x12, 0x13, 0x14}) AttrWrite(i, attr[i]);
        VGA_Adapter.regs.pelPanning = 0;
        IO_WriteByte(ATTR, 0x20);
    }

    if (kind == VMK_CGA_4COLOR) {
        // Just the BIOS data area copy is set here; this path makes no write to the CGA mode port.
        BDA_SetByte(bda::MODE_SELECT, mode == 0x04 ? 0x2A : mode == 0x05 ? 0x2E : 0x02);
    } else if (text) {
        switch (mode) {
        case 0x00: BDA_SetByte(bda::MODE_SELECT, 0x2C); break;
        case 0x01: BDA_SetByte(bda::MODE_SELECT, 0x28); break;
        case 0x02: BDA_SetByte(bda::MODE_SELECT, 0x2D); break;
        case 0x03:
        case 0x07: BDA_SetByte(bda::MODE_SELECT, 0x29); break;
        default: break;
        }
    } else if (kind == VMK_CGA_2COLOR) {
        BDA_SetByte(bda::MODE_SELECT, 0x1E);
    }

    if (s3) {
        crtcOut(0x6A, 0x00);
        crtcOut(0x59, 0xC0);
        crtcOut(0x5A, 0x00);
        crtcOut(0x6B, 0xC0);
        crtcOut(0x41, 0x88);
        crtcOut(0x52, 0x80);
        OutIndexed(SEQ, 0x15, 0x03);
        // Pixel size and row width share this register: 16 bits at 800 pixels gives 10h | 80h =
        // 90h. Widths not listed add nothing.
        uint8_t r50 = kind == VMK_LINEAR_15BPP || kind == VMK_LINEAR_16BPP ? 0x10
                      : kind == VMK_LINEAR_32BPP                          ? 0x30
                                                                          : 0x00;
        switch (row.width) {
        case 640: r50 |= 0x40; break;
        case 800: r50 |= 0x80; break;
        case 1152: r50 |= 0x01; break;
        case 1280: r50 |= 0xC0; break;
        default: break;
        }
        crtcOut(0x50, r50);
        const bool wide = kind == VMK_LINEAR_15BPP || kind == VMK_LINEAR_16BPP || kind == VMK_LINEAR_32BPP ||
                          (kind == VMK_LINEAR_8BPP && !(row.special & MODE_PIXEL_DOUBLE));
        crtcOut(0x3A, wide ? 0x15 : 0x05);
        crtcOut(0x31, kind == VMK_LINEAR_4BPP || IsLinearDeep(kind) ? 0x09 : 0x05);
        crtcOut(0x58, 0x03);
        crtcOut(0x38, 0x48);
        crtcOut(0x39, 0xA5);
    } else if (SVGA_Hooks.finishModeSet) {
        VGA_ModeSetExtras extras{vOver, hOver, static_cast<uint16_t>(offset), mode, static_cast<uint16_t>(H),
                                 static_cast<uint16_t>(V)};
        // Called after the standard registers are written, so the chip's extension bits are not
        // undone by the CRTC programming above.
        SVGA_Hooks.finishModeSet(crtc, &extras);
    }

    INT10_CompleteModeSet(clear);
    IO_ReadByte(mono ? 0x3BA : 0x3DA);
    // Leaves the flip-flop in a known state and the picture on, whatever the completion steps did
    // with the attribute index.
    IO_WriteByte(ATTR, 0x20);
    // Loaded after completion, when the BIOS data area already gives the new cell height and rows.
    if (text) INT10_ReloadModeFont();
    return true;
}

namespace {

// Both tables are indexed by mode 0 to 0Ah; the checks at the top of INT10_SetMode6845 keep the
// index in range.
constexpr uint8_t kModeSelect6845[11] = {0x2C, 0x28, 0x2D, 0x29, 0x2A, 0x2E, 0x1E, 0x29, 0x2A, 0x2B, 0x3B};
constexpr uint8_t kPcjrGate0[11] = {0x0C, 0x08, 0x0D, 0x09, 0x0A, 0x0E, 0x0E, 0x09, 0x1A, 0x1B, 0x0B};
constexpr uint32_t ROM_6845_TABLE = 0xF000F0A4;

}  // namespace

bool INT10_SetMode6845(uint16_t mode, bool clear) {
    if (machine_kind == MK_HERCULES) {
        // Hercules needs the equipment word to say monochrome. Past that test any requested number
        // becomes mode 07h.
        if ((BDA_Word(bda::EQUIPMENT) & 0x30) != 0x30) return false;
        INT10_ActiveMode = INT10_ModeHercules;
        mode = 0x07;
    } else if (machine_kind == MK_CGA) {
        if (mode > 0x06 || !INT10_FindModeEntry(INT10_Modes6845, mode)) return false;
    } else {
        if (mode > 0x0A) return false;
        // These machines have no monochrome text mode, so 07h is served as 40-column mode 00h.
        if (mode == 0x07) mode = 0x00;
        if (!INT10_FindModeEntry(INT10_Modes6845, mode)) return false;
    }
    const VideoModeEntry& row = *INT10_ActiveMode;
    const uint32_t port = machine_kind == MK_HERCULES ? 0x3B4 : 0x3D4;
    auto reg = [port](uint8_t index, uint64_t v) { OutWordIndexed(port, index, static_cast<uint8_t>(v)); };
    const uint64_t H = row.hTotal, HD = row.hDispEnd, V = row.vTotal, VD = row.vDispEnd;
    reg(0, H);
    reg(1, HD);
    reg(2, HD + 1);
    reg(3, 0x0A);
    reg(4, V);
    reg(5, 0x06);
    reg(6, VD);
    // Puts vertical sync in the middle of the undisplayed rows: 25 of 31 rows gives 25 + 3 - 1 =
    // 27.
    reg(7, VD + (V - VD) / 2 - 1);
    uint8_t r9 = 0x07;
    switch (row.kind) {
    case VMK_CGA_2COLOR: r9 = 0x01; break;
    // The register holds scan lines per row minus one, so 01h means two interleaved banks and 03h
    // four.
    case VMK_CGA_4COLOR: r9 = mode == 0x0A ? 0x03 : 0x01; break;
    case VMK_TEXT: r9 = machine_kind == MK_HERCULES ? 0x0D : 0x07; break;
    case VMK_TANDY_16COLOR: r9 = mode == 0x09 ? 0x03 : 0x01; break;
    default: break;
    }
    reg(9, r9);

    for (uint32_t i = 0; i < 16; ++i) {
        const Rgb& c = kVga256[i];
        VGA_DacSetEntry(i, c[0], c[1], c[2]);
        VGA_DacSetAttrMap(i, static_cast<uint8_t>(i));
    }

    const uint8_t modeSelect = kModeSelect6845[mode];
    const uint8_t colour = mode == 0x06 || (TandyOrPcjr() && mode == 0x0A) ? 0x3F : 0x30;
    // The CGA mode and colour select registers and their copies in the BIOS data area.
    auto selects = [modeSelect, colour] {
        IO_WriteByte(0x3D8, modeSelect);
        IO_WriteByte(0x3D9, colour);
        BDA_SetByte(bda::MODE_SELECT, modeSelect);
        BDA_SetByte(bda::COLOUR_SELECT, colour);
    };
    switch (machine_kind) {
    case MK_HERCULES:
        IO_WriteByte(0x3B8, 0x28);
        HERC_ApplyPalette();
        VGA_DacSetAttrMap(0, 0);
        // Replaces the identity map set by the loop above, so this must stay after it.
        VGA_DacSetAttrMap(1, 7);
        BDA_SetByte(bda::MODE_SELECT, 0x29);
        break;
    case MK_CGA:
        selects();
        break;
    case MK_TANDY: {
        const uint8_t r3 = mode == 0x08 || mode == 0x09 ? 0x14 : mode == 0x0A ? 0x0C : 0x00;
        const uint8_t pairs[5][2] = {{0x01, 0x0F}, {0x02, 0x00}, {0x03, r3}, {0x05, 0x00}, {0x08, 0x00}};
        for (const auto& p : pairs) {
            // Here the index goes to 3DAh and the data to 3DEh, so no flip-flop is involved,
            // unlike on the PCjr below.
            IO_WriteByte(0x3DA, p[0]);
            IO_WriteByte(0x3DE, p[1]);
        }
        const uint8_t g = mode < 0x09 ? 0x3F : 0xF6;
        IO_WriteByte(0x3DF, g);
        BDA_SetByte(bda::DCC_INDEX, g);
        selects();
        break;
    }
    case MK_PCJR: {
        // The PCjr takes index and data through 3DAh in turn, and this read makes the next write
        // an index. The loop below ends on index 03h, whose data is r3.
        IO_ReadByte(0x3DA);
        const uint8_t r3 = mode <= 0x04 ? 0x02 : mode == 0x06 ? 0x08 : 0x00;
        for (uint8_t v : {0x01, 0x0F, 0x02, 0x00, 0x03}) IO_WriteByte(0x3DA, v);
        IO_WriteByte(0x3DA, r3);
        const uint8_t g = mode <= 0x03 ? 0x3F : mode <= 0x08 ? 0x7F : 0xF6;
        IO_WriteByte(0x3DF, g);
        BDA_SetByte(bda::DCC_INDEX, g);
        IO_WriteByte(0x3DA, 0x00);
        IO_WriteByte(0x3DA, kPcjrGate0[mode]);
        // The PCjr's mode bits sit in its gate array, so the BIOS copy holds that value and port
        // 3D8h is not written.
        BDA_SetByte(bda::MODE_SELECT, kPcjrGate0[mode]);
        IO_WriteByte(0x3D9, colour);
        BDA_SetByte(bda::COLOUR_SELECT, colour);
        break;
    }
    default: break;
    }

    // A guest's own 6845 parameter table (INT 1Dh) overrides the registers of the text and CGA modes.
    const uint32_t table = Vector(0x1D);
    if (table != ROM_6845_TABLE && mode <= 0x07) {
        // The guest table has four sets of 16 bytes: 40-column text, 80-column text, graphics,
        // monochrome. Mode 03h reads from offset 10h. All 16 registers are replaced, so this
        // precedes the cursor and page calls of the completion.
        const uint32_t set = mode <= 0x01 ? 0x00 : mode <= 0x03 ? 0x10 : mode <= 0x06 ? 0x20 : 0x30;
        const uint32_t base = FarToPhys(table);
        for (uint8_t i = 0; i < 16; ++i) reg(i, MEMORY_ReadByte(base + set + i));
    }
    INT10_CompleteModeSet(clear);
    return true;
}

void INT10_CompleteModeSet(bool clear) {
    const VideoModeEntry& row = *INT10_ActiveMode;
    if (clear) {
        switch (row.kind) {
        case VMK_CGA_2COLOR:
        case VMK_CGA_4COLOR:
        case VMK_TANDY_16COLOR:
            for (uint32_t a = 0xB8000; a < 0xC0000; a += 2) MEMORY_WriteWord(a, 0x0000);
            break;
        case VMK_TEXT: {
            const uint32_t start = row.mode == 0x07 ? 0xB0000 : 0xB8000;
            // Fills the whole 32 KB window with 0720h, a space in light grey on black, so the
            // other text pages start blank too.
            for (uint32_t i = 0; i < 16384; ++i) MEMORY_WriteWord(start + i * 2, 0x0720);
            break;
        }
        case VMK_EGA_PLANAR:
        case VMK_VGA_256:
        case VMK_LINEAR_4BPP:
        case VMK_LINEAR_8BPP:
        case VMK_LINEAR_15BPP:
        case VMK_LINEAR_16BPP:
        case VMK_LINEAR_32BPP:
            if (VGA_Adapter.mem.base) std::memset(VGA_Adapter.mem.base, 0, VGA_Adapter.memSize);
            // The expand buffer is twice the size of video memory and must be cleared with it, or
            // it would keep the old picture.
            if (VGA_Adapter.mem.expand) std::memset(VGA_Adapter.mem.expand, 0, 2ull * VGA_Adapter.memSize);
            break;
        default: break;
        }
    }
    // The mode field is one byte, so 101h + 68h = 169h is stored as 69h.
    BDA_SetByte(bda::MODE, row.mode < 0x80 ? row.mode : (row.mode + 0x68) & 0xFF);
    BDA_SetWord(bda::COLUMNS, static_cast<uint32_t>(row.columns));
    BDA_SetWord(bda::PAGE_LENGTH, static_cast<uint32_t>(row.pageLength));
    BDA_SetWord(bda::CRTC_PORT, row.mode == 0x0F || row.mode == 0x07 ? 0x3B4 : 0x3D4);
    BDA_SetByte(bda::ROWS, static_cast<uint32_t>(row.rows - 1));
    BDA_SetWord(bda::CHAR_HEIGHT, static_cast<uint32_t>(row.cellHeight));
    BDA_SetByte(bda::VIDEO_CONTROL, clear ? 0x60 : 0xE0);
    BDA_SetByte(bda::SWITCHES, 0x09);
    if (Vga()) BDA_SetByte(bda::DCC_INDEX, 0x0B);
    BDA_SetDword(bda::SAVE_POINTER, INT10_State.savePointerTable);
    // Cursor and page calls follow the BIOS data writes, because the shared helper takes the CRTC
    // port from there and it may just have changed.
    if (row.kind == VMK_TEXT) INT10_SetCursorShape(0x06, 0x07);
    for (uint8_t page = 0; page < 8; ++page) INT10_PlaceCursor(0, 0, page);
    INT10_SetActivePage(0);
    // Cell heights without a ROM font give 0 and leave the INT 43h vector as it was.
    if (const uint32_t font = RomFontForHeight(row.cellHeight)) SetVector(0x43, font);
    MOUSE_VideoModeChanged();
}

uint32_t int10::RomFontForHeight(uint64_t height) {
    switch (height) {
    case 8: return INT10_State.font8Low;
    case 14: return INT10_State.font14;
    case 16: return INT10_State.font16;
    default: return 0;
    }
}
