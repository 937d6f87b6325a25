// INT 13h on images in the BIOS slots, called through its vector: the floppy formats and what
// function 08h and the CMOS report for them, the address checks that keep an image from growing,
// reads across track ends, and the hard-disk parameter tables.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bios/bios_support.h"
#include "bios/disk_image_support.h"
#include "bios/diskimage.h"
#include "chipset/memory.h"
#include "chipset/ports.h"

namespace {

using namespace disk_support;
// Tests here put image files into DiskImageSlots, issue INT 13h with packed registers, and compare
// the returned registers and carry with CMOS, the BIOS data area and the bytes of the image file.
// Int13 points ES at BUF_SEG, so transfers land at BUF, where tests plant known bytes first and
// read them back afterwards. Each test gets a fresh machine and directory, but slots and the last
// disk status carry over between calls within one test, so call order matters.
constexpr uint64_t CF = 0x1;
constexpr uint16_t BUF_SEG = 0x2000;
constexpr uint32_t BUF = BUF_SEG * 16;

// Port 70h selects the register that the following read of port 71h returns, so the two accesses
// must stay in this order.
uint8_t Cmos(uint8_t reg) {
    IO_WriteByte(0x70, reg);
    return IO_ReadByte(0x71);
}

struct Int13Result {
    uint16_t ax, bx, cx, dx;
    bool carry;
};

// AH is the function and AL the sector count; CH is the cylinder's low byte, CL the sector with
// cylinder bits 8-9 on top, DH the head and DL the drive. BX defaults to 0, so data starts exactly
// at BUF.
Int13Result Int13(uint16_t ax, uint16_t cx, uint16_t dx, uint16_t bx = 0) {
    BiosMachine::SetAX(ax);
    BiosMachine::SetBX(bx);
    BiosMachine::SetCX(cx);
    BiosMachine::SetDX(dx);
    BiosMachine::SetES(BUF_SEG);
    const uint64_t flags = BiosMachine::Int(0x13);
    return {BiosMachine::AX(), BiosMachine::BX(), BiosMachine::CX(), BiosMachine::DX(), (flags & CF) != 0};
}

// Bytes step by 7 modulo 256, so Pattern(1) begins 1, 8, 15. Two different seeds differ at every
// position, which exposes swapped or shifted sectors.
std::vector<uint8_t> Pattern(uint8_t seed) {
    std::vector<uint8_t> v(512);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

class DiskBiosTest : public testing::Test {
protected:
    std::shared_ptr<DiskImage> Floppy(const std::string& name, uint64_t kb) {
        const std::string path = dir_.File(name);
        MakeSparse(path, kb * 1024);
        return DiskImage::Attach(path, false);
    }
    BiosMachine m_;
    ImageDir dir_;
};

TEST_F(DiskBiosTest, FloppyFormatsAnswerFunction08AndCmos) {
    struct Row {
        uint64_t kb;
        bool active;
        uint8_t type, last_cylinder, sectors, last_head;
    };
    // A size matches its geometry: 360 KB is 40 cylinders * 9 sectors * 2 heads * 512 bytes. One
    // spare KB is tolerated (1441 answers as 1440), two are not, and an unmatched size leaves the
    // drive inactive with type 0.
    const Row rows[] = {
        {160, true, 0, 39, 8, 0},   {180, true, 0, 39, 9, 0},   {200, true, 0, 39, 10, 0},
        {320, true, 1, 39, 8, 1},   {360, true, 1, 39, 9, 1},   {400, true, 1, 39, 10, 1},
        {720, true, 3, 79, 9, 1},   {1200, true, 2, 79, 15, 1}, {1440, true, 4, 79, 18, 1},
        {2880, true, 6, 79, 36, 1}, {1441, true, 4, 79, 18, 1}, {1442, false, 0, 0, 0, 0},
        {1000, false, 0, 0, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kb);
        // The size is part of the name because attaching a file already in use returns the
        // existing image.
        DiskImageSlots[0] = Floppy('f' + std::to_string(r.kb) + ".img", r.kb);
        ASSERT_TRUE(DiskImageSlots[0]);
        const Int13Result p = Int13(0x0800, 0, 0x0000);
        EXPECT_EQ(Cmos(0x10), r.type << 4);
        if (!r.active) {
            // An absent drive: function 08h refuses, a read reports status 01h afterwards.
            EXPECT_TRUE(p.carry);
            EXPECT_EQ(p.ax >> 8, 0x07);
            EXPECT_TRUE(Int13(0x0201, 0x0001, 0x0000).carry);
            EXPECT_EQ(Int13(0x0100, 0, 0).ax >> 8, 0x01);
            continue;
        }
        EXPECT_FALSE(p.carry);
        EXPECT_EQ(p.ax, 0);
        EXPECT_EQ(p.bx & 0xFF, r.type);
        EXPECT_EQ(p.cx >> 8, r.last_cylinder);
        EXPECT_EQ(p.cx & 0x3F, r.sectors);
        EXPECT_EQ(p.dx >> 8, r.last_head);
        EXPECT_EQ(p.dx & 0xFF, 1);   // one floppy drive
    }
}

TEST_F(DiskBiosTest, EquipmentCountsFloppyDrives) {
    const uint16_t before = m_.Word(0x410);
    // Bit 0 says a floppy exists and bits 6-7 hold the count minus one, so one drive gives 01h and
    // two give 41h.
    EXPECT_EQ(before & 0xC1, 0);
    DiskImageSlots[0] = Floppy("a.img", 1440);
    EXPECT_EQ(m_.Word(0x410) & 0xC1, 0x01);
    DiskImageSlots[1] = Floppy("b.img", 720);
    EXPECT_EQ(m_.Word(0x410) & 0xC1, 0x41);
    EXPECT_EQ(Cmos(0x14), m_.Byte(0x410));
    // The first drive's type sits in the high nibble: 4 for 1440 KB, then 3 for 720 KB.
    EXPECT_EQ(Cmos(0x10), 0x43);
    EXPECT_EQ(Int13(0x0800, 0, 0x0000).dx & 0xFF, 2);
    // The same file attached again is the same image: no third drive counted.
    EXPECT_EQ(DiskImage::Attach(dir_.File("a.img"), false), DiskImageSlots[0]);
    EXPECT_EQ(m_.Word(0x410) & 0xC1, 0x41);
}

TEST_F(DiskBiosTest, AddressesOutsideTheGeometryAreRefusedAndTheImageNeverGrows) {
    const std::string path = dir_.File("a.img");
    DiskImageSlots[0] = Floppy("a.img", 1440);
    const uint64_t size = FileSize(path);
    struct Case {
        const char* what;
        uint16_t cx, dx;
        uint8_t count;
    };
    // CX = 4F12h is cylinder 79, sector 18, so a count of 2 runs off the end although the first
    // sector exists. CX = 0041h sets cylinder bit 8, giving cylinder 256, sector 1. Sectors count
    // from 1, cylinders and heads from 0.
    const Case cases[] = {
        {"sector 0", 0x0000, 0x0000, 1},
        {"sector 19", 0x0013, 0x0000, 1},
        {"head 2", 0x0001, 0x0200, 1},
        {"head 5", 0x0001, 0x0500, 1},
        {"cylinder 80", 0x5001, 0x0000, 1},
        {"cylinder 80 from the high bits", 0x0041, 0x0000, 1},
        {"last sector and one past the end", 0x4F12, 0x0100, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const uint8_t function : {0x02, 0x03}) {
            const Int13Result r = Int13(static_cast<uint16_t>(function << 8 | c.count), c.cx, c.dx);
            EXPECT_TRUE(r.carry);
            EXPECT_EQ(r.ax >> 8, 0x04);
        }
        // Checked after the write as well as the read, since a write past the end would extend the
        // file.
        EXPECT_EQ(FileSize(path), size);
    }
    EXPECT_EQ(FileSize(path), 1474560u);
}

TEST_F(DiskBiosTest, ReadsAndWritesFollowLinearSectorsAcrossTrackEnds) {
    const std::string path = dir_.File("a.img");
    DiskImageSlots[0] = Floppy("a.img", 1440);
    // LBA 17 is head 0 sector 18; LBA 18 is head 1 sector 1.
    WriteAt(path, 17 * 512, Pattern(1));
    WriteAt(path, 18 * 512, Pattern(2));
    for (uint32_t i = 0; i < 1024; ++i) MEMORY_WriteByte(BUF + i, 0);
    // Two sectors from head 0, sector 18 must continue on head 1, sector 1, not wrap to the start
    // of the same track.
    Int13Result r = Int13(0x0202, 0x0012, 0x0000);
    ASSERT_FALSE(r.carry);
    EXPECT_EQ(r.ax >> 8, 0);
    EXPECT_EQ(BiosMachine::Bytes(BUF, 512), Pattern(1));
    EXPECT_EQ(BiosMachine::Bytes(BUF + 512, 512), Pattern(2));

    // A write to head 1, cylinder 79, sector 18: the file's last sector.
    const auto p3 = Pattern(3);
    for (uint32_t i = 0; i < 512; ++i) MEMORY_WriteByte(BUF + i, p3[i]);
    // (79 * 2 + 1) * 18 + 17 = LBA 2879, which starts at byte 1474048, 512 before the end.
    r = Int13(0x0301, 0x4F12, 0x0100);
    EXPECT_FALSE(r.carry);
    EXPECT_EQ(ReadAt(path, 1474560 - 512, 512), p3);

    // Read, then a one-shot failure from function 17h, then reads again.
    EXPECT_FALSE(Int13(0x1700, 0, 0).carry);
    r = Int13(0x0201, 0x0001, 0x0000);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax >> 8, 0x04);
    EXPECT_FALSE(Int13(0x0201, 0x0001, 0x0000).carry);
}

TEST_F(DiskBiosTest, ReadOnlyImagesRefuseWrites) {
    const std::string path = dir_.File("ro.img");
    MakeSparse(path, 1440 * 1024);
    // Constructed directly so that the descriptor itself is read-only. The refused write reports
    // status 03h, while the read below still works.
    DiskImageSlots[0] = std::make_shared<DiskImage>(open(path.c_str(), O_RDONLY), path.c_str(), 1440 * 1024, false, true);
    const Int13Result r = Int13(0x0301, 0x0001, 0x0000);
    EXPECT_TRUE(r.carry);
    EXPECT_EQ(r.ax >> 8, 0x03);
    EXPECT_FALSE(Int13(0x0201, 0x0001, 0x0000).carry);
}

TEST_F(DiskBiosTest, WithoutAnyImageAFirstSectorReadGivesZeros) {
    // Filled with AAh so that the zeros expected later must have been stored by the read.
    for (uint32_t i = 0; i < 1024; ++i) MEMORY_WriteByte(BUF + i, 0xAA);
    const Int13Result r = Int13(0x0202, 0x0001, 0x0080);
    EXPECT_FALSE(r.carry);
    EXPECT_EQ(r.ax >> 8, 0);
    EXPECT_EQ(BiosMachine::Bytes(BUF, 1024), std::vector<uint8_t>(1024, 0));
    EXPECT_EQ(m_.Byte(0x475), 2);
    // Other addresses on absent drives fail.
    EXPECT_TRUE(Int13(0x0201, 0x0002, 0x0080).carry);
    EXPECT_EQ(Int13(0x0201, 0x0002, 0x0080).ax >> 8, 0xFF);
}

TEST_F(DiskBiosTest, HardDisksInTheTablesAndCmos) {
    const std::string path = dir_.File("hd.img");
    MakeSparse(path, 20 * 1008 * 512);
    auto hd = DiskImage::Attach(path, true);
    ASSERT_TRUE(hd);
    EXPECT_FALSE(hd->Active());
    hd->AssignGeometry(16, 20, 63, 512);
    DiskImageSlots[2] = hd;
    DiskImageSlots[0] = Floppy("a.img", 1440);
    // Called once the geometry is assigned and the slot filled, so the tables read below describe
    // this disk.
    BIOS_UpdateHardDiskParams();
    // Vector 41h is used as a data pointer: its offset is at 104h and its segment at 106h.
    const uint32_t t41 = m_.Word(0x41 * 4 + 2) * 16u + m_.Word(0x41 * 4);
    EXPECT_EQ(m_.Word(t41), 20);
    EXPECT_EQ(m_.Byte(t41 + 2), 16);
    EXPECT_EQ(m_.Word(t41 + 5), 0xFFFF);
    EXPECT_EQ(m_.Byte(t41 + 8), 0xC8);
    EXPECT_EQ(m_.Word(t41 + 0x0C), 20);
    EXPECT_EQ(m_.Byte(t41 + 0x0E), 63);
    // Nibble Fh sends the reader to register 19h for the full type, 2Fh (47), whose cylinder count
    // starts at 1Bh.
    EXPECT_EQ(Cmos(0x12), 0xF0);
    EXPECT_EQ(Cmos(0x19), 0x2F);
    EXPECT_EQ(Cmos(0x1B), 20);
    const Int13Result p = Int13(0x0800, 0, 0x0080);
    EXPECT_FALSE(p.carry);
    // Last cylinder and head are zero-based, so 20 cylinders and 16 heads come back as 19 and 15,
    // while 63 sectors stay 63.
    EXPECT_EQ(p.cx, (19 << 8) | 63);
    EXPECT_EQ(p.dx, (15 << 8) | 1);
    EXPECT_EQ(p.bx & 0xFF, 0);
    // The last sector reads; DL = 82h is never a drive, and a reset then fails.
    EXPECT_FALSE(Int13(0x0201, (19 << 8) | 63, 0x0F80).carry);
    EXPECT_EQ(Int13(0x0201, 0x0001, 0x0082).ax >> 8, 0xFF);
    EXPECT_TRUE(Int13(0x0000, 0, 0x0082).carry);
    EXPECT_EQ(Int13(0x0100, 0, 0x0082).ax >> 8, 0x01);
    EXPECT_FALSE(Int13(0x0000, 0, 0x0080).carry);
}

}  // namespace
