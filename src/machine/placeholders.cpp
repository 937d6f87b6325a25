// Bodies of the entry points listed in placeholders.h: each does nothing until its module exists.
#include "machine/placeholders.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "bios/diskimage.h"
#include "cmdshell/shell.h"
#include "doskernel/dos.h"
#include "doskernel/dos_devices.h"
#include "doskernel/dos_files.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/messages.h"
#include "machine/programs.h"
#include "processor/core_normal.h"
#include "video/vga_state.h"

void CAPTURE_Create(Section*) {}
int32_t CoreSimple_Run() { return CoreNormal_Run(); }
int32_t CorePrefetch_Run() { return CoreNormal_Run(); }
void CoreSimple_Init() {}
void DYNREC_CacheInit(bool) {}
void DYNREC_CacheClose() {}
void CoreDynrec_Init() {}
int32_t CoreDynrec_Run() { return CoreNormal_Run(); }
void FPU_Create(Section*) {}
bool FPU_Present() { return false; }
void FPU_Esc0Reg(uint32_t) {}
void FPU_Esc1Reg(uint32_t) {}
void FPU_Esc2Reg(uint32_t) {}
void FPU_Esc3Reg(uint32_t) {}
void FPU_Esc4Reg(uint32_t) {}
void FPU_Esc5Reg(uint32_t) {}
void FPU_Esc6Reg(uint32_t) {}
void FPU_Esc7Reg(uint32_t) {}
void FPU_Esc0Mem(uint32_t, uint32_t) {}
void FPU_Esc1Mem(uint32_t, uint32_t) {}
void FPU_Esc2Mem(uint32_t, uint32_t) {}
void FPU_Esc3Mem(uint32_t, uint32_t) {}
void FPU_Esc4Mem(uint32_t, uint32_t) {}
void FPU_Esc5Mem(uint32_t, uint32_t) {}
void FPU_Esc6Mem(uint32_t, uint32_t) {}
void FPU_Esc7Mem(uint32_t, uint32_t) {}
namespace {
// Until the chips' extended registers exist, their extended modes (S3 and Paradise from 54h,
// Tseng from 18h) are refused.
bool ExtendedModeFits(uint16_t mode) { return mode < 0x54; }
bool TsengModeFits(uint16_t mode) { return mode < 0x18; }
}  // namespace
void S3_InstallHooks() {
    SVGA_Hooks.modeFits = ExtendedModeFits;
    VGA_Adapter.memSize = VGA_Adapter.memWrap = 2 * 1024 * 1024;
    VGA_Adapter.s3.memConfig = 0x9A;   // register 36h: 2 MB
}
void ET4000_InstallHooks() {
    VGA_Adapter.memSize = VGA_Adapter.memWrap = 1024 * 1024;
    SVGA_Hooks.modeFits = TsengModeFits;
}
void ET3000_InstallHooks() {
    VGA_Adapter.memSize = VGA_Adapter.memWrap = 512 * 1024;
    SVGA_Hooks.modeFits = TsengModeFits;
}
void PARADISE_InstallHooks() {
    VGA_Adapter.memSize = VGA_Adapter.memWrap = 512 * 1024;
    SVGA_Hooks.modeFits = ExtendedModeFits;
}
void XGA_InstallPorts() {}
uint32_t XGA_PortRead(uint32_t, uint32_t) { return 0; }
void XGA_PortWrite(uint32_t, uint32_t, uint32_t) {}
void MIXER_Create(Section*) {}
void MIDI_Create(Section*) {}
void MPU401_Create(Section*) {}
void SBLASTER_Create(Section*) {}
void GUS_Create(Section*) {}
void PCSPEAKER_Create(Section*) {}
void TANDYSOUND_Create(Section*) {}
void DISNEY_Create(Section*) {}
// The mouse driver keeps one paragraph of the DOS private area for itself.
void MOUSE_Create(Section*) { DOS_AllocPrivate(1); }
void MOUSE_VideoModeChanged() {}
void HERC_ApplyPalette() {}
bool MOUSE_Ps2Enable(bool enable) { return !enable; }
void MOUSE_Ps2SetCallback(uint16_t, uint16_t) {}
void BIOS_DiskInit() {}
void BIOS_TandyDacSetup() {}
void BIOS_TandyDacTeardown() {}
bool BIOS_TandyDacService() { return false; }
void XMS_Create(Section*) {}
void EMS_Create(Section*) {}
void KEYBLAYOUT_Create(Section*) {}
void MSCDEX_Create(Section*) {}
void CDIMAGE_Create(Section*) {}
bool KEYBLAYOUT_TranslateKey(uint8_t, uint8_t, uint8_t, uint8_t) { return false; }

void MOUSE_HostMoved(bool, float, float, float, float) {}
void MOUSE_HostButtonDown(int) {}
void MOUSE_HostButtonUp(int) {}

void PCSPEAKER_SetCounter(uint64_t, unsigned) {}
void PCSPEAKER_SetPortBits(unsigned) {}

// No disk is ever attached until the disk BIOS exists.
DiskImage* DiskImageSlots[DISK_SLOT_COUNT] = {nullptr, nullptr, nullptr, nullptr};
uint8_t DiskImage::BiosFloppyType() const { return 0; }


namespace {
class NotBuiltProgram final : public Program {
public:
    void Execute() override {}
};
}  // namespace
void MEM_Make(Program** out) { *out = new NotBuiltProgram; }
void LOADFIX_Make(Program** out) { *out = new NotBuiltProgram; }
void RESCAN_Make(Program** out) { *out = new NotBuiltProgram; }
void INTRO_Make(Program** out) { *out = new NotBuiltProgram; }
void BOOT_Make(Program** out) { *out = new NotBuiltProgram; }
void IMGMOUNT_Make(Program** out) { *out = new NotBuiltProgram; }
void KEYB_Make(Program** out) { *out = new NotBuiltProgram; }

// Shell commands built by the file-commands issue: until then each answers only "/?".
void DOS_Shell::CMD_DIR(char* args) { HelpRequested(args, "DIR"); }
void DOS_Shell::CMD_CHDIR(char* args) { HelpRequested(args, "CHDIR"); }
void DOS_Shell::CMD_ATTRIB(char* args) { HelpRequested(args, "ATTRIB"); }
void DOS_Shell::CMD_COPY(char* args) { HelpRequested(args, "COPY"); }
void DOS_Shell::CMD_DELETE(char* args) { HelpRequested(args, "DELETE"); }
void DOS_Shell::CMD_HELP(char* args) { HelpRequested(args, "HELP"); }
void DOS_Shell::CMD_MKDIR(char* args) { HelpRequested(args, "MKDIR"); }
void DOS_Shell::CMD_RMDIR(char* args) { HelpRequested(args, "RMDIR"); }
void DOS_Shell::CMD_RENAME(char* args) { HelpRequested(args, "RENAME"); }
void DOS_Shell::CMD_SUBST(char* args) { HelpRequested(args, "SUBST"); }
void DOS_Shell::CMD_TYPE(char* args) { HelpRequested(args, "TYPE"); }

// For the shell-b branch (line editor; environment, condition and console commands): temporary
// stand-ins so that the shell core runs. The editor reads bytes up to a carriage return with no
// editing; ECHO prints or switches echo; EXIT ends the shell; SET stores NAME=value as typed; the
// others answer only "/?".
void DOS_Shell::OutputChar(uint8_t c) {
    uint16_t n = 1;
    DOS_WriteHandle(1, &c, &n);
}
void DOS_Shell::EditLine(char* line) {
    size_t len = 0;
    for (;;) {
        dos.echo = false;
        uint8_t c = 0;
        uint16_t n = 1;
        if (!DOS_ReadHandle(input_handle, &c, &n) || n == 0) break;
        if (c == 0x0d) {
            OutputChar('\n');
            break;
        }
        if (c == 0x0a) continue;
        if (len < SHELL_LINE_SIZE - 2) {
            line[len++] = static_cast<char>(c);
            OutputChar(c);
        }
    }
    line[len] = 0;
}
void DOS_Shell::CMD_ECHO(char* args) {
    std::string text = args;
    const size_t first = text.find_first_not_of(" \t");
    const std::string trimmed = first == std::string::npos ? std::string() : text.substr(first);
    if (text.empty()) {
        Print("%s", MSG_Lookup(echo ? "SHELL_CMD_ECHO_ON" : "SHELL_CMD_ECHO_OFF"));
    } else if (strcasecmp(trimmed.c_str(), "OFF") == 0) {
        echo = false;
    } else if (strcasecmp(trimmed.c_str(), "ON") == 0) {
        echo = true;
    } else {
        PrintRaw(text.c_str() + 1);
        PrintRaw("\r\n");
    }
}
void DOS_Shell::CMD_EXIT(char* args) {
    if (!HelpRequested(args, "EXIT")) exit = true;
}
void DOS_Shell::CMD_SET(char* args) {
    if (HelpRequested(args, "SET")) return;
    while (*args == ' ') ++args;
    char* eq = std::strchr(args, '=');
    if (!eq) return;
    *eq = 0;
    SetEnvVar(args, eq + 1);
}
void DOS_Shell::CMD_REM(char* args) { HelpRequested(args, "REM"); }
void DOS_Shell::CMD_PATH(char* args) { HelpRequested(args, "PATH"); }
void DOS_Shell::CMD_IF(char* args) { HelpRequested(args, "IF"); }
void DOS_Shell::CMD_CHOICE(char* args) { HelpRequested(args, "CHOICE"); }
void DOS_Shell::CMD_PAUSE(char* args) { HelpRequested(args, "PAUSE"); }
void DOS_Shell::CMD_CLS(char* args) { HelpRequested(args, "CLS"); }
void DOS_Shell::CMD_VER(char* args) { HelpRequested(args, "VER"); }
void DOS_Shell::CMD_LOADHIGH(char* args) { HelpRequested(args, "LOADHIGH"); }
