// CD images: track lists from CUE sheets and plain ISO files, sector reads, and the CD-audio
// player; and the directory stand-in's fixed answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include "chipset/memory.h"
#include "doskernel/cdrom.h"
#include "doskernel/dos_files.h"
#include "doskernel/drive_local.h"
#include "sound/cdaudio.h"

CdAudioPlayerState CdAudioPlayer;

namespace {

// Two seconds of 75 frames; adding it turns sector 0 into the disc time 0:02:00.
constexpr uint32_t kLeadIn = 150;   // frames before sector 0
const uint8_t kZeroSector[CD_RAW_SECTOR] = {};

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A CUE time "m:s:f" as frames; false for a malformed or negative field or a result beyond 32 bits.
bool ParseCueTime(const std::string& text, int64_t& frames) {
    int64_t parts[3];
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        size_t end = at;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        // An empty field fails here, which also keeps signs out. Ten digits at most keep stoll
        // from throwing and the sum below far inside 64 bits.
        if (end == at || end - at > 10) return false;
        parts[i] = std::stoll(text.substr(at, end - at));
        if (i < 2 && (end >= text.size() || text[end] != ':')) return false;
        at = end + 1;
        if (i == 2 && end != text.size()) return false;
    }
    // 02:10:20 gives 9000 + 750 + 20 = 9770. Seconds and frames are not held to 59 and 74, so
    // 0:75:0 passes as 5625.
    frames = parts[0] * 4500 + parts[1] * 75 + parts[2];
    return frames <= 0xFFFFFFFFll;
}

// Follows symbolic links; false for a missing path, a directory or a device.
bool RegularFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A track file named in a sheet: inside the sheet's directory (no absolute name, no ".."), else a
// DOS path on a host-directory drive. Empty when neither names a regular file.
std::string ResolveTrackFile(const std::string& sheet_dir, const std::string& name) {
    bool inside = !name.empty() && name[0] != '/';
    for (size_t at = 0; inside && at <= name.size();) {
        size_t end = name.find_first_of("/\\", at);
        if (end == std::string::npos) end = name.size();
        // Only a whole component counts, so a..b stays allowed. Both kinds of slash split the
        // name.
        if (name.compare(at, end - at, "..") == 0) inside = false;
        at = end + 1;
    }
    if (inside) {
        const std::string joined = sheet_dir + "/" + name;
        if (RegularFile(joined)) return joined;
    }
    std::string host;
    // A name refused above, or not found beside the sheet, still gets this second try as a DOS
    // path.
    if (name.size() < DOS_PATHLENGTH && LOCALDRIVE_HostPathOfName(name.c_str(), host) && RegularFile(host))
        return host;
    return {};
}

// Splits a line into words; a quoted word keeps its blanks.
std::vector<std::string> Words(const std::string& line) {
    // Blanks include the carriage return, so a sheet with CRLF line ends leaves no stray character
    // on its last word.
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        if (at >= line.size()) break;
        // A quote counts only at the start of a word. An empty pair gives an empty word, and a
        // missing closing quote takes the rest of the line.
        if (line[at] == '"') {
            const size_t end = line.find('"', at + 1);
            if (end == std::string::npos) {
                words.push_back(line.substr(at + 1));
                break;
            }
            words.push_back(line.substr(at + 1, end - at - 1));
            at = end + 1;
        } else {
            size_t end = at;
            while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
            words.push_back(line.substr(at, end - at));
            at = end;
        }
    }
    return words;
}

bool HasVolumeDescriptor(CDROM_Interface_Image::TrackFile& file, uint32_t sector_size, bool mode2) {
    uint8_t pvd[CD_COOKED_SECTOR];
    // The descriptor is sought in sector 16. With 2048-byte sectors that is byte 32768; with raw
    // mode 1 sectors it is 37632 plus 16 bytes of sync and header, so 37648.
    uint64_t offset = uint64_t{16} * sector_size;
    if (sector_size == CD_RAW_SECTOR && !mode2) offset += 16;
    if (mode2) offset += 24;
    // Type 1, CD001 and version 1 mark an ISO 9660 primary volume descriptor. A file too short
    // fails in ReadAt, before the buffer is looked at.
    return file.ReadAt(pvd, offset, sizeof(pvd)) && pvd[0] == 1 && memcmp(pvd + 1, "CD001", 5) == 0 && pvd[6] == 1;
}

}  // namespace

// ---- the directory stand-in -------------------------------------------------------------------

bool CDROM_Interface_Fake::ReadUpc(uint8_t* attribute, std::string& upc) {
    *attribute = 0;
    upc = "UPC";
    return true;
}
bool CDROM_Interface_Fake::TrackRange(int* first, int* last, CdMsf* lead_out) {
    *first = 1;
    *last = 1;
    *lead_out = {60, 0, 0};
    return true;
}
// The start of 0:02:00 is sector 0 with the lead-in counted.
bool CDROM_Interface_Fake::TrackInfo(int track, CdMsf* start, uint8_t* attribute) {
    if (track > 1) return false;
    *start = {0, 2, 0};
    *attribute = 0x60;
    return true;
}
bool CDROM_Interface_Fake::SubchannelPosition(uint8_t* attribute, uint8_t* track, uint8_t* index,
                                              CdMsf* relative, CdMsf* absolute) {
    *attribute = 0;
    *track = 1;
    *index = 1;
    *relative = *absolute = {0, 2, 0};
    return true;
}
bool CDROM_Interface_Fake::PlaybackStatus(bool* playing, bool* paused) {
    *playing = *paused = false;
    return true;
}
bool CDROM_Interface_Fake::TrayStatus(bool* media_present, bool* media_changed, bool* tray_open) {
    *media_present = true;
    *media_changed = *tray_open = false;
    return true;
}
// A directory has no sectors: the read succeeds, and the guest gets zeros rather than its own buffer.
bool CDROM_Interface_Fake::ReadSectorRange(uint32_t guest_address, bool raw, uint32_t first, uint32_t count) {
    // A reader that refuses its first sector makes CDROM_CopySectors zero the whole range.
    CDROM_CopySectors(guest_address, raw ? CD_RAW_SECTOR : CD_COOKED_SECTOR, first, count,
                [](uint8_t*, uint32_t) { return false; });
    return true;
}

int CDROM_ClassifyFile(const char* path) { return RegularFile(path) ? 1 : 2; }

// The size must not exceed CD_RAW_SECTOR, the length of both the host buffer and the zero sector.
// The whole guest range is written even on failure, and a count of 0 succeeds without a read.
bool CDROM_CopySectors(uint32_t guest_address, uint32_t size, uint32_t first, uint32_t count,
                       const std::function<bool(uint8_t*, uint32_t)>& read_one) {
    uint8_t sector[CD_RAW_SECTOR];
    bool ok = true;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = guest_address + i * size;
        // The first failure is final: later sectors are not asked for and arrive as zeros. If the
        // third of five fails, the guest gets two good sectors and three of zeros, and the result
        // is false.
        if (ok) ok = read_one(sector, first + i);
        MEMORY_CopyFromHost(at, ok ? sector : kZeroSector, size);
    }
    return ok;
}

// ---- track files ------------------------------------------------------------------------------

CDROM_Interface_Image::TrackFile::~TrackFile() { close(fd_); }

// The tracks of one file share the returned object, and its descriptor closes when the last holder
// lets go.
std::shared_ptr<CDROM_Interface_Image::TrackFile> CDROM_Interface_Image::TrackFile::Open(const std::string& path) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    // Checked on the open descriptor, so the answer holds for the very file that will be read,
    // even if the path has changed meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    return std::make_shared<TrackFile>(fd);
}

// Fills the buffer completely or fails; after a failure part of it may be overwritten. pread
// leaves the shared file position alone, so audio and guest reads can't shift each other.
bool CDROM_Interface_Image::TrackFile::ReadAt(uint8_t* buffer, uint64_t offset, uint32_t count) {
    // Keeps offset plus count within a signed 64-bit file offset, so the sums below can't wrap.
    if (offset > static_cast<uint64_t>(INT64_MAX) - count) return false;
    uint32_t done = 0;
    while (done < count) {
        const ssize_t got = pread(fd_, buffer + done, count - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended early, so a cut-off last sector fails as a whole.
        if (got <= 0) return false;
        done += static_cast<uint32_t>(got);
    }
    return true;
}

// Gives -1 when fstat fails; AppendTrack and OpenPlainImage then refuse the image.
int64_t CDROM_Interface_Image::TrackFile::Length() {
    struct stat st;
    return fstat(fd_, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// ---- the image --------------------------------------------------------------------------------

CDROM_Interface_Image::CDROM_Interface_Image() { CDAUDIO_StartChannel(); }

CDROM_Interface_Image::~CDROM_Interface_Image() {
    // Waits until the handler is done with its sector reads, so it can't reach a destroyed image
    // through the player.
    std::lock_guard<std::mutex> lock(CdAudioPlayer.mutex);
    if (CdAudioPlayer.image == this) {
        CdAudioPlayer.image = nullptr;
        CdAudioPlayer.playing = CdAudioPlayer.paused = false;
    }
}

bool CDROM_Interface_Image::AttachDevice(const char* path, int) {
    // A refused sheet leaves the list empty, so the plain image starts afresh.
    if (ParseCueFile(path) || OpenPlainImage(path)) return true;
    const std::string text = std::string("Could not load image file: ") + path + "\r\n";
    uint16_t n = static_cast<uint16_t>(std::min<size_t>(text.size(), 0xFFFF));
    DOS_WriteHandle(1, reinterpret_cast<const uint8_t*>(text.data()), &n);
    return false;
}

bool CDROM_Interface_Image::ReadUpc(uint8_t* attribute, std::string& upc) {
    *attribute = 0;
    upc = catalog_;
    return true;
}

// The last entry is the lead-out, hence the minus one: two tracks make three entries, and the
// third gives the lead-out time.
bool CDROM_Interface_Image::TrackRange(int* first, int* last, CdMsf* lead_out) {
    if (tracks_.empty()) return false;
    *first = 1;
    *last = static_cast<int>(tracks_.size()) - 1;
    *lead_out = CDROM_FramesToMsf(static_cast<uint64_t>(tracks_.back().start) + kLeadIn);
    return true;
}

bool CDROM_Interface_Image::TrackInfo(int track, CdMsf* start, uint8_t* attribute) {
    // The number one past the last track is accepted too and answers with the lead-out entry.
    if (track < 1 || track > static_cast<int>(tracks_.size())) return false;
    const Track& t = tracks_[static_cast<size_t>(track - 1)];
    *start = CDROM_FramesToMsf(static_cast<uint64_t>(t.start) + kLeadIn);
    *attribute = t.attribute;
    return true;
}

// A track reaches up to the start of the next, so a gap between them belongs to the earlier one.
// Null before the first track and from the lead-out on, since the loop stops short of the last
// entry.
const CDROM_Interface_Image::Track* CDROM_Interface_Image::TrackAt(int64_t sector) const {
    for (size_t i = 0; i + 1 < tracks_.size(); ++i)
        if (tracks_[i].start <= sector && sector < tracks_[i + 1].start) return &tracks_[i];
    return nullptr;
}

bool CDROM_Interface_Image::SubchannelPosition(uint8_t* attribute, uint8_t* track, uint8_t* index,
                                               CdMsf* relative, CdMsf* absolute) {
    // The one player's position belongs to the image it last played; any other is at its start.
    const uint32_t current = CdAudioPlayer.image == this ? CdAudioPlayer.current : 0;
    const Track* t = TrackAt(current);
    // There is no position to give once current has reached the lead-out, or before the first
    // track.
    if (!t || t->number < 1) return false;
    *track = static_cast<uint8_t>(t->number);
    *attribute = t->attribute;
    *index = 1;
    *absolute = CDROM_FramesToMsf(uint64_t{current} + kLeadIn);
    *relative = CDROM_FramesToMsf(static_cast<uint64_t>(current - t->start) + kLeadIn);
    return true;
}

bool CDROM_Interface_Image::PlaybackStatus(bool* playing, bool* paused) {
    const bool mine = CdAudioPlayer.image == this;
    *playing = mine && CdAudioPlayer.playing;
    *paused = mine && CdAudioPlayer.paused;
    return true;
}

bool CDROM_Interface_Image::TrayStatus(bool* media_present, bool* media_changed, bool* tray_open) {
    *media_present = true;
    *media_changed = *tray_open = false;
    return true;
}

// Only sets up the player; AudioHandler fetches the sectors later. A data track is not played, yet
// the call succeeds. A start outside the tracks is marked as playing, and the handler's first
// failed read then ends it in silence.
bool CDROM_Interface_Image::PlayFromSector(uint32_t start, uint32_t count) {
    // Keeps the handler's read loop from seeing the new position with the old end or image.
    std::lock_guard<std::mutex> lock(CdAudioPlayer.mutex);
    const Track* t = TrackAt(start);
    CdAudioPlayer.current = start;
    // The end is exclusive. The sum is taken in 64 bits and capped: start FFFFFF00h with 200h
    // sectors ends at FFFFFFFFh, where 32 bits would wrap to 100h.
    CdAudioPlayer.end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + count, 0xFFFFFFFFu));
    CdAudioPlayer.playing = !(t && t->attribute == CD_ATTR_DATA);
    CdAudioPlayer.paused = false;
    CdAudioPlayer.fill = 0;   // nothing of an earlier play is heard at the new position
    CdAudioPlayer.image = this;
    return true;
}

// Pause and stop touch the player only while it plays this image: another drive's attach or
// stop leaves a disc that is playing alone.
bool CDROM_Interface_Image::PauseResume(bool resume) {
    if (CdAudioPlayer.image != this) return false;
    // A paused play keeps its playing flag, so pause and resume both return true until the play
    // has ended or been stopped.
    if (CdAudioPlayer.playing) CdAudioPlayer.paused = !resume;
    return CdAudioPlayer.playing;
}

bool CDROM_Interface_Image::StopPlayback() {
    if (CdAudioPlayer.image == this) CdAudioPlayer.playing = CdAudioPlayer.paused = false;
    return true;
}

// The buffer needs CD_RAW_SECTOR bytes for a raw read and CD_COOKED_SECTOR for a cooked one.
bool CDROM_Interface_Image::ReadImageSector(uint8_t* buffer, bool raw, uint32_t sector) {
    const Track* found = TrackAt(sector);
    if (!found || found->number < 1 || static_cast<size_t>(found->number) > tracks_.size()) return false;
    const Track& t = tracks_[static_cast<size_t>(found->number - 1)];
    if (!t.file) return false;
    // The skip is the byte in the file where the track's start sector lies. With start 1150, skip
    // 2704800 and 2352-byte sectors, sector 1160 is at 2704800 + 23520 = 2728320.
    uint64_t offset = static_cast<uint64_t>(sector - t.start) * t.sector_size + t.skip;
    if (t.sector_size == CD_RAW_SECTOR) {
        // User data follows 12 bytes of sync and 4 of header, and in mode 2 another 8 of
        // subheader. A raw read starts at the first byte.
        if (!raw) offset += t.mode2 ? 24 : 16;
    } else {
        // The file doesn't hold full raw sectors, so there is nothing to hand out.
        if (raw) return false;
        if (t.mode2) offset += 24;
    }
    return t.file->ReadAt(buffer, offset, raw ? CD_RAW_SECTOR : CD_COOKED_SECTOR);
}

bool CDROM_Interface_Image::ReadSectorRange(uint32_t guest_address, bool raw, uint32_t first, uint32_t count) {
    return CDROM_CopySectors(guest_address, raw ? CD_RAW_SECTOR : CD_COOKED_SECTOR, first, count,
                       [&](uint8_t* buffer, uint32_t s) { return ReadImageSector(buffer, raw, s); });
}

bool CDROM_Interface_Image::HoldsDataTrack() const {
    return std::any_of(tracks_.begin(), tracks_.end(), [](const Track& t) { return t.attribute == CD_ATTR_DATA; });
}

// Turns the start of cur from a time within its file into a disc sector, finds its byte position,
// and settles the previous track's length, which is known only now. It must be called once for
// each track in sheet order, and last for the lead-out.
bool CDROM_Interface_Image::AppendTrack(Track& cur, int64_t& shift, int64_t index0, int64_t& total_pregap,
                                        int64_t pregap) {
    int64_t skip = 0;
    // The skip here is the gap from index 0 to index 1 in sectors. An index 0 of zero counts as
    // none, and one behind index 1 refuses the sheet.
    if (index0 > 0) {
        if (index0 > cur.start) return false;
        skip = cur.start - index0;
    }
    if (tracks_.empty()) {
        if (cur.number != 1) return false;
        cur.skip = static_cast<uint64_t>(skip) * cur.sector_size;
        cur.start += pregap;
        total_pregap = pregap;
        tracks_.push_back(cur);
        return true;
    }
    Track& prev = tracks_.back();
    // This compares objects, not names: a second FILE line makes a new object even for the same
    // file. The lead-out has no file and takes the other branch.
    if (cur.file && cur.file == prev.file) {
        cur.start += shift;
        // With track 1 at 0 and track 2 at index 0 = 1000 and index 1 = 1150, the gap is 150 and
        // track 1 is 1150 - 150 = 1000 sectors long. Track 2's bytes begin after those 1000
        // sectors and the gap, at sector 1150 of the file.
        prev.length = cur.start + total_pregap - prev.start - skip;
        if (prev.length < 0) return false;
        cur.skip = prev.skip + static_cast<uint64_t>(prev.length) * prev.sector_size +
                   static_cast<uint64_t>(skip) * cur.sector_size;
        // PREGAP sectors are on the disc but not in the file, so they move the start and leave the
        // skip alone. With a pregap of 150, index 1 at 1000 becomes disc sector 1150 while its
        // bytes stay at sector 1000 of the file.
        total_pregap += pregap;
        cur.start += total_pregap;
    } else {
        const int64_t file_length = prev.file ? prev.file->Length() : -1;
        if (file_length < 0 || prev.sector_size == 0) return false;
        const int64_t rest = file_length - static_cast<int64_t>(prev.skip);
        // The last track of a file runs to the file's end, and a partial sector counts as one:
        // 23520100 bytes less a skip of 2352000 leave 21168100, which makes 9001 sectors of 2352
        // bytes.
        prev.length = rest <= 0 ? 0 : (rest + prev.sector_size - 1) / prev.sector_size;
        cur.start += prev.start + prev.length + pregap;
        cur.skip = static_cast<uint64_t>(skip) * cur.sector_size;
        shift += prev.start + prev.length;
        total_pregap = pregap;
    }
    // Lookups by number - 1 and the search in TrackAt both rest on this: numbers rise by one and
    // tracks don't overlap.
    if (cur.number <= 1 || cur.number != prev.number + 1 || cur.start < prev.start + prev.length ||
        cur.start > 0xFFFFFFFFll)
        return false;
    tracks_.push_back(cur);
    return true;
}

bool CDROM_Interface_Image::ParseCueFile(const std::string& cue_path) {
    tracks_.clear();
    catalog_.clear();
    const size_t slash = cue_path.rfind('/');
    const std::string sheet_dir = slash == std::string::npos ? "." : cue_path.substr(0, slash);
    if (!RegularFile(cue_path)) return false;
    std::ifstream in(cue_path, std::ios::binary);
    if (!in) return false;

    // Collects the lines of one track, which is added only when the next TRACK or FILE line or the
    // end of the sheet shows it complete. The file carries over from track to track.
    Track cur;
    int64_t shift = 0, pregap = 0, total_pregap = 0, index0 = 0;
    bool can_add = false, ok = true;
    // Lines are bounded: an image tried as a sheet fails at its first long line instead of
    // being read whole.
    char text[514];
    while (ok && in.getline(text, sizeof(text))) {
        const std::string line = text;
        const std::vector<std::string> w = Words(line);
        if (w.empty()) continue;
        const std::string command = Upper(w[0]);
        if (command == "TRACK") {
            // Must come before the resets below, since the finished track still needs its start,
            // pregap and index 0.
            if (can_add && !AppendTrack(cur, shift, index0, total_pregap, pregap)) ok = false;
            cur.start = 0;
            cur.skip = 0;
            cur.length = 0;
            pregap = 0;
            // Three digits at most keep stoi in range.
            if (w.size() < 3 || w[1].empty() || w[1].size() > 3 ||
                !std::all_of(w[1].begin(), w[1].end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
                ok = false;
                break;
            }
            cur.number = std::stoi(w[1]);
            const std::string type = Upper(w[2]);
            if (type == "AUDIO") cur.sector_size = 2352, cur.attribute = 0, cur.mode2 = false;
            else if (type == "MODE1/2048") cur.sector_size = 2048, cur.attribute = CD_ATTR_DATA, cur.mode2 = false;
            else if (type == "MODE1/2352") cur.sector_size = 2352, cur.attribute = CD_ATTR_DATA, cur.mode2 = false;
            else if (type == "MODE2/2336") cur.sector_size = 2336, cur.attribute = CD_ATTR_DATA, cur.mode2 = true;
            else if (type == "MODE2/2352") cur.sector_size = 2352, cur.attribute = CD_ATTR_DATA, cur.mode2 = true;
            else ok = false;
            can_add = true;
            index0 = 0;
        } else if (command == "INDEX") {
            int64_t frames = 0;
            if (w.size() < 3 || !ParseCueTime(w[2], frames) || w[1].empty() ||
                !std::all_of(w[1].begin(), w[1].end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
                ok = false;
                break;
            }
            // Longer numbers become 99, which is ignored like every index but 0 and 1.
            const int number = w[1].size() > 3 ? 99 : std::stoi(w[1]);
            if (number == 1) cur.start = frames;
            else if (number == 0) index0 = frames;
        } else if (command == "FILE") {
            // The pending track has to be added while cur.file is still its own file. Clearing
            // can_add then keeps the next TRACK line from adding it twice.
            if (can_add && !AppendTrack(cur, shift, index0, total_pregap, pregap)) ok = false;
            can_add = false;
            if (w.size() < 3 || w[1].size() > 255 || Upper(w[2]) != "BINARY") {
                ok = false;
                break;
            }
            const std::string path = ResolveTrackFile(sheet_dir, w[1]);
            cur.file = path.empty() ? nullptr : TrackFile::Open(path);
            if (!cur.file) ok = false;
        } else if (command == "PREGAP") {
            if (w.size() < 2 || !ParseCueTime(w[1], pregap)) ok = false;
        } else if (command == "CATALOG") {
            if (w.size() >= 2) catalog_ = w[1];
        } else if (command == "CDTEXTFILE" || command == "FLAGS" || command == "ISRC" || command == "PERFORMER" ||
                   command == "POSTGAP" || command == "REM" || command == "SONGWRITER" || command == "TITLE") {
        } else {
            ok = false;
        }
    }
    // A normal end of file sets both the fail and the end flag. Fail without end means a line did
    // not fit in the buffer.
    if (ok && (in.bad() || (in.fail() && !in.eof()))) ok = false;
    if (ok) ok = AppendTrack(cur, shift, index0, total_pregap, pregap);
    if (ok) {
        // Having no file, the lead-out makes AppendTrack take the last track's length from its
        // file's size and lands right behind it.
        Track lead_out;
        lead_out.number = cur.number + 1;
        lead_out.sector_size = cur.sector_size;
        lead_out.mode2 = cur.mode2;
        int64_t none = 0;
        ok = AppendTrack(lead_out, shift, 0, total_pregap, none);
    }
    if (!ok) {
        // Every track file of a refused sheet closes here.
        tracks_.clear();
        catalog_.clear();
    }
    return ok;
}

bool CDROM_Interface_Image::OpenPlainImage(const std::string& path) {
    tracks_.clear();
    std::shared_ptr<TrackFile> file = TrackFile::Open(path);
    if (!file) return false;
    static const struct {
        uint32_t size;
        bool mode2;
    } kLayouts[] = {{2048, false}, {2352, false}, {2336, true}, {2352, true}};
    // The first layout that shows a volume descriptor wins; a file that fits none is refused.
    for (const auto& layout : kLayouts) {
        if (!HasVolumeDescriptor(*file, layout.size, layout.mode2)) continue;
        const int64_t length = file->Length();
        if (length < 0) return false;
        Track t;
        t.number = 1;
        t.attribute = CD_ATTR_DATA;
        // Only whole sectors count here: 40000 bytes in 2048-byte sectors give 19.
        t.length = std::min<int64_t>(length / layout.size, 0xFFFFFFFFll);
        t.sector_size = layout.size;
        t.mode2 = layout.mode2;
        t.file = file;
        tracks_.push_back(t);
        // TrackAt needs this entry to know where the only track ends.
        Track lead_out;
        lead_out.number = 2;
        lead_out.start = t.length;
        lead_out.sector_size = layout.size;
        lead_out.mode2 = layout.mode2;
        tracks_.push_back(lead_out);
        return true;
    }
    return false;
}

// ---- CD audio ---------------------------------------------------------------------------------

void CDROM_Interface_Image::AudioHandler(uint32_t frames, CdAudioSink& sink) {
    CdAudioPlayerState& p = CdAudioPlayer;
    while (frames > 0) {
        const uint32_t piece = std::min(frames, CD_AUDIO_MAX_FRAMES);
        frames -= piece;
        // A pause keeps the bytes left in the buffer, so a resume goes on where the sound stopped.
        if (!p.playing || p.paused) {
            sink.PadSilence(piece);
            continue;
        }
        const uint32_t need = piece * 4;
        {
            std::lock_guard<std::mutex> lock(p.mutex);
            // Reads whole sectors until the piece is covered. A piece of 1000 frames needs 4000
            // bytes: two sectors give 4704, and the 704 left over open the next piece. The buffer
            // needs room for a full piece and nearly one sector more.
            while (p.fill < need) {
                if (p.current < p.end && p.image && p.image->ReadImageSector(p.buffer + p.fill, true, p.current)) {
                    ++p.current;
                    p.fill += CD_RAW_SECTOR;
                } else {
                    // At the end of the range or on a failed read, the rest of the piece is
                    // silence and the play ends. Setting fill to need stops the loop and leaves
                    // nothing over.
                    memset(p.buffer + p.fill, 0, need - p.fill);
                    p.playing = false;
                    p.fill = need;
                }
            }
        }
        sink.AddStereoS16(piece, reinterpret_cast<const int16_t*>(p.buffer));
        memmove(p.buffer, p.buffer + need, p.fill - need);
        p.fill -= need;
    }
}
