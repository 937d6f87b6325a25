// The DOS kernel module and the INT 21h dispatcher. The dispatcher decodes AH, answers the small
// services itself and hands files, devices, memory and programs to their owners; results go into
// the guest registers and the carry of the caller's interrupt frame.
#include "doskernel/dos.h"

#include <cstring>
#include <ctime>
#include <memory>

#include "chipset/ports.h"
#include "chipset/serial/serialport.h"
#include "doskernel/dos_break.h"
#include "doskernel/dos_con.h"
#include "doskernel/dos_execute.h"
#include "doskernel/dos_fcb.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos_memory.h"
#include "doskernel/dos_psp.h"
#include "doskernel/dos_regs.h"
#include "doskernel/programs_init.h"
#include "machine/callback.h"
#include "machine/config.h"
#include "machine/module.h"
#include "processor/cpu.h"

using namespace dosk;

// State shared by all the kernel's parts. DOS_Create and DOS_KernelResetProcessState replace it as
// a whole, so whatever must outlast them cannot be kept here.
DosState dos;

namespace {

constexpr uint32_t BIOS_TICKS = 0x46c;
constexpr uint32_t BIOS_MIDNIGHT = 0x470;

// A count in CX is at most 65535, so any single 3Fh or 40h transfer fits without a length check.
uint8_t transfer[65536];   // between guest memory and the open files; not re-entrant

// Owns the interrupt hooks. Constructing it takes over the vectors, and destroying it shuts the
// kernel's parts down before the hooks themselves go.
class DOS final : public Module_base {
public:
    explicit DOS(Section* sec);
    ~DOS() override;

private:
    CallbackHook hooks_[7];
};

std::unique_ptr<DOS> kernel;

// The carry is changed in the flags saved on the caller's stack, because the return from the
// interrupt reloads the flags from there and a change to the live ones would be lost.
void Succeed() { CALLBACK_SetStackedCF(false); }

void FailWith(uint16_t code) {
    // The code is also kept in the shared state, where function 59h finds it later.
    DOS_SetErrorCode(code);
    SetAX(code);
    CALLBACK_SetStackedCF(true);
}
// The common failure tail: the code the service just stored.
void Fail() { FailWith(dos.error_code); }
// Success leaves AX as it was. A service that returns a value there sets it itself and then calls
// Succeed.
void Result(bool ok) { ok ? Succeed() : Fail(); }

void ReadName(uint32_t phys, char* out, size_t max) { MEMORY_StringToHost(phys, out, max); }

// The century rule matters within DOS's range of years: 2000 is a leap year and 2100 is not.
bool IsLeap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned DaysInMonth(unsigned y, unsigned m) {
    static const uint8_t days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be 1 to 12, since it indexes the table directly.
    return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// The BIOS sets its midnight flag when the tick count wraps; the date moves on when a date or
// time service sees it.
void CatchUpMidnight() {
    if (!MEMORY_ReadByte(BIOS_MIDNIGHT)) return;
    // The flag is cleared as it is consumed, so the date and time services together count one
    // midnight once. Each flag seen adds a single day: 31 December 1999 rolls through day and
    // month to 1 January 2000.
    MEMORY_WriteByte(BIOS_MIDNIGHT, 0);
    if (++dos.day > DaysInMonth(dos.year, dos.month)) {
        dos.day = 1;
        if (++dos.month > 12) {
            dos.month = 1;
            ++dos.year;
        }
    }
}

// Four CPU cycles per byte moved, so that disk-bound programs advance emulated time.
void ShortenSlice() {
    // AX holds the byte count here, so the callers store it first. For 512 bytes the charge is
    // 2048 cycles: with 3000 left in the slice 952 remain, while with 2000 left the slice is cut
    // to 5 and only 2000 are added to io_delay_removed.
    const int32_t n4 = 4 * static_cast<int32_t>(AX());
    if (n4 + 5 < cycles_left_slice) {
        cycles_left_slice -= n4;
        io_delay_removed += n4;
    } else {
        io_delay_removed += cycles_left_slice;
        cycles_left_slice = 5;
    }
}

constexpr uint8_t CTRL_Z = 0x1a;

// Bytes taken from standard input since the machine last ran. A redirected file feeds the console
// functions without any guest code running, so they count four cycles a byte (as 3Fh charges)
// and run the machine idle once a millisecond's worth is taken.
int32_t input_bytes_unyielded = 0;

void YieldAfterInputByte() {
    // With 3000 cycles per millisecond the first 749 bytes return at once, and the 750th reaches
    // 3000 and runs the machine.
    if (++input_bytes_unyielded * 4 < cycles_per_ms) return;
    // Reset before the idle run, so that bytes counted while it lasts are not wiped out
    // afterwards.
    input_bytes_unyielded = 0;
    CALLBACK_RunIdle();   // host events are pumped, a quit request is seen
}

// The one place the console functions (01h-0Ch) take a character from standard input, so checks
// on the next key belong here. False at the end of input: a redirected file or device that has
// no more, or no standard input at all.
bool ReadConsoleChar(uint8_t* c) {
    uint16_t n = 1;
    const bool got = DOS_ReadHandle(0, c, &n) && n == 1;
    // Failed reads count too, so a program that keeps asking past the end of its input still lets
    // the machine run.
    YieldAfterInputByte();
    return got;
}

// 01h, 06h, 07h and 08h: past the end of input they give ^Z, as DOS's character input does.
uint8_t CharacterInput() {
    uint8_t c = 0;
    return ReadConsoleChar(&c) ? c : CTRL_Z;
}

// Goes through handle 1, so output follows a redirection. The result of the write is ignored.
void WriteStdout(uint8_t c) {
    uint16_t n = 1;
    DOS_WriteHandle(1, &c, &n);
}

// The caller's buffer holds the capacity in byte 0, the length of the line in byte 1 and the text
// from byte 2 on. The CR is stored behind the text but not counted in the length.
void BufferedInput() {
    const uint32_t buf = SegPhys(SEG_DS, DX());
    const uint8_t capacity = MEMORY_ReadByte(buf);
    if (capacity == 0) return;
    // The capacity counts the CR: capacity - 1 characters and then only Enter.
    uint8_t count = 0;
    for (;;) {
        // Checked before each character. When a break is taken the call ends at once, without
        // writing the length byte.
        if (DOS_BreakCheck()) return;
        uint8_t c = 0;
        if (!ReadConsoleChar(&c)) {
            // Input has run out: the line so far is the answer, as if Enter ended it.
            MEMORY_WriteByte(buf + 2 + count, 0x0d);
            break;
        }
        if (DOS_BreakOnByte(c)) return;
        if (c == 0x0a) {
            // Ctrl-J edits the screen, not the line: a new screen line, nothing stored. So the LF
            // of a CR LF pair in a redirected script starts no line with it.
            WriteStdout(0x0a);
            continue;
        }
        if (c == 0x08) {
            // Erases the character on screen by stepping back, overprinting with a space and
            // stepping back again. At the start of the line nothing is printed, so the prompt
            // before it stays intact.
            if (count) {
                WriteStdout(0x08);
                WriteStdout(' ');
                WriteStdout(0x08);
                --count;
            }
            continue;
        }
        // One place is kept for the CR. With a capacity of 5, the fifth ordinary character finds
        // count at 4, and 4 + 1 reaches 5, so it only sounds the bell. With a capacity of 1
        // nothing but Enter is accepted.
        if (c != 0x0d && count + 1 >= capacity) {
            WriteStdout(0x07);
            continue;
        }
        WriteStdout(c);
        MEMORY_WriteByte(buf + 2 + count, c);
        if (c == 0x0d) break;
        ++count;
    }
    MEMORY_WriteByte(buf + 1, count);
}

// 0Ch: type-ahead is what a device holds; a redirected file has none, and its unread lines are
// the program's input still to come.
void FlushInput() {
    DOS_File* in = DOS_FileOfHandle(0);
    if (!in || !(in->DeviceInfo() & 0x8000)) return;
    uint8_t c = 0;
    // Readiness is tested first, so flushing takes only what is already there. The read's own
    // result ends the loop if a device reports ready but has no more to give.
    while (DOS_StdinReady() && ReadConsoleChar(&c)) {}
}

void WriteDollarString() {
    // Up to the end of the segment: a string without "$" ends there.
    for (uint32_t off = DX(); off <= 0xffff; ++off) {
        const uint8_t c = MEMORY_ReadByte(guest_segs.base[SEG_DS] + off);
        if (c == '$') break;
        WriteStdout(c);
    }
}

void GetDate() {
    CatchUpMidnight();
    // January and February count as months 11 and 12 of the year before, which puts the leap day
    // at the end of a year. For 1 January 2000, a is 1, y is 1999 and m is 11; the sum is 1 + 1999
    // + 499 - 19 + 4 + 28 = 2512, and modulo 7 that leaves 6, a Saturday (0 is Sunday).
    const int a = (14 - dos.month) / 12;
    const int y = dos.year - a;
    const int m = dos.month + 12 * a - 2;
    const int dow = (dos.day + y + y / 4 - y / 100 + y / 400 + 31 * m / 12) % 7;
    SetCX(dos.year);
    SetDH(dos.month);
    SetDL(dos.day);
    SetAL(static_cast<uint8_t>(dow));
}

void SetDate() {
    const unsigned y = CX(), m = DH(), d = DL();
    // The month is checked before DaysInMonth uses it as an index, so the order of these
    // conditions matters. A rejected date leaves the current one in place.
    if (y < 1980 || m < 1 || m > 12 || d < 1 || d > DaysInMonth(y, m)) {
        SetAL(0xff);
        return;
    }
    dos.year = static_cast<uint16_t>(y);
    dos.month = static_cast<uint8_t>(m);
    dos.day = static_cast<uint8_t>(d);
    SetAL(0);
}

void GetTime() {
    // Done here as well as in GetDate, so a program that only asks for the time still moves the
    // date on.
    CatchUpMidnight();
    const uint32_t t = 5 * MEMORY_ReadDword(BIOS_TICKS);
    // Turns ticks into hundredths of a second: a tick is 65536/1193182 s, and a hundred of those
    // are close to 5 * 65536 / 59659. Splitting into quotient and remainder keeps the products
    // within 32 bits. For 65543 ticks, t is 327715 with quotient 5 and remainder 29420, so h is
    // 327680 + 32318 = 359998, or 00:59:59.98.
    const uint32_t h = (t / 59659) * 65536 + ((t % 59659) * 65536) / 59659;
    const uint32_t s = h / 100;
    SetCH(static_cast<uint8_t>(s / 3600));
    SetCL(static_cast<uint8_t>((s % 3600) / 60));
    SetDH(static_cast<uint8_t>(s % 60));
    SetDL(static_cast<uint8_t>(h % 100));
}

void ExtendedCountry() {
    const uint8_t al = AL();
    // Subfunctions up to 7 return at least 5 bytes, so a smaller buffer is refused before anything
    // is written to it.
    if (al <= 7 && CX() < 5) {
        FailWith(DOSERR_FUNCTION_NUMBER_INVALID);
        return;
    }
    const uint32_t buf = SegPhys(SEG_ES, DI());
    // The common answer for a table: its number in one byte and a far pointer in four, which makes
    // the 5 reported in CX.
    auto table = [&](uint32_t pointer) {
        MEMORY_WriteByte(buf, al);
        MEMORY_WriteDword(buf + 1, pointer);
        SetCX(5);
        Succeed();
    };
    switch (al) {
    case 0x01: {
        const uint16_t cx = CX();
        MEMORY_WriteByte(buf, 1);
        MEMORY_WriteWord(buf + 1, 0x26);
        MEMORY_WriteWord(buf + 3, 1);
        if (cx > 6) MEMORY_WriteWord(buf + 5, dos.loaded_codepage);
        if (cx > 8) {
            // The country data starts at offset 7 and is cut to what the caller's buffer holds.
            // With CX at 20, 13 bytes are copied; from 41 on all 34 are, and CX comes back as 41.
            const unsigned n = std::min(cx - 7u, 34u);
            MEMORY_CopyFromHost(buf + 7, dos.country, n);
            SetCX(std::min<uint16_t>(cx, 41));
        }
        Succeed();
        return;
    }
    case 0x02: table(dos.tables.upcase); return;
    case 0x05: table(dos.tables.filename_chars); return;
    case 0x06: table(dos.tables.collating); return;
    case 0x03: case 0x04: case 0x07: table(dos.tables.dbcs); return;
    case 0x20:
        SetDL(static_cast<uint8_t>(DL() >= 'a' && DL() <= 'z' ? DL() - 32 : DL()));
        Succeed();
        return;
    case 0x21:
    case 0x22: {
        const uint32_t at = SegPhys(SEG_DS, DX());
        // 21h takes the length from CX, while 22h works on a zero-terminated string. Both convert
        // in place and change only the letters a to z.
        const size_t n = al == 0x21 ? CX() : MEMORY_StringLength(at);
        for (size_t i = 0; i < n; ++i) {
            const uint8_t c = MEMORY_ReadByte(at + static_cast<uint32_t>(i));
            if (c >= 'a' && c <= 'z') MEMORY_WriteByte(at + static_cast<uint32_t>(i), c - 32);
        }
        Succeed();
        return;
    }
    default:
        FailWith(DOSERR_FUNCTION_NUMBER_INVALID);
        return;
    }
}

void AuxInput() {
    // The BIOS data area keeps the base port of COM1 here. Without a port AL stays unchanged.
    const uint16_t base = MEMORY_ReadWord(0x400);
    if (!base || !SERIAL_Ports[0]) return;
    // Offset 4 is the UART's modem control register, and 3 raises DTR and RTS.
    IO_WriteByte(base + 4u, 3);
    uint8_t c = 0, line = 0;
    SERIAL_Ports[0]->GetByteTimed(c, line, true, UINT64_MAX);
    SetAL(c);
}

void AuxOutput() {
    const uint16_t base = MEMORY_ReadWord(0x400);
    if (!base || !SERIAL_Ports[0]) return;
    IO_WriteByte(base + 4u, 3);
    SERIAL_Ports[0]->PutByteTimed(DL(), true, true, UINT64_MAX);
    // RTS is lowered again after sending while DTR stays up.
    IO_WriteByte(base + 4u, 1);
}

void Int21Function(uint8_t ah);

}  // namespace

void DOS_SetErrorCode(uint16_t code) { dos.error_code = code; }
uint16_t DOS_ErrorCode() { return dos.error_code; }

namespace {

// Carries out one function. The number is a parameter so that 0Ch can run another function through
// the same switch. Functions that report through the carry do so with Succeed, Fail or a direct
// change to the stacked flag; the rest leave the caller's carry alone.
void Int21Function(uint8_t ah) {
    char name[DOS_PATHLENGTH + 256];
    switch (ah) {
    case 0x00: {
        // The shell's INT 23h is the INT 20h at the start of the root PSP: naming the root, which
        // never ends, ends the program that is running.
        uint16_t psp = MEMORY_ReadWord(SegPhys(SEG_SS, static_cast<uint16_t>(SP() + 2)));
        if (psp == ProgramSegmentPrefix::RootSegment()) psp = DOS_CurrentPsp();
        DOS_EndProgram(psp, false, 0);
        return;
    }
    case 0x01: {
        if (DOS_BreakCheck()) return;
        dos.echo = true;
        const uint8_t c = CharacterInput();
        // Echo is switched off before the break test, so a call abandoned by a break does not
        // leave it on for later reads.
        dos.echo = false;
        if (DOS_BreakOnByte(c)) return;
        SetAL(c);
        return;
    }
    case 0x02:
        if (DOS_BreakCheck()) return;
        WriteStdout(DL());
        SetAL(DL());
        return;
    case 0x03: AuxInput(); return;
    case 0x04: AuxOutput(); return;
    case 0x05: return;   // no printer
    case 0x06:
        // 0xff selects input, so this function cannot print that character. Input never waits
        // here: with nothing ready it returns AL = 0 and the zero flag set, which sets it apart
        // from a character of value 0.
        if (DL() == 0xff) {
            guest_regs.eip += 2;
            if (DOS_StdinReady()) {
                SetAL(CharacterInput());
                CALLBACK_SetStackedZF(false);
            } else {
                SetAL(0);
                CALLBACK_SetStackedZF(true);
            }
        } else {
            WriteStdout(DL());
            SetAL(DL());
        }
        return;
    case 0x07: SetAL(CharacterInput()); return;
    case 0x08: {
        if (DOS_BreakCheck()) return;
        const uint8_t c = CharacterInput();
        if (DOS_BreakOnByte(c)) return;
        SetAL(c);
        return;
    }
    case 0x09:
        if (DOS_BreakCheck()) return;
        WriteDollarString();
        return;
    case 0x0a: BufferedInput(); return;
    case 0x0b:
        if (DOS_BreakCheck()) return;
        guest_regs.eip += 2;
        SetAL(DOS_StdinReady() ? 0xff : 0);
        return;
    case 0x0c: {
        // Old input is dropped before the chosen function runs, so that it sees only what comes
        // after this call.
        FlushInput();
        const uint8_t al = AL();
        if (al == 0x01 || al == 0x06 || al == 0x07 || al == 0x08 || al == 0x0a) {
            // The inner function runs with its own number in AH, and the caller gets its AH back
            // afterwards. AL keeps the inner result.
            const uint8_t saved_ah = AH();
            SetAH(al);
            Int21Function(al);
            SetAH(saved_ah);
        } else {
            SetAL(0);
        }
        return;
    }
    case 0x0d: return;
    case 0x0e:
        DOS_SelectDrive(DL());
        SetAL(DOS_DRIVES);
        return;
    // The FCB functions report in AL alone, 0 for success and 0xff for failure, and do not touch
    // the carry.
    case 0x0f: case 0x10: case 0x11: case 0x12: case 0x13: case 0x16: case 0x17: case 0x23: {
        const uint16_t seg = Seg(SEG_DS), off = DX();
        bool ok = false;
        switch (ah) {
        case 0x0f: ok = FCB_Open(seg, off); break;
        case 0x10: ok = FCB_Close(seg, off); break;
        case 0x11: ok = FCB_FindFirst(seg, off); break;
        case 0x12: ok = FCB_FindNext(seg, off); break;
        case 0x13: ok = FCB_DeleteFiles(seg, off); break;
        case 0x16: ok = FCB_Create(seg, off); break;
        case 0x17: ok = FCB_Rename(seg, off); break;
        default: ok = FCB_GetFileSize(seg, off); break;
        }
        SetAL(ok ? 0 : 0xff);
        return;
    }
    case 0x14: SetAL(FCB_ReadRecord(Seg(SEG_DS), DX(), 0)); return;
    case 0x15: SetAL(FCB_WriteRecord(Seg(SEG_DS), DX(), 0)); return;
    case 0x21: SetAL(FCB_RandomRead(Seg(SEG_DS), DX(), 1, true)); return;
    case 0x22: SetAL(FCB_RandomWrite(Seg(SEG_DS), DX(), 1, true)); return;
    case 0x27:
    case 0x28: {
        // CX tells the program how many records moved.
        uint16_t done = 0;
        SetAL(ah == 0x27 ? FCB_RandomRead(Seg(SEG_DS), DX(), CX(), false, &done)
                         : FCB_RandomWrite(Seg(SEG_DS), DX(), CX(), false, &done));
        SetCX(done);
        return;
    }
    case 0x24: FCB_SetRandomRecord(Seg(SEG_DS), DX()); return;
    case 0x29: {
        char text[1024];
        ReadName(SegPhys(SEG_DS, SI()), text, sizeof(text) - 1);
        uint16_t used = 0;
        SetAL(FCB_ParseName(Seg(SEG_ES), DI(), AL(), text, &used));
        // SI moves past the text that was parsed, so a program can call again for the next name on
        // the line.
        SetSI(static_cast<uint16_t>(SI() + used));
        return;
    }
    case 0x19: SetAL(DOS_KernelCurrentDrive()); return;
    case 0x1a: DOS_SetCurrentDta(RealPtr(Seg(SEG_DS), DX())); return;
    case 0x1b:
    case 0x1c: {
        const uint8_t drive = ah == 0x1b ? 0 : DL();
        uint16_t bps = 0, total = 0;
        uint8_t spc = 0;
        // Drives count from 1 here, with 0 for the default drive, so DOS_DRIVES itself is still a
        // valid number.
        if (drive > DOS_DRIVES || !DOS_GetAllocationInfo(drive, &bps, &spc, &total)) {
            SetAL(0xff);
            return;
        }
        SetAL(spc);
        SetCX(bps);
        SetDX(total);
        return;
    }
    case 0x1f:
    case 0x32: {
        // DL counts from 1 and DriveTable from 0: DL = 3 looks at entry 2. DL = 0 stands for the
        // current drive and has to be singled out before the subtraction.
        const unsigned drive = (ah == 0x1f || DL() == 0) ? DOS_KernelCurrentDrive() : DL() - 1u;
        if (drive >= DOS_DRIVES || !DriveTable[drive]) {
            SetAL(0xff);
            return;
        }
        SetAL(0);
        SetSeg(SEG_DS, dos.dpb_segment);
        SetBX(static_cast<uint16_t>(drive));
        return;
    }
    // The interrupt table starts at address 0 with 4 bytes per vector, so vector 0x21 is written
    // at 0x84.
    case 0x25: MEMORY_WriteDword(AL() * 4u, RealPtr(Seg(SEG_DS), DX())); return;
    case 0x26:
        // The word at offset 2 of a PSP is the segment where the program's memory ends. The new
        // PSP gets the one of the current program.
        DOS_MakePsp(DX(), MEMORY_ReadWord(Phys(DOS_CurrentPsp(), 2)));
        return;
    case 0x2a: GetDate(); return;
    case 0x2b: SetDate(); return;
    case 0x2c:
        guest_regs.eip += 2;
        GetTime();
        return;
    case 0x2d:
        SetAL(CH() <= 23 && CL() <= 59 && DH() <= 59 && DL() <= 99 ? 0 : 0xff);
        return;
    case 0x2e: dos.verify = AL() == 1; return;
    case 0x2f: {
        const uint32_t dta = DOS_CurrentDta();
        SetSeg(SEG_ES, static_cast<uint16_t>(dta >> 16));
        SetBX(static_cast<uint16_t>(dta));
        return;
    }
    case 0x30:
        // AL selects what BH returns, so it has to be examined before the version number
        // overwrites it.
        if (AL() == 0) SetBH(0xff);
        if (AL() == 1) SetBH(0x10);
        SetAL(dos.version_major);
        SetAH(dos.version_minor);
        SetBL(0);
        SetCX(0);
        return;
    case 0x31: {
        // A resident program keeps at least six paragraphs, so the free block behind it never
        // lands on the PSP's saved vectors.
        uint16_t size = std::max<uint16_t>(DX(), 6);
        DOS_ResizeBlock(DOS_CurrentPsp(), &size);
        DOS_EndProgram(DOS_CurrentPsp(), true, AL());
        return;
    }
    case 0x33:
        switch (AL()) {
        case 0: SetDL(dos.break_check); break;
        case 1: dos.break_check = DL() != 0; break;
        case 2: {
            // An exchange: the old setting is read before the new one replaces it, and goes back
            // in DL.
            const bool old = dos.break_check;
            dos.break_check = DL() != 0;
            SetDL(old);
            break;
        }
        case 5: SetDL(3); break;
        case 6:
            SetBL(dos.version_major);
            SetBH(dos.version_minor);
            SetDL(dos.version_revision);
            SetDH(0x10);
            break;
        default: break;
        }
        return;
    case 0x34:
        SetSeg(SEG_ES, DOS_SDA_SEG);
        SetBX(1);
        return;
    case 0x35: {
        const uint32_t v = MEMORY_ReadDword(AL() * 4u);
        SetSeg(SEG_ES, static_cast<uint16_t>(v >> 16));
        SetBX(static_cast<uint16_t>(v));
        return;
    }
    case 0x36: {
        uint16_t bps = 0, total = 0, free_clusters = 0;
        uint8_t spc = 0;
        if (!DOS_GetDiskFree(DL(), &bps, &spc, &total, &free_clusters)) {
            // Failure is reported as 0xffff in AX, a value that a cluster size held in one byte
            // cannot take. The carry is not used.
            SetAX(0xffff);
            return;
        }
        SetAX(spc);
        SetBX(free_clusters);
        SetCX(bps);
        SetDX(total);
        return;
    }
    case 0x37:
        if (AL() == 0 || AL() == 2) {
            SetAL(0);
            SetDL('/');
        } else if (AL() == 1 || AL() == 3) {
            SetAL(0);
        }
        return;
    case 0x38:
        if (AL() != 0) {
            CALLBACK_SetStackedCF(true);
            return;
        }
        MEMORY_CopyFromHost(SegPhys(SEG_DS, DX()), dos.country, 24);
        SetAX(1);
        SetBX(1);
        Succeed();
        return;
    case 0x39: case 0x3a: case 0x3b: {
        ReadName(SegPhys(SEG_DS, DX()), name, 256);
        const bool ok = ah == 0x39 ? DOS_MakeDir(name) : ah == 0x3a ? DOS_RemoveDir(name) : DOS_ChangeDir(name);
        Result(ok);
        return;
    }
    case 0x3c: case 0x3d: case 0x5b: {
        ReadName(SegPhys(SEG_DS, DX()), name, 256);
        uint16_t handle = 0;
        const bool ok = ah == 0x3c ? DOS_CreatePath(name, CX(), &handle)
                      : ah == 0x3d ? DOS_OpenPath(name, AL(), &handle)
                                   : DOS_CreateNewPath(name, CX(), &handle);
        if (ok) {
            SetAX(handle);
            Succeed();
        } else {
            Fail();
        }
        return;
    }
    case 0x3e: Result(DOS_CloseHandle(BX())); return;
    case 0x3f: {
        dos.echo = true;
        uint16_t n = CX();
        // n goes in as the count wanted and comes back as the count read, and only that many bytes
        // reach the guest. At the end of a file the rest of the program's buffer therefore stays
        // as it was.
        if (DOS_ReadHandle(BX(), transfer, &n)) {
            MEMORY_CopyFromHost(SegPhys(SEG_DS, DX()), transfer, n);
            SetAX(n);
            Succeed();
        } else {
            Fail();
        }
        // Has to follow the setting of AX, where the charge takes its byte count from.
        ShortenSlice();
        dos.echo = false;
        return;
    }
    case 0x40: {
        uint16_t n = CX();
        // The data is copied out of guest memory before the write. AX then reports what was
        // written, so a short count with the carry clear tells the program that not everything
        // fitted.
        MEMORY_CopyToHost(SegPhys(SEG_DS, DX()), transfer, n);
        if (DOS_WriteHandle(BX(), transfer, &n)) {
            SetAX(n);
            Succeed();
        } else {
            Fail();
        }
        ShortenSlice();
        return;
    }
    case 0x41:
        ReadName(SegPhys(SEG_DS, DX()), name, 256);
        Result(DOS_DeleteFile(name));
        return;
    case 0x42: {
        // pos carries the requested offset in and the resulting position out, both split into a
        // high and a low word. CX = 1 and DX = 0 make 65536.
        uint32_t pos = static_cast<uint32_t>(CX()) << 16 | DX();
        if (DOS_SeekHandle(BX(), &pos, AL())) {
            SetDX(static_cast<uint16_t>(pos >> 16));
            SetAX(static_cast<uint16_t>(pos));
            Succeed();
        } else {
            Fail();
        }
        return;
    }
    case 0x43: {
        ReadName(SegPhys(SEG_DS, DX()), name, 256);
        if (AL() == 0) {
            uint16_t attr = 0;
            if (DOS_GetFileAttributes(name, &attr)) {
                SetCX(attr);
                SetAX(attr);
                Succeed();
            } else {
                Fail();
            }
        } else if (AL() == 1) {
            if (DOS_SetFileAttributes(name, CX())) {
                SetAX(0x0202);
                Succeed();
            } else {
                Fail();
            }
        } else {
            SetAX(1);
            CALLBACK_SetStackedCF(true);
        }
        return;
    }
    case 0x44: Result(DOS_Ioctl()); return;
    case 0x45: {
        uint16_t handle = 0;
        if (DOS_DupHandle(BX(), &handle)) {
            SetAX(handle);
            Succeed();
        } else {
            Fail();
        }
        return;
    }
    case 0x46:
        if (DOS_ForceDupHandle(BX(), CX())) {
            SetAX(CX());
            Succeed();
        } else {
            Fail();
        }
        return;
    case 0x47: {
        if (!DOS_GetCurrentDir(DL(), name)) {
            Fail();
            return;
        }
        // Programs pass a 64-byte buffer: at most 63 characters and the zero.
        name[63] = 0;
        const size_t n = std::strlen(name);
        MEMORY_CopyFromHost(SegPhys(SEG_DS, SI()), name, n + 1);
        SetAX(0x0100);
        Succeed();
        return;
    }
    case 0x48: {
        uint16_t seg = 0, size = BX();
        if (DOS_AllocBlock(&seg, &size)) {
            SetAX(seg);
            Succeed();
        } else {
            // size comes back from the allocator and goes into BX. Programs rely on this: they ask
            // for 0xffff paragraphs, expect the failure and take the size they can have from BX.
            SetAX(dos.error_code);
            SetBX(size);
            CALLBACK_SetStackedCF(true);
        }
        return;
    }
    case 0x49: Result(DOS_FreeBlock(Seg(SEG_ES))); return;
    case 0x4a: {
        uint16_t size = BX();
        if (DOS_ResizeBlock(Seg(SEG_ES), &size)) {
            SetAX(Seg(SEG_ES));
            Succeed();
        } else {
            SetAX(dos.error_code);
            SetBX(size);
            CALLBACK_SetStackedCF(true);
        }
        return;
    }
    case 0x4b:
        ReadName(SegPhys(SEG_DS, DX()), name, 256);
        // Only failure is answered here. On success the registers and flags stay as
        // DOS_ExecProgram left them.
        if (!DOS_ExecProgram(name, RealPtr(Seg(SEG_ES), BX()), AL())) Fail();
        return;
    case 0x4c: DOS_EndProgram(DOS_CurrentPsp(), false, AL()); return;
    case 0x4d:
        SetAL(dos.return_code);
        SetAH(dos.return_type);
        return;
    case 0x4e:
    case 0x4f: {
        bool ok;
        if (ah == 0x4e) {
            ReadName(SegPhys(SEG_DS, DX()), name, 256);
            ok = DOS_FindFirst(name, CX());
        } else {
            ok = DOS_FindNext();
        }
        if (ok) {
            SetAX(0);
            Succeed();
        } else {
            Fail();
        }
        return;
    }
    case 0x50: DOS_SetCurrentPsp(BX()); return;
    case 0x51:
    case 0x62: SetBX(DOS_CurrentPsp()); return;
    case 0x52:
        SetSeg(SEG_ES, DOS_LOL_SEG);
        SetBX(DOS_LOL_OFS);
        return;
    case 0x53: return;
    case 0x54: SetAL(dos.verify); return;
    case 0x55:
        // The child PSP is built first and made current afterwards, so it is still made while the
        // parent is the current program.
        DOS_MakeChildPsp(DX(), SI());
        DOS_SetCurrentPsp(DX());
        return;
    case 0x56: {
        char other[DOS_PATHLENGTH + 256];
        ReadName(SegPhys(SEG_DS, DX()), name, 256);
        ReadName(SegPhys(SEG_ES, DI()), other, 256);
        Result(DOS_Rename(name, other));
        return;
    }
    case 0x57:
        if (AL() == 0) {
            uint16_t time = 0, date = 0;
            if (DOS_GetHandleDateTime(BX(), &time, &date)) {
                SetCX(time);
                SetDX(date);
                Succeed();
            } else {
                CALLBACK_SetStackedCF(true);
            }
        } else if (AL() == 1) {
            // Kept in the open file; its drive applies the stamp when the file is closed.
            Result(DOS_SetHandleDateTime(BX(), CX(), DX()));
        }
        return;
    case 0x58:
        switch (AL()) {
        case 0: SetAX(DOS_GetAllocStrategy()); Succeed(); return;
        case 1:
            if (DOS_SetAllocStrategy(BX())) Succeed();
            else FailWith(1);
            return;
        case 2:
            SetAL(MEMORY_ReadByte(Phys(DOS_LOL_SEG, 0x89)) & 1);
            Succeed();
            return;
        case 3:
            if (DOS_LinkUpperChain(BX())) Succeed();
            else FailWith(1);
            return;
        default: FailWith(1); return;
        }
    case 0x59:
        SetAX(dos.error_code);
        // Errors 2 and 3, file and path not found, are reported as class 8, "not found". Asking
        // does not clear the stored code.
        SetBH(dos.error_code == 2 || dos.error_code == 3 ? 8 : 0);
        SetBL(1);
        SetCH(0);
        return;
    case 0x5a: {
        ReadName(SegPhys(SEG_DS, DX()), name, 255);
        uint16_t handle = 0;
        if (DOS_CreateTempFile(name, &handle)) {
            SetAX(handle);
            // The name is copied back over the caller's path, since that is where the program
            // looks for the name its file was given. The caller's buffer needs room for it behind
            // the path.
            MEMORY_CopyFromHost(SegPhys(SEG_DS, DX()), name, std::strlen(name) + 1);
            Succeed();
        } else {
            Fail();
        }
        return;
    }
    case 0x5c:
        SetAX(1);
        CALLBACK_SetStackedCF(true);
        return;
    case 0x5d:
        if (AL() == 6) {
            SetSeg(SEG_DS, DOS_SDA_SEG);
            SetSI(0);
            SetCX(0x80);
            SetDX(0x1a);
        }
        return;
    case 0x5f:
        SetAX(1);
        CALLBACK_SetStackedCF(true);
        return;
    case 0x60: {
        char out[DOS_PATHLENGTH + 3];
        ReadName(SegPhys(SEG_DS, SI()), name, 256);
        if (DOS_TrueName(name, out)) {
            MEMORY_CopyFromHost(SegPhys(SEG_ES, DI()), out, std::strlen(out) + 1);
            Succeed();
        } else {
            Fail();
        }
        return;
    }
    case 0x63:
        if (AL() == 0) {
            SetSeg(SEG_DS, static_cast<uint16_t>(dos.tables.dbcs >> 16));
            SetSI(static_cast<uint16_t>(dos.tables.dbcs));
            SetAL(0);
            Succeed();
        } else {
            SetAL(0xff);
        }
        return;
    case 0x65: ExtendedCountry(); return;
    case 0x66:
        if (AL() == 1) {
            SetBX(dos.loaded_codepage);
            SetDX(dos.loaded_codepage);
            Succeed();
        }
        return;
    case 0x67: Result(DOS_SetHandleCount(BX())); return;
    case 0x68: Result(DOS_FlushHandle(BX())); return;
    case 0x69: CALLBACK_SetStackedCF(true); return;
    case 0x6c: {
        // Unlike the older open calls, this one takes the name from DS:SI, because DX carries the
        // action to perform.
        ReadName(SegPhys(SEG_DS, SI()), name, 256);
        uint16_t handle = 0, status = 0;
        if (DOS_OpenExtended(name, BX(), CX(), DX(), &handle, &status)) {
            SetAX(handle);
            SetCX(status);
            Succeed();
        } else {
            Fail();
        }
        return;
    }
    case 0x71:
        // The answer of a DOS without long file names. Programs that probe for them see the carry
        // with AX = 7100h and fall back to the 8.3 calls.
        SetAX(0x7100);
        CALLBACK_SetStackedCF(true);
        return;
    default:   // 18h, 1Dh, 1Eh, 20h, 5Eh, 61h, 6Ah, 6Bh, 6Dh-70h
        SetAL(0);
        return;
    }
}

}  // namespace

// Handler behind INT 21h. Numbers it does not serve are answered first and touch nothing else. For
// the others it notes the caller's stack in the PSP, lets the break logic look at the call, and
// runs the function.
uintptr_t DOS_Int21Dispatch() {
    const uint8_t ah = AH();
    if (ah == 0x64) return 0;
    if (ah > 0x71) {
        SetAL(0);
        return 0;
    }
    // The calls that get or set the current PSP are left out, as are those above 6Bh, so they do
    // not change the saved stack of the program that is current.
    if (ah != 0x50 && ah != 0x51 && ah != 0x62 && ah <= 0x6b) {
        const uint16_t psp = DOS_CurrentPsp();
        // No program yet (segment 0): the field would land in the interrupt vectors.
        if (psp) ProgramSegmentPrefix(psp).SetSavedStack(RealPtr(Seg(SEG_SS), static_cast<uint16_t>(SP() - 18)));
    }
    const DosBreakCall call;
    // When the entry check takes over the call, the function is skipped. Finish runs in both cases
    // and has to stay the last step.
    if (!call.CheckAtEntry(ah)) Int21Function(ah);
    call.Finish();
    return 0;
}

namespace {

DOS::DOS(Section* sec) : Module_base(sec) {
    // The position in the table is the position in hooks_, and entry 1 has to remain INT 21h
    // because its address is handed to DOS_BreakInit below. The entries without a handler consist
    // of their stub alone.
    static const struct {
        CallbackHandler handler;
        StubKind kind;
        const char* label;
        uint8_t vector;
    } table[7] = {
        {&DOS_Int20Handler, STUB_INT_RET, "DOS Int 20", 0x20},
        {&DOS_Int21Dispatch, STUB_DOS_INT21, "DOS Int 21", 0x21},
        {&DOS_Int25Handler, STUB_FAR_RET, "DOS Int 25", 0x25},
        {&DOS_Int26Handler, STUB_FAR_RET, "DOS Int 26", 0x26},
        {&DOS_Int27Handler, STUB_INT_RET, "DOS Int 27", 0x27},
        {nullptr, STUB_INT_RET, "DOS Int 28", 0x28},
        {nullptr, STUB_CONSOLE_INT29, "CON Output Int 29", 0x29},
    };
    for (unsigned i = 0; i < 7; ++i) {
        // The stub has to exist before the vector can be pointed at it.
        hooks_[i].Install(table[i].handler, table[i].kind, table[i].label);
        hooks_[i].HookRealVector(table[i].vector);
    }
    DOS_BreakInit(hooks_[1].RealPointer());
}

DOS::~DOS() {
    // The shutdown calls run in the destructor's body, while the hooks, being members, are still
    // in place.
    DOS_BreakShutdown();
    DOS_MiscShutdown();
    DOS_MemoryShutdown();
    DOS_FilesShutdown();
    DOS_DevicesShutdown();
    DOS_TablesShutdown();
    // The hooks go after this, newest first (array order), each restoring its vector while it
    // still points at its stub.
}

}  // namespace

void DOS_Create(Section* sec) {
    // Cleared before anything else, since the steps below store their results in it; clearing it
    // later would lose them.
    dos = DosState{};
    kernel = std::make_unique<DOS>(sec);
    DOS_FilesInit();
    DOS_DevicesInit();
    DOS_TablesInit();
    DOS_MemoryInit();
    DOS_ProgramsInit();
    DOS_MiscInit();
    MEMORY_WriteByte(Phys(DOS_SDA_SEG, 0x16), 25);
    // Drives count from 0 for A, so 25 makes Z the current drive at start.
    DOS_SelectDrive(25);
    dos.version_major = 5;
    dos.version_minor = 0;

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    DOS_SetClockFromHost(local);
    // Ties the kernel's end to the section: destroying the section shuts the kernel down.
    sec->AddDestroyFunction(&DOS_KernelShutdown, false);
}

// Sets the DOS date and the BIOS tick count from one host time. It works on a copy, so the limits
// applied below do not reach the caller's value.
void DOS_SetClockFromHost(const std::tm& host) {
    std::tm local = host;
    int year = local.tm_year + 1900;
    // A host clock outside what a DOS date can hold starts at the nearest date that fits.
    if (year < 1980) {
        year = 1980;
        local.tm_mon = 0;
        local.tm_mday = 1;
        local.tm_hour = local.tm_min = local.tm_sec = 0;
    } else if (year > 2107) {
        year = 2107;
        local.tm_mon = 11;
        local.tm_mday = 31;
        local.tm_hour = 23;
        local.tm_min = 59;
        local.tm_sec = 58;
    }
    dos.year = static_cast<uint16_t>(year);
    dos.month = static_cast<uint8_t>(local.tm_mon + 1);
    dos.day = static_cast<uint8_t>(local.tm_mday);
    // The product in single precision and the division in double, as the tick count expects.
    const float seconds = static_cast<float>(local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    // The count of seconds, at most a day's worth, is exact in a float, but the product is
    // rounded. Noon gives 43200 * 1193182 / 65536, which is stored as 786521 ticks.
    const float product = seconds * 1193182.0f;
    MEMORY_WriteDword(BIOS_TICKS, static_cast<uint32_t>(static_cast<double>(product) / 65536.0));
}

// Destroying the kernel object runs the shutdown calls and restores the vectors. A second call
// finds nothing left to destroy.
void DOS_KernelShutdown(Section*) { kernel.reset(); }

void DOS_KernelResetProcessState() {
    // The kernel goes first, so that its shutdown calls still find the state they work on; only
    // then is that state cleared.
    kernel.reset();
    dos = DosState{};
    DOS_ResetPrivateArea();
    DOS_ExecResetProcessState();
}
