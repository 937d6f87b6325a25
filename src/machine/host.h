// Host helpers shared by many modules: the user's configuration directory, "~" expansion,
// directory listing, the fatal-error exit and in-place text operations on command tails.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

void HOST_ConfigFileName(std::string& out);   // "velmor-0.74.conf"
void HOST_ConfigDir(std::string& out);        // "~/.velmor/" expanded; creates nothing
void HOST_CreateConfigDir(std::string& out);  // the same, creating the directory (mode 0700)
void HOST_ExpandHome(std::string& path);
int  HOST_MakeDir(const char* path);          // mode 0700; the system call's result
// A block of zero pages straight from the host (null when refused): only the pages written take
// host memory, however many blocks the process has made and given back before.
uint8_t* HOST_MapZeroed(size_t bytes);
void HOST_Unmap(void* block, size_t bytes);   // a null block is ignored
// fopen for reading, for regular files only: a directory counts as a file that cannot be opened,
// and a FIFO, device or socket is refused with a log line instead of being opened (so that
// neither the open nor the reads can block or go on for ever).
FILE* HOST_OpenForReading(const char* path, const char* mode);

// A file written beside its target under a temporary name and renamed over it once complete, so
// that an interrupted or failed write leaves the old file whole. A target that exists as anything
// but a regular file (a symbolic link, FIFO, device, directory) is refused with a log line, so the
// write never follows a link or blocks on a FIFO. An uncommitted temporary file is removed.
class HostFileReplacement {
public:
    HostFileReplacement() = default;
    ~HostFileReplacement();
    HostFileReplacement(const HostFileReplacement&) = delete;
    HostFileReplacement& operator=(const HostFileReplacement&) = delete;

    FILE* Open(const char* path);   // null when refused or when no temporary file can be made
    // Closes the stream and, when written_ok and the close succeeds, renames it over the target.
    bool Commit(bool written_ok);

private:
    void Discard();
    FILE* stream_ = nullptr;
    std::string target_, temporary_;
};

// One listing at a time: every user opens, reads and closes it within one operation.
struct HostDirHandle;
HostDirHandle* HOST_OpenDir(const char* path);   // path ends with "/"
bool HOST_FirstDirEntry(HostDirHandle* dir, char name[512], bool& is_directory);
bool HOST_NextDirEntry(HostDirHandle* dir, char name[512], bool& is_directory);
void HOST_CloseDir(HostDirHandle* dir);

// Formats the text (bounded to its 1024-byte buffer), appends a line end and throws a
// pointer to the buffer as `const char*`; main catches it and ends the program.
[[noreturn]] void FatalExit(const char* format, ...) __attribute__((format(printf, 1, 2)));

void  ToUpperInPlace(std::string& s);
void  ToLowerInPlace(std::string& s);
char* ToUpperInPlace(char* s);
char* ToLowerInPlace(char* s);
void  ReplaceChar(char* s, char from, char to);
char* SkipLeadingBlanks(char* s);
char* CutTrailingBlanks(char* s);
char* TrimBoth(char* s);
bool  TakeSlashSwitch(char* tail, const char* name);
char* FirstSlashSwitch(char* tail);
char* NextWord(char** cursor);
int64_t DecimalToInt(const char* s);
