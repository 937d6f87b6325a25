// The complex scalers' pipeline, shared by every family: the input handler that finds a line's
// changed 16-pixel blocks, converts them into ScalerLineCache and marks what must be redrawn in
// ScalerChangeMap, and the block walk that redraws the marked blocks one source line behind
// (the line below must have arrived first), through a kernel given as a template argument.
//
// A line whose width is not a multiple of 16 ends in a partial block, handled as the others:
// compared exactly to its last byte, converted, cached, marked and drawn.
//
// A kernel is a class with
//   static void Pixel(Out* row0, Out* row1, Out* row2, const Cell* cell)
// that writes scale output pixels into each row (row2 unused at scale 2) from the cell of the
// source pixel and its neighbours at fixed distances (±1 and ±SCALER_LINE_CACHE_PITCH ± 1).
#pragma once
#include <cstdint>
#include <cstring>

#include "frontend/render.h"
#include "frontend/scalers/pixels.h"
#include "frontend/scalers/scalers.h"

namespace scaler_blocks {

inline constexpr int64_t kPitch = static_cast<int64_t>(SCALER_LINE_CACHE_PITCH);
inline constexpr uint64_t kBlockPixels = 16;

// Pixel types of an output format: the line cache's cell and the (unaligned) output pixel.
template <unsigned kOut> struct Pixels;
template <> struct Pixels<SCALER_OUT_8> { using Cell = uint8_t; using Out = uint8_t; };
template <> struct Pixels<SCALER_OUT_15> { using Cell = uint16_t; using Out = SCALER_Pix16; };
template <> struct Pixels<SCALER_OUT_16> { using Cell = uint16_t; using Out = SCALER_Pix16; };
template <> struct Pixels<SCALER_OUT_32> { using Cell = uint32_t; using Out = SCALER_Pix32; };

// Red-and-blue and green lanes of a blend: the gaps between the fields take the carries.
template <unsigned kOut> struct Lanes;
template <> struct Lanes<SCALER_OUT_15> { static constexpr uint32_t kRedBlue = 0x7c1f, kGreen = 0x03e0; };
template <> struct Lanes<SCALER_OUT_16> { static constexpr uint32_t kRedBlue = 0xf81f, kGreen = 0x07e0; };
template <> struct Lanes<SCALER_OUT_32> { static constexpr uint32_t kRedBlue = 0xff00ff, kGreen = 0xff00; };

template <typename Cell>
inline Cell* LineCache() {
    return reinterpret_cast<Cell*>(RENDER_FrameCache + SCALER_LINE_CACHE_OFFSET);
}

// Blocks of a line, the partial one included, and the pixels of block b.
inline uint64_t BlocksOf(uint64_t width) { return (width + kBlockPixels - 1) / kBlockPixels; }
inline uint64_t BlockLength(uint64_t width, uint64_t b) {
    const uint64_t left = width - b * kBlockPixels;
    return left < kBlockPixels ? left : kBlockPixels;
}

template <unsigned kScale, unsigned kOut, bool kAspect, class Kernel>
inline void DrawRow(uint64_t w, uint8_t* out, uint64_t pitch) {
    using Cell = typename Pixels<kOut>::Cell;
    using Out = typename Pixels<kOut>::Out;
    constexpr uint64_t kStageRowBytes = SCALER_WRITE_CACHE_PIXELS * sizeof(Out);
    const uint64_t width = render_state.src.width;
    const uint64_t blocks = BlocksOf(width);
    uint8_t* map = ScalerChangeMap[w];
    const Cell* row = LineCache<Cell>() + w * SCALER_LINE_CACHE_PITCH + 1;
    Out* const o0 = reinterpret_cast<Out*>(out);
    Out* const o1 = reinterpret_cast<Out*>(out + pitch);
    Out* const o2 = reinterpret_cast<Out*>(out + 2 * pitch);
    for (uint64_t b = 0; b < blocks; ++b) {
        const uint8_t code = map[b + 1];
        if (!code) continue;
        map[b + 1] = 0;
        const uint64_t x0 = b * kBlockPixels, len = BlockLength(width, b);
        const uint64_t ox = x0 * kScale;
        if (code & 4) {
            if constexpr (kAspect) {
                for (uint64_t i = 0; i < len; ++i) {
                    const uint64_t o = ox + i * kScale;
                    Kernel::Pixel(o0 + o, o1 + o, o2 + o, row + x0 + i);
                }
            } else {
                // Lower rows go through the write cache, so the surface sees each row in order.
                Out* s1 = reinterpret_cast<Out*>(ScalerWriteCache);
                Out* s2 = reinterpret_cast<Out*>(ScalerWriteCache + kStageRowBytes);
                for (uint64_t i = 0; i < len; ++i) {
                    const uint64_t o = i * kScale;
                    Kernel::Pixel(o0 + ox + o, s1 + o, s2 + o, row + x0 + i);
                }
                const uint64_t bytes = len * kScale * sizeof(Out);
                memcpy(o1 + ox, s1, bytes);
                if constexpr (kScale == 3) memcpy(o2 + ox, s2, bytes);
            }
            continue;
        }
        if (code & 1) Kernel::Pixel(o0 + ox, o1 + ox, o2 + ox, row + x0);
        if ((code & 2) && len == kBlockPixels) {
            const uint64_t o = ox + (kBlockPixels - 1) * kScale;
            Kernel::Pixel(o0 + o, o1 + o, o2 + o, row + x0 + kBlockPixels - 1);
        }
    }
}

// The block walk: draws source line outLine - kBelow (map and cache row outLine - kBelow + 1)
// once the kBelow lines below it have arrived, and after the last input line the lines still
// waiting, since no line below them is coming.
template <unsigned kScale, unsigned kOut, bool kAspect, class Kernel, uint64_t kBelow = 1>
void BlockWalk() {
    using Out = typename Pixels<kOut>::Out;
    RenderState& rs = render_state;
    for (;;) {
        const uint64_t w = rs.scale.outLine;
        if (w >= kBelow) {
            const uint64_t row = w - kBelow + 1;
            const uint64_t n = kAspect ? RENDER_AspectTable[w] : kScale;
            uint8_t* const out = rs.scale.outWrite;
            const uint64_t pitch = rs.scale.outPitch;
            const bool changed = ScalerChangeMap[row][0] != 0;
            if (changed) {
                ScalerChangeMap[row][0] = 0;
                DrawRow<kScale, kOut, kAspect, Kernel>(row, out, pitch);
                if constexpr (kAspect) {
                    const uint8_t* last = out + (kScale - 1) * pitch;
                    const uint64_t bytes = rs.src.width * kScale * sizeof(Out);
                    for (uint64_t r = kScale; r < n; ++r) memcpy(out + r * pitch, last, bytes);
                }
            }
            SCALER_AppendRun(changed, n);
            rs.scale.outWrite = out + n * pitch;
        }
        const uint64_t next = ++rs.scale.outLine;
        if (next < rs.scale.inHeight || next >= rs.scale.inHeight + kBelow) return;
    }
}

// Marks block b of source line y changed: the block in lines y - 1, y and y + 1 redraws whole,
// its neighbours' facing pixels too.
inline void MarkBlock(uint64_t y, uint64_t b) {
    for (uint64_t m = y; m < y + 3; ++m) {
        uint8_t* row = ScalerChangeMap[m];
        row[b] |= 2;
        row[b + 1] |= 4;
        row[b + 2] |= 1;
    }
}

// The first pixel of the block that differs from the frame cache, compared a word at a time and
// the partial block's tail byte-exactly; len when none does.
template <typename Src>
inline uint64_t FirstChange(const uint8_t* src, const uint8_t* cache, uint64_t len) {
    constexpr uint64_t kWordPixels = 8 / sizeof(Src);
    uint64_t i = 0;
    for (; i + kWordPixels <= len; i += kWordPixels) {
        uint64_t a, c;
        memcpy(&a, src + i * sizeof(Src), 8);
        memcpy(&c, cache + i * sizeof(Src), 8);
        if (a != c) return i;
    }
    if (i < len && memcmp(src + i * sizeof(Src), cache + i * sizeof(Src), (len - i) * sizeof(Src)) != 0) return i;
    return len;
}

// The palette-change rows compare looked-up colours with the line cache instead.
template <unsigned kOut, typename Cell>
inline uint64_t FirstColourChange(const uint8_t* src, const Cell* cells, uint64_t len) {
    for (uint64_t i = 0; i < len; ++i)
        if (static_cast<Cell>(SCALER_ConvertPixel<SCALER_IN_8, kOut>(src[i])) != cells[i]) return i;
    return len;
}

template <unsigned kIn> struct SourcePixel { using T = uint16_t; };
template <> struct SourcePixel<SCALER_IN_8> { using T = uint8_t; };
template <> struct SourcePixel<SCALER_IN_8_PAL> { using T = uint8_t; };
template <> struct SourcePixel<SCALER_IN_32> { using T = uint32_t; };

template <unsigned kIn, unsigned kOut>
void InputLine(const void* line) {
    using Src = typename SourcePixel<kIn>::T;
    using Cell = typename Pixels<kOut>::Cell;
    constexpr bool kByColour = kIn == SCALER_IN_8_PAL && kOut != SCALER_OUT_8;
    RenderState& rs = render_state;
    uint8_t* const cache = SCALER_TakeCacheLine();
    if (!cache) return;
    const uint64_t y = rs.scale.inLine;
    if (line) {
        const auto* src = static_cast<const uint8_t*>(line);
        const uint64_t width = rs.src.width, blocks = BlocksOf(width);
        Cell* cells = LineCache<Cell>() + (y + 1) * SCALER_LINE_CACHE_PITCH + 1;
        bool changed = false;
        for (uint64_t b = 0; b < blocks; ++b) {
            const uint64_t x0 = b * kBlockPixels, len = BlockLength(width, b);
            const uint8_t* s = src + x0 * sizeof(Src);
            uint8_t* c = cache + x0 * sizeof(Src);
            const uint64_t first = kByColour ? FirstColourChange<kOut>(s, cells + x0, len) : FirstChange<Src>(s, c, len);
            if (first == len) continue;
            for (uint64_t i = first; i < len; ++i) {
                Src p;
                memcpy(&p, s + i * sizeof(Src), sizeof(Src));
                cells[x0 + i] = static_cast<Cell>(SCALER_ConvertPixel<kIn, kOut>(p));
            }
            memcpy(c + first * sizeof(Src), s + first * sizeof(Src), (len - first) * sizeof(Src));
            MarkBlock(y, b);
            changed = true;
        }
        if (changed)
            for (uint64_t m = y; m < y + 3; ++m) ScalerChangeMap[m][0] = 1;
    }
    rs.scale.inLine = y + 1;
    rs.scale.blockHandler();
}

}  // namespace scaler_blocks
