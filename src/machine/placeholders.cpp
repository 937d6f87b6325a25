// Bodies of the entry points listed in placeholders.h: each does nothing until its module exists.
#include "machine/placeholders.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <strings.h>

#include "machine/cmdargs.h"
#include "machine/host.h"

void GFX_Create(Section*) {}
void MAPPER_Create(Section*) {}
void GFX_ToggleFullscreen() {}
void MAPPER_Setup() {}
void MAPPER_RunEditor() {}
void MAPPER_RegisterHotkey(MAPPER_HotkeyHandler, int, int, const char*, const char*) {}
void CAPTURE_Create(Section*) {}
void CALLBACK_Create(Section*) {}
void PROGRAMS_Create(Section*) {}
void TIMER_Create(Section*) {}
void CMOS_Create(Section*) {}
void RENDER_Create(Section*) {}
void CPU_Create(Section*) {}
void CPU_EnterInterrupt(uint32_t, uint32_t, uint32_t) {}
int32_t CoreNormal_TrapRun() { return 0; }
int32_t CoreNormal_Run() { return 0; }
int32_t CoreSimple_Run() { return 0; }
void FPU_Create(Section*) {}
void DMA_Create(Section*) {}
void VGA_StartAdapter(Section*) {}
void KEYBOARD_Create(Section*) {}
void MIXER_Create(Section*) {}
void MIDI_Create(Section*) {}
void MPU401_Create(Section*) {}
void SBLASTER_Create(Section*) {}
void GUS_Create(Section*) {}
void PCSPEAKER_Create(Section*) {}
void TANDYSOUND_Create(Section*) {}
void DISNEY_Create(Section*) {}
void BIOS_Create(Section*) {}
void INT10_StartVideoBios(Section*) {}
void MOUSE_Create(Section*) {}
void JOYSTICK_Create(Section*) {}
void SERIALPORTS_Create(Section*) {}
void DOS_Create(Section*) {}
void XMS_Create(Section*) {}
void EMS_Create(Section*) {}
void KEYBLAYOUT_Create(Section*) {}
void MSCDEX_Create(Section*) {}
void DRIVES_Create(Section*) {}
void CDIMAGE_Create(Section*) {}
void AUTOEXEC_Create(Section*) {}
void SHELL_Start() {}
void CALLBACK_RunRealInt(uint8_t) {}

__attribute__((weak)) void FatalExit(const char* format, ...) {
    static char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text) - 1, format, args);
    va_end(args);
    size_t n = 0;
    while (text[n]) ++n;
    text[n] = '\n';
    text[n + 1] = '\0';
    throw static_cast<const char*>(text);
}

__attribute__((weak)) void ToUpperInPlace(std::string& s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

__attribute__((weak)) void ToLowerInPlace(std::string& s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

__attribute__((weak)) void HOST_ExpandHome(std::string& path) {
    if (path.empty() || path[0] != '~' || (path.size() > 1 && path[1] != '/')) return;
    if (const char* home = std::getenv("HOME")) path = home + path.substr(1);
}

__attribute__((weak)) bool CmdArgs::ValueAfter(const char* sw, std::string& out, bool remove) {
    for (auto it = args_.begin(); it != args_.end(); ++it) {
        if (strcasecmp(it->c_str(), sw) != 0) continue;
        const auto value = std::next(it);
        if (value == args_.end()) return false;
        out = *value;
        if (remove) {
            args_.erase(value);
            args_.erase(it);
        }
        return true;
    }
    return false;
}
