/*
 * Collects bytes in one process-wide stream state until a message or system exclusive block is
 * complete, then passes it to the current handler and to a running capture. Handlers link
 * themselves into a list when constructed; the MIDI module opens one of them and closes it again
 * when destroyed. Without an open handler the bytes are still assembled and captured. The OSS
 * handler wraps each MIDI byte in a four-byte record before writing it.
 */
#include "sound/midi.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/log.h"
#include "machine/config.h"
#include "machine/module.h"
#include "sound/capture.h"

namespace {

MidiHandler* handlers = nullptr;

// Counts the leading F0 and the closing F7. The OSS handler sizes its record buffer from it as
// well.
constexpr uint64_t SYSEX_SIZE = 1024;

struct MidiStream {
    uint64_t status = 0, length = 0, position = 0;
    uint8_t message[8] = {};
    // Kept apart from message, so that a realtime byte arriving in the middle of a message does
    // not overwrite the bytes gathered so far.
    uint8_t realtime = 0;
    uint8_t sysex[SYSEX_SIZE] = {};
    uint64_t used = 0;
    MidiHandler* handler = nullptr;
    bool available = false;
} midi;

// Only a sound driver's device (major 14) or a pseudo-terminal (136-143) may receive the
// records: the path is configuration, so anything else fails like a failed open.
bool AllowedDevice(const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return false;
    const unsigned m = major(st.st_rdev);
    return m == 14 || (m >= 136 && m <= 143);
}

class MidiHandler_oss final : public MidiHandler {
public:
    // The configuration is a path with an optional device number after the last comma:
    // "/dev/sequencer,2" opens /dev/sequencer and puts 2 into each record. An empty string selects
    // /dev/sequencer with device 0. A second open without CloseDevice fails.
    bool OpenDevice(const char* config) override {
        if (open_) return false;
        std::string path = config && *config ? std::string(config).substr(0, 511) : "/dev/sequencer";
        device_ = 0;
        const size_t comma = path.rfind(',');
        if (comma != std::string::npos) {
            device_ = static_cast<uint8_t>(std::strtoul(path.c_str() + comma + 1, nullptr, 10));
            path.resize(comma);
        }
        struct stat before{};
        if (stat(path.c_str(), &before) != 0 || !AllowedDevice(before)) return false;
        // O_NONBLOCK keeps a busy device from stalling the emulation, and O_NOCTTY keeps a
        // pseudo-terminal from becoming the controlling terminal of the process.
        const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        // The path may lead elsewhere by the time it is opened, so the check is repeated on the
        // descriptor itself, which must be the same device that stat saw.
        struct stat after{};
        if (fstat(fd, &after) != 0 || !AllowedDevice(after) || after.st_rdev != before.st_rdev) {
            close(fd);
            return false;
        }
        fd_ = fd;
        open_ = true;
        return true;
    }
    void CloseDevice() override {
        if (!open_) return;
        if (fd_ > 0) close(fd_);
        fd_ = -1;
        open_ = false;
    }
    void SendMessage(const uint8_t* message) override { Records(message, MIDI_MessageLength[message[0]]); }
    void SendSysex(const uint8_t* data, uint64_t length) override { Records(data, length); }
    const char* DeviceName() const override { return "oss"; }

private:
    // Four bytes go out for each MIDI byte, so buf holds exactly SYSEX_SIZE of them and longer
    // data is cut. A status whose table length is 0 writes nothing. The result of write is
    // ignored: what the device does not accept is lost.
    void Records(const uint8_t* data, uint64_t length) {
        if (!open_ || length == 0) return;
        uint8_t buf[SYSEX_SIZE * 4];
        if (length > SYSEX_SIZE) length = SYSEX_SIZE;
        for (uint64_t i = 0; i < length; ++i) {
            buf[4 * i] = 5;   // put a MIDI byte
            buf[4 * i + 1] = data[i];
            buf[4 * i + 2] = device_;
            buf[4 * i + 3] = 0;
        }
        [[maybe_unused]] const ssize_t n = write(fd_, buf, static_cast<size_t>(length * 4));
    }
    int fd_ = -1;
    uint8_t device_ = 0;
    bool open_ = false;
};

// Constructed before oss_handler, and each constructor links at the front, so the default search
// reaches the OSS device before this one. Its OpenDevice returns true, which ends the search.
MidiHandler base_handler;
MidiHandler_oss oss_handler;

class MIDI final : public Module_base {
public:
    // A named device is tried first. If it is missing or does not open, the search falls through
    // to the default one, which takes the first handler in list order that opens.
    explicit MIDI(Section* sec) : Module_base(sec) {
        auto* section = static_cast<Section_prop*>(sec);
        const std::string device = section->StringOf("mididevice");
        const std::string config = section->StringOf("midiconfig");
        midi.status = midi.length = midi.position = 0;
        midi.used = 0;
        if (strcasecmp(device.c_str(), "default") != 0) {
            for (MidiHandler* h = handlers; h; h = h->next) {
                if (strcasecmp(device.c_str(), h->DeviceName()) != 0) continue;
                if (h->OpenDevice(config.c_str())) {
                    Use(h);
                    return;
                }
                GFX_PrintLog("MIDI:Can't open device:%s with config:%s.", device.c_str(), config.c_str());
                break;
            }
            // Separates an unknown name from a device that was found but did not open, which has
            // been logged already.
            bool found = false;
            for (MidiHandler* h = handlers; h; h = h->next) found |= strcasecmp(device.c_str(), h->DeviceName()) == 0;
            if (!found) GFX_PrintLog("MIDI:Can't find device:%s, finding default handler.", device.c_str());
        }
        for (MidiHandler* h = handlers; h; h = h->next) {
            if (h->OpenDevice(config.c_str())) {
                Use(h);
                return;
            }
        }
    }
    ~MIDI() override {
        if (midi.available && midi.handler) midi.handler->CloseDevice();
        midi.handler = nullptr;
        midi.available = false;
    }

private:
    static void Use(MidiHandler* h) {
        midi.handler = h;
        midi.available = true;
        // The silent fallback is every machine's normal case: only a real device is logged.
        if (h != &base_handler) GFX_PrintLog("MIDI:Opened device:%s", h->DeviceName());
    }
};

MIDI* midi_module = nullptr;

void MIDI_Teardown(Section*) {
    delete midi_module;
    midi_module = nullptr;
}

// Lengths include the status byte. Entries left at 0, among them the data bytes, F0 and F7, start
// no fixed-length message in MIDI_SendByte.
constexpr auto LengthTable() {
    std::array<uint8_t, 256> t{};
    for (int i = 0x80; i <= 0xBF; ++i) t[i] = 3;
    for (int i = 0xC0; i <= 0xDF; ++i) t[i] = 2;
    for (int i = 0xE0; i <= 0xEF; ++i) t[i] = 3;
    t[0xF1] = 2;
    t[0xF2] = 3;
    t[0xF3] = 2;
    t[0xF6] = 1;
    t[0xF8] = 1;
    t[0xFA] = t[0xFB] = t[0xFC] = 1;
    t[0xFE] = 1;
    return t;
}

}   // namespace

const std::array<uint8_t, 256> MIDI_MessageLength = LengthTable();

MidiHandler::MidiHandler() {
    next = handlers;
    handlers = this;
}

// Also drops the stream's pointer, so that MIDI_SendByte cannot call a destroyed handler.
MidiHandler::~MidiHandler() {
    for (MidiHandler** link = &handlers; *link; link = &(*link)->next) {
        if (*link == this) {
            *link = next;
            break;
        }
    }
    if (midi.handler == this) {
        midi.handler = nullptr;
        midi.available = false;
    }
}

bool MidiHandler::OpenDevice(const char*) { return true; }

MidiHandler* MIDI_Handlers() { return handlers; }

bool MIDI_IsAvailable() { return midi.available; }

void MIDI_SendByte(uint8_t b) {
    MidiHandler* h = midi.handler;
    // Realtime bytes may fall between the bytes of another message, so they go straight to the
    // handler and leave status and position alone. The capture does not get them.
    if (b >= 0xF8) {
        midi.realtime = b;
        if (h) h->SendMessage(&midi.realtime);
        return;
    }
    if (midi.status == 0xF0) {
        if (!(b & 0x80)) {
            // Stops one byte early to keep room for the closing F7; further data bytes are
            // dropped.
            if (midi.used <= SYSEX_SIZE - 2) midi.sysex[midi.used++] = b;
            return;
        }
        // Any status byte ends the block, and F7 is stored whichever it was. A byte other than F7
        // then goes on below to start its own message.
        midi.sysex[midi.used++] = 0xF7;
        if (h) h->SendSysex(midi.sysex, midi.used);
        // The capture gets the block without its leading F0 but with the F7.
        if (capture_state.load() & CAPTURE_MIDI) CAPTURE_AddMidi(true, midi.used - 1, midi.sysex + 1);
    }
    if (b & 0x80) {
        midi.position = 0;
        midi.status = b;
        midi.length = MIDI_MessageLength[b];
        if (b == 0xF0) {
            midi.sysex[0] = 0xF0;
            midi.used = 1;
        }
    }
    // Drops data bytes that follow no usable status, and the F0 and F7 bytes themselves.
    if (midi.length == 0) return;
    midi.message[midi.position++] = b;
    if (midi.position >= midi.length) {
        if (capture_state.load() & CAPTURE_MIDI) CAPTURE_AddMidi(false, midi.length, midi.message);
        if (h) h->SendMessage(midi.message);
        // Keeps the status in message[0] for running status: after 90 3C 40, the bytes 3E 40 alone
        // complete a second message, 90 3E 40.
        midi.position = 1;
    }
}

void MIDI_Create(Section* sec) {
    // The old module must go first: its destructor clears the handler in use, and a handler still
    // open would refuse to open again.
    delete midi_module;
    midi_module = new MIDI(sec);
    sec->AddDestroyFunction(MIDI_Teardown, true);
}
