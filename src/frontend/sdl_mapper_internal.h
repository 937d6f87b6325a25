// The mapper's object model, shared by its source files and its tests: events (what the emulated
// machine or another module receives), binds (a host input tied to an event), bind groups (one
// source of host input: the keyboard, one host joystick), the host joystick seam, the editor's
// buttons and the global registries. Emulation thread only.
#pragma once
#include <SDL.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "frontend/sdl_mapper.h"

class CBind;
class CEvent;
using CBindList = std::list<CBind*>;

constexpr uint64_t MAPPER_MOD1 = 1, MAPPER_MOD2 = 2, MAPPER_MOD3 = 4;
constexpr uint64_t MAPPER_BIND_HOLD = 1;                 // CBind::flags
constexpr int64_t MAPPER_FULL_VALUE = 32767;             // a digital input's value
constexpr int64_t MAPPER_TRIGGER_THRESHOLD = 25000;      // an axis above this presses a key
constexpr size_t MAPPER_TEXT_SIZE = 128;                 // bind texts and captions
constexpr unsigned MAPPER_KEYS = 323;                    // SDL 1.2 key codes
constexpr unsigned MAPPER_SCAN_ENTRIES = 212;            // host scan codes 8..219

// ---- events ---------------------------------------------------------------------------------

class CEvent {
public:
    explicit CEvent(const char* event_name);   // appended to MAPPER_Events
    virtual ~CEvent() = default;
    CEvent(const CEvent&) = delete;
    CEvent& operator=(const CEvent&) = delete;

    virtual void Deliver(bool pressed) = 0;
    virtual void Engage(bool from_trigger, bool skip_action) = 0;
    virtual void Disengage(bool from_trigger) = 0;
    virtual bool IsTriggerKind() const = 0;

    void AttachBind(CBind* bind);   // at the front of bindlist
    void ReleaseAllBinds();

    CBindList bindlist;   // front = most recently attached
    uint64_t activity = 0;
    char name[16];
    int64_t value = 0;
};

class CTriggeredEvent : public CEvent {
public:
    using CEvent::CEvent;
    void Engage(bool from_trigger, bool skip_action) override;
    void Disengage(bool from_trigger) override;
    bool IsTriggerKind() const override { return true; }
};

class CContinuousEvent : public CEvent {
public:
    using CEvent::CEvent;
    void Engage(bool from_trigger, bool skip_action) override;
    void Disengage(bool from_trigger) override;
    bool IsTriggerKind() const override { return false; }
    virtual uint64_t PressCount() const { return activity; }
    virtual void Resend() {}
};

class CKeyEvent : public CTriggeredEvent {
public:
    CKeyEvent(const char* event_name, int key_code) : CTriggeredEvent(event_name), key(key_code) {}
    void Deliver(bool pressed) override;
    int key;   // KeyboardKey
};

class CJButtonEvent : public CTriggeredEvent {
public:
    CJButtonEvent(const char* event_name, uint64_t s, uint64_t b) : CTriggeredEvent(event_name), stick(s), button(b) {}
    void Deliver(bool pressed) override;
    uint64_t stick, button;
};

class CJHatEvent : public CTriggeredEvent {
public:
    CJHatEvent(const char* event_name, uint64_t s, uint64_t h, uint64_t d)
        : CTriggeredEvent(event_name), stick(s), hat(h), direction(d) {}
    void Deliver(bool pressed) override;
    uint64_t stick, hat, direction;   // direction 0 up, 1 right, 2 down, 3 left
};

class CModEvent : public CTriggeredEvent {
public:
    CModEvent(const char* event_name, unsigned n) : CTriggeredEvent(event_name), modifier(n) {}
    void Deliver(bool pressed) override;
    unsigned modifier;   // 1..3
};

class CHandlerEvent : public CTriggeredEvent {
public:
    CHandlerEvent(const char* event_name, MAPPER_HotkeyHandler h, MAPPER_HotkeyKey k, MAPPER_HotkeyMods m,
                  const char* text)
        : CTriggeredEvent(event_name), defkey(k), defmods(m), handler(h), buttonname(text) {}
    void Deliver(bool pressed) override { handler(pressed); }
    MAPPER_HotkeyKey defkey;
    MAPPER_HotkeyMods defmods;
    MAPPER_HotkeyHandler handler;
    const char* buttonname;
};

class CJAxisEvent : public CContinuousEvent {
public:
    // The "+" event is made with the "-" event as its opposite, and links it back.
    CJAxisEvent(const char* event_name, uint64_t s, uint64_t a, bool pos, CJAxisEvent* opposite_event);
    void Deliver(bool pressed) override;
    uint64_t PressCount() const override;
    void Resend() override;
    uint64_t stick, axis;
    bool positive;
    CJAxisEvent* opposite;
};

// ---- binds ----------------------------------------------------------------------------------

class CBind {
public:
    explicit CBind(CBindList* input_list);   // appended at the back of its input's list
    virtual ~CBind();                        // leaves its input's list (not the event's)
    CBind(const CBind&) = delete;
    CBind& operator=(const CBind&) = delete;

    // Texts for the mapper file and the editor, cut to size bytes.
    virtual void ConfigToken(char* buffer, size_t size) const = 0;
    virtual void DisplayText(char* buffer, size_t size) const = 0;

    uint64_t mods = 0;
    uint64_t flags = 0;
    CEvent* event = nullptr;
    CBindList* list;
    bool active = false;
    bool holding = false;
};

class CKeyBind : public CBind {
public:
    CKeyBind(CBindList* input_list, uint32_t key_index) : CBind(input_list), key(key_index) {}
    void ConfigToken(char* buffer, size_t size) const override;
    void DisplayText(char* buffer, size_t size) const override;
    uint32_t key;   // SDL key code, or scan-code table index with scan codes on
};

class CStickBindGroup;

class CJAxisBind : public CBind {
public:
    CJAxisBind(CBindList* input_list, CStickBindGroup* g, uint64_t a, bool pos)
        : CBind(input_list), group(g), axis(a), positive(pos) {}
    void ConfigToken(char* buffer, size_t size) const override;
    void DisplayText(char* buffer, size_t size) const override;
    CStickBindGroup* group;
    uint64_t axis;
    bool positive;
};

class CJButtonBind : public CBind {
public:
    CJButtonBind(CBindList* input_list, CStickBindGroup* g, uint64_t b) : CBind(input_list), group(g), button(b) {}
    void ConfigToken(char* buffer, size_t size) const override;
    void DisplayText(char* buffer, size_t size) const override;
    CStickBindGroup* group;
    uint64_t button;
};

class CJHatBind : public CBind {
public:
    CJHatBind(CBindList* input_list, CStickBindGroup* g, uint64_t h, uint8_t dir)
        : CBind(input_list), group(g), hat(h), direction(dir) {}
    void ConfigToken(char* buffer, size_t size) const override;
    void DisplayText(char* buffer, size_t size) const override;
    CStickBindGroup* group;
    uint64_t hat;
    uint8_t direction;   // 1 up, 2 right, 4 down, 8 left
};

// ---- bind groups ----------------------------------------------------------------------------

class CBindGroup {
public:
    virtual ~CBindGroup() = default;
    // Takes a mapper-file token at the cursor when it has this group's prefix; the flag words
    // after the bind's own words stay at the cursor. Null (cursor unchanged) when not this group's.
    virtual CBind* ParseBind(char*& cursor) = 0;
    // A bind for the input that produced this host event, or null.
    virtual CBind* BindFromEvent(const SDL_Event& event) = 0;
    virtual bool CheckEvent(const SDL_Event& event) = 0;   // always false here
    virtual const char* ConfigPrefix() const = 0;
    virtual const char* DisplayPrefix() const = 0;
};

class CKeyBindGroup : public CBindGroup {
public:
    CBind* ParseBind(char*& cursor) override;
    CBind* BindFromEvent(const SDL_Event& event) override;
    bool CheckEvent(const SDL_Event& event) override;
    const char* ConfigPrefix() const override { return "key"; }
    const char* DisplayPrefix() const override { return "Key"; }
    CKeyBind* CreateKeyBind(uint32_t index);

    CBindList lists[MAPPER_KEYS];
};

// Key index of a host key event; -1 for an event that names no key.
int MAPPER_KeyIndex(const SDL_keysym& keysym);

// The host joystick calls the stick groups make, behind a seam so tests can give a fake joystick.
struct MAPPER_JoystickApi {
    int (*count)();
    void* (*open)(int index);   // null when it cannot be opened
    void (*close)(void* stick);
    const char* (*name)(int index);
    int (*axes)(void* stick);
    int (*buttons)(void* stick);
    int (*hats)(void* stick);
    int16_t (*axis)(void* stick, int axis);
    uint8_t (*button)(void* stick, int button);
    uint8_t (*hat)(void* stick, int hat);
    void (*eventState)(bool enabled);   // host joystick events on or off
};
extern MAPPER_JoystickApi MAPPER_Joysticks;   // SDL's, unless a test replaced it
extern const MAPPER_JoystickApi MAPPER_SdlJoysticks;

class CStickBindGroup : public CBindGroup {
public:
    CStickBindGroup(uint64_t host_index, uint64_t emulated_stick, bool dummy = false);
    ~CStickBindGroup() override;
    CBind* ParseBind(char*& cursor) override;
    CBind* BindFromEvent(const SDL_Event& event) override;
    bool CheckEvent(const SDL_Event& event) override;
    const char* ConfigPrefix() const override { return configname; }
    const char* DisplayPrefix() const override;
    virtual void PollStick();

    CBindList pos_axis_lists[4], neg_axis_lists[4], button_lists[32], hat_lists[4];
    uint64_t stick, emustick;
    uint64_t axes = 0, buttons = 0, hats = 0;
    uint64_t emulated_axes = 0, emulated_buttons = 0, emulated_hats = 0;
    uint64_t button_wrap = 0, button_cap = 0, axes_cap = 0, hats_cap = 0;
    void* joystick = nullptr;
    char configname[10];
    uint64_t button_autofire[32] = {};
    uint8_t old_button_state[32] = {};
    uint8_t old_pos_axis_state[16] = {}, old_neg_axis_state[16] = {};
    uint8_t old_hat_state[16] = {};
    bool is_dummy;

protected:
    void PollHost();
    // Folds virtual stick s's buttons onto button_wrap lines.
    void FoldButtons(unsigned s, bool fold[32]) const;
    bool AutofireState(unsigned j, bool pressed);
    void SetCapacities(uint64_t e_axes, uint64_t e_buttons, uint64_t e_hats);
    void TransferFourAxes(unsigned axis_count);
};

class C4AxisBindGroup : public CStickBindGroup {
public:
    C4AxisBindGroup(uint64_t host_index, uint64_t emulated_stick);
    bool CheckEvent(const SDL_Event& event) override;
    void PollStick() override;
};

class CFCSBindGroup : public CStickBindGroup {
public:
    CFCSBindGroup(uint64_t host_index, uint64_t emulated_stick);
    bool CheckEvent(const SDL_Event& event) override;
    void PollStick() override;
    uint8_t old_hat_position = 0;

private:
    void SetHatPosition(unsigned p);
};

class CCHBindGroup : public CStickBindGroup {
public:
    CCHBindGroup(uint64_t host_index, uint64_t emulated_stick);
    bool CheckEvent(const SDL_Event& event) override;
    void PollStick() override;
    uint16_t button_state = 0;
};

// Joystick type resolution and the stick groups for it (set-up steps 1 and 4).
void MAPPER_ResolveJoystickType();
void MAPPER_CreateStickGroups();

// ---- the editor's buttons -------------------------------------------------------------------

class CButton {
public:
    CButton(uint64_t px, uint64_t py, uint64_t w, uint64_t h);   // appended to MAPPER_Buttons
    virtual ~CButton() = default;
    virtual void Paint();
    bool HitTest(uint64_t mx, uint64_t my) const {
        return enabled && x <= mx && mx < x + dx && y <= my && my < y + dy;
    }
    virtual void OnClick() {}
    uint64_t x, y, dx, dy;
    uint8_t colour = 1;
    bool enabled = true;
};

class CTextButton : public CButton {
public:
    CTextButton(uint64_t px, uint64_t py, uint64_t w, uint64_t h, const char* t) : CButton(px, py, w, h), text(t) {}
    void Paint() override;
    const char* text;
};

class CEventButton : public CTextButton {
public:
    CEventButton(uint64_t px, uint64_t py, uint64_t w, uint64_t h, const char* t, CEvent* e)
        : CTextButton(px, py, w, h, t), event(e) {}
    void OnClick() override;
    CEvent* event;
};

class CCaptionButton : public CButton {
public:
    CCaptionButton(uint64_t px, uint64_t py, uint64_t w, uint64_t h) : CButton(px, py, w, h) { caption[0] = 0; }
    void Paint() override;
    void Change(const char* format, ...) __attribute__((format(printf, 2, 3)));
    char caption[MAPPER_TEXT_SIZE];
};

class CCheckButton : public CTextButton {
public:
    CCheckButton(uint64_t px, uint64_t py, uint64_t w, uint64_t h, const char* t, unsigned kind)
        : CTextButton(px, py, w, h, t), type(kind) {}
    void Paint() override;
    void OnClick() override;
    unsigned type;   // 0 mod1, 1 mod2, 2 mod3, 3 hold
};

class CBindButton : public CTextButton {
public:
    CBindButton(uint64_t px, uint64_t py, uint64_t w, uint64_t h, const char* t, unsigned kind)
        : CTextButton(px, py, w, h, t), type(kind) {}
    void OnClick() override;
    unsigned type;   // 0 Next, 1 Add, 2 Del, 3 Save, 4 Exit
};

// ---- global state ---------------------------------------------------------------------------

struct VirtualStickState {
    uint8_t button[8];
    int16_t axis[8];
    uint8_t hat[4][4];   // hat, then direction 0 up, 1 right, 2 down, 3 left
};

extern std::vector<CEvent*> MAPPER_Events;
extern std::vector<CHandlerEvent*> MAPPER_HandlerEvents;
extern uint64_t MAPPER_HeldMods;
extern std::list<CBind*> MAPPER_HoldList;
extern CEvent* MAPPER_CapsLockEvent;
extern CEvent* MAPPER_NumLockEvent;
extern VirtualStickState MAPPER_VirtualSticks[2];
extern std::vector<CBindGroup*> MAPPER_BindGroups;
extern CKeyBindGroup* MAPPER_KeyGroup;
extern CStickBindGroup* MAPPER_StickGroups[8];
extern unsigned MAPPER_StickGroupCount;
extern int MAPPER_HostJoystickCount;
extern std::vector<CButton*> MAPPER_Buttons;
extern std::string MAPPER_FilePath;

extern bool MAPPER_UseScanCodes;
extern int32_t MAPPER_ScanCodeTable[MAPPER_SCAN_ENTRIES];
extern uint8_t MAPPER_ScanCodeReverse[MAPPER_KEYS];

// The host's keycode numbering decides the extended keys' table entries. The probe answers the
// host's keycode of the Home key (0 when unknown); tests replace it.
using MAPPER_KeycodeProbe = int (*)();
extern MAPPER_KeycodeProbe MAPPER_HomeKeycodeProbe;
int MAPPER_ProbeDisplayHomeKeycode();   // from the X display SDL uses; 0 without one
// Fills the scan-code table (and, with scan codes on, its reverse) for the host's numbering.
void MAPPER_SetupScanCodes(bool use_scan_codes);

void MAPPER_ActivateBinds(CBindList& list, int64_t value, bool from_trigger);
void MAPPER_DeactivateBinds(CBindList& list, bool from_trigger);
void MAPPER_DeactivateBind(CBind* bind, bool from_trigger);   // one step of the above

void MAPPER_DefaultBindings();
bool MAPPER_LoadFile();
void MAPPER_ParseBindLine(char* line);
bool MAPPER_SaveFile();   // false when the file could not be written
void MAPPER_BuildLayout();

// The editor's state.
struct MapperEditorState {
    SDL_Surface* surface = nullptr;
    bool exit = false;
    bool redraw = false;
    bool addbind = false;
    CEvent* aevent = nullptr;
    CBind* abind = nullptr;
    CBindList::iterator abindit;
    bool has_abindit = false;
    CEventButton* last_clicked = nullptr;
    CCaptionButton* action_caption = nullptr;
    CCaptionButton* event_caption = nullptr;
    CCaptionButton* bind_caption = nullptr;
    CCheckButton* check[4] = {};
    CBindButton* bind_buttons[5] = {};
};
extern MapperEditorState MAPPER_Editor;
void MAPPER_SetActiveEvent(CEvent* event);
void MAPPER_SetActiveBind(CBind* bind);
void MAPPER_SetActionText(const char* text, uint8_t colour);
// One pass of the editor over the pending host events.
void MAPPER_EditorHandleEvents();
void MAPPER_EditorPaint();
void MAPPER_EditorHotkey(bool pressed);
