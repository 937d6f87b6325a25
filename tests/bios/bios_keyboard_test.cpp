// The keyboard BIOS: scan codes through the IRQ 1 handler into the ring, the INT 16h reads with
// their filters, the ring's bounds, pause, and keys typed on the emulated keyboard reaching a
// guest program.
#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "bios/bios_keyboard.h"
#include "bios/bios_support.h"
#include "chipset/keyboard.h"
#include "chipset/memory.h"

namespace {

// Scan codes enter here in two ways: Scan calls the IRQ 1 handler directly and takes effect at
// once, while KEYBOARD_KeyEvent goes through the emulated keyboard and needs the machine to run
// before its result can be checked. Both end as key words in the ring in the BIOS data area, which
// tests drain raw with TakeAll or through the INT 16h filters. Shift flags, lock state, the Alt
// total and the ring pointers persist in guest memory, so table-driven cases call
// ResetKeyboardState before they start.
constexpr uint64_t ZF = 0x40;

// A key word has the scan code in its high byte and the character in its low byte: 1E61h is the A
// key giving 'a'. A zero column means no word is stored. For keypad digits the alt column is
// instead the total entered by that single digit, so 4Dh gives 0006h.
struct KeyRow { uint8_t scan; uint16_t normal, shift, ctrl, alt; };
// Scan code, then the key word without modifiers, with Shift, with Ctrl and with Alt.
constexpr KeyRow kRows[] = {
    {0x00, 0x0000, 0x0000, 0x0000, 0x0000},
    {0x01, 0x011B, 0x011B, 0x011B, 0x01F0},
    {0x02, 0x0231, 0x0221, 0x0000, 0x7800},
    {0x03, 0x0332, 0x0340, 0x0300, 0x7900},
    {0x04, 0x0433, 0x0423, 0x0000, 0x7A00},
    {0x05, 0x0534, 0x0524, 0x0000, 0x7B00},
    {0x06, 0x0635, 0x0625, 0x0000, 0x7C00},
    {0x07, 0x0736, 0x075E, 0x071E, 0x7D00},
    {0x08, 0x0837, 0x0826, 0x0000, 0x7E00},
    {0x09, 0x0938, 0x092A, 0x0000, 0x7F00},
    {0x0A, 0x0A39, 0x0A28, 0x0000, 0x8000},
    {0x0B, 0x0B30, 0x0B29, 0x0000, 0x8100},
    {0x0C, 0x0C2D, 0x0C5F, 0x0C1F, 0x8200},
    {0x0D, 0x0D3D, 0x0D2B, 0x0000, 0x8300},
    {0x0E, 0x0E08, 0x0E08, 0x0E7F, 0x0EF0},
    {0x0F, 0x0F09, 0x0F00, 0x9400, 0x0000},
    {0x10, 0x1071, 0x1051, 0x1011, 0x1000},
    {0x11, 0x1177, 0x1157, 0x1117, 0x1100},
    {0x12, 0x1265, 0x1245, 0x1205, 0x1200},
    {0x13, 0x1372, 0x1352, 0x1312, 0x1300},
    {0x14, 0x1474, 0x1454, 0x1414, 0x1400},
    {0x15, 0x1579, 0x1559, 0x1519, 0x1500},
    {0x16, 0x1675, 0x1655, 0x1615, 0x1600},
    {0x17, 0x1769, 0x1749, 0x1709, 0x1700},
    {0x18, 0x186F, 0x184F, 0x180F, 0x1800},
    {0x19, 0x1970, 0x1950, 0x1910, 0x1900},
    {0x1A, 0x1A5B, 0x1A7B, 0x1A1B, 0x1AF0},
    {0x1B, 0x1B5D, 0x1B7D, 0x1B1D, 0x1BF0},
    {0x1C, 0x1C0D, 0x1C0D, 0x1C0A, 0x0000},
    {0x1D, 0x0000, 0x0000, 0x0000, 0x0000},
    {0x1E, 0x1E61, 0x1E41, 0x1E01, 0x1E00},
    {0x1F, 0x1F73, 0x1F53, 0x1F13, 0x1F00},
    {0x20, 0x2064, 0x2044, 0x2004, 0x2000},
    {0x21, 0x2166, 0x2146, 0x2106, 0x2100},
    {0x22, 0x2267, 0x2247, 0x2207, 0x2200},
    {0x23, 0x2368, 0x2348, 0x2308, 0x2300},
    {0x24, 0x246A, 0x244A, 0x240A, 0x2400},
    {0x25, 0x256B, 0x254B, 0x250B, 0x2500},
    {0x26, 0x266C, 0x264C, 0x260C, 0x2600},
    {0x27, 0x273B, 0x273A, 0x0000, 0x27F0},
    {0x28, 0x2827, 0x2822, 0x0000, 0x28F0},
    {0x29, 0x2960, 0x297E, 0x0000, 0x29F0},
    {0x2A, 0x0000, 0x0000, 0x0000, 0x0000},
    {0x2B, 0x2B5C, 0x2B7C, 0x2B1C, 0x2BF0},
    {0x2C, 0x2C7A, 0x2C5A, 0x2C1A, 0x2C00},
    {0x2D, 0x2D78, 0x2D58, 0x2D18, 0x2D00},
    {0x2E, 0x2E63, 0x2E43, 0x2E03, 0x2E00},
    {0x2F, 0x2F76, 0x2F56, 0x2F16, 0x2F00},
    {0x30, 0x3062, 0x3042, 0x3002, 0x3000},
    {0x31, 0x316E, 0x314E, 0x310E, 0x3100},
    {0x32, 0x326D, 0x324D, 0x320D, 0x3200},
    {0x33, 0x332C, 0x333C, 0x0000, 0x33F0},
    {0x34, 0x342E, 0x343E, 0x0000, 0x34F0},
    {0x35, 0x352F, 0x353F, 0x0000, 0x35F0},
    {0x36, 0x0000, 0x0000, 0x0000, 0x0000},
    {0x37, 0x372A, 0x372A, 0x9600, 0x37F0},
    {0x38, 0x0000, 0x0000, 0x0000, 0x0000},
    {0x39, 0x3920, 0x3920, 0x3920, 0x3920},
    {0x3A, 0x0000, 0x0000, 0x0000, 0x0000},
    {0x3B, 0x3B00, 0x5400, 0x5E00, 0x6800},
    {0x3C, 0x3C00, 0x5500, 0x5F00, 0x6900},
    {0x3D, 0x3D00, 0x5600, 0x6000, 0x6A00},
    {0x3E, 0x3E00, 0x5700, 0x6100, 0x6B00},
    {0x3F, 0x3F00, 0x5800, 0x6200, 0x6C00},
    {0x40, 0x4000, 0x5900, 0x6300, 0x6D00},
    {0x41, 0x4100, 0x5A00, 0x6400, 0x6E00},
    {0x42, 0x4200, 0x5B00, 0x6500, 0x6F00},
    {0x43, 0x4300, 0x5C00, 0x6600, 0x7000},
    {0x44, 0x4400, 0x5D00, 0x6700, 0x7100},
    {0x45, 0x0000, 0x0000, 0x0000, 0x0000},
    {0x46, 0x0000, 0x0000, 0x0000, 0x0000},
    {0x47, 0x4700, 0x4737, 0x7700, 0x0007},
    {0x48, 0x4800, 0x4838, 0x8D00, 0x0008},
    {0x49, 0x4900, 0x4939, 0x8400, 0x0009},
    {0x4A, 0x4A2D, 0x4A2D, 0x8E00, 0x4AF0},
    {0x4B, 0x4B00, 0x4B34, 0x7300, 0x0004},
    {0x4C, 0x4CF0, 0x4C35, 0x8F00, 0x0005},
    {0x4D, 0x4D00, 0x4D36, 0x7400, 0x0006},
    {0x4E, 0x4E2B, 0x4E2B, 0x9000, 0x4EF0},
    {0x4F, 0x4F00, 0x4F31, 0x7500, 0x0001},
    {0x50, 0x5000, 0x5032, 0x9100, 0x0002},
    {0x51, 0x5100, 0x5133, 0x7600, 0x0003},
    {0x52, 0x5200, 0x5230, 0x9200, 0x0000},
    {0x53, 0x5300, 0x532E, 0x9300, 0x0000},
    {0x54, 0x0000, 0x0000, 0x0000, 0x0000},
    {0x55, 0x0000, 0x0000, 0x0000, 0x0000},
    {0x56, 0x565C, 0x567C, 0x0000, 0x0000},
    {0x57, 0x8500, 0x8700, 0x8900, 0x8B00},
    {0x58, 0x8600, 0x8800, 0x8A00, 0x8C00},
};

// Equal head and tail mean an empty ring; 1Eh is an offset from segment 40h, so the first slot is
// at 41Eh. Byte 496h keeps bit 4 set, and tests expect that bit to survive. The lock-light byte
// 497h and the ring bounds at 480h and 482h are left alone, so a test that depends on them writes
// them itself.
void ResetKeyboardState() {
    MEMORY_WriteByte(0x417, 0);
    MEMORY_WriteByte(0x418, 0);
    MEMORY_WriteByte(0x419, 0);
    MEMORY_WriteByte(0x496, 0x10);
    MEMORY_WriteWord(0x41A, 0x1E);
    MEMORY_WriteWord(0x41C, 0x1E);
}

// The handler takes its code in AL, and AH is 0 here. Prefix and shift state live outside this
// function, so a sequence split over several calls, even between E0h and the code after it,
// behaves like one call.
void Scan(std::initializer_list<uint8_t> codes) {
    for (uint8_t code : codes) {
        BiosMachine::SetAX(code);
        BIOS_Irq1Handler();
    }
}

// Returns the stored words before any INT 16h filtering, so Alt+Esc appears as 01F0h and not
// 0100h. The limit of 64, far above the fifteen keys the default ring holds, ends the loop if the
// ring never reports empty.
std::vector<uint16_t> TakeAll() {
    std::vector<uint16_t> words;
    BiosKeyCode k;
    while (words.size() < 64 && BIOS_TakeKey(k)) words.push_back(k);
    return words;
}

// Zero maps to an empty list, so this cannot express the real word 0000h that Break stores; those
// tests spell it out.
std::vector<uint16_t> Expect(uint16_t word) { return word ? std::vector<uint16_t>{word} : std::vector<uint16_t>{}; }

// INT 16h through its vector; returns the flags.
uint64_t Int16(uint16_t ax, uint16_t cx = 0) {
    BiosMachine::SetAX(ax);
    BiosMachine::SetCX(cx);
    // Functions 01h and 11h report an empty ring by setting ZF, so callers test the returned flags
    // as well as AX.
    return BiosMachine::Int(0x16, 100.0);
}

class KeyboardBios : public testing::Test {
protected:
    // The member m is constructed before SetUp runs, so these writes reach a machine that already
    // exists.
    void SetUp() override { ResetKeyboardState(); }
    BiosMachine m;
};

TEST_F(KeyboardBios, EveryScanCodeInEveryShiftState) {
    // Codes the handler treats as shift or lock keys have no words of their own.
    const std::vector<uint8_t> modifiers = {0x1D, 0x2A, 0x36, 0x38, 0x3A, 0x45, 0x46};
    for (const KeyRow& row : kRows) {
        // Skips the empty row and the keys whose effect is on state; the lock and modifier tests
        // cover those.
        if (row.scan == 0 || std::find(modifiers.begin(), modifiers.end(), row.scan) != modifiers.end()) continue;
        SCOPED_TRACE(testing::Message() << "scan " << std::hex << +row.scan);
        // A release is the press code with bit 7 set: 1Eh pressed, 9Eh released.
        const uint8_t make = row.scan, brk = static_cast<uint8_t>(row.scan | 0x80);
        ResetKeyboardState();
        Scan({make, brk});
        EXPECT_EQ(TakeAll(), Expect(row.normal)) << "normal";
        // The modifier is released after the key, so each variant begins with clean flags without
        // another reset.
        Scan({0x2A, make, brk, 0xAA});
        EXPECT_EQ(TakeAll(), Expect(row.shift)) << "left shift";
        Scan({0x36, make, brk, 0xB6});
        EXPECT_EQ(TakeAll(), Expect(row.shift)) << "right shift";
        Scan({0x1D, make, brk, 0x9D});
        EXPECT_EQ(TakeAll(), Expect(row.ctrl)) << "ctrl";
        Scan({0x38, make, brk, 0xB8});   // keypad digits arrive as the Alt-keypad value on release
        EXPECT_EQ(TakeAll(), Expect(row.alt)) << "alt";
        // Alt takes precedence: with Ctrl also down the result is still the alt column. Alt is
        // released before Ctrl, which must not disturb a keypad total.
        Scan({0x1D, 0x38, make, brk, 0xB8, 0x9D});
        EXPECT_EQ(TakeAll(), Expect(row.alt)) << "ctrl and alt";
        // A modifier bit left behind by one of the six variants would show up here.
        EXPECT_EQ(MEMORY_ReadByte(0x417), 0);
    }
}

TEST_F(KeyboardBios, LocksToggleOnReleaseAndShapeTheWords) {
    struct Case { std::vector<uint8_t> codes; std::vector<uint16_t> words; };
    // Letters combine Caps Lock and Shift as an exclusive or, so both together give 'a' again. The
    // keypad does not: Num Lock with Shift still expects 4B34h, the digit, just as Num Lock alone
    // does.
    const Case cases[] = {
        {{0x3A, 0xBA, 0x1E}, {0x1E41}},                 // Caps Lock: a gives A
        {{0x3A, 0xBA, 0x2A, 0x1E, 0xAA}, {0x1E61}},     // Caps Lock and Shift: a
        {{0x3A, 0xBA, 0x02, 0x2A, 0x02, 0xAA}, {0x0231, 0x0221}},   // digits ignore Caps Lock
        {{0x3A, 0xBA, 0x1D, 0x1E, 0x9D}, {0x1E01}},     // Ctrl wins over Caps Lock
        {{0x45, 0xC5, 0x4B}, {0x4B34}},                 // Num Lock: keypad 4
        {{0x45, 0xC5, 0x2A, 0x4B, 0xAA}, {0x4B34}},
        {{0x4B}, {0x4B00}},
        {{0x1D, 0x4B, 0x9D}, {0x7300}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "case starting " << std::hex << +c.codes[0] << " length " << c.codes.size());
        ResetKeyboardState();
        for (uint8_t code : c.codes) Scan({code});
        EXPECT_EQ(TakeAll(), c.words);
    }
    ResetKeyboardState();
    // Seeded because the reset leaves this byte alone; the check below then shows that bit 4 is
    // preserved while the low light bits change.
    MEMORY_WriteByte(0x497, 0x10);
    Scan({0x3A});
    EXPECT_EQ(MEMORY_ReadByte(0x418), 0x40);   // held, not yet toggled
    EXPECT_EQ(MEMORY_ReadByte(0x417), 0x00);
    Scan({0xBA, 0x45, 0xC5, 0x46, 0xC6});
    // 70h is Scroll Lock (10h), Num Lock (20h) and Caps Lock (40h) together.
    EXPECT_EQ(MEMORY_ReadByte(0x417), 0x70);
    EXPECT_EQ(MEMORY_ReadByte(0x418), 0x00);
    // The seeded 10h plus one light bit per lock: 1 for Scroll, 2 for Num and 4 for Caps.
    EXPECT_EQ(MEMORY_ReadByte(0x497), 0x17);
    Scan({0xE0, 0x52, 0xE0, 0xD2});   // grey Insert toggles insert mode on release
    EXPECT_EQ(MEMORY_ReadByte(0x417) & 0x80, 0x80);
    Int16(0x1200);
    // AL is the flag byte, 70h plus insert mode's 80h; AH is 0 because no Ctrl or Alt key is down.
    // Function 02h below is judged on AL alone.
    EXPECT_EQ(m.AX(), 0x00F0);
    Int16(0x0200);
    EXPECT_EQ(m.AX() & 0xFF, 0xF0);
}

TEST_F(KeyboardBios, RightHandModifiersKeepTheirSideApart) {
    Scan({0x1D, 0xE0, 0x1D});   // both Ctrl keys
    // Bit 0 of 418h tracks the left Ctrl and bit 2 of 496h the right one, while bit 2 of 417h
    // means either is down. Releasing one side must therefore consult the other before clearing
    // the shared bit.
    EXPECT_EQ(MEMORY_ReadByte(0x418) & 0x01, 0x01);
    EXPECT_EQ(MEMORY_ReadByte(0x496) & 0x04, 0x04);
    Scan({0x9D});
    EXPECT_EQ(MEMORY_ReadByte(0x417) & 0x04, 0x04);   // the right one is still down
    Scan({0xE0, 0x9D});
    EXPECT_EQ(MEMORY_ReadByte(0x417) & 0x04, 0x00);
    Scan({0xE0, 0x38});
    EXPECT_EQ(MEMORY_ReadByte(0x496) & 0x08, 0x08);
    EXPECT_EQ(MEMORY_ReadByte(0x417) & 0x08, 0x08);
    Scan({0xE0, 0xB8});
    EXPECT_EQ(MEMORY_ReadByte(0x417) & 0x08, 0x00);
    EXPECT_EQ(MEMORY_ReadByte(0x496), 0x10);
}

TEST_F(KeyboardBios, AltAndKeypadDigitsGiveOneCharacter) {
    // Each digit makes the total ten times itself plus the digit: 1, 12, 123. Releasing Alt stores
    // 123 as 007Bh, with scan code 0.
    Scan({0x38, 0x4F, 0xCF, 0x50, 0xD0, 0x51, 0xD1, 0xB8});   // 1, 2, 3
    EXPECT_EQ(TakeAll(), std::vector<uint16_t>{0x007B});
    // 2567 is A07h, of which 07h survives. Missing release codes do not matter, since digits count
    // on the press.
    Scan({0x38, 0x50, 0x4C, 0x4D, 0x47, 0xB8});   // 2567 keeps its low byte
    EXPECT_EQ(TakeAll(), std::vector<uint16_t>{0x0007});
    Scan({0x38, 0x52, 0xB8});   // a total of 0 gives nothing
    EXPECT_EQ(TakeAll(), std::vector<uint16_t>{});
    EXPECT_EQ(MEMORY_ReadByte(0x419), 0);
}

TEST_F(KeyboardBios, ExtendedKeysAndTheReadFilters) {
    // stored is the word in the ring, read10 what functions 10h and 11h return, and read00 what
    // 00h and 01h return, with 0 for a key the old pair drops. The extended pair turns 01F0h into
    // 0100h; the old pair turns 47E0h into 4700h and E00Dh into 1C0Dh.
    struct Case { std::vector<uint8_t> codes; uint16_t stored, read10, read00; };
    const Case cases[] = {
        {{0xE0, 0x47}, 0x47E0, 0x47E0, 0x4700},                // grey Home
        {{0x38, 0xE0, 0x47, 0xB8}, 0x9700, 0x9700, 0},          // with Alt: only the extended read
        {{0x1D, 0xE0, 0x48, 0x9D}, 0x8DE0, 0x8DE0, 0},          // Ctrl+grey Up: above 84h
        {{0xE0, 0x1C}, 0xE00D, 0xE00D, 0x1C0D},                // keypad Enter
        {{0x1D, 0xE0, 0x1C, 0x9D}, 0xE00A, 0xE00A, 0x1C0A},
        {{0x38, 0xE0, 0x1C, 0xB8}, 0xA600, 0xA600, 0},
        {{0xE0, 0x35}, 0xE02F, 0xE02F, 0x352F},                // keypad slash
        {{0x1D, 0xE0, 0x35, 0x9D}, 0x9500, 0x9500, 0},
        {{0x38, 0x01, 0xB8}, 0x01F0, 0x0100, 0},                // Alt+Esc
        {{0x57}, 0x8500, 0x8500, 0},                            // F11
        {{0x1E}, 0x1E61, 0x1E61, 0x1E61},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "stored " << c.stored);
        ResetKeyboardState();
        for (uint8_t code : c.codes) Scan({code});
        BiosKeyCode peeked = 0;
        ASSERT_TRUE(BIOS_PeekKey(peeked));
        EXPECT_EQ(peeked, c.stored);
        // Function 11h looks without removing, so the 10h call below must return the same word.
        EXPECT_EQ(Int16(0x1100) & ZF, 0u);
        EXPECT_EQ(m.AX(), c.read10);
        Int16(0x1000);
        EXPECT_EQ(m.AX(), c.read10);

        // The old reads drop what they cannot return: a dropped key is consumed and the next
        // one is returned instead.
        ResetKeyboardState();
        for (uint8_t code : c.codes) Scan({code});
        // A second key gives the old reads something to find after a dropped one; without it
        // function 00h would have no key to return.
        BIOS_PushKeyWord(0x3062);
        const uint16_t first = c.read00 ? c.read00 : 0x3062;
        // The check itself discards an unreturnable key. For F11, 8500h is consumed here and AX
        // already shows 3062h, which function 00h then removes.
        EXPECT_EQ(Int16(0x0100) & ZF, 0u);
        EXPECT_EQ(m.AX(), first);
        Int16(0x0000);
        EXPECT_EQ(m.AX(), first);
        // When the first key was returnable, the second must still be waiting behind it.
        if (c.read00) {
            Int16(0x0000);
            EXPECT_EQ(m.AX(), 0x3062);
        }
        // Both checks must report empty, so neither a filtered key nor the added one remains.
        EXPECT_NE(Int16(0x0100) & ZF, 0u);
        EXPECT_NE(Int16(0x1100) & ZF, 0u);
    }
}

TEST_F(KeyboardBios, TheRingHoldsFifteenKeysAndRefusesTheSixteenth) {
    // The ring has sixteen slots and counts as full when the next tail would equal the head. After
    // fifteen words the tail is 3Ch; one more step wraps from 3Eh to 1Eh, where the head still is.
    for (uint16_t i = 0; i < 15; ++i) {
        Int16(0x0500, static_cast<uint16_t>(0x1E61 + i));
        EXPECT_EQ(m.AX() & 0xFF, 0) << i;
    }
    Int16(0x0500, 0x3062);
    EXPECT_EQ(m.AX() & 0xFF, 1);
    EXPECT_FALSE(BIOS_PushKeyWord(0x3062));
    Scan({0x30, 0xB0});   // a typed key is refused too
    BiosKeyCode k = 0;
    ASSERT_TRUE(BIOS_TakeKey(k));
    EXPECT_EQ(k, 0x1E61);
    // Taking a key moved the head to 20h, so this word goes into the slot at 3Ch and the tail
    // wraps to 1Eh.
    EXPECT_TRUE(BIOS_PushKeyWord(0x3062));   // room for one again, at the wrapped tail
    std::vector<uint16_t> expected;
    for (uint16_t i = 1; i < 15; ++i) expected.push_back(static_cast<uint16_t>(0x1E61 + i));
    expected.push_back(0x3062);
    EXPECT_EQ(TakeAll(), expected);
    EXPECT_EQ(MEMORY_ReadWord(0x41A), MEMORY_ReadWord(0x41C));
}

TEST_F(KeyboardBios, TheRingFollowsItsBoundsInTheDataArea) {
    // A program moved the buffer to 0040:0100-0040:0108: four words, three usable.
    MEMORY_WriteWord(0x480, 0x100);
    MEMORY_WriteWord(0x482, 0x108);
    MEMORY_WriteWord(0x41A, 0x100);
    MEMORY_WriteWord(0x41C, 0x100);
    // The words land at 500h, 502h and 504h, because offset 100h is relative to segment 40h. The
    // tail is then 106h, and its next step reaches the end at 108h, wraps to 100h and meets the
    // head, so the fourth push is refused.
    for (uint16_t w : {0x1E61, 0x3062, 0x2E63}) EXPECT_TRUE(BIOS_PushKeyWord(w));
    EXPECT_FALSE(BIOS_PushKeyWord(0x2064));
    EXPECT_EQ(MEMORY_ReadWord(0x504), 0x2E63);
    EXPECT_EQ(TakeAll(), (std::vector<uint16_t>{0x1E61, 0x3062, 0x2E63}));

    // A tail the head can never meet, with nothing the old reads keep: the check ends.
    ResetKeyboardState();
    // 01F0h is a word the old reads discard, so function 01h keeps moving the head on in search of
    // a key.
    for (uint32_t a = 0x41E; a < 0x43E; a += 2) MEMORY_WriteWord(a, 0x01F0);
    // The head starts at the even offset 1Eh and moves by two, so it cannot equal this odd tail.
    // Ending therefore cannot depend on the two pointers meeting.
    MEMORY_WriteWord(0x41C, 0x1F);
    EXPECT_NE(Int16(0x0100) & ZF, 0u);
}

TEST_F(KeyboardBios, PauseHoldsTheMachineUntilTheNextKey) {
    KEYBOARD_KeyEvent(KBD_pause, true);
    KEYBOARD_KeyEvent(KBD_pause, false);
    KEYBOARD_KeyEvent(KBD_a, true);    // ends the pause and is dropped
    KEYBOARD_KeyEvent(KBD_a, false);
    KEYBOARD_KeyEvent(KBD_b, true);
    KEYBOARD_KeyEvent(KBD_b, false);
    // The events above are handled as the machine runs, so nothing is checked before this call.
    BiosMachine::RunFor(20.0);
    EXPECT_EQ(TakeAll(), std::vector<uint16_t>{0x3062});
    // Bit 3 of 418h is the pause flag, and the key that ended the pause must have cleared it.
    EXPECT_EQ(MEMORY_ReadByte(0x418) & 0x08, 0);
    EXPECT_EQ(MEMORY_ReadByte(0x496), 0x10);

    // While paused a push stores nothing but reports success.
    MEMORY_WriteByte(0x418, 0x08);
    Int16(0x0500, 0x1E61);
    EXPECT_EQ(m.AX() & 0xFF, 0);
    EXPECT_EQ(TakeAll(), std::vector<uint16_t>{});
    MEMORY_WriteByte(0x418, 0);

    // Ctrl+Pause is Break, not a pause: the word 0000h before the key typed after it.
    KEYBOARD_KeyEvent(KBD_lctrl, true);
    KEYBOARD_KeyEvent(KBD_pause, true);
    KEYBOARD_KeyEvent(KBD_pause, false);
    // Ctrl is still held at this point, so the key arrives as 1E01h and not 1E61h.
    KEYBOARD_KeyEvent(KBD_a, true);
    KEYBOARD_KeyEvent(KBD_a, false);
    KEYBOARD_KeyEvent(KBD_lctrl, false);
    BiosMachine::RunFor(20.0);
    EXPECT_EQ(TakeAll(), (std::vector<uint16_t>{0x0000, 0x1E01}));
}

TEST_F(KeyboardBios, CtrlBreakEmptiesTheRingAndIssuesInt1b) {
    // A program's INT 1Bh handler at 0000:0600 counts the calls in 0000:05F0.
    const uint8_t handler[] = {0xFE, 0x06, 0xF0, 0x05, 0xCF};   // INC BYTE [05F0h]; IRET
    for (unsigned i = 0; i < sizeof(handler); ++i) MEMORY_WriteByte(0x600 + i, handler[i]);
    // Vector 1Bh lies at 6Ch; the low word is the offset 0600h and the high word segment 0.
    MEMORY_WriteDword(4 * 0x1B, 0x00000600);
    // brk says whether a Break is expected, and flags1 is the final value of 417h: 10h where
    // Scroll Lock toggled, else 0.
    struct Case { const char* what; std::vector<uint8_t> codes; bool brk; uint8_t flags1; };
    // The Pause sequence carries its own 1Dh, 45h and 9Dh after E1h, which must neither release
    // the held Ctrl nor toggle Num Lock. In the last row Break happens on the press of 46h, so its
    // later release without Ctrl must not toggle Scroll Lock.
    const Case cases[] = {
        {"Ctrl and Scroll Lock", {0x1D, 0x46, 0xC6, 0x9D}, true, 0x00},
        {"Ctrl and the Break key", {0x1D, 0xE0, 0x46, 0xE0, 0xC6, 0x9D}, true, 0x00},
        {"right Ctrl and Scroll Lock", {0xE0, 0x1D, 0x46, 0xC6, 0xE0, 0x9D}, true, 0x00},
        {"Ctrl and Pause", {0x1D, 0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5, 0x9D}, true, 0x00},
        {"Scroll Lock alone", {0x46, 0xC6}, false, 0x10},
        {"Ctrl let go first", {0x1D, 0x9D, 0x46, 0xC6}, false, 0x10},
        {"Ctrl let go before Scroll Lock", {0x1D, 0x46, 0x9D, 0xC6}, true, 0x00},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ResetKeyboardState();
        MEMORY_WriteByte(0x471, 0x00);
        MEMORY_WriteByte(0x5F0, 0);
        MEMORY_WriteByte(0x497, 0x10);
        // Two keys wait beforehand so that emptying the ring is visible: a Break leaves just
        // 0000h, and otherwise both words remain.
        for (uint16_t w : {0x1E61, 0x3062}) BIOS_PushKeyWord(w);
        for (uint8_t code : c.codes) Scan({code});
        // The handler counts, so this also catches a Break issued twice, for instance on both
        // press and release.
        EXPECT_EQ(MEMORY_ReadByte(0x5F0), c.brk ? 1 : 0) << "INT 1Bh calls";
        // Bit 7 of 471h records the Break for programs that poll instead of hooking the interrupt.
        EXPECT_EQ(MEMORY_ReadByte(0x471), c.brk ? 0x80 : 0x00);
        EXPECT_EQ(MEMORY_ReadByte(0x417), c.flags1) << "Scroll Lock toggles only without Break";
        EXPECT_EQ(MEMORY_ReadByte(0x497), c.flags1 ? 0x11 : 0x10);
        EXPECT_EQ(MEMORY_ReadByte(0x418), 0x00);
        EXPECT_EQ(MEMORY_ReadWord(0x41A), 0x1E) << "the ring starts afresh";
        EXPECT_EQ(TakeAll(), c.brk ? std::vector<uint16_t>{0x0000} : (std::vector<uint16_t>{0x1E61, 0x3062}));
    }
    // A Break during a pause ends it.
    ResetKeyboardState();
    KEYBOARD_KeyEvent(KBD_pause, true);
    KEYBOARD_KeyEvent(KBD_pause, false);
    KEYBOARD_KeyEvent(KBD_lctrl, true);
    KEYBOARD_KeyEvent(KBD_pause, true);
    KEYBOARD_KeyEvent(KBD_pause, false);
    KEYBOARD_KeyEvent(KBD_lctrl, false);
    // Cleared after the events are entered but before the machine runs, so the count covers this
    // Break alone.
    MEMORY_WriteByte(0x5F0, 0);
    BiosMachine::RunFor(20.0);
    EXPECT_EQ(MEMORY_ReadByte(0x418) & 0x08, 0);
    EXPECT_EQ(MEMORY_ReadByte(0x5F0), 1);
    EXPECT_EQ(TakeAll(), std::vector<uint16_t>{0x0000});
}

TEST(KeyboardGuest, ThePcjrKeyboardInterruptReachesTheSameHandler) {
    // Uses TEST with a local machine because the fixture's member takes the default configuration.
    BiosMachine m("[velmor]\nmachine=pcjr\n");   // its keyboard raises IRQ 6
    MEMORY_WriteWord(0x480, 0x100);   // ignored on this machine
    KEYBOARD_KeyEvent(KBD_right, true);   // E0 4D: the stub passes the code, not the prefix
    KEYBOARD_KeyEvent(KBD_right, false);
    KEYBOARD_KeyEvent(KBD_z, true);
    KEYBOARD_KeyEvent(KBD_z, false);
    BiosMachine::RunFor(10.0);
    // Without its prefix the arrow is taken for the keypad key, hence 4D00h and not a word ending
    // in E0h.
    EXPECT_EQ(TakeAll(), (std::vector<uint16_t>{0x4D00, 0x2C7A}));
}

TEST(KeyboardGuest, AProgramReadsTypedKeysAndEchoesThem) {
    BiosMachine m;
    BiosMachine::LoadProgram("echo_keys.bin", 0x7C00);
    const struct { KeyboardKey key; bool pressed; } typing[] = {
        {KBD_lshift, true}, {KBD_h, true}, {KBD_h, false}, {KBD_lshift, false},
        {KBD_i, true}, {KBD_i, false}, {KBD_1, true}, {KBD_1, false},
        {KBD_right, true}, {KBD_right, false}, {KBD_enter, true}, {KBD_enter, false},
    };
    // The whole text is entered before the program starts; its keys are handled while FarCall
    // runs, so the reads are exercised against keys arriving during execution.
    for (const auto& t : typing) KEYBOARD_KeyEvent(t.key, t.pressed);
    BiosMachine::FarCall(0, 0x7C00, 1000.0);
    // The program leaves its next free address here: 60Ah after five two-byte words. Twelve events
    // make five words, as releases and Shift store none.
    EXPECT_EQ(m.Word(0x5FE), 0x600 + 2 * 5);
    const std::vector<uint16_t> words = {m.Word(0x600), m.Word(0x602), m.Word(0x604), m.Word(0x606), m.Word(0x608)};
    // Shift+H, i, 1, the right arrow and Enter. The arrow appears as 4D00h, the form in which the
    // old reads return a grey key.
    EXPECT_EQ(words, (std::vector<uint16_t>{0x2348, 0x1769, 0x0231, 0x4D00, 0x1C0D}));
    EXPECT_EQ(MEMORY_ReadWord(0x41A), MEMORY_ReadWord(0x41C));
    // The echo on the 80x25 text screen: the three characters, the arrow's character 0, and the
    // carriage return back to the first column.
    const std::vector<uint8_t> row = {MEMORY_ReadByte(0xB8000), MEMORY_ReadByte(0xB8002), MEMORY_ReadByte(0xB8004),
                                      MEMORY_ReadByte(0xB8006), MEMORY_ReadByte(0xB8008)};
    // Characters occupy the even bytes of text memory, with attributes between them. The fifth
    // cell stays blank because the carriage return prints nothing.
    EXPECT_EQ(row, (std::vector<uint8_t>{'H', 'i', '1', 0x00, ' '}));
    EXPECT_EQ(MEMORY_ReadByte(0xB8001), 0x07);
    // Enter's character 0Dh returns the column to 0, and with no line feed the row stays 0 too.
    EXPECT_EQ(MEMORY_ReadByte(0x450), 0);   // cursor column
    EXPECT_EQ(MEMORY_ReadByte(0x451), 0);   // cursor row
}

}  // namespace
