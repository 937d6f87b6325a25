// Game port. Positions are clamped to -1..1 before they become one-shot times or read counts, so
// a mapper or host value out of range cannot make an axis run for ever or wrap to a short count.
#include "chipset/joystick.h"

#include <cmath>
#include <strings.h>

#include "chipset/pic.h"
#include "chipset/ports.h"
#include "machine/config.h"
#include "machine/module.h"

// Emulates the game port at 201h in one of two modes, picked when the module is built. A port
// write starts the axes of the enabled sticks: timed mode stores the moment at which an axis bit
// falls, untimed mode the number of reads the bit survives. A port read turns that state into the
// low four bits (1 while an axis runs) and the high four bits (0 while a button is pressed). The
// setters change just the shared sticks array, so a new position counts from the next port write,
// a button from the next read.
JOYSTICK_Type JOYSTICK_Kind = JOY_NONE;
bool JOYSTICK_Autofire = false;
bool JOYSTICK_ButtonWrap = false;
bool JOYSTICK_Swap34 = false;

namespace {

constexpr unsigned STICKS = 2;
// One-shot of 24.2 us plus 11 ns per ohm of a 120 kohm potentiometer, at half its range when
// centred: 0.0242 ms at -1, 0.6842 ms at 0, 1.3442 ms at 1.
constexpr double POT_OHMS = 120000.0;
// Seconds per ohm; EndTime multiplies the sum by 1000 because the emulated clock runs in
// milliseconds.
constexpr double NS_PER_OHM_S = 1.1e-8;
constexpr double ONE_SHOT_BASE_S = 2.42e-5;
constexpr unsigned UNTIMED_CENTRE_COUNT = 64;
constexpr uint32_t UNTIMED_IDLE_MS = 10;   // polls this long after a write see every axis ended

struct Stick {
    bool enabled;
    float x, y;
    // Timed mode: PIC_CurrentMs values after which the axis bits read 0.
    double x_end, y_end;
    // Untimed mode: reads left during which the axis bits still read 1.
    uint64_t x_count, y_count;
    bool buttons[2];
};
Stick sticks[STICKS];
bool untimed_written = false;
uint32_t untimed_write_ms = 0;

float Clamped(float position) {
    // NaN fails both comparisons below and would pass through unclamped, and converting it to an
    // integer in ReadCount is undefined.
    if (std::isnan(position)) return 0.0f;
    return position < -1.0f ? -1.0f : position > 1.0f ? 1.0f : position;
}

double EndTime(double now, float position) {
    // At 0.5 this is 1.5 * 60000 ohms * 11 ns = 0.99 ms, plus 0.0242 ms, so the bit falls 1.0142
    // ms after the write.
    return now + ((Clamped(position) + 1.0) * POT_OHMS * 0.5 * NS_PER_OHM_S + ONE_SHOT_BASE_S) * 1000.0;
}

uint64_t ReadCount(float position) {
    // -1 gives 0 reads, 0.5 gives 96 and 1 gives 128; the clamp keeps the sum from going negative
    // before the unsigned conversion.
    return static_cast<uint64_t>(Clamped(position) * UNTIMED_CENTRE_COUNT + UNTIMED_CENTRE_COUNT);
}

// Stick 1's axes can be swapped for controllers that report their third and fourth axes reversed.
float XSource(unsigned i) { return i == 1 && JOYSTICK_Swap34 ? sticks[i].y : sticks[i].x; }
float YSource(unsigned i) { return i == 1 && JOYSTICK_Swap34 ? sticks[i].x : sticks[i].y; }

// Buttons are active low: bits 4 and 5 for stick 0, bits 6 and 7 for stick 1, whose second button
// clears 20h << 2 = 80h.
uint8_t ButtonBits(unsigned i, uint8_t v) {
    if (sticks[i].buttons[0]) v &= static_cast<uint8_t>(~(0x10u << (2 * i)));
    if (sticks[i].buttons[1]) v &= static_cast<uint8_t>(~(0x20u << (2 * i)));
    return v;
}

void JOYSTICK_WriteTimed(uint32_t, uint32_t, uint32_t) {
    const double now = PIC_CurrentMs();
    for (unsigned i = 0; i < STICKS; ++i) {
        if (!sticks[i].enabled) continue;
        sticks[i].x_end = EndTime(now, XSource(i));
        sticks[i].y_end = EndTime(now, YSource(i));
    }
}

uint32_t JOYSTICK_ReadTimed(uint32_t, uint32_t) {
    const double now = PIC_CurrentMs();
    // Starting from all ones makes an absent stick read as axes still running and buttons
    // released.
    uint8_t v = 0xff;
    for (unsigned i = 0; i < STICKS; ++i) {
        if (!sticks[i].enabled) continue;
        if (sticks[i].x_end < now) v &= static_cast<uint8_t>(~(1u << (2 * i)));
        if (sticks[i].y_end < now) v &= static_cast<uint8_t>(~(2u << (2 * i)));
        v = ButtonBits(i, v);
    }
    return v;
}

void JOYSTICK_WriteUntimed(uint32_t, uint32_t, uint32_t) {
    untimed_written = true;
    // Cut to 32 bits like the tick value in JOYSTICK_ReadUntimed, so their unsigned difference
    // stays right across a wrap: written at FFFFFFFCh and read at 8, it is 12 ms.
    untimed_write_ms = static_cast<uint32_t>(PIC_MsTicks);
    for (unsigned i = 0; i < STICKS; ++i) {
        if (!sticks[i].enabled) continue;
        sticks[i].x_count = ReadCount(XSource(i));
        sticks[i].y_count = ReadCount(YSource(i));
    }
}

uint32_t JOYSTICK_ReadUntimed(uint32_t, uint32_t) {
    if (untimed_written && static_cast<uint32_t>(PIC_MsTicks) - untimed_write_ms > UNTIMED_IDLE_MS) {
        // Clearing the flag limits the zeroing to one time per write.
        untimed_written = false;
        for (Stick& s : sticks) s.x_count = s.y_count = 0;
    }
    uint8_t v = 0xff;
    for (unsigned i = 0; i < STICKS; ++i) {
        Stick& s = sticks[i];
        if (!s.enabled) continue;
        // A count of 3 gives three reads of 1 and then 0; a count of 0 reads 0 at once.
        if (s.x_count) --s.x_count;
        else v &= static_cast<uint8_t>(~(1u << (2 * i)));
        if (s.y_count) --s.y_count;
        else v &= static_cast<uint8_t>(~(2u << (2 * i)));
        v = ButtonBits(i, v);
    }
    return v;
}

JOYSTICK_Type KindFromName(const char* name) {
    // The index becomes the enum value, so the order must match JOYSTICK_Type. An unknown name
    // gives JOY_NONE.
    static const char* const names[] = {"none", "auto", "2axis", "4axis", "4axis_2", "fcs", "ch"};
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; ++i)
        if (strcasecmp(name, names[i]) == 0) return static_cast<JOYSTICK_Type>(i);
    return JOY_NONE;
}

class JOYSTICK final : public Module_base {
public:
    explicit JOYSTICK(Section* sec) : Module_base(sec) {
        auto* section = static_cast<Section_prop*>(sec);
        JOYSTICK_Kind = KindFromName(section->StringOf("joysticktype"));
        const bool timed = section->BoolOf("timed");
        JOYSTICK_Autofire = section->BoolOf("autofire");
        JOYSTICK_Swap34 = section->BoolOf("swap34");
        JOYSTICK_ButtonWrap = section->BoolOf("buttonwrap");
        // Both handlers must come from the same mode, since the timed pair uses the end times and
        // the untimed pair the counts.
        if (timed) {
            read_.Install(0x201, JOYSTICK_ReadTimed, IO_WIDTH_BYTE);
            write_.Install(0x201, JOYSTICK_WriteTimed, IO_WIDTH_BYTE);
        } else {
            read_.Install(0x201, JOYSTICK_ReadUntimed, IO_WIDTH_BYTE);
            write_.Install(0x201, JOYSTICK_WriteUntimed, IO_WIDTH_BYTE);
        }
        const double now = PIC_CurrentMs();
        for (Stick& s : sticks) {
            // Sticks stay absent until JOYSTICK_SetPresent is called; positions and buttons set
            // earlier are kept.
            s.enabled = false;
            s.x_end = s.y_end = now;
        }
    }
    ~JOYSTICK() override {
        read_.Uninstall();
        write_.Uninstall();
    }

private:
    IO_readHandler read_;
    IO_writeHandler write_;
};

JOYSTICK* joystick_module = nullptr;

}   // namespace

void JOYSTICK_SetPresent(unsigned stick, bool on) {
    if (stick < STICKS) sticks[stick].enabled = on;
}

void JOYSTICK_SetButtonState(unsigned stick, unsigned button, bool pressed) {
    if (stick < STICKS && button < 2) sticks[stick].buttons[button] = pressed;
}

void JOYSTICK_SetAxisX(unsigned stick, float position) {
    if (stick < STICKS) sticks[stick].x = position;
}

void JOYSTICK_SetAxisY(unsigned stick, float position) {
    if (stick < STICKS) sticks[stick].y = position;
}

bool JOYSTICK_Present(unsigned stick) { return stick < STICKS && sticks[stick].enabled; }

bool JOYSTICK_ButtonState(unsigned stick, unsigned button) {
    return stick < STICKS && button < 2 && sticks[stick].buttons[button];
}

// Gives the position as it was set, before clamping and before the stick 1 swap.
float JOYSTICK_AxisX(unsigned stick) { return stick < STICKS ? sticks[stick].x : 0.0f; }
float JOYSTICK_AxisY(unsigned stick) { return stick < STICKS ? sticks[stick].y : 0.0f; }

void JOYSTICK_Create(Section* sec) {
    // The old module must take its handlers off port 201h before the new one installs its own
    // there.
    delete joystick_module;
    joystick_module = new JOYSTICK(sec);
    // Not changeable: "joystick" has no changeable init function to build the port again, so a
    // run-time change of one of its settings must not take the game port away.
    sec->AddDestroyFunction(JOYSTICK_Teardown);
}

void JOYSTICK_ResetProcessState() {
    // The settings and the installed port handlers are left as they are.
    for (Stick& s : sticks) s = Stick{};
    untimed_written = false;
    untimed_write_ms = 0;
}

void JOYSTICK_Teardown(Section*) {
    delete joystick_module;
    joystick_module = nullptr;
}
