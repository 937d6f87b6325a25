// The internal drive Z:. It holds no directory tree, only a process-wide list of files that live
// in host memory: the built-in programs' .COM images and AUTOEXEC.BAT. Everything on it is
// read-only; every file is dated 1 October 2002, 12:34:56.
#pragma once
#include <cstdint>

#include "doskernel/drives.h"

inline constexpr uint16_t VDRIVE_FILE_DATE = 0x2d41;
inline constexpr uint16_t VDRIVE_FILE_TIME = 0x645c;

struct InternalFileNode;

// Pushes a file at the head of the list (newer names shadow older ones). Name and data stay owned
// by the caller and must outlive the node.
InternalFileNode* VDRIVE_AddFile(const char* name, const uint8_t* data, uint32_t size);
// Removes the first node of exactly that name (case-sensitive); name and data are not freed.
void VDRIVE_RemoveFile(const char* name);
void VDRIVE_ResetProcessState();

class Virtual_Drive final : public DOS_Drive {
public:
    Virtual_Drive();
    ~Virtual_Drive() override;
    bool OpenFile(DOS_File** file, const char* path, uint32_t flags) override;
    bool CreateFile(DOS_File**, const char*, uint16_t) override { return false; }
    bool RemoveFile(const char*) override { return false; }
    bool RemoveDirectory(const char*) override { return false; }
    bool MakeDirectory(const char*) override { return false; }
    bool IsDirectory(const char* path) override { return path[0] == 0; }
    bool SearchFirst(const char* dir, DiskTransferArea& dta, bool fcb_search) override;
    bool SearchNext(DiskTransferArea& dta) override;
    bool GetAttributes(const char* path, uint16_t* attributes) override;
    bool RenameEntry(const char*, const char*) override { return false; }
    bool SetAttributes(const char*, uint16_t) override { return false; }   // read-only
    bool SpaceInfo(uint16_t* bytes_per_sector, uint8_t* sectors_per_cluster, uint16_t* total_clusters,
                   uint16_t* free_clusters) override;
    bool HasFile(const char* path) override;
    bool StatFile(const char* path, FileStatRecord* stat) override;
    uint8_t MediaId() override { return 0xf8; }
    bool IsNetworkDrive() override { return false; }
    bool HasRemovableMedia() override { return false; }
    int Dismount() override { return 1; }   // the internal drive never goes

private:
    // The next node a search examines. Removing a node moves every cursor that points at it.
    InternalFileNode* search_cursor_ = nullptr;
    friend void VDRIVE_RemoveFile(const char* name);
};
