// Starting the built program from a forked test process.
#pragma once
#include <string>
#include <vector>

// Replaces the calling (forked) process by velmor with these arguments and this environment,
// to which a sanitizer build's settings are added, so its reports fail the test too. Ends the
// process with 127 when velmor cannot start.
[[noreturn]] void ExecVelmor(const std::vector<std::string>& args, std::vector<std::string> env);
