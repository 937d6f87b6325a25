/*
 * Loads the card's driver library and turns single guest accesses into calls on it. A load looks
 * up the entry points into a local table and copies that into zel_lib once the set is complete; an
 * unload resets zel_lib to its empty state. The access functions call straight through zel_lib, so
 * a successful load has to come first. They cut values to 8 or 16 bits on the way in and out.
 */
#include "bridge/zellib.h"

#include <cstdio>
#include <dlfcn.h>

#include "bridge/zeldbg.h"

ZelLibrary zel_lib;

namespace {

// A missing name leaves entry null and returns false, which ends the caller's && chain at the
// first gap.
template <typename Fn>
bool FindEntry(void* handle, const char* name, Fn& entry) {
    entry = reinterpret_cast<Fn>(dlsym(handle, name));
    return entry != nullptr;
}

}  // namespace

// The old library goes first, so a failed load leaves zel_lib empty instead of pointing at the
// earlier one.
int ZEL_LoadLibraryFile(const char* path) {
    UnloadZELUSBdll2();
    void* handle = dlopen(path, RTLD_LAZY);
    if (!handle) return 0;
    // Filled locally so that zel_lib is not seen with some pointers set and others null.
    ZelLibrary lib;
    lib.hinstance = handle;
    const bool all = FindEntry(handle, "in16", lib.in16) && FindEntry(handle, "in8", lib.in8) &&
                     FindEntry(handle, "out16", lib.out16) && FindEntry(handle, "out8", lib.out8) &&
                     FindEntry(handle, "rd16", lib.rd16) && FindEntry(handle, "rd8", lib.rd8) &&
                     FindEntry(handle, "wr16", lib.wr16) && FindEntry(handle, "wr8", lib.wr8) &&
                     FindEntry(handle, "UslRes", lib.UslRes) &&
                     FindEntry(handle, "GetDevSts", lib.GetDevSts) &&
                     FindEntry(handle, "EnIrqDmaPoll", lib.EnIrqDmaPoll) &&
                     FindEntry(handle, "DisIrqDmaPoll", lib.DisIrqDmaPoll) &&
                     FindEntry(handle, "GetIrqDmaSts", lib.GetIrqDmaSts);
    if (!all) {
        // A half-found library is useless and would otherwise stay mapped on every retry.
        dlclose(handle);
        return 0;
    }
    lib.ini1st = true;
    zel_lib = lib;
    return 1;
}

int LoadZELUSBdll2() { return ZEL_LoadLibraryFile(ZEL_LIBRARY_PATH); }

// Also fine with nothing loaded: the null handle skips dlclose. The reset clears ini1st together
// with the pointers, which would dangle after the close.
void UnloadZELUSBdll2() {
    if (zel_lib.hinstance) dlclose(zel_lib.hinstance);
    zel_lib = ZelLibrary{};
}

// The library gets the port cut to 16 bits, while the trace line shows it as the caller passed it.
uint8_t ZEL_InByte(uint32_t port) {
    const uint8_t value = static_cast<uint8_t>(zel_lib.in8(port & 0xFFFF));
    if (zeldbg) std::printf("\n NEW READ BYTE IO port=%x  zel_retval=%x", port, value);
    return value;
}

uint16_t ZEL_InWord(uint32_t port) {
    const uint16_t value = static_cast<uint16_t>(zel_lib.in16(port & 0xFFFF));
    if (zeldbg) std::printf("\n NEW READ WORD IO port=%x  zel_retval=%x", port, value);
    return value;
}

void ZEL_OutByte(uint32_t port, uint32_t value) {
    if (zeldbg) std::printf("\n ZEL WRITE BYTE IO - port=%x  val=%x", port, value & 0xFF);
    zel_lib.out8(port & 0xFFFF, value & 0xFF);
}

void ZEL_OutWord(uint32_t port, uint32_t value) {
    if (zeldbg) std::printf("\n ZEL WRITE WORD IO - port=%x  val=%x", port, value & 0xFFFF);
    zel_lib.out16(port & 0xFFFF, value & 0xFFFF);
}

// Unlike a port, the memory address goes to the library whole.
uint8_t ZEL_ReadByte(uint32_t address) {
    const uint8_t value = static_cast<uint8_t>(zel_lib.rd8(address));
    if (zeldbg) std::printf("\n read BYTE MEMORY address = %x  ----- val = %x = --------", address, value);
    return value;
}

uint16_t ZEL_ReadWord(uint32_t address) {
    const uint16_t value = static_cast<uint16_t>(zel_lib.rd16(address));
    if (zeldbg) std::printf("\n read BYTE WORD address = %x  ----- val = %x = --------", address, value);
    return value;
}

// The low byte alone reaches the card: 1234h is written as 34h.
void ZEL_WriteByte(uint32_t address, uint32_t value) {
    zel_lib.wr8(address, value & 0xFF);
    if (zeldbg) std::printf("\n WRITE BYTE MEMORY address = %x  ----- val = %x = --------", address, value & 0xFF);
}

void ZEL_WriteWord(uint32_t address, uint32_t value) {
    zel_lib.wr16(address, value & 0xFFFF);
    if (zeldbg) std::printf("\n WRITE WORD MEMORY address = %x  ----- val = %x = --------", address, value & 0xFFFF);
}
