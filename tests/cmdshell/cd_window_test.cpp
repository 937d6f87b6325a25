// CD images at velmor's window: started with an ISO as its argument (as a user opening a game's
// image), its directory is C: and the image the CD drive D:; and two discs in one drive swapped
// with the hot key while a program holds a file of the first and D:'s current directory is one
// the second disc lacks.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmdshell/window_support.h"

namespace {

using namespace window_support;

class CdWindow : public VelmorWindowTest {
protected:
    // An ISO of the files given (name, bytes), made by xorriso.
    void MakeIso(const std::string& image, const std::vector<std::pair<std::string, std::string>>& files) {
        const std::string src = home.path + "/src-" + std::filesystem::path(image).filename().string();
        for (const auto& [name, bytes] : files) {
            std::filesystem::create_directories(std::filesystem::path(src + "/" + name).parent_path());
            std::ofstream(src + "/" + name, std::ios::binary) << bytes;
        }
        ASSERT_EQ(std::system(("xorriso -as mkisofs -quiet -o " + image + " " + src + " >/dev/null 2>&1").c_str()), 0);
    }
    std::string Text(const char* name) const {
        std::ifstream in(dos.path + "/" + name, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void Type(const std::string& line) {
        ASSERT_TRUE(Xdotool(x.display(), "type --delay 30 '" + line + "'"));
        ASSERT_TRUE(Xdotool(x.display(), "key Return"));
    }
};

TEST_F(CdWindow, AnIsoArgumentIsMountedAsD) {
    const std::string image = dos.path + "/Game.iso";
    MakeIso(image, {{"README.TXT", "from the disc\n"}, {"DATA/LEVEL1.DAT", "1"}});
    Launch(image);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(WaitForText(x, window, "Drive D is mounted as " + image)) << ScreenText(TakeScreenshot(x.display(), window));
    Type("dir /b d:\\ > list.txt");
    Type("copy d:\\readme.txt c:\\got.txt");
    ASSERT_TRUE(WaitForText(x, window, "1 File(s) copied")) << ScreenText(TakeScreenshot(x.display(), window));
    EXPECT_EQ(Text("LIST.TXT"), "DATA\r\nREADME.TXT\r\n");
    EXPECT_EQ(Text("GOT.TXT"), "from the disc\n");
    Close();
}

TEST_F(CdWindow, TheSwapKeyChangesTheDiscUnderAnOpenFileAndACurrentDirectory) {
    MakeIso(dos.path + "/a.iso", {{"SUB/F.TXT", "disc a"}, {"ONA.TXT", "a"}});
    MakeIso(dos.path + "/b.iso", {{"ONB.TXT", "b"}});
    std::filesystem::copy_file(std::string(VELMOR_GUEST_DIR) + "/doskernel/cd_swap.bin", dos.path + "/SWAP.COM");
    Launch();
    if (HasFatalFailure()) return;
    Type("IMGMOUNT D a.iso b.iso -t iso");
    Type("cd d:\\sub");
    Type("swap");
    ASSERT_TRUE(WaitForText(x, window, "waiting")) << ScreenText(TakeScreenshot(x.display(), window));
    ASSERT_TRUE(Xdotool(x.display(), "key ctrl+F4"));
    for (int i = 0; i < 100 && velmor.Output().find("Drive D: disk 2 of 2 now active") == std::string::npos; ++i)
        usleep(50 * 1000);
    ASSERT_NE(velmor.Output().find("Drive D: disk 2 of 2 now active"), std::string::npos) << velmor.Output();
    Type("");
    Type("dir /b d: > list.txt");
    Type("echo done");
    ASSERT_TRUE(WaitForRow(x, window, "done") >= 0) << ScreenText(TakeScreenshot(x.display(), window));
    // The held file of disc a fails (invalid handle); the change is reported once; D: is back at
    // b's root.
    const std::string got = Text("SWAP.DAT");
    ASSERT_EQ(got.size(), 6u) << ScreenText(TakeScreenshot(x.display(), window));
    EXPECT_EQ(got.substr(0, 2), std::string("\xff\xff"));
    EXPECT_EQ(static_cast<uint8_t>(got[4]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(got[5]), 0x01);
    EXPECT_EQ(Text("LIST.TXT"), "ONB.TXT\r\n");
    Close();
}

}  // namespace
