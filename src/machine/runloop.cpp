// Run loop and cycle control.
#include "machine/runloop.h"

int32_t machine_kind = MK_VGA;
int32_t svga_card = CARD_NONE;
