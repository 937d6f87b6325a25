// Page handlers: what a 4 KB page of guest memory holds. The paging unit links a page either
// to host pointers (when the handler's flags allow) or to the handler's operations.
//
// Load and store operations take 32-bit linear addresses; the two pointer operations take a
// physical page number. A handler needs only its byte operations: the word and dword defaults
// compose them, lowest address first. A pointer returned by the pointer operations stays valid
// until the next flush of the paging unit's links.
#pragma once
#include <cstdint>

enum PageHandlerFlags : uint64_t {
    PH_HOST_READ = 0x01,   // HostLoadPointer gives the page's bytes; loads never reach the handler
    PH_HOST_WRITE = 0x02,  // HostStorePointer likewise for stores
    PH_ROM = 0x04,
    PH_CODE = 0x08,        // a translated-code page of the recompiler
    PH_NO_CODE = 0x10,     // the recompiler must not translate code from this page
    PH_INITIAL = 0x20,     // first-touch and illegal-address handlers
};

class PageHandler {
public:
    explicit PageHandler(uint64_t handler_flags) : flags(handler_flags) {}
    virtual ~PageHandler() = default;

    virtual uint8_t  LoadByte(uint32_t address);   // the base class's byte operations are fatal
    virtual uint16_t LoadWord(uint32_t address);
    virtual uint32_t LoadDword(uint32_t address);
    virtual void StoreByte(uint32_t address, uint8_t value);
    virtual void StoreWord(uint32_t address, uint16_t value);
    virtual void StoreDword(uint32_t address, uint32_t value);
    virtual uint8_t* HostLoadPointer(uint32_t phys_page);
    virtual uint8_t* HostStorePointer(uint32_t phys_page);

    // Fault-reporting forms: true when the access faulted (recorded, nothing touched). Only the
    // first-touch handlers can fault; the defaults do the plain access and return false.
    virtual bool TryLoadByte(uint32_t address, uint8_t& value);
    virtual bool TryLoadWord(uint32_t address, uint16_t& value);
    virtual bool TryLoadDword(uint32_t address, uint32_t& value);
    virtual bool TryStoreByte(uint32_t address, uint8_t value);
    virtual bool TryStoreWord(uint32_t address, uint16_t value);
    virtual bool TryStoreDword(uint32_t address, uint32_t value);

    uint64_t flags;
};
