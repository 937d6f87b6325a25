// Bodies of the entry points listed in placeholders.h: each does nothing until its module exists.
#include "machine/placeholders.h"

#include <strings.h>

#include "bios/diskimage.h"
#include "doskernel/dos_devices.h"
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
void DOS_Create(Section*) {}
void XMS_Create(Section*) {}
void EMS_Create(Section*) {}
void KEYBLAYOUT_Create(Section*) {}
void MSCDEX_Create(Section*) {}
void DRIVES_Create(Section*) {}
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

// DOS files: the base operations fail until the DOS kernel gives them their behaviour.
bool DOS_File::Read(uint8_t*, uint16_t*) { return false; }
bool DOS_File::Write(const uint8_t*, uint16_t*) { return false; }
bool DOS_File::Seek(uint32_t*, uint32_t) { return false; }
bool DOS_File::Close() { return false; }
uint16_t DOS_File::DeviceInfo() { return 0; }

// The device table keeps its contract (ten slots, unregistering deletes) so that device owners
// already behave as they will with the DOS kernel.
namespace {
DOS_Device* dos_device_slots[DOS_DEVICE_SLOTS] = {};
}

void DOS_RegisterDevice(DOS_Device* device) {
    for (unsigned i = 0; i < DOS_DEVICE_SLOTS; ++i) {
        if (dos_device_slots[i]) continue;
        dos_device_slots[i] = device;
        device->device_slot = static_cast<uint8_t>(i);
        return;
    }
    FatalExit("DOS:Too many devices added");
}

void DOS_UnregisterDevice(DOS_Device* device) {
    for (DOS_Device*& slot : dos_device_slots) {
        if (!slot || strcasecmp(slot->Name().c_str(), device->Name().c_str()) != 0) continue;
        delete slot;
        slot = nullptr;
        return;
    }
}
