// Memory control blocks: the initial chain, the three fits, resizing, freeing a program's
// blocks, and the upper-memory chain with its link to conventional memory.
#include "doskernel/dos_memory.h"

#include <algorithm>
#include <memory>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/dos_regs.h"
#include "frontend/log.h"
#include "machine/callback.h"
#include "machine/runloop.h"

using namespace dosk;

namespace {

// Keeps DOS memory as a chain of 16-byte headers in guest memory, each followed by the paragraphs
// it describes. The host holds no copy of the chain, so each walk starts at dos.first_mcb or at
// the upper link block and reads the headers afresh through Mcb. Allocation and resizing first
// merge free neighbours, then split a block by writing a new header inside it. DOS_MemoryInit must
// run first; DOS_BuildUpperChain then adds the upper blocks unlinked, and DOS_LinkUpperChain joins
// or parts the two chains through one type byte.
constexpr uint32_t LOL_LINK_STATE = 0x89, LOL_UMB_START = 0x8c, LOL_FIRST_MCB = 0x24;
constexpr uint16_t UPPER_BLOCK = 0xd000;
constexpr uint16_t NO_UPPER_CHAIN = 0xffff;
constexpr uint16_t FIT_MASK = 0x3f, FIT_FIRST = 0, FIT_BEST = 1, FIT_LAST = 2;
constexpr uint16_t UPPER_FIRST = 0x80, UPPER_ONLY = 0x40;
// More blocks than paragraphs below 1 MB cannot exist; a walk that takes longer is circling.
constexpr unsigned MAX_WALK = 0x10000;
// The two values depend on each other: the video block's 800h paragraphs run from 1800h to 1FFFh,
// so the next header falls on 2000h.
constexpr uint16_t PCJR_VIDEO_MCB = 0x17ff, PCJR_HIGH_MCB = 0x2000;

uint16_t strategy = 0;
std::unique_ptr<CallbackHook> default_int;

uintptr_t DOS_DefaultIntHandler() { return 0; }

// A view of the 16 bytes of one MCB.
struct Mcb {
    // The paragraph of the header itself; the memory handed to a program starts at seg + 1. This
    // is the sole state of an Mcb, so assigning to it moves the view to another block.
    uint16_t seg;
    uint32_t Lin() const { return static_cast<uint32_t>(seg) << 4; }
    uint8_t Type() const { return MEMORY_ReadByte(Lin()); }
    uint16_t Owner() const { return MEMORY_ReadWord(Lin() + 1); }
    uint16_t Size() const { return MEMORY_ReadWord(Lin() + 3); }
    void SetType(uint8_t t) const { MEMORY_WriteByte(Lin(), t); }
    void SetOwner(uint16_t o) const { MEMORY_WriteWord(Lin() + 1, o); }
    void SetSize(uint16_t s) const { MEMORY_WriteWord(Lin() + 3, s); }
    bool Valid() const { return Type() == DOS_MCB_LINK || Type() == DOS_MCB_LAST; }
    bool Free() const { return Owner() == DOS_MCB_FREE; }
    // The block behind this one, or 0 when it would lie past the top of memory.
    uint16_t Next() const {
        // The sum is taken in 32 bits so that a wrap shows: D000h with size 2FFFh gives 10000h,
        // which becomes 0.
        const uint32_t n = static_cast<uint32_t>(seg) + Size() + 1;
        return n > 0xffff ? 0 : static_cast<uint16_t>(n);
    }
    void CopyName(uint32_t from) const {
        for (uint32_t i = 0; i < 8; ++i) MEMORY_WriteByte(Lin() + 8 + i, MEMORY_ReadByte(from + i));
    }
    // Reads exactly 8 characters and does not stop at a terminator, so the name must be padded to
    // that length.
    void SetName(const char* name) const {
        for (uint32_t i = 0; i < 8; ++i) MEMORY_WriteByte(Lin() + 8 + i, static_cast<uint8_t>(name[i]));
    }
    // Clears the whole header first, name included. Values needed from an old header at the same
    // place must be read before this call.
    void Write(uint8_t type, uint16_t owner, uint16_t size) const {
        for (uint32_t i = 0; i < 16; ++i) MEMORY_WriteByte(Lin() + i, 0);
        SetType(type);
        SetOwner(owner);
        SetSize(size);
    }
};

uint16_t UpperStart() { return MEMORY_ReadWord(Phys(DOS_LOL_SEG, LOL_UMB_START)); }
bool UpperChainExists() { return UpperStart() == DOS_UMB_LINK_MCB; }
uint8_t LinkState() { return MEMORY_ReadByte(Phys(DOS_LOL_SEG, LOL_LINK_STATE)) & 1; }
void SetLinkState(uint8_t s) { MEMORY_WriteByte(Phys(DOS_LOL_SEG, LOL_LINK_STATE), s); }

// The current program's name: the name bytes of the MCB in front of its PSP.
uint32_t CurrentNameLinear() { return (static_cast<uint32_t>(static_cast<uint16_t>(DOS_CurrentPsp() - 1)) << 4) + 8; }

// The name comes from the header in front of the current PSP: for PSP 0188h that is block 0187h,
// with its name at linear 1878h.
void TakeWithName(const Mcb& m) {
    m.SetOwner(DOS_CurrentPsp());
    m.CopyName(CurrentNameLinear());
}

// Returns false so that a walk can set the error and leave in one statement.
bool ChainBroken() {
    DOS_SetErrorCode(7);
    return false;
}

}  // namespace

void DOS_MemoryInit() {
    strategy = 0;
    const uint16_t first = DOS_FIRST_MCB;
    Mcb{first}.Write(DOS_MCB_LINK, DOS_MCB_SYSTEM, 1);         // device area
    // Each header must sit exactly where the size before it leads: 16Fh + 1 + 1 = 171h, 171h + 4 +
    // 1 = 176h, 176h + 10h + 1 = 187h. Changing one size means moving each block behind it.
    Mcb{0x171}.Write(DOS_MCB_LINK, DOS_MCB_FREE, 4);
    Mcb{0x176}.Write(DOS_MCB_LINK, 0x40, 0x10);                 // reserved
    if (machine_kind == MK_PCJR) {
        // The PCjr's video memory sits inside conventional memory, held by a system block.
        Mcb{0x187}.Write(DOS_MCB_LINK, DOS_MCB_FREE, 0x1677);
        Mcb{PCJR_VIDEO_MCB}.Write(DOS_MCB_LINK, DOS_MCB_SYSTEM, 0x800);
        Mcb{PCJR_HIGH_MCB}.Write(DOS_MCB_LAST, DOS_MCB_FREE, 0x7fff);
    } else {
        // Tandy video memory takes the top of 640 KB; elsewhere 9FFFh stays for the upper link.
        Mcb{0x187}.Write(DOS_MCB_LAST, DOS_MCB_FREE, machine_kind == MK_TANDY ? 0x9678 : 0x9e77);
    }
    dos.first_mcb = first;
    MEMORY_WriteWord(Phys(DOS_LOL_SEG, LOL_FIRST_MCB), first);
    MEMORY_WriteWord(Phys(DOS_LOL_SEG, LOL_UMB_START), NO_UPPER_CHAIN);
    SetLinkState(0);

    default_int = std::make_unique<CallbackHook>();
    default_int->InstallHandlerOnly(&DOS_DefaultIntHandler, "DOS default int");
    const uint32_t code = Phys(0x70, 8);
    // The stub carries the hook's number, so it can be written only after the hook has been
    // installed.
    const uint16_t number = static_cast<uint16_t>(default_int->Number());
    MEMORY_WriteByte(code + 0, 0xfe);
    MEMORY_WriteByte(code + 1, 0x38);
    MEMORY_WriteWord(code + 2, number);
    MEMORY_WriteByte(code + 4, 0xcf);   // IRET
    for (uint32_t v = 1; v <= 4; ++v) MEMORY_WriteDword(v * 4, RealPtr(0x70, 8));
}

void DOS_MemoryShutdown() { default_int.reset(); }

bool DOS_MergeFreeBlocks() {
    Mcb m{dos.first_mcb};
    for (unsigned steps = 0; steps < MAX_WALK; ++steps) {
        if (!m.Valid()) return ChainBroken();
        if (m.Type() == DOS_MCB_LAST) return true;
        const uint16_t next = m.Next();
        if (!next) return ChainBroken();
        const Mcb n{next};
        if (!n.Valid()) return ChainBroken();
        const uint32_t joined = static_cast<uint32_t>(m.Size()) + n.Size() + 1;
        // The joined size counts the swallowed header as one paragraph: free blocks of 4 and 10h
        // make 15h. The limits keep it within the 16-bit size field and the block's end below 1
        // MB.
        if (m.Free() && n.Free() && joined <= 0xffff && static_cast<uint32_t>(m.seg) + joined < 0x10000) {
            m.SetSize(static_cast<uint16_t>(joined));
            // Takes over the second block's type, so that the chain still ends here if that block
            // was the last.
            m.SetType(n.Type());
            continue;   // the same block again: it may join the next one too
        }
        m = n;
    }
    return ChainBroken();
}

bool DOS_AllocBlock(uint16_t* segment, uint16_t* paragraphs) {
    const uint16_t request = *paragraphs;
    uint16_t largest = 0;
    // Without this, two free neighbours that are large enough only together would be refused. The
    // merge starts at conventional memory and reaches upper blocks only while they are linked.
    if (!DOS_MergeFreeBlocks()) {
        *paragraphs = 0;
        return false;
    }
    // A working copy, because the upper-memory bits are cleared during the search and the
    // program's setting must outlast the call.
    uint16_t strat = strategy;
    const uint16_t fit = strat & FIT_MASK;
    Mcb m{dos.first_mcb};
    // Without an upper chain both bits have no effect and the search runs through conventional
    // memory, even for 40h.
    if (UpperChainExists() && (strat & (UPPER_FIRST | UPPER_ONLY))) m.seg = DOS_UMB_LINK_MCB;
    uint16_t noted = 0;
    uint16_t noted_size = 0;
    for (unsigned steps = 0; steps < 2 * MAX_WALK; ++steps) {
        if (!m.Valid()) break;
        if (m.Free()) {
            const uint16_t size = m.Size();
            // Recording just the blocks that are too small is enough, since the figure is reported
            // when no block was large enough. A request of FFFFh thus serves to ask for the
            // largest size.
            if (size < request) {
                if (size > largest) largest = size;
            } else if (size == request && fit != FIT_LAST) {
                // Best fit can stop here too, as nothing beats an exact size. Last fit must go on,
                // because a later block may also do.
                m.SetOwner(DOS_CurrentPsp());
                *segment = static_cast<uint16_t>(m.seg + 1);
                return true;
            } else if (fit == FIT_FIRST) {
                // The remainder gets its own header behind the request: block 187h of 100h
                // paragraphs with 20h wanted leaves a free block at 1A8h of DFh. It must inherit
                // the type before the first part becomes a link. A surplus of one paragraph leaves
                // a block of size 0.
                const Mcb rest{static_cast<uint16_t>(m.seg + request + 1)};
                rest.Write(m.Type(), DOS_MCB_FREE, static_cast<uint16_t>(size - request - 1));
                m.SetSize(request);
                m.SetType(DOS_MCB_LINK);
                TakeWithName(m);
                *segment = static_cast<uint16_t>(m.seg + 1);
                return true;
            } else if (fit == FIT_BEST) {
                // The strict comparison keeps the first of several blocks of equal size.
                if (!noted || size < noted_size) {
                    noted = m.seg;
                    noted_size = size;
                }
            } else {
                noted = m.seg;
                noted_size = size;
            }
        }
        if (m.Type() == DOS_MCB_LAST) {
            // Clearing the bits lets this switch happen once; otherwise the walk would start over
            // at every end. With 40h alone the search stops at the end of upper memory and fails
            // if nothing was noted.
            if ((strat & UPPER_FIRST) && UpperChainExists()) {
                // Upper memory is done; conventional memory next, with the same notes.
                strat &= ~(UPPER_FIRST | UPPER_ONLY);
                m.seg = dos.first_mcb;
                continue;
            }
            if (noted && fit == FIT_BEST) {
                const Mcb best{noted};
                const Mcb rest{static_cast<uint16_t>(noted + request + 1)};
                rest.Write(best.Type(), DOS_MCB_FREE, static_cast<uint16_t>(noted_size - request - 1));
                best.SetSize(request);
                best.SetType(DOS_MCB_LINK);
                TakeWithName(best);
                *segment = static_cast<uint16_t>(noted + 1);
                return true;
            }
            if (noted && fit == FIT_LAST) {
                const Mcb last{noted};
                if (noted_size == request) {
                    TakeWithName(last);
                    *segment = static_cast<uint16_t>(noted + 1);
                    return true;
                }
                // Last fit cuts from the top: block 187h of 100h paragraphs with 20h wanted
                // returns 268h, with its header at 267h, and the lower part shrinks to DFh. The
                // new header takes the old type, so it is written before the lower part becomes a
                // link.
                const uint16_t result = static_cast<uint16_t>(noted + 1 + noted_size - request);
                const Mcb top{static_cast<uint16_t>(result - 1)};
                top.Write(last.Type(), DOS_MCB_FREE, request);
                TakeWithName(top);
                last.SetSize(static_cast<uint16_t>(noted_size - request - 1));
                last.SetOwner(DOS_MCB_FREE);
                last.SetType(DOS_MCB_LINK);
                *segment = result;
                return true;
            }
            *paragraphs = largest;
            DOS_SetErrorCode(8);
            return false;
        }
        const uint16_t next = m.Next();
        if (!next) break;
        m.seg = next;
    }
    *paragraphs = largest;
    // The merge has already checked the conventional chain, but damage in an unlinked upper chain
    // first shows up here.
    return ChainBroken();
}

bool DOS_ResizeBlock(uint16_t segment, uint16_t* paragraphs) {
    const Mcb m{static_cast<uint16_t>(segment - 1)};
    if (!m.Valid()) return ChainBroken();
    // After merging, the free space directly behind the block is normally one block, so a single
    // neighbour needs looking at. The sizes below must be read after this step.
    if (!DOS_MergeFreeBlocks()) return false;
    const uint16_t request = *paragraphs;
    uint32_t total = m.Size();
    const uint32_t next_seg = static_cast<uint32_t>(segment) + total;
    const bool last = m.Type() == DOS_MCB_LAST;
    // Only a real block behind this one can be grown into.
    const Mcb n{static_cast<uint16_t>(next_seg)};
    // The order of the tests matters: past the top of memory the segment in n has been cut to 16
    // bits, so its header must not be consulted.
    const bool next_free = !last && next_seg <= 0xffff && n.Valid() && n.Free() &&
                           total + n.Size() + 1 <= 0xffff;
    const uint16_t owner = DOS_CurrentPsp();
    if (request == total) return true;
    if (request < total) {
        // The tail is not joined to a free block behind it at once; the merge in a later
        // allocation or resize does that.
        Mcb{static_cast<uint16_t>(segment + request)}.Write(m.Type(), DOS_MCB_FREE, static_cast<uint16_t>(total - request - 1));
        m.SetSize(request);
        m.SetType(DOS_MCB_LINK);
        m.SetOwner(owner);
        return true;
    }
    // The neighbour's header becomes usable too: 100h plus a free 50h gives 151h. A request of
    // 120h then leaves a free block of 30h.
    if (next_free) total += n.Size() + 1u;
    if (request < total) {
        const uint8_t type = next_free ? n.Type() : m.Type();
        Mcb{static_cast<uint16_t>(segment + request)}.Write(type, DOS_MCB_FREE, static_cast<uint16_t>(total - request - 1));
        m.SetSize(request);
        m.SetType(DOS_MCB_LINK);
        m.SetOwner(owner);
        return true;
    }
    // The block grows as far as it can even when that is not enough. Asking for 200h where 151h
    // can be had leaves the block at 151h and reports that size with error 8.
    if (next_free) m.SetType(n.Type());
    m.SetSize(static_cast<uint16_t>(total));
    m.SetOwner(owner);
    if (request == total) return true;
    *paragraphs = static_cast<uint16_t>(total);
    DOS_SetErrorCode(8);
    return false;
}

bool DOS_FreeBlock(uint16_t segment) {
    const Mcb m{static_cast<uint16_t>(segment - 1)};
    // The segment is tested first, so that segment 0, whose header address wraps to FFFFh, is
    // refused without reading memory.
    if (segment < DOS_FIRST_MCB + 1 || !m.Valid()) {
        DOS_SetErrorCode(9);
        return false;
    }
    m.SetOwner(DOS_MCB_FREE);
    return true;
}

void DOS_FreeOwnerBlocks(uint16_t psp) {
    Mcb m{dos.first_mcb};
    for (unsigned steps = 0; steps < MAX_WALK && m.Valid(); ++steps) {
        if (m.Owner() == psp) m.SetOwner(DOS_MCB_FREE);
        if (m.Type() == DOS_MCB_LAST) {
            // On the PCjr the memory above the video area rejoins the chain once it is free.
            const Mcb video{PCJR_VIDEO_MCB};
            // An end at 17FEh means that the next header is the video block at 17FFh. Turning the
            // last block into a link lets this same walk go on through the video block to the
            // memory above it.
            if (machine_kind == MK_PCJR && m.seg + m.Size() == 0x17fe && video.Type() == DOS_MCB_LINK &&
                video.Owner() == DOS_MCB_SYSTEM) {
                m.SetType(DOS_MCB_LINK);
            } else {
                break;
            }
        }
        const uint16_t next = m.Next();
        if (!next) break;
        m.seg = next;
    }
    // The first walk reaches these blocks only while they are linked; in that case this second
    // pass finds nothing left to free.
    if (UpperChainExists()) {
        Mcb u{DOS_UMB_LINK_MCB};
        for (unsigned steps = 0; steps < MAX_WALK && u.Valid(); ++steps) {
            if (u.Owner() == psp) u.SetOwner(DOS_MCB_FREE);
            if (u.Type() == DOS_MCB_LAST) break;
            const uint16_t next = u.Next();
            if (!next) break;
            u.seg = next;
        }
    }
    DOS_MergeFreeBlocks();
}

uint16_t DOS_GetAllocStrategy() { return strategy; }

bool DOS_SetAllocStrategy(uint16_t s) {
    // Fits 3 to 3Fh are refused without setting an error code: 82h is accepted, 83h is not.
    if ((s & FIT_MASK) > FIT_LAST) return false;
    strategy = s;
    return true;
}

void DOS_BuildUpperChain(bool upper_memory, bool ems) {
    const uint32_t lol = Phys(DOS_LOL_SEG, 0);
    if (!upper_memory || machine_kind == MK_TANDY) {
        MEMORY_WriteWord(lol + LOL_UMB_START, NO_UPPER_CHAIN);
        SetLinkState(0);
        return;
    }
    // The conventional chain's last block, behind which the system block goes.
    Mcb m{dos.first_mcb};
    for (unsigned steps = 0; steps < MAX_WALK && m.Valid() && m.Type() != DOS_MCB_LAST; ++steps) {
        const uint16_t next = m.Next();
        if (!next) break;
        m.seg = next;
    }
    const uint16_t behind = m.Next();
    // The system block needs a header position below D000h. In the initial chain of an ordinary
    // machine this is 187h + 9E77h + 1 = 9FFFh.
    if (!m.Valid() || m.Type() != DOS_MCB_LAST || !behind || behind >= UPPER_BLOCK) {
        GFX_PrintLog("DOS: No upper memory: the memory chain is broken");
        MEMORY_WriteWord(lol + LOL_UMB_START, NO_UPPER_CHAIN);
        SetLinkState(0);
        return;
    }
    MEMORY_WriteWord(lol + LOL_UMB_START, DOS_UMB_LINK_MCB);
    SetLinkState(0);
    // With EMS (and on the PCjr) the page frame at E000h stays out of the block.
    Mcb{UPPER_BLOCK}.Write(DOS_MCB_LAST, DOS_MCB_FREE, (ems || machine_kind == MK_PCJR) ? 0x0fff : 0x1fff);
    const Mcb sys{behind};
    // The size makes the next header fall on D000h: from 9FFFh it is 3000h. The block in front
    // keeps its last mark, so walks from conventional memory do not come here until the chains are
    // linked.
    sys.Write(DOS_MCB_LINK, DOS_MCB_SYSTEM, static_cast<uint16_t>(UPPER_BLOCK - behind - 1));
    sys.SetName("SC      ");
}

bool DOS_LinkUpperChain(uint16_t state) {
    if (!UpperChainExists()) return false;
    if (state > 1) {
        GFX_PrintLog("Invalid link state %x when reconfiguring MCB chain", state);
        return false;
    }
    if ((state & 1) == LinkState()) return true;
    Mcb m{dos.first_mcb};
    uint16_t previous = 0;
    for (unsigned steps = 0; steps < MAX_WALK; ++steps) {
        if (!m.Valid()) return ChainBroken();
        if (m.seg == DOS_UMB_LINK_MCB || m.Type() == DOS_MCB_LAST) break;
        const uint16_t next = m.Next();
        if (!next) return ChainBroken();
        previous = m.seg;
        m.seg = next;
    }
    if (state == 1) {
        // The walk has stopped at the end of conventional memory; making that block a link lets it
        // lead on to the system block behind it.
        if (m.Type() == DOS_MCB_LAST) {
            m.SetType(DOS_MCB_LINK);
            SetLinkState(1);
        }
    } else {
        // Here the walk has run one block further, so the end mark belongs on the block before the
        // system block, which previous remembers.
        if (previous && Mcb{previous}.Type() == DOS_MCB_LINK && m.seg == DOS_UMB_LINK_MCB)
            Mcb{previous}.SetType(DOS_MCB_LAST);
        SetLinkState(0);
    }
    return true;
}
