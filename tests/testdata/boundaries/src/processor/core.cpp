#include "processor/cpu.h"
  #  include <SDL.h>
