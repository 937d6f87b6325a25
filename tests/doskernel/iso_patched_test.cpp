// ISO images made by xorriso and then patched where a disc is legal but unusual or written by
// hand: a record with an interleave gap, a directory of length 0, a year before 1980, and a
// search whose DTA names another search's slot. Read through DOS on an ISO drive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bios/disk_image_support.h"
#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_dta.h"
#include "doskernel/dos_files.h"
#include "doskernel/drive_iso.h"
#include "doskernel/drives.h"
#include "doskernel/kernel_support.h"
#include "doskernel/mscdex.h"
#include "machine/config.h"

namespace {

using namespace disk_support;

// Copies the bytes as they lie, so the value is right only on a little-endian host; memcpy allows
// offsets that are not multiples of 4, such as 16 * 2048 + 158.
uint32_t Le32(const std::string& s, size_t at) {
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

// Makes a fresh image for each test and keeps its bytes in image_. A test may patch those bytes at
// offsets from Record(), then calls Mount(), which writes them out and opens the result as D:. A
// patch made after Mount() would not reach the file.
class IsoPatched : public testing::Test {
protected:
    void SetUp() override {
        MSCDEX_Create(&dos_section_);
        std::filesystem::create_directories(dir_.File("src/SUB"));
        for (const char* name : {"A.TXT", "B.TXT", "C.TXT"}) std::ofstream(dir_.File(std::string("src/") + name));
        std::ofstream(dir_.File("src/SUB/S.TXT")) << "s";
        image_path_ = dir_.File("cd.iso");
        ASSERT_EQ(Shell("xorriso -as mkisofs -o " + image_path_ + " " + dir_.File("src")).status, 0);
        std::ifstream in(image_path_, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        image_ = s.str();
    }
    void TearDown() override {
        // The entry is cleared only when the dismount returns 0, meaning the drive agreed to go.
        if (DriveTable[3] && DRIVES_Dismount(3) == 0) DriveTable[3] = nullptr;
    }
    // The offset of the root directory's record of that identifier.
    size_t Record(const std::string& id) const {
        // Sector 16 holds the primary volume descriptor, with the root directory's record at byte
        // 156. In a record, +2 is the extent's first sector and +10 its length in bytes; the
        // little-endian copy of each comes first.
        const size_t root = size_t{Le32(image_, 16 * 2048 + 156 + 2)} * 2048;
        const size_t end = root + Le32(image_, 16 * 2048 + 156 + 10);
        for (size_t at = root; at < end;) {
            const uint8_t len = static_cast<uint8_t>(image_[at]);
            // Records do not cross a sector boundary, so a length byte of 0 means padding up to
            // the next sector. Adding 0 instead of skipping ahead would loop for good.
            if (len == 0) {
                at = (at / 2048 + 1) * 2048;
                continue;
            }
            // The identifier starts at +33 and its length is at +32; comparing the length too
            // keeps "SUB" from matching a longer name that begins with it.
            if (image_.compare(at + 33, id.size(), id) == 0 && static_cast<uint8_t>(image_[at + 32]) == id.size())
                return at;
            at += len;
        }
        ADD_FAILURE() << id << " not found";
        return 0;
    }
    void Mount() {
        std::ofstream(image_path_, std::ios::binary) << image_;
        int error = -1;
        auto* drive = new isoDrive('D', image_path_.c_str(), 0xF8, error);
        // A failed open leaves Mount() here, before the table gets the drive, so TearDown() never
        // dismounts it.
        ASSERT_EQ(error, 0);
        DriveTable[3] = drive;
    }
    // Names found by a search of the pattern; the DTA is the current one.
    std::vector<std::string> List(const char* pattern) {
        std::vector<std::string> names;
        // Attribute 16h lets hidden files (02h), system files (04h) and directories (10h) into the
        // result beside plain files.
        for (bool ok = DOS_FindFirst(pattern, 0x16); ok; ok = DOS_FindNext()) names.push_back(Found());
        return names;
    }
    static std::string Found() {
        char name[14] = {};
        uint32_t size;
        uint16_t date, time;
        uint8_t attr;
        Dta().GetResult(name, &size, &date, &time, &attr);
        return name;
    }
    static DiskTransferArea Dta() {
        const uint32_t far = DOS_CurrentDta();
        // Turns segment:offset into a linear address: 3000:0200 gives 30000h + 200h = 30200h.
        return DiskTransferArea(((far >> 16) << 4) + (far & 0xFFFF));
    }

    KernelFixture k_;
    Section_prop dos_section_{"dos"};
    ImageDir dir_;
    std::string image_path_, image_;
};

TEST_F(IsoPatched, InterleavedRecordKeepsLaterEntriesVisible) {
    const size_t b = Record("B.TXT;1");
    image_[b + 26] = 2;   // file unit size
    image_[b + 27] = 1;   // interleave gap
    Mount();
    const std::vector<std::string> names = List("D:\\*.*");
    // B.TXT itself is not checked; the point is that the walk steps over its record to those
    // behind it.
    EXPECT_NE(std::find(names.begin(), names.end(), "C.TXT"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "SUB"), names.end());
    EXPECT_TRUE(DOS_FileExists("D:\\C.TXT"));
}

TEST_F(IsoPatched, DirectoryOfLengthZeroEndsItsWalk) {
    const size_t sub = Record("SUB");
    memset(&image_[sub + 10], 0, 8);   // data length, both byte orders
    Mount();
    EXPECT_TRUE(List("D:\\SUB\\*.*").empty());
    EXPECT_FALSE(DOS_FileExists("D:\\SUB\\S.TXT"));
    EXPECT_EQ(List("D:\\*.TXT"), (std::vector<std::string>{"A.TXT", "B.TXT", "C.TXT"}));
}

TEST_F(IsoPatched, YearsBefore1980ShowAsItsFirstDay) {
    // The first date byte of a record counts years from 1900.
    image_[Record("A.TXT;1") + 18] = 70;   // 1970
    image_[Record("C.TXT;1") + 18] = static_cast<char>(250);   // 2150
    Mount();
    FileStatRecord stat;
    ASSERT_TRUE(DriveTable[3]->StatFile("A.TXT", &stat));
    // A DOS date keeps the years since 1980 from bit 9, the month from bit 5 and the day below, so
    // 1 January 1980 is 0021h.
    EXPECT_EQ(stat.date, (0 << 9) | (1 << 5) | 1);
    EXPECT_EQ(stat.time, 0);
    ASSERT_TRUE(DriveTable[3]->StatFile("C.TXT", &stat));
    // Seven bits of year end at 1980 + 127, so 2150 is held at that limit.
    EXPECT_EQ(stat.date >> 9, 127);   // 2107
}

TEST_F(IsoPatched, ForgedSearchSlotEndsTheSearch) {
    Mount();
    ASSERT_TRUE(DOS_FindFirst("D:\\*.*", 0x16));
    DiskTransferArea first = Dta();
    // For this drive the DTA's entry number holds the search slot and its cluster field the slot's
    // generation.
    const uint16_t first_slot = first.DirEntryNumber(), first_generation = first.DirCluster();
    // A second search in another DTA takes another slot.
    const uint32_t saved = DOS_CurrentDta();
    DOS_SetCurrentDta(uint32_t{KernelFixture::DATA_SEG} << 16 | 0x200);
    ASSERT_TRUE(DOS_FindFirst("D:\\SUB\\*.*", 0x16));
    const uint16_t second_slot = Dta().DirEntryNumber();
    ASSERT_NE(second_slot, first_slot);
    DOS_SetCurrentDta(saved);
    // The first number belongs to a live search but is paired with the other search's generation;
    // 5000 is a slot neither search was given.
    for (uint16_t forged : {second_slot, uint16_t{5000}}) {
        SCOPED_TRACE(forged);
        Dta().SetDirEntryNumber(forged);
        Dta().SetDirCluster(first_generation);
        EXPECT_FALSE(DOS_FindNext());
        EXPECT_EQ(DOS_ErrorCode(), DOSERR_NO_MORE_FILES);
    }
    // The real slot still goes on.
    Dta().SetDirEntryNumber(first_slot);
    EXPECT_TRUE(DOS_FindNext());
}

}  // namespace
