// The card bridge's console trace switch, set by main from the command line.
#pragma once
#include <cstdint>

// Non-zero: the bridge and the port and memory diversion print their trace lines to stdout.
extern int32_t zeldbg;
