// FCB services through INT 21h on host directories: record transfers and their position fields,
// block transfers at the end of the DTA's segment, record size 0, searches, delete and rename with
// wildcards, the same name on two drives and two FCBs on one file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "doskernel/dos.h"
#include "doskernel/dos_fcb.h"
#include "doskernel/dos_files.h"
#include "doskernel/drive_local.h"
#include "doskernel/hostdir_support.h"
#include "doskernel/kernel_support.h"
#include "machine/callback.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "processor/guest_run.h"

namespace {

// Each FCB test lays out a File Control Block in the guest's data segment, issues INT 21h
// functions on it and then checks up to three places: the result registers, the FCB's own fields
// and the bytes in the DTA or the host file. The fixture mounts a scratch directory as C:, selects
// it and points the DTA at a fixed offset, so tests share one DTA and refill it when its old
// content matters. An open resets the record size and block, so tests set their own record size
// after opening. Drive constants are zero-based DriveTable indices, while an FCB's drive byte is
// one-based with 0 for the current drive. The last test runs a whole guest program on the emulated
// CPU instead of calling functions one by one.
constexpr uint8_t DRIVE_C = 2, DRIVE_D = 3;
// A normal FCB takes 37 bytes and an extended one 44, so FCB ends below FCB2 and both end below
// the DTA.
constexpr uint16_t FCB = 0x100, FCB2 = 0x180, DTA = 0x400;
constexpr uint16_t SEG = KernelFixture::DATA_SEG;

// 0..255 repeated: every byte tells its offset in the file modulo 256.
std::string Pattern(size_t n, unsigned salt = 0) {
    // The salt shifts the sequence, so Pattern(100, 9) starts with 9, 10, 11 and differs from
    // unsalted file content at each offset.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i + salt) & 0xff);
    return s;
}

class FcbTest : public ::testing::Test {
protected:
    // The kernel fixture already exists here, because members are constructed before SetUp runs.
    // Function 1Ah takes the DTA as DS:DX, and the helpers below read it back through DATA_SEG.
    void SetUp() override {
        MountHost(DRIVE_C, c_);
        DOS_SelectDrive(DRIVE_C);
        k_.Int21({.ax = 0x1a00, .dx = DTA});
    }
    // The letter is a table index: 2 is C:, 3 is D:. The new drive is reachable only through
    // DriveTable, and the directory should outlive its use.
    void MountHost(uint8_t letter, const HostScratchDir& dir) {
        DriveTable[letter] = new localDrive(dir.Path().c_str(), 512, 32, 32765, 16000, LOCALDRIVE_MEDIA_FIXED);
    }
    // A normal FCB at an offset of the data segment: drive byte, 8.3 name as "NAME    EXT".
    // Host files made while the drive is mounted: its directory cache learns of them.
    void Write(const HostScratchDir& dir, const std::string& name, const std::string& bytes) {
        // The host file has to exist before the flush, otherwise a cache rebuilt in between could
        // still lack it. Slots without a drive are null and are skipped.
        dir.WriteFile(name, bytes);
        for (DOS_Drive* d : DriveTable)
            if (d) d->FlushCache();
    }
    void MakeDir(const HostScratchDir& dir, const std::string& name) {
        dir.MakeDir(name);
        for (DOS_Drive* d : DriveTable)
            if (d) d->FlushCache();
    }
    // All 37 bytes are cleared first, so a handle, record size or position from an earlier use of
    // this offset cannot carry over. The name must supply 11 characters padded with spaces; no
    // terminator is copied.
    static void PutFcb(uint16_t at, uint8_t drive, const char* name11) {
        for (uint16_t i = 0; i < 37; ++i) MEMORY_WriteByte(KernelFixture::DataLinear(at + i), 0);
        MEMORY_WriteByte(KernelFixture::DataLinear(at), drive);
        MEMORY_CopyFromHost(KernelFixture::DataLinear(at + 1), name11, 11);
    }
    // An extended FCB is a seven-byte prefix, FFh, five zeros and the attribute, followed by a
    // normal FCB. Every field of the normal part therefore sits 7 bytes higher.
    static void PutExtendedFcb(uint16_t at, uint8_t attributes, uint8_t drive, const char* name11) {
        PutFcb(at + 7, drive, name11);
        MEMORY_WriteByte(KernelFixture::DataLinear(at), 0xff);
        for (uint16_t i = 1; i < 6; ++i) MEMORY_WriteByte(KernelFixture::DataLinear(at + i), 0);
        MEMORY_WriteByte(KernelFixture::DataLinear(at + 6), attributes);
    }
    static uint8_t Byte(uint16_t at) { return MEMORY_ReadByte(KernelFixture::DataLinear(at)); }
    static uint16_t Word(uint16_t at) { return MEMORY_ReadWord(KernelFixture::DataLinear(at)); }
    static uint32_t Dword(uint16_t at) { return MEMORY_ReadDword(KernelFixture::DataLinear(at)); }
    static void SetWord(uint16_t at, uint16_t v) { MEMORY_WriteWord(KernelFixture::DataLinear(at), v); }
    static void SetDword(uint16_t at, uint32_t v) { MEMORY_WriteDword(KernelFixture::DataLinear(at), v); }
    static std::string Bytes(uint16_t at, size_t n) {
        std::string s(n, '\0');
        MEMORY_CopyToHost(KernelFixture::DataLinear(at), s.data(), n);
        return s;
    }
    // The function number goes in the high byte of ax_in, so 0x1400 is function 14h. All returned
    // registers stay in last_ until the next call through Al, which is how the block tests read
    // the count in CX.
    uint8_t Al(uint16_t ax_in, uint16_t dx = FCB, uint16_t cx = 0) {
        last_ = k_.Int21({.ax = ax_in, .cx = cx, .dx = dx});
        return static_cast<uint8_t>(last_.ax);
    }
    // A failed ASSERT here leaves only this helper, and the calling test goes on. The record size
    // is 128 afterwards, whatever the FCB held before.
    void OpenC(const char* name11, uint16_t at = FCB) {
        PutFcb(at, DRIVE_C + 1, name11);
        ASSERT_EQ(Al(0x0f00, at), 0) << name11;
    }

    // Members are destroyed in reverse order, so the kernel fixture goes before the scratch
    // directories that its drives refer to.
    HostScratchDir c_, d_;
    KernelFixture k_;
    DosRegs last_;
};

TEST_F(FcbTest, OpenFillsTheFieldsAndCloseFreesTheHandle) {
    Write(c_, "data.bin", Pattern(300));
    PutFcb(FCB, 0, "DATA    BIN");
    // A nonzero block before the open makes the later check for 0 prove that the open cleared it.
    SetWord(FCB + 0x0c, 7);
    ASSERT_EQ(Al(0x0f00), 0);
    EXPECT_EQ(Byte(FCB), DRIVE_C + 1) << "the current drive becomes explicit";
    EXPECT_EQ(Word(FCB + 0x0c), 0) << "current block";
    EXPECT_EQ(Word(FCB + 0x0e), 128) << "record size";
    EXPECT_EQ(Dword(FCB + 0x10), 300u) << "file size";
    EXPECT_NE(Word(FCB + 0x14), 0) << "date of the host file";
    // The handle number has to be saved now, because closing overwrites this byte with FFh.
    const uint8_t handle = Byte(FCB + 0x1b);
    EXPECT_NE(DOS_FileOfHandle(handle), nullptr);
    ASSERT_EQ(Al(0x1000), 0);
    EXPECT_EQ(Byte(FCB + 0x1b), 0xff);
    EXPECT_EQ(DOS_FileOfHandle(handle), nullptr) << "the handle is closed";

    PutFcb(FCB, DRIVE_C + 1, "MISSING TXT");
    EXPECT_EQ(Al(0x0f00), 0xff);
    // Drive bytes count from 1, so index 17, which is R:, is written as 18.
    PutFcb(FCB, 17 + 1, "DATA    BIN");
    EXPECT_EQ(Al(0x0f00), 0xff) << "drive R: is not mounted";
    PutFcb(FCB, 0x40, "DATA    BIN");
    EXPECT_EQ(Al(0x0f00), 0xff) << "a drive byte past Z:";
}

TEST_F(FcbTest, SequentialRecordsAndTheirPositionFields) {
    Write(c_, "seq.dat", Pattern(250));
    OpenC("SEQ     DAT");
    SetWord(FCB + 0x0e, 100);
    // With 250 bytes and records of 100, the third read finds only 50 bytes, returns 3 and still
    // advances the record. At the end of the file the result is 1 and the record stays at 3,
    // however often the read is repeated.
    const struct { uint8_t result; uint8_t record_after; size_t data; } reads[] = {
        {0, 1, 100}, {0, 2, 100}, {3, 3, 50}, {1, 3, 0}, {1, 3, 0},
    };
    for (unsigned i = 0; i < std::size(reads); ++i) {
        SCOPED_TRACE(testing::Message() << "read " << i);
        // The 77h filler tells zero padding apart from a DTA that was not written at all.
        MEMORY_CopyFromHost(KernelFixture::DataLinear(DTA), std::string(100, '\x77').data(), 100);
        EXPECT_EQ(Al(0x1400), reads[i].result);
        EXPECT_EQ(Byte(FCB + 0x20), reads[i].record_after);
        EXPECT_EQ(Word(FCB + 0x0c), 0);
        // The branch also guards substr, which would throw for read 3, since offset 300 lies
        // beyond the 250 bytes.
        if (reads[i].data) {
            const std::string want = Pattern(250).substr(i * 100, reads[i].data) + std::string(100 - reads[i].data, '\0');
            EXPECT_EQ(Bytes(DTA, 100), want) << "a partial record is padded with zeros";
        } else {
            EXPECT_EQ(Bytes(DTA, 100), std::string(100, '\x77')) << "nothing read leaves the DTA alone";
        }
    }

    // Writing record 127 of block 0 moves to block 1, record 0; the bytes land at 127 * 100.
    MEMORY_CopyFromHost(KernelFixture::DataLinear(DTA), Pattern(100, 9).data(), 100);
    // Sequential calls take their position from the block and record fields, so storing 127 here
    // is a seek. A block has 128 records, hence the carry into block 1 after the write.
    MEMORY_WriteByte(KernelFixture::DataLinear(FCB + 0x20), 127);
    EXPECT_EQ(Al(0x1500), 0);
    EXPECT_EQ(Word(FCB + 0x0c), 1);
    EXPECT_EQ(Byte(FCB + 0x20), 0);
    EXPECT_EQ(Dword(FCB + 0x10), 12800u) << "the FCB's file size follows the write";
    const std::string host = c_.ReadFile("seq.dat");
    ASSERT_EQ(host.size(), 12800u);
    EXPECT_EQ(host.substr(0, 250), Pattern(250));
    // The gap between the old end and the new record, 12700 - 250 = 12450 bytes, must read as
    // zeros.
    EXPECT_EQ(host.substr(250, 12450), std::string(12450, '\0'));
    EXPECT_EQ(host.substr(12700), Pattern(100, 9));
    EXPECT_EQ(Al(0x1000), 0);
}

TEST_F(FcbTest, RandomReadsWritesAndBlocks) {
    Write(c_, "rand.dat", Pattern(200 * 16));
    OpenC("RAND    DAT");
    SetWord(FCB + 0x0e, 16);

    // 21h: the random record stays, block and record move to it.
    SetDword(FCB + 0x21, 130);
    EXPECT_EQ(Al(0x2100), 0);
    // Record 130 is 1 * 128 + 2, which gives block 1, record 2. Unlike a sequential read, 21h does
    // not step past the record it read.
    EXPECT_EQ(Dword(FCB + 0x21), 130u);
    EXPECT_EQ(Word(FCB + 0x0c), 1);
    EXPECT_EQ(Byte(FCB + 0x20), 2);
    EXPECT_EQ(Bytes(DTA, 16), Pattern(200 * 16).substr(130 * 16, 16));

    // 27h: three records from 130 leave the random record at 133, CX the count moved.
    EXPECT_EQ(Al(0x2700, FCB, 3), 0);
    EXPECT_EQ(last_.cx, 3);
    EXPECT_EQ(Dword(FCB + 0x21), 133u);
    EXPECT_EQ(Bytes(DTA, 48), Pattern(200 * 16).substr(130 * 16, 48));

    // 27h across the end of the file: two full records, then nothing.
    SetDword(FCB + 0x21, 198);
    // The file has 200 records, so only 198 and 199 are left. The result is 1 and not 3 because
    // the file ends exactly on a record boundary, and CX still reports the two that moved.
    EXPECT_EQ(Al(0x2700, FCB, 5), 1);
    EXPECT_EQ(last_.cx, 2);
    EXPECT_EQ(Dword(FCB + 0x21), 200u);

    // 22h writes at the random record and keeps it; 28h writes a block and moves it.
    SetDword(FCB + 0x21, 3);
    // One fill of 48 bytes serves both writes: 22h takes the first 16 bytes, 28h takes all three
    // records.
    MEMORY_CopyFromHost(KernelFixture::DataLinear(DTA), std::string(48, 'W').data(), 48);
    EXPECT_EQ(Al(0x2200), 0);
    EXPECT_EQ(Dword(FCB + 0x21), 3u);
    SetDword(FCB + 0x21, 10);
    EXPECT_EQ(Al(0x2800, FCB, 3), 0);
    EXPECT_EQ(last_.cx, 3);
    EXPECT_EQ(Dword(FCB + 0x21), 13u);
    std::string want = Pattern(200 * 16);
    want.replace(3 * 16, 16, std::string(16, 'W'));
    want.replace(10 * 16, 48, std::string(48, 'W'));
    EXPECT_EQ(c_.ReadFile("rand.dat"), want);

    // 28h with CX = 0 sets the file's length to the random record's position.
    SetDword(FCB + 0x21, 20);
    // Here the file shrinks from 3200 bytes to 20 * 16 = 320. The second call grows it to 30 * 16
    // = 480, and the 160 added bytes must be zeros.
    EXPECT_EQ(Al(0x2800, FCB, 0), 0);
    EXPECT_EQ(Dword(FCB + 0x10), 320u);
    EXPECT_EQ(c_.ReadFile("rand.dat"), want.substr(0, 320));
    SetDword(FCB + 0x21, 30);
    EXPECT_EQ(Al(0x2800, FCB, 0), 0);
    EXPECT_EQ(c_.ReadFile("rand.dat"), want.substr(0, 320) + std::string(160, '\0'));

    // 24h: the random record from block and record.
    SetWord(FCB + 0x0c, 2);
    MEMORY_WriteByte(KernelFixture::DataLinear(FCB + 0x20), 5);
    // The result is not checked, only the field: 2 * 128 + 5 = 261.
    Al(0x2400);
    EXPECT_EQ(Dword(FCB + 0x21), 261u);
    EXPECT_EQ(Al(0x1000), 0);
}

TEST_F(FcbTest, BlockTransfersStopAtTheEndOfTheDtaSegment) {
    Write(c_, "big.dat", Pattern(64 * 1024));
    OpenC("BIG     DAT");
    SetWord(FCB + 0x0e, 1024);
    // The DTA at 3000:F000h holds four 1024-byte records before its segment ends.
    k_.Int21({.ax = 0x1a00, .dx = 0xf000});
    // This is the linear address of the first byte after the segment, which no 16-bit offset can
    // name. The marker bytes there would change if a transfer ran on instead of stopping or
    // wrapping.
    const uint32_t past = (static_cast<uint32_t>(SEG) << 4) + 0x10000;
    for (uint32_t i = 0; i < 64; ++i) MEMORY_WriteByte(past + i, 0x5a);
    SetDword(FCB + 0x21, 0);
    // Ten records are asked for but only 10000h - F000h = 4096 bytes fit. The four whole records
    // are delivered and counted, and 2 reports that the segment ended the transfer.
    EXPECT_EQ(Al(0x2700, FCB, 10), 2);
    EXPECT_EQ(last_.cx, 4);
    EXPECT_EQ(Dword(FCB + 0x21), 4u);
    EXPECT_EQ(Bytes(0xf000, 4096), Pattern(4096));
    for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(MEMORY_ReadByte(past + i), 0x5a) << "byte " << i << " past the segment";

    // A write that does not fit writes nothing.
    k_.Int21({.ax = 0x1a00, .dx = 0xfc01});
    SetDword(FCB + 0x21, 0);
    EXPECT_EQ(Al(0x2200), 2);
    EXPECT_EQ(c_.ReadFile("big.dat"), Pattern(64 * 1024));
    EXPECT_EQ(Al(0x1000), 0);
}

TEST_F(FcbTest, RecordSizeZeroCountsAs128) {
    Write(c_, "zero.dat", Pattern(300));
    OpenC("ZERO    DAT");
    // Taken literally, a size of 0 would put every record at offset 0, and a DOS write of zero
    // bytes cuts the file at the current position.
    SetWord(FCB + 0x0e, 0);
    EXPECT_EQ(Al(0x1400), 0);
    EXPECT_EQ(Bytes(DTA, 128), Pattern(300).substr(0, 128));
    MEMORY_CopyFromHost(KernelFixture::DataLinear(DTA), std::string(128, 'Z').data(), 128);
    // The read before this moved on to record 1, so this write covers bytes 128 to 255. The random
    // write then covers 0 to 127, and the last 44 bytes must keep their pattern.
    EXPECT_EQ(Al(0x1500), 0);
    SetDword(FCB + 0x21, 0);
    EXPECT_EQ(Al(0x2200), 0);
    std::string want = Pattern(300);
    want.replace(0, 128, std::string(128, 'Z'));
    want.replace(128, 128, std::string(128, 'Z'));
    EXPECT_EQ(c_.ReadFile("zero.dat"), want) << "nothing is emptied or cut";
    EXPECT_EQ(Al(0x1000), 0);

    // 23h: 300 bytes are three records of 128 (rounded up), and two of 200.
    PutFcb(FCB, DRIVE_C + 1, "ZERO    DAT");
    // 23h works on an FCB that was never opened. PutFcb left the record size at 0, so this also
    // goes through the rule that 0 counts as 128.
    EXPECT_EQ(Al(0x2300), 0);
    EXPECT_EQ(Dword(FCB + 0x21), 3u);
    SetWord(FCB + 0x0e, 200);
    EXPECT_EQ(Al(0x2300), 0);
    EXPECT_EQ(Dword(FCB + 0x21), 2u);
    PutFcb(FCB, DRIVE_C + 1, "NONE    DAT");
    EXPECT_EQ(Al(0x2300), 0xff);
}

TEST_F(FcbTest, SearchesGiveFcbsAtTheDta) {
    Write(c_, "one.txt", "1");
    Write(c_, "two.txt", "22");
    Write(c_, "three.doc", "333");
    MakeDir(c_, "sub.txt");
    PutFcb(FCB, 0, "???     TXT");
    std::string found;
    // 11h starts the search and 12h continues it with the same FCB, which must stay as it is
    // between the calls. Hits are gathered into one string, so the checks do not depend on their
    // order.
    for (uint8_t al = Al(0x1100); al == 0; al = Al(0x1200)) {
        EXPECT_EQ(Byte(DTA), DRIVE_C + 1);
        found += Bytes(DTA + 1, 11) + "=" + std::to_string(Dword(DTA + 0x1d)) + ";";
    }
    EXPECT_EQ(found.find("ONE     TXT=1;") != std::string::npos, true) << found;
    EXPECT_EQ(found.find("TWO     TXT=2;") != std::string::npos, true) << found;
    EXPECT_EQ(found.find("THREE"), std::string::npos) << found;
    EXPECT_EQ(found.find("SUB"), std::string::npos) << "directories need the extended attribute";
    // Each hit adds 11 name characters, an equals sign, one digit and a semicolon, 14 in all, so
    // the length proves there were exactly two.
    EXPECT_EQ(found.size(), 2 * 14u) << found;

    // An extended search FCB gives extended results with the entry's attributes.
    PutExtendedFcb(FCB, DOS_ATTR_DIRECTORY, DRIVE_C + 1, "SUB     TXT");
    ASSERT_EQ(Al(0x1100), 0);
    EXPECT_EQ(Byte(DTA), 0xff);
    EXPECT_EQ(Byte(DTA + 6), DOS_ATTR_DIRECTORY);
    EXPECT_EQ(Byte(DTA + 7), DRIVE_C + 1);
    EXPECT_EQ(Bytes(DTA + 8, 11), "SUB     TXT");

    // Nothing found leaves the DTA untouched.
    MEMORY_CopyFromHost(KernelFixture::DataLinear(DTA), std::string(43, 'q').data(), 43);
    PutFcb(FCB, 0, "NOSUCH  ???");
    EXPECT_EQ(Al(0x1100), 0xff);
    EXPECT_EQ(Bytes(DTA, 43), std::string(43, 'q'));
}

// The result of an FCB search is the drive byte and the file's directory entry: attribute at
// 0Ch, time at 17h, date at 19h, first cluster 0 at 1Bh, size at 1Dh; an extended search puts
// FFh, five zeros and the attribute in front. Nothing past the cleared 36 or 43 bytes changes.
TEST_F(FcbTest, SearchResultsHoldTheDirectoryEntry) {
    struct tm when = {};
    when.tm_year = 1994 - 1900;
    when.tm_mon = 3 - 1;
    when.tm_mday = 15;
    when.tm_hour = 13;
    when.tm_min = 45;
    when.tm_sec = 20;
    // A value of -1 lets mktime work out whether daylight saving time applies, so the local hour
    // stays 13.
    when.tm_isdst = -1;
    // The first element is the access time, which is left alone; the second is the modification
    // time, the one the directory entry shows.
    const struct timespec stamp[2] = {{0, UTIME_OMIT}, {mktime(&when), 0}};
    for (const char* name : {"report.dat", "report.dbt"}) {
        Write(c_, name, std::string(70000, 'r'));
        ASSERT_EQ(utimensat(AT_FDCWD, (c_.Path() + name).c_str(), stamp, 0), 0);
    }
    // A DOS date packs years since 1980, month and day, here 14, 3 and 15, giving 1C6Fh. A DOS
    // time stores seconds in units of two, so 20 becomes 10 and the word is 6DAAh.
    const uint16_t date = ((1994 - 1980) << 9) | (3 << 5) | 15, time = (13 << 11) | (45 << 5) | 10;
    // 70000 is 11170h and needs more than 16 bits, so a result that filled only the low word of
    // the size would fail.
    const uint32_t size = 70000;
    // Builds the 36 expected bytes with multi-byte fields low byte first. Whatever is not set
    // stays zero, so the comparison covers the unused bytes as well.
    auto entry = [&](const std::string& name11) {
        std::string e(36, '\0');
        e[0] = DRIVE_C + 1;
        e.replace(1, 11, name11);
        e[0x0c] = DOS_ATTR_ARCHIVE;
        for (int i = 0; i < 2; ++i) e[0x17 + i] = static_cast<char>(time >> (8 * i));
        for (int i = 0; i < 2; ++i) e[0x19 + i] = static_cast<char>(date >> (8 * i));
        for (int i = 0; i < 4; ++i) e[0x1d + i] = static_cast<char>(size >> (8 * i));
        return e;
    };
    const std::string beyond(8, 'q');

    for (bool extended : {false, true}) {
        SCOPED_TRACE(extended ? "extended" : "normal");
        // The explicit length is needed because the literal contains zeros, at which a plain
        // conversion would stop. The attribute expected is the file's own, not the hidden bit that
        // the search asks for.
        const std::string header = extended ? std::string("\xff\0\0\0\0\0", 6) + static_cast<char>(DOS_ATTR_ARCHIVE) : "";
        if (extended) PutExtendedFcb(FCB, DOS_ATTR_HIDDEN, 0, "REPORT  D?T");
        else PutFcb(FCB, 0, "REPORT  D?T");
        const size_t n = header.size() + 36 + beyond.size();
        std::vector<std::string> names;
        for (uint16_t function : {0x1100, 0x1200}) {
            // The DTA is refilled before each call, so leftovers of the first hit cannot pass for
            // the second. The last eight filler bytes must survive.
            MEMORY_CopyFromHost(KernelFixture::DataLinear(DTA), std::string(n, 'q').data(), n);
            ASSERT_EQ(Al(function), 0) << std::hex << function;
            const std::string name = Bytes(DTA + header.size() + 1, 11);
            names.push_back(name);
            EXPECT_EQ(Bytes(DTA, n), header + entry(name) + beyond) << std::hex << function;
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"REPORT  DAT", "REPORT  DBT"}));
        // Both matching files have been returned, so a third step has to report the end.
        EXPECT_EQ(Al(0x1200), 0xff);
    }
}

TEST_F(FcbTest, DeleteAndRenameWithWildcards) {
    Write(c_, "a1.txt", "a");
    Write(c_, "b2.txt", "b");
    Write(c_, "keep.doc", "k");
    Write(c_, "report.txt", "r");
    // Literal source: '?' in the target keeps the source's character.
    PutFcb(FCB, 0, "REPORT  TXT");
    // For 17h the new name lies inside the same block, with its drive byte at 10h and the name at
    // 11h. The source must be put first, because PutFcb clears 37 bytes and would wipe a target
    // already there; the reverse overlap spares the source name.
    PutFcb(FCB + 0x10, 0, "??????  OLD");
    EXPECT_EQ(Al(0x1700), 0);
    EXPECT_TRUE(c_.Exists("REPORT.OLD"));
    EXPECT_FALSE(c_.Exists("report.txt"));
    // A pattern renames each match after its own name.
    PutFcb(FCB, 0, "??      TXT");
    // The first character is kept and the second becomes X, so A1.TXT turns into AX.BAK and B2.TXT
    // into BX.BAK.
    PutFcb(FCB + 0x10, 0, "?X      BAK");
    EXPECT_EQ(Al(0x1700), 0);
    EXPECT_EQ(c_.ReadFile("AX.BAK"), "a");
    EXPECT_EQ(c_.ReadFile("BX.BAK"), "b");
    EXPECT_FALSE(c_.Exists("a1.txt"));
    // A target that exists is refused; a source that does not is too.
    PutFcb(FCB, 0, "AX      BAK");
    PutFcb(FCB + 0x10, 0, "BX      BAK");
    EXPECT_EQ(Al(0x1700), 0xff);
    PutFcb(FCB, 0, "GONE    TXT");
    PutFcb(FCB + 0x10, 0, "NEW     TXT");
    EXPECT_EQ(Al(0x1700), 0xff);

    PutFcb(FCB, 0, "??      BAK");
    EXPECT_EQ(Al(0x1300), 0);
    EXPECT_FALSE(c_.Exists("AX.BAK"));
    EXPECT_FALSE(c_.Exists("BX.BAK"));
    EXPECT_EQ(c_.ReadFile("keep.doc"), "k");
    // The delete left the pattern in the FCB intact, so the same call can be repeated without
    // filling it again.
    EXPECT_EQ(Al(0x1300), 0xff) << "nothing left to delete";
}

TEST_F(FcbTest, TheSameNameOnTwoDrivesNamesTwoFiles) {
    MountHost(DRIVE_D, d_);
    Write(d_, "data.txt", "from drive D");
    // The program has C:DATA.TXT open through a handle (a copy target) when it FCB-opens D:.
    const uint16_t name = 0x300;
    // The length of 12 includes the terminating zero that function 3Ch needs after the 11
    // characters of the path.
    KernelFixture::PutData(name, std::string("C:\\DATA.TXT\0", 12));
    const DosRegs created = k_.Int21({.ax = 0x3c00, .cx = 0, .dx = name});
    ASSERT_FALSE(created.cf);
    PutFcb(FCB, DRIVE_D + 1, "DATA    TXT");
    ASSERT_EQ(Al(0x0f00), 0);
    // The file on C: was just created and is empty, so a size of 12 shows that the open reached
    // D:.
    EXPECT_EQ(Dword(FCB + 0x10), 12u);
    SetWord(FCB + 0x0e, 12);
    EXPECT_EQ(Al(0x1400), 0);
    EXPECT_EQ(Bytes(DTA, 12), "from drive D");
    EXPECT_NE(Byte(FCB + 0x1b), created.ax) << "a handle of its own";
    EXPECT_EQ(Al(0x1000), 0);

    // Opening C:DATA.TXT by FCB now shares the program's open file, whose position stays.
    KernelFixture::PutData(0x340, "abcdef");
    ASSERT_FALSE(k_.Int21({.ax = 0x4000, .bx = created.ax, .cx = 6, .dx = 0x340}).cf);
    PutFcb(FCB, DRIVE_C + 1, "DATA    TXT");
    ASSERT_EQ(Al(0x0f00), 0);
    EXPECT_EQ(Dword(FCB + 0x10), 6u);
    KernelFixture::PutData(0x340, "gh");
    // This write comes after the FCB open on the same file. Had the open moved the shared
    // position, the two bytes would not land right after the first six.
    ASSERT_FALSE(k_.Int21({.ax = 0x4000, .bx = created.ax, .cx = 2, .dx = 0x340}).cf);
    EXPECT_EQ(Al(0x1000), 0);
    // The FCB was closed first, so success here shows that its close did not take the program's
    // handle away.
    EXPECT_FALSE(k_.Int21({.ax = 0x3e00, .bx = created.ax}).cf);
    EXPECT_EQ(c_.ReadFile("DATA.TXT"), "abcdefgh");
    EXPECT_EQ(d_.ReadFile("data.txt"), "from drive D");
}

TEST_F(FcbTest, TwoFcbsOnOneFileKeepTheirOwnHandles) {
    Write(c_, "shared.dat", std::string(256, '.'));
    Write(c_, "other.dat", "other");
    OpenC("SHARED  DAT", FCB);
    OpenC("SHARED  DAT", FCB2);
    ASSERT_NE(Byte(FCB + 0x1b), Byte(FCB2 + 0x1b));
    // The first writes a record; the second reads it.
    MEMORY_CopyFromHost(KernelFixture::DataLinear(DTA), std::string(128, '1').data(), 128);
    // Each FCB has its own position: the first writes record 0, and the second, still at record 0,
    // reads that record and moves on to record 1.
    EXPECT_EQ(Al(0x1500, FCB), 0);
    EXPECT_EQ(Al(0x1400, FCB2), 0);
    EXPECT_EQ(Bytes(DTA, 128), std::string(128, '1'));
    // Closing the first leaves the second working, even when its old handle goes to another file.
    EXPECT_EQ(Al(0x1000, FCB), 0);
    // This open may receive the handle number just freed. If the second FCB's next write went
    // through that handle, other.dat would change, which the last check would show.
    OpenC("OTHER   DAT", FCB);
    MEMORY_CopyFromHost(KernelFixture::DataLinear(DTA), std::string(128, '2').data(), 128);
    EXPECT_EQ(Al(0x1500, FCB2), 0);
    EXPECT_EQ(Al(0x1000, FCB2), 0);
    EXPECT_EQ(Al(0x1000, FCB), 0);
    EXPECT_EQ(c_.ReadFile("shared.dat"), std::string(128, '1') + std::string(128, '2'));
    EXPECT_EQ(c_.ReadFile("other.dat"), "other");
}

TEST_F(FcbTest, ForgedHandlesAndClosedFcbsFailWithoutHarm) {
    Write(c_, "f.dat", Pattern(128));
    OpenC("F       DAT");
    ASSERT_EQ(Al(0x1000), 0);
    EXPECT_EQ(Al(0x1400), 1) << "a closed FCB reads nothing";
    EXPECT_EQ(Al(0x1500), 1);
    MEMORY_WriteByte(KernelFixture::DataLinear(FCB + 0x1b), 0xfe);
    EXPECT_EQ(Al(0x1400), 1);
    // The highest record number with the largest count puts the byte position far beyond 32 bits;
    // the call has to fail instead of wrapping to a valid place.
    SetDword(FCB + 0x21, 0xffffffffu);
    EXPECT_EQ(Al(0x2700, FCB, 0xffff), 1);
    EXPECT_EQ(Al(0x2800, FCB, 0), 1) << "an extension through no handle is no success";
    for (uint16_t i = 0; i < 37; ++i) MEMORY_WriteByte(KernelFixture::DataLinear(FCB + i), 0);
    EXPECT_EQ(Al(0x1000), 0xff) << "an FCB with no name and no handle is not valid";
    EXPECT_EQ(c_.ReadFile("f.dat"), Pattern(128));
}

TEST_F(FcbTest, ARecordTheHostRefusesIsNoSuccess) {
    PutFcb(FCB, DRIVE_C + 1, "FULL    DAT");
    ASSERT_EQ(Al(0x1600), 0);
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    // The signal must be ignored before the limit drops, since its default action ends the whole
    // test process. With it ignored, the oversized write fails with an error instead.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    struct rlimit small = {1000, old_limit.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<uint8_t> results;
    // Results are only collected here and compared once the old limit is back, so a failed check
    // does not print its message under the 1000-byte limit.
    for (int i = 0; i < 10; ++i) results.push_back(Al(0x1500));
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(Al(0x1000), 0);
    // Seven records of 128 fit below 1000 bytes; the eighth is cut short and reported.
    EXPECT_EQ(results, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 1, 1, 1}));
    // The check leaves open how much of the cut record reaches the file: 896 bytes or anything up
    // to 1000 passes.
    EXPECT_LE(c_.ReadFile("FULL.DAT").size(), 1000u);
}

TEST(FcbNameChar, SeparatorsAndControlCodesEndAName) {
    for (uint8_t c : {':', '.', ';', ',', '=', '+', ' ', '\t', '/', '"', '[', ']', '<', '>', '|', '\0', '\x1f'})
        EXPECT_FALSE(FCB_IsNameChar(c)) << "code " << int(c);
    // Wildcards, the backslash and codes from 80h up count as name characters. The conversion to
    // uint8_t turns a negative char such as '\xe5' into E5h.
    for (uint8_t c : {'A', 'z', '0', '~', '-', '_', '!', '$', '?', '*', '\\', '\x80', '\xe5', '\xff'})
        EXPECT_TRUE(FCB_IsNameChar(c)) << "code " << int(c);
}

// A .COM program at the fixture's PSP on the normal core, until it halts with interrupts off.
bool RunGuest(const char* program) {
    constexpr uint16_t psp = DosFixture::PSP_SEGMENT;
    std::ifstream file(std::string(VELMOR_GUEST_DIR) + "/doskernel/" + program, std::ios::binary);
    if (!file) return false;
    const std::vector<char> code((std::istreambuf_iterator<char>(file)), {});
    // A .COM image starts at offset 100h, right behind the 256-byte PSP.
    MEMORY_CopyFromHost((psp << 4) + 0x100, code.data(), code.size());
    CPU_Reset();
    // The reset comes before this, so it cannot undo these registers. Selector and base are stored
    // separately and must agree, with the base 16 times the selector; CS is set by the far jump.
    for (SegIndex s : {SEG_DS, SEG_ES, SEG_SS}) {
        guest_segs.selector[s] = psp;
        guest_segs.base[s] = psp << 4;
    }
    guest_regs.esp = 0xfffe;
    CPU_FarJump(false, psp, 0x100, 0);
    CPU_SetCore(CORE_NORMAL);
    return RunGuestUntilHalt(2000);
}

TEST_F(FcbTest, AnFcbProgramKeepsItsFilesOnAHostDirectory) {
    Write(c_, "old.dat", "kept from before");
    Write(c_, "notes.txt", "not a data file");
    ASSERT_TRUE(RunGuest("fcb_files.bin")) << "the program did not reach its end";
    // The program leaves its report at PSP:0600h: byte 0 is the failed step or 0, byte 2 the
    // number of names it listed, and the names follow from byte 3, 11 bytes each without
    // terminator.
    const uint32_t results = (DosFixture::PSP_SEGMENT << 4) + 0x600;
    ASSERT_EQ(MEMORY_ReadByte(results), 0) << "the step that failed";

    // Records A, X (rewritten at random) and C, each its letter and then 0-14.
    std::string want;
    for (char letter : {'A', 'X', 'C'}) {
        want += letter;
        for (char i = 0; i < 15; ++i) want += i;
    }
    EXPECT_EQ(c_.ReadFile("KEPT.DAT"), want);
    for (const char* gone : {"LOG.DAT", "TMP1.DAT", "TMP2.DAT"}) EXPECT_FALSE(c_.Exists(gone)) << gone;
    EXPECT_EQ(c_.ReadFile("old.dat"), "kept from before");
    EXPECT_EQ(c_.ReadFile("notes.txt"), "not a data file");

    const unsigned count = MEMORY_ReadByte(results + 2);
    std::vector<std::string> listed;
    // The cap of 8 bounds the read if the guest leaves a wrong count.
    for (unsigned i = 0; i < count && i < 8; ++i) {
        std::string name(11, '\0');
        MEMORY_CopyToHost(results + 3 + 11 * i, name.data(), 11);
        listed.push_back(name);
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"KEPT    DAT", "OLD     DAT"}));
}

}  // namespace
