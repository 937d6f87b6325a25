// CD-ROM interfaces behind the CD-ROM extension's drives: the abstract interface, a stand-in for a
// host directory mounted as a CD, and CD images (a plain ISO file or a CUE sheet with BINARY track
// files) with the CD-audio player that feeds an audio sink.
//
// Image files are untrusted: track files are regular files only, opened read-only and non-blocking,
// read at 64-bit offsets; a CUE sheet names track files only inside its own directory (or through
// a host-directory drive by DOS path). Reads into guest memory go sector by sector, so no request
// size allocates anything on the host. Emulation thread only, except the player (mutex).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct CdMsf {
    uint8_t minute = 0, second = 0, frame = 0;
};
inline CdMsf CDROM_FramesToMsf(uint64_t f) {
    return {static_cast<uint8_t>(f / 75 / 60), static_cast<uint8_t>((f / 75) % 60), static_cast<uint8_t>(f % 75)};
}
inline constexpr uint32_t CD_RAW_SECTOR = 2352, CD_COOKED_SECTOR = 2048;
inline constexpr uint8_t CD_ATTR_DATA = 0x40;

class CDROM_Interface {
public:
    virtual ~CDROM_Interface() = default;
    virtual bool AttachDevice(const char* path, int forced_cd) = 0;
    virtual bool ReadUpc(uint8_t* attribute, std::string& upc) = 0;
    virtual bool TrackRange(int* first, int* last, CdMsf* lead_out) = 0;
    virtual bool TrackInfo(int track, CdMsf* start, uint8_t* attribute) = 0;
    virtual bool SubchannelPosition(uint8_t* attribute, uint8_t* track, uint8_t* index, CdMsf* relative,
                                    CdMsf* absolute) = 0;
    virtual bool PlaybackStatus(bool* playing, bool* paused) = 0;
    virtual bool TrayStatus(bool* media_present, bool* media_changed, bool* tray_open) = 0;
    virtual bool PlayFromSector(uint32_t start, uint32_t count) = 0;
    virtual bool PauseResume(bool resume) = 0;
    virtual bool StopPlayback() = 0;
    // Sectors into guest memory at a linear address; from a failed sector on the buffer is zeroed.
    virtual bool ReadSectorRange(uint32_t guest_address, bool raw, uint32_t first, uint32_t count) = 0;
    virtual bool LoadOrEject(bool unload) = 0;
    virtual void OnNewMedia() {}
};

// The operations an interface to a real disc answers (images, host drives), declared alike in each.
#define CDROM_INTERFACE_OPERATIONS                                                                 \
    bool AttachDevice(const char* path, int forced_cd) override;                                   \
    bool ReadUpc(uint8_t* attribute, std::string& upc) override;                                   \
    bool TrackRange(int* first, int* last, CdMsf* lead_out) override;                              \
    bool TrackInfo(int track, CdMsf* start, uint8_t* attribute) override;                          \
    bool SubchannelPosition(uint8_t* attribute, uint8_t* track, uint8_t* index, CdMsf* relative,   \
                            CdMsf* absolute) override;                                             \
    bool PlaybackStatus(bool* playing, bool* paused) override;                                     \
    bool TrayStatus(bool* media_present, bool* media_changed, bool* tray_open) override;           \
    bool PlayFromSector(uint32_t start, uint32_t count) override;                                  \
    bool PauseResume(bool resume) override;                                                        \
    bool StopPlayback() override;                                                                  \
    bool ReadSectorRange(uint32_t guest_address, bool raw, uint32_t first, uint32_t count) override;

// A host directory as a CD: one data track of fixed size, reads succeed with a zeroed buffer.
class CDROM_Interface_Fake final : public CDROM_Interface {
public:
    bool AttachDevice(const char*, int) override { return true; }
    bool ReadUpc(uint8_t* attribute, std::string& upc) override;
    bool TrackRange(int* first, int* last, CdMsf* lead_out) override;
    bool TrackInfo(int track, CdMsf* start, uint8_t* attribute) override;
    bool SubchannelPosition(uint8_t* attribute, uint8_t* track, uint8_t* index, CdMsf* relative,
                            CdMsf* absolute) override;
    bool PlaybackStatus(bool* playing, bool* paused) override;
    bool TrayStatus(bool* media_present, bool* media_changed, bool* tray_open) override;
    bool PlayFromSector(uint32_t, uint32_t) override { return true; }
    bool PauseResume(bool) override { return true; }
    bool StopPlayback() override { return true; }
    bool ReadSectorRange(uint32_t guest_address, bool raw, uint32_t first, uint32_t count) override;
    bool LoadOrEject(bool) override { return true; }
};

// Where the CD-audio player puts its frames (16-bit signed stereo, 44100 Hz).
class CdAudioSink {
public:
    virtual ~CdAudioSink() = default;
    virtual void AddStereoS16(uint32_t frames, const int16_t* data) = 0;
    virtual void PadSilence(uint32_t frames) = 0;
};

class CDROM_Interface_Image final : public CDROM_Interface {
public:
    // A track file: a regular host file read at 64-bit offsets.
    class TrackFile {
    public:
        explicit TrackFile(int fd) : fd_(fd) {}
        ~TrackFile();
        TrackFile(const TrackFile&) = delete;
        TrackFile& operator=(const TrackFile&) = delete;
        // Opens read-only and non-blocking; null unless it is a regular file.
        static std::shared_ptr<TrackFile> Open(const std::string& path);
        bool ReadAt(uint8_t* buffer, uint64_t offset, uint32_t count);
        int64_t Length();

    private:
        int fd_;
    };
    struct Track {
        int number = 0;
        uint8_t attribute = 0;
        int64_t start = 0, length = 0;   // sectors
        uint64_t skip = 0;               // bytes before the track's first sector in its file
        uint32_t sector_size = 0;
        bool mode2 = false;
        std::shared_ptr<TrackFile> file;
    };

    CDROM_Interface_Image();
    ~CDROM_Interface_Image() override;

    CDROM_INTERFACE_OPERATIONS
    bool LoadOrEject(bool) override { return true; }

    // One sector, 2352 bytes raw or 2048 cooked.
    bool ReadImageSector(uint8_t* buffer, bool raw, uint32_t sector);
    bool HoldsDataTrack() const;
    bool ParseCueFile(const std::string& cue_path);
    bool OpenPlainImage(const std::string& path);
    const std::vector<Track>& Tracks() const { return tracks_; }

    // Called by the mixer for n frames: writes exactly n frames into the sink, in calls of at most
    // CD_AUDIO_MAX_FRAMES each.
    static void AudioHandler(uint32_t frames, CdAudioSink& sink);

private:
    bool AppendTrack(Track& current, int64_t& shift, int64_t index0, int64_t& total_pregap, int64_t pregap);
    const Track* TrackAt(int64_t sector) const;

    std::vector<Track> tracks_;
    std::string catalog_;
};

// What one buffer fill serves: the player's 8192-byte buffer less one raw sector.
inline constexpr uint32_t CD_AUDIO_MAX_FRAMES = (8192 - CD_RAW_SECTOR) / 4;   // 1460

// The one CD-audio player (exposed for the tests).
struct CdAudioPlayerState {
    std::mutex mutex;
    CDROM_Interface_Image* image = nullptr;
    alignas(4) uint8_t buffer[8192] = {};
    uint32_t fill = 0;
    uint32_t current = 0, end = 0;
    bool playing = false, paused = false;
};
extern CdAudioPlayerState CdAudioPlayer;

// The MSCDEX subunit's image, or null when the subunit is detached or no image.
CDROM_Interface_Image* CdImageSubunits(uint8_t subunit);

// What a mount path is: 0 a host CD drive (the forced host CD number, -1 for none, is one of the
// host's, or the host names a drive so), 1 a regular file (an image), 2 anything else (a directory).
int CDROM_ClassifyPath(const char* path, int forced_cd);
// The same without host drives: 1 or 2.
int CDROM_ClassifyFile(const char* path);

// Sector by sector into guest memory; from the first failed sector on the rest is zeroed. No
// request size allocates anything on the host.
bool CDROM_CopySectors(uint32_t guest_address, uint32_t size, uint32_t first, uint32_t count,
                       const std::function<bool(uint8_t* sector, uint32_t lba)>& read_one);
