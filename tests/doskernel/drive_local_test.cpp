// A host directory mounted as C: and driven through the kernel's handle and search API, as a
// guest program would; the host side is checked byte for byte.
#include "doskernel/dos.h"
#include "doskernel/drive_local.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "doskernel/dos_dta.h"
#include "doskernel/memory_drive_support.h"
#include "hostdir_support.h"
#include "doskernel/dos.h"

namespace {

// Zero-based drive number: A: is 0, so 2 is the C: that the paths in these tests name and the
// DriveTable slot that Mount fills.
constexpr unsigned DRIVE_C = 2;
// Far addresses packed as segment in the high half and offset in the low half. The two transfer
// areas must stay apart: a running search keeps its state in its area, and a probe sharing it
// would overwrite that state.
constexpr uint32_t DTA_SEARCH = (DosFixture::PSP_SEGMENT << 16) | 0x80;
constexpr uint32_t DTA_PROBE = (DosFixture::PSP_SEGMENT << 16) | 0x200;

// Real-mode address arithmetic, segment times 16 plus offset: 0x12340080 gives 0x12340 + 0x80 =
// 0x123C0.
uint32_t Linear(uint32_t far) { return ((far >> 16) << 4) + (far & 0xffff); }

class LocalDriveTest : public ::testing::Test {
protected:
    // The host entries are laid down before Mount because a fixed drive lists what its cache
    // holds. Tests that add host files afterwards behind the kernel's back call FlushCache before
    // they expect to see them.
    void SetUp() override {
        dir.WriteFile("Long File Name.txt", "the long one");
        dir.WriteFile("readme.txt", "read me");
        dir.MakeDir("Sub Dir");
        // The explicit length is needed because the first byte is NUL; a plain C string would end
        // up empty.
        dir.WriteFile("Sub Dir/inner.bin", std::string("\x00\x01\xff", 3));
        ASSERT_EQ(mkfifo((dir.Path() + "pipe.dat").c_str(), 0644), 0);
        Mount(LOCALDRIVE_MEDIA_FIXED);
    }
    // Can be called again in the middle of a test to change the media type. The old drive is
    // retired through Discard before its slot is overwritten, and selecting C: afterwards lets
    // paths without a drive letter resolve on this mount.
    void Mount(uint8_t media) {
        if (DriveTable[DRIVE_C]) DriveTable[DRIVE_C]->Discard();
        drive = new localDrive(dir.Path().c_str(), 512, 32, 32765, 16000, media);
        DriveTable[DRIVE_C] = drive;
        DOS_SelectDrive(DRIVE_C);
    }
    struct Found { std::string name; uint32_t size; uint16_t date, time; uint8_t attr; };
    // Runs one search to its end. Each step reports through the transfer area and the next step
    // reuses it, so the result is copied out before DOS_FindNext. The loop must end with error 18,
    // no more files, and that holds for a search without a single match too.
    std::vector<Found> Search(const char* pattern, uint16_t attributes) {
        DOS_SetCurrentDta(DTA_SEARCH);
        std::vector<Found> out;
        for (bool ok = DOS_FindFirst(pattern, attributes); ok; ok = DOS_FindNext()) {
            Found f;
            // Room for the longest short name: 8 characters, a dot, 3 of extension and the NUL.
            char name[13];
            DiskTransferArea(Linear(DTA_SEARCH)).GetResult(name, &f.size, &f.date, &f.time, &f.attr);
            f.name = name;
            out.push_back(f);
        }
        EXPECT_EQ(DOS_ErrorCode(), 18) << pattern;
        return out;
    }
    std::vector<std::string> Names(const char* pattern, uint16_t attributes) {
        std::vector<std::string> out;
        for (const Found& f : Search(pattern, attributes)) out.push_back(f.name);
        return out;
    }
    // Returns a marker text instead of failing, so that the caller's comparison shows what went
    // wrong. The count is both request and result, hence its reset to the full buffer size before
    // each read; a successful read of 0 bytes is the end of the file.
    std::string ReadAll(const char* name) {
        uint16_t h = 0;
        if (!DOS_OpenPath(name, 0, &h)) return "<cannot open>";
        std::string s;
        uint8_t buf[256];
        for (uint16_t n = sizeof(buf); DOS_ReadHandle(h, buf, &n) && n; n = sizeof(buf))
            s.append(reinterpret_cast<char*>(buf), n);
        DOS_CloseHandle(h);
        return s;
    }
    // Creates the file, or empties an existing one, and writes the bytes in a single call, so the
    // length must fit in 16 bits. A short write counts as failure. The handle is closed before the
    // write result is looked at, so a failed write does not leave it open.
    bool WriteNew(const char* name, const std::string& bytes) {
        uint16_t h = 0, n = static_cast<uint16_t>(bytes.size());
        if (!DOS_CreatePath(name, 0, &h)) return false;
        const bool ok = DOS_WriteHandle(h, reinterpret_cast<const uint8_t*>(bytes.data()), &n) &&
                        n == bytes.size();
        return DOS_CloseHandle(h) && ok;
    }

    // Declared before the kernel fixture and therefore destroyed after it: the host directory
    // outlives the kernel state that refers to it.
    HostScratchDir dir;
    DosFixture dos;
    // The same object that sits in DriveTable, kept with its concrete type so that tests can go
    // past the kernel. The fixture does not delete it.
    localDrive* drive = nullptr;
};

TEST_F(LocalDriveTest, SearchesListShortNamesDirectoriesFirstAndNoFifo) {
    // Attribute 0x16 adds hidden, system and directory entries to the plain files, while 0 leaves
    // directories out. The short names drop the spaces, keep six characters and add a number:
    // "Long File Name.txt" becomes LONGFI~1.TXT.
    EXPECT_EQ(Names("C:\\*.*", 0x16), (std::vector<std::string>{"SUBDIR~1", "LONGFI~1.TXT", "README.TXT"}));
    EXPECT_EQ(Names("C:\\*.*", 0), (std::vector<std::string>{"LONGFI~1.TXT", "README.TXT"}));
    EXPECT_EQ(Names("C:\\SUBDIR~1\\*.*", 0x16), (std::vector<std::string>{".", "..", "INNER.BIN"}));
    const std::vector<Found> one = Search("C:\\README.TXT", 0);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].size, 7u);
    EXPECT_EQ(one[0].attr, 0x20);
    // A directory the cache does not know is no place to search.
    DOS_SetErrorCode(0);
    EXPECT_FALSE(DOS_FindFirst("C:\\NOSUCH\\*.*", 0x16));
    // Error 3, path not found, differs from 18, which would say that the directory was searched
    // and nothing matched.
    EXPECT_EQ(DOS_ErrorCode(), 3);
    // No label was given: a label search finds nothing.
    EXPECT_FALSE(DOS_FindFirst("C:\\*.*", 0x08));
    EXPECT_EQ(DOS_ErrorCode(), 18);
}

// Every name a search gives can be opened through the kernel again, whatever bytes the host
// name held; bytes the kernel accepts stay in the name.
TEST_F(LocalDriveTest, EveryListedNameOpens) {
    // A replaced character or a dropped dot forces a numbered name even where the result would fit
    // in eight characters. The two UTF-8 bytes of the accented letter turn into two underscores,
    // while the single byte 0xe5 is kept as it is and gets no number.
    const struct { const char* host; const char* dos; } names[] = {
        {"a[1].txt", "A_1_~1.TXT"},
        {"caf\xc3\xa9.doc", "CAF__~1.DOC"},
        {"a.b.c", "A~1.C"},
        {"x;y=z.txt", "X_Y_Z~1.TXT"},
        {"\xe5vo.txt", "\xe5VO.TXT"},
    };
    // Each file holds its own host name, so a short name that leads to the wrong host file shows
    // up in the content.
    for (const auto& n : names) dir.WriteFile(n.host, std::string("bytes of ") + n.host);
    drive->FlushCache();
    const std::vector<std::string> listed = Names("C:\\*.*", 0);
    for (const auto& n : names) {
        SCOPED_TRACE(n.host);
        EXPECT_NE(std::find(listed.begin(), listed.end(), n.dos), listed.end());
        EXPECT_EQ(ReadAll((std::string("C:\\") + n.dos).c_str()), std::string("bytes of ") + n.host);
    }
}

// A plain host open of a FIFO for reading waits until somebody opens the other end, so a drive
// that tried it would hang this test rather than fail it. Opening, creating, deleting and asking
// for attributes must each turn it down.
TEST_F(LocalDriveTest, AFifoInTheDirectoryNeverBlocksAndIsNoFile) {
    uint16_t h = 0;
    EXPECT_FALSE(DOS_OpenPath("C:\\PIPE.DAT", 0, &h));
    EXPECT_FALSE(DOS_OpenPath("C:\\PIPE.DAT", 2, &h));
    EXPECT_FALSE(DOS_CreatePath("C:\\PIPE.DAT", 0, &h));
    EXPECT_FALSE(drive->HasFile("PIPE.DAT"));
    uint16_t attr = 0;
    EXPECT_FALSE(drive->GetAttributes("PIPE.DAT", &attr));
    EXPECT_FALSE(DOS_DeleteFile("C:\\PIPE.DAT"));
    EXPECT_EQ(drive->OpenHostFile("PIPE.DAT", "rb"), nullptr);
    struct stat st;
    // Looks at the entry itself after the refused create and delete: it must still be there, and
    // still be a FIFO rather than a regular file put in its place.
    ASSERT_EQ(lstat((dir.Path() + "pipe.dat").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // A directory is no file either.
    EXPECT_FALSE(drive->HasFile("SUBDIR~1"));
}

TEST_F(LocalDriveTest, FileOperationsLandOnTheHostExactly) {
    std::string bytes = "Hello, host\r\n";
    // All 256 byte values follow the 13 bytes of text, so newline translation or a stop at NUL or
    // 0x1A would change the content. The 269 bytes also exceed the 256 byte buffer of ReadAll and
    // need a second read.
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);

    ASSERT_TRUE(DOS_MakeDir("C:\\WORK"));
    ASSERT_TRUE(WriteNew("C:\\WORK\\NEW.TXT", bytes));
    EXPECT_EQ(dir.ReadFile("WORK/NEW.TXT"), bytes);
    EXPECT_EQ(ReadAll("C:\\WORK\\NEW.TXT"), bytes);
    EXPECT_EQ(Names("C:\\WORK\\*.*", 0x16), (std::vector<std::string>{".", "..", "NEW.TXT"}));

    // Write, seek back, read: the data just written at the right place; then cut it short.
    uint16_t h = 0;
    ASSERT_TRUE(DOS_OpenPath("C:\\WORK\\NEW.TXT", 2, &h));
    uint16_t n = 5;
    // HOWDY replaces Hello and leaves the position at 5. The read of two bytes then returns the
    // comma and the space behind it and moves the position to 7.
    ASSERT_TRUE(DOS_WriteHandle(h, reinterpret_cast<const uint8_t*>("HOWDY"), &n));
    uint8_t back[8] = {};
    n = 2;
    ASSERT_TRUE(DOS_ReadHandle(h, back, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), ", ");
    uint32_t pos = 0xfffffff0;   // 16 bytes before the start, from the current position 7
    EXPECT_FALSE(DOS_SeekHandle(h, &pos, 1)) << "a seek the host refuses is no success";
    pos = 0;
    // A relative seek by 0 moves nothing and hands back the current position.
    ASSERT_TRUE(DOS_SeekHandle(h, &pos, 1));
    EXPECT_EQ(pos, 7u) << "and the position stays where it was";
    pos = 3;
    ASSERT_TRUE(DOS_SeekHandle(h, &pos, 0));
    n = 0;
    // Writing 0 bytes sets the file size to the current position, here 3, which leaves HOW. The
    // buffer contents play no part.
    ASSERT_TRUE(DOS_WriteHandle(h, back, &n));
    ASSERT_TRUE(DOS_CloseHandle(h));
    EXPECT_EQ(dir.ReadFile("WORK/NEW.TXT"), "HOW");

    // A long host name is written under its short name and keeps its long name.
    ASSERT_TRUE(DOS_OpenPath("C:\\LONGFI~1.TXT", 1, &h));
    n = 3;
    ASSERT_TRUE(DOS_WriteHandle(h, reinterpret_cast<const uint8_t*>("THE"), &n));
    ASSERT_TRUE(DOS_CloseHandle(h));
    EXPECT_EQ(dir.ReadFile("Long File Name.txt"), "THE long one");

    ASSERT_TRUE(DOS_Rename("C:\\WORK\\NEW.TXT", "C:\\WORK\\RENAMED.DAT"));
    EXPECT_FALSE(dir.Exists("WORK/NEW.TXT"));
    EXPECT_EQ(dir.ReadFile("WORK/RENAMED.DAT"), "HOW");
    EXPECT_EQ(Names("C:\\WORK\\*.*", 0), (std::vector<std::string>{"RENAMED.DAT"}));
    // A rename into another directory is a move. The source listing must lose the name without a
    // FlushCache, as the search of the root shows.
    ASSERT_TRUE(DOS_Rename("C:\\LONGFI~1.TXT", "C:\\WORK\\MOVED.TXT"));
    EXPECT_EQ(dir.ReadFile("WORK/MOVED.TXT"), "THE long one");
    EXPECT_EQ(Names("C:\\*.*", 0), (std::vector<std::string>{"README.TXT"}));

    ASSERT_TRUE(DOS_DeleteFile("C:\\WORK\\RENAMED.DAT"));
    ASSERT_TRUE(DOS_DeleteFile("C:\\WORK\\MOVED.TXT"));
    EXPECT_FALSE(dir.Exists("WORK/RENAMED.DAT"));
    EXPECT_FALSE(DOS_DeleteFile("C:\\WORK\\RENAMED.DAT"));
    EXPECT_EQ(DOS_ErrorCode(), 2);
    // Works only now that both files are gone, since a directory must be empty to be removed.
    ASSERT_TRUE(DOS_RemoveDir("C:\\WORK"));
    EXPECT_FALSE(dir.Exists("WORK"));
}

TEST_F(LocalDriveTest, AccessModesOfOpenFiles) {
    // Mode 0 reads, 1 writes and 2 does both. The error is 5, access denied, for the operation an
    // open file refuses, and 12, invalid access code, for mode 3, which does not open at all. The
    // 0 of mode 2 is never compared.
    const struct { uint8_t mode; bool opens, reads, writes; uint16_t error; } cases[] = {
        {0, true, true, false, 5},
        {1, true, false, true, 5},
        {2, true, true, true, 0},
        {3, false, false, false, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.mode));
        DOS_SetErrorCode(0);
        DOS_File* f = nullptr;
        // Opens through the drive itself, so the mode checks seen here are those of the drive and
        // its file object.
        ASSERT_EQ(drive->OpenFile(&f, "README.TXT", c.mode), c.opens);
        if (!c.opens) {
            EXPECT_EQ(DOS_ErrorCode(), c.error);
            continue;
        }
        uint8_t buf[4] = {'x', 'y', 'z', 'w'};
        uint16_t n = 4;
        EXPECT_EQ(f->Read(buf, &n), c.reads);
        uint32_t pos = 0;
        // A read that succeeded has moved the position by 4; the write must start at the beginning
        // in each mode.
        f->Seek(&pos, 0);
        n = 0 + 4;
        const std::string before = dir.ReadFile("readme.txt");
        EXPECT_EQ(f->Write(reinterpret_cast<const uint8_t*>("READ"), &n), c.writes);
        if (!c.reads || !c.writes) {
            EXPECT_EQ(DOS_ErrorCode(), c.error);
        }
        // No kernel handle refers to this file, so the test sets the single reference itself
        // before Close and deletes the object afterwards.
        f->refs = 1;
        EXPECT_TRUE(f->Close());
        delete f;
        EXPECT_EQ(dir.ReadFile("readme.txt"), c.writes ? "READ me" : before);
    }
}

TEST_F(LocalDriveTest, RenameNeverReplacesAnExistingFile) {
    dir.WriteFile("A.TXT", "aaa");
    dir.WriteFile("B.TXT", "bbb");
    drive->FlushCache();
    // A POSIX rename replaces an existing target without a word, so the refusal has to come from
    // the kernel or the drive. Both files are read back to show that neither was touched.
    EXPECT_FALSE(DOS_Rename("C:\\A.TXT", "C:\\B.TXT"));
    EXPECT_EQ(DOS_ErrorCode(), 5);
    // Even when the kernel's own check is passed by (the file turned up meanwhile).
    EXPECT_FALSE(drive->RenameEntry("A.TXT", "B.TXT"));
    EXPECT_EQ(dir.ReadFile("A.TXT"), "aaa");
    EXPECT_EQ(dir.ReadFile("B.TXT"), "bbb");
}

TEST_F(LocalDriveTest, DeletingAnOpenFile) {
    uint16_t h = 0;
    ASSERT_TRUE(DOS_OpenPath("C:\\README.TXT", 0, &h));
    // A POSIX host drops the name at once but keeps the data until the last descriptor closes, so
    // the handle can still read what the listing no longer shows.
    ASSERT_TRUE(DOS_DeleteFile("C:\\README.TXT"));
    EXPECT_FALSE(dir.Exists("readme.txt"));
    EXPECT_EQ(Names("C:\\*.*", 0), (std::vector<std::string>{"LONGFI~1.TXT"}));
    // The open handle still has the data it opened and closes cleanly.
    uint8_t buf[16];
    uint16_t n = sizeof(buf);
    ASSERT_TRUE(DOS_ReadHandle(h, buf, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "read me");
    EXPECT_TRUE(DOS_CloseHandle(h));
}

TEST_F(LocalDriveTest, TraversalStaysInsideTheMount) {
    const std::string outside = dir.Path() + "../ESCAPE.TXT";
    // Clears a leftover of an earlier run, which would make the check for an escaped file fail for
    // no reason.
    unlink(outside.c_str());
    ASSERT_TRUE(WriteNew("C:\\..\\..\\ESCAPE.TXT", "in"));
    ASSERT_TRUE(DOS_MakeDir("C:\\SUB"));
    ASSERT_TRUE(DOS_ChangeDir("C:\\SUB"));
    // Relative to C:\SUB the first step up reaches the root and the other two have nowhere to go,
    // so the file lands in the root of the mount.
    ASSERT_TRUE(WriteNew("..\\..\\..\\ESCAPE2.TXT", "in too"));
    EXPECT_EQ(dir.ReadFile("ESCAPE.TXT"), "in");
    EXPECT_EQ(dir.ReadFile("ESCAPE2.TXT"), "in too");
    struct stat st;
    EXPECT_NE(stat(outside.c_str(), &st), 0);
    // Host code calling the drive with dot components is refused outright.
    DOS_File* f = nullptr;
    EXPECT_FALSE(drive->CreateFile(&f, "..\\ESCAPE3.TXT", 0));
    EXPECT_FALSE(drive->OpenFile(&f, "SUB\\..\\..\\ESCAPE.TXT", 0));
    EXPECT_EQ(DOS_ErrorCode(), 3);
    EXPECT_NE(stat((dir.Path() + "../ESCAPE3.TXT").c_str(), &st), 0);
}

TEST_F(LocalDriveTest, CreatedEntriesBelongToTheDirectoryOwnerUnderTheUmask) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another owner";
    constexpr uid_t OWNER = 4321;
    constexpr gid_t GROUP = 4322;
    ASSERT_EQ(chown(dir.Path().c_str(), OWNER, GROUP), 0);
    // The umask belongs to the whole process, so it is put back before the first assertion that
    // could leave the test early.
    const mode_t old_mask = umask(027);
    const bool made = WriteNew("C:\\OWNED.TXT", "x") && DOS_MakeDir("C:\\OWNEDDIR");
    umask(old_mask);
    ASSERT_TRUE(made);
    struct stat f, d;
    ASSERT_EQ(stat((dir.Path() + "OWNED.TXT").c_str(), &f), 0);
    ASSERT_EQ(stat((dir.Path() + "OWNEDDIR").c_str(), &d), 0);
    EXPECT_EQ(f.st_uid, OWNER);
    EXPECT_EQ(f.st_gid, GROUP);
    EXPECT_EQ(d.st_uid, OWNER);
    EXPECT_EQ(d.st_gid, GROUP);
    EXPECT_EQ(f.st_mode & 0777, 0640u);
    // The file has what the mask 027 leaves of 0666. The directory is tighter than the 0750 that
    // 0777 would give: the group gets nothing.
    EXPECT_EQ(d.st_mode & 0777, 0700u);
    // Rewriting an existing file keeps its owner as it is.
    ASSERT_EQ(chown((dir.Path() + "OWNED.TXT").c_str(), 0, 0), 0);
    // The owner was just set to 0. Had the rewrite been treated as a new entry, it would have gone
    // back to the directory's owner.
    ASSERT_TRUE(WriteNew("C:\\OWNED.TXT", "y"));
    ASSERT_EQ(stat((dir.Path() + "OWNED.TXT").c_str(), &f), 0);
    EXPECT_EQ(f.st_uid, 0u);
}

TEST_F(LocalDriveTest, RecreatingAFileLeaksNoHostDescriptor) {
    // The count includes the dot entries and the descriptor of the listing itself. Both
    // measurements contain them, so they cancel out.
    auto open_fds = [] {
        int n = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (readdir(d)) ++n;
            closedir(d);
        }
        return n;
    };
    // The file exists before the first count, so each of the 50 passes recreates an existing file;
    // one descriptor lost per pass would raise the count by 50.
    ASSERT_TRUE(WriteNew("C:\\SAVE.DAT", "first"));
    const int before = open_fds();
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(WriteNew("C:\\SAVE.DAT", "again " + std::to_string(i)));
    EXPECT_EQ(open_fds(), before);
    EXPECT_EQ(dir.ReadFile("SAVE.DAT"), "again 49");
}

TEST_F(LocalDriveTest, HostDatesOutsideTheDosRangeAreClamped) {
    dir.WriteFile("old.txt", "o");
    dir.WriteFile("future.txt", "f");
    // The second field is the modification time, the one the DOS date is made from.
    struct utimbuf old_time = {0, 0}, future_time = {0, 7258118400};   // 1970, and 2200
    ASSERT_EQ(utime((dir.Path() + "old.txt").c_str(), &old_time), 0);
    ASSERT_EQ(utime((dir.Path() + "future.txt").c_str(), &future_time), 0);
    drive->FlushCache();
    const std::vector<Found> old_one = Search("C:\\OLD.TXT", 0);
    const std::vector<Found> future_one = Search("C:\\FUTURE.TXT", 0);
    ASSERT_EQ(old_one.size(), 1u);
    ASSERT_EQ(future_one.size(), 1u);
    EXPECT_EQ(old_one[0].date, (0 << 9) | (1 << 5) | 1);   // 1 January 1980
    EXPECT_EQ(old_one[0].time, 0);
    // The year field has 7 bits counted from 1980, so 127 is 2107, the last year it can hold.
    // Seconds are stored halved, so 29 stands for 58.
    EXPECT_EQ(future_one[0].date, (127 << 9) | (12 << 5) | 31);
    EXPECT_EQ(future_one[0].time, (23 << 11) | (59 << 5) | 29);
}

TEST_F(LocalDriveTest, ATimeStampSetThroughTheHandleReachesTheHostAtClose) {
    uint16_t h = 0;
    ASSERT_TRUE(DOS_OpenPath("C:\\README.TXT", 2, &h));
    const uint16_t date = ((1994 - 1980) << 9) | (7 << 5) | 15, time = (13 << 11) | (45 << 5) | 10;
    ASSERT_TRUE(DOS_SetHandleDateTime(h, time, date));
    uint16_t n = 1;
    // The host sets the modification time to now when data arrives. Writing after the stamp was
    // set shows that the stamp is applied later than the last data.
    ASSERT_TRUE(DOS_WriteHandle(h, reinterpret_cast<const uint8_t*>("R"), &n));
    ASSERT_TRUE(DOS_CloseHandle(h));
    struct stat st;
    ASSERT_EQ(stat((dir.Path() + "readme.txt").c_str(), &st), 0);
    struct tm local;
    // DOS stamps carry no time zone, so the host time is compared as local time. The stored
    // seconds value 10 comes back as 20.
    ASSERT_NE(localtime_r(&st.st_mtime, &local), nullptr);
    EXPECT_EQ(local.tm_year + 1900, 1994);
    EXPECT_EQ(local.tm_mon + 1, 7);
    EXPECT_EQ(local.tm_mday, 15);
    EXPECT_EQ(local.tm_hour, 13);
    EXPECT_EQ(local.tm_min, 45);
    EXPECT_EQ(local.tm_sec, 20);
    const std::vector<Found> found = Search("C:\\README.TXT", 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].date, date);
    EXPECT_EQ(found[0].time, time);
}

TEST_F(LocalDriveTest, AWriteTheHostRefusesIsReported) {
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, the host write fails with an error instead.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    uint16_t h = 0;
    ASSERT_TRUE(DOS_CreatePath("C:\\BIG.DAT", 0, &h));
    // Only the soft limit is lowered; with the hard limit unchanged, the old value can be restored
    // without privileges.
    struct rlimit small = {1000, old_limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const std::string chunk(100, 'z');
    uint32_t reported = 0;
    for (int i = 0; i < 20; ++i) {
        uint16_t n = static_cast<uint16_t>(chunk.size());
        // The result is ignored because a refusal may surface only at the flush. What counts is
        // the sum of the accepted bytes, at most 20 times 100.
        DOS_WriteHandle(h, reinterpret_cast<const uint8_t*>(chunk.data()), &n);
        reported += n;
    }
    const bool flushed = DOS_FlushHandle(h);
    // Fetched before DOS_CloseHandle, which could set an error of its own.
    const uint16_t flush_error = DOS_ErrorCode();
    DOS_CloseHandle(h);
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    struct stat st;
    ASSERT_EQ(stat((dir.Path() + "BIG.DAT").c_str(), &st), 0);
    EXPECT_LE(st.st_size, 1000);
    // Whatever the host took in, the program learns that 2000 bytes did not all arrive.
    EXPECT_TRUE(reported < 2000 || !flushed) << reported;
    // If all writes claimed success, the flush was the last chance to report the loss and must
    // have failed with 5, access denied.
    if (reported == 2000) {
        EXPECT_EQ(flush_error, 5);
    }
}

TEST_F(LocalDriveTest, RunningOutOfSearchSlotsKeepsARunningSearchWhole) {
    for (int i = 0; i < 30; ++i) dir.WriteFile("FILE" + std::to_string(i) + ".TXT", "n");
    drive->FlushCache();
    const std::vector<std::string> all = Names("C:\\*.*", 0);
    // The 30 new files plus the two regular files from SetUp.
    ASSERT_EQ(all.size(), 32u);

    DOS_SetCurrentDta(DTA_SEARCH);
    ASSERT_TRUE(DOS_FindFirst("C:\\*.*", 0));
    std::vector<std::string> seen;
    char name[13];
    uint32_t size;
    uint16_t date, time;
    uint8_t attr;
    auto take = [&] {
        DiskTransferArea(Linear(DTA_SEARCH)).GetResult(name, &size, &date, &time, &attr);
        seen.push_back(name);
    };
    take();
    // Starts 100 more searches than there are slots, so slots must be reused while the first
    // search is under way. That search moves on every 256 passes and has 31 names left after the
    // first, which is enough for 7936 passes; a larger DIRCACHE_SNAPSHOTS needs more files.
    for (unsigned i = 0; i < DIRCACHE_SNAPSHOTS + 100; ++i) {
        if (i % 256 == 0) {   // the running search goes on meanwhile
            DOS_SetCurrentDta(DTA_SEARCH);
            ASSERT_TRUE(DOS_FindNext());
            take();
        }
        DOS_SetCurrentDta(DTA_PROBE);
        ASSERT_TRUE(DOS_FindFirst("C:\\README.TXT", 0));   // an existence test, never finished
    }
    DOS_SetCurrentDta(DTA_SEARCH);
    while (DOS_FindNext()) take();
    // Equality with the undisturbed listing means that no name was skipped, repeated or moved.
    EXPECT_EQ(seen, all);
}

TEST_F(LocalDriveTest, AFloppyDriveSeesHostChangesAtTheNextSearchAFixedOneAfterAFlush) {
    dir.WriteFile("added.txt", "a");
    EXPECT_EQ(Names("C:\\ADDED.TXT", 0).size(), 0u);
    drive->FlushCache();
    EXPECT_EQ(Names("C:\\ADDED.TXT", 0).size(), 1u);
    Mount(LOCALDRIVE_MEDIA_FLOPPY);
    // Written after the mount and without a FlushCache, so only the search itself can have picked
    // it up.
    dir.WriteFile("added2.txt", "b");
    EXPECT_EQ(Names("C:\\ADDED2.TXT", 0).size(), 1u);
}

}  // namespace
