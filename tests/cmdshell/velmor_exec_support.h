// Starting the built program from a forked test process.
#pragma once
#include <sys/types.h>

#include <string>
#include <vector>

// Replaces the calling (forked) process by velmor with these arguments and this environment,
// to which a sanitizer build's settings are added, so its reports fail the test too. Ends the
// process with 127 when velmor cannot start.
[[noreturn]] void ExecVelmor(const std::vector<std::string>& args, std::vector<std::string> env);

// Waits for a forked velmor; false (after killing it) when it has not ended within the time.
// code receives its exit status, -1 when it did not exit normally.
bool WaitVelmor(pid_t pid, int seconds, int* code);
