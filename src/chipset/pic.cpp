// 8259A pair, emulated time and the event queue. Every change of a line, a mask or a
// controller's mode recomputes the affected bits of PIC_PendingMask in one place (UpdateLine).
#include "chipset/pic.h"

#include <algorithm>
#include <vector>

#include "chipset/ports.h"
#include "frontend/log.h"
#include "machine/config.h"
#include "machine/host.h"
#include "machine/module.h"
#include "machine/runloop.h"
#include "processor/cpu.h"

uint16_t PIC_PendingMask = 0;
uint8_t  PIC_InServiceIRQ = 0xFF;
uint64_t PIC_MsTicks = 0;

namespace {

constexpr uint8_t NO_IRQ = 0xFF;
constexpr unsigned CASCADE_LINE = 2;

struct PIC_IRQLine {
    // A request stays latched in active while the line is masked; PIC_DeliverIRQ clears it when it
    // takes the interrupt. The cascade line's own in_service is not used for slave interrupts:
    // those are recorded under 8 to 15.
    bool masked, active, in_service;
    uint8_t vector;
};

struct PIC_Controller {
    // icw_index is 0 while the data port takes masks, and 1, 2 or 3 while it waits for ICW2, ICW3
    // or ICW4.
    uint8_t icw_words, icw_index;
    bool special_mask, auto_eoi, rotate_on_auto_eoi, single, read_isr;
};

PIC_IRQLine lines[16];
PIC_Controller ctl[2];
// Holds the OR of both controllers' special_mask, so delivery can tell with one test whether it
// has to look past the in-service line.
bool special_mask_flag = false;

// The slave's lines take the place of IRQ 2 in the master's order.
constexpr uint8_t kPriority[16] = {0, 1, 2, 8, 9, 10, 11, 12, 13, 14, 15, 3, 4, 5, 6, 7};
constexpr auto kRank = [] {
    struct { uint8_t r[17]; } t{};
    for (uint8_t i = 0; i < 16; ++i) t.r[kPriority[i]] = i;
    t.r[16] = 16;
    return t;
}();
inline unsigned RankOf(uint8_t line) { return line < 16 ? kRank.r[line] : 16; }

// Moves the unspent slice back into the bank. The sum of both counters is unchanged, so Fraction()
// gives the same time before and after; PIC_ServiceQueue then sizes a new slice.
inline void EndSlice() {
    cycles_banked += cycles_left_slice;
    cycles_left_slice = 0;
}

// A slave line also needs IRQ 2 open on the master, so its pending bit depends on two masks.
inline bool Qualifies(unsigned n) {
    return lines[n].active && !lines[n].masked && (n < 8 || !lines[CASCADE_LINE].masked);
}

void UpdateLine(unsigned n) {
    if (Qualifies(n)) PIC_PendingMask |= static_cast<uint16_t>(1u << n);
    else PIC_PendingMask &= static_cast<uint16_t>(~(1u << n));
}

void UpdateSlaveLines() {
    for (unsigned n = 8; n < 16; ++n) UpdateLine(n);
}

void RecomputeInService() {
    PIC_InServiceIRQ = NO_IRQ;
    for (uint8_t line : kPriority)
        if (lines[line].in_service) {
            PIC_InServiceIRQ = line;
            return;
        }
}

void EndOfInterrupt(unsigned line) {
    lines[line].in_service = false;
    RecomputeInService();
}

// ---- ports ----

inline unsigned Chip(uint32_t port) { return port >= 0xA0 ? 1 : 0; }

uint32_t PIC_ReadCommand(uint32_t port, uint32_t) {
    const unsigned c = Chip(port);
    uint32_t v = 0;
    for (unsigned i = 0; i < 8; ++i) {
        const PIC_IRQLine& l = lines[8 * c + i];
        if (ctl[c].read_isr ? l.in_service : l.active) v |= 1u << i;
    }
    // Raising a slave line does not set lines[2].active, so the master's cascade request is
    // derived from the slave half of the pending mask.
    if (c == 0 && !ctl[0].read_isr && (PIC_PendingMask & 0xFF00)) v |= 1u << CASCADE_LINE;
    return v;
}

uint32_t PIC_ReadData(uint32_t port, uint32_t) {
    const unsigned c = Chip(port);
    uint32_t v = 0;
    for (unsigned i = 0; i < 8; ++i)
        if (lines[8 * c + i].masked) v |= 1u << i;
    return v;
}

void PIC_WriteCommand(uint32_t port, uint32_t value, uint32_t) {
    const unsigned c = Chip(port);
    PIC_Controller& k = ctl[c];
    if (value & 0x10) {   // ICW1
        if (value & 0x04) FatalExit("PIC: 4 byte interval not handled");
        if (value & 0x08) FatalExit("PIC: level triggered mode not handled");
        if (value & 0xE0) FatalExit("PIC: 8080/8085 mode not handled");
        // From here the data port takes the initialization words in turn, until PIC_WriteData
        // brings the index back to 0. A value of 11h expects ICW2, ICW3 and ICW4; 13h sets single
        // and so skips ICW3.
        k.icw_index = 1;
        k.single = (value & 0x02) != 0;
        k.icw_words = static_cast<uint8_t>(2 + (value & 0x01));
    } else if (value & 0x08) {   // OCW3
        if (value & 0x04) FatalExit("PIC: poll command not handled");
        if (value & 0x02) k.read_isr = (value & 0x01) != 0;
        // Bit 6 says that bit 5 is meant: 68h turns special mask mode on, 48h turns it off, and
        // 0Bh leaves it alone and just selects the ISR for reading. The slice ends because a
        // request held back by priority may now be deliverable.
        if (value & 0x40) {
            k.special_mask = (value & 0x20) != 0;
            special_mask_flag = ctl[0].special_mask || ctl[1].special_mask;
            if (PIC_PendingMask) EndSlice();
        }
    } else if (!(value & 0x20)) {   // OCW2 without EOI; set-priority is ignored
        if (!(value & 0x40)) k.rotate_on_auto_eoi = (value & 0x80) != 0;
    } else {
        if (value & 0x80) FatalExit("rotate mode not supported");
        if (value & 0x40) {   // specific EOI
            const unsigned line = 8 * c + (value & 7);
            if (line == PIC_InServiceIRQ) EndOfInterrupt(line);
        } else if (c == 0) {   // non-specific EOI to the master
            // The test also keeps NO_IRQ out: FFh is not below 8, so an EOI with nothing in
            // service does not index past lines.
            if (PIC_InServiceIRQ < 8) EndOfInterrupt(PIC_InServiceIRQ);
        } else {
            // The slave only ends the highest-priority of its own lines in service; a master
            // line that ranks above it stays in service.
            for (uint8_t line : kPriority)
                if (line >= 8 && lines[line].in_service) {
                    EndOfInterrupt(line);
                    break;
                }
        }
    }
}

// One port serves masks and initialization words; icw_index decides which of them a write is.
void PIC_WriteData(uint32_t port, uint32_t value, uint32_t) {
    const unsigned c = Chip(port);
    PIC_Controller& k = ctl[c];
    switch (k.icw_index) {
    case 0: {   // OCW1
        const bool cascade_was = lines[CASCADE_LINE].masked;
        for (unsigned i = 0; i < 8; ++i) {
            lines[8 * c + i].masked = (value >> i) & 1;
            UpdateLine(8 * c + i);
        }
        if (machine_kind == MK_PCJR && c == 0) {   // the PCjr keeps its keyboard line open
            lines[6].masked = false;
            UpdateLine(6);
        }
        // Runs after the loop, when the new cascade mask is in place. A write to the slave's port
        // cannot change that mask, and its own lines were updated in the loop.
        if (lines[CASCADE_LINE].masked != cascade_was) UpdateSlaveLines();
        if (PIC_PendingMask) EndSlice();
        break;
    }
    case 1:   // ICW2
        // The low three bits of the value are dropped, so 70h gives vectors 70h to 77h and 0Ah
        // gives 08h to 0Fh.
        for (unsigned i = 0; i < 8; ++i) lines[8 * c + i].vector = static_cast<uint8_t>((value & 0xF8) + i);
        if (!k.single) k.icw_index = 2;
        else k.icw_index = k.icw_words == 3 ? 3 : 0;
        break;
    case 2:   // ICW3: the cascade wiring is fixed
        k.icw_index = k.icw_words == 3 ? 3 : 0;
        break;
    default:   // ICW4
        k.auto_eoi = (value & 0x02) != 0;
        if (!(value & 0x01)) FatalExit("PIC:ICW4: %x, 8085 mode not handled", value);
        if (value & 0x10) GFX_PrintLog("PIC:ICW4: %x, special fully-nested mode not handled", value);
        k.icw_index = 0;
        break;
    }
}

void PIC_DeliverIRQ() {
    if (!(guest_regs.flags & FLAG_IF) || !PIC_PendingMask || CPU_SingleStepping()) return;
    const unsigned limit = RankOf(PIC_InServiceIRQ);
    const unsigned scan = special_mask_flag ? 16 : limit;
    for (unsigned r = 0; r < scan; ++r) {
        const uint8_t line = kPriority[r];
        const unsigned c = line >> 3;
        if (r >= limit && !ctl[c].special_mask) continue;
        if (!Qualifies(line)) continue;
        // The request is used up on acceptance; the device has to raise the line again for another
        // interrupt.
        lines[line].active = false;
        PIC_PendingMask &= static_cast<uint16_t>(~(1u << line));
        CPU_EnterInterrupt(lines[line].vector, 0, guest_regs.eip);
        // With auto-EOI the line is not recorded as in service, so it holds back no later request
        // and needs no EOI.
        if (!ctl[c].auto_eoi) {
            PIC_InServiceIRQ = line;
            lines[line].in_service = true;
        } else if (ctl[c].rotate_on_auto_eoi) {
            FatalExit("rotate on auto EOI not handled");
        }
        return;
    }
}

// ---- event queue ----

struct PIC_QueuedEvent {
    float index;   // due time in ms from the start of the current millisecond
    uint64_t value;
    PIC_EventProc handler;
    // Links the node into either the queue or the free list. While its handler runs, a node is on
    // neither.
    PIC_QueuedEvent* next;
};

PIC_QueuedEvent pool[PIC_EVENT_POOL];
PIC_QueuedEvent* free_list = nullptr;
PIC_QueuedEvent* queue = nullptr;
bool servicing = false;
// Due time of the event whose handler is running, valid while servicing is true; PIC_QueueEvent
// counts new delays from it.
float servicing_index = 0.0f;
bool pool_full_logged = false;

void ResetPool() {
    queue = nullptr;
    free_list = nullptr;
    // Counting down leaves pool[0] at the head of the free list. Nodes still queued are simply
    // reclaimed, without calling their handlers.
    for (unsigned i = PIC_EVENT_POOL; i-- > 0;) {
        pool[i].next = free_list;
        free_list = &pool[i];
    }
}

// Devices may queue events before the section's init runs; the pool is ready from the start.
const bool pool_ready = (ResetPool(), true);

// Spent share of the current millisecond: with 3000 cycles per ms, 1000 banked and 500 left in the
// slice, 1500 are spent and the result is 0.5.
inline float Fraction() {
    return static_cast<float>(cycles_per_ms - cycles_banked - cycles_left_slice) / static_cast<float>(cycles_per_ms);
}

template <typename Match>
void CancelWhere(Match match) {
    // Pointing at the link rather than the node lets the head be removed like any other entry.
    // After a removal the link stays put, so neighbouring matches go too.
    PIC_QueuedEvent** link = &queue;
    while (PIC_QueuedEvent* e = *link) {
        if (match(*e)) {
            *link = e->next;
            e->next = free_list;
            free_list = e;
        } else {
            link = &e->next;
        }
    }
}

// Tick handlers, oldest first; called newest first. Entries removed during a tick are nulled
// and compacted afterwards, so a handler may unregister itself or another.
std::vector<PIC_TickProc> tick_handlers;
// While set, unregistering nulls an entry instead of erasing it, which keeps the indices of the
// running loop in PIC_AdvanceTick valid.
bool ticking = false;

class PIC final : public Module_base {
public:
    explicit PIC(Section* sec) : Module_base(sec) {
        for (unsigned c = 0; c < 2; ++c) {
            const uint32_t base = c ? 0xA0 : 0x20;
            read_[2 * c].Install(base, PIC_ReadCommand, IO_WIDTH_BYTE);
            read_[2 * c + 1].Install(base + 1, PIC_ReadData, IO_WIDTH_BYTE);
            write_[2 * c].Install(base, PIC_WriteCommand, IO_WIDTH_BYTE);
            write_[2 * c + 1].Install(base + 1, PIC_WriteData, IO_WIDTH_BYTE);
        }
    }
    ~PIC() override {
        for (auto& r : read_) r.Uninstall();
        for (auto& w : write_) w.Uninstall();
    }
private:
    IO_readHandler read_[4];
    IO_writeHandler write_[4];
};
PIC* pic_module = nullptr;

}  // namespace

double PIC_CurrentMs() { return static_cast<double>(PIC_MsTicks) + Fraction(); }

void PIC_RaiseIRQ(uint32_t line) {
    if (line > 15) return;
    lines[line].active = true;
    UpdateLine(line);
}

// Withdraws a request not yet delivered. The bit is cleared directly, since an inactive line
// cannot qualify whatever the masks are.
void PIC_LowerIRQ(uint32_t line) {
    if (line > 15) return;
    lines[line].active = false;
    PIC_PendingMask &= static_cast<uint16_t>(~(1u << line));
}

// Does for one line what an OCW1 write does for eight. A request latched while the line was masked
// becomes pending on unmasking, and the slice ends so that it can be delivered soon.
void PIC_MaskIRQ(uint32_t line, bool masked) {
    if (line > 15 || lines[line].masked == masked) return;
    lines[line].masked = masked;
    UpdateLine(line);
    if (line == CASCADE_LINE) UpdateSlaveLines();
    if (PIC_PendingMask) EndSlice();
}

void PIC_QueueEvent(PIC_EventProc handler, uint64_t value, float delay_ms) {
    if (!free_list) {
        // A device that re-queues itself from its own event stops for good here; say so.
        if (!pool_full_logged) {
            GFX_PrintLog("PIC: event queue full (%u events), timed events are being lost", PIC_EVENT_POOL);
            pool_full_logged = true;
        }
        return;
    }
    PIC_QueuedEvent* e = free_list;
    free_list = e->next;
    e->handler = handler;
    e->value = value;
    // Inside a handler the delay counts from the event's due time, not from the present. An event
    // due at 0.25 that re-queues itself by 1.0 is due at 1.25 even if it ran at 0.4, so periodic
    // events do not drift.
    e->index = delay_ms + (servicing ? servicing_index : Fraction());
    PIC_QueuedEvent** link = &queue;
    while (*link && (*link)->index <= e->index) link = &(*link)->next;
    e->next = *link;
    *link = e;
    // If the head is now due before the slice runs out, the slice must be cut short. At 3000
    // cycles per ms, a head at 0.6 and a position of 0.5 leave about 300 cycles; a slice with 1000
    // left is ended.
    const double until = (static_cast<double>(queue->index) - Fraction()) * cycles_per_ms;
    if (static_cast<int64_t>(until) < cycles_left_slice) EndSlice();
}

void PIC_CancelEvents(PIC_EventProc handler, uint64_t value) {
    CancelWhere([=](const PIC_QueuedEvent& e) { return e.handler == handler && e.value == value; });
}

void PIC_CancelHandlerEvents(PIC_EventProc handler) {
    CancelWhere([=](const PIC_QueuedEvent& e) { return e.handler == handler; });
}

unsigned PIC_QueuedEventCount() {
    unsigned n = 0;
    for (PIC_QueuedEvent* e = queue; e; e = e->next) ++n;
    return n;
}

bool PIC_ServiceQueue() {
    // With the whole remainder in the bank, cycles_per_ms - cycles_banked is exactly what has been
    // spent.
    EndSlice();
    if (cycles_banked <= 0) return false;
    const float elapsed = static_cast<float>(cycles_per_ms - cycles_banked);
    // A handler may run guest code, and so this queue, nested; the outer run keeps its index.
    const bool outer_servicing = servicing;
    const float outer_index = servicing_index;
    servicing = true;
    while (queue && elapsed >= queue->index * static_cast<float>(cycles_per_ms)) {
        PIC_QueuedEvent* e = queue;
        // The event leaves the queue before its handler runs, so the handler may queue or cancel
        // freely without touching this node. It returns to the free list after the call.
        queue = e->next;
        servicing_index = e->index;
        e->handler(e->value);
        e->next = free_list;
        free_list = e;
    }
    servicing = outer_servicing;
    servicing_index = outer_index;
    if (!queue) {
        cycles_left_slice = cycles_banked;
        cycles_banked = 0;
    } else {
        // Compared before the conversion: an event far ahead at a high cycle rate lies beyond
        // what 32 bits hold, and it is the whole rest of the millisecond anyway.
        const float due = queue->index * static_cast<float>(cycles_per_ms) - elapsed;
        if (due < static_cast<float>(cycles_banked)) {
            // A fraction of a cycle would truncate to an empty slice, hence at least 1. For 3000
            // cycles per ms, 1000 elapsed and an event at 0.5, the slice is 500 and 1500 stay
            // banked.
            const int32_t slice = std::max(static_cast<int32_t>(due), 1);
            cycles_left_slice = slice;
            cycles_banked -= slice;
        } else {
            cycles_left_slice = cycles_banked;
            cycles_banked = 0;
        }
    }
    if (PIC_PendingMask) PIC_DeliverIRQ();
    return true;
}

void PIC_AdvanceTick() {
    ++PIC_MsTicks;
    cycles_left_slice = 0;
    cycles_banked = cycles_per_ms;
    // Indices count from the start of the current millisecond, so 1.25 becomes 0.25. An event left
    // over from the last one goes negative and is due at once; the order does not change.
    for (PIC_QueuedEvent* e = queue; e; e = e->next) e->index -= 1.0f;
    ticking = true;
    // Counting down by index tolerates a handler that registers another: the new entry lands above
    // i and is first called on the next tick.
    for (size_t i = tick_handlers.size(); i-- > 0;)
        if (PIC_TickProc h = tick_handlers[i]) h();
    ticking = false;
    std::erase(tick_handlers, nullptr);
}

void PIC_RegisterTickHandler(PIC_TickProc handler) { tick_handlers.push_back(handler); }

// Removes the newest matching entry alone; a handler registered twice stays registered once.
void PIC_UnregisterTickHandler(PIC_TickProc handler) {
    for (size_t i = tick_handlers.size(); i-- > 0;)
        if (tick_handlers[i] == handler) {
            if (ticking) tick_handlers[i] = nullptr;
            else tick_handlers.erase(tick_handlers.begin() + static_cast<std::ptrdiff_t>(i));
            return;
        }
}

void PIC_ResetProcessState() {
    tick_handlers.clear();
    ticking = false;     // a fatal error inside a handler leaves these set
    // Left set, it would make PIC_QueueEvent count delays from a stale servicing_index instead of
    // the current position.
    servicing = false;
    servicing_index = 0.0f;
    pool_full_logged = false;
}

void PIC_Teardown(Section*) {
    delete pic_module;
    pic_module = nullptr;
}

void PIC_ResetState() {
    PIC_PendingMask = 0;
    PIC_InServiceIRQ = NO_IRQ;
    special_mask_flag = false;
    // Zeroed controllers have icw_index 0, so the data ports take masks at once, without an
    // initialization sequence.
    for (PIC_Controller& k : ctl) k = PIC_Controller{};
    for (unsigned n = 0; n < 16; ++n)
        lines[n] = PIC_IRQLine{true, false, false, static_cast<uint8_t>(n < 8 ? 0x08 + n : 0x70 + n - 8)};
    for (unsigned n : {0u, 1u, 2u, 8u}) lines[n].masked = false;
    if (machine_kind == MK_PCJR) lines[6].masked = false;
    (void)pool_ready;
    ResetPool();
    servicing = false;
    servicing_index = 0.0f;
}

void PIC_Create(Section* sec) {
    // The old module's port handlers are removed before the new ones are installed on the same
    // ports.
    PIC_Teardown(sec);
    PIC_MsTicks = 0;
    PIC_ResetState();
    pic_module = new PIC(sec);
    if (sec) sec->AddDestroyFunction(PIC_Teardown);
}
