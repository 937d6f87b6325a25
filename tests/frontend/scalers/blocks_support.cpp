/*
 * Works out the output cells of one source pixel from the window around it, keeping no state here
 * between calls. BlockModel picks the rules by family: hq goes to HqxModelBlock, the SaI kinds to
 * ModelSai, and the rest is decided in place. Cells are either copied whole or mixed channel by
 * channel in the layout FieldsOf gives, and only a mix clears the bits outside the channels.
 */
#include "frontend/scalers/blocks_support.h"

#include "frontend/scalers/hqx_support.h"

namespace {

// Channel fields of an output depth: shift and bits of red, green, blue.
void FieldsOf(unsigned depth, unsigned (&shift)[3], unsigned (&bits)[3]) {
    const unsigned s15[3] = {10, 5, 0}, b15[3] = {5, 5, 5}, s16[3] = {11, 5, 0}, b16[3] = {5, 6, 5};
    const unsigned s32[3] = {16, 8, 0}, b32[3] = {8, 8, 8};
    for (int c = 0; c < 3; ++c) {
        // Depth 8 falls through to the 32-bit layout, which does not fit palette indices, so those
        // may only be copied.
        shift[c] = depth == 15 ? s15[c] : depth == 16 ? s16[c] : s32[c];
        bits[c] = depth == 15 ? b15[c] : depth == 16 ? b16[c] : b32[c];
    }
}

// Each channel floor((wa a + wb b) / div); everything outside the channels zero.
uint32_t ModelMix(unsigned depth, uint32_t a, unsigned wa, uint32_t b, unsigned wb, unsigned div) {
    unsigned shift[3], bits[3];
    FieldsOf(depth, shift, bits);
    uint32_t out = 0;
    for (int c = 0; c < 3; ++c) {
        const uint32_t mask = (1u << bits[c]) - 1;
        const uint32_t ac = (a >> shift[c]) & mask, bc = (b >> shift[c]) & mask;
        // Callers pass weights that add up to div, so no channel can spill into the next field.
        out |= ((wa * ac + wb * bc) / div) << shift[c];
    }
    return out;
}
// Red 0xFF0000 over blue 0x0000FF gives 5 * 255 / 8 = 159 and 3 * 255 / 8 = 95, so 0x9F005F.
uint32_t ModelBlend(uint32_t n, uint32_t e, unsigned depth) { return ModelMix(depth, n, 5, e, 3, 8); }

// The vote table indexed by 3q + p: p cells equal s, q cells equal t and not s.
int ModelVote(uint32_t s, uint32_t t, uint32_t c, uint32_t d) {
    // Two cells equal to t give index 6 and vote 1, two equal to s give index 2 and vote -1, and a
    // split gives 0. If s equals t, a matching pair counts for s and votes -1.
    static const int table[9] = {0, 0, -1, 0, 0, -1, 1, 1, 0};
    const int p = (c == s) + (d == s), q = (c == t && c != s) + (d == t && d != s);
    return table[3 * q + p];
}

// The 2x2 block of A from its 4x4 window (rows y - 1 .. y + 2, columns x - 1 .. x + 2).
std::vector<uint32_t> ModelSai(const uint32_t (&w)[4][4], BlockFamily f, unsigned depth) {
    const uint32_t I = w[0][0], E = w[0][1], F = w[0][2], J = w[0][3], G = w[1][0], A = w[1][1], B = w[1][2],
                   K = w[1][3], H = w[2][0], C = w[2][1], D = w[2][2], L = w[2][3], M = w[3][0], N = w[3][1],
                   O = w[3][2], P = w[3][3];
    auto avg = [&](uint32_t a, uint32_t b) { return ModelMix(depth, a, 1, b, 1, 2); };
    auto w31 = [&](uint32_t a, uint32_t b) { return ModelMix(depth, a, 3, b, 1, 4); };
    auto avg4 = [&](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
        unsigned shift[3], bits[3];
        FieldsOf(depth, shift, bits);
        uint32_t out = 0;
        for (int ch = 0; ch < 3; ++ch) {
            const uint32_t m = (1u << bits[ch]) - 1;
            // Divided once, after the sum: 0, 1, 1, 2 gives 1, while averaging in pairs would
            // round down twice and give 0.
            out |= ((((a >> shift[ch]) & m) + ((b >> shift[ch]) & m) + ((c >> shift[ch]) & m) + ((d >> shift[ch]) & m)) / 4)
                   << shift[ch];
        }
        return out;
    };
    // Each vote reads one corner pair around the A, B, C, D square. When A and B differ, a
    // positive sum means more pairs of A outside, and the branches below then favour B, the rarer
    // colour.
    const int rs = ModelVote(B, A, H, N) + ModelVote(B, A, G, E) + ModelVote(B, A, O, L) + ModelVote(B, A, F, K);
    uint32_t tl = A, tr, bl, br;
    if (f == BlockFamily::Sai2x) {
        if (A == D && B != C) {
            tr = (A == E && B == L) || (A == C && A == F && B != E && B == J) ? A : avg(A, B);
            bl = (A == G && C == O) || (A == B && A == H && G != C && C == M) ? A : avg(A, C);
            br = A;
        } else if (B == C && A != D) {
            tr = (B == F && A == H) || (B == E && B == D && A != F && A == I) ? B : avg(A, B);
            bl = (C == H && A == F) || (C == G && C == D && A != H && A == I) ? C : avg(A, C);
            br = B;
        } else if (A == D && B == C && A == B) {
            // Equal pixels are copied before the vote below, where a flat area would tie and be
            // averaged, losing the bits outside the channels.
            tr = bl = br = A;
        } else if (A == D && B == C) {
            tr = avg(A, B);
            bl = avg(A, C);
            // A and B differ here, so swapping s and t flips a vote's sign and r equals -rs: a
            // positive r picks A.
            const int r = ModelVote(A, B, G, E) - ModelVote(B, A, K, F) - ModelVote(B, A, H, N) + ModelVote(A, B, L, O);
            br = r > 0 ? A : r < 0 ? B : avg(A, B);
        } else {
            if (A == C && A == F && B != E && B == J) tr = A;
            else if (B == E && B == D && A != F && A == I) tr = B;
            else tr = avg(A, B);
            if (A == B && A == H && G != C && C == M) bl = A;
            else if (C == G && C == D && A != H && A == I) bl = C;
            else bl = avg(A, C);
            br = avg4(A, B, C, D);
        }
    } else if (f == BlockFamily::SaiSuper) {
        if (B == C && A != D) tr = br = C;
        else if (A == D && B != C) tr = br = A;
        else if (A == D && B == C) tr = br = rs > 0 ? B : rs < 0 ? A : avg(A, B);
        else {
            if (B == D && B == E && A != F && B != I) tr = w31(B, A);
            else if (A == C && A == F && E != B && A != J) tr = w31(A, B);
            else tr = avg(A, B);
            if (B == D && D == N && C != O && D != M) br = w31(D, C);
            else if (A == C && C == O && N != D && C != P) br = w31(C, D);
            else br = avg(C, D);
        }
        bl = (A == D && C != B && G == A && A != O) || (A == H && B == A && G != C && A != M) ? avg(C, A) : C;
        tl = (C == B && A != D && H == C && C != F) || (G == C && D == C && H != A && C != I) ? avg(C, A) : A;
    } else {
        if (B == C && A != D) {
            tl = H == C || B == F ? w31(C, A) : avg(A, B);
            tr = bl = C;
            br = B == K || C == N ? w31(C, D) : avg(C, D);
        } else if (A == D && B != C) {
            tl = br = A;
            tr = E == A || D == L ? w31(A, B) : avg(A, B);
            bl = D == O || G == A ? w31(A, C) : avg(C, D);
        } else if (A == D && B == C) {
            if (rs > 0) { tl = br = avg(A, B); tr = bl = C; }
            else if (rs < 0) { tl = br = A; tr = bl = avg(A, B); }
            else { tl = br = A; tr = bl = C; }
        } else {
            // The nested floors equal one floor of (6a + b + c) / 8. With A red, B green and C
            // blue, all full, tl is 0xBF1F1F: 765 / 4 = 191 and 127 / 4 = 31.
            tl = w31(A, avg(C, B));
            tr = w31(B, avg(A, D));
            bl = w31(C, avg(A, D));
            br = w31(D, avg(C, B));
        }
    }
    return {tl, tr, bl, br};
}

}  // namespace

std::vector<uint32_t> BlockModel(const uint32_t (&w)[4][4], const BlockRule& r, unsigned depth) {
    if (r.family == BlockFamily::Hq) {
        const uint32_t hq[9] = {w[0][0], w[0][1], w[0][2], w[1][0], w[1][1], w[1][2], w[2][0], w[2][1], w[2][2]};
        return HqxModelBlock(r.scale, hq, depth).cells;
    }
    if (r.family != BlockFamily::Mame) return ModelSai(w, r.family, depth);
    // The letters differ from ModelSai's: the pixel at [1][1] is E here and A there.
    const uint32_t A = w[0][0], B = w[0][1], C = w[0][2], D = w[1][0], E = w[1][1], F = w[1][2], G = w[2][0],
                   H = w[2][1], I = w[2][2];
    auto corner = [&](uint32_t n) { return r.blend ? ModelBlend(n, E, depth) : n; };
    // Past this test two neighbouring corners cannot both match, since D == B and B == F would
    // make D == F. Opposite corners still can.
    if (B == H || D == F) return std::vector<uint32_t>(r.scale * r.scale, E);
    if (r.scale == 2)
        return {D == B ? corner(D) : E, B == F ? corner(F) : E, D == H ? corner(D) : E, H == F ? corner(F) : E};
    // Edge cells are copied even when corners blend. With D == B the top edge becomes B, unless C
    // equals E, which keeps it E.
    return {D == B ? corner(D) : E,
            ((D == B && E != C) || (B == F && E != A)) ? B : E,
            B == F ? corner(F) : E,
            ((D == B && E != G) || (D == H && E != A)) ? D : E,
            E,
            ((B == F && E != I) || (H == F && E != C)) ? F : E,
            D == H ? corner(D) : E,
            ((D == H && E != I) || (H == F && E != G)) ? H : E,
            H == F ? corner(F) : E};
}
