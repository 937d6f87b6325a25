// The shell tests run on the kernel tests' machine (CON on handles 0-2, keys served from the BIOS
// keyboard buffer); its helper is built into this test program as well.
#include "doskernel/kernel_support.cpp"
