// A host directory (or host CD drive) as a read-only CD drive registered with the CD-ROM
// extension. The drive keeps only its letter: the extension is asked for the subunit afresh at
// every call, so no subunit number outlives an attach or detach of another CD drive.
#pragma once
#include <cstdint>

#include "doskernel/drive_local.h"

class cdromDrive final : public localDrive {
public:
    // Attaches the letter ('A'..'Z') to the CD-ROM extension; result: the attach code.
    cdromDrive(char letter, const char* path, uint16_t bytes_per_sector, uint8_t sectors_per_cluster,
               uint16_t total_clusters, uint16_t free_clusters, uint8_t media_id, int& result);

    bool OpenFile(DOS_File** file, const char* path, uint32_t flags) override;
    bool CreateFile(DOS_File** file, const char* path, uint16_t attributes) override;
    bool RemoveFile(const char* path) override;
    bool RemoveDirectory(const char* path) override;
    bool MakeDirectory(const char* path) override;
    bool RenameEntry(const char* old_path, const char* new_path) override;
    bool GetAttributes(const char* path, uint16_t* attributes) override;
    bool SearchFirst(const char* dir, DiskTransferArea& dta, bool fcb_search) override;
    void SetCurrentDir(const char* path) override;
    bool IsNetworkDrive() override { return true; }
    bool HasRemovableMedia() override { return true; }
    // 2 while the CD-ROM extension refuses to let the letter go.
    int Dismount() override;

private:
    void MediaCheck();
    void TakeLabel();

    char letter_;
};
