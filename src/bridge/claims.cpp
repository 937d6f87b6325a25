/*
 * Defines both claim tables, zeroed at start so nothing is claimed.
 */
#include "bridge/claims.h"

uint8_t io[ZEL_PORT_BLOCKS];
uint8_t memres[ZEL_PAGE_ENTRIES];
