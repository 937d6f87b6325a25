/*
 * Defines the trace switch; it starts at zero, so tracing is off.
 */
#include "bridge/zeldbg.h"

int32_t zeldbg = 0;
