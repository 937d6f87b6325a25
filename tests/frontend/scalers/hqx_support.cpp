/*
 * Works out a scaled block from the text of the rule tables. HqxModelBlock compares the eight
 * neighbours with the centre to get a pattern, then takes the output cells in turn: the pattern
 * goes through the cell's symmetry to a grid letter, the letter to a legend text, the parsed rule
 * to one of its two blends, and the blend's labels back through the same symmetry to pixels of the
 * window. The grids describe one corner cell and one edge cell, so bits, labels and tested pair
 * must all go through the same symmetry. Nothing is kept between calls.
 */
#include "frontend/scalers/hqx_support.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "frontend/render_support.h"
#include "frontend/scalers/hq2x.h"
#include "frontend/scalers/hq3x.h"

namespace {

enum { TL, T, TR, L, C, R, BL, B, BR };
// Pattern bit of each label. C has none, as it is not compared with itself, so the bits jump from
// L (8) to R (16).
constexpr unsigned kBitOf[9] = {1, 2, 4, 8, 0, 16, 32, 64, 128};

// A symmetry as the tables list it: the labels it exchanges; the others stay.
using Swaps = std::vector<std::pair<int, int>>;
const Swaps kNone = {};
const Swaps kLeftRight = {{TL, TR}, {L, R}, {BL, BR}};
const Swaps kTopBottom = {{TL, BL}, {T, B}, {TR, BR}};
const Swaps kHalf = {{TL, BR}, {T, B}, {TR, BL}, {L, R}};
const Swaps kMainDiagonal = {{T, L}, {TR, BL}, {R, B}};
const Swaps kOtherDiagonal = {{TL, BR}, {T, R}, {L, B}};

// A label stands in at most one exchange of a symmetry, so the first hit decides and applying
// Image twice gives the label back.
int Image(const Swaps& s, int label) {
    for (const auto& [a, b] : s) {
        if (label == a) return b;
        if (label == b) return a;
    }
    return label;
}
// Reads the old bits from p and writes to q, so one half of an exchange cannot overwrite the
// other. Under kHalf, 0x10 (R) becomes 0x08 (L).
unsigned ExchangeBits(const Swaps& s, unsigned p) {
    unsigned q = p;
    for (const auto& [a, b] : s) {
        const unsigned ba = kBitOf[a], bb = kBitOf[b];
        q &= ~(ba | bb);
        if (p & ba) q |= bb;
        if (p & bb) q |= ba;
    }
    return q;
}

// R, G, B of the 5/6/5 index the colour test reads.
void Rgb565Of(uint32_t p, unsigned depth, uint32_t& r, uint32_t& g, uint32_t& b) {
    if (depth == 32) {
        r = (p >> 19) & 31;
        g = (p >> 10) & 63;
        b = (p >> 3) & 31;
    } else if (depth == 15) {
        r = (p >> 10) & 31;
        // Doubled to the 6-bit range, so 31 becomes 62 and the same thresholds serve all depths.
        g = ((p >> 5) & 31) << 1;
        b = p & 31;
    } else {
        r = (p >> 11) & 31;
        g = (p >> 5) & 63;
        b = p & 31;
    }
}

// The high four bits pick the row and the low four the column once the spaces are dropped: 0x13 is
// row 1, column 3. A row that is too short throws.
char GridCode(const char* const* grid, unsigned pattern) {
    std::string row;
    for (const char* s = grid[pattern >> 4]; *s; ++s)
        if (*s != ' ') row += *s;
    return row.at(pattern & 15);
}
const char* LegendText(const hqx::LegendEntry* legend, unsigned n, char code) {
    for (unsigned i = 0; i < n; ++i)
        if (legend[i].code == code) return legend[i].rule;
    std::abort();
}

uint32_t Evaluate(const hqx::Blend& blend, const Swaps& s, const uint32_t (&w)[9], unsigned depth) {
    // A copy returns the whole pixel, top byte included, whereas a blend is put together from its
    // three fields.
    if (blend.terms == 0) return w[C];
    const ModelFields f = FieldsOf(depth);
    unsigned divisor = 0;
    for (unsigned i = 0; i < blend.terms; ++i) divisor += blend.weight[i];
    uint32_t out = 0;
    for (int ch = 0; ch < 3; ++ch) {
        const uint32_t mask = (1u << f.bits[ch]) - 1;
        uint32_t sum = 0;
        for (unsigned i = 0; i < blend.terms; ++i)
            sum += blend.weight[i] * ((w[Image(s, blend.label[i])] >> f.shift[ch]) & mask);
        out |= (sum / divisor) << f.shift[ch];
    }
    return out;
}

struct ModelCell {
    const char* const* grid;
    const hqx::LegendEntry* legend;
    unsigned codes;
    const Swaps* swaps;   // null: the centre
};

}  // namespace

uint32_t HqxModelYuv(uint32_t pixel, unsigned depth) {
    uint32_t r, g, b;
    Rgb565Of(pixel, depth, r, g, b);
    // The offset of 128 keeps U within 66..190 and V within 66..191, so neither spills into the
    // next byte; Y reaches at most 187.
    const uint32_t y = 2 * r + g + 2 * b, u = 128 + 2 * r - 2 * b, v = 128 + g - r - b;
    return y << 16 | u << 8 | v;
}

bool HqxModelDiffers(uint32_t a, uint32_t b, unsigned depth) {
    const uint32_t ya = HqxModelYuv(a, depth), yb = HqxModelYuv(b, depth);
    const int dy = std::abs(static_cast<int>(ya >> 16) - static_cast<int>(yb >> 16));
    const int du = std::abs(static_cast<int>((ya >> 8) & 255) - static_cast<int>((yb >> 8) & 255));
    const int dv = std::abs(static_cast<int>(ya & 255) - static_cast<int>(yb & 255));
    return dy > 48 || du > 7 || dv > 6;
}

bool HqxModelPair(const uint32_t (&w)[9], unsigned k, unsigned depth) {
    static const int pairs[4][2] = {{T, L}, {T, R}, {L, B}, {R, B}};
    return HqxModelDiffers(w[pairs[k][0]], w[pairs[k][1]], depth);
}

HqxModelResult HqxModelBlock(unsigned scale, const uint32_t (&w)[9], unsigned depth) {
    using hqx::kHq2xGrid, hqx::kHq2xLegend, hqx::kHq3xCornerGrid, hqx::kHq3xCornerLegend, hqx::kHq3xEdgeGrid,
        hqx::kHq3xEdgeLegend;
    const ModelCell two[4] = {{kHq2xGrid, kHq2xLegend, 14, &kNone},
                              {kHq2xGrid, kHq2xLegend, 14, &kLeftRight},
                              {kHq2xGrid, kHq2xLegend, 14, &kTopBottom},
                              {kHq2xGrid, kHq2xLegend, 14, &kHalf}};
    // The edge grid describes the top middle cell. The left cell reads it through the main
    // diagonal, the right one through the other diagonal.
    const ModelCell three[9] = {{kHq3xCornerGrid, kHq3xCornerLegend, 12, &kNone},
                                {kHq3xEdgeGrid, kHq3xEdgeLegend, 8, &kNone},
                                {kHq3xCornerGrid, kHq3xCornerLegend, 12, &kLeftRight},
                                {kHq3xEdgeGrid, kHq3xEdgeLegend, 8, &kMainDiagonal},
                                {nullptr, nullptr, 0, nullptr},
                                {kHq3xEdgeGrid, kHq3xEdgeLegend, 8, &kOtherDiagonal},
                                {kHq3xCornerGrid, kHq3xCornerLegend, 12, &kTopBottom},
                                {kHq3xEdgeGrid, kHq3xEdgeLegend, 8, &kTopBottom},
                                {kHq3xCornerGrid, kHq3xCornerLegend, 12, &kHalf}};
    HqxModelResult res;
    for (int l = 0; l < 9; ++l)
        if (l != C && HqxModelDiffers(w[l], w[C], depth)) res.pattern |= kBitOf[l];
    const ModelCell* cells = scale == 2 ? two : three;
    for (unsigned i = 0; i < scale * scale; ++i) {
        const ModelCell& cell = cells[i];
        if (!cell.grid) {
            res.cells.push_back(w[C]);
            continue;
        }
        const char code = GridCode(cell.grid, ExchangeBits(*cell.swaps, res.pattern));
        const hqx::Rule rule = hqx::ParseRule(LegendText(cell.legend, cell.codes, code));
        const hqx::Blend* chosen = &rule.same;
        if (rule.pair != hqx::kNoPair) {
            // the pair read back through the symmetry: one of the four flanking pairs again
            static const int pairs[4][2] = {{T, L}, {T, R}, {L, B}, {R, B}};
            const int x = Image(*cell.swaps, pairs[rule.pair][0]), y = Image(*cell.swaps, pairs[rule.pair][1]);
            unsigned k = 0;
            while (k < 4 && !((pairs[k][0] == x && pairs[k][1] == y) || (pairs[k][0] == y && pairs[k][1] == x))) ++k;
            if (k == 4) std::abort();   // a tested pair always flanks a corner
            // Set before the colours are compared, so it records that the pattern needs the pair,
            // whatever the outcome.
            res.pairs_tested |= 1u << k;
            if (HqxModelDiffers(w[x], w[y], depth)) chosen = &rule.differ;
        }
        res.cells.push_back(Evaluate(*chosen, *cell.swaps, w, depth));
    }
    return res;
}
