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

class DiskWindowTest : public VelmorWindowTest {
protected:
    // Types a command line and waits for the row that shows its effect.
    int Command(const std::string& line, const std::string& shows, bool blanks_after = true) {
        EXPECT_TRUE(Xdotool(x.display(), "type --delay 30 '" + line + "'"));
        EXPECT_TRUE(Xdotool(x.display(), "key Return"));
        const int row = WaitForRow(x, window, shows, blanks_after);
        EXPECT_GE(row, 0) << line << ": no row shows \"" << shows << "\"\n" << Screen();
        return row;
    }
    std::string Screen() const { return ScreenText(TakeScreenshot(x.display(), window)) + velmor.Output(); }
};

TEST_F(DiskWindowTest, ANewUserMountsAFloppyCopiesAFileOntoItAndBootsIt) {
    const std::string floppy = dos.path + "/floppy.img", text = "Written from drive C: by COPY.\r\n";
    MakeWatchingFloppy(floppy, "VELMORBOOT");
    {
        std::ofstream(dos.path + "/README.TXT") << "already on the floppy\r\n";
        std::ofstream(dos.path + "/X.TXT") << text;
    }
    ASSERT_EQ(Mtools("mcopy", floppy, 0, dos.path + "/README.TXT ::README.TXT").status, 0);
    Launch();
    if (HasFatalFailure()) return;
    Command("IMGMOUNT A floppy.img -t floppy", "Drive A is mounted as " + dos.path + "/floppy.img");
    Command("A:", "A:\\>", false);
    Command("DIR", "README   TXT", false);
    Command("COPY C:\\X.TXT A:", "   1 File(s) copied.");
    Command("BOOT -l a", "Drive A: holds disk VELMORBOOT");
    // No swap list: the hot key leaves drive A: as IMGMOUNT set it, and the boot code, still
    // watching, shows nothing new.
    ASSERT_TRUE(Xdotool(x.display(), "key ctrl+F4"));
    usleep(600 * 1000);
    const std::string after = ScreenText(TakeScreenshot(x.display(), window));
    const size_t first = after.find("Drive A: holds disk");
    EXPECT_NE(first, std::string::npos) << after;
    EXPECT_EQ(after.find("Drive A: holds disk", first + 1), std::string::npos) << after;
    Close();

    const ShellResult fsck = CheckVolume(floppy, 0, "");
    EXPECT_EQ(fsck.status, 0) << fsck.output;
    const ShellResult dir = Mtools("mdir", floppy, 0, "-b ::");
    EXPECT_EQ(dir.output, "::/README.TXT\n::/X.TXT\n") << dir.output;
    EXPECT_EQ(Mtools("mtype", floppy, 0, "::X.TXT").output, text);
}

TEST_F(DiskWindowTest, TheSwapKeyRotatesTheFloppiesOfABoot) {
    MakeWatchingFloppy(dos.path + "/one.img", "ONE");
    MakeWatchingFloppy(dos.path + "/two.img", "TWO");
    Launch();
    if (HasFatalFailure()) return;
    ASSERT_GE(Command("BOOT one.img two.img", "Drive A: holds disk ONE"), 0);
    // Each press puts the next image of the swap list into drive A:, which the boot code shows
    // on the line after the last.
    std::string lines = "Drive A: holds disk ONE\n";
    for (const char* next : {"TWO", "ONE"}) {
        ASSERT_TRUE(Xdotool(x.display(), "key ctrl+F4"));
        lines += std::string("Drive A: holds disk ") + next + "\n";
        ASSERT_TRUE(WaitForText(x, window, lines)) << next << "\n" << Screen();
    }
    Close();
}

}  // namespace
