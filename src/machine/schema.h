// The settings schema: every configuration section after "sdl", with keys, defaults, allowed
// values, help texts and init functions, the "autoexec" lines, and the start function.
#pragma once
class Config;

// Creation order is the order of a written file, of initialisation, and (reversed) of teardown.
// Nothing runs here; main later runs the init functions section by section.
void MACHINE_DefineSettings(Config* config);
