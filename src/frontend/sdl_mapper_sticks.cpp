// Joystick bind groups: each reads one host joystick into the binds on its inputs (which drive
// the virtual sticks) and copies the virtual sticks to the emulated game port, in the way of the
// emulated stick type. Also the "auto" joystick type and the groups for each type.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "chipset/joystick.h"
#include "frontend/log.h"
#include "frontend/sdl_mapper_groups.h"
#include "machine/host.h"

// Turns host joystick state into emulated game port state by polling. MAPPER_ResolveJoystickType
// runs first: it counts the host joysticks and settles JOYSTICK_Kind, and MAPPER_CreateStickGroups
// builds groups from both results. MAPPER_PollSticks then drives each registered group: PollHost
// compares the host state with the old_* fields and switches binds, after which the group copies
// MAPPER_VirtualSticks to the port. CheckEvent is a second route that writes SDL events straight
// to the port without passing through binds. The derived groups reuse PollHost and FoldButtons and
// differ in how they spread one host joystick over two emulated sticks.
CStickBindGroup* MAPPER_StickGroups[8] = {};
unsigned MAPPER_StickGroupCount = 0;
int MAPPER_HostJoystickCount = 0;

namespace {

SDL_Joystick* Sdl(void* stick) { return static_cast<SDL_Joystick*>(stick); }

// The entries are positional and must keep the field order of MAPPER_JoystickApi. Axes, buttons
// and hats have the same signature, so swapping two of them would still compile.
const MAPPER_JoystickApi kSdlApi = {
    [] { return SDL_NumJoysticks(); },
    [](int index) -> void* { return SDL_JoystickOpen(index); },
    [](void* stick) { SDL_JoystickClose(Sdl(stick)); },
    [](int index) { return SDL_JoystickName(index); },
    [](void* stick) { return SDL_JoystickNumAxes(Sdl(stick)); },
    [](void* stick) { return SDL_JoystickNumButtons(Sdl(stick)); },
    [](void* stick) { return SDL_JoystickNumHats(Sdl(stick)); },
    [](void* stick, int axis) { return static_cast<int16_t>(SDL_JoystickGetAxis(Sdl(stick), axis)); },
    [](void* stick, int button) { return static_cast<uint8_t>(SDL_JoystickGetButton(Sdl(stick), button)); },
    [](void* stick, int hat) { return static_cast<uint8_t>(SDL_JoystickGetHat(Sdl(stick), hat)); },
    [](bool enabled) { SDL_JoystickEventState(enabled ? SDL_ENABLE : SDL_IGNORE); },
};

// Maps -32768 to exactly -1.0 and 32767 to just under 1.0.
constexpr float AXIS_SCALE = 1.0f / 32768.0f;

// SDL reports a failed query as -1; cast directly to uint64_t that would become a huge loop limit,
// so it counts as 0.
uint64_t Count(int reported) { return reported > 0 ? static_cast<uint64_t>(reported) : 0; }

// The lowest direction bit of a hat value: list 0 up, 1 right, 2 down, 3 left; -1 for none.
int HatList(int64_t v) {
    // Scanning from bit 0 settles diagonals: 3 (up and right) gives list 0, and 12 (down and left)
    // gives list 2.
    for (int d = 0; d < 4; ++d)
        if (v & (1 << d)) return d;
    return -1;
}

// FCS hat position p (1 up, 4 down, plus 8 left or 2 right) to the second stick's Y.
void FcsHatToAxis(unsigned p) {
    // Each direction has its own Y level: up -1, right -0.5, down 0, left 0.5, centred 1. A
    // diagonal has none, so the current Y decides between its two neighbours and the newly added
    // direction wins: from up (-1), position 3 gives -0.5 (right), while from right (-0.5) it
    // gives -1 (up). Calling this again with the same diagonal would therefore flip the result.
    const float y = JOYSTICK_AxisY(1);
    switch (p) {
    case 0: JOYSTICK_SetAxisY(1, 1.0f); break;
    case 1: JOYSTICK_SetAxisY(1, -1.0f); break;
    case 2: JOYSTICK_SetAxisY(1, -0.5f); break;
    case 3: JOYSTICK_SetAxisY(1, y < -0.7f ? -0.5f : -1.0f); break;
    case 4: JOYSTICK_SetAxisY(1, 0.0f); break;
    case 6: JOYSTICK_SetAxisY(1, y < -0.2f ? 0.0f : -0.5f); break;
    case 8: JOYSTICK_SetAxisY(1, 0.5f); break;
    case 9: JOYSTICK_SetAxisY(1, y < 0.0f ? 0.5f : -1.0f); break;
    case 12: JOYSTICK_SetAxisY(1, y > 0.2f ? 0.0f : 0.5f); break;
    // Positions that contain opposite directions, such as 5 (up and down), leave Y as it was.
    default: break;
    }
}

// Only the low bit of axis counts, so callers can pass a flat axis number a with a / 2 as the
// stick: axis 3 becomes the Y of stick 1.
void SetAxis(unsigned stick, unsigned axis, float position) {
    if (axis & 1) JOYSTICK_SetAxisY(stick, position);
    else JOYSTICK_SetAxisX(stick, position);
}

}  // namespace

const MAPPER_JoystickApi MAPPER_SdlJoysticks = kSdlApi;
// Host joystick calls in the groups go through this writable copy, so replacing its entries
// redirects them. A group closes its handle through whatever table is current then, so the table
// must not change between a group's open and its destruction.
MAPPER_JoystickApi MAPPER_Joysticks = kSdlApi;

// ---- the plain group ------------------------------------------------------------------------

CStickBindGroup::CStickBindGroup(uint64_t host_index, uint64_t emulated_stick, bool dummy)
    : stick(host_index), emustick(emulated_stick), is_dummy(dummy) {
    // The modulo keeps the number to two digits. ParseBind recognises the group's tokens by this
    // name.
    std::snprintf(configname, sizeof(configname), "stick_%u", static_cast<unsigned>(host_index % 100));
    if (is_dummy) return;
    emulated_axes = 2;
    emulated_buttons = 2;
    emulated_hats = 0;
    // Set before the open, so the emulated stick is present even when the host joystick can't be
    // opened.
    JOYSTICK_SetPresent(static_cast<unsigned>(emustick), true);
    joystick = MAPPER_Joysticks.open(static_cast<int>(stick));
    if (!joystick) {
        // With no host joystick there is no button count to use. Taking the emulated count lets
        // ParseBind still accept button binds for the missing joystick.
        button_wrap = emulated_buttons;
        return;
    }
    axes = Count(MAPPER_Joysticks.axes(joystick));
    buttons = Count(MAPPER_Joysticks.buttons(joystick));
    hats = Count(MAPPER_Joysticks.hats(joystick));
    button_wrap = buttons;
    button_cap = buttons;
    // With wrapping, host buttons share the emulated ones: at a wrap of 2, host button 5 acts as
    // button 1, and at most 16 host buttons are read. Without it, each host button up to the limit
    // below has its own line.
    if (JOYSTICK_ButtonWrap) {
        button_wrap = emulated_buttons;
        if (buttons > 16) button_cap = 16;
    }
    button_wrap = std::min<uint64_t>(button_wrap, 32);
    axes_cap = std::min(emulated_axes, axes);
    hats_cap = std::min(emulated_hats, hats);
    const char* host_name = MAPPER_Joysticks.name(static_cast<int>(stick));
    GFX_PrintLog("Using joystick %.80s with %d axes, %d buttons and %d hat(s)", host_name ? host_name : "",
                 static_cast<int>(axes), static_cast<int>(buttons), static_cast<int>(hats));
}

CStickBindGroup::~CStickBindGroup() {
    if (joystick) MAPPER_Joysticks.close(joystick);
}

// Derived constructors call this after the base constructor has set up two axes and two buttons,
// so the caps must be worked out again from the host counts. The wrap follows the new button count
// only when wrapping is on: a ten-button joystick in a four-button group keeps a wrap of 10
// without it and gets 4 with it.
void CStickBindGroup::SetCapacities(uint64_t e_axes, uint64_t e_buttons, uint64_t e_hats) {
    emulated_axes = e_axes;
    emulated_buttons = e_buttons;
    emulated_hats = e_hats;
    axes_cap = std::min(emulated_axes, axes);
    hats_cap = std::min(emulated_hats, hats);
    if (JOYSTICK_ButtonWrap) button_wrap = emulated_buttons;
}

const char* CStickBindGroup::DisplayPrefix() const {
    const char* host_name = joystick ? MAPPER_Joysticks.name(static_cast<int>(stick)) : nullptr;
    return host_name ? host_name : "[missing joystick]";
}

CBind* CStickBindGroup::ParseBind(char*& cursor) {
    if (is_dummy) return nullptr;   // owns the prefix, takes no token
    if (strncasecmp(cursor, configname, std::strlen(configname)) != 0) return nullptr;
    // Parsing moves a local copy, so cursor advances only when a bind is returned. For example,
    // "stick_0 axis 1 0" makes a bind on neg_axis_lists[1].
    char* at = cursor;
    NextWord(&at);
    const char* kind = NextWord(&at);
    CBind* bind = nullptr;
    if (strcasecmp(kind, "axis") == 0) {
        const int64_t n = DecimalToInt(NextWord(&at));
        const int64_t d = DecimalToInt(NextWord(&at));
        // The limit is the emulated axis count, not the host's, so a bind for an axis the
        // connected joystick lacks still parses.
        if (n < 0 || static_cast<uint64_t>(n) >= emulated_axes) return nullptr;
        bind = d >= 1 ? new CJAxisBind(&pos_axis_lists[n], this, static_cast<uint64_t>(n), true)
                      : new CJAxisBind(&neg_axis_lists[n], this, static_cast<uint64_t>(n), false);
    } else if (strcasecmp(kind, "button") == 0) {
        const int64_t n = DecimalToInt(NextWord(&at));
        if (n < 0 || static_cast<uint64_t>(n) >= button_wrap) return nullptr;
        bind = new CJButtonBind(&button_lists[n], this, static_cast<uint64_t>(n));
    } else if (strcasecmp(kind, "hat") == 0) {
        const int64_t h = DecimalToInt(NextWord(&at));
        const int64_t v = DecimalToInt(NextWord(&at));
        // A value with several direction bits is reduced to its lowest: 3 selects list 0, and the
        // bind stores direction 1.
        const int list = HatList(v);
        if (h != 0 || list < 0) return nullptr;   // hat binds exist for hat 0 only
        bind = new CJHatBind(&hat_lists[list], this, 0, static_cast<uint8_t>(1 << list));
    } else {
        return nullptr;
    }
    cursor = at;
    return bind;
}

CBind* CStickBindGroup::BindFromEvent(const SDL_Event& event) {
    if (is_dummy) return nullptr;
    switch (event.type) {
    case SDL_JOYAXISMOTION: {
        if (event.jaxis.which != stick || event.jaxis.axis >= emulated_axes) return nullptr;
        const int v = event.jaxis.value;
        // Small movements make no bind, so an axis resting slightly off centre isn't picked up
        // while the user is choosing an input.
        if (v > -MAPPER_TRIGGER_THRESHOLD && v < MAPPER_TRIGGER_THRESHOLD) return nullptr;
        const unsigned a = event.jaxis.axis;
        return v > 0 ? new CJAxisBind(&pos_axis_lists[a], this, a, true)
                     : new CJAxisBind(&neg_axis_lists[a], this, a, false);
    }
    case SDL_JOYBUTTONDOWN: {
        // The zero test protects the modulo below. That modulo is the same fold PollHost uses, so
        // the bind goes on the list PollHost will activate: with a wrap of 4, button 6 goes on
        // list 2.
        if (event.jbutton.which != stick || button_wrap == 0) return nullptr;
        const uint64_t b = event.jbutton.button % button_wrap;
        return new CJButtonBind(&button_lists[b], this, b);
    }
    case SDL_JOYHATMOTION: {
        if (event.jhat.which != stick || event.jhat.hat != 0) return nullptr;
        const int list = HatList(event.jhat.value & 0x0f);
        if (list < 0) return nullptr;
        return new CJHatBind(&hat_lists[list], this, 0, static_cast<uint8_t>(1 << list));
    }
    default: return nullptr;
    }
}

// Writes straight to the port and leaves the binds and virtual sticks untouched. It returns false
// even for events it has applied.
bool CStickBindGroup::CheckEvent(const SDL_Event& event) {
    if (is_dummy) return false;
    const unsigned e = static_cast<unsigned>(emustick);
    if (event.type == SDL_JOYAXISMOTION && event.jaxis.which == stick) {
        if (event.jaxis.axis == 0) JOYSTICK_SetAxisX(e, event.jaxis.value * AXIS_SCALE);
        else if (event.jaxis.axis == 1) JOYSTICK_SetAxisY(e, event.jaxis.value * AXIS_SCALE);
    } else if ((event.type == SDL_JOYBUTTONDOWN || event.type == SDL_JOYBUTTONUP) && event.jbutton.which == stick &&
               emulated_buttons) {
        // The fold here uses emulated_buttons rather than button_wrap; the condition above
        // excludes zero, which would divide by zero.
        JOYSTICK_SetButtonState(e, static_cast<unsigned>(event.jbutton.button % emulated_buttons),
                                event.type == SDL_JOYBUTTONDOWN);
    }
    return false;
}

// Buttons and hat directions switch their binds only when they change, while an axis off centre
// sends its value on every poll because its amount can vary. The old_* fields carry the previous
// poll's state, so each activation is matched by one release when the input lets go.
void CStickBindGroup::PollHost() {
    if (!joystick) return;
    bool pressed[32] = {};
    for (uint64_t i = 0; i < button_cap && button_wrap; ++i)
        if (MAPPER_Joysticks.button(joystick, static_cast<int>(i))) pressed[i % button_wrap] = true;
    for (uint64_t i = 0; i < button_wrap; ++i) {
        if (pressed[i] == static_cast<bool>(old_button_state[i])) continue;
        if (pressed[i]) MAPPER_ActivateBinds(button_lists[i], MAPPER_FULL_VALUE, true);
        else MAPPER_DeactivateBinds(button_lists[i], true);
        old_button_state[i] = pressed[i];
    }
    for (uint64_t i = 0; i < axes_cap; ++i) {
        const int v = MAPPER_Joysticks.axis(joystick, static_cast<int>(i));
        // Values from -1 to 1 count as centred. An axis can cross the centre between two polls, so
        // the opposite side is released here before this side is activated; otherwise its binds
        // would stay on.
        if (v > 1) {
            if (old_neg_axis_state[i]) {
                MAPPER_DeactivateBinds(neg_axis_lists[i], false);
                old_neg_axis_state[i] = 0;
            }
            MAPPER_ActivateBinds(pos_axis_lists[i], v, false);
            old_pos_axis_state[i] = 1;
        } else if (v < -1) {
            if (old_pos_axis_state[i]) {
                MAPPER_DeactivateBinds(pos_axis_lists[i], false);
                old_pos_axis_state[i] = 0;
            }
            // Binds receive a positive amount. Negating -32768 gives 32768, one above the positive
            // axis maximum, so it is capped at 32767.
            MAPPER_ActivateBinds(neg_axis_lists[i], v == -32768 ? 32767 : -v, false);
            old_neg_axis_state[i] = 1;
        } else {
            if (old_pos_axis_state[i]) {
                MAPPER_DeactivateBinds(pos_axis_lists[i], false);
                old_pos_axis_state[i] = 0;
            }
            if (old_neg_axis_state[i]) {
                MAPPER_DeactivateBinds(neg_axis_lists[i], false);
                old_neg_axis_state[i] = 0;
            }
        }
    }
    // Only hat 0 is polled, matching the hat binds that can be made. Groups with no emulated hats
    // have hats_cap 0 and skip this loop.
    for (uint64_t i = 0; i < hats_cap && i < 1; ++i) {
        const uint8_t h = MAPPER_Joysticks.hat(joystick, static_cast<int>(i));
        for (unsigned list = 0; list < 4; ++list) {
            const uint8_t bit = static_cast<uint8_t>(1u << list);
            // Each direction bit is compared separately, so moving from up (1) to up and right (3)
            // activates right without sending up again. old_hat_state is updated only after all
            // four have been compared.
            if ((h & bit) == (old_hat_state[i] & bit)) continue;
            if (h & bit) MAPPER_ActivateBinds(hat_lists[4 * i + list], MAPPER_FULL_VALUE, true);
            else MAPPER_DeactivateBinds(hat_lists[4 * i + list], true);
        }
        old_hat_state[i] = h;
    }
}

// Virtual buttons fold onto button_wrap lines. A stick with no buttons to wrap onto passes them
// through unfolded.
void CStickBindGroup::FoldButtons(unsigned s, bool fold[32]) const {
    for (unsigned j = 0; j < 32; ++j) fold[j] = false;
    for (unsigned j = 0; j < 8; ++j)
        if (MAPPER_VirtualSticks[s].button[j]) fold[button_wrap ? j % button_wrap : j] = true;
}

// While a button is held with autofire on, each call advances its counter and odd counts read as
// pressed, so the port sees it alternate on successive polls. The counter isn't reset on release,
// so the next press continues from the old phase.
bool CStickBindGroup::AutofireState(unsigned j, bool pressed) {
    if (!pressed || !JOYSTICK_Autofire) return pressed;
    return ++button_autofire[j] & 1;
}

void CStickBindGroup::PollStick() {
    if (is_dummy) return;
    // Runs first because activating binds is what updates the virtual stick read below; in the
    // other order the port would lag one poll behind.
    PollHost();
    const unsigned e = static_cast<unsigned>(emustick);
    bool fold[32];
    FoldButtons(e, fold);
    for (unsigned j = 0; j < 2; ++j) JOYSTICK_SetButtonState(e, j, AutofireState(j, fold[j]));
    JOYSTICK_SetAxisX(e, MAPPER_VirtualSticks[e].axis[0] * AXIS_SCALE);
    JOYSTICK_SetAxisY(e, MAPPER_VirtualSticks[e].axis[1] * AXIS_SCALE);
}

// Spreads virtual stick 0 over both emulated sticks, two buttons and two axes each: button 3
// becomes button 1 of stick 1, and axis 2 its X. An axis_count of 3 leaves the Y of stick 1 for
// the caller to drive.
void CStickBindGroup::TransferFourAxes(unsigned axis_count) {
    bool fold[32];
    FoldButtons(0, fold);
    for (unsigned j = 0; j < 4; ++j) JOYSTICK_SetButtonState(j / 2, j % 2, AutofireState(j, fold[j]));
    for (unsigned a = 0; a < axis_count; ++a) SetAxis(a / 2, a, MAPPER_VirtualSticks[0].axis[a] * AXIS_SCALE);
}

// ---- four axes, FCS, CH ---------------------------------------------------------------------

C4AxisBindGroup::C4AxisBindGroup(uint64_t host_index, uint64_t emulated_stick)
    : CStickBindGroup(host_index, emulated_stick) {
    SetCapacities(4, 4, 0);
    // The base constructor marks only its own emulated stick present; this group drives the second
    // one as well.
    JOYSTICK_SetPresent(1, true);
}

bool C4AxisBindGroup::CheckEvent(const SDL_Event& event) {
    if (event.type == SDL_JOYAXISMOTION && event.jaxis.which == stick) {
        const unsigned a = event.jaxis.axis;
        if (a <= 3) SetAxis(a / 2, a, event.jaxis.value * AXIS_SCALE);
    } else if ((event.type == SDL_JOYBUTTONDOWN || event.type == SDL_JOYBUTTONUP) && event.jbutton.which == stick) {
        // Host button 6 folds to 2, which is button 0 of stick 1.
        const unsigned b = event.jbutton.button % 4;
        JOYSTICK_SetButtonState(b / 2, b % 2, event.type == SDL_JOYBUTTONDOWN);
    }
    return false;
}

void C4AxisBindGroup::PollStick() {
    PollHost();
    TransferFourAxes(4);
}

CFCSBindGroup::CFCSBindGroup(uint64_t host_index, uint64_t emulated_stick)
    : CStickBindGroup(host_index, emulated_stick) {
    SetCapacities(4, 4, 1);
    JOYSTICK_SetPresent(1, true);
    // 1.0 is the level for a centred hat, so the port shows a centred hat before any movement.
    JOYSTICK_SetAxisY(1, 1.0f);
}

void CFCSBindGroup::SetHatPosition(unsigned p) {
    // Needed because FcsHatToAxis alternates on a repeated diagonal: without this test, a hat held
    // at position 3 would flip between -1 and -0.5 on every poll.
    if (p == old_hat_position) return;
    if (p <= 12) FcsHatToAxis(p);
    old_hat_position = static_cast<uint8_t>(p);
}

bool CFCSBindGroup::CheckEvent(const SDL_Event& event) {
    if (event.type == SDL_JOYAXISMOTION && event.jaxis.which == stick) {
        const unsigned a = event.jaxis.axis;
        // Axis 3 is left out because the Y of stick 1 carries the hat position.
        if (a <= 2) SetAxis(a / 2, a, event.jaxis.value * AXIS_SCALE);
    } else if ((event.type == SDL_JOYBUTTONDOWN || event.type == SDL_JOYBUTTONUP) && event.jbutton.which == stick) {
        const unsigned b = event.jbutton.button % 4;
        JOYSTICK_SetButtonState(b / 2, b % 2, event.type == SDL_JOYBUTTONDOWN);
    } else if (event.type == SDL_JOYHATMOTION && event.jhat.which == stick && event.jhat.value <= 12) {
        FcsHatToAxis(event.jhat.value);
    }
    return false;
}

void CFCSBindGroup::PollStick() {
    PollHost();
    TransferFourAxes(3);
    const uint8_t* hat = MAPPER_VirtualSticks[0].hat[0];
    // Up takes precedence over down, and left over right, so opposite directions never combine. Up
    // with left gives 1 + 8 = 9.
    unsigned p = hat[0] ? 1 : hat[2] ? 4 : 0;
    p += hat[3] ? 8 : hat[1] ? 2 : 0;
    SetHatPosition(p);
}

CCHBindGroup::CCHBindGroup(uint64_t host_index, uint64_t emulated_stick) : CStickBindGroup(host_index, emulated_stick) {
    SetCapacities(4, 6, 1);
    JOYSTICK_SetPresent(1, true);
}

bool CCHBindGroup::CheckEvent(const SDL_Event& event) {
    static const uint16_t kButtonBits[6] = {0x2, 0x4, 0x10, 0x100, 0x20, 0x200};
    // Each mask is the OR of the matching row in kHatBits, for example 0x4000 | 0x400 | 0x40 |
    // 0x1000 = 0x5440. Change them together, or centring the hat would leave a direction bit set.
    static const uint16_t kHatMask[2] = {0x8888, 0x5440};
    static const uint16_t kHatBits[2][4] = {{0x8000, 0x800, 0x80, 0x8}, {0x4000, 0x400, 0x40, 0x1000}};
    if (event.type == SDL_JOYAXISMOTION && event.jaxis.which == stick) {
        const unsigned a = event.jaxis.axis;
        if (a <= 3) SetAxis(a / 2, a, event.jaxis.value * AXIS_SCALE);
        return false;
    }
    if ((event.type == SDL_JOYBUTTONDOWN || event.type == SDL_JOYBUTTONUP) && event.jbutton.which == stick) {
        const uint16_t bit = kButtonBits[event.jbutton.button % 6];
        if (event.type == SDL_JOYBUTTONDOWN) button_state |= bit;
        else button_state &= static_cast<uint16_t>(~bit);
    } else if (event.type == SDL_JOYHATMOTION && event.jhat.which == stick && event.jhat.hat < 2) {
        const unsigned h = event.jhat.hat;
        if (event.jhat.value == 0) button_state &= static_cast<uint16_t>(~kHatMask[h]);
        for (unsigned d = 0; d < 4; ++d)
            if (event.jhat.value & (1u << d)) button_state |= kHatBits[h][d];
    } else {
        return false;
    }
    // This case must be handled before the search below, which relies on at least one bit being
    // set to stop.
    if (button_state == 0) {
        for (unsigned s = 0; s < 2; ++s)
            for (unsigned b = 0; b < 2; ++b) JOYSTICK_SetButtonState(s, b, false);
        return false;
    }
    // The four port buttons together carry one number, so only one control is reported at a time:
    // the index of the lowest set bit. Host button 2 sets 0x10, giving index 4, which presses only
    // button 0 of stick 1. Hat 0 up sets 0x8000, giving index 15, which presses all four.
    unsigned i = 0;
    while (!(button_state & (1u << i))) ++i;
    JOYSTICK_SetButtonState(0, 0, i & 1);
    JOYSTICK_SetButtonState(0, 1, i & 2);
    JOYSTICK_SetButtonState(1, 0, i & 4);
    JOYSTICK_SetButtonState(1, 1, i & 8);
    return false;
}

void CCHBindGroup::PollStick() {
    static const uint8_t kHatCodes[2][4] = {{0, 2, 1, 3}, {8, 10, 9, 12}};   // up, right, down, left
    static const uint8_t kButtonCodes[6] = {7, 11, 13, 14, 5, 6};
    PollHost();
    for (unsigned a = 0; a < 4; ++a) SetAxis(a / 2, a, MAPPER_VirtualSticks[0].axis[a] * AXIS_SCALE);
    // Codes are inverted, with a clear bit meaning a pressed port button, so 15 means nothing is
    // pressed. When several controls are held, the lowest code wins: button 0 (7) together with
    // hat 0 up (0) gives 0.
    unsigned c = 15;
    // The limit of 2 is the number of rows in kHatCodes. This uses the host's own hat count, so
    // the virtual hats are ignored when the joystick has none.
    const uint64_t host_hats = std::min<uint64_t>(hats, 2);
    for (uint64_t i = 0; i < host_hats; ++i) {
        const uint8_t* hat = MAPPER_VirtualSticks[0].hat[i];
        const int vertical = hat[0] ? 0 : hat[2] ? 2 : -1;
        const int horizontal = hat[3] ? 3 : hat[1] ? 1 : -1;
        if (vertical >= 0) c = std::min<unsigned>(c, kHatCodes[i][vertical]);
        if (horizontal >= 0) c = std::min<unsigned>(c, kHatCodes[i][horizontal]);
    }
    bool fold[32];
    FoldButtons(0, fold);
    for (unsigned j = 0; j < 6; ++j)
        if (fold[j]) c = std::min<unsigned>(c, kButtonCodes[j]);
    // Code 7 has only the 8 bit clear, so it presses button 0 of stick 0 and releases the other
    // three.
    JOYSTICK_SetButtonState(0, 0, !(c & 8));
    JOYSTICK_SetButtonState(0, 1, !(c & 4));
    JOYSTICK_SetButtonState(1, 0, !(c & 2));
    JOYSTICK_SetButtonState(1, 1, !(c & 1));
}

// ---- the joystick type and its groups -------------------------------------------------------

void MAPPER_PollSticks() {
    for (unsigned i = 0; i < MAPPER_StickGroupCount; ++i) MAPPER_StickGroups[i]->PollStick();
}

void MAPPER_ResolveJoystickType() {
    MAPPER_HostJoystickCount = 0;
    // Restarts registration at slot 0 for the next MAPPER_CreateStickGroups. This happens before
    // the early return, so with JOY_NONE there is nothing to poll.
    MAPPER_StickGroupCount = 0;
    if (JOYSTICK_Kind == JOY_NONE) return;
    // An explicitly chosen type needs only this count; the probing below is for JOY_AUTO.
    MAPPER_HostJoystickCount = std::max(MAPPER_Joysticks.count(), 0);
    if (JOYSTICK_Kind != JOY_AUTO) return;
    const int count = MAPPER_HostJoystickCount;
    if (count < 2) {
        // JOY_NONE stands unless the single joystick opens and reports at least one axis or
        // button.
        JOYSTICK_Kind = JOY_NONE;
        if (count == 1) {
            // Left open, as the group opens it again.
            if (void* s = MAPPER_Joysticks.open(0)) {
                if (MAPPER_Joysticks.axes(s) > 0 || MAPPER_Joysticks.buttons(s) > 0) {
                    JOYSTICK_Kind = JOY_4AXIS;
                    GFX_PrintLog("One joystick reported, initializing with 4axis");
                }
            }
        }
        return;
    }
    bool usable[2] = {};
    for (int i = 0; i < 2; ++i) {
        void* s = MAPPER_Joysticks.open(i);
        if (!s) continue;
        // Stricter than the single-joystick case: one axis without any button isn't enough here.
        // Only the first two host joysticks are considered.
        usable[i] = MAPPER_Joysticks.axes(s) > 1 || MAPPER_Joysticks.buttons(s) > 0;
        // This handle was only for probing; the groups open their own.
        MAPPER_Joysticks.close(s);
    }
    if (usable[0] && usable[1]) {
        JOYSTICK_Kind = JOY_2AXIS;
        GFX_PrintLog("Two or more joysticks reported, initializing with 2axis");
    } else if (usable[0]) {
        JOYSTICK_Kind = JOY_4AXIS;
        GFX_PrintLog("One joystick reported, initializing with 4axis");
    } else if (usable[1]) {
        JOYSTICK_Kind = JOY_4AXIS_2;
        GFX_PrintLog("One joystick reported, initializing with 4axis_2");
    }
}

void MAPPER_CreateStickGroups() {
    if (JOYSTICK_Kind == JOY_NONE) return;
    // The groups poll instead of using events. With SDL's joystick events ignored, the state is
    // refreshed only by SDL_JoystickUpdate, so that must run before the groups poll to get current
    // values.
    if (MAPPER_HostJoystickCount > 0) MAPPER_Joysticks.eventState(false);
    auto add = [](CStickBindGroup* g) {
        MAPPER_BindGroups.push_back(g);
        // Dummies join the bind groups but are never polled. The limit of 8 is the size of
        // MAPPER_StickGroups.
        if (!g->is_dummy && MAPPER_StickGroupCount < 8) MAPPER_StickGroups[MAPPER_StickGroupCount++] = g;
    };
    switch (JOYSTICK_Kind) {
    case JOY_4AXIS:
        add(new C4AxisBindGroup(0, 0));
        add(new CStickBindGroup(1, 1, true));
        break;
    case JOY_4AXIS_2:
        // Here the second host joystick drives emulated stick 0, and the dummy takes the prefix of
        // the first.
        add(new C4AxisBindGroup(1, 0));
        add(new CStickBindGroup(0, 1, true));
        break;
    case JOY_FCS:
        add(new CFCSBindGroup(0, 0));
        add(new CStickBindGroup(1, 1, true));
        break;
    case JOY_CH:
        add(new CCHBindGroup(0, 0));
        add(new CStickBindGroup(1, 1, true));
        break;
    // Covers JOY_2AXIS and any other kind without its own case.
    default:
        add(new CStickBindGroup(0, 0));
        // With fewer than two host joysticks the second group is a dummy, so it doesn't mark
        // emulated stick 1 present.
        add(new CStickBindGroup(1, 1, MAPPER_HostJoystickCount < 2));
        break;
    }
}

// ---- joystick bind texts --------------------------------------------------------------------

void CJAxisBind::ConfigToken(char* buffer, size_t size) const {
    // Writes the words in the order ParseBind reads them: "axis 2 0" is the negative side of axis
    // 2.
    std::snprintf(buffer, size, "%s axis %d %d", group->ConfigPrefix(), static_cast<int>(axis), positive ? 1 : 0);
}

void CJAxisBind::DisplayText(char* buffer, size_t size) const {
    std::snprintf(buffer, size, "%s Axis %d%s", group->DisplayPrefix(), static_cast<int>(axis), positive ? "+" : "-");
}

void CJButtonBind::ConfigToken(char* buffer, size_t size) const {
    std::snprintf(buffer, size, "%s button %d", group->ConfigPrefix(), static_cast<int>(button));
}

void CJButtonBind::DisplayText(char* buffer, size_t size) const {
    std::snprintf(buffer, size, "%s Button %d", group->DisplayPrefix(), static_cast<int>(button));
}

void CJHatBind::ConfigToken(char* buffer, size_t size) const {
    // The direction is written as its bit value, which HatList turns back into a list: 4 (down)
    // becomes list 2.
    std::snprintf(buffer, size, "%s hat %d %d", group->ConfigPrefix(), static_cast<int>(hat), direction);
}

void CJHatBind::DisplayText(char* buffer, size_t size) const {
    // ParseBind and BindFromEvent create hat binds with a single bit of 1, 2, 4 or 8, so the
    // remaining case is 8, left.
    const char* dir = direction == 1 ? "up" : direction == 2 ? "right" : direction == 4 ? "down" : "left";
    std::snprintf(buffer, size, "%s Hat %d %s", group->DisplayPrefix(), static_cast<int>(hat), dir);
}
