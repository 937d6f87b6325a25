// Conversion of a direct-colour source pixel into an output pixel: exact bit placements, no
// rounding and no replication of high bits into the low bits of a wider field. The same format
// in and out is copied unchanged, bits outside the colour fields included. Palette sources go
// through render_state.pal.lut instead; no direct-colour source has an 8-bit output.
#pragma once
#include <cstdint>

#include "frontend/render.h"
#include "frontend/scalers/scalers.h"

// Source lines come from the adapter and output rows from the host, so no alignment is assumed.
typedef uint16_t __attribute__((may_alias, aligned(1))) SCALER_Pix16;
typedef uint32_t __attribute__((may_alias, aligned(1))) SCALER_Pix32;

template <unsigned kIn, unsigned kOut>
constexpr uint32_t SCALER_ConvertRgb(uint32_t s) {
    static_assert(kIn == SCALER_IN_15 || kIn == SCALER_IN_16 || kIn == SCALER_IN_32);
    static_assert(kOut == SCALER_OUT_15 || kOut == SCALER_OUT_16 || kOut == SCALER_OUT_32);
    if constexpr (kIn == SCALER_IN_15) {
        if constexpr (kOut == SCALER_OUT_15) return s;
        if constexpr (kOut == SCALER_OUT_16) return ((s & 0x001F) | ((s & 0xFFE0) << 1)) & 0xFFFF;
        if constexpr (kOut == SCALER_OUT_32) return ((s & 0x7C00) << 9) | ((s & 0x03E0) << 6) | ((s & 0x001F) << 3);
    } else if constexpr (kIn == SCALER_IN_16) {
        if constexpr (kOut == SCALER_OUT_15) return (s & 0x001F) | ((s & 0xFFC0) >> 1);
        if constexpr (kOut == SCALER_OUT_16) return s;
        if constexpr (kOut == SCALER_OUT_32) return ((s & 0xF800) << 8) | ((s & 0x07E0) << 5) | ((s & 0x001F) << 3);
    } else {
        if constexpr (kOut == SCALER_OUT_15) return ((s & 0xF80000) >> 9) | ((s & 0x00F800) >> 6) | ((s & 0x0000F8) >> 3);
        if constexpr (kOut == SCALER_OUT_16) return ((s & 0xF80000) >> 8) | ((s & 0x00FC00) >> 5) | ((s & 0x0000F8) >> 3);
        if constexpr (kOut == SCALER_OUT_32) return s;
    }
}

// A source pixel as the output shows it: palette sources through render_state.pal.lut.
template <unsigned kIn, unsigned kOut>
inline uint32_t SCALER_ConvertPixel(uint32_t s) {
    if constexpr (kIn == SCALER_IN_8 || kIn == SCALER_IN_8_PAL) {
        if constexpr (kOut == SCALER_OUT_8) return s;
        else if constexpr (kOut == SCALER_OUT_32) return render_state.pal.lut.b32[s];
        else return render_state.pal.lut.b16[s];
    } else {
        return SCALER_ConvertRgb<kIn, kOut>(s);
    }
}

// Appends a line's output rows to ChangedLineRuns: to the current run when its kind (even
// unchanged, odd changed) matches, else as a new run.
inline void SCALER_AppendRun(bool changed, uint64_t rows) {
    ChangedLineRunList& runs = ChangedLineRuns;
    if ((runs.count & 1) == static_cast<uint64_t>(changed)) {
        runs.runs[runs.count] = static_cast<uint16_t>(runs.runs[runs.count] + rows);
    } else {
        ++runs.count;
        runs.runs[runs.count] = static_cast<uint16_t>(rows);
    }
}

// The frame-cache line of the next source line, the cache advanced past it; null for a line past
// the frame's last one, which has no cache line and no output rows.
inline uint8_t* SCALER_TakeCacheLine() {
    RenderState& rs = render_state;
    uint8_t* cache = rs.scale.cacheRead;
    if (reinterpret_cast<uintptr_t>(cache) - reinterpret_cast<uintptr_t>(RENDER_FrameCache) >=
        rs.src.height * rs.scale.cachePitch)
        return nullptr;
    rs.scale.cacheRead = cache + rs.scale.cachePitch;
    return cache;
}
