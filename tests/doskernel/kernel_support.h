// Kernel test helpers: a machine with the DOS kernel and a current program whose handles 0-2 are
// the console, INT 21h called at register level with an interrupt frame on the guest stack, and
// keys served to the console through a stand-in INT 16h.
#pragma once
#include <cstdint>
#include <deque>
#include <string>

#include "doskernel/memory_drive_support.h"

struct DosRegs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, ds = 0, es = 0;
    bool cf = false, zf = false;   // the stacked flags after the call
};

// C: on a host directory, and the PSP at 1000h made a real block of 1000h paragraphs that it owns
// with the memory below it free again, as EXEC leaves a program that runs others; false when the
// memory chain did not allow it.
bool MountHostAndOwnPspBlock(const std::string& host_path);

// A COM image at PSP:0100h, started there as EXEC starts one: DS, ES and SS at the PSP, SP FFFEh,
// on the normal core.
void StartComAtPsp(const void* image, size_t size);

class KernelFixture {
public:
    static constexpr uint16_t STACK_SEG = 0x2000, STACK_TOP = 0xFF00;
    static constexpr uint16_t DATA_SEG = 0x3000;
    explicit KernelFixture(const std::string& config_text = "");
    ~KernelFixture();

    // Runs INT 21h (or another kernel handler) with the registers; the stacked carry starts set
    // and the zero flag clear, so a service must clear or set them itself.
    DosRegs Int21(const DosRegs& in);
    DosRegs Call(uintptr_t (*handler)(), const DosRegs& in);
    // Keys for the stand-in INT 16h, as BIOS key words (scan code high, character low); words in
    // the BIOS buffer are served first.
    std::deque<uint16_t> keys;
    unsigned keys_asked = 0;
    // Text of a screen row, and the attribute of a cell, on page 0.
    static std::string Row(unsigned row, unsigned columns = 80);
    static uint8_t AttrAt(unsigned column, unsigned row);
    static void PutData(uint16_t offset, const std::string& bytes);
    static uint32_t DataLinear(uint16_t offset) { return (static_cast<uint32_t>(DATA_SEG) << 4) + offset; }
    MemoryDrive* Mount(unsigned letter) { return dos_.Mount(letter); }

private:
    DosFixture dos_;
    uint32_t keyboard_callback_ = 0;
};
