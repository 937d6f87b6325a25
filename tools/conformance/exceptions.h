// The conformance cases where the emulator deliberately differs from the recorded CPU.
#pragma once
#include <string>

// The reason a case is excepted, or null when it must pass.
const char* CONFORMANCE_Excepted(const std::string& stem, int index);
