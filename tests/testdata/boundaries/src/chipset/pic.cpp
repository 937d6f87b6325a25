#include "doskernel/dos_devices.h"
#include "chipset/pic.h"
