// The PSP record and its handle table.
#include "doskernel/dos_psp.h"

#include <gtest/gtest.h>

#include "chipset/memory.h"
#include "doskernel/memory_drive_support.h"
#include "doskernel/dos.h"
#include "doskernel/dos.h"

namespace {

// Checks the 256-byte program record in guest memory and the table of file handles inside it. The
// first test builds a record with MakeNew and reads it back byte by byte. The second works the
// table's entries directly, and the third copies a table to a child and to a plain duplicate. A
// table entry holds an index into FileTable, and 0xff marks a free one. Each table that names a
// file owns one reference to it, so the last test follows the counts through every copy and close.
TEST(ProgramSegmentPrefix, MakeNewLaysOutTheRecord) {
    DosFixture dos;   // its PSP at 1000h is the first one made: the root
    // MakeNew saves the current vectors 22h and 24h in the record, so they need recognisable
    // values before the call. A vector lies at four times its number.
    MEMORY_WriteDword(0x22 * 4, 0x12345678);
    MEMORY_WriteDword(0x24 * 4, 0xcafe0042);
    const uint16_t seg = 0x2000;
    MEMORY_WriteByte((seg << 4) + 0x90, 0x77);   // old contents are cleared
    ProgramSegmentPrefix psp(seg);
    psp.MakeNew(0x0100);
    const uint32_t b = seg << 4;
    EXPECT_EQ(MEMORY_ReadWord(b + 0x00), 0x20cd);
    // The first segment past the program's memory: 0x2000 + the size 0x100.
    EXPECT_EQ(MEMORY_ReadWord(b + 0x02), 0x2100);
    EXPECT_EQ(MEMORY_ReadByte(b + 0x05), 0xea);
    EXPECT_EQ(MEMORY_ReadDword(b + 0x06), 0xdeadffffu);
    EXPECT_EQ(MEMORY_ReadDword(b + 0x0a), 0x12345678u);
    EXPECT_EQ(MEMORY_ReadDword(b + 0x12), 0xcafe0042u);
    EXPECT_EQ(MEMORY_ReadWord(b + 0x16), DosFixture::PSP_SEGMENT);   // parent: the current PSP
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(MEMORY_ReadByte(b + 0x18 + i), 0xff);
    EXPECT_EQ(MEMORY_ReadWord(b + 0x32), 20);
    // A far pointer, segment 2000h and offset 18h, to the table of 20 entries inside this same
    // record.
    EXPECT_EQ(MEMORY_ReadDword(b + 0x34), (static_cast<uint32_t>(seg) << 16) | 0x18);
    EXPECT_EQ(MEMORY_ReadDword(b + 0x38), 0xffffffffu);
    EXPECT_EQ(MEMORY_ReadWord(b + 0x40), 5);
    EXPECT_EQ(MEMORY_ReadByte(b + 0x50), 0xcd);
    EXPECT_EQ(MEMORY_ReadByte(b + 0x51), 0x21);
    EXPECT_EQ(MEMORY_ReadByte(b + 0x52), 0xcb);
    EXPECT_EQ(MEMORY_ReadByte(b + 0x90), 0);
    EXPECT_EQ(ProgramSegmentPrefix::RootSegment(), DosFixture::PSP_SEGMENT);

    psp.SetCommandTail(0);
    EXPECT_EQ(MEMORY_ReadByte(b + 0x80), 0);
    EXPECT_EQ(MEMORY_ReadByte(b + 0x81), 0x0d);
    MEMORY_WriteByte((0x3000 << 4) + 5, 0x41);
    psp.SetFcb1(0x30000000);
    EXPECT_EQ(MEMORY_ReadByte(b + 0x5c + 5), 0x41);
    psp.SetFcb2(0);   // nothing copied
    EXPECT_EQ(MEMORY_ReadByte(b + 0x6c + 5), 0);
}

TEST(ProgramSegmentPrefix, HandleTableEntries) {
    DosFixture dos;
    ProgramSegmentPrefix psp(DosFixture::PSP_SEGMENT);
    EXPECT_EQ(psp.FileHandle(20), 0xff);
    psp.SetFileHandle(20, 3);   // beyond the table: ignored
    // 18h + 20 is 2Ch, the byte right behind the table, so an unchecked write of entry 20 would
    // damage the next field.
    EXPECT_EQ(MEMORY_ReadByte((DosFixture::PSP_SEGMENT << 4) + 0x18 + 20), 0);
    psp.SetFileHandle(0, 5);
    psp.SetFileHandle(1, 6);
    EXPECT_EQ(psp.FindFreeFileEntry(), 2);
    EXPECT_EQ(psp.FindEntryByIndex(6), 1);
    // 0xff also serves as the answer for "not found" and, below, for "no free entry".
    EXPECT_EQ(psp.FindEntryByIndex(9), 0xff);
    for (uint16_t i = 2; i < 20; ++i) psp.SetFileHandle(i, 7);
    EXPECT_EQ(psp.FindFreeFileEntry(), 0xff);
}

TEST(ProgramSegmentPrefix, ChildrenInheritOnlyInheritableFiles) {
    DosFixture dos;
    MemoryDrive* c = dos.Mount(2);
    c->files["A.TXT"] = {};
    c->files["B.TXT"] = {};
    uint16_t shared = 0, private_handle = 0;
    ASSERT_TRUE(DOS_OpenPath("C:\\A.TXT", 0x02, &shared));
    ASSERT_TRUE(DOS_OpenPath("C:\\B.TXT", 0x82, &private_handle));   // bit 7: not inherited
    ProgramSegmentPrefix parent(DosFixture::PSP_SEGMENT);
    ProgramSegmentPrefix child(0x3000);
    child.MakeNew(0x100);
    child.CopyFileTable(parent, true);
    EXPECT_EQ(child.FileHandle(shared), parent.FileHandle(shared));
    EXPECT_EQ(child.FileHandle(private_handle), 0xff);
    DOS_File* a = FileTable[parent.FileHandle(shared)];
    DOS_File* b = FileTable[parent.FileHandle(private_handle)];
    // One reference for the parent and one for the child. The private file was not copied, so its
    // count stays at 1.
    EXPECT_EQ(a->refs, 2);
    EXPECT_EQ(b->refs, 1);

    // Without the child flag every open file is copied, not-inherited ones too, each with a
    // reference of its own; an entry naming no open file becomes free.
    parent.SetFileHandle(7, 100);
    ProgramSegmentPrefix copy(0x4000);
    copy.MakeNew(0x100);
    copy.CopyFileTable(parent, false);
    EXPECT_EQ(copy.FileHandle(private_handle), parent.FileHandle(private_handle));
    EXPECT_EQ(copy.FileHandle(shared), parent.FileHandle(shared));
    EXPECT_EQ(copy.FileHandle(7), 0xff);
    // Parent, child and copy now hold the shared file, and parent and copy the private one.
    EXPECT_EQ(a->refs, 3);
    EXPECT_EQ(b->refs, 2);
    copy.CloseFiles();
    EXPECT_EQ(a->refs, 2);
    EXPECT_EQ(b->refs, 1);
    EXPECT_TRUE(b->IsOpened());
    parent.SetFileHandle(7, 0xff);

    // Closing the child's files leaves the parent's open.
    child.CloseFiles();
    EXPECT_EQ(child.FileHandle(shared), 0xff);
    EXPECT_EQ(a->refs, 1);
    uint8_t byte;
    uint16_t n = 1;
    // The parent's handle must still work after two closes through other tables.
    EXPECT_TRUE(DOS_ReadHandle(shared, &byte, &n));
}

}  // namespace
