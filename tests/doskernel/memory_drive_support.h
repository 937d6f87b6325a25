// Test fixtures for the DOS file layer: a machine with the kernel's tables and a current PSP, and
// a drive held in host memory whose files and directories a test lays out and inspects.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "doskernel/dos_files.h"
#include "machine/builder.h"

class MemoryDrive final : public DOS_Drive {
public:
    struct Entry {
        std::string data;
        uint16_t attr = DOS_ATTR_ARCHIVE;
        uint16_t time = 0, date = 0;
    };
    // alive is cleared when the object is deleted.
    explicit MemoryDrive(bool* alive = nullptr);
    ~MemoryDrive() override;

    bool OpenFile(DOS_File** file, const char* path, uint32_t flags) override;
    bool CreateFile(DOS_File** file, const char* path, uint16_t attributes) override;
    bool RemoveFile(const char* path) override;
    bool RemoveDirectory(const char* path) override;
    bool MakeDirectory(const char* path) override;
    bool IsDirectory(const char* path) override;
    bool SearchFirst(const char* dir, DiskTransferArea& dta, bool fcb_search) override;
    bool SearchNext(DiskTransferArea& dta) override;
    bool GetAttributes(const char* path, uint16_t* attributes) override;
    bool SetAttributes(const char* path, uint16_t attributes) override;
    bool RenameEntry(const char* old_path, const char* new_path) override;
    bool SpaceInfo(uint16_t* bps, uint8_t* spc, uint16_t* total, uint16_t* free_clusters) override;
    // What SpaceInfo reports.
    uint16_t space_bps = 512;
    uint8_t space_spc = 8;
    uint16_t space_free = 500;
    bool HasFile(const char* path) override { return files.count(path) != 0; }
    bool StatFile(const char*, FileStatRecord*) override { return false; }
    uint8_t MediaId() override { return 0xf8; }
    bool IsNetworkDrive() override { return false; }
    bool HasRemovableMedia() override { return false; }
    int Dismount() override;

    std::map<std::string, Entry> files;
    std::set<std::string> dirs;
    // Every name in this directory is reported as existing (a directory full of names).
    std::string every_name_exists_in = "-";
    int creates = 0;
    // A full disk: files stop growing at this size, so writes past it stop short.
    size_t file_size_limit = SIZE_MAX;
    // Reads of this file fail (a bad sector).
    std::string unreadable = "-";
    // Searches see files made after they began (as a FAT directory does), not a snapshot.
    bool live_listing = false;
    int dismount_refusal = 0;

private:
    bool* alive_;
    std::vector<std::string> listing_;
    size_t listing_pos_ = 0;
    std::string listing_dir_;
};

// Takes the machine's own files (its programs and AUTOEXEC.BAT) off Z:, so that a listing holds a
// test's files only.
void RemoveMachineProgramFiles();

// A machine with the DOS kernel's file layer, a current PSP at segment 1000h with its DTA at 80h.
class DosFixture {
public:
    static constexpr uint16_t PSP_SEGMENT = 0x1000;
    explicit DosFixture(const std::string& config_text = "");
    ~DosFixture();
    MemoryDrive* Mount(unsigned letter);   // a fresh memory drive, owned by the drive table
    uint32_t DtaLinear() const { return (PSP_SEGMENT << 4) + 0x80; }

private:
    std::unique_ptr<MachineBuilder> machine_;
};
