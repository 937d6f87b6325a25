// Bodies of the entry points listed in placeholders.h: each does nothing until its module exists.
#include "machine/placeholders.h"

#include <strings.h>

#include "bios/diskimage.h"
#include "doskernel/dos_devices.h"
#include "doskernel/dos_files.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/idle.h"
#include "processor/core_normal.h"
#include "video/vga_state.h"

void CAPTURE_Create(Section*) {}
void PROGRAMS_Create(Section*) {}
int32_t CoreSimple_Run() { return CoreNormal_Run(); }
int32_t CorePrefetch_Run() { return CoreNormal_Run(); }
void CoreSimple_Init() {}
void DYNREC_CacheInit(bool) {}
void DYNREC_CacheClose() {}
void CoreDynrec_Init() {}
int32_t CoreDynrec_Run() { return CoreNormal_Run(); }
void FPU_Create(Section*) {}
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
void S3_InstallHooks() {
    VGA_Adapter.memSize = VGA_Adapter.memWrap = 2 * 1024 * 1024;
    VGA_Adapter.s3.memConfig = 0x9A;   // register 36h: 2 MB
}
void ET4000_InstallHooks() { VGA_Adapter.memSize = VGA_Adapter.memWrap = 1024 * 1024; }
void ET3000_InstallHooks() { VGA_Adapter.memSize = VGA_Adapter.memWrap = 512 * 1024; }
void PARADISE_InstallHooks() { VGA_Adapter.memSize = VGA_Adapter.memWrap = 512 * 1024; }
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
void BIOS_Create(Section*) {}
void INT10_StartVideoBios(Section*) {}
void MOUSE_Create(Section*) {}
void XMS_Create(Section*) {}
void EMS_Create(Section*) {}
void KEYBLAYOUT_Create(Section*) {}
void MSCDEX_Create(Section*) {}
void CDIMAGE_Create(Section*) {}
void AUTOEXEC_Create(Section*) {}
void SHELL_Start() { MACHINE_RunIdleGuest(); }
void MOUSE_HostMoved(bool, float, float, float, float) {}
void MOUSE_HostButtonDown(int) {}
void MOUSE_HostButtonUp(int) {}
const char* DOS_RunningProgramName = "";

void PCSPEAKER_SetCounter(uint64_t, unsigned) {}
void PCSPEAKER_SetPortBits(unsigned) {}
void BIOS_PublishComPorts(uint16_t, uint16_t, uint16_t, uint16_t) {}

// No disk is ever attached until the disk BIOS exists.
DiskImage* DiskImageSlots[DISK_SLOT_COUNT] = {nullptr, nullptr, nullptr, nullptr};
uint8_t DiskImage::BiosFloppyType() const { return 0; }

// The kernel module (issue 18, the other half) replaces these: DOS_Create sets up the file layer
// and its tables and tears them down again; the kernel state lives in host variables.
namespace {
struct PlaceholderDosState {
    uint16_t error = 0;
    uint16_t psp = 0;
    uint32_t dta = 0;
    uint8_t drive = 0;
} placeholder_dos;

void PlaceholderDosShutdown(Section*) {
    DOS_FilesShutdown();
    DOS_DevicesShutdown();
}
}  // namespace

void DOS_Create(Section* sec) {
    placeholder_dos = PlaceholderDosState{};
    DOS_FilesInit();
    DOS_DevicesInit();
    DOS_SelectDrive(25);
    sec->AddDestroyFunction(&PlaceholderDosShutdown, false);
}
void DOS_SetErrorCode(uint16_t code) { placeholder_dos.error = code; }
uint16_t DOS_ErrorCode() { return placeholder_dos.error; }
uint16_t DOS_CurrentPsp() { return placeholder_dos.psp; }
void DOS_SetCurrentPsp(uint16_t segment) { placeholder_dos.psp = segment; }
uint32_t DOS_CurrentDta() { return placeholder_dos.dta; }
void DOS_SetCurrentDta(uint32_t far_pointer) { placeholder_dos.dta = far_pointer; }
uint8_t DOS_KernelCurrentDrive() { return placeholder_dos.drive; }
void DOS_KernelSetCurrentDrive(uint8_t drive) { placeholder_dos.drive = drive; }
uint32_t DOS_MediaIdTable() { return 0; }
bool device_CON::Read(uint8_t*, uint16_t* size) {
    *size = 0;
    return true;
}
bool device_CON::Write(const uint8_t*, uint16_t*) { return true; }
bool device_CON::Seek(uint32_t* position, uint32_t) {
    *position = 0;
    return true;
}
