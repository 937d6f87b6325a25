// The handle file API: open, create, extended open, duplicate, close, and what happens to handles
// whose device or drive goes away.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "doskernel/dos_dta.h"
#include "doskernel/dos_psp.h"
#include "doskernel/drive_virtual.h"
#include "doskernel/memory_drive_support.h"
#include "doskernel/dos.h"
#include "doskernel/dos.h"

namespace {

// Calls the kernel's handle functions straight from host code and then checks what each one left
// behind. A handle is an index into the PSP's handle table, the byte there leads to an entry of
// FileTable, and that entry points to a DOS_File which counts its references. The tests look at
// all of these levels, and at the in-memory drive beneath, so an entry left over at one of them
// shows up. C: is mounted and made current before each test, so names without a drive resolve
// there.
class HandleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        c_ = dos_.Mount(2);
        c_->dirs = {"DIR", "FULL"};
        c_->files["DATA.TXT"] = {"hello", DOS_ATTR_ARCHIVE, 0, 0};
        DOS_SelectDrive(2);
    }
    ProgramSegmentPrefix Psp() const { return ProgramSegmentPrefix(DosFixture::PSP_SEGMENT); }
    // Counts by value and not by position, so it finds a leaked entry wherever it lies in the
    // table. Tests pair it with UsedFileTableEntries, because a failing call may have taken an
    // entry in one table and not in the other.
    unsigned FreePspEntries() const {
        unsigned n = 0;
        for (uint16_t i = 0; i < PSP_DEFAULT_HANDLES; ++i) n += Psp().FileHandle(i) == PSP_FREE_HANDLE;
        return n;
    }
    static unsigned UsedFileTableEntries() {
        unsigned n = 0;
        for (DOS_File* f : FileTable) n += f != nullptr;
        return n;
    }
    DosFixture dos_;
    // Set from the pointer that Mount returns; the fixture never deletes it. Tests use it to
    // change or inspect the drive without going through the kernel.
    MemoryDrive* c_ = nullptr;
};

// The error code tells which part of the path failed: 2 when the last name can't be found or used,
// 3 when the directory in front of it can't, 5 when the name or the requested attribute is a
// directory. So NEW?.TXT gives 2, while D*\NEW.TXT gives 3, although DIR would match the pattern.
TEST_F(HandleFixture, OpenAndCreateErrors) {
    const struct {
        const char* what;
        bool create;
        const char* name;
        uint8_t mode;       // open mode, or the attributes for a create
        uint16_t error;
    } cases[] = {
        {"a directory", false, "DIR", 0, 5},
        {"a directory named with a trailing dot", false, "DIR.", 0, 5},
        {"a missing file", false, "NOFILE.TXT", 0, 2},
        {"a file in a missing directory", false, "NODIR\\X.TXT", 0, 3},
        {"a wildcard name", false, "*.TXT", 0, 2},
        {"a directory attribute", true, "NEW.TXT", DOS_ATTR_DIRECTORY, 5},
        {"a missing directory", true, "NODIR\\NEW.TXT", 0, 3},
        {"a file named by a wildcard", true, "NEW?.TXT", 0, 2},
        {"a directory part with a wildcard", true, "D*\\NEW.TXT", 0, 3},
        {"a file on a read-only drive", true, "Z:\\NEW.TXT", 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint16_t handle = 0xbeef;
        // Cleared for each row, so a code left by the row before can't pass for this one's.
        DOS_SetErrorCode(0);
        const bool ok = c.create ? DOS_CreatePath(c.name, c.mode, &handle) : DOS_OpenPath(c.name, c.mode, &handle);
        EXPECT_FALSE(ok);
        EXPECT_EQ(DOS_ErrorCode(), c.error);
        // A failed call has to hand back whatever it had already reserved, in the PSP as well as
        // in the system table.
        EXPECT_EQ(FreePspEntries(), PSP_DEFAULT_HANDLES);
        EXPECT_EQ(UsedFileTableEntries(), 0u);
    }
    // The wildcard must not end up as a literal character in a stored name.
    EXPECT_EQ(c_->files.count("NEW?.TXT"), 0u);
}

// Follows one handle through its whole life. The sizes and the seek position are passed by
// pointer: the caller puts in what it wants, and the read puts back what it got.
TEST_F(HandleFixture, OpenReadWriteSeekClose) {
    uint16_t h = 0;
    ASSERT_TRUE(DOS_OpenPath("c:\\data.txt", 2, &h));
    // All PSP entries start out free in this fixture, so the first open gets entry 0 and not a
    // number above the usual standard handles.
    EXPECT_EQ(h, 0);
    uint8_t buf[16] = {};
    // Asks for 16 bytes of a 5-byte file: a short read is a success, and n comes back as 5.
    uint16_t n = sizeof(buf);
    ASSERT_TRUE(DOS_ReadHandle(h, buf, &n));
    EXPECT_EQ(n, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "hello");
    // Method 0 counts from the start of the file. Writing three bytes at position 1 replaces "ell"
    // and keeps the first and last letters, which gives "hELLo".
    uint32_t pos = 1;
    ASSERT_TRUE(DOS_SeekHandle(h, &pos, 0));
    n = 3;
    ASSERT_TRUE(DOS_WriteHandle(h, reinterpret_cast<const uint8_t*>("ELL"), &n));
    EXPECT_EQ(c_->files["DATA.TXT"].data, "hELLo");
    // The file was opened in lower case, but the object carries the name in upper case.
    EXPECT_EQ(FileTable[DOS_HandleToFile(h)]->Name(), "DATA.TXT");
    EXPECT_EQ(FileTable[DOS_HandleToFile(h)]->drive, 2);
    ASSERT_TRUE(DOS_CloseHandle(h));
    EXPECT_EQ(UsedFileTableEntries(), 0u);
    // The number 0 is still inside the table, but its entry is free again, so reading and closing
    // both give error 6. Handle 200 below fails the same way because it lies beyond the table.
    n = 1;
    EXPECT_FALSE(DOS_ReadHandle(h, buf, &n));
    EXPECT_EQ(DOS_ErrorCode(), 6);
    EXPECT_FALSE(DOS_CloseHandle(h));
    EXPECT_EQ(DOS_ErrorCode(), 6);
    EXPECT_FALSE(DOS_CloseHandle(200));
    EXPECT_EQ(DOS_ErrorCode(), 6);
}

// Two separate limits lead to error 4: the handle table of the PSP and the system-wide FileTable.
// The first half fills the PSP table, the second leaves a PSP entry free and fills FileTable.
TEST_F(HandleFixture, TablesRunOut) {
    uint16_t h = 0;
    for (unsigned i = 0; i < PSP_DEFAULT_HANDLES; ++i) ASSERT_TRUE(DOS_OpenPath("DATA.TXT", 0, &h));
    EXPECT_FALSE(DOS_OpenPath("DATA.TXT", 0, &h));
    EXPECT_EQ(DOS_ErrorCode(), 4);
    // A duplicate needs no new file object, but it does need a PSP entry, so it fails here too.
    EXPECT_FALSE(DOS_DupHandle(0, &h));
    EXPECT_EQ(DOS_ErrorCode(), 4);
    EXPECT_FALSE(DOS_CreatePath("NEW.TXT", 0, &h));
    EXPECT_EQ(DOS_ErrorCode(), 4);
    // Opening the same file repeatedly makes a separate object each time, in contrast to
    // DOS_DupHandle; the three failed calls added none.
    EXPECT_EQ(UsedFileTableEntries(), PSP_DEFAULT_HANDLES);

    // 127 system file table entries, used by other programs: the next open fails as well.
    for (DOS_File*& f : FileTable)
        if (!f) f = new DOS_File();
    // Frees one PSP entry and one system entry together. The loop below takes the system entry
    // back, so the error that follows can only come from FileTable.
    ASSERT_TRUE(DOS_CloseHandle(3));
    ASSERT_EQ(UsedFileTableEntries(), DOS_FILES - 1);
    for (DOS_File*& f : FileTable)
        if (!f) f = new DOS_File();
    EXPECT_FALSE(DOS_OpenPath("DATA.TXT", 0, &h));
    EXPECT_EQ(DOS_ErrorCode(), 4);
}

TEST_F(HandleFixture, DuplicatesShareOneObject) {
    uint16_t con = 0, dup = 0;
    ASSERT_TRUE(DOS_OpenPath("CON", 2, &con));
    ASSERT_TRUE(DOS_DupHandle(con, &dup));
    EXPECT_NE(con, dup);
    // Both PSP entries hold the same FileTable index, so position and state are shared and only
    // the reference count tells how many handles remain.
    EXPECT_EQ(DOS_HandleToFile(con), DOS_HandleToFile(dup));
    DOS_File* shared = FileTable[DOS_HandleToFile(con)];
    EXPECT_EQ(shared->refs, 2);
    EXPECT_EQ(shared->DeviceInfo(), 0x80d3);
    // Drops the count from 2 to 1. The object must survive this, since the write through the other
    // handle still uses it.
    ASSERT_TRUE(DOS_CloseHandle(con));
    uint16_t n = 2;
    EXPECT_TRUE(DOS_WriteHandle(dup, reinterpret_cast<const uint8_t*>("ok"), &n));
    ASSERT_EQ(UsedFileTableEntries(), 1u);
    ASSERT_TRUE(DOS_CloseHandle(dup));
    EXPECT_EQ(UsedFileTableEntries(), 0u);
}

TEST_F(HandleFixture, NulAndPrinter) {
    uint16_t nul = 0, prn = 0;
    ASSERT_TRUE(DOS_CreatePath("NUL", 0, &nul));   // creating a device opens it
    // Device names are recognised in a directory path and with an extension: this opens the
    // printer and no file, and its object is called LPT1.
    ASSERT_TRUE(DOS_OpenPath("\\DIR\\PRN.TXT", 1, &prn));
    uint8_t buf[100];
    // The pattern shows whether a read touched the buffer; the same 100 bytes are later sent to
    // the printer.
    memset(buf, 0x55, sizeof(buf));
    // Both are always at their end: a read succeeds with nothing, so COPY and TYPE of them end.
    for (uint16_t handle : {nul, prn}) {
        uint16_t n = 5;
        ASSERT_TRUE(DOS_ReadHandle(handle, buf, &n));
        EXPECT_EQ(n, 0);
        EXPECT_EQ(buf[0], 0x55);
    }
    uint16_t n = 100;
    ASSERT_TRUE(DOS_WriteHandle(prn, buf, &n));
    EXPECT_EQ(n, 100);
    EXPECT_EQ(FileTable[DOS_HandleToFile(nul)]->DeviceInfo(), 0x8084);
    EXPECT_EQ(FileTable[DOS_HandleToFile(prn)]->DeviceInfo(), 0xa0c0);
    EXPECT_EQ(FileTable[DOS_HandleToFile(prn)]->Name(), "LPT1");
    // Had the create gone to the drive, a file of this name would exist on C: now.
    EXPECT_EQ(c_->files.count("NUL"), 0u);

    // A search for a device name finds the device.
    ASSERT_TRUE(DOS_FindFirst("\\DIR\\NUL.EXT", 0));
    char name[13];
    // Size, date and time start at 1, so the zero sum at the end shows that the search result
    // overwrote them.
    uint32_t size = 1;
    uint16_t date = 1, time = 1;
    uint8_t attr = 0;
    DiskTransferArea(dos_.DtaLinear()).GetResult(name, &size, &date, &time, &attr);
    EXPECT_STREQ(name, "NUL");
    EXPECT_EQ(attr, DOS_ATTR_DEVICE);
    EXPECT_EQ(size + date + time, 0u);
}

// DOS_ForceDupHandle makes its second argument refer to the file of the first. The checks run from
// refusals to successes, and the reference count of the data file shows after each stage that
// nothing was taken or lost by mistake.
TEST_F(HandleFixture, ForceDuplicate) {
    uint16_t a = 0, b = 0;
    ASSERT_TRUE(DOS_OpenPath("DATA.TXT", 0, &a));
    ASSERT_TRUE(DOS_OpenPath("NUL", 0, &b));
    DOS_File* data = FileTable[DOS_HandleToFile(a)];

    // Duplicating a handle onto itself is refused; closing the target first would otherwise close
    // the source as well.
    EXPECT_FALSE(DOS_ForceDupHandle(a, a));
    EXPECT_EQ(DOS_ErrorCode(), 6);
    EXPECT_FALSE(DOS_ForceDupHandle(7, 5));   // an unused source
    EXPECT_EQ(DOS_ErrorCode(), 6);
    // A target beyond the 20 entries changes nothing: no reference is taken.
    EXPECT_FALSE(DOS_ForceDupHandle(a, PSP_DEFAULT_HANDLES));
    EXPECT_EQ(DOS_ErrorCode(), 6);
    EXPECT_EQ(data->refs, 1);

    // Onto an open handle: that one is closed first, and the NUL object goes with it.
    ASSERT_TRUE(DOS_ForceDupHandle(a, b));
    EXPECT_EQ(DOS_HandleToFile(b), DOS_HandleToFile(a));
    EXPECT_EQ(data->refs, 2);
    // Two objects were open before; only the data file's is left, now reached through both
    // handles.
    EXPECT_EQ(UsedFileTableEntries(), 1u);
    // Onto a free handle.
    ASSERT_TRUE(DOS_ForceDupHandle(a, 9));
    // The three references are a, b and handle 9.
    EXPECT_EQ(data->refs, 3);
}

// The low digit of the action says what to do with an existing file: 0 fails, 1 opens, 2 replaces.
// The high digit does the same for a missing one: 0 fails, 1 creates. On success the status is 1
// for opened, 2 for created and 3 for replaced. Thus 10h on DATA.TXT may create but not open, and
// fails with 80, whereas 12h replaces it and reports 3. Action 0 and digits outside these ranges
// give error 1.
TEST_F(HandleFixture, ExtendedOpen) {
    const struct {
        const char* what;
        const char* name;
        uint16_t action;
        bool ok;
        // Holds the status for rows that succeed and the DOS error code for those that fail.
        uint16_t status_or_error;
        const char* content_after;   // of the name on C:, null when it must not exist
    } cases[] = {
        {"open existing", "DATA.TXT", 0x01, true, 1, "hello"},
        {"replace existing", "DATA.TXT", 0x12, true, 3, ""},
        {"fail when existing", "DATA.TXT", 0x10, false, 80, "hello"},
        {"create missing", "NEW.TXT", 0x11, true, 2, ""},
        {"missing without create", "NEW.TXT", 0x01, false, 2, nullptr},
        {"missing directory", "NODIR\\NEW.TXT", 0x11, false, 3, nullptr},
        {"a directory", "DIR", 0x11, false, 5, nullptr},
        {"action 0", "DATA.TXT", 0x00, false, 1, "hello"},
        {"action 03h", "DATA.TXT", 0x03, false, 1, "hello"},
        {"action 21h", "DATA.TXT", 0x21, false, 1, "hello"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Puts the drive back to the same state for each row, since earlier rows create NEW.TXT or
        // empty DATA.TXT.
        c_->files.erase("NEW.TXT");
        c_->files["DATA.TXT"].data = "hello";
        const int creates_before = c_->creates;
        uint16_t handle = 0, status = 0;
        DOS_SetErrorCode(0);
        const bool ok = DOS_OpenExtended(c.name, 2, 0, c.action, &handle, &status);
        ASSERT_EQ(ok, c.ok);
        EXPECT_EQ(ok ? status : DOS_ErrorCode(), c.status_or_error);
        if (ok) {
            EXPECT_TRUE(DOS_CloseHandle(handle));
        }
        // Nothing stays open, and a failed open creates nothing.
        EXPECT_EQ(FreePspEntries(), PSP_DEFAULT_HANDLES);
        EXPECT_EQ(UsedFileTableEntries(), 0u);
        // The row with error 80 is judged by its content alone, which must still be "hello".
        if (!ok && c.status_or_error != 80) {
            EXPECT_EQ(c_->creates, creates_before);
        }
        const std::string key = std::string(c.name);
        if (c.content_after) {
            ASSERT_EQ(c_->files.count(key), 1u);
            EXPECT_EQ(c_->files[key].data, c.content_after);
        } else {
            // This also covers DIR, which is listed among the directories of the drive and must
            // not turn up as a file.
            EXPECT_EQ(c_->files.count(key), 0u);
        }
    }
}

TEST_F(HandleFixture, TemporaryFilesNeverReplaceOthers) {
    // The buffer is both input and output: the directory goes in, the full path of the new file
    // comes back. The extra 13 bytes leave room for the name that is appended.
    char path[DOS_PATHLENGTH + 13] = "C:\\DIR";
    uint16_t h = 0;
    ASSERT_TRUE(DOS_CreateTempFile(path, &h));
    // The missing backslash is added and eight characters follow: 7 + 8 = 15.
    ASSERT_EQ(strlen(path), strlen("C:\\DIR\\") + 8);
    // Skips the 7 characters of "C:\DIR\" and puts the directory back in front, because the drive
    // keys its files by path without the drive letter.
    const std::string made = std::string("DIR\\") + (path + 7);
    EXPECT_EQ(c_->files.count(made), 1u);
    DOS_CloseHandle(h);

    // In a directory where every name is taken, no file is created or emptied, and it ends.
    c_->every_name_exists_in = "FULL";
    const int creates = c_->creates;
    char full[DOS_PATHLENGTH + 13] = "C:\\FULL\\";
    EXPECT_FALSE(DOS_CreateTempFile(full, &h));
    EXPECT_EQ(DOS_ErrorCode(), 80);
    EXPECT_EQ(c_->creates, creates);

    uint16_t again = 0;
    // Unlike the extended open with 12h, this call has no way to replace a file, so an existing
    // name has to fail and keep its content.
    EXPECT_FALSE(DOS_CreateNewPath("DATA.TXT", 0, &again));
    EXPECT_EQ(DOS_ErrorCode(), 80);
    EXPECT_EQ(c_->files["DATA.TXT"].data, "hello");
    char root[DOS_PATHLENGTH + 13] = "";
    ASSERT_TRUE(DOS_CreateTempFile(root, &h));
    EXPECT_EQ(root[0], '\\');
}

// An open handle must stay bound to the device it was opened on and not to the slot number, which
// can be given to another device later. Two probes that answer reads with different letters make a
// mix-up visible.
TEST_F(HandleFixture, DeviceHandlesFailOnceTheDeviceIsGone) {
    class Probe final : public DOS_Device {
    public:
        explicit Probe(const char* name) { SetName(name); }
        bool Read(uint8_t* data, uint16_t* size) override { data[0] = tag; *size = 1; return true; }
        bool Write(const uint8_t*, uint16_t*) override { return true; }
        bool Seek(uint32_t*, uint32_t) override { return true; }
        bool Close() override { return true; }
        uint16_t DeviceInfo() override { return 0x80c0; }
        uint8_t tag = 'P';
    };
    auto* first = new Probe("PROBE");
    DOS_RegisterDevice(first);
    // Saved now because unregistering deletes the object before the comparison below.
    const unsigned slot = first->device_slot;
    uint16_t h = 0;
    ASSERT_TRUE(DOS_OpenPath("PROBE", 0, &h));
    uint8_t b = 0;
    uint16_t n = 1;
    ASSERT_TRUE(DOS_ReadHandle(h, &b, &n));
    EXPECT_EQ(b, 'P');

    DOS_UnregisterDevice(first);   // deletes it
    auto* next = new Probe("OTHER");
    next->tag = 'O';
    DOS_RegisterDevice(next);
    // Without this reuse the test would prove nothing: a handle that merely remembered the slot
    // would now read 'O'.
    ASSERT_EQ(next->device_slot, slot);   // the slot went to another device
    n = 1;
    b = 0;
    EXPECT_FALSE(DOS_ReadHandle(h, &b, &n));
    EXPECT_EQ(DOS_ErrorCode(), 6);
    // The failed read left the caller's byte alone.
    EXPECT_EQ(b, 0);
    // Closing works even though the device is gone; otherwise the PSP and FileTable entries could
    // never be freed.
    EXPECT_TRUE(DOS_CloseHandle(h));
    EXPECT_EQ(UsedFileTableEntries(), 0u);
    DOS_UnregisterDevice(next);
}

// The flag handed to MemoryDrive tells whether the object still exists, so the test can see the
// moment of deletion without touching a pointer that may dangle.
TEST_F(HandleFixture, FilesOutliveADismountedDrive) {
    bool alive = false;
    auto* d = new MemoryDrive(&alive);
    d->files["GAME.DAT"] = {"data", DOS_ATTR_ARCHIVE, 0, 0};
    DriveTable[3] = d;
    uint16_t h = 0, dup = 0;
    ASSERT_TRUE(DOS_OpenPath("D:\\GAME.DAT", 0, &h));
    ASSERT_TRUE(DOS_DupHandle(h, &dup));

    // The drive's own refusal code comes back as the result of DRIVES_Dismount.
    d->dismount_refusal = 2;
    EXPECT_EQ(DRIVES_Dismount(3), 2);   // a refusal changes nothing
    d->dismount_refusal = 0;
    ASSERT_EQ(DRIVES_Dismount(3), 0);
    // The test empties the table slot itself; from here on just the open file refers to the drive.
    DriveTable[3] = nullptr;
    ASSERT_TRUE(alive) << "the open files keep the drive object";
    uint8_t buf[4];
    uint16_t n = 4;
    EXPECT_FALSE(DOS_ReadHandle(h, buf, &n));
    EXPECT_EQ(DOS_ErrorCode(), 6);
    uint32_t pos = 0;
    // Tried through the second handle, as both lead to the same file object and must fail alike.
    EXPECT_FALSE(DOS_SeekHandle(dup, &pos, 0));
    EXPECT_EQ(DOS_ErrorCode(), 6);
    // Only one of two references goes, so the file object and with it the drive have to stay until
    // the second close.
    EXPECT_TRUE(DOS_CloseHandle(h));
    EXPECT_TRUE(alive);
    EXPECT_TRUE(DOS_CloseHandle(dup));
    EXPECT_FALSE(alive) << "the last file lets it go";

    // Without open files it goes at once.
    auto* e = new MemoryDrive(&alive);
    DriveTable[4] = e;
    ASSERT_EQ(DRIVES_Dismount(4), 0);
    DriveTable[4] = nullptr;
    EXPECT_FALSE(alive);
}

TEST_F(HandleFixture, NamesMatchOnTheirOwnDriveOnly) {
    dos_.Mount(0)->files["DATA.TXT"] = {"floppy", DOS_ATTR_ARCHIVE, 0, 0};
    uint16_t h = 0;
    ASSERT_TRUE(DOS_OpenPath("C:\\DATA.TXT", 0, &h));
    const DOS_File* f = FileTable[DOS_HandleToFile(h)];
    // A match needs the same drive number and the whole name, in either case. DATA.TX is the
    // beginning of the stored name and still doesn't match.
    EXPECT_TRUE(f->NameMatches("data.txt", 2));
    EXPECT_FALSE(f->NameMatches("DATA.TXT", 0));
    EXPECT_FALSE(f->NameMatches("DATA.TX", 2));
}

TEST_F(HandleFixture, StampsAndAttributesReachTheDrive) {
    uint16_t h = 0, dup = 0;
    ASSERT_TRUE(DOS_OpenPath("DATA.TXT", 2, &h));
    ASSERT_TRUE(DOS_DupHandle(h, &dup));
    // Time packs hours, minutes and seconds divided by two: 10:20:30 becomes 20480 + 640 + 15 =
    // 21135. The date packs the years since 1980, the month and the day in the same way.
    const uint16_t stamp_time = (10 << 11) | (20 << 5) | 15, stamp_date = (15 << 9) | (6 << 5) | 1;
    ASSERT_TRUE(DOS_SetHandleDateTime(h, stamp_time, stamp_date));
    uint16_t t = 0, d = 0;
    // Read back through the duplicate, which sees the new stamp at once because it shares the file
    // object; the drive gets it later.
    ASSERT_TRUE(DOS_GetHandleDateTime(dup, &t, &d));
    EXPECT_EQ(t, stamp_time);
    EXPECT_EQ(d, stamp_date);
    DOS_CloseHandle(h);
    EXPECT_EQ(c_->files["DATA.TXT"].time, 0) << "applied with the last handle only";
    DOS_CloseHandle(dup);
    EXPECT_EQ(c_->files["DATA.TXT"].time, stamp_time);
    EXPECT_EQ(c_->files["DATA.TXT"].date, stamp_date);
    // The handle was closed above, so there is no object left to stamp.
    EXPECT_FALSE(DOS_SetHandleDateTime(h, 0, 0));
    EXPECT_EQ(DOS_ErrorCode(), 6);

    ASSERT_TRUE(DOS_SetFileAttributes("DATA.TXT", DOS_ATTR_READ_ONLY | DOS_ATTR_ARCHIVE));
    uint16_t attr = 0;
    ASSERT_TRUE(DOS_GetFileAttributes("DATA.TXT", &attr));
    EXPECT_EQ(attr, DOS_ATTR_READ_ONLY | DOS_ATTR_ARCHIVE);
    EXPECT_FALSE(DOS_SetFileAttributes("MISSING", 0));
    EXPECT_EQ(DOS_ErrorCode(), 2);
    // Drive Z: is read-only and says so instead of reporting a change it did not make.
    static const uint8_t image[] = {0xc3};
    VDRIVE_AddFile("STAMP.COM", image, sizeof(image));
    EXPECT_FALSE(DOS_SetFileAttributes("Z:\\STAMP.COM", DOS_ATTR_READ_ONLY));
    EXPECT_EQ(DOS_ErrorCode(), 5);
}

}  // namespace
