// kinprobe as a technician meets it: velmor in a real window (Xvfb) on a directory holding
// KINPROBE.COM, the program's name, a port read and ESC typed with xdotool, and the banner, the
// menu with the echoed key, the port's line and the prompt after them read from a screenshot.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "cmdshell/window_support.h"

namespace {

using namespace window_support;

class KinprobeWindow : public VelmorWindowTest {};

int RowStarting(const std::string& screen, const std::string& start, int from = 0) {
    int row = 0;
    for (size_t at = 0; at < screen.size(); ++row) {
        const size_t end = screen.find('\n', at);
        if (row >= from && screen.compare(at, start.size(), start) == 0) return row;
        at = end == std::string::npos ? screen.size() : end + 1;
    }
    return -1;
}

TEST_F(KinprobeWindow, MenuPortReadAndEscBackToThePrompt) {
    std::filesystem::copy_file(std::string(VELMOR_KINPROBE_DIR) + "/KINPROBE.COM", dos.path + "/KINPROBE.COM");
    Launch();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 kinprobe"));
    ASSERT_TRUE(Xdotool(x.display(), "key Return"));
    ASSERT_TRUE(WaitForText(x, window, " s-ser port tst, d-disk tst  ->")) << velmor.Output();
    ASSERT_TRUE(Xdotool(x.display(), "type --delay 100 13ff"));
    ASSERT_TRUE(Xdotool(x.display(), "key Return"));
    ASSERT_TRUE(WaitForText(x, window, " inp ( 3ff ) = ")) << velmor.Output();
    ASSERT_TRUE(Xdotool(x.display(), "key Escape"));
    // The prompt comes back on the row after the last menu.
    std::string screen;
    int banner = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        screen = ScreenText(TakeScreenshot(x.display(), window));
        banner = RowStarting(screen, " !!! Zel Technologies - 16bit test application");
    } while ((banner < 0 || RowStarting(screen, "C:\\>", banner) < 0) && std::chrono::steady_clock::now() < deadline);
    ASSERT_GE(banner, 1) << screen;
    EXPECT_EQ(RowStarting(screen, " cs==", banner), banner + 1) << screen;
    EXPECT_EQ(RowStarting(screen, " 1-inp, 2-outp, 3-memr, 4-memw, ...  ESC to exit", banner), banner + 2) << screen;
    EXPECT_EQ(RowStarting(screen, " s-ser port tst, d-disk tst  -> 1", banner), banner + 3) << "the key echoed\n" << screen;
    EXPECT_EQ(RowStarting(screen, " type port addr -> 3ff", banner), banner + 4) << screen;
    EXPECT_EQ(RowStarting(screen, " inp ( 3ff ) = ", banner), banner + 5) << screen;
    EXPECT_EQ(RowStarting(screen, " 1-inp, 2-outp, 3-memr, 4-memw, ...  ESC to exit", banner + 5), banner + 6) << screen;
    EXPECT_EQ(RowStarting(screen, " s-ser port tst, d-disk tst  -> ", banner + 6), banner + 7) << screen;
    EXPECT_EQ(RowStarting(screen, "C:\\>", banner), banner + 8) << screen;
    Close();
}

}  // namespace
