// Reading a captured .wav: its header fields and what its left channel sounds like.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct WaveFile {
    uint32_t riff_size = 0, rate = 0, byte_rate = 0, data_size = 0;
    std::vector<int16_t> left;   // the left samples of every frame
    bool ok = false;
};

WaveFile WAVE_Read(const std::string& path);
// A wave capture of the mix into dir (the machine's capture directory) while emulated time runs
// for ms milliseconds.
WaveFile WAVE_Record(const std::string& dir, double ms);
// Frequency from the rising zero crossings between the first and the last one, in Hz.
double WAVE_Frequency(const std::vector<int16_t>& samples, uint32_t rate);
// The largest absolute sample.
int WAVE_Peak(const std::vector<int16_t>& samples);
