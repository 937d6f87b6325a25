// The kernel's file operations by path and by handle, used by INT 21h and directly by host code
// (shell, built-in programs, CD-ROM extension), which acts as the current DOS program. Every name
// is made canonical by DOS_ResolvePath before a drive sees it; handles are the current PSP's and
// lead through its handle table to the system file table. Every failure stores a DOS error code
// (DOS_SetErrorCode) and returns false. Emulation thread only.
#pragma once
#include <cstdint>

#include "doskernel/dos_devices.h"
#include "doskernel/drives.h"

inline constexpr unsigned DOS_FILES = 127;
// The system file table: an entry is non-null while a PSP handle refers to it.
extern DOS_File* FileTable[DOS_FILES];

// DOS error codes.
enum : uint16_t {
    DOSERR_FUNCTION_NUMBER_INVALID = 1, DOSERR_FILE_NOT_FOUND = 2, DOSERR_PATH_NOT_FOUND = 3,
    DOSERR_TOO_MANY_OPEN_FILES = 4, DOSERR_ACCESS_DENIED = 5, DOSERR_INVALID_HANDLE = 6,
    DOSERR_INVALID_DRIVE = 15, DOSERR_REMOVE_CURRENT_DIRECTORY = 16, DOSERR_NOT_SAME_DEVICE = 17,
    DOSERR_NO_MORE_FILES = 18, DOSERR_FILE_ALREADY_EXISTS = 80,
};

// Empty tables and the internal drive on Z:; the shutdown deletes every open file and every drive.
void DOS_FilesInit();
void DOS_FilesShutdown();

// Paths and drives.
bool DOS_ResolvePath(const char* name, char* fullname /*[DOS_PATHLENGTH]*/, uint8_t* drive);
bool DOS_TrueName(const char* name, char* out /*[DOS_PATHLENGTH + 3]*/);
bool DOS_PathExists(const char* name);
bool DOS_FileExists(const char* name);
uint8_t DOS_CurrentDrive();
void DOS_SelectDrive(uint8_t drive);
bool DOS_SwitchDrive(uint8_t drive);
// drive: 0 current, else 1-based. buffer holds DOS_PATHLENGTH characters.
bool DOS_GetCurrentDir(uint8_t drive, char* buffer);
bool DOS_ChangeDir(const char* path);
bool DOS_MakeDir(const char* path);
bool DOS_RemoveDir(const char* path);
bool DOS_Rename(const char* old_name, const char* new_name);
bool DOS_DeleteFile(const char* name);
bool DOS_GetFileAttributes(const char* name, uint16_t* attributes);
bool DOS_SetFileAttributes(const char* name, uint16_t attributes);
bool DOS_GetDiskFree(uint8_t drive, uint16_t* bytes_per_sector, uint8_t* sectors_per_cluster,
                     uint16_t* total_clusters, uint16_t* free_clusters);
// Also points the guest's DS:BX at the drive's word of the media-id table.
bool DOS_GetAllocationInfo(uint8_t drive, uint16_t* bytes_per_sector, uint8_t* sectors_per_cluster,
                           uint16_t* total_clusters);

// Handles.
bool DOS_OpenPath(const char* name, uint8_t mode, uint16_t* handle);
bool DOS_CreatePath(const char* name, uint16_t attributes, uint16_t* handle);
// Fails with error 80, creating nothing, when the name exists.
bool DOS_CreateNewPath(const char* name, uint16_t attributes, uint16_t* handle);
bool DOS_OpenExtended(const char* name, uint16_t mode, uint16_t attributes, uint16_t action,
                      uint16_t* handle, uint16_t* status);
bool DOS_ReadHandle(uint16_t handle, uint8_t* data, uint16_t* count);
bool DOS_WriteHandle(uint16_t handle, const uint8_t* data, uint16_t* count);
bool DOS_SeekHandle(uint16_t handle, uint32_t* position, uint32_t mode);
bool DOS_CloseHandle(uint16_t handle);
// The same for a handle of another PSP (closing all files of a program).
bool DOS_CloseHandleOfPsp(uint16_t psp_segment, uint16_t handle);
bool DOS_FlushHandle(uint16_t handle);
bool DOS_DupHandle(uint16_t handle, uint16_t* new_handle);
bool DOS_ForceDupHandle(uint16_t handle, uint16_t target);
bool DOS_GetHandleDateTime(uint16_t handle, uint16_t* time, uint16_t* date);
// Keeps the stamp in the open file; its drive applies it when the file is closed.
bool DOS_SetHandleDateTime(uint16_t handle, uint16_t time, uint16_t date);
// path holds at least DOS_PATHLENGTH + 13 characters; the made name is appended to it.
bool DOS_CreateTempFile(char* path, uint16_t* handle);
// The file table index in the current PSP's entry of a handle; FFh beyond its table.
uint8_t DOS_HandleToFile(uint16_t handle);
// The file table object of a valid handle, or null (no error code is set).
DOS_File* DOS_FileOfHandle(uint16_t handle);

// Searches through the current DTA.
bool DOS_FindFirst(const char* pattern, uint16_t attributes, bool fcb_search = false);
bool DOS_FindNext();

// Back to a fresh process: empty file and drive tables, no file on Z:, no root PSP. Devices stay
// with their owners, which unregister them.
void DOS_FilesResetProcessState();
