// Default operations of a page handler.
#include "processor/pagehandler.h"

#include "machine/host.h"
#include "processor/paging.h"

// A handler with host pointers is called only for a page linked without them (one the card
// claims): the access goes to the host block all the same.
uint8_t PageHandler::LoadByte(uint32_t address) {
    // The host block is looked up by physical page number, while the offset comes from the linear
    // address, since translation keeps the low 12 bits. A null pointer falls through to the fatal
    // exit.
    if (flags & PH_HOST_READ)
        if (const uint8_t* p = HostLoadPointer(PAGING_PhysicalAddress(address) >> 12)) return p[address & 0xFFF];
    FatalExit("No byte handler for read from %u", address);
}

uint16_t PageHandler::LoadWord(uint32_t address) {
    // The low byte is read in a statement of its own because the operands of an OR have no fixed
    // order, which would matter for a device whose reads have effects.
    const uint16_t lo = LoadByte(address);
    return static_cast<uint16_t>(lo | LoadByte(address + 1) << 8);
}

uint32_t PageHandler::LoadDword(uint32_t address) {
    // Bytes are assembled lowest address first: 78h, 56h, 34h, 12h become 12345678h. Each address
    // is translated separately.
    uint32_t v = LoadByte(address);
    v |= static_cast<uint32_t>(LoadByte(address + 1)) << 8;
    v |= static_cast<uint32_t>(LoadByte(address + 2)) << 16;
    v |= static_cast<uint32_t>(LoadByte(address + 3)) << 24;
    return v;
}

void PageHandler::StoreByte(uint32_t address, uint8_t value) {
    if (flags & PH_HOST_WRITE) {
        if (uint8_t* p = HostStorePointer(PAGING_PhysicalAddress(address) >> 12)) {
            p[address & 0xFFF] = value;
            return;
        }
    }
    FatalExit("No byte handler for write to %u", address);
}

void PageHandler::StoreWord(uint32_t address, uint16_t value) {
    // Bytes go out in ascending order, so the low one is already stored if the second access ends
    // in the fatal exit.
    StoreByte(address, static_cast<uint8_t>(value));
    StoreByte(address + 1, static_cast<uint8_t>(value >> 8));
}

void PageHandler::StoreDword(uint32_t address, uint32_t value) {
    for (uint32_t i = 0; i < 4; ++i) StoreByte(address + i, static_cast<uint8_t>(value >> (8 * i)));
}

// With these defaults, a handler that sets a host flag but supplies no pointer still ends in the
// fatal exit.
uint8_t* PageHandler::HostLoadPointer(uint32_t) { return nullptr; }
uint8_t* PageHandler::HostStorePointer(uint32_t) { return nullptr; }

// The Try defaults perform the plain access in full and then return false, so a load has filled in
// value by then. They have no failure result of their own.
bool PageHandler::TryLoadByte(uint32_t address, uint8_t& value) { value = LoadByte(address); return false; }
bool PageHandler::TryLoadWord(uint32_t address, uint16_t& value) { value = LoadWord(address); return false; }
bool PageHandler::TryLoadDword(uint32_t address, uint32_t& value) { value = LoadDword(address); return false; }
bool PageHandler::TryStoreByte(uint32_t address, uint8_t value) { StoreByte(address, value); return false; }
bool PageHandler::TryStoreWord(uint32_t address, uint16_t value) { StoreWord(address, value); return false; }
bool PageHandler::TryStoreDword(uint32_t address, uint32_t value) { StoreDword(address, value); return false; }
