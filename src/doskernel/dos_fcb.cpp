// File control blocks over the handle and path functions.
#include "doskernel/dos_fcb.h"

#include <cstring>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_dta.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos_psp.h"

namespace {

// Offers the old FCB file calls on top of path and handle functions, keeping each file's state in
// the guest's own control block. FileControlBlock is a view that reads and writes guest memory
// directly, so separate views of one block see each other's changes. Open and create store a
// handle in the block; record transfers turn its block and record numbers into a file position and
// move data between that handle and the DTA. Searches run in a kernel DTA and are rewritten as
// FCBs at the caller's; delete and rename collect names through them first. Random transfers set
// the sequential position and then use the sequential calls.
enum : uint32_t {
    FCB_DRIVE = 0x00, FCB_NAME = 0x01, FCB_EXT = 0x09, FCB_BLOCK = 0x0c, FCB_RECSIZE = 0x0e,
    FCB_SIZE = 0x10, FCB_DATE = 0x14, FCB_TIME = 0x16, FCB_HANDLE = 0x1b, FCB_RECORD = 0x20,
    FCB_RANDOM = 0x21,
};
// A search result is the drive byte followed by the 32-byte directory entry.
enum : uint32_t {
    // Each offset is one more than in a directory entry because of the drive byte in front: the
    // attribute at 0Bh there is at 0Ch here.
    ENTRY_ATTR = 0x0c, ENTRY_TIME = 0x17, ENTRY_DATE = 0x19, ENTRY_CLUSTER = 0x1b, ENTRY_SIZE = 0x1d,
};
constexpr uint8_t EXTENDED_MARK = 0xff;
constexpr uint32_t EXTENDED_HEADER = 7, EXTENDED_ATTR = 6;
// The extended form is the normal 36 bytes behind the 7-byte header.
constexpr uint32_t NORMAL_BYTES = 36, EXTENDED_BYTES = 43;
constexpr uint16_t DEFAULT_RECORD_SIZE = 128;
constexpr unsigned RECORDS_PER_BLOCK = 128;
constexpr uint8_t CLOSED_HANDLE = 0xff;
constexpr uint16_t SEARCH_ATTRIBUTES = DOS_ATTR_ARCHIVE;
constexpr uint16_t CREATE_ATTRIBUTES = DOS_ATTR_ARCHIVE;
constexpr uint8_t OPEN_READ = 0, OPEN_READ_WRITE = 2;
constexpr uint32_t RENAME_TARGET = 0x10;   // the new name's block inside the normal FCB
// Bounds the collected list for rename and also for delete, which uses the same helper; names past
// it are left out.
constexpr size_t RENAME_MATCH_LIMIT = 4096;
constexpr uint32_t BIOS_TICKS = 0x46c;

// Large enough for the biggest 16-bit record size. The buffer is shared by the record calls, so
// its contents mean nothing after a call returns.
uint8_t records[65536];   // one record between the file and the DTA

uint32_t Linear(uint16_t seg, uint16_t off) { return (static_cast<uint32_t>(seg) << 4) + off; }

// Records of 0 bytes would write nothing at position 0, and a nothing-write cuts the file there.
uint16_t RecordSizeOf(const FileControlBlock& fcb) {
    const uint16_t size = fcb.RecordSize();
    return size ? size : DEFAULT_RECORD_SIZE;
}

constexpr uint16_t NO_HANDLE = 0xffff;

// The first handle of the current program whose open file is this drive's file.
uint16_t OpenHandleOf(const char* fullname, uint8_t drive) {
    // The count comes from the PSP, so the search also covers a table enlarged by
    // DOS_SetHandleCount. Unused handles give a null file and are passed over.
    const uint16_t count = ProgramSegmentPrefix(DOS_CurrentPsp()).HandleCount();
    for (uint16_t h = 0; h < count; ++h) {
        const DOS_File* f = DOS_FileOfHandle(h);
        if (f && f->NameMatches(fullname, drive)) return h;
    }
    return NO_HANDLE;
}

bool OpenOn(FileControlBlock& fcb, uint16_t handle) {
    fcb.FileOpened(handle);
    return true;
}

uint16_t PackedDate() {
    // Years from 1980 are in the top 7 bits, then 4 bits of month and 5 of day: 15 March 1995 is
    // 15 * 512 + 3 * 32 + 15 = 7791, or 1E6Fh.
    return static_cast<uint16_t>(((dos.year - 1980) << 9) | (dos.month << 5) | dos.day);
}

uint16_t PackedTimeFromTicks() {
    const uint32_t t = MEMORY_ReadDword(BIOS_TICKS);
    // The BIOS counter runs at about 18.2 ticks a second, so 786240 ticks are 43200 seconds, noon,
    // packed as 12 * 2048 = 6000h. Seconds are stored in steps of two.
    const uint32_t s = t * 10 / 182;
    return static_cast<uint16_t>((s / 3600) * 2048 + ((s % 3600) / 60) * 32 + (s % 60) / 2);
}

// Where record number n of a transfer sits in the DTA; false when it would pass the segment's end.
bool RecordInDta(uint16_t number, uint16_t size, uint32_t* linear) {
    const uint32_t dta = DOS_CurrentDta();
    // With the DTA at offset 80h and records of 128 bytes, record 2 starts at 180h. Even the
    // largest number, size and offset together stay within 32 bits, so the check below cannot be
    // fooled by a wrap.
    const uint32_t offset = (dta & 0xffff) + static_cast<uint32_t>(number) * size;
    // A record may end exactly at the segment's last byte; one byte more is refused.
    if (offset + size > 0x10000) return false;
    *linear = ((dta >> 16) << 4) + offset;
    return true;
}

uint32_t RecordPosition(const FileControlBlock& fcb) {
    // Block 2, record 5 with 128-byte records is record 261, at byte 33408.
    return (static_cast<uint32_t>(fcb.Block()) * RECORDS_PER_BLOCK + fcb.Record()) * RecordSizeOf(fcb);
}

void AdvanceRecord(FileControlBlock& fcb) {
    unsigned record = fcb.Record() + 1u;
    uint16_t block = fcb.Block();
    // Record 127 is followed by record 0 of the next block.
    if (record >= RECORDS_PER_BLOCK) {
        record = 0;
        ++block;
    }
    fcb.SetRecord(block, static_cast<uint8_t>(record));
}

void StampWrite(FileControlBlock& fcb, uint32_t size) {
    const uint16_t date = PackedDate(), time = PackedTimeFromTicks();
    // The open file and the FCB get the same stamp. When the handle has no open file, the FCB
    // alone is updated.
    if (DOS_File* f = DOS_FileOfHandle(fcb.Handle())) {
        f->date = date;
        f->time = time;
    }
    fcb.SetSizeDateTime(size, date, time);
}

// Searches through the kernel's temporary DTA; the result lands as an FCB at the current DTA.
void SaveFindResult(const FileControlBlock& search) {
    const uint32_t temp = dos.tables.temp_dta;
    DiskTransferArea found(((temp >> 16) << 4) + (temp & 0xffff));
    char name[13];
    uint32_t size = 0;
    uint16_t date = 0, time = 0;
    uint8_t attributes = 0;
    found.GetResult(name, &size, &date, &time, &attributes);
    char base[8], ext[3];
    // FCB names are blank-padded without a dot, so "READ.ME" becomes "READ" with four blanks and
    // "ME" with one.
    memset(base, ' ', sizeof(base));
    memset(ext, ' ', sizeof(ext));
    const char* dot = strchr(name, '.');
    const size_t base_len = dot ? static_cast<size_t>(dot - name) : strlen(name);
    for (size_t i = 0; i < base_len && i < 8; ++i) base[i] = name[i];
    if (dot)
        for (size_t i = 0; i < 3 && dot[1 + i]; ++i) ext[i] = dot[1 + i];
    const uint32_t dta = DOS_CurrentDta();
    const uint16_t seg = static_cast<uint16_t>(dta >> 16), off = static_cast<uint16_t>(dta);
    // The block is created before the view is made, because the view's constructor reads the first
    // byte to tell an extended FCB from a normal one. The result takes the form of the search FCB.
    FileControlBlock::CreateAt(seg, off, search.Extended());
    FileControlBlock result(seg, off);
    // Drive bytes count from 1 for A:, while EffectiveDrive counts from 0.
    result.SetName(static_cast<uint8_t>(search.EffectiveDrive() + 1), base, ext);
    if (result.Extended()) result.SetAttributes(attributes);
    result.SetFoundEntry(attributes, time, date, size);
}

template <typename Search>
bool SearchThroughTempDta(uint16_t seg, uint16_t off, Search search) {
    FileControlBlock fcb(seg, off);
    const uint32_t saved = DOS_CurrentDta();
    DOS_SetCurrentDta(dos.tables.temp_dta);
    const bool found = search(fcb);
    // The caller's DTA must be back before SaveFindResult, which writes to the current DTA. The
    // search state stays behind in the temporary DTA for FCB_FindNext, so a new FCB search
    // replaces the one before it.
    DOS_SetCurrentDta(saved);
    if (found) SaveFindResult(fcb);
    return found;
}

// The names a search FCB stands for, as name texts of the result FCBs, found through the kernel's
// FCB-delete DTA; the current DTA is left as it was.
std::vector<std::string> MatchingNames(uint16_t seg, uint16_t off) {
    std::vector<std::string> names;
    const uint32_t saved = DOS_CurrentDta();
    const uint32_t scratch = dos.tables.temp_dta_fcb_delete;
    // Results go to this scratch area, so the program's DTA contents survive. The searches inside
    // switch to the temporary DTA and return to this one each time.
    DOS_SetCurrentDta(scratch);
    const uint16_t rseg = static_cast<uint16_t>(scratch >> 16), roff = static_cast<uint16_t>(scratch);
    for (bool more = FCB_FindFirst(seg, off); more && names.size() < RENAME_MATCH_LIMIT;
         more = FCB_FindNext(seg, off)) {
        char text[15];
        FileControlBlock(rseg, roff).NameText(text);
        names.emplace_back(text);
    }
    DOS_SetCurrentDta(saved);
    return names;
}

// The 11 name bytes of a name text "D:NNNNNNNN.EEE".
void NameBytesOfText(const char* text, char bytes[11]) {
    // Position 10 of the text is the dot, so the extension starts at 11.
    memcpy(bytes, text + 2, 8);
    memcpy(bytes + 8, text + 11, 3);
}

// "D:" and the 8.3 bytes as a name text.
std::string TextOf(char drive_letter, const char bytes[11]) {
    std::string text;
    text += drive_letter;
    text += ':';
    text.append(bytes, 8);
    text += '.';
    text.append(bytes + 8, 3);
    return text;
}

}  // namespace

// ---- the view ---------------------------------------------------------------------------------

FileControlBlock::FileControlBlock(uint16_t segment, uint16_t offset, bool allow_extended)
    : start_(Linear(segment, offset)) {
    // FFh as first byte marks the extended form. All other field offsets count from base_, 7 bytes
    // further on in that case, so the accessors need not tell the forms apart.
    extended_ = allow_extended && MEMORY_ReadByte(start_) == EXTENDED_MARK;
    base_ = extended_ ? start_ + EXTENDED_HEADER : start_;
}

uint8_t FileControlBlock::Attributes() const { return extended_ ? MEMORY_ReadByte(start_ + EXTENDED_ATTR) : 0; }
void FileControlBlock::SetAttributes(uint8_t attributes) {
    // Ignored for a normal FCB, which has no attribute byte; writing there would hit its own
    // fields.
    if (extended_) MEMORY_WriteByte(start_ + EXTENDED_ATTR, attributes);
}

uint8_t FileControlBlock::EffectiveDrive() const {
    const uint8_t drive = MEMORY_ReadByte(base_ + FCB_DRIVE);
    // Byte 0 means the current drive and 3 means C:, returned as 2.
    return drive ? static_cast<uint8_t>(drive - 1) : DOS_CurrentDrive();
}

void FileControlBlock::NameText(char out[15]) const {
    const uint8_t drive = EffectiveDrive();
    // A drive byte past Z: gives a letter that no drive has, so resolving the name fails.
    out[0] = drive < DOS_DRIVES ? static_cast<char>('A' + drive) : '?';
    out[1] = ':';
    // The text keeps fixed columns with blanks left in, as in "C:READ    .TXT"; NameBytesOfText
    // and FCB_Rename rely on those positions.
    MEMORY_CopyToHost(base_ + FCB_NAME, out + 2, 8);
    out[10] = '.';
    MEMORY_CopyToHost(base_ + FCB_EXT, out + 11, 3);
    // A zero byte inside the name would end the text early; as a blank it is dropped.
    for (int i = 2; i < 14; ++i)
        if (out[i] == 0) out[i] = ' ';
    out[14] = 0;
}

void FileControlBlock::SetName(uint8_t drive, const char name[8], const char ext[3]) {
    // The drive is stored as given, so the caller passes the 1-based form.
    MEMORY_WriteByte(base_ + FCB_DRIVE, drive);
    MEMORY_CopyFromHost(base_ + FCB_NAME, name, 8);
    MEMORY_CopyFromHost(base_ + FCB_EXT, ext, 3);
}

void FileControlBlock::GetNameBytes(char name[8], char ext[3]) const {
    MEMORY_CopyToHost(base_ + FCB_NAME, name, 8);
    MEMORY_CopyToHost(base_ + FCB_EXT, ext, 3);
}

uint32_t FileControlBlock::Size() const { return MEMORY_ReadDword(base_ + FCB_SIZE); }

void FileControlBlock::SetSizeDateTime(uint32_t size, uint16_t date, uint16_t time) {
    MEMORY_WriteDword(base_ + FCB_SIZE, size);
    MEMORY_WriteWord(base_ + FCB_DATE, date);
    MEMORY_WriteWord(base_ + FCB_TIME, time);
}

void FileControlBlock::SetFoundEntry(uint8_t attributes, uint16_t time, uint16_t date, uint32_t size) {
    // Time comes before date in this parameter list, the reverse of SetSizeDateTime. These fields
    // overlay those of an open FCB: the cluster word covers the handle byte.
    MEMORY_WriteByte(base_ + ENTRY_ATTR, attributes);
    MEMORY_WriteWord(base_ + ENTRY_TIME, time);
    MEMORY_WriteWord(base_ + ENTRY_DATE, date);
    MEMORY_WriteWord(base_ + ENTRY_CLUSTER, 0);   // the drives keep no clusters to show
    MEMORY_WriteDword(base_ + ENTRY_SIZE, size);
}

uint16_t FileControlBlock::Block() const { return MEMORY_ReadWord(base_ + FCB_BLOCK); }
uint8_t FileControlBlock::Record() const { return MEMORY_ReadByte(base_ + FCB_RECORD); }
void FileControlBlock::SetRecord(uint16_t block, uint8_t record) {
    MEMORY_WriteWord(base_ + FCB_BLOCK, block);
    MEMORY_WriteByte(base_ + FCB_RECORD, record);
}
uint8_t FileControlBlock::Handle() const { return MEMORY_ReadByte(base_ + FCB_HANDLE); }
uint16_t FileControlBlock::RecordSize() const { return MEMORY_ReadWord(base_ + FCB_RECSIZE); }
void FileControlBlock::SetRecordSize(uint16_t size) { MEMORY_WriteWord(base_ + FCB_RECSIZE, size); }
uint32_t FileControlBlock::Random() const { return MEMORY_ReadDword(base_ + FCB_RANDOM); }
void FileControlBlock::SetRandom(uint32_t record) { MEMORY_WriteDword(base_ + FCB_RANDOM, record); }

void FileControlBlock::FileOpened(uint16_t handle) {
    // A default drive is replaced by its real number, so a later change of the current drive does
    // not redirect this FCB.
    MEMORY_WriteByte(base_ + FCB_DRIVE, static_cast<uint8_t>(EffectiveDrive() + 1));
    MEMORY_WriteByte(base_ + FCB_HANDLE, static_cast<uint8_t>(handle));
    MEMORY_WriteWord(base_ + FCB_BLOCK, 0);
    // Opening resets the record size to 128; a program that wants another size sets it afterwards.
    SetRecordSize(DEFAULT_RECORD_SIZE);
    // A shared open file keeps its position for the handle the program already has.
    uint32_t at = 0;
    // Moving by 0 from the current place returns the position, and moving to the end returns the
    // size. The third seek puts the position back.
    DOS_SeekHandle(handle, &at, 1);
    uint32_t size = 0;
    DOS_SeekHandle(handle, &size, 2);
    DOS_SeekHandle(handle, &at, 0);
    uint16_t time = 0, date = 0;
    DOS_GetHandleDateTime(handle, &time, &date);
    SetSizeDateTime(size, date, time);
}

uint8_t FileControlBlock::CloseHandleByte() {
    const uint8_t handle = Handle();
    // The FCB is marked closed before the handle is closed, so it does not keep the number even
    // when that close fails.
    MEMORY_WriteByte(base_ + FCB_HANDLE, CLOSED_HANDLE);
    return handle;
}

// Only an FCB with both a zero first name byte and a zero handle is rejected, such as a block of
// zeros.
bool FileControlBlock::Valid() const { return MEMORY_ReadByte(base_ + FCB_NAME) != 0 || Handle() != 0; }

void FileControlBlock::CreateAt(uint16_t segment, uint16_t offset, bool extended) {
    const uint32_t at = Linear(segment, offset);
    const uint32_t n = extended ? EXTENDED_BYTES : NORMAL_BYTES;
    // Clears 36 or 43 bytes, so the guest's memory must have that much room at the address.
    for (uint32_t i = 0; i < n; ++i) MEMORY_WriteByte(at + i, 0);
    if (extended) MEMORY_WriteByte(at, EXTENDED_MARK);
}

// ---- open, close, search, delete, rename ------------------------------------------------------

bool FCB_Open(uint16_t seg, uint16_t off) {
    FileControlBlock fcb(seg, off);
    char name[15];
    fcb.NameText(name);
    char fullname[DOS_PATHLENGTH];
    uint8_t drive = 0;
    // The full name and drive are needed to compare with files already open, whose names are
    // matched in that form.
    if (!DOS_ResolvePath(name, fullname, &drive)) return false;
    // A file the program has open already is shared, so that every view of it sees the same
    // bytes; but through a handle of this FCB's own, which no other close can take away.
    uint16_t handle = 0;
    const uint16_t existing = OpenHandleOf(fullname, drive);
    if (existing != NO_HANDLE) {
        // Closing either handle leaves the other open, while both share one file position.
        if (!DOS_DupHandle(existing, &handle)) return false;
    } else if (!DOS_OpenPath(name, OPEN_READ_WRITE, &handle)) {
        return false;
    }
    return OpenOn(fcb, handle);
}

bool FCB_Create(uint16_t seg, uint16_t off) {
    FileControlBlock fcb(seg, off);
    char name[15];
    fcb.NameText(name);
    uint16_t handle = 0;
    if (!DOS_CreatePath(name, CREATE_ATTRIBUTES, &handle)) return false;
    return OpenOn(fcb, handle);
}

bool FCB_Close(uint16_t seg, uint16_t off) {
    FileControlBlock fcb(seg, off);
    if (!fcb.Valid()) return false;
    // CloseHandleByte runs first, as the argument, so the number is fetched and the FCB marked
    // before the close.
    return DOS_CloseHandle(fcb.CloseHandleByte());
}

bool FCB_FindFirst(uint16_t seg, uint16_t off) {
    return SearchThroughTempDta(seg, off, [](const FileControlBlock& fcb) {
        char name[15];
        fcb.NameText(name);
        // An extended FCB chooses its own search attributes; a normal one gets the fixed default.
        const uint16_t attributes = fcb.Extended() ? fcb.Attributes() : SEARCH_ATTRIBUTES;
        return DOS_FindFirst(name, attributes, true);
    });
}

bool FCB_FindNext(uint16_t seg, uint16_t off) {
    // The FCB's name is not read again: the search goes on from the template in the temporary DTA.
    // The FCB still decides the drive byte and the form of the result.
    return SearchThroughTempDta(seg, off, [](const FileControlBlock&) { return DOS_FindNext(); });
}

bool FCB_DeleteFiles(uint16_t seg, uint16_t off) {
    bool deleted = false;
    // The names are gathered before the first delete, so deleting cannot disturb a running search.
    // One success is enough for true, and files that fail are skipped.
    for (const std::string& name : MatchingNames(seg, off))
        if (DOS_DeleteFile(name.c_str())) deleted = true;
    return deleted;
}

// The new name sits behind the old one in the normal part; a '?' there keeps the old name's
// character at that place, so a pattern renames each matching file after its own name.
bool FCB_Rename(uint16_t seg, uint16_t off) {
    FileControlBlock fcb(seg, off);
    char old_text[15];
    fcb.NameText(old_text);
    const uint32_t normal = Linear(seg, off) + (fcb.Extended() ? EXTENDED_HEADER : 0);
    char target[11];
    // The new name starts at 11h of the normal part, 8 name bytes directly followed by 3 of
    // extension.
    MEMORY_CopyToHost(normal + RENAME_TARGET + FCB_NAME, target, 11);
    for (char& c : target)
        if (c == 0) c = ' ';

    std::vector<std::string> sources;
    // The test skips the first two characters because NameText writes '?' as the letter of an
    // impossible drive, which is not a pattern. Without wildcards the name is used as it stands.
    if (strpbrk(old_text + 2, "?*")) sources = MatchingNames(seg, off);
    else sources.emplace_back(old_text);
    if (sources.empty()) {
        DOS_SetErrorCode(DOSERR_FILE_NOT_FOUND);
        return false;
    }
    for (const std::string& source : sources) {
        char old_bytes[11], new_bytes[11];
        NameBytesOfText(source.c_str(), old_bytes);
        // Source "REPORT  .TXT" with a target of eight '?' and "BAK" becomes "REPORT  .BAK".
        for (int i = 0; i < 11; ++i) new_bytes[i] = target[i] == '?' ? old_bytes[i] : target[i];
        // The file stays on its drive: a rename never moves it to another one.
        if (!DOS_Rename(source.c_str(), TextOf(source[0], new_bytes).c_str())) return false;
    }
    return true;
}

// ---- records ----------------------------------------------------------------------------------

uint8_t FCB_ReadRecord(uint16_t seg, uint16_t off, uint16_t number) {
    FileControlBlock fcb(seg, off);
    const uint16_t size = RecordSizeOf(fcb);
    uint32_t dta = 0;
    // Checked before the file is touched, so neither the position nor the DTA changes on this
    // result.
    if (!RecordInDta(number, size, &dta)) return FCB_RECORD_SEGMENT_END;
    uint32_t position = RecordPosition(fcb);
    if (!DOS_SeekHandle(fcb.Handle(), &position, 0)) return FCB_RECORD_EOF;
    uint16_t got = size;
    if (!DOS_ReadHandle(fcb.Handle(), records, &got)) return FCB_RECORD_EOF;
    if (got == 0) return FCB_RECORD_EOF;
    // The DTA always gets a whole record: with size 128 and 100 bytes read, 28 zeros follow, the
    // result is partial, and the position still advances.
    if (got < size) memset(records + got, 0, size - got);
    MEMORY_CopyFromHost(dta, records, size);
    AdvanceRecord(fcb);
    return got == size ? FCB_RECORD_OK : FCB_RECORD_PARTIAL;
}

uint8_t FCB_WriteRecord(uint16_t seg, uint16_t off, uint16_t number) {
    FileControlBlock fcb(seg, off);
    const uint16_t size = RecordSizeOf(fcb);
    uint32_t dta = 0;
    if (!RecordInDta(number, size, &dta)) return FCB_RECORD_SEGMENT_END;
    uint32_t position = RecordPosition(fcb);
    if (!DOS_SeekHandle(fcb.Handle(), &position, 0)) return FCB_RECORD_EOF;
    MEMORY_CopyToHost(dta, records, size);
    uint16_t put = size;
    if (!DOS_WriteHandle(fcb.Handle(), records, &put)) return FCB_RECORD_EOF;
    // A full disk shows here rather than at close.
    const bool flushed = DOS_FlushHandle(fcb.Handle());
    // The FCB's size grows when the write ends past it and otherwise stays. This also runs after a
    // short write, counting the bytes that were put.
    const uint32_t end = position + put;
    StampWrite(fcb, end > fcb.Size() ? end : fcb.Size());
    // A short write is a full disk: the record did not reach the file.
    if (put < size || !flushed) return FCB_RECORD_EOF;
    AdvanceRecord(fcb);
    return FCB_RECORD_OK;
}

uint8_t FCB_ExtendFile(uint16_t seg, uint16_t off) {
    FileControlBlock fcb(seg, off);
    uint32_t position = RecordPosition(fcb);
    if (!DOS_SeekHandle(fcb.Handle(), &position, 0)) return FCB_RECORD_EOF;
    uint16_t none = 0;
    // A write of zero bytes sets the file's length to the current position: record 10 of 128 bytes
    // gives 1280 bytes.
    if (!DOS_WriteHandle(fcb.Handle(), records, &none)) return FCB_RECORD_EOF;
    const uint32_t size = RecordPosition(fcb);
    StampWrite(fcb, size);
    return FCB_RECORD_OK;
}

namespace {

template <typename Transfer>
uint8_t RandomTransfer(uint16_t seg, uint16_t off, uint16_t count, bool keep_position,
                       uint16_t* done, Transfer transfer) {
    FileControlBlock fcb(seg, off);
    const uint32_t random = fcb.Random();
    // Random record 300 is block 2, record 44. The transfer calls make their own views of the FCB
    // and pick this position up from guest memory.
    const uint16_t block = static_cast<uint16_t>(random / RECORDS_PER_BLOCK);
    const uint8_t record = static_cast<uint8_t>(random % RECORDS_PER_BLOCK);
    fcb.SetRecord(block, record);
    uint8_t result = FCB_RECORD_OK;
    uint16_t moved = 0;
    if (count == 0) {
        result = transfer(nullptr);
    } else {
        for (uint16_t n = 0; n < count; ++n) {
            // The index places each record in the DTA behind the one before, while the FCB's own
            // position moves on in the file.
            result = transfer(&n);
            // A partial record counts as moved but ends the loop, so done includes it.
            if (result == FCB_RECORD_OK || result == FCB_RECORD_PARTIAL) ++moved;
            if (result != FCB_RECORD_OK) break;
        }
    }
    // With keep_position the sequential position returns to the random record and the random field
    // stays. Otherwise the random field follows: three records from 300 leave 303.
    if (keep_position) fcb.SetRecord(block, record);
    else fcb.SetRandom(static_cast<uint32_t>(fcb.Block()) * RECORDS_PER_BLOCK + fcb.Record());
    if (done) *done = moved;
    return result;
}

}  // namespace

uint8_t FCB_RandomRead(uint16_t seg, uint16_t off, uint16_t count, bool keep_position, uint16_t* done) {
    return RandomTransfer(seg, off, count, keep_position, done, [&](const uint16_t* n) {
        // A read of zero records moves nothing and reports end of file.
        return n ? FCB_ReadRecord(seg, off, *n) : FCB_RECORD_EOF;
    });
}

uint8_t FCB_RandomWrite(uint16_t seg, uint16_t off, uint16_t count, bool keep_position, uint16_t* done) {
    return RandomTransfer(seg, off, count, keep_position, done, [&](const uint16_t* n) {
        // No records: the file is extended or cut at the random record instead.
        return n ? FCB_WriteRecord(seg, off, *n) : FCB_ExtendFile(seg, off);
    });
}

bool FCB_GetFileSize(uint16_t seg, uint16_t off) {
    FileControlBlock fcb(seg, off);
    char name[15];
    fcb.NameText(name);
    uint16_t handle = 0;
    // Uses a handle of its own, closed again below, so the FCB need not be open. When the open
    // fails the random field is left alone.
    if (!DOS_OpenPath(name, OPEN_READ, &handle)) return false;
    uint32_t size = 0;
    DOS_SeekHandle(handle, &size, 2);
    DOS_CloseHandle(handle);
    const uint16_t record_size = RecordSizeOf(fcb);
    // Rounded up to whole records: 1000 bytes in records of 128 give 8. The program must therefore
    // set the record size before the call.
    fcb.SetRandom(size / record_size + (size % record_size ? 1 : 0));
    return true;
}

void FCB_SetRandomRecord(uint16_t seg, uint16_t off) {
    FileControlBlock fcb(seg, off);
    fcb.SetRandom(static_cast<uint32_t>(fcb.Block()) * RECORDS_PER_BLOCK + fcb.Record());
}

bool FCB_IsNameChar(uint8_t c) {
    // This also keeps a zero byte away from strchr, which would match it against the string's
    // terminator. The wildcards '?' and '*' are not in the list and count as name characters.
    if (c < 0x20) return false;
    return !strchr(":.;,=+ \t/\"[]<>|", c);
}
