// Running the built velmor on a DOS program with SDL's disk audio driver paced like a sound card.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "machine/config_support.h"

// Runs velmor on the program (a path under root) with the further arguments, HOME in root's
// "home"; expects it to end with code 0 within 60 s. The left channel of the 16-bit stereo
// 44100 Hz audio it sent to the host.
std::vector<int16_t> HOST_PlayedLeft(const ScratchDir& root, const std::string& program,
                                     const std::vector<std::string>& args);
