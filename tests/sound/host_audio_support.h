// Running the built velmor with SDL's disk audio driver and reading what it sent to the host.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class ScratchDir;

// Runs velmor in root's directory with these arguments, HOME at root/home and SDL's disk audio
// driver writing raw, paced as a sound card takes its blocks (1024 frames at 44100 Hz every
// 23 ms); false when it has not ended within 60 s. code receives its exit status.
bool HOST_RunVelmor(const ScratchDir& root, const std::vector<std::string>& args, const std::string& raw, int* code);
// A whole host file, empty when it cannot be read.
std::string HOST_FileText(const std::string& path);
// The left samples of 16-bit stereo host audio from the first to the last louder than 2000;
// empty without any.
std::vector<int16_t> HOST_Tone(const std::string& bytes);
