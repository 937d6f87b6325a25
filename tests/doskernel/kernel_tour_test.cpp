// End to end: a .COM program on the normal core prints, colours, reads a typed line, reads a file
// of drive Z: and lists the drive, all through INT 21h; its screen and results are checked.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "doskernel/dos.h"
#include "doskernel/drive_virtual.h"
#include "doskernel/kernel_support.h"
#include "doskernel/memory_drive_support.h"
#include "machine/callback.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "processor/guest_run.h"

namespace {

constexpr uint16_t PSP = DosFixture::PSP_SEGMENT;

// False when the guest binary cannot be read or the program does not reach its halt within the
// limit given to the runner.
bool LoadAndRun() {
    const std::string path = std::string(VELMOR_GUEST_DIR) + "/doskernel/kernel_tour.bin";
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    const std::vector<char> code((std::istreambuf_iterator<char>(file)), {});
    StartComAtPsp(code.data(), code.size());
    return RunGuestUntilHalt(2000);
}

std::string Guest(uint16_t offset, size_t n) {
    std::string s(n, '\0');
    MEMORY_CopyToHost((PSP << 4) + offset, s.data(), n);
    return s;
}

TEST(KernelTour, ProgramPrintsReadsAndListsThroughTheKernel) {
    KernelFixture k;
    // The directory check below expects exactly two files, so the machine's own must leave Z:
    // before these are added.
    RemoveMachineProgramFiles();
    static const char tour[] = "Files of drive Z: read by DOS.";
    static const uint8_t other[] = {0xcd, 0x20};
    VDRIVE_AddFile("OTHER.COM", other, sizeof(other));
    // The size leaves out the literal's closing zero, making a file of 30 bytes.
    VDRIVE_AddFile("TOUR.TXT", reinterpret_cast<const uint8_t*>(tour), sizeof(tour) - 1);
    // Every letter carries scan code 10h; the line read here depends only on the character byte.
    for (char c : std::string("hi there")) k.keys.push_back(static_cast<uint16_t>(0x1000 | static_cast<uint8_t>(c)));
    k.keys.push_back(0x1c0d);

    ASSERT_TRUE(LoadAndRun()) << "the program did not reach its end";
    // The program keeps an error word at 6F0h, which stays 0 when its calls succeed.
    EXPECT_EQ(Guest(0x6f0, 2), std::string(2, '\0')) << "a call failed";

    EXPECT_EQ(KernelFixture::Row(0), "Hello from DOS");
    EXPECT_EQ(KernelFixture::Row(1), "written with 40h");
    EXPECT_EQ(KernelFixture::Row(2), "green plain");
    EXPECT_EQ(KernelFixture::AttrAt(0, 2), 0x0a) << "bright green";
    EXPECT_EQ(KernelFixture::AttrAt(6, 2), 0x07);
    EXPECT_EQ(KernelFixture::Row(3), "hi there") << "the typed line is echoed";

    // DOS buffered input stores the length without the closing CR, so "hi there" counts 8 while
    // nine bytes are stored after it.
    EXPECT_EQ(Guest(0x601, 1)[0], 8);
    EXPECT_EQ(Guest(0x602, 9), "hi there\r");

    const std::string len = Guest(0x620, 2);
    // Comparing the low byte alone is enough for a length of 30.
    EXPECT_EQ(static_cast<uint8_t>(len[0]), sizeof(tour) - 1);
    EXPECT_EQ(Guest(0x622, sizeof(tour) - 1), tour);

    const std::string count = Guest(0x660, 2);
    ASSERT_EQ(static_cast<uint8_t>(count[0]), 2) << "both files of Z: are listed";
    std::vector<std::string> names;
    // Names take 13 bytes each, 8 + 1 + 3 and a zero, so the second is at 66Fh. Going through
    // c_str() cuts each one at its zero.
    for (unsigned i = 0; i < 2; ++i) names.push_back(Guest(static_cast<uint16_t>(0x662 + 13 * i), 13).c_str());
    // The file added last is listed first.
    EXPECT_EQ(names, (std::vector<std::string>{"TOUR.TXT", "OTHER.COM"}));
    // An empty queue shows that the program read the whole typed line, Enter included.
    EXPECT_TRUE(k.keys.empty());
}

}  // namespace
