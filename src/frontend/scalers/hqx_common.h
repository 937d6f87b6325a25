// What hq2x and hq3x share: the YUV colour test, the window pattern, packed blends, and the rule
// tables' notation with the symmetries that carry a reference cell's rules to the other cells.
//
// A rule table is held once, as written for its reference cell: a legend of rule texts and a
// 16x16 grid of codes by pattern. The rules of every cell and pattern are derived from it at
// compile time (ExpandRules), and the kernels are one template per pattern over those constants,
// so each pattern's cells are straight-line code with their weights built in.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#include <emmintrin.h>

#include "frontend/scalers/blocks.h"

namespace hqx {

// Window labels, row by row; the index of a label is its place in HqxWindow.
enum Label : uint8_t { TL = 0, T = 1, TR = 2, L = 3, C = 4, R = 5, BL = 6, B = 7, BR = 8 };
inline constexpr unsigned kWindow = 9;
// Pattern bit of each label (C has none) and each label's offset from C in ScalerLineCache.
inline constexpr uint8_t kBit[kWindow] = {1, 2, 4, 8, 0, 16, 32, 64, 128};
inline constexpr int64_t kOffset[kWindow] = {-scaler_blocks::kPitch - 1, -scaler_blocks::kPitch,
                                             -scaler_blocks::kPitch + 1, -1, 0, 1,
                                             scaler_blocks::kPitch - 1, scaler_blocks::kPitch,
                                             scaler_blocks::kPitch + 1};

// The four pairs a rule may test, each the two orthogonal neighbours beside one corner.
inline constexpr uint8_t kPairs[4][2] = {{T, L}, {T, R}, {L, B}, {R, B}};
inline constexpr uint8_t kNoPair = 0xFF;
// The index of the pair x and y, in either order.
constexpr uint8_t PairOf(uint8_t x, uint8_t y) {
    for (uint8_t p = 0; p < 4; ++p)
        if ((kPairs[p][0] == x && kPairs[p][1] == y) || (kPairs[p][0] == y && kPairs[p][1] == x)) return p;
    throw "not a tested pair";
}

// A copy of C (terms 0) or floor(sum of weight x label / 2^shift) per channel.
struct Blend {
    uint8_t terms = 0;
    uint8_t label[3] = {};
    uint8_t weight[3] = {};
    uint8_t shift = 0;
};
// When pair is kNoPair, same applies; else differ when the pair's colours differ, else same.
struct Rule {
    uint8_t pair = kNoPair;
    Blend differ, same;
};

constexpr bool operator==(const Blend& a, const Blend& b) {
    if (a.terms != b.terms || a.shift != b.shift) return false;
    for (unsigned i = 0; i < a.terms; ++i)
        if (a.label[i] != b.label[i] || a.weight[i] != b.weight[i]) return false;
    return true;
}
constexpr bool operator==(const Rule& a, const Rule& b) {
    return a.pair == b.pair && a.same == b.same && (a.pair == kNoPair || a.differ == b.differ);
}

// Terms in label order, so that equal blends compare equal.
constexpr Blend Sorted(Blend b) {
    for (unsigned i = 0; i < b.terms; ++i)
        for (unsigned j = i + 1; j < b.terms; ++j)
            if (b.label[j] < b.label[i]) {
                const uint8_t l = b.label[i], w = b.weight[i];
                b.label[i] = b.label[j], b.weight[i] = b.weight[j];
                b.label[j] = l, b.weight[j] = w;
            }
    return b;
}
// ---- the notation ---------------------------------------------------------------------------
// "copy of C"; a blend "(2C + 7T + 7L) / 16"; "if T and L differ: r1; else r2", r1 when the colour
// test finds T and L different.
struct Parser {
    const char* s;

    constexpr void Space() {
        while (*s == ' ') ++s;
    }
    constexpr bool Take(const char* word) {
        Space();
        unsigned n = 0;
        while (word[n] && s[n] == word[n]) ++n;
        if (word[n]) return false;
        s += n;
        return true;
    }
    constexpr void Expect(const char* word) {
        if (!Take(word)) throw "bad rule text";
    }
    constexpr unsigned Number() {
        Space();
        unsigned n = 0;
        while (*s >= '0' && *s <= '9') n = n * 10 + static_cast<unsigned>(*s++ - '0');
        return n;
    }
    constexpr uint8_t Name() {
        Space();
        constexpr const char* kNames[kWindow] = {"TL", "T", "TR", "L", "C", "R", "BL", "B", "BR"};
        uint8_t best = kWindow;
        unsigned best_len = 0;
        for (uint8_t i = 0; i < kWindow; ++i) {
            unsigned n = 0;
            while (kNames[i][n] && s[n] == kNames[i][n]) ++n;
            if (!kNames[i][n] && n > best_len) best = i, best_len = n;
        }
        if (best == kWindow) throw "bad window label";
        s += best_len;
        return best;
    }
    constexpr Blend Simple() {
        Blend b;
        if (Take("copy of C")) return b;
        Expect("(");
        unsigned total = 0;
        do {
            unsigned w = Number();
            if (w == 0) w = 1;
            if (b.terms == 3) throw "too many terms";
            b.label[b.terms] = Name();
            for (unsigned i = 0; i < b.terms; ++i)
                if (b.label[i] == b.label[b.terms]) throw "a label twice";
            b.weight[b.terms++] = static_cast<uint8_t>(w);
            total += w;
        } while (Take("+"));
        Expect(")");
        Expect("/");
        const unsigned div = Number();
        if (div != total || (div & (div - 1)) != 0) throw "weights must sum to a power of two";
        while ((1u << b.shift) < div) ++b.shift;
        return b;
    }
    constexpr Rule Whole() {
        Rule r;
        if (Take("if")) {
            const uint8_t x = Name();
            Expect("and");
            const uint8_t y = Name();
            Expect("differ:");
            r.pair = PairOf(x, y);
            r.differ = Sorted(Simple());
            Expect(";");
            Expect("else");
            r.same = Sorted(Simple());
        } else {
            r.same = Sorted(Simple());
        }
        Space();
        if (*s) throw "trailing rule text";
        return r;
    }
};
constexpr Rule ParseRule(const char* text) { return Parser{text}.Whole(); }

// ---- symmetries -----------------------------------------------------------------------------
// A symmetry gives, for each label of the reference cell, the label that fills its role at the
// cell; each one used here is its own inverse.
using Relabel = std::array<uint8_t, kWindow>;
inline constexpr Relabel kIdentity = {TL, T, TR, L, C, R, BL, B, BR};
inline constexpr Relabel kMirrorLeftRight = {TR, T, TL, R, C, L, BR, B, BL};
inline constexpr Relabel kMirrorTopBottom = {BL, B, BR, L, C, R, TL, T, TR};
inline constexpr Relabel kHalfTurn = {BR, B, BL, R, C, L, TR, T, TL};
inline constexpr Relabel kDiagonal = {TL, L, BL, T, C, B, TR, R, BR};       // TL-BR axis
inline constexpr Relabel kAntiDiagonal = {BR, R, TR, B, C, T, BL, L, TL};   // TR-BL axis

// The reference pattern of pattern p at a cell: each role's bit is the bit of the pixel filling it.
constexpr unsigned Exchange(const Relabel& m, unsigned p) {
    unsigned q = 0;
    for (unsigned l = 0; l < kWindow; ++l)
        if (p & kBit[m[l]]) q |= kBit[l];
    return q;
}
constexpr Blend Relabelled(const Relabel& m, Blend b) {
    for (unsigned i = 0; i < b.terms; ++i) b.label[i] = m[b.label[i]];
    return Sorted(b);
}
constexpr Rule Relabelled(const Relabel& m, Rule r) {
    if (r.pair != kNoPair) r.pair = PairOf(m[kPairs[r.pair][0]], m[kPairs[r.pair][1]]);
    r.differ = Relabelled(m, r.differ);
    r.same = Relabelled(m, r.same);
    return r;
}

// A reference cell's table as written: codes by pattern (16 rows of 16) and their rule texts.
struct LegendEntry {
    char code;
    const char* rule;
};
struct RuleTable {
    const LegendEntry* legend;
    unsigned codes;
    const char* const* grid;   // 16 rows, one code letter per pattern, spaces ignored
};
constexpr char CodeOf(const RuleTable& t, unsigned pattern) {
    const char* row = t.grid[pattern >> 4];
    unsigned column = 0;
    for (const char* s = row; *s; ++s) {
        if (*s == ' ') continue;
        if (column++ == (pattern & 15)) return *s;
    }
    throw "short grid row";
}
constexpr Rule RuleOfCode(const RuleTable& t, char code) {
    for (unsigned i = 0; i < t.codes; ++i)
        if (t.legend[i].code == code) return ParseRule(t.legend[i].rule);
    throw "code not in legend";
}
// The rule of a cell reached from the reference cell by symmetry m, for pattern p.
constexpr Rule CellRule(const RuleTable& t, const Relabel& m, unsigned p) {
    return Relabelled(m, RuleOfCode(t, CodeOf(t, Exchange(m, p))));
}

// A scaler's cells in output order (row by row), each with its table and symmetry.
struct CellSpec {
    const RuleTable* table;
    Relabel map;
    bool centre = false;   // always a copy of C; a flag, not a null table, as some sanitized builds
                           // cannot test a constant's address in a constant expression
};
template <std::size_t kCells>
using CellRules = std::array<std::array<Rule, kCells>, 256>;

template <std::size_t kCells>
constexpr CellRules<kCells> ExpandRules(const std::array<CellSpec, kCells>& cells) {
    CellRules<kCells> out{};
    for (unsigned p = 0; p < 256; ++p)
        for (unsigned c = 0; c < kCells; ++c) out[p][c] = cells[c].centre ? Rule{} : CellRule(*cells[c].table, cells[c].map, p);
    return out;
}
// The first pattern with the same rules in every cell: patterns alike share one code path.
template <std::size_t kCells>
constexpr std::array<uint8_t, 256> SharedPatterns(const CellRules<kCells>& rules) {
    std::array<uint8_t, 256> out{};
    for (unsigned p = 0; p < 256; ++p) {
        unsigned q = 0;
        while (rules[q] != rules[p]) ++q;
        out[p] = static_cast<uint8_t>(q);
    }
    return out;
}

// ---- pixels ---------------------------------------------------------------------------------
// Y << 16 | U << 8 | V of every RGB565 value, static so that it cannot fail; filled by the first
// kernel call of the run.
extern uint32_t HQX_YuvTable[65536];
extern bool HQX_YuvTableBuilt;
void HQX_BuildYuvTable();

inline uint16_t HQX_FoldToRgb565(uint32_t p) {
    return static_cast<uint16_t>(((p >> 8) & 0xF800) | ((p >> 5) & 0x07E0) | ((p >> 3) & 0x001F));
}
template <unsigned kOut>
inline uint32_t HQX_YuvOf(uint32_t p) {
    if constexpr (kOut == SCALER_OUT_32) return HQX_YuvTable[HQX_FoldToRgb565(p)];
    else if constexpr (kOut == SCALER_OUT_15) return HQX_YuvTable[SCALER_ConvertRgb<SCALER_IN_15, SCALER_OUT_16>(p)];
    else return HQX_YuvTable[p];
}
template <unsigned kOut, Blend kBlend>
[[gnu::always_inline]] inline uint32_t HQX_Blend(const uint32_t (&w)[kWindow]) {
    if constexpr (kBlend.terms == 0) {
        return w[C];
    } else {
        constexpr uint32_t rb = scaler_blocks::Lanes<kOut>::kRedBlue, g = scaler_blocks::Lanes<kOut>::kGreen;
        uint32_t sum_rb = 0, sum_g = 0;
        for (unsigned i = 0; i < kBlend.terms; ++i) {
            sum_rb += kBlend.weight[i] * (w[kBlend.label[i]] & rb);
            sum_g += kBlend.weight[i] * (w[kBlend.label[i]] & g);
        }
        return ((sum_rb >> kBlend.shift) & rb) | ((sum_g >> kBlend.shift) & g);
    }
}

// The colour test on four pairs of entries at once, a bit per pair set when they differ: Y more
// than 48, U more than 7 or V more than 6 apart, each byte's distance past its threshold (the top
// byte is 0 in every entry).
[[gnu::always_inline]] inline unsigned HQX_Differs4(__m128i a, __m128i b) {
    const __m128i distance = _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a));
    const __m128i over = _mm_subs_epu8(distance, _mm_set1_epi32(0x00300706));
    return ~static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(over, _mm_setzero_si128())))) & 15;
}

// One source pixel's block: reads the window, forms the pattern and runs that pattern's code.
// kRules names a CellRules constant; rows are the output rows, three at most. All nine entries
// are looked up and all four pairs tested together, which costs less than testing one at a time
// only what a pattern needs and gives the same answers.
template <std::size_t kCells, const CellRules<kCells>& kRules, unsigned kOut>
struct Kernel {
    static constexpr unsigned kScale = kCells == 4 ? 2 : 3;
    using Cell = typename scaler_blocks::Pixels<kOut>::Cell;
    using Out = typename scaler_blocks::Pixels<kOut>::Out;
    using Code = void (*)(Out* const*, const uint32_t (&)[kWindow], unsigned);

    // A conditional rule's two branches are both computed and one picked without a branch: on
    // varied pictures the pair tests' outcomes cannot be predicted.
    template <unsigned kPattern, unsigned kCell>
    [[gnu::always_inline]] static inline void Store(Out* const* rows, const uint32_t (&w)[kWindow], unsigned pairs) {
        constexpr Rule r = kRules[kPattern][kCell];
        uint32_t v;
        if constexpr (r.pair == kNoPair) {
            v = HQX_Blend<kOut, r.same>(w);
        } else {
            const uint32_t a = HQX_Blend<kOut, r.differ>(w), b = HQX_Blend<kOut, r.same>(w);
            v = b ^ ((a ^ b) & (0u - (pairs >> r.pair & 1)));
        }
        rows[kCell / kScale][kCell % kScale] = static_cast<Cell>(v);
    }

    // The window is copied first: the output rows may alias anything, and a local copy need not
    // be read again after each store.
    template <unsigned kPattern, unsigned... kCell>
    [[gnu::always_inline]] static inline void Cells(Out* const* rows, const uint32_t (&window)[kWindow], unsigned pairs,
                                                    std::integer_sequence<unsigned, kCell...>) {
        uint32_t w[kWindow];
        for (unsigned l = 0; l < kWindow; ++l) w[l] = window[l];
        (Store<kPattern, kCell>(rows, w, pairs), ...);
    }
    template <unsigned kPattern>
    static void Pattern(Out* const* rows, const uint32_t (&w)[kWindow], unsigned pairs) {
        Cells<kPattern>(rows, w, pairs, std::make_integer_sequence<unsigned, kCells>{});
    }

    static constexpr std::array<uint8_t, 256> kShared = SharedPatterns(kRules);
    template <class Seq> struct Dispatch;
    template <unsigned... kPattern> struct Dispatch<std::integer_sequence<unsigned, kPattern...>> {
        static constexpr Code kTable[256] = {&Pattern<kShared[kPattern]>...};
    };
    using Table = Dispatch<std::make_integer_sequence<unsigned, 256>>;

    [[gnu::always_inline]] static inline void Run(Out* const* rows, const Cell* c) {
        if (!HQX_YuvTableBuilt) HQX_BuildYuvTable();
        uint32_t w[kWindow], e[kWindow];
        for (unsigned l = 0; l < kWindow; ++l) {
            w[l] = c[kOffset[l]];
            e[l] = HQX_YuvOf<kOut>(w[l]);
        }
        const __m128i centre = _mm_set1_epi32(static_cast<int>(e[C]));
        const unsigned pattern =
            HQX_Differs4(_mm_setr_epi32(static_cast<int>(e[TL]), static_cast<int>(e[T]), static_cast<int>(e[TR]),
                                        static_cast<int>(e[L])),
                         centre) |
            HQX_Differs4(_mm_setr_epi32(static_cast<int>(e[R]), static_cast<int>(e[BL]), static_cast<int>(e[B]),
                                        static_cast<int>(e[BR])),
                         centre)
                << 4;
        // bit k: pair k of kPairs (T-L, T-R, L-B, R-B)
        const unsigned pairs = HQX_Differs4(
            _mm_setr_epi32(static_cast<int>(e[T]), static_cast<int>(e[T]), static_cast<int>(e[L]), static_cast<int>(e[R])),
            _mm_setr_epi32(static_cast<int>(e[L]), static_cast<int>(e[R]), static_cast<int>(e[B]), static_cast<int>(e[B])));
        Table::kTable[pattern](rows, w, pairs);
    }
};

// The block walk's kernel at each depth: the scaler's rows, then its kernel, called directly.
template <std::size_t kCells, const CellRules<kCells>& kRules>
struct WalkKernel {
    template <unsigned kOut>
    struct At {
        using Out = typename scaler_blocks::Pixels<kOut>::Out;
        using Cell = typename scaler_blocks::Pixels<kOut>::Cell;
        static inline void Pixel(Out* r0, Out* r1, Out* r2, const Cell* c) {
            Out* rows[3] = {r0, r1, r2};
            Kernel<kCells, kRules, kOut>::Run(rows, c);
        }
    };
};

template <std::size_t kCells, const CellRules<kCells>& kRules>
constexpr BlockScalerDescriptor MakeDescriptor(const char* name) {
    constexpr uint64_t scale = kCells == 4 ? 2 : 3;
    using K = WalkKernel<kCells, kRules>;
    BlockScalerDescriptor d{name, GFX_Out15 | GFX_Out16 | GFX_Out32 | GFX_ComputedRgb, scale, scale, {}, {}};
    d.plain[SCALER_OUT_15] = &scaler_blocks::BlockWalk<scale, SCALER_OUT_15, false, typename K::template At<SCALER_OUT_15>>;
    d.plain[SCALER_OUT_16] = &scaler_blocks::BlockWalk<scale, SCALER_OUT_16, false, typename K::template At<SCALER_OUT_16>>;
    d.plain[SCALER_OUT_32] = &scaler_blocks::BlockWalk<scale, SCALER_OUT_32, false, typename K::template At<SCALER_OUT_32>>;
    d.aspect[SCALER_OUT_15] = &scaler_blocks::BlockWalk<scale, SCALER_OUT_15, true, typename K::template At<SCALER_OUT_15>>;
    d.aspect[SCALER_OUT_16] = &scaler_blocks::BlockWalk<scale, SCALER_OUT_16, true, typename K::template At<SCALER_OUT_16>>;
    d.aspect[SCALER_OUT_32] = &scaler_blocks::BlockWalk<scale, SCALER_OUT_32, true, typename K::template At<SCALER_OUT_32>>;
    return d;
}

}  // namespace hqx
