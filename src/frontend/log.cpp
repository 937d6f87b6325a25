// The program's one log line.
#include "frontend/log.h"

#include <cstdarg>
#include <cstdio>

namespace {
constexpr size_t kLogBuffer = 512;   // the text, its line end and the terminator
}

// A longer text is cut so that its line end still fits: 510 characters, "\n", terminator.
void GFX_PrintLog(const char* format, ...) {
    char buf[kLogBuffer];
    va_list ap;
    va_start(ap, format);
    const int n = vsnprintf(buf, kLogBuffer - 1, format, ap);
    va_end(ap);
    size_t len = n < 0 ? 0 : static_cast<size_t>(n);
    if (len > kLogBuffer - 2) len = kLogBuffer - 2;
    buf[len] = '\n';
    buf[len + 1] = '\0';
    fputs(buf, stdout);
    fflush(stdout);
}
