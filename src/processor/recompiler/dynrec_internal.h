// What the parts of the recompiler share: the block records and the code cache, the code-page
// handler that watches writes to translated code, the decoder state of one translation, the
// return codes of translated blocks and the scratch variables translated code reaches.
//
// Translated code keeps no guest state in host registers between guest instructions; it reaches
// guest_regs, guest_segs, cpu_state, lazy_flags and the variables below through a base register
// that holds one address for the life of the process (emit.h). The area is
// one memory object mapped twice: code runs from the executable view and is written through the
// writable view (never both rights on one mapping). Code is written and patched only while no
// block runs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "processor/cpu.h"
#include "processor/pagehandler.h"
#include "processor/paging.h"

// What a block leaves in eax when it returns to the run function.
enum BlockReturn : uint32_t {
    BR_NEXT = 0,        // CS:EIP exact: look up the next block
    BR_CYCLES = 1,      // the slice is used up
    BR_LINK0 = 2,       // unlinked exit 0: look up CS:EIP and link exit 0 of the running block
    BR_LINK1 = 3,       // the same for exit 1
    BR_INTERPRET = 4,   // run one instruction in the interpreter
    BR_FLAGS = 5,       // FLAGS reloaded (IRET): honour TF and pending interrupts
    BR_CALLBACK = 6,    // callback escape: dynrec_callback_number holds the number
    BR_SMC = 7,         // the running block rewrote itself: redo the instruction in the interpreter
};

// Pending exception number that marks a checked write into the running block.
inline constexpr uint32_t DYNREC_SMC_EXCEPTION = 0xFFFF;

class CodePageHandlerDynRec;

struct CacheBlock {
    uint16_t start = 0;      // page offset of the first byte decoded
    uint16_t end = 0;        // page offset of the last byte decoded (inclusive)
    CodePageHandlerDynRec* page = nullptr;   // null when the record holds no live translation
    uint8_t* code = nullptr; // host code in the executable view; must stay at offset 16 (link exits
                             // jump through [to + 16])
    uint64_t size = 0;       // bytes of the block space it owns
    CacheBlock* next = nullptr;   // area order; in the free-record list, the next free record
    uint8_t* wmask = nullptr;     // written-before mask, null when none
    uint16_t wmask_start = 0;
    uint16_t wmask_length = 0;
    uint64_t bucket = 0;          // 1 + (start >> 4), 0 for a continuation record
    CacheBlock* bucket_next = nullptr;
    // Exits 0 and 1, and the predicted target of the exit whose target is known only at run time
    // (RET, indirect CALL and JMP: DYNREC_PREDICTED_LINK).
    struct Link {
        CacheBlock* to;     // block exit i jumps into (a dynrec_link_blocks record while unlinked)
        CacheBlock* next;   // next block in the incoming list of `to` for the same exit
        CacheBlock* from;   // head of the blocks whose exit i jumps into this block
        const uint8_t* code;   // to's code + DYNREC_LINKED_ENTRY (a link record's: its stub), kept with to
    } link[3] = {};
    CacheBlock* cross = nullptr;  // the other half of a block that spans two pages
    uint32_t mode_tag = 0;        // DYNREC_ModeTag() when translated: run and linked only under it
    // The linear address the predicted link was made for (zero-extended), DYNREC_NO_PREDICTION
    // while it is unlinked, and the lookup entry of that address's page: the jump is taken only
    // while the entry still names the target's code page.
    uint64_t predicted = ~uint64_t{0};
    PageHandler* const* predicted_entry = nullptr;
};
static_assert(offsetof(CacheBlock, code) == 16, "link exits jump through the code field at offset 16");
static_assert(offsetof(CacheBlock, page) == 8, "the predicted jump compares the page field at offset 8");
inline constexpr int DYNREC_PREDICTED_LINK = 2;
// A block's entry compares the counter first (7 bytes), then names itself and leaves on the
// compare (neither store changes the flags). A linked exit whose last instruction subtracted its
// count from the counter enters this far in: the subtraction's flags stand for the compare.
inline constexpr size_t DYNREC_LINKED_ENTRY = 7;
// Whether translated code can name the record (or a field of it) with a sign-extended 32-bit
// immediate or displacement.
inline bool DYNREC_RecordIsLow(const CacheBlock* b) {
    return reinterpret_cast<uintptr_t>(b) + sizeof(CacheBlock) <= 0x80000000u;
}
// No 32-bit linear address compares equal to it.
inline constexpr uint64_t DYNREC_NO_PREDICTION = ~uint64_t{0};

struct CacheState {
    CacheBlock* first = nullptr;          // lowest stretch of the block space
    CacheBlock* active = nullptr;         // the record the next translation uses
    CacheBlock* free_records = nullptr;
    uint8_t* emit_position = nullptr;     // executable-view address where the emitter writes next
    uint8_t* area = nullptr;              // executable view, page aligned
    uint8_t* writable = nullptr;          // writable view of the same bytes
    ptrdiff_t write_offset = 0;           // writable - area: one add per emitted instruction
    bool initialised = false;
};
extern CacheState dynrec_cache;
extern CacheBlock dynrec_link_blocks[3];

// The cache's own tests build the cache a second time with a small ring and pool (through these
// macros), so that wrap-around and eviction happen within a few translations.
#ifndef DYNREC_TEST_BLOCK_SPACE
#define DYNREC_TEST_BLOCK_SPACE 0x800000
#endif
#ifndef DYNREC_TEST_CODE_PAGES
#define DYNREC_TEST_CODE_PAGES 512
#endif
inline constexpr size_t DYNREC_AREA_STUBS = 0x1000;        // link stubs and the block runner
inline constexpr size_t DYNREC_BLOCK_SPACE = DYNREC_TEST_BLOCK_SPACE;   // 8 MiB ring
inline constexpr size_t DYNREC_SLACK = 0x2000;             // the ring's last block may overrun into it
inline constexpr size_t DYNREC_AREA_SIZE = DYNREC_AREA_STUBS + DYNREC_BLOCK_SPACE + DYNREC_SLACK;
inline constexpr size_t DYNREC_BLOCK_ROOM = 8192;          // a translation gets at least this much
inline constexpr uint32_t DYNREC_CODE_PAGES = DYNREC_TEST_CODE_PAGES;
inline constexpr uint32_t DYNREC_RECORDS = 131072;

// The writable view of an executable-view address inside the area.
inline uint8_t* DYNREC_Writable(uint8_t* exec) { return exec + dynrec_cache.write_offset; }

// A 32-bit code, an executable-view address to call with r12 = tables (paging_state.read_host)
// and rbp = base (dynrec_state_base).
using BlockRunnerFn = uint32_t (*)(const uint8_t* code, const uintptr_t* tables, uintptr_t base);
extern BlockRunnerFn dynrec_block_runner;

extern CacheBlock* dynrec_running_block;      // stored by every block's entry code
extern uint32_t dynrec_callback_number;       // stored by the callback escape
extern uint32_t dynrec_load_result;           // a value passed between an instruction's routines
extern uint32_t dynrec_saved_edi;             // edi kept across a far indirect CALL/JMP

// What a translation fixes about the machine: code size, PE, VM, CPL, and paging (without it no
// memory access can fault, which the translation relies on). A block translated under one tag
// never runs under another.
inline uint32_t DYNREC_ModeTag(bool code_big, bool pmode, bool v86, uint32_t cpl, bool paging = false) {
    return (code_big ? 1u : 0u) | (pmode ? 2u : 0u) | (v86 ? 4u : 0u) | (cpl << 3) | (paging ? 0x80u : 0u);
}
inline uint32_t DYNREC_CurrentModeTag() {
    return DYNREC_ModeTag(cpu_state.code_big, cpu_state.pmode, (guest_regs.flags & FLAG_VM) != 0, cpu_state.cpl,
                          paging_state.enabled);
}

// Code and invalidation counts stop at 255: a saturated byte stays counted for as long as its
// page stays a code page, so it can never read as code-free while translations still cover it.
inline void DYNREC_CountUp(uint8_t& count) {
    if (count != 0xFF) ++count;
}

// ---- code cache (cache.cpp) ----
CacheBlock* CacheBlock_Take();        // a free record with next cleared; fatal when none is left
void CacheBlock_OpenActive();         // readies dynrec_cache.active for a translation
void CacheBlock_Close();              // after the block's last exit: pending stubs, links, split
void CacheBlock_Free(CacheBlock* block);
// Exit i of from into target (from out of no other list: its exit i is unlinked).
void CacheBlock_Link(CacheBlock* from, int i, CacheBlock* target);
// Links the predicted exit of from to target for the linear address (both live, target in one
// page and translated under from's mode tag, else nothing changes).
void CacheBlock_Predict(CacheBlock* from, CacheBlock* target, uint32_t linear);
// Decoding ran past the page end (uses dynrec_decode). False when the next page cannot hold code:
// the decoder then ends the block before the instruction that crosses.
bool DYNREC_CrossPage();

// ---- code pages (codepage.cpp) ----
class CodePageHandlerDynRec final : public PageHandler {
public:
    CodePageHandlerDynRec() : PageHandler(0) {}

    // Reads come from host memory through the paging unit; a page linked without a read pointer
    // (one the card claims) still reads through the old handler.
    uint8_t LoadByte(uint32_t address) override { return old_handler->LoadByte(address); }
    uint16_t LoadWord(uint32_t address) override { return old_handler->LoadWord(address); }
    uint32_t LoadDword(uint32_t address) override { return old_handler->LoadDword(address); }
    void StoreByte(uint32_t address, uint8_t value) override;
    void StoreWord(uint32_t address, uint16_t value) override;
    void StoreDword(uint32_t address, uint32_t value) override;
    uint8_t* HostLoadPointer(uint32_t phys_page) override;
    uint8_t* HostStorePointer(uint32_t phys_page) override;
    bool TryStoreByte(uint32_t address, uint8_t value) override;
    bool TryStoreWord(uint32_t address, uint16_t value) override;
    bool TryStoreDword(uint32_t address, uint32_t value) override;

    // Frees the translations covering o .. o+n-1 after host code changed those bytes directly.
    void InvalidateRange(uint32_t offset, uint32_t count);

    uint8_t code_counts[4096] = {};      // live translations per byte (saturating)
    uint8_t* invalidation_map = nullptr; // changes per byte while it held code (saturating)
    CodePageHandlerDynRec* next = nullptr;
    CodePageHandlerDynRec* previous = nullptr;
    PageHandler* old_handler = nullptr;
    CacheBlock* buckets[257] = {};
    uint64_t active_blocks = 0;
    uint64_t release_countdown = 0;
    uint8_t* host_memory = nullptr;
    uint64_t physical_page = 0;
};

// The pool of code-page handlers: free ones, and the used ones oldest first.
struct CodePagePool {
    CodePageHandlerDynRec* free = nullptr;
    CodePageHandlerDynRec* first = nullptr;
    CodePageHandlerDynRec* last = nullptr;
};
extern CodePagePool dynrec_code_pages;
void DYNREC_CodePagesInit();       // creates the pool once, from DYNREC_CacheInit
void DYNREC_ReleaseAllPages();     // every translation freed, every page back to its old handler

// True when probing the page faulted (the exception stays pending). Otherwise page is the code
// page, or null when the page cannot hold code.
bool DYNREC_MakeCodePage(uint32_t linear, CodePageHandlerDynRec*& page);
// The block starting at the page offset, or null.
CacheBlock* DYNREC_FindBlock(CodePageHandlerDynRec* page, uint32_t offset);
// A store inside one page to code-free bytes of a code page that holds blocks changes no
// translation and counts nothing down (only an idle page counts its writes), so memory takes it
// at once; false, with nothing done, when the page's own store must decide.
template <typename T> inline bool DYNREC_StoreCodeFree(PageHandler* handler, uint32_t linear, T value) {
    if (!handler || (handler->flags & (PH_CODE | PH_ROM)) != PH_CODE) return false;
    auto* h = static_cast<CodePageHandlerDynRec*>(handler);
    const uint32_t o = linear & (PAGE_SIZE - 1);
    if (o + sizeof(T) > PAGE_SIZE || !h->active_blocks) return false;
    T counts;
    std::memcpy(&counts, h->code_counts + o, sizeof(T));
    if (counts) return false;
    std::memcpy(h->host_memory + o, &value, sizeof(T));
    return true;
}

// Code pages translated code may push onto inline, by linear page: an entry names a code page of
// RAM holding blocks, seen through that linear page by a push that stored into its code-free bytes.
// A push uses the entry only while the page's write handler is still that page (a remap or flush
// of the linear page ends it) and tests the bytes' code counts itself. Every entry goes when any
// code page loses its last block or is released, so an entry never outlives its page's state.
extern CodePageHandlerDynRec* dynrec_store_pages[PAGING_PAGES];
void DYNREC_NoteStorePage(uint32_t linear);   // after a push stored into a code page's code-free bytes
void DYNREC_ForgetStorePages();

// Whether a store of the n low bytes of value at linear, byte by byte, would change a byte of
// the running block's code (in either of its pages); when so, frees the translations of that
// byte and records the pseudo exception, as that byte's checked store would, with nothing stored.
bool DYNREC_StoreHitsRunningBlock(uint32_t linear, uint32_t value, uint32_t n);

// ---- decoder (decoder.cpp) ----
struct DecodeState {
    uint32_t code_start = 0;    // linear address of the block's first byte
    uint32_t op_start = 0;      // current instruction's first byte, prefixes included
    // The prefix state, side by side: an instruction starts it afresh with one store.
    bool big_op = false;
    bool big_addr = false;
    bool seg_override_used = false;
    uint8_t seg_override = 0;
    uint32_t rep = 0;           // 0 none, 1 REPNE, 2 REP/REPE
    uint64_t instructions = 0;
    CacheBlock* active_block = nullptr;    // main record: its links are the block's exits
    CacheBlock* current_block = nullptr;   // record of the page being decoded
    CodePageHandlerDynRec* page = nullptr;
    // The fetch position: the next byte's offset in the page being decoded. A byte below
    // fetch_end is read from code_host without further checks (fetch_end is 0 when the page's
    // bytes read through the memory module); an instruction's first byte below op_end also has no
    // rewrite count to check (op_end is 0 too when the page has an invalidation map).
    uint64_t page_offset = 0;
    uint64_t fetch_end = 0, op_end = 0;
    const uint8_t* code_host = nullptr;   // the page's bytes; null when they read through the memory module
    uint8_t* code_counts = nullptr;
    uint8_t* invalidation_map = nullptr;
    uint64_t page_number = 0;
    uint32_t page_linear = 0;   // the page's first linear address
    // The ModRM byte and its fields, side by side: set with one store.
    uint8_t modrm = 0, mod = 0, reg = 0, rm = 0;
    // Linear address of the next byte to fetch.
    uint32_t Code() const { return page_linear + static_cast<uint32_t>(page_offset); }
};
extern DecodeState dynrec_decode;

// Translates the guest code at the linear address (in the page) into a new block and returns
// its main record. Only the run function calls it, for a start with no block yet.
CacheBlock* DYNREC_TranslateBlock(CodePageHandlerDynRec* page, uint32_t linear);
// Points the decoder's code fetches at the code page for the linear page it decodes.
void DYNREC_FetchFrom(CodePageHandlerDynRec* page, uint64_t page_number);
// Counts the current record's bytes up to the page offset (exclusive) as code of its page.
void DYNREC_CountDecoded(uint64_t to);

// ---- emission (emit.cpp) ----
// Writes the pending exit stubs of the block being closed and patches their branches; called by
// CacheBlock_Close first.
void DYNREC_EmitPendingExits();

// ---- run function (dynrec.cpp) ----
CacheBlock* DYNREC_LinkNext(uint32_t code);
// The host code of the block the run function would run next at CS:EIP, or null wherever it
// would do anything else (no code page, no block, another mode, a stale two-page block).
const uint8_t* DYNREC_NextBlockCode();
// Emits the common case of that lookup inline: a jump into the block found, else on.
void DYNREC_EmitBlockLookup(bool eip_in_eax);
uint32_t DYNREC_ExceptionExit(uint32_t eip_delta, uint32_t instructions);
