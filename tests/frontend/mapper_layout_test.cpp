// Hot-key registration, the default bindings of hot keys and lock keys, and the layout: every
// event exists whatever the joystick type, and no two buttons overlap.
#include <gtest/gtest.h>

#include "chipset/joystick.h"
#include "chipset/keyboard.h"
#include "frontend/mapper_support.h"
#include "machine/config_support.h"

namespace {

void Noop(bool) {}
void Other(bool) {}

class MapperLayoutTest : public MapperTest {
protected:
    std::string Config(const char* joystick_type = "2axis") {
        return "[sdl]\nmapperfile=" + dir_.File("none.map") + "\n[joystick]\njoysticktype=" + joystick_type + "\n";
    }
    ScratchDir dir_;
};

TEST_F(MapperLayoutTest, HotkeyRegistration) {
    BuildMapper(Config(), EVDEV_HOME, {}, [] {
        MAPPER_RegisterHotkey(Noop, 3, 4, "first", "Same Text");
        MAPPER_RegisterHotkey(Other, 5, 1, "second", "Same Text");    // dropped: same button text
        MAPPER_RegisterHotkey(Noop, 17, 3, "twin", "Twin A");
        MAPPER_RegisterHotkey(Other, 16, 0, "twin", "Twin B");        // kept: another text
        MAPPER_RegisterHotkey(Noop, 1, 0, "averyveryverylongname", "Long");
    });
    size_t same = 0, twins = 0;
    for (const CHandlerEvent* e : MAPPER_HandlerEvents) {
        same += std::string(e->buttonname) == "Same Text";
        twins += std::string(e->name) == "hand_twin";
    }
    EXPECT_EQ(same, 1u);
    EXPECT_EQ(twins, 2u);
    EXPECT_NE(FindEvent("hand_first"), nullptr);
    EXPECT_EQ(FindEvent("hand_second"), nullptr);
    EXPECT_NE(FindEvent("hand_averyveryv"), nullptr);   // cut to 15 characters

    // Default binds: the key code of the default key and the modifiers.
    auto tokens = [](const char* name) {
        std::vector<std::string> out;
        for (const CBind* b : FindEvent(name)->bindlist) {
            char t[MAPPER_TEXT_SIZE];
            b->ConfigToken(t, sizeof(t));
            out.push_back(std::string(t) + " m" + std::to_string(b->mods));
        }
        return out;
    };
    EXPECT_EQ(tokens("hand_first"), std::vector<std::string>{"key 285 m4"});
    EXPECT_EQ(tokens("hand_mapper"), std::vector<std::string>{"key 282 m1"});
    EXPECT_EQ(tokens("hand_pause"), std::vector<std::string>{"key 19 m2"});
    EXPECT_EQ(tokens("hand_fullscr"), std::vector<std::string>{"key 13 m2"});
    // The first of two events with one name gets every line of that name: both default lines.
    EXPECT_EQ(tokens("hand_twin"), (std::vector<std::string>{"key 19 m0", "key 0 m3"}));
    EXPECT_EQ(tokens("mod_1"), (std::vector<std::string>{"key 306 m0", "key 305 m0"}));
    EXPECT_EQ(tokens("mod_2"), (std::vector<std::string>{"key 308 m0", "key 307 m0"}));
}

TEST_F(MapperLayoutTest, HotkeysRegisteredLaterWorkWithoutAButton) {
    BuildMapper(Config());
    const size_t buttons = MAPPER_Buttons.size();
    MAPPER_RegisterHotkey(Noop, 0, 0, "late", "Late");
    EXPECT_NE(FindEvent("hand_late"), nullptr);
    EXPECT_EQ(MAPPER_Buttons.size(), buttons);
    EXPECT_TRUE(FindEvent("hand_late")->bindlist.empty());
}

TEST_F(MapperLayoutTest, EveryEventExistsAndNoButtonsOverlap) {
    static const char* const kJoystickEvents[] = {
        "jbutton_0_0", "jbutton_0_1", "jbutton_0_2", "jbutton_0_3", "jbutton_0_4", "jbutton_0_5",
        "jbutton_1_0", "jbutton_1_1", "jaxis_0_0-", "jaxis_0_0+", "jaxis_0_1-", "jaxis_0_1+",
        "jaxis_0_2-", "jaxis_0_2+", "jaxis_0_3-", "jaxis_0_3+", "jaxis_1_0-", "jaxis_1_0+",
        "jaxis_1_1-", "jaxis_1_1+", "jhat_0_0_0", "jhat_0_0_1", "jhat_0_0_2", "jhat_0_0_3",
        "mod_1", "mod_2", "mod_3", "key_printscreen", "key_kp_multiply", "key_lessthan"};
    for (const char* type : {"none", "2axis", "4axis", "4axis_2", "fcs", "ch"}) {
        SCOPED_TRACE(type);
        BuildMapper(Config(type));
        for (const char* name : kJoystickEvents) EXPECT_NE(FindEvent(name), nullptr) << name;
        size_t keys = 0;
        for (const CEvent* e : MAPPER_Events) keys += dynamic_cast<const CKeyEvent*>(e) != nullptr;
        EXPECT_EQ(keys, 102u);
        for (size_t i = 0; i < MAPPER_Buttons.size(); ++i) {
            const CButton* a = MAPPER_Buttons[i];
            EXPECT_LE(a->x + a->dx, 640u);
            EXPECT_LE(a->y + a->dy, 480u);
            for (size_t j = i + 1; j < MAPPER_Buttons.size(); ++j) {
                const CButton* b = MAPPER_Buttons[j];
                const bool overlap = a->x < b->x + b->dx && b->x < a->x + a->dx && a->y < b->y + b->dy &&
                                     b->y < a->y + a->dy;
                EXPECT_FALSE(overlap) << "(" << a->x << "," << a->y << ") and (" << b->x << "," << b->y << ")";
            }
        }
        MapperTest::TearDown();
    }
}

TEST_F(MapperLayoutTest, HotkeyGridClosesUpInRegistrationOrder) {
    BuildMapper(Config(), EVDEV_HOME, {}, [] {
        static const char* const kTexts[] = {"A1", "A2", "A3", "A4", "A5", "A6", "A7", "A8",
                                             "A9", "A10", "A11", "A12", "A13", "A14", "A15", "A16", "A17"};
        for (const char* t : kTexts) MAPPER_RegisterHotkey(Noop, 20, 0, t, t);
    });
    ASSERT_GE(MAPPER_HandlerEvents.size(), 17u);
    size_t k = 0;
    for (const CHandlerEvent* e : MAPPER_HandlerEvents) {
        const CEventButton* found = nullptr;
        for (const CButton* b : MAPPER_Buttons)
            if (auto* eb = dynamic_cast<const CEventButton*>(b); eb && eb->event == e) found = eb;
        ASSERT_NE(found, nullptr) << e->name;
        EXPECT_EQ(found->x, 257 + 84 * (k % 4)) << e->name;
        EXPECT_EQ(found->y, 230 + 20 * (k / 4)) << e->name;
        EXPECT_STREQ(found->text, e->buttonname);
        ++k;
    }
}

TEST_F(MapperLayoutTest, LockKeysFollowTheHostAtStart) {
    const struct {
        SDLMod mods;
        std::string file;
        std::vector<std::pair<int, bool>> keys;
    } cases[] = {
        {KMOD_NONE, "", {}},
        {KMOD_CAPS, "", {{KBD_capslock, false}}},
        {static_cast<SDLMod>(KMOD_CAPS | KMOD_NUM), "", {{KBD_capslock, false}, {KBD_numlock, false}}},
        {KMOD_CAPS, "key_capslock \"key 301\" \"key 97\"\n", {{KBD_capslock, false}, {KBD_capslock, false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mods << " " << c.file);
        std::string config = Config();
        if (!c.file.empty()) config = "[sdl]\nmapperfile=" + dir_.Write("locks.map", c.file) + "\n";
        static SDLMod mods;
        mods = c.mods;
        BuildMapper(config, EVDEV_HOME, {}, [] { SDL_SetModState(mods); });
        EXPECT_EQ(front_end_record.keys, c.keys);
        EXPECT_EQ(MAPPER_CapsLockEvent->activity, 0u);
        EXPECT_EQ(MAPPER_NumLockEvent->activity, 0u);
        for (const CBind* b : MAPPER_CapsLockEvent->bindlist) EXPECT_FALSE(b->active);
        MapperTest::TearDown();
    }
}

}  // namespace
