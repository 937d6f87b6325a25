/*
 * Each routine masks its channel, sets it up byte by byte and unmasks it last, so no transfer
 * starts on a half-written address or count.
 */
#include "sound/dma_support.h"

#include "chipset/ports.h"

void Program8(unsigned ch, uint32_t phys, uint32_t bytes, bool autoinit, bool to_guest) {
    static const uint16_t kPage[4] = {0x87, 0x83, 0x81, 0x82};
    IO_WriteByte(0x0A, 4 | ch);
    // Any value resets the byte flip-flop; without it the low and high halves below could land
    // swapped.
    IO_WriteByte(0x0C, 0);
    IO_WriteByte(0x0B, (autoinit ? 0x50 : 0x40) | (to_guest ? 0x04 : 0x08) | ch);
    IO_WriteByte(ch * 2, phys & 0xFF);
    IO_WriteByte(ch * 2, (phys >> 8) & 0xFF);
    IO_WriteByte(kPage[ch], (phys >> 16) & 0xFF);
    IO_WriteByte(ch * 2 + 1, (bytes - 1) & 0xFF);
    IO_WriteByte(ch * 2 + 1, ((bytes - 1) >> 8) & 0xFF);
    IO_WriteByte(0x0A, ch);
}

void Program16(unsigned ch, uint32_t phys, uint32_t words, bool autoinit) {
    static const uint16_t kPage[4] = {0x8F, 0x8B, 0x89, 0x8A};
    const unsigned c = ch & 3;
    // Word address: bit 16 of phys moves into bit 15 here, so the page drops its bit 0; 50000h
    // gives 8000h with page 04h.
    const uint32_t a = (phys >> 1) & 0xFFFF;
    IO_WriteByte(0xD4, 4 | c);
    IO_WriteByte(0xD8, 0);
    IO_WriteByte(0xD6, (autoinit ? 0x58 : 0x48) | c);
    IO_WriteByte(0xC0 + 4 * c, a & 0xFF);
    IO_WriteByte(0xC0 + 4 * c, a >> 8);
    IO_WriteByte(kPage[c], (phys >> 16) & 0xFE);
    IO_WriteByte(0xC2 + 4 * c, (words - 1) & 0xFF);
    IO_WriteByte(0xC2 + 4 * c, ((words - 1) >> 8) & 0xFF);
    IO_WriteByte(0xD4, c);
}
