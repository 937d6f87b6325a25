// The VESA BIOS on the three S3 machines: a guest program's controller and mode information
// blocks, byte by byte against blocks built here from the mode rows, and the functions'
// answers and refusals through INT 10h.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "machine/callback.h"
#include "video/bios/int10.h"
#include "video/bios/int10_support.h"
#include "video/vga.h"

namespace {

using VM = VideoMachine;
using Block = std::vector<uint8_t>;

// The type string starts the machine, and the flags steer what is expected of it. noLfb takes the
// linear buffer's attribute bit and address out of the mode blocks; oldVbe lowers the version to
// 1.2, drops modes above 11Fh and rules out the 512-byte controller block.
struct Machine { const char* type; bool noLfb, oldVbe; };
constexpr Machine kMachines[] = {{"svga_s3", false, false}, {"vesa_nolfb", true, false}, {"vesa_oldvbe", false, true}};
constexpr uint32_t MEMORY = 2 * 1024 * 1024;

// Low byte first. Bits of v above 15 are dropped, which Put32 relies on for its lower half. The
// caller keeps at + 1 inside the block.
void Put16(Block& b, size_t at, uint32_t v) {
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Block& b, size_t at, uint32_t v) {
    Put16(b, at, v);
    Put16(b, at + 2, v >> 16);
}
void PutText(Block& b, size_t at, const char* s) { std::memcpy(b.data() + at, s, std::strlen(s) + 1); }

// The depth as a mode block reports it. A kind without a case gives 0 and so a page of 0, by which
// ExpectedModeInfo would divide: a new kind among the listed rows needs its case here.
uint64_t BitsPerPixel(VideoModeKind k) {
    switch (k) {
    case VMK_LINEAR_4BPP: return 4;
    case VMK_LINEAR_8BPP: return 8;
    case VMK_LINEAR_15BPP: return 15;
    case VMK_LINEAR_16BPP: return 16;
    case VMK_LINEAR_32BPP: return 32;
    default: return 0;
    }
}
// 15-bit pixels fill 16 bits in memory, so page sizes and line lengths use this, while byte 19h of
// the mode block still says 15.
uint64_t StoredBits(VideoModeKind k) { return k == VMK_LINEAR_15BPP ? 16 : BitsPerPixel(k); }

// The modes the list must hold: rows above FFh whose page is smaller than the memory.
std::vector<const VideoModeEntry*> ListedRows(const Machine& m) {
    std::vector<const VideoModeEntry*> rows;
    for (const VideoModeEntry* r = INT10_ModesS3Vga; r->mode != INT10_MODE_END; ++r) {
        if (r->mode <= 0xFF || (m.oldVbe && r->mode > 0x11F)) continue;
        // 1024x768 at 32 bits takes 3,145,728 bytes and is left out, while 800x600 at 32 bits
        // would take 1,920,000 and stay. A page of exactly 2 MB is left out too.
        if (r->width * r->height * StoredBits(r->kind) / 8 >= MEMORY) continue;
        // Table order is kept, because the guest test pairs entry i of the BIOS list with element
        // i of this vector.
        rows.push_back(r);
    }
    return rows;
}

// Bytes that are not set below stay 0 and are compared as well, so a stray value in an unused
// field fails the test.
Block ExpectedModeInfo(const Machine& m, const VideoModeEntry& r) {
    Block b(256, 0);
    const VideoModeKind k = r.kind;
    // The page counts the four planes of a 4-bit mode together and is rounded down to a multiple
    // of 16 bytes.
    const uint64_t bpp = BitsPerPixel(k), page = (r.width * r.height * StoredBits(k) / 8) & ~15ull;
    const bool planar = k == VMK_LINEAR_4BPP;
    // 9Bh is 1Bh plus bit 7, the linear buffer, which planar modes and the noLfb machine lack. Bit
    // 0, mode supported, goes when the page exceeds the memory; rows from ListedRows are smaller,
    // so theirs stays set.
    Put16(b, 0x00, (planar || m.noLfb ? 0x1B : 0x9B) & (page > MEMORY ? ~1u : ~0u));
    b[0x02] = 0x07;
    Put16(b, 0x04, 64);
    Put16(b, 0x06, 64);
    Put16(b, 0x08, 0xA000);
    Put32(b, 0x0C, 0xF0000000u | CALLBACK_StubOffset(INT10_State.vesaCallbacks[0]));
    Put16(b, 0x10, static_cast<uint32_t>(planar ? r.width / 8 : r.width * StoredBits(k) / 8));   // L4: one plane
    Put16(b, 0x12, static_cast<uint32_t>(r.width));
    Put16(b, 0x14, static_cast<uint32_t>(r.height));
    b[0x16] = static_cast<uint8_t>(r.cellWidth);
    b[0x17] = static_cast<uint8_t>(r.cellHeight);
    b[0x18] = planar ? 4 : 1;
    b[0x19] = static_cast<uint8_t>(bpp);
    b[0x1A] = 1;
    b[0x1B] = planar ? 3 : bpp == 8 ? 4 : 6;
    // The count leaves out the first page: 640x480 at 8 bits gives 2097152 / 307200 = 6, so 5 is
    // stored. The test on MEMORY keeps the subtraction from going below 0.
    b[0x1D] = static_cast<uint8_t>(MEMORY < page ? 0 : MEMORY / page - 1);
    b[0x1E] = 1;
    // Pairs of width and lowest bit for red, green, blue and the spare bits. With 16 bits, red has
    // 5 bits from bit 11, green 6 from bit 5 and blue 5 from bit 0. Modes of 4 and 8 bits take no
    // set and keep zeros.
    const uint8_t masks[3][8] = {{5, 10, 5, 5, 5, 0, 1, 15}, {5, 11, 6, 5, 5, 0, 0, 0}, {8, 16, 8, 8, 8, 0, 8, 24}};
    const int set = bpp == 15 ? 0 : bpp == 16 ? 1 : bpp == 32 ? 2 : -1;
    if (set >= 0) std::memcpy(b.data() + 0x1F, masks[set], 8);
    Put32(b, 0x28, m.noLfb ? 0 : 0xC0000000u);
    return b;
}

// es:di is the buffer the guest passed. It matters only in the VBE2 form, whose text pointers lead
// back into that buffer; the shorter form points to the BIOS's own OEM text. The mode list stays
// in the BIOS in both.
Block ExpectedControllerInfo(const Machine& m, bool vbe2, uint16_t es, uint16_t di) {
    Block b(vbe2 ? 512 : 256, 0);
    std::memcpy(b.data(), "VESA", 4);
    Put16(b, 0x04, m.oldVbe ? 0x0102 : 0x0200);
    auto in = [&](uint32_t n) { return static_cast<uint32_t>(es) << 16 | static_cast<uint16_t>(di + n); };
    Put32(b, 0x06, vbe2 ? in(0x100) : INT10_State.vesaOem);
    Put32(b, 0x0E, INT10_State.vesaModeList);
    Put16(b, 0x12, MEMORY / 65536);
    if (vbe2) {
        Put16(b, 0x14, 0x0200);
        Put32(b, 0x16, in(0x118));
        Put32(b, 0x1A, in(0x130));
        Put32(b, 0x1E, in(0x14A));
        // The texts lie back to back with their closing zeros: 23 characters and a zero from 100h
        // end at 118h, and 25 and a zero from 130h end at 14Ah. A changed length moves the offsets
        // behind it.
        PutText(b, 0x100, "S3 Incorporated. Trio64");
        PutText(b, 0x118, "The Velmor Project Team");
        PutText(b, 0x130, "Velmor - The DOS Emulator");
        PutText(b, 0x14A, "Velmor 0.74");
    }
    return b;
}

uint32_t Phys(uint32_t far) { return (far >> 16) * 16 + (far & 0xFFFF); }

// Stops at the first wrong byte, so a shifted block gives one message instead of hundreds. The
// failure is not fatal, and the caller goes on to its next check.
void ExpectBytes(uint32_t at, const Block& want, const char* what) {
    for (size_t i = 0; i < want.size(); ++i)
        if (MEMORY_ReadByte(at + static_cast<uint32_t>(i)) != want[i]) {
            ADD_FAILURE() << what << ": byte " << std::hex << i << " is " << int(MEMORY_ReadByte(at + i)) << ", not "
                          << int(want[i]);
            return;
        }
}

TEST(VesaGuest, ControllerAndModeInformationMatchTheRows) {
    for (const Machine& mc : kMachines) {
        SCOPED_TRACE(mc.type);
        VM m(mc.type);
        // The fill covers 10000h to 3FFFFh, where the guest's blocks land, so a byte the BIOS did
        // not write still reads EEh. It has to come before the guest runs.
        std::memset(GuestMemoryBase + 0x10000, 0xEE, 0x30000);
        ASSERT_TRUE(LoadGuestProgram("video/svga/vesa_info.bin"));
        ASSERT_TRUE(RunGuestUntilHalt(1000));
        EXPECT_EQ(MEMORY_ReadWord(0x600), 0x004F);
        EXPECT_EQ(MEMORY_ReadWord(0x602), 0x004F);
        ExpectBytes(0x10000, ExpectedControllerInfo(mc, !mc.oldVbe, 0x1000, 0x0000), "4F00h with VBE2");
        ExpectBytes(0x10400, ExpectedControllerInfo(mc, false, 0x1000, 0x0400), "4F00h");
        EXPECT_EQ(MEMORY_ReadByte(0x10500), 0xEE) << "only 256 bytes without VBE2";
        if (mc.oldVbe) {
            EXPECT_EQ(MEMORY_ReadByte(0x10100), 0xEE) << "VBE 1.2 writes 256 bytes";
        }
        const uint32_t oem = Phys(INT10_State.vesaOem);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(GuestMemoryBase + oem)), "S3 Incorporated. Trio64");

        const std::vector<const VideoModeEntry*> rows = ListedRows(mc);
        const uint32_t list = Phys(INT10_State.vesaModeList);
        for (size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "mode " << std::hex << rows[i]->mode);
            // Result word i, block i and list entry i belong together. With a different mode in
            // the list the block would be held against the wrong row, hence the fatal check.
            ASSERT_EQ(MEMORY_ReadWord(list + 2 * static_cast<uint32_t>(i)), rows[i]->mode);
            EXPECT_EQ(MEMORY_ReadWord(0x700 + 2 * static_cast<uint32_t>(i)), 0x004F);
            ExpectBytes(0x20000 + 256 * static_cast<uint32_t>(i), ExpectedModeInfo(mc, *rows[i]), "4F01h");
        }
        EXPECT_EQ(MEMORY_ReadWord(list + 2 * static_cast<uint32_t>(rows.size())), 0xFFFF);
        EXPECT_EQ(MEMORY_ReadWord(0x604), 0x004F);
        // Bit 14 of the mode number, the linear buffer request, makes no difference here: the
        // block equals that of plain 101h.
        ExpectBytes(0x30000, ExpectedModeInfo(mc, *rows[1]), "4F01h with 4101h");   // rows[1]: mode 101h
        EXPECT_EQ(rows[1]->mode, 0x101);
        EXPECT_EQ(MEMORY_ReadWord(0x606), 0x014F) << "mode 13h has no VESA block";
        EXPECT_EQ(MEMORY_ReadByte(0x30100), 0xEE);
    }
}

}  // namespace

namespace {

// es comes before di here but after it in Int10Regs. Both default to 0, so a call that makes the
// BIOS read or write a buffer has to pass es, or it would work at 0000:0000.
Int10Regs Vesa(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0, uint16_t es = 0, uint16_t di = 0) {
    return CallInt10(Int10Regs{ax, bx, cx, dx, 0, di, es});
}

TEST(VesaFunctions, ModeSetGetModeAndRefusals) {
    {
        VM m("vesa_nolfb");
        EXPECT_EQ(Vesa(0x4F02, 0x4111).ax, 0x014F);
        EXPECT_EQ(INT10_ActiveMode->mode, 0x03) << "the mode is unchanged";
        EXPECT_EQ(Vesa(0x4F02, 0x0111).ax, 0x004F) << "the window is still there";
        EXPECT_EQ(Vesa(0x4F0A).ax, 0x004F);
    }
    {
        VM m("vesa_oldvbe");
        EXPECT_EQ(Vesa(0x4F0A).ax, 0x014F);
        EXPECT_EQ(Vesa(0x4F02, 0x0150).ax, 0x014F) << "modes above 11Fh are hidden";
    }
    {
        VM m("svga_et4000");
        EXPECT_EQ(Vesa(0x4F00, 0, 0, 0, 0x2000).ax, 0x4F00) << "no VESA BIOS without the S3";
    }
    VM m("svga_s3");
    EXPECT_EQ(Vesa(0x4F03).bx, 0x0003) << "after a BIOS mode set, the BIOS mode";
    EXPECT_EQ(Vesa(0x4F02, 0x4101).ax, 0x004F);
    EXPECT_EQ(INT10_ActiveMode->mode, 0x101);
    EXPECT_EQ(VGA_Adapter.lfb.address, 0xC0000000u);
    const Int10Regs get = Vesa(0x4F03);
    EXPECT_EQ(get.ax, 0x004F);
    EXPECT_EQ(get.bx, 0x4101);
    EXPECT_EQ(Vesa(0x4F02, 0x0118).ax, 0x014F) << "1024x768 at 32 bits needs 3 MB";
    // Before the refusal the answer was 4101h, the number as it was set. Now it comes from the
    // active mode's row, which has no linear buffer bit.
    EXPECT_EQ(Vesa(0x4F03).bx, 0x0101) << "the refused set cleared the VESA mode: the row's number";
    EXPECT_EQ(Vesa(0x4F08, 0, 0, 0).ax, 0x4F00) << "AL = 0, AH unchanged";
    EXPECT_EQ(Vesa(0x4F0B).ax, 0x4F00);
    EXPECT_EQ(Vesa(0x4F01, 0, 0x0100, 0, 0x2000).ax, 0x004F);
    EXPECT_EQ(Vesa(0x4F01, 0, 0x0118, 0, 0x2000).ax, 0x014F) << "a mode the memory cannot hold";
    EXPECT_EQ(Vesa(0x4F01, 0, 0x0120, 0, 0x2000).ax, 0x014F) << "no such row";
    EXPECT_EQ(Vesa(0x4F04, 0, 0x0000).ax, 0x014F);
    const Int10Regs size = Vesa(0x4F04, 0, 0x000F);
    EXPECT_EQ(size.ax, 0x004F);
    EXPECT_EQ(size.bx, INT10_VideoStateSize(0x0F));
    EXPECT_EQ(Vesa(0x4F04, 0, 0x0008, 0x0001, 0x2000).ax, 0x014F) << "the S3 block alone";
    EXPECT_EQ(Vesa(0x4F04, 0, 0x000F, 0x0003).ax, 0x014F);
}

TEST(VesaFunctions, WindowScanLengthAndDisplayStart) {
    VM m("svga_s3");
    ASSERT_EQ(Vesa(0x4F02, 0x0101).ax, 0x004F);
    EXPECT_EQ(Vesa(0x4F05, 0x0001, 0, 3).ax, 0x014F) << "window B";
    EXPECT_EQ(Vesa(0x4F05, 0x0000, 0, 32).ax, 0x014F) << "past 2 MB";
    EXPECT_EQ(Vesa(0x4F05, 0x0000, 0, 31).ax, 0x004F);
    EXPECT_EQ(CrtcReadAt(0x3D4, 0x6A), 0x1F);
    EXPECT_EQ(VGA_Adapter.banks.writeOffset, 31u * 65536);
    const Int10Regs window = Vesa(0x4F05, 0x0100, 0, 0x7777);
    EXPECT_EQ(window.ax, 0x004F);
    EXPECT_EQ(window.dx, 31);
    EXPECT_EQ(Vesa(0x4F05, 0x0200).ax, 0x0105) << "AL stays";

    // 641 pixels are rounded up to units of 8 bytes: offset 81, so 648 bytes and, at 8 bits, 648
    // pixels. 2097152 / 648 leaves 3236 whole lines.
    const Int10Regs scan = Vesa(0x4F06, 0x0000, 641);
    EXPECT_EQ(scan.ax, 0x004F);
    EXPECT_EQ(VGA_Adapter.regs.offset, 81u);
    EXPECT_EQ(scan.bx, 648);
    EXPECT_EQ(scan.cx, 648);
    EXPECT_EQ(scan.dx, 3236);
    const Int10Regs bytes = Vesa(0x4F06, 0x0002, 1280);
    EXPECT_EQ(bytes.bx, 1280);
    EXPECT_EQ(VGA_Adapter.regs.offset, 160u);
    const Int10Regs most = Vesa(0x4F06, 0x0003);
    EXPECT_EQ(most.bx, 4096);
    EXPECT_EQ(most.cx, 4096);
    EXPECT_EQ(most.dx, 512);
    EXPECT_EQ(Vesa(0x4F06, 0x0004).ax, 0x014F);
    const Int10Regs zero = Vesa(0x4F06, 0x0000, 0);
    EXPECT_EQ(zero.ax, 0x004F);
    EXPECT_EQ(zero.dx, 0) << "a zero scan length divides nothing";
    // Asked while the scan length is still 0, so reading the start has to cope with that as well.
    // The length of 640 must not be set before this line.
    EXPECT_EQ(Vesa(0x4F07, 0x0001).ax, 0x004F);

    Vesa(0x4F06, 0x0000, 640);
    EXPECT_EQ(Vesa(0x4F07, 0x0000, 3, 10).ax, 0x004F);
    EXPECT_EQ(VGA_Adapter.regs.displayStart, 1600u);
    EXPECT_EQ(VGA_Adapter.attr.hPelPanning, 6);
    const Int10Regs start = Vesa(0x4F07, 0x0001);
    EXPECT_EQ(start.ax, 0x004F);
    EXPECT_EQ(start.bx & 0xFF00, 0);
    EXPECT_EQ(start.cx, 3);
    EXPECT_EQ(start.dx, 10);
    EXPECT_EQ(Vesa(0x4F07, 0x0002).ax, 0x0107) << "AL stays";
    ASSERT_EQ(Vesa(0x4F02, 0x0111).ax, 0x004F);
    EXPECT_EQ(Vesa(0x4F07, 0x0080, 2, 1).ax, 0x004F);
    // At 16 bits, pixel 2 is 4 bytes in and a line takes 1280, so byte 1284 gives a start of 321.
    EXPECT_EQ(VGA_Adapter.regs.displayStart, (2u * 2 + 1280) / 4);
    EXPECT_EQ(Vesa(0x4F07, 0x0001).ax, 0x014F) << "the start is read back only in 256 colours";
}

TEST(VesaFunctions, PaletteAndProtectedModeTable) {
    VM m("svga_s3");
    ASSERT_EQ(Vesa(0x4F02, 0x0101).ax, 0x004F);
    const uint8_t entries[8] = {0x01, 0x02, 0x03, 0xAA, 0x3F, 0x20, 0x10, 0xBB};   // blue, green, red, pad
    for (uint32_t i = 0; i < 8; ++i) MEMORY_WriteByte(0x20000 + i, entries[i]);
    const auto before = VM::DacRead(250);
    // Ten entries from 250 would run to 259, past the last entry, 255. The whole call is refused,
    // the six entries that would fit included.
    EXPECT_EQ(Vesa(0x4F09, 0x0000, 10, 250, 0x2000).ax, 0x014F);
    EXPECT_EQ(VM::DacRead(250), before) << "a refused set writes nothing";
    EXPECT_EQ(Vesa(0x4F09, 0x0000, 2, 254, 0x2000).ax, 0x004F);
    EXPECT_EQ(VM::DacRead(254), (std::array<uint8_t, 3>{0x03, 0x02, 0x01}));
    EXPECT_EQ(VM::DacRead(255), (std::array<uint8_t, 3>{0x10, 0x20, 0x3F}));
    for (uint32_t i = 0; i < 8; ++i) MEMORY_WriteByte(0x20100 + i, 0xCC);
    EXPECT_EQ(Vesa(0x4F09, 0x0001, 2, 254, 0x2000, 0x0100).ax, 0x004F);
    // The fourth byte of an entry is padding: reading leaves the CCh there and does not write a 0.
    const uint8_t back[8] = {0x01, 0x02, 0x03, 0xCC, 0x3F, 0x20, 0x10, 0xCC};
    for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(MEMORY_ReadByte(0x20100 + i), back[i]) << i;
    EXPECT_EQ(Vesa(0x4F09, 0x0002, 1, 0, 0x2000).ax, 0x0109);

    const Int10Regs table = Vesa(0x4F0A, 0x0000);
    EXPECT_EQ(table.ax, 0x004F);
    EXPECT_EQ(table.es, 0xC000);
    const uint32_t at = 0xC0000 + table.di;
    // The table opens with four words: the offsets of the window, display start and palette
    // routines, then a 0. The first routine follows these 8 bytes directly, and CX has to reach
    // beyond the start of the last one.
    EXPECT_EQ(MEMORY_ReadWord(at), 0x0008);
    const uint16_t startCode = MEMORY_ReadWord(at + 2), paletteCode = MEMORY_ReadWord(at + 4);
    EXPECT_GT(startCode, 8);
    EXPECT_GT(paletteCode, startCode);
    EXPECT_EQ(MEMORY_ReadWord(at + 6), 0x0000);
    EXPECT_GT(table.cx, paletteCode);
    const uint16_t codes[3] = {0x0008, startCode, paletteCode};
    for (uint16_t bl = 1; bl <= 3; ++bl) {
        const Int10Regs entry = Vesa(0x4F0A, bl);
        EXPECT_EQ(entry.ax, 0x004F);
        EXPECT_EQ(entry.cx, 16);
        EXPECT_EQ(entry.es, 0xC000);
        EXPECT_EQ(entry.di, table.di + codes[bl - 1]);
        EXPECT_EQ(MEMORY_ReadByte(0xC0000 + entry.di), 0xFE) << "a callback stub";
    }
    EXPECT_EQ(Vesa(0x4F0A, 0x0004).ax, 0x014F);
}

}  // namespace

namespace {

// Mode 101h drawn by a guest through INT 10h banks, the window function and, from protected
// mode, the linear frame buffer and the protected-mode entry points: the frame shows memory
// from the second row on (the display start moved one row), the AAh bytes at 40000h, and
// entry 7 in the colour set through the palette entry point.
TEST(VesaGuest, Mode101DrawnThroughBanksWindowFunctionAndLinearBuffer) {
    VM m("svga_s3");
    ASSERT_TRUE(LoadGuestProgram("video/svga/vesa_draw.bin"));
    ASSERT_TRUE(RunGuestUntilHalt(2000));
    EXPECT_EQ(VGA_Adapter.banks.writeNumber, 4);
    auto memory = [](uint64_t offset) -> uint8_t {
        if (offset >= 0x40000 && offset < 0x40100) return 0xAA;
        const uint64_t x = offset % 640, y = offset / 640;
        return y < 480 ? static_cast<uint8_t>(x ^ (3 * y)) : 0;
    };
    // Only the second frame is compared, so one that was already under way at the guest's last
    // change does not count.
    VM::NextFrame();
    const SinkFrame& f = VM::NextFrame();
    ASSERT_EQ(f.width, 640u);
    ASSERT_EQ(f.lines.size(), 480u);
    ASSERT_EQ(f.bpp, 8u);
    // The last line shows row 480, which lies below the drawn pattern and has to be 0.
    for (uint64_t y = 0; y < 480; ++y)
        for (uint64_t x = 0; x < 640; ++x)
            ASSERT_EQ(f.lines[y][x], memory((y + 1) * 640 + x)) << "pixel " << x << "," << y;
    EXPECT_EQ(VM::DacRead(7), (std::array<uint8_t, 3>{0x15, 0x00, 0x3F}));
    EXPECT_EQ(video_sink->palette[7], Widen(0x15, 0x00, 0x3F));
}

}  // namespace

namespace {

// Modes 105h (1024x768, 256 colours) and 114h (800x600, 65536 colours) written through the
// linear frame buffer, and mode 101h panned with 4F07h: the frames show video memory from the
// start the function set, the pixel panning included.
TEST(VesaFrames, LinearBufferModesAndPanning) {
    struct Case { uint16_t mode; uint64_t width, height, bytes; uint16_t panX, panY; };
    const Case cases[] = {{0x105, 1024, 768, 1, 0, 0}, {0x114, 800, 600, 2, 0, 0}, {0x101, 640, 480, 1, 3, 10},
                          {0x101, 640, 480, 1, 6, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << std::hex << c.mode << std::dec << " start " << c.panX << "," << c.panY);
        VM m("svga_s3");
        ASSERT_EQ(Vesa(0x4F02, static_cast<uint16_t>(0x4000 | c.mode)).ax, 0x004F);
        // One line more than the shifted picture is filled, because with panX above 0 the last
        // line shown ends in the row after it.
        const uint64_t line = c.width * c.bytes, total = line * (c.height + c.panY + 1);
        // i * 13 alone repeats every 256 bytes, which would make the 1024-byte lines of mode 105h
        // identical and hide a wrong start line. The slow second term tells them apart.
        auto byteAt = [](uint64_t i) { return static_cast<uint8_t>(i * 13 + i / 4099); };
        for (uint64_t i = 0; i < total; i += 4)
            MEMORY_WriteDword(static_cast<uint32_t>(0xC0000000u + i),
                              byteAt(i) | byteAt(i + 1) << 8 | byteAt(i + 2) << 16 | static_cast<uint32_t>(byteAt(i + 3)) << 24);
        if (c.panX || c.panY) {
            ASSERT_EQ(Vesa(0x4F07, 0x0000, c.panX, c.panY).ax, 0x004F);
        }
        VM::NextFrame();
        const SinkFrame& f = VM::NextFrame();
        ASSERT_EQ(f.width, c.width);
        ASSERT_EQ(f.lines.size(), c.height);
        const uint64_t first = c.panY * line + c.panX * c.bytes;
        for (uint64_t y = 0; y < c.height; ++y)
            for (uint64_t b = 0; b < line; ++b)
                ASSERT_EQ(f.lines[y][b], byteAt(first + y * line + b)) << "line " << y << " byte " << b;
    }
}

}  // namespace
