// Test fixtures for the render stage: a fake host output that records what reaches the screen,
// a harness that builds a machine and drives frames through the stage as the adapter does, and
// an independent per-pixel model of what the screen must show, written from the rules of the
// scalers (conversions, write rules, aspect rows), not from the handlers.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frontend/render.h"
#include "machine/builder.h"
#include "machine/cmdargs.h"

// ---- the fake output ------------------------------------------------------------------------
// Behaves as a host output: the depth it runs at, a software or hardware surface, or an overlay
// that scales itself. It checks on every frame that nothing outside the surface's rows is written
// and that every written row is pushed; "shown" holds only what the pushed rows carried.
struct FakeOutput {
    // set by the test
    unsigned depth = 32;          // host depth: 8, 15, 16 or 32
    bool direct = false;          // answers GFX_DirectSurface (hardware surface)
    bool overlay = false;         // offers an output that scales itself, for palette sources
    bool refuse_begin = false;    // GFX_BeginOutput fails (output busy or halted)

    // the open output
    uint64_t width = 0, height = 0, bytes = 0, pitch = 0;
    GFX_OutputFlags asked = 0, result = 0;
    double xscale = 0, yscale = 0;
    GFX_OutputCallback callback = nullptr;
    std::vector<uint8_t> surface, at_begin, shown;
    bool frame_open = false;

    // what happened
    int opens = 0, begins = 0, finishes = 0, null_finishes = 0;
    std::vector<bool> pushed;   // rows pushed by the last finished frame
    std::vector<std::pair<uint64_t, uint64_t>> palette_loads;   // first, count
    std::vector<std::string> faults;   // broken output rules, with the frame they happened in

    uint32_t Shown(uint64_t x, uint64_t y) const;     // a pushed pixel
    uint32_t Surface(uint64_t x, uint64_t y) const;   // the surface now
    uint32_t MapColour(uint8_t r, uint8_t g, uint8_t b) const;   // at the opened depth
};

extern FakeOutput fake_output;
std::string FaultText();   // the broken rules seen so far, one a line; empty when none
constexpr uint8_t kFill = 0xA5;   // surface bytes no handler has written

// ---- frames ---------------------------------------------------------------------------------
struct Frame {
    uint64_t width = 0, height = 0, bpp = 8;
    std::vector<std::vector<uint8_t>> lines;

    Frame() = default;
    Frame(uint64_t w, uint64_t h, uint64_t depth);
    uint64_t BytesPerPixel() const { return bpp == 8 ? 1 : bpp == 32 ? 4 : 2; }
    uint32_t Get(uint64_t x, uint64_t y) const;
    void Set(uint64_t x, uint64_t y, uint32_t value);
};
// The lines in which two frames of one geometry differ.
std::set<uint64_t> DifferingLines(const Frame& a, const Frame& b);

// ---- the harness ----------------------------------------------------------------------------
class RenderHarness {
public:
    explicit RenderHarness(const std::string& config_text = "", const std::vector<const char*>& args = {});
    ~RenderHarness();
    void Format(const Frame& f, double ratio = 1.0, bool double_width = false, bool double_height = false);
    // Begins a frame; when it is drawn, hands over every line and finishes it. False when skipped.
    static bool Draw(const Frame& f, bool abort = false);

    std::unique_ptr<CmdArgs> cmd;
    std::unique_ptr<MachineBuilder> machine;
};

// ---- the model ------------------------------------------------------------------------------
struct ModelScaler {
    const char* type;          // "scaler" setting
    bool double_width, double_height;
    unsigned xs, ys;
    const char* rows[3];       // output pixels of one source pixel per row: P R G B D E 0
};
extern const ModelScaler kModelScalers[11];

// Colour fields of an output depth (15, 16 or 32): shift and width of red, green, blue.
struct ModelFields {
    unsigned shift[3], bits[3];
};
ModelFields FieldsOf(unsigned depth);

// Output rows of each source line: ys each, or the aspect-corrected accumulation.
std::vector<unsigned> ModelRowsPerLine(uint64_t height, unsigned ys, double per_line);
// The output value of a source pixel (palette sources through lut, the model's palette values).
uint32_t ModelConvert(uint32_t pixel, uint64_t bpp, unsigned depth, const uint32_t* lut);
// The whole expected picture: rows x (width x xs) output values.
std::vector<std::vector<uint32_t>> ModelPicture(const Frame& f, const ModelScaler& s, unsigned depth,
                                                const uint32_t* lut, const std::vector<unsigned>& rows);
