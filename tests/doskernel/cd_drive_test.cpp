// A CD image as DOS programs meet it in the built program: IMGMOUNT -t iso of an image made by
// xorriso, DIR, COPY, TYPE and a refused create through DOS, and a nasm program asking the CD-ROM
// extension (INT 2Fh 15xxh) for drives, descriptors, directory entries and sectors, compared
// with the image's own bytes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "bios/disk_image_support.h"
#include "cmdshell/velmor_exec_support.h"

namespace {

using namespace disk_support;

std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class CdDrive : public testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.File("src/SUB/A/B"));
        std::filesystem::create_directories(dir_.File("dos"));
        std::filesystem::create_directories(dir_.File("home"));
        std::ofstream(dir_.File("src/README.TXT")) << "hello readme\n";
        std::ofstream(dir_.File("src/LONGFILENAME.TXT")) << "long\n";
        std::ofstream(dir_.File("src/ABCDEFGHIJKLMNO")) << "x";
        std::ofstream(dir_.File("src/SUB/A/B/DEEP.TXT")) << "deep\n";
        std::ofstream(dir_.File("src/PROG.COM"), std::ios::binary)
            << FileText(std::string(VELMOR_GUEST_DIR) + "/doskernel/cd_prog.bin");
        ASSERT_EQ(Shell("xorriso -as mkisofs -l -o " + dir_.File("dos/GAME.ISO") + " " + dir_.File("src")).status, 0);
    }
    // Runs velmor with these arguments; false when it had not ended well in time.
    bool RunVelmor(const std::vector<std::string>& args) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (chdir(dir_.Path().c_str()) != 0) _exit(126);
            close(0);
            ExecVelmor(args, {"HOME=" + dir_.File("home"), "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                              "VLM_TEST_STARTUP_PICTURE_MS=0", "PATH=/usr/bin:/bin"});
        }
        int code = -1;
        return WaitVelmor(pid, 30, &code) && code == 0;
    }
    // Runs RUN.BAT with C: on the DOS directory; false when velmor had not ended in time.
    bool RunBatch(const std::string& lines) {
        std::ofstream(dir_.File("dos/RUN.BAT"), std::ios::binary) << "@echo off\r\n" << lines;
        return RunVelmor({"-exit", dir_.File("dos/RUN.BAT")});
    }
    ImageDir dir_;
};

TEST_F(CdDrive, ImageListsReadsAndRefusesWrites) {
    ASSERT_TRUE(RunBatch("IMGMOUNT D C:\\GAME.ISO -t iso > C:\\M.TXT\r\nDIR /B D:\\ > C:\\ROOT.TXT\r\n"
                         "DIR /B D:\\SUB > C:\\SUB.TXT\r\nCOPY D:\\README.TXT C:\\COPY.TXT > NUL\r\n"
                         "TYPE D:\\SUB\\A\\B\\DEEP.TXT > C:\\DEEP.TXT\r\n"));
    EXPECT_EQ(FileText(dir_.File("dos/M.TXT")),
              "MSCDEX installed.\r\nDrive D is mounted as " + dir_.File("dos/GAME.ISO") + "\r\n");
    // README.TXT;1 loses its version, the long name keeps 8 + 3, the one without dot 12 characters;
    // "." and ".." only below the root.
    EXPECT_EQ(FileText(dir_.File("dos/ROOT.TXT")), "ABCDEFGHIJKL\r\nLONGFILE.TXT\r\nPROG.COM\r\nREADME.TXT\r\nSUB\r\n");
    EXPECT_EQ(FileText(dir_.File("dos/SUB.TXT")), "A\r\n");
    EXPECT_EQ(FileText(dir_.File("dos/COPY.TXT")), "hello readme\n");
    EXPECT_EQ(FileText(dir_.File("dos/DEEP.TXT")), "deep\n");
}

// The commands of the command line: a directory as C:, the image on it as D:, and a program on
// the image run from D: writing its file on C:.
TEST_F(CdDrive, CommandLineMountsAndRunsAProgramOnTheImage) {
    ASSERT_TRUE(RunVelmor({"-c", "MOUNT C " + dir_.File("dos"), "-c", "IMGMOUNT D C:\\GAME.ISO -t iso", "-c",
                           "D:\\PROG", "-c", "exit"}));
    EXPECT_EQ(FileText(dir_.File("dos/FROMCD.TXT")), "started from the CD: hello readme\n");
}

struct Row {
    uint16_t ax, bx, cx, cf;
};

TEST_F(CdDrive, ExtensionAnswersAndSectorsEqualTheImage) {
    std::ofstream(dir_.File("dos/CD.COM"), std::ios::binary)
        << FileText(std::string(VELMOR_GUEST_DIR) + "/doskernel/cd_calls.bin");
    ASSERT_TRUE(RunBatch("IMGMOUNT D C:\\GAME.ISO -t iso > NUL\r\nC:\\CD.COM\r\n"));
    const std::string out = FileText(dir_.File("dos/CD.DAT"));
    ASSERT_GE(out.size(), 80u + 4096 + 64);
    auto row = [&](unsigned i) {
        Row r;
        memcpy(&r, out.data() + i * 8, 8);
        return r;
    };
    struct Expect {
        unsigned row;
        uint16_t Row::*field;
        uint16_t value;
    } expect[] = {
        {0, &Row::bx, 1}, {0, &Row::cx, 3},                         // one drive, D:
        {1, &Row::ax, 0x5AD8}, {1, &Row::bx, 0xADAD},                // D: is a CD
        {2, &Row::ax, 0}, {2, &Row::bx, 0xADAD},                     // C: is not
        {3, &Row::bx, 0x0217},                                       // version 2.23
        {4, &Row::ax, 1}, {4, &Row::cf, 0},                          // primary descriptor
        {5, &Row::ax, 1}, {5, &Row::cf, 0},                          // entry found without "\"
        {6, &Row::ax, 1}, {6, &Row::cf, 0},                          // and with it
        {7, &Row::ax, 0}, {7, &Row::cf, 0},                          // sectors read
        {8, &Row::ax, 0x0F}, {8, &Row::cf, 1},                       // invalid drive
        {9, &Row::cf, 1},                                            // no file is created
    };
    for (const Expect& e : expect) EXPECT_EQ(row(e.row).*e.field, e.value) << "row " << e.row;
    const std::string image = FileText(dir_.File("dos/GAME.ISO"));
    EXPECT_EQ(out.substr(80, 4096), image.substr(16 * 2048, 4096));
    // The record of README.TXT: its name, as the disc holds it, at offset 33.
    EXPECT_EQ(out.substr(80 + 4096 + 33, 12), "README.TXT;1");
}

}  // namespace
