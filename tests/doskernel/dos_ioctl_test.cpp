// INT 21h 44h: handle and drive operands, device information, input status of devices and
// files, removable media, remote drives and the generic block requests.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/kernel_support.h"

namespace {

// Sends IOCTL requests through the kernel's INT 21h entry and checks the registers and memory that
// come back. Unlike direct calls, this also covers the carry flag, which marks failure and puts
// the error code in AX. Handle requests take a handle in BX; drive requests take a drive number
// there, with A: as 1. Each test starts with C: mounted, holding a labelled volume and a six-byte
// file whose length the status checks rely on.
class Ioctl : public ::testing::Test {
protected:
    void SetUp() override {
        c_ = k_.Mount(2);
        c_->files["DATA.BIN"] = {"abcdef", DOS_ATTR_ARCHIVE, 0, 0};
        c_->dircache.StoreLabel("VELMOR", false, true);
    }
    // The subfunction goes into AL below a fixed AH of 44h. Registers a request doesn't use stay
    // 0.
    DosRegs Ioctl44(uint8_t al, uint16_t bx, uint16_t cx = 0, uint16_t dx = 0) {
        DosRegs r;
        r.ax = static_cast<uint16_t>(0x4400 | al);
        r.bx = bx;
        r.cx = cx;
        r.dx = dx;
        return k_.Int21(r);
    }
    KernelFixture k_;
    MemoryDrive* c_ = nullptr;
};

TEST_F(Ioctl, DeviceInformationAndStatus) {
    DosRegs r = Ioctl44(0x00, 1);
    EXPECT_FALSE(r.cf);
    EXPECT_EQ(r.dx, 0x80d3);
    EXPECT_EQ(r.ax, 0x80d3);

    uint16_t file = 0;
    ASSERT_TRUE(DOS_OpenPath("C:\\DATA.BIN", 0, &file));
    r = Ioctl44(0x00, file);
    EXPECT_FALSE(r.cf);
    EXPECT_EQ(r.dx & 0x801f, 2) << "a file on C: gives drive bits 2 and no device bit";

    uint32_t pos = 0;
    EXPECT_EQ(Ioctl44(0x06, file).ax & 0xff, 0xff) << "data before the end";
    // Position 6 is just past the last of the six bytes, so the status turns from FFh to 00h.
    pos = 6;
    ASSERT_TRUE(DOS_SeekHandle(file, &pos, 0));
    r = Ioctl44(0x06, file);
    EXPECT_FALSE(r.cf);
    EXPECT_EQ(r.ax & 0xff, 0x00) << "at the end";
    pos = 0;
    // Moving by 0 from the current position only reports it, which shows that asking for the
    // status didn't move the file.
    ASSERT_TRUE(DOS_SeekHandle(file, &pos, 1));
    EXPECT_EQ(pos, 6u) << "the position is kept";

    EXPECT_EQ(Ioctl44(0x06, 0).ax & 0xff, 0x00) << "no key waiting at the console";
    EXPECT_EQ(Ioctl44(0x07, 1).ax & 0xff, 0xff);
    // The new information belongs in DL, so a set bit in DH is refused with error 13.
    r = Ioctl44(0x01, 1, 0, 0x0100);
    EXPECT_TRUE(r.cf);
    EXPECT_EQ(r.ax, 13);
    r = Ioctl44(0x01, 1, 0, 0x00ff);
    EXPECT_FALSE(r.cf);
    EXPECT_EQ(r.ax & 0xff, 0xd3);
    EXPECT_EQ(Ioctl44(0x01, file).ax, 1) << "files have no settable information";
    EXPECT_EQ(Ioctl44(0x02, 1, 4).ax, 1) << "the console has no control channel";
}

TEST_F(Ioctl, OperandErrors) {
    // Handle requests answer error 6 for a handle that isn't open, and drive requests 15 for a
    // drive that isn't there: 27 is past Z:, 5 is the unmounted E:. Error 1 marks a subfunction or
    // operand that isn't supported.
    const struct { uint8_t al; uint16_t bx, dx; uint16_t error; } cases[] = {
        {0x00, 77, 0, 6}, {0x00, 0xffff, 0, 6}, {0x06, 19, 0, 6}, {0x08, 27, 0, 15}, {0x08, 5, 0, 15},
        {0x09, 27, 0, 15}, {0x0b, 0, 0, 1}, {0x0f, 3, 0, 1}, {0x11, 3, 0, 1}, {0x04, 3, 0, 1},
        {0x0a, 1, 0, 1}, {0x0c, 1, 0, 1}, {0x12, 1, 0, 1}, {0xff, 1, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.al) + "/" + std::to_string(c.bx));
        const DosRegs r = Ioctl44(c.al, c.bx, 0, c.dx);
        EXPECT_TRUE(r.cf);
        EXPECT_EQ(r.ax, c.error);
    }
    // The same subfunction fails in the table above with a count of 0 in DX.
    EXPECT_FALSE(Ioctl44(0x0b, 0, 0, 3).cf) << "a sharing retry count is accepted";
}

TEST_F(Ioctl, DrivesAndBlockRequests) {
    k_.Mount(0);   // a fixed drive on A:
    EXPECT_EQ(Ioctl44(0x08, 1).ax, 0) << "A: counts as removable";
    DosRegs r = Ioctl44(0x08, 3);
    EXPECT_FALSE(r.cf);
    EXPECT_EQ(r.ax, 1);
    r = Ioctl44(0x09, 3);
    EXPECT_EQ(r.ax, 0x0300);
    EXPECT_EQ(r.dx, 0x0802);
    EXPECT_EQ(Ioctl44(0x0e, 3).ax & 0xff, 0);

    // The filler shows afterwards which bytes the request wrote and which it left alone.
    KernelFixture::PutData(0x100, std::string(0x30, '\x55'));
    r = Ioctl44(0x0d, 3, 0x0866, 0x100);
    EXPECT_FALSE(r.cf);
    std::string got(0x30, '\0');
    MEMORY_CopyToHost(KernelFixture::DataLinear(0x100), got.data(), got.size());
    // A zero word comes first, then the serial number 00001234h with its low byte in front.
    EXPECT_EQ(got.substr(0, 6), std::string("\0\0\x34\x12\0\0", 6));
    EXPECT_EQ(got.substr(6, 11), std::string("VELMOR\0\0\0\0\0", 11));
    EXPECT_EQ(got.substr(0x11, 8), "FAT16   ");
    EXPECT_EQ(got.substr(0x19, 4), std::string(4, '\x55')) << "nothing written past the type";

    // The dot of the stored label is dropped and the rest padded with zeros to 11 bytes, so seven
    // letters are followed by four zeros.
    c_->dircache.StoreLabel("DISK.ONE", false, true);
    // Refilled, since the type text from the request before would otherwise still lie in the
    // buffer.
    KernelFixture::PutData(0x100, std::string(0x30, '\x55'));
    Ioctl44(0x0d, 3, 0x0846, 0x100);
    MEMORY_CopyToHost(KernelFixture::DataLinear(0x100), got.data(), got.size());
    EXPECT_EQ(got.substr(6, 11), std::string("DISKONE\0\0\0\0", 11));
    EXPECT_EQ(got.substr(0x11, 8), std::string(8, '\x55')) << "46h writes no type";

    KernelFixture::PutData(0x100, std::string(0x30, '\x55'));
    Ioctl44(0x0d, 3, 0x0860, 0x100);
    MEMORY_CopyToHost(KernelFixture::DataLinear(0x100), got.data(), got.size());
    EXPECT_EQ(got.substr(0, 9), std::string("\x03\x05\x01\0\0\0\0\x02\0", 9));
    EXPECT_EQ(got.substr(0x1f, 4), std::string(4, '\xff'));
    // Byte 9 keeps the filler, so the answer leaves gaps and doesn't clear the whole block.
    EXPECT_EQ(got[0x09], '\x55');
    r = Ioctl44(0x0d, 3, 0x0899, 0x100);
    EXPECT_TRUE(r.cf);
    EXPECT_EQ(r.ax, 1);
}

}  // namespace
