// The block decoder: fetches guest code for one block, counts its bytes as code of the page,
// follows prefixes and sizes, hands each instruction to its translator and decides where the
// block ends.
#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <type_traits>
#include <utility>

#include "bridge/claims.h"
#include "chipset/memory.h"
#include "machine/host.h"
#include "processor/cpu_internal.h"
#include "processor/lazyflags.h"
#include "processor/paging.h"
#include "processor/recompiler/decoder.h"
#include "processor/recompiler/routines.h"

DecodeState dynrec_decode;

namespace {

// Set when decoding ran into a page that cannot hold code: the instruction is dropped and the
// block ends before it.
bool cross_failed = false;

// The flag-list effect of the instruction being translated; applied once it is translated whole.
struct StagedFlags {
    bool set;
    FlagEffect effect;
    uint8_t* site;
    FlagPattern patched;
} staged;

inline DecodeState& D() { return dynrec_decode; }

// Moves on to the next page when the offset ran past the page end; false when that failed.
bool EnsureInPage() {
    if (D().page_offset < PAGE_SIZE) return true;
    if (cross_failed) return false;
    if (!DYNREC_CrossPage()) {
        cross_failed = true;
        return false;
    }
    return true;
}

}  // namespace

// The bytes decoded are counted as code of the page once per record, from the record's start to
// to (exclusive), not per fetch; the run-time immediates its written-before mask marks are not.
void DYNREC_CountDecoded(uint64_t to) {
    const DecodeState& d = D();
    const CacheBlock* b = d.current_block;
    uint8_t* const counts = d.code_counts;
    if (b->wmask == nullptr) {
        uint64_t o = b->start;
        const __m128i one = _mm_set1_epi8(1);
        for (; o + 16 <= to; o += 16) {   // saturating adds, 16 bytes at a time
            __m128i* at = reinterpret_cast<__m128i*>(counts + o);
            _mm_storeu_si128(at, _mm_adds_epu8(_mm_loadu_si128(at), one));
        }
        if (o == to) return;
        if (o + 16 <= PAGE_SIZE) {   // the rest with one add of ones to its bytes and zeros past it
            static constexpr uint8_t kOnesThenZeros[32] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
            const __m128i some = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kOnesThenZeros + 16 - (to - o)));
            __m128i* at = reinterpret_cast<__m128i*>(counts + o);
            _mm_storeu_si128(at, _mm_adds_epu8(_mm_loadu_si128(at), some));
            return;
        }
        for (; o < to; ++o) DYNREC_CountUp(counts[o]);
        return;
    }
    for (uint64_t o = b->start; o < to; ++o) {
        const uint64_t i = o - b->wmask_start;
        if (o >= b->wmask_start && i < b->wmask_length && b->wmask[i] != 0) continue;
        DYNREC_CountUp(counts[o]);
    }
}

namespace {

// Marks n bytes at the page offset in the current record's written-before mask.
void MarkWritten(uint32_t offset, uint32_t n) {
    CacheBlock* b = D().current_block;
    if (b->wmask == nullptr) {
        b->wmask = static_cast<uint8_t*>(std::calloc(64, 1));
        if (b->wmask == nullptr) FatalExit("DRC64:Out of memory for a written-before mask");
        b->wmask_start = static_cast<uint16_t>(offset);
        b->wmask_length = 64;
    }
    const uint32_t needed = offset + n - b->wmask_start;
    if (needed > b->wmask_length) {
        uint32_t len = b->wmask_length * 4u;
        const uint32_t twice = (needed * 2) & ~3u;
        if (twice > len) len = twice;
        if (len > PAGE_SIZE) len = PAGE_SIZE;
        auto* grown = static_cast<uint8_t*>(std::calloc(len, 1));
        if (grown == nullptr) FatalExit("DRC64:Out of memory for a written-before mask");
        std::memcpy(grown, b->wmask, b->wmask_length);
        std::free(b->wmask);
        b->wmask = grown;
        b->wmask_length = static_cast<uint16_t>(len);
    }
    for (uint32_t i = 0; i < n; ++i) DYNREC_CountUp(b->wmask[offset + i - b->wmask_start]);
}

}  // namespace

bool DYNREC_ImmRewritten(uint32_t n) {
    const DecodeState& d = D();
    if (d.page_offset + n > PAGE_SIZE || d.invalidation_map == nullptr) return false;
    bool rewritten = false;
    for (uint32_t i = 0; i < n; ++i) rewritten |= d.invalidation_map[d.page_offset + i] != 0;
    return rewritten && paging_state.read_host[d.Code() >> 12] != 0;
}

namespace {

// An immediate of n bytes that was rewritten before is read at run time from guest memory.
bool FetchImm(uint32_t n, uint32_t& value, const uint8_t*& ptr) {
    DecodeState& d = D();
    if (DYNREC_ImmRewritten(n)) {
        const uint32_t code = d.Code();
        ptr = reinterpret_cast<const uint8_t*>(paging_state.read_host[code >> 12] + code);
        MarkWritten(static_cast<uint32_t>(d.page_offset), n);
        d.page_offset += n;
        return true;
    }
    value = n == 2 ? DYNREC_FetchWord() : DYNREC_FetchDword();
    return false;
}

// ---- the block's own exits ----

void InterpreterExit() {
    dyn_add_eip(dyn_insn_start_delta());
    DYNREC_GenCycles();
    gen_return(BR_INTERPRET);
}

void ContinueExit() {
    dyn_add_eip(dyn_insn_end_delta());
    DYNREC_GenCycles();
    DYNREC_GenLinkExit(0);
}

// Where the active record's room ends, the ring's slack included for its last stretch, less what
// an instruction, one forced after it and their exits' stubs may take: the pending table's room
// when a block opens (none recorded yet).
void SetRoomLimit() {
    const CacheBlock* b = D().active_block;
    const uint8_t* const end = b->code + b->size + (b->next == nullptr ? DYNREC_SLACK : 0);
    dynrec_pending.room = reinterpret_cast<uintptr_t>(end) - 2 * DYNREC_MAX_INSN_BYTES -
                          (2 * DYNREC_MAX_EXITS_PER_INSN + 1) * DYNREC_STUB_BYTES;
    // The state base is fixed for the process: whether templates reach it is answered once.
    static const bool reach = DYNREC_FormsReach();
    dyn_forms_in_reach = reach;
    dyn_forms_taken = dyn_whole_forms && dyn_forms_in_reach;
}

// Room for the next instruction beside the stubs recorded so far.
inline bool RoomForInstruction() { return reinterpret_cast<uintptr_t>(dynrec_cache.emit_position) <= dynrec_pending.room; }

// An instruction starts with the code segment's sizes, no segment override and no repeat: the
// prefix fields lie side by side and are set with one store of FreshValue.
inline uint64_t FreshValue() { return cpu_state.code_big ? 0x0101u : 0u; }   // big_op, big_addr; the rest 0
inline void FreshPrefixes(DecodeState& d, uint64_t fresh) {
    constexpr size_t at = offsetof(DecodeState, big_op);
    static_assert(offsetof(DecodeState, big_addr) == at + 1 && offsetof(DecodeState, seg_override_used) == at + 2 &&
                  offsetof(DecodeState, seg_override) == at + 3 && offsetof(DecodeState, rep) == at + 4 &&
                  sizeof d.rep == 4);
    std::memcpy(reinterpret_cast<uint8_t*>(&d) + at, &fresh, 8);
}

bool RewrittenTooOften(uint64_t offset) {
    const uint8_t* map = D().invalidation_map;
    return map != nullptr && offset < PAGE_SIZE && map[offset] > 3;
}

// What the decoder does with each one-byte opcode: one table lookup per byte instead of a
// search through the cases.
enum OpClass : uint8_t {
    OP_ALU,          // dyn_translate_alu (data and arithmetic), the default
    OP_INTERPRET,    // DAA, DAS, AAA, AAS, BOUND, ARPL, INS, OUTS, LAHF, CMPS, SCAS, INT3, INTO, AAM, AAD,
                     // SALC, XLAT, INT1, HLT
    OP_NOTHING,      // NOP, WAIT, LOCK: one instruction each
    OP_STACK,
    OP_CONTROL,
    OP_SYSTEM,
    OP_TWO_BYTE,     // 0F
    OP_PREFIX,       // segment, size and repeat prefixes
    OP_ALU_FORM,     // the parts of dyn_translate_alu taken straight: r/m with a register
    OP_ALU_ACC,      // and the accumulator with an immediate
    OP_INCDEC,
    OP_GROUP1,
    OP_GROUP2,
    OP_MOV,
};

struct OpClasses {
    OpClass of[256] = {};
    constexpr void Set(std::initializer_list<uint8_t> ops, OpClass c) {
        for (uint8_t op : ops) of[op] = c;
    }
    constexpr void Range(unsigned first, unsigned last, OpClass c) {
        for (unsigned op = first; op <= last; ++op) of[op] = c;
    }
    constexpr OpClasses() {
        Set({0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF2, 0xF3}, OP_PREFIX);
        Set({0x0F}, OP_TWO_BYTE);
        Set({0x27, 0x2F, 0x37, 0x3F, 0x62, 0x63, 0x6C, 0x6D, 0x6E, 0x6F, 0x9F, 0xA6, 0xA7, 0xAE, 0xAF, 0xCC, 0xCE,
             0xD4, 0xD5, 0xD6, 0xD7, 0xF1, 0xF4},
            OP_INTERPRET);
        Set({0x90, 0x9B, 0xF0}, OP_NOTHING);
        Set({0x06, 0x0E, 0x16, 0x1E, 0x07, 0x17, 0x1F, 0x60, 0x61, 0x68, 0x6A, 0x8C, 0x8E, 0x8F, 0x9C, 0x9D, 0x9E,
             0xC4, 0xC5, 0xC8, 0xC9},
            OP_STACK);
        Range(0x50, 0x5F, OP_STACK);
        Range(0x70, 0x7F, OP_CONTROL);
        Set({0x9A, 0xC2, 0xC3, 0xCA, 0xCB, 0xCD, 0xCF, 0xE0, 0xE1, 0xE2, 0xE3, 0xE8, 0xE9, 0xEA, 0xEB}, OP_CONTROL);
        Set({0xA4, 0xA5, 0xAA, 0xAB, 0xAC, 0xAD, 0xE4, 0xE5, 0xE6, 0xE7, 0xEC, 0xED, 0xEE, 0xEF, 0xF5, 0xF8, 0xF9,
             0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF},
            OP_SYSTEM);
        Range(0xD8, 0xDF, OP_SYSTEM);
        for (unsigned op = 0; op < 0x40; ++op)
            if ((op & 7) < 6) of[op] = (op & 4) ? OP_ALU_ACC : OP_ALU_FORM;
        Range(0x40, 0x4F, OP_INCDEC);
        Range(0x80, 0x83, OP_GROUP1);
        Set({0xC0, 0xC1, 0xD0, 0xD1, 0xD2, 0xD3}, OP_GROUP2);
        Range(0x88, 0x8B, OP_MOV);
    }
};
constexpr OpClasses kOpClasses;

// A prefix byte's effect on the decoder state.
void ApplyPrefix(DecodeState& d, uint8_t op) {
    switch (op) {
        case 0x26: d.seg_override_used = true; d.seg_override = SEG_ES; break;
        case 0x2E: d.seg_override_used = true; d.seg_override = SEG_CS; break;
        case 0x36: d.seg_override_used = true; d.seg_override = SEG_SS; break;
        case 0x3E: d.seg_override_used = true; d.seg_override = SEG_DS; break;
        case 0x64: d.seg_override_used = true; d.seg_override = SEG_FS; break;
        case 0x65: d.seg_override_used = true; d.seg_override = SEG_GS; break;
        case 0x66: d.big_op = !cpu_state.code_big; break;
        case 0x67: d.big_addr = !cpu_state.code_big; break;
        case 0xF2: d.rep = 1; break;
        default: d.rep = 2; break;   // F3
    }
}

// The register forms' bodies, which the loop below takes inline (a call costs about what a copy
// does); dyn_form_* give them to the translators.
[[gnu::always_inline]] inline bool FormAluRR(uint32_t op, OpSize size, bool to_reg, unsigned rm, unsigned reg);
[[gnu::always_inline]] inline bool FormAluRI(uint32_t op, OpSize size, unsigned rm, uint32_t imm);
[[gnu::always_inline]] inline bool FormShiftRI(uint32_t op, OpSize size, unsigned rm, uint32_t count);
[[gnu::always_inline]] inline bool FormIncDec(bool dec, OpSize size, unsigned r);
[[gnu::always_inline]] inline bool FormMovRR(OpSize size, bool to_reg, unsigned rm, unsigned reg);
[[gnu::always_inline]] inline bool FormMovRM(OpSize size, unsigned reg);

// One instruction from its first byte; prefixes loop here.
TranslateResult TranslateInstruction() {
    DecodeState& d = D();
    for (;;) {
        uint8_t op;
        uint64_t m = d.page_offset;           // then the offset after the opcode
        const uint8_t* host = d.code_host;    // then the page the opcode ends in
        if (m < d.op_end) [[likely]] {   // host bytes, no rewrite counts: one compare
            op = host[m];
            d.page_offset = ++m;
        } else {
            if (RewrittenTooOften(m)) return TranslateResult::Interpret;
            if (!DYNREC_FetchByteFast(op)) {   // only the slow fetch crosses a page or fails
                const bool at_page_end = m >= PAGE_SIZE;
                op = DYNREC_FetchByteSlow();
                if (cross_failed) return TranslateResult::Interpret;
                if (at_page_end && RewrittenTooOften(d.page_offset - 1)) return TranslateResult::Interpret;
            }
            m = d.page_offset;
            host = d.code_host;
        }
        const OpClass c = kOpClasses.of[op];
        if (c == OP_ALU_FORM) [[likely]] {   // about half of all code
            // Between two registers, taken here; the ModRM byte is only looked at otherwise. The
            // register forms take their registers as arguments: the ModRM fields are left unset
            // (only memory operands read them).
            if (m < d.fetch_end && host[m] >= 0xC0 && dyn_forms_on()) [[likely]] {
                const uint8_t modrm = host[m];
                d.page_offset = m + 1;
                dyn_alu_form_rr<FormAluRR>(op, modrm);
                return TranslateResult::Continue;
            }
            return dyn_translate_alu_form(op);
        }
        switch (c) {
            case OP_ALU: return dyn_translate_alu(op);
            case OP_INTERPRET: return TranslateResult::Interpret;
            case OP_NOTHING: return TranslateResult::Continue;
            case OP_STACK: return dyn_translate_stack(op);
            case OP_CONTROL: return dyn_translate_control(op);
            case OP_SYSTEM: return dyn_translate_system(op);
            case OP_TWO_BYTE: {
                const uint8_t op2 = DYNREC_FetchByte();
                if (cross_failed || op2 > 0xBF) return TranslateResult::Interpret;
                return dyn_translate_0f(op2);
            }
            case OP_PREFIX: ApplyPrefix(d, op); continue;
            case OP_ALU_FORM:
            case OP_ALU_ACC: return dyn_translate_alu_form(op);
            case OP_INCDEC:
                if (FormIncDec(op >= 0x48, dyn_opsize(), op & 7)) return TranslateResult::Continue;
                return dyn_translate_incdec(op);
            case OP_GROUP1: {   // on a register by a byte: taken here
                if (op != 0x81 && m + 1 < d.fetch_end && host[m] >= 0xC0 && dyn_forms_on()) {
                    const uint8_t modrm = host[m];
                    d.page_offset = m + 2;
                    dyn_group1_form_ri<FormAluRI>(op, modrm, host[m + 1]);
                    return TranslateResult::Continue;
                }
                return dyn_translate_group1(op);
            }
            case OP_GROUP2: {   // on a register by 1 or a byte not 0: taken here
                if (op <= 0xD1 && m + 1 < d.fetch_end && host[m] >= 0xC0 && dyn_forms_on()) {
                    const uint8_t modrm = host[m];
                    const bool by_byte = op <= 0xC1;
                    const uint8_t count = by_byte ? host[m + 1] : 1;
                    if (count != 0) {
                        d.page_offset = m + 1 + by_byte;
                        dyn_group2_form_ri<FormShiftRI>(op, modrm, count);
                        return TranslateResult::Continue;
                    }
                }
                return dyn_translate_group2(op);
            }
            case OP_MOV: {   // between registers, and a register from memory with 16-bit addressing: here
                if (m < d.fetch_end && dyn_forms_on()) {
                    const uint8_t modrm = host[m];
                    const bool rr = modrm >= 0xC0;
                    if (rr || (op >= 0x8A && !d.big_addr)) {
                        const OpSize size = (op & 1) ? dyn_opsize() : SZ_BYTE;
                        d.page_offset = m + 1;
                        if (rr) {
                            FormMovRR(size, op >= 0x8A, modrm & 7u, (modrm >> 3) & 7u);
                        } else {
                            dyn_set_modrm(modrm);   // the address reads mod and rm
                            FormMovRM(size, (modrm >> 3) & 7u);
                        }
                        return TranslateResult::Continue;
                    }
                }
                return dyn_translate_mov(op);
            }
        }
        __builtin_unreachable();   // the table holds classes only
    }
}

}  // namespace

// ---- fetches ----

// Code pages are RAM or ROM with host memory: the bytes of the page being decoded are read
// there, the same bytes the linear address reads through the paging unit, unless the card
// answers for that address.
void DYNREC_FetchFrom(CodePageHandlerDynRec* page, uint64_t page_number) {
    DecodeState& d = D();
    d.page = page;
    d.page_number = page_number;
    d.page_linear = static_cast<uint32_t>(page_number << 12);
    d.code_counts = page->code_counts;
    d.invalidation_map = page->invalidation_map;
    d.code_host = ZEL_PageClaimed(static_cast<uint32_t>(page_number << 12)) ? nullptr : page->host_memory;
    d.fetch_end = d.code_host != nullptr ? PAGE_SIZE : 0;
    d.op_end = d.invalidation_map == nullptr ? d.fetch_end : 0;
}

namespace {
template <typename T>
inline T CodeAt(uint64_t offset) {
    const DecodeState& d = D();
    if (d.code_host == nullptr) [[unlikely]] {
        if constexpr (sizeof(T) == 1) return MEMORY_ReadByte(d.Code());
        else if constexpr (sizeof(T) == 2) return MEMORY_ReadWord(d.Code());
        else return MEMORY_ReadDword(d.Code());
    }
    T v;
    std::memcpy(&v, d.code_host + offset, sizeof v);
    return v;
}
}  // namespace

uint8_t DYNREC_FetchByteSlow() {
    DecodeState& d = D();
    if (!EnsureInPage()) return 0;
    const uint8_t v = CodeAt<uint8_t>(d.page_offset);
    ++d.page_offset;
    return v;
}

uint16_t DYNREC_FetchWordSlow() {
    DecodeState& d = D();
    if (d.page_offset <= PAGE_SIZE - 2) {
        const uint16_t v = CodeAt<uint16_t>(d.page_offset);
        d.page_offset += 2;
        return v;
    }
    const uint16_t lo = DYNREC_FetchByte();
    return static_cast<uint16_t>(lo | (DYNREC_FetchByte() << 8));
}

uint32_t DYNREC_FetchDwordSlow() {
    DecodeState& d = D();
    if (d.page_offset <= PAGE_SIZE - 4) {
        const uint32_t v = CodeAt<uint32_t>(d.page_offset);
        d.page_offset += 4;
        return v;
    }
    const uint32_t lo = DYNREC_FetchWord();
    return lo | (static_cast<uint32_t>(DYNREC_FetchWord()) << 16);
}

bool DYNREC_FetchImmWord(uint32_t& value, const uint8_t*& ptr) { return FetchImm(2, value, ptr); }
bool DYNREC_FetchImmDword(uint32_t& value, const uint8_t*& ptr) { return FetchImm(4, value, ptr); }

void DYNREC_LoadImmOperand() {
    uint32_t value = 0;
    const uint8_t* ptr = nullptr;
    const bool dword = D().big_op;
    if (dword ? DYNREC_FetchImmDword(value, ptr) : DYNREC_FetchImmWord(value, ptr)) {
        gen_mov_reg64_imm(HR_EDX, reinterpret_cast<uint64_t>(ptr));
        gen_load_reg_ptr(HR_ESI, HR_EDX, dword);
    } else {
        gen_mov_reg_imm(HR_ESI, value);
    }
}


// ---- effective addresses ----

SegIndex dyn_data_segment() {
    return D().seg_override_used ? static_cast<SegIndex>(D().seg_override) : SEG_DS;
}

void DYNREC_GenEA(HostReg r, bool add_base) {
    DecodeState& d = D();
    SegIndex seg = SEG_DS;
    if (!d.big_addr) {
        static const int8_t base16[8] = {3, 3, 5, 5, -1, -1, 5, 3};    // BX BX BP BP - - BP BX
        static const int8_t index16[8] = {6, 7, 6, 7, 6, 7, -1, -1};   // SI DI SI DI SI DI - -
        int32_t disp = 0;
        if (d.mod == 1) disp = static_cast<int8_t>(DYNREC_FetchByte());
        else if (d.mod == 2) disp = static_cast<int16_t>(DYNREC_FetchWord());
        if (d.mod == 0 && d.rm == 6) {
            gen_mov_reg_imm(r, DYNREC_FetchWord());
        } else {
            const int base = base16[d.rm];
            const int index = index16[d.rm];
            // Words: the registers are often just stored as words. The sum wraps in the low half
            // of r, zero from the first load: 16-bit adds, with no movzx after them.
            const auto first = static_cast<unsigned>(base >= 0 ? base : index);
            if (!DYNREC_LoadHeld(r, SZ_WORD, first)) gen_mov_reg_var(r, dyn_reg_addr(first), false);
            if (base >= 0 && index >= 0) gen_op_var(0x0366, 2, r, dyn_reg_addr(static_cast<unsigned>(index)));   // add r16, [index]
            if (disp != 0) gen_add_reg16_imm(r, static_cast<uint16_t>(disp));
            if (d.rm == 2 || d.rm == 3 || (d.rm == 6 && d.mod != 0)) seg = SEG_SS;
        }
    } else {
        int base = static_cast<int>(d.rm);
        int index = -1;
        unsigned scale = 1;
        if (d.rm == 4) {
            const uint8_t sib = DYNREC_FetchByte();
            base = sib & 7;
            index = (sib >> 3) & 7;
            if (index == 4) index = -1;
            scale = 1u << (sib >> 6);
        }
        if (d.mod == 0 && base == 5) base = -1;
        if (base == 4 || (base == 5 && d.mod != 0)) seg = SEG_SS;
        // The displacement comes after the SIB byte in the code stream.
        int32_t disp = 0;
        bool runtime_disp = false;
        const uint8_t* disp_ptr = nullptr;
        if (d.mod == 1) {
            disp = static_cast<int8_t>(DYNREC_FetchByte());
        } else if (d.mod == 2 || base < 0) {
            uint32_t v = 0;
            runtime_disp = DYNREC_FetchImmDword(v, disp_ptr);
            disp = static_cast<int32_t>(v);
        }
        // The first load may take a register the instruction before has just stored.
        if (base >= 0) {
            if (!DYNREC_LoadHeld(r, SZ_DWORD, static_cast<unsigned>(base)))
                gen_mov_reg_var(r, dyn_reg_addr(static_cast<unsigned>(base)), true);
            if (index >= 0 && scale == 1 && (runtime_disp || disp == 0)) {
                gen_add_reg_var(r, dyn_reg_addr(static_cast<unsigned>(index)));   // wraps in 32 bits as lea does
            } else if (index >= 0) {
                gen_mov_reg_var(HR_EDX, dyn_reg_addr(static_cast<unsigned>(index)), true);
                gen_lea(r, r, HR_EDX, scale, runtime_disp ? 0 : disp);
            } else if (!runtime_disp && disp != 0) {
                gen_lea(r, r, HR_ESP, 1, disp);
            }
        } else if (index >= 0) {
            if (!DYNREC_LoadHeld(HR_EDX, SZ_DWORD, static_cast<unsigned>(index)))
                gen_mov_reg_var(HR_EDX, dyn_reg_addr(static_cast<unsigned>(index)), true);
            gen_lea(r, HR_ESP, HR_EDX, scale, runtime_disp ? 0 : disp);
        } else {
            gen_mov_reg_imm(r, runtime_disp ? 0 : static_cast<uint32_t>(disp));
        }
        if (runtime_disp) {
            gen_mov_reg64_imm(HR_EDX, reinterpret_cast<uint64_t>(disp_ptr));
            gen_add_reg_ptr(r, HR_EDX);
        }
    }
    if (add_base) {
        if (d.seg_override_used) seg = static_cast<SegIndex>(d.seg_override);
        gen_add_reg_var(r, &guest_segs.base[seg]);
    }
}

// ---- operands ----

// Memory operands: inline, the lookup entry of the address's page (a biased host pointer) and,
// for a word or dword, a test that the access stays in that page, then one host load or store;
// the checked routine only when either fails (a handled page, a code page, a fault, a page
// end). The routine would do the same with the same entry, so both paths give one result.
namespace {

// The rel8 field of a short branch that ends the bytes just emitted.
uint8_t* LastRel8() { return dynrec_cache.emit_position - 1; }

// A lookup table's distance from the read table, which r12 holds.
uint32_t TableOffset(const uintptr_t* table) {
    return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(table) -
                                 reinterpret_cast<const uint8_t*>(paging_state.read_host));
}

// rax = the page's entry in table for the address in ebx (through r12, which holds the read
// table's address in every block). The last test branches to the fast access, placed after the
// slow path, so that the fast path jumps once; a word's or dword's first test, that there is an
// entry, branches to the slow path (slow, else nullptr). Returns the branch to the fast access.
// The slow path alone copies the address into edi, the routine's argument. Each run of bytes is
// put together in registers and written with one or two stores.
uint8_t* FastPathProbe(const uintptr_t* table, OpSize size, uint8_t*& slow) {
    const uint64_t jump = size == SZ_BYTE ? 0x75 : 0x74;   // jnz fast / jz slow
    gen_le(0x0CE8C1D889u, 5);                      // mov eax, ebx; shr eax, 12
    if (table == paging_state.read_host) {
        gen_le2(0x00C08548C4048B49u | jump << 56, 0x00, 9);   // mov rax, [r12 + rax*8]; test rax, rax
    } else {                                       // mov rax, [r12 + rax*8 + write table]
        gen_le(0xC4848B49u | uint64_t{TableOffset(table)} << 32, 8);
        gen_le(0x0000C08548u | jump << 24, 5);     // test rax, rax
    }
    if (size == SZ_BYTE) return slow = nullptr, LastRel8();
    slow = LastRel8();
    // A word leaves the page only from its last byte: lea edx, [rbx + 1]; test edx, FFFh; jnz fast.
    // A dword: lea edx, [rbx + 3]; xor edx, ebx; test edx, page bits; jz fast.
    if (size == SZ_WORD) gen_le2(0x000FFFC2F701538Du, 0x007500u, 11);
    else gen_le2(0x00C2F7DA3103538Du, 0x0074FFFFF0u, 13);
    return LastRel8();
}

// The slow path's start: the address into edi.
void SlowPath(uint8_t* slow) {
    if (slow) gen_patch_rel8(slow);
    gen_mov_reg_reg(HR_EDI, HR_EBX);
}

// The end of the slow path, a jump past the fast access, and the fast access the probe's branch
// (fast) lands on: a load into r (zero-extended) or a store of r, at [host + rbx], host rax or rdx.
void FastAccess(uint8_t* fast, bool store, HostReg r, HostReg host, OpSize size) {
    gen_le(0x00EB, 2);                                 // jmp done
    uint8_t* done = LastRel8();
    gen_patch_rel8(fast);
    const uint64_t modrm = r << 3 | 4, sib = HR_EBX << 3 | host;
    if (store) {   // mov [host + rbx], r8 / r16 / r32 (sil needs a REX prefix)
        if (size == SZ_BYTE && r >= HR_ESP) gen_le(0x8840u | modrm << 16 | sib << 24, 4);
        else if (size == SZ_BYTE) gen_le(0x88u | modrm << 8 | sib << 16, 3);
        else if (size == SZ_WORD) gen_le(0x8966u | modrm << 16 | sib << 24, 4);
        else gen_le(0x89u | modrm << 8 | sib << 16, 3);
    } else if (size == SZ_DWORD) {
        gen_le(0x8Bu | modrm << 8 | sib << 16, 3);   // mov
    } else {
        gen_le(0x0Fu | uint64_t{size == SZ_BYTE ? 0xB6u : 0xB7u} << 8 | modrm << 16 | sib << 24, 4);   // movzx
    }
    gen_patch_rel8(done);
}

}  // namespace

void dyn_read_mem(HostReg h, OpSize size) {
    uint8_t* slow;
    uint8_t* fast = FastPathProbe(paging_state.read_host, size, slow);
    SlowPath(slow);
    gen_call_slot(&dynrec::read_checked[size]);
    DYNREC_GenReadCheck();
    gen_mov_reg_reg(h, HR_EDX);                        // the value, zero-extended
    FastAccess(fast, false, h, HR_EAX, size);
}

namespace {
void ExceptionCheck(bool barrier);
void WriteMem(HostReg value, OpSize size, bool barrier) {
    if (value != HR_ESI) gen_mov_reg_reg(HR_ESI, value);
    uint8_t* slow;
    uint8_t* fast = FastPathProbe(paging_state.write_host, size, slow);
    SlowPath(slow);
    gen_call_slot(&dynrec::write_checked[size]);
    ExceptionCheck(barrier);
    FastAccess(fast, true, HR_ESI, HR_EAX, size);
}
}  // namespace

void dyn_write_mem(HostReg value, OpSize size) { WriteMem(value, size, true); }

// The read of a read-modify-write probes the write table and takes the fast path only where the
// read table holds the same entry (the same host bytes, as plain RAM has), leaving that entry in
// rdx for the write, else 0 after the checked read; a page end goes the slow way both times.
// The write stores through rdx, or when it is 0 goes the whole way of dyn_write_mem, which finds
// a page with only a host write pointer, a code page or a fault itself.
void dyn_read_mem_for_write(HostReg h, OpSize size) {
    // mov eax, ebx; shr eax, 12; mov rdx, [r12 + rax*8 + write table]; test rdx, rdx; jz slow
    gen_le2(0x948B490CE8C1D889u, uint64_t{0xC4} | uint64_t{TableOffset(paging_state.write_host)} << 8 | uint64_t{0xD28548} << 40, 16);
    gen_le(0x0074, 2);
    uint8_t* slow[2] = {LastRel8(), nullptr};
    // cmp rdx, [r12 + rax*8]; a byte: je fast; else jne slow, then the page-end test as a read's
    // with ecx: lea ecx, [rbx + 1]; test ecx, FFFh; jnz fast / lea ecx, [rbx + 3]; xor ecx, ebx;
    // test ecx, page bits; jz fast
    gen_le(0x0000C4143B49u | uint64_t{size == SZ_BYTE ? 0x74u : 0x75u} << 32, 6);
    if (size != SZ_BYTE) slow[1] = LastRel8();
    if (size == SZ_WORD) gen_le2(0x000FFFC1F7014B8Du, 0x007500u, 11);
    else if (size == SZ_DWORD) gen_le2(0x00C1F7D931034B8Du, 0x0074FFFFF0u, 13);
    uint8_t* fast = LastRel8();
    for (uint8_t* s : slow)
        if (s) gen_patch_rel8(s);
    gen_mov_reg_reg(HR_EDI, HR_EBX);
    gen_call_slot(&dynrec::read_checked[size]);
    DYNREC_GenReadCheck();
    gen_mov_reg_reg(h, HR_EDX);                        // the value, zero-extended
    gen_le(0xD231, 2);                                 // xor edx, edx
    FastAccess(fast, false, h, HR_EDX, size);
}

// The operation between overwrites every flag without reading any, so the flags before it are
// dead once it runs, and also when its write into the running block sends it to the interpreter
// to be redone: only a fault (with paging) would show them.
void dyn_write_mem_after_read(OpSize size) {
    gen_le(0x0075D28548u, 5);                          // test rdx, rdx; jnz fast
    uint8_t* fast = LastRel8();
    WriteMem(HR_EAX, size, paging_state.enabled);
    FastAccess(fast, true, HR_EAX, HR_EDX, size);
}

void dyn_ea_rm() {
    if (D().mod != 3) DYNREC_GenEA(HR_EBX, true);
}

void dyn_load_mem_rm(HostReg h, OpSize size) {
    DYNREC_GenEA(HR_EBX, true);
    dyn_read_mem(h, size);
}

// ---- exits ----

namespace {
const uint8_t* cycles_end = nullptr;   // just after the last subtraction from the counter
}  // namespace

void DYNREC_GenCycles() {
    const uint64_t n = D().instructions;
    gen_sub_cycles(static_cast<uint32_t>(n ? n : 1));
    cycles_end = dynrec_cache.emit_position;
}

// A guest fault here shows the guest the flags of the instructions before: their flag calls
// must stay (this instruction's own call is staged and noted after it).
static void FlagBarrier() { DYNREC_ClearFlagCalls(); }

namespace {
void ExceptionCheck(bool barrier) {
    if (barrier) FlagBarrier();
    uint8_t* field = gen_test_jnz_near(HR_EAX, false);
    const uint64_t n = D().instructions;
    DYNREC_AddPendingExit(PENDING_EXCEPTION, field, dyn_insn_start_delta(), n ? n : 1);
}
}  // namespace

void DYNREC_GenExceptionCheck() { ExceptionCheck(true); }

// Without paging a read has no fault to show the guest (the block's tag keeps it from running
// with paging on). Writes keep the barrier: one into the running block is redone by the
// interpreter, and the code after it may be new.
void DYNREC_GenReadCheck() { ExceptionCheck(paging_state.enabled); }

void DYNREC_GenLinkExit(unsigned i) { gen_link_exit(D().active_block, i, dynrec_cache.emit_position == cycles_end); }

void DYNREC_GenLookupExit(bool eip_in_eax) {
    DYNREC_EmitBlockLookup(eip_in_eax);
    gen_call_aligned(reinterpret_cast<const void*>(&DYNREC_NextBlockCode));
    gen_byte(0x48); gen_byte(0x85); gen_byte(0xC0);   // test rax, rax
    gen_byte(0x74); gen_byte(0x02);                   // jz over the jump
    gen_byte(0xFF); gen_byte(0xE0);                   // jmp rax
    gen_return(BR_NEXT);
}

void dyn_add_eip(uint32_t delta) {
    if (!cpu_state.code_big) delta &= 0xFFFF;
    if (delta != 0) gen_add_var_imm(&guest_regs.eip, delta, cpu_state.code_big);
}

uint32_t dyn_insn_end_delta() { return D().Code() - D().code_start; }
uint32_t dyn_insn_start_delta() {
    const uint32_t delta = D().op_start - D().code_start;
    return cpu_state.code_big ? delta : (delta & 0xFFFF);
}

void dyn_return_exit(uint32_t eip_delta, BlockReturn code) {
    dyn_add_eip(eip_delta);
    DYNREC_GenCycles();
    gen_return(code);
}

void dyn_next_eip_into(HostReg r) {
    gen_mov_reg_var(r, &guest_regs.eip, true);
    gen_add_reg_imm(r, dyn_insn_end_delta());
    if (!cpu_state.code_big) gen_extend(r, true, false);
}

void dyn_call_memory(const void* fn, bool aligned) {
    if (paging_state.enabled) dyn_call_at_insn(fn, aligned);
    else if (aligned) gen_call_aligned(fn);
    else gen_call_plain(fn);
}

// POP's read inline through the stack page's lookup entry, as the routine reads it, and ESP moved
// by the stack's masks; the routine (which goes on to the page's handler) only when the page has
// no entry or the value leaves the page. The routine's call comes first, so that the inline read
// takes one jump. The value in eax; ebx stays.
void dyn_pop(OpSize size) {
    const bool dword = size == SZ_DWORD;
    static HostBytes probes[2], reads[2];
    static unsigned fast_field[2];
    HostBytes& h = probes[dword];
    if (h.n == 0) {
        h.B(0x8B), h.Var(HR_ECX, &guest_regs.esp);                      // mov ecx, [esp]
        h.B(0x8B), h.Var(HR_EAX, &cpu_state.stack.mask);                // mov eax, [mask]
        h.B({0x21, 0xC8});                                              // and eax, ecx
        h.B(0x03), h.Var(HR_EAX, &guest_segs.base[SEG_SS]);             // add eax, [ss base]
        h.B({0x89, 0xC2, 0xC1, 0xEA, 12});                              // mov edx, eax; shr edx, 12
        h.B({0x49, 0x8B, 0x34, 0xD4, 0x48, 0x85, 0xF6});                // mov rsi, [r12 + rdx*8]; test rsi, rsi
        const unsigned slow = h.Jump8(0x74);
        if (dword) {   // lea edx, [rax + 3]; xor edx, eax; test edx, page bits; jz fast
            h.B({0x8D, 0x50, 0x03, 0x31, 0xC2, 0xF7, 0xC2}), h.D(~(PAGE_SIZE - 1));
            fast_field[dword] = h.Jump8(0x74);
        } else {       // lea edx, [rax + 1]; test edx, FFFh; jnz fast
            h.B({0x8D, 0x50, 0x01, 0xF7, 0xC2}), h.D(PAGE_SIZE - 1);
            fast_field[dword] = h.Jump8(0x75);
        }
        h.Land(slow);
        HostBytes& r = reads[dword];
        if (dword) r.B({0x8B, 0x04, 0x06});                             // mov eax, [rsi + rax]
        else r.B({0x0F, 0xB7, 0x04, 0x06});                             // movzx eax, word [rsi + rax]
        r.B({0x8D, 0x51, static_cast<uint8_t>(dword ? 4 : 2)});        // lea edx, [rcx + size]
        r.B(0x23), r.Var(HR_EDX, &cpu_state.stack.mask);                // and edx, [mask]
        r.B(0x23), r.Var(HR_ECX, &cpu_state.stack.notmask);             // and ecx, [notmask]
        r.B({0x09, 0xD1});                                              // or ecx, edx
        r.B(0x89), r.Var(HR_ECX, &guest_regs.esp);                      // mov [esp], ecx
    }
    uint8_t* const at = dynrec_cache.emit_position;
    h.Emit();
    dyn_call_memory(dword ? reinterpret_cast<const void*>(&dynrec::PopDword) : reinterpret_cast<const void*>(&dynrec::PopWord), false);
    gen_le(0x00EB, 2);                                                 // jmp past the inline read
    uint8_t* const done = LastRel8();
    gen_patch_rel8(at + fast_field[dword]);
    reads[dword].Emit();
    gen_patch_rel8(done);
}

// PUSH of edi inline as the routine does it: through the stack page's lookup entry, or into
// code-free bytes of a code page with a store-page entry still installed for its linear page; the
// routine for the rest (a page's handler, a fault, a page end, bytes that hold code, a code page
// without an entry, which the routine may give one). ebx stays.
void dyn_push(OpSize size) {
    const bool dword = size == SZ_DWORD;
    static HostBytes made[2];
    static unsigned fields[2][6];   // the rel8s of the branches to the slow path, then of the jumps past it
    HostBytes& h = made[dword];
    unsigned* const f = fields[dword];
    if (h.n == 0) {
        const auto* page = reinterpret_cast<const uint8_t*>(D().page);
        const auto field = [page](const void* member) {
            return static_cast<uint32_t>(reinterpret_cast<const uint8_t*>(member) - page);
        };
        h.B(0x8B), h.Var(HR_ECX, &guest_regs.esp);                      // mov ecx, [esp]
        h.B(0x8B), h.Var(HR_EAX, &cpu_state.stack.notmask);             // mov eax, [notmask]
        h.B({0x21, 0xC8});                                              // and eax, ecx
        h.B({0x8D, 0x51, static_cast<uint8_t>(dword ? 0xFC : 0xFE)});  // lea edx, [rcx - size]
        h.B(0x23), h.Var(HR_EDX, &cpu_state.stack.mask);                // and edx, [mask]
        h.B({0x09, 0xD0});                                              // or eax, edx: the new ESP
        h.B(0x03), h.Var(HR_EDX, &guest_segs.base[SEG_SS]);             // add edx, [ss base]
        if (dword) {   // lea ecx, [rdx + 3]; xor ecx, edx; test ecx, page bits; jnz slow
            h.B({0x8D, 0x4A, 0x03, 0x31, 0xD1, 0xF7, 0xC1}), h.D(~(PAGE_SIZE - 1));
            f[0] = h.Jump8(0x75);
        } else {       // lea ecx, [rdx + 1]; test ecx, FFFh; jz slow
            h.B({0x8D, 0x4A, 0x01, 0xF7, 0xC1}), h.D(PAGE_SIZE - 1);
            f[0] = h.Jump8(0x74);
        }
        h.B({0x89, 0xD6, 0xC1, 0xEE, 12});                              // mov esi, edx; shr esi, 12
        h.B({0x49, 0x8B, 0x8C, 0xF4}), h.D(TableOffset(paging_state.write_host));   // mov rcx, [r12 + rsi*8 + write table]
        h.B({0x48, 0x85, 0xC9});                                        // test rcx, rcx
        const unsigned code_page = h.Jump8(0x74);
        const auto store_and_commit = [&h, dword] {                     // mov [rcx + rdx], di / edi; mov [esp], eax
            if (!dword) h.B(0x66);
            h.B({0x89, 0x3C, 0x11});
            h.B(0x89), h.Var(HR_EAX, &guest_regs.esp);
        };
        store_and_commit();
        f[3] = h.Jump8(0xEB);
        h.Land(code_page);
        // mov rcx, [r12 + rsi*8 + store pages]; test rcx, rcx; jz slow
        h.B({0x49, 0x8B, 0x8C, 0xF4}), h.D(TableOffset(reinterpret_cast<const uintptr_t*>(dynrec_store_pages)));
        h.B({0x48, 0x85, 0xC9});
        f[1] = h.Jump8(0x74);
        // cmp rcx, [r12 + rsi*8 + write handlers]; jne slow: the page still reaches that code page
        h.B({0x49, 0x3B, 0x8C, 0xF4}), h.D(TableOffset(reinterpret_cast<const uintptr_t*>(paging_state.write_handler)));
        f[2] = h.Jump8(0x75);
        h.B({0x81, 0xE2}), h.D(PAGE_SIZE - 1);                          // and edx, FFFh
        if (!dword) h.B(0x66);                                          // cmp [rcx + rdx + counts], 0
        h.B({0x83, 0xBC, 0x11}), h.D(field(&D().page->code_counts[0])), h.B(0);
        f[4] = h.Jump8(0x75);
        h.B({0x48, 0x8B, 0x89}), h.D(field(&D().page->host_memory));   // mov rcx, [rcx + host memory]
        store_and_commit();
        f[5] = h.Jump8(0xEB);
    }
    uint8_t* const at = dynrec_cache.emit_position;
    h.Emit();
    for (unsigned i : {0u, 1u, 2u, 4u}) gen_patch_rel8(at + f[i]);
    dyn_call_memory(dword ? reinterpret_cast<const void*>(&dynrec::PushDword) : reinterpret_cast<const void*>(&dynrec::PushWord), false);
    gen_patch_rel8(at + f[3]);
    gen_patch_rel8(at + f[5]);
}

void dyn_call_at_insn(const void* fn, bool aligned) {
    FlagBarrier();
    const uint32_t delta = dyn_insn_start_delta();
    dyn_add_eip(delta);
    if (aligned) gen_call_aligned(fn);
    else gen_call_plain(fn);
    dyn_add_eip(0u - delta);
}

void DYNREC_GenPopSegment(SegIndex seg) {
    gen_mov_reg_imm(HR_ESI, D().big_op ? 1 : 0);
    gen_mov_reg_imm(HR_EDI, seg);
    dyn_call_memory(reinterpret_cast<const void*>(&CPU_PopSegment), true);
    DYNREC_GenExceptionCheck();
}

void DYNREC_GenIOCheck(bool port_in_ebx, uint32_t port, uint32_t size) {
    if (!cpu_state.pmode) return;
    gen_mov_reg_imm(HR_ESI, size);
    if (port_in_ebx) gen_mov_reg_reg(HR_EDI, HR_EBX);
    else gen_mov_reg_imm(HR_EDI, port);
    gen_call_aligned(reinterpret_cast<const void*>(&CPU_CheckIOPermission));
    DYNREC_GenExceptionCheck();
}

// ---- flag-computing calls ----

void DYNREC_HostBytesFull() { FatalExit("DRC64:A stretch of host code is longer than its buffer"); }

// Copied in 16-byte pieces: the room check before each instruction leaves far more than the
// few bytes written past the end, which the next emitter overwrites.
uint8_t HostBytes::Emit() const {
    uint8_t* const at = dynrec_cache.emit_position;
    uint8_t* const w = DYNREC_Writable(at);
    for (unsigned i = 0; i < n; i += 16) std::memcpy(w + i, b + i, 16);
    dynrec_cache.emit_position = at + n;
    return static_cast<uint8_t>(n);
}

namespace {
// Staged, the decoder applies it once the instruction is translated whole. A template's
// instruction is whole once copied: kWhole applies it at once, unless a fetch ran into a page that
// cannot hold code (the decoder then drops the instruction and its staged effect).
template <bool kWhole = false>
inline void Stage(FlagEffect effect, uint8_t* site, FlagPattern patched) {
    if (kWhole && !cross_failed) DYNREC_NoteFlagCall(effect, site, patched);
    else staged = {true, effect, site, patched};
}
// The general paths' sites: the patched form made as the site is staged.
inline void Stage(FlagEffect effect, uint8_t* site, const void* twin, uint64_t kind, uint8_t length = 12) {
    Stage(effect, site, site != nullptr ? DYNREC_FlagPattern(twin, kind, length) : FlagPattern{});
}

// The kind of the record the instruction numbered insn left (0: none known). A condition in the
// very next instruction replays it on the host: nothing between them can have changed it, and
// the block ends at the condition (or empties the list there), so its setter is never patched.
struct KnownRecord {
    uint64_t kind;
    uint64_t insn;
} known;

void NoteKnown(uint64_t kind, uint8_t* site_end) {
    known = {kind, D().instructions};
    dyn_setter_regs_end = site_end;
}

// movzx r, r8/r16 in place for edi, esi or eax (REX for dil and sil).
void ZeroExtend(HostBytes& h, HostReg r, OpSize size) {
    if (size == SZ_DWORD) return;
    if (size == SZ_BYTE && r != HR_EAX) h.B(0x40);
    h.B({0x0F, static_cast<uint8_t>(size == SZ_WORD ? 0xB7 : 0xB6), static_cast<uint8_t>(0xC0 + 9 * r)});
}

void StoreResultAndKind(HostBytes& h, uint64_t kind) {
    h.B(0x89), h.Var(HR_EAX, &lazy_flags.result);             // mov [result], eax
    h.B({0x48, 0xC7}), h.Var(0, &lazy_flags.kind);            // mov qword [kind], imm32
    h.D(static_cast<uint32_t>(kind));
}

// mov eax, edi; op eax, esi: the result of ADD, OR, AND, SUB, XOR, CMP or TEST inline. The
// translators hand both operands over zero-extended already, so ADD, SUB and CMP at their width
// leave eax's upper bits clear.
void BuildAluResult(HostBytes& h, uint32_t op, OpSize size) {
    uint8_t opcode = 0x29;   // SUB and CMP
    if (op == dynrec::ALU_ADD) opcode = 0x01;
    else if (op == dynrec::ALU_OR) opcode = 0x09;
    else if (op == dynrec::ALU_AND || op == dynrec::ALU_TEST) opcode = 0x21;
    else if (op == dynrec::ALU_XOR) opcode = 0x31;
    h.B({0x89, 0xF8});
    if ((opcode == 0x01 || opcode == 0x29) && size != SZ_DWORD) {   // op ax, si / al, sil
        h.B({static_cast<uint8_t>(size == SZ_WORD ? 0x66 : 0x40), static_cast<uint8_t>(size == SZ_WORD ? opcode : opcode - 1), 0xF0});
    } else {
        h.B({opcode, 0xF0});
    }
}

// The flag routine's record of that operation (operands and result zero-extended from the width)
// from edi, esi and eax.
void BuildAluRecord(HostBytes& h, uint64_t kind) {
    h.B(0x89), h.Var(HR_EDI, &lazy_flags.op1);
    h.B(0x89), h.Var(HR_ESI, &lazy_flags.op2);
    StoreResultAndKind(h, kind);
}

// The flag routine inline with the result in the middle of its record (a memory destination's
// site, written before its write).
void BuildInlineAlu(HostBytes& h, uint32_t op, OpSize size, uint64_t kind) {
    h.B(0x89), h.Var(HR_EDI, &lazy_flags.op1);
    h.B(0x89), h.Var(HR_ESI, &lazy_flags.op2);
    BuildAluResult(h, op, size);
    StoreResultAndKind(h, kind);
}

uint8_t InlineAlu(uint32_t op, OpSize size, uint64_t kind) {
    static HostBytes made[9][3];   // by operation and size
    HostBytes& h = made[op][size];
    if (h.n == 0) BuildInlineAlu(h, op, size, kind);
    return h.Emit();
}

constexpr uint32_t kInlinedOps = 1u << dynrec::ALU_ADD | 1u << dynrec::ALU_OR | 1u << dynrec::ALU_AND | 1u << dynrec::ALU_SUB |
                                 1u << dynrec::ALU_XOR | 1u << dynrec::ALU_CMP | 1u << dynrec::ALU_TEST;
bool Inlined(uint32_t op) { return (kInlinedOps >> (op & 31)) & 1; }

// Before an ALU operation that cannot fault, its code fetched whole: each inline one overwrites
// every flag, so the flag site right before it (nothing emitted since) is dead.
[[gnu::always_inline]] inline void CutDeadFlags(uint32_t op) {
    if (Inlined(op) && !cross_failed) DYNREC_CutDeadFlagSite();
}
}  // namespace

void dyn_stage_flags(FlagEffect effect) { Stage(effect, nullptr, nullptr, 0); }
void dyn_stage_flag_site(FlagEffect effect, uint8_t* site, FlagPattern patched) { Stage(effect, site, patched); }

namespace {
constexpr uint64_t kAluKinds[9] = {LF_ADD8, LF_ADC8, LF_SUB8, LF_SBB8, LF_CMP8, LF_XOR8, LF_AND8, LF_OR8, LF_TEST8};

// The patched form of an ALU site of length bytes (inline, or the 12-byte call).
FlagPattern AluPattern(uint32_t op, OpSize size, uint8_t length) {
    return DYNREC_FlagPattern(reinterpret_cast<const void*>(dynrec::alu_free[op][size]), kAluKinds[op] + size,
                              Inlined(op) ? length : 12);
}

// The list effect of an ALU site at site; an inline site's registers hold its operands and
// result up to regs_end.
template <bool kWhole = false>
[[gnu::always_inline]] inline void StageAlu(uint32_t op, OpSize size, uint8_t* site, FlagPattern patched, uint8_t* regs_end) {
    if (Inlined(op)) {
        Stage<kWhole>(FLAGS_OVERWRITE, site, patched);
        NoteKnown(kAluKinds[op] + size, regs_end);
        return;
    }
    const bool carry = op == dynrec::ALU_ADC || op == dynrec::ALU_SBB;
    Stage<kWhole>(carry ? FLAGS_READ_CARRY : FLAGS_OVERWRITE, site, patched);
}
}  // namespace

namespace {
bool Compares(uint32_t op) { return op == dynrec::ALU_CMP || op == dynrec::ALU_TEST; }

// CMP and TEST, and the record of a result stored first: a site with nothing to keep when its
// flags are dead (patched into a jump over it, or cut off).
void StageRecordSite(uint32_t op, OpSize size, uint8_t* site) {
    uint8_t* const end = dynrec_cache.emit_position;
    const auto length = static_cast<uint8_t>(end - site);
    StageAlu(op, size, site, DYNREC_DropPattern(length), end);
}

// An inline operation whose result was computed, its record still to come.
enum ResultKind : uint8_t { RESULT_NONE, RESULT_ALU, RESULT_INCDEC, RESULT_SHIFT };
struct ResultFirst {
    ResultKind what;
    uint32_t op;   // the ALU operation, DEC (1) or INC (0), the shift
    OpSize size;
} result_first;
void EmitIncDecRecord(bool dec, OpSize size);
void EmitShiftRecord(uint32_t op, OpSize size);
}  // namespace

// edi and esi hold the operands zero-extended from the width.
void dyn_dop_gencall(uint32_t op, OpSize size) {
    if (op > dynrec::ALU_TEST) FatalExit("DynrecCore: illegal option in %s", "dyn_dop_gencall");
    uint8_t* site = dynrec_cache.emit_position;
    if (Compares(op)) {   // the result, then the record
        static HostBytes made[2][3];
        HostBytes& h = made[op == dynrec::ALU_TEST][size];
        if (h.n == 0) BuildAluResult(h, op, size), BuildAluRecord(h, kAluKinds[op] + size);
        h.Emit();
        StageRecordSite(op, size, site);
        return;
    }
    if (Inlined(op)) {
        const uint8_t length = InlineAlu(op, size, kAluKinds[op] + size);
        StageAlu(op, size, site, AluPattern(op, size, length), site + length);
        return;
    }
    gen_call_plain(reinterpret_cast<const void*>(dynrec::alu_flag[op][size]));
    StageAlu(op, size, site, AluPattern(op, size, 12), nullptr);
}

void dyn_dop_result(uint32_t op, OpSize size) {
    result_first.what = RESULT_NONE;
    if (op > dynrec::ALU_TEST || !Inlined(op) || Compares(op)) {
        dyn_dop_gencall(op, size);
        return;
    }
    result_first = {RESULT_ALU, op, size};
    static HostBytes made[9][3];
    HostBytes& h = made[op][size];
    if (h.n == 0) BuildAluResult(h, op, size);
    h.Emit();
}

void dyn_flag_record() {
    const ResultKind what = result_first.what;
    const uint32_t op = result_first.op;
    const OpSize size = result_first.size;
    result_first.what = RESULT_NONE;
    if (what == RESULT_INCDEC) return EmitIncDecRecord(op != 0, size);
    if (what == RESULT_SHIFT) return EmitShiftRecord(op, size);
    if (what != RESULT_ALU) return;
    static HostBytes made[9][3];
    HostBytes& h = made[op][size];
    if (h.n == 0) BuildAluRecord(h, kAluKinds[op] + size);
    uint8_t* site = dynrec_cache.emit_position;
    h.Emit();
    StageRecordSite(op, size, site);
}

void dyn_cut_dead_flags(uint32_t op) { CutDeadFlags(op); }

uint8_t* dyn_branch_if(unsigned cc, const uint8_t* insn_code) {
    const DecodeState& d = D();
    const uint64_t k = known.kind;
    if (k == LF_NONE || known.insn + 1 != d.instructions || cc > 15) {
        gen_call_condition(cc);
        return gen_test_jnz_near(HR_EAX, true);
    }
    // Straight from edi (op1), esi (op2) and eax (result) when nothing has changed them: no load
    // of what the setter has just stored.
    const bool in_regs = insn_code == dyn_setter_regs_end;
    const unsigned w = static_cast<unsigned>((k - 1) % 3);   // the kinds replayed are in threes
    HostBytes h;
    auto sized = [&h, w](uint8_t byte_op, bool rex = false) {
        if (w == 1) h.B(0x66);
        else if (w == 0 && rex) h.B(0x40);            // dil, sil
        h.B(static_cast<uint8_t>(w == 0 ? byte_op : byte_op + 1));
    };
    if ((k >= LF_OR8 && k <= LF_OR32) || (k >= LF_AND8 && k <= LF_AND32) || (k >= LF_XOR8 && k <= LF_XOR32) ||
        (k >= LF_TEST8 && k <= LF_TEST32)) {
        if (!in_regs) h.B(0x8B), h.Var(HR_EAX, &lazy_flags.result);
        sized(0x84);                                  // test eax, eax at the width
        h.B(0xC0);
    } else if (k >= LF_INC8 && k <= LF_DEC32) {
        if ((cc >> 1) == 1 || (cc >> 1) == 3) {       // B, NB, BE, NBE: CF from FLAGS
            h.B({0x0F, 0xBA}), h.Var(4, &guest_regs.flags), h.B(0);   // bt [flags], 0
        }
        if (!in_regs) h.B(0x8B), h.Var(HR_EAX, &lazy_flags.op1);
        sized(0xFE, in_regs);                         // inc/dec eax (edi) at the width; CF stays
        h.B(static_cast<uint8_t>((k >= LF_DEC8 ? 0xC8 : 0xC0) + (in_regs ? HR_EDI : HR_EAX)));
    } else if (in_regs) {                             // ADD, SUB, CMP: add/cmp edi, esi at the width
        sized(k <= LF_ADD32 ? 0x00 : 0x38, true);
        h.B(0xF7);
    } else {                                          // the same from the record
        h.B(0x8B), h.Var(HR_EAX, &lazy_flags.op1);
        sized(k <= LF_ADD32 ? 0x02 : 0x3A);
        h.Var(HR_EAX, &lazy_flags.op2);
    }
    h.B({0x0F, static_cast<uint8_t>(0x80 + cc)});
    const unsigned field = h.n;
    h.D(0);
    uint8_t* start = dynrec_cache.emit_position;
    h.Emit();
    return start + field;
}

namespace {
constexpr uint64_t KindBit(uint64_t k) { return uint64_t{1} << k; }
constexpr uint64_t KindBits3(uint64_t first) { return KindBit(first) | KindBit(first + 1) | KindBit(first + 2); }
// Kinds whose CF is in FLAGS already (none pending, INC, DEC), and kinds whose CF is clear.
constexpr uint64_t kCarryInFlags = KindBit(LF_NONE) | KindBits3(LF_INC8) | KindBits3(LF_DEC8);
constexpr uint64_t kCarryClear = KindBits3(LF_OR8) | KindBits3(LF_AND8) | KindBits3(LF_XOR8) | KindBits3(LF_TEST8);
static_assert(LF_SHRD32 < 64, "a kind's bit in a 64-bit mask");
// By kind: 0 the carry is clear, 1 it is in FLAGS, 2 the routine works it out.
struct CarryTable {
    uint8_t of[64];
    constexpr CarryTable() : of{} {
        for (uint64_t k = 0; k < 64; ++k) of[k] = (kCarryClear & KindBit(k)) ? 0 : (kCarryInFlags & KindBit(k)) ? 1 : 2;
    }
};
constexpr CarryTable kCarryOf;
constexpr void (*kKeepCarry)() = &dynrec::KeepCarry;   // called through this variable

// The INC and DEC routines inline: the carry of the record before kept in FLAGS (here for the
// kinds that keep or clear it, through the routine for the rest), then their record, the result
// in eax. Returns its length.
// The carry INC or DEC keeps: 0 cleared, 1 already in FLAGS, 2 looked up at run time.
unsigned IncDecCarry() {
    const bool adjacent = known.kind != LF_NONE && known.insn + 1 == D().instructions;
    return adjacent && (kCarryClear & KindBit(known.kind))      ? 0
           : adjacent && (kCarryInFlags & KindBit(known.kind)) ? 1
                                                               : 2;
}

// lea eax, [rdi +- 1] at the width: the result of INC or DEC of edi.
void BuildIncDecResult(HostBytes& h, bool dec, OpSize size) {
    h.B({0x8D, 0x47, static_cast<uint8_t>(dec ? 0xFF : 0x01)});
    ZeroExtend(h, HR_EAX, size);
}

// The carry work and the record of INC or DEC of edi. With the carry looked up eax is lost
// (the kind, the routine): the result is worked out again; without, eax holds it already, or
// (around_result) it is worked out in the middle, as the routine does.
void BuildIncDec(HostBytes& h, bool dec, OpSize size, unsigned carry, bool around_result = true) {
    const uint64_t kind = (dec ? uint64_t{LF_DEC8} : uint64_t{LF_INC8}) + size;
    // Whole: the wider reads of FLAGS that follow are forwarded from the store.
    auto clear_carry = [&h] {   // and qword [flags], ~CF
        h.B({0x48, 0x83}), h.Var(4, &guest_regs.flags), h.B(static_cast<uint8_t>(~FLAG_CF));
    };
    if (carry == 0) {
        clear_carry();
    } else if (carry == 2) {
        // Every kind is below 64: the table needs no range test. The kinds that clear the carry
        // take no jump before the clear: logic ops and TEST before a loop's counter are the
        // common case.
        h.B(0x8B), h.Var(HR_EAX, &lazy_flags.kind);
        h.B({0x80, 0xBC, 0x05}), h.D(static_cast<uint32_t>(DYNREC_BaseDisp32(kCarryOf.of))), h.B(1);   // cmp byte [rbp + rax + table], 1
        const unsigned in_flags = h.Jump8(0x74);                 // je: done
        const unsigned compute = h.Jump8(0x77);                  // ja: the routine
        clear_carry();
        const unsigned cleared = h.Jump8(0xEB);
        h.Land(compute);
        h.B(0x57), h.B(0xFF), h.Var(2, &kKeepCarry), h.B(0x5F);  // push rdi (the operand); call [routine]; pop rdi
        h.Land(in_flags);
        h.Land(cleared);
    }
    h.B(0x89), h.Var(HR_EDI, &lazy_flags.op1);   // edi comes zero-extended
    if (around_result || carry == 2) BuildIncDecResult(h, dec, size);
    StoreResultAndKind(h, kind);
}

// The INC and DEC routines inline: the carry of the record before kept in FLAGS (here for the
// kinds that keep or clear it, through the routine for the rest), then their record, the result
// in eax. Returns its length.
uint8_t InlineIncDec(bool dec, OpSize size) {
    static HostBytes made[2][3][3];
    HostBytes& h = made[dec][size][IncDecCarry()];
    if (h.n == 0) BuildIncDec(h, dec, size, IncDecCarry());
    return h.Emit();
}

uint64_t IncDecKind(bool dec, OpSize size) { return (dec ? uint64_t{LF_DEC8} : uint64_t{LF_INC8}) + size; }

FlagPattern IncDecPattern(bool dec, OpSize size, uint8_t length) {
    return DYNREC_FlagPattern(reinterpret_cast<const void*>(dynrec::sop_free[dec ? dynrec::SOP_DEC : dynrec::SOP_INC][size]),
                              IncDecKind(dec, size), length);
}

template <bool kWhole = false>
[[gnu::always_inline]] inline void StageIncDec(bool dec, OpSize size, uint8_t* site, FlagPattern patched, uint8_t* regs_end) {
    Stage<kWhole>(FLAGS_APPEND, site, patched);
    NoteKnown(IncDecKind(dec, size), regs_end);
}

// After the result's store: the record, a site jumped over whole when its flags are dead.
void EmitIncDecRecord(bool dec, OpSize size) {
    static HostBytes made[2][3][3];
    const unsigned carry = IncDecCarry();
    HostBytes& h = made[dec][size][carry];
    if (h.n == 0) BuildIncDec(h, dec, size, carry, false);
    uint8_t* site = dynrec_cache.emit_position;
    const uint8_t length = h.Emit();
    StageIncDec(dec, size, site, DYNREC_DropPattern(length), site + length);
}

// RCL and RCR read the carry: their sites are never patched.
bool ShiftReadsCarry(uint32_t op) { return op == 2 || op == 3; }

FlagPattern ShiftPattern(uint32_t op, OpSize size) {
    static const uint64_t kinds[8] = {0, 0, 0, 0, LF_SHL8, LF_SHR8, LF_SHL8, LF_SAR8};
    // Rotates have no kind of their own: only their twin address is patched in.
    return DYNREC_FlagPattern(reinterpret_cast<const void*>(dynrec::shift_free[op][size]), kinds[op] ? kinds[op] + size : 0);
}

// SHL and SHR by a count known when translating (1-31, in ecx) run inline: the same record and
// result in eax as their flag routine.
bool InlineShift(uint32_t op, uint32_t count) { return (op == 4 || op == 5 || op == 6) && count != 0; }

void BuildShiftResult(HostBytes& h, uint32_t op, OpSize size) {   // mov eax, edi; shl/shr eax, cl
    const bool right = op == 5;
    h.B({0x89, 0xF8, 0xD3, static_cast<uint8_t>(right ? 0xE8 : 0xE0)});
    if (!right) ZeroExtend(h, HR_EAX, size);
}

void BuildShiftRecord(HostBytes& h, uint32_t op, OpSize size) {
    h.B(0x89), h.Var(HR_EDI, &lazy_flags.op1);
    h.B(0x89), h.Var(HR_ECX, &lazy_flags.op2);
    StoreResultAndKind(h, (op == 5 ? uint64_t{LF_SHR8} : uint64_t{LF_SHL8}) + size);
}

// The result in the middle of the record (a memory destination's site, before its write).
void BuildInlineShift(HostBytes& h, uint32_t op, OpSize size) {
    h.B(0x89), h.Var(HR_EDI, &lazy_flags.op1);
    h.B(0x89), h.Var(HR_ECX, &lazy_flags.op2);
    BuildShiftResult(h, op, size);
    StoreResultAndKind(h, (op == 5 ? uint64_t{LF_SHR8} : uint64_t{LF_SHL8}) + size);
}

FlagPattern InlineShiftPattern(uint32_t op, uint8_t length) {
    return DYNREC_InlinePattern(0xD3, op == 5 ? 0xE8 : 0xE0, length);
}

template <bool kWhole = false>
[[gnu::always_inline]] inline void StageShift(uint32_t op, uint8_t* site, FlagPattern patched) {
    if (ShiftReadsCarry(op)) Stage<kWhole>(FLAGS_READ_ALL, nullptr, FlagPattern{});
    else Stage<kWhole>(FLAGS_APPEND, site, patched);
}

void EmitShiftRecord(uint32_t op, OpSize size) {
    static HostBytes made[2][3];
    HostBytes& h = made[op == 5][size];
    if (h.n == 0) BuildShiftRecord(h, op, size);
    uint8_t* site = dynrec_cache.emit_position;
    StageShift(op, site, DYNREC_DropPattern(h.Emit()));
}
}  // namespace

void dyn_sop_gencall(uint32_t op, OpSize size) {
    if (op > dynrec::SOP_NEG) FatalExit("DynrecCore: illegal option in %s", "dyn_sop_gencall");
    const void* twin = reinterpret_cast<const void*>(dynrec::sop_free[op][size]);
    if (op == dynrec::SOP_INC || op == dynrec::SOP_DEC) {
        uint8_t* site = dynrec_cache.emit_position;
        const bool dec = op == dynrec::SOP_DEC;
        const uint8_t length = InlineIncDec(dec, size);
        StageIncDec(dec, size, site, IncDecPattern(dec, size, length), site + length);
        return;
    }
    uint8_t* site = gen_call_plain(reinterpret_cast<const void*>(dynrec::sop_flag[op][size]));
    if (op == dynrec::SOP_NEG) Stage(FLAGS_OVERWRITE, site, twin, uint64_t{LF_NEG8} + size);   // NOT leaves the flags alone
}

void dyn_sop_result(uint32_t op, OpSize size) {
    result_first.what = RESULT_NONE;
    if (op != dynrec::SOP_INC && op != dynrec::SOP_DEC) {
        dyn_sop_gencall(op, size);
        return;
    }
    const bool dec = op == dynrec::SOP_DEC;
    result_first = {RESULT_INCDEC, dec, size};
    static HostBytes made[2][3];
    HostBytes& h = made[dec][size];
    if (h.n == 0) BuildIncDecResult(h, dec, size);
    h.Emit();
}

void dyn_shift_result(uint32_t op, OpSize size) {
    result_first = {RESULT_SHIFT, op, size};
    static HostBytes made[2][3];
    HostBytes& h = made[op == 5][size];
    if (h.n == 0) BuildShiftResult(h, op, size);
    h.Emit();
}

void dyn_shift_gencall(uint32_t op, OpSize size) {
    if (op > 7) FatalExit("DynrecCore: illegal option in %s", "dyn_shift_gencall");
    uint8_t* site = gen_call_plain(reinterpret_cast<const void*>(dynrec::shift_flag[op][size]));
    StageShift(op, site, ShiftReadsCarry(op) ? FlagPattern{} : ShiftPattern(op, size));
}

bool dyn_shift_inlined(uint32_t op, uint32_t count) { return InlineShift(op, count); }

void dyn_shift_inline(uint32_t op, OpSize size) {
    static HostBytes made[2][3];   // SHL, SHR by size
    HostBytes& h = made[op == 5][size];
    if (h.n == 0) BuildInlineShift(h, op, size);
    uint8_t* site = dynrec_cache.emit_position;
    StageShift(op, site, InlineShiftPattern(op, h.Emit()));
}

void dyn_dshift_gencall(uint32_t op, OpSize size) {
    if (op > 1 || size == SZ_BYTE) FatalExit("DynrecCore: illegal option in %s", "dyn_dshift_gencall");
    uint8_t* site = gen_call_aligned(reinterpret_cast<const void*>(dynrec::dshift_flag[op][size - 1]));
    const uint64_t kind = (op == 0 ? LF_SHLD16 : LF_SHRD16) + (size - 1);
    Stage(FLAGS_APPEND, site, reinterpret_cast<const void*>(dynrec::dshift_free[op][size - 1]), kind);
}

// ---- whole instructions from one template ----
// The commonest register forms are emitted from one template each, built once with the bytes the
// operand emitters and the flag site would write one by one, and copied with their fields set:
// the displacements of register operands (each moves with its register) and one immediate. The
// patch list and the setter's registers are noted as the general path notes them.

bool dyn_whole_forms = true;
bool dyn_held_registers = true;
bool dyn_forms_in_reach = false;
bool dyn_forms_taken = false;

namespace {

enum FieldReg : uint8_t { FIELD_RM = 0, FIELD_REG = 1, FIELD_SEG = 2 };

// A copy sets the one-byte displacements of its register operands (a template names eax's slot,
// or the first segment base) by adding the register's offset, which the displacement takes
// within its byte: templates are taken only where every register slot and segment base
// lies within a one-byte displacement of the state base. The fields are kept by what they follow
// (FieldReg), so that each is one add of a value in a register to a byte just copied. A
// power-of-two size: a template is found with a shift.
struct alignas(512) FormTemplate {
    // What a copy reads, together and first; n is 0 until the template is built.
    uint8_t n = 0, imm_at = 0;
    uint8_t site_at = 0, site_len = 0;
    uint8_t regs_end = 0;      // where a setter's registers still hold its operands and result
    uint8_t exception_at = 0;  // rel32 of a checked access's exception exit (0: none)
    uint32_t imm_mask = 0, imm_tail = 0;   // the imm field's dword: (imm & mask) | tail
    FlagPattern patched{};     // the flag site's patched form
    // The fields that follow the rm or reg register or the segment, by FieldReg: as many slots
    // as the most any template has, the unused ones at the scratch byte past its bytes.
    uint8_t moving_at[3][2] = {};
    uint8_t imm_bytes = 0;
    // Its register store, which leaves the stored value in a host register: Held's info less
    // the register's offset, which the masks take from the rm or the reg offset (0: no store).
    uint64_t held_info = 0;
    uint32_t store_rm_mask = 0, store_reg_mask = 0;
    // The first two register loads at its start, before any other work, that a held value can
    // replace: each in the same bytes by code with the host register at shift.
    struct RegLoad {
        uint32_t key = ~0u;            // Held's key less the field's offset (~0: no load)
        uint32_t rm_mask = 0, reg_mask = 0;   // which offset the key takes
        uint32_t code = 0;
        uint8_t at = 0, shift = 0;
        uint8_t written = 0;           // the host registers the bytes before it have written
    } loads[2];
    alignas(16) uint8_t bytes[128];
    // Building only.
    HostBytes h;
    uint8_t moving_count[3] = {};
    uint8_t load_count = 0;
    uint8_t loads_end = 0;     // the end of the loads at its start
    uint8_t written = 0;       // the host registers they write
    uint8_t store_end = 0, store_holds = 0;   // whether all after the store only stores
    uint8_t store_host = 0, store_which = 0xFF;
    OpSize store_size = SZ_BYTE;
};
constexpr uint8_t NO_FIELD = 0xFF;
static_assert(sizeof(FormTemplate) == 512);

// A guest register whose value the code just emitted stored from a host register that still
// holds it. At either position (right after the store, where a cut flag site leaves the emit
// position, or after the instruction's flag site, which only stores), nothing else has been
// emitted, and nothing runs between the store and there: a load of the register there takes the
// host register, instead of the slot, which the store would have to be forwarded from first.
// Set by the copies of templates with a store (whose bytes are known); a copy without one moves
// the emit position past both places. info: the two positions as offsets from base (0 for
// neither), the key (the register's RegOffset | its size << 8) from bit 16, the host register
// from bit 32.
struct Held {
    const uint8_t* base = nullptr;
    uint64_t info = 0;
} held;
uint64_t held_mask = ~uint64_t{0};   // 0 where dyn_held_registers was off as the block opened

// Whether code at `at` comes right where the held register's host register still holds it: after
// the store, or after the flag site that only stores.
[[gnu::always_inline]] inline bool HeldReaches(const uint8_t* at, uint64_t info) {
    const auto d = static_cast<uint64_t>(at - held.base);
    return d - 1 < 0xFF && (d == (info & 0xFF) || d == ((info >> 8) & 0xFF));
}

// A load of the register at the template's end (an address's index added, with add).
void NoteRegLoad(FormTemplate& t, HostReg dst, OpSize size, uint8_t which, uint8_t off, bool add) {
    // Only after loads of registers (the first with none before it, which no host register
    // held can have written).
    if (t.h.n != t.loads_end || t.load_count == std::size(t.loads) || (t.load_count == 0 && t.written != 0)) return;
    FormTemplate::RegLoad& l = t.loads[t.load_count++];
    l.key = uint32_t{size} << 8 | (which == NO_FIELD ? off : 0u);
    l.rm_mask = which == FIELD_RM ? ~0u : 0;
    l.reg_mask = which == FIELD_REG ? ~0u : 0;
    l.at = static_cast<uint8_t>(t.h.n);
    l.written = t.written;
    const uint32_t d = dst;
    if (add) l.code = 0x90C00166u | d << 16, l.shift = 19;                   // add bx, r16; nop
    else if (size == SZ_BYTE) l.code = 0xC0B60F40u | d << 27, l.shift = 24;  // movzx dst, r8 (REX)
    else if (size == SZ_WORD) l.code = 0x90C0B70Fu | d << 19, l.shift = 16;  // movzx dst, r16; nop
    else l.code = 0x0090C089u | d << 8, l.shift = 11;                        // mov dst, r32; nop (3 bytes)
}
void EndRegLoad(FormTemplate& t, HostReg dst, bool open) {
    t.written = static_cast<uint8_t>(t.written | 1u << dst);
    if (open) t.loads_end = static_cast<uint8_t>(t.h.n);
}

// Offset of register r's bytes from the slot of eax; byte registers by their own numbering.
inline uint32_t RegOffset(OpSize size, unsigned r) {
    return size == SZ_BYTE ? ((r & 3) * 4 + ((r >> 2) & 1)) : (r & 7) * 4;
}

}  // namespace

bool DYNREC_LoadHeld(HostReg h, OpSize size, unsigned r) {
    const uint64_t info = held.info;
    if (!HeldReaches(dynrec_cache.emit_position, info)) return false;
    if (((info >> 16) & 0xFFFF) != (uint32_t{size} << 8 | RegOffset(size, r))) return false;
    const auto host = static_cast<uint32_t>(info >> 32), dst = static_cast<uint32_t>(h);
    if (size == SZ_DWORD) gen_le(0x89u | (0xC0u | host << 3 | dst) << 8, 2);           // mov dst, host
    else if (size == SZ_WORD) gen_le(0xB70Fu | (0xC0u | dst << 3 | host) << 16, 3);    // movzx dst, host16
    else gen_le(0xB60F40u | uint64_t{0xC0u | dst << 3 | host} << 24, 4);               // movzx dst, host8 (REX)
    return true;
}

void DYNREC_NoteHeldStore(HostReg host, OpSize size, unsigned r) {
    held.base = dynrec_cache.emit_position - 1;   // a load right after it is one byte on
    held.info = (1u | uint64_t{uint32_t{size} << 8 | RegOffset(size, r)} << 16 | uint64_t{host} << 32) & held_mask;
}

namespace {

const void* RegBase(OpSize size) {
    return size == SZ_BYTE ? static_cast<const void*>(dyn_reg8_addr(0)) : static_cast<const void*>(dyn_reg_addr(0));
}

[[noreturn, gnu::cold, gnu::noinline]] void FormFieldsFull() { FatalExit("DRC64:A template has too many fields"); }

// The operand [var] with reg_field, its displacement moving with which.
void FormMoving(FormTemplate& t, uint8_t reg_field, const void* var, FieldReg which) {
    const unsigned at = t.h.Var(reg_field, var);
    if (t.moving_count[which] == (which == FIELD_SEG ? 1 : 2)) FormFieldsFull();
    t.moving_at[which][t.moving_count[which]++] = static_cast<uint8_t>(at);
}

// What dyn_load_reg and dyn_store_reg write, for the register the field names.
void FormLoad(FormTemplate& t, HostReg r, OpSize size, FieldReg which) {
    const bool open = t.h.n == t.loads_end;
    NoteRegLoad(t, r, size, which, 0, false);
    if (size == SZ_DWORD) t.h.B(0x8B);
    else t.h.B({0x0F, static_cast<uint8_t>(size == SZ_WORD ? 0xB7 : 0xB6)});
    FormMoving(t, r, RegBase(size), which);
    EndRegLoad(t, r, open);
}

void FormStore(FormTemplate& t, HostReg r, OpSize size, FieldReg which) {
    if (size == SZ_WORD) t.h.B(0x66);
    t.h.B(size == SZ_BYTE ? 0x88 : 0x89);
    FormMoving(t, r, RegBase(size), which);
    t.store_end = static_cast<uint8_t>(t.h.n);
    t.store_which = which;
    t.store_host = r;
    t.store_size = size;
}

void FormImm(FormTemplate& t, uint8_t opcode, unsigned bytes) {   // mov r, imm8 / imm32
    t.h.B(opcode);
    t.imm_at = static_cast<uint8_t>(t.h.n);
    t.imm_bytes = static_cast<uint8_t>(bytes);
    for (unsigned i = 0; i < bytes; ++i) t.h.B(0);
}

void FormCall(FormTemplate& t, const void* fn) {   // gen_call_plain's 12 bytes
    t.site_at = static_cast<uint8_t>(t.h.n);
    t.h.B({0x48, 0xB8}), t.h.Q(reinterpret_cast<uint64_t>(fn)), t.h.B({0xFF, 0xD0});
    t.site_len = 12;
}

constexpr unsigned kFormCopy = 128;     // the bytes a copy writes: every template fits in them
// Bytes the copy writes past every template, one for each field slot a template leaves unused:
// adds into one shared byte would wait on each other's stores.
constexpr unsigned kFormScratch = kFormCopy - 6;
}  // namespace

bool DYNREC_FormsReach() {
    // The most a register's or a segment base's offset adds to the first one's displacement.
    const uint8_t* regs = reinterpret_cast<const uint8_t*>(&guest_regs.eax);
    const uint8_t* segs = reinterpret_cast<const uint8_t*>(&guest_segs.base[0]);
    return DYNREC_ShortReach(regs) && DYNREC_ShortReach(regs + 8 * sizeof(uint32_t) - 1) && DYNREC_ShortReach(segs) &&
           DYNREC_ShortReach(segs + sizeof guest_segs.base - 1);
}

namespace {

void SortFields(FormTemplate& t) {
    const HostBytes& h = t.h;
    if (h.n > kFormScratch) FatalExit("DRC64:A template is longer than its copy");
    std::memset(t.bytes, 0, sizeof t.bytes);
    std::memcpy(t.bytes, h.b, h.n);
    for (unsigned which = 0; which < 3; ++which)
        for (unsigned i = t.moving_count[which]; i < 2; ++i) t.moving_at[which][i] = kFormScratch + 2 * which + i;
    if (t.imm_bytes == 0) t.imm_at = static_cast<uint8_t>(h.n);
    t.imm_mask = t.imm_bytes == 4 ? 0xFFFFFFFFu : (1u << (8 * t.imm_bytes)) - 1;
    uint32_t after = 0;   // the template bytes after a shorter immediate stay
    std::memcpy(&after, t.bytes + t.imm_at, 4);
    t.imm_tail = after & ~t.imm_mask;
    // A dword load's replacement is three bytes: its fourth keeps the byte after it.
    for (unsigned i = 0; i < t.load_count; ++i)
        if (t.loads[i].shift == 11) t.loads[i].code |= uint32_t{t.bytes[t.loads[i].at + 3]} << 24;
    if (t.store_which != NO_FIELD) {
        // Right after the store where the flag site that follows it is cut (or none follows),
        // and after the whole copy where nothing after the store writes a register.
        const bool last = t.store_end == h.n;
        const uint64_t end0 = last || t.store_end == t.site_at ? t.store_end : 0;
        const uint64_t end1 = last || t.store_holds ? h.n : 0;
        t.held_info = end0 | end1 << 8 | uint64_t{t.store_size} << 24 | uint64_t{t.store_host} << 32;
        t.store_rm_mask = t.store_which == FIELD_RM ? ~0u : 0;
        t.store_reg_mask = t.store_which == FIELD_REG ? ~0u : 0;
    }
    t.n = static_cast<uint8_t>(h.n);   // last: a template is used once n is set
}

// Builds a template on its first use, away from the copying path (which then keeps its values in
// registers).
template <typename Build>
[[gnu::noinline, gnu::cold]] void BuildForm(FormTemplate& t, Build build) {
    build(t);
    SortFields(t);
}

// A template by reference, its address opaque: kept in a register once taken instead of being
// computed again from its indices at every use.
[[gnu::always_inline]] inline FormTemplate& Pinned(FormTemplate& t) {
    FormTemplate* p = &t;
    asm("" : "+r"(p));
    return *p;
}

// Rewrites the first of the two loads at the start of a copy at w that reads the held register
// (none past a write of its host register) into a move from that host register, in the same
// bytes (a nop after a shorter move).
[[gnu::always_inline]] inline void TakeHeld(const FormTemplate& t, uint8_t* w, uint32_t rm_off, uint32_t reg_off, uint64_t info) {
    const uint32_t key = static_cast<uint32_t>(info >> 16) & 0xFFFF, host = static_cast<uint32_t>(info >> 32);
    const FormTemplate::RegLoad& a = t.loads[0];
    const FormTemplate::RegLoad& b = t.loads[1];
    const FormTemplate::RegLoad* l = &a;
    if ((a.key | (rm_off & a.rm_mask) | (reg_off & a.reg_mask)) != key) {
        if ((b.key | (rm_off & b.rm_mask) | (reg_off & b.reg_mask)) != key || ((b.written >> host) & 1)) return;
        l = &b;
    }
    const uint32_t code = l->code | host << l->shift;
    std::memcpy(w + l->at, &code, 4);
}

// Four 16-byte moves: left to itself the compiler may make a string move of the copy inlined into
// the decoder's loop, whose start-up costs more than the copy.
[[gnu::always_inline]] inline void Copy64(uint8_t* to, const uint8_t* from) {
    for (unsigned i = 0; i < 64; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
}

// A copy at the emit position with its fields set; returns where it starts.
[[gnu::always_inline]] inline uint8_t* EmitForm(const FormTemplate& t, uint32_t rm_off, uint32_t reg_off, uint32_t imm, uint32_t seg_off = 0) {
    uint8_t* const at = dynrec_cache.emit_position;
    uint8_t* const w = DYNREC_Writable(at);
    const unsigned n = t.n;
    const uint32_t imm_field = (imm & t.imm_mask) | t.imm_tail;
    dynrec_cache.emit_position = at + n;
    // Fixed sizes, no loops: the room check leaves far more than the bytes written past the end.
    static_assert(kFormCopy == 128, "a copy is two 64-byte pieces");
    Copy64(w, t.bytes);
    if (n > 64) Copy64(w + 64, t.bytes + 64);
    std::memcpy(w + t.imm_at, &imm_field, 4);
    // Every slot, used or not: no branches.
    const auto add = [w](unsigned field, uint32_t off) { w[field] = static_cast<uint8_t>(w[field] + off); };
    add(t.moving_at[FIELD_RM][0], rm_off);
    add(t.moving_at[FIELD_RM][1], rm_off);
    add(t.moving_at[FIELD_REG][0], reg_off);
    add(t.moving_at[FIELD_REG][1], reg_off);
    add(t.moving_at[FIELD_SEG][0], seg_off);
    const uint64_t info = held.info;
    if (HeldReaches(at, info)) TakeHeld(t, w, rm_off, reg_off, info);
    if (t.held_info != 0) {
        held.base = at;
        held.info = (t.held_info | uint64_t{(rm_off & t.store_rm_mask) | (reg_off & t.store_reg_mask)} << 16) & held_mask;
    }
    return at;
}

// op at the width into t with its flag site, the result stored to the register to names (not for
// CMP and TEST): inline, the result first and the record after the store; a routine's call, then
// the store.
void FormAlu(FormTemplate& t, uint32_t op, OpSize size, FieldReg to) {
    const bool store = !Compares(op);
    if (!Inlined(op)) {
        FormCall(t, reinterpret_cast<const void*>(dynrec::alu_flag[op][size]));
        t.patched = AluPattern(op, size, 12);
        FormStore(t, HR_EAX, size, to);
        return;
    }
    t.site_at = static_cast<uint8_t>(t.h.n);
    BuildAluResult(t.h, op, size);
    if (store) {
        FormStore(t, HR_EAX, size, to);
        t.site_at = static_cast<uint8_t>(t.h.n);
    }
    BuildAluRecord(t.h, kAluKinds[op] + size);
    t.site_len = static_cast<uint8_t>(t.h.n - t.site_at);
    t.patched = DYNREC_DropPattern(t.site_len);
    t.store_holds = true;   // the record only stores
}

// The templates, built on first use, by form and operation, size or register.
FormTemplate alu_rr_forms[9][3][2], alu_ri_forms[9][3], shift_forms[8][3][2], incdec_forms[2][3][3];
FormTemplate mov_rr_forms[3][2], mov_ri_forms[3], alu_rm_forms[9][3];
FormTemplate mov_rm_forms[3][8][4], mov_mr_forms[3][8][4];   // by size, then as ea16_forms
FormTemplate ea16_forms[8][4];

// ebx = the linear address of a 16-bit memory operand, as DYNREC_GenEA builds it; kind 0 no
// displacement, 1 a sign-extended byte added, 2 a word added, 3 the offset alone (mod 0, rm 6).
// The bytes alone: a memory form's template starts with them.
void Ea16Bytes(FormTemplate& t, unsigned rm, unsigned kind) {
    static const int8_t base16[8] = {3, 3, 5, 5, -1, -1, 5, 3};    // BX BX BP BP - - BP BX
    static const int8_t index16[8] = {6, 7, 6, 7, 6, 7, -1, -1};   // SI DI SI DI SI DI - -
    if (kind == 3) {
        FormImm(t, 0xB8 + HR_EBX, 4);
    } else {
        const int base = base16[rm], index = index16[rm];
        const auto first = static_cast<uint8_t>(4 * (base >= 0 ? base : index));
        NoteRegLoad(t, HR_EBX, SZ_WORD, NO_FIELD, first, false);
        t.h.B({0x0F, 0xB7}), t.h.Var(HR_EBX, dyn_reg_addr(static_cast<unsigned>(base >= 0 ? base : index)));
        EndRegLoad(t, HR_EBX, true);
        if (base >= 0 && index >= 0) {
            NoteRegLoad(t, HR_EBX, SZ_WORD, NO_FIELD, static_cast<uint8_t>(4 * index), true);
            t.h.B({0x66, 0x03}), t.h.Var(HR_EBX, dyn_reg_addr(static_cast<unsigned>(index)));
            EndRegLoad(t, HR_EBX, true);
        }
        if (kind == 1) t.h.B({0x66, 0x83}), FormImm(t, 0xC3, 1);
        else if (kind == 2) t.h.B({0x66, 0x81}), FormImm(t, 0xC3, 2);
    }
    t.h.B(0x03);
    FormMoving(t, HR_EBX, &guest_segs.base[0], FIELD_SEG);
    EndRegLoad(t, HR_EBX, true);   // the address's work writes ebx alone
}

[[gnu::noinline, gnu::cold]] void BuildEa16(FormTemplate& t, unsigned rm, unsigned kind) {
    Ea16Bytes(t, rm, kind);
    SortFields(t);
}

const FormTemplate& EaTemplate16(unsigned rm, unsigned kind) {
    FormTemplate& t = Pinned(ea16_forms[rm][kind]);
    if (t.n == 0) BuildEa16(t, rm, kind);
    return t;
}

// FastPathProbe's bytes: rax = the page's entry in table for ebx; the short jump to the slow path
// when a word or dword finds no entry (0 for a byte), and the last one, to the fast access.
struct Probe {
    unsigned slow, fast;
};
Probe FormProbe(FormTemplate& t, const uintptr_t* table, OpSize size) {
    HostBytes& b = t.h;
    b.B({0x89, 0xD8, 0xC1, 0xE8, 0x0C});                        // mov eax, ebx; shr eax, 12
    if (table == paging_state.read_host) b.B({0x49, 0x8B, 0x04, 0xC4});   // mov rax, [r12 + rax*8]
    else b.B({0x49, 0x8B, 0x84, 0xC4}), b.D(TableOffset(table));         // ... + the write table
    b.B({0x48, 0x85, 0xC0});                                     // test rax, rax
    if (size == SZ_BYTE) return {0, b.Jump8(0x75)};
    Probe p{b.Jump8(0x74), 0};
    if (size == SZ_WORD) {
        b.B({0x8D, 0x53, 0x01, 0xF7, 0xC2, 0xFF, 0x0F, 0x00, 0x00});
        p.fast = b.Jump8(0x75);
    } else {
        b.B({0x8D, 0x53, 0x03, 0x31, 0xDA, 0xF7, 0xC2, 0x00, 0xF0, 0xFF, 0xFF});
        p.fast = b.Jump8(0x74);
    }
    return p;
}

// The slow path: the checked routine's call through its table entry with the address in edi, and
// its exception check.
void FormChecked(FormTemplate& t, const Probe& p, const void* slot) {
    HostBytes& b = t.h;
    if (p.slow != 0) b.Land(p.slow);
    b.B({0x89, 0xDF});                                           // mov edi, ebx
    b.B(0xFF), b.Var(2, slot);                                   // call [the routine's address]
    b.B({0x0A, 0xC0, 0x0F, 0x85});                               // or al, al; jnz the exception exit
    t.exception_at = static_cast<uint8_t>(b.n);
    b.D(0);
}

// dyn_read_mem's bytes: the inline probe, the checked routine and its exception check, then the
// fast path's load, the value in h.
void FormRead(FormTemplate& t, HostReg h, OpSize size) {
    HostBytes& b = t.h;
    const Probe p = FormProbe(t, paging_state.read_host, size);
    FormChecked(t, p, &dynrec::read_checked[size]);
    b.B({0x89, static_cast<uint8_t>(0xC0 | HR_EDX << 3 | h)});   // mov h, edx: the value, zero-extended
    const unsigned done = b.Jump8(0xEB);
    b.Land(p.fast);
    const uint8_t modrm = static_cast<uint8_t>(h << 3 | 4);
    if (size == SZ_DWORD) b.B({0x8B, modrm, 0x18});
    else b.B({0x0F, static_cast<uint8_t>(size == SZ_BYTE ? 0xB6 : 0xB7), modrm, 0x18});
    b.Land(done);
}

// dyn_write_mem's bytes for a value in esi: the inline probe, the checked routine and its
// exception check, then the fast path's store.
void FormWrite(FormTemplate& t, OpSize size) {
    HostBytes& b = t.h;
    const Probe p = FormProbe(t, paging_state.write_host, size);
    FormChecked(t, p, &dynrec::write_checked[size]);
    const unsigned done = b.Jump8(0xEB);
    b.Land(p.fast);
    if (size == SZ_BYTE) b.B({0x40, 0x88, 0x34, 0x18});          // mov [rax + rbx], sil / si / esi
    else if (size == SZ_WORD) b.B({0x66, 0x89, 0x34, 0x18});
    else b.B({0x89, 0x34, 0x18});
    b.Land(done);
}

// A 16-bit memory operand: its displacement fetched, its address template's indices, immediate
// and segment; false for 32-bit addressing.
struct Ea16 {
    unsigned rm, kind;
    uint32_t word, seg_off;
};
[[gnu::always_inline]] inline bool FetchEa16(Ea16& ea) {
    DecodeState& d = D();
    if (d.big_addr) return false;
    int32_t disp = 0;
    if (d.mod == 1) disp = static_cast<int8_t>(DYNREC_FetchByte());
    else if (d.mod == 2 || (d.mod == 0 && d.rm == 6)) disp = static_cast<int16_t>(DYNREC_FetchWord());
    const uint16_t word = static_cast<uint16_t>(disp);
    unsigned kind = word == 0 ? 0 : static_cast<uint16_t>(static_cast<int8_t>(word)) == word ? 1 : 2;
    SegIndex seg = SEG_DS;
    if (d.mod == 0 && d.rm == 6) kind = 3;
    else if (d.rm == 2 || d.rm == 3 || (d.rm == 6 && d.mod != 0)) seg = SEG_SS;
    if (d.seg_override_used) seg = static_cast<SegIndex>(d.seg_override);
    ea = {static_cast<unsigned>(d.rm), kind, word, static_cast<uint32_t>(seg * sizeof(guest_segs.base[0]))};
    return true;
}

// The address into ebx from its own template.
[[gnu::always_inline]] inline bool EmitEa16() {
    Ea16 ea;
    if (!FetchEa16(ea)) return false;
    EmitForm(EaTemplate16(ea.rm, ea.kind), 0, 0, ea.word, ea.seg_off);
    return true;
}

// The checked access's exception exit, as DYNREC_GenReadCheck and DYNREC_GenExceptionCheck record
// it: a write always keeps the flag calls before it, a read only where it can fault.
[[gnu::always_inline]] inline void NoteAccessCheck(const FormTemplate& t, uint8_t* at, bool barrier) {
    if (barrier) FlagBarrier();
    const uint64_t n = D().instructions;
    DYNREC_AddPendingExit(PENDING_EXCEPTION, at + t.exception_at, dyn_insn_start_delta(), n ? n : 1);
}

}  // namespace

namespace {
inline bool FormAluRR(uint32_t op, OpSize size, bool to_reg, unsigned rm, unsigned reg) {
    if (!dyn_forms_on() || op > dynrec::ALU_TEST) return false;
    FormTemplate& t = Pinned(alu_rr_forms[op][size][to_reg]);
    if (t.n == 0) [[unlikely]] BuildForm(t, [=](FormTemplate& t) {
        FormLoad(t, to_reg ? HR_ESI : HR_EDI, size, FIELD_RM);
        FormLoad(t, to_reg ? HR_EDI : HR_ESI, size, FIELD_REG);
        FormAlu(t, op, size, to_reg ? FIELD_REG : FIELD_RM);
        t.regs_end = static_cast<uint8_t>(t.h.n);
    });
    CutDeadFlags(op);
    uint8_t* at = EmitForm(t, RegOffset(size, rm), RegOffset(size, reg), 0);
    StageAlu<true>(op, size, at + t.site_at, t.patched, at + t.regs_end);
    return true;
}
}  // namespace
bool dyn_form_alu_rr(uint32_t op, OpSize size, bool to_reg, unsigned rm, unsigned reg) {
    return FormAluRR(op, size, to_reg, rm, reg);
}

namespace {
inline bool FormAluRI(uint32_t op, OpSize size, unsigned rm, uint32_t imm) {
    if (!dyn_forms_on() || op > dynrec::ALU_TEST) return false;
    FormTemplate& t = Pinned(alu_ri_forms[op][size]);
    if (t.n == 0) [[unlikely]] BuildForm(t, [=](FormTemplate& t) {
        FormLoad(t, HR_EDI, size, FIELD_RM);
        FormImm(t, 0xB8 + HR_ESI, 4);
        FormAlu(t, op, size, FIELD_RM);
        t.regs_end = static_cast<uint8_t>(t.h.n);
    });
    CutDeadFlags(op);
    uint8_t* at = EmitForm(t, RegOffset(size, rm), 0, imm);
    StageAlu<true>(op, size, at + t.site_at, t.patched, at + t.regs_end);
    return true;
}
}  // namespace
bool dyn_form_alu_ri(uint32_t op, OpSize size, unsigned rm, uint32_t imm) { return FormAluRI(op, size, rm, imm); }

namespace {
inline bool FormShiftRI(uint32_t op, OpSize size, unsigned rm, uint32_t count) {
    if (!dyn_forms_on() || op > 7) return false;
    const bool inline_shift = InlineShift(op, count);
    FormTemplate& t = Pinned(shift_forms[op][size][inline_shift]);
    if (t.n == 0) [[unlikely]] BuildForm(t, [=](FormTemplate& t) {
        FormLoad(t, HR_EDI, size, FIELD_RM);
        if (inline_shift) {
            FormImm(t, 0xB8 + HR_ECX, 4);
            BuildShiftResult(t.h, op, size);
            FormStore(t, HR_EAX, size, FIELD_RM);
            t.site_at = static_cast<uint8_t>(t.h.n);
            BuildShiftRecord(t.h, op, size);
            t.site_len = static_cast<uint8_t>(t.h.n - t.site_at);
            t.patched = DYNREC_DropPattern(t.site_len);
            t.store_holds = true;   // the record only stores
        } else {
            FormImm(t, 0xB8 + HR_ESI, 4);
            FormCall(t, reinterpret_cast<const void*>(dynrec::shift_flag[op][size]));
            if (!ShiftReadsCarry(op)) t.patched = ShiftPattern(op, size);
            FormStore(t, HR_EAX, size, FIELD_RM);
        }
    });
    uint8_t* at = EmitForm(t, RegOffset(size, rm), 0, count);
    StageShift<true>(op, at + t.site_at, t.patched);
    return true;
}
}  // namespace
bool dyn_form_shift_ri(uint32_t op, OpSize size, unsigned rm, uint32_t count) {
    return FormShiftRI(op, size, rm, count);
}

namespace {
inline bool FormIncDec(bool dec, OpSize size, unsigned r) {
    if (!dyn_forms_on()) return false;
    const unsigned carry = IncDecCarry();
    FormTemplate& t = Pinned(incdec_forms[dec][size][carry]);
    if (t.n == 0) [[unlikely]] BuildForm(t, [=](FormTemplate& t) {
        FormLoad(t, HR_EDI, size, FIELD_RM);
        BuildIncDecResult(t.h, dec, size);
        FormStore(t, HR_EAX, size, FIELD_RM);
        t.site_at = static_cast<uint8_t>(t.h.n);
        BuildIncDec(t.h, dec, size, carry, false);
        t.site_len = static_cast<uint8_t>(t.h.n - t.site_at);
        t.patched = DYNREC_DropPattern(t.site_len);
        t.regs_end = static_cast<uint8_t>(t.h.n);
        t.store_holds = true;   // each carry form leaves the result in eax again
    });
    uint8_t* at = EmitForm(t, RegOffset(size, r), 0, 0);
    StageIncDec<true>(dec, size, at + t.site_at, t.patched, at + t.regs_end);
    return true;
}
}  // namespace
bool dyn_form_incdec(bool dec, OpSize size, unsigned r) { return FormIncDec(dec, size, r); }

namespace {
inline bool FormMovRR(OpSize size, bool to_reg, unsigned rm, unsigned reg) {
    if (!dyn_forms_on()) return false;
    FormTemplate& t = Pinned(mov_rr_forms[size][to_reg]);
    if (t.n == 0) [[unlikely]] BuildForm(t, [=](FormTemplate& t) {   // 88/89 through ecx, 8A/8B through eax
        const HostReg via = to_reg ? HR_EAX : HR_ECX;
        FormLoad(t, via, size, to_reg ? FIELD_RM : FIELD_REG);
        FormStore(t, via, size, to_reg ? FIELD_REG : FIELD_RM);
    });
    EmitForm(t, RegOffset(size, rm), RegOffset(size, reg), 0);
    return true;
}
}  // namespace
bool dyn_form_mov_rr(OpSize size, bool to_reg, unsigned rm, unsigned reg) { return FormMovRR(size, to_reg, rm, reg); }

bool dyn_form_mov_ri(OpSize size, unsigned r, uint32_t imm) {
    if (!dyn_forms_on()) return false;
    FormTemplate& t = Pinned(mov_ri_forms[size]);
    if (t.n == 0) [[unlikely]] BuildForm(t, [=](FormTemplate& t) {   // mov cl, imm8 or mov edi, imm32, then the store
        const HostReg via = size == SZ_BYTE ? HR_ECX : HR_EDI;
        FormImm(t, static_cast<uint8_t>((size == SZ_BYTE ? 0xB0 : 0xB8) + via), size == SZ_BYTE ? 1 : 4);
        FormStore(t, via, size, FIELD_RM);
    });
    EmitForm(t, RegOffset(size, r), 0, imm);
    return true;
}

// The MOV forms' templates start with the address's bytes: one copy for the whole instruction.
namespace {
inline bool FormMovRM(OpSize size, unsigned reg) {
    Ea16 ea;
    if (!dyn_forms_on() || !FetchEa16(ea)) return false;
    FormTemplate& t = Pinned(mov_rm_forms[size][ea.rm][ea.kind]);
    if (t.n == 0) [[unlikely]] BuildForm(t, [=](FormTemplate& t) {
        Ea16Bytes(t, ea.rm, ea.kind);
        FormRead(t, HR_EAX, size);
        FormStore(t, HR_EAX, size, FIELD_REG);
    });
    NoteAccessCheck(t, EmitForm(t, 0, RegOffset(size, reg), ea.word, ea.seg_off), paging_state.enabled);
    return true;
}
}  // namespace
bool dyn_form_mov_rm(OpSize size, unsigned reg) { return FormMovRM(size, reg); }

bool dyn_form_mov_mr(OpSize size, unsigned reg) {
    Ea16 ea;
    if (!dyn_forms_on() || !FetchEa16(ea)) return false;
    FormTemplate& t = Pinned(mov_mr_forms[size][ea.rm][ea.kind]);
    if (t.n == 0) [[unlikely]] BuildForm(t, [=](FormTemplate& t) {
        Ea16Bytes(t, ea.rm, ea.kind);
        FormLoad(t, HR_ESI, size, FIELD_REG);
        FormWrite(t, size);
    });
    NoteAccessCheck(t, EmitForm(t, 0, RegOffset(size, reg), ea.word, ea.seg_off), true);
    return true;
}

bool dyn_form_alu_rm(uint32_t op, OpSize size, unsigned reg) {
    if (!dyn_forms_on() || op > dynrec::ALU_TEST || !EmitEa16()) return false;
    FormTemplate& t = Pinned(alu_rm_forms[op][size]);
    if (t.n == 0) [[unlikely]] BuildForm(t, [=](FormTemplate& t) {
        FormRead(t, HR_ESI, size);
        FormLoad(t, HR_EDI, size, FIELD_REG);
        FormAlu(t, op, size, FIELD_REG);
        t.regs_end = static_cast<uint8_t>(t.h.n);
    });
    uint8_t* at = EmitForm(t, 0, RegOffset(size, reg), 0);
    NoteAccessCheck(t, at, paging_state.enabled);
    StageAlu<true>(op, size, at + t.site_at, t.patched, at + t.regs_end);
    return true;
}

// ---- the block ----

namespace {

// cmp dword [cycles], 0 in its 7-byte form (disp32) whatever the reach: linked exits enter at
// the same offset past it in every block.
void EntryCompare() {
    static_assert(DYNREC_LINKED_ENTRY == 7);
    gen_le(0xBD83u | (uint64_t{static_cast<uint32_t>(DYNREC_BaseDisp32(&cycles_left_slice))} << 16), 7);
}

// The entry of a block whose record lies below 2 GiB, at the emit position: cmp dword [cycles], 0;
// mov qword [running], imm32 (the linked entry); jle rel32 (0 until its exit is placed). Returns
// the jump's rel32 field.
uint8_t* LowRecordEntry(const CacheBlock* block) {
    EntryCompare();
    gen_op_var_imm(0xC748, 2, 0, &dynrec_running_block, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block)), 4);
    gen_le(0x8E0F, 6);
    return dynrec_cache.emit_position - 4;
}

}  // namespace


namespace {

// d = DecodeState{} (every field zero) in 16-byte stores written out: the compiler makes a loop
// of them, or the assignment, a string store, which starts up slower than these few stores take.
template <size_t... I>
void ClearDecodeState(DecodeState& d, std::index_sequence<I...>) {
    static_assert(std::is_trivially_copyable_v<DecodeState> && sizeof(DecodeState) == 16 * sizeof...(I));
    auto* p = reinterpret_cast<uint8_t*>(&d);
    (_mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16 * I), _mm_setzero_si128()), ...);
}

// A fresh record for the block at start with its entry emitted: kept out of the decoder's loop.
[[gnu::noinline]] CacheBlock* OpenBlock(CodePageHandlerDynRec* page, uint32_t start) {
    DecodeState& d = D();
    const uint32_t offset = start & (PAGE_SIZE - 1);

    ClearDecodeState(d, std::make_index_sequence<sizeof(DecodeState) / 16>{});
    d.code_start = start;
    d.page_offset = offset;
    DYNREC_FetchFrom(page, start >> 12);
    cross_failed = false;
    held = Held{};   // a position of an earlier block may come round again
    held_mask = dyn_held_registers ? ~uint64_t{0} : 0;

    CacheBlock_OpenActive();
    CacheBlock* block = dynrec_cache.active;
    dynrec_cache.emit_position = block->code;
    d.active_block = d.current_block = block;
    block->start = static_cast<uint16_t>(offset);
    block->bucket = 1 + (offset >> 4);
    block->bucket_next = page->buckets[block->bucket];
    page->buckets[block->bucket] = block;
    block->page = page;
    page->active_blocks++;
    block->mode_tag = DYNREC_CurrentModeTag();
    dynrec_pending.count = 0;
    DYNREC_ClearFlagCalls();
    known = {};
    dyn_setter_regs_end = nullptr;
    SetRoomLimit();

    // Entry: leave at once when the slice is used up; name the running block before.
    uint8_t* cycles_branch;
    if (DYNREC_RecordIsLow(block)) {
        cycles_branch = LowRecordEntry(block);
    } else {
        EntryCompare();
        if (dynrec_cache.emit_position != block->code + DYNREC_LINKED_ENTRY) FatalExit("DRC64:Block entry misplaced");
        gen_mov_reg64_imm(HR_EAX, reinterpret_cast<uint64_t>(block));
        gen_mov_var_rax(&dynrec_running_block);
        gen_byte(0x0F); gen_byte(0x8E);                          // jle rel32
        cycles_branch = dynrec_cache.emit_position;
        gen_dword(0);
    }
    cycles_end = nullptr;
    DYNREC_AddPendingExit(PENDING_CYCLES, cycles_branch, 0, 0);

    return block;
}

}  // namespace

CacheBlock* DYNREC_TranslateBlock(CodePageHandlerDynRec* page, uint32_t start) {
    DecodeState& d = D();
    CacheBlock* const block = OpenBlock(page, start);

    unsigned budget = 31;
    const uint64_t fresh = FreshValue();   // the code segment's size holds while a block is translated
    bool forced = false;   // the previous instruction takes this one into the block
    for (;;) {
        if (!forced && !RoomForInstruction()) {
            d.op_start = d.Code();
            dyn_return_exit(dyn_insn_start_delta(), BR_NEXT);
            break;
        }
        FreshPrefixes(d, fresh);
        d.instructions++;
        d.op_start = d.Code();
        staged.set = false;
        uint8_t* const mark = dynrec_cache.emit_position;
        const unsigned pending_mark = dynrec_pending.count;
        const uintptr_t room_mark = dynrec_pending.room;

        TranslateResult result = TranslateInstruction();
        // The common case first: translated, nothing staged, the budget not used up.
        if (result == TranslateResult::Continue && !cross_failed && !staged.set) [[likely]] {
            forced = false;
            // Every instruction that goes on takes one from the budget while there is one, so
            // with budget left the block holds at most 31: below the most a block may hold.
            static_assert(31 < DYNREC_MAX_BLOCK_INSNS);
            if (budget != 0) {
                --budget;
                continue;
            }
            ContinueExit();
            break;
        }
        if (cross_failed) result = TranslateResult::Interpret;
        if (result == TranslateResult::Interpret) {
            dynrec_cache.emit_position = mark;
            dynrec_pending.count = pending_mark;
            dynrec_pending.room = room_mark;
            InterpreterExit();
            break;
        }
        if (staged.set) DYNREC_NoteFlagCall(staged.effect, staged.site, staged.patched);
        if (result == TranslateResult::Ended) break;
        if (result == TranslateResult::Shadow && d.instructions < DYNREC_MAX_BLOCK_INSNS) {
            if (budget != 0) --budget;
            forced = true;
            continue;
        }
        forced = false;
        if (budget == 0 || d.instructions >= DYNREC_MAX_BLOCK_INSNS) {
            ContinueExit();
            break;
        }
        --budget;
    }

    d.current_block->end = static_cast<uint16_t>(d.page_offset - 1);
    DYNREC_CountDecoded(d.page_offset);
    CacheBlock_Close();
    return block;
}

uint64_t dyn_known_kind() { return known.kind; }
uint8_t* dyn_setter_regs_end = nullptr;
