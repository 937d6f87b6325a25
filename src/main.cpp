// Program entry: everything happens in the library, so the tests link the same start-up.
#include "machine/startup.h"

int main(int argc, char** argv, char** envp) { return VELMOR_Main(argc, argv, envp); }
