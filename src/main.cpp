// Program entry: everything happens in the library, so the tests link the same start-up.
#include "machine/startup.h"

namespace {

// The libraries' and the program's static set-up takes a noticeable part of a second; a quit
// signal in that time must take the quit path too, so the handlers come before all of it.
void CatchQuitSignalsFirst(int, char**, char**) { STARTUP_CatchQuitSignals(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const catch_quit_signals_first)(int, char**, char**) =
    CatchQuitSignalsFirst;

}  // namespace

int main(int argc, char** argv, char** envp) { return VELMOR_Main(argc, argv, envp); }
