// Floppy images as a new user meets them in velmor's window (Xvfb, SDL's x11 driver, keys typed
// with xdotool, rows read from xwd screenshots): a formatted image mounted with IMGMOUNT, listed
// and written through its drive letter, then booted, its boot code (behind the formatter's BPB)
// printing the label it reads through INT 13h; the host's FAT tools then find the image sound and
// the copied file in it. And the swap hot key pressed for real while two booted floppies rotate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bios/disk_image_support.h"
#include "cmdshell/window_support.h"

namespace {

using namespace window_support;
using namespace disk_support;

std::vector<uint8_t> GuestBinary(const std::string& name) {
    std::ifstream in(std::string(VELMOR_GUEST_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A 1.44 MB floppy with that volume label whose boot sector watches drive A:'s label.
void MakeWatchingFloppy(const std::string& path, const std::string& label) {
    MakeFloppy(path, "-n " + label);
    PutBehindBpb(path, 0, GuestBinary("doskernel/boot/label_watch.bin"));
}

// velmor in a window on its own X server, with a host directory as C:, at its first prompt.
class DiskWindowTest : public testing::Test {
protected:
    void SetUp() override {
        if (getuid() != 0) GTEST_SKIP() << "velmor runs only as root";
        if (x_.display().empty()) GTEST_SKIP() << "no X server could start: " << x_.why();
        ASSERT_FALSE(home_.path.empty());
        ASSERT_FALSE(dos_.path.empty());
    }
    void Start() {
        velmor_ = Spawn({VELMOR_BINARY, dos_.path},
                        {"HOME=" + home_.path, "DISPLAY=" + x_.display(), "SDL_VIDEODRIVER=x11", "SDL_AUDIODRIVER=dummy",
                         "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "VLM_TEST_STARTUP_PICTURE_MS=0",
                         "LSAN_OPTIONS=suppressions=" VELMOR_SOURCE_DIR "/tests/frontend/lsan-x11.supp"},
                        home_.path, home_.path + "/velmor.out");
        window_ = x_.WaitForWindow("Velmor", WAIT_MS);
        ASSERT_NE(window_, 0u) << velmor_.Output();
        ASSERT_GE(WaitForRow(x_.display(), window_, "C:\\>", false), 0) << "no C:\\> prompt\n" << Screen();
        ASSERT_TRUE(Xdotool(x_.display(), "windowfocus --sync " + std::to_string(window_)));
    }
    // Types a command line and waits for the row that shows its effect, from row `from` on.
    int Command(const std::string& line, const std::string& shows, bool blanks_after = true, int from = 0) {
        EXPECT_TRUE(Xdotool(x_.display(), "type --delay 30 '" + line + "'"));
        EXPECT_TRUE(Xdotool(x_.display(), "key Return"));
        const int row = WaitForRow(x_.display(), window_, shows, blanks_after, from);
        EXPECT_GE(row, 0) << line << ": no row shows \"" << shows << "\"\n" << Screen();
        return row;
    }
    std::string Screen() const { return ScreenText(TakeScreenshot(x_.display(), window_)) + velmor_.Output(); }
    void Stop() {
        ASSERT_TRUE(x_.RequestClose(window_));
        int status = 0;
        ASSERT_TRUE(velmor_.Wait(WAIT_MS, status)) << velmor_.Output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << velmor_.Output();
    }
    void TearDown() override {
        if (velmor_.pid > 0 && velmor_.Running()) velmor_.Kill();
    }

    XServer x_;
    TempDir home_, dos_;
    Child velmor_;
    unsigned long window_ = 0;
};

TEST_F(DiskWindowTest, ANewUserMountsAFloppyCopiesAFileOntoItAndBootsIt) {
    const std::string floppy = dos_.path + "/floppy.img", text = "Written from drive C: by COPY.\r\n";
    MakeWatchingFloppy(floppy, "VELMORBOOT");
    {
        std::ofstream(dos_.path + "/README.TXT") << "already on the floppy\r\n";
        std::ofstream(dos_.path + "/X.TXT") << text;
    }
    ASSERT_EQ(Mtools("mcopy", floppy, 0, dos_.path + "/README.TXT ::README.TXT").status, 0);
    Start();
    Command("IMGMOUNT A floppy.img -t floppy", "Drive A is mounted as " + dos_.path + "/floppy.img");
    Command("A:", "A:\\>", false);
    Command("DIR", "README   TXT", false);
    Command("COPY C:\\X.TXT A:", "   1 File(s) copied.");
    Command("BOOT -l a", "Drive A: holds disk VELMORBOOT");
    // No swap list: the hot key leaves drive A: as IMGMOUNT set it, and the boot code, still
    // watching, shows nothing new.
    ASSERT_TRUE(Xdotool(x_.display(), "key ctrl+F4"));
    usleep(600 * 1000);
    const std::string after = ScreenText(TakeScreenshot(x_.display(), window_));
    const size_t first = after.find("Drive A: holds disk");
    EXPECT_NE(first, std::string::npos) << after;
    EXPECT_EQ(after.find("Drive A: holds disk", first + 1), std::string::npos) << after;
    Stop();

    const ShellResult fsck = CheckVolume(floppy, 0, "");
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    const ShellResult dir = Mtools("mdir", floppy, 0, "-b ::");
    EXPECT_EQ(dir.output, "::/README.TXT\n::/X.TXT\n") << dir.output;
    EXPECT_EQ(Mtools("mtype", floppy, 0, "::X.TXT").output, text);
}

TEST_F(DiskWindowTest, TheSwapKeyRotatesTheFloppiesOfABoot) {
    MakeWatchingFloppy(dos_.path + "/one.img", "ONE");
    MakeWatchingFloppy(dos_.path + "/two.img", "TWO");
    Start();
    ASSERT_GE(Command("BOOT one.img two.img", "Drive A: holds disk ONE"), 0);
    // Each press puts the next image of the swap list into drive A:, which the boot code shows
    // on the line after the last.
    std::string lines = "Drive A: holds disk ONE\n";
    for (const char* next : {"TWO", "ONE"}) {
        ASSERT_TRUE(Xdotool(x_.display(), "key ctrl+F4"));
        lines += std::string("Drive A: holds disk ") + next + "\n";
        ASSERT_TRUE(WaitForText(x_.display(), window_, lines)) << next << "\n" << Screen();
    }
    Stop();
}

}  // namespace
