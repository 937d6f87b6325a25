// The mouse driver's state, host input, event queue, IRQ 12 delivery, PS/2 path and INT 33h.
#include "bios/mouse.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "bios/bios_data.h"
#include "bios/bios_internal.h"
#include "bios/mouse_internal.h"
#include "chipset/memory.h"
#include "chipset/pic.h"
#include "doskernel/dos.h"
#include "frontend/gfx.h"
#include "machine/callback.h"
#include "machine/config.h"
#include "machine/module.h"
#include "video/bios/int10.h"

using namespace bios_reg;

// Shared by the host input functions, the timer event, the IRQ handler and INT 33h. Host input
// puts events in its queue, IRQ 12 takes one out at a time, and the guest's own handler runs after
// that.
MouseState mouse;

namespace {

constexpr uint32_t MOUSE_IRQ = 12;
constexpr float EVENT_INTERVAL_MS = 5.0f;
constexpr uint16_t INITIAL_HANDLER_SEGMENT = 0x6362;

// Outside the record: a restore must not redirect the PS/2 path.
struct Ps2State {
    uint16_t segment = 0, offset = 0;
    bool callback_set = false;
    bool enabled = false;
    uint16_t last_x = 0, last_y = 0;
};
Ps2State ps2;

uint32_t irq_return_pointer = 0;   // far pointer of the "int 74 ret" stub
uint32_t ps2_return_pointer = 0;   // far pointer of the "ps2 bios callback" stub

// Makes the guest continue at a real-mode far address. Selector, base and eip have to change
// together, as the base is not derived from the selector by itself.
void ContinueAt(uint32_t far_pointer) {
    const uint16_t segment = static_cast<uint16_t>(far_pointer >> 16);
    guest_segs.selector[SEG_CS] = segment;
    guest_segs.base[SEG_CS] = static_cast<uint32_t>(segment) << 4;
    guest_regs.eip = far_pointer & 0xFFFF;
}

// Segment first, then offset, so a far return in the guest pops them in its own order.
void PushFar(uint32_t far_pointer) {
    CPU_PushWord(far_pointer >> 16);
    CPU_PushWord(far_pointer & 0xFFFF);
}

void SetDI(uint16_t v) { SetLow16(guest_regs.edi, v); }
void SetSI(uint16_t v) { SetLow16(guest_regs.esi, v); }
uint16_t ES() { return static_cast<uint16_t>(guest_segs.selector[SEG_ES]); }
uint16_t DS() { return static_cast<uint16_t>(guest_segs.selector[SEG_DS]); }

bool TextKind() { return INT10_ActiveMode && INT10_ActiveMode->kind == VMK_TEXT; }

// fmin and fmax drop a NaN, so a coordinate that is not a number becomes the maximum. The lower
// limit is applied last and would win if the two were crossed.
void ClampToRange() {
    mouse.x = std::fmin(mouse.x, static_cast<float>(mouse.max_x));
    mouse.x = std::fmax(mouse.x, static_cast<float>(mouse.min_x));
    mouse.y = std::fmin(mouse.y, static_cast<float>(mouse.max_y));
    mouse.y = std::fmax(mouse.y, static_cast<float>(mouse.min_y));
}

// The PS/2 path leaves positions unclamped; kept modulo 65536 they stay precise, and the
// callback sees only 16-bit differences anyway.
float Wrap16(float v) {
    if (!std::isfinite(v)) return 0.0f;
    const float r = std::fmod(v, 65536.0f);
    return r < 0 ? r + 65536.0f : r;
}

void TimerEvent(uint64_t);

// The flag must be set together with the event: QueueEvent relies on it to tell whether an
// interrupt is already due.
void StartTimer() {
    mouse.timer_pending = true;
    PIC_QueueEvent(TimerEvent, 0, EVENT_INTERVAL_MS);
}

// Raises the interrupt again every 5 ms for as long as events wait, one event for each interrupt.
// With an empty queue it lets the timer stop, and the next QueueEvent starts it again.
void TimerEvent(uint64_t) {
    mouse.timer_pending = false;
    if (mouse.events) {
        StartTimer();
        PIC_RaiseIRQ(MOUSE_IRQ);
    }
}

void QueueEvent(uint8_t type) {
    // Lost beyond 32; motion merges while any event waits, which then reports the position.
    if (mouse.events >= MOUSE_QUEUE_SIZE || (type == MOUSE_EV_MOVED && mouse.events > 0)) return;
    // The newest event sits at index 0 and the oldest at events - 1, where MOUSE_Irq12Handler
    // takes it. The early return above keeps the shift inside the array.
    std::memmove(&mouse.queue[1], &mouse.queue[0], mouse.events * sizeof(MouseEvent));
    mouse.queue[0] = {type, mouse.buttons};
    ++mouse.events;
    // The first event raises the interrupt at once; events that arrive while the timer runs wait
    // for its next tick.
    if (!mouse.timer_pending) {
        StartTimer();
        PIC_RaiseIRQ(MOUSE_IRQ);
    }
}

void Button(int button, bool down) {
    if (button < 0 || button > 2) return;
    const uint8_t bit = static_cast<uint8_t>(1u << button);
    const uint16_t x = static_cast<uint16_t>(MOUSE_X()), y = static_cast<uint16_t>(MOUSE_Y());
    if (down) {
        mouse.buttons |= bit;
        ++mouse.times_pressed[button];
        mouse.last_pressed_x[button] = x;
        mouse.last_pressed_y[button] = y;
    } else {
        mouse.buttons &= static_cast<uint8_t>(~bit);
        ++mouse.times_released[button];
        mouse.last_released_x[button] = x;
        mouse.last_released_y[button] = y;
    }
    // Press and release bits alternate by button: button 0 gives 02h and 04h, button 1 gives 08h
    // and 10h, button 2 gives 20h and 40h.
    QueueEvent(static_cast<uint8_t>((down ? 0x02 : 0x04) << (2 * button)));
}

// Builds the stack for the guest's PS/2 callback: status, x, y and a zero word, then the return
// address of the stub that drops those 8 bytes. The caller has already pushed the address where
// that stub's far return goes.
void CallPs2(uint8_t buttons, uint16_t x, uint16_t y) {
    // Subtraction in 16 bits crosses the wrap correctly: from 65535 to 2 is +3.
    const int16_t dx = static_cast<int16_t>(x - ps2.last_x);
    // Reversed, since screen y grows downward and PS/2 movement counts upward as positive.
    const int16_t dy = static_cast<int16_t>(ps2.last_y - y);
    ps2.last_x = x;
    ps2.last_y = y;
    uint16_t status = static_cast<uint16_t>((buttons & 3) | 0x08);
    if (dx < -255 || dx > 255) status |= 0x40;
    if (dy < -255 || dy > 255) status |= 0x80;
    // Low eight bits plus a sign bit: -5 becomes 251 with 10h set. 300 becomes 44 with the
    // overflow bit 40h.
    int xd = dx % 256, yd = dy % 256;
    if (xd < 0) {
        xd += 256;
        status |= 0x10;
    }
    if (yd < 0) {
        yd += 256;
        status |= 0x20;
    }
    CPU_PushWord(status);
    CPU_PushWord(static_cast<uint16_t>(xd));
    CPU_PushWord(static_cast<uint16_t>(yd));
    CPU_PushWord(0);
    PushFar(ps2_return_pointer);
    ContinueAt(static_cast<uint32_t>(ps2.segment) << 16 | ps2.offset);
}

void TellFrontEndInUse() { GFX_GuestMouseActive(true); }

// ---- the serial form of the driver state (INT 33h 15h-17h) --------------------------------

class RecordWriter {
public:
    explicit RecordWriter(uint8_t* out) : out_(out) {}
    // Bytes past the record's end are dropped, so a longer field list cannot write outside the
    // buffer.
    void U8(uint8_t v) { if (at_ < MOUSE_RECORD_BYTES) out_[at_++] = v; }
    void U16(uint16_t v) { U8(static_cast<uint8_t>(v)); U8(static_cast<uint8_t>(v >> 8)); }
    void U32(uint32_t v) { U16(static_cast<uint16_t>(v)); U16(static_cast<uint16_t>(v >> 16)); }
    void F32(float v) { U32(std::bit_cast<uint32_t>(v)); }
    void Flag(bool v) { U8(v ? 1 : 0); }
private:
    uint8_t* out_;
    unsigned at_ = 0;
};

class RecordReader {
public:
    explicit RecordReader(const uint8_t* in) : in_(in) {}
    uint8_t U8() { return at_ < MOUSE_RECORD_BYTES ? in_[at_++] : 0; }
    // The low byte is read in a statement of its own, because C++ does not fix the order of two
    // U8() calls within one expression.
    uint16_t U16() { const uint16_t lo = U8(); return static_cast<uint16_t>(lo | U8() << 8); }
    uint32_t U32() { const uint32_t lo = U16(); return lo | static_cast<uint32_t>(U16()) << 16; }
    bool Flag() { return U8() != 0; }
    // A value that is not finite keeps what the driver has.
    void F32(float& v) {
        const float f = std::bit_cast<float>(U32());
        if (std::isfinite(f)) v = f;
    }
private:
    const uint8_t* in_;
    unsigned at_ = 0;
};

// One field list serves both directions, so the layouts cannot drift apart. It takes 265 of
// the 496 bytes; the rest stays zero.
template <typename S>
void RecordFields(S& s, auto&& u8, auto&& u16, auto&& f32, auto&& flag) {
    u8(s.buttons);
    for (auto* a : {s.times_pressed, s.times_released, s.last_pressed_x, s.last_pressed_y, s.last_released_x,
                    s.last_released_y})
        for (int i = 0; i < 3; ++i) u16(a[i]);
    u16(s.hidden);
    f32(s.x); f32(s.y);
    u16(s.min_x); u16(s.max_x); u16(s.min_y); u16(s.max_y);
    f32(s.mickey_x); f32(s.mickey_y);
    f32(s.mickeys_per_pixel_x); f32(s.mickeys_per_pixel_y);
    f32(s.pixels_per_mickey_x); f32(s.pixels_per_mickey_y);
    u16(s.sensitivity_x); u16(s.sensitivity_y); u16(s.sensitivity_double);
    f32(s.factor_x); f32(s.factor_y);
    for (auto& e : s.queue) { u8(e.type); u8(e.buttons); }
    u8(s.events);
    u16(s.handler_segment); u16(s.handler_offset); u16(s.handler_mask);
    u16(s.cursor.hot_x); u16(s.cursor.hot_y);
    u16(s.cursor.clip_x); u16(s.cursor.clip_y);
    for (auto& w : s.cursor.user_screen_mask) u16(w);
    for (auto& w : s.cursor.user_cursor_mask) u16(w);
    flag(s.cursor.user_masks);
    u16(s.cursor.text_and); u16(s.cursor.text_xor);
    for (auto& w : s.update_region) u16(w);
    u16(s.double_threshold); u16(s.language); u16(s.cursor_type); u16(s.saved_hidden);
    u8(s.page);
    flag(s.enabled); flag(s.inhibit); flag(s.timer_pending); flag(s.in_handler);
    u8(s.mode);
    u16(s.granularity);
}

void SaveRecord(uint32_t address) {
    uint8_t buffer[MOUSE_RECORD_BYTES] = {};
    RecordWriter w(buffer);
    const MouseState& s = mouse;
    RecordFields(s, [&](uint8_t v) { w.U8(v); }, [&](auto v) { w.U16(static_cast<uint16_t>(v)); },
                 [&](float v) { w.F32(v); }, [&](bool v) { w.Flag(v); });
    for (uint32_t i = 0; i < MOUSE_RECORD_BYTES; ++i) MEMORY_WriteByte(address + i, buffer[i]);
}

// A record from guest memory: every field is checked, so no value in it can make the driver
// read or write outside its state or stop its events.
void LoadRecord(uint32_t address) {
    uint8_t buffer[MOUSE_RECORD_BYTES];
    for (uint32_t i = 0; i < MOUSE_RECORD_BYTES; ++i) buffer[i] = MEMORY_ReadByte(address + i);
    RecordReader r(buffer);
    MouseState& s = mouse;
    RecordFields(s, [&](uint8_t& v) { v = r.U8(); },
                 [&](auto& v) { v = static_cast<std::remove_reference_t<decltype(v)>>(r.U16()); },
                 [&](float& v) { r.F32(v); }, [&](bool& v) { v = r.Flag(); });
    s.cursor.background = false;   // the screen under a cursor is never taken from the guest
    if (s.events > MOUSE_QUEUE_SIZE) s.events = MOUSE_QUEUE_SIZE;
    if (s.min_x > s.max_x) std::swap(s.min_x, s.max_x);
    if (s.min_y > s.max_y) std::swap(s.min_y, s.max_y);
    if (s.page > 7) s.page = 7;
    s.in_handler = false;
    // The loaded flag says nothing about the real timer. Any pending tick is cancelled, the flag
    // cleared, and the timer started afresh if mouse events are waiting; a flag left true with no
    // timer would keep QueueEvent from raising interrupts.
    PIC_CancelHandlerEvents(TimerEvent);
    s.timer_pending = false;
    if (s.events) StartTimer();
    const uint16_t sx = std::min<uint16_t>(s.sensitivity_x, 100), sy = std::min<uint16_t>(s.sensitivity_y, 100),
                   sd = std::min<uint16_t>(s.sensitivity_double, 100);
    // Recomputes the acceleration factors from the capped sensitivities, replacing the loaded
    // factors unless the x or y value is 0.
    MOUSE_ApplySensitivity(sx, sy, sd);
}

// ---- the module -------------------------------------------------------------------------

class Mouse : public Module_base {
public:
    explicit Mouse(Section* sec) : Module_base(sec) {
        const uint16_t segment = DOS_AllocPrivate(1);
        const uint32_t base = static_cast<uint32_t>(segment) << 4;
        int33_.InstallAt(MOUSE_Int33Handler, STUB_MOUSE_INT33, base, "Mouse");
        stack_entry_.InstallAt(MOUSE_StackEntry, STUB_FAR_RET_POP8, base + 2, "MouseBD");
        MEMORY_WriteWord(0x33 * 4, 0x0010);
        // Segment - 1 with offset 10h is the same address as segment:0000, as (s - 1) * 16 + 16 =
        // s * 16. The stack entry lies 2 bytes above the INT 33h entry.
        MEMORY_WriteWord(0x33 * 4 + 2, segment - 1);
        irq_.Install(MOUSE_Irq12Handler, STUB_MOUSE_IRQ_ENTRY, "int 74");
        irq_.HookRealVector(0x74);
        irq_return_.Install(IrqReturnHandler, STUB_MOUSE_IRQ_EXIT, "int 74 ret");
        irq_return_pointer = irq_return_.RealPointer();
        ps2_return_.Install(Ps2ReturnHandler, STUB_FAR_RET, "ps2 bios callback");
        ps2_return_pointer = ps2_return_.RealPointer();

        mouse = MouseState{};
        ps2 = Ps2State{};
        mouse.hidden = 1;
        mouse.mode = 0xFF;
        mouse.handler_segment = INITIAL_HANDLER_SEGMENT;
        PIC_MaskIRQ(MOUSE_IRQ, false);
        MOUSE_ResetDriver();
        // 50 gives 49 * 49 / 3600 + 1/3, about 1.0, so these factors leave motion practically
        // unscaled at first.
        MOUSE_ApplySensitivity(50, 50, 50);
    }

private:
    // Each path of MOUSE_Irq12Handler leads to this stub. It restarts the timer if events are left
    // and none is running, so waiting events still get their interrupt.
    static uintptr_t IrqReturnHandler() {
        mouse.in_handler = false;
        if (mouse.events && !mouse.timer_pending) StartTimer();
        return 0;
    }
    static uintptr_t Ps2ReturnHandler() {
        // Only the low 16 bits move, so SP wraps within its segment and the upper half of esp is
        // kept.
        guest_regs.esp = (guest_regs.esp & 0xFFFF0000u) | static_cast<uint16_t>(guest_regs.esp + 8);
        return 0;
    }

    CallbackHook int33_, stack_entry_, irq_, irq_return_, ps2_return_;
};

Mouse* mouse_module = nullptr;

void MOUSE_Teardown(Section*) {
    PIC_CancelHandlerEvents(TimerEvent);
    delete mouse_module;
    mouse_module = nullptr;
}

}  // namespace

uint16_t MOUSE_Truncate16(float v) {
    // A float outside the int range may not be cast to int in C++, so it gives 0. Inside it the
    // low 16 bits count: 70000 gives 4464, -1 gives FFFFh.
    if (!(v > -2147483648.0f && v < 2147483648.0f)) return 0;   // also NaN
    return static_cast<uint16_t>(static_cast<int32_t>(v));
}

void MOUSE_Create(Section* sec) {
    delete mouse_module;
    mouse_module = nullptr;
    mouse_module = new Mouse(sec);
    sec->AddDestroyFunction(MOUSE_Teardown);
}

// dx and dy are relative motion, x and y a position as a fraction of the screen: while captured
// the motion is added, otherwise the position is usually taken directly. Mickeys accumulate from
// the motion in both cases.
void MOUSE_HostMoved(bool captured, float dx, float dy, float x, float y) {
    MouseState& m = mouse;
    float ddx = dx * m.pixels_per_mickey_x, ddy = dy * m.pixels_per_mickey_y;
    // Factors above 1 apply only to motion of more than one unit, so a single slow step is not
    // enlarged; factors below 1 always apply.
    if (std::fabs(dx) > 1.0f || m.factor_x < 1.0f) ddx *= m.factor_x;
    if (std::fabs(dy) > 1.0f || m.factor_y < 1.0f) ddy *= m.factor_y;
    // Doubles y again for the PS/2 path, which cancels the default pixels_per_mickey_y of 0.5.
    if (ps2.enabled) ddy *= 2.0f;
    m.mickey_x += ddx;
    m.mickey_y += ddy;
    if (captured) {
        m.x += ddx;
        m.y += ddy;
    } else if (TextKind()) {
        const VideoModeEntry& mode = *INT10_ActiveMode;
        m.x = x * static_cast<float>(mode.width);
        const float cell = mode.cellHeight ? static_cast<float>(mode.cellHeight) : 8.0f;
        // Text rows count 8 units whatever the font: 400 lines with 16-pixel cells give 0 to 200
        // for y.
        m.y = y * static_cast<float>(mode.height) * 8.0f / cell;
    } else if (m.max_x > 0 && m.max_y > 0 && !(m.max_x >= 2048 && m.max_y >= 2048 && m.max_x == m.max_y)) {
        m.x = x * static_cast<float>(m.max_x);
        m.y = y * static_cast<float>(m.max_y);
    } else {
        m.x += dx;
        m.y += dy;
    }
    if (ps2.enabled) {
        m.x = Wrap16(m.x);
        m.y = Wrap16(m.y);
    } else {
        ClampToRange();
    }
    if (!std::isfinite(m.mickey_x)) m.mickey_x = 0;
    if (!std::isfinite(m.mickey_y)) m.mickey_y = 0;
    QueueEvent(MOUSE_EV_MOVED);
    MOUSE_DrawCursor();
}

void MOUSE_HostButtonDown(int button) { Button(button, true); }
void MOUSE_HostButtonUp(int button) { Button(button, false); }

void MOUSE_VideoModeChanged() {
    MouseState& m = mouse;
    m.inhibit = false;
    const uint8_t mode = BDA_Byte(bda::MODE);
    if (mode <= 3) {
        // The BIOS byte holds rows minus one: 24 gives 24 * 8 + 7 = 199, 49 gives 399.
        const uint8_t rows = BDA_Byte(bda::ROWS);
        m.max_y = static_cast<int16_t>(rows >= 1 && rows <= 250 ? rows * 8 + 7 : 199);
    } else if (mode == 0x0B || mode == 0x0C || mode >= 0x14) {
        // Leaves before anything else is reset, so limits, queue and cursor state stay as they
        // were.
        m.inhibit = true;
        return;
    } else if (mode == 0x0F || mode == 0x10) {
        m.max_y = 349;
    } else if (mode == 0x11 || mode == 0x12) {
        m.max_y = 479;
    } else {
        m.max_y = 199;
    }
    m.mode = mode;
    m.hidden = 1;
    m.max_x = 639;
    m.min_x = m.min_y = 0;
    m.granularity = static_cast<int16_t>(mode == 0x0D || mode == 0x13 ? 0xFFFE : 0xFFFF);
    // The queue, the flag and the PIC event are cleared together; see QueueEvent, which raises
    // nothing while timer_pending is true.
    m.events = 0;
    m.timer_pending = false;
    PIC_CancelHandlerEvents(TimerEvent);
    MouseCursorState& c = m.cursor;
    c.hot_x = c.hot_y = 0;
    c.background = false;
    c.user_masks = false;
    c.text_and = 0x77FF;
    c.text_xor = 0x7700;
    m.language = 0;
    m.page = 0;
    m.double_threshold = 64;
    for (auto& v : m.update_region) v = 1;
    m.cursor_type = 0;
    m.enabled = true;
    m.saved_hidden = 1;
    ps2.last_x = static_cast<uint16_t>(MOUSE_X());
    ps2.last_y = static_cast<uint16_t>(MOUSE_Y());
}

void MOUSE_ResetDriver() {
    // Must come first: MOUSE_VideoModeChanged clears cursor.background, after which the pixels
    // under the cursor could not be put back.
    MOUSE_RemoveCursor();
    mouse.hidden = 1;
    MOUSE_VideoModeChanged();
    mouse.mickeys_per_pixel_x = 1.0f;
    mouse.mickeys_per_pixel_y = 2.0f;
    mouse.pixels_per_mickey_x = 1.0f;
    mouse.pixels_per_mickey_y = 0.5f;
    mouse.mickey_x = mouse.mickey_y = 0;
    mouse.handler_mask = 0;
    mouse.in_handler = false;
    mouse.x = static_cast<float>((mouse.max_x + 1) / 2);
    mouse.y = static_cast<float>((mouse.max_y + 1) / 2);
}

void MOUSE_ApplySensitivity(uint16_t x, uint16_t y, uint16_t double_speed) {
    x = std::min<uint16_t>(x, 100);
    y = std::min<uint16_t>(y, 100);
    mouse.sensitivity_x = x;
    mouse.sensitivity_y = y;
    mouse.sensitivity_double = std::min<uint16_t>(double_speed, 100);
    // 1 gives 1/3 and 100 gives 9801 / 3600 + 1/3, about 3.06. If either is 0 both factors keep
    // their value, though the sensitivities are stored.
    if (x && y) {
        mouse.factor_x = static_cast<float>((x - 1) * (x - 1)) / 3600.0f + 1.0f / 3.0f;
        mouse.factor_y = static_cast<float>((y - 1) * (y - 1)) / 3600.0f + 1.0f / 3.0f;
    }
}

// Enabling without a callback fails, and leaves the path off and IRQ 12 masked. Switching off
// succeeds in any case, and masks IRQ 12 as well.
bool MOUSE_Ps2Enable(bool enable) {
    if (enable && !ps2.callback_set) {
        ps2.enabled = false;
        PIC_MaskIRQ(MOUSE_IRQ, true);
        return false;
    }
    ps2.enabled = enable;
    GFX_GuestMouseActive(enable);
    PIC_MaskIRQ(MOUSE_IRQ, !enable);
    return true;
}

void MOUSE_Ps2SetCallback(uint16_t segment, uint16_t offset) {
    ps2.callback_set = segment || offset;
    ps2.segment = segment;
    ps2.offset = offset;
    GFX_GuestMouseActive(ps2.callback_set);
}

// Takes one event per interrupt and chooses where the guest goes on. A handler set through INT 33h
// comes before the PS/2 callback; both find the exit stub's address on the stack, and without
// either the guest goes there directly.
uintptr_t MOUSE_Irq12Handler() {
    MouseState& m = mouse;
    if (m.events == 0 || m.events > MOUSE_QUEUE_SIZE) {
        ContinueAt(irq_return_pointer);
        return 0;
    }
    // The oldest event. Its type and buttons date from when it was queued, while the position and
    // mickeys are current ones.
    const MouseEvent e = m.queue[--m.events];
    const uint16_t x = static_cast<uint16_t>(MOUSE_X()), y = static_cast<uint16_t>(MOUSE_Y());
    if (m.handler_mask & e.type) {
        SetAX(e.type);
        SetBX(e.buttons);
        SetCX(x);
        SetDX(y);
        SetSI(MOUSE_Truncate16(m.mickey_x * m.mickeys_per_pixel_x));
        SetDI(MOUSE_Truncate16(m.mickey_y * m.mickeys_per_pixel_y));
        PushFar(irq_return_pointer);
        m.in_handler = true;
        ContinueAt(static_cast<uint32_t>(m.handler_segment) << 16 | m.handler_offset);
    } else if (ps2.enabled) {
        PushFar(irq_return_pointer);
        CallPs2(e.buttons, x, y);
    } else {
        ContinueAt(irq_return_pointer);
    }
    return 0;
}

namespace {

int16_t Signed(uint16_t v) { return static_cast<int16_t>(v); }

void SetRange(int16_t a, int16_t b, int16_t& min, int16_t& max) {
    min = std::min(a, b);
    max = std::max(a, b);
}

// current is the position as the guest sees it; when the value equals it, the float and its
// fraction are left alone.
void SetCoordinate(int16_t value, int16_t min, int16_t max, float& position, int16_t current) {
    if (value >= max) position = max;
    else if (value <= min) position = min;
    else if (value != current) position = value;
}

void PressReleaseInfo(bool press) {
    const int b = std::min<uint16_t>(BX(), 2);
    uint16_t* count = press ? mouse.times_pressed : mouse.times_released;
    SetAX(mouse.buttons);
    SetBX(count[b]);
    count[b] = 0;
    SetCX(press ? mouse.last_pressed_x[b] : mouse.last_released_x[b]);
    SetDX(press ? mouse.last_pressed_y[b] : mouse.last_released_y[b]);
}

void Reset() {
    SetAX(0xFFFF);
    SetBX(3);
    MOUSE_ResetDriver();
    TellFrontEndInUse();
}

}  // namespace

uintptr_t MOUSE_Int33Handler() {
    MouseState& m = mouse;
    switch (AX()) {
    case 0x00:
        PIC_MaskIRQ(MOUSE_IRQ, false);
        Reset();
        break;
    case 0x21: Reset(); break;
    case 0x01:
        if (m.hidden) --m.hidden;
        TellFrontEndInUse();
        MOUSE_DrawCursor();
        break;
    case 0x02:
        MOUSE_RemoveCursor();
        ++m.hidden;
        break;
    case 0x03:
        SetBX(m.buttons);
        SetCX(static_cast<uint16_t>(MOUSE_X()));
        SetDX(static_cast<uint16_t>(MOUSE_Y()));
        break;
    case 0x04:
        SetCoordinate(Signed(CX()), m.min_x, m.max_x, m.x, MOUSE_X());
        SetCoordinate(Signed(DX()), m.min_y, m.max_y, m.y, MOUSE_Y());
        MOUSE_DrawCursor();
        break;
    case 0x05: PressReleaseInfo(true); break;
    case 0x06: PressReleaseInfo(false); break;
    case 0x07:
        SetRange(Signed(CX()), Signed(DX()), m.min_x, m.max_x);
        ClampToRange();
        break;
    case 0x08:
        SetRange(Signed(CX()), Signed(DX()), m.min_y, m.max_y);
        ClampToRange();
        break;
    case 0x09: {
        m.cursor.hot_x = Signed(BX());
        m.cursor.hot_y = Signed(CX());
        const uint32_t at = RealAddress(SEG_ES, DX());
        for (uint32_t i = 0; i < 16; ++i) {
            m.cursor.user_screen_mask[i] = MEMORY_ReadWord(at + 2 * i);
            m.cursor.user_cursor_mask[i] = MEMORY_ReadWord(at + 32 + 2 * i);
        }
        m.cursor.user_masks = true;
        m.cursor_type = 2;
        MOUSE_DrawCursor();
        break;
    }
    case 0x0A:
        m.cursor_type = BX();
        m.cursor.text_and = CX();
        m.cursor.text_xor = DX();
        break;
    case 0x0B:
        SetCX(MOUSE_Truncate16(m.mickey_x * m.mickeys_per_pixel_x));
        SetDX(MOUSE_Truncate16(m.mickey_y * m.mickeys_per_pixel_y));
        // The motion counters start again, so each call returns what came since the one before.
        m.mickey_x = m.mickey_y = 0;
        break;
    case 0x0C:
        m.handler_mask = CX();
        m.handler_segment = ES();
        m.handler_offset = DX();
        TellFrontEndInUse();
        break;
    case 0x0F:
        // Ratios count mickeys per 8 pixels: CX = 16 gives 2 mickeys per pixel and 0.5 pixels per
        // mickey. A zero would divide by zero, so the call is ignored.
        if (CX() && DX()) {
            m.mickeys_per_pixel_x = static_cast<float>(CX()) / 8.0f;
            m.mickeys_per_pixel_y = static_cast<float>(DX()) / 8.0f;
            m.pixels_per_mickey_x = 8.0f / static_cast<float>(CX());
            m.pixels_per_mickey_y = 8.0f / static_cast<float>(DX());
        }
        break;
    case 0x10:
        m.update_region[0] = CX();
        m.update_region[1] = DX();
        m.update_region[2] = static_cast<uint16_t>(guest_regs.esi);
        m.update_region[3] = static_cast<uint16_t>(guest_regs.edi);
        break;
    case 0x11:
        SetAX(0xFFFF);
        SetBX(3);
        break;
    case 0x13: m.double_threshold = BX() ? BX() : 64; break;
    case 0x14: {
        // The old handler is read first, because CX, ES and DX carry both the new handler in and
        // the old one out.
        const uint16_t mask = m.handler_mask, segment = m.handler_segment, offset = m.handler_offset;
        m.handler_mask = CX();
        m.handler_segment = ES();
        m.handler_offset = DX();
        SetCX(mask);
        SetRealSegment(SEG_ES, segment);
        SetDX(offset);
        break;
    }
    case 0x15: SetBX(MOUSE_RECORD_BYTES); break;
    case 0x16: SaveRecord(RealAddress(SEG_ES, DX())); break;
    case 0x17:
        // The cursor on screen goes with the driver's own background before the record replaces it.
        MOUSE_RemoveCursor();
        LoadRecord(RealAddress(SEG_ES, DX()));
        MOUSE_DrawCursor();
        break;
    case 0x1A: MOUSE_ApplySensitivity(BX(), CX(), DX()); break;
    case 0x1B:
        SetBX(m.sensitivity_x);
        SetCX(m.sensitivity_y);
        SetDX(m.sensitivity_double);
        break;
    case 0x1D: m.page = static_cast<uint8_t>(BX()); break;
    case 0x1E: SetBX(m.page); break;
    case 0x1F:
        // Removed first: hidden, nothing would take it off the screen until 20h.
        MOUSE_RemoveCursor();
        SetBX(0);
        SetRealSegment(SEG_ES, 0);
        m.enabled = false;
        m.saved_hidden = m.hidden;
        m.hidden = 1;
        break;
    case 0x20:
        m.enabled = true;
        m.hidden = m.saved_hidden;
        break;
    case 0x22: m.language = BX(); break;
    case 0x23: SetBX(m.language); break;
    case 0x24:
        SetBX(0x0805);
        SetCX(0x0400);
        break;
    case 0x26:
        SetBX(m.enabled ? 0 : 0xFFFF);
        SetCX(static_cast<uint16_t>(m.max_x));
        SetDX(static_cast<uint16_t>(m.max_y));
        break;
    case 0x31:
        SetAX(static_cast<uint16_t>(m.min_x));
        SetBX(static_cast<uint16_t>(m.min_y));
        SetCX(static_cast<uint16_t>(m.max_x));
        SetDX(static_cast<uint16_t>(m.max_y));
        break;
    default: break;
    }
    return 0;
}

// Called far with the offsets in DS of the AX, BX, CX and DX variables on the stack, AX's
// deepest; the stub's far return drops them.
uintptr_t MOUSE_StackEntry() {
    const uint32_t stack = guest_segs.base[SEG_SS] + static_cast<uint16_t>(guest_regs.esp);
    const uint32_t ds = guest_segs.base[SEG_DS];
    // The far return address takes the first 4 bytes, so the last pushed argument is at +4.
    const uint16_t var_dx = MEMORY_ReadWord(stack + 4), var_cx = MEMORY_ReadWord(stack + 6),
                   var_bx = MEMORY_ReadWord(stack + 8), var_ax = MEMORY_ReadWord(stack + 10);
    auto var = [&](uint16_t offset) { return ds + offset; };
    // Kept in a local, since the handler may overwrite AX and the write-back below still depends
    // on the function.
    const uint16_t function = MEMORY_ReadWord(var(var_ax));
    SetAX(function);
    SetBX(MEMORY_ReadWord(var(var_bx)));
    SetCX(MEMORY_ReadWord(var(var_cx)));
    SetDX(MEMORY_ReadWord(var(var_dx)));
    switch (function) {
    // These two take the handler's segment from the BX variable; 0 stands for the caller's DS.
    case 0x0C: case 0x14: SetRealSegment(SEG_ES, BX() ? BX() : DS()); break;
    case 0x09: case 0x16: case 0x17: SetRealSegment(SEG_ES, DS()); break;
    case 0x10: {
        const uint32_t words = var(var_dx);
        SetCX(MEMORY_ReadWord(words));
        SetDX(MEMORY_ReadWord(words + 2));
        SetSI(MEMORY_ReadWord(words + 4));
        SetDI(MEMORY_ReadWord(words + 6));
        break;
    }
    default: break;
    }
    MOUSE_Int33Handler();
    MEMORY_WriteWord(var(var_ax), AX());
    MEMORY_WriteWord(var(var_bx), BX());
    MEMORY_WriteWord(var(var_cx), CX());
    MEMORY_WriteWord(var(var_dx), DX());
    if (function == 0x14) MEMORY_WriteWord(var(var_cx), ES());
    // The segment comes back in ES, which the caller has no variable for, so BX's takes it.
    if (function == 0x1F) MEMORY_WriteWord(var(var_bx), ES());
    SetAX(function);
    return 0;
}
