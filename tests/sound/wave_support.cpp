/*
 * Reads a captured .wav into a WaveFile and measures its samples. WAVE_Record toggles a capture
 * on, lets emulated time pass, toggles it off and then passes the file it finds to WAVE_Read; the
 * frequency and peak functions work on the left channel that comes back. A file without the
 * expected header gives ok false and no samples.
 */
#include "sound/wave_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <filesystem>

#include "chipset/device_support.h"
#include "machine/config_support.h"
#include "sound/capture.h"

namespace {
uint32_t Le32(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
                                 static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24);
}
}   // namespace

WaveFile WAVE_Read(const std::string& path) {
    WaveFile w;
    const std::string s = ScratchDir::Read(path);
    if (s.size() < 44 || s.compare(0, 4, "RIFF") != 0 || s.compare(8, 8, "WAVEfmt ") != 0) return w;
    w.riff_size = Le32(s, 4);
    w.rate = Le32(s, 24);
    w.byte_rate = Le32(s, 28);
    w.data_size = Le32(s, 40);
    for (size_t at = 44; at + 4 <= s.size(); at += 4)
        w.left.push_back(static_cast<int16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8));
    w.ok = true;
    return w;
}

double WAVE_Frequency(const std::vector<int16_t>& samples, uint32_t rate) {
    // The first crossing only starts the measure, so crossings counts whole periods: crossings at
    // 10, 54 and 98 at 44100 Hz give 2 * 44100 / 88 = 1002.3 Hz. Fewer than two give 0.
    long first = -1, last = -1, crossings = 0;
    for (size_t i = 1; i < samples.size(); ++i) {
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (first < 0) first = static_cast<long>(i);
            else ++crossings;
            last = static_cast<long>(i);
        }
    }
    if (crossings == 0) return 0.0;
    return static_cast<double>(crossings) * rate / static_cast<double>(last - first);
}

int WAVE_Peak(const std::vector<int16_t>& samples) {
    int peak = 0;
    // Widened first, because 32768 does not fit int16_t.
    for (int16_t v : samples) peak = std::max(peak, std::abs(static_cast<int>(v)));
    return peak;
}

WaveFile WAVE_Record(const std::string& dir, double ms) {
    CAPTURE_ToggleWave(true);
    DeviceMachine::Advance(ms);
    CAPTURE_ToggleWave(true);
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".wav") return WAVE_Read(e.path().string());
    return WaveFile{};
}
