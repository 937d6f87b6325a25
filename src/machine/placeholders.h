// Entry points of modules that are not built yet. Each does nothing; the issue that builds a
// module deletes its entries here (and in placeholders.cpp) and declares them in its own header.
// What is listed here is missing from the program.
#pragma once
#include <cstdint>

class Program;
class Section;

// section "cpu"
// recompiler: code cache set-up and release, its core init and run function (which hands the
// slice to the normal core until translation exists)
void DYNREC_CacheInit(bool enable);
void DYNREC_CacheClose();
void CoreDynrec_Init();
int32_t CoreDynrec_Run();
// the SVGA chips: until their register files exist, each install sets only its memory size
void S3_InstallHooks();
void ET4000_InstallHooks();
void ET3000_InstallHooks();
void PARADISE_InstallHooks();
// the S3 accelerator's ports and memory-mapped registers (offset, width 1, 2 or 4)
void XGA_InstallPorts();
uint32_t XGA_PortRead(uint32_t port, uint32_t width);
void XGA_PortWrite(uint32_t port, uint32_t value, uint32_t width);

// sections "midi", "sblaster", "gus", "speaker"
void GUS_Create(Section*);
// the OPL and CMS modules the Sound Blaster module creates: the value it gives for the OPL kind
enum class AdlibCreateValue : uint8_t { Opl2 = 2, DualOpl2 = 3, Opl3 = 4 };
void ADLIB_Create(Section*, AdlibCreateValue);
void ADLIB_Teardown(Section*);
void CMS_Create(Section*);
void CMS_Teardown(Section*);


