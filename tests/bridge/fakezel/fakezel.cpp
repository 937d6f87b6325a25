// Simulated card library; see fakezel.h. Built twice: complete, and with FAKEZEL_INCOMPLETE
// lacking the last entry point the bridge looks up. State has internal linkage so the two
// builds never share it when both are mapped.
#include "fakezel.h"

#include <cstring>

namespace {

// Holds one simulated card in a single static object that both halves of the interface work on.
// The control functions set up adapter, claims, line levels and bytes; the entry points answer
// from that state and record each call. Queries about claims, type and line status answer zero
// unless they name the plugged adapter, while port and memory accesses ignore plugging and claims.
// A test therefore resets first, then plugs and claims, then reads the log.
constexpr unsigned kNoAdapter = ~0u;
constexpr unsigned kMemFirst = 0xC0000;
constexpr unsigned kMemSize = 0x40000;
constexpr unsigned kLogMax = 1 << 16;
constexpr unsigned kPortQuery = 0x80000;
constexpr unsigned kPageQuery = 0x80010000;
constexpr unsigned kLineQuery = 0x40000000;

struct Card {
    unsigned      usb_port = kNoAdapter;
    unsigned      type = 0;
    // One flag per block of eight ports, so port 300h is covered by blocks[0x60].
    unsigned char blocks[0x10000 >> 3] = {};
    unsigned char pages[0x10000] = {};
    unsigned      lines = 0;    // claimed, bit n = line n
    unsigned      levels = 0;   // current level, bit n = line n
    unsigned char ports[0x10000] = {};
    unsigned char mem[kMemSize] = {};
    unsigned      calls[FZ_ENTRY_COUNT] = {};
    FzCall        log[kLogMax] = {};
    unsigned      log_size = 0;
    FzWriteHook   write_hook = nullptr;
};
Card card;

// Counting goes on after the log is full, so fz_calls stays exact while later calls are missing
// from the log. Arguments are kept unmasked, which lets a test see exactly what the caller passed.
void Record(unsigned entry, unsigned a = 0, unsigned b = 0) {
    ++card.calls[entry];
    if (card.log_size < kLogMax) card.log[card.log_size++] = FzCall{entry, a, b};
}

unsigned MemByte(unsigned address) {
    // The unsigned subtraction checks both bounds at once: BFFFFh wraps to FFFFFFFFh and fails the
    // test. Addresses outside C0000h-FFFFFh read as FFh.
    return address - kMemFirst < kMemSize ? card.mem[address - kMemFirst] : 0xFF;
}

void SetMemByte(unsigned address, unsigned value) {
    if (address - kMemFirst < kMemSize) card.mem[address - kMemFirst] = value & 0xFF;
}

}  // namespace

extern "C" {

// Entry points, as the bridge finds them by name.
unsigned in8(unsigned port) {
    Record(FZ_IN8, port);
    return card.ports[port & 0xFFFF] | 0xABCD00;   // junk above bit 7: the caller masks
}
unsigned in16(unsigned port) {
    Record(FZ_IN16, port);
    // With 12h at port 300h and 34h at 301h this returns 5A3412h, so the caller must mask to 16
    // bits. The second byte of port FFFFh comes from port 0.
    return card.ports[port & 0xFFFF] | card.ports[(port + 1) & 0xFFFF] << 8 | 0x5A0000;
}
void out8(unsigned port, unsigned value) {
    Record(FZ_OUT8, port, value);
    card.ports[port & 0xFFFF] = value & 0xFF;
    // The hook runs after the call is logged and the byte stored, so it can already read the new
    // state. It gets the unmasked value.
    if (card.write_hook) card.write_hook(port, value);
}
void out16(unsigned port, unsigned value) {
    Record(FZ_OUT16, port, value);
    card.ports[port & 0xFFFF] = value & 0xFF;
    card.ports[(port + 1) & 0xFFFF] = (value >> 8) & 0xFF;
    if (card.write_hook) card.write_hook(port, value);
}
unsigned rd8(unsigned address) {
    Record(FZ_RD8, address);
    return MemByte(address) | 0x7700;
}
unsigned rd16(unsigned address) {
    Record(FZ_RD16, address);
    return MemByte(address) | MemByte(address + 1) << 8 | 0x330000;
}
void wr8(unsigned address, unsigned value) {
    Record(FZ_WR8, address, value);
    SetMemByte(address, value);
}
void wr16(unsigned address, unsigned value) {
    Record(FZ_WR16, address, value);
    SetMemByte(address, value);
    // Each half is range-checked separately, so a word at FFFFFh stores its low byte and drops the
    // high one.
    SetMemByte(address + 1, value >> 8);
}
unsigned UslRes(unsigned usbadr, unsigned query) {
    Record(FZ_USLRES, usbadr, query);
    if (usbadr != card.usb_port) return 0;
    if (query >= kPageQuery && query < kPageQuery + 0x10000) return card.pages[query - kPageQuery];
    // The three query ranges don't overlap. After ports 300h-307h are claimed, queries 80300h to
    // 80307h all reach blocks[0x60] and return 1.
    if (query >= kPortQuery && query < kPortQuery + 0x10000) return card.blocks[(query - kPortQuery) >> 3];
    if (query >= kLineQuery && query < kLineQuery + 16) return card.lines >> (query - kLineQuery) & 1;
    return 0;
}
unsigned GetDevSts(unsigned usbadr) {
    Record(FZ_GETDEVSTS, usbadr);
    return usbadr == card.usb_port ? card.type : 0;
}
unsigned EnIrqDmaPoll(unsigned usbadr) {
    Record(FZ_ENIRQDMAPOLL, usbadr);
    return 1;
}
unsigned DisIrqDmaPoll(unsigned usbadr) {
    Record(FZ_DISIRQDMAPOLL, usbadr);
    return 1;
}
#ifndef FAKEZEL_INCOMPLETE
unsigned GetIrqDmaSts(unsigned usbadr) {
    Record(FZ_GETIRQDMASTS, usbadr);
    if (usbadr != card.usb_port) return 0;
    static constexpr unsigned char kStatusLines[11] = {9, 3, 4, 5, 6, 7, 10, 11, 12, 14, 15};
    unsigned status = 0;
    for (unsigned j = 0; j < sizeof(kStatusLines); ++j)
        if (card.levels >> kStatusLines[j] & 1) status |= 1u << j;
    return status;
}
#endif

// Control functions for the tests.
void fz_reset(void) {
    // Zero is the default of every field except usb_port, which must be restored afterwards or
    // adapter 0 would count as plugged. This also drops the write hook.
    std::memset(static_cast<void*>(&card), 0, sizeof(card));
    card.usb_port = kNoAdapter;
}
void fz_plug(unsigned usb_port, unsigned type) {
    card.usb_port = usb_port;
    card.type = type;
}
// Claims, levels and contents survive, so a later fz_plug brings them back.
void fz_unplug(void) { card.usb_port = kNoAdapter; }
void fz_claim_ports(unsigned first, unsigned last) {
    // Claims widen to whole blocks: 304h-309h claims 300h-30Fh.
    for (unsigned block = first >> 3; block <= (last >> 3) && block < (0x10000 >> 3); ++block)
        card.blocks[block] = 1;
}
void fz_claim_page(unsigned page) { card.pages[page & 0xFFFF] = 1; }
void fz_claim_line(unsigned line) { card.lines |= 1u << (line & 15); }
void fz_set_line(unsigned line, unsigned level) {
    if (level) card.levels |= 1u << (line & 15);
    else card.levels &= ~(1u << (line & 15));
}
void fz_set_port(unsigned port, unsigned byte) { card.ports[port & 0xFFFF] = byte & 0xFF; }
unsigned fz_port(unsigned port) { return card.ports[port & 0xFFFF]; }
void fz_set_mem(unsigned address, unsigned byte) { SetMemByte(address, byte); }
unsigned fz_mem(unsigned address) { return MemByte(address); }
void fz_set_write_hook(FzWriteHook hook) { card.write_hook = hook; }
unsigned fz_calls(unsigned entry) { return entry < FZ_ENTRY_COUNT ? card.calls[entry] : 0; }
unsigned fz_log_size(void) { return card.log_size; }
// An index past the end yields an entry number of all ones, which matches no real entry.
FzCall fz_log_at(unsigned index) { return index < card.log_size ? card.log[index] : FzCall{~0u, 0, 0}; }
void fz_clear_log(void) {
    std::memset(card.calls, 0, sizeof(card.calls));
    card.log_size = 0;
}

}  // extern "C"
