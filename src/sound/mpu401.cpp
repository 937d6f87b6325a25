/*
 * Emulates a MIDI interface card whose port handlers and timer callback all work on one shared
 * state, mpu. Commands enter through WriteCommand and data through WriteData; answers and requests
 * to the host go into a byte queue that ReadData empties. While playing, SequencerEvent counts
 * down the tracks, UpdateTrack sends a due event and marks a request, and EndOfInterrupt queues
 * one request at a time. Reading that request selects the track that the host's next data bytes
 * fill, and completing the event calls EndOfInterrupt again for the next request.
 */
#include "sound/mpu401.h"

#include <strings.h>

#include <bit>
#include <string>

#include "chipset/pic.h"
#include "chipset/ports.h"
#include "machine/config.h"
#include "machine/module.h"
#include "processor/cpu.h"
#include "sound/midi.h"

namespace {

constexpr uint32_t DATA_PORT = 0x330, COMMAND_PORT = 0x331;
constexpr uint32_t QUEUE_SIZE = 32;
constexpr uint8_t VALUE_SIZE = 8;
// Bit n of request_mask reaches the host as byte F0h + n: bits 0 to 7 are the tracks, bit 9 gives
// F9h, bit 12 FCh and bit 13 FDh.
constexpr uint16_t REQUEST_CONDUCTOR = 1u << 9, REQUEST_ALL_ENDED = 1u << 12, REQUEST_CLOCK = 1u << 13;

enum TrackType : uint32_t { TRACK_OVERFLOW = 0, TRACK_MARK = 1, TRACK_SYSTEM = 2, TRACK_MIDI = 3, TRACK_COMMAND = 4 };

// One track's next event. value[0] outlives the event, because a following event with running
// status reuses it as its status byte.
struct MpuTrack {
    int64_t counter = 0;   // ticks until the event is due
    uint8_t value[VALUE_SIZE] = {};
    uint8_t system_value = 0;
    uint8_t value_length = 0;
    uint8_t message_length = 0;
    TrackType type = TRACK_OVERFLOW;
};

struct Mpu401State {
    // The configured capability, which Reset keeps; mode is what is in force now, and command 3Fh
    // drops it to UART until the next Reset.
    bool intelligent = false;
    unsigned mode = 0;   // 0 UART, 1 intelligent
    uint8_t irq = 9;
    uint8_t queue[QUEUE_SIZE] = {};
    uint32_t queue_pos = 0, queue_used = 0;
    MpuTrack tracks[8];
    MpuTrack conductor_track;
    // conductor_set is only the host's choice; commands B8h and B9h copy it to conductor.
    // conductor_request routes incoming event bytes to the conductor instead of a track.
    bool conductor = false, conductor_set = false, conductor_request = false;
    // interrupt_pending freezes the track counters until the host has dealt with a request.
    // send_now marks an event with timing 0, sent as soon as it is complete. block_ack swallows
    // the next byte queued.
    bool playing = false, interrupt_pending = false, send_now = false, block_ack = false;
    bool direct_send = false, direct_system_send = false, direct_start = false;
    int data_state = 0;   // -1 ignore, 0 timing byte, 1 and 2 message bytes
    uint8_t command_byte = 0;
    uint8_t tmask = 0, cmask = 0, amask = 0;
    uint16_t channel_mask = 0, request_mask = 0;
    uint8_t channel = 0, previous_channel = 0;
    uint8_t tempo = 0, timebase = 0, relative_tempo = 0, tempo_graduation = 0;
    bool clock_to_host = false;
    uint8_t clock_rate = 0, clock_counter = 0;
    uint32_t message_position = 0, message_length = 0;
} mpu;

void WriteCommand(uint8_t c);
void WriteData(uint8_t v);
void SequencerEvent(uint64_t);

void ClearQueue() { mpu.queue_pos = mpu.queue_used = 0; }

// The IRQ is raised only when the queue goes from empty to filled, so several bytes queued
// together cause one interrupt. Bytes beyond 32 are dropped.
void QueueByte(uint8_t b) {
    if (mpu.block_ack) {
        mpu.block_ack = false;
        return;
    }
    if (mpu.queue_used == 0 && mpu.intelligent) {
        mpu.interrupt_pending = true;
        PIC_RaiseIRQ(mpu.irq);
    }
    if (mpu.queue_used < QUEUE_SIZE) mpu.queue[(mpu.queue_pos + mpu.queue_used++) % QUEUE_SIZE] = b;
}

// Stores stay inside the event's bytes however many the host sends.
void Store(MpuTrack& t, uint8_t index, uint8_t v) {
    if (index < VALUE_SIZE) t.value[index] = v;
}

void AllNotesOff() {
    for (uint8_t status = 0xB0; status <= 0xBE; ++status) {
        MIDI_SendByte(status);
        MIDI_SendByte(0x7B);
        MIDI_SendByte(0x00);
    }
}

// A tempo of 0 has no tick length: the sequencer then waits without a timer.
void QueueTick() {
    // With the reset values, 100 * 120 = 12000 ticks a minute, so one tick lasts 60000 / 12000 = 5
    // ms.
    const unsigned product = unsigned{mpu.tempo} * mpu.timebase;
    if (product) PIC_QueueEvent(SequencerEvent, 0, 60000.0f / static_cast<float>(product));
}

// Plays the track's due event and asks the host for the next one. An FCh mark takes the track out
// of amask, so it makes no further request; when it was the last active track and no conductor
// runs, the host is told that everything has ended.
void UpdateTrack(uint8_t n) {
    MpuTrack& t = mpu.tracks[n];
    const uint8_t bit = static_cast<uint8_t>(1u << n);
    if (t.type == TRACK_MIDI) {
        for (uint8_t i = 0; i < t.value_length && i < VALUE_SIZE; ++i) MIDI_SendByte(t.value[i]);
    } else if (t.type == TRACK_MARK && t.system_value == 0xFC) {
        MIDI_SendByte(0xFC);
        mpu.request_mask &= static_cast<uint16_t>(~bit);
        mpu.amask &= static_cast<uint8_t>(~bit);
    }
    if (mpu.amask & bit) {
        t.value_length = 0;
        t.type = TRACK_OVERFLOW;
        // A placeholder of 240 ticks, which stands until the host's timing byte replaces it.
        t.counter = 0xF0;
        mpu.request_mask |= bit;
    } else if (mpu.amask == 0 && !mpu.conductor) {
        mpu.request_mask |= REQUEST_ALL_ENDED;
    }
}

// Unlike UpdateTrack, this does not carry out the stored command: it only requests attention, and
// ReadData runs the command when the host reads F9h. A stored FCh ends the conductor instead.
void UpdateConductor() {
    MpuTrack& t = mpu.conductor_track;
    if (t.value[0] == 0xFC) {
        t.value[0] = 0;
        mpu.conductor = false;
        mpu.request_mask &= static_cast<uint16_t>(~REQUEST_CONDUCTOR);
        if (mpu.amask == 0) mpu.request_mask |= REQUEST_ALL_ENDED;
        return;
    }
    mpu.request_mask |= REQUEST_CONDUCTOR;
    t.value_length = 0;
    t.counter = 0xF0;
}

// Closes the request in progress and issues the next. An event with timing 0 must go out first,
// since sending it sets the request bit that may be picked below. If the queue is empty, QueueByte
// sets interrupt_pending again, so the counters stay frozen while requests follow one another.
void EndOfInterrupt() {
    if (mpu.send_now) {
        mpu.send_now = false;
        if (mpu.conductor_request) UpdateConductor();
        else UpdateTrack(mpu.channel);
    }
    mpu.interrupt_pending = false;
    if (!mpu.playing || mpu.request_mask == 0) return;
    // The lowest bit wins: a mask of 0204h queues F2h now and leaves F9h for the next call.
    const unsigned i = static_cast<unsigned>(std::countr_zero(mpu.request_mask));
    mpu.request_mask &= static_cast<uint16_t>(~(1u << i));
    QueueByte(static_cast<uint8_t>(0xF0 + i));
}

// A counter of 0 falls to -1 on the first tick, so each active track requests its first event
// straight away. The value bytes are left as they were.
void ClearTracks() {
    for (MpuTrack& t : mpu.tracks) {
        t.counter = 0;
        t.type = TRACK_OVERFLOW;
    }
    mpu.conductor_track.counter = 0;
    mpu.conductor_track.type = TRACK_OVERFLOW;
}

void Reset() {
    PIC_LowerIRQ(mpu.irq);
    mpu.direct_send = mpu.direct_system_send = mpu.direct_start = false;
    mpu.conductor = mpu.conductor_request = mpu.conductor_set = mpu.playing = false;
    mpu.mode = mpu.intelligent ? 1 : 0;
    mpu.interrupt_pending = false;
    mpu.cmask = 0xFF;
    mpu.amask = mpu.tmask = 0;
    mpu.channel_mask = 0xFFFF;
    mpu.data_state = 0;
    mpu.command_byte = 0;
    mpu.block_ack = false;
    mpu.tempo = 100;
    mpu.timebase = 120;
    mpu.relative_tempo = 40;
    mpu.tempo_graduation = 0;
    mpu.clock_to_host = false;
    mpu.clock_rate = 60;
    mpu.clock_counter = 0;
    // Emptying the queue here makes the acknowledge that WriteCommand adds after a reset the first
    // byte the host reads.
    ClearQueue();
    mpu.request_mask = 0;
    ClearTracks();
}

void WriteCommand(uint8_t c) {
    if (c <= 0x2F) {
        // The low two bits choose a MIDI real-time message (stop, start, continue) and bits 2 and
        // 3 control the sequencer. Command 0Ah, for example, sends FAh and starts playing.
        static constexpr uint8_t kRealTime[4] = {0, 0xFC, 0xFA, 0xFB};
        if (c & 3) MIDI_SendByte(kRealTime[c & 3]);
        if ((c & 0x0C) == 0x04) {
            PIC_CancelHandlerEvents(SequencerEvent);
            mpu.playing = false;
            AllNotesOff();
        } else if ((c & 0x0C) == 0x08) {
            mpu.playing = true;
            PIC_CancelHandlerEvents(SequencerEvent);
            QueueTick();
            ClearQueue();
        }
    } else if (c >= 0xA0 && c <= 0xA7) {
        if (mpu.cmask & (1u << (c & 7))) QueueByte(static_cast<uint8_t>(mpu.tracks[c & 7].counter));
    } else if (c >= 0xC2 && c <= 0xC8) {
        // C2h gives 48 ticks a beat, C5h 120 and C8h 192.
        mpu.timebase = static_cast<uint8_t>(48 + 24 * (c - 0xC2));
    } else if (c >= 0xD0 && c <= 0xD7) {
        // The direct message borrows the channel number; DirectSend puts the saved one back when
        // the message ends, so an event in progress finds its track again.
        mpu.previous_channel = mpu.channel;
        mpu.channel = c & 7;
        mpu.direct_send = true;
        mpu.direct_system_send = false;
        mpu.direct_start = true;
    } else {
        switch (c) {
        case 0x3F: mpu.mode = 0; break;
        case 0x8E: mpu.conductor_set = false; break;
        case 0x8F: mpu.conductor_set = true; break;
        case 0x94: mpu.clock_to_host = false; break;
        case 0x95: mpu.clock_to_host = true; break;
        case 0xAB:
        case 0xAC:
        case 0xAD:
        case 0xAF: {
            // These queries acknowledge first and then give their value, so they return before the
            // common acknowledge below.
            QueueByte(0xFE);
            QueueByte(c == 0xAB ? 0x00 : c == 0xAC ? 0x15 : c == 0xAD ? 0x01 : mpu.tempo);
            return;
        }
        case 0xB1: mpu.relative_tempo = 40; break;
        case 0xB8:
        case 0xB9:
            AllNotesOff();
            ClearTracks();
            mpu.conductor = mpu.conductor_set;
            if (!mpu.conductor_set) mpu.conductor_request = false;
            mpu.amask = mpu.tmask;
            mpu.request_mask = 0;
            // Holds the sequencer still until the host reads the acknowledge, when ReadData calls
            // EndOfInterrupt.
            mpu.interrupt_pending = true;
            break;
        case 0xDF:
            mpu.direct_system_send = true;
            mpu.direct_send = false;
            mpu.direct_start = true;
            break;
        case 0xE0: case 0xE1: case 0xE2: case 0xE4: case 0xE6: case 0xE7:
        case 0xEC: case 0xED: case 0xEE: case 0xEF:
            // The command takes a parameter: the next byte given to WriteData is used as its
            // value.
            mpu.command_byte = c;
            break;
        case 0xFF:
            // The answer is due at once: end the CPU slice soon.
            if (cycles_left_slice > 5) {
                // The cycles cut from the slice are banked, not lost: with 100 left, 95 move to
                // cycles_banked.
                cycles_banked += cycles_left_slice - 5;
                cycles_left_slice = 5;
            }
            Reset();
            break;
        default: break;
        }
    }
    QueueByte(0xFE);
}

// Passes one MIDI message straight to the output, its length set by the first byte. For 90h 3Ch
// 40h the length is 3, and the third byte ends direct mode and restores the selected track.
void DirectSend(uint8_t v) {
    MpuTrack& t = mpu.tracks[mpu.channel];
    if (mpu.direct_start) {
        mpu.direct_start = false;
        mpu.message_position = 0;
        switch (v & 0xF0) {
        case 0x80: case 0x90: case 0xA0: case 0xB0: case 0xE0:
            mpu.message_length = 3;
            t.value[0] = v;
            break;
        case 0xC0: case 0xD0:
            mpu.message_length = 2;
            t.value[0] = v;
            break;
        case 0xF0:
            mpu.direct_send = false;
            mpu.channel = mpu.previous_channel;
            return;
        default:   // running status
            // The status byte was omitted, so the track's last one is sent ahead of the data byte.
            // message_length still holds the length from the previous direct message.
            MIDI_SendByte(t.value[0]);
            ++mpu.message_position;
            break;
        }
    }
    if (mpu.message_position < mpu.message_length) {
        MIDI_SendByte(v);
        ++mpu.message_position;
    }
    if (mpu.message_position >= mpu.message_length) {
        mpu.direct_send = false;
        mpu.channel = mpu.previous_channel;
    }
}

void DirectSystemSend(uint8_t v) {
    if (v == 0xF7) {
        MIDI_SendByte(v);
        mpu.direct_system_send = false;
        return;
    }
    if (mpu.direct_start) {
        mpu.direct_start = false;
        mpu.message_position = 0;
        // Length 0 means open-ended, as for system exclusive data, which runs until F7h arrives.
        mpu.message_length = v == 0xF2 ? 3 : v == 0xF3 ? 2 : v == 0xF6 ? 1 : 0;
    }
    if (mpu.message_length == 0 || mpu.message_position < mpu.message_length) {
        MIDI_SendByte(v);
        ++mpu.message_position;
    }
    if (mpu.message_length && mpu.message_position >= mpu.message_length) mpu.direct_system_send = false;
}

// A timing byte starts an event; one at F0h or above answers the request with nothing.
bool TimingByte(MpuTrack& t, uint8_t v) {
    t.value_length = 0;
    if (v >= 0xF0) {
        // The track keeps its 240-tick placeholder and will ask again when that runs out.
        mpu.data_state = -1;
        EndOfInterrupt();
        return false;
    }
    mpu.data_state = 1;
    t.counter = v;
    // Timing 0 cannot wait for a tick, so EndOfInterrupt sends the event once its bytes are in.
    mpu.send_now = v == 0;
    return true;
}

// A complete event takes no more bytes until the next request.
void EventComplete() {
    mpu.data_state = -1;
    EndOfInterrupt();
}

// Collects a timing byte and one command for ReadData to run later. Commands E0h to EFh need a
// parameter, so they wait for a second byte; F8h and F9h leave no command to run.
void ConductorData(uint8_t v) {
    MpuTrack& t = mpu.conductor_track;
    switch (mpu.data_state) {
    case 0:
        TimingByte(t, v);
        break;
    case 1:
        t.type = v == 0xF8 || v == 0xF9 ? TRACK_OVERFLOW : TRACK_COMMAND;
        Store(t, t.value_length++, v);
        if (v >= 0xE0 && v <= 0xEF) mpu.data_state = 2;
        else EventComplete();
        break;
    case 2:
        Store(t, t.value_length++, v);
        EventComplete();
        break;
    default: break;
    }
}

void TrackData(uint8_t v) {
    MpuTrack& t = mpu.tracks[mpu.channel];
    if (mpu.data_state == 0) {
        TimingByte(t, v);
        return;
    }
    if (mpu.data_state != 1) return;
    const bool first = t.value_length == 0;
    ++t.value_length;
    if (first) {
        switch (v & 0xF0) {
        case 0x80: case 0x90: case 0xA0: case 0xB0: case 0xE0:
            t.type = TRACK_MIDI;
            t.message_length = 3;
            break;
        case 0xC0: case 0xD0:
            t.type = TRACK_MIDI;
            t.message_length = 2;
            break;
        case 0xF0:
            t.type = v < 0xF8 ? TRACK_SYSTEM : TRACK_MARK;
            t.system_value = v;
            t.message_length = 1;
            break;
        default:   // running status: the status byte before stays at the start
            // Length 2 counts the kept status byte. After 90h 3Ch 40h, a next event of 3Eh 40h
            // stores 3Eh in value[1] and 40h in value[2], and completes at the earlier
            // message_length of 3.
            t.value_length = 2;
            t.type = TRACK_MIDI;
            break;
        }
    }
    // Bytes from F0h up live in system_value alone, so they do not overwrite the status byte that
    // running status needs.
    if (!(first && v >= 0xF0)) Store(t, static_cast<uint8_t>(t.value_length - 1), v);
    // At or past the length: a running status after a one-byte event is complete at once.
    if (t.value_length >= t.message_length) EventComplete();
}

// The order of the checks decides who gets the byte: UART output, then a waiting command
// parameter, then a direct message, then the conductor or the selected track. ReadData relies on
// the parameter coming before the conductor.
void WriteData(uint8_t v) {
    if (mpu.mode == 0) {
        MIDI_SendByte(v);
        return;
    }
    if (mpu.command_byte) {
        switch (mpu.command_byte) {
        case 0xE0: mpu.tempo = v; break;
        case 0xE7: mpu.clock_rate = v >> 2; break;
        case 0xEC: mpu.tmask = v; break;
        case 0xED: mpu.cmask = v; break;
        case 0xEE: mpu.channel_mask = static_cast<uint16_t>((mpu.channel_mask & 0xFF00) | v); break;
        case 0xEF: mpu.channel_mask = static_cast<uint16_t>((mpu.channel_mask & 0x00FF) | v << 8); break;
        default: break;
        }
        mpu.command_byte = 0;
        return;
    }
    if (mpu.direct_send) DirectSend(v);
    else if (mpu.direct_system_send) DirectSystemSend(v);
    else if (mpu.conductor_request) ConductorData(v);
    else TrackData(v);
}

// Reading a request byte also acts on it. F0h to F7h and F9h open an event and leave the request
// pending until its bytes arrive; FCh, FDh and FEh need no reply, so they finish it at once. An
// empty queue reads as FEh.
uint8_t ReadData() {
    uint8_t b = 0xFE;
    if (mpu.queue_used) {
        b = mpu.queue[mpu.queue_pos];
        mpu.queue_pos = (mpu.queue_pos + 1) % QUEUE_SIZE;
        --mpu.queue_used;
    }
    if (!mpu.intelligent) return b;
    if (mpu.queue_used == 0) PIC_LowerIRQ(mpu.irq);
    if (b >= 0xF0 && b <= 0xF7) {
        mpu.channel = b & 7;
        mpu.data_state = 0;
        mpu.conductor_request = false;
    } else if (b == 0xF9) {
        mpu.data_state = 0;
        mpu.conductor_request = true;
        MpuTrack& t = mpu.conductor_track;
        if (t.type != TRACK_OVERFLOW) {
            // The conductor's stored command runs now, its acknowledge swallowed.
            mpu.block_ack = true;
            // If the command wants a parameter, it sets command_byte, and the stored second byte
            // is then fed in as if the host had written it.
            WriteCommand(t.value[0]);
            if (mpu.command_byte) WriteData(t.value[1]);
            t.type = TRACK_OVERFLOW;
        }
    } else if (b == 0xFC || b == 0xFD || b == 0xFE) {
        mpu.data_state = -1;
        EndOfInterrupt();
    }
    return b;
}

// One sequencer tick. In UART mode it returns without queuing another, which stops the timer; with
// a request pending the timer goes on but nothing counts down.
void SequencerEvent(uint64_t) {
    if (mpu.mode == 0) return;
    if (!mpu.interrupt_pending) {
        for (uint8_t i = 0; i < 8; ++i) {
            if (!(mpu.amask & (1u << i))) continue;
            // A timing byte of 5 makes the event due on the fifth tick.
            if (--mpu.tracks[i].counter <= 0) UpdateTrack(i);
        }
        if (mpu.conductor && --mpu.conductor_track.counter <= 0) UpdateConductor();
        if (mpu.clock_to_host && ++mpu.clock_counter >= mpu.clock_rate) {
            mpu.clock_counter = 0;
            mpu.request_mask |= REQUEST_CLOCK;
        }
        if (!mpu.interrupt_pending && mpu.request_mask) EndOfInterrupt();
    }
    // Cancelling first keeps a single tick queued.
    PIC_CancelHandlerEvents(SequencerEvent);
    QueueTick();
}

uint32_t ReadDataPort(uint32_t, uint32_t) { return ReadData(); }
// Bit 7 set means no data is waiting, so the port reads BFh when the queue is empty and 3Fh
// otherwise. Bit 6 stays clear: the card accepts a write at any time.
uint32_t ReadStatusPort(uint32_t, uint32_t) { return 0x3F | (mpu.queue_used == 0 ? 0x80 : 0); }
void WriteDataPort(uint32_t, uint32_t value, uint32_t) { WriteData(static_cast<uint8_t>(value)); }
void WriteCommandPort(uint32_t, uint32_t value, uint32_t) { WriteCommand(static_cast<uint8_t>(value)); }

class MPU401 final : public Module_base {
public:
    explicit MPU401(Section* sec) : Module_base(sec) {
        const std::string kind = static_cast<Section_prop*>(sec)->StringOf("mpu401");
        // Cleared before the early returns, so MPU401_View shows no old state when the card is not
        // installed.
        mpu = Mpu401State{};
        if (!strcasecmp(kind.c_str(), "none") || !strcasecmp(kind.c_str(), "off") || !strcasecmp(kind.c_str(), "false"))
            return;
        if (!MIDI_IsAvailable()) return;
        write_data_.Install(DATA_PORT, WriteDataPort, IO_WIDTH_BYTE);
        write_command_.Install(COMMAND_PORT, WriteCommandPort, IO_WIDTH_BYTE);
        read_data_.Install(DATA_PORT, ReadDataPort, IO_WIDTH_BYTE);
        read_status_.Install(COMMAND_PORT, ReadStatusPort, IO_WIDTH_BYTE);
        installed_ = true;
        if (strcasecmp(kind.c_str(), "uart") != 0) {
            mpu.intelligent = true;
            PIC_MaskIRQ(mpu.irq, false);
            Reset();
        }
    }
    ~MPU401() override {
        if (!installed_) return;
        PIC_CancelHandlerEvents(SequencerEvent);
        if (mpu.intelligent) PIC_MaskIRQ(mpu.irq, true);
        write_data_.Uninstall();
        write_command_.Uninstall();
        read_data_.Uninstall();
        read_status_.Uninstall();
    }
    bool installed() const { return installed_; }

private:
    IO_readHandler read_data_, read_status_;
    IO_writeHandler write_data_, write_command_;
    bool installed_ = false;
};

MPU401* mpu_module = nullptr;

void MPU401_Teardown(Section*) {
    delete mpu_module;
    mpu_module = nullptr;
}

}   // namespace

void MPU401_Create(Section* sec) {
    // The old module must go before the new one is built: its destructor uses mpu.intelligent and
    // mpu.irq, which the new constructor overwrites.
    delete mpu_module;
    mpu_module = new MPU401(sec);
    sec->AddDestroyFunction(MPU401_Teardown, true);
}

Mpu401View MPU401_View() {
    Mpu401View v{};
    v.installed = mpu_module && mpu_module->installed();
    v.mode = mpu.mode;
    v.data_state = mpu.data_state;
    for (int i = 0; i < 8; ++i) v.value_length[i] = mpu.tracks[i].value_length;
    v.playing = mpu.playing;
    v.interrupt_pending = mpu.interrupt_pending;
    v.queued = static_cast<uint8_t>(mpu.queue_used);
    return v;
}
