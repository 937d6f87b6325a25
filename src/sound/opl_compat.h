// The compat OPL emulator: a floating-point model of the OPL2 and the OPL3, built twice from one
// source. Each build keeps its one chip in static state, so at most one handler of each build
// lives at a time.
#pragma once
#include <memory>

#include "sound/adlib.h"

// An OPL2 handler when opl2 is true, else an OPL3 handler.
std::unique_ptr<Adlib::Handler> OPL_CreateCompat(bool opl2);
