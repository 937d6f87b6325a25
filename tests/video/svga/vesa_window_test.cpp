// A VESA program as a new user runs it: velmor -machine svga_s3 PROG.COM in a real window (Xvfb,
// SDL's x11 driver). The program draws 640x480 in 256 colours of its own palette through the
// linear frame buffer, then, after a key, 800x600 in 65536 colours with the S3 engine; each
// picture reaches the window as its reference gives it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "frontend/x11_support.h"
#include "machine/config_support.h"
#include "video/video_support.h"

namespace {

// Upper limit in milliseconds for each single wait below: the window appearing, each picture
// matching, and the process ending. A wait that succeeds sooner returns sooner.
constexpr int WAIT_MS = 20000;

// The text goes through a shell without quoting, so args has to be plain words. True means exit
// status 0; a call that hangs is stopped after 10 seconds and counts as a failure.
bool Xdotool(const std::string& display, const std::string& args) {
    return std::system(("DISPLAY=" + display + " timeout 10 xdotool " + args + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<uint8_t> LinearBufferPicture() {
    std::vector<uint8_t> rgb;
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
            // Palette index of the pixel, kept to 8 bits. At x = 5, y = 2 it is 5 ^ 6 = 3.
            const int c = (x ^ (3 * y)) & 0xFF;
            // Levels run from 0 to 63. Red takes the index's upper six bits, green its lower two
            // as 0, 21, 42 or 63, and blue is red's complement, so no two indices share a colour:
            // index 3 gives 0, 63, 63.
            const auto v = Widen(static_cast<uint8_t>(c >> 2), static_cast<uint8_t>((c & 3) * 21), static_cast<uint8_t>(63 - (c >> 2)));
            rgb.insert(rgb.end(), v.begin(), v.end());
        }
    return rgb;
}

std::vector<uint8_t> EnginePicture() {
    // Every pixel starts as full RGB565 blue, which the exclusive-or below then mixes with.
    std::vector<uint16_t> p(800 * 600, 0x001F);
    auto rect = [&p](int x0, int y0, int w, int h, uint16_t colour, bool xorMix) {
        for (int y = y0; y < y0 + h; ++y)
            for (int x = x0; x < x0 + w; ++x) p[y * 800 + x] = xorMix ? p[y * 800 + x] ^ colour : colour;
    };
    rect(100, 100, 200, 100, 0xF800, false);
    // Overlaps the red rectangle at x 150-299, y 150-199. Green mixed into red gives FFE0h, and
    // into the blue around it 07FFh.
    rect(150, 150, 200, 100, 0x07E0, true);
    // Copies the 300x150 block at 100,100 to 450,400. Source and target don't overlap, so the
    // order of the loops doesn't matter.
    for (int y = 0; y < 150; ++y)
        for (int x = 0; x < 300; ++x) p[(400 + y) * 800 + 450 + x] = p[(100 + y) * 800 + 100 + x];
    std::vector<uint8_t> rgb;
    for (uint16_t v : p) {
        const auto c = From565(v);
        rgb.insert(rgb.end(), c.begin(), c.end());
    }
    return rgb;
}

// Screenshots until one matches; the last mismatch described when none does in time.
// The 16-bit picture is compared without the low bits RGB565 lacks.
bool WaitForPicture(const XServer& x, unsigned long window, int width, int height, const std::vector<uint8_t>& want,
                    const std::array<int, 3>& lowBits, std::string& why) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    for (;;) {
        const Screenshot shot = TakeScreenshot(x.display(), window);
        std::string first;
        const size_t bad = ScreenshotMismatches(shot, width, height, want, first, 4, lowBits);
        if (bad == 0) return true;
        why = std::to_string(bad) + " pixels differ in a " + std::to_string(shot.width) + "x" +
              std::to_string(shot.height) + " window, first " + first;
        // Tested after the comparison, so at least one screenshot is taken and a match found late
        // still counts.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

TEST(VesaWindow, LinearBufferPictureThenEnginePicture) {
    if (getuid() != 0) GTEST_SKIP() << "velmor runs only as root";
    XServer x;
    if (x.display().empty()) GTEST_SKIP() << "no X server could start: " << x.why();
    ScratchDir home, dos;
    ASSERT_FALSE(home.path().empty());
    ASSERT_FALSE(dos.path().empty());
    const std::string program = dos.File("VESAWIN.COM");
    std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/video/svga/vesa_window.bin", program);
    Child velmor = Spawn({VELMOR_BINARY, "-machine", "svga_s3", program},
                         {"HOME=" + home.path(), "DISPLAY=" + x.display(), "SDL_VIDEODRIVER=x11",
                          "SDL_AUDIODRIVER=dummy", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "VLM_TEST_STARTUP_PICTURE_MS=0",
                          "LSAN_OPTIONS=suppressions=" VELMOR_SOURCE_DIR "/tests/frontend/lsan-x11.supp"},
                         home.path(), home.path() + "/velmor.out");
    const unsigned long window = x.WaitForWindow("Velmor", WAIT_MS);
    ASSERT_NE(window, 0u) << velmor.Output();
    std::string why;
    EXPECT_TRUE(WaitForPicture(x, window, 640, 480, LinearBufferPicture(), {0, 0, 0}, why)) << why << "\n" << velmor.Output();
    // The key command names no window, so the key goes to whichever one has the focus.
    ASSERT_TRUE(Xdotool(x.display(), "windowfocus --sync " + std::to_string(window)));
    ASSERT_TRUE(Xdotool(x.display(), "key space"));
    // Five, six and five bits per channel leave 3, 2 and 3 low bits of each 8-bit value out of the
    // comparison.
    EXPECT_TRUE(WaitForPicture(x, window, 800, 600, EnginePicture(), {3, 2, 3}, why)) << why << "\n" << velmor.Output();
    ASSERT_TRUE(Xdotool(x.display(), "key space"));
    ASSERT_TRUE(x.RequestClose(window));
    int status = 0;
    EXPECT_TRUE(velmor.Wait(WAIT_MS, status)) << velmor.Output();
    // Reached even when the wait above timed out, since that check doesn't end the test; the
    // process is then killed.
    if (velmor.Running()) velmor.Kill();
}

}  // namespace
