// The first prompt as a user meets it: velmor started with a host directory in a real window
// (Xvfb, SDL's x11 driver), a program's name typed with xdotool, and the program's line and the
// typed command then seen in a screenshot, drawn with the 8x16 ROM font in the text colours; then
// a typed COPY whose summary shows and whose file lands in the host directory.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "cmdshell/window_support.h"

namespace {

using namespace window_support;

TEST(ShellWindow, TypedCommandsRunAProgramAndCopyFilesInTheHostDirectory) {
    if (getuid() != 0) GTEST_SKIP() << "velmor runs only as root";
    XServer x;
    if (x.display().empty()) GTEST_SKIP() << "no X server could start: " << x.why();
    TempDir home, dos;
    ASSERT_FALSE(home.path.empty());
    ASSERT_FALSE(dos.path.empty());
    std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/cmdshell/hello.bin", dos.path + "/HELLO.COM");

    Child velmor = Spawn({VELMOR_BINARY, dos.path},
                         {"HOME=" + home.path, "DISPLAY=" + x.display(), "SDL_VIDEODRIVER=x11",
                          "SDL_AUDIODRIVER=dummy", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "VLM_TEST_STARTUP_PICTURE_MS=0",
                          "LSAN_OPTIONS=suppressions=" VELMOR_SOURCE_DIR "/tests/frontend/lsan-x11.supp"},
                         home.path, home.path + "/velmor.out");
    const unsigned long window = x.WaitForWindow("Velmor", WAIT_MS);
    ASSERT_NE(window, 0u) << velmor.Output();

    // The prompt on C: comes once the start-up lines have run (the cursor blinks after it).
    const auto until = [](int ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); };
    int prompt = -1;
    for (auto deadline = until(WAIT_MS); prompt < 0 && std::chrono::steady_clock::now() < deadline;) {
        prompt = RowShowing(TakeScreenshot(x.display(), window), "C:\\>", false);
        if (prompt < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(prompt, 0) << "no C:\\> prompt in the window\n" << velmor.Output();

    ASSERT_TRUE(Xdotool(x.display(), "windowfocus --sync " + std::to_string(window)));
    ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 hello"));
    ASSERT_TRUE(Xdotool(x.display(), "key Return"));

    int output = -1;
    for (auto deadline = until(WAIT_MS); output < 0 && std::chrono::steady_clock::now() < deadline;) {
        output = RowShowing(TakeScreenshot(x.display(), window), "Hello from a host directory!");
        if (output < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(output, 1) << "the program's line is not in the window\n" << velmor.Output();
    const Screenshot shot = TakeScreenshot(x.display(), window);
    EXPECT_TRUE(RowShows(shot, output - 1, "C:\\>hello")) << "the typed command stands above its output";

    // A typed COPY joins two files into a new one on the host directory.
    ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 'copy hello.com+hello.com twice.com'"));
    ASSERT_TRUE(Xdotool(x.display(), "key Return"));
    std::string hello;
    {
        std::ifstream in(dos.path + "/HELLO.COM", std::ios::binary);
        hello.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_FALSE(hello.empty());
    int copied = -1;
    for (auto deadline = until(WAIT_MS); copied < 0 && std::chrono::steady_clock::now() < deadline;) {
        copied = RowShowing(TakeScreenshot(x.display(), window), "   1 File(s) copied.");
        if (copied < 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_GE(copied, 0) << "no COPY summary in the window\n" << velmor.Output();
    std::ifstream twice(dos.path + "/TWICE.COM", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(twice), {}), hello + hello);

    ASSERT_TRUE(x.RequestClose(window));
    int status = 0;
    ASSERT_TRUE(velmor.Wait(WAIT_MS, status)) << velmor.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << velmor.Output();
}

}  // namespace
