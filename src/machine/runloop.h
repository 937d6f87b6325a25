// The run loop: the only place guest code executes. Host code calls MACHINE_Run, which repeats
// the loop function until it returns non-zero; runs nest (a callback may run guest code again).
// One pass services the event queue, runs one core slice and dispatches the callback the core
// met; at the end of each emulated millisecond it pumps host events and starts the next one,
// and once the granted milliseconds are done it synchronises with the host clock.
#pragma once
#include <cstdint>
class Section;

enum MachineKind : int32_t { MK_HERCULES = 0, MK_CGA = 1, MK_TANDY = 2, MK_PCJR = 3, MK_EGA = 4, MK_VGA = 5 };
enum SvgaCard : int32_t { CARD_NONE = 0, CARD_S3 = 1, CARD_ET4000 = 2, CARD_ET3000 = 3, CARD_PARADISE = 4 };
extern int32_t machine_kind;
extern int32_t svga_card;
