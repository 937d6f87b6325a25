// MIXER.COM on Z:: shows and sets the master volume and every channel's volume, in percent or,
// with a leading D, in decibels ("MIXER SB 50", "MIXER MASTER D-6", "MIXER SB 50:100").
#pragma once

class Program;

void MIXER_MakeProgram(Program** out);
// Parses a volume value into left and right; sides the text does not set stay as they were.
void MIXER_ParseVolume(const char* text, float& left, float& right);
