// File control blocks: the record-oriented file interface of INT 21h (0Fh-17h, 21h-24h, 27h-28h).
// The guest keeps name and position in its own memory; every operation goes through the handle
// and path functions, and an open FCB holds a handle of the current program in a reserved byte.
// Records move between the file and the current DTA. Emulation thread only.
//
// An FCB open of a file the program has open already shares that open file, through a handle of
// its own, so two FCBs on one file never close or redirect each other's handle. A record size of 0 counts as 128 in every record operation, and block transfers
// stop at the end of the DTA's segment (result 2) instead of writing past it.
#pragma once
#include <cstdint>

// A view over a normal or extended FCB at a real-mode address. An extended FCB starts with FFh
// and keeps its attribute byte at offset 6; the normal block follows at offset 7.
class FileControlBlock {
public:
    FileControlBlock(uint16_t segment, uint16_t offset, bool allow_extended = true);

    bool Extended() const { return extended_; }
    uint8_t Attributes() const;            // extended FCBs only
    void SetAttributes(uint8_t attributes);

    // "D:NNNNNNNN.EEE" with the spaces kept (path resolution drops them); 15 bytes with the zero.
    void NameText(char out[15]) const;
    uint8_t EffectiveDrive() const;        // 0 = A:, a drive byte of 0 meaning the current drive
    void SetName(uint8_t drive, const char name[8], const char ext[3]);
    void GetNameBytes(char name[8], char ext[3]) const;
    uint32_t Size() const;
    void SetSizeDateTime(uint32_t size, uint16_t date, uint16_t time);
    // A search result: the directory entry's attribute, time, date, first cluster (0) and size
    // behind the drive byte and the name.
    void SetFoundEntry(uint8_t attributes, uint16_t time, uint16_t date, uint32_t size);
    uint16_t Block() const;
    uint8_t Record() const;
    void SetRecord(uint16_t block, uint8_t record);
    uint8_t Handle() const;
    uint16_t RecordSize() const;           // as stored; 0 is possible
    void SetRecordSize(uint16_t size);
    uint32_t Random() const;
    void SetRandom(uint32_t record);

    // Fills the fields of a freshly opened file (drive made explicit, block 0, records of 128).
    void FileOpened(uint16_t handle);
    uint8_t CloseHandleByte();             // the handle byte, then FFh
    bool Valid() const;
    // Clears 36 bytes (or 43 for an extended FCB, then FFh at offset 0) at an address.
    static void CreateAt(uint16_t segment, uint16_t offset, bool extended);

private:
    uint32_t base_;      // linear address of the normal part
    uint32_t start_;     // linear address of the first byte
    bool extended_;
};

// Open, create, close, search, delete and rename: true for AL = 00h, false for AL = FFh.
bool FCB_Open(uint16_t seg, uint16_t off);
bool FCB_Create(uint16_t seg, uint16_t off);
bool FCB_Close(uint16_t seg, uint16_t off);
bool FCB_FindFirst(uint16_t seg, uint16_t off);
bool FCB_FindNext(uint16_t seg, uint16_t off);
bool FCB_DeleteFiles(uint16_t seg, uint16_t off);
bool FCB_Rename(uint16_t seg, uint16_t off);
bool FCB_GetFileSize(uint16_t seg, uint16_t off);
void FCB_SetRandomRecord(uint16_t seg, uint16_t off);

// Record results: 0 a full record, 1 nothing read (end of file or error), 2 the DTA's segment
// ends before the record does, 3 a partial record (reads only).
inline constexpr uint8_t FCB_RECORD_OK = 0, FCB_RECORD_EOF = 1, FCB_RECORD_SEGMENT_END = 2,
                         FCB_RECORD_PARTIAL = 3;
// number: the record's place in the DTA.
uint8_t FCB_ReadRecord(uint16_t seg, uint16_t off, uint16_t number);
uint8_t FCB_WriteRecord(uint16_t seg, uint16_t off, uint16_t number);
// Extends or cuts the file at the current position.
uint8_t FCB_ExtendFile(uint16_t seg, uint16_t off);
// Transfers up to count records from the random record; keep_position leaves the random record
// alone, otherwise it follows the records moved. *done receives that number when given.
uint8_t FCB_RandomRead(uint16_t seg, uint16_t off, uint16_t count, bool keep_position, uint16_t* done = nullptr);
// With count 0 the file is extended or cut at the random record.
uint8_t FCB_RandomWrite(uint16_t seg, uint16_t off, uint16_t count, bool keep_position, uint16_t* done = nullptr);
// A character allowed in an FCB name.
bool FCB_IsNameChar(uint8_t c);

// The name parser of 29h, which the shell also uses to fill a program's PSP FCBs.
inline constexpr uint8_t FCB_PARSE_SKIP_SEPARATOR = 1, FCB_PARSE_KEEP_DRIVE = 2, FCB_PARSE_KEEP_NAME = 4,
                         FCB_PARSE_KEEP_EXTENSION = 8;
// Parses text into the normal FCB at segment:offset. Result 0, 1 (wildcards) or FFh (a drive
// that is not mounted); consumed: the characters of the text used.
uint8_t FCB_ParseName(uint16_t segment, uint16_t offset, uint8_t flags, const char* text, uint16_t* consumed);
