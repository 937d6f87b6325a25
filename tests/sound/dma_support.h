// Programming the 8237 through its ports as DOS software does: a single-cycle or auto-init
// transfer on an 8-bit channel (0-3) or a 16-bit one (4-7), left unmasked.
#pragma once
#include <cstdint>

// bytes from phys; to_guest for a device-to-memory transfer.
void Program8(unsigned ch, uint32_t phys, uint32_t bytes, bool autoinit, bool to_guest = false);
// words from phys (even, inside one 128 KB page).
void Program16(unsigned ch, uint32_t phys, uint32_t words, bool autoinit);
