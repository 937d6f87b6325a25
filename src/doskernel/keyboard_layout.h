// Keyboard layouts: KL files, KCF libraries (keyboard.sys, keybrd2.sys, keybrd3.sys and three
// built-in ones) turned into a translation state that sees every scan code before the BIOS, the
// code-page fonts that a layout selects, and the KEYB program. Every offset and count read from
// a file is checked against the bytes read: a bad file gives 2 (layout) or 4 (code page) and the
// current layout stays. Emulation thread only.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class Program;
class Section;

// Error codes of loads and switches.
enum : int {
    KEYB_OK = 0, KEYB_FILE_NOT_FOUND = 1, KEYB_INVALID_FILE = 2, KEYB_LAYOUT_NOT_FOUND = 3,
    KEYB_INVALID_CPFILE = 4, KEYB_NO_LAYOUT = 255,
};

void KEYBLAYOUT_Create(Section* sec);
// True when the layout handled the key completely (the BIOS then does nothing more with it).
bool KEYBLAYOUT_TranslateKey(uint8_t scan_code, uint8_t flags1, uint8_t flags2, uint8_t flags3);
int KEYBLAYOUT_Load(const char* name, int32_t codepage, const char* cpfile);
int KEYBLAYOUT_Switch(const char* name, int32_t& codepage);
// The current layout's name, or null without an active foreign layout.
const char* KEYBLAYOUT_CurrentName();
// Code-page fonts from a CPI or CPX file ("auto": the file for the code page; "none": nothing).
int KEYBLAYOUT_LoadCodePage(const char* file, int32_t codepage);
// The ROM fonts back in every video mode, the ROM's checksum corrected and, in a text mode on
// EGA or VGA, the adapter's font reloaded.
void KEYBLAYOUT_RestoreFonts();

// A file for the layout code: a DOS path on a drive mounted from a host directory, else a bare
// name (no '/', no "..") that is a regular file in the host's working directory. Null otherwise.
FILE* KEYBLAYOUT_OpenFile(const char* name);

void KEYB_Make(Program** out);
