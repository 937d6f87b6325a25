// Keys typed into velmor's window on a real X server (Xvfb, SDL's x11 driver): xdotool focuses
// the window and types through XTEST; the scan codes are read back from the emulated keyboard
// controller's output port, as a guest's interrupt handler would read them. And velmor itself
// with its mapper screen, opened by "-startmapper" or by the hot key.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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
    Child SpawnVelmor(std::vector<std::string> args) {
        args.insert(args.begin(), VELMOR_BINARY);
        return Spawn(args,
                     {"HOME=" + dir_.path(), "DISPLAY=" + x_->display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                      "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "VLM_TEST_STARTUP_PICTURE_MS=0",
                      "LSAN_OPTIONS=suppressions=" VELMOR_SOURCE_DIR "/tests/frontend/lsan-x11.supp"},
                     dir_.path(), dir_.File("velmor.out"));
    }
    bool WaitForSize(unsigned long window, int want_w, int want_h, int wait_ms = WAIT_MS) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        int w = 0, h = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            if (x_->WindowSize(window, w, h) && w == want_w && h == want_h) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void ExpectCleanEnd(Child& velmor) {
        int status = 0;
        ASSERT_TRUE(velmor.Wait(WAIT_MS, status)) << velmor.Output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << velmor.Output();
        EXPECT_EQ(velmor.Output().find("Exit to error"), std::string::npos) << velmor.Output();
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

// velmor itself with "-startmapper": the mapper screen comes first, a close request ends only the
// screen, and the next one ends velmor.
TEST_F(MapperXvfbTest, StartMapperShowsTheScreenBeforeTheMachineRuns) {
    if (getuid() != 0) GTEST_SKIP() << "velmor runs only as root";
    Child velmor = SpawnVelmor({"-startmapper"});
    const unsigned long window = x_->WaitForWindow("Velmor", WAIT_MS);
    ASSERT_NE(window, 0u) << velmor.Output();
    ASSERT_TRUE(WaitForSize(window, 640, 480)) << velmor.Output();
    // The ESC key's white frame and the black inside of it.
    bool drawn = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    while (!drawn && std::chrono::steady_clock::now() < deadline) {
        const Screenshot shot = TakeScreenshot(x_->display(), window);
        drawn = shot.width == 640 && shot.height == 480 && shot.At(5, 10)[0] == 255 && shot.At(5, 10)[1] == 255 &&
                shot.At(5, 10)[2] == 255 && shot.At(6, 11)[0] == 0 && shot.At(4, 10)[0] == 0;
        if (!drawn) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(drawn);

    ASSERT_TRUE(x_->RequestClose(window));
    EXPECT_TRUE(WaitForSize(window, 640, 400)) << "the mapper screen gives the window back";
    EXPECT_TRUE(velmor.Running()) << velmor.Output();
    ASSERT_TRUE(x_->RequestClose(window));
    ExpectCleanEnd(velmor);
}

// The mapper's hot key in the running program opens the screen; its Exit button returns.
TEST_F(MapperXvfbTest, CtrlF1OpensTheScreenAndExitLeavesIt) {
    if (getuid() != 0) GTEST_SKIP() << "velmor runs only as root";
    Child velmor = SpawnVelmor({});
    const unsigned long window = x_->WaitForWindow("Velmor", WAIT_MS);
    ASSERT_NE(window, 0u) << velmor.Output();
    ASSERT_TRUE(WaitForSize(window, 640, 400)) << velmor.Output();
    // A key typed while the output is being reopened for the machine's first frame can be lost,
    // so the hot key is typed again until the screen opens (a slow, loaded host).
    bool opened = false;
    for (int attempt = 0; attempt < 10 && !opened; ++attempt) {
        ASSERT_TRUE(Xdotool("windowfocus --sync " + std::to_string(window)));
        ASSERT_TRUE(Xdotool("key ctrl+F1"));
        opened = WaitForSize(window, 640, 480, 1500);
    }
    ASSERT_TRUE(opened) << velmor.Output();
    ASSERT_TRUE(Xdotool("mousemove --window " + std::to_string(window) + " 470 460 click 1"));
    EXPECT_TRUE(WaitForSize(window, 640, 400)) << velmor.Output();
    ASSERT_TRUE(x_->RequestClose(window));
    ExpectCleanEnd(velmor);
}

}  // namespace
