/*
 * Turns key words from the guest's INT 16h into the byte stream DOS programs read, and runs
 * written bytes through a small escape-sequence state machine before they reach the video BIOS.
 * Read and DeviceInfo share readahead_, the second half of an extended key that did not fit the
 * caller's buffer. Output keeps its parse state in the object, so a sequence may be split over
 * several writes; a final byte hands the collected numbers to FinishSequence. Screen size and
 * cursor are read from the BIOS data area for each sequence, not cached here.
 */
#include "doskernel/dos_con.h"

#include <algorithm>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_break.h"
#include "machine/callback.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "video/bios/int10.h"

namespace {

constexpr uint32_t BDA = 0x400;

// Each page has a column byte and then a row byte from offset 50h on: page 1 has its column at
// 452h and its row at 453h.
uint8_t CurrentPage() { return MEMORY_ReadByte(BDA + 0x62); }
uint8_t CursorCol(uint8_t page) { return MEMORY_ReadByte(BDA + 0x50 + 2u * page); }
uint8_t CursorRow(uint8_t page) { return MEMORY_ReadByte(BDA + 0x51 + 2u * page); }
// The screen size of the current mode, read at every sequence so a mode change is followed.
// Machines without the EGA rows byte leave it 0: they have 25 rows.
unsigned ScreenRows() {
    // The byte holds the last row's number, so 24 means 25 rows.
    const unsigned rows = MEMORY_ReadByte(BDA + 0x84);
    return rows ? rows + 1u : 25u;
}
unsigned ScreenCols() {
    const unsigned cols = MEMORY_ReadWord(BDA + 0x4a);
    return cols ? cols : 80;
}

// ANSI colour numbers count red as bit 0 and blue as bit 2, screen attributes the other way round:
// 31 (red) gives 4, 34 (blue) gives 1.
constexpr uint8_t kForeground[8] = {0, 4, 2, 6, 1, 5, 3, 7};

}  // namespace

device_CON::device_CON() {
    SetName("CON");
    ResetEscape();
}

// Zero also stands for an argument that was not given. The colour and the saved cursor outlive the
// sequence and are not touched here.
void device_CON::ResetEscape() {
    std::fill(std::begin(args_), std::end(args_), 0);
    escape_ = false;
    bracket_ = false;
    arg_index_ = 0;
}

// The two results differ in bit 6, which is set when no input waits. This is not a pure query: a
// 0000h word at the head of the keyboard ring is removed and reported as no input, since a program
// told otherwise would block in Read.
uint16_t device_CON::DeviceInfo() {
    const uint16_t head = MEMORY_ReadWord(BDA + 0x1a);
    const uint16_t tail = MEMORY_ReadWord(BDA + 0x1c);
    if (head == tail) return readahead_ ? 0x8093 : 0x80d3;
    if (readahead_ || MEMORY_ReadWord(BDA + head)) return 0x8093;
    uint16_t next = static_cast<uint16_t>(head + 2);
    // The ring's bounds come from the BIOS data area: with an end of 3Eh, a head of 3Ch steps to
    // 3Eh and wraps to the start.
    if (next >= MEMORY_ReadWord(BDA + 0x82)) next = MEMORY_ReadWord(BDA + 0x80);
    MEMORY_WriteWord(BDA + 0x1a, next);
    return 0x80d3;
}

bool device_CON::Seek(uint32_t* position, uint32_t) {
    *position = 0;
    return true;
}

bool device_CON::Read(uint8_t* data, uint16_t* size) {
    // INT 16h answers in the guest's AX, which belongs to the calling program, so both exits put
    // EAX back.
    const uint32_t saved_ax = guest_regs.eax;
    const uint16_t count = *size;
    uint16_t got = 0;
    if (readahead_ && count > 0) {
        data[got++] = readahead_;
        if (dos.echo) INT10_TtyEmit(readahead_, 0x07);
        readahead_ = 0;
    }
    const bool extended_bios = machine_kind == MK_EGA || machine_kind == MK_VGA;
    while (got < count) {
        // Function 10h also returns the keys of the enhanced keyboard; other machines get function
        // 00h. The upper half of EAX is kept.
        guest_regs.eax = (guest_regs.eax & ~0xFFFFu) | (extended_bios ? 0x1000u : 0u);
        CALLBACK_RunRealInt(0x16);
        // The word 0000h that Ctrl-Break leaves is no key; it reads as Ctrl-C once DOS saw the break.
        const bool ctrl_break = static_cast<uint16_t>(guest_regs.eax) == 0;
        // The order matters: the pending break is consumed only when its zero word arrives. A zero
        // word without one is skipped.
        if (ctrl_break && !DOS_TakeCtrlBreak()) continue;
        const uint8_t al = ctrl_break ? 0x03 : static_cast<uint8_t>(guest_regs.eax);
        const uint8_t ah = static_cast<uint8_t>(guest_regs.eax >> 8);
        switch (al) {
        case 0x0d:
            data[got++] = 0x0d;
            // Enter ends the read even with room left. A one-byte read gets 0Dh alone, and the
            // line feed is not kept for the next read.
            if (got < count) data[got++] = 0x0a;
            if (dos.echo) {
                INT10_TtyEmit(0x0d, 0x07);
                INT10_TtyEmit(0x0a, 0x07);
            }
            *size = got;
            guest_regs.eax = saved_ax;
            return true;
        case 0x0a:
            if (count == 1) {
                data[got++] = 0x0a;
                break;
            }
            // In a line read Ctrl-J only starts a new screen line, as in DOS's buffered input.
            if (dos.echo) {
                INT10_TtyEmit(0x0d, 0x07);
                INT10_TtyEmit(0x0a, 0x07);
            }
            continue;
        case 0x08:
            if (count == 1) {
                data[got++] = 0x08;
            } else if (got) {
                // With echo on, the shared echo below sends a second backspace, so the screen gets
                // 08h, space, 08h and the cursor rests on the blanked cell.
                --got;
                INT10_TtyEmit(0x08, 0x07);
                INT10_TtyEmit(' ', 0x07);
            } else {
                continue;   // nothing to take back: the next key, without echo
            }
            break;
        case 0xe0:
            // Scan code 0 means the character E0h itself was entered, not a grey key's prefix.
            if (ah == 0) {
                data[got++] = 0xe0;
                break;
            }
            [[fallthrough]];   // a grey key: read as the extended key it is, 00h then the scan code
        case 0x00:
            data[got++] = 0x00;
            // F1 arrives as 3B00h: a one-byte read returns 00h now and 3Bh on the next read, while
            // DeviceInfo reports input ready in between.
            if (got < count) data[got++] = ah;
            else readahead_ = ah;
            break;
        default:
            data[got++] = al;
            break;
        }
        // A Ctrl-C shows as "^C" when DOS takes it as a break.
        if (dos.echo && al != 0x03) INT10_TtyEmit(al, 0x07);
    }
    *size = got;
    guest_regs.eax = saved_ax;
    return true;
}

bool device_CON::Write(const uint8_t* data, uint16_t* size) {
    for (uint16_t i = 0; i < *size; ++i) Output(data[i]);
    return true;
}

void device_CON::Output(uint8_t byte) {
    if (!escape_) {
        if (byte == 0x1b) {
            ResetEscape();
            escape_ = true;
            return;
        }
        // A bare line feed gets a carriage return first, so text after it starts at column 0.
        // Bytes of escape sequences do not change last_written_: CR, a colour change and LF still
        // count as a CR LF pair.
        if (byte == 0x0a && last_written_ != 0x0d) INT10_TtyEmitAttr(0x0d, attribute_, attribute_enabled_);
        INT10_TtyEmitAttr(byte, attribute_, attribute_enabled_);
        last_written_ = byte;
        return;
    }
    if (!bracket_) {
        // An ESC followed by anything but '[' is dropped together with that byte.
        if (byte == '[') bracket_ = true;
        else ResetEscape();
        return;
    }
    if (byte >= '0' && byte <= '9') {
        // Digits build up in decimal, modulo 256: "12" gives 1 * 10 + 2 = 12, "300" gives 44.
        args_[arg_index_] = static_cast<uint8_t>(args_[arg_index_] * 10 + (byte - '0'));
        return;
    }
    if (byte == ';') {
        // Arguments past the tenth are dropped: their digits keep accumulating into the last.
        if (arg_index_ + 1u < ARGUMENTS) ++arg_index_;
        return;
    }
    // Any other byte ends the sequence. The arguments are cleared only after they have been used.
    FinishSequence(byte);
    ResetEscape();
}

void device_CON::FinishSequence(uint8_t final_byte) {
    const uint8_t page = CurrentPage();
    const unsigned rows = ScreenRows(), cols = ScreenCols();
    const unsigned row = CursorRow(page), col = CursorCol(page);
    const unsigned n = args_[0] ? args_[0] : 1;
    switch (final_byte) {
    case 'H':
    case 'f': {
        // Arguments count from 1 and the cursor from 0: on a 25 by 80 screen "99;5" goes to row
        // 24, column 4.
        const unsigned r = std::min<unsigned>(args_[0] ? args_[0] : 1, rows) - 1;
        const unsigned c = std::min<unsigned>(args_[1] ? args_[1] : 1, cols) - 1;
        INT10_PlaceCursor(static_cast<uint8_t>(r), static_cast<uint8_t>(c), page);
        break;
    }
    case 'A':
        INT10_PlaceCursor(static_cast<uint8_t>(row < n ? 0 : row - n), static_cast<uint8_t>(col), page);
        break;
    case 'B':
        // Moves stop at the screen edge: row 23 plus 5 on 25 rows gives 24.
        INT10_PlaceCursor(static_cast<uint8_t>(row + n < rows ? row + n : rows - 1), static_cast<uint8_t>(col), page);
        break;
    case 'C':
        INT10_PlaceCursor(static_cast<uint8_t>(row), static_cast<uint8_t>(col + n < cols ? col + n : cols - 1), page);
        break;
    case 'D':
        INT10_PlaceCursor(static_cast<uint8_t>(row), static_cast<uint8_t>(col < n ? 0 : col - n), page);
        break;
    case 'J':
        // The argument is not looked at, so every form of J erases and sends the cursor home.
        INT10_ScrollRegion(0, 0, 255, 255, 0, attribute_, page);
        INT10_PlaceCursor(0, 0, page);
        break;
    case 'K':
        // Blanks from the cursor's own cell to the end of the line: column 70 of 80 gives 10
        // cells. The test keeps the unsigned difference from wrapping.
        if (col < cols) INT10_PutCellRepeated(' ', attribute_, page, static_cast<uint16_t>(cols - col), true);
        INT10_PlaceCursor(static_cast<uint8_t>(row), static_cast<uint8_t>(col), page);
        break;
    case 'M':
        if (row < rows)
            INT10_ScrollRegion(static_cast<uint8_t>(row), 0, static_cast<uint8_t>(rows - 1),
                               static_cast<uint8_t>(cols - 1), -static_cast<int>(n), attribute_, 0xff);
        break;
    case 'm': {
        uint8_t last = 0;
        // Arguments apply in order, and a bare "m" counts as one 0. From 07h, "1;31" gives 0Fh and
        // then 0Ch; a background goes through the same table, four bits higher.
        for (unsigned i = 0; i <= arg_index_; ++i) {
            const uint8_t a = args_[i];
            last = a;
            if (a == 0) attribute_ = 0x07;
            else if (a == 1) attribute_ |= 0x08;
            else if (a == 5) attribute_ |= 0x80;
            else if (a == 7) attribute_ = 0x70;
            else if (a >= 30 && a <= 37) attribute_ = static_cast<uint8_t>((attribute_ & ~0x07) | kForeground[a - 30]);
            else if (a >= 40 && a <= 47) attribute_ = static_cast<uint8_t>((attribute_ & ~0x70) | kForeground[a - 40] << 4);
        }
        // The last argument alone decides: "0;31" turns the attribute on, "31;0" turns it off.
        attribute_enabled_ = last != 0;
        break;
    }
    case 's':
        saved_col_ = static_cast<int8_t>(col);
        saved_row_ = static_cast<int8_t>(row);
        break;
    case 'u':
        // Casting back to unsigned restores columns above 127. Without an earlier 's' this is the
        // top left corner.
        INT10_PlaceCursor(static_cast<uint8_t>(saved_row_), static_cast<uint8_t>(saved_col_), page);
        break;
    default:
        break;
    }
}
