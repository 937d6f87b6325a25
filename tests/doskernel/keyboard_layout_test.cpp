// Keyboard layouts: KL and KCF images built here and read from a scratch C:, the built-in
// libraries, keys translated through the BIOS's IRQ 1 handler into the key ring, and the
// "keyboardlayout" setting's start-up.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "bios/bios_keyboard.h"
#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_memory.h"
#include "doskernel/dos_psp.h"
#include "doskernel/drive_local.h"
#include "doskernel/hostdir_support.h"
#include "doskernel/keyboard_layout.h"
#include "doskernel/keyboard_layout_data.h"
#include "machine/builder.h"
#include "cmdshell/shell.h"
#include "machine/config.h"
#include "machine/messages.h"
#include "processor/cpu.h"
#include "video/bios/fonts.h"
#include "video/bios/int10.h"
#include "video/vga_state.h"

namespace {

using Bytes = std::string;

// Low byte first, as the layout and font files store words: 1234h gives 34h 12h.
Bytes W16(unsigned v) { return Bytes{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)}; }

// One layout body: identifiers, submappings (code page, key table, diacritics) and planes.
struct KeyEntry {
    uint8_t scan;
    uint8_t flags;   // bit 6 Caps Lock; the value count is added
    // Bit n set makes value n a command instead of a character; the tests use such commands to
    // read a submapping, change a user flag or start a dead key.
    uint8_t mask;
    // One value per plane: 0 plain, 1 with Shift, then the layout's own planes in order. It must
    // not be empty, because the count is stored less one.
    std::vector<uint8_t> values;
};
struct Submapping {
    // Code page 0 marks a submapping shared by the layout's code pages.
    uint16_t cp;
    std::vector<KeyEntry> keys;
    // An entry is the accent, the number of pairs, and the pairs of a letter and its combined
    // character.
    Bytes diacritics;   // entries without the closing 0; empty: none
};
struct Plane {
    // Shift flags that must be set and must be clear for the plane to apply, then the same two for
    // the layout's user flags.
    uint16_t req, forb, req_user, forb_user;
};
struct Layout {
    std::vector<std::pair<uint16_t, std::string>> ids;
    std::vector<Submapping> subs;
    std::vector<Plane> planes;

    Bytes Identifiers() const {
        // Each name follows its 16-bit number and a comma separates the items. {0,"XX"},{7,"YY"}
        // takes 2 + 2 + 1 + 2 + 2 = 9 bytes. The last comma is removed, so ids must not be empty.
        Bytes out;
        for (const auto& [n, name] : ids) out += W16(n) + name + ",";
        out.pop_back();
        return out;
    }
    // The body from the identifier-list length on; the tables follow the header in order.
    Bytes Body() const {
        const Bytes list = Identifiers();
        // Offsets inside a layout count from the 20-byte header, just after the identifier list.
        // With one submapping and one plane the first table is therefore at 20 + 8 + 8 = 36.
        const size_t head = 20 + 8 * subs.size() + 8 * planes.size();
        Bytes tables, records;
        for (const Submapping& s : subs) {
            const size_t kt = head + tables.size();
            for (const KeyEntry& k : s.keys) {
                tables += static_cast<char>(k.scan);
                // The low bits hold the value count less one, so four values store 3 beside the
                // Caps Lock bit.
                tables += static_cast<char>(k.flags | (k.values.size() - 1));
                tables += static_cast<char>(k.mask);
                for (uint8_t v : k.values) tables += static_cast<char>(v);
            }
            // A scan code of 0 closes the key table.
            tables += '\0';
            // Offset 0 tells the reader that the submapping has no diacritics; a real table cannot
            // be there, since the header is.
            size_t dia = 0;
            if (!s.diacritics.empty()) {
                dia = head + tables.size();
                tables += s.diacritics + '\0';
            }
            records += W16(s.cp) + W16(static_cast<unsigned>(kt)) + W16(static_cast<unsigned>(dia)) + W16(0);
        }
        Bytes planes_bytes;
        for (const Plane& p : planes) planes_bytes += W16(p.req) + W16(p.forb) + W16(p.req_user) + W16(p.forb_user);
        Bytes header(20, '\0');
        header[0] = static_cast<char>(subs.size());
        header[1] = static_cast<char>(planes.size());
        // The list length is one byte, so the identifiers together must stay below 256 bytes.
        // Records and planes precede the tables, matching the size reserved in head.
        return Bytes(1, static_cast<char>(list.size())) + list + header + records + planes_bytes + tables;
    }
    // Three signature bytes and two more come first, so the body with its list length starts at
    // byte 5.
    Bytes Kl() const { return "KLF" + Bytes(2, '\0') + Body(); }
};

Bytes Kcf(std::initializer_list<Layout> layouts) {
    // Byte 6 holds the length of the text after it, here 4, which puts the first entry at 7 + 4 =
    // 11.
    Bytes out = "KCF" + Bytes(3, '\0') + Bytes(1, 4) + "test";
    for (const Layout& l : layouts) {
        const Bytes body = l.Body();
        // The stored length leaves out the identifier-length byte, so a reader steps from one
        // entry to the next by length + 3.
        out += W16(static_cast<unsigned>(body.size() - 1)) + body;
    }
    return out;
}

// A layout whose key 10h gives the marker character in plane 0, for code page 437.
Layout Marked(std::vector<std::pair<uint16_t, std::string>> ids, uint8_t marker) {
    return Layout{std::move(ids), {{437, {{0x10, 0, 0, {marker}}}, ""}}, {}};
}

void ClearKeys() {
    MEMORY_WriteByte(0x417, 0);
    MEMORY_WriteByte(0x418, 0);
    // Bit 4 marks an enhanced keyboard; the two equal pointers that follow mean an empty key ring.
    MEMORY_WriteByte(0x496, 0x10);
    MEMORY_WriteWord(0x41A, 0x1E);
    MEMORY_WriteWord(0x41C, 0x1E);
}

using Words = std::vector<uint16_t>;

// Scan codes through the BIOS's IRQ 1 handler; the key words it stored.
Words Type(std::initializer_list<uint8_t> codes) {
    for (uint8_t code : codes) {
        // The handler takes the scan code from AL, so only that byte is replaced and the rest of
        // EAX stays.
        guest_regs.eax = (guest_regs.eax & ~0xFFu) | code;
        BIOS_Irq1Handler();
    }
    // The ring is drained after all codes have gone in, with at most 64 words taken so that a ring
    // that never empties cannot hang the test.
    Words words;
    BiosKeyCode k;
    while (words.size() < 64 && BIOS_TakeKey(k)) words.push_back(k);
    return words;
}

// The whole machine with C: on a scratch directory and current.
class LayoutTest : public testing::Test {
protected:
    explicit LayoutTest(const std::string& config = "") : machine_(MACHINE_Build(config)) {
        // The table owns its drives, so the one the machine put at C: is deleted before its place
        // is reused.
        delete DriveTable[2];
        DriveTable[2] = new localDrive(dir.Path().c_str(), 512, 32, 32765, 16000, LOCALDRIVE_MEDIA_FIXED);
        // Bare file names are looked up on the current drive, so C: must be current for the
        // layouts written into dir.
        dos.current_drive = 2;
        ClearKeys();
    }

    // Declared before machine_, so it is destroyed after it: the directory outlives the machine
    // that has it mounted.
    HostScratchDir dir;

private:
    std::unique_ptr<MachineBuilder> machine_;
};


TEST_F(LayoutTest, IdentifiersMatchFirstIdentifiersFirstThenEveryOneWithItsNumber) {
    // Entry 1 holds GR only as its second identifier, with a number; entry 2 has GR first.
    dir.WriteFile("KEYBOARD.SYS", Kcf({Marked({{0, "QQ"}, {453, "GR"}}, 'a'), Marked({{0, "GR"}}, 'b')}));
    struct Case { const char* name; int result; uint16_t word; };
    // "gr" takes entry 2, where it comes first, although entry 1 also lists it. "GR453" reaches
    // entry 1 by its number. A wrong number, or a 0 written out, matches nothing and gives 1.
    for (const Case& c : {Case{"gr", 0, 0x1062}, Case{"GR453", 0, 0x1061}, Case{"qq", 0, 0x1061},
                          Case{"gr452", 1, 0}, Case{"qq0", 1, 0}}) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(KEYBLAYOUT_Load(c.name, 437, "none"), c.result);
        if (c.result == 0) {
            // The name is kept as the caller wrote it, not in the file's upper case.
            EXPECT_STREQ(KEYBLAYOUT_CurrentName(), c.name);
            // A key word has the scan code high and the character low, so 1062h is key 10h giving
            // b.
            EXPECT_EQ(Type({0x10}), Words({c.word}));
        }
    }
}

TEST_F(LayoutTest, SubmappingsApplyCodePageZeroThenTheExactOneOrTheCommandedOne) {
    // Key 10h: p in the shared submapping; key 11h differs per code page; key 12h commands the
    // reading of submapping 3, key 13h of submapping 7 (beyond the count).
    Layout l{{{0, "XX"}},
             {{0, {{0x10, 0, 0, {'p'}}, {0x12, 0, 1, {122}}, {0x13, 0, 1, {126}}}, ""},
              {850, {{0x11, 0, 0, {'a'}}}, ""},
              {437, {{0x11, 0, 0, {'b'}}}, ""},
              {850, {{0x11, 0, 0, {'c'}}}, ""}},
             {}};
    dir.WriteFile("XX.KL", l.Kl());
    // The shared submapping alone does not satisfy a request: with none for code page 860 the
    // result is 3 and no layout becomes current.
    EXPECT_EQ(KEYBLAYOUT_Load("xx", 860, "none"), 3);
    EXPECT_EQ(KEYBLAYOUT_CurrentName(), nullptr);
    ASSERT_EQ(KEYBLAYOUT_Load("xx", 437, "none"), 0);
    EXPECT_EQ(Type({0x10, 0x11}), Words({0x1070, 0x1162}));
    ASSERT_EQ(KEYBLAYOUT_Load("xx", 850, "none"), 0);   // the first exact match ends the walk
    EXPECT_EQ(Type({0x10, 0x11}), Words({0x1070, 0x1161}));
    // Submapping 3 is one for 850, so that page is made the loaded one before the keys command its
    // reading.
    dos.loaded_codepage = 850;
    // Commands 122 and 126 are 119 + 3 and 119 + 7; submappings count from 0, so 3 is the second
    // one for 850.
    EXPECT_EQ(Type({0x12, 0x10, 0x11}), Words({0x1070, 0x1163}));     // submapping 3 read: c
    EXPECT_EQ(Type({0x13, 0x10, 0x11}), Words({0x1071, 0x1177}));     // 7: no match, keys emptied
}

TEST_F(LayoutTest, PlanesUserFlagsAndDeadKeys) {
    // Plane 2 needs right Alt; plane 3 needs user flag 1, which key 3Bh sets and 3Ch clears.
    // Key 0Dh is a dead key (entry 0: ' with e -> 82h), key 0Ch one past the table.
    // Entries for scan codes above 88 are skipped; key 1Eh follows Caps Lock.
    Layout l{{{0, "XX"}},
             {{437,
               {{0x59, 0, 0, {'!'}},
                {0x10, 0, 0, {'q', 'Q', '@', '%'}},
                {0x1E, 0x40, 0, {'a', 'A'}},
                {0x3B, 0, 1, {189}},
                {0x3C, 0, 1, {181}},
                {0x0D, 0, 1, {200}},
                {0x0C, 0, 1, {201}},
                {0x12, 0, 0, {'e', 'E'}},
                {0x2D, 0, 0, {'x', 'X'}},
                {0x39, 0, 0, {' '}}},
               Bytes{'\'', 2, 'e', '\x82', ' ', '\''}}},
             {{0x0800, 0x4000, 0, 0}, {0, 0, 0x0002, 0}}};
    dir.WriteFile("XX.KL", l.Kl());
    ASSERT_EQ(KEYBLAYOUT_Load("xx", 437, "none"), 0);
    // Shift selects value 1 while it is held; its release code AAh must follow, or the later lines
    // would start shifted.
    EXPECT_EQ(Type({0x10, 0x2A, 0x10, 0xAA}), Words({0x1071, 0x1051}));
    EXPECT_EQ(Type({0xE0, 0x38, 0x10, 0x90, 0xE0, 0xB8}), Words({0x1040}));   // right Alt + Q
    // Plane 2 asks for flag 0800h, which left Alt does not set, so the layout passes the key on
    // and the BIOS stores its Alt+Q word with character 0.
    EXPECT_EQ(Type({0x38, 0x10, 0x90, 0xB8}), Words({0x1000}));               // left Alt: the BIOS's
    // With Caps Lock on, Shift turns the letter back: A, then a. The last press switches Caps Lock
    // off again for the lines below.
    EXPECT_EQ(Type({0x3A, 0xBA, 0x1E, 0x2A, 0x1E, 0xAA, 0x3A, 0xBA}), Words({0x1E41, 0x1E61}));
    EXPECT_EQ(Type({0x3B, 0xBB}), Words({}));   // a user flag set, nothing typed
    // Command 189 set user flag 1, which is bit 1 and so the 0002h that plane 3 requires. The same
    // keys now give %, the fourth value; command 181 clears the flag again.
    EXPECT_EQ(Type({0x38, 0x10, 0x90, 0xB8}), Words({0x1025}));   // Alt + Q: plane 3 now matches
    EXPECT_EQ(Type({0x3C, 0xBC, 0x38, 0x10, 0x90, 0xB8}), Words({0x1000}));
    EXPECT_EQ(Type({0x0D, 0x12}), Words({0x1282}));                    // ' e: the combined form
    // When the pair has no combined form, both characters carry the scan code of the second key.
    EXPECT_EQ(Type({0x0D, 0x2D}), Words({0x2D27, 0x2D78}));            // ' x: both
    EXPECT_EQ(Type({0x0D, 0x2A, 0x2D, 0xAA}), Words({0x2D27, 0x2D58}));  // Shift leaves it pending
    EXPECT_EQ(Type({0x0D, 0x39}), Words({0x3927}));                    // ' space: the accent
    EXPECT_EQ(Type({0x0D, 0x1C}), Words({0x1C27, 0x1C0D}));            // an untranslated key: both
    EXPECT_EQ(Type({0x0C, 0x12}), Words({0x1265}));                    // past the table: not pending
    EXPECT_FALSE(KEYBLAYOUT_TranslateKey(0x90, 0, 0, 0));              // releases never
    EXPECT_FALSE(KEYBLAYOUT_TranslateKey(0x59, 0, 0, 0));
}

// The valid layout of the damage table: a key table, then the diacritics at the file's end.
Layout Sound() {
    // Two identifiers let the library test ask for "yy", which has no file of its own.
    return Layout{{{0, "XX"}, {7, "YY"}},
                  {{437, {{0x10, 0, 0, {'z', 'Z'}}}, Bytes{'\'', 1, 'e', '\x82'}}},
                  {{0x0800, 0, 0, 0}}};
}

TEST_F(LayoutTest, DamagedLayoutFilesGiveTwoAndKeepTheCurrentLayout) {
    dir.WriteFile("GOOD.KL", Layout{{{0, "GOOD"}}, {{437, {{0x10, 0, 0, {'g'}}}, ""}}, {}}.Kl());
    ASSERT_EQ(KEYBLAYOUT_Load("good", 437, "none"), 0);
    const Bytes kl = Sound().Kl();
    dir.WriteFile("XX.KL", kl);
    ASSERT_EQ(KEYBLAYOUT_Load("xx", 437, "none"), 0);
    // Loading the sound file and then this one proves that XX.KL was readable before the damage,
    // and leaves "good" as the layout that must survive.
    ASSERT_EQ(KEYBLAYOUT_Load("good", 437, "none"), 0);
    // Tries every length from the empty file to all but the last byte, which is the diacritics'
    // closing 0. No cut may pass as a shorter valid file.
    for (size_t cut = 0; cut < kl.size(); ++cut) {
        dir.WriteFile("XX.KL", kl.substr(0, cut));
        ASSERT_EQ(KEYBLAYOUT_Load("xx", 437, "none"), 2) << "cut at " << cut;
    }
    // Offsets and counts past the end: key table, diacritics, submapping count, plane count.
    const size_t s = 1 + static_cast<uint8_t>(kl[5]);
    for (size_t field : {5 + s + 20 + 2, 5 + s + 20 + 4, 5 + s, 5 + s + 1, size_t{5}}) {
        Bytes bad = kl;
        bad[field] = '\xF0';
        // The offsets are words, so both bytes change and give FFF0h; the other fields are single
        // bytes.
        if (field == 5 + s + 20 + 2 || field == 5 + s + 20 + 4) bad[field + 1] = '\xFF';
        dir.WriteFile("XX.KL", bad);
        EXPECT_EQ(KEYBLAYOUT_Load("xx", 437, "none"), 2) << "field " << field;
    }
    // A library whose entry lengths run past its end, or whose entry's list does.
    Bytes lib = Kcf({Sound()});
    // Byte 7 + 4 starts the first entry and two more skip its length, so this is the entry's
    // identifier-list length.
    lib[7 + 4 + 2] = '\xFF';
    dir.WriteFile("KEYBOARD.SYS", lib);
    // A damaged library counts as one without the layout, giving 1, where a damaged layout file of
    // its own gives 2.
    EXPECT_EQ(KEYBLAYOUT_Load("yy", 437, "none"), 1);
    EXPECT_STREQ(KEYBLAYOUT_CurrentName(), "good");
    EXPECT_EQ(Type({0x10}), Words({0x1067}));
}

TEST_F(LayoutTest, LayoutNamesReachOnlyMountedDrivesAndBareHostNames) {
    // A slash keeps a name from being taken as a host path, so it is simply not found.
    EXPECT_EQ(KEYBLAYOUT_Load("../gr", 437, "none"), 1);
    EXPECT_EQ(KEYBLAYOUT_Load("/dev/tty", 437, "none"), 1);
    EXPECT_EQ(KEYBLAYOUT_OpenFile("/dev/tty"), nullptr);
    EXPECT_EQ(KEYBLAYOUT_OpenFile("/etc/passwd"), nullptr);
    dir.WriteFile("XX.KL", Sound().Kl());
    EXPECT_EQ(KEYBLAYOUT_Load("C:\\XX", 437, "none"), 0);
}

TEST_F(LayoutTest, TheGermanLayoutTypesAsOnAGermanKeyboard) {
    int32_t cp = -1;
    ASSERT_EQ(KEYBLAYOUT_Switch("gr", cp), 0);
    // Switch() reports the code page it picked through cp; the -1 before the call shows whether it
    // wrote one.
    EXPECT_EQ(cp, 858);
    EXPECT_EQ(dos.loaded_codepage, 858);
    EXPECT_EQ(Type({0x15, 0x2C}), Words({0x157A, 0x2C79}));              // Y and Z swapped
    EXPECT_EQ(Type({0x28, 0x27, 0x1A, 0x0C}), Words({0x2884, 0x2794, 0x1A81, 0x0CE1}));   // ä ö ü ß
    // Right Alt stays down across both keys; D5h is the euro sign in code page 858.
    EXPECT_EQ(Type({0xE0, 0x38, 0x10, 0x12, 0xE0, 0xB8}), Words({0x1040, 0x12D5}));       // @ €
    EXPECT_EQ(Type({0x0D, 0x12}), Words({0x1282}));                      // ´ e: é
    EXPECT_EQ(Type({0x0D, 0x2D}), Words({0x2DEF, 0x2D78}));              // ´ x
    EXPECT_EQ(Type({0x0D, 0x2A, 0x12, 0xAA}), Words({0x1290}));           // ´ Shift+E: É
    // A US name turns translation off without forgetting the layout, which is why the later "GR"
    // needs no new load and leaves cp alone.
    ASSERT_EQ(KEYBLAYOUT_Switch("us", cp), 0);
    EXPECT_EQ(KEYBLAYOUT_CurrentName(), nullptr);
    EXPECT_EQ(Type({0x15}), Words({0x1579}));
    cp = -1;
    ASSERT_EQ(KEYBLAYOUT_Switch("GR", cp), 0);
    EXPECT_EQ(cp, -1);   // only turned on again
    // The name is still the one from the first load, in lower case, though "GR" was asked for.
    EXPECT_STREQ(KEYBLAYOUT_CurrentName(), "gr");
    EXPECT_EQ(Type({0x15}), Words({0x157A}));
    ASSERT_EQ(KEYBLAYOUT_Switch("usdv", cp), 0);   // any name beginning with US
    EXPECT_EQ(Type({0x15}), Words({0x1579}));
}

// Machines of their own, each started with a setting.
TEST(LayoutSetting, NoneAndAutoTranslateNothingAndLogNothing) {
    for (const char* name : {"none", "auto"}) {
        testing::internal::CaptureStdout();
        auto m = MACHINE_Build(std::string("[dos]\nkeyboardlayout=") + name + "\n");
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(log.find("keyboard layout"), std::string::npos) << log;
        EXPECT_EQ(KEYBLAYOUT_CurrentName(), nullptr);
        ClearKeys();
        EXPECT_EQ(Type({0x15, 0x10}), Words({0x1579, 0x1071}));
    }
}

TEST(LayoutSetting, TheSettingStartsFrenchWithItsLogLine) {
    testing::internal::CaptureStdout();
    auto m = MACHINE_Build("[dos]\nkeyboardlayout=fr\n");
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("DOS keyboard layout loaded with main language code FR for layout fr"), std::string::npos) << log;
    EXPECT_EQ(dos.loaded_codepage, 858);
    ClearKeys();
    EXPECT_EQ(Type({0x10, 0x1E}), Words({0x1061, 0x1E71}));   // A and Q swapped
    // The machine state is global, so the first machine is destroyed before the next one is built.
    m.reset();
    testing::internal::CaptureStdout();
    auto bad = MACHINE_Build("[dos]\nkeyboardlayout=qz\n");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Error loading keyboard layout qz"), std::string::npos);
}

}  // namespace

namespace {

// Far pointer to linear address, as for the font pointers that INT 10h keeps.
uint32_t FontPhys(uint32_t far) { return (far >> 16) * 16 + (far & 0xFFFF); }
std::vector<uint8_t> Glyph16(uint8_t c) {
    std::vector<uint8_t> g(16);
    MEMORY_CopyToHost(FontPhys(INT10_State.font16) + c * 16u, g.data(), 16);
    return g;
}
std::vector<uint8_t> Glyph14(uint8_t c) {
    std::vector<uint8_t> g(14);
    MEMORY_CopyToHost(FontPhys(INT10_State.font14) + c * 14u, g.data(), 14);
    return g;
}
std::vector<uint8_t> Glyph8(uint8_t c) {
    std::vector<uint8_t> g(8);
    // The 8x8 font lies in two halves with their own pointers, so the index drops bit 7: character
    // 9Bh is glyph 1Bh of the upper half.
    MEMORY_CopyToHost(FontPhys(c < 128 ? INT10_State.font8Low : INT10_State.font8High) + (c & 0x7F) * 8u, g.data(), 8);
    return g;
}
std::vector<uint8_t> AdapterGlyph(uint8_t c) {
    // The adapter keeps 32 bytes per character, of which an 8x16 font fills the first 16.
    return std::vector<uint8_t>(VGA_Adapter.scan.font + c * 32, VGA_Adapter.scan.font + c * 32 + 16);
}
std::vector<uint8_t> Rom437(uint8_t c) { return std::vector<uint8_t>(INT10_Font8x16 + c * 16, INT10_Font8x16 + c * 16 + 16); }
std::vector<uint8_t> AllFonts() {
    std::vector<uint8_t> all;
    // Collects 16 + 14 + 8 bytes for each of 256 characters, 9728 in all, so one comparison shows
    // whether any font changed.
    for (int c = 0; c < 256; ++c)
        for (const auto& g : {Glyph16(static_cast<uint8_t>(c)), Glyph14(static_cast<uint8_t>(c)), Glyph8(static_cast<uint8_t>(c))})
            all.insert(all.end(), g.begin(), g.end());
    return all;
}
bool RomChecksumHolds() {
    // The ROM's byte 2 gives its size in 512-byte blocks, and all its bytes must add up to 0
    // modulo 256. A size of 0 would sum to 0 as well, so it is refused.
    const unsigned size = MEMORY_ReadByte(0xC0002) * 512u;
    uint8_t sum = 0;
    for (unsigned i = 0; i < size; ++i) sum = static_cast<uint8_t>(sum + MEMORY_ReadByte(0xC0000 + i));
    return size && sum == 0;
}

// A CPI image: entries of (device type, code page), each with one 8x16 font of the fill byte.
Bytes Cpi(std::initializer_list<std::pair<uint16_t, uint16_t>> entries, uint8_t fill = 0x3C) {
    auto d32 = [](uint32_t v) { return W16(v & 0xFFFF) + W16(v >> 16); };
    // The header takes 8 + 8 + 2 + 1 + 4 = 23 bytes, which is the offset stored in it. The entry
    // count is at 23 and the first entry at 25.
    Bytes out = "\xFF" "FONT   " + Bytes(8, '\0') + W16(1) + Bytes(1, 1) + d32(23) + W16(static_cast<unsigned>(entries.size()));
    size_t i = 0;
    for (const auto& [type, cp] : entries) {
        // An entry header is 28 bytes, so the first entry's font information is at 53 and the next
        // entry at 53 + 6 + 6 + 4096 = 4161. The last entry stores 0 as its next offset.
        const size_t start = out.size(), info = start + 28, next = ++i < entries.size() ? info + 6 + 6 + 4096 : 0;
        out += W16(28) + d32(static_cast<uint32_t>(next)) + W16(type) + "EGA     " + W16(cp) + Bytes(6, '\0') +
               d32(static_cast<uint32_t>(info));
        // The 6 + 4096 covers one font: its own 6-byte header and 256 glyphs of 16 bytes.
        out += W16(1) + W16(1) + W16(6 + 4096) + Bytes{16, 8, 0, 0} + W16(256) + Bytes(4096, static_cast<char>(fill));
    }
    return out;
}

class CodePageTest : public LayoutTest {
protected:
    CodePageTest() {
        // Memory blocks belong to the current PSP, so the tests that allocate start with a program
        // in place.
        DOS_SetCurrentPsp(0x1000);
        ProgramSegmentPrefix(0x1000).MakeNew(0x1000);
    }
    static uint16_t LargestFree() {
        // FFFFh paragraphs can never be had, so the call fails and leaves the size of the largest
        // free block in size.
        uint16_t seg = 0, size = 0xFFFF;
        DOS_AllocBlock(&seg, &size);
        return size;
    }
    std::string Guest(const char* name) {
        std::ifstream in(std::string(VELMOR_GUEST_DIR) + "/doskernel/cpx/" + name, std::ios::binary);
        EXPECT_TRUE(in) << name;
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
};

TEST_F(CodePageTest, GermanBringsCodePage858IntoTheRomFontsAndTheAdapter) {
    const uint8_t cent = 0x9B;   // ¢ in 437, ø in 858
    const auto g16 = Glyph16(cent), g14 = Glyph14(cent), g8 = Glyph8(cent);
    // These checks fix the starting point: the ROM and the adapter both hold the 437 glyph, so the
    // later differences come from the switch.
    ASSERT_EQ(g16, Rom437(cent));
    ASSERT_EQ(AdapterGlyph(cent), g16);
    int32_t cp = -1;
    ASSERT_EQ(KEYBLAYOUT_Switch("gr", cp), 0);
    EXPECT_NE(Glyph16(cent), g16);
    EXPECT_NE(Glyph14(cent), g14);
    EXPECT_NE(Glyph8(cent), g8);
    EXPECT_EQ(AdapterGlyph(cent), Glyph16(cent));
    // Letters below 80h look the same in both pages and must not change.
    EXPECT_EQ(Glyph16('A'), Rom437('A'));
    EXPECT_TRUE(RomChecksumHolds());
    // The page already loaded: nothing is written again.
    const uint32_t row = FontPhys(INT10_State.font16) + cent * 16u;
    // A mark written straight into host memory: if the fonts were loaded again, it would be
    // overwritten.
    MEMORY_HostBase()[row] = 0x77;   // past the ROM's write protection
    EXPECT_EQ(KEYBLAYOUT_LoadCodePage("auto", 858), 0);
    EXPECT_EQ(MEMORY_ReadByte(row), 0x77);
}

TEST_F(CodePageTest, PagesWithoutAFileOrAScreenFontGiveFour) {
    testing::internal::CaptureStdout();
    const int r = KEYBLAYOUT_LoadCodePage("auto", 932);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("No matching cpi file for codepage 932"), std::string::npos);
    EXPECT_EQ(r, 4);
    dir.WriteFile("PRN.CPI", Cpi({{2, 850}}));
    // The only entry for 850 has device type 2, a printer, so it offers no screen font.
    EXPECT_EQ(KEYBLAYOUT_LoadCodePage("PRN.CPI", 850), 4);
    EXPECT_EQ(KEYBLAYOUT_LoadCodePage("auto", 775), 4);   // no built-in font for it
    EXPECT_EQ(dos.loaded_codepage, 437);
    // The wanted entry comes last, behind a printer font for the same page and a screen font for
    // another, so both the type and the page must be compared.
    dir.WriteFile("MINE.CPI", Cpi({{2, 850}, {1, 852}, {1, 850}}, 0x42));
    EXPECT_EQ(KEYBLAYOUT_LoadCodePage("MINE.CPI", 850), 0);
    EXPECT_EQ(Glyph16(0x41), std::vector<uint8_t>(16, 0x42));
    EXPECT_EQ(dos.loaded_codepage, 850);
}

TEST_F(CodePageTest, DamagedCpiFilesGiveFourAndLeaveTheFonts) {
    const auto fonts = AllFonts();
    const Bytes good = Cpi({{1, 850}});
    // Patches a copy, so each case starts from the sound file.
    auto with = [&](size_t at, const Bytes& bytes) { Bytes b = good; b.replace(at, bytes.size(), bytes); return b; };
    struct Case { const char* what; Bytes file; };
    // The offsets follow Cpi(): 19 is the pointer to the font information, 23 the entry count, 25
    // the first entry, 25 + 24 its information pointer and 25 + 28 + 2 the number of fonts. The
    // looping entry names itself as the next one and has the wrong page, so following it would
    // never reach a match.
    const Case cases[] = {
        {"F = 7FFF0000h", with(19, Bytes{0, 0, '\xFF', 0x7F})},
        {"no entries", with(23, W16(0))},
        {"sixteen fonts claimed", with(25 + 28 + 2, W16(16))},
        {"information header past the end", with(25 + 24, Bytes{0, 0, 1, 0})},
        {"entry looping to itself", with(23, W16(3)) .replace(25 + 2, 4, Bytes{25, 0, 0, 0}).replace(25 + 16, 2, W16(852))},
        {"cut in the bitmaps", good.substr(0, good.size() - 1)},
        {"cut in the header", good.substr(0, 22)},
    };
    for (const Case& c : cases) {
        dir.WriteFile("BAD.CPI", c.file);
        EXPECT_EQ(KEYBLAYOUT_LoadCodePage("BAD.CPI", 850), 4) << c.what;
    }
    // Refusing a file halfway through would show here, since all sizes of the ROM fonts are
    // compared.
    EXPECT_EQ(AllFonts(), fonts);
    EXPECT_EQ(dos.loaded_codepage, 437);
}

// The guest's registers around a load, which must come back as they were.
struct GuestRegs {
    uint32_t eax, ebx, esp;
    uint16_t ds, es, ss;
    static GuestRegs Now() {
        return {guest_regs.eax, guest_regs.ebx, guest_regs.esp, static_cast<uint16_t>(guest_segs.selector[SEG_DS]),
                static_cast<uint16_t>(guest_segs.selector[SEG_ES]), static_cast<uint16_t>(guest_segs.selector[SEG_SS])};
    }
    bool operator==(const GuestRegs&) const = default;
};
// Unlikely values that differ from each other make a register that is not restored stand out;
// SS:ESP gives a usable stack at 0700:0FF0h.
void SetGuestRegs() {
    guest_regs.eax = 0x11112222;
    guest_regs.ebx = 0x33334444;
    CPU_SetSegGeneral(SEG_DS, 0x1234);
    CPU_SetSegGeneral(SEG_ES, 0x2345);
    CPU_SetSegGeneral(SEG_SS, 0x0700);
    guest_regs.esp = 0x0FF0;
}

TEST_F(CodePageTest, APackedFileIsUnpackedByItsOwnCodeWithItsStackInsideItsBlock) {
    dir.WriteFile("EGA.CPX", Guest("standin.bin"));
    // Allocating and freeing 2000h paragraphs shows where a block of that size will land, so its
    // edges can be marked before the loader takes it.
    uint16_t block = 0, size = 0x2000;
    ASSERT_TRUE(DOS_AllocBlock(&block, &size));
    ASSERT_TRUE(DOS_FreeBlock(block));
    // The block's last 16 bytes, and those after the next arena header.
    const uint32_t top = block * 16u + 0x1FFF0, after = block * 16u + 0x20010;
    MEMORY_CopyFromHost(top, Bytes(16, '\xA5').data(), 16);
    MEMORY_CopyFromHost(after, Bytes(32, '\xA5').data(), 32);
    const uint16_t free_before = LargestFree();
    SetGuestRegs();
    const GuestRegs regs = GuestRegs::Now();
    ASSERT_EQ(KEYBLAYOUT_LoadCodePage("EGA.CPI", 850), 0);   // EGA.CPX found in its place
    EXPECT_EQ(GuestRegs::Now(), regs);
    EXPECT_EQ(Glyph16(0x9B), std::vector<uint8_t>(16, 0x5A));
    // The stand-in wrote its block's size into glyph 0: the stack's top paragraph lies inside.
    const std::vector<uint8_t> held = Glyph16(0);
    // A stack segment 1000h paragraphs into the block reaches up to paragraph 1000h + FFFh =
    // 1FFFh, so the block must be larger than that.
    EXPECT_GT(held[0] | held[1] << 8, 0x1000 + 0xFFFF / 16);
    EXPECT_EQ(AdapterGlyph(0x9B), std::vector<uint8_t>(16, 0x5A));
    EXPECT_EQ(dos.loaded_codepage, 850);
    EXPECT_EQ(LargestFree(), free_before);
    // The far return address takes the four bytes from offset FFFAh of that segment, 1FFFAh in the
    // block; a changed mark proves that the stack began there.
    EXPECT_NE(MEMORY_ReadDword(top + 0xA), 0xA5A5A5A5u) << "the return address at the block's top";
    std::vector<uint8_t> beyond(32);
    MEMORY_CopyToHost(after, beyond.data(), 32);
    EXPECT_EQ(beyond, std::vector<uint8_t>(32, 0xA5)) << "the unpacking stack left its block";
}

TEST_F(CodePageTest, PackedFilesThatLoopAreOldOrTooBigOrLackMemoryGiveFour) {
    const auto fonts = AllFonts();
    const uint16_t free_before = LargestFree();
    for (const char* name : {"looping.bin", "old_version.bin", "oversize.bin"}) {
        dir.WriteFile("MY.CPX", Guest(name));
        // Set anew for each file, so a register left wrong by one does not hide in the next
        // comparison.
        SetGuestRegs();
        const GuestRegs regs = GuestRegs::Now();
        EXPECT_EQ(KEYBLAYOUT_LoadCodePage("MY.CPX", 850), 4) << name;
        EXPECT_EQ(GuestRegs::Now(), regs) << name;
        EXPECT_EQ(LargestFree(), free_before) << name;
    }
    dir.WriteFile("MY.CPX", Guest("standin.bin"));
    // Leaves too little by a hair: after the hog and its arena header, 1FFEh paragraphs remain
    // where the unpacking needs 2000h.
    uint16_t hog = 0, size = static_cast<uint16_t>(free_before - 0x1FFF);
    ASSERT_TRUE(DOS_AllocBlock(&hog, &size));
    EXPECT_EQ(KEYBLAYOUT_LoadCodePage("MY.CPX", 850), 4);
    EXPECT_EQ(AllFonts(), fonts);
    EXPECT_EQ(dos.loaded_codepage, 437);
}

TEST_F(CodePageTest, AHostDeviceAsCodePageFileIsNeverOpened) {
    int32_t cp = -1;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(KEYBLAYOUT_Load("gr", 850, "/dev/tty"), 0);   // the built-in 850
    // Reading a terminal would wait for input, so the time taken shows whether the device was
    // opened.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(dos.loaded_codepage, 850);
    EXPECT_EQ(KEYBLAYOUT_Load("g/r", 850, "auto"), 1);
    (void)cp;
}

// A change of the setting destroys the layout: the ROM fonts come back in every mode.
void ChangeLayoutSetting(const char* value) {
    Section* sec = the_config->FindSection("dos");
    // The old layout is torn down before the new value is parsed, and only then does the start-up
    // code read it.
    sec->RunDestroyFunctions(false);
    sec->ParseLine(std::string("keyboardlayout=") + value);
    sec->RunInitFunctions(false);
}

TEST_F(CodePageTest, DestroyingTheLayoutRestoresTheFontsInTextAndGraphicsModes) {
    for (uint16_t mode : {0x03, 0x13}) {
        SCOPED_TRACE(mode);
        // Each round loads the layout in text mode first, so the fonts are known to be changed
        // before the mode under test is set.
        INT10_SetModeEgaVga(0x03);
        ASSERT_EQ(KEYBLAYOUT_Load("gr", 858, "auto"), 0);
        ASSERT_NE(Glyph16(0x9B), Rom437(0x9B));
        INT10_SetModeEgaVga(mode);
        ChangeLayoutSetting("none");
        EXPECT_EQ(dos.loaded_codepage, 437);
        EXPECT_EQ(Glyph16(0x9B), Rom437(0x9B));
        EXPECT_TRUE(RomChecksumHolds());
        // Mode 13h is graphics, so the adapter's font is compared only after the return to mode
        // 03h, which must load it from the restored ROM.
        if (mode == 0x03) {
            EXPECT_EQ(AdapterGlyph(0x9B), Rom437(0x9B));
        }
        INT10_SetModeEgaVga(0x03);
        EXPECT_EQ(AdapterGlyph(0x9B), Rom437(0x9B));
    }
}

}  // namespace

namespace {

struct LibraryIds {
    const uint8_t* data;
    // A reference, like the data pointer beside it: the record copies nothing and must not outlive
    // the library.
    const uint32_t& size;
    std::vector<const char*> ids;
};

// Every identifier of an entry in a KCF image, upper case.
std::vector<std::string> IdentifiersIn(const uint8_t* data, uint32_t size) {
    std::vector<std::string> out;
    // Entries start after the seven fixed bytes and the text whose length is in byte 6; each one
    // is its 16-bit length plus 3 bytes long, as Kcf() writes them.
    for (size_t pos = 7 + data[6]; pos + 3 <= size; pos += (data[pos] | data[pos + 1] << 8) + 3) {
        const size_t end = pos + 3 + data[pos + 2];
        for (size_t i = pos + 3; i + 2 <= end;) {
            std::string id;
            // Skips the 16-bit number first, because either of its bytes could equal a comma.
            for (i += 2; i < end && data[i] != ','; ++i) id += static_cast<char>(data[i]);
            ++i;
            out.push_back(id);
        }
    }
    return out;
}

TEST_F(LayoutTest, EveryIdentifierIsInItsBuiltInLibraryAndLoadsWhereAFontHasItsCodePage) {
    const LibraryIds libraries[] = {
        {KEYBLAYOUT_Library1, KEYBLAYOUT_Library1Size,
         {"BE", "BR", "CF", "CZ", "DK", "DV", "FR", "GR", "HU", "IT", "JP", "LA", "LH", "NL", "NO", "PL", "PO",
          "RH", "SF", "SG", "SK", "SP", "SU", "UK", "US", "YU", "CA", "DE", "ES", "SD", "SV", "FI", "USDV",
          "USDVL", "USDVR", "JP106", "BA", "HR", "SI"}},
        {KEYBLAYOUT_Library2, KEYBLAYOUT_Library2Size,
         {"BG", "CE", "GK", "IS", "RO", "RU", "RX", "TR", "TT", "YC", "EL", "SR"}},
        {KEYBLAYOUT_Library3, KEYBLAYOUT_Library3Size,
         {"AZ", "BL", "BN", "ET", "FO", "HY", "KA", "KK", "KY", "LT", "LV", "MK", "MN", "MT", "NE", "NG", "PH",
          "SQ", "TJ", "TM", "UR", "UX", "UZ", "VI", "BY", "EE", "MO", "ML", "UA"}},
    };
    // Code pages the test expects to have a built-in font; every other page must make the switch
    // give 4.
    const std::vector<int32_t> built_in = {437, 850, 852, 853, 857, 858, 737, 851, 869, 771, 772, 808, 855, 866, 872};
    for (const LibraryIds& lib : libraries) {
        const auto found = IdentifiersIn(lib.data, lib.size);
        for (const char* id : lib.ids) {
            SCOPED_TRACE(id);
            EXPECT_NE(std::find(found.begin(), found.end(), id), found.end());
            if (std::string(id).rfind("US", 0) == 0) continue;   // KEYB turns these off
            ASSERT_EQ(KEYBLAYOUT_Load("none", 437, "none"), 0);   // no language codes to switch to
            int32_t cp = -1;
            // cp is read even after a failure, so Switch() must report the page it chose when that
            // page has no font.
            const int r = KEYBLAYOUT_Switch(id, cp);
            const bool has_font = std::find(built_in.begin(), built_in.end(), cp) != built_in.end();
            EXPECT_EQ(r, has_font ? 0 : 4) << cp;
            if (r == 0) {
                EXPECT_EQ(dos.loaded_codepage, cp);
                EXPECT_STREQ(KEYBLAYOUT_CurrentName(), id);
            }
        }
    }
    EXPECT_EQ(KEYBLAYOUT_Load("usdv", 437, "auto"), 0);   // Dvorak with a code page
    // On a Dvorak keyboard the Q key types an apostrophe, 27h.
    EXPECT_EQ(Type({0x10}), Words({0x1027}));
}

TEST_F(LayoutTest, ScrollLockSwitchesACyrillicLayoutBetweenTheScripts) {
    int32_t cp = -1;
    ASSERT_EQ(KEYBLAYOUT_Switch("ru", cp), 0);
    EXPECT_EQ(cp, 866);
    EXPECT_EQ(Type({0x10, 0x2A, 0x10, 0xAA}), Words({0x1071, 0x1051}));   // q Q
    // Press and release; the switch lasts until the key is pressed again, so the Latin letters
    // return only after the second pair below.
    Type({0x46, 0xC6});                                                  // Scroll Lock on
    // A9h and 89h are the small and capital й in code page 866.
    EXPECT_EQ(Type({0x10, 0x2A, 0x10, 0xAA}), Words({0x10A9, 0x1089}));   // й Й
    EXPECT_EQ(Type({0x1D, 0x10, 0x9D}), Words({0x1011}));                // Ctrl+Q stays the BIOS's
    Type({0x46, 0xC6});
    EXPECT_EQ(Type({0x10}), Words({0x1071}));
}

}  // namespace

namespace {

std::string Dos(const std::string& text) { return DosLineEnds(text); }

// KEYB run by the first shell from AUTOEXEC lines, each line's output in a file of C:.
TEST(KeybProgram, AnswersEachResultWithItsMessage) {
    HostScratchDir dir;
    // The help text as the messages hold it: standing in until the machine registers them.
    std::string help = "<help>";
    struct Case { const char* line; std::string shown; };
    // The lines run in one shell in this order, and each starts from what the last one left: "keyb
    // us" keeps page 858, which the plain "keyb" after it then reports without a layout.
    const Case cases[] = {
        {"keyb", "Codepage 437 has been loaded\n"},
        {"keyb gr", "Keyboard layout gr loaded for codepage 858\n"},
        {"keyb", "Codepage 858 has been loaded for layout gr\n"},
        {"keyb us", "Keyboard layout us loaded for codepage 858\n"},
        {"keyb", "Codepage 858 has been loaded\n"},
        {"keyb xx", "Keyboard file xx not found\n\n" + help},
        {"keyb gr 932", "No layout in gr for codepage 932\n"},
        {"keyb lv", "None or invalid codepage file for layout lv\n\n" + help},
        {"keyb bad", "Keyboard file bad invalid\n"},
        {"keyb gr 850 /dev/tty", "Keyboard layout gr loaded for codepage 850\n"},
        {"keyb g/r", "Keyboard file g/r not found\n\n" + help},
        {"keyb ? x", help},
    };
    // The signature should be KLF, so the file is found but refused as invalid.
    dir.WriteFile("BAD.KL", "KLX");
    std::string autoexec = "[autoexec]\nmount c " + dir.Path() + "\nc:\n";
    for (size_t i = 0; i < std::size(cases); ++i) autoexec += std::string(cases[i].line) + " > OUT" + std::to_string(i) + ".TXT\n";
    // The closing exit ends the shell; without it SHELL_Start() would wait for typed commands.
    auto machine = MACHINE_Build(autoexec + "exit\n");
    const auto started = std::chrono::steady_clock::now();
    SHELL_Start();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "a host device blocked";
    const std::string real_help = MSG_Lookup("PROGRAM_KEYB_SHOWHELP");
    ASSERT_NE(real_help, MSG_NOT_FOUND);
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string shown = cases[i].shown;
        // The real text can be looked up only now that the machine has registered its messages, so
        // the marker is exchanged here.
        if (const size_t at = shown.find(help); at != std::string::npos) shown.replace(at, help.size(), real_help);
        // Line ends are converted after the exchange, so the help text gets its CRs as well.
        EXPECT_EQ(dir.ReadFile("OUT" + std::to_string(i) + ".TXT"), Dos(shown)) << cases[i].line;
    }
}

}  // namespace
