/*
 * Records mixed audio and MIDI messages into files. A hot key only arms a bit in capture_state;
 * the file is opened when the first data arrives, so an armed capture without data leaves none
 * behind. Data collects in a buffer per stream, and lengths are unknown until the end, so headers
 * go out with zeros and are patched by seeking back. A second key press, a failed write or the
 * teardown finishes an open file and clears its bit.
 */
#include "sound/capture.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "chipset/pic.h"
#include "doskernel/dos_execute.h"
#include "frontend/log.h"
#include "frontend/sdl_mapper.h"
#include "machine/config.h"
#include "machine/module.h"

std::atomic<uint32_t> capture_state{0};

namespace {

std::string capture_dir;

struct WaveCapture {
    FILE* file = nullptr;
    uint32_t rate = 0;
    uint32_t bytes = 0;
    // Counts stereo frames of 4 bytes, while bytes counts the audio already written. The MIDI
    // struct counts both in bytes.
    uint32_t used = 0;
    bool failed = false;
    int16_t buffer[16384 * 2];
} wave;

struct MidiCapture {
    FILE* file = nullptr;
    uint8_t buffer[4096];
    uint32_t used = 0;
    uint32_t bytes = 0;
    uint64_t last = 0;
    bool failed = false;
} midi;

void Put32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// A short write (a full disk, a size limit) ends the capture as the hot key would, logged once.
bool Write(FILE* f, const void* data, size_t n, bool& failed) {
    if (failed) return false;
    if (n == 0 || std::fwrite(data, 1, n, f) == n) return true;
    GFX_PrintLog("Capture write failed: %s", std::strerror(errno));
    failed = true;
    return false;
}

// Builds the 44-byte header for 16-bit stereo PCM from the current wave state. The RIFF size
// counts the 36 header bytes behind it: one second at 44100 Hz has 176400 bytes of data and a RIFF
// size of 176436.
void WaveHeader(uint8_t* h) {
    std::memcpy(h, "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x02\0\0\0\0\0\0\0\0\0\x04\0\x10\0data\0\0\0\0", 44);
    Put32(h + 4, wave.bytes + 36);
    Put32(h + 24, wave.rate);
    Put32(h + 28, wave.rate * 4);
    Put32(h + 40, wave.bytes);
}

void FinishWave() {
    GFX_PrintLog("Stopped capturing wave output.");
    // The rest of the buffer must be written and counted before the header is built, or the
    // lengths would miss it. 100 waiting frames add 400 bytes.
    Write(wave.file, wave.buffer, wave.used * 4u, wave.failed);
    if (!wave.failed) wave.bytes += wave.used * 4u;
    wave.used = 0;
    uint8_t h[44];
    WaveHeader(h);
    // After a failed write the header is left as first written.
    if (!wave.failed && std::fseek(wave.file, 0, SEEK_SET) == 0) Write(wave.file, h, sizeof h, wave.failed);
    std::fclose(wave.file);
    wave.file = nullptr;
    capture_state &= ~CAPTURE_WAVE;
}

void FlushMidi() {
    Write(midi.file, midi.buffer, midi.used, midi.failed);
    midi.bytes += midi.used;
    midi.used = 0;
}

void MidiBytes(const uint8_t* p, uint64_t n) {
    for (uint64_t i = 0; i < n; ++i) {
        midi.buffer[midi.used++] = p[i];
        // Flushing as soon as the buffer is full keeps used below its size whenever a byte is
        // stored.
        if (midi.used == sizeof midi.buffer) FlushMidi();
    }
}

// Writes a MIDI variable-length number: seven bits per byte, highest group first, with bit 7 set
// on all but the last. 200 gives 48h and then 81h, and is stored reversed as 81 48. The mask to 28
// bits limits it to the four bytes of out.
void MidiVarLen(uint32_t v) {
    v &= 0x0FFFFFFF;
    uint8_t out[4];
    int n = 0;
    out[n++] = static_cast<uint8_t>(v & 0x7F);
    while (v >>= 7) out[n++] = static_cast<uint8_t>((v & 0x7F) | 0x80);
    uint8_t ordered[4];
    for (int i = 0; i < n; ++i) ordered[i] = out[n - 1 - i];
    MidiBytes(ordered, static_cast<uint64_t>(n));
}

void FinishMidi() {
    GFX_PrintLog("Stopping raw midi saving and finalizing file.");
    // A zero delta time and the end-of-track event. They belong to the track, so they are added
    // before its length is taken.
    static const uint8_t end[] = {0x00, 0xFF, 0x2F, 0x00};
    MidiBytes(end, sizeof end);
    FlushMidi();
    const uint8_t len[4] = {static_cast<uint8_t>(midi.bytes >> 24), static_cast<uint8_t>(midi.bytes >> 16),
                            static_cast<uint8_t>(midi.bytes >> 8), static_cast<uint8_t>(midi.bytes)};
    // Offset 18 is the track length, behind the 14-byte file header and the four letters of the
    // track tag. MIDI files store it high byte first, unlike the WAV fields.
    if (!midi.failed && std::fseek(midi.file, 18, SEEK_SET) == 0) Write(midi.file, len, 4, midi.failed);
    std::fclose(midi.file);
    midi.file = nullptr;
    capture_state &= ~CAPTURE_MIDI;
}

class HARDWARE final : public Module_base {
public:
    explicit HARDWARE(Section* sec) : Module_base(sec) {
        auto* section = static_cast<Section_prop*>(sec);
        Prop_path* p = section->PathOf("captures");
        // Without a path the directory stays empty, and CAPTURE_OpenFile then refuses each
        // request.
        capture_dir = p ? p->resolved_path : std::string();
        capture_state = 0;
        MAPPER_RegisterHotkey(CAPTURE_ToggleWave, 5, 1, "recwave", "Rec Wave");
        MAPPER_RegisterHotkey(CAPTURE_ToggleRawMidi, 7, 3, "caprawmidi", "Cap MIDI");
    }
    ~HARDWARE() override {
        // Open files are finished here, since their buffered data and final lengths exist only in
        // memory.
        if (wave.file) FinishWave();
        if (midi.file) FinishMidi();
        capture_state = 0;
    }
};

HARDWARE* hardware = nullptr;

void CAPTURE_Teardown(Section*) {
    delete hardware;
    hardware = nullptr;
}

}   // namespace

FILE* CAPTURE_OpenFile(const char* type, const char* extension) {
    if (capture_dir.empty()) {
        GFX_PrintLog("Please specify a capture directory");
        return nullptr;
    }
    DIR* dir = opendir(capture_dir.c_str());
    if (!dir) {
        // Only the last directory level is created; if its parent is missing, the second opendir
        // fails as well.
        mkdir(capture_dir.c_str(), 0700);
        dir = opendir(capture_dir.c_str());
    }
    if (!dir) {
        GFX_PrintLog("Can't open dir %s for capturing %s", capture_dir.c_str(), type);
        return nullptr;
    }
    // The program name is guest data: only letters, digits, '-' and '_' reach the file name.
    std::string prefix;
    for (const char* s = DOS_RunningProgramName; s && *s && prefix.size() < 15; ++s) {
        // std::isalnum is undefined for negative values, which a plain char above 7Fh can be.
        const unsigned char c = static_cast<unsigned char>(*s);
        prefix += (std::isalnum(c) || c == '-' || c == '_') ? static_cast<char>(std::tolower(c)) : '_';
    }
    prefix += '_';
    unsigned next = 0;
    const size_t ext_len = std::strlen(extension);
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        const size_t at = name.find(extension);
        if (at == std::string::npos || at + ext_len != name.size()) continue;
        name.resize(at);
        if (name.size() < prefix.size() || strncasecmp(name.c_str(), prefix.c_str(), prefix.size()) != 0) continue;
        const unsigned k = static_cast<unsigned>(std::strtoul(name.c_str() + prefix.size(), nullptr, 10));
        // Numbering goes on from the highest number in use and does not fill gaps: with 000 and
        // 004 present, the next file is 005.
        if (k >= next) next = k + 1;
    }
    closedir(dir);
    for (unsigned tries = 0; tries < 1000; ++tries, ++next) {
        char path[4096];
        std::snprintf(path, sizeof path, "%s%c%s%03u%s", capture_dir.c_str(), '/', prefix.c_str(), next, extension);
        // O_EXCL makes the check for an existing name and the creation one step, so a name taken
        // since the scan gives EEXIST and the loop tries the next number.
        const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            GFX_PrintLog("Failed to open %s for capturing %s", path, type);
            return nullptr;
        }
        FILE* f = fdopen(fd, "wb");
        if (!f) {
            // When fdopen fails the descriptor still belongs to this function.
            close(fd);
            GFX_PrintLog("Failed to open %s for capturing %s", path, type);
            return nullptr;
        }
        GFX_PrintLog("Capturing %s to %s", type, path);
        return f;
    }
    return nullptr;
}

void CAPTURE_ToggleWave(bool pressed) {
    if (!pressed) return;
    if (wave.file) FinishWave();
    else capture_state ^= CAPTURE_WAVE;
}

void CAPTURE_AddWave(uint32_t rate, uint64_t frames, const int16_t* data) {
    if (!(capture_state & CAPTURE_WAVE)) return;
    if (!wave.file) {
        wave.file = CAPTURE_OpenFile("Wave Output", ".wav");
        if (!wave.file) {
            // The bit is cleared so that a failed open is not tried again with each block of
            // audio.
            capture_state &= ~CAPTURE_WAVE;
            return;
        }
        // The first block fixes the rate for the whole file.
        wave.rate = rate;
        wave.bytes = 0;
        wave.used = 0;
        wave.failed = false;
        uint8_t h[44];
        WaveHeader(h);
        Write(wave.file, h, sizeof h, wave.failed);
    }
    for (uint64_t i = 0; i < frames && !wave.failed; ++i) {
        wave.buffer[2 * wave.used] = data[2 * i];
        wave.buffer[2 * wave.used + 1] = data[2 * i + 1];
        if (++wave.used == 16384) {
            if (Write(wave.file, wave.buffer, sizeof wave.buffer, wave.failed)) wave.bytes += sizeof wave.buffer;
            wave.used = 0;
        }
    }
    if (wave.failed) FinishWave();
}

void CAPTURE_ToggleRawMidi(bool pressed) {
    if (!pressed) return;
    if (midi.file) {
        FinishMidi();
        return;
    }
    capture_state ^= CAPTURE_MIDI;
    if (capture_state & CAPTURE_MIDI) {
        GFX_PrintLog("Preparing for raw midi capture, will start with first data.");
        midi.used = 0;
        midi.bytes = 0;
    } else {
        GFX_PrintLog("Stopped capturing raw midi before any data arrived.");
    }
}

void CAPTURE_AddMidi(bool sysex, uint64_t length, const uint8_t* data) {
    if (!(capture_state & CAPTURE_MIDI)) return;
    uint32_t delta = 0;
    if (!midi.file) {
        midi.file = CAPTURE_OpenFile("Raw Midi", ".mid");
        if (!midi.file) return;
        midi.used = 0;
        midi.bytes = 0;
        midi.failed = false;
        // Format 0, one track, 500 ticks per quarter note. At the MIDI default of 120 beats per
        // minute a quarter lasts 500 ms, so one tick is one millisecond and PIC_MsTicks
        // differences can be used as delta times.
        static const uint8_t header[22] = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1,
                                           500 >> 8, 500 & 0xFF, 'M', 'T', 'r', 'k', 0, 0, 0, 0};
        // Written around the buffer, so midi.bytes counts track data only.
        Write(midi.file, header, sizeof header, midi.failed);
    } else {
        delta = static_cast<uint32_t>(PIC_MsTicks - midi.last);
    }
    midi.last = PIC_MsTicks;
    MidiVarLen(delta);
    if (sysex) {
        // A file stores a system exclusive message as F0h, its length and then the bytes that
        // follow F0h, so data is taken to start after that byte.
        const uint8_t f0 = 0xF0;
        MidiBytes(&f0, 1);
        MidiVarLen(static_cast<uint32_t>(length));
    }
    MidiBytes(data, length);
    if (midi.failed) FinishMidi();
}

void CAPTURE_Create(Section* sec) {
    delete hardware;
    hardware = new HARDWARE(sec);
    sec->AddDestroyFunction(CAPTURE_Teardown, true);
}
