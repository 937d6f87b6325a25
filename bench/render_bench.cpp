// Render stage benchmark: the per-frame cost of a 640x480 8-bit source drawn into a 32-bit
// software surface in memory (for hq2x and hq3x also a 16-bit one), through the 1x1 Normal
// scaler, Normal2x and the complex scalers,
// for a frame identical to the last one and for frames in which every line changed: two random
// frames, and a test picture alternating with itself moved by one pixel (real-picture patterns,
// every block changed).
//
//     build/bench/velmor-render-bench [FRAMES [SCALER]]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "frontend/render.h"
#include "machine/builder.h"

namespace {

constexpr uint64_t kWidth = 640, kHeight = 480;

std::vector<uint8_t> surface;
uint64_t surface_width = 0, surface_bytes = 4;   // 4: 32-bit surface, 2: 16-bit

GFX_OutputFlags Pick(GFX_OutputFlags flags) {
    const GFX_OutputFlags depth = surface_bytes == 4 ? GFX_Out32 : GFX_Out16;
    if (flags & depth) flags &= ~((GFX_Out8 | GFX_Out15 | GFX_Out16 | GFX_Out32) & ~depth);
    return flags | GFX_SoftSurface;
}
GFX_OutputFlags Open(uint64_t width, uint64_t height, GFX_OutputFlags, GFX_OutputCallback, double, double) {
    surface.assign(width * height * surface_bytes, 0);
    surface_width = width;
    return surface_bytes == 4 ? GFX_Out32 : GFX_Out16;
}
bool Begin(uint8_t** pixels, uint64_t* pitch) {
    *pixels = surface.data();
    *pitch = surface_width * surface_bytes;
    return true;
}
uint64_t pushed_rows = 0;
void Finish(const uint16_t* runs) {
    if (!runs) return;
    for (uint64_t i = 1; i <= ChangedLineRuns.count; i += 2) pushed_rows += runs[i];
}
void LoadPalette(uint64_t, uint64_t, const uint8_t*) {}
uint32_t MapColour(uint8_t r, uint8_t g, uint8_t b) {
    if (surface_bytes == 2) return static_cast<uint32_t>(r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
    return static_cast<uint32_t>(r) << 16 | g << 8 | b;
}
constexpr RENDER_OutputOps kMemoryOutput = {&Pick, &Open, &Begin, &Finish, &LoadPalette, &MapColour};

using Frame = std::vector<std::vector<uint8_t>>;

// Bands, a checkerboard, diagonals and flat areas: the neighbourhoods of a real picture.
Frame TestPicture(uint64_t shift) {
    Frame f(kHeight, std::vector<uint8_t>(kWidth));
    for (uint64_t y = 0; y < kHeight; ++y) {
        for (uint64_t x = 0; x < kWidth; ++x) {
            const uint64_t sx = x + shift;
            uint8_t px = static_cast<uint8_t>(y / 30);
            if (sx % 160 < 40) px = static_cast<uint8_t>(((sx / 8) ^ (y / 8)) & 1 ? 15 : 0);
            else if ((sx + y) % 24 == 0 || (sx + 2 * y) % 37 == 0) px = 40;
            else if (sx % 160 > 120) px = static_cast<uint8_t>(64 + sx % 32);
            f[y][x] = px;
        }
    }
    return f;
}

Frame RandomFrame(uint32_t seed) {
    std::mt19937 rng(seed);
    Frame f(kHeight, std::vector<uint8_t>(kWidth));
    for (auto& line : f)
        for (auto& px : line) px = static_cast<uint8_t>(rng());
    return f;
}

void Draw(const Frame& f) {
    if (!RENDER_BeginFrame()) return;
    for (const auto& line : f) RENDER_LineHook(line.data());
    RENDER_FinishFrame(false);
}

// Nanoseconds per frame over the given frames, drawn in turn.
double TimePerFrame(const std::vector<const Frame*>& frames, int count) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) Draw(*frames[i % frames.size()]);
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::nano>(end - start).count() / count;
}

struct Scaler {
    const char* type;
    bool doubled;     // the source is doubled both ways, so the scaler applies
    bool also16 = false;   // timed on a 16-bit surface too
};
constexpr Scaler kScalers[] = {{"none", false},        {"normal2x", true},    {"advmame2x", true},
                               {"advmame3x", true},    {"advinterp2x", true}, {"advinterp3x", true},
                               {"hq2x", true, true},   {"hq3x", true, true},  {"2xsai", true},
                               {"super2xsai", true},   {"supereagle", true}};

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? atoi(argv[1]) : 2000;
    if (count <= 0) {
        fprintf(stderr, "usage: %s [FRAMES [SCALER]]\n", argv[0]);
        return 2;
    }
    const Frame a = RandomFrame(1), b = RandomFrame(2), p = TestPicture(0), q = TestPicture(1);
    printf("640x480 8-bit source, software surface; %d unchanged frames, %d changed (Normal 1x1: %d)\n",
           count, std::max(count / 10, 10), count);
    printf("%-12s %6s %14s %18s %18s\n", "scaler", "bits", "unchanged us", "picture moved ms", "random ms");
    bool ok = true;
    for (const Scaler& s : kScalers) {
        for (uint64_t bytes : {uint64_t{4}, uint64_t{2}}) {
            if ((bytes == 2 && !s.also16) || (argc > 2 && std::string(argv[2]) != s.type)) continue;
            surface_bytes = bytes;
            auto machine = MACHINE_Build(std::string("[render]\nscaler=") + s.type + "\nframeskip=0\n");
            RENDER_SetOutput(&kMemoryOutput);
            for (int i = 0; i < 256; ++i)
                RENDER_SetPaletteEntry(static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                       static_cast<uint8_t>(i * 7));
            RENDER_SetSourceFormat(kWidth, kHeight, 8, 70.0f, 1.0, s.doubled, s.doubled);
            const uint64_t out_height = surface.size() / (surface_width * surface_bytes);
            const int changed_count = std::string(s.type) == "none" ? count : std::max(count / 10, 10);

            Draw(a);   // the first frame redraws everything
            pushed_rows = 0;
            const double unchanged = TimePerFrame({&a}, count);
            ok &= pushed_rows == 0;
            pushed_rows = 0;
            const double moved = TimePerFrame({&p, &q}, changed_count);
            ok &= pushed_rows == out_height * static_cast<uint64_t>(changed_count);
            pushed_rows = 0;
            const double random = TimePerFrame({&b, &a}, changed_count);
            ok &= pushed_rows == out_height * static_cast<uint64_t>(changed_count);
            printf("%-12s %6u %14.1f %18.3f %18.3f\n", s.type, static_cast<unsigned>(bytes * 8), unchanged / 1000.0,
                   moved / 1e6, random / 1e6);
            RENDER_SetOutput(nullptr);
        }
    }
    return ok ? 0 : 1;
}
