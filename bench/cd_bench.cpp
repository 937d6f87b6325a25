// CD image benchmark: a 100 MB file on an ISO made by xorriso, mounted as the CD drive D: of a
// headless machine and read through DOS in 32 KB pieces, as a game streaming its video does.
// Prints the time and the rate, and checks the bytes against the host file.
//
//     build/bench/velmor-cd-bench [SCRATCH_PARENT] [MEGABYTES]
//
// The image is made in a fresh directory under SCRATCH_PARENT (default /tmp) and removed after.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "doskernel/dos.h"
#include "doskernel/dos_files.h"
#include "doskernel/dos_psp.h"
#include "doskernel/drive_iso.h"
#include "doskernel/drives.h"
#include "machine/builder.h"

namespace {

// Fills a file with bytes computed from their offsets, packs it into an image, mounts that image
// in a headless machine and times a sequential DOS read of it. Because the pattern can be
// recomputed, the reader needs no second copy to compare with. The exit status is 0 only when the
// full size came back and no sampled byte differed.
constexpr uint16_t kPspSegment = 0x1000;
constexpr unsigned kDriveD = 3;
constexpr uint16_t kPiece = 32768;

// The value depends on the offset alone, so writer and reader agree without sharing data. Offset 1
// gives 2654435761 >> 13 = 324027, whose low byte is 187.
uint8_t ByteAt(uint64_t offset) { return static_cast<uint8_t>((offset * 2654435761u) >> 13); }

}  // namespace

int main(int argc, char** argv) {
    std::string parent = "/tmp";
    unsigned megabytes = 100;
    for (int i = 1; i < argc; ++i) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(argv[i], &end, 10);
        // An argument that is wholly a positive number sets the size; anything else, "0" and "12x"
        // included, becomes the parent directory.
        if (*end == '\0' && n > 0) megabytes = static_cast<unsigned>(n);
        else parent = argv[i];
    }
    std::string dir = parent + "/velmor-cd-bench-XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const uint64_t size = uint64_t{megabytes} << 20;
    std::filesystem::create_directories(dir + "/src");
    {
        // The inner scope closes the stream, flushing its last bytes before xorriso reads the
        // file.
        std::ofstream out(dir + "/src/BIG.DAT", std::ios::binary);
        std::vector<char> block(1 << 20);
        for (uint64_t at = 0; at < size; at += block.size()) {
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(ByteAt(at + i));
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    const std::string image = dir + "/cd.iso";
    const std::string make = "xorriso -as mkisofs -quiet -o '" + image + "' '" + dir + "/src' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
        std::fprintf(stderr, "xorriso failed\n");
        std::filesystem::remove_all(dir);
        return 1;
    }
    std::filesystem::remove(dir + "/src/BIG.DAT");

    int status = 1;
    {
        const auto machine = MACHINE_Build();
        ProgramSegmentPrefix psp(kPspSegment);
        psp.MakeNew(0x1000);
        DOS_SetCurrentPsp(kPspSegment);
        // Starts nonzero, so the mount counts as good only once the constructor has stored 0.
        int error = -1;
        auto* drive = new isoDrive('D', image.c_str(), 0xF8, error);
        if (error != 0) {
            std::fprintf(stderr, "the image did not mount (%d)\n", error);
            drive->Discard();
        } else {
            DriveTable[kDriveD] = drive;
            uint16_t handle = 0;
            std::vector<uint8_t> piece(kPiece);
            uint64_t total = 0, wrong = 0;
            const auto start = std::chrono::steady_clock::now();
            if (DOS_OpenPath("D:\\BIG.DAT", 0, &handle)) {
                for (;;) {
                    // The count goes in as the wanted size and comes back as the bytes read, so it
                    // is reset for each piece.
                    uint16_t n = kPiece;
                    if (!DOS_ReadHandle(handle, piece.data(), &n) || n == 0) break;
                    // Samples one byte in 4096, eight per full piece, to keep the check's share of
                    // the timed loop small.
                    for (uint16_t i = 0; i < n; i += 4096) wrong += piece[i] != ByteAt(total + i);
                    total += n;
                }
                DOS_CloseHandle(handle);
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::printf("%llu MB in 32 KB pieces: %.3f s, %.1f MB/s, %llu bytes wrong of those checked\n",
                        static_cast<unsigned long long>(total >> 20), seconds, static_cast<double>(total) / 1048576 / seconds,
                        static_cast<unsigned long long>(wrong));
            // A failed open leaves the total at 0 and so fails here too.
            status = total == size && wrong == 0 ? 0 : 1;
            if (DRIVES_Dismount(kDriveD) == 0) DriveTable[kDriveD] = nullptr;
        }
    }
    std::filesystem::remove_all(dir);
    return status;
}
