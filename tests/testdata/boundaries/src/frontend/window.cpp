#include <SDL.h>
#include "SDL_thread.h"
