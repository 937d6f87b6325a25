// Internals shared by the interpreter cores: the core policies, register and memory operands,
// ModRM decoding and the ends an opcode body can take. Not for use outside the cores.
//
// Opcode bodies, effective-address routines and string executors are templates over a core
// policy P: an object that holds the decode state of the instruction being run and fetches,
// reads, writes and faults the way its core does. Each run of a core makes its own policy object,
// so a core run nested inside a half-done instruction leaves that instruction's state alone.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <type_traits>

#include "bridge/claims.h"
#include "chipset/memory.h"
#include "processor/core_normal.h"
#include "processor/cpu.h"
#include "processor/cpu_internal.h"
#include "processor/lazyflags.h"
#include "processor/paging.h"

namespace core {

// How an opcode body ends.
enum End : int32_t {
    END_NEXT = 0,       // EIP = fetch position; next instruction
    END_JUMP = 1,       // EIP already written (branch, interrupt entry, or a fault was raised)
    END_LEAVE = 2,      // EIP written; the run function returns 0
    END_CALLBACK = 3,   // EIP written; the run function returns callback_number
    END_PREFIX = 4,     // decode state changed; fetch the next byte of the same instruction
    END_SEGMENTS = 5,   // as END_NEXT, after a body that may have changed the DS or SS base or
                        // the policy's copies of them
    END_BRANCH = 6,     // EIP written by a near transfer: CS, DS, SS and the code size as they were
};
extern uint32_t callback_number;

// The small steps of every opcode body (fetches, register and ModRM operands, inline memory
// accesses) are forced inline: left to itself the compiler calls them, and each body then pays
// a call and the saving of its registers for every operand.

// ---- memory by width ----
// Inline for an access inside one page with a host pointer: pages the card claims never get one
// (see the paging unit's link), so that is plain memory. Otherwise an access inside one page the
// card does not claim calls the page's handler straight from here, and the rest (page-crossing
// accesses, the card's pages) takes the memory module's accessors, which divert to the card.
template <typename T> inline bool InPage(uint32_t a) { return (a & 0xFFF) <= 0x1000 - sizeof(T); }
template <typename T> inline bool PlainAccess(uint32_t a) {
    if (!InPage<T>(a)) [[unlikely]] return false;
    if constexpr (sizeof(T) == 4) return true;
    const uint32_t page = a >> 12;
    if (page >= ZEL_PAGE_ENTRIES) [[unlikely]] return true;
    return memres[page] == 0;
}
// A page's handler, for an access inside one page.
template <typename T> inline T HandlerLoad(uint32_t a) {
    PageHandler* handler = PAGING_ReadHandler(a >> 12);
    if constexpr (sizeof(T) == 1) return handler->LoadByte(a);
    else if constexpr (sizeof(T) == 2) return handler->LoadWord(a);
    else return handler->LoadDword(a);
}
template <typename T> inline void HandlerStore(uint32_t a, T v) {
    PageHandler* handler = PAGING_WriteHandler(a >> 12);
    if constexpr (sizeof(T) == 1) handler->StoreByte(a, v);
    else if constexpr (sizeof(T) == 2) handler->StoreWord(a, v);
    else handler->StoreDword(a, v);
}
// An access inside one page, never diverted to the card: the lookup entry's host pointer, or
// else the page's handler.
template <typename T> inline T PageLoad(uint32_t a) {
    if (const uintptr_t h = paging_state.read_host[a >> 12]) [[likely]] {
        T v;
        std::memcpy(&v, reinterpret_cast<const void*>(h + a), sizeof(T));
        return v;
    }
    return HandlerLoad<T>(a);
}
template <typename T> inline void PageStore(uint32_t a, T v) {
    if (const uintptr_t h = paging_state.write_host[a >> 12]) [[likely]] {
        std::memcpy(reinterpret_cast<void*>(h + a), &v, sizeof(T));
        return;
    }
    HandlerStore<T>(a, v);
}
template <typename T> [[gnu::noinline]] T ReadSlow(uint32_t a) {
    if (PlainAccess<T>(a)) return HandlerLoad<T>(a);
    if constexpr (sizeof(T) == 1) return MEMORY_ReadByte(a);
    else if constexpr (sizeof(T) == 2) return MEMORY_ReadWord(a);
    else return MEMORY_ReadDword(a);
}
template <typename T> [[gnu::noinline]] void WriteSlow(uint32_t a, T v) {
    if (PlainAccess<T>(a)) {
        HandlerStore<T>(a, v);
        return;
    }
    if constexpr (sizeof(T) == 1) MEMORY_WriteByte(a, v);
    else if constexpr (sizeof(T) == 2) MEMORY_WriteWord(a, v);
    else MEMORY_WriteDword(a, v);
}

// ---- slow paths that keep the caller's registers ----
// A body's fast path lives in the registers a call may change; an ordinary call to a slow path,
// even one never taken, makes the compiler keep the body's values in saved registers instead and
// save and restore those on every run. These calls go through thunks (core_slow_calls.cpp) that
// keep every general register but RAX, so a body saves nothing. They step over the red zone, which
// a body that calls nothing else may use. Vector and x87 registers are left to the compiler.
#define CORE_KEEP_CALL(thunk) "lea -128(%%rsp), %%rsp\n\tcall " #thunk "\n\tlea 128(%%rsp), %%rsp"
#define CORE_KEEP_CLOBBERS                                                                                      \
    "memory", "cc", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",   \
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", \
        "st(7)"
// An exception thrown in a slow path waits here until the thunk has returned (core_slow_calls.cpp).
extern std::exception_ptr keep_call_exception;
[[noreturn]] void KeepCallRethrow();
[[gnu::always_inline]] inline void KeepCallDone() {
    if (keep_call_exception) [[unlikely]] KeepCallRethrow();
}
template <typename T> [[gnu::always_inline]] inline T KeepReadSlow(uint32_t a) {
    uint32_t v = a;
    if constexpr (sizeof(T) == 1) asm volatile(CORE_KEEP_CALL(CoreKeep_Read8) : "+a"(v) : : CORE_KEEP_CLOBBERS);
    else if constexpr (sizeof(T) == 2) asm volatile(CORE_KEEP_CALL(CoreKeep_Read16) : "+a"(v) : : CORE_KEEP_CLOBBERS);
    else asm volatile(CORE_KEEP_CALL(CoreKeep_Read32) : "+a"(v) : : CORE_KEEP_CLOBBERS);
    KeepCallDone();
    return static_cast<T>(v);
}
template <typename T> [[gnu::always_inline]] inline void KeepWriteSlow(uint32_t a, T v) {
    uint32_t r = a;
    const uint32_t value = v;
    if constexpr (sizeof(T) == 1) asm volatile(CORE_KEEP_CALL(CoreKeep_Write8) : "+a"(r) : "d"(value) : CORE_KEEP_CLOBBERS);
    else if constexpr (sizeof(T) == 2) asm volatile(CORE_KEEP_CALL(CoreKeep_Write16) : "+a"(r) : "d"(value) : CORE_KEEP_CLOBBERS);
    else asm volatile(CORE_KEEP_CALL(CoreKeep_Write32) : "+a"(r) : "d"(value) : CORE_KEEP_CLOBBERS);
    KeepCallDone();
}
// The normal core's word or dword code fetch outside its code page (FetchOutsideCodePage).
template <typename T> [[gnu::always_inline]] inline T KeepFetchSlow(uint32_t a) {
    uint32_t v = a;
    if constexpr (sizeof(T) == 2) asm volatile(CORE_KEEP_CALL(CoreKeep_Fetch16) : "+a"(v) : : CORE_KEEP_CLOBBERS);
    else asm volatile(CORE_KEEP_CALL(CoreKeep_Fetch32) : "+a"(v) : : CORE_KEEP_CLOBBERS);
    KeepCallDone();
    return static_cast<T>(v);
}

template <typename T> [[gnu::always_inline]] inline T ReadMem(uint32_t a) {
    const uintptr_t h = paging_state.read_host[a >> 12];
    if (h && InPage<T>(a)) [[likely]] {
        T v;
        std::memcpy(&v, reinterpret_cast<const void*>(h + a), sizeof(T));
        return v;
    }
    return KeepReadSlow<T>(a);
}
template <typename T> [[gnu::always_inline]] inline void WriteMem(uint32_t a, T v) {
    const uintptr_t h = paging_state.write_host[a >> 12];
    if (h && InPage<T>(a)) [[likely]] {
        std::memcpy(reinterpret_cast<void*>(h + a), &v, sizeof(T));
        return;
    }
    KeepWriteSlow<T>(a, v);
}

template <class P> using Handler = int32_t (*)(P&);
template <class P> using EaRoutine = uint32_t (*)(P&);

// The decode state of one instruction, rebuilt by the core's frame before each one.
template <class P> struct DecodeState {
    uint64_t op_index_base;        // 0 or 0x200 by operand size, plus 0x100 after 0F
    // The two bases side by side in the order of the segment registers, so that the frame sets
    // them with one copy.
    uint32_t seg_base_ss;          // base for BP/EBP/ESP forms, or the override's
    uint32_t seg_base_ds;          // default data segment base, or the override's
    uint32_t fetch_address;        // linear address of the next instruction byte
    uint32_t seg_ds_index;         // SegIndex behind seg_base_ds
    bool rep_zero;                 // F3 (true) or F2 (false)
    uint64_t prefixes;             // PREFIX_ADDR32, PREFIX_REP
    uint64_t modrm_half;           // 0x100 with PREFIX_ADDR32: the half of a ModRM body table
                                   // (kept only by the cores with those tables)
    const EaRoutine<P>* ea_table;  // the 16-bit routines, or 256 entries on the 32-bit ones
    const Handler<P>* table;       // the frame's opcode table, for 0F to dispatch its second byte
    // A REP with a count and budget of at most 1 leaves the budget as it found it.
    static constexpr bool kShortRepSetUp = true;
};

// The normal and simple cores: instruction bytes fetched at their linear address through the
// policy's FetchAt, data through the lookup table and the memory module's accessors.
template <class P> struct LinearFetchCore : DecodeState<P> {
    [[gnu::always_inline]] uint8_t Fetch8() { return static_cast<P*>(this)->template FetchAt<uint8_t>(this->fetch_address++); }
    // The position moves on before the read, so that a body whose last step is a fetch keeps
    // nothing across the read's slow path.
    [[gnu::always_inline]] uint16_t Fetch16() {
        const uint32_t a = this->fetch_address;
        this->fetch_address = a + 2;
        return static_cast<P*>(this)->template FetchAt<uint16_t>(a);
    }
    [[gnu::always_inline]] uint32_t Fetch32() {
        const uint32_t a = this->fetch_address;
        this->fetch_address = a + 4;
        return static_cast<P*>(this)->template FetchAt<uint32_t>(a);
    }
    // The frame's opcode byte, widened where it is read, so that the dispatch does not widen it
    // again where the slow path joins.
    [[gnu::always_inline]] uint32_t FetchOpcode(uint32_t a) {
        P& p = *static_cast<P*>(this);
        uint32_t b;
        if (p.InlineByte(a, b)) [[likely]] return b;
        return p.template FetchAt<uint8_t>(a);
    }
    template <typename T> [[gnu::always_inline]] static T Read(uint32_t a) { return ReadMem<T>(a); }
    template <typename T> [[gnu::always_inline]] static void Write(uint32_t a, T v) { WriteMem<T>(a, v); }
    static void Fault(uint32_t vector, uint32_t error_code) { CPU_RaiseException(vector, error_code); }
    // The frame's calls before each instruction and after each opcode byte.
    static void StartInstruction() {}
    static void Opcode(uint64_t) {}
};

// The normal core: word and dword fetches inline through the paging unit's code page (see
// paging.h) while they stay inside it, where the lookup table would cost a page-end test as
// well; opcode and other byte fetches, which never cross a page end, through the lookup table
// like data. A word or dword fetch outside the code page makes its page the code page when that
// has a host pointer. Bytes are read through the pointer every time, so code sees its own stores.
struct NormalCore : LinearFetchCore<NormalCore> {
    template <typename T> [[gnu::always_inline]] static T FetchAt(uint32_t a) {
        if constexpr (sizeof(T) == 1) {
            return ReadMem<T>(a);
        } else {
            if (static_cast<uint64_t>(a) - paging_state.code_page <= PAGE_SIZE - sizeof(T)) [[likely]] {
                T v;
                std::memcpy(&v, reinterpret_cast<const void*>(paging_state.code_host + a), sizeof(T));
                return v;
            }
            return KeepFetchSlow<T>(a);
        }
    }
    template <typename T> [[gnu::noinline]] static T FetchOutsideCodePage(uint32_t a) {
        const uintptr_t h = paging_state.read_host[a >> 12];
        if (!h || !InPage<T>(a)) return ReadSlow<T>(a);   // a handler's page stays out of it
        paging_state.code_page = a & ~(PAGE_SIZE - 1);
        paging_state.code_host = h;
        T v;
        std::memcpy(&v, reinterpret_cast<const void*>(h + a), sizeof(T));
        return v;
    }
    // The ModRM byte at code address a into b when FetchAt reads it inline: through the code page
    // when it lies there, as the instruction's bytes mostly do.
    [[gnu::always_inline]] static bool InlineModrm(uint32_t a, uint32_t& b) {
        if (static_cast<uint64_t>(a) - paging_state.code_page < PAGE_SIZE) [[likely]] {
            b = *reinterpret_cast<const uint8_t*>(paging_state.code_host + a);
            return true;
        }
        return InlineByte(a, b);
    }
    // The byte at code address a into b when FetchAt reads it inline; false otherwise.
    [[gnu::always_inline]] static bool InlineByte(uint32_t a, uint32_t& b) {
        const uintptr_t h = paging_state.read_host[a >> 12];
        if (!h) return false;
        b = *reinterpret_cast<const uint8_t*>(h + a);
        return true;
    }
};

// The simple core: code read straight from the RAM block at CS base + EIP, with no paging,
// page handler, card or A20 wrap in between. A fetch that would reach at or past the end of the
// block takes the memory accessors instead, so it reads nothing outside the block.
struct SimpleCore : LinearFetchCore<SimpleCore> {
    uint64_t ram_end;   // size of the RAM block in bytes
    template <typename T> T FetchAt(uint32_t a) const {
        if (static_cast<uint64_t>(a) + sizeof(T) <= ram_end) [[likely]] {
            T v;
            std::memcpy(&v, GuestMemoryBase + a, sizeof(T));
            return v;
        }
        if constexpr (sizeof(T) == 1) return MEMORY_ReadByte(a);
        else if constexpr (sizeof(T) == 2) return MEMORY_ReadWord(a);
        else return MEMORY_ReadDword(a);
    }
    [[gnu::always_inline]] bool InlineByte(uint32_t a, uint32_t& b) const {
        if (a >= ram_end) return false;
        b = GuestMemoryBase[a];
        return true;
    }
};

// The prefetch core: instruction bytes come from a queue of prefetch_queue_size bytes filled
// ahead of the executing instruction through MEMORY_ReadByte, so stores into queued bytes go
// unseen until the queue is emptied. The opcode bytes of control transfers (and #UD) empty it
// before the next instruction; otherwise it lasts across instructions, slices and nested runs.
struct PrefetchQueue {
    bool valid;
    uint64_t start;        // linear address of bytes[0]
    uint8_t bytes[32];
};
extern PrefetchQueue prefetch_queue;

struct PrefetchCore : DecodeState<PrefetchCore> {
    PrefetchQueue& queue = prefetch_queue;
    bool flush_pending = false;

    template <typename T> T FetchQueued() {
        const uint64_t p = fetch_address;
        const uint64_t size = static_cast<uint64_t>(prefetch_queue_size);
        const uint64_t end = queue.start + size;
        T v;
        if (queue.valid && p >= queue.start && (sizeof(T) == 1 ? p < end : p + sizeof(T) < end)) {
            std::memcpy(&v, queue.bytes + (p - queue.start), sizeof(T));
            const uint64_t q = p + sizeof(T);
            if (q >= end - 4 && q < end) {   // keep at least five bytes queued past the last fetched
                const uint64_t kept = end - q;
                std::memmove(queue.bytes, queue.bytes + (q - queue.start), kept);
                queue.start = q;
                for (uint64_t i = kept; i < size; ++i) queue.bytes[i] = MEMORY_ReadByte(static_cast<uint32_t>(q + i));
            }
        } else {
            queue.valid = false;   // a fault in the reads below leaves no half-filled window behind
            for (uint64_t k = 0; k < size; ++k) queue.bytes[k] = MEMORY_ReadByte(static_cast<uint32_t>(p + k));
            queue.start = p;
            queue.valid = true;
            std::memcpy(&v, queue.bytes, sizeof(T));
        }
        fetch_address += sizeof(T);
        return v;
    }
    uint8_t Fetch8() { return FetchQueued<uint8_t>(); }
    uint16_t Fetch16() { return FetchQueued<uint16_t>(); }
    uint32_t Fetch32() { return FetchQueued<uint32_t>(); }
    template <typename T> static T Read(uint32_t a) { return ReadMem<T>(a); }
    template <typename T> static void Write(uint32_t a, T v) { WriteMem<T>(a, v); }
    void Fault(uint32_t vector, uint32_t error_code) {
        if (vector == EXC_UD) flush_pending = true;
        CPU_RaiseException(vector, error_code);
    }
    void StartInstruction() {
        if (flush_pending) queue.valid = false;
    }
    // Opcode bytes that empty the queue: Jcc, CALL far, RET, ENTER to IRET, LOOP/JCXZ, CALL and
    // JMP, group 5, and every 0F opcode; the instruction's last opcode byte decides.
    void Opcode(uint64_t index) {
        static constexpr uint32_t kFlushing[8] = {0, 0, 0, 0xFFFF0000, 0x04000000, 0, 0x0000FF0C, 0x80000F0F};
        const uint32_t b = static_cast<uint32_t>(index & 0xFF);
        flush_pending = (index & 0x100) != 0 || ((kFlushing[b >> 5] >> (b & 31)) & 1) != 0;
    }
};

// The full core: code and data inline through the lookup table, with no diversion to the card;
// a word or dword that crosses a page goes byte by byte. Its REP set-up has no short case.
struct FullCore : DecodeState<FullCore> {
    static constexpr bool kShortRepSetUp = false;
    template <typename T> static T Read(uint32_t a) {
        if (sizeof(T) == 1 || InPage<T>(a)) [[likely]] return PageLoad<T>(a);
        if constexpr (sizeof(T) == 2) return MEMORY_ReadWordBytewise(a);
        else return static_cast<T>(MEMORY_ReadDwordBytewise(a));
    }
    template <typename T> static void Write(uint32_t a, T v) {
        if (sizeof(T) == 1 || InPage<T>(a)) [[likely]] {
            PageStore<T>(a, v);
            return;
        }
        if constexpr (sizeof(T) == 2) MEMORY_WriteWordBytewise(a, v);
        else MEMORY_WriteDwordBytewise(a, v);
    }
    uint8_t Fetch8() { return Read<uint8_t>(fetch_address++); }
    uint16_t Fetch16() {
        const uint32_t a = fetch_address;
        fetch_address = a + 2;
        return Read<uint16_t>(a);
    }
    uint32_t Fetch32() {
        const uint32_t a = fetch_address;
        fetch_address = a + 4;
        return Read<uint32_t>(a);
    }
    static void Fault(uint32_t vector, uint32_t error_code) { CPU_RaiseException(vector, error_code); }
    static void StartInstruction() {}
    static void Opcode(uint64_t) {}
};

// The policy's operations as the bodies call them.
template <class P> [[gnu::always_inline]] inline uint8_t Fetch8(P& p) { return p.Fetch8(); }
template <class P> [[gnu::always_inline]] inline uint16_t Fetch16(P& p) { return p.Fetch16(); }
template <class P> [[gnu::always_inline]] inline uint32_t Fetch32(P& p) { return p.Fetch32(); }
template <typename T, class P> [[gnu::always_inline]] inline T FetchImm(P& p) {
    if constexpr (sizeof(T) == 1) return p.Fetch8();
    else if constexpr (sizeof(T) == 2) return p.Fetch16();
    else return p.Fetch32();
}
template <typename T, class P> [[gnu::always_inline]] inline T Read(P& p, uint32_t a) { return p.template Read<T>(a); }
template <typename T, class P> [[gnu::always_inline]] inline void Write(P& p, uint32_t a, T v) { p.template Write<T>(a, v); }

template <class P> inline uint32_t NextEip(const P& p) { return p.fetch_address - guest_segs.base[SEG_CS]; }
template <class P> inline bool Addr32(const P& p) { return (p.prefixes & PREFIX_ADDR32) != 0; }
template <class P> inline uint32_t AddrMask(const P& p) { return AddrSizeMask[p.prefixes & PREFIX_ADDR32]; }

// Runs an OUTS, INS, MOVS, LODS, STOS, SCAS or CMPS with the instruction's prefixes.
template <class P> void StringOp(P& p, StringOpKind kind);

// ---- registers: index 0-7 in the encoding order EAX ECX EDX EBX ESP EBP ESI EDI ----
inline uint32_t* Regs32() { return &guest_regs.eax; }
template <typename T> [[gnu::always_inline]] inline T GetReg(unsigned i) {
    if constexpr (sizeof(T) == 1) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(&Regs32()[i & 3]);
        return p[i >> 2];
    } else if constexpr (sizeof(T) == 2) {
        T v;   // a 16-bit load, which a 16-bit store into the register forwards to
        std::memcpy(&v, &Regs32()[i], 2);
        return v;
    } else {
        return static_cast<T>(Regs32()[i]);
    }
}
template <typename T> [[gnu::always_inline]] inline void SetReg(unsigned i, T v) {
    if constexpr (sizeof(T) == 1) {
        unsigned char* p = reinterpret_cast<unsigned char*>(&Regs32()[i & 3]);
        p[i >> 2] = v;
    } else if constexpr (sizeof(T) == 2) {
        std::memcpy(&Regs32()[i], &v, 2);   // the low half, as the byte form writes one byte
    } else {
        Regs32()[i] = v;
    }
}

inline uint8_t AL() { return static_cast<uint8_t>(guest_regs.eax); }
inline void SetAL(uint8_t v) { SetReg<uint8_t>(0, v); }

// ---- ModRM operands ----
struct Modrm {
    uint32_t byte;
    uint32_t addr;   // linear address of a memory operand
    bool IsReg() const { return byte >= 0xC0; }
    unsigned Reg() const { return (byte >> 3) & 7; }
    unsigned Rm() const { return byte & 7; }
};
template <class P> [[gnu::always_inline]] inline Modrm DecodeModrm(P& p) {
    Modrm m{p.Fetch8(), 0};
    if (m.byte < 0xC0) m.addr = p.ea_table[m.byte](p);
    return m;
}
template <typename T, class P, class M> [[gnu::always_inline]] inline T LoadE(P& p, const M& m) {
    return m.IsReg() ? GetReg<T>(m.Rm()) : Read<T>(p, m.addr);
}
template <typename T, class P, class M> [[gnu::always_inline]] inline void StoreE(P& p, const M& m, T v) {
    if (m.IsReg()) SetReg<T>(m.Rm(), v);
    else Write<T>(p, m.addr, v);
}

// ---- effective addresses ----
// The 16-bit forms, inline in the ModRM bodies; the 32-bit forms are the core's address routines.

inline uint16_t R16(unsigned i) { return static_cast<uint16_t>(Regs32()[i]); }
enum { AX_, CX_, DX_, BX_, SP_, BP_, SI_, DI_ };

template <unsigned mod, class P>
[[gnu::always_inline]] inline uint32_t Disp16(P& p) {
    if constexpr (mod == 1) return static_cast<uint32_t>(static_cast<int8_t>(Fetch8(p)));
    else if constexpr (mod == 2) return Fetch16(p);
    else return 0;
}

// The displacement is fetched before the registers are read, so that nothing but the policy
// lives across the fetch's slow path.
// kBase false leaves the segment base out (LEA's offset).
template <class P, unsigned mod, unsigned rm, bool kBase = true>
[[gnu::always_inline]] inline uint32_t Ea16(P& p) {
    if constexpr (rm == 6 && mod == 0) {
        return (kBase ? p.seg_base_ds : 0) + Fetch16(p);
    }
    const uint32_t disp = Disp16<mod>(p);
    uint32_t off;
    bool ss = false;
    if constexpr (rm == 0) off = R16(BX_) + R16(SI_);
    else if constexpr (rm == 1) off = R16(BX_) + R16(DI_);
    else if constexpr (rm == 2) { off = R16(BP_) + R16(SI_); ss = true; }
    else if constexpr (rm == 3) { off = R16(BP_) + R16(DI_); ss = true; }
    else if constexpr (rm == 4) off = R16(SI_);
    else if constexpr (rm == 5) off = R16(DI_);
    else if constexpr (rm == 6) { off = R16(BP_); ss = true; }
    else off = R16(BX_);
    off = (off + disp) & 0xFFFF;
    if constexpr (!kBase) return off;
    return (ss ? p.seg_base_ss : p.seg_base_ds) + off;
}

// ---- bodies specialised by ModRM byte ----
// On the cores whose code fetches are inline, the hot ModRM opcodes fetch the ModRM byte and
// jump through a table by that byte (and the address size) to a body compiled for its mod and rm
// fields: a register form calls nothing, a memory form with 16-bit addressing computes its
// address inline. The reg field is a constant of the register forms; the memory forms take it
// from the byte.
// A body B is a struct whose static Run<P, T>(p, m) works on any ModRM operand m.
template <int kReg, unsigned kMod, unsigned kRm> struct FixedModrm {
    static constexpr bool kRegFixed = kReg >= 0;
    uint32_t byte;   // mod and rm as constants, so that tests of them fold
    uint32_t addr;
    static constexpr bool IsReg() { return kMod == 3; }
    unsigned Reg() const {
        if constexpr (kReg >= 0) return kReg;
        else return (byte >> 3) & 7;
    }
    static constexpr unsigned Rm() { return kRm; }
    // A body with kOffsetOnly gets the address without the segment base from here.
    static constexpr bool kOffsetOnly = true;
};
// Whether operand m's reg field is a constant of the body.
template <class M> inline constexpr bool kRegFixed = requires { requires M::kRegFixed; };
template <class P> inline constexpr bool kModrmTables = requires(const P& p, uint32_t a, uint32_t& b) { p.InlineByte(a, b); };
template <class P> using ModrmBody = int32_t (*)(P&, uint32_t);

template <class B, class P, typename T, uint32_t kByte>
int32_t AtModrm(P& p, uint32_t b) {
    constexpr unsigned kMod = kByte >> 6, kRm = kByte & 7;
    FixedModrm<kMod == 3 ? static_cast<int>((kByte >> 3) & 7) : -1, kMod, kRm> m;
    m.byte = kMod == 3 ? kByte : (b & 0x38) | (kMod << 6) | kRm;
    if constexpr (kMod == 3) m.addr = 0;
    else m.addr = Ea16<P, kMod, kRm, !requires { B::kOffsetOnly; }>(p);
    return B::template Run<P, T>(p, m);
}
// A memory form with 32-bit addressing, through the address routine.
template <class B, class P, typename T> int32_t AtModrm32(P& p, uint32_t b) {
    const Modrm m{b, p.ea_table[b](p)};
    return B::template Run<P, T>(p, m);
}
// 512 entries: the 16-bit address forms, then the 32-bit ones. Memory forms differing only in
// reg share one body.
template <class B, class P, typename T, uint32_t... i>
constexpr std::array<ModrmBody<P>, 512> MakeModrmBodies(std::integer_sequence<uint32_t, i...>) {
    return {{((i & 0xFF) >= 0xC0 || i < 256 ? &AtModrm<B, P, T, ((i & 0xFF) >= 0xC0 ? (i & 0xFF) : (i & 0xC7))>
                                            : &AtModrm32<B, P, T>)...}};
}
template <class B, class P, typename T>
inline constexpr std::array<ModrmBody<P>, 512> kModrmBodies =
    MakeModrmBodies<B, P, T>(std::make_integer_sequence<uint32_t, 512>{});

// A body with kOffsetOnly (LEA) takes the address without a segment base: the 16-bit forms of
// the ModRM body tables compute it so; elsewhere the bases are cleared for the address routine,
// and the body ends with END_SEGMENTS to have them set again.
template <class B, class P> [[gnu::always_inline]] inline void ModrmPrepare(P& p) {
    if constexpr (requires { B::kOffsetOnly; }) p.seg_base_ds = p.seg_base_ss = 0;
}
template <class B, class P, typename T> [[gnu::noinline]] int32_t ModrmDispatchSlow(P& p) {
    if (p.modrm_half) ModrmPrepare<B>(p);
    const uint32_t b = p.Fetch8();
    return kModrmBodies<B, P, T>[p.modrm_half | b](p, b);
}
// The byte is read here only from a page with host pointers, and anything else goes to the slow
// path whole, so that the dispatch keeps nothing across a call and saves no host registers.
template <class B, class P, typename T> int32_t ModrmDispatch(P& p) {
    const uint32_t a = p.fetch_address;
    uint32_t b;
    bool inline_byte;
    if constexpr (requires { p.InlineModrm(a, b); }) inline_byte = p.InlineModrm(a, b);
    else inline_byte = p.InlineByte(a, b);
    if (!inline_byte) [[unlikely]] return ModrmDispatchSlow<B, P, T>(p);
    if (p.modrm_half) ModrmPrepare<B>(p);
    p.fetch_address = a + 1;
    return kModrmBodies<B, P, T>[p.modrm_half | b](p, b);
}
template <class B, class P, typename T> int32_t ModrmGeneral(P& p) {
    ModrmPrepare<B>(p);
    const Modrm m = DecodeModrm(p);
    return B::template Run<P, T>(p, m);
}
// The opcode table's entry for body B.
template <class B, class P, typename T> inline Handler<P> ModrmEntry() {
    if constexpr (kModrmTables<P>) return &ModrmDispatch<B, P, T>;
    else return &ModrmGeneral<B, P, T>;
}

// Width index of an operand type: 0 byte, 1 word, 2 dword (for lazy-flag kinds).
template <typename T> inline constexpr uint64_t W = sizeof(T) == 1 ? 0 : sizeof(T) == 2 ? 1 : 2;
template <typename T> inline constexpr unsigned BITS = sizeof(T) * 8;
template <typename T> inline constexpr T TOP = static_cast<T>(T(1) << (BITS<T> - 1));
template <typename T> using Signed = std::make_signed_t<T>;

template <class P> inline int32_t Fault(P& p, uint32_t vector, uint32_t error_code = 0) {
    p.Fault(vector, error_code);
    return END_JUMP;
}
template <class P> inline int32_t RaiseRecorded(P& p) {
    p.Fault(cpu_state.exception.number, cpu_state.exception.error_code);
    return END_JUMP;
}

// Condition codes 0-15 in the standard order O NO B NB Z NZ BE NBE S NS P NP L NL LE NLE.
inline bool Condition(unsigned cc) {
    bool r;
    switch (cc >> 1) {
        case 0: r = LazyFlags_OF() != 0; break;
        case 1: r = LazyFlags_CarrySet(); break;
        case 2: r = LazyFlags_ZeroSet(); break;
        case 3: r = LazyFlags_CarrySet() || LazyFlags_ZeroSet(); break;
        case 4: r = LazyFlags_SF() != 0; break;
        case 5: r = LazyFlags_PF() != 0; break;
        case 6: r = (LazyFlags_SF() != 0) != (LazyFlags_OF() != 0); break;
        default: r = LazyFlags_ZeroSet() || ((LazyFlags_SF() != 0) != (LazyFlags_OF() != 0)); break;
    }
    return (cc & 1) ? !r : r;
}

// INC and DEC keep CF: it goes into FLAGS first, and their kinds read it from there.
[[gnu::always_inline]] inline void KeepCarry() {
    if (lazy_flags.kind >= LF_INC8 && lazy_flags.kind <= LF_DEC32) return;   // it is there already
    guest_regs.flags = (guest_regs.flags & ~FLAG_CF) | (LazyFlags_CarrySet() ? FLAG_CF : 0);
}
// One copy a width for every INC and DEC body.
template <typename T> [[gnu::noinline]] inline T DoInc(T v) {
    KeepCarry();
    const T r = static_cast<T>(v + 1);
    lazy_flags.op1 = v;
    lazy_flags.result = r;
    lazy_flags.kind = LF_INC8 + W<T>;
    return r;
}
template <typename T> [[gnu::noinline]] inline T DoDec(T v) {
    KeepCarry();
    const T r = static_cast<T>(v - 1);
    lazy_flags.op1 = v;
    lazy_flags.result = r;
    lazy_flags.kind = LF_DEC8 + W<T>;
    return r;
}

// ---- stack and segment bodies shared by the one-byte and 0F tables ----
// Inline in the bodies (CPU_PushWord and the rest are these too). The write comes before ESP
// moves, so a page fault during it leaves ESP as it was. A 16-bit stack moves SP alone, with one
// 16-bit store, rather than through the stack masks.
template <typename T> [[gnu::always_inline]] inline void Push(T v) {
    const uint32_t esp = guest_regs.esp;
    if (!cpu_state.stack.big) [[likely]] {
        const uint16_t sp = static_cast<uint16_t>(esp - sizeof(T));
        WriteMem<T>(guest_segs.base[SEG_SS] + sp, v);
        SetReg<uint16_t>(SP_, sp);
    } else {
        WriteMem<T>(guest_segs.base[SEG_SS] + esp - sizeof(T), v);
        guest_regs.esp = esp - sizeof(T);
    }
}
// Reads an R at the top of the stack and takes a T off it (R is narrower for a segment register
// under a 32-bit operand size).
template <typename T, typename R = T> [[gnu::always_inline]] inline R Pop() {
    if (!cpu_state.stack.big) [[likely]] {
        const R v = ReadMem<R>(guest_segs.base[SEG_SS] + static_cast<uint16_t>(guest_regs.esp));
        SetReg<uint16_t>(SP_, static_cast<uint16_t>(guest_regs.esp + sizeof(T)));
        return v;
    }
    const R v = ReadMem<R>(guest_segs.base[SEG_SS] + guest_regs.esp);
    guest_regs.esp += sizeof(T);
    return v;
}
template <class P, typename T, SegIndex seg> int32_t Op_PushSeg(P&) {
    Push<T>(static_cast<T>(guest_segs.selector[seg] & 0xFFFF));
    return END_NEXT;
}
// The frame keeps the DS and SS bases in the decode state across instructions; a body that loads
// one of them ends so that it takes them again.
constexpr int32_t SegmentLoaded(uint32_t seg) { return seg == SEG_DS || seg == SEG_SS ? END_SEGMENTS : END_NEXT; }
// In real-address and V86 mode a segment load reads or tests no descriptor and cannot fail.
inline bool PlainSegmentLoads() { return !cpu_state.pmode || cpu::V86(); }
// Loads a segment register other than SS. True when it raised a fault.
inline bool SetDataSegment(SegIndex seg, uint32_t selector) {
    if (PlainSegmentLoads()) [[likely]] {
        cpu::LoadRealSegment(seg, selector);
        return false;
    }
    return CPU_SetSegGeneral(seg, selector);
}
// POP SS gives its cycle back, so the instruction after it runs in the same slice.
template <class P, typename T, SegIndex seg> int32_t Op_PopSeg(P& p) {
    if constexpr (seg != SEG_SS) {
        if (PlainSegmentLoads()) [[likely]] {
            cpu::LoadRealSegment(seg, Pop<T, uint16_t>());
            return SegmentLoaded(seg);
        }
    }
    if (CPU_PopSegment(seg, sizeof(T) == 4)) return RaiseRecorded(p);
    if constexpr (seg == SEG_SS) ++cycles_left_slice;
    return SegmentLoaded(seg);
}
// LES, LDS, LSS, LFS, LGS: the selector after the offset is loaded first; a failed load leaves
// the general register as it was.
template <class P, typename T, SegIndex seg> int32_t Op_LoadFar(P& p) {
    const Modrm m = DecodeModrm(p);
    if (m.IsReg()) return Fault(p, EXC_UD);
    const uint16_t selector = Read<uint16_t>(p, m.addr + sizeof(T));
    if (seg == SEG_SS ? CPU_SetSegGeneral(seg, selector) : SetDataSegment(seg, selector)) return RaiseRecorded(p);
    SetReg<T>(m.Reg(), Read<T>(p, m.addr));
    return SegmentLoaded(seg);
}

// Runs the slice on policy d with its opcode table.
template <class P> int32_t RunFrame(P& d, const std::array<Handler<P>, 0x400>& table);

// Table builders of the opcode source files, over a table of 0x400 entries.
template <class P> void FillOpcodes(Handler<P>* table);      // one-byte opcodes, 0x000-0x0FF and 0x200-0x2FF
template <class P> void FillAluOpcodes(Handler<P>* table);     // the one-byte ALU, TEST, INC/DEC, IMUL and BCD opcodes
template <class P> void FillGroupOpcodes(Handler<P>* table);   // groups 1-3 (80-83, C0, C1, D0-D3, F6, F7)
template <class P> void FillOpcodes0F(Handler<P>* table);    // 0F opcodes, 0x100-0x1FF and 0x300-0x3CF

// Instantiates the table builder fn for every core's policy.
#define FOR_EVERY_CORE(fn)                                  \
    template void fn<NormalCore>(Handler<NormalCore>*);     \
    template void fn<SimpleCore>(Handler<SimpleCore>*);     \
    template void fn<PrefetchCore>(Handler<PrefetchCore>*); \
    template void fn<FullCore>(Handler<FullCore>*)

// Puts a body that exists per operand size at index op of t for 16 and 32 bits, or one body at
// both; t is the table of the body's policy P, from the index of its first 16-bit opcode.
#define SIZED(op, ...) do { t[op] = &__VA_ARGS__<P, uint16_t>; t[0x200 + (op)] = &__VA_ARGS__<P, uint32_t>; } while (0)
#define SHARED(op, ...) do { t[op] = (__VA_ARGS__); t[0x200 + (op)] = (__VA_ARGS__); } while (0)
// The same for a ModRM body B (see ModrmEntry); SHARED_MODRM puts its byte form at both.
#define SHARED_MODRM(op, ...) SHARED(op, (ModrmEntry<__VA_ARGS__, P, uint8_t>()))
#define SIZED_MODRM(op, ...) do { t[op] = ModrmEntry<__VA_ARGS__, P, uint16_t>(); t[0x200 + (op)] = ModrmEntry<__VA_ARGS__, P, uint32_t>(); } while (0)

}  // namespace core
