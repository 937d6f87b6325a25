// The mapper's screen: its layout (which also makes the key, joystick and modifier events), the
// buttons' drawing in the 8x14 ROM font, and the editor loop that selects events, adds, deletes
// and flags binds and saves the mapper file.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "chipset/joystick.h"
#include "chipset/keyboard.h"
#include "frontend/gfx.h"
#include "frontend/sdl_mapper_editor.h"
#include "frontend/sdl_mapper_groups.h"
#include "machine/host.h"
#include "video/bios/fonts.h"

std::vector<CButton*> MAPPER_Buttons;
// Shared by the buttons, the selection functions and the loop. Handlers change it and raise
// redraw, and the loop repaints.
MapperEditorState MAPPER_Editor;

namespace {

constexpr int SCREEN_WIDTH = 640, SCREEN_HEIGHT = 480;
constexpr int GLYPH_WIDTH = 8, GLYPH_HEIGHT = 14;
// Indexes into the palette MAPPER_RunEditor loads, not RGB values: 4 is its last entry, {0, 255,
// 32}. A new colour needs an entry there too.
constexpr uint8_t COLOUR_BLACK = 0, COLOUR_WHITE = 1, COLOUR_RED = 2, COLOUR_GREEN = 4;

void PutPixel(int x, int y, uint8_t colour) {
    SDL_Surface* s = MAPPER_Editor.surface;
    // Clipping happens here, so callers may draw past the edges. Outside the editor the surface is
    // null and drawing does nothing.
    if (!s || x < 0 || y < 0 || x >= s->w || y >= s->h) return;
    // One byte per pixel, which holds because the editor asks for an 8-bit mode. Rows are stepped
    // by pitch, as SDL may pad them beyond the width.
    static_cast<uint8_t*>(s->pixels)[y * s->pitch + x] = colour;
}

// Opaque glyph cells; whatever passes the screen's edge is clipped.
void DrawText(uint64_t x, uint64_t y, const char* text, uint8_t colour) {
    for (uint64_t cx = x; *text && cx < SCREEN_WIDTH; ++text, cx += GLYPH_WIDTH) {
        // The font stores 14 bytes per character, so "A" (65) starts at byte 910. The cast keeps
        // codes above 127 from giving a negative index.
        const uint8_t* glyph = &INT10_Font8x14[static_cast<unsigned char>(*text) * GLYPH_HEIGHT];
        // One byte is one glyph row, with the top bit as the leftmost pixel.
        for (int row = 0; row < GLYPH_HEIGHT; ++row)
            for (int bit = 0; bit < GLYPH_WIDTH; ++bit)
                PutPixel(static_cast<int>(cx) + bit, static_cast<int>(y) + row,
                         (glyph[row] & (0x80 >> bit)) ? colour : COLOUR_BLACK);
    }
}

void DrawFrame(const CButton& b) {
    if (b.dx == 0 || b.dy == 0) return;
    const int x = static_cast<int>(b.x), y = static_cast<int>(b.y);
    const int w = static_cast<int>(b.dx), h = static_cast<int>(b.dy);
    for (int i = 0; i < w; ++i) {
        PutPixel(x + i, y, b.colour);
        PutPixel(x + i, y + h - 1, b.colour);
    }
    // The side columns leave out the first and last row, which the horizontal lines already cover.
    for (int j = 1; j < h - 1; ++j) {
        PutPixel(x, y + j, b.colour);
        PutPixel(x + w - 1, y + j, b.colour);
    }
}

// ---- layout ---------------------------------------------------------------------------------

CEventButton* AddEventButton(uint64_t x, uint64_t y, uint64_t w, uint64_t h, const char* label, CEvent* e) {
    // The pointer need not be kept by the caller: CButton's constructor enters the button in
    // MAPPER_Buttons, from which MAPPER_ResetProcessState deletes it.
    return new CEventButton(x, y, w, h, label, e);
}

CKeyEvent* AddKey(uint64_t x, uint64_t y, const char* label, const char* key_name, int key, uint64_t w = 28,
                  uint64_t h = 20) {
    char name[32];
    // The resulting name has to match the default key table and existing mapper files. A renamed
    // key would lose its default bind, with just a log line to show for it.
    std::snprintf(name, sizeof(name), "key_%s", key_name);
    auto* e = new CKeyEvent(name, key);
    AddEventButton(x, y, w, h, label, e);
    return e;
}

struct KeyCell {
    const char* label;
    const char* name;
    int key;
};

void AddKeyRow(uint64_t x0, uint64_t y, const KeyCell* cells, size_t count) {
    // The step of 28 equals AddKey's default width, so keys touch: the twelve function keys start
    // at 61 and end at 61 + 12 * 28 = 397.
    for (size_t i = 0; i < count; ++i) AddKey(x0 + 28 * i, y, cells[i].label, cells[i].name, cells[i].key);
}

void AddKeyButtons() {
    AddKey(5, 10, "ESC", "esc", KBD_esc);
    static const KeyCell kF[] = {{"F1", "f1", KBD_f1}, {"F2", "f2", KBD_f2}, {"F3", "f3", KBD_f3},
                                 {"F4", "f4", KBD_f4}, {"F5", "f5", KBD_f5}, {"F6", "f6", KBD_f6},
                                 {"F7", "f7", KBD_f7}, {"F8", "f8", KBD_f8}, {"F9", "f9", KBD_f9},
                                 {"F10", "f10", KBD_f10}, {"F11", "f11", KBD_f11}, {"F12", "f12", KBD_f12}};
    AddKeyRow(61, 10, kF, std::size(kF));
    AddKey(481, 10, "PRT", "printscreen", KBD_printscreen);
    AddKey(509, 10, "SCL", "scrolllock", KBD_scrolllock);
    AddKey(537, 10, "PAU", "pause", KBD_pause);

    // The last label, "\x1b", is the left arrow in the ROM font. The cursor keys further down use
    // 0x18, 0x19, 0x1a and 0x1b for up, down, right and left.
    static const KeyCell kDigits[] = {
        {"`~", "grave", KBD_grave}, {"1!", "1", KBD_1}, {"2@", "2", KBD_2}, {"3#", "3", KBD_3},
        {"4$", "4", KBD_4}, {"5%", "5", KBD_5}, {"6^", "6", KBD_6}, {"7&", "7", KBD_7},
        {"8*", "8", KBD_8}, {"9(", "9", KBD_9}, {"0)", "0", KBD_0}, {"-_", "minus", KBD_minus},
        {"=+", "equals", KBD_equals}, {"\x1b", "bspace", KBD_bspace}};
    AddKeyRow(5, 30, kDigits, std::size(kDigits));
    AddKey(481, 30, "INS", "insert", KBD_insert);
    AddKey(509, 30, "HOM", "home", KBD_home);
    AddKey(537, 30, "PUP", "pageup", KBD_pageup);

    AddKey(5, 50, "TAB", "tab", KBD_tab, 56, 20);
    static const KeyCell kTop[] = {{"q", "q", KBD_q}, {"w", "w", KBD_w}, {"e", "e", KBD_e}, {"r", "r", KBD_r},
                                   {"t", "t", KBD_t}, {"y", "y", KBD_y}, {"u", "u", KBD_u}, {"i", "i", KBD_i},
                                   {"o", "o", KBD_o}, {"p", "p", KBD_p}, {"[", "lbracket", KBD_lbracket},
                                   {"]", "rbracket", KBD_rbracket}};
    AddKeyRow(61, 50, kTop, std::size(kTop));
    // Twice the usual height, covering the rows at 50 and 70. Both rows of twelve keys beside it
    // end at 397, where it begins.
    AddKey(397, 50, "ENTER", "enter", KBD_enter, 56, 40);
    AddKey(481, 50, "DEL", "delete", KBD_delete);
    AddKey(509, 50, "END", "end", KBD_end);
    AddKey(537, 50, "PDN", "pagedown", KBD_pagedown);

    // Kept for MAPPER_Setup, which replays the host's Caps Lock state on it, and for
    // MAPPER_ReleaseHeld, which leaves it out. Num Lock is kept below for the same two uses.
    MAPPER_CapsLockEvent = AddKey(5, 70, "CLCK", "capslock", KBD_capslock, 56, 20);
    static const KeyCell kHome[] = {{"a", "a", KBD_a}, {"s", "s", KBD_s}, {"d", "d", KBD_d},
                                    {"f", "f", KBD_f}, {"g", "g", KBD_g}, {"h", "h", KBD_h},
                                    {"j", "j", KBD_j}, {"k", "k", KBD_k}, {"l", "l", KBD_l},
                                    {";", "semicolon", KBD_semicolon}, {"'", "quote", KBD_quote},
                                    {"\\", "backslash", KBD_backslash}};
    AddKeyRow(61, 70, kHome, std::size(kHome));

    AddKey(5, 90, "SHIFT", "lshift", KBD_lshift, 56, 20);
    static const KeyCell kBottom[] = {{"<", "lessthan", KBD_lessthan}, {"z", "z", KBD_z}, {"x", "x", KBD_x},
                                      {"c", "c", KBD_c}, {"v", "v", KBD_v}, {"b", "b", KBD_b},
                                      {"n", "n", KBD_n}, {"m", "m", KBD_m}, {",", "comma", KBD_comma},
                                      {".", "period", KBD_period}, {"/", "slash", KBD_slash}};
    // Eleven keys from 61 end at 61 + 308 = 369, where the right Shift starts.
    AddKeyRow(61, 90, kBottom, std::size(kBottom));
    AddKey(369, 90, "SHIFT", "rshift", KBD_rshift, 84, 20);
    AddKey(509, 90, "\x18", "up", KBD_up);

    AddKey(5, 110, "CTRL", "lctrl", KBD_lctrl, 56, 20);
    AddKey(89, 110, "ALT", "lalt", KBD_lalt, 56, 20);
    AddKey(145, 110, "SPACE", "space", KBD_space, 168, 20);
    AddKey(313, 110, "ALT", "ralt", KBD_ralt, 56, 20);
    AddKey(397, 110, "CTRL", "rctrl", KBD_rctrl, 56, 20);
    AddKey(481, 110, "\x1b", "left", KBD_left);
    AddKey(509, 110, "\x19", "down", KBD_down);
    AddKey(537, 110, "\x1a", "right", KBD_right);

    MAPPER_NumLockEvent = AddKey(5, 150, "NUM", "numlock", KBD_numlock);
    AddKey(33, 150, "/", "kp_divide", KBD_kp_divide);
    AddKey(61, 150, "*", "kp_multiply", KBD_kp_multiply);
    AddKey(89, 150, "-", "kp_minus", KBD_kp_minus);
    AddKey(5, 170, "7", "kp_7", KBD_kp_7);
    AddKey(33, 170, "8", "kp_8", KBD_kp_8);
    AddKey(61, 170, "9", "kp_9", KBD_kp_9);
    AddKey(89, 170, "+", "kp_plus", KBD_kp_plus, 28, 40);
    AddKey(5, 190, "4", "kp_4", KBD_kp_4);
    AddKey(33, 190, "5", "kp_5", KBD_kp_5);
    AddKey(61, 190, "6", "kp_6", KBD_kp_6);
    AddKey(5, 210, "1", "kp_1", KBD_kp_1);
    AddKey(33, 210, "2", "kp_2", KBD_kp_2);
    AddKey(61, 210, "3", "kp_3", KBD_kp_3);
    AddKey(89, 210, "ENT", "kp_enter", KBD_kp_enter, 28, 40);
    AddKey(5, 230, "0", "kp_0", KBD_kp_0, 56, 20);
    AddKey(61, 230, ".", "kp_period", KBD_kp_period);
}

// A joystick event, with its 28 x 20 button when a label is given.
void JButton(const char* label, uint64_t x, uint64_t y, unsigned stick, unsigned button) {
    char name[32];
    std::snprintf(name, sizeof(name), "jbutton_%u_%u", stick, button);
    // The event is made even without a label, so that bind lines naming it still find it when the
    // current joystick type shows no button.
    auto* e = new CJButtonEvent(name, stick, button);
    if (label) AddEventButton(x, y, 28, 20, label, e);
}

// Both directions of a virtual axis, "-" first; labels null for no buttons.
void JAxis(unsigned stick, unsigned axis, const char* minus_label, uint64_t mx, uint64_t my, const char* plus_label,
           uint64_t px, uint64_t py) {
    char name[32];
    std::snprintf(name, sizeof(name), "jaxis_%u_%u-", stick, axis);
    // The "-" event comes first because the "+" event's constructor takes it as its opposite and
    // links the two.
    auto* minus = new CJAxisEvent(name, stick, axis, false, nullptr);
    std::snprintf(name, sizeof(name), "jaxis_%u_%u+", stick, axis);
    auto* plus = new CJAxisEvent(name, stick, axis, true, minus);
    if (minus_label) AddEventButton(mx, my, 28, 20, minus_label, minus);
    if (plus_label) AddEventButton(px, py, 28, 20, plus_label, plus);
}

void JHat(const char* label, uint64_t x, uint64_t y, unsigned direction) {
    char name[32];
    std::snprintf(name, sizeof(name), "jhat_0_0_%u", direction);
    AddEventButton(x, y, 28, 20, label, new CJHatEvent(name, 0, 0, direction));
}

void AddJoystickButtons() {
    const JOYSTICK_Type kind = JOYSTICK_Kind;
    JButton("1", 285, 170, 0, 0);
    JButton("2", 341, 170, 0, 1);
    JAxis(0, 1, "Y-", 313, 170, "Y+", 313, 190);
    JAxis(0, 0, "X-", 285, 190, "X+", 341, 190);
    // Whichever branch runs, the same set of event names is created: buttons 0_0 to 0_5, 1_0 and
    // 1_1, axes 0_0 to 0_3, 1_0 and 1_1. Only the buttons shown differ, so a mapper file saved
    // under one joystick type loads under another.
    if (kind == JOY_2AXIS) {
        JButton("1", 397, 170, 1, 0);
        JButton("2", 453, 170, 1, 1);
        JButton(nullptr, 0, 0, 0, 2);
        JButton(nullptr, 0, 0, 0, 3);
        JAxis(1, 0, "X-", 397, 190, "X+", 453, 190);
        JAxis(1, 1, "Y-", 425, 170, "Y+", 425, 190);
        JAxis(0, 2, nullptr, 0, 0, nullptr, 0, 0);
        JAxis(0, 3, nullptr, 0, 0, nullptr, 0, 0);
    } else {
        JButton("3", 397, 170, 0, 2);
        JButton("4", 453, 170, 0, 3);
        JButton(nullptr, 0, 0, 1, 0);
        JButton(nullptr, 0, 0, 1, 1);
        JAxis(0, 2, "X-", 397, 190, "X+", 453, 190);
        JAxis(0, 3, "Y-", 425, 170, "Y+", 425, 190);
        JAxis(1, 0, nullptr, 0, 0, nullptr, 0, 0);
        JAxis(1, 1, nullptr, 0, 0, nullptr, 0, 0);
    }
    if (kind == JOY_CH) {
        JButton("5", 509, 170, 0, 4);
        JButton("6", 565, 170, 0, 5);
    } else {
        JButton(nullptr, 0, 0, 0, 4);
        JButton(nullptr, 0, 0, 0, 5);
    }
    // Directions count clockwise from up: 0 up, 1 right, 2 down, 3 left. The default hat binds
    // rely on this numbering.
    JHat("UP", 537, 170, 0);
    JHat("LFT", 509, 190, 3);
    JHat("DWN", 537, 190, 2);
    JHat("RGT", 565, 190, 1);

    const char* titles[3] = {};
    switch (kind) {
    case JOY_2AXIS: titles[0] = "Joystick 1", titles[1] = "Joystick 2", titles[2] = "Disabled"; break;
    case JOY_4AXIS:
    case JOY_4AXIS_2: titles[0] = "Axis 1/2", titles[1] = "Axis 3/4", titles[2] = "Disabled"; break;
    case JOY_FCS: titles[0] = "Axis 1/2", titles[1] = "Axis 3", titles[2] = "Hat/D-pad"; break;
    case JOY_CH: titles[0] = "Axis 1/2", titles[1] = "Axis 3/4", titles[2] = "Hat/D-pad"; break;
    case JOY_NONE: titles[0] = titles[1] = titles[2] = "Disabled"; break;
    default: break;
    }
    static const uint64_t kTitleX[3] = {285, 397, 509};
    // A type without titles leaves these null and gets no heading buttons.
    for (int i = 0; i < 3; ++i)
        if (titles[i]) new CTextButton(kTitleX[i], 150, 84, 20, titles[i]);
}

void AddControls() {
    static const char* const kModLabels[3] = {"Mod1", "Mod2", "Mod3"};
    for (unsigned n = 1; n <= 3; ++n) {
        char name[16];
        std::snprintf(name, sizeof(name), "mod_%u", n);
        AddEventButton(5 + 56 * (n - 1), 290, 50, 20, kModLabels[n - 1], new CModEvent(name, n));
    }
    uint64_t k = 0;
    for (CHandlerEvent* e : MAPPER_HandlerEvents) {
        // Four hot keys to a row: the fifth (k = 4) lands at x 257, y 250, the sixth at x 341 in
        // the same row. Only hot keys registered by now get a button.
        AddEventButton(257 + 84 * (k % 4), 230 + 20 * (k / 4), 84, 20, e->buttonname, e);
        ++k;
    }
    MapperEditorState& ed = MAPPER_Editor;
    ed.action_caption = new CCaptionButton(180, 330, 0, 0);
    ed.event_caption = new CCaptionButton(0, 350, 0, 0);
    ed.bind_caption = new CCaptionButton(0, 365, 0, 0);
    // The last argument selects what the box toggles: 0 to 2 are modifier bits 0 to 2, and 3 is
    // the hold flag.
    ed.check[0] = new CCheckButton(20, 410, 60, 20, "mod1", 0);
    ed.check[1] = new CCheckButton(20, 432, 60, 20, "mod2", 1);
    ed.check[2] = new CCheckButton(20, 454, 60, 20, "mod3", 2);
    ed.check[3] = new CCheckButton(100, 410, 60, 20, "hold", 3);
    // The last argument is the case CBindButton::OnClick runs. The array positions matter too, as
    // MAPPER_SetActiveBind and MAPPER_SetActiveEvent switch Next, Add and Del on and off by index.
    ed.bind_buttons[0] = new CBindButton(250, 400, 50, 20, "Next", 0);
    ed.bind_buttons[1] = new CBindButton(250, 380, 50, 20, "Add", 1);
    ed.bind_buttons[2] = new CBindButton(300, 380, 50, 20, "Del", 2);
    ed.bind_buttons[3] = new CBindButton(400, 450, 50, 20, "Save", 3);
    ed.bind_buttons[4] = new CBindButton(450, 450, 50, 20, "Exit", 4);
    ed.bind_caption->Change("Bind Title");
}

}  // namespace

void MAPPER_BuildLayout() {
    // The order in which events are made here sets the order of the lines in a saved mapper file.
    // The captions that the selection functions write to without a null check exist only after
    // AddControls.
    AddKeyButtons();
    AddJoystickButtons();
    AddControls();
}

// ---- buttons --------------------------------------------------------------------------------

CButton::CButton(uint64_t px, uint64_t py, uint64_t w, uint64_t h) : x(px), y(py), dx(w), dy(h) {
    // Registration order is also the order of painting and of click handling.
    MAPPER_Buttons.push_back(this);
}

void CButton::Paint() {
    if (enabled) DrawFrame(*this);
}

void CTextButton::Paint() {
    if (!enabled) return;
    DrawFrame(*this);
    DrawText(x + 2, y + 2, text, colour);
}

void CCaptionButton::Paint() {
    if (enabled) DrawText(x + 2, y + 2, caption, colour);
}

void CCaptionButton::Change(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The text is cut to the caption's size. Strings that may contain a percent sign have to be
    // passed through "%s", as MAPPER_SetActionText does.
    std::vsnprintf(caption, sizeof(caption), format, args);
    va_end(args);
    MAPPER_Editor.redraw = true;
}

void CEventButton::OnClick() {
    MapperEditorState& ed = MAPPER_Editor;
    // The old button is reset before this one is coloured, so clicking the same button twice
    // leaves it green.
    if (ed.last_clicked) ed.last_clicked->colour = COLOUR_WHITE;
    colour = COLOUR_GREEN;
    MAPPER_SetActiveEvent(event);
    ed.last_clicked = this;
}

namespace {

bool CheckFlagSet(const CBind& b, unsigned type) {
    // Types 0 to 2 test modifier masks 1, 2 and 4; a higher type tests hold.
    return type < 3 ? (b.mods & (1ull << type)) != 0 : (b.flags & MAPPER_BIND_HOLD) != 0;
}

}  // namespace

void CCheckButton::Paint() {
    if (!enabled) return;
    const CBind* bind = MAPPER_Editor.abind;
    // The sizes are unsigned: dy > 4 keeps dy - 4 from wrapping round, and dx >= dy does the same
    // for the square's left edge.
    if (bind && CheckFlagSet(*bind, type) && dy > 4 && dx >= dy) {
        // For a 60 x 20 box the mark is 16 x 16 and starts 42 pixels in, leaving a 2-pixel margin
        // on the right and clear of the four-letter label, which ends at pixel 34.
        const uint64_t side = dy - 4;
        for (uint64_t j = 0; j < side; ++j)
            for (uint64_t i = 0; i < side; ++i)
                PutPixel(static_cast<int>(x + dx - dy + 2 + i), static_cast<int>(y + 2 + j), colour);
    }
    CTextButton::Paint();
}

void CCheckButton::OnClick() {
    CBind* bind = MAPPER_Editor.abind;
    if (!bind) return;
    // The change takes effect on the live bind at once; the mapper file gets it only with Save.
    if (type < 3) bind->mods ^= 1ull << type;
    else bind->flags ^= MAPPER_BIND_HOLD;
    MAPPER_Editor.redraw = true;
}

void CBindButton::OnClick() {
    MapperEditorState& ed = MAPPER_Editor;
    switch (type) {
    case 0:   // Next
        if (!ed.aevent || !ed.has_abindit || ed.aevent->bindlist.empty()) {
            MAPPER_SetActiveBind(nullptr);
            break;
        }
        // Steps through the event's binds and wraps from the last to the first, so with a single
        // bind the selection stays put.
        if (++ed.abindit == ed.aevent->bindlist.end()) ed.abindit = ed.aevent->bindlist.begin();
        MAPPER_SetActiveBind(*ed.abindit);
        break;
    case 1:   // Add
        // Arms MAPPER_EditorHandleEvents: the next host event that a bind group can turn into a
        // bind is attached to the selected event.
        ed.addbind = true;
        MAPPER_SetActiveBind(nullptr);
        MAPPER_SetActionText("Press a key/joystick button or move the joystick.", COLOUR_RED);
        break;
    case 2: {   // Del
        // The iterator may be dereferenced only if it was set for the current event and is not at
        // the end, which is where it stands when the event has no binds.
        if (!ed.aevent || !ed.has_abindit || ed.abindit == ed.aevent->bindlist.end()) {
            MAPPER_SetActiveBind(nullptr);
            break;
        }
        CBindList& list = ed.aevent->bindlist;
        CBind* bind = *ed.abindit;
        // The bind is taken out of the event's list before it is deleted, because its destructor
        // does not know that list. erase returns the bind that followed.
        ed.abindit = list.erase(ed.abindit);
        delete bind;
        // After the last bind the selection wraps to the first. In an emptied list begin equals
        // end, so the next line passes null rather than reading through the iterator.
        if (ed.abindit == list.end()) ed.abindit = list.begin();
        MAPPER_SetActiveBind(list.empty() ? nullptr : *ed.abindit);
        break;
    }
    case 3:   // Save
        // A failure shows no message here; MAPPER_SaveFile writes it to the log.
        if (MAPPER_SaveFile()) MAPPER_SetActionText("Mapper file saved.", COLOUR_WHITE);
        break;
    case 4: ed.exit = true; break;
    default: break;
    }
}

// ---- selection and captions -----------------------------------------------------------------

void MAPPER_SetActionText(const char* text, uint8_t colour) {
    MAPPER_Editor.action_caption->Change("%s", text);
    MAPPER_Editor.action_caption->colour = colour;
}

void MAPPER_SetActiveBind(CBind* bind) {
    MapperEditorState& ed = MAPPER_Editor;
    ed.abind = bind;
    ed.redraw = true;
    const bool on = bind != nullptr;
    // The caption text is rebuilt only for a real bind. With null it keeps the old text but is
    // disabled, which hides it.
    if (on) {
        char text[MAPPER_TEXT_SIZE];
        bind->DisplayText(text, sizeof(text));
        ed.bind_caption->Change("BIND:%s", text);
    }
    ed.bind_caption->enabled = on;
    ed.bind_buttons[0]->enabled = on;   // Next
    ed.bind_buttons[2]->enabled = on;   // Del
    for (CCheckButton* c : ed.check) c->enabled = on;
}

void MAPPER_SetActiveEvent(CEvent* event) {
    MapperEditorState& ed = MAPPER_Editor;
    ed.aevent = event;
    ed.redraw = true;
    // Selecting an event cancels an Add still waiting for input.
    ed.addbind = false;
    if (!event) {
        ed.event_caption->Change("EVENT:%s", "none");
        MAPPER_SetActionText("Select an event to change.", COLOUR_WHITE);
        ed.bind_buttons[1]->enabled = false;   // Add
        // Marks abindit as unset, so Next and Del do not compare or read an iterator belonging to
        // an earlier event.
        ed.has_abindit = false;
        MAPPER_SetActiveBind(nullptr);
        return;
    }
    ed.event_caption->Change("EVENT:%s", event->name);
    MAPPER_SetActionText("Select a different event or hit the Add/Del/Next buttons.", COLOUR_WHITE);
    // The front of the list is the newest bind. For an event without binds this is the end
    // iterator, so it is not read on the selection line below.
    ed.abindit = event->bindlist.begin();
    ed.has_abindit = true;
    MAPPER_SetActiveBind(event->bindlist.empty() ? nullptr : *ed.abindit);
    ed.bind_buttons[1]->enabled = true;
}

// ---- the editor loop ------------------------------------------------------------------------

void MAPPER_EditorPaint() {
    SDL_Surface* s = MAPPER_Editor.surface;
    if (!s) return;
    SDL_FillRect(s, nullptr, COLOUR_BLACK);
    // A surface that needs locking may not be written to otherwise; if the lock fails, this
    // repaint is left black.
    if (SDL_MUSTLOCK(s) && SDL_LockSurface(s) != 0) return;
    for (CButton* b : MAPPER_Buttons) b->Paint();
    if (SDL_MUSTLOCK(s)) SDL_UnlockSurface(s);
}

void MAPPER_EditorHandleEvents() {
    MapperEditorState& ed = MAPPER_Editor;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        switch (event.type) {
        case SDL_MOUSEBUTTONUP: {
            // Clicks act on button release and go to each button under the pointer. This case ends
            // before the Add code, so the click on Add is not itself offered as a bind.
            const std::vector<CButton*> buttons = MAPPER_Buttons;
            for (CButton* b : buttons)
                if (b->HitTest(event.button.x, event.button.y)) b->OnClick();
            break;
        }
        // Closing the window here just leaves the editor; nothing in this loop ends the program.
        case SDL_QUIT: ed.exit = true; break;
        default:
            if (!ed.addbind || !ed.aevent) break;
            for (CBindGroup* g : MAPPER_BindGroups) {
                CBind* bind = g->BindFromEvent(event);
                if (!bind) continue;
                // AttachBind puts the new bind at the front, and selecting the event again then
                // shows exactly that bind and ends the Add state.
                ed.aevent->AttachBind(bind);
                MAPPER_SetActiveEvent(ed.aevent);
                ed.addbind = false;
                break;
            }
            break;
        }
    }
}

void MAPPER_RunEditor() {
    MapperEditorState& ed = MAPPER_Editor;
    if (!ed.action_caption) return;   // no layout: the mapper was never set up
    const int cursor = SDL_ShowCursor(SDL_QUERY);
    SDL_ShowCursor(SDL_ENABLE);
    // The mouse must be free to click buttons. The earlier state is remembered, so capture is
    // toggled back only if it was on.
    const bool recapture = host_screen.mouse.captured;
    if (recapture) GFX_ToggleMouseCapture();
    // The emulated picture's output is finished before SDL_SetVideoMode replaces the screen
    // surface.
    GFX_FinishOutput(nullptr);
    ed.surface = SDL_SetVideoMode(SCREEN_WIDTH, SCREEN_HEIGHT, 8, 0);
    if (!ed.surface) FatalExit("Could not initialize video mode for mapper: %s", SDL_GetError());
    host_screen.screen = ed.surface;
    static SDL_Color kPalette[5] = {{0, 0, 0, 0}, {255, 255, 255, 0}, {255, 0, 0, 0}, {16, 48, 255, 0}, {0, 255, 32, 0}};
    SDL_SetPalette(ed.surface, SDL_LOGPAL | SDL_PHYSPAL, kPalette, 0, 5);
    // The highlight from an earlier visit is removed, as the editor opens with no event selected.
    if (ed.last_clicked) {
        ed.last_clicked->colour = COLOUR_WHITE;
        ed.last_clicked = nullptr;
    }
    // Still true from the last visit, so without this the loop would end at once.
    ed.exit = false;
    ed.redraw = true;
    MAPPER_SetActiveEvent(nullptr);
    // Add needs joystick moves as SDL events, so they are switched on for the length of the loop
    // only.
    MAPPER_Joysticks.eventState(true);
    while (!ed.exit) {
        if (ed.redraw) {
            // Cleared before painting, so a request raised during the paint is kept for the next
            // round.
            ed.redraw = false;
            MAPPER_EditorPaint();
            SDL_Flip(ed.surface);
        }
        MAPPER_EditorHandleEvents();
        // Gives up the processor between polls, which would otherwise spin at full load.
        SDL_Delay(1);
    }
    MAPPER_Joysticks.eventState(false);
    if (recapture) GFX_ToggleMouseCapture();
    SDL_ShowCursor(cursor);
    // Cleared before the output restarts: another video mode invalidates this surface, and
    // PutPixel and MAPPER_EditorPaint treat null as nothing to draw on.
    ed.surface = nullptr;
    GFX_RestartOutput();
    if (!host_screen.draw.callback) {
        // Nothing to rebuild the emulated screen yet: the window the front end started with.
        host_screen.screen = SDL_SetVideoMode(GFX_PICTURE_WIDTH, GFX_PICTURE_HEIGHT, 0, SDL_SWSURFACE);
        if (!host_screen.screen) FatalExit("Could not initialize video: %s", SDL_GetError());
        SDL_FillRect(host_screen.screen, nullptr, 0);
        SDL_Flip(host_screen.screen);
    }
}

void MAPPER_EditorHotkey(bool pressed) {
    // The editor opens on release. By then the hot key's event has counted down to 0, so it is not
    // left engaged while the editor runs.
    if (pressed) return;
    KEYBOARD_FlushBuffer();
    // Done before the editor starts, because its loop polls SDL itself and does not pass events to
    // MAPPER_OfferEvent: a key let go in there would not reach the binds.
    GFX_FocusLost();
    MAPPER_RunEditor();
}
