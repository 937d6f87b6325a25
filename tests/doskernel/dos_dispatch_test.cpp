// The INT 21h dispatcher at register level: the answers of the small services, console input
// and output through the handles, date and time, country information, and the slice shortening.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/kernel_support.h"
#include "processor/cpu.h"

namespace {

// Sends register sets into INT 21h through KernelFixture and checks what comes back: first the
// returned registers, then guest memory, screen rows or the kernel's own state. The Int21 helper
// carries only AX to DX, so tests that need DS, SI or DI fill a DosRegs themselves. Calls within
// one test share the kernel's state (current drive, vectors, clock, open handles), so many checks
// depend on the calls before them. A second fixture, DispatchFiles, adds a drive with a known file
// and ready-made path strings in guest memory.
class Dispatch : public ::testing::Test {
protected:
    KernelFixture k_;
    DosRegs Int21(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
        DosRegs r;
        r.ax = ax;
        r.bx = bx;
        r.cx = cx;
        r.dx = dx;
        return k_.Int21(r);
    }
    // Packs the date as function 2Bh takes it: year in CX, month in DH, day in DL, so December 26
    // becomes 0C1Ah. A failed ASSERT_EQ here leaves only this helper; the calling test is marked
    // failed but runs on.
    void SetDate(uint16_t year, uint8_t month, uint8_t day) {
        ASSERT_EQ(Int21(0x2b00, 0, year, static_cast<uint16_t>(month << 8 | day)).ax & 0xff, 0);
    }
};

TEST_F(Dispatch, UnsupportedAndEmptyFunctionsChangeOnlyAL) {
    // AL is nonzero in these values, so that its clearing shows: 1812h has to come back as 1800h.
    // The distinct values in BX, CX and DX reveal a stray write to any of them.
    for (uint16_t ax : {0x1812, 0x7234, 0x6112, 0x6e99}) {
        SCOPED_TRACE(ax);
        const DosRegs r = Int21(ax, 0x1111, 0x2222, 0x3333);
        EXPECT_EQ(r.ax, ax & 0xff00);
        EXPECT_EQ(r.bx, 0x1111);
        EXPECT_EQ(r.cx, 0x2222);
        EXPECT_EQ(r.dx, 0x3333);
    }
    // These two functions leave even AL alone, so the whole of AX has to come back as it went in.
    for (uint16_t ax : {0x0d55, 0x6455}) {
        SCOPED_TRACE(ax);
        const DosRegs r = Int21(ax, 0x1111, 0x2222, 0x3333);
        EXPECT_EQ(r.ax, ax);
        EXPECT_EQ(r.bx, 0x1111);
    }
}

TEST_F(Dispatch, VersionDrivesAndFlags) {
    // AL on entry chooses what BH reports. With 1 it is the version flag, where 10h means DOS in
    // high memory; with 0, checked below, it is FFh. AX holds the major version 5 in AL and the
    // minor version 0 in AH.
    DosRegs r = Int21(0x3001);
    EXPECT_EQ(r.ax, 0x0005);
    EXPECT_EQ(r.bx >> 8, 0x10);
    EXPECT_EQ(r.cx, 0);
    // BX goes in as 1234h so that the answer FF00h proves BL was cleared as well as BH set.
    EXPECT_EQ(Int21(0x3000, 0x1234).bx, 0xff00);

    k_.Mount(2);
    EXPECT_EQ(Int21(0x0e00, 0, 0, 2).ax & 0xff, 26);
    EXPECT_EQ(Int21(0x1900).ax & 0xff, 2);
    // The call returns the drive count 26 for a bad drive too, so AL cannot tell success from
    // refusal. Only asking 19h afterwards shows that drive 2 is still current.
    EXPECT_EQ(Int21(0x0e00, 0, 0, 30).ax & 0xff, 26);
    EXPECT_EQ(Int21(0x1900).ax & 0xff, 2) << "an invalid drive is not selected";
    // The address B20h is segment B2h times 16, the same segment that 34h returns below for the
    // InDOS flag at offset 1. The data area is read directly here because programs may look at it
    // without a call.
    EXPECT_EQ(MEMORY_ReadByte(0xb20 + 0x16), 2) << "the swappable data area follows the drive";

    // Break flag: set, swap and read back.
    Int21(0x3301, 0, 0, 1);
    // Subfunction 02h exchanges: DL=0 goes in and the old value 1 comes out. The 3300h that
    // follows proves the new 0 was stored and not just the old value returned.
    r = Int21(0x3302, 0, 0, 0);
    EXPECT_EQ(r.dx & 0xff, 1);
    EXPECT_EQ(Int21(0x3300).dx & 0xff, 0);
    r = Int21(0x3306);
    EXPECT_EQ(r.bx, 0x0005);
    EXPECT_EQ(r.dx, 0x1000);

    // InDOS and the list of lists.
    r = Int21(0x3400);
    EXPECT_EQ(r.es, 0xb2);
    EXPECT_EQ(r.bx, 1);
    r = Int21(0x5200);
    EXPECT_EQ(r.es, 0x80);
    EXPECT_EQ(r.bx, 0x26);

    // Vectors and the DTA.
    DosRegs set;
    set.ax = 0x2577;
    set.ds = 0x1234;
    set.dx = 0x5678;
    k_.Int21(set);
    r = Int21(0x3577);
    EXPECT_EQ(r.es, 0x1234);
    EXPECT_EQ(r.bx, 0x5678);
    set.ax = 0x1a00;
    set.ds = 0x4321;
    set.dx = 0x10;
    k_.Int21(set);
    r = Int21(0x2f00);
    EXPECT_EQ(r.es, 0x4321);
    EXPECT_EQ(r.bx, 0x10);
    // The DTA address is kept as a far pointer with the offset in the low word, so 4321:0010 reads
    // as the dword 43210010h.
    EXPECT_EQ(MEMORY_ReadDword(0xb20 + 0x0c), 0x43210010u);
}

TEST_F(Dispatch, DatesAreCheckedAndWeekdaysComputed) {
    SetDate(2000, 1, 1);
    DosRegs r = Int21(0x2a00);
    EXPECT_EQ(r.cx, 2000);
    EXPECT_EQ(r.dx, 0x0101);
    EXPECT_EQ(r.ax & 0xff, 6) << "Saturday";
    SetDate(2026, 12, 26);
    EXPECT_EQ(Int21(0x2a00).ax & 0xff, 6) << "Saturday";
    SetDate(1999, 3, 1);
    EXPECT_EQ(Int21(0x2a00).ax & 0xff, 1) << "Monday";

    // The leap-year cases cover each branch of the rule: 2096 divides by 4, 2100 divides by 100
    // but not by 400, and 2000 divides by 400. The first two rows sit on either side of January 1,
    // 1980, the earliest date accepted.
    const struct { uint16_t year; uint8_t month, day; bool ok; } cases[] = {
        {1979, 12, 31, false}, {1980, 1, 1, true}, {2001, 2, 29, false}, {2000, 2, 29, true},
        {2096, 2, 29, true}, {2100, 2, 29, false}, {2026, 2, 31, false}, {2026, 4, 31, false},
        {2026, 13, 1, false}, {2026, 0, 1, false}, {2026, 5, 0, false}, {2026, 12, 31, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" + std::to_string(c.day));
        // A known date is set before each case, so a refused one can be told from a leftover of
        // the previous case. June 15 is the 060Fh expected in DX below.
        SetDate(2010, 6, 15);
        r = Int21(0x2b00, 0, c.year, static_cast<uint16_t>(c.month << 8 | c.day));
        EXPECT_EQ(r.ax & 0xff, c.ok ? 0 : 0xff);
        r = Int21(0x2a00);
        if (c.ok) {
            EXPECT_EQ(r.cx, c.year);
            EXPECT_EQ(r.dx, c.month << 8 | c.day);
        } else {
            EXPECT_EQ(r.cx, 2010) << "a refused date keeps the old one";
            EXPECT_EQ(r.dx, 0x060f);
        }
    }
}

TEST_F(Dispatch, TimeFollowsTheTicksAndMidnightAdvancesTheDate) {
    // 12:34:56 is 45296 s; the BIOS counts 1193182 / 65536 ticks a second.
    MEMORY_WriteDword(0x46c, static_cast<uint32_t>(45296.5 * 1193182.0 / 65536.0));
    // The half second added to the tick count absorbs the truncation to a whole tick. For 45296 s
    // exactly the count is about 824682.19; cut to 824682 it stands for 45295.99 s, which would
    // read as second 55.
    DosRegs r = Int21(0x2c00);
    EXPECT_EQ(r.cx, 12 << 8 | 34);
    EXPECT_EQ(r.dx >> 8, 56);
    // One tick lasts about 55 ms, so the hundredths cannot be foretold exactly and only their
    // range is checked.
    EXPECT_LE(r.dx & 0xff, 99);

    // 23:59:59.99 is the largest time accepted. The next two calls each go one past a limit, hour
    // 24 and then hundredths 100, and expect FFh in AL.
    EXPECT_EQ(Int21(0x2d00, 0, 23 << 8 | 59, 59 << 8 | 99).ax & 0xff, 0);
    EXPECT_EQ(Int21(0x2d00, 0, 24 << 8 | 0, 0).ax & 0xff, 0xff);
    EXPECT_EQ(Int21(0x2d00, 0, 0, 0 << 8 | 100).ax & 0xff, 0xff);

    // The BIOS sets its flag when the count passes midnight; the next date or time call moves on.
    const struct { uint16_t year; uint8_t month, day; uint16_t ny; uint8_t nm, nd; uint16_t via; } cases[] = {
        {2026, 12, 31, 2027, 1, 1, 0x2a00}, {2000, 2, 28, 2000, 2, 29, 0x2c00},
        {2001, 2, 28, 2001, 3, 1, 0x2a00}, {2026, 4, 30, 2026, 5, 1, 0x2c00},
    };
    // The date is set before the midnight flag is raised, so the call in via is the first to see
    // the flag. The cases alternate between 2Ah and 2Ch because either one has to take it, and
    // they cover the end of a year, of a 30-day month and of February with and without a leap day.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.via);
        SetDate(c.year, c.month, c.day);
        MEMORY_WriteDword(0x46c, 10);
        MEMORY_WriteByte(0x470, 1);
        Int21(c.via);
        EXPECT_EQ(MEMORY_ReadByte(0x470), 0) << "the flag is taken";
        r = Int21(0x2a00);
        EXPECT_EQ(r.cx, c.ny);
        EXPECT_EQ(r.dx, c.nm << 8 | c.nd);
        r = Int21(0x2a00);
        EXPECT_EQ(r.dx, c.nm << 8 | c.nd) << "one midnight moves one day";
    }
}

TEST_F(Dispatch, HostClocksOutsideTheDosRangeAreClamped) {
    // Each row gives the host's date and time, then the DOS date, hour and minute expected.
    // Clamping replaces the time along with the date: 1979-12-31 23:59 becomes 1980-01-01 00:00,
    // not 23:59. The upper end is 2107 because DOS file dates keep the year as 7 bits from 1980,
    // and 1980 + 127 = 2107.
    const struct { int year, month, day, h, m, s; uint16_t dy; uint8_t dm, dd; unsigned ch, cl; } cases[] = {
        {1970, 1, 1, 0, 0, 5, 1980, 1, 1, 0, 0},
        {1979, 12, 31, 23, 59, 59, 1980, 1, 1, 0, 0},
        {2026, 12, 26, 15, 30, 0, 2026, 12, 26, 15, 30},
        {2150, 6, 1, 8, 0, 0, 2107, 12, 31, 23, 59},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.year);
        std::tm t{};
        // The C library counts tm_year from 1900 and tm_mon from 0, so both are shifted here.
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.h;
        t.tm_min = c.m;
        t.tm_sec = c.s;
        DOS_SetClockFromHost(t);
        DosRegs r = Int21(0x2a00);
        EXPECT_EQ(r.cx, c.dy);
        EXPECT_EQ(r.dx, c.dm << 8 | c.dd);
        r = Int21(0x2c00);
        EXPECT_EQ(r.cx, c.ch << 8 | c.cl);
    }
}

TEST_F(Dispatch, PollingCallsLeaveThroughTheDelayLoop) {
    // The stub holds the escape, IRET, RETF and the delay loop: two bytes on is the loop.
    for (uint16_t ax : {0x0b00, 0x2c00, 0x06ff, 0x1900, 0x0641}) {
        SCOPED_TRACE(ax);
        // EIP starts at a known value so that the detour shows as a difference: 1236h means the
        // call left through the delay loop two bytes on, 1234h that it returned directly.
        guest_regs.eip = 0x1234;
        DosRegs in;
        in.ax = ax;
        in.dx = ax == 0x06ff ? 0xff : 0x41;
        // The list entry 06FFh only marks the input form of function 06h, which DL=FFh selects; AL
        // is put back to 0 before the call. The entry 0641h is the output form with DL=41h, which
        // is not polling and so must not be delayed.
        if (ax == 0x06ff) in.ax = 0x0600;
        k_.Int21(in);
        EXPECT_EQ(guest_regs.eip, (ax == 0x1900 || ax == 0x0641) ? 0x1234u : 0x1236u);
    }
}

// The buffer of function 0Ah starts with its capacity, then a byte the kernel fills with the
// number of characters read, then the text. The capacity includes the closing CR but the count
// does not.
TEST_F(Dispatch, BufferedInputKeepsRoomForTheReturn) {
    // Capacity 0: nothing is read.
    KernelFixture::PutData(0x100, std::string("\0\x55", 2));
    DosRegs r;
    r.ax = 0x0a00;
    r.dx = 0x100;
    k_.Int21(r);
    EXPECT_EQ(k_.keys_asked, 0u);
    EXPECT_EQ(MEMORY_ReadByte(KernelFixture::DataLinear(0x101)), 0x55);

    // Capacity 4 holds three characters and the CR: "d" rings the bell.
    KernelFixture::PutData(0x100, std::string("\x04\x00XXXXXX", 8));
    // Each key is a BIOS key word with the scan code in the high byte and the character in the low
    // one, so 1E61h is "a" and 1C0Dh is Enter.
    k_.keys = {0x1e61, 0x3062, 0x2e63, 0x2064, 0x1c0d};
    k_.Int21(r);
    EXPECT_EQ(MEMORY_ReadByte(KernelFixture::DataLinear(0x101)), 3);
    std::string got(5, '\0');
    MEMORY_CopyToHost(KernelFixture::DataLinear(0x102), got.data(), 5);
    // The text and its CR fill the four bytes of the capacity, and the X after them proves that
    // the fifth byte was not touched.
    EXPECT_EQ(got, "abc\rX");
    EXPECT_TRUE(k_.keys.empty());
    EXPECT_EQ(KernelFixture::Row(0), "abc") << "the refused key is not echoed";

    // A backspace takes back the last character.
    KernelFixture::PutData(0x100, std::string("\x04\x00XXXXXX", 8));
    // The line is already full after "c", so this also shows that backspace still works there and
    // that the count drops from 3 to 2.
    k_.keys = {0x1e61, 0x3062, 0x2e63, 0x0e08, 0x1c0d};
    k_.Int21(r);
    EXPECT_EQ(MEMORY_ReadByte(KernelFixture::DataLinear(0x101)), 2);
    MEMORY_CopyToHost(KernelFixture::DataLinear(0x102), got.data(), 3);
    EXPECT_EQ(got.substr(0, 3), "ab\r");
}

TEST_F(Dispatch, CtrlJInBufferedInputStartsAScreenLineAndIsNotStored) {
    // Ctrl-J and Ctrl-Enter both give LF; neither ends the line, nor takes a place in it, even
    // when the line is full.
    KernelFixture::PutData(0x100, std::string("\x03\x00XXXX", 6));
    // Capacity 3 leaves room for two characters. The first LF comes between "a" and "b", the
    // second after "b" has filled the line, and the count of 2 shows that neither was stored.
    k_.keys = {0x1e61, 0x240a, 0x3062, 0x1c0a, 0x1c0d};
    DosRegs r;
    r.ax = 0x0a00;
    r.dx = 0x100;
    k_.Int21(r);
    EXPECT_TRUE(k_.keys.empty());
    EXPECT_EQ(MEMORY_ReadByte(KernelFixture::DataLinear(0x101)), 2);
    std::string got(4, '\0');
    MEMORY_CopyToHost(KernelFixture::DataLinear(0x102), got.data(), 4);
    EXPECT_EQ(got, "ab\rX");
    EXPECT_EQ(KernelFixture::Row(0), "a");
    EXPECT_EQ(KernelFixture::Row(1), "b");
    EXPECT_EQ(KernelFixture::Row(2), "");
    EXPECT_EQ(MEMORY_ReadByte(0x451), 2) << "the LF of the full line moved down once more";
}

TEST_F(Dispatch, StringOutputStopsAtDollarOrTheSegmentEnd) {
    KernelFixture::PutData(0x200, "Hello$World");
    DosRegs r;
    r.ax = 0x0900;
    r.dx = 0x200;
    k_.Int21(r);
    EXPECT_EQ(KernelFixture::Row(0), "Hello");

    // No "$" up to the end of the segment: the text ends there, and nothing beyond is printed.
    std::string tail(16, 'x');
    KernelFixture::PutData(0xfff0, tail);
    // These bytes lie just past the 64 KB of the data segment. Code that ran on by linear address
    // would print YYYY before finding this "$", and the exact comparison of the row would catch
    // it.
    MEMORY_CopyFromHost((static_cast<uint32_t>(KernelFixture::DATA_SEG) << 4) + 0x10000, "YYYY$", 5);
    r.dx = 0xfff0;
    k_.Int21(r);
    EXPECT_EQ(KernelFixture::Row(0), "Hello" + std::string(16, 'x'));

    // Characters and direct output echo DL.
    r = DosRegs{};
    r.ax = 0x0200;
    r.dx = 'Q';
    EXPECT_EQ(k_.Int21(r).ax & 0xff, 'Q');
    r.ax = 0x0600;
    r.dx = 'R';
    EXPECT_EQ(k_.Int21(r).ax & 0xff, 'R');
    EXPECT_EQ(KernelFixture::Row(0), "Hello" + std::string(16, 'x') + "QR");
}

TEST_F(Dispatch, InputStatusAndDirectInput) {
    // Nothing typed: 0Bh says so and 06h with DL=FFh sets ZF without reading.
    EXPECT_EQ(Int21(0x0b00).ax & 0xff, 0);
    DosRegs r = Int21(0x0600, 0, 0, 0xff);
    EXPECT_TRUE(r.zf);
    EXPECT_EQ(r.ax & 0xff, 0);
    EXPECT_EQ(k_.keys_asked, 0u);

    // A key waiting in the BIOS buffer.
    const uint16_t head = MEMORY_ReadWord(0x41a);
    // The words at 41Ah and 41Ch are the head and tail of the BIOS key buffer, as offsets from
    // 400h. Storing a key at the head and setting the tail two bytes further makes exactly one key
    // wait. This holds only while the head is not on the last entry, where the tail would have to
    // wrap.
    MEMORY_WriteWord(0x400 + head, 0x1e61);
    MEMORY_WriteWord(0x41c, static_cast<uint16_t>(head + 2));
    EXPECT_EQ(Int21(0x0b00).ax & 0xff, 0xff);
    // The 0Bh call before this only looks at the buffer: the "a" must still be there for 06h to
    // fetch.
    r = Int21(0x0600, 0, 0, 0xff);
    EXPECT_FALSE(r.zf);
    EXPECT_EQ(r.ax & 0xff, 'a');
}

TEST_F(Dispatch, CurrentDirectoryNeverOverrunsSixtyFourBytes) {
    MemoryDrive* c = k_.Mount(2);
    const std::string deep = "ABCDEFGH\\ABCDEFGH\\ABCDEFGH\\ABCDEFGH\\ABCDEFGH\\ABCDEFGH\\ABCDEFGH\\ABCDEFGH";
    // Eight names of eight letters and seven backslashes make 71 characters, more than the 64-byte
    // answer can carry. This check keeps the strcpy below inside the drive's own field.
    ASSERT_LT(deep.size(), sizeof(c->curdir));
    std::strcpy(c->curdir, deep.c_str());
    std::string guard(80, '\x5a');
    KernelFixture::PutData(0x300, guard);
    DosRegs r;
    r.ax = 0x4700;
    r.dx = 3;   // C:
    r.si = 0x300;
    r = k_.Int21(r);
    EXPECT_FALSE(r.cf);
    EXPECT_EQ(r.ax, 0x0100);
    std::string got(80, '\0');
    MEMORY_CopyToHost(KernelFixture::DataLinear(0x300), got.data(), 80);
    EXPECT_EQ(got.substr(64), std::string(16, '\x5a')) << "bytes behind a 64-byte buffer";
    // The path is cut to 63 characters with its zero in the last of the 64 bytes, so the caller
    // still gets a terminated string.
    EXPECT_EQ(got.find('\0'), 63u);

    // Changing into a directory whose full path would not fit is refused.
    std::string fits = "ABCDEFGH";
    for (int i = 0; i < 6; ++i) fits += "\\ABCDEFGH";
    ASSERT_EQ(fits.size(), 62u);
    const std::string too_long = fits + "\\X";
    // Both directories exist on the drive, so the refusal can only come from the length. The
    // shorter path has 8 + 6 * 9 = 62 characters; the longer has 64, which leaves no room for a
    // zero in 64 bytes.
    c->dirs = {fits, too_long};
    std::strcpy(c->curdir, "");
    const struct { const std::string& dir; bool ok; } changes[] = {{too_long, false}, {fits, true}};
    for (const auto& ch : changes) {
        SCOPED_TRACE(ch.dir.size());
        KernelFixture::PutData(0x500, "C:\\" + ch.dir + std::string(1, '\0'));
        DosRegs cd;
        cd.ax = 0x3b00;
        cd.dx = 0x500;
        cd = k_.Int21(cd);
        EXPECT_EQ(cd.cf, !ch.ok);
        EXPECT_EQ(std::string(c->curdir), ch.ok ? fits : "");
        if (!ch.ok) {
            EXPECT_EQ(cd.ax, 3);
        }
    }

    std::strcpy(c->curdir, "GAMES");
    // The register set is the one returned by the first 47h call, with only AX loaded again. The
    // call therefore relies on DX and SI having come back unchanged.
    r.ax = 0x4700;
    r = k_.Int21(r);
    MEMORY_CopyToHost(KernelFixture::DataLinear(0x300), got.data(), 6);
    EXPECT_EQ(std::string(got.c_str()), "GAMES");

    r.ax = 0x4700;
    r.dx = 9;   // H: is not mounted
    r = k_.Int21(r);
    EXPECT_TRUE(r.cf);
    EXPECT_EQ(r.ax, 15);
}

TEST_F(Dispatch, ExtendedCountryInformation) {
    std::string fill(64, '\x77');
    KernelFixture::PutData(0x400, fill);
    DosRegs r;
    r.ax = 0x6501;
    r.cx = 100;
    r.di = 0x400;
    r = k_.Int21(r);
    EXPECT_FALSE(r.cf);
    // The answer is 3 bytes of info id and size followed by 38 bytes of data, which is why the
    // size word below holds 26h while CX returns 41.
    EXPECT_EQ(r.cx, 41);
    std::string got(64, '\0');
    MEMORY_CopyToHost(KernelFixture::DataLinear(0x400), got.data(), 64);
    EXPECT_EQ(got.substr(0, 7), std::string("\x01\x26\x00\x01\x00\xb5\x01", 7)) << "info id, size, country, code page 437";
    EXPECT_EQ(got[7 + 2], '$');
    EXPECT_EQ(got[7 + 0x16], ',');
    EXPECT_EQ(got.substr(41), std::string(23, '\x77')) << "41 bytes written";

    r = DosRegs{};
    r.ax = 0x6505;
    r.cx = 5;
    r.di = 0x400;
    r = k_.Int21(r);
    EXPECT_FALSE(r.cf);
    EXPECT_EQ(r.cx, 5);
    EXPECT_EQ(MEMORY_ReadByte(KernelFixture::DataLinear(0x400)), 5);
    const uint32_t table = MEMORY_ReadDword(KernelFixture::DataLinear(0x401));
    // The table is returned as a real-mode far pointer, offset in the low word and segment in the
    // high one, and is turned into a linear address here. Its length word does not count itself: 2
    // + 16h = 24 bytes, which matches 10 bytes up to and including the terminator count plus 14
    // terminators.
    const uint32_t phys = (table >> 16) * 16 + (table & 0xffff);
    EXPECT_EQ(MEMORY_ReadWord(phys), 0x0016);
    EXPECT_EQ(MEMORY_ReadByte(phys + 9), 0x0e) << "14 terminators";

    r.ax = 0x6502;
    // The answer is 5 bytes long, an id and a far pointer, so a buffer of 4 is refused with error
    // 1 instead of being filled in part.
    r.cx = 4;
    r = k_.Int21(r);
    EXPECT_TRUE(r.cf);
    EXPECT_EQ(r.ax, 1);

    KernelFixture::PutData(0x500, std::string("abc{z\0q", 7));
    r = DosRegs{};
    r.ax = 0x6522;
    r.dx = 0x500;
    k_.Int21(r);
    MEMORY_CopyToHost(KernelFixture::DataLinear(0x500), got.data(), 7);
    // Only letters change: "{" follows "z" directly in ASCII and catches a range that is one too
    // wide. The "q" behind the zero stays small because the text ends at the zero.
    EXPECT_EQ(got.substr(0, 7), std::string("ABC{Z\0q", 7));

    // 38h gives the first 24 bytes; other subfunctions refuse.
    r = DosRegs{};
    r.ax = 0x3800;
    r.dx = 0x600;
    r = k_.Int21(r);
    EXPECT_FALSE(r.cf);
    EXPECT_EQ(r.ax, 1);
    EXPECT_EQ(MEMORY_ReadByte(KernelFixture::DataLinear(0x600 + 0x0b)), '-');
    EXPECT_EQ(Int21(0x6601).bx, 437);
}

TEST_F(Dispatch, HandleTransfersShortenTheSlice) {
    // Reads from a file long enough for every count (NUL reads nothing); writes go to NUL.
    MemoryDrive* c = k_.Mount(2);
    c->files["BIG.DAT"] = {std::string(16384, 'x'), DOS_ATTR_ARCHIVE, 0, 0};
    uint16_t nul = 0, big = 0;
    ASSERT_TRUE(DOS_OpenPath("NUL", 2, &nul));
    ASSERT_TRUE(DOS_OpenPath("C:\\BIG.DAT", 0, &big));
    // Each byte costs 4 cycles, so 100 bytes take 400 from the slice and leave 2600. 748 bytes
    // take 2992 and leave 8. 749 bytes would leave only 4; the slice is then set to 5, and the
    // whole 3000 counts as removed, just as for a far larger transfer.
    const struct { uint16_t count; int32_t slice, left; int64_t removed; } cases[] = {
        {0, 3000, 3000, 0}, {100, 3000, 2600, 400}, {16384, 3000, 5, 3000}, {749, 3000, 5, 3000},
        {748, 3000, 8, 2992},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        for (uint16_t ah : {0x3f00, 0x4000}) {
            cycles_left_slice = c.slice;
            io_delay_removed = 0;
            DosRegs r;
            uint32_t start = 0;
            // The file position stays with the handle between calls. Without going back to the
            // start, the read after the 16384-byte case would begin at the end of the file and
            // return 0 in AX.
            ASSERT_TRUE(DOS_SeekHandle(big, &start, 0));
            r.ax = ah;
            r.bx = ah == 0x3f00 ? big : nul;
            r.cx = c.count;
            r.dx = 0;
            r = k_.Int21(r);
            EXPECT_FALSE(r.cf);
            EXPECT_EQ(r.ax, c.count);
            EXPECT_EQ(cycles_left_slice, c.left);
            EXPECT_EQ(io_delay_removed, c.removed);
        }
    }
    DosRegs r;
    r.ax = 0x3f00;
    r.bx = 99;
    r.cx = 10;
    r = k_.Int21(r);
    EXPECT_TRUE(r.cf);
    EXPECT_EQ(r.ax, 6);
    // 59h reports the most recent failure, so it has to follow the refused read directly.
    EXPECT_EQ(Int21(0x5900).ax, 6) << "the extended error is the last one";
}

}  // namespace

namespace {

// Drive C: holds one file, and the three paths give DX a name for each outcome: 100h exists, 120h
// is free in an existing directory, and 140h lies in a directory that does not exist.
class DispatchFiles : public ::testing::Test {
protected:
    void SetUp() override {
        c_ = k_.Mount(2);
        c_->files["OLD.TXT"] = {"old data", DOS_ATTR_ARCHIVE, 0x1111, 0x2222};
        KernelFixture::PutData(0x100, std::string("C:\\OLD.TXT\0", 11));
        KernelFixture::PutData(0x120, std::string("C:\\NEW.TXT\0", 11));
        KernelFixture::PutData(0x140, std::string("C:\\NONE\\X.TXT\0", 14));
    }
    DosRegs Call(uint16_t ax, uint16_t bx, uint16_t cx, uint16_t dx) {
        DosRegs r;
        r.ax = ax;
        r.bx = bx;
        r.cx = cx;
        r.dx = dx;
        return k_.Int21(r);
    }
    KernelFixture k_;
    MemoryDrive* c_ = nullptr;
};

TEST_F(DispatchFiles, HandleCallsAnswerInTheRegisters) {
    DosRegs r = Call(0x3d00, 0, 0, 0x120);
    EXPECT_TRUE(r.cf);
    EXPECT_EQ(r.ax, 2);
    r = Call(0x3d00, 0, 0, 0x140);
    EXPECT_TRUE(r.cf);
    EXPECT_EQ(r.ax, 3);
    r = Call(0x5b00, 0, 0, 0x100);
    EXPECT_TRUE(r.cf);
    EXPECT_EQ(r.ax, 80) << "create-new of an existing file";
    // A refused create-new must not have truncated the file on its way to the error.
    EXPECT_EQ(c_->files["OLD.TXT"].data, "old data");

    r = Call(0x3d02, 0, 0, 0x100);
    ASSERT_FALSE(r.cf);
    const uint16_t h = r.ax;
    EXPECT_GE(h, 3);
    // CX:DX is a signed 32-bit distance, here FFFF:FFFE for -2, counted from the end because AL is
    // 2. The file has 8 bytes, so the new position returned in DX:AX is 6.
    r = Call(0x4202, h, 0xffff, 0xfffe);   // two bytes before the end
    EXPECT_FALSE(r.cf);
    EXPECT_EQ(r.dx << 16 | r.ax, 6);
    r = Call(0x5700, h, 0, 0);
    EXPECT_FALSE(r.cf);
    r = Call(0x4500, h, 0, 0);
    ASSERT_FALSE(r.cf);
    const uint16_t dup = r.ax;
    EXPECT_NE(dup, h);
    r = Call(0x4600, h, 200, 0);
    EXPECT_TRUE(r.cf);
    EXPECT_EQ(r.ax, 6) << "force-duplicate onto a handle beyond the table";
    r = Call(0x4600, 150, 7, 0);
    EXPECT_TRUE(r.cf);
    EXPECT_EQ(r.ax, 6);
    r = Call(0x4600, h, 9, 0);
    EXPECT_FALSE(r.cf);
    EXPECT_EQ(r.ax, 9);

    // 5701h keeps the stamp in the open file for its drive.
    r = Call(0x5701, h, 0x4321, 0x5432);
    EXPECT_FALSE(r.cf);
    EXPECT_TRUE(DOS_FileOfHandle(h)->HasPendingDateTime());
    EXPECT_TRUE(Call(0x5701, 77, 0, 0).cf);

    // The three handles refer to the same open file, yet each needs its own close. Closing h once
    // more then fails with error 6, since its entry is already free.
    for (uint16_t handle : {h, dup, uint16_t{9}}) EXPECT_FALSE(Call(0x3e00, handle, 0, 0).cf);
    r = Call(0x3e00, h, 0, 0);
    EXPECT_TRUE(r.cf);
    EXPECT_EQ(r.ax, 6);

    // Create, then the new name exists; attributes through 43h.
    r = Call(0x3c00, 0, 0, 0x120);
    ASSERT_FALSE(r.cf);
    EXPECT_FALSE(Call(0x3e00, r.ax, 0, 0).cf);
    r = Call(0x4300, 0, 0, 0x100);
    EXPECT_FALSE(r.cf);
    EXPECT_EQ(r.cx, DOS_ATTR_ARCHIVE);
    EXPECT_EQ(r.ax, DOS_ATTR_ARCHIVE);
    r = Call(0x4302, 0, 0, 0x100);
    EXPECT_TRUE(r.cf);
    EXPECT_EQ(r.ax, 1);
}

TEST_F(DispatchFiles, RedirectedInputEndsForEveryConsoleFunction) {
    // A script with CR LF line ends and a last line without one, made standard input.
    c_->files["IN.TXT"] = {"ab\r\ncd\r\nef", DOS_ATTR_ARCHIVE, 0, 0};
    KernelFixture::PutData(0x160, std::string("C:\\IN.TXT\0", 10));
    const uint16_t in = Call(0x3d00, 0, 0, 0x160).ax;
    // Function 46h puts the file in place of handle 0, so the console functions below read from it
    // without being told.
    ASSERT_FALSE(Call(0x4600, in, 0, 0).cf);
    // The buffer is loaded afresh for each call so that nothing from the previous line can pass
    // for a result. One byte more than the count is returned, which lets the checks see the CR.
    auto line = [&](uint16_t ax) {
        KernelFixture::PutData(0x200, std::string("\x10\x00????????", 10));
        Call(ax, 0, 0, 0x200);
        const uint8_t n = MEMORY_ReadByte(KernelFixture::DataLinear(0x201));
        std::string got(n + 1u, '\0');
        MEMORY_CopyToHost(KernelFixture::DataLinear(0x202), got.data(), got.size());
        return got;
    };
    // 0Ch keeps a file's lines: it flushes only what a device holds typed ahead.
    EXPECT_EQ(line(0x0c0a), "ab\r");
    EXPECT_EQ(line(0x0a00), "cd\r") << "the LF after the CR starts no line";
    EXPECT_EQ(line(0x0a00), "ef\r") << "the end of input ends the last line";
    EXPECT_EQ(line(0x0a00), "\r");
    EXPECT_EQ(KernelFixture::Row(0), "ab");
    EXPECT_EQ(KernelFixture::Row(1), "cd");
    EXPECT_EQ(KernelFixture::Row(2), "ef");
    for (uint16_t ax : {0x0100, 0x0700, 0x0800, 0x0c08, 0x0c01}) {
        SCOPED_TRACE(ax);
        EXPECT_EQ(Call(ax, 0, 0, 0).ax & 0xff, 0x1a);
    }
    // A plain read of handle 0 reports the end as zero bytes with carry clear, whereas the
    // character functions above have to hand back a character and give 1Ah.
    DosRegs r = Call(0x3f00, 0, 16, 0x200);
    EXPECT_FALSE(r.cf);
    EXPECT_EQ(r.ax, 0);
    EXPECT_EQ(KernelFixture::Row(3), "") << "nothing echoed at the end";

    // NUL as standard input ends at once; so does no standard input at all.
    KernelFixture::PutData(0x160, std::string("NUL\0", 4));
    const uint16_t nul = Call(0x3d00, 0, 0, 0x160).ax;
    ASSERT_FALSE(Call(0x4600, nul, 0, 0).cf);
    EXPECT_EQ(line(0x0c0a), "\r");
    EXPECT_EQ(line(0x0a00), "\r");
    EXPECT_EQ(Call(0x0800, 0, 0, 0).ax & 0xff, 0x1a);
    // Closing handle 0 leaves no standard input, and the results have to match those of an input
    // that is at its end.
    ASSERT_FALSE(Call(0x3e00, 0, 0, 0).cf);
    EXPECT_EQ(line(0x0a00), "\r");
    EXPECT_EQ(Call(0x0100, 0, 0, 0).ax & 0xff, 0x1a);
    EXPECT_EQ(k_.keys_asked, 0u) << "no end of input falls back to the keyboard";
}

TEST_F(DispatchFiles, FlushAndReadRunsTheNamedFunction) {
    // Two keys are waiting; 0Ch with AL=01h drops them and reads the next with echo.
    const uint16_t head = MEMORY_ReadWord(0x41a);
    MEMORY_WriteWord(0x400 + head, 0x1e61);
    MEMORY_WriteWord(0x400 + head + 2, 0x3062);
    MEMORY_WriteWord(0x41c, static_cast<uint16_t>(head + 4));
    // This key comes from the fixture and not from the BIOS buffer, so it can arrive only once the
    // two waiting keys are gone. If the flush failed, AL would hold "a" instead of "c".
    k_.keys = {0x2e63};
    DosRegs r = Call(0x0c01, 0, 0, 0);
    EXPECT_EQ(r.ax >> 8, 0x0c) << "AH is put back";
    EXPECT_EQ(r.ax & 0xff, 'c');
    EXPECT_EQ(KernelFixture::Row(0), "c");
    EXPECT_EQ(Call(0x0c55, 0, 0, 0).ax, 0x0c00) << "any other AL only flushes";
}

}  // namespace
