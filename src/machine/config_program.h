// CONFIG.COM: reads and changes the running configuration from the guest side, writes the
// configuration or language file into the user's configuration directory, and switches secure
// mode on. Its return code is 0 when it did what was asked and 1 otherwise.
#pragma once

class Program;

void PROGRAMS_MakeCONFIG(Program** out);
void CONFIG_RegisterMessages();
