// The built velmor run as a new user runs it, on a DOS program from a mounted host directory,
// with SDL's disk audio driver paced like a sound card, and what it sent to the host's audio.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "machine/config_support.h"

// Copies the guest program (a path under the guest programs' directory) to root/dos/<name>, runs
// velmor on it with these options before it and "-exit" after, and gives its exit code (-1 when
// it did not end in 60 s); the left samples of the 16-bit stereo 44100 Hz host audio go to left.
int HOST_RunDosProgram(const ScratchDir& root, const std::string& guest, const std::string& name,
                       std::vector<int16_t>& left, const std::vector<std::string>& options = {});
// The stretches of samples louder than the threshold, in order, each from its first to its last
// loud sample; a stretch ends where more than gap samples in a row are not loud.
std::vector<std::vector<int16_t>> HOST_LoudStretches(const std::vector<int16_t>& samples, int threshold, size_t gap);
// The pitch the host heard for most of a tone, in Hz at 44100 Hz: the median over its 50 ms
// blocks. When a slow run catches up in a burst, the mixer plays the surplus squeezed into one
// host block, whose pitch then rises for 23 ms; the median leaves such blocks out.
double HOST_ToneFrequency(const std::vector<int16_t>& tone);

// Extra seconds allowed on the length the host hears of a sound: the mixer steers emulated time by
// the host's demand, and a sanitized build, several times slower, falls behind and catches up in
// bursts that shorten or stretch what the host gets.
#ifdef __SANITIZE_ADDRESS__
inline constexpr double HOST_TIMED_SLACK_S = 0.15;
#else
inline constexpr double HOST_TIMED_SLACK_S = 0.0;
#endif
