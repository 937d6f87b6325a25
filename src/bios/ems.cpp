/*
 * Answers INT 67h and shows 16 KB pages of expanded memory in the guest's low memory. A handle
 * owns a chain of 4 KB pages; frame and segment entries record which handle page stands where, and
 * MapPages turns one entry into four low-map settings. The interrupt handler calls a dispatcher
 * whose status byte goes to AH, while other results are put straight into guest registers or guest
 * memory. Entries change first and are mapped afterwards, and an entry must be cleared before the
 * chain pages it shows are freed. Helpers need the global manager pointer set.
 */
#include "bios/ems.h"

#include <algorithm>
#include <cstring>

#include "bios/bios.h"
#include "bios/mm_physical.h"
#include "bios/vcpi.h"
#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_devices.h"
#include "frontend/log.h"
#include "machine/callback.h"
#include "machine/config.h"
#include "machine/module.h"
#include "machine/runloop.h"
#include "processor/cpu.h"
#include "processor/guest_reg_access.h"
#include "processor/paging.h"

using namespace guest_reg;

namespace {

constexpr unsigned EMS_HANDLES = 200;
// The same 0xffff marks an unmapped entry and, as a page count, a free handle slot. As a handle
// number it fails Allocated(), because it is not below EMS_HANDLES.
constexpr uint16_t NULL_HANDLE = 0xffff, NULL_PAGE = 0xffff;
constexpr uint16_t FRAME_SEGMENT = 0xe000;
constexpr unsigned FRAME_PAGES = 4;
constexpr unsigned SUBPAGES = 4;                   // 4 KB pages per 16 KB EMS page
constexpr uint32_t EMS_PAGE_BYTES = 16384;
constexpr unsigned SYSTEM_PAGES = 8;               // EMS pages of the system handle
constexpr uint16_t NO_UPPER_CHAIN = 0xffff;
constexpr uint32_t LOL_UMB_START = 0x8c;
constexpr uint32_t MOVE_LIMIT = 0x100000;          // LIM 4.0: at most 1 MB per move
constexpr uint32_t CONVENTIONAL_TOP = 0x10ffef;    // last byte of a conventional region

enum : uint8_t {
    EMM_OK = 0x00, EMM_INVALID_HANDLE = 0x83, EMM_FUNC_NOSUP = 0x84, EMM_OUT_OF_HANDLES = 0x85,
    EMM_OUT_OF_PHYS = 0x88, EMM_ZERO_PAGES = 0x89, EMM_LOG_OUT_RANGE = 0x8a, EMM_ILL_PHYS = 0x8b,
    EMM_PAGE_MAP_SAVED = 0x8d, EMM_NO_SAVED_PAGE_MAP = 0x8e, EMM_INVALID_SUB = 0x8f,
    EMM_OFFSET_TOO_BIG = 0x95, EMM_LENGTH_TOO_BIG = 0x96, EMM_WRAP = 0xa2, EMM_NOT_FOUND = 0xa0,
};

// A default-made entry is the unmapped state, so assigning {} unmaps; MapPages must follow for the
// guest to see the change.
struct EmsMapping {
    uint16_t handle = NULL_HANDLE;
    uint16_t page = NULL_PAGE;
};

// A slot is free only when pages is NULL_HANDLE. Zero pages is a valid allocated state, in which
// mem is 0 because there is no chain.
struct EmsHandle {
    uint16_t pages = NULL_HANDLE;   // NULL_HANDLE: free
    int32_t mem = 0;
    char name[8] = {};
    bool saved = false;
    EmsMapping saved_map[FRAME_PAGES];
};

// The 32 bytes that hold the device name and the INT 67h stub, kept for the whole run.
uint16_t device_header_segment = 0;
uint16_t import_segment = 0;

class device_EMM final : public DOS_Device {
public:
    device_EMM() { SetName("EMMXXXX0"); }
    bool Read(uint8_t*, uint16_t*) override { return false; }
    bool Write(const uint8_t*, uint16_t*) override { return false; }
    bool Seek(uint32_t*, uint32_t) override { return false; }
    bool Close() override { return false; }
    uint16_t DeviceInfo() override { return 0xc080; }
    bool IsOpened() const override { return true; }
    bool IoctlRead(uint32_t buffer, uint16_t size, uint16_t* retcode) override;
    bool IoctlWrite(uint32_t, uint16_t, uint16_t*) override { return true; }
};

class EMS final : public Module_base {
public:
    explicit EMS(Section* sec);
    ~EMS() override;

    EmsHandle handles[EMS_HANDLES];
    EmsMapping frame[FRAME_PAGES];
    // SegmentEntry hands out only 28h-2Bh (A000h-AFFFh) and 34h-37h (D000h-DFFFh). Segments from
    // E000h to EFFFh are kept in frame instead, so no segment has two entries.
    EmsMapping segments[0x40];   // by segment / 400h
    bool enabled = false;

private:
    CallbackHook int4b_;
    CallbackHook int67_;
    uint32_t old_int67_ = 0;
    device_EMM* device_ = nullptr;
};

// Assigned after the constructor returns, so the constructor works on its own members and must not
// call helpers that go through this pointer. Teardown clears it only after the delete, because the
// destructor's RestoreMappings still reads it.
EMS* ems = nullptr;

uint32_t Linear(uint16_t segment, uint16_t offset) { return static_cast<uint32_t>(segment) * 16 + offset; }
uint32_t DsSi() { return guest_segs.base[SEG_DS] + SI(); }
uint32_t EsDi() { return guest_segs.base[SEG_ES] + DI(); }

// The range test comes first, so a handle number from the guest never indexes past the table.
// Handle 0 counts as allocated too.
bool Allocated(uint16_t h) { return h < EMS_HANDLES && ems->handles[h].pages != NULL_HANDLE; }
uint32_t FreeEmsPages() { return MEMORY_FreePageCount() / SUBPAGES; }

bool UpperChainExists() { return MEMORY_ReadWord(DOS_LOL_SEG * 16u + LOL_UMB_START) != NO_UPPER_CHAIN; }

// The four linear pages at a segment, to the handle's page or back to themselves.
void MapPages(uint16_t segment, const EmsMapping& m) {
    // A segment counts 16-byte units, so dropping 8 bits gives the 4 KB page number: E400h becomes
    // E4h, and the loops set E4h to E7h.
    const uint32_t first = segment >> 8;
    if (m.handle == NULL_HANDLE) {
        for (uint32_t i = 0; i < SUBPAGES; ++i) PAGING_SetLowMap(first + i, first + i);
    } else {
        // The chain is counted in 4 KB pages: EMS page 3 starts at chain position 12.
        int32_t page = MEMORY_ChainAt(ems->handles[m.handle].mem, m.page * SUBPAGES);
        // If the chain ends early, the remaining pages map back to themselves.
        for (uint32_t i = 0; i < SUBPAGES; ++i, page = MEMORY_ChainNext(page))
            PAGING_SetLowMap(first + i, page > 0 ? static_cast<uint32_t>(page) : first + i);
    }
    PAGING_FlushLinked();
}

// Segments that take mappings: the frame, and A000h-AFFFh and D000h-DFFFh on 16 KB boundaries
// (an unaligned segment would map over the BIOS at F000h), D000h-DFFFh only without upper memory.
EmsMapping* SegmentEntry(uint16_t segment) {
    if (segment & 0x3ff) return nullptr;
    // E800h gives (E800h - E000h) >> 10 = 2, the third frame page.
    if (segment >= FRAME_SEGMENT && segment < FRAME_SEGMENT + 0x1000) return &ems->frame[(segment - FRAME_SEGMENT) >> 10];
    if ((segment >= 0xa000 && segment < 0xb000) || (segment >= 0xd000 && segment < 0xe000 && !UpperChainExists()))
        return &ems->segments[segment >> 10];
    return nullptr;
}

// An unmap request, page FFFFh, is accepted without looking at the handle. Otherwise both handle
// and page are checked before the entry is touched, so a refused request leaves the old mapping in
// place.
uint8_t MapAt(EmsMapping* entry, uint16_t segment, uint16_t handle, uint16_t page) {
    if (page == NULL_PAGE) {
        *entry = {};
    } else {
        if (!Allocated(handle)) return EMM_INVALID_HANDLE;
        if (page >= ems->handles[handle].pages) return EMM_LOG_OUT_RANGE;
        *entry = {handle, page};
    }
    MapPages(segment, *entry);
    return EMM_OK;
}

uint8_t MapFrame(uint8_t phys, uint16_t page, uint16_t handle) {
    if (phys >= FRAME_PAGES) return EMM_ILL_PHYS;
    return MapAt(&ems->frame[phys], static_cast<uint16_t>(FRAME_SEGMENT + phys * 0x400), handle, page);
}

uint8_t MapSegment(uint16_t segment, uint16_t page, uint16_t handle) {
    EmsMapping* entry = SegmentEntry(segment);
    if (!entry) return EMM_ILL_PHYS;
    return MapAt(entry, segment, handle, page);
}

// Puts the mappable entries back into the low map after frame or segments were written directly.
// Empty entries matter as well: they return their four pages to the identity map.
void RestoreMappings() {
    for (uint16_t i = 0; i < 0x40; ++i) {
        const uint16_t segment = static_cast<uint16_t>(i << 10);
        if ((segment >= 0xa000 && segment < 0xb000) || (segment >= 0xd000 && segment < 0xe000))
            MapPages(segment, ems->segments[i]);
    }
    for (unsigned p = 0; p < FRAME_PAGES; ++p) MapPages(static_cast<uint16_t>(FRAME_SEGMENT + p * 0x400), ems->frame[p]);
}

// Before a handle lets pages go: every entry showing one of its pages from `first` on is unmapped.
void UnmapFrom(uint16_t handle, uint16_t first) {
    auto drop = [&](EmsMapping& m, uint16_t segment) {
        if (m.handle != handle || m.page < first) return;
        m = {};
        MapPages(segment, m);
    };
    for (unsigned p = 0; p < FRAME_PAGES; ++p) drop(ems->frame[p], static_cast<uint16_t>(FRAME_SEGMENT + p * 0x400));
    for (uint16_t i = 0; i < 0x40; ++i) drop(ems->segments[i], static_cast<uint16_t>(i << 10));
}

// The slot is filled in last, so each failure return leaves the table as it was. INT 67h function
// 43h refuses zero pages, 5Ah allows them.
uint8_t AllocatePages(uint16_t pages, bool allow_zero, uint16_t& out) {
    if (!pages && !allow_zero) return EMM_ZERO_PAGES;
    if (pages > FreeEmsPages()) return EMM_OUT_OF_PHYS;
    // The search starts at 1, since slot 0 is the system handle set up by the constructor.
    uint16_t h = 1;
    while (h < EMS_HANDLES && ems->handles[h].pages != NULL_HANDLE) ++h;
    if (h == EMS_HANDLES) return EMM_OUT_OF_HANDLES;
    int32_t mem = 0;
    if (pages) {
        mem = MEMORY_AllocChain(pages * SUBPAGES, false);
        if (mem <= 0) return EMM_OUT_OF_PHYS;
    }
    EmsHandle& e = ems->handles[h];
    // Clears name and saved map of the slot's last owner; pages is set afterwards, because a fresh
    // EmsHandle is marked free.
    e = EmsHandle{};
    e.pages = pages;
    e.mem = mem;
    out = h;
    return EMM_OK;
}

uint8_t ReleaseHandle(uint16_t h) {
    if (!Allocated(h)) return EMM_INVALID_HANDLE;
    // The entries go first; with the chain freed before this, the guest would still see pages that
    // the allocator may give to another owner.
    UnmapFrom(h, 0);
    EmsHandle& e = ems->handles[h];
    if (e.mem > 0) MEMORY_FreeChain(e.mem);
    e = EmsHandle{};
    if (h == 0) e.pages = 0;   // the system handle stays allocated
    return EMM_OK;
}

uint8_t Reallocate(uint16_t h, uint16_t pages) {
    if (!Allocated(h)) return EMM_INVALID_HANDLE;
    EmsHandle& e = ems->handles[h];
    if (pages < e.pages) UnmapFrom(h, pages);
    int32_t mem = e.mem;
    if (!MEMORY_ResizeChain(mem, pages * SUBPAGES, false)) return EMM_OUT_OF_PHYS;
    // The handle's fields are written only after the resize succeeds. For zero pages mem becomes
    // 0, the mark of a handle without a chain.
    e.mem = pages ? mem : 0;
    e.pages = pages;
    return EMM_OK;
}

// Saves the four frame entries only, not those for A000h or D000h segments. A second save under
// the same handle is refused until a restore uses up the first.
uint8_t SavePageMap(uint16_t h) {
    if (h >= EMS_HANDLES || (h != 0 && ems->handles[h].pages == NULL_HANDLE)) return EMM_INVALID_HANDLE;
    EmsHandle& e = ems->handles[h];
    if (e.saved) return EMM_PAGE_MAP_SAVED;
    std::copy(std::begin(ems->frame), std::end(ems->frame), e.saved_map);
    e.saved = true;
    return EMM_OK;
}

uint8_t RestorePageMap(uint16_t h) {
    if (h >= EMS_HANDLES || (h != 0 && ems->handles[h].pages == NULL_HANDLE)) return EMM_INVALID_HANDLE;
    EmsHandle& e = ems->handles[h];
    if (!e.saved) return EMM_NO_SAVED_PAGE_MAP;
    e.saved = false;
    std::copy(std::begin(e.saved_map), std::end(e.saved_map), ems->frame);
    RestoreMappings();
    return EMM_OK;
}

// Four bytes per frame page, handle then page, 16 in all, which is the size subfunction 03h
// reports. Unmapped entries are written as FFFFh, FFFFh.
void WriteFrameMap(uint32_t to) {
    for (unsigned p = 0; p < FRAME_PAGES; ++p) {
        MEMORY_WriteWord(to + p * 4, ems->frame[p].handle);
        MEMORY_WriteWord(to + p * 4 + 2, ems->frame[p].page);
    }
}

// A loaded map names only pages that exist; anything else is shown unmapped.
void ReadFrameMap(uint32_t from) {
    for (unsigned p = 0; p < FRAME_PAGES; ++p) {
        EmsMapping m{MEMORY_ReadWord(from + p * 4), MEMORY_ReadWord(from + p * 4 + 2)};
        // FFFFh as handle fails Allocated(), so an entry saved as unmapped comes back unmapped.
        if (!Allocated(m.handle) || m.page >= ems->handles[m.handle].pages) m = {};
        ems->frame[p] = m;
    }
    RestoreMappings();
}

uint8_t PageMapFunctions() {
    switch (AL()) {
    case 0x00: WriteFrameMap(EsDi()); return EMM_OK;
    case 0x01: ReadFrameMap(DsSi()); return EMM_OK;
    case 0x02:
        WriteFrameMap(EsDi());
        ReadFrameMap(DsSi());
        return EMM_OK;
    case 0x03: SetAL(FRAME_PAGES * 4); return EMM_OK;
    default: return EMM_INVALID_SUB;
    }
}

uint8_t PartialPageMap() {
    switch (AL()) {
    case 0x00: {
        uint32_t from = DsSi(), to = EsDi();
        // The list at DS:SI is a count word followed by segments. The output repeats the count,
        // then holds 6 bytes per segment: segment, handle, page.
        const uint16_t count = MEMORY_ReadWord(from);
        MEMORY_WriteWord(to, count);
        from += 2;
        to += 2;
        for (uint16_t i = 0; i < count; ++i, from += 2, to += 6) {
            const uint16_t segment = MEMORY_ReadWord(from);
            const EmsMapping* entry = SegmentEntry(segment);
            if (!entry) return EMM_ILL_PHYS;
            MEMORY_WriteWord(to, segment);
            MEMORY_WriteWord(to + 2, entry->handle);
            MEMORY_WriteWord(to + 4, entry->page);
        }
        return EMM_OK;
    }
    case 0x01: {
        uint32_t from = DsSi();
        const uint16_t count = MEMORY_ReadWord(from);
        from += 2;
        for (uint16_t i = 0; i < count; ++i, from += 6) {
            EmsMapping* entry = SegmentEntry(MEMORY_ReadWord(from));
            if (!entry) return EMM_ILL_PHYS;
            EmsMapping m{MEMORY_ReadWord(from + 2), MEMORY_ReadWord(from + 4)};
            if (!Allocated(m.handle) || m.page >= ems->handles[m.handle].pages) m = {};
            *entry = m;
        }
        RestoreMappings();
        return EMM_OK;
    }
    // Two bytes of count plus 6 per segment: BX = 4 gives 26.
    case 0x02: SetAL(static_cast<uint8_t>(BX() * 6 + 2)); return EMM_OK;
    default: return EMM_FUNC_NOSUP;
    }
}

uint8_t MapMultiple() {
    if (AL() > 1) return EMM_INVALID_SUB;
    uint32_t list = DsSi();
    for (uint16_t i = 0; i < CX(); ++i, list += 4) {
        const uint16_t page = MEMORY_ReadWord(list), where = MEMORY_ReadWord(list + 2);
        // A value over FFh is refused before the cast; 0100h would otherwise narrow to 0 and map
        // the first frame page.
        const uint8_t result = AL() == 0 ? (where > 0xff ? static_cast<uint8_t>(EMM_ILL_PHYS) : MapFrame(static_cast<uint8_t>(where), page, DX()))
                                         : MapSegment(where, page, DX());
        // Stops at the first failure; the pairs before it stay mapped.
        if (result) return result;
    }
    return EMM_OK;
}

uint8_t HandleName() {
    const uint16_t h = DX();
    if (AL() > 1) return EMM_INVALID_SUB;
    if (!Allocated(h)) return EMM_INVALID_HANDLE;
    if (AL() == 0) MEMORY_CopyFromHost(EsDi(), ems->handles[h].name, 8);
    else MEMORY_CopyToHost(DsSi(), ems->handles[h].name, 8);
    return EMM_OK;
}

uint8_t HandleDirectory() {
    switch (AL()) {
    case 0x00: {
        uint32_t to = EsDi();
        uint8_t count = 0;
        for (uint16_t h = 0; h < EMS_HANDLES; ++h) {
            if (!Allocated(h)) continue;
            MEMORY_WriteWord(to, h);
            MEMORY_CopyFromHost(to + 2, ems->handles[h].name, 8);
            to += 10;
            ++count;
        }
        SetAL(count);
        return EMM_OK;
    }
    case 0x01: {
        // The ninth byte stays 0, so strcmp ends even when all 8 name bytes are in use.
        char name[9] = {};
        MEMORY_CopyToHost(DsSi(), name, 8);
        for (uint16_t h = 0; h < EMS_HANDLES; ++h) {
            if (!Allocated(h)) continue;
            char own[9] = {};
            std::memcpy(own, ems->handles[h].name, 8);
            if (std::strcmp(own, name) == 0) {
                SetDX(h);
                return EMM_OK;
            }
        }
        return EMM_NOT_FOUND;
    }
    case 0x02: SetBX(EMS_HANDLES); return EMM_OK;
    default: return EMM_INVALID_SUB;
    }
}

// One side of a move or exchange: a conventional address, or a handle's chain and position.
struct Region {
    bool expanded = false;
    uint32_t linear = 0;   // conventional
    int32_t page = 0;      // expanded: current chain page
    uint32_t offset = 0;   // expanded: offset inside it
};

// The descriptor takes 7 bytes: type, handle, offset, then segment or EMS page. Any nonzero type
// means expanded memory.
uint8_t ReadRegion(uint32_t at, uint32_t length, Region& r) {
    const uint8_t type = MEMORY_ReadByte(at);
    const uint16_t handle = MEMORY_ReadWord(at + 1), offset = MEMORY_ReadWord(at + 3), where = MEMORY_ReadWord(at + 5);
    if (type == 0) {
        r.linear = Linear(where, offset);
        // Tests the last byte, not the one past it. Zero length touches no byte and passes.
        if (length && static_cast<uint64_t>(r.linear) + length - 1 > CONVENTIONAL_TOP) return EMM_WRAP;
        return EMM_OK;
    }
    if (!Allocated(handle)) return EMM_INVALID_HANDLE;
    if (offset >= EMS_PAGE_BYTES) return EMM_OFFSET_TOO_BIG;
    // The region may run over page borders: page 2, offset 1000h and length 2000h end at 32768 +
    // 4096 + 8192 = 45056, which fits a handle of 3 pages (49152).
    const uint64_t end = static_cast<uint64_t>(where) * EMS_PAGE_BYTES + offset + length;
    if (end > static_cast<uint64_t>(ems->handles[handle].pages) * EMS_PAGE_BYTES) return EMM_LOG_OUT_RANGE;
    r.expanded = true;
    // Offset 1234h on page 2 splits into chain position 2 * 4 + 1 = 9 and offset 234h in that 4 KB
    // page.
    r.page = MEMORY_ChainAt(ems->handles[handle].mem, where * SUBPAGES + offset / PAGE_SIZE);
    r.offset = offset & (PAGE_SIZE - 1);
    return EMM_OK;
}

// Copies between a region's current piece and a host buffer; only chain pages that exist.
void Transfer(const Region& r, uint8_t* buffer, uint32_t length, bool to_guest) {
    if (!r.expanded) {
        if (to_guest) MEMORY_CopyFromHost(r.linear, buffer, length);
        else MEMORY_CopyToHost(r.linear, buffer, length);
        return;
    }
    // Works on copies, because an exchange uses the same position twice before Advance moves it.
    int32_t page = r.page;
    uint32_t offset = r.offset, done = 0;
    while (done < length && page > 0) {
        // A full piece at offset 234h takes DCCh bytes from this page and 234h from the next.
        const uint32_t n = std::min(length - done, PAGE_SIZE - offset);
        const uint32_t address = static_cast<uint32_t>(page) * PAGE_SIZE + offset;
        if (to_guest) MEMORY_CopyFromHost(address, buffer + done, n);
        else MEMORY_CopyToHost(address, buffer + done, n);
        done += n;
        offset = 0;
        page = MEMORY_ChainNext(page);
    }
}

// Moves exactly one chain page and keeps the offset, which is right because each piece but the
// last is a full 4096 bytes.
void Advance(Region& r, uint32_t length) {
    if (r.expanded) r.page = MEMORY_ChainNext(r.page);
    else r.linear += length;
}

// In pieces of at most 4 KB, each read before it is written, as overlapping regions expect.
uint8_t MoveRegion() {
    if (AL() > 1) return EMM_FUNC_NOSUP;
    const bool exchange = AL() == 1;
    const uint32_t block = DsSi();
    const uint32_t length = MEMORY_ReadDword(block);
    if (length > MOVE_LIMIT) return EMM_LENGTH_TOO_BIG;
    Region from, to;
    uint8_t result = ReadRegion(block + 4, length, from);
    // Each side's descriptor follows the length dword: bytes 4 to 10 and 11 to 17. Both are
    // checked before a byte is copied, so a refused move changes nothing.
    if (!result) result = ReadRegion(block + 11, length, to);
    if (result) return result;
    uint8_t source[PAGE_SIZE], dest[PAGE_SIZE];
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min<uint32_t>(length - done, PAGE_SIZE);
        Transfer(from, source, n, false);
        if (exchange) {
            // The target is read before either side is written, since source and dest each hold
            // one side.
            Transfer(to, dest, n, false);
            Transfer(from, dest, n, true);
        }
        Transfer(to, source, n, true);
        Advance(from, n);
        Advance(to, n);
        done += n;
    }
    return EMM_OK;
}

uint8_t Int67() {
    switch (AH()) {
    case 0x40: return EMM_OK;
    case 0x41: SetBX(FRAME_SEGMENT); return EMM_OK;
    case 0x42: {
        const uint32_t free_pages = MEMORY_FreePageCount();
        SetDX(static_cast<uint16_t>(MEMORY_PageCount() / SUBPAGES));
        // 20000h free pages would be 8000h EMS pages, so the answer is capped at 7FFFh from there
        // on.
        SetBX(free_pages >= 0x20000 ? 0x7fff : static_cast<uint16_t>(free_pages / SUBPAGES));
        return EMM_OK;
    }
    case 0x43:
    case 0x5a: {
        if (AH() == 0x5a && AL() > 1) return EMM_INVALID_SUB;
        uint16_t h = 0;
        const uint8_t result = AllocatePages(BX(), AH() == 0x5a, h);
        if (!result) SetDX(h);
        return result;
    }
    case 0x44: return MapFrame(AL(), BX(), DX());
    case 0x45: return ReleaseHandle(DX());
    case 0x46: SetAL(0x40); return EMM_OK;
    case 0x47: return SavePageMap(DX());
    case 0x48: return RestorePageMap(DX());
    case 0x4b: {
        uint16_t n = 0;
        for (uint16_t h = 0; h < EMS_HANDLES; ++h) n += Allocated(h);
        SetBX(n);
        return EMM_OK;
    }
    case 0x4c:
        if (!Allocated(DX())) return EMM_INVALID_HANDLE;
        SetBX(ems->handles[DX()].pages);
        return EMM_OK;
    case 0x4d: {
        uint32_t to = EsDi();
        uint16_t n = 0;
        for (uint16_t h = 0; h < EMS_HANDLES; ++h) {
            if (!Allocated(h)) continue;
            MEMORY_WriteWord(to, h);
            MEMORY_WriteWord(to + 2, ems->handles[h].pages);
            to += 4;
            ++n;
        }
        SetBX(n);
        return EMM_OK;
    }
    case 0x4e: return PageMapFunctions();
    case 0x4f: return PartialPageMap();
    case 0x50: return MapMultiple();
    case 0x51: return Reallocate(DX(), BX());
    case 0x53: return HandleName();
    case 0x54: return HandleDirectory();
    case 0x57: return MoveRegion();
    case 0xde: return VCPI_Int67();
    case 0x58:
        // Only AL = 0 writes the table, four bytes per frame page in rising segment order; the
        // count in CX is returned either way.
        if (AL() == 0) {
            const uint32_t to = EsDi();
            for (unsigned p = 0; p < FRAME_PAGES; ++p) {
                MEMORY_WriteWord(to + p * 4, static_cast<uint16_t>(FRAME_SEGMENT + p * 0x400));
                MEMORY_WriteWord(to + p * 4 + 2, static_cast<uint16_t>(p));
            }
        }
        SetCX(FRAME_PAGES);
        return EMM_OK;
    default: return EMM_FUNC_NOSUP;
    }
}

uintptr_t Int4bHandler() {
    if (AH() == 0x81) {
        // The carry flag is set in the stacked flags, because the return from interrupt reloads
        // the flags from there.
        CALLBACK_SetStackedCF(true);
        SetAX(1);
    }
    return 0;
}

bool device_EMM::IoctlRead(uint32_t buffer, uint16_t size, uint16_t* retcode) {
    // The first byte of the guest's buffer selects the request, and the answer overwrites it; size
    // must match the answer's length exactly.
    switch (MEMORY_ReadByte(buffer)) {
    case 0x00:
        if (size != 6) return false;
        MEMORY_WriteWord(buffer, 0x0023);
        MEMORY_WriteDword(buffer + 2, 0);
        *retcode = 6;
        return true;
    case 0x01: {
        if (size != 6) return false;
        if (!import_segment) import_segment = DOS_AllocPrivate(32);
        const uint32_t s = Linear(import_segment, 0);
        for (uint32_t i = 0; i < 32 * 16; ++i) MEMORY_WriteByte(s + i, 0);
        MEMORY_WriteWord(s, 4);
        MEMORY_WriteWord(s + 2, 0x019d);
        MEMORY_WriteWord(s + 4, 1);
        MEMORY_WriteDword(s + 6, 0);
        // Records of {byte, byte, word, byte, byte}: 56 unused, then the four frame pages.
        auto record = [](uint32_t r, uint8_t a, uint16_t w, uint8_t c, uint8_t d) {
            MEMORY_WriteByte(r, a);
            MEMORY_WriteByte(r + 1, 0xff);
            MEMORY_WriteWord(r + 2, w);
            MEMORY_WriteByte(r + 4, c);
            MEMORY_WriteByte(r + 5, d);
        };
        // 56 records of 6 bytes from 0Ah end at 0Ah + 150h = 15Ah, where the four frame records
        // begin.
        for (unsigned i = 0; i < 56; ++i) record(s + 0x0a + i * 6, 0x00, 0xffff, 0xff, 0xaa);
        for (unsigned i = 0; i < 4; ++i) record(s + 0x15a + i * 6, 0x03, 0x7fff, static_cast<uint8_t>(i), 0x00);
        MEMORY_WriteByte(s + 0x18a, 0x74);
        MEMORY_WriteByte(s + 0x18b, 0x00);
        MEMORY_WriteByte(s + 0x18c, 0x01);
        MEMORY_WriteWord(s + 0x18d, 0);
        MEMORY_WriteDword(s + 0x18f, 0);
        MEMORY_WriteDword(s + 0x193, 0);
        const EmsHandle& system = ems->handles[0];
        if (system.pages != NULL_HANDLE && system.mem > 0) {
            // Rounded up to groups of four EMS pages: 8 pages give (8 + 3) / 4 = 2.
            MEMORY_WriteWord(s + 0x197, static_cast<uint16_t>((system.pages + 3) / 4));
            MEMORY_WriteDword(s + 0x199, static_cast<uint32_t>(system.mem) * PAGE_SIZE);
        } else {
            MEMORY_WriteWord(s + 0x197, 1);
            MEMORY_WriteDword(s + 0x199, 0x110000);
        }
        MEMORY_WriteDword(buffer, s);
        MEMORY_WriteWord(buffer + 4, 1);
        *retcode = 6;
        return true;
    }
    case 0x02:
        if (size != 2) return false;
        MEMORY_WriteByte(buffer, 0x04);
        MEMORY_WriteByte(buffer + 1, 0x00);
        *retcode = 2;
        return true;
    default: return false;
    }
}

EMS::EMS(Section* sec) : Module_base(sec) {
    int4b_.Install(Int4bHandler, STUB_INT_RET, "Int 4b vdma");
    int4b_.HookRealVector(0x4b);
    auto* prop = static_cast<Section_prop*>(sec);
    if (!prop->BoolOf("ems")) return;
    if (machine_kind == MK_PCJR) {
        GFX_PrintLog("EMS disabled for PCJr machine");
        return;
    }
    enabled = true;
    BIOS_NoteMemoryManager(true);
    // Kept across module restarts until EMS_ResetProcessState clears the segment number.
    if (!device_header_segment) device_header_segment = DOS_AllocPrivate(2);
    const uint32_t header = Linear(device_header_segment, 0);
    // Offset 0Ah is where programs look for the name. The stub is placed at offset 4 and must end
    // before it.
    MEMORY_CopyFromHost(header + 0x0a, "EMMXXXX0", 9);
    int67_.InstallAt(EMS_Int67Handler, STUB_INT_RET, header + 0x04, "Int 67 ems");
    // The former vector is read before it is overwritten; the destructor puts it back.
    old_int67_ = MEMORY_ReadDword(0x67 * 4);
    MEMORY_WriteDword(0x67 * 4, static_cast<uint32_t>(device_header_segment) << 16 | 0x04);
    device_ = new device_EMM;
    DOS_RegisterDevice(device_);
    // The system handle's memory is one run, so the structures kept in it are contiguous.
    if (MEMORY_LargestFreeRun() >= SYSTEM_PAGES * SUBPAGES) {
        handles[0].mem = MEMORY_AllocChain(SYSTEM_PAGES * SUBPAGES, true);
        handles[0].pages = SYSTEM_PAGES;
        VCPI_Setup(static_cast<uint32_t>(MEMORY_ChainAt(handles[0].mem, 0)));
    } else {
        handles[0].pages = 0;
    }
}

EMS::~EMS() {
    if (!enabled) return;
    VCPI_Teardown();
    BIOS_NoteMemoryManager(false);
    DOS_UnregisterDevice(device_);
    const uint32_t header = Linear(device_header_segment, 0);
    const uint8_t zeros[32] = {};
    MM_PhysicalStore(header, zeros, sizeof(zeros));
    MM_PhysicalStore<uint32_t>(0x67 * 4, old_int67_);
    // Pages of other handles stay taken for the run; the memory they showed goes back.
    std::fill(std::begin(frame), std::end(frame), EmsMapping{});
    std::fill(std::begin(segments), std::end(segments), EmsMapping{});
    RestoreMappings();
    if (handles[0].mem > 0) MEMORY_FreeChain(handles[0].mem);
}

void EMS_Teardown(Section*) {
    delete ems;
    ems = nullptr;
}

}  // namespace

uintptr_t EMS_Int67Handler() {
    if (ems && ems->enabled) SetAH(Int67());
    return 0;
}

int32_t EMS_FrameFirstPage(unsigned frame_page) {
    if (!ems || frame_page >= FRAME_PAGES || ems->frame[frame_page].handle == NULL_HANDLE) return -1;
    const EmsMapping& m = ems->frame[frame_page];
    return MEMORY_ChainAt(ems->handles[m.handle].mem, m.page * SUBPAGES);
}

void EMS_ResetProcessState() {
    device_header_segment = 0;
    import_segment = 0;
}

void EMS_Create(Section* sec) {
    // The old manager goes first, so its teardown restores the vector before the new one saves it.
    delete ems;
    ems = new EMS(sec);
    sec->AddDestroyFunction(EMS_Teardown, true);
}
