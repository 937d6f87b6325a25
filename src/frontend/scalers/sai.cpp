// 2xSaI, Super2xSaI and SuperEagle: each source pixel A becomes 2x2 output pixels by pattern
// rules on its 4x4 neighbourhood (one column left, two right, one row up, two down), with
// blends on two masked lanes per format. Equality is on the whole cached value.
//
// The walk draws two lines behind the input, so the second line below has arrived. A change
// reaches the output of pixels up to two left of it and two lines above it, but the block walk
// redraws only the line above, the changed block and the nearest pixel of each neighbour: those
// outputs stay as they were until redrawn for another reason.
#include "frontend/scalers/blocks.h"

namespace {

using scaler_blocks::BlockWalk;
using scaler_blocks::Lanes;
using scaler_blocks::kPitch;
using scaler_blocks::Pixels;

// Weighted sums on both lanes, each channel rounded down; the lanes' gaps take the carries.
template <unsigned kOut, unsigned kShift>
inline uint32_t Lane(uint32_t sum_rb, uint32_t sum_g) {
    return ((sum_rb >> kShift) & Lanes<kOut>::kRedBlue) | ((sum_g >> kShift) & Lanes<kOut>::kGreen);
}
template <unsigned kOut> inline uint32_t RB(uint32_t p) { return p & Lanes<kOut>::kRedBlue; }
template <unsigned kOut> inline uint32_t GG(uint32_t p) { return p & Lanes<kOut>::kGreen; }

template <unsigned kOut> inline uint32_t Avg(uint32_t a, uint32_t b) {
    return Lane<kOut, 1>(RB<kOut>(a) + RB<kOut>(b), GG<kOut>(a) + GG<kOut>(b));
}
template <unsigned kOut> inline uint32_t Avg4(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return Lane<kOut, 2>(RB<kOut>(a) + RB<kOut>(b) + RB<kOut>(c) + RB<kOut>(d),
                         GG<kOut>(a) + GG<kOut>(b) + GG<kOut>(c) + GG<kOut>(d));
}
template <unsigned kOut> inline uint32_t W31(uint32_t a, uint32_t b) {
    return Lane<kOut, 2>(3 * RB<kOut>(a) + RB<kOut>(b), 3 * GG<kOut>(a) + GG<kOut>(b));
}
// w31(a, avg(b, c)), exactly (6a + b + c) / 8 per channel.
template <unsigned kOut> inline uint32_t W611(uint32_t a, uint32_t b, uint32_t c) {
    return Lane<kOut, 3>(6 * RB<kOut>(a) + RB<kOut>(b) + RB<kOut>(c), 6 * GG<kOut>(a) + GG<kOut>(b) + GG<kOut>(c));
}

// -1 when both cells equal s, +1 when both equal t (and so not s), else 0.
inline int Vote(uint32_t s, uint32_t t, uint32_t c, uint32_t d) {
    if (c == s && d == s) return -1;
    if (c == t && d == t) return 1;
    return 0;
}

enum class Family { TwoX, Super, Eagle };

template <Family kFamily, unsigned kOut>
struct SaiRule {
    using Cell = typename Pixels<kOut>::Cell;
    using Out = typename Pixels<kOut>::Out;

    static inline void Pixel(Out* r0, Out* r1, Out*, const Cell* c) {
        const uint32_t I = c[-kPitch - 1], E = c[-kPitch], F = c[-kPitch + 1], J = c[-kPitch + 2];
        const uint32_t G = c[-1], A = c[0], B = c[1], K = c[2];
        const uint32_t H = c[kPitch - 1], C = c[kPitch], D = c[kPitch + 1], L = c[kPitch + 2];
        const uint32_t M = c[2 * kPitch - 1], N = c[2 * kPitch], O = c[2 * kPitch + 1];
        uint32_t tl, tr, bl, br;
        if constexpr (kFamily == Family::TwoX) {
            tl = A;
            if (A == D && B != C) {
                tr = (A == E && B == L) || (A == C && A == F && B != E && B == J) ? A : Avg<kOut>(A, B);
                bl = (A == G && C == O) || (A == B && A == H && G != C && C == M) ? A : Avg<kOut>(A, C);
                br = A;
            } else if (B == C && A != D) {
                tr = (B == F && A == H) || (B == E && B == D && A != F && A == I) ? B : Avg<kOut>(A, B);
                bl = (C == H && A == F) || (C == G && C == D && A != H && A == I) ? C : Avg<kOut>(A, C);
                br = B;
            } else if (A == D && B == C) {
                if (A == B) {
                    tr = bl = br = A;
                } else {
                    tr = Avg<kOut>(A, B);
                    bl = Avg<kOut>(A, C);
                    const int r = Vote(A, B, G, E) - Vote(B, A, K, F) - Vote(B, A, H, N) + Vote(A, B, L, O);
                    br = r > 0 ? A : r < 0 ? B : Avg<kOut>(A, B);
                }
            } else {
                tr = A == C && A == F && B != E && B == J   ? A
                     : B == E && B == D && A != F && A == I ? B
                                                            : Avg<kOut>(A, B);
                bl = A == B && A == H && G != C && C == M   ? A
                     : C == G && C == D && A != H && A == I ? C
                                                            : Avg<kOut>(A, C);
                br = Avg4<kOut>(A, B, C, D);
            }
        } else if constexpr (kFamily == Family::Super) {
            const uint32_t P = c[2 * kPitch + 2];
            if (B == C && A != D) {
                tr = br = C;
            } else if (A == D && B != C) {
                tr = br = A;
            } else if (A == D && B == C) {
                const int r = Vote(B, A, H, N) + Vote(B, A, G, E) + Vote(B, A, O, L) + Vote(B, A, F, K);
                tr = br = r > 0 ? B : r < 0 ? A : Avg<kOut>(A, B);
            } else {
                tr = B == D && B == E && A != F && B != I   ? W31<kOut>(B, A)
                     : A == C && A == F && E != B && A != J ? W31<kOut>(A, B)
                                                            : Avg<kOut>(A, B);
                br = B == D && D == N && C != O && D != M   ? W31<kOut>(D, C)
                     : A == C && C == O && N != D && C != P ? W31<kOut>(C, D)
                                                            : Avg<kOut>(C, D);
            }
            bl = (A == D && C != B && G == A && A != O) || (A == H && B == A && G != C && A != M) ? Avg<kOut>(C, A) : C;
            tl = (C == B && A != D && H == C && C != F) || (G == C && D == C && H != A && C != I) ? Avg<kOut>(C, A) : A;
        } else {
            (void)I;
            (void)J;
            (void)M;
            if (B == C && A != D) {
                tl = H == C || B == F ? W31<kOut>(C, A) : Avg<kOut>(A, B);
                tr = bl = C;
                br = B == K || C == N ? W31<kOut>(C, D) : Avg<kOut>(C, D);
            } else if (A == D && B != C) {
                tl = br = A;
                tr = E == A || D == L ? W31<kOut>(A, B) : Avg<kOut>(A, B);
                bl = D == O || G == A ? W31<kOut>(A, C) : Avg<kOut>(C, D);
            } else if (A == D && B == C) {
                const int r = Vote(B, A, H, N) + Vote(B, A, G, E) + Vote(B, A, O, L) + Vote(B, A, F, K);
                if (r > 0) {
                    tl = br = Avg<kOut>(A, B);
                    tr = bl = C;
                } else if (r < 0) {
                    tl = br = A;
                    tr = bl = Avg<kOut>(A, B);
                } else {
                    tl = br = A;
                    tr = bl = C;
                }
            } else {
                tl = W611<kOut>(A, C, B);
                tr = W611<kOut>(B, A, D);
                bl = W611<kOut>(C, A, D);
                br = W611<kOut>(D, C, B);
            }
        }
        r0[0] = static_cast<Cell>(tl);
        r0[1] = static_cast<Cell>(tr);
        r1[0] = static_cast<Cell>(bl);
        r1[1] = static_cast<Cell>(br);
    }
};

constexpr uint64_t kLinesBelow = 2;

template <Family kFamily, bool kAspect>
constexpr void FillSet(ScalerBlockProc (&set)[SCALER_OUTPUT_FORMATS]) {
    set[SCALER_OUT_15] = &BlockWalk<2, SCALER_OUT_15, kAspect, SaiRule<kFamily, SCALER_OUT_15>, kLinesBelow>;
    set[SCALER_OUT_16] = &BlockWalk<2, SCALER_OUT_16, kAspect, SaiRule<kFamily, SCALER_OUT_16>, kLinesBelow>;
    set[SCALER_OUT_32] = &BlockWalk<2, SCALER_OUT_32, kAspect, SaiRule<kFamily, SCALER_OUT_32>, kLinesBelow>;
}

template <Family kFamily>
constexpr BlockScalerDescriptor MakeDescriptor(const char* name) {
    BlockScalerDescriptor d{name, GFX_Out15 | GFX_Out16 | GFX_Out32 | GFX_ComputedRgb, 2, 2, {}, {}, kLinesBelow};
    FillSet<kFamily, false>(d.plain);
    FillSet<kFamily, true>(d.aspect);
    return d;
}

}  // namespace

constinit const BlockScalerDescriptor SCALER_2xSaI = MakeDescriptor<Family::TwoX>("2xSaI");
constinit const BlockScalerDescriptor SCALER_Super2xSaI = MakeDescriptor<Family::Super>("Super2xSaI");
constinit const BlockScalerDescriptor SCALER_SuperEagle = MakeDescriptor<Family::Eagle>("SuperEagle");
