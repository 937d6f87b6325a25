// Memory-manager benchmark: 100,000 EMS maps (INT 67h 44h) cycling a handle's pages through the
// four frame pages, and 16 MB moved into an XMS block through 0Bh in 64 KB pieces, both called at
// register level on a machine built from the configuration defaults. Prints the host time of each.
//
//     build/bench/velmor-mm-bench
#include <chrono>
#include <cstdio>

#include "bios/ems.h"
#include "bios/xms.h"
#include "chipset/memory.h"
#include "machine/builder.h"
#include "processor/cpu.h"
#include "processor/guest_reg_access.h"

using namespace guest_reg;

namespace {

constexpr unsigned kMaps = 100000;
constexpr uint16_t kEmsPages = 64;
constexpr uint32_t kPiece = 0x10000;
constexpr uint32_t kMoveTotal = 16u << 20;
constexpr uint16_t kBlockKb = 1024;
constexpr uint16_t kDataSegment = 0x3000, kSourceSegment = 0x4000;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void SetDs(uint16_t segment) {
    guest_segs.selector[SEG_DS] = segment;
    guest_segs.base[SEG_DS] = static_cast<uint32_t>(segment) << 4;
}

bool EmsMaps() {
    SetAX(0x4300);
    SetBX(kEmsPages);
    EMS_Int67Handler();
    if (AH() != 0) {
        std::printf("EMS allocation failed: %02Xh\n", AH());
        return false;
    }
    const uint16_t handle = DX();
    const auto start = std::chrono::steady_clock::now();
    unsigned failed = 0;
    for (unsigned i = 0; i < kMaps; ++i) {
        SetAX(static_cast<uint16_t>(0x4400 | (i & 3)));
        SetBX(static_cast<uint16_t>(i % kEmsPages));
        SetDX(handle);
        EMS_Int67Handler();
        failed += AH() != 0;
    }
    const double s = Seconds(start);
    std::printf("EMS 44h: %u maps in %.3f s (%.2f us each)%s\n", kMaps, s, s * 1e6 / kMaps, failed ? ", some failed" : "");
    return failed == 0;
}

bool XmsMoves() {
    SetAX(0x0900);
    SetDX(kBlockKb);
    XMS_EntryHandler();
    if (AX() != 1) {
        std::printf("XMS allocation failed: %02Xh\n", BL());
        return false;
    }
    const uint16_t handle = DX();
    // The move structure: length, source handle 0 at 4000:0000, destination the block.
    const uint32_t block = static_cast<uint32_t>(kDataSegment) << 4;
    MEMORY_WriteDword(block, kPiece);
    MEMORY_WriteWord(block + 4, 0);
    MEMORY_WriteDword(block + 6, static_cast<uint32_t>(kSourceSegment) << 16);
    MEMORY_WriteWord(block + 10, handle);
    const auto start = std::chrono::steady_clock::now();
    unsigned failed = 0;
    for (uint32_t done = 0; done < kMoveTotal; done += kPiece) {
        MEMORY_WriteDword(block + 12, done % (kBlockKb * 1024u));
        SetAX(0x0b00);
        SetDs(kDataSegment);
        SetSI(0);
        XMS_EntryHandler();
        failed += AX() != 1;
    }
    const double s = Seconds(start);
    std::printf("XMS 0Bh: %u MB in 64 KB pieces in %.3f s (%.0f MB/s)%s\n", kMoveTotal >> 20, s, (kMoveTotal >> 20) / s,
                failed ? ", some failed" : "");
    return failed == 0;
}

}  // namespace

int main() {
    const auto machine = MACHINE_Build();
    // Both run, whatever the first gives.
    const bool maps = EmsMaps();
    const bool moves = XmsMoves();
    return maps && moves ? 0 : 1;
}
