// The S3 drawing engine: lines, rectangle fills, screen-to-screen copies, pattern fills and
// host pixel transfers. Each command is specialised once for its pixel size and mix function
// and clipped by whole rows to the scissors and the end of video memory, so its inner loops
// test nothing per pixel but what the pixels themselves decide.
#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <utility>

#include "frontend/log.h"
#include "video/svga/s3_accel.h"
#include "video/vga.h"

namespace {

// Carries out accelerator commands by reading and writing video memory directly. XGA_RunCommand
// stores the command word, has KernelSet build a Target and pick the table of routines for the
// pixel format, then dispatches on the top three command bits. Lines, plain fills, copies and
// patterns finish inside that call. A rectangle with command bit 8 set only records a transfer,
// and later XGA_PixelData calls feed it pixels or mask bits until its waiting flag clears. Without
// a supported format the table is null: nothing is drawn, but positions still advance.
XGA_AccelState& X() { return XGA_Accel; }

// Each engine message is logged at most once per command.
uint32_t logged_this_command = 0;
// Each value is a bit position in the 32-bit logged_this_command, so the list must stay below 32
// entries.
enum LogId : uint32_t {
    LOG_LINE_PIXTRANS, LOG_LINE_MIXMODE, LOG_RECT_MIXMODE, LOG_PIXTRANS_SOURCE, LOG_SRCDATA, LOG_BLIT_MIXSELECT,
    LOG_PATTERN_MIXSELECT, LOG_MIXSELECT_PIXTRANS, LOG_PATTERN_PIXTRANS, LOG_UNHANDLED_COMMAND, LOG_DRAWWAIT_OP,
    LOG_DRAWWAIT_SOURCE, LOG_DRAWWAIT_MIXMODE, LOG_DATAWIDTH,
};
void Log(LogId id, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(LogId id, const char* format, ...) {
    if (logged_this_command & (1u << id)) return;
    logged_this_command |= 1u << id;
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The finished text goes through "%s" so that a percent sign in it is not taken as a format
    // again. Text longer than the buffer is cut by vsnprintf.
    GFX_PrintLog("%s", text);
}

// What every pixel of a command shares: the memory, the screen width, the scissors.
struct Target {
    uint8_t* base;
    int64_t width, pixels;   // pixels: how many whole pixels video memory holds
    // All four limits are inclusive. They are signed 64-bit so that coordinates that have stepped
    // below zero compare correctly.
    int64_t left, top, right, bottom;
    bool drawing;            // command bits 0 and 4
};

template <typename T>
Target MakeTarget() {
    const XGA_AccelState& x = X();
    Target t;
    t.base = VGA_Adapter.mem.base;
    t.width = VGA_Adapter.s3.accelWidth;
    // The limit depends on the pixel size: 2 MiB holds 2097152 8-bit pixels but only 524288 32-bit
    // ones. T must therefore match the kernels used with this target.
    t.pixels = VGA_Adapter.memSize / sizeof(T);
    t.left = x.scissorsLeft;
    t.top = x.scissorsTop;
    t.right = x.scissorsRight;
    t.bottom = x.scissorsBottom;
    // Both bits must be set. With either one clear, the command still moves the position but
    // changes no memory.
    t.drawing = (x.command & 0x11) == 0x11;
    return t;
}

template <uint32_t F, typename T>
inline T Mix(T s, T d) {
    // The casts matter for narrow pixels, because operands are promoted to int first: ~d for an
    // 8-bit 0x0F is 0xFFFFFFF0, and the cast brings it back to 0xF0. F is the low four bits of a
    // mix word; 7 stores the source and 3 keeps the destination.
    if constexpr (F == 0x0) return static_cast<T>(~d);
    else if constexpr (F == 0x1) return 0;
    else if constexpr (F == 0x2) return static_cast<T>(~T{0});
    else if constexpr (F == 0x3) return d;
    else if constexpr (F == 0x4) return static_cast<T>(~s);
    else if constexpr (F == 0x5) return static_cast<T>(s ^ d);
    else if constexpr (F == 0x6) return static_cast<T>(~(s ^ d));
    else if constexpr (F == 0x7) return s;
    else if constexpr (F == 0x8) return static_cast<T>(~(s & d));
    else if constexpr (F == 0x9) return static_cast<T>(~s | d);
    else if constexpr (F == 0xA) return static_cast<T>(s | ~d);
    else if constexpr (F == 0xB) return static_cast<T>(s | d);
    else if constexpr (F == 0xC) return static_cast<T>(s & d);
    else if constexpr (F == 0xD) return static_cast<T>(s & ~d);
    else if constexpr (F == 0xE) return static_cast<T>(~s & d);
    else return static_cast<T>(~(s | d));
}

template <typename T>
inline T Read(const Target& t, int64_t x, int64_t y) {
    // Only the memory bounds apply to source pixels, not the scissors; outside them the pixel
    // reads as 0. The address is linear, so with a width of 640, x -1 on row 1 is pixel 639.
    const int64_t at = y * t.width + x;
    return at >= 0 && at < t.pixels ? reinterpret_cast<const T*>(t.base)[at] : 0;
}

template <typename T, uint32_t F>
void Put(const Target& t, int64_t x, int64_t y, uint32_t s) {
    if (!t.drawing || x < t.left || x > t.right || y < t.top || y > t.bottom) return;
    const int64_t at = y * t.width + x;
    // No test for a negative index is needed: the scissors come from unsigned registers, so x and
    // y are at least 0 by now.
    if (at >= t.pixels) return;
    T* p = reinterpret_cast<T*>(t.base) + at;
    *p = Mix<F, T>(static_cast<T>(s), *p);
}

// The columns [first, last] of row y that the scissors and the memory end let through; false
// when none.
bool ClipRow(const Target& t, int64_t y, int64_t& first, int64_t& last) {
    // first and last are both input and output: the caller passes the whole span and gets back the
    // visible part. They may be left partly clipped on a false return, so they must not be used
    // then.
    if (!t.drawing || y < t.top || y > t.bottom) return false;
    first = std::max(first, t.left);
    // The last term is the final column of this row still inside memory. With 1000 pixels of
    // memory and a width of 640, row 1 stops at column 359.
    last = std::min({last, t.right, t.pixels - 1 - y * t.width});
    return first <= last;
}

template <typename T, uint32_t F>
void FillRows(const Target& t, int64_t x0, int64_t stepX, int64_t columns, int64_t y0, int64_t stepY, int64_t rows,
              uint32_t source) {
    const T s = static_cast<T>(source);
    // A leftward fill is turned into the same ascending span: 10 columns starting at 100 become 91
    // to 100. The source is constant, so the order within a row cannot change the result.
    const int64_t lo = stepX > 0 ? x0 : x0 - (columns - 1), hi = lo + columns - 1;
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t y = y0 + r * stepY;
        int64_t first = lo, last = hi;
        // Skips the row rather than stopping, since a rectangle that starts outside the scissors
        // may enter them on a later row.
        if (!ClipRow(t, y, first, last)) continue;
        T* p = reinterpret_cast<T*>(t.base) + y * t.width;
        for (int64_t x = first; x <= last; ++x) p[x] = Mix<F, T>(s, p[x]);
    }
}

// Source pixels from the screen, read in the command's order so that the guest's choice of
// directions decides how an overlapping copy comes out.
template <typename T, uint32_t F>
void CopyRows(const Target& t, int64_t sx0, int64_t sy0, int64_t dx0, int64_t dy0, int64_t stepX, int64_t stepY,
              int64_t columns, int64_t rows) {
    T* mem = reinterpret_cast<T*>(t.base);
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t dy = dy0 + r * stepY, sy = sy0 + r * stepY;
        int64_t first = stepX > 0 ? dx0 : dx0 - (columns - 1), last = first + columns - 1;
        if (!ClipRow(t, dy, first, last)) continue;
        // Columns c whose destination lies in [first, last], walked in the command's order.
        int64_t c0, c1;
        // Clipping gives destination columns, but the walk counts steps from the starting corner,
        // so the span is converted back. Going left from 100 with 10 columns clipped to 95..100, c
        // runs from 0 to 5 and writes 100 down to 95. Source and destination share c, so clipping
        // the one skips the same pixels of the other.
        if (stepX > 0) { c0 = first - dx0; c1 = last - dx0; }
        else { c0 = dx0 - last; c1 = dx0 - first; }
        const int64_t srcRow = sy * t.width, dstRow = dy * t.width;
        for (int64_t c = c0; c <= c1; ++c) {
            const int64_t sAt = srcRow + sx0 + c * stepX;
            // The unsigned cast turns a negative index into a huge one, so a single comparison
            // guards both ends of memory. The destination needs no such check after ClipRow.
            const T s = static_cast<uint64_t>(sAt) < static_cast<uint64_t>(t.pixels) ? mem[sAt] : T{0};
            T& d = mem[dstRow + dx0 + c * stepX];
            d = Mix<F, T>(s, d);
        }
    }
}

template <typename T, uint32_t F>
void PatternRows(const Target& t, int64_t px, int64_t py, int64_t dx0, int64_t dy0, int64_t stepX, int64_t stepY,
                 int64_t columns, int64_t rows) {
    T* mem = reinterpret_cast<T*>(t.base);
    for (int64_t r = 0; r < rows; ++r) {
        const int64_t y = dy0 + r * stepY;
        int64_t first = stepX > 0 ? dx0 : dx0 - (columns - 1), last = first + columns - 1;
        if (!ClipRow(t, y, first, last)) continue;
        T pattern[8];
        // The pattern row is chosen by the screen y and its column by the screen x, not by the
        // rectangle's corner, so neighbouring fills join without a seam: column 13 takes pattern
        // pixel 5. The eight pixels are read before the row is written, so an overlap cannot alter
        // the pattern halfway through a row.
        for (int64_t k = 0; k < 8; ++k) pattern[k] = Read<T>(t, px + k, py + (y & 7));
        T* row = mem + y * t.width;
        for (int64_t x = first; x <= last; ++x) row[x] = Mix<F, T>(pattern[x & 7], row[x]);
    }
}

using PutProc = void (*)(const Target&, int64_t, int64_t, uint32_t);
using FillProc = void (*)(const Target&, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, uint32_t);
using CopyProc = void (*)(const Target&, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t, int64_t);

// The routines for one pixel size and one mix function. copy and pattern share a signature, with
// the first coordinate pair naming the source corner, so AreaCommand can choose between them in
// one call.
struct Kernels {
    PutProc put;
    FillProc fill;
    CopyProc copy, pattern;
};

template <typename T, uint32_t... F>
constexpr std::array<Kernels, 16> MakeKernels(std::integer_sequence<uint32_t, F...>) {
    // The pack expands in order, so entry n holds the routines built for mix function n. Callers
    // rely on this when they index with the low four bits of a mix, which also keeps the index
    // within the 16 entries.
    return {Kernels{Put<T, F>, FillRows<T, F>, CopyRows<T, F>, PatternRows<T, F>}...};
}
using Functions = std::make_integer_sequence<uint32_t, 16>;
constexpr std::array<Kernels, 16> kKernels8 = MakeKernels<uint8_t>(Functions{});
constexpr std::array<Kernels, 16> kKernels16 = MakeKernels<uint16_t>(Functions{});
constexpr std::array<Kernels, 16> kKernels32 = MakeKernels<uint32_t>(Functions{});

// The kernels and target of the accelerator's pixel format; null without one.
const std::array<Kernels, 16>* KernelSet(Target& t) {
    // The target and the table are chosen together so that the memory limit and the kernels agree
    // on the pixel size. On null, t keeps what the caller put in it.
    switch (VGA_Adapter.s3.accelFormat) {
    case VMK_LINEAR_8BPP: t = MakeTarget<uint8_t>(); return &kKernels8;
    case VMK_LINEAR_16BPP: t = MakeTarget<uint16_t>(); return &kKernels16;
    case VMK_LINEAR_32BPP: t = MakeTarget<uint32_t>(); return &kKernels32;
    default: return nullptr;
    }
}

// One pixel mixed by a mix word chosen at run time (the per-pixel mix selects).
void PutByMix(const std::array<Kernels, 16>& k, const Target& t, uint16_t mix, int64_t x, int64_t y, uint32_t s) {
    k[mix & 0x0F].put(t, x, y, s);
}

// Function 7, store the source, in the low four bits, and source 3, the screen pixel, in bits 5-6.
constexpr uint16_t PLAIN_COPY = 0x67;
uint32_t MixSelect() { return (X().pixelControl >> 6) & 3; }
uint32_t SourceOf(uint16_t mix) { return (mix >> 5) & 3; }

// Bit 13 is the sign: 0x3FFF becomes -1, while 0x1FFF stays 8191.
int64_t Signed14(uint16_t v) { return (v & 0x2000) ? static_cast<int64_t>(v) - 0x4000 : v; }

// The source of commands that draw with a colour: background, foreground, or (logged) the
// previous pixel's source, which is 0 for the whole command.
uint32_t ColourSource(uint16_t mix, LogId pixtransLog, const char* pixtransText) {
    const XGA_AccelState& x = X();
    switch (SourceOf(mix)) {
    case 0: return x.background;
    case 1: return x.foreground;
    case 2:
        // A null text suppresses the message, as the vector line does; the source is 0 either way.
        if (pixtransText) Log(pixtransLog, "%s", pixtransText);
        return 0;
    default: Log(LOG_SRCDATA, "XGA: DrawRect: Wants data from srcdata"); return 0;
    }
}

void DrawVectorLine(const std::array<Kernels, 16>* k, const Target& t) {
    XGA_AccelState& x = X();
    // Directions go in 45-degree steps counterclockwise from right. Since y grows downwards, 2 is
    // up and 6 is down.
    static constexpr int64_t kDx[8] = {1, 1, 0, -1, -1, -1, 0, 1}, kDy[8] = {0, -1, -1, -1, 0, 1, 1, 1};
    const uint32_t d = (x.command >> 5) & 7;
    int64_t px = x.currentX, py = x.currentY;
    const bool draw = k && MixSelect() == 0;
    if (MixSelect() != 0) Log(LOG_LINE_MIXMODE, "XGA: DrawLine: Needs mixmode %x", MixSelect());
    const uint32_t s = draw ? ColourSource(x.foregroundMix, LOG_PIXTRANS_SOURCE, nullptr) : 0;
    const PutProc put = k ? (*k)[x.foregroundMix & 0x0F].put : nullptr;
    // The count is one less than the number of pixels, so a majorCount of 0 still draws one. The
    // position steps even when nothing is drawn.
    for (uint32_t i = 0; i <= x.majorCount; ++i) {
        if (draw) put(t, px, py, s);
        px += kDx[d];
        py += kDy[d];
    }
    x.currentY = static_cast<uint16_t>(py & 0xFFF);
    x.currentX = static_cast<uint16_t>((px - 1) & 0xFFF);
}

void DrawBresenhamLine(const std::array<Kernels, 16>* k, const Target& t) {
    XGA_AccelState& x = X();
    const int64_t a = Signed14(x.destY), dg = Signed14(x.destX);
    int64_t e = Signed14(x.errorTerm);
    const int64_t minorDelta = a >> 1, majorDelta = (2 * minorDelta - dg) >> 1;
    const bool yMajor = x.command & 0x40;
    const int64_t stepX = (x.command & 0x20) ? 1 : -1, stepY = (x.command & 0x80) ? 1 : -1;
    int64_t px = x.currentX, py = x.currentY;
    // References let one loop serve both orientations: stepping major or minor moves px or py
    // directly.
    int64_t& major = yMajor ? py : px;
    int64_t& minor = yMajor ? px : py;
    const int64_t majorStep = yMajor ? stepY : stepX, minorStep = yMajor ? stepX : stepY;
    const bool draw = k && MixSelect() == 0;
    if (MixSelect() != 0) Log(LOG_LINE_MIXMODE, "XGA: DrawLine: Needs mixmode %x", MixSelect());
    const uint32_t s = draw ? ColourSource(x.foregroundMix, LOG_PIXTRANS_SOURCE, "XGA: DrawRect: Wants data from PIX_TRANS register") : 0;
    const PutProc put = k ? (*k)[x.foregroundMix & 0x0F].put : nullptr;
    for (uint32_t i = 0; i <= x.majorCount; ++i) {
        if (draw) put(t, px, py, s);
        if (majorDelta > 0) {
            // With deltas 10 and 4 and a starting error of -2, the first pixel takes no minor step
            // and the error becomes 6. The second pixel then steps once, taking it to -14, and the
            // addition of 8 leaves -6. The loop can take several minor steps for one pixel, and it
            // ends because majorDelta is positive.
            while (e > 0) {
                minor += minorStep;
                e -= 2 * majorDelta;
            }
        } else if (e > 0) {
            // The error term could never fall: at most one minor step per pixel.
            minor += minorStep;
            e -= 2 * majorDelta;
        }
        major += majorStep;
        e += 2 * minorDelta;
    }
    // The saved position is one major step past the last pixel, since the loop steps after
    // plotting.
    x.currentX = static_cast<uint16_t>(px & 0xFFF);
    x.currentY = static_cast<uint16_t>(py & 0xFFF);
}

void DrawRect(const std::array<Kernels, 16>* k, const Target& t) {
    XGA_AccelState& x = X();
    const int64_t stepX = (x.command & 0x20) ? 1 : -1, stepY = (x.command & 0x80) ? 1 : -1;
    // The registers hold each size less one: a majorCount of 639 fills 640 columns.
    const int64_t columns = x.majorCount + 1, rows = x.minorCount + 1;
    if (MixSelect() != 0) {
        Log(LOG_RECT_MIXMODE, "XGA: DrawRect: Needs mixmode %x", MixSelect());
    } else if (k) {
        const uint32_t s =
            ColourSource(x.foregroundMix, LOG_PIXTRANS_SOURCE, "XGA: DrawRect: Wants data from PIX_TRANS register");
        (*k)[x.foregroundMix & 0x0F].fill(t, x.currentX, stepX, columns, x.currentY, stepY, rows, s);
    }
    // The position moves past the rectangle even when nothing was drawn, wrapping to 12 bits: 10
    // columns leftwards from 5 end at -5, stored as 0xFFB.
    x.currentX = static_cast<uint16_t>((x.currentX + columns * stepX) & 0xFFF);
    x.currentY = static_cast<uint16_t>((x.currentY + rows * stepY) & 0xFFF);
}

// Copies and pattern fills: the mix by the mix select (1 and 2 a plain copy, logged).
uint16_t AreaMix(LogId unknownLog, const char* unknownText) {
    switch (MixSelect()) {
    case 0: return X().foregroundMix;
    case 1: Log(unknownLog, "%s", unknownText); return PLAIN_COPY;
    // Only select 2 gets here, as AreaCommand keeps select 3 away from this function.
    default: Log(LOG_MIXSELECT_PIXTRANS, "XGA: DrawPattern: Mixselect data from PIX_TRANS register"); return PLAIN_COPY;
    }
}

// The source of a copy or pattern pixel by its mix: a colour, the logged transfer data (the
// previous source), or the screen pixel.
uint32_t AreaSource(uint16_t mix, uint32_t screen, uint32_t& previous) {
    switch (SourceOf(mix)) {
    case 0: previous = X().background; break;
    case 1: previous = X().foreground; break;
    // previous is left alone, so the pixel repeats the last source resolved in this command, or 0
    // if there was none. The caller must keep the variable alive across its pixels.
    case 2: Log(LOG_PATTERN_PIXTRANS, "XGA: DrawPattern: Wants data from PIX_TRANS register"); break;
    default: previous = screen; break;
    }
    return previous;
}

template <typename T>
void PerPixelArea(const std::array<Kernels, 16>& k, const Target& t, bool pattern) {
    XGA_AccelState& x = X();
    const int64_t stepX = (x.command & 0x20) ? 1 : -1, stepY = (x.command & 0x80) ? 1 : -1;
    uint32_t previous = 0;
    for (int64_t r = 0; r <= x.minorCount; ++r) {
        for (int64_t c = 0; c <= x.majorCount; ++c) {
            const int64_t dx = x.destX + c * stepX, dy = x.destY + r * stepY;
            uint32_t s;
            uint16_t mix;
            if (pattern) {
                // The mask gives 0 to 7 even for a negative dx, where -1 picks column 7.
                s = Read<T>(t, x.currentX + (dx & 7), x.currentY + (dy & 7));
                // A pattern pixel counts as foreground when it is neither 0 nor the background
                // colour. The cast trims the register to the pixel size, as it may hold more bits:
                // at 8 bits, 0x1234 compares as 0x34.
                mix = s != 0 && s != static_cast<T>(x.background) ? x.foregroundMix : x.backgroundMix;
            } else {
                s = Read<T>(t, x.currentX + c * stepX, x.currentY + r * stepY);
                // In a copy, the screen pixel's colour picks the mix: foreground is tested first,
                // so it wins if both colours are equal, and other colours are copied unchanged.
                mix = s == static_cast<T>(x.foreground) ? x.foregroundMix
                      : s == static_cast<T>(x.background) ? x.backgroundMix
                                                          : PLAIN_COPY;
            }
            PutByMix(k, t, mix, dx, dy, AreaSource(mix, s, previous));
        }
    }
}

void AreaCommand(const std::array<Kernels, 16>* k, const Target& t, bool pattern) {
    XGA_AccelState& x = X();
    // Worked out before the null test so that an unusual mix select is logged even without a pixel
    // format. Select 3 decides the mix for each pixel, so the 0 is never used.
    const uint16_t mix = MixSelect() == 3 ? 0
                         : pattern        ? AreaMix(LOG_PATTERN_MIXSELECT, "XGA: DrawPattern: Unknown mix select register")
                                          : AreaMix(LOG_BLIT_MIXSELECT, "XGA: BlitRect: Unknown mix select register");
    if (!k) return;
    if (MixSelect() == 3) {
        switch (VGA_Adapter.s3.accelFormat) {
        case VMK_LINEAR_8BPP: PerPixelArea<uint8_t>(*k, t, pattern); break;
        case VMK_LINEAR_16BPP: PerPixelArea<uint16_t>(*k, t, pattern); break;
        default: PerPixelArea<uint32_t>(*k, t, pattern); break;
        }
        return;
    }
    const int64_t stepX = (x.command & 0x20) ? 1 : -1, stepY = (x.command & 0x80) ? 1 : -1;
    const int64_t columns = x.majorCount + 1, rows = x.minorCount + 1;
    const Kernels& kernel = (*k)[mix & 0x0F];
    // Only the screen source needs memory reads. The other sources give one value for the whole
    // area, so a fill does the work. Neither path moves the current position, unlike DrawRect.
    if (SourceOf(mix) == 3) {
        (pattern ? kernel.pattern : kernel.copy)(t, x.currentX, x.currentY, x.destX, x.destY, stepX, stepY, columns, rows);
        return;
    }
    uint32_t previous = 0;
    kernel.fill(t, x.destX, stepX, columns, x.destY, stepY, rows, AreaSource(mix, 0, previous));
}

// Pixel transfers: one transfer pixel, then the row-end step. True when the pixel ended a row.
bool TransferPixel(const std::array<Kernels, 16>* k, const Target& t, uint16_t mix, uint32_t s) {
    XGA_PixelTransfer& p = X().transfer;
    // The position advances below even without kernels, so a transfer can still run to its end.
    if (k) PutByMix(*k, t, mix, p.x, p.y, s);
    p.x = (p.x + 1) & 0xFFF;
    // The first pixel after a row change skips the row-end test, unless the caller has cleared the
    // flag.
    if (p.newRow) {
        p.newRow = 0;
        return false;
    }
    bool rowEnd;
    // endX is inclusive: with a start of 10 and an end of 12, pixels 10, 11 and 12 are drawn, and
    // x at 13 ends the row.
    if (p.x <= 0x7FF) rowEnd = p.x > p.endX;
    else rowEnd = (p.endX > 0x7FF && p.x == p.endX) || (p.endX <= 0x7FF && 0x1000 - p.x == p.endX);
    if (!rowEnd) return false;
    p.x = p.startX;
    p.y = (p.y + 1) & 0xFFF;
    p.newRow = 1;
    if (p.y <= 0x7FF && p.y > p.endY) p.waiting = 0;
    return true;
}

// Draws nothing; it copies the position and size so that register writes made while the data
// arrives do not move the rectangle.
void StartTransfer() {
    XGA_AccelState& x = X();
    XGA_PixelTransfer& p = x.transfer;
    p.newRow = 1;
    p.waiting = 1;
    p.command = 2;
    p.halfPixel = 0;
    p.bufferState = 0;
    p.x = p.startX = x.currentX;
    p.y = p.startY = x.currentY;
    p.endX = (x.currentX + x.majorCount) & 0xFFF;
    // One past the last row, unlike endX: a start of 20 with a minorCount of 7 gives 28.
    p.endY = (x.currentY + x.minorCount + 1) & 0xFFF;
    p.width = x.majorCount;
    p.height = static_cast<uint16_t>(x.minorCount + 1);
    // Command bits 9-10 move down to bits 5-6, so command bit 9 becomes 0x20, and the adapter's
    // mode kind fills the bits below. TransferPixels switches on the combined value, while the
    // kernels follow accelFormat.
    p.dataWidth = ((x.command & 0x600) >> 4) | VGA_Adapter.kind;
}

void TransferPixels(const std::array<Kernels, 16>* k, const Target& t, uint32_t value, uint32_t width) {
    XGA_AccelState& x = X();
    XGA_PixelTransfer& p = x.transfer;
    const uint16_t mix = x.foregroundMix;
    if (SourceOf(mix) != 2) {
        Log(LOG_DRAWWAIT_OP, "XGA: unsupported drawwait operation");
        return;
    }
    switch (p.dataWidth) {
    case 0x05: TransferPixel(k, t, mix, value); break;
    case 0x25:
        // One pixel per byte, lowest first, stopping when a row ends so that padding is dropped. A
        // row of 6 pixels sent as dwords uses four bytes, then two, and ignores the last two.
        for (uint32_t i = 0; i < width; ++i)
            if (TransferPixel(k, t, mix, (value >> (8 * i)) & 0xFF)) break;
        break;
    case 0x26:
    case 0x27:
    case 0x48: TransferPixel(k, t, mix, value); break;
    case 0x28:
        if (width == 4) {
            TransferPixel(k, t, mix, value);
        } else if (p.bufferState == 0) {
            // Two 16-bit writes make one pixel, low half first: 0x5678 is held, then 0x1234
            // completes 0x12345678. A dword write goes straight through.
            p.halfPixel = value & 0xFFFF;
            p.bufferState = 2;
        } else {
            TransferPixel(k, t, mix, (value & 0xFFFF) << 16 | p.halfPixel);
            p.bufferState = 0;
        }
        break;
    case 0x45:
        for (uint32_t i = 0; i < 4; ++i) TransferPixel(k, t, mix, (value >> (8 * i)) & 0xFF);
        break;
    case 0x46:
    case 0x47:
        // The upper half is dropped if the lower one ended the row, so a row of 3 pixels takes two
        // dwords and the next row starts on a fresh one.
        if (!TransferPixel(k, t, mix, value & 0xFFFF)) TransferPixel(k, t, mix, value >> 16);
        break;
    default:
        Log(LOG_DATAWIDTH, "XGA: unsupported bpp / datawidth combination %x", static_cast<uint32_t>(p.dataWidth));
        break;
    }
}

void TransferMask(const std::array<Kernels, 16>* k, const Target& t, uint32_t value, uint32_t width) {
    XGA_AccelState& x = X();
    XGA_PixelTransfer& p = x.transfer;
    uint32_t bits, units;
    // Sets how many mask bits form a unit and how many units a write holds. The access width
    // matters only for the two 16-bit cases, where a dword carries two units.
    switch (p.dataWidth & 0x60) {
    case 0x00: bits = 8; units = 1; break;
    case 0x20:
    case 0x40: bits = 16; units = width == 4 ? 2 : 1; break;
    default: bits = 8; units = 4; break;
    }
    for (uint32_t i = 0; i < units; ++i) {
        // Cleared for each unit so that its first pixel is tested for the row end and the check
        // below sees only a row change within this unit.
        p.newRow = 0;
        for (uint32_t j = 0; j < bits; ++j) {
            // Bytes are taken lowest first, and within a byte the top bit is the leftmost pixel: j
            // of 0 reads bit 7, j of 7 bit 0 and j of 8 bit 15. The second 16-bit unit starts at
            // bit 23.
            const uint32_t b = bits * i + (j & ~7u) + 7 - (j & 7);
            const uint16_t mix = (value >> b) & 1 ? x.foregroundMix : x.backgroundMix;
            uint32_t s = 0;
            switch (SourceOf(mix)) {
            case 0: s = x.background; break;
            case 1: s = x.foreground; break;
            // The pixel is still sent on with source 0, so the position stays in step with the
            // mask.
            default: Log(LOG_DRAWWAIT_SOURCE, "XGA: DrawBlitWait: Unsupported src %x", SourceOf(mix)); break;
            }
            TransferPixel(k, t, mix, s);
            // Stops as soon as the last row is complete, so leftover bits draw nothing below the
            // rectangle. A y above 0x7FF does not end the transfer: a start wrapped to 0xFFE can
            // still count up through 0xFFF to 0.
            if (p.y <= 0x7FF && p.y >= p.endY) {
                p.waiting = 0;
                return;
            }
            // The rest of the unit is padding once a row ends. A 10-pixel row in 16-bit units uses
            // bits 7 to 0, 15 and 14, and the next row begins with the next unit.
            if (p.newRow) break;
        }
    }
}

}  // namespace

void XGA_RunCommand(uint32_t value, uint32_t) {
    XGA_AccelState& x = X();
    // Stored before KernelSet runs, because MakeTarget takes its drawing flag from the command.
    x.command = value & 0xFFFF;
    logged_this_command = 0;
    Target t{};
    const std::array<Kernels, 16>* k = KernelSet(t);
    switch ((x.command >> 13) & 7) {
    case 1:
        if (x.command & 0x100) Log(LOG_LINE_PIXTRANS, "XGA: Wants line drawn from PIX_TRANS register!");
        else if (x.command & 0x08) DrawVectorLine(k, t);
        else DrawBresenhamLine(k, t);
        break;
    case 2:
        if (x.command & 0x100) {
            StartTransfer();
        } else {
            // A plain rectangle cancels a transfer still waiting for data, so later pixel writes
            // are ignored.
            x.transfer.waiting = 0;
            DrawRect(k, t);
        }
        break;
    case 6: AreaCommand(k, t, false); break;
    case 7: AreaCommand(k, t, true); break;
    default: Log(LOG_UNHANDLED_COMMAND, "XGA: Unhandled draw command %x", static_cast<uint32_t>((x.command >> 13) & 7)); break;
    }
}

void XGA_PixelData(uint32_t value, uint32_t width) {
    XGA_AccelState& x = X();
    // Data without a pending transfer is dropped. The target is rebuilt on every write, so changes
    // to the scissors, mixes or mix select during a transfer affect the pixels that follow.
    if (!x.transfer.waiting) return;
    Target t{};
    const std::array<Kernels, 16>* k = KernelSet(t);
    switch (MixSelect()) {
    case 0: TransferPixels(k, t, value, width); break;
    case 2: TransferMask(k, t, value, width); break;
    default: Log(LOG_DRAWWAIT_MIXMODE, "XGA: DrawBlitWait: Unhandled mixmode: %d", MixSelect()); break;
    }
}
