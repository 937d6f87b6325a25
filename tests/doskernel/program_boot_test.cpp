// BOOT run from its file as the guest runs it: a nasm boot sector that prints through INT 10h
// and writes a marker sector through INT 13h, the swap list and its hot key, a BOOT stopped by a
// missing image, and PCjr cartridges.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bios/disk_image_support.h"
#include "bios/diskimage.h"
#include "chipset/memory.h"
#include "machine/callback.h"
#include "machine/program_support.h"
#include "processor/cpu.h"

namespace {

using namespace disk_support;

// Each test writes image files into a directory, runs BOOT.COM with a command tail and compares
// the text it printed. What the run left behind is then read from outside BOOT: floppy slot 0
// through INT 13h, the screen through text memory, the marker from the image file on the host.
// Images get different first sectors, so one sector read tells which image the slot holds. The
// machine type is passed when the guest is constructed, so the PCjr case has a derived fixture.
std::vector<uint8_t> GuestFile(const std::string& name) {
    std::ifstream in(std::string(VELMOR_GUEST_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes every second byte from B8000h, the character half of each character and attribute pair.
// Rows are joined without line breaks, so the result suits a substring search.
std::string ScreenText() {
    std::string s;
    for (uint32_t i = 0; i < 80 * 25; ++i) s += static_cast<char>(MEMORY_ReadByte(0xB8000 + 2 * i));
    return s;
}

// Reads cylinder 0, head 0, sector 1 of drive 0 to 3000:0000, which is linear 30000h, and returns
// true when carry is clear. The vector is overwritten even when the read fails, so check the
// result first.
bool ReadSlot0(std::vector<uint8_t>& sector) {
    guest_regs.eax = 0x0201;
    guest_regs.ebx = 0;
    guest_regs.ecx = 0x0001;
    guest_regs.edx = 0x0000;
    CPU_SetSegGeneral(SEG_ES, 0x3000);
    CPU_SetSegGeneral(SEG_SS, 0x2000);
    // The stack top at 2000:FFF0 is linear 2FFF0h, just below the buffer, and grows away from it.
    guest_regs.esp = 0xFFF0;
    guest_regs.flags = 0x2;
    CALLBACK_RunRealInt(0x13);
    sector.resize(512);
    MEMORY_CopyToHost(0x30000, sector.data(), 512);
    return !(guest_regs.flags & 1);
}

class BootTest : public testing::Test {
protected:
    explicit BootTest(const std::string& config = "") : guest_(config) {}
    std::string Floppy(const std::string& name, const std::vector<uint8_t>& first) {
        const std::string path = dir_.File(name);
        MakeSparse(path, 1440 * 1024);
        WriteAt(path, 0, first);
        return path;
    }
    int Boot(const std::string& tail) {
        guest_.ClearOutput();
        return guest_.Run("BOOT.COM", tail);
    }
    GuestProcess guest_;
    ImageDir dir_;
};

TEST_F(BootTest, ABootSectorRunsWithTheSwapListBehindIt) {
    const std::vector<uint8_t> code = GuestFile("doskernel/boot/marker_boot.bin");
    ASSERT_EQ(code.size(), 512u);
    std::vector<uint8_t> other(512, 0xB0);
    const std::string a = Floppy("a.img", code), b = Floppy("b.img", other);
    EXPECT_EQ(Boot(a + " " + b), 0x2A);   // the boot sector's own end
    EXPECT_EQ(guest_.Output(), "Opening image file: " + a + "\r\nOpening image file: " + b +
                                   "\r\nBooting from drive A...\r\n");
    EXPECT_NE(ScreenText().find("Booted from the image"), std::string::npos);
    // The marker sector: the boot sector as it ran, with DX = 0 at its start.
    const std::vector<uint8_t> marker = ReadAt(a, 512, 512);
    const std::string text(marker.begin(), marker.end());
    const size_t at = text.find("VELMOR BOOT MARK");
    ASSERT_NE(at, std::string::npos);
    // The mark is 16 characters long, so the word after it, low byte first, is the saved DX; DL =
    // 0 means drive A:.
    EXPECT_EQ(marker[at + 16] | marker[at + 17] << 8, 0);
    EXPECT_EQ(FileSize(a), 1474560u);

    // The swap key brings b.img into drive A:, and back again.
    std::vector<uint8_t> sector;
    ASSERT_TRUE(ReadSlot0(sector));
    EXPECT_EQ(sector, code);
    BIOS_SwapDiskEvent(true);
    EXPECT_TRUE(BIOS_TakeSwapFlag());
    // Taking the flag also clears it, so one key press is reported once.
    EXPECT_FALSE(BIOS_TakeSwapFlag());
    ASSERT_TRUE(ReadSlot0(sector));
    EXPECT_EQ(sector, other);
    BIOS_SwapDiskEvent(false);   // the release does nothing
    ASSERT_TRUE(ReadSlot0(sector));
    EXPECT_EQ(sector, other);
    // The list has two images, so a second press wraps round to the first.
    BIOS_SwapDiskEvent(true);
    ASSERT_TRUE(ReadSlot0(sector));
    EXPECT_EQ(sector, code);
}

TEST_F(BootTest, AStoppedBootLeavesTheFloppySlotsAsTheyWere) {
    const std::string a = Floppy("a.img", std::vector<uint8_t>(512, 0xA0));
    const std::string b = Floppy("b.img", std::vector<uint8_t>(512, 0xB0));
    Boot(a + " -l c");
    EXPECT_EQ(guest_.Output(), "Opening image file: " + a + "\r\nUnable to boot off of drive C");
    const std::string missing = dir_.File("missing.img");
    Boot(b + " " + missing);
    EXPECT_EQ(guest_.Output(), "Opening image file: " + b + "\r\nOpening image file: " + missing + "\r\nCannot open " +
                                   missing);
    std::vector<uint8_t> sector;
    ASSERT_TRUE(ReadSlot0(sector));
    // The first run left a.img in slot 0 although it could not boot from C:. The second opened
    // b.img before it failed on the missing file, so finding A0h and not B0h shows that a failed
    // list replaces nothing.
    EXPECT_EQ(sector, std::vector<uint8_t>(512, 0xA0));
    Boot("-l x");
    EXPECT_EQ(guest_.Output().rfind("This command boots Velmor", 0), 0u);
}

class PcjrBootTest : public BootTest {
protected:
    PcjrBootTest() : BootTest("[velmor]\nmachine=pcjr\n") {}
    // A cartridge: the header with its load segment, then data whose command table has two
    // entries.
    std::string Cartridge(const std::string& name, uint16_t segment) {
        std::vector<uint8_t> bytes(512 + 1024, 0);
        std::memcpy(bytes.data(), "PCjr", 4);
        bytes[0x1CE] = static_cast<uint8_t>(segment);
        bytes[0x1CF] = static_cast<uint8_t>(segment >> 8);
        // Each entry is a length byte, the name and three more bytes; a zero length ends the
        // table. The first name is in lower case, yet the listing is expected to show BASIC.
        const uint8_t table[] = {5, 'b', 'a', 's', 'i', 'c', 0xE9, 0, 0, 4, 'C', 'A', 'L', 'C', 0xE9, 0, 0, 0};
        std::memcpy(bytes.data() + 512 + 6, table, sizeof table);
        const std::string path = dir_.File(name);
        MakeSparse(path, bytes.size());
        WriteAt(path, 0, bytes);
        return path;
    }
};

TEST_F(PcjrBootTest, CartridgeCommandsAreListedAndLoadsStayInTheWindows) {
    const std::string cart = Cartridge("cart.jrc", 0xD000);
    Boot(cart + " -e ?");
    EXPECT_EQ(guest_.Output(), "Opening image file: " + cart + "\r\nAvailable PCjr cartridge commandos: BASIC CALC");
    // Segment FFFFh starts at linear FFFF0h, 16 bytes below 1 MB, so the 1024 data bytes cannot
    // fit beneath that limit. The memory there is compared before and after to show that the
    // refusal came before any copying.
    const std::string bad = Cartridge("bad.jrc", 0xFFFF);
    const std::vector<uint8_t> before = [] {
        std::vector<uint8_t> v(64);
        MEMORY_CopyToHost(0xFFFF0, v.data(), v.size());
        return v;
    }();
    Boot(bad + " -e ?");
    EXPECT_EQ(guest_.Output(), "Opening image file: " + bad + "\r\nCannot open " + bad);
    std::vector<uint8_t> after(64);
    MEMORY_CopyToHost(0xFFFF0, after.data(), after.size());
    EXPECT_EQ(after, before);
}

TEST_F(BootTest, ACartridgeNeedsAPcjr) {
    const std::vector<uint8_t> header = {'P', 'C', 'j', 'r'};
    const std::string cart = Floppy("cart.jrc", header);
    Boot(cart + " -e ?");
    EXPECT_EQ(guest_.Output(), "Opening image file: " + cart + "\r\nPCjr cartridge found, but machine is not PCjr");
}

}  // namespace
