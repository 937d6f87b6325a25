// Host joysticks (a fake one behind the mapper's joystick seam) through the default binds and
// the virtual sticks to the emulated game port, for every emulated stick type.
#include <gtest/gtest.h>

#include <cmath>

#include "chipset/joystick.h"
#include "frontend/mapper_support.h"
#include "machine/config_support.h"

namespace {

FakeStick Pad(int axes = 4, int buttons = 6, int hats = 1) {
    FakeStick s;
    s.axes = axes;
    s.buttons = buttons;
    s.hats = hats;
    return s;
}

class MapperSticksTest : public MapperTest {
protected:
    void Build(const std::string& joystick_settings, std::vector<FakeStick> sticks) {
        BuildMapper("[sdl]\nmapperfile=" + dir_.File("none.map") + "\n[joystick]\n" + joystick_settings, EVDEV_HOME,
                    std::move(sticks));
    }
    static FakeStick& Host(size_t i) { return fake_joysticks.sticks[i]; }
    static void Poll() { MAPPER_PollSticks(); }
    // The four emulated button lines: stick 0 buttons 0 and 1, stick 1 buttons 0 and 1.
    static std::vector<bool> Lines() {
        return {JOYSTICK_ButtonState(0, 0), JOYSTICK_ButtonState(0, 1), JOYSTICK_ButtonState(1, 0),
                JOYSTICK_ButtonState(1, 1)};
    }
    ScratchDir dir_;
};

TEST_F(MapperSticksTest, AxesAndTheirCentre) {
    Build("joysticktype=2axis\n", {Pad(), Pad()});
    EXPECT_EQ(fake_joysticks.event_states, std::vector<bool>{false}) << "polled, not evented";
    const struct {
        int16_t value;
        float x;
    } steps[] = {{16384, 0.5f}, {1, 0.0f}, {-1, 0.0f}, {-32768, -32767 / 32768.0f}, {0, 0.0f},
                 {20000, 20000 / 32768.0f}, {-20000, -20000 / 32768.0f}, {32767, 32767 / 32768.0f}};
    for (const auto& s : steps) {
        SCOPED_TRACE(s.value);
        Host(0).axis[0] = s.value;
        Poll();
        EXPECT_FLOAT_EQ(JOYSTICK_AxisX(0), s.x);
    }
    // Crossing the centre in one poll released the old direction.
    EXPECT_EQ(FindEvent("jaxis_0_0-")->value, 0);
    Host(1).axis[1] = -16384;
    Poll();
    EXPECT_FLOAT_EQ(JOYSTICK_AxisY(1), -0.5f);
    EXPECT_FLOAT_EQ(JOYSTICK_AxisY(0), 0.0f);
}

TEST_F(MapperSticksTest, ButtonsWrapOntoTheEmulatedOnes) {
    Build("joysticktype=2axis\nbuttonwrap=true\n", {Pad(2, 20, 0), Pad()});
    const struct {
        int host_button;
        std::vector<bool> lines;
    } cases[] = {{0, {true, false, false, false}}, {3, {false, true, false, false}},
                 {4, {true, false, false, false}}, {15, {false, true, false, false}},
                 {16, {false, false, false, false}}};   // only the first 16 are read
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host_button);
        Host(0).button[c.host_button] = 1;
        Poll();
        EXPECT_EQ(Lines(), c.lines);
        Host(0).button[c.host_button] = 0;
        Poll();
        EXPECT_EQ(Lines(), (std::vector<bool>{false, false, false, false}));
    }
    // Virtual buttons 2 to 7 fold too.
    MAPPER_VirtualSticks[0].button[3] = 1;
    Poll();
    EXPECT_EQ(Lines(), (std::vector<bool>{false, true, false, false}));
}

TEST_F(MapperSticksTest, WithoutWrapEveryHostButtonHasItsOwnList) {
    Build("joysticktype=2axis\n", {Pad(2, 6, 0), Pad()});
    Host(0).button[3] = 1;
    Poll();
    EXPECT_EQ(MAPPER_VirtualSticks[0].button[3], 1);
    EXPECT_EQ(Lines(), (std::vector<bool>{false, false, false, false}));
    Host(0).button[1] = 1;
    Poll();
    EXPECT_EQ(Lines(), (std::vector<bool>{false, true, false, false}));
}

TEST_F(MapperSticksTest, AStickWithNoButtons) {
    Build("joysticktype=2axis\n", {Pad(2, 0, 0), Pad()});
    auto* group = static_cast<CStickBindGroup*>(MAPPER_StickGroups[0]);
    EXPECT_EQ(group->button_wrap, 0u);
    MAPPER_VirtualSticks[0].button[1] = 1;   // driven by a key, say
    Poll();
    EXPECT_EQ(Lines(), (std::vector<bool>{false, true, false, false}));
    SDL_Event down{};
    down.type = SDL_JOYBUTTONDOWN;
    down.jbutton.which = 0;
    down.jbutton.button = 3;
    EXPECT_EQ(group->BindFromEvent(down), nullptr);
}

TEST_F(MapperSticksTest, AutofireAlternatesAHeldButton) {
    Build("joysticktype=2axis\nautofire=true\n", {Pad(), Pad()});
    Host(0).button[0] = 1;
    std::vector<bool> seen;
    for (int i = 0; i < 4; ++i) {
        Poll();
        seen.push_back(JOYSTICK_ButtonState(0, 0));
    }
    EXPECT_EQ(seen, (std::vector<bool>{true, false, true, false}));
    Host(0).button[0] = 0;
    Poll();
    EXPECT_FALSE(JOYSTICK_ButtonState(0, 0));
}

TEST_F(MapperSticksTest, FcsHatMovesTheSecondStick) {
    Build("joysticktype=fcs\n", {Pad()});
    EXPECT_FLOAT_EQ(JOYSTICK_AxisY(1), 1.0f);
    const struct {
        uint8_t hat;
        float y;
    } steps[] = {{1, -1.0f}, {3, -0.5f}, {2, -0.5f}, {6, 0.0f}, {4, 0.0f}, {12, 0.5f}, {8, 0.5f},
                 {9, -1.0f}, {3, -0.5f}, {9, 0.5f}, {0, 1.0f}};
    for (const auto& s : steps) {
        SCOPED_TRACE(int(s.hat));
        Host(0).hat[0] = s.hat;
        Poll();
        EXPECT_FLOAT_EQ(JOYSTICK_AxisY(1), s.y);
    }
    JOYSTICK_SetAxisY(1, 0.25f);   // an unchanged hat sets nothing
    Poll();
    EXPECT_FLOAT_EQ(JOYSTICK_AxisY(1), 0.25f);
    Host(0).axis[2] = -16384;      // the third axis is the second stick's X
    Host(0).axis[3] = 16384;
    Poll();
    EXPECT_FLOAT_EQ(JOYSTICK_AxisX(1), -0.5f);
    EXPECT_FLOAT_EQ(JOYSTICK_AxisY(1), 0.25f);
}

TEST_F(MapperSticksTest, ChCodesOnTheButtonLines) {
    Build("joysticktype=ch\n", {Pad(4, 6, 1)});
    const struct {
        int button;   // -1 none
        uint8_t hat;
        std::vector<bool> lines;
    } cases[] = {
        {0, 0, {true, false, false, false}},   // code 7
        {5, 0, {true, false, false, true}},    // code 6
        {2, 0, {false, false, true, false}},   // code 13
        {-1, 1, {true, true, true, true}},     // hat up, code 0
        {1, 1, {true, true, true, true}},      // the hat wins
        {-1, 8, {true, true, false, false}},   // hat left, code 3
        {-1, 0, {false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.button << "/" << int(c.hat));
        for (uint8_t& b : Host(0).button) b = 0;
        if (c.button >= 0) Host(0).button[c.button] = 1;
        Host(0).hat[0] = c.hat;
        Poll();
        EXPECT_EQ(Lines(), c.lines);
    }
}

TEST_F(MapperSticksTest, ChWithoutAHostHatIgnoresTheVirtualHats) {
    Build("joysticktype=ch\n", {Pad(4, 6, 0)});
    MAPPER_VirtualSticks[0].hat[0][0] = 1;
    Poll();
    EXPECT_EQ(Lines(), (std::vector<bool>{false, false, false, false}));
    Host(0).button[0] = 1;
    Poll();
    EXPECT_EQ(Lines(), (std::vector<bool>{true, false, false, false}));
}

TEST_F(MapperSticksTest, AutoTypeFromTheHostsJoysticks) {
    FakeStick closed = Pad();
    closed.opens = false;
    const struct {
        std::vector<FakeStick> sticks;
        JOYSTICK_Type kind;
        const char* log;
        bool second_present;
    } cases[] = {
        {{}, JOY_NONE, nullptr, false},
        {{Pad(0, 0, 0)}, JOY_NONE, nullptr, false},
        {{Pad(1, 0, 0)}, JOY_4AXIS, "One joystick reported, initializing with 4axis", true},
        {{Pad(), Pad()}, JOY_2AXIS, "Two or more joysticks reported, initializing with 2axis", true},
        {{Pad(), Pad(1, 0, 0)}, JOY_4AXIS, "One joystick reported, initializing with 4axis", true},
        {{closed, Pad()}, JOY_4AXIS_2, "One joystick reported, initializing with 4axis_2", true},
        {{closed, closed}, JOY_AUTO, nullptr, true},   // two plain groups
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sticks.size() << " sticks, kind " << int(c.kind));
        testing::internal::CaptureStdout();
        Build("joysticktype=auto\n", c.sticks);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(JOYSTICK_Kind, c.kind);
        if (c.log) {
            EXPECT_NE(out.find(c.log), std::string::npos) << out;
        } else {
            EXPECT_EQ(out.find("initializing with"), std::string::npos) << out;
        }
        EXPECT_EQ(JOYSTICK_Present(1), c.second_present);
        if (c.kind == JOY_NONE) {
            EXPECT_EQ(MAPPER_BindGroups.size(), 1u);
        }
        MapperTest::TearDown();
    }
}

TEST_F(MapperSticksTest, MissingHostJoystickStillDrivesTheEmulatedStick) {
    FakeStick closed = Pad();
    closed.opens = false;
    Build("joysticktype=4axis\n", {closed});
    auto* group = MAPPER_StickGroups[0];
    ASSERT_NE(group, nullptr);
    EXPECT_STREQ(group->DisplayPrefix(), "[missing joystick]");
    EXPECT_TRUE(JOYSTICK_Present(0));
    EXPECT_TRUE(JOYSTICK_Present(1));
    MAPPER_VirtualSticks[0].axis[3] = -16384;
    MAPPER_VirtualSticks[0].button[3] = 1;   // folds onto the two lines a missing stick keeps
    Poll();
    EXPECT_FLOAT_EQ(JOYSTICK_AxisY(1), -0.5f);
    EXPECT_EQ(Lines(), (std::vector<bool>{false, true, false, false}));
}

TEST_F(MapperSticksTest, LongHostNamesStayInTheirBuffers) {
    static std::string long_name(300, 'J');
    FakeStick s = Pad();
    s.name = long_name.c_str();
    Build("joysticktype=2axis\n", {s, s});
    CBind* bind = FindEvent("jbutton_0_0")->bindlist.front();
    char text[MAPPER_TEXT_SIZE];
    bind->DisplayText(text, sizeof(text));
    EXPECT_EQ(std::string(text), std::string(127, 'J'));
}

TEST_F(MapperSticksTest, BindsFromHostJoystickEvents) {
    Build("joysticktype=2axis\n", {Pad(), Pad()});
    CBindGroup* group = MAPPER_StickGroups[0];
    SDL_Event axis{};
    axis.type = SDL_JOYAXISMOTION;
    axis.jaxis.which = 0;
    axis.jaxis.axis = 1;
    axis.jaxis.value = -24999;
    EXPECT_EQ(group->BindFromEvent(axis), nullptr);
    axis.jaxis.value = -25000;
    std::unique_ptr<CBind> bind(group->BindFromEvent(axis));
    ASSERT_NE(bind, nullptr);
    char token[MAPPER_TEXT_SIZE];
    bind->ConfigToken(token, sizeof(token));
    EXPECT_STREQ(token, "stick_0 axis 1 0");
    axis.jaxis.axis = 2;   // beyond the plain stick's two axes
    EXPECT_EQ(group->BindFromEvent(axis), nullptr);
    axis.jaxis.which = 1;
    axis.jaxis.axis = 0;
    EXPECT_EQ(group->BindFromEvent(axis), nullptr) << "another joystick's event";
    SDL_Event hat{};
    hat.type = SDL_JOYHATMOTION;
    hat.jhat.which = 0;
    hat.jhat.value = 12;
    std::unique_ptr<CBind> hat_bind(group->BindFromEvent(hat));
    ASSERT_NE(hat_bind, nullptr);
    hat_bind->ConfigToken(token, sizeof(token));
    EXPECT_STREQ(token, "stick_0 hat 0 4");
    hat.jhat.hat = 1;
    EXPECT_EQ(group->BindFromEvent(hat), nullptr);
}

}  // namespace
