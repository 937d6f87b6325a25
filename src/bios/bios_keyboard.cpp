// Keyboard BIOS: IRQ 1 translation, the key ring and INT 16h.
//
// Shift state lives only in guest memory; each IRQ reads the flag bytes, acts on the one code and
// writes them back. The Pause key holds the IRQ 1 handler in a nested idle run until the next key
// press clears the pause bit.
#include "bios/bios_keyboard.h"

#include <iterator>

#include "bios/bios_data.h"
#include "bios/bios_internal.h"
#include "chipset/ports.h"
#include "doskernel/keyboard_layout.h"
#include "machine/callback.h"
#include "machine/runloop.h"
#include "processor/cpu.h"

using namespace bios_reg;

namespace {

constexpr uint16_t RING_START = 0x1E, RING_END = 0x3E;
constexpr uint32_t IRQ1_STUB = 0xFE987;
constexpr uint32_t PAUSE_RETURN_SKIP = 5;   // the stub's CLI and end of interrupt, already done
constexpr uint32_t WAIT_RETURN_SKIP = 1;    // past the IRET into the stub's NOP loop

// flags 1 (417h)
constexpr uint8_t F1_RSHIFT = 0x01, F1_LSHIFT = 0x02, F1_CTRL = 0x04, F1_ALT = 0x08;
constexpr uint8_t F1_SCROLL = 0x10, F1_NUM = 0x20, F1_CAPS = 0x40, F1_INSERT = 0x80;
constexpr uint8_t F1_SHIFTS = F1_RSHIFT | F1_LSHIFT;
// flags 2 (418h)
constexpr uint8_t F2_LCTRL = 0x01, F2_LALT = 0x02, F2_PAUSE = 0x08;
constexpr uint8_t F2_SCROLL_KEY = 0x10, F2_NUM_KEY = 0x20, F2_CAPS_KEY = 0x40, F2_INSERT_KEY = 0x80;
// flags 3 (496h)
constexpr uint8_t F3_E1 = 0x01, F3_E0 = 0x02, F3_RCTRL = 0x04, F3_RALT = 0x08, F3_ENHANCED = 0x10;
// LED byte (497h)
constexpr uint8_t LED_SCROLL = 0x01, LED_NUM = 0x02, LED_CAPS = 0x04, LED_DEFAULT = 0x10;

struct KeyWords { uint16_t normal, shift, ctrl, alt; };

// Key words by scan code 00h-58h. A low byte F0h marks a word only the extended reads return;
// the alt column of the keypad rows 47h-53h is the digit the key adds to the Alt-keypad value.
constexpr KeyWords kKeyWords[0x59] = {
    {0x0000, 0x0000, 0x0000, 0x0000},  // 00
    {0x011B, 0x011B, 0x011B, 0x01F0},  // 01
    {0x0231, 0x0221, 0x0000, 0x7800},  // 02
    {0x0332, 0x0340, 0x0300, 0x7900},  // 03
    {0x0433, 0x0423, 0x0000, 0x7A00},  // 04
    {0x0534, 0x0524, 0x0000, 0x7B00},  // 05
    {0x0635, 0x0625, 0x0000, 0x7C00},  // 06
    {0x0736, 0x075E, 0x071E, 0x7D00},  // 07
    {0x0837, 0x0826, 0x0000, 0x7E00},  // 08
    {0x0938, 0x092A, 0x0000, 0x7F00},  // 09
    {0x0A39, 0x0A28, 0x0000, 0x8000},  // 0A
    {0x0B30, 0x0B29, 0x0000, 0x8100},  // 0B
    {0x0C2D, 0x0C5F, 0x0C1F, 0x8200},  // 0C
    {0x0D3D, 0x0D2B, 0x0000, 0x8300},  // 0D
    {0x0E08, 0x0E08, 0x0E7F, 0x0EF0},  // 0E
    {0x0F09, 0x0F00, 0x9400, 0x0000},  // 0F
    {0x1071, 0x1051, 0x1011, 0x1000},  // 10
    {0x1177, 0x1157, 0x1117, 0x1100},  // 11
    {0x1265, 0x1245, 0x1205, 0x1200},  // 12
    {0x1372, 0x1352, 0x1312, 0x1300},  // 13
    {0x1474, 0x1454, 0x1414, 0x1400},  // 14
    {0x1579, 0x1559, 0x1519, 0x1500},  // 15
    {0x1675, 0x1655, 0x1615, 0x1600},  // 16
    {0x1769, 0x1749, 0x1709, 0x1700},  // 17
    {0x186F, 0x184F, 0x180F, 0x1800},  // 18
    {0x1970, 0x1950, 0x1910, 0x1900},  // 19
    {0x1A5B, 0x1A7B, 0x1A1B, 0x1AF0},  // 1A
    {0x1B5D, 0x1B7D, 0x1B1D, 0x1BF0},  // 1B
    {0x1C0D, 0x1C0D, 0x1C0A, 0x0000},  // 1C
    {0x0000, 0x0000, 0x0000, 0x0000},  // 1D
    {0x1E61, 0x1E41, 0x1E01, 0x1E00},  // 1E
    {0x1F73, 0x1F53, 0x1F13, 0x1F00},  // 1F
    {0x2064, 0x2044, 0x2004, 0x2000},  // 20
    {0x2166, 0x2146, 0x2106, 0x2100},  // 21
    {0x2267, 0x2247, 0x2207, 0x2200},  // 22
    {0x2368, 0x2348, 0x2308, 0x2300},  // 23
    {0x246A, 0x244A, 0x240A, 0x2400},  // 24
    {0x256B, 0x254B, 0x250B, 0x2500},  // 25
    {0x266C, 0x264C, 0x260C, 0x2600},  // 26
    {0x273B, 0x273A, 0x0000, 0x27F0},  // 27
    {0x2827, 0x2822, 0x0000, 0x28F0},  // 28
    {0x2960, 0x297E, 0x0000, 0x29F0},  // 29
    {0x0000, 0x0000, 0x0000, 0x0000},  // 2A
    {0x2B5C, 0x2B7C, 0x2B1C, 0x2BF0},  // 2B
    {0x2C7A, 0x2C5A, 0x2C1A, 0x2C00},  // 2C
    {0x2D78, 0x2D58, 0x2D18, 0x2D00},  // 2D
    {0x2E63, 0x2E43, 0x2E03, 0x2E00},  // 2E
    {0x2F76, 0x2F56, 0x2F16, 0x2F00},  // 2F
    {0x3062, 0x3042, 0x3002, 0x3000},  // 30
    {0x316E, 0x314E, 0x310E, 0x3100},  // 31
    {0x326D, 0x324D, 0x320D, 0x3200},  // 32
    {0x332C, 0x333C, 0x0000, 0x33F0},  // 33
    {0x342E, 0x343E, 0x0000, 0x34F0},  // 34
    {0x352F, 0x353F, 0x0000, 0x35F0},  // 35
    {0x0000, 0x0000, 0x0000, 0x0000},  // 36
    {0x372A, 0x372A, 0x9600, 0x37F0},  // 37
    {0x0000, 0x0000, 0x0000, 0x0000},  // 38
    {0x3920, 0x3920, 0x3920, 0x3920},  // 39
    {0x0000, 0x0000, 0x0000, 0x0000},  // 3A
    {0x3B00, 0x5400, 0x5E00, 0x6800},  // 3B
    {0x3C00, 0x5500, 0x5F00, 0x6900},  // 3C
    {0x3D00, 0x5600, 0x6000, 0x6A00},  // 3D
    {0x3E00, 0x5700, 0x6100, 0x6B00},  // 3E
    {0x3F00, 0x5800, 0x6200, 0x6C00},  // 3F
    {0x4000, 0x5900, 0x6300, 0x6D00},  // 40
    {0x4100, 0x5A00, 0x6400, 0x6E00},  // 41
    {0x4200, 0x5B00, 0x6500, 0x6F00},  // 42
    {0x4300, 0x5C00, 0x6600, 0x7000},  // 43
    {0x4400, 0x5D00, 0x6700, 0x7100},  // 44
    {0x0000, 0x0000, 0x0000, 0x0000},  // 45
    {0x0000, 0x0000, 0x0000, 0x0000},  // 46
    {0x4700, 0x4737, 0x7700, 0x0007},  // 47
    {0x4800, 0x4838, 0x8D00, 0x0008},  // 48
    {0x4900, 0x4939, 0x8400, 0x0009},  // 49
    {0x4A2D, 0x4A2D, 0x8E00, 0x4AF0},  // 4A
    {0x4B00, 0x4B34, 0x7300, 0x0004},  // 4B
    {0x4CF0, 0x4C35, 0x8F00, 0x0005},  // 4C
    {0x4D00, 0x4D36, 0x7400, 0x0006},  // 4D
    {0x4E2B, 0x4E2B, 0x9000, 0x4EF0},  // 4E
    {0x4F00, 0x4F31, 0x7500, 0x0001},  // 4F
    {0x5000, 0x5032, 0x9100, 0x0002},  // 50
    {0x5100, 0x5133, 0x7600, 0x0003},  // 51
    {0x5200, 0x5230, 0x9200, 0x0000},  // 52
    {0x5300, 0x532E, 0x9300, 0x0000},  // 53
    {0x0000, 0x0000, 0x0000, 0x0000},  // 54
    {0x0000, 0x0000, 0x0000, 0x0000},  // 55
    {0x565C, 0x567C, 0x0000, 0x0000},  // 56
    {0x8500, 0x8700, 0x8900, 0x8B00},  // 57
    {0x8600, 0x8800, 0x8A00, 0x8C00},  // 58
};

bool IsKeypadKey(uint8_t code) {
    return (code >= 0x47 && code <= 0x49) || (code >= 0x4B && code <= 0x4D) || (code >= 0x4F && code <= 0x53);
}

struct Ring { uint32_t start, end; };

Ring RingBounds() {
    if (machine_kind == MK_PCJR) return {RING_START, RING_END};
    return {BDA_Word(bda::KB_BUFFER_START), BDA_Word(bda::KB_BUFFER_END)};
}

uint16_t Successor(uint32_t offset, const Ring& r) {
    const uint32_t next = offset + 2;
    return static_cast<uint16_t>(next < r.end ? next : r.start);
}

// The most words a ring of these bounds holds; bounds the scans below when a guest has put the
// head or tail where the other can never be reached.
uint32_t RingCapacity(const Ring& r) { return r.end > r.start ? (r.end - r.start) / 2 : 1; }

void Push(uint16_t word) {
    if (word) BIOS_PushKeyWord(word);
}

// The non-extended reads (INT 16h 00h, 01h): false drops the word.
bool FilterForOldReads(uint16_t& word) {
    const uint8_t hi = word >> 8, lo = word & 0xFF;
    if (hi == 0xE0) {
        word = static_cast<uint16_t>((lo == 0x0D || lo == 0x0A ? 0x1C00 : 0x3500) | lo);
        return true;
    }
    if (hi > 0x84) return false;
    if (lo == 0xF0 && hi != 0) return false;
    if (hi != 0 && lo == 0xE0) word &= 0xFF00;
    return true;
}

uint16_t ForExtendedReads(uint16_t word) {
    return (word & 0xFF) == 0xF0 && (word >> 8) != 0 ? static_cast<uint16_t>(word & 0xFF00) : word;
}

// The word of an ordinary key press, or 0 for none.
uint16_t PressWord(uint8_t code, uint8_t f1, uint8_t f3) {
    const KeyWords& k = kKeyWords[code];
    const bool alt = f1 & F1_ALT, ctrl = f1 & F1_CTRL, shift = f1 & F1_SHIFTS;
    if (f3 & F3_E0) {
        if (code == 0x1C) return alt ? 0xA600 : static_cast<uint16_t>(0xE000 | ((ctrl ? k.ctrl : shift ? k.shift : k.normal) & 0xFF));
        if (code == 0x35) return alt ? 0xA400 : ctrl ? 0x9500 : 0xE02F;
    }
    uint16_t word = alt ? k.alt : ctrl ? k.ctrl : shift ? k.shift : k.normal;
    if (f1 & F1_CAPS) {
        const uint8_t lo = word & 0xFF;
        if (shift && lo >= 'A' && lo <= 'Z') word = k.normal;
        else if (!shift && lo >= 'a' && lo <= 'z') word = k.shift;
    }
    return word;
}

void KeypadKey(uint8_t code, uint8_t& f1, uint8_t& f2, uint8_t f3) {
    const KeyWords& k = kKeyWords[code];
    const bool alt = f1 & F1_ALT, ctrl = f1 & F1_CTRL, shift_or_num = f1 & (F1_SHIFTS | F1_NUM);
    if (f3 & F3_E0) {   // the grey keys beside the keypad
        if (code == 0x52) f2 |= F2_INSERT_KEY;
        if (alt) Push(static_cast<uint16_t>(k.normal + 0x5000));
        else if (ctrl) Push((k.ctrl & 0xFF00) | 0xE0);
        else if (shift_or_num) Push((k.shift & 0xFF00) | 0xE0);
        else Push((k.normal & 0xFF00) | 0xE0);
        return;
    }
    if (alt) {
        BDA_SetByte(bda::KB_ALT_KEYPAD, (BDA_Byte(bda::KB_ALT_KEYPAD) * 10 + k.alt) & 0xFF);
    } else if (ctrl) {
        Push(k.ctrl);
    } else if (shift_or_num) {
        Push(k.shift);
    } else {
        Push(k.normal);
    }
}

// Ctrl-Break: the ring holds only the word 0000h, the break bit is set, and INT 1Bh tells DOS (or
// a program that hooked it).
void CtrlBreak() {
    const Ring r = RingBounds();
    BDA_SetWord(bda::KB_HEAD, r.start);
    BDA_SetWord(bda::KB_TAIL, r.start);
    BIOS_PushKeyWord(0x0000);
    BDA_SetByte(bda::BREAK_FLAG, BDA_Byte(bda::BREAK_FLAG) | 0x80);
    CALLBACK_RunRealInt(0x1B);
}

// Pause (E1 1D 45): waits, running the guest, until a key press clears the pause bit. True when
// it paused, and then the IRQ's flag write-back is skipped.
bool Pause(uint8_t f2_on_entry, uint8_t f3) {
    BDA_SetByte(bda::KB_FLAGS3, f3 & ~F3_E1);
    if (f2_on_entry & (F2_LCTRL | F2_PAUSE)) return false;
    BDA_SetByte(bda::KB_FLAGS2, f2_on_entry | F2_PAUSE);
    IO_WriteByte(0x20, 0x20);
    while (BDA_Byte(bda::KB_FLAGS2) & F2_PAUSE) CALLBACK_RunIdle();
    guest_regs.eip += PAUSE_RETURN_SKIP;
    return true;
}

}  // namespace

bool BIOS_PushKeyWord(BiosKeyCode code) {
    if (BDA_Byte(bda::KB_FLAGS2) & F2_PAUSE) return true;
    const Ring r = RingBounds();
    const uint16_t tail = BDA_Word(bda::KB_TAIL);
    const uint16_t next = Successor(tail, r);
    if (next == BDA_Word(bda::KB_HEAD)) return false;
    BDA_SetWord(bda::START + tail, code);
    BDA_SetWord(bda::KB_TAIL, next);
    return true;
}

bool BIOS_TakeKey(BiosKeyCode& code) {
    const uint16_t head = BDA_Word(bda::KB_HEAD);
    if (head == BDA_Word(bda::KB_TAIL)) return false;
    code = BDA_Word(bda::START + head);
    BDA_SetWord(bda::KB_HEAD, Successor(head, RingBounds()));
    return true;
}

bool BIOS_PeekKey(BiosKeyCode& code) {
    const uint16_t head = BDA_Word(bda::KB_HEAD);
    if (head == BDA_Word(bda::KB_TAIL)) return false;
    code = BDA_Word(bda::START + head);
    return true;
}

uintptr_t BIOS_Irq1Handler() {
    const uint8_t code = AL();
    uint8_t f1 = BDA_Byte(bda::KB_FLAGS1);
    uint8_t f2 = BDA_Byte(bda::KB_FLAGS2);
    uint8_t f3 = BDA_Byte(bda::KB_FLAGS3);
    uint8_t leds = BDA_Byte(bda::KB_LEDS);
    const uint8_t f2_on_entry = f2;
    if (KEYBLAYOUT_TranslateKey(code, f1, f2, f3)) return 0;

    const bool after_e0 = f3 & F3_E0, after_e1 = f3 & F3_E1;
    // Scroll Lock or Pause with Ctrl held is Break (E0 46h is what the Pause key sends then).
    const bool ctrl_break = (code == 0x46 && (f1 & F1_CTRL)) || (code == 0x45 && after_e1 && (f1 & F1_CTRL));
    switch (code) {
    case 0x1D:
        if (after_e1) break;
        f1 |= F1_CTRL;
        if (after_e0) f3 |= F3_RCTRL;
        else f2 |= F2_LCTRL;
        break;
    case 0x9D:
        if (after_e1) break;
        if (after_e0) f3 &= ~F3_RCTRL;
        else f2 &= ~F2_LCTRL;
        if (!(f3 & F3_RCTRL) && !(f2 & F2_LCTRL)) f1 &= ~F1_CTRL;
        break;
    case 0x2A: f1 |= F1_LSHIFT; break;
    case 0xAA: f1 &= ~F1_LSHIFT; break;
    case 0x36: f1 |= F1_RSHIFT; break;
    case 0xB6: f1 &= ~F1_RSHIFT; break;
    case 0x38:
        f1 |= F1_ALT;
        if (after_e0) f3 |= F3_RALT;
        else f2 |= F2_LALT;
        break;
    case 0xB8:
        if (after_e0) f3 &= ~F3_RALT;
        else f2 &= ~F2_LALT;
        if (!(f3 & F3_RALT) && !(f2 & F2_LALT)) {
            f1 &= ~F1_ALT;
            if (const uint8_t value = BDA_Byte(bda::KB_ALT_KEYPAD)) {
                BIOS_PushKeyWord(value);
                BDA_SetByte(bda::KB_ALT_KEYPAD, 0);
            }
        }
        break;
    case 0x3A: f2 |= F2_CAPS_KEY; break;
    case 0xBA:
        f1 ^= F1_CAPS;
        f2 &= ~F2_CAPS_KEY;
        leds ^= LED_CAPS;
        break;
    case 0x45:
        if (ctrl_break) {
            f3 &= ~F3_E1;
        } else if (after_e1) {
            if (Pause(f2_on_entry, f3)) return 0;
            f3 = BDA_Byte(bda::KB_FLAGS3);
        } else {
            f2 |= F2_NUM_KEY;
        }
        break;
    case 0xC5:
        if (after_e1) {
            f3 &= ~F3_E1;
        } else {
            f1 ^= F1_NUM;
            leds ^= LED_NUM;
            f2 &= ~F2_NUM_KEY;
        }
        break;
    case 0x46:
        if (!ctrl_break) f2 |= F2_SCROLL_KEY;
        break;
    case 0xC6:
        // The release of a Break (E0 C6h, or Scroll Lock pressed with Ctrl) toggles nothing.
        if (after_e0 || !(f2 & F2_SCROLL_KEY)) break;
        f1 ^= F1_SCROLL;
        f2 &= ~F2_SCROLL_KEY;
        leds ^= LED_SCROLL;
        break;
    case 0xD2:
        if (after_e0) {   // grey Insert released
            f1 ^= F1_INSERT;
            f2 &= ~F2_INSERT_KEY;
        }
        break;
    case 0xE0: f3 |= F3_E0; break;
    case 0xE1: f3 |= F3_E1; break;
    case 0xFA: break;
    default:
        if (IsKeypadKey(code)) {
            KeypadKey(code, f1, f2, f3);
        } else if (code < std::size(kKeyWords)) {
            Push(PressWord(code, f1, f3));
        }
        break;
    }

    BDA_SetByte(bda::KB_FLAGS1, f1);
    if (code != 0xE0) {
        f3 &= ~F3_E0;
        if (code < 0x80) f2 &= ~F2_PAUSE;   // any key press ends a pause
    }
    BDA_SetByte(bda::KB_FLAGS2, f2);
    BDA_SetByte(bda::KB_FLAGS3, f3);
    BDA_SetByte(bda::KB_LEDS, leds);
    if (ctrl_break) CtrlBreak();
    return 0;
}

uintptr_t BIOS_Int16Handler() {
    BiosKeyCode key = 0;
    switch (AH()) {
    case 0x00:
        if (BIOS_TakeKey(key) && FilterForOldReads(key)) SetAX(key);
        else guest_regs.eip += WAIT_RETURN_SKIP;   // the stub loops back with interrupts on
        break;
    case 0x01: {
        CALLBACK_SetStackedIF(true);
        bool found = false;
        for (uint32_t n = RingCapacity(RingBounds()); n > 0 && BIOS_PeekKey(key); --n) {
            if (FilterForOldReads(key)) {
                found = true;
                break;
            }
            BIOS_TakeKey(key);
        }
        if (found) SetAX(key);
        CALLBACK_SetStackedZF(!found);
        break;
    }
    case 0x02:
        SetAL(BDA_Byte(bda::KB_FLAGS1));
        break;
    case 0x03:
        if (AL() == 0x00) {
            IO_WriteByte(0x60, 0xF3);
            IO_WriteByte(0x60, 0x20);
        } else if (AL() == 0x05) {
            IO_WriteByte(0x60, 0xF3);
            IO_WriteByte(0x60, ((BH() & 3) << 5) | (BL() & 0x1F));
        }
        break;
    case 0x05:
        SetAL(BIOS_PushKeyWord(CX()) ? 0 : 1);
        break;
    case 0x10:
        if (BIOS_TakeKey(key)) SetAX(ForExtendedReads(key));
        else guest_regs.eip += WAIT_RETURN_SKIP;
        break;
    case 0x11: {
        const bool found = BIOS_PeekKey(key);
        if (found) SetAX(ForExtendedReads(key));
        CALLBACK_SetStackedZF(!found);
        break;
    }
    case 0x12:
        SetAL(BDA_Byte(bda::KB_FLAGS1));
        SetAH(BDA_Byte(bda::KB_FLAGS2));
        break;
    default:
        break;
    }
    return 0;
}

void BIOS_KeyboardInit(BiosKeyboardHooks& hooks) {
    BDA_SetWord(bda::KB_BUFFER_START, RING_START);
    BDA_SetWord(bda::KB_BUFFER_END, RING_END);
    BDA_SetWord(bda::KB_HEAD, RING_START);
    BDA_SetWord(bda::KB_TAIL, RING_START);
    BDA_SetByte(bda::KB_FLAGS1, 0);
    BDA_SetByte(bda::KB_FLAGS2, 0);
    BDA_SetByte(bda::KB_ALT_KEYPAD, 0);
    BDA_SetByte(bda::KB_FLAGS3, F3_ENHANCED);
    BDA_SetByte(bda::KB_LEDS, LED_DEFAULT);

    hooks.int16.Install(BIOS_Int16Handler, STUB_KEYBOARD_INT16, "Keyboard");
    hooks.int16.HookRealVector(0x16);
    hooks.irq1.InstallAt(BIOS_Irq1Handler, STUB_KEYBOARD_IRQ, IRQ1_STUB, "IRQ 1 Keyboard");
    MEMORY_WriteDword(4u * 0x09, CB_SEG << 16 | (IRQ1_STUB & 0xFFFF));
    if (machine_kind == MK_PCJR) {
        // That machine's keyboard raises IRQ 6 (vector 0Eh).
        hooks.pcjr_irq.Install(nullptr, STUB_PCJR_KEYBOARD_IRQ, "PCJr kb irq");
        hooks.pcjr_irq.HookRealVector(0x0E);
    }
}
