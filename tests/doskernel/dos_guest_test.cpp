// A guest .COM uses drive Z: through INT 21h: open, read, seek from the end, a refused write,
// close, and a listing with find first and find next.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chipset/memory.h"
#include "chipset/pic.h"
#include "doskernel/drive_virtual.h"
#include "doskernel/dos_psp.h"
#include "doskernel/memory_drive_support.h"
#include "machine/callback.h"
#include "doskernel/dos.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "processor/guest_run.h"

namespace {

constexpr uint16_t PROGRAM_SEGMENT = 0x2000;

// Loads a guest program as EXEC will: a PSP at the segment, the image at offset 100h.
bool LoadCom(const char* name) {
    const std::string path = std::string(VELMOR_GUEST_DIR) + "/doskernel/" + name;
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    const std::vector<char> code((std::istreambuf_iterator<char>(file)), {});
    ProgramSegmentPrefix psp(PROGRAM_SEGMENT);
    psp.MakeNew(0x1000);
    DOS_SetCurrentPsp(PROGRAM_SEGMENT);
    MEMORY_CopyFromHost((PROGRAM_SEGMENT << 4) + 0x100, code.data(), code.size());
    CPU_Reset();
    CPU_FarJump(false, PROGRAM_SEGMENT, 0x100, 0);
    guest_segs.selector[SEG_SS] = PROGRAM_SEGMENT;
    guest_segs.base[SEG_SS] = PROGRAM_SEGMENT << 4;
    guest_regs.esp = 0xfffe;
    CPU_SetCore(CORE_NORMAL);
    return true;
}

uint16_t Word(uint32_t offset) { return MEMORY_ReadWord((PROGRAM_SEGMENT << 4) + offset); }
uint32_t Dword(uint32_t offset) { return MEMORY_ReadDword((PROGRAM_SEGMENT << 4) + offset); }
std::string Text(uint32_t offset, size_t max) {
    char buf[128] = {};
    MEMORY_StringToHost((PROGRAM_SEGMENT << 4) + offset, buf, std::min(max, sizeof(buf) - 1));
    return buf;
}

const char kText[] = "Drive Z: text for the guest.";

TEST(DosGuest, ProgramReadsAndListsDriveZ) {
    DosFixture dos;
    VDRIVE_AddFile("OTHER.COM", reinterpret_cast<const uint8_t*>(kText), 4);
    VDRIVE_AddFile("ZDTEST.TXT", reinterpret_cast<const uint8_t*>(kText), sizeof(kText) - 1);
    ASSERT_TRUE(LoadCom("zdrive_files.bin"));
    ASSERT_TRUE(RunGuestUntilHalt(2000));
    ASSERT_EQ(Word(0x300), 0x600d) << "error " << Word(0x300);
    EXPECT_EQ(Word(0x302), sizeof(kText) - 1);
    EXPECT_EQ(Text(0x320, 64), kText);
    EXPECT_EQ(Dword(0x304), sizeof(kText) - 2);               // one byte back from the end
    EXPECT_EQ(MEMORY_ReadByte((PROGRAM_SEGMENT << 4) + 0x30e), '.');
    EXPECT_EQ(Word(0x308), 5);                                 // writing is refused
    EXPECT_EQ(Word(0x30c), 18);                                // the listing ends with no more files
    ASSERT_GE(Word(0x30a), 2);
    std::vector<std::string> names;
    for (unsigned i = 0; i < std::min<unsigned>(Word(0x30a), 8); ++i) names.push_back(Text(0x360 + 13 * i, 12));
    EXPECT_EQ(names[0], "ZDTEST.TXT");                         // newest first
    EXPECT_EQ(names[1], "OTHER.COM");
}

}  // namespace
