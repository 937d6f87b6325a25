// The kernel tests' memory drive, built into the shell tests too.
#include "doskernel/memory_drive_support.cpp"
