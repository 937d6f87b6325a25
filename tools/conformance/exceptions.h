// The conformance cases where the emulator deliberately differs from the recorded CPU.
#pragma once
#include <string>

// The reason a case is excepted, or null when it must pass. The table lists cases of the
// recorded 286 set; recordings of other CPUs have no exceptions yet.
const char* CONFORMANCE_Excepted(bool cpu286, const std::string& stem, int index);
