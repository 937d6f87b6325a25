// Simulated card library for the bridge tests: a card on a USB adapter that answers to a
// chosen set of 8-port blocks, upper-memory pages and interrupt lines, with scripted port
// values, a backing store for card memory, line levels the test sets, plug and unplug, and a
// record of every entry-point call. The bridge tests link it and drive it through these
// control functions; the bridge reaches the same instance by dlopen of the same file.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum FzEntry {
    FZ_IN8, FZ_IN16, FZ_OUT8, FZ_OUT16, FZ_RD8, FZ_RD16, FZ_WR8, FZ_WR16,
    FZ_USLRES, FZ_GETDEVSTS, FZ_ENIRQDMAPOLL, FZ_DISIRQDMAPOLL, FZ_GETIRQDMASTS,
    FZ_ENTRY_COUNT
};

struct FzCall {
    unsigned entry;   // FzEntry
    unsigned a, b;    // the call's arguments (0 when absent)
};

void     fz_reset(void);                                 // no adapter, nothing claimed, log empty
void     fz_plug(unsigned usb_port, unsigned type);      // adapter answers GetDevSts(usb_port)
void     fz_unplug(void);
void     fz_claim_ports(unsigned first, unsigned last);  // every 8-port block touching the range
void     fz_claim_page(unsigned page);                   // 4 KB page number, e.g. 0xC0
void     fz_claim_line(unsigned line);
void     fz_set_line(unsigned line, unsigned level);     // interrupt line level, 0 or 1
void     fz_set_port(unsigned port, unsigned byte);      // what in8 returns; out8 stores here too
unsigned fz_port(unsigned port);
void     fz_set_mem(unsigned address, unsigned byte);    // card memory, C0000h-FFFFFh
// Called after every out8 and out16 has stored its value, so a test can model the card's
// registers (its lines, a status byte, a register that keeps nothing); null for none.
typedef void (*FzWriteHook)(unsigned port, unsigned value);
void     fz_set_write_hook(FzWriteHook hook);
unsigned fz_mem(unsigned address);

unsigned fz_calls(unsigned entry);                       // calls of one entry point since reset
unsigned fz_log_size(void);
struct FzCall fz_log_at(unsigned index);
void     fz_clear_log(void);

#ifdef __cplusplus
}
#endif
