// The two 8237 DMA controllers of the AT: controller 0 with the 8-bit channels 0-3, controller 1
// (EGA and VGA machines only) with the 16-bit channels 4-7, and their page registers. No transfer
// runs by itself: a sound device asks its channel for units when it needs them and hears about
// masking and terminal count through its notify procedure. Emulation thread only.
#pragma once
#include <cstddef>
#include <cstdint>
class Section;

enum DMA_Notice : uint8_t {
    DMA_TERMINAL_COUNT = 0,   // the count ran out (auto-init reloads and goes on)
    DMA_MASKED = 1,
    DMA_UNMASKED = 2,
    DMA_TRANSFER_END = 3,     // terminal count without auto-init: the channel masked itself
};

class Dma8237Channel;
using DMA_NotifyProc = void (*)(Dma8237Channel* channel, DMA_Notice notice);

class Dma8237Channel {
public:
    // Guest memory to the buffer / the buffer to guest memory, counting the address up; returns
    // the units moved, which is less than asked when a single-cycle transfer reaches its end.
    // Bytes outside guest RAM read as FFh and are not written.
    size_t ReadMemory(size_t units, void* buffer);
    size_t WriteMemory(size_t units, const void* buffer);

    // The device that owns the channel: installing sets the request flag and sends the current
    // mask state once; removing clears both.
    void InstallNotify(DMA_NotifyProc proc);
    void RemoveNotify();
    void Notify(DMA_Notice notice) {
        if (notify) notify(this, notice);
    }

    uint32_t page_base = 0;        // guest physical start of the 64 KB / 128 KB window
    uint16_t base_address = 0;     // in units
    uint32_t current_address = 0;  // in units
    uint16_t base_count = 0;       // units - 1
    uint16_t current_count = 0;    // units still to go - 1
    uint8_t number = 0;            // 0..7
    uint8_t page_value = 0;        // page register as written
    uint8_t shift = 0;             // a unit is 1 << shift bytes
    bool auto_init = false;
    bool masked = true;
    bool terminal_count = false;
    bool request = false;
    DMA_NotifyProc notify = nullptr;

private:
    template <bool to_guest> size_t Transfer(size_t units, uint8_t* buffer);
};

Dma8237Channel* DMA_Channel(unsigned number);   // none for 4-7 without controller 1
bool DMA_SecondControllerPresent();
void DMA_DropSecondController();                // the Tandy DAC takes the ports over

void DMA_Create(Section* sec);
void DMA_Teardown(Section* sec);
