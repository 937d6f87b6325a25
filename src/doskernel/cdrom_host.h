// Host CD-ROM drives as CD-ROM extension drives: audio through SDL's CD calls, data sectors and
// the catalogue number through the Linux CD-ROM device. Every host call goes through one small
// layer, so tests put a scripted drive in place of the host's. Emulation thread only.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "doskernel/cdrom.h"

inline constexpr int CD_HOST_MAX_TRACKS = 99;
// SDL's drive states.
enum CdHostStatus : int { CD_HOST_EMPTY = 0, CD_HOST_STOPPED = 1, CD_HOST_PLAYING = 2, CD_HOST_PAUSED = 3 };

// What a status query tells of the disc (frames from the start of the disc; type 4 is data).
struct CdHostDisc {
    int status = 0, tracks = 0, current_track = 0, current_frame = 0;
    struct {
        uint8_t type = 0;
        uint32_t offset = 0;
    } track[CD_HOST_MAX_TRACKS + 1];
};

struct CdHostHandle;   // an open host drive

class CdHostLayer {
public:
    virtual ~CdHostLayer() = default;
    // SDL's CD calls (a count below 0: the host has no CD subsystem).
    virtual int NumDrives() = 0;
    virtual const char* DriveName(int drive) = 0;
    virtual CdHostHandle* Open(int drive) = 0;
    virtual void Close(CdHostHandle* cd) = 0;
    // The status (below 0 an error); the disc is filled when it is above 0.
    virtual int Status(CdHostHandle* cd, CdHostDisc& disc) = 0;
    virtual int Play(CdHostHandle* cd, int start, int length) = 0;
    virtual int Pause(CdHostHandle* cd) = 0;
    virtual int Resume(CdHostHandle* cd) = 0;
    virtual int Stop(CdHostHandle* cd) = 0;
    virtual int Eject(CdHostHandle* cd) = 0;
    // The device node, opened read-only and non-blocking.
    virtual int OpenDevice(const char* name) = 0;
    virtual void CloseDevice(int fd) = 0;
    virtual bool SeekDevice(int fd, uint64_t offset) = 0;
    virtual long ReadDevice(int fd, void* buffer, size_t count) = 0;
    virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
};

CdHostLayer& CDROM_HostLayer();
// Null puts the host's own layer back.
void CDROM_SetHostLayer(CdHostLayer* layer);

class CDROM_Interface_SDL : public CDROM_Interface {
public:
    ~CDROM_Interface_SDL() override;
    CDROM_INTERFACE_OPERATIONS
    bool LoadOrEject(bool unload) override;

protected:
    int DriveNumber() const { return drive_; }

private:
    bool Ready();   // a status with media; the handle's fields are then current
    bool Reopen();

    CdHostHandle* cd_ = nullptr;
    CdHostDisc disc_;
    int drive_ = 0;
    int64_t last_lead_out_ = 0;
};

class CDROM_Interface_Ioctl final : public CDROM_Interface_SDL {
public:
    bool AttachDevice(const char* path, int forced_cd) override;
    bool ReadUpc(uint8_t* attribute, std::string& upc) override;
    bool ReadSectorRange(uint32_t guest_address, bool raw, uint32_t first, uint32_t count) override;

private:
    std::string device_;
};
