// velmor started with a CD image as its argument, as a user double-clicking a game's ISO does:
// the image's directory is C:, the image is the CD drive D:, and commands typed at the prompt
// read it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cmdshell/window_support.h"

namespace {

using namespace window_support;

class ImageStartWindow : public VelmorWindowTest {};

TEST_F(ImageStartWindow, AnIsoArgumentIsMountedAsD) {
    const std::string src = home.path + "/src";
    std::filesystem::create_directories(src + "/DATA");
    std::ofstream(src + "/README.TXT") << "from the disc\n";
    std::ofstream(src + "/DATA/LEVEL1.DAT") << "1";
    const std::string image = dos.path + "/Game.iso";
    ASSERT_EQ(std::system(("xorriso -as mkisofs -quiet -o " + image + " " + src + " >/dev/null 2>&1").c_str()), 0);
    Launch(image);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(WaitForText(x, window, "Drive D is mounted as " + image)) << ScreenText(TakeScreenshot(x.display(), window));
    ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 'dir /b d:\\ > list.txt'"));
    ASSERT_TRUE(Xdotool(x.display(), "key Return"));
    ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 'copy d:\\readme.txt c:\\got.txt'"));
    ASSERT_TRUE(Xdotool(x.display(), "key Return"));
    ASSERT_TRUE(WaitForText(x, window, "1 File(s) copied")) << ScreenText(TakeScreenshot(x.display(), window));
    auto text = [&](const char* name) {
        std::ifstream in(dos.path + "/" + name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    };
    EXPECT_EQ(text("LIST.TXT"), "DATA\r\nREADME.TXT\r\n");
    EXPECT_EQ(text("GOT.TXT"), "from the disc\n");
    Close();
}

}  // namespace
