// The normal core's frame: budget check, decode set-up, dispatch, EIP write-back and the leaving
// conditions; the single-step runner; the effective-address routines; the string executor.
#include "processor/core_normal.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "chipset/ports.h"
#include "processor/core_strings.h"
#include "processor/core_support.h"

namespace core {

uint32_t callback_number = 0;

namespace {

// ---- effective addresses (Ea16 is with the ModRM bodies) ----

// SIB bits 3-5 name the index register; 4 names none and reads a zero.
constexpr uint32_t kNoIndex = 0;
constinit const uint32_t* const SIB_IndexTable[8] = {
    &guest_regs.eax, &guest_regs.ecx, &guest_regs.edx, &guest_regs.ebx,
    &kNoIndex, &guest_regs.ebp, &guest_regs.esi, &guest_regs.edi,
};

template <unsigned mod, class P>
uint32_t Sib(P& p) {
    const uint32_t sib = Fetch8(p);
    const unsigned base = sib & 7;
    uint32_t disp = 0;
    if constexpr (mod == 0) {
        if (base == 5) disp = Fetch32(p);
    } else if constexpr (mod == 1) {
        disp = static_cast<uint32_t>(static_cast<int8_t>(Fetch8(p)));
    } else {
        disp = Fetch32(p);
    }
    uint32_t a = (*SIB_IndexTable[(sib >> 3) & 7] << (sib >> 6)) + disp;
    uint32_t seg;
    if (base == 4) {
        a += guest_regs.esp;
        seg = p.seg_base_ss;
    } else if (base == 5) {
        if constexpr (mod == 0) {
            seg = p.seg_base_ds;
        } else {
            a += guest_regs.ebp;
            seg = p.seg_base_ss;
        }
    } else {
        a += Regs32()[base];
        seg = p.seg_base_ds;
    }
    return seg + a;
}

template <class P, unsigned mod, unsigned rm>
uint32_t Ea32(P& p) {
    if constexpr (rm == 4) return Sib<mod>(p);
    else if constexpr (rm == 5 && mod == 0) return p.seg_base_ds + Fetch32(p);
    else {
        uint32_t disp = 0;
        if constexpr (mod == 1) disp = static_cast<uint32_t>(static_cast<int8_t>(Fetch8(p)));
        else if constexpr (mod == 2) disp = Fetch32(p);
        return (rm == 5 ? p.seg_base_ss : p.seg_base_ds) + Regs32()[rm] + disp;
    }
}

template <class P, unsigned mod, unsigned rm>
constexpr void PutEa(std::array<EaRoutine<P>, 512>& t) {
    for (unsigned reg = 0; reg < 8; ++reg) {
        t[mod << 6 | reg << 3 | rm] = &Ea16<P, mod, rm>;
        t[256 + (mod << 6 | reg << 3 | rm)] = &Ea32<P, mod, rm>;
    }
}
template <class P, unsigned mod, unsigned... rm>
constexpr void PutEaRow(std::array<EaRoutine<P>, 512>& t, std::integer_sequence<unsigned, rm...>) {
    (PutEa<P, mod, rm>(t), ...);
}

template <class P>
constexpr std::array<EaRoutine<P>, 512> kEaTables = [] {
    std::array<EaRoutine<P>, 512> t{};
    PutEaRow<P, 0>(t, std::make_integer_sequence<unsigned, 8>{});
    PutEaRow<P, 1>(t, std::make_integer_sequence<unsigned, 8>{});
    PutEaRow<P, 2>(t, std::make_integer_sequence<unsigned, 8>{});
    return t;
}();

// ---- the opcode table ----

template <class P> int32_t Op_Invalid(P& p) { return Fault(p, EXC_UD); }

// 0x400 entries: indexes above 0x3CF (0F D0-FF with 32-bit operands) hold the invalid-opcode
// body, so the dispatch needs no range check.
template <class P> std::array<Handler<P>, 0x400> MakeTable() {
    std::array<Handler<P>, 0x400> t{};
    t.fill(&Op_Invalid<P>);
    FillOpcodes<P>(t.data());
    FillOpcodes0F<P>(t.data());
    return t;
}
const std::array<Handler<NormalCore>, 0x400> CoreNormal_OpcodeTable = MakeTable<NormalCore>();
const std::array<Handler<SimpleCore>, 0x400> CoreSimple_OpcodeTable = MakeTable<SimpleCore>();
const std::array<Handler<PrefetchCore>, 0x400> CorePrefetch_OpcodeTable = MakeTable<PrefetchCore>();

}  // namespace

// ---- string instructions ----

namespace {

template <typename T>
inline void StepIndex(uint32_t& index, uint32_t m) {
    index = (index + static_cast<uint32_t>(cpu_state.direction * static_cast<int32_t>(sizeof(T)))) & m;
}


// ---- runs of elements on handler pages ----
// Pages without host pointers (video memory, above all) cost a handler call per element. Within
// one page whose handler cannot fault, nothing that the general path tests per element can
// change between elements: not the page crossing, not the card's claims (no guest code runs),
// so a run tests them once and then calls the handler straight on. The lookup entry is read
// again after every call, and the run ends as soon as it no longer holds what the run started
// with (a handler that remapped the window, say).

// One side of a run: a page entry seen through host pointer or handler at the run's start.
template <bool write>
struct RunSide {
    uint32_t page;
    uintptr_t host;
    PageHandler* handler;
    static uintptr_t Host(uint32_t page) {
        return write ? paging_state.write_host[page] : paging_state.read_host[page];
    }
    static PageHandler* Handler(uint32_t page) {
        return write ? PAGING_WriteHandler(page) : PAGING_ReadHandler(page);
    }
    // False when the access must take the general path: the card's page, or a first-touch or
    // illegal-address handler (they fault or log, and a fault runs guest code).
    template <typename T>
    bool Start(uint32_t address) {
        if (!PlainAccess<T>(address)) return false;
        page = address >> 12;
        host = Host(page);
        handler = host ? nullptr : Handler(page);
        return host || !(handler->flags & PH_INITIAL);
    }
    bool Unchanged() const { return host ? Host(page) == host : Handler(page) == handler; }
    template <typename T>
    T Load(uint32_t a) const {
        if (host) {
            T v;
            std::memcpy(&v, reinterpret_cast<const void*>(host + a), sizeof(T));
            return v;
        }
        if constexpr (sizeof(T) == 1) return handler->LoadByte(a);
        else if constexpr (sizeof(T) == 2) return handler->LoadWord(a);
        else return handler->LoadDword(a);
    }
    template <typename T>
    void Store(uint32_t a, T v) const {
        if (host) {
            std::memcpy(reinterpret_cast<void*>(host + a), &v, sizeof(T));
            return;
        }
        if constexpr (sizeof(T) == 1) handler->StoreByte(a, v);
        else if constexpr (sizeof(T) == 2) handler->StoreWord(a, v);
        else handler->StoreDword(a, v);
    }
};

// MOVS, LODS or STOS elements in one run that involves a handler page, at most count of them:
// how many were done (0: none, the general path takes the next element) and the indexes after
// them. Pages that both have host pointers are left to the general path, which is inline.
struct RunResult {
    uint32_t done, si, di;
};
template <Str op, typename T>
[[gnu::noinline]] RunResult HandlerRun(uint32_t count, uint32_t src_base, uint32_t es_base, uint32_t si, uint32_t di, uint32_t m) {
    constexpr bool kReads = op != Str::Stos, kWrites = op != Str::Lods;
    const int32_t step = cpu_state.direction * static_cast<int32_t>(sizeof(T));
    const bool down = step < 0;
    uint32_t src = src_base + si, dst = es_base + di;
    RunSide<false> from{};
    RunSide<true> to{};
    uint32_t n = count;
    if constexpr (kReads) {
        if (!from.template Start<T>(src)) return {0, si, di};
        n = std::min(n, PageRoom<T>(src, si, m, down));
    }
    if constexpr (kWrites) {
        if (!to.template Start<T>(dst)) return {0, si, di};
        n = std::min(n, PageRoom<T>(dst, di, m, down));
    }
    const bool handler_page = (kReads && !from.host) || (kWrites && !to.host);
    if (n == 0 || !handler_page) return {0, si, di};
    uint32_t done = 0;
    if constexpr (op == Str::Stos) {
        const T v = GetReg<T>(0);
        do {
            to.Store<T>(dst, v);
            dst += static_cast<uint32_t>(step);
        } while (++done < n && to.Unchanged());
    } else if constexpr (op == Str::Lods) {
        T v;
        do {
            v = from.Load<T>(src);
            src += static_cast<uint32_t>(step);
        } while (++done < n && from.Unchanged());
        SetReg<T>(0, v);
    } else {
        do {
            to.Store<T>(dst, from.Load<T>(src));
            src += static_cast<uint32_t>(step);
            dst += static_cast<uint32_t>(step);
        } while (++done < n && from.Unchanged() && to.Unchanged());
    }
    const uint32_t moved = done * static_cast<uint32_t>(step);
    if constexpr (kReads) si = (si + moved) & m;
    if constexpr (kWrites) di = (di + moved) & m;
    return {done, si, di};
}

constexpr int32_t kBudgetFloor = INT32_MIN / 2;

template <class P, Str op, typename T>
void StringOp(P& p) {
    constexpr bool kCompare = op == Str::Scas || op == Str::Cmps;
    const uint32_t m = AddrMask(p);
    const bool rep = (p.prefixes & PREFIX_REP) != 0;
    uint32_t count, remain = 0;
    if (!rep) {
        count = 1;
    } else {
        const uint32_t n = guest_regs.ecx & m;
        const int32_t k = cycles_left_slice;
        const uint32_t K = static_cast<uint32_t>(k) + 1;
        cycles_left_slice = static_cast<int32_t>(K);
        if (!kCompare && n > K) {
            count = K;
            remain = n - K;
            cycles_left_slice = 0;
            p.fetch_address = guest_segs.base[SEG_CS] + guest_regs.eip;
        } else if (P::kShortRepSetUp && n <= 1 && K <= 1) {
            count = n;
            cycles_left_slice = k;
        } else if (kCompare) {
            count = n;
        } else {
            count = n;
            cycles_left_slice = static_cast<int32_t>(K - n);
        }
    }
    uint32_t si = guest_regs.esi & m, di = guest_regs.edi & m;
    const uint32_t src_base = p.seg_base_ds, es_base = guest_segs.base[SEG_ES];
    const uint32_t port = guest_regs.edx & 0xFFFF;
    if constexpr (kCompare) {
        if (count) {
            T a = 0, b = 0;
            const uint32_t start = count;
            do {
                --count;
                if constexpr (op == Str::Scas) {
                    a = GetReg<T>(0);
                    b = Read<T>(p, es_base + di);
                    StepIndex<T>(di, m);
                } else {
                    a = Read<T>(p, src_base + si);
                    b = Read<T>(p, es_base + di);
                    StepIndex<T>(si, m);
                    StepIndex<T>(di, m);
                }
            } while (count && (a == b) == p.rep_zero);
            // One unit per element, charged once. Compare strings are never cut, so a count of
            // 2^31 or more would take the budget past the smallest int; it stops at a floor that
            // the timing sums can still take (the slice is long over either way).
            const int64_t left = int64_t{cycles_left_slice} - (start - count);
            cycles_left_slice = left < kBudgetFloor ? kBudgetFloor : static_cast<int32_t>(left);
            LazyFlags_Record(a, b, static_cast<T>(a - b), LF_CMP8 + W<T>);
        }
    } else {
        // Plain RAM elements run no guest code, so the direction and the accumulator are read
        // once, and again after every element that took another path (a page fault's handler
        // runs guest code in the middle of an access).
        uint32_t step = 0;
        T accumulator = 0;
        const auto refresh = [&] {
            step = static_cast<uint32_t>(cpu_state.direction * static_cast<int32_t>(sizeof(T)));
            accumulator = GetReg<T>(0);
        };
        refresh();
        while (count) {
            if constexpr (op == Str::Movs || op == Str::Lods || op == Str::Stos) {
                // RAM in blocks where the pages allow it, else element by element as ReadMem and
                // WriteMem would do it (a page the card claims has no host pointer); a handler page
                // starts a run.
                constexpr bool kReads = op != Str::Stos, kWrites = op != Str::Lods;
                const uint32_t src = src_base + si, dst = es_base + di;
                uintptr_t from = 1, to = 1;
                bool plain = true;
                if constexpr (kReads) {
                    from = paging_state.read_host[src >> 12];
                    plain = InPage<T>(src);
                }
                if constexpr (kWrites) {
                    to = paging_state.write_host[dst >> 12];
                    plain = plain && InPage<T>(dst);
                }
                if (plain) [[likely]] {
                    if (from && to) [[likely]] {
                        if constexpr (op != Str::Lods) {
                            if (count > 1) {
                                const uint32_t n = BulkRun<op, T>(count, from, to, src, dst, si, di, m,
                                                                  static_cast<int32_t>(step) < 0, accumulator);
                                if (n) {
                                    count -= n;
                                    if constexpr (kReads) si = (si + n * step) & m;
                                    di = (di + n * step) & m;
                                    continue;
                                }
                            }
                        }
                        --count;
                        T v;
                        if constexpr (kReads) std::memcpy(&v, reinterpret_cast<const void*>(from + src), sizeof(T));
                        else v = accumulator;
                        if constexpr (kWrites) std::memcpy(reinterpret_cast<void*>(to + dst), &v, sizeof(T));
                        else SetReg<T>(0, v);
                        if constexpr (kReads) si = (si + step) & m;
                        if constexpr (kWrites) di = (di + step) & m;
                        continue;
                    }
                    const RunResult run = HandlerRun<op, T>(count, src_base, es_base, si, di, m);
                    if (run.done) {
                        count -= run.done;
                        si = run.si;
                        di = run.di;
                        continue;
                    }
                }
            }
            --count;
            if constexpr (op == Str::Outs) {
                const T v = Read<T>(p, src_base + si);
                if constexpr (sizeof(T) == 1) IO_WriteByte(port, v);
                else if constexpr (sizeof(T) == 2) IO_WriteWord(port, v);
                else IO_WriteDword(port, v);
                StepIndex<T>(si, m);
            } else if constexpr (op == Str::Ins) {
                T v;
                if constexpr (sizeof(T) == 1) v = IO_ReadByte(port);
                else if constexpr (sizeof(T) == 2) v = IO_ReadWord(port);
                else v = IO_ReadDword(port);
                Write<T>(p, es_base + di, v);
                StepIndex<T>(di, m);
            } else if constexpr (op == Str::Movs) {
                Write<T>(p, es_base + di, Read<T>(p, src_base + si));
                StepIndex<T>(si, m);
                StepIndex<T>(di, m);
            } else if constexpr (op == Str::Lods) {
                SetReg<T>(0, Read<T>(p, src_base + si));
                StepIndex<T>(si, m);
            } else {
                Write<T>(p, es_base + di, GetReg<T>(0));
                StepIndex<T>(di, m);
            }
            refresh();
        }
    }
    guest_regs.esi = (guest_regs.esi & ~m) | (si & m);
    guest_regs.edi = (guest_regs.edi & ~m) | (di & m);
    if (rep) guest_regs.ecx = (guest_regs.ecx & ~m) | ((count + remain) & m);
}

template <class P> using StringFn = void (*)(P&);
template <class P> constexpr StringFn<P> kStringOps[] = {
    &StringOp<P, Str::Outs, uint8_t>, &StringOp<P, Str::Outs, uint16_t>, &StringOp<P, Str::Outs, uint32_t>,
    &StringOp<P, Str::Ins, uint8_t>,  &StringOp<P, Str::Ins, uint16_t>,  &StringOp<P, Str::Ins, uint32_t>,
    &StringOp<P, Str::Movs, uint8_t>, &StringOp<P, Str::Movs, uint16_t>, &StringOp<P, Str::Movs, uint32_t>,
    &StringOp<P, Str::Lods, uint8_t>, &StringOp<P, Str::Lods, uint16_t>, &StringOp<P, Str::Lods, uint32_t>,
    &StringOp<P, Str::Stos, uint8_t>, &StringOp<P, Str::Stos, uint16_t>, &StringOp<P, Str::Stos, uint32_t>,
    &StringOp<P, Str::Scas, uint8_t>, &StringOp<P, Str::Scas, uint16_t>, &StringOp<P, Str::Scas, uint32_t>,
    &StringOp<P, Str::Cmps, uint8_t>, &StringOp<P, Str::Cmps, uint16_t>, &StringOp<P, Str::Cmps, uint32_t>,
};

}  // namespace

template <class P> void StringOp(P& p, StringOpKind kind) { kStringOps<P>[kind](p); }
template void StringOp<NormalCore>(NormalCore&, StringOpKind);
template void StringOp<SimpleCore>(SimpleCore&, StringOpKind);
template void StringOp<PrefetchCore>(PrefetchCore&, StringOpKind);
template void StringOp<FullCore>(FullCore&, StringOpKind);

PrefetchQueue prefetch_queue{};

// ---- the frame ----

// What RunSized returns when the code size changed: the slice goes on in the other size's loop.
constexpr int32_t kCodeSizeChanged = -1;

// The slice on policy d for one code size, kBig, so that the first opcode byte's table index
// takes no addition for it; returns kCodeSizeChanged when the code size changes.
template <class P, bool kBig> int32_t RunSized(P& d, const std::array<Handler<P>, 0x400>& table) {
    const EaRoutine<P>* const ea_tables = kEaTables<P>.data();
    // The prefix state holds its defaults for the code size until a prefix changes it (only
    // prefix bodies do); it is set again only then. The code size changes only with CS, and a
    // body that loads CS writes EIP, so only the ends other than END_NEXT test it.
    // op_base is d.op_index_base's default, a constant here, so that the first opcode byte's
    // dispatch reads nothing a body may have written.
    constexpr uint64_t big = kBig ? 1 : 0, op_base = big << 9;
    // The DS and SS bases change only through bodies that end other than with END_NEXT (a
    // segment load ends with END_SEGMENTS) and through prefixes; a nested run inside an
    // instruction (a page or port fault's handler) leaves no budget, so the slice ends after it.
    const auto set_bases = [&] {
        d.seg_base_ds = guest_segs.base[SEG_DS];
        d.seg_base_ss = guest_segs.base[SEG_SS];
    };
    const auto set_defaults = [&] {
        d.seg_ds_index = SEG_DS;
        d.prefixes = big * PREFIX_ADDR32;
        if constexpr (kModrmTables<P>) d.modrm_half = big << 8;
        d.op_index_base = op_base;
        d.ea_table = ea_tables + (big << 8);
        set_bases();
    };
    set_defaults();
    // After a body that ends with END_NEXT the next instruction starts where it stopped
    // fetching; only the other ends read CS and EIP again.
    // The CS base, negated so that EIP is one sum from the fetch position; it changes only with
    // the ends that read CS and EIP again (not END_BRANCH).
    uint32_t neg_cs = 0u - guest_segs.base[SEG_CS];
    uint32_t fetch = guest_regs.eip - neg_cs;
    for (;;) {
        if (--cycles_left_slice < 0) {
            LazyFlags_Materialize();
            return 0;
        }
        d.StartInstruction();
        uint64_t index;
        if constexpr (requires { d.FetchOpcode(fetch); }) {
            d.fetch_address = fetch + 1;
            index = op_base + d.FetchOpcode(fetch);
        } else {
            d.fetch_address = fetch;
            index = op_base + d.Fetch8();
        }
        d.Opcode(index);
        // index is below 0x400: op_index_base is at most 0x300.
        int32_t end = table[index](d);
        if (end == END_NEXT) [[likely]] {
            fetch = d.fetch_address;
            guest_regs.eip = fetch + neg_cs;
            continue;
        }
        // Near transfers come before prefixes, being the more frequent end; after prefixes one
        // takes the general end below.
        if (end == END_BRANCH) {
            fetch = guest_regs.eip - neg_cs;
            continue;
        }
        if (end == END_PREFIX) {
            do {
                index = d.op_index_base + d.Fetch8();
                d.Opcode(index);
                end = table[index](d);
            } while (end == END_PREFIX);
            set_defaults();
            if (end == END_NEXT || end == END_SEGMENTS) {
                fetch = d.fetch_address;
                guest_regs.eip = fetch + neg_cs;
                continue;
            }
        }
        if (end == END_SEGMENTS) {
            set_bases();
            fetch = d.fetch_address;
            guest_regs.eip = fetch + neg_cs;
            continue;
        }
        if (end == END_LEAVE) return 0;
        if (end == END_CALLBACK) return static_cast<int32_t>(callback_number);
        if (cpu_state.code_big != kBig) [[unlikely]] return kCodeSizeChanged;
        set_bases();
        neg_cs = 0u - guest_segs.base[SEG_CS];
        fetch = guest_regs.eip - neg_cs;
    }
}

// Runs the slice on policy d with its opcode table.
template <class P> int32_t RunFrame(P& d, const std::array<Handler<P>, 0x400>& table) {
    d.rep_zero = false;
    d.table = table.data();
    for (;;) {
        const int32_t r = cpu_state.code_big ? RunSized<P, true>(d, table) : RunSized<P, false>(d, table);
        if (r != kCodeSizeChanged) return r;
    }
}

template int32_t RunFrame<FullCore>(FullCore&, const std::array<Handler<FullCore>, 0x400>&);

}  // namespace core

int32_t CoreNormal_Run() {
    core::NormalCore d;
    return core::RunFrame(d, core::CoreNormal_OpcodeTable);
}

int32_t CoreSimple_Run() {
    // Code addresses bypass the paging unit: with paging on (a core setting applied under a
    // paged guest), the slice and the ones after it belong to the normal core.
    if (paging_state.enabled) {
        CPU_SetCore(CORE_NORMAL);
        return CoreNormal_Run();
    }
    core::SimpleCore d;
    d.ram_end = static_cast<uint64_t>(MEMORY_PageCount()) * 4096;
    return core::RunFrame(d, core::CoreSimple_OpcodeTable);
}

void CoreSimple_Init() {}

int32_t CorePrefetch_Run() {
    core::PrefetchCore d;
    return core::RunFrame(d, core::CorePrefetch_OpcodeTable);
}

int32_t CoreNormal_StepAndTrap() {
    cpu_state.trap_skip = false;
    const int32_t saved = cycles_left_slice;
    cycles_left_slice = 1;
    const int32_t ret = CoreNormal_Run();
    if (!cpu_state.trap_skip) CPU_EnterInterrupt(EXC_DB, 0, guest_regs.eip);
    cycles_left_slice = saved - 1;
    return ret;
}

int32_t CoreNormal_TrapRun() {
    const int32_t ret = CoreNormal_StepAndTrap();
    // The simple and prefetch cores hand their trap here and stay in the normal core after it.
    CPU_SetCore(CORE_NORMAL);
    return ret;
}

void CoreNormal_Init() {}
