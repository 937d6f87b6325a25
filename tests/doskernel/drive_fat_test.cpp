// FAT images mounted by IMGMOUNT and used through the kernel's file functions, as a guest
// program uses them: one table of operations on a floppy and on a partitioned hard disk, checked
// afterwards with the host's fsck.fat and mtools; coherency with INT 13h and INT 25h/26h;
// hostile images; unmounting under open files.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "bios/disk_image_support.h"
#include "bios/diskimage.h"
#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_dta.h"
#include "doskernel/dos_files.h"
#include "doskernel/drive_fat.h"
#include "machine/callback.h"
#include "machine/program_support.h"
#include "processor/cpu.h"

namespace {

using namespace disk_support;

// Drives the FAT code the way a guest would: images are mounted with IMGMOUNT, files are worked
// through the DOS_ calls, and the result is then read from the host's image file with mtools and
// fsck.fat. The helpers below write and read whole files through handles, and the fixture supplies
// the guest process and a directory for images. One ordered list of operations runs on both a
// floppy and a hard disk. The later tests change sectors behind the file functions, remove a drive
// under an open file, mount damaged images and fill the root directory. What mtools reads shows
// that the data reached the image and not only the kernel's own state.
std::string Bytes(size_t n, char seed) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
    return s;
}

bool WriteAll(uint16_t h, const std::string& data) {
    for (size_t done = 0; done < data.size();) {
        // n carries the wanted count in and the written count out. Chunks of 4000 bytes are no
        // multiple of 512, so writes begin and end inside sectors: 200 KB takes 51 full chunks and
        // one of 800.
        uint16_t n = static_cast<uint16_t>(std::min<size_t>(data.size() - done, 4000));
        // A successful write of 0 bytes counts as failure, otherwise a full disk would keep this
        // loop running for ever.
        if (!DOS_WriteHandle(h, reinterpret_cast<const uint8_t*>(data.data() + done), &n) || n == 0) return false;
        done += n;
    }
    return true;
}

bool CreateWith(const std::string& name, const std::string& data) {
    uint16_t h = 0;
    if (!DOS_CreatePath(name.c_str(), 0, &h)) return false;
    const bool ok = WriteAll(h, data);
    // The close comes first in the expression, so the handle is released even when the writing
    // failed.
    return DOS_CloseHandle(h) && ok;
}

std::string ReadWhole(const std::string& name) {
    uint16_t h = 0;
    // A text of its own, so that a failed open is not mistaken for an empty file.
    if (!DOS_OpenPath(name.c_str(), 0, &h)) return "<not opened>";
    std::string out;
    uint8_t buf[1000];
    for (;;) {
        // Set again each round, because the read replaces it with the count it delivered.
        uint16_t n = sizeof buf;
        if (!DOS_ReadHandle(h, buf, &n) || n == 0) break;
        out.append(reinterpret_cast<char*>(buf), n);
    }
    DOS_CloseHandle(h);
    return out;
}

class FatDriveTest : public testing::Test {
protected:
    std::string Run(const std::string& program, const std::string& tail) {
        // Drops earlier output, so that the returned text belongs to this command alone.
        guest_.ClearOutput();
        guest_.Run(program.c_str(), tail);
        return guest_.Output();
    }
    // mtools on an image, or on the partition at that byte offset.
    std::string Mtools(const std::string& tool, const std::string& image, uint64_t offset, const std::string& args) {
        // mtools takes a byte offset into the image after "@@". Offset 0 means the volume starts
        // with the file.
        const std::string target = offset ? image + "@@" + std::to_string(offset) : image;
        const ShellResult r = Shell("MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=1 " + tool + " -i " + target + " " + args);
        EXPECT_EQ(r.status, 0) << tool << " " << args << ": " << r.output;
        return r.output;
    }
    // fsck.fat -n on the volume (cut out of a hard disk with dd).
    void ExpectClean(const std::string& image, uint64_t offset) {
        std::string volume = image;
        if (offset) {
            volume = dir_.File("volume.bin");
            // dd skips whole 512-byte blocks, so the offset must be a multiple of 512.
            ASSERT_EQ(Shell("dd if=" + image + " of=" + volume + " bs=512 skip=" + std::to_string(offset / 512) +
                            " status=none").status, 0);
        }
        const ShellResult r = Shell("fsck.fat -n " + volume);
        EXPECT_EQ(r.status, 0) << r.output;
        // A wrong free-cluster count is looked for in the text as well, so that it fails the test
        // whatever the exit status says.
        EXPECT_EQ(r.output.find("Free cluster summary wrong"), std::string::npos) << r.output;
    }

    // The table of operations below on a mounted drive, then the image checked by the host's tools.
    void RunOperationsAndCheck(const std::string& drive, const std::string& image, uint64_t offset);

    GuestProcess guest_;
    ImageDir dir_;
};

// The operations of a guest program, each with the result it must have.
struct GuestOp {
    const char* what;
    // Receives the drive with its root, such as "A:\", and puts file names behind it.
    std::function<bool(const std::string& d)> run;
    bool succeeds;
    uint16_t error = 0;   // DOS error code of a refusal
};

// With clusters of one sector this takes 400 of them. A FAT12 entry is 1.5 bytes, so the entry of
// cluster 341 starts at byte 511 and ends in the next FAT sector. The definition must stay above
// kContents, which copies it during static initialisation.
const std::string kBig = Bytes(200 * 1024, 'a');   // past cluster 341: FAT12 entries across sectors

// The order is part of the test. DIR1 with its file is needed by the refused RD, MD and REN, and
// README and NEW.TXT must exist before the renames onto existing names.
std::vector<GuestOp> Operations() {
    return {
        {"create", [](const std::string& d) { return CreateWith(d + "NEW.TXT", "first contents"); }, true},
        {"overwrite", [](const std::string& d) { return CreateWith(d + "NEW.TXT", "second"); }, true},
        {"truncate and rewrite 20 times", [](const std::string& d) {
             // Twenty copies of 200 KB are 4,096,000 bytes, more than a 1,474,560-byte floppy
             // holds, so this succeeds only if each truncation frees the old clusters.
             for (int i = 0; i < 20; ++i)
                 if (!CreateWith(d + "BIG.DAT", kBig)) return false;
             return true;
         }, true},
        {"append across a cluster", [](const std::string& d) {
             uint16_t h = 0;
             if (!CreateWith(d + "APPEND.TXT", Bytes(500, 'x')) || !DOS_OpenPath((d + "APPEND.TXT").c_str(), 2, &h))
                 return false;
             uint32_t pos = 0;
             // A seek from the end returns the new position, which must be the old size of 500.
             // The append then fills the 12 bytes left in that sector before it goes on to new
             // ones.
             const bool ok = DOS_SeekHandle(h, &pos, 2) && pos == 500 && WriteAll(h, Bytes(4000, 'y'));
             return DOS_CloseHandle(h) && ok;
         }, true},
        {"a 512-byte file", [](const std::string& d) { return CreateWith(d + "EXACT.BIN", Bytes(512, 'e')); }, true},
        {"seek past the end and write", [](const std::string& d) {
             uint16_t h = 0;
             if (!DOS_CreatePath((d + "SPARSE.BIN").c_str(), 0, &h)) return false;
             // The file is still empty, so the write at 3000 makes it 3003 bytes long, and the gap
             // must read as zeros.
             uint32_t pos = 3000;
             const bool ok = DOS_SeekHandle(h, &pos, 0) && WriteAll(h, "END");
             uint32_t bad = 0;
             // 3 is no seek method. The refusal must leave the handle usable for the close that
             // follows.
             const bool refused = !DOS_SeekHandle(h, &bad, 3) && DOS_ErrorCode() == 1;
             return DOS_CloseHandle(h) && ok && refused;
         }, true},
        {"rename", [](const std::string& d) {
             return CreateWith(d + "OLD.TXT", "renamed") && DOS_Rename((d + "OLD.TXT").c_str(), (d + "RENAMED.TXT").c_str());
         }, true},
        {"delete", [](const std::string& d) {
             return CreateWith(d + "GONE.TXT", Bytes(3000, 'g')) && DOS_DeleteFile((d + "GONE.TXT").c_str());
         }, true},
        {"MD and a file in it", [](const std::string& d) {
             return DOS_MakeDir((d + "DIR1").c_str()) && CreateWith(d + "DIR1\\IN.TXT", "inside");
         }, true},
        {"RD of a directory with a file", [](const std::string& d) { return DOS_RemoveDir((d + "DIR1").c_str()); }, false, 5},
        {"MD and RD", [](const std::string& d) {
             return DOS_MakeDir((d + "DIR2").c_str()) && DOS_RemoveDir((d + "DIR2").c_str());
         }, true},
        {"no extension", [](const std::string& d) { return CreateWith(d + "README", "plain"); }, true},
        {"create over a directory", [](const std::string& d) { return CreateWith(d + "DIR1", "x"); }, false, 5},
        {"MD onto a file", [](const std::string& d) { return DOS_MakeDir((d + "NEW.TXT").c_str()); }, false, 5},
        {"MD onto a directory", [](const std::string& d) { return DOS_MakeDir((d + "DIR1").c_str()); }, false, 5},
        {"REN onto a file", [](const std::string& d) {
             // Both names exist by now, so the refusal is due to the target and not to a missing
             // source.
             return DOS_Rename((d + "README").c_str(), (d + "NEW.TXT").c_str());
         }, false, 5},
        {"REN onto a directory", [](const std::string& d) {
             return DOS_Rename((d + "README").c_str(), (d + "DIR1").c_str());
         }, false, 5},
    };
}

// What mtype must show afterwards.
const std::vector<std::pair<std::string, std::string>> kContents = {
    {"NEW.TXT", "second"},
    {"BIG.DAT", kBig},
    {"APPEND.TXT", Bytes(500, 'x') + Bytes(4000, 'y')},
    {"EXACT.BIN", Bytes(512, 'e')},
    {"SPARSE.BIN", std::string(3000, '\0') + "END"},
    {"RENAMED.TXT", "renamed"},
    {"DIR1/IN.TXT", "inside"},
    {"README", "plain"},
};

void FatDriveTest::RunOperationsAndCheck(const std::string& drive, const std::string& image, uint64_t offset) {
    for (const GuestOp& op : Operations()) {
        SCOPED_TRACE(op.what);
        // Successful operations are not checked for an error code, and refused ones must set
        // theirs anew.
        DOS_SetErrorCode(0);
        EXPECT_EQ(op.run(drive), op.succeeds);
        if (!op.succeeds) {
            EXPECT_EQ(DOS_ErrorCode(), op.error);
        }
    }
    // Read through the kernel here and through mtype below, so both must see the gap as zeros.
    EXPECT_EQ(ReadWhole(drive + "SPARSE.BIN"), std::string(3000, '\0') + "END");
    // Searches: no final dot, README.* matches the name without extension, dates are set.
    DOS_SetCurrentDta(0x30000000);
    DiskTransferArea dta(0x30000);
    ASSERT_TRUE(DOS_FindFirst((drive + "README.*").c_str(), 0));
    // Eight characters, a dot, three more and the closing NUL.
    char name[13];
    uint32_t size = 0;
    uint16_t date = 0, time = 0;
    uint8_t attr = 0;
    dta.GetResult(name, &size, &date, &time, &attr);
    EXPECT_STREQ(name, "README");
    // The top seven bits of a DOS date are the years since 1980 and the low five are the day,
    // which is never 0 in a valid date.
    EXPECT_EQ(date >> 9, dos.year - 1980);
    EXPECT_GE(date & 0x1F, 1);
    EXPECT_FALSE(DOS_FindNext());
    EXPECT_EQ(DOS_ErrorCode(), DOSERR_NO_MORE_FILES);

    for (const auto& [file, data] : kContents) {
        SCOPED_TRACE(file);
        EXPECT_EQ(Mtools("mtype", image, offset, "::" + file), data);
    }
    const std::string listing = Mtools("mdir", image, offset, "-a ::");
    // Names that were deleted, renamed or removed must be gone from the directory itself, and a
    // year of 1980 would reveal an entry written without a date.
    EXPECT_EQ(listing.find("GONE"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("OLD"), std::string::npos) << listing;
    EXPECT_EQ(listing.find("DIR2"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(" 1980"), std::string::npos) << listing;
    EXPECT_NE(listing.find("DIR1"), std::string::npos) << listing;
    ExpectClean(image, offset);
}


TEST_F(FatDriveTest, FloppyWritePathStaysConsistent) {
    const std::string image = dir_.File("floppy.img");
    MakeFloppy(image);
    EXPECT_EQ(Run("IMGMOUNT.COM", "A " + image + " -t floppy"), "Drive A is mounted as " + image + "\r\n");
    ASSERT_NE(DriveTable[0], nullptr);
    EXPECT_EQ(DriveTable[0]->MediaId(), 0xF0);
    // The BIOS slot and the drive share one image object, so INT 13h and the file functions work
    // on the same disk.
    EXPECT_EQ(DiskImageSlots[0], static_cast<fatDrive*>(DriveTable[0])->Image());
    RunOperationsAndCheck("A:\\", image, 0);
}

TEST_F(FatDriveTest, PartitionedHardDiskWritePathStaysConsistent) {
    const std::string image = dir_.File("hd.img");
    // The returned byte offset of the volume is what the host tools need to find it behind the
    // partition table.
    const uint64_t offset = MakeHardDisk(image, 40);
    // Autosized: 63 sectors, 16 heads, 40 cylinders; the volume from the table's second entry.
    EXPECT_EQ(Run("IMGMOUNT.COM", "C " + image), "Drive C is mounted as " + image + "\r\n");
    ASSERT_NE(DriveTable[2], nullptr);
    auto* c = static_cast<fatDrive*>(DriveTable[2]);
    // This run covers 16-bit FAT entries with the same operations as the floppy.
    EXPECT_EQ(c->FatType(), 16);
    EXPECT_EQ(DiskImageSlots[2], c->Image());
    EXPECT_EQ(c->Image()->cylinders, 40u);
    RunOperationsAndCheck("C:\\", image, offset);
}

}  // namespace

namespace {

// INT 13h through its vector; INT 25h/26h by their handlers (they return with the live carry).
bool Int13(uint16_t ax, uint16_t cx, uint16_t dx, uint16_t es) {
    // BX is 0, so the buffer is at ES:0000. The result is true when carry comes back clear.
    guest_regs.eax = ax;
    guest_regs.ebx = 0;
    guest_regs.ecx = cx;
    guest_regs.edx = dx;
    CPU_SetSegGeneral(SEG_ES, es);
    // The interrupt pushes its return frame on the guest's stack, so SS:SP must point at free
    // memory.
    CPU_SetSegGeneral(SEG_SS, 0x2000);
    guest_regs.esp = 0xFFF0;
    // Only the fixed bit 1 is set, so carry starts clear.
    guest_regs.flags = 0x2;
    CALLBACK_RunRealInt(0x13);
    return !(guest_regs.flags & 1);
}

uint16_t AbsoluteDisk(bool write, uint8_t drive, uint16_t sector, uint16_t count, uint16_t ds, bool* carry) {
    // Drives count from 0, the buffer is at DS:0000, and the handler's AX is returned with 0 for
    // success.
    guest_regs.eax = drive;
    guest_regs.ebx = 0;
    guest_regs.ecx = count;
    guest_regs.edx = sector;
    CPU_SetSegGeneral(SEG_DS, ds);
    guest_regs.flags = 0x2;
    if (write) DOS_Int26Handler();
    else DOS_Int25Handler();
    *carry = guest_regs.flags & 1;
    return static_cast<uint16_t>(guest_regs.eax);
}

// The first image sector holding these bytes.
uint64_t SectorOf(const std::string& image, const std::string& bytes) {
    const std::vector<uint8_t> all = ReadAt(image, 0, FileSize(image));
    const std::string s(all.begin(), all.end());
    const size_t at = s.find(bytes);
    // 0 also stands for "not found". The caller therefore insists on a sector above 0, which file
    // data always has.
    return at == std::string::npos ? 0 : at / 512;
}

TEST_F(FatDriveTest, SectorWritesFromEveryPathStayCoherent) {
    const std::string image = dir_.File("floppy.img");
    MakeFloppy(image);
    Run("IMGMOUNT.COM", "A " + image + " -t floppy");
    // 600 bytes take two sectors, 512 + 88, so replacing the first must leave the last 88 bytes as
    // they were.
    const std::string original = Bytes(600, 'o');
    ASSERT_TRUE(CreateWith("A:\\FILE.TXT", original));
    const uint64_t lba = SectorOf(image, original.substr(0, 64));
    ASSERT_GT(lba, 0u);

    // An INT 13h write into a sector of a file open for reading survives its close.
    uint16_t reader = 0;
    ASSERT_TRUE(DOS_OpenPath("A:\\FILE.TXT", 0, &reader));
    uint8_t some[10];
    uint16_t n = sizeof some;
    // After this read the handle may be holding a copy of the sector, which the next write makes
    // out of date.
    ASSERT_TRUE(DOS_ReadHandle(reader, some, &n));
    const std::string by13 = std::string("written by INT 13h") + std::string(512 - 18, '.');
    MEMORY_CopyFromHost(0x40000, by13.data(), 512);
    // The floppy has 18 sectors per track and two heads: cylinder in CH, sector counted from 1 in
    // CL, head in DH. Sector 33 becomes cylinder 0, head 1, sector 16, so CX is 0010h and DX
    // 0100h.
    const uint16_t cx = static_cast<uint16_t>((lba / 36) << 8 | (lba % 18 + 1));
    const uint16_t dx = static_cast<uint16_t>(((lba / 18) % 2) << 8);
    ASSERT_TRUE(Int13(0x0301, cx, dx, 0x4000));
    uint32_t pos = 0;
    // Going back to the start must bring the new bytes, not those read before.
    ASSERT_TRUE(DOS_SeekHandle(reader, &pos, 0));
    n = sizeof some;
    ASSERT_TRUE(DOS_ReadHandle(reader, some, &n));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(some), n), by13.substr(0, 10));
    ASSERT_TRUE(DOS_CloseHandle(reader));
    EXPECT_EQ(Mtools("mtype", image, 0, "::FILE.TXT"), by13 + original.substr(512));

    // A file open twice: closing the reader keeps what the writer wrote.
    uint16_t a = 0, b = 0;
    ASSERT_TRUE(DOS_OpenPath("A:\\FILE.TXT", 0, &a));
    n = sizeof some;
    ASSERT_TRUE(DOS_ReadHandle(a, some, &n));
    ASSERT_TRUE(DOS_OpenPath("A:\\FILE.TXT", 2, &b));
    ASSERT_TRUE(WriteAll(b, "NEWSTART"));
    // The writer closes first and the reader last, so a stale sector written back by the reader's
    // close would undo NEWSTART.
    ASSERT_TRUE(DOS_CloseHandle(b));
    ASSERT_TRUE(DOS_CloseHandle(a));
    // The eight letters replace "written " of the text put there by INT 13h, and "by I" follows
    // them.
    EXPECT_EQ(Mtools("mtype", image, 0, "::FILE.TXT").substr(0, 12), "NEWSTARTby I");

    // INT 26h writes the volume's sectors, INT 25h reads the host's bytes.
    bool carry = true;
    const std::string by26 = std::string("written by INT 26h") + std::string(512 - 18, '-');
    MEMORY_CopyFromHost(0x40000, by26.data(), 512);
    // The floppy's volume begins at sector 0 of the image, so image and volume sector numbers are
    // the same here.
    EXPECT_EQ(AbsoluteDisk(true, 0, static_cast<uint16_t>(lba), 1, 0x4000, &carry), 0);
    EXPECT_FALSE(carry);
    EXPECT_EQ(Mtools("mtype", image, 0, "::FILE.TXT"), by26 + original.substr(512));
    EXPECT_EQ(AbsoluteDisk(false, 0, 0, 2, 0x5000, &carry), 0);
    EXPECT_FALSE(carry);
    std::vector<uint8_t> got(1024);
    MEMORY_CopyToHost(0x50000, got.data(), got.size());
    EXPECT_EQ(got, ReadAt(image, 0, 1024));
    // The disk has sectors 0 to 2879. This read starts just behind the last one, and the write
    // below starts on the last and runs one over.
    EXPECT_EQ(AbsoluteDisk(false, 0, 2880, 1, 0x5000, &carry), 0x0408);
    EXPECT_TRUE(carry);
    EXPECT_EQ(AbsoluteDisk(true, 0, 2879, 2, 0x4000, &carry), 0x0408);
    EXPECT_TRUE(carry);
    // 2880 * 512: the refused write must not have made the image file longer.
    EXPECT_EQ(FileSize(image), 1474560u);
    ExpectClean(image, 0);
}

TEST_F(FatDriveTest, UnmountedDriveFailsItsOpenHandles) {
    const std::string image = dir_.File("floppy.img");
    MakeFloppy(image);
    Run("IMGMOUNT.COM", "A " + image + " -t floppy");
    ASSERT_TRUE(CreateWith("A:\\KEEP.TXT", "kept"));
    uint16_t h = 0;
    ASSERT_TRUE(DOS_OpenPath("A:\\KEEP.TXT", 2, &h));
    // A weak pointer watches the image without keeping it alive, so it tells when the last owner
    // lets go.
    const std::weak_ptr<DiskImage> held = DiskImageSlots[0];
    EXPECT_EQ(Run("IMGMOUNT.COM", "-u a"), "Drive A has successfully been removed.\r\n");
    EXPECT_EQ(DriveTable[0], nullptr);
    EXPECT_FALSE(DiskImageSlots[0]);   // out of the BIOS slot too
    EXPECT_FALSE(held.expired());      // the open file still holds the drive and its image
    uint8_t c = 0;
    uint16_t n = 1;
    // The handle still exists, but with its drive removed both reading and writing must report an
    // invalid handle.
    EXPECT_FALSE(DOS_ReadHandle(h, &c, &n));
    EXPECT_EQ(DOS_ErrorCode(), DOSERR_INVALID_HANDLE);
    n = 1;
    EXPECT_FALSE(DOS_WriteHandle(h, &c, &n));
    EXPECT_EQ(DOS_ErrorCode(), DOSERR_INVALID_HANDLE);
    DOS_CloseHandle(h);
    EXPECT_TRUE(held.expired());   // the last owner gone: the file is closed
    EXPECT_EQ(Mtools("mtype", image, 0, "::KEEP.TXT"), "kept");
    // Mounting again works on a fresh image.
    EXPECT_EQ(Run("IMGMOUNT.COM", "A " + image + " -t floppy"), "Drive A is mounted as " + image + "\r\n");
    EXPECT_EQ(ReadWhole("A:\\KEEP.TXT"), "kept");
}

TEST_F(FatDriveTest, HostileImagesAreRefusedOrReadWithoutHarm) {
    const std::string cant = "Can't create drive from file.\r\n";
    struct Patch {
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    struct Case {
        const char* what;
        std::vector<Patch> patches;
        bool mounts;
    };
    // A floppy with one file of 3 clusters (2, 3, 4) whose entry is the root's first.
    const uint64_t fat = 512, root = 512 * 19;
    // The first six patches damage boot-sector fields and must stop the mount. For the chains, the
    // FAT12 entry of cluster 3 is the upper 12 bits of the word at byte 4: 0030h gives 3 and 0010h
    // gives 1. The low digit belongs to cluster 2 and stays 0, so its link to 3 is kept. Byte 26
    // of a directory entry is its first cluster.
    const Case cases[] = {
        {"0 bytes per sector", {{0x0B, {0, 0}}}, false},
        {"0 sectors per cluster", {{0x0D, {0}}}, false},
        {"3 sectors per cluster", {{0x0D, {3}}}, false},
        {"a FAT too short", {{0x16, {1, 0}}}, false},
        {"no FAT size", {{0x16, {0, 0}}}, false},
        {"more sectors than the image", {{0x13, {0xFF, 0xFF}}}, false},
        {"a chain looping", {{fat + 4, {0x30, 0x00}}}, true},   // cluster 3 -> 3
        {"a chain linking to 1", {{fat + 4, {0x10, 0x00}}}, true},   // cluster 3 -> 1
        {"first cluster 0 with a size", {{root + 26, {0, 0}}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir_.File("hostile.img");
        // Every case starts from a new image, so that no earlier patch remains.
        remove(image.c_str());
        MakeFloppy(image);
        const std::string host = dir_.File("data.bin");
        {
            FILE* f = fopen(host.c_str(), "wb");
            const std::string d = Bytes(1500, 'h');
            fwrite(d.data(), 1, d.size(), f);
            fclose(f);
        }
        Mtools("mcopy", image, 0, host + " ::DATA.BIN");
        // Patched only after mcopy has stored the file, since mcopy needs a sound volume.
        for (const Patch& p : c.patches) WriteAt(image, p.offset, p.bytes);
        const std::string out = Run("IMGMOUNT.COM", "A " + image + " -t floppy");
        if (!c.mounts) {
            EXPECT_EQ(out, cant);
            EXPECT_EQ(DriveTable[0], nullptr);
            continue;
        }
        ASSERT_NE(DriveTable[0], nullptr) << out;
        const std::string data = ReadWhole("A:\\DATA.BIN");
        // The entry's size must limit the read. On the looping chain there is no end of chain to
        // stop it.
        EXPECT_LE(data.size(), 1500u);
        // Writing through the damaged entry never lands in the root directory or the FAT.
        uint16_t h = 0;
        ASSERT_TRUE(DOS_OpenPath("A:\\DATA.BIN", 2, &h));
        uint32_t end = 0;
        DOS_SeekHandle(h, &end, 2);
        // The result is ignored, as the write may be refused. What counts is that the volume still
        // works afterwards.
        WriteAll(h, Bytes(2000, 'w'));
        DOS_CloseHandle(h);
        // The delete has to follow the damaged chain too, and must come to an end.
        EXPECT_TRUE(DOS_DeleteFile("A:\\DATA.BIN"));
        EXPECT_TRUE(CreateWith("A:\\AFTER.TXT", "after"));
        EXPECT_EQ(ReadWhole("A:\\AFTER.TXT"), "after");
        EXPECT_EQ(Mtools("mtype", image, 0, "::AFTER.TXT"), "after");
        // A: must be free again before the next case replaces the image and mounts it.
        Run("IMGMOUNT.COM", "-u a");
    }
}

TEST_F(FatDriveTest, AFullRootDirectoryRefusesAnotherFileAndSearchesEndAtIt) {
    const std::string image = dir_.File("small.img");
    // Gives the root directory 16 entries, a single sector, so the 16 files below fill it
    // completely.
    MakeFloppy(image, "-r 16");
    Run("IMGMOUNT.COM", "A " + image + " -t floppy");
    ASSERT_NE(DriveTable[0], nullptr);
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(CreateWith("A:\\F" + std::to_string(i) + ".TXT", "x")) << i;
    EXPECT_FALSE(CreateWith("A:\\F16.TXT", "x"));
    // A new directory needs a root entry just as a file does.
    EXPECT_FALSE(DOS_MakeDir("A:\\SUB"));
    DOS_SetCurrentDta(0x30000000);
    int found = 0;
    // With no free entry behind the last file, the search must stop at the end of the directory
    // itself.
    for (bool ok = DOS_FindFirst("A:\\*.*", 0); ok; ok = DOS_FindNext()) ++found;
    EXPECT_EQ(found, 16);
    EXPECT_EQ(DOS_ErrorCode(), DOSERR_NO_MORE_FILES);
    // A search position forged in guest memory ends the search.
    ASSERT_TRUE(DOS_FindFirst("A:\\*.*", 0));
    // The search keeps its place in guest memory, where a program can change it. A position far
    // outside the directory must end the search and not be followed.
    DiskTransferArea(0x30000).SetDirCluster(0xFFFF);
    EXPECT_FALSE(DOS_FindNext());
    EXPECT_EQ(DOS_ErrorCode(), DOSERR_NO_MORE_FILES);
    // The refused create and MD must not leave clusters allocated with no entry that names them.
    ExpectClean(image, 0);
}

TEST_F(FatDriveTest, APartitionTableWithoutFatIsRefused) {
    const std::string image = dir_.File("linux.img");
    // 20 cylinders of 16 heads * 63 sectors = 1008 sectors each, of 512 bytes.
    MakeSparse(image, 20 * 1008 * 512);
    const ShellResult r = Shell("printf 'label: dos\\nstart=63, type=83\\n' | sfdisk --no-reread --no-tell-kernel -q " + image);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(Run("IMGMOUNT.COM", "C " + image), "Can't create drive from file.\r\n");
    EXPECT_EQ(DriveTable[2], nullptr);
    // A refused mount leaves neither a drive nor an image in the BIOS slot.
    EXPECT_FALSE(DiskImageSlots[2]);
}

}  // namespace
