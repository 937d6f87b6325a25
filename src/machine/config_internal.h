// Text helpers shared by the configuration's own files (sections and the file reader).
#pragma once
#include <string>

namespace config_detail {
// Trims space, carriage return, tab, form feed and line feed at both ends; a text made only of
// these is returned unchanged.
std::string TrimBlanks(const std::string& s);
}  // namespace config_detail
