// The kernel's structures in guest memory, byte for byte, and the INT 2Fh chain with its file
// table entries and the small interrupts around it.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/kernel_support.h"
#include "processor/cpu.h"

namespace {

// Checks the kernel's tables at the addresses where guest programs look for them, and the
// interrupt handlers that answer from those tables. Each test gets a newly built kernel from its
// fixture, and reads guest memory directly or calls a handler with a DosRegs and compares the
// registers that come back. The tables point at one another through far pointers, so the tests
// check both the pointer and what lies at its target. Several structures sit close together, which
// is why some tests take snapshots of the neighbours and compare them after a handler has written.
std::string Text(uint32_t phys, size_t n) {
    std::string s(n, '\0');
    MEMORY_CopyToHost(phys, s.data(), n);
    return s;
}
// Segment * 16 + offset: 0xc81b0102 is c81b:0102, which is 0xc81b0 + 0x102 = 0xc82b2.
uint32_t Phys(uint32_t far) { return (far >> 16) * 16 + (far & 0xffff); }

class Tables : public ::testing::Test {
protected:
    KernelFixture k_;
};

TEST_F(Tables, ListOfListsDevicesAndDataArea) {
    // Segment 80h, offset 26h. Fields in front of the list are reached with a negative offset or
    // from 0x800.
    const uint32_t lol = 0x800 + 0x26;
    EXPECT_EQ(MEMORY_ReadWord(lol - 2), 0x016f) << "first MCB";
    EXPECT_EQ(MEMORY_ReadDword(lol + 0x22), 0x00a00000u) << "NUL links to the CON header";
    EXPECT_EQ(MEMORY_ReadWord(lol + 0x26), 0x8004) << "NUL attributes";
    EXPECT_EQ(Text(lol + 0x2c, 8), "NUL     ");
    EXPECT_EQ(MEMORY_ReadDword(lol + 0x04), 0x008000ccu) << "first file table";
    EXPECT_EQ(MEMORY_ReadDword(lol + 0x16), 0x01080000u) << "current-directory structure";
    EXPECT_EQ(MEMORY_ReadWord(lol + 0x10), 0x0200);
    EXPECT_EQ(MEMORY_ReadWord(lol + 0x3f), 50);
    EXPECT_EQ(MEMORY_ReadWord(lol + 0x41), 50);
    EXPECT_EQ(MEMORY_ReadWord(lol + 0x66), 0xffff) << "no upper-memory chain yet";
    EXPECT_EQ(MEMORY_ReadDword(lol + 0x00), 0xffffffffu) << "the first DPB is left unset";
    EXPECT_EQ(MEMORY_ReadWord(0x800 + 0x04), 1);
    // Pages are 4 KB, so this is the memory above the first megabyte, in KB.
    EXPECT_EQ(MEMORY_ReadWord(0x800 + 0x6b), MEMORY_PageCount() * 4 - 1024);

    // The first dword of a device header links to the next one, and its name starts at offset 10.
    EXPECT_EQ(Text(Phys(MEMORY_ReadDword(0xa00)) + 10, 8), "AUX     ") << "CON links to AUX";
    EXPECT_EQ(MEMORY_ReadWord(0xa04), 0x8013);
    EXPECT_EQ(Text(0xa0a, 8), "CON     ");
    for (uint32_t o : {0x0au, 0x1au, 0x2au}) EXPECT_EQ(Text(0xa80 + o, 4), "CON ");
    // The length is given because the string contains a NUL, where the constructor would otherwise
    // stop.
    EXPECT_EQ(Text(0x1080, 4), std::string("C:\\\0", 4));

    EXPECT_EQ(MEMORY_ReadByte(0xb20 + 2), 0xff);
    EXPECT_EQ(MEMORY_ReadWord(0xb20 + 0x10), DosFixture::PSP_SEGMENT) << "current PSP";
    EXPECT_EQ(MEMORY_ReadByte(0xb20 + 0x16), 25) << "Z: at start";

    // 5D06h points at the data area.
    DosRegs r;
    r.ax = 0x5d06;
    r = k_.Int21(r);
    // Segment b2h is linear 0xb20, the area read directly above.
    EXPECT_EQ(r.ds, 0xb2);
    EXPECT_EQ(r.si, 0);
    EXPECT_EQ(r.cx, 0x80);
}

TEST_F(Tables, FileTableBlocksStayInFrontOfTheConHeader) {
    const uint32_t first = 0x800 + 0xcc;
    EXPECT_EQ(MEMORY_ReadWord(first + 4), DOS_SFT_FIRST_COUNT);
    // A block is a 6-byte header, a far link and an entry count, followed by its entries. The CON
    // header starts at 0xa00, so an entry too many would overwrite it.
    EXPECT_LE(first + 6 + DOS_SFT_FIRST_COUNT * DOS_SFT_ENTRY_SIZE, 0xa00u);
    const uint32_t second_far = MEMORY_ReadDword(first);
    const uint32_t second = Phys(second_far);
    EXPECT_GE(second >> 4, 0xc800u);
    EXPECT_LT(second >> 4, 0xd000u);
    EXPECT_EQ(MEMORY_ReadWord(second + 4), DOS_SFT_SECOND_COUNT);
    EXPECT_EQ(MEMORY_ReadDword(second), 0x00a60000u);
    EXPECT_EQ(MEMORY_ReadDword(0xa60), 0xffffffffu) << "the chain ends at the fixed second place";
    EXPECT_EQ(MEMORY_ReadWord(0xa64), 0);
    EXPECT_LE(DOS_SFT_FIRST_COUNT + DOS_SFT_SECOND_COUNT, 16u);
    // Every entry lies inside its block.
    for (unsigned n = 0; n < 16; ++n) {
        SCOPED_TRACE(n);
        const uint32_t e = Phys(DOS_SftEntryPointer(n));
        // Entry numbers run on from the first block into the second, where they are counted from
        // that block's own start.
        if (n < DOS_SFT_FIRST_COUNT) EXPECT_EQ(e, first + 6 + DOS_SFT_ENTRY_SIZE * n);
        else EXPECT_EQ(e, second + 6 + DOS_SFT_ENTRY_SIZE * (n - DOS_SFT_FIRST_COUNT));
    }
}

TEST_F(Tables, PrivateAreaHoldsTheTablesInOrder) {
    // The mouse driver's paragraph first, then 63 paragraphs of tables, then the second file
    // table block.
    EXPECT_EQ(DOS_MediaIdTable(), 0xc8010000u);
    EXPECT_EQ(dos.tables.temp_dta, 0xc8050000u);
    EXPECT_EQ(dos.tables.temp_dta_fcb_delete, 0xc8090000u);
    EXPECT_EQ(dos.tables.dbcs, 0xc80d0000u);
    EXPECT_EQ(dos.tables.filename_chars, 0xc8190000u);
    EXPECT_EQ(dos.tables.collating, 0xc81b0000u);
    EXPECT_EQ(dos.tables.upcase, 0xc81b0102u);
    EXPECT_EQ(MEMORY_ReadDword(0x800 + 0x40), 0xc8340000u) << "FCB table";
    EXPECT_EQ(dos.dpb_segment, 0xc838);
    EXPECT_EQ(MEMORY_ReadDword(0x800 + 0x6d), 0xc83a0000u) << "disk buffer header";
    EXPECT_EQ(MEMORY_ReadDword(0x800 + 0xcc), 0xc8400000u) << "second file table block";
    // Then the device headers behind CON, with their drivers' code: 15 paragraphs.
    const uint16_t chain = 0xc840 + (6 + DOS_SFT_SECOND_COUNT * DOS_SFT_ENTRY_SIZE + 15) / 16;
    EXPECT_EQ(MEMORY_ReadDword(0xa00), static_cast<uint32_t>(chain) << 16);
    // This call allocates, so it shows where the next free paragraph is only as long as nothing in
    // the test has allocated before it.
    EXPECT_EQ(DOS_AllocPrivate(2), chain + 15);

    EXPECT_EQ(MEMORY_ReadWord(0xc8340), 0xffff);
    EXPECT_EQ(MEMORY_ReadWord(0xc8344), 100);
    for (unsigned d = 0; d < 26; ++d) EXPECT_EQ(MEMORY_ReadByte(0xc8380 + d), d);
    EXPECT_EQ(MEMORY_ReadWord(0xc81b0), 0x100);
    // The table is a length word and then one byte per character, so the entry for 61h is at 2 +
    // 61h. It maps each checked character to itself.
    EXPECT_EQ(MEMORY_ReadByte(0xc81b0 + 2 + 0x61), 0x61);
    // 2 + 256 = 258 = 102h, right behind the collating table, which agrees with the upcase pointer
    // c81b:0102 above. Its 80h entries start at character 80h, so entry 5 holds 85h.
    EXPECT_EQ(MEMORY_ReadWord(0xc81b0 + 258), 0x80);
    EXPECT_EQ(MEMORY_ReadByte(0xc81b0 + 260 + 5), 0x85);
    EXPECT_EQ(MEMORY_ReadWord(0xc83a0), 0xffff);
    EXPECT_EQ(MEMORY_ReadByte(0xc83a0 + 0x0a), 1);
    EXPECT_EQ(MEMORY_ReadDword(0xc83a0 + 0x0d), 0xffffffffu);

    // 1Fh and 32h point DS:BX at the drive's byte of the table.
    k_.Mount(2);
    DosRegs r;
    r.ax = 0x3200;
    // DX counts drives from 1 while the table counts from 0: 3 is C:, whose byte is at offset 2.
    r.dx = 3;
    r = k_.Int21(r);
    EXPECT_EQ(r.ax & 0xff, 0);
    EXPECT_EQ(r.ds, 0xc838);
    EXPECT_EQ(r.bx, 2);
    r = DosRegs{};
    r.ax = 0x3200;
    r.dx = 5;   // E: is not mounted
    EXPECT_EQ(k_.Int21(r).ax & 0xff, 0xff);
    // A number past Z: gets the same answer as a drive that is not mounted.
    r.dx = 40;
    EXPECT_EQ(k_.Int21(r).ax & 0xff, 0xff);
}

// The chain takes a plain function pointer, which cannot carry state, so the handler reports
// through this global. The test resets it before use.
bool taken_4300 = false;
bool XmsLike() {
    // Returning false leaves the call to the other handlers, and true ends the search.
    if ((guest_regs.eax & 0xffff) != 0x4300) return false;
    taken_4300 = true;
    // Only AL is replaced, so 4300h comes back as 4380h.
    guest_regs.eax = (guest_regs.eax & ~0xffu) | 0x80;
    return true;
}

TEST_F(Tables, MultiplexChainAndDefaults) {
    DosRegs in;
    in.ax = 0x1234;
    in.bx = 0x1111;
    in.cx = 0x2222;
    in.dx = 0x3333;
    in.si = 0x4444;
    in.di = 0x5555;
    DosRegs r = k_.Call(&DOS_Int2fDispatch, in);
    EXPECT_EQ(r.ax, 0x1234);
    EXPECT_EQ(r.bx, 0x1111);
    EXPECT_EQ(r.cx, 0x2222);
    EXPECT_EQ(r.dx, 0x3333);
    EXPECT_EQ(r.si, 0x4444);
    EXPECT_EQ(r.di, 0x5555);
    EXPECT_TRUE(r.cf) << "the frame is left alone";

    in.ax = 0x4300;
    EXPECT_EQ(k_.Call(&DOS_Int2fDispatch, in).ax, 0x4300) << "nobody answers before the handler exists";
    DOS_AddInt2fHandler(&XmsLike);
    taken_4300 = false;
    EXPECT_EQ(k_.Call(&DOS_Int2fDispatch, in).ax, 0x4380);
    EXPECT_TRUE(taken_4300);
    DOS_RemoveInt2fHandler(&XmsLike);
    // Removing a handler that is no longer registered must leave the chain as it is.
    DOS_RemoveInt2fHandler(&XmsLike);
    EXPECT_EQ(k_.Call(&DOS_Int2fDispatch, in).ax, 0x4300);

    in.ax = 0x4a01;
    r = k_.Call(&DOS_Int2fDispatch, in);
    EXPECT_EQ(r.bx, 0);
    EXPECT_EQ(r.es, 0xffff);
    EXPECT_EQ(r.di, 0xffff);
    in = DosRegs{};
    in.ax = 0x1607;
    in.bx = 0x15;
    in.cx = 0;
    r = k_.Call(&DOS_Int2fDispatch, in);
    EXPECT_EQ(r.cx, 1);
    EXPECT_EQ(r.es, 0x50);
    EXPECT_EQ(r.bx, 0x60);
    // Only CX = 0 is answered with a pointer. Any other value passes through unchanged.
    in.cx = 9;
    EXPECT_EQ(k_.Call(&DOS_Int2fDispatch, in).cx, 9);

    // The vectors reach the chain.
    EXPECT_EQ(MEMORY_ReadDword(0x2f * 4) >> 16, 0xf000u);
    EXPECT_EQ(MEMORY_ReadDword(0x2a * 4) >> 16, 0xf000u);
}

TEST_F(Tables, FileTableEntriesAreWrittenInsideTheirBlocks) {
    MemoryDrive* c = k_.Mount(2);
    c->files["REPORT.TXT"] = {"0123456789", DOS_ATTR_ARCHIVE, 0, 0};
    c->files["NOEXT"] = {"x", DOS_ATTR_ARCHIVE, 0, 0};
    // Handles 0-2 are CON (system files 0-2); open files up to system file 10.
    std::vector<uint16_t> handles;
    // The eight opens fill system files 3 to 10, so handles[2] is system file 5 and the last one,
    // NOEXT, is 10.
    for (int i = 0; i < 8; ++i) {
        uint16_t h = 0;
        ASSERT_TRUE(DOS_OpenPath(i == 7 ? "C:\\NOEXT" : "C:\\REPORT.TXT", 0, &h));
        handles.push_back(h);
    }
    uint32_t pos = 4;
    ASSERT_TRUE(DOS_SeekHandle(handles[2], &pos, 0));   // system file 5
    ASSERT_NE(FileTable[5], nullptr);
    FileTable[5]->time = 0x1234;
    FileTable[5]->date = 0x5678;
    // Snapshots of what lies around the file table, taken before any entry is written.
    const std::string con_header = Text(0xa00, 18), sda = Text(0xb20, 26), con_strings = Text(0xa80, 0x30);

    for (uint16_t bx : {5, 10, 8, 15}) {
        SCOPED_TRACE(bx);
        DosRegs in;
        in.ax = 0x1216;
        in.bx = bx;
        const DosRegs r = k_.Call(&DOS_Int2fDispatch, in);
        EXPECT_FALSE(r.cf);
        if (bx == 15) {
            EXPECT_EQ(r.ax, 0x1216) << "an empty slot answers nothing more";
            continue;
        }
        EXPECT_EQ(r.ax, 0xc000);
        // The handler returns the entry's address in ES:DI, which must be the place
        // DOS_SftEntryPointer gives for that number.
        const uint32_t entry = static_cast<uint32_t>(r.es) * 16 + r.di;
        EXPECT_EQ(entry, Phys(DOS_SftEntryPointer(bx)));
        EXPECT_EQ(MEMORY_ReadByte(entry), 1) << "one handle refers to it";
        // Names are stored as 8 + 3 characters padded with blanks, without the dot.
        EXPECT_EQ(Text(entry + 0x20, 11), bx == 10 ? "NOEXT      " : "REPORT  TXT");
        if (bx == 5) {
            EXPECT_EQ(MEMORY_ReadWord(entry + 0x05), 0x42);
            EXPECT_EQ(MEMORY_ReadWord(entry + 0x0d), 0x1234);
            EXPECT_EQ(MEMORY_ReadWord(entry + 0x0f), 0x5678);
            // The ten bytes of REPORT.TXT, followed by the position set by the seek above.
            EXPECT_EQ(MEMORY_ReadDword(entry + 0x11), 10u);
            EXPECT_EQ(MEMORY_ReadDword(entry + 0x15), 4u);
        }
    }
    EXPECT_EQ(Text(0xa00, 18), con_header) << "the CON header is intact";
    EXPECT_EQ(Text(0xa80, 0x30), con_strings);
    EXPECT_EQ(Text(0xb20, 26), sda) << "the swappable data area is intact";
    pos = 0;
    // Moving by 0 from the current position only reports it.
    ASSERT_TRUE(DOS_SeekHandle(handles[2], &pos, 1));
    EXPECT_EQ(pos, 4u) << "the position is put back";

    DosRegs in;
    in.ax = 0x1216;
    // 100 is a valid number with no file behind it, so nothing is answered and no memory changes.
    // 200 is outside the table and sets carry.
    in.bx = 100;
    const std::string before = Text(0x800, 0x400);
    DosRegs r = k_.Call(&DOS_Int2fDispatch, in);
    EXPECT_FALSE(r.cf);
    EXPECT_EQ(r.ax, 0x1216);
    EXPECT_EQ(Text(0x800, 0x400), before);
    in.bx = 200;
    r = k_.Call(&DOS_Int2fDispatch, in);
    EXPECT_TRUE(r.cf);
    EXPECT_EQ(r.ax, 0x1216);
}

TEST_F(Tables, AbsoluteDiskReadsAgreeWithTheDriveAndWritesFail) {
    k_.Mount(2);
    DosRegs in;
    in.ax = 0x3600;
    in.dx = 3;
    const DosRegs space = k_.Int21(in);
    ASSERT_NE(space.ax, 0xffff);

    // A filler that is neither zero nor boot-sector data, so bytes the read did not reach would
    // show.
    std::string fill(1024, '\x66');
    KernelFixture::PutData(0x1000, fill);
    // Set beforehand, so that a clear carry afterwards must come from the handler. The write below
    // does the reverse.
    guest_regs.flags |= FLAG_CF;
    in = DosRegs{};
    // INT 25h counts drives from 0, so C: is 2 here, where function 36h above took 3.
    in.ax = 2;
    in.cx = 2;
    in.dx = 0;
    in.bx = 0x1000;
    DosRegs r = k_.Call(&DOS_Int25Handler, in);
    EXPECT_EQ(r.ax, 0);
    EXPECT_FALSE(guest_regs.flags & FLAG_CF);
    const std::string boot = Text(KernelFixture::DataLinear(0x1000), 1024);
    EXPECT_EQ(static_cast<uint8_t>(boot[0x0b]) | static_cast<uint8_t>(boot[0x0c]) << 8, space.cx) << "bytes per sector";
    EXPECT_EQ(static_cast<uint8_t>(boot[0x0d]), space.ax) << "sectors per cluster";
    EXPECT_EQ(static_cast<uint8_t>(boot[0x1fe]), 0x55);
    EXPECT_EQ(static_cast<uint8_t>(boot[0x1ff]), 0xaa);
    EXPECT_EQ(boot.substr(512), std::string(512, '\0')) << "the second sector reads as zeros";

    // The packet form: sector 5, one sector, to DATA:2000.
    KernelFixture::PutData(0x1800, std::string("\x05\0\0\0\x01\0\x00\x20\x00\x30", 10));
    KernelFixture::PutData(0x2000, std::string(512, '\x66'));
    // CX = FFFFh selects the packet form, with DS:BX pointing at the packet instead of the buffer.
    in.cx = 0xffff;
    in.bx = 0x1800;
    r = k_.Call(&DOS_Int25Handler, in);
    EXPECT_EQ(r.ax, 0);
    EXPECT_EQ(Text(KernelFixture::DataLinear(0x2000), 512), std::string(512, '\0'));

    in.ax = 40;
    r = k_.Call(&DOS_Int25Handler, in);
    EXPECT_EQ(r.ax, 0x8002);
    EXPECT_TRUE(guest_regs.flags & FLAG_CF);
    in.ax = 5;   // E: is not mounted
    EXPECT_EQ(k_.Call(&DOS_Int25Handler, in).ax, 0x8002);

    in.ax = 2;
    in.cx = 1;
    in.bx = 0x1000;
    guest_regs.flags &= ~static_cast<uint64_t>(FLAG_CF);
    r = k_.Call(&DOS_Int26Handler, in);
    EXPECT_EQ(r.ax, 0x0300) << "writes report write protection";
    EXPECT_TRUE(guest_regs.flags & FLAG_CF);
}

}  // namespace
