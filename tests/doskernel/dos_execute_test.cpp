// EXEC and program end: a guest parent on a mounted host directory runs a COM, an MZ program
// and a resident program through INT 21h 4Bh; loads in mode 1 show where images, stacks and
// relocations land; and the name parser of 29h.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "doskernel/dos.h"
#include "doskernel/dos_execute.h"
#include "doskernel/dos_fcb.h"
#include "doskernel/dos_memory.h"
#include "doskernel/drive_local.h"
#include "doskernel/hostdir_support.h"
#include "doskernel/kernel_support.h"
#include "machine/callback.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "processor/guest_run.h"

namespace {

constexpr uint16_t PSP = DosFixture::PSP_SEGMENT;

std::string GuestBinary(const char* name) {
    std::ifstream file(std::string(VELMOR_GUEST_DIR) + "/doskernel/exec/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), {});
}

uint16_t W(uint32_t linear) { return MEMORY_ReadWord(linear); }
uint32_t Linear(uint32_t far_pointer) { return (far_pointer >> 16) * 16 + (far_pointer & 0xffff); }

// The kernel's machine with C: on a scratch directory, and the fixture's PSP at 1000h made a
// real block of 1000h paragraphs that it owns, with the memory below it free again.
class ExecTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(MountHostAndOwnPspBlock(dir.Path())); }
    // INT 21h 4B01h (or another mode) from host code with the parameter block at DATA:0.
    DosRegs Exec(const char* name, uint8_t mode) {
        KernelFixture::PutData(0x200, std::string(name) + '\0');
        return k.Int21({.ax = static_cast<uint16_t>(0x4b00 | mode), .bx = 0, .dx = 0x200});
    }
    uint32_t Block(unsigned offset) const { return MEMORY_ReadDword(KernelFixture::DataLinear(static_cast<uint16_t>(offset))); }
    KernelFixture k;
    HostScratchDir dir;
};

TEST_F(ExecTest, ParentRunsComExeAndResidentProgramsFromTheHostDirectory) {
    dir.WriteFile("CHILD.COM", GuestBinary("child_com.bin"));
    dir.WriteFile("CHILD.EXE", GuestBinary("child_exe.bin"));
    dir.WriteFile("TSR.COM", GuestBinary("child_tsr.bin"));
    dir.WriteFile("TSR27.COM", GuestBinary("child_tsr27.bin"));
    dir.WriteFile("TSR0.COM", GuestBinary("child_tsr0.bin"));
    const std::string parent = GuestBinary("parent.bin");
    ASSERT_FALSE(parent.empty());
    StartComAtPsp(parent.data(), parent.size());
    ASSERT_TRUE(RunGuestUntilHalt(3000)) << "the parent did not come back to its end";
    const uint32_t r = (PSP << 4) + 0x300;
    ASSERT_EQ(W(r), 0x600d) << "error " << W(r);
    EXPECT_EQ(W(r + 2), 0x0021) << "the COM's return code, normal end";
    EXPECT_EQ(W(r + 4), 0x0042) << "the MZ program's";
    EXPECT_EQ(W(r + 6), 0x0307) << "ended resident";
    EXPECT_EQ(W(r + 8), W(r + 10)) << "both children gave all their memory back";
    EXPECT_EQ(W(r + 12), 0x0300) << "INT 27h ends resident";
    EXPECT_EQ(W(r + 14), 0x0300);
    EXPECT_EQ(KernelFixture::Row(0), " hello w1|HELLO   W1 EXE child")
        << "the tail and FCB reached the COM, and the relocated segment the MZ program's text";
    EXPECT_EQ(DOS_CurrentPsp(), PSP);

    // The resident programs keep their blocks, owned by themselves: 20h paragraphs as asked,
    // and never less than the PSP (27h) or six paragraphs (31h), so the free block behind them
    // stays off the PSP's saved vectors.
    std::vector<uint16_t> kept;
    for (uint16_t seg = 0x16f; MEMORY_ReadByte(seg << 4) == 'M';) {
        const uint16_t owner = W((seg << 4) + 1), size = W((seg << 4) + 3);
        if (owner == seg + 1) kept.push_back(size);
        seg = static_cast<uint16_t>(seg + size + 1);
    }
    EXPECT_EQ(kept, (std::vector<uint16_t>{0x1000, 0x20, 0x10, 0x06})) << "the parent and the three";
}

// MZ headers for mode 1 loads: the image, then the header's own fields.
std::string MzFile(uint16_t pages, uint16_t header_paras, uint16_t min_extra, uint16_t max_extra,
                   const std::vector<std::pair<uint16_t, uint16_t>>& relocs, const std::string& image) {
    std::string f(header_paras * 16u, '\0');
    if (f.size() < 28 + relocs.size() * 4) f.resize(28 + relocs.size() * 4);
    auto put = [&](size_t at, uint16_t v) {
        f[at] = static_cast<char>(v & 0xff);
        f[at + 1] = static_cast<char>(v >> 8);
    };
    f[0] = 'M';
    f[1] = 'Z';
    put(4, pages);
    put(6, static_cast<uint16_t>(relocs.size()));
    put(8, header_paras);
    put(0x0a, min_extra);
    put(0x0c, max_extra);
    put(0x0e, 0x20);      // SS
    put(0x10, 0x80);      // SP
    put(0x14, 0x10);      // IP
    put(0x16, 0x01);      // CS
    put(0x18, 28);
    for (size_t i = 0; i < relocs.size(); ++i) {
        put(28 + 4 * i, relocs[i].first);
        put(30 + 4 * i, relocs[i].second);
    }
    return f + image;
}

TEST_F(ExecTest, LoadOnlyPlacesImagesStacksAndRelocations) {
    // Image: 1000 bytes; words at 0 and 10h:4 are relocated.
    std::string image(1000, '\x11');
    image[0] = 0x34; image[1] = 0x12;
    image[0x104] = 0x00; image[0x105] = 0x20;
    dir.WriteFile("RELOC.EXE", MzFile(3, 3, 1, 1, {{0, 0}, {4, 0x10}}, image));
    const DosRegs r = Exec("C:\\RELOC.EXE", 1);
    ASSERT_FALSE(r.cf) << "error " << r.ax;
    const uint16_t child = DOS_CurrentPsp();
    ASSERT_NE(child, PSP);
    const uint16_t load = static_cast<uint16_t>(child + 0x10);
    EXPECT_EQ(W(load << 4), 0x1234 + load);
    EXPECT_EQ(W(((load + 0x10) << 4) + 4), 0x2000 + load);
    EXPECT_EQ(Block(0x12), static_cast<uint32_t>(load + 1) << 16 | 0x10) << "entry CS:IP";
    EXPECT_EQ(Block(0x0e), static_cast<uint32_t>(load + 0x20) << 16 | 0x7e) << "SS:SP, one word down";
    EXPECT_EQ(W(((load + 0x20) << 4) + 0x7e), 0xffff);
    // 3 pages less a 48-byte header is 1488 bytes: the block holds the image rounded up to
    // whole paragraphs, the extra paragraph and the PSP.
    EXPECT_EQ(W(((child - 1) << 4) + 3), (1488 + 15) / 16 + 1 + 16) << "block size in paragraphs";
}

TEST_F(ExecTest, MzSizesFromTheirHeaders) {
    const struct { const char* name; uint16_t pages, header, min_extra, max_extra; bool high; uint32_t image; } cases[] = {
        {"ZERO.EXE", 0, 2, 0, 0xffff, false, 480},    // 0 pages: one page less the header
        {"BIGHDR.EXE", 1, 0x40, 0, 0xffff, false, 0},  // a header larger than the image: no image
        {"HIGH.EXE", 2, 2, 0, 0, true, 992},           // min = max = 0: loaded at the top
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        dir.WriteFile(c.name, MzFile(c.pages, c.header, c.min_extra, c.max_extra, {}, std::string(2000, '\x5a')));
        DOS_SetCurrentPsp(PSP);
        uint16_t largest_before = 0xffff, probe = 0;
        DOS_AllocBlock(&probe, &largest_before);
        const DosRegs r = Exec((std::string("C:\\") + c.name).c_str(), 1);
        ASSERT_FALSE(r.cf) << "error " << r.ax;
        const uint16_t child = DOS_CurrentPsp();
        const uint16_t size = W(((child - 1) << 4) + 3);
        const uint16_t cs = static_cast<uint16_t>(Block(0x12) >> 16);
        const uint16_t load = static_cast<uint16_t>(cs - 1);
        if (c.high) {
            EXPECT_EQ(load, ((child + size) * 16u - c.image) / 16) << "at the top of its block";
        } else {
            EXPECT_EQ(load, child + 0x10);
        }
        if (c.image) {
            EXPECT_EQ(MEMORY_ReadByte((load << 4) + c.image - 1), 0x5a);
        }
        if (!c.high) {
            EXPECT_NE(MEMORY_ReadByte((load << 4) + c.image), 0x5a) << "nothing past the image";
        }
        DOS_FreeOwnerBlocks(child);
        for (uint32_t i = 0; i < 4096; ++i) MEMORY_WriteByte((load << 4) + i, 0);
    }
}

TEST_F(ExecTest, ComInASmallBlockKeepsItsStackInside) {
    dir.WriteFile("SMALL.COM", std::string(3000, '\x90'));
    // Leave no free block above 400h paragraphs.
    for (;;) {
        uint16_t seg = 0, largest = 0xffff;
        DOS_AllocBlock(&seg, &largest);
        if (largest <= 0x400) break;
        uint16_t take = static_cast<uint16_t>(largest - 0x400 - 1);
        ASSERT_TRUE(DOS_AllocBlock(&seg, &take));
    }
    const DosRegs r = Exec("C:\\SMALL.COM", 1);
    ASSERT_FALSE(r.cf) << "error " << r.ax;
    const uint16_t child = DOS_CurrentPsp();
    const uint16_t size = W(((child - 1) << 4) + 3);
    EXPECT_EQ(size, 0x400);
    EXPECT_EQ(Block(0x0e), static_cast<uint32_t>(child) << 16 | (size * 16u - 4)) << "SS:SP below the block's end";
    EXPECT_EQ(Block(0x12), static_cast<uint32_t>(child) << 16 | 0x100);
    EXPECT_EQ(W((static_cast<uint32_t>(child) << 4) + size * 16u - 2), 0) << "the zero word at the top of the block";
}

// With upper memory first (LH's strategy) a .COM gets the largest upper block when it fits there,
// and conventional memory otherwise; with low memory first it loads low.
TEST_F(ExecTest, ComTakesTheLargestUpperBlockWithUpperMemoryFirst) {
    ASSERT_TRUE(DOS_LinkUpperChain(1)) << "the machine has upper memory";
    const struct { uint32_t bytes; uint16_t strategy; bool upper; } cases[] = {
        {3000, 0x80, true},
        {3000, 0x81, true},
        {0xf800, 0x80, false},   // needs a full 64 KB, more than the upper block
        {3000, 0x00, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bytes) + " bytes, strategy " + std::to_string(c.strategy));
        dir.WriteFile("PROG.COM", std::string(c.bytes, '\x90'));
        DOS_SetCurrentPsp(PSP);
        ASSERT_TRUE(DOS_SetAllocStrategy(c.strategy));
        const DosRegs r = Exec("C:\\PROG.COM", 1);
        DOS_SetAllocStrategy(0);
        ASSERT_FALSE(r.cf) << "error " << r.ax;
        const uint16_t child = DOS_CurrentPsp();
        EXPECT_EQ(child >= 0xd001, c.upper) << std::hex << child;
        EXPECT_EQ(DOS_GetAllocStrategy(), 0) << "EXEC leaves the strategy as it was";
        if (c.upper) {
            EXPECT_EQ(MEMORY_ReadByte((child - 1) << 4), 'Z') << "the largest block, the last of the chain";
        }
        DOS_SetCurrentPsp(PSP);
        DOS_FreeOwnerBlocks(child);
    }
    DOS_LinkUpperChain(0);
}

TEST_F(ExecTest, EnvironmentBlockHoldsTheLongestProgramPath) {
    // A program path of 81 characters, and an environment of 13 bytes: 13 + 83 is a whole
    // number of paragraphs, but the copy, the word and the path with its zero take 97 bytes.
    std::string path, host;
    for (int i = 0; i < 8; ++i) {
        path += "D123456" + std::to_string(i) + "\\";
        host += "D123456" + std::to_string(i) + "/";
        dir.MakeDir(host);
    }
    dir.WriteFile(host + "AB.COM", std::string(16, '\xc3'));
    const std::string name = "C:\\" + path + "AB.COM";
    ASSERT_EQ(name.size(), 81u);
    uint16_t env = 0, paragraphs = 4;
    ASSERT_TRUE(DOS_AllocBlock(&env, &paragraphs));
    MEMORY_CopyFromHost(env << 4, "A=123456789\0\0", 13);
    MEMORY_WriteWord((PSP << 4) + 0x2c, env);
    const DosRegs r = Exec(name.c_str(), 1);
    ASSERT_FALSE(r.cf) << "error " << r.ax;
    const uint16_t child_env = W((DOS_CurrentPsp() << 4) + 0x2c);
    const uint16_t size = W(((child_env - 1) << 4) + 3);
    EXPECT_GE(size * 16u, 13u + 2 + 82);
    char copied[90] = {};
    MEMORY_CopyToHost((child_env << 4) + 15, copied, 83);
    EXPECT_EQ(std::string(copied), name);
    const uint8_t next = MEMORY_ReadByte(static_cast<uint32_t>(child_env + size) << 4);
    EXPECT_TRUE(next == 'M' || next == 'Z') << "the block behind the environment keeps its MCB";
}

TEST_F(ExecTest, RefusalsAndTheirCodes) {
    dir.WriteFile("EMPTY.COM", "");
    dir.WriteFile("TEN.COM", std::string(10, '\xc3'));
    EXPECT_EQ(Exec("C:\\EMPTY.COM", 1).ax, 5);
    EXPECT_EQ(Exec("C:\\NONE.COM", 1).ax, 2);
    EXPECT_EQ(Exec("C:\\TEN.COM", 2).ax, 11);
    // Too little memory: error 8, and the environment block made for it is given back.
    dir.WriteFile("HUGE.EXE", MzFile(1, 2, 0xa000, 0xa000, {}, std::string(480, '\x90')));
    uint16_t seg = 0, before = 0xffff, after = 0xffff;
    DOS_AllocBlock(&seg, &before);
    EXPECT_EQ(Exec("C:\\HUGE.EXE", 1).ax, 8);
    DOS_AllocBlock(&seg, &after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(DOS_CurrentPsp(), PSP);
    const DosRegs r = Exec("C:\\TEN.COM", 1);
    EXPECT_FALSE(r.cf) << "a 10-byte file loads as a COM program";
}

TEST_F(ExecTest, HandleTablesBeyondTwentyAreTheProgramsMemory) {
    uint16_t largest = 0xffff, seg = 0;
    DOS_AllocBlock(&seg, &largest);
    const DosRegs r = k.Int21({.ax = 0x6700, .bx = 30});
    ASSERT_FALSE(r.cf);
    const uint32_t table = MEMORY_ReadDword((PSP << 4) + 0x34);
    EXPECT_EQ(W((PSP << 4) + 0x32), 32);
    EXPECT_EQ(table & 0xffff, 0u);
    EXPECT_EQ(W((((table >> 16) - 1) << 4) + 1), PSP) << "a block the program owns";
    EXPECT_EQ(MEMORY_ReadByte(Linear(table) + 0), MEMORY_ReadByte((PSP << 4) + 0x18));
    EXPECT_EQ(MEMORY_ReadByte(Linear(table) + 25), 0xff);
    ASSERT_FALSE(k.Int21({.ax = 0x6700, .bx = 20}).cf);
    EXPECT_EQ(MEMORY_ReadDword((PSP << 4) + 0x34), static_cast<uint32_t>(PSP) << 16 | 0x18) << "back in the PSP";
    uint16_t after = 0xffff;
    DOS_AllocBlock(&seg, &after);
    EXPECT_EQ(after, largest) << "the table's block was given back";
    // Used again and again, nothing runs out.
    for (int i = 0; i < 200; ++i) {
        ASSERT_FALSE(k.Int21({.ax = 0x6700, .bx = 255}).cf);
        ASSERT_FALSE(k.Int21({.ax = 0x6700, .bx = 20}).cf);
    }
}

TEST(FcbParseName, FillsTheFcbFromText) {
    KernelFixture k;
    const struct { const char* text; uint8_t flags, result; uint16_t used; uint8_t drive; const char* name11; } cases[] = {
        {"*.TXT", 0, 1, 5, 0, "????????TXT"},
        {"X:FILE", 0, 0xff, 6, 0, "FILE       "},
        {";A.B", 1, 0, 4, 0, "A       B  "},
        {";A.B", 0, 0, 0, 0, "           "},
        {".", 0, 0, 1, 0, ".          "},
        {"  z:readme.txt rest", 0, 0, 14, 26, "README  TXT"},
        {"a?c.d*", 0, 1, 6, 0, "A?C     D??"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        for (unsigned i = 0; i < 16; ++i) MEMORY_WriteByte(KernelFixture::DataLinear(0x400) + i, 0x55);
        uint16_t used = 0;
        EXPECT_EQ(FCB_ParseName(KernelFixture::DATA_SEG, 0x400, c.flags, c.text, &used), c.result);
        EXPECT_EQ(used, c.used);
        EXPECT_EQ(MEMORY_ReadByte(KernelFixture::DataLinear(0x400)), c.drive);
        char name[12] = {};
        MEMORY_CopyToHost(KernelFixture::DataLinear(0x401), name, 11);
        EXPECT_STREQ(name, c.name11);
    }
    // Through INT 21h 29h: SI moves past what was used, also past a long run of blanks.
    KernelFixture::PutData(0x500, std::string(300, ' ') + "AB.C\0");
    const DosRegs r = k.Int21({.ax = 0x2900, .si = 0x500, .di = 0x400});
    EXPECT_EQ(r.ax & 0xff, 0);
    EXPECT_EQ(r.si, 0x500 + 304);
}

// With core "auto" the dynamic core takes over when a program sets CR0.PE, and the normal core
// is back once that program has ended: the child turns protected mode on, writes a port there,
// turns it off and ends with code 7; its parent sees the normal core again.
CpuCoreKind core_at_port = CORE_NONE;
bool dynamic_run_at_port = false;
void NoteCore(uint32_t, uint32_t, uint32_t) {
    core_at_port = CPU_CurrentCore();
    dynamic_run_at_port = cpu_core_run == CPU_CoreRunFunction(CORE_DYNAMIC);
}

TEST(ExecAutoCore, TheDynamicCoreRunsFromProtectedModeUntilTheProgramEnds) {
    KernelFixture k("[cpu]\ncore=auto\ncycles=fixed 3000\n");
    HostScratchDir dir;
    ASSERT_TRUE(MountHostAndOwnPspBlock(dir.Path()));
    // cli; mov eax,cr0; or al,1; mov cr0,eax; mov dx,300h; out dx,al; mov eax,cr0; and al,FEh;
    // mov cr0,eax; sti; mov ax,4C07h; int 21h
    dir.WriteFile("PM.COM", std::string("\xFA\x0F\x20\xC0\x0C\x01\x0F\x22\xC0\xBA\x00\x03\xEE\x0F\x20\xC0\x24\xFE"
                                        "\x0F\x22\xC0\xFB\xB8\x07\x4C\xCD\x21", 27));
    // The parent: EXEC C:\PM.COM with an empty tail, then AH=4Dh, CLI, HLT.
    std::string parent(0x50, '\0');
    const std::string code = std::string("\x8C\xC8\xA3\x24\x01\xA3\x28\x01\xA3\x2C\x01\xBB\x20\x01\xBA\x30\x01"
                                         "\xB8\x00\x4B\xCD\x21\x8C\xC8\x8E\xD8\xB4\x4D\xCD\x21\xFA\xF4", 32);
    parent.replace(0, code.size(), code);
    parent.replace(0x22, 2, std::string("\x40\x01", 2));   // tail at 140h
    parent.replace(0x26, 2, std::string("\x5C\x00", 2));   // FCBs at 5Ch and 6Ch
    parent.replace(0x2A, 2, std::string("\x6C\x00", 2));
    parent.replace(0x30, 10, std::string("C:\\PM.COM\0", 10));
    parent.replace(0x40, 2, std::string("\x00\x0D", 2));
    StartComAtPsp(parent.data(), parent.size());
    core_at_port = CORE_NONE;
    IO_SetWriteProcs(0x300, NoteCore, IO_WIDTH_ALL);
    ASSERT_TRUE(RunGuestUntilHalt(3000)) << "the parent did not come back to its end";
    IO_ClearWriteProcs(0x300, IO_WIDTH_ALL);
    EXPECT_EQ(guest_regs.eax & 0xFFFF, 0x0007u) << "the child's return code, normal end";
    EXPECT_EQ(core_at_port, CORE_DYNAMIC);
    EXPECT_TRUE(dynamic_run_at_port);
    EXPECT_EQ(CPU_CurrentCore(), CORE_NORMAL);
    EXPECT_EQ(cpu_state.halt.old_run, CPU_CoreRunFunction(CORE_NORMAL)) << "the core the HLT returns to";
}

}  // namespace
