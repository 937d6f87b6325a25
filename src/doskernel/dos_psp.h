// The program segment prefix: 256 bytes in guest memory in front of every program, with its
// handle table (a file-table index per handle, FFh free), saved vectors 22h-24h, parent and
// environment segments, command tail and default FCBs. The view holds only the segment.
#pragma once
#include <cstdint>

inline constexpr uint16_t PSP_DEFAULT_HANDLES = 20;
inline constexpr uint8_t PSP_FREE_HANDLE = 0xff;

class ProgramSegmentPrefix {
public:
    explicit ProgramSegmentPrefix(uint16_t segment) : seg_(segment) {}
    uint16_t Segment() const { return seg_; }

    // A fresh PSP for a block of that many paragraphs; its parent is the current PSP. The first
    // PSP ever made is remembered as the root.
    void MakeNew(uint16_t size);
    static uint16_t RootSegment();

    uint8_t FileHandle(uint16_t entry) const;          // FFh beyond the table
    void SetFileHandle(uint16_t entry, uint8_t index);  // ignored beyond the table
    uint16_t HandleCount() const;
    uint16_t FindFreeFileEntry() const;                 // FFh when none
    uint16_t FindEntryByIndex(uint8_t index) const;     // FFh when none
    // Entries 0-19 from another PSP, each open file's reference count raised; entries naming no
    // open file become free. For a child the files opened as not inherited become free too.
    void CopyFileTable(const ProgramSegmentPrefix& source, bool child);
    void CloseFiles();

    void SaveVectors();
    void RestoreVectors();
    void SetCommandTail(uint32_t far_pointer);   // real-mode seg:off; 0 gives an empty tail
    void SetFcb1(uint32_t far_pointer);          // 0 leaves the FCB alone
    void SetFcb2(uint32_t far_pointer);

    uint16_t Parent() const;
    void SetParent(uint16_t segment);
    uint16_t Environment() const;
    void SetEnvironment(uint16_t segment);
    uint16_t SegmentBeyond() const;
    void SetSegmentBeyond(uint16_t segment);
    uint32_t SavedStack() const;
    void SetSavedStack(uint32_t ss_sp);
    uint32_t HandleTablePointer() const;

private:
    uint32_t Linear() const { return static_cast<uint32_t>(seg_) << 4; }
    uint32_t TableLinear() const;
    uint16_t seg_;
};

void DOS_PspResetProcessState();
