// Conversion of a direct-colour source pixel into an output pixel: exact bit placements, no
// rounding and no replication of high bits into the low bits of a wider field. The same format
// in and out is copied unchanged, bits outside the colour fields included. Palette sources go
// through render_state.pal.lut instead; no direct-colour source has an 8-bit output.
#pragma once
#include <cstdint>

#include "frontend/scalers/scalers.h"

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
