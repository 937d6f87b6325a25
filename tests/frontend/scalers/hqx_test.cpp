// The hq2x and hq3x kernels: the rule tables checked by the properties they are known to have,
// the kernels at 15, 16 and 32 bits against the literal model on windows that reach every
// pattern with every outcome of its pair tests, worked values, the widths against each other,
// what a call reads and writes, and the one build of the YUV table.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "frontend/scalers/hq2x.h"
#include "frontend/scalers/hq3x.h"
#include "frontend/scalers/hqx_support.h"

namespace {

using namespace hqx;

// Counts over all 256 patterns, so the result does not depend on how the grid text is laid out.
unsigned CodeCount(const RuleTable& t, char code) {
    unsigned n = 0;
    for (unsigned p = 0; p < 256; ++p) n += CodeOf(t, p) == code;
    return n;
}

TEST(HqxRules, EachCodeCarriesItsNumberOfPatterns) {
    struct Case {
        const RuleTable* table;
        const char* codes;
        std::vector<unsigned> counts;
    };
    // The counts of each table add up to 256. When they all hold, no pattern is left over for a
    // code outside the list.
    const Case cases[] = {
        {&kHq2xTable, "ADEFGHIJKMNOPQ", {64, 32, 27, 32, 27, 2, 20, 4, 6, 5, 10, 14, 8, 5}},
        {&kHq3xCornerTable, "ADEFGHJKMNPQ", {64, 74, 27, 27, 2, 20, 4, 6, 5, 14, 8, 5}},
        {&kHq3xEdgeTable, "ADEFGHJK", {128, 72, 18, 5, 18, 5, 5, 5}},
    };
    for (const Case& c : cases) {
        // Must stop the test on a mismatch, since the loop below indexes the legend by the length
        // of counts.
        ASSERT_EQ(c.table->codes, c.counts.size());
        for (unsigned i = 0; i < c.counts.size(); ++i) {
            // The order of the legend is fixed here too: entry i has to carry the i-th letter of
            // codes.
            EXPECT_EQ(c.table->legend[i].code, c.codes[i]);
            EXPECT_EQ(CodeCount(*c.table, c.codes[i]), c.counts[i]) << "code " << c.codes[i];
        }
    }
}

// The corner grids read by the bits of T, L and TL.
TEST(HqxRules, CornerGridsHaveTheirOutline) {
    // The branches split on T and L first and on TL second. The remaining neighbours matter just
    // where T or L differs together with TL, or where both T and L differ.
    for (unsigned p = 0; p < 256; ++p) {
        const bool t = p & 2, l = p & 8, tl = p & 1;
        const char two = CodeOf(kHq2xTable, p), three = CodeOf(kHq3xCornerTable, p);
        const std::string ctx = "pattern " + std::to_string(p);
        if (!t && !l) {
            EXPECT_EQ(two, 'A') << ctx;
            EXPECT_EQ(three, 'A') << ctx;
        } else if (t != l && !tl) {
            // hq2x has separate letters for T alone and L alone, while the hq3x corner uses D for
            // both.
            EXPECT_EQ(two, t ? 'D' : 'F') << ctx;
            EXPECT_EQ(three, 'D') << ctx;
        } else if (t && !l) {
            // The five exceptions all have TL, T and R set and L and BR clear. Pattern 0x13 is
            // exactly TL + T + R; the others add TR, BL or B.
            const bool m = p == 0x13 || p == 0x17 || p == 0x33 || p == 0x37 || p == 0x77;
            EXPECT_EQ(three, m ? 'M' : 'E') << ctx;
            EXPECT_EQ(two, m ? 'M' : 'E') << ctx;
        } else if (l && !t) {
            // The five patterns above with the window transposed: 0x13 (TL, T, R) turns into 0x49
            // (TL, L, B), and 0x77 into 0x7D.
            const bool q = p == 0x49 || p == 0x4D || p == 0x69 || p == 0x6D || p == 0x7D;
            EXPECT_EQ(three, q ? 'Q' : 'F') << ctx;
            EXPECT_EQ(two, q ? 'Q' : 'G') << ctx;
        } else if (!tl) {
            // With both T and L different the letter depends on further neighbours, so this checks
            // that it comes from the permitted set, and for the hq3x corner grid alone.
            EXPECT_NE(std::string("DGHJN").find(three), std::string::npos) << ctx;
        } else {
            EXPECT_NE(std::string("HKP").find(three), std::string::npos) << ctx;
        }
    }
}

TEST(HqxRules, SymmetriesOfTheGrids) {
    for (unsigned p = 0; p < 256; ++p) {
        SCOPED_TRACE(testing::Message() << "pattern " << p);
        // only corner neighbours differ: hq2x gives pattern 0's rules
        if ((p & (2 | 8 | 16 | 64)) == 0) {
            // Compares the rules of all four cells at once, so a corner neighbour that differs
            // must not change any of them.
            EXPECT_TRUE(kHq2xRules[p] == kHq2xRules[0]);
        }
        // the edge grid: A exactly where T is alike, and mirrored left to right
        EXPECT_EQ(CodeOf(kHq3xEdgeTable, p) == 'A', (p & 2) == 0);
        // A and D stand for themselves and the rest swap in twos. The lookup uses at(), so a
        // letter missing from this map throws instead of passing unnoticed.
        const std::map<char, char> mirror = {{'A', 'A'}, {'D', 'D'}, {'E', 'G'}, {'G', 'E'},
                                             {'F', 'H'}, {'H', 'F'}, {'J', 'K'}, {'K', 'J'}};
        EXPECT_EQ(CodeOf(kHq3xEdgeTable, Exchange(kMirrorLeftRight, p)), mirror.at(CodeOf(kHq3xEdgeTable, p)));
        // the corner cell's rule is unchanged by transposing the window
        for (const RuleTable* t : {&kHq2xTable, &kHq3xCornerTable}) {
            // Transposing leaves the top-left corner where it is, so the same cell can be compared
            // with itself: the rule at the exchanged pattern against the old rule with its labels
            // exchanged.
            EXPECT_TRUE(CellRule(*t, kIdentity, Exchange(kDiagonal, p)) ==
                        Relabelled(kDiagonal, CellRule(*t, kIdentity, p)));
        }
    }
}

// Bit k set when pair k is tested by some cell of pattern p.
template <std::size_t kCells>
unsigned PairsOf(const CellRules<kCells>& rules, unsigned p) {
    // Cells that test the same pair set the same bit, so counting bits later gives the number of
    // different pair tests, not the number of cells that have one.
    unsigned m = 0;
    for (const Rule& r : rules[p])
        if (r.pair != kNoPair) m |= 1u << r.pair;
    return m;
}

// Patterns by the number of pair tests they need, and the distinct rule combinations.
TEST(HqxRules, PairTestsAndSharedCode) {
    // A generic lambda, because the rule arrays hold four cells per pattern for hq2x and nine for
    // hq3x and so differ in type.
    auto check = [](const auto& rules, const auto& shared, unsigned scale) {
        unsigned by_count[5] = {}, combinations = 0;
        for (unsigned p = 0; p < 256; ++p) {
            const unsigned pairs = PairsOf(rules, p);
            // There are four possible pairs, so the count runs from 0 to 4 and needs five slots.
            ++by_count[__builtin_popcount(pairs)];
            // A pattern that maps to itself stands for its group, so counting these counts the
            // groups. The next check makes sure that a pattern really has the rules of the one it
            // maps to.
            combinations += shared[p] == p;
            EXPECT_TRUE(rules[shared[p]] == rules[p]);
            // the literal model names the same pairs
            uint32_t w[9];
            // White differs from black by 187 in Y, so this window has exactly pattern p. One
            // window per pattern is enough, because pairs_tested does not depend on how the tests
            // turn out.
            for (unsigned l = 0; l < 9; ++l) w[l] = (p & kBit[l]) ? 0xFFFF : 0;
            // Set separately so that the centre is black whatever kBit holds for it.
            w[C] = 0;
            EXPECT_EQ(HqxModelBlock(scale, w, 16).pairs_tested, pairs) << "pattern " << p;
        }
        // The five numbers add up to 256. The last says that six patterns need all four pair
        // tests.
        EXPECT_EQ(std::vector<unsigned>(by_count, by_count + 5), (std::vector<unsigned>{112, 88, 46, 4, 6}));
        EXPECT_EQ(combinations, 157u);
    };
    check(kHq2xRules, Kernel<4, kHq2xRules, SCALER_OUT_16>::kShared, 2);
    check(kHq3xRules, Kernel<9, kHq3xRules, SCALER_OUT_16>::kShared, 3);
}

// Rules of other cells read back through their symmetry.
TEST(HqxRules, WorkedRelabellings) {
    // One of two and three is set and the other is null; the check below picks the table by that.
    struct Case {
        const CellRules<4>* two;
        const CellRules<9>* three;
        unsigned cell, pattern;
        const char* rule;
    };
    // The first case traced: pattern 0x10 is R alone, which the bottom-right cell sees as L alone,
    // 0x08. The labels T and TL of the rule found there come back as B and BR, giving (2C + B +
    // BR) / 4.
    const Case cases[] = {
        {&kHq2xRules, nullptr, 3, 0x10, "(2C + B + BR) / 4"},
        {&kHq2xRules, nullptr, 1, 0x13, "if T and R differ: (3C + TR) / 4; else (2C + 3T + 3R) / 8"},
        {&kHq2xRules, nullptr, 0, 0x13, "if T and R differ: (3C + L) / 4; else (5C + 2T + L) / 8"},
        {&kHq2xRules, nullptr, 1, 0x0A, "(2C + TR + R) / 4"},
        {&kHq2xRules, nullptr, 2, 0x0A, "(2C + BL + B) / 4"},
        {nullptr, &kHq3xRules, 2, 0x12, "if T and R differ: (3C + TR) / 4; else (2C + 7T + 7R) / 16"},
        {nullptr, &kHq3xRules, 3, 0x48, "if L and B differ: copy of C; else (7C + L) / 8"},
        {nullptr, &kHq3xRules, 5, 0x50, "if R and B differ: copy of C; else (7C + R) / 8"},
        {nullptr, &kHq3xRules, 7, 0x12, "(3C + B) / 4"},
        {nullptr, &kHq3xRules, 3, 0x18, "copy of C"},
        {nullptr, &kHq3xRules, 4, 0xFF, "copy of C"},
        {nullptr, &kHq3xRules, 0, 0x0E, "if T and L differ: (3C + TL) / 4; else (T + L) / 2"},
        {nullptr, &kHq3xRules, 1, 0x0E, "if T and L differ: copy of C; else (3T + C) / 4"},
        {nullptr, &kHq3xRules, 3, 0x0E, "if T and L differ: copy of C; else (3C + L) / 4"},
        {nullptr, &kHq3xRules, 2, 0x0E, "if T and L differ: (3C + R) / 4; else (2C + T + R) / 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "cell " << c.cell << " pattern " << c.pattern << ": " << c.rule);
        // The expected text is already in the labels of the real window, so it is parsed and
        // compared without any symmetry.
        const Rule want = ParseRule(c.rule);
        EXPECT_TRUE((c.two ? (*c.two)[c.pattern][c.cell] : (*c.three)[c.pattern][c.cell]) == want);
    }
}

// ---- running a kernel -----------------------------------------------------------------------

// A kernel call on window w at a depth: the rest of the cache holds noise and the output rows
// have a canary on each side of the block.
struct Call {
    // Row by row with the canaries left out, the same order as the model's cells, so the two
    // vectors compare directly.
    std::vector<uint32_t> cells;
    bool canaries_kept = true;
};

template <typename Cell>
Call RunKernel(unsigned scale, unsigned depth, const uint32_t (&w)[9], std::mt19937& rng) {
    // The block sits in the middle row at half the pitch, so the neighbours above, below and at
    // both sides lie inside the cache.
    constexpr uint64_t kRows = 3, kPitch = SCALER_LINE_CACHE_PITCH;
    std::vector<Cell> cache(kRows * kPitch);
    // Noise instead of zeros: a kernel that read a cell outside the nine would most likely give a
    // result that the model does not.
    for (Cell& c : cache) c = static_cast<Cell>(rng());
    Cell* centre = cache.data() + kPitch + kPitch / 2;
    for (unsigned l = 0; l < 9; ++l) centre[kOffset[l]] = static_cast<Cell>(w[l]);
    constexpr Cell kCanary = static_cast<Cell>(0xA5A5A5A5u);
    std::vector<Cell> rows[3];
    // Each row has one cell more on the left and one on the right than the block is wide.
    for (auto& r : rows) r.assign(scale + 2, kCanary);
    using Out = typename scaler_blocks::Pixels<sizeof(Cell) == 2 ? SCALER_OUT_16 : SCALER_OUT_32>::Out;
    Out* o[3];
    // Starts one cell in, so the leading canary is directly before the first cell the kernel
    // writes.
    for (int r = 0; r < 3; ++r) o[r] = reinterpret_cast<Out*>(rows[r].data() + 1);
    // Decided at compile time, since the cache and output pointers have the type of the cell and
    // the branch for the other width must not be instantiated with them.
    if constexpr (sizeof(Cell) == 2) {
        if (scale == 2) (depth == 15 ? HQ2X_Kernel15 : HQ2X_Kernel16)(o[0], o[1], centre);
        else (depth == 15 ? HQ3X_Kernel15 : HQ3X_Kernel16)(o[0], o[1], o[2], centre);
    } else {
        if (scale == 2) HQ2X_Kernel32(o[0], o[1], centre);
        else HQ3X_Kernel32(o[0], o[1], o[2], centre);
    }
    Call call;
    for (unsigned r = 0; r < 3; ++r) {
        // For hq2x the third row has no used cells, so all four of its cells are checked as
        // canaries.
        const unsigned used = r < scale ? scale : 0;
        for (unsigned i = 0; i < scale + 2; ++i) {
            if (i >= 1 && i <= used) call.cells.push_back(rows[r][i]);
            else call.canaries_kept &= rows[r][i] == kCanary;
        }
    }
    return call;
}
Call CallKernel(unsigned scale, unsigned depth, const uint32_t (&w)[9], std::mt19937& rng) {
    // 15 and 16 bits share the 16-bit cell type, and RunKernel tells them apart by depth when it
    // picks the kernel.
    return depth == 32 ? RunKernel<uint32_t>(scale, depth, w, rng) : RunKernel<uint16_t>(scale, depth, w, rng);
}

std::string Window(const uint32_t (&w)[9]) {
    std::ostringstream s;
    s << std::hex;
    for (unsigned l = 0; l < 9; ++l) s << (l ? " " : "window ") << w[l];
    return s.str();
}

// The kernel against the model; false (with a failure) when they disagree.
bool Agrees(unsigned scale, unsigned depth, const uint32_t (&w)[9], std::mt19937& rng) {
    // The generator is passed on by reference, so the noise around the window changes from call to
    // call.
    const Call call = CallKernel(scale, depth, w, rng);
    const HqxModelResult model = HqxModelBlock(scale, w, depth);
    EXPECT_TRUE(call.canaries_kept) << "hq" << scale << "x at " << depth << " bits wrote outside its cells, "
                                    << Window(w);
    EXPECT_EQ(call.cells, model.cells) << "hq" << scale << "x at " << depth << " bits, pattern " << model.pattern << ", "
                                       << Window(w);
    // The EXPECT checks do not leave the function, so callers use this result to stop at the first
    // bad window rather than report thousands.
    return call.canaries_kept && call.cells == model.cells;
}

// RGB565 (even green, so exact in RGB555 too) to each depth; at 32 bits with noise in the bits
// the fold discards and in the top byte.
uint32_t ToDepth(uint32_t p565, unsigned depth, std::mt19937& rng) {
    const uint32_t r = p565 >> 11, g = (p565 >> 5) & 63, b = p565 & 31;
    if (depth == 16) return p565;
    // Halving green loses its low bit, which is why the caller's colours need even greens for the
    // same colour test result at 15 bits.
    if (depth == 15) return r << 10 | (g >> 1) << 5 | b;
    // The grey (16, 32, 16) becomes something from 0x808080 to 0x878387 below the top byte. All of
    // these fold back to the same 5/6/5 fields, so pattern and pair outcomes stay as searched.
    return (rng() & 0xFF) << 24 | (r << 3 | (rng() & 7)) << 16 | (g << 2 | (rng() & 3)) << 8 | (b << 3 | (rng() & 7));
}
constexpr uint32_t Rgb565(uint32_t r, uint32_t g, uint32_t b) { return r << 11 | g << 5 | b; }

// Every pattern with every outcome of the pair tests it needs: C a mid grey, each neighbour taken
// from colours alike to it or differing from it, some exactly at a threshold, the four tested
// neighbours searched over all their choices. Fails when a combination is never reached.
TEST(HqxKernels, EveryPatternAndPairOutcomeMatchesTheModel) {
    // Y of this grey is 96, which leaves room for a threshold step on both sides: (8, 16, 8) and
    // (24, 48, 24) are exactly 48 away and still alike.
    const uint32_t c = Rgb565(16, 32, 16);
    const std::vector<uint32_t> alike = {c, Rgb565(8, 16, 8), Rgb565(24, 48, 24), Rgb565(12, 24, 12),
                                         Rgb565(17, 32, 15), Rgb565(15, 34, 15), Rgb565(15, 32, 17)};
    // The three dark reds at the end form a chain: neighbours in it are 6 apart in U and alike,
    // the ends are 12 apart and differ. With T at 3, L at 9 and R and B at 6, T-L is the one pair
    // that differs.
    const std::vector<uint32_t> differ = {Rgb565(7, 16, 8),   Rgb565(0, 0, 0),    Rgb565(31, 62, 31),
                                          Rgb565(18, 32, 14), Rgb565(15, 38, 15), Rgb565(26, 52, 26),
                                          Rgb565(3, 0, 0),    Rgb565(6, 0, 0),    Rgb565(9, 0, 0)};   // U 6 apart
    // The search builds pattern p from these two lists, so a colour in the wrong list would make
    // it test another pattern.
    for (uint32_t v : alike) ASSERT_FALSE(HqxModelDiffers(v, c, 16));
    for (uint32_t v : differ) ASSERT_TRUE(HqxModelDiffers(v, c, 16));
    // A fixed seed, so a failing window comes back on the next run.
    std::mt19937 rng(36);
    for (unsigned scale : {2u, 3u}) {
        for (unsigned p = 0; p < 256; ++p) {
            auto from = [&](unsigned l) -> const std::vector<uint32_t>& { return (p & kBit[l]) ? differ : alike; };
            uint32_t w[9];
            // The corner neighbours keep this random choice for the whole pattern; the loops below
            // replace T, L, R and B.
            for (unsigned l = 0; l < 9; ++l) w[l] = from(l)[rng() % from(l).size()];
            w[C] = c;
            // The needed pairs follow from the pattern alone, so they can be read once here,
            // before the search changes the colours.
            const unsigned needed = HqxModelBlock(scale, w, 16).pairs_tested;
            std::set<unsigned> reached;
            const auto &st = from(T), &sl = from(L), &sr = from(R), &sb = from(B);
            for (uint32_t t : st)
                for (uint32_t l : sl)
                    for (uint32_t r : sr)
                        for (uint32_t b : sb) {
                            w[T] = t, w[L] = l, w[R] = r, w[B] = b;
                            unsigned outcome = 0;
                            // Pairs the pattern does not need are left out. Otherwise a difference
                            // nobody tests would count as a new outcome and upset the size check
                            // below.
                            for (unsigned k = 0; k < 4; ++k)
                                if ((needed >> k & 1) && HqxModelPair(w, k, 16)) outcome |= 1u << k;
                            // The first window of an outcome goes to the kernels and later ones
                            // are skipped. With four differing neighbours there are 9 * 9 * 9 * 9
                            // = 6561 choices but at most 16 outcomes.
                            if (!reached.insert(outcome).second) continue;
                            ASSERT_EQ(HqxModelBlock(scale, w, 16).pattern, p);
                            for (unsigned depth : {15u, 16u, 32u}) {
                                uint32_t d[9];
                                for (unsigned i = 0; i < 9; ++i) d[i] = ToDepth(w[i], depth, rng);
                                if (!Agrees(scale, depth, d, rng)) return;
                            }
                        }
            // n pair tests have 2 to the power n outcomes: 1 for none, 16 for all four. Fewer
            // would mean that the colour lists leave a branch of some rule untried.
            EXPECT_EQ(reached.size(), 1u << __builtin_popcount(needed)) << "hq" << scale << "x pattern " << p;
        }
    }
}

// Windows of a few random colours at each depth, any bits set.
TEST(HqxKernels, RandomSmallPaletteWindowsMatchTheModel) {
    std::mt19937 rng(7);
    for (unsigned depth : {15u, 16u, 32u}) {
        // At 15 bits the unused top bit stays clear.
        const uint32_t mask = depth == 15 ? 0x7FFF : depth == 16 ? 0xFFFF : 0xFFFFFFFF;
        for (int n = 0; n < 10000; ++n) {
            // Three colours over nine places, so many neighbours are equal and the patterns vary;
            // nine independent colours would mostly all differ from C.
            uint32_t palette[3];
            for (uint32_t& v : palette) v = rng() & mask;
            // near colours too, so that pair tests go both ways
            if (n % 2) palette[1] = palette[0] ^ (rng() & (depth == 32 ? 0x0F0F0F : 0x0421));
            uint32_t w[9];
            for (uint32_t& v : w) v = palette[rng() % 3];
            for (unsigned scale : {2u, 3u})
                if (!Agrees(scale, depth, w, rng)) return;
        }
    }
}

// On windows exact at both widths, the wider result converted down is the narrower result.
TEST(HqxKernels, WidthsAgree) {
    std::mt19937 rng(5);
    for (int n = 0; n < 10000; ++n) {
        uint32_t w565[9], w32[9], w555[9], w555as565[9];
        uint32_t palette[3];
        for (uint32_t& v : palette) v = rng() & 0xFFFF;
        for (unsigned l = 0; l < 9; ++l) {
            const uint32_t p = palette[rng() % 3], r = p >> 11, g = (p >> 5) & 63, b = p & 31;
            w565[l] = p;
            // The low bits stay zero, so a wide channel is 8 or 4 times the narrow one and
            // flooring agrees after the shift. Red 31 in (3C + T) / 4 with black T: 248 * 3 / 4 =
            // 186, and 186 >> 3 = 23, the same as 93 / 4.
            w32[l] = r << 19 | g << 10 | b << 3;
            w555[l] = p & 0x7FFF;
            // Red and green move up one bit and green gets a zero low bit: 0x7FFF becomes 0xFFDF.
            // The colour test then sees the same fields in both forms.
            w555as565[l] = (w555[l] & 0x1F) | (w555[l] & 0x7FE0) << 1;
        }
        for (unsigned scale : {2u, 3u}) {
            const Call c16 = CallKernel(scale, 16, w565, rng), c32 = CallKernel(scale, 32, w32, rng);
            const Call c15 = CallKernel(scale, 15, w555, rng), c15as16 = CallKernel(scale, 16, w555as565, rng);
            for (size_t i = 0; i < c16.cells.size(); ++i) {
                ASSERT_EQ(HQX_FoldToRgb565(c32.cells[i]), c16.cells[i]) << "hq" << scale << "x cell " << i << ", " << Window(w565);
                // A blend can leave a low bit in the 6-bit green. The shift and mask drop it,
                // which gives the floor that the 5-bit field has by itself.
                const uint32_t back = (c15as16.cells[i] & 0x1F) | (c15as16.cells[i] >> 1 & 0x7FE0);
                ASSERT_EQ(c15.cells[i], back) << "hq" << scale << "x cell " << i << ", " << Window(w555);
            }
        }
    }
}

// ---- worked values --------------------------------------------------------------------------

bool Differs(uint32_t a, uint32_t b) { return HQX_Differs4(_mm_set1_epi32(int(a)), _mm_set1_epi32(int(b))) == 15; }

TEST(HqxPrimitives, YuvEntriesColourTestAndFold) {
    std::mt19937 rng(1);
    uint32_t flat[9] = {};
    CallKernel(2, 16, flat, rng);   // any call builds the table
    struct Sample {
        uint32_t r, g, b, y, u, v;
    };
    // Black, white and the pure colours reach the ends of the ranges. For full red, Y = 2 * 31 =
    // 62, U = 128 + 62 = 190 and V = 128 - 31 = 97.
    for (const Sample s : {Sample{0, 0, 0, 0, 128, 128}, Sample{31, 63, 31, 187, 128, 129}, Sample{31, 0, 0, 62, 190, 97},
                           Sample{0, 63, 0, 63, 128, 191}, Sample{0, 0, 31, 62, 66, 97}, Sample{31, 0, 31, 124, 128, 66}})
        EXPECT_EQ(HQX_YuvTable[Rgb565(s.r, s.g, s.b)], s.y << 16 | s.u << 8 | s.v) << s.r << " " << s.g << " " << s.b;
    // The table is indexed by the RGB565 value itself, so this compares all 65536 entries with the
    // formulas.
    for (uint32_t i = 0; i < 65536; ++i)
        ASSERT_EQ(HQX_YuvTable[i], HqxModelYuv(i, 16)) << i;
    struct Pair {
        uint32_t a, b;
        bool differs;
    };
    const Pair pairs[] = {
        {Rgb565(8, 16, 8), 0, false},                       // Y exactly 48 apart
        {Rgb565(8, 17, 8), 0, true},                        // Y 49
        {Rgb565(12, 20, 8), Rgb565(10, 20, 10), true},      // U 8
        {Rgb565(11, 20, 9), Rgb565(10, 20, 10), false},     // U 4
        {Rgb565(12, 19, 9), Rgb565(10, 20, 10), false},     // Y 1, U 6, V 2
        {Rgb565(10, 30, 10), Rgb565(11, 26, 11), false},    // V 6
        {Rgb565(10, 30, 10), Rgb565(11, 25, 11), true},     // V 7
    };
    for (const Pair& p : pairs) {
        EXPECT_EQ(Differs(HQX_YuvTable[p.a], HQX_YuvTable[p.b]), p.differs) << std::hex << p.a << " " << p.b;
        // The order of the colours must not matter, so the differences have to be taken as
        // absolute values.
        EXPECT_EQ(Differs(HQX_YuvTable[p.b], HQX_YuvTable[p.a]), p.differs) << std::hex << p.b << " " << p.a;
    }
    // The top byte is dropped and the low bits cut off: 0x12 >> 3 = 2, 0x34 >> 2 = 13, 0x56 >> 3 =
    // 10.
    EXPECT_EQ(HQX_FoldToRgb565(0xFF123456), Rgb565(2, 13, 10));
    EXPECT_EQ(HQX_YuvTable[HQX_FoldToRgb565(0xFF123456)], 37u << 16 | 112u << 8 | 129u);
    // 0x404040 folds to (8, 16, 8), exactly 48 in Y from black. With green 0x44 the field is 17
    // and the distance 49.
    EXPECT_FALSE(Differs(HQX_YuvOf<SCALER_OUT_32>(0x404040), HQX_YuvOf<SCALER_OUT_32>(0)));
    EXPECT_TRUE(Differs(HQX_YuvOf<SCALER_OUT_32>(0x404440), HQX_YuvOf<SCALER_OUT_32>(0)));
}

// Black and white under every weight set, at 16 and 32 bits.
template <Blend kBlend>
void CheckBlend(uint32_t white_c16, uint32_t black_c16, uint32_t white_c32, uint32_t black_c32) {
    // First a white C among black neighbours, then the reverse, so the two results show the weight
    // of C and the summed weight of the others.
    uint32_t w16[9] = {}, w32[9] = {};
    w16[C] = 0xFFFF;
    w32[C] = 0xFFFFFFFF;   // the top byte never reaches a blend
    EXPECT_EQ((HQX_Blend<SCALER_OUT_16, kBlend>(w16)), white_c16);
    EXPECT_EQ((HQX_Blend<SCALER_OUT_32, kBlend>(w32)), white_c32);
    for (uint32_t& v : w16) v = 0xFFFF;
    for (uint32_t& v : w32) v = 0x00FFFFFF;
    w16[C] = 0;
    w32[C] = 0xFF000000;
    EXPECT_EQ((HQX_Blend<SCALER_OUT_16, kBlend>(w16)), black_c16);
    EXPECT_EQ((HQX_Blend<SCALER_OUT_32, kBlend>(w32)), black_c32);
}
constexpr uint32_t Grey16(uint32_t r, uint32_t g, uint32_t b) { return r << 11 | g << 5 | b; }
constexpr uint32_t Grey32(uint32_t v) { return v << 16 | v << 8 | v; }

TEST(HqxPrimitives, BlackAndWhiteUnderEveryWeightSet) {
    // Traced for this line: 3 * 31 / 4 = 23, 3 * 63 / 4 = 47 and 3 * 255 / 4 = 191 with C white;
    // 31 / 4 = 7, 63 / 4 = 15 and 255 / 4 = 63 with C black. Each channel is floored, so 23 and 7
    // do not add up to 31.
    CheckBlend<ParseRule("(3C + T) / 4").same>(Grey16(23, 47, 23), Grey16(7, 15, 7), Grey32(191), Grey32(63));
    CheckBlend<ParseRule("(2C + T + L) / 4").same>(Grey16(15, 31, 15), Grey16(15, 31, 15), Grey32(127), Grey32(127));
    CheckBlend<ParseRule("(6C + T + L) / 8").same>(Grey16(23, 47, 23), Grey16(7, 15, 7), Grey32(191), Grey32(63));
    CheckBlend<ParseRule("(5C + 2T + L) / 8").same>(Grey16(19, 39, 19), Grey16(11, 23, 11), Grey32(159), Grey32(95));
    CheckBlend<ParseRule("(2C + 3T + 3L) / 8").same>(Grey16(7, 15, 7), Grey16(23, 47, 23), Grey32(63), Grey32(191));
    CheckBlend<ParseRule("(14C + T + L) / 16").same>(Grey16(27, 55, 27), Grey16(3, 7, 3), Grey32(223), Grey32(31));
    CheckBlend<ParseRule("(7C + T) / 8").same>(Grey16(27, 55, 27), Grey16(3, 7, 3), Grey32(223), Grey32(31));
    CheckBlend<ParseRule("(2C + 7T + 7L) / 16").same>(Grey16(3, 7, 3), Grey16(27, 55, 27), Grey32(31), Grey32(223));
    CheckBlend<ParseRule("(C + 3T) / 4").same>(Grey16(7, 15, 7), Grey16(23, 47, 23), Grey32(63), Grey32(191));
    // C has no weight here, so a white C among black gives 0 and a black C among white gives full
    // white.
    CheckBlend<ParseRule("(T + L) / 2").same>(0, 0xFFFF, 0, Grey32(255));
    uint32_t w[9] = {};
    // One full field at a time shows that nothing leaks into its neighbours: red 31 gives 23, and
    // 23 << 11 is 0xB800.
    w[C] = 0xF800;
    EXPECT_EQ((HQX_Blend<SCALER_OUT_16, ParseRule("(3C + T) / 4").same>(w)), 0xB800u);
    w[C] = 0x07E0;
    EXPECT_EQ((HQX_Blend<SCALER_OUT_16, ParseRule("(3C + T) / 4").same>(w)), 0x05E0u);
    EXPECT_EQ((HQX_Blend<SCALER_OUT_16, ParseRule("(14C + T + L) / 16").same>(w)), 0x06E0u);
    w[C] = 0x0400;
    EXPECT_EQ((HQX_Blend<SCALER_OUT_16, ParseRule("(3C + T) / 4").same>(w)), 0x0300u);
    // RGB555 lanes: red's low bit stays red
    w[C] = 0x07E0;   // red 1, green 31 in RGB555
    EXPECT_EQ((HQX_Blend<SCALER_OUT_15, ParseRule("(2C + T + L) / 4").same>(w)), 0x01E0u);
}

// Whole blocks of the kernels for the windows the rules are known by.
TEST(HqxKernels, WorkedWindows) {
    constexpr uint32_t W16 = 0xFFFF, W32 = 0xFFFFFF, K = 0;
    struct Case {
        const char* what;
        unsigned scale, depth;
        uint32_t w[9];
        std::vector<uint32_t> cells;
    };
    // G8 is exactly 48 in Y from black, so it counts as alike to a black C yet still shows up in
    // the blends.
    const uint32_t g5 = Grey16(15, 31, 15), g3 = Grey16(3, 7, 3), g27 = Grey16(27, 55, 27), G8 = Grey16(8, 16, 8);
    // The 0x13 case with T and R alike, traced: the first cell is (5C + 2T + L) / 8, red (62 + 8)
    // / 8 = 8 and green (126 + 16) / 8 = 17; the second is (2C + 3T + 3R) / 8, red 186 / 8 = 23.
    // In the last case the colour test sees no difference, but the blend uses all 8 bits: (2 *
    // 0x80 + 0x87 + 0x87) / 4 = 0x83.
    const Case cases[] = {
        {"flat 32-bit: blends clear the top byte", 2, 32,
         {0xAB808080, 0xAB808080, 0xAB808080, 0xAB808080, 0xAB808080, 0xAB808080, 0xAB808080, 0xAB808080, 0xAB808080},
         {0x808080, 0x808080, 0x808080, 0x808080}},
        {"hq3x flat 32-bit: the centre keeps it", 3, 32,
         {0xAB808080, 0xAB808080, 0xAB808080, 0xAB808080, 0xAB808080, 0xAB808080, 0xAB808080, 0xAB808080, 0xAB808080},
         {0x808080, 0x808080, 0x808080, 0x808080, 0xAB808080, 0x808080, 0x808080, 0x808080, 0x808080}},
        {"isolated black pixel (255, pairs alike)", 2, 16, {W16, W16, W16, W16, K, W16, W16, W16, W16}, {g3, g3, g3, g3}},
        {"hq3x isolated black pixel", 3, 16, {W16, W16, W16, W16, K, W16, W16, W16, W16}, {g5, K, g5, K, K, K, g5, K, g5}},
        {"hq3x isolated white pixel", 3, 16, {K, K, K, K, W16, K, K, K, K}, {g5, W16, g5, W16, W16, W16, g5, W16, g5}},
        {"hq3x 32-bit isolated pixel, top bytes", 3, 32,
         {0x11FFFFFF, 0x11FFFFFF, 0x11FFFFFF, 0x11FFFFFF, 0x22000000, 0x11FFFFFF, 0x11FFFFFF, 0x11FFFFFF, 0x11FFFFFF},
         {Grey32(127), 0x22000000, Grey32(127), 0x22000000, 0x22000000, 0x22000000, Grey32(127), 0x22000000, Grey32(127)}},
        {"255 with every pair different: copies keep the top byte", 2, 32,
         {W32, 0x0000FF, W32, 0x00FF00, 0x5A000000, 0xFF0000, W32, 0xFFFF00, W32},
         {0x5A000000, 0x5A000000, 0x5A000000, 0x5A000000}},
        {"diagonal (126)", 2, 16, {K, W16, W16, W16, K, W16, W16, W16, K}, {K, g5, g5, K}},
        {"hq3x diagonal (126)", 3, 16, {K, W16, W16, W16, K, W16, W16, W16, K}, {K, g3, g27, g3, K, g3, g27, g3, K}},
        {"0x1A, T and L alike: (2C + 7T + 7L) / 16", 3, 32, {K, W32, K, W32, K, W32, K, K, K},
         {Grey32(223), 0, Grey32(223), Grey32(31), 0, Grey32(31), 0, 0, 0}},
        {"0x1A at 16 bits", 3, 16, {K, W16, K, W16, K, W16, K, K, K}, {g27, K, g27, g3, K, g3, K, K, K}},
        {"0x1A, T and L differ: copy", 3, 32, {K, W32, K, 0xFF0000, K, W32, K, K, K},
         {0, 0, Grey32(223), 0, 0, Grey32(31), 0, 0, 0}},
        {"0x13, T and R alike: one pair test decides two cells", 2, 16, {W16, W16, K, G8, K, W16, K, K, K},
         {Grey16(8, 17, 8), Grey16(23, 47, 23), Grey16(2, 4, 2), K}},
        {"0x13, T and R differ", 2, 16, {W16, W16, K, G8, K, 0xF800, K, K, K}, {Grey16(2, 4, 2), K, Grey16(2, 4, 2), K}},
        {"hq3x 0x0A, T and L alike", 3, 16, {K, W16, K, W16, K, K, K, K, K}, {g27, g3, K, g3, K, K, K, K, K}},
        {"hq3x 0x0A, T and L differ: copies", 3, 16, {K, W16, K, 0xF800, K, K, K, K, K}, {K, K, K, K, K, K, K, K, K}},
        {"hq3x pattern 0, neighbours alike but not equal", 3, 16, {K, G8, K, G8, K, G8, K, G8, K},
         {Grey16(4, 8, 4), Grey16(2, 4, 2), Grey16(4, 8, 4), Grey16(2, 4, 2), K, Grey16(2, 4, 2), Grey16(4, 8, 4),
          Grey16(2, 4, 2), Grey16(4, 8, 4)}},
        {"edge (148): all copies", 3, 16, {K, K, W16, K, K, W16, K, K, W16}, {K, K, K, K, K, K, K, K, K}},
        {"line (231): all copies", 3, 16, {W16, W16, W16, K, K, K, W16, W16, W16}, {K, K, K, K, K, K, K, K, K}},
        {"alike only in discarded bits: pattern 0", 3, 32,
         {0x808080, 0xFF878387, 0x808080, 0x878387, 0x808080, 0x808080, 0x808080, 0x808080, 0x808080},
         {0x838183, 0x818081, 0x818081, 0x818081, 0x808080, 0x808080, 0x818081, 0x808080, 0x808080}},
    };
    std::mt19937 rng(2);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CallKernel(c.scale, c.depth, c.w, rng).cells, c.cells);
        // The model is held to the written values as well. It shares the rule text with the
        // kernels, so agreement between the two would not show an error in that text.
        EXPECT_EQ(HqxModelBlock(c.scale, c.w, c.depth).cells, c.cells) << "the model";
    }
}

// The 15-bit kernels blend on RGB555's own fields: C = 07E0h (red 1, green 31) with black T and
// L gives green 15, not red 0 with green 31 as RGB565 lanes would.
TEST(HqxKernels, FifteenBitsKeepTheirFields) {
    std::mt19937 rng(3);
    // T and L are black and alike to each other but not to C, which is pattern 0x0A. The first
    // cell has green 2 * 31 / 4 = 15 and red 2 * 1 / 4 = 0.
    const uint32_t w[9] = {0x07E0, 0, 0x07E0, 0, 0x07E0, 0x07E0, 0x07E0, 0x07E0, 0x07E0};
    const Call c = CallKernel(2, 15, w, rng);
    EXPECT_EQ(c.cells[0], 0x01E0u);
}

// Only the first call of any kernel fills the table: a table entry changed afterwards is used
// as it is by every later call.
TEST(HqxKernels, OnlyTheFirstCallBuildsTheTable) {
    std::mt19937 rng(4);
    // Earlier tests in the same process may have built the table already, so the flag and the
    // entries are both reset to make the next call the first one.
    HQX_YuvTableBuilt = false;
    std::fill(std::begin(HQX_YuvTable), std::end(HQX_YuvTable), 0u);
    // T a dark grey alike to black C (Y 48 apart), blended into the cells above C
    uint32_t w[9] = {};
    w[T] = 0x404040;
    CallKernel(3, 32, w, rng);
    EXPECT_TRUE(HQX_YuvTableBuilt);
    EXPECT_EQ(HQX_YuvTable[0xFFFF], 187u << 16 | 128u << 8 | 129u);
    // Taken with the other scaler, so a table built by an hq3x call has to serve hq2x too: 0x40 /
    // 4 = 0x10.
    EXPECT_EQ(CallKernel(2, 32, w, rng).cells[0], 0x101010u);   // (2C + T + L) / 4
    HQX_YuvTable[Rgb565(8, 16, 8)] = 0x7F0000;   // now far from black: T differs, so no blend with T
    // The same colour written for 32, 16 and 15 bits. All three lead to the table entry changed
    // above, so one altered entry is enough for the six calls.
    const uint32_t t_at[3] = {0x404040, Rgb565(8, 16, 8), 8u << 10 | 8u << 5 | 8u};
    const unsigned depths[3] = {32, 16, 15};
    for (unsigned i = 0; i < 3; ++i) {
        w[T] = t_at[i];
        // These two cells take part of T when T is alike to C. A call that rebuilt the table would
        // find T alike again and give a value above 0.
        for (unsigned scale : {2u, 3u})
            EXPECT_EQ(CallKernel(scale, depths[i], w, rng).cells[scale == 2 ? 0 : 1], 0u) << depths[i] << " bits hq" << scale << "x";
    }
    // The table is shared by the whole process, so the altered entry has to be put back before
    // other tests read it.
    HQX_BuildYuvTable();
    EXPECT_EQ(HQX_YuvTable[Rgb565(8, 16, 8)], HqxModelYuv(Rgb565(8, 16, 8), 16));
}

}  // namespace
