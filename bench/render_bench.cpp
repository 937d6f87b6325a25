// Render stage benchmark: the per-frame cost of a 640x480 8-bit source drawn into a 32-bit
// software surface in memory, for a frame identical to the last one and for a frame in which
// every line changed.
//
//     build/bench/velmor-render-bench [FRAMES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "frontend/render.h"
#include "machine/builder.h"

namespace {

constexpr uint64_t kWidth = 640, kHeight = 480;

std::vector<uint32_t> surface;
uint64_t surface_width = 0;

GFX_OutputFlags Pick(GFX_OutputFlags flags) {
    if (flags & GFX_Out32) flags &= ~(GFX_Out8 | GFX_Out15 | GFX_Out16);
    return flags | GFX_SoftSurface;
}
GFX_OutputFlags Open(uint64_t width, uint64_t height, GFX_OutputFlags, GFX_OutputCallback, double, double) {
    surface.assign(width * height, 0);
    surface_width = width;
    return GFX_Out32;
}
bool Begin(uint8_t** pixels, uint64_t* pitch) {
    *pixels = reinterpret_cast<uint8_t*>(surface.data());
    *pitch = surface_width * 4;
    return true;
}
uint64_t pushed_rows = 0;
void Finish(const uint16_t* runs) {
    if (!runs) return;
    for (uint64_t i = 1; i <= ChangedLineRuns.count; i += 2) pushed_rows += runs[i];
}
void LoadPalette(uint64_t, uint64_t, const uint8_t*) {}
uint32_t MapColour(uint8_t r, uint8_t g, uint8_t b) { return static_cast<uint32_t>(r) << 16 | g << 8 | b; }
constexpr RENDER_OutputOps kMemoryOutput = {&Pick, &Open, &Begin, &Finish, &LoadPalette, &MapColour};

using Frame = std::vector<std::vector<uint8_t>>;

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

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? atoi(argv[1]) : 2000;
    if (count <= 0) {
        fprintf(stderr, "usage: %s [FRAMES]\n", argv[0]);
        return 2;
    }
    auto machine = MACHINE_Build("[render]\nscaler=none\nframeskip=0\n");
    RENDER_SetOutput(&kMemoryOutput);
    for (int i = 0; i < 256; ++i)
        RENDER_SetPaletteEntry(static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                               static_cast<uint8_t>(i * 7));
    RENDER_SetSourceFormat(kWidth, kHeight, 8, 70.0f, 1.0, false, false);

    const Frame a = RandomFrame(1), b = RandomFrame(2);
    Draw(a);   // the first frame redraws everything
    pushed_rows = 0;
    const double unchanged = TimePerFrame({&a}, count);
    const uint64_t unchanged_rows = pushed_rows;
    pushed_rows = 0;
    const double changed = TimePerFrame({&b, &a}, count);
    const uint64_t changed_rows = pushed_rows;

    printf("640x480 8-bit source, 32-bit software surface, %d frames each\n", count);
    printf("unchanged frame:     %9.1f us per frame (%llu rows pushed)\n", unchanged / 1000.0,
           static_cast<unsigned long long>(unchanged_rows));
    printf("fully changed frame: %9.1f us per frame (%llu rows pushed, %.2f ns per pixel)\n", changed / 1000.0,
           static_cast<unsigned long long>(changed_rows), changed / (kWidth * kHeight));
    RENDER_SetOutput(nullptr);
    return unchanged_rows == 0 && changed_rows == kHeight * static_cast<uint64_t>(count) ? 0 : 1;
}
