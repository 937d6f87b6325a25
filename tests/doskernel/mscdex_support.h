// The CD-ROM extension called at register level in a kernel fixture: INT 2Fh 15xxh and device
// requests through 1510h, with the request header at DATA_SEG:0000 and buffers at DATA_SEG:0100.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "chipset/memory.h"
#include "doskernel/dos.h"
#include "doskernel/kernel_support.h"
#include "doskernel/mscdex.h"
#include "machine/config.h"

class MscdexFixture {
public:
    MscdexFixture() { MSCDEX_Create(&section_); }

    static constexpr uint32_t kBuffer = uint32_t{KernelFixture::DATA_SEG} << 16 | 0x100;

    DosRegs Int2f(uint16_t ax, uint16_t cx, uint16_t dx = 0, uint16_t si = 0, uint16_t di = 0) {
        DosRegs in;
        in.ax = ax;
        in.cx = cx;
        in.dx = dx;
        in.si = si;
        in.di = di;
        in.es = KernelFixture::DATA_SEG;
        in.bx = 0x100;
        return k.Call(&DOS_Int2fDispatch, in);
    }
    // A device request of that command for drive letter (0 = A:); fields as (offset, value).
    // Returns the request's status word.
    uint16_t Request(uint8_t letter, uint8_t command, const std::vector<std::pair<unsigned, uint32_t>>& dwords,
                     const std::vector<std::pair<unsigned, uint8_t>>& bytes = {}) {
        for (unsigned i = 0; i < 32; ++i) MEMORY_WriteByte(KernelFixture::DataLinear(static_cast<uint16_t>(i)), 0);
        MEMORY_WriteByte(KernelFixture::DataLinear(2), command);
        for (auto [at, v] : dwords) MEMORY_WriteDword(KernelFixture::DataLinear(static_cast<uint16_t>(at)), v);
        for (auto [at, v] : bytes) MEMORY_WriteByte(KernelFixture::DataLinear(static_cast<uint16_t>(at)), v);
        DosRegs in;
        in.ax = 0x1510;
        in.cx = letter;
        in.es = KernelFixture::DATA_SEG;
        k.Call(&DOS_Int2fDispatch, in);
        return MEMORY_ReadWord(KernelFixture::DataLinear(3));
    }
    // IOCTL input or output (command 3 or 12) with a control block whose first byte is code.
    uint16_t Ioctl(uint8_t letter, uint8_t command, uint8_t code, uint8_t second = 0) {
        MEMORY_WriteByte(KernelFixture::DataLinear(0x100), code);
        MEMORY_WriteByte(KernelFixture::DataLinear(0x101), second);
        return Request(letter, command, {{14, kBuffer}});
    }
    static uint8_t At(uint32_t offset) { return MEMORY_ReadByte(KernelFixture::DataLinear(0x100) + offset); }
    static uint32_t DwordAt(uint32_t offset) { return MEMORY_ReadDword(KernelFixture::DataLinear(0x100) + offset); }

    KernelFixture k;

private:
    Section_prop section_{"dos"};
};
