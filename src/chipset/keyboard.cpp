// Keyboard controller: set-1 scan codes, typematic repeat, the A20 output-port bit and the
// speaker/gate bits of port 61h. Not emulated: the controller's command byte, self tests, the
// LED state, scan-code sets 2 and 3, disabling the keyboard (ADh is accepted and ignored).
//
// The queue never holds half a sequence: a multi-byte sequence (E0 prefix and code, the Pause
// sequence) is queued whole or not at all, and the room for the break code of every key whose
// make code went in stays reserved until that key is released. A make dropped on a full queue
// drops its break too, so the guest never sees a key go down without coming up, or the reverse.
#include "chipset/keyboard.h"

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "chipset/ports.h"
#include "chipset/timer.h"
#include "machine/host.h"
#include "machine/runloop.h"
#include "sound/pcspeaker.h"

namespace {

constexpr unsigned QUEUE_SIZE = 32;
constexpr float TRANSFER_DELAY_MS = 0.3f;
constexpr uint8_t ACK = 0xfa;
constexpr uint8_t BREAK_BIT = 0x80;

struct ScanCode {
    uint8_t code;
    bool extended;   // preceded by E0
};

constexpr ScanCode N(uint8_t c) { return {c, false}; }
constexpr ScanCode E(uint8_t c) { return {c, true}; }

// Indexed by KeyboardKey. Print screen and Pause are handled apart.
constexpr ScanCode SCAN_CODES[KBD_LAST + 1] = {
    N(0x00),
    N(0x02), N(0x03), N(0x04), N(0x05), N(0x06), N(0x07), N(0x08), N(0x09), N(0x0a), N(0x0b),
    N(0x10), N(0x11), N(0x12), N(0x13), N(0x14), N(0x15), N(0x16), N(0x17), N(0x18), N(0x19),
    N(0x1e), N(0x1f), N(0x20), N(0x21), N(0x22), N(0x23), N(0x24), N(0x25), N(0x26),
    N(0x2c), N(0x2d), N(0x2e), N(0x2f), N(0x30), N(0x31), N(0x32),
    N(0x3b), N(0x3c), N(0x3d), N(0x3e), N(0x3f), N(0x40), N(0x41), N(0x42), N(0x43), N(0x44),
    N(0x57), N(0x58),
    N(0x01), N(0x0f), N(0x0e), N(0x1c), N(0x39),
    N(0x38), E(0x38), N(0x1d), E(0x1d), N(0x2a), N(0x36),
    N(0x3a), N(0x46), N(0x45),
    N(0x29), N(0x0c), N(0x0d), N(0x2b), N(0x1a), N(0x1b),
    N(0x27), N(0x28), N(0x34), N(0x33), N(0x35), N(0x56),
    N(0x00), N(0x00),
    E(0x52), E(0x47), E(0x49), E(0x53), E(0x4f), E(0x51),
    E(0x4b), E(0x48), E(0x50), E(0x4d),
    N(0x4f), N(0x50), N(0x51), N(0x4b), N(0x4c), N(0x4d), N(0x47), N(0x48), N(0x49),
    N(0x52), E(0x35), N(0x37), N(0x4a), N(0x4e), E(0x1c),
    N(0x53),
};

// Typematic byte after F3h: bits 5-6 the delay, bits 0-4 the repeat interval.
constexpr uint32_t REPEAT_DELAYS_MS[4] = {250, 500, 750, 1000};
constexpr uint32_t REPEAT_RATES_MS[32] = {33,  37,  42,  46,  50,  54,  58,  63,  67,  75,  83,
                                          92,  100, 109, 118, 125, 133, 149, 167, 182, 200, 217,
                                          233, 250, 270, 303, 333, 370, 400, 435, 476, 500};

enum CommandState : uint8_t { CMD_NONE, CMD_LEDS, CMD_TYPEMATIC, CMD_OUTPUT_PORT };

struct KeyboardState {
    uint8_t ring[QUEUE_SIZE];
    unsigned count;
    unsigned position;
    unsigned reserved;            // bytes owed to the break codes of keys whose make went in
    bool owes_break[KBD_LAST + 1];
    uint8_t latch;
    bool latch_full;
    bool transfer_pending;
    CommandState command;
    uint8_t port61;
    KeyboardKey repeat_key;
    uint32_t repeat_wait;
    uint32_t repeat_delay;
    uint32_t repeat_rate;
};
KeyboardState kbd;

void KEYBOARD_TransferEvent(uint64_t value);

void QueueTransfer() {
    PIC_QueueEvent(KEYBOARD_TransferEvent, 0, TRANSFER_DELAY_MS);
    kbd.transfer_pending = true;
}

void KEYBOARD_LatchByte(uint8_t value) {
    kbd.latch_full = true;
    kbd.latch = value;
    PIC_RaiseIRQ(machine_kind == MK_PCJR ? 6 : 1);
}

void KEYBOARD_TransferEvent(uint64_t /*value*/) {
    kbd.transfer_pending = false;
    if (kbd.count == 0) return;
    KEYBOARD_LatchByte(kbd.ring[kbd.position]);
    kbd.position = (kbd.position + 1) % QUEUE_SIZE;
    --kbd.count;
}

// Queues all n bytes or, when they do not fit beside what is queued and reserved, none.
bool QueueSequence(const uint8_t* bytes, unsigned n, unsigned reserve_after = 0) {
    if (kbd.count + kbd.reserved + n + reserve_after > QUEUE_SIZE) return false;
    for (unsigned i = 0; i < n; ++i) kbd.ring[(kbd.position + kbd.count++) % QUEUE_SIZE] = bytes[i];
    if (!kbd.transfer_pending && !kbd.latch_full) QueueTransfer();
    return true;
}

void KEYBOARD_QueueByte(uint8_t value) { QueueSequence(&value, 1); }

void QueueKey(KeyboardKey key, bool pressed) {
    const ScanCode sc = SCAN_CODES[key];
    const uint8_t bytes[2] = {0xe0, static_cast<uint8_t>(sc.code | (pressed ? 0 : BREAK_BIT))};
    const uint8_t* seq = sc.extended ? bytes : bytes + 1;
    const unsigned len = sc.extended ? 2 : 1;
    if (pressed) {
        if (kbd.owes_break[key]) {
            QueueSequence(seq, len);   // a repeat: the break's room is already held
        } else if (QueueSequence(seq, len, len)) {
            kbd.owes_break[key] = true;
            kbd.reserved += len;
        }
    } else if (kbd.owes_break[key]) {
        kbd.owes_break[key] = false;
        kbd.reserved -= len;
        QueueSequence(seq, len);   // fits: its room was reserved
    }
}

void FlushRing() {
    kbd.count = 0;
    kbd.position = 0;
    PIC_CancelHandlerEvents(KEYBOARD_TransferEvent);
    kbd.transfer_pending = false;
}

uint32_t KEYBOARD_ReadData(uint32_t /*port*/, uint32_t /*width*/) {
    kbd.latch_full = false;
    if (!kbd.transfer_pending && kbd.count != 0) QueueTransfer();
    return kbd.latch;   // the latch keeps its byte: repeated reads see it again
}

void KEYBOARD_WriteData(uint32_t /*port*/, uint32_t value, uint32_t /*width*/) {
    const uint8_t v = value & 0xff;
    switch (kbd.command) {
    case CMD_NONE:
        FlushRing();
        if (v == 0xed) kbd.command = CMD_LEDS;
        else if (v == 0xf3) kbd.command = CMD_TYPEMATIC;
        KEYBOARD_QueueByte(ACK);   // every keyboard command is acknowledged, none is carried out
        break;
    case CMD_LEDS:
        kbd.command = CMD_NONE;
        FlushRing();
        KEYBOARD_QueueByte(ACK);
        break;
    case CMD_TYPEMATIC:
        kbd.repeat_delay = REPEAT_DELAYS_MS[v >> 5 & 3];
        kbd.repeat_rate = REPEAT_RATES_MS[v & 0x1f];
        kbd.command = CMD_NONE;
        FlushRing();
        KEYBOARD_QueueByte(ACK);
        break;
    case CMD_OUTPUT_PORT:
        MEMORY_SwitchA20(v & 2);
        kbd.command = CMD_NONE;
        break;
    }
}

uint32_t KEYBOARD_ReadPortB(uint32_t /*port*/, uint32_t /*width*/) {
    // Bits 4 and 5 (refresh toggle, counter 2 output) alternate, which is what delay loops wait for.
    kbd.port61 ^= 0x30;
    return kbd.port61;
}

void KEYBOARD_WritePortB(uint32_t /*port*/, uint32_t value, uint32_t /*width*/) {
    const uint8_t v = value & 0xff;
    const uint8_t changed = (v ^ kbd.port61) & 3;
    if (changed) {
        if (changed & 1) TIMER_SetGate2(v & 1);
        PCSPEAKER_SetPortBits(v & 3);
    }
    kbd.port61 = v;
}

uint32_t KEYBOARD_ReadStatus(uint32_t /*port*/, uint32_t /*width*/) {
    return kbd.latch_full ? 0x1d : 0x1c;
}

void KEYBOARD_WriteCommand(uint32_t /*port*/, uint32_t value, uint32_t /*width*/) {
    switch (value & 0xff) {
    case 0xae:
        if (kbd.count != 0 && !kbd.transfer_pending && !kbd.latch_full) QueueTransfer();
        break;
    case 0xd0:   // read output port: only the A20 bit is modelled
        KEYBOARD_LatchByte(MEMORY_IsA20On() ? 0x02 : 0x00);
        break;
    case 0xd1:
        kbd.command = CMD_OUTPUT_PORT;
        break;
    default:
        break;
    }
}

void KEYBOARD_RepeatTick() {
    if (kbd.repeat_wait == 0) return;
    if (--kbd.repeat_wait == 0) KEYBOARD_KeyEvent(kbd.repeat_key, true);
}

}   // namespace

void KEYBOARD_KeyEvent(KeyboardKey key, bool pressed) {
    if (key == KBD_printscreen) return;
    if (key == KBD_pause) {
        const uint8_t down[3] = {0xe1, 0x1d, 0x45};
        const uint8_t up[3] = {0xe1, 0x9d, 0xc5};
        QueueSequence(pressed ? down : up, 3);
        return;
    }
    if (key == KBD_NONE || key > KBD_LAST) FatalExit("Unsupported key press");
    if (pressed) {
        kbd.repeat_wait = key == kbd.repeat_key ? kbd.repeat_rate : kbd.repeat_delay;
        kbd.repeat_key = key;
    } else {
        // Releasing any key ends the repeat, as on the real keyboard.
        kbd.repeat_key = KBD_NONE;
        kbd.repeat_wait = 0;
    }
    QueueKey(key, pressed);
}

void KEYBOARD_FlushBuffer() { FlushRing(); }

void KEYBOARD_Create(Section*) {
    IO_SetReadProcs(0x60, KEYBOARD_ReadData, IO_WIDTH_BYTE, 1);
    IO_SetReadProcs(0x61, KEYBOARD_ReadPortB, IO_WIDTH_BYTE, 1);
    IO_SetReadProcs(0x64, KEYBOARD_ReadStatus, IO_WIDTH_BYTE, 1);
    IO_SetWriteProcs(0x60, KEYBOARD_WriteData, IO_WIDTH_BYTE, 1);
    IO_SetWriteProcs(0x61, KEYBOARD_WritePortB, IO_WIDTH_BYTE, 1);
    IO_SetWriteProcs(0x64, KEYBOARD_WriteCommand, IO_WIDTH_BYTE, 1);
    // Registering once only: a second creation must not double the repeat speed.
    PIC_UnregisterTickHandler(KEYBOARD_RepeatTick);
    PIC_RegisterTickHandler(KEYBOARD_RepeatTick);
    KEYBOARD_Reset();
}

void KEYBOARD_Reset() {
    KEYBOARD_WritePortB(0x61, 0, 1);
    kbd.command = CMD_NONE;
    kbd.latch_full = false;
    kbd.repeat_key = KBD_NONE;
    kbd.repeat_delay = 500;
    kbd.repeat_rate = 33;
    kbd.repeat_wait = 0;
    kbd.reserved = 0;
    for (bool& owed : kbd.owes_break) owed = false;
    FlushRing();
}
