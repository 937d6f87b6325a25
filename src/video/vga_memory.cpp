// Video memory, the planar-expansion buffer, and the page handlers of the display window
// A0000h-BFFFFh and the linear frame buffer.
//
// Layouts: the planar view keeps the four planes of planar address a in the 32-bit word at byte
// 4a (plane p in byte p); chain-4 puts CPU offset o at byte (o AND NOT 3) x 4 + (o AND 3); the
// linear view is byte o. The expansion buffer holds, for the 16-colour handlers, the eight 4-bit
// pixels of each planar address at 8a, and for chain-4 a linear copy of what the CPU wrote.
//
// Planar and chain-4 handlers give no host pointers: each access is one handler call that does
// the graphics controller's latch and logic on all four planes at once with 32-bit masks.
// Handlers with host pointers are asked once per page link; every window change flushes links.
#include <cstdlib>
#include <cstring>

#include "chipset/memory.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/runloop.h"
#include "processor/paging.h"
#include "video/svga/s3_accel.h"
#include "video/vga.h"

namespace {

// Smallest block that VGA_AllocVideoMemory maps, however small memSize is. A 256 KB card thus gets
// 512 KB plus the slack, and its chain-4 byte index wraps at 512 KB.
constexpr uint32_t MIN_BLOCK_BYTES = 512 * 1024;
// Room behind the expansion buffer's regular end. A dword write at the last planar address,
// memWrap / 4 - 1, runs on to three more addresses without wrapping, and each of them refreshes
// eight bytes.
constexpr uint32_t EXPAND_SLACK = 4096;
constexpr uint32_t CHAIN4_COPY_SECOND = 64 * 1024;   // a 320-pixel line just below 64 KB reads on
constexpr uint32_t CHAIN4_COPY_LIMIT = 320;

// Page where the current window starts; VGA_Map_Handler subtracts it to turn a page number into a
// window offset. This and window_mask have to change together with the installed handler, before
// the old page links are flushed.
uint64_t window_base_page = 0xA0;
uint64_t window_mask = 0x1FFFF;

VGA_AdapterState& A() { return VGA_Adapter; }

// The paging lookup comes first because the guest may have mapped the window at another linear
// address. The mask then strips the window's base: B8010h with 7FFFh gives 10h, and B0000h with
// 1FFFFh gives 10000h, the second half of a 128 KB window.
inline uint32_t WindowOffset(uint32_t linear) {
    return PAGING_PhysicalAddress(linear) & static_cast<uint32_t>(window_mask);
}
// One planar address covers four bytes, so the wrap is a quarter of memWrap: 256 KB gives the mask
// FFFFh. The bank offset therefore counts planar addresses here, not bytes. memWrap must be a
// power of two for this masking to work.
inline uint32_t PlanarRead(uint32_t linear) {
    return (WindowOffset(linear) + A().banks.readOffset) & (A().memWrap / 4 - 1);
}
inline uint32_t PlanarWrite(uint32_t linear) {
    return (WindowOffset(linear) + A().banks.writeOffset) & (A().memWrap / 4 - 1);
}
inline uint32_t Lin4Read(uint32_t linear) {
    return ((PAGING_PhysicalAddress(linear) & 0xFFFF) + A().banks.readOffset) & (A().memWrap / 4 - 1);
}
inline uint32_t Lin4Write(uint32_t linear) {
    return ((PAGING_PhysicalAddress(linear) & 0xFFFF) + A().banks.writeOffset) & (A().memWrap / 4 - 1);
}
inline uint32_t ByteRead(uint32_t linear) { return (WindowOffset(linear) + A().banks.readOffset) & (A().memWrap - 1); }
inline uint32_t ByteWrite(uint32_t linear) {
    return (WindowOffset(linear) + A().banks.writeOffset) & (A().memWrap - 1);
}

// memcpy is used because reading a byte buffer through a uint32_t pointer would break the aliasing
// rules. On a little-endian host plane p lands in bits 8p to 8p + 7, which the plane masks and
// shifts rely on.
inline uint32_t LoadPlanes(uint32_t a) {
    uint32_t w;
    std::memcpy(&w, A().mem.base + 4 * a, 4);
    return w;
}
inline void StorePlanes(uint32_t a, uint32_t w) { std::memcpy(A().mem.base + 4 * a, &w, 4); }

// ---- planar pipeline ----

inline uint8_t PlanarReadByte(uint32_t a) {
    VGA_AdapterState& s = A();
    // Each read fills the latch with all four planes, even when one plane is returned.
    // PlanarResult takes the latch as an operand of later writes, so a read matters even if the
    // guest discards its value.
    s.latch = LoadPlanes(a);
    if (!s.regs.readMode) return static_cast<uint8_t>(s.latch >> (8 * s.regs.readMapSelect));
    const uint32_t* pm = VGA_PixelTables.planeMask;
    // Read mode 1: a bit of t is set where a plane that takes part differs from the compare
    // colour. The two folds OR the planes into the low byte, and the inversion leaves 1 for a
    // match. With all planes taking part, colour 5 and latched planes FFh, 0Fh, FFh, 00h, only
    // plane 1 differs, in its low four bits, so the result is F0h. With no plane taking part the
    // result is FFh.
    uint32_t t = (s.latch & pm[s.regs.colourDontCare]) ^ pm[s.regs.colourCompare & s.regs.colourDontCare];
    t |= t >> 16;
    t |= t >> 8;
    return static_cast<uint8_t>(~t);
}

// Combines data d with latch l: copy, AND, OR or XOR. Under every op a bit whose mask m is 0 keeps
// the latch bit. With d = F0h, m = 3Ch and l = AAh, copy gives 30h OR 82h = B2h, and XOR gives 30h
// XOR AAh = 9Ah.
template <typename W>
inline W ApplyRasterOp(W d, W m, W l, uint8_t op) {
    switch (op) {
    case 0: return (d & m) | (l & ~m);
    case 1: return l & (d | ~m);
    case 2: return (d & m) | l;
    default: return (d & m) ^ l;
    }
}

// The AND with 7 turns the left shift of 8 for count 0 into 0, so v comes back unchanged. 81h
// rotated by 1 is 40h OR 80h = C0h.
inline uint8_t RotateRight(uint8_t v, uint8_t count) {
    return static_cast<uint8_t>((v >> count) | (v << ((8 - count) & 7)));
}

// The four plane bytes in both halves of a 64-bit word.
inline uint64_t Twice(uint32_t w) { return w * 0x0000000100000001ull; }

// The plane bytes that CPU byte v0 writes, before the map mask; with pair, those of v1 as well,
// in the high half, so that a word reaches two planar addresses in one 64-bit store (writes
// never change the latch, so the second byte's result does not depend on the first's).
template <bool pair>
[[gnu::always_inline]] inline uint64_t PlanarResult(uint8_t v0, uint8_t v1) {
    const VGA_AdapterState& s = A();
    const VGA_DerivedRegs& r = s.regs;
    const uint32_t* fill = VGA_PixelTables.fill;
    const uint32_t latch = s.latch, mask = r.bitMask32;
    const uint8_t mode = r.writeMode, op = r.rasterOp, rotate = r.rotateCount;
    const auto one = [&](uint8_t v) -> uint32_t {
        switch (mode) {
        case 0: {
            // Write mode 0: planes enabled for set/reset take their set/reset bit as a full 00h or
            // FFh byte, the others take the rotated CPU byte. The two parts never overlap, so OR
            // joins them.
            const uint32_t d = (fill[RotateRight(v, rotate)] & r.enableSetResetNot32) | r.setResetEnabled32;
            return ApplyRasterOp<uint32_t>(d, mask, latch, op);
        }
        // Write mode 1 ignores the CPU byte, the bit mask and the raster op. A read followed by a
        // write thus copies eight pixels in all the planes that the map mask admits.
        case 1: return latch;
        case 2: return ApplyRasterOp<uint32_t>(VGA_PixelTables.planeMask[v & 0x0F], mask, latch, op);
        // Write mode 3: the colour comes from set/reset in all planes, whatever the enable
        // register says, and the rotated CPU byte narrows the bit mask.
        default: return ApplyRasterOp<uint32_t>(r.setReset32, fill[RotateRight(v, rotate)] & mask, latch, op);
        }
    };
    if constexpr (pair) return one(v0) | static_cast<uint64_t>(one(v1)) << 32;
    else return one(v0);
}

// Planes outside the map mask are kept from memory, not from the latch, which may hold the planes
// of another address. The result has to be computed for all planes first, then masked.
inline void PlanarWriteByte(uint32_t a, uint8_t v) {
    const VGA_DerivedRegs& r = A().regs;
    const uint32_t out = static_cast<uint32_t>(PlanarResult<false>(v, 0));
    StorePlanes(a, (LoadPlanes(a) & r.mapMaskNot32) | (out & r.mapMask32));
}

// Two consecutive planar addresses, a and a + 1, from the low and high byte of v.
inline void PlanarWritePair(uint32_t a, uint16_t v) {
    const uint64_t keep = Twice(A().regs.mapMaskNot32);
    const uint64_t out = PlanarResult<true>(static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8));
    uint8_t* p = A().mem.base + 4 * static_cast<size_t>(a);
    uint64_t w;
    // Eight bytes at 4a hold the planes of a and, in the high half, those of a + 1. Both halves
    // use the same map mask, hence the doubled keep mask.
    std::memcpy(&w, p, 8);
    w = (w & keep) | (out & ~keep);
    std::memcpy(p, &w, 8);
}

// Rebuilds the eight pixels of one planar address from its stored planes: the high nibbles give
// the first four pixels, the low nibbles the last four. It reads video memory, so it must run
// after the store it reflects.
inline void RefreshExpansion(uint32_t a) {
    const uint32_t w = LoadPlanes(a);
    const auto& ex = VGA_PixelTables.planeExpand;
    const uint32_t b0 = w & 0xFF, b1 = (w >> 8) & 0xFF, b2 = (w >> 16) & 0xFF, b3 = w >> 24;
    const uint32_t hi = ex[0][b0 >> 4] | ex[1][b1 >> 4] | ex[2][b2 >> 4] | ex[3][b3 >> 4];
    const uint32_t lo = ex[0][b0 & 15] | ex[1][b1 & 15] | ex[2][b2 & 15] | ex[3][b3 & 15];
    uint8_t* p = A().mem.expand + 8 * static_cast<size_t>(a);
    std::memcpy(p, &hi, 4);
    std::memcpy(p + 4, &lo, 4);
}

// ---- handler classes ----

inline uint16_t PlanarReadWord(uint32_t a) {
    return static_cast<uint16_t>(PlanarReadByte(a) | PlanarReadByte(a + 1) << 8);
}
inline uint32_t PlanarReadDword(uint32_t a) {
    // One statement per byte fixes the order of the reads, so the latch is left holding the planes
    // of a + 3.
    uint32_t v = PlanarReadByte(a);
    v |= static_cast<uint32_t>(PlanarReadByte(a + 1)) << 8;
    v |= static_cast<uint32_t>(PlanarReadByte(a + 2)) << 16;
    return v | static_cast<uint32_t>(PlanarReadByte(a + 3)) << 24;
}
// Word and dword writes go byte by byte to consecutive planar addresses, unwrapped (the slack).
template <bool expand>
inline void PlanarPut(uint32_t a, uint32_t v, uint32_t bytes) {
    if (bytes == 1) PlanarWriteByte(a, static_cast<uint8_t>(v));
    // The loop does not run for a single byte. For a dword 44332211h it writes 2211h at a and then
    // 4433h at a + 2.
    for (uint32_t i = 0; i + 1 < bytes; i += 2) PlanarWritePair(a + i, static_cast<uint16_t>(v >> (8 * i)));
    if constexpr (expand) {
        for (uint32_t i = 0; i < bytes; ++i) RefreshExpansion(a + i);
    }
}

// Read side shared by the planar handlers. The address is translated and wrapped once per access;
// the further bytes of a word or dword simply follow the first.
class VGA_UnchainedRead_Handler : public PageHandler {
public:
    using PageHandler::PageHandler;
    uint8_t LoadByte(uint32_t addr) override { return PlanarReadByte(PlanarRead(addr)); }
    uint16_t LoadWord(uint32_t addr) override { return PlanarReadWord(PlanarRead(addr)); }
    uint32_t LoadDword(uint32_t addr) override { return PlanarReadDword(PlanarRead(addr)); }
};

// Planar writes that also refresh the expansion buffer, which would otherwise keep showing the old
// pixels of the 16-colour modes.
class VGA_UnchainedEGA_Handler : public VGA_UnchainedRead_Handler {
public:
    using VGA_UnchainedRead_Handler::VGA_UnchainedRead_Handler;
    void StoreByte(uint32_t addr, uint8_t v) override { PlanarPut<true>(PlanarWrite(addr), v, 1); }
    void StoreWord(uint32_t addr, uint16_t v) override { PlanarPut<true>(PlanarWrite(addr), v, 2); }
    void StoreDword(uint32_t addr, uint32_t v) override { PlanarPut<true>(PlanarWrite(addr), v, 4); }
};

// Unchained 256-colour modes: the same planar write logic, but no expansion to keep up to date,
// which spares a table lookup per byte written.
class VGA_UnchainedVGA_Handler final : public VGA_UnchainedRead_Handler {
public:
    using VGA_UnchainedRead_Handler::VGA_UnchainedRead_Handler;
    void StoreByte(uint32_t addr, uint8_t v) override { PlanarPut<false>(PlanarWrite(addr), v, 1); }
    void StoreWord(uint32_t addr, uint16_t v) override { PlanarPut<false>(PlanarWrite(addr), v, 2); }
    void StoreDword(uint32_t addr, uint32_t v) override { PlanarPut<false>(PlanarWrite(addr), v, 4); }
};

// The SVGA linear 16-colour window: 16-bit addressing, the window mask unused.
class VGA_LIN4_Handler final : public VGA_UnchainedEGA_Handler {
public:
    using VGA_UnchainedEGA_Handler::VGA_UnchainedEGA_Handler;
    // All six accesses are overridden, as an inherited one would apply the window mask instead of
    // the fixed 16-bit offset.
    uint8_t LoadByte(uint32_t addr) override { return PlanarReadByte(Lin4Read(addr)); }
    uint16_t LoadWord(uint32_t addr) override { return PlanarReadWord(Lin4Read(addr)); }
    uint32_t LoadDword(uint32_t addr) override { return PlanarReadDword(Lin4Read(addr)); }
    void StoreByte(uint32_t addr, uint8_t v) override { PlanarPut<true>(Lin4Write(addr), v, 1); }
    void StoreWord(uint32_t addr, uint16_t v) override { PlanarPut<true>(Lin4Write(addr), v, 2); }
    void StoreDword(uint32_t addr, uint32_t v) override { PlanarPut<true>(Lin4Write(addr), v, 4); }
};

// Here the CPU sees the plane bytes in sequence, with no latch, map mask or raster op: offset 5 is
// plane 1 of planar address 1. Only the expansion has to follow each write.
class VGA_ChainedEGA_Handler final : public PageHandler {
public:
    using PageHandler::PageHandler;
    uint8_t LoadByte(uint32_t addr) override { return A().mem.base[ByteRead(addr)]; }
    uint16_t LoadWord(uint32_t addr) override {
        const uint8_t* p = A().mem.base + ByteRead(addr);
        return static_cast<uint16_t>(p[0] | p[1] << 8);
    }
    uint32_t LoadDword(uint32_t addr) override {
        uint32_t v;
        std::memcpy(&v, A().mem.base + ByteRead(addr), 4);
        return v;
    }
    void StoreByte(uint32_t addr, uint8_t v) override { Put(ByteWrite(addr), v); }
    void StoreWord(uint32_t addr, uint16_t v) override {
        const uint32_t o = ByteWrite(addr);
        Put(o, static_cast<uint8_t>(v));
        Put(o + 1, static_cast<uint8_t>(v >> 8));
    }
    void StoreDword(uint32_t addr, uint32_t v) override {
        const uint32_t o = ByteWrite(addr);
        for (uint32_t i = 0; i < 4; ++i) Put(o + i, static_cast<uint8_t>(v >> (8 * i)));
    }
private:
    static void Put(uint32_t o, uint8_t v) {
        A().mem.base[o] = v;
        // Four neighbouring offsets share one planar address, so a dword write refreshes the same
        // eight pixels up to four times.
        RefreshExpansion(o / 4);
    }
};

// Chain-4: CPU offset o at byte x(o), and a linear copy in the expansion buffer for the scan-out.
class VGA_ChainedVGA_Handler final : public PageHandler {
public:
    using PageHandler::PageHandler;
    uint8_t LoadByte(uint32_t addr) override { return A().mem.base[Place(ByteRead(addr))]; }
    uint16_t LoadWord(uint32_t addr) override {
        const uint32_t o = ByteRead(addr);
        const uint8_t* m = A().mem.base;
        // Offsets 7 and 8 sit at bytes 19 and 32, so a word that crosses a group of four cannot be
        // copied in one piece. An even offset keeps both bytes within one group.
        if (o & 1) return static_cast<uint16_t>(m[Place(o)] | m[Place(o + 1)] << 8);
        uint16_t v;
        std::memcpy(&v, m + Place(o), 2);
        return v;
    }
    uint32_t LoadDword(uint32_t addr) override {
        const uint32_t o = ByteRead(addr);
        const uint8_t* m = A().mem.base;
        // Only a dword that starts on a multiple of four has its bytes side by side in video
        // memory.
        if (o & 3) {
            return m[Place(o)] | m[Place(o + 1)] << 8 | m[Place(o + 2)] << 16 |
                   static_cast<uint32_t>(m[Place(o + 3)]) << 24;
        }
        uint32_t v;
        std::memcpy(&v, m + Place(o), 4);
        return v;
    }
    void StoreByte(uint32_t addr, uint8_t v) override {
        const uint32_t o = ByteWrite(addr);
        A().mem.base[Place(o)] = v;
        Copy(o, &v, 1);
    }
    void StoreWord(uint32_t addr, uint16_t v) override {
        const uint32_t o = ByteWrite(addr);
        uint8_t* m = A().mem.base;
        if (o & 1) {
            m[Place(o)] = static_cast<uint8_t>(v);
            m[Place(o + 1)] = static_cast<uint8_t>(v >> 8);
        } else {
            std::memcpy(m + Place(o), &v, 2);
        }
        Copy(o, &v, 2);
    }
    void StoreDword(uint32_t addr, uint32_t v) override {
        const uint32_t o = ByteWrite(addr);
        uint8_t* m = A().mem.base;
        if (o & 3) {
            for (uint32_t i = 0; i < 4; ++i) m[Place(o + i)] = static_cast<uint8_t>(v >> (8 * i));
        } else {
            std::memcpy(m + Place(o), &v, 4);
        }
        Copy(o, &v, 4);
    }
private:
    // A bank offset can carry o far enough for x(o) to pass the block's end on a card whose
    // block is smaller than four times its wrap, so the byte index is kept inside the block.
    static uint32_t Place(uint32_t o) { return (((o & ~3u) << 2) | (o & 3)) & A().mem.chain4Mask; }
    static void Copy(uint32_t o, const void* v, size_t n) {
        // The copy is indexed by the plain CPU offset, not by Place(o). The first 320 bytes are
        // stored again 64 KB higher: a line that starts at 65376 reads 160 bytes up to the 64 KB
        // mark and then finds offsets 0 to 159 there.
        uint8_t* ex = A().mem.expand;
        std::memcpy(ex + o, v, n);
        if (o < CHAIN4_COPY_LIMIT) std::memcpy(ex + CHAIN4_COPY_SECOND + o, v, n);
    }
};

class VGA_Map_Handler final : public PageHandler {
public:
    using PageHandler::PageHandler;
    uint8_t* HostLoadPointer(uint32_t page) override { return At(page, A().banks.readOffset); }
    uint8_t* HostStorePointer(uint32_t page) override { return At(page, A().banks.writeOffset); }
private:
    // The window mask applies as for the other windowed handlers, so a 128 KB window over
    // 64 KB of addressing (the Tseng cards) shows the same memory twice.
    static uint8_t* At(uint32_t page, uint32_t bank) {
        // With base page A0h and mask FFFFh, page B4h gives 14000h and, after the mask, 4000h. The
        // bank is built into the returned pointer, so a bank change needs the page links flushed
        // before it shows.
        const uint32_t window = ((page - static_cast<uint32_t>(window_base_page)) * PAGE_SIZE) & static_cast<uint32_t>(window_mask);
        return A().mem.base + ((bank + window) & (A().memWrap - 1));
    }
};

class VGA_LFB_Handler final : public PageHandler {
public:
    using PageHandler::PageHandler;
    uint8_t* HostLoadPointer(uint32_t page) override {
        // No bank and no window mask apply here: pages count from the start of the linear window
        // and wrap at memWrap.
        return A().mem.base + (((page - A().lfb.firstPage) * PAGE_SIZE) & (A().memWrap - 1));
    }
    uint8_t* HostStorePointer(uint32_t page) override { return HostLoadPointer(page); }
};

class VGA_TANDY_PageHandler final : public PageHandler {
public:
    using PageHandler::PageHandler;
    uint8_t* HostLoadPointer(uint32_t page) override {
        // An even memPage shows 32 KB through the eight pages from B8h. An odd one shows a single
        // 16 KB page twice: page BDh is then page 1 instead of page 5.
        const uint32_t n = (A().tandy.memPage & 1) ? (page & 3) : (page & 7);
        return A().tandy.memBase + n * PAGE_SIZE;
    }
    uint8_t* HostStorePointer(uint32_t page) override { return HostLoadPointer(page); }
};

class VGA_PCJR_Handler final : public PageHandler {
public:
    using PageHandler::PageHandler;
    uint8_t* HostLoadPointer(uint32_t page) override {
        const uint32_t n = (A().tandy.memPage & 1) ? ((page - 0xB8) & 3) : ((page - 0xB8) & 7);
        return A().tandy.memBase + n * PAGE_SIZE;
    }
    uint8_t* HostStorePointer(uint32_t page) override { return HostLoadPointer(page); }
};

// Plane 2 in text modes: the character generator, kept apart from the character bytes.
class VGA_TEXT_PageHandler final : public PageHandler {
public:
    using PageHandler::PageHandler;
    uint8_t LoadByte(uint32_t addr) override { return A().scan.font[Offset(addr)]; }
    void StoreByte(uint32_t addr, uint8_t v) override {
        // Font bytes change only while the map mask admits plane 2. Other writes are dropped, so
        // storing to the remaining planes leaves the characters' shapes alone.
        if (A().seq.mapMask & 0x04) A().scan.font[Offset(addr)] = v;
    }
private:
    static uint32_t Offset(uint32_t addr) { return WindowOffset(addr) & (VGA_FONT_BYTES - 1); }
};

class VGA_MMIO_Handler final : public PageHandler {
public:
    using PageHandler::PageHandler;
    // The low 16 bits of the physical address serve as the port number, so register access through
    // memory and through ports meets in the same functions, with the width passed along.
    uint8_t LoadByte(uint32_t addr) override { return static_cast<uint8_t>(XGA_PortRead(Off(addr), 1)); }
    uint16_t LoadWord(uint32_t addr) override { return static_cast<uint16_t>(XGA_PortRead(Off(addr), 2)); }
    uint32_t LoadDword(uint32_t addr) override { return XGA_PortRead(Off(addr), 4); }
    void StoreByte(uint32_t addr, uint8_t v) override { XGA_PortWrite(Off(addr), v, 1); }
    void StoreWord(uint32_t addr, uint16_t v) override { XGA_PortWrite(Off(addr), v, 2); }
    void StoreDword(uint32_t addr, uint32_t v) override { XGA_PortWrite(Off(addr), v, 4); }
private:
    static uint32_t Off(uint32_t addr) { return PAGING_PhysicalAddress(addr) & 0xFFFF; }
};

class VGA_Empty_Handler final : public PageHandler {
public:
    using PageHandler::PageHandler;
    uint8_t LoadByte(uint32_t) override { return 0xFF; }
    void StoreByte(uint32_t, uint8_t) override {}
};

// One lasting object per handler, as the page tables keep pointers to them. The host read and
// write flags must match the class: they stand on those that return host pointers and are absent
// from those that work by calls.
struct VGA_PageObjectSet {
    VGA_Map_Handler map{PH_HOST_READ | PH_HOST_WRITE | PH_NO_CODE};
    VGA_TEXT_PageHandler text{PH_NO_CODE};
    VGA_TANDY_PageHandler tandy{PH_HOST_READ | PH_HOST_WRITE};
    VGA_ChainedEGA_Handler chainedEga{PH_NO_CODE};
    VGA_ChainedVGA_Handler chainedVga{PH_NO_CODE};
    VGA_UnchainedEGA_Handler unchainedEga{PH_NO_CODE};
    VGA_UnchainedVGA_Handler unchainedVga{PH_NO_CODE};
    VGA_PCJR_Handler pcjr{PH_HOST_READ | PH_HOST_WRITE};
    VGA_LIN4_Handler lin4{PH_NO_CODE};
    VGA_LFB_Handler lfb{PH_HOST_READ | PH_HOST_WRITE | PH_NO_CODE};
    VGA_MMIO_Handler mmio{PH_NO_CODE};
    VGA_Empty_Handler empty{PH_NO_CODE};
};
VGA_PageObjectSet VGA_PageObjects;

// The choice depends on the mode kind, chain4, compatChain4 and bit 1 of the miscellaneous
// graphics register, so a change to one of these needs VGA_MapVideoWindow again. A null result
// makes MapEgaVga leave the present mapping alone.
PageHandler* HandlerForKind() {
    VGA_AdapterState& a = A();
    VGA_PageObjectSet& o = VGA_PageObjects;
    switch (a.kind) {
    case VMK_EGA_PLANAR: return a.regs.chain4 ? static_cast<PageHandler*>(&o.chainedEga) : &o.unchainedEga;
    case VMK_VGA_256:
    case VMK_LINEAR_8BPP:
        if (!a.regs.chain4) return &o.unchainedVga;
        // compatChain4 picks the spread chain-4 layout with its linear copy; without it the CPU
        // gets direct pointers to linear video memory.
        return a.regs.compatChain4 ? static_cast<PageHandler*>(&o.chainedVga) : &o.map;
    case VMK_LINEAR_4BPP: return &o.lin4;
    case VMK_TEXT: return (a.gctl.misc & 0x02) ? static_cast<PageHandler*>(&o.map) : &o.text;
    case VMK_CGA_2COLOR:
    case VMK_CGA_4COLOR:
    case VMK_LINEAR_15BPP:
    case VMK_LINEAR_16BPP:
    case VMK_LINEAR_32BPP: return &o.map;
    default: return nullptr;
    }
}

void MapEgaVga() {
    PageHandler* handler = HandlerForKind();
    if (!handler) return;
    // Bits 2-3 select the window. Page counts are in 4 KB units, so 32 pages are 128 KB. Each
    // narrower choice gives the rest of A0h-BFh back to the RAM handler, or pages of an earlier,
    // wider window would stay mapped.
    switch ((A().gctl.misc >> 2) & 3) {
    case 0:
        window_base_page = 0xA0;
        window_mask = (svga_card == CARD_ET4000 || svga_card == CARD_ET3000) ? 0xFFFF : 0x1FFFF;
        MEMORY_InstallPageHandler(0xA0, 32, handler);
        break;
    case 1:
        window_base_page = 0xA0;
        window_mask = 0xFFFF;
        MEMORY_InstallPageHandler(0xA0, 16, handler);
        MEMORY_RestoreRAMHandler(0xB0, 16);
        break;
    case 2:
        window_base_page = 0xB0;
        window_mask = 0x7FFF;
        MEMORY_InstallPageHandler(0xB0, 8, handler);
        MEMORY_RestoreRAMHandler(0xA0, 16);
        MEMORY_RestoreRAMHandler(0xB8, 8);
        break;
    default:
        window_base_page = 0xB8;
        window_mask = 0x7FFF;
        MEMORY_InstallPageHandler(0xB8, 8, handler);
        MEMORY_RestoreRAMHandler(0xA0, 24);
        break;
    }
    // Runs after the switch so that the register window replaces whatever was just put on
    // A0000h-AFFFFh.
    if (svga_card == CARD_S3 && (A().s3.extMemControl & 0x10)) MEMORY_InstallPageHandler(0xA0, 16, &VGA_PageObjects.mmio);
    PAGING_FlushLinked();
}

}  // namespace

uint64_t VGA_WindowBasePage() { return window_base_page; }
uint64_t VGA_WindowMask() { return window_mask; }

void VGA_AllocVideoMemory(Section* sec) {
    VGA_AdapterState& a = A();
    VGA_FreeVideoMemory(nullptr);
    const uint32_t usable = (a.memSize > MIN_BLOCK_BYTES ? a.memSize : MIN_BLOCK_BYTES) + VGA_MEMORY_SLACK;
    // Zero pages from the host, as guest RAM: only what the adapter writes takes host memory.
    a.mem.base = HOST_MapZeroed(usable);
    a.mem.blockBytes = usable;
    // Each planar address takes four bytes of video memory and eight of expansion, hence twice
    // memSize.
    a.mem.expandBytes = 2 * static_cast<size_t>(a.memSize) + EXPAND_SLACK;
    a.mem.expand = HOST_MapZeroed(a.mem.expandBytes);
    if (!a.mem.base || !a.mem.expand) FatalExit("VGA:Can't allocate video memory");
    // Finds the largest power of two that fits the block without its slack. For a 256 KB card the
    // block is 512 KB and the mask 7FFFFh.
    uint32_t chain = 1;
    while (chain * 2 <= usable - VGA_MEMORY_SLACK) chain *= 2;
    a.mem.chain4Mask = chain - 1;
    a.banks = {};
    a.banks.size = 64 * 1024;
    a.memWrap = a.memSize;
    window_base_page = 0xA0;
    window_mask = 0x1FFFF;
    if (sec) sec->AddDestroyFunction(VGA_FreeVideoMemory);
}

void VGA_FreeVideoMemory(Section*) {
    VGA_AdapterState& a = A();
    HOST_Unmap(a.mem.base, a.mem.blockBytes);
    HOST_Unmap(a.mem.expand, a.mem.expandBytes);
    // Clearing the pointers also tells VGA_MapVideoWindow that there is nothing to map.
    a.mem = {};
}

void VGA_MapVideoWindow() {
    VGA_AdapterState& a = A();
    // Register writes call this function too, and they must do nothing while no video memory is
    // allocated.
    if (!a.mem.base) return;
    // The offsets are derived before a handler is installed, because the handlers add them on each
    // access or link. Bank 3 of 64 KB starts at 30000h.
    a.banks.readOffset = a.banks.readNumber * a.banks.size;
    a.banks.writeOffset = a.banks.writeNumber * a.banks.size;
    VGA_PageObjectSet& o = VGA_PageObjects;
    switch (machine_kind) {
    case MK_HERCULES:
        window_base_page = 0xB0;
        if (a.herc.config & 0x02) {
            window_mask = 0xFFFF;
            MEMORY_InstallPageHandler(0xB0, 16, &o.map);
        } else {
            window_mask = 0x7FFF;
            MEMORY_InstallPageHandler(0xB0, 8, &o.map);
            MEMORY_InstallPageHandler(0xB8, 8, &o.empty);
        }
        break;
    case MK_TANDY:
        window_base_page = 0xA0;
        window_mask = 0x1FFFF;
        MEMORY_InstallPageHandler(0xA0, 32, &o.map);
        // Bit 0 shows the adapter's own memory. Otherwise the picture lies in guest RAM from 512
        // KB up, in 16 KB pages: memPage 2 is at 88000h, and B8000h-BFFFFh is redirected there.
        if (a.tandy.gateReg5 & 0x01) {
            a.tandy.drawBase = a.tandy.memBase = a.mem.base;
        } else {
            a.tandy.drawBase = GuestMemoryBase + 512 * 1024 + a.tandy.drawPage * 16 * 1024;
            a.tandy.memBase = GuestMemoryBase + 512 * 1024 + a.tandy.memPage * 16 * 1024;
            MEMORY_InstallPageHandler(0xB8, 8, &o.tandy);
        }
        break;
    case MK_CGA:
    case MK_PCJR:
        // This handler reads tandy.memBase and ignores the window base and mask, so they are not
        // set here. VGA_SetupOtherAdapters points memBase at video memory.
        MEMORY_InstallPageHandler(0xB8, 8, &o.pcjr);
        break;
    default:
        // Returns at once, as MapEgaVga flushes the links itself.
        MapEgaVga();
        return;
    }
    PAGING_FlushLinked();
}

void VGA_MapLinearWindow() {
    VGA_AdapterState& a = A();
    // The register counts 64 KB units, which are 16 pages each: E000h gives first page E0000h and
    // address E0000000h.
    const uint32_t value = a.s3.linearWindow;
    a.lfb.firstPage = value * 16;
    a.lfb.address = value * 65536;
    a.lfb.handler = &VGA_PageObjects.lfb;
    MEMORY_MapLinearFrameBuffer(a.lfb.firstPage, a.memSize / PAGE_SIZE, &VGA_PageObjects.lfb, &VGA_PageObjects.mmio);
}
