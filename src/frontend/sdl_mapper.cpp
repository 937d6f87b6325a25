// The mapper's core: events and binds with their activation rules, the registries, hot keys and
// default bindings, the mapper file, set-up and the hand-over from the event pump.
#include "frontend/sdl_mapper.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "chipset/keyboard.h"
#include "frontend/log.h"
#include "frontend/sdl_mapper_editor.h"
#include "frontend/sdl_mapper_groups.h"
#include "machine/config.h"
#include "machine/host.h"

std::vector<CEvent*> MAPPER_Events;
std::vector<CHandlerEvent*> MAPPER_HandlerEvents;
// Bit n-1 stands for mod_n: CModEvent::Deliver sets and clears it, and MAPPER_ActivateBinds
// compares each bind's own mask with it.
uint64_t MAPPER_HeldMods = 0;
// Binds flagged hold whose key is already up while their event stays engaged. A bind leaves on its
// next release or when it is destroyed.
std::list<CBind*> MAPPER_HoldList;
CEvent* MAPPER_CapsLockEvent = nullptr;
CEvent* MAPPER_NumLockEvent = nullptr;
VirtualStickState MAPPER_VirtualSticks[2] = {};
std::vector<CBindGroup*> MAPPER_BindGroups;
CKeyBindGroup* MAPPER_KeyGroup = nullptr;
std::string MAPPER_FilePath;

namespace {

// SDL key codes of the hot keys' default keys.
int HotkeySdlKey(MAPPER_HotkeyKey key) {
    // F1 to F12 have consecutive SDL codes, so key 0 gives 282 (F1) and key 11 gives 293 (F12).
    if (key >= 0 && key <= 11) return 282 + key;
    switch (key) {
    case 12: return 13;
    case 13: return 269;
    case 14: return 302;
    case 15: return 316;
    case 16: return 19;
    default: return 0;
    }
}

// The default key table, in the order of the default lines.
struct DefaultKey {
    const char* name;
    int sdl_key;
};
const DefaultKey kDefaultKeys[] = {
    {"f1", 282}, {"f2", 283}, {"f3", 284}, {"f4", 285}, {"f5", 286}, {"f6", 287}, {"f7", 288},
    {"f8", 289}, {"f9", 290}, {"f10", 291}, {"f11", 292}, {"f12", 293},
    {"1", 49}, {"2", 50}, {"3", 51}, {"4", 52}, {"5", 53}, {"6", 54}, {"7", 55}, {"8", 56}, {"9", 57}, {"0", 48},
    {"a", 97}, {"b", 98}, {"c", 99}, {"d", 100}, {"e", 101}, {"f", 102}, {"g", 103}, {"h", 104}, {"i", 105},
    {"j", 106}, {"k", 107}, {"l", 108}, {"m", 109}, {"n", 110}, {"o", 111}, {"p", 112}, {"q", 113}, {"r", 114},
    {"s", 115}, {"t", 116}, {"u", 117}, {"v", 118}, {"w", 119}, {"x", 120}, {"y", 121}, {"z", 122},
    {"space", 32}, {"esc", 27}, {"equals", 61}, {"grave", 96}, {"tab", 9}, {"enter", 13}, {"bspace", 8},
    {"lbracket", 91}, {"rbracket", 93}, {"minus", 45}, {"capslock", 301}, {"semicolon", 59}, {"quote", 39},
    {"backslash", 92}, {"lshift", 304}, {"rshift", 303}, {"lalt", 308}, {"ralt", 307}, {"lctrl", 306},
    {"rctrl", 305}, {"comma", 44}, {"period", 46}, {"slash", 47}, {"printscreen", 316}, {"scrolllock", 302},
    {"pause", 19}, {"pagedown", 281}, {"pageup", 280}, {"insert", 277}, {"home", 278}, {"delete", 127},
    {"end", 279}, {"up", 273}, {"left", 276}, {"down", 274}, {"right", 275},
    {"kp_0", 256}, {"kp_1", 257}, {"kp_2", 258}, {"kp_3", 259}, {"kp_4", 260}, {"kp_5", 261}, {"kp_6", 262},
    {"kp_7", 263}, {"kp_8", 264}, {"kp_9", 265}, {"numlock", 300}, {"kp_divide", 267}, {"kp_multiply", 268},
    {"kp_minus", 269}, {"kp_plus", 270}, {"kp_period", 266}, {"kp_enter", 271}, {"lessthan", 60},
};
// Catches an entry lost or doubled while editing the table.
static_assert(std::size(kDefaultKeys) == 102);

constexpr size_t LINE_SIZE = 512;

// A hot key's handler can open the editor, whose Del destroys binds: lists are walked over a
// copy, and each bind is looked up again before it is touched.
bool StillListed(const CBindList& list, const CBind* bind) {
    return std::find(list.begin(), list.end(), bind) != list.end();
}

// Replays a lock key the host reports on: each bind engaged without a press reaching the
// machine, then released, so the emulated lock state follows the host's.
void ReplayLockKey(CEvent* event) {
    if (!event) return;
    const CBindList binds = event->bindlist;
    for (CBind* bind : binds) {
        if (!StillListed(event->bindlist, bind)) continue;
        CEvent* e = bind->event;
        e->value = MAPPER_FULL_VALUE;
        // A triggered event is only counted (activity 0 to 1) with no press delivered. Marking the
        // bind active is what lets the MAPPER_DeactivateBind call below take the count back to 0,
        // which delivers the release.
        if (e->IsTriggerKind()) {
            if (!bind->active) {
                e->Engage(true, true);
                bind->active = true;
            }
        } else {
            e->Engage(true, false);
        }
        MAPPER_DeactivateBind(bind, false);
    }
}

}  // namespace

// ---- events ---------------------------------------------------------------------------------

CEvent::CEvent(const char* event_name) {
    std::snprintf(name, sizeof(name), "%s", event_name);
    // The registry owns the event: MAPPER_ResetProcessState deletes it from there. Its order is
    // also the order of the lines in a saved mapper file.
    MAPPER_Events.push_back(this);
}

void CEvent::AttachBind(CBind* bind) {
    // The newest bind goes to the front, where MAPPER_SetActiveEvent picks it up, so a bind just
    // added in the editor becomes the selected one.
    bindlist.push_front(bind);
    bind->event = this;
}

void CEvent::ReleaseAllBinds() {
    const CBindList binds = bindlist;
    for (CBind* bind : binds)
        if (StillListed(bindlist, bind)) MAPPER_DeactivateBind(bind, true);
}

void CTriggeredEvent::Engage(bool from_trigger, bool skip_action) {
    if (value > MAPPER_TRIGGER_THRESHOLD) {
        // Activity counts the binds now pressing this event, and only the step from 0 delivers a
        // press. With two keys bound to one event, the second key raises the count to 2 and the
        // machine sees nothing new.
        if (activity == 0) {
            if (skip_action) {
                activity = 1;
                return;
            }
            Deliver(true);
        }
        if (activity < 0x7fff) ++activity;
    } else if (activity != 0) {
        Disengage(from_trigger);
        activity = 0;
    }
}

void CTriggeredEvent::Disengage(bool /*from_trigger*/) {
    if (activity == 0) return;   // never below zero
    // The release goes out when the last pressing bind lets go: from 2 to 1 nothing is sent, from
    // 1 to 0 the event ends.
    if (--activity == 0) Deliver(false);
}

void CContinuousEvent::Engage(bool from_trigger, bool skip_action) {
    // Digital presses are counted, while analogue moves are not: they just deliver the new value,
    // provided no digital press is counted.
    if (from_trigger) {
        ++activity;
        if (!skip_action) Deliver(true);
    } else if (PressCount() == 0) {
        Deliver(true);   // an analogue move does not override a held digital input
    }
}

void CContinuousEvent::Disengage(bool from_trigger) {
    if (from_trigger) {
        // While further digital presses of this event remain, nothing changes. After the last one,
        // PressCount can still be non-zero through a paired event: with X- and X+ both held,
        // letting go of X+ resends X-, so the axis swings back instead of centring.
        if (activity != 0 && --activity != 0) return;
        if (PressCount() != 0) Resend();
        else Deliver(false);
    } else if (PressCount() == 0) {
        Deliver(false);
    }
}

void CKeyEvent::Deliver(bool pressed) { KEYBOARD_KeyEvent(static_cast<KeyboardKey>(key), pressed); }

void CJButtonEvent::Deliver(bool pressed) {
    if (stick < 2 && button < 8) MAPPER_VirtualSticks[stick].button[button] = pressed;
}

void CJHatEvent::Deliver(bool pressed) {
    if (stick < 2 && hat < 4 && direction < 4) MAPPER_VirtualSticks[stick].hat[hat][direction] = pressed;
}

void CModEvent::Deliver(bool pressed) {
    // Modifier numbers start at 1, so mod_1 is bit 0 and mod_3 is bit 2 (value 4). A modifier of 0
    // would make the shift count invalid.
    const uint64_t bit = 1ull << (modifier - 1);
    if (pressed) MAPPER_HeldMods |= bit;
    else MAPPER_HeldMods &= ~bit;
}

CJAxisEvent::CJAxisEvent(const char* event_name, uint64_t s, uint64_t a, bool pos, CJAxisEvent* opposite_event)
    : CContinuousEvent(event_name), stick(s), axis(a), positive(pos), opposite(opposite_event) {
    // The pair is completed by the second event made: it receives the first as its opposite and
    // links itself back, so either direction can see whether the other is held.
    if (opposite) opposite->opposite = this;
}

void CJAxisEvent::Deliver(bool /*pressed*/) {
    if (stick >= 2 || axis >= 8) return;
    // The axis takes its position from value and ignores the pressed argument. Centring on release
    // therefore depends on MAPPER_DeactivateBind setting value to 0 first. A value of 32767 is
    // written as 32767 for "+" and as -32767 for "-".
    const int16_t v = static_cast<int16_t>(value & 0xffff);
    MAPPER_VirtualSticks[stick].axis[axis] = static_cast<int16_t>(positive ? v : -v);
}

// The two counts are or-ed, not added, because callers only ask whether the result is zero.
uint64_t CJAxisEvent::PressCount() const { return activity | (opposite ? opposite->activity : 0); }

void CJAxisEvent::Resend() {
    if (opposite) opposite->Deliver(true);
}

// ---- binds ----------------------------------------------------------------------------------

CBind::CBind(CBindList* input_list) : list(input_list) { list->push_back(this); }

CBind::~CBind() {
    // A bind sits in two lists, its input's and its event's. Only the input's list and the hold
    // list are cleaned here, so whoever deletes a bind must also take it out of its event's
    // bindlist.
    list->remove(this);
    MAPPER_HoldList.remove(this);
}

void MAPPER_ActivateBinds(CBindList& list, int64_t value, bool from_trigger) {
    if (list.empty()) return;
    // Only the binds with the largest fully held modifier set act.
    uint64_t best = 0;
    // With Ctrl (mod1) held, binds on one key with masks 0, 1 and 3 give best = 1: mask 3 lacks
    // mod2, and 1 beats 0. Only the mod1 bind then acts, and the plain one stays silent. If no
    // modifier mask fits, best stays 0 and the unmodified binds act.
    for (const CBind* bind : list)
        if ((bind->mods & MAPPER_HeldMods) == bind->mods && bind->mods > best) best = bind->mods;
    const CBindList binds = list;
    for (CBind* bind : binds) {
        if (!StillListed(list, bind) || bind->mods != best) continue;
        CEvent* e = bind->event;
        if (!e) continue;
        // Continuous events receive every new value, without a threshold or an active flag.
        if (!e->IsTriggerKind()) {
            e->value = value;
            e->Engage(from_trigger, false);
        } else if (value > MAPPER_TRIGGER_THRESHOLD) {
            e->value = value;
            // A repeated press, or a further value above the threshold, must not raise the event's
            // count again, since only one release will follow.
            if (bind->active) continue;
            bind->active = true;
            // A parked hold bind still holds its engagement: the press only re-arms it, so the
            // next release ends the event.
            if (!bind->holding) e->Engage(from_trigger, false);
        } else if (bind->active) {
            bind->active = false;
            e->Disengage(from_trigger);
        }
    }
}

void MAPPER_DeactivateBind(CBind* bind, bool from_trigger) {
    CEvent* e = bind->event;
    if (!e) return;
    if (!e->IsTriggerKind()) {
        // Cleared before Disengage because an axis event writes this value to the virtual stick
        // when it delivers.
        e->value = 0;
        e->Disengage(from_trigger);
        return;
    }
    if (!bind->active) return;
    bind->active = false;
    // Hold turns a key into a toggle. The first press engages the event and its release parks the
    // bind; the second press engages nothing more, and its release unparks the bind and falls
    // through to Disengage.
    if (bind->flags & MAPPER_BIND_HOLD) {
        if (!bind->holding) {
            MAPPER_HoldList.push_back(bind);
            bind->holding = true;
            return;   // the event stays engaged
        }
        MAPPER_HoldList.remove(bind);
        bind->holding = false;
    }
    e->Disengage(from_trigger);
}

void MAPPER_DeactivateBinds(CBindList& list, bool from_trigger) {
    // No modifier check here: a bind pressed with Ctrl is still released when Ctrl came up before
    // the key.
    const CBindList binds = list;
    for (CBind* bind : binds)
        if (StillListed(list, bind)) MAPPER_DeactivateBind(bind, from_trigger);
}

void MAPPER_ReleaseHeld() {
    for (CEvent* e : MAPPER_Events)
        if (e != MAPPER_CapsLockEvent && e != MAPPER_NumLockEvent) e->ReleaseAllBinds();
}

void MAPPER_OfferEvent(SDL_Event* event) {
    if (!event) return;
    // The first group whose CheckEvent returns true ends the walk. MAPPER_Setup puts the keyboard
    // group in front of the stick groups.
    const std::vector<CBindGroup*> groups = MAPPER_BindGroups;
    for (CBindGroup* g : groups)
        if (g->CheckEvent(*event)) break;
}

// ---- hot keys and default bindings ----------------------------------------------------------

void MAPPER_RegisterHotkey(MAPPER_HotkeyHandler handler, MAPPER_HotkeyKey key, MAPPER_HotkeyMods mods,
                           const char* event_name, const char* button_text) {
    if (!handler || !event_name || !button_text) return;
    for (const CHandlerEvent* e : MAPPER_HandlerEvents)
        if (std::strcmp(e->buttonname, button_text) == 0) return;
    // Room for 16 characters: after "hand_", the first 11 of the event name are kept. This
    // shortened name is what the mapper file must use.
    char name[17];
    std::snprintf(name, sizeof(name), "hand_%s", event_name);
    // This list only borrows the event, which MAPPER_Events owns. Register before MAPPER_Setup
    // runs, because the editor button and the default bind are made there from the list as it then
    // stands.
    MAPPER_HandlerEvents.push_back(new CHandlerEvent(name, handler, key, mods, button_text));
}

void MAPPER_DefaultBindings() {
    char line[LINE_SIZE];
    // The defaults are written as mapper-file lines and go through the same parser, for example
    // key_esc "key 27". The events and bind groups must exist by then.
    for (const DefaultKey& k : kDefaultKeys) {
        std::snprintf(line, sizeof(line), "key_%s \"key %d\"", k.name, k.sdl_key);
        MAPPER_ParseBindLine(line);
    }
    static const int kModKeys[2][2] = {{305, 306}, {307, 308}};
    for (int m = 0; m < 2; ++m)
        for (int key : kModKeys[m]) {
            std::snprintf(line, sizeof(line), "mod_%d \"key %d\"", m + 1, key);
            MAPPER_ParseBindLine(line);
        }
    const std::vector<CHandlerEvent*> handlers = MAPPER_HandlerEvents;
    for (const CHandlerEvent* e : handlers) {
        // The mapper's own hot key (key 0, mods 1) becomes hand_mapper "key 282 mod1", that is
        // Ctrl+F1.
        std::snprintf(line, sizeof(line), "%s \"key %d%s%s%s\"", e->name, HotkeySdlKey(e->defkey),
                      (e->defmods & 1) ? " mod1" : "", (e->defmods & 2) ? " mod2" : "", (e->defmods & 4) ? " mod3" : "");
        MAPPER_ParseBindLine(line);
    }
    for (int n = 0; n < 6; ++n) {
        std::snprintf(line, sizeof(line), "jbutton_0_%d \"stick_0 button %d\"", n, n);
        MAPPER_ParseBindLine(line);
    }
    for (int n = 0; n < 2; ++n) {
        std::snprintf(line, sizeof(line), "jbutton_1_%d \"stick_1 button %d\"", n, n);
        MAPPER_ParseBindLine(line);
    }
    for (int s = 0; s < 2; ++s)
        for (int a = 0; a < (s == 0 ? 4 : 2); ++a) {
            std::snprintf(line, sizeof(line), "jaxis_%d_%d- \"stick_%d axis %d 0\"", s, a, s, a);
            MAPPER_ParseBindLine(line);
            std::snprintf(line, sizeof(line), "jaxis_%d_%d+ \"stick_%d axis %d 1\"", s, a, s, a);
            MAPPER_ParseBindLine(line);
        }
    for (int d = 0; d < 4; ++d) {
        // Direction d becomes SDL's hat bit 1 << d: 0 up is 1, 1 right is 2, 2 down is 4, 3 left
        // is 8.
        std::snprintf(line, sizeof(line), "jhat_0_0_%d \"stick_0 hat 0 %d\"", d, 1 << d);
        MAPPER_ParseBindLine(line);
    }
}

// ---- the mapper file ------------------------------------------------------------------------

void MAPPER_ParseBindLine(char* line) {
    char* cursor = TrimBoth(line);
    const char* event_name = NextWord(&cursor);
    CEvent* event = nullptr;
    for (CEvent* e : MAPPER_Events)
        if (strcasecmp(e->name, event_name) == 0) {
            event = e;
            break;
        }
    if (!event) {
        GFX_PrintLog("Can't find matching event for %s", event_name);
        return;
    }
    // Each further token describes one bind. The first group that recognises it makes the bind,
    // and a token no group takes is skipped, so lines for an absent joystick do no harm to the
    // rest.
    for (;;) {
        char* token = NextWord(&cursor);
        if (!*token) break;
        CBind* bind = nullptr;
        for (CBindGroup* g : MAPPER_BindGroups) {
            // Parsing starts again at the token's head for each group tried.
            char* at = token;
            bind = g->ParseBind(at);
            if (!bind) continue;
            event->AttachBind(bind);
            for (;;) {
                const char* word = NextWord(&at);
                if (!*word) break;
                // Words other than these four are passed over without a message.
                if (strcasecmp(word, "mod1") == 0) bind->mods |= MAPPER_MOD1;
                else if (strcasecmp(word, "mod2") == 0) bind->mods |= MAPPER_MOD2;
                else if (strcasecmp(word, "mod3") == 0) bind->mods |= MAPPER_MOD3;
                else if (strcasecmp(word, "hold") == 0) bind->flags |= MAPPER_BIND_HOLD;
            }
            break;
        }
    }
}

bool MAPPER_LoadFile() {
    // False makes MAPPER_Setup fall back to the default bindings. A file that opens but is empty
    // still returns true, leaving the events unbound.
    if (MAPPER_FilePath.empty()) return false;
    FILE* f = HOST_OpenForReading(MAPPER_FilePath.c_str(), "rt");
    if (!f) return false;
    char line[LINE_SIZE];
    while (std::fgets(line, sizeof(line), f)) MAPPER_ParseBindLine(line);
    std::fclose(f);
    GFX_PrintLog("MAPPER: Loading mapper settings from %s", MAPPER_FilePath.c_str());
    return true;
}

namespace {

bool WriteBinds(FILE* f) {
    for (const CEvent* e : MAPPER_Events) {
        // An event without binds gets a line too, holding just its name. The first failed write
        // stops the loop, and MAPPER_SaveFile then throws the temporary file away.
        if (std::fprintf(f, "%s ", e->name) < 0) return false;
        for (const CBind* b : e->bindlist) {
            char token[MAPPER_TEXT_SIZE];
            b->ConfigToken(token, sizeof(token));
            char flags[32];
            std::snprintf(flags, sizeof(flags), "%s%s%s%s", (b->mods & MAPPER_MOD1) ? " mod1" : "",
                          (b->mods & MAPPER_MOD2) ? " mod2" : "", (b->mods & MAPPER_MOD3) ? " mod3" : "",
                          (b->flags & MAPPER_BIND_HOLD) ? " hold" : "");
            if (std::fprintf(f, "\"%s%s\" ", token, flags) < 0) return false;
        }
        if (std::fputc('\n', f) == EOF) return false;
    }
    return true;
}

}  // namespace

// The file is written beside the target under a fresh name and renamed over it: a symlink or
// other file planted at the path is replaced, never written through, and a failed write leaves
// the old file whole.
bool MAPPER_SaveFile() {
    const std::string& path = MAPPER_FilePath;
    bool ok = false;
    if (!path.empty()) {
        // The temporary file has to share the target's directory, since rename cannot move a file
        // across file systems.
        std::string temp = path + ".XXXXXX";
        const int fd = mkstemp(temp.data());
        if (fd >= 0) {
            // The umask can be read only by setting it, so it is put back at once. mkstemp creates
            // the file as 0600; with a umask of 022 it is widened to the usual 0644.
            const mode_t mask = umask(0);
            umask(mask);
            fchmod(fd, 0666 & ~mask);
            FILE* f = fdopen(fd, "w");
            if (!f) {
                // A failed fdopen leaves the descriptor with the caller.
                close(fd);
            } else {
                ok = WriteBinds(f);
                // The call stands left of && in these steps so that each one runs even after a
                // failure; otherwise fclose could be skipped and the file left open.
                ok = (std::fflush(f) == 0) && ok;
                // The data must reach the disk before the rename, or a crash could leave the
                // target's name on an incomplete file.
                ok = (fsync(fileno(f)) == 0) && ok;
                ok = (std::fclose(f) == 0) && ok;
            }
            if (ok) ok = std::rename(temp.c_str(), path.c_str()) == 0;
            if (!ok) unlink(temp.c_str());
        }
    }
    if (!ok) GFX_PrintLog("Can't open %s for saving the mappings", path.c_str());
    return ok;
}

// ---- set-up ---------------------------------------------------------------------------------

void MAPPER_Create(Section* section) {
    auto* sec = static_cast<Section_prop*>(section);
    MAPPER_HostJoystickCount = 0;
    MAPPER_StickGroupCount = 0;
    std::memset(MAPPER_VirtualSticks, 0, sizeof(MAPPER_VirtualSticks));
    MAPPER_SetupScanCodes(sec->BoolOf("usescancodes"));
    const Prop_path* path = sec->PathOf("mapperfile");
    // Without a path the string stays empty: loading then reports false and saving fails.
    MAPPER_FilePath = path ? path->resolved_path : std::string();
    MAPPER_RegisterHotkey(MAPPER_EditorHotkey, 0, 1, "mapper", "Mapper");
}

// The order matters. The layout reads the joystick type and creates the events, and parsing a bind
// line needs both the events and the groups. The lock keys come last because replaying them walks
// their finished binds.
void MAPPER_Setup() {
    MAPPER_ResolveJoystickType();
    MAPPER_BuildLayout();
    MAPPER_BindGroups.clear();
    MAPPER_KeyGroup = new CKeyBindGroup();
    MAPPER_BindGroups.push_back(MAPPER_KeyGroup);
    MAPPER_CreateStickGroups();
    if (!MAPPER_LoadFile()) MAPPER_DefaultBindings();
    const SDLMod mods = SDL_GetModState();
    if (mods & KMOD_CAPS) ReplayLockKey(MAPPER_CapsLockEvent);
    if (mods & KMOD_NUM) ReplayLockKey(MAPPER_NumLockEvent);
}

void MAPPER_ResetProcessState() {
    // Binds are deleted first because their destructor still writes to the input's list and to
    // MAPPER_HoldList; the groups follow later.
    for (CEvent* e : MAPPER_Events) {
        for (CBind* b : e->bindlist) delete b;
        e->bindlist.clear();
    }
    for (CEvent* e : MAPPER_Events) delete e;
    MAPPER_Events.clear();
    // These events were already deleted through MAPPER_Events, so only the pointers are dropped.
    MAPPER_HandlerEvents.clear();
    MAPPER_HoldList.clear();
    // The keyboard group is in this list as well and is deleted by its own pointer below; skipping
    // it here avoids a double delete.
    for (CBindGroup* g : MAPPER_BindGroups)
        if (g != MAPPER_KeyGroup) delete g;
    MAPPER_BindGroups.clear();
    delete MAPPER_KeyGroup;
    MAPPER_KeyGroup = nullptr;
    MAPPER_StickGroupCount = 0;
    MAPPER_HostJoystickCount = 0;
    for (CButton* b : MAPPER_Buttons) delete b;
    MAPPER_Buttons.clear();
    // The old state points at the buttons just deleted. With action_caption null again,
    // MAPPER_RunEditor returns at once until the next set-up.
    MAPPER_Editor = MapperEditorState{};
    MAPPER_HeldMods = 0;
    MAPPER_CapsLockEvent = MAPPER_NumLockEvent = nullptr;
    std::memset(MAPPER_VirtualSticks, 0, sizeof(MAPPER_VirtualSticks));
    MAPPER_FilePath.clear();
    MAPPER_SetupScanCodes(false);
    MAPPER_UseScanCodes = false;
    MAPPER_Joysticks = MAPPER_SdlJoysticks;
    MAPPER_HomeKeycodeProbe = MAPPER_ProbeDisplayHomeKeycode;
}
