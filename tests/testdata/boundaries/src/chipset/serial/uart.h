#include "doskernel/dos_devices.h"
#include "doskernel/dos_files.h"
#include "SDL/SDL_mutex.h"
