// IMGMOUNT run from its file as the guest runs it: raw BIOS disks (-fs none) and their
// geometry, unmounting, the refusals and their messages; INT 13h then reaches what it attached.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bios/disk_image_support.h"
#include "bios/diskimage.h"
#include "chipset/memory.h"
#include "doskernel/dos_files.h"
#include "machine/callback.h"
#include "machine/program_support.h"
#include "processor/cpu.h"

namespace {

using namespace disk_support;

// Sparse image files are mounted by running IMGMOUNT.COM, and its printed text is compared in
// full. Mounts that succeed are then checked from two sides: the geometry recorded in
// DiskImageSlots, and sector transfers through INT 13h with the guest's registers. Slots 0 and 1
// answer as BIOS drives 00h and 01h, slots 2 and 3 as 80h and 81h. Refused mounts must leave the
// slots empty.
struct Int13Out {
    uint16_t ax;
    bool carry;
};

// INT 13h through its vector, with a buffer at 3000:0000.
Int13Out Int13(uint16_t ax, uint16_t cx, uint16_t dx) {
    guest_regs.eax = ax;
    guest_regs.ebx = 0;
    guest_regs.ecx = cx;
    guest_regs.edx = dx;
    CPU_SetSegGeneral(SEG_ES, 0x3000);
    CPU_SetSegGeneral(SEG_SS, 0x2000);
    // The interrupt needs a usable guest stack; this one starts at linear 2FFF0h and grows down,
    // away from the buffer at 30000h.
    guest_regs.esp = 0xFFF0;
    guest_regs.flags = 0x2;
    CALLBACK_RunRealInt(0x13);
    return {static_cast<uint16_t>(guest_regs.eax), (guest_regs.flags & 1) != 0};
}

class ImgmountTest : public testing::Test {
protected:
    // Output is cleared first so that the returned text belongs to this run alone. The exit code
    // is dropped, as the tests judge by the message.
    std::string Run(const std::string& tail) {
        guest_.ClearOutput();
        guest_.Run("IMGMOUNT.COM", tail);
        return guest_.Output();
    }
    GuestProcess guest_;
    ImageDir dir_;
};

TEST_F(ImgmountTest, RawDisksTakeTheirSlotAndGeometry) {
    const std::string floppy = dir_.File("a.img"), other = dir_.File("b.img"), hd = dir_.File("hd.img");
    MakeSparse(floppy, 1440 * 1024);
    MakeSparse(other, 720 * 1024);
    // 40 cylinders of 16 heads and 63 sectors, 1008 sectors each, at 512 bytes a sector.
    MakeSparse(hd, 40 * 1008 * 512);
    EXPECT_EQ(Run("0 " + floppy + " -fs none"), "Drive number 0 mounted as " + floppy + "\r\n");
    ASSERT_TRUE(DiskImageSlots[0]);
    EXPECT_EQ(DiskImageSlots[0]->sectors, 18u);
    // A weak pointer, because a shared one would itself keep the replaced image alive and its
    // expiry could not be seen.
    const std::weak_ptr<DiskImage> first = DiskImageSlots[0];
    // Replacing slot 0 drops the old image (its file closes).
    EXPECT_EQ(Run("0 " + other + " -fs none"), "Drive number 0 mounted as " + other + "\r\n");
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(DiskImageSlots[0]->sectors, 9u);
    // A blank hard disk of whole 1008-sector cylinders gets 63 sectors and 16 heads.
    EXPECT_EQ(Run("2 " + hd + " -fs none"), "Drive number 2 mounted as " + hd + "\r\n");
    ASSERT_TRUE(DiskImageSlots[2]);
    EXPECT_EQ(DiskImageSlots[2]->cylinders, 40u);
    EXPECT_EQ(DiskImageSlots[2]->heads, 16u);
    EXPECT_EQ(DiskImageSlots[2]->sectors, 63u);
    // The last sector of the disk: cylinder 39, head 15, sector 63. The next line asks for
    // cylinder 40, one past the end, and must fail.
    EXPECT_FALSE(Int13(0x0201, (39 << 8) | 63, 0x0F80).carry);
    EXPECT_TRUE(Int13(0x0201, (40 << 8) | 1, 0x0080).carry);
    EXPECT_TRUE(DOS_FileExists("Z:\\IMGMOUNT.COM"));   // no drive letter was touched
}

TEST_F(ImgmountTest, RefusalsAndTheirMessages) {
    const std::string odd = dir_.File("odd.img"), floppy = dir_.File("f.img");
    MakeSparse(odd, 3000 * 1024);   // above 2880 KB, but no whole number of cylinders
    MakeSparse(floppy, 1440 * 1024);
    const std::string geometry = "Could not extract drive geometry from image.\r\nUse parameter -size bps,spc,hpc,cyl "
                                 "to specify the geometry.\r\n";
    struct Case {
        std::string tail, output;
    };
    // 3000 KB is 6000 sectors, which 1008 does not divide, so the first row finds no geometry. The
    // rows giving -size with 2048 or 1024 bytes a sector end in the same message.
    const Case cases[] = {
        {"2 " + odd + " -fs none", geometry},
        {"2 " + odd + " -fs none -size 2048,63,16,10", geometry},
        {"0 " + floppy + " -fs none -size 1024,18,2,80", geometry},
        {"4 " + floppy + " -fs none", "Must specify drive number (0 or 3) to mount image at (0,1=fda,fdb;2,3=hda,hdb).\r\n"},
        {"c " + floppy + " -fs ntfs", "Format \"ntfs\" is unsupported. Specify \"fat\" or \"iso\" or \"none\".\r\n"},
        {"c " + floppy + " -t tape", "Type \"tape\" is unsupported. Specify \"hdd\" or \"floppy\" or\"iso\".\r\n"},
        {"c " + dir_.Path(), "To mount directories, use the \033[34;1mMOUNT\033[0m command, not the "
                             "\033[34;1mIMGMOUNT\033[0m command.\r\n"},
        {"c " + floppy + " " + floppy, "Using multiple files is only supported for cue/iso images.\r\n"},
        {"c", "Must specify file-image to mount.\r\n"},
        {"12 " + floppy, "Must specify drive letter to mount image at.\r\n"},
        {"c Q:\\X.IMG", "The image must be on a host or local drive.\r\n"},
        {"-u q", "Drive Q isn't mounted.\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        EXPECT_EQ(Run(c.tail), c.output);
    }
    // Checked once after all rows, so a refusal that still attached its image to a slot shows up
    // here.
    for (const auto& slot : DiskImageSlots) EXPECT_FALSE(slot);
}

TEST_F(ImgmountTest, ASparseDiskAbove4GiBIsWrittenAtItsLastSector) {
    const std::string hd = dir_.File("big.img");
    // 8,401,995 sectors make 4,301,821,440 bytes, past the 4,294,967,296 that 32 bits can count,
    // so the product needs the 64-bit type.
    const uint64_t sectors = uint64_t{523} * 255 * 63;   // just above 4 GiB
    MakeSparse(hd, sectors * 512);
    EXPECT_EQ(Run("3 " + hd + " -fs none -size 512,63,255,523"), "Drive number 3 mounted as " + hd + "\r\n");
    std::vector<uint8_t> pattern(512);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i * 3 + 1);
    MEMORY_CopyFromHost(0x30000, pattern.data(), pattern.size());
    // Cylinder 522 = 20Ah: CH = 0Ah, the top bits 10b in CL's bits 6-7.
    const uint16_t cx = 0x0A00 | 0x80 | 63;
    // DX = FE81h selects head 254, the last of 255, on drive 81h, which is slot 3. With cylinder
    // 522 and sector 63 this is the final sector of the image.
    const Int13Out w = Int13(0x0301, cx, 0xFE81);
    EXPECT_FALSE(w.carry);
    EXPECT_EQ(ReadAt(hd, (sectors - 1) * 512, 512), pattern);
    EXPECT_EQ(ReadAt(hd, 0, 512), std::vector<uint8_t>(512, 0));   // nothing wrapped onto the start
    EXPECT_EQ(FileSize(hd), sectors * 512);
    // The buffer still holds the pattern from the write; clearing it makes sure the comparison
    // below sees what the read delivered.
    std::vector<uint8_t> zeros(512, 0);
    MEMORY_CopyFromHost(0x30000, zeros.data(), zeros.size());
    EXPECT_FALSE(Int13(0x0201, cx, 0xFE81).carry);
    std::vector<uint8_t> back(512);
    MEMORY_CopyToHost(0x30000, back.data(), back.size());
    EXPECT_EQ(back, pattern);
}

}  // namespace
