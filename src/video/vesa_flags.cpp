/*
 * Defines the two VESA switches, both off at program start.
 */
#include "video/vesa_flags.h"

bool vesa_no_lfb = false;
bool vesa_old_vbe = false;
