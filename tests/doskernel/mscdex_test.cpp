// The CD-ROM extension over plain images written here (each disc's sectors carry its own tag):
// the order drives may attach and detach in, drives known by letter while subunits shift, the
// table's limit, and the device requests of 1510h.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "bios/disk_image_support.h"
#include "doskernel/dos.h"
#include "doskernel/mscdex_support.h"

namespace {

using namespace disk_support;

constexpr uint32_t kSectors = 40;

class Mscdex : public testing::Test {
protected:
    // A plain image: a primary descriptor with the label, a terminator, and the tag in every byte
    // of the other sectors.
    std::string Disc(char tag) {
        std::string image(kSectors * 2048, tag);
        std::string pvd(2048, '\0');
        pvd.replace(0, 7, "\x01" "CD001\x01");
        pvd.replace(40, 32, std::string("DISC_") + tag + std::string(26, ' '));
        image.replace(16 * 2048, 2048, pvd);
        image.replace(17 * 2048, 7, "\xff" "CD001\x01");
        const std::string path = dir_.File(std::string(1, tag) + ".iso");
        std::ofstream(path, std::ios::binary) << image;
        return path;
    }
    // The first byte of sector 20 of a drive through 1508h; 0 when the read fails.
    uint8_t Tag(uint8_t letter) {
        MEMORY_WriteByte(KernelFixture::DataLinear(0x100), 0);
        return m_.Int2f(0x1508, letter, 1, 0, 20).cf ? 0 : MscdexFixture::At(0);
    }

    MscdexFixture m_;
    ImageDir dir_;
};

TEST_F(Mscdex, DrivesAttachNextToEachOtherAndDetachAtTheEnds) {
    EXPECT_EQ(MSCDEX_AttachDrive('D', Disc('d').c_str()), 0);
    EXPECT_EQ(MSCDEX_AttachDrive('E', Disc('e').c_str()), 0);
    EXPECT_EQ(MSCDEX_AttachDrive('G', Disc('g').c_str()), 1);
    EXPECT_EQ(MSCDEX_AttachDrive('C', Disc('c').c_str()), 0);
    EXPECT_EQ(MSCDEX_AttachDrive('F', dir_.Path().c_str()), 5);   // a directory
    DosRegs r = m_.Int2f(0x1500, 0);
    EXPECT_EQ(r.bx, 4);
    EXPECT_EQ(r.cx, 2);
    EXPECT_EQ(m_.Int2f(0x150B, 5).bx, 0xADAD);
    EXPECT_NE(m_.Int2f(0x150B, 5).ax, 0) << "F: is a CD drive";
    EXPECT_EQ(m_.Int2f(0x150B, 6).ax, 0) << "G: never attached";
    EXPECT_FALSE(MSCDEX_DetachDrive('D')) << "the middle stays";
    EXPECT_EQ(MSCDEX_AttachDrive('G', Disc('g').c_str()), 0);
    EXPECT_EQ(MSCDEX_AttachDrive('H', Disc('h').c_str()), 4) << "five drives at most";
    EXPECT_TRUE(MSCDEX_DetachDrive('C'));
    EXPECT_TRUE(MSCDEX_DetachDrive('G'));
    EXPECT_EQ(Tag(3), 'd');
    EXPECT_EQ(Tag(4), 'e');
    EXPECT_EQ(m_.Int2f(0x1500, 0).bx, 3);
}

TEST_F(Mscdex, ADriveReadsItsOwnDiscWhenSubunitsShift) {
    ASSERT_EQ(MSCDEX_AttachDrive('E', Disc('e').c_str()), 0);
    EXPECT_EQ(Tag(4), 'e');
    ASSERT_EQ(MSCDEX_AttachDrive('D', Disc('d').c_str()), 0);   // D: becomes subunit 0
    EXPECT_EQ(Tag(4), 'e');
    EXPECT_EQ(Tag(3), 'd');
    std::string label;
    ASSERT_TRUE(MSCDEX_LabelOf('E', label));
    EXPECT_EQ(label, "DISC_e");
    ASSERT_TRUE(MSCDEX_DetachDrive('D'));                     // and back to subunit 0
    EXPECT_EQ(Tag(4), 'e');
    EXPECT_EQ(Tag(3), 0);
    EXPECT_EQ(MSCDEX_ImageOf('D'), nullptr);
}

TEST_F(Mscdex, DeviceRequests) {
    ASSERT_EQ(MSCDEX_AttachDrive('D', Disc('d').c_str()), 0);
    struct Case {
        uint8_t command, code, second;
        unsigned at, size;   // the answer's place in the control block
        uint32_t want;
    } cases[] = {
        {3, 0, 0, 1, 4, DOS_DeviceHeader("MSCD001")},   // the device header
        {3, 1, 0, 2, 4, 0},                             // head at sector 0 (HSG)
        {3, 7, 0, 2, 2, 2048},                          // cooked sector size
        {3, 7, 1, 2, 2, 2352},                          // raw
        {3, 8, 0, 1, 4, kSectors + 150},                // volume size: the lead-out
        {3, 10, 0, 1, 2, 0x0101},                       // tracks 1 to 1
        {3, 10, 0, 3, 4, 0x00000228},                   // lead-out at 00:02:40 (frame first)
        {3, 11, 1, 2, 4, 0x00000200},                   // track 1 at 00:02:00
        {3, 11, 1, 6, 1, 0x40},                         // a data track
        {3, 15, 0, 1, 2, 0},                            // not paused
        {12, 2, 0, 0, 0, 0},                            // reset drive
        {12, 5, 0, 0, 0, 0},                            // close tray
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "command " << int(c.command) << " code " << int(c.code));
        const uint16_t status = m_.Ioctl(3, c.command, c.code, c.second);
        EXPECT_EQ(status & 0x8000, 0) << std::hex << status;
        EXPECT_EQ(status & 0x0100, 0x0100) << "done";
        uint32_t got = 0;
        for (unsigned i = 0; i < c.size; ++i) got |= uint32_t{MscdexFixture::At(c.at + i)} << (8 * i);
        EXPECT_EQ(got, c.want);
    }
    // IOCTL input 6: door closed, disc present, cooked and raw reads, data and audio.
    m_.Ioctl(3, 3, 6);
    EXPECT_EQ(MscdexFixture::DwordAt(1) & 0x0801, 0u);
    // One never served: done, unknown command 3.
    EXPECT_EQ(m_.Ioctl(3, 3, 13), 0x0103);
    // Cooked read long equals the image; a 2048-byte image has no raw frames: zeros, not the
    // buffer's old bytes.
    EXPECT_EQ(m_.Request(3, 128, {{14, MscdexFixture::kBuffer}, {20, 20}}, {{18, 1}}) & 0x8000, 0);
    EXPECT_EQ(MscdexFixture::At(0), 'd');
    EXPECT_EQ(MscdexFixture::At(2047), 'd');
    for (uint32_t i = 0; i < 2352; ++i) MEMORY_WriteByte(KernelFixture::DataLinear(0x100) + i, 0xEE);
    m_.Request(3, 128, {{14, MscdexFixture::kBuffer}, {20, 20}}, {{18, 1}, {24, 1}});
    EXPECT_EQ(MscdexFixture::At(0), 0);
    EXPECT_EQ(MscdexFixture::At(2351), 0);
    // A letter that is no CD drive: 1510h fails with error 15.
    DosRegs r = m_.Int2f(0x1510, 2);
    EXPECT_TRUE(r.cf);
    EXPECT_EQ(r.ax, 0x0F);
}

}  // namespace
