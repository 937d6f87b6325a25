/*
 * Serves far calls by the function number in AH, with arguments and results passed through the
 * guest registers. Each handler works on one shared table of blocks, where the handle is the table
 * index and a block's address is derived from its first page. Requests are validated before the
 * table or guest memory changes, and the outcome goes out through AX and usually BL. The
 * constructor publishes the entry over INT 2Fh and has the upper chain built; the destructor
 * undoes this and frees the remaining page chains.
 */
#include "bios/xms.h"

#include <algorithm>

#include "bios/bios.h"
#include "bios/mm_physical.h"
#include "chipset/memory.h"
#include "chipset/ports.h"
#include "doskernel/dos.h"
#include "doskernel/dos_memory.h"
#include "frontend/log.h"
#include "machine/callback.h"
#include "machine/config.h"
#include "machine/module.h"
#include "processor/cpu.h"
#include "processor/guest_reg_access.h"
#include "processor/paging.h"

using namespace guest_reg;

namespace {

// Counts slot 0, which is never handed out, so 49 handles are usable.
constexpr unsigned XMS_HANDLES = 50;
constexpr uint16_t NO_UPPER_CHAIN = 0xffff;
constexpr uint32_t LOL_LINK_STATE = 0x89, LOL_UMB_START = 0x8c;
constexpr uint16_t STRATEGY_UPPER_ONLY = 0x40;
// The last byte a conventional side of a move may reach: FFFF:FFFF with A20 on.
constexpr uint32_t CONVENTIONAL_TOP = 0x10ffef;

enum : uint8_t {
    XMS_NOT_IMPLEMENTED = 0x80, XMS_NO_HMA = 0x90, XMS_OUT_OF_MEMORY = 0xa0, XMS_OUT_OF_HANDLES = 0xa1,
    XMS_INVALID_HANDLE = 0xa2, XMS_INVALID_SOURCE_HANDLE = 0xa3, XMS_INVALID_SOURCE_OFFSET = 0xa4,
    XMS_INVALID_DEST_HANDLE = 0xa5, XMS_INVALID_DEST_OFFSET = 0xa6, XMS_INVALID_LENGTH = 0xa7,
    XMS_BLOCK_NOT_LOCKED = 0xaa, XMS_BLOCK_LOCKED = 0xab, XMS_UMB_ONLY_SMALLER = 0xb0, XMS_UMB_NONE = 0xb1,
};

// The defaults describe a free slot, so assigning XmsBlock{} releases one. The size stays as
// requested, not rounded up to pages: a 5 KB block holds two pages, yet moves stop at byte 5120.
struct XmsBlock {
    uint32_t size = 0;     // KB
    int32_t mem = -1;      // first page of the chain; -1 for none (also for a zero-size block)
    uint8_t locks = 0;
    bool free = true;
};

class XMS final : public Module_base {
public:
    explicit XMS(Section* sec);
    ~XMS() override;

    XmsBlock blocks[XMS_HANDLES];
    bool umb_available = false;
    uint32_t entry = 0;   // far pointer of the entry
    bool enabled = false;

private:
    CallbackHook entry_hook_;
};

XMS* xms = nullptr;

uint32_t LinkStateAddress() { return DOS_LOL_SEG * 16u + LOL_LINK_STATE; }
uint32_t UmbStartAddress() { return DOS_LOL_SEG * 16u + LOL_UMB_START; }

bool ValidHandle(uint16_t h) { return h > 0 && h < XMS_HANDLES && !xms->blocks[h].free; }

// Treats the chain as one contiguous run from its first page. A zero-size block yields 0, which
// MoveSide never uses because it refuses every offset into such a block.
uint32_t BlockAddress(const XmsBlock& b) { return b.mem > 0 ? static_cast<uint32_t>(b.mem) * PAGE_SIZE : 0; }

void Fail(uint8_t code) {
    SetAX(0);
    SetBL(code);
}

// Not for calls that return data in BX: clearing BL would damage the address from Lock or the
// handle count from HandleInfo.
void Succeed() {
    SetAX(1);
    SetBL(0);
}

// Largest run and total free, in KB, from the first chain page up.
void QueryFree(uint32_t& largest, uint32_t& total) {
    largest = MEMORY_LargestFreeRun() * 4;
    total = MEMORY_FreePageCount() * 4;
}

void QueryFreeMemory() {
    uint32_t largest = 0, total = 0;
    QueryFree(largest, total);
    // The 16-bit query caps at 65535 KB instead of wrapping; function 88h reports the full 32-bit
    // values.
    SetAX(static_cast<uint16_t>(std::min<uint32_t>(largest, 0xffff)));
    SetDX(static_cast<uint16_t>(std::min<uint32_t>(total, 0xffff)));
    SetBL(total ? 0 : XMS_OUT_OF_MEMORY);
}

// Rounds up to 4 KB pages: 1 KB takes one page, 5 KB takes (5 + 3) / 4 = 2, and 0 takes none.
// Callers refuse sizes above 65535 first, so the sum cannot overflow.
uint32_t PagesFor(uint32_t kb) { return (kb + 3) / 4; }

// A size above 65535 KB is refused: cutting it to 16 bits would shrink or empty the block.
void Allocate(uint32_t kb) {
    if (kb > 0xffff) return Fail(XMS_OUT_OF_MEMORY);
    // The slot is found before pages are taken, so a full table leaves no chain without an owner.
    unsigned h = 1;
    while (h < XMS_HANDLES && !xms->blocks[h].free) ++h;
    if (h == XMS_HANDLES) return Fail(XMS_OUT_OF_HANDLES);
    int32_t mem = -1;
    if (kb) {
        mem = MEMORY_AllocChain(PagesFor(kb), true);
        if (mem <= 0) return Fail(XMS_OUT_OF_MEMORY);
    }
    xms->blocks[h] = {kb, mem, 0, false};
    SetAX(1);
    SetDX(static_cast<uint16_t>(h));
}

void FreeBlock(uint16_t h) {
    if (!ValidHandle(h)) return Fail(XMS_INVALID_HANDLE);
    XmsBlock& b = xms->blocks[h];
    // A locked block's address is still in use by its owner.
    if (b.locks) return Fail(XMS_BLOCK_LOCKED);
    if (b.mem > 0) MEMORY_FreeChain(b.mem);
    b = XmsBlock{};
    Succeed();
}

void Reallocate(uint16_t h, uint32_t kb) {
    if (!ValidHandle(h)) return Fail(XMS_INVALID_HANDLE);
    XmsBlock& b = xms->blocks[h];
    if (b.locks) return Fail(XMS_BLOCK_LOCKED);
    if (kb > 0xffff) {
        GFX_PrintLog("64MB memory limit!");
        return Fail(XMS_OUT_OF_MEMORY);
    }
    // Works on a copy, so a failed resize leaves the block's record as it was. Zero KB asks for
    // zero pages, and the record then returns to -1.
    int32_t mem = b.mem;
    if (!MEMORY_ResizeChain(mem, PagesFor(kb), true)) return Fail(XMS_OUT_OF_MEMORY);
    b.mem = kb ? mem : -1;
    b.size = kb;
    Succeed();
}

// One side of a move: the linear address, or an error code.
uint8_t MoveSide(uint16_t handle, uint32_t offset, uint32_t length, bool source, uint32_t& linear) {
    if (handle == 0) {
        // Handle 0 means the offset is a real-mode segment:offset pair: 12345678h gives 12340h +
        // 5678h = 179B8h. The end check below is done in 64 bits so that a huge length cannot wrap
        // past it.
        linear = (offset >> 16) * 16 + (offset & 0xffff);
        if (length && static_cast<uint64_t>(linear) + length - 1 > CONVENTIONAL_TOP) return XMS_INVALID_LENGTH;
        return 0;
    }
    if (!ValidHandle(handle)) return source ? XMS_INVALID_SOURCE_HANDLE : XMS_INVALID_DEST_HANDLE;
    const XmsBlock& b = xms->blocks[handle];
    const uint32_t bytes = b.size * 1024;
    if (offset >= bytes) return source ? XMS_INVALID_SOURCE_OFFSET : XMS_INVALID_DEST_OFFSET;
    // Subtracting is safe from underflow after the offset check, while offset + length could wrap
    // in 32 bits.
    if (length > bytes - offset) return XMS_INVALID_LENGTH;
    linear = BlockAddress(b) + offset;
    return 0;
}

void Move() {
    // The packet at DS:SI holds the length at +0, source handle at +4, source offset at +6,
    // destination handle at +10 and destination offset at +12. Both sides must pass before a byte
    // is copied, and a source error is reported first.
    const uint32_t block = guest_segs.base[SEG_DS] + SI();
    const uint32_t length = MEMORY_ReadDword(block);
    uint32_t from = 0, to = 0;
    uint8_t error = MoveSide(MEMORY_ReadWord(block + 4), MEMORY_ReadDword(block + 6), length, true, from);
    if (!error) error = MoveSide(MEMORY_ReadWord(block + 10), MEMORY_ReadDword(block + 12), length, false, to);
    if (error) return Fail(error);
    // Ascending bytes, so an overlapping move repeats its pattern as programs expect.
    MEMORY_CopyBytes(to, from, length);
    SetAX(1);
}

void Lock(uint16_t h) {
    if (!ValidHandle(h)) return Fail(XMS_INVALID_HANDLE);
    XmsBlock& b = xms->blocks[h];
    // The count stops at 255, since wrapping to 0 would make a locked block look unlocked to
    // FreeBlock and Reallocate.
    if (b.locks < 255) ++b.locks;
    const uint32_t address = BlockAddress(b);
    SetAX(1);
    SetDX(static_cast<uint16_t>(address >> 16));
    SetBX(static_cast<uint16_t>(address));
}

void Unlock(uint16_t h) {
    if (!ValidHandle(h)) return Fail(XMS_INVALID_HANDLE);
    XmsBlock& b = xms->blocks[h];
    if (!b.locks) return Fail(XMS_BLOCK_NOT_LOCKED);
    --b.locks;
    Succeed();
}

uint8_t FreeHandles() {
    uint8_t n = 0;
    for (unsigned h = 1; h < XMS_HANDLES; ++h) n += xms->blocks[h].free;
    return n;
}

void HandleInfo(uint16_t h, bool extended) {
    if (!ValidHandle(h)) return Fail(XMS_INVALID_HANDLE);
    const XmsBlock& b = xms->blocks[h];
    SetAX(1);
    SetBH(b.locks);
    if (extended) {
        SetCX(FreeHandles());
        guest_regs.edx = b.size;
    } else {
        SetBL(FreeHandles());
        SetDX(static_cast<uint16_t>(b.size));
    }
}

// Borrows the DOS allocator: the upper chain is linked and the strategy switched for one
// allocation, then both are put back on success and failure alike, so the program's own DOS
// allocations behave as before. After a failure DX carries the paragraph count the allocator left,
// and zero selects the "none" code.
void RequestUmb() {
    if (!xms->umb_available) return Fail(XMS_NOT_IMPLEMENTED);
    if (MEMORY_ReadWord(UmbStartAddress()) == NO_UPPER_CHAIN) {
        Fail(XMS_UMB_NONE);
        SetDX(0);
        return;
    }
    const uint8_t link = MEMORY_ReadByte(LinkStateAddress()) & 1;
    const uint16_t strategy = DOS_GetAllocStrategy();
    if (!link) DOS_LinkUpperChain(1);
    DOS_SetAllocStrategy(STRATEGY_UPPER_ONLY);
    uint16_t segment = 0, paragraphs = DX();
    if (DOS_AllocBlock(&segment, &paragraphs)) {
        SetAX(1);
        SetBX(segment);
    } else {
        Fail(paragraphs ? XMS_UMB_ONLY_SMALLER : XMS_UMB_NONE);
        SetDX(paragraphs);
    }
    if (!link) DOS_LinkUpperChain(0);
    DOS_SetAllocStrategy(strategy);
}

void ReleaseUmb() {
    if (!xms->umb_available) return Fail(XMS_NOT_IMPLEMENTED);
    if (MEMORY_ReadWord(UmbStartAddress()) != NO_UPPER_CHAIN && DOS_FreeBlock(DX())) return SetAX(1);
    Fail(XMS_UMB_NONE);
}

void SetA20(bool on) {
    // Read-modify-write, because only bit 1 is the A20 gate and the port's other bits must
    // survive.
    const uint8_t port = IO_ReadByte(0x92);
    IO_WriteByte(0x92, on ? (port | 2) : (port & ~2u));
    Succeed();
}

bool Int2fHandler() {
    if (AX() == 0x4300) {
        SetAL(0x80);
        return true;
    }
    if (AX() == 0x4310) {
        guest_segs.selector[SEG_ES] = xms->entry >> 16;
        // The cached base has to follow the selector, as memory accesses such as the one in Move
        // use the base.
        guest_segs.base[SEG_ES] = (xms->entry >> 16) << 4;
        SetBX(static_cast<uint16_t>(xms->entry));
        return true;
    }
    return false;
}

XMS::XMS(Section* sec) : Module_base(sec) {
    auto* prop = static_cast<Section_prop*>(sec);
    enabled = prop->BoolOf("xms");
    if (!enabled) return;
    BIOS_NoteMemoryManager(true);
    DOS_AddInt2fHandler(Int2fHandler);
    const uint16_t segment = DOS_AllocPrivate(1);
    entry_hook_.InstallAt(XMS_EntryHandler, STUB_HOOKABLE_FAR, segment * 16u, "XMS Handler");
    // Names the stub's linear address with offset 10h instead of 0: for segment D000h the entry is
    // CFFF:0010, and CFFF0h + 10h = D0000h.
    entry = static_cast<uint32_t>(segment - 1) << 16 | 0x10;
    blocks[0].free = false;
    umb_available = prop->BoolOf("umb");
    DOS_BuildUpperChain(umb_available, prop->BoolOf("ems"));
}

XMS::~XMS() {
    // Puts back the marker that RequestUmb and ReleaseUmb read as no upper chain.
    MM_PhysicalStore<uint16_t>(UmbStartAddress(), NO_UPPER_CHAIN);
    if (umb_available) {
        MM_PhysicalStore<uint8_t>(LinkStateAddress(), 0);
        umb_available = false;
    }
    if (!enabled) return;
    BIOS_NoteMemoryManager(false);
    DOS_RemoveInt2fHandler(Int2fHandler);
    // Locks are ignored here, so blocks still held by a program give their pages back too.
    for (unsigned h = 1; h < XMS_HANDLES; ++h)
        if (!blocks[h].free && blocks[h].mem > 0) MEMORY_FreeChain(blocks[h].mem);
}

void XMS_Teardown(Section*) {
    delete xms;
    xms = nullptr;
}

}  // namespace

uintptr_t XMS_EntryHandler() {
    if (!xms) return 0;
    switch (AH()) {
    case 0x00:
        SetAX(0x0300);
        SetBX(0x0301);
        // DX = 0 reports no high memory area, in line with functions 01h and 02h failing.
        SetDX(0);
        break;
    case 0x01: case 0x02: Fail(XMS_NO_HMA); break;
    case 0x03: case 0x05: SetA20(true); break;
    case 0x04: case 0x06: SetA20(false); break;
    case 0x07:
        SetAX((IO_ReadByte(0x92) >> 1) & 1);
        SetBL(0);
        break;
    case 0x08: QueryFreeMemory(); break;
    case 0x09: Allocate(DX()); break;
    case 0x0a: FreeBlock(DX()); break;
    case 0x0b: Move(); break;
    case 0x0c: Lock(DX()); break;
    case 0x0d: Unlock(DX()); break;
    case 0x0e: HandleInfo(DX(), false); break;
    case 0x0f: Reallocate(DX(), BX()); break;
    case 0x10: RequestUmb(); break;
    case 0x11: ReleaseUmb(); break;
    case 0x88: {
        uint32_t largest = 0, total = 0;
        QueryFree(largest, total);
        guest_regs.eax = largest;
        guest_regs.edx = total;
        // Highest physical address: 4096 pages give 1000000h - 1 = FFFFFFh.
        guest_regs.ecx = MEMORY_PageCount() * PAGE_SIZE - 1;
        SetBL(total ? 0 : XMS_OUT_OF_MEMORY);
        break;
    }
    case 0x89: Allocate(guest_regs.edx); break;
    case 0x8e: HandleInfo(DX(), true); break;
    case 0x8f: Reallocate(DX(), guest_regs.ebx); break;
    default: Fail(XMS_NOT_IMPLEMENTED); break;
    }
    return 0;
}

void XMS_Create(Section* sec) {
    // The old instance goes first, so its chains and INT 2Fh handler are released before the new
    // one registers.
    delete xms;
    xms = new XMS(sec);
    sec->AddDestroyFunction(XMS_Teardown, true);
}
