// Host keys through the event pump to the emulated keyboard: the key index with and without
// scan codes, for hosts with evdev and with the old keycode numbering.
#include <gtest/gtest.h>

#include <set>

#include "chipset/keyboard.h"
#include "frontend/mapper_support.h"
#include "machine/config_support.h"

namespace {

using Keys = std::vector<std::pair<int, bool>>;

struct HostKeyCase {
    const char* name;
    KeyboardKey key;
    int sdl_key;
    uint8_t evdev, legacy;   // X keycodes
};

// The extended keys, whose keycodes differ between the two numberings, and a few that do not.
const HostKeyCase kKeys[] = {
    {"home", KBD_home, 278, 110, 97},         {"up", KBD_up, 273, 111, 98},
    {"pageup", KBD_pageup, 280, 112, 99},     {"left", KBD_left, 276, 113, 100},
    {"right", KBD_right, 275, 114, 102},      {"end", KBD_end, 279, 115, 103},
    {"down", KBD_down, 274, 116, 104},        {"pagedown", KBD_pagedown, 281, 117, 105},
    {"insert", KBD_insert, 277, 118, 106},    {"delete", KBD_delete, 127, 119, 107},
    {"kp_enter", KBD_kp_enter, 271, 104, 108}, {"rctrl", KBD_rctrl, 305, 105, 109},
    {"kp_divide", KBD_kp_divide, 267, 106, 112}, {"printscreen", KBD_printscreen, 316, 107, 111},
    {"ralt", KBD_ralt, 307, 108, 113},        {"pause", KBD_pause, 19, 127, 110},
    {"a", KBD_a, 97, 38, 38},                 {"esc", KBD_esc, 27, 9, 9},
    {"lessthan", KBD_lessthan, 60, 94, 94},   {"kp_0", KBD_kp_0, 256, 90, 90},
};

class MapperKeysTest : public MapperTest {
protected:
    std::string Config(bool scan_codes) {
        return std::string("[sdl]\nusescancodes=") + (scan_codes ? "true" : "false") + "\nmapperfile=" +
               dir_.File("none.map") + "\n";
    }
    Keys Type(int sym, uint8_t scancode) {
        front_end_record.keys.clear();
        PushEvent(HostKey(true, sym, scancode));
        PushEvent(HostKey(false, sym, scancode));
        GFX_PumpEvents();
        return front_end_record.keys;
    }
    ScratchDir dir_;
};

TEST_F(MapperKeysTest, ScanCodesFollowTheHostsKeycodeNumbering) {
    for (const int home : {EVDEV_HOME, LEGACY_HOME}) {
        SCOPED_TRACE(home == EVDEV_HOME ? "evdev" : "legacy");
        BuildMapper(Config(true), home);
        for (const HostKeyCase& c : kKeys) {
            SCOPED_TRACE(c.name);
            // The symbol is left out: with scan codes the physical key decides.
            EXPECT_EQ(Type(0, home == EVDEV_HOME ? c.evdev : c.legacy), (Keys{{c.key, true}, {c.key, false}}));
        }
        MapperTest::TearDown();
    }
}

TEST_F(MapperKeysTest, WithoutScanCodesTheSymbolDecides) {
    BuildMapper(Config(false), EVDEV_HOME);
    for (const HostKeyCase& c : kKeys) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Type(c.sdl_key, 200), (Keys{{c.key, true}, {c.key, false}}));
    }
    EXPECT_TRUE(Type(400, 38).empty());   // past SDL's key range: no key
}

TEST_F(MapperKeysTest, KeyEventsWithoutAUsableScanCode) {
    BuildMapper(Config(true), EVDEV_HOME);
    EXPECT_EQ(Type('a', 0), (Keys{{KBD_a, true}, {KBD_a, false}}));   // the symbol through the reverse table
    EXPECT_TRUE(Type(400, 0).empty());    // no scan code and a symbol past SDL's range
    EXPECT_TRUE(Type(65535, 0).empty());
    EXPECT_TRUE(Type('a', 5).empty());    // host scan codes start at 8
    SDL_Event down = HostKey(true, 400, 0);
    EXPECT_EQ(MAPPER_KeyGroup->BindFromEvent(down), nullptr);
}

TEST_F(MapperKeysTest, ScanCodeTableHoldsEveryKeyOnce) {
    for (const int home : {EVDEV_HOME, LEGACY_HOME}) {
        SCOPED_TRACE(home);
        BuildMapper(Config(true), home);
        std::multiset<int> keys;
        for (int32_t k : MAPPER_ScanCodeTable)
            if (k) keys.insert(k);
        EXPECT_EQ(keys.size(), 102u);
        EXPECT_EQ(std::set<int>(keys.begin(), keys.end()).size(), 102u);
        for (const HostKeyCase& c : kKeys) {
            const unsigned index = (home == EVDEV_HOME ? c.evdev : c.legacy) - 8u;
            EXPECT_EQ(MAPPER_ScanCodeTable[index], c.sdl_key) << c.name;
            EXPECT_EQ(MAPPER_ScanCodeReverse[c.sdl_key], index) << c.name;
        }
        MapperTest::TearDown();
    }
    BuildMapper(Config(false), EVDEV_HOME);
    for (unsigned i = 89; i <= 119; ++i) EXPECT_EQ(MAPPER_ScanCodeTable[i], 0) << i;
    for (uint8_t r : MAPPER_ScanCodeReverse) EXPECT_EQ(r, 0);
}

}  // namespace
