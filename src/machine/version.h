#pragma once
// The version text that names the configuration file, the mapper file and the window title.
#define VELMOR_VERSION "0.74"
