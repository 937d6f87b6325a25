// The machine's run while there is no command shell: the guest idles with interrupts off in a
// jump to itself, so the run loop keeps the window up and pumps its events until a quit request
// (the window's close, Ctrl-C, SIGTERM, the shutdown hot key) ends the program.
#pragma once

void MACHINE_RunIdleGuest();
