// What every machine shares with the 6845 adapters: the CGA-compatible addressing that the
// text and the 1- and 2-bit fetchers read (four 8 KB banks of video memory), and the status
// port of CGA, Tandy and PCjr. The 6845 registers, the Hercules, CGA, Tandy and PCjr mode ports
// and their fonts come with those adapters.
#include <cstring>

#include "chipset/ports.h"
#include "machine/runloop.h"
#include "video/vga.h"

void VGA_SetupOtherAdapters() {
    VGA_AdapterState& a = VGA_Adapter;
    a.tandy = {};
    a.attr.displayOff = 0;
    a.regs.bytePanning = 0;
    a.tandy.drawBase = a.tandy.memBase = a.mem.base;
    a.tandy.addressMask = 0x1FFF;
    a.tandy.lineMask = 3;
    a.tandy.lineShift = 13;
    if (machine_kind == MK_CGA || machine_kind == MK_TANDY || machine_kind == MK_PCJR)
        IO_SetReadProcs(0x3DA, VGA_ReadInputStatus1, IO_WIDTH_BYTE);
}
