// Host helpers shared by many modules: the user's configuration directory, "~" expansion,
// directory listing, the fatal-error exit and in-place text operations on command tails.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

void HOST_ConfigFileName(std::string& out);   // "velmor-0.74.conf"
void HOST_ConfigDir(std::string& out);        // "~/.velmor/" expanded; creates nothing
void HOST_CreateConfigDir(std::string& out);  // the same, creating the directory (mode 0700)
void HOST_ExpandHome(std::string& path);
int  HOST_MakeDir(const char* path);          // mode 0700; the system call's result
// fopen for reading, except that a directory (which the C library opens, but which holds no
// lines) counts as a file that cannot be opened.
FILE* HOST_OpenForReading(const char* path, const char* mode);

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
