// Code-page fonts: CPI files, CPX files unpacked by their own code in guest memory, and the
// built-in CPI files, written over the video BIOS's ROM fonts.
#include <strings.h>

#include <cstring>
#include <vector>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_memory.h"
#include "doskernel/dos_regs.h"
#include "doskernel/keyboard_layout.h"
#include "doskernel/keyboard_layout_data.h"
#include "frontend/log.h"
#include "machine/callback.h"
#include "machine/runloop.h"
#include "video/bios/fonts.h"
#include "video/bios/int10.h"
#include "video/vga_state.h"
#include "processor/recompiler/dynrec.h"

namespace {

constexpr size_t BUFFER_SIZE = 65536;
// Loaded at 100h, this many bytes end at FF00h, short of the stack's segment.
constexpr size_t MAX_PACKED = 65024;
constexpr uint16_t UNPACK_PARAGRAPHS = 0x2000;   // image at 100h and the stack at 1000h:FFFEh
constexpr uint32_t UNPACK_BUDGET_MS = 3000;      // emulated milliseconds a decompressor may run

struct AutoFile {
    const char* file;
    std::initializer_list<int32_t> pages;
};
const AutoFile kAutoFiles[] = {
    {"EGA.CPI", {437, 850, 852, 853, 857, 858}},   {"EGA2.CPI", {775, 859, 1116, 1117}},
    {"EGA3.CPI", {771, 772, 808, 855, 866, 872}},  {"EGA4.CPI", {848, 849, 1125, 1131, 61282}},
    {"EGA5.CPI", {737, 851, 869}},                 {"EGA6.CPI", {113, 899, 59829, 60853}},
    {"EGA7.CPI", {58152, 58210, 59234, 60258, 62306}}, {"EGA8.CPI", {770, 773, 774, 777, 778}},
    {"EGA9.CPI", {860, 861, 863, 865}},            {"EGA10.CPI", {667, 668, 790, 867, 991, 57781}},
};

struct BuiltIn {
    const uint8_t* data;
    const uint32_t* size;
    std::initializer_list<int32_t> pages;
};
const BuiltIn kBuiltIn[] = {
    {KEYBLAYOUT_CodePages1, &KEYBLAYOUT_CodePages1Size, {437, 850, 852, 853, 857, 858}},
    {KEYBLAYOUT_CodePages2, &KEYBLAYOUT_CodePages2Size, {737, 851, 869}},
    {KEYBLAYOUT_CodePages3, &KEYBLAYOUT_CodePages3Size, {771, 772, 808, 855, 866, 872}},
};

template <typename T>
bool Holds(const T& row, int32_t cp) {
    for (int32_t p : row.pages)
        if (p == cp) return true;
    return false;
}

uint32_t Dword(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Word(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Segment times 16 plus offset: C0001234h gives C1234h.
uint32_t FarToPhys(uint32_t p) { return (p >> 16) * 16 + (p & 0xFFFF); }

bool TextModeOnEgaVga() {
    return machine_kind >= MK_EGA && INT10_ActiveMode && INT10_ActiveMode->kind == VMK_TEXT;
}

// Straight into guest memory, past any ROM protection; the ROM lies within the first megabyte.
void WriteRom(uint32_t far, const uint8_t* data, size_t count) {
    std::memcpy(MEMORY_HostBase() + FarToPhys(far), data, count);
    // The copy bypasses the normal guest writes, so the recompiler has to be told which bytes
    // changed.
    DYNREC_InvalidatePhysical(FarToPhys(far), static_cast<uint32_t>(count));
}

// The fonts of the screen entry for cp, every offset checked against the data; false when
// there is no such entry or the file is malformed.
bool ParseCpi(const uint8_t* d, size_t n, int32_t cp) {
    // The 4-byte offset at 19 must be present; it leads to the entry count, with the first entry
    // right behind it.
    if (n < 23) return false;
    const size_t f = Dword(d + 19);
    if (f + 2 > n) return false;
    const unsigned entries = Word(d + f);
    size_t pos = f + 2, info = 0;
    std::vector<bool> seen(n, false);
    for (unsigned i = 0; i < entries; ++i) {
        // Entries are chained by offsets from the file. The bounds test comes first because seen
        // has one flag per byte of data; a second visit means the chain loops, and the file is
        // refused.
        if (pos + 28 > n || seen[pos]) return false;
        seen[pos] = true;
        const size_t cpih = Dword(d + pos + 24);
        if (Word(d + pos + 6) == 1 && Word(d + pos + 16) == cp && cpih + 6 <= n && Word(d + cpih) == 1) {
            info = cpih;
            break;
        }
        pos = Dword(d + pos + 2);
    }
    if (!info) return false;
    struct Font {
        uint8_t height;
        size_t bitmaps;
    };
    std::vector<Font> fonts;
    size_t at = info + 6;
    // Each font is a 6-byte header, height first, then 256 characters of height bytes each. All
    // are checked before the first write, so a malformed file leaves the ROM fonts as they were.
    for (unsigned i = Word(d + info + 2); i > 0; --i) {
        if (at + 6 > n) return false;
        const uint8_t height = d[at];
        const size_t bitmaps = at + 6, size = static_cast<size_t>(height) * 256;
        if (bitmaps + size > n) return false;
        fonts.push_back({height, bitmaps});
        at = bitmaps + size;
    }
    bool copied = false;
    const INT10_BiosState& s = INT10_State;
    for (const Font& font : fonts) {
        if (font.height == 16) WriteRom(s.font16, d + font.bitmaps, 4096);
        else if (font.height == 14) WriteRom(s.font14, d + font.bitmaps, 3584);
        else if (font.height == 8) {
            // This font lies in the ROM as two halves of 128 characters, 8 bytes each, so the
            // second starts 1024 bytes in.
            WriteRom(s.font8Low, d + font.bitmaps, 1024);
            WriteRom(s.font8High, d + font.bitmaps + 1024, 1024);
        } else continue;
        copied = true;
    }
    dos.loaded_codepage = static_cast<uint16_t>(cp);
    // EGA and VGA text modes draw from a copy of the font in video memory, so the new one shows
    // only after a reload.
    if (copied && TextModeOnEgaVga()) INT10_ReloadModeFont();
    INT10_FixRomChecksum();
    return true;
}

uint32_t unpack_deadline = 0;
bool unpack_overrun = false;

uintptr_t BudgetLoop() {
    // The signed difference survives a wrap of the counter: with the deadline at 5 and the count
    // at FFFFFFF0h it is -21, so time remains.
    if (static_cast<int32_t>(loop_pump_count - unpack_deadline) >= 0) {
        unpack_overrun = true;
        return 1;
    }
    return MACHINE_DefaultLoop();
}

// Runs the packed image's own decompressor; the unpacked CPI replaces the buffer's content.
bool Unpack(std::vector<uint8_t>& buffer) {
    using namespace dosk;
    uint16_t seg = 0, paragraphs = UNPACK_PARAGRAPHS;
    if (!DOS_AllocBlock(&seg, &paragraphs)) return false;
    MEMORY_CopyFromHost(Phys(seg, 0x100), buffer.data(), buffer.size());
    const GuestRegsSnapshot regs;
    // The stack moves to the second 64 KB of the block, so these are kept apart and put back after
    // the snapshot's Restore.
    const uint16_t ss = Seg(SEG_SS);
    const uint32_t esp = guest_regs.esp, flags = guest_regs.flags;
    SetSeg(SEG_DS, seg);
    SetSeg(SEG_ES, seg);
    CPU_SetSegGeneral(SEG_SS, static_cast<uint16_t>(seg + 0x1000));
    guest_regs.esp = 0xFFFE;
    const LoopFunction loop = machine_loop;
    // Deadline and flag are set before the loop is installed, because BudgetLoop uses both.
    unpack_deadline = loop_pump_count + UNPACK_BUDGET_MS;
    unpack_overrun = false;
    MACHINE_SetLoop(BudgetLoop);
    CALLBACK_RunRealFarCall(seg, 0x100);
    MACHINE_SetLoop(loop);
    regs.Restore();
    CPU_SetSegGeneral(SEG_SS, ss);
    guest_regs.esp = esp;
    guest_regs.flags = flags;
    // The unpacked length is not known here, so a full 64 KB is taken, and it must be copied
    // before the block is freed.
    buffer.resize(BUFFER_SIZE);
    MEMORY_CopyToHost(Phys(seg, 0x100), buffer.data(), BUFFER_SIZE);
    DOS_FreeBlock(seg);
    // Tested last, so an overrun fails with registers, loop and memory already given back.
    if (unpack_overrun) {
        GFX_PrintLog("Unpacking the codepage file took too long");
        return false;
    }
    return true;
}

// A CPX: the packer's marker within the first bytes, a version the loader can call.
bool PrepareCpx(std::vector<uint8_t>& file) {
    if (file[0] == 0x7F && std::memcmp(file.data() + 1, "DRF_", 4) != 0) return false;
    size_t marker = 0;
    for (size_t i = 5; i < 105 && i + 4 <= file.size(); ++i)
        if (std::memcmp(file.data() + i, "UPX!", 4) == 0) {
            marker = i;
            break;
        }
    // Zero can stand for no marker because the search starts at 5. The second test makes sure the
    // byte patched below exists.
    if (!marker || marker + 25 > file.size()) return false;
    if (file[marker + 4] <= 9) {
        GFX_PrintLog("UPX-compressed cpi file, but upx-version too old");
        return false;
    }
    if (file.size() > MAX_PACKED) {
        GFX_PrintLog("Size of cpx-compressed data too big");
        return false;
    }
    // It answers the far call made in Unpack, so control comes back once the data is unpacked.
    file[marker + 24] = 0xCB;   // a far return where the unpacked code would start
    return Unpack(file);
}

}  // namespace

int KEYBLAYOUT_LoadCodePage(const char* name, int32_t cp) {
    if (strcasecmp(name, "none") == 0 || cp == dos.loaded_codepage) return KEYB_OK;
    std::string file = name;
    if (strcasecmp(name, "auto") == 0) {
        file.clear();
        for (const AutoFile& row : kAutoFiles)
            if (Holds(row, cp)) file = row.file;
        if (file.empty()) {
            GFX_PrintLog("No matching cpi file for codepage %i", cp);
            return KEYB_INVALID_CPFILE;
        }
    }
    FILE* f = KEYBLAYOUT_OpenFile(file.c_str());
    if (!f && !file.empty()) {
        char& last = file.back();
        if (last == 'I' || last == 'i' || last == 'X' || last == 'x') {
            // EGA3.CPI is retried as EGA3.CPX and the other way round, in the same letter case.
            last = last == 'I' ? 'X' : last == 'i' ? 'x' : last == 'X' ? 'I' : 'i';
            f = KEYBLAYOUT_OpenFile(file.c_str());
        }
    }
    if (!f) {
        // The page alone decides here, whatever name was asked for: auto with page 866 tries
        // EGA3.CPI, then EGA3.CPX, then the third built-in set.
        for (const BuiltIn& b : kBuiltIn)
            if (Holds(b, cp)) return ParseCpi(b.data, *b.size, cp) ? KEYB_OK : KEYB_INVALID_CPFILE;
        return KEYB_INVALID_CPFILE;
    }
    std::vector<uint8_t> data(BUFFER_SIZE + 1);
    data.resize(std::fread(data.data(), 1, data.size(), f));
    std::fclose(f);
    // The signature tests here and in PrepareCpx read the first five bytes.
    if (data.size() < 5) return KEYB_INVALID_CPFILE;
    if (data[0] == 0xFF && std::memcmp(data.data() + 1, "FONT", 4) == 0) {
        data.resize(std::min(data.size(), BUFFER_SIZE));
    } else if (!PrepareCpx(data)) {
        return KEYB_INVALID_CPFILE;
    }
    return ParseCpi(data.data(), data.size(), cp) ? KEYB_OK : KEYB_INVALID_CPFILE;
}

void KEYBLAYOUT_RestoreFonts() {
    // The fonts come back first, since the checksum and the reload both work from the ROM's new
    // content.
    INT10_RestoreRomFonts();
    INT10_FixRomChecksum();
    if (TextModeOnEgaVga()) INT10_ReloadModeFont();
}
