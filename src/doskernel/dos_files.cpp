// The system file table and the handle operations of the current program.
#include "doskernel/dos_files.h"

#include <cstring>
#include <ctime>
#include <random>

#include "doskernel/drive_virtual.h"
#include "doskernel/dos_psp.h"
#include "doskernel/dos.h"

// Turns names and handles of the current program into open file objects. A handle indexes the
// PSP's handle table, whose byte indexes FileTable, whose object does the actual reading, writing
// and seeking. Opening and creating resolve the name, reserve a free slot in both tables, ask the
// device or drive for an object and then install it; closing undoes this and deletes the object
// once its last reference is dropped. Duplicated handles share one table entry and so one object.
// Failures pass through Fail, so callers, including functions here that call each other, can read
// the reason from the DOS error code.
DOS_File* FileTable[DOS_FILES] = {};

namespace {

constexpr uint8_t NO_ENTRY = 0xff;
// The low two bits of an open mode select the access, 0 being read only; 42h gives 2, read and
// write, whatever the sharing bits above say.
constexpr uint8_t ACCESS_MASK = 0x03;
constexpr unsigned TEMP_NAME_LETTERS = 8;
constexpr unsigned TEMP_NAME_TRIES = 1000;

bool Fail(uint16_t code) {
    DOS_SetErrorCode(code);
    return false;
}

// Built anew on each call, so it follows a change of current program.
ProgramSegmentPrefix CurrentPsp() { return ProgramSegmentPrefix(DOS_CurrentPsp()); }

// The object behind a handle of the current PSP when it may be used: it exists, is open and its
// drive (if any) is still mounted.
DOS_File* UsableFile(uint16_t handle) {
    const uint8_t index = CurrentPsp().FileHandle(handle);
    // This one test also rejects the FFh of a free or out-of-range handle, as 255 lies above the
    // last index, 126.
    if (index >= DOS_FILES) return nullptr;
    DOS_File* f = FileTable[index];
    if (!f || !f->IsOpened() || f->DriveGone()) return nullptr;
    return f;
}

int FreeFileTableEntry() {
    for (unsigned i = 0; i < DOS_FILES; ++i)
        if (!FileTable[i]) return static_cast<int>(i);
    return -1;
}

// The error code is part of the guest-visible state; probes made on the way must not leave theirs.
class ErrorCodeKeeper {
public:
    ErrorCodeKeeper() : saved_(DOS_ErrorCode()) {}
    ~ErrorCodeKeeper() { DOS_SetErrorCode(saved_); }

private:
    uint16_t saved_;
};

bool IsDirectoryOrLabel(const char* name) {
    ErrorCodeKeeper keep;
    uint16_t attr = 0;
    return DOS_GetFileAttributes(name, &attr) && (attr & (DOS_ATTR_DIRECTORY | DOS_ATTR_VOLUME));
}

bool NameExists(const char* name) {
    ErrorCodeKeeper keep;
    uint16_t attr = 0;
    return DOS_LookupDevice(name) != DOS_NO_DEVICE || DOS_GetFileAttributes(name, &attr);
}

bool PathExistsQuietly(const char* name) {
    ErrorCodeKeeper keep;
    return DOS_PathExists(name);
}

// Returns true when the name has no wildcard. Otherwise the error depends on where the first one
// stands: "G*\A.EXE" has it before the last backslash and gives path not found, "GAMES\*.EXE"
// after it and gives file not found.
bool RefuseWildcards(const char* fullname) {
    const char* wild = strpbrk(fullname, "*?");
    if (!wild) return true;
    const char* last = strrchr(fullname, '\\');
    return Fail(last && wild < last ? DOSERR_PATH_NOT_FOUND : DOSERR_FILE_NOT_FOUND);
}

// Puts a new object into the table and the current PSP.
bool InstallFile(DOS_File* file, int entry, uint16_t psp_entry, uint16_t* handle) {
    FileTable[entry] = file;
    file->IncRef();
    CurrentPsp().SetFileHandle(psp_entry, static_cast<uint8_t>(entry));
    *handle = psp_entry;
    return true;
}

// Deletes regardless of reference counts and leaves PSP handle tables untouched, so it suits only
// a teardown of the whole table.
void DeleteAllFiles() {
    for (DOS_File*& f : FileTable) {
        if (!f) continue;
        if (f->IsOpened() && !f->DriveGone()) f->Close();
        delete f;
        f = nullptr;
    }
}

std::minstd_rand& TempNameRandom() {
    static std::minstd_rand generator(static_cast<unsigned>(time(nullptr)) ^
                                      static_cast<unsigned>(clock()));
    return generator;
}

}  // namespace

void DOS_FilesInit() {
    // Entries are overwritten without being deleted, so live objects must have gone through
    // DOS_FilesShutdown first.
    for (DOS_File*& f : FileTable) f = nullptr;
    for (DOS_Drive*& d : DriveTable) d = nullptr;
    DriveTable[DOS_DRIVES - 1] = new Virtual_Drive();
}

void DOS_FilesShutdown() {
    // Files go before drives, because closing them still consults the drive they are attached to.
    DeleteAllFiles();
    DRIVES_DiscardAll();
}

void DOS_FilesResetProcessState() {
    DOS_FilesShutdown();
    VDRIVE_ResetProcessState();
    DOS_PspResetProcessState();
}

uint8_t DOS_HandleToFile(uint16_t handle) { return CurrentPsp().FileHandle(handle); }

DOS_File* DOS_FileOfHandle(uint16_t handle) { return UsableFile(handle); }

bool DOS_OpenPath(const char* name, uint8_t mode, uint16_t* handle) {
    const uint8_t device = DOS_LookupDevice(name);
    // Devices skip this probe and the wildcard check below, since no drive is asked to open them.
    if (device == DOS_NO_DEVICE && IsDirectoryOrLabel(name)) return Fail(DOSERR_ACCESS_DENIED);
    char fullname[DOS_PATHLENGTH];
    uint8_t drive = 0;
    if (!DOS_ResolvePath(name, fullname, &drive)) return false;
    if (device == DOS_NO_DEVICE && !RefuseWildcards(fullname)) return false;
    // Both slots are secured before anything is opened, so a full table cannot leave an open
    // object that no handle reaches.
    const int entry = FreeFileTableEntry();
    if (entry < 0) return Fail(DOSERR_TOO_MANY_OPEN_FILES);
    const uint16_t psp_entry = CurrentPsp().FindFreeFileEntry();
    if (psp_entry == NO_ENTRY) return Fail(DOSERR_TOO_MANY_OPEN_FILES);

    DOS_File* file = nullptr;
    if (device != DOS_NO_DEVICE) {
        file = DOS_Device::MakeHandle(device);
    } else {
        DOS_Drive* d = DriveTable[drive];
        if (!d->OpenFile(&file, fullname, mode) || !file) {
            // A drive reports only failure, so the cause is worked out here: a write open of an
            // existing file is denied access; otherwise the error tells whether the path leading
            // to the name exists.
            if ((mode & ACCESS_MASK) != 0 && d->HasFile(fullname)) return Fail(DOSERR_ACCESS_DENIED);
            return Fail(PathExistsQuietly(name) ? DOSERR_FILE_NOT_FOUND : DOSERR_PATH_NOT_FOUND);
        }
        if (file->Name().empty()) file->SetName(fullname);
        // The attachment is what lets UsableFile notice later that the drive has been unmounted.
        file->AttachDrive(d, drive);
    }
    return InstallFile(file, entry, psp_entry, handle);
}

bool DOS_CreatePath(const char* name, uint16_t attributes, uint16_t* handle) {
    // Creating a device name just opens the device.
    if (DOS_LookupDevice(name) != DOS_NO_DEVICE) return DOS_OpenPath(name, 0, handle);
    char fullname[DOS_PATHLENGTH];
    uint8_t drive = 0;
    if (!DOS_ResolvePath(name, fullname, &drive)) return false;
    if (!RefuseWildcards(fullname)) return false;
    // The slots are checked before the drive is called, so running out of handles never creates or
    // empties a file.
    const int entry = FreeFileTableEntry();
    if (entry < 0) return Fail(DOSERR_TOO_MANY_OPEN_FILES);
    const uint16_t psp_entry = CurrentPsp().FindFreeFileEntry();
    if (psp_entry == NO_ENTRY) return Fail(DOSERR_TOO_MANY_OPEN_FILES);
    if ((attributes & DOS_ATTR_DIRECTORY) || IsDirectoryOrLabel(name)) return Fail(DOSERR_ACCESS_DENIED);
    DOS_Drive* d = DriveTable[drive];
    DOS_File* file = nullptr;
    if (!d->CreateFile(&file, fullname, attributes) || !file)
        return Fail(PathExistsQuietly(name) ? DOSERR_FILE_NOT_FOUND : DOSERR_PATH_NOT_FOUND);
    if (file->Name().empty()) file->SetName(fullname);
    file->AttachDrive(d, drive);
    return InstallFile(file, entry, psp_entry, handle);
}

bool DOS_CreateNewPath(const char* name, uint16_t attributes, uint16_t* handle) {
    // Device names count as existing, so they fail here too.
    if (NameExists(name)) return Fail(DOSERR_FILE_ALREADY_EXISTS);
    return DOS_CreatePath(name, attributes, handle);
}

bool DOS_OpenExtended(const char* name, uint16_t mode, uint16_t attributes, uint16_t action,
                      uint16_t* handle, uint16_t* status) {
    // The low digit says what to do with an existing file (0 fail, 1 open, 2 replace), the rest
    // what to do with a missing one (0 fail, 1 create). Action 12h thus replaces or creates, and
    // 10h creates only. Status reports 1 opened, 2 created, 3 replaced.
    const unsigned if_exists = action & 0x0f;
    const unsigned if_missing = action >> 4;
    if (action == 0 || if_exists > 2 || if_missing > 1) return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
    if (DOS_OpenPath(name, static_cast<uint8_t>(mode & 0xff), handle)) {
        switch (if_exists) {
        case 1:
            *status = 1;
            return true;
        case 2:
            DOS_CloseHandle(*handle);
            if (!DOS_CreatePath(name, attributes, handle)) return false;
            *status = 3;
            return true;
        default:
            // The open served only to prove that the file exists, so its handle is given back
            // before failing.
            DOS_CloseHandle(*handle);
            return Fail(DOSERR_FILE_ALREADY_EXISTS);
        }
    }
    // Only a file that is not there is created; a missing path or a denied open keeps its error.
    if (if_missing == 0 || DOS_ErrorCode() != DOSERR_FILE_NOT_FOUND) return false;
    if (!DOS_CreatePath(name, attributes, handle)) return false;
    *status = 2;
    return true;
}

bool DOS_ReadHandle(uint16_t handle, uint8_t* data, uint16_t* count) {
    DOS_File* f = UsableFile(handle);
    if (!f) return Fail(DOSERR_INVALID_HANDLE);
    if (!f->Read(data, count)) return Fail(DOSERR_ACCESS_DENIED);
    return true;
}

bool DOS_WriteHandle(uint16_t handle, const uint8_t* data, uint16_t* count) {
    DOS_File* f = UsableFile(handle);
    if (!f) return Fail(DOSERR_INVALID_HANDLE);
    if (!f->Write(data, count)) return Fail(DOSERR_ACCESS_DENIED);
    return true;
}

bool DOS_SeekHandle(uint16_t handle, uint32_t* position, uint32_t mode) {
    DOS_File* f = UsableFile(handle);
    if (!f) return Fail(DOSERR_INVALID_HANDLE);
    if (!f->Seek(position, mode)) return Fail(DOSERR_FUNCTION_NUMBER_INVALID);
    return true;
}

bool DOS_CloseHandleOfPsp(uint16_t psp_segment, uint16_t handle) {
    ProgramSegmentPrefix psp(psp_segment);
    const uint8_t index = psp.FileHandle(handle);
    // Unlike UsableFile, this accepts an object whose drive is gone, so such a handle can still be
    // freed.
    if (index >= DOS_FILES || !FileTable[index]) return Fail(DOSERR_INVALID_HANDLE);
    DOS_File* f = FileTable[index];
    // A file whose drive went away is not closed through it: the medium is no longer there.
    if (f->IsOpened() && !f->DriveGone()) f->Close();
    psp.SetFileHandle(handle, PSP_FREE_HANDLE);
    if (f->DecRef() <= 0) {
        delete f;
        FileTable[index] = nullptr;
    }
    return true;
}

bool DOS_CloseHandle(uint16_t handle) { return DOS_CloseHandleOfPsp(DOS_CurrentPsp(), handle); }

bool DOS_FlushHandle(uint16_t handle) {
    DOS_File* f = UsableFile(handle);
    if (!f) return Fail(DOSERR_INVALID_HANDLE);
    // A host that cannot take the data (a full disk) is the program's error, not silence.
    if (!f->Flush()) return Fail(DOSERR_ACCESS_DENIED);
    return true;
}

bool DOS_DupHandle(uint16_t handle, uint16_t* new_handle) {
    DOS_File* f = UsableFile(handle);
    if (!f) return Fail(DOSERR_INVALID_HANDLE);
    ProgramSegmentPrefix psp = CurrentPsp();
    const uint16_t entry = psp.FindFreeFileEntry();
    if (entry == NO_ENTRY) return Fail(DOSERR_TOO_MANY_OPEN_FILES);
    f->IncRef();
    // Both handles now hold the same table index, so a seek through one moves the other as well.
    psp.SetFileHandle(entry, psp.FileHandle(handle));
    *new_handle = entry;
    return true;
}

bool DOS_ForceDupHandle(uint16_t handle, uint16_t target) {
    if (handle == target) return Fail(DOSERR_INVALID_HANDLE);
    ProgramSegmentPrefix psp = CurrentPsp();
    // A target outside the table could never be stored; nothing may change before that is known.
    if (target >= psp.HandleCount()) return Fail(DOSERR_INVALID_HANDLE);
    DOS_File* f = UsableFile(handle);
    if (!f) return Fail(DOSERR_INVALID_HANDLE);
    const uint8_t target_index = psp.FileHandle(target);
    // An open target is closed first, which drops its reference before the entry is overwritten.
    if (target_index < DOS_FILES && FileTable[target_index]) DOS_CloseHandle(target);
    f->IncRef();
    psp.SetFileHandle(target, psp.FileHandle(handle));
    return true;
}

bool DOS_GetHandleDateTime(uint16_t handle, uint16_t* time_out, uint16_t* date_out) {
    DOS_File* f = UsableFile(handle);
    if (!f) return Fail(DOSERR_INVALID_HANDLE);
    // A stamp the program set is what it reads back until the file is closed.
    if (!f->HasPendingDateTime() && !f->RefreshTimeFromHost()) return Fail(DOSERR_INVALID_HANDLE);
    *time_out = f->time;
    *date_out = f->date;
    return true;
}

bool DOS_SetHandleDateTime(uint16_t handle, uint16_t time_in, uint16_t date_in) {
    DOS_File* f = UsableFile(handle);
    if (!f) return Fail(DOSERR_INVALID_HANDLE);
    f->SetPendingDateTime(time_in, date_in);
    return true;
}

bool DOS_CreateTempFile(char* path, uint16_t* handle) {
    size_t len = strlen(path);
    if (len >= DOS_PATHLENGTH) return Fail(DOSERR_PATH_NOT_FOUND);
    // An empty path becomes the root of the current drive. "C:\TMP" becomes "C:\TMP\" with len 7,
    // so the letters fill positions 7 to 14 and the zero goes to 15. The caller's buffer is
    // changed even when the call fails.
    if (len == 0) {
        path[len++] = '\\';
    } else if (path[len - 1] != '\\' && path[len - 1] != '/') {
        path[len++] = '\\';
    }
    path[len] = 0;
    // Each name is made only when nothing of that name exists, so no file is ever replaced.
    for (unsigned attempt = 0; attempt < TEMP_NAME_TRIES; ++attempt) {
        for (unsigned i = 0; i < TEMP_NAME_LETTERS; ++i)
            path[len + i] = static_cast<char>('A' + TempNameRandom()() % 26);
        path[len + TEMP_NAME_LETTERS] = 0;
        if (DOS_CreateNewPath(path, 0, handle)) return true;
        // Only a name collision is worth another try; an error such as a missing path would recur
        // with every name.
        if (DOS_ErrorCode() != DOSERR_FILE_ALREADY_EXISTS) return false;
    }
    // After 1000 collisions the error code left by the last attempt, file already exists, stands.
    return false;
}
