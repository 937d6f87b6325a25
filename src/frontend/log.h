#pragma once
// The program's one log line: printf-style, at most 510 characters plus a line end, to stdout.
void GFX_PrintLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
