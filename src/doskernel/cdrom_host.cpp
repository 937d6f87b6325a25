/*
 * Gives the guest access to the host's physical CD drives through a replaceable layer of host
 * calls, which by default uses SDL and Linux device calls. The SDL interface handles the table of
 * contents, status and audio, and the Ioctl interface builds on it to read sectors and the
 * catalogue number from the device node. Attaching comes first, because it picks the drive and
 * opens the handle the other calls use. Most queries then refresh a shared disc record before
 * answering from it.
 */
#include "doskernel/cdrom_host.h"

#include <fcntl.h>
#include <linux/cdrom.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <SDL.h>

#include <algorithm>
#include <cstring>

namespace {

// Adapts SDL's CD functions to the layer. CdHostHandle is an opaque name for SDL_CD, so a handle
// must go back to the layer that opened it.
class SdlHostLayer final : public CdHostLayer {
    static SDL_CD* Sdl(CdHostHandle* cd) { return reinterpret_cast<SDL_CD*>(cd); }

public:
    int NumDrives() override { return SDL_CDNumDrives(); }
    const char* DriveName(int drive) override { return SDL_CDName(drive); }
    CdHostHandle* Open(int drive) override { return reinterpret_cast<CdHostHandle*>(SDL_CDOpen(drive)); }
    void Close(CdHostHandle* cd) override { SDL_CDClose(Sdl(cd)); }
    int Status(CdHostHandle* cd, CdHostDisc& disc) override {
        SDL_CD* sdl = Sdl(cd);
        const int status = SDL_CDStatus(sdl);
        // SDL reports an empty drive as 0 and an error as a negative number; the caller's record
        // is then left as it was.
        if (status <= 0) return status;
        disc.status = sdl->status;
        disc.tracks = std::clamp(sdl->numtracks, 0, CD_HOST_MAX_TRACKS);
        disc.current_track = sdl->cur_track;
        disc.current_frame = sdl->cur_frame;
        // The loop runs one past the last track because SDL keeps the lead-out there, and
        // TrackRange reads it from that entry.
        for (int i = 0; i <= disc.tracks; ++i) {
            disc.track[i].type = sdl->track[i].type;
            disc.track[i].offset = sdl->track[i].offset;
        }
        return status;
    }
    int Play(CdHostHandle* cd, int start, int length) override { return SDL_CDPlay(Sdl(cd), start, length); }
    int Pause(CdHostHandle* cd) override { return SDL_CDPause(Sdl(cd)); }
    int Resume(CdHostHandle* cd) override { return SDL_CDResume(Sdl(cd)); }
    int Stop(CdHostHandle* cd) override { return SDL_CDStop(Sdl(cd)); }
    int Eject(CdHostHandle* cd) override { return SDL_CDEject(Sdl(cd)); }
    // O_NONBLOCK lets Linux open the drive even when no disc is in it, and O_CLOEXEC keeps the
    // descriptor out of programs the host starts.
    int OpenDevice(const char* name) override { return open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }
    void CloseDevice(int fd) override { close(fd); }
    bool SeekDevice(int fd, uint64_t offset) override {
        return lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
    }
    long ReadDevice(int fd, void* buffer, size_t count) override { return read(fd, buffer, count); }
    int Ioctl(int fd, unsigned long request, void* argument) override { return ioctl(fd, request, argument); }
};

SdlHostLayer host_layer;
CdHostLayer* layer = &host_layer;

}  // namespace

CdHostLayer& CDROM_HostLayer() { return *layer; }
// Null brings back the default layer. Interfaces call whichever layer is current, so change it
// only while none of them holds an open handle.
void CDROM_SetHostLayer(CdHostLayer* l) { layer = l ? l : &host_layer; }

int CDROM_ClassifyPath(const char* path, int forced_cd) {
    const int n = layer->NumDrives();
    // A forced number within the host's range decides at once, whatever the path says; -1 falls
    // through to the name comparison.
    if (forced_cd >= 0 && forced_cd < n) return 0;
    for (int i = 0; i < n; ++i) {
        const char* name = layer->DriveName(i);
        if (name && std::strcmp(name, path) == 0) return 0;
    }
    return CDROM_ClassifyFile(path);
}

// ---- SDL: audio and the table of contents ------------------------------------------------------

CDROM_Interface_SDL::~CDROM_Interface_SDL() {
    if (!cd_) return;
    // Stopping needs the open handle, so it has to come before the close.
    layer->Stop(cd_);
    layer->Close(cd_);
}

bool CDROM_Interface_SDL::AttachDevice(const char* path, int forced_cd) {
    const int n = layer->NumDrives();
    int drive = -1;
    if (forced_cd >= 0 && forced_cd < n) drive = forced_cd;
    // Host device names are compared without case: the path is the user's, the name the host's.
    for (int i = 0; drive < 0 && i < n; ++i) {
        const char* name = layer->DriveName(i);
        if (name && strcasecmp(name, path) == 0) drive = i;
    }
    if (drive < 0) return false;
    drive_ = drive;
    cd_ = layer->Open(drive_);
    if (!cd_) return false;
    // The result is not checked, so a drive without a disc can still be attached; Ready() tests
    // for one at each later query.
    layer->Status(cd_, disc_);
    return true;
}

// Refreshes disc_ and tells whether a disc is there. Callers must see it succeed before they use
// the record.
bool CDROM_Interface_SDL::Ready() {
    if (!cd_ || layer->Status(cd_, disc_) <= 0) return false;
    // Clamped here as well as in the default layer, since another layer may be installed and both
    // values serve as array indexes.
    disc_.tracks = std::clamp(disc_.tracks, 0, CD_HOST_MAX_TRACKS);
    disc_.current_track = std::clamp(disc_.current_track, 0, CD_HOST_MAX_TRACKS);
    return true;
}

// Replaces the handle with a new one on the same drive. After a failure cd_ is null, which the
// other methods test for.
bool CDROM_Interface_SDL::Reopen() {
    if (cd_) layer->Close(cd_);
    cd_ = layer->Open(drive_);
    return cd_ != nullptr;
}

// Answers with a fixed text; the Ioctl interface overrides this with the number read from the
// disc.
bool CDROM_Interface_SDL::ReadUpc(uint8_t* attribute, std::string& upc) {
    *attribute = 0;
    upc = "UPC";
    return true;
}

bool CDROM_Interface_SDL::TrackRange(int* first, int* last, CdMsf* lead_out) {
    if (!Ready()) return false;
    *first = 1;
    *last = disc_.tracks;
    *lead_out = CDROM_FramesToMsf(disc_.track[disc_.tracks].offset);
    return true;
}

bool CDROM_Interface_SDL::TrackInfo(int track, CdMsf* start, uint8_t* attribute) {
    // Tracks count from 1 and the array from 0, so the range test must come before the lookups. A
    // type of 4 shifts to 40h, the CD_ATTR_DATA bit.
    if (!Ready() || track < 1 || track > disc_.tracks) return false;
    *start = CDROM_FramesToMsf(disc_.track[track - 1].offset);
    *attribute = static_cast<uint8_t>(disc_.track[track - 1].type << 4);
    return true;
}

bool CDROM_Interface_SDL::SubchannelPosition(uint8_t* attribute, uint8_t* track, uint8_t* index, CdMsf* relative,
                                             CdMsf* absolute) {
    if (!Ready()) return false;
    const int cur = disc_.current_track;
    // A negative position counts as 0, as the conversion to unsigned would otherwise make it huge.
    const uint32_t frame = static_cast<uint32_t>(std::max(disc_.current_frame, 0));
    *attribute = static_cast<uint8_t>(disc_.track[cur].type << 4);
    *track = static_cast<uint8_t>(cur);
    *index = static_cast<uint8_t>(cur);
    *relative = CDROM_FramesToMsf(frame);
    *absolute = CDROM_FramesToMsf(uint64_t{frame} + disc_.track[cur].offset);
    return true;
}

bool CDROM_Interface_SDL::PlaybackStatus(bool* playing, bool* paused) {
    if (!Ready()) return false;
    *playing = disc_.status == CD_HOST_PLAYING;
    *paused = disc_.status == CD_HOST_PAUSED;
    return true;
}

// A disc change is recognised by a different lead-out position, with 0 standing for no disc, so
// taking a disc out counts as a change too. The call succeeds even with an empty drive, which it
// reports as an open tray.
bool CDROM_Interface_SDL::TrayStatus(bool* media_present, bool* media_changed, bool* tray_open) {
    const bool present = Ready();
    const int64_t lead_out = present ? disc_.track[disc_.tracks].offset : 0;
    *media_present = present;
    *tray_open = !present;
    *media_changed = lead_out != last_lead_out_;
    if (*media_changed) {
        last_lead_out_ = lead_out;
        Ready();
    }
    return true;
}

bool CDROM_Interface_SDL::PlayFromSector(uint32_t start, uint32_t count) {
    if (!Reopen()) return false;
    // Sector 0 lies at 0:02:00 on the disc, and two seconds of 75 frames make the 150 added here.
    return layer->Play(cd_, static_cast<int>(start + 150), static_cast<int>(count)) == 0;
}

bool CDROM_Interface_SDL::PauseResume(bool resume) {
    if (!cd_) return false;
    return (resume ? layer->Resume(cd_) : layer->Pause(cd_)) == 0;
}

bool CDROM_Interface_SDL::StopPlayback() { return Reopen() && layer->Stop(cd_) == 0; }

// This interface has no data path; the Ioctl interface supplies one.
bool CDROM_Interface_SDL::ReadSectorRange(uint32_t, bool, uint32_t, uint32_t) { return false; }

bool CDROM_Interface_SDL::LoadOrEject(bool) { return cd_ && layer->Eject(cd_) == 0; }

// ---- Ioctl: data sectors and the catalogue number ----------------------------------------------

bool CDROM_Interface_Ioctl::AttachDevice(const char* path, int forced_cd) {
    // The base class goes first because it settles the drive number whose device name is looked up
    // next.
    if (!CDROM_Interface_SDL::AttachDevice(path, forced_cd)) return false;
    const char* name = layer->DriveName(DriveNumber());
    if (!name) return false;
    device_ = name;
    return true;
}

bool CDROM_Interface_Ioctl::ReadUpc(uint8_t* attribute, std::string& upc) {
    const int fd = layer->OpenDevice(device_.c_str());
    if (fd < 0) return false;
    // The driver writes the whole record and answers 0 on success.
    cdrom_mcn mcn{};
    const int result = layer->Ioctl(fd, CDROM_GET_MCN, &mcn);
    // Closed before the result is looked at, so success and failure both release the descriptor.
    layer->CloseDevice(fd);
    if (result != 0) return false;
    *attribute = 0;
    const char* text = reinterpret_cast<const char*>(mcn.medium_catalog_number);
    // A catalogue number has 13 digits; strnlen stops there even if no null was written, and
    // earlier if the text is shorter.
    upc.assign(text, strnlen(text, 13));
    return true;
}

// Opens the device once per request and lets CDROM_CopySectors call back for each sector. The
// first failed sector makes it zero the rest of the guest buffer.
bool CDROM_Interface_Ioctl::ReadSectorRange(uint32_t guest_address, bool raw, uint32_t first, uint32_t count) {
    const int fd = layer->OpenDevice(device_.c_str());
    if (fd < 0) return false;
    const bool ok = CDROM_CopySectors(guest_address, raw ? CD_RAW_SECTOR : CD_COOKED_SECTOR, first, count,
                                      [&](uint8_t* sector, uint32_t lba) {
        if (!raw) {
            // The offset is computed in 64 bits, as 32 would wrap from sector 2097152 on. A short
            // read counts as a failure.
            return layer->SeekDevice(fd, uint64_t{lba} * CD_COOKED_SECTOR) &&
                   layer->ReadDevice(fd, sector, CD_COOKED_SECTOR) == CD_COOKED_SECTOR;
        }
        // The driver takes the frame's address and writes the frame back over it.
        union {
            cdrom_msf msf;
            uint8_t frame[CD_RAW_SECTOR];
        } request{};
        // The raw request takes a disc address in minutes, seconds and frames, again 150 frames
        // ahead of the sector number: sector 16 becomes frame 166, or 0:02:16.
        const CdMsf at = CDROM_FramesToMsf(uint64_t{lba} + 150);
        request.msf.cdmsf_min0 = at.minute;
        request.msf.cdmsf_sec0 = at.second;
        request.msf.cdmsf_frame0 = at.frame;
        // The address must be filled in anew for each sector, since the returned frame overwrites
        // it in the union.
        if (layer->Ioctl(fd, CDROMREADRAW, &request) != 0) return false;
        memcpy(sector, request.frame, CD_RAW_SECTOR);
        return true;
    });
    layer->CloseDevice(fd);
    return ok;
}
