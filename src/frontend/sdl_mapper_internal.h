// The mapper's object model, shared by its source files and its tests: events (what the emulated
// machine or another module receives), binds (a host input tied to an event), their registries,
// activation and the mapper file. The bind groups are in sdl_mapper_groups.h, the editor's buttons
// in sdl_mapper_editor.h. Emulation thread only.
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
extern std::string MAPPER_FilePath;

void MAPPER_ActivateBinds(CBindList& list, int64_t value, bool from_trigger);
void MAPPER_DeactivateBinds(CBindList& list, bool from_trigger);
void MAPPER_DeactivateBind(CBind* bind, bool from_trigger);   // one step of the above

void MAPPER_DefaultBindings();
bool MAPPER_LoadFile();
void MAPPER_ParseBindLine(char* line);
bool MAPPER_SaveFile();   // false when the file could not be written
void MAPPER_BuildLayout();
