/*
 * Emulates a Sound Blaster card: its DSP, mixer chip, DMA playback and interrupts, with the card
 * state held in the global sb. Port writes gather a command and its parameters until
 * SBLASTER_DspCommand can run them, and replies wait in a small ring that the guest reads back. A
 * playback command only prepares a block in SBLASTER_SetupDma; the DMA channel's unmask notice
 * starts it. SBLASTER_DmaTransfer, called from mixer rendering, a timed event or a mask notice,
 * then moves data to the sound channel and raises the interrupt when the block ends. On cards
 * before the SB16 with the speaker off, timed steps read and drop the data instead, so blocks
 * still end.
 */
#include "sound/sblaster.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "chipset/dma.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "cmdshell/shell.h"
#include "frontend/log.h"
#include "machine/config.h"
#include "machine/machine.h"
#include "machine/module.h"
#include "sound/adlib.h"
#include "sound/cms.h"
#include "sound/midi.h"
#include "sound/mixer.h"

// Port handlers, timed events, DMA notices and the render callback carry no card pointer, so they
// reach the card through this one object. The constructor resets it as a whole.
SoundBlasterState sb;
// Last byte written to port 388h in the OPL modes None and Cms, where the constructor installs
// SBLASTER_OplLatchWrite there.
uint8_t AdlibCommandLatch = 0;

namespace {

constexpr uint64_t MIN_RATE = 4000;   // 41h/42h: lower rates would make the 3 ms minimum 0

bool IsSb16() { return sb.type == SbType::Sb16; }

// The flag belongs to the caller, so each caller's message has its own single showing.
void LogOnce(bool& logged, const char* text) {
    if (logged) return;
    logged = true;
    GFX_PrintLog("%s", text);
}

// ---- DSP basics ----

void RaiseIrq8() {
    // While the flag is set, further block ends raise nothing new. A read of base+0Eh, a DSP reset
    // or a new DMA set-up clears it.
    if (sb.irq8_pending) return;
    sb.irq8_pending = true;
    PIC_RaiseIRQ(static_cast<uint32_t>(sb.irq));
}

// Uses the same interrupt line as RaiseIrq8 but its own flag, which a read of base+0Fh clears.
// Mixer register 82h shows the guest which of the two is pending.
void RaiseIrq16() {
    if (sb.irq16_pending) return;
    sb.irq16_pending = true;
    PIC_RaiseIRQ(static_cast<uint32_t>(sb.irq));
}

void SBLASTER_RaiseIrq8Event(uint64_t) { RaiseIrq8(); }

// Set while the mixer renders the channel, which is then already mixed up to now.
bool rendering = false;

// Catches the channel up before changing the mode, so the time already passed is rendered under
// the old mode. During a render that step is skipped, as the render is itself the catch-up.
void SBLASTER_SetDspMode(DspMode m) {
    if (m == sb.dsp_mode) return;
    if (sb.channel && !rendering) sb.channel->CatchUp();
    sb.dsp_mode = m;
}

void ClearQueue() { sb.queue_pos = sb.queue_used = 0; }

void SBLASTER_DspAddData(uint8_t v) {
    // A full ring drops the new byte and keeps the older unread ones.
    if (sb.queue_used >= SB_QUEUE) return;
    sb.queue[(sb.queue_pos + sb.queue_used) % SB_QUEUE] = v;
    ++sb.queue_used;
}

// Replaces whatever the guest has not read yet. Commands that must append to earlier answers call
// SBLASTER_DspAddData directly.
void Answer(std::initializer_list<uint8_t> bytes) {
    ClearQueue();
    for (uint8_t b : bytes) SBLASTER_DspAddData(b);
}

// Runs 0.02 ms after the guest releases the reset line. The byte AAh is the sign a guest waits
// for, and state 2 lets base+0Ch report ready again.
void SBLASTER_DspFinishReset(uint64_t) {
    ClearQueue();
    SBLASTER_DspAddData(0xAA);
    sb.dsp_state = 2;
}

// ---- DMA ----

void SBLASTER_DmaEvent(uint64_t units);
void SBLASTER_DmaSilentEvent(uint64_t units);
void SBLASTER_DmaNotify(Dma8237Channel* channel, DMA_Notice notice);
void SBLASTER_InputNotify(Dma8237Channel* channel, DMA_Notice notice);
void SBLASTER_E2Notify(Dma8237Channel* channel, DMA_Notice notice);

// Another device may have put its own procedure on the channel since; LeaveChannel must then leave
// it in place.
bool OwnNotify(const Dma8237Channel* c) {
    return c->notify == SBLASTER_DmaNotify || c->notify == SBLASTER_InputNotify || c->notify == SBLASTER_E2Notify;
}

// A channel the card no longer uses keeps no procedure of ours.
void LeaveChannel(Dma8237Channel* next) {
    if (sb.dma && sb.dma != next && OwnNotify(sb.dma)) sb.dma->RemoveNotify();
    sb.dma = next;
}

// LeaveChannel runs first, so the previous channel is released and sb.dma already names c when the
// new procedure can be called.
void InstallNotify(Dma8237Channel* c, DMA_NotifyProc proc) {
    LeaveChannel(c);
    c->InstallNotify(proc);
}

void CancelDmaEvents() {
    PIC_CancelHandlerEvents(SBLASTER_DmaEvent);
    PIC_CancelHandlerEvents(SBLASTER_DmaSilentEvent);
}

bool Is16Bit(SbDmaMode m) { return m == SbDmaMode::Pcm16 || m == SbDmaMode::Pcm16Aliased; }

void RaiseBlockEnd(SbDmaMode m) {
    if (Is16Bit(m)) RaiseIrq16();
    else RaiseIrq8();
}

// DMA units per sample in fixed point, with 16384 standing for one. A byte of 2-bit ADPCM makes
// four samples, so 16384 / 4 = 4096; three samples per byte give 5461. 16-bit samples sent through
// an 8-bit channel take two byte units each, hence 32768.
uint64_t MultiplierOf(SbDmaMode m) {
    switch (m) {
    case SbDmaMode::Adpcm2: return 4096;
    case SbDmaMode::Adpcm3: return 5461;
    case SbDmaMode::Adpcm4: return 8192;
    case SbDmaMode::Pcm8:
    case SbDmaMode::Pcm16: return 16384;
    case SbDmaMode::Pcm16Aliased: return 32768;
    default: return 0;
    }
}

// From the frame rate the channel plays, so that a rate halved for stereo by the mixer bit
// counts its bytes at the programmed rate.
void RecomputeSpeed() {
    // Mono 8-bit sound at 22050 Hz has multiplier 16384, which gives 22050 units per second and a
    // minimum of 22050 * 3 / 1000 = 66 units, the amount for about 3 ms.
    sb.units_per_second = (sb.multiplier * sb.frame_rate) >> 14;
    sb.minimum = sb.units_per_second * 3 / 1000;
}

// Before any speed is set the delay is 0, which avoids a division by zero.
float DelayMs(uint64_t units) {
    return sb.units_per_second ? static_cast<float>(units) * 1000.0f / static_cast<float>(sb.units_per_second) : 0.0f;
}

// Leaves the block ready but not running: the mode stays DmaMasked until SBLASTER_DmaNotify hears
// that the channel is unmasked. The caller must have set total, sign, autoinit and, through
// LeaveChannel, sb.dma.
void SBLASTER_SetupDma(SbDmaMode m, uint64_t rate, bool stereo) {
    sb.dsp_mode = DspMode::DmaMasked;
    // The mode is already DmaMasked here, so this catch-up pads silence rather than reading
    // through sb.dma, which may name the new channel by now. It also has to come before SetRate,
    // so the elapsed time is rendered at the old rate.
    if (sb.channel) sb.channel->CatchUp();
    sb.remaining = sb.total;
    sb.dma_mode = m;
    sb.stereo = stereo;
    sb.irq8_pending = sb.irq16_pending = false;
    if (m == SbDmaMode::None || static_cast<uint32_t>(m) > 6) return;
    // A stereo frame needs twice the units: 16-bit stereo on an 8-bit channel comes to 65536, or
    // four bytes per frame.
    sb.multiplier = MultiplierOf(m) * (stereo ? 2 : 1);
    sb.frame_rate = rate;
    RecomputeSpeed();
    if (sb.channel) sb.channel->SetRate(static_cast<uint32_t>(rate));
    // A pending event carries a unit count that belongs to the previous block.
    PIC_CancelHandlerEvents(SBLASTER_DmaEvent);
    // Installed last, when every field that the unmask notice relies on has been set.
    InstallNotify(sb.dma, SBLASTER_DmaNotify);
}

// The 8-bit channel of a command, or none (logged once): such commands are then ignored.
Dma8237Channel* Channel8() {
    static bool logged = false;
    // FFh means that no 8-bit channel is selected, either by the configuration or by mixer
    // register 81h.
    Dma8237Channel* c = sb.dma8 == 0xFF ? nullptr : DMA_Channel(sb.dma8);
    if (!c) LogOnce(logged, "SB:DMA command without an 8-bit DMA channel ignored");
    return c;
}

// Starts the commands whose speed comes from sb.rate and whose stereo comes from the mixer bit. A
// single-cycle block takes its length from the command, low byte first: FFh 07h gives 1 + 255 +
// 1792 = 2048. An auto-init block keeps the total set earlier, normally by 48h.
void SBLASTER_StartDma(SbDmaMode m, bool autoinit, bool sign, Dma8237Channel* c) {
    sb.autoinit = autoinit;
    sb.sign = sign;
    if (!autoinit) sb.total = 1 + sb.params[0] + 256u * sb.params[1];
    LeaveChannel(c);
    // In stereo the programmed rate counts bytes for both sides, so 22222 becomes 11111 frames per
    // second of two bytes each.
    SBLASTER_SetupDma(m, sb.mixer_stereo ? sb.rate / 2 : sb.rate, sb.mixer_stereo);
}

// With reference set, the block's first byte is the ADPCM start value and not sound. The flag is
// set only once a channel is found, so an ignored command does not leave it behind for a later
// block.
void StartDma8(SbDmaMode m, bool autoinit, bool sign, bool reference) {
    Dma8237Channel* c = Channel8();
    if (!c) return;
    if (reference) sb.reference_pending = true;
    SBLASTER_StartDma(m, autoinit, sign, c);
}

// The next 3 ms of a block played with the speaker off; at least one unit, so it always ends.
void QueueSilentStep() {
    // The event receives the same count that its delay is computed from, so data is consumed at
    // the programmed speed.
    const uint64_t n = std::max<uint64_t>(1, std::min(sb.remaining, sb.minimum));
    PIC_QueueEvent(SBLASTER_DmaSilentEvent, n, DelayMs(n));
}

// An enabled channel gets its data when the mixer renders it, so a timed event is needed only for
// a block shorter than about 3 ms, whose interrupt should not wait for the next render. The SB16
// plays whatever the speaker flag says.
void SBLASTER_ScheduleDma() {
    if (sb.remaining == 0) return;
    if (sb.speaker || IsSb16()) {
        if (sb.remaining < sb.minimum) PIC_QueueEvent(SBLASTER_DmaEvent, sb.remaining, DelayMs(sb.remaining));
    } else {
        // A disabled channel is not rendered, so timed steps have to carry the block to its end.
        QueueSilentStep();
    }
}

// Bytes of one DMA unit and of one frame of the current transfer.
uint64_t UnitBytes() { return sb.dma_mode == SbDmaMode::Pcm16 ? 2 : 1; }
// Pcm16Aliased moves single bytes but still builds 16-bit samples, so its unit is 1 byte while its
// frame is 2 or 4. That is why ReadPcm works with both sizes.
uint64_t FrameBytes() { return (Is16Bit(sb.dma_mode) ? 2 : 1) * (sb.stereo ? 2 : 1); }

// In stereo, frames counts left and right pairs, not single samples. The format comes from
// sb.stereo and sb.sign at the time of the call, so a change of the mixer's stereo bit takes
// effect within a running block.
void AddFrames(bool wide, uint64_t frames, const uint8_t* data) {
    SoundChannel* ch = sb.channel;
    if (!wide) {
        if (sb.stereo) {
            if (sb.sign) ch->AddStereoS8(frames, reinterpret_cast<const int8_t*>(data));
            else ch->AddStereoU8(frames, data);
        } else {
            if (sb.sign) ch->AddMonoS8(frames, reinterpret_cast<const int8_t*>(data));
            else ch->AddMonoU8(frames, data);
        }
    } else {
        if (sb.stereo) {
            if (sb.sign) ch->AddStereoS16(frames, reinterpret_cast<const int16_t*>(data));
            else ch->AddStereoU16(frames, reinterpret_cast<const uint16_t*>(data));
        } else {
            if (sb.sign) ch->AddMonoS16(frames, reinterpret_cast<const int16_t*>(data));
            else ch->AddMonoU16(frames, reinterpret_cast<const uint16_t*>(data));
        }
    }
}

// One read of at most the buffer: PCM keeps a partial frame for the next read.
uint64_t ReadPcm(uint64_t units) {
    const uint64_t unit = UnitBytes(), frame = FrameBytes();
    // The new data goes in behind the kept bytes, so the read is limited to the room left after
    // them.
    units = std::min(units, (SB_DMA_BUFFER - sb.leftover) / unit);
    const uint64_t read = sb.dma->ReadMemory(units, sb.buffer + sb.leftover);
    const uint64_t bytes = sb.leftover + read * unit;
    const uint64_t frames = bytes / frame;
    if (frames) AddFrames(Is16Bit(sb.dma_mode), frames, sb.buffer);
    // With 4-byte frames held in byte units, a read of 10 bytes plays 2 frames and leaves 2 bytes.
    // They move to the front, and the next read continues at offset 2. Without this the sides or
    // the halves of a sample would swap.
    sb.leftover = bytes - frames * frame;
    if (sb.leftover) std::memmove(sb.buffer, sb.buffer + frames * frame, sb.leftover);
    return read;
}

// The returned count includes the reference byte, because that byte is part of the block's length
// although it makes no sample.
uint64_t ReadAdpcm(uint64_t units, AdpcmKind kind) {
    const uint64_t read = sb.dma->ReadMemory(std::min<uint64_t>(units, SB_DMA_BUFFER), sb.buffer);
    uint64_t first = 0;
    // A masked channel may deliver nothing; the reference then stays pending until a first byte
    // arrives.
    if (read && sb.reference_pending) {
        sb.adpcm_reference = sb.buffer[0];
        sb.adpcm_step = 0;
        sb.reference_pending = false;
        first = 1;
    }
    // 2-bit ADPCM is the widest expansion, with four samples from each byte, so a full buffer
    // needs four times its size in the scratch area.
    static_assert(SB_DMA_BUFFER * 4 <= MIXER_SCRATCH_BYTES);
    const uint64_t samples = SBLASTER_DecodeAdpcm(kind, sb.buffer + first, read - first, MIXER_Scratch,
                                                  sb.adpcm_reference, sb.adpcm_step);
    if (samples) sb.channel->AddMonoU8(samples, MIXER_Scratch);
    return read;
}

// take_rest: a single-cycle block's last 3 ms go at once (timed events and masking); rendering
// passes false and pulls only what the mixer asks, so the block ends when its data has played.
void SBLASTER_DmaTransfer(uint64_t size, bool take_rest = true) {
    static bool logged = false;
    static bool busy = false;
    // The catch-up at a mode change renders the channel; that render reads nothing more.
    if (busy) return;
    // The destructor clears the flag on each way out of the function, including the early returns
    // below.
    struct Busy {
        Busy() { busy = true; }
        ~Busy() { busy = false; }
    } hold;
    // With a minimum of 66, a timed request that finds 66 or fewer units left takes them all and
    // ends the block now.
    if (take_rest && !sb.autoinit && sb.remaining <= sb.minimum) size = sb.remaining;
    size = std::min(size, sb.remaining);   // never more than the block
    if (!sb.dma || !sb.channel) return;
    // Large requests (high rates, masking, long mixer asks) go through the buffer in pieces; an
    // empty block (auto-init of total 0) still ends once.
    for (;;) {
        uint64_t read;
        switch (sb.dma_mode) {
        case SbDmaMode::Pcm8:
        case SbDmaMode::Pcm16:
        case SbDmaMode::Pcm16Aliased: read = ReadPcm(size); break;
        case SbDmaMode::Adpcm2: read = ReadAdpcm(size, AdpcmKind::Bits2); break;
        case SbDmaMode::Adpcm3: read = ReadAdpcm(size, AdpcmKind::Bits26); break;
        case SbDmaMode::Adpcm4: read = ReadAdpcm(size, AdpcmKind::Bits4); break;
        default:
            if (!logged) {
                logged = true;
                GFX_PrintLog("Unhandled dma mode %d", static_cast<int>(sb.dma_mode));
            }
            SBLASTER_SetDspMode(DspMode::None);
            return;
        }
        // Counts what the channel delivered, not what was asked for, so a masked channel leaves
        // the block where it stands.
        sb.remaining -= read;
        size -= read;
        if (sb.remaining == 0) {
            // An event still queued for the finished block would otherwise take data from the next
            // one.
            PIC_CancelHandlerEvents(SBLASTER_DmaEvent);
            // Kept because dma_mode may be cleared below, while RaiseBlockEnd still needs it to
            // choose between the 8-bit and the 16-bit interrupt.
            const SbDmaMode ended = sb.dma_mode;
            if (sb.autoinit) {
                // The block is reloaded, but the function returns below instead of reading on, so
                // one call does not run across a block end. What was left of the request is
                // dropped.
                sb.remaining = sb.total;
                // An empty auto-init block would end again at each call and raise interrupts
                // without pause, so playback stops after the first.
                if (sb.total == 0) SBLASTER_SetDspMode(DspMode::None);
            } else {
                SBLASTER_SetDspMode(DspMode::None);
                sb.dma_mode = SbDmaMode::None;
            }
            RaiseBlockEnd(ended);
            return;
        }
        if (read == 0 || size == 0) return;   // masked, at the channel's end, or done
    }
}

void SBLASTER_DmaEvent(uint64_t units) { SBLASTER_DmaTransfer(units); }

// Plays a block nobody hears: the data is read and dropped so that the DMA counter moves on and
// the interrupt comes on time.
void SBLASTER_DmaSilentEvent(uint64_t units) {
    if (!sb.dma) return;
    // The block may have shrunk since this step was queued.
    uint64_t want = std::min(units, sb.remaining);
    const uint64_t unit = UnitBytes();
    while (want > 0) {
        const uint64_t read = sb.dma->ReadMemory(std::min(want, SB_DMA_BUFFER / unit), sb.buffer);
        sb.remaining -= read;
        want -= read;
        // Nothing delivered means the channel is masked or at its end. The step is still queued
        // again below, so the block goes on once data flows.
        if (read == 0) break;
    }
    if (sb.remaining == 0) {
        // Called before dma_mode is cleared, as the mode decides which interrupt is raised.
        RaiseBlockEnd(sb.dma_mode);
        if (sb.autoinit) {
            sb.remaining = sb.total;
            if (sb.remaining == 0) return;
        } else {
            SBLASTER_SetDspMode(DspMode::None);
            sb.dma_mode = SbDmaMode::None;
            return;
        }
    }
    QueueSilentStep();
}

// Starts and stops playback with the guest's mask bit. The guest may program the DMA controller
// before or after the DSP command; sound begins when the mode is DmaMasked and the unmask notice
// arrives.
void SBLASTER_DmaNotify(Dma8237Channel*, DMA_Notice notice) {
    if (notice == DMA_MASKED) {
        if (sb.dsp_mode == DspMode::Dma) {
            // Takes up to 3 ms more before stopping. If no more than that is left of a
            // single-cycle block, the block ends here and its interrupt is raised.
            SBLASTER_DmaTransfer(sb.minimum);
            sb.dsp_mode = DspMode::DmaMasked;
        }
    } else if (notice == DMA_UNMASKED) {
        // The mask branch sets DmaMasked even when its transfer has just ended the block. The test
        // of dma_mode keeps a later unmask from starting that finished block again.
        if (sb.dsp_mode == DspMode::DmaMasked && sb.dma_mode != SbDmaMode::None) {
            SBLASTER_SetDspMode(DspMode::Dma);
            SBLASTER_ScheduleDma();
        }
    }
}

// Serves the recording command 24h. There is no input source, so on unmask the whole block is
// filled at once with 80h, the middle level of unsigned 8-bit sound.
void SBLASTER_InputNotify(Dma8237Channel* c, DMA_Notice notice) {
    if (notice != DMA_UNMASKED) return;
    const uint8_t silence = 0x80;
    while (sb.remaining > 0) {
        // Ends the loop when the channel accepts no more, for instance when its own count is
        // shorter than the DSP's.
        if (c->WriteMemory(1, &silence) == 0) break;
        --sb.remaining;
    }
    // Raised even if the channel took less than the block, so a guest waiting for the end of the
    // recording is not left hanging.
    RaiseIrq8();
    c->RemoveNotify();
}

// Answers the identification command E2h by writing one byte to guest memory. The procedure is
// removed before the write, so a further notice cannot call it a second time.
void SBLASTER_E2Notify(Dma8237Channel* c, DMA_Notice notice) {
    if (notice != DMA_UNMASKED) return;
    c->RemoveNotify();
    const uint8_t v = static_cast<uint8_t>(sb.ident_value);
    c->WriteMemory(1, &v);
}

void SBLASTER_Render(uint64_t frames) {
    rendering = true;
    switch (sb.dsp_mode) {
    case DspMode::Dac:
        // Bytes sent by command 10h since the last render are spread over the time being rendered.
        if (sb.dac_used) {
            sb.channel->AddStretchedMono16(sb.dac_used, sb.dac);
            sb.dac_used = 0;
        } else {
            // No new bytes since the last render means direct output has stopped. The mode is set
            // without SBLASTER_SetDspMode because a render is already under way.
            sb.dsp_mode = DspMode::None;
        }
        break;
    case DspMode::Dma: {
        // Rounds up so the mixer is not left short: 10 frames of 2-bit ADPCM need 2.5 bytes, so
        // (40960 + 16383) / 16384 = 3 bytes are read.
        const uint64_t units = (frames * sb.multiplier + 16383) / 16384;
        SBLASTER_DmaTransfer(std::min(sb.remaining, units), false);
        break;
    }
    default:
        sb.channel->PadSilence();
        break;
    }
    rendering = false;
}

void SBLASTER_SetSpeaker(bool on) {
    if (sb.speaker == on) return;
    sb.speaker = on;
    // On an SB16 only the flag changes, which D8h reports back; the channel stays enabled.
    if (IsSb16() || !sb.channel) return;
    sb.channel->Enable(on);
    if (on) {
        // From here on the mixer pulls the data, and a silent step left in the queue would consume
        // part of the same block.
        PIC_CancelHandlerEvents(SBLASTER_DmaSilentEvent);
        SBLASTER_ScheduleDma();
    } else if (sb.dsp_mode == DspMode::Dma) {
        // A disabled channel is not rendered: the block goes on silently, or it would never end.
        PIC_CancelHandlerEvents(SBLASTER_DmaEvent);
        SBLASTER_ScheduleDma();
    }
}

// Used by the guest's reset, the constructor and the destructor. It abandons the current block and
// any half-received command, but leaves the speaker flag and the mixer registers as they are.
void SBLASTER_DspReset() {
    PIC_LowerIRQ(static_cast<uint32_t>(sb.irq));
    // Comes before the block fields are cleared, so its catch-up can still play what is due from
    // the old block.
    SBLASTER_SetDspMode(DspMode::None);
    ClearQueue();
    sb.expected = 0;
    sb.param_count = 0;
    sb.write_status = 0;
    PIC_CancelHandlerEvents(SBLASTER_DspFinishReset);
    sb.remaining = sb.total = 0;
    sb.stereo = sb.sign = sb.autoinit = false;
    sb.dma_mode = SbDmaMode::None;
    sb.leftover = 0;
    if (sb.dma) sb.dma->request = false;
    sb.rate = 22050;
    sb.time_constant = 45;
    sb.dac_used = 0;
    sb.dac_last = 0;
    // Starts the E2h series over, so a guest gets the same sequence of answers after each reset.
    sb.ident_value = 0xAA;
    sb.ident_count = 0;
    sb.irq8_pending = sb.irq16_pending = false;
    if (sb.channel) sb.channel->SetRate(22050);
    CancelDmaEvents();
}

// ---- commands ----

constexpr uint8_t LengthCommon(uint8_t c) {
    // Number of parameter bytes that follow each command; a command not listed has none and runs
    // at once. The table also holds for cards that ignore a command, such as 48h on an Sb1, so its
    // parameters are swallowed and not taken for new commands.
    switch (c) {
    case 0x10: case 0x38: case 0x40: case 0xE0: case 0xE2: case 0xE4: return 1;
    case 0x14: case 0x15: case 0x16: case 0x17: case 0x24: case 0x41: case 0x42: case 0x48:
    case 0x74: case 0x75: case 0x76: case 0x77: case 0x80: return 2;
    default: return 0;
    }
}

// The B0h-CFh commands carry a mode byte and a two-byte length. Code 04h takes a parameter only
// here; on other types it is a query without one.
constexpr uint8_t LengthSb16(uint8_t c) {
    if (c >= 0xB0 && c <= 0xCF) return 3;
    switch (c) {
    case 0x04: case 0x08: case 0x0F: case 0xF9: return 1;
    case 0x05: case 0x0E: return 2;
    default: return LengthCommon(c);
    }
}

// E2h: added per set bit of the parameter, then the ninth entry, by the call count mod 4.
constexpr int16_t IDENT_ROWS[4][9] = {
    {1, -2, -4, 8, -16, 32, 64, -128, -106},
    {-1, 2, -4, 8, 16, -32, 64, -128, 165},
    {-1, 2, 4, -8, 16, -32, -64, 128, -151},
    {1, -2, 4, -8, -16, 32, -64, 128, 90},
};

const char COPYRIGHT[] = "COPYRIGHT (C) CREATIVE TECHNOLOGY LTD, 1992.";

// Runs the B0h-CFh commands. Bit 4 of the command selects 16-bit sound, so B0h is 16-bit and C0h
// is 8-bit, and bit 2 selects auto-init. In the mode byte, bit 4 means signed and bit 5 stereo.
void GenericDma() {
    const uint8_t cmd = sb.command;
    sb.sign = sb.params[0] & 0x10;
    sb.autoinit = cmd & 0x04;
    // The length counts samples, not bytes: FFh 03h gives 1 + 255 + 768 = 1024.
    sb.total = 1 + sb.params[1] + 256u * sb.params[2];
    SbDmaMode mode;
    Dma8237Channel* c = nullptr;
    if (cmd & 0x10) {
        c = sb.hdma == 0xFF ? nullptr : DMA_Channel(sb.hdma);
        mode = SbDmaMode::Pcm16;
        if (!c) {
            c = Channel8();
            if (!c) return;
            // Without a 16-bit channel the samples go through the 8-bit one as bytes, so 1024
            // samples become 2048 units.
            sb.total *= 2;
            mode = SbDmaMode::Pcm16Aliased;
        }
    } else {
        c = Channel8();
        if (!c) return;
        mode = SbDmaMode::Pcm8;
    }
    LeaveChannel(c);
    // The rate is not halved for stereo as in SBLASTER_StartDma, because here it already counts
    // frames.
    SBLASTER_SetupDma(mode, sb.rate, sb.params[0] & 0x20);
}

void Pause() {
    // remaining is kept, so Continue can pick the block up where it stopped. The catch-up inside
    // this call still plays what was due before the pause.
    SBLASTER_SetDspMode(DspMode::DmaPaused);
    CancelDmaEvents();
}

void Continue() {
    if (sb.dsp_mode != DspMode::DmaPaused) return;
    // Does not go straight to Dma: the block waits as masked, and an unmask notice from the
    // reinstalled procedure resumes it.
    SBLASTER_SetDspMode(DspMode::DmaMasked);
    if (sb.dma) InstallNotify(sb.dma, SBLASTER_DmaNotify);
}

// Runs sb.command once all its parameters are in. A command the card type lacks falls through
// without effect, yet still reaches the reset at the end, so the next byte starts a new command.
void SBLASTER_DspCommand() {
    const uint8_t* p = sb.params;
    const SbType t = sb.type;
    const bool sb16 = IsSb16(), sb1 = t == SbType::Sb1;
    switch (sb.command) {
    case 0x04:
        if (sb16) {
            sb.asp_mode = (p[0] & 0xF1) == 0xF1;
        } else {
            const uint8_t v = (t == SbType::SbPro1 || t == SbType::SbPro2) ? 0x7B : t == SbType::Sb2 ? 0x88 : 0xFF;
            Answer({v});
        }
        break;
    case 0x08:
        if (sb16 && p[0] == 3) SBLASTER_DspAddData(0x18);
        break;
    case 0x0E:
        if (sb16) sb.asp[p[0]] = p[1];
        break;
    case 0x0F:
        if (sb16) {
            // The register flips each time it is read in this mode, so two reads in a row differ.
            if (sb.asp_mode && p[0] == 0x83) sb.asp[0x83] = static_cast<uint8_t>(~sb.asp[0x83]);
            SBLASTER_DspAddData(sb.asp[p[0]]);
        }
        break;
    case 0x10:
        // The first byte catches up under the old mode before direct output begins. Bytes are
        // centred on 80h and scaled by 256, so 00h becomes -32768, 80h becomes 0 and FFh becomes
        // 32512.
        SBLASTER_SetDspMode(DspMode::Dac);
        // Each copy only while there is room: the buffer holds 512.
        for (int i = 0; i < 2; ++i)
            if (sb.dac_used < SB_DAC_SAMPLES) sb.dac[sb.dac_used++] = static_cast<int16_t>((p[0] - 0x80) * 256);
        break;
    case 0x14: case 0x15: case 0x91: StartDma8(SbDmaMode::Pcm8, false, false, false); break;
    case 0x16: StartDma8(SbDmaMode::Adpcm2, false, false, false); break;
    case 0x17: StartDma8(SbDmaMode::Adpcm2, false, false, true); break;
    case 0x1C: case 0x90:
        if (!sb1) StartDma8(SbDmaMode::Pcm8, true, false, false);
        break;
    case 0x20: SBLASTER_DspAddData(0x7F); break;
    case 0x24:
        if (Dma8237Channel* c = Channel8()) {
            sb.sign = false;
            // Sets remaining as well, since this command does not pass through SBLASTER_SetupDma,
            // which otherwise copies it from total.
            sb.total = sb.remaining = 1 + p[0] + 256u * p[1];
            InstallNotify(c, SBLASTER_InputNotify);
        }
        break;
    case 0x38:
        if (sb.midi) MIDI_SendByte(p[0]);
        break;
    case 0x40:
        sb.time_constant = p[0];
        // D3h, or 211, gives 1000000 / 45 = 22222. The divisor is at least 1, as the parameter is
        // a single byte.
        sb.rate = 1000000 / (256 - p[0]);
        // An auto-init transfer takes the new rate at once by being set up again, which also puts
        // remaining back to the full block. Other transfers keep their speed until the next start.
        if (sb.dma_mode != SbDmaMode::None && sb.autoinit && sb.dma)
            SBLASTER_StartDma(sb.dma_mode, true, sb.sign, sb.dma);
        break;
    case 0x41: case 0x42:
        // The high byte comes first here, unlike in the lengths: 56h 22h is 22050. The value is
        // used when the next transfer is set up.
        if (sb16) sb.rate = std::max<uint64_t>(p[0] * 256u + p[1], MIN_RATE);
        break;
    case 0x48:
        // Stores the block length for later auto-init commands; a single-cycle command overwrites
        // it with its own.
        if (!sb1) sb.total = 1 + p[0] + 256u * p[1];
        break;
    case 0x74: StartDma8(SbDmaMode::Adpcm4, false, false, false); break;
    case 0x75: StartDma8(SbDmaMode::Adpcm4, false, false, true); break;
    case 0x76: StartDma8(SbDmaMode::Adpcm3, false, false, false); break;
    case 0x77: StartDma8(SbDmaMode::Adpcm3, false, false, true); break;
    case 0x80:
        // An interrupt after a stretch of silence, without any DMA: 9Ch 08h is 2205 samples, which
        // take 100 ms at 22050 Hz.
        PIC_QueueEvent(SBLASTER_RaiseIrq8Event, 0,
                       static_cast<float>(1 + p[0] + 256u * p[1]) * 1000.0f / static_cast<float>(sb.rate));
        break;
    case 0xD0: Pause(); break;
    case 0xD5:
        if (sb16) Pause();
        break;
    case 0xD1: SBLASTER_SetSpeaker(true); break;
    case 0xD3: SBLASTER_SetSpeaker(false); break;
    case 0xD4: Continue(); break;
    case 0xD6:
        if (sb16) Continue();
        break;
    case 0xD8:
        if (!sb1) Answer({static_cast<uint8_t>(sb.speaker ? 0xFF : 0x00)});
        break;
    case 0xD9:
        // Only the flag is cleared, so the current block plays to its end and then stops like a
        // single-cycle one.
        if (sb16) sb.autoinit = false;
        break;
    case 0xDA:
        if (!sb1) sb.autoinit = false;
        break;
    case 0xE0: Answer({static_cast<uint8_t>(~p[0])}); break;
    case 0xE1:
        switch (t) {
        case SbType::Sb1: Answer({1, 5}); break;
        case SbType::SbPro1: Answer({3, 0}); break;
        case SbType::Sb2: Answer({2, 1}); break;
        case SbType::SbPro2: Answer({3, 2}); break;
        default: Answer({4, 5}); break;
        }
        break;
    case 0xE2:
        if (Dma8237Channel* c = Channel8()) {
            // The answer builds on the previous ones. After a reset the value is AAh, or 170;
            // parameter 01h adds 1 from the first row and then its last entry, -106, which gives
            // 65, or 41h.
            const int16_t* row = IDENT_ROWS[sb.ident_count % 4];
            for (int i = 0; i < 8; ++i)
                if (p[0] & (1u << i)) sb.ident_value += static_cast<uint64_t>(int64_t{row[i]});
            // Negative entries wrap in the unsigned sum, but its low byte stays right, and that is
            // all SBLASTER_E2Notify writes.
            sb.ident_value += static_cast<uint64_t>(int64_t{row[8]});
            ++sb.ident_count;
            InstallNotify(c, SBLASTER_E2Notify);
        }
        break;
    case 0xE3:
        ClearQueue();
        for (const char ch : COPYRIGHT) SBLASTER_DspAddData(static_cast<uint8_t>(ch));   // with its zero
        break;
    case 0xE4: sb.test_register = p[0]; break;
    case 0xE8: Answer({sb.test_register}); break;
    case 0xF2: RaiseIrq8(); break;
    case 0xF8: Answer({0}); break;
    case 0xF9:
        if (sb16) SBLASTER_DspAddData(p[0] == 0x0E ? 0xFF : p[0] == 0x0F ? 0x07 : p[0] == 0x37 ? 0x38 : 0x00);
        break;
    default:
        if (sb16 && sb.command >= 0xB0 && sb.command <= 0xCF) GenericDma();
        break;
    }
    // Makes the next byte written to the DSP count as a command again.
    sb.command = 0;
    sb.expected = 0;
    sb.param_count = 0;
}

// The first byte is taken as a command and fixes how many parameters must follow. The command runs
// with the last of them, or at once if it has none. A DSP reset clears expected and so drops a
// half-sent command.
void SBLASTER_DspWrite(uint8_t v) {
    if (sb.expected) {
        sb.params[sb.param_count++] = v;
        if (sb.param_count >= sb.expected) SBLASTER_DspCommand();
        return;
    }
    sb.command = v;
    sb.expected = IsSb16() ? LengthSb16(v) : LengthCommon(v);
    sb.param_count = 0;
    if (sb.expected == 0) SBLASTER_DspCommand();
}

// ---- mixer chip ----

void SBLASTER_UpdateVolumes() {
    // With the configuration's mixer switch off, the guest can still write and read the registers,
    // but the channel volumes stay untouched.
    if (!sb.mixer_enabled) return;
    // The master level scales linearly, while the other level falls by 1.3 dB per step below 31.
    // With full master, 31 gives 1.0 and 21 is 13 dB lower, about 0.22.
    const auto level = [](uint8_t master, uint8_t v) {
        return static_cast<float>(master) / 31.0f * std::pow(10.0f, -1.3f * static_cast<float>(31 - v) / 20.0f);
    };
    // Channels are looked up by name, and one that does not exist is skipped.
    if (SoundChannel* c = MIXER_FindChannel("SB"))
        c->SetVolume(level(sb.master_volume[0], sb.dac_volume[0]), level(sb.master_volume[1], sb.dac_volume[1]));
    if (SoundChannel* c = MIXER_FindChannel("FM"))
        c->SetVolume(level(sb.master_volume[0], sb.fm_volume[0]), level(sb.master_volume[1], sb.fm_volume[1]));
}

void SBLASTER_MixerReset() {
    // The CD, line and microphone levels keep their values.
    for (int i = 0; i < 2; ++i) sb.dac_volume[i] = sb.fm_volume[i] = sb.master_volume[i] = 31;
    SBLASTER_UpdateVolumes();
}

// Levels are stored in five bits, but the older registers are coarser. Setting the unused low bits
// lets the highest register value reach the full 31.
uint8_t LowBits() { return IsSb16() ? 1 : 3; }

// The high nibble is the left side, index 0, and the low nibble the right. C8h is stored as 27 and
// 19 with low bits 3, or as 25 and 17 on an SB16.
void PairWrite(uint8_t (&vol)[2], uint8_t v) {
    vol[0] = static_cast<uint8_t>(((v & 0xF0) >> 3) | LowBits());
    vol[1] = static_cast<uint8_t>(((v & 0x0F) << 1) | LowBits());
}

// Undoes PairWrite: 27 and 19 first give D9h, and the mask EEh removes the filled-in low bits, so
// C8h comes back. On an SB16 all four bits of each side are kept.
uint8_t PairRead(const uint8_t (&vol)[2]) {
    return static_cast<uint8_t>((((vol[0] & 0x1E) << 3) | ((vol[1] & 0x1E) >> 1)) & (IsSb16() ? 0xFF : 0xEE));
}

// For registers with one level for both sides: 06h becomes 66h, which PairWrite then splits into
// two equal levels.
uint8_t Doubled(uint8_t v) { return static_cast<uint8_t>((v & 0x0F) | (v << 4)); }

void StereoChange(bool on) {
    // The multiplier is scaled in place below, so a repeated write of the same setting must not
    // double or halve it again.
    if (sb.stereo == on) return;
    // Switching a mono transfer at 22222 to stereo gives 11111 frames at twice the units each, so
    // the DMA speed stays about the same.
    sb.frame_rate = on ? sb.rate / 2 : sb.rate;
    if (sb.channel) sb.channel->SetRate(static_cast<uint32_t>(sb.frame_rate));
    if (on) sb.multiplier *= 2;
    else sb.multiplier /= 2;
    RecomputeSpeed();
    sb.stereo = on;
}

// The 16 SB16 level registers 30h-3Ah, by index.
uint8_t* LevelRegister(uint8_t index) {
    // The order must follow the register numbers, and index must lie within 30h-3Ah; both callers
    // check this.
    uint8_t* const regs[11] = {&sb.master_volume[0], &sb.master_volume[1], &sb.dac_volume[0], &sb.dac_volume[1],
                               &sb.fm_volume[0],     &sb.fm_volume[1],     &sb.cda_volume[0], &sb.cda_volume[1],
                               &sb.line_volume[0],   &sb.line_volume[1],   &sb.mic};
    return regs[index - 0x30];
}

// The registers in the switch answer on each card type that has the mixer ports; those from 30h on
// are for the SB16 and come after it.
void MixerWrite(uint8_t v) {
    const uint8_t i = sb.mixer_index;
    const bool sb16 = IsSb16();
    switch (i) {
    case 0x00: SBLASTER_MixerReset(); return;
    case 0x02: PairWrite(sb.master_volume, Doubled(v)); SBLASTER_UpdateVolumes(); return;
    case 0x04: PairWrite(sb.dac_volume, v); SBLASTER_UpdateVolumes(); return;
    case 0x06: PairWrite(sb.fm_volume, Doubled(v)); SBLASTER_UpdateVolumes(); return;
    case 0x08: PairWrite(sb.cda_volume, Doubled(v)); return;
    case 0x0A:
        if (sb.type == SbType::Sb2) sb.dac_volume[0] = sb.dac_volume[1] = static_cast<uint8_t>(((v & 6) << 2) | 3);
        else sb.mic = static_cast<uint8_t>(((v & 7) << 2) | LowBits());
        return;
    case 0x0C:
        if (sb.type == SbType::SbPro1 || sb.type == SbType::SbPro2) sb.mixer_stored[i] = v;
        return;
    case 0x0E:
        sb.filtered = v & 0x20;
        sb.mixer_stereo = v & 0x02;
        // Also changes a transfer already playing, without waiting for the next command.
        StereoChange(sb.mixer_stereo);
        return;
    case 0x22: PairWrite(sb.master_volume, v); SBLASTER_UpdateVolumes(); return;
    case 0x26: PairWrite(sb.fm_volume, v); SBLASTER_UpdateVolumes(); return;
    case 0x28: PairWrite(sb.cda_volume, v); return;
    case 0x2E: PairWrite(sb.line_volume, v); return;
    case 0x80:
        // The lowest set bit wins, so 06h selects irq 5. With none of the four bits set, the irq
        // becomes FFh, which reads back as none.
        sb.irq = (v & 1) ? 2 : (v & 2) ? 5 : (v & 4) ? 7 : (v & 8) ? 10 : 0xFF;
        return;
    case 0x81:
        // Applies from the next DMA command on; a running block keeps the channel held in sb.dma.
        sb.dma8 = (v & 1) ? 0 : (v & 2) ? 1 : (v & 8) ? 3 : 0xFF;
        sb.hdma = (v & 0x20) ? 5 : (v & 0x40) ? 6 : (v & 0x80) ? 7 : 0xFF;
        return;
    default:
        break;
    }
    if (!sb16) return;
    // These registers hold the level in their top five bits: F8h is stored as 31 and reads back as
    // F8h.
    if (i >= 0x30 && i <= 0x3A) {
        *LevelRegister(i) = static_cast<uint8_t>(v >> 3);
        // Only the master, DAC and FM levels feed a channel volume; the CD, line and microphone
        // levels are just stored.
        if (i <= 0x35) SBLASTER_UpdateVolumes();
    } else if (i >= 0x3B && i <= 0x47) {
        sb.mixer_stored[i] = v;
    }
}

uint8_t MixerRead() {
    const uint8_t i = sb.mixer_index;
    const bool sb16 = IsSb16();
    switch (i) {
    case 0x00: return 0x00;
    // Both sides were written with the same level, so reading one is enough.
    case 0x02: return (sb.master_volume[1] >> 1) & 0x0E;
    case 0x04: return PairRead(sb.dac_volume);
    case 0x06: return (sb.fm_volume[1] >> 1) & 0x0E;
    case 0x08: return (sb.cda_volume[1] >> 1) & 0x0E;
    case 0x0A:
        if (sb.type == SbType::Sb2) return sb.dac_volume[0] >> 2;
        return (sb.mic >> 2) & (sb16 ? 7 : 6);
    case 0x0C:
        return (sb.type == SbType::SbPro1 || sb.type == SbType::SbPro2) ? sb.mixer_stored[i] : 0x0A;
    case 0x0E: return static_cast<uint8_t>(0x11 | (sb.mixer_stereo ? 0x02 : 0) | (sb.filtered ? 0x20 : 0));
    case 0x22: return PairRead(sb.master_volume);
    case 0x26: return PairRead(sb.fm_volume);
    case 0x28: return PairRead(sb.cda_volume);
    case 0x2E: return PairRead(sb.line_volume);
    case 0x80:
        // An irq the register cannot express reads as none.
        switch (sb.irq) {
        case 2: return 0x01;
        case 5: return 0x02;
        case 7: return 0x04;
        case 10: return 0x08;
        default: return 0x00;
        }
    case 0x81: {
        // Indexed by channel number, the reverse of the write to 81h. Channel 2 has no bit in this
        // register and reads as none.
        static constexpr uint8_t DMA8_BIT[4] = {0x01, 0x02, 0x00, 0x08};
        uint8_t v = sb.dma8 < 4 ? DMA8_BIT[sb.dma8] : 0;
        if (sb.hdma == 5) v |= 0x20;
        else if (sb.hdma == 6) v |= 0x40;
        else if (sb.hdma == 7) v |= 0x80;
        return v;
    }
    // Lets an interrupt handler tell 8-bit from 16-bit block ends, which share one line.
    case 0x82: return static_cast<uint8_t>((sb.irq8_pending ? 1 : 0) | (sb.irq16_pending ? 2 : 0));
    default:
        break;
    }
    if (sb16 && i >= 0x30 && i <= 0x3A) return static_cast<uint8_t>(*LevelRegister(i) << 3);
    if (sb16 && i >= 0x3B && i <= 0x47) return sb.mixer_stored[i];
    return 0x0A;
}

// ---- ports ----

uint32_t SBLASTER_ReadPort(uint32_t port, uint32_t) {
    switch (port - sb.base) {
    case 0x04: return sb.mixer_index;
    case 0x05: return MixerRead();
    case 0x0A:
        // Reading an empty ring repeats the last byte delivered.
        if (sb.queue_used) {
            sb.last_output = sb.queue[sb.queue_pos];
            sb.queue_pos = (sb.queue_pos + 1) % SB_QUEUE;
            --sb.queue_used;
        }
        return sb.last_output;
    case 0x0C:
        if (sb.dsp_state != 2) return 0xFF;
        // Counting the reads makes the busy bit come and go: after a reset seven reads give 7Fh,
        // the next eight give FFh, and so on. A guest that waits for either state sees it without
        // any real timing.
        ++sb.write_status;
        return (sb.write_status & 8) ? 0xFF : 0x7F;
    case 0x0E:
        // Reading this port acknowledges the 8-bit interrupt, so the next block end can raise it
        // again. Bit 7 of the result tells whether an answer is waiting.
        if (sb.irq8_pending) {
            sb.irq8_pending = false;
            PIC_LowerIRQ(static_cast<uint32_t>(sb.irq));
        }
        return sb.queue_used ? 0xFF : 0x7F;
    case 0x0F:
        sb.irq16_pending = false;
        return 0xFF;
    default:
        return 0xFF;
    }
}

void SBLASTER_WritePort(uint32_t port, uint32_t value, uint32_t) {
    const uint8_t v = static_cast<uint8_t>(value);
    switch (port - sb.base) {
    case 0x04: sb.mixer_index = v; break;
    case 0x05: MixerWrite(v); break;
    case 0x06:
        // The guest resets the DSP by writing 1 and then 0. State 0 means held in reset, 1 means
        // released and waiting for SBLASTER_DspFinishReset, and 2 means ready. Repeated writes of
        // 1 do not reset again, and a 0 without a 1 before it does nothing.
        if (v & 1) {
            if (sb.dsp_state != 0) SBLASTER_DspReset();
            sb.dsp_state = 0;
        } else if (sb.dsp_state == 0) {
            sb.dsp_state = 1;
            PIC_CancelHandlerEvents(SBLASTER_DspFinishReset);
            PIC_QueueEvent(SBLASTER_DspFinishReset, 0, 0.02f);
        }
        break;
    case 0x0C: SBLASTER_DspWrite(v); break;
    default: break;
    }
}

void SBLASTER_OplLatchWrite(uint32_t, uint32_t value, uint32_t) { AdlibCommandLatch = static_cast<uint8_t>(value); }

// ---- module ----

SbType TypeOf(const char* name) {
    static const struct { const char* name; SbType type; } kTypes[] = {
        {"sb1", SbType::Sb1}, {"sbpro1", SbType::SbPro1}, {"sb2", SbType::Sb2},
        {"sbpro2", SbType::SbPro2}, {"gb", SbType::Gb},   {"none", SbType::None},
    };
    for (const auto& t : kTypes)
        if (strcasecmp(name, t.name) == 0) return t.type;
    // Reached by names missing from the table, sb16 among them: the SB16 needs an EGA or VGA
    // machine with a second DMA controller, otherwise the card becomes an SbPro2.
    return ((machine_kind == MK_EGA || machine_kind == MK_VGA) && DMA_SecondControllerPresent()) ? SbType::Sb16
                                                                                                  : SbType::SbPro2;
}

SbOplMode OplModeOf(const char* name, SbType type) {
    static const struct { const char* name; SbOplMode mode; } kModes[] = {
        {"none", SbOplMode::None}, {"cms", SbOplMode::Cms},           {"opl2", SbOplMode::Opl2},
        {"dualopl2", SbOplMode::DualOpl2}, {"opl3", SbOplMode::Opl3},
    };
    for (const auto& m : kModes)
        if (strcasecmp(name, m.name) == 0) return m.mode;
    // Any other name leaves the choice to the card type, so type must already be settled when this
    // is called.
    switch (type) {
    case SbType::None: return SbOplMode::None;
    case SbType::Sb1:
    case SbType::Sb2: return SbOplMode::Opl2;
    case SbType::SbPro1: return SbOplMode::DualOpl2;
    case SbType::Gb: return SbOplMode::Cms;
    default: return SbOplMode::Opl3;
    }
}

// Values outside a byte, such as -1, become FFh, the mark for no channel.
uint8_t DmaSetting(int32_t v) { return (v >= 0 && v <= 255) ? static_cast<uint8_t>(v) : 0xFF; }

// Ties the card to the machine: it holds the port handlers, the sound channel and the autoexec
// line, while the state those handlers work on lives in sb.
class SBLASTER final : public Module_base {
public:
    explicit SBLASTER(Section* sec) : Module_base(sec) {
        auto* s = static_cast<Section_prop*>(sec);
        // Clears what an earlier card left behind, and must precede the settings read below.
        sb = SoundBlasterState{};
        sb.base = static_cast<uint64_t>(s->HexOf("sbbase"));
        sb.irq = static_cast<uint64_t>(s->IntOf("irq"));
        sb.dma8 = DmaSetting(s->IntOf("dma"));
        sb.hdma = DmaSetting(s->IntOf("hdma"));
        sb.mixer_enabled = s->BoolOf("sbmixer");
        sb.mixer_stereo = false;
        sb.type = TypeOf(s->StringOf("sbtype"));
        sb.opl_mode = OplModeOf(s->StringOf("oplmode"), sb.type);
        switch (sb.opl_mode) {
        case SbOplMode::None: write_[0].Install(0x388, SBLASTER_OplLatchWrite, IO_WIDTH_BYTE); break;
        case SbOplMode::Cms:
            write_[0].Install(0x388, SBLASTER_OplLatchWrite, IO_WIDTH_BYTE);
            CMS_Create(sec);
            break;
        case SbOplMode::Opl2:
            CMS_Create(sec);
            ADLIB_Create(sec, AdlibCreateValue::Opl2);
            break;
        case SbOplMode::DualOpl2: ADLIB_Create(sec, AdlibCreateValue::DualOpl2); break;
        case SbOplMode::Opl3: ADLIB_Create(sec, AdlibCreateValue::Opl3); break;
        }
        // These two types have no DSP or mixer chip, so only the FM or CMS part set up above
        // remains.
        if (sb.type == SbType::None || sb.type == SbType::Gb) return;

        sb.channel = owner_.Install(SBLASTER_Render, 22050, "SB");
        sb.dsp_state = 2;
        sb.last_output = 0xAA;
        sb.dma = nullptr;
        const bool no_mixer = sb.type == SbType::Sb1 || sb.type == SbType::Sb2;
        for (uint32_t off = 4; off < 16; ++off) {
            // Offsets 8 and 9 are the card's FM ports and are not handled here. Offsets 4 and 5
            // belong to the mixer chip, which Sb1 and Sb2 lack.
            if (off == 8 || off == 9 || (no_mixer && (off == 4 || off == 5))) continue;
            read_[off].Install(static_cast<uint32_t>(sb.base) + off, SBLASTER_ReadPort, IO_WIDTH_BYTE);
            write_[off].Install(static_cast<uint32_t>(sb.base) + off, SBLASTER_WritePort, IO_WIDTH_BYTE);
        }
        sb.asp[5] = 1;
        sb.asp[9] = 0xF8;
        // Both resets act on sb.channel and sb.type, so they follow the channel's installation.
        SBLASTER_DspReset();
        SBLASTER_MixerReset();
        sb.speaker = false;
        // Older cards stay silent until the guest sends D1h.
        sb.channel->Enable(IsSb16());

        char line[64];
        // Builds a line such as SET BLASTER=A220 I7 D1, where n marks the end of the text so far.
        // The H part is added only for an SB16.
        int n = std::snprintf(line, sizeof line, "SET BLASTER=A%03x I%u D%u", static_cast<unsigned>(sb.base),
                              static_cast<unsigned>(sb.irq), unsigned{sb.dma8});
        if (IsSb16()) n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " H%u", unsigned{sb.hdma});
        std::snprintf(line + n, sizeof line - static_cast<size_t>(n), " T%u", static_cast<unsigned>(sb.type));
        autoexec_.Install(line);
        sb.midi = MIDI_IsAvailable();
    }

    ~SBLASTER() override {
        switch (sb.opl_mode) {
        case SbOplMode::Cms: CMS_Teardown(m_configuration); break;
        case SbOplMode::Opl2:
            CMS_Teardown(m_configuration);
            ADLIB_Teardown(m_configuration);
            break;
        case SbOplMode::DualOpl2:
        case SbOplMode::Opl3: ADLIB_Teardown(m_configuration); break;
        default: break;
        }
        // Must run while the channel still exists, because the reset catches it up and sets its
        // rate.
        if (sb.type != SbType::None && sb.type != SbType::Gb) SBLASTER_DspReset();
        // Nothing of the card may run once it is gone.
        LeaveChannel(nullptr);
        // The interrupt queued by command 80h is not cancelled by a DSP reset, so it is removed
        // here.
        PIC_CancelHandlerEvents(SBLASTER_RaiseIrq8Event);
        owner_.Remove();
        sb.channel = nullptr;
        autoexec_.Remove();
        for (auto& h : write_) h.Uninstall();
        for (auto& h : read_) h.Uninstall();
        // From now on SBLASTER_GetAddress reports that there is no card.
        sb.type = SbType::None;
    }

private:
    IO_readHandler read_[16];
    IO_writeHandler write_[16];
    AutoexecLine autoexec_;
    SoundChannelOwner owner_;
};

SBLASTER* sb_module = nullptr;

void SBLASTER_Teardown(Section*) {
    delete sb_module;
    sb_module = nullptr;
}

// ---- ADPCM ----

constexpr int8_t SCALE2[24] = {0, 1, 0, -1, 1, 3, -1, -3, 2, 6, -2, -6, 4, 12, -4, -12, 8, 24, -8, -24, 6, 48, -16, -48};
// Changes of the step, by the same index as SCALE2. Each row holds the four codes for one step
// size, so 4 moves to the next larger row and -4 back. The first row has no -4 and the last no 4,
// which keeps the step inside the table.
constexpr int8_t ADJUST2[24] = {0, 4, 0, 4, -4, 4, -4, 4, -4, 4, -4, 4, -4, 4, -4, 4, -4, 4, -4, 4, -4, 0, -4, 0};
// Five rows of eight codes; the upper four codes of a row are the negative steps.
constexpr int8_t SCALE3[40] = {0, 1, 2, 3, 0, -1, -2, -3, 1, 3, 5, 7, -1, -3, -5, -7, 2, 6, 10, 14,
                               -2, -6, -10, -14, 4, 12, 20, 28, -4, -12, -20, -28, 5, 15, 25, 35, -5, -15, -25, -35};
constexpr int8_t ADJUST3[40] = {0, 0, 0, 8,  0,  0, 0, 8,  -8, 0, 0, 8,  -8, 0, 0, 8,  -8, 0, 0, 8,
                                -8, 0, 0, 8, -8, 0, 0, 8, -8, 0, 0, 8, -8, 0, 0, 0, -8, 0, 0, 0};
constexpr int8_t SCALE4[64] = {0,  1,  2,   3,   4,   5,   6,   7,   0,  -1, -2,  -3,  -4,  -5,  -6,  -7,
                               1,  3,  5,   7,   9,   11,  13,  15,  -1, -3, -5,  -7,  -9,  -11, -13, -15,
                               2,  6,  10,  14,  18,  22,  26,  30,  -2, -6, -10, -14, -18, -22, -26, -30,
                               4,  12, 20,  28,  36,  44,  52,  60,  -4, -12, -20, -28, -36, -44, -52, -60};
// Rows are sixteen codes long here, so the step moves by 16. Large codes move to bigger
// differences, and code 0 or 8 moves back.
constexpr int8_t ADJUST4[64] = {0,   0, 0, 0, 0, 16, 16, 16, 0,   0, 0, 0, 0, 16, 16, 16,
                                -16, 0, 0, 0, 0, 16, 16, 16, -16, 0, 0, 0, 0, 16, 16, 16,
                                -16, 0, 0, 0, 0, 16, 16, 16, -16, 0, 0, 0, 0, 16, 16, 16,
                                -16, 0, 0, 0, 0, 0,  0,  0,  -16, 0, 0, 0, 0, 0,  0,  0};

inline uint8_t DecodeOne(unsigned code, const int8_t* scale, const int8_t* adjust, unsigned n, uint8_t& ref,
                         uint64_t& step) {
    // The step is the offset of the current row and the code is the column. The limit keeps the
    // index inside the table whatever step is passed in.
    const unsigned i = std::min<unsigned>(code + static_cast<unsigned>(step % 256), n - 1);
    // From 128 at step 0, the 4-bit code 7 adds 7 and moves the step to 16; a second 7 then adds
    // 15, which gives 150. The clamp stops loud passages from wrapping round.
    ref = static_cast<uint8_t>(std::clamp(int{ref} + scale[i], 0, 255));
    // A negative change wraps in the unsigned sum, and the cast to one byte brings it back: 16 -
    // 16 is 0.
    step = static_cast<uint64_t>(static_cast<uint8_t>(step + static_cast<uint64_t>(int64_t{adjust[i]})));
    return ref;
}

}   // namespace

// Writes four, three or two samples per input byte, depending on kind, and returns their number;
// out needs room for them. The caller keeps ref and step between calls, so a block can be decoded
// in pieces.
uint64_t SBLASTER_DecodeAdpcm(AdpcmKind kind, const uint8_t* in, uint64_t n, uint8_t* out, uint8_t& ref,
                              uint64_t& step) {
    uint8_t* o = out;
    for (uint64_t k = 0; k < n; ++k) {
        const unsigned b = in[k];
        switch (kind) {
        case AdpcmKind::Bits2:
            // The earliest sample sits in the highest bits.
            for (int s = 6; s >= 0; s -= 2) *o++ = DecodeOne((b >> s) & 3, SCALE2, ADJUST2, 24, ref, step);
            break;
        // A byte holds codes of 3, 3 and 2 bits. The last one is shifted up to serve as a 3-bit
        // code with a zero low bit: E5h gives 7, 1 and 2.
        case AdpcmKind::Bits26:
            *o++ = DecodeOne(b >> 5, SCALE3, ADJUST3, 40, ref, step);
            *o++ = DecodeOne((b >> 2) & 7, SCALE3, ADJUST3, 40, ref, step);
            *o++ = DecodeOne((b & 3) << 1, SCALE3, ADJUST3, 40, ref, step);
            break;
        case AdpcmKind::Bits4:
            *o++ = DecodeOne(b >> 4, SCALE4, ADJUST4, 64, ref, step);
            *o++ = DecodeOne(b & 15, SCALE4, ADJUST4, 64, ref, step);
            break;
        }
    }
    return static_cast<uint64_t>(o - out);
}

// Returns false with zeroed values when there is no card. Otherwise dma may be FFh, meaning that
// no 8-bit channel is set.
bool SBLASTER_GetAddress(uint16_t& base, uint8_t& irq, uint8_t& dma) {
    if (sb.type == SbType::None) {
        base = 0;
        irq = dma = 0;
        return false;
    }
    base = static_cast<uint16_t>(sb.base);
    irq = static_cast<uint8_t>(sb.irq);
    dma = sb.dma8;
    return true;
}

void SBLASTER_Create(Section* sec) {
    // The old module must go first: its destructor works on the same sb that the new constructor
    // fills, and run later it would reset the new card.
    delete sb_module;
    sb_module = nullptr;
    sb_module = new SBLASTER(sec);
    sec->AddDestroyFunction(SBLASTER_Teardown, true);
}
