// The card maker's driver library (libzel2.so), reached through 13 entry points looked up by
// name at run time. The product only ever opens the library at ZEL_LIBRARY_PATH: the program
// runs as root, so no setting, environment variable or argument may choose another one.
//
// All entry points take and return unsigned int; callers keep the low 8 or 16 bits. They are
// called from the emulation thread only, and only while ini1st is true.
#pragma once
#include <cstdint>

inline constexpr const char* ZEL_LIBRARY_PATH = "/usr/lib/libzel2.so";

using ZelInFn     = unsigned (*)(unsigned port);
using ZelOutFn    = void (*)(unsigned port, unsigned value);
using ZelReadFn   = unsigned (*)(unsigned address);
using ZelWriteFn  = void (*)(unsigned address, unsigned value);
using ZelResFn    = unsigned (*)(unsigned usbadr, unsigned query);
using ZelDeviceFn = unsigned (*)(unsigned usbadr);

struct ZelLibrary {
    void*       hinstance = nullptr;
    ZelInFn     in16 = nullptr, in8 = nullptr;
    ZelOutFn    out16 = nullptr, out8 = nullptr;
    ZelReadFn   rd16 = nullptr, rd8 = nullptr;
    ZelWriteFn  wr16 = nullptr, wr8 = nullptr;
    ZelResFn    UslRes = nullptr;                 // non-zero when the card uses the queried resource
    ZelDeviceFn GetDevSts = nullptr;              // 0 no adapter, 40 morlin, 72 tessaly, else other
    ZelDeviceFn EnIrqDmaPoll = nullptr, DisIrqDmaPoll = nullptr;
    ZelDeviceFn GetIrqDmaSts = nullptr;           // bit j = level of the j-th line of ZEL_STATUS_LINES
    bool        ini1st = false;                   // all 13 entry points found
};
extern ZelLibrary zel_lib;

// Opens ZEL_LIBRARY_PATH with lazy binding and finds the entry points: 1 when all 13 are there.
// A library that lacks one is closed again, so a later attempt starts clean.
int  LoadZELUSBdll2();
// The same for a given file: only tests call this, to reach the simulated library.
int  ZEL_LoadLibraryFile(const char* path);
// Closes the library and forgets the entry points. The product keeps it loaded until exit.
void UnloadZELUSBdll2();

// Accesses that the claim maps send to the card (byte and word only). Each is one library call
// and prints its trace line under zeldbg.
uint8_t  ZEL_InByte(uint32_t port);
uint16_t ZEL_InWord(uint32_t port);
void     ZEL_OutByte(uint32_t port, uint32_t value);
void     ZEL_OutWord(uint32_t port, uint32_t value);
uint8_t  ZEL_ReadByte(uint32_t address);
uint16_t ZEL_ReadWord(uint32_t address);
void     ZEL_WriteByte(uint32_t address, uint32_t value);   // the caller writes guest RAM too
void     ZEL_WriteWord(uint32_t address, uint32_t value);
