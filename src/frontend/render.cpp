// The render stage: source format, scaler and output choice, frame begin and end, palette, frame
// skip, the "render" section and the stage's own line hooks.
#include "frontend/render.h"

#include <cmath>
#include <cstring>
#include <string>

#include "frontend/gfx.h"
#include "frontend/log.h"
#include "machine/cmdargs.h"
#include "machine/config.h"
#include "machine/host.h"
#include "frontend/sdl_mapper.h"

// Each source line goes through one function pointer, RENDER_LineHook, and swapping that pointer
// is how the stage changes state. Rebuild turns the source format and scaler settings in
// render_state into an open output, an aspect table and a set of handlers. RENDER_BeginFrame then
// picks the hook: full redraw, palette redraw or a search for the first changed line. The search
// opens the output only when a line differs, then hands over to the scaler's own handler.
// RENDER_FinishFrame puts the idle hook back and reports the changed runs if an output was opened.
RenderState render_state;
ScalerLineProc RENDER_LineHook = &RENDER_IdleLine;

namespace {

// The initialisers are positional, so their order must follow the members of RENDER_OutputOps.
constexpr RENDER_OutputOps kSdlOutput = {&GFX_PickOutputFlags, &GFX_OpenOutput, &GFX_BeginOutput,
                                         &GFX_FinishOutput,    &GFX_LoadPalette, &GFX_MapColour};
// Never null, because RENDER_SetOutput turns null into the SDL table; callers use it without a
// test.
const RENDER_OutputOps* output = &kSdlOutput;

// Both flags outlive rebuilds, so a guest that keeps switching modes cannot flood the log.
bool ratio_logged = false;
bool height_logged = false;

constexpr uint64_t kPaletteEntries = 256;
constexpr uint64_t kMaxFrameskip = 10;
constexpr int kKeyF7 = 6, kKeyF8 = 7;   // hot-key codes: 0..11 are F1..F12
constexpr int kMod1 = 1;

enum ScalerOp : int32_t {
    OP_NORMAL = 0, OP_ADVMAME = 1, OP_ADVINTERP = 2, OP_HQ = 3, OP_2XSAI = 4, OP_SUPER2XSAI = 5, OP_SUPEREAGLE = 6,
    OP_TV = 7, OP_RGB = 8, OP_SCAN = 9
};

struct ScalerName {
    const char* name;
    int32_t op;
    uint64_t size;
};
// The second column holds ScalerOp values as plain numbers; renumbering the enum means changing
// this table too.
constexpr ScalerName kScalerNames[] = {
    {"none", 0, 1},        {"normal2x", 0, 2},    {"normal3x", 0, 3},   {"advmame2x", 1, 2}, {"advmame3x", 1, 3},
    {"advinterp2x", 2, 2}, {"advinterp3x", 2, 3}, {"hq2x", 3, 2},       {"hq3x", 3, 3},      {"2xsai", 4, 2},
    {"super2xsai", 5, 2},  {"supereagle", 6, 2},  {"tv2x", 7, 2},       {"tv3x", 7, 3},      {"rgb2x", 8, 2},
    {"rgb3x", 8, 3},       {"scan2x", 9, 2},      {"scan3x", 9, 3},
};

// Any size other than 2 or 3 gives the 1x1 scaler, including the 0 of a freshly zeroed state.
const LineScalerDescriptor* NormalOfSize(uint64_t size) {
    if (size == 2) return &SCALER_Normal2x;
    if (size == 3) return &SCALER_Normal3x;
    return &SCALER_Normal1x1;
}

// The configured complex scaler's descriptor; null for a simple one.
const BlockScalerDescriptor* ConfiguredBlockDescriptor() {
    const uint64_t size = render_state.scale.size;
    switch (render_state.scale.op) {
    case OP_ADVMAME: return size == 3 ? &SCALER_AdvMame3x : size == 2 ? &SCALER_AdvMame2x : nullptr;
    case OP_ADVINTERP: return size == 3 ? &SCALER_AdvInterp3x : size == 2 ? &SCALER_AdvInterp2x : nullptr;
    case OP_HQ: return size == 3 ? &SCALER_HQ3x : size == 2 ? &SCALER_HQ2x : nullptr;
    case OP_2XSAI: return size == 2 ? &SCALER_2xSaI : nullptr;
    case OP_SUPER2XSAI: return size == 2 ? &SCALER_Super2xSaI : nullptr;
    case OP_SUPEREAGLE: return size == 2 ? &SCALER_SuperEagle : nullptr;
    default: return nullptr;
    }
}

// The configured simple scaler's descriptor. Operations without one take the Normal descriptor
// of their size.
const LineScalerDescriptor* ConfiguredDescriptor() {
    const uint64_t size = render_state.scale.size;
    switch (render_state.scale.op) {
    case OP_TV: return size == 3 ? &SCALER_TV3x : size == 2 ? &SCALER_TV2x : NormalOfSize(size);
    case OP_RGB: return size == 3 ? &SCALER_RGB3x : size == 2 ? &SCALER_RGB2x : NormalOfSize(size);
    case OP_SCAN: return size == 3 ? &SCALER_Scan3x : size == 2 ? &SCALER_Scan2x : NormalOfSize(size);
    // Complex operations also end here. Rebuild takes the block descriptor in preference, so this
    // result counts for them only when there is no block descriptor.
    default: return NormalOfSize(size);
    }
}

// Spreads a fractional row count over whole lines by carrying the remainder forward. With minimum
// 1 and per_line 1.25 the sums are 1.25, 1.5, 1.75 and 2.0, so the entries are 1, 1, 1, 2 and the
// total is 5 rows for four lines. A sum below minimum gives a 0 entry and is carried whole. The
// skip entries add nothing to the total.
uint64_t BuildAspectTable(uint64_t skip, uint64_t height, double minimum, double per_line) {
    uint64_t total = 0;
    double acc = 0.0;
    uint64_t i = 0;
    for (; i < skip && i < RENDER_ASPECT_ENTRIES; ++i) RENDER_AspectTable[i] = 0;
    for (uint64_t n = 0; n < height && i < RENDER_ASPECT_ENTRIES; ++n, ++i) {
        acc += per_line;
        uint8_t entry = 0;
        if (acc >= minimum) {
            const auto rows = static_cast<uint64_t>(acc);
            entry = static_cast<uint8_t>(rows);
            total += rows;
            acc -= static_cast<double>(rows);
        }
        RENDER_AspectTable[i] = entry;
    }
    return total;
}

// The guest's timing sets the ratio; a degenerate timing must not give an output that the host
// refuses or that overflows the aspect table's bytes and the run list's 16-bit entries.
double BoundedRatio(double ratio) {
    double bounded = ratio;
    // NaN fails both range comparisons below, so it needs its own test. It also compares unequal
    // to 1.0, so the replacement is logged like any other.
    if (std::isnan(ratio)) bounded = 1.0;
    else if (ratio < RENDER_MIN_RATIO) bounded = RENDER_MIN_RATIO;
    else if (ratio > RENDER_MAX_RATIO) bounded = RENDER_MAX_RATIO;
    if (bounded != ratio && !ratio_logged) {
        ratio_logged = true;
        GFX_PrintLog("RENDER:Aspect ratio %g out of range, using %g", ratio, bounded);
    }
    return bounded;
}

uint64_t FirstDepth(GFX_OutputFlags flags, int32_t& out_mode) {
    // The order must match the SCALER_OUT_ numbering, because the index found here becomes outMode
    // and selects the slot in the handler arrays. With several depths on offer the lowest wins;
    // with none, out_mode is left alone and 0 is returned.
    const GFX_OutputFlags depths[] = {GFX_Out8, GFX_Out15, GFX_Out16, GFX_Out32};
    for (int32_t i = 0; i < 4; ++i) {
        if (flags & depths[i]) {
            out_mode = i;
            return depths[i];
        }
    }
    return 0;
}

// The cache line belongs to a line of the current format (null before the first frame does not).
bool CacheLineInFrame(const uint8_t* cache) {
    // The subtraction is unsigned, so a pointer below the cache wraps to a huge offset and the
    // single comparison rejects both ends.
    const uintptr_t offset = reinterpret_cast<uintptr_t>(cache) - reinterpret_cast<uintptr_t>(RENDER_FrameCache);
    return offset < render_state.src.height * render_state.scale.cachePitch;
}

// Builds everything that depends on the source format or the settings. The steps depend on each
// other: the scaler gives the flags and row count, these give the aspect table and the size to
// open, and only the flags that open returns decide which handlers fit. Callers finish the old
// output first. rs.updating is not touched, so an open frame stays open.
void Rebuild() {
    RenderState& rs = render_state;
    double xscale = 1.0, yscale = 1.0;
    if (rs.aspect) {
        // Correction only ever enlarges: a ratio of 1.2 makes the picture 1.2 times taller, while
        // 0.8 makes it 1.25 times wider.
        if (rs.src.ratio > 1.0) yscale = rs.src.ratio;
        else xscale = 1.0 / rs.src.ratio;
    }

    const bool dw = rs.src.doubleWidth, dh = rs.src.doubleHeight;
    const uint64_t width = rs.src.width, height = rs.src.height;
    const LineScalerDescriptor* desc = &SCALER_Normal1x1;
    const BlockScalerDescriptor* block = nullptr;
    // The configured scaler enlarges both ways, so it serves sources doubled in both directions,
    // or in neither when forced. A source doubled one way gets the fixed 2x1 or 1x2 scaler
    // whatever the setting.
    if ((dw && dh) || (rs.scale.forced && !dw && !dh)) {
        desc = ConfiguredDescriptor();
        block = ConfiguredBlockDescriptor();
        if (block && (height > SCALER_BLOCK_MAX_HEIGHT || width > SCALER_BLOCK_MAX_WIDTH)) {
            GFX_PrintLog("Scaler can't handle this resolution, going back to normal");
            block = nullptr;
            desc = &SCALER_Normal1x1;
        }
    } else if (dw) {
        desc = &SCALER_Normal2x1;
    } else if (dh) {
        desc = &SCALER_Normal1x2;
    }

    GFX_OutputFlags flags = block ? block->flags : desc->flags;
    const uint64_t xs = block ? block->xscale : desc->xscale, ys = block ? block->yscale : desc->yscale;
    // The block walk draws lines behind the input: its table starts with as many empty entries.
    const uint64_t skip = block ? block->linesBelow : 0;
    switch (rs.src.bpp) {
    case 8:
        rs.src.lineWords = width / 8;
        // Palette indices can go straight to an 8-bit output if the scaler supports one; otherwise
        // 32 bits are requested and the lookup table converts them.
        flags |= (flags & GFX_Out8) ? GFX_Want8 : GFX_Want32;
        break;
    case 15:
        rs.src.lineWords = width * 2 / 8;
        // Pixels that carry their own colour have no palette index to write, so the 8-bit depth is
        // withdrawn from the offer.
        flags = (flags & ~GFX_Out8) | GFX_Want15 | GFX_ComputedRgb;
        break;
    case 16:
        rs.src.lineWords = width * 2 / 8;
        flags = (flags & ~GFX_Out8) | GFX_Want16 | GFX_ComputedRgb;
        break;
    case 32:
        rs.src.lineWords = width * 4 / 8;
        flags = (flags & ~GFX_Out8) | GFX_Want32 | GFX_ComputedRgb;
        break;
    // Another depth is stopped by the second switch on bpp, further down.
    default: break;
    }
    flags = output->pickFlags(flags);

    const double ys_d = static_cast<double>(ys);
    uint64_t total;
    // An output that scales by itself gets the plain row count and does the stretching from xscale
    // and yscale. A software surface is stretched here instead, through uneven table entries. In
    // the remaining case the table is plain and the soft-surface request is dropped.
    if (flags & GFX_OutputScales) {
        total = BuildAspectTable(skip, height, ys_d, ys_d);
    } else if ((flags & GFX_SoftSurface) && yscale > 1.0) {
        double per_line = ys_d * yscale;
        // The most rows a line may take. For 480 lines with a 3x scaler and ratio 8, the wanted 24
        // rows are cut to 3,072 / 480 = 6.4. As height is at most 1,024, the limit is never below
        // 3.
        const double limit = static_cast<double>(RENDER_MAX_OUTPUT_HEIGHT) / static_cast<double>(height);
        if (per_line > limit) {
            per_line = limit;
            if (!height_logged) {
                height_logged = true;
                GFX_PrintLog("RENDER:Aspect correction limited to %llu output lines",
                             static_cast<unsigned long long>(RENDER_MAX_OUTPUT_HEIGHT));
            }
        }
        // From here yscale holds the output rows per source line, scaler included, and is passed
        // to open in that sense.
        yscale = per_line;
        total = BuildAspectTable(skip, height, ys_d, per_line);
    } else {
        flags &= ~GFX_SoftSurface;
        total = BuildAspectTable(skip, height, ys_d, ys_d);
    }

    GFX_OutputFlags result = output->open(width * xs, total, flags, &RENDER_OutputEvent, xscale, yscale);
    // A hardware surface (a double-buffered full screen is one whatever was asked) takes the plain
    // set, which gives every line ys rows. The table the changed-line search walks and the
    // output's height must then say ys rows per line too, or the two fall out of step.
    if ((result & GFX_DirectSurface) && total != height * ys) {
        total = BuildAspectTable(skip, height, ys_d, ys_d);
        flags &= ~GFX_SoftSurface;
        result = output->open(width * xs, total, flags, &RENDER_OutputEvent, xscale, yscale);
        if (!(result & GFX_DirectSurface)) BuildAspectTable(skip, height, ys_d, ys_d);
    }
    int32_t out_mode = 0;
    if (!FirstDepth(result, out_mode)) FatalExit("Failed to create a rendering output");
    rs.scale.outMode = out_mode;

    const bool plain = (result & GFX_DirectSurface) != 0;
    // The choice follows the surface actually obtained, not the one requested: plain handlers
    // write a fixed number of rows per line, aspect handlers follow the table. With a complex
    // scaler the line handler comes from the shared input table, and the scaler itself goes into
    // blockHandler.
    const ScalerHandlerSet& set = block ? BlockScalerInputTable : plain ? desc->plain : desc->aspect;
    rs.scale.blockHandler = nullptr;
    if (block) {
        rs.scale.blockHandler = (plain ? block->plain : block->aspect)[out_mode];
        // A complex scaler may leave depths empty; AdvInterp, for one, has no 8-bit handler.
        if (!rs.scale.blockHandler) FatalExit("Failed to create a rendering output");
        SCALER_ClearBlockState(height);
    }

    switch (rs.src.bpp) {
    case 8:
        rs.scale.inMode = SCALER_IN_8;
        rs.scale.lineHandler = set[SCALER_IN_8][out_mode];
        rs.scale.linePalHandler = set[SCALER_IN_8_PAL][out_mode];
        // In bytes, not pixels: a 640-pixel line takes 640 here, 1,280 at 15 or 16 bits and 2,560
        // at 32.
        rs.scale.cachePitch = width;
        break;
    case 15:
    case 16:
    case 32:
        rs.scale.inMode = rs.src.bpp == 15 ? SCALER_IN_15 : rs.src.bpp == 16 ? SCALER_IN_16 : SCALER_IN_32;
        rs.scale.lineHandler = set[rs.scale.inMode][out_mode];
        // Null is never installed as the hook: RENDER_BeginFrame uses this handler only when
        // pal.changed is set, which is cleared below and set again only for 8-bit sources.
        rs.scale.linePalHandler = nullptr;
        rs.scale.cachePitch = width * (rs.src.bpp == 32 ? 4 : 2);
        break;
    default: FatalExit("RENDER:Wrong source bpp %d", static_cast<int>(rs.src.bpp));
    }
    // A depth the scaler does not offer means the output ignored the flags it was given.
    if (!rs.scale.lineHandler) FatalExit("Failed to create a rendering output");

    rs.scale.blocks = width / 16;
    rs.scale.inHeight = height;
    // The lookup table may still hold values for another output depth, so all 256 entries are
    // marked for conversion at the next drawn frame.
    rs.pal.first = 0;
    rs.pal.last = kPaletteEntries - 1;
    rs.pal.changed = false;
    memset(rs.pal.modified, 0, sizeof rs.pal.modified);
    // If a frame is open, its remaining lines must not reach a handler, as the new output has not
    // been begun. Clearing outWrite likewise keeps RENDER_FinishFrame from finishing it.
    RENDER_LineHook = &RENDER_CopyLine;
    rs.scale.outWrite = nullptr;
    rs.scale.fullRedraw = true;
    rs.active = true;
}

void ApplyPalette() {
    RenderState& rs = render_state;
    // Must come before the early return: marks from the previous drawn frame would otherwise make
    // every later frame a palette redraw.
    if (rs.pal.changed) {
        rs.pal.changed = false;
        memset(rs.pal.modified, 0, sizeof rs.pal.modified);
    }
    if (rs.pal.first > rs.pal.last) return;
    if (rs.scale.outMode == SCALER_OUT_8) {
        // An 8-bit output stores indices, so loading the host palette recolours the picture and
        // pal.changed stays false. The range is inclusive: first 16 and last 31 load 16 entries.
        output->loadPalette(rs.pal.first, rs.pal.last - rs.pal.first + 1, rs.pal.rgb[rs.pal.first]);
    } else {
        const bool wide = rs.scale.outMode == SCALER_OUT_32;
        for (uint64_t i = rs.pal.first; i <= rs.pal.last; ++i) {
            const uint32_t value = output->mapColour(rs.pal.rgb[i][0], rs.pal.rgb[i][1], rs.pal.rgb[i][2]);
            // The narrow table is compared after the cast, since bits above the low 16 could never
            // match. An entry set to its old colour, or to one that maps to the same output value,
            // causes no redraw.
            const bool differs = wide ? rs.pal.lut.b32[i] != value : rs.pal.lut.b16[i] != static_cast<uint16_t>(value);
            if (!differs) continue;
            if (wide) rs.pal.lut.b32[i] = value;
            else rs.pal.lut.b16[i] = static_cast<uint16_t>(value);
            rs.pal.modified[i] = 1;
            rs.pal.changed = true;
        }
    }
    // The empty range is 256..0, so the first entry set afterwards, say 5, lowers first and raises
    // last to give exactly 5..5.
    rs.pal.first = kPaletteEntries;
    rs.pal.last = 0;
}

bool OpenFrameOutput() {
    RenderState& rs = render_state;
    if (output->begin(&rs.scale.outWrite, &rs.scale.outPitch)) return true;
    // A null outWrite is what tells RENDER_FinishFrame that there is nothing to finish.
    rs.scale.outWrite = nullptr;
    return false;
}

const char* ScalerType(Section_prop* sec, std::string& force) {
    Prop_multival* scaler = sec->MultivalOf("scaler");
    // An empty type matches no scaler name, so the caller keeps its current operation and size.
    if (!scaler) return "";
    force = scaler->InnerSection()->StringOf("force");
    return scaler->InnerSection()->StringOf("type");
}

}  // namespace

void RENDER_SetSourceFormat(uint64_t width, uint64_t height, uint64_t bpp, float fps, double ratio,
                            bool double_width, bool double_height) {
    RenderState& rs = render_state;
    // The old frame is closed before any field changes, without a screen update. For an unusable
    // size the function then returns with active false, and RENDER_BeginFrame refuses frames.
    RENDER_LineHook = &RENDER_IdleLine;
    output->finish(nullptr);
    rs.updating = false;
    rs.active = false;
    if (width == 0 || height == 0 || height > RENDER_MAX_HEIGHT || width > RENDER_MAX_WIDTH) return;
    ratio = BoundedRatio(ratio);
    // Adds a tenth of a row to the whole picture: 200 lines at 1.2 come to 240.1 rows. Without it,
    // rounding errors in the aspect table's running sum could end just under 240 and lose the last
    // row.
    if (ratio > 1.0) ratio = (ratio * static_cast<double>(height) + 0.1) / static_cast<double>(height);
    rs.src.width = width;
    rs.src.height = height;
    rs.src.ratio = ratio;
    rs.src.bpp = bpp;
    rs.src.doubleWidth = double_width;
    rs.src.doubleHeight = double_height;
    rs.src.fps = fps;
    Rebuild();
}

bool RENDER_BeginFrame() {
    RenderState& rs = render_state;
    // updating is also true between the first RENDER_Create and the first source format, which
    // keeps frames out until then.
    if (rs.updating || !rs.active) return false;
    // With max 2, two frames are refused and the third is drawn. Palette entries set meanwhile
    // stay pending, because they are applied only below this point.
    if (rs.frameskip.count < rs.frameskip.max) {
        ++rs.frameskip.count;
        return false;
    }
    rs.frameskip.count = 0;
    // Has to run before the hook is chosen, as it decides pal.changed.
    if (rs.scale.inMode == SCALER_IN_8) ApplyPalette();

    rs.scale.inLine = 0;
    rs.scale.outLine = 0;
    rs.scale.cacheRead = RENDER_FrameCache;
    rs.scale.outWrite = nullptr;
    rs.scale.outPitch = 0;
    // runs[0] counts the unchanged output rows at the top; the changed-line search adds to it.
    ChangedLineRuns.count = 0;
    ChangedLineRuns.runs[0] = 0;

    if (rs.scale.fullRedraw) {
        if (!OpenFrameOutput()) return false;   // the redraw stays pending
        rs.scale.fullRedraw = false;
        RENDER_LineHook = &RENDER_InvalidateLine;
    } else if (rs.pal.changed) {
        // The next frame forgets which entries changed; redraw it all so the new colours appear.
        if (!OpenFrameOutput()) {
            rs.scale.fullRedraw = true;
            return false;
        }
        RENDER_LineHook = rs.scale.linePalHandler;
    } else {
        RENDER_LineHook = &RENDER_SeekChangedLine;   // the output opens at the first changed line
    }
    rs.updating = true;
    return true;
}

void RENDER_FinishFrame(bool abort) {
    RenderState& rs = render_state;
    // Also covers frames that were refused and frames closed by a format change or an output
    // shutdown.
    if (!rs.updating) return;
    RENDER_LineHook = &RENDER_IdleLine;
    // outWrite is still null when no line differed, so an unchanged frame causes no output call at
    // all.
    if (rs.scale.outWrite) output->finish(abort ? nullptr : ChangedLineRuns.runs);
    rs.updating = false;
}

void RENDER_SetPaletteEntry(uint32_t index, uint8_t red, uint8_t green, uint8_t blue) {
    RenderState& rs = render_state;
    if (index >= kPaletteEntries) return;
    rs.pal.rgb[index][0] = red;
    rs.pal.rgb[index][1] = green;
    rs.pal.rgb[index][2] = blue;
    // Only one range is kept: setting entries 3 and 200 makes 3..200 pending. On outputs above 8
    // bits, ApplyPalette sorts out the untouched ones by comparing values.
    if (index < rs.pal.first) rs.pal.first = index;
    if (index > rs.pal.last) rs.pal.last = index;
}

// Stands in for a null hook, so the adapter can call RENDER_LineHook at any time.
void RENDER_IdleLine(const void*) {}

// The rest of a frame that was open during a rebuild: keep the cache in step, draw nothing.
void RENDER_CopyLine(const void* line) {
    RenderState& rs = render_state;
    uint8_t* cache = rs.scale.cacheRead;
    if (!CacheLineInFrame(cache)) return;
    // A null line leaves the cached line as it is but still moves on, so later lines land in their
    // own places.
    if (line) memcpy(cache, line, rs.scale.cachePitch);
    rs.scale.cacheRead = cache + rs.scale.cachePitch;
}

// Full redraw: the cache line becomes the complement of the source line, to its last byte, so
// that every pixel compares as changed.
void RENDER_InvalidateLine(const void* line) {
    RenderState& rs = render_state;
    uint8_t* cache = rs.scale.cacheRead;
    if (line && CacheLineInFrame(cache)) {
        const auto* src = static_cast<const uint8_t*>(line);
        const uint64_t bytes = rs.scale.cachePitch;
        uint64_t i = 0;
        for (; i + 8 <= bytes; i += 8) {
            // Going through memcpy puts no alignment demand on the adapter's line. A byte of 0x3C
            // is cached as 0xC3, so the handler sees a difference everywhere.
            uint64_t word;
            memcpy(&word, src + i, 8);
            word = ~word;
            memcpy(cache + i, &word, 8);
        }
        // The last bytes of a pitch that is not a multiple of 8: with 12 bytes, one word and then
        // four single bytes.
        for (; i < bytes; ++i) cache[i] = static_cast<uint8_t>(~src[i]);
    }
    rs.scale.lineHandler(line);
}

// Unchanged leading lines only grow the first (unchanged) run; the first line that differs in
// any byte opens the output past them and hands over to the scaler for the rest of the frame.
void RENDER_SeekChangedLine(const void* line) {
    RenderState& rs = render_state;
    uint8_t* cache = rs.scale.cacheRead;
    if (!CacheLineInFrame(cache)) return;
    if (!line || memcmp(line, cache, rs.scale.cachePitch) == 0) {
        // Indexed by source line, so the empty entries at the front of a complex scaler's table
        // count too. With one empty entry and 2 rows per line, three unchanged lines add 0 + 2 + 2
        // = 4 rows. The third line's rows stay open, because they also depend on the line below
        // it.
        ChangedLineRuns.runs[0] = static_cast<uint16_t>(ChangedLineRuns.runs[0] + RENDER_AspectTable[rs.scale.inLine]);
        // All three positions move together, so the scaler's handler can take over at any line.
        ++rs.scale.inLine;
        ++rs.scale.outLine;
        rs.scale.cacheRead = cache + rs.scale.cachePitch;
        return;
    }
    if (!OpenFrameOutput()) {
        // The differing line has not been copied to the cache, so the next drawn frame finds the
        // change again.
        RENDER_LineHook = &RENDER_IdleLine;
        return;
    }
    // Skips the unchanged rows, which keep what the output already shows: 6 rows move the pointer
    // by six pitches.
    rs.scale.outWrite += ChangedLineRuns.runs[0] * rs.scale.outPitch;
    RENDER_LineHook = rs.scale.lineHandler;
    // The new hook applies only from the next line on, so this one has to be passed on by hand.
    rs.scale.lineHandler(line);
}

void RENDER_OutputEvent(unsigned code) {
    RenderState& rs = render_state;
    switch (code) {
    case GFX_CallBackReset:
        // The output is finished before Rebuild opens another. If a frame is open, its remaining
        // lines then go to RENDER_CopyLine.
        output->finish(nullptr);
        Rebuild();
        break;
    case GFX_CallBackShutdown:
        RENDER_LineHook = &RENDER_IdleLine;
        output->finish(nullptr);
        rs.updating = false;
        rs.active = false;
        break;
    // Nothing is drawn from the callback; the flag waits for the next drawn frame.
    case GFX_CallBackRepaint: rs.scale.fullRedraw = true; break;
    default: FatalExit("Unhandled GFX_CallBackReset %d", static_cast<int>(code));
    }
}

void RENDER_FrameskipDownHotkey(bool pressed) {
    if (!pressed) return;
    // max is unsigned, so the test keeps a decrement at 0 from wrapping to a huge skip count.
    if (render_state.frameskip.max > 0) --render_state.frameskip.max;
    GFX_PrintLog("Frame Skip at %d", static_cast<int>(render_state.frameskip.max));
    GFX_RefreshTitle(-1, static_cast<int64_t>(render_state.frameskip.max), false);
}

void RENDER_FrameskipUpHotkey(bool pressed) {
    if (!pressed) return;
    if (render_state.frameskip.max < kMaxFrameskip) ++render_state.frameskip.max;
    GFX_PrintLog("Frame Skip at %d", static_cast<int>(render_state.frameskip.max));
    GFX_RefreshTitle(-1, static_cast<int64_t>(render_state.frameskip.max), false);
}

void RENDER_Create(Section* section) {
    RenderState& rs = render_state;
    auto* sec = static_cast<Section_prop*>(section);
    rs.pal.first = kPaletteEntries;
    rs.pal.last = 0;
    // Saved before the settings are read, to tell below whether anything that shapes the output
    // has changed.
    const bool old_aspect = rs.aspect, old_forced = rs.scale.forced;
    const int32_t old_op = rs.scale.op;
    const uint64_t old_size = rs.scale.size;

    rs.aspect = sec->BoolOf("aspect");
    rs.frameskip.max = static_cast<uint64_t>(sec->IntOf("frameskip"));
    rs.frameskip.count = 0;

    // The command line's scaler wins at every run of this function: its arguments stay.
    std::string value;
    if (the_config && the_config->cmdline) {
        // The argument is fed through the section's own parser before the property is read, so it
        // takes the same route as a configured value: -forcescaler hq2x becomes "scaler=hq2x
        // forced". If both options are given, -scaler wins.
        if (the_config->cmdline->ValueAfter("-scaler", value, false)) sec->ParseLine("scaler=" + value);
        else if (the_config->cmdline->ValueAfter("-forcescaler", value, false))
            sec->ParseLine("scaler=" + value + " forced");
    }

    std::string force;
    const std::string type = ScalerType(sec, force);
    rs.scale.forced = force == "forced";
    for (const ScalerName& s : kScalerNames) {
        // An unknown name matches no row and leaves the previous operation and size in force.
        if (type != s.name) continue;
        rs.scale.op = s.op;
        rs.scale.size = s.size;
        break;
    }

    if (!rs.initialised) {
        // Blocks RENDER_BeginFrame until RENDER_SetSourceFormat clears the flag. Later runs
        // rebuild at once, but only if a source format has been set and a setting changed or the
        // scaler is forced.
        rs.updating = true;
    } else if (rs.src.bpp != 0 && (rs.aspect != old_aspect || rs.scale.op != old_op || rs.scale.size != old_size ||
                                   rs.scale.forced != old_forced || rs.scale.forced)) {
        RENDER_OutputEvent(GFX_CallBackReset);
    }
    rs.initialised = true;
    MAPPER_RegisterHotkey(&RENDER_FrameskipDownHotkey, kKeyF7, kMod1, "decfskip", "Dec Fskip");
    MAPPER_RegisterHotkey(&RENDER_FrameskipUpHotkey, kKeyF8, kMod1, "incfskip", "Inc Fskip");
    GFX_RefreshTitle(-1, static_cast<int64_t>(rs.frameskip.max), false);
}

// Only the pointer changes: nothing is finished on the old output or opened on the new one. The
// new one is opened by the next rebuild, so switch before setting a source format.
void RENDER_SetOutput(const RENDER_OutputOps* ops) { output = ops ? ops : &kSdlOutput; }

void RENDER_ResetProcessState() {
    // The frame cache and aspect table keep their contents. That does no harm, since Rebuild
    // refills the table and requests a full redraw.
    render_state = RenderState{};
    RENDER_LineHook = &RENDER_IdleLine;
    output = &kSdlOutput;
    ratio_logged = false;
    height_logged = false;
}
