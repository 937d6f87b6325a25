// DIR as a command line of the shell, its output compared with the listing users know.
#include "cmdshell/shell_test_support.h"

#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "doskernel/drive_local.h"

namespace {

using namespace shell_test;

// 5 March 1995, 14:07: day 5, month 3, year 15; hour 14, minute 7.
constexpr uint16_t kDate = (15 << 9) | (3 << 5) | 5;
// The low five bits, which hold the seconds halved, stay zero.
constexpr uint16_t kTime = (14 << 11) | (7 << 5);

class DirTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        drive->dirs = {"GAMES"};
        // Sets no separate size: the length of the data gives it, so BIG.DAT really holds
        // 1,234,567 bytes in memory.
        auto add = [&](const char* name, size_t size, uint16_t attr) {
            MemoryDrive::Entry& e = drive->files[name];
            e.data.assign(size, 'x');
            e.attr = attr;
            e.date = kDate;
            e.time = kTime;
        };
        add("BIG.DAT", 1234567, DOS_ATTR_ARCHIVE);
        add("GAMES", 0, DOS_ATTR_DIRECTORY);   // the directory's own entry, as a real drive lists it
        add("README", 42, DOS_ATTR_ARCHIVE);
        // Keyed by its path from the root, so it must stay out of the root listing and its totals:
        // 1,234,567 + 42 = 1,234,609 bytes in 2 files.
        add("GAMES\\DOOM.EXE", 100, DOS_ATTR_ARCHIVE);
    }
};

TEST_F(DirTest, LongListingWithTotals) {
    const std::string expected =
        "Directory of C:\\.\r\n"
        "BIG      DAT          1,234,567 05-03-1995 14:07\r\n"
        "GAMES          <DIR>            05-03-1995 14:07\r\n"
        "README                       42 05-03-1995 14:07\r\n"
        "    2 File(s)         1,234,609 Bytes.\r\n"
        "    1 Dir(s)          2,048,000 Bytes free.\r\n";
    EXPECT_EQ(Run("DIR"), expected);
    // A directory name lists inside it; ".DAT" is every .DAT file.
    EXPECT_EQ(Run("DIR GAMES"), "Directory of C:\\GAMES\\.\r\n"
                                "DOOM     EXE                100 05-03-1995 14:07\r\n"
                                "    1 File(s)               100 Bytes.\r\n"
                                "    0 Dir(s)          2,048,000 Bytes free.\r\n");
    EXPECT_EQ(Run("DIR .DAT /B"), "BIG.DAT\r\n");
    EXPECT_EQ(Run("DIR /AD /B"), "GAMES\r\n");
    // A long listing with no match still prints its heading before the message, while the bare
    // form prints nothing at all.
    EXPECT_EQ(Run("DIR NONE.TXT"), "Directory of C:\\.\r\nFile NONE.TXT not found.\r\n");
    EXPECT_EQ(Run("DIR /B NONE.TXT"), "");
    EXPECT_EQ(Run("DIR /X"), "Illegal switch: /X.\r\n");
    // Redirected into a file, the same text.
    Run("DIR > OUT.TXT");
    ASSERT_TRUE(drive->files.count("OUT.TXT"));
    const std::string& out = drive->files["OUT.TXT"].data;
    // 19 is the length of the heading with its CR LF.
    EXPECT_EQ(out.substr(0, 19), "Directory of C:\\.\r\n") << out;
    EXPECT_NE(out.find("BIG      DAT          1,234,567 05-03-1995 14:07\r\n"), std::string::npos) << out;

}

TEST_F(DirTest, WideAndDircmd) {
    // Each name is padded to 16 characters, a directory's brackets included: "[GAMES]" is 7
    // characters and 9 spaces.
    EXPECT_EQ(Run("DIR /W"), "Directory of C:\\.\r\n"
                             "BIG.DAT         [GAMES]         README          \n"   // a print of a lone line feed
                             "    2 File(s)         1,234,609 Bytes.\r\n"
                             "    1 Dir(s)          2,048,000 Bytes free.\r\n");
    // DIRCMD's switches apply to every DIR.
    char set[] = " DIRCMD=/B";
    // The text starts with the space that would follow SET on a command line. The DIR below gives
    // no switch itself, so its bare output can come only from the variable.
    shell->CMD_SET(set);
    EXPECT_EQ(Run("DIR *.DAT"), "BIG.DAT\r\n");
}

TEST_F(DirTest, PagedPausesAfterEveryTwentySecond) {
    drive->files.clear();
    // Names run from F10.TXT to F32.TXT. /B prints no heading or totals, so rows and files match
    // one to one: the 22nd row is F31.TXT, and one file is left for after the pause.
    for (int i = 0; i < 23; ++i) drive->files['F' + std::to_string(i + 10) + ".TXT"].data.assign(1, '1');
    // Two keys wait before DIR runs: the pause must take the "a" and leave the "b".
    Type({Key('a'), Key('b')});
    const std::string out = Run("DIR /P /B");
    const size_t pause = out.find("Press any key to continue.\r\n");
    ASSERT_NE(pause, std::string::npos) << out;
    EXPECT_EQ(out.find("Press any key", pause + 1), std::string::npos) << out;
    // "F31.TXT" and CR LF are 9 characters, so this is the row just before the prompt.
    EXPECT_EQ(out.substr(pause - 9, 9), "F31.TXT\r\n");
    // The line editor gets the "b" still waiting, then Enter. An empty line would mean the pause
    // had swallowed both keys, "ab" that it had taken none.
    EXPECT_EQ(Edit({kEnter}), "b");
}

TEST_F(DirTest, FreeBytesPastFourGigabytes) {
    // 32768-byte sectors, 255 to a cluster, 65535 clusters free: 32768 * 255 * 65535 bytes,
    // far past 32 bits.
    drive->space_bps = 32768;
    drive->space_spc = 255;
    drive->space_free = 65535;
    const std::string out = Run("DIR /AD");
    // Cut to 32 bits, the product would show as 2,139,127,808.
    EXPECT_NE(out.find("    1 Dir(s)    547,599,974,400 Bytes free.\r\n"), std::string::npos) << out;
}

// Sparse host files of 5 GB and of 4 GB + 100 bytes on D:. DOS sizes are 32 bits: both show as
// FFFFFFFFh bytes, reads and writes stop at that offset, and the host files keep their sizes and
// the bytes beyond it.
TEST_F(ShellTest, HostFilesOf4GBAndMoreShowAsTheLargestDosSizeAndEndThere) {
    // The shifts are done in off_t because 5 << 30 does not fit a 32-bit int. kEdge is
    // 4,294,967,396, whose low 32 bits are just 100.
    constexpr off_t kBig = off_t{5} << 30, kEdge = (off_t{4} << 30) + 100;
    char tmpl[] = "/tmp/velmor-big-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/";
    // ftruncate sets the length without writing data, which keeps the files sparse. Only the 5 GB
    // file gets marker bytes: 16 from FFFFFFF0h, whose last, "F" at FFFFFFFFh, is the first byte
    // out of DOS's reach, and "beyond" 16 bytes past the 4 GB mark.
    auto make = [&](const char* name, off_t size) {
        const int fd = open((dir + name).c_str(), O_RDWR | O_CREAT, 0644);
        bool ok = fd >= 0 && ftruncate(fd, size) == 0;
        if (ok && size == kBig) {
            ok = pwrite(fd, "0123456789ABCDEF", 16, 0xfffffff0) == 16 && pwrite(fd, "beyond", 6, 0x100000010) == 6;
        }
        if (fd >= 0) close(fd);
        return ok;
    };
    if (!make("big.dat", kBig) || !make("edge.dat", kEdge)) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "no sparse files of 5 GB here";
    }
    DriveTable[3] = new localDrive(dir.c_str(), 512, 32, 32765, 16000, LOCALDRIVE_MEDIA_FIXED);

    const std::string listing = Run("DIR D:\\");
    EXPECT_NE(listing.find("BIG      DAT      4,294,967,295 "), std::string::npos) << listing;
    EXPECT_NE(listing.find("EDGE     DAT      4,294,967,295 "), std::string::npos) << listing;
    // Twice 4,294,967,295: each size is capped at 32 bits, but their sum must not be.
    EXPECT_NE(listing.find("    2 File(s)     8,589,934,590 Bytes."), std::string::npos) << listing;

    // 4Eh and 4Fh put the size into the DTA.
    const uint32_t dta = (static_cast<uint32_t>(DosFixture::PSP_SEGMENT) << 4) + 0x80;
    KernelFixture::PutData(0, std::string("D:\\*.DAT") + '\0');
    std::map<std::string, uint32_t> found;
    DosRegs r;
    r.ds = KernelFixture::DATA_SEG;
    // 4Eh starts the search and 4Fh continues it from the state kept in the DTA; carry set ends
    // the loop. The size is at offset 1Ah of the DTA and the name at 1Eh.
    for (r.ax = 0x4e00; !kernel.Int21(r).cf; r.ax = 0x4f00) {
        char name[13] = {};
        for (unsigned i = 0; i < 12; ++i) name[i] = static_cast<char>(MEMORY_ReadByte(dta + 0x1e + i));
        found[name] = MEMORY_ReadDword(dta + 0x1a);
    }
    EXPECT_EQ(found, (std::map<std::string, uint32_t>{{"BIG.DAT", 0xffffffff}, {"EDGE.DAT", 0xffffffff}}));

    // Fails the test on a set carry flag, so the reads and writes at the limit below must report a
    // short count, not an error.
    auto call = [&](uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx) {
        DosRegs in;
        in.ax = ax, in.bx = bx, in.cx = cx, in.dx = dx, in.ds = KernelFixture::DATA_SEG;
        const DosRegs out = kernel.Int21(in);
        EXPECT_FALSE(out.cf) << std::hex << ax;
        return out;
    };
    // The offset goes in as CX:DX and the new position comes back as DX:AX. Mode 0 counts from the
    // start, 1 from the current position, 2 from the end.
    auto seek = [&](uint16_t handle, uint8_t mode, uint32_t offset) {
        const DosRegs out = call(static_cast<uint16_t>(0x4200 | mode), handle, static_cast<uint16_t>(offset >> 16),
                                 static_cast<uint16_t>(offset));
        return static_cast<uint32_t>(out.dx) << 16 | out.ax;
    };
    // The buffer at 100h, shared with write, lies clear of the file name at offset 0.
    auto read = [&](uint16_t handle, uint16_t count) {
        const DosRegs out = call(0x3f00, handle, count, 0x100);
        std::string bytes;
        for (unsigned i = 0; i < out.ax; ++i) bytes += static_cast<char>(MEMORY_ReadByte(KernelFixture::DataLinear(0x100) + i));
        return bytes;
    };
    auto write = [&](uint16_t handle, const std::string& bytes) {
        KernelFixture::PutData(0x100, bytes);
        return call(0x4000, handle, static_cast<uint16_t>(bytes.size()), 0x100).ax;
    };

    KernelFixture::PutData(0, std::string("D:\\EDGE.DAT") + '\0');
    const uint16_t edge = call(0x3d00, 0, 0, 0).ax;
    // Without the cap, the low 32 bits of the host size would put the end at 100.
    EXPECT_EQ(seek(edge, 2, 0), 0xffffffffu);
    call(0x3e00, edge, 0, 0);

    KernelFixture::PutData(0, std::string("D:\\BIG.DAT") + '\0');
    const uint16_t big = call(0x3d02, 0, 0, 0).ax;
    EXPECT_EQ(seek(big, 2, 0), 0xffffffffu);
    // FFFFFFFFh - 15 = FFFFFFF0h, the first marker byte, which leaves 15 bytes to read of the 100
    // asked for.
    EXPECT_EQ(seek(big, 2, static_cast<uint32_t>(-15)), 0xfffffff0u);
    EXPECT_EQ(read(big, 100), "0123456789ABCDE") << "the last byte DOS can read is at FFFFFFFEh";
    EXPECT_EQ(read(big, 100), "");
    EXPECT_EQ(write(big, "more"), 0);
    // A DOS write of zero bytes sets the file's length to the current position, which here would
    // cut the host file from 5 GB to just under 4 GB.
    EXPECT_EQ(write(big, ""), 0) << "no cut at the end DOS sees";
    // The sum passes 32 bits and stops at the limit; wrapped, it would be 7FFFFFFEh.
    EXPECT_EQ(seek(big, 1, 0x7fffffff), 0xffffffffu);
    // Taken as signed, this offset would be -11.
    EXPECT_EQ(seek(big, 0, 0xfffffff5), 0xfffffff5u) << "from the start the position is unsigned";
    // From FFFFFFF5h to FFFFFFFFh there is room for 10 of the 16 bytes.
    EXPECT_EQ(write(big, "abcdefghijklmnop"), 10);
    EXPECT_EQ(seek(big, 1, 0), 0xffffffffu);
    call(0x3e00, big, 0, 0);

    struct stat st;
    ASSERT_EQ(stat((dir + "big.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kBig);
    ASSERT_EQ(stat((dir + "edge.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kEdge);
    const int fd = open((dir + "big.dat").c_str(), O_RDONLY);
    char tail[16] = {}, beyond[6] = {};
    EXPECT_EQ(pread(fd, tail, 16, 0xfffffff0), 16);
    EXPECT_EQ(pread(fd, beyond, 6, 0x100000010), 6);
    close(fd);
    // "01234" lies before the write, "abcdefghij" is its 10 bytes up to FFFFFFFEh, and the old "F"
    // at FFFFFFFFh is untouched.
    EXPECT_EQ(std::string(tail, 16), "01234abcdefghijF");
    EXPECT_EQ(std::string(beyond, 6), "beyond");
    std::filesystem::remove_all(dir);
}

}  // namespace
