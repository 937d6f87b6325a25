// Keys typed into velmor's window on a real X server (Xvfb, SDL's x11 driver): xdotool focuses
// the window and types through XTEST; the scan codes are read back from the emulated keyboard
// controller's output port, as a guest's interrupt handler would read them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "chipset/keyboard.h"
#include "frontend/mapper_support.h"
#include "frontend/x11_support.h"
#include "machine/config_support.h"

namespace {

constexpr int WAIT_MS = 10000;

// The right-hand modifiers go by keycode: typed by keysym, xdotool holds the left-hand one too.
struct TypedKey {
    const char* keysym;   // as xdotool names it, or an X keycode
    KeyboardKey key;
    std::vector<uint8_t> bytes;   // make and break
};

const TypedKey kTyped[] = {
    {"Home", KBD_home, {0xe0, 0x47, 0xe0, 0xc7}},
    {"Up", KBD_up, {0xe0, 0x48, 0xe0, 0xc8}},
    {"Prior", KBD_pageup, {0xe0, 0x49, 0xe0, 0xc9}},
    {"Left", KBD_left, {0xe0, 0x4b, 0xe0, 0xcb}},
    {"Right", KBD_right, {0xe0, 0x4d, 0xe0, 0xcd}},
    {"End", KBD_end, {0xe0, 0x4f, 0xe0, 0xcf}},
    {"Down", KBD_down, {0xe0, 0x50, 0xe0, 0xd0}},
    {"Next", KBD_pagedown, {0xe0, 0x51, 0xe0, 0xd1}},
    {"Insert", KBD_insert, {0xe0, 0x52, 0xe0, 0xd2}},
    {"Delete", KBD_delete, {0xe0, 0x53, 0xe0, 0xd3}},
    {"KP_Enter", KBD_kp_enter, {0xe0, 0x1c, 0xe0, 0x9c}},
    {"105", KBD_rctrl, {0xe0, 0x1d, 0xe0, 0x9d}},
    {"KP_Divide", KBD_kp_divide, {0xe0, 0x35, 0xe0, 0xb5}},
    {"Print", KBD_printscreen, {}},   // the controller sends nothing for it
    {"108", KBD_ralt, {0xe0, 0x38, 0xe0, 0xb8}},
    {"Pause", KBD_pause, {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5}},
    {"a", KBD_a, {0x1e, 0x9e}},
    {"Escape", KBD_esc, {0x01, 0x81}},
};

class MapperXvfbTest : public MapperTest {
protected:
    void SetUp() override {
        x_ = std::make_unique<XServer>();
        if (x_->display().empty()) GTEST_SKIP() << "no X server could start: " << x_->why();
        if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is missing";
        setenv("DISPLAY", x_->display().c_str(), 1);
        setenv("SDL_VIDEODRIVER", "x11", 1);
    }
    void TearDown() override {
        MapperTest::TearDown();
        x_.reset();
    }
    static bool Xdotool(const std::string& args) {
        return std::system(("timeout 10 xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
    }

    std::unique_ptr<XServer> x_;
    ScratchDir dir_;
};

TEST_F(MapperXvfbTest, TypedKeysReachTheKeyboardControllerWithTheirScanCodes) {
    BuildMapper("[sdl]\nmapperfile=" + dir_.File("none.map") + "\n[joystick]\njoysticktype=none\n", ASK_THE_DISPLAY);
    EXPECT_EQ(MAPPER_ProbeDisplayHomeKeycode(), 110) << "Xvfb numbers its keys the evdev way";
    front_end_record.forward_to_keyboard = true;
    SDL_PumpEvents();
    const unsigned long window = x_->WaitForWindow("Velmor", WAIT_MS);
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(Xdotool("windowfocus --sync " + std::to_string(window)));
    GFX_PumpEvents();
    DrainKeyboard();
    for (const TypedKey& k : kTyped) {
        SCOPED_TRACE(k.keysym);
        front_end_record.keys.clear();
        ASSERT_TRUE(Xdotool(std::string("key ") + k.keysym));
        const std::vector<std::pair<int, bool>> want = {{k.key, true}, {k.key, false}};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
        while (front_end_record.keys.size() < 2 && std::chrono::steady_clock::now() < deadline) {
            GFX_PumpEvents();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_EQ(front_end_record.keys, want);
        EXPECT_EQ(DrainKeyboard(), k.bytes);
    }
}

}  // namespace
