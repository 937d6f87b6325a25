// The mapper's bind groups: the keyboard with the host scan-code translation, and the host
// joysticks behind a seam over SDL's joystick calls, one group per emulated stick type.
#pragma once
#include "frontend/sdl_mapper_internal.h"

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

extern std::vector<CBindGroup*> MAPPER_BindGroups;
extern CKeyBindGroup* MAPPER_KeyGroup;
extern CStickBindGroup* MAPPER_StickGroups[8];
extern unsigned MAPPER_StickGroupCount;
extern int MAPPER_HostJoystickCount;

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
