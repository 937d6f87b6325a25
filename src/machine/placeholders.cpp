// Bodies of the entry points listed in placeholders.h: each does nothing until its module exists.
#include "machine/placeholders.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "doskernel/dos.h"
#include "doskernel/dos_devices.h"
#include "doskernel/dos_files.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/messages.h"
#include "machine/programs.h"
#include "processor/core_normal.h"
#include "video/vga_state.h"

void DYNREC_CacheInit(bool) {}
void DYNREC_CacheClose() {}
void CoreDynrec_Init() {}
int32_t CoreDynrec_Run() { return CoreNormal_Run(); }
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
void GUS_Create(Section*) {}
void ADLIB_Create(Section*, AdlibCreateValue) {}
void ADLIB_Teardown(Section*) {}
void CMS_Create(Section*) {}
void CMS_Teardown(Section*) {}


