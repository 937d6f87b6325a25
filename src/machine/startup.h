// Start-up and shutdown of the whole program: command line, configuration, informational
// options, SDL, configuration files, section initialisation, the start function, teardown.
#pragma once

// Installs the quit-signal handlers once; main has it run before any static set-up.
void STARTUP_CatchQuitSignals();

// The program's body; main only forwards to it. Returns the process exit code.
int VELMOR_Main(int argc, char** argv, char** envp);

// The erase options: remove the user configuration file, or the user mapper file, with a warning
// when a velmor.conf in the working directory would override it. Both end the process (code 0).
[[noreturn]] void STARTUP_EraseConfigFile();
[[noreturn]] void STARTUP_EraseMapperFile();

// The text of "-version": a blank line, the name with version and notice, a blank line, four lines.
void STARTUP_PrintVersion();
