// The small built-in programs on Z:: MEM (free memory of each kind), LOADFIX (a block owned by
// 0040h low in memory, so that a program loads above the first 64 KB), RESCAN (empties the
// current drive's directory cache) and INTRO (help pages for new users).
#pragma once

class Program;

void MEM_Make(Program** out);
void LOADFIX_Make(Program** out);
void RESCAN_Make(Program** out);
void INTRO_Make(Program** out);
