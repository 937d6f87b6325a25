/*
 * Gives render tests an output that lives in memory and an independent model of the picture the
 * scalers should draw. RenderHarness builds a headless machine and installs a table of fake output
 * functions, then Draw sends a Frame through the render stage line by line. The fakes share the
 * global fake_output: they lend its surface, check what was written when the frame is finished and
 * copy the pushed rows to a second buffer. Broken rules are collected as text for the test to
 * read, not asserted here. ModelPicture computes the expected pixels from the same Frame without
 * calling the scalers.
 */
#include "frontend/render_support.h"

#include <cmath>
#include <cstring>

#include "frontend/scalers/scalers.h"
#include "machine/cmdargs.h"

FakeOutput fake_output;

namespace {

constexpr uint64_t kPadBytes = 16;   // past each row's pixels, must stay untouched
constexpr GFX_OutputFlags kAllOut = GFX_Out8 | GFX_Out15 | GFX_Out16 | GFX_Out32;

std::string FrameTag() { return "frame " + std::to_string(fake_output.begins) + ": "; }

// An overlay takes 32-bit output unless the RGB is computed. Otherwise the depth matching the fake
// screen wins if offered; if not, all offered bits stay. With depth 16 and only 8 and 32 offered,
// both remain and FakeOpen settles on 32.
GFX_OutputFlags FakePick(GFX_OutputFlags flags) {
    FakeOutput& f = fake_output;
    if (f.overlay && (flags & GFX_Out32) && !(flags & GFX_ComputedRgb))
        return (flags & ~(GFX_Out8 | GFX_Out15 | GFX_Out16)) | GFX_OutputScales;
    flags &= ~GFX_Want8;
    const GFX_OutputFlags bit = f.depth == 8 ? GFX_Out8 : f.depth == 15 ? GFX_Out15 : f.depth == 16 ? GFX_Out16 : GFX_Out32;
    if (flags & bit) flags = (flags & ~kAllOut) | bit;
    return flags | GFX_SoftSurface;
}

GFX_OutputFlags FakeOpen(uint64_t width, uint64_t height, GFX_OutputFlags flags, GFX_OutputCallback callback,
                         double xscale, double yscale) {
    FakeOutput& f = fake_output;
    // Reopening replaces the surface, so a frame still holding the old pixel pointer would write
    // into freed memory. It is recorded as a fault and the frame is dropped.
    if (f.frame_open) f.faults.push_back("output opened during a frame");
    f.frame_open = false;
    ++f.opens;
    f.width = width;
    f.height = height;
    f.asked = flags;
    f.xscale = xscale;
    f.yscale = yscale;
    f.callback = callback;
    GFX_OutputFlags depth;
    if (flags & GFX_OutputScales) {
        depth = GFX_Out32;
        f.result = GFX_Out32 | GFX_OutputScales | GFX_DirectSurface;
    } else {
        // The deepest offered format wins; with no depth bit set the surface has 8 bits.
        depth = (flags & GFX_Out32) ? GFX_Out32 : (flags & GFX_Out16) ? GFX_Out16 : (flags & GFX_Out15) ? GFX_Out15 : GFX_Out8;
        f.result = depth | (f.direct ? GFX_OutputFlags{GFX_DirectSurface} : GFX_OutputFlags{0});
    }
    f.bytes = depth == GFX_Out32 ? 4 : depth == GFX_Out8 ? 1 : 2;
    // The padding makes the pitch differ from the row's bytes, so code that mistakes one for the
    // other is noticed: 320 pixels at 16 bits take 640 bytes, with a pitch of 656.
    f.pitch = width * f.bytes + kPadBytes;
    f.surface.assign(f.pitch * (height + 1), kFill);   // one guard row below
    // What is shown starts as bare fill and changes only by pushed rows, so a missed push stays
    // visible in it.
    f.shown = f.surface;
    f.pushed.assign(height, false);
    return f.result;
}

bool FakeBegin(uint8_t** pixels, uint64_t* pitch) {
    FakeOutput& f = fake_output;
    if (f.opens == 0 || f.frame_open || f.refuse_begin) return false;
    f.frame_open = true;
    ++f.begins;
    // This snapshot lets FakeFinish find rows that were altered but not reported as changed.
    f.at_begin = f.surface;
    *pixels = f.surface.data();
    *pitch = f.pitch;
    return true;
}

// Looks for bytes that lost the fill value in the padding and the guard row, and stops at the
// first. A stray write of the fill value itself goes unnoticed.
void CheckUntouchedOutside() {
    FakeOutput& f = fake_output;
    const uint64_t row_bytes = f.width * f.bytes;
    for (uint64_t y = 0; y <= f.height; ++y) {
        // The row below the picture has no pixels of its own, so it is checked from its first
        // byte.
        const uint64_t from = y == f.height ? 0 : row_bytes;
        for (uint64_t i = from; i < f.pitch; ++i) {
            if (f.surface[y * f.pitch + i] != kFill) {
                f.faults.push_back(FrameTag() + "byte written outside the picture at row " + std::to_string(y));
                return;
            }
        }
    }
}

void FakeFinish(const uint16_t* runs) {
    FakeOutput& f = fake_output;
    if (!f.frame_open) return;
    f.frame_open = false;
    CheckUntouchedOutside();
    // An aborted frame is still checked for stray writes, but the shown picture and the pushed
    // rows stay as the last finished frame left them.
    if (!runs) {
        ++f.null_finishes;
        return;
    }
    ++f.finishes;
    // The length comes from the stage's global, not from the argument, so the two must be the same
    // list.
    if (runs != ChangedLineRuns.runs) f.faults.push_back(FrameTag() + "runs are not the stage's run list");
    const uint64_t count = ChangedLineRuns.count;
    // The count is the index of the last run, not the number of runs, so it must stay below the
    // list's length for runs[count] to be readable.
    if (count >= CHANGED_LINE_RUN_ENTRIES) {
        f.faults.push_back(FrameTag() + "run count past the list");
        return;
    }
    uint64_t sum = 0;
    for (uint64_t i = 0; i <= count; ++i) sum += runs[i];
    // Only the first run may be empty: it counts unchanged rows, and is 0 when the top row has
    // changed.
    for (uint64_t i = 1; i <= count; ++i)
        if (runs[i] == 0) f.faults.push_back(FrameTag() + "empty run " + std::to_string(i));
    if (sum != f.height)
        f.faults.push_back(FrameTag() + "runs add up to " + std::to_string(sum) + " of " + std::to_string(f.height));
    f.pushed.assign(f.height, false);
    uint64_t pos = 0;
    // Runs alternate from unchanged to changed, so odd ones are pushed: 6, 2, 2 on a 10-row
    // picture pushes rows 6 and 7. The bound on pos keeps a list with too large a sum inside the
    // buffers.
    for (uint64_t i = 0; i <= count && pos < f.height; ++i) {
        for (uint64_t r = 0; r < runs[i] && pos < f.height; ++r, ++pos) {
            if (i & 1) {
                f.pushed[pos] = true;
                memcpy(&f.shown[pos * f.pitch], &f.surface[pos * f.pitch], f.pitch);
            }
        }
    }
    for (uint64_t y = 0; y < f.height; ++y) {
        // Rewriting a row with the bytes it already held is no fault; only a visible difference
        // left unpushed is.
        if (!f.pushed[y] && memcmp(&f.surface[y * f.pitch], &f.at_begin[y * f.pitch], f.pitch) != 0) {
            f.faults.push_back(FrameTag() + "row " + std::to_string(y) + " written but not pushed");
            return;
        }
    }
}

void FakeLoadPalette(uint64_t first, uint64_t count, const uint8_t*) {
    fake_output.palette_loads.emplace_back(first, count);
}

uint32_t FakeMapColour(uint8_t r, uint8_t g, uint8_t b) { return fake_output.MapColour(r, g, b); }

constexpr RENDER_OutputOps kFakeOps = {&FakePick, &FakeOpen, &FakeBegin, &FakeFinish, &FakeLoadPalette, &FakeMapColour};

// Assembles the value lowest byte first whatever the host's byte order, matching Frame::Set. At
// most 4 bytes fit.
uint32_t ReadPixel(const std::vector<uint8_t>& buf, uint64_t offset, uint64_t bytes) {
    uint32_t v = 0;
    for (uint64_t i = 0; i < bytes; ++i) v |= static_cast<uint32_t>(buf[offset + i]) << (8 * i);
    return v;
}

uint32_t Field(uint32_t p, const ModelFields& fl, int c) { return (p >> fl.shift[c]) & ((1u << fl.bits[c]) - 1); }

// Each symbol is one output pixel made from source pixel p. Dimming works on each channel and
// rounds down: a 5-bit 31 becomes 19 for D and 9 for E. '0' falls to the default and gives black.
uint32_t ApplySymbol(char sym, uint32_t p, unsigned depth) {
    const ModelFields fl = FieldsOf(depth);
    auto compose = [&](uint32_t r, uint32_t g, uint32_t b) { return r << fl.shift[0] | g << fl.shift[1] | b << fl.shift[2]; };
    const uint32_t r = Field(p, fl, 0), g = Field(p, fl, 1), b = Field(p, fl, 2);
    switch (sym) {
    case 'P': return p;
    case 'R': return compose(r, 0, 0);
    case 'G': return compose(0, g, 0);
    case 'B': return compose(0, 0, b);
    case 'D': return compose(r * 5 / 8, g * 5 / 8, b * 5 / 8);
    case 'E': return compose(r * 5 / 16, g * 5 / 16, b * 5 / 16);
    default: return 0;
    }
}

}  // namespace

std::string FaultText() {
    std::string all;
    for (const auto& f : fake_output.faults) all += f + "\n";
    return all;
}

uint32_t FakeOutput::Shown(uint64_t x, uint64_t y) const { return ReadPixel(shown, y * pitch + x * bytes, bytes); }
uint32_t FakeOutput::Surface(uint64_t x, uint64_t y) const { return ReadPixel(surface, y * pitch + x * bytes, bytes); }

uint32_t FakeOutput::MapColour(uint8_t r, uint8_t g, uint8_t b) const {
    // Tested first because overlay pixels also take 4 bytes; the top bit keeps them distinct from
    // 32-bit surface colours.
    if (result & GFX_OutputScales) return 0x80000000u | r << 16 | g << 8 | b;   // any packing of the overlay's
    // Depths 15 and 16 both take 2 bytes, so the opened format tells them apart. At 16 bits, 255,
    // 128, 8 packs to 0xFC01.
    switch (bytes == 1 ? 8 : bytes == 4 ? 32 : (result & GFX_Out15) ? 15 : 16) {
    case 15: return (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
    case 16: return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
    case 32: return static_cast<uint32_t>(r) << 16 | g << 8 | b;
    default: return 0;
    }
}

Frame::Frame(uint64_t w, uint64_t h, uint64_t depth) : width(w), height(h), bpp(depth) {
    lines.assign(h, std::vector<uint8_t>(w * BytesPerPixel(), 0));
}

uint32_t Frame::Get(uint64_t x, uint64_t y) const { return ReadPixel(lines[y], x * BytesPerPixel(), BytesPerPixel()); }

// Bits above the pixel's size are dropped, so callers may pass a full random 32-bit value.
void Frame::Set(uint64_t x, uint64_t y, uint32_t value) {
    for (uint64_t i = 0; i < BytesPerPixel(); ++i) lines[y][x * BytesPerPixel() + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::set<uint64_t> DifferingLines(const Frame& a, const Frame& b) {
    std::set<uint64_t> lines;
    for (uint64_t y = 0; y < a.height; ++y)
        if (a.lines[y] != b.lines[y]) lines.insert(y);
    return lines;
}

// The shared fake state is cleared first, so nothing carries over from an earlier harness, and the
// fake functions are installed once the sections are initialised.
RenderHarness::RenderHarness(const std::string& config_text, const std::vector<const char*>& args) {
    fake_output = FakeOutput{};
    std::vector<const char*> argv = {"velmor"};
    argv.insert(argv.end(), args.begin(), args.end());
    cmd = std::make_unique<CmdArgs>(static_cast<int>(argv.size()), argv.data());
    machine = std::make_unique<MachineBuilder>(cmd.get());
    machine->DefineSections();
    if (!config_text.empty()) machine->ApplyText(config_text);
    machine->InitSections(FrontEnd::Headless);
    RENDER_SetOutput(&kFakeOps);
}

RenderHarness::~RenderHarness() {
    RENDER_SetOutput(nullptr);
    machine.reset();
}

void RenderHarness::Format(const Frame& f, double ratio, bool double_width, bool double_height) {
    RENDER_SetSourceFormat(f.width, f.height, f.bpp, 70.0f, ratio, double_width, double_height);
}

// False means the stage refused the frame and got no lines. An aborted frame still receives every
// line and returns true.
bool RenderHarness::Draw(const Frame& f, bool abort) {
    if (!RENDER_BeginFrame()) return false;
    for (const auto& line : f.lines) RENDER_LineHook(line.data());
    RENDER_FinishFrame(abort);
    return true;
}

// Each string is one output row for a source line, each character one pixel across; unused rows
// are empty. Tests pick entries by position, so new ones belong at the end.
const ModelScaler kModelScalers[11] = {
    {"none", false, false, 1, 1, {"P", "", ""}},
    {"normal2x", true, false, 2, 1, {"PP", "", ""}},
    {"normal2x", false, true, 1, 2, {"P", "P", ""}},
    {"normal2x", true, true, 2, 2, {"PP", "PP", ""}},
    {"normal3x", true, true, 3, 3, {"PPP", "PPP", "PPP"}},
    {"tv2x", true, true, 2, 2, {"PP", "DD", ""}},
    {"tv3x", true, true, 3, 3, {"PPP", "DDD", "EEE"}},
    {"rgb2x", true, true, 2, 2, {"RG", "BP", ""}},
    {"rgb3x", true, true, 3, 3, {"PGB", "GRP", "PBR"}},
    {"scan2x", true, true, 2, 2, {"PP", "00", ""}},
    {"scan3x", true, true, 3, 3, {"PPP", "000", "000"}},
};

// The fraction left after each line carries over to the next. With ys 2 and 1.5 rows per line the
// result is 0, 3, 0, 3: the first line stays below the minimum, so its share goes to the second.
std::vector<unsigned> ModelRowsPerLine(uint64_t height, unsigned ys, double per_line) {
    std::vector<unsigned> rows;
    double acc = 0;
    for (uint64_t i = 0; i < height; ++i) {
        acc += per_line;
        const double whole = acc >= ys ? std::floor(acc) : 0.0;   // below the minimum nothing is emitted yet
        acc -= whole;
        rows.push_back(static_cast<unsigned>(whole));
    }
    return rows;
}

ModelFields FieldsOf(unsigned depth) {
    if (depth == 15) return {{10, 5, 0}, {5, 5, 5}};
    if (depth == 16) return {{11, 5, 0}, {5, 6, 5}};
    return {{16, 8, 0}, {8, 8, 8}};
}

uint32_t ModelConvert(uint32_t s, uint64_t bpp, unsigned depth, const uint32_t* lut) {
    if (bpp == 8) return depth == 8 ? s : lut[s];
    unsigned r, g, b, rbits, gbits, bbits;
    if (bpp == 15) { r = (s >> 10) & 31; g = (s >> 5) & 31; b = s & 31; rbits = 5; gbits = 5; bbits = 5; }
    else if (bpp == 16) { r = (s >> 11) & 31; g = (s >> 5) & 63; b = s & 31; rbits = 5; gbits = 6; bbits = 5; }
    else { r = (s >> 16) & 255; g = (s >> 8) & 255; b = s & 255; rbits = 8; gbits = 8; bbits = 8; }
    // With equal formats the value passes whole, including bits outside the channels, such as bit
    // 15 of a 15-bit pixel.
    if ((bpp == 15 && depth == 15) || (bpp == 16 && depth == 16) || (bpp == 32 && depth == 32)) return s;
    const ModelFields fl = FieldsOf(depth);
    // Move each channel to the top of its output field: shift left to widen, right to narrow.
    auto place = [](unsigned v, unsigned from, unsigned to) { return to >= from ? v << (to - from) : v >> (from - to); };
    // Widening fills the low bits with zeros, so full 5-bit red becomes 248, not 255, in an 8-bit
    // field.
    return place(r, rbits, fl.bits[0]) << fl.shift[0] | place(g, gbits, fl.bits[1]) << fl.shift[1] |
           place(b, bbits, fl.bits[2]) << fl.shift[2];
}

std::vector<std::vector<uint32_t>> ModelPicture(const Frame& f, const ModelScaler& s, unsigned depth,
                                                const uint32_t* lut, const std::vector<unsigned>& rows) {
    std::vector<std::vector<uint32_t>> pic;
    for (uint64_t y = 0; y < f.height; ++y) {
        std::vector<std::vector<uint32_t>> own(s.ys, std::vector<uint32_t>(f.width * s.xs));
        for (uint64_t x = 0; x < f.width; ++x) {
            const uint32_t p = ModelConvert(f.Get(x, y), f.bpp, depth, lut);
            // An 8-bit output holds palette indices, which cannot be dimmed or split into
            // channels, so every scaler just repeats the pixel there.
            for (unsigned r = 0; r < s.ys; ++r)
                for (unsigned c = 0; c < s.xs; ++c) own[r][x * s.xs + c] = depth == 8 ? p : ApplySymbol(s.rows[r][c], p, depth);
        }
        // Rows beyond the scaler's own repeat its last one: tv2x stretched to three rows gives one
        // full and two dimmed. A line with 0 rows is left out.
        for (unsigned r = 0; r < rows[y]; ++r) pic.push_back(own[r < s.ys ? r : s.ys - 1]);
    }
    return pic;
}
