// The activation rules of events and binds, driven through the keyboard group with the keyboard
// controller replaced by a recorder.
#include <gtest/gtest.h>

#include <vector>

#include "chipset/keyboard.h"
#include "frontend/mapper_support.h"

namespace {

// Global because the hot key's handler is a plain function with no place for a test's own data.
std::vector<bool> hotkey_calls;
void RecordHotkey(bool pressed) { hotkey_calls.push_back(pressed); }

using Keys = std::vector<std::pair<int, bool>>;

class MapperBindsTest : public testing::Test {
protected:
    void SetUp() override {
        MAPPER_ResetProcessState();
        front_end_record.Reset();
        // Lets calls such as MAPPER_ReleaseHeld reach the real mapper. Keyboard forwarding stays
        // off, so key calls end in the record.
        front_end_record.forward_to_mapper = true;
        hotkey_calls.clear();
        group_ = new CKeyBindGroup();
        MAPPER_KeyGroup = group_;
        MAPPER_BindGroups.push_back(group_);
    }
    void TearDown() override {
        MAPPER_ResetProcessState();
        front_end_record.Reset();
    }
    // Files a new bind under the SDL key number and ties it to the event. The modifiers and flags
    // are set afterwards, before any key is sent. A bind with mods needs those modifiers held.
    CBind* Bind(CEvent* event, int sdl_key, uint64_t mods = 0, uint64_t flags = 0) {
        CBind* b = group_->CreateKeyBind(static_cast<uint32_t>(sdl_key));
        event->AttachBind(b);
        b->mods = mods;
        b->flags = flags;
        return b;
    }
    void Key(bool down, int sdl_key) { group_->CheckEvent(HostKey(down, sdl_key, 0)); }
    // Empties the record as it reads it, so each check sees only the key calls since the last one.
    Keys TakeKeys() {
        Keys k = front_end_record.keys;
        front_end_record.keys.clear();
        return k;
    }

    CKeyBindGroup* group_ = nullptr;
};

TEST_F(MapperBindsTest, OnlyTheLargestFullyHeldModifierSetActs) {
    auto* key_a = new CKeyEvent("key_a", KBD_a);
    auto* mod1 = new CModEvent("mod_1", 1);
    MAPPER_RegisterHotkey(RecordHotkey, 0, 1, "test", "Test");
    // Registering returns nothing used here; the new event is the last in the list.
    CEvent* hot = MAPPER_HandlerEvents.back();
    // Both binds sit on the same key, so the held modifiers decide between them. Key 306 is left
    // Ctrl in SDL 1.2.
    Bind(key_a, 'a');
    Bind(hot, 'a', MAPPER_MOD1);
    Bind(mod1, 306);

    // No modifier held: the plain bind alone.
    Key(true, 'a');
    Key(false, 'a');
    EXPECT_EQ(TakeKeys(), (Keys{{KBD_a, true}, {KBD_a, false}}));
    EXPECT_TRUE(hotkey_calls.empty());

    // Ctrl held: the hot key alone.
    Key(true, 306);
    // Modifier number 1 is the lowest bit of the held set.
    EXPECT_EQ(MAPPER_HeldMods, 1u);
    Key(true, 'a');
    Key(false, 'a');
    // The plain bind's empty modifier set is also fully held, but it is smaller than the hot key's
    // and gives way.
    EXPECT_TRUE(TakeKeys().empty());
    EXPECT_EQ(hotkey_calls, (std::vector<bool>{true, false}));
    Key(false, 306);
    EXPECT_EQ(MAPPER_HeldMods, 0u);

    // A bind that engaged without modifiers is still released once Ctrl is held.
    Key(true, 'a');
    Key(true, 306);
    Key(false, 'a');
    EXPECT_EQ(TakeKeys(), (Keys{{KBD_a, true}, {KBD_a, false}}));
    // Still the two calls from before: pressing "a" came ahead of Ctrl, and its release does not
    // start the hot key.
    EXPECT_EQ(hotkey_calls.size(), 2u);
}

TEST_F(MapperBindsTest, TwoKeysOnOneEventReleaseWithTheLast) {
    auto* key_a = new CKeyEvent("key_a", KBD_a);
    Bind(key_a, 'a');
    Bind(key_a, 'b');
    // The event counts its active binds and calls the keyboard only on leaving and reaching 0: the
    // count goes 1, 2, 1, 0, with a press at the first step and a release at the last.
    Key(true, 'a');
    Key(true, 'b');
    EXPECT_EQ(key_a->activity, 2u);
    Key(false, 'a');
    EXPECT_EQ(TakeKeys(), (Keys{{KBD_a, true}}));
    Key(false, 'b');
    EXPECT_EQ(TakeKeys(), (Keys{{KBD_a, false}}));
    // Key up of a key whose binds are not active changes nothing.
    Key(false, 'b');
    EXPECT_TRUE(TakeKeys().empty());
    EXPECT_EQ(key_a->activity, 0u);
}

TEST_F(MapperBindsTest, AnalogueValueAgainstTheThreshold) {
    auto* key_a = new CKeyEvent("key_a", KBD_a);
    Bind(key_a, 'a');
    // The list is driven directly because Key can only press or release, not give a value in
    // between.
    CBindList& list = group_->lists[int{'a'}];
    // The value must exceed 25000: exactly 25000 does not press, 25001 does, and falling back to
    // 25000 releases. Values that stay on one side send nothing.
    const struct {
        int64_t value;
        Keys delivered;
    } steps[] = {{25000, {}}, {25001, {{KBD_a, true}}}, {32767, {}}, {25000, {{KBD_a, false}}}, {100, {}}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.value);
        MAPPER_ActivateBinds(list, s.value, false);
        EXPECT_EQ(TakeKeys(), s.delivered);
    }
}

TEST_F(MapperBindsTest, ActivityStopsAt32767) {
    auto* key_a = new CKeyEvent("key_a", KBD_a);
    Bind(key_a, 'a');
    // Starts one below the limit with the event already at full value: the first Engage reaches
    // 32767, the second leaves it there, and neither is a new press.
    key_a->activity = 32766;
    key_a->value = MAPPER_FULL_VALUE;
    key_a->Engage(true, false);
    key_a->Engage(true, false);
    EXPECT_EQ(key_a->activity, 32767u);
    EXPECT_TRUE(TakeKeys().empty());
}

// A hold bind keeps its key down after the first release and lets it go on the second.
TEST_F(MapperBindsTest, HoldBindEndsOnTheSecondRelease) {
    auto* key_a = new CKeyEvent("key_a", KBD_a);
    CBind* hold = Bind(key_a, 'a', 0, MAPPER_BIND_HOLD);
    Key(true, 'a');
    Key(false, 'a');
    EXPECT_EQ(TakeKeys(), (Keys{{KBD_a, true}}));
    EXPECT_TRUE(hold->holding);
    // The bind is no longer active, yet its count on the event stays at 1, which is what keeps the
    // key down.
    EXPECT_FALSE(hold->active);
    EXPECT_EQ(MAPPER_HoldList, (std::list<CBind*>{hold}));
    EXPECT_EQ(key_a->activity, 1u);

    // The event is still down from the hold, so this press reaches the keyboard as nothing new.
    Key(true, 'a');
    EXPECT_TRUE(TakeKeys().empty());
    Key(false, 'a');
    EXPECT_EQ(TakeKeys(), (Keys{{KBD_a, false}}));
    EXPECT_FALSE(hold->holding);
    EXPECT_TRUE(MAPPER_HoldList.empty());
    EXPECT_EQ(key_a->activity, 0u);

    // And it starts over.
    Key(true, 'a');
    Key(false, 'a');
    EXPECT_EQ(TakeKeys(), (Keys{{KBD_a, true}}));
    EXPECT_TRUE(hold->holding);
}

TEST_F(MapperBindsTest, AxisDirectionsHeldByKeysAndByAnAxis) {
    auto* minus = new CJAxisEvent("jaxis_0_0-", 0, 0, false, nullptr);
    // Giving minus as the opposite links both ways, so either direction can find the other when it
    // is released.
    auto* plus = new CJAxisEvent("jaxis_0_0+", 0, 0, true, minus);
    ASSERT_EQ(minus->opposite, plus);
    Bind(plus, 'd');
    Bind(minus, 'a');
    CBindList& analogue = group_->lists[0];   // stands for a host axis bound to "+"
    CBind* axis_bind = group_->CreateKeyBind(0);
    plus->AttachBind(axis_bind);
    // A reference, so each check below reads the axis as it is then.
    const int16_t& axis = MAPPER_VirtualSticks[0].axis[0];

    // A key counts as digital input and gives the full 32767, or -32767 on the minus side.
    Key(true, 'd');
    EXPECT_EQ(axis, 32767);
    MAPPER_ActivateBinds(analogue, 12000, false);   // stored, not delivered while the key holds it
    EXPECT_EQ(axis, 32767);
    EXPECT_EQ(plus->value, 12000);
    MAPPER_DeactivateBinds(analogue, false);        // nor is its return
    EXPECT_EQ(axis, 32767);
    Key(false, 'd');
    EXPECT_EQ(axis, 0);

    // Releasing "+" while "-" is held puts the axis at the "-" value.
    Key(true, 'a');
    Key(true, 'd');
    // The later key wins while both are held.
    EXPECT_EQ(axis, 32767);
    Key(false, 'd');
    EXPECT_EQ(axis, -32767);
    Key(false, 'a');
    EXPECT_EQ(axis, 0);

    // Without digital input the axis follows the analogue value.
    MAPPER_ActivateBinds(analogue, 20000, false);
    EXPECT_EQ(axis, 20000);
    MAPPER_DeactivateBinds(analogue, false);
    EXPECT_EQ(axis, 0);
}

TEST_F(MapperBindsTest, FocusLossReleasesAllButTheLockKeys) {
    auto* key_a = new CKeyEvent("key_a", KBD_a);
    auto* caps = new CKeyEvent("key_capslock", KBD_capslock);
    auto* num = new CKeyEvent("key_numlock", KBD_numlock);
    // These two pointers tell the mapper which events to spare; the names given above do not.
    MAPPER_CapsLockEvent = caps;
    MAPPER_NumLockEvent = num;
    Bind(key_a, 'a');
    Bind(caps, 301);
    Bind(num, 300);
    Key(true, 'a');
    Key(true, 301);
    Key(true, 300);
    // Drops the three presses, so the next check sees only what the release sends.
    TakeKeys();
    MAPPER_ReleaseHeld();
    EXPECT_EQ(TakeKeys(), (Keys{{KBD_a, false}}));
    // The lock keys stay engaged in the mapper as well, not merely unreported.
    EXPECT_EQ(caps->activity, 1u);
    EXPECT_EQ(num->activity, 1u);
}

TEST_F(MapperBindsTest, EmptyListsAndLongNames) {
    // A list without binds must be accepted for both calls and reach no event.
    CBindList empty;
    MAPPER_ActivateBinds(empty, MAPPER_FULL_VALUE, true);
    MAPPER_DeactivateBinds(empty, true);
    EXPECT_TRUE(TakeKeys().empty());
    auto* e = new CKeyEvent("key_kp_multiply_and_more", KBD_kp_multiply);
    // Names are cut to 15 characters, here just after "multiply".
    EXPECT_STREQ(e->name, "key_kp_multiply");
    EXPECT_EQ(std::string(e->name).size(), 15u);
}

}  // namespace
