// Frame timing and scan-out: the rebuild turns the CRTC, sequencer and miscellaneous output
// registers into frame timings in emulated milliseconds, the picture geometry, the line fetcher
// and the format handed to the render stage; the vertical timer then starts every frame, queues
// the retrace events and draws the lines, in four batches or one event per line.
//
// A rebuild restarts the frame only when the frame period changed, and re-sends the format only
// when it changed, because the render stage reopens its output on every format.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "chipset/pic.h"
#include "frontend/log.h"
#include "frontend/render.h"
#include "machine/runloop.h"
#include "video/svga/svga.h"
#include "video/vga.h"

namespace {

// The EGA and VGA figures are dot clocks, divided by 8 or 9 dots in ReadEgaVgaTiming. The Hercules
// and CGA figures below are already character clocks, and Read6845Timing uses them undivided.
constexpr double EGA_CLOCK_LOW_HZ = 14318180.0, EGA_CLOCK_HIGH_HZ = 16257000.0;
constexpr double VGA_CLOCK_LOW_HZ = 25175000.0, VGA_CLOCK_HIGH_HZ = 28322000.0;
constexpr double HERC_CLOCK_TEXT_HZ = 2000000.0, HERC_CLOCK_GRAPHICS_HZ = 1000000.0;
constexpr double CGA_CLOCK_LOW_HZ = 894886.0, CGA_CLOCK_HIGH_HZ = 1789772.0;
constexpr double IRQ_AFTER_DISPLAY_MS = 0.005;
constexpr double FIRST_LINE_FRACTION = 0.25;
constexpr uint32_t EGA_RETRACE_IRQ = 9, TANDY_RETRACE_IRQ = 5;
// DrawOneLine tests splitRow for equality with linesDrawn, so a value above the frame's line count
// keeps a 6845 machine from splitting.
constexpr uint64_t NEVER_SPLIT = 65536;

// Limits the clamp message to one until VGA_ResetScanoutLog clears it, since a rebuild can run
// many times with the same bad totals.
bool fps_clamp_logged = false;

VGA_AdapterState& A() { return VGA_Adapter; }

// C++ gives the remainder the sign of the dividend, so a second step brings it into 0 to m - 1:
// Mod(-46, 64) is 18. The end registers hold just the low bits of a position, and this yields the
// distance from the start to the next match.
int64_t Mod(int64_t x, int64_t m) { return ((x % m) + m) % m; }

bool Is6845Machine() {
    return machine_kind == MK_HERCULES || machine_kind == MK_CGA || machine_kind == MK_TANDY ||
           machine_kind == MK_PCJR;
}

// Freezes the start address and byte panning for the coming picture, so a change in mid-frame
// waits for the next latch. EGA and VGA latch at retrace start, the other machines at the top of
// VGA_VerticalTimer. The mask needs memWrap to be a power of two.
void Latch() {
    VGA_AdapterState& a = A();
    a.regs.latchedStart = a.regs.displayStart & (a.memWrap - 1);
    a.scan.byteShift = a.regs.bytePanning;
}

void DrawOneLine(const uint8_t* pixels) {
    VGA_ScanState& s = A().scan;
    RENDER_LineHook(pixels);
    if (++s.rowLine >= s.rowLines) {
        s.address += s.rowStride;
        s.rowLine = 0;
    }
    if (++s.linesDrawn == s.splitRow) VGA_ApplyLineCompare();
}

void FetchAndDraw() {
    VGA_ScanState& s = A().scan;
    DrawOneLine(VGA_LineFetch(s.address, s.rowLine));
}

// VGA_RebuildScanout fills this with defaults, and the two geometry functions override just what
// their kind needs. Width counts pixels before any doubling, and fetchUnits is the input to
// VGA_UpdateRowStride. When pal16 is set, bpp becomes 16 afterwards.
struct Geometry {
    uint64_t width, fetchUnits;
    uint64_t bpp;
    bool doubleWidth, doubleHeight;
    double aspect;
    bool pal16;
};

}  // namespace

void VGA_ResetScanoutLog() { fps_clamp_logged = false; }

// Distance in fetch address units from one row to the next. It depends on kind, fetchUnits and the
// offset register, so it has to run again after any of them changes. With an offset of 40, text
// steps 160 (80 cells of two bytes), 256 colours 320, and planar 640, since planar addresses count
// pixels.
void VGA_UpdateRowStride() {
    VGA_AdapterState& a = A();
    const uint64_t units = a.scan.fetchUnits, off = a.regs.offset;
    uint64_t stride;
    switch (a.kind) {
    case VMK_CGA_2COLOR:
    case VMK_CGA_4COLOR:
    case VMK_CGA_COMPOSITE: stride = 80; break;
    case VMK_EGA_PLANAR:
    case VMK_LINEAR_4BPP: stride = off * 16; break;
    case VMK_VGA_256:
    case VMK_LINEAR_8BPP:
    case VMK_LINEAR_15BPP:
    case VMK_LINEAR_16BPP:
    case VMK_LINEAR_32BPP: stride = off * 8; break;
    case VMK_TEXT: stride = off * 4; break;
    case VMK_HERC_GRAPHICS:
    case VMK_TANDY_4COLOR:
    case VMK_TANDY_16COLOR: stride = units; break;
    case VMK_HERC_TEXT:
    case VMK_TANDY_TEXT: stride = units * 2; break;
    case VMK_TANDY_2COLOR: stride = units / 4; break;
    default: stride = units * 8; break;
    }
    a.scan.rowStride = stride;
}

namespace {

// One frame's timing as the registers give it, in character clocks and scan lines.
struct FrameTiming {
    double clock;   // character clocks per second
    // End positions are absolute and are not wrapped at the total, so an end can exceed H or V.
    // StoreTimings relies on this to recognise a vertical blank that runs into the next frame.
    int64_t H, hDisplayEnd, hBlankStart, hBlankEnd, hRetraceStart, hRetraceEnd;
    int64_t V, vDisplayEnd, vBlankStart, vBlankEnd, vRetraceStart, vRetraceEnd;
    uint64_t rowLines;
    bool doubleScan;
};

// The 6845 counts vertically in character rows, so the vertical values are multiplied by the lines
// per row. With hTotal 113, vTotal 127, two lines per row and an adjust of 6, H is 114 and V is
// 128 * 2 + 6 = 262; at the high CGA clock that gives about 59.9 frames a second.
FrameTiming Read6845Timing() {
    const VGA_AdapterState& a = A();
    const VGA_6845Regs& m = a.m6845;
    FrameTiming t{};
    if (machine_kind == MK_HERCULES) t.clock = (a.herc.mode & 0x02) ? HERC_CLOCK_GRAPHICS_HZ : HERC_CLOCK_TEXT_HZ;
    else t.clock = (a.tandy.modeControl & 0x01) ? CGA_CLOCK_HIGH_HZ : CGA_CLOCK_LOW_HZ;
    t.H = m.hTotal + 1;
    t.hDisplayEnd = t.hBlankStart = m.hDisplayed;
    t.hBlankEnd = t.H;
    t.hRetraceStart = m.hSyncPos;
    t.hRetraceEnd = m.hSyncPos + m.hSyncWidth;
    t.rowLines = m.maxScanLine + 1u;
    const int64_t rows = m.maxScanLine + 1;
    t.V = (m.vTotal + 1) * rows + m.vTotalAdjust;
    // A display end at or past the total would leave every frame drawing when the next begins.
    t.vDisplayEnd = t.vBlankStart = std::min<int64_t>(m.vDisplayed * rows, t.V - 1);
    t.vRetraceStart = m.vSyncPos * rows;
    t.vRetraceEnd = t.vRetraceStart + 16;
    t.vBlankEnd = t.V;
    t.doubleScan = false;
    return t;
}

// Returns 1 or 0 so that callers can multiply by the weight of the overflow bit.
int64_t Ovf(uint8_t overflow, uint8_t bit) { return (overflow & bit) ? 1 : 0; }

// Joins each value from its base register and the overflow bits, then adds the offset by which the
// register falls short of the real count. For VGA, c[0] = 95 gives H = 100, and c[6] = 191 with
// overflow bit 0 set gives V = 191 + 256 + 2 = 449. The weights under vgaBit drop out on EGA.
FrameTiming ReadEgaVgaTiming() {
    const VGA_AdapterState& a = A();
    const uint8_t* c = a.crtc.reg;
    const uint8_t ov = c[0x07], x5d = a.s3.hOverflow, x5e = a.s3.vOverflow;
    const bool vga = VGA_IsVga(), ega = !vga;
    const int64_t vgaBit = vga ? 1 : 0;
    FrameTiming t{};
    t.H = ega ? c[0] + 2 : c[0] + 256 * Ovf(x5d, OVF_H_TOTAL) + 5;
    t.hDisplayEnd = c[1] + vgaBit * 256 * Ovf(x5d, OVF_H_DISPLAY_END) + 1;
    t.hBlankStart = c[2] + vgaBit * 256 * Ovf(x5d, OVF_H_BLANK_START);
    // VGA keeps the sixth bit of the blank end in bit 7 of c[5], shifted here to 0x20. With a
    // start of 80 and end bits of 34, the distance is Mod(34 - 80, 64) = 18, so the blank ends at
    // 98.
    const int64_t hBlankEndBits = (c[3] & 0x1F) | (vga ? (c[5] & 0x80) >> 2 : 0);
    t.hBlankEnd = t.hBlankStart + Mod(hBlankEndBits - t.hBlankStart, 64);
    t.hRetraceStart = c[4] + vgaBit * 256 * Ovf(x5d, OVF_H_RETRACE_START);
    // Mod 32 discards the upper bits of c[5], so no mask is needed: 0x81 against a start of 85
    // gives 12. Equal low bits mean a full turn of the counter, not a retrace of no length.
    const int64_t hRetraceLen = Mod(c[5] - t.hRetraceStart, 32);
    t.hRetraceEnd = t.hRetraceStart + (hRetraceLen ? hRetraceLen : 32);
    t.V = c[6] + 256 * (ov & 1) + vgaBit * (512 * ((ov >> 5) & 1) + 1024 * Ovf(x5e, OVF_V_TOTAL)) + 2;
    t.vDisplayEnd =
        c[0x12] + 256 * ((ov >> 1) & 1) + vgaBit * (512 * ((ov >> 6) & 1) + 1024 * Ovf(x5e, OVF_V_DISPLAY_END)) + 1;
    t.vBlankStart =
        c[0x15] + 256 * ((ov >> 3) & 1) + vgaBit * (512 * ((c[9] >> 5) & 1) + 1024 * Ovf(x5e, OVF_V_BLANK_START)) + 1;
    // The vertical blank end is matched on its low bits too, with equality counting as a full 128
    // lines. For VGA, a start of 407 and end bits of 57 give d = 34 and an end of 442.
    const int64_t d = Mod((c[0x16] & (vga ? 0x7F : 0x1F)) - t.vBlankStart, 128);
    t.vBlankEnd = t.vBlankStart + (d ? d : 128) + 1;
    t.vRetraceStart =
        c[0x10] + 256 * ((ov >> 2) & 1) + vgaBit * (512 * ((ov >> 7) & 1) + 1024 * Ovf(x5e, OVF_V_RETRACE_START));
    const int64_t vRetraceLen = Mod(c[0x11] - t.vRetraceStart, 16);
    t.vRetraceEnd = t.vRetraceStart + (vRetraceLen ? vRetraceLen : 16);

    double clock;
    // A clock hook takes precedence over the miscellaneous output register. Its result is divided
    // by the character width below, so it has to return a dot clock in hertz.
    if (SVGA_Hooks.readClock) {
        clock = SVGA_Hooks.readClock();
    } else {
        const bool low = ((a.miscOutput >> 2) & 3) == 0;
        clock = ega ? (low ? EGA_CLOCK_LOW_HZ : EGA_CLOCK_HIGH_HZ) : (low ? VGA_CLOCK_LOW_HZ : VGA_CLOCK_HIGH_HZ);
    }
    t.clock = std::floor(clock / ((a.seq.clockingMode & 0x01) ? 8 : 9));
    // At half the dot clock a character lasts twice as long, so a total of 50 becomes 100 clocks
    // of the undivided rate. The display end is left in characters, because the picture width is
    // worked out from it.
    if (a.seq.clockingMode & 0x08) t.H *= 2;
    t.rowLines = (c[9] & 0x1Fu) + 1;
    if (ega) {
        t.doubleScan = t.V == 262;
    } else if (VGA_IsPlainVga() && (a.kind == VMK_EGA_PLANAR || a.kind == VMK_VGA_256)) {
        // On a plain VGA these two kinds draw each repeated scan line themselves: the doubling bit
        // lengthens the row, and the render stage is not asked to double. For other kinds it
        // becomes doubleScan, which VGA_RebuildScanout turns into a halved height and
        // doubleHeight.
        t.doubleScan = false;
        if (c[9] & 0x80) t.rowLines *= 2;
    } else {
        t.doubleScan = c[9] & 0x80;
    }
    return t;
}

// The frame rate, with the clock slowed when register totals of nearly nothing would run the
// frame events hundreds of thousands of times a second.
double ClampedFrameRate(FrameTiming& t) {
    double fps = t.clock / static_cast<double>(t.H * t.V);
    // The negated comparison also catches a rate that is not a number, which would fail a plain
    // greater-than test.
    if (!(fps <= VGA_MAX_FPS)) {
        if (!fps_clamp_logged) {
            GFX_PrintLog("VGA:Frame rate of %.0f Hz from the CRTC totals, running at %.0f Hz", fps, VGA_MAX_FPS);
            fps_clamp_logged = true;
        }
        fps = VGA_MAX_FPS;
        // The clock is changed in the caller's timing, so the line periods agree with the clamped
        // frame rate. This has to happen before StoreTimings reads it.
        t.clock = VGA_MAX_FPS * static_cast<double>(t.H * t.V);
    }
    return fps;
}

// Line and frame timings in milliseconds; returns the visible height in lines.
int64_t StoreTimings(const FrameTiming& t) {
    VGA_ScanState& s = A().scan;
    const double C = t.clock;
    // 100 character clocks at 3146888 a second make a line of about 0.0318 ms. The vertical times
    // below are multiples of this period, so it must be set first.
    s.linePeriodMs = static_cast<double>(t.H) * 1000.0 / C;
    s.hBlankStartMs = static_cast<double>(t.hBlankStart) * 1000.0 / C;
    s.hBlankEndMs = static_cast<double>(t.hBlankEnd) * 1000.0 / C;
    s.hRetraceStartMs = static_cast<double>(t.hRetraceStart) * 1000.0 / C;
    s.hRetraceEndMs = static_cast<double>(t.hRetraceEnd) * 1000.0 / C;
    s.vRetraceStartMs = static_cast<double>(t.vRetraceStart) * s.linePeriodMs;
    s.vRetraceEndMs = static_cast<double>(t.vRetraceEnd) * s.linePeriodMs;
    s.hDisplayEndMs = static_cast<double>(t.hDisplayEnd) * 1000.0 / C;
    s.rowLines = t.rowLines;
    s.doubleScan = t.doubleScan;
    // Heights are worked out signed: a blank that ends below the display end would otherwise
    // wrap round to an enormous picture.
    const bool vga = VGA_IsVga();
    const int64_t S = t.vBlankStart;
    int64_t height;
    if (vga) {
        // The blank wraps past the total and covers the top of the next picture. With V = 449, a
        // start of 407 and end bits of 10, vBlankEnd is 523 and 523 % 128 = 11 lines are skipped,
        // taken off the height as well. End bits of 0 would give 1, which counts as no skip.
        if (t.vBlankEnd > t.V) {
            int64_t skip = t.vBlankEnd % 128;
            if (skip == 1) skip = 0;
            s.topSkip = static_cast<uint64_t>(skip);
            height = std::min(t.vDisplayEnd, S) - skip;
        } else if (S == 1) {
            s.topSkip = static_cast<uint64_t>(t.vBlankEnd);
            height = t.vDisplayEnd - t.vBlankEnd;
        } else {
            s.topSkip = 0;
            // The blank cuts the picture short only if it lasts at least to the display end. One
            // that ends earlier leaves the full display height.
            height = (t.vDisplayEnd > S && t.vBlankEnd >= t.vDisplayEnd) ? S : t.vDisplayEnd;
        }
    } else {
        s.topSkip = 0;
        height = std::min(t.vDisplayEnd, S);
    }
    height = std::max<int64_t>(height, 0);
    // Worked out before the rebuild halves any height, so it counts real scan lines: 400 lines of
    // 0.0318 ms last about 12.7 ms. The batch period is a quarter of that, whatever the number of
    // lines drawn.
    s.displayEndMs = static_cast<double>(vga ? height : t.vDisplayEnd) * s.linePeriodMs;
    s.batchCount = 4;
    s.batchPeriodMs = s.displayEndMs / 4;
    return height;
}

// The aspect ratio from the sync polarities.
double SyncAspect(const FrameTiming& t) {
    const bool ega = machine_kind == MK_EGA;
    const double K = ega ? 262.0 : 449.0;
    const double D = (ega ? 114.0 : 100.0) / static_cast<double>(t.H);
    const double Vd = static_cast<double>(t.V);
    switch (A().miscOutput >> 6) {
    case 0: return (K / Vd * 1.411764705882353) / D;
    case 1: return (K / Vd * 1.2) / D;
    case 2: return (K / Vd * 1.3714285714285714) / D;
    default: return (525.0 / Vd) / D;
    }
}

// Fetcher and geometry of the EGA and VGA kinds; false for a kind these machines never use.
bool EgaVgaGeometry(uint64_t w, Geometry& g) {
    VGA_AdapterState& a = A();
    VGA_ScanState& s = a.scan;
    const uint8_t* c = a.crtc.reg;
    const bool plain = VGA_IsPlainVga();
    const bool halfClock = a.seq.clockingMode & 0x08;
    switch (a.kind) {
    case VMK_CGA_2COLOR:
        VGA_LineFetch = VGA_FetchLine1bpp;
        g.fetchUnits = 2 * w;
        g.doubleHeight = true;
        return true;
    case VMK_CGA_4COLOR:
        VGA_LineFetch = VGA_FetchLine2bpp;
        g.fetchUnits = 2 * w;
        g.doubleWidth = true;
        return true;
    case VMK_EGA_PLANAR:
    case VMK_LINEAR_4BPP:
        g.pal16 = plain && a.kind == VMK_EGA_PLANAR;
        VGA_LineFetch = g.pal16 ? VGA_FetchLinePalette16 : VGA_FetchLineLinear;
        g.fetchUnits = w;
        g.doubleWidth = halfClock;
        // Replaces the window that VGA_RebuildScanout set just before, so that assignment must
        // stay ahead of this call. The expanded memory is addressed by pixel, eight per display
        // address.
        s.memBase = a.mem.expand;
        s.memMask = 2ull * a.memWrap - 1;
        return true;
    case VMK_VGA_256:
        g.pal16 = plain;
        VGA_LineFetch = plain ? VGA_FetchLinePalette16 : VGA_FetchLineLinear;
        g.width = 4 * w;
        g.doubleWidth = true;
        return true;
    case VMK_LINEAR_8BPP:
        S3_ChooseCursorFetcher();
        if ((c[0x17] & 0x08) || S3_Linear8PixelsDoubled()) {
            // Halving w first rounds the width down to a multiple of 8 pixels: both 80 and 81
            // columns give 320.
            g.width = 8 * (w / 2);
            g.doubleWidth = true;
        }
        return true;
    case VMK_LINEAR_15BPP:
    case VMK_LINEAR_16BPP:
        S3_ChooseCursorFetcher();
        g.bpp = a.kind == VMK_LINEAR_15BPP ? 15 : 16;
        g.width = 4 * w;
        g.doubleWidth = (c[0x17] & 0x08) || S3_DotClockHalved();
        return true;
    case VMK_LINEAR_32BPP:
        S3_ChooseCursorFetcher();
        g.bpp = 32;
        g.doubleWidth = c[0x17] & 0x08;
        return true;
    case VMK_TEXT: {
        const bool eightDot = a.seq.clockingMode & 0x01;
        g.pal16 = plain;
        VGA_LineFetch = plain ? (eightDot ? VGA_FetchLineText8Pal16 : VGA_FetchLineText9Pal16) : VGA_FetchLineText8;
        // Only a plain VGA draws the ninth dot, so 80 columns are 720 pixels there and 640
        // elsewhere.
        g.width = (plain && !eightDot) ? 9 * w : 8 * w;
        g.fetchUnits = w;
        g.doubleWidth = halfClock;
        g.aspect = 1.0;
        return true;
    }
    default: return false;
    }
}

// Fetcher and geometry of the 6845 kinds; false for a kind these machines never use.
bool M6845Geometry(uint64_t w, Geometry& g) {
    const VGA_AdapterState& a = A();
    const uint8_t M = a.tandy.modeControl, M2 = a.tandy.modeControl2;
    const bool tandy = machine_kind == MK_TANDY, pcjr = machine_kind == MK_PCJR;
    switch (a.kind) {
    case VMK_HERC_GRAPHICS:
        VGA_LineFetch = VGA_FetchLine1bpp;
        g.width = 16 * w;
        g.fetchUnits = 2 * w;
        g.aspect = 1.5;
        return true;
    case VMK_HERC_TEXT:
        VGA_LineFetch = VGA_FetchLineHercText;
        g.fetchUnits = w;
        g.aspect = 1.0;
        return true;
    case VMK_CGA_COMPOSITE:
        VGA_LineFetch = VGA_FetchLineComposite;
        g.width = 16 * w;
        g.fetchUnits = 2 * w;
        g.doubleHeight = true;
        return true;
    case VMK_TANDY_2COLOR: {
        const bool doubled = pcjr ? !(M2 & 0x08) : !(M & 0x10);
        VGA_LineFetch = VGA_FetchLine1bpp;
        // The stride is a quarter of these units. At w = 40 the undoubled form has 640 pixels and
        // 320 units, which is 80 bytes or 640 bits a row; the doubled form has 320 pixels and 40
        // bytes.
        g.fetchUnits = doubled ? 4 * w : 8 * w;
        g.width = doubled ? 8 * w : 16 * w;
        g.doubleWidth = doubled;
        g.doubleHeight = true;
        g.aspect = 1.2;
        return true;
    }
    case VMK_TANDY_4COLOR: {
        const bool planes = tandy ? (M2 & 0x08) : (pcjr && M == 0x0B);
        VGA_LineFetch = planes ? VGA_FetchLineTandy4 : VGA_FetchLine2bpp;
        g.fetchUnits = 2 * w;
        g.doubleWidth = tandy ? !(M & 0x10) : !(M & 0x01);
        g.doubleHeight = true;
        g.aspect = 1.2;
        return true;
    }
    case VMK_TANDY_16COLOR:
        g.fetchUnits = 2 * w;
        g.doubleHeight = true;
        g.aspect = 1.2;
        if (!(M & 0x01)) {
            VGA_LineFetch = VGA_FetchLine4bppDoubled;
            g.doubleWidth = true;
        } else {
            VGA_LineFetch = VGA_FetchLine4bpp;
            if (tandy && (M & 0x10)) {
                // Keeps the default width of 8 * w, so the row needs twice the bytes: at w = 40,
                // 320 pixels of four bits take 160. The other branch shows 4 * w pixels from 2 * w
                // bytes.
                g.fetchUnits = 4 * w;
            } else {
                g.width = 4 * w;
                g.doubleWidth = true;
            }
        }
        return true;
    case VMK_TANDY_TEXT:
        VGA_LineFetch = VGA_FetchLineText8;
        g.fetchUnits = w;
        g.doubleWidth = !(M & 0x01);
        g.doubleHeight = true;
        g.aspect = 1.0;
        return true;
    default: return false;
    }
}

}  // namespace

// The order matters: the clamp corrects the clock before the timings are stored, the geometry
// gives the fetch units before the stride is computed, and the halving of lines comes before the
// frame and batch counts.
void VGA_RebuildScanout(uint64_t) {
    VGA_AdapterState& a = A();
    VGA_ScanState& s = a.scan;
    a.rebuildPending = false;
    if (a.kind == VMK_NONE) {
        // VGA_VerticalTimer queues itself again on each run, so cancelling it is what ends the
        // chain of frames.
        PIC_CancelHandlerEvents(VGA_VerticalTimer);
        PIC_CancelHandlerEvents(VGA_EvRetraceEnd);
        PIC_CancelHandlerEvents(VGA_EvRetraceStart);
        return;
    }
    const bool m6845 = Is6845Machine();
    // Drawing one event per line lets a register change in mid-frame show from the next line on.
    // With batches, such a change shows only from the next quarter of the picture.
    s.drawMethod = (machine_kind == MK_CGA || machine_kind == MK_PCJR || VGA_IsPlainVga()) ? DRAW_LINES : DRAW_BATCHES;
    FrameTiming t = m6845 ? Read6845Timing() : ReadEgaVgaTiming();
    const double fps = ClampedFrameRate(t);
    int64_t height = StoreTimings(t);
    // Clamped at zero while still signed, since a negative value would become an enormous width in
    // the cast.
    const uint64_t w = static_cast<uint64_t>(std::max<int64_t>(std::min(t.hDisplayEnd, t.hBlankStart), 0));
    const double aspect = SyncAspect(t);
    s.vRetraceFlag = false;

    // Per kind.
    s.memBase = a.mem.base;
    s.memMask = a.memWrap - 1;
    Geometry g{8 * w, s.fetchUnits, 8, false, false, aspect, false};
    // An unhandled kind leaves here with the new timings stored, but with the frame period
    // untouched and no format sent.
    if (!(m6845 ? M6845Geometry(w, g) : EgaVgaGeometry(w, g))) return;
    if (g.pal16) g.bpp = 16;
    s.fetchUnits = g.fetchUnits;
    VGA_UpdateRowStride();

    // Line doubling and height.
    const bool plain = VGA_IsPlainVga();
    if (s.doubleScan) {
        if (VGA_IsVga()) height /= 2;
        g.doubleHeight = true;
    }
    if (!(plain && (a.kind == VMK_EGA_PLANAR || a.kind == VMK_VGA_256))) {
        // An even row height lets the render stage repeat the lines: rows of 2 lines in a 400-line
        // picture become rows of 1 in 200. Both values must halve together, because rowLine steps
        // once per drawn line. The kind test depends on the order of the enumeration.
        if (!g.doubleHeight && a.kind <= VMK_LINEAR_32BPP && (s.rowLines % 2) == 0) {
            s.rowLines /= 2;
            height /= 2;
            g.doubleHeight = true;
        }
    }
    // Adding 1 rounds 15 bits up to two bytes, while 8, 16 and 32 still give 1, 2 and 4.
    const uint64_t bytesPerPixel = g.pal16 ? 2 : (g.bpp + 1) / 8;
    s.frameLines = static_cast<uint64_t>(height);
    s.batchLines = s.frameLines / 4;
    s.lineBytes = bytesPerPixel * g.width;
    // Large pictures get square pixels on a 4:3 screen: 640 by 480 and 800 by 600 both give 1.0.
    if (height >= 480 && g.width >= 640)
        g.aspect = 0.75f * static_cast<float>(g.width) / static_cast<float>(height);

    // A new frame period restarts the frame now.
    const double period = 1000.0 / fps;
    // The small tolerance keeps rounding from restarting the frame. The old events go first,
    // because VGA_VerticalTimer queues a new set and two timers would otherwise run side by side.
    if (std::fabs(period - s.framePeriodMs) > 0.0001) {
        s.framePeriodMs = period;
        VGA_StopScanout();
        PIC_CancelHandlerEvents(VGA_EvTandyRetraceIrq);
        PIC_CancelHandlerEvents(VGA_VerticalTimer);
        PIC_CancelHandlerEvents(VGA_EvRetraceEnd);
        PIC_CancelHandlerEvents(VGA_EvRetraceStart);
        VGA_VerticalTimer(0);
    }

    const uint64_t h = static_cast<uint64_t>(height);
    if (g.width == s.width && h == s.height && g.doubleWidth == s.lastDoubleWidth &&
        g.doubleHeight == s.lastDoubleHeight && std::fabs(g.aspect - s.lastAspect) <= 0.0001 && g.bpp == s.lastBpp)
        return;
    // Stops drawing before the format changes, so no queued event sends a line of the old size.
    // Drawing resumes with the next VGA_VerticalTimer.
    VGA_StopScanout();
    s.width = g.width;
    s.height = h;
    s.lastDoubleWidth = g.doubleWidth;
    s.lastDoubleHeight = g.doubleHeight;
    s.lastAspect = g.aspect;
    s.lastBpp = g.bpp;
    s.lineRepeat = g.doubleHeight ? 2 : 1;
    VGA_Render.setSourceFormat(g.width, h, g.bpp, static_cast<float>(fps), g.aspect, g.doubleWidth, g.doubleHeight);
}

// Abandons the picture but leaves the vertical timer running. Zero batches and the largest
// possible line count tell the next VGA_VerticalTimer that nothing is in progress, whichever draw
// method is in use.
void VGA_StopScanout() {
    VGA_ScanState& s = A().scan;
    PIC_CancelHandlerEvents(VGA_EvDrawBatch);
    PIC_CancelHandlerEvents(VGA_EvDrawLine);
    s.batchesLeft = 0;
    s.linesDrawn = ~0ull;
    VGA_Render.finishFrame(true);
}

void VGA_VerticalTimer(uint64_t) {
    VGA_AdapterState& a = A();
    VGA_ScanState& s = a.scan;
    s.frameStartMs = PIC_CurrentMs();
    // Queued before the early return below, so frame timing and retrace events go on even when the
    // render stage declines a frame.
    PIC_QueueEvent(VGA_VerticalTimer, 0, static_cast<float>(s.framePeriodMs));
    switch (machine_kind) {
    case MK_EGA:
    case MK_VGA:
        // Register timings may put the retrace past the frame's end; such events of the last
        // frame never fired and would pile up in the event queue frame after frame.
        PIC_CancelHandlerEvents(VGA_EvRetraceStart);
        PIC_CancelHandlerEvents(VGA_EvRetraceEnd);
        PIC_CancelHandlerEvents(VGA_EvVerticalIrq);
        PIC_QueueEvent(VGA_EvRetraceStart, 0, static_cast<float>(s.vRetraceStartMs));
        PIC_QueueEvent(VGA_EvRetraceEnd, 0, static_cast<float>(s.vRetraceEndMs));
        PIC_QueueEvent(VGA_EvVerticalIrq, 0, static_cast<float>(s.displayEndMs + IRQ_AFTER_DISPLAY_MS));
        break;
    case MK_TANDY:
    case MK_PCJR:
        // A retrace placed past the frame's end never fires; the last frame's events are dropped
        // so they cannot pile up, and the line ends low until this frame raises it.
        PIC_CancelHandlerEvents(VGA_EvTandyRetraceIrq);
        PIC_LowerIRQ(TANDY_RETRACE_IRQ);
        PIC_QueueEvent(VGA_EvTandyRetraceIrq, 1, static_cast<float>(s.vRetraceStartMs));
        PIC_QueueEvent(VGA_EvTandyRetraceIrq, 0, static_cast<float>(s.vRetraceEndMs));
        Latch();
        break;
    default:
        Latch();
        break;
    }
    if (!VGA_Render.beginFrame()) return;

    // A preset row scan starts the picture inside a character row, which makes the first row
    // shorter and scrolls the text smoothly.
    s.rowLine = a.regs.presetRowScan;
    s.byteShiftScale = 0;
    s.address = a.regs.latchedStart;
    if (Is6845Machine()) {
        s.splitRow = NEVER_SPLIT;
    } else {
        // The register counts scan lines, while splitRow counts drawn lines, hence the division: a
        // line compare of 399 with each line shown twice gives 200.
        uint64_t split = (a.regs.lineCompare + 1) / s.lineRepeat;
        if (S3_SplitsAtLineCompareZero()) split = 0;
        split -= s.topSkip;
        s.splitRow = VGA_IsEga() ? split * 2 : split;
    }
    switch (a.kind) {
    case VMK_CGA_2COLOR:
    case VMK_CGA_4COLOR: s.address = (s.address * 2) & 0x1FFF; break;
    case VMK_EGA_PLANAR:
        if (a.crtc.reg[0x17] & 0x01) s.memMask |= 0x10000;
        else s.memMask &= ~0x10000ull;
        [[fallthrough]];
    case VMK_LINEAR_4BPP:
        s.byteShiftScale = 8;
        // Each display address covers eight pixels, and pel panning adds single ones: start 100,
        // byte shift 1 and pel shift 3 give 811. The scale is kept so that VGA_ApplyLineCompare
        // can rebuild the panning part alone.
        s.address = s.pelShift + (s.address + s.byteShift) * 8;
        break;
    case VMK_VGA_256:
        // Chosen again every frame, so a change of these two bits takes effect without a rebuild.
        if (a.regs.compatChain4 && (a.crtc.reg[0x14] & 0x40)) {
            s.memBase = a.mem.expand;
            s.memMask = 0xFFFF;
        } else {
            s.memBase = a.mem.base;
            s.memMask = a.memWrap - 1;
        }
        [[fallthrough]];
    case VMK_LINEAR_8BPP:
    case VMK_LINEAR_15BPP:
    case VMK_LINEAR_16BPP:
    case VMK_LINEAR_32BPP:
        s.byteShiftScale = 4;
        s.address = s.pelShift + (s.address + s.byteShift) * 4;
        break;
    case VMK_TEXT:
        s.address += s.byteShift;
        s.byteShiftScale = 2;
        [[fallthrough]];
    case VMK_HERC_TEXT:
    case VMK_TANDY_TEXT:
        s.memMask = machine_kind == MK_HERCULES ? 0xFFF : (Is6845Machine() ? 0x3FFF : 0x7FFF);
        // A cell is a character byte and an attribute byte, so cell addresses are doubled, for the
        // cursor as well.
        s.address *= 2;
        s.cursorAddress = a.regs.cursorLocation * 2;
        ++s.frameCount;
        // Bit 4 of the frame count changes every 16 frames, so the mask is zero for 16 frames out
        // of 32. Only frames that the render stage accepts are counted.
        s.blinkMask[1] = (s.blinkOn && (s.frameCount & 0x10)) ? 0 : 0xFFFFFFFFu;
        break;
    case VMK_CGA_COMPOSITE:
    case VMK_TANDY_2COLOR:
    case VMK_TANDY_4COLOR:
    case VMK_TANDY_16COLOR: s.address *= 2; break;
    default: break;
    }
    // DrawOneLine raises linesDrawn before comparing, so it can never match zero; a split at the
    // very top has to be applied here.
    if (s.splitRow == 0) VGA_ApplyLineCompare();
    double delay = 0;
    if (s.topSkip) {
        delay = static_cast<float>(s.topSkip * s.linePeriodMs);
        // Moves past the rows hidden by the blank, in whole rows: 32 skipped lines with 16 lines
        // per row advance two strides. The delay keeps the first draw in step with the beam.
        if (s.rowLines) s.address += (s.topSkip / s.rowLines) * s.rowStride;
    }
    if (s.drawMethod == DRAW_BATCHES) {
        // The last frame's picture was not finished in time, so its pending event is dropped
        // before the counters start again. The line method below makes the same check through
        // linesDrawn.
        if (s.batchesLeft) {
            PIC_CancelHandlerEvents(VGA_EvDrawBatch);
            VGA_Render.finishFrame(true);
        }
        s.linesDrawn = 0;
        s.batchesLeft = 4;
        PIC_QueueEvent(VGA_EvDrawBatch, s.batchLines, static_cast<float>(s.batchPeriodMs + delay));
    } else {
        if (s.linesDrawn < s.frameLines) {
            PIC_CancelHandlerEvents(VGA_EvDrawLine);
            VGA_Render.finishFrame(true);
        }
        s.linesDrawn = 0;
        PIC_QueueEvent(VGA_EvDrawLine, 0, static_cast<float>(FIRST_LINE_FRACTION * s.linePeriodMs + delay));
    }
}

void VGA_EvDrawBatch(uint64_t lines) {
    VGA_ScanState& s = A().scan;
    for (uint64_t i = 0; i < lines; ++i) FetchAndDraw();
    if (--s.batchesLeft == 0) {
        VGA_Render.finishFrame(false);
        return;
    }
    // The last batch takes what the division by four left over: 350 lines are drawn as 87, 87, 87
    // and 89.
    const uint64_t next = s.batchesLeft == 1 ? s.frameLines - s.linesDrawn : s.batchLines;
    PIC_QueueEvent(VGA_EvDrawBatch, next, static_cast<float>(s.batchPeriodMs));
}

void VGA_EvDrawLine(uint64_t) {
    VGA_AdapterState& a = A();
    VGA_ScanState& s = a.scan;
    if (a.attr.displayOff) {
        // A blanked line still goes through DrawOneLine, so address and row counters advance and
        // the picture resumes at the right place when the display comes back on.
        std::memset(VGA_LineBuffer, 0, sizeof(VGA_LineBuffer));
        DrawOneLine(VGA_LineBuffer);
    } else {
        FetchAndDraw();
    }
    if (s.linesDrawn < s.frameLines) PIC_QueueEvent(VGA_EvDrawLine, 0, static_cast<float>(s.linePeriodMs));
    else VGA_Render.finishFrame(false);
}

// Restarts fetching at the beginning of memory for the lower part of a split screen. On EGA, or
// with bit 5 of the attribute mode control set, that part ignores panning; otherwise the panning
// is added again, in planar modes a byte shift of 1 and a pel shift of 3 giving 11. Text leaves
// out pelShift, as its start address does.
void VGA_ApplyLineCompare() {
    VGA_AdapterState& a = A();
    VGA_ScanState& s = a.scan;
    if ((a.attr.modeControl & 0x20) || VGA_IsEga()) {
        s.address = 0;
    } else {
        s.address = s.byteShift * s.byteShiftScale;
        if (a.kind != VMK_TEXT) s.address += s.pelShift;
    }
    s.rowLine = 0;
}

void VGA_EvRetraceStart(uint64_t) { Latch(); }

// Pel panning is sampled at the end of retrace, later than the start address, so a program can
// still set it during retrace for the coming picture.
void VGA_EvRetraceEnd(uint64_t) { A().scan.pelShift = A().regs.pelPanning; }

// Acts only when bit 4 of c[0x11] is set and bit 5 is clear, and not again until vRetraceFlag has
// been cleared. VGA records the flag without raising an interrupt line.
void VGA_EvVerticalIrq(uint64_t) {
    VGA_AdapterState& a = A();
    if (a.scan.vRetraceFlag || (a.crtc.reg[0x11] & 0x30) != 0x10) return;
    a.scan.vRetraceFlag = true;
    if (VGA_IsEga()) PIC_RaiseIRQ(EGA_RETRACE_IRQ);
}

// One handler serves both edges: VGA_VerticalTimer queues it with 1 for retrace start and 0 for
// retrace end, so the line stays high for the length of the retrace.
void VGA_EvTandyRetraceIrq(uint64_t value) {
    if (value) PIC_RaiseIRQ(TANDY_RETRACE_IRQ);
    else PIC_LowerIRQ(TANDY_RETRACE_IRQ);
}
